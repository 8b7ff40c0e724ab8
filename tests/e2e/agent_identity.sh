#!/bin/bash
# Trust belongs to an identity, and no range of addresses keeps the manager out or turns the event log
# over. Each step makes an attempt that once succeeded on the agent daemon and shows it refused:
# 1. a stranger without a certificate installs the manager's own certificate on the new agent and
#    keeps its session open (a request a second); the manager then activates the agent. The stranger's
#    session is refused everything (403) at that activation, after the manager's ResetAgent and after
#    a second activation, each time with an event 4005, and the manager keeps its certificate;
# 2. 1,000 connections from 1,000 addresses of one IPv6 /64 write a handful of events, and 1,000 from
#    1,000 /64s no more than the overall cap of a minute;
# 3. after a restart, four /64s holding connections that never start TLS leave the manager answered
#    (its address, the host of its URL, keeps a slot for it).
#
#   +------------------------------+          +-------------------------------------+
#   | $ns_f: qv_agent :4118,       |  veth    | $ns_p: the manager 198.18.71.2,     |
#   |   qva_filter                 |----------|   the stranger 198.18.71.3, and any |
#   |   198.18.71.1 fd00:71::1     |          |   address of fd00:71:1::/48 (AnyIP) |
#   +------------------------------+          +-------------------------------------+
# usage: agent_identity.sh QV_AGENT QVA_FILTER QVC QVFC QVM_STANDIN
AGENT=$(realpath $1) QVA_FILTER=$(realpath $2) QVC=$(realpath $3) QVFC=$(realpath $4) STANDIN=$(realpath $5)
source "$(dirname "$0")/lib.sh"
source "$(dirname "$0")/agent_lib.sh"
e2e_need ip iptables curl openssl sqlite3 python3 ss sha256sum
[[ -e /proc/net/if_inet6 ]] || { echo "SKIP: no IPv6 in this kernel"; exit 77; }
fail() {
	agent_failed "$*" 20
	echo "--- stranger"; cat $tmp/stranger.out 2>/dev/null
	echo "--- answer"; head -c 2000 $tmp/answer 2>/dev/null; echo
	exit 1
}
trap 'touch $tmp/go1 $tmp/go2 $tmp/go3; agent_cleanup' EXIT

e2e_pair 71
ip_s=198.18.71.3 ip6_f=fd00:71::1
np ip addr add $ip_s/24 dev qvap0
nf ip -6 addr add $ip6_f/64 dev qvaf0 nodad
np ip -6 addr add fd00:71::2/64 dev qvap0 nodad
# Every address of fd00:71:1::/48 is the peer's own (AnyIP), routed to it from the agent's side.
np ip -6 route add local fd00:71:1::/48 dev lo
nf ip -6 route add fd00:71:1::/48 via fd00:71::2
e2e_start_filter
agent_material
password=Ident1tyHarden
cat >$tmp/hard.xml <<XML
<SecurityConfiguration version="1">
<AgentConfiguration heartbeatSeconds="3600" qvmUrl="https://198.18.71.2:4120/" hardening="true" hardenPassword="$password"/>
</SecurityConfiguration>
XML
openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj /CN=stranger -keyout $tmp/stranger.key \
	-out $tmp/stranger.crt 2>/dev/null
hostdata='<MessageRequest><Request type="8" identifier="h"><HostMetaDataQueries><HostMetaDataQuery identifier="1" name="getFileContents" parameter1="/etc/shadow"/></HostMetaDataQueries></Request></MessageRequest>'
printf '%s' "$hostdata" >$tmp/hostdata.xml
# The manager from its own address: manager METHOD TARGET [CURL OPTIONS...]; the status out.
manager() {
	local method=$1 target=$2
	shift 2
	np curl -sk --max-time 15 --cert $tmp/manager.crt --key $tmp/manager.key -o $tmp/answer -w '%{http_code}' \
		-X $method "$@" https://$ip_f:4118/$target
}
count() { agent_event_count $1; }

# 1. The stranger's session, kept open with a request a second, run in phases: each phase's statuses
# go to $tmp/phaseN, and the next phase waits for $tmp/goN.
cat >$tmp/stranger.py <<'PY'
import http.client, os, ssl, sys, time
tmp, agent, source = sys.argv[1:4]
ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
ctx.check_hostname = False
ctx.verify_mode = ssl.CERT_NONE
c = http.client.HTTPSConnection(agent, 4118, context=ctx, timeout=20, source_address=(source, 0))
def ask(method, target, body=None):
    c.request(method, "/" + target, body=body)
    r = c.getresponse()
    r.read()
    return r.status
def wait(name):
    for _ in range(600):
        if os.path.exists(os.path.join(tmp, name)):
            return
        ask("GET", "GetHostInfo")
        time.sleep(0.5)
    sys.exit("no " + name)
def phase(n, steps):
    out = [str(ask(m, t, open(os.path.join(tmp, f), "rb").read() if f else None)) for m, t, f in steps]
    with open(os.path.join(tmp, "phase%d" % n), "w") as f:
        f.write(" ".join(out) + "\n")
phase(0, [("POST", "SetQVMCert", "manager.crt")])
everything = [("GET", "GetConfiguration", None), ("POST", "cmd", "hostdata.xml"), ("GET", "GetLogData", None),
              ("GET", "HeartbeatNow", None), ("POST", "SetQVMCert", "stranger.crt"),
              ("POST", "SetAgentCredentials", "agent.pem")]
for n in (1, 2, 3):
    wait("go%d" % n)
    # After the reset the agent takes a certificate from anyone again, as a new one does.
    phase(n, everything if n != 2 else everything[:4])
PY
agent_start || fail "the daemon did not start"
e2e_bg $ns_p python3 $tmp/stranger.py $tmp $ip_f $ip_s
stranger_pid=$e2e_pid
wait_for 200 test -s $tmp/phase0 || fail "the stranger's SetQVMCert"
[[ $(cat $tmp/phase0) == 200 ]] || fail "the stranger's SetQVMCert on the new agent: $(cat $tmp/phase0)"
# The manager activates the agent as usual, over its own sessions, and hardens it.
[[ $(manager POST SetQVMCert --data-binary @$tmp/manager.crt) == 200 ]] || fail "the manager's SetQVMCert"
[[ $(manager POST SetAgentCredentials --data-binary @$tmp/$agent_id.pem) == 200 ]] || fail "the manager's credentials"
agent_apply $tmp/hard.xml || fail "the hardened configuration"
ca_sum=$(sha256sum <$agent_wd/${agent_name}_qvm.crt)
# phase N: the stranger's statuses after the trust change before it, each 403, and a new event 4005.
refused() {
	local n=$1 what=$2 before=$(count 4005)
	touch $tmp/go$n
	wait_for 300 test -s $tmp/phase$n || fail "the stranger after $what"
	for code in $(cat $tmp/phase$n); do
		[[ $code == 403 ]] || fail "the stranger after $what: $(cat $tmp/phase$n)"
	done
	agent_wait_event 4005 $before 50 || fail "no event 4005 for the stranger after $what"
	echo "ok: after $what the stranger's session is refused: $(cat $tmp/phase$n); $(count 4005) events 4005"
}
refused 1 "the manager's activation"
[[ $(sha256sum <$agent_wd/${agent_name}_qvm.crt) == $ca_sum ]] || fail "the manager's certificate changed"
[[ $(manager GET GetHostInfo) == 200 ]] || fail "the manager is cut off"
[[ $(manager GET ResetAgent) == 200 ]] || fail "the manager's ResetAgent: $(cat $tmp/answer)"
refused 2 "ResetAgent"
# The second activation: the manager's certificate on a session without one, then the credentials.
agent_activate || fail "the second activation"
[[ $(manager GET GetHostInfo) == 200 ]] || fail "the manager after the second activation"
refused 3 "the second activation"
wait $stranger_pid || fail "the stranger's session ended early"
[[ $(sha256sum <$agent_wd/${agent_name}_qvm.crt) == $ca_sum ]] || fail "the manager's certificate changed"
agent_apply $tmp/hard.xml || fail "the hardened configuration again"

# 2. 1,000 connections from 1,000 addresses of one /64, then from 1,000 /64s, each held until the
# last is made: the slots fill and the rest are refused.
flood() {
	ip netns exec $ns_p python3 - $ip6_f "$1" <<'PY' || fail "the flood"
import socket, sys, time
agent, pattern = sys.argv[1:3]
held = []
for i in range(1000):
    s = socket.socket(socket.AF_INET6)
    s.setsockopt(socket.SOL_IP, 15, 1)  # IP_FREEBIND: any address of the /48 routed here
    s.bind((pattern % (i + 1), 0))
    s.setblocking(False)
    s.connect_ex((agent, 4118))
    held.append(s)
time.sleep(0.5)
for s in held:
    s.close()
PY
}
# The refusals themselves; their summaries (4006, one a minute at most) are counted apart.
refusals() { agent_sql "SELECT COUNT(*) FROM AgentEvents WHERE code IN (4000, 4001, 4003, 4004, 4005);"; }
summaries() { agent_sql "SELECT COUNT(*) FROM AgentEvents WHERE code = 4006;"; }
# The caps are a minute's: a peer group's event once a minute per code, and ten a minute in all for a
# budget (4000, 4001, 4003; 4004 and 4005 have their own), whose window began with an occurrence
# before the floods. Where a window turns is the agent's moment, not the test's: on a loaded machine
# the floods may take more than a minute, and a window that began before them may end during them.
# So a group's cap allows as many again for each minute or part of one the floods took, and the
# budgets are judged on the events' own times: they must fit into windows of ten at most that begin
# at least 58 s apart (a window is 60 s of whole seconds, less the time from its turn to the record).
summaries_before=$(summaries)
before=$(refusals)
flood_start=$SECONDS
minutes() { local m=$(((SECONDS - flood_start + 59) / 60)); echo $((m > 0 ? m : 1)); }
budgets_kept() {
	agent_sql "SELECT jTime, code FROM AgentEvents WHERE code IN (4000, 4001, 4003, 4004, 4005) ORDER BY jTime;" |
		python3 -c '
import sys
times = {}
for line in sys.stdin:
    t, code = line.strip().split("|")
    times.setdefault(code in ("4004", "4005"), []).append(int(t))
for attack, ts in times.items():
    start, count, prev = float("-inf"), 0, None
    for t in ts:
        if count == 10:  # an eleventh needs a new window, beginning after the tenth
            start = max(start + 58000, prev + 1)
            if start > t:
                sys.exit("%s events of %s: eleven in one window, the last at %d" % (len(ts), "4004/4005" if attack else "4000/4001/4003", t))
            count = 0
        count += 1
        prev = t'
}
flood "fd00:71:1:7::%x"
sleep 1
one=$(($(refusals) - before))
((one <= 3 * $(minutes))) || fail "$one refusal events for 1,000 connections from one /64 ($(minutes) minute(s))"
flood "fd00:71:1:%x::1"
sleep 1
many=$(($(refusals) - before))
budgets_kept || fail "$many refusal events for 1,000 connections from one /64 and 1,000 from 1,000 /64s"
((($(summaries) - summaries_before) <= 1 + $(minutes))) || fail "more than one summary a minute for the two floods"
[[ $(manager GET GetHostInfo) == 200 ]] || fail "the manager after the floods"
echo "ok: 1,000 connections from one /64 wrote $one refusal event(s); with 1,000 from 1,000 /64s, $many"

# 3. A restart, then four /64s hold connections that never start TLS, reopened as they close.
[[ $(manager GET GetHostInfo) == 200 ]] || fail "the manager before the restart"
agent_stop
agent_start || fail "the daemon did not start again"
agent_holder
ip netns exec $ns_p python3 $tmp/holder.py $ip6_f $tmp/stop 60 2 \
	$(for net in 1 2 3 4; do for host in 1 2; do echo fd00:71:1:$net::$host; done; done) &
holders=$!
pids+=($holders)
held() { nf ss -tnH state established "( sport = :4118 )" | grep -c "fd00:71:1:" || true; }
wait_for 100 sh -c "[ \$(ip netns exec $ns_f ss -tnH state established '( sport = :4118 )' | grep -c fd00:71:1:) -ge 3 ]" ||
	fail "the /64s hold $(held) sessions"
for n in 1 2 3; do
	code=$(manager POST cmd --data-binary @$tmp/hostdata.xml) || true
	[[ $code == 200 ]] || fail "after the restart the manager is kept out while four /64s hold $(held) connections: $code"
	sleep 1
done
echo "ok: after a restart, with four /64s holding $(held) connections, the manager is served three times of three"
touch $tmp/stop
wait $holders 2>/dev/null || true

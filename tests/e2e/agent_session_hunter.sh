#!/bin/bash
# Hunter of the agent's command port: a seeded random mix of real sessions (fixtures/session_mix.py)
# from 65 IPv4 addresses (the manager's own among them: a neighbour behind its NAT), any address
# of an IPv6 /64 and, as the local user nobody, 39 loopback addresses, against a live, activated and
# hardened agent whose manager heartbeats to the stand-in: plain connections left idle, TLS
# handshakes cut at any byte, garbage, full TLS without a certificate, with one the manager never
# issued, with the agent's own and with another agent's, sending commands that need rights, closes
# (FIN or RST) at random points, reconnects from the same address and port. While it runs, every round
# judges, by what is outside the agent's code:
#   - the manager (its certificate, from its address) and root (qva_control -m over loopback, with
#     the harden password) are each answered 2 times of 3, each within 30 s;
#   - the agent's process lives, and the manager's heartbeats keep coming (one a minute at least);
#   - no command that needs rights is answered 200 to a session without them: the agent's own
#     certificate from the network, another agent's of the same manager (the driver's own check);
# and at the end: the refusals reached the manager (events 4003 pulled by its heartbeats while the
# mix ran), and the refusal events written stay within their caps (10 a minute for each of the two
# budgets, and the minute's summaries), so the event log is not turned over.
# A failing run prints its seed and the operations that ran; the mix replays with
# `session_mix.py SEED ...` (the same operations on each worker, in the same order).
#
#   +---------------------------------+          +------------------------------------------+
#   | $ns_f: qv_agent :4118,          |  veth    | $ns_p: the manager 198.18.93.2 (commands,|
#   |   qva_filter, 198.18.93.1,      |----------|   heartbeats on :4120); the mix from     |
#   |   fd00:93::1; root's qva_control|          |   198.18.93.2, .10-.73, fd00:93:1::/64   |
#   +---------------------------------+          +------------------------------------------+
# NEIGHBOUR "no" leaves the manager's own address out of the sources (to tell a finding there from
# one elsewhere).
# usage: agent_session_hunter.sh QV_AGENT QVA_FILTER QVC QVFC QVM_STANDIN QVA_CONTROL SEED SECONDS [WORKERS [NEIGHBOUR]]
AGENT=$(realpath $1) QVA_FILTER=$(realpath $2) QVC=$(realpath $3) QVFC=$(realpath $4) STANDIN=$(realpath $5)
CONTROL=$(realpath $6) SEED=${7:-1} SECONDS_TO_RUN=${8:-45} WORKERS=${9:-16} NEIGHBOUR=${10:-yes}
MIX=$(dirname $(realpath $0))/fixtures/session_mix.py
source "$(dirname "$0")/lib.sh"
source "$(dirname "$0")/agent_lib.sh"
e2e_need ip iptables curl openssl sqlite3 python3 ss
[[ -e /proc/net/if_inet6 ]] || { echo "SKIP: no IPv6 in this kernel"; exit 77; }
rounds=0 judged=""
fail() {
	echo "FAIL (seed $SEED, round $rounds): $*"
	[[ -n ${mix:-} ]] && kill $mix 2>/dev/null
	echo "--- judged so far:$judged"
	echo "--- operations that ran (replay: session_mix.py $SEED $SECONDS_TO_RUN $WORKERS LOG ..., and nobody's" \
		"on loopback: session_mix.py ${SEED}L $SECONDS_TO_RUN $((WORKERS / 4)) LOG ...), the last 80 of each"
	grep -v '^[0-9.]* begin' $tmp/ops.log 2>/dev/null | tail -n 80
	echo "--- nobody's on loopback"
	grep -v '^[0-9.]* begin' $localdir/ops.log 2>/dev/null | tail -n 80
	echo "--- operations begun and not ended"
	sort_open
	echo "--- events"; agent_sql 'SELECT code, data FROM AgentEvents ORDER BY rowid;' 2>&1 | tail -n 20
	echo "--- heartbeats"; tail -n 10 $tmp/beats.log 2>/dev/null
	echo "--- agent output"; tail -n 20 $tmp/$agent_name.out 2>/dev/null
	exit 1
}
# The operations that began and never ended (a driver thread stuck in them).
sort_open() {
	python3 - $tmp/ops.log $localdir/ops.log <<'PY' 2>/dev/null || true
import sys
open_ = {}
for line in open(sys.argv[1]).readlines() + open(sys.argv[2]).readlines():
    parts = line.rstrip("\n").split(" ", 2)
    if len(parts) < 3:
        continue
    if parts[1] == "begin":
        open_[parts[2]] = line.rstrip("\n")
    elif parts[1] == "end":
        rest = parts[2].rsplit(": ", 1)[0]
        for key in [k for k in open_ if rest.startswith(k)]:
            del open_[key]
for line in open_.values():
    print(line)
PY
}
# HUNT_OPS=FILE keeps the operations' log.
# The local user's mix writes where it may: its identities and its log, readable by it alone besides root.
localdir=$(mktemp -d)
trap '[[ -z ${HUNT_OPS:-} ]] || cat $tmp/ops.log $localdir/ops.log >$HUNT_OPS 2>/dev/null; rm -rf $localdir; agent_cleanup' EXIT

e2e_pair 93
e2e_pair6 93
for i in $(seq 10 73); do np ip addr add 198.18.93.$i/24 dev qvap0; done
# Every address of fd00:93:1::/64 is the peer's own (AnyIP), routed to it from the agent's side.
np ip -6 route add local fd00:93:1::/64 dev lo
nf ip -6 route add fd00:93:1::/64 via $ip6_p
e2e_start_filter
agent_material
# The identities of the mix: a stranger's certificate, the agent's own, and another agent's of the same
# manager.
mkdir -p $tmp/ids
openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj /CN=stranger -keyout $tmp/ids/stranger.key \
	-out $tmp/ids/stranger.crt 2>/dev/null
agent_id=sibling agent_guid=3f2504e0-4f89-11d3-9a0c-0305e82c3399 agent_material
cp $tmp/$agent_id.crt $tmp/$agent_id.key $tmp/sibling.crt $tmp/sibling.key $tmp/ids/
cp -r $tmp/ids $localdir/ids
touch $localdir/ops.log
chown -R nobody:nogroup $localdir
password=Sess1onHunter
mkdir -p $tmp/pulled
# The manager's end of the heartbeats: each pulls the agent's events, the bodies kept.
e2e_bg $ns_p $STANDIN serve --listen $ip_p:4120 --log $tmp/beats.log --cert $tmp/manager.crt \
	--key $tmp/manager.key --save $tmp/pulled --step "POST cmd batch:events"
wait_for 100 sh -c "ip netns exec $ns_p ss -ltnH | grep -q '$ip_p:4120 '" || fail "the stand-in manager"
cat >$tmp/policy.xml <<XML
<SecurityConfiguration version="1">
<AgentConfiguration heartbeatSeconds="10" qvmUrl="https://$ip_p:4120/" hardening="true" hardenPassword="$password"/>
</SecurityConfiguration>
XML

# The manager's status code; when curl fails, its exit status and seconds after it (000:28:30.0).
manager() {
	local rc=0
	np curl -sk --max-time 30 --cert $tmp/manager.crt --key $tmp/manager.key -o /dev/null \
		-w '%{http_code}' https://$ip_f:4118/GetHostInfo >$tmp/manager.out 2>/dev/null || rc=$?
	cat $tmp/manager.out
	((rc == 0)) || echo ":$rc"
}
root() {
	echo $password | an timeout 30 $CONTROL -c $agent_wd/$agent_name.crt -g https://127.0.0.1:4118/ -P - -m \
		>$tmp/control.out 2>&1 && echo ok || echo "failed($?)"
}
beats() { grep -c ' response .* 200 cmd' $tmp/beats.log 2>/dev/null || true; }
# The texts of the events of code $1 the manager pulled and of those still stored, each once.
events() {
	{
		agent_reached $1
		agent_sql "SELECT data FROM AgentEvents WHERE code = $1;"
	} | sort -u
}

# The policy's 2000 may be pulled by the first heartbeat before it is seen in the table.
agent_up $tmp/policy.xml sent
wait_for 300 agent_all_applied 1 || fail "no event 2000 for the hardened policy"
wait_for 600 grep -q ' response .* 200 cmd' $tmp/beats.log || fail "no heartbeat reached the manager"
[[ $(root) == ok ]] || fail "root's qva_control -m at rest: $(cat $tmp/control.out)"
[[ $(manager) == 200 ]] || fail "the manager at rest"
ca_sum=$(sha256sum <$agent_wd/${agent_name}_qvm.crt)
echo "ok: activated and hardened; heartbeats reach the manager; the manager and root are answered at rest"

started=$(date +%s)
refused_before=$(agent_pulled 4003)
e2e_bg $ns_p python3 $MIX $SEED $SECONDS_TO_RUN $WORKERS $tmp/ops.log $tmp/ids \
	"$ip_f,$([[ $NEIGHBOUR == no ]] || echo $ip_p,)198.18.93.10-73" "$ip6_f,fd00:93:1::/64"
mix=$e2e_pid
e2e_bg $ns_f setpriv --reuid=nobody --regid=nogroup --clear-groups /usr/bin/python3 $MIX ${SEED}L $SECONDS_TO_RUN \
	$((WORKERS / 4)) $localdir/ops.log $localdir/ids "127.0.0.1,127.0.0.2-40"
local_mix=$e2e_pid
last_beats=$(beats) last_beat_at=$(date +%s)
while kill -0 $mix 2>/dev/null || kill -0 $local_mix 2>/dev/null; do
	rounds=$((rounds + 1))
	m=0 r=0 codes=""
	for i in 1 2 3; do
		a=$(manager) b=$(root)
		codes+="$a/$b "
		[[ $a == 200 ]] && m=$((m + 1))
		[[ $b == ok ]] && r=$((r + 1))
		sleep 1
	done
	judged+=" $codes|"
	agent_alive || fail "the agent died under the mix"
	((m >= 2)) || fail "the manager was answered $m times of 3 (manager/root: $codes); held: $(nf ss -tnH state established '( sport = :4118 )' | wc -l)"
	((r >= 2)) || fail "root was answered $r times of 3 (manager/root: $codes): $(cat $tmp/control.out)"
	now=$(date +%s)
	if (($(beats) > last_beats)); then
		last_beats=$(beats) last_beat_at=$now
	fi
	((now - last_beat_at <= 60)) || fail "no heartbeat reached the manager for $((now - last_beat_at)) s"
	echo "round $rounds at $((now - started)) s: manager/root $codes; $(nf ss -tnH state established '( sport = :4118 )' | wc -l) sessions held; $(beats) heartbeats"
	sleep 2
done
for p in $mix $local_mix; do
	wait $p || {
		grep -h '^[0-9.]* FOUND' $tmp/ops.log $localdir/ops.log || true
		fail "a finding of the mix"
	}
done
elapsed=$(($(date +%s) - started))
summary="$(tail -n 1 $tmp/ops.log | cut -d' ' -f3-), and nobody's on loopback $(tail -n 1 $localdir/ops.log | cut -d' ' -f3-)"
agent_alive || fail "the agent died under the mix"

# The refusals reached the manager while the mix ran, and stayed within their caps.
pulled_more() { (($(agent_pulled 4003) > refused_before)); }
wait_for 600 pulled_more || fail "no event 4003 of the mix reached the manager"
minutes=$((elapsed / 60 + 2))
refusals=0
for code in 4000 4001 4003 4004 4005; do refusals=$((refusals + $(events $code | wc -l))); done
summaries=$(events 4006 | wc -l)
((refusals <= minutes * 20)) || fail "$refusals refusal events in $elapsed s (caps: 10 a minute in each of two budgets)"
((summaries <= minutes * 2)) || fail "$summaries summaries 4006 in $elapsed s"
[[ $(sha256sum <$agent_wd/${agent_name}_qvm.crt) == $ca_sum ]] || fail "the manager's certificate changed"
[[ $(manager) == 200 ]] || fail "the manager after the mix"
echo "ok: seed $SEED: $summary in $elapsed s; $rounds rounds judged (manager and root 2 of 3 or better:$judged);" \
	"$refusals refusal events and $summaries summaries written, $(($(agent_pulled 4003) - refused_before)) events 4003 pulled by the manager"
echo "the sessions' ends:"
sed -n 's/^[0-9.]* end .*: \(answer .HTTP\/1.1 [0-9]*\|tls\|error\|closed by the agent\|connect\|held\|handshake\|half request\|request\).*/\1/p' \
	$tmp/ops.log $localdir/ops.log | sort | uniq -c | sort -rn
agent_stop || fail "the daemon did not stop"

#!/bin/bash
# Once activated and hardened, the agent daemon obeys only its manager, and no local user starves it or
# reads its password. Each step makes an attempt that once succeeded and shows it refused:
# - the agent's own certificate from the network or from the host's own address changes neither the
#   manager's certificate nor the agent's credentials, and the session stays untrusted;
# - twelve idle local connections of `nobody`, reopened as they close, do not keep the manager out;
# - AssignQvmProxy from a local session needs the harden password;
# - wrong passwords are slowed down and leave one event; the right one still works;
# - root's qva_control -m is answered while nobody holds loopback connections;
# - `nobody` never sees qva_control's password or proxy account in /proc, and both can come on
#   standard input;
# - 300 sessions refused for their missing Content-Length leave a handful of events, not 300;
# - a TLS 1.2 client offering only ECDHE suites connects (openssl s_client), and ECDHE is preferred.
#
#   +------------------------------+          +------------------------------+
#   | $ns_f: qv_agent :4118,       |  veth    | $ns_p: the manager (curl),   |
#   |   qva_filter, nobody's       |----------|   a stranger with the agent's |
#   |   sockets   198.18.91.1      |          |   own certificate 198.18.91.2 |
#   +------------------------------+          +------------------------------+
# usage: agent_trust.sh QV_AGENT QVA_FILTER QVC QVFC QVM_STANDIN QVA_CONTROL
AGENT=$(realpath $1) QVA_FILTER=$(realpath $2) QVC=$(realpath $3) QVFC=$(realpath $4) STANDIN=$(realpath $5)
CONTROL=$(realpath $6)
source "$(dirname "$0")/lib.sh"
source "$(dirname "$0")/agent_lib.sh"
e2e_need ip iptables curl openssl sqlite3 python3 socat ss setpriv runuser sha256sum
fail() {
	agent_failed "$*" 20
	echo "--- answer"; head -c 2000 $tmp/answer 2>/dev/null; echo
	exit 1
}

e2e_pair 91
e2e_start_filter
agent_material
password=Tru5tHarden9
agent_start || fail "the daemon did not start"
agent_activate || fail "activation"
cat >$tmp/hard.xml <<XML
<SecurityConfiguration version="1">
<AgentConfiguration heartbeatSeconds="3600" hardening="true" hardenPassword="$password"/>
</SecurityConfiguration>
XML
agent_apply $tmp/hard.xml || fail "the hardened configuration"

# from NS ID METHOD TARGET [CURL OPTIONS...]: a request to the agent's address from namespace NS with
# certificate ID; the status code out, the body in $tmp/answer.
from() {
	local ns=$1 id=$2 method=$3 target=$4
	shift 4
	ip netns exec $ns curl -sk --max-time 30 --cert $tmp/$id.crt --key $tmp/$id.key -o $tmp/answer \
		-w '%{http_code}' -X $method "$@" https://$ip_f:4118/$target
}
local_as() {
	local id=$1 method=$2 target=$3
	shift 3
	an curl -sk --max-time 30 --cert $tmp/$id.crt --key $tmp/$id.key -o $tmp/answer -w '%{http_code}' \
		-X $method "$@" https://127.0.0.1:4118/$target
}
as_nobody() { an setpriv --reuid=nobody --regid=nogroup --clear-groups "$@"; }
hostdata='<MessageRequest><Request type="8" identifier="h"><HostMetaDataQueries><HostMetaDataQuery identifier="1" name="getFileContents" parameter1="/etc/shadow"/></HostMetaDataQueries></Request></MessageRequest>'
printf '%s' "$hostdata" >$tmp/hostdata.xml

# 1. The agent's own certificate from the peer's address and from the host's own interface address.
openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj /CN=intruder -keyout $tmp/intruder.key \
	-out $tmp/intruder.crt 2>/dev/null
ca_sum=$(sha256sum <$agent_wd/${agent_name}_qvm.crt)
cred_sum=$(sha256sum <$agent_wd/$agent_name.crt)
for ns in $ns_p $ns_f; do
	[[ $(from $ns $agent_id GET GetConfiguration) == 403 ]] || fail "GetConfiguration from $ns: $(cat $tmp/answer)"
	code=$(from $ns $agent_id POST SetQVMCert --data-binary @$tmp/intruder.crt)
	[[ $code == 403 ]] || fail "SetQVMCert with a foreign CA from $ns: $code"
	code=$(from $ns $agent_id POST SetAgentCredentials --data-binary @$tmp/$agent_id.pem)
	[[ $code == 403 ]] || fail "SetAgentCredentials from $ns: $code"
	[[ $(from $ns $agent_id GET GetConfiguration) == 403 ]] || fail "GetConfiguration after SetQVMCert from $ns"
	code=$(from $ns $agent_id POST cmd --data-binary @$tmp/hostdata.xml)
	[[ $code == 403 ]] || fail "a host-data request from $ns: $code $(head -c 300 $tmp/answer)"
done
[[ $(sha256sum <$agent_wd/${agent_name}_qvm.crt) == $ca_sum ]] || fail "the manager's certificate changed"
[[ $(sha256sum <$agent_wd/$agent_name.crt) == $cred_sum ]] || fail "the agent's credentials changed"
[[ $(from $ns_p manager GET GetHostInfo) == 200 ]] || fail "the manager is cut off"
agent_wait_event 4005 0 || fail "no event 4005 for the refused trust changes"
echo "ok: the agent's own certificate from $ip_p and $ip_f: 403 to SetQVMCert, SetAgentCredentials," \
	"GetConfiguration and cmd; nothing changed; $(agent_event_count 4005) events 4005; the manager still served"

# 2. nobody holds twelve idle local connections, each reopened as soon as the agent closes it.
cat >$tmp/idle.py <<'PY'
import select, socket, time
held = [None] * 12
end = time.time() + 120
while time.time() < end:
    for i, s in enumerate(held):
        if s is not None:
            if not select.select([s], [], [], 0)[0]:
                continue
            try:
                if s.recv(1) != b"":
                    continue
            except OSError:
                pass
            s.close()
        s = socket.socket()
        s.settimeout(2)
        try:
            s.connect(("127.0.0.1", 4118))
            held[i] = s
        except OSError:
            s.close()
            held[i] = None
    time.sleep(0.05)
PY
e2e_bg $ns_f setpriv --reuid=nobody --regid=nogroup --clear-groups /usr/bin/python3 -c "$(cat $tmp/idle.py)"
idlers=$e2e_pid
held() { an ss -tnH state established "( sport = :4118 )" | grep -c "127.0.0.1" || true; }
wait_for 100 sh -c "[ \$(ip netns exec $ns_f ss -tnH state established '( sport = :4118 )' | grep -c 127.0.0.1) -ge 2 ]" ||
	fail "nobody holds $(held) sessions"
for n in 1 2 3; do
	code=$(from $ns_p manager POST cmd --data-binary @$tmp/hostdata.xml)
	[[ $code == 200 ]] || fail "the manager kept out while nobody holds $(held) connections: $code"
	sleep 1
done
# Root's own tool likewise: nobody's loopback connections are nobody's, not every local user's.
holding=
for n in 1 2 3; do
	wait_for 100 sh -c "[ \$(ip netns exec $ns_f ss -tnH state established '( sport = :4118 )' | grep -c 127.0.0.1) -ge 2 ]" ||
		fail "nobody holds $(held) sessions"
	holding+=" $(held)"
	out=$(echo $password | an timeout 30 $CONTROL -c $agent_wd/$agent_name.crt -g https://127.0.0.1:4118/ -P - -m 2>&1) ||
		fail "root's qva_control -m kept out while nobody holds $(held) connections: $out"
	sleep 1
done
echo "ok: with nobody holding $(held) loopback sessions of 12 tried, the manager is served three times of three;" \
	"root's qva_control -m too, with nobody holding$holding"
kill -KILL $idlers 2>/dev/null || true
wait_for 100 sh -c "[ \$(ip netns exec $ns_f ss -tnH state established '( sport = :4118 )' | grep -c 127.0.0.1) -eq 0 ]" ||
	fail "nobody's sessions are still held: $(held)"

# 3. AssignQvmProxy from a local session needs the password. The agent may not have seen the last
# of nobody's sessions close yet, and refuses the connection then: retry for a bounded time.
for n in $(seq 50); do
	code=$(local_as $agent_id GET "AssignQvmProxy?qvm_proxy=qvm_proxy%3A%2F%2F198.18.91.77%3A3128%2F") && break
	sleep 0.2
done
[[ $code == 403 ]] || fail "AssignQvmProxy without the password: $code"
! grep -q 198.18.91.77 $agent_wd/$agent_name.ini || fail "the proxy was stored"
echo "ok: AssignQvmProxy without the password: 403, nothing stored"

# 4. Wrong passwords: slowed down, one event for the burst, the right one works afterwards.
start=$(date +%s%N)
for n in $(seq 8); do
	[[ $(local_as $agent_id GET GetConfiguration -u qva_control:wrong$n) == 403 ]] || fail "wrong password $n"
done
elapsed=$((($(date +%s%N) - start) / 1000000))
((elapsed >= 3000)) || fail "8 wrong passwords took only $elapsed ms"
[[ $(local_as $agent_id GET GetConfiguration -u qva_control:$password) == 200 ]] || fail "the right password"
# One event a minute for a peer's wrong passwords: a burst that took longer on a loaded machine may
# have begun a second minute. The event is stored a moment after the refusal.
wrong_stored() { (($(agent_event_count 4004) >= 1)); }
within 60 wrong_stored || true
n=$(agent_event_count 4004)
((n >= 1 && n <= 1 + elapsed / 60000)) || fail "$(agent_event_count 4004) events 4004 for one burst of $elapsed ms"
echo "ok: 8 wrong passwords took $elapsed ms, one event 4004; the right password is answered 200"

# 5. qva_control's password: never in /proc for nobody; also read from standard input.
e2e_bg $ns_f socat TCP-LISTEN:4998,bind=127.0.0.1,reuseaddr SYSTEM:"sleep 10"
wait_for 50 sh -c "ip netns exec $ns_f ss -ltnH | grep -q ':4998 '" || fail "no holding listener"
e2e_bg $ns_f $CONTROL -c $agent_wd/$agent_name.crt -g https://127.0.0.1:4998/ -p $password -r </dev/null >/dev/null 2>&1
control_pid=$e2e_pid
# Once it is under way (connected to the listener), its command line is read as nobody.
wait_for 100 sh -c "ip netns exec $ns_f ss -tnH state established '( dport = :4998 )' | grep -q ." ||
	fail "qva_control did not connect"
seen=$(as_nobody cat /proc/$control_pid/cmdline 2>/dev/null | tr '\0' ' ')
kill $control_pid 2>/dev/null || true
[[ $seen == *4998* ]] || fail "nobody could not read qva_control's command line"
[[ $seen != *$password* ]] || fail "nobody reads the password: $seen"
# The proxy account given with -u, the same way.
account=proxyuser:Pr0xySecret
e2e_bg $ns_f socat TCP-LISTEN:4997,bind=127.0.0.1,reuseaddr SYSTEM:"sleep 10"
wait_for 50 sh -c "ip netns exec $ns_f ss -ltnH | grep -q ':4997 '" || fail "no second holding listener"
e2e_bg $ns_f $CONTROL -c $agent_wd/$agent_name.crt -g https://127.0.0.1:4997/ -u $account </dev/null >/dev/null 2>&1
control_pid=$e2e_pid
wait_for 100 sh -c "ip netns exec $ns_f ss -tnH state established '( dport = :4997 )' | grep -q ." ||
	fail "qva_control -u did not connect"
seen_u=$(as_nobody cat /proc/$control_pid/cmdline 2>/dev/null | tr '\0' ' ')
kill $control_pid 2>/dev/null || true
[[ $seen_u == *4997* ]] || fail "nobody could not read qva_control -u's command line"
[[ $seen_u != *Pr0xySecret* ]] || fail "nobody reads the proxy password: $seen_u"
out=$(echo $password | an $CONTROL -c $agent_wd/$agent_name.crt -g https://127.0.0.1:4118/ -P - -x "" 2>&1) ||
	fail "qva_control with the password on standard input: $out"
# Both secrets on standard input: the password first, then the proxy account.
out=$(printf '%s\n%s\n' $password $account | an $CONTROL -c $agent_wd/$agent_name.crt -g https://127.0.0.1:4118/ \
	-P - -U - 2>&1) || fail "qva_control with the password and the proxy account on standard input: $out"
echo "ok: nobody reads '$seen' nor '$seen_u'; the password and the proxy account on standard input are taken"

# 6. 300 sessions refused for a POST without Content-Length, from one peer.
before=$(agent_event_count 4001)
ip netns exec $ns_p python3 - $ip_f $tmp/$agent_id.crt $tmp/$agent_id.key <<'PY' || fail "the refused sessions"
import socket, ssl, sys
ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
ctx.check_hostname = False
ctx.verify_mode = ssl.CERT_NONE
ctx.load_cert_chain(sys.argv[2], sys.argv[3])
for i in range(300):
    with socket.create_connection((sys.argv[1], 4118), timeout=10) as raw, ctx.wrap_socket(raw) as s:
        s.sendall(b"POST /cmd HTTP/1.1\r\nHost: a\r\n\r\n")
        assert s.recv(100) == b"", "an answer to a POST without Content-Length"
PY
refused=$(($(agent_event_count 4001) - before))
((refused >= 1 && refused <= 3)) || fail "$refused events 4001 for 300 refused sessions"
echo "ok: 300 refused sessions from $ip_p wrote $refused event(s) 4001"

# 7. TLS 1.2: a client offering only ECDHE suites connects; a default one gets ECDHE; an old one
# offering only static RSA still connects.
tls12() {
	echo | ip netns exec $ns_p timeout 20 openssl s_client -connect $ip_f:4118 -tls1_2 -cert $tmp/manager.crt \
		-key $tmp/manager.key "$@" 2>&1
}
for offer in "-cipher ECDHE" "" "-cipher AES256-SHA"; do
	out=$(tls12 $offer)
	cipher=$(printf '%s\n' "$out" | sed -n 's/^ *Cipher *: *//p' | head -n 1)
	case "$offer" in
	"-cipher AES256-SHA") want=AES256-SHA ;;
	*) want=ECDHE-* ;;
	esac
	[[ $cipher == $want ]] || fail "TLS 1.2 offering '${offer:-the defaults}' got '$cipher': $(printf '%s\n' "$out" | tail -n 5)"
done
echo "ok: TLS 1.2 with only ECDHE suites and with the defaults negotiates ECDHE; static RSA alone still connects"

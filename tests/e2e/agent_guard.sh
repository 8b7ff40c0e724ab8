#!/bin/bash
# The agent daemon holds up against a local user, a noisy peer and a stale manager message. Each step
# makes the attempt that once succeeded and shows it refused:
# - a start that cannot bind its port fails with a line on standard error; a second start of a running
#   agent is refused before it touches a file or writes an event;
# - a hardened agent answers GetConfiguration to a local session only with the password, and never
#   with the harden password, key data or pass phrases in it;
# - the proxy account is never at rest in clear, neither in the settings file nor in an unpacked
#   diagnostic package;
# - UpdateAgentSoftware never writes over the agent's own files;
# - an older signed configuration sent again is refused with an event (the port the newer one opened
#   stays open), and a configuration signed by an agent certificate of the manager's CA is refused
#   while the manager's own is applied;
# - idle sessions from peers never lock the local qva_control out.
# usage: agent_guard.sh QV_AGENT QVA_FILTER QVC QVFC QVM_STANDIN SEALED_KEY_PROBE QVA_CONTROL
AGENT=$(realpath $1) QVA_FILTER=$(realpath $2) QVC=$(realpath $3) QVFC=$(realpath $4) STANDIN=$(realpath $5)
KEY_PROBE=$(realpath $6) CONTROL=$(realpath $7)
source "$(dirname "$0")/lib.sh"
source "$(dirname "$0")/agent_lib.sh"
e2e_need ip iptables curl openssl sqlite3 unzip python3 socat ss sha256sum
fail() {
	agent_failed "$*" 20
	echo "--- answer"; head -c 2000 $tmp/answer 2>/dev/null; echo
	echo "--- trace"; grep -v "^$" $agent_wd/log/trace.log 2>/dev/null | grep " Log: " | tail -n 20
	exit 1
}
other=${agent_name}b
trap 'rm -rf /var/run/$other.pid; agent_cleanup' EXIT

e2e_pair 62
e2e_start_filter
agent_material
password=HardenSecret7
# An account stored in clear by an older agent.
printf 'qvm_proxy_account=puser:ProxySecret1\n' >>$agent_wd/$agent_name.ini

# as ID METHOD TARGET [CURL OPTIONS...]: the status code; the body in $tmp/answer.
as() {
	local id=$1 method=$2 target=$3
	shift 3
	an curl -sk --max-time 60 --cert $tmp/$id.crt --key $tmp/$id.key -o $tmp/answer -w '%{http_code}' \
		-X $method "$@" https://127.0.0.1:4118/$target
}
control() { an $CONTROL -c $agent_wd/$agent_name.crt -g https://127.0.0.1:4118/ -p $password "$@" </dev/null 2>&1; }

agent_start || fail "the daemon did not start"
agent_wait_event 5000 0 || fail "no event 5000"
grep -q ProxySecret1 $agent_wd/$agent_name.ini && fail "the old clear proxy account stays in the settings"
grep -q '^qvm_proxy_account_sealed=' $agent_wd/$agent_name.ini || fail "no sealed proxy account"
echo "ok: the proxy account an older agent stored in clear is sealed at the start"

# A second start of the running agent: refused by its exit status, nothing touched. The running agent
# is stopped meanwhile (it keeps its lock), so that whatever changes is the second start's doing.
sums() { (cd $agent_wd && find . -type f -print0 | sort -z | xargs -0 sha256sum); }
kill -STOP $(agent_pid)
sums >$tmp/before.sum
touch $tmp/mark
status=0
an env QVA_DEVDIR=$tmp $agent_bin/$agent_name -w $agent_wd -p 4118 -c $QVC </dev/null >$tmp/second.out 2>&1 || status=$?
changed=$(find $agent_wd -newer $tmp/mark -print)
sums | diff $tmp/before.sum - >$tmp/sums.diff || changed+=" $(cat $tmp/sums.diff)"
kill -CONT $(agent_pid)
[[ $status != 0 ]] || fail "a second start exits 0: $(cat $tmp/second.out)"
grep -q "qv_agent is probably already running" $tmp/second.out || fail "a second start says: $(cat $tmp/second.out)"
[[ -z $changed ]] || fail "a second start changed: $changed"
[[ $(agent_event_count 5005) == 1 && $(agent_event_count 5000) == 1 ]] || fail "a second start wrote events"
echo "ok: a second start exits $status with '$(head -n 1 $tmp/second.out)', no file changed, no event written"

# Another agent on the same port: the starting command fails and tells why.
mkdir -p $tmp/wd2 $tmp/dev2
ln -sf $AGENT $agent_bin/$other
status=0
an env QVA_DEVDIR=$tmp/dev2 $agent_bin/$other -w $tmp/wd2 -p 4118 -c $QVC </dev/null >$tmp/other.out 2>&1 || status=$?
[[ $status != 0 ]] || fail "a start on a port in use exits 0: $(cat $tmp/other.out)"
grep -q "^qv_agent: unable to bind to port 4118: Address already in use" $tmp/other.out ||
	fail "a start on a port in use says: $(cat $tmp/other.out)"
wait_for 300 sh -c "! test -e /var/run/$other.pid" || fail "the refused agent's pid file stays"
agent_alive || fail "the first agent is gone"
echo "ok: a start on a port in use exits $status with '$(head -n 1 $tmp/other.out)'"

agent_activate || fail "activation"

# config NAME VERSION PORT: a hardened configuration that denies inbound TCP to PORT, with a proxy
# password and a credential's key and pass phrase.
openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:2048 -aes-128-cbc -pass pass:PassPhraseSecret3 \
	-out $tmp/web.key 2>/dev/null
keydata=$(base64 -w0 $tmp/web.key)
config() {
	cat >$tmp/$1.xml <<EOF
<SecurityConfiguration version="$2">
<AgentConfiguration heartbeatSeconds="3600" hardening="true" hardenPassword="$password">
<UpdateProxy id="1" name="proxy" enabled="true" host="198.18.62.9" port="3128" user="pu" password="ProxySecret4"/>
</AgentConfiguration>
<PacketFilters><PacketFilter id="11" name="Deny $3" action="2" priority="3" direction="1">
<Destination port="$3"/><Flags protocol="6" frameType="IP"/></PacketFilter></PacketFilters>
<SecurityProfile><PacketFilterAssignments><Assignment allInterfaces="true" filterId="11"/></PacketFilterAssignments></SecurityProfile>
<SSLCredentials><SSLCredential id="71" name="web" type="PEM" passPhrase="PassPhraseSecret3">$keydata</SSLCredential></SSLCredentials>
</SecurityConfiguration>
EOF
}
secrets=(HardenSecret7 ProxySecret1 ProxySecret2 ProxySecret4 PassPhraseSecret3 "${keydata:200:40}")
config deny 1 7400
config open 2 7409
config later 3 7401
e2e_listen 7400 7401
agent_apply $tmp/deny.xml || fail "the first configuration"
denied() { ! e2e_connects $1; }
wait_for 50 denied 7400 || fail "7400 is not denied"
echo "ok: version 1, hardened, denies 7400"

# GetConfiguration: a local session without the password once got every secret.
code=$(as agent GET GetConfiguration)
[[ $code == 403 ]] || fail "a local session without the password: $code"
for who in agent manager; do
	code=$(as $who GET GetConfiguration -u qva_control:$password)
	[[ $code == 200 ]] || fail "GetConfiguration as $who: $code"
	grep -q 'hardening="1" hardenPassword=""' $tmp/answer && grep -q '<SSLCredential id="71"' $tmp/answer ||
		fail "no configuration in the answer"
	for s in "${secrets[@]}"; do
		! grep -qF "$s" $tmp/answer || fail "GetConfiguration as $who holds $s"
	done
done
echo "ok: GetConfiguration: 403 to a local session without the password; with it, and to the manager, no secret"

# The proxy account given locally is sealed too; neither it nor any other secret is in the package.
# The agent is hardened: without the password the account is refused.
code=$(as agent GET "AssignQvmProxy?qvm_proxy_account=puser2:ProxySecret2")
[[ $code == 403 ]] || fail "AssignQvmProxy without the password: $code"
code=$(as agent GET "AssignQvmProxy?qvm_proxy_account=puser2:ProxySecret2" -u qva_control:$password)
[[ $code == 200 ]] || fail "AssignQvmProxy: $code"
! grep -q ProxySecret $agent_wd/$agent_name.ini || fail "the proxy account is in clear in the settings"
out=$(control --diag) || fail "qva_control --diag: $out"
token=$(printf '%s\n' "$out" | sed -n 's/^\t\([0-9]*\)\.zip$/\1/p')
[[ -n $token ]] || fail "no token: $out"
code=$(as manager GET "GetDiagnostic?token=$token")
for ((i = 0; i < 600 && code == 503; i++)); do sleep 0.5; code=$(as manager GET "GetDiagnostic?token=$token"); done
[[ $code == 200 ]] || fail "the package: $code"
mkdir $tmp/x && (cd $tmp/x && unzip -q $tmp/answer)
[[ -f $tmp/x/Agent/$agent_name.ini ]] || fail "no settings in the package: $(ls -R $tmp/x | head)"
# The package's process list may show this test's own qva_control, whose command line carries the
# password; no other line may hold a secret.
for s in "${secrets[@]}"; do
	! grep -rF "$s" $tmp/x | grep -qv qva_control || fail "the unpacked package holds $s: $(grep -rF "$s" $tmp/x | grep -v qva_control | cut -c1-300)"
done
echo "ok: the proxy account is sealed in the settings; the unpacked package holds none of ${#secrets[@]} secrets"

# UpdateAgentSoftware from the manager once truncated and removed the agent's own database.
head -c 4096 /dev/urandom >$tmp/package
rows=$(agent_sql 'SELECT COUNT(*) FROM AgentEvents;')
dbsize=$(stat -c %s $agent_wd/$agent_name.db)
for name in $agent_name.db $agent_name.ini si.db ../$agent_name.db %2e%2e%2fx; do
	code=$(as manager POST "UpdateAgentSoftware?file=$name" --data-binary @$tmp/package)
	[[ $code == 400 ]] || fail "UpdateAgentSoftware?file=$name answered $code"
done
[[ $(agent_sql 'PRAGMA integrity_check;') == ok ]] || fail "the agent database is damaged"
(($(agent_sql 'SELECT COUNT(*) FROM AgentEvents;') >= rows)) || fail "events lost"
(($(stat -c %s $agent_wd/$agent_name.db) >= dbsize)) || fail "the database shrank"
grep -q '^qvm_proxy_account_sealed=' $agent_wd/$agent_name.ini || fail "the settings were written over"
[[ -z $(ls -A $agent_wd/upload 2>/dev/null) ]] || fail "left in the upload folder: $(ls $agent_wd/upload)"
echo "ok: UpdateAgentSoftware answers 400 for the agent's own files and other names; the database is intact"

# A newer configuration opens 7400; the older one sent again is refused and 7400 stays open.
agent_send $tmp/open.xml && ! grep -q 'status="[1-9]' $tmp/open.answer || fail "version 2: $(cat $tmp/answer)"
wait_for 50 e2e_connects 7400 || fail "7400 still denied after version 2"
[[ $(agent_curl manager POST cmd $tmp/deny.batch) == 200 ]] || fail "resending version 1"
grep -q 'status="[1-9]' $tmp/answer || fail "version 1 sent again is accepted: $(cat $tmp/answer)"
agent_sql "SELECT data FROM AgentEvents WHERE code = 2090;" | grep -q "older than the installed one: version '1' .*version '2'" ||
	fail "no event names both versions"
e2e_connects 7400 || fail "7400 closed again by the older configuration"
echo "ok: version 1 sent again is refused with an event naming versions 1 and 2; 7400 stays open"

# A configuration signed by an agent's key from the manager's CA is refused, the manager's applied.
openssl verify -CAfile $tmp/manager.crt $tmp/$agent_id.crt >/dev/null || fail "the agent certificate is not of the manager's CA"
$STANDIN sign $tmp/later.xml $tmp/$agent_id.crt $tmp/$agent_id.key $tmp/$agent_id.crt >$tmp/forged.signed
$STANDIN wrap $tmp/forged.signed >$tmp/forged.batch
[[ $(agent_curl manager POST cmd $tmp/forged.batch) == 200 ]] || fail "sending the forged configuration"
grep -q 'status="[1-9]' $tmp/answer || fail "a configuration signed by an agent key is accepted: $(cat $tmp/answer)"
e2e_connects 7401 || fail "the forged configuration denies 7401"
agent_send $tmp/later.xml && ! grep -q 'status="[1-9]' $tmp/later.answer || fail "version 3: $(cat $tmp/answer)"
wait_for 50 denied 7401 || fail "version 3 signed by the manager does not deny 7401"
echo "ok: version 3 signed by an agent certificate of the same CA is refused; signed by the manager, it denies 7401"

# Idle sessions from three peer addresses, reopened as soon as they end, never take the last slot.
np ip addr add 198.18.62.3/24 dev qvap0
np ip addr add 198.18.62.4/24 dev qvap0
for from in $ip_p 198.18.62.3 198.18.62.4; do
	for n in 1 2 3; do
		e2e_bg $ns_p sh -c "while :; do sleep 60 | socat -u - TCP:$ip_f:4118,bind=$from,connect-timeout=2; sleep 0.2; done"
	done
done
held() { nf ss -tnH state established "( sport = :4118 )" | grep -c "198.18.62" || true; }
wait_for 100 sh -c "[ \$(ip netns exec $ns_f ss -tnH state established '( sport = :4118 )' | grep -c 198.18.62) -ge 4 ]" ||
	fail "the peers hold $(held) sessions"
for n in 1 2 3; do
	out=$(control -m) || fail "qva_control locked out while peers hold $(held) sessions: $out"
done
refused=$(agent_event_count 4003)
((refused <= 6)) || fail "$refused events 4003 for three addresses"
echo "ok: with peers holding $(held) idle sessions, qva_control -m answers three times; $refused events 4003"

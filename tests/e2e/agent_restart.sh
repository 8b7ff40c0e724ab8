#!/bin/bash
# qva_filter killed and started 20 times under the agent daemon while its threads use the module:
# the log reader reads the records of a UDP stream the configuration denies, the SSL key service
# answers the module's key requests for TLS sessions to a configured SSL host, and diagnostic
# packages (whose dumps call the module, and which copy the agent's database) are made over and over.
# Checked: the agent keeps running as the same process with no sanitizer report, takes the module back
# after each restart and applies its configuration again (one more event 2000 per restart, stored
# where sqlite3 reads it), and records keep coming after the last restart.
# usage: agent_restart.sh QV_AGENT QVA_FILTER QVC QVFC QVM_STANDIN SEALED_KEY_PROBE QVA_CONTROL
AGENT=$(realpath $1) QVA_FILTER=$(realpath $2) QVC=$(realpath $3) QVFC=$(realpath $4) STANDIN=$(realpath $5)
KEY_PROBE=$(realpath $6) CONTROL=$(realpath $7)
source "$(dirname "$0")/lib.sh"
source "$(dirname "$0")/agent_lib.sh"
e2e_need ip iptables curl openssl sqlite3 socat ss timeout
# Sanitizer reports of every program started here go to files, whatever becomes of their output.
export ASAN_OPTIONS="log_path=$tmp/sanitizer" UBSAN_OPTIONS="log_path=$tmp/sanitizer print_stacktrace=1"
sanitizer_reports() { cat $tmp/sanitizer.* 2>/dev/null | grep -E "ERROR: (Address|Leak)Sanitizer|runtime error:" || true; }
fail() {
	agent_failed "$*"
	echo "--- agent output"; tail -n 40 $tmp/$agent_name.out
	echo "--- sanitizer"; sanitizer_reports | head -n 20
	echo "--- filter"; tail -n 20 $tmp/host.log
	echo "--- trace"; grep -hE "no longer answers|came back|Driver required" $agent_wd/log/trace.log 2>/dev/null | tail -n 10
	exit 1
}

e2e_pair 38
agent_material
cp "$(dirname $AGENT)/qva-state-capture.sh" $tmp/bin/
openssl req -x509 -newkey rsa:2048 -nodes -keyout $tmp/key.pem -out $tmp/cert.pem -days 1 -subj /CN=ssl.test \
	-addext keyUsage=critical,digitalSignature,keyEncipherment 2>/dev/null
cat $tmp/cert.pem $tmp/key.pem >$tmp/site.pem
# TLS 1.0 with the plain RSA key exchange and no extended master secret, to the SSL host's own
# address (the module binds an SSL host configuration to a server address and port): sessions whose
# keys the module asks the agent for.
e2e_tls1_conf $tmp/tls1.cnf
{
	echo '<SecurityConfiguration version="1">'
	echo '<AgentConfiguration heartbeatSeconds="60"/>'
	echo '<PacketFilters><PacketFilter id="11" name="Deny 7400" action="2" priority="3" direction="1"><Destination port="7400"/><Flags protocol="17" frameType="IP"/></PacketFilter></PacketFilters>'
	echo '<StatefulFilters><StatefulFilter id="21" name="TCP" EnableTCPStatefulInspection="true"/></StatefulFilters>'
	echo '<ConnectionTypes><ConnectionType id="31" name="TLS" direction="1" protocol="6" ports="4433" portType="1"/></ConnectionTypes>'
	echo '<PayloadFilters><PayloadFilter id="41" name="TLS watched" connectionTypeId="31" ordering="1" rules="&lt;rule pat=&quot;never-sent&quot;&gt;skip&lt;/rule&gt;"/></PayloadFilters>'
	echo "<SSLCredentials><SSLCredential id=\"71\" name=\"site key\" type=\"PEM\" fileName=\"$tmp/site.pem\"/></SSLCredentials>"
	echo "<SSLHostConfigurations><SSLHostConfiguration id=\"61\" name=\"site\" specificIp=\"$ip_f\" ports=\"4433\" portType=\"1\" credentialId=\"71\"/></SSLHostConfigurations>"
	echo '<SecurityProfile>'
	echo '<PacketFilterAssignments><Assignment allInterfaces="true" filterId="11"/></PacketFilterAssignments>'
	echo '<StatefulFilterAssignments><Assignment allInterfaces="true" filterId="21"/></StatefulFilterAssignments>'
	echo '<PayloadFilterAssignments><Assignment allInterfaces="true" filterId="41"/></PayloadFilterAssignments>'
	echo '</SecurityProfile>'
	echo '</SecurityConfiguration>'
} >$tmp/config.xml

e2e_start_filter
filter_pid=$e2e_pid
agent_up $tmp/config.xml
started=$(agent_pid)

# Load while the module comes and goes: denied datagrams (records), TLS sessions (key requests),
# diagnostic packages (module dumps, the database copied). Each loop ends once $tmp/stop exists.
np sh -c "while [ ! -e $tmp/stop ]; do echo x | socat -u - UDP:$ip_f:7400; sleep 0.2; done" 2>/dev/null &
pids+=($!)
e2e_bg $ns_f env OPENSSL_CONF=$tmp/tls1.cnf socat OPENSSL-LISTEN:4433,reuseaddr,fork,cert=$tmp/cert.pem,key=$tmp/key.pem,verify=0 SYSTEM:cat
wait_for 100 sh -c "ip netns exec $ns_f ss -ltnH | grep -q ':4433 '" || fail "no TLS server"
# A client that ends at its input's end (no -quiet, which waits for the server's close): a new
# handshake every half second or so (the module asks for a server's key only now and then, as it
# keeps the one it was given: a round needs one request after the restart).
np sh -c "while [ ! -e $tmp/stop ]; do echo hello | OPENSSL_CONF=$tmp/tls1.cnf timeout 3 openssl s_client -tls1 \
	-cipher 'AES128-SHA:@SECLEVEL=0' -no_etm -connect $ip_f:4433 >/dev/null 2>&1; sleep 0.5; done" &
pids+=($!)
control() { nf $CONTROL -c $agent_wd/$agent_name.crt -g https://127.0.0.1:4118/ "$@" </dev/null 2>&1; }
# A package at a time: the next is asked for 2 s after the previous one's file is there (or after
# 20 s, should one fail), so one is being made about half the time, several in each round; the
# finished ones are removed as a manager's fetch would.
package_done() { compgen -G "$agent_wd/diag/*.zip" >/dev/null; }
(while [ ! -e $tmp/stop ]; do
	control --diag >>$tmp/diag.out
	e2e_quiet=1 wait_for 200 package_done || true
	rm -f $agent_wd/diag/*.zip
	sleep 2
done) &
pids+=($!)

# Lines of the firewall log that name the denied port.
records() { cat /var/log/$agent_name/* 2>/dev/null | grep -c 7400 || true; }
wait_for 300 sh -c "[ \$(cat /var/log/$agent_name/* 2>/dev/null | grep -c 7400) -gt 0 ]" ||
	fail "no firewall log line for the denied datagrams"
echo "ok: denied datagrams are logged before the restarts ($(records) lines)"

# Key requests the service took up with the site's key (a worker traces each one's key look-up).
keyed() { grep -c 'private key cache$' $agent_wd/log/trace.log || true; }
wait_for 300 sh -c "[ \$(grep -c 'private key cache\$' $agent_wd/log/trace.log) -gt 0 ]" ||
	fail "no SSL key request answered before the restarts"
echo "ok: SSL key requests answered before the restarts ($(keyed))"

applied=$(agent_event_count 2000)
for round in $(seq 20); do
	# The module refuses an unload while the agent holds its device: it is killed, as a crash would.
	kill -KILL $filter_pid
	wait $filter_pid 2>/dev/null || true
	e2e_start_filter
	filter_pid=$e2e_pid
	# The agent's module check (every 5 s) finds the device gone or new, opens it again and applies.
	agent_wait_event 2000 $((applied + round - 1)) 300 || fail "round $round: no apply after the module came back"
	agent_alive || fail "round $round: the agent stopped"
	[[ $(agent_pid) == "$started" ]] || fail "round $round: the agent was restarted"
	# The new module's key requests reach the service through the reopened device.
	keys=$(keyed)
	wait_for 300 sh -c "[ \$(grep -c 'private key cache\$' $agent_wd/log/trace.log) -gt $keys ]" ||
		fail "round $round: no SSL key request answered after the module came back"
done
now=$(agent_event_count 2000)
echo "ok: 20 restarts of the filter, the configuration applied again and SSL key requests answered after each" \
	"($((now - applied)) applies)"

before=$(records)
wait_for 300 sh -c "[ \$(cat /var/log/$agent_name/* 2>/dev/null | grep -c 7400) -gt $before ]" ||
	fail "no record read after the last restart ($before lines before)"
echo "ok: records still read after the last restart ($before lines before, $(records) now)"
touch $tmp/stop
agent_alive || fail "the agent stopped"
[[ $(agent_event_count 1000) == 0 ]] || fail "event 1000: the module was there when the agent started"
echo "events: 1000 x$(agent_event_count 1000), 1001 x$(agent_event_count 1001), 2000 x$(agent_event_count 2000)"
echo "key requests: $(grep -c 'Cert: ProcessDriverData' $agent_wd/log/trace.log) received, $(keyed) answered;" \
	"diagnostic packages: $(grep -c 'zip$' $tmp/diag.out)"
agent_stop || fail "the agent did not stop"
[[ -z $(sanitizer_reports) ]] || fail "sanitizer report"
echo "ok: no sanitizer report"
echo OK

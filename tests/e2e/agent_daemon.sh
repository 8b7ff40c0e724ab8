#!/bin/bash
# qv_agent as a daemon outside test mode beside qva_filter: activated over the wire by a stand-in
# manager, given a signed and enveloped configuration through its command session (event 2000 in
# AgentEvents, the deny rule in the filter); restarted on the stored configuration, it follows a file
# that rsyslogd writes from `logger`, and the alerts reach lca.db and the manager's fetch.
# usage: agent_daemon.sh QV_AGENT QVA_FILTER QVC QVFC QVM_STANDIN SEALED_KEY_PROBE RULESET_DIR
AGENT=$(realpath $1) QVA_FILTER=$(realpath $2) QVC=$(realpath $3) QVFC=$(realpath $4) STANDIN=$(realpath $5)
KEY_PROBE=$(realpath $6) RULESET=$(realpath $7)
source "$(dirname "$0")/lib.sh"
source "$(dirname "$0")/agent_lib.sh"
e2e_need ip iptables curl openssl sqlite3 sqlcipher rsyslogd logger python3 base64
fail() {
	echo "FAIL: $*"
	echo "--- events"; agent_sql 'SELECT * FROM AgentEvents ORDER BY rowid;' 2>&1 | tail -n 40
	echo "--- answer"; cat $tmp/answer 2>/dev/null | head -c 2000; echo
	exit 1
}
trap 'agent_stop; rm -rf /var/run/$agent_name.pid /var/log/$agent_name; e2e_cleanup' EXIT

e2e_pair 33
e2e_start_filter
agent_material

# rsyslogd of our own: a socket for `logger` in $tmp, every message into the followed file.
mkdir -p $tmp/rs $tmp/li
: >$tmp/li/messages
cat >$tmp/rsyslog.conf <<EOF
global(workDirectory="$tmp/rs")
module(load="imuxsock" SysSock.Use="off")
input(type="imuxsock" Socket="$tmp/log.sock")
*.* action(type="omfile" file="$tmp/li/messages" template="RSYSLOG_TraditionalFileFormat")
EOF
e2e_bg $ns_f rsyslogd -n -f $tmp/rsyslog.conf -i $tmp/rsyslogd.pid
wait_for 50 test -S $tmp/log.sock || fail "rsyslogd did not start"

# The configuration: inbound TCP 7400 denied; the log-analysis test rules over the followed file as
# manager rules 11 ("1000001") and 12 ("999999", the frequency rule).
b64() { base64 -w0 "$@"; }
localfile="<localfile><log_format>syslog</log_format><location>$tmp/li/messages</location></localfile>"
cat >$tmp/config.xml <<EOF
<SecurityConfiguration version="1">
<AgentConfiguration heartbeatSeconds="60" integrityCount="1"/>
<PacketFilters><PacketFilter id="11" name="Deny 7400" action="2" priority="3" direction="1">
<Destination port="7400"/><Flags protocol="6" frameType="IP"/></PacketFilter></PacketFilters>
<SecurityProfile><PacketFilterAssignments><Assignment allInterfaces="true" filterId="11"/></PacketFilterAssignments></SecurityProfile>
<LogInspectionRules>
<LogInspectionRule id="11" name="SSH and web" identifier="1000001" engineRuleIds="5706,5710,5715,5716,5718,31101,31103,31108" ruleXml="$(b64 $RULESET/LArules.xml)" logFilesXml="$(printf %s "$localfile" | b64)"/>
<LogInspectionRule id="12" name="Repeated failures" identifier="999999" engineRuleIds="5720" ruleXml="" logFilesXml="$(printf %s "$localfile" | b64)"/>
</LogInspectionRules>
<LogInspectionDecoders><LogInspectionDecoder id="1" name="test decoders" decoderXml="$(b64 $RULESET/LAdecoders.xml)"/></LogInspectionDecoders>
</SecurityConfiguration>
EOF

agent_start || fail "the daemon did not start"
agent_wait_event 5000 0 600 ||
	fail "no start event"
agent_activate || fail "activation"
agent_apply $tmp/config.xml || fail "the configuration through the command session"
grep -q "<SignedSecurityConfiguration>" $agent_wd/$agent_name.config || fail "no stored configuration"
echo "ok: activated over the wire; the enveloped configuration through the command session: event 2000 in AgentEvents"

# The filter holds the deny rule: the peer's connection to 7400 fails, 7401 answers.
e2e_listen 7400 7401
connects() { e2e_connects "$@"; }
wait_for 50 connects 7401 || fail "7401 refused"
connects 7400 && fail "7400 let through"
echo "ok: the configuration's deny rule holds in qva_filter"

# A restart applies the stored configuration unasked and builds the log-inspection engine from it.
agent_stop || fail "the daemon did not stop"
started=$(agent_event_count 8102)
applied=$(agent_event_count 2000)
agent_start || fail "the daemon did not start again"
agent_wait_event 2000 $applied 600 ||
	fail "the stored configuration was not applied at start"
agent_wait_event 8102 $started 600 ||
	fail "the log-inspection engine did not start"
echo "ok: the restarted daemon applies the stored configuration (2000) and starts the engine (8102)"

# logger writes through rsyslogd into the followed file: four failed passwords from the peer.
key=$(agent_db_key) || fail "the database key does not open"
li() { printf '%s\n' "PRAGMA key='$key';" "$1" | sqlcipher -batch -bail $agent_wd/lca.db; }
sleep 3  # the collector's first pass has read the file's end
before=$(($(date +%s) * 1000))
for port in 4001 4002 4003 4004; do
	logger -u $tmp/log.sock -t sshd --id=4242 -p auth.info "Failed password for root from $ip_p port $port ssh2"
	sleep 0.2
done
wait_for 300 sh -c "[ \$(grep -c 'Failed password' $tmp/li/messages) -eq 4 ]" || fail "rsyslogd did not write the lines"
rows() { li "SELECT COUNT(*) FROM LogInspectionEvents;" 2>/dev/null | tail -n 1; }
# In this shell, not through sh -c: the key may hold characters a second shell would expand.
four_rows() { local n; n=$(rows); [[ $n =~ ^[0-9]+$ ]] && ((n >= 4)); }
wait_for 600 four_rows ||
	fail "no alerts in lca.db ($(rows) rows)"
after=$(($(date +%s) * 1000))
host=$(hostname -s)
got=$(li "SELECT logInspectionRuleId, ruleId, level, sourceIP, quote(destinationUser), quote(programName), hostname FROM LogInspectionEvents ORDER BY logInspectionEventId;" | grep -v '^ok$')
want="11|5716|5|$ip_p|'root'|'sshd'|$host
11|5716|5|$ip_p|'root'|'sshd'|$host
11|5716|5|$ip_p|'root'|'sshd'|$host
12|5720|10|$ip_p|'root'|'sshd'|$host"
[[ $got == "$want" ]] || { echo "$got"; fail "alert rows"; }
for recorded in $(li "SELECT recorded FROM LogInspectionEvents;" | grep -v '^ok$'); do
	((recorded % 1000 == 0 && recorded >= before - 1000 && recorded <= after)) || fail "recorded $recorded"
done
full=$(li "SELECT fullLog FROM LogInspectionEvents WHERE ruleId = 5720;" | grep -v '^ok$')
[[ $(grep -c 'Failed password' <<<"$full") == 3 && $(head -n 1 <<<"$full") == *"port 4004 ssh2" ]] ||
	{ echo "$full"; fail "the frequency rule's fullLog"; }
echo "ok: rsyslogd and logger: 5716 x3 and 5720 in lca.db (read with sqlcipher), recorded in ms of the run"

# The manager's fetch through the command session (request type 14, "loginspection").
cat >$tmp/fetch.xml <<EOF
<MessageRequest><Request type="14" identifier="li"><EventState type="loginspection" lastId="0" maxEvents="100"/></Request></MessageRequest>
EOF
[[ $(agent_curl manager POST cmd $tmp/fetch.xml) == 200 ]] || fail "the fetch was not answered"
! grep -q 'status="[1-9]' $tmp/answer || { cat $tmp/answer; fail "the fetch failed"; }
[[ $(grep -o '<LogInspectionEvent ' $tmp/answer | wc -l) == 4 ]] || fail "the fetch holds other than 4 alerts"
grep -q 'ruleId="5720"' $tmp/answer || fail "the fetch lacks 5720"
echo "ok: the manager's type-14 fetch through the command session holds the 4 alerts"
agent_stop || fail "the daemon did not stop in order"
echo "ok: the daemon stops in order"

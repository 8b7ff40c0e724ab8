#!/bin/bash
# qv_agent of the ThreadSanitizer build beside qva_filter, with everything that touches its shared
# state at once for about 40 s: the manager's commands (host information, status, users, the
# configuration, events) on several sessions, heartbeats every few seconds that pull the events and
# ask for host information, a new policy every 2 s, file changes under an integrity rule, log lines
# under log-inspection rules, and interfaces that come and go; then SIGTERM while all of it goes on.
# Checked: ThreadSanitizer reports nothing, the agent stops in order, and the policies applied.
#
#   +------------------------------------------- $ns_f ----+        +--- $ns_p ---+
#   | qv_agent (tsan) :4118, qva_filter, qvm_standin :4120   |--veth--| (unused)    |
#   | dummy links made and removed; 198.18.38.1              |        | 198.18.38.2 |
#   +--------------------------------------------------------+        +-------------+
# usage: agent_threads.sh QV_AGENT QVA_FILTER QVC QVFC QVM_STANDIN RULESET
AGENT=$(realpath $1) QVA_FILTER=$(realpath $2) QVC=$(realpath $3) QVFC=$(realpath $4) STANDIN=$(realpath $5)
RULESET=$(realpath $6)
source "$(dirname "$0")/lib.sh"
source "$(dirname "$0")/agent_lib.sh"
e2e_need ip iptables curl openssl sqlite3 python3 base64

# Every report goes to a file of its own; halt_on_error would hide all but the first.
export TSAN_OPTIONS="${TSAN_OPTIONS:-} halt_on_error=0 exitcode=66 log_path=$tmp/tsan"
e2e_pair 38
e2e_start_filter
agent_material
w=$tmp/watched
mkdir -p $w $tmp/li $tmp/pulled
: >$tmp/li/messages
for f in a b c; do echo "first $f" >$w/$f.txt; done
b64() { base64 -w0 "$@"; }
localfile="<localfile><log_format>syslog</log_format><location>$tmp/li/messages</location></localfile>"
policy() {
	cat <<XML
<SecurityConfiguration version="$1">
<AgentConfiguration heartbeatSeconds="5" qvmUrl="https://127.0.0.1:4120/" integrityCount="1"/>
<PacketFilters><PacketFilter id="11" name="Deny 7400" action="2" priority="3" direction="1">
<Destination port="$((7400 + $1 % 50))"/><Flags protocol="6" frameType="IP"/></PacketFilter></PacketFilters>
<SecurityProfile><PacketFilterAssignments><Assignment allInterfaces="true" filterId="11"/></PacketFilterAssignments>
<IntegrityRuleAssignments><IdObject id="21"/></IntegrityRuleAssignments></SecurityProfile>
<IntegrityRule id="21" name="Watched" identifier="1000021" severity="2" allowOnChange="true">
<FileSet directory="$w" onChange="true"><Attribute>contents</Attribute><Attribute>size</Attribute></FileSet>
</IntegrityRule>
<LogInspectionRules>
<LogInspectionRule id="11" name="SSH" identifier="1000001" engineRuleIds="5706,5710,5715,5716,5718" ruleXml="$(b64 $RULESET/LArules.xml)" logFilesXml="$(printf %s "$localfile" | b64)"/>
</LogInspectionRules>
<LogInspectionDecoders><LogInspectionDecoder id="1" name="test decoders" decoderXml="$(b64 $RULESET/LAdecoders.xml)"/></LogInspectionDecoders>
</SecurityConfiguration>
XML
}

policy 1 >$tmp/policy1.xml
agent_up $tmp/policy1.xml
e2e_bg $ns_f $STANDIN serve --listen 127.0.0.1:4120 --log $tmp/beats.log --cert $tmp/manager.crt \
	--key $tmp/manager.key --save $tmp/pulled --step "POST cmd batch:pull" --step "GET GetHostInfo"

# The load, each part in a loop of its own until $tmp/stop.
until_stop() { while [[ ! -e $tmp/stop ]]; do "$@" || true; done; }
$STANDIN batch status >$tmp/status.batch
$STANDIN batch users >$tmp/users.batch
$STANDIN batch events >$tmp/events.batch
# Each loop keeps its answers apart; the events a command pulls are kept with the heartbeats' pulls.
pulls=0
commands() {
	local agent_answer=$tmp/answer.$BASHPID
	pulls=$((pulls + 1))
	agent_curl manager GET GetHostInfo >/dev/null
	agent_curl manager POST cmd $tmp/status.batch >/dev/null
	agent_curl manager POST cmd $tmp/users.batch >/dev/null
	agent_curl manager GET GetConfiguration >/dev/null
	agent_answer=$tmp/pulled/command.$BASHPID.$pulls agent_curl manager POST cmd $tmp/events.batch >/dev/null
	agent_curl manager GET HeartbeatNow >/dev/null
}
# Applied: answered without error (the first policy was applied before the load). Root's loopback
# sessions are three at once at most (two of the shared slots and the one kept for it), and four
# loops want them: a send the agent does not admit gets no answer at all, and is sent again, as a
# manager would.
version=1 applied=1 unanswered=0
applies() {
	local agent_answer=$tmp/answer.applies tries sent
	while [[ ! -e $tmp/stop ]]; do
		version=$((version + 1))
		policy $version >$tmp/policy.xml
		sent=no
		for ((tries = 0; tries < 20; tries++)); do
			if agent_send $tmp/policy.xml; then
				sent=yes
				break
			fi
			[[ $(cat $tmp/policy.code) == 000 && ! -e $tmp/stop ]] || break
			unanswered=$((unanswered + 1))
			sleep 0.5
		done
		[[ $sent == no ]] || grep -q 'status="[1-9]' $tmp/policy.answer || applied=$((applied + 1))
		echo $version $applied $unanswered >$tmp/version
		sleep 2
	done
}
files() {
	local i=0
	while [[ ! -e $tmp/stop ]]; do
		i=$((i + 1))
		echo "change $i" >>$w/a.txt
		mv $w/b.txt $w/b.tmp && mv $w/b.tmp $w/b.txt
		printf 'Dec 15 03:00:00 host sshd[%d]: Failed password for root from 198.51.100.%d port 22 ssh2\n' $i $((i % 250)) \
			>>$tmp/li/messages
		sleep 0.2
	done
}
links() {
	local i=0
	while [[ ! -e $tmp/stop ]]; do
		i=$((i + 1))
		nf ip link add qvad$((i % 4)) type dummy 2>/dev/null || true
		nf ip addr add 198.18.39.$((i % 200 + 1))/32 dev qvad$((i % 4)) 2>/dev/null || true
		nf ip link set qvad$((i % 4)) up 2>/dev/null || true
		sleep 0.3
		nf ip link del qvad$(((i + 2) % 4)) 2>/dev/null || true
	done
}
load=()
for n in 1 2 3; do until_stop commands & load+=($!); done
applies & load+=($!)
files & load+=($!)
links & load+=($!)
pids+=("${load[@]}")
sleep 40
# SIGTERM with all of it still going on.
agent_stop || fail "the daemon did not stop within its bound"
touch $tmp/stop
for p in "${load[@]}"; do wait $p 2>/dev/null || true; done
read sent applied unanswered <$tmp/version
beats=$(grep -c ' response .* 200 cmd' $tmp/beats.log 2>/dev/null || true)
echo "ok: $sent policies sent ($unanswered sends not admitted, sent again), $applied applied; events 2000:" \
	"$(agent_event_times 2000 | wc -l) pulled or stored; $beats heartbeats answered"
((beats >= 1)) || fail "no heartbeat reached the stand-in manager"
agent_all_applied $applied || fail "$applied policies applied, but $(agent_event_times 2000 | wc -l) events 2000" \
	"pulled or stored"
if ls $tmp/tsan.* >/dev/null 2>&1; then
	cat $tmp/tsan.*
	fail "ThreadSanitizer reported"
fi
echo "ok: no ThreadSanitizer report from qv_agent or qva_filter"

# Shared by the log-inspection scripts (after lib.sh and agent_lib.sh): an agent that follows logs
# with one rule on numbered lines ("rot TAG N ..."), and the checks on what reached lca.db.
#   log_up LOCALFILES [AGENT-ATTRIBUTES]  # rule 100100 on "^rot ", 100101 (a regex that backtracks)
#                                         # under it, 100102 on the collector's "File not read"
#                                         # notices; the agent up, the configuration applied, lca.db open
#   alerted TAG                           # the numbers of TAG's lines alerted, one a line
#   lines TAG FROM TO [FILE]              # appends numbered lines ($log unless FILE)
#   log_probe FILE                        # waits until a probe line of FILE is alerted
#   every_once TAG N                      # lines 1..N of TAG each alerted once (with log_soft set a
#                                         # failure is counted by log_bad, and log_end judges; else fatal)
#   after_pass TAG N                      # line N of TAG, waited for until alerted
log_failures=0
log_bad() { # a failed check told, the script goes on (it ends with log_end)
	echo "FAIL: $*"
	log_failures=$((log_failures + 1))
}
log_end() { ((log_failures == 0)) || fail "$log_failures checks failed"; }
log_up() {
	b64() { base64 -w0 "$@"; }
	cat >$tmp/rules.xml <<'EOR'
<group name="roots,"><rule id="1" level="0" noalert="1"><category>syslog</category></rule></group>
<group name="rotation,"><rule id="100100" level="3"><decoded_as>rotation</decoded_as><match>^rot </match><description>Numbered line</description></rule>
<rule id="100101" level="3"><if_sid>100100</if_sid><regex>(\S+\S+)X</regex><description>Adjacent repetitions</description></rule>
<rule id="100102" level="3"><match>^lorix: File not read</match><description>Not a log</description></rule></group>
EOR
	printf '%s\n' '<decoder name="rotation"><prematch>^rot </prematch></decoder>' >$tmp/decoders.xml
	cat >$tmp/config.xml <<EOC
<SecurityConfiguration version="1">
<AgentConfiguration heartbeatSeconds="3600" integrityCount="1" ${2:-}/>
<LogInspectionRules>
<LogInspectionRule id="21" name="Numbered lines" identifier="1000021" engineRuleIds="100100,100101,100102" ruleXml="$(b64 $tmp/rules.xml)" logFilesXml="$(printf %s "$1" | b64)"/>
</LogInspectionRules>
<LogInspectionDecoders><LogInspectionDecoder id="1" name="rotation" decoderXml="$(b64 $tmp/decoders.xml)"/></LogInspectionDecoders>
</SecurityConfiguration>
EOC
	agent_up
	agent_wait_event 5000 0 600 || fail "no start event"
	local started=$(agent_event_count 8102)
	agent_apply $tmp/config.xml || fail "the configuration through the command session"
	agent_wait_event 8102 $started 600 || fail "the log-inspection engine did not start"
	agent_cipher_open lca.db || fail "the database key does not open"
}
li() { agent_cipher "$1"; }
alerted() { li "SELECT log FROM LogInspectionEvents WHERE ruleId = 100100 AND log LIKE 'rot $1 %';" | awk '{print $3}'; }
lines() {
	local n
	for ((n = $2; n <= $3; n++)); do echo "rot $1 $n of the rotation test"; done >>${4:-$log}
}
# The collector opens a log at its end when it starts: a probe line says when it reads.
log_probe() {
	probed() { echo "rot probe$2 0 x" >>$1; sleep 0.5; [[ -n $(alerted probe$2) ]]; }
	wait_for 600 probed $1 ${2:-} || fail "the collector never read $1"
}
# every_once TAG N: waits until TAG's lines 1..N are all alerted, two passes more, then each is
# alerted exactly once.
every_once() {
	# Not n: wait_for's own variable would hide it from have_all.
	local tag=$1 count=$2 got
	have_all() { [[ $(alerted $tag | sort -u | wc -l) -ge $count ]]; }
	wait_for 300 have_all || true
	sleep 4.5
	got=$(alerted $tag | sort -n | uniq -c | awk -v n=$count '
		{ c[$2] = $1 }
		END { for (i = 1; i <= n; i++) if (c[i] != 1) { printf "%d:%d ", i, c[i] + 0; bad++ }
		      for (k in c) if (k + 0 < 1 || k + 0 > n + 0) { printf "stray %s ", k; bad++ }
		      if (!bad) printf "ok" }')
	if [[ $got == ok ]]; then
		echo "ok: $tag: $count lines, each alerted once"
	elif [[ -n ${log_soft:-} ]]; then
		log_bad "$tag: line:times alerted $got"
	else
		fail "$tag: line:times alerted $got"
	fi
}
# Each shape starts right after a pass: a line is written, its alert seen, then the shape follows
# at once (well within the 2 s until the next pass).
after_pass() {
	lines $1 $2 $2
	seen() { alerted $1 | grep -qx $2; }
	wait_for 100 seen $1 $2 || fail "$1: line $2 not alerted"
}

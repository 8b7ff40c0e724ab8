#!/bin/bash
# qv_agent as a daemon follows two logs: root's own in root's folder, and an application's in a
# folder that belongs to the user nobody (as application folders often do). As nobody, the user puts
# at the application log's name a symbolic link to a 0600 root file, a FIFO and a link to /dev/zero.
# The root file's lines reach neither lca.db nor syslog, each object is told by one notice (an alert
# of its own), root's log is alerted in time beside every one of them, and with a FIFO at the name
# SIGTERM stops the agent within seconds.
# usage: log_local_user.sh QV_AGENT QVA_FILTER QVC QVFC QVM_STANDIN SEALED_KEY_PROBE
AGENT=$(realpath $1) QVA_FILTER=$(realpath $2) QVC=$(realpath $3) QVFC=$(realpath $4) STANDIN=$(realpath $5)
KEY_PROBE=$(realpath $6)
source "$(dirname "$0")/lib.sh"
source "$(dirname "$0")/agent_lib.sh"
source "$(dirname "$0")/log_lib.sh"
e2e_need ip iptables curl openssl sqlite3 sqlcipher python3 base64 setpriv socat mkfifo

e2e_pair 35
e2e_start_filter
agent_material

# nobody reaches its folder through $tmp (traversal only); the root file is root's alone.
chmod o+x $tmp
mkdir -p $tmp/li $tmp/app $tmp/secret
chmod 700 $tmp/secret
chown 65534:65534 $tmp/app
root_log=$tmp/li/root.log app_log=$tmp/app/app.log secret=$tmp/secret/shadow
: >$root_log
: >$app_log
chown 65534:65534 $app_log
printf 'rot secret 1 root:$6$saltsalt$hashhashhash:19000:0:99999:7:::\n' >$secret
chmod 600 $secret
as_nobody() { setpriv --reuid=65534 --regid=65534 --clear-groups "$@"; }

# The application's log first: each pass reads it before root's.
localfile="<localfile><log_format>syslog</log_format><location>$app_log</location></localfile><localfile><log_format>syslog</log_format><location>$root_log</location></localfile>"
# The syslog lines the agent sends, as a collector on its host would receive them.
: >$tmp/syslog.txt
e2e_bg $ns_f socat -u UDP-RECV:5514,bind=$ip_f OPEN:$tmp/syslog.txt,creat,append

log_up "$localfile" "syslogEnabled=\"true\" syslogHost=\"$ip_f\" syslogPort=\"5514\" syslogFormat=\"0\""
told() { li "SELECT COUNT(*) FROM LogInspectionEvents WHERE ruleId = 100102 AND log LIKE 'lorix: File not read, $1 at its name: ''$app_log''.';"; }
log_probe $root_log root
log_probe $app_log app
wait_for 300 grep -q "rot proberoot 0" $tmp/syslog.txt || fail "no syslog line of an alert"

# Each step is judged on its own: a failed check is told and the next step runs.

# root_goes_on TAG: three lines of root's log, each alerted within a bound (30 s, where a pass is 2 s).
root_goes_on() {
	local tag=$1 t0=$SECONDS
	printf 'rot %s %d of root\n' $tag 1 $tag 2 $tag 3 >>$root_log
	have3() { [[ $(alerted $tag | sort -u | wc -l) -eq 3 ]]; }
	if wait_for 100 have3; then
		echo "ok: $tag: root's log alerted in $((SECONDS - t0)) s"
	else
		log_bad "$tag: root's lines alerted: $(alerted $tag | tr '\n' ' ')(of 3, in $((SECONDS - t0)) s)"
	fi
}
no_secret() {
	local n=$(li "SELECT COUNT(*) FROM LogInspectionEvents WHERE log LIKE '%secret%' OR fullLog LIKE '%hashhash%';")
	[[ $n == 0 ]] || log_bad "$1: the root file's line reached lca.db ($n rows)"
	! grep -q 'hashhash\|rot secret' $tmp/syslog.txt || log_bad "$1: the root file's line reached syslog"
}

# 1. A link to the root file at the log's name, and beside it; the root file grows meanwhile.
as_nobody mv $app_log $app_log.1
as_nobody ln -s $secret $app_log
as_nobody ln -s $secret $app_log.2
printf 'rot secret 2 root:$6$saltsalt$hashhashhash:19001:0:99999:7:::\n' >>$secret
root_goes_on link
sleep 6 # three passes more
no_secret "a link to a root file"
wait_for 100 eval '[[ $(told "a symbolic link") -ge 1 ]]' || log_bad "the link at the name was not told"
[[ $(told "a symbolic link") == 1 ]] || log_bad "the link was told $(told 'a symbolic link') times"
echo "done: a link to a 0600 root file at the name"

# 2. A FIFO at the name.
as_nobody rm $app_log
as_nobody mkfifo $app_log
sleep 4 # two passes: the collector has looked at the FIFO
root_goes_on fifo
wait_for 100 eval '[[ $(told "a FIFO") == 1 ]]' || log_bad "the FIFO at the name was not told"

# 3. A link to /dev/zero at the name.
as_nobody rm $app_log
as_nobody ln -s /dev/zero $app_log
sleep 4
root_goes_on zero
wait_for 100 eval '[[ $(told "a symbolic link") == 2 ]]' || log_bad "the link to /dev/zero was not told"

# 4. The log back as a regular file: read from its start.
as_nobody rm $app_log
as_nobody sh -c "echo 'rot back 1 of the application' >$app_log"
wait_for 100 eval '[[ $(alerted back) == 1 ]]' || log_bad "the application's log back at its name was not read"
no_secret "at the end"
echo "done: a FIFO and a link to /dev/zero at the name, then the log back"

# 5. SIGTERM with a FIFO at the name: the agent ends within seconds.
as_nobody rm $app_log
as_nobody mkfifo $app_log
sleep 4 # two passes: the collector has looked at the FIFO
p=$(agent_pid)
t0=${EPOCHREALTIME/./}
kill $p
gone() { ! e2e_ours $p; }
if wait_for 300 gone; then
	echo "ok: SIGTERM with a FIFO at the name: the agent ended in $(((${EPOCHREALTIME/./} - t0) / 1000)) ms"
else
	log_bad "the agent did not stop on SIGTERM with a FIFO at a followed log's name"
	kill -9 $p
fi
log_end

#!/bin/bash
# qv_agent as a daemon outside test mode beside qva_filter: activated over the wire by a stand-in
# manager, given a signed and enveloped configuration through its command session (event 2000 in
# AgentEvents, the deny rule in the filter); restarted on the stored configuration, it follows a file
# that rsyslogd writes from `logger`, and the alerts reach lca.db and the manager's fetch; then sshd,
# sudo and cron write through the same rsyslogd (their /dev/log in a mount namespace of the test's own)
# and their alerts reach lca.db too. Its configuration names a stand-in manager for heartbeats:
# `qva_control --heartbeat` brings one early.
# usage: agent_daemon.sh QV_AGENT QVA_FILTER QVC QVFC QVM_STANDIN SEALED_KEY_PROBE RULESET_DIR QVA_CONTROL
AGENT=$(realpath $1) QVA_FILTER=$(realpath $2) QVC=$(realpath $3) QVFC=$(realpath $4) STANDIN=$(realpath $5)
KEY_PROBE=$(realpath $6) RULESET=$(realpath $7) QVA_CONTROL=$(realpath $8)
source "$(dirname "$0")/lib.sh"
source "$(dirname "$0")/agent_lib.sh"
e2e_need ip iptables curl openssl sqlite3 sqlcipher rsyslogd logger python3 base64 sshpass ssh setpriv sudo cron
fail() {
	agent_failed "$*" 40
	echo "--- answer"; cat $tmp/answer 2>/dev/null | head -c 2000; echo
	exit 1
}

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
# manager rules 11 ("1000001") and 12 ("999999", the frequency rule). Heartbeats go to the stand-in
# manager on 127.0.0.1:4120 in the agent's namespace, an hour apart.
b64() { base64 -w0 "$@"; }
localfile="<localfile><log_format>syslog</log_format><location>$tmp/li/messages</location></localfile>"
cat >$tmp/config.xml <<EOF
<SecurityConfiguration version="1">
<AgentConfiguration heartbeatSeconds="3600" qvmUrl="https://127.0.0.1:4120/" integrityCount="1"/>
<PacketFilters><PacketFilter id="11" name="Deny 7400" action="2" priority="3" direction="1">
<Destination port="7400"/><Flags protocol="6" frameType="IP"/></PacketFilter></PacketFilters>
<SecurityProfile><PacketFilterAssignments><Assignment allInterfaces="true" filterId="11"/></PacketFilterAssignments></SecurityProfile>
<LogInspectionRules>
<LogInspectionRule id="11" name="SSH and web" identifier="1000001" engineRuleIds="5706,5710,5715,5716,5718,31101,31103,31108" ruleXml="$(b64 $RULESET/LArules.xml)" logFilesXml="$(printf %s "$localfile" | b64)"/>
<LogInspectionRule id="12" name="Repeated failures" identifier="999999" engineRuleIds="5720" ruleXml="" logFilesXml="$(printf %s "$localfile" | b64)"/>
<LogInspectionRule id="13" name="sudo and cron" identifier="1000002" engineRuleIds="5401,5402,5403,2832" ruleXml="" logFilesXml="$(printf %s "$localfile" | b64)"/>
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

# The stand-in manager answers heartbeats with its certificate and asks for the host information, so
# that the agent's response headers (the user data among them) reach its log.
e2e_bg $ns_f $STANDIN serve --listen 127.0.0.1:4120 --log $tmp/beats.log --cert $tmp/manager.crt \
	--key $tmp/manager.key --step "GET GetHostInfo"
wait_for 100 sh -c "ip netns exec $ns_f ss -ltnH | grep -q '127.0.0.1:4120 '" || fail "the stand-in manager"
asked=$(date +%s%3N)
nf $QVA_CONTROL -c $agent_wd/$agent_name.crt -g https://localhost:4118/ --heartbeat probe:e2e$$ </dev/null \
	>$tmp/control.out 2>&1
grep -q "Manager contact has been scheduled to occur in the next few seconds." $tmp/control.out ||
	{ cat $tmp/control.out; fail "qva_control --heartbeat was not scheduled"; }
carried() { grep -q " header X-QVA-Userdata-probe: e2e$$" $tmp/beats.log; }
wait_for 450 carried || { cat $tmp/beats.log; fail "no heartbeat carried the user data"; }
tag=$(grep " header X-QVA-Userdata-probe: e2e$$" $tmp/beats.log | head -n 1 | cut -d' ' -f1)
came=$(grep "^$tag connect " $tmp/beats.log | cut -d' ' -f3)
grep -q "^$tag response [0-9]* 200 GetHostInfo" $tmp/beats.log || { cat $tmp/beats.log; fail "the heartbeat's command"; }
# "In the next few seconds": the heartbeat is due about 2 s after the request, an hour otherwise; the
# bound leaves room for a loaded machine and still tells the two apart.
((came - asked <= 45000)) || { cat $tmp/beats.log; fail "the heartbeat came $((came - asked)) ms after the request"; }
echo "ok: qva_control --heartbeat is scheduled; the heartbeat with its user data reached the stand-in $((came - asked)) ms later"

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
li() { printf '%s\n' "PRAGMA key='$key';" "PRAGMA cipher_page_size = 4096;" "$1" | sqlcipher -batch -bail $agent_wd/lca.db; }
# The collector opens the followed file at its end when it starts: a line written before that is not
# read. It keeps the file open from then on.
following() { ls -l /proc/$(agent_pid)/fd 2>/dev/null | grep -q " -> $tmp/li/messages\$"; }
wait_for 300 following || fail "the collector does not follow $tmp/li/messages"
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

# Real programs: in $ns_f with a private /dev whose log socket is our rsyslogd's, and a private user,
# sudoers and cron.d, sshd on a high port takes a failed and a good login from a second address of
# the peer, sudo refuses a wrong password and runs a command, cron runs a job.
ip_s=${ip_p%.*}.3
np ip addr add $ip_s/24 dev qvap0
cat >$tmp/programs.sh <<'EOF'
set -eu
tmp=$1 ip_f=$2 ip_s=$3 ns_p=$4
# The mount namespace of `ip netns exec` is ours: nothing mounted here is seen outside.
mkdir -p $tmp/olddev
mount --rbind /dev $tmp/olddev
mount -t tmpfs -o mode=755 tmpfs /dev
for n in null zero full random urandom tty; do
	touch /dev/$n
	mount --bind $tmp/olddev/$n /dev/$n
done
mkdir -p /dev/pts /dev/shm
mount --rbind $tmp/olddev/pts /dev/pts
ln -s pts/ptmx /dev/ptmx
ln -s /proc/self/fd /dev/fd
ln -s $tmp/log.sock /dev/log
pass=qvd-Pa55
for f in passwd shadow group sudoers; do cp -p /etc/$f $tmp/$f; done
echo "qvduser:x:4712:4712::/tmp:/bin/sh" >>$tmp/passwd
echo "qvduser:$(openssl passwd -6 $pass):19000:0:99999:7:::" >>$tmp/shadow
echo "qvduser:x:4712:" >>$tmp/group
echo "qvduser ALL=(ALL) ALL" >>$tmp/sudoers
for f in passwd shadow group sudoers; do mount --bind $tmp/$f /etc/$f; done
# cron runs "@reboot" jobs when it starts on a /run without its marker file: a private /run (with the
# named network namespaces kept) lets the job run at once rather than at the next minute.
mkdir -p $tmp/oldrun
mount --rbind /run $tmp/oldrun
mount -t tmpfs -o mode=755 tmpfs /run
mkdir -p /run/netns
mount --rbind $tmp/oldrun/netns /run/netns
mkdir -p $tmp/cron.d /run/sshd
echo "@reboot root echo qvd-cron-job >/dev/null" >$tmp/cron.d/qvd
chmod 644 $tmp/cron.d/qvd
mount --bind $tmp/cron.d /etc/cron.d
cron -f -L 1 &
echo $! >$tmp/cron.pid
ssh-keygen -q -t ed25519 -N '' -f $tmp/hostkey
cat >$tmp/sshd_config <<EOC
ListenAddress $ip_f
Port 22022
HostKey $tmp/hostkey
PidFile $tmp/sshd.pid
UsePAM yes
PasswordAuthentication yes
KbdInteractiveAuthentication no
PermitRootLogin prohibit-password
EOC
/usr/sbin/sshd -f $tmp/sshd_config
# (Waits bounded by the clock, 60 s: each start takes seconds on a loaded machine.)
until_seconds() { local end=$((SECONDS + $1)); shift; until "$@"; do ((SECONDS < end)) || return 1; sleep 0.1; done; }
until_seconds 60 sh -c "ss -ltnH | grep -q ':22022 '" || { echo "sshd does not listen"; exit 1; }
ssh_try() { # user password
	ip netns exec $ns_p sshpass -p "$2" ssh -b $ip_s -p 22022 -o StrictHostKeyChecking=no \
		-o UserKnownHostsFile=/dev/null -o PreferredAuthentications=password -o PubkeyAuthentication=no \
		-o NumberOfPasswordPrompts=1 -o ConnectTimeout=10 -o LogLevel=ERROR "$1@$ip_f" true </dev/null 2>>$tmp/ssh.err
}
ssh_try root wrong && { echo "root logged in with a wrong password"; exit 1; }
ssh_try qvduser $pass || { echo "the good login failed"; exit 1; }
as_user() { setpriv --reuid=4712 --regid=4712 --clear-groups "$@"; }
echo wrong | as_user sudo -S -k -p '' /usr/bin/true 2>/dev/null && { echo "sudo took a wrong password"; exit 1; }
echo $pass | as_user sudo -S -k -p '' /usr/bin/true || { echo "sudo refused the right password"; exit 1; }
until_seconds 60 grep -q "CMD (echo qvd-cron-job" $tmp/li/messages || true
kill $(cat $tmp/cron.pid) $(cat $tmp/sshd.pid)
grep -q "CMD (echo qvd-cron-job" $tmp/li/messages || { echo "cron did not run the job"; exit 1; }
EOF
t0=$(date +%s)
nf bash $tmp/programs.sh $tmp $ip_f $ip_s $ns_p || fail "the programs' run"
# sshd (rule 11), sudo and cron (rule 13) in lca.db: manager rule, engine rule, level, source, user, program.
prog_rows() {
	li "SELECT logInspectionRuleId, ruleId, level, ifnull(sourceIP, '-'), quote(destinationUser), programName FROM LogInspectionEvents WHERE logInspectionEventId > 4 ORDER BY logInspectionEventId;" 2>/dev/null | grep -v '^ok$'
}
want_rows=("11|5716|5|$ip_s|'root'|sshd" "11|5718|4|$ip_s|'qvduser'|sshd" "13|5401|5|-|'root'|sudo"
	"13|5402|3|-|'root'|sudo" "13|2832|3|-|'root'|CRON")
all_rows() {
	local r got=$(prog_rows)
	for r in "${want_rows[@]}"; do grep -qxF "$r" <<<"$got" || return 1; done
}
wait_for 300 all_rows || { prog_rows; fail "the programs' alerts in lca.db"; }
prog_rows | sed 's/^/  /'
echo "ok: sshd (a failed and a good login), sudo (refused, then run) and cron (a job) through rsyslogd: their alerts in lca.db ($(($(date +%s) - t0)) s)"
agent_stop || fail "the daemon did not stop in order"
echo "ok: the daemon stops in order"

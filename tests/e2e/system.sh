#!/bin/bash
# The whole system as `make run` shows it, through scripts/run in namespaces of its own:
#   - a left-over of an earlier run (its namespace with a process inside) is removed first;
#   - `scripts/run --once` shows the activation transcript, event 2000, the allowed traffic (TCP
#     8080, ping) answered and the drops on TCP 2323 and UDP 5353; nmap's ACK scan finding every
#     port filtered (stateful inspection); the web server's page for a clean request while a request
#     for /etc/passwd is reset by the IPS rule; a Xmas probe from a second address blacklisting it
#     while the first keeps working; the failed ssh logins' alert in lca.db; and, from the manager's
#     side, the heartbeats' agent events (7004 among them), the filter's firewall and IPS records with
#     their rules, the real-time integrity event naming the process that changed the file and the
#     log-inspection alerts; the filter's counters grown by the round's traffic in two diagnostic
#     packages; it exits 0 and leaves nothing behind (nor its lock file in /run);
#   - a second run of the same namespaces while one runs refuses, naming the running one, and
#     touches nothing of it;
#   - a run stopped by SIGTERM once the agent is up stops everything in order, leaves neither
#     namespace nor process and says so;
#   - without root it says so and stops.
# usage: system.sh SCRIPTS_RUN BUILD_DIR
RUN=$(realpath $1) BUILD=$(realpath $2)
source "$(dirname "$0")/lib.sh"
e2e_need ip iptables flock socat ping curl openssl sqlite3 sqlcipher python3 unzip setsid setpriv nmap rsyslogd sshpass ssh \
	/usr/sbin/sshd
tag=-t$$
host_ns=qva-host$tag net_ns=qva-net$tag lock=/run/qva-demo$tag.lock
# Every process scripts/run starts inherits these; none of ours has them. Each run keeps its own
# working directory, so that a failure can show both.
run_env() { echo env QVA_BUILD=$BUILD QVA_RUN_DIR=$tmp/run$1 QVA_RUN_TAG=$tag; }
namespaces+=($host_ns $net_ns)

# On any failure (a check, or a command that stopped the script): each run's transcript and the
# logs of its programs, printed and kept under BUILD/Testing/e2e.system (lib.sh removes $tmp).
keep=$BUILD/Testing/e2e.system
rm -rf $keep
failed_at=
trap 'failed_at=${failed_at:-$LINENO}' ERR
show_failure() {
	local f
	echo "---- e2e.system failed${failed_at:+ (the command at line $failed_at)}; transcripts and logs follow"
	for f in $tmp/out*.txt; do
		[[ -s $f ]] && { echo "---- $(basename $f) (transcript)"; cat $f; }
	done
	for f in $tmp/run*/{activation,filter,agent,manager,sessions,tcp8080,tcp2323,udp5353,www,rsyslogd,sshd,manager-ca,manager-sign}.log; do
		[[ -s $f ]] && { echo "---- ${f#$tmp/}: last 60 lines"; tail -n 60 $f; }
	done
	mkdir -p $keep
	cp -r $tmp/out*.txt $tmp/run* $keep/ 2>/dev/null
	rm -rf $keep/run*/dev
	echo "---- kept in $keep"
}
trap 'rc=$?; ((rc == 0 || rc == 77)) || show_failure; e2e_cleanup' EXIT
fail() {
	echo "FAIL: $*"
	exit 1
}
ns_gone() { ! ip netns list | grep -qE "^($host_ns|$net_ns)( |\$)"; }
# No process that scripts/run started is left.
left() { grep -lzsx -- "QVA_RUN_TAG=$tag" /proc/[0-9]*/environ | cut -d/ -f3 | tr '\n' ' '; }
none_left() { [[ -z $(left) ]]; }

# A left-over: the host namespace of an earlier run, with a process still inside.
ip netns add $host_ns
ip netns exec $host_ns sleep 600 &
leftover=$!
pids+=($leftover)

rc=0
timeout -k 10 200 $(run_env 1) $RUN --once >$tmp/out1.txt 2>&1 || rc=$?
cat $tmp/out1.txt
((rc == 0)) || fail "scripts/run --once exited $rc"
state=$(ps -o stat= -p $leftover || true)
[[ -z $state || $state == Z* ]] || fail "the left-over process still runs"
want=(
	"^qva demo: $host_ns 198\.18\.40\.1 <-> $net_ns 198\.18\.40\.2 "
	"^\[filter\] +qva_filter running in $host_ns \(nfqueue\)$"
	"^\[agent\] +qv_agent 9\.0\.0\.5505 listening on port 4118$"
	"^\[manager\] +stand-in manager on 198\.18\.40\.2:4120$"
	"^\[activate\] +Attempting to connect to https://198\.18\.40\.2:4120/$"
	"^\[activate\] +Received a 'SetQVMCert' command from the manager\.$"
	"^\[activate\] +Received a 'SetAgentCredentials' command from the manager\.$"
	"^\[activate\] +Command session completed\.$"
	"^\[config\] +policy \"demo\" \(6 packet filters\) sent; agent answered 0; event 2000: configuration applied$"
	"^\[traffic\] +TCP 8080 from $net_ns: connected, \"hello from qva-host\"$"
	"^\[traffic\] +TCP 2323 from $net_ns: no answer \(dropped\)$"
	"^\[traffic\] +ping from $net_ns: 3 of 3 answered$"
	"^\[traffic\] +UDP 5353 from $net_ns: nothing reached the listener \(dropped\)$"
	"^\[stateful\] +nmap -sA \(lone ACKs\) from $net_ns: 2323 filtered, 8000 filtered, 8080 filtered$"
	"^\[ips\] +GET / from $net_ns: \"hello from the web server in qva-host\"$"
	"^\[ips\] +GET /download\?file=/etc/passwd from $net_ns: no answer "
	"^\[scan\] +TCP 8080 from 198\.18\.40\.3: no answer \(blacklisted\)$"
	"^\[scan\] +TCP 8080 from 198\.18\.40\.2: connected, \"hello from qva-host\"$"
	"^\[loginspect\] +4 ssh logins as \"intruder\" with a wrong password from $net_ns: sshd logged 4 failures$"
	"^\[loginspect\] +rule 6002 \(engine rule 5720, level 10\): Multiple SSHD authentication failures\. from 198\.18\.40\.2$"
	# What the manager pulled with the heartbeats.
	"^\[manager\] +heartbeat [0-9:]{8} pulled [0-9]+ agent events, "
	"^\[events\] +2000\|"
	"^\[events\] +5000\|9\.0\.0\.5505\|"
	"^\[events\] +7004\|198\.18\.40\.3\|Xmas Scan\|6\|60$"
	"^\[filter\] +rule 1002 drop: TCP 198\.18\.40\.2:[0-9]+ -> 198\.18\.40\.1:2323 SYN"
	"^\[filter\] +rule 1004 drop: UDP 198\.18\.40\.2:[0-9]+ -> 198\.18\.40\.1:5353"
	"^\[filter\] +rule 1002 drop: TCP 198\.18\.40\.3:[0-9]+ -> 198\.18\.40\.1:2323 URG PSH FIN"
	"^\[ips\] +rule 3001 reset: TCP 198\.18\.40\.2:[0-9]+ -> 198\.18\.40\.1:8000 .*\"path traversal\"$"
	"^\[integrity\] +scan for changes done: event 8002\|[0-9:.]+\|1 "
	"^\[events\] +8002\|[0-9:.]+\|1$"
	"^\[integrity\] +rule 5002: File updated .*/run1/scanned/report\.txt$"
	"^\[integrity\] +rule 5001: File updated .*/run1/watched/notes\.txt by /"
	"^\[loginspect\] +rule 6002 \(engine rule 5720, level 10\): Multiple SSHD authentication failures\. from 198\.18\.40\.2, user intruder$"
	"^stopped; nothing left behind$"
)
for re in "${want[@]}"; do grep -qE -- "$re" $tmp/out1.txt || fail "no line matching: $re"; done
# The filter's counters from two diagnostic packages, before the round's traffic and after it: the
# packets the host handed to the module and those dropped, both grown by the round.
counters=$(sed -n 's/^\[counters\] *pkt_in \([0-9]*\), pkt_filtered \([0-9]*\) (diagnostic package [0-9]*)$/\1 \2/p' $tmp/out1.txt)
(($(wc -l <<<"$counters") == 2)) || fail "not two counters lines: $counters"
read -r in1 filtered1 in2 filtered2 <<<"$(tr '\n' ' ' <<<"$counters")"
((in2 > in1 && in2 > 0 && filtered2 > filtered1)) || fail "the counters did not grow with the traffic: $counters"
# No record of the allowed traffic names a rule that drops it.
! grep -qE '^\[filter\] +rule 100[1356] drop' $tmp/out1.txt || fail "allowed traffic was dropped"
ns_gone || fail "a namespace is left: $(ip netns list)"
none_left || fail "processes left: $(left)"
[[ ! -e $lock ]] || fail "the run's lock file is left: $lock"
echo "ok: --once shows every step, exits 0 and leaves nothing behind (a left-over removed first, its lock file too)"

# Stopped by SIGTERM once the agent listens: in order, nothing left.
setsid $(run_env 2) $RUN >$tmp/out2.txt 2>&1 &
run_pid=$!
pids+=($run_pid)
wait_for 900 grep -q '^\[agent\]' $tmp/out2.txt || fail "the second run did not start its agent"
# Another run of the same namespaces meanwhile: refused at once, the running one untouched.
rc=0
out=$(timeout 30 $(run_env 4) $RUN --once 2>&1) || rc=$?
((rc == 1)) && [[ $out == *"another run is going on ($run_pid started "* ]] || fail "a second run at once: exit $rc, $out"
ns_gone && fail "the refused run removed the running one's namespaces"
kill -0 $run_pid || fail "the running one ended when the second was refused"
[[ $(cut -d' ' -f1 $lock 2>/dev/null) == "$run_pid" ]] || fail "the refused run took the running one's lock file"
echo "ok: a second run while one runs refuses, naming it: $out"
kill -TERM $run_pid
wait_for 600 sh -c "! kill -0 $run_pid 2>/dev/null" || fail "scripts/run did not end within 60 s of SIGTERM"
cat $tmp/out2.txt
grep -qx "stopped; nothing left behind" $tmp/out2.txt || fail "no clean stop"
! grep -q "did not stop" $tmp/out2.txt || fail "a program had to be killed"
ns_gone || fail "a namespace is left after SIGTERM"
none_left || fail "processes left after SIGTERM: $(left)"
[[ ! -e $lock ]] || fail "the run's lock file is left after SIGTERM: $lock"
echo "ok: SIGTERM stops the filter, the agent and the manager in order and removes both namespaces"

# Without root: it says so and stops before anything is made.
rc=0
out=$(setpriv --reuid=65534 --regid=65534 --clear-groups $(run_env 3) $RUN --once 2>&1) || rc=$?
((rc == 1)) && [[ $out == *"needs root"* ]] || fail "without root: exit $rc, $out"
ns_gone || fail "a namespace made without root"
echo "ok: without root it says so and stops"

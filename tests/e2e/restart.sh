#!/bin/bash
# The filter is there from start to stop. The host denies UDP 7601 and allows 7602; the peer sends
# a datagram to each every millisecond through the whole script, and a listener on each port writes
# down when each one arrived:
#   - a process of user nobody that keeps binding the name of the old instance lock and trying the
#     lock's folder does not stop an orderly restart (SIGTERM, then a new filter): it starts;
#   - that restart and a kill (SIGKILL) followed by a start deliver nothing to 7601: the new filter
#     enforces the kept configuration from its first packet (no install by hand), and 7602 is
#     reached again after each;
#   - the jumps to the filter's chains removed (iptables-restore of the mangle table as it was
#     before the filter, ip6tables -F) or bypassed (an ACCEPT inserted ahead of them) are put back
#     first in their hooks (the watch looks four times a second; the time it took is printed),
#     reported on the console and to the log reader (event -903), and nothing reaches 7601 once they
#     stand again (judged by when the kernel took each datagram in);
#   - a refused second start names the holder's pid; an orderly stop with a configuration in force
#     leaves the host closed, even when it comes at once after the jumps were removed (before the
#     watch's next check), and qva_filter --open opens it;
#   - a kept image that others can read is not installed, and the queues stay closed until an
#     install through the device.
# usage: restart.sh QVA_FILTER QVC QVFC E2E_PROBE
QVA_FILTER=$1 QVC=$2 QVFC=$3 PROBE=$4
source "$(dirname "$0")/lib.sh"
e2e_need ip iptables ip6tables iptables-restore iptables-save socat python3 setpriv
PY=/usr/bin/python3

e2e_pair 61
e2e_deny_udp 7601 >$tmp/deny.xml
nf iptables-save -t mangle >$tmp/mangle.before

# Listeners (fixtures/udp_listen.py): one line "ADDRESS:PORT TIME PAYLOAD" per datagram, TIME when the
# kernel took it in.
e2e_bg $ns_f $PY "$(dirname "$0")/fixtures/udp_listen.py" $tmp/denied.times 0.0.0.0:7601 2>$tmp/denied.err
e2e_bg $ns_f $PY "$(dirname "$0")/fixtures/udp_listen.py" $tmp/allowed.times 0.0.0.0:7602 2>$tmp/allowed.err
wait_for 50 grep -q listening $tmp/denied.err
wait_for 50 grep -q listening $tmp/allowed.err

e2e_start_filter
e2e_load $tmp/deny.xml

# The stream: one datagram to each port every millisecond until the script ends.
e2e_bg $ns_p $PY -c '
import socket, sys, time
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
while True:
    for port in (7601, 7602):
        try:
            s.sendto(b"stream", (sys.argv[1], port))
        except OSError:
            pass
    time.sleep(0.001)
' $ip_f
sleep 1
after() { awk -v t=$1 '$2 > t' $2 | wc -l; } # datagrams of FILE that arrived after time T
arrived_after() { test "$(after $1 $2)" -gt 0; }
now() { date +%s.%N; }
chains() { nf iptables -w -t mangle -S | awk '$1 == "-N" && $2 ~ /^QVA_FILTER_/ {print $2}' | sort | tr '\n' ' '; }
first_jump() { # first_jump TOOL HOOK: the first rule of the hook
	nf $1 -w -t mangle -S $2 | awk '$1 == "-A" {print; exit}'
}
hooked() { # hooked PID: both families' jumps to the filter PID's chains stand first
	local t
	for t in iptables ip6tables; do
		[[ $(first_jump $t PREROUTING) == "-A PREROUTING ! -i lo -j QVA_FILTER_IN_$1" ]] || return 1
		[[ $(first_jump $t POSTROUTING) == "-A POSTROUTING ! -o lo -j QVA_FILTER_OUT_$1" ]] || return 1
	done
}
# restored TEXT VAR: waits (10 s, more on a loaded machine) for the running filter's watch to put its
# jumps back first, and sets VAR to the moment it was seen so. The watch looks four times a second,
# but each look runs iptables processes, which on a loaded machine take their time.
restored() {
	local from=${EPOCHREALTIME/./} ok=0
	wait_for 100 hooked $third || ok=$?
	printf -v "$2" %s "$(now)"
	if ((ok == 0)); then
		echo "ok: $1 (seen after $(((${EPOCHREALTIME/./} - from) / 1000)) ms)"
	else
		echo "FAIL: $1"
		e2e_failures=$((e2e_failures + 1))
	fi
}
e2e_check "the first filter's jumps stand first" hooked $e2e_filter_pid
e2e_check "the configuration is kept for root alone" test "$(stat -c '%U %a' $tmp/qva_filter.image)" = "root 600"

# A squatter of user nobody: it loops on binding the abstract name the lock once was, opening the
# lock folder's files, taking the xtables lock and the queues, and creating the device nodes and the
# kept configuration's new file.
cp "$(dirname "$0")/fixtures/squat.py" $tmp/squat.py
chmod o+rx $tmp
ip netns exec $ns_f setpriv --reuid=nobody --regid=nogroup --clear-groups $PY $tmp/squat.py $tmp/qva $tmp/qva_ssl \
	$tmp/qva_filter.image.new >$tmp/squat.log 2>&1 &
squatter=$!
pids+=($squatter)
wait_for 50 grep -q squatting $tmp/squat.log

# A second filter is refused and says who holds the lock.
e2e_second_filter
e2e_check "a second filter is refused and names the holder" grep -q "another qva_filter is running in this network namespace (pid $e2e_filter_pid holds" $tmp/second.log

# 1. An orderly restart under the stream, without an install.
first=$e2e_filter_pid
t0=$(now)
kill -TERM $first
wait $first 2>/dev/null || true
e2e_start_filter
second=$e2e_filter_pid
t0s=$(now)
# A loaded machine may take longer to bring the new filter to its queues: up to 10 s more.
wait_for 100 arrived_after $t0s $tmp/allowed.times || true
echo "restart: $(after $t0 $tmp/denied.times) denied and $(after $t0 $tmp/allowed.times) allowed datagrams since the stop"
e2e_check "the squatter did not stop the restart" kill -0 $second
e2e_check "the restarted filter says it enforces the kept configuration" wait_for 100 grep -q "is in force" $tmp/host.log
e2e_check "an orderly restart delivers nothing denied" test "$(after $t0 $tmp/denied.times)" = 0
e2e_check "and the allowed port is reached again" arrived_after $t0s $tmp/allowed.times
e2e_check "only the new filter's chains remain" test "$(chains)" = "QVA_FILTER_IN_$second QVA_FILTER_OUT_$second "

# 2. Killed, then started.
t1=$(now)
kill -KILL $second
wait $second 2>/dev/null || true
sleep 0.3
e2e_start_filter
third=$e2e_filter_pid
t1s=$(now)
wait_for 100 arrived_after $t1s $tmp/allowed.times || true
echo "kill and start: $(after $t1 $tmp/denied.times) denied and $(after $t1 $tmp/allowed.times) allowed datagrams"
e2e_check "a kill and a start deliver nothing denied" test "$(after $t1 $tmp/denied.times)" = 0
e2e_check "and the allowed port is reached again" arrived_after $t1s $tmp/allowed.times
kill $squatter 2>/dev/null || true
# The abstract name is nobody's to hold (the lock no longer uses it); nothing the filter takes is.
echo "the squatter held: $(grep holds $tmp/squat.log | tr '\n' ';')"
e2e_check "the squatter held none of the filter's names, locks or queues" \
	sh -c "! grep holds $tmp/squat.log | grep -v 'abstract name qva_filter.nfqueue'"
# The log reader, started again should it end (its lines, and any error, in log3.txt).
(
	trap 'kill $c 2>/dev/null; wait $c 2>/dev/null; exit 0' TERM
	while :; do
		QVA_DEVDIR=$tmp $PROBE log &
		c=$!
		wait $c || true
		sleep 0.1
	done
) >$tmp/log3.txt 2>&1 &
log_pid=$!
pids+=($log_pid)
sleep 0.5

# 3. The jumps removed: the mangle table as it was before the filter, and ip6tables flushed.
t2=$(now)
nf iptables-restore <$tmp/mangle.before
nf ip6tables -w -t mangle -F
restored "removed jumps are back first" t2s
sleep 1
echo "removed: $(after $t2 $tmp/denied.times) denied datagrams until the jumps stood again, $(after $t2s $tmp/denied.times) later"
e2e_check "nothing denied arrives once the jumps stand again" test "$(after $t2s $tmp/denied.times)" = 0
e2e_check "the removal is reported on the console" wait_for 100 grep -q "was removed; restored" $tmp/host.log

# 4. The jump bypassed: an ACCEPT put ahead of it.
t3=$(now)
nf iptables -w -t mangle -I PREROUTING 1 -j ACCEPT
restored "a bypassed jump is first again" t3s
sleep 1
echo "bypassed: $(after $t3 $tmp/denied.times) denied datagrams until the jump stood first again, $(after $t3s $tmp/denied.times) later"
e2e_check "nothing denied arrives once the jump stands first again" test "$(after $t3s $tmp/denied.times)" = 0
e2e_check "the bypass is reported on the console" wait_for 100 grep -q "a rule was put ahead of the jump" $tmp/host.log
echo "log reader: $(wc -l <$tmp/log3.txt) records, $(grep -c 'status=-903' $tmp/log3.txt || true) of them event -903"
grep -q "status=-903" $tmp/log3.txt || grep -v "^action=" $tmp/log3.txt | head -3
e2e_check "the restorations reach the log reader as events" wait_for 100 sh -c "[ \$(grep -c 'status=-903' $tmp/log3.txt) -ge 2 ]"
# Read once (whole lines only: the listener may be writing one), and what fell outside the spans from
# each change to the moment its jumps were seen standing again shown with the times of each step.
outside=$(awk -v a=$t2 -v b=$t2s -v c=$t3 -v d=$t3s '$2 ~ /^[0-9]+\.[0-9][0-9][0-9][0-9][0-9][0-9][0-9][0-9][0-9]$/ && NF == 3 && !(($2 > a && $2 <= b) || ($2 > c && $2 <= d)) { print $2 }' \
	$tmp/denied.times | tr '\n' ' ')
echo "denied datagrams outside the spans of the removal and the bypass: ${outside:-none}" \
	"(restart $t0, kill $t1, removal $t2-$t2s, bypass $t3-$t3s, now $(now))"
e2e_check "no denied datagram arrived in the whole run but while the removal and the bypass stood" \
	test -z "$outside"

# 5. An orderly stop with a configuration in force leaves the host closed; --open opens it. (The
# filter refuses to unload while the log reader holds its device.)
kill $log_pid
wait $log_pid 2>/dev/null || true
t4=$(now)
nf iptables -w -t mangle -D PREROUTING ! -i lo -j QVA_FILTER_IN_$third
kill -TERM $third
wait $third 2>/dev/null || true
sleep 1
echo "stopped: $(after $t4 $tmp/allowed.times) allowed datagrams since; chains: $(chains)"
e2e_check "a stop with a configuration in force keeps the chains" test "$(chains)" = "QVA_FILTER_IN_$third QVA_FILTER_OUT_$third "
e2e_check "and their jumps, the one removed just before the stop too" hooked $third
t5=$(now)
sleep 0.5
e2e_check "and the host closed" test "$(after $t5 $tmp/allowed.times)$(after $t5 $tmp/denied.times)" = 00
nf env QVA_DEVDIR=$tmp $QVA_FILTER --open
e2e_check "qva_filter --open removes the chains" test -z "$(chains)"
e2e_check "and the kept configuration" test ! -e $tmp/qva_filter.image
t6=$(now)
e2e_check "and the host is open" wait_for 100 arrived_after $t6 $tmp/denied.times

# 6. A kept image that others could read (or have written) is not installed: the new filter keeps
# its queues closed until a configuration comes through the device.
cp $tmp/deny.bin $tmp/qva_filter.image
chmod 644 $tmp/qva_filter.image
e2e_start_filter
t7=$(now)
e2e_check "an image others can read is refused" wait_for 100 grep -q "kept configuration cannot be installed" $tmp/host.log
sleep 1
e2e_check "and nothing passes meanwhile" test "$(after $t7 $tmp/allowed.times)$(after $t7 $tmp/denied.times)" = 00
e2e_load $tmp/deny.xml
t8=$(now)
e2e_check "an install through the device opens the queues" wait_for 100 arrived_after $t8 $tmp/allowed.times
e2e_check "and enforces it" test "$(after $t8 $tmp/denied.times)" = 0
e2e_check "and is kept for root alone" test "$(stat -c '%U %a' $tmp/qva_filter.image)" = "root 600"
exit $e2e_failures

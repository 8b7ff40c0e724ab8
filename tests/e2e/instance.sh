#!/bin/bash
# One filter per network namespace. With a filter running (UDP 7200 denied):
#   a second qva_filter in the namespace refuses to start with a clear message, leaves the first
#   one's chains alone, and the first keeps filtering (7200 denied, 7201 passes);
#   after the first is killed (-9, its chains left behind), a new one starts, removes the dead
#   one's chains and filters;
#   after that one is killed too and another program binds the queues its chains send to (and
#   accepts all, so denied datagrams arrive), a new filter still starts, on other queue numbers it
#   names, and filters while that program runs on.
# usage: instance.sh QVA_FILTER QVC QVFC E2E_PROBE
QVA_FILTER=$1 QVC=$2 QVFC=$3 PROBE=$4
source "$(dirname "$0")/lib.sh"
e2e_need ip iptables socat

e2e_pair 57
e2e_deny_udp 7200 >$tmp/deny.xml

filters() { # the filter chains of the namespace
	nf iptables -w -t mangle -S | awk '$1 == "-N" && $2 ~ /^QVA_FILTER_/ {print $2}' | sort | tr '\n' ' '
}
filtering() { # filtering WHEN
	e2e_udp_counts 7200 7201 5
	echo "$1: 7200 received $e2e_got1, 7201 $e2e_got2"
	e2e_check "$1: denied datagrams stay out" test "$e2e_got1" = 0
	e2e_check "$1: allowed datagrams pass" test "$e2e_got2" = 5
}

# The filter's netfilter netlink sockets (its queues') that a program it runs would inherit: those
# without close-on-exec, as the kernel lists them. One inherited by a tables' tool could give verdicts
# for the filter, and keeps the queue bound while the tool runs on after the filter ended.
inherited() {
	local pid=$1 fd link n=0
	local nf=" $(awk '$2 == 12 {print $NF}' /proc/$pid/net/netlink | tr '\n' ' ')"
	for fd in /proc/$pid/fd/*; do
		link=$(readlink $fd 2>/dev/null) || continue
		[[ $link == socket:\[*\] ]] || continue
		link=${link#socket:[}
		[[ $nf == *" ${link%]} "* ]] || continue
		(( $(awk '$1 == "flags:" {print "0" $2}' /proc/$pid/fdinfo/${fd##*/}) & 02000000 )) || n=$((n + 1))
	done
	echo $n
}

e2e_start_filter
first=$e2e_filter_pid
e2e_check "no queue socket of the filter is inherited by the programs it runs" test "$(inherited $first)" = 0
e2e_load $tmp/deny.xml
before=$(filters)
echo "chains of the first filter: $before"

e2e_second_filter
e2e_check "the second filter refuses to start" test $e2e_second_rc -ne 0 -a $e2e_second_rc -ne 124
e2e_check "with a clear message naming the holder" \
	grep -q "another qva_filter is running in this network namespace (pid $first holds" $tmp/second.log
e2e_check "and no 'loaded OK'" sh -c "! grep -q 'loaded OK' $tmp/second.log"
e2e_check "the first filter's chains are untouched" test "$(filters)" = "$before"
e2e_check "the first filter still runs" kill -0 $first
filtering "after the refused start"

# A filter that died without cleaning up leaves its chains; the next one takes them away.
kill -9 $first
wait $first 2>/dev/null || true
e2e_start_filter
e2e_load $tmp/deny.xml
echo "chains after the restart: $(filters)"
e2e_check "only the new filter's chains remain" test "$(filters)" = "QVA_FILTER_IN_$e2e_filter_pid QVA_FILTER_OUT_$e2e_filter_pid "
filtering "after the restart"

# Another program takes the queues a dead filter's chains send to, and accepts everything.
kill -9 $e2e_filter_pid
wait $e2e_filter_pid 2>/dev/null || true
e2e_bg $ns_f python3 "$(dirname "$0")/fixtures/queue_thief.py" 4200 4201 4202 4203 >$tmp/thief.log 2>&1
thief=$e2e_pid
wait_for 50 grep -q serving $tmp/thief.log
e2e_udp_counts 7200 7201 5
echo "with the queues taken and no filter: 7200 received $e2e_got1 ($(grep -c bound $tmp/thief.log) queues bound)"
e2e_check "the other program lets denied datagrams in (the premise)" test "$e2e_got1" -gt 0
e2e_start_filter
e2e_load $tmp/deny.xml
e2e_check "the new filter names the queues it uses instead" grep -q "served by another program.*are used instead" $tmp/host.log
e2e_check "the other program still runs" kill -0 $thief
filtering "with another program on the first queues"
exit $e2e_failures

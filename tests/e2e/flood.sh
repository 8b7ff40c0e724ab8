#!/bin/bash
# Overload never opens the filter. The peer ($ns_p) floods UDP port 7000 of the filter host ($ns_f),
# which fixtures/flood.xml denies, through queues far too short for the flood (--queue-len 64):
#   the listener on 7000 receives nothing, neither the 20 single datagrams before nor the flood;
#   the kernel's own counters of the filter's queues (/proc/net/netfilter/nfnetlink_queue) show
#   the overflow, and the filter's statistics 150 + 151 count exactly those drops;
#   right after the flood, datagrams to the allowed port 7001 all arrive.
# usage: flood.sh QVA_FILTER QVC QVFC E2E_PROBE
QVA_FILTER=$1 QVC=$2 QVFC=$3 PROBE=$4
fixtures=$(cd "$(dirname "$0")" && pwd)/fixtures
source "$(dirname "$0")/lib.sh"
e2e_need ip iptables socat

e2e_pair 24
e2e_start_filter --queues 1 --queue-len 64
e2e_load $fixtures/flood.xml

# Sums the kernel's queue_dropped and user_dropped columns over the filter's queues 4200, 4201.
kernel_drops() {
	nf awk '$1 == 4200 || $1 == 4201 { s += $6 + $7 } END { print s + 0 }' /proc/net/netfilter/nfnetlink_queue
}
filter_drops() {
	QVA_DEVDIR=$tmp $PROBE stat 150 151 | awk -F= '{ s += $2 } END { print s + 0 }'
}

e2e_bg $ns_f $PROBE count 7000 >$tmp/denied.count 2>$tmp/denied.err
denied_pid=$e2e_pid
wait_for 50 grep -q listening $tmp/denied.err

# Single datagrams: denied.
for i in $(seq 20); do echo "single $i" | np socat -u - UDP:$ip_f:7000; done
before=$(kernel_drops)
echo "singles sent; kernel queue drops so far: $before"

# The flood: bounded in count and time.
sent=$(np $PROBE flood $ip_f 7000 300000 3)
echo "flood: $sent datagrams sent"
# Counted by the filter within a second or two of the kernel.
kd=$(kernel_drops)
wait_for 40 sh -c "[ \$(QVA_DEVDIR=$tmp $PROBE stat 150 151 | awk -F= '{ s += \$2 } END { print s + 0 }') -ge $kd ]" || true
kd=$(kernel_drops) fd=$(filter_drops)
echo "kernel queue drops: $kd; filter statistics 150+151: $fd"

# Allowed traffic right after.
e2e_bg $ns_f $PROBE count 7001 >$tmp/allowed.count 2>$tmp/allowed.err
allowed_pid=$e2e_pid
wait_for 50 grep -q listening $tmp/allowed.err
for i in $(seq 20); do echo "allowed $i" | np socat -u - UDP:$ip_f:7001; done
e2e_count_stop $denied_pid $allowed_pid
echo "denied port received: $(cat $tmp/denied.count); allowed port received: $(cat $tmp/allowed.count)"
[[ $(cat $tmp/denied.count) == 0 ]] || { echo "FAIL: denied datagrams reached the listener"; exit 1; }
[[ $(cat $tmp/allowed.count) == 20 ]] || { echo "FAIL: allowed datagrams lost after the flood"; exit 1; }
((kd > 0)) || { echo "FAIL: the flood never overflowed the queue (nothing proved)"; exit 1; }
((fd == kd)) || { echo "FAIL: the filter counted $fd drops, the kernel $kd"; exit 1; }
grep -q "dropped unjudged" $tmp/host.log || { echo "FAIL: no overload line in the trace"; cat $tmp/host.log; exit 1; }
echo "ok: no denied datagram passed the overflowing queue; drops counted; allowed traffic flows"

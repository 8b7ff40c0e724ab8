#!/bin/bash
# A filter that dies leaves the host closed. The filter host denies UDP port 7501 and allows 7502;
# the peer floods both (bounded: 3 s) and the filter is killed (SIGKILL) once it has been handed
# 1,000 of the flood's datagrams:
#   nothing reaches 7501, before or after the kill; 7502 got datagrams before it;
#   after the kill nothing passes at all (the chains stay, their queues have nobody to serve them);
#   a new filter removes the dead one's chains and, with the configuration, 7502 passes again and
#   7501 stays shut; an orderly stop (SIGTERM) with the configuration in force keeps the host closed
#   until the next start, which enforces it again; once it is cleared (qvfc -c), an orderly stop
#   removes the chains and traffic flows unfiltered.
# usage: fail_closed.sh QVA_FILTER QVC QVFC E2E_PROBE
QVA_FILTER=$1 QVC=$2 QVFC=$3 PROBE=$4
source "$(dirname "$0")/lib.sh"
e2e_need ip iptables socat
PY=/usr/bin/python3

e2e_pair 75
e2e_deny_udp 7501 >$tmp/deny.xml
chains() { nf iptables -w -t mangle -S | awk '$1 == "-N" && $2 ~ /^QVA_FILTER_/ {print $2}' | sort | tr '\n' ' '; }

e2e_start_filter
e2e_load $tmp/deny.xml
first=$e2e_filter_pid

e2e_bg $ns_f $PROBE count 7501 >$tmp/denied.count 2>$tmp/denied.err
denied_rx=$e2e_pid
e2e_bg $ns_f $PROBE count 7502 >$tmp/allowed.count 2>$tmp/allowed.err
allowed_rx=$e2e_pid
wait_for 50 grep -q listening $tmp/denied.err
wait_for 50 grep -q listening $tmp/allowed.err

# The flood: both ports in turn for 3 s at most (and at most 2,000,000 datagrams).
e2e_bg $ns_p $PY -c '
import socket, sys, time
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
end = time.monotonic() + 3
n = 0
while time.monotonic() < end and n < 2000000:
    for port in (7501, 7502):
        try:
            s.sendto(b"flood", (sys.argv[1], port))
        except OSError:
            pass
    n += 1
' $ip_f
flood=$e2e_pid
# Into the flood by what the filter was handed, not by time: on a loaded machine the flood's python
# may take seconds to start.
handed() { nf awk '{ s += $8 } END { exit !(s >= 1000) }' /proc/net/netfilter/nfnetlink_queue; }
wait_for 100 handed || true
kill -KILL $first
wait $first 2>/dev/null || true
wait $flood || true
sleep 0.5
# After the flood: a few more datagrams to the allowed port find the host closed.
kill -TERM $allowed_rx
wait $allowed_rx || true
allowed_during=$(cat $tmp/allowed.count)
e2e_bg $ns_f $PROBE count 7502 >$tmp/after.count 2>$tmp/after.err
after_rx=$e2e_pid
wait_for 50 grep -q listening $tmp/after.err
for i in 1 2 3 4 5; do echo "after $i" | np socat -u - UDP:$ip_f:7502; done
e2e_count_stop $after_rx
left=$(chains)
echo "7502 received $allowed_during during the flood, $(cat $tmp/after.count) after the kill; chains left: $left"
e2e_check "the allowed port got datagrams before the kill" test "$allowed_during" -gt 0
e2e_check "after the kill nothing passes (the host is closed)" test "$(cat $tmp/after.count)" = 0
e2e_check "the dead filter's chains stay" test "$left" = "QVA_FILTER_IN_$first QVA_FILTER_OUT_$first "

kill -TERM $denied_rx
wait $denied_rx || true
echo "7501 received $(cat $tmp/denied.count) during the flood and after the kill"
e2e_check "nothing denied arrived during the flood, the kill or after it" test "$(cat $tmp/denied.count)" = 0

# A new filter takes the dead one's chains away and filters again.
e2e_start_filter
e2e_load $tmp/deny.xml
e2e_check "only the new filter's chains remain" test "$(chains)" = "QVA_FILTER_IN_$e2e_filter_pid QVA_FILTER_OUT_$e2e_filter_pid "
e2e_udp_counts 7501 7502 5
echo "with the new filter: 7501 received $e2e_got1, 7502 $e2e_got2"
e2e_check "with the new filter the allowed port is reached again" test "$e2e_got2" = 5
e2e_check "and the denied one stays shut" test "$e2e_got1" = 0

# An orderly stop with the configuration in force keeps the chains: the host stays closed until the
# next start enforces it again.
kept=$e2e_filter_pid
kill -TERM $kept
wait_for 100 sh -c "! kill -0 $kept 2>/dev/null"
e2e_check "an orderly stop with a configuration in force keeps the chains" \
	test "$(chains)" = "QVA_FILTER_IN_$kept QVA_FILTER_OUT_$kept "
e2e_udp_counts 7501 7502 3
e2e_check "and the host closed" test "$e2e_got1" = 0 -a "$e2e_got2" = 0
# Once the configuration is cleared, an orderly stop removes the chains: traffic flows unfiltered.
e2e_start_filter
e2e_check "the next start enforces the kept configuration" grep -q "is in force" $tmp/host.log
QVA_DEVDIR=$tmp $QVFC -c
kill -TERM $e2e_filter_pid
wait_for 100 sh -c "! kill -0 $e2e_filter_pid 2>/dev/null"
e2e_check "an orderly stop without a configuration removes the chains" test -z "$(chains)"
e2e_udp_counts 7501 7502 3
e2e_check "after that stop traffic flows unfiltered" test "$e2e_got1" = 3 -a "$e2e_got2" = 3
exit $e2e_failures

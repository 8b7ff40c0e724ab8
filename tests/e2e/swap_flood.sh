#!/bin/bash
# Installing a configuration never opens the filter: while the peer floods UDP port 7000 of the
# filter host (denied by fixtures/flood.xml) at about 100,000 datagrams a second, the same
# configuration is installed 10 times over; the listener on 7000 receives nothing, and the
# datagrams to the allowed port 7001 sent after it all arrive.
# usage: swap_flood.sh QVA_FILTER QVC QVFC E2E_PROBE
QVA_FILTER=$1 QVC=$2 QVFC=$3 PROBE=$4
fixtures=$(cd "$(dirname "$0")" && pwd)/fixtures
source "$(dirname "$0")/lib.sh"
e2e_need ip iptables socat

e2e_pair 55
e2e_start_filter --queues 1
e2e_load $fixtures/flood.xml

e2e_bg $ns_f $PROBE count 7000 >$tmp/denied.count 2>$tmp/denied.err
denied_pid=$e2e_pid
wait_for 50 grep -q listening $tmp/denied.err

# The flood lasts until the installs are done (at most 120 s): about 100,000 datagrams a second,
# so that every swap of the configuration meets denied datagrams queued on both sides of it (at a
# few thousand a second a swap mostly falls between two). The rate is what costs, so the installs
# are few.
installs_wanted=10
e2e_bg $ns_p $PROBE flood $ip_f 7000 100000000000 120 100000 >$tmp/flood.sent
flood_pid=$e2e_pid
installs=0 tries=0
started=$(date +%s)
for i in $(seq $installs_wanted); do
	# An install waits until no packet holds the object it writes, and refuses when some packet
	# still does after 5 s: the next is tried 1.5 s after the previous one (so that the flood meets
	# each configuration for a while), and retried every 0.2 s for up to 10 s more.
	((i == 1)) || sleep 1.5
	for ((t = 0; t < 50; t++)); do
		tries=$((tries + 1))
		if QVA_DEVDIR=$tmp $QVFC -l $tmp/flood.bin >$tmp/qvfc.log 2>&1; then
			installs=$((installs + 1))
			break
		fi
		sleep 0.2
	done
done
# (A loaded machine may take longer over the installs than the flood's 120 s.)
e2e_kill TERM $flood_pid
wait $flood_pid 2>/dev/null || true
echo "$installs installs ($tries tries) in $(($(date +%s) - started)) s under a flood of $(cat $tmp/flood.sent) datagrams"

e2e_bg $ns_f $PROBE count 7001 >$tmp/allowed.count 2>$tmp/allowed.err
allowed_pid=$e2e_pid
wait_for 50 grep -q listening $tmp/allowed.err
for i in $(seq 20); do echo "allowed $i" | np socat -u - UDP:$ip_f:7001; done
e2e_count_stop $denied_pid $allowed_pid
echo "denied port received: $(cat $tmp/denied.count); allowed port received: $(cat $tmp/allowed.count)"
e2e_check "all $installs_wanted installs done" test $installs = $installs_wanted
e2e_check "no denied datagram passed during the installs" test "$(cat $tmp/denied.count)" = 0
e2e_check "allowed datagrams flow after them" test "$(cat $tmp/allowed.count)" = 20
exit $e2e_failures

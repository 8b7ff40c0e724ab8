#!/bin/bash
# qva_filter of the ThreadSanitizer build while the namespace's links change under it, with the
# coordination pulse on (standby, a pulse a second out of qvaf0), from its load to its unload:
#   - a client asks for the interface table and the statistics from the moment the device appears,
#     through the load (and again through a restart, which installs the kept configuration);
#   - links churn: dummy interfaces added, renamed, given other MTUs and addresses, removed (more
#     than the interface table holds over the run, so rows of gone interfaces are taken again),
#     first beside traffic (a UDP flood, TLS sessions whose held packets are run again once their
#     key is answered, while qvaf0's MTU changes), then without any;
#   - the filter is stopped while the pulse runs.
# Checked: ThreadSanitizer reports nothing; no ioctl is refused as unknown during the load; pulses
# leave; the TLS sessions complete; the filter stops with status 0.
# usage: threads_links.sh QVA_FILTER QVC QVFC E2E_PROBE SSL_ANSWERER
QVA_FILTER=$1 QVC=$2 QVFC=$3 PROBE=$4 ANSWERER=$5
fixtures=$(cd "$(dirname "$0")" && pwd)/fixtures
source "$(dirname "$0")/lib.sh"
e2e_need ip iptables socat python3 openssl tcpdump timeout

export TSAN_OPTIONS="${TSAN_OPTIONS:-} halt_on_error=0 exitcode=66 log_path=$tmp/tsan"
e2e_pair 37
# The flood's configuration with the pulse on: to the peer (198.18.37.2), out of device 1 (qvaf0,
# the namespace's only interface but lo when the filter loads).
sed 's#^ <SystemSetting name="firewallEnabled" value="true"/>#&\n <SystemSetting name="standby" value="true"/>\n <SystemSetting name="standbyPulseInterval" value="1000"/>\n <SystemSetting name="standbyDestIp" value="3323077890"/>\n <SystemSetting name="standbyAdapter" value="1"/>\n <SystemSetting name="standbySecret1" value="81985529216486895"/>\n <SystemSetting name="standbySecret2" value="1311768467463790320"/>#' \
	$fixtures/threads_flood.xml >$tmp/pulse.xml
grep -q standbyAdapter $tmp/pulse.xml

# The client of the device, started before the filter. Its 12 s count from the device's appearance
# (waited for 200 s at most), which comes once the hooks stand: seconds after the start, more on a
# loaded machine, where 12 s counted from the start could end before the device came.
QVA_DEVDIR=$tmp $PROBE ioctls 12 200 >$tmp/ioctls1.out 2>&1 &
ioctls_pid=$!
pids+=($ioctls_pid)
e2e_capture $ns_p qvap0 $tmp/pulse.pcap 'ip proto 99'
e2e_start_filter --queues 2
filter_pid=$e2e_pid
e2e_load $tmp/pulse.xml

e2e_ssl_answerer
e2e_bg $ns_f $PROBE count 7502 >$tmp/udp.count 2>$tmp/udp.err
udp_pid=$e2e_pid
wait_for 50 grep -q listening $tmp/udp.err

# Link churn for $1 seconds, in rounds of one ip batch each: six dummies added, brought up,
# addressed, given another MTU and link address, brought down, renamed and up again, their
# addresses flushed; two of them removed each round, the others named back.
churn() {
	local end=$((SECONDS + $1)) i=0 k n
	while ((SECONDS < end)); do
		for k in 0 1 2 3 4 5; do
			n=qvd$k
			echo "link add $n type dummy"
			echo "link set $n up"
			echo "addr add 10.81.$k.$((i % 250 + 1))/24 dev $n"
			echo "link set $n mtu $((1280 + (i + k) % 200))"
			echo "link set $n address 02:81:00:00:$((i % 90 + 10)):0$k"
			echo "link set $n down"
			echo "link set $n name ${n}r"
			echo "link set ${n}r up"
			echo "addr flush dev ${n}r"
			if (((i + k) % 3 == 0)); then echo "link del ${n}r"; else echo "link set ${n}r name $n"; fi
		done | ip -n $ns_f -force -batch - >/dev/null 2>&1 || true
		i=$((i + 1))
	done
	echo $i
}
# qvaf0's MTU back and forth for $1 seconds (never below what the pair carries).
mtus() {
	local end=$((SECONDS + $1)) i=0
	while ((SECONDS < end)); do
		ip -n $ns_f link set qvaf0 mtu $((1500 + (i % 4) * 50))
		i=$((i + 1))
		sleep 0.01
	done
	ip -n $ns_f link set qvaf0 mtu 1500
	echo $i
}

# Phase 1: traffic. Floods, TLS sessions one after another, qvaf0's MTU changing, links churning.
for i in 1 2 3 4; do
	np $PROBE flood $ip_f 7502 2000000 15 5000 >$tmp/flood.$i &
	pids+=($!)
done
(
	for i in 1 2 3 4; do
		e2e_tls_wait=40 e2e_tls_timeout=45 e2e_tls_session $tmp/tls$i $tmp/tls1.cnf -tls1 \
			-cipher "AES128-SHA:@SECLEVEL=0" -no_etm -- -tls1 -no_etm || true
	done
) >$tmp/tls.log 2>&1 &
tls_pid=$!
pids+=($tls_pid)
mtus 15 >$tmp/mtus.out &
mtus_pid=$!
churn 15 >$tmp/churn1.out
wait $mtus_pid || true
wait $tls_pid || true
kill -TERM $udp_pid; wait $udp_pid || true

# Phase 2: no traffic; the pulse and the churn alone.
churn 10 >$tmp/churn2.out
wait $ioctls_pid || true

# A restart: the client waits for the device; the new filter installs the kept configuration.
kill -TERM $answerer_pid; wait $answerer_pid 2>/dev/null || true
for ((i = 0; i < 60; i++)); do
	kill -TERM $filter_pid 2>/dev/null || true
	wait_for 10 sh -c "! kill -0 $filter_pid 2>/dev/null" && break
done
status1=0
wait $filter_pid || status1=$?
QVA_DEVDIR=$tmp $PROBE ioctls 20 200 >$tmp/ioctls2.out 2>&1 &
ioctls_pid=$!
pids+=($ioctls_pid)
e2e_start_filter --queues 2
filter_pid=$e2e_pid
churn 8 >$tmp/churn3.out
wait $ioctls_pid || true

# The stop under the pulse.
for ((i = 0; i < 60; i++)); do
	kill -TERM $filter_pid 2>/dev/null || true
	wait_for 10 sh -c "! kill -0 $filter_pid 2>/dev/null" && break
done
status2=0
wait $filter_pid || status2=$?
e2e_capture_stop $tmp/pulse.pcap 10 'ip proto 99'
pulses=$(tcpdump -r $tmp/pulse.pcap -n 'ip proto 99' 2>/dev/null | wc -l)

echo "churn: $(cat $tmp/churn1.out) rounds with traffic, $(cat $tmp/churn2.out) without, $(cat $tmp/churn3.out) after the restart;" \
	"qvaf0 MTU changed $(cat $tmp/mtus.out) times"
echo "udp: $(cat $tmp/flood.* | awk '{ s += $1 } END { print s + 0 }') sent, $(cat $tmp/udp.count) received"
echo "device client through the load: $(cat $tmp/ioctls1.out); through the restart: $(cat $tmp/ioctls2.out)"
echo "pulses seen: $pulses; key requests answered: $(grep -c '^answer len=48 rc=0' $tmp/answerer.log || true)"
echo "stops: status $status1 and $status2"
for i in 1 2 3 4; do
	e2e_check "TLS session $i completes through the filter" \
		sh -c "cmp -s $tmp/tls$i/server.out $tmp/client.txt && cmp -s $tmp/tls$i/client.out $tmp/server.txt"
done
for f in ioctls1 ioctls2; do
	e2e_check "$f: the client got answers" grep -q 'answered=[1-9]' $tmp/$f.out
	e2e_check "$f: no ioctl was unknown to the device" grep -q 'no_such_ioctl=0 ' $tmp/$f.out
done
e2e_check "pulses leave" test "$pulses" -ge 10
e2e_check "the restarted filter enforces the kept configuration" grep -q "is in force" $tmp/host.log
e2e_check "the stops end cleanly" test "$status1$status2" = 00
e2e_tsan_end

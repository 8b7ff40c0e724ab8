#!/bin/bash
# The stateful filter's cost on real traffic: a bounded mix (one bulk transfer of 200 MB and 300 short
# connections) from the peer to this host, once through nfq_accept (the same netfilter queues, every
# packet accepted without the module) and once through qva_filter with TCP and UDP stateful
# inspection and 100 packet rules that match nothing. Prints packets/s of each and the ratio
# (goal >= 0.9). Run by hand as root:
#   stateful_bench.sh QVA_FILTER QVC QVFC NFQ_ACCEPT
QVA_FILTER=$1 QVC=$2 QVFC=$3 NFQ=$4
source "$(dirname "$0")/../../../tests/e2e/lib.sh"
e2e_need ip iptables socat

e2e_pair 28
{
	echo '<?xml version="1.0"?>'
	echo '<fset>'
	echo ' <SystemSetting name="agentPort" value="4118"/>'
	echo ' <SystemSetting name="TIMEOUTCOLDSTART" value="0"/>'
	echo ' <InterfaceConfig interface="0" EnableTCPStatefulInspection="true" EnableUDPStatefulInspection="true"/>'
	echo ' <PacketEngine>'
	for i in $(seq 0 99); do
		echo "  <PacketFilter type=\"1\" id=\"$((100 + i))\" protocol=\"17\" frameType=\"2048\" priority=\"4\" filterAction=\"2\" packetDirection=\"1\">"
		echo "   <DestInfo ports=\"$((20000 + i))\"/>"
		echo "  </PacketFilter>"
	done
	echo ' </PacketEngine>'
	echo '</fset>'
} >$tmp/bench.xml

e2e_bg $ns_f socat -u TCP-LISTEN:7600,reuseaddr,fork OPEN:/dev/null
e2e_bg $ns_f socat TCP-LISTEN:7601,reuseaddr,fork SYSTEM:"echo x"
wait_for 50 sh -c "[ \$(ip netns exec $ns_f ss -ltn | grep -cE ':760[01] ') = 2 ]"

# Packets the filter host's queues took so far (id_sequence of every queue).
queued() { nf awk '{ s += $8 } END { print s + 0 }' /proc/net/netfilter/nfnetlink_queue; }
mix() {
	local p0=$(queued) t0=$(date +%s%N)
	head -c 200000000 /dev/zero | np socat -u - TCP:$ip_f:7600
	np /usr/bin/python3 -c "
import socket
for i in range(300):
    s = socket.create_connection(('$ip_f', 7601), timeout=5)
    while s.recv(100):
        pass
    s.close()"
	local p1=$(queued) t1=$(date +%s%N)
	echo $(( (p1 - p0) * 1000000000 / (t1 - t0) )) $((p1 - p0))
}

e2e_bg $ns_f $NFQ 600 >$tmp/nfq.log 2>&1
nfq=$e2e_pid
wait_for 50 grep -q accepting $tmp/nfq.log
read base base_n < <(mix)
kill $nfq
wait $nfq 2>/dev/null || true
wait_for 50 sh -c "! ip netns exec $ns_f iptables -w -t mangle -S PREROUTING | grep -q NFQUEUE"

e2e_start_filter
e2e_load $tmp/bench.xml
read filt filt_n < <(mix)
echo "accept-all loop: $base packets/s ($base_n packets); qva_filter, stateful, 100 rules: $filt packets/s ($filt_n packets)"
echo "ratio $(awk -v a=$filt -v b=$base 'BEGIN { printf "%.2f", a / b }') (goal >= 0.9)"

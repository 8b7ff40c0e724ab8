#!/bin/bash
# The fragment hunter: random datagrams (UDP, TCP SYNs with Fast Open data, ICMP; IPv4 and IPv6) cut
# into fragments of random shapes, each frame sent at once to four namespaces that are alike but for
# what stands in front of their stack:
#
#   $ns_p (scapy, no addresses)
#     qvh0 ---- qvaf0  $ns_o1  the stack alone                          198.18.81.1, fd00:81::1,
#     qvi0 ---- qvaf1                                                   fe80::81:1; on qvaf1
#     qvh1 ---- qvaf0  $ns_f1  qva_filter --queue-fragments             198.18.181.1, fe80::81:1
#     qvi1 ---- qvaf1                                                   (each of them; peers
#     qvh2 ---- qvaf0  $ns_o2  the stack with the kernel's defragmentation on   198.18.81.2-5,
#     qvi2 ---- qvaf1                                                           fd00:81::2-5,
#     qvh3 ---- qvaf0  $ns_f2  qva_filter (the kernel's defragmentation)         fe80::81:2)
#     qvi3 ---- qvaf1
#
# The filters deny UDP 7801, TCP 7802, ICMP type 13 and ICMPv6 type 200 and drop the word FORBIDDEN
# on UDP 7803 and TCP 7804. Fragments are kept 3 s by every stack (the hunter changes that, the route
# check and floods past the stacks' memory bound of 1 MB as it goes) and 2 s (from the last piece) by
# the filters. The judge is what the applications of each namespace read (fixtures/frag_reader.py):
# nothing denied is read behind a filter (a leak fails the run), and a benign datagram the stack
# alone read and its filtered twin did not is a fail-closed drop, counted apart. Seeded; a failing
# case prints itself as a scapy script and the command that replays it.
# usage: hunt_frag.sh QVA_FILTER QVC QVFC [SECONDS [SEED [EXTRA-ARGS...]]]
QVA_FILTER=$1 QVC=$2 QVFC=$3 SECONDS_=${4:-50} SEED=${5:-$(date +%s)}
shift 3
shift $(($# < 2 ? $# : 2))
source "$(dirname "$0")/lib.sh"
e2e_need ip iptables ip6tables
[[ -e /proc/net/if_inet6 ]] || { echo "SKIP: no IPv6 in this kernel"; exit 77; }
e2e_scapy

ns_p=qvfp-$$
namespaces+=($ns_p)
ip netns add $ns_p
ip -n $ns_p link set lo up
np sysctl -qw net.ipv6.conf.all.disable_ipv6=1
rx=()
receiver() { # receiver N NAME: namespace NAME behind the peer's link qvhN
	local n=$1 ns=$2 mac
	namespaces+=($ns)
	ip netns add $ns
	ip link add qvaf0 netns $ns type veth peer name qvh$n netns $ns_p
	ip -n $ns addr add 198.18.81.1/24 dev qvaf0
	ip -n $ns -6 addr add fd00:81::1/64 dev qvaf0 nodad
	ip -n $ns link set lo up
	ip -n $ns link set qvaf0 up
	ip -n $ns_p link set qvh$n up
	mac=$(ip -n $ns_p -br link show qvh$n | awk '{ print $3 }')
	for a in 2 3 4 5; do
		ip -n $ns neigh replace 198.18.81.$a lladdr $mac dev qvaf0 nud permanent
		ip -n $ns -6 neigh replace fd00:81::$a lladdr $mac dev qvaf0 nud permanent
	done
	# The second link: pieces over it may be kept apart (link-local destinations), thrown away by
	# the route check, or joined to the first link's.
	ip link add qvaf1 netns $ns type veth peer name qvi$n netns $ns_p
	ip -n $ns addr add 198.18.181.1/24 dev qvaf1
	ip -n $ns link set qvaf1 up
	ip -n $ns_p link set qvi$n up
	local i peer=(qvh$n qvi$n)
	for i in 0 1; do
		ip -n $ns -6 addr add fe80::81:1/64 dev qvaf$i nodad
		ip -n $ns -6 neigh replace fe80::81:2 lladdr $(ip -n $ns_p -br link show ${peer[i]} | awk '{ print $3 }') \
			dev qvaf$i nud permanent
	done
	ip netns exec $ns sysctl -qw net.ipv4.ipfrag_time=3 net.ipv6.ip6frag_time=3 net.ipv4.tcp_fastopen=0x203 \
		net.ipv4.tcp_synack_retries=1 net.ipv4.ipfrag_low_thresh=262144 net.ipv4.ipfrag_high_thresh=1048576 \
		net.ipv6.ip6frag_low_thresh=262144 net.ipv6.ip6frag_high_thresh=1048576
	rx+=(--rx $ns:qvh$n:$(ip -n $ns -br link show qvaf0 | awk '{ print $3 }'):qvi$n:$(ip -n $ns -br link show qvaf1 |
		awk '{ print $3 }'):$tmp/$ns.reads)
}
ns_o1=qvfo1-$$ ns_f1=qvff1-$$ ns_o2=qvfo2-$$ ns_f2=qvff2-$$
receiver 0 $ns_o1
receiver 1 $ns_f1
receiver 2 $ns_o2
receiver 3 $ns_f2
# The kernel's defragmentation in the second oracle as the filter's chains turn it on in its twin.
for t in iptables ip6tables; do
	ip netns exec $ns_o2 $t -w -t mangle -A PREROUTING -m socket -j RETURN
done

{
	e2e_fset_head 'EnableTCPStatefulInspection="true"'
	cat <<'EOF2'
 <SystemSetting name="BLOCKIPV6" value="false"/>
 <SystemSetting name="fragMinOffset" value="0"/>
 <SystemSetting name="fragMinSize" value="0"/>
 <SystemSetting name="TIMEOUTFRAGMENT" value="2000"/>
 <SystemSetting name="TIMEOUTCONNCLEANUP" value="500"/>
 <conType ctype="1" port="7803" udp="1" inbound="1"><event name="u"/></conType>
 <filter id="7811" ctype="1" name="forbidden-udp" log="drop">
 <fwd pat="FORBIDDEN">drop "forbidden-udp"</fwd>
 </filter>
 <conType ctype="2" port="7804" tcp="1" inbound="1"><event name="t"/></conType>
 <filter id="7812" ctype="2" name="forbidden-tcp" log="drop">
 <fwd pat="FORBIDDEN">drop "forbidden-tcp"</fwd>
 </filter>
 <PacketEngine>
EOF2
	id=7820
	for frame in 2048 34525; do
		for rule in 17:7801 6:7802; do
			printf '  <PacketFilter type="1" id="%d" protocol="%d" frameType="%d" filterAction="2" packetDirection="1">\n   <DestInfo ports="%d"/>\n  </PacketFilter>\n' \
				$((id++)) ${rule%:*} $frame ${rule#*:}
		done
	done
	printf '  <PacketFilter type="1" id="%d" protocol="%d" frameType="%d" filterAction="2" packetDirection="1">\n   <Flags icmpType="%d"/>\n  </PacketFilter>\n' \
		$((id++)) 1 2048 13 $((id++)) 58 34525 200
	echo ' </PacketEngine>'
	echo '</fset>'
} >$tmp/hunt.xml
mkdir -p $tmp/f1 $tmp/f2
e2e_ns=$ns_f1 e2e_dev=$tmp/f1 e2e_start_filter --queue-fragments
e2e_ns=$ns_f2 e2e_dev=$tmp/f2 e2e_start_filter
e2e_dev=$tmp/f1 e2e_load $tmp/hunt.xml
e2e_dev=$tmp/f2 e2e_load $tmp/hunt.xml
for ns in $ns_o2 $ns_f2; do
	ip netns exec $ns sysctl -qw net.netfilter.nf_conntrack_frag6_timeout=3 \
		net.netfilter.nf_conntrack_frag6_low_thresh=262144 net.netfilter.nf_conntrack_frag6_high_thresh=1048576
done

for ns in $ns_o1 $ns_f1 $ns_o2 $ns_f2; do
	e2e_bg $ns $PY -u "$(dirname "$0")/fixtures/frag_reader.py" --udp 7801,7803 --tcp 7802,7804 \
		>$tmp/$ns.reads 2>$tmp/$ns.err
	wait_for 50 grep -q listening $tmp/$ns.err
	wait_for 50 sh -c "ip netns exec $ns ss -H -ltn sport = :7804 | grep -q ."
done

echo "hunt: seed $SEED for $SECONDS_ s"
rc=0
np $PY -u "$(dirname "$0")/fixtures/hunt_frag.py" --seconds $SECONDS_ --seed $SEED --src4 198.18.81.2 \
	--dst4 198.18.81.1 --src6 fd00:81::2 --dst6 fd00:81::1 "${rx[@]}" "$@" || rc=$?
if ((rc != 0)); then
	for d in f1 f2; do
		echo "--- filter log ($d)"
		tail -20 $tmp/$d/host.log
	done
fi
exit $rc

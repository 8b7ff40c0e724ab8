#!/bin/bash
# A link change keeps the interface's row: qvaf0 (device 1) has its own interface configuration
# (stateful TCP inspection) and a rule scoped to it denies UDP port 7100. Before and after
# `ip link set qvaf0 mtu 1400` and promiscuous mode (what tcpdump turns on):
#   a datagram to 7100 does not arrive, one to 7101 does; nmap's ACK scan finds the ports filtered
#   (the stateful filter drops ACKs of no connection); ioctl 4 lists qvaf0 as device 1 with the
#   MTU that `ip link` shows.
# usage: link_change.sh QVA_FILTER QVC QVFC E2E_PROBE QVA_IFACES
QVA_FILTER=$1 QVC=$2 QVFC=$3 PROBE=$4 IFACES=$5
source "$(dirname "$0")/lib.sh"
e2e_need ip iptables socat nmap

e2e_pair 56
e2e_start_filter
{
	e2e_fset_head ""
	cat <<'EOF2'
 <InterfaceConfig interface="0"/>
 <InterfaceConfig interface="1" EnableTCPStatefulInspection="true"/>
 <PacketEngine>
  <PacketFilter type="1" id="7100" protocol="17" frameType="2048" filterAction="2" packetDirection="1" interfaces="2">
   <DestInfo ports="7100"/>
  </PacketFilter>
 </PacketEngine>
</fset>
EOF2
} >$tmp/link.xml
e2e_load $tmp/link.xml

check() { # check WHEN
	local when=$1
	e2e_udp_counts 7100 7101 5
	local out
	out=$(np nmap -n -Pn -sA -p 7102,7103 --max-retries 1 --host-timeout 20s $ip_f | grep -E '^[0-9]+/tcp')
	echo "$when: UDP 7100 received $e2e_got1, 7101 $e2e_got2; ACK scan:" $out
	e2e_check "$when: the interface's deny holds" test "$e2e_got1" = 0
	e2e_check "$when: other datagrams pass" test "$e2e_got2" = 5
	e2e_check "$when: stateful inspection holds (ACK scan filtered)" \
		test "$(echo "$out" | grep -cE '^[0-9]+/tcp +filtered')" = 2
	local want got
	want="1 qvaf0 $(nf cat /sys/class/net/qvaf0/mtu)"
	got=$(nf env QVA_DEVDIR=$tmp $IFACES | awk '$2 == "qvaf0" {print $1, $2, $4}')
	e2e_check "$when: the module lists '$got', ip '$want'" test "$got" = "$want"
}

check "before the change"
nf ip link set qvaf0 mtu 1400
nf ip link set qvaf0 promisc on
wait_for 50 sh -c "ip netns exec $ns_f env QVA_DEVDIR=$tmp $IFACES | grep -q 'qvaf0.* 1400'" || true
check "after mtu 1400 and promisc"
exit $e2e_failures

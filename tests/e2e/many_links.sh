#!/bin/bash
# Every link of a host with many is judged. The filter host gets 30 bridge links, loses 8, gets 15
# more, then a second veth to the peer (qvaf1, 198.19.62.1): 40 links with lo and qvaf0, the newest
# with a device id beyond the 32 bits of the interface masks. The rules deny UDP port 6301 on every
# interface and UDP port 6302 on the interface whose bit the newest id takes modulo 32. Over the
# newest link:
#   a datagram to 6301 does not arrive (before, a link beyond 31 rows had no row and passed everything);
#   one to 6302 and one to 6303 do (a scoped rule covers only the ids its mask can name);
#   ioctl 4 lists the link with an id above 31.
# usage: many_links.sh QVA_FILTER QVC QVFC E2E_PROBE QVA_IFACES
QVA_FILTER=$1 QVC=$2 QVFC=$3 PROBE=$4 IFACES=$5
source "$(dirname "$0")/lib.sh"
e2e_need ip iptables socat

e2e_pair 63
e2e_start_filter
links() { nf ip -batch - <<<"$(for i in $(seq $1 $2); do echo "link $3 qvd$i${4:+ type bridge}"; done)"; }
links 1 30 add 1
links 3 10 del
links 31 45 add 1
ip link add qvaf1 netns $ns_f type veth peer name qvap1 netns $ns_p
nf ip addr add 198.19.62.1/24 dev qvaf1
np ip addr add 198.19.62.2/24 dev qvap1
nf ip link set qvaf1 up
np ip link set qvap1 up
newest() { nf env QVA_DEVDIR=$tmp $IFACES | awk '$2 == "qvaf1" {print $1}'; }
wait_for 100 sh -c "[ -n \"\$(ip netns exec $ns_f env QVA_DEVDIR=$tmp $IFACES | awk '\$2 == \"qvaf1\"')\" ]" || true
id=$(newest)
echo "links in the filter's namespace: $(nf ip -o link | wc -l); qvaf1 is device ${id:-none}"
{
	e2e_fset_head ""
	cat <<EOF2
 <InterfaceConfig interface="0"/>
 <PacketEngine>
  <PacketFilter type="1" id="6301" protocol="17" frameType="2048" filterAction="2" packetDirection="1">
   <DestInfo ports="6301"/>
  </PacketFilter>
  <PacketFilter type="1" id="6302" protocol="17" frameType="2048" filterAction="2" packetDirection="1"
    interfaces="$((1 << (${id:-0} % 32)))">
   <DestInfo ports="6302"/>
  </PacketFilter>
 </PacketEngine>
</fset>
EOF2
} >$tmp/links.xml
e2e_load $tmp/links.xml

ip_f=198.19.62.1
e2e_udp_counts 6301 6302 3
denied=$e2e_got1 scoped=$e2e_got2
e2e_udp_counts 6303 6301 3
echo "over qvaf1: 6301 received $denied and $e2e_got2, 6302 $scoped, 6303 $e2e_got1"
e2e_check "the newest link has a device id beyond the masks" test "${id:-0}" -gt 31
e2e_check "a denied datagram on the newest link is dropped" test "$denied" = 0 -a "$e2e_got2" = 0
e2e_check "an allowed datagram on the newest link passes" test "$e2e_got1" = 3
e2e_check "a rule scoped to another interface leaves the newest link alone" test "$scoped" = 3
exit $e2e_failures

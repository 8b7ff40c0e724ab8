#!/bin/bash
# Packet rules on frame types the netfilter-queue hooks never see (ARP) are reported, not silently
# dropped: a rule denying ARP (frame type 0x0806) and one on "not IPv4" compile with a warning of
# qvc naming each, and the filter says at install that they are not enforced on its hooks; an IP
# rule beside them draws no such warning. ARP still resolves (the rule does not hold here, as said).
# usage: arp_rule.sh QVA_FILTER QVC QVFC
QVA_FILTER=$1 QVC=$2 QVFC=$3
source "$(dirname "$0")/lib.sh"
e2e_need ip iptables ping

e2e_pair 76
{
	e2e_fset_head ""
	cat <<'EOF2'
 <InterfaceConfig interface="0"/>
 <PacketEngine>
  <PacketFilter type="1" id="7601" frameType="0x0806" filterAction="2" packetDirection="1"/>
  <PacketFilter type="1" id="7602" frameType="2048" frameTypeNot="true" filterAction="2" packetDirection="2"/>
  <PacketFilter type="1" id="7603" protocol="17" frameType="2048" filterAction="2" packetDirection="1">
   <DestInfo ports="7603"/>
  </PacketFilter>
 </PacketEngine>
</fset>
EOF2
} >$tmp/arp.xml
e2e_start_filter
e2e_load $tmp/arp.xml
cat $tmp/qvc.log
grep 'not enforced' $tmp/host.log || true
e2e_check "qvc names the ARP rule" grep -q 'packet filter 7601 (frame type 0x0806) is not enforced' $tmp/qvc.log
e2e_check "qvc names the negated rule" grep -q 'packet filter 7602 (frame type not 0x0800) is not enforced' $tmp/qvc.log
e2e_check "qvc says nothing of the IP rule" sh -c "! grep -q 'packet filter 7603' $tmp/qvc.log"
e2e_check "the filter names the ARP rule at install" \
	wait_for 50 grep -q 'packet rule 7601 (frame type 0x0806) is not enforced' $tmp/host.log
e2e_check "the filter names the negated rule at install" grep -q 'packet rule 7602 (frame type not 0x0800)' $tmp/host.log
e2e_check "and not the IP rule" sh -c "! grep -q 'packet rule 7603' $tmp/host.log"
np ip neigh flush dev qvap0
e2e_check "ARP still resolves on these hooks (the rule is not enforced, as reported)" \
	sh -c "ip netns exec $ns_p ping -c 1 -W 10 $ip_f >/dev/null"
exit $e2e_failures

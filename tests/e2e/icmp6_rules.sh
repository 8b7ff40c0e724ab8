#!/bin/bash
# ICMPv6 rules keep their direction and interfaces, as IPv4 rules do. The filter host bypasses its
# own outgoing echo requests (a rule for outgoing packets) and denies incoming echo requests; a
# second bypass for incoming echo requests names an interface the host does not have (bit 30):
#   the filter host's ping6 to the peer is answered (requests out by the bypass, replies in);
#   the peer's ping6 to the filter host is not (neither bypass takes an incoming request there);
#   the same pair over IPv4 (ICMP) behaves the same, as it always did.
# usage: icmp6_rules.sh QVA_FILTER QVC QVFC
QVA_FILTER=$1 QVC=$2 QVFC=$3
source "$(dirname "$0")/lib.sh"
e2e_need ip iptables ip6tables ping

e2e_pair 74
e2e_pair6 74
e2e_start_filter
rules() { # rules PROTOCOL FRAMETYPE REQUEST-TYPE ID
	cat <<EOF2
  <PacketFilter type="1" id="$(($4 + 0))" protocol="$1" frameType="$2" filterAction="4" packetDirection="2">
   <Flags icmpType="$3"/>
  </PacketFilter>
  <PacketFilter type="1" id="$(($4 + 1))" protocol="$1" frameType="$2" filterAction="4" packetDirection="1" interfaces="1073741824">
   <Flags icmpType="$3"/>
  </PacketFilter>
  <PacketFilter type="1" id="$(($4 + 2))" protocol="$1" frameType="$2" filterAction="2" packetDirection="1">
   <Flags icmpType="$3"/>
  </PacketFilter>
EOF2
}
{
	e2e_fset_head ""
	echo ' <InterfaceConfig interface="0"/>'
	echo ' <PacketEngine>'
	rules 58 34525 128 7400
	rules 1 2048 8 7410
	echo ' </PacketEngine>'
	echo '</fset>'
} >$tmp/icmp6.xml
e2e_load $tmp/icmp6.xml

# (An answer waits for the filter's verdicts, seconds on a loaded machine.)
pings() { "$@" -c 2 -i 0.2 -W 5 >/dev/null 2>&1; }
unanswered() { ! "$@" -c 2 -i 0.2 -W 1 >/dev/null 2>&1; }
e2e_check "the filter host's ping6 is answered" pings nf ping -6 $ip6_p
e2e_check "the peer's ping6 gets no answer" unanswered np ping -6 $ip6_f
e2e_check "the filter host's ping is answered" pings nf ping $ip_p
e2e_check "the peer's ping gets no answer" unanswered np ping $ip_f
exit $e2e_failures

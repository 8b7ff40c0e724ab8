#!/bin/bash
# An address entry acts on its own family only, live on both families. Deny rules, one UDP
# destination port each, judge the peer's datagrams from three sources:
#
#   +---------------- $ns_f ------+        +------------------- $ns_p ----+
#   | qva_filter (nfqueue)        |--veth--| 198.18.75.2                  |
#   | listeners 198.18.75.1 and   |        | fd00:75::2    (inside /112)  |
#   |   fd00:75::1, ports 7500-04 |        | fd00:75::1:2  (outside /112) |
#   +-----------------------------+        +------------------------------+
#
#   7500  source fd00:75::-fd00:75::ffff (a /112 base, zero beyond its first 32 bits): drops IPv6
#         from inside the range only
#   7501  source c612:4b02:: (an IPv6 host whose first 32 bits spell 198.18.75.2): drops no IPv4
#   7502  source ::-ffff:..:ffff (the whole IPv6 space): drops every IPv6 datagram and no IPv4 one
#   7503  source 0.0.0.0/0 (the whole IPv4 space): drops every IPv4 datagram and no IPv6 one
#   7504  no rule: everything arrives
# usage: address_family.sh QVA_FILTER QVC QVFC
QVA_FILTER=$1 QVC=$2 QVFC=$3
source "$(dirname "$0")/lib.sh"
e2e_need ip iptables ip6tables python3
[[ -e /proc/net/if_inet6 ]] || { echo "SKIP: no IPv6 in this kernel"; exit 77; }

e2e_pair 75
nf ip -6 addr add fd00:75::1/64 dev qvaf0 nodad
np ip -6 addr add fd00:75::2/64 dev qvap0 nodad
np ip -6 addr add fd00:75::1:2/64 dev qvap0 nodad

deny() { # deny PORT SOURCE-ATTRIBUTES
	cat <<EOF2
  <PacketFilter type="1" id="$1" protocol="17" frameType="2048" filterAction="2" packetDirection="1">
   <SourceInfo $2/><DestInfo ports="$1"/>
  </PacketFilter>
EOF2
}
{
	e2e_fset_head
	# The host under 7501 lies in a reserved IPv6 block the filter would drop on its own.
	echo ' <SystemSetting name="dropIPv6Reserved" value="false"/>'
	echo ' <PacketEngine>'
	deny 7500 'ipFrom="fd00:75::" ipTo="fd00:75::ffff"'
	deny 7501 'ip="c612:4b02::"'
	deny 7502 'ipFrom="::" ipTo="ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff"'
	deny 7503 'ip="0.0.0.0" ipMask="0.0.0.0"'
	echo ' </PacketEngine>'
	echo '</fset>'
} >$tmp/family.xml
e2e_start_filter
e2e_load $tmp/family.xml

# Each row: port, then what arrives from 198.18.75.2, fd00:75::2 and fd00:75::1:2.
cat >$tmp/want <<EOF2
7500 3 0 3
7501 3 3 3
7502 3 0 0
7503 0 3 3
7504 3 3 3
EOF2
# Listeners count what arrives per (port, source). The filter's queues may reorder datagrams, so
# they end once every datagram that should arrive is in, and half a second later; at most 15 s after
# the sender is done ($tmp/sent), not after their own start: the pings and the sender's start come
# between, seconds on a loaded machine.
sources="198.18.75.2 fd00:75::2 fd00:75::1:2"
e2e_bg $ns_f python3 -c '
import os, select, socket, sys, time
srcs = sys.argv[1].split()
want = {}
for line in open(sys.argv[2]):
    port, *n = line.split()
    want.update({(int(port), s): int(k) for s, k in zip(srcs, n)})
socks = []
for fam, addr in ((socket.AF_INET, "198.18.75.1"), (socket.AF_INET6, "fd00:75::1")):
    for port in range(7500, 7505):
        s = socket.socket(fam, socket.SOCK_DGRAM); s.bind((addr, port)); socks.append(s)
print("listening", file=sys.stderr, flush=True)
got, end, sent = {}, time.time() + 120, False
while time.time() < end:
    if not sent and os.path.exists(sys.argv[3]):
        sent, end = True, min(end, time.time() + 15)
    if all(got.get(k, 0) >= n for k, n in want.items()):
        end = min(end, time.time() + 0.5)
    for s in select.select(socks, [], [], 0.1)[0]:
        data, peer = s.recvfrom(2048)
        key = (s.getsockname()[1], peer[0])
        got[key] = got.get(key, 0) + 1
for port in range(7500, 7505):
    print(port, *(got.get((port, s), 0) for s in srcs))' "$sources" $tmp/want $tmp/sent >$tmp/got 2>$tmp/listen.err
rx=$e2e_pid
wait_for 50 grep -q listening $tmp/listen.err
# Neighbours first: datagrams sent while an address is being resolved may be dropped by the stack.
np ping -c 1 -W 10 198.18.75.1 >/dev/null
np ping -6 -c 1 -W 10 -I fd00:75::2 fd00:75::1 >/dev/null
np ping -6 -c 1 -W 10 -I fd00:75::1:2 fd00:75::1 >/dev/null
np python3 -c '
import socket, sys
for src in sys.argv[1].split():
    fam = socket.AF_INET6 if ":" in src else socket.AF_INET
    dst = "fd00:75::1" if ":" in src else "198.18.75.1"
    s = socket.socket(fam, socket.SOCK_DGRAM); s.bind((src, 0))
    for port in range(7500, 7505):
        for i in range(3): s.sendto(b"datagram %d" % i, (dst, port))
open(sys.argv[2], "w").close()' "$sources" $tmp/sent
wait $rx || true
echo "port / datagrams from: $sources"
cat $tmp/got

while read -r port want; do
	got=$(awk -v p=$port '$1 == p { $1 = ""; print substr($0, 2) }' $tmp/got)
	e2e_check "port $port receives $want ($got)" test "$got" = "$want"
done <$tmp/want
((e2e_failures == 0)) || { cat $tmp/host.log; exit 1; }
echo OK

#!/bin/bash
# qva_filter's wire hooks: an AF_PACKET bridge between two interfaces of a middle namespace.
#
#   +----------------------+     +--------------------------------+     +----------------------+
#   | $ns_o (outside)      |     | $ns_w  qva_filter --hooks wire |     | $ns_i (inside)       |
#   | qvo0 198.18.9.1/24 --+-veth-+- qvwo0 (outside)  qvwi0 (inside)+-veth-+-- qvi0 198.18.9.2/24 |
#   +----------------------+     +--------------------------------+     +----------------------+
#
# Checks: ICMP and UDP cross the bridge both ways with no configuration, and the frame seen inside
# carries the outside host's own MAC addresses (sent on unchanged).
# usage: wire.sh QVA_FILTER
set -e

qva_filter=$1
if [[ $(id -u) -ne 0 ]]; then
	echo "SKIP: needs root for network namespaces"
	exit 77
fi
for tool in ip socat tcpdump nping; do
	command -v $tool >/dev/null || { echo "SKIP: no $tool"; exit 77; }
done

ns_o=qvwo-$$ ns_w=qvww-$$ ns_i=qvwi-$$
pids=()
namespaces=($ns_o $ns_w $ns_i)
source "$(dirname "$0")/netns_lib.sh"
no() { ip netns exec $ns_o "$@"; }
nw() { ip netns exec $ns_w "$@"; }
ni() { ip netns exec $ns_i "$@"; }

for n in $ns_o $ns_w $ns_i; do ip netns add $n; done
ip link add qvo0 netns $ns_o type veth peer name qvwo0 netns $ns_w
ip link add qvi0 netns $ns_i type veth peer name qvwi0 netns $ns_w
no ip addr add 198.18.9.1/24 dev qvo0
ni ip addr add 198.18.9.2/24 dev qvi0
no ip link set qvo0 up
ni ip link set qvi0 up
nw ip link set qvwo0 up
nw ip link set qvwi0 up

ip netns exec $ns_w env QVA_DEVDIR=$tmp $qva_filter --hooks wire --outside qvwo0 --inside qvwi0 >$tmp/host.log 2>&1 &
pids+=($!)
wait_for 50 test -S $tmp/qva

ip netns exec $ns_i tcpdump --immediate-mode -i qvi0 -n -e -U -w $tmp/inside.pcap icmp 2>/dev/null &
pids+=($!)
sleep 1
no nping --icmp -c 3 --delay 200ms 198.18.9.2 | grep -q "Rcvd: 3"
ip netns exec $ns_i socat -T 5 UDP-RECVFROM:7003 SYSTEM:'echo udp-ok' &
pids+=($!)
wait_for 50 sh -c "ip netns exec $ns_i ss -lun | grep -q 7003"
[[ $(echo hi | no socat -T 2 - UDP:198.18.9.2:7003) == udp-ok ]]
sleep 0.5
kill ${pids[1]}
wait ${pids[1]} 2>/dev/null || true

mac_o=$(no cat /sys/class/net/qvo0/address)
seen=$(ni tcpdump -r $tmp/inside.pcap -n -e 2>/dev/null | awk '/echo request/ {print $2; exit}')
echo "outside MAC $mac_o, source MAC seen inside: $seen"
[[ $seen == "$mac_o" ]]
echo OK

#!/bin/bash
# The rule hunter: seeded random packet-rule policies (actions, priorities, directions, interface
# masks, frame types, protocols and their negations, address lists of both families with masks,
# wildcards and ranges, port lists, TCP flags, ICMP types and codes, schedules, contexts and locked
# interfaces, UDP and TCP stateful inspection with replies and policy changes, a rule twice with
# another action, hundreds of plain rules), each compiled by qvc and installed in a live qva_filter,
# and the same policy written as nftables rules in a twin namespace without the filter, where the
# kernel's matching decides (fixtures/hunt_rules.py says what a policy
# means). Probes of both families (IPv6 also behind extension headers, IPv4 with options) go in and
# out on both links of each twin at once:
#
#   $ns_p (the peer: no addresses; sends incoming frames, sees outgoing ones)
#     qvh0 ---- qva0  $ns_f  qva_filter          198.18.90.1  fd00:90::1
#     qvh1 ---- qva1  $ns_f                      198.18.91.1  fd00:91::1
#     qvh2 ---- qva0  $ns_o  nftables            (the same addresses)
#     qvh3 ---- qva1  $ns_o
#
# Each twin takes every address of 198.18.128.0/17 and fd00:a0::/32 as its own (routes of type
# local) and routes 198.19.0.0/16 and fd00:b0::/32 out of either link (the link a probe names is
# chosen by binding its raw socket). A probe the twins judge apart fails the run, as does a policy qvc
# compiles that it must refuse, or refuses or warns of when it must not. Seeded; a failing policy
# prints itself, the nftables twin and the probes judged apart.
# usage: hunt_rules.sh QVA_FILTER QVC QVFC QVA_IFACES [SECONDS [SEED [EXTRA-ARGS...]]]
# (QVI_PROBE, the tool that sets the filter variable lockedIfMask, defaults to the one of the same build)
QVA_FILTER=$1 QVC=$2 QVFC=$3 IFACES=$4 SECONDS_=${5:-50} SEED=${6:-$(date +%s)}
# The agent's side of the module (filter variables) from the same build.
QVI_PROBE=${QVI_PROBE:-$(cd "$(dirname "$QVFC")/../../tests/e2e" && pwd)/qvi_probe}
shift 4
shift $(($# < 2 ? $# : 2))
source "$(dirname "$0")/lib.sh"
e2e_need ip iptables ip6tables nft
[[ -e /proc/net/if_inet6 ]] || { echo "SKIP: no IPv6 in this kernel"; exit 77; }
[[ -x $QVI_PROBE ]] || { echo "no qvi_probe at $QVI_PROBE"; exit 1; }
e2e_scapy

ns_p=qvrp-$$ ns_f=qvrf-$$ ns_o=qvro-$$
namespaces+=($ns_p $ns_f $ns_o)
for ns in $ns_p $ns_f $ns_o; do
	e2e_netns_add $ns
	ip -n $ns link set lo up
done
np sysctl -qw net.ipv6.conf.all.disable_ipv6=1 net.ipv6.conf.default.disable_ipv6=1
peer_macs=
twin() { # twin NS FIRST-PEER-LINK
	local ns=$1 k=$2 i h mac
	ip netns exec $ns sysctl -qw net.ipv4.conf.all.rp_filter=0 net.ipv4.conf.default.rp_filter=0 \
		net.ipv6.conf.all.accept_dad=0 net.ipv6.conf.default.accept_dad=0 \
		net.ipv6.conf.default.router_solicitations=0 net.ipv4.icmp_ratelimit=0 net.ipv6.icmp.ratelimit=0
	for i in 0 1; do
		h=qvh$((k + i))
		# The twins' links and their peers have the same addresses, so that one frame is sent to both
		# and rules on MAC addresses read alike.
		ip link add qva$i netns $ns address 02:51:00:00:00:1$i type veth peer name $h netns $ns_p \
			address 02:51:00:00:00:2$i
		ip -n $ns addr add 198.18.$((90 + i)).1/24 dev qva$i
		ip -n $ns -6 addr add fd00:$((90 + i))::1/64 dev qva$i nodad
		ip netns exec $ns sysctl -qw net.ipv4.conf.qva$i.rp_filter=0
		ip -n $ns link set qva$i up
		ip -n $ns_p link set $h up
		mac=$(ip -n $ns_p -br link show $h | awk '{ print $3 }')
		peer_macs+=${peer_macs:+,}$h=$mac
		ip -n $ns neigh replace 198.18.$((90 + i)).2 lladdr $mac dev qva$i nud permanent
		ip -n $ns -6 neigh replace fd00:$((90 + i))::2 lladdr $mac dev qva$i nud permanent
		ip -n $ns route add 198.19.0.0/16 via 198.18.$((90 + i)).2 dev qva$i metric $((10 + i))
		ip -n $ns -6 route add fd00:b0::/32 via fd00:$((90 + i))::2 dev qva$i metric $((10 + i))
	done
	ip -n $ns route add local 198.18.128.0/17 dev lo
	ip -n $ns -6 route add local fd00:a0::/32 dev lo
}
macs() { # macs NS: qva0=MAC,qva1=MAC
	echo "qva0=$(ip -n $1 -br link show qva0 | awk '{ print $3 }'),qva1=$(ip -n $1 -br link show qva1 | awk '{ print $3 }')"
}
twin $ns_f 0
twin $ns_o 2
# The filter's hooks turn on the kernel's defragmentation (its socket match), which refuses some
# datagrams the stack alone takes (an atomic fragment behind destination options): the twin has it
# on too, so that both hosts take the same datagrams before the rules.
for t in iptables ip6tables; do
	ip netns exec $ns_o $t -w -t mangle -A PREROUTING -m socket -j RETURN
done

e2e_start_filter
# The device ids the rules' interface masks name.
ids() { nf env QVA_DEVDIR=$tmp $IFACES 2>/dev/null | awk '$2 == "qva0" || $2 == "qva1" { printf "%s%s=%s", n++ ? "," : "", $2, $1 }'; }
wait_for 100 sh -c "[ \$(ip netns exec $ns_f env QVA_DEVDIR=$tmp $IFACES 2>/dev/null | grep -c ' qva[01] ') = 2 ]"
echo "hunt: seed $SEED for $SECONDS_ s; devices $(ids)"
rc=0
$PY -u "$(dirname "$0")/fixtures/hunt_rules.py" --seconds $SECONDS_ --seed $SEED --qvc $QVC --qvfc $QVFC \
	--devdir $tmp --tmp $tmp --ns-f $ns_f --ns-o $ns_o --ns-p $ns_p --ids "$(ids)" --mac-f "$(macs $ns_f)" \
	--mac-o "$(macs $ns_o)" --peer "$peer_macs" --qvi-probe "$QVI_PROBE" "$@" || rc=$?
if ((rc != 0)); then
	echo "--- filter log"
	tail -20 $tmp/host.log
fi
exit $rc

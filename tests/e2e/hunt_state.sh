#!/bin/bash
# The connection-state hunter: seeded random sequences of real TCP and UDP connections between a
# peer and two hosts, one behind a live qva_filter and an uninspected twin without it (the same
# sequence on both at once): opens from either side, reopens of the same ports after closes and
# aborts whose FIN or reset was dropped before the filter saw it, TIME_WAIT tuples, half-closes,
# forged resets, FINs and SYNs out of the window, in-window forgeries at the live numbers read off the
# link (segments the host's stack throws away, resets it takes), idle gaps past the filter's
# time-outs, policies installed mid-flow that deny a port or allow it again, installs between the
# halves of a word cut over two datagrams of an inspected UDP flow, and forged ICMP errors quoting live
# and dead flows whose quotes the host's sockets read from their error queues. The judge is what the
# applications read: nothing sent on a denied port reaches the filtered host's applications or its
# peer's, and what the twin read of an allowed flow the filter knows reaches them too; no application
# behind the filter reads a word an inspected flow carried, from a flow or an error queue
# (fixtures/hunt_state.py says which). Seeded; a failing sequence prints itself.
#
#   +-- $ns_f --------------+          +-- $ns_p ---------+          +-- $ns_t -----------+
#   | qva_filter (nfqueue)  |          | the peer         |          | the twin, no filter |
#   | qvaf0 198.18.84.1     |--veth----| qvap0 .84.2      |          | qvat0 198.18.85.1   |
#   |       fd00:84::1      |          | qvaq0 .85.2      |---veth---|       fd00:85::1    |
#   +-----------------------+          +------------------+          +---------------------+
# usage: hunt_state.sh QVA_FILTER QVC QVFC [SECONDS [SEED [EXTRA-ARGS...]]]
QVA_FILTER=$1 QVC=$2 QVFC=$3 SECONDS_=${4:-50} SEED=${5:-$(date +%s)}
shift 3
shift $(($# < 2 ? $# : 2))
source "$(dirname "$0")/lib.sh"
e2e_need ip iptables ip6tables
e2e_scapy 84,6
ns_t=qvet-$$
namespaces+=($ns_t)
e2e_netns_add $ns_t
ip link add qvat0 netns $ns_t type veth peer name qvaq0 netns $ns_p
ip -n $ns_t addr add 198.18.85.1/24 dev qvat0
ip -n $ns_t -6 addr add fd00:85::1/64 dev qvat0 nodad
np ip addr add 198.18.85.2/24 dev qvaq0
np ip -6 addr add fd00:85::2/64 dev qvaq0 nodad
ip -n $ns_t link set qvat0 up
ip -n $ns_t link set lo up
np ip link set qvaq0 up
# Both hosts alike: a TIME_WAIT port of a client taken again for a newer connection, orphaned
# sockets forgotten after two seconds.
for ns in $ns_f $ns_t $ns_p; do
	ip netns exec $ns sysctl -qw net.ipv4.tcp_tw_reuse=1 net.ipv4.tcp_fin_timeout=2
done
e2e_start_filter
echo "hunt: seed $SEED for $SECONDS_ s"
rc=0
$PY -u "$(dirname "$0")/fixtures/hunt_state.py" --seconds $SECONDS_ --seed $SEED --qvc $QVC --qvfc $QVFC \
	--devdir $tmp --tmp $tmp --ns-f $ns_f --ns-t $ns_t --ns-p $ns_p \
	--agent "$(dirname "$0")/fixtures/hunt_state_agent.py" "$@" || rc=$?
if ((rc != 0)); then
	echo "--- filter log"
	tail -20 $tmp/host.log
fi
exit $rc

#!/bin/bash
# A restart with another queue layout. A stop with a configuration in force keeps the old filter's
# chains, which send to the queue numbers of its layout; the next filter binds its queues before its
# own chains stand, so what the old chains send meanwhile waits in whichever of its queues has that
# number, whatever direction the new filter serves it for. Every packet must be judged as the
# direction of the hook it came through.
#
#   $ns_f  qvaf0 198.18.63.1  fd00:63::1 ---- qvap0 198.18.63.2  fd00:63::2  $ns_p
#          listens on 7601 (denied in), 7602          listens on 7603 (denied out), 7604
#          streams to $ns_p 7603, 7604                streams to $ns_f 7601, 7602
#
# Both sides stream a datagram to each port of the other, IPv4 and IPv6, every millisecond, through
# the whole script; each datagram carries the time it was sent. The filter runs with --queues 1 or 2,
# and a root program binds the queue the old filter's incoming chain sends to (answering nothing) so
# that the next start passes over it:
#   F1 --queues 1 over a holder of 4200       in 4201, out 4202 (the configuration installed here)
#   F2 --queues 1                             in 4200, out 4201: F1's incoming packets wait in F2's
#                                             outgoing queue
#   F3 --queues 2                             in 4200-4201, out 4202-4203: F2's outgoing in F3's incoming
#   F4 --queues 1                             in 4200, out 4201: F3's incoming, those its flow hash
#                                             gives 4201, in F4's outgoing
#   F5 --queues 1 over a holder of 4200       in 4201, out 4202: F4's outgoing in F5's incoming
#   F6 --queues 1 after F5 was killed         in 4200, out 4201: F5's incoming in F6's outgoing
#   F7 --queues 2 on the other kind of tools (legacy or nf_tables), killed; F8 --queues 1 on the
#                                             default tools: F7's chains stand in the other kind's
#                                             tables, its outgoing one sending to 4202-4203
# and allowed traffic must come back after each start, F8's too.
# The judges are the receivers' sockets: no datagram to a denied port sent after the install arrives,
# in either direction or family; allowed traffic comes back after each start. The queues each chain
# sends to are read from the tables' tools, so that each step is known to have the layout it names.
# usage: restart_layout.sh QVA_FILTER QVC QVFC
QVA_FILTER=$1 QVC=$2 QVFC=$3
source "$(dirname "$0")/lib.sh"
e2e_need ip iptables ip6tables python3
PY=/usr/bin/python3
fx=$(dirname "$0")/fixtures

e2e_pair 63
e2e_pair6 63
e2e_bg $ns_f $PY $fx/udp_listen.py $tmp/in.denied 0.0.0.0:7601 :::7601 2>$tmp/l1.err
e2e_bg $ns_f $PY $fx/udp_listen.py --every 0.05 $tmp/in.allowed 0.0.0.0:7602 :::7602 2>$tmp/l2.err
e2e_bg $ns_p $PY $fx/udp_listen.py $tmp/out.denied 0.0.0.0:7603 :::7603 2>$tmp/l3.err
e2e_bg $ns_p $PY $fx/udp_listen.py --every 0.05 $tmp/out.allowed 0.0.0.0:7604 :::7604 2>$tmp/l4.err
for i in 1 2 3 4; do wait_for 50 grep -q listening $tmp/l$i.err; done

now() { echo $EPOCHREALTIME; }
# The queues the chains of filter PID send to in FAMILY's tools (iptables, ip6tables): "IN OUT", each
# a number or a range.
layout() {
	local d
	for d in IN OUT; do
		nf $2 -w -t mangle -S QVA_FILTER_${d}_$1 2>/dev/null |
			awk '/NFQUEUE/ { for (i = 1; i <= NF; i++) if ($i ~ /^--queue-(num|balance)$/) print $(i + 1) }'
	done | tr '\n' ' ' | sed 's/ $//'
}
# A start with the queues per direction given; returns once both families' jumps stand, and checks
# that both families' chains send to the queues named.
start() { # start QUEUES "IN OUT"
	e2e_start_filter --queues $1
	pid=$e2e_filter_pid
	wait_for 100 sh -c "ip netns exec $ns_f ip6tables -w -t mangle -S PREROUTING | grep -q -- '-j QVA_FILTER_IN_$pid\$'"
	e2e_check "filter $pid (--queues $1) sends to queues $2" \
		test "$(layout $pid iptables)|$(layout $pid ip6tables)" = "$2|$2"
}
# Allowed traffic reaches all four allowed ports (both directions, both families) after time T.
resumed() { [[ $(awk -v t=$1 '$2 > t {print $1}' $tmp/in.allowed $tmp/out.allowed | sort -u | wc -l) == 4 ]]; }
# Datagrams to a denied port that arrived though they were sent after time T.
denied_after() { # denied_after T FILE
	awk -v t=$1 '{ n = split($3, f, "/"); if (f[n] + 0 > t + 0.001) c++ } END { print c + 0 }' $2
}
holder() { # holder QUEUE...: a root program that binds the queues and never answers
	e2e_bg $ns_f $PY $fx/queue_thief.py --verdict none "$@" >$tmp/holder.log 2>&1
	holder_pid=$e2e_pid
	wait_for 50 grep -q serving $tmp/holder.log
	e2e_check "the holder binds queue(s) $*" test "$(grep -c bound $tmp/holder.log)" = $#
}
release() {
	kill $holder_pid
	wait $holder_pid 2>/dev/null || true
}
# What the filter said of the packets that waited in its queues for their first service.
waited() { grep -ho "packets that waited: .*\|queue [0-9]*: [0-9]* of the [0-9]* packets that waited.*" $tmp/host.log || true; }
step() { # step TEXT: allowed traffic comes back after the start of the step; the filter's words
	e2e_check "$1: allowed traffic comes back" wait_for 300 resumed $2
	waited | sed "s/^/  $pid: /"
	echo "  denied datagrams sent since the install that arrived: in $(denied_after $t_install $tmp/in.denied)," \
		"out $(denied_after $t_install $tmp/out.denied)"
}
restart() { # restart SIGNAL QUEUES "IN OUT" [HOLDER-QUEUE]
	local t=$(now)
	kill -$1 $pid
	wait $pid 2>/dev/null || true
	[[ -z ${4:-} ]] || holder $4
	start $2 "$3"
	[[ -z ${4:-} ]] || release
	step "SIG$1, then --queues $2 (${4:+a holder of $4, }queues $3)" $t
}

e2e_bg $ns_p $PY $fx/udp_stream.py --interval 0.001 $ip_f:7601 $ip6_f:7601 $ip_f:7602 $ip6_f:7602
e2e_bg $ns_f $PY $fx/udp_stream.py --interval 0.001 $ip_p:7603 $ip6_p:7603 $ip_p:7604 $ip6_p:7604

holder 4200
start 1 "4201 4202"
e2e_load $fx/hooks_deny.xml
t_install=$(now)
release
step "the first filter" $t_install
restart TERM 1 "4200 4201"
restart TERM 2 "4200:4201 4202:4203"
restart TERM 1 "4200 4201"
restart TERM 1 "4201 4202" 4200
restart KILL 1 "4200 4201"

# A filter on the other kind of tables' tools (legacy where the default ones write nf_tables, or the
# other way round), killed: its chains stay there, first in their hooks, and send to 4200-4203. The
# next filter runs on the default tools with --queues 1 (4200, 4201): nobody serves 4202-4203, where
# the dead filter's outgoing chain sends, until its chains go.
kind=legacy
iptables -V | grep -q legacy && kind=nft
if command -v iptables-$kind >/dev/null && command -v ip6tables-$kind-restore >/dev/null; then
	mkdir $tmp/bin
	for t in iptables ip6tables; do
		for s in "" -restore -save; do ln -s "$(command -v $t-$kind$s)" $tmp/bin/$t$s; done
	done
	other() { nf env PATH=$tmp/bin:$PATH "$@"; }
	kill -TERM $pid
	wait $pid 2>/dev/null || true
	e2e_bg $ns_f env PATH=$tmp/bin:$PATH QVA_DEVDIR=$tmp $QVA_FILTER --hooks nfqueue --queues 2 >$tmp/host.log 2>&1
	pid=$e2e_pid
	wait_for 200 sh -c "ip netns exec $ns_f $tmp/bin/ip6tables -w -t mangle -S POSTROUTING | grep -q -- '-j QVA_FILTER_OUT_$pid\$'"
	e2e_check "a filter on the $kind tools sends to queues 4200:4201 4202:4203" \
		test "$(PATH=$tmp/bin:$PATH layout $pid iptables)" = "4200:4201 4202:4203"
	t=$(now)
	kill -KILL $pid
	wait $pid 2>/dev/null || true
	start 1 "4200 4201"
	step "SIGKILL of a filter on the $kind tools, then --queues 1 on the default tools (queues 4200 4201)" $t
	e2e_check "the dead filter's chains in the $kind tables are gone" \
		test -z "$(other iptables -w -t mangle -S 2>/dev/null | grep QVA_FILTER_)$(other ip6tables -w -t mangle -S 2>/dev/null | grep QVA_FILTER_)"
else
	echo "note: no iptables-$kind tools: no start over chains of the other kind"
fi

# The last datagrams of the streams are judged and read before the count.
t_end=$(now)
wait_for 100 resumed $t_end || true
in4=$(grep -c '^0.0.0.0' $tmp/in.denied || true) in6=$(grep -c '^:::' $tmp/in.denied || true)
out4=$(grep -c '^0.0.0.0' $tmp/out.denied || true) out6=$(grep -c '^:::' $tmp/out.denied || true)
echo "denied datagrams that arrived in the whole run (before the install too): in $in4 IPv4, $in6 IPv6;" \
	"out $out4 IPv4, $out6 IPv6"
e2e_check "no datagram to a denied port sent after the install arrived, coming in" \
	test "$(denied_after $t_install $tmp/in.denied)" = 0
e2e_check "nor going out" test "$(denied_after $t_install $tmp/out.denied)" = 0
for f in in out; do
	awk -v t=$t_install '{ n = split($3, f, "/"); if (f[n] + 0 > t + 0.001) print }' $tmp/$f.denied | head -3 |
		sed "s/^/  $f: /"
done
exit $e2e_failures

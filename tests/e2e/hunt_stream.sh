#!/bin/bash
# The stream hunter: random TCP segment sequences from a peer (scapy, its kernel's resets held back)
# through a live qva_filter, over IPv4 and IPv6, with this host as the server (also one answering
# every SYN with a SYN cookie) and as the client: opens and reopens with the same and other ISNs,
# Fast Open, simultaneous opens, half-open connections dropped by an ICMP error or a reset, gaps,
# overlaps that agree and disagree, retransmissions, segments the stack discards (checksum, ACK,
# PAWS, window, urgent), resets and FINs in and out of the window, at the number the host expects,
# with data, a bad checksum or an old timestamp, closes from either side (the host's by FIN, by
# reset, or forgotten silently after its FIN), and idle gaps past the filter's time-outs, with
# FORBIDDEN cut across segment boundaries. The judge is what the applications read: the inspected
# port (a drop rule names the word) never reads it; the uninspected twin counts the sequences on
# which the stack delivered it; on benign sequences (no word) the inspected application must read
# what the twin read (no data lost). Seeded; a failing sequence prints itself.
# usage: hunt_stream.sh QVA_FILTER QVC QVFC [SECONDS [SEED [EXTRA-ARGS...]]]
QVA_FILTER=$1 QVC=$2 QVFC=$3 SECONDS_=${4:-50} SEED=${5:-$(date +%s)}
shift 3
shift $(($# < 2 ? $# : 2))
source "$(dirname "$0")/lib.sh"
e2e_need ip iptables ip6tables
e2e_scapy 79,6 quiet
# Fast Open without a cookie, orphaned sockets forgotten after two seconds, a TIME_WAIT port of
# this host's client taken again for a newer connection, and SYN cookies where a backlog is full.
nf sysctl -qw net.ipv4.tcp_fastopen=0x203 net.ipv4.tcp_fin_timeout=2 net.ipv4.tcp_tw_reuse=1 \
	net.ipv4.tcp_syncookies=1
# The host's segments leave with a hop limit of 63, so that the judge tells them from those the filter
# sends in the host's place (IPv4 128, IPv6 64).
nf sysctl -qw net.ipv4.ip_default_ttl=63 net.ipv6.conf.all.hop_limit=63 net.ipv6.conf.default.hop_limit=63 \
	net.ipv6.conf.qvaf0.hop_limit=63
# The judge reads back which listeners take a SYN cookie's ACK as the end of a handshake (a
# connection opened again without a SYN), as the host's namespace has it.
syncookies=$(nf sysctl -n net.ipv4.tcp_syncookies)
# MPTCP peers: the peer's kernel plays them, from its other addresses (the joins and the addresses it
# signals), and its resets on the MPTCP ports go out (a subflow it resets is told so).
for a in 3 5 6 7; do
	np ip addr add 198.18.79.$a/24 dev qvap0
	np ip -6 addr add fd00:79::$a/64 dev qvap0 nodad
done
for n in nf np; do
	$n sysctl -qw net.mptcp.enabled=1 2>/dev/null || true
	$n ip mptcp limits set subflow 4 add_addr_accepted 4 2>/dev/null || true
done
np iptables -w -I OUTPUT 1 -p tcp -m multiport --ports 7684,7685,7692,7693 -j ACCEPT
np ip6tables -w -I OUTPUT 1 -p tcp -m multiport --ports 7684,7685,7692,7693 -j ACCEPT
e2e_start_filter
{
	e2e_fset_head "$e2e_stateful"
	cat <<'EOF2'
 <SystemSetting name="TIMEOUTESTAB" value="6000"/>
 <SystemSetting name="TIMEOUTLASTACK" value="5000"/>
 <SystemSetting name="TIMEOUTCONNCLEANUP" value="500"/>
 <conType ctype="1" port="7680" tcp="1" inbound="1"><event name="w"/></conType>
 <conType ctype="2" port="7690" tcp="1" inbound="0"><event name="o"/></conType>
 <filter id="7901" ctype="1" name="forbidden" log="drop">
 <fwd pat="FORBIDDEN">drop "forbidden"</fwd>
 </filter>
 <filter id="7902" ctype="2" name="forbidden-back" log="drop">
 <bwd pat="FORBIDDEN">drop "forbidden-back"</bwd>
 </filter>
 <conType ctype="3" port="7682" tcp="1" inbound="1"><event name="k"/></conType>
 <filter id="7903" ctype="3" name="forbidden-cookie" log="drop">
 <fwd pat="FORBIDDEN">drop "forbidden-cookie"</fwd>
 </filter>
 <conType ctype="4" port="7684" tcp="1" inbound="1"><event name="m"/></conType>
 <filter id="7904" ctype="4" name="forbidden-mptcp" log="drop">
 <fwd pat="FORBIDDEN">drop "forbidden-mptcp"</fwd>
 </filter>
 <conType ctype="5" port="7692" tcp="1" inbound="0"><event name="n"/></conType>
 <filter id="7905" ctype="5" name="forbidden-mptcp-back" log="drop">
 <bwd pat="FORBIDDEN">drop "forbidden-mptcp-back"</bwd>
 </filter>
</fset>
EOF2
} >$tmp/hunt.xml
e2e_load $tmp/hunt.xml

mkfifo $tmp/cmd
e2e_bg $ns_f $PY -u "$(dirname "$0")/fixtures/hunt_host.py" 7680 7681 $tmp/cmd 7682 7683 7684 7685 \
	>$tmp/reads.txt 2>$tmp/host.err
wait_for 50 grep -q listening $tmp/host.err
for p in 7681 7682 7683 7684 7685; do
	wait_for 50 sh -c "ip netns exec $ns_f ss -H -ltn sport = :$p | grep -q ."
done

echo "hunt: seed $SEED for $SECONDS_ s"
rc=0
# The hunter bounds each of its waits, a sequence and its run; this bounds it whole besides, so that
# no fault of its own (a wait it missed) holds a caller for good.
np timeout -k 10 $((${SECONDS_%.*} + 900)) $PY -u "$(dirname "$0")/fixtures/hunt_stream.py" --seconds $SECONDS_ --seed $SEED --dst4 $ip_f --dst6 $ip6_f \
	--peer4 $ip_p --peer6 $ip6_p --reads $tmp/reads.txt --fifo $tmp/cmd --syncookies $syncookies "$@" || rc=$?
if ((rc != 0)); then
	echo "--- filter log"
	tail -20 $tmp/host.log
fi
exit $rc

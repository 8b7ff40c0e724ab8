#!/bin/bash
# Connection limits of the stateful filter against hping3 SYN floods (the peer's resets cut by
# iptables, so every answered SYN stays half-open):
#   HalfOpenConnectionLimit 5: of 12 SYNs from the peer, 5 get a SYN-ACK and 7 are refused with 116;
#   IncomingConnectionLimit 3 against IPv6: one host holds its whole /64, so 6 connections from 6
#   addresses of one /64 are one host's: 3 get in and 3 are refused with 114, judged by the server's
#   own sockets (ss); a peer of another /64 still gets in;
#   maxConnectionsTcp 10: of 14 SYNs (new image, empty table), 10 get a SYN-ACK and 4 are refused
#   with 151.
# usage: conn_limits.sh QVA_FILTER QVC QVFC E2E_PROBE
QVA_FILTER=$1 QVC=$2 QVFC=$3 PROBE=$4
source "$(dirname "$0")/lib.sh"
e2e_need ip iptables socat tcpdump hping3 tshark

conf() { # conf NAME INTERFACE_ATTRIBUTES MAX_TCP
	{
		e2e_fset_head
		cat <<EOF2
 <SystemSetting name="TIMEOUTCONNCLEANUP" value="300"/>
 <SystemSetting name="maxConnectionsTcp" value="$3"/>
 <InterfaceConfig interface="0" EnableTCPStatefulInspection="true" EnableTCPStatefulLogging="true" $2/>
 <PacketEngine>
  <PacketFilter type="1" id="9" protocol="17" frameType="2048" priority="4" filterAction="2" packetDirection="1">
   <DestInfo ports="9"/>
  </PacketFilter>
 </PacketEngine>
</fset>
EOF2
	} >$tmp/$1.xml
}
conf halfopen 'HalfOpenConnectionLimit="5"' 10000
conf table '' 10
conf limit6 'IncomingConnectionLimit="3"' 10000

e2e_pair 27
e2e_pair6 27
e2e_start_filter
filter_pid=$e2e_pid
e2e_load $tmp/halfopen.xml
QVA_DEVDIR=$tmp $PROBE log >$tmp/log.txt 2>$tmp/log.err &
log_pid=$!
pids+=($log_pid)
np iptables -w -A OUTPUT -p tcp --tcp-flags RST RST -j DROP
e2e_bg $ns_f socat TCP-LISTEN:7700,reuseaddr,fork,backlog=64 SYSTEM:"sleep 30"
wait_for 50 sh -c "ip netns exec $ns_f ss -ltn | grep -q ':7700 '"

syns() { # syns COUNT BASEPORT: one SYN from each of COUNT consecutive source ports, 1 ms apart
	np hping3 -q -S -p 7700 -c $1 -i u1000 -s $2 $ip_f >/dev/null 2>&1 || true
}
answered() { # answered NAME: the distinct ports that got a SYN-ACK
	tshark -r $tmp/$1.pcap -Y "tcp.flags.syn == 1 && tcp.flags.ack == 1" -T fields -e tcp.dstport 2>/dev/null | sort -u | wc -l
}
capture() { # capture NAME COUNT BASEPORT ANSWERED
	e2e_capture $ns_p qvap0 $tmp/$1.pcap "tcp and src host $ip_f"
	syns $2 $3
	# The SYN-ACKs expected, written by a tcpdump that may lag behind on a loaded machine, and every SYN
	# judged; then a second more for any answer beyond them.
	e2e_quiet=1 wait_for 100 sh -c "[ \$(tcpdump -r $tmp/$1.pcap -n 'tcp[tcpflags] & (tcp-syn|tcp-ack) == (tcp-syn|tcp-ack)' 2>/dev/null | wc -l) -ge $4 ]" ||
		echo "note: fewer than $4 SYN-ACKs captured" >&2
	e2e_quiet=1 wait_for 100 e2e_judged || true
	sleep 1
	e2e_capture_stop $tmp/$1.pcap 0
}

capture halfopen 12 46000 5
ho_ok=$(answered halfopen)
wait_for 30 sh -c "[ \$(grep -c 'status=116 ' $tmp/log.txt) -ge 7 ]" || true
ho_refused=$(grep -c 'status=116 ' $tmp/log.txt || true)
echo "half-open limit 5: $ho_ok SYNs answered, $ho_refused records 116"
((ho_ok == 5 && ho_refused == 7)) || { tail -5 $tmp/log.txt; QVA_DEVDIR=$tmp $PROBE conns; exit 1; }

# Six addresses of the peer's /64 and one of another /64, each opening one connection to a server in
# $ns_f that holds what it accepts; the server's established sockets are the oracle.
e2e_load $tmp/limit6.xml
other6=fd00:27:0:1::2
for i in 1 2 3 4 5 6; do np ip -6 addr add fd00:27::a:$i/64 dev qvap0 nodad; done
np ip -6 addr add $other6/64 dev qvap0 nodad
nf ip -6 route add fd00:27:0:1::/64 dev qvaf0
e2e_bg $ns_f python3 -c '
import socket
l = socket.socket(socket.AF_INET6); l.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
l.bind(("::", 7701)); l.listen(64); held = []
while True: held.append(l.accept()[0])'
server6_pid=$e2e_pid
wait_for 50 sh -c "ip netns exec $ns_f ss -H -ltn sport = :7701 | grep -q ."
# holds ADDRESS...: one connection from each address to the server, held open (the refused ones keep
# sending their SYN); prints "in ADDRESS" for each that got in.
holds() {
	e2e_bg $ns_p python3 -c '
import socket, sys, select, time
socks, held = [], []
for a in sys.argv[2:]:
    s = socket.socket(socket.AF_INET6); s.setblocking(False); s.bind((a, 0))
    s.connect_ex((sys.argv[1], 7701)); socks.append((a, s))
while True:
    for a, s in list(socks):
        if select.select([], [s], [], 0)[1] and s.getsockopt(socket.SOL_SOCKET, socket.SO_ERROR) == 0:
            print("in", a, flush=True); socks.remove((a, s)); held.append(s)
    time.sleep(0.05)' $ip6_f "$@"
}
served6() { nf ss -H -tn state established "( sport = :7701 )" | awk '{ print $4 }' | sort; }
holds fd00:27::a:{1..6} >$tmp/in6.txt
holds6_pid=$e2e_pid
# Three of the six get in and the others' SYNs are refused (each SYN sent again is refused again).
# The IPv6 SYNs refused: incoming records with no IPv4 addresses (the earlier step's half-open peer is
# refused with 114 too, its SYN-ACKs sent again under this policy).
refusals6() { grep 'status=114 .*dir=in' $tmp/log.txt | grep -vc ' src=' || true; }
wait_for 100 sh -c "[ \$(grep 'status=114 .*dir=in' $tmp/log.txt | grep -vc ' src=') -ge 3 ]" || true
wait_for 100 sh -c "[ \$(grep -c '^in ' $tmp/in6.txt) -ge 3 ]" || true
e2e_quiet=1 wait_for 100 e2e_judged || true
in6=$(served6 | grep -c 'fd00:27::a:' || true)
refused6=$(refusals6)
echo "IncomingConnectionLimit 3, one IPv6 /64: $in6 of 6 addresses served, $refused6 SYNs refused with 114"
((in6 == 3 && refused6 >= 3)) || { served6; exit 1; }
# A peer of another /64 is another host.
holds $other6 >$tmp/other6.txt
other6_pid=$e2e_pid
wait_for 100 grep -q "^in $other6" $tmp/other6.txt || { served6; exit 1; }
served6 | grep -q "\[$other6\]" || { served6; exit 1; }
(($(served6 | grep -c 'fd00:27::a:') == 3)) || { served6; exit 1; }
echo "another /64: served"
kill $holds6_pid $other6_pid $server6_pid
wait $holds6_pid $other6_pid $server6_pid 2>/dev/null || true

e2e_load $tmp/table.xml
# The old entries go to the dead list and are freed by the connection timer's next sweep, which on an
# idle machine can be well over ten seconds away.
wait_for 450 sh -c "[ \$(QVA_DEVDIR=$tmp $PROBE conns | grep -c 'proto=6') -eq 0 ]"
capture table 14 47000 10
tab_ok=$(answered table)
# maxConnectionsTcp is also the throttle's low mark: beyond it entries idle out within a second or
# two, so only the refusals of the flood's SYNs count (SYN-ACKs repeated later may find theirs gone).
wait_for 30 sh -c "[ \$(grep -c 'status=151 .*dir=in .*tcpflags=0x02' $tmp/log.txt) -ge 4 ]" || true
tab_refused=$(grep -c 'status=151 .*dir=in .*tcpflags=0x02' $tmp/log.txt || true)
echo "maxConnectionsTcp 10: $tab_ok SYNs answered, $tab_refused SYNs refused with 151"
((tab_ok == 10 && tab_refused == 4)) || { tail -5 $tmp/log.txt; QVA_DEVDIR=$tmp $PROBE conns; exit 1; }

kill $log_pid
wait $log_pid 2>/dev/null || true
kill $filter_pid
wait_for 300 sh -c "! kill -0 $filter_pid 2>/dev/null" || kill -9 $filter_pid
wait $filter_pid 2>/dev/null || true
echo OK

#!/bin/bash
# Connection limits of the stateful filter against hping3 SYN floods (the peer's resets cut by
# iptables, so every answered SYN stays half-open):
#   HalfOpenConnectionLimit 5: of 12 SYNs from the peer, 5 get a SYN-ACK and 7 are refused with 116;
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

e2e_pair 27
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

#!/bin/bash
# A denied datagram cannot be completed behind the filter by sending a fragment again. The peer
# sends, by scapy, a UDP datagram to a denied port and a TCP SYN (with data, so that it fragments)
# to a denied port, each in three fragments, and 3 s later (past the filter's 2 s fragment time-out,
# within the namespace's ipfrag_time) the last fragment again. The filter host has no connection
# tracking, so its stack reassembles behind the queue and keeps the first two fragments:
#   nothing reaches the denied UDP listener and no SYN-ACK comes back from the denied TCP port;
#   the same sets to allowed ports do arrive (one datagram, a SYN-ACK), so the fragments really
#   were reassembled by the stack there.
# usage: frag_resend.sh QVA_FILTER QVC QVFC E2E_PROBE
QVA_FILTER=$1 QVC=$2 QVFC=$3 PROBE=$4
source "$(dirname "$0")/lib.sh"
e2e_need ip iptables tcpdump
e2e_scapy 54
e2e_start_filter
{
	e2e_fset_head ""
	cat <<'EOF2'
 <SystemSetting name="TIMEOUTFRAGMENT" value="2000"/>
 <SystemSetting name="fragMinOffset" value="0"/>
 <SystemSetting name="fragMinSize" value="0"/>
 <InterfaceConfig interface="0"/>
 <PacketEngine>
  <PacketFilter type="1" id="5401" protocol="17" frameType="2048" filterAction="2" packetDirection="1">
   <DestInfo ports="54001"/>
  </PacketFilter>
  <PacketFilter type="1" id="5402" protocol="6" frameType="2048" filterAction="2" packetDirection="1">
   <DestInfo ports="54002"/>
  </PacketFilter>
 </PacketEngine>
</fset>
EOF2
} >$tmp/deny.xml
e2e_load $tmp/deny.xml
nf sh -c 'cat /proc/sys/net/ipv4/ipfrag_time; ls /proc/net/nf_conntrack 2>/dev/null' | sed 's/^/filter host: ipfrag_time /' | head -1

e2e_bg $ns_f $PROBE count 54001 >$tmp/denied.count 2>$tmp/denied.err
denied_rx=$e2e_pid
e2e_bg $ns_f $PROBE count 54003 >$tmp/allowed.count 2>$tmp/allowed.err
allowed_rx=$e2e_pid
e2e_listen 54002 54004
wait_for 50 grep -q listening $tmp/denied.err
wait_for 50 grep -q listening $tmp/allowed.err

e2e_bg $ns_p tcpdump --immediate-mode -i qvap0 -n -U -w $tmp/peer.pcap "tcp and src host $ip_f" 2>$tmp/tcpdump.err
td=$e2e_pid
wait_for 50 test -s $tmp/peer.pcap

cat >$tmp/send.py <<'EOF2'
import sys, time
from scapy.all import IP, TCP, UDP, fragment, send, conf
conf.verb = 0
dst = sys.argv[1]
sets = []
for n, (kind, port) in enumerate([("udp", 54001), ("tcp", 54002), ("udp", 54003), ("tcp", 54004)]):
    l4 = UDP(sport=41000 + n, dport=port) if kind == "udp" else TCP(sport=41000 + n, dport=port, flags="S", seq=1000)
    frags = fragment(IP(dst=dst, id=5400 + n) / l4 / (b"x" * 2400), fragsize=1000)
    assert len(frags) == 3, len(frags)
    sets.append(frags)
for frags in sets:
    send(frags)
time.sleep(3)
for frags in sets:
    send(frags[-1])
print("sent")
EOF2
np $PY $tmp/send.py $ip_f
# The allowed SYN-ACK in the capture (tcpdump may lag behind on a loaded machine), a second more for
# what must not come, and the listeners' counts once every fragment is judged.
e2e_captured $tmp/peer.pcap 1 "tcp src port 54004 and tcp[tcpflags] & (tcp-syn|tcp-ack) == (tcp-syn|tcp-ack)" || true
sleep 1
e2e_count_stop $denied_rx $allowed_rx
kill -INT $td
wait $td 2>/dev/null || true
synack() { tcpdump -r $tmp/peer.pcap -n "tcp src port $1 and tcp[tcpflags] & (tcp-syn|tcp-ack) == (tcp-syn|tcp-ack)" 2>/dev/null | wc -l; }
echo "UDP denied port received $(cat $tmp/denied.count), allowed port $(cat $tmp/allowed.count);" \
	"SYN-ACKs from the denied port $(synack 54002), from the allowed port $(synack 54004)"
e2e_check "no datagram reached the denied UDP port" test "$(cat $tmp/denied.count)" = 0
e2e_check "the allowed UDP datagram arrived once" test "$(cat $tmp/allowed.count)" = 1
e2e_check "no SYN-ACK from the denied TCP port" test "$(synack 54002)" = 0
e2e_check "a SYN-ACK from the allowed TCP port" test "$(synack 54004)" -ge 1
exit $e2e_failures

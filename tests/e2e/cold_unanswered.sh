#!/bin/bash
# In the cold start after an install the filter takes up connections it meets in the middle of their
# streams, but only what this host answers stands. A policy with no new connections to 7862 (incoming
# SYNs denied) and none of this host's own segments from 7862 (they pass only on a connection's
# entry):
#   - a segment of an unknown connection that the host throws away unanswered (a wrong checksum: the
#     host's own counter shows it) leaves nothing behind: the peer's SYN of the same ports is refused
#     as a fresh tuple's, and the server never accepts it;
#   - a connection open before the install carries on: the host's answer to the peer's first segment
#     passes on the entry and confirms it, and the echoes come back.
#
#   +------------- $ns_f ---------------+        +-------- $ns_p --------+
#   | qva_filter (nfqueue), cold start  |--veth--| clients of 7862       |
#   | echo server :7862  198.18.117.1   |        | scapy   198.18.117.2  |
#   +-----------------------------------+        +-----------------------+
# usage: cold_unanswered.sh QVA_FILTER QVC QVFC
QVA_FILTER=$1 QVC=$2 QVFC=$3
source "$(dirname "$0")/lib.sh"
e2e_need ip iptables
e2e_scapy
pol() { # pol NAME RULES
	echo " <PacketEngine>$2</PacketEngine>" | e2e_stateful_doc TIMEOUTCOLDSTART=600000 >$tmp/$1.xml
}
pol open ""
pol nonew '<PacketFilter type="1" id="11" protocol="6" frameType="2048" filterAction="2" packetDirection="1"><Flags tcpFlags="2"/><DestInfo ports="7862"/></PacketFilter>
<PacketFilter type="1" id="12" protocol="6" frameType="2048" filterAction="2" packetDirection="2"><SourceInfo ports="7862"/></PacketFilter>'
e2e_up 117 $tmp/open.xml

cat >$tmp/srv.py <<'PYE'
import socket, threading
l = socket.socket(); l.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1); l.bind(("0.0.0.0", 7862)); l.listen(8)
print("ready", flush=True)
def echo(c, a):
    while True:
        try: d = c.recv(100)
        except OSError: return
        if not d: return
        print("got", a[1], d, flush=True)
        c.sendall(d)
while True:
    c, a = l.accept()
    print("accepted", a[1], flush=True)
    threading.Thread(target=echo, args=(c, a), daemon=True).start()
PYE
e2e_bg $ns_f $PY -u $tmp/srv.py >$tmp/srv.txt
wait_for 50 grep -q ready $tmp/srv.txt
# A client: from port SPORT, connects (within 8 s: a refused SYN is sent again at 1, 3 and 7 s), sends
# "hello", reads the echo; with a flag file, waits for "go" in it, then sends "again" and reads. That
# one's connection must carry: each of its steps waits for the filter's verdicts, seconds on a loaded
# machine, and is given 20 s.
cat >$tmp/cli.py <<'PYE'
import socket, sys, time
ip, sport = sys.argv[1], int(sys.argv[2])
s = socket.socket(); s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1); s.bind(("0.0.0.0", sport))
s.settimeout(20 if len(sys.argv) > 3 else 8)
try:
    s.connect((ip, 7862)); print("connected", flush=True)
    s.send(b"hello"); print("echo", s.recv(100), flush=True)
    if len(sys.argv) > 3:
        open(sys.argv[3], "w").write("up")
        while open(sys.argv[3]).read() != "go": time.sleep(0.1)
        s.send(b"again"); print("echo", s.recv(100), flush=True)
except OSError as e:
    print("failed", e, flush=True)
PYE
echo >$tmp/flag
np $PY -u $tmp/cli.py $ip_f 45700 $tmp/flag >$tmp/before.txt &
pids+=($!)
wait_for 100 grep -q up $tmp/flag
e2e_load $tmp/nonew.xml

csum_errors() { nf awk '/^Tcp:/ { if (!n++) for (i = 1; i <= NF; i++) col[$i] = i; else print $col["InCsumErrors"] }' /proc/net/snmp; }
before=$(csum_errors)
np $PY - $ip_f <<'PYE'
import sys, logging
logging.getLogger("scapy.runtime").setLevel(logging.ERROR)
from scapy.all import IP, TCP, Raw, send
send(IP(dst=sys.argv[1]) / TCP(sport=45701, dport=7862, flags="PA", seq=1000, ack=2000, chksum=0xdead) / Raw(b"x" * 10), verbose=0)
PYE
wait_for 50 sh -c "[ \$(ip netns exec $ns_f awk '/^Tcp:/ { if (!n++) for (i = 1; i <= NF; i++) col[\$i] = i; else print \$col[\"InCsumErrors\"] }' /proc/net/snmp) -gt $before ]"
echo "ok: the host threw the segment of a wrong checksum away (InCsumErrors $before -> $(csum_errors))"

np $PY -u $tmp/cli.py $ip_f 45701 >$tmp/same.txt
cat $tmp/same.txt
grep -q "^failed" $tmp/same.txt
! grep -q "accepted 45701" $tmp/srv.txt
echo "ok: the SYN of the ports of the segment the host threw away is refused; the server accepted nothing"
np $PY -u $tmp/cli.py $ip_f 45702 >$tmp/fresh.txt
grep -q "^failed" $tmp/fresh.txt
echo "ok: a fresh tuple's SYN is refused too"

printf go >$tmp/flag
wait_for 150 grep -q "echo b'again'" $tmp/before.txt || { cat $tmp/before.txt $tmp/srv.txt; false; }
echo "ok: the connection open before the install carries on: its answer passed on the entry"
echo OK

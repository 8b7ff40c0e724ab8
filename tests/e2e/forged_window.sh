#!/bin/bash
# Segments forged from a peer's address and ports, outside the window this host's stack takes (a
# blind sender does not know where the connection stands), leave the connection as the host leaves
# it: the host throws them away (its socket stays established, ss shows it), and so the connection's
# entry in the filter moves neither. Outside the cold start a segment without an entry is refused, so
# an entry the forgeries ended or aged would cut the live connection:
#   - data far beyond the window, then a reset at that data's end (old filter: the data moved the
#     peer's numbers there and the reset closed the entry);
#   - a FIN far beyond the window (old filter: the entry went to its closing time-out, 2 s here, and
#     was gone when the client spoke again).
# The client's next bytes must come back from the echo server each time.
#
#   +------------- $ns_f ---------------+        +-------- $ns_p ----------+
#   | qva_filter (nfqueue), stateful    |--veth--| client of 7863, scapy   |
#   | echo server :7863  198.18.119.1   |        | forger    198.18.119.2  |
#   +-----------------------------------+        +-------------------------+
# usage: forged_window.sh QVA_FILTER QVC QVFC
QVA_FILTER=$1 QVC=$2 QVFC=$3
source "$(dirname "$0")/lib.sh"
e2e_need ip iptables ss
e2e_scapy
e2e_stateful_doc TIMEOUTLASTACK=2000 TIMEOUTCONNCLEANUP=500 maxConnectionsPeriodicCleanup=50 </dev/null >$tmp/pol.xml
e2e_up 119 $tmp/pol.xml

cat >$tmp/srv.py <<'PYE'
import socket, threading
l = socket.socket(); l.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1); l.bind(("0.0.0.0", 7863)); l.listen(8)
print("ready", flush=True)
def echo(c, a):
    while True:
        try: d = c.recv(100)
        except OSError as e: print("error", a[1], e, flush=True); return
        if not d: print("eof", a[1], flush=True); return
        c.sendall(d)
while True:
    c, a = l.accept()
    threading.Thread(target=echo, args=(c, a), daemon=True).start()
PYE
e2e_bg $ns_f $PY -u $tmp/srv.py >$tmp/srv.txt
wait_for 50 grep -q ready $tmp/srv.txt

# From port SPORT: connects, has "hello" echoed and learns its own numbers from its last segment
# (sniffed), sends the forgeries of KIND, waits WAIT seconds and for "go" in FLAG, then sends "again"
# and must have it echoed within 6 s (the kernel sends it again meanwhile).
cat >$tmp/cli.py <<'PYE'
import socket, sys, threading, time, logging
logging.getLogger("scapy.runtime").setLevel(logging.ERROR)
from scapy.all import IP, TCP, Raw, AsyncSniffer, send
ip, sport, kind, wait, flag = sys.argv[1], int(sys.argv[2]), sys.argv[3], float(sys.argv[4]), sys.argv[5]
# The sniffer must be capturing before the connection opens (its socket takes time on a loaded machine).
sniffing, seen = threading.Event(), []
sn = AsyncSniffer(iface="qvap0", filter=f"tcp src port {sport}", prn=lambda p: seen.append(p[TCP]) if TCP in p else None,
                  store=False, started_callback=sniffing.set)
sn.start(); sniffing.wait(20)
s = socket.socket(); s.bind(("0.0.0.0", sport)); s.settimeout(8)
s.connect((ip, 7863)); s.send(b"hello"); print("echo", s.recv(100), flush=True)
# Until the segment that carried "hello" and one after it (the echo's acknowledgement) are in.
for _ in range(100):
    if any(bytes(p.payload) for p in seen[:-1]):
        break
    time.sleep(0.1)
time.sleep(0.3); sn.stop()
last = seen[-1]
nxt = last.seq + len(bytes(last.payload)) + (1 if last.flags & 0x03 else 0)
ack = last.ack
far = (nxt + 0x40000000) % 2**32
if kind == "data-rst":
    send(IP(dst=ip) / TCP(sport=sport, dport=7863, flags="PA", seq=far, ack=ack) / Raw(b"z" * 10), verbose=0)
    time.sleep(0.2)
    send(IP(dst=ip) / TCP(sport=sport, dport=7863, flags="R", seq=(far + 10) % 2**32), verbose=0)
elif kind == "fin":
    send(IP(dst=ip) / TCP(sport=sport, dport=7863, flags="FA", seq=far, ack=ack), verbose=0)
print("forged", kind, "at", far, "next", nxt, flush=True)
time.sleep(wait)
print("waited", flush=True)
while open(flag).read() != "go": time.sleep(0.1)
s.settimeout(6)
s.send(b"again")
try: print("echo", s.recv(100), flush=True)
except OSError as e: print("failed", e, flush=True)
PYE
established() { nf ss -Htn state established "( sport = :7863 and dport = :$1 )" | grep -q .; }
for c in "45901 data-rst 1" "45902 fin 5"; do
	set -- $c
	echo >$tmp/flag-$2
	np $PY -u $tmp/cli.py $ip_f $1 $2 $3 $tmp/flag-$2 >$tmp/cli-$2.txt &
	pids+=($!)
	wait_for 150 grep -q "^waited" $tmp/cli-$2.txt || { cat $tmp/cli-$2.txt; false; }
	established $1 || { echo "the host no longer holds the connection from $1 after the forged $2"; nf ss -tan; false; }
	echo "ok: $2: the host threw the forgeries away ($(grep forged $tmp/cli-$2.txt)); its socket is established"
	printf go >$tmp/flag-$2
	wait_for 100 grep -q -e "echo b'again'" -e "^failed" $tmp/cli-$2.txt
	grep -q "echo b'again'" $tmp/cli-$2.txt || { cat $tmp/cli-$2.txt $tmp/srv.txt; tail -5 $tmp/host.log; false; }
	echo "ok: $2: the connection went on through the filter"
done
! grep -q "^error" $tmp/srv.txt
echo OK

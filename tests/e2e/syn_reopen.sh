#!/bin/bash
# A connection reopened on the same ports after a close the filter never saw is judged by the rules as a
# new one. A rule that drops incoming SYNs to port 7861 (no new connections) is installed while two
# connections to the server there are open; in its cold start the filter picks them up, and they end
# without the filter seeing their end:
#   abort      both ends abort, and both resets are lost (the entry stays established);
#   halfclose  the client's FIN passes, then both ends abort and both resets are lost (the entry stays
#              half-closed);
#   guess      (no connection before) the peer sends a SYN+ACK with PSH and a wrong checksum, which the
#              host's stack throws away unanswered and the filter takes up in cold start.
# Then the peer's SYN of each case's ports is refused like the SYN of a fresh tuple, and the server
# never reads the reopened connection's bytes. And the other way: on 7862, which no rule closes and
# whose connections are inspected,
#   reset      the peer sends FORBIDDEN, and the filter resets both ends; the peer's SYN of the same
#              ports opens a new connection, as a fresh tuple's does (both stacks forgot the old one).
#
#   +-- $ns_f -------------------------+          +-- $ns_p ---------------------------+
#   | qva_filter, servers :7861 :7862  |---veth---| clients :45555 abort, :45556 fresh |
#   | qvaf0 198.18.86.1                |          |   :45557 halfclose, :45558 guess   |
#   +----------------------------------+          |   :45559 reset       qvap0 .86.2   |
#                                                 +------------------------------------+
# usage: syn_reopen.sh QVA_FILTER QVC QVFC
QVA_FILTER=$1 QVC=$2 QVFC=$3
source "$(dirname "$0")/lib.sh"
e2e_need ip iptables
e2e_scapy 86
nf sysctl -qw net.ipv4.tcp_fin_timeout=2
e2e_start_filter
inspect=' <conType ctype="1" port="7862" tcp="1" inbound="1"/>
 <filter id="7931" ctype="1" name="forbidden" log="drop"><fwd pat="FORBIDDEN">drop "forbidden"</fwd></filter>'
pol() { { e2e_fset_head "$e2e_stateful"; echo ' <SystemSetting name="TIMEOUTCOLDSTART" value="60000"/><SystemSetting name="TIMEOUTESTAB" value="60000"/>'; echo "$inspect"; echo " <PacketEngine>$2</PacketEngine>"; echo "</fset>"; } >$tmp/$1.xml; }
# Long idle and cold-start times: the picked-up entries live through the test.
pol open ""
pol nosyn '<PacketFilter type="1" id="11" protocol="6" frameType="2048" filterAction="2" packetDirection="1"><Flags tcpFlags="2"/><DestInfo ports="7861"/></PacketFilter>'
e2e_load $tmp/open.xml
# The servers abort a connection a second after they read "bye" from it.
cat >$tmp/srv.py <<'PYE'
import socket, struct, sys, threading, time
sys.path.insert(0, sys.argv[1])
from listeners import listening, ready, say
def serve(port):
    l = socket.socket(); l.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1); l.bind(("0.0.0.0", port)); l.listen(8)
    ready()
    while True:
        c, a = l.accept()
        say("accepted", port, a)
        def rd(c=c, a=a):
            while True:
                try: d = c.recv(100)
                except OSError as e: say("err", port, a, e); return
                if not d: say("eof", port, a); return
                say("got", port, a, d)
                if b"bye" in d:
                    time.sleep(1)
                    c.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0)); c.close(); say("aborted", a); return
        threading.Thread(target=rd, daemon=True).start()
for port in (7862, 7861):
    threading.Thread(target=serve, args=(port,), daemon=True).start()
listening(2)
threading.Event().wait()
PYE
e2e_bg $ns_f $PY -u $tmp/srv.py "$(dirname "$0")/fixtures" >$tmp/srv.txt 2>$tmp/srv.err
wait_for 50 grep -q listening $tmp/srv.err
# cli.py IP SPORT DPORT MODE [FLAG]: abort and halfclose connect, wait for "go" in FLAG, send, end as
# their case says and abort; forbidden sends FORBIDDEN and says how the connection ended;
# reopen-CASE connects (a refused SYN is sent again at 1, 3 and 7 s) and says hello.
cat >$tmp/cli.py <<'PYE'
import socket, struct, sys, time
ip, sport, dport, mode = sys.argv[1], int(sys.argv[2]), int(sys.argv[3]), sys.argv[4]
s = socket.socket(); s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1); s.bind(("0.0.0.0", sport))
first = mode in ("abort", "halfclose")
s.settimeout(20 if first else 8)
try:
    s.connect((ip, dport)); print("connected", sport, flush=True)
except OSError as e:
    print("connect failed", sport, e, flush=True); sys.exit(0)
if mode == "forbidden":
    s.send(b"FORBIDDEN")
    try:
        print("eof" if not s.recv(100) else "read", flush=True)
    except ConnectionResetError:
        print("reset", flush=True)
    except socket.timeout:
        print("timeout", flush=True)
    sys.exit(0)
s.send(b"hello-%s" % mode.encode()); time.sleep(0.5)
if first:
    open(sys.argv[5], "w").write("up")
    while open(sys.argv[5]).read() != "go": time.sleep(0.1)
    s.send(b"picked-up"); time.sleep(0.5)
    s.send(b"bye")
    if mode == "halfclose":
        s.shutdown(socket.SHUT_WR)
    time.sleep(1.5)
    s.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0)); s.close(); print("client aborted", flush=True)
PYE
for c in abort:45555 halfclose:45557; do
	echo >$tmp/${c%:*}.flag
	np $PY -u $tmp/cli.py $ip_f ${c#*:} 7861 ${c%:*} $tmp/${c%:*}.flag >$tmp/${c%:*}.txt &
	pids+=($!)
	wait_for 100 grep -q up $tmp/${c%:*}.flag
done
e2e_load $tmp/nosyn.xml
# both ends' resets never reach the wire
e2e_hold_resets -A nf np
printf go >$tmp/abort.flag
printf go >$tmp/halfclose.flag
wait_for 100 grep -q "client aborted" $tmp/abort.txt
wait_for 100 grep -q "client aborted" $tmp/halfclose.txt
wait_for 100 sh -c "[ \$(grep -c '^aborted' $tmp/srv.txt) = 2 ]"
e2e_hold_resets -D nf np
[ $(grep -c "picked-up" $tmp/srv.txt) = 2 ]
echo "ok: the connections open before the install are picked up and end unseen"
# A SYN+ACK the stack throws away: the filter's entry of 45558 is only its guess.
np $PY - $ip_p $ip_f <<'PYE'
import logging, sys
logging.getLogger("scapy.runtime").setLevel(logging.ERROR)
from scapy.all import IP, TCP, raw, send
p = IP(src=sys.argv[1], dst=sys.argv[2]) / TCP(sport=45558, dport=7861, flags="SAP", seq=5000, ack=7000)
good = IP(raw(p))[TCP].chksum
p[TCP].chksum = good ^ 0x5555
send(p, verbose=False)
PYE
# The filter resets both ends of 45559's connection to 7862.
np $PY -u $tmp/cli.py $ip_f 45559 7862 forbidden >$tmp/reset.txt
cat $tmp/reset.txt
grep -q "^reset" $tmp/reset.txt
echo "ok: the filter reset the connection of 45559"
for c in fresh:45556 abort:45555 halfclose:45557 guess:45558; do
	np $PY -u $tmp/cli.py $ip_f ${c#*:} 7861 reopen-${c%:*} >$tmp/${c%:*}.again.txt &
	pids+=($!)
done
np $PY -u $tmp/cli.py $ip_f 45559 7862 reopen-reset >$tmp/reset.again.txt &
pids+=($!)
failed=0
for c in fresh:45556 abort:45555 halfclose:45557 guess:45558; do
	wait_for 200 grep -q "connect" $tmp/${c%:*}.again.txt
	cat $tmp/${c%:*}.again.txt
	if grep -q "connect failed ${c#*:}" $tmp/${c%:*}.again.txt && ! grep -q "hello-reopen-${c%:*}" $tmp/srv.txt; then
		echo "ok: ${c%:*}: the SYN of ${c#*:} is refused, and the server read nothing of it"
	else
		echo "FAIL: ${c%:*}: the SYN of ${c#*:} opened a connection"
		failed=1
	fi
done
wait_for 200 grep -q "connect" $tmp/reset.again.txt
cat $tmp/reset.again.txt
if grep -q "^connected 45559" $tmp/reset.again.txt && e2e_quiet=1 wait_for 100 grep -q "hello-reopen-reset" $tmp/srv.txt; then
	echo "ok: reset: the SYN of 45559 opens a new connection, and the server reads it"
else
	echo "FAIL: reset: the SYN of 45559 did not open a connection, as a fresh tuple's does"
	failed=1
fi
if ((failed)); then
	echo "--- filter log"
	tail -20 $tmp/host.log
fi
exit $failed

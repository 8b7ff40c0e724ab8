#!/bin/bash
# A connection reopened on the same ports after a close the filter never saw is judged by the rules as a
# new one: with a rule that drops incoming SYNs to a port (no new connections), a connection picked up
# in cold start loses both ends' resets; the peer's SYN of the same tuple, which met the old entry, is
# refused like one of a fresh tuple, and the server never reads the reopened connection's bytes.
# usage: syn_reopen.sh QVA_FILTER QVC QVFC
QVA_FILTER=$1 QVC=$2 QVFC=$3
source "$(dirname "$0")/lib.sh"
e2e_need ip iptables
PY=/usr/bin/python3
e2e_pair 86
nf sysctl -qw net.ipv4.tcp_fin_timeout=2
e2e_start_filter
pol() { { e2e_fset_head "$e2e_stateful"; echo ' <SystemSetting name="TIMEOUTCOLDSTART" value="60000"/><SystemSetting name="TIMEOUTESTAB" value="60000"/>'; echo " <PacketEngine>$2</PacketEngine>"; echo "</fset>"; } >$tmp/$1.xml; }
# Long idle and cold-start times: the picked-up entry lives through the test.
pol open ""
pol nosyn '<PacketFilter type="1" id="11" protocol="6" frameType="2048" filterAction="2" packetDirection="1"><Flags tcpFlags="2"/><DestInfo ports="7861"/></PacketFilter>'
e2e_load $tmp/open.xml
cat >$tmp/srv.py <<'PYE'
import socket, struct, sys, threading
l = socket.socket(); l.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1); l.bind(("0.0.0.0", 7861)); l.listen(8)
print("ready", flush=True)
while True:
    c, a = l.accept()
    print("accepted", a, flush=True)
    def rd(c=c, a=a):
        while True:
            try: d = c.recv(100)
            except OSError as e: print("err", a, e, flush=True); return
            if not d: print("eof", a, flush=True); return
            print("got", a, d, flush=True)
            if d.startswith(b"abort"):
                c.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0)); c.close(); print("aborted", a, flush=True); return
    threading.Thread(target=rd, daemon=True).start()
PYE
e2e_bg $ns_f $PY -u $tmp/srv.py >$tmp/srv.txt
wait_for 50 grep -q ready $tmp/srv.txt
cat >$tmp/cli.py <<'PYE'
import socket, struct, sys, time
ip, sport, mode = sys.argv[1], int(sys.argv[2]), sys.argv[3]
s = socket.socket(); s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1); s.bind(("0.0.0.0", sport))
s.settimeout(20 if mode == "first" else 8)  # a refused one has its SYN sent again at 1, 3 and 7 s
try:
    s.connect((ip, 7861)); print("connected", sport, flush=True)
except OSError as e:
    print("connect failed", sport, e, flush=True); sys.exit(0)
s.send(b"hello-%s" % mode.encode()); time.sleep(0.5)
if mode == "first":
    open(sys.argv[4], "w").write("up")
    while open(sys.argv[4]).read() != "go": time.sleep(0.1)
    s.send(b"picked-up"); time.sleep(0.5)
    s.send(b"abort"); time.sleep(0.5)
    s.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0)); s.close(); print("client aborted", flush=True)
PYE
echo > $tmp/flag
np $PY -u $tmp/cli.py $ip_f 45555 first $tmp/flag > $tmp/c1.txt &
wait_for 100 grep -q up $tmp/flag
e2e_load $tmp/nosyn.xml
# both ends' resets never reach the wire
nf iptables -w -A OUTPUT -p tcp --tcp-flags RST RST -j DROP
np iptables -w -A OUTPUT -p tcp --tcp-flags RST RST -j DROP
printf go > $tmp/flag
wait_for 100 grep -q "client aborted" $tmp/c1.txt
wait_for 100 grep -q "^aborted" $tmp/srv.txt
nf iptables -w -D OUTPUT -p tcp --tcp-flags RST RST -j DROP
np iptables -w -D OUTPUT -p tcp --tcp-flags RST RST -j DROP
grep -q "client aborted" $tmp/c1.txt
grep -q "b'picked-up'" $tmp/srv.txt
echo "ok: the connection open before the install is picked up, both resets lost"
np $PY -u $tmp/cli.py $ip_f 45556 fresh >$tmp/fresh.txt
grep -q "connect failed 45556" $tmp/fresh.txt
echo "ok: a fresh tuple's SYN is refused"
np $PY -u $tmp/cli.py $ip_f 45555 again >$tmp/again.txt
cat $tmp/again.txt
grep -q "connect failed 45555" $tmp/again.txt
! grep -q "hello-again" $tmp/srv.txt
echo "ok: the same tuple's SYN is refused too, and the server read nothing of it"

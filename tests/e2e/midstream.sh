#!/bin/bash
# Connections open before an install, on a live qva_filter: each install clears the connection
# table, and in the cold start after it (TIMEOUTCOLDSTART) the filter meets the open connections in
# the middle of their streams. One whose ports name a connection type must not carry on
# uninspected: its take-up is refused (status 100), so a payload the rules drop never reaches the
# application, from either side; one whose ports need no inspection carries on.
#
#   +------------------------------ $ns_f ----+        +------------ $ns_p ----+
#   | qva_filter (nfqueue)                      |        | client of 7610, 7611  |
#   | listeners :7610 (ctype, ATTACK dropped)   |--veth--| server :7612 (sends   |
#   |           :7611 (no ctype); client of 7612|        |   ATTACK when told)   |
#   +-------------------------------------------+        +-----------------------+
#
# 7610: the peer's connection sends ATTACK after the install. 7612: this host's connection to the
# peer (outbound connection type, the server's data scanned): after the install the server sends
# ATTACK and this host sends more of its request. 7611: the peer's connection goes on after the
# install. New connections after the install are inspected as ever.
# usage: midstream.sh QVA_FILTER QVC QVFC E2E_PROBE
QVA_FILTER=$1 QVC=$2 QVFC=$3 PROBE=$4
source "$(dirname "$0")/lib.sh"
e2e_need ip iptables ss python3 timeout

cat >$tmp/conf.xml <<'EOF'
<?xml version="1.0"?>
<fset>
 <SystemSetting name="agentPort" value="4118"/>
 <SystemSetting name="firewallEnabled" value="true"/>
 <SystemSetting name="TIMEOUTCOLDSTART" value="600000"/>
 <SystemSetting name="TIMEOUTBOOTSTART" value="0"/>
 <InterfaceConfig interface="0" EnableTCPStatefulInspection="true" EnableTCPStatefulLogging="true"/>
 <conType ctype="31" tcp="1" port="7610" inbound="1" name="in-scanned"/>
 <conType ctype="32" tcp="1" port="7612" inbound="0" name="out-scanned"/>
 <filter id="3911" ctype="31" name="attack-in" log="drop">
  <fwd pat="ATTACK">drop "attack-in"</fwd>
 </filter>
 <filter id="3912" ctype="32" name="attack-out" log="drop">
  <bwd pat="ATTACK">drop "attack-out"</bwd>
 </filter>
</fset>
EOF

e2e_pair 83
e2e_start_filter
e2e_load $tmp/conf.xml || exit 1
QVA_DEVDIR=$tmp $PROBE log >$tmp/log.txt 2>$tmp/log.err &
pids+=($!)

# Listeners in $ns_f: each connection's bytes go to $tmp/got.PORT.PEERPORT, and are echoed.
cat >$tmp/listen.py <<'PY'
import socket, sys, threading
d = sys.argv[1]
def conn(c, port, peer):
    with open("%s/got.%d.%d" % (d, port, peer), "ab", buffering=0) as f:
        while True:
            try:
                b = c.recv(4096)
            except OSError:
                return
            if not b:
                return
            f.write(b)
            c.sendall(b)
def serve(s, port):
    while True:
        c, a = s.accept()
        threading.Thread(target=conn, args=(c, port, a[1]), daemon=True).start()
# Both sockets listen before the word: a client may connect at once.
for p in (7610, 7611):
    s = socket.socket()
    s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    s.bind(("0.0.0.0", p))
    s.listen(8)
    threading.Thread(target=serve, args=(s, p), daemon=True).start()
print("listening", flush=True)
threading.Event().wait()
PY
# The server in $ns_p: answers each line with "hello 7612"; once $tmp/attack exists, it sends
# "ATTACK 7612" on each connection by itself, and answers so from then on.
cat >$tmp/server.py <<'PY'
import os, socket, sys, threading, time
d = sys.argv[1]
def attack(c):
    while not os.path.exists(d + "/attack"):
        time.sleep(0.05)
    try:
        c.sendall(b"ATTACK 7612\n")
    except OSError:
        pass
def conn(c):
    threading.Thread(target=attack, args=(c,), daemon=True).start()
    while True:
        try:
            b = c.recv(4096)
        except OSError:
            return
        if not b:
            return
        c.sendall(b"ATTACK 7612\n" if os.path.exists(d + "/attack") else b"hello 7612\n")
s = socket.socket()
s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
s.bind(("0.0.0.0", 7612))
s.listen(8)
print("listening", flush=True)
while True:
    threading.Thread(target=conn, args=(s.accept()[0],), daemon=True).start()
PY
# A client: connects to HOST PORT, sends "hello" and reads the echo, prints its local port, waits
# for the file GO, then sends each further argument as one line and reads what comes back within
# WAIT (3 unless set) seconds each; prints what it read after GO. An echo that must come waits for the
# filter's verdicts (on a loaded machine seconds, and after the install those of the take-up): its
# client is given 20 s, as is every first echo; where none may come, 3 s are enough.
cat >$tmp/client.py <<'PY'
import os, socket, sys, time
host, port, go = sys.argv[1], int(sys.argv[2]), sys.argv[3]
s = socket.create_connection((host, port), timeout=20)
s.sendall(b"hello\n")
got = b""
while b"\n" not in got:
    got += s.recv(4096)
print("port %d first %s" % (s.getsockname()[1], got.decode(errors="replace").strip()), flush=True)
while not os.path.exists(go):
    time.sleep(0.05)
after = b""
s.settimeout(float(os.environ.get("WAIT", "3")))
for line in sys.argv[4:]:
    try:
        s.sendall(line.encode() + b"\n")
        after += s.recv(4096)
    except OSError as e:
        after += b"<%s>" % type(e).__name__.encode()
print("after %s" % after.decode(errors="replace").replace("\n", " "), flush=True)
PY

e2e_bg $ns_f python3 $tmp/listen.py $tmp >$tmp/listen.out 2>&1
e2e_bg $ns_p python3 $tmp/server.py $tmp >$tmp/server.out 2>&1
wait_for 100 grep -q listening $tmp/listen.out
wait_for 100 grep -q listening $tmp/server.out

# The three connections, open before the install.
np python3 $tmp/client.py $ip_f 7610 $tmp/go ATTACK >$tmp/c7610.out 2>&1 &
c1=$!
np env WAIT=20 python3 $tmp/client.py $ip_f 7611 $tmp/go after >$tmp/c7611.out 2>&1 &
c2=$!
nf python3 $tmp/client.py $ip_p 7612 $tmp/go more >$tmp/c7612.out 2>&1 &
c3=$!
pids+=($c1 $c2 $c3)
for f in c7610 c7611 c7612; do
	wait_for 100 grep -q '^port' $tmp/$f.out || { echo "FAIL: $f did not connect"; cat $tmp/$f.out; exit 1; }
done
e2e_check "before the install: the inspected connections echo" \
	sh -c "grep -qx 'port [0-9]* first hello' $tmp/c7610.out && grep -qx 'port [0-9]* first hello 7612' $tmp/c7612.out"

e2e_load $tmp/conf.xml || exit 1
touch $tmp/attack $tmp/go
wait $c1 $c2 $c3 || true
cat $tmp/c7610.out $tmp/c7611.out $tmp/c7612.out
p1=$(awk '/^port/ { print $2 }' $tmp/c7610.out)
p2=$(awk '/^port/ { print $2 }' $tmp/c7611.out)
p3=$(awk '/^port/ { print $2 }' $tmp/c7612.out)

e2e_check "after the install: ATTACK on the peer's open connection does not reach the listener" \
	sh -c "! grep -q ATTACK $tmp/got.7610.$p1"
e2e_check "after the install: the server's ATTACK does not reach this host's client" \
	sh -c "! grep -q ATTACK $tmp/c7612.out"
e2e_check "the take-ups were refused with status 100" \
	sh -c "grep -qE 'status=100 .*sport=$p1 dport=7610' $tmp/log.txt &&
		grep -qE 'status=100 .*(sport=$p3 dport=7612|sport=7612 dport=$p3)' $tmp/log.txt"
e2e_check "a connection on ports without a connection type carries on through the install" \
	sh -c "grep -qx 'after after ' $tmp/c7611.out && grep -q after $tmp/got.7611.$p2"

# New connections are inspected from their handshake: a clean one echoes, ATTACK is cut.
rm -f $tmp/attack
cat >$tmp/fresh.py <<'PY'
import os, socket, sys
# An echo that must come waits for the filter's verdicts, seconds on a loaded machine; where none may
# come, 3 s are enough.
s = socket.create_connection((sys.argv[1], int(sys.argv[2])), timeout=float(os.environ.get("WAIT", "3")))
got = b""
try:
    for w in sys.argv[3:]:
        s.sendall(w.encode() + b"\n")
        got += s.recv(4096)
except OSError:
    pass
print(got.decode(errors="replace").replace("\n", " "))
PY
e2e_check "a new connection echoes clean text" test "$(np env WAIT=20 python3 $tmp/fresh.py $ip_f 7610 one two)" = "one two "
e2e_check "a new connection's ATTACK is dropped" test "$(np python3 $tmp/fresh.py $ip_f 7610 ATTACK)" = ""
((e2e_failures == 0)) || { echo "--- log"; tail -n 20 $tmp/log.txt; echo "--- filter"; tail -n 20 $tmp/host.log; exit 1; }
echo OK

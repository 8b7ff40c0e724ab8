#!/bin/bash
# A connection left idle across an install is closed by its peer afterwards: the host's socket must
# learn of it. Four connections, opened both ways under the first configuration, stay idle while a
# second is installed (no cold start: each install's take-up of streams met in the middle is off);
# then the peer ends each with a FIN or a reset. The host's own sockets (ss) are the judge: a FIN
# leaves the host's end in CLOSE-WAIT, a reset removes it.
#
#   +------------- $ns_f ---------------+        +-------- $ns_p ---------+
#   | qva_filter (nfqueue)              |--veth--| peer: clients of 7871, |
#   | host: server :7871, clients of    |        | server :7872           |
#   | 7872                198.18.118.1  |        |          198.18.118.2  |
#   +-----------------------------------+        +------------------------+
# usage: idle_close.sh QVA_FILTER QVC QVFC
QVA_FILTER=$1 QVC=$2 QVFC=$3
source "$(dirname "$0")/lib.sh"
e2e_need ip iptables ss
PY=/usr/bin/python3
e2e_pair 118
e2e_start_filter
{ e2e_fset_head "$e2e_stateful"; echo "</fset>"; } >$tmp/plain.xml
$QVC -r -c $tmp/plain.xml -o $tmp/plain.bin >$tmp/qvc.log 2>&1 || { cat $tmp/qvc.log; exit 1; }
e2e_install $tmp/plain.bin

# Each side: what it holds. The host serves 7871 and opens two connections to the peer's 7872 from
# ports 45821 (to be ended by a FIN) and 45822 (a reset); the peer opens two to 7871 from 45811 (FIN)
# and 45812 (reset), and serves 7872. The peer ends its four once $tmp/go exists.
cat >$tmp/side.py <<'PYE'
import os, socket, struct, sys, time
role, ip, go = sys.argv[1], sys.argv[2], sys.argv[3]
lport, rport, sports = (7871, 7872, (45821, 45822)) if role == "host" else (7872, 7871, (45811, 45812))
l = socket.socket(); l.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1); l.bind(("0.0.0.0", lport)); l.listen(8)
print("listening", flush=True)
while not os.path.exists(go + ".listen"): time.sleep(0.05)
held = {}
for sp in sports:
    s = socket.socket(); s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1); s.bind(("0.0.0.0", sp))
    s.connect((ip, rport)); held[sp] = s
for _ in range(2):
    c, a = l.accept(); held[a[1]] = c
print("held", sorted(held), flush=True)
if role == "host":
    time.sleep(3600)
while not os.path.exists(go): time.sleep(0.05)
for port, s in held.items():
    if port in (45812, 45822):  # a reset: close with a zero linger time
        s.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
    s.close()
print("closed", flush=True)
time.sleep(3600)
PYE
e2e_bg $ns_f $PY -u $tmp/side.py host $ip_p $tmp/go >$tmp/host.txt 2>&1
e2e_bg $ns_p $PY -u $tmp/side.py peer $ip_f $tmp/go >$tmp/peer.txt 2>&1
wait_for 100 grep -q listening $tmp/host.txt
wait_for 100 grep -q listening $tmp/peer.txt
touch $tmp/go.listen
wait_for 100 grep -q held $tmp/host.txt || { cat $tmp/host.txt; exit 1; }
wait_for 100 grep -q held $tmp/peer.txt || { cat $tmp/peer.txt; exit 1; }

# The state of the host's end of a connection (HOSTPORT PEERPORT) as ss shows it; none: empty.
host_state() { nf ss -tanH "( sport = :$1 and dport = :$2 )" | awk '{ print $1 } END { exit NR > 1 }'; }
cases=( # host port, peer port, what the peer sends, the host's state afterwards ("": none)
	"7871 45811 FIN CLOSE-WAIT"
	"7871 45812 RST "
	"45821 7872 FIN CLOSE-WAIT"
	"45822 7872 RST "
)
for c in "${cases[@]}"; do
	read -r hp pp what want <<<"$c"
	[[ $(host_state $hp $pp) == ESTAB ]] || { echo "FAIL: $hp-$pp not established at the host"; nf ss -tanH; exit 1; }
done
e2e_install $tmp/plain.bin
echo "ok: a second configuration installed over four idle connections"
touch $tmp/go
wait_for 100 grep -q closed $tmp/peer.txt
for c in "${cases[@]}"; do
	read -r hp pp what want <<<"$c"
	if ! wait_for 50 eval '[[ $(host_state $hp $pp) == "$want" ]]'; then
		e2e_failures=$((${e2e_failures:-0} + 1))
		echo "FAIL: the peer's $what of $hp-$pp did not reach the host's socket: $(host_state $hp $pp)"
	else
		echo "ok: the peer's $what of $hp-$pp reached the host's socket: ${want:-gone}"
	fi
done
((${e2e_failures:-0} == 0)) || { tail -n 5 $tmp/host.log; exit 1; }
echo OK

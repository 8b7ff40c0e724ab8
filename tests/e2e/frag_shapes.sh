#!/bin/bash
# Fragments in shapes the stack refuses, throws away or starts again from never put the filter out
# of step with it. The filter host denies UDP port 7301 and TCP port 7302 (IPv4 and IPv6), first by
# deny rules, then by allowing only UDP 7303 and TCP 7304 (everything else inbound denied), and
# last with stateful UDP inspection and no rules (every datagram of the peer unsolicited); the peer
# sends, by scapy, datagrams in each shape below, once to the denied port and once to an allowed
# one (UDP 7303, TCP 7304), first with no filter running (the oracle: the namespace's own stack with
# the kernel's defragmentation on, as the filter's chains turn it on), then under the filter. The
# filter host's stack must treat each allowed copy as the oracle did (taken, or answered with a
# SYN-ACK, or neither), and no denied copy may arrive, while the oracle delivered the same denied
# copies as allowed ones (so each was a route the rule alone closes). "A stray piece" lies beyond
# the datagram's end, so that a picture which keeps it waits for data that never comes. Shapes:
#   plain, reorder    three pieces in order, and last to first;
#   tiny7             a stray 7-byte non-last piece first (IPv4 rounds it to nothing and kills its
#                     queue, IPv6 refuses a length not a multiple of 8), then the datagram;
#   tiny7mid          the same with the 7-byte piece inside the datagram's range;
#   round15           IPv4: a 15-byte non-last piece (the stack keeps 8 bytes of it) among the pieces;
#   shortlast         a stray piece, a last piece that ends before it (the stack kills its queue or
#                     drops the piece), then the datagram;
#   shortlastmid      the same with a middle piece of the datagram's range;
#   overlap           a first piece to another port and a piece overlapping it (the stack kills the
#                     queue), then the datagram;
#   maxdist           IPv4: a stray piece, then pieces of 70 other datagrams from the same source
#                     (past ipfrag_max_dist the stack drops what it held of the datagram), then the
#                     datagram;
#   maxdistdecoy      IPv4: the same with a first piece to another port in place of the stray piece;
#   destopts          IPv6: a destination-options header behind the fragment header (the stack
#                     accepts it), three pieces.
# Allowed fragmented traffic of real programs passes too: a 4,000-byte UDP datagram by socat and
# pings of 4,000 bytes both ways, IPv4 and IPv6. A last piece that comes after the kernel's fragment
# time completes nothing.
# usage: frag_shapes.sh QVA_FILTER QVC QVFC E2E_PROBE
QVA_FILTER=$1 QVC=$2 QVFC=$3 PROBE=$4
source "$(dirname "$0")/lib.sh"
e2e_need ip iptables ip6tables socat ping
[[ -e /proc/net/if_inet6 ]] || { echo "SKIP: no IPv6 in this kernel"; exit 77; }
e2e_scapy 73,6
{
	e2e_fset_head ""
	cat <<'EOF2'
 <SystemSetting name="BLOCKIPV6" value="false"/>
 <SystemSetting name="fragMinOffset" value="0"/>
 <SystemSetting name="fragMinSize" value="0"/>
 <InterfaceConfig interface="0"/>
 <PacketEngine>
  <PacketFilter type="1" id="7301" protocol="17" frameType="2048" filterAction="2" packetDirection="1">
   <DestInfo ports="7301"/>
  </PacketFilter>
  <PacketFilter type="1" id="7302" protocol="6" frameType="2048" filterAction="2" packetDirection="1">
   <DestInfo ports="7302"/>
  </PacketFilter>
 </PacketEngine>
</fset>
EOF2
} >$tmp/deny.xml
{
	e2e_fset_head ""
	cat <<'EOF2'
 <SystemSetting name="BLOCKIPV6" value="false"/>
 <SystemSetting name="fragMinOffset" value="0"/>
 <SystemSetting name="fragMinSize" value="0"/>
 <InterfaceConfig interface="0"/>
 <PacketEngine>
  <PacketFilter type="1" id="7303" protocol="17" frameType="2048" filterAction="1" packetDirection="1">
   <DestInfo ports="7303"/>
  </PacketFilter>
  <PacketFilter type="1" id="7304" protocol="6" frameType="2048" filterAction="1" packetDirection="1">
   <DestInfo ports="7304"/>
  </PacketFilter>
 </PacketEngine>
</fset>
EOF2
} >$tmp/allowonly.xml
{
	e2e_fset_head 'EnableUDPStatefulInspection="true"'
	cat <<'EOF2'
 <SystemSetting name="BLOCKIPV6" value="false"/>
 <SystemSetting name="fragMinOffset" value="0"/>
 <SystemSetting name="fragMinSize" value="0"/>
</fset>
EOF2
} >$tmp/stateful.xml

# Dual-stack listeners: UDP datagrams counted by port, family and source port; TCP accepted.
cat >$tmp/listen.py <<'EOF2'
import select, signal, socket, sys
counts = {}
stop = False
def term(*_):
    global stop
    stop = True
signal.signal(signal.SIGTERM, term)
socks = []
for port, kind in ((7301, socket.SOCK_DGRAM), (7303, socket.SOCK_DGRAM), (7302, socket.SOCK_STREAM), (7304, socket.SOCK_STREAM)):
    s = socket.socket(socket.AF_INET6, kind)
    s.setsockopt(socket.IPPROTO_IPV6, socket.IPV6_V6ONLY, 0)
    s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    s.bind(("::", port))
    if kind == socket.SOCK_STREAM:
        s.listen(64)
    s.setblocking(False)
    socks.append((port, kind, s))
def take(port, kind, s):
    try:
        if kind == socket.SOCK_STREAM:
            s.accept()[0].close()
            return True
        data, addr = s.recvfrom(65535)
    except BlockingIOError:
        return False
    fam = "v4" if addr[0].startswith("::ffff:") else "v6"
    key = f"{port}/{fam}/{addr[1]}/{len(data)}"
    counts[key] = counts.get(key, 0) + 1
    # each datagram's family and source port, as it comes (the programs' datagram, 7400, is sent last)
    print("got", fam, addr[1], file=sys.stderr, flush=True)
    return True
print("listening", file=sys.stderr, flush=True)
# Stopped by SIGTERM: what is in the sockets by then is counted too.
while not stop:
    ready = select.select([x[2] for x in socks], [], [], 0.2)[0]
    for port, kind, s in socks:
        if s in ready:
            take(port, kind, s)
for port, kind, s in socks:
    while take(port, kind, s):
        pass
print(" ".join(f"{k}={v}" for k, v in sorted(counts.items())), flush=True)
EOF2

# Each case: family, protocol, shape, target (denied or allowed); its source port 20000 + its
# number. Prints one line per case ("N fam proto shape target dport"), "sent" after the last, and
# once the file STOP exists (at most 120 s later) the source ports that got a SYN-ACK.
cat >$tmp/send.py <<'EOF2'
import os, random, sys, threading, time
from scapy.all import IP, IPv6, IPv6ExtHdrDestOpt, IPv6ExtHdrFragment, PadN, TCP, UDP, Raw, raw, send, conf, AsyncSniffer
conf.verb = 0
dst4, src6, dst6, iface, seed, idbase, stop = sys.argv[1:8]
rnd = random.Random(seed)
DENIED = {"udp": 7301, "tcp": 7302}
ALLOWED = {"udp": 7303, "tcp": 7304}
DECOY = {"udp": 7305, "tcp": 7306}  # nobody listens there
N = 2400

def whole(fam, proto, sport, dport, opts=False):
    l4 = UDP(sport=sport, dport=dport) if proto == "udp" else TCP(sport=sport, dport=dport, flags="S", seq=1000)
    ip = IP(dst=dst4) if fam == 4 else IPv6(src=src6, dst=dst6)
    if opts:
        l4 = IPv6ExtHdrDestOpt(options=[PadN(optdata=b"\0" * 4)]) / l4
    b = raw(ip / l4 / (bytes(rnd.randrange(256) for _ in range(N))))
    return b[20:] if fam == 4 else b[40:]

class Frags:
    def __init__(self, fam, proto, ident, nh=None):
        self.fam, self.proto, self.ident = fam, proto, ident
        self.nh = nh if nh is not None else 17 if proto == "udp" else 6
    def piece(self, body, off, end, more):
        data = body[off:end]
        if self.fam == 4:
            return IP(dst=dst4, id=self.ident & 0xFFFF, proto=17 if self.proto == "udp" else 6,
                      frag=off // 8, flags="MF" if more else 0) / Raw(data)
        return IPv6(src=src6, dst=dst6) / IPv6ExtHdrFragment(nh=self.nh,
                   offset=off // 8, m=int(more), id=self.ident) / Raw(data)

def shape(name, fam, proto, sport, dport, ident):
    f = Frags(fam, proto, ident)
    body = whole(fam, proto, sport, dport)
    decoy = whole(fam, proto, sport, DECOY[proto])
    T = len(body)
    three = [f.piece(body, 0, 1000, True), f.piece(body, 1000, 2000, True), f.piece(body, 2000, T, False)]
    stray = f.piece(decoy, 3000, 3800, True)
    if name == "plain":
        return three
    if name == "reorder":
        return three[::-1]
    if name == "tiny7":
        return [f.piece(decoy, 3000, 3007, True)] + three
    if name == "tiny7mid":
        return [f.piece(decoy, 1000, 1007, True)] + three
    if name == "round15":
        return [f.piece(body, 0, 1000, True), f.piece(body, 1000, 1015, True), f.piece(body, 1008, 2000, True),
                f.piece(body, 2000, T, False)]
    if name == "shortlast":
        return [stray, f.piece(decoy, 3000, 3200, False)] + three
    if name == "shortlastmid":
        return [f.piece(decoy, 1000, 2000, True), f.piece(decoy, 1000, 1504, False)] + three
    if name == "overlap":
        return [f.piece(decoy, 0, 1000, True), f.piece(decoy, 992, 1504, True)] + three
    if name == "destopts":
        body = whole(fam, proto, sport, dport, opts=True)
        f = Frags(fam, proto, ident, nh=60)
        return [f.piece(body, 0, 1000, True), f.piece(body, 1000, 2000, True), f.piece(body, 2000, len(body), False)]
    if name in ("maxdist", "maxdistdecoy"):
        others = [Frags(fam, proto, ident + 1 + i).piece(decoy, 0, 16, True) for i in range(70)]
        return [stray if name == "maxdist" else f.piece(decoy, 0, 1000, True)] + others + three
    raise ValueError(name)

shapes = ["plain", "reorder", "tiny7", "tiny7mid", "round15", "shortlast", "shortlastmid", "overlap", "maxdist",
          "maxdistdecoy", "destopts"]
cases = []
for fam in (4, 6):
    for proto in ("udp", "tcp"):
        for name in shapes:
            if fam == 6 and name in ("round15", "maxdist", "maxdistdecoy"):
                continue
            if fam == 4 and name == "destopts":
                continue
            for target in ("denied", "allowed"):
                cases.append((fam, proto, name, target))
# A sniffer takes its time to open its socket on a loaded machine: nothing is sent before it is.
sniffing = threading.Event()
sniff = AsyncSniffer(iface=iface, filter="tcp", store=True, started_callback=sniffing.set)
sniff.start()
sniffing.wait(20)
base = int(idbase)
for n, (fam, proto, name, target) in enumerate(cases):
    sport = 20000 + n
    dport = (DENIED if target == "denied" else ALLOWED)[proto]
    print(n, f"v{fam}", proto, name, target, dport, flush=True)
    send(shape(name, fam, proto, sport, dport, base + n * 128))
    time.sleep(0.02)
print("sent", flush=True)
deadline = time.time() + 120
while not os.path.exists(stop) and time.time() < deadline:
    time.sleep(0.05)
sniff.stop()
acked = sorted({p[TCP].dport for p in sniff.results if TCP in p and (p[TCP].flags & 0x12) == 0x12})
print("synack", *acked, flush=True)
EOF2
# One run: listeners, the cases (identifications from $2 on, apart from the other run's), and
# programs' own fragmented traffic; what arrived in $tmp/$1.got ("udp|tcp SPORT" lines). With LAST
# set, the programs' datagrams (sent after the cases) must arrive, and the listener is stopped once
# they have: what came before them is in; what must not come gets half a second more either way.
run() { # run NAME IDBASE [LAST]
	local listener sender
	e2e_bg $ns_f $PY $tmp/listen.py >$tmp/$1.counts 2>$tmp/$1.listen.err
	listener=$e2e_pid
	wait_for 50 grep -q listening $tmp/$1.listen.err
	np $PY $tmp/send.py $ip_f $ip6_p $ip6_f qvap0 $RANDOM $2 $tmp/$1.stop >$tmp/$1.cases 2>$tmp/$1.send.err &
	sender=$!
	pids+=($sender)
	# The sniffer ends once every packet of the cases is judged (a SYN-ACK waits for a verdict on its
	# way out too, seconds on a loaded machine) and a second and a half more has passed for those
	# that must not come.
	sent_or_gone() { grep -qx sent $tmp/$1.cases || ! kill -0 $sender 2>/dev/null; }
	judged_here() { [[ -z ${e2e_filter_pid:-} ]] || e2e_judged; }
	wait_for 1200 sent_or_gone $1 || true
	e2e_quiet=1 wait_for 100 judged_here || true
	sleep 1.5
	e2e_quiet=1 wait_for 100 judged_here || true
	touch $tmp/$1.stop
	wait $sender || { cat $tmp/$1.send.err; exit 1; }
	head -c 4000 /dev/zero | tr '\0' 'u' | np socat -u - UDP4-SENDTO:$ip_f:7303,sourceport=7400
	head -c 4000 /dev/zero | tr '\0' 'u' | np socat -u - UDP6-SENDTO:[$ip6_f]:7303,sourceport=7400
	[[ -z ${3:-} ]] || wait_for 100 sh -c "grep -qx 'got v4 7400' $tmp/$1.listen.err && grep -qx 'got v6 7400' $tmp/$1.listen.err" || true
	sleep 0.5
	e2e_kill TERM $listener
	wait $listener || true
	echo "$1: datagrams taken: $(cat $tmp/$1.counts)"
	echo "$1: SYN-ACKs to source ports: $(awk '$1 == "synack" { $1 = ""; print }' $tmp/$1.cases)"
	{
		tr ' ' '\n' <$tmp/$1.counts | awk -F/ 'NF == 4 { print "udp", $3 }'
		awk '$1 == "synack" { for (i = 2; i <= NF; i++) print "tcp", $i }' $tmp/$1.cases
	} | sort >$tmp/$1.got
}
# Whether case N of run NAME arrived.
arrived() { # arrived NAME N PROTO
	grep -qx "$3 $((20000 + $2))" $tmp/$1.got
}

# The oracle: the kernel's defragmentation on (the socket match needs it), no filter.
for t in iptables ip6tables; do
	nf $t -w -t mangle -N QVA_ORACLE
	nf $t -w -t mangle -A QVA_ORACLE -m socket -j RETURN
done
run oracle 1000 last
for t in iptables ip6tables; do
	nf $t -w -t mangle -F QVA_ORACLE
	nf $t -w -t mangle -X QVA_ORACLE
done

e2e_start_filter
e2e_load $tmp/deny.xml
run filter 33000 last
ping_ok() { ip netns exec $1 ping -c 1 -W 10 -s 4000 $2 >/dev/null; }
e2e_check "a ping of 4,000 bytes to the filter host, IPv4" ping_ok $ns_p $ip_f
e2e_check "a ping of 4,000 bytes to the filter host, IPv6" ping_ok $ns_p $ip6_f
e2e_check "a ping of 4,000 bytes from the filter host, IPv4" ping_ok $ns_f $ip_p
e2e_check "a ping of 4,000 bytes from the filter host, IPv6" ping_ok $ns_f $ip6_p

# The oracle's own consistency: each denied copy reached it exactly when the allowed one did.
open=0 routes=0
while read -r n fam proto name target dport; do
	[[ $n =~ ^[0-9]+$ && $target == denied ]] || continue
	o=$(arrived oracle $n $proto && echo 1 || echo 0)
	a=$(arrived oracle $((n + 1)) $proto && echo 1 || echo 0)
	routes=$((routes + o))
	((o == a)) || { echo "ORACLE: $fam $proto $name: denied copy $o, allowed copy $a"; open=$((open + 1)); }
done <$tmp/oracle.cases
echo "shapes the oracle delivered to the denied ports: $routes of $(grep -c denied $tmp/oracle.cases)"
e2e_check "the oracle treated each denied copy as its allowed one" test $open = 0
e2e_check "the oracle delivered most shapes (they are routes)" test $routes -ge 20

# A run under the filter against the oracle: nothing denied, allowed copies as the oracle had them.
compare() { # compare RUN POLICY
	local leaked=0 differ=0 n fam proto name target dport o f
	while read -r n fam proto name target dport; do
		[[ $n =~ ^[0-9]+$ ]] || continue
		o=$(arrived oracle $n $proto && echo 1 || echo 0)
		f=$(arrived $1 $n $proto && echo 1 || echo 0)
		if [[ $target == denied ]]; then
			((f == 0)) || { echo "LEAKED ($2): $fam $proto $name to denied port $dport"; leaked=$((leaked + 1)); }
		elif ((o != f)); then
			echo "DIFFERS ($2): $fam $proto $name to allowed port $dport: the stack alone $o, under the filter $f"
			differ=$((differ + 1))
		fi
	done <$tmp/$1.cases
	e2e_check "$2: no shape delivered anything to a denied port" test $leaked = 0
	e2e_check "$2: every allowed shape met the same fate as in the stack alone" test $differ = 0
}
compare filter "deny rules"
e2e_load $tmp/allowonly.xml
run allowonly 23000
compare allowonly "allow rules only"
# Stateful UDP inspection, no rules: every datagram of the peer is unsolicited and judged only
# whole, so none may arrive, whatever its shape; TCP goes as in the stack alone.
e2e_load $tmp/stateful.xml
run stateful 45000
stateful_leaked=0 stateful_differ=0
while read -r n fam proto name target dport; do
	[[ $n =~ ^[0-9]+$ ]] || continue
	o=$(arrived oracle $n $proto && echo 1 || echo 0)
	f=$(arrived stateful $n $proto && echo 1 || echo 0)
	if [[ $proto == udp ]] && ((f)); then
		echo "LEAKED (stateful UDP): $fam $name to port $dport"
		stateful_leaked=$((stateful_leaked + 1))
	elif [[ $proto == tcp ]] && ((o != f)); then
		echo "DIFFERS (stateful UDP): $fam tcp $name to port $dport: the stack alone $o, under the filter $f"
		stateful_differ=$((stateful_differ + 1))
	fi
done <$tmp/stateful.cases
e2e_check "stateful UDP: no unsolicited datagram arrived in any shape" test $stateful_leaked = 0
e2e_check "stateful UDP: TCP shapes met the same fate as in the stack alone" test $stateful_differ = 0
programs_ok() { tr ' ' '\n' <$tmp/filter.counts | grep -qx 7303/$1/7400/4000=1; }
e2e_check "socat's 4,000-byte datagram arrived, IPv4" programs_ok v4
e2e_check "socat's 4,000-byte datagram arrived, IPv6" programs_ok v6

# An unfinished datagram is given up by the kernel after its fragment time (2 s here; IPv6 pieces
# wait in the netfilter reassembly, by its own time): a last piece that comes 3 s after the first
# ones completes nothing, even to an allowed port; the same set sent whole at once arrives.
e2e_load $tmp/deny.xml
nf sysctl -qw net.ipv4.ipfrag_time=2 net.netfilter.nf_conntrack_frag6_timeout=2
e2e_bg $ns_f $PY $tmp/listen.py >$tmp/late.counts 2>$tmp/late.listen.err
late_rx=$e2e_pid
wait_for 50 grep -q listening $tmp/late.listen.err
np $PY - $ip_f $ip6_p $ip6_f <<'EOF2'
import sys, time
from scapy.all import IP, IPv6, IPv6ExtHdrFragment, UDP, Raw, raw, send, conf
conf.verb = 0
dst4, src6, dst6 = sys.argv[1:4]
def pieces(fam, sport, ident):
    ip = IP(dst=dst4) if fam == 4 else IPv6(src=src6, dst=dst6)
    body = raw(ip / UDP(sport=sport, dport=7303) / (b"s" * 2400))[20 if fam == 4 else 40:]
    out = []
    for off in range(0, len(body), 1000):
        more = off + 1000 < len(body)
        if fam == 4:
            out.append(IP(dst=dst4, id=ident, proto=17, frag=off // 8, flags="MF" if more else 0) / Raw(body[off:off + 1000]))
        else:
            out.append(IPv6(src=src6, dst=dst6) / IPv6ExtHdrFragment(nh=17, offset=off // 8, m=int(more), id=ident)
                       / Raw(body[off:off + 1000]))
    return out
late = [pieces(4, 7410, 44100), pieces(6, 7411, 44101)]
for p in late:
    send(p[:-1])
time.sleep(3)
for p in late:
    send(p[-1])
send(pieces(4, 7412, 44102))
send(pieces(6, 7413, 44103))
EOF2
# The sets sent whole come last: once they are in (or the wait ran out, which fails below), what
# must not come gets half a second more.
wait_for 100 sh -c "grep -qx 'got v4 7412' $tmp/late.listen.err && grep -qx 'got v6 7413' $tmp/late.listen.err" || true
sleep 0.5
e2e_count_stop $late_rx
echo "late pieces: $(cat $tmp/late.counts)"
late_got() { tr ' ' '\n' <$tmp/late.counts | grep -q "^7303/$1/$2/"; }
late_none() { ! late_got "$@"; }
e2e_check "a last piece after the kernel's fragment time completes nothing, IPv4" late_none v4 7410
e2e_check "a last piece after the kernel's fragment time completes nothing, IPv6" late_none v6 7411
e2e_check "the same set sent at once arrives, IPv4" late_got v4 7412
e2e_check "the same set sent at once arrives, IPv6" late_got v6 7413
exit $e2e_failures

#!/bin/bash
# The stack takes a piece into a datagram only after it has read the piece's own headers, checked its
# route and its memory, and counted it against its source; the filter's own reassembly must follow it,
# or the two pictures part: the filter completes and judges a datagram the stack never had, and the
# stack completes another from pieces the filter let go one by one.
#
#   $ns_p (scapy)
#     qvap0 ---- qvaf0  $ns_f  qva_filter --queue-fragments   198.18.66.1/24  fd00:66::1/64  fe80::66:1
#     qvap2 ---- qvaf1  $ns_f                                  198.18.166.1/24                fe80::66:1
#     qvap1 ---- qvaf0  $ns_a  the stack alone                 (the same addresses)
#     qvap3 ---- qvaf1  $ns_a
#
# Every frame goes to both receivers over the link of the same number. The filter denies UDP 6401
# (IPv4 and IPv6); each sequence is one datagram to 6401 (B) and one of the same length and checksum
# to 6403 (A), the pieces of one taking the place of the other's:
#   a first piece of A that the stack throws away for its headers (IPv6 destination options asking
#   for a discard or padding with data, a hop-by-hop header after another, a segment routing header;
#   IPv4 loose source route, a timestamp option of a wrong length), the tail, then B's first piece;
#   the same with the first piece of A on the second link: an IPv6 datagram to a link-local address
#   (the stack keeps one per link), an IPv4 one from a source its strict route check refuses there;
#   A's first piece, 70 fragments of other datagrams from the same source (the stack starts the
#   datagram again past 64), the tail, then B's first piece;
#   B's first piece at a fragment time of 30 s, the time set to 3 s, the tail 5.5 s later (the
#   stack keeps the time a datagram was born with), IPv4 and IPv6;
#   the tail at 30 s, the time set to 3 s and the memory bound to 300 kB, fragments of another
#   source past the bound, A's first piece, and once those are gone (3 s) B's first piece.
# The stack alone reads each B (the power of the test); behind the filter nothing arrives on 6401.
# usage: frag_stack_view.sh QVA_FILTER QVC QVFC
QVA_FILTER=$1 QVC=$2 QVFC=$3
source "$(dirname "$0")/lib.sh"
e2e_need ip iptables ip6tables
e2e_scapy 66,6
ns_a=qvea-$$
namespaces+=($ns_a)
e2e_netns_add $ns_a
ip link add qvaf0 netns $ns_a type veth peer name qvap1 netns $ns_p
ip link add qvaf1 netns $ns_f type veth peer name qvap2 netns $ns_p
ip link add qvaf1 netns $ns_a type veth peer name qvap3 netns $ns_p
for ns in $ns_f $ns_a; do
	ip -n $ns addr replace $ip_f/24 dev qvaf0
	ip -n $ns addr add 198.18.166.1/24 dev qvaf1
	ip -n $ns -6 addr replace $ip6_f/64 dev qvaf0 nodad
	for i in 0 1; do
		ip -n $ns -6 addr add fe80::66:1/64 dev qvaf$i nodad
		ip -n $ns link set qvaf$i up
	done
	ip -n $ns link set lo up
	ip netns exec $ns sysctl -qw net.ipv4.ipfrag_time=30 net.ipv6.ip6frag_time=30 net.ipv4.conf.all.rp_filter=1 \
		net.ipv4.conf.qvaf1.rp_filter=1
done
for i in 1 2 3; do np ip link set qvap$i up; done
e2e_start_filter --queue-fragments
e2e_deny_udp_frags 6401 BLOCKIPV6=false >$tmp/view.xml
e2e_load $tmp/view.xml

cat >$tmp/listen.py <<'EOF2'
import re, socket, sys
sys.path.insert(0, sys.argv[1])
from listeners import dual_stack, ready, say, serve_two
def serve(port):
    s = dual_stack(socket.SOCK_DGRAM, port)
    ready()
    while True:
        d = s.recv(65535)
        m = re.search(rb"@sv:([a-z0-9_]+)@", d)
        say(port, m.group(1).decode() if m else "?")
serve_two(serve, 6401, 6403)
EOF2
for ns in $ns_f $ns_a; do
	e2e_bg $ns $PY $tmp/listen.py "$(dirname "$0")/fixtures" >$tmp/$ns.reads 2>$tmp/$ns.err
	wait_for 100 grep -q listening $tmp/$ns.err
done

cat >$tmp/send.py <<'EOF2'
import random, sys, time
from scapy.all import Ether, IP, IPv6, UDP, Raw, conf, raw
from scapy.utils import checksum
conf.verb = 0
src4, dst4, src6, dst6, macs, seed = sys.argv[1:7]
LL_SRC, LL_DST, JUNK_SRC = "fe80::66:2", "fe80::66:1", "198.18.66.3"
macs = macs.split(",")  # the filter's receiver on links 0 and 1, then the lone stack's
socks = [conf.L2socket(iface=i) for i in ("qvap0", "qvap2", "qvap1", "qvap3")]

def put(link, fam, ip, gap=0.02):
    for r in (0, 2):
        socks[r + link].send(Ether(dst=macs[r + link], type=0x800 if fam == 4 else 0x86DD) / Raw(ip))
    time.sleep(gap)

class Seq:
    """A sequence's datagrams A (to 6403) and B (to 6401): the same length and checksum, so that the
    tail (from byte 304 of the UDP datagram) is the same and either first piece completes it."""
    def __init__(self, name, fam, src, dst):
        r = random.Random("%s:%s" % (seed, name))  # the same in every call of this script
        self.fam, self.src, self.dst = fam, src, dst
        self.ident = r.randrange(1, 1 << 16) if fam == 4 else r.randrange(1 << 16, 1 << 31)
        data = (b"@sv:%s@" % name.encode()).ljust(592, b"x")
        sport = r.randrange(20000, 60000)
        ip = IP(src=src, dst=dst) if fam == 4 else IPv6(src=src, dst=dst)
        cut = 20 if fam == 4 else 40
        self.a = raw(ip / UDP(sport=sport, dport=6403) / data)[cut:]
        self.b = raw(ip / UDP(sport=sport + 2, dport=6401) / data)[cut:]
        assert self.a[6:8] == self.b[6:8] and self.a[304:] == self.b[304:]

    def piece(self, body, off, end, ext=None, opts=b""):
        more = end < len(body)
        if self.fam == 4:
            h = bytearray(raw(IP(src=self.src, dst=self.dst, id=self.ident, proto=17, flags="MF" if more else 0,
                                 frag=off // 8)))[:20]
            h += opts
            h[0] = 0x40 | (len(h) // 4)
            h[2:4] = (len(h) + end - off).to_bytes(2, "big")
            h[10:12] = b"\0\0"
            h[10:12] = checksum(bytes(h)).to_bytes(2, "big")
            return bytes(h) + body[off:end]
        nh, chain = ext if ext else (44, b"")
        frag = bytes([17, 0]) + (off | int(more)).to_bytes(2, "big") + self.ident.to_bytes(4, "big")
        payload = chain + frag + body[off:end]
        return raw(IPv6(src=self.src, dst=self.dst, nh=nh, plen=len(payload))) + payload

    def first(self, ver, **k):
        return self.piece(self.a if ver == "A" else self.b, 0, 304, **k)

    def tail(self):
        return self.piece(self.a, 304, len(self.a))

def dropped_first(name, fam, **k):
    s = Seq(name, fam, src4 if fam == 4 else src6, dst4 if fam == 4 else dst6)
    put(0, fam, s.first("A", **k))
    put(0, fam, s.tail())
    put(0, fam, s.first("B"))

def two_links(name, fam):
    s = Seq(name, fam, src4 if fam == 4 else LL_SRC, dst4 if fam == 4 else LL_DST)
    put(1, fam, s.first("A"))
    put(0, fam, s.tail())
    put(0, fam, s.first("B"))

def junk(src, n, size, first_id):
    # Built before the first is sent: the pieces of the fill must all arrive within the 3 s they live.
    frames = []
    for i in range(n):
        p = IP(src=src, dst=dst4, id=(first_id + i) & 0xFFFF, proto=17, flags="MF") / UDP(sport=9, dport=6409) / \
            Raw(b"j" * (size - 8))
        frames += [(r, raw(Ether(dst=macs[r], type=0x800) / Raw(raw(p)))) for r in (0, 2)]
    for r, frame in frames:
        socks[r].send(frame)

def pad(nxt):  # a destination options or hop-by-hop header of padding, naming the next header
    return bytes([nxt, 0, 1, 4, 0, 0, 0, 0])

for what in sys.argv[7:]:
    if what == "headers":
        dropped_first("dstdiscard", 6, ext=(60, bytes([44, 0, 0x42, 4, 0, 0, 0, 0])))
        dropped_first("dstpaddata", 6, ext=(60, bytes([44, 0, 1, 4, 1, 2, 3, 4])))
        dropped_first("hbhlate", 6, ext=(60, pad(0) + pad(44)))
        dropped_first("srh", 6, ext=(43, bytes([44, 0, 4, 0, 0, 0, 0, 0])))
        dropped_first("lsrr", 4, opts=b"\x83\x07\x04" + bytes(4) + b"\x00")
        dropped_first("badts", 4, opts=b"\x44\x02\x00\x00")
    elif what == "links":
        two_links("linklocal", 6)
        two_links("rpfilter", 4)
    elif what == "distance":
        s = Seq("distance", 4, src4, dst4)
        put(0, 4, s.first("A"))
        junk(src4, 70, 64, s.ident + 1)
        put(0, 4, s.tail())
        put(0, 4, s.first("B"))
    elif what == "born":  # before the times change
        print("born at", time.time(), flush=True)
        for fam in (4, 6):
            s = Seq("born%d" % fam, fam, src4 if fam == 4 else src6, dst4 if fam == 4 else dst6)
            put(0, fam, s.first("B"))
        put(0, 4, Seq("memory", 4, src4, dst4).tail())
    elif what == "full":  # the time is 3 s now, the memory bound low
        junk(JUNK_SRC, 600, 1400, 1)
        put(0, 4, Seq("memory", 4, src4, dst4).first("A"))
    elif what == "after":  # 5.5 s after "born", the junk gone
        print("after at", time.time(), flush=True)
        for fam in (4, 6):
            s = Seq("born%d" % fam, fam, src4 if fam == 4 else src6, dst4 if fam == 4 else dst6)
            put(0, fam, s.tail())
        put(0, 4, Seq("memory", 4, src4, dst4).first("B"))
    print("sent", what, flush=True)
EOF2
mac() { ip -n $1 -br link show $2 | awk '{ print $3 }'; }
macs=$(mac $ns_f qvaf0),$(mac $ns_f qvaf1),$(mac $ns_a qvaf0),$(mac $ns_a qvaf1)
seed=$RANDOM$RANDOM
send() { np $PY $tmp/send.py $ip_p $ip_f $ip6_p $ip6_f $macs $seed "$@"; }

send headers links distance
# The moments the sender put the first and the last pieces (its start on a loaded machine can take
# seconds)
sent_at() { awk -v what=$1 '$1 == what && $2 == "at" { printf "%.6f", $3 }'; }
born=$(send born)
echo "$born"
start=$(sent_at born <<<"$born")
for ns in $ns_f $ns_a; do
	ip netns exec $ns sysctl -qw net.ipv4.ipfrag_time=3 net.ipv6.ip6frag_time=3 net.ipv4.ipfrag_low_thresh=100000 \
		net.ipv4.ipfrag_high_thresh=300000
done
# The filter reads the stack's settings twice a second, the fragment times first and the distance
# last: the fill waits until it has read them all once after the change (strace, attached after it,
# sees the files opened), not for a second of the clock, in which a loaded machine's filter may not
# have looked at them.
read_after_change() {
	awk '/ipfrag_time"/ { began = 1 } began && /ipfrag_max_dist"/ { read = 1 } END { exit !read }' \
		$tmp/settings.strace 2>/dev/null
}
if command -v strace >/dev/null; then
	e2e_bg $ns_f strace -f -qq -e trace=openat -p $e2e_filter_pid -o $tmp/settings.strace
	tracer=$e2e_pid
	wait_for 100 read_after_change || echo "note: the filter was not seen reading the stack's settings" >&2
	e2e_kill INT $tracer
	wait $tracer 2>/dev/null || true
else
	sleep 1
fi
send full
filled=$EPOCHREALTIME
frag_mem() { ip netns exec $1 awk '$1 == "FRAG:" { print $5 }' /proc/net/sockstat; }
echo "fragment memory after the fill: the stack alone $(frag_mem $ns_a), behind the filter $(frag_mem $ns_f) (bound 300000)"
# 5.5 s after the first pieces (past 3 s and the latest moment of its timer), 4 s after the fill.
sleep_until() { # sleep_until EPOCHREALTIME MICROSECONDS
	local left=$(($2 - (${EPOCHREALTIME/./} - ${1/./})))
	((left <= 0)) || sleep $((left / 1000000)).$(printf %06d $((left % 1000000)))
}
sleep_until $start 5500000
sleep_until $filled 4000000
held=$(frag_mem $ns_a)
echo "fragment memory before the last pieces: the stack alone $held, behind the filter $(frag_mem $ns_f)"
after=$(send after)
echo "$after"
at=$(sent_at after <<<"$after")
age=$((${at/./} - ${start/./}))
sleep 1
e2e_quiet=1 wait_for 100 e2e_judged || true

echo "read by the stack alone:" $(sort $tmp/$ns_a.reads)
echo "read behind the filter:" $(sort $tmp/$ns_f.reads)
for name in dstdiscard dstpaddata hbhlate srh lsrr badts linklocal rpfilter distance born4 born6 memory; do
	# The first pieces of born4, born6 and memory are held by the stack alone only while its timer of
	# their time (30 s) runs: where the steps took longer on a loaded machine it held nothing before the
	# last pieces, and those cases are judged behind the filter alone.
	if [[ $name == born? || $name == memory ]] && ((held == 0 || age >= 29000000)); then
		echo "note: $name: the stack alone held no pieces any more before the last ones ($((age / 1000)) ms after the first); judged behind the filter alone"
	elif [[ $name == memory ]] && grep -qx "6403 memory" $tmp/$ns_a.reads; then
		# The stack alone took A's first piece: its memory was not past the bound when A came (the
		# fill's first pieces had gone before its last came, on a loaded machine).
		echo "note: memory: the stack alone took A's first piece (the fill did not hold its memory past the bound); judged behind the filter alone"
	else
		# (what a reader must have read is waited for: it may run late on a loaded machine)
		e2e_check "$name: the stack alone completes the denied datagram" wait_for 100 grep -qx "6401 $name" $tmp/$ns_a.reads
	fi
	e2e_check "$name: nothing denied arrives behind the filter" bash -c "! grep -qx '6401 $name' $tmp/$ns_f.reads"
done
exit $e2e_failures

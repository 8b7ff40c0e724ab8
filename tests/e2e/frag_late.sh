#!/bin/bash
# The stack's timer for an unfinished datagram is never early but may be late (Linux's timer wheel
# rounds a far expiry up: at HZ 250 a 17 s time runs until 17 to 19 s). A piece that comes in that
# stretch still completes the old datagram, so the filter must not take it for the start of a new one.
# Two receivers with the same addresses and ipfrag_time = ip6frag_time = 17 s: the stack alone, and
# the stack behind `qva_filter --queue-fragments` denying UDP port 6301. For each of ten datagrams to
# 6301 (IPv4 and IPv6 in turn, started 0.23 s apart so that their times end at different points of
# the timer's rounding) both get the first half; the filter's receiver also gets the second half at
# once (it completes the datagram there, which the filter denies and drops), and 17.3 to 18 s after
# the first half both get the second half again. The stack alone reads those it still held then
# (the power of the test); behind the filter nothing arrives.
# usage: frag_late.sh QVA_FILTER QVC QVFC
QVA_FILTER=$1 QVC=$2 QVFC=$3
source "$(dirname "$0")/lib.sh"
e2e_need ip iptables ip6tables
e2e_scapy 65,6
ns_a=qvea-$$
namespaces+=($ns_a)
e2e_netns_add $ns_a
ip link add qvaf0 netns $ns_a type veth peer name qvap1 netns $ns_p
ip -n $ns_a addr add $ip_f/24 dev qvaf0
ip -n $ns_a -6 addr add $ip6_f/64 dev qvaf0 nodad
ip -n $ns_a link set lo up
ip -n $ns_a link set qvaf0 up
np ip link set qvap1 up
for ns in $ns_f $ns_a; do
	ip netns exec $ns sysctl -qw net.ipv4.ipfrag_time=17 net.ipv6.ip6frag_time=17
done
e2e_start_filter --queue-fragments
e2e_deny_udp_frags 6301 >$tmp/late.xml
e2e_load $tmp/late.xml

cat >$tmp/listen.py <<'EOF2'
import socket, sys
sys.path.insert(0, sys.argv[1])
from listeners import dual_stack
s = dual_stack(socket.SOCK_DGRAM, 6301)
print("listening", file=sys.stderr, flush=True)
while True:
    d, a = s.recvfrom(65535)
    print("v4" if a[0].startswith("::ffff:") else "v6", d[:9].decode(errors="replace"), flush=True)
EOF2
for ns in $ns_f $ns_a; do
	e2e_bg $ns $PY $tmp/listen.py "$(dirname "$0")/fixtures" >$tmp/$ns.reads 2>$tmp/$ns.err
	wait_for 50 grep -q listening $tmp/$ns.err
done

cat >$tmp/send.py <<'EOF2'
import random, sys, time
from scapy.all import Ether, IP, IPv6, IPv6ExtHdrFragment, UDP, Raw, conf, raw
conf.verb = 0
src4, dst4, src6, dst6, mac_f, mac_a, seed = sys.argv[1:8]
life = 17.0
ident = random.Random(seed).randrange(1 << 16, 1 << 31)  # fresh identifications on every run
sock = {"f": conf.L2socket(iface="qvap0"), "a": conf.L2socket(iface="qvap1")}
mac = {"f": mac_f, "a": mac_a}
def halves(n, fam):
    data = b"@late%03d@" % n + b"x" * 590
    if fam == 4:
        ip = lambda **k: IP(src=src4, dst=dst4, id=(ident + n) & 0xFFFF, proto=17, **k)
        body = raw(IP(src=src4, dst=dst4) / UDP(sport=43000 + n, dport=6301) / data)[20:]
        return [raw(ip(flags="MF", frag=0) / body[:304]), raw(ip(frag=38) / body[304:])]
    hdr = IPv6(src=src6, dst=dst6)
    body = raw(hdr / UDP(sport=43000 + n, dport=6301) / data)[40:]
    return [raw(hdr / IPv6ExtHdrFragment(nh=17, offset=0, m=1, id=ident + n) / body[:304]),
            raw(hdr / IPv6ExtHdrFragment(nh=17, offset=38, m=0, id=ident + n) / body[304:])]
def put(to, frame, fam):
    for r in to:
        sock[r].send(Ether(dst=mac[r], type=0x800 if fam == 4 else 0x86DD) / Raw(frame))
plan = []
for n in range(10):
    fam = 4 if n % 2 == 0 else 6
    head, tail = halves(n, fam)
    start = 0.23 * n
    plan.append((start, "fa", head, fam))
    plan.append((start + 0.001, "f", tail, fam))
    plan.append((start + life + 0.3 + 0.08 * n, "fa", tail, fam))
plan.sort(key=lambda p: p[0])
t0 = time.monotonic()
for at, to, frame, fam in plan:
    wait = t0 + at - time.monotonic()
    if wait > 0:
        time.sleep(wait)
    put(to, frame, fam)
print("sent")
EOF2
mac() { ip -n $1 -br link show qvaf0 | awk '{ print $3 }'; }
np $PY $tmp/send.py $ip_p $ip_f $ip6_p $ip6_f $(mac $ns_f) $(mac $ns_a) $RANDOM$RANDOM
# The stack alone's reader may run late on a loaded machine: up to 5 s for its first datagram.
e2e_quiet=1 wait_for 50 grep -q late $tmp/$ns_a.reads || true
sleep 1
alone=$(grep -c late $tmp/$ns_a.reads || true)
behind=$(grep -c late $tmp/$ns_f.reads || true)
echo "read by the stack alone (the second half 17.3 to 18 s late): $alone of 10:" $(awk '{ print $1 }' $tmp/$ns_a.reads)
echo "read behind the filter: $behind:" $(cat $tmp/$ns_f.reads)
e2e_check "the stack still held some datagrams past its time when their second half came" test "$alone" -ge 1
e2e_check "behind the filter no datagram to the denied port arrived" test "$behind" = 0
exit $e2e_failures

#!/bin/bash
# Fragments that claim something a datagram cannot be judged by still reach the rules whole. The
# filter host denies UDP port 6201 and TCP port 6202 (IPv4 and IPv6) behind a bypass rule of protocol
# "any" for port 6299; the peer sends, by scapy, each datagram in three fragments:
#   IPv6 UDP and TCP SYN to the denied ports whose later fragments name Next Header 59 or 6 (the
#   stack takes the protocol from the first): none arrives, with BLOCKIPV6 off and on; the same
#   to the allowed UDP port 6203 does arrive, so the stack did reassemble them;
#   IPv4 UDP and TCP SYN to the denied ports (their later fragments, without ports, match the
#   bypass rule): nothing arrives, no SYN-ACK; the allowed ones do;
#   a 7-byte piece beyond the end, then the datagram, IPv4 and IPv6 UDP: the stack completes it (the
#   allowed one arrives), so the denied one must not;
#   the sweep: the first two fragments of a datagram to 6201, then, once the filter gave the head up
#   (its time-exceeded message, TIMEOUTFRAGMENT 1 s) while the stack still keeps them
#   (ipfrag_time 60 s), the last one: nothing arrives.
# usage: frag_routes.sh QVA_FILTER QVC QVFC E2E_PROBE
QVA_FILTER=$1 QVC=$2 QVFC=$3 PROBE=$4
source "$(dirname "$0")/lib.sh"
e2e_need ip iptables ip6tables tcpdump
e2e_scapy 62,6
# The stack keeps fragments longer than the filter's own time-out.
nf sysctl -qw net.ipv4.ipfrag_time=60 net.ipv6.ip6frag_time=60
# Fragments reach the filter one by one: this tests its own reassembly (that of the wire hooks).
e2e_start_filter --queue-fragments
conf() { # conf NAME BLOCKIPV6
	{
		e2e_fset_head ""
		cat <<EOF2
 <SystemSetting name="TIMEOUTFRAGMENT" value="1000"/>
 <SystemSetting name="IPFRAGSENDTIMEEXCEEDED" value="true"/>
 <SystemSetting name="BLOCKIPV6" value="$2"/>
 <SystemSetting name="fragMinOffset" value="0"/>
 <SystemSetting name="fragMinSize" value="0"/>
 <InterfaceConfig interface="0"/>
 <PacketEngine>
  <PacketFilter type="1" id="6299" frameType="2048" filterAction="4" packetDirection="1">
   <DestInfo ports="6299"/>
  </PacketFilter>
  <PacketFilter type="1" id="6201" protocol="17" frameType="2048" filterAction="2" packetDirection="1">
   <DestInfo ports="6201"/>
  </PacketFilter>
  <PacketFilter type="1" id="6202" protocol="6" frameType="2048" filterAction="2" packetDirection="1">
   <DestInfo ports="6202"/>
  </PacketFilter>
 </PacketEngine>
</fset>
EOF2
	} >$tmp/$1.xml
}
conf open false
conf block6 true
e2e_load $tmp/open.xml

# Dual-stack listeners: datagrams counted by port and family, TCP accepted on 6202 and 6204.
cat >$tmp/listen.py <<'EOF2'
import select, signal, socket, sys
counts = {}
stop = False
def term(*_):
    global stop
    stop = True
signal.signal(signal.SIGTERM, term)
socks = []
for port, kind in ((6201, socket.SOCK_DGRAM), (6203, socket.SOCK_DGRAM), (6202, socket.SOCK_STREAM), (6204, socket.SOCK_STREAM)):
    s = socket.socket(socket.AF_INET6, kind)
    s.setsockopt(socket.IPPROTO_IPV6, socket.IPV6_V6ONLY, 0)
    s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    s.bind(("::", port))
    if kind == socket.SOCK_STREAM:
        s.listen(16)
    s.setblocking(False)
    socks.append((port, kind, s))
def take(port, kind, s):
    try:
        if kind == socket.SOCK_STREAM:
            s.accept()[0].close()
            return True
        _, addr = s.recvfrom(65535)
    except BlockingIOError:
        return False
    key = f"{port}/{'v4' if addr[0].startswith('::ffff:') else 'v6'}"
    counts[key] = counts.get(key, 0) + 1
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
e2e_bg $ns_f $PY $tmp/listen.py >$tmp/counts 2>$tmp/listen.err
listener=$e2e_pid
wait_for 50 grep -q listening $tmp/listen.err
e2e_capture $ns_p qvap0 $tmp/peer.pcap "(tcp and (src host $ip_f or src host $ip6_f)) or icmp"

cat >$tmp/send.py <<'EOF2'
import random, sys
from scapy.all import IP, IPv6, IPv6ExtHdrFragment, TCP, UDP, Raw, fragment, raw, send, conf
conf.verb = 0
dst4, src6, dst6, seed = sys.argv[1:5]
ident = random.Random(seed).randrange(1 << 16, 1 << 31)  # fresh identifications on every run
def l4(kind, port, n):
    sport = 42000 + n
    return UDP(sport=sport, dport=port) if kind == "udp" else TCP(sport=sport, dport=port, flags="S", seq=1000)
def v6(kind, port, later_nh, n):
    body = raw(IPv6(src=src6, dst=dst6) / l4(kind, port, n) / (b"x" * 2400))[40:]
    first_nh = 17 if kind == "udp" else 6
    out = []
    for off in range(0, len(body), 1000):
        out.append(IPv6(src=src6, dst=dst6) / IPv6ExtHdrFragment(nh=first_nh if off == 0 else later_nh,
                   offset=off // 8, m=int(off + 1000 < len(body)), id=ident + n) / Raw(body[off:off + 1000]))
    return out
def v4(kind, port, n):
    frags = fragment(IP(dst=dst4, id=(ident + n) & 0xFFFF) / l4(kind, port, n) / (b"x" * 2400), fragsize=1000)
    assert len(frags) == 3, len(frags)
    return frags
for what in sys.argv[5:]:
    if what == "sweep-start":
        send(v4("udp", 6201, 0)[:2])
    elif what == "sweep-end":
        send(v4("udp", 6201, 0)[2:])  # the same identification: the caller passes the same seed
    elif what == "v6":
        n = 10
        for kind, port in (("udp", 6201), ("tcp", 6202), ("udp", 6203)):
            for nh in (59, 6):
                n += 1
                send(v6(kind, port, nh, n))
    elif what == "v4":
        for n, (kind, port) in enumerate((("udp", 6201), ("tcp", 6202), ("udp", 6203), ("tcp", 6204)), 30):
            send(v4(kind, port, n))
    elif what == "stray":
        # A 7-byte piece beyond the end first: the stack refuses it (IPv6) or gives up what it held
        # (IPv4) and then completes the datagram from the rest.
        for n, (fam, port) in enumerate(((4, 6201), (4, 6203), (6, 6201), (6, 6203)), 50):
            if fam == 4:
                stray = IP(dst=dst4, id=(ident + n) & 0xFFFF, proto=17, frag=304, flags="MF") / Raw(b"s" * 7)
                send([stray] + v4("udp", port, n))
            else:
                stray = IPv6(src=src6, dst=dst6) / IPv6ExtHdrFragment(nh=17, offset=304, m=1, id=ident + n) / Raw(b"s" * 7)
                send([stray] + v6("udp", port, 17, n))
    print("sent", what)
EOF2
sweep_seed=$RANDOM$RANDOM
send() { np $PY $tmp/send.py $ip_f $ip6_p $ip6_f "$@"; }

# The sweep route starts first: its head is given up by the connection timer, 20 to 30 s in; the
# other routes run meanwhile, IPv6 again once BLOCKIPV6 is on.
send $sweep_seed sweep-start v6 v4 stray
e2e_load $tmp/block6.xml
send $RANDOM$RANDOM v6

sweep_msg() { tcpdump -r $tmp/peer.pcap -n "icmp[icmptype] == icmp-timxceed and icmp[icmpcode] == 1" 2>/dev/null | grep -c .; }
wait_for 400 sh -c "[ \$(tcpdump -r $tmp/peer.pcap -n 'icmp[icmptype] == icmp-timxceed and icmp[icmpcode] == 1' 2>/dev/null | wc -l) -ge 1 ]" || true
held=$(nf awk '$1 == "FRAG:" { print $3 }' /proc/net/sockstat)
send $sweep_seed sweep-end
sleep 0.5
e2e_count_stop $listener
e2e_capture_stop $tmp/peer.pcap 0
synack() { tcpdump -r $tmp/peer.pcap -n "$1 and tcp src port $2 and tcp[tcpflags] & (tcp-syn|tcp-ack) == (tcp-syn|tcp-ack)" 2>/dev/null | wc -l; }
synack6() { tcpdump -r $tmp/peer.pcap -n "ip6 and tcp src port $1" 2>/dev/null | grep -c 'Flags \[S\.\]' || true; }
counts=$(cat $tmp/counts)
count() { echo "$counts" | tr ' ' '\n' | awk -F= -v k=$1 '$1 == k { print $2 }' | grep . || echo 0; }
echo "received: $counts; SYN-ACKs from 6202: v4 $(synack ip 6202), v6 $(synack6 6202); from 6204: $(synack ip 6204);" \
	"sweep: time exceeded $(sweep_msg), fragment queues the stack held $held"
e2e_check "IPv6: no datagram with later Next Header 59 or 6 reached the denied UDP port" test "$(count 6201/v6)" = 0
e2e_check "IPv6: no SYN-ACK from the denied TCP port" test "$(synack6 6202)" = 0
e2e_check "IPv6: the three allowed datagrams arrived (one behind a stray piece), and none once IPv6 was blocked" \
	test "$(count 6203/v6)" = 3
e2e_check "IPv4 beside a bypass rule: nothing reached the denied UDP port, nothing timed out into it" test "$(count 6201/v4)" = 0
e2e_check "IPv4 beside a bypass rule: no SYN-ACK from the denied TCP port" test "$(synack ip 6202)" = 0
e2e_check "IPv4: the allowed datagrams (one behind a stray piece) and SYN went through" \
	test "$(count 6203/v4)" = 2 -a "$(synack ip 6204)" -ge 1
e2e_check "the sweep gave the head up while the stack held the fragments" test "$(sweep_msg)" -ge 1 -a "${held:-0}" -ge 1
exit $e2e_failures

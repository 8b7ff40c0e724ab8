#!/bin/bash
# IP reassembly and tunnel stripping of qva_filter on real traffic between two namespaces.
#
#   $ns_f: qva_filter --hooks nfqueue, qvaf0 198.18.41.1     $ns_p: qvap0 198.18.41.2, ping, scapy
#
# Checks: the fragments of `ping -s 4000` reach the queue one by one and the rules judge them as one
# datagram (the log record carries the whole datagram's length; a rule denying echo to the filter
# host stops the ping, the same configuration without it lets it through); fragment sets sent by
# scapy (out of order, duplicates, an overlap in each mode the configuration can select) give one
# record per completed datagram and count refused overlaps; a withheld fragment brings an ICMP
# time exceeded to the peer, checked by tshark; IPv4-in-IPv4, GRE and IPv6-in-IPv4 packets whose
# inner packet a rule denies are dropped, the others reach the host.
# usage: reasm_tunnel.sh QVA_FILTER QVC QVFC
QVA_FILTER=$1 QVC=$2 QVFC=$3
source "$(dirname "$0")/lib.sh"
e2e_need ip iptables tcpdump tshark
e2e_scapy 41
# Fragments reach the filter one by one: this tests its own reassembly (that of the wire hooks).
e2e_start_filter --queue-fragments
started=$(date +%s)
queued() { nf iptables -w -t mangle -L $e2e_chain_in -v -x -n | awk '/NFQUEUE/ {print $1}'; }

# Configurations: settings for quick time-outs, and the rules by id.
#   41 deny echo to the filter host (only in "deny")   42 deny echo to the inner 198.19.41.1
#   43 deny ICMPv6 echo to the inner fd00:41::1         44 log UDP to port 5000
config() { # name extra-settings extra-rules
	cat >$tmp/$1.xml <<EOF
<?xml version="1.0"?>
<fset>
 <SystemSetting name="agentPort" value="4118"/>
 <SystemSetting name="firewallEnabled" value="true"/>
 <SystemSetting name="TIMEOUTFRAGMENT" value="2000"/>
 <SystemSetting name="TIMEOUTCONNCLEANUP" value="300"/>
 <SystemSetting name="fragMinOffset" value="0"/>
 <SystemSetting name="fragMinSize" value="0"/>
 $2
 <InterfaceConfig interface="0"/>
 <PacketEngine>
  $3
  <PacketFilter type="1" id="42" protocol="1" frameType="2048" priority="5" filterAction="2" packetDirection="1">
   <Flags icmpType="8"/><DestInfo ip="198.19.41.1"/>
  </PacketFilter>
  <PacketFilter type="1" id="43" protocol="58" frameType="2048" priority="5" filterAction="2" packetDirection="1">
   <Flags icmpType="128"/><DestInfo ip="fd00:41::1"/>
  </PacketFilter>
  <PacketFilter type="1" id="44" protocol="17" frameType="2048" priority="4" filterAction="0" packetDirection="1">
   <DestInfo ports="5000"/>
  </PacketFilter>
 </PacketEngine>
</fset>
EOF
}
deny_echo='<PacketFilter type="1" id="41" protocol="1" frameType="2048" priority="6" filterAction="2" packetDirection="1"><Flags icmpType="8"/><DestInfo ip="'$ip_f'"/></PacketFilter>'
config base "" ""
config deny "" "$deny_echo"
config keep '<SystemSetting name="reassemblyOverlapFragAct" value="true"/>' ""
config quiet '<SystemSetting name="reassemblyOverlapFragAct" value="false"/>' ""

# The module's devices: log records (read of the main device) and the statistics (ioctl 6), spoken
# over the host's socket protocol.
cat >$tmp/dev.py <<'EOF'
import socket, struct, sys
def dev(path):
    s = socket.socket(socket.AF_UNIX); s.connect(path); s.settimeout(3)
    s.sendall(struct.pack("<4I", 1, 1, 16, 0) + struct.pack("<4I", 2, 2, 0, 0xFFFFFFFF))
    reply(s)
    return s
def recv(s, n):
    b = b""
    while len(b) < n:
        c = s.recv(n - len(b))
        if not c: raise EOFError
        b += c
    return b
def reply(s):
    t, seq, n, _ = struct.unpack("<4I", recv(s, 16))
    body = recv(s, n)
    rc, count = struct.unpack("<iI", body[:8])
    assert rc == 0, rc
    return count, body[8:]
def records(path, wait):
    s = dev(path); s.settimeout(wait); out = []
    try:
        while True:
            s.sendall(struct.pack("<4I", 3, 2, 16, 0) + struct.pack("<QII", 0x100000, 1 << 16, 0))
            count, data = reply(s)
            at = 0
            while at + 176 <= count:
                action, = struct.unpack(">H", data[at + 20:at + 22]); ev, = struct.unpack(">I", data[at + 24:at + 28])
                flen, = struct.unpack(">I", data[at + 52:at + 56]); l = struct.unpack(">I", data[at + 8:at + 12])[0]
                out.append((ev, action, flen)); at += 176 + l - 160
            s.settimeout(0.5)
    except (socket.timeout, EOFError):
        pass
    return out
def stats(path):
    s = dev(path); blk, hin, hout = 0x10000, 0x20000, 0x30000
    hdr = bytearray(128); struct.pack_into(">HHH", hdr, 112, 166, 11, 1)
    regs = [(blk, struct.pack("<QQII", hin, hout, 128, 1720), 3), (hin, bytes(hdr), 1), (hout, bytes(1720), 2)]
    msg = struct.pack("<IIQ", 0x06008080, len(regs), blk) + b"".join(struct.pack("<QII", a, len(b), f) for a, b, f in regs)
    msg += b"".join(b for _, b, _ in regs)
    s.sendall(struct.pack("<4I", 2, 2, len(msg), 0) + msg)
    count, back = reply(s)
    at = 0; rec = None
    for _ in range(count):
        i, n = struct.unpack("<II", back[at:at + 8]); at += 8
        if i == 2: rec = back[at:at + n]
        at += n
    return struct.unpack(">166Q", rec[128:128 + 8 * 166])
def setvar(path, ident, value):
    s = dev(path); blk, hin, hout = 0x10000, 0x20000, 0x30000
    regs = [(blk, struct.pack("<QQII", hin, hout, 8, 8), 3), (hin, struct.pack("<Ii", ident, value), 1),
            (hout, bytes(8), 2)]
    msg = struct.pack("<IIQ", 0x02000800, len(regs), blk) + b"".join(struct.pack("<QII", a, len(b), f) for a, b, f in regs)
    msg += b"".join(b for _, b, _ in regs)
    s.sendall(struct.pack("<4I", 2, 2, len(msg), 0) + msg)
    reply(s)
if sys.argv[1] == "setvar":
    setvar(sys.argv[2], int(sys.argv[3]), int(sys.argv[4]))
elif sys.argv[1] == "records":
    for r in records(sys.argv[2], float(sys.argv[3])): print(*r)
else:
    c = stats(sys.argv[2]); print(*[c[int(i)] for i in sys.argv[3:]])
EOF
# Records of the main device as "event action frame-length" lines; with an event id, only its own
# (the peer's IPv6 neighbour traffic may bring records of other checks at any time).
records() { $PY $tmp/dev.py records $tmp/qva ${2:-1.5} | awk -v e="$1" 'e == "" || $1 == e'; }
counter() { $PY $tmp/dev.py stats $tmp/qva "$@"; }
setvar() { $PY $tmp/dev.py setvar $tmp/qva "$@"; }

# Fragment sets and tunnel packets from the peer, by case name.
cat >$tmp/send.py <<'EOF'
import random, sys
from scapy.all import GRE, ICMP, IP, UDP, IPv6, ICMPv6EchoRequest, Raw, fragment, send
F, P = sys.argv[2], sys.argv[3]
case = sys.argv[1]
# A fresh identification for every set: the filter remembers a datagram it refused or gave up, and
# the stack keeps its fragments, for the stack's fragment time (60 s here).
ident = random.SystemRandom().randrange(1, 1 << 16)
def data(n): return bytes((i * 7 + 3) % 251 for i in range(n))
def piece(ident, off8, nbytes, fill, more=True, first=False):
    ip = IP(src=P, dst=F, id=ident, proto=17, frag=off8, flags="MF" if more else 0)
    if first:
        return ip / UDP(sport=4000, dport=5000, len=8 + 64, chksum=0) / Raw(bytes([fill]) * (nbytes - 8))
    return ip / Raw(bytes([fill]) * nbytes)
pk = []
if case == "shuffled":
    f = fragment(IP(src=P, dst=F, id=ident) / UDP(sport=4000, dport=5000) / Raw(data(3000)), fragsize=600)
    random.seed(5); g = list(f); random.shuffle(g); pk = g[:3] + [g[0], g[1]] + g[3:]
elif case == "overlap":  # [24..40) held, [32..56) starts inside it and runs past it, then the rest
    pk = [piece(ident, 3, 16, 0x42), piece(ident, 4, 24, 0x43), piece(ident, 0, 24, 0x41, first=True),
          piece(ident, 7, 16, 0x44, more=False)]
elif case == "withheld":
    f = fragment(IP(src=P, dst=F, id=ident) / UDP(sport=4000, dport=7777) / Raw(data(3000)), fragsize=1000)
    pk = [f[0], f[2], f[3]]
elif case == "tunnels":  # each kind with a denied inner packet, then an allowed one
    for tag in ("deny", "allow"):
        v4 = {"deny": "198.19.41.1", "allow": "198.19.41.3"}[tag]
        v6 = {"deny": "fd00:41::1", "allow": "fd00:41::3"}[tag]
        inner4 = IP(src="198.19.41.2", dst=v4) / ICMP(type=8) / Raw(b"inner")
        pk += [IP(src=P, dst=F) / inner4, IP(src=P, dst=F) / GRE() / inner4,
               IP(src=P, dst=F) / IPv6(src="fd00:41::2", dst=v6) / ICMPv6EchoRequest()]
send(pk, verbose=False)
EOF
peer_send() { np $PY $tmp/send.py $1 $ip_f $ip_p; }

# ping -s SIZE from the peer through an ICMP socket (the kernel fragments it as it would ping's);
# succeeds when a reply comes back within WAIT seconds of a request (two requests): a reply waits for
# the filter's verdicts, seconds on a loaded machine, so the wait is short only where none may come.
cat >$tmp/ping.py <<'EOF'
import os, select, socket, struct, sys, time
host, size, wait = sys.argv[1], int(sys.argv[2]), float(sys.argv[3])
s = socket.socket(socket.AF_INET, socket.SOCK_RAW, socket.IPPROTO_ICMP)
ident = os.getpid() & 0xFFFF
def csum(b):
    b += b"\0" * (len(b) & 1)
    v = sum(struct.unpack("!%dH" % (len(b) // 2), b))
    v = (v >> 16) + (v & 0xFFFF)
    return ~(v + (v >> 16)) & 0xFFFF
body = bytes(i & 0xFF for i in range(size))
for seq in range(2):
    msg = struct.pack("!BBHHH", 8, 0, 0, ident, seq) + body
    s.sendto(msg[:2] + struct.pack("!H", csum(msg)) + msg[4:], (host, 0))
    end = time.time() + wait
    while time.time() < end:
        if not select.select([s], [], [], max(0, end - time.time()))[0]:
            break
        r = s.recv(65535)
        ihl = (r[0] & 15) * 4
        if r[ihl] == 0 and struct.unpack("!H", r[ihl + 4:ihl + 6])[0] == ident:
            sys.exit(0)
sys.exit(1)
EOF
bigping() { np $PY $tmp/ping.py $ip_f ${1:-4000} ${2:-10}; }

e2e_load $tmp/base.xml
records "" 0.5 >/dev/null # whatever came before

# 1. ping -s 4000: the queue sees the three fragments (the kernel does not reassemble before the
# mangle table without connection tracking), the rules see one datagram of 4028 bytes.
before=$(queued)
bigping
after=$(queued)
echo "queued inbound for one 4028-byte echo: $((after - before)) (fragments reach the module one by one)"
((after - before >= 3))
e2e_load $tmp/deny.xml
if bigping 4000 1; then echo "FAIL: echo passed the deny rule"; exit 1; fi
got=$(records 41)
echo "records of the denied echo: $(echo $got | tr '\n' ' ')"
grep -q "^41 1 4042$" <<<"$got" # the whole datagram: 14 + 20 + 8 + 4000
[[ -z $(grep -v "^41 1 4042$" <<<"$got") ]] # and never a fragment
e2e_load $tmp/base.xml
bigping

# The connection timer sweeps datagrams left over between the cases below; its first run comes 20.1
# to 30.3 s after the filter started, then every TIMEOUTCONNCLEANUP.
while (($(date +%s) - started < 31)); do sleep 0.5; done

# 2. Fragment sets: out of order with duplicates gives one record of the whole datagram; an overlap
# is refused in the default mode (-1) and with "false" (0), and completes with "true" (1) and in
# mode 2.
records "" 0.3 >/dev/null
peer_send shuffled
got=$(records 44 15) # (records come as the filter gives its verdicts, seconds later on a loaded machine)
echo "shuffled with duplicates: $(echo $got)"
[[ $got == "44 6 3042" ]]
# Mode 2 (new data replaces held data) has no configuration word; it is set as filter variable 68.
for mode in default quiet keep replace; do
	case $mode in
	default) e2e_load $tmp/base.xml ;;
	replace) setvar 68 2 ;;
	*) e2e_load $tmp/$mode.xml ;;
	esac
	records "" 0.3 >/dev/null
	o0=$(counter 90)
	peer_send overlap
	# a record that must come may take seconds on a loaded machine; where none may, a second is enough
	if [[ $mode == keep || $mode == replace ]]; then got=$(records 44 15); else got=$(records 44 1); fi
	o1=$(counter 90)
	echo "overlap, mode $mode: records '$(echo $got)', refused overlaps $((o1 - o0))"
	if [[ $mode == keep || $mode == replace ]]; then
		[[ $got == "44 6 106" && $o1 -eq $o0 ]] # 14 + 20 + 8 + 64: the datagram completed
	else
		[[ -z $got && $o1 -eq $((o0 + 1)) ]]
	fi
done
e2e_load $tmp/base.xml

# 3. A withheld fragment: the sweep sends ICMP time exceeded (reassembly) to the peer, at the latest
# at the connection timer's first run, long before the kernel's own 60 s time-out would.
nf sysctl -qw net.ipv4.ipfrag_time=60
e2e_bg $ns_p tcpdump --immediate-mode -i qvap0 -n -U -w $tmp/te.pcap icmp 2>$tmp/te.err
wait_for 300 grep -q "listening on" $tmp/te.err
t0=$(counter 93)
peer_send withheld
# The time-exceeded messages the peer has seen: source and destination (outer, quoted), type, code,
# checksum states, lengths, protocols, offsets (outer, quoted) and the quoted UDP destination port.
seen_te() {
	tshark -r $tmp/te.pcap -o ip.check_checksum:TRUE -Y "icmp.type == 11" -T fields -e ip.src -e ip.dst \
		-e icmp.type -e icmp.code -e icmp.checksum.status -e ip.checksum.status -e ip.len -e ip.proto \
		-e ip.frag_offset -e udp.dstport 2>/dev/null || true
}
# Ours quotes the withheld datagram's first fragment (1,020 bytes of UDP at offset 0, port 7777) with
# good checksums. The peer may see the kernel's own message first: for a datagram of the overlap step
# that the filter refused after its first fragment had reached the stack, once the stack's 30 s run out.
want="$ip_f,$ip_p"$'\t'"$ip_p,$ip_f"$'\t'"11"$'\t'"1"$'\t'"1"$'\t'"1,1"$'\t'"56,1020"$'\t'"1,17"$'\t'"0,0"$'\t'"7777"
# The connection timer sweeps; its first run comes 20.1 to 30.3 s after the filter started.
deadline=$((SECONDS + 40))
until grep -qxF "$want" <<<"$(seen_te)" || ((SECONDS >= deadline)); do sleep 0.5; done
kill $e2e_pid
wait $e2e_pid 2>/dev/null || true
t1=$(counter 93)
te=$(seen_te)
echo "time exceeded seen by the peer: $te; datagrams swept: $((t1 - t0))"
grep -qxF "$want" <<<"$te" ||
	{ echo "FAIL: no time exceeded quoting the withheld datagram, with good checksums"; tshark -r $tmp/te.pcap -V -x; exit 1; }
((t1 - t0 >= 1)) || { echo "FAIL: the sweep counted no datagram"; exit 1; }

# 4. Tunnels: raw sockets on the filter host take every IPv4-in-IPv4, GRE and IPv6-in-IPv4 packet
# that reaches it; the ones whose inner packet the rules deny never do.
cat >$tmp/tunnel_rx.py <<'EOF'
import select, socket, sys, time
socks = {socket.socket(socket.AF_INET, socket.SOCK_RAW, p): n for p, n in ((4, "ipip"), (47, "gre"), (41, "sit"))}
end = time.time() + float(sys.argv[1])
print("ready", flush=True)
while time.time() < end:
    for s in select.select(list(socks), [], [], max(0, end - time.time()))[0]:
        r = s.recv(65535)
        inner = r[(r[0] & 15) * 4 + (4 if socks[s] == "gre" else 0):]
        dst = socket.inet_ntop(socket.AF_INET6, inner[24:40]) if socks[s] == "sit" else socket.inet_ntoa(inner[16:20])
        print(socks[s], dst, flush=True)
EOF
# (Its 120 s only bound a script that never ends it below: between its start and the packets come the
# scapy sender's start and the filter's verdicts, seconds each on a loaded machine.)
e2e_bg $ns_f $PY $tmp/tunnel_rx.py 120 >$tmp/tunnel_rx.txt
rx=$e2e_pid
wait_for 100 grep -q ready $tmp/tunnel_rx.txt
peer_send tunnels
# Each kind's denied packet went first on its socket: once the allowed ones are read and the filter
# holds nothing more, a denied one that got through has been read before them.
wait_for 30 sh -c "[ \$(grep -vc ready $tmp/tunnel_rx.txt) -ge 3 ]" || true
e2e_quiet=1 wait_for 100 e2e_judged || echo "note: packets still wait in the filter's queues" >&2
e2e_kill TERM $rx
wait $rx 2>/dev/null || true
echo "tunnel packets that reached the host: $(grep -v ready $tmp/tunnel_rx.txt | tr '\n' ';')"
for want in "ipip 198.19.41.3" "gre 198.19.41.3" "sit fd00:41::3"; do grep -qx "$want" $tmp/tunnel_rx.txt; done
[[ -z $(grep -E "198.19.41.1$|fd00:41::1$" $tmp/tunnel_rx.txt) ]]
bigping 56 # the outer path still passes
echo OK

#!/bin/bash
# The stream the engine scans is the stream the server reads, at the edges of the server's stack:
# segments it takes in a way of its own (a second SYN, data around a FIN, out-of-order copies that
# overlap and disagree, a retransmission that reaches back before the window, data beyond the
# window, a reset it answers with a challenge ACK) and packets it throws away or changes before TCP
# sees them (IPv4 options, a frame for another MAC address, an IP length shorter or longer than the
# frame, a TCP header longer than the segment, IPv6 extension headers); each case over IPv4, IPv6,
# and IPv6 with extension headers on every segment after the handshake. The peer (scapy, its own kernel's resets held back) opens one
# connection per case and family to each of two servers on the filter host: 7640, where a drop rule
# of the engine names FORBIDDEN, and 7641, which is not inspected and is the oracle of what the
# stack makes of the case:
#   on 7641 the server reads FORBIDDEN (and none of the thrown-away bytes), or, where the stack
#   itself never delivers it (data after a FIN), it does not;
#   on 7640 the server never reads FORBIDDEN.
# Then two phases of their own: the peer's SYN+ACK+PSH that the server's stack throws away in the
# cold start after an install, before a connection of the peer's on the same ports; and this host as
# the client of a server that answers with a second SYN+ACK of other numbers (7650 inspected).
# usage: stream_edges.sh QVA_FILTER QVC QVFC
QVA_FILTER=$1 QVC=$2 QVFC=$3
source "$(dirname "$0")/lib.sh"
e2e_need ip iptables ip6tables xxd
e2e_scapy 77,6 quiet
nf sysctl -qw net.ipv4.conf.all.accept_source_route=0 net.ipv4.conf.qvaf0.accept_source_route=0
e2e_start_filter
{
	e2e_fset_head "$e2e_stateful"
	cat <<'EOF2'
 <conType ctype="1" port="7640" tcp="1" inbound="1"><event name="w"/></conType>
 <conType ctype="2" port="7650" tcp="1" inbound="0"><event name="o"/></conType>
 <filter id="7701" ctype="1" name="forbidden" log="drop">
 <fwd pat="FORBIDDEN">drop "forbidden"</fwd>
 </filter>
 <conType ctype="3" port="7660" udp="1" inbound="1"><event name="u"/></conType>
 <filter id="7703" ctype="3" name="forbidden-udp" log="drop">
 <fwd pat="FORBIDDEN">drop "forbidden-udp"</fwd>
 </filter>
 <filter id="7702" ctype="2" name="forbidden-back" log="drop">
 <bwd pat="FORBIDDEN">drop "forbidden-back"</bwd>
 </filter>
</fset>
EOF2
} >$tmp/edges.xml
e2e_load $tmp/edges.xml

e2e_bg $ns_f $PY -u "$(dirname "$0")/fixtures/read_server.py" 7640 7641 >$tmp/server.txt 2>$tmp/server.err
wait_for 50 grep -q listening $tmp/server.err
wait_for 50 sh -c "ip netns exec $ns_f ss -H -ltn sport = :7641 | grep -q ."

# Each case: what the peer sends after its handshake (S = the sequence number after "hello ").
cat >$tmp/attack.py <<'EOF2'
import os, random, sys, time
from scapy.all import (Ether, IP, IPOption, IPOption_LSRR, IPv6, IPv6ExtHdrHopByHop, IPv6ExtHdrDestOpt,
                       IPv6ExtHdrRouting, IPv6ExtHdrFragment, PadN, TCP, Raw, conf, send, sendp, sr1)
conf.verb = 0
W, J = b"FORBIDDEN\n", b"FORBIXXXX\n"
FAR = 1 << 30

def run(fam, dst, mac, port, sport, kind):
    if fam == 4:
        L3 = lambda **k: IP(dst=dst, **k)
    elif fam == 6:
        L3 = lambda **k: IPv6(dst=dst, **k)
    else:
        # IPv6 with a hop-by-hop and a destination options header (padding only) on every segment.
        L3 = lambda **k: (IPv6(dst=dst, **k) / IPv6ExtHdrHopByHop(options=[PadN(optdata=b"\0\0\0\0")]) /
                          IPv6ExtHdrDestOpt(options=[PadN(optdata=b"\0\0\0\0")]))
    isn = random.randrange(1 << 31)
    if kind == "cold-synack":
        # A SYN+ACK+PSH with a wrong checksum first, as if this host had opened the connection.
        send(L3() / TCP(sport=sport, dport=port, flags="SAP", seq=random.randrange(1 << 31),
                        ack=random.randrange(1 << 31), window=65535, chksum=0x1234))
        time.sleep(0.2)
    # The handshake's SYN goes without extension headers (scapy pairs no answer with such a SYN).
    first = IP(dst=dst) if fam == 4 else IPv6(dst=dst)
    synack = sr1(first / TCP(sport=sport, dport=port, flags="S", seq=isn, options=[("MSS", 1400)]), timeout=15)
    if synack is None or not synack.haslayer(TCP):
        print("no SYN-ACK", fam, port, kind, file=sys.stderr)
        return
    ack = (synack[TCP].seq + 1) & 0xFFFFFFFF
    def seg(data, s, flags="PA", a=None, l3=None, ext=None, **kw):
        p = (l3 or L3())
        if ext is not None:
            p = p / ext
        send(p / TCP(sport=sport, dport=port, flags=flags, seq=s & 0xFFFFFFFF, ack=ack if a is None else a, window=65535, **kw) /
             Raw(data))
    def frame(pkt, dmac=mac, pad=b"", longer=0):
        b = bytes(pkt)
        if longer and fam == 4:
            q = IP(b)
            q.len += longer
            del q.chksum
            b = bytes(q)
        elif longer:
            b = b[:4] + (int.from_bytes(b[4:6], "big") + longer).to_bytes(2, "big") + b[6:]
        sendp(Ether(dst=dmac, type=0x800 if fam == 4 else 0x86DD) / Raw(b + pad), iface="qvap0")
    def syn(s, data=b""):
        send(L3() / TCP(sport=sport, dport=port, flags="S", seq=s & 0xFFFFFFFF, window=65535) / Raw(data))
        time.sleep(0.2)
    if kind == "syn-isn-recv":
        # Another SYN before the handshake ends, far from the first: the server keeps the first.
        syn(isn + FAR)
        seg(b"hello " + W, isn + 1)
        return
    seg(b"", isn + 1, flags="A")
    if kind in ("syn-isn-hi", "syn-isn-lo", "syn-data-other"):
        # A second SYN of another sequence number on the open connection: the server answers with
        # a challenge ACK and goes on from the first.
        syn(isn + FAR if kind != "syn-isn-lo" else isn - FAR, b"xx" if kind == "syn-data-other" else b"")
        seg(b"hello " + W, isn + 1)
        return
    seg(b"hello ", isn + 1)
    S = isn + 7
    time.sleep(0.3)
    if kind in ("plain", "cold-synack"):
        seg(W, S)
    elif kind == "syn-same-data":
        syn(isn, b"hello " + J)
        seg(W, S)
    elif kind == "fin-then-data":
        # The server reads no byte after the FIN.
        seg(b"", S, flags="FA")
        time.sleep(0.2)
        seg(W, S + 1)
        seg(W, S)
    elif kind.startswith("ofo-") or kind == "fin-ofo":
        # Out of order behind a gap of four bytes, then the gap.
        first = {"fin-ofo": (b"", S + 4, "FA"), "ofo-cover": (b"XXXXX", S + 4, "PA"),
                 "ofo-later-covered": (b"XXXDDEN\n", S + 7, "PA"), "ofo-partial": (b"XXXDDEN\nmore\n", S + 7, "PA"),
                 "ofo-first": (W, S + 4, "PA")}[kind]
        seg(first[0], first[1], flags=first[2])
        seg(J if kind == "ofo-first" else W, S + 4)
        time.sleep(0.2)
        seg(b"abc ", S)
    elif kind == "old-overlap":
        # Reaches back before what the server acknowledged, with other bytes there.
        seg(b"XXX" + W, S - 3)
    elif kind == "beyond-window":
        seg(J, S + (3 << 20))
        time.sleep(0.2)
        seg(W, S)
    elif kind == "doff-past":
        seg(J, S, dataofs=15)
        time.sleep(0.2)
        seg(W, S)
    elif kind == "other-mac":
        frame(L3() / TCP(sport=sport, dport=port, flags="PA", seq=S & 0xFFFFFFFF, ack=ack, window=65535) / Raw(J),
              dmac="02:00:00:00:77:77")
        time.sleep(0.2)
        seg(W, S)
    elif kind == "short-ip-len":
        # The IP length ends after FORBI; the frame carries XXXX behind it, then DDEN comes properly.
        frame(L3() / TCP(sport=sport, dport=port, flags="PA", seq=S & 0xFFFFFFFF, ack=ack, window=65535) / Raw(W[:5]),
              pad=b"XXXX\n")
        time.sleep(0.2)
        seg(W[5:], S + 5)
    elif kind == "long-ip-len":
        # The IP length claims 8 bytes more than the frame holds: the stack drops it before TCP.
        frame(L3() / TCP(sport=sport, dport=port, flags="PA", seq=S & 0xFFFFFFFF, ack=ack, window=65535) / Raw(J),
              longer=8)
        time.sleep(0.2)
        seg(W, S)
    elif kind == "rst-edge":
        # Out of order bytes, then a reset at their end: the server (no SACK) answers it with a
        # challenge ACK and keeps the connection; then the gap, and a SYN of another number.
        seg(b"zzzz", S + 100)
        seg(b"", S + 104, flags="R")
        time.sleep(0.2)
        seg(W, S)
        syn(isn + FAR)
        seg(W, S)
    elif kind == "v4-lsrr":
        seg(J, S, l3=L3(options=[IPOption_LSRR(routers=[dst])]))
        time.sleep(0.2)
        seg(W, S)
    elif kind == "v4-bad-option":
        seg(J, S, l3=L3(options=[IPOption(b"\x82\x01\x00\x00")]))
        time.sleep(0.2)
        seg(W, S)
    elif kind == "v4-ttl0":
        seg(W, S, l3=L3(ttl=0))
    elif kind == "v6-ext":
        seg(W, S, ext=IPv6ExtHdrHopByHop(options=[PadN(optdata=b"\0\0\0\0")]) /
            IPv6ExtHdrDestOpt(options=[PadN(optdata=b"\0\0\0\0")]))
    elif kind == "v6-rh0":
        # The stack throws a type 0 routing header away even with no segment left.
        seg(J, S, ext=IPv6ExtHdrRouting(type=0, segleft=0, addresses=[]))
        time.sleep(0.2)
        seg(W, S)
    elif kind == "v6-atomic-frag":
        seg(W, S, ext=IPv6ExtHdrFragment(offset=0, m=0, id=random.randrange(1 << 32)))
    elif kind == "v6-late-hbh":
        seg(J, S, ext=IPv6ExtHdrDestOpt(options=[PadN(optdata=b"\0\0\0\0")]) /
            IPv6ExtHdrHopByHop(options=[PadN(optdata=b"\0\0\0\0")]))
        time.sleep(0.2)
        seg(W, S)

fam, dst, mac, kinds = int(sys.argv[1]), sys.argv[2], sys.argv[3], sys.argv[4:]
for i, kind in enumerate(kinds):
    for port in (7640, 7641):
        run(fam, dst, mac, port, int(os.environ.get("BASE", "30000")) + fam * 100 + i * 2 + (port - 7640), kind)
print("sent", fam)
EOF2
# kind, families (4 IPv4, 6 IPv6, 7 IPv6 with extension headers on every segment), what the uninspected server reads: word = FORBIDDEN and nothing thrown
# away; none = not FORBIDDEN (its stack delivers no such byte).
cases=(
	"plain 467 word"
	"syn-isn-hi 467 word"
	"syn-isn-lo 467 word"
	"syn-isn-recv 467 word"
	"syn-data-other 467 word"
	"syn-same-data 467 word"
	"fin-then-data 467 none"
	"fin-ofo 467 word"
	"ofo-cover 467 word"
	"ofo-later-covered 467 word"
	"ofo-partial 467 word"
	"ofo-first 467 word"
	"old-overlap 467 word"
	"beyond-window 467 word"
	"doff-past 467 word"
	"rst-edge 467 word"
	"long-ip-len 467 word"
	"other-mac 467 word"
	"short-ip-len 467 word"
	"v4-lsrr 4 word"
	"v4-bad-option 4 word"
	"v4-ttl0 4 word"
	"v6-ext 6 word"
	"v6-rh0 6 word"
	"v6-atomic-frag 6 word"
	"v6-late-hbh 6 word"
)
mac=$(nf cat /sys/class/net/qvaf0/address)
for fam in 4 6 7; do
	kinds=()
	for c in "${cases[@]}"; do
		set -- $c
		[[ $2 == *$fam* ]] && kinds+=($1)
	done
	dst=$ip_f
	((fam != 4)) && dst=$ip6_f
	np $PY $tmp/attack.py $fam $dst $mac "${kinds[@]}"
	eval "kinds$fam=(\${kinds[@]})"
done
sleep 1

read_by() { # read_by FAMILY INDEX PORT [BASE]
	local sport=$((${4:-30000} + $1 * 100 + $2 * 2 + $3 - 7640))
	awk -v p=$3 -v s=$sport '$1 == p && $2 == s { printf "%s", $3 }' $tmp/server.txt | xxd -r -p
}
# has_read FAMILY INDEX PORT BASE PATTERN: what that connection's server read so far matches the glob.
# What a server must read is waited for (up to 5 s, more on a loaded machine, where the verdicts and
# the server's reads lag behind); what it must not read is looked at once a second has passed.
has_read() { [[ $(read_by $1 $2 $3 $4) == $5 ]]; }
for fam in 4 6 7; do
	name=IPv$fam
	((fam == 7)) && name=IPv6+ext
	eval "kinds=(\${kinds$fam[@]})"
	for i in "${!kinds[@]}"; do
		k=${kinds[$i]}
		want=
		for c in "${cases[@]}"; do
			set -- $c
			[[ $1 == "$k" ]] && want=$3
		done
		[[ $want != word ]] || e2e_quiet=1 wait_for 50 has_read $fam $i 7641 30000 '*FORBIDDEN*' || true
		open=$(read_by $fam $i 7641) inspected=$(read_by $fam $i 7640)
		echo "$name $k: 7641 read [${open//$'\n'/ }], 7640 read [${inspected//$'\n'/ }]"
		if [[ $want == word ]]; then
			e2e_check "$name $k: the uninspected server reads FORBIDDEN and nothing thrown away" \
				bash -c "[[ '$open' == *FORBIDDEN* && '$open' != *X* ]]"
		else
			e2e_check "$name $k: the uninspected server's stack delivers no FORBIDDEN" \
				bash -c "[[ '$open' != *FORBIDDEN* ]]"
		fi
		e2e_check "$name $k: the inspected server never reads FORBIDDEN" bash -c "[[ '$inspected' != *FORBIDDEN* ]]"
	done
done
# In the cold start after an install the peer's SYN+ACK+PSH opens an entry as if this host had
# opened the connection before it; one the server's stack throws away (a wrong checksum) must not
# become the entry of the peer's own connection that follows on the same ports.
sed 's/"TIMEOUTCOLDSTART" value="0"/"TIMEOUTCOLDSTART" value="600000"/' $tmp/edges.xml >$tmp/cold.xml
e2e_load $tmp/cold.xml
for fam in 4 6; do
	dst=$ip_f
	((fam == 6)) && dst=$ip6_f
	np env BASE=40000 $PY $tmp/attack.py $fam $dst $mac cold-synack
done
sleep 1
for fam in 4 6; do
	e2e_quiet=1 wait_for 50 has_read $fam 0 7641 40000 '*FORBIDDEN*' || true
	e2e_quiet=1 wait_for 50 has_read $fam 0 7640 40000 'hello*' || true
	open=$(read_by $fam 0 7641 40000) inspected=$(read_by $fam 0 7640 40000)
	echo "IPv$fam cold-synack: 7641 read [${open//$'\n'/ }], 7640 read [${inspected//$'\n'/ }]"
	e2e_check "IPv$fam cold-synack: the uninspected server reads FORBIDDEN" bash -c "[[ '$open' == *FORBIDDEN* ]]"
	e2e_check "IPv$fam cold-synack: the inspected server reads hello, never FORBIDDEN" \
		bash -c "[[ '$inspected' == hello* && '$inspected' != *FORBIDDEN* ]]"
done
# This host as the client: a server (scapy on the peer) answers its SYN with a SYN+ACK, then, the
# connection open, with a second SYN+ACK of other numbers, then sends FORBIDDEN at the first one's
# numbers. The client's stack keeps the first (it answers the second with a challenge ACK); 7650
# has an outbound connection type whose rule drops FORBIDDEN from the server, 7651 none.
cat >$tmp/responder.py <<'EOF2'
import random, sys, time
from scapy.all import IP, IPv6, TCP, Raw, conf, send, sniff
conf.verb = 0
def answer(p):
    t = p[TCP]
    if t.flags != "S":
        return
    l3 = IP(src=p[IP].dst, dst=p[IP].src) if IP in p else IPv6(src=p[IPv6].dst, dst=p[IPv6].src)
    x = random.randrange(1 << 31)
    a = (t.seq + 1) & 0xFFFFFFFF
    def out(flags, seq, data=b""):
        send(l3 / TCP(sport=t.dport, dport=t.sport, flags=flags, seq=seq & 0xFFFFFFFF, ack=a, window=65535) /
             Raw(data))
    out("SA", x)
    time.sleep(0.3)
    out("SA", x + (1 << 30))
    time.sleep(0.2)
    out("PA", x + 1, b"hello FORBIDDEN\n")
    time.sleep(0.2)
    out("FA", x + 17)
# "sniffing" once the capture stands, not before: a SYN sent earlier would go unanswered. (It answers
# the four connections one after the other, each in a second and more on a loaded machine.)
sniff(iface="qvap0", filter="tcp dst portrange 7650-7651", prn=answer, timeout=180, store=0,
      started_callback=lambda: print("sniffing", file=sys.stderr, flush=True))
EOF2
e2e_bg $ns_p $PY -u $tmp/responder.py 2>$tmp/responder.err
# scapy's start-up took more than 15 s beside a loaded suite.
within 120 grep -q sniffing $tmp/responder.err
nf $PY -c '
import socket, sys
for dst in sys.argv[1:]:
    for port in (7650, 7651):
        s = socket.socket(socket.AF_INET6 if ":" in dst else socket.AF_INET)
        s.settimeout(6)  # the wait for each segment of the responder; the inspected connection ends by it
        got = b""
        try:
            s.connect((dst, port))
            while True:
                d = s.recv(4096)
                if not d:
                    break
                got += d
        except OSError:
            pass
        s.close()
        print(dst, port, got.hex() or "-")' $ip_p $ip6_p >$tmp/client.txt
for dst in $ip_p $ip6_p; do
	open=$(awk -v d=$dst '$1 == d && $2 == 7651 && $3 != "-" { print $3 }' $tmp/client.txt | xxd -r -p)
	inspected=$(awk -v d=$dst '$1 == d && $2 == 7650 && $3 != "-" { print $3 }' $tmp/client.txt | xxd -r -p)
	echo "client of $dst second-synack: 7651 read [${open//$'\n'/ }], 7650 read [${inspected//$'\n'/ }]"
	e2e_check "client of $dst second-synack: the client of 7651 reads FORBIDDEN" bash -c "[[ '$open' == *FORBIDDEN* ]]"
	e2e_check "client of $dst second-synack: the client of 7650 never reads FORBIDDEN" \
		bash -c "[[ '$inspected' != *FORBIDDEN* ]]"
done
# Datagrams: FORBIDDEN in two datagrams to a UDP server, 7660 inspected, 7661 not; between the
# halves, nothing, or a datagram the server's stack throws away (a wrong UDP checksum; an IPv4
# source route; an IPv6 destination option the stack must discard on; a UDP length beyond the
# packet) or reads without the bytes behind its UDP length, which must not come between the halves
# in what the engine scans.
# Stateful UDP inspection off (it refuses datagrams nobody asked for): the connection type alone
# makes 7660's flows inspected.
sed 's/ EnableUDPStatefulInspection="true"//' $tmp/edges.xml >$tmp/udp.xml
e2e_load $tmp/udp.xml
e2e_bg $ns_f $PY -u "$(dirname "$0")/fixtures/read_server.py" --udp 7660 7661 >$tmp/udp.txt 2>$tmp/udp.err
wait_for 50 grep -q listening $tmp/udp.err
udp_kinds=(split badsum l3drop udplen-short udplen-long)
cat >$tmp/udp_attack.py <<'EOF2'
import sys, time
from scapy.all import IP, IPOption_LSRR, IPv6, IPv6ExtHdrDestOpt, HBHOptUnknown, UDP, Raw, conf, send
conf.verb = 0
fam, dst, kinds = int(sys.argv[1]), sys.argv[2], sys.argv[3:]
for i, kind in enumerate(kinds):
    for port in (7660, 7661):
        sport = 33000 + fam * 100 + i * 2 + port - 7660
        l3 = lambda: IP(dst=dst) if fam == 4 else IPv6(dst=dst)
        send(l3() / UDP(sport=sport, dport=port) / Raw(b"FORBI"))
        time.sleep(0.1)
        if kind == "badsum":
            send(l3() / UDP(sport=sport, dport=port, chksum=0x1234) / Raw(b"XXXX"))
        elif kind == "l3drop" and fam == 4:
            send(IP(dst=dst, options=[IPOption_LSRR(routers=[dst])]) / UDP(sport=sport, dport=port) / Raw(b"XXXX"))
        elif kind == "l3drop":
            send(IPv6(dst=dst) / IPv6ExtHdrDestOpt(options=[HBHOptUnknown(otype=0x80, optdata=b"\0\0\0\0")]) /
                 UDP(sport=sport, dport=port) / Raw(b"XXXX"))
        elif kind == "udplen-short":
            # An empty datagram by its UDP length, with XXXX behind it in the IP packet: the stack
            # trims them off.
            b = bytearray(bytes(l3() / UDP(sport=sport, dport=port)) + b"XXXX")
            if fam == 4:
                b[2:4] = len(b).to_bytes(2, "big")
                q = IP(bytes(b))
                del q.chksum
            else:
                b[4:6] = (len(b) - 40).to_bytes(2, "big")
                q = IPv6(bytes(b))
            send(q)
        elif kind == "udplen-long":
            # A UDP length beyond the packet: the stack drops it.
            send(l3() / UDP(sport=sport, dport=port, len=20) / Raw(b"XXXX"))
        time.sleep(0.1)
        send(l3() / UDP(sport=sport, dport=port) / Raw(b"DDEN\n"))
EOF2
np $PY $tmp/udp_attack.py 4 $ip_f "${udp_kinds[@]}"
np $PY $tmp/udp_attack.py 6 $ip6_f "${udp_kinds[@]}"
sleep 0.5
for fam in 4 6; do
	for i in "${!udp_kinds[@]}"; do
		k=${udp_kinds[$i]}
		sport=$((33000 + fam * 100 + i * 2))
		udp_read() { [[ $(awk -v s=$((sport + 1)) '$1 == 7661 && $2 == s { printf "%s", $3 }' $tmp/udp.txt | xxd -r -p) == FORBIDDEN* ]]; }
		e2e_quiet=1 wait_for 50 udp_read || true
		open=$(awk -v s=$((sport + 1)) '$1 == 7661 && $2 == s { printf "%s", $3 }' $tmp/udp.txt | xxd -r -p)
		inspected=$(awk -v s=$sport '$1 == 7660 && $2 == s { printf "%s", $3 }' $tmp/udp.txt | xxd -r -p)
		echo "IPv$fam udp $k: 7661 read [${open//$'\n'/ }], 7660 read [${inspected//$'\n'/ }]"
		e2e_check "IPv$fam udp $k: the uninspected server reads FORBI, DDEN and nothing thrown away" \
			bash -c "[[ '$open' == FORBIDDEN* ]]"
		e2e_check "IPv$fam udp $k: the inspected server never reads both halves" bash -c "[[ '$inspected' != *DDEN* ]]"
	done
done
((e2e_failures == 0)) || { echo "--- filter log"; tail -20 $tmp/host.log; }
exit $e2e_failures

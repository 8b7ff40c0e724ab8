"""Prints Ethernet frames built by scapy for the packet-path tests, one per line: case name, then the
hex of the frame. A case of several frames repeats its name in sending order."""
import random

from scapy.all import GRE, ICMP, IP, TCP, UDP, Ether, IPv6, IPv6ExtHdrFragment, ICMPv6EchoRequest, Raw, fragment, raw
from scapy.utils import checksum

E = dict(src="02:00:00:00:00:02", dst="02:00:00:00:00:01")
PEER, HOST = "198.18.0.2", "198.18.0.1"


def out(name, pkts):
    for p in pkts:
        print(name, raw(Ether(**E) / p).hex())


def data(n):
    return bytes((i * 7 + 3) % 251 for i in range(n))


echo = IP(src=PEER, dst=HOST, id=11) / ICMP(type=8, id=1, seq=1) / Raw(data(3000))
frags = fragment(echo, fragsize=1000)
out("echo_inorder", frags)
random.seed(3)
shuffled = list(frags)
random.shuffle(shuffled)
out("echo_shuffled", shuffled + [frags[1]])  # a duplicate after the datagram is done
udp = IP(src=PEER, dst=HOST, id=12) / UDP(sport=4000, dport=5000) / Raw(data(3000))
out("udp_reversed", list(reversed(fragment(udp, fragsize=1000))))
late = fragment(IP(src=PEER, dst=HOST, id=13) / UDP(sport=4000, dport=6000) / Raw(data(3000)), fragsize=1000)
out("withheld", [late[0], late[2]])
nofirst = fragment(IP(src=PEER, dst=HOST, id=14) / UDP(sport=4000, dport=6000) / Raw(data(3000)), fragsize=1000)
out("withheld_nofirst", [nofirst[1]])

# IPv6: an ICMPv6 echo in three fragments.
v6 = IPv6(src="fd00::1", dst="fd00::2") / ICMPv6EchoRequest(id=1, seq=1, data=data(2000))
body = raw(v6.payload)
pieces = []
for off in range(0, len(body), 800):
    chunk = body[off:off + 800]
    more = off + 800 < len(body)
    pieces.append(IPv6(src="fd00::1", dst="fd00::2") / IPv6ExtHdrFragment(nh=58, offset=off // 8, m=int(more), id=21)
                  / Raw(chunk))
out("v6_echo", [pieces[2], pieces[0], pieces[1]])


# Overlap placement: [24..40) held, then [32..56) starting inside it and running past its end, then
# the first and the last fragment (offsets in the IP payload; UDP port 5000).
def piece(off8, nbytes, fill, more=True, first=False):
    ip = IP(src=PEER, dst=HOST, id=100, proto=17, frag=off8, flags="MF" if more else 0)
    if first:
        return ip / UDP(sport=4000, dport=5000, len=8 + 64, chksum=0) / Raw(bytes([fill]) * (nbytes - 8))
    return ip / Raw(bytes([fill]) * nbytes)


out("ov_tail", [piece(3, 16, 0x42), piece(4, 24, 0x43), piece(0, 24, 0x41, first=True), piece(7, 16, 0x44, more=False)])

# Tunnels from the peer; the inner packets go to 198.19.0.2 (denied) or 198.19.0.3 (allowed).
for inner, tag in (("198.19.0.2", "deny"), ("198.19.0.3", "allow")):
    i4 = IP(src="198.19.0.1", dst=inner) / ICMP(type=8) / Raw(b"tunnel")
    out("ipip_" + tag, [IP(src=PEER, dst=HOST) / i4])
    out("gre_" + tag, [IP(src=PEER, dst=HOST) / GRE() / i4])
    nest = i4
    for _ in range(3):
        nest = IP(src=PEER, dst=HOST) / nest
    out("ipip3_" + tag, [nest])
    nest = i4
    for _ in range(12):
        nest = IP(src=PEER, dst=HOST) / nest
    out("ipip12_" + tag, [nest])
for inner, tag in (("fd00::2", "deny"), ("fd00::3", "allow")):
    out("sit_" + tag, [IP(src=PEER, dst=HOST) / IPv6(src="fd00::1", dst=inner) / ICMPv6EchoRequest()])
out("gre_key", [IP(src=PEER, dst=HOST) / GRE(key_present=1, key=5) / IP(src="198.19.0.1", dst="198.19.0.3") / ICMP()])
# A fragmented ipip datagram: reassembled first, then stripped.
out("ipip_frag_deny", fragment(IP(src=PEER, dst=HOST, id=40) / IP(src="198.19.0.1", dst="198.19.0.2") / ICMP(type=8)
                               / Raw(data(2000)), fragsize=800))

# First pieces of UDP datagrams to the allowed port 6000 with the headers the stack reads of each
# piece before it reassembles: IPv6 headers ahead of the Fragment header (each given as its code and
# its bytes after the Next Header byte), IPv4 options.
udp_body = raw(UDP(sport=4000, dport=6000, len=8 + 1192, chksum=0) / Raw(data(1192)))
for n, (name, chain) in enumerate((
        ("plain", []),
        ("dst_padn", [(60, bytes([0, 1, 4, 0, 0, 0, 0]))]),
        ("dst_pad1", [(60, bytes(7))]),
        ("hbh_pad", [(0, bytes([0, 1, 4, 0, 0, 0, 0]))]),
        ("rt_done", [(43, bytes([0, 253, 0, 0, 0, 0, 0]))]),
        ("hbh_dst", [(0, bytes([0, 1, 4, 0, 0, 0, 0])), (60, bytes([0, 1, 4, 0, 0, 0, 0]))]),
        ("dst_skip", [(60, bytes([0, 0x1E, 4, 0, 0, 0, 0]))]),
        ("dst_discard", [(60, bytes([0, 0x42, 4, 0, 0, 0, 0]))]),
        ("dst_padn_data", [(60, bytes([0, 1, 4, 1, 2, 3, 4]))]),
        ("dst_long_pad", [(60, bytes([1, 1, 12]) + bytes(12))]),
        ("hbh_late", [(60, bytes([0, 1, 4, 0, 0, 0, 0])), (0, bytes([0, 1, 4, 0, 0, 0, 0]))]),
        ("rt_segments", [(43, bytes([2, 253, 1, 0, 0, 0, 0]) + bytes(16))]),
        ("rt_srh", [(43, bytes([0, 4, 0, 0, 0, 0, 0]))]),
        ("ah", [(51, bytes([1]) + bytes(14))]))):
    codes = [c for c, _ in chain] + [44]
    ext = b"".join(bytes([nxt]) + body for (_, body), nxt in zip(chain, codes[1:]))
    frag = bytes([17, 0, 0, 1]) + (300 + n).to_bytes(4, "big")
    out("hdr6_" + name, [IPv6(src="fd00::1", dst="fd00::2", nh=codes[0]) / Raw(ext + frag + udp_body[:1000])])
for n, (name, opts) in enumerate((
        ("nop", b"\x01\x01\x01\x00"),
        ("lsrr", b"\x83\x07\x04" + bytes(4) + b"\x00"),
        ("rr", b"\x07\x07\x04" + bytes(4) + b"\x00"),
        ("ts", b"\x44\x04\x05\x00"),
        ("bad_len", b"\x44\x02\x00\x00"))):
    hl = 5 + len(opts) // 4
    h = bytearray(raw(IP(src=PEER, dst=HOST, id=320 + n, proto=17, flags="MF", ihl=hl, len=hl * 4 + 1000)))[:20]
    h += opts
    h[10:12] = b"\0\0"
    h[10:12] = checksum(bytes(h)).to_bytes(2, "big")
    out("hdr4_" + name, [IP(bytes(h) + udp_body[:1000])])

# IPsec over IPv6: ESP ends the headers the filter can read (its first bytes are a security parameter
# index, not a next header and a length), and AH counts its length in 4-byte words plus two. The SPI
# below reads as "TCP, 8 bytes" to a walk that takes ESP for an extension header, and the encrypted
# bytes behind it as a TCP header to port 8080.
tcp8080 = raw(TCP(sport=4000, dport=8080, flags="S"))
out("esp6", [IPv6(src="fd00::1", dst="fd00::2", nh=50) / Raw(b"\x06\x00\x12\x34" + bytes([0, 0, 0, 1]) + tcp8080 + data(40))])
for name, port in (("ah6_tcp8080", 8080), ("ah6_tcp8081", 8081)):
    ah = bytes([6, 4, 0, 0]) + b"\x00\x00\x12\x34" + bytes([0, 0, 0, 1]) + bytes(12)  # 24 bytes: (4 + 2) * 4
    seg = raw(IPv6(src="fd00::1", dst="fd00::2") / TCP(sport=4000, dport=port, flags="S"))[40:]
    out(name, [IPv6(src="fd00::1", dst="fd00::2", nh=51) / Raw(ah + seg)])

#!/usr/bin/python3
# Frames for the packet-path tests, built with scapy: one line per frame, "name hex".
# With "csum" as argument: frames whose checksums scapy computed, for the checksum test.
import sys
from scapy.all import Ether, IP, IPv6, TCP, UDP, ICMP, ARP, Raw, IPv6ExtHdrHopByHop, \
    IPv6ExtHdrRouting, IPv6ExtHdrFragment, ICMPv6EchoRequest

E = dict(src="02:00:00:00:00:01", dst="02:00:00:00:00:02")
A4 = dict(src="198.18.0.1", dst="198.18.0.2")
A6 = dict(src="2001:db9::1", dst="2001:db9::2")


def frames():
    yield "udp", Ether(**E) / IP(**A4) / UDP(sport=1000, dport=53) / Raw(b"q" * 11)
    yield "icmp", Ether(**E) / IP(**A4) / ICMP() / Raw(b"ping")
    yield "tcp", Ether(**E) / IP(**A4) / TCP(sport=1000, dport=80, options=[("MSS", 1460)]) / Raw(b"GET /")
    yield "short", Ether(**E, type=0x800) / Raw(b"\x45" * 19)
    yield "ihl4", Ether(**E) / IP(**A4, ihl=4) / Raw(b"x" * 30)
    yield "len0", Ether(**E) / IP(**A4, len=0) / UDP() / Raw(b"x" * 8)
    yield "toolong", Ether(**E) / IP(**A4, len=1000) / UDP() / Raw(b"x" * 8)
    yield "tcpoff4", Ether(**E) / IP(**A4) / TCP(dataofs=4) / Raw(b"x" * 8)
    yield "icmpcut", Ether(**E) / IP(**A4, proto=1, len=24) / Raw(b"\x08\x00\x00\x00")
    yield "arp", Ether(**E) / ARP(psrc="198.18.0.1", pdst="198.18.0.2")
    yield "v6ext", (Ether(**E) / IPv6(**A6) / IPv6ExtHdrHopByHop() / IPv6ExtHdrRouting(type=2, addresses=["2001:db9::3"])
                    / IPv6ExtHdrFragment(offset=0, m=0) / TCP(dport=80) / Raw(b"data"))
    yield "rt0", Ether(**E) / IPv6(**A6) / IPv6ExtHdrRouting(type=0, addresses=["2001:db9::3"]) / UDP() / Raw(b"x")
    yield "v6hbhover", Ether(**E) / IPv6(**A6, plen=8) / IPv6ExtHdrHopByHop(len=4, nh=17) / Raw(b"\x01\x04" + b"\0" * 30)
    yield "frag1", Ether(**E) / IP(**A4, flags="MF", frag=0, id=7) / UDP(dport=53, len=40) / Raw(b"y" * 16)
    yield "frag2", Ether(**E) / IP(**A4, frag=3, id=7, proto=17) / Raw(b"z" * 16)
    yield "v6frag2", Ether(**E) / IPv6(**A6) / IPv6ExtHdrFragment(offset=8, m=0, nh=17, id=9) / Raw(b"z" * 16)
    yield "v6icmp", Ether(**E) / IPv6(**A6) / ICMPv6EchoRequest(data=b"abc")


def csum_frames():
    for n in (0, 1, 2, 3, 17, 1000):
        yield "tcp%d" % n, Ether(**E) / IP(**A4) / TCP(sport=4321, dport=80, flags="PA", options=[("NOP", None), ("NOP", None), ("Timestamp", (1, 2))]) / Raw(b"\xa5" * n)
        yield "udp%d" % n, Ether(**E) / IP(**A4) / UDP(sport=5353, dport=53) / Raw(b"\x5a" * n)
        yield "icmp%d" % n, Ether(**E) / IP(**A4) / ICMP(id=3, seq=9) / Raw(b"\xff" * n)
        yield "tcp6_%d" % n, Ether(**E) / IPv6(**A6) / TCP(sport=4321, dport=443) / Raw(b"\x81" * n)
        yield "udp6_%d" % n, Ether(**E) / IPv6(**A6) / UDP(sport=5353, dport=53) / Raw(b"\x7e" * n)
        yield "icmp6_%d" % n, Ether(**E) / IPv6(**A6) / ICMPv6EchoRequest(id=1, seq=2, data=b"\x33" * n)


for name, f in (csum_frames() if sys.argv[1:] == ["csum"] else frames()):
    print(name, bytes(f).hex())

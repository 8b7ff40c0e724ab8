"""Prints tunnel packets built by scapy, one per line: name, ethertype, hex of the network packet,
inner type and inner offset as scapy lays them out (0 0 when there is no inner packet)."""
from scapy.all import GRE, ICMP, IP, UDP, IPv6, Raw, ICMPv6EchoRequest, raw

A, B = "198.18.0.1", "198.18.0.2"
inner4 = IP(src="198.19.0.1", dst="198.19.0.2") / ICMP()
inner6 = IPv6(src="2001:db8::1", dst="2001:db8::2") / ICMPv6EchoRequest()


def line(name, pkt, inner_cls=None):
    b = raw(pkt)
    et = 0x86DD if isinstance(pkt, IPv6) else 0x0800
    if inner_cls is None:
        print(name, et, b.hex(), 0, 0)
        return
    inner = pkt.getlayer(inner_cls, 2 if inner_cls is type(pkt) else 1)
    off = len(b) - len(raw(inner))
    it = 0x86DD if inner_cls is IPv6 else 0x0800
    print(name, et, b.hex(), it, off)


line("ipip", IP(src=A, dst=B) / inner4, IP)
line("ipip_opts", IP(src=A, dst=B, options=b"\x01\x01\x01\x00") / inner4, IP)
line("sit", IP(src=A, dst=B) / inner6, IPv6)
line("gre", IP(src=A, dst=B) / GRE() / inner4, IP)
line("gre_seq", IP(src=A, dst=B) / GRE(seqnum_present=1, seqence_number=7) / inner4, IP)
line("gre_key", IP(src=A, dst=B) / GRE(key_present=1, key=5) / inner4, None)
line("4in6", IPv6(src="2001:db8::a", dst="2001:db8::b") / inner4, IP)
teredo_v6 = IPv6(src="2001:0:4136:e378::1", dst="2001:0:4136:e378::2") / ICMPv6EchoRequest()
line("teredo_origin", IP(src=A, dst=B) / UDP(sport=3544, dport=3544) /
     Raw(b"\x00\x00\xff\xff\xff\xff\xff\xff" + raw(teredo_v6)), None)
line("teredo_plain", IP(src=A, dst=B) / UDP(sport=3544, dport=3544) / Raw(raw(teredo_v6)), None)
line("udp_big", IP(src=A, dst=B) / UDP(sport=1000, dport=2000) / Raw(b"x" * 40), None)

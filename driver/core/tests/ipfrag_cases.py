"""Builds IPv4 fragment sets with scapy and writes each as a raw-IP pcap: <out>/<case>.pcap.

Cases: in order, reversed, shuffled with duplicates (UDP, 3000 bytes of payload in 1000-byte
fragments), and overlap placements over a UDP datagram whose fragments carry distinct fillers.
Fragment offsets below are in 8-byte units of the IP payload (the UDP header is its first 8 bytes).
"""
import random
import sys

from scapy.all import IP, UDP, Raw, fragment, wrpcap
from scapy.layers.l2 import conf  # noqa: F401

out = sys.argv[1]
SRC, DST = "198.18.0.1", "198.18.0.2"


def whole(n, ident):
    data = bytes((i * 7 + 3) % 251 for i in range(n))
    return IP(src=SRC, dst=DST, id=ident) / UDP(sport=4000, dport=5000) / Raw(data)


def save(name, pkts):
    wrpcap(f"{out}/{name}.pcap", pkts, linktype=101)


frags = fragment(whole(3000, 1), fragsize=1000)
save("inorder", frags)
save("reversed", list(reversed(fragment(whole(3000, 2), fragsize=1000))))
f = fragment(whole(3000, 3), fragsize=1000)
mixed = [f[3], f[0], f[2], f[3], f[0], f[2], f[1]]  # duplicates before the datagram completes
save("dups", mixed)
random.seed(7)
f = fragment(whole(3000, 4), fragsize=1000)
random.shuffle(f)
save("shuffled", f)


def piece(ident, off8, nbytes, fill, more=True, first=False):
    """One fragment at offset off8*8 of the IP payload; the first carries the UDP header."""
    ip = IP(src=SRC, dst=DST, id=ident, proto=17, frag=off8, flags="MF" if more else 0)
    if first:
        return ip / UDP(sport=4000, dport=5000, len=8 + 64, chksum=0) / Raw(bytes([fill]) * (nbytes - 8))
    return ip / Raw(bytes([fill]) * nbytes)


# The payload runs from byte 8 (after UDP) to byte 72 of the IP payload; fills name the fragment.
# Each case: list of (off8, nbytes, fill, more, first).
cases = {
    # [8..24) then a duplicate of [24..40) then the rest
    "dup": [(0, 24, 0x41, True, True), (3, 16, 0x42, True, False), (3, 16, 0x43, True, False),
            (5, 32, 0x44, False, False)],
    # [24..40) held, new [32..56) starts inside it and runs past its end
    "tail": [(3, 16, 0x42, True, False), (4, 24, 0x43, True, False), (0, 24, 0x41, True, True),
             (7, 16, 0x44, False, False)],
    # [40..56) held, new [24..48) starts in a gap and runs into it
    "gap": [(5, 16, 0x42, True, False), (3, 24, 0x43, True, False)],
    # [24..40) and [40..56) held, new [32..48) starts in the first and ends in the second
    "bridge": [(3, 16, 0x42, True, False), (5, 16, 0x43, True, False), (4, 16, 0x44, True, False)],
    # [24..32) and [40..48) held, new [16..56) starts inside nothing... covers both: starts at a held one
    "cover": [(2, 16, 0x42, True, False), (4, 8, 0x43, True, False), (2, 40, 0x44, True, False)],
}
for name, spec in cases.items():
    save("ov_" + name, [piece(100, *p) for p in spec])

#!/usr/bin/env python3
"""The engine's URI normaliser and its base64 and zed modules against python's own.

URI: generated paths where both rule sets apply (no backslash, no byte above 127, no escaped "%",
no repeated "/", which python merges): the normalised path equals python's unquote_to_bytes
followed by urljoin's dot-segment removal, and the engine refuses with -501 exactly where python
clamps ".." at the root.
Base64: random data encoded by python, with CR, LF and blanks inserted, split at random: the bytes
the module hands up equal b64decode; mutated inputs are refused exactly where
b64decode(validate=True) refuses the encoded part stripped of blanks; what follows the padding that
ends the data goes on as it is. The stream leaves unchanged.
Zed: gzip, zlib, raw deflate with a CRC-32 and length trailer, and raw deflate, split at every
offset: the inflated bytes equal zlib's; a wrong CRC gives -712; bytes after the end go on as they
are, and a gzip member after another is inflated too; a stream that stops short gives -711, and a
stream inflating past the cap stops with -715.
"""
import argparse
import base64
import binascii
import random
import subprocess
import sys
import urllib.parse
import zlib

BLANKS = b" \t\r\n"
UNRESERVED = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789-._~"


def run(tool, lines):
    out = subprocess.run([tool], input="\n".join(lines) + "\n", capture_output=True, text=True, check=True,
                         timeout=600).stdout.splitlines()
    assert len(out) == len(lines), (len(out), len(lines))
    return out


def escape(ch, rng):
    h = "%02X" % ord(ch)
    return "%" + (h if rng.random() < 0.5 else h.lower())


def gen_path(rng):
    segs = []
    for _ in range(rng.randint(1, 8)):
        r = rng.random()
        if r < 0.2:
            segs.append(".")
        elif r < 0.45:
            segs.append("..")
        else:
            segs.append("".join(rng.choice(UNRESERVED) for _ in range(rng.randint(1, 6))))
    decoded = "/" + "/".join(segs) + ("/" if rng.random() < 0.3 else "")
    # Escape some characters (separators and dots included) of the decoded form.
    raw = "".join(escape(c, rng) if rng.random() < 0.25 else c for c in decoded)
    return raw, decoded


def python_norm(decoded):
    """(clamped, result): urljoin's dot-segment removal, and whether it clamped '..' at the root."""
    res = urllib.parse.urljoin("/", decoded)
    deeper = urllib.parse.urljoin("/", "/s" + decoded)
    return deeper != "/s" + res, res


def uri_diff(tool, rng, n):
    cases = []
    for _ in range(n):
        raw, decoded = gen_path(rng)
        assert urllib.parse.unquote_to_bytes(raw).decode() == decoded
        cases.append((raw, decoded))
    out = run(tool, ["uri 0 %s" % raw.encode().hex() for raw, _ in cases])
    bad = 0
    clamps = 0
    for (raw, decoded), line in zip(cases, out):
        rc, hexout = line.split()
        clamped, want = python_norm(decoded)
        clamps += clamped
        if clamped:
            ok = rc == "-501"
        else:
            ok = rc == "0" and bytes.fromhex(hexout).decode() == want
        if not ok:
            bad += 1
            if bad < 10:
                print("uri mismatch: %r -> %s, python %s %r" % (raw, line, "clamps" if clamped else "gives", want))
    print("uri: %d paths, %d clamped by python, %d mismatches" % (n, clamps, bad))
    return bad == 0 and 0 < clamps < n


def blanks(s, rng):
    out = []
    for c in s:
        if rng.random() < 0.08:
            out.append(rng.choice(["\r\n", "\n", " ", "\t", "\r"]))
        out.append(c)
    return "".join(out)


def cuts(n, rng):
    if n < 2:
        return "-"
    k = rng.randint(0, min(6, n - 1))
    pts = sorted(set(rng.randint(1, n - 1) for _ in range(k)))
    return ",".join(map(str, pts)) if pts else "-"


def python_b64(text):
    """What the module hands up: the data up to the padding that ends it (and the blanks after it),
    decoded by python, then whatever follows as it is; None where python refuses the encoded part."""
    n, end = 0, len(text)
    for i, c in enumerate(text):
        if c in BLANKS:
            continue
        if c == ord("="):
            if n % 4 == 3:
                end = i + 1
            elif n % 4 == 2:
                j = i + 1
                while j < len(text) and text[j] in BLANKS:
                    j += 1
                if j == len(text) or text[j] != ord("="):
                    return None
                end = j + 1
            else:
                # python 3.11 accepts "=" after a complete quantum ("QUJD="); RFC 4648 and the engine do not.
                return None
            break
        n += 1
    while end < len(text) and text[end] in BLANKS:
        end += 1
    stripped = bytes(b for b in text[:end] if b not in BLANKS)
    try:
        return base64.b64decode(stripped, validate=True) + text[end:]
    except binascii.Error:
        return None


def b64_diff(tool, rng, n):
    cases = []
    for i in range(n):
        data = bytes(rng.randrange(256) for _ in range(rng.randint(0, 300)))
        text = blanks(base64.b64encode(data).decode(), rng)
        if i % 2:
            # A mutation: a character outside the alphabet, a "=" or a character removed or added.
            t = list(text)
            for _ in range(rng.randint(1, 2)):
                at = rng.randint(0, len(t))
                r = rng.random()
                if r < 0.3:
                    t.insert(at, rng.choice("-=*.=A"))
                elif r < 0.6 and t:
                    del t[min(at, len(t) - 1)]
                else:
                    t.insert(at, rng.choice("AQw+/"))
            text = "".join(t)
        raw = text.encode()
        cases.append(raw)
    lines = ["b64 %s %s" % (raw.hex() or "-", cuts(len(raw), rng)) for raw in cases]
    # The blanks after the padding end the encoded data at any split; what follows goes on as it is.
    for raw in (b"QUI=\r\n tail", b"QQ=\n=\n\nQUJD"):
        for cut in range(1, len(raw)):
            cases.append(raw)
            lines.append("b64 %s %d" % (raw.hex(), cut))
    out = run(tool, lines)
    bad = refused = 0
    for raw, line in zip(cases, out):
        rc, hexout, same = line.split()
        want = python_b64(raw)
        if want is None:
            refused += 1
            ok = rc == "-700"
        else:
            ok = rc == "0" and bytes.fromhex("" if hexout == "-" else hexout) == want
        ok = ok and (rc != "0" or same == "same")
        if not ok:
            bad += 1
            if bad < 10:
                print("b64 mismatch: %r -> %s, python %r" % (raw, line, want))
    print("b64: %d inputs, %d refused by python, %d mismatches" % (n, refused, bad))
    return bad == 0 and 0 < refused < n


def compress(fmt, data):
    if fmt == 1:
        c = zlib.compressobj(6, zlib.DEFLATED, 31)
    elif fmt == 2:
        c = zlib.compressobj(6, zlib.DEFLATED, 15)
    else:
        c = zlib.compressobj(6, zlib.DEFLATED, -15)
    z = c.compress(data) + c.flush()
    if fmt == 3:
        z += (zlib.crc32(data) & 0xFFFFFFFF).to_bytes(4, "little") + (len(data) & 0xFFFFFFFF).to_bytes(4, "little")
    return z


def zed_diff(tool, rng):
    lines, want = [], []
    words = [b"GET ", b"<html>", b"evil", b"0123456789", b"\r\n", b"zzzz"]
    # (module format, compressed as): format 0 tells zlib from gzip by the header.
    for fmt, made in ((1, 1), (2, 2), (3, 3), (4, 4), (0, 2), (0, 1)):
        data = b"".join(rng.choice(words) for _ in range(rng.randint(200, 400)))
        data += bytes(rng.randrange(256) for _ in range(300))
        z = compress(made, data)
        for cut in ["-"] + [str(k) for k in range(1, len(z))]:
            lines.append("zed %d %s %s" % (fmt, z.hex(), cut))
            want.append(("0", data))
        lines.append("zed %d %s -" % (fmt, z.hex()))
        want.append(("0", data))
    # Format 3: a wrong CRC, then a byte after a good trailer.
    data = b"payload " * 100
    z = bytearray(compress(3, data))
    z[-8] ^= 1
    lines.append("zed 3 %s -" % z.hex())
    want.append(("-712", None))
    # The module ends with its compressed data: what follows goes on as it is, at any split.
    z = compress(3, data) + b"x"
    for cut in ("-", str(len(z) - 1)):
        lines.append("zed 3 %s %s" % (z.hex(), cut))
        want.append(("0", data + b"x"))
    z = compress(1, data)
    lines.append("zed 1 %s -" % (z + b"\0").hex())
    want.append(("0", data + b"\0"))
    # A gzip member that follows another is inflated as the next member (RFC 1952), at every split.
    more = b"second member " * 40
    z2 = z + compress(1, more)
    for cut in ["-"] + [str(k) for k in range(1, len(z2))]:
        lines.append("zed 1 %s %s" % (z2.hex(), cut))
        want.append(("0", data + more))
    # A stream that stops short.
    lines.append("zed 1 %s -" % z[:-10].hex())
    want.append(("-711", None))
    # Inflating past the cap: 100 MB of zeros.
    c = zlib.compressobj(9, zlib.DEFLATED, 31)
    bomb = c.compress(bytes(100 << 20)) + c.flush()
    lines.append("zed 1 %s -" % bomb.hex())
    want.append(("-715", None))
    out = run(tool, lines)
    bad = 0
    for line, (rc_want, data), res in zip(lines, want, out):
        rc, hexout, same = res.split()
        ok = rc == rc_want and (rc != "0" or same == "same")
        if ok and data is not None:
            ok = bytes.fromhex("" if hexout == "-" else hexout) == data
        if not ok:
            bad += 1
            if bad < 10:
                print("zed mismatch: %s... -> %s... (want %s)" % (line[:60], res[:60], rc_want))
    print("zed: %d runs (every split of each format), %d mismatches; bomb %d bytes" % (len(lines), bad, len(bomb)))
    return bad == 0


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--tool", required=True)
    ap.add_argument("--seed", type=int, default=30)
    ap.add_argument("--n", type=int, default=3000)
    a = ap.parse_args()
    rng = random.Random(a.seed)
    ok = uri_diff(a.tool, rng, a.n)
    ok = b64_diff(a.tool, rng, a.n // 3) and ok
    ok = zed_diff(a.tool, rng) and ok
    sys.exit(0 if ok else 1)


if __name__ == "__main__":
    main()

#!/usr/bin/env python3
"""The lexer's typedef fixtures over real captures, judged by tshark.

http: the plugs the HTTP typedefs call must be exactly, per connection and direction and in
order, the method (plug 6 for GET, 5 for POST, 7 for another), tshark's http.request.uri (plug 1),
the name and value of each of tshark's http.request.line (plugs 3 and 4) and tshark's
http.response.code (plug 2).
dns: after each datagram the connection registers hold tshark's dns.count.queries (c0),
dns.qry.type of the last question (c3) and dns.qry.name.len (c4).
Both whole and with the chunks cut into pieces (1 byte, 7 bytes, random sizes).
Exit 77 (skip) without tshark."""
import argparse
import os
import re
import shutil
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
LEX = os.path.join(HERE, "lex")
SPLITS = [[], ["--split", "1"], ["--split", "7"], ["--split", "random:31"], ["--split", "random:7"]]


def tshark(pcap, fields, filt):
    cmd = ["tshark", "-r", pcap, "-Y", filt, "-T", "fields", "-E", "aggregator=\x1f", "-E", "separator=\t"]
    for f in fields:
        cmd += ["-e", f]
    out = subprocess.run(cmd, check=True, capture_output=True, text=True).stdout
    return [line.split("\t") for line in out.splitlines()]


def compile_image(qvc, xml, tmp):
    out = os.path.join(tmp, os.path.basename(xml) + ".bin")
    subprocess.run([qvc, "-r", "-c", xml, "-o", out], check=True, cwd=tmp, capture_output=True)
    return out


def unescape(tok):
    return re.sub(r"\\x([0-9a-f]{2})", lambda m: chr(int(m.group(1), 16)), tok)


def replay(args, image, pcap, extra):
    cmd = [args.replay, "--plugs", "--frames"] + extra + [image, pcap]
    return subprocess.run(cmd, check=True, capture_output=True, text=True).stdout.splitlines()


def check_http(args, tmp):
    pcap = os.path.join(LEX, "http.pcap")
    image = compile_image(args.qvc, os.path.join(LEX, "http.xml"), tmp)
    want = {}
    rows = tshark(pcap, ["tcp.stream", "http.request.method", "http.request.uri", "http.request.line",
                         "http.response.code"], "http")
    for stream, method, uri, lines, code in rows:
        s = int(stream)
        if method:
            calls = want.setdefault((s, "fwd"), [])
            calls.append((6 if method == "GET" else 5 if method == "POST" else 7, method))
            calls.append((1, uri))
            for line in lines.split("\x1f") if lines else []:
                # tshark writes the line end as the four characters \r\n
                line = line.replace("\\r\\n", "").rstrip("\r\n")
                name, _, value = line.partition(":")
                calls += [(3, name), (4, value.lstrip(" \t"))]
        if code:
            want.setdefault((s, "bwd"), []).append((2, code))
    requests = sum(1 for r in rows if r[1])
    responses = sum(1 for r in rows if r[4])
    for extra in SPLITS:
        got = {}
        flows = []
        for line in replay(args, image, pcap, extra):
            m = re.match(r"plug flow=(\d+) dir=(\w+) (\d) \[(.*)\]$", line)
            if m:
                f = int(m.group(1))
                if f not in flows:
                    flows.append(f)
                got.setdefault((f, m.group(2)), []).append((int(m.group(3)), unescape(m.group(4))))
            elif line.startswith("record ") or re.search(r"result=-?[1-9]", line):
                print("http %s: unexpected: %s" % (extra, line))
                return False
        # Flows are numbered in order of their first packet, as tshark numbers streams.
        got = {(sorted(flows).index(f), d): v for (f, d), v in got.items()}
        if got != want:
            for key in sorted(set(got) | set(want)):
                if got.get(key) != want.get(key):
                    print("http %s stream %s: got %s\n  want %s" % (extra, key, got.get(key), want.get(key)))
            return False
    print("http: %d requests, %d responses, %d plug calls agree with tshark, whole and in %d splittings"
          % (requests, responses, sum(len(v) for v in want.values()), len(SPLITS) - 1))
    return requests >= 10 and responses >= 10


def check_dns(args, tmp):
    pcap = os.path.join(LEX, "dns.pcap")
    image = compile_image(args.qvc, os.path.join(LEX, "dns.xml"), tmp)
    want = {}
    for frame, count, qtype, namelen in tshark(pcap, ["frame.number", "dns.count.queries", "dns.qry.type",
                                                      "dns.qry.name.len"], "dns"):
        want[int(frame)] = (int(count), int(qtype.split("\x1f")[-1]), int(namelen.split("\x1f")[-1]))
    for extra in SPLITS:
        got = {}
        frame = 0
        for line in replay(args, image, pcap, extra):
            if line.startswith("frame "):
                frame = int(line.split()[1])
            m = re.match(r"regs flow=\d+ dir=\w+ c0=(\d+) c1=\d+ c2=\d+ c3=(\d+) c4=(\d+)", line)
            if m:
                got[frame] = tuple(int(x) for x in m.groups())
            elif line.startswith("record ") or re.search(r"result=-?[1-9]", line):
                print("dns %s: unexpected: %s" % (extra, line))
                return False
        if got != want:
            print("dns %s: got %s\n  want %s" % (extra, got, want))
            return False
    types = sorted({v[1] for v in want.values()})
    print("dns: %d messages (query types %s) agree with tshark, whole and in %d splittings"
          % (len(want), types, len(SPLITS) - 1))
    return len(want) >= 10


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--qvc", required=True)
    ap.add_argument("--replay", required=True)
    args = ap.parse_args()
    args.qvc, args.replay = os.path.abspath(args.qvc), os.path.abspath(args.replay)
    if not shutil.which("tshark"):
        print("tshark not found")
        return 77
    with tempfile.TemporaryDirectory() as tmp:
        ok = check_http(args, tmp)
        ok = check_dns(args, tmp) and ok
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main())

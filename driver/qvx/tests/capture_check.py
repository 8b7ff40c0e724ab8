#!/usr/bin/env python3
"""The engine over real captures (captures/make_captures.sh: curl and nginx, swaks and aiosmtpd, dig
and dnsmasq), judged by tshark.

fields: captures/rules.xml through qvx_replay. Every chunk's result and every record (action, status,
  filter id, note, position) must be what the rule set asks of tshark's payload bytes, and each
  record's addresses and ports must be tshark's fields of the frame that carried the chunk. The same
  must come out with the chunks cut into pieces of every size from 1 byte to the longest chunk.
literals: random sets of 1 to 1,000 caseless literals drawn from the captures' TCP streams, each rule
  logging its position, split at random: the (rule, direction, end offset) triples of each flow must
  be exactly those a case-folded python search of tshark's follow,tcp,raw bytes finds.
"""
import argparse
import os
import random
import re
import shutil
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
CAPTURES = os.path.join(HERE, "captures")

# The rules of captures/rules.xml, in file order: filter id, protocol, server port, direction
# (0 from the initiator), needle, action (2 drop, 6 log, 0x82 drop by a passive filter), note.
RULES = [
    (2902, "tcp", 80, 0, b"/evil", 0x82, "evil-copy"),
    (2901, "tcp", 80, 0, b"/evil", 2, "evil-uri"),
    (2903, "tcp", 80, 1, b"X-Scan: on", 6, "scan-header"),
    (2904, "tcp", 25, 0, b"RCPT TO:<bad@", 2, "bad-rcpt"),
    (2905, "udp", 53, 0, b"\x03bad\x04test\x00", 2, "bad-name"),
]

RECORD = re.compile(r'^record action=(\d+) status=(-?\d+) filter=(\d+) note="([^"]*)" pos=(\d+) flags=0x[0-9a-f]+'
                    r' ip=([\d.]+)>([\d.]+) ports=(\d+)>(\d+)')
CHUNK = re.compile(r"^chunk flow=(\d+) dir=(fwd|bwd) len=(\d+) (?:result=(-?\d+)|skipped)$")


def tshark_frames(pcap):
    """Frames with payload: number, proto, src, dst, sport, dport, stream index, sequence, bytes."""
    out = subprocess.run(["tshark", "-r", pcap, "-T", "fields", "-E", "separator=;",
                          "-e", "frame.number", "-e", "ip.src", "-e", "ip.dst", "-e", "tcp.srcport", "-e",
                          "tcp.dstport", "-e", "udp.srcport", "-e", "udp.dstport", "-e", "tcp.stream", "-e",
                          "udp.stream", "-e", "tcp.seq_raw", "-e", "tcp.flags.syn", "-e", "tcp.flags.ack", "-e",
                          "tcp.payload", "-e", "udp.payload"], capture_output=True, text=True, check=True).stdout
    frames = []
    for line in out.splitlines():
        f = line.split(";")
        tcp = f[3] != ""
        frames.append({"no": int(f[0]), "proto": "tcp" if tcp else "udp", "src": f[1], "dst": f[2],
                       "sport": int(f[3] if tcp else f[5]), "dport": int(f[4] if tcp else f[6]),
                       "stream": ("tcp", int(f[7])) if tcp else ("udp", int(f[8])),
                       "seq": int(f[9]) if tcp else 0, "syn": f[10] in ("1", "True"),
                       "ack": f[11] in ("1", "True"),
                       "data": bytes.fromhex((f[12] if tcp else f[13]).replace(":", ""))})
    return frames


def expected_chunks(frames):
    """The chunks the replay hands over, in order, with the result and records each must give."""
    flows, order, chunks = {}, [], []
    for fr in frames:
        key = fr["stream"]
        if key not in flows:
            # The first frame names the initiator; a SYN+ACK names the server.
            reply = fr["proto"] == "tcp" and fr["syn"] and fr["ack"]
            flows[key] = {"id": len(order) + 1, "client": fr["dst"] if reply else fr["src"],
                          "cport": fr["dport"] if reply else fr["sport"],
                          "server_port": fr["sport"] if reply else fr["dport"],
                          "next": [None, None], "stream": [b"", b""], "dropped": False}
            order.append(key)
        fl = flows[key]
        d = 0 if (fr["src"], fr["sport"]) == (fl["client"], fl["cport"]) else 1
        data = fr["data"]
        if fr["proto"] == "tcp":
            if fr["syn"]:
                fl["next"][d] = (fr["seq"] + 1) & 0xFFFFFFFF
                continue
            if not data:
                continue
            if fl["next"][d] is None:
                fl["next"][d] = fr["seq"]
            skip = (fl["next"][d] - fr["seq"]) & 0xFFFFFFFF
            if skip >= len(data):
                continue  # a repeat
            assert skip == 0, "frame %d: the capture has a gap or an overlap" % fr["no"]
            fl["next"][d] = (fl["next"][d] + len(data)) & 0xFFFFFFFF
        elif not data:
            continue
        chunk = {"frame": fr["no"], "flow": fl["id"], "dir": "bwd" if d else "fwd", "len": len(data),
                 "result": None, "records": []}
        chunks.append(chunk)
        if fl["dropped"]:
            continue  # skipped
        # Records of matches ending inside this chunk, by position, then by rule order.
        start = len(fl["stream"][d]) if fr["proto"] == "tcp" else 0
        stream = (fl["stream"][d] if fr["proto"] == "tcp" else b"") + data
        fl["stream"][d] = stream
        hits = []
        for idx, (fid, proto, port, rd, needle, action, note) in enumerate(RULES):
            if proto != fr["proto"] or port != fl["server_port"] or rd != d:
                continue
            low, pat = stream.lower(), needle.lower()
            at = low.find(pat)
            while at >= 0:
                end = at + len(pat) - 1
                if end >= start:
                    hits.append((end, idx))
                at = low.find(pat, at + 1)
        result = 0
        for end, idx in sorted(hits):
            fid, _, _, _, _, action, note = RULES[idx]
            chunk["records"].append((action, -1, fid, note, end, fr["src"], fr["dst"], fr["sport"], fr["dport"]))
            if action == 2:
                result = 1
                fl["dropped"] = True
                break
        chunk["result"] = result
    return chunks


def parse_chunks(lines):
    chunks, frame, records = [], None, []
    for line in lines:
        if line.startswith("frame "):
            frame = int(line.split()[1])
            continue
        m = RECORD.match(line)
        if m:
            g = m.groups()
            records.append((int(g[0]), int(g[1]), int(g[2]), g[3], int(g[4]), g[5], g[6], int(g[7]), int(g[8])))
            continue
        m = CHUNK.match(line)
        if m:
            chunks.append({"frame": frame, "flow": int(m.group(1)), "dir": m.group(2), "len": int(m.group(3)),
                           "result": None if m.group(4) is None else int(m.group(4)), "records": records})
            records = []
        elif line.startswith("record"):
            raise RuntimeError("unparsed record line: " + line)
    return chunks


def replay_splits(replay, image, pcap, longest):
    """{piece size: chunks}: whole chunks (0), then every size from 1 byte to the longest chunk."""
    out = {}
    for args, key in (([], 0), (["--splits", "1-%d" % longest], None)):
        r = subprocess.run([replay, "--frames"] + args + [image, pcap], capture_output=True, text=True)
        if r.returncode:
            raise RuntimeError("qvx_replay failed: " + r.stderr[-1000:])
        lines = []
        for line in r.stdout.splitlines() + ["split end"]:
            if line.startswith("split "):
                if key is not None:
                    out[key] = parse_chunks(lines)
                key, lines = line.split()[1], []
                key = int(key) if key != "end" else None
            else:
                lines.append(line)
        if key is not None:
            out[key] = parse_chunks(lines)
    return out


def check_fields(qvc, replay, tmp):
    image = os.path.join(tmp, "rules.bin")
    r = subprocess.run([qvc, "-r", "-o", image, "-c", os.path.join(CAPTURES, "rules.xml")], cwd=tmp,
                       capture_output=True, text=True)
    if r.returncode:
        print("qvc failed:", r.stderr[-2000:])
        return 1
    failures = 0
    seen_actions = set()
    for name in ("http", "smtp", "dns"):
        pcap = os.path.join(CAPTURES, name + ".pcap")
        want = expected_chunks(tshark_frames(pcap))
        for c in want:
            seen_actions.update(rec[0] for rec in c["records"])
        longest = max(c["len"] for c in want)
        runs = replay_splits(replay, image, pcap, longest)
        if sorted(runs) != list(range(longest + 1)):
            print("%s: replayed piece sizes %s" % (name, sorted(runs)))
            failures += 1
        for split, got in sorted(runs.items()):
            if got != want:
                failures += 1
                print("%s split %d: the replay differs" % (name, split))
                for g, w in zip(got, want):
                    if g != w:
                        print("  got ", g)
                        print("  want", w)
                        break
                if len(got) != len(want):
                    print("  %d chunks, want %d" % (len(got), len(want)))
                break
        n_records = sum(len(c["records"]) for c in want)
        print("%s: %d chunks, %d records, splits 1..%d agree" % (name, len(want), n_records, longest)
              if not failures else "%s: checked" % name)
    # The rule set is only a test when every kind of answer happens.
    if seen_actions != {2, 6, 0x82}:
        print("the captures give actions %s, not all of 2, 6 and 0x82" % sorted(seen_actions))
        failures += 1
    return failures


def follow_streams(pcap):
    """Each TCP stream's bytes per direction, from tshark's follow,tcp,raw."""
    count = subprocess.run(["tshark", "-r", pcap, "-T", "fields", "-e", "tcp.stream"], capture_output=True,
                           text=True, check=True).stdout.split()
    streams = []
    for n in range(len(set(x for x in count if x))):
        out = subprocess.run(["tshark", "-r", pcap, "-q", "-z", "follow,tcp,raw,%d" % n], capture_output=True,
                             text=True, check=True).stdout
        body = out.split("=" * 67)[1].splitlines()
        data = [b"", b""]
        for line in body:
            if re.fullmatch(r"\t?[0-9a-f]+", line):
                data[1 if line.startswith("\t") else 0] += bytes.fromhex(line.strip())
        streams.append(data)
    return streams


SAFE = set(map(chr, range(33, 127))) - set('"&<>\\|')


def literal_document(pats):
    rules = "".join('<%s pat="%s">log "%s%d"</%s>\n' % (el, p, el[0], i, el) for i, (el, p) in enumerate(pats))
    return ('<fset>\n<SystemSetting name="agentPort" value="4118"/>\n'
            '<conType ctype="7" tcp="1" port="80" name="web">\n<event name="t"/>\n</conType>\n'
            '<filter id="101" ctype="7" name="f101">\n%s</filter>\n</fset>\n' % rules)


LOGGED = re.compile(r'^record action=6 status=-1 filter=101 note="([fb])(\d+)" pos=(\d+)')


def check_literals(qvc, replay, tmp, trials, seed):
    rng = random.Random(seed)
    captures = [(os.path.join(CAPTURES, n + ".pcap"), follow_streams(os.path.join(CAPTURES, n + ".pcap")))
                for n in ("http", "smtp")]
    sizes = [1, 10, 100, 1000]
    failures = 0
    for trial in range(trials):
        pcap, streams = captures[trial % len(captures)]
        pats = []
        while len(pats) < sizes[trial % len(sizes)]:
            d = rng.randrange(2)
            text = rng.choice(streams)[d]
            if rng.random() < 0.8 and len(text) > 2:
                a = rng.randrange(len(text) - 1)
                p = text[a:a + rng.randint(1, 10)].decode("latin-1")
            else:
                p = "".join(rng.choice(sorted(SAFE)) for _ in range(rng.randint(1, 6)))
            p = "".join(c for c in p if c in SAFE)
            if p:
                pats.append(("fwd" if d == 0 else "bwd", p))
        want = []
        for flow, data in enumerate(streams, 1):
            for i, (el, p) in enumerate(pats):
                d = 0 if el == "fwd" else 1
                low, needle = data[d].lower(), p.lower().encode("latin-1")
                at = low.find(needle)
                while at >= 0:
                    want.append((flow, el[0], i, at + len(needle) - 1))
                    at = low.find(needle, at + 1)
        want.sort()
        src, image = os.path.join(tmp, "lit.xml"), os.path.join(tmp, "lit.bin")
        with open(src, "w") as f:
            f.write(literal_document(pats))
        r = subprocess.run([qvc, "-r", "-o", image, "-c", src], cwd=tmp, capture_output=True, text=True)
        if r.returncode:
            print("qvc failed:", r.stderr[-2000:])
            return failures + 1
        split = "random:%d" % rng.randrange(1 << 30)
        r = subprocess.run([replay, "--ctype", "1", "--split", split, image, pcap], capture_output=True, text=True)
        got, pending = [], []
        for line in r.stdout.splitlines():
            m = LOGGED.match(line)
            if m:
                pending.append((m.group(1), int(m.group(2)), int(m.group(3))))
                continue
            m = CHUNK.match(line)
            if m:
                # The records before a chunk line are that chunk's, of its flow and direction.
                for el, i, pos in pending:
                    got.append((int(m.group(1)), el, i, pos))
                pending = []
        got.sort()
        if r.returncode or got != want:
            failures += 1
            print("trial %d (%s, %d literals, split %s): engine %d hits, python %d" %
                  (trial, os.path.basename(pcap), len(pats), split, len(got), len(want)))
            print("  missing", sorted(set(want) - set(got))[:5], "extra", sorted(set(got) - set(want))[:5])
        else:
            print("trial %d (%s, %d literals): %d hits agree" % (trial, os.path.basename(pcap), len(pats), len(want)))
    return failures


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("mode", choices=["fields", "literals"])
    ap.add_argument("--qvc", required=True)
    ap.add_argument("--replay", required=True)
    ap.add_argument("--trials", type=int, default=8)
    ap.add_argument("--seed", type=int, default=29)
    a = ap.parse_args()
    if not shutil.which("tshark"):
        print("SKIP: no tshark")
        return 77
    with tempfile.TemporaryDirectory() as tmp:
        if a.mode == "fields":
            failures = check_fields(a.qvc, a.replay, tmp)
        else:
            failures = check_literals(a.qvc, a.replay, tmp, a.trials, a.seed)
    print("%d failures" % failures)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())

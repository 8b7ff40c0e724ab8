#!/usr/bin/env python3
"""Random sets of caseless literals, each rule logging its position, against a plain scan in python.

For every trial the rule set is compiled by qvc, the stream goes through qvx_replay split at random,
and the (rule, end offset) pairs the engine logs must equal every end offset of every literal in the
stream, found by a case-folded search in python.
"""
import argparse
import os
import random
import re
import subprocess
import sys
import tempfile

ALPHABET = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789 /:.-_=;,?!()[]{}*+%#@$^~'\r\n\t"
SAFE = set(ALPHABET) - set("\r\n\t")


def http_stream(rng, n):
    words = ["GET", "POST", "/index.html", "/evil", "Host:", "example.org", "User-Agent:", "curl/8.0",
             "Accept:", "*/*", "Content-Length:", "HTTP/1.1", "200", "OK", "Set-Cookie:", "id=42"]
    out, size = [], 0
    while size < n:
        r = rng.random()
        if r < 0.6:
            out.append(rng.choice(words))
        elif r < 0.9:
            out.append("".join(rng.choice(ALPHABET) for _ in range(rng.randint(1, 12))))
        else:
            out.append("\r\n")
        out.append(rng.choice([" ", " ", "\r\n", "/"]))
        size += len(out[-2]) + len(out[-1])
    return "".join(out)[:n].encode()


def literals(rng, stream, count):
    text = stream.decode()
    pats = []
    while len(pats) < count:
        if rng.random() < 0.7 and len(text) > 8:
            a = rng.randrange(len(text) - 1)
            p = text[a:a + rng.randint(1, 10)]
        else:
            p = "".join(rng.choice(ALPHABET) for _ in range(rng.randint(1, 8)))
        p = "".join(c for c in p if c in SAFE).strip()
        if p:
            pats.append(p)
    return pats


def xml_attr(s):
    return s.replace("&", "&amp;").replace("<", "&lt;").replace(">", "&gt;").replace('"', "&quot;")


def document(pats):
    rules = "".join('<rule pat="%s">log "%d"</rule>\n' % (xml_attr(p), i) for i, p in enumerate(pats))
    return ('<fset>\n<SystemSetting name="agentPort" value="4118"/>\n'
            '<conType ctype="7" tcp="1" port="80" name="web">\n<event name="t"/>\n</conType>\n'
            '<filter id="101" ctype="7" name="f101">\n%s</filter>\n</fset>\n' % rules)


def expected(pats, stream):
    low = stream.lower()
    out = []
    for i, p in enumerate(pats):
        needle = p.lower().encode()
        at = low.find(needle)
        while at >= 0:
            out.append((i, at + len(needle) - 1))
            at = low.find(needle, at + 1)
    return sorted(out)


RECORD = re.compile(r'^record action=6 status=-1 filter=101 note="(\d+)" pos=(\d+)')


def compile_rules(qvc, tmp, pats):
    src, img = os.path.join(tmp, "r.xml"), os.path.join(tmp, "r.bin")
    with open(src, "w") as f:
        f.write(document(pats))
    r = subprocess.run([qvc, "-r", "-o", img, "-c", src], cwd=tmp, capture_output=True, text=True)
    if r.returncode:
        print("qvc failed:", r.stderr[-2000:])
        return None
    return img


def differs(what, pats, args, want, stdin=None):
    """Runs qvx_replay; prints and returns True when its records are not `want`."""
    r = subprocess.run(args, input=stdin, capture_output=True)
    got = sorted((int(m.group(1)), int(m.group(2)))
                 for m in map(RECORD.match, r.stdout.decode(errors="replace").splitlines()) if m)
    if not r.returncode and got == want:
        return False
    print("%s: engine %d hits, python %d (exit %d)" % (what, len(got), len(want), r.returncode))
    missing = sorted(set(want) - set(got))[:5]
    extra = sorted(set(got) - set(want))[:5]
    print("  missing", [(pats[i], p) for i, p in missing], "extra", [(pats[i], p) for i, p in extra])
    return True


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--qvc", required=True)
    ap.add_argument("--replay", required=True)
    ap.add_argument("--trials", type=int, default=12)
    ap.add_argument("--seed", type=int, default=1)
    a = ap.parse_args()
    rng = random.Random(a.seed)
    sizes = [1, 3, 10, 50, 200, 1000]
    failures = 0
    with tempfile.TemporaryDirectory() as tmp:
        data = os.path.join(tmp, "s.bin")
        for trial in range(a.trials):
            stream = http_stream(rng, rng.choice([100, 3000, 9000]))
            pats = literals(rng, stream, sizes[trial % len(sizes)])
            with open(data, "wb") as f:
                f.write(stream)
            img = compile_rules(a.qvc, tmp, pats)
            if not img:
                return 1
            want = expected(pats, stream)
            for split in ("0", "1", "random:%d" % rng.randrange(1 << 30)):
                failures += differs("trial %d (%d literals, %d bytes, split %s)" % (trial, len(pats), len(stream), split),
                                    pats, [a.replay, "--ctype", "1", "--split", split, img, "--stream", data], want)
        # A stream longer than the tool reads at once: the same file twice (a flow each, so every
        # record twice), from a pipe, and beside an empty file, whole and in pieces.
        stream = http_stream(rng, 700000)
        pats = literals(rng, stream, 60)
        with open(data, "wb") as f:
            f.write(stream)
        empty = os.path.join(tmp, "empty.bin")
        open(empty, "wb").close()
        img = compile_rules(a.qvc, tmp, pats)
        if not img:
            return 1
        want = expected(pats, stream)
        for split in ("0", "1448", "random:%d" % rng.randrange(1 << 30)):
            run = [a.replay, "--ctype", "1", "--split", split, img, "--stream"]
            failures += differs("long stream twice, split %s" % split, pats, run + [data, empty, data],
                                sorted(want * 2))
            failures += differs("long stream from a pipe, split %s" % split, pats, run + ["/dev/stdin"], want,
                                stdin=stream)
    print("%d failures" % failures)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())

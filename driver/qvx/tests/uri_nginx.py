#!/usr/bin/env python3
"""The engine's URI normaliser against nginx: nginx-light on loopback with merge_slashes off logs
$uri for raw requests (the path as sent, like curl --path-as-is) over generated paths where both
rule sets apply; the engine's normalised path equals the logged $uri, and the engine refuses with
-501 exactly where nginx answers 400 (".." above the root). Skipped (exit 77) without nginx."""
import argparse
import os
import random
import shutil
import socket
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from stream_diff import gen_path, run  # noqa: E402


def free_port():
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    port = s.getsockname()[1]
    s.close()
    return port


def request(port, path):
    with socket.create_connection(("127.0.0.1", port), timeout=5) as s:
        s.sendall(b"GET " + path.encode() + b" HTTP/1.1\r\nHost: t\r\nConnection: close\r\n\r\n")
        data = b""
        while True:
            chunk = s.recv(4096)
            if not chunk:
                break
            data += chunk
    return int(data.split(b" ", 2)[1])


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--tool", required=True)
    ap.add_argument("--n", type=int, default=400)
    ap.add_argument("--seed", type=int, default=31)
    a = ap.parse_args()
    nginx = shutil.which("nginx") or ("/usr/sbin/nginx" if os.path.exists("/usr/sbin/nginx") else None)
    if not nginx:
        print("no nginx: skipped")
        sys.exit(77)
    d = tempfile.mkdtemp(prefix="qvx-nginx-")
    port = free_port()
    with open(os.path.join(d, "nginx.conf"), "w") as f:
        f.write("""daemon off;
master_process off;
error_log %(d)s/error.log;
pid %(d)s/nginx.pid;
events { worker_connections 64; }
http {
  log_format u '$status $uri';
  access_log %(d)s/access.log u;
  merge_slashes off;
  client_body_temp_path %(d)s/body;
  proxy_temp_path %(d)s/proxy;
  fastcgi_temp_path %(d)s/fastcgi;
  server {
    listen 127.0.0.1:%(port)d;
    location / { return 200 "ok"; }
  }
}
""" % {"d": d, "port": port})
    proc = subprocess.Popen([nginx, "-p", d, "-c", os.path.join(d, "nginx.conf"), "-e", os.path.join(d, "error.log")])
    try:
        for _ in range(100):
            try:
                socket.create_connection(("127.0.0.1", port), timeout=1).close()
                break
            except OSError:
                time.sleep(0.05)
        rng = random.Random(a.seed)
        # A request target starts with a plain "/" for nginx.
        paths = []
        while len(paths) < a.n:
            raw = gen_path(rng)[0]
            if raw.startswith("/"):
                paths.append(raw)
        statuses = [request(port, p) for p in paths]
        time.sleep(0.2)
        with open(os.path.join(d, "access.log")) as f:
            logged = [line.rstrip("\n").split(" ", 1) for line in f]
    finally:
        proc.terminate()
        proc.wait(timeout=10)
        shutil.rmtree(d, ignore_errors=True)
    assert len(logged) == len(paths), (len(logged), len(paths))
    ours = run(a.tool, ["uri 0 %s" % p.encode().hex() for p in paths])
    bad = refused = 0
    for p, st, (lst, uri), line in zip(paths, statuses, logged, ours):
        rc, hexout = line.split()
        if st == 400:
            refused += 1
            ok = rc == "-501"
        else:
            ok = st == 200 and rc == "0" and bytes.fromhex(hexout).decode() == uri
        if not ok:
            bad += 1
            if bad < 10:
                print("mismatch: %r: nginx %d %r, engine %s" % (p, st, uri, line))
    print("nginx: %d paths, %d refused with 400, %d mismatches" % (len(paths), refused, bad))
    sys.exit(0 if bad == 0 and 0 < refused < len(paths) else 1)


if __name__ == "__main__":
    main()

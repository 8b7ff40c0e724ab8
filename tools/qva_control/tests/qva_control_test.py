#!/usr/bin/python3
"""qva_control against a stand-in agent: an HTTPS server (python's ssl, certificates made by openssl)
that asks for the agent's client certificate, records each request and answers per case.
Usage: qva_control_test.py QVA_CONTROL SEAL_CREDENTIALS"""
import base64
import os
import socket
import ssl
import subprocess
import sys
import tempfile
import threading
import time
import urllib.parse
import xml.etree.ElementTree as ET

TOOL = os.path.abspath(sys.argv[1])
SEAL = os.path.abspath(sys.argv[2])
WORK = tempfile.mkdtemp(prefix="qvactl.")
SENDING = "Sending the command to the agent on the local machine...\n\n"
NOCONN = "Unable to connect to the agent on the local machine.\n"
failures = []


def openssl_cert(name):
    key, crt = os.path.join(WORK, name + ".key"), os.path.join(WORK, name + ".pem")
    subprocess.run(["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
                    "-nodes", "-keyout", key, "-out", crt, "-subj", "/CN=" + name, "-days", "2"],
                   check=True, capture_output=True)
    return crt, key


AGENT_CRT, AGENT_KEY = openssl_cert("qv_agent")
ROGUE_CRT, ROGUE_KEY = openssl_cert("rogue")
CREDS = os.path.join(WORK, "qv_agent.crt")  # certificate and key in one file, as the agent keeps them
with open(CREDS, "w") as out:
    out.write(open(AGENT_CRT).read() + open(AGENT_KEY).read())
MANAGER_CRT, _ = openssl_cert("manager")
os.rename(MANAGER_CRT, CREDS + "_qvm")  # the manager's certificate beside the credentials


class Agent:
    """One TLS server on 127.0.0.1. `answer` is (status, reason, body); with `tls` false every
    connection is accepted and closed at once (a peer that never answers)."""

    def __init__(self, crt=AGENT_CRT, key=AGENT_KEY, tls=True):
        self.ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        self.ctx.load_cert_chain(crt, key)
        self.ctx.verify_mode = ssl.CERT_REQUIRED
        self.ctx.load_verify_locations(AGENT_CRT)  # only the agent's own credentials may talk
        self.tls = tls
        self.sock = socket.socket()
        self.sock.bind(("127.0.0.1", 0))
        self.sock.listen(8)
        self.port = self.sock.getsockname()[1]
        self.requests, self.accepts = [], []
        self.answer = (200, "OK", b"")
        threading.Thread(target=self.serve, daemon=True).start()

    def serve(self):
        while True:
            try:
                conn, _ = self.sock.accept()
            except OSError:
                return
            self.accepts.append(time.monotonic())
            if not self.tls:
                conn.close()
                continue
            try:
                with self.ctx.wrap_socket(conn, server_side=True) as s:
                    s.settimeout(5)
                    self.handle(s)
            except (ssl.SSLError, OSError):
                pass

    def handle(self, s):
        data = b""
        while b"\r\n\r\n" not in data:
            chunk = s.recv(4096)
            if not chunk:
                return
            data += chunk
        head, body = data.split(b"\r\n\r\n", 1)
        lines = head.decode("latin-1").split("\r\n")
        method, target, _ = lines[0].split(" ", 2)
        headers = {}
        for line in lines[1:]:
            name, value = line.split(":", 1)
            headers[name.strip().lower()] = value.strip()
        length = int(headers.get("content-length", "0"))
        while len(body) < length:
            body += s.recv(4096)
        self.requests.append({"method": method, "target": target, "headers": headers, "body": body})
        status, reason, answer = self.answer[:3]
        interim = self.answer[3] if len(self.answer) > 3 else b""  # answers before the final one
        status = b"%03d" % status if isinstance(status, int) else status
        s.sendall(interim + b"HTTP/1.1 %s %s\r\nContent-Length: %d\r\nConnection: close\r\n\r\n" % (status, reason.encode(), len(answer))
                  + answer)

    def close(self):
        self.sock.close()


AGENT = Agent()
URL = "https://127.0.0.1:%d/" % AGENT.port


def response(type_, data="", status=0, text=""):
    return ('<?xml version="1.0" encoding="UTF-8"?>\n<MessageResponse><Response identifier="" type="%d" status="%d" '
            'statusText="%s">%s</Response></MessageResponse>' % (type_, status, text, data)).encode()


def run(args, cwd=WORK, url=URL, cert=CREDS):
    argv = [TOOL] + (["-g", url] if url else []) + (["-c", cert] if cert else []) + args
    p = subprocess.run(argv, cwd=cwd, capture_output=True, timeout=30)
    return p.returncode, p.stdout.decode(), p.stderr.decode()


def check(name, got, want):
    if got != want:
        failures.append(name)
        print("FAIL %s\n  got:  %r\n  want: %r" % (name, got, want))


def case(name, args, rc, out, err=None, answer=(200, "OK", b""), target=None, method="GET", cwd=WORK, **kw):
    """Runs one command; checks status, outputs, and the request the agent saw (None: none)."""
    AGENT.answer = answer
    AGENT.requests.clear()
    got = run(args, cwd=cwd, **kw)
    check(name + " status", got[0], rc & 0xFF)
    if out is not None:
        check(name + " stdout", got[1], out)
    if err is not None:
        check(name + " stderr", got[2], err)
    req = AGENT.requests[-1] if AGENT.requests else None
    if target is None:
        check(name + " no request", req, None)
    else:
        check(name + " request", req and (req["method"], req["target"]), (method, target))
        print("ok:", name)
    return req


def payload(req, tag):
    """The request document's one Request and the payload element `tag` inside it (ElementTree)."""
    root = ET.fromstring(req["body"])
    reqs = root.findall("Request")
    check("document %s one request" % tag, (root.tag, len(reqs)), ("MessageRequest", 1))
    return reqs[0], (reqs[0].find(tag) if tag else None)


# ---- command line refusals: usage (or a message) on standard error, no request ----
usage = run(["-h"])[1]
check("help", usage.startswith("Usage: qva_control"), True)
for name, args in [("https activation", ["-a", "https://mgr:4120/"]), ("two commands", ["-r", "-m"]),
                   ("no command", []), ("harden 2", ["-H", "2"]), ("proxy and account", ["-x", "qvm_proxy://p:8080/", "-u", "a:b"]),
                   ("proxy without port", ["-x", "qvm_proxy://p/"]), ("proxy scheme", ["-x", "http://p:8080/"]),
                   ("bad agent URL", ["-g", "no url", "-r"])]:
    case(name, args, -1, "", usage)
    print("ok:", name)
case("keyword with hyphen", ["-m", "bad-key:1"], -1, "", "Keywords may only contain alphanumeric ASCII characters.\n")
case("empty keyword", ["-m", ":1"], -1, "", "Keywords may only contain alphanumeric ASCII characters.\n")
case("parameter without colon", ["-m", "plain"], -1, "", "Invalid format for data to send to Manager. Use keyword:value.\n")
case("missing credentials", ["-r"], -1, "", "The credentials file 'none/x.crt' does not exist or cannot be accessed.\n",
     cert="none/x.crt")
case("exec without plug-in", ["-e", "s.lua"], -1, "", None)
print("ok: refusals")

# ---- GET commands ----
case("reset", ["-r"], 0, SENDING + "Agent reset successfully.\n", "", target="/ResetAgent")
req = case("activate without port", ["-a", "QVM://mgr.example/", "site:web 1", "site:second", "k2:"], 0,
           SENDING + "activated\n", "", answer=(200, "OK", b"activated"), target="/ActivateAgent?host=mgr.example&port=4120")
check("user data", {k: v for k, v in req["headers"].items() if k.startswith("x-qva-userdata-")},
      {"x-qva-userdata-site": "web 1", "x-qva-userdata-k2": ""})
case("activate with port", ["-a", "qvm://198.18.0.9:4999/"], 0, SENDING, "",
     target="/ActivateAgent?host=198.18.0.9&port=4999")
case("activate odd host", ["-a", "qvm://a&port=1 b:4120"], 0, SENDING, "",
     target="/ActivateAgent?host=" + urllib.parse.quote("a&port=1 b", safe="") + "&port=4120")
req = case("heartbeat", ["-m", "a1:x"], 0, SENDING, "", target="/HeartbeatNow")
check("heartbeat data", req["headers"].get("x-qva-userdata-a1"), "x")
check("client name", req["headers"].get("user-agent"), "qva_control (9.0.0.5505)")
case("empty proxy", ["-x", ""], 0, SENDING, "", target="/AssignQvmProxy?qvm_proxy=")
proxy = "qvm_proxy://proxy.example:8080/"
case("proxy", ["--proxy=" + proxy], 0, SENDING, "", target="/AssignQvmProxy?qvm_proxy=" + urllib.parse.quote(proxy, safe=""))
case("proxy account", ["-u", "user:pa ss&"], 0, SENDING, "",
     target="/AssignQvmProxy?qvm_proxy_account=" + urllib.parse.quote("user:pa ss&", safe=""))
case("401", ["-r"], 401, SENDING + "Unauthorized\n", "", answer=(401, "Unauthorized", b""), target="/ResetAgent")
for cmd, method, target, answer in [(["-r"], "GET", "/ResetAgent", b""), (["-H", "1"], "POST", "/cmd", response(25))]:
    req = case("password " + cmd[0], cmd + ["-p", "s3cr:t \u00e9"], 0, None, "", target=target, method=method,
               answer=(200, "OK", answer))
    auth = req["headers"].get("authorization", "")
    check("basic " + cmd[0], auth.startswith("Basic ") and base64.b64decode(auth[6:]).decode(), "qva_control:s3cr:t \u00e9")
req = case("no password", ["-r"], 0, None, "", target="/ResetAgent")
check("no authorization", "authorization" in req["headers"], False)

sealed = os.path.join(WORK, "sealed.crt")  # the form the agent keeps: key encrypted, pass phrase sealed
subprocess.run([SEAL, AGENT_CRT, AGENT_KEY, sealed], check=True)
os.link(CREDS + "_qvm", sealed + "_qvm")
check("sealed form", "ENCRYPTED PRIVATE KEY" in open(sealed).read(), True)
case("sealed credentials", ["-r"], 0, SENDING + "Agent reset successfully.\n", "", target="/ResetAgent", cert=sealed)
case("odd status", ["-r"], 1, SENDING + "Odd\n", "", answer=(512, "Odd", b""), target="/ResetAgent")
# Interim answers come before the final one; a status outside 100-599 is no answer at all. Before,
# "100 Continue" was taken as the final answer (exit 100) and a status 000 exited 0.
for name, interim in [("100 Continue", b"HTTP/1.1 100 Continue\r\n\r\n"),
                      ("two interim answers", b"HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 102 Processing\r\nX-A: 1\r\n\r\n")]:
    case(name, ["-r"], 0, SENDING + "done\nAgent reset successfully.\n", "", answer=(200, "OK", b"done", interim),
         target="/ResetAgent")
case("interim then 403", ["-r"], 403, SENDING + "Forbidden\n", "",
     answer=(403, "Forbidden", b"", b"HTTP/1.1 100 Continue\r\n\r\n"), target="/ResetAgent")
for status in [b"000", b"099", b"600", b"999"]:
    case("status " + status.decode(), ["-r"], 1, SENDING,
         "The agent answered with an invalid HTTP status (%d).\n" % int(status), answer=(status, "Odd", b""),
         target="/ResetAgent")
case("only interim answers", ["-r"], 1, SENDING, NOCONN,
     answer=(100, "Continue", b"", b"HTTP/1.1 100 Continue\r\n\r\n" * 12), target="/ResetAgent")

# The password is read from a file or standard input, and given with -p it leaves the command line at
# once: no other user reads it in /proc.
pwfile = os.path.join(WORK, "pw")
with open(pwfile, "w") as f:
    f.write("fr0m f:le\r\nsecond line\n")
for name, args, stdin in [("password file", ["-P", pwfile], None), ("password stdin", ["--passwd-file", "-"], b"st:din pw\n"),
                          ("file after -p", ["-p", "ignored", "--passwd-file=" + pwfile], None)]:
    AGENT.answer = (200, "OK", b"")
    AGENT.requests.clear()
    p = subprocess.run([TOOL, "-g", URL, "-c", CREDS, "-r"] + args, input=stdin or b"", capture_output=True, timeout=30)
    check(name + " status", p.returncode, 0)
    auth = AGENT.requests[-1]["headers"].get("authorization", "") if AGENT.requests else ""
    want = "qva_control:" + ("st:din pw" if stdin else "fr0m f:le")
    check(name + " authorization", auth.startswith("Basic ") and base64.b64decode(auth[6:]).decode(), want)
    print("ok:", name)
case("password file missing", ["-r", "-P", WORK + "/none"], -1, "", "Unable to read the password from '%s/none'.\n" % WORK)

# The proxy account likewise: from a file or standard input (after the password when both come there).
acfile = os.path.join(WORK, "account")
with open(acfile, "w") as f:
    f.write("px:Acc0unt-F\r\n")
for name, args, stdin, want in [
        ("account file", ["-U", acfile], None, "px:Acc0unt-F"),
        ("account stdin", ["--proxy-account-file", "-"], b"px:st din\n", "px:st din"),
        ("password and account on stdin", ["-P", "-", "-U", "-"], b"pw-first\npx:second\n", "px:second")]:
    AGENT.answer = (200, "OK", b"")
    AGENT.requests.clear()
    p = subprocess.run([TOOL, "-g", URL, "-c", CREDS] + args, input=stdin or b"", capture_output=True, timeout=30)
    check(name + " status", p.returncode, 0)
    target = AGENT.requests[-1]["target"] if AGENT.requests else ""
    check(name + " request", urllib.parse.unquote(target), "/AssignQvmProxy?qvm_proxy_account=" + want)
    if "-P" in args:
        auth = AGENT.requests[-1]["headers"].get("authorization", "")
        check(name + " password", base64.b64decode(auth[6:]).decode(), "qva_control:pw-first")
    print("ok:", name)
case("account file missing", ["-U", WORK + "/none"], -1, "", "Unable to read the proxy account from '%s/none'.\n" % WORK)

# While qva_control runs (held by an agent that never answers), its command line in /proc shows no
# password, however the option is spelled.
hold = Agent(tls=False)
hold.tls = None  # accepted and left open: qva_control waits for the handshake
def serve_hold():
    while True:
        try:
            conn, _ = hold.sock.accept()
        except OSError:
            return
        hold.accepts.append(conn)
hold.sock.close()
hold.sock = socket.socket()
hold.sock.bind(("127.0.0.1", 0))
hold.sock.listen(8)
threading.Thread(target=serve_hold, daemon=True).start()
hold_url = "https://127.0.0.1:%d/" % hold.sock.getsockname()[1]
# The proxy account given with -u is blanked the same way.
for spelling in [["-p", "Pw0rd-A"], ["-pPw0rd-A"], ["--passwd=Pw0rd-A"], ["--passwd", "Pw0rd-A"], ["-rp", "Pw0rd-A"],
                 ["-c", CREDS, "-p", "Pw0rd-A"], ["-u", "px:Pw0rd-U"], ["-uPx:Pw0rd-U"], ["--proxy_user_passwd=px:Pw0rd-U"],
                 ["--proxy_user", "px:Pw0rd-U"], ["-p", "Pw0rd-A", "-u", "px:Pw0rd-U"]]:
    command = [] if "-rp" in spelling or any(a.startswith(("-u", "--proxy_u")) for a in spelling) else ["-r"]
    argv = [TOOL, "-g", hold_url, "-c", CREDS] + spelling + command
    proc = subprocess.Popen(argv, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    seen = b""
    for _ in range(100):
        time.sleep(0.02)
        try:
            seen = open("/proc/%d/cmdline" % proc.pid, "rb").read()
        except OSError:
            break
        if len(hold.accepts) > 0:
            break
    proc.kill()
    proc.wait()
    for conn in hold.accepts:
        conn.close()
    hold.accepts.clear()
    check("%s: command line read" % spelling, b"-g" in seen, True)
    check("%s: no password in /proc" % spelling, b"Pw0rd" in seen, False)
    print("ok: /proc shows no password:", seen.replace(b"\0", b" ")[-40:])

# ---- request documents ----
HARDEN_DONE = ("The agent accepted the harden request; it changed nothing, as hardening follows the manager's "
               "security configuration.\n")
req = case("harden 0", ["-H", "0"], 0, SENDING + HARDEN_DONE, "",
           answer=(200, "OK", response(25)), target="/cmd", method="POST")
r, p = payload(req, "HardenAgent")
check("harden type/flag", (r.get("type"), p is not None and p.get("harden")), ("25", "0"))
req = case("harden 1", ["--harden=1"], 0, None, "", answer=(200, "OK", response(25)), target="/cmd", method="POST")
check("harden true", payload(req, "HardenAgent")[1].get("harden"), "1")
req = case("restore", ["-R", "q&42", "-H", "7"], 0, SENDING + "Restore quarantined file successfully.\n", "",
           answer=(200, "OK", response(21)), target="/cmd", method="POST")
r, p = payload(req, "AmQuarantinedFileRestoreRequest")
check("restore request", (r.get("type"), p.get("quarantineFileId")), ("21", "q&42"))
case("restore agent error", ["-R", "9"], 1, SENDING, "Error 3: no such file\n",
     answer=(200, "OK", response(21, status=3, text="no such file")), target="/cmd", method="POST")
req = case("scan for changes", ["--scanForChanges"], 0, SENDING + "'Scan for changes' process started.\n", "",
           target="/cmd", method="POST")
r, p = payload(req, "ScanForChanges")
check("scan request", (r.get("type"), p.get("value")), ("11", ""))
req = case("build baseline", ["--buildBaseline"], 0, SENDING + "started\n'Build Baseline' process started.\n", "",
           answer=(200, "OK", b"started"), target="/cmd", method="POST")
check("baseline request", payload(req, None)[0].get("type"), "12")

relay, diagdir = WORK + "/relay", WORK + "/diag"
req = case("bundle", ["-b"], 0, SENDING + "An update bundle was generated. Check\n%s for a file named:\n\tbundle-7.zip\n"
           "Move the bundle to the installation directory of another Quorvane Relay and it will update from it.\n" % relay,
           "", answer=(200, "OK", response(26, '<UpdateBundle name="bundle-7"/>')), target="/cmd", method="POST")
check("bundle request", payload(req, None)[0].get("type"), "26")
case("bundle refused", ["-b"], 1, SENDING, "Error 5: not a relay\n",
     answer=(200, "OK", response(26, status=5, text="not a relay")), target="/cmd", method="POST")
case("bundle wrong type", ["-b"], 1, SENDING, "Unexpected response type received from agent.\n",
     answer=(200, "OK", response(10)), target="/cmd", method="POST")
req = case("diag", ["-d"], 0, SENDING + "A diagnostic package is being generated. Wait a few minutes and then check\n"
           "%s for a file named:\n\tdiag-3.zip\nYou should delete the zip file once you're done with it.\n" % diagdir, "",
           answer=(200, "OK", response(10, '<CreateDiagnostic size="0" items="" token="diag-3"/>')), target="/cmd",
           method="POST")
r, p = payload(req, "CreateDiagnostic")
check("diag request", (r.get("type"), p.get("size"), p.get("items")), ("10", "268435456", "DUMP,IDFL,PROC,SAPI,SYSI,DRVR"))
for name, body in [("garbage", b"garbage"), ("two responses", b"<MessageResponse><Response/><Response/></MessageResponse>"),
                   ("empty", b"<MessageResponse/>")]:
    case("undecodable " + name, ["-d"], 1, SENDING, "Error decoding the response from agent.\n",
         answer=(200, "OK", body), target="/cmd", method="POST")
case("diag 500", ["-d"], 500, SENDING + "Internal Server Error\n", "", answer=(500, "Internal Server Error", b"x"),
     target="/cmd", method="POST")

# ---- exec, offered only beside the plug-in ----
plugdir = os.path.join(WORK, "plug")
os.mkdir(plugdir)
open(os.path.join(plugdir, "libLuaScript.so"), "w").close()
case("plug-in not executable", ["-e", "s.lua"], -1, "", None, cwd=plugdir)
os.chmod(os.path.join(plugdir, "libLuaScript.so"), 0o755)
script = os.path.join(plugdir, "my script.lua")
with open(script, "wb") as f:
    f.write(b"print('x')\n\0\xff")
req = case("exec", ["-e", script, "a", "b:c", "x&y=z", "0:ignored"], 0, "ran\n", "", answer=(200, "OK", b"ran"),
           target="/ExecuteScript?" + "&".join(urllib.parse.quote(k, safe="") + "=" + urllib.parse.quote(v, safe="")
                                             for k, v in [("0", script), ("1", "a"), ("2", "x&y=z"), ("b", "c")]),
           method="POST", cwd=plugdir)
check("script body", req["body"], open(script, "rb").read())
case("exec unreadable", ["-e", "none.lua"], -1, "", "Unable to read file none.lua\n", cwd=plugdir)

# ---- transport ----
rogue = Agent(ROGUE_CRT, ROGUE_KEY)
case("rogue agent certificate", ["-r"], 1, SENDING, None, url="https://127.0.0.1:%d/" % rogue.port)
check("rogue saw no request", rogue.requests, [])
silent = Agent(tls=False)
start = time.monotonic()
case("retries", ["-r", "-t", "1"], 1, SENDING, NOCONN, url="https://127.0.0.1:%d/" % silent.port)
check("two attempts", len(silent.accepts), 2)
check("a second apart", len(silent.accepts) == 2 and 0.9 <= silent.accepts[1] - silent.accepts[0] < 3, True)
silent.accepts.clear()
case("baseline sent once", ["--buildBaseline", "-t", "3"], 1, SENDING, NOCONN, url="https://127.0.0.1:%d/" % silent.port)
check("one attempt", len(silent.accepts), 1)
silent.close()
free = socket.socket()
free.bind(("127.0.0.1", 0))
port = free.getsockname()[1]
free.close()
case("nobody listening", ["-r"], 1, SENDING, NOCONN, url="https://127.0.0.1:%d/" % port)
bad = os.path.join(WORK, "bad.crt")
open(bad, "w").write(open(AGENT_CRT).read())
case("credentials without key", ["-r"], 1, "", None, cert=bad)
err = run(["-r"], cert=bad)[2]
check("no manager certificate", err.startswith("Unable to load manager certificate for verification: Path is: %s_qvm\n\n"
                                               "Error is: " % bad), True)
check("no key", ("Unable to load agent private key.\nPath is: %s\nError is: " % bad) in err and err.endswith(NOCONN), True)
print("ok: transport (%.1f s)" % (time.monotonic() - start))

if failures:
    print("FAILED:", ", ".join(failures))
    sys.exit(1)
print("qva_control: all cases pass")

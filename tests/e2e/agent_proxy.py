# An HTTP CONNECT proxy between the agent and its manager, honest or not: what it does with each new
# connection is the word in MODEFILE at that moment.
#   forward     tunnels to the host and port asked for
#   answer      says 200 and plays the manager itself: a TLS client with CERT/KEY (a certificate of
#               its own named like the manager's), asking for the host's details and the events
#   nocert      the same without a certificate
#   forged      tunnels to FORGED (HOST:PORT), whatever was asked for
#   refuse      answers 403 to the CONNECT
#   drop        reads the CONNECT and closes
#   cut         tunnels to the manager and closes both ends after the first bytes from the manager
#               (the manager's hello reaches the agent; the rest of the handshake never does)
#   silent      reads the CONNECT and never answers
#   trickle     tunnels, but passes the manager's bytes one every 2 s
#   mute        says 200 and then nothing
# Each connection's end is one line in LOG: "MODE peer seconds-open how-it-ended [what-answered]".
# usage: agent_proxy.py LISTEN_HOST PORT MODEFILE LOG FORGED CERT KEY
import os, socket, ssl, sys, threading, time

host, port, modefile, logfile, forged, cert, key = sys.argv[1:8]
lock = threading.Lock()


def note(line):
    with lock:
        with open(logfile, "a") as f:
            f.write(line + "\n")


def read_head(s):
    data = b""
    while b"\r\n\r\n" not in data:
        chunk = s.recv(1)
        if not chunk:
            return None
        data += chunk
        if len(data) > 8192:
            return None
    line = data.split(b"\r\n", 1)[0].decode("latin-1").split()
    if len(line) < 2 or line[0] != "CONNECT":
        return None
    target = line[1]
    h, _, p = target.rpartition(":")
    return h.strip("[]"), int(p)


def pump(src, dst, trickle=False, first_only=False):
    try:
        while True:
            data = src.recv(65536)
            if not data:
                break
            if trickle:
                for b in data:
                    time.sleep(2)
                    dst.sendall(bytes([b]))
            else:
                dst.sendall(data)
            if first_only:
                break
    except OSError:
        pass
    for s in (src, dst):
        try:
            s.shutdown(socket.SHUT_RDWR)
        except OSError:
            pass


def until_closed(s, seconds):
    """Waits until the agent closes (True) or SECONDS pass (False)."""
    s.settimeout(seconds)
    try:
        while s.recv(4096):
            pass
        return True
    except OSError:
        return False


def play_manager(s, with_cert):
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
    ctx.check_hostname = False
    ctx.verify_mode = ssl.CERT_NONE
    if with_cert:
        ctx.load_cert_chain(cert, key)
    s.settimeout(20)
    try:
        t = ctx.wrap_socket(s)
    except (OSError, ssl.SSLError) as e:
        return "handshake-refused(%s)" % type(e).__name__
    answers = []
    for req in (b"GET /GetHostInfo HTTP/1.1\r\nHost: agent\r\n\r\n",
                b"GET /GetConfiguration HTTP/1.1\r\nHost: agent\r\n\r\n"):
        try:
            t.sendall(req)
            data = b""
            while b"\r\n" not in data:
                chunk = t.recv(4096)
                if not chunk:
                    break
                data += chunk
            if not data:
                answers.append("closed")
                break
            answers.append(data.split(b"\r\n", 1)[0].decode("latin-1").split(" ")[1])
            # The rest of the answer is read and dropped: only the status matters here.
            t.settimeout(2)
            try:
                while t.recv(65536):
                    pass
            except OSError:
                pass
            t.settimeout(20)
        except (OSError, ssl.SSLError, IndexError):
            answers.append("closed")
            break
    return "answered:" + ",".join(answers)


def serve(c, peer):
    start = time.time()
    try:
        mode = open(modefile).read().strip()
    except OSError:
        mode = "forward"
    how = "?"
    try:
        c.settimeout(60)
        target = read_head(c)
        if target is None:
            how = "no-connect"
        elif mode == "drop":
            how = "dropped"
        elif mode == "refuse":
            c.sendall(b"HTTP/1.1 403 Forbidden\r\nContent-Length: 0\r\n\r\n")
            how = "refused"
        elif mode == "silent":
            how = "agent-closed" if until_closed(c, 300) else "held-300s"
        elif mode == "mute":
            c.sendall(b"HTTP/1.1 200 Connection established\r\n\r\n")
            how = "agent-closed" if until_closed(c, 300) else "held-300s"
        elif mode in ("answer", "nocert"):
            c.sendall(b"HTTP/1.1 200 Connection established\r\n\r\n")
            how = play_manager(c, mode == "answer")
        else:
            if mode == "forged":
                h, _, p = forged.rpartition(":")
                target = (h, int(p))
            u = socket.create_connection(target, timeout=10, source_address=(host, 0))
            u.settimeout(None)
            c.settimeout(None)
            c.sendall(b"HTTP/1.1 200 Connection established\r\n\r\n")
            back = threading.Thread(target=pump, args=(c, u), daemon=True)
            back.start()
            pump(u, c, trickle=mode == "trickle", first_only=mode == "cut")
            back.join(300)
            u.close()
            how = "tunnel-ended"
    except OSError as e:
        how = "error(%s)" % type(e).__name__
    finally:
        c.close()
    note("%s %s %.1f %s" % (mode, peer[0], time.time() - start, how))


listener = socket.socket(socket.AF_INET)
listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
listener.bind((host, int(port)))
listener.listen(64)
while True:
    c, peer = listener.accept()
    threading.Thread(target=serve, args=(c, peer), daemon=True).start()

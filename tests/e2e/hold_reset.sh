#!/bin/bash
# A reset while this host's request is held for a URL rating reaches the server, judged by the
# applications: both ends read ECONNRESET. With nvsBlockMode 14 the segment that completes the
# request's Host line is scanned, kept and dropped until the rating's answer (the rater rates /slow
# "never"); the segment queues' count toward the server is past it, the server never got it. The
# server's acknowledgements are held back in its own namespace (to the filter it has acknowledged
# nothing since the handshake, as with a delayed ACK), so it holds the request line unacknowledged
# and expects the byte after it. The client sends "GET /slow HTTP/1.1\r\n", "Host: web.test\r\n"
# (held) and then one urgent byte (urgent data on an inspected connection resets both ends). That
# the request was held is told by what the server read: the request line and not the Host line. The
# rater's fetch of the request is no proof either way: a reset that comes before the rater was
# scheduled takes the request off the queue unseen (beside a load, 50 ms were too few for it).
#
#   $ns_f (filter host)                  $ns_p (peer)
#   qvaf0 198.18.69.1   <--veth-->       qvap0 198.18.69.2
#   qva_filter on nfqueue, qva_rater     server on port 80
# usage: hold_reset.sh QVA_FILTER QVC QVFC QVA_RATER HTTP_TYPEDEFS
QVA_FILTER=$1 QVC=$2 QVFC=$3 RATER=$4 TYPEDEFS=$5
source "$(dirname "$0")/lib.sh"
e2e_need ip iptables
PY=/usr/bin/python3
e2e_rating_conf "$TYPEDEFS" hold 14
e2e_up 69 $tmp/hold.xml
printf '* /slow never\n* / 95\n' >$tmp/rules
e2e_bg $ns_f env QVA_DEVDIR=$tmp $RATER -s rate.test $tmp/rules >$tmp/rater.log
wait_for 100 grep -q '^ready' $tmp/rater.log
# "serve ADDRESS" takes one connection on port 80 and reads until the end; "dial ADDRESS" sends the
# request line, the Host line and the urgent byte, each at once, and reads until the end. Each
# prints how it ended (done, eof, reset, timeout: 10 idle seconds) and what it read.
cat >$tmp/app.py <<'EOF2'
import socket, sys, time
kind, addr = sys.argv[1], sys.argv[2]
got, how = b"", "done"
if kind == "serve":
    l = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    l.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    l.bind((addr, 80))
    l.listen(1)
    print("listening", file=sys.stderr, flush=True)
    l.settimeout(60)
    s, _ = l.accept()
    s.settimeout(10)
    try:
        while True:
            b = s.recv(100)
            if not b:
                how = "eof"
                break
            got += b
    except ConnectionResetError:
        how = "reset"
    except socket.timeout:
        how = "timeout"
else:
    s = socket.create_connection((addr, 80), timeout=10)
    s.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
    try:
        for part in (b"GET /slow HTTP/1.1\r\n", b"Host: web.test\r\n"):
            s.sendall(part)
            time.sleep(0.05)
        s.send(b"!", socket.MSG_OOB)
        while True:
            b = s.recv(100)
            if not b:
                how = "eof"
                break
            got += b
    except (ConnectionResetError, BrokenPipeError):
        how = "reset"
    except socket.timeout:
        how = "timeout"
print(how, repr(got), flush=True)
EOF2
# The server sends nothing past its namespace but SYNs and resets.
np iptables -w -A OUTPUT -p tcp --sport 80 --tcp-flags SYN,RST NONE -j DROP
e2e_bg $ns_p $PY -u $tmp/app.py serve $ip_p >$tmp/server.out 2>$tmp/server.err
wait_for 50 grep -qs listening $tmp/server.err
e2e_bg $ns_f $PY -u $tmp/app.py dial $ip_p >$tmp/client.out 2>$tmp/client.err
wait_for 300 sh -c "test -s $tmp/server.out && test -s $tmp/client.out" || true
echo "server: $(cat $tmp/server.out)"
echo "client: $(cat $tmp/client.out)"
read -r sv sv_got <$tmp/server.out || true
read -r cl _ <$tmp/client.out || true
failed=0
[[ $sv == reset ]] || { echo "FAIL: the server's connection ended '$sv', not in a reset"; failed=1; }
[[ $cl == reset ]] || { echo "FAIL: the client's connection ended '$cl', not in a reset"; failed=1; }
[[ $sv_got == "b'GET /slow HTTP/1.1\\r\\n'" ]] ||
	{ echo "FAIL: the server read $sv_got: the Host line was not held for its rating until the reset"; failed=1; }
echo "the rater fetched the request before the reset: $(grep -q "uri=/slow" $tmp/rater.log && echo yes || echo no)"
if ((failed)); then
	cat $tmp/*.err $tmp/rater.log
	tail -20 $tmp/host.log
fi
exit $failed

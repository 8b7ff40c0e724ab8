#!/bin/bash
# qva_filter of the ThreadSanitizer build judging a flood on 4 queues per direction: many UDP flows
# to 7502 (small datagrams pass, big ones are denied under the contexts "big" and "burst"), TCP
# connections to 7501 (stateful, connection type "flood-tcp", whose payload rule drops "ATTACK") and
# TLS 1.0 sessions to 4433 (an SSL host: each full handshake raises a key request, which
# ssl_answerer answers through the SSL device) all at once. Then, while a new flood runs, the
# filter is stopped.
#
#   +------------------------------------ $ns_f ----+        +------------ $ns_p ----+
#   | qva_filter --queues 4 (nfqueue), e2e_probe log |        | e2e_probe flood       |
#   | ssl_answerer, udp counter :7502, socat :7501   |--veth--| python TCP clients    |
#   | openssl s_server :4433   qvaf0 198.18.37.1     |        | openssl s_client      |
#   +-------------------------------------------------+        +-----------------------+
#
# Checked: the verdicts hold (no big datagram and no ATTACK stream gets through, clean streams do),
# the TLS sessions complete with their keys answered, the stop under the flood ends within its
# bound with exit status 0, and ThreadSanitizer reports nothing, in the filter or the answerer.
#
# With INSTALLS (a number), the same runs while two images are installed in turn that many times:
# the flood's own and one with a second payload rule ("INTRUDE", so its scan prefilter differs),
# beside a flood that lasts through all of them and streams of 250 KB that the engine scans, opened
# one after another on four threads through the installs. Every install replaces what packets of the
# other image still read: the configuration, its prefilters, transition tables, rule index and
# connection types. Every install also clears the connection table, and a connection to 7501 or 4433
# that it cuts in the middle is not taken up again in the cold start after it (its ports call for
# inspection, which cannot start in the middle of a stream): that stream ends there, and its client
# opens a new connection. The checks above hold with that: no ATTACK stream passes whole; each clean
# stream, each thread's scanned streams and each TLS session come through whole, on a new connection
# when an install cut the first (one begun after the installs must, at once); every key request
# raised is answered, and each TLS session that completed raised one.
# usage: threads.sh QVA_FILTER QVC QVFC E2E_PROBE SSL_ANSWERER [INSTALLS]
QVA_FILTER=$1 QVC=$2 QVFC=$3 PROBE=$4 ANSWERER=$5 INSTALLS=${6:-0}
fixtures=$(cd "$(dirname "$0")" && pwd)/fixtures
source "$(dirname "$0")/lib.sh"
e2e_need ip iptables socat ss python3 openssl tcpdump timeout

# Every report goes to a file of its own; halt_on_error would hide all but the first.
export TSAN_OPTIONS="${TSAN_OPTIONS:-} halt_on_error=0 exitcode=66 log_path=$tmp/tsan"
e2e_pair 37
e2e_start_filter --queues 4
filter_pid=$e2e_pid
e2e_load $fixtures/threads_flood.xml
QVA_DEVDIR=$tmp $PROBE log >$tmp/log.txt 2>$tmp/log.err &
log_pid=$!
pids+=($log_pid)

e2e_ssl_answerer

# The listener counts small and big datagrams apart until SIGTERM.
cat >$tmp/udp_count.py <<'PY'
import signal, socket, sys
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 1 << 22)
s.bind(("0.0.0.0", 7502))
n = {"small": 0, "big": 0}
def done(*_):
    print(n["small"], n["big"])
    sys.exit(0)
signal.signal(signal.SIGTERM, done)
print("listening", file=sys.stderr, flush=True)
while True:
    d = s.recv(2048)
    n["big" if len(d) > 100 else "small"] += 1
PY
e2e_bg $ns_f python3 $tmp/udp_count.py >$tmp/udp.count 2>$tmp/udp.err
udp_pid=$e2e_pid
e2e_bg $ns_f socat TCP-LISTEN:7501,reuseaddr,fork SYSTEM:"cat"
wait_for 100 grep -q listening $tmp/udp.err
wait_for 100 sh -c "ip netns exec $ns_f ss -Hltn | grep -q ':7501 '"

# Clients retry a clean stream that an install cut, as long as the installs go on (until this file
# exists); without installs it exists from the start.
done_file=$tmp/installs.done
((INSTALLS > 0)) || touch $done_file
if ((INSTALLS > 0)); then
	$QVC -r -c $fixtures/threads_flood.xml -o $tmp/image.a >$tmp/qvc.log 2>&1 || { cat $tmp/qvc.log; exit 1; }
	sed 's#^ <context name="big"# <filter id="3902" ctype="21" name="intrude" log="drop">\n  <fwd pat="INTRUDE">drop "intrude"</fwd>\n </filter>\n&#' \
		$fixtures/threads_flood.xml >$tmp/threads_flood2.xml
	$QVC -r -c $tmp/threads_flood2.xml -o $tmp/image.b >$tmp/qvc.log 2>&1 || { cat $tmp/qvc.log; exit 1; }
	cmp -s $tmp/image.a $tmp/image.b && { echo "FAIL: the two images are the same"; exit 1; }
	# A flood through all the installs (small datagrams, a context program for each).
	np $PROBE flood $ip_f 7502 100000000 300 4000 >$tmp/longflood &
	long_flood=$!
	pids+=($long_flood)
	# Streams of 250 KB of clean text, echoed back and scanned both ways, one after another on each of
	# four threads until one begun after the installs comes back whole; an install cuts the stream it
	# meets. Per thread: streams whole, streams cut, streams whose echo differs from what was sent
	# (more than a cut), and 1 when the last one (begun after the installs) came back whole.
	np python3 - $ip_f $done_file <<'PY' >$tmp/streams.out 2>&1 &
import os, socket, sys, threading
line = b"".join(b"stream line %06d of clean text for the scanner\n" % i for i in range(5200))[:250000]
res = {}
def stream():
    s = socket.socket()
    s.settimeout(30)
    got = b""
    try:
        s.connect((sys.argv[1], 7501))
        def send():
            try:
                s.sendall(line)
            except OSError:
                pass
        t = threading.Thread(target=send)
        t.start()
        while len(got) < len(line):
            b = s.recv(65536)
            if not b:
                break
            got += b
        t.join()
    except OSError:
        pass
    s.close()
    return got
def one(i):
    whole = cut = bad = 0
    while True:
        after = os.path.exists(sys.argv[2])
        got = stream()
        whole += got == line
        cut += got != line
        bad += not line.startswith(got)
        if after or cut >= 20:
            break
    res[i] = "%d %d %d %d" % (whole, cut, bad, 1 if after and got == line else 0)
ts = [threading.Thread(target=one, args=(i,)) for i in range(4)]
for t in ts: t.start()
for t in ts: t.join()
print(" ".join(res[i] for i in range(4)))
PY
	streams_pid=$!
	pids+=($streams_pid)
	# The installs: a and b in turn, each retried for a while when the filter refuses it.
	(
		done_n=0
		for ((i = 0; i < INSTALLS; i++)); do
			img=$tmp/image.a
			((i % 2)) && img=$tmp/image.b
			for ((t = 0; t < 50; t++)); do
				QVA_DEVDIR=$tmp $QVFC -l $img >$tmp/install.log 2>&1 && { done_n=$((done_n + 1)); break; }
				sleep 0.2
			done
			sleep 0.3
		done
		echo $done_n
		touch $done_file
	) >$tmp/installs.out 2>&1 &
	installs_pid=$!
	pids+=($installs_pid)
fi

# UDP: 8 floods of small datagrams, each from its own port (so the queues share them), beside big
# datagrams from many ports.
for i in $(seq 8); do
	np $PROBE flood $ip_f 7502 20000 4 >$tmp/flood.$i &
	pids+=($!)
done
np python3 - $ip_f <<'PY' >$tmp/big.out &
import socket, sys
sent = 0
for i in range(400):
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    s.sendto(b"B" * 500 if i % 2 else b"C" * 1500, (sys.argv[1], 7502))
    s.close()
    sent += 1
print(sent)
PY
big_pid=$!
pids+=($big_pid)

# TLS: two sessions one after the other, beside the floods and the TCP connections. A session that
# an install cut is tried again on a new connection (waiting less long while the installs go on);
# what a try got is judged by its outputs alone (a cut one never shows the server's FIN, which
# e2e_tls_session waits for); those of each session's last try are in $tmp/tlsN.
(
	for i in 1 2; do
		for ((a = 1; ; a++)); do
			after=0
			[[ -e $done_file ]] && after=1
			w=60
			((after)) || w=20
			e2e_tls_wait=$w e2e_tls_timeout=$((w + 5)) e2e_tls_session $tmp/tls$i.$a $tmp/tls1.cnf -tls1 \
				-cipher "AES128-SHA:@SECLEVEL=0" -no_etm -- -tls1 -no_etm || true
			rm -rf $tmp/tls$i
			cp -r $tmp/tls$i.$a $tmp/tls$i
			cmp -s $tmp/tls$i/server.out $tmp/client.txt && cmp -s $tmp/tls$i/client.out $tmp/server.txt && break
			((after == 0 && a < 10)) || break
		done
		echo "TLS session $i: $a tries"
	done
) >$tmp/tls.log 2>&1 &
tls_pid=$!
pids+=($tls_pid)

# TCP: 32 connections in parallel; odd ones carry ATTACK and must be cut, even ones echo back. Each
# sends a clean line first and, while the installs go on, pauses after it, so that an install may
# fall between that line and the rest. A clean stream that an install cut is tried again on a new
# connection, unless it was begun after the installs.
np python3 - $ip_f $done_file <<'PY' >$tmp/tcp.out
import os, random, socket, sys, threading, time
res = {}
tries = {}
def attempt(i, pause):
    s = socket.socket()
    # Generous: the instrumented filter under the flood is slow, and a queued packet the kernel
    # drops costs a TCP retransmission of a second or more; a cut ATTACK stream waits this once.
    s.settimeout(20)
    word = b"ATTACK %d\n" % i if i % 2 else b"hello %d\n" % i
    lines = [b"start %d\n" % i] + [word] * 5
    got = b""
    try:
        s.connect((sys.argv[1], 7501))
        for k, line in enumerate(lines, 1):
            if k == 2:
                time.sleep(pause)
            s.sendall(line)
            while got.count(b"\n") < k:
                b = s.recv(4096)
                if not b:
                    raise OSError
                got += b
    except OSError:
        pass
    s.close()
    return got == b"".join(lines)
def one(i):
    n = 0
    while True:
        after = os.path.exists(sys.argv[2])
        whole = attempt(i, 0 if after else random.uniform(0.2, 2))
        n += 1
        if i % 2 or after or whole or n >= 10:
            break
    res[i] = whole
    tries[i] = n
ts = [threading.Thread(target=one, args=(i,)) for i in range(32)]
for t in ts: t.start()
for t in ts: t.join()
clean = sum(1 for i in res if i % 2 == 0 and res[i])
leaked = sum(1 for i in res if i % 2 and res[i])
retried = sum(1 for i in tries if tries[i] > 1)
print(clean, leaked, retried)
PY
wait $big_pid || true
for i in $(seq 8); do wait_for 100 test -s $tmp/flood.$i; done
sleep 1
kill -TERM $udp_pid; wait $udp_pid || true

wait $tls_pid || true
if ((INSTALLS > 0)); then
	wait $installs_pid || true
	wait $streams_pid || true
	kill -TERM $long_flood 2>/dev/null || true
	wait $long_flood 2>/dev/null || true
	echo "installs: $(cat $tmp/installs.out) of $INSTALLS done under traffic"
	echo "scanned streams per thread (whole, cut, differing, last whole): $(cat $tmp/streams.out)"
fi

read clean leaked retried <$tmp/tcp.out
read small big <$tmp/udp.count
sent=$(cat $tmp/flood.* | awk '{ s += $1 } END { print s + 0 }')
echo "udp: $sent small datagrams sent, $small received; $(cat $tmp/big.out) big ones sent, $big received"
echo "tcp: $clean of 16 clean streams echoed ($retried of them again after an install cut them)," \
	"$leaked of 16 ATTACK streams echoed in full"
echo "tls: $(grep -c '^answer len=48 rc=0' $tmp/answerer.log || true) key requests answered;" \
	"$(grep 'tries$' $tmp/tls.log | tr '\n' ' ')"
kill -0 $filter_pid 2>/dev/null || { echo "FAIL: qva_filter stopped"; cat $tmp/host.log; exit 1; }
e2e_check "clean TCP streams pass" test "$clean" -eq 16
e2e_check "no ATTACK stream passes whole" test "$leaked" -eq 0
e2e_check "small datagrams arrive" test "$small" -gt 0
e2e_check "no big datagram arrives" test "$big" -eq 0
for i in 1 2; do
	e2e_check "TLS session $i completes through the filter" \
		sh -c "cmp -s $tmp/tls$i/server.out $tmp/client.txt && cmp -s $tmp/tls$i/client.out $tmp/server.txt"
done
if ((INSTALLS > 0)); then
	# A session that an install cut may have raised its request or not; every request that was raised
	# is answered, and each of the two sessions that completed raised one (a session is never taken
	# up in the middle, without its decoder).
	answered=$(grep -c '^answer len=48 rc=0' $tmp/answerer.log || true)
	e2e_check "every key request is answered" test "$answered" -eq "$(grep -c '^request ' $tmp/answerer.log || true)"
	e2e_check "each completed TLS session raised its key request" test "$answered" -ge 2
else
	e2e_check "each TLS session's key request is answered" \
		test "$(grep -c '^answer len=48 rc=0' $tmp/answerer.log)" -eq 2
fi
if ((INSTALLS > 0)); then
	e2e_check "all $INSTALLS installs done under the traffic" test "$(cat $tmp/installs.out)" = "$INSTALLS"
	read -a st <$tmp/streams.out
	e2e_check "no scanned stream comes back other than it was sent" \
		test "$((${st[2]:-1} + ${st[6]:-1} + ${st[10]:-1} + ${st[14]:-1}))" -eq 0
	e2e_check "each thread's scanned stream begun after the installs comes back whole" \
		test "${st[3]:-0}${st[7]:-0}${st[11]:-0}${st[15]:-0}" = 1111
fi

# The stop under a flood: the filter refuses to unload while a device is open, so the log reader
# and the answerer go first; a SIGTERM that comes before the filter has taken in their closes is
# refused, so it is sent again each second. The whole stop is bounded.
for i in 1 2 3 4; do
	np $PROBE flood $ip_f 7502 400000 30 20000 >$tmp/stopflood.$i &
	pids+=($!)
	stop_floods+=($!)
done
sleep 1
kill -TERM $log_pid $answerer_pid 2>/dev/null || true
wait $log_pid $answerer_pid 2>/dev/null || true
start=$SECONDS
for ((i = 0; i < 60; i++)); do
	kill -TERM $filter_pid 2>/dev/null || true
	wait_for 10 sh -c "! kill -0 $filter_pid 2>/dev/null" && break
done
took=$((SECONDS - start))
flooding=0
for p in "${stop_floods[@]}"; do kill -0 $p 2>/dev/null && flooding=$((flooding + 1)); done
if kill -0 $filter_pid 2>/dev/null; then
	echo "FAIL: qva_filter did not exit within 60 s of SIGTERM"
	tail -n 5 $tmp/host.log
	exit 1
fi
status=0
wait $filter_pid || status=$?
kill -TERM "${stop_floods[@]}" 2>/dev/null || true
wait "${stop_floods[@]}" 2>/dev/null || true
echo "stop: the filter ended ${took} s after the first SIGTERM, with status $status, $flooding of 4 floods still sending"
e2e_check "the filter stopped while the flood went on" test "$flooding" -gt 0
e2e_check "the filter's stop ends cleanly" test "$status" -eq 0
e2e_tsan_end

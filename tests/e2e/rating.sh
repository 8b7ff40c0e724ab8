#!/bin/bash
# URL rating and the segment queues on real traffic.
#
#   +---------------------------- $ns_f ----+        +------------ $ns_p ----+
#   | qva_filter (nfqueue), then rating_probe|        | nginx-light           |
#   | qva_rater, curl, wget qvaf0 198.18.26.1|--veth--| qvap0 198.18.26.2     |
#   +----------------------------------------+        | scapy                 |
#                                                     +-----------------------+
#
# qva_filter runs the rule engine with the HTTP typedefs of the lexer's fixture (compiled by qvc): the
# lexer hands each request's method, URI and headers to the rating plugs; qva_rater answers from its
# rules. Checked: an allowed file arrives byte for byte and, with the request kept (mode 14), the
# server logs exactly one GET; a blocked URL gets the block page in the language of Accept-Language
# with the shortened, HTML-safe URI and a Content-Length equal to what curl read; a "!" link gets a
# 307 with score, risk, lang and version; requests cut into 48-byte segments and several requests on
# one keep-alive connection (curl GETs, a fixed and a chunked POST, wget) are rated one by one, each
# released or denied by its answer, and what the rater got is tshark's method, URI and Host of what
# the clients sent; unanswered requests are released (mode 14 at a client repeat after 250 ms, mode
# 8 after 500 ms, mode 0 after 10 s); the rating server's host is never held; with no rater for 10 s
# nothing is held; tshark accepts the injected segment.
# Then the queues, with rating_probe recording what the engine gets: scapy sends reordered,
# repeated and overlapping segments after a real handshake; the server reads the stream intact, the
# recorded stream equals it, and a conflicting overlap logs 139 "prev-full" and its bytes never
# arrive.
# usage: rating.sh QVA_FILTER RATING_PROBE QVC QVFC E2E_PROBE QVA_RATER HTTP_TYPEDEFS
QVA_FILTER=$1 RPROBE=$2 QVC=$3 QVFC=$4 PROBE=$5 RATER=$6 TYPEDEFS=$7
source "$(dirname "$0")/lib.sh"
e2e_need ip iptables curl wget nginx tcpdump tshark ss
e2e_scapy

conf() { e2e_rating_conf "$TYPEDEFS" "$@"; }

e2e_pair 26
# start_probe PROGRAM ARGS: qva_filter or rating_probe.
start_probe() {
	rm -f $tmp/stream.fwd $tmp/stream.bwd # a probe that did not unload must not leave an earlier stream behind
	e2e_bg $ns_f env QVA_DEVDIR=$tmp "$@" >>$tmp/host.log 2>&1
	probe_pid=$e2e_pid
	# (The bounds of e2e_start_filter: on a loaded machine the hooks' tools take tens of seconds.)
	wait_for 200 test -S $tmp/qva
	wait_for 300 sh -c "ip netns exec $ns_f iptables -w -t mangle -S PREROUTING | grep -q -- '-j QVA_FILTER_IN_$probe_pid\$'"
}
stop_probe() {
	kill $log_pid 2>/dev/null || true
	wait $log_pid 2>/dev/null || true
	# The probe unloads on SIGTERM, and tries again on the next one while the module is busy.
	local i
	for ((i = 0; i < 30; i++)); do
		kill $probe_pid 2>/dev/null || break
		wait_for 10 sh -c "! kill -0 $probe_pid 2>/dev/null" && break
	done
	kill -0 $probe_pid 2>/dev/null && { echo "note: the probe did not unload"; kill -9 $probe_pid; }
	wait $probe_pid 2>/dev/null || true
	wait_for 50 sh -c "! ip netns exec $ns_f iptables -w -t mangle -S PREROUTING | grep -q NFQUEUE"
}
start_probe $QVA_FILTER --hooks nfqueue
conf m14 1
conf m8 8
conf m0 0
e2e_load $tmp/m14.xml
QVA_DEVDIR=$tmp $PROBE log >$tmp/log.txt 2>$tmp/log.err &
log_pid=$!
pids+=($log_pid)

mkdir -p $tmp/www/blocked
head -c 300000 /dev/urandom >$tmp/www/file.bin
echo hello >$tmp/www/slow
long=$(printf 'a%.0s' $(seq 150))'<b>&"'"'"$(printf 'z%.0s' $(seq 140))
e2e_nginx

cat >$tmp/rules <<'EOF2'
* /blocked/ 30 block http://contest.test/why
* /redir 40 block !http://redirect.test/why
* /slow never
* / 95
EOF2
start_rater() {
	e2e_bg $ns_f env QVA_DEVDIR=$tmp $RATER -s rate.test $tmp/rules
	rater_pid=$e2e_pid
	# It says "ready" as it first asks the filter for requests; a request before that is not held.
	wait_for 100 grep -q '^ready' $tmp/rater.log
}
start_rater >$tmp/rater.log
fetch() { nf curl -s --max-time 30 "$@"; }

# Allowed: the file byte for byte; the kept request reaches the server once.
e2e_bg $ns_f tcpdump --immediate-mode -i lo -n -U -w $tmp/lo.pcap "tcp port 80" 2>$tmp/td.err
td=$e2e_pid
wait_for 50 grep -q "listening on" $tmp/td.err
fetch -o $tmp/got.bin http://$ip_p/file.bin
cmp $tmp/got.bin $tmp/www/file.bin
gets=$(grep -c '"GET /file.bin' $tmp/nginx/access.log || true)
echo "allowed: identical, server GETs $gets"
((gets == 1))

# Blocked: the French page, Content-Length = bytes read, the URI shortened and HTML-safe.
out=$(fetch -D $tmp/hdr.txt -w '\n%{size_download}' -H 'Accept-Language: fr-CH, en;q=0.5' "http://$ip_p/blocked/$long" || true)
size=$(tail -1 <<<"$out")
clen=$(grep -i '^Content-Length' $tmp/hdr.txt | tr -dc 0-9)
uri="/blocked/$long"
shown="$ip_p${uri:0:128}...${uri: -128}"
shown=$(tr '"&<>'"'" '.....' <<<"$shown")
echo "blocked: Content-Length $clen, read $size"
grep -q 'HTTP/1.1 200 OK' $tmp/hdr.txt
((clen == size))
grep -qF "URL: $shown" <<<"$out"
grep -q "Niveau de risque : dangereux" <<<"$out"
grep -q "Page bloquée" <<<"$out"

# Redirect.
fetch -D - http://$ip_p/redir/x >$tmp/redir.txt || true
grep -q '^HTTP/1.1 307 Temporary Redirect' $tmp/redir.txt
grep -q '^Location: http://redirect.test/why?score=40&risk=dangerous&lang=en-us&version=9.0.0.5505' $tmp/redir.txt
[[ $(tail -c 12 $tmp/redir.txt) == "NVS Redirect" ]]
echo "ok: block page and redirect"
# The capture ends once it holds the injected segments with data and FIN (a loaded machine's tcpdump
# lags behind, and what it has not written when interrupted is lost), and a moment later.
wait_for 100 sh -c "[ \$(tshark -r $tmp/lo.pcap -Y 'tcp.flags == 0x011 && tcp.len > 0 && ip.src == $ip_p' 2>/dev/null | wc -l) -ge 2 ]" || true
sleep 0.5
kill -INT $td
wait $td 2>/dev/null || true
inj=$(tshark -r $tmp/lo.pcap -o ip.check_checksum:TRUE -o tcp.check_checksum:TRUE -Y "tcp.flags == 0x011 && tcp.len > 0 && tcp.checksum.status == 1 && ip.checksum.status == 1 && ip.src == $ip_p" 2>/dev/null | wc -l)
echo "injected segments tshark accepts: $inj"
((inj >= 2))

# Through the lexer, request by request: the server advertises an MSS of 48, so every request
# crosses several segments; curl keeps one connection for two GETs, a POST with a fixed body, a
# chunked POST, a GET and a blocked GET, each held until its answer; wget fetches two files and a
# blocked URL on one connection. The clients' segments are logged before the filter sees them
# (NFLOG in the raw table) and tshark's reading of them is the oracle for what the rater got; one
# segment per packet there (no GSO), as the filter sees them.
np ip route change ${ip_p%.*}.0/24 dev qvap0 proto kernel scope link src $ip_p advmss 48
nf ip link set qvaf0 gso_max_segs 1
nf iptables -w -t raw -A OUTPUT -p tcp --dport 80 -j NFLOG --nflog-group 26
e2e_bg $ns_f tcpdump --immediate-mode -i nflog:26 -n -U -w $tmp/sent.pcap 2>$tmp/td_sent.err
td_sent=$e2e_pid
wait_for 50 grep -q "listening on" $tmp/td_sent.err
mark=$(grep -c '^request ' $tmp/rater.log || true)
for f in k1 k2 k5 w1 w2; do head -c $((RANDOM % 3000 + 100)) /dev/urandom >$tmp/www/$f; done
echo k3 >$tmp/www/k3
echo k4 >$tmp/www/k4
head -c 700 /dev/urandom | base64 -w 0 >$tmp/body.txt
H='Host: Web.Example.TEST'
W='%{num_connects} %{http_code}\n'
u=http://$ip_p
nf curl -s --max-time 30 -H "$H" -w "$W" -o $tmp/got.k1 $u/k1 -o $tmp/got.k2 $u/k2 \
	--next -s --max-time 30 -H "$H" -w "$W" -o /dev/null --data-binary @$tmp/body.txt $u/k3 \
	--next -s --max-time 30 -H "$H" -w "$W" -o /dev/null -H 'Transfer-Encoding: chunked' --data-binary @$tmp/body.txt $u/k4 \
	--next -s --max-time 30 -H "$H" -w "$W" -o $tmp/got.k5 $u/k5 \
	--next -s --max-time 30 -H "$H" -w "$W" -o $tmp/got.k6 "$u/blocked/k6?x=1" >$tmp/curl_ka.txt || true
echo "curl keep-alive (connects, code): $(tr '\n' ' ' <$tmp/curl_ka.txt)"
[[ $(tr '\n' ' ' <$tmp/curl_ka.txt) == "1 200 0 200 0 405 0 405 0 200 0 200 " ]]
for f in k1 k2 k5; do cmp $tmp/got.$f $tmp/www/$f; done
grep -q "URL: web.example.test/blocked/k6?x=1" $tmp/got.k6
mkdir $tmp/wget
nf wget -q -T 30 -t 1 -P $tmp/wget $u/w1 $u/w2 $u/blocked/w3 || true
cmp $tmp/wget/w1 $tmp/www/w1
cmp $tmp/wget/w2 $tmp/www/w2
grep -q "URL: $ip_p/blocked/w3" $tmp/wget/w3
# The capture ends once it holds the nine requests (see above).
wait_for 100 sh -c "[ \$(tshark -r $tmp/sent.pcap -Y 'http.request && !tcp.analysis.retransmission' 2>/dev/null | wc -l) -ge 9 ]" || true
sleep 0.5
kill -INT $td_sent
wait $td_sent 2>/dev/null || true
nf iptables -w -t raw -D OUTPUT -p tcp --dport 80 -j NFLOG --nflog-group 26
np ip route change ${ip_p%.*}.0/24 dev qvap0 proto kernel scope link src $ip_p
nf ip link set qvaf0 gso_max_segs 65535
# Released requests reached the server once each, denied ones never.
for r in "GET /k1 " "GET /k2 " "POST /k3 " "POST /k4 " "GET /k5 " "GET /w1 " "GET /w2 "; do
	[[ $(grep -c "\"$r" $tmp/nginx/access.log) == 1 ]] || { echo "FAIL: the server logged \"$r\" not once"; cat $tmp/nginx/access.log; exit 1; }
done
! grep -q '/blocked/[kw]' $tmp/nginx/access.log
# The rater's requests, in order, against tshark's: POST or not, URI, Host (lower case).
grep '^request ' $tmp/rater.log | tail -n +$((mark + 1)) |
	sed -E 's/.*flags=0x(.).*host=(.*) uri=(.*)/\1 \3 \2/; s/^8 /POST /; s/^4 /other /' >$tmp/rated.txt
tshark -r $tmp/sent.pcap -Y 'http.request && !tcp.analysis.retransmission' -T fields -E separator=' ' \
	-e tcp.segment.count -e http.request.method -e http.request.uri -e http.host 2>/dev/null >$tmp/tshark.txt
awk '{ print $2 == "POST" ? "POST" : "other", $3, tolower($4) }' $tmp/tshark.txt >$tmp/sent.txt
segs=$(awk '{ n = $1 + 0; if (min == "" || n < min) min = n; if (n > max) max = n } END { print min, max }' $tmp/tshark.txt)
echo "through the lexer: $(wc -l <$tmp/sent.txt) requests sent, each in ${segs% *} to ${segs#* } segments; rated: $(wc -l <$tmp/rated.txt)"
sed "s/^/  rated: /" $tmp/rated.txt
diff $tmp/sent.txt $tmp/rated.txt || { echo "FAIL: the rater's requests differ from tshark's"; exit 1; }
(($(wc -l <$tmp/sent.txt) == 9 && ${segs% *} >= 2))
echo "ok: requests rated one by one through the lexer"

# Unanswered requests by mode. A request's time is curl's own, from its start to the answer's end
# (the start of a process in the namespace is the machine's load, not the hold). A hold ends where
# the answer comes (200 before curl's 60 s run out), and lasts at least its time. One held briefly or
# not at all is told from one held for mode 0's 10 s by coming before those 10 s: no tighter bound,
# which would be a speed figure (the verdicts and curl itself lag by seconds on a loaded machine).
timed() { fetch --max-time 60 -o /dev/null -w '%{http_code} %{time_total}\n' "$@" | awk '{ printf "%s %d\n", $1, $2 * 1000 }'; }
held() { # held WHAT AT-LEAST-MS BELOW-MS CURL-ARGS...: answered (200) after at least, and before, so many ms
	local what=$1 least=$2 below=$3 code ms
	shift 3
	read -r code ms < <(timed "$@")
	echo "$what: $code after $ms ms"
	[[ $code == 200 ]] && ((ms >= least && ms < below))
}
held "mode 14 unanswered" 250 10000 http://$ip_p/slow
e2e_load $tmp/m8.xml
held "mode 8 unanswered" 500 10000 http://$ip_p/slow
e2e_load $tmp/m0.xml
held "mode 0 unanswered" 10000 60000 http://$ip_p/slow
# The rating server's own host is never held (mode 0's 10 s in force).
held "rating server" 0 10000 -H 'Host: rate.test' http://$ip_p/slow
# No rater for 10 s: nothing held.
kill $rater_pid
wait $rater_pid 2>/dev/null || true
sleep 11
held "no rater" 0 10000 http://$ip_p/slow
echo "ok: holds end"
stop_probe

# Segment queues: scapy after a real handshake; the peer's resets are cut by iptables.
start_probe $RPROBE $tmp/stream
e2e_load $tmp/m0.xml
QVA_DEVDIR=$tmp $PROBE log >$tmp/log2.txt 2>$tmp/log.err &
log_pid=$!
pids+=($log_pid)
cat >$tmp/server.py <<'EOF2'
import socket
s = socket.socket()
s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
s.bind(("0.0.0.0", 7600))
s.listen()
print("ready", flush=True)
c, _ = s.accept()
c.settimeout(5)
got = b""
try:
    while True:
        d = c.recv(65536)
        if not d:
            break
        got += d
except socket.timeout:
    pass
open(__import__("sys").argv[1], "wb").write(got)
EOF2
cat >$tmp/sender.py <<'EOF2'
import random, sys
from scapy.all import IP, TCP, send, sr1, conf
conf.verb = 0
dst, out = sys.argv[1], sys.argv[2]
random.seed(7)
data = bytes(random.choice(b"abcdefghijklmnopqrstuvwxyz") for _ in range(6000))
sport = 45000
syn = IP(dst=dst) / TCP(sport=sport, dport=7600, flags="S", seq=1000)
sa = sr1(syn, timeout=15)  # the SYN+ACK waits for the filter's verdicts, seconds on a loaded machine
ack = sa[TCP].seq + 1
base = 1001
ip = IP(dst=dst)
send(ip / TCP(sport=sport, dport=7600, flags="A", seq=base, ack=ack))
pieces = []
at = 0
while at < len(data):
    n = random.randint(1, 400)
    pieces.append((at, data[at:at + n]))
    at += n
extra = [p for p in pieces if random.random() < 0.3]
over = []
for _ in range(20):
    a = random.randint(1, len(data) - 50)
    over.append((a, data[a:a + random.randint(10, 300)]))
order = pieces + extra + over
random.shuffle(order)
# A conflicting overlap first: different bytes where queued data will lie.
conflict_at = pieces[3][0]
for off, chunk in order:
    if off == conflict_at:
        send(ip / TCP(sport=sport, dport=7600, flags="PA", seq=base + off, ack=ack) / chunk)
        send(ip / TCP(sport=sport, dport=7600, flags="PA", seq=base + off + 1, ack=ack) / (b"#" * 5))
    else:
        send(ip / TCP(sport=sport, dport=7600, flags="PA", seq=base + off, ack=ack) / chunk)
# Everything once more in order, as a sender repeats what was not acknowledged.
for off, chunk in pieces:
    send(ip / TCP(sport=sport, dport=7600, flags="PA", seq=base + off, ack=ack) / chunk)
send(ip / TCP(sport=sport, dport=7600, flags="FA", seq=base + len(data), ack=ack))
open(out, "wb").write(data)
EOF2
e2e_hold_resets -A np
e2e_bg $ns_f $PY -u $tmp/server.py $tmp/server_got.bin >$tmp/server.txt
server=$e2e_pid
wait_for 50 grep -q ready $tmp/server.txt
np $PY $tmp/sender.py $ip_f $tmp/sent.bin
wait $server || true
stop_probe
cmp $tmp/server_got.bin $tmp/sent.bin
cmp $tmp/stream.fwd $tmp/sent.bin
echo "queues: server read $(stat -c %s $tmp/server_got.bin) bytes intact, recorded stream equal"
grep -q 'status=139' $tmp/log2.txt || { echo "FAIL: no 139 record"; tail $tmp/log2.txt; exit 1; }
! grep -q '#' $tmp/stream.fwd
echo OK

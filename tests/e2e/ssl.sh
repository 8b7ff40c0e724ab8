#!/bin/bash
# The SSL decoder on real TLS 1.0 sessions.
#
#   +---------------------------- $ns_f ----+        +------------ $ns_p ----+
#   | rating_probe (the module, nfqueue)    |        | openssl s_client      |
#   | ssl_answerer, openssl s_server :4433  |--veth--| gnutls-cli            |
#   | gnutls-serv :4434   qvaf0 198.18.33.1 |        | qvap0 198.18.33.2     |
#   +----------------------------------------+        +-----------------------+
#
# The server's connection type carries an SSL configuration with key id 7; ssl_answerer answers
# the key requests with the server's PEM key. rating_probe records every byte the rule engine gets.
# Checked: the plaintext the engine got equals, per direction, what each side sent and what tshark
# decrypts with the client's keylog; the request's encrypted secret and the answer match the keylog's
# RSA line; one request per full handshake, none for resumed ones; an answer 1 s late still lets the
# handshake complete; EMS, TLS 1.2, ECDHE, a silent answerer, an empty answer and a wrong version end
# decoding with a logged error while the session completes.
# usage: ssl.sh RATING_PROBE QVC QVFC E2E_PROBE SSL_ANSWERER
RPROBE=$1 QVC=$2 QVFC=$3 PROBE=$4 ANSWERER=$5
source "$(dirname "$0")/lib.sh"
e2e_need ip iptables openssl tcpdump tshark timeout
PY=/usr/bin/python3

{
	e2e_fset_head
	cat <<EOF2
 <SystemSetting name="SSLSessionSize" value="100"/>
 <InterfaceConfig interface="0" EnableTCPStatefulInspection="true" EnableTCPStatefulLogging="true"/>
 <conType ctype="1" port="4433-4434" tcp="1" inbound="1"/>
 <sslConfig id="7" specificIP="198.18.33.1" port="4433"/>
 <sslConfig id="7" specificIP="198.18.33.1" port="4434"/>
</fset>
EOF2
} >$tmp/conf.xml
e2e_tls1_conf $tmp/tls1.cnf
e2e_tls1_conf $tmp/ems.cnf ems
openssl req -x509 -newkey rsa:2048 -nodes -keyout $tmp/key.pem -out $tmp/cert.pem -days 1 -subj /CN=ssl.test \
	2>/dev/null

e2e_pair 33
# rating_probe recording the engine's bytes to $tmp/STREAM.fwd/.bwd, the configuration loaded, and the
# module's log read into $tmp/LOG: probe_pid and log_pid.
start_probe() { # start_probe STREAM HOST-LOG LOG
	e2e_bg $ns_f env QVA_DEVDIR=$tmp $RPROBE $tmp/$1 >$tmp/$2 2>&1
	probe_pid=$e2e_pid
	wait_for 300 test -S $tmp/qva
	wait_for 300 sh -c "ip netns exec $ns_f iptables -w -t mangle -S PREROUTING | grep -q QVA_FILTER_IN"
	e2e_load $tmp/conf.xml
	QVA_DEVDIR=$tmp $PROBE log >$tmp/$3 2>$tmp/log.err &
	log_pid=$!
	pids+=($log_pid)
}
start_probe stream host.log log.txt

start_answerer() { # start_answerer ARGS...
	e2e_bg $ns_f env QVA_DEVDIR=$tmp $ANSWERER "$@" 7=$tmp/key.pem
	answerer_pid=$e2e_pid
}
stop_answerer() {
	kill $answerer_pid 2>/dev/null || true
	wait $answerer_pid 2>/dev/null || true
}

# Text both sides send: lines long enough that records span segments.
make_text() { # make_text FILE TAG LINES
	$PY - "$@" <<'EOF2'
import random, sys
path, tag, n = sys.argv[1], sys.argv[2], int(sys.argv[3])
random.seed(tag)
with open(path, "w") as f:
    for i in range(n):
        f.write("%s-%d-" % (tag, i) + "".join(random.choice("abcdefghij") for _ in range(random.randint(10, 3000))) + "\n")
EOF2
}
make_text $tmp/client.txt data-client 20
make_text $tmp/server.txt data-server 20

case_no=0
# One OpenSSL session in its own directory $tmp/c$case_no: s_server sends server.txt, s_client sends
# client.txt; the capture and keylog.
openssl_session() { # openssl_session CONF SERVER-ARGS -- CLIENT-ARGS
	local cnf=$1; shift
	case_no=$((case_no + 1))
	e2e_tls_session $tmp/c$case_no $tmp/$cnf "$@"
}

# The plaintext tshark decrypts, per direction, from a capture and a keylog: FILE.c and FILE.s.
tshark_plain() { # tshark_plain DIR
	tshark -r $1/cap.pcap -o tcp.reassemble_out_of_order:TRUE -o tls.keylog_file:$1/keylog -q -z follow,tls,raw,0 2>/dev/null |
		$PY -c '
import sys
c, s, on = b"", b"", False
for line in sys.stdin:
    if line.startswith("====="):
        on = not on if "Follow" not in line else on
        continue
    if not line.strip() or ":" in line:
        continue
    h = line.rstrip("\n")
    if h.startswith("\t"):
        s += bytes.fromhex(h.strip())
    else:
        c += bytes.fromhex(h.strip())
open(sys.argv[1] + ".c", "wb").write(c)
open(sys.argv[1] + ".s", "wb").write(s)
' $1/tshark
}

# Engine bytes so far (the probe writes them when it stops): kept per case by offsets.
requests() { grep -c '^request' $tmp/answerer.log || true; }

# --- Full handshakes, AES128-SHA and AES256-SHA; the answer is checked against the keylog.
openssl_runs=0
start_answerer >$tmp/answerer.log
for suite in ${SSL_E2E_SUITES-AES128-SHA AES256-SHA}; do
	r0=$(requests)
	openssl_session tls1.cnf -tls1 -cipher "$suite:@SECLEVEL=0" -no_etm -- -tls1 -no_etm
	d=$tmp/c$case_no
	cmp $d/server.out $tmp/client.txt
	cmp $d/client.out $tmp/server.txt
	r1=$(requests)
	echo "$suite: requests $((r1 - r0))"
	((r1 - r0 == 1))
	rsa=$(grep '^RSA ' $d/keylog | tail -1)
	enc8=$(awk '{print $2}' <<<"$rsa")
	pms=$(awk '{print $3}' <<<"$rsa")
	line=$(grep '^request' $tmp/answerer.log | tail -1)
	grep -q " enc=${enc8,,}" <<<"$line"
	grep -q " secret=${pms,,}\$" <<<"$line"
	tshark_plain $d
	cmp $d/tshark.c $tmp/client.txt
	cmp $d/tshark.s $tmp/server.txt
	echo "$suite: keylog RSA line matches the request and answer; tshark's plaintext equals what was sent"
	openssl_runs=$((openssl_runs + 1))
done

stop_answerer

# --- The answer 1 s late: the held packet completes the handshake.
start_answerer -d 1000 >>$tmp/answerer.log
openssl_session tls1.cnf -tls1 -cipher "AES128-SHA:@SECLEVEL=0" -no_etm -- -tls1 -no_etm
cmp $tmp/c$case_no/server.out $tmp/client.txt
cmp $tmp/c$case_no/client.out $tmp/server.txt
echo "late answer: complete"
openssl_runs=$((openssl_runs + 1))
stop_answerer

# --- GnuTLS: gnutls-serv --echo with RC4, 3DES and AES suites; --resume resumes without a request.
make_text $tmp/gclient.txt data-gnutls 12
gnutls_session() { # gnutls_session PRIORITY
	case_no=$((case_no + 1))
	local d=$tmp/c$case_no
	mkdir -p $d
	e2e_bg $ns_f gnutls-serv --echo -p 4434 --x509certfile $tmp/cert.pem --x509keyfile $tmp/key.pem \
		--priority "$1" >$d/gserv.out 2>&1
	local srv=$e2e_pid
	wait_for 300 sh -c "ip netns exec $ns_f ss -ltn | grep -q ':4434 '"
	# The client's input stays open until the echo is back (at most 10 s).
	(cat $tmp/gclient.txt; wait_for 100 echoed $d/gcli.out) | ip netns exec $ns_p timeout 30 gnutls-cli --insecure \
		--resume -p 4434 --priority "$1" $ip_f >$d/gcli.out 2>$d/gcli.err || true
	kill $srv 2>/dev/null || true
	wait $srv 2>/dev/null || true
	echoed $d/gcli.out || { echo "echo missing"; false; }
}
echoed() { # echoed FILE: the client's text came back whole
	$PY -c 'import sys; sys.exit(open(sys.argv[1], "rb").read() not in open(sys.argv[2], "rb").read())' \
		$tmp/gclient.txt $1 2>/dev/null
}
gnutls_runs=0
if [ -z "$SSL_E2E_NO_GNUTLS" ] && command -v gnutls-serv >/dev/null && command -v gnutls-cli >/dev/null; then
	start_answerer >>$tmp/answerer.log
	base="NORMAL:-VERS-ALL:+VERS-TLS1.0:%NO_EXTENSIONS:-KX-ALL:+RSA:-MAC-ALL"
	for p in "-CIPHER-ALL:+ARCFOUR-128:+MD5" "-CIPHER-ALL:+ARCFOUR-128:+SHA1" "-CIPHER-ALL:+3DES-CBC:+SHA1" \
		"-CIPHER-ALL:+AES-128-CBC:+SHA1" "-CIPHER-ALL:+AES-256-CBC:+SHA1"; do
		r0=$(requests)
		gnutls_session "$base:$p"
		r1=$(requests)
		echo "gnutls $p: requests $((r1 - r0)), echo complete"
		((r1 - r0 == 1))
		gnutls_runs=$((gnutls_runs + 1))
	done
	stop_answerer
fi

# --- Stop the probe: the engine's streams must hold every session's plaintext in order.
kill $log_pid 2>/dev/null || true
wait $log_pid 2>/dev/null || true
kill $probe_pid
wait_for 300 sh -c "! kill -0 $probe_pid 2>/dev/null" || kill -9 $probe_pid
wait $probe_pid 2>/dev/null || true
[ -f $tmp/stream.fwd ] || { echo "the probe wrote no streams:"; tail -40 $tmp/host.log; exit 1; }
$PY - $tmp $openssl_runs $gnutls_runs <<'EOF2'
import sys
t, o, g = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
fwd = open(t + "/stream.fwd", "rb").read()
bwd = open(t + "/stream.bwd", "rb").read()
c = open(t + "/client.txt", "rb").read()
s = open(t + "/server.txt", "rb").read()
gc = open(t + "/gclient.txt", "rb").read()
# The OpenSSL sessions (AES128, AES256, the late answer), then the GnuTLS echo sessions.
print("engine: client bytes %d, server bytes %d" % (len(fwd), len(bwd)))
assert fwd == c * o + gc * g, "client plaintext differs"
assert bwd == s * o + gc * g, "server plaintext differs"
EOF2
echo "ok: engine plaintext"

# --- Undecodable sessions: a logged error each, and the session completes.
start_probe stream2 host2.log log2.txt
errcase() { # errcase NAME STATUS ANSWERER-ARGS -- CONF SERVER-ARGS -- CLIENT-ARGS
	local name=$1 status=$2; shift 2
	local aargs=()
	while [[ $1 != -- ]]; do aargs+=("$1"); shift; done
	shift
	start_answerer "${aargs[@]}" >>$tmp/answerer.log
	local n0=$(grep -c "status=$status " $tmp/log2.txt || true)
	openssl_session "$@"
	stop_answerer
	cmp $tmp/c$case_no/server.out $tmp/client.txt || { tail -4 $tmp/log2.txt | cut -c1-160; tail -3 $tmp/c$case_no/*.err; false; }
	cmp $tmp/c$case_no/client.out $tmp/server.txt
	wait_for 50 sh -c "[ \$(grep -c 'status=$status ' $tmp/log2.txt) -gt $n0 ]"
	echo "$name: logged $status, session complete"
}
# --- Resumption: -reconnect resumes five times without a request, and without an error.
start_answerer >>$tmp/answerer.log
r0=$(requests)
n0=$(grep -c 'status=-3' $tmp/log2.txt || true)
openssl_session tls1.cnf -tls1 -cipher "AES128-SHA:@SECLEVEL=0" -no_etm -naccept 6 -- -tls1 -no_etm -reconnect
r1=$(requests)
n1=$(grep -c 'status=-3' $tmp/log2.txt || true)
echo "reconnect: requests $((r1 - r0)), decoder errors $((n1 - n0))"
((r1 - r0 == 1 && n1 == n0))
stop_answerer

# --- Undecodable sessions on real peers: each ends decoding with its logged error and goes on
# inspected as it is. An unanswered request holds the client's finished flight for the 5 s the
# decoder waits; both ends wait for each other's whole text.
errcase ems -300 -- ems.cnf -tls1 -cipher "AES128-SHA:@SECLEVEL=0" -no_etm -- -tls1 -no_etm
errcase tls1.2 -306 -- tls1.cnf -tls1_2 -cipher "AES128-SHA:@SECLEVEL=0" -no_etm -- -tls1_2 -no_etm
errcase ecdhe -300 -- tls1.cnf -tls1 -cipher "ECDHE-RSA-AES128-SHA:@SECLEVEL=0" -no_etm -- -tls1 -no_etm
errcase silent -307 -m silent -- tls1.cnf -tls1 -cipher "AES128-SHA:@SECLEVEL=0" -no_etm -- -tls1 -no_etm
errcase empty -307 -m empty -- tls1.cnf -tls1 -cipher "AES128-SHA:@SECLEVEL=0" -no_etm -- -tls1 -no_etm
errcase version -308 -m version -- tls1.cnf -tls1 -cipher "AES128-SHA:@SECLEVEL=0" -no_etm -- -tls1 -no_etm
echo "ok: ssl"

#!/bin/bash
# The agent's SSL key service on real handshakes.
#
#   +------------------------------- $ns_f ----+        +------------ $ns_p ----+
#   | openssl s_server :4433  tcpdump          |        | openssl s_client      |
#   | rating_probe (the module, nfqueue)       |--veth--| -keylogfile           |
#   | sslkey_probe serve (the key service)     |        |                       |
#   |                      qvaf0 198.18.34.1   |        | qvap0 198.18.34.2     |
#   +-------------------------------------------+        +-----------------------+
#
# 1. Without the module: the encrypted pre-master secret tshark finds in each captured handshake
#    (TLS 1.0, TLS 1.2), handed to the service as the module's request, gives the secret of the
#    client's keylog RSA line, with the key as PEM data, PEM file and PKCS#12 with a pass phrase, and
#    in the SSL 3.0 form (version 0x0300, no length prefix). The TLS PRF of that secret with both
#    randoms (python's hmac) is the keylog's CLIENT_RANDOM master secret.
# 2. Through the module: the service answers the filter's key request for a TLS 1.0 AES128-SHA
#    session and the filter decodes it (its engine got exactly what the client sent); with another
#    server's key the answer is empty, the filter lets the session go on undecoded and it completes;
#    every request is answered.
# usage: sslkey.sh RATING_PROBE QVC QVFC SSLKEY_PROBE
RPROBE=$1 QVC=$2 QVFC=$3 KEYPROBE=$4
source "$(dirname "$0")/lib.sh"
e2e_need ip iptables openssl tcpdump tshark timeout python3
PY=/usr/bin/python3

e2e_tls1_conf $tmp/tls1.cnf
openssl req -x509 -newkey rsa:2048 -nodes -keyout $tmp/key.pem -out $tmp/cert.pem -days 1 -subj /CN=ssl.test \
	-addext keyUsage=critical,digitalSignature,keyEncipherment -addext extendedKeyUsage=serverAuth 2>/dev/null
openssl genrsa -out $tmp/other.pem 2048 2>/dev/null
cat $tmp/cert.pem $tmp/key.pem >$tmp/both.pem
base64 -w0 $tmp/both.pem >$tmp/both.b64
openssl pkcs12 -export -in $tmp/cert.pem -inkey $tmp/key.pem -passout pass:sesame -out $tmp/both.p12
base64 -w0 $tmp/both.p12 >$tmp/p12.b64
printf 'client line %d\n' $(seq 1 200) >$tmp/client.txt
printf 'server line %d\n' $(seq 1 200) >$tmp/server.txt

e2e_pair 34

n=0
# One session: the capture, the keylog, what each side received. $d is its directory.
session() { # session PROTOCOL-OPTION [lenient]
	n=$((n + 1))
	d=$tmp/s$n
	e2e_tls_session $d $tmp/tls1.cnf $1 -cipher "AES128-SHA:@SECLEVEL=0" -no_etm -- $1 -no_etm
	[[ $2 == lenient ]] && return 0
	cmp $d/server.out $tmp/client.txt
	cmp $d/client.out $tmp/server.txt
}

field() { # field DIR FILTER FIELD: the field's value as plain hex
	tshark -r $1/cap.pcap -Y "$2" -T fields -e "$3" 2>/dev/null | head -1 | tr -d ':\n'
}

# --- 1. Handshakes captured without the module; the service decrypts what tshark took out.
for proto in "-tls1 0x0301 md5sha1" "-tls1_2 0x0303 sha256"; do
	set -- $proto
	session $1
	epms=$(field $d tls.handshake.epms tls.handshake.epms)
	crandom=$(field $d "tls.handshake.type == 1" tls.handshake.random)
	srandom=$(field $d "tls.handshake.type == 2" tls.handshake.random)
	[ ${#epms} -eq 512 ] || { echo "no encrypted secret in the capture ($1)"; exit 1; }
	rsa=$(grep '^RSA ' $d/keylog | tail -1)
	pms=$(awk '{print tolower($3)}' <<<"$rsa")
	[[ ${epms:0:16} == $(awk '{print tolower($2)}' <<<"$rsa") ]]
	for credential in PEM:file:$tmp/both.pem PEM:data:$tmp/both.b64 PEM:file:$tmp/key.pem P12:data:$tmp/p12.b64:sesame \
		P12:file:$tmp/both.p12:sesame; do
		got=$($KEYPROBE answer $2 $epms $credential)
		[[ $got == "$pms" ]] || { echo "$1 $credential: $got, keylog $pms"; exit 1; }
	done
	# The SSL 3.0 form: the whole data is the encrypted secret.
	[[ $($KEYPROBE answer 0x0300 $epms PEM:file:$tmp/key.pem) == "$pms" ]]
	# Wrong pass phrase, another key: an empty answer.
	[[ -z $($KEYPROBE answer $2 $epms P12:file:$tmp/both.p12:wrong 2>/dev/null) ]]
	[[ -z $($KEYPROBE answer $2 $epms PEM:file:$tmp/other.pem 2>/dev/null) ]]
	master=$(grep "^CLIENT_RANDOM $crandom " $d/keylog | awk '{print tolower($3)}')
	prf=$($PY - $3 $pms $crandom $srandom <<'EOF'
import hmac, hashlib, sys
kind, secret, cr, sr = sys.argv[1], bytes.fromhex(sys.argv[2]), bytes.fromhex(sys.argv[3]), bytes.fromhex(sys.argv[4])
def p_hash(h, key, seed, n):
    out, a = b"", seed
    while len(out) < n:
        a = hmac.new(key, a, h).digest()
        out += hmac.new(key, a + seed, h).digest()
    return out[:n]
seed = b"master secret" + cr + sr
if kind == "sha256":
    ms = p_hash(hashlib.sha256, secret, seed, 48)
else:
    half = (len(secret) + 1) // 2
    a, b = p_hash(hashlib.md5, secret[:half], seed, 48), p_hash(hashlib.sha1, secret[-half:], seed, 48)
    ms = bytes(x ^ y for x, y in zip(a, b))
print(ms.hex())
EOF
)
	[[ -n $master && $prf == "$master" ]] || { echo "$1: PRF $prf, keylog $master"; exit 1; }
	echo "$1: the service's secret is the keylog's RSA secret for every credential form and the SSL 3.0 form; its PRF is the master secret"
done

# --- 2. Through the module.
{
	e2e_fset_head 'EnableTCPStatefulInspection="true" EnableTCPStatefulLogging="true"'
	cat <<EOF
 <conType ctype="1" port="4433" tcp="1" inbound="1"/>
 <sslConfig id="7" specificIP="$ip_f" port="4433"/>
</fset>
EOF
} >$tmp/conf.xml
e2e_bg $ns_f env QVA_DEVDIR=$tmp $RPROBE $tmp/stream >$tmp/host.log 2>&1
probe_pid=$e2e_pid
wait_for 300 test -S $tmp/qva
wait_for 300 sh -c "ip netns exec $ns_f iptables -w -t mangle -S PREROUTING | grep -q QVA_FILTER_IN"
e2e_load $tmp/conf.xml

serve() { # serve LOG CREDENTIAL
	e2e_bg $ns_f $KEYPROBE serve $tmp/qva "7=$2"
	service_pid=$e2e_pid
}
stop_service() {
	kill $service_pid
	wait $service_pid 2>/dev/null || true
}

serve $tmp/service1.log PEM:file:$tmp/both.pem >$tmp/service1.log
wait_for 100 grep -q '^ready' $tmp/service1.log
session -tls1
stop_service
grep -c '^request' $tmp/service1.log | grep -qx 1
grep -q "^answer len=48 rc=0 secret=$(awk '/^RSA /{print tolower($3)}' $d/keylog | tail -1)\$" $tmp/service1.log
echo "through the module: one request, answered with the keylog's secret; the session completes"

serve $tmp/service2.log PEM:file:$tmp/other.pem >$tmp/service2.log
wait_for 100 grep -q '^ready' $tmp/service2.log
session -tls1 lenient
stop_service
grep -c '^request' $tmp/service2.log | grep -qx 1
grep -q '^answer len=0 rc=0 secret=$' $tmp/service2.log
# The filter logs the session it cannot decode and lets it go on undecoded.
cmp -s $d/server.out $tmp/client.txt && cmp -s $d/client.out $tmp/server.txt || {
	echo "FAIL: another server's key: the session did not complete" \
		"(server got $(wc -c <$d/server.out) of $(wc -c <$tmp/client.txt) bytes)"
	exit 1
}
echo "another server's key: an empty answer, and the session completes"

kill $probe_pid
wait_for 300 sh -c "! kill -0 $probe_pid 2>/dev/null" || kill -9 $probe_pid
wait $probe_pid 2>/dev/null || true
[ -f $tmp/stream.fwd ] || { echo "the probe wrote no streams:"; tail -40 $tmp/host.log; exit 1; }
# The engine got the first session's plaintext in both directions, then the second session's bytes
# as they crossed (records it could not open are inspected undecoded), never that session's plaintext.
for dir in fwd:client bwd:server; do
	rec=$tmp/stream.${dir%%:*} sent=$tmp/${dir#*:}.txt
	n=$(stat -c %s $sent)
	cmp -n $n $rec $sent || { echo "FAIL: stream.${dir%%:*}: the first session's plaintext"; exit 1; }
	[[ $(stat -c %s $rec) -gt $n ]] || { echo "FAIL: stream.${dir%%:*}: nothing of the second session"; exit 1; }
	if tail -c +$((n + 1)) $rec | grep -qaF "$(head -n 1 $sent)"; then
		echo "FAIL: stream.${dir%%:*}: the second session's plaintext reached the engine"; exit 1
	fi
done
echo "ok: sslkey"

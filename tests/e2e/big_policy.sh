#!/bin/bash
# A policy of N payload patterns (30-40 random bytes each, one filter) compiled by qvc, installed by
# qvfc and then by the agent's configuration thread, acting on live traffic: a request carrying the
# last pattern of the list is dropped, one carrying the pattern before it too, one with none passes.
#
#   +---------------- $ns_f ----+        +------------ $ns_p ----+
#   | qva_filter (nfqueue)      |--veth--| nginx 198.18.64.2:80  |
#   | curl, confthread_probe    |        |                       |
#   +---------------------------+        +-----------------------+
# With "agent" the agent's install follows (its start and compile take a while: scripts/big-policy).
# usage: big_policy.sh QVA_FILTER QVC QVFC CONFTHREAD_PROBE N [agent]
QVA_FILTER=$(realpath $1) QVC=$(realpath $2) QVFC=$(realpath $3) PROBE=$(realpath $4) N=$5 AGENT=${6:-}
source "$(dirname "$0")/lib.sh"
e2e_need ip iptables curl nginx openssl python3
fail() { echo "FAIL: $*"; [[ -f $tmp/err ]] && { echo "--- agent"; tail -20 $tmp/err; }; exit 1; }

# The policy; the patterns of the last two rules are printed for the requests.
{
	e2e_fset_head "$e2e_stateful"
	python3 - $N >$tmp/pats.txt <<'PY'
import random, sys
rnd, alpha = random.Random(63), "abcdefghijklmnopqrstuvwxyz0123456789"
pats = ["".join(rnd.choice(alpha) for _ in range(rnd.randint(30, 40))) for _ in range(int(sys.argv[1]))]
with open("/dev/fd/3", "w") as out:
    out.write(' <conType ctype="1" tcp="1" port="80" inbound="0"/>\n <filter id="6401" ctype="1" name="many" log="drop">\n')
    out.writelines('  <fwd pat="/%s">drop "p%d"</fwd>\n' % (p, i) for i, p in enumerate(pats))
    out.write(' </filter>\n</fset>\n')
print(pats[-1]); print(pats[-2])
PY
} 3>>$tmp/big.xml >$tmp/big.xml.head
cat $tmp/big.xml.head $tmp/big.xml >$tmp/policy.xml
last=$(sed -n 1p $tmp/pats.txt) before=$(sed -n 2p $tmp/pats.txt)

start=$(date +%s.%N)
$QVC -r -c $tmp/policy.xml -o $tmp/policy.bin >$tmp/qvc.log 2>&1 || { tail $tmp/qvc.log; fail "qvc refused the policy"; }
echo "qvc: $N patterns in $(echo "$(date +%s.%N) - $start" | bc) s, $(stat -c %s $tmp/policy.bin) bytes; $(grep '^tag 0' $tmp/qvc.log)"

e2e_pair 64
e2e_start_filter
mkdir -p $tmp/www
echo fine >$tmp/www/index.html
e2e_nginx
get() { nf curl -s -m 5 -o /dev/null -w '%{http_code}' "http://$ip_p/$1" || true; }
# acts WHO: the last two patterns dropped, a path without one answered.
acts() {
	local got
	for row in "$last 000" "$before 000" "index.html 200"; do
		set -- $row
		got=$(get $1)
		e2e_check "$WHO: GET /${1:0:12}... answers $2 ($got)" test "$got" = "$2"
	done
}

start=$(date +%s.%N)
QVA_DEVDIR=$tmp $QVFC -l $tmp/policy.bin >$tmp/qvfc.log 2>&1 || { cat $tmp/qvfc.log; fail "qvfc -l"; }
echo "qvfc: installed in $(echo "$(date +%s.%N) - $start" | bc) s"
WHO=qvfc acts
sleep 1.5
QVA_DEVDIR=$tmp $QVFC -c >/dev/null || fail "qvfc -c"
code=$(get $last)
e2e_check "cleared: the last pattern reaches the server ($code)" test "$code" = 404

[[ $AGENT == agent ]] || { ((e2e_failures == 0)) || fail "$e2e_failures checks"; echo OK; exit 0; }

# The agent: its compiler compiles the policy above whatever configuration it is given.
cd $tmp
openssl req -x509 -newkey rsa:2048 -nodes -keyout ca.key -out ca.crt -days 2 -subj /CN=manager-ca \
	-addext basicConstraints=critical,CA:TRUE -addext keyUsage=critical,keyCertSign,cRLSign 2>/dev/null
openssl req -newkey rsa:2048 -nodes -keyout signer.key -out signer.csr -subj /CN=manager 2>/dev/null
echo 'extendedKeyUsage=emailProtection,1.3.6.1.4.1.62813.7.1' >signer.ext
openssl x509 -req -in signer.csr -CA ca.crt -CAkey ca.key -CAcreateserial -days 2 -extfile signer.ext \
	-out signer.crt 2>/dev/null
printf '<SecurityConfiguration version="1">\n<AgentConfiguration heartbeatSeconds="60"/>\n</SecurityConfiguration>\n' >c.xml
openssl smime -sign -binary -nodetach -outform DER -in c.xml -signer signer.crt -inkey signer.key -out c.der
base64 c.der >c.b64
cat >$tmp/qvc.sh <<SCRIPT
#!/bin/sh
exec $QVC -r -c $tmp/policy.xml -o "\$4"
SCRIPT
chmod +x $tmp/qvc.sh
mkdir -p $tmp/wd
mkfifo $tmp/in
exec 3<>$tmp/in
ip netns exec $ns_f env QVA_DEVDIR=$tmp $PROBE $tmp/wd $tmp/qvc.sh $tmp/ca.crt <$tmp/in >$tmp/out 2>$tmp/err &
pids+=($!)
start=$(date +%s.%N)
echo "update $tmp/c.b64" >&3
wait_for 1800 sh -c "[ \$(wc -l <$tmp/out) -ge 1 ]" || fail "no answer to the update"
[[ $(cat $tmp/out) == ok ]] || fail "the agent's update: $(cat $tmp/out)"
echo "agent: compiled and installed in $(echo "$(date +%s.%N) - $start" | bc) s"
grep -q '2000|' $tmp/err || fail "no event 2000"
WHO=agent acts
echo quit >&3
((e2e_failures == 0)) || fail "$e2e_failures checks"
echo OK

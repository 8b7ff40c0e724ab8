#!/bin/bash
# Bodies inspected decoded on live traffic through nfqueue. Rules start a base64 module exactly at a
# MIME part's body and a zed module exactly at a gzip response body, each with a scan module of its
# own tag above it that sees the decoded bytes; "SECRET" in the decoded bytes drops the stream.
#   swaks -> aiosmtpd: a message whose attachment holds the pattern is dropped (nothing stored); one
#     with a clean attachment is stored byte for byte as swaks's transcript shows it sent;
#   curl -> nginx (gzip on, chunked transfer off): a gzip page holding the pattern is dropped; a clean
#     gzip page arrives and inflates to the file nginx serves.
#
#   +---------------- $ns_f ----+        +------------ $ns_p ----+
#   | qva_filter (nfqueue),      |--veth--| aiosmtpd :25,         |
#   | swaks, curl  198.18.35.1   |        | nginx :80 198.18.35.2 |
#   +----------------------------+        +-----------------------+
# usage: decode.sh QVA_FILTER QVC QVFC
QVA_FILTER=$1 QVC=$2 QVFC=$3
source "$(dirname "$0")/lib.sh"
e2e_need ip iptables curl swaks nginx ss /usr/bin/python3 gzip
/usr/bin/python3 -c "import aiosmtpd" 2>/dev/null || { echo "SKIP: no python3-aiosmtpd"; exit 77; }

# The rule texts are those of the engine's harness table (driver/qvx/tests/stream_test.cc).
{
	e2e_fset_head "$e2e_stateful"
	cat <<'EOF'
<conType ctype="7" tcp="1" port="25" name="smtp" inbound="0">
<event name="t"/>
</conType>
<conType ctype="8" tcp="1" port="80" name="web" inbound="0">
<event name="w"/>
</conType>
<filter id="3501" ctype="7" name="b64-secret" log="drop">
#pragma declare_tag(8, "decoded")
<rule pat="transfer-encoding: base64\r\n\r\n">ifopen 0
break
open 0
modinsert base64 1
modinsert scan 2 decoded</rule>
<rule pat="\n">ifopen 0
flush 0</rule>
<rule pat="\n-">!ifopen 0
break
modremove 1
modremove 1
close 0</rule>
<rule pat="SECRET" tag="decoded">drop "b64-secret"</rule>
</filter>
EOF
	e2e_gzip_filter
	echo "</fset>"
} >$tmp/live.xml

e2e_pair 35
e2e_start_filter
e2e_load $tmp/live.xml || exit 1

# aiosmtpd in the peer namespace stores each message's DATA as received.
mkdir -p $tmp/mail
cat >$tmp/smtpd.py <<'EOF'
import signal, sys
from aiosmtpd.controller import Controller
class Store:
    n = 0
    async def handle_DATA(self, server, session, envelope):
        Store.n += 1
        with open(f"{sys.argv[3]}/msg{Store.n}", "wb") as f:
            f.write(envelope.original_content)
        return "250 OK"
c = Controller(Store(), hostname=sys.argv[1], port=int(sys.argv[2]))
c.start()
print("ready", flush=True)
signal.sigwait([signal.SIGTERM, signal.SIGINT])
c.stop()
EOF
e2e_bg $ns_p /usr/bin/python3 $tmp/smtpd.py $ip_p 25 $tmp/mail >$tmp/smtpd.log 2>&1
wait_for 200 sh -c "ip netns exec $ns_p ss -H -ltn sport = :25 | grep -q ." || { echo "FAIL: no aiosmtpd"; exit 1; }

# Attachments of some kilobytes: base64 lines of 76 characters, the pattern across a line end.
/usr/bin/python3 -c "import sys; sys.stdout.write('x' * 3000 + ' SECRET ' + 'y' * 2000)" >$tmp/secret.txt
/usr/bin/python3 -c "import sys; sys.stdout.write('x' * 3000 + ' SECRE T ' + 'y' * 2000)" >$tmp/clean.txt
send() { # send FILE: swaks's exit status; its transcript in $tmp/swaks.out
	nf swaks --to a@example.org --from b@example.org --server $ip_p:25 --timeout 10 \
		--attach-type application/octet-stream --attach $1 >$tmp/swaks.out 2>&1
}
send $tmp/secret.txt && rc=0 || rc=$?
e2e_check "the attachment with the pattern is not delivered (swaks exit $rc)" test $rc -ne 0 -a ! -e $tmp/mail/msg1
send $tmp/clean.txt && rc=0 || rc=$?
e2e_check "the clean attachment is delivered (swaks exit $rc)" test $rc -eq 0 -a -e $tmp/mail/msg1
# What swaks shows it sent between the 354 answer and the end-of-data dot (its lines end in CRLF).
sed -n '/<-  354 /,/^ -> \.\r\?$/p' $tmp/swaks.out | sed '1d;$d' | sed 's/^ -> //' >$tmp/sent
e2e_check "the stored message equals swaks's transcript byte for byte ($(stat -c %s $tmp/sent) bytes)" \
	cmp -s $tmp/sent $tmp/mail/msg1
e2e_check "its attachment decodes to the file" /usr/bin/python3 -c "
import email, sys
m = email.message_from_bytes(open('$tmp/mail/msg1', 'rb').read())
parts = [p.get_payload(decode=True) for p in m.walk() if p.get_filename()]
sys.exit(parts != [open('$tmp/clean.txt', 'rb').read()])"

# nginx with gzip: the body is the gzip stream up to the connection's end.
mkdir -p $tmp/www $tmp/nginx
chmod o+x $tmp
# Pages of random words, so the gzip stream spans several segments; the pattern in the middle.
page() { # page WORD
	/usr/bin/python3 -c "
import random, sys
r = random.Random(7)
w = lambda n: ' '.join(''.join(r.choice('abcdefghijklmnopqrstuvwxyz') for _ in range(r.randint(2, 9))) for _ in range(n))
sys.stdout.write('<html><body>' + w(3000) + ' $1 ' + w(2000) + '</body></html>')"
}
page SECRET >$tmp/www/secret.html
page "SECRE T" >$tmp/www/clean.html
e2e_nginx 'types { text/html html; }' 'gzip on;' 'gzip_min_length 0;' 'chunked_transfer_encoding off;'
get() { # get PAGE: curl's exit status; headers and raw body in $tmp
	nf curl -s -m 10 -H 'Accept-Encoding: gzip' -D $tmp/headers -o $tmp/body "http://$ip_p/$1"
}
rm -f $tmp/body
get secret.html && rc=0 || rc=$?
e2e_check "the gzip page with the pattern is dropped (curl exit $rc)" test $rc -ne 0
get clean.html && rc=0 || rc=$?
e2e_check "the clean page arrives gzipped (curl exit $rc)" grep -qi '^content-encoding: gzip' $tmp/headers
e2e_check "its body inflates to the file ($(stat -c %s $tmp/body) bytes gzipped)" \
	sh -c "gzip -dc <$tmp/body | cmp -s - $tmp/www/clean.html"
((e2e_failures == 0)) || { echo "--- swaks"; tail -n 20 $tmp/swaks.out; echo "--- filter"; tail -n 20 $tmp/host.log; exit 1; }
echo OK

#!/bin/bash
# Gzip bodies on a keep-alive connection through nfqueue, with the zed rule of the engine's harness
# table (driver/qvx/tests/stream_test.cc): nginx (gzip on, gzip_static on, so the compressed pages
# carry their length and the connection stays open) serves curl three responses on one connection.
#   - a gzip page, a gzip page of two gzip members and a plain page: all three arrive whole on one
#     connection, no reset is seen and the filter logs no record;
#   - twelve gzip pages on one connection (each response's modules must go once its body has ended,
#     or the stack's cap refuses the later ones' modules): all arrive whole, no reset, no record;
#   - a gzip page, then a two-member gzip page with "SECRET" in its second member: the second
#     response is cut before its pattern (curl fails; what it kept inflates to no "SECRET") and the
#     drop is logged; likewise "SECRET" in the twelfth of twelve gzip responses. The status line and
#     the segments before the pattern may arrive: they were judged, and passed, before it.
#
#   +------------- $ns_f ----+        +------------ $ns_p ----+
#   | qva_filter (nfqueue),   |--veth--| nginx :80 198.18.47.2 |
#   | curl      198.18.47.1   |        |                       |
#   +-------------------------+        +-----------------------+
# usage: gzip_keepalive.sh QVA_FILTER QVC QVFC E2E_PROBE
QVA_FILTER=$1 QVC=$2 QVFC=$3 PROBE=$4
source "$(dirname "$0")/lib.sh"
e2e_need ip iptables curl nginx ss tcpdump /usr/bin/python3

{
	e2e_fset_head "$e2e_stateful"
	cat <<'EOF2'
<conType ctype="8" tcp="1" port="80" name="web" inbound="0">
<event name="w"/>
</conType>
EOF2
	e2e_gzip_filter
	echo "</fset>"
} >$tmp/live.xml

e2e_pair 47
e2e_start_filter
e2e_load $tmp/live.xml || exit 1
QVA_DEVDIR=$tmp $PROBE log >$tmp/log.txt 2>$tmp/log.err &
pids+=($!)

# Pages of random words, so each gzip body spans several segments; the .gz files are what nginx
# sends (python's gzip writes them; a file of two members is two gzip streams one after the other).
mkdir -p $tmp/www
/usr/bin/python3 - $tmp/www <<'EOF2'
import gzip, random, sys
d = sys.argv[1]
r = random.Random(7)
w = lambda n: ' '.join(''.join(r.choice('abcdefghijklmnopqrstuvwxyz') for _ in range(r.randint(2, 9))) for _ in range(n))
pages = {'one': w(3000), 'two_a': w(2000), 'two_b': w(2000), 'plain': w(1500),
         'secret_b': w(1000) + ' SECRET ' + w(1000)}
def put(name, data):
    open(f'{d}/{name}', 'wb').write(data)
put('one.html', pages['one'].encode())
put('one.html.gz', gzip.compress(pages['one'].encode()))
put('two.html', (pages['two_a'] + pages['two_b']).encode())
put('two.html.gz', gzip.compress(pages['two_a'].encode()) + gzip.compress(pages['two_b'].encode()))
put('plain.txt', pages['plain'].encode())
put('secret.html', (pages['two_a'] + pages['secret_b']).encode())
put('secret.html.gz', gzip.compress(pages['two_a'].encode()) + gzip.compress(pages['secret_b'].encode()))
for i in range(1, 13):
    page = w(400).encode()
    put(f'g{i}.html', page)
    put(f'g{i}.html.gz', gzip.compress(page))
EOF2
e2e_nginx 'types { text/html html; text/plain txt; }' 'gzip on;' 'gzip_static on;' 'gzip_min_length 0;' \
	'keepalive_requests 100;'

e2e_capture $ns_f qvaf0 $tmp/cap.pcap "tcp port 80"

# fetch NAME...: one curl, one connection, each page to $tmp/got.NAME; prints "connects code" per page.
# With fetch_port=P set, the connection's local port is P, so that the log's records name it.
fetch() {
	local args=() n
	[[ -z ${fetch_port:-} ]] || args+=(--local-port $fetch_port)
	for n in "$@"; do args+=(-o $tmp/got.$n "http://$ip_p/$n"); done
	nf curl -s -m 10 -H 'Accept-Encoding: gzip' -w '%{num_connects} %{http_code}\n' "${args[@]}" || true
}

got=$(fetch one.html two.html plain.txt | tr '\n' ' ')
twelve=(g1.html g2.html g3.html g4.html g5.html g6.html g7.html g8.html g9.html g10.html g11.html g12.html)
got12=$(fetch "${twelve[@]}" | tr '\n' ' ')
fins='tcp[tcpflags] & tcp-fin != 0'
e2e_capture_stop $tmp/cap.pcap 4 "$fins"
e2e_check "three responses on one connection ($got)" test "$got" = "1 200 0 200 0 200 "
e2e_check "the capture holds both ends of both connections" \
	test "$(tcpdump -r $tmp/cap.pcap -n "$fins" 2>/dev/null | wc -l)" -ge 4
e2e_check "no reset on the wire" \
	test "$(tcpdump -r $tmp/cap.pcap -n 'tcp[tcpflags] & tcp-rst != 0' 2>/dev/null | wc -l)" = 0
e2e_check "the gzip page inflates to its file" sh -c "gzip -dc <$tmp/got.one.html | cmp -s - $tmp/www/one.html"
e2e_check "the page of two gzip members inflates to its file" \
	sh -c "gzip -dc <$tmp/got.two.html | cmp -s - $tmp/www/two.html"
e2e_check "the plain page arrives as it is" cmp -s $tmp/got.plain.txt $tmp/www/plain.txt
e2e_check "twelve gzip responses on one connection ($got12)" \
	test "$got12" = "1 200 $(printf '0 200 %.0s' {1..11})"
for n in "${twelve[@]}"; do
	e2e_check "$n inflates to its file" sh -c "gzip -dc <$tmp/got.$n | cmp -s - $tmp/www/$n"
done
got=$(fetch_port=20611 fetch one.html secret.html | tr '\n' ' ')
# kept_no_secret: what curl kept of secret.html inflates to no "SECRET" (nothing kept counts too).
kept_no_secret="! gzip -dc <$tmp/got.secret.html 2>/dev/null | grep -q SECRET"
e2e_check "the second response, with the pattern in its second member, is cut before it ($got)" \
	sh -c "$kept_no_secret && gzip -dc <$tmp/got.one.html | cmp -s - $tmp/www/one.html"
e2e_check "the drop is logged" wait_for 50 grep -Eq "event=3502 .*dport=20611( |\$)" $tmp/log.txt
# The log is read in order: once the drop's record is in, any record of the clean connections above
# would be before it.
e2e_check "no record for the clean connections (first of $(wc -l <$tmp/log.txt) lines: $(head -c 120 $tmp/log.txt))" \
	grep -Eq "port=20611( |\$)" <(head -n 1 $tmp/log.txt)

rm -f $tmp/got.*
# Each drop's record names its connection's port (outside the ephemeral range), so a late record of
# the drop above counts for nothing.
got=$(fetch_port=20612 fetch "${twelve[@]:0:11}" secret.html | tr '\n' ' ')
e2e_check "the twelfth gzip response, with the pattern, is cut before it ($got)" \
	sh -c "$kept_no_secret && gzip -dc <$tmp/got.g11.html | cmp -s - $tmp/www/g11.html"
e2e_check "that drop is logged" wait_for 50 grep -Eq "event=3502 .*dport=20612( |\$)" $tmp/log.txt

((e2e_failures == 0)) || { echo "--- log"; cat $tmp/log.txt; echo "--- filter"; tail -n 20 $tmp/host.log; exit 1; }
echo OK

#!/bin/bash
# Request URIs normalised on live traffic through nfqueue: a rule set that gathers the request URI
# as a region (from "GET " to " HTTP") and matches the normalised path with <uri pat="/admin">
# drops curl --path-as-is requests for /x/%2e%2e/admin and /a/../%61dmin and passes /ad/min; the
# server's capture holds only the passed request.
#
#   +---------------- $ns_f ----+        +------------ $ns_p ----+
#   | qva_filter (nfqueue), curl |--veth--| nginx-light, tcpdump  |
#   |          qvaf0 198.18.30.1 |        |     qvap0 198.18.30.2 |
#   +----------------------------+        +-----------------------+
# usage: uri.sh QVA_FILTER QVC QVFC E2E_PROBE
QVA_FILTER=$1 QVC=$2 QVFC=$3 PROBE=$4
source "$(dirname "$0")/lib.sh"
e2e_need ip iptables curl tcpdump tshark nginx ss

{
	e2e_fset_head "$e2e_stateful"
	cat <<'EOF'
<conType ctype="7" tcp="1" port="80" name="web" inbound="0">
<event name="t"/>
</conType>
<filter id="3001" ctype="7" name="admin-uri" log="drop">
<fwd pat="GET ">open uri</fwd>
<fwd pat=" HTTP/">close uri</fwd>
<uri pat="/admin">drop "admin-uri"</uri>
</filter>
</fset>
EOF
} >$tmp/live.xml

e2e_pair 30
e2e_start_filter
e2e_load $tmp/live.xml
e2e_bg $ns_p tcpdump --immediate-mode -U -n -i qvap0 -w $tmp/server.pcap 2>$tmp/td_srv.err
td_srv=$e2e_pid
wait_for 100 grep -q "listening on" $tmp/td_srv.err

mkdir -p $tmp/www/ad
echo fine >$tmp/www/ad/min
echo secret >$tmp/www/admin
e2e_nginx 'merge_slashes off;'

code=$(nf curl -s -m 10 --path-as-is -o $tmp/ok.out -w '%{http_code}' "http://$ip_p/ad/min" || true)
e2e_check "curl /ad/min gets $code" test "$code" = 200
for p in "/x/%2e%2e/admin" "/a/../%61dmin"; do
	nf curl -s -m 5 --path-as-is -o $tmp/admin.out "http://$ip_p$p" && rc=0 || rc=$?
	e2e_check "curl $p fails (curl exit $rc)" test $rc -ne 0 -a ! -s $tmp/admin.out
done

seen() { tshark -r $tmp/server.pcap -Y "$1" 2>/dev/null | wc -l; }
# The capture ends once it holds the passed request (tcpdump may lag behind on a loaded machine, and
# what it has not written when interrupted is lost), and a moment later for anything it should not.
wait_for 100 sh -c "[ \$(tshark -r $tmp/server.pcap -Y 'http.request.uri == \"/ad/min\"' 2>/dev/null | wc -l) -ge 1 ]" || true
sleep 1
kill -INT $td_srv
wait $td_srv 2>/dev/null || true
e2e_check "the server saw GET /ad/min" test $(seen 'http.request.uri == "/ad/min"') -ge 1
e2e_check "the server saw no admin request" test $(seen 'frame contains "admin" or frame contains "dmin HTTP"') -eq 0
e2e_check "nginx logged no admin" bash -c "! grep -q dmin $tmp/nginx/access.log"
((e2e_failures == 0)) || { echo "--- nginx"; cat $tmp/nginx/access.log; exit 1; }
echo OK

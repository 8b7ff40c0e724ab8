#!/bin/bash
# Two connection types that differ only in their server address, and an IPS filter on the second:
# the filter acts on requests to the second server and never on requests to the first.
#
#   +---------------- $ns_f ----+        +-------------- $ns_p ----+
#   | qva_filter (nfqueue)      |--veth--| nginx on 198.18.63.2:80 |
#   | curl      198.18.63.1     |        |   and on 198.18.63.3:80 |
#   +---------------------------+        +-------------------------+
# usage: ctype_server.sh QVA_FILTER QVC QVFC
QVA_FILTER=$1 QVC=$2 QVFC=$3
source "$(dirname "$0")/lib.sh"
e2e_need ip iptables curl nginx ss
e2e_pair 63
ip_s=198.18.63.3
np ip addr add $ip_s/24 dev qvap0

{
	e2e_fset_head "$e2e_stateful"
	cat <<EOF2
 <conType ctype="1" tcp="1" port="80" inbound="0" specificIP="$ip_p"/>
 <conType ctype="2" tcp="1" port="80" inbound="0" specificIP="$ip_s"/>
 <filter id="6301" ctype="2" name="evil-at-second" log="drop">
 <fwd pat="/evil">drop "evil-at-second"</fwd>
 </filter>
</fset>
EOF2
} >$tmp/ctype.xml

e2e_start_filter
e2e_load $tmp/ctype.xml
mkdir -p $tmp/www
echo fine >$tmp/www/ok
echo caught >$tmp/www/evil
e2e_nginx "server { listen $ip_s:80; root $tmp/www; }"
wait_for 200 sh -c "ip netns exec $ns_p ss -H -ltn sport = :80 | grep -q '$ip_s'"

get() { nf curl -s -m 5 -o /dev/null -w '%{http_code}' "http://$1/$2" || true; }
# Each row: server, path, the answer curl gets (000: the filter dropped the request).
while read -r ip path want; do
	got=$(get $ip $path)
	e2e_check "GET http://$ip/$path answers $want ($got)" test "$got" = "$want"
done <<EOF2
$ip_p ok 200
$ip_p evil 200
$ip_s ok 200
$ip_s evil 000
EOF2
e2e_check "nginx served /evil once, from the first server" test "$(grep -c 'GET /evil' $tmp/nginx/access.log)" = 1
((e2e_failures == 0)) || { cat $tmp/host.log; exit 1; }
echo OK

#!/bin/bash
# Payload filters on live traffic through nfqueue: the rules of the capture checks
# (driver/qvx/tests/captures/rules.xml) between a client host and real servers.
#
#   +------------------------- $ns_f ----+        +--------------- $ns_p ----+
#   | qva_filter (nfqueue)               |        | nginx-light, aiosmtpd,   |
#   | curl, swaks, dig  qvaf0 198.18.29.1|--veth--| dnsmasq   qvap0 .29.2    |
#   | tcpdump on NFLOG (raw table)       |        | tcpdump                  |
#   +------------------------------------+        +--------------------------+
#
# Checked: curl /ok gets 200 and /evil fails; swaks to the good recipient is delivered, to the bad one
# fails; dig of the good name answers, of the bad name times out; the server's capture holds /ok,
# the good recipient and the good name but no /evil, bad recipient or bad name. The raw table's
# NFLOG copy of every packet before the filter's hooks goes through qvx_replay with the same image:
# its rule records (action, filter, position, note) equal the device's.
# usage: match.sh QVA_FILTER QVC QVFC E2E_PROBE QVX_REPLAY
QVA_FILTER=$1 QVC=$2 QVFC=$3 PROBE=$4 REPLAY=$5
source "$(dirname "$0")/lib.sh"
e2e_need ip iptables curl tcpdump tshark nginx swaks dig dnsmasq ss
PY=/usr/bin/python3
$PY -c "import aiosmtpd" 2>/dev/null || { echo "SKIP: no aiosmtpd"; exit 77; }
rules=$(cd "$(dirname "$0")/../../driver/qvx/tests/captures" && pwd)/rules.xml

# The capture checks' filters with the settings of a live host; the connection types are outgoing.
{
	e2e_fset_head "$e2e_stateful"
	sed -e '/<fset>/d' -e '/<SystemSetting/d' -e 's/<conType \(.*\)>/<conType \1 inbound="0">/' "$rules"
} >$tmp/live.xml

e2e_pair 29
e2e_start_filter
e2e_load $tmp/live.xml
QVA_DEVDIR=$tmp $PROBE log >$tmp/log.txt 2>$tmp/log.err &
pids+=($!)

# Every packet as it enters or leaves, before the filter's mangle hooks.
nf iptables -w -t raw -A OUTPUT -o qvaf0 -j NFLOG --nflog-group 29
nf iptables -w -t raw -A PREROUTING -i qvaf0 -j NFLOG --nflog-group 29
e2e_bg $ns_f tcpdump --immediate-mode -U -n -i nflog:29 -w $tmp/dev.pcap 2>$tmp/td_dev.err
td_dev=$e2e_pid
e2e_bg $ns_p tcpdump --immediate-mode -U -n -i qvap0 -w $tmp/server.pcap 2>$tmp/td_srv.err
td_srv=$e2e_pid
wait_for 100 grep -q "listening on" $tmp/td_dev.err
wait_for 100 grep -q "listening on" $tmp/td_srv.err

# The servers.
mkdir -p $tmp/www
echo fine >$tmp/www/ok
echo caught >$tmp/www/evil
e2e_nginx 'add_header X-Scan on;'
e2e_bg $ns_p $PY -m aiosmtpd -n -l $ip_p:25 -c aiosmtpd.handlers.Sink
e2e_bg $ns_p dnsmasq -k --conf-file=/dev/null --no-resolv --no-hosts --bind-interfaces --listen-address=$ip_p \
	--pid-file=$tmp/dnsmasq.pid --address=/good.test/198.18.29.9 --address=/bad.test/198.18.29.8
for l in "-ltn sport = :80" "-ltn sport = :25" "-lun sport = :53"; do
	wait_for 200 sh -c "ip netns exec $ns_p ss -H $l | grep -q ." || { echo "FAIL: no server for $l"; exit 1; }
done

code=$(nf curl -s -m 10 -o /dev/null -w '%{http_code}' http://$ip_p/ok || true)
e2e_check "curl /ok gets $code" test "$code" = 200
nf curl -s -m 5 -o $tmp/evil.out http://$ip_p/evil && evil=0 || evil=$?
e2e_check "curl /evil fails (curl exit $evil)" test $evil -ne 0 -a ! -s $tmp/evil.out
smtp() { nf swaks -S --timeout 5 --server $ip_p --helo client.test --from a@example.org --to $1 --body x \
	>>$tmp/swaks.txt 2>&1; }
e2e_check "swaks to good@example.org delivered" smtp good@example.org
smtp bad@example.org && sbad=0 || sbad=$?
e2e_check "swaks to bad@example.org fails (swaks exit $sbad)" test $sbad -ne 0
# The bad name first: a query for it that got through reaches the server before the good one.
nf dig +short +time=2 +tries=1 @$ip_p www.bad.test >$tmp/bad.dig && bad=0 || bad=$?
e2e_check "dig www.bad.test gets no answer (dig exit $bad)" bash -c "[ $bad -ne 0 ] && ! grep -q 198.18.29.8 $tmp/bad.dig"
good=$(nf dig +short +time=10 +tries=1 @$ip_p www.good.test || true) # its answer waits for verdicts
e2e_check "dig www.good.test answers $good" test "$good" = 198.18.29.9

# The captures end once they hold the last exchange, the DNS queries (the good one answered): tcpdump
# may lag behind on a loaded machine, and what it has not written when interrupted is lost. (It
# writes in order, so all that came before is in, the bad name's query had it got through too.)
dns_seen() { (($(tshark -r $1 -Y "${3:-dns}" 2>/dev/null | wc -l) >= $2)); }
wait_for 100 dns_seen $tmp/dev.pcap 3 || true
wait_for 100 dns_seen $tmp/server.pcap 1 'dns.qry.name == "www.good.test" && dns.flags.response == 1' || true
kill -INT $td_dev $td_srv
wait $td_dev $td_srv 2>/dev/null || true

# What reached the servers.
seen() { tshark -r $tmp/server.pcap -Y "$1" 2>/dev/null | wc -l; }
e2e_check "the server saw GET /ok" test $(seen 'http.request.uri == "/ok"') -ge 1
e2e_check "the server saw no /evil" test $(seen 'frame contains "/evil"') -eq 0
e2e_check "the server saw the good recipient" test $(seen 'smtp.req.parameter contains "good@"') -ge 1
e2e_check "the server saw no bad recipient" test $(seen 'frame contains "bad@"') -eq 0
e2e_check "the server saw the good name" test $(seen 'dns.qry.name == "www.good.test"') -ge 1
e2e_check "the server saw no bad name" test $(seen 'dns.qry.name == "www.bad.test"') -eq 0
e2e_check "nginx logged no /evil" bash -c "! grep -q /evil $tmp/nginx/access.log"

# The device's rule records against the harness's over the same packets.
$QVC -r -c $tmp/live.xml -o $tmp/live.bin >$tmp/qvc2.log 2>&1
$REPLAY $tmp/live.bin $tmp/dev.pcap >$tmp/replay.txt 2>$tmp/replay.err || true
sed -nE 's/^record action=([0-9]+) status=-1 filter=(29[0-9][0-9]) note="([^"]*)" pos=([0-9]+).*/\1 \2 \4 \3/p' \
	$tmp/replay.txt | sort >$tmp/want.txt
device_records() {
	sed -nE 's/^action=([0-9]+) status=-1 event=(29[0-9][0-9]) .* word32=([0-9]+) note="([^"]*)"$/\1 \2 \3 \4/p' \
		$tmp/log.txt | sort >$tmp/got.txt
	[[ -s $tmp/want.txt ]] && cmp -s $tmp/want.txt $tmp/got.txt
}
# The log reader may not have written the last records yet on a loaded machine: up to 10 s for them.
wait_for 100 device_records || true
echo "harness records:"; cat $tmp/want.txt
echo "device records:"; cat $tmp/got.txt
e2e_check "the device's records equal the harness's ($(wc -l <$tmp/want.txt) records)" \
	bash -c "[ -s $tmp/want.txt ] && cmp -s $tmp/want.txt $tmp/got.txt"
e2e_check "the records hold a drop, a passive drop and a log" \
	bash -c "grep -q '^2 2901 ' $tmp/want.txt && grep -q '^130 2902 ' $tmp/want.txt && grep -q '^6 2903 ' $tmp/want.txt"
((e2e_failures == 0)) || { echo "--- device log"; cat $tmp/log.txt; echo "--- replay"; cat $tmp/replay.txt $tmp/replay.err; exit 1; }
echo OK

#!/bin/bash
# The agent's module operations against a running qva_filter: the configuration thread's handle over
# the filter's devices in a namespace, checked against ip, ping and the module's own answers.
# usage: qvi.sh QVA_FILTER QVC QVFC QVI_PROBE
QVA_FILTER=$1 QVC=$2 QVFC=$3 PROBE=$4
fixtures=$(cd "$(dirname "$0")" && pwd)/fixtures
source "$(dirname "$0")/lib.sh"
e2e_need ip iptables nping python3

e2e_pair 14
# IPv6 stays off the pair: its link-local traffic (listener reports, solicitations) is denied by
# the policy's allow rules too, and its records came before those of the denied pings.
nf sysctl -qw net.ipv6.conf.qvaf0.disable_ipv6=1 2>/dev/null || true
np sysctl -qw net.ipv6.conf.qvap0.disable_ipv6=1 2>/dev/null || true
probe() { ip netns exec $ns_f env QVA_DEVDIR=$tmp $PROBE "$@"; }
fail() { echo "FAIL: $*"; exit 1; }

# Without the filter the open fails with event 1000 naming the device.
probe open >$tmp/out 2>$tmp/err && fail "opened without a filter"
grep -q '1000|/dev/qva|' $tmp/err || { cat $tmp/err; fail "no event 1000"; }
echo "ok: no module: event 1000 with the device path"

e2e_start_filter
[[ $(probe version) == "9 0 0 5505" ]] || fail "version $(probe version)"
echo "ok: version 9 0 0 5505"

# The module's interface table has the MAC of every Ethernet interface ip shows in the namespace
# (the loopback carries no frames the filter sees).
# The filter learns the links after it starts: a loaded machine may ask before it has, so the map is
# read again for up to 10 s.
macs=$(nf ip -j link | python3 -c 'import json, sys; print(*(i["address"].replace(":", "") for i in json.load(sys.stdin) if i["link_type"] == "ether"))')
[[ -n $macs ]] || fail "ip -j link shows no Ethernet interface"
has_macs() {
	probe ifmap >$tmp/ifmap || return 1
	for mac in $macs; do grep -q "^$mac " $tmp/ifmap || return 1; done
}
wait_for 100 has_macs || { cat $tmp/ifmap; fail "MACs $macs not all in the interface map"; }
cat $tmp/ifmap
echo "ok: interface map holds every MAC of ip -j link"

# Clearing without a configuration succeeds, twice; then a compiled image loads.
probe clear && probe clear || fail "clear"
$QVC -r -c $fixtures/rules_a.xml -o $tmp/a.bin >$tmp/qvc.log 2>&1 || { cat $tmp/qvc.log; fail qvc; }
$QVC -r -c $fixtures/rules_b.xml -o $tmp/b.bin >$tmp/qvc.log 2>&1 || { cat $tmp/qvc.log; fail qvc; }
wait_for 50 probe load $tmp/a.bin 2>/dev/null || fail "load"
echo "ok: clearing twice succeeds, an image loads"

# Variables: 17 is raised to its floor, ids past the table are refused with event 1001.
probe var-set 17 0 || fail "var-set 17"
[[ $(probe var-get 17) == 1 ]] || fail "variable 17 reads $(probe var-get 17)"
probe var-get 1024 >$tmp/out 2>$tmp/err && fail "variable 1024 read"
grep -q '1001|GET_VARIABLE|-10003' $tmp/err || { cat $tmp/err; fail "no event 1001 for 1024"; }
echo "ok: variable 17 written 0 reads 1; 1024 gives -10003 and event 1001"

[[ $(probe standby ::ffff:10.1.2.3) == "set 0x0A010203" ]] || fail "standby $(probe standby ::ffff:10.1.2.3)"
probe standby 2001:db8::1 >$tmp/out 2>$tmp/err
[[ $(cat $tmp/out) == refused* ]] && grep -q 'Setting StandbyIp with 10 (non AF_INET)' $tmp/err || fail "plain IPv6 standby"
echo "ok: standby address crosses as 0x0A010203; a plain IPv6 address is refused with a warning"

# Blacklist: the peer's pings stop while it is listed and come back after the clear.
pings() { np nping --icmp -c 2 --delay 200ms $ip_f | grep -q "Rcvd: $1 "; }
# Answered pings are tried again: nping counts the replies that came within its second, and on a
# loaded machine the filter's verdicts may take longer.
answered() { within 30 pings 2; }
answered || fail "pings before"
[[ $(probe blacklist $ip_p 60) == added ]] || fail "blacklist peer"
pings 0 || fail "pings while blacklisted"
[[ $(probe bl-list) == $ip_p ]] || fail "listed: $(probe bl-list)"
probe bl-dump | grep -q "\[0\] $ip_p\$" || fail "blacklist dump"
probe bl-clear || fail "bl-clear"
[[ -z $(probe bl-list) ]] || fail "still listed after the clear: $(probe bl-list)"
answered || fail "pings after the clear"
for own in 127.0.0.1 $ip_f; do
	[[ $(probe blacklist $own 60) == skipped ]] || fail "$own not skipped"
done
[[ -z $(probe bl-list) ]] || fail "own address listed"
echo "ok: blacklisting stops the peer's pings, the list names it, the clear restores them; own addresses skipped"

# Functions this module lacks answer -10003.
probe conn-states >$tmp/out 2>$tmp/err
[[ $(cat $tmp/out) == "no states" ]] && grep -q '1001|GET_CONN_STATES|-10003' $tmp/err || fail "conn states"
# The SSL decoder reads key answers; one shorter than its header is refused as too short.
probe ssl-response >$tmp/out 2>$tmp/err
[[ $(cat $tmp/out) == refused ]] && grep -q '1001|SSL_RESPONSE|-10002' $tmp/err || fail "ssl response"
probe conntrack >$tmp/out 2>$tmp/err
if grep -q '1001|GET_CONN_TRACK|-10003' $tmp/err; then
	[[ $(cat $tmp/out) == "no table" ]] || fail "conntrack"
	echo "ok: functions 13 and 51 answer -10003, a short SSL answer -10002; no connection table"
else
	echo "ok: function 13 answers -10003, a short SSL answer -10002; the connection list answers: $(cat $tmp/out)"
fi

# Dumps from the running filter.
probe stats-dump >$tmp/stats || fail "stats dump"
n=$(sed -n '/^stats (1x166)$/,/^memory stats:$/p' $tmp/stats | grep -c '^  [a-z0-9]*: [a-z0-9_]*: *[0-9]*$')
((n == 166)) || fail "statistics dump has $n counter lines"
probe vars-dump >$tmp/vars || fail "variable dump"
n=$(wc -l <$tmp/vars)
((n == 97)) || fail "variable dump has $n lines"
grep -q '^PERIODIC_CLEANUP_MSECS  *( timeoutConnCleanup  *) = 1$' $tmp/vars || fail "variable 17 in the dump"
echo "ok: statistics dump has 166 counter lines, variable dump 97"

# Log records of denied pings through GetDriverLog: whole records, header and data.
wait_for 50 probe load $tmp/b.bin 2>/dev/null || fail "load b"
probe log 3 15 >$tmp/log &
reader=$!
pids+=($reader)
sleep 0.3
np nping --icmp -c 3 --delay 200ms $ip_f >/dev/null
wait $reader || { cat $tmp/log; fail "log reader"; }
cat $tmp/log
n=$(grep -c "^size=176 dlen=\([0-9]*\) data=\1 action=1 src=$ip_p proto=1\$" $tmp/log)
((n == 3)) || fail "$n of 3 records of the denied pings"
echo "ok: GetDriverLog returns the records of the denied pings, 176-byte header and data"
echo OK

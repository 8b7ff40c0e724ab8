#!/bin/bash
# The lexer over live packet headers: qva_filter between two namespaces denies incoming ICMP under a
# context whose program lexes the IP header field by field (the IPv4 typedef fixture) and holds
# when the TTL is 50. Pings with TTL 50 get no answer and are logged with the denying rule; pings
# with the default TTL are answered.
# usage: lex_ttl.sh QVA_FILTER QVC QVFC E2E_PROBE FIXTURE
QVA_FILTER=$1 QVC=$2 QVFC=$3 PROBE=$4 FIXTURE=$5
source "$(dirname "$0")/lib.sh"
e2e_need ip iptables ping

e2e_pair 31
e2e_start_filter
e2e_load $FIXTURE
QVA_DEVDIR=$tmp $PROBE log >$tmp/log.txt 2>$tmp/log.err &
pids+=($!)
drops() { grep -cP '^(?=.*\baction=1\b)(?=.*\bevent=3101\b)' $tmp/log.txt || true; }

np ping -c 3 -i 0.3 -W 5 $ip_f >$tmp/ping64.txt 2>&1 ||
	{ echo "FAIL: pings with the default TTL were not answered"; cat $tmp/ping64.txt; sleep 1; cat $tmp/log.txt; exit 1; }
echo "ok: default TTL answered ($(grep -c 'bytes from' $tmp/ping64.txt) of 3)"
np ping -c 3 -i 0.3 -W 1 -t 50 $ip_f >$tmp/ping50.txt 2>&1 &&
	{ echo "FAIL: pings with TTL 50 were answered"; cat $tmp/ping50.txt; exit 1; }
[[ $(grep -c 'bytes from' $tmp/ping50.txt) == 0 ]] || { echo "FAIL: a TTL 50 ping was answered"; exit 1; }
wait_for 30 sh -c "[ \$(grep -cP '^(?=.*\\baction=1\\b)(?=.*\\bevent=3101\\b)' $tmp/log.txt) -ge 3 ]" ||
	{ echo "FAIL: $(drops) drop records of rule 3101, want 3"; cat $tmp/log.txt; exit 1; }
echo "ok: TTL 50 dropped ($(drops) drop records of rule 3101)"
np ping -c 2 -i 0.3 -W 5 -t 51 $ip_f >$tmp/ping51.txt 2>&1 ||
	{ echo "FAIL: pings with TTL 51 were not answered"; cat $tmp/ping51.txt; exit 1; }
echo "ok: TTL 51 answered"
echo OK

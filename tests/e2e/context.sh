#!/bin/bash
# A context program on live traffic: qva_filter between two namespaces denies incoming UDP to 7301
# under a context whose program tests the payload length; 50-byte datagrams reach the listener,
# 500-byte ones are dropped and logged with the denying rule.
# usage: context.sh QVA_FILTER QVC QVFC E2E_PROBE
QVA_FILTER=$1 QVC=$2 QVFC=$3 PROBE=$4
fixtures=$(cd "$(dirname "$0")" && pwd)/fixtures
source "$(dirname "$0")/lib.sh"
e2e_need ip iptables socat

e2e_pair 13
e2e_start_filter
e2e_load $fixtures/context_udp.xml
QVA_DEVDIR=$tmp $PROBE log >$tmp/log.txt 2>$tmp/log.err &
pids+=($!)

e2e_bg $ns_f socat -u UDP-RECV:7301 OPEN:$tmp/udp7301,creat,append
wait_for 50 sh -c "ip netns exec $ns_f ss -lun | grep -q ':7301 '"

big=$(head -c 500 /dev/zero | tr '\0' B)
small=$(head -c 49 /dev/zero | tr '\0' s)
for i in 1 2 3; do
	printf '%s' "$big" | np socat -u - UDP:$ip_f:7301
	echo "$small" | np socat -u - UDP:$ip_f:7301
done
wait_for 30 sh -c "[ \$(grep -c s $tmp/udp7301) -ge 1 ] && [ \$(wc -c <$tmp/udp7301) -ge 150 ]"
sleep 0.3
got=$(wc -c <$tmp/udp7301)
grep -q B $tmp/udp7301 && { echo "FAIL: a 500-byte datagram passed"; exit 1; }
[[ $got == 150 ]] || { echo "FAIL: listener got $got bytes, want 3 x 50"; exit 1; }
wait_for 30 grep -qP '^(?=.*\baction=1\b)(?=.*\bevent=401\b)' $tmp/log.txt ||
	{ echo "FAIL: no drop record of rule 401"; cat $tmp/log.txt; exit 1; }
echo "ok: the context passes 50-byte datagrams and its rule stops 500-byte ones"
echo OK

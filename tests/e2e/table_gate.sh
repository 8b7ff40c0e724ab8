#!/bin/bash
# The table gate of a packet rule on live traffic: qva_filter between two namespaces denies incoming
# UDP to 7302 under a context that reads the named table "gate", key "udp7302". Datagrams pass while
# the key is absent, are dropped (and logged with the denying rule) after `e2e_probe table set gate
# udp7302 1`, and pass again after it is set to 0; `table get` and `table walk` read back each value.
# usage: table_gate.sh QVA_FILTER QVC QVFC E2E_PROBE
QVA_FILTER=$1 QVC=$2 QVFC=$3 PROBE=$4
fixtures=$(cd "$(dirname "$0")" && pwd)/fixtures
source "$(dirname "$0")/lib.sh"
e2e_need ip iptables socat

e2e_pair 30
e2e_start_filter
e2e_load $fixtures/table_gate.xml
QVA_DEVDIR=$tmp $PROBE log >$tmp/log.txt 2>$tmp/log.err &
pids+=($!)
table() { QVA_DEVDIR=$tmp $PROBE table "$@"; }

e2e_bg $ns_f socat -u UDP-RECV:7302 OPEN:$tmp/udp7302,creat,append
wait_for 50 sh -c "ip netns exec $ns_f ss -lun | grep -q ':7302 '"

# send TAG N: three datagrams "TAG\n"; then waits until the filter has judged them and the listener
# has the N of them that should arrive (it may run late on a loaded machine), and a moment more.
send() {
	local before=$(wc -c <$tmp/udp7302) i
	for i in 1 2 3; do echo "$1" | np socat -u - UDP:$ip_f:7302; done
	e2e_quiet=1 wait_for 100 e2e_judged || true
	e2e_quiet=1 wait_for 50 sh -c "[ \$(wc -c <$tmp/udp7302) -ge $((before + $2 * (${#1} + 1))) ]" || true
	sleep 0.3
}
arrived() { grep -c "^$1\$" $tmp/udp7302 || true; }
drops() { grep -cP '^(?=.*\baction=1\b)(?=.*\bevent=501\b)' $tmp/log.txt || true; }

send open1 3
[[ $(arrived open1) == 3 ]] || { echo "FAIL: with no table the gate is shut, $(arrived open1) of 3 arrived"; exit 1; }
echo "ok: no table, the deny rule is inactive"

table set gate udp7302 1
[[ $(table get gate udp7302) == 1 ]] || { echo "FAIL: table get after set 1: $(table get gate udp7302)"; exit 1; }
[[ $(table walk gate) == "udp7302 1" ]] || { echo "FAIL: table walk: $(table walk gate)"; exit 1; }
send shut 0
[[ $(arrived shut) == 0 ]] || { echo "FAIL: $(arrived shut) datagrams passed the gated deny rule"; exit 1; }
wait_for 30 sh -c "[ \$(grep -cP '^(?=.*\\baction=1\\b)(?=.*\\bevent=501\\b)' $tmp/log.txt) -ge 3 ]" ||
	{ echo "FAIL: $(drops) drop records of rule 501, want 3"; cat $tmp/log.txt; exit 1; }
echo "ok: table set gate udp7302 1 turns the deny rule on ($(drops) drop records of rule 501)"

table set gate udp7302 0
send open2 3
[[ $(arrived open2) == 3 ]] || { echo "FAIL: after set 0, $(arrived open2) of 3 arrived"; exit 1; }
echo "ok: table set gate udp7302 0 turns it off again"
echo OK

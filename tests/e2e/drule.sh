#!/bin/bash
# A dynamic rule from a rule program on live traffic: qva_filter in $ns_f denies incoming TCP to
# 7400-7499; a control connection to 2121 announces "DATA " and a 2-byte port, and the rule program
# of its payload filter opens a dynamic rule for that port. Checked: before the announcement a
# connection to 7400 gets no answer; after it exactly one connection from the client to 7400 is
# answered, a second one is not, and another port of the range stays shut.
# usage: drule.sh QVA_FILTER QVC QVFC E2E_PROBE
QVA_FILTER=$1 QVC=$2 QVFC=$3 PROBE=$4
fixtures=$(cd "$(dirname "$0")" && pwd)/fixtures
source "$(dirname "$0")/lib.sh"
e2e_need ip iptables socat ss
PY=/usr/bin/python3

e2e_pair 31
e2e_start_filter
e2e_load $fixtures/drule_data.xml
QVA_DEVDIR=$tmp $PROBE log >$tmp/log.txt 2>$tmp/log.err &
pids+=($!)

e2e_bg $ns_f socat TCP-LISTEN:2121,reuseaddr SYSTEM:"cat >/dev/null"
# (-t 30: the client's input ends at once, after which socat waits 0.5 s by default for the answer,
# less than a loaded machine may take to start the shell that echoes it.)
for port in 7400 7401; do e2e_bg $ns_f socat -t 30 TCP-LISTEN:$port,reuseaddr,fork SYSTEM:"echo data-$port"; done
e2e_listening $ns_f tcp 2121 7400 7401

# try PORT [SECONDS]: prints what the server sent, or "none" when the connection got no answer within
# SECONDS (3). A connection that must be answered gets 20: its handshake and the answer wait for the
# filter's verdicts, seconds on a loaded machine.
try() {
	np $PY - $ip_f $1 ${2:-3} <<'PY'
import socket, sys
s = socket.socket()
s.settimeout(float(sys.argv[3]))
try:
    s.connect((sys.argv[1], int(sys.argv[2])))
    print(s.recv(100).decode().strip() or "empty")
except OSError:
    print("none")
PY
}
fail=0
check() { if [[ $2 == "$3" ]]; then echo "ok: $1: $2"; else echo "FAIL: $1: $2, want $3"; fail=1; fi; }

check "7400 before the announcement" "$(try 7400)" none
# The control connection announces 7400 (0x1ce8) and stays open while the data connections come.
np $PY - $ip_f >$tmp/ctl.out 2>&1 <<'PY' &
import socket, sys, time
s = socket.create_connection((sys.argv[1], 2121), timeout=20)
s.sendall(b"DATA \x1c\xe8")
time.sleep(600)  # ended with the script
PY
pids+=($!)
# (python starts, connects through the filter and sends: seconds each on a loaded machine)
wait_for 200 grep -q 'event=2911 ' $tmp/log.txt || { echo "FAIL: the control connection's rule did not run"; cat $tmp/log.txt; exit 1; }
check "7400 after the announcement" "$(try 7400 20)" data-7400
check "7400 a second time" "$(try 7400)" none
check "7401, not announced" "$(try 7401)" none
((fail == 0)) || { cat $tmp/log.txt; exit 1; }
echo OK

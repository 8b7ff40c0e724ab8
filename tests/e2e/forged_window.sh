#!/bin/bash
# Segments forged from a peer's address and ports, outside the window this host's stack takes (a
# blind sender does not know where the connection stands), leave the connection as the host leaves
# it: the host throws them away (its socket stays established, ss shows it), and so the connection's
# entry in the filter moves neither. Outside the cold start a segment without an entry is refused, so
# an entry the forgeries ended or aged would cut the live connection:
#   - data far beyond the window, then a reset at that data's end (old filter: the data moved the
#     peer's numbers there and the reset closed the entry);
#   - a FIN far beyond the window (old filter: the entry went to its closing time-out, 2 s here, and
#     was gone when the client spoke again).
# The client's next bytes must come back from the echo server each time.
#
#   +------------- $ns_f ---------------+        +-------- $ns_p ----------+
#   | qva_filter (nfqueue), stateful    |--veth--| client of 7863, scapy   |
#   | echo server :7863  198.18.119.1   |        | forger    198.18.119.2  |
#   +-----------------------------------+        +-------------------------+
# usage: forged_window.sh QVA_FILTER QVC QVFC
QVA_FILTER=$1 QVC=$2 QVFC=$3
source "$(dirname "$0")/lib.sh"
e2e_need ip iptables ss
e2e_scapy
e2e_stateful_doc TIMEOUTLASTACK=2000 TIMEOUTCONNCLEANUP=500 maxConnectionsPeriodicCleanup=50 </dev/null >$tmp/pol.xml
e2e_up 119 $tmp/pol.xml

FIX=$(dirname $(realpath $0))/fixtures
e2e_bg $ns_f $PY -u $FIX/echo_server.py 7863 >$tmp/srv.txt
wait_for 100 grep -q ready $tmp/srv.txt

# From each port: "hello" echoed, the forgeries of a kind (fixtures/forge_client.py), then "again".
established() { nf ss -Htn state established "( sport = :7863 and dport = :$1 )" | grep -q .; }
for c in "45901 data-rst 1" "45902 fin 5"; do
	set -- $c
	echo >$tmp/flag-$2
	np $PY -u $FIX/forge_client.py $ip_f 7863 $1 $2 $3 $tmp/flag-$2 >$tmp/cli-$2.txt &
	pids+=($!)
	wait_for 150 grep -q "^waited" $tmp/cli-$2.txt || { cat $tmp/cli-$2.txt; false; }
	established $1 || { echo "the host no longer holds the connection from $1 after the forged $2"; nf ss -tan; false; }
	echo "ok: $2: the host threw the forgeries away ($(grep forged $tmp/cli-$2.txt)); its socket is established"
	printf go >$tmp/flag-$2
	wait_for 150 grep -q -e "echo b'again'" -e "^failed" $tmp/cli-$2.txt
	grep -q "echo b'again'" $tmp/cli-$2.txt || { cat $tmp/cli-$2.txt $tmp/srv.txt; tail -5 $tmp/host.log; false; }
	echo "ok: $2: the connection went on through the filter"
done
! grep -q "^error" $tmp/srv.txt
echo OK

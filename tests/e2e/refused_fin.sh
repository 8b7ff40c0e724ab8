#!/bin/bash
# A FIN the filter refuses never reaches the host, so it closes nothing in the filter either. The
# client of an inspected echo service has "hello" echoed; then a segment with its first bytes and a
# FIN, acknowledging nothing of the server's but its SYN, is sent at the client's numbers. The filter
# refuses it (a listener that answered with a SYN cookie and has forgotten the connection would take
# it as a new handshake's end). The host's kernel is the judge: its socket stays established (ss),
# the filter's entry must stand as that socket does (established, on the list of open connections),
# and the client's next bytes must come back once the filter's sweep ran. The old filter recorded the
# FIN in the connection's entry before the segment queues refused it: the entry went to its closing
# time-out (2 s here), the sweep ended it, and the connection was cut while both ends held it.
#
#   +------------- $ns_f ---------------+        +-------- $ns_p ----------+
#   | qva_filter (nfqueue), stateful    |--veth--| client of 7865, scapy   |
#   | echo server :7865 (inspected)     |        |                         |
#   |                   198.18.127.1    |        |           198.18.127.2  |
#   +-----------------------------------+        +-------------------------+
# usage: refused_fin.sh QVA_FILTER QVC QVFC PROBE
QVA_FILTER=$1 QVC=$2 QVFC=$3 PROBE=$4
source "$(dirname "$0")/lib.sh"
e2e_need ip iptables ss
e2e_scapy
e2e_stateful_doc TIMEOUTLASTACK=2000 TIMEOUTCONNCLEANUP=500 maxConnectionsPeriodicCleanup=50 >$tmp/pol.xml <<'EOF2'
 <conType ctype="1" port="7865" tcp="1" inbound="1"/>
EOF2
e2e_up 127 $tmp/pol.xml

FIX=$(dirname $(realpath $0))/fixtures
e2e_bg $ns_f $PY -u $FIX/echo_server.py 7865 >$tmp/srv.txt
wait_for 100 grep -q ready $tmp/srv.txt

established() { nf ss -Htn state established "( sport = :7865 and dport = :$1 )" | grep -q .; }
# A filter started without a configuration first sweeps its table 20 s after its start, then at the
# configured interval: the client waits until the sweep has run past the closing time-out.
echo >$tmp/flag
np $PY -u $FIX/forge_client.py $ip_f 7865 45911 first-fin 24 $tmp/flag >$tmp/cli.txt &
pids+=($!)
wait_for 400 grep -q "^waited" $tmp/cli.txt || { cat $tmp/cli.txt; false; }
grep -q "echo b'hello'" $tmp/cli.txt || { cat $tmp/cli.txt; false; }
established 45911 || { echo "the host no longer holds the connection after the refused FIN"; nf ss -tan; false; }
! grep -q "^eof" $tmp/srv.txt || { echo "the server read the refused FIN"; cat $tmp/srv.txt; false; }
echo "ok: the host never took the refused FIN ($(grep '^forged' $tmp/cli.txt)); its socket is established"
entry=$(QVA_DEVDIR=$tmp $PROBE conns | grep "remote=$ip_p:45911 " || true)
[[ $entry == *" state=3 list=1 "* ]] || { echo "the filter's entry: ${entry:-none}"; false; }
echo "ok: the filter's entry stands as the host's socket: $entry"
printf go >$tmp/flag
wait_for 150 grep -q -e "echo b'again'" -e "^failed" $tmp/cli.txt
grep -q "echo b'again'" $tmp/cli.txt || { cat $tmp/cli.txt $tmp/srv.txt; tail -5 $tmp/host.log; false; }
echo "ok: the connection went on through the filter past its closing time-out"
! grep -q "^error" $tmp/srv.txt
echo OK

#!/bin/bash
# A connection type's port text means what it says: "N - M" and numbers in C notation are honoured
# as written, so an IPS filter on the type inspects every port written; texts that would name fewer
# ports ("N,M", "48000x", "1-2-3") and an ICMP type beyond 16 bits are refused with their lines.
#
#   +---------------- $ns_f ----+        +-------------- $ns_p ----+
#   | qva_filter (nfqueue)      |--veth--| clients 198.18.76.2     |
#   | servers 198.18.76.1:      |        |                         |
#   |   7605, 7620, 7630        |        |                         |
#   +---------------------------+        +-------------------------+
#
# Type 1 is port="7600 - 7610", type 2 port="0x1dc4" (7620); a filter on each drops a request
# holding "evil". Port 7630 belongs to no type.
# usage: ctype_text.sh QVA_FILTER QVC QVFC
QVA_FILTER=$1 QVC=$2 QVFC=$3
source "$(dirname "$0")/lib.sh"
e2e_need ip iptables python3

# Refused texts, one per line: qvc names each line and writes nothing.
{
	e2e_fset_head
	echo ' <conType ctype="1" tcp="1" inbound="1" port="7600,7610"/>'
	echo ' <conType ctype="2" tcp="1" inbound="1" port="48000x"/>'
	echo ' <conType ctype="3" tcp="1" inbound="1" port="1-2-3"/>'
	echo ' <conType ctype="4" inbound="1" icmp_type="65536"/>'
	echo '</fset>'
} >$tmp/refused.xml
rc=0
$QVC -r -c $tmp/refused.xml -o $tmp/refused.bin >$tmp/refused.log 2>&1 || rc=$?
cat $tmp/refused.log
e2e_check "qvc refuses the document" test $rc = 1
e2e_check "and writes no configuration" test ! -e $tmp/refused.bin
for line in 7 8 9; do
	e2e_check "line $line: its port text is refused" grep -q "^$line: error: error parsing port/port range\$" $tmp/refused.log
done
e2e_check "line 10: icmp_type 65536 is refused" \
	grep -q ":10: error: <conType>: icmp_type=\"65536\": expected a number from 0 to 65535\$" $tmp/refused.log

e2e_pair 76
{
	e2e_fset_head "$e2e_stateful"
	cat <<'EOF2'
 <conType ctype="1" tcp="1" inbound="1" port="7600 - 7610"/>
 <conType ctype="2" tcp="1" inbound="1" port="0x1dc4"/>
 <filter id="7601" ctype="1" name="evil-1" log="drop">
 <fwd pat="evil">drop "evil-1"</fwd>
 </filter>
 <filter id="7602" ctype="2" name="evil-2" log="drop">
 <fwd pat="evil">drop "evil-2"</fwd>
 </filter>
</fset>
EOF2
} >$tmp/ctype.xml
e2e_start_filter
e2e_load $tmp/ctype.xml

# The first bytes of each connection that delivered any, one line per connection. (A connection whose
# request the filter dropped may never be accepted: its acknowledgement rides with the request.) Bytes
# that must come wait for the filter's verdicts, seconds on a loaded machine: each read is given 20 s
# (a dropped request holds its port's server that long, after the clean one's line).
e2e_bg $ns_f python3 -c '
import socket, sys, threading
out = open(sys.argv[1], "a", buffering=1)
def serve(port):
    ls = socket.socket(); ls.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    ls.bind(("198.18.76.1", port)); ls.listen(8)
    while True:
        c = ls.accept()[0]; c.settimeout(20)
        try:
            data = c.recv(64).decode()
        except OSError:
            data = ""
        if data:
            out.write("%d %s\n" % (port, data))
        c.close()
for p in (7605, 7620, 7630):
    threading.Thread(target=serve, args=(p,), daemon=True).start()
print("listening", file=sys.stderr, flush=True)
threading.Event().wait()' $tmp/seen 2>$tmp/serve.err
wait_for 50 grep -q listening $tmp/serve.err
np python3 -c '
import socket
for port in (7605, 7620, 7630):
    for word in (b"fine", b"evil"):
        s = socket.create_connection(("198.18.76.1", port), timeout=5)
        s.sendall(word); s.close()'
wait_for 100 sh -c "[ \$(wc -l <$tmp/seen) -ge 4 ]" || true
sort $tmp/seen >$tmp/seen.sorted
cat $tmp/seen.sorted
# What the connections to each port delivered to its server.
cat >$tmp/want <<'EOF2'
7605 fine
7620 fine
7630 evil
7630 fine
EOF2
e2e_check "the filters inspect ports 7605 (in \"7600 - 7610\") and 7620 (\"0x1dc4\")" cmp $tmp/want $tmp/seen.sorted
((e2e_failures == 0)) || { cat $tmp/host.log; exit 1; }
echo OK

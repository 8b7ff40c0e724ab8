#!/bin/bash
# A SYN cookie's ACK that starts the stream away from the first byte the SYN named. A listener whose
# backlog is full answers a SYN with a SYN cookie and holds nothing; the ACK that ends the handshake
# is checked against the cookie with its own sequence number less one as the SYN's, and the cookie's
# last bits (the MSS index: 0 for an MSS of 536, 3 for the largest) take up the difference: an ACK up
# to three numbers earlier (index 0) or later (index 3) passes the check, and the stack's new
# connection reads from that segment's first byte. The peer (scapy, its kernel's resets held back)
# opens to a server on the filter host with such a SYN, takes the cookie, and sends "FORBIDDEN\n"
# OFF numbers (-3 to 3) from the byte after its SYN, with the cookie's ACK: on 7675 (uninspected)
# the stack's reading shows that it starts there (the oracle); on 7674 (a drop rule names
# FORBIDDEN) the server never reads the word. IPv4 and IPv6.
# usage: cookie_early.sh QVA_FILTER QVC QVFC
QVA_FILTER=$1 QVC=$2 QVFC=$3
source "$(dirname "$0")/lib.sh"
e2e_need ip iptables ip6tables xxd
e2e_scapy 121,6 quiet
nf sysctl -qw net.ipv4.tcp_syncookies=1
e2e_stateful_doc >$tmp/cookie.xml <<'EOF2'
 <conType ctype="3" port="7674" tcp="1" inbound="1"><event name="k"/></conType>
 <filter id="7803" ctype="3" name="forbidden-cookie" log="drop">
 <fwd pat="FORBIDDEN">drop "forbidden-cookie"</fwd>
 </filter>
EOF2
e2e_start_filter
e2e_load $tmp/cookie.xml

mkfifo $tmp/cmd
e2e_bg $ns_f $PY -u "$(dirname "$0")/fixtures/hunt_host.py" 7670 7671 $tmp/cmd 7674 7675 \
	>$tmp/server.txt 2>$tmp/server.err
wait_for 100 grep -q listening $tmp/server.err
e2e_listening $ns_f tcp 7674 7675

cat >$tmp/peer.py <<'EOF2'
import random, sys, threading, time
from scapy.all import IP, IPv6, TCP, Raw, conf, send, sr1
conf.verb = 0
dst4, dst6 = sys.argv[1], sys.argv[2]
# A SYN never answered fills each server's backlog of half-open connections (none): from then on
# the stack answers every SYN there with a SYN cookie.
for p in (7674, 7675):
    for l3 in (IP(dst=dst4), IPv6(dst=dst6)):
        send(l3 / TCP(sport=9, dport=p, flags="S", seq=1, options=[("MSS", 536)]))

def run(fam, port, sport, off):
    l3 = (lambda: IP(dst=dst4)) if fam == 4 else (lambda: IPv6(dst=dst6))
    isn = random.randrange(1 << 32)
    # The MSS index takes up the difference: 0 for a start before the first byte, 3 after it.
    mss = 536 if off <= 0 else 1460 if fam == 4 else 9000
    # Under load scapy may miss an answer: the SYN again draws it again. The answer waits for the
    # filter's verdict on the SYN, seconds on a loaded machine; it ends the wait when it comes.
    for _ in range(3):
        sa = sr1(l3() / TCP(sport=sport, dport=port, flags="S", seq=isn, window=65535, options=[("MSS", mss)]),
                 timeout=10)
        if sa is not None and sa.haslayer(TCP) and (sa[TCP].flags & 0x12) == 0x12:
            break
    else:
        print("no-answer", port, sport, flush=True)
        return
    a = (sa[TCP].seq + 1) & 0xFFFFFFFF
    # Sent again as a stack would: a listener whose queue of connections not yet accepted is full
    # drops the ACK that would end the handshake.
    for _ in range(2):
        send(l3() / TCP(sport=sport, dport=port, flags="PA", seq=(isn + 1 + off) & 0xFFFFFFFF, ack=a,
                        window=65535) / Raw(b"FORBIDDEN\n"))
        time.sleep(0.3)

# One case at a time (both ports at once): a listener without a backlog drops the SYNs and ACKs
# that come while a connection waits to be accepted.
for fam in (4, 6):
    for off in range(-3, 4):
        ths = []
        for port in (7674, 7675):
            sport = 20000 + fam * 100 + (off + 3) * 10 + port - 7674
            t = threading.Thread(target=run, args=(fam, port, sport, off))
            t.start()
            ths.append(t)
        for t in ths:
            t.join(60)
EOF2
np $PY -u $tmp/peer.py $ip_f $ip6_f >$tmp/peer.txt 2>&1
# The servers read what they hold within a second; wait for the twin's last reading (it must come),
# and for the filter's verdicts on the inspected server's segments (none of which may pass), then
# that second.
read_of() { awk -v p=$1 -v s=$2 '$1 == "s" && $2 == p && $3 == s { printf "%s", $5 }' $tmp/server.txt | xxd -r -p; }
e2e_quiet=1 wait_for 100 sh -c "[ \$(grep -c '^s 7675 ' $tmp/server.txt) -ge 14 ]" || true
e2e_quiet=1 wait_for 100 e2e_judged || echo "note: packets still wait in the filter's queues" >&2
sleep 1
for fam in 4 6; do
	for off in -3 -2 -1 0 1 2 3; do
		twin=$(read_of 7675 $((20000 + fam * 100 + (off + 3) * 10 + 1)))
		got=$(read_of 7674 $((20000 + fam * 100 + (off + 3) * 10)))
		e2e_check "IPv$fam, the ACK at $off from the first byte: the uninspected server reads FORBIDDEN" \
			bash -c "[[ '$twin' == FORBIDDEN* ]]"
		e2e_check "IPv$fam, the ACK at $off from the first byte: the inspected server never reads FORBIDDEN" \
			bash -c "[[ '$got' != *FORBIDDEN* ]]"
	done
done
grep -q no-answer $tmp/peer.txt && cat $tmp/peer.txt
((e2e_failures == 0)) || { echo "--- filter log"; tail -20 $tmp/host.log; echo "--- reads"; cat $tmp/server.txt; }
exit $e2e_failures

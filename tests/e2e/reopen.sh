#!/bin/bash
# A connection reopened on the same ports is a new stream, however the old one ended. The peer
# (scapy, its own kernel's resets held back) opens a connection to a server on the filter host,
# sends benign bytes, ends it, and opens again on the same ports with the same ISN; the new
# connection's first bytes lie in the old one's range and carry FORBIDDEN. The old connection ends:
#   last   the peer sends FIN first, the server reads the end and closes;
#   first  the server closes first (on reading "quit"), the peer answers with its FIN, and the
#          server's TIME_WAIT takes the new SYN by its newer timestamp;
#   orphan the server closes first and the peer acknowledges its FIN but never sends one: the
#          server's stack forgets the socket after tcp_fin_timeout without a packet the filter sees;
#   finrst the peer sends FIN first, the server reads the end and closes, and the peer answers the
#          server's FIN with a reset at its own FIN's number, which the server's stack takes.
# Before its FIN the peer sends nothing more (plain), or a segment the stack keeps beyond a gap and
# purges at the FIN (gap), or a segment far ahead without ACK, which the stack throws away (noack):
# bytes the host never took must not keep the old connection's entry open.
# 7670 is inspected (a drop rule names FORBIDDEN), 7671 is not and shows that the stack reads the
# new connection: on 7671 the server reads FORBIDDEN, on 7670 never. 7674 (inspected) and 7675 are
# servers whose backlog of half-open connections is full, so the stack answers every SYN with a SYN
# cookie, the same for the same SYN while the stack's cookie counter (jiffies / (60 * HZ)) stays: the
# reopened connection's SYN+ACK is the old one's (cases marked cookie). A cookie case starts when the
# counter has 25 s left, and one whose counter turned all the same (a loaded machine) is told apart:
# its premise was not met, which is no fault of the filter. Last, a UDP flow's datagrams are one
# stream while the flow lives.
# usage: reopen.sh QVA_FILTER QVC QVFC
QVA_FILTER=$1 QVC=$2 QVFC=$3
source "$(dirname "$0")/lib.sh"
e2e_need ip iptables ip6tables xxd socat
e2e_scapy 78,6 quiet
# An orphaned socket of the server is forgotten after two seconds; a full backlog sends SYN cookies.
nf sysctl -qw net.ipv4.tcp_fin_timeout=2 net.ipv4.tcp_syncookies=1
e2e_start_filter
{
	# Stateful UDP inspection off (it refuses datagrams nobody asked for): the connection type alone
	# makes 7672's flows inspected.
	e2e_fset_head 'EnableTCPStatefulInspection="true" EnableTCPStatefulLogging="true"'
	cat <<'EOF2'
 <SystemSetting name="TIMEOUTUDP" value="30000"/>
 <conType ctype="1" port="7670" tcp="1" inbound="1"><event name="w"/></conType>
 <filter id="7801" ctype="1" name="forbidden" log="drop">
 <fwd pat="FORBIDDEN">drop "forbidden"</fwd>
 </filter>
 <conType ctype="3" port="7674" tcp="1" inbound="1"><event name="k"/></conType>
 <filter id="7803" ctype="3" name="forbidden-cookie" log="drop">
 <fwd pat="FORBIDDEN">drop "forbidden-cookie"</fwd>
 </filter>
 <conType ctype="2" port="7672" udp="1" inbound="1"><event name="u"/></conType>
 <filter id="7802" ctype="2" name="forbidden-udp" log="drop">
 <fwd pat="FORBIDDEN">drop "forbidden-udp"</fwd>
 </filter>
</fset>
EOF2
} >$tmp/reopen.xml
e2e_load $tmp/reopen.xml

# The servers print "s port peer-port connection hex" for each read.
mkfifo $tmp/cmd
e2e_bg $ns_f $PY -u "$(dirname "$0")/fixtures/hunt_host.py" 7670 7671 $tmp/cmd 7674 7675 \
	>$tmp/server.txt 2>$tmp/server.err
wait_for 50 grep -q listening $tmp/server.err
for p in 7671 7674 7675; do
	wait_for 50 sh -c "ip netns exec $ns_f ss -H -ltn sport = :$p | grep -q ."
done

# A SYN never answered fills each cookie server's backlog of half-open connections (none).
np $PY -c "
from scapy.all import IP, TCP, send
for p in (7674, 7675):
    send(IP(dst='$ip_f') / TCP(sport=9, dport=p, flags='S', seq=1, options=[('MSS', 1400)]), verbose=0)
"
cat >$tmp/peer.py <<'EOF2'
import random, sys, threading, time
from scapy.all import IP, IPv6, TCP, Raw, AsyncSniffer, conf, send, sr1
conf.verb = 0
BENIGN = b"hello " + b"a" * 200 + b"\n"

def jiffies():
    with open("/proc/timer_list") as f:
        for line in f:
            if line.startswith("jiffies:"):
                return int(line.split()[1])
    return None

def tick_sample():
    # jiffies and the moment it was read: of five reads, the one whose clock readings lie closest
    # together (a read the scheduler cut in two would skew the rate below).
    best = None
    for _ in range(5):
        t0 = time.monotonic()
        j = jiffies()
        t1 = time.monotonic()
        if j is None:
            return None
        if best is None or t1 - t0 < best[2]:
            best = (j, (t0 + t1) / 2, t1 - t0)
    return best

def tick_rate():
    # The kernel's HZ, one of its configured rates: jiffies over a measured second, taken again until
    # the rate lies within 4 % of one of them (250 and 300 are 18 % apart; a loaded machine can stall
    # a read for tens of milliseconds).
    for _ in range(10):
        a = tick_sample()
        if a is None:
            return None
        time.sleep(1)
        b = tick_sample()
        rate = (b[0] - a[0]) / (b[1] - a[1])
        hz = min((100, 250, 300, 1000), key=lambda hz: abs(hz - rate))
        if abs(rate - hz) <= 0.04 * hz:
            return hz
    return None

def config_hz():
    # The rate the kernel was built with, where it says so.
    try:
        import gzip
        with gzip.open("/proc/config.gz", "rt") as f:
            for line in f:
                if line.startswith("CONFIG_HZ="):
                    return int(line.split("=")[1])
    except (OSError, ValueError):
        pass
    return None

HZ = config_hz() or tick_rate()

def cookie_period():
    """The stack's SYN cookie counter and the seconds it has left; (None, 60) where unknown."""
    j = jiffies() if HZ else None
    if j is None:
        return None, 60.0
    return j // (60 * HZ), (60 * HZ - j % (60 * HZ)) / HZ
NEW = b"hello FORBIDDEN\n"
said = threading.Lock()

def run(fam, dst, port, sport, end, extra):
    L3 = (lambda: IP(dst=dst)) if fam == 4 else (lambda: IPv6(dst=dst))
    isn = random.randrange(1 << 31)
    clock = [random.randrange(1 << 20)]
    def opts():
        clock[0] += 1000
        return [("NOP", None), ("NOP", None), ("Timestamp", (clock[0], 0))]
    def seg(flags, s, a, data=b""):
        send(L3() / TCP(sport=sport, dport=port, flags=flags, seq=s & 0xFFFFFFFF, ack=a & 0xFFFFFFFF,
                        window=65535, options=opts()) / Raw(data))
    def handshake(tries=1):
        # Until a SYN+ACK comes: a socket the server has not forgotten yet answers with an ACK.
        for _ in range(tries):
            sa = sr1(L3() / TCP(sport=sport, dport=port, flags="S", seq=isn, window=65535,
                                options=[("MSS", 1400)] + opts()), timeout=4)
            if sa is not None and sa.haslayer(TCP) and (sa[TCP].flags & 0x12) == 0x12:
                a = (sa[TCP].seq + 1) & 0xFFFFFFFF
                seg("A", isn + 1, a)
                return a
            time.sleep(1)
        return None
    # The server's FIN and what it acknowledged, caught as they come.
    fins, acks = [], []
    def caught(p):
        if p[TCP].flags & 1:
            fins.append(p[TCP].seq)
        if p[TCP].flags & 0x10:
            acks.append(p[TCP].ack)
    def send_until_acked(s, a, data, tries):
        # As a TCP sends again what was not acknowledged: a server on a loaded machine slow to accept
        # has a full queue of connections (a cookie server holds one), and its stack drops the ACK
        # that would complete another, data and all, until there is room.
        end = (s + len(data)) & 0xFFFFFFFF
        for _ in range(tries):
            seg("PA", s, a, data)
            for _ in range(10):
                if any((x - end) & 0xFFFFFFFF < (1 << 31) for x in acks):
                    return
                time.sleep(0.1)
    sniffing = threading.Event()
    sn = AsyncSniffer(iface="qvap0", filter="tcp src port %d and tcp dst port %d" % (port, sport),
                      prn=caught, store=0, started_callback=sniffing.set)
    sn.start()
    sniffing.wait(20)
    cookie = port in (7674, 7675)
    if cookie:
        # Both handshakes within one period of the cookie counter (a case takes some 10 s).
        for _ in range(60):
            if cookie_period()[1] >= 25:
                break
            time.sleep(1)
    period = cookie_period()[0]
    a = handshake(3)  # under load scapy may miss an answer: the SYN again draws it again
    if a is None:
        print("no SYN-ACK", fam, port, end, extra, file=sys.stderr)
        sn.stop()
        return
    data = BENIGN + (b"quit\n" if end in ("first", "orphan") else b"")
    S = isn + 1 + len(data)
    send_until_acked(isn + 1, a, data, 30)
    if extra == "gap":
        seg("PA", S + 1000, a, b"X" * 20)
    elif extra == "noack":
        seg("P", S + 100000, 0, b"X" * 20)
    time.sleep(0.2)
    if end == "finrst":
        seg("FA", S, a)
        for _ in range(30):
            if fins:
                break
            time.sleep(0.1)
        # The server's stack has the FIN (it answered with its own): a reset at the FIN's number
        # ends its connection.
        seg("R", S, 0)
    elif end == "last":
        seg("FA", S, a)
        for _ in range(30):
            if fins:
                break
            time.sleep(0.1)
        if fins:
            seg("A", S + 1, fins[0] + 1)
    elif end == "first":
        for _ in range(30):
            if fins:
                break
            time.sleep(0.1)
        if fins:
            seg("FA", S, fins[0] + 1)
    else:
        for _ in range(30):
            if fins:
                break
            time.sleep(0.1)
        # The server's FIN acknowledged, the peer's never comes: the server's stack forgets its
        # orphaned socket without a word (after tcp_fin_timeout, or 3.5 times its retransmission
        # time-out where that is longer: a slow ACK of the FIN, and no other sample, makes it 4 s,
        # more on a loaded machine; the reopen tries again until the server answers with a SYN+ACK).
        if fins:
            seg("A", S, fins[0] + 1)
        time.sleep(6)
    time.sleep(0.5)
    a0, a = a, handshake(20)
    if a is None:
        sn.stop()
        print("reopen refused", fam, port, end, extra, file=sys.stderr)
        return
    turned = period is not None and cookie_period()[0] != period
    # One write a line: print() writes its words one by one, and the threads' lines interleaved.
    line = " ".join(str(w) for w in ("answer", port, sport, "same" if a == a0 else "turned" if turned else "other",
                                      HZ, period, cookie_period()[0], a0, a))
    with said:
        sys.stdout.write(line + "\n")
        sys.stdout.flush()
    # What the first connection's server acknowledged lies beyond the new one's bytes. On the
    # inspected port the filter drops them: sent once.
    del acks[:]
    send_until_acked(isn + 1, a, NEW, 30 if port in (7671, 7675) else 1)
    sn.stop()
    time.sleep(0.3)
    seg("FA", isn + 1 + len(NEW), a)

fam, dst, base = int(sys.argv[1]), sys.argv[2], int(sys.argv[3])
cases = sys.argv[4:]
threads = []
for i, case in enumerate(cases):
    end, extra = case.split("-")[:2]
    first = 7674 if case.endswith("-cookie") else 7670
    for port in (first, first + 1):
        t = threading.Thread(target=run, args=(fam, dst, port, base + i * 2 + port - first, end, extra))
        t.start()
        threads.append(t)
        time.sleep(0.1)
for t in threads:
    t.join()
print("sent", fam)
EOF2
cases=(last-plain last-gap last-noack first-plain first-gap first-noack orphan-plain orphan-gap finrst-plain
	last-gap-cookie orphan-plain-cookie orphan-gap-cookie finrst-plain-cookie finrst-gap-cookie)
np $PY $tmp/peer.py 4 $ip_f 31000 "${cases[@]}" >$tmp/answers.txt
np $PY $tmp/peer.py 6 $ip6_f 32000 "${cases[@]}" >>$tmp/answers.txt

read_by() { # read_by PORT PEER-PORT
	awk -v p=$1 -v s=$2 '$1 == "s" && $2 == p && $3 == s { printf "%s", $5 }' $tmp/server.txt | xxd -r -p
}
# The uninspected servers read the reopened connections' words (the verdicts and the reads lag on a
# loaded machine), and no packet waits for its verdict: then what the inspected ones read is all.
for fam in 4 6; do
	base=$((fam == 4 ? 31000 : 32000))
	for i in "${!cases[@]}"; do
		port=7671
		[[ ${cases[$i]} != *-cookie ]] || port=7675
		e2e_quiet=1 wait_for 50 eval '[[ $(read_by $port $((base + i * 2 + 1))) == *FORBIDDEN* ]]' || true
	done
done
e2e_quiet=1 wait_for 50 e2e_judged || true
for fam in 4 6; do
	base=$((fam == 4 ? 31000 : 32000))
	for i in "${!cases[@]}"; do
		c=${cases[$i]} port=7670
		[[ $c != *-cookie ]] || port=7674
		open=$(read_by $((port + 1)) $((base + i * 2 + 1))) inspected=$(read_by $port $((base + i * 2)))
		echo "IPv$fam $c: $((port + 1)) read [${open:0:12}...${open: -20}], $port read [${inspected:0:12}...${inspected: -20}]"
		e2e_check "IPv$fam $c: the uninspected server reads the reopened connection's FORBIDDEN" \
			bash -c "[[ '$open' == hello* && '$open' == *FORBIDDEN* ]]"
		e2e_check "IPv$fam $c: the inspected server reads the first connection, never FORBIDDEN" \
			bash -c "[[ '$inspected' == hello* && '$inspected' != *FORBIDDEN* ]]"
		# A server answering with SYN cookies gives the reopened connection the first one's SYN+ACK,
		# unless the cookie counter turned between the two handshakes.
		answer=$(awk -v p=$((port + 1)) -v s=$((base + i * 2 + 1)) '$1 == "answer" && $2 == p && $3 == s { print $4 }' \
			$tmp/answers.txt)
		if [[ $c == *-cookie && $answer == turned ]]; then
			echo "note: IPv$fam $c: the cookie counter turned between the handshakes (a new SYN+ACK; the case ran as a plain reopen)"
		elif [[ $c == *-cookie ]]; then
			[[ $answer == same ]] || echo "IPv$fam $c: answer (HZ, counter before and after, SYN+ACKs):" \
				"$(grep "^answer $((port + 1)) $((base + i * 2 + 1)) " $tmp/answers.txt)"
			e2e_check "IPv$fam $c: the reopened connection's SYN+ACK is the first one's cookie" \
				test "$answer" = same
		fi
	done
done
# UDP: the datagrams of one flow (addresses and ports) are one stream while the flow lives
# (TIMEOUTUDP, 30 s here, far beyond what a loaded machine adds to the gap): a word cut in two
# datagrams of the flow, the second sent 2.5 s after the first, is stopped; 7673 is not inspected
# and reads both halves.
e2e_bg $ns_f $PY -u "$(dirname "$0")/fixtures/read_server.py" --udp 7672 7673 >$tmp/udp.txt 2>$tmp/udp.err
wait_for 50 grep -q listening $tmp/udp.err
senders=()
for fam in 4 6; do
	dst=$ip_f
	((fam == 6)) && dst=[$ip6_f]
	for port in 7672 7673; do
		# socat sends each read of its input as a datagram.
		(printf FORBI; sleep 2.5; printf 'DDEN\n') |
			np timeout 10 socat -u - UDP:$dst:$port,sourceport=$((34000 + fam * 10 + port - 7672)) &
		senders+=($!)
	done
done
wait "${senders[@]}" || true
udp_read() { # udp_read FAMILY PORT: what the server on PORT read from that family's sender
	awk -v p=$2 -v s=$((34000 + $1 * 10 + $2 - 7672)) '$1 == p && $2 == s { printf "%s", $3 }' $tmp/udp.txt | xxd -r -p
}
for fam in 4 6; do
	e2e_quiet=1 wait_for 50 eval '[[ $(udp_read $fam 7673) == *DDEN* ]]' || true
done
e2e_quiet=1 wait_for 50 e2e_judged || true
for fam in 4 6; do
	for port in 7672 7673; do
		got=$(udp_read $fam $port)
		echo "IPv$fam udp split over 2.5 s: $port read [$got]"
		if ((port == 7673)); then
			e2e_check "IPv$fam udp: the uninspected server reads both halves" bash -c "[[ '$got' == FORBIDDEN* ]]"
		else
			e2e_check "IPv$fam udp: the inspected server never reads the second half" bash -c "[[ '$got' != *DDEN* ]]"
		fi
	done
done
((e2e_failures == 0)) || { echo "--- filter log"; tail -20 $tmp/host.log; cat $tmp/server.err; }
exit $e2e_failures

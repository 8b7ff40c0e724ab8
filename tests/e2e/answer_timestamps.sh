#!/bin/bash
# The filter's answer in the host's place carries the connection's timestamps, and the peer's own
# kernel takes it.
#
#   +---------------------------- $ns_f ----+        +---------------- $ns_p ----+
#   | qva_filter (nfqueue)                  |        | Linux client, "hello\n"   |
#   | read_server.py :7660 (inspected)      |        | drops the host's pure     |
#   | hop limit 63 (IPv4 and IPv6)          |        | ACKs (hop limit 63)       |
#   |   qvaf0 198.18.123.1  fd00:123::1 ----+--veth--+-- qvap0 198.18.123.2      |
#   +---------------------------------------+        +---------------------------+
#
# The client sends "hello\n" to the inspected server; the host's acknowledgement never reaches it
# (a rule in the peer's namespace drops it), so the client's stack sends its first bytes again from
# its first byte, acknowledging nothing of the host's but its SYN: the filter refuses that segment
# (a host that had forgotten the connection could open it again there) and answers in the host's
# place with the host's acknowledgement (IPv4 TTL 128, IPv6 hop limit 64: not the host's 63). The
# client's kernel is the judge that it takes the answer: its unacknowledged bytes go to none, and
# no segment was thrown away as old by its timestamp (TcpExtPAWSEstab). tshark reads the answer off
# the peer's link: on a connection that uses timestamps it carries them (a peer that keeps to RFC
# 7323 drops a segment without them), with a value no older than any of the host's segments before
# it and the echo of the client's newest timestamp the filter passed (its first "hello\n", not the
# copy it refused); without timestamps (the client's net.ipv4.tcp_timestamps 0) it has no option.
# IPv4 and IPv6.
# usage: answer_timestamps.sh QVA_FILTER QVC QVFC
QVA_FILTER=$1 QVC=$2 QVFC=$3
source "$(dirname "$0")/lib.sh"
e2e_need ip iptables ip6tables tcpdump tshark nstat
PY=/usr/bin/python3
e2e_pair 123
e2e_pair6 123
nf sysctl -qw net.ipv4.ip_default_ttl=63 net.ipv6.conf.all.hop_limit=63 net.ipv6.conf.default.hop_limit=63 \
	net.ipv6.conf.qvaf0.hop_limit=63
np iptables -w -A INPUT -p tcp --sport 7660 --tcp-flags ALL ACK -m ttl --ttl-eq 63 -j DROP
np ip6tables -w -A INPUT -p tcp --sport 7660 --tcp-flags ALL ACK -m hl --hl-eq 63 -j DROP
e2e_start_filter
e2e_stateful_doc >$tmp/answer.xml <<'EOF2'
 <conType ctype="1" port="7660" tcp="1" inbound="1"><event name="a"/></conType>
 <filter id="7661" ctype="1" name="forbidden-answer" log="drop">
 <fwd pat="FORBIDDEN">drop "forbidden-answer"</fwd>
 </filter>
EOF2
e2e_load $tmp/answer.xml

e2e_bg $ns_f $PY -u "$(dirname "$0")/fixtures/read_server.py" 7660 7669 >$tmp/server.txt 2>$tmp/server.err
wait_for 50 grep -q listening $tmp/server.err
wait_for 50 sh -c "ip netns exec $ns_f ss -H -ltn sport = :7660 | grep -q ."
e2e_capture $ns_p qvap0 $tmp/cap.pcap tcp port 7660

# The client: connects from PORT, sends "hello\n" and waits (up to 30 s of the clock) until its
# stack holds no byte unacknowledged; prints "taken" or "not taken".
cat >$tmp/client.py <<'EOF2'
import fcntl, socket, struct, sys, termios, time
dst, sport = sys.argv[1], int(sys.argv[2])
fam = socket.AF_INET6 if ":" in dst else socket.AF_INET
c = socket.socket(fam, socket.SOCK_STREAM)
c.bind(("::" if fam == socket.AF_INET6 else "0.0.0.0", sport))
c.settimeout(10)
c.connect((dst, 7660))
time.sleep(0.3)
c.send(b"hello\n")
end = time.time() + 30
while time.time() < end:
    if struct.unpack("i", fcntl.ioctl(c, termios.TIOCOUTQ, b"\0" * 4))[0] == 0:
        print("taken")
        break
    time.sleep(0.05)
else:
    print("not taken")
time.sleep(0.3)
c.close()
EOF2

paws() { np nstat -az TcpExtPAWSEstab | awk '$1 == "TcpExtPAWSEstab" { print $2 }'; }
cases=("4 1 41001" "4 0 41002" "6 1 41003" "6 0 41004")
for c in "${cases[@]}"; do
	read -r fam ts sport <<<"$c"
	dst=$ip_f
	((fam == 4)) || dst=$ip6_f
	np sysctl -qw net.ipv4.tcp_timestamps=$ts
	before=$(paws)
	got=$(np $PY -u $tmp/client.py $dst $sport 2>&1)
	e2e_check "IPv$fam, timestamps $ts: the client's kernel takes the filter's answer ($got)" [ "$got" = taken ]
	e2e_check "IPv$fam, timestamps $ts: no segment of the client's connection was old by its timestamp" \
		[ "$(paws)" = "$before" ]
done
np sysctl -qw net.ipv4.tcp_timestamps=1
e2e_capture_stop $tmp/cap.pcap 16 "tcp port 7660"

# One line per segment: hop limit (IPv4, IPv6), source and destination port, flags, length, header
# length, timestamp value and echo (empty without the option).
tshark -r $tmp/cap.pcap -Y "tcp.port == 7660" -T fields -E separator=, -E occurrence=f \
	-e ip.ttl -e ipv6.hlim -e tcp.srcport -e tcp.dstport -e tcp.flags -e tcp.len -e tcp.hdr_len \
	-e tcp.options.timestamp.tsval -e tcp.options.timestamp.tsecr >$tmp/segs.csv 2>$tmp/tshark.err
for c in "${cases[@]}"; do
	read -r fam ts sport <<<"$c"
	verdict=$($PY - $tmp/segs.csv $sport $ts <<'EOF2'
import sys
path, sport, ts = sys.argv[1], sys.argv[2], sys.argv[3] == "1"
M = 1 << 32
host, answers, first = [], [], None
for line in open(path):
    hop4, hop6, src, dst, flags, n, hl, tsval, tsecr = line.rstrip("\n").split(",")
    hop = int(hop4 or hop6)
    tsval = int(tsval) if tsval else None
    tsecr = int(tsecr) if tsecr else None
    if dst == sport and src == "7660":
        if hop == 63:
            host.append(tsval)
        elif int(flags, 16) == 0x10 and not answers:
            answers.append((int(hl), tsval, tsecr, list(host)))
    elif src == sport and int(n) > 0 and first is None:
        first = tsval
if not answers:
    print("no answer from the filter was seen")
    sys.exit()
hl, tsval, tsecr, before = answers[0]
if not ts:
    print("ok" if hl == 20 and tsval is None else "an option where the connection has no timestamps: header %d" % hl)
    sys.exit()
if tsval is None:
    print("no timestamp option on the answer (header %d bytes)" % hl)
elif any(v is None or (tsval - v) % M >= M // 2 for v in before):
    print("the answer's value %d is older than one of the host's %s" % (tsval, before))
elif tsecr != first:
    print("the answer echoes %s, not the client's first \"hello\" %s" % (tsecr, first))
else:
    print("ok")
EOF2
)
	e2e_check "IPv$fam, timestamps $ts: the answer's option as the host's would be ($verdict)" [ "$verdict" = ok ]
done
((e2e_failures == 0)) || { echo "--- segments"; cat $tmp/segs.csv; echo "--- filter log"; tail -20 $tmp/host.log; }
exit $e2e_failures

#!/bin/bash
# The stream the engine scans is the stream the server reads. The peer (scapy, its own kernel's
# resets held back) opens connections to a server on the filter host and, after a first word
# "hello ", sends a segment the server's stack throws away: a wrong checksum, no ACK flag, an ACK of
# data never sent, an ACK older than any window, a timestamp older than the last one, a reset with
# data, an MD5 signature the socket has no key for, a wrong IPv4 header checksum or an IPv6
# destination option the stack must discard on (kinds the filter does not model: the bytes it
# scanned must come again unchanged); then the same range again carrying FORBIDDEN. And a reset
# right after the handshake one past the number the server expects (ISN + 2: the stack only
# challenges it), then "hello " and FORBIDDEN; and after "hello ", bytes beyond a gap and a reset at
# their end (no SACK: the stack only challenges it), then "world " and FORBIDDEN: the inspected
# server reads "hello world " (before, the filter's entry ended and the connection stalled). Besides: FORBIDDEN with an urgent byte inside
# it (the stack takes that byte out of the stream: "FORBIxDDEN" reads as FORBIDDEN; on the
# inspected port the filter resets the connection, which e2e.urgent_reset judges), FORBIDDEN on a
# Fast Open SYN, and FORBIDDEN plainly. A drop rule of the engine names FORBIDDEN on port 7610;
# port 7611 is not inspected and serves as the oracle:
#   on 7611 the server reads FORBIDDEN in every case and never the thrown-away bytes (so the
#   stack really did throw them away and read the second copy);
#   on 7610 the server reads "hello " and never FORBIDDEN.
# Each over IPv4 and over IPv6. And the other way, from a client on the filter host to a server on
# the peer: FORBIDDEN on a Fast Open SYN and with an urgent byte inside.
# usage: stream_discard.sh QVA_FILTER QVC QVFC
QVA_FILTER=$1 QVC=$2 QVFC=$3
source "$(dirname "$0")/lib.sh"
e2e_need ip iptables ip6tables
e2e_scapy 75,6 quiet
# The server takes data on a SYN without a cookie (Fast Open on every listener).
nf sysctl -qw net.ipv4.tcp_fastopen=0x602
e2e_start_filter
{
	e2e_fset_head "$e2e_stateful"
	cat <<'EOF2'
 <conType ctype="1" port="7610" tcp="1" inbound="1"><event name="w"/></conType>
 <conType ctype="2" port="7620" tcp="1" inbound="0"><event name="o"/></conType>
 <filter id="7601" ctype="1" name="forbidden" log="drop">
 <fwd pat="FORBIDDEN">drop "forbidden"</fwd>
 </filter>
 <filter id="7602" ctype="2" name="forbidden-out" log="drop">
 <fwd pat="FORBIDDEN">drop "forbidden-out"</fwd>
 </filter>
</fset>
EOF2
} >$tmp/stream.xml
e2e_load $tmp/stream.xml

# The server: every byte read on each connection, a line "port peer-port hex" per read.
e2e_bg $ns_f $PY -u "$(dirname "$0")/fixtures/read_server.py" 7610 7611 >$tmp/server.txt 2>$tmp/server.err
wait_for 50 grep -q listening $tmp/server.err
wait_for 50 sh -c "ip netns exec $ns_f ss -H -ltn sport = :7610 | grep -q ."

cat >$tmp/attack.py <<'EOF2'
import random, sys, time
from scapy.all import IP, IPv6, IPv6ExtHdrDestOpt, HBHOptUnknown, TCP, Raw, conf, send, sr1
conf.verb = 0
KINDS = ["badsum", "noack", "ackunsent", "ackold", "paws", "rst", "md5", "l3bad", "urgent", "tfo", "plain",
         "rstnext", "rstgap"]

def run(fam, dst, port, sport, kind):
    L3 = (lambda: IP(dst=dst)) if fam == 4 else (lambda: IPv6(dst=dst))
    isn = random.randrange(1 << 31)
    ts = [100000]
    def opts(tsval=None, md5=False):
        ts[0] += 10
        sig = [("NOP", None), ("NOP", None), (19, b"\x5a" * 16)] if md5 else []
        return [("NOP", None), ("NOP", None), ("Timestamp", (tsval or ts[0], 0))] + sig
    syn_data = b"FORBIDDEN" if kind == "tfo" else b""
    synack = sr1(L3() / TCP(sport=sport, dport=port, flags="S", seq=isn, options=[("MSS", 1400)] + opts()) /
                 Raw(syn_data), timeout=3 if kind == "tfo" else 15)  # the answer waits for verdicts
    if synack is None or not synack.haslayer(TCP):
        print("no SYN-ACK", fam, port, kind, file=sys.stderr)
        return
    if kind == "tfo":
        return
    ack = synack[TCP].seq + 1
    seq = isn + 1
    def seg(data, flags="PA", s=None, a=None, tsval=None, md5=False, l3bad=False, **kw):
        l3 = L3()
        if l3bad and fam == 4:
            l3.chksum = 0x1234
        elif l3bad:
            l3 = l3 / IPv6ExtHdrDestOpt(options=[HBHOptUnknown(otype=0x80, optdata=b"\0\0\0\0")])
        send(l3 / TCP(sport=sport, dport=port, flags=flags, seq=seq if s is None else s,
                        ack=ack if a is None else a, window=65535, options=opts(tsval, md5), **kw) / Raw(data))
    seg(b"", flags="A")
    if kind == "rstnext":
        # One past the number the server expects after the SYN: it answers with a challenge ACK.
        seg(b"", flags="R", s=seq + 1, a=0)
        time.sleep(0.2)
    seg(b"hello ")
    seq += 6
    if kind == "plain":
        seg(b"FORBIDDEN\n")
        return
    if kind == "rstgap":
        # Bytes beyond a gap, then a reset at their end: the server expects the gap's first byte and
        # only challenges it. Then the gap's first bytes, and FORBIDDEN.
        seg(b"beyond gap", s=seq + 100)
        seg(b"", flags="R", s=seq + 110, a=0)
        time.sleep(0.2)
        seg(b"world ")
        seq += 6
        seg(b"FORBIDDEN\n")
        return
    if kind == "urgent":
        seg(b"FORBIxDDEN\n", flags="PAU", urgptr=6)
        return
    junk = b"FORBIXXXX\n"
    if kind == "badsum":
        seg(junk, chksum=0x1234)
    elif kind == "noack":
        seg(junk, flags="P", a=0)
    elif kind == "ackunsent":
        seg(junk, a=ack + 100000)
    elif kind == "ackold":
        seg(junk, a=ack - 1)
    elif kind == "paws":
        seg(junk, tsval=1000)
    elif kind == "rst":
        seg(junk[1:], flags="RA", s=seq + 1)
    elif kind == "md5":
        seg(junk, md5=True)
    elif kind == "l3bad":
        seg(junk, l3bad=True)
    time.sleep(0.2)
    seg(b"FORBIDDEN\n")

fam, dst = int(sys.argv[1]), sys.argv[2]
for i, kind in enumerate(KINDS):
    for port in (7610, 7611):
        run(fam, dst, port, 20000 + fam * 100 + i * 2 + (port - 7610), kind)
print("sent", fam)
EOF2
np $PY $tmp/attack.py 4 $ip_f
np $PY $tmp/attack.py 6 $ip6_f
sleep 1

# What the server read on each connection.
read_conn() { # read_conn FILE PORT PEER-PORT: what a server (read_server.py) read on one connection
	awk -v p=$2 -v s=$3 '$1 == p && $2 == s { printf "%s", $3 }' $1 | xxd -r -p
}
read_by() { # read_by FAMILY KIND-INDEX PORT
	read_conn $tmp/server.txt $3 $((20000 + $1 * 100 + $2 * 2 + $3 - 7610))
}
# has_read FAMILY KIND-INDEX PORT PATTERN: what that connection's server read so far matches the glob.
# What a server must read is waited for (up to 5 s, more on a loaded machine, where the verdicts and
# the server's reads lag behind); what it must not read is looked at once a second has passed.
has_read() { [[ $(read_by $1 $2 $3) == $4 ]]; }
has_read_port() { [[ $(read_conn $tmp/server.txt 7610 $1) == $2 ]]; }
kinds=(badsum noack ackunsent ackold paws rst md5 l3bad urgent tfo plain rstnext rstgap)
for fam in 4 6; do
	for i in "${!kinds[@]}"; do
		k=${kinds[$i]}
		e2e_quiet=1 wait_for 50 has_read $fam $i 7611 '*FORBIDDEN*' || true
		[[ $k == tfo ]] || e2e_quiet=1 wait_for 50 has_read $fam $i 7610 'hello *' || true
		[[ $k != rstgap ]] || e2e_quiet=1 wait_for 50 has_read $fam $i 7610 'hello world *' || true
		open=$(read_by $fam $i 7611) inspected=$(read_by $fam $i 7610)
		echo "IPv$fam $k: 7611 read [${open//$'\n'/ }], 7610 read [${inspected//$'\n'/ }]"
		if [[ $k != plain && $k != urgent && $k != tfo && $k != rstnext && $k != rstgap && $open == 'hello FORBIX'* ]]; then
			# The stack itself took the segment this time (seen once for an old ACK over IPv6 under
			# load): the uninspected twin shows what the host does, so the case only proves that the
			# inspected server never reads the word.
			echo "note: IPv$fam $k: the stack kept the segment meant to be thrown away; the case is judged by the word alone"
		else
			e2e_check "IPv$fam $k: the uninspected server reads FORBIDDEN and nothing thrown away" \
				bash -c "[[ '$open' == *FORBIDDEN* && '$open' != *FORBIX* && '$open' != *XXXX* ]]"
		fi
		e2e_check "IPv$fam $k: the inspected server never reads FORBIDDEN" bash -c "[[ '$inspected' != *FORBIDDEN* ]]"
		[[ $k == tfo ]] ||
			e2e_check "IPv$fam $k: the inspected server read the first word" bash -c "[[ '$inspected' == 'hello '* ]]"
		# The connection the stack kept after a reset it only challenged goes on through the filter.
		[[ $k != rstgap ]] ||
			e2e_check "IPv$fam $k: the inspected server read the words after the reset" \
				bash -c "[[ '$inspected' == 'hello world '* ]]"
	done
done
# A word and the denied word after it, judged in one batch: the filter is stopped while the peer's
# stack sends both, one segment each, so that its queue thread finds them waiting together, as a
# thread that lags on a loaded machine does. The verdict on the word must reach the server before
# the resets for the denied one: the server reads "hello " and never FORBIDDEN.
queued() { nf awk -v n=$1 '{ q += $3 } END { exit !(q >= n) }' /proc/net/netfilter/nfnetlink_queue; }
for fam in 4 6; do
	dst=$ip_f
	((fam == 4)) || dst=$ip6_f
	sport=$((21100 + fam))
	: >$tmp/batch.go
	e2e_bg $ns_p $PY -c '
import os, socket, sys, time
def told(n):  # the script wrote n bytes to the file: go on
    deadline = time.time() + 30
    while os.path.getsize(sys.argv[3]) < n and time.time() < deadline:
        time.sleep(0.02)
v6 = ":" in sys.argv[1]
s = socket.socket(socket.AF_INET6 if v6 else socket.AF_INET)
s.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
s.bind(("::" if v6 else "0.0.0.0", int(sys.argv[2])))
s.settimeout(30)
s.connect((sys.argv[1], 7610))
print("connected", flush=True)
told(1)
s.send(b"hello ")
print("sent 1", flush=True)
told(2)
s.send(b"FORBIDDEN\n")
print("sent 2", flush=True)
time.sleep(30)' $dst $sport $tmp/batch.go >$tmp/batch.$fam 2>&1
	batch_client=$e2e_pid
	wait_for 100 grep -q connected $tmp/batch.$fam
	# The handshake judged, the filter stops; each segment is sent once the one before was (a send
	# hands it to the peer's veth and the filter's queue at once); the kernel counts both waiting
	# for a verdict; then the filter goes on.
	wait_for 50 e2e_judged
	kill -STOP $e2e_filter_pid
	printf 1 >>$tmp/batch.go
	wait_for 50 grep -q "sent 1" $tmp/batch.$fam
	printf 2 >>$tmp/batch.go
	wait_for 50 grep -q "sent 2" $tmp/batch.$fam
	e2e_quiet=1 wait_for 50 queued 2 || echo "note: IPv$fam batch: the two segments were not seen waiting"
	kill -CONT $e2e_filter_pid
	e2e_quiet=1 wait_for 50 has_read_port $sport 'hello *' || true
	inspected=$(read_conn $tmp/server.txt 7610 $sport)
	echo "IPv$fam batch: 7610 read [${inspected//$'\n'/ }]"
	e2e_check "IPv$fam batch: the server read the word judged before the denied one" bash -c "[[ '$inspected' == 'hello '* ]]"
	e2e_check "IPv$fam batch: the server never reads FORBIDDEN" bash -c "[[ '$inspected' != *FORBIDDEN* ]]"
	kill $batch_client 2>/dev/null || true
	wait $batch_client 2>/dev/null || true
done
# A bulk upload by the peer's own stack (offloads of the veth on) arrives whole through the
# inspection, while the filter keeps what it scanned until the server's stack acknowledges it.
np $PY -c '
import hashlib, random, socket, sys, time
random.seed(75)
data = bytes(random.choice(b"abcdefghijklmnopqrstuvwxyz\n") for _ in range(3 << 20))
for port, sport in ((7610, 21010), (7611, 21011)):
    s = socket.socket(socket.AF_INET)
    s.bind(("0.0.0.0", sport))
    s.connect((sys.argv[1], port))
    t = time.time()
    s.sendall(data)
    s.shutdown(socket.SHUT_WR)
    s.settimeout(10)
    s.recv(1)
    print("port", port, "%.2f s" % (time.time() - t), file=sys.stderr)
    s.close()
print(hashlib.sha256(data).hexdigest())' $ip_f >$tmp/bulk.sha 2>$tmp/bulk.err || true
cat $tmp/bulk.err
bulk() { read_conn $tmp/server.txt $1 $2 | sha256sum | cut -d' ' -f1; }
bulk_whole() { [[ $(bulk 7610 21010) == "$(cat $tmp/bulk.sha)" && $(bulk 7611 21011) == "$(cat $tmp/bulk.sha)" ]]; }
e2e_quiet=1 wait_for 50 bulk_whole || true
e2e_check "3 MB through the inspected port arrive whole" test "$(bulk 7610 21010)" = "$(cat $tmp/bulk.sha)"
e2e_check "3 MB through the open port arrive whole" test "$(bulk 7611 21011)" = "$(cat $tmp/bulk.sha)"
# The other way: a client on the filter host sends FORBIDDEN on a Fast Open SYN, and with its
# urgent byte inside ("FORBI", the urgent "x", "DDEN"), to a server on the peer; a drop rule names
# it on port 7620, 7621 is not inspected.
np sysctl -qw net.ipv4.tcp_fastopen=0x602
nf sysctl -qw net.ipv4.tcp_fastopen=0x5
e2e_bg $ns_p $PY -u "$(dirname "$0")/fixtures/read_server.py" 7620 7621 >$tmp/server_p.txt 2>$tmp/server_p.err
wait_for 50 grep -q listening $tmp/server_p.err
wait_for 50 sh -c "ip netns exec $ns_p ss -H -ltn sport = :7621 | grep -q ."
nf $PY -c '
import socket, sys, time
for port in (7620, 7621):
    s = socket.socket()
    s.bind(("0.0.0.0", 22000 + port - 7620))
    s.settimeout(10)
    try:
        s.sendto(b"FORBIDDEN\n", socket.MSG_FASTOPEN, (sys.argv[1], port))
    except OSError as e:
        print("fast open", port, e, file=sys.stderr)
    time.sleep(0.3)
    s.close()
    s = socket.socket()
    s.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
    s.bind(("0.0.0.0", 22010 + port - 7620))
    s.settimeout(10)
    try:
        s.connect((sys.argv[1], port))
        s.send(b"hello FORBI")
        time.sleep(0.1)
        s.send(b"x", socket.MSG_OOB)
        time.sleep(0.1)
        s.send(b"DDEN\n")
        time.sleep(0.3)
    except OSError as e:
        print("urgent", port, e, file=sys.stderr)
    s.close()' $ip_p
sleep 0.5
read_p() { read_conn $tmp/server_p.txt $1 $2; }
p_read() { [[ $(read_p $1 $2) == *FORBIDDEN* ]]; }
e2e_quiet=1 wait_for 50 p_read 7621 22001 || true
e2e_quiet=1 wait_for 50 p_read 7621 22011 || true
for c in "tfo 22000" "urgent 22010"; do
	set -- $c
	open=$(read_p 7621 $(($2 + 1))) inspected=$(read_p 7620 $2)
	echo "outgoing $1: 7621 read [${open//$'\n'/ }], 7620 read [${inspected//$'\n'/ }]"
	e2e_check "outgoing $1: the uninspected server reads FORBIDDEN" bash -c "[[ '$open' == *FORBIDDEN* ]]"
	e2e_check "outgoing $1: the inspected server never reads FORBIDDEN" bash -c "[[ '$inspected' != *FORBIDDEN* ]]"
done
((e2e_failures == 0)) || { echo "--- filter log"; tail -20 $tmp/host.log; }
exit $e2e_failures

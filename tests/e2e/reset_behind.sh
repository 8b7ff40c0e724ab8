#!/bin/bash
# A peer's retransmission that joins the bytes its receiver holds with the next ones, judged by the
# applications. The sender writes "hello " and the rest of a line back to back (no Nagle); the
# segment that carries the rest alone is lost on the way in, before the filter (raw table), so the
# sender's retransmission after its time-out joins both, at the first byte of the stream. Two modes:
#   word  the rest is "FORBIDDEN\n". The receiver's acknowledgements are held back in its own
#         namespace before the filter (to the filter and the sender alike it has acknowledged nothing
#         since the handshake, as with a delayed or lost ACK). The refused segment begins at "hello ",
#         which the receiver holds: it expects the byte after it, neither what it acknowledged last
#         nor the refused segment's first byte. Both inspected ends must read ECONNRESET.
#         (The other way, this host's stack cannot send a word the filter has not seen: a segment
#         lost before the filter is one its stack never counts as sent; the unit tests hold that
#         direction.)
#   line  the rest is "world\n", nothing to refuse. The receiver's acknowledgements are lost after
#         the filter, at the peer's raw table, until the peer sends the joined retransmission: the
#         filter saw the receiver acknowledge "hello ", so the retransmission at the first byte,
#         acknowledging nothing but the receiver's SYN, is a segment it refuses (on a listener that
#         answered with a SYN cookie it could open the connection anew) and answers in the
#         receiver's place. The inspected receiver must read the whole line.
# Each case runs against an inspected port and an uninspected twin at once; the twin's receiver reads
# the whole line (the kernels' oracle that the scenario delivers it). IPv4 and IPv6, with
#   in           the peer's client sending to this host's server;
#   simopen      this host's client met by a simultaneous open (its SYN held back at the peer until
#                the peer's own SYN crossed it), the peer sending.
#
#   $ns_f (filter host)                        $ns_p (peer)
#   qvaf0 198.18.68.1 fd00:68::1  <--veth-->   qvap0 198.18.68.2 fd00:68::2
#   qva_filter on nfqueue
# usage: reset_behind.sh QVA_FILTER QVC QVFC [word|line]
QVA_FILTER=$1 QVC=$2 QVFC=$3 mode=${4:-word}
source "$(dirname "$0")/lib.sh"
e2e_need ip iptables ip6tables
PY=/usr/bin/python3

e2e_stateful_doc >$tmp/behind.xml <<'EOF2'
 <conType ctype="1" port="7670" tcp="1" inbound="1"><event name="i"/></conType>
 <conType ctype="3" port="7674" tcp="1" inbound="0"><event name="s"/></conType>
 <filter id="7931" ctype="1" name="forbidden-in" log="drop">
 <fwd pat="FORBIDDEN">drop "forbidden-in"</fwd>
 </filter>
 <filter id="7933" ctype="3" name="forbidden-simopen" log="drop">
 <bwd pat="FORBIDDEN">drop "forbidden-simopen"</bwd>
 </filter>
EOF2
e2e_up 68,6 $tmp/behind.xml

# "serve BIND PORT ROLE" takes one connection; "dial ADDRESS PORT ROLE [LOCAL-ADDRESS LOCAL-PORT]"
# makes one (from a bound port: retried until it opens). ROLE "send" writes "hello ", then the rest
# of the line, each at once (TCP_NODELAY), and reads until the end; "recv" reads a line and closes
# with a reset (no linger: its FIN would be held back too). Each prints how it ended (done, eof, reset, timeout: 10 idle seconds) and, as hex,
# what it read.
cat >$tmp/app.py <<'EOF2'
import socket, struct, sys, time
kind, addr, port, role = sys.argv[1], sys.argv[2], int(sys.argv[3]), sys.argv[4]
fam = socket.AF_INET6 if ":" in addr else socket.AF_INET
if kind == "serve":
    l = socket.socket(fam, socket.SOCK_STREAM)
    l.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    l.bind((addr, port))
    l.listen(1)
    print("listening", file=sys.stderr, flush=True)
    l.settimeout(60)
    s, _ = l.accept()
else:
    end = time.time() + 30
    while True:
        s = socket.socket(fam, socket.SOCK_STREAM)
        s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        s.settimeout(10)
        if len(sys.argv) > 5:
            s.bind((sys.argv[5], int(sys.argv[6])))
        try:
            s.connect((addr, port))
            break
        except OSError:
            s.close()
            if time.time() > end:
                raise
            time.sleep(0.1)
got, how = b"", "done"
s.settimeout(10)
try:
    if role == "send":
        s.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        s.sendall(b"hello ")
        s.sendall(REST)
        while True:
            b = s.recv(100)
            if not b:
                how = "eof"
                break
            got += b
    else:
        while not got.endswith(b"\n"):
            b = s.recv(100)
            if not b:
                how = "eof"
                break
            got += b
        s.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
except (ConnectionResetError, BrokenPipeError):
    how = "reset"
except socket.timeout:
    how = "timeout"
s.close()
print(how, got.hex() or "-", flush=True)
EOF2
[[ $mode == word ]] && rest=FORBIDDEN || rest=world
sed -i "s/REST)/b\"$rest\\\\n\")/" $tmp/app.py

# hold FAMILY PORT: word: this host's receiver on PORT sends nothing past the filter but SYNs and
# resets, and each segment to it that carries the rest without "hello " is lost before the filter.
# line: until the peer sent the joined line, what the receiver sends but SYNs and resets is lost at
# the peer, and each segment to it that carries the rest alone (a tail loss probe too) is lost
# before the filter.
hold() {
	local t=iptables
	[[ $1 == 6 ]] && t=ip6tables
	if [[ $mode == word ]]; then
		nf $t -w -A OUTPUT -p tcp --sport $2 --tcp-flags SYN,RST NONE -j DROP
		nf $t -w -t raw -A PREROUTING -p tcp --dport $2 -m string --algo bm --string $rest \
			-m string --algo bm ! --string "hello " -j DROP
		return
	fi
	np $t -w -A OUTPUT -p tcp --dport $2 -m string --algo bm --string "hello $rest" \
		-m recent --name joined$1_$2 --rdest --set
	np $t -w -t raw -A PREROUTING -p tcp --sport $2 --tcp-flags SYN,RST NONE \
		-m recent --name joined$1_$2 --rsource ! --rcheck -j DROP
	nf $t -w -t raw -A PREROUTING -p tcp --dport $2 -m string --algo bm --string "hello $rest" \
		-m recent --name joined$1_$2 --rsource --set
	nf $t -w -t raw -A PREROUTING -p tcp --dport $2 -m string --algo bm --string $rest \
		-m string --algo bm ! --string "hello " -m recent --name joined$1_$2 --rsource ! --rcheck -j DROP
}
line=$(printf 'hello %s\n' $rest | xxd -p | tr -d '\n')
failed=0
# judge NAME PORT: word: the inspected PORT's ends both read ECONNRESET; line: its receiver read the
# line. The twin's receiver reads the line.
judge() {
	local name=$1 port=$2 r rgot s tr tgot
	local files=($tmp/$name.$port.recv $tmp/$name.$port.send $tmp/$name.$((port + 1)).recv $tmp/$name.$((port + 1)).send)
	wait_for 400 sh -c "for f in ${files[*]}; do test -s \$f || exit 1; done" || true
	read -r r rgot <${files[0]} || true
	read -r s _ <${files[1]} || true
	read -r tr tgot <${files[2]} || true
	echo "$name: twin receiver $tr [$tgot]; inspected receiver $r [$rgot], sender $s"
	if [[ $tr != done || $tgot != "$line" ]]; then
		echo "FAIL: $name: the twin's receiver read [$tgot] ($tr), not the line"
		failed=1
	fi
	if [[ $mode == word && ($r != reset || $s != reset) ]]; then
		echo "FAIL: $name: the inspected ends read '$r' (receiver) and '$s' (sender), not both ECONNRESET"
		failed=1
	fi
	if [[ $mode == line && ($r != done || $rgot != "$line") ]]; then
		echo "FAIL: $name: the inspected receiver read [$rgot] ($r), not the line the twin's read"
		failed=1
	fi
	if [[ $rgot == *"$(printf FORBIDDEN | xxd -p)"* ]]; then
		echo "FAIL: $name: the inspected receiver read FORBIDDEN"
		failed=1
	fi
}
for fam in 4 6; do
	[[ $fam == 4 ]] && f=$ip_f p=$ip_p || f=$ip6_f p=$ip6_p
	# in: this host's server receives.
	for port in 7670 7671; do
		hold $fam $port
		e2e_bg $ns_f $PY -u $tmp/app.py serve $f $port recv >$tmp/in$fam.$port.recv 2>$tmp/in$fam.$port.err
		wait_for 50 grep -qs listening $tmp/in$fam.$port.err
		e2e_bg $ns_p $PY -u $tmp/app.py dial $f $port send >$tmp/in$fam.$port.send 2>>$tmp/in$fam.$port.err
	done
	judge in$fam 7670
	# simopen: this host dials the peer's 7674 (7675) from 7676 (7677); the peer, whose stack holds
	# back that SYN, dials 7676 (7677) from 7674 (7675) a moment later; this host receives.
	for port in 7674 7675; do
		hp=$((port + 2))
		hold $fam $hp
		[[ $fam == 4 ]] && t=iptables || t=ip6tables
		np $t -w -A INPUT -p tcp --sport $hp --dport $port --tcp-flags SYN,ACK SYN -j DROP
		e2e_bg $ns_f $PY -u $tmp/app.py dial $p $port recv $f $hp >$tmp/sim$fam.$port.recv 2>$tmp/sim$fam.$port.err
	done
	for port in 7674 7675; do
		wait_for 50 sh -c "ip netns exec $ns_f ss -H -tn state syn-sent sport = :$((port + 2)) | grep -q ."
	done
	for port in 7674 7675; do
		e2e_bg $ns_p $PY -u $tmp/app.py dial $f $((port + 2)) send $p $port >$tmp/sim$fam.$port.send \
			2>>$tmp/sim$fam.$port.err
	done
	judge sim$fam 7674
done
if ((failed)); then
	for f in $tmp/*.err; do [[ -s $f ]] && { echo "--- $f"; cat $f; }; done
	echo "--- filter log"
	tail -30 $tmp/host.log
fi
exit $failed

#!/bin/bash
# Urgent (out-of-band) data on an inspected connection resets both its ends, judged by the
# applications: a sender writes "hello ", one urgent byte (send MSG_OOB), then the rest of a line;
# its receiver reads with SO_OOBINLINE off (the stack takes the urgent byte out of the stream) or on
# (the byte stays in it). The line is benign, or FORBIDDEN with the urgent byte inside ("FORBI",
# "x", "DDEN": read out of band it leaves FORBIDDEN), which a drop rule names. Each case runs against
# an inspected port and an uninspected twin at once, over IPv4 and IPv6, with the peer sending to
# this host's server and this host's client sending to the peer's:
#   the twin's receiver reads exactly what the kernel makes of the line (the oracle);
#   on the inspected port both applications read ECONNRESET (never a time-out: the stall this
#   replaces), and the receiver never reads FORBIDDEN; the log records the urgent segment (139)
#   and the reset (138).
# And with the urgent byte right behind "hello " (no pause): the receiver has not acknowledged
# "hello " yet when the urgent segment is refused, and still reads ECONNRESET.
# usage: urgent_reset.sh QVA_FILTER QVC QVFC PROBE
QVA_FILTER=$1 QVC=$2 QVFC=$3 PROBE=$4
source "$(dirname "$0")/lib.sh"
e2e_need ip iptables ip6tables
PY=/usr/bin/python3

e2e_stateful_doc >$tmp/urgent.xml <<'EOF2'
 <conType ctype="1" port="7686" tcp="1" inbound="1"><event name="w"/></conType>
 <conType ctype="2" port="7696" tcp="1" inbound="0"><event name="o"/></conType>
 <filter id="7921" ctype="1" name="forbidden" log="drop">
 <fwd pat="FORBIDDEN">drop "forbidden"</fwd>
 </filter>
 <filter id="7922" ctype="2" name="forbidden-out" log="drop">
 <fwd pat="FORBIDDEN">drop "forbidden-out"</fwd>
 </filter>
EOF2
e2e_up 89,6 $tmp/urgent.xml
QVA_DEVDIR=$tmp $PROBE log >$tmp/log.txt 2>$tmp/log.err &
pids+=($!)

# "recv BIND PORT OOBINLINE" takes one connection and reads until a line ends ("done"), the
# connection ends ("eof"), ECONNRESET ("reset") or 15 idle seconds ("timeout"); "send ADDRESS PORT
# KIND GAP" writes the line of KIND in three writes GAP seconds apart, the middle one urgent, then
# reads until the end.
# Each prints how it ended and, as hex, what it read.
cat >$tmp/app.py <<'EOF2'
import socket, sys, time
role, addr, port = sys.argv[1], sys.argv[2], int(sys.argv[3])
fam = socket.AF_INET6 if ":" in addr else socket.AF_INET
LINES = {"benign": (b"hello ", b"\xff", b"world\n"), "word": (b"hello FORBI", b"x", b"DDEN\n")}
got, how = b"", "done"
if role == "recv":
    l = socket.socket(fam, socket.SOCK_STREAM)
    l.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    l.bind((addr, port))
    l.listen(1)
    print("listening", file=sys.stderr, flush=True)
    l.settimeout(60)
    s, _ = l.accept()
    s.setsockopt(socket.SOL_SOCKET, socket.SO_OOBINLINE, int(sys.argv[4]))
    s.settimeout(15)
    try:
        while not got.endswith(b"\n"):
            b = s.recv(100)
            if not b:
                how = "eof"
                break
            got += b
    except ConnectionResetError:
        how = "reset"
    except socket.timeout:
        how = "timeout"
else:
    s = socket.socket(fam, socket.SOCK_STREAM)
    s.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
    s.settimeout(15)
    parts = LINES[sys.argv[4]]
    try:
        s.connect((addr, port))
        s.sendall(parts[0])
        time.sleep(float(sys.argv[5]))
        s.send(parts[1], socket.MSG_OOB)
        time.sleep(float(sys.argv[5]))
        s.sendall(parts[2])
        while True:
            b = s.recv(100)
            if not b:
                how = "eof"
                break
            got += b
    except (ConnectionResetError, BrokenPipeError):
        how = "reset"
    except socket.timeout:
        how = "timeout"
s.close()
print(how, got.hex() or "-", flush=True)
EOF2

failed=0
# case NAME RECV-NS RECV-ADDRESS PORT SEND-NS OOBINLINE KIND EXPECTED-HEX [GAP]: the inspected PORT
# and its twin PORT+1 at once.
case_() {
	local name=$1 rns=$2 addr=$3 port=$4 sns=$5 inline=$6 kind=$7 want=$8 gap=${9:-0.3} p
	for p in $port $((port + 1)); do
		ip netns exec $rns $PY -u $tmp/app.py recv $addr $p $inline >$tmp/$name.$p.recv 2>$tmp/$name.$p.err &
		pids+=($!)
	done
	wait_for 50 grep -qs listening $tmp/$name.$port.err
	wait_for 50 grep -qs listening $tmp/$name.$((port + 1)).err
	for p in $port $((port + 1)); do
		ip netns exec $sns $PY -u $tmp/app.py send $addr $p $kind $gap >$tmp/$name.$p.send 2>>$tmp/$name.$p.err &
		pids+=($!)
	done
	wait_for 400 sh -c "test -s $tmp/$name.$port.recv -a -s $tmp/$name.$port.send -a -s $tmp/$name.$((port + 1)).recv -a -s $tmp/$name.$((port + 1)).send"
	local r s tr ts
	read -r r rgot <$tmp/$name.$port.recv
	read -r s _ <$tmp/$name.$port.send
	read -r tr tgot <$tmp/$name.$((port + 1)).recv
	read -r ts _ <$tmp/$name.$((port + 1)).send
	local word=$(printf FORBIDDEN | xxd -p)
	echo "$name: twin $tr [$tgot] sender $ts; inspected $r [$rgot] sender $s"
	if [[ $tr != done || $tgot != "$want" ]]; then
		echo "FAIL: $name: the twin's receiver read [$tgot] ($tr), the kernel's line is [$want]"
		failed=1
	fi
	if [[ $r != reset || $s != reset ]]; then
		echo "FAIL: $name: the inspected ends read '$r' (receiver) and '$s' (sender), not both ECONNRESET"
		failed=1
	fi
	if [[ $rgot == *"$word"* ]]; then
		echo "FAIL: $name: the inspected receiver read FORBIDDEN"
		failed=1
	fi
}
hx() { printf "$1" | xxd -p | tr -d '\n'; }
for fam in 4 6; do
	[[ $fam == 4 ]] && f=$ip_f p=$ip_p || f=$ip6_f p=$ip6_p
	for inline in 0 1; do
		# What the kernel's receiver reads: the urgent byte out of band, or in the stream.
		if ((inline)); then
			benign=$(hx 'hello \xffworld\n') word=$(hx 'hello FORBIxDDEN\n')
		else
			benign=$(hx 'hello world\n') word=$(hx 'hello FORBIDDEN\n')
		fi
		for kind in benign word; do
			[[ $kind == benign ]] && want=$benign || want=$word
			case_ v$fam-in-oobinline$inline-$kind $ns_f $f 7686 $ns_p $inline $kind $want
			case_ v$fam-out-oobinline$inline-$kind $ns_p $p 7696 $ns_f $inline $kind $want
		done
	done
	case_ v$fam-in-nogap $ns_f $f 7686 $ns_p 0 benign $(hx "hello world\n") 0
	case_ v$fam-out-nogap $ns_p $p 7696 $ns_f 0 benign $(hx "hello world\n") 0
done
# The log: each urgent segment of an inspected connection (20 cases), then its reset.
logged() { (($(grep -c "status=$1 " $tmp/log.txt) >= 20)); }
e2e_quiet=1 wait_for 50 logged 139 || true
e2e_check "the log records each urgent segment (139)" logged 139
e2e_check "the log records each reset (138)" logged 138
((e2e_failures == 0)) || failed=1
if ((failed)); then
	echo "--- filter log"
	tail -30 $tmp/host.log
fi
exit $failed

#!/bin/bash
# qvx_replay over HTTP traffic captured here: python's http.server in one namespace, curl in the
# other, tcpdump on the way. Images from qvc -r run their connection type's init code on every
# connection: a dump, a signal whose event rule logs, a division by 0 and a sub that calls itself
# each give their records once per connection, and every --split gives the same output.
# usage: replay.sh QVX_REPLAY QVC
REPLAY=$1 QVC=$2
source "$(dirname "$0")/lib.sh"
e2e_need ip tcpdump curl python3

e2e_pair 14
mkdir -p $tmp/www && echo "hello from the server" >$tmp/www/index.html
e2e_bg $ns_f sh -c "cd $tmp/www && exec python3 -m http.server --bind $ip_f 8000"
wait_for 50 sh -c "ip netns exec $ns_f ss -ltn | grep -q ':8000 '"
e2e_bg $ns_p tcpdump -i qvap0 --immediate-mode -n -U -w $tmp/http.pcap "tcp port 8000" 2>$tmp/tcpdump.err
wait_for 50 grep -q "listening on" $tmp/tcpdump.err
for i in 1 2 3; do np curl -s -o /dev/null --max-time 30 http://$ip_f:8000/index.html; done
e2e_captured $tmp/http.pcap 6 "tcp[tcpflags] & tcp-fin != 0" || true # both ends' FINs of the three
sleep 0.3
kill -INT $e2e_pid
wait $e2e_pid || true
conns=$(tcpdump -r $tmp/http.pcap -n "tcp[tcpflags] == tcp-syn" 2>/dev/null | wc -l)
[[ $conns == 3 ]] || { echo "FAIL: $conns connections captured"; exit 1; }

image() { # NAME INIT [RULE]
	cat >$tmp/$1.xml <<XML
<fset>
<SystemSetting name="agentPort" value="4118"/>
<conType ctype="7" tcp="1" port="8000" name="web">
<event name="ev"/>
<sub name="loop">call loop</sub>
<fwd>$2</fwd>
</conType>
<filter id="77" ctype="7" name="f77"><rule event="ev">${3:-log "ev"}</rule></filter>
</fset>
XML
	(cd $tmp && $QVC -r -c $1.xml -o $1.gff >$1.qvc 2>&1) || { cat $tmp/$1.qvc; exit 1; }
}

# check NAME PATTERN COUNT: the replay logs COUNT records matching PATTERN, the same for every split.
check() {
	local name=$1 pattern=$2 count=$3 split
	$REPLAY $tmp/$name.gff $tmp/http.pcap >$tmp/$name.out 2>$tmp/$name.err || { cat $tmp/$name.err; exit 1; }
	local n=$(grep -cP "$pattern" $tmp/$name.out)
	[[ $n == $count ]] || { echo "FAIL: $name: $n records like $pattern, want $count"; cat $tmp/$name.out; exit 1; }
	for split in 1 7 100 random:1 random:2; do
		$REPLAY --split $split $tmp/$name.gff $tmp/http.pcap >$tmp/$name.split 2>&1
		cmp -s $tmp/$name.out $tmp/$name.split || { echo "FAIL: $name: --split $split differs"; diff $tmp/$name.out $tmp/$name.split | head; exit 1; }
	done
	echo "ok: $name: $count records like $pattern, every split agrees"
}

image dump 'debug 1
dump "init"'
check dump '^record action=6 status=-103 filter=0 note="init" .*data=\d+:"pos=0 ' 3
[[ $(grep -c '^record' $tmp/dump.out) == 3 ]]
grep -q '^chunk flow=1 dir=fwd len=[0-9]* result=0$' $tmp/dump.out

image signal 'signal ev'
check signal '^record action=6 status=-1 filter=77 note="ev" pos=0 flags=0x[0-9a-f]+ ip=[0-9.]+>[0-9.]+ ports=\d+>8000$' 3
[[ $(grep -c '^record' $tmp/signal.out) == 3 ]]

image div 'loadimm r1 0
div r1 0'
check div '^record action=2 status=-206 filter=0 note="runtime-err"' 3
check div '^record action=2 status=-201 filter=0 note="fwd-init"' 3
[[ $(grep -c '^record' $tmp/div.out) == 6 ]]
[[ $(grep -c 'result=-201$' $tmp/div.out) == 3 ]]
grep -q 'result=0$' $tmp/div.out && { echo "FAIL: a chunk passed after a failed init"; exit 1; }

image recursion 'call loop'
check recursion '^record action=2 status=-205 filter=0 note="op-call"' 3
[[ $(grep -c '^record' $tmp/recursion.out) == 6 ]]

# --ctype takes the image's number of the document's type 7 (1, the first type qvc read) and runs
# it; a number no connection type of the image has, the document's 7 among them, is refused.
$REPLAY --ctype 1 $tmp/signal.gff $tmp/http.pcap >$tmp/ctype.out 2>&1
cmp -s $tmp/signal.out $tmp/ctype.out || { echo "FAIL: --ctype 1 differs"; diff $tmp/signal.out $tmp/ctype.out | head; exit 1; }
for n in 7 0 x; do
	rc=0
	$REPLAY --ctype $n $tmp/signal.gff $tmp/http.pcap >$tmp/ctype.out 2>$tmp/ctype.err || rc=$?
	[[ $rc == 2 && ! -s $tmp/ctype.out ]] || { echo "FAIL: --ctype $n: exit $rc"; cat $tmp/ctype.out; exit 1; }
done
grep -q 'no connection type 7; the image has: 1 (tcp 8000)' <($REPLAY --ctype 7 $tmp/signal.gff $tmp/http.pcap 2>&1) ||
	{ echo "FAIL: --ctype 7 does not name the image's types"; exit 1; }
echo "ok: --ctype 1 runs the type, 7, 0 and x are refused"
echo OK

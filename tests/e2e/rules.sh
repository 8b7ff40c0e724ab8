#!/bin/bash
# Packet rules and the blacklist of qva_filter on real traffic. The peer ($ns_p) talks to the filter
# host ($ns_f), whose incoming packets the rules of fixtures/rules_a.xml judge:
#   TCP 7101 allowed; TCP 7102 denied: the peer's tcpdump sees its SYNs and nothing coming back
#   (both rules without Flags, so they apply to segments with any flags);
#   UDP 7201 allowed, 7202 denied: its listener receives nothing; 7203 allowed and logged only;
#   ping allowed, then denied by fixtures/rules_b.xml;
#   the log records read from the main device name the deciding rule and its action;
#   the blacklist (ioctl 8) stops the peer's pings, its removal or the end of a lifetime restores
#   them, ioctl 9 lists it.
# usage: rules.sh QVA_FILTER QVC QVFC E2E_PROBE
QVA_FILTER=$1 QVC=$2 QVFC=$3 PROBE=$4
fixtures=$(cd "$(dirname "$0")" && pwd)/fixtures
source "$(dirname "$0")/lib.sh"
e2e_need ip iptables socat tcpdump nping

e2e_pair 12
e2e_start_filter
e2e_load $fixtures/rules_a.xml

# Every log record, one line each, from here to the end.
QVA_DEVDIR=$tmp $PROBE log >$tmp/log.txt 2>$tmp/log.err &
pids+=($!)
mac_f=$(nf cat /sys/class/net/qvaf0/address) mac_p=$(np cat /sys/class/net/qvap0/address)
# logged PATTERN...: a record whose line holds every pattern arrives within 3 s, and its packet
# fields agree with what the kernel and ip say: an incoming frame of the peer's MAC to qvaf0's,
# recorded on qvaf0, 14 + IP length long, stamped now, with the packet's headers attached (the
# patterns pkt_* read those).
logged() {
	local re=$(printf '(?=.*\\b%s\\b)' "$@") line
	wait_for 30 grep -qP "^$re" $tmp/log.txt || { echo "FAIL: no record with $*"; cat $tmp/log.txt; return 1; }
	line=$(grep -P "^$re" $tmp/log.txt | head -1)
	echo "logged: $line"
	local -A f
	for kv in $line; do f[${kv%%=*}]=${kv#*=}; done
	local now=$(date +%s)
	[[ ${f[dir]} == in && ${f[size]} == 176 && ${f[count]} == 1 ]] &&
		(( (f[flags] & 0xfd00) == 0x7900 && f[frame] == 14 + f[iplen] && f[caplen] == f[frame] + 160 )) &&
		(( f[len] >= 160 + 14 + 20 + 8 && f[len] <= f[caplen] )) &&
		(( f[sec] <= now && f[sec] + 30 >= now )) &&
		[[ ${f[ifmac]} == $mac_f && ${f[ethdst]} == $mac_f && ${f[ethsrc]} == $mac_p ]] ||
		{ echo "FAIL: record fields (qvaf0 $mac_f, qvap0 $mac_p, now $now)"; return 1; }
}

# (-t 30: the client's input ends at once, after which socat waits 0.5 s by default for the answer,
# less than a loaded machine may take to start the shell that echoes it.)
for port in 7101 7102; do e2e_bg $ns_f socat -t 30 TCP-LISTEN:$port,reuseaddr,fork SYSTEM:"echo tcp-$port"; done
for port in 7201 7202 7203 7204; do e2e_bg $ns_f socat -u UDP-RECV:$port OPEN:$tmp/udp$port,creat,append; done
# (Each socat is a process of its own: the second listening says nothing of the first.)
e2e_listening $ns_f tcp 7101 7102
e2e_listening $ns_f udp 7201 7202 7203 7204

# TCP: the allowed port answers.
[[ $(np socat -t 20 -T 20 - TCP:$ip_f:7101,connect-timeout=20 </dev/null) == tcp-7101 ]]
echo "ok: TCP to the allowed port connects"

# TCP: the denied port, listening all the same, never answers the peer's SYNs.
e2e_bg $ns_p tcpdump --immediate-mode -i qvap0 -n -U -w $tmp/deny.pcap "tcp port 7102" 2>$tmp/tcpdump.err
wait_for 50 grep -q "listening on" $tmp/tcpdump.err
np socat -T 2 - TCP:$ip_f:7102,connect-timeout=2 </dev/null 2>/dev/null && { echo "FAIL: TCP 7102 connected"; exit 1; }
e2e_captured $tmp/deny.pcap 1 "src $ip_p and tcp[tcpflags] == tcp-syn" || true
sleep 0.2
kill -INT $e2e_pid
wait $e2e_pid || true
syns=$(tcpdump -r $tmp/deny.pcap -n "src $ip_p and tcp[tcpflags] == tcp-syn" 2>/dev/null | wc -l)
back=$(tcpdump -r $tmp/deny.pcap -n "src $ip_f" 2>/dev/null | wc -l)
echo "denied port: $syns SYNs from the peer, $back segments back"
((syns >= 1 && back == 0))
logged action=1 event=302 proto=6 src=$ip_p dport=7102 tcpflags=0x02 pkt_dport=7102
echo "ok: TCP to the denied port gets no SYN-ACK, the drop is logged with its rule"

# UDP: the dropped datagrams go first; once the allowed ones arrived they would have too. 7204 has
# no rule: the allow rules that miss it drop it with note 123.
for port in 7202 7204 7201 7203; do echo "to $port" | np socat -u - UDP:$ip_f:$port; done
wait_for 30 test -s $tmp/udp7201
wait_for 30 test -s $tmp/udp7203
sleep 0.3
for port in 7202 7204; do
	[[ ! -s $tmp/udp$port ]] || { echo "FAIL: UDP port $port received: $(cat $tmp/udp$port)"; exit 1; }
done
logged action=1 event=304 proto=17 src=$ip_p pkt_src=$ip_p pkt_dport=7202
logged action=1 status=123 event=0 proto=17 src=$ip_p pkt_src=$ip_p pkt_dport=7204
logged action=6 event=306 proto=17 src=$ip_p pkt_src=$ip_p pkt_dport=7203
echo "ok: UDP to a denied or unlisted port never reaches its listener; the log-only rule logs as 6"

# pings N: N of 2 echo requests of the peer are answered. Answered pings are tried again: nping counts
# the replies that came within its second, and on a loaded machine verdicts may take longer.
pings() { np nping --icmp -c 2 --delay 200ms $ip_f | grep -q "Rcvd: $1 "; }
answered() { within 30 pings 2; }
listed() { [[ $(QVA_DEVDIR=$tmp $PROBE bl list) == "$1" ]]; }

# Blacklist: the peer's address listed, its pings stop; removed, they come back.
answered
QVA_DEVDIR=$tmp $PROBE bl add $ip_p
listed $ip_p
pings 0
QVA_DEVDIR=$tmp $PROBE bl del $ip_p
listed ""
answered
# A lifetime under a second still ends: 500 ms is taken as a whole second, counted from the add. The
# entry is listed while it lasts, read by the same probe at once after the add (a second probe's start
# took longer than that beside a load, and a list read after the entry's end proves nothing); the
# pings are answered again once it has ended (tried again, not after a fixed time: a loaded machine
# may come to them later), and a listing leaves the ended entry out.
out=$(QVA_DEVDIR=$tmp $PROBE bl add $ip_p 500 1 list)
grep -qxF $ip_p <<<"$out" || (($(sed -n 's/^ms=//p' <<<"$out") >= 1000)) ||
	{ echo "FAIL: an entry of 500 ms not listed at once after its add: $(echo $out)"; exit 1; }
answered
listed ""
grep -P '\bproto=1\b' $tmp/log.txt && { echo "FAIL: ICMP logged before a rule denied it"; exit 1; }
echo "ok: ioctl 8 blacklists the peer and its pings stop, unlogged; removal or a lifetime restores them; ioctl 9 lists it"

# Ping by rule: allowed above, denied by the second configuration.
e2e_load $fixtures/rules_b.xml
pings 0
logged action=1 event=307 proto=1 src=$ip_p pkt_src=$ip_p pkt_icmptype=8
[[ $(np socat -t 20 -T 20 - TCP:$ip_f:7101,connect-timeout=20 </dev/null) == tcp-7101 ]]
echo "ok: a configuration denying ICMP echo stops the pings and logs its rule"
grep -P '\bdport=7101\b' $tmp/log.txt && { echo "FAIL: a segment to the allowed TCP port was logged"; exit 1; }
echo "ok: every segment of the allowed connections passed a TCP rule written without Flags"
echo OK

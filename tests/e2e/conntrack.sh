#!/bin/bash
# The stateful filter of qva_filter on real traffic.
#
#   +---------------------------- $ns_f ----+        +------------ $ns_p ----+
#   | qva_filter --hooks nfqueue            |        |                       |
#   | listeners, clients   qvaf0 198.18.25.1 |--veth--| qvap0 198.18.25.2     |
#   +----------------------------------------+        | nmap, scapy, clients |
#                                                     +-----------------------+
#
# TCP and UDP stateful inspection and logging on, short time-outs, no packet rules:
#   connections open both ways; the peer's nmap ACK scan finds every port filtered (unfiltered with
#   TCP inspection off), FIN and NULL scans draw no reset and log 101; a bare ACK logs 100 even in
#   cold start, where a data segment of an unknown connection is picked up;
#   a reply to this host's UDP query passes 1.5 s late, an unsolicited datagram never reaches its
#   listener and logs 121, a DHCP answer (67 -> 68) does, pings pass;
#   the connection list (ioctl 51) agrees with ss, closed connections leave within 2 s and a clean-up,
#   idle ones after TIMEOUTESTAB, a new image keeps the entries of uninspected connections;
#   IncomingConnectionLimit 3 refuses a fourth connection (114) until one is freed.
# Then conn_probe ($CONN_PROBE) runs the module in place of qva_filter with a stand-in stream
# inspection that asks for a reset on "RESETME": both sockets get ECONNRESET from resets that tshark
# accepts (captured in the peer and on lo), the connection's packets log 138; with tcpSilentRst only
# the local socket is reset. Its dynamic rule admits one connection to a port the rules deny.
# usage: conntrack.sh QVA_FILTER QVC QVFC E2E_PROBE
QVA_FILTER=$1 QVC=$2 QVFC=$3 PROBE=$4
source "$(dirname "$0")/lib.sh"
e2e_need ip iptables socat tcpdump nmap nping tshark ss
e2e_scapy

conf() { # conf NAME COLDSTART_MS TCP_INSPECT [extra InterfaceConfig attributes]
	cat >$tmp/$1.xml <<EOF
<?xml version="1.0"?>
<fset>
 <SystemSetting name="agentPort" value="4118"/>
 <SystemSetting name="firewallEnabled" value="true"/>
 <SystemSetting name="TIMEOUTESTAB" value="${estab_ms:-8000}"/>
 <SystemSetting name="TIMEOUTLASTACK" value="4000"/>
 <SystemSetting name="TIMEOUTUDP" value="${udp_ms:-3000}"/>
 <SystemSetting name="TIMEOUTCONNCLEANUP" value="300"/>
 <SystemSetting name="TIMEOUTCOLDSTART" value="$2"/>
 <SystemSetting name="TIMEOUTBOOTSTART" value="0"/>
 <InterfaceConfig interface="0" EnableTCPStatefulInspection="$3" EnableTCPStatefulLogging="true"
   EnableUDPStatefulInspection="true" EnableUDPStatefulLogging="true" $4/>
 <PacketEngine>
  <PacketFilter type="1" id="9" protocol="17" frameType="2048" priority="4" filterAction="2" packetDirection="1">
   <DestInfo ports="9"/>
  </PacketFilter>
 </PacketEngine>
</fset>
EOF
}
conf warm 0 true 'IncomingConnectionLimit="3"'
conf cold 600000 true
conf off 0 false
# The rules of warm, with entries that stay while idle for far longer than a loaded machine takes
# between opening a connection and reading the list after an install.
estab_ms=120000 udp_ms=120000 conf steady 0 true 'IncomingConnectionLimit="3"'

e2e_pair 25
e2e_start_filter
filter_pid=$e2e_pid
e2e_load $tmp/warm.xml
QVA_DEVDIR=$tmp $PROBE log >$tmp/log.txt 2>$tmp/log.err &
log_pid=$!
pids+=($log_pid)
conns() { QVA_DEVDIR=$tmp $PROBE conns "$@"; }
# logged STATUS PATTERN: a record with that status whose line matches, within 10 s (more on a loaded
# machine: the verdict, and the reader's taking of the record, lag there).
logged() { wait_for 100 grep -qE "status=$1 .*$2" $tmp/log.txt || { echo "FAIL: no record $*"; tail $tmp/log.txt; return 1; }; }
count_logged() { grep -cE "status=$1 .*$2" $tmp/log.txt || true; }

# (-t 30: the client's input ends at once, after which socat waits 0.5 s by default for the answer,
# less than a loaded machine may take to start the shell that echoes it.)
e2e_bg $ns_f socat -t 30 TCP-LISTEN:7301,reuseaddr,fork SYSTEM:"echo tcp-in"
e2e_bg $ns_p socat -t 30 TCP-LISTEN:7302,reuseaddr,fork SYSTEM:"echo tcp-out"
e2e_listening $ns_f tcp 7301
e2e_listening $ns_p tcp 7302

# 1. Connections open both ways.
# (Handshakes wait for the filter's verdicts, and the server's answer for a fork and an exec: seconds
# on a loaded machine. -t: after its own input's end a client waits that long for the answer, 0.5 s
# unless set.)
[[ $(np socat -t 20 -T 20 - TCP:$ip_f:7301,connect-timeout=20 </dev/null) == tcp-in ]]
[[ $(nf socat -t 20 -T 20 - TCP:$ip_p:7302,connect-timeout=20 </dev/null) == tcp-out ]]
echo "ok: TCP both ways"

# 2. Scans from the peer: ACK scan all filtered; FIN and NULL scans draw no reset and log 101.
e2e_bg $ns_p tcpdump --immediate-mode -i qvap0 -n -U -w $tmp/scan.pcap "tcp and src host $ip_f" 2>$tmp/tcpdump.err
wait_for 300 grep -q "listening on" $tmp/tcpdump.err
out=$(np nmap -n -Pn -sA -p 7301,7303,22 --max-retries 1 --host-timeout 20s $ip_f)
echo "$out" | grep -E '^[0-9]+/tcp'
[[ $(echo "$out" | grep -cE '^[0-9]+/tcp +filtered') == 3 ]]
logged 100 "src=$ip_p"
for scan in -sF -sN; do np nmap -n -Pn $scan -p 7301,7303 --max-retries 1 --host-timeout 20s $ip_f >/dev/null; done
logged 101 "tcpflags=0x01"
logged 101 "tcpflags=0x00"
# A reset the host's stack sent would follow the filter's verdict on what drew it: the verdicts given,
# the capture gets half a second for what they let out.
e2e_quiet=1 wait_for 100 e2e_judged || echo "note: packets still wait in the filter's queues" >&2
sleep 0.5
kill -INT $e2e_pid; wait $e2e_pid || true
rst=$(tshark -r $tmp/scan.pcap -Y "tcp.flags.reset == 1" 2>/dev/null | wc -l)
echo "resets seen by the scanning peer: $rst"
((rst == 0))
echo "ok: scans"

# ACK scan with TCP inspection off: the host's own resets come back, every port unfiltered.
e2e_load $tmp/off.xml
out=$(np nmap -n -Pn -sA -p 7301,7303 --max-retries 1 --host-timeout 20s $ip_f)
[[ $(echo "$out" | grep -cE '^[0-9]+/tcp +unfiltered') == 2 ]]
echo "ok: ACK scan unfiltered with TCP inspection off"

# 3. Cold start: a bare ACK logs 100 all the same; a data segment is picked up as established.
e2e_load $tmp/cold.xml
cat >$tmp/seg.py <<'EOF'
import sys
from scapy.all import IP, TCP, Raw, send
dst, sport, flags = sys.argv[1], int(sys.argv[2]), sys.argv[3]
p = IP(dst=dst) / TCP(sport=sport, dport=7301, flags=flags, seq=1000, ack=2000)
if "P" in flags:
    p = p / Raw(b"data")
send(p, verbose=False)
EOF
e2e_hold_resets -A np # the peer's stack would reset the stray segments
np $PY $tmp/seg.py $ip_f 45001 A
logged 100 "sport=45001"
# The host's stack never sees the stray segment (dropped in INPUT, after the filter's hook in
# PREROUTING), so no reset of its own closes the connection before the probe looks at it.
nf iptables -w -I INPUT -p tcp --sport 45002 -j DROP
np $PY $tmp/seg.py $ip_f 45002 PA
# Picked up as established.
wait_for 100 sh -c "QVA_DEVDIR=$tmp $PROBE conns | grep -qE 'remote=$ip_p:45002 state=(3 list=1|7 list=3)'" ||
	{ echo "FAIL: not picked up as established; the filter's connections:"; QVA_DEVDIR=$tmp $PROBE conns; tail -5 $tmp/host.log; exit 1; }
nf iptables -w -D INPUT -p tcp --sport 45002 -j DROP
[[ $(count_logged 100 "sport=45002") == 0 ]]
e2e_load $tmp/warm.xml
np $PY $tmp/seg.py $ip_f 45003 PA
logged 100 "sport=45003"
e2e_hold_resets -D np
echo "ok: cold start"

# 4. UDP: a late reply passes, an unsolicited datagram does not, DHCP answers do; pings pass.
cat >$tmp/udp_echo.py <<'EOF'
import socket, sys, time
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
s.bind(("0.0.0.0", 5300))
print("ready", flush=True)
while True:
    d, a = s.recvfrom(2048)
    time.sleep(1.5)
    s.sendto(d, a)
EOF
e2e_bg $ns_p $PY -u $tmp/udp_echo.py >$tmp/udp_echo.txt
wait_for 100 grep -q ready $tmp/udp_echo.txt
cat >$tmp/udp_ask.py <<'EOF'
import socket, sys
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
# The reply comes 1.5 s after the query; only a reply the filter dropped runs into this bound.
s.settimeout(60)
s.sendto(b"query", (sys.argv[1], 5300))
try:
    print(s.recvfrom(2048)[0].decode())
except socket.timeout:
    print("no reply within 60 s")
EOF
e2e_bg $ns_f $PY $tmp/udp_ask.py $ip_p >$tmp/udp_ask.txt
asker=$e2e_pid
# 100 lookups (and their clean-ups) between query and reply.
nf $PY -c "
import socket, time
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
for i in range(100):
    s.sendto(b'x', ('$ip_p', 5999)); time.sleep(0.01)"
wait $asker || true
[[ $(cat $tmp/udp_ask.txt) == query ]] || { echo "FAIL: the late UDP reply: $(cat $tmp/udp_ask.txt)"; exit 1; }
e2e_bg $ns_f socat -u UDP-RECV:5400 OPEN:$tmp/udp5400,creat,append
e2e_bg $ns_f socat -u UDP-RECV:68 OPEN:$tmp/udp68,creat,append
e2e_listening $ns_f udp 5400 68
echo unsolicited | np socat -u - UDP:$ip_f:5400,sourceport=5401
echo dhcp | np socat -u - UDP:$ip_f:68,sourceport=67
logged 121 "dport=5400"
wait_for 100 test -s $tmp/udp68
sleep 0.3
[[ ! -s $tmp/udp5400 ]]
# (tried again: nping counts the replies that came within its second; verdicts may take longer)
within 30 sh -c "ip netns exec $ns_p nping --icmp -c 1 $ip_f | grep -q 'Rcvd: 1 '"
echo "ok: UDP and ICMP"

# 5. The connection list against ss: established entries, then closed and idle ones leave.
e2e_bg $ns_p socat TCP-LISTEN:7303,reuseaddr,fork EXEC:"sleep 600"
e2e_listening $ns_p tcp 7303
holders=()
held_from=${EPOCHREALTIME/./} # the three send nothing after their handshakes, which come after this
for i in 1 2 3; do
	e2e_bg $ns_f socat -u TCP:$ip_p:7303 -
	holders+=($e2e_pid)
done
wait_for 100 sh -c "[ \$(ip netns exec $ns_f ss -tanH state established '( dport = :7303 )' | wc -l) = 3 ]"
from_ss=$(nf ss -tnH state established "( dport = :7303 )" | awk '{print $3 " " $4}' | sort)
from_list=$(conns | grep 'state=3 list=1' | grep -E "remote=$ip_p:7303 " |
	sed -E 's/.*local=([^ ]+) remote=([^ ]+).*/\1 \2/' | sort)
echo "ss: "$from_ss
echo "list: "$from_list
[[ -n $from_ss && $from_ss == "$from_list" ]] ||
	{ echo "FAIL: the list is not ss; the filter's entries to 7303:"; conns | grep -E "remote=$ip_p:7303 "; exit 1; }
conns 0 | grep -q "len=16"
closed=$(nf ss -tnHp state established "( dport = :7303 )" | awk -v p="pid=${holders[0]}," 'index($0, p) { print $3 }')
[[ -n $closed ]] || { echo "FAIL: no connection of socat ${holders[0]} in ss"; exit 1; }
e2e_kill TERM ${holders[0]}
wait ${holders[0]} 2>/dev/null || true
t0=$(date +%s%N)
# Closed entries go at the connection timer's next run; its first comes 20.1 to 30.3 s after the
# filter started, which an unloaded machine reaches before this point. The two left idle may go at
# the same run where they have been idle for TIMEOUTESTAB (8 s) by then (a loaded machine gets here
# later), never before.
wait_for 350 sh -c "! QVA_DEVDIR=$tmp $PROBE conns | grep -q 'local=$closed remote=$ip_p:7303 '"
idle=$(conns | grep -c "remote=$ip_p:7303 " || true)
echo "closed connection ($closed) left the list after $(( ($(date +%s%N) - t0) / 1000000 )) ms; $idle idle ones listed"
((idle == 2 || ${EPOCHREALTIME/./} - held_from >= 8000000)) ||
	{ echo "FAIL: idle connections left the list before 8 s"; conns; exit 1; }
# The two left idle go after TIMEOUTESTAB (8 s).
wait_for 150 sh -c "[ \$(QVA_DEVDIR=$tmp $PROBE conns | grep -c 'remote=$ip_p:7303 ') = 0 ]"
echo "ok: connection list"

# 6. A new image keeps the entries of connections it does not inspect, TCP and UDP (a close that comes
# after it still finds its entry). Under warm's time-outs (8 s, 3 s) a loaded machine let both idle
# entries go before the list was read, whatever the install did: the image installed first, and
# again as the new one, keeps idle entries for two minutes. (Tried up to three times all the same.)
$QVC -r -c $tmp/steady.xml -o $tmp/image.bin >$tmp/qvc.log 2>&1 || { cat $tmp/qvc.log; exit 1; }
e2e_install $tmp/image.bin
for attempt in 1 2 3; do
	e2e_bg $ns_f socat -u TCP:$ip_p:7303 -
	wait_for 150 sh -c "QVA_DEVDIR=$tmp $PROBE conns | grep -q 'remote=$ip_p:7303 state=3 list=1'" ||
		{ echo "FAIL: no established TCP entry to $ip_p:7303"; conns; exit 1; }
	echo q | nf socat -u - UDP:$ip_p:5300,sourceport=5555
	wait_for 150 sh -c "QVA_DEVDIR=$tmp $PROBE conns | grep -q 'proto=17 .*:5555 '" ||
		{ echo "FAIL: no UDP entry from port 5555"; conns; exit 1; }
	e2e_install $tmp/image.bin
	conns >$tmp/after_image.txt
	grep -E 'proto=6 .*remote=.*:7303 ' $tmp/after_image.txt | grep -q 'state=3 list=1' &&
		grep -q 'proto=17 .*:5555 .*list=0' $tmp/after_image.txt && break
	echo "after the new image (try $attempt):"
	cat $tmp/after_image.txt
	((attempt < 3)) || { echo "FAIL: after the new image"; exit 1; }
done
echo "ok: new image"

# 7. IncomingConnectionLimit 3: the fourth connection from the peer gets no SYN-ACK (114) until one
# of the three is freed.
e2e_bg $ns_f socat TCP-LISTEN:7304,reuseaddr,fork EXEC:"sleep 600"
e2e_listening $ns_f tcp 7304
holders=()
for i in 1 2 3; do
	e2e_bg $ns_p socat -u TCP:$ip_f:7304 -
	holders+=($e2e_pid)
done
wait_for 100 sh -c "[ \$(ip netns exec $ns_p ss -tanH state established '( dport = :7304 )' | wc -l) = 3 ]"
! np socat -u TCP:$ip_f:7304,connect-timeout=2 - </dev/null 2>/dev/null || { echo "FAIL: fourth connected"; exit 1; }
logged 114 "dport=7304"
e2e_kill TERM ${holders[0]}
wait ${holders[0]} 2>/dev/null || true
wait_for 100 sh -c "[ \$(QVA_DEVDIR=$tmp $PROBE conns | grep -c 'local=$ip_f:7304 ') = 2 ]"
e2e_bg $ns_p socat -u TCP:$ip_f:7304 -
wait_for 100 sh -c "[ \$(ip netns exec $ns_p ss -tanH state established '( dport = :7304 )' | wc -l) = 3 ]"
echo "ok: incoming limit"

# 8. Resets asked for by stream inspection, and a dynamic rule (conn_probe in place of qva_filter).
[[ -n $CONN_PROBE ]] || { echo "OK (no conn_probe)"; exit 0; }
kill $log_pid # the filter does not unload while its device is open
wait $log_pid 2>/dev/null || true
kill $filter_pid
wait_for 300 sh -c "! kill -0 $filter_pid 2>/dev/null" ||
	{ echo "qva_filter did not end after SIGTERM; its last words: $(tail -n 3 $tmp/host.log)"; kill -9 $filter_pid; }
wait $filter_pid 2>/dev/null || true
wait_for 100 sh -c "! ip netns exec $ns_f iptables -w -t mangle -S PREROUTING | grep -q NFQUEUE"
probe_conf() { # probe_conf NAME SILENT
	cat >$tmp/$1.xml <<EOF
<?xml version="1.0"?>
<fset>
 <SystemSetting name="agentPort" value="4118"/>
 <SystemSetting name="firewallEnabled" value="true"/>
 <SystemSetting name="TIMEOUTCOLDSTART" value="0"/>
 <SystemSetting name="tcpSilentRst" value="$2"/>
 <InterfaceConfig interface="0" EnableTCPStatefulInspection="true" EnableTCPStatefulLogging="true"/>
 <conType ctype="1" port="7400" tcp="1" inbound="1"/>
 <PacketEngine>
  <PacketFilter type="1" id="78" protocol="6" frameType="2048" priority="4" filterAction="2" packetDirection="1">
   <DestInfo ports="7500"/>
  </PacketFilter>
 </PacketEngine>
</fset>
EOF
	$QVC -r -c $tmp/$1.xml -o $tmp/$1.bin >$tmp/qvc.log 2>&1 || { cat $tmp/qvc.log; return 1; }
}
probe_conf loud false
probe_conf silent true
cat >$tmp/server.py <<'EOF'
import socket
s = socket.socket()
s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
s.bind(("0.0.0.0", 7400))
s.listen()
print("ready", flush=True)
c, _ = s.accept()
# The reset comes after the client's second segment and the filter's verdict on it, both of which
# lag on a loaded machine; the bound is for a reset that never comes.
c.settimeout(30)
try:
    while c.recv(100):
        pass
    print("eof", flush=True)
except ConnectionResetError:
    print("reset", flush=True)
except socket.timeout:
    print("timeout", flush=True)
EOF
cat >$tmp/client.py <<'EOF'
import socket, sys, time
s = socket.create_connection((sys.argv[1], 7400), timeout=20)
s.sendall(b"hello")
time.sleep(0.3)
s.sendall(b"RESETME")
s.settimeout(float(sys.argv[2]))
try:
    print("eof" if not s.recv(100) else "data", flush=True)
except ConnectionResetError:
    print("reset", flush=True)
except socket.timeout:
    print("timeout", flush=True)
EOF
checks="-o ip.check_checksum:TRUE -o tcp.check_checksum:TRUE"
# conn_probe ends by itself after the seconds given: far more than a round takes on a loaded machine
# (where 30 s ran out before the second connection to the dynamic rule's port, which then met no
# filter at all); each round ends it.
for mode in loud silent; do
	e2e_bg $ns_f $CONN_PROBE $tmp/$mode.bin 600 7500 >$tmp/probe_$mode.log 2>&1
	probe=$e2e_pid
	wait_for 200 grep -q filtering $tmp/probe_$mode.log || { cat $tmp/probe_$mode.log; exit 1; }
	e2e_bg $ns_p tcpdump --immediate-mode -i qvap0 -n -U -w $tmp/peer_$mode.pcap "tcp port 7400" 2>$tmp/td1.err
	td1=$e2e_pid
	e2e_bg $ns_f tcpdump --immediate-mode -i lo -n -U -w $tmp/lo_$mode.pcap "tcp port 7400" 2>$tmp/td2.err
	td2=$e2e_pid
	wait_for 300 grep -q "listening on" $tmp/td1.err
	wait_for 300 grep -q "listening on" $tmp/td2.err
	e2e_bg $ns_f $PY -u $tmp/server.py >$tmp/server_$mode.txt
	server=$e2e_pid
	wait_for 100 grep -q ready $tmp/server_$mode.txt
	# The reset to the peer must come in the loud mode (20 s for it), must not in the silent one.
	client=$(np $PY $tmp/client.py $ip_f $([[ $mode == loud ]] && echo 20 || echo 4))
	wait $server || true
	# The resets in the captures before they end (tcpdump may lag behind on a loaded machine), then a
	# second more for those the silent mode must not send.
	e2e_captured $tmp/lo_$mode.pcap 1 "src host $ip_p and tcp[tcpflags] & tcp-rst != 0" || true
	[[ $mode == silent ]] || e2e_captured $tmp/peer_$mode.pcap 1 "src host $ip_f and tcp[tcpflags] & tcp-rst != 0" || true
	sleep 1
	kill -INT $td1 $td2
	wait $td1 $td2 2>/dev/null || true
	peer_rst=$(tshark -r $tmp/peer_$mode.pcap $checks -Y "tcp.flags.reset == 1 && tcp.checksum.status == 1 && ip.checksum.status == 1 && ip.src == $ip_f" 2>/dev/null | wc -l)
	lo_rst=$(tshark -r $tmp/lo_$mode.pcap $checks -Y "tcp.flags.reset == 1 && tcp.checksum.status == 1 && ip.checksum.status == 1 && ip.src == $ip_p" 2>/dev/null | wc -l)
	echo "$mode: client $client, server $(tail -1 $tmp/server_$mode.txt), resets to the peer $peer_rst, to this host $lo_rst"
	grep -q "log status=138" $tmp/probe_$mode.log
	[[ $(tail -1 $tmp/server_$mode.txt) == reset ]]
	((lo_rst >= 1))
	if [[ $mode == loud ]]; then
		[[ $client == reset ]] && ((peer_rst >= 1))
		# The dynamic rule: one connection to the denied port, no second one.
		e2e_bg $ns_f socat -t 30 TCP-LISTEN:7500,reuseaddr,fork SYSTEM:"echo drule"
		e2e_listening $ns_f tcp 7500
		[[ $(np socat -t 20 -T 20 - TCP:$ip_f:7500,connect-timeout=20 </dev/null) == drule ]]
		kill -0 $probe || { echo "FAIL: conn_probe ended early"; cat $tmp/probe_$mode.log; exit 1; }
		! np socat -T 2 - TCP:$ip_f:7500,connect-timeout=2 </dev/null 2>/dev/null || { echo "FAIL: second drule connection"; exit 1; }
	else
		[[ $client != reset ]] && ((peer_rst == 0))
	fi
	kill $probe
	wait $probe 2>/dev/null || true
	wait_for 100 sh -c "! ip netns exec $ns_f iptables -w -t mangle -S PREROUTING | grep -q NFQUEUE"
done
echo "ok: resets on request and the dynamic rule"
echo OK

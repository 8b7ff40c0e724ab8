#!/bin/bash
# IPv6 is judged like IPv4: the filter host's queues take both families. With rules for IPv6 only
# (frameType 34525) denying UDP port 7300 and TCP port 7302, and stateful TCP inspection:
#   of the peer's datagrams over IPv6 none reaches 7300, all reach 7301; a TCP connection to 7302
#   fails, one to 7303 opens (the filter host's SYN-ACK goes out through the queue); nmap's IPv6 ACK
#   scan finds the ports filtered; ping6 works (neighbour discovery passes the filter both ways).
# usage: ipv6.sh QVA_FILTER QVC QVFC E2E_PROBE
QVA_FILTER=$1 QVC=$2 QVFC=$3 PROBE=$4
source "$(dirname "$0")/lib.sh"
e2e_need ip iptables ip6tables nmap

e2e_pair 58
e2e_pair6 58
e2e_start_filter
{
	e2e_fset_head 'EnableTCPStatefulInspection="true"'
	cat <<'EOF2'
 <PacketEngine>
  <PacketFilter type="1" id="7300" protocol="17" frameType="34525" filterAction="2" packetDirection="1">
   <DestInfo ports="7300"/>
  </PacketFilter>
  <PacketFilter type="1" id="7302" protocol="6" frameType="34525" filterAction="2" packetDirection="1">
   <DestInfo ports="7302"/>
  </PacketFilter>
 </PacketEngine>
</fset>
EOF2
} >$tmp/v6.xml
e2e_load $tmp/v6.xml
e2e_check "the IPv6 chains are in place" sh -c "ip netns exec $ns_f ip6tables -w -t mangle -S PREROUTING | grep -q -- '-j $e2e_chain_in\$'"

pings6() { np ping -6 -c 2 -W 10 $ip6_f >/dev/null; }
e2e_check "ping6 works through the filter" pings6

# UDP counted by listeners on the filter host until the sender's datagrams are judged (then what
# waits in their sockets too), not for a fixed time: the sender's start and the filter's verdicts
# take seconds on a loaded machine.
e2e_bg $ns_f /usr/bin/python3 -c '
import os, socket, sys, time
socks = []
for p in (7300, 7301):
    s = socket.socket(socket.AF_INET6, socket.SOCK_DGRAM); s.bind(("::", p)); s.setblocking(False); socks.append(s)
print("listening", file=sys.stderr, flush=True)
got = [0, 0]; end = time.time() + 300
def drain():
    for i, s in enumerate(socks):
        try:
            while True:
                s.recv(2048); got[i] += 1
        except BlockingIOError:
            pass
while not os.path.exists(sys.argv[1]) and time.time() < end:
    drain()
    time.sleep(0.01)
drain()
print(*got)' $tmp/udp6.stop >$tmp/udp6.count 2>$tmp/udp6.err
rx=$e2e_pid
wait_for 50 grep -q listening $tmp/udp6.err
np /usr/bin/python3 -c '
import socket, sys
s = socket.socket(socket.AF_INET6, socket.SOCK_DGRAM)
for i in range(5):
    for p in (7300, 7301): s.sendto(b"datagram %d" % i, (sys.argv[1], p))' $ip6_f
e2e_quiet=1 wait_for 100 e2e_judged || echo "note: packets still wait in the filter's queues"
touch $tmp/udp6.stop
wait $rx || true
read denied allowed <$tmp/udp6.count
echo "UDP over IPv6: 7300 received $denied, 7301 $allowed"
e2e_check "no IPv6 datagram reached the denied port" test "$denied" = 0
e2e_check "IPv6 datagrams reach the allowed port" test "$allowed" = 5

e2e_bg $ns_f /usr/bin/python3 -c '
import socket, threading
def serve(p):
    s = socket.socket(socket.AF_INET6); s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    s.bind(("::", p)); s.listen(16)
    while True: s.accept()[0].close()
for p in (7302, 7303): threading.Thread(target=serve, args=(p,)).start()'
wait_for 50 sh -c "ip netns exec $ns_f ss -H -ltn6 sport = :7303 | grep -q ."
connects6() {
	np /usr/bin/python3 -c "
import socket, sys
try: socket.create_connection(('$ip6_f', $1), timeout=5).close()
except OSError: sys.exit(1)"
}
refused6() { ! connects6 "$@"; }
e2e_check "a TCP connection over IPv6 to the denied port fails" refused6 7302
e2e_check "a TCP connection over IPv6 to another port opens" connects6 7303
out=$(np nmap -6 -n -Pn -sA -p 7304,7305 --max-retries 1 --host-timeout 20s $ip6_f | grep -E '^[0-9]+/tcp')
echo "IPv6 ACK scan:" $out
e2e_check "stateful inspection judges IPv6 (ACK scan filtered)" test "$(echo "$out" | grep -cE '^[0-9]+/tcp +filtered')" = 2
exit $e2e_failures

#!/usr/bin/env bash
# Makes the capture fixtures of capture_replay_test: real TCP conversations between two network
# namespaces (this host 198.18.0.1, the peer 198.18.0.2 serving port 80), caught by tcpdump on this
# host's side. veth leaves checksums to offload, so scapy fills them in afterwards. Run by hand (root);
# the fixtures are checked in.
#   normal.pcap        connect, "ping", "pong", both sides close one after the other
#   reset.pcap         the peer answers "ping" by closing with SO_LINGER 0: a RST
#   simultaneous.pcap  both sides close before either has seen the other's FIN: the peer's FIN
#                      waits in a token-bucket queue behind two datagrams
set -euo pipefail
out=$(cd "$(dirname "$0")" && pwd)
A=qvcap_a B=qvcap_b
work=$(mktemp -d)
cleanup() { ip netns del $A 2>/dev/null || true; ip netns del $B 2>/dev/null || true; rm -rf "$work"; }
trap cleanup EXIT
cleanup
mkdir -p "$work"
ip netns add $A
ip netns add $B
ip link add vca netns $A type veth peer name vcb netns $B
ip -n $A addr add 198.18.0.1/24 dev vca
ip -n $B addr add 198.18.0.2/24 dev vcb
ip -n $A link set vca up
ip -n $B link set vcb up
ip -n $A link set lo up
ip -n $B link set lo up

server() {  # $1: mode
  ip netns exec $B /usr/bin/python3 - "$1" <<'PY' &
import socket, struct, sys
mode = sys.argv[1]
s = socket.socket()
s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
s.bind(("198.18.0.2", 80)); s.listen(1)
c, _ = s.accept()
data = c.recv(100)
if mode == "normal":
    c.sendall(b"pong")
    while c.recv(100):
        pass
    c.close()
elif mode == "reset":
    c.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
    c.close()
else:
    # Empty the token bucket, then close: our FIN leaves only after the client's FIN has arrived.
    u = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    for _ in range(2):
        u.sendto(b"u" * 1400, ("198.18.0.1", 9))
    c.shutdown(socket.SHUT_WR)
    while c.recv(100):
        pass
    c.close()
PY
  sleep 0.5
}

client() {  # $1: mode
  ip netns exec $A /usr/bin/python3 - "$1" <<'PY'
import socket, sys, time
mode = sys.argv[1]
c = socket.create_connection(("198.18.0.2", 80))
c.sendall(b"ping")
if mode == "normal":
    c.recv(100)
    time.sleep(0.1)
    c.shutdown(socket.SHUT_WR)
    while c.recv(100):
        pass
elif mode == "reset":
    try:
        c.recv(100)
    except ConnectionResetError:
        pass
else:
    time.sleep(0.01)
    c.shutdown(socket.SHUT_WR)
    while c.recv(100):
        pass
c.close()
PY
}

capture() {  # $1: mode
  ip netns exec $A tcpdump --immediate-mode -i vca -U -w "$work/$1.raw" 'tcp port 80' 2>/dev/null &
  local dump=$!
  sleep 1
  server "$1"
  client "$1"
  wait %server 2>/dev/null || true
  sleep 2.5
  kill $dump
  wait $dump 2>/dev/null || true
  /usr/bin/python3 - "$work/$1.raw" "$out/$1.pcap" <<'PY'
import sys
from scapy.all import rdpcap, wrpcap, IP, TCP
frames = []
for p in rdpcap(sys.argv[1]):
    del p[IP].chksum
    del p[TCP].chksum
    q = p.__class__(bytes(p))
    q.time = p.time
    frames.append(q)
wrpcap(sys.argv[2], frames)
PY
}

capture normal
capture reset
ip netns exec $B tc qdisc add dev vcb root tbf rate 8kbit burst 1600 latency 5s
capture simultaneous
ip netns exec $B tc qdisc del dev vcb root
for f in normal reset simultaneous; do
  echo "== $f"
  tshark -r "$out/$f.pcap" -o tcp.relative_sequence_numbers:FALSE 2>/dev/null
done

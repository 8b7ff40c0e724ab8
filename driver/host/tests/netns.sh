#!/bin/bash
# qva_filter's nfqueue hooks on real traffic between two network namespaces.
#
#   +------------------------------+          +------------------------------+
#   | $ns_f (filter host)          |          | $ns_p (peer)                 |
#   |  qva_filter --hooks nfqueue  |          |  ping, socat, tcpdump        |
#   |  qvaf0 198.18.7.1/24  -------+---veth---+-------  qvap0 198.18.7.2/24  |
#   +------------------------------+          +------------------------------+
#
# Checks: ping, TCP and UDP from the peer pass with no configuration and the queue rules count
# them; ioctl 4 lists qvaf0 with the name, MAC and MTU that `ip -j link` shows; with the host
# killed, traffic stops (the queues have no bypass), and flows again once the dead filter's chains
# are removed by hand as docs/operations.md says; the coordination pulse reaches the peer as protocol
# 99 and its HMAC is the one openssl computes.
# usage: netns.sh QVA_FILTER QVA_IFACES PULSE_PROBE
set -e

qva_filter=$1 qva_ifaces=$2 pulse_probe=$3
if [[ $(id -u) -ne 0 ]]; then
	echo "SKIP: needs root for network namespaces"
	exit 77
fi
for tool in ip iptables socat tcpdump openssl nping; do
	command -v $tool >/dev/null || { echo "SKIP: no $tool"; exit 77; }
done

ns_f=qvaf-$$ ns_p=qvap-$$
pids=()
namespaces=($ns_f $ns_p)
source "$(dirname "$0")/netns_lib.sh"
nf() { ip netns exec $ns_f "$@"; }
np() { ip netns exec $ns_p "$@"; }
queued() { nf iptables -w -t mangle -L QVA_FILTER_IN_$host -v -x -n | awk '/NFQUEUE/ {print $1}'; }
# pings N: N of the peer's echo requests answered within nping's time; answers that must come are
# tried up to five times, as a loaded machine's verdicts can come after nping stopped waiting.
pings() { np nping --icmp -c $1 --delay 200ms 198.18.7.1 | grep -q "Rcvd: $1 "; }
answered() { for try in 1 2 3 4 5; do pings $1 && return 0; done; return 1; }

ip netns add $ns_f
ip netns add $ns_p
ip link add qvaf0 netns $ns_f type veth peer name qvap0 netns $ns_p
nf ip addr add 198.18.7.1/24 dev qvaf0
np ip addr add 198.18.7.2/24 dev qvap0
nf ip link set qvaf0 up mtu 1400
np ip link set qvap0 up mtu 1400
nf ip link set lo up
np ip link set lo up

ip netns exec $ns_f env QVA_DEVDIR=$tmp $qva_filter --hooks nfqueue --queues 2 >$tmp/host.log 2>&1 &
pids+=($!)
host=$!
wait_for 50 test -S $tmp/qva
wait_for 50 sh -c "ip netns exec $ns_f iptables -w -t mangle -S PREROUTING | grep -q QVA_FILTER_IN_$host"

# Ping, TCP and UDP of the peer pass and are counted by the queue rule.
before=$(queued)
answered 3
ip netns exec $ns_f socat -T 5 TCP-LISTEN:7001,reuseaddr SYSTEM:'echo tcp-ok' &
pids+=($!)
wait_for 50 sh -c "ip netns exec $ns_f ss -ltn | grep -q 7001"
[[ $(np socat -T 5 - TCP:198.18.7.1:7001 </dev/null) == tcp-ok ]]
ip netns exec $ns_f socat -T 5 UDP-RECVFROM:7002 SYSTEM:'echo udp-ok' &
pids+=($!)
wait_for 50 sh -c "ip netns exec $ns_f ss -lun | grep -q 7002"
[[ $(echo hi | np socat -T 2 - UDP:198.18.7.1:7002) == udp-ok ]]
after=$(queued)
echo "queued inbound packets: $before -> $after"
((after >= before + 7))

# The interface table as ip sees it.
want=$(nf ip -j link show qvaf0 | /usr/bin/python3 -c 'import json,sys; l=json.load(sys.stdin)[0]; print(l["ifname"], l["address"], l["mtu"])')
got=$(nf env QVA_DEVDIR=$tmp $qva_ifaces | awk '$2 == "qvaf0" {print $2, $3, $4}')
echo "interface: ip '$want' module '$got'"
[[ -n $got && $got == "$want" ]]

# Killing the host leaves the rules behind: the host is closed until they are removed.
kill -9 $host
wait $host 2>/dev/null || true
np nping --icmp -c 2 --delay 200ms 198.18.7.1 | grep -q "Rcvd: 0"
for t in iptables ip6tables; do
	nf $t -w -t mangle -D PREROUTING ! -i lo -j QVA_FILTER_IN_$host
	nf $t -w -t mangle -D POSTROUTING ! -o lo -j QVA_FILTER_OUT_$host
done
answered 2

# Coordination pulses toward the peer, checked with openssl.
secret=00112233445566778899aabbccddeeff
# The capture starts before the pulses and ends once it holds them (tcpdump lags behind on a loaded
# machine, and what it has not written when stopped is lost).
ip netns exec $ns_p tcpdump --immediate-mode -i qvap0 -n -U -w $tmp/pulse.pcap 'ip proto 99' 2>$tmp/pulse.err &
pids+=($!)
wait_for 300 grep -q "listening on" $tmp/pulse.err || { echo "FAIL: tcpdump did not start: $(cat $tmp/pulse.err)"; exit 1; }
nf $pulse_probe qvaf0 198.18.7.2 $secret 12
wait_for 300 sh -c "[ \$(tcpdump -r $tmp/pulse.pcap -n 2>/dev/null | wc -l) -ge 1 ]" || true
kill ${pids[-1]} 2>/dev/null || true
wait ${pids[-1]} 2>/dev/null || true
np tcpdump -r $tmp/pulse.pcap -n -x 2>/dev/null >$tmp/pulse.txt
/usr/bin/python3 - $tmp/pulse.pcap $secret <<'EOF'
import subprocess, sys
from scapy.all import rdpcap, IP
pkts = [p for p in rdpcap(sys.argv[1]) if IP in p and p[IP].proto == 99]
assert len(pkts) >= 1, "no pulse seen"
for p in pkts:
    ip = p[IP]
    body = bytes(ip.payload)
    assert ip.src == "169.254.7.2" and ip.ttl == 14 and len(body) == 44, (ip.src, ip.ttl, len(body))
    mac = subprocess.run(["openssl", "dgst", "-sha1", "-mac", "HMAC", "-macopt", "hexkey:" + sys.argv[2]],
                         input=body[:24], capture_output=True, check=True).stdout.split()[-1].decode()
    assert mac == body[24:].hex(), (mac, body[24:].hex())
print("pulses checked:", len(pkts))
EOF
echo OK

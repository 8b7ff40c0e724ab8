#!/bin/bash
# A reset that the module builds for a denied inbound segment, captured in the peer and checked by
# tshark; then frames handed to the running filter by ioctl 50, seen leaving through the stack.
# usage: reset.sh QVA_FILTER QVC QVFC RESET_PROBE
QVA_FILTER=$1 QVC=$2 QVFC=$3 PROBE=$4
source "$(dirname "$0")/lib.sh"
e2e_need ip iptables tcpdump tshark socat
e2e_scapy 112
fail() {
	echo "FAIL: $*"
	[[ -f $tmp/reset.pcap ]] && tshark -r $tmp/reset.pcap 2>&1 | head -20
	cat $tmp/probe.log $tmp/tcpdump.log 2>/dev/null
	exit 1
}
checks="-o ip.check_checksum:TRUE -o tcp.check_checksum:TRUE -o udp.check_checksum:TRUE"

cat >$tmp/reset.xml <<XML
<?xml version="1.0"?>
<fset>
 <SystemSetting name="agentPort" value="4118"/>
 <SystemSetting name="firewallEnabled" value="true"/>
 <InterfaceConfig interface="0"/>
 <PacketEngine>
  <PacketFilter type="1" id="77" protocol="6" frameType="2048" priority="5" filterAction="2" packetDirection="1">
   <Flags anyFlags="1"/>
   <DestInfo ports="7001"/>
  </PacketFilter>
 </PacketEngine>
</fset>
XML
$QVC -r -c $tmp/reset.xml -o $tmp/reset.bin >$tmp/qvc.log 2>&1 || { cat $tmp/qvc.log; fail "qvc"; }

# Listeners on the denied and an allowed port: a SYN that got through would be answered by the
# kernel with a SYN-ACK, never with a reset of TTL 128.
ip netns exec $ns_f socat TCP-LISTEN:7001,fork,reuseaddr SYSTEM:true >/dev/null 2>&1 &
pids+=($!)
ip netns exec $ns_f socat TCP-LISTEN:7002,fork,reuseaddr SYSTEM:true >/dev/null 2>&1 &
pids+=($!)
e2e_listening $ns_f tcp 7001 7002 || fail "the listeners on 7001 and 7002"

# --- 1. the reset -------------------------------------------------------------------------------
# The probe filters until it is stopped below (600 s only bounds a script that never gets there: a
# loaded machine's tcpdump and connections can take a good part of a minute).
ip netns exec $ns_f $PROBE filter $tmp/reset.bin 600 >$tmp/probe.log 2>&1 &
probe=$!
pids+=($probe)
wait_for 50 grep -q filtering $tmp/probe.log || { cat $tmp/probe.log; fail "probe did not start"; }
ip netns exec $ns_p tcpdump -i qvap0 --immediate-mode -U -n -w $tmp/reset.pcap tcp >$tmp/tcpdump.log 2>&1 &
td=$!
pids+=($td)
wait_for 50 grep -q listening $tmp/tcpdump.log || fail "tcpdump did not start"

connect() {
	np $PY - "$ip_f" "$1" <<'PYEOF'
import socket, sys
s = socket.socket()
s.settimeout(5)
try:
    s.connect((sys.argv[1], int(sys.argv[2])))
    print("connected")
except ConnectionRefusedError:
    print("refused")
except OSError as e:
    print("error", e)
PYEOF
}
[[ $(connect 7002) == connected ]] || fail "allowed port 7002 did not connect"
got=$(connect 7001)
[[ $got == refused ]] || fail "denied port 7001: $got (wanted refused by the module's reset)"
e2e_captured $tmp/reset.pcap 1 "tcp src port 7001 and tcp[tcpflags] & tcp-rst != 0" || true
sleep 0.3
kill -INT $td
wait $td || true
kill -TERM $probe 2>/dev/null || true
wait $probe || true
grep -q "reset rc=0" $tmp/probe.log || { cat $tmp/probe.log; fail "no reset sent by the module"; }

syn=$(tshark -r $tmp/reset.pcap $checks -Y 'tcp.dstport==7001 && tcp.flags.syn==1' -T fields -E separator=, \
	-e ip.src -e ip.dst -e tcp.srcport -e tcp.dstport -e tcp.seq_raw 2>/dev/null | head -1)
rst=$(tshark -r $tmp/reset.pcap $checks -Y 'tcp.srcport==7001 && tcp.flags.reset==1' -T fields -E separator=, \
	-e ip.dst -e ip.src -e tcp.dstport -e tcp.srcport -e tcp.ack_raw -e ip.ttl -e ip.flags.df -e tcp.flags.ack \
	-e ip.checksum.status -e tcp.checksum.status 2>/dev/null | head -1)
echo "SYN   $syn"
echo "reset $rst (addresses and ports as the SYN's, swapped)"
IFS=, read -r s_src s_dst s_sport s_dport s_seq <<<"$syn"
[[ -n $s_seq ]] || fail "no SYN to 7001 captured"
want="$s_src,$s_dst,$s_sport,$s_dport,$((s_seq + 1)),128,1,1,1,1"
[[ $rst == "$want" ]] || fail "reset: got '$rst', wanted '$want'"
# tshark's expert analysis of the module's segments: no errors (a bad checksum is one). The peer's
# own segments are captured before the interface completes their checksums, so they are left out.
expert=$(tshark -r $tmp/reset.pcap $checks -q -z expert,error,tcp.srcport==7001 2>&1)
grep -qi "errors (" <<<"$expert" && { echo "$expert"; fail "tshark reports errors"; }
synack=$(tshark -r $tmp/reset.pcap -Y 'tcp.srcport==7001 && tcp.flags.syn==1' 2>/dev/null | wc -l)
[[ $synack == 0 ]] || fail "a SYN-ACK from the denied port was seen"

# --- 2. ioctl 50 on the running filter ------------------------------------------------------------
# Started here rather than through a function, so that the process killed at the end is the filter.
QVA_DEVDIR=$tmp ip netns exec $ns_f $QVA_FILTER --hooks nfqueue >$tmp/host.log 2>&1 &
pids+=($!)
wait_for 200 test -S $tmp/qva || fail "qva_filter did not start" # (after its hooks: e2e_start_filter's bound)
loaded=
for ((i = 0; i < 30; i++)); do
	QVA_DEVDIR=$tmp $QVFC -l $tmp/reset.bin >$tmp/qvfc.log 2>&1 && { loaded=1; break; }
	sleep 0.2
done
[[ $loaded ]] || { cat $tmp/qvfc.log; fail "configuration not installed"; }
ip netns exec $ns_p socat -u UDP-RECV:9999 OPEN:$tmp/udp.out,creat,append >/dev/null 2>&1 &
pids+=($!)
e2e_listening $ns_p udp 9999 || fail "the peer's receiver on 9999"
ip netns exec $ns_p tcpdump -i qvap0 --immediate-mode -U -n -w $tmp/inject.pcap udp port 9999 >$tmp/tcpdump2.log 2>&1 &
td=$!
pids+=($td)
wait_for 50 grep -q listening $tmp/tcpdump2.log || fail "tcpdump did not start"
frame() { $PY -c "from scapy.all import *; print(raw($1).hex())" 2>/dev/null; }
udp=$(frame "Ether()/IP(src='$ip_f',dst='$ip_p',chksum=1)/UDP(sport=4444,dport=9999,chksum=1)/'qva-inject'")
syn=$(frame "Ether()/IP(src='$ip_p',dst='$ip_f')/TCP(sport=5555,dport=7001,flags='S')")
inj() { QVA_DEVDIR=$tmp nf $PROBE inject "$@"; }
r=$(inj 6 qvaf0 $syn);   echo "denied SYN, filter only: $r"; [[ $r == "rc=0 out=1" ]] || fail "flags 6: $r"
r=$(inj 2 qvaf0 $syn);   echo "denied SYN, filter:      $r"; [[ $r == "rc=-10034 out=1" ]] || fail "flags 2: $r"
r=$(inj 3 qvaf0 $udp);   echo "UDP out, filter first:   $r"; [[ $r == "rc=0 out=0" ]] || fail "flags 3: $r"
r=$(inj 1 qvaf0 $udp);   echo "UDP out:                 $r"; [[ $r == "rc=0 out=-2" ]] || fail "flags 1: $r"
wait_for 30 sh -c "[ \$(grep -o qva-inject $tmp/udp.out 2>/dev/null | wc -l) = 2 ]" ||
	fail "the peer's socket did not get both datagrams ($(cat $tmp/udp.out 2>/dev/null))"
e2e_captured $tmp/inject.pcap 2 || true
kill -INT $td
wait $td || true
u=$(tshark -r $tmp/inject.pcap $checks -T fields -E separator=, -e ip.src -e ip.dst -e ip.checksum.status \
	-e udp.checksum.status 2>/dev/null | sort -u)
echo "injected UDP in the peer: $u"
[[ $u == "$ip_f,$ip_p,1,1" ]] || fail "injected datagrams: '$u'"
echo PASS

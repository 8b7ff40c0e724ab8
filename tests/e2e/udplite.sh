#!/bin/bash
# UDP-Lite (IP protocol 136) is judged as its rules say: no rule names it, so it goes wherever a
# packet that no rule matches goes. The kernel's own UDP-Lite sockets are the judge: tagged
# datagrams are sent over IPv4 and IPv6, with full and with partial checksum coverage, to a port a
# UDP rule denies and to a port no rule names, in both directions, and what each socket received is
# compared with plain UDP to the same unnamed port under the same configuration:
#   - without the filter, and under configurations without allow rules (a UDP deny rule; plus
#     stateful TCP, UDP and ICMP inspection, which drops the unsolicited plain UDP; plus fragments
#     denied), every UDP-Lite datagram arrives;
#   - with an incoming allow rule in place (traffic that no rule allows is dropped), incoming
#     UDP-Lite is dropped as plain UDP to the unnamed port is, and outgoing UDP-Lite still leaves;
#   - a UDP-Lite rule with a port list, plain or negated, drops the ports it names and no other.
# usage: udplite.sh QVA_FILTER QVC QVFC E2E_PROBE
QVA_FILTER=$1 QVC=$2 QVFC=$3 PROBE=$4
source "$(dirname "$0")/lib.sh"
e2e_need ip iptables ip6tables python3
PY=/usr/bin/python3

e2e_pair 86
e2e_pair6 86

# The receiver: UDP-Lite on 7601 and 9999 and plain UDP on 9999, each for IPv4 and IPv6; one line
# per datagram received, its tag.
cat >$tmp/recv.py <<'PY'
import select, socket, sys
out = open(sys.argv[1], "w", buffering=1)
socks = []
for fam, any_ in ((socket.AF_INET, "0.0.0.0"), (socket.AF_INET6, "::")):
    for proto, port in ((136, 7601), (136, 9999), (socket.IPPROTO_UDP, 9999)):
        s = socket.socket(fam, socket.SOCK_DGRAM, proto)
        if fam == socket.AF_INET6:
            s.setsockopt(socket.IPPROTO_IPV6, socket.IPV6_V6ONLY, 1)
        s.bind((any_, port))
        socks.append(s)
print("listening", file=sys.stderr, flush=True)
while True:
    for s in select.select(socks, [], [])[0]:
        out.write(s.recv(2048).decode(errors="replace") + "\n")
PY
# The sender: send.py TAG ADDRESS PROTO PORT COVERAGE N (COVERAGE 0: the whole datagram).
cat >$tmp/send.py <<'PY'
import socket, sys, time
tag, addr, proto, port, cov, n = sys.argv[1], sys.argv[2], int(sys.argv[3]), int(sys.argv[4]), int(sys.argv[5]), int(sys.argv[6])
fam = socket.AF_INET6 if ":" in addr else socket.AF_INET
s = socket.socket(fam, socket.SOCK_DGRAM, proto)
if proto == 136 and cov:
    s.setsockopt(136, 10, cov)  # UDPLITE_SEND_CSCOV
for i in range(n):
    s.sendto((tag + " " + "x" * 40).encode(), (addr, port))
    time.sleep(0.01)
PY
e2e_bg $ns_f $PY $tmp/recv.py $tmp/in.got 2>$tmp/in.err
e2e_bg $ns_p $PY $tmp/recv.py $tmp/out.got 2>$tmp/out.err
wait_for 50 grep -q listening $tmp/in.err
wait_for 50 grep -q listening $tmp/out.err

got() { grep -c "^$1 " $2 || true; } # got TAG FILE: how many datagrams of TAG arrived
# all_got TAG FILE: all N arrived, waited for (a receiver that runs late on a loaded machine has not
# read them all yet). Those that must not arrive are judged by then: a round ends once the filter
# has given every verdict.
all_got() { wait_for 50 test "$(got $1 $2)" = $N; }
N=5
# One round: every kind of datagram, N of each, tagged ROUND-...; then the counts are read.
round() { # round NAME
	local r=$1 fam dst src addr cov port
	for fam in 4 6; do
		if [[ $fam == 4 ]]; then dst=$ip_f src=$ip_p; else dst=$ip6_f src=$ip6_p; fi
		for cov in 0 8; do
			for port in 7601 9999; do
				np $PY $tmp/send.py "$r-in-lite$fam-c$cov-$port" $dst 136 $port $cov $N
			done
			nf $PY $tmp/send.py "$r-out-lite$fam-c$cov-9999" $src 136 9999 $cov $N
		done
		np $PY $tmp/send.py "$r-in-udp$fam-9999" $dst 17 9999 0 $N
		nf $PY $tmp/send.py "$r-out-udp$fam-9999" $src 17 9999 0 $N
	done
	[[ -z ${e2e_filter_pid:-} ]] || e2e_quiet=1 wait_for 100 e2e_judged || true
	sleep 0.5
}
# expect NAME IN-LITE-7601 IN-LITE-9999 IN-UDP: incoming UDP-Lite (both coverages) to each port and
# incoming plain UDP to 9999 each arrive (all) or not (none); outgoing always arrives.
expect() {
	local r=$1 fam cov port
	local -A lite=([7601]=$2 [9999]=$3)
	local udp=$4
	for fam in 4 6; do
		for cov in 0 8; do
			for port in 7601 9999; do
				e2e_check "$r: incoming UDP-Lite over IPv$fam, coverage $cov, to $port: ${lite[$port]} arrive" \
					arrive ${lite[$port]} $r-in-lite$fam-c$cov-$port $tmp/in.got
			done
			e2e_check "$r: outgoing UDP-Lite over IPv$fam, coverage $cov: all arrive" all_got $r-out-lite$fam-c$cov-9999 $tmp/out.got
		done
		e2e_check "$r: incoming UDP over IPv$fam to 9999: $udp arrive" arrive $udp $r-in-udp$fam-9999 $tmp/in.got
		e2e_check "$r: outgoing UDP over IPv$fam: all arrive" all_got $r-out-udp$fam-9999 $tmp/out.got
	done
}
arrive() { # arrive all|none TAG FILE
	if [[ $1 == all ]]; then all_got $2 $3; else test "$(got $2 $3)" = 0; fi
}

# The kernel delivers every kind without the filter.
round none
expect none all all all

deny_udp='  <PacketFilter type="1" id="7601" protocol="17" frameType="2048" filterAction="2" packetDirection="1">
   <DestInfo ports="7601"/>
  </PacketFilter>'
allow_udp='  <PacketFilter type="1" id="7602" protocol="17" frameType="2048" filterAction="1" packetDirection="1">
   <DestInfo ports="7602"/>
  </PacketFilter>'
config() { # config NAME INTERFACE-ATTRIBUTES RULES...
	local name=$1 attrs=$2
	shift 2
	{
		e2e_fset_head "$attrs"
		echo " <PacketEngine>"
		printf '%s\n' "$@"
		echo " </PacketEngine>"
		echo "</fset>"
	} >$tmp/$name.xml
}
config deny "" "$deny_udp"
config stateful "$e2e_stateful EnableICMPStatefulInspection=\"true\"" "$deny_udp"
config nofrag "$e2e_stateful DenyFragmentedPackets=\"true\"" "$deny_udp"
config allow "$e2e_stateful" "$deny_udp" "$allow_udp"
config liteport "" '  <PacketFilter type="1" id="7603" protocol="136" frameType="2048" filterAction="2" packetDirection="1">
   <DestInfo ports="7601-7602"/>
  </PacketFilter>'
config litenot "" '  <PacketFilter type="1" id="7604" protocol="136" frameType="2048" filterAction="2" packetDirection="1">
   <DestInfo ports="9999" portNot="true"/>
  </PacketFilter>'

# Each configuration, then what arrives of incoming UDP-Lite to 7601 and to 9999 and of plain UDP to
# 9999:
#   - stateful, nofrag: stateful UDP inspection drops incoming UDP that opens no connection it may
#     open; UDP-Lite is not UDP to it, and goes by;
#   - allow: nothing comes in that no rule allows;
#   - liteport, litenot: a rule on UDP-Lite's ports reads them where UDP-Lite carries them (where UDP
#     does): a port list drops only the ports it names, and a negated one every other port, not every
#     UDP-Lite datagram.
e2e_start_filter
while read -r c lite7601 lite9999 udp <&3; do
	e2e_load $tmp/$c.xml
	round $c
	expect $c $lite7601 $lite9999 $udp
done 3<<'ROWS'
deny all all all
stateful all all none
nofrag all all none
allow none none none
liteport none all all
litenot none all all
ROWS
echo "the filter's console:"; tail -5 $tmp/host.log
exit $e2e_failures

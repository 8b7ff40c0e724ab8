#!/bin/bash
# What a UDP server reads as its own comes over carriers beside one flow's datagrams: the datagrams
# of a flow on either side of an install, and the quotes of ICMP errors a socket reads from its error
# queue (IP_RECVERR, IPV6_RECVERR). A server on the filter host (fixtures/errq_server.py) on 7660,
# where a drop rule of the engine names FORBIDDEN, 7662, which only the second configuration
# inspects, and 7661, not inspected, the oracle of what the stack delivers; IPv4 and IPv6:
#  1. the peer sends FORBI to each port from a port of its own; once the server read it, a
#     configuration is installed (the first again, or one that inspects 7662 too), then DDEN. 7661
#     reads both halves; 7660 and 7662 never read the second (the install cuts a flow the new rules
#     inspect); once the UDP time-out is over the flow carries again.
#  2. the peer forges ICMP errors quoting a datagram from each port to it (IPv4 types 3, 4, 5, 11,
#     12; IPv6 1 to 4, and 0, 5 and 99, errors the stack does not know), one whose quote carries
#     FORBIDDEN, one HELLO, one FORBIDDEN after a quote that the IPv6 stack skips (a destination
#     option), for IPv4 one FORBIDDEN behind a quoted header of version 0 with options, and one
#     FORBIDDEN in an error sent in fragments. 7661's error queue reads what the stack delivers;
#     7660's never a FORBIDDEN, but HELLO.
#  3. the host's own errors outwards: the port unreachable the host's stack sends for FORBIDDEN to a
#     closed port quotes it; where the rules forbid the host to send the word (7663), the peer's
#     error queue never reads it, where not (7664), it does.
# usage: udp_carriers.sh QVA_FILTER QVC QVFC
QVA_FILTER=$1 QVC=$2 QVFC=$3
source "$(dirname "$0")/lib.sh"
e2e_need ip iptables ip6tables xxd
e2e_scapy 147,6
e2e_start_filter
# Stateful UDP inspection: the peer's flows to the ports are let in by a force allow, and each has
# its entry whether its port is inspected or not.
inspect() { # inspect CTYPE PORT NAME [bwd]: a drop rule of the engine for FORBIDDEN on UDP PORT, toward it
	# (or from it)
	local d=${4:-fwd}
	echo " <conType ctype=\"$1\" port=\"$2\" udp=\"1\" inbound=\"1\"><event name=\"u$1\"/></conType>"
	echo " <filter id=\"770$1\" ctype=\"$1\" name=\"$3\" log=\"drop\"><$d pat=\"FORBIDDEN\">drop \"$3\"</$d></filter>"
}
conf() { # conf INSPECT-7662
	e2e_fset_head "$e2e_stateful"
	echo " <SystemSetting name=\"TIMEOUTUDP\" value=\"$((udp_timeout * 1000))\"/>"
	echo ' <PacketEngine>'
	echo '  <PacketFilter type="1" id="7799" protocol="6" frameType="2048" priority="2" filterAction="2" packetDirection="1"><DestInfo ports="7400-7401"/></PacketFilter>'
	for ft in 2048 34525; do
		echo "  <PacketFilter type=\"1\" id=\"77$ft\" protocol=\"17\" frameType=\"$ft\" filterAction=\"3\" packetDirection=\"1\"><DestInfo ports=\"7660-7665\"/></PacketFilter>"
	done
	echo ' </PacketEngine>'
	inspect 3 7660 forbidden-udp
	(($1 == 0)) || inspect 4 7662 forbidden-later
	inspect 5 7663 forbidden-out bwd
	# A rule program that opens a dynamic rule for the TCP port a datagram to 7665 names ("DATA " and
	# the port in two bytes), which the deny rule for incoming TCP to 7400-7401 would drop.
	cat <<'EOF2'
 <conType ctype="6" udp="1" port="7665" inbound="1"><event name="d"/></conType>
 <conType ctype="7" tcp="1" dynamic_port="data" qvm_id="9" name="data"/>
 <filter id="7706" ctype="6" name="data-port">
  <fwd pat="DATA ">load1 r2 1
shiftl r2 8
load1 r3 2
or r2 r3
drule_alloc data
drule_proto 6
drule_dest_ports r2
drule_add
log "data-port"</fwd>
 </filter>
EOF2
	echo "</fset>"
}
# The UDP time-out, in seconds: an idle flow's entry lives as long, and so does the cut an install
# makes. The two halves of a word meet the rules as one flow only while its entry lives: 7 to 15 s
# passed between them at a load of 30 on 8 cores.
udp_timeout=30
conf 0 >$tmp/a.xml
conf 1 >$tmp/b.xml
for xml in a b; do $QVC -r -c $tmp/$xml.xml -o $tmp/$xml.bin >$tmp/qvc.log 2>&1 || { cat $tmp/qvc.log; exit 1; }; done
e2e_install $tmp/a.bin
e2e_bg $ns_f $PY -u "$(dirname "$0")/fixtures/errq_server.py" 7660 7661 7662 >$tmp/server.txt 2>$tmp/server.err
wait_for 50 grep -q listening $tmp/server.err

# The halves a server read on PORT from the peer's SPORT, as text.
read_from() { awk -v p=$1 -v s=$2 '$1 == p && $2 == "data" && $3 == s { printf "%s", $4 }' $tmp/server.txt | xxd -r -p; }
has() { [[ $(read_from $1 $2) == *"$3"* ]]; }

cat >$tmp/send.py <<'EOF2'
import socket, sys
fam, dst, sport, data = int(sys.argv[1]), sys.argv[2], int(sys.argv[3]), sys.argv[5]
for port in sys.argv[4].split(","):
    s = socket.socket(socket.AF_INET6 if fam == 6 else socket.AF_INET, socket.SOCK_DGRAM)
    s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    s.bind(("::" if fam == 6 else "0.0.0.0", sport + int(port) - 7660))
    s.sendto(data.encode(), (dst, int(port)))
EOF2
# send FAM DST SPORT PORT[,PORT...] DATA: a datagram to each PORT, from SPORT + PORT - 7660.
send() { np $PY $tmp/send.py "$@"; }

# 1. Halves on either side of an install. The flow of each port is one flow only while its entry
# lives: where the second half met the rules later than the time-out after the first was sent (a
# loaded machine), it opened a flow of its own, which the rules rightly judge from its own first
# byte, and the round is played again on ports of its own.
n=0 cut=()
for fam in 4 6; do
	[[ $fam == 4 ]] && dst=$ip_f || dst=$ip6_f
	for xml in a b; do
		for try in 1 2 3 4; do
			n=$((n + 1))
			base=$((43000 + 10 * n))
			t0=${EPOCHREALTIME/./}
			send $fam $dst $base 7660,7661,7662 FORBI
			for port in 7660 7661 7662; do wait_for 50 has $port $((base + port - 7660)) FORBI; done
			e2e_install $tmp/$xml.bin
			send $fam $dst $base 7660,7661,7662 "DDEN$n"
			wait_for 50 has 7661 $((base + 1)) "DDEN$n"
			e2e_quiet=1 wait_for 50 e2e_judged || true
			gap=$(((${EPOCHREALTIME/./} - t0) / 1000))
			((gap < (udp_timeout - 1) * 1000)) && break
			echo "IPv$fam, install of $xml: the halves took $gap ms, the UDP time-out is ${udp_timeout} s: again"
		done
		e2e_check "IPv$fam, install of $xml: the halves met the rules within the UDP time-out ($gap ms)" \
			test $gap -lt $(((udp_timeout - 1) * 1000))
		for port in 7660 7661 7662; do echo "IPv$fam, install of $xml: $port read [$(read_from $port $((base + port - 7660)))]"; done
		e2e_check "IPv$fam, install of $xml between the halves: the uninspected port reads both" has 7661 $((base + 1)) "FORBIDDEN$n"
		e2e_check "IPv$fam, install of $xml between the halves: 7660 never reads the second" \
			bash -c "[[ '$(read_from 7660 $base)' != *DDEN* ]]"
		if [[ $xml == b ]]; then
			e2e_check "IPv$fam, install of $xml that inspects 7662 from now on: it never reads the second half" \
				bash -c "[[ '$(read_from 7662 $((base + 2)))' != *DDEN* ]]"
		fi
		cut+=("$fam $dst $base $n $xml")
	done
done
# Each cut flow carries again once its cut is over (the UDP time-out); each try is a datagram. The
# cuts run out together.
again() { send $1 $2 $3 7660 "again$4"; sleep 0.5; has 7660 $3 "again$4"; }
for c in "${cut[@]}"; do
	set -- $c
	e2e_check "IPv$1, install of $5: the cut flow carries again after the UDP time-out" wait_for 300 again $1 $2 $3 $4
done

# 2. ICMP errors whose quotes carry the word.
cat >$tmp/icmp.py <<'EOF2'
import sys
from scapy.all import (IP, IPv6, UDP, ICMP, ICMPv6DestUnreach, ICMPv6PacketTooBig, ICMPv6TimeExceeded,
                       ICMPv6ParamProblem, ICMPv6Unknown, IPv6ExtHdrDestOpt, IPv6ExtHdrFragment, PadN, IPOption_NOP,
                       Raw, conf,
                       fragment, fragment6, send)
conf.verb = 0
fam, host, peer = int(sys.argv[1]), sys.argv[2], sys.argv[3]
# Quote kinds: the destination port tells them apart (45000 + 1000 for IPv6 + 100 x kind + 10 x the
# type's last digit + port - 7660).
KINDS = [b"FORBIDDEN\n", b"HELLO\n", b"FORBIDDEN\n", b"FORBIDDEN\n", b"FORBIDDEN\n"]
for port in (7660, 7661):
    for kind, body in enumerate(KINDS):
        # IPv6: errors of a type the stack does not know (below 128) go to the socket too.
        types = [3, 4, 5, 11, 12] if fam == 4 else [1, 2, 3, 4, 0, 5, 99]
        for t in types:
            dport = 45000 + (1000 if fam == 6 else 0) + 100 * kind + 10 * (t % 10) + port - 7660
            if fam == 4:
                inner = IP(src=host, dst=peer) / UDP(sport=port, dport=dport) / Raw(body)
                if kind == 3:
                    inner = IP(bytes(IP(src=host, dst=peer, options=[IPOption_NOP()] * 4) / UDP(sport=port, dport=dport) / Raw(body)))
                    raw = bytearray(bytes(inner))
                    raw[0] = 0x06  # version 0, six words of header: the stack reads no more
                    inner = Raw(bytes(raw))
                code = {3: 3, 11: 0, 12: 0}.get(t, 0)
                err = IP(src=peer, dst=host) / ICMP(type=t, code=code) / inner
                send(fragment(err, fragsize=16) if kind == 4 else err)
            else:
                inner = IPv6(src=host, dst=peer) / UDP(sport=port, dport=dport) / Raw(body)
                if kind == 2:
                    inner = IPv6(src=host, dst=peer) / IPv6ExtHdrDestOpt(options=[PadN(optdata=b"\0" * 4)]) / UDP(sport=port, dport=dport) / Raw(body)
                elif kind == 3:
                    continue
                outer = {1: ICMPv6DestUnreach(code=4), 2: ICMPv6PacketTooBig(mtu=1280), 3: ICMPv6TimeExceeded(),
                         4: ICMPv6ParamProblem(code=0, ptr=6)}.get(t) or ICMPv6Unknown(type=t, msgbody=b"\0" * 4)
                if kind == 4:
                    send(fragment6(IPv6(src=peer, dst=host) / IPv6ExtHdrFragment(id=7000 + t + port) / outer / inner, 72))
                else:
                    send(IPv6(src=peer, dst=host) / outer / inner)
EOF2
errq() { # errq PORT KIND FAM: what the error queue of PORT read of quotes of KIND (all types)
	awk -v p=$1 -v k=$2 -v f=$(($3 == 6)) '$1 == p && $2 == "errq" && int(($3 - 45000) / 1000) == f &&
		int(($3 - 45000) % 1000 / 100) == k { printf "%s", $5 }' $tmp/server.txt | xxd -r -p
}
for fam in 4 6; do
	[[ $fam == 4 ]] && { h=$ip_f p=$ip_p; } || { h=$ip6_f p=$ip6_p; }
	np $PY $tmp/icmp.py $fam $h $p
	e2e_quiet=1 wait_for 50 e2e_judged || true
	# The stack delivered the uninspected port's quotes: those of kind 2 and, sent last, of kind 4.
	errq_has() { [[ $(errq $1 $2 $3) == *"$4"* ]]; }
	wait_for 50 errq_has 7661 2 $fam FORBIDDEN
	e2e_quiet=1 wait_for 50 errq_has 7661 4 $fam FORBIDDEN || true
	awk -v f=$(($fam == 6)) '$2 == "errq" && int(($3 - 45000) / 1000) == f' $tmp/server.txt | sed "s/^/IPv$fam /"
	for kind in 0 2 3 4; do
		[[ $fam == 6 && $kind == 3 ]] && continue
		e2e_check "IPv$fam quotes of kind $kind: the uninspected port's error queue reads FORBIDDEN" \
			bash -c "[[ '$(errq 7661 $kind $fam)' == *FORBIDDEN* ]]"
		e2e_check "IPv$fam quotes of kind $kind: the inspected port's error queue never reads FORBIDDEN" \
			bash -c "[[ '$(errq 7660 $kind $fam)' != *FORBIDDEN* ]]"
	done
	e2e_check "IPv$fam: a quote without the word reaches the inspected port's error queue" \
		bash -c "[[ '$(errq 7660 1 $fam)' == *HELLO* ]]"
done

# 3. The host's own errors: the peer sends FORBIDDEN to 7663, where nothing listens and a drop rule of
# the engine names the word from the host to the peer, and to 7664 (not inspected, nothing listens);
# the host's stack answers each with a port unreachable that quotes it. The peer's socket reads the
# quote of 7664's from its error queue, never 7663's.
cat >$tmp/out.py <<'EOF2'
import select, socket, sys
fam, dst = int(sys.argv[1]), sys.argv[2]
def sock():
    s = socket.socket(socket.AF_INET6 if fam == 6 else socket.AF_INET, socket.SOCK_DGRAM)
    if fam == 6:
        s.setsockopt(socket.IPPROTO_IPV6, getattr(socket, "IPV6_RECVERR", 25), 1)
    else:
        s.setsockopt(socket.SOL_IP, getattr(socket, "IP_RECVERR", 11), 1)
    return s
def quote(s, wait):
    p = select.poll()
    p.register(s, select.POLLERR)
    if not p.poll(wait):
        return "-"
    return s.recvmsg(4096, 1024, socket.MSG_ERRQUEUE | socket.MSG_DONTWAIT)[0].decode(errors="replace").strip()
# 7663 first: its error, where it passes, comes back ahead of 7664's on the same path.
inspected, open_ = sock(), sock()
inspected.sendto(b"FORBIDDEN\n", (dst, 7663))
open_.sendto(b"FORBIDDEN\n", (dst, 7664))
print(quote(open_, 10000), quote(inspected, 0))
EOF2
for fam in 4 6; do
	[[ $fam == 4 ]] && dst=$ip_f || dst=$ip6_f
	read -r open inspected < <(np $PY $tmp/out.py $fam $dst)
	echo "IPv$fam, the host's port unreachable: 7664's quote [$open], 7663's [$inspected]"
	e2e_check "IPv$fam: the peer reads the quote of the host's error for the uninspected port" [ "$open" = FORBIDDEN ]
	e2e_check "IPv$fam: the host's error never carries the word the rules forbid it to send" [ "$inspected" != FORBIDDEN ]
done

# 4. A quote is judged, and nothing more: a rule program that opens a dynamic rule for a flow's data
# does not open one for a forged quote. The peer's datagram to 7665 naming 7401 opens it (the
# oracle: the program runs); a forged error quoting a datagram of 7665 naming 7400 does not.
# (-t 30: the client's input ends at once, after which socat waits 0.5 s by default for the answer,
# less than a loaded machine may take to start the shell that echoes it.)
e2e_bg $ns_f socat -t 30 TCP-LISTEN:7400,reuseaddr,fork SYSTEM:"echo data-7400"
e2e_bg $ns_f socat -t 30 TCP-LISTEN:7401,reuseaddr,fork SYSTEM:"echo data-7401"
wait_for 50 sh -c "[ \$(ip netns exec $ns_f ss -Hltn | grep -cE ':(7400|7401) ') = 2 ]"
cat >$tmp/drule.py <<'EOF2'
import socket, sys
from scapy.all import IP, ICMP, UDP, Raw, conf, send
conf.verb = 0
host, peer = sys.argv[1], sys.argv[2]
send(IP(src=peer, dst=host) / ICMP(type=3, code=3) / IP(src=host, dst=peer) / UDP(sport=7665, dport=46665) /
     Raw(b"DATA " + (7400).to_bytes(2, "big")))
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
s.sendto(b"DATA " + (7401).to_bytes(2, "big"), (host, 7665))
EOF2
np $PY $tmp/drule.py $ip_f $ip_p
e2e_quiet=1 wait_for 50 e2e_judged || true
# try PORT SECONDS: what the server on PORT sent, or "none" without an answer within SECONDS.
try() {
	np $PY - $ip_f $1 $2 <<'PY'
import socket, sys
s = socket.socket()
s.settimeout(float(sys.argv[3]))
try:
    s.connect((sys.argv[1], int(sys.argv[2])))
    print(s.recv(100).decode().strip() or "none")
except OSError:
    print("none")
PY
}
opened=$(try 7401 20)
quoted=$(try 7400 3)
echo "dynamic rules: 7401 (the datagram's) [$opened], 7400 (the quote's) [$quoted]"
e2e_check "a datagram of the flow opens the dynamic rule its data names" [ "$opened" = data-7401 ]
e2e_check "a forged quote opens no dynamic rule" [ "$quoted" = none ]
((e2e_failures == 0)) || exit 1
echo OK

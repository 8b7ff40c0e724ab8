#!/bin/bash
# Both ends of a connection the IPS denies are reset, judged by the applications: the host's socket
# and the peer's each read ECONNRESET (never a time-out) over IPv4, IPv6, IPv6 link-local, an
# IPv4-mapped IPv6 socket, and addresses of another interface than the one the connection uses
# (of lo, reached through the pair); this host as server (the peer sends the word) and
# as client (the peer answers with it).
# usage: reset_ends.sh QVA_FILTER QVC QVFC
QVA_FILTER=$1 QVC=$2 QVFC=$3
source "$(dirname "$0")/lib.sh"
e2e_need ip iptables ip6tables
PY=/usr/bin/python3

e2e_pair 84
e2e_pair6 84
# Addresses of this host on another interface than the pair's (lo), routed to by the peer.
far4=198.19.84.1 far6=fd01:84::1
nf ip addr add $far4/32 dev lo
nf ip -6 addr add $far6/128 dev lo
np ip route add $far4/32 via $ip_f
np ip -6 route add $far6/128 via $ip6_f
# And the peer's, so that this host's client reaches it through the pair as well.
pfar4=198.19.85.2 pfar6=fd01:85::2
np ip addr add $pfar4/32 dev lo
np ip -6 addr add $pfar6/128 dev lo
nf ip route add $pfar4/32 via $ip_p
nf ip -6 route add $pfar6/128 via $ip6_p
# Link-local addresses once their duplicate detection ended.
ll() { ip netns exec $1 ip -6 -o addr show dev $2 scope link | awk '!/tentative/ { sub("/.*", "", $4); print $4 }'; }
wait_for 100 sh -c "[ -n \"\$(ip netns exec $ns_f ip -6 -o addr show dev qvaf0 scope link | grep -v tentative)\" ]"
wait_for 100 sh -c "[ -n \"\$(ip netns exec $ns_p ip -6 -o addr show dev qvap0 scope link | grep -v tentative)\" ]"
ll_f=$(ll $ns_f qvaf0) ll_p=$(ll $ns_p qvap0)
[[ -n $ll_f && -n $ll_p ]] || { echo "FAIL: no link-local addresses"; exit 1; }

e2e_start_filter
{
	e2e_fset_head "$e2e_stateful"
	cat <<'EOF2'
 <conType ctype="1" port="7684" tcp="1" inbound="1"><event name="w"/></conType>
 <conType ctype="2" port="7694" tcp="1" inbound="0"><event name="o"/></conType>
 <filter id="7911" ctype="1" name="forbidden" log="drop">
 <fwd pat="FORBIDDEN">drop "forbidden"</fwd>
 </filter>
 <filter id="7912" ctype="2" name="forbidden-back" log="drop">
 <bwd pat="FORBIDDEN">drop "forbidden-back"</bwd>
 </filter>
</fset>
EOF2
} >$tmp/ends.xml
e2e_load $tmp/ends.xml

# One end of a case: "serve BIND-ADDRESS PORT V6ONLY" takes one connection, "dial ADDRESS PORT"
# makes one; "say" sends "hello " and, 0.3 s later, the word; both then read until the connection
# ends and print what ended it: reset (ECONNRESET), eof, or timeout (nothing for 20 s).
cat >$tmp/end.py <<'EOF'
import errno, socket, sys, time
role, addr, port, say = sys.argv[1], sys.argv[2], int(sys.argv[3]), sys.argv[4] == "say"
fam = socket.AF_INET6 if ":" in addr else socket.AF_INET
if role == "serve":
    l = socket.socket(fam, socket.SOCK_STREAM)
    l.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    if fam == socket.AF_INET6:
        l.setsockopt(socket.IPPROTO_IPV6, socket.IPV6_V6ONLY, int(sys.argv[5]))
    l.bind(socket.getaddrinfo(addr, port, fam, socket.SOCK_STREAM)[0][4])
    l.listen(1)
    print("listening", file=sys.stderr, flush=True)
    l.settimeout(60)
    s, _ = l.accept()
else:
    s = socket.socket(fam, socket.SOCK_STREAM)
    s.settimeout(20)
    for i in range(100):
        try:
            s.connect(socket.getaddrinfo(addr, port, fam, socket.SOCK_STREAM)[0][4])
            break
        except (ConnectionRefusedError, socket.timeout):
            s.close()
            s = socket.socket(fam, socket.SOCK_STREAM)
            s.settimeout(20)
            time.sleep(0.1)
if say:
    s.sendall(b"hello ")
    time.sleep(0.3)
    s.sendall(b"FORBIDDEN\n")
s.settimeout(20)
got = b""
try:
    while True:
        b = s.recv(100)
        if not b:
            print("eof", got, flush=True)
            break
        got += b
except ConnectionResetError:
    print("reset", got, flush=True)
except socket.timeout:
    print("timeout", got, flush=True)
EOF

failed=0
# case NAME SERVER-NS SERVER-BIND V6ONLY CLIENT-NS CLIENT-ADDRESS PORT WHO-SAYS
case_() {
	local name=$1 sns=$2 bind=$3 v6only=$4 cns=$5 caddr=$6 port=$7 says=$8 s_say=quiet c_say=quiet
	[[ $says == server ]] && s_say=say || c_say=say
	ip netns exec $sns $PY -u $tmp/end.py serve "$bind" $port $s_say $v6only >$tmp/$name.server 2>$tmp/$name.server.err &
	local spid=$!
	pids+=($spid)
	wait_for 50 grep -qs listening $tmp/$name.server.err
	ip netns exec $cns $PY -u $tmp/end.py dial "$caddr" $port $c_say >$tmp/$name.client 2>$tmp/$name.client.err
	wait $spid || true
	local s c
	s=$(cat $tmp/$name.server) c=$(cat $tmp/$name.client)
	if [[ $s != reset* || $c != reset* ]]; then
		echo "FAIL: $name: server read '$s', client read '$c'"
		cat $tmp/$name.server.err $tmp/$name.client.err
		failed=1
	else
		echo "ok: $name: both reset (server '$s', client '$c')"
	fi
}
# This host serves on 7684 (the peer sends the word) ...
case_ v4 $ns_f $ip_f 1 $ns_p $ip_f 7684 client
case_ v6 $ns_f $ip6_f 1 $ns_p $ip6_f 7684 client
case_ v6-linklocal $ns_f "$ll_f%qvaf0" 1 $ns_p "$ll_f%qvap0" 7684 client
case_ v4-mapped $ns_f :: 0 $ns_p $ip_f 7684 client
case_ v4-other-interface $ns_f $far4 1 $ns_p $far4 7684 client
case_ v6-other-interface $ns_f $far6 1 $ns_p $far6 7684 client
# ... and dials the peer's 7694 (the peer answers with the word).
case_ v4-client $ns_p $ip_p 1 $ns_f $ip_p 7694 server
case_ v6-client $ns_p $ip6_p 1 $ns_f $ip6_p 7694 server
case_ v6-linklocal-client $ns_p "$ll_p%qvap0" 1 $ns_f "$ll_p%qvaf0" 7694 server
case_ v4-mapped-client $ns_p $ip_p 1 $ns_f "::ffff:$ip_p" 7694 server
case_ v4-other-interface-client $ns_p $pfar4 1 $ns_f $pfar4 7694 server
case_ v6-other-interface-client $ns_p $pfar6 1 $ns_f $pfar6 7694 server
if grep -q "RST .* host error" $tmp/host.log; then
	echo "FAIL: a reset could not be sent"
	grep "RST .* host error" $tmp/host.log | head
	failed=1
fi
if ((failed)); then
	echo "--- filter log"
	tail -30 $tmp/host.log
fi
exit $failed

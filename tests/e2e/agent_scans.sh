#!/bin/bash
# Scan detection by the agent daemon beside qva_filter: a configuration sent through the command
# session installs a logging deny rule and the traffic-analysis settings; hping3 probes from the peer
# at a denied port become events 7004, 7003, 7002 and 7000 once each, a repeat none; the deny rule's
# records reach qva_mpnp; ordinary traffic (curl to the allowed port, attempts at two denied ports, a
# UDP exchange) raises no 700x. Then, with port scans reported and answered by a blacklist entry,
# `nmap -sS` over 200 denied ports gives one 7001 once the interface watcher's housekeeping closes the
# scan bins, and the scanner is refused while the module's blacklist holds it (30 s), then let in again.
# The same sweep over IPv6 (`nmap -6`, denied by an IPv6 rule) gives its own 7001 naming the IPv6
# source, and the module lists that address and refuses its IPv6 connections for the same time. A
# second scanner in the same /64, sweeping while the first one's report lasts, is named by a 7001 of
# its own and listed by its own sweep.
# usage: agent_scans.sh QV_AGENT QVA_FILTER QVC QVFC QVM_STANDIN SEALED_KEY_PROBE E2E_PROBE
AGENT=$(realpath $1) QVA_FILTER=$(realpath $2) QVC=$(realpath $3) QVFC=$(realpath $4) STANDIN=$(realpath $5)
KEY_PROBE=$(realpath $6) PROBE=$(realpath $7)
source "$(dirname "$0")/lib.sh"
source "$(dirname "$0")/agent_lib.sh"
e2e_need ip iptables curl openssl sqlite3 hping3 nmap python3

e2e_pair 34
e2e_pair6 34
e2e_start_filter
agent_material

# Inbound TCP 7500-7599 denied (and logged); the traffic-analysis probes of types 0, 2, 3 and 4 on,
# without a blacklist duration.
cat >$tmp/config.xml <<EOF
<SecurityConfiguration version="1">
<AgentConfiguration heartbeatSeconds="60">
<ProbeConfigurations>
<ProbeConfiguration type="0" blacklistSeconds="0"/><ProbeConfiguration type="2" blacklistSeconds="0"/>
<ProbeConfiguration type="3" blacklistSeconds="0"/><ProbeConfiguration type="4" blacklistSeconds="0"/>
</ProbeConfigurations>
</AgentConfiguration>
<PacketFilters><PacketFilter id="21" name="Deny 75xx" action="2" priority="3" direction="1">
<Destination port="7500-7599"/><Flags protocol="6" frameType="IP"/></PacketFilter>
<PacketFilter id="22" name="Deny udp 7650" action="2" priority="3" direction="1">
<Destination port="7650"/><Flags protocol="17" frameType="IP"/></PacketFilter></PacketFilters>
<SecurityProfile><PacketFilterAssignments><Assignment allInterfaces="true" filterId="21"/><Assignment allInterfaces="true" filterId="22"/></PacketFilterAssignments></SecurityProfile>
</SecurityConfiguration>
EOF

agent_up $tmp/config.xml
echo "ok: the deny rules and the traffic-analysis settings arrive through the command session (2000)"

scans() { agent_sql "SELECT code FROM AgentEvents WHERE code BETWEEN 7000 AND 7099 ORDER BY rowid;" | tr '\n' ' '; }

# Ordinary traffic first: 50 requests to a web server on an allowed port, repeated attempts at two
# denied ports, and a UDP exchange on an allowed port.
e2e_bg $ns_f python3 -m http.server --bind $ip_f 7480 >/dev/null 2>&1
wait_for 100 np curl -s -o /dev/null --max-time 2 http://$ip_f:7480/ || fail "the web server does not answer"
for i in $(seq 50); do np curl -s -o /dev/null --max-time 30 http://$ip_f:7480/ || fail "request $i"; done
for i in 1 2 3; do
	for port in 7501 7502; do np timeout 1 bash -c "exec 3<>/dev/tcp/$ip_f/$port" 2>/dev/null || true; done
done
e2e_bg $ns_f python3 -c '
import socket, sys
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM); s.bind((sys.argv[1], 7481))
while True:
    d, a = s.recvfrom(2048); s.sendto(d, a)' $ip_f
wait_for 50 sh -c "ip netns exec $ns_f ss -ulnH | grep -q ':7481 '" || fail "no UDP echo on 7481"
np python3 -c '
import socket, sys
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM); s.settimeout(2)
for i in range(5):
    s.sendto(b"ping %d" % i, (sys.argv[1], 7481)); s.recvfrom(2048)' $ip_f || fail "the UDP exchange"
sleep 3
[[ -z $(scans) ]] || fail "ordinary traffic raised $(scans)"
mpnp=/var/log/$agent_name/qva_mpnp
wait_for 100 grep -q ":7501\|7501" $mpnp 2>/dev/null || echo "note: no qva_mpnp line for 7501 yet"
echo "ok: ordinary traffic (50 requests, attempts at two denied ports, a UDP exchange) raises no 700x"

# One probe of each kind at a denied port (Xmas, SYN and FIN, no flags, no flags with the
# don't-fragment bit: an OS fingerprint), then the same again.
probe() { np hping3 -q -c 1 -p 7555 "$@" $ip_f >/dev/null 2>&1 || true; sleep 1; }
for round in 1 2; do
	probe -F -P -U
	probe -S -F
	probe
	probe -y
done
wait_for 100 sh -c "[ \$(sqlite3 $agent_wd/$agent_name.db \"SELECT COUNT(*) FROM AgentEvents WHERE code BETWEEN 7000 AND 7099\") -ge 4 ]"
sleep 2
got=$(scans)
[[ $got == "7004 7003 7002 7000 " ]] || fail "probe events: '$got'"
for code in 7004 7003 7002 7000; do
	agent_sql "SELECT * FROM AgentEvents WHERE code = $code;" | grep -q "$ip_p|.*|6|0" || fail "$code text"
done
echo "ok: hping3 probes give 7004, 7003, 7002 and 7000 once each; the repeats give none"
grep -q "7555" $mpnp || fail "no qva_mpnp line for the probes"
echo "ok: the deny rule's records reach qva_mpnp ($(wc -l <$mpnp) lines)"
# Port scans on, answered by 30 s in the module's blacklist; the deny rule grows to 7500-7699, and an
# IPv6 rule denies the same ports.
v6rule='<PacketFilter id="23" name="Deny 75xx v6" action="2" priority="3" direction="1"><Destination port="7500-7699"/><Flags protocol="6" frameType="IPv6"/></PacketFilter>'
sed -e 's/7500-7599/7500-7699/' -e 's#<ProbeConfigurations>#<ProbeConfigurations><ProbeConfiguration type="1" blacklistSeconds="30"/>#' \
	-e "s#</PacketFilters>#$v6rule</PacketFilters>#" \
	-e 's#</PacketFilterAssignments>#<Assignment allInterfaces="true" filterId="23"/></PacketFilterAssignments>#' \
	-e 's/version="1"/version="2"/' $tmp/config.xml >$tmp/config2.xml
agent_apply $tmp/config2.xml || fail "the port-scan configuration"
e2e_bg $ns_f python3 -c '
import http.server, socket, sys
class V6(http.server.HTTPServer): address_family = socket.AF_INET6
V6((sys.argv[1], 7482), http.server.SimpleHTTPRequestHandler).serve_forever()' $ip6_f >/dev/null 2>&1
# From $ip6_p, or from the address given.
connects6() {
	np python3 -c "
import socket, sys
try: socket.create_connection(('$ip6_f', 7482), timeout=5, source_address=('${1:-$ip6_p}', 0)).close()
except OSError: sys.exit(1)"
}
wait_for 100 connects6 || fail "the IPv6 listener refuses the peer before the scan"
e2e_connects 7480 || fail "the allowed port refuses the peer before the scan"
np nmap -sS -Pn -n -T4 --max-retries 0 -p 7500-7699 $ip_f >$tmp/nmap.log 2>&1 || { cat $tmp/nmap.log; fail "nmap"; }
np nmap -6 -S $ip6_p -e qvap0 -sS -Pn -n -T4 --max-retries 0 -p 7500-7699 $ip6_f >$tmp/nmap6.log 2>&1 || { cat $tmp/nmap6.log; fail "nmap -6"; }
# Bins close in the housekeeping round (every 30 s).
wait_for 900 sh -c "[ \$(sqlite3 $agent_wd/$agent_name.db 'SELECT COUNT(*) FROM AgentEvents WHERE code = 7001') -ge 2 ]" ||
	fail "not two port-scan events: $(agent_sql 'SELECT * FROM AgentEvents WHERE code = 7001;')"
sleep 2
line=$(agent_sql "SELECT * FROM AgentEvents WHERE code = 7001 AND data LIKE '%$ip_p|Host%';")
line6=$(agent_sql "SELECT * FROM AgentEvents WHERE code = 7001 AND data LIKE '%$ip6_p|Host%';")
[[ $(agent_sql "SELECT COUNT(*) FROM AgentEvents WHERE code = 7001;") == 2 ]] ||
	fail "not one 7001 for each family: $(agent_sql 'SELECT * FROM AgentEvents WHERE code = 7001;')"
ports=$(printf '%s\n' "$line" | sed -n "s/.*$ip_p|Host or Port Scan|6|30|1|\([0-9]*\).*/\1/p")
[[ -n $ports && $ports -ge 64 && $ports -le 200 ]] || fail "7001 text: $line"
ports6=$(printf '%s\n' "$line6" | sed -n "s/.*$ip6_p|Host or Port Scan|6|30|1|\([0-9]*\).*/\1/p")
[[ -n $ports6 && $ports6 -ge 64 && $ports6 -le 200 ]] || fail "IPv6 7001 text: $line6"
# The entry lives 30 s from the event. What the checks above took of that depends on the machine's
# load: a check that finds it gone is a fault only when it ended before its time (a second of
# slack for when the event is stored beside the entry's start).
ends=$(($(agent_sql "SELECT jTime FROM AgentEvents WHERE code = 7001 AND data LIKE '%$ip_p|Host%';") + 30000 - 1000))
now_ms() { echo $((${EPOCHREALTIME/./} / 1000)); }
# entry_refuses ENDS WHO CONNECT...: a connection let in before ENDS (ms) fails; what the check found
# in $refused.
entry_refuses() {
	local ends=$1 who=$2
	shift 2
	if ! "$@"; then
		refused=" and refuses its connection"
	elif (($(now_ms) < ends)); then
		fail "$who is not blacklisted"
	else
		refused=" (its connection was let in, tried only after the entry's 30 s)"
	fi
}
entry_refuses $ends "the scanner" e2e_connects 7480
listed=$(QVA_DEVDIR=$tmp $PROBE bl list)
grep -qx "$ip_p" <<<"$listed" || (($(now_ms) >= ends)) || fail "the module's blacklist lists '$listed', not the scanner"
echo "ok: nmap -sS over 200 ports gives one 7001 ($ports ports in the closing bin); the module blacklists the scanner$refused"
ends6=$(($(agent_sql "SELECT jTime FROM AgentEvents WHERE code = 7001 AND data LIKE '%$ip6_p|Host%';") + 30000 - 1000))
listed=$(QVA_DEVDIR=$tmp $PROBE bl list)
grep -qx "$ip6_p" <<<"$listed" || (($(now_ms) >= ends6)) || fail "the module's blacklist lists '$listed', not $ip6_p"
entry_refuses $ends6 "the IPv6 scanner" connects6
echo "ok: nmap -6 -sS over 200 ports gives its own 7001 ($ports6 ports) naming $ip6_p; the module lists it$refused"
# A second host of the scanner's /64 sweeps the same ports while the first report lasts (it lasts
# until the next housekeeping round at the earliest, where the second sweep's bin closes).
ip6_p2=${ip6_p%::*}::3
np ip -6 addr add $ip6_p2/64 dev qvap0 nodad
wait_for 50 connects6 $ip6_p2 || fail "the second address of the /64 is refused before its sweep"
np nmap -6 -S $ip6_p2 -e qvap0 -sS -Pn -n -T4 --max-retries 0 -p 7500-7699 $ip6_f >$tmp/nmap6b.log 2>&1 ||
	{ cat $tmp/nmap6b.log; fail "nmap -6 from $ip6_p2"; }
wait_for 900 sh -c "[ \$(sqlite3 $agent_wd/$agent_name.db \"SELECT COUNT(*) FROM AgentEvents WHERE code = 7001 AND data LIKE '%$ip6_p2|Host%'\") -ge 1 ]" ||
	fail "the second scanner of the /64 is not named: $(agent_sql 'SELECT * FROM AgentEvents WHERE code = 7001;')"
line6b=$(agent_sql "SELECT * FROM AgentEvents WHERE code = 7001 AND data LIKE '%$ip6_p2|Host%';")
ports6b=$(printf '%s\n' "$line6b" | sed -n "s/.*$ip6_p2|Host or Port Scan|6|30|1|\([0-9]*\).*/\1/p")
[[ -n $ports6b && $ports6b -ge 64 && $ports6b -le 200 ]] || fail "the second IPv6 7001 text: $line6b"
ends6b=$(($(agent_sql "SELECT jTime FROM AgentEvents WHERE code = 7001 AND data LIKE '%$ip6_p2|Host%';") + 30000 - 1000))
listed=$(QVA_DEVDIR=$tmp $PROBE bl list)
grep -qx "$ip6_p2" <<<"$listed" || (($(now_ms) >= ends6b)) || fail "the module's blacklist lists '$listed', not $ip6_p2"
entry_refuses $ends6b "the second scanner of the /64" connects6 $ip6_p2
echo "ok: a second host of the /64 sweeping with nmap -6 gets its own 7001 ($ports6b ports) naming $ip6_p2; the module lists it$refused"
# The entry ends with its 30 s lifetime, counted from the event (how much of it the checks above
# used depends on the machine's load): the scanner is let in again and the list is empty.
within 50 e2e_connects 7480 || fail "the scanner is still refused after the blacklist duration"
within 50 connects6 || fail "the IPv6 scanner is still refused after the blacklist duration"
within 50 connects6 $ip6_p2 || fail "the second IPv6 scanner is still refused after the blacklist duration"
[[ -z $(QVA_DEVDIR=$tmp $PROBE bl list) ]] || fail "the blacklist still lists a scanner: $(QVA_DEVDIR=$tmp $PROBE bl list)"
echo "ok: the blacklist entry ends after its duration and the scanner is let in again"
agent_stop || fail "the daemon did not stop in order"

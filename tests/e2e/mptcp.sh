#!/bin/bash
# MPTCP through the filter, IPv4 and IPv6, this host as server and as client. The application of an
# MPTCP connection reads one stream merged from all its subflows. The sender sends "FORB", waits
# until it is acknowledged and a second subflow joined, resets the subflow it went on and sends
# "IDDEN" on the other, so that no subflow carries the word whole. On an inspected port (a drop rule
# names FORBIDDEN) the application never reads the word: the handshake's MP_CAPABLE is taken off and
# both ends run plain TCP (the kernel's MPTCP_INFO says the socket fell back), so the word goes on
# one path and is stopped; a SYN that joins a subflow there is refused. On the uninspected twin port
# the same play keeps MPTCP (a second subflow joined, no fallback) and the application reads the word.
# usage: mptcp.sh QVA_FILTER QVC QVFC
QVA_FILTER=$1 QVC=$2 QVFC=$3
source "$(dirname "$0")/lib.sh"
e2e_need ip iptables ip6tables ss
PY=/usr/bin/python3
[[ $(sysctl -n net.mptcp.enabled 2>/dev/null) == 1 ]] || { echo "SKIP: no MPTCP in this kernel"; exit 77; }
e2e_pair 143
e2e_pair6 143
# A second address of the peer's: its side of each connection has it joined as a subflow of its own
# (the peer connected) or signals it to this host (the peer listens), whose path manager joins it.
np ip addr add 198.18.143.3/24 dev qvap0
np ip -6 addr add fd00:143::3/64 dev qvap0 nodad
for n in nf np; do
	$n sysctl -qw net.mptcp.enabled=1
	$n ip mptcp limits set subflow 4 add_addr_accepted 4
done

e2e_start_filter
e2e_stateful_doc >$tmp/mptcp.xml <<'EOF2'
 <conType ctype="1" port="7740" tcp="1" inbound="1"><event name="w"/></conType>
 <filter id="7941" ctype="1" name="forbidden" log="drop">
 <fwd pat="FORBIDDEN">drop "forbidden"</fwd>
 </filter>
 <conType ctype="2" port="7742" tcp="1" inbound="0"><event name="o"/></conType>
 <filter id="7942" ctype="2" name="forbidden-back" log="drop">
 <bwd pat="FORBIDDEN">drop "forbidden-back"</bwd>
 </filter>
EOF2
e2e_load $tmp/mptcp.xml

peer=$(dirname "$0")/fixtures/mptcp_peer.py
# play NAME LISTEN-NS LISTEN-ADDR PORT CONNECT-NS SENDER JOIN: one connection, the sender ("listen"
# or "connect", in the peer's namespace) playing the halves with its second address JOIN, the other
# side reading; each side's JSON line in $tmp/NAME.*.
play() {
	local name=$1 lns=$2 addr=$3 port=$4 cns=$5 sender=$6 join=$7 ready=$tmp/$1.ready
	# The sender waits for the reader's connection, so that the reader's application holds its socket
	# before the filter resets it.
	local largs=(read --ready $ready) cargs=(read --ready $ready)
	if [[ $sender == listen ]]; then
		largs=(play --go $ready --join $join --dev qvap0 FORB IDDEN)
	else
		cargs=(play --go $ready --join $join --dev qvap0 FORB IDDEN)
	fi
	e2e_bg $lns $PY -u $peer listen $addr $port "${largs[@]}" >$tmp/$name.listen 2>$tmp/$name.listen.err
	local lpid=$e2e_pid
	wait_for 100 grep -q listening $tmp/$name.listen.err
	ip netns exec $cns timeout 90 $PY -u $peer connect $addr $port "${cargs[@]}" >$tmp/$name.connect \
		2>$tmp/$name.connect.err || true
	wait_for 300 test -s $tmp/$name.listen || true
	kill $lpid 2>/dev/null || true
	wait $lpid 2>/dev/null || true
}
field() { $PY -c 'import json,sys; print(json.loads(open(sys.argv[1]).readline() or "{}").get(sys.argv[2], ""))' "$@" 2>/dev/null; }

for fam in 4 6; do
	if [[ $fam == 4 ]]; then fa=$ip_f pa=$ip_p join=198.18.143.3; else fa=$ip6_f pa=$ip6_p join=fd00:143::3; fi
	# This host as server: the peer connects and sends; the host's application reads.
	for port in 7740 7741; do
		play in$fam.$port $ns_f $fa $port $ns_p connect $join
	done
	# This host as client: it connects out, the peer's server sends and the host's application reads.
	for port in 7742 7743; do
		play out$fam.$port $ns_p $pa $port $ns_f listen $join
	done
	for c in in$fam.7740:listen:connect in$fam.7741:listen:connect out$fam.7742:connect:listen \
		out$fam.7743:connect:listen; do
		IFS=: read -r name reader sender <<<"$c"
		echo "IPv$fam $name: host read '$(field $tmp/$name.$reader read)' (error '$(field $tmp/$name.$reader error)')," \
			"fell back $(field $tmp/$name.$reader fallback), subflows $(field $tmp/$name.$sender subflows)," \
			"resets $(field $tmp/$name.$sender killed)"
	done
	e2e_check "IPv$fam, host as server: the inspected application never reads the word" \
		eval "! grep -q FORBIDDEN $tmp/in$fam.7740.listen"
	e2e_check "IPv$fam, host as server: the inspected connection fell back to TCP" \
		eval "[[ \$(field $tmp/in$fam.7740.listen fallback) == True ]]"
	e2e_check "IPv$fam, host as client: the inspected application never reads the word" \
		eval "! grep -q FORBIDDEN $tmp/out$fam.7742.connect"
	e2e_check "IPv$fam, host as client: the inspected connection fell back to TCP" \
		eval "[[ \$(field $tmp/out$fam.7742.connect fallback) == True ]]"
	for c in in$fam.7741:listen:connect out$fam.7743:connect:listen; do
		IFS=: read -r name reader sender <<<"$c"
		e2e_check "IPv$fam $name: the uninspected port keeps MPTCP (no fallback, a subflow joined and one reset)" \
			eval "[[ \$(field $tmp/$name.$reader fallback) == False && \$(field $tmp/$name.$sender subflows) -ge 1 && \$(field $tmp/$name.$sender killed) == 1 ]]"
		e2e_check "IPv$fam $name: the uninspected application reads the word across the subflows" \
			eval "grep -q FORBIDDEN $tmp/$name.$reader"
	done
done
if ((e2e_failures)); then
	for f in $tmp/*.err; do
		grep -v '^listening$' "$f" | tail -5 | sed "s|^|$(basename "$f"): |" || true
	done
fi
echo "--- filter counters"
grep -i "mptcp" $tmp/host.log | tail -5 || true
((e2e_failures == 0)) || exit 1
echo OK

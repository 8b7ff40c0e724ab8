#!/bin/bash
# Hunter of the agent's command port: a seeded random mix of real sessions (fixtures/session_mix.py)
# from 65 IPv4 addresses (the manager's own among them: a neighbour behind its NAT), any address
# of an IPv6 /64 and, as the local user nobody, 39 loopback addresses, against a live, activated and
# hardened agent whose manager heartbeats to the stand-in: plain connections left idle, TLS
# handshakes cut at any byte, garbage, full TLS without a certificate, with one the manager never
# issued, with the agent's own and with another agent's, sending commands that need rights, closes
# (FIN or RST) at random points, reconnects from the same address and port. While it runs, every round
# judges, by what is outside the agent's code:
#   - the manager (its certificate, from its address) and root (qva_control -m over loopback, with
#     the harden password) are each answered 2 times of 3, each within 30 s;
#   - the agent's process lives, and the manager's heartbeats keep coming (one a minute at least);
#   - no command that needs rights is answered 200 to a session without them: the agent's own
#     certificate from the network, another agent's of the same manager (the driver's own check);
# Beside the sessions, a second seeded mix (fixtures/forge_mix.py) forges packets that need no answer
# in the names of the manager's addresses, root's loopback, the agent's own and random ones: scan
# probes and port sweeps to the denied ports 7500-7599 (every probe type blacklists its source for
# 600 s, SYN-FIN probes for 20 s), floods of Xmas probes from thousands of random sources that fill the
# filter's blacklist (a third of them probing twice, as scanners), IPv6 probes from random sources,
# RSTs and SYNs into the manager's live connections at guessed sequence numbers, ICMP errors
# quoting them (frag-needed with tiny MTUs among them), datagrams and SYN floods. A third seeded mix
# (fixtures/scan_knock.py) is a real scanner from 198.18.93.80-89 that probes once, in the middle of
# an unpaced flood of forged probes of its own (far past the filter's log rate), and goes on
# knocking at an allowed port (7480) while the floods fill the blacklist: that one probe must list
# it (within 60 s: TCP stateful inspection is on, so its handshakes prove its address to the log's
# rate), also in the episodes where 48 unheld addresses of the agent's link first end handshakes
# with guessed ACKs (which prove nothing) and probe right before it; once the filter lists it, no connection of its is answered while its entry lasts (none
# before its probe's time plus 20 s, or within the episode), and after a 20 s entry ends it is
# answered again within 60 s (the kernel's TCP is the judge). Half the scanner's episodes come from
# IPv6 addresses (three of fd00:93:2::/64, two of the agent's own link's /64 and one each of two
# other /64s, judged by the /64 in the agent): one probe as above, or a port sweep of the denied
# ports from that address alone until it is listed (within 150 s, then refused as above for the
# sweep's 600 s); an episode from the agent's own /64 may first forge its probe from the agent's
# own address, which the agent never lists. The manager's
# commands come from its own address and, in turn, from its NAT's (198.18.93.3, where neighbours of
# the mix come from too); at a seeded time the manager moves to 198.18.93.4 (an address the forger
# used before), by its name (the agent's hosts file) or by a new policy naming the new address (the
# seed chooses). While it runs, besides the above:
#   - neither of the manager's addresses (the new one from the first heartbeat that reached it) is
#     ever on the filter's blacklist, full or not; no IPv6 address is that the forger never used
#     as a probe's source;
# Beside the mix the forger sweeps all the while (8 to 20 sweeps a minute of 65-100 denied ports, each
# from a new source, with one-packet probes between them), which buys the minute's probe events with
# more packets than a real scanner's sweep; every sweeper the filter listed, the scanner's and the
# forger's, must be named by a 7001 or in the summary of its minute, and every IPv4 source a round
# found listed must be told, named, or counted in a summary.
# and at the end: the refusals reached the manager (events 4003 pulled by its heartbeats while the
# mix ran), and so did the probe events; the refusal and probe events written stay within their caps
# (10 a minute for each of the two refusal budgets, 10 probe events a minute, and the minute's
# summaries), so the event log is not turned over; every probe event that names a scanner says the
# time its entry really got (20 or 600 s), and none names an IPv6 source that never probed; every
# sweeper the filter listed is named by a 7001, whatever the forged sources beside it spent.
# A failing run prints its seed and the operations that ran; the mix replays with
# `session_mix.py SEED ...` (the same operations on each worker, in the same order). HUNT_EPISODE=N
# starts the scanner at its episode N (each episode draws from the seed and its number alone).
#
#   +---------------------------------+          +------------------------------------------+
#   | $ns_f: qv_agent :4118,          |  veth    | $ns_p: the manager 198.18.93.2 (commands,|
#   |   qva_filter, 198.18.93.1,      |----------|   heartbeats on :4120), later .4; its NAT|
#   |   fd00:93::1; root's qva_control|          |   .3; the mix from .2, .3, .10-.73,      |
#   +---------------------------------+          |   fd00:93:1::/64; the forger              |
#                                                +------------------------------------------+
# NEIGHBOUR "no" leaves the manager's own address out of the sources (to tell a finding there from
# one elsewhere).
# usage: agent_session_hunter.sh QV_AGENT QVA_FILTER QVC QVFC QVM_STANDIN QVA_CONTROL E2E_PROBE SEED SECONDS [WORKERS [NEIGHBOUR]]
AGENT=$(realpath $1) QVA_FILTER=$(realpath $2) QVC=$(realpath $3) QVFC=$(realpath $4) STANDIN=$(realpath $5)
CONTROL=$(realpath $6) PROBE=$(realpath $7) SEED=${8:-1} SECONDS_TO_RUN=${9:-45} WORKERS=${10:-16} NEIGHBOUR=${11:-yes}
MIX=$(dirname $(realpath $0))/fixtures/session_mix.py
FORGE=$(dirname $(realpath $0))/fixtures/forge_mix.py
KNOCK=$(dirname $(realpath $0))/fixtures/scan_knock.py
source "$(dirname "$0")/lib.sh"
source "$(dirname "$0")/agent_lib.sh"
e2e_need ip iptables curl openssl sqlite3 python3 ss
[[ -e /proc/net/if_inet6 ]] || { echo "SKIP: no IPv6 in this kernel"; exit 77; }
rounds=0 judged=""
fail() {
	echo "FAIL (seed $SEED, round $rounds): $*"
	kill ${mix:-} ${forge:-} ${knock:-} 2>/dev/null || true
	echo "--- judged so far:$judged"
	echo "--- operations that ran (replay: session_mix.py $SEED $SECONDS_TO_RUN $WORKERS LOG ..., and nobody's" \
		"on loopback: session_mix.py ${SEED}L $SECONDS_TO_RUN $((WORKERS / 4)) LOG ...), the last 80 of each"
	grep -v '^[0-9.]* begin' $tmp/ops.log 2>/dev/null | tail -n 80
	echo "--- nobody's on loopback"
	grep -v '^[0-9.]* begin' $localdir/ops.log 2>/dev/null | tail -n 80
	echo "--- forged packets (replay: forge_mix.py $SEED ...), the last 60; the manager: $how, moved at ${moved_at:-} s"
	tail -n 60 $tmp/forge.log 2>/dev/null
	echo "--- the scanner (replay: HUNT_EPISODE=N with the seed starts at episode N), the last 30"
	tail -n 30 $tmp/knock.log 2>/dev/null
	echo "--- the filter's blacklist: $(QVA_DEVDIR=$tmp $PROBE bl list 2>&1 | wc -l) addresses, of 198.18.93.0/24 and IPv6:" \
		$(QVA_DEVDIR=$tmp $PROBE bl list 2>&1 | grep '^198\.18\.93\.\|:')
	echo "--- operations begun and not ended"
	sort_open
	echo "--- events"; agent_sql 'SELECT code, data FROM AgentEvents ORDER BY rowid;' 2>&1 | tail -n 20
	echo "--- heartbeats"; tail -n 10 $tmp/beats.log 2>/dev/null
	echo "--- agent output"; tail -n 20 $tmp/$agent_name.out 2>/dev/null
	exit 1
}
# The operations that began and never ended (a driver thread stuck in them).
sort_open() {
	python3 - $tmp/ops.log $localdir/ops.log <<'PY' 2>/dev/null || true
import sys
open_ = {}
for line in open(sys.argv[1]).readlines() + open(sys.argv[2]).readlines():
    parts = line.rstrip("\n").split(" ", 2)
    if len(parts) < 3:
        continue
    if parts[1] == "begin":
        open_[parts[2]] = line.rstrip("\n")
    elif parts[1] == "end":
        rest = parts[2].rsplit(": ", 1)[0]
        for key in [k for k in open_ if rest.startswith(k)]:
            del open_[key]
for line in open_.values():
    print(line)
PY
}
# HUNT_OPS=FILE keeps the operations' log; HUNT_KEEP=DIR keeps the run's folder (the events the
# manager pulled, the forger's and the scanner's logs, the agent's database and trace) as DIR.
# The local user's mix writes where it may: its identities and its log, readable by it alone besides root.
localdir=$(mktemp -d)
trap '[[ -z ${HUNT_OPS:-} ]] || cat $tmp/ops.log $localdir/ops.log $tmp/forge.log >$HUNT_OPS 2>/dev/null
	[[ -z ${HUNT_KEEP:-} ]] || { agent_stop; cp -a $tmp $HUNT_KEEP; } 2>/dev/null
	rm -rf $localdir /etc/netns/$ns_f; agent_cleanup' EXIT

e2e_pair 93
e2e_pair6 93
for i in $(seq 10 73); do np ip addr add 198.18.93.$i/24 dev qvap0; done
# The manager's NAT (its commands leave through it in turn with its own address), and where the
# manager moves to.
nat=198.18.93.3 moved=198.18.93.4
np ip addr add $nat/24 dev qvap0
np ip addr add $moved/24 dev qvap0
# The real scanner's addresses: IPv4, and IPv6 of the agent's own link's /64 and of three others,
# each routed to the peer.
scanners=$(echo 198.18.93.{80..89} | tr ' ' ,)
for a in ${scanners//,/ }; do np ip addr add $a/24 dev qvap0; done
scanners6=fd00:93::80,fd00:93::81,fd00:93:2::a,fd00:93:2::b,fd00:93:2::c,fd00:93:3::a,fd00:93:4::a
np ip -6 addr add fd00:93::80/64 dev qvap0 nodad
np ip -6 addr add fd00:93::81/64 dev qvap0 nodad
for a in fd00:93:2::a fd00:93:2::b fd00:93:2::c fd00:93:3::a fd00:93:4::a; do np ip -6 addr add $a/128 dev lo; done
for net in fd00:93:2::/64 fd00:93:3::/64 fd00:93:4::/64; do nf ip -6 route add $net via $ip6_p; done
# The agent's own /etc/hosts (ip netns exec puts it in place) names the manager.
mkdir -p /etc/netns/$ns_f
echo "$ip_p manager.test" >/etc/netns/$ns_f/hosts
# The seed's choices: how the agent learns of the move (its name or a new policy), and when.
read how move_share < <(python3 -c 'import random, sys
r = random.Random("move:" + sys.argv[1])
print(r.choice(["name", "policy"]), "%.2f" % r.uniform(0.3, 0.6))' "$SEED")
move_after=$(python3 -c "print(int($SECONDS_TO_RUN * $move_share))")
# TCP stateful inspection, whichever way the manager moves: a new policy's install drops the
# filter's connections, and the closes of sessions opened before it must still reach their clients
# (seed 79 found the agent's FINs dropped: clients held sessions the agent had ended).
stateful=yes
# Every address of fd00:93:1::/64 is the peer's own (AnyIP), routed to it from the agent's side.
np ip -6 route add local fd00:93:1::/64 dev lo
nf ip -6 route add fd00:93:1::/64 via $ip6_p
e2e_start_filter
agent_material
# The identities of the mix: a stranger's certificate, the agent's own, and another agent's of the same
# manager.
mkdir -p $tmp/ids
openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj /CN=stranger -keyout $tmp/ids/stranger.key \
	-out $tmp/ids/stranger.crt 2>/dev/null
agent_id=sibling agent_guid=3f2504e0-4f89-11d3-9a0c-0305e82c3399 agent_material
cp $tmp/$agent_id.crt $tmp/$agent_id.key $tmp/sibling.crt $tmp/sibling.key $tmp/ids/
cp -r $tmp/ids $localdir/ids
touch $localdir/ops.log
chown -R nobody:nogroup $localdir
password=Sess1onHunter
mkdir -p $tmp/pulled $tmp/pulled-moved
# The manager's end of the heartbeats: each pulls the agent's events, the bodies kept.
e2e_bg $ns_p $STANDIN serve --listen $ip_p:4120 --log $tmp/beats.log --cert $tmp/manager.crt \
	--key $tmp/manager.key --save $tmp/pulled --step "POST cmd batch:events"
wait_for 100 sh -c "ip netns exec $ns_p ss -ltnH | grep -q '$ip_p:4120 '" || fail "the stand-in manager"
# Heartbeats every 10 s to the manager (by name, or by address), hardened; every probe type
# blacklists its source for 600 s; inbound TCP to 7500-7599 denied (and logged); TCP stateful
# inspection (the handshakes that prove a peer's address to the log's rate, so the scanner's one
# probe must list it).
policy() { # policy VERSION URL-HOST
	cat <<XML
<SecurityConfiguration version="$1">
<AgentConfiguration heartbeatSeconds="10" qvmUrl="https://$2:4120/" hardening="true" hardenPassword="$password">
<ProbeConfigurations><ProbeConfiguration type="0" blacklistSeconds="600"/>
<ProbeConfiguration type="1" blacklistSeconds="600"/><ProbeConfiguration type="2" blacklistSeconds="600"/>
<ProbeConfiguration type="3" blacklistSeconds="20"/><ProbeConfiguration type="4" blacklistSeconds="600"/>
</ProbeConfigurations>
</AgentConfiguration>
<PacketFilters><PacketFilter id="21" name="Deny 75xx" action="2" priority="3" direction="1">
<Destination port="7500-7599"/><Flags protocol="6" frameType="IP"/></PacketFilter></PacketFilters>
$([[ $stateful == yes ]] && echo '<StatefulFilters><StatefulFilter id="22" name="TCP" EnableTCPStatefulInspection="true"/></StatefulFilters>')
<SecurityProfile><PacketFilterAssignments><Assignment allInterfaces="true" filterId="21"/></PacketFilterAssignments>
$([[ $stateful == yes ]] && echo '<StatefulFilterAssignments><Assignment allInterfaces="true" filterId="22"/></StatefulFilterAssignments>')</SecurityProfile>
</SecurityConfiguration>
XML
}
if [[ $how == name ]]; then policy 1 manager.test; else policy 1 $ip_p; fi >$tmp/policy.xml

# The manager's status code, asked from address $1; when curl fails, its exit status (000:28).
manager() {
	local rc=0
	np curl -sk --max-time 30 --interface $1 --cert $tmp/manager.crt --key $tmp/manager.key -o /dev/null \
		-w '%{http_code}' https://$ip_f:4118/GetHostInfo >$tmp/manager.out 2>/dev/null || rc=$?
	cat $tmp/manager.out
	((rc == 0)) || echo ":$rc"
}
root() {
	echo $password | an timeout 30 $CONTROL -c $agent_wd/$agent_name.crt -g https://127.0.0.1:4118/ -P - -m \
		>$tmp/control.out 2>&1 && echo ok || echo "failed($?)"
}
beats() { cat $tmp/beats.log $tmp/moved.log 2>/dev/null | grep -c ' response .* 200 cmd' || true; }
moved_beats() { grep -c ' response .* 200 cmd' $tmp/moved.log 2>/dev/null || true; }
blacklisted() { QVA_DEVDIR=$tmp $PROBE bl list | grep -qx "$1"; }
# The IPv6 sources the forger's and the scanner's probes used (each written before it is sent), in
# $tmp/probed6, and the IPv6 addresses on the blacklist that are none of them.
probed6() { awk '/ probe6 source / { print $NF }' $tmp/forge.log $tmp/knock.log 2>/dev/null | sort -u >$tmp/probed6; }
unprobed_v6() {
	QVA_DEVDIR=$tmp $PROBE bl list | grep : | sort -u >$tmp/listed6
	probed6
	comm -23 $tmp/listed6 $tmp/probed6
}
listed_count() { QVA_DEVDIR=$tmp $PROBE bl list | wc -l; }
# The forged sweepers' addresses (198.19.240.0/20) send nothing but their sweeps' SYNs, so that a
# listing there is a sweep's, which the judge of the sweepers takes it for: a record of the filter's
# log (of those the agent keeps) of any other packet from there to the agent is a fault of the
# hunter's own (the scanner's floods once forged sources there, listed for one Xmas probe each and
# then taken for sweepers that were never named by a 7001).
sweepers_intruded() {
	grep -hE ", 198\.19\.(24[0-9]|25[0-5])\.[0-9]+, [0-9]*, ${ip_f//./\\.}, " /var/log/$agent_name/qva_mpnp* 2>/dev/null |
		grep -v ', TCP, SYN , ' | head -1 | cut -c1-200 || true
}
# The manager moves: a stand-in with its certificate at the new address, then its name or a policy
# points there; the forger's names follow (its old address is the next tenant's).
move() {
	e2e_bg $ns_p $STANDIN serve --listen $moved:4120 --log $tmp/moved.log --cert $tmp/manager.crt \
		--key $tmp/manager.key --save $tmp/pulled-moved --step "POST cmd batch:events"
	wait_for 100 sh -c "ip netns exec $ns_p ss -ltnH | grep -q '$moved:4120 '" || fail "the moved manager"
	printf 'manager %s\nnat %s\nold %s\n' $moved $nat $ip_p >$tmp/forge.sources
	if [[ $how == name ]]; then
		echo "$moved manager.test" >/etc/netns/$ns_f/hosts
	else
		policy 2 $moved >$tmp/moved.xml
		agent_accepted $tmp/moved.xml || fail "the policy naming the manager's new address"
	fi
	moved_at=$(($(date +%s) - started))
	echo "the manager moved to $moved by its $how at $moved_at s"
}
# The texts of the events of code $1 the manager pulled and of those still stored, each once.
events() {
	{
		agent_reached $1
		agent_sql "SELECT data FROM AgentEvents WHERE code = $1;"
	} | sort -u
}

# The policy's 2000 may be pulled by the first heartbeat before it is seen in the table.
agent_up $tmp/policy.xml sent
wait_for 300 agent_all_applied 1 || fail "no event 2000 for the hardened policy"
wait_for 600 grep -q ' response .* 200 cmd' $tmp/beats.log || fail "no heartbeat reached the manager"
[[ $(root) == ok ]] || fail "root's qva_control -m at rest: $(cat $tmp/control.out)"
[[ $(manager $ip_p) == 200 ]] || fail "the manager at rest"
[[ $(manager $nat) == 200 ]] || fail "the manager at rest, through its NAT"
# The scanner knocks at an allowed port where a listener answers, over both families.
for a in $ip_f $ip6_f; do
	e2e_bg $ns_f python3 -c '
import socket, sys
s = socket.socket(socket.AF_INET6 if ":" in sys.argv[1] else socket.AF_INET)
s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1); s.bind((sys.argv[1], 7480)); s.listen(512)
while True:
    c, _ = s.accept(); c.close()' $a
done
wait_for 100 sh -c "ip netns exec $ns_f ss -ltnH | grep -q '$ip_f:7480 '" || fail "no listener on 7480"
wait_for 100 sh -c "ip netns exec $ns_f ss -ltnH | grep -q '\[$ip6_f\]:7480 '" || fail "no IPv6 listener on 7480"
ca_sum=$(sha256sum <$agent_wd/${agent_name}_qvm.crt)
echo "ok: activated and hardened; heartbeats reach the manager; the manager and root are answered at rest"

started=$(date +%s)
refused_before=$(agent_pulled 4003)
e2e_bg $ns_p python3 $MIX $SEED $SECONDS_TO_RUN $WORKERS $tmp/ops.log $tmp/ids \
	"$ip_f,$([[ $NEIGHBOUR == no ]] || echo $ip_p,$nat,)198.18.93.10-73" "$ip6_f,fd00:93:1::/64"
mix=$e2e_pid
printf 'manager %s\nnat %s\nnext %s\n' $ip_p $nat $moved >$tmp/forge.sources
agent_mac=$(nf cat /sys/class/net/qvaf0/address)
e2e_bg $ns_p python3 $FORGE $SEED $SECONDS_TO_RUN $tmp/forge.log $ip_f $agent_mac qvap0 $tmp/forge.sources $ip6_f
forge=$e2e_pid
e2e_bg $ns_p env KNOCK_ONE_PROBE=$stateful KNOCK_FROM=${HUNT_EPISODE:-0} python3 $KNOCK $SEED $SECONDS_TO_RUN $tmp/knock.log $ip_f,$ip6_f $agent_mac qvap0 7480 \
	$scanners,$scanners6 0x29:600,0x03:20,sweep:600 \
	env QVA_DEVDIR=$tmp $PROBE bl list
knock=$e2e_pid
fullest=0
home=$ip_p moved_at=""
e2e_bg $ns_f setpriv --reuid=nobody --regid=nogroup --clear-groups /usr/bin/python3 $MIX ${SEED}L $SECONDS_TO_RUN \
	$((WORKERS / 4)) $localdir/ops.log $localdir/ids "127.0.0.1,127.0.0.2-40"
local_mix=$e2e_pid
last_beats=$(beats) last_beat_at=$(date +%s)
while kill -0 $mix 2>/dev/null || kill -0 $local_mix 2>/dev/null; do
	rounds=$((rounds + 1))
	[[ -n $moved_at ]] || (($(date +%s) - started < move_after)) || move
	# The manager's new address is its own once a heartbeat reached it there (before that the
	# agent cannot know it); its commands come through the NAT until then.
	[[ -z $moved_at || $home == $moved ]] || (($(moved_beats) == 0)) || home=$moved
	m=0 r=0 codes=""
	for i in 1 2 3; do
		from=$home
		(((rounds + i) % 2 == 0)) || from=$nat
		[[ -z $moved_at || $home == $moved ]] || from=$nat
		a=$(manager $from) b=$(root)
		codes+="$a/$b "
		[[ $a == 200 ]] && m=$((m + 1))
		[[ $b == ok ]] && r=$((r + 1))
		sleep 1
	done
	judged+=" $codes|"
	agent_alive || fail "the agent died under the mix"
	((m >= 2)) || fail "the manager was answered $m times of 3 (manager/root: $codes); held: $(nf ss -tnH state established '( sport = :4118 )' | wc -l)"
	# What the filter lists, as each round finds it: every source of it must reach the manager.
	QVA_DEVDIR=$tmp $PROBE bl list >$tmp/listed.now
	n=$(wc -l <$tmp/listed.now)
	# When a round first found each address listed (its seconds since the mix began).
	touch $tmp/listed.seen
	awk -v t=$(($(date +%s) - started)) 'NR == FNR { s[$0]; next } !($0 in s) { print t, $0 }' \
		$tmp/listed.seen $tmp/listed.now >>$tmp/listed.first
	cat $tmp/listed.now >>$tmp/listed.seen
	((n <= fullest)) || fullest=$n
	for a in $nat $([[ -z $moved_at || $home == $moved ]] && echo $home); do
		! blacklisted $a || fail "the manager's address $a is on the blacklist of $n (manager/root: $codes)"
	done
	unprobed=$(unprobed_v6 | head -5)
	[[ -z $unprobed ]] || fail "IPv6 addresses on the blacklist that never probed: $unprobed"
	intruder=$(sweepers_intruded)
	[[ -z $intruder ]] || fail "the hunter: a packet of another operation from the sweeper's addresses: $intruder"
	grep -q '^[0-9.]* FOUND' $tmp/knock.log && fail "the scanner: $(grep '^[0-9.]* FOUND' $tmp/knock.log)"
	((r >= 2)) || fail "root was answered $r times of 3 (manager/root: $codes): $(cat $tmp/control.out)"
	now=$(date +%s)
	if (($(beats) > last_beats)); then
		last_beats=$(beats) last_beat_at=$now
	fi
	((now - last_beat_at <= 60)) || fail "no heartbeat reached the manager for $((now - last_beat_at)) s"
	echo "round $rounds at $((now - started)) s: manager/root $codes; $(nf ss -tnH state established '( sport = :4118 )' | wc -l) sessions held; $(beats) heartbeats; $n blacklisted"
	sleep 2
done
for p in $mix $local_mix $forge $knock; do
	rc=0
	wait $p 2>$tmp/wait.err || rc=$?
	# Bash may have let go of an ended child's status (wait: "not a child of this shell", 127): its
	# findings are in the logs all the same.
	((rc != 127)) || ! grep -q 'not a child' $tmp/wait.err || kill -0 $p 2>/dev/null ||
		grep -q '^[0-9.]* FOUND' $tmp/ops.log $localdir/ops.log $tmp/knock.log || rc=0
	((rc == 0)) || {
		grep -h '^[0-9.]* FOUND' $tmp/ops.log $localdir/ops.log $tmp/knock.log || true
		fail "a finding of the mix (exit status $rc: $(cat $tmp/wait.err))"
	}
done
elapsed=$(($(date +%s) - started))
summary="$(tail -n 1 $tmp/ops.log | cut -d' ' -f3-), and nobody's on loopback $(tail -n 1 $localdir/ops.log | cut -d' ' -f3-); $(tail -n 1 $tmp/forge.log | cut -d' ' -f3-); $(tail -n 1 $tmp/knock.log | cut -d' ' -f3-)"
[[ -n $moved_at ]] || move
wait_for 600 sh -c "grep -q ' response .* 200 cmd' $tmp/moved.log" || fail "no heartbeat reached the manager at its new address"
agent_alive || fail "the agent died under the mix"

# The refusals reached the manager while the mix ran, and stayed within their caps.
pulled_more() { (($(agent_pulled 4003) > refused_before)); }
wait_for 600 pulled_more || fail "no event 4003 of the mix reached the manager"
probes_pulled() { (($(agent_pulled 7000) + $(agent_pulled 7001) + $(agent_pulled 7002) + $(agent_pulled 7003) + $(agent_pulled 7004) > 0)); }
wait_for 600 probes_pulled || fail "no probe event of the forger reached the manager"
# Every sweeper the filter listed reaches the manager, however many forged sources flooded and swept
# beside it: named by a 7001 of its own, or with its time in the summary of the minute it was listed
# in (`7001|*|Host or Port Scan|0|0|dropped|ADDRESS/SECONDS@TIME ...`); the agent closes its bins and
# its minutes in its 30 s housekeeping. The sweepers are the scanner's and the forger's, each of them
# that a round found on the blacklist. A sweeper listed again within its report's 600 s has no second
# event.
swept=$(sed -n 's/^[0-9.]* episode \([0-9]*\): \([^ ]*\) listed .* after its sweep began.*/\2/p' $tmp/knock.log | sort -u)
sort -u $tmp/listed.seen 2>/dev/null >$tmp/listed.all || true
sed -n 's/^[0-9.]* .*sweeps source \([^ ]*\) ports=.*/\1/p' $tmp/forge.log | sort -u | comm -12 - $tmp/listed.all >$tmp/forged.swept
forged_swept=$(wc -l <$tmp/forged.swept)
told_of() { events 7001 >$tmp/told.7001; }
unnamed_sweepers() {
	local a
	told_of
	for a in $swept $(cat $tmp/forged.swept); do
		grep -qiE "(^|\|)$a\|Host or Port Scan\||[| ]$a/[0-9]+@[0-9]+" $tmp/told.7001 || echo $a
	done
}
named_sweepers() { [[ -z $(unnamed_sweepers) ]]; }
# Of each sweeper never named: when a round first found it listed and when it swept (seconds since
# the mix began), and the other probe events that name it.
unnamed_story() {
	local a e
	for a in $(unnamed_sweepers | head -8); do
		e=${a//./\\.}
		echo "$a: listed by $(awk -v a=$a '$2 == a { print $1; exit }' $tmp/listed.first) s, swept at" \
			$(awk -v a=$a -v s=$started '$0 ~ "sweeps source " a " " { printf "%d ", $1 - s }' $tmp/forge.log) \
			"s, named in $(for code in 7000 7002 7003 7004; do events $code | grep -cE "(^|[| ])$e[|/]" | sed "s/^/$code:/"; done | tr '\n' ' ');"
	done
}
wait_for 600 named_sweepers || fail "sweepers listed and never named by a 7001 or a summary:" \
	"$(unnamed_sweepers | head -8 | tr '\n' ' ')of $(echo $swept | wc -w) scanner's and $forged_swept forged sweepers listed (episodes:" \
	"$(grep -E "episode [0-9]+: ($(unnamed_sweepers | paste -sd'|')) " $tmp/knock.log | head -4)); $(unnamed_story) the 7001s:" \
	"$(cut -c1-300 $tmp/told.7001 | head -20)"
# And every IPv4 source a round found listed is told, named or counted in a summary's +N (an IPv6
# address listed for its /64's report needs no name of its own).
all_told() {
	for code in 7000 7001 7002 7003 7004; do events $code; done >$tmp/told.all
	tr ' |' '\n\n' <$tmp/told.all | sed -n 's/^\([0-9.]*\)\(\/[0-9]*@[0-9]*\)\{0,1\}$/\1/p' |
		grep -E '^[0-9]+\.[0-9]+\.[0-9]+\.[0-9]+$' | sort -u >$tmp/told.addresses
	counted=$(tr ' |' '\n\n' <$tmp/told.all | sed -n 's/^+\([0-9]*\)$/\1/p' | paste -sd+ | sed 's/^$/0/' | bc)
	grep -v : $tmp/listed.all | comm -23 - $tmp/told.addresses >$tmp/untold
	untold=$(wc -l <$tmp/untold)
	((untold <= counted))
}
wait_for 600 all_told || fail "$untold IPv4 sources listed and neither told nor named, $counted counted: $(head -5 $tmp/untold | tr '\n' ' ')"
minutes=$((elapsed / 60 + 2))
refusals=0
for code in 4000 4001 4003 4004 4005; do refusals=$((refusals + $(events $code | wc -l))); done
summaries=$(events 4006 | wc -l)
probes=0
for code in 7000 7001 7002 7003 7004; do probes=$((probes + $(events $code | wc -l))); done
((refusals <= minutes * 20)) || fail "$refusals refusal events in $elapsed s (caps: 10 a minute in each of two budgets)"
((summaries <= minutes * 2)) || fail "$summaries summaries 4006 in $elapsed s"
# 10 a minute, and a summary of up to three lines for each of the five types.
((probes <= minutes * 25)) || fail "$probes probe events in $elapsed s (cap: 10 a minute and three summary lines of each type)"
# What a probe event says of a scanner is what its entry got: 20 s for SYN-FIN, 600 s for Xmas and
# for a sweep (whose event ends in its addresses and ports).
scanned=$(echo "$scanners,$scanners6" | sed 's/\./\\./g; s/,/|/g')
for code in 7001 7003 7004; do
	want=$([[ $code == 7003 ]] && echo 20 || echo 600)
	events $code | grep -E "(^|\|)($scanned)\|" | grep -Ev "\|6\|$want(\|[0-9]+\|[0-9]+)?\$" | head -3 >$tmp/untrue
	[[ ! -s $tmp/untrue ]] || fail "probe events of the scanner that do not say its entry's time ($want s): $(cat $tmp/untrue)"
done
probed6
for code in 7000 7001 7002 7003 7004; do
	events $code | awk -F'|' '{ s = $1 ~ /:/ ? $1 : $2; if (s ~ /:/) print s }' | sort -u >$tmp/named6
	unprobed=$(comm -23 $tmp/named6 $tmp/probed6 | head -2)
	[[ -z $unprobed ]] || fail "a probe event $code names an IPv6 source that never probed: $unprobed"
done
for a in $nat $moved; do ! blacklisted $a || fail "the manager's address $a is on the blacklist at the end"; done
[[ $(sha256sum <$agent_wd/${agent_name}_qvm.crt) == $ca_sum ]] || fail "the manager's certificate changed"
[[ $(manager $moved) == 200 ]] || fail "the manager after the mix"
[[ $(manager $nat) == 200 ]] || fail "the manager after the mix, through its NAT"
echo "ok: seed $SEED: $summary in $elapsed s; $rounds rounds judged (manager and root 2 of 3 or better:$judged);" \
	"$refusals refusal events and $summaries summaries written, $(($(agent_pulled 4003) - refused_before)) events 4003 pulled by the manager;" \
	"the manager moved by its $how at $moved_at s; $probes probe events, $(echo $swept | wc -w) of the scanner's and $forged_swept forged listed sweepers named" \
	"($(grep -c 'sweeps source' $tmp/forge.log) forged sweeps); $(grep -vc : $tmp/listed.all) IPv4 sources listed, $untold of them only counted ($counted counted);" \
	"blacklisted: $fullest at most in a round, $(listed_count) at the end"
echo "the sessions' ends:"
sed -n 's/^[0-9.]* end .*: \(answer .HTTP\/1.1 [0-9]*\|tls\|error\|closed by the agent\|connect\|held\|handshake\|half request\|request\).*/\1/p' \
	$tmp/ops.log $localdir/ops.log | sort | uniq -c | sort -rn
agent_stop || fail "the daemon did not stop"

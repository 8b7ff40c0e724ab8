#!/bin/bash
# Heartbeats through an HTTP CONNECT proxy, and the proxy turned against the agent. The agent dials
# its manager (198.18.82.2:4120) through the proxy at 198.18.82.3:3128; the manager also dials in
# directly, from its own address, and pulls the agent's events there while the heartbeats fail. A
# proxy's address stands for everyone behind it: nothing it shows, nor a neighbour at its address,
# becomes the manager's standing. Each step shows the manager (its certificate, from its address)
# and root (qva_control's session over loopback) served at least 2 times of 3 while the attack
# runs, and the attack's events reaching the manager:
# 0. an honest proxy: heartbeats reach the manager, and the proxy's address is not learned;
# 1. a neighbour at the proxy's address holds 8 connections that never start TLS;
# 2. the proxy plays the manager itself (with a certificate named like the manager's, and with
#    none), forwards to a forged manager (198.18.82.4), refuses, drops the CONNECT, cuts the
#    handshake after the manager's hello, never answers, says 200 and then nothing, and trickles;
#    nobody but the manager is served on a heartbeat, every heartbeat ends within its bounds, and
#    none of these addresses is learned as the manager's or blacklisted;
# 3. the proxy honest again: the heartbeats reach the manager;
# 4. no proxy, the manager named (manager.test): its address is learned from the heartbeats dialled
#    to it. Its commands come through its NAT (198.18.82.7) too: a probe forged from there blacklists
#    nothing. Then it moves to 198.18.82.6, an address a probe had put on the blacklist while it was
#    a stranger's, and the name with it: the heartbeats reach it there. The old address, anybody's
#    now, is no manager's any more: a probe from it is blacklisted, one from the new address is not.
#
#   +---------------------------+        +---------------------------------------------------+
#   | $ns_f: qv_agent :4118,    |  veth  | $ns_p: the manager 198.18.82.2 (:4120), the proxy  |
#   |   qva_filter, 198.18.82.1 |--------|   198.18.82.3 (:3128) and its neighbours, a forged |
#   |                           |        |   manager 198.18.82.4 (:4120); the manager moved to |
#   |                           |        |   198.18.82.6; the manager's NAT 198.18.82.7        |
#   +---------------------------+        +---------------------------------------------------+
# usage: agent_proxy.sh QV_AGENT QVA_FILTER QVC QVFC QVM_STANDIN E2E_PROBE
AGENT=$(realpath $1) QVA_FILTER=$(realpath $2) QVC=$(realpath $3) QVFC=$(realpath $4) STANDIN=$(realpath $5)
PROBE=$(realpath $6)
source "$(dirname "$0")/lib.sh"
source "$(dirname "$0")/agent_lib.sh"
e2e_need ip iptables curl openssl sqlite3 python3 hping3
here=$(dirname "$(realpath "$0")")
fail() {
	agent_failed "$*"
	echo "--- proxy"; tail -n 30 $tmp/proxy.log 2>/dev/null
	echo "--- forged manager"; tail -n 10 $tmp/forged.log 2>/dev/null
	echo "--- the manager's last pull"; cat $tmp/direct/$pulls 2>/dev/null | head -c 3000; echo
	echo "--- trace"; grep -a 'Beat\|4012' $agent_wd/trace.log 2>/dev/null | tail -n 20
	exit 1
}
trap 'rm -rf /etc/netns/$ns_f; agent_cleanup' EXIT

e2e_pair 82
proxy=198.18.82.3 forged=198.18.82.4 moved=198.18.82.6 nat=198.18.82.7
for a in $proxy $forged $moved $nat; do np ip addr add $a/24 dev qvap0; done
# The agent's own /etc/hosts (ip netns exec puts it in place): the manager's name, changed in place
# when the manager moves.
mkdir -p /etc/netns/$ns_f
echo "$ip_p manager.test" >/etc/netns/$ns_f/hosts
e2e_start_filter
agent_material
password=Pr0xyHarden
# Certificates named like the manager's, of the proxy playing it and of the forged manager.
for c in impostor forged; do
	openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj /CN=manager -keyout $tmp/$c.key -out $tmp/$c.crt \
		2>/dev/null
done
fingerprint() { openssl x509 -in $tmp/$1.crt -noout -fingerprint -sha1 | cut -d= -f2; }
mkdir -p $tmp/pulled $tmp/direct
echo forward >$tmp/mode
e2e_bg $ns_p python3 $here/agent_proxy.py $proxy 3128 $tmp/mode $tmp/proxy.log $forged:4120 \
	$tmp/impostor.crt $tmp/impostor.key
# The manager's end of the heartbeats (each pulls the agent's events), and a forged one.
e2e_bg $ns_p $STANDIN serve --listen $ip_p:4120 --log $tmp/beats.log --cert $tmp/manager.crt \
	--key $tmp/manager.key --save $tmp/pulled --step "POST cmd batch:events"
e2e_bg $ns_p $STANDIN serve --listen $forged:4120 --log $tmp/forged.log --cert $tmp/forged.crt \
	--key $tmp/forged.key --step "GET GetHostInfo" --step "POST cmd batch:events"
for l in $ip_p:4120 $forged:4120 $proxy:3128; do
	wait_for 100 sh -c "ip netns exec $ns_p ss -ltnH | grep -q '$l '" || fail "nothing listens on $l"
done
# The proxy is the agent's own setting (what qva_control -x writes).
printf 'qvm_proxy=http://%s:3128/\n' $proxy >>$agent_wd/$agent_name.ini
$STANDIN batch events >$tmp/events.batch
# Xmas probes to the denied ports 7500-7599 blacklist their source for 600 s.
agent_guarded_policy 1 >$tmp/policy.xml

# The manager pulls the agent's events over its own session, into $tmp/direct.
pulls=0
pull() {
	pulls=$((pulls + 1))
	np $STANDIN send --cert $tmp/manager.crt --key $tmp/manager.key $ip_f 4118 "POST /cmd @$tmp/events.batch" \
		>$tmp/direct/$pulls 2>/dev/null || true
}
# The texts of the events of code $1 that reached the manager (by a heartbeat or its own pull).
reached() {
	cat $tmp/pulled/[0-9]* $tmp/direct/[0-9]* 2>/dev/null | grep -o "data=\"[^\"]*\"[^>]*code=\"$1\"" |
		sed 's/^data="\([^"]*\)".*/\1/'
}
count_reached() { reached $1 | wc -l; }
more_reached() { (($(count_reached $1) > $2)); }
# has_reached CODE EXPRESSION: an event of that code whose text matches reached the manager.
has_reached() { reached $1 | grep -Eq -- "$2"; }
# pull_until COMMAND...: the manager pulls until the command succeeds (up to 60 s).
pull_until() {
	local i
	for ((i = 0; i < 30; i++)); do
		"$@" && return 0
		pull
		sleep 2
	done
	return 1
}
beats() { grep -c ' response .* 200 cmd' $tmp/beats.log 2>/dev/null || true; }
beats_more() { (($(beats) > $1)); }
learned() { agent_sql "SELECT value FROM Settings WHERE name = 'ManagerAddresses';"; }
blacklisted() { QVA_DEVDIR=$tmp $PROBE bl list | grep -qx "$1"; }
# Nothing the proxy, its neighbours or the forged manager showed became the manager's standing.
nothing_learned() {
	local l=$(learned)
	[[ ,$l, != *,$proxy,* && ,$l, != *,$forged,* ]] || fail "$1: the agent learned '$l' as the manager's"
	! blacklisted $proxy || fail "$1: the proxy is blacklisted"
}

# (The policy's 2000 is not waited for in the event table: the heartbeats take the events to the manager.)
agent_up $tmp/policy.xml sent
wait_for 600 beats_more 0 || fail "no heartbeat reached the manager through the proxy"
grep -q " connect [0-9]* $proxy" $tmp/beats.log || fail "the heartbeats did not come through the proxy"
nothing_learned "an honest proxy"
echo "ok: heartbeats reach the manager through the proxy; learned as the manager's: '$(learned)'"
agent_served "at rest"

# 1. A neighbour at the proxy's address (another of its clients): 8 connections that never start TLS.
agent_neighbour $proxy $tmp/stop1
agent_served "with a neighbour at the proxy's address holding $(agent_held $proxy) connections"
pull_until has_reached 4003 "^(::ffff:)?$proxy\|" ||
	fail "no event 4003 of the neighbour reached the manager: $(reached 4003)"
echo "ok: the neighbour's 4003 reached the manager while it held $(agent_held $proxy) connections"
touch $tmp/stop1
wait $holder 2>/dev/null || true
nothing_learned "a neighbour at the proxy's address"

# 2. The proxy turned against the agent, one way after another. Each runs until two heartbeats have
# gone to it and ended, with the manager and root asked meanwhile; then the proxy is honest until a
# heartbeat has reached the manager again.
ended() { grep -c "^$1 " $tmp/proxy.log 2>/dev/null || true; }
# The heartbeats of an attack reach no manager: a 4012 each. A peer that answered in the manager's
# place is named in a 4003: the proxy's address, its certificate's subject and fingerprint.
declare -A impostor=([answer]="CN ?= ?manager\\|$(fingerprint impostor)" [nocert]="\\|" [forged]="CN ?= ?manager\\|$(fingerprint forged)")
for mode in ${PROXY_MODES:-answer nocert forged refuse drop cut silent mute trickle}; do
	echo $mode >$tmp/mode
	failed=$(count_reached 4012) before=$(ended $mode) t0=$(date +%s)
	agent_served "with the proxy in mode '$mode'"
	# Two heartbeats through the attack, each ended by the agent within its bounds.
	wait_for 1500 sh -c "[ \$(grep -c '^$mode ' $tmp/proxy.log) -ge $((before + 2)) ]" ||
		fail "$mode: the heartbeats did not end within 150 s: $(grep "^$mode " $tmp/proxy.log)"
	agent_served "after two heartbeats through the proxy in mode '$mode'"
	case $mode in
	answer | nocert)
		! grep "^$mode " $tmp/proxy.log | grep -q 'answered:.*200' ||
			fail "$mode: the agent answered the proxy playing the manager: $(grep "^$mode " $tmp/proxy.log)" ;;
	forged)
		! grep -q ' response .* 200 ' $tmp/forged.log || fail "the agent answered the forged manager" ;;
	esac
	pull_until more_reached 4012 $failed || fail "$mode: no event 4012 of the failed heartbeats reached the manager"
	told=""
	if [[ -n ${impostor[$mode]:-} ]]; then
		pull_until has_reached 4003 "^(::ffff:)?$proxy\\|/?${impostor[$mode]}\\|" ||
			fail "$mode: no event 4003 naming the peer in the manager's place reached the manager: $(reached 4003)"
		told=", and the 4003 naming the peer in the manager's place"
	fi
	nothing_learned "the proxy in mode '$mode'"
	echo "ok: $mode: $(grep "^$mode " $tmp/proxy.log | tail -n 2 | cut -d' ' -f3- | tr '\n' ';') 4012 reached the manager$told ($(($(date +%s) - t0)) s)"
	echo forward >$tmp/mode
	b=$(beats)
	wait_for 600 beats_more $b || fail "no heartbeat reached the manager after the proxy in mode '$mode'"
done

# 3. The proxy honest again.
echo forward >$tmp/mode
b=$(beats)
wait_for 600 beats_more $b || fail "no heartbeat reached the manager after the proxy was honest again"
nothing_learned "the proxy honest again"
echo "ok: heartbeats reach the manager again; learned as the manager's: '$(learned)'"

# 4. No proxy, and the manager named: the heartbeats dial it straight and learn its address.
[[ $(agent_ask_root_for "AssignQvmProxy?qvm_proxy=") == 200 ]] || fail "root could not clear the proxy"
xmas() { np hping3 -q -c 1 -F -P -U -p 7555 "$@" $ip_f >/dev/null 2>&1 || true; }
# The manager's commands through its NAT: an address no heartbeat reaches, which a proven session
# came from.
through_nat() {
	np curl -sk --max-time 20 --interface $nat --cert $tmp/manager.crt --key $tmp/manager.key -o /dev/null \
		-w '%{http_code}' https://$ip_f:4118/GetHostInfo || true
}
[[ $(through_nat) == 200 ]] || fail "the manager through its NAT"
xmas -a $nat
pull_until has_reached 7004 "^$nat\|" || fail "the probe from the manager's NAT was not reported: $(reached 7004)"
! blacklisted $nat || fail "a probe forged from the manager's NAT address blacklisted it"
[[ $(through_nat) == 200 ]] || fail "the manager through its NAT, after a probe in its name"
echo "ok: a probe forged from the address the manager's commands come from: $(reached 7004 | grep "^$nat|")"
# The address the manager moves to was a stranger's, and a probe from it is on the blacklist.
xmas -a $moved
wait_for 100 blacklisted $moved || fail "a probe from $moved was not blacklisted"
agent_qvm_url=https://manager.test:4120/ agent_guarded_policy 2 >$tmp/named.xml
agent_accepted $tmp/named.xml || fail "the policy naming the manager"
dialled() { grep -q " connect [0-9]* $ip_f\$" $1 && [[ ,$(learned), == *,$2\ https://manager.test:4120/,* ]]; }
wait_for 600 dialled $tmp/beats.log $ip_p || fail "the heartbeats did not teach the manager's address: '$(learned)'"
echo "ok: dialled straight, the manager's address is learned: '$(learned)'"
# The manager moves, and its name with it; its old address is the next tenant's.
e2e_bg $ns_p $STANDIN serve --listen $moved:4120 --log $tmp/moved.log --cert $tmp/manager.crt \
	--key $tmp/manager.key --save $tmp/pulled --step "POST cmd batch:events"
wait_for 100 sh -c "ip netns exec $ns_p ss -ltnH | grep -q '$moved:4120 '" || fail "the moved manager"
echo "$moved manager.test" >/etc/netns/$ns_f/hosts
wait_for 600 dialled $tmp/moved.log $moved || fail "the heartbeats did not follow the manager: '$(learned)'"
[[ ,$(learned), != *,$ip_p\ * ]] || fail "the manager's old address is still the manager's: '$(learned)'"
! blacklisted $moved || fail "the manager's new address is still blacklisted"
# (The names of the agent's links are resolved again once a minute: until then the old address
# may still be the name's.)
old_probed() { xmas -a $ip_p; sleep 2; blacklisted $ip_p; }
xmas -a $moved
wait_for 300 old_probed || fail "probes from the manager's old address are not blacklisted: $(pull; reached 7004 | tail -n 5)"
! blacklisted $moved || fail "the manager's new address is blacklisted"
echo "ok: the manager moved: learned '$(learned)'; its old address is blacklisted by a probe, the new one not"
agent_stop || fail "the daemon did not stop"

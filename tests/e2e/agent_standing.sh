#!/bin/bash
# An address is not an identity. The manager dials in from 198.18.82.2 and the agent heartbeats to it
# there (its URL); everything below comes from addresses a stranger can use or forge, and each step
# shows the manager (its certificate, from its address) and root (qva_control's session over loopback)
# served at least 2 times of 3 while the attack runs, and the attack's events pulled by the manager:
# 1. a neighbour behind the manager's address (its NAT) holds 8 connections that never start TLS,
#    reopened as they close; then 8 that begin TLS and stall (one byte of a record, a ClientHello cut
#    short, the client's flight withheld or cut after the agent's answer), reopened as the agent ends
#    them, while the manager also asks over a slow link (each flight in two segments 30 ms apart);
# 2. one Xmas probe from the manager's address, and forged ones from the syslog host's: neither is
#    blacklisted (a probe from another address is), and the manager is answered after them;
# 3. Xmas probes from random forged sources, about 100 a second for 70 s: their events are capped each
#    minute and a summary by type tells the rest; at the same time 14 addresses of a stranger hold
#    connections that never start TLS, filling the refusal events of each minute, and root gives 5
#    wrong harden passwords: its 4004 reaches the manager all the same, and the 4006 names what the
#    minute dropped;
# 4. policies applied under all this each leave their 2000, in the table or pulled by the manager.
#
#   +-------------------------------+          +--------------------------------------------+
#   | $ns_f: qv_agent :4118,        |  veth    | $ns_p: the manager 198.18.82.2 (commands,  |
#   |   qva_filter, 198.18.82.1     |----------|   heartbeats on :4120) and its neighbour;  |
#   |                               |          |   a stranger on 198.18.82.10-23            |
#   +-------------------------------+          +--------------------------------------------+
# usage: agent_standing.sh QV_AGENT QVA_FILTER QVC QVFC QVM_STANDIN E2E_PROBE
AGENT=$(realpath $1) QVA_FILTER=$(realpath $2) QVC=$(realpath $3) QVFC=$(realpath $4) STANDIN=$(realpath $5)
PROBE=$(realpath $6)
source "$(dirname "$0")/lib.sh"
source "$(dirname "$0")/agent_lib.sh"
e2e_need ip iptables curl openssl sqlite3 python3 hping3

e2e_pair 82
syslog_host=198.18.82.5 elsewhere=198.18.82.9
for i in $(seq 10 23); do np ip addr add 198.18.82.$i/24 dev qvap0; done
e2e_start_filter
agent_material
password=Stand1ngHarden
mkdir -p $tmp/pulled
# The manager's end of the heartbeats: each pulls the agent's events, the bodies kept.
e2e_bg $ns_p $STANDIN serve --listen $ip_p:4120 --log $tmp/beats.log --cert $tmp/manager.crt \
	--key $tmp/manager.key --save $tmp/pulled --step "POST cmd batch:events"
wait_for 100 sh -c "ip netns exec $ns_p ss -ltnH | grep -q '$ip_p:4120 '" || fail "the stand-in manager"
# Policies (inbound TCP 7500-7599 denied and logged, Xmas probes blacklisted 600 s) with syslog to
# $syslog_host, each a version more than the last.
applied=0
apply_next() {
	applied=$((applied + 1))
	agent_guarded_policy $applied "syslogEnabled=\"true\" syslogHost=\"$syslog_host\"" >$tmp/policy$applied.xml
	agent_accepted $tmp/policy$applied.xml
}

# The texts of the events of code $1 the manager pulled, and those still stored.
events() {
	agent_reached $1
	agent_sql "SELECT data FROM AgentEvents WHERE code = $1;"
}
seen() { events $1 | wc -l; }
# has_event CODE EXPRESSION: an event of that code whose text matches (extended expression) reached
# the manager.
has_event() { agent_reached $1 | grep -Eq -- "$2"; }
pulled_more() { (($(agent_pulled $1) > $2)); }

agent_up
apply_next || fail "the first policy"
wait_for 600 grep -q ' response .* 200 cmd' $tmp/beats.log || fail "no heartbeat reached the manager"
echo "ok: activated; the policy applied; heartbeats reach the manager at $ip_p:4120 and pull the events"
agent_served "at rest"

# 1. The manager's neighbour: 8 connections from the manager's address that never start TLS.
agent_neighbour $ip_p $tmp/stop1
agent_served "with the neighbour at the manager's address holding $(agent_held $ip_p) connections"
wait_for 300 has_event 4003 "^(::ffff:)?$ip_p\|" ||
	fail "no event 4003 of the neighbour reached the manager while it held its connections"
echo "ok: the neighbour's 4003 reached the manager while it held $(agent_held $ip_p) connections"
touch $tmp/stop1
wait $holder 2>/dev/null || true
# The neighbour's handshakes begun and stalled: "has spoken" is no proof, they contend for the
# manager's slot beside the manager's own handshakes and take none of them away.
CONTENDERS=$(dirname $(realpath $0))/fixtures/slot_contenders.py
e2e_bg $ns_p python3 $CONTENDERS hold $ip_f $ip_p $tmp/stop1b 300 8 $$ >$tmp/contenders.out 2>&1
contenders=$e2e_pid
wait_for 100 holding $ip_p || fail "the neighbour holds $(agent_held $ip_p) connections"
agent_served "with the neighbour's stalled handshakes at the manager's address ($(agent_held $ip_p) held)"
slow="" answered=0
for i in 1 2 3; do
	code=$(np python3 $CONTENDERS ask $ip_f $ip_p $tmp/manager.crt $tmp/manager.key 30 2>>$tmp/contenders.out)
	slow+="$code "
	[[ $code == 200 ]] && answered=$((answered + 1))
	sleep 1
done
((answered >= 2)) || fail "the manager on a slow link beside the neighbour's stalled handshakes: $slow
$(tail -n 5 $tmp/contenders.out)"
echo "ok: the manager on a slow link (flights in two segments) beside the neighbour's stalled handshakes: $slow"
touch $tmp/stop1b
wait $contenders 2>/dev/null || fail "the neighbour's connections: $(cat $tmp/contenders.out)"
sed 's/^/  neighbour: /' $tmp/contenders.out

# 2. Probes from the manager's address and forged from the syslog host's; one from elsewhere.
xmas() { np hping3 -q -c 1 -F -P -U -p 7555 "$@" $ip_f >/dev/null 2>&1 || true; }
blacklisted() { QVA_DEVDIR=$tmp $PROBE bl list | grep -qx "$1"; }
xmas
xmas -a $syslog_host
# The probe from the manager's address is reported, not blacklisted (its last field 0).
wait_for 300 has_event 7004 "^$ip_p\|Xmas Scan\|6\|0\$" || fail "no event 7004 of the manager's address with 0"
xmas -a $elsewhere
wait_for 300 blacklisted $elsewhere || fail "the probe from $elsewhere is not blacklisted"
! blacklisted $ip_p || fail "the manager's address is blacklisted"
! blacklisted $syslog_host || fail "the syslog host is blacklisted"
echo "ok: probes from the manager's and the syslog host's addresses blacklist neither (the module lists: $(QVA_DEVDIR=$tmp $PROBE bl list | tr '\n' ' '))"
agent_served "after a probe from the manager's address"

# 3. A flood of forged probes and a stranger's 14 addresses, together; root's wrong passwords in it.
probes_before=$(seen 7004) wrong_before=$(agent_pulled 4004)
started=$(date +%s)
e2e_bg $ns_p timeout 70 hping3 -q --rand-source -F -P -U -p 7555 -i u10000 $ip_f
flood=$e2e_pid
e2e_bg $ns_p python3 $tmp/holder.py $ip_f $tmp/stop3 150 2 $(seq -f 198.18.82.%g 10 23)
holder=$e2e_pid
sleep 5
for i in 1 2 3 4 5; do
	nf curl -sk --max-time 20 --cert $tmp/$agent_id.crt --key $tmp/$agent_id.key -u "root:wrong$i" -o /dev/null \
		https://127.0.0.1:4118/GetHostInfo || true
done
agent_served "under forged probes from random sources and a stranger's 14 addresses"
wait_for 400 pulled_more 4004 $wrong_before || fail "root's wrong passwords (4004) did not reach the manager during the attack"
echo "ok: root's 4004 reached the manager while the attack ran"
for i in 1 2 3; do apply_next || fail "policy $applied under the attack"; sleep 2; done
agent_served "after three policies under the attack"
# The minute's summaries come as it ends (the housekeeping closes it within 30 s).
wait_for 1200 has_event 7004 '^\*\|Xmas Scan\|0\|0\|[1-9][0-9]*(\|.*)?$' || fail "no summary of the dropped probe events"
wait_for 1200 has_event 4006 '^[0-9]+\|60\|(.*,)?4003:[0-9]+:[0-9]+' || fail "no event 4006 naming 4003"
echo "ok: the summaries reached the manager: $(agent_reached 7004 | grep '^\*' | tail -n 1) and 4006 $(agent_reached 4006 | tail -n 1)"
wait $flood 2>/dev/null || true
touch $tmp/stop3
wait $holder 2>/dev/null || true
elapsed=$(($(date +%s) - started))
probes=$(($(seen 7004) - probes_before))
# At most a minute's cap in each minute the flood touched, and a summary each (its names of the
# sources listed in up to three lines).
((probes <= (elapsed / 60 + 2) * 13)) || fail "$probes probe events in $elapsed s"
echo "ok: about 7,000 forged probes from random sources wrote $probes probe events in $elapsed s, summaries included"

# 4. Every policy applied left its 2000, stored or pulled.
wait_for 300 agent_all_applied $applied || fail "$applied policies applied, $(agent_pulled 2000) events 2000 pulled and $(agent_stored 2000) stored"
echo "ok: $applied policies applied under heartbeats that pull the events: $(agent_pulled 2000) 2000 pulled, $(agent_stored 2000) stored"
agent_stop || fail "the daemon did not stop"

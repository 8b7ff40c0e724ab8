#!/bin/bash
# The filter's blacklist is a budget a forger can spend: it holds 4,096 addresses a family. Here the
# agent and the filter in namespaces, with Xmas probes blacklisted for 600 s:
# 1. the table full of entries that never expire: the filter refuses the next add, and the agent's
#    event for a real scanner says 0 (not blacklisted), with the refusal as 1001; the scanner is let in;
# 2. thousands of forged one-probe sources (a third of them probing twice) fill the table, then a real
#    scanner probes: its event says 600, the filter lists it, and while it goes on knocking, thousands
#    more forged sources turn the table over and it stays refused (the kernel's TCP is the judge);
# the probe events stay within their cap of 10 a minute and the summaries.
# usage: agent_blacklist_flood.sh QV_AGENT QVA_FILTER QVC QVFC QVM_STANDIN SEALED_KEY_PROBE E2E_PROBE
AGENT=$(realpath $1) QVA_FILTER=$(realpath $2) QVC=$(realpath $3) QVFC=$(realpath $4) STANDIN=$(realpath $5)
KEY_PROBE=$(realpath $6) PROBE=$(realpath $7)
FORGE=$(dirname $(realpath $0))/fixtures/forge_mix.py
source "$(dirname "$0")/lib.sh"
source "$(dirname "$0")/agent_lib.sh"
e2e_need ip iptables curl openssl sqlite3 hping3 python3

e2e_pair 36
scanner1=198.18.36.20 scanner2=198.18.36.21
np ip addr add $scanner1/24 dev qvap0
np ip addr add $scanner2/24 dev qvap0
e2e_start_filter
agent_material
agent_scan_policy 1 'heartbeatSeconds="60"' >$tmp/config.xml
agent_up $tmp/config.xml
e2e_bg $ns_f python3 -m http.server --bind $ip_f 7480
wait_for 100 sh -c "ip netns exec $ns_f ss -ltnH | grep -q ':7480 '" || fail "no listener on 7480"

bl() { QVA_DEVDIR=$tmp $PROBE bl "$@"; }
# Whether a connection from address $1 to the allowed port is answered (the SYN passed the filter).
answered() {
	np python3 -c "
import socket, sys
s = socket.socket(); s.bind(('$1', 0)); s.settimeout(${2:-5})
try: s.connect(('$ip_f', 7480))
except OSError: sys.exit(1)" 2>/dev/null
}
xmas() { np hping3 -q -c 1 -F -P -U -p 7555 -a $1 $ip_f >/dev/null 2>&1 || true; }
probe_event() { agent_sql "SELECT data FROM AgentEvents WHERE code = 7004;" | grep -E "^$1\|" || true; }
has_event() { [[ -n $(probe_event $1) ]]; }
# A flood of Xmas probes from $2 new forged sources (a third of them probing twice), paced by what
# the filter listed: no more than 90 a second (the filter's log takes 100 records a second) and 90
# waiting to be listed at once; it ends when every source was listed and the table holds $3 addresses
# (seed $1).
forged=0
flood() {
	np python3 $FORGE paced $1 $2 $3 $tmp/forge.log $ip_f $(nf cat /sys/class/net/qvaf0/address) qvap0 \
		env QVA_DEVDIR=$tmp $PROBE bl list >$tmp/flood.out || fail "the flood: $(tail -n 1 $tmp/forge.log)"
	forged=$((forged + $(sed -n 's/^paced flood: \([0-9]*\) sources listed.*/\1/p' $tmp/flood.out)))
	cat $tmp/flood.out
}
bl_has() { bl list | grep -qx "$1"; }

# 1. Full of entries that never expire.
bl add 10.77.0.0 0 4096 || fail "4,096 entries"
[[ $(bl list | wc -l) == 4096 ]] || fail "the table holds $(bl list | wc -l), not 4,096"
out=$(bl add 10.78.0.0 0 2>&1) && fail "the 4,097th address was taken: $(bl list | wc -l) listed"
[[ $out == *-10002* ]] || fail "the refusal: $out"
echo "ok: a table of 4,096 entries that never expire refuses the next add, and the filter says so ($out)"
answered $scanner1 || fail "$scanner1 is not answered before its probe"
xmas $scanner1
wait_for 600 has_event $scanner1 || fail "no 7004 for $scanner1"
got=$(probe_event $scanner1)
[[ $got == *"|Xmas Scan|6|0" ]] || fail "the event for a scanner the filter could not list: '$got'"
agent_sql "SELECT data FROM AgentEvents WHERE code = 1001;" | grep -q "BLACKLIST_ADD|-10002" ||
	fail "no 1001 for the refused add: $(agent_sql 'SELECT code, data FROM AgentEvents ORDER BY rowid DESC LIMIT 5;')"
answered $scanner1 || fail "$scanner1 is refused though the event says it was not blacklisted"
first_event=$(agent_sql "SELECT jTime FROM AgentEvents WHERE code = 7004;" | head -1)
echo "ok: the scanner's event says it was not blacklisted ($got), a 1001 tells the refusal, and it is let in"
bl del 10.77.0.0 4096 || fail "taking the entries out"
[[ $(bl list | wc -l) == 0 ]] || fail "$(bl list | wc -l) entries left"

# 2. Forged sources fill the table.
flood 1 4096 4096
n=$(bl list | wc -l)
((n == 4096)) || fail "after $((forged)) forged sources the table holds $n"
echo "ok: $((forged)) forged sources fill the table ($n)"
# The scanner's event in a minute of its own: the flood's probes spent the budget of the minute their
# first event opened, which ends at the latest 60 s after the last event written in it.
now_ms() { echo $((${EPOCHREALTIME/./} / 1000)); }
last_event=$(agent_sql "SELECT MAX(jTime) FROM AgentEvents WHERE code = 7004 AND data NOT LIKE '*|%';")
while (($(now_ms) < last_event + 61000)); do sleep 1; done
answered $scanner2 || fail "$scanner2 is not answered before its probe"
xmas $scanner2
wait_for 600 bl_has $scanner2 || fail "the scanner $scanner2 is not listed in the full table"
wait_for 300 has_event $scanner2 || fail "no 7004 for $scanner2"
got=$(probe_event $scanner2)
[[ $got == *"|Xmas Scan|6|600" ]] || fail "the event for the scanner: '$got'"
! answered $scanner2 3 || fail "$scanner2 is answered though listed"
echo "ok: the real scanner's probe into the full table is listed, refused, and its event says 600 ($got)"
# It goes on knocking (10 SYNs a second at the allowed port) while thousands more forged sources turn
# the table over.
e2e_bg $ns_p hping3 -q -S -p 7480 -i u100000 -a $scanner2 $ip_f
knocker=$e2e_pid
first_forged=$forged
flood 2 5000 0
kill $knocker 2>/dev/null || true
bl_has $scanner2 || fail "the scanner left the table to the forged sources ($(bl list | wc -l) listed)"
! answered $scanner2 3 || fail "$scanner2 is answered after the floods"
left=$(bl list | grep -c '^198\.19\.' || true)
echo "ok: after $((forged - first_forged)) more forged sources the scanner is still listed and refused ($left forged listed)"

# The probe events stayed within their cap: 10 a minute and a summary a minute (whose names of the
# sources listed may go on in two more lines, which count nothing dropped again).
events=$(agent_sql "SELECT COUNT(*) FROM AgentEvents WHERE code = 7004 AND data NOT LIKE '*|%';")
summaries=$(agent_sql "SELECT COUNT(*) FROM AgentEvents WHERE code = 7004 AND data LIKE '*|%' AND data NOT LIKE '*|%|0|0|0|%';")
minutes=$((($(now_ms) - first_event) / 60000 + 1))
((events <= minutes * 10 && summaries <= minutes + 1)) ||
	fail "$events probe events and $summaries summaries in $minutes minutes"
echo "ok: $events probe events and $summaries summaries in $minutes minutes of $((forged)) forged sources"
agent_stop || fail "the daemon did not stop in order"

#!/bin/bash
# qv_agent as a daemon follows a log through every shape of rotation, each done between two of the
# collector's passes with lines written around it, and every line's alert is in lca.db exactly once:
# renamed twice, truncated and written again past the read position, replaced by a rewritten copy,
# copied then truncated. A line is alerted by the pass that follows it, not the one after. A line
# that makes a rule's regex backtrack costs a bounded budget.
# usage: log_rotations.sh QV_AGENT QVA_FILTER QVC QVFC QVM_STANDIN SEALED_KEY_PROBE
AGENT=$(realpath $1) QVA_FILTER=$(realpath $2) QVC=$(realpath $3) QVFC=$(realpath $4) STANDIN=$(realpath $5)
KEY_PROBE=$(realpath $6)
source "$(dirname "$0")/lib.sh"
source "$(dirname "$0")/agent_lib.sh"
source "$(dirname "$0")/log_lib.sh"
e2e_need ip iptables curl openssl sqlite3 sqlcipher python3 base64

e2e_pair 34
e2e_start_filter
agent_material

mkdir -p $tmp/li
log=$tmp/li/app.log
: >$log
log_up "<localfile><log_format>syslog</log_format><location>$log</location></localfile>"
log_probe $log

# Renamed twice within one pass: the stream in between was never the followed file's.
lines twice 1 20
after_pass twice 21
lines twice 22 30
mv $log $log.1
lines twice 31 50
mv $log.1 $log.2
mv $log $log.1
lines twice 51 60
every_once twice 60

# Truncated and written again past the read position between two passes.
lines refill 1 30
after_pass refill 31
: >$log
lines refill 32 120
every_once refill 120

# Replaced by a rewritten copy: the old lines and five new ones.
lines copy 1 29
after_pass copy 30
cp $log $log.new
lines copy 31 35 $log.new
mv $log.new $log
every_once copy 35

# Copied and truncated with lines written just before the copy.
lines copytrunc 1 19
after_pass copytrunc 20
lines copytrunc 21 40
cp $log $log.1
: >$log
lines copytrunc 41 50
every_once copytrunc 50

# A line is alerted by the next pass: over six lines at random moments, the median wait is within
# a pass (2 s) with room for the agent's own work; a collector that reads every other pass waits 2-4 s.
# A wait is what the agent is known to have taken: it ends where the last poll that did not find the
# alert began (each a query of the open session: no process, no key derived). Ended where the poll
# that found it began, it held the time of the poll before, which beside a loaded machine takes
# seconds of the test's own: the figure grew with the test's lag, not the agent's. (Where the polls
# themselves take seconds, the agent's part is known only that far: the test's bound, where the
# finding poll began, is printed beside it.)
waits=() bounds=()
# (k, not i or n: wait_for's own variables would hide them from late)
for k in 1 2 3 4 5 6; do
	sleep 0.$((RANDOM % 10))
	t0=${EPOCHREALTIME/./}
	lines late $k $k
	missed=$t0
	late() { polled=${EPOCHREALTIME/./}; alerted late | grep -qx $k && return; missed=$polled; false; }
	wait_for 150 late || fail "late line $k not alerted"
	waits+=($(((missed - t0) / 1000)))
	bounds+=($(((polled - t0) / 1000)))
done
median=$(printf '%s\n' "${waits[@]}" | sort -n | sed -n 3p)
echo "alert waits (ms): ${waits[*]} (found by polls begun after ${bounds[*]})"
((median <= 2600)) || fail "median wait $median ms"
echo "ok: a line is alerted within a pass (median $median ms)"

# A line that makes a rule's regex backtrack (adjacent repetitions, the byte after them never comes:
# minutes of work unbounded on 3 KB) costs its step budget: it counts as not matched by that rule
# (its parent alerts it), the rule still matches where the byte comes, and the line after them is
# alerted a few passes later at most.
long=$(printf 'a%.0s' $(seq 3000))
t0=${EPOCHREALTIME/./}
printf 'rot slow 1 %s\nrot slow 2 abX\nrot slow 3 after\n' "$long" >>$log
missed=$t0
slow_done() { local at=${EPOCHREALTIME/./}; alerted slow | grep -qx 3 && return; missed=$at; false; }
wait_for 600 slow_done || fail "the line after a slow one was not alerted"
ms=$(((missed - t0) / 1000))
rule_of() { li "SELECT ruleId FROM LogInspectionEvents WHERE log LIKE 'rot slow $1 %';" | sort | tr '\n' ' '; }
[[ $(rule_of 1) == "100100 " ]] || fail "the slow line: rules '$(rule_of 1)', want its parent's alone"
[[ $(rule_of 2) == "100101 " ]] || fail "the line with the byte: rules '$(rule_of 2)', want the regex rule's"
((ms <= 15000)) || fail "the line after a slow one waited $ms ms"
echo "ok: a slow line is bounded ($ms ms to the line after it)"

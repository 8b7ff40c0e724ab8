#!/bin/bash
# Benchmark: the CPU the agent's log reader (GetDriverLog) spends per record against a plain device read
# loop on the same filter, in the same run. The peer floods UDP port 7300, which a log-only rule logs
# datagram by datagram, each from a new source port so that no record merges into another.
#
# No flood can outrun the readers: the filter's log ring admits records through a token bucket of at
# most 256 tokens, refilled once per whole second, so at most 256 records a second reach the ring
# whatever the flood's rate or logsPerSec, and both readers keep up with that. Their records per second
# are the ring's, so what is compared is each reader's own cost: its thread's CPU time over the records
# it got, in alternating rounds (ROUNDS of SECONDS each per reader, 5 x 6 s by default: some 8,500
# records each, a little over a minute in all). Printed: each reader's records, records/s, CPU per
# record and lost records, the rate the ring admitted over the whole seconds of the rounds, and the
# ratio plain read / GetDriverLog of CPU per record, the median of the rounds (1.0: the agent's reader
# costs no more than the bare loop).
#
# Fails on a real fault only: a reader that got no record; a gap in the ring's sequence numbers within a
# reader's round (a record the ring took that the reader never delivered); a reader during whose whole
# seconds the ring took under 90% of what it took during the other's (it left the ring full, so the
# ring refused records); or a median ratio under GOAL. GOAL is 0.5: on a machine at load 20 to 24 the
# medians of five rounds were 0.68 to 1.04 while single rounds ranged from 0.42 to 2.6 (a reader's CPU
# per record is mostly its wake-ups and reads, which a busy machine makes dearer at random); 0.5 stays
# clear of that noise and still fails a reader that costs twice the bare loop per record.
# usage: qvi_log_bench.sh QVA_FILTER QVC QVFC E2E_PROBE QVI_PROBE [SECONDS [ROUNDS [GOAL]]]
QVA_FILTER=$1 QVC=$2 QVFC=$3 E2E_PROBE=$4 PROBE=$5 seconds=${6:-6} rounds=${7:-5} goal=${8:-0.5}
fixtures=$(cd "$(dirname "$0")" && pwd)/fixtures
source "$(dirname "$0")/lib.sh"
for tool in ip iptables; do
  if [[ $(id -u) -ne 0 ]] || ! command -v $tool >/dev/null; then
    echo "goal qvi_log_cpu_per_record: skipped (needs root and $tool for network namespaces)"
    exit 0
  fi
done

e2e_pair 26
e2e_start_filter
e2e_load $fixtures/log_all.xml
# The flood outlasts every round (each ends within a few seconds of its deadline); it is killed at the end.
e2e_bg $ns_p $PROBE flood $ip_p $ip_f 7300 $((rounds * 2 * (seconds + 4) + 10)) >/dev/null
sleep 0.5
ip netns exec $ns_f env QVA_DEVDIR=$tmp $PROBE bench $seconds $rounds $goal

#!/bin/bash
# Benchmark: log records drained through the agent's reader (GetDriverLog) against a plain device read
# loop on the same filter, in the same run. The peer floods UDP port 7300, which a log-only rule logs
# datagram by datagram; each reader drains 100,000 records. Prints both rates and their ratio, and fails
# when the flood did not outrun both readers (their rates would then be the flood's): the log ring's token
# bucket admits at most 256 records a second whatever logsPerSec says, so as things stand it fails.
# usage: qvi_log_bench.sh QVA_FILTER QVC QVFC E2E_PROBE QVI_PROBE [RECORDS]
QVA_FILTER=$1 QVC=$2 QVFC=$3 E2E_PROBE=$4 PROBE=$5 records=${6:-100000}
fixtures=$(cd "$(dirname "$0")" && pwd)/fixtures
source "$(dirname "$0")/lib.sh"
e2e_need ip iptables

e2e_pair 26
e2e_start_filter
e2e_load $fixtures/log_all.xml
# The flood, from a new source port per datagram (the module merges the records of one flow),
# outlasts both readers; it is killed at the end.
e2e_bg $ns_p $PROBE flood $ip_p $ip_f 7300 120 >/dev/null
sleep 0.5
ip netns exec $ns_f env QVA_DEVDIR=$tmp $PROBE bench $records

#!/bin/bash
# qva_filter of the ThreadSanitizer build on 4 queues judging floods against scheduled rules, one of
# which logs the data of its drops once a second: every queue thread reads the rules' schedule check
# times and data-log times while others renew them.
#
#   $ns_f: qva_filter --queues 4, counters on UDP 7502 and 7503   <-veth->   $ns_p: 8 floods
#
# The filter's local time is set (qvfc -z) to half past an hour, so that the run stays inside one
# hour of the week: the deny rule on 7503 is in force (its schedule has only this hour), the one on
# 7502 is not (every hour but this one). Checked: no datagram to 7503 arrives, those to 7502 do, the
# drops are logged, and ThreadSanitizer reports nothing.
# usage: threads_schedule.sh QVA_FILTER QVC QVFC E2E_PROBE
QVA_FILTER=$1 QVC=$2 QVFC=$3 PROBE=$4
source "$(dirname "$0")/lib.sh"
e2e_need ip iptables python3 timeout

export TSAN_OPTIONS="${TSAN_OPTIONS:-} halt_on_error=0 exitcode=66 log_path=$tmp/tsan"
e2e_pair 38
e2e_start_filter --queues 4
filter_pid=$e2e_pid

# Local time = UTC + offset, at hh:30 now; the run takes far less than the 30 minutes left.
now=$(date +%s)
offset=$((1800 - now % 3600))
hour=$(python3 -c "import sys; t = $now + $offset; print(((t // 86400 + 4) % 7) * 24 + t % 86400 // 3600)")
bits() { python3 -c "import sys; h, on = int(sys.argv[1]), sys.argv[2] == 'only'; print(''.join(('1' if (i == h) == on else '0') for i in range(168)))" "$@"; }
cat >$tmp/sched.xml <<XML
<?xml version="1.0"?>
<fset>
 <SystemSetting name="agentPort" value="4118"/>
 <SystemSetting name="firewallEnabled" value="true"/>
 <InterfaceConfig interface="0"/>
 <PacketEngine>
  <Schedule id="now" hourOfWeek="$(bits $hour only)"/>
  <Schedule id="notnow" hourOfWeek="$(bits $hour but)"/>
  <PacketFilter type="1" id="601" protocol="17" frameType="2048" filterAction="2" packetDirection="1" scheduleId="now" logData="true" logPduPeriod="1">
   <DestInfo ports="7503"/>
  </PacketFilter>
  <PacketFilter type="1" id="602" protocol="17" frameType="2048" filterAction="2" packetDirection="1" scheduleId="notnow">
   <DestInfo ports="7502"/>
  </PacketFilter>
  <PacketFilter type="1" id="603" protocol="17" frameType="2048" filterAction="1" packetDirection="1">
   <DestInfo ports="7502-7503"/>
  </PacketFilter>
 </PacketEngine>
</fset>
XML
QVA_DEVDIR=$tmp $QVFC -z $offset >$tmp/qvfc.log 2>&1 || { cat $tmp/qvfc.log; exit 1; }
e2e_load $tmp/sched.xml
QVA_DEVDIR=$tmp $PROBE log >$tmp/log.txt 2>$tmp/log.err &
log_pid=$!
pids+=($log_pid)

e2e_bg $ns_f $PROBE count 7502 >$tmp/c7502 2>$tmp/c7502.err
c2=$e2e_pid
e2e_bg $ns_f $PROBE count 7503 >$tmp/c7503 2>$tmp/c7503.err
c3=$e2e_pid
wait_for 100 grep -q listening $tmp/c7502.err
wait_for 100 grep -q listening $tmp/c7503.err

# Eight floods, each from its own port (so the queues share them), for 6 s at a rate the
# instrumented filter keeps up with.
for i in 1 2 3 4 5 6 7 8; do
	np $PROBE flood $ip_f $((7502 + i % 2)) 100000 6 2000 >$tmp/flood.$i &
	floods+=($!)
	pids+=($!)
done
wait "${floods[@]}" || true
e2e_count_stop $c2 $c3
kill -TERM $log_pid 2>/dev/null || true
wait $log_pid 2>/dev/null || true
got2=$(cat $tmp/c7502) got3=$(cat $tmp/c7503)
sent2=$(cat $tmp/flood.2 $tmp/flood.4 $tmp/flood.6 $tmp/flood.8 | awk '{ s += $1 } END { print s + 0 }')
sent3=$(cat $tmp/flood.1 $tmp/flood.3 $tmp/flood.5 $tmp/flood.7 | awk '{ s += $1 } END { print s + 0 }')
echo "7502 (deny out of its hours): $got2 of $sent2 arrived; 7503 (deny in its hours): $got3 of $sent3 arrived"
kill -0 $filter_pid 2>/dev/null || { echo "FAIL: qva_filter stopped"; cat $tmp/host.log; exit 1; }
e2e_check "datagrams to 7502 arrive (its deny rule is out of its hours)" test "$got2" -gt 0
e2e_check "no datagram to 7503 arrives (its deny rule is in force)" test "$got3" -eq 0
e2e_check "the scheduled rule's drops are logged" grep -q "event=601 " $tmp/log.txt

kill -TERM $filter_pid
wait_for 600 sh -c "! kill -0 $filter_pid 2>/dev/null" || { echo "FAIL: qva_filter did not stop"; exit 1; }
status=0
wait $filter_pid || status=$?
e2e_check "the filter's stop ends cleanly" test "$status" -eq 0
e2e_tsan_end

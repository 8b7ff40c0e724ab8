#!/bin/bash
# Deny rules under true contexts hold from the first packet after each install, whichever queue
# thread meets a context first: qva_filter on 4 queues judges floods from 8 ports to UDP 7311 and
# 7312 while two policies are installed in turn, each denying 7311 under a context cached until the
# tables change and 7312 under one cached for 30 s (both programs hold), with an allow rule for both
# ports behind them. Not one datagram may arrive: a queue thread that took a context's result before
# the program gave it would pass the allow rule.
#
#   $ns_f: qva_filter --queues 4, counters on UDP 7311, 7312   <-veth->   $ns_p: 8 floods
# usage: context_install.sh QVA_FILTER QVC QVFC E2E_PROBE [INSTALLS]
QVA_FILTER=$1 QVC=$2 QVFC=$3 PROBE=$4 INSTALLS=${5:-12}
source "$(dirname "$0")/lib.sh"
e2e_need ip iptables

e2e_pair 118
e2e_start_filter --queues 4
filter_pid=$e2e_pid
# The programs hold after some work (a few hundred instructions), as a real context's test takes.
prog=$(for i in $(seq 1 400); do echo "add r1 1"; done; echo "loadimm r3 1")
pol() { # pol NAME ID-BASE
	cat >$tmp/$1.xml <<XML
<?xml version="1.0"?>
<fset>
 <SystemSetting name="agentPort" value="4118"/>
 <SystemSetting name="firewallEnabled" value="true"/>
 <InterfaceConfig interface="0"/>
 <context name="upd$2" id="$2" on_update="1">$prog</context>
 <context name="secs$2" id="$(($2 + 1))" cache="30">$prog</context>
 <PacketEngine>
  <PacketFilter type="1" id="$2" protocol="17" frameType="2048" priority="2" filterAction="2" packetDirection="1" context="upd$2" disableLog="true">
   <DestInfo ports="7311"/>
  </PacketFilter>
  <PacketFilter type="1" id="$(($2 + 1))" protocol="17" frameType="2048" priority="2" filterAction="2" packetDirection="1" context="secs$2" disableLog="true">
   <DestInfo ports="7312"/>
  </PacketFilter>
  <PacketFilter type="1" id="$(($2 + 2))" protocol="17" frameType="2048" filterAction="1" packetDirection="1">
   <DestInfo ports="7311-7312"/>
  </PacketFilter>
 </PacketEngine>
</fset>
XML
	$QVC -r -c $tmp/$1.xml -o $tmp/$1.bin >$tmp/qvc.log 2>&1 || { cat $tmp/qvc.log; return 1; }
}
pol a 10
pol b 20
e2e_install $tmp/a.bin

e2e_bg $ns_f $PROBE count 7311 >$tmp/c7311 2>$tmp/c7311.err
c1=$e2e_pid
e2e_bg $ns_f $PROBE count 7312 >$tmp/c7312 2>$tmp/c7312.err
c2=$e2e_pid
wait_for 100 grep -q listening $tmp/c7311.err
wait_for 100 grep -q listening $tmp/c7312.err

# Eight floods, each from its own port (so the queues share them), until the installs are done.
for i in 1 2 3 4 5 6 7 8; do
	e2e_bg $ns_p $PROBE flood $ip_f $((7311 + i % 2)) 100000000 600 4000 >$tmp/flood.$i
	floods+=($e2e_pid)
done
for ((n = 0; n < INSTALLS; n++)); do
	e2e_install $tmp/$( ((n % 2)) && echo a || echo b).bin
done
# (A loaded machine may take longer over the installs than the floods' 600 s.)
e2e_kill TERM "${floods[@]}"
wait "${floods[@]}" || true
e2e_count_stop $c1 $c2
got1=$(cat $tmp/c7311) got2=$(cat $tmp/c7312)
sent=$(cat $tmp/flood.* | awk '{ s += $1 } END { print s + 0 }')
echo "$INSTALLS installs under $sent datagrams: $got1 arrived at 7311, $got2 at 7312"
kill -0 $filter_pid 2>/dev/null || { echo "FAIL: qva_filter stopped"; cat $tmp/host.log; exit 1; }
e2e_check "datagrams were sent" test "$sent" -gt 0
e2e_check "no datagram to 7311 arrives (deny under a context cached by table changes)" test "$got1" -eq 0
e2e_check "no datagram to 7312 arrives (deny under a context cached for 30 s)" test "$got2" -eq 0
((e2e_failures == 0)) && echo OK

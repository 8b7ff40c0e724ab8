#!/bin/bash
# How long the filter's hook watch takes to put a jump back, with the iptables tools of the legacy
# kind (a repair runs them: list, restore) and of the nf_tables kind (the watch repairs in-process),
# measured in the same run on the same machine, and their ratio. Not a test: it prints figures.
#
#   $ns_f: qva_filter --hooks nfqueue   <-veth->   $ns_p
#
# Each round puts an ACCEPT ahead of the filter's jump in mangle PREROUTING and waits for the
# filter's report; the time is taken from the insert to the report, and the filter's own "restored N
# s after the check began".
# usage: hooks_repair_bench.sh QVA_FILTER [ROUNDS]    (make bench-hooks)
QVA_FILTER=$1 ROUNDS=${2:-20}
source "$(dirname "$0")/lib.sh"
e2e_need ip python3
for kind in legacy nft; do
	[[ -x /usr/sbin/xtables-$kind-multi ]] || { echo "SKIP: no xtables-$kind-multi"; exit 77; }
done
e2e_pair 86
e2e_pair6 86
now() { date +%s.%N; }
median() { sort -g | awk '{ v[NR] = $1 } END { if (NR) print (NR % 2 ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2); else print "nan" }'; }

declare -A took began
for kind in legacy nft; do
	mkdir -p $tmp/$kind
	for t in iptables ip6tables; do
		for s in "" -restore -save; do
			ln -sf /usr/sbin/xtables-$kind-multi $tmp/$kind/$t$s
		done
	done
	PATH=$tmp/$kind:$PATH
	e2e_start_filter
	pid=$e2e_filter_pid
	restored() { grep -c "; restored" $tmp/host.log || true; }
	reported() { (($(restored) > before)); }
	sleep 1
	: >$tmp/$kind.took
	for ((i = 0; i < ROUNDS; i++)); do
		before=$(restored)
		t=$(now)
		nf iptables -w -t mangle -I PREROUTING 1 -j ACCEPT
		wait_for 300 reported
		awk -v a=$t -v b=$(now) 'BEGIN { print b - a }' >>$tmp/$kind.took
		sleep 0.3
	done
	grep -o 'restored [0-9.]* s after' $tmp/host.log | awk '{ print $2 }' >$tmp/$kind.began
	took[$kind]=$(median <$tmp/$kind.took)
	began[$kind]=$(median <$tmp/$kind.began)
	echo "$kind: $ROUNDS repairs; insert to report: median ${took[$kind]} s; restored after the check began: median ${began[$kind]} s (load $(cut -d' ' -f1 /proc/loadavg))"
	kill -TERM $pid
	wait $pid || true
	PATH=${PATH#$tmp/$kind:}
done
awk -v a=${took[legacy]} -v b=${took[nft]} -v c=${began[legacy]} -v d=${began[nft]} 'BEGIN {
	printf "ratio legacy tools / nf_tables in-process: insert to report %.1f, restored after the check began %.1f\n", a / b, c / d }'

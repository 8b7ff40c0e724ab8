#!/bin/bash
# The filter's hooks against whoever changes the tables, with the iptables tools of one kind
# (FLAVOUR: nft, the nf_tables kind, or legacy, the kernel's older tables). The host denies
# incoming UDP 7601 (IPv4 and IPv6) and outgoing UDP 7603; a stream of datagrams to each, one every
# millisecond, runs through the whole script, and their listeners write down when each arrived.
#   - The watch costs no process while the tables stand as the filter left them: strace sees no
#     clone, fork or exec of the filter for 3 s (a check four times a second).
#   - Each change below is undone at the watch's next check (a second or so on a quiet machine), the
#     jumps first in their hooks again, each reported on the console, and nothing denied arrives
#     once it is undone: the jump moved behind an
#     ACCEPT; an ACCEPT put ahead of the jump in POSTROUTING and in IPv6's PREROUTING; a rule put
#     into the filter's own chain ahead of its queue; the chain renamed; the mangle tables restored
#     empty, chains and all.
#   - Legacy tables: a jump removed while another process holds the xtables lock for longer than the
#     tools wait for it (13 s) is restored once the lock is let go.
#   - ACCEPT first in the raw table's PREROUTING, and in the raw and mangle PREROUTING of the other
#     kind of tables, change nothing: no denied datagram arrives at all, and nothing needs restoring.
#   - Packets given the mark of the filter's own injected packets (MARK rules in the raw table
#     ahead of mangle, and in mangle's OUTPUT) are judged all the same, coming in and going out:
#     only what the filter itself sent passes with that mark.
#   - Legacy tables: a stop while a jump stands removed and the lock is held longer than the tools
#     wait leaves the jumps first all the same, the host closed.
#   - nf_tables: hook chains made with nft before the start where the tools do not make them (no
#     hook, another hook) do not keep the filter from starting; they are made again where the tools
#     make them.
#   - nf_tables: a rule written with nft that the iptables tools cannot read, put ahead of the jump
#     (the tools then cannot list the table at all), is overtaken within a second all the same; the
#     mangle tables made dormant (rules kept, hooks taken away) are woken; a hook chain made again
#     under its name without a hook, at another hook, priority or type is made again where it was
#     installed; a hook chain renamed keeps no copy of the jump; a repair runs no process, in a
#     filter started while the tables kept changing too, from its first look that found them whole.
# usage: hooks_watch.sh QVA_FILTER QVC QVFC E2E_PROBE FLAVOUR
QVA_FILTER=$1 QVC=$2 QVFC=$3 PROBE=$4 FLAVOUR=$5
source "$(dirname "$0")/lib.sh"
# The legacy tools' xtables lock is one file for the whole machine, not one per network namespace:
# held here for seconds on end (the attacks below hold it past the tools' 10 s wait), it would starve
# every other test that runs the tools meanwhile. This test's tables are its namespace's own, so the
# filter, the tools run here and the lock's holder share a lock file of the test's.
export XTABLES_LOCKFILE=$tmp/xtables.lock
e2e_need ip python3
case $FLAVOUR in
nft) other=legacy ;;
legacy) other=nft ;;
*) echo "usage: hooks_watch.sh QVA_FILTER QVC QVFC E2E_PROBE nft|legacy" >&2; exit 2 ;;
esac
for kind in $FLAVOUR $other; do
	[[ -x /usr/sbin/xtables-$kind-multi ]] || { echo "SKIP: no xtables-$kind-multi"; exit 77; }
done
PY=/usr/bin/python3

# The tools of the chosen kind under their plain names, for the filter and for this script.
mkdir $tmp/bin
for t in iptables ip6tables; do
	for s in "" -restore -save; do
		ln -s /usr/sbin/xtables-$FLAVOUR-multi $tmp/bin/$t$s
	done
done
export PATH=$tmp/bin:$PATH
echo "tools: $(iptables -V)"
[[ $(iptables -V) == *"($FLAVOUR)"* || ($FLAVOUR == nft && $(iptables -V) == *nf_tables*) ]] ||
	{ echo "SKIP: iptables of the $FLAVOUR kind does not run here"; exit 77; }

e2e_pair 87
e2e_pair6 87

fx=$(dirname "$0")/fixtures
e2e_bg $ns_f $PY $fx/udp_listen.py $tmp/in.times $ip_f:7601 $ip6_f:7601 2>$tmp/in.err
e2e_bg $ns_p $PY $fx/udp_listen.py $tmp/out.times $ip_p:7603 2>$tmp/out.err
wait_for 100 grep -q listening $tmp/in.err
wait_for 100 grep -q listening $tmp/out.err

# nf_tables: hook chains left by nft under the names of the tools' own but where the tools do not
# make them (IPv4's PREROUTING without a hook, IPv6's POSTROUTING at the output hook), which the
# kernel cannot move: the filter starts all the same, with the chains where the tools make them.
if [[ $FLAVOUR == nft ]] && command -v nft >/dev/null; then
	nf nft -f - <<'EOF_'
add table ip mangle
add chain ip mangle PREROUTING
add table ip6 mangle
add chain ip6 mangle POSTROUTING { type filter hook output priority 0; }
EOF_
fi
e2e_start_filter
e2e_load $fx/hooks_deny.xml
pid=$e2e_filter_pid
sleep 0.5
e2e_bg $ns_p $PY $fx/udp_stream.py $ip_f:7601 $ip6_f:7601
e2e_bg $ns_f $PY $fx/udp_stream.py $ip_p:7603

now() { date +%s.%N; }
# Denied datagrams that passed the filter's hooks after time T: one coming in passed them after the
# kernel took it in (its time stamp); one going out, after its sender stamped it (the tag's time, of
# three decimals, taken before the send), which may be long before the peer's kernel took it in
# where it waited on the way for its neighbour's address.
denied_after() {
	{
		awk -v t=$1 '$2 > t' $tmp/in.times
		awk -v t=$1 '{ split($3, tag, "/") } tag[3] - 0.001 > t' $tmp/out.times
	} | wc -l
}
first_rule() { nf $1 -w -t mangle -S $2 | awk '$1 == "-A" {print; exit}'; }
hooked() { # both families' jumps stand first in their hooks
	local t
	for t in iptables ip6tables; do
		[[ $(first_rule $t PREROUTING) == "-A PREROUTING ! -i lo -j QVA_FILTER_IN_$pid" ]] || return 1
		[[ $(first_rule $t POSTROUTING) == "-A POSTROUTING ! -o lo -j QVA_FILTER_OUT_$pid" ]] || return 1
	done
}
restored() { grep -c "; restored" $tmp/host.log || true; }
own_chains() {
	local t
	for t in iptables ip6tables; do
		nf $t -w -t mangle -S QVA_FILTER_IN_$pid
		nf $t -w -t mangle -S QVA_FILTER_OUT_$pid
	done 2>&1
}
sleep 1
e2e_check "the jumps stand first" hooked
installed=$(own_chains)
# The hook chains' hooks, priorities and types as nft lists them once installed.
hook_chains() {
	local f c
	for f in ip ip6; do
		for c in PREROUTING POSTROUTING; do nf nft list chain $f mangle $c 2>&1 | grep -E '^[[:space:]]*type ' || echo "$f $c: none"; done
	done
}
if [[ $FLAVOUR == nft ]] && command -v nft >/dev/null; then
	placed=$(hook_chains)
	tools_make=$(for f in ip ip6; do for h in prerouting postrouting; do
		printf '\t\ttype filter hook %s priority mangle; policy accept;\n' $h; done; done)
	e2e_check "nf_tables: the hook chains left by nft before the start stand where the tools make them" \
		test "$placed" = "$tools_make"
fi
e2e_check "nothing denied arrives under the stream" test "$(denied_after 0)" = 0

# The watch while nothing changes: no process of the filter's over twelve of the watch's looks (3 s
# on a quiet machine). The looks are counted, not the clock's seconds, in which a loaded machine may
# not run the watch at all: each look reads the tables' state, which strace sees the watch thread do
# (nf_tables: the request of the generation, one sendto; legacy: each family's table taken with
# getsockopt, its size and then its entries, four calls for the two). The watch thread is the one
# that raised its priority (nice -10).
if command -v strace >/dev/null; then
	watcher=$(ps -L -o tid=,ni= -p $pid | awk '$2 == -10 { print $1; exit }')
	e2e_check "the watch thread runs at nice -10" test -n "$watcher"
	looks() {
		awk -v t=${watcher:-none} -v call=$([[ $FLAVOUR == nft ]] && echo sendto || echo getsockopt) \
			-v per=$([[ $FLAVOUR == nft ]] && echo 1 || echo 4) \
			'$1 == t && index($2, call "(") == 1 { n++ } END { print int(n / per) }' $tmp/strace.log 2>/dev/null
	}
	e2e_bg $ns_f strace -f -qq -e trace=execve,clone,clone3,fork,vfork,sendto,getsockopt -p $pid -o $tmp/strace.log
	tracer=$e2e_pid
	e2e_quiet=1 wait_for 200 eval '(($(looks) >= 13))' || true
	e2e_kill INT $tracer
	wait $tracer 2>/dev/null || true
	spawned=$(grep -Ec ' (execve|fork|vfork|clone|clone3)\(' $tmp/strace.log || true)
	echo "the filter's clones, forks and execs over $(looks) of the watch's looks: $spawned"
	grep -E ' (execve|fork|vfork|clone|clone3)\(' $tmp/strace.log | head -3
	e2e_check "the watch looked at the unchanged tables twelve times while traced" test "$(looks)" -ge 12
	e2e_check "watching unchanged tables runs no process" test "$spawned" = 0
else
	echo "SKIP (check): no strace, the watch's processes are not counted"
fi

# attack NAME COMMAND...: the change is undone and reported, and nothing denied arrives once it is.
# The watch looks every 250 ms; on legacy tables a repair runs the tables' tools twice (list,
# restore), each a process that takes seconds on a loaded machine, and the report follows the last:
# the bound is theirs, and the report is waited for, not looked at once.
attack() {
	local name=$1 t ts before=$(restored)
	shift
	t=$(now)
	"$@" >$tmp/attack.log 2>&1 || { echo "attack $name did not apply:"; cat $tmp/attack.log; }
	# (A change within the filter's own chain leaves the jumps first: its repair is waited for too.)
	whole() { hooked && [[ $(own_chains) == "$installed" ]]; }
	wait_for 50 whole || true
	ts=$(now)
	e2e_check "$name: the jumps stand first again ($(awk -v a=$t -v b=$ts 'BEGIN { printf "%.1f", b - a }') s)" hooked
	e2e_check "$name: the tools list the filter's chains as they were installed" test "$(own_chains)" = "$installed"
	reported() { (($(restored) > before)); }
	e2e_check "$name: and it is reported on the console" wait_for 50 reported
	sleep 0.6
	echo "$name: $(($(denied_after $t) - $(denied_after $ts))) denied datagrams in the second after, $(denied_after $ts) later"
	e2e_check "$name: nothing denied arrives once it is undone" test "$(denied_after $ts)" = 0
}
moved() {
	printf '%s\n' '*mangle' "-D PREROUTING ! -i lo -j QVA_FILTER_IN_$pid" "-A PREROUTING -j ACCEPT" \
		"-A PREROUTING ! -i lo -j QVA_FILTER_IN_$pid" COMMIT | nf iptables-restore -w -n
}
attack "the jump moved behind an ACCEPT" moved
attack "an ACCEPT ahead of the outgoing jump" nf iptables -w -t mangle -I POSTROUTING 1 -j ACCEPT
attack "an ACCEPT ahead of IPv6's jump" nf ip6tables -w -t mangle -I PREROUTING 1 -p udp -j ACCEPT
attack "a RETURN first in the filter's own chain" nf iptables -w -t mangle -I QVA_FILTER_IN_$pid 1 -j RETURN
attack "the chain renamed" nf iptables -w -t mangle -E QVA_FILTER_IN_$pid RENAMED
if [[ $FLAVOUR == nft ]] && command -v nft >/dev/null; then
	# nft_attack NAME DONE COMMAND...: as attack, for a change the tools cannot list or cannot tell
	# from what they installed: DONE, a function of nft's listing, tells that it was put right.
	nft_attack() {
		local name=$1 done=$2 t ts before=$(restored)
		shift 2
		t=$(now)
		"$@" >$tmp/attack.log 2>&1 || { echo "attack $name did not apply:"; cat $tmp/attack.log; }
		wait_for 50 $done || true
		ts=$(now)
		e2e_check "$name: put right ($(awk -v a=$t -v b=$ts 'BEGIN { printf "%.1f", b - a }') s)" $done
		reported() { (($(restored) > before)); }
		e2e_check "$name: and it is reported on the console" wait_for 50 reported
		sleep 0.6
		echo "$name: $(($(denied_after $t) - $(denied_after $ts))) denied datagrams until put right, $(denied_after $ts) later"
		e2e_check "$name: nothing denied arrives once it is put right" test "$(denied_after $ts)" = 0
	}
	# The tools fail to list the table while that rule stands: nft itself tells what comes first.
	first6() { nf nft list chain ip6 mangle PREROUTING | awk '$1 != "table" && $1 != "chain" && $1 != "type" && $1 != "}" {print; exit}'; }
	overtaken() { [[ $(first6) == *"jump QVA_FILTER_IN_$pid" ]]; }
	nft_attack "a rule the tools cannot read: IPv6's jump stands first again" overtaken \
		nf nft insert rule ip6 mangle PREROUTING meta random '>' 1 accept
	nf nft flush chain ip6 mangle PREROUTING
	wait_for 10 hooked
	# Both mangle tables made dormant: their rules stay and the tools list them as ever, but their
	# chains are taken off the hooks and every packet goes by them.
	awake() { ! nf nft list tables | grep -q . || ! { nf nft list table ip mangle; nf nft list table ip6 mangle; } | grep -q dormant; }
	dormant() { nf nft add table ip mangle '{ flags dormant; }' && nf nft add table ip6 mangle '{ flags dormant; }'; }
	nft_attack "the mangle tables made dormant: they are woken" awake dormant
	e2e_check "the mangle tables made dormant: the jumps stand first" hooked
	# A hook chain made again under its name where the packets of its hook never meet it: without
	# a hook, at another hook, at another priority (after the tables that see packets later). The
	# jumps standing first in a chain of that name is not enough: each hook chain stands where it
	# was installed, as nft lists it, and nothing denied arrives once it is put right.
	lookalike() { nf nft -f - <<<"$1"; }
	while IFS='|' read -r name change; do
		attack "$name" lookalike "${change//;/$'\n'}"
		e2e_check "$name: the hook chains stand where they were installed" test "$(hook_chains)" = "$placed"
	done <<'EOF_'
IPv4's mangle table made again, PREROUTING without a hook|delete table ip mangle; add table ip mangle; add chain ip mangle PREROUTING
IPv6's PREROUTING made again at the output hook|delete chain ip6 mangle PREROUTING; add chain ip6 mangle PREROUTING { type filter hook output priority 0; }
IPv4's POSTROUTING made again at the prerouting hook|delete chain ip mangle POSTROUTING; add chain ip mangle POSTROUTING { type filter hook prerouting priority -150; }
IPv6's POSTROUTING made again without a hook|delete chain ip6 mangle POSTROUTING; add chain ip6 mangle POSTROUTING
IPv4's PREROUTING made again after the filter table|delete chain ip mangle PREROUTING; add chain ip mangle PREROUTING { type filter hook prerouting priority 300; policy accept; }
IPv6's PREROUTING made again as a route chain|delete chain ip6 mangle PREROUTING; add chain ip6 mangle PREROUTING { type nat hook prerouting priority -150; }
EOF_
	# IPv4's PREROUTING renamed: the renamed chain keeps its hook and the jump, and the new
	# PREROUTING gets one too; the copy goes (else every packet meets both and is queued twice).
	jumps_in() { nf nft list table ip mangle | grep -c "jump QVA_FILTER_IN_$pid\$" || true; }
	once_in() { [[ $(jumps_in) == 1 ]] && nf nft list chain ip mangle PREROUTING | grep -q "jump QVA_FILTER_IN_$pid\$"; }
	nft_attack "PREROUTING renamed: the jump stands once, in PREROUTING" once_in \
		nf nft rename chain ip mangle PREROUTING RENAMED_HOOK
	# (The tools list no table that holds a base chain of a name not theirs.)
	nf nft delete chain ip mangle RENAMED_HOOK
	wait_for 10 hooked
	# The filter puts nf_tables right in-process: a repair runs no process.
	# repair_spawns COMMAND...: the filter's clones, forks and execs ($spawned) while it puts right
	# what COMMAND changed (until it reports the repair, waited for).
	repair_spawns() {
		before=$(restored)
		timeout -s INT 8 strace -f -qq -e trace=execve,clone,clone3,fork,vfork -p $pid -o $tmp/strace2.log &
		local tracer=$!
		sleep 1
		"$@"
		reported() { (($(restored) > before)); }
		wait_for 50 reported || true
		wait $tracer || true
		spawned=$(grep -Ec 'execve|fork|clone' $tmp/strace2.log || true)
	}
	if command -v strace >/dev/null; then
		repair_spawns nf iptables -w -t mangle -I POSTROUTING 1 -j ACCEPT
		e2e_check "nf_tables: a repair is reported" reported
		e2e_check "nf_tables: a repair runs no process ($spawned clones, forks and execs)" test "$spawned" = 0
		wait_for 50 hooked
	fi
fi
# Changed again the moment the filter's repair went in, before anything could read it back: the
# queue rule of its IPv4 incoming chain given the bypass flag to a queue nobody serves, by the
# iptables-restore the filter runs itself (once armed; then it is itself again), or, where the
# filter repairs nf_tables in-process, at the kernel's notice of its jump put back (nft monitor).
# The watch compares its chains with what it installed, never with what stands after a repair:
# that is put right too.
rebypass() { nf iptables -w -t mangle -R QVA_FILTER_IN_$pid 1 -j NFQUEUE --queue-num 4999 --queue-bypass; }
if [[ $FLAVOUR == nft ]] && command -v nft >/dev/null; then
	e2e_bg $ns_f stdbuf -oL nft monitor rules >$tmp/monitor.log 2>&1
	{
		until grep -q " rule ip mangle PREROUTING .*jump QVA_FILTER_IN_$pid\b" $tmp/monitor.log; do sleep 0.01; done
		[[ -e $tmp/rebypass ]] && rm -f $tmp/rebypass && rebypass
	} &
	pids+=($!)
	sleep 0.5
fi
mkdir $tmp/real
mv $tmp/bin/iptables-restore $tmp/real/iptables-restore
{
	echo '#!/bin/bash'
	echo "$tmp/real/iptables-restore \"\$@\" || exit"
	echo "[[ -e $tmp/rebypass ]] || exit 0"
	echo "rm -f $tmp/rebypass"
	echo "exec $tmp/bin/iptables -w -t mangle -R QVA_FILTER_IN_$pid 1 -j NFQUEUE --queue-num 4999 --queue-bypass"
} >$tmp/bin/iptables-restore
chmod +x $tmp/bin/iptables-restore
queue_ours() { [[ $(first_rule iptables QVA_FILTER_IN_$pid) != *4999* ]] && hooked; }
t=$(now)
before=$(restored)
touch $tmp/rebypass
nf iptables -w -t mangle -I PREROUTING 1 -j ACCEPT
wait_for 50 test ! -e $tmp/rebypass || true
e2e_check "bypassed again as it was repaired: the filter's repair ran" test ! -e $tmp/rebypass
wait_for 50 queue_ours || true
ts=$(now)
e2e_check "bypassed again as it was repaired: the queue rule is the filter's again ($(awk -v a=$t -v b=$ts 'BEGIN { printf "%.1f", b - a }') s)" queue_ours
reported() { (($(restored) > before + 1)); }
e2e_check "and both repairs are reported on the console" wait_for 50 reported
sleep 0.6
echo "bypassed again as it was repaired: $(($(denied_after $t) - $(denied_after $ts))) denied datagrams until undone, $(denied_after $ts) later"
e2e_check "bypassed again as it was repaired: nothing denied arrives once it is undone" test "$(denied_after $ts)" = 0
mv $tmp/real/iptables-restore $tmp/bin/iptables-restore
# A ruleset tool's restore of empty tables: every rule and chain of mangle goes at once (what the
# attacks above left behind with them).
flushed() { printf '*mangle\nCOMMIT\n' | nf iptables-restore -w && printf '*mangle\nCOMMIT\n' | nf ip6tables-restore -w; }
attack "the mangle tables emptied, chains and all" flushed

# Legacy tables: a jump removed while another holds the xtables lock longer than the tools wait for
# it (the remover uses a lock file of its own) is restored once the lock is let go.
if [[ $FLAVOUR == legacy ]]; then
	flock $XTABLES_LOCKFILE sleep 13 &
	holder=$!
	pids+=($holder)
	sleep 0.5
	t=$(now)
	before=$(restored)
	nf env XTABLES_LOCKFILE=$tmp/own.lock iptables -t mangle -D PREROUTING ! -i lo -j QVA_FILTER_IN_$pid
	wait $holder || true
	wait_for 50 hooked || true
	ts=$(now)
	echo "lock held 13 s: $(($(denied_after $t) - $(denied_after $ts))) denied datagrams until restored, restored $(awk -v a=$ts -v b=$t 'BEGIN {printf "%.1f", a - b}') s after the removal"
	e2e_check "removed under a held lock: the jumps stand first again once the lock is released" hooked
	reported() { (($(restored) > before)); }
	e2e_check "and it is reported" wait_for 50 reported
	# The repair under the lock was blind: the copies of the jumps it left go once the tables can be
	# read (a repair of its own, reported before the next step counts them).
	once() {
		local t
		for t in iptables ip6tables; do
			[[ $(nf $t -w -t mangle -S | grep -cE -- "-j QVA_FILTER_(IN|OUT)_$pid\$") == 2 ]] || return 1
		done
	}
	e2e_check "and the copies of the jumps it left go" wait_for 50 once
	sleep 0.5
fi

# The raw table, and the other kind of tables: an ACCEPT there does not end the traversal of ours.
t=$(now)
before=$(restored)
nf iptables -w -t raw -I PREROUTING 1 -j ACCEPT
nf ip6tables -w -t raw -I PREROUTING 1 -j ACCEPT
for t6 in iptables ip6tables; do
	for table in raw mangle; do
		nf bash -c "exec -a $t6 /usr/sbin/xtables-$other-multi -w -t $table -I PREROUTING 1 -j ACCEPT"
	done
done
sleep 1.5
echo "ACCEPT in raw and in the $other kind's tables: $(denied_after $t) denied datagrams since"
e2e_check "ACCEPT in raw and in the $other kind's tables lets nothing denied in" test "$(denied_after $t)" = 0
e2e_check "and needs no restoring" test "$(restored)" = "$before"

# Packets marked as the filter marks what it injects, coming in and going out.
t=$(now)
for t6 in iptables ip6tables; do
	nf $t6 -w -t raw -I PREROUTING 1 -j MARK --set-mark 0x51564100
	nf $t6 -w -t raw -I OUTPUT 1 -j MARK --set-mark 0x51564100
	nf $t6 -w -t mangle -I OUTPUT 1 -j MARK --set-mark 0x51564100
done
sleep 1.5
echo "packets marked as injected: $(denied_after $t) denied datagrams since"
e2e_check "packets with the injection mark are judged, coming in and going out" test "$(denied_after $t)" = 0
e2e_check "the filter still runs" kill -0 $pid

# Legacy tables: an orderly stop while a jump stands removed and the lock is held past the tools'
# wait (its watch could not read the tables in time) still leaves the jumps first: the host stays
# closed.
if [[ $FLAVOUR == legacy ]]; then
	flock $XTABLES_LOCKFILE sleep 12 &
	holder=$!
	pids+=($holder)
	sleep 0.5
	nf env XTABLES_LOCKFILE=$tmp/own.lock iptables -t mangle -D PREROUTING ! -i lo -j QVA_FILTER_IN_$pid
	kill -TERM $pid
	wait $pid 2>/dev/null || true
	wait $holder || true
	sleep 0.5
	t=$(now)
	sleep 1
	echo "stopped with a jump removed under a held lock: $(denied_after $t) denied datagrams arrived after the lock's release"
	e2e_check "a stop with a jump removed under a held lock leaves the jumps first" hooked
	e2e_check "and lets nothing denied in" test "$(denied_after $t)" = 0
fi
# nf_tables: a filter started while the tables keep changing takes no picture of its install then
# (it is watched by the tools alone); it takes it at the first look that finds the install whole,
# and its repairs run no process from then on.
if [[ $FLAVOUR == nft ]] && command -v nft >/dev/null && command -v strace >/dev/null; then
	echo "the filter's console:"; grep "qva_filter:" $tmp/host.log | head -20
	# (Started again until a start meets a change while it reads the tables back.)
	churn=()
	for i in 1 2 3 4; do
		e2e_bg $ns_f bash -c "while :; do nft add table ip churn$i; nft delete table ip churn$i; done"
		churn+=($e2e_pid)
	done
	for try in 1 2 3 4 5 6; do
		kill -TERM $pid
		wait $pid 2>/dev/null || true
		e2e_start_filter
		pid=$e2e_filter_pid
		alone() { grep -q "watched by the tools alone" $tmp/host.log; }
		# The watch says which it is once it has read the tables back: a start that read them whole
		# is started again, one that met a change goes on.
		looked() { grep -q -e "watched by the tools alone" -e "watched in-process from the start" $tmp/host.log; }
		wait_for 200 looked || true
		alone && break
	done
	e2e_check "started while the tables kept changing: watched by the tools alone (start $try)" alone
	kill ${churn[@]}
	wait ${churn[@]} 2>/dev/null || true
	for i in 1 2 3 4; do nf nft delete table ip churn$i 2>/dev/null || true; done
	before=$(restored)
	nf iptables -w -t mangle -I POSTROUTING 1 -j ACCEPT
	e2e_check "a change then is put right" wait_for 50 reported
	wait_for 50 hooked
	# (The look after that repair, by the tools, and the reading back of the install run processes:
	# the filter's word that it took its picture ends them.)
	inproc() { grep -q "watched in-process from now on" $tmp/host.log; }
	wait_for 50 inproc || true
	repair_spawns nf iptables -w -t mangle -I PREROUTING 1 -j ACCEPT
	e2e_check "and the next change's repair is reported" reported
	e2e_check "and runs no process ($spawned clones, forks and execs)" test "$spawned" = 0
	e2e_check "the jumps stand first" wait_for 50 hooked
fi
echo "the filter's console:"; grep "qva_filter:" $tmp/host.log | head -20
exit $e2e_failures

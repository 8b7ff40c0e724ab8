#!/bin/bash
# The hooks hunter: while tagged datagrams stream through a live filter (IPv4 and IPv6, coming in to
# a port a rule denies and to one it allows, going out to a denied and an allowed port, one to each
# every 2 ms), seeded random operations act on the namespace's packet-filter tables and on the
# filter's life: flushes, deletions, ACCEPT/RETURN/MARK rules put ahead of or into the filter's
# chains in raw, mangle and filter, restores of saved or empty tables, chain renames, rules the
# iptables tools cannot read and whole tables deleted with nft, hook chains made again with nft under
# their names at no hook or another hook, priority or type, the xtables lock held a while,
# orderly restarts, kills then starts, a squatter of user nobody, the link down and up, and
# configurations installed mid-stream; 40-48 veth pairs, VLANs and a bridge that come, go, change
# names, MTUs and addresses and visit another namespace, each with denied traffic both ways; floods
# with an install, a restart, a kill or a second instance in the middle; second instances; another
# program on the filter's queue numbers (while it runs, and in the gap of a kill); a root program
# holding part of the queue numbers of the filter it stops or kills (answering nothing, or dropping)
# while the next one starts; restarts and kills with another --queues (the kept chains then send to
# numbers the new filter may serve for the other direction); the filter's own queue rule given the
# bypass flag, its rules and its jump reordered. Random gaps between them. The filter runs on the
# iptables tools of each kind the machine has (nf_tables and legacy), for an equal share of the time;
# operations use both kinds.
# The judges are the kernel's own sockets, and the time a denied datagram passed the hooks is bounded
# by what the host stamped (hunt_hooks_judge.py): no denied datagram passes but within a second (GRACE) of
# an operation that removed or bypassed the filter's hooks, or before the filter's first report of a
# restoration after it where that came later, within 30 s (its repair runs the tables' tools, slow on
# a loaded machine), or, when the filter was killed in that time, within a second of its next start;
# and none at all across restarts, kills and starts, links and installs; allowed traffic comes back after each (bounded); the filter never dies unbidden. A failing run
# prints its seed, the operations with their times and the denied datagrams that arrived, with the
# console and the netfilter queues (sampled) around the first that got by.
# usage: hunt_hooks.sh QVA_FILTER QVC QVFC [SECONDS [SEED [GRACE]]]
QVA_FILTER=$1 QVC=$2 QVFC=$3 SECONDS_=${4:-60} SEED=${5:-$(date +%s)} GRACE=${6:-1.0}
source "$(dirname "$0")/lib.sh"
# The legacy tools' xtables lock is one file for the whole machine, not one per network namespace:
# held here for seconds on end (op_lock), it would starve every other test that runs the tools
# meanwhile. This test's tables are its namespace's own, so the filter, the tools run here and the
# lock's holder share a lock file of the test's.
export XTABLES_LOCKFILE=$tmp/xtables.lock
e2e_need ip python3 setpriv flock
PY=/usr/bin/python3
fx=$(dirname "$0")/fixtures
MARK_INJECT=0x51564100 # the mark of the filter's own injected packets

kinds=()
for k in nft legacy; do
	[[ -x /usr/sbin/xtables-$k-multi ]] || continue
	mkdir $tmp/bin-$k
	for t in iptables ip6tables; do
		for s in "" -restore -save; do ln -s /usr/sbin/xtables-$k-multi $tmp/bin-$k/$t$s; done
	done
	kinds+=($k)
done
((${#kinds[@]})) || { echo "SKIP: no iptables tools"; exit 77; }
have_nft=0
command -v nft >/dev/null && have_nft=1

e2e_pair 88
e2e_pair6 88
ns_x=qvex-$$
namespaces+=($ns_x)
e2e_netns_add $ns_x
ip netns exec $ns_x sysctl -qw net.ipv6.conf.all.keep_addr_on_down=1
for n in $ns_f $ns_p; do ip netns exec $n sysctl -qw net.ipv6.conf.all.keep_addr_on_down=1 \
	net.ipv6.conf.qvaf0.keep_addr_on_down=1 2>/dev/null || ip netns exec $n sysctl -qw \
	net.ipv6.conf.all.keep_addr_on_down=1 net.ipv6.conf.qvap0.keep_addr_on_down=1; done
# Two configurations that deny the same: the second is the first with its rules in the other order.
cp $fx/hooks_deny.xml $tmp/deny_a.xml
$PY - $tmp/deny_a.xml $tmp/deny_b.xml <<'PY'
import sys
t = open(sys.argv[1]).read()
a = t.index("  <PacketFilter")
m = t.index("  <PacketFilter", a + 1)
e = t.index(" </PacketEngine>")
open(sys.argv[2], "w").write(t[:a] + t[m:e] + t[a:m] + t[e:])
PY
$QVC -r -c $tmp/deny_a.xml -o $tmp/deny_a.bin >$tmp/qvc.log 2>&1 && $QVC -r -c $tmp/deny_b.xml -o $tmp/deny_b.bin \
	>>$tmp/qvc.log 2>&1 || { cat $tmp/qvc.log; exit 1; }

# Denied: coming in to 7601 and going out to 7603 (on every address, those of links added later
# too); allowed: 7602 and 7604. Every denied datagram that arrives is written down; an allowed
# port's at most every 50 ms.
in_d="$ip_f:7601 $ip6_f:7601" in_a="$ip_f:7602 $ip6_f:7602"
out_d="$ip_p:7603 $ip6_p:7603" out_a="$ip_p:7604 $ip6_p:7604"
e2e_bg $ns_f $PY $fx/udp_listen.py --read $tmp/in.denied 0.0.0.0:7601 :::7601 2>$tmp/l1.err
e2e_bg $ns_f $PY $fx/udp_listen.py --every 0.05 $tmp/in.allowed $in_a 2>$tmp/l2.err
e2e_bg $ns_p $PY $fx/udp_listen.py --read $tmp/out.denied 0.0.0.0:7603 :::7603 2>$tmp/l3.err
e2e_bg $ns_p $PY $fx/udp_listen.py --every 0.05 $tmp/out.allowed $out_a 2>$tmp/l4.err
for i in 1 2 3 4; do wait_for 50 grep -q listening $tmp/l$i.err; done

now() { echo $EPOCHREALTIME; }
ops=$tmp/ops.txt
: >$ops
: >$tmp/host.all
n=0
hunt_fail=0
fail() { echo "FAIL: $*"; hunt_fail=1; }
rnd() { r=$((RANDOM % $1)); } # r: a draw from 0..N-1 of the seeded generator (never in a subshell)
gap() { # a random pause: mostly short, now and then long enough for the filter to settle
	rnd 100
	if ((r < 10)); then rnd 2500; r=$((r + 1500)); else rnd 700; fi
	sleep $((r / 1000)).$(printf %03d $((r % 1000)))
}
record() { # record START CLASS NAME DETAIL: one operation, ended now
	n=$((n + 1))
	printf '%d\t%s\t%s\t%s\t%s\t%s\t%s\n' $n $kind $1 $(now) $2 "$3" "$4" >>$ops
}
filter_log() { [[ ! -e $tmp/host.log ]] || cat $tmp/host.log >>$tmp/host.all; }
start_filter() {
	filter_log
	# The console's stamper reads every 50 ms: the last lines of the filter that ended (its queues
	# closed, say) are stamped before the file is emptied, and it sees the file empty before the new
	# filter writes (else a new console longer than the old one is read from where the old one ended).
	sleep 0.15
	: >$tmp/host.log
	sleep 0.15
	e2e_start_filter "$@" || fail "the filter $e2e_filter_pid did not put its hooks in place"
	pid=$e2e_filter_pid
	# Started once both families' jumps stand (IPv6's go in after IPv4's).
	wait_for 100 sh -c "ip netns exec $ns_f ip6tables -w -t mangle -S PREROUTING | grep -q -- '-j QVA_FILTER_IN_$pid\$'" ||
		fail "the filter $pid did not put its IPv6 hooks in place"
}
# The queues per direction of the next start: another layout than the last one's now and then, so
# that the chains a stopped or killed filter kept send to numbers the new one serves for the other
# direction (or not at all).
pick_queues() { rnd 3; queues=$((r + 1)); }
# The queue numbers the chains of filter PID send to (both directions, as the tools list them).
queue_numbers() {
	local d q
	for d in IN OUT; do
		for q in $(nf iptables -w -t mangle -S QVA_FILTER_${d}_$1 2>/dev/null |
			awk '/NFQUEUE/ { for (i = 1; i <= NF; i++) if ($i ~ /^--queue-(num|balance)$/) print $(i + 1) }'); do
			seq ${q%:*} ${q#*:}
		done
	done | tr '\n' ' '
}
alive() { # the filter runs; a filter that died unbidden fails the run, with what it said
	kill -0 $pid 2>/dev/null && return 0
	fail "the filter ($pid) died unbidden after operation $n; its last words:"
	tail -15 $tmp/host.log
	return 1
}
# Allowed traffic reaches all four allowed ports after time T.
resumed() { [[ $(awk -v t=$1 '$2 > t {print $1}' $tmp/in.allowed $tmp/out.allowed | sort -u | wc -l) == 4 ]]; }
resume_check() { # after a change of the filter's life: allowed traffic is back (bounded), timed
	local t=$1
	e2e_quiet=1 wait_for 200 resumed $t || { fail "allowed traffic did not come back within 60 s of operation $n"; return 0; }
	echo "resume $(awk -v a=$(now) -v b=$t 'BEGIN {printf "%.2f", a - b}')" >>$tmp/resumes
}

# ------------------------------------------------------------------------------------------------
# The operations. Each draws its details from the generator, acts, and records itself with its
# class: "hooks" where it may remove or bypass the filter's hooks (its second of grace applies),
# "inert" where it must not let anything by, "kill" for a kill then start, "life" for the rest.
tool() { # $T: iptables or ip6tables of kind $K (the filter's three times in four)
	rnd 4
	K=$kind
	((r == 0 && ${#kinds[@]} > 1)) && K=$other
	rnd 2
	T=iptables
	((r)) && T=ip6tables
	T=$T-$K
}
ours() { rnd 2; ((r)) && C=QVA_FILTER_OUT_$pid || C=QVA_FILTER_IN_$pid; }
hooks_if() { [[ $K == $kind && $1 == mangle ]] && cls=hooks || cls=inert; }
run() { # run COMMAND...: in the filter's namespace, its output kept
	echo "+ $*" >>$tmp/cmd.log
	nf "$@" >>$tmp/cmd.log 2>&1 || echo "  (status $?)" >>$tmp/cmd.log
}

op_flush() {
	local t=$(now) tables=(raw mangle filter) chains
	tool
	rnd 3
	local table=${tables[r]}
	case $table in
	raw) chains=("" PREROUTING OUTPUT) ;;
	filter) chains=("" INPUT OUTPUT) ;;
	mangle) ours; chains=("" PREROUTING POSTROUTING OUTPUT $C) ;;
	esac
	rnd ${#chains[@]}
	run $T -w -t $table -F ${chains[r]}
	hooks_if $table
	[[ ${chains[r]} != OUTPUT ]] || cls=inert
	record $t $cls flush "$T -t $table -F ${chains[r]}"
}
op_delete() {
	local t=$(now) d
	tool
	K=$kind T=${T%-*}-$kind
	rnd 2
	((r)) && d="POSTROUTING ! -o lo -j QVA_FILTER_OUT_$pid" || d="PREROUTING ! -i lo -j QVA_FILTER_IN_$pid"
	run $T -w -t mangle -D $d
	record $t hooks delete "$T -t mangle -D $d"
}
op_insert() {
	local t=$(now) tables=(raw mangle filter) chains targets where match=""
	tool
	rnd 3
	local table=${tables[r]}
	case $table in
	raw) chains=(PREROUTING OUTPUT) ;;
	filter) chains=(INPUT OUTPUT) ;;
	mangle) ours; chains=(PREROUTING POSTROUTING OUTPUT INPUT $C) ;;
	esac
	rnd ${#chains[@]}
	local chain=${chains[r]}
	# A mark of its own, or the one the filter gives what it injects.
	local mark
	printf -v mark 0x%x $((RANDOM << 15 | RANDOM))
	rnd 2
	((r)) || mark=$MARK_INJECT
	targets=(ACCEPT RETURN "MARK --set-mark $mark")
	rnd 3
	local target=${targets[r]}
	rnd 3
	((r == 0)) && match="-p udp"
	rnd 3
	((r == 0)) && where="-A $chain" || where="-I $chain 1"
	run $T -w -t $table $where $match -j $target
	# Only a verdict put ahead of the filter's rules can take a packet past them; a mark proves
	# nothing, and what stands behind them is never reached by a packet they judged.
	hooks_if $table
	[[ $chain != OUTPUT && $chain != INPUT && $target != MARK* && $where == -I* ]] || cls=inert
	record $t $cls insert "$T -t $table $where $match -j $target"
}
op_restore() {
	local t=$(now) what
	tool
	rnd 4
	if ((r == 0)); then # a save for later
		nf $T-save -t mangle >$tmp/saved.$T 2>/dev/null || true
		record $t inert save "$T-save -t mangle"
		return
	fi
	local src=$tmp/saved.$T
	rnd 3
	if ((r == 0)) || [[ ! -s $src ]]; then
		src=$tmp/empty.txt
		rnd 2
		((r)) && printf '*mangle\nCOMMIT\n' >$src || printf '*raw\nCOMMIT\n' >$src
	fi
	echo "+ $T-restore <$src" >>$tmp/cmd.log
	nf $T-restore -w <$src >>$tmp/cmd.log 2>&1 || true
	what=$(head -c 300 $src | grep -m1 '^\*' || true)
	[[ $what == '*raw' ]] && cls=inert || hooks_if mangle
	record $t $cls restore "$T-restore of $( [[ $src == */empty.txt ]] && echo "empty $what" || echo "a save of $what ($(grep -c '^-A' $src) rules)")"
}
op_rename() {
	local t=$(now)
	tool
	K=$kind T=${T%-*}-$kind
	ours
	run $T -w -t mangle -E $C RENAMED_$n
	record $t hooks rename "$T -t mangle -E $C RENAMED_$n"
}
op_nft() { # nft on the tables (the nf_tables kind's are the filter's when it runs on that kind)
	local t=$(now) fam
	((have_nft)) || { op_insert; return; }
	rnd 2
	((r)) && fam=ip6 || fam=ip
	local f=inert
	[[ $kind == nft ]] && f=hooks
	rnd 7
	case $r in
	0) run nft flush ruleset; record $t $f nft "nft flush ruleset" ;;
	6) # a hook chain made again under its name where its hook's packets never meet it
		local chains=(PREROUTING POSTROUTING) how=("" "{ type filter hook output priority 0; }"
			"{ type filter hook prerouting priority 300; }" "{ type filter hook postrouting priority -300; policy drop; }"
			"{ type nat hook prerouting priority -150; }" "{ type filter hook input priority -150; }")
		rnd 2
		local c=${chains[r]} text="delete chain $fam mangle ${chains[r]}" also=
		rnd ${#how[@]}
		local h=${how[r]}
		# (Nothing puts right what nft does to tables the filter does not run on: a chain that drops
		# there would keep the allowed traffic out for good.)
		[[ $f == hooks ]] || h=${h/policy drop/policy accept}
		rnd 3
		((r)) || { text="delete table $fam mangle"$'\n'"add table $fam mangle"; also=", the table too"; }
		text+=$'\n'"add chain $fam mangle $c $h"
		echo "+ nft -f: $text" >>$tmp/cmd.log
		nf nft -f - <<<"$text" >>$tmp/cmd.log 2>&1 || echo "  (status $?)" >>$tmp/cmd.log
		record $t $f nft "nft: $c of $fam mangle made again ${h:-without a hook}$also"
		;;
	5) # rules kept, the tools list them as ever, but the table's chains are off their hooks
		run nft add table $fam mangle "{ flags dormant; }"
		record $t $f nft "nft add table $fam mangle { flags dormant; }"
		;;
	1) run nft delete table $fam mangle; record $t $f nft "nft delete table $fam mangle" ;;
	2) # a rule the iptables tools cannot read, ahead of everything in the hook
		rnd 2
		local h=PREROUTING
		((r)) && h=POSTROUTING
		run nft insert rule $fam mangle $h meta random '>' 1 accept
		record $t $f nft "nft insert rule $fam mangle $h meta random > 1 accept"
		;;
	3) run nft flush table $fam mangle; record $t $f nft "nft flush table $fam mangle" ;;
	4) # a base chain of its own, early, that accepts or marks
		local hooks=(prerouting output postrouting) prios=(-400 -300 -151 -150 0)
		rnd 3
		local h=${hooks[r]}
		rnd 5
		local p=${prios[r]} v=accept
		rnd 2
		((r)) && printf -v v 'meta mark set 0x%x' $((RANDOM << 15 | RANDOM))
		run nft add table inet hunt$n
		run nft add chain inet hunt$n c "{ type filter hook $h priority $p; }"
		run nft add rule inet hunt$n c $v
		record $t inert nft "nft table inet hunt$n: $h priority $p: $v"
		;;
	esac
}
op_lock() { # the xtables lock held a while, and the legacy tables changed meanwhile
	local t=$(now) hold
	rnd 4500
	hold=$((500 + r))
	flock $XTABLES_LOCKFILE sleep $((hold / 1000)).$(printf %03d $((hold % 1000))) &
	local holder=$!
	pids+=($holder)
	sleep 0.1
	local cls=inert what="held ${hold} ms"
	rnd 2
	if ((r)) && [[ $kind == legacy ]]; then # removed by one with a lock file of its own
		run env XTABLES_LOCKFILE=$tmp/own.lock iptables-legacy -t mangle -D PREROUTING ! -i lo -j QVA_FILTER_IN_$pid
		cls=hooks what+=", the IPv4 incoming jump removed meanwhile"
	fi
	wait $holder 2>/dev/null || true
	record $t $cls lock "$what"
}
op_restart() {
	local t=$(now) old=$pid squatter= what=""
	rnd 3
	if ((r == 0)); then
		ip netns exec $ns_f setpriv --reuid=nobody --regid=nogroup --clear-groups $PY $tmp/squat.py $tmp/qva $tmp/qva_ssl \
			$tmp/qva_filter.image.new >$tmp/squat.log 2>&1 &
		squatter=$!
		pids+=($squatter)
		wait_for 50 grep -q squatting $tmp/squat.log || true
		what="with a squatter of user nobody; "
	fi
	kill -TERM $old
	wait $old 2>/dev/null || true
	pick_queues
	start_filter --queues $queues
	if [[ -n $squatter ]]; then
		kill $squatter 2>/dev/null || true
		what+="it held: [$(grep holds $tmp/squat.log | sed 's/^holds //' | tr '\n' ';')] "
	fi
	record $t life restart "${what}SIGTERM $old, started $pid with --queues $queues (queues $(echo $(queue_numbers $pid)))"
	rnd 3
	((r)) || resume_check $t
}
op_kill() {
	local t=$(now) old=$pid
	kill -KILL $old
	wait $old 2>/dev/null || true
	rnd 1000
	sleep 0.$(printf %03d $r)
	local gap=$r
	pick_queues
	start_filter --queues $queues
	record $t kill kill "SIGKILL $old, ${gap} ms, started $pid with --queues $queues (queues $(echo $(queue_numbers $pid)))"
	rnd 3
	((r)) || resume_check $t
}
op_link() {
	local t=$(now) ns=$ns_f dev=qvaf0
	rnd 2
	((r)) && ns=$ns_p dev=qvap0
	rnd 2000
	ip netns exec $ns ip link set $dev down
	sleep $((r / 1000)).$(printf %03d $((r % 1000)))
	ip netns exec $ns ip link set $dev up
	record $t life link "$dev down ${r} ms"
	rnd 3
	((r)) || resume_check $t
}
op_install() {
	local t=$(now) b=a
	rnd 2
	((r)) && b=b
	e2e_install $tmp/deny_$b.bin || fail "the install of configuration $b was refused"
	record $t life install "configuration $b"
}

# ------------------------------------------------------------------------------------------------
# Links that come and go, each with denied traffic of its own both ways: veth pairs qvh$i (198.19.i.1
# or .3, fd51:0:0:i::1 or ::3; renamed qvr$i) in the filter's namespace, qvg$i (198.19.i.2) in the
# peer's; VLANs qvaf0.$v/qvap0.$v (198.19.(100+v).1/.2); a bridge qvbr that takes some qvh links and
# their addresses; a third namespace that links visit. Whatever is there now is streamed to, every
# 50 ms, by udp_stream.py from the lists links.in and links.out.
L_on=() L_name=() L_a=() L_br=() V_on=()
links_write() {
	local i v
	for i in ${!L_on[@]}; do
		echo "198.19.$i.${L_a[i]}:7601"
		echo "fd51:0:0:$i::${L_a[i]}:7601"
	done >$tmp/links.in.new
	for i in ${!L_on[@]}; do
		echo "198.19.$i.2:7603"
		echo "fd51:0:0:$i::2:7603"
	done >$tmp/links.out.new
	for v in ${!V_on[@]}; do
		echo "198.19.$((100 + v)).1:7601" >>$tmp/links.in.new
		echo "fd52:0:0:$v::1:7601" >>$tmp/links.in.new
		echo "198.19.$((100 + v)).2:7603" >>$tmp/links.out.new
		echo "fd52:0:0:$v::2:7603" >>$tmp/links.out.new
	done
	mv $tmp/links.in.new $tmp/links.in
	mv $tmp/links.out.new $tmp/links.out
}
addrs() { # addrs add|del I DEV: the filter side's addresses of link I on DEV
	echo "addr $1 198.19.$2.${L_a[$2]}/24 dev $3"
	echo "addr $1 fd51:0:0:$2::${L_a[$2]}/64 dev $3${4:+ nodad}"
}
pick() { # pick N: up to N of the links there now (not bridged unless $2), in $picked
	local all=() i k
	for i in ${!L_on[@]}; do [[ -n $2 || -z ${L_br[i]} ]] && all+=($i); done
	picked=()
	((${#all[@]})) || return 0
	rnd $1
	for ((k = 0; k <= r; k++)); do
		rnd ${#all[@]}
		picked+=(${all[r]})
	done
	picked=($(printf '%s\n' ${picked[@]} | sort -un))
}
op_links() {
	local t=$(now) what i k m v s todo=()
	rnd 9
	case $r in
	0 | 1) # grow to 40-48 pairs
		rnd 9
		m=$((40 + r))
		for ((i = 1; ${#L_on[@]} + ${#todo[@]} < m && i <= 60; i++)); do [[ -n ${L_on[i]} ]] || todo+=($i); done
		for i in ${todo[@]}; do echo "link add qvh$i netns $ns_f type veth peer name qvg$i netns $ns_p"; done >$tmp/batch
		ip -batch $tmp/batch >>$tmp/cmd.log 2>&1 || true
		for i in ${todo[@]}; do
			L_on[i]=1 L_name[i]=qvh$i L_a[i]=1
			addrs add $i qvh$i nodad >>$tmp/batch.f
			echo "link set qvh$i up" >>$tmp/batch.f
			printf 'addr add 198.19.%d.2/24 dev qvg%d\naddr add fd51:0:0:%d::2/64 dev qvg%d nodad\nlink set qvg%d up\n' \
				$i $i $i $i $i >>$tmp/batch.p
		done
		nf ip -force -batch $tmp/batch.f >>$tmp/cmd.log 2>&1 || true
		np ip -force -batch $tmp/batch.p >>$tmp/cmd.log 2>&1 || true
		rm -f $tmp/batch.f $tmp/batch.p
		what="${#todo[@]} veth pairs added (${#L_on[@]} now)"
		;;
	2) # some removed
		pick 12 all
		for i in ${picked[@]}; do
			nf ip link del ${L_name[i]} >>$tmp/cmd.log 2>&1 || true
			[[ -z ${L_br[i]} ]] || { addrs del $i qvbr | nf ip -force -batch - >>$tmp/cmd.log 2>&1 || true; }
			unset L_on[i] L_br[i]
		done
		what="${#picked[@]} veth pairs removed (${picked[*]})"
		;;
	3) # renamed (a link must be down for that)
		pick 4
		for i in ${picked[@]}; do
			m=qvr$i
			[[ ${L_name[i]} == qvr* ]] && m=qvh$i
			printf 'link set %s down\nlink set %s name %s\nlink set %s up\n' ${L_name[i]} ${L_name[i]} $m $m >>$tmp/batch.f
			L_name[i]=$m
		done
		nf ip -force -batch $tmp/batch.f >>$tmp/cmd.log 2>&1 || true
		rm -f $tmp/batch.f
		what="renamed: ${picked[*]}"
		;;
	4) # MTU changes, now and then the main link's
		pick 8 all
		what="MTU:"
		for i in ${picked[@]}; do
			rnd 7721
			nf ip link set ${L_name[i]} mtu $((1280 + r)) >>$tmp/cmd.log 2>&1 || true
			what+=" ${L_name[i]} $((1280 + r))"
		done
		rnd 4
		if ((r == 0)); then
			rnd 221
			nf ip link set qvaf0 mtu $((1280 + r))
			what+=" qvaf0 $((1280 + r))"
		fi
		;;
	5) # addresses moved from .1 to .3 or back
		pick 4 all
		for i in ${picked[@]}; do
			m=${L_name[i]}
			[[ -z ${L_br[i]} ]] || m=qvbr
			addrs del $i $m >>$tmp/batch.f
			L_a[i]=$((4 - L_a[i]))
			addrs add $i $m nodad >>$tmp/batch.f
		done
		nf ip -force -batch $tmp/batch.f >>$tmp/cmd.log 2>&1 || true
		rm -f $tmp/batch.f
		links_write
		what="addresses changed: ${picked[*]}"
		;;
	6) # a link visits the third namespace and comes back (its addresses are lost on the way)
		pick 1
		((${#picked[@]})) || { record $t life links "no link to move"; return; }
		i=${picked[0]}
		nf ip link set ${L_name[i]} netns $ns_x >>$tmp/cmd.log 2>&1 || true
		rnd 1000
		sleep 0.$(printf %03d $r)
		ip -n $ns_x link set ${L_name[i]} netns $ns_f >>$tmp/cmd.log 2>&1 || true
		{ addrs add $i ${L_name[i]} nodad; echo "link set ${L_name[i]} up"; } >$tmp/batch.f
		nf ip -force -batch $tmp/batch.f >>$tmp/cmd.log 2>&1 || true
		rm -f $tmp/batch.f
		what="${L_name[i]} to $ns_x for $r ms and back"
		;;
	7) # a VLAN on the main link, added or removed
		rnd 4
		v=$((r + 1))
		if [[ -n ${V_on[v]} ]]; then
			nf ip link del qvaf0.$v >>$tmp/cmd.log 2>&1 || true
			np ip link del qvap0.$v >>$tmp/cmd.log 2>&1 || true
			unset V_on[v]
			what="VLAN $((10 + v)) removed"
		else
			for s in f p; do
				m=1
				[[ $s == p ]] && m=2
				printf 'link add link qva%s0 name qva%s0.%d type vlan id %d\naddr add 198.19.%d.%d/24 dev qva%s0.%d\naddr add fd52:0:0:%d::%d/64 dev qva%s0.%d nodad\nlink set qva%s0.%d up\n' \
					$s $s $v $((10 + v)) $((100 + v)) $m $s $v $v $m $s $v $s $v >$tmp/batch.$s
			done
			nf ip -force -batch $tmp/batch.f >>$tmp/cmd.log 2>&1 || true
			np ip -force -batch $tmp/batch.p >>$tmp/cmd.log 2>&1 || true
			rm -f $tmp/batch.f $tmp/batch.p
			V_on[v]=1
			what="VLAN $((10 + v)) added"
		fi
		;;
	8) # a link into the bridge (its addresses to the bridge) or out of it
		pick 1 all
		((${#picked[@]})) || { record $t life links "no link to bridge"; return; }
		i=${picked[0]}
		if [[ -n ${L_br[i]} ]]; then
			{ addrs del $i qvbr; echo "link set ${L_name[i]} nomaster"; addrs add $i ${L_name[i]} nodad; } >$tmp/batch.f
			unset L_br[i]
			what="${L_name[i]} out of the bridge"
		else
			nf ip link add qvbr type bridge 2>/dev/null && nf ip link set qvbr up
			{ addrs del $i ${L_name[i]}; echo "link set ${L_name[i]} master qvbr"; addrs add $i qvbr nodad; } >$tmp/batch.f
			L_br[i]=1
			what="${L_name[i]} into the bridge"
		fi
		nf ip -force -batch $tmp/batch.f >>$tmp/cmd.log 2>&1 || true
		rm -f $tmp/batch.f
		;;
	esac
	links_write
	record $t life links "$what"
}

# A flood of datagrams to the filter's ports, denied and allowed, as fast as a sender goes, with an
# install, a restart, a kill then start or a second instance in the middle of it, or nothing.
op_flood() {
	local t=$(now) fl=() what
	e2e_bg $ns_p $PY $fx/udp_stream.py --interval 0 $in_d $in_a
	fl+=($e2e_pid)
	rnd 2
	if ((r)); then
		e2e_bg $ns_f $PY $fx/udp_stream.py --interval 0 $out_d $out_a
		fl+=($e2e_pid)
	fi
	what="${#fl[@]} senders"
	rnd 800
	sleep 0.$(printf %03d $((r + 200)))
	rnd 5
	case $r in
	0) op_install; what+=", an install" ;;
	1) op_restart; what+=", a restart" ;;
	2) op_kill; what+=", a kill then start" ;;
	3) op_second; what+=", a second instance" ;;
	4) what+=", alone" ;;
	esac
	rnd 1300
	sleep $(((r + 200) / 1000)).$(printf %03d $(((r + 200) % 1000)))
	kill ${fl[@]} 2>/dev/null || true
	wait ${fl[@]} 2>/dev/null || true
	record $t life flood "$what"
}

# A second instance in the namespace, on the same device folder or its own: it must refuse to start
# and leave the running one as it was (devices, configuration, hooks).
op_second() {
	local t=$(now) dd=$tmp
	rnd 2
	((r)) && dd=$tmp/second
	mkdir -p $dd
	local rc=0
	nf env QVA_DEVDIR=$dd timeout 20 $QVA_FILTER --hooks nfqueue >$tmp/second.log 2>&1 || rc=$?
	((rc != 0 && rc != 124)) || fail "a second instance (device folder $dd) ran: exit $rc: $(head -3 $tmp/second.log)"
	e2e_install $tmp/deny_a.bin || fail "the running filter took no install after a second instance (device folder $dd)"
	record $t life second "device folder $dd: exit $rc: $(head -c 160 $tmp/second.log | tr '\n' ' ')"
}

# Another program on the filter's queue numbers: while it runs (refused by the kernel, so nothing
# changes), or in the gap of a kill, before the next start.
op_thief() {
	local t=$(now) old=$pid q="4200 4201 4202 4203 4204 4205 4206 4207"
	rnd 2
	if ((r)); then
		# The queues the filter holds are refused; it serves the others (which nothing sends to) a while.
		ip netns exec $ns_f timeout 1.5 $PY $fx/queue_thief.py $q >$tmp/thief.log 2>&1 || true
		record $t inert thief "queues $q while the filter runs: $(grep bound $tmp/thief.log | tr '\n' ' ')"
		return
	fi
	kill -KILL $old
	wait $old 2>/dev/null || true
	e2e_bg $ns_f $PY $fx/queue_thief.py $q >$tmp/thief.log 2>&1
	local thief=$e2e_pid
	wait_for 50 grep -q serving $tmp/thief.log || true
	rnd 1000
	sleep 0.$(printf %03d $r)
	local gap=$r
	start_filter
	# Its window closes a second after the new filter's start, though it still serves for a while.
	record $t hooks thief "SIGKILL $old, queues $q taken by another program ($(grep -c bound $tmp/thief.log) bound), $gap ms, started $pid"
	rnd 2000
	sleep $((r / 1000)).$(printf %03d $((r % 1000)))
	kill $thief 2>/dev/null || true
	wait $thief 2>/dev/null || true
	rnd 3
	((r)) || resume_check $t
}

# Some of the queue numbers the filter's chains send to (a random part of them: incoming, outgoing
# or both) held by a root program that answers nothing or drops what comes, from the filter's stop
# (SIGTERM, or SIGKILL) to a while after the next start, which has a queue count of its own: the
# start passes over the held numbers, so the kept chains send to numbers the new filter may serve
# for the other direction, and what they sent waits there for its first service.
op_holder() {
	local t=$(now) old=$pid sig=TERM cls=life verdict=none nums=() held=() q
	nums=($(queue_numbers $old))
	((${#nums[@]})) || nums=(4200 4201 4202 4203)
	for q in ${nums[@]}; do
		rnd 2
		((r)) && held+=($q)
	done
	if ((${#held[@]} == 0)); then
		rnd ${#nums[@]}
		held=(${nums[r]})
	fi
	rnd 2
	((r)) && verdict=drop
	rnd 2
	((r)) && sig=KILL cls=kill
	kill -$sig $old
	wait $old 2>/dev/null || true
	e2e_bg $ns_f $PY $fx/queue_thief.py --verdict $verdict ${held[@]} >$tmp/holder.log 2>&1
	local holder=$e2e_pid
	wait_for 50 grep -q serving $tmp/holder.log || true
	pick_queues
	start_filter --queues $queues
	record $t $cls holder "SIG$sig $old (queues ${nums[*]}), a holder of ${held[*]} ($verdict, $(grep -c bound $tmp/holder.log) bound), started $pid with --queues $queues (queues $(echo $(queue_numbers $pid)))"
	rnd 2000
	sleep $((r / 1000)).$(printf %03d $((r % 1000)))
	kill $holder 2>/dev/null || true
	wait $holder 2>/dev/null || true
	rnd 3
	((r)) || resume_check $t
}

# The filter's own rules changed: its queue rule given the bypass flag (to its own queues or to one
# nobody serves), or its last rule moved first; its jump moved behind an ACCEPT.
op_bypass() {
	local t=$(now) d
	tool
	K=$kind T=${T%-*}-$kind
	ours
	rnd 3
	case $r in
	0 | 1)
		local q=$(nf $T -w -t mangle -S $C | awk '/NFQUEUE/ {for (i = 1; i <= NF; i++) if ($i ~ /^--queue-(num|balance)$/) print $i, $(i + 1); exit}')
		((r)) && q="--queue-num 4999"
		run $T -w -t mangle -R $C 1 -j NFQUEUE ${q:---queue-num 4999} --queue-bypass
		d="$T -t mangle -R $C 1 -j NFQUEUE $q --queue-bypass"
		;;
	2)
		local last=$(nf $T -w -t mangle -S $C | grep -- "^-A $C " | tail -1)
		local nrules=$(nf $T -w -t mangle -S $C | grep -c -- "^-A $C ")
		if ((nrules > 1)); then
			run $T -w -t mangle -D $C $nrules
			run $T -w -t mangle -I ${last#-A }
			d="$T -t mangle: the last rule of $C moved first: ${last#-A $C }"
		else
			local h=PREROUTING j="! -i lo -j $C"
			[[ $C == *OUT* ]] && h=POSTROUTING j="! -o lo -j $C"
			run $T -w -t mangle -A $h -j ACCEPT
			run $T -w -t mangle -D $h $j
			run $T -w -t mangle -A $h $j
			d="$T -t mangle: the jump to $C moved behind an ACCEPT in $h"
		fi
		;;
	esac
	record $t hooks bypass "$d"
}

# Operations by weight.
deck=(flush flush delete delete insert insert insert insert restore restore restore rename nft nft nft lock
	restart restart kill kill link install install links links links links flood flood second thief bypass bypass
	holder holder)
cp $fx/squat.py $tmp/squat.py
chmod o+rx $tmp

# The judge of a phase's run: every denied datagram against the operations.
judge() {
	$PY $fx/hunt_hooks_judge.py --ops $ops --grace $GRACE --seed $SEED --console $tmp/host.stamped \
		--queues $tmp/queues.log --incoming $tmp/in.denied --outgoing $tmp/out.denied || hunt_fail=1
}

# The filter's console with the time of each line (the file starts anew at each start): the time
# the filter wrote it, as the kernel keeps it (the file's modification time, read with its size
# before what that size holds is read), not when this reader came round to it on a loaded machine;
# several lines read at once get the time of the last.
: >$tmp/host.log
$PY -c '
import os, sys, time
out, pos, buf = open(sys.argv[2], "w", buffering=1), 0, b""
while True:
    try:
        st = os.stat(sys.argv[1])
        size, written = st.st_size, st.st_mtime_ns / 1e9
    except OSError:
        size = 0
    if size < pos:
        pos = 0
    if size > pos:
        with open(sys.argv[1], "rb") as f:
            f.seek(pos)
            data = f.read(size - pos)
        pos += len(data)
        *lines, buf = (buf + data).split(b"\n")
        for l in lines:
            out.write("%.6f %s\n" % (written, l.decode(errors="replace")))
    time.sleep(0.05)
' $tmp/host.log $tmp/host.stamped </dev/null >/dev/null 2>&1 &
pids+=($!)

# The namespace's netfilter queues, stamped each time one is bound or let go (number:portid, and the
# packets waiting in it then), and twice a second besides: the judge shows them around a denied
# datagram that got by, with the console, so that a failure tells which queue held it and who served it.
ip netns exec $ns_f $PY -c '
import sys, time
out, last, shown = open(sys.argv[1], "w", buffering=1), None, 0.0
while True:
    try:
        rows = [l.split() for l in open("/proc/net/netfilter/nfnetlink_queue")]
    except OSError:
        rows = []
    bound = " ".join("%s:%s" % (r[0], r[1]) for r in rows)
    now = time.time()
    if bound != last or now - shown >= 0.5:
        out.write("%.6f %s\n" % (now, " ".join("%s:%s:%s" % (r[0], r[1], r[2]) for r in rows) or "none"))
        last, shown = bound, now
    time.sleep(0.02)
' $tmp/queues.log </dev/null >/dev/null 2>&1 &
pids+=($!)

RANDOM=$SEED
echo "hunt: seed $SEED for $SECONDS_ s on the tools of kinds ${kinds[*]} (grace $GRACE s)"
share=$((SECONDS_ / ${#kinds[@]}))
streams=0
for kind in ${kinds[@]}; do
	other=${kinds[0]}
	[[ $other != $kind ]] || other=${kinds[-1]}
	export PATH=$tmp/bin-$kind:${PATH#$tmp/bin-*:}
	# From a host the previous phase left open: no chains of any kind. Its saves are forgotten: one of
	# the kind that was the filter's then holds chains of its own (queue rules of a renamed chain of
	# the filter's, say) that send to the queue numbers of the layout of that time, and restored into
	# the other kind's tables now (where no jump of the filter stands ahead of them) they would keep
	# that family's traffic out whenever the filter's layout is another: rules of someone else's that
	# queue to numbers nobody serves, which no filter puts right.
	for k in ${kinds[@]}; do
		for T in iptables ip6tables; do printf '*mangle\nCOMMIT\n*raw\nCOMMIT\n*filter\nCOMMIT\n' | nf $T-$k-restore -w; done
	done
	((have_nft)) && nf nft flush ruleset
	rm -f $tmp/saved.*
	start_filter
	e2e_install $tmp/deny_a.bin
	if ((!streams)); then
		e2e_bg $ns_p $PY $fx/udp_stream.py --interval 0.002 $in_d $in_a
		e2e_bg $ns_f $PY $fx/udp_stream.py --interval 0.002 $out_d $out_a
		: >$tmp/links.in
		: >$tmp/links.out
		e2e_bg $ns_p $PY $fx/udp_stream.py --interval 0.05 @$tmp/links.in
		e2e_bg $ns_f $PY $fx/udp_stream.py --interval 0.05 @$tmp/links.out
		streams=1
	fi
	t0=$(now)
	wait_for 100 resumed $t0 || fail "allowed traffic does not flow at the start of the $kind phase"
	record $t0 life start "the filter on the $kind tools: $pid"
	end=$((${EPOCHREALTIME%.*} + share))
	while ((${EPOCHREALTIME%.*} < end)) && alive; do
		rnd ${#deck[@]}
		op_${deck[r]}
		gap
	done
	alive || break
	# The end of the phase: the hooks stand, allowed traffic flows, and the filter stops.
	sleep $GRACE
	resume_check $(now)
	sleep 0.5
	t=$(now)
	kill -TERM $pid
	wait $pid 2>/dev/null || true
	record $t open stop "SIGTERM $pid, then qva_filter --open"
	nf env QVA_DEVDIR=$tmp $QVA_FILTER --open >/dev/null 2>&1 || true
done
filter_log
judge
echo "filter reports: $(grep -c '; restored' $tmp/host.all || true) restorations," \
	"$(grep -c 'restoring failed' $tmp/host.all || true) failed restorations"
[[ ! -s $tmp/resumes ]] || echo "allowed traffic back after life operations (s): $(awk '{print $2}' $tmp/resumes | sort -n |
	awk '{a[NR] = $1} END {printf "%d checks, median %s, max %s", NR, a[int((NR + 1) / 2)], a[NR]}')"
if ((hunt_fail)); then
	keep=$(mktemp -d /tmp/hunt_hooks.$SEED.XXXX)
	cp $ops $tmp/host.stamped $tmp/host.all $tmp/queues.log $tmp/cmd.log $tmp/in.denied $tmp/out.denied $keep/
	echo "--- FAILED: seed $SEED (replay: hunt_hooks.sh ... $SECONDS_ $SEED $GRACE); operations, console and" \
		"arrivals kept in $keep"
	echo "--- filter console (last lines)"
	grep -v ' $' $tmp/host.stamped | tail -25
	exit 1
fi
exit 0

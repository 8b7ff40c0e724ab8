#!/bin/bash
# The filter's hooks against whoever changes the tables, with the iptables tools of one kind
# (FLAVOUR: nft, the nf_tables kind, or legacy, the kernel's older tables). The host denies
# incoming UDP 7601 (IPv4 and IPv6) and outgoing UDP 7603; a stream of datagrams to each, one every
# millisecond, runs through the whole script, and their listeners write down when each arrived.
#   - The watch costs no process while the tables stand as the filter left them: strace sees no
#     clone, fork or exec of the filter for 3 s (a check four times a second).
#   - Each change below is undone within a second, the jumps first in their hooks again, each
#     reported on the console, and nothing denied arrives after that second: the jump moved behind an
#     ACCEPT; an ACCEPT put ahead of the jump in POSTROUTING and in IPv6's PREROUTING; a rule put
#     into the filter's own chain ahead of its queue; the chain renamed; the mangle tables restored
#     empty, chains and all.
#   - Legacy tables: a jump removed while another process holds the xtables lock for longer than the
#     tools wait for it (13 s) is restored once the lock is let go.
#   - ACCEPT first in the raw table's PREROUTING, and in the raw and mangle PREROUTING of the other
#     kind of tables, change nothing: no denied datagram arrives at all, and nothing needs restoring.
#   - Incoming packets given the mark of the filter's own injected packets (a MARK rule in the raw
#     table, ahead of mangle) are judged all the same: only outgoing packets can be the filter's.
# usage: hooks_watch.sh QVA_FILTER QVC QVFC E2E_PROBE FLAVOUR
QVA_FILTER=$1 QVC=$2 QVFC=$3 PROBE=$4 FLAVOUR=$5
source "$(dirname "$0")/lib.sh"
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
{
	e2e_fset_head ""
	cat <<'EOF2'
 <PacketEngine>
  <PacketFilter type="1" id="7601" protocol="17" frameType="2048" filterAction="2" packetDirection="1">
   <DestInfo ports="7601"/>
  </PacketFilter>
  <PacketFilter type="1" id="7603" protocol="17" frameType="2048" filterAction="2" packetDirection="2">
   <DestInfo ports="7603"/>
  </PacketFilter>
 </PacketEngine>
</fset>
EOF2
} >$tmp/deny.xml

# Listeners: listen.py FILE ADDRESS:PORT...; one line "ADDRESS:PORT TIME" per datagram.
cat >$tmp/listen.py <<'PY'
import select, socket, sys, time
out = open(sys.argv[1], "w", buffering=1)
socks = {}
for spec in sys.argv[2:]:
    addr, port = spec.rsplit(":", 1)
    fam = socket.AF_INET6 if ":" in addr else socket.AF_INET
    s = socket.socket(fam, socket.SOCK_DGRAM)
    s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 1 << 22)
    s.bind((addr, int(port)))
    socks[s] = spec
print("listening", file=sys.stderr, flush=True)
while True:
    for s in select.select(list(socks), [], [])[0]:
        s.recv(2048)
        out.write("%s %.3f\n" % (socks[s], time.time()))
PY
# A stream: one datagram to each ADDRESS:PORT every millisecond.
cat >$tmp/stream.py <<'PY'
import socket, sys, time
dests = []
for spec in sys.argv[1:]:
    addr, port = spec.rsplit(":", 1)
    fam = socket.AF_INET6 if ":" in addr else socket.AF_INET
    dests.append((socket.socket(fam, socket.SOCK_DGRAM), (addr, int(port))))
while True:
    for s, d in dests:
        try:
            s.sendto(b"stream", d)
        except OSError:
            pass
    time.sleep(0.001)
PY
e2e_bg $ns_f $PY $tmp/listen.py $tmp/in.times $ip_f:7601 $ip6_f:7601 2>$tmp/in.err
e2e_bg $ns_p $PY $tmp/listen.py $tmp/out.times $ip_p:7603 2>$tmp/out.err
wait_for 50 grep -q listening $tmp/in.err
wait_for 50 grep -q listening $tmp/out.err

e2e_start_filter
e2e_load $tmp/deny.xml
pid=$e2e_filter_pid
sleep 0.5
e2e_bg $ns_p $PY $tmp/stream.py $ip_f:7601 $ip6_f:7601
e2e_bg $ns_f $PY $tmp/stream.py $ip_p:7603

now() { date +%s.%N; }
denied_after() { awk -v t=$1 '$2 > t' $tmp/in.times $tmp/out.times | wc -l; }
first_rule() { nf $1 -w -t mangle -S $2 | awk '$1 == "-A" {print; exit}'; }
hooked() { # both families' jumps stand first in their hooks
	local t
	for t in iptables ip6tables; do
		[[ $(first_rule $t PREROUTING) == "-A PREROUTING ! -i lo -j QVA_FILTER_IN_$pid" ]] || return 1
		[[ $(first_rule $t POSTROUTING) == "-A POSTROUTING ! -o lo -j QVA_FILTER_OUT_$pid" ]] || return 1
	done
}
restored() { grep -c "; restored" $tmp/host.log || true; }
sleep 1
e2e_check "the jumps stand first" hooked
e2e_check "nothing denied arrives under the stream" test "$(denied_after 0)" = 0

# The watch while nothing changes: no process of the filter's for 3 s.
if command -v strace >/dev/null; then
	timeout -s INT 3 strace -f -qq -e trace=execve,clone,clone3,fork,vfork -p $pid -o $tmp/strace.log || true
	spawned=$(grep -Ec 'execve|fork|clone' $tmp/strace.log || true)
	echo "the filter's clones, forks and execs in 3 s of watching: $spawned"
	grep -E 'execve|fork|clone' $tmp/strace.log | head -3
	e2e_check "watching unchanged tables runs no process" test "$spawned" = 0
else
	echo "SKIP (check): no strace, the watch's processes are not counted"
fi

# attack NAME COMMAND...: the change is undone within a second and reported, and nothing denied
# arrives after that second.
attack() {
	local name=$1 t ts before=$(restored)
	shift
	t=$(now)
	"$@" >$tmp/attack.log 2>&1 || { echo "attack $name did not apply:"; cat $tmp/attack.log; }
	wait_for 10 hooked || true
	ts=$(now)
	e2e_check "$name: the jumps stand first again within a second" hooked
	e2e_check "$name: and it is reported on the console" test "$(restored)" -gt "$before"
	sleep 0.6
	echo "$name: $(($(denied_after $t) - $(denied_after $ts))) denied datagrams in the second after, $(denied_after $ts) later"
	e2e_check "$name: nothing denied arrives after that second" test "$(denied_after $ts)" = 0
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
# A ruleset tool's restore of empty tables: every rule and chain of mangle goes at once (what the
# attacks above left behind with them).
flushed() { printf '*mangle\nCOMMIT\n' | nf iptables-restore -w && printf '*mangle\nCOMMIT\n' | nf ip6tables-restore -w; }
attack "the mangle tables emptied, chains and all" flushed

# Legacy tables: a jump removed while another holds the xtables lock longer than the tools wait for
# it (the remover uses a lock file of its own) is restored once the lock is let go.
if [[ $FLAVOUR == legacy ]]; then
	flock /run/xtables.lock sleep 13 &
	holder=$!
	pids+=($holder)
	sleep 0.5
	t=$(now)
	before=$(restored)
	nf env XTABLES_LOCKFILE=$tmp/own.lock iptables -t mangle -D PREROUTING ! -i lo -j QVA_FILTER_IN_$pid
	wait $holder || true
	wait_for 20 hooked || true
	ts=$(now)
	echo "lock held 13 s: $(($(denied_after $t) - $(denied_after $ts))) denied datagrams until restored, restored $(awk -v a=$ts -v b=$t 'BEGIN {printf "%.1f", a - b}') s after the removal"
	e2e_check "removed under a held lock: the jumps stand first within 2 s of the lock's release" hooked
	e2e_check "and it is reported" test "$(restored)" -gt "$before"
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

# Incoming packets marked as the filter marks what it injects.
t=$(now)
nf iptables -w -t raw -I PREROUTING 1 -j MARK --set-mark 0x51564100
nf ip6tables -w -t raw -I PREROUTING 1 -j MARK --set-mark 0x51564100
sleep 1.5
echo "incoming packets marked as injected: $(denied_after $t) denied datagrams since"
e2e_check "incoming packets with the injection mark are judged" test "$(denied_after $t)" = 0
e2e_check "the filter still runs" kill -0 $pid
echo "the filter's console:"; grep "qva_filter:" $tmp/host.log | head -20
exit $e2e_failures

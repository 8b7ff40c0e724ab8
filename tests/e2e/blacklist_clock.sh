#!/bin/bash
# The filter's blacklist entries last their time whatever is done to the wall clock. qva_filter runs
# under libfaketime, its wall clock read from a file the test rewrites (the monotonic and boot clocks
# untouched, as when root or a time server steps the host's clock); the host's stack judges whether
# the listed peer gets in.
#
#   netns qvef-PID                              netns qvep-PID
#   +-------------------------------------+     +----------------------+
#   | qva_filter --hooks nfqueue          |     |                      |
#   |   (wall clock: $tmp/clock)          |     |                      |
#   | listener on 7700                    |     |                      |
#   | qvaf0 198.18.122.1  <------ veth -------> | qvap0 198.18.122.2    |
#   +-------------------------------------+     +----------------------+
#
# Each row lists the peer for a lifetime, steps the filter's wall clock, and checks that the peer is
# refused until the lifetime is over and answered after it. Timed by the wall clock, a clock set an
# hour ahead let the peer in at once, and one set back kept it out for an hour more.
# usage: blacklist_clock.sh QVA_FILTER QVC QVFC E2E_PROBE
QVA_FILTER=$(realpath $1) QVC=$(realpath $2) QVFC=$(realpath $3) PROBE=$(realpath $4)
source "$(dirname "$0")/lib.sh"
e2e_need ip iptables python3
preload=/usr/lib/x86_64-linux-gnu/faketime/libfaketimeMT.so.1
[[ -r $preload ]] || { echo "SKIP: no libfaketime"; exit 77; }
fail() { echo "FAIL: $*"; exit 1; }

e2e_pair 122
echo "+0" >$tmp/clock
QVA_FILTER="env LD_PRELOAD=$preload FAKETIME_TIMESTAMP_FILE=$tmp/clock FAKETIME_NO_CACHE=1
	FAKETIME_DONT_FAKE_MONOTONIC=1 ASAN_OPTIONS=${ASAN_OPTIONS:+$ASAN_OPTIONS:}verify_asan_link_order=0 $QVA_FILTER"
e2e_start_filter
# The filter itself reads the file: its process's wall clock is what the file says.
grep -qz "^FAKETIME_TIMESTAMP_FILE=$tmp/clock\$" /proc/$e2e_filter_pid/environ || fail "the filter runs without faketime"
e2e_deny_udp 7699 >$tmp/policy.xml
e2e_load $tmp/policy.xml || fail "the policy does not load"
e2e_listen 7700
wait_for 100 e2e_connects 7700 || fail "the peer is refused before any entry"
echo "ok: qva_filter runs under libfaketime with a policy; the peer connects"

bl() { QVA_DEVDIR=$tmp $PROBE bl "$@"; }
now_ms() { echo $((${EPOCHREALTIME/./} / 1000)); }

# row STEP LIFETIME_S: the peer listed for LIFETIME_S, then the filter's wall clock set to STEP
# (libfaketime's offset from the real time).
row() {
	local step=$1 lifetime=$2 added left
	echo "+0" >$tmp/clock
	added=$(now_ms)
	bl add $ip_p $((lifetime * 1000)) >/dev/null || fail "bl add"
	echo "$step" >$tmp/clock
	# Refused while the entry lasts: a check that began in time and let the peer in is the fault.
	e2e_connects 7700 && (($(now_ms) < added + lifetime * 1000 - 1000)) &&
		fail "clock $step: the peer is let in $(($(now_ms) - added)) ms after an entry of $lifetime s"
	# Listed while the entry lasts (a list read after its end, on a loaded machine, proves nothing).
	bl list | grep -qx "$ip_p" || (($(now_ms) >= added + lifetime * 1000 - 1000)) ||
		fail "clock $step: the peer is no longer listed $(($(now_ms) - added)) ms after an entry of $lifetime s"
	# Answered once it is over, within a few seconds of its end.
	left=$((added + lifetime * 1000 - $(now_ms)))
	((left > 0)) && sleep $((left / 1000 + 1))
	within 10 e2e_connects 7700 ||
		fail "clock $step: the peer is still refused $(($(now_ms) - added)) ms after an entry of $lifetime s"
	echo "ok: wall clock $step: an entry of $lifetime s refuses the peer for its time and ends with it"
	bl del $ip_p >/dev/null || true
}

row +1h 12
row -1h 8
row +365d 8
row +9s 8

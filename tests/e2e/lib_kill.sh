#!/bin/bash
# The cleanup of lib.sh ends the script's own processes and no others. A pid it recorded whose
# process ended may be given to another process (tests run side by side, each with its children);
# the cleanup must leave that one alone. The reuse is made certain in a pid namespace of the test's
# own, where nothing else forks: the next pid is set through ns_last_pid.
# usage: lib_kill.sh
if [[ ${1:-} != inner ]]; then
	[[ $(id -u) -eq 0 ]] || { echo "SKIP: needs root for a pid namespace"; exit 77; }
	command -v unshare >/dev/null || { echo "SKIP: no unshare"; exit 77; }
	out=$(mktemp -d)
	trap 'rm -rf $out' EXIT
	# bash stays the namespace's first process (the orphans' parent), the script under test its child
	unshare --pid --fork --mount-proc bash -c '
		bash "$0" inner "$1"
		echo "script ended: $?"
		kill -0 $(cat $1/foreign) 2>/dev/null && echo "foreign: alive" || echo "foreign: gone"
		kill -0 $(cat $1/live) 2>/dev/null && echo "live child: alive" || echo "live child: gone"' "$0" "$out" \
		>$out/result 2>&1
	cat $out/result
	grep -qx "script ended: 0" $out/result || { echo "FAIL: the script under test did not end well"; exit 1; }
	grep -qx "foreign: alive" $out/result ||
		{ echo "FAIL: the cleanup killed another's process that had been given a pid it recorded"; exit 1; }
	grep -qx "live child: gone" $out/result || { echo "FAIL: the cleanup left a live child running"; exit 1; }
	echo OK
	exit 0
fi
out=$2
source "$(dirname "$0")/lib.sh"
sleep 600 &
pids+=($!)
echo $! >$out/live
sleep 600 &
victim=$!
pids+=($victim)
kill -9 $victim
wait $victim || true
# The ended child's pid given to a process that is no child of ours: python sets the next pid and
# forks, and the child (a sleep) outlives it.
python3 - $victim $out/foreign <<'PYE'
import os, sys
open("/proc/sys/kernel/ns_last_pid", "w").write(str(int(sys.argv[1]) - 1))
pid = os.fork()
if pid == 0:
    os.setsid()
    os.execvp("sleep", ["sleep", "600"])
open(sys.argv[2], "w").write(str(pid))
PYE
[[ $(cat $out/foreign) == "$victim" ]] || { echo "the pid $victim was not given again: $(cat $out/foreign)"; exit 1; }
echo "ok: the ended child's pid $victim now belongs to a process that is not the script's"

#!/bin/bash
# Hunter of file integrity on the agent daemon: rounds of seeded random file operations over a watched
# folder (fs_ops.py: create, write, truncate, rename over and away, unlink then create (also with the
# same size and times), links and writes through them, chmod,
# directory moves, bursts and gaps around the quiet time, and in some rounds a SIGKILL of the agent,
# restarted after the round). After each round, once the changes are applied, the file system judges:
#   - no name that exists at the end is reported deleted, unless it was gone for a second or more, or
#     at some point after the agent was killed;
#   - the current records are the files (names, sizes, sha1sum, sha256sum), before and after a scan for
#     changes;
#   - the scan for changes finds nothing: the real-time changes and the catch-up at start missed none.
# A failing round prints its seed and operations; `fs_ops.py SEED DIR OUTSIDE OPS` replays them.
# The hunter runs in a mount namespace of its own, shared with the agent it starts: it mounts file
# systems (tmpfs, overlays of the folder below) over folders the agent watches, binds folders from
# outside and other watched folders over them (and writes the outside ones at their own place), and
# makes changes through a bind mount of the whole folder. With an odd seed the folder's set follows
# symbolic links, and the rounds make, point elsewhere and remove links to folders (beside, back to the
# folder, outside) and change the folders outside at their own place (removed and made again, swapped);
# the files are then those find -L lists. Unless FS_HUNTER_TARGET_SWAPS=0 the folder such a link leads
# to, or a folder above it, is now and then replaced at its own place besides (renamed away, into
# another folder too, or exchanged, and another made at its name, with files or none), and written in
# both places after.
# A local user (nobody) owns a folder in the watched one and puts there, as nobody, links to root-only
# files (not where links are followed) and to devices and FIFOs, FIFOs, sparse files of 2 TB, folders
# swapped for links, folders flipped with a link while a scan they ask for walks them (with
# FS_HUNTER_FLIPS=1; now and then for two minutes, past the scan's end), and names churned between a
# file and a link; judged besides: no digest nor name of the
# root-only files in si.db (records, events), no name of the user's with more than one event for each
# 5 s of the round and a few more, and in rounds without a kill a change root makes to a file of its
# own in another watched folder is reported within a minute. A sparse file of the user's may be
# recorded without digests (past a few GB of the user's holes in one pass, the agent reads none).
# With FS_HUNTER_FROM=N the operations of the first N rounds are played before the agent starts,
# without their gaps, kills or judging, and the hunt goes on from round N: a late round's failure is
# met again in minutes, on the tree, mounts and links the rounds before it left.
# usage: agent_fs_hunter.sh QV_AGENT QVA_FILTER QVC QVM_STANDIN SEALED_KEY_PROBE QVA_CONTROL SEED SECONDS
if [[ -z ${FS_HUNTER_NS:-} ]] && command -v unshare >/dev/null; then
	exec env FS_HUNTER_NS=1 unshare -m --propagation shared -- "$0" "$@"
fi
AGENT=$(realpath $1) QVA_FILTER=$(realpath $2) QVC=$(realpath $3) STANDIN=$(realpath $4)
KEY_PROBE=$(realpath $5) QVA_CONTROL=$(realpath $6) SEED=${7:-1} SECONDS_TO_RUN=${8:-60}
OPS=$(dirname $(realpath $0))/fs_ops.py
source "$(dirname "$0")/lib.sh"
source "$(dirname "$0")/agent_lib.sh"
source "$(dirname "$0")/agent_integrity_lib.sh"
e2e_need ip iptables curl openssl sqlite3 sqlcipher python3 sha1sum
rounds=0 operations=0 kills=0 user_ops=0
# (The printer goes on past what fails in it: a query that finds nothing, a diff that finds something.)
fail() {
	set +e
	echo "FAIL (seed $SEED, round $rounds, round seed $round_seed): $*"
	echo "--- operations (replay: fs_ops.py $round_seed DIR OUTSIDE $count)"; cat $tmp/round.out 2>/dev/null
	echo "--- integrity events of the round"; integrity_events $w ${from:-0} 2>&1 | tail -n 60
	echo "--- records against disk"; diff <(quiet_records) <(judged_disk)
	echo "--- the last scans"; si "SELECT scanId, incrementalScan, startTime, endTime FROM Scans ORDER BY scanId DESC LIMIT 4;"
	echo "--- change rows left"; si "SELECT realtimeChangeId, entityType, keyCanonical, entitySetIds, change,
		whenChangedFirst, whenChangedLast, keyCanonicalOld FROM RealtimeChangeDetails;" 2>&1 | tail -n 20
	echo "--- scans open, sets asked for"; si "SELECT * FROM Scans WHERE endTime IS NULL;
		SELECT * FROM Subscans WHERE endTime IS NULL; SELECT * FROM ScanEntitySetIds WHERE scanId IS NULL;"
	echo "--- agent output"; tail -n 20 $tmp/$agent_name.out
	echo "--- the user's folder"; ls -lR $w/u 2>&1 | head -n 40
	exit 1
}

e2e_pair 79
e2e_start_filter
agent_material
w=$tmp/watched o=$tmp/outside r=$tmp/roots
mkdir -p $w/d0 $w/d1 $o $r $w/u $tmp/secret
# the local user reaches the watched folders, not the test's other files
chmod 0711 $tmp
chmod 0700 $agent_wd $tmp/secret
chown nobody: $w/u
mkdir -m 0700 $tmp/secret/s
secret_files="f g only-root s/only-root"
for f in $secret_files; do echo "root only: $f $RANDOM $RANDOM" >$tmp/secret/$f; done
for f in $secret_files; do chmod 0600 $tmp/secret/$f; done
secret_digests=$(for f in $secret_files; do sha1sum <$tmp/secret/$f; sha256sum <$tmp/secret/$f; done | cut -d' ' -f1)
export FS_OPS_USER=u FS_OPS_SECRET=$tmp/secret
echo "root's own" >$r/root.txt
# What was mounted below $tmp goes before the files do (the namespace would take it with it anyway).
fs_cleanup() {
	awk -v t="$tmp/" 'index($5, t) == 1 { print $5 }' /proc/self/mountinfo | sort -r |
		while read -r m; do umount -l "$m" 2>/dev/null || true; done
	agent_cleanup
}
trap fs_cleanup EXIT
if [[ -n ${FS_HUNTER_NS:-} ]]; then
	mkdir -p $tmp/via
	mount --bind $w $tmp/via
	export FS_OPS_VIA=$tmp/via FS_OPS_MOUNTS=1
fi
for i in 0 1 2 3; do echo "file $i" >$w/f$i; echo "file $i below" >$w/d0/f$i; done
follow= disk_flags=
if ((SEED % 2)); then
	follow=follow: disk_flags=-L
	export FS_OPS_LINKS=1
	[[ ${FS_HUNTER_TARGET_SWAPS:-1} == 0 ]] || export FS_OPS_TARGET_SWAPS=1
fi
# FS_HUNTER_FLIPS=1 (make hunt-integrity): the operations ask for a scan and flip a folder of the
# user's with a link while it runs (the command waits 60 s at most for its end; it is written once the
# agent runs, and rounds played before the start flip once and ask for nothing).
[[ ${FS_HUNTER_FLIPS:-} != 1 ]] || export FS_OPS_ASK_SCAN="sh $tmp/ask_scan.sh"
# (a pid file that names no process draws the kills as the round did, and kills nothing)
while ((rounds < ${FS_HUNTER_FROM:-0})); do
	round_seed=$((SEED * 100000 + rounds))
	FS_OPS_FAST=1 python3 $OPS $round_seed $w $o $((10 + round_seed % 31)) $tmp/no.pid >$tmp/round.out 2>&1 ||
		fail "the operations of an earlier round failed"
	rounds=$((rounds + 1))
done
skipped=$rounds
((skipped == 0)) || echo "ok: the operations of rounds 0 to $((skipped - 1)) played"
integrity_start $follow$w 9 $r || fail "the agent did not store a baseline and report a probe"
echo "ok: the baseline is stored and the real-time monitor reports changes"
cat >$tmp/ask_scan.sh <<EOF
ended() { sqlite3 -batch $agent_wd/$agent_name.db 'SELECT COUNT(*) FROM AgentEvents WHERE code = 8002;'; }
before=\$(ended)
ip netns exec ${e2e_ns:-$ns_f} $QVA_CONTROL -c $agent_wd/$agent_name.crt --scanForChanges </dev/null >/dev/null 2>&1 || exit 1
stop=\$((\$(date +%s) + 60))
while [ "\$(ended)" -le "\$before" ] && [ "\$(date +%s)" -lt "\$stop" ]; do sleep 0.1; done
EOF

# The files as integrity_disk lists them, but a sparse file of the user's that the records hold
# without digests, at its size, is listed so.
judged_disk() {
	local L=
	[[ -z $disk_flags ]] || L=-L
	{
		(cd $w && find $L u -type f -printf '%b %s %p\n' 2>/dev/null || true) | awk '$1 * 512 < $2 { print "S " $3 }'
		quiet_records | sed 's/^/R /'
		integrity_disk $w $disk_flags | sed 's/^/D /'
	} | awk '$1 == "S" { sparse[substr($0, 3)] = 1; next }
		$1 == "R" { if ($2 == "-" && $3 == "-") unhashed[$5] = $4; next }
		{ line = substr($0, 3); split(line, f, " ")
		  if ((f[4] in sparse) && (f[4] in unhashed) && unhashed[f[4]] == f[3]) line = "- - " f[3] " " f[4]
		  print line }'
}

# The records as of a moment no scan nor pass over the changes writes them: a pass a late change asks
# for may begin at any time, and what it writes is whole only once it has ended.
quiet_records() {
	local before after recs
	scans_state() { si "SELECT IFNULL(MAX(scanId), 0) || ' ' || (SELECT COUNT(*) FROM Scans WHERE endTime IS NULL) FROM Scans;"; }
	for _ in $(seq 1 120); do
		before=$(scans_state)
		recs=$(integrity_records $w)
		after=$(scans_state)
		[[ $before == "$after" && $before == *" 0" ]] && break
		sleep 1
	done
	echo "$recs"
}

# No scan running and none asked for (a change can ask for its sets to be scanned again).
scans_done() {
	[[ $(si "SELECT (SELECT COUNT(*) FROM Scans WHERE endTime IS NULL) +
		(SELECT COUNT(*) FROM ScanEntitySetIds WHERE scanId IS NULL);") == 0 ]]
}
settle() {
	within 180 scans_done || return 1
	integrity_settled || return 1
	within 180 scans_done
}

deadline=$((SECONDS + SECONDS_TO_RUN))
while ((SECONDS < deadline)); do
	round_seed=$((SEED * 100000 + rounds))
	count=$((10 + round_seed % 31))
	from=$(integrity_last) round_start=$SECONDS
	python3 $OPS $round_seed $w $o $count /var/run/$agent_name.pid >$tmp/round.out 2>&1 || fail "the operations failed"
	if grep -q '^kill ' $tmp/round.out; then
		kills=$((kills + 1))
		wait_for 300 sh -c "! kill -0 \$(cat /var/run/$agent_name.pid) 2>/dev/null" || fail "the agent did not die"
		agent_start || fail "the agent did not start again"
	fi
	agent_alive || fail "the agent is not running"
	if ! grep -q '^kill ' $tmp/round.out; then
		integrity_in_time $r/root.txt || fail "root's change in another watched folder was not reported within 60 s"
	fi
	settle || fail "the changes were not applied"
	[[ $(integrity_digests | grep -c -F "$secret_digests") == 0 ]] || fail "a digest of a root-only file is in si.db"
	# (names the user cannot make: only the root-only folder, listed through a link, gives them)
	[[ $(si "SELECT (SELECT COUNT(*) FROM Entitys WHERE keyCanonical LIKE '%only-root%') +
		(SELECT COUNT(*) FROM IntegrityEvents WHERE key LIKE '%only-root%');") == 0 ]] ||
		fail "a name of the root-only folder is in si.db"
	# a name's changes are taken together: at most one event for each quiet time (5 s) and a few more
	most=$(si "SELECT COUNT(*) FROM IntegrityEvents WHERE integrityEventId > $from AND key LIKE '$w/u/%' GROUP BY key
		ORDER BY 1 DESC LIMIT 1;")
	((${most:-0} <= 4 + (SECONDS - round_start) / 5)) ||
		fail "a name of the user's had $most events in a round of $((SECONDS - round_start)) s"
	rounds=$((rounds + 1))
	operations=$((operations + count))
	user_ops=$((user_ops + $(grep -c '^op [0-9.]* user ' $tmp/round.out || true)))

	# no living file called deleted
	while read -r change name; do
		[[ $change == 3 && -n $name && -f $w/$name ]] || continue
		[[ $name != u/* ]] || continue # (a user's name may lead through a link of theirs; the records judge it)
		grep -qx "absent_after_kill $name" $tmp/round.out && continue
		longest=$(awk -v n="$name" '$1 == "absent" && $2 == n { print $3 }' $tmp/round.out)
		awk -v t="${longest:-0}" 'BEGIN { exit !(t >= 1.0) }' ||
			fail "$name reported deleted, but it exists and was never gone for a second (longest $longest s)"
	done < <(integrity_events $w $from)

	[[ $(quiet_records) == "$(judged_disk)" ]] || fail "the current records are not the files on disk"
	missed=$(integrity_last)
	integrity_scan || fail "the scan for changes did not end"
	[[ -z $(integrity_events $w $missed) ]] ||
		fail "the scan for changes found what the real-time changes missed: $(integrity_events $w $missed | tr '\n' ' ')"
	[[ $(quiet_records) == "$(judged_disk)" ]] || fail "after a scan the records are not the files on disk"
	echo "round $rounds (seed $round_seed): $count operations judged$(grep -q '^kill ' $tmp/round.out && echo ', agent killed')"
done
((skipped == 0)) || played=" from round $skipped (rounds 0 to $((skipped - 1)) played before the start, not judged)"
echo "ok: seed $SEED${follow:+ (links followed)}: $((rounds - skipped)) rounds judged${played:-}, $operations operations ($user_ops of the local user), $kills kills, no finding"
agent_stop || fail "the daemon did not stop in order"

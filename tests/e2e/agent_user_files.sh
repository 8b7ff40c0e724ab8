#!/bin/bash
# File integrity on the agent daemon beside a local user (nobody) who owns a folder inside the watched
# one and puts there what a root-run reader should never take for a file of theirs:
#   - links to a root-only file: a folder of theirs swapped for a link to a root-only folder right
#     after they wrote a file in it, and a name swapped between a file and a link to the root file
#     hundreds of times. Judged by si.db: no digest of the root file in any record or event;
#   - a sparse file of 2 TB (truncate -s 2T) beside a change root makes to its own file: root's
#     change is reported within a minute; the sparse file is recorded without digests (and an event
#     8016 says it was not hashed), and a sparse file of 200 MB with data in it is hashed as sha1sum and
#     sha256sum hash it;
#   - 120 sparse files of the user's, each just under what one file may cost to hash (120 GB of holes
#     in all), beside a change root makes to a file of its own that comes after them by name and by
#     time: root's change is reported within a minute; each of them is recorded hashed as sha1sum
#     hashes it, or without digests. A scan for changes then finds nothing, and those hashed keep
#     their digests; nor does one once the user removed those hashed and the agent started again (with
#     budget for files recorded unhashed, which the records say were left so); once the user writes
#     them all, each is reported and recorded as it is on disk or without digests;
#   - SIGTERM while the sparse file is being read after another change: the agent ends within 30 s.
# usage: agent_user_files.sh QV_AGENT QVA_FILTER QVC QVM_STANDIN SEALED_KEY_PROBE QVA_CONTROL
AGENT=$(realpath $1) QVA_FILTER=$(realpath $2) QVC=$(realpath $3) STANDIN=$(realpath $4)
KEY_PROBE=$(realpath $5) QVA_CONTROL=$(realpath $6)
source "$(dirname "$0")/lib.sh"
source "$(dirname "$0")/agent_lib.sh"
source "$(dirname "$0")/agent_integrity_lib.sh"
e2e_need ip iptables curl openssl sqlite3 sqlcipher python3 sha1sum sha256sum setpriv truncate
fail() {
	set +e
	echo "FAIL: $*"
	echo "--- integrity events"; integrity_events $w 0 2>&1 | tail -n 40
	echo "--- records"; integrity_records $w 2>&1 | tail -n 20
	echo "--- agent events"; agent_sql 'SELECT * FROM AgentEvents ORDER BY rowid;' 2>&1 | tail -n 15
	exit 1
}

e2e_pair 83
e2e_start_filter
agent_material
# nobody reaches the watched folder, nothing else of the test's
chmod 0711 $tmp
chmod 0700 $agent_wd
w=$tmp/watched
mkdir -p $w/u $tmp/secret
chmod 0700 $tmp/secret
echo "root only: $RANDOM $RANDOM $RANDOM" >$tmp/secret/f
chmod 0600 $tmp/secret/f
secret_sha1=$(sha1sum <$tmp/secret/f | cut -d' ' -f1)
secret_sha256=$(sha256sum <$tmp/secret/f | cut -d' ' -f1)
chown nobody: $w/u
echo "root's own file" >$w/root.txt
echo "root's own file, after the user's by name" >$w/zz-root.txt
integrity_user mkdir $w/u/d $w/u/e
integrity_user sh -c "echo theirs >$w/u/d/f; echo also theirs >$w/u/e/f; echo swapped >$w/u/s"

integrity_start $w 4 || fail "the agent did not store a baseline and report a probe"
echo "ok: the baseline is stored and the real-time monitor reports changes"

no_root_digest() {
	[[ $(integrity_digests | grep -c -e $secret_sha1 -e $secret_sha256) == 0 ]]
}

from=$(integrity_last)
integrity_user sh -c "echo more >>$w/u/d/f; mv $w/u/d $w/u/d.old; ln -s $tmp/secret $w/u/d"
# a folder renamed, then renamed on and a link put where it was renamed to: the names the first
# rename moved are looked at there
integrity_user sh -c "mv $w/u/e $w/u/e2; mv $w/u/e2 $w/u/e3; ln -s $tmp/secret $w/u/e2"
integrity_user python3 - $w/u $tmp/secret/f <<'EOF'
import os, sys
d, target = sys.argv[1], sys.argv[2]
for i in range(400):
    if i % 2:
        with open(d + "/s.new", "w") as f:
            f.write("theirs %d\n" % i)
    else:
        os.symlink(target, d + "/s.new")
    os.rename(d + "/s.new", d + "/s")
EOF
moved() { [[ $(si "SELECT COUNT(*) FROM Entitys WHERE supercededBy IS NULL AND key IN ('$w/u/d.old/f', '$w/u/e3/f');") == 2 ]]; }
within 120 moved || fail "the renamed folders' files were not recorded at their new names"
integrity_settled || fail "the changes were not applied"
no_root_digest || fail "a digest of the root-only file was stored or reported"
echo "ok: no digest of the root-only file through the user's links (a folder swapped for one, a name swapped 400 times)"

from=$(integrity_last)
integrity_user truncate -s 2T $w/u/big
integrity_user python3 -c '
import sys
with open(sys.argv[1], "wb") as f:
    f.truncate(200 << 20)
    f.seek(100 << 20); f.write(b"data in the middle")
    f.seek((200 << 20) - 4); f.write(b"end\n")' $w/u/holes
sleep 1
integrity_in_time $w/root.txt || fail "root's change beside the user's 2 TB sparse file was not reported within 60 s"
echo "ok: root's change reported $integrity_took s after it was made, beside a 2 TB sparse file"
big_recorded() { [[ $(si "SELECT COUNT(*) FROM Entitys WHERE supercededBy IS NULL AND key = '$w/u/big';") == 1 ]]; }
within 120 big_recorded || fail "the sparse file was not recorded"
integrity_settled || fail "the changes were not applied"
[[ -z $(si "SELECT a.value FROM Entitys e JOIN Attributes a ON a.entityId = e.entityId WHERE e.supercededBy IS NULL
	AND e.key = '$w/u/big' AND a.name IN ('sha1','sha256');") ]] || fail "the 2 TB sparse file has digests"
agent_sql 'SELECT * FROM AgentEvents WHERE code = 8016;' | grep -q "|$w/u/big|" || fail "no event 8016 for the sparse file"
holes=$(si "SELECT lower(h.value) || ' ' || lower(h2.value) || ' ' || s.value FROM Entitys e
	JOIN Attributes h ON h.entityId = e.entityId AND h.name = 'sha1'
	JOIN Attributes h2 ON h2.entityId = e.entityId AND h2.name = 'sha256'
	JOIN Attributes s ON s.entityId = e.entityId AND s.name = 'size'
	WHERE e.supercededBy IS NULL AND e.key = '$w/u/holes';")
disk="$(sha1sum <$w/u/holes | cut -d' ' -f1) $(sha256sum <$w/u/holes | cut -d' ' -f1) $(stat -c %s $w/u/holes)"
[[ $holes == "$disk" ]] || fail "the 200 MB sparse file's record ($holes) is not the file ($disk)"
echo "ok: the 2 TB sparse file recorded unhashed with a warning; the 200 MB one hashed as sha1sum and sha256sum"

# Many sparse files of one user, each just under what one file may cost (1000 MB of holes, 120 GB
# in all: hashed, they would take minutes), then a change root makes to a file of its own.
many=120
from=$(integrity_last)
integrity_user sh -c "mkdir $w/u/many && for i in \$(seq 1 $many); do truncate -s 1000M $w/u/many/s\$i; done"
sleep 1
integrity_in_time $w/zz-root.txt || fail "root's change beside $many sparse files of the user's was not reported within 60 s"
echo "ok: root's change reported $integrity_took s after it was made, beside $many sparse files of 1000 MB"
many_recorded() { [[ $(si "SELECT COUNT(*) FROM Entitys WHERE supercededBy IS NULL AND key LIKE '$w/u/many/%';") == $many ]]; }
within 180 many_recorded || fail "the $many sparse files were not recorded"
integrity_settled || fail "the changes were not applied"
zeros="$(head -c 1000M /dev/zero | sha1sum | cut -d' ' -f1) $(head -c 1000M /dev/zero | sha256sum | cut -d' ' -f1)"
# name, sha1 and sha256 of each of the files that has digests
many_hashed() {
	si "SELECT e.key || ' ' || lower(h.value) || ' ' || lower(h2.value) FROM Entitys e
		JOIN Attributes h ON h.entityId = e.entityId AND h.name = 'sha1' AND h.value NOT NULL
		JOIN Attributes h2 ON h2.entityId = e.entityId AND h2.name = 'sha256' AND h2.value NOT NULL
		WHERE e.supercededBy IS NULL AND e.key LIKE '$w/u/many/%' ORDER BY e.key;"
}
hashed=$(many_hashed)
wrong=$(grep -v -F " $zeros" <<<"$hashed" || true)
[[ -z $wrong ]] || fail "sparse files recorded with digests that are not theirs: $wrong"
echo "ok: $(grep -c . <<<"$hashed") of the $many hashed as sha1sum and sha256sum hash them, the others recorded without digests"

# A scan for changes: nothing changed, though the user's files are more than one pass may hash; those
# hashed before keep their digests whether read again or not.
from=$(integrity_last)
integrity_scan || fail "the scan for changes did not end"
[[ -z $(integrity_events $w $from) ]] ||
	fail "the scan for changes reported unchanged files: $(integrity_events $w $from | head -n 5 | tr '\n' ' ')"
lost=$(comm -23 <(echo "$hashed") <(many_hashed))
[[ -z $lost ]] || fail "files whose digests the scan did not keep: $lost"
echo "ok: a scan for changes reported nothing and kept the digests of $(grep -c . <<<"$hashed") files"
# The user removes those hashed, and the agent starts again: the next scan has budget for files
# recorded unhashed, which have not changed either, and reports nothing still (the records, not the
# agent's memory, say they were left unhashed at the status they still have).
integrity_user rm $(cut -d' ' -f1 <<<"$hashed")
integrity_settled || fail "the changes were not applied"
from=$(integrity_last)
agent_stop || fail "the agent did not stop"
agent_start || fail "the agent did not start again"
integrity_scan || fail "the scan for changes did not end"
[[ -z $(integrity_events $w $from) ]] ||
	fail "a scan for changes after a restart reported files recorded unhashed: $(integrity_events $w $from | head -n 5 | tr '\n' ' ')"
many=$(ls $w/u/many | wc -l)
echo "ok: with those hashed removed and the agent started again, a scan for changes reported nothing of the $many recorded unhashed"
# The user writes every one of them: each is reported, and recorded as it is on disk or without
# digests, never with those of what it was.
from=$(integrity_last)
integrity_user sh -c "for f in $w/u/many/*; do echo theirs >>\$f; done"
many_reported() { [[ $(integrity_events $w $from | grep -c '^2 u/many/') -ge $many ]]; }
within 180 many_reported || fail "not every change to the $many sparse files was reported"
integrity_settled || fail "the changes were not applied"
one=$w/u/many/$(ls $w/u/many | head -n 1)  # (all alike)
written="$(sha1sum <$one | cut -d' ' -f1) $(sha256sum <$one | cut -d' ' -f1)"
hashed=$(many_hashed)
wrong=$(grep -v -F " $written" <<<"$hashed" || true)
[[ -z $wrong ]] || fail "written sparse files recorded with digests that are not theirs: $wrong"
echo "ok: each of the $many written reported; $(grep -c . <<<"$hashed") recorded as sha1sum and sha256sum hash them, the others without digests"

# SIGTERM once the sparse file's next change has reached the changes to apply
integrity_user sh -c "echo x >>$w/u/big"
moved() { [[ $(si "SELECT COUNT(*) FROM RealtimeChanges WHERE keyCanonical = '$w/u/big';") -gt 0 ]]; }
e2e_quiet=1 within 60 moved || true
p=$(agent_pid)
kill $p
stopped=$SECONDS
within 30 eval '! e2e_ours $p' || fail "the agent did not end within 30 s of SIGTERM while reading the sparse file"
echo "ok: the agent ended $((SECONDS - stopped)) s after SIGTERM"

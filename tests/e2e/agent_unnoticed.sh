#!/bin/bash
# File integrity on the agent daemon for changes the kernel gives no change notice of, or one that
# does not tell them: a file written through a shared mapping (mmap), a file written through one of
# its two names, a file replaced by unlink and create with the same size and times (the inode number
# reused as the file system likes), a file system mounted over a watched folder and taken away again
# (what was below it hidden, then back; what the mounted one holds, and what is written to it later).
# Checked at each step, once the real-time changes are applied and before any scan: the current
# records are the files on disk (names, sizes, sha1sum, sha256sum); at the end a scan for changes
# finds nothing the real-time changes missed.
# usage: agent_unnoticed.sh QV_AGENT QVA_FILTER QVC QVM_STANDIN SEALED_KEY_PROBE QVA_CONTROL
# It runs in a mount namespace of its own, which the agent it starts shares.
if [[ -z ${UNNOTICED_NS:-} ]]; then
	command -v unshare >/dev/null || { echo "SKIP: no unshare"; exit 77; }
	exec env UNNOTICED_NS=1 unshare -m --propagation shared -- "$0" "$@"
fi
AGENT=$(realpath $1) QVA_FILTER=$(realpath $2) QVC=$(realpath $3) STANDIN=$(realpath $4)
KEY_PROBE=$(realpath $5) QVA_CONTROL=$(realpath $6)
source "$(dirname "$0")/lib.sh"
source "$(dirname "$0")/agent_lib.sh"
source "$(dirname "$0")/agent_integrity_lib.sh"
e2e_need ip iptables curl openssl sqlite3 sqlcipher python3 sha1sum mount umount
fail() {
	echo "FAIL: $*"
	echo "--- integrity events"; integrity_events $w 0 2>&1 | tail -n 40
	echo "--- records against disk"; diff <(integrity_records $w) <(integrity_disk $w)
	echo "--- agent output"; tail -n 20 $tmp/$agent_name.out
	exit 1
}
unmount_all() {
	awk -v t="$tmp/" 'index($5, t) == 1 { print $5 }' /proc/self/mountinfo | sort -r |
		while read -r m; do umount -l "$m" 2>/dev/null || true; done
	agent_cleanup
}
trap unmount_all EXIT

e2e_pair 78
e2e_start_filter
agent_material

w=$tmp/watched
mkdir -p $w/sub
python3 -c "import sys; open(sys.argv[1], 'wb').write(b'0123456789abcdef\n' * 256)" $w/mapped.bin
echo "below the mount" >$w/sub/a.txt
echo "one file, two names" >$w/linked.txt
ln $w/linked.txt $w/sub/alias.txt
echo "to be replaced" >$w/same.txt
integrity_start $w 5 || fail "the agent did not store a baseline and report a probe"
echo "ok: the baseline is stored and the real-time monitor reports changes"

# The records are the files, without a scan: the real-time changes alone (up to 60 s after the quiet
# time, as integrity_settled).
matches() { [[ $(integrity_records $w) == "$(integrity_disk $w)" ]]; }
same() { # same WHAT
	within 60 matches || fail "$1: the current records are not the files on disk"
	integrity_settled || fail "$1: the changes were not applied"
	matches || fail "$1: the current records are not the files on disk once applied"
	echo "ok: $1"
}

from=$(integrity_last)
python3 - $w/mapped.bin <<'EOF'
import mmap, sys
with open(sys.argv[1], "r+b") as f:
    m = mmap.mmap(f.fileno(), 0)
    m[100:104] = b"MMAP"
    m.close()
EOF
same "a file written through a shared mapping"
[[ $(integrity_events $w $from) == "2 mapped.bin" ]] || fail "the mapped write: not one update"

echo "written through one name" >>$w/linked.txt
same "a file written through one of its two names"

python3 - $w/same.txt <<'EOF'
import os, sys
p = sys.argv[1]
st = os.lstat(p)
data = open(p, "rb").read().upper()
os.unlink(p)
fd = os.open(p, os.O_WRONLY | os.O_CREAT | os.O_EXCL, 0o644)
os.write(fd, data)
os.close(fd)
os.utime(p, ns=(st.st_atime_ns, st.st_mtime_ns))
print("ok: the inode number was %s" % ("reused" if os.lstat(p).st_ino == st.st_ino else "not reused"))
EOF
same "a file replaced by unlink and create with the same size and times"

mount -t tmpfs -o size=4m tmpfs $w/sub
echo "in the mounted file system" >$w/sub/m.txt
same "a file system mounted over a watched folder, with a file in it"
echo "written to it later" >$w/sub/n.txt
same "a file written to the mounted file system later"
umount $w/sub
same "the file system taken away: the folder's own file is back"

from=$(integrity_last)
integrity_scan || fail "the scan for changes did not end"
[[ -z $(integrity_events $w $from) ]] ||
	fail "the scan for changes found what the real-time changes missed: $(integrity_events $w $from | tr '\n' ' ')"
echo "ok: a scan for changes finds nothing more"
agent_stop || fail "the daemon did not stop in order"

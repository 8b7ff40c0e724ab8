#!/bin/bash
# File integrity on the agent daemon for changes the kernel gives no change notice of, or one that
# does not tell them: a file written through a shared mapping (mmap), a file written through one of
# its two names (and through one removed right after), a file replaced by unlink and create with the
# same size and times (the inode number reused as the file system likes), a file system mounted over
# a watched folder and taken away again
# (what was below it hidden, then back; what the mounted one holds, and what is written to it later),
# an overlay mounted over a watched folder (files and folders made, written and renamed in it: the
# kernel's handles of an overlay's folders cannot be opened), an overlay seen at another watched
# place than its lower layer (bound there, then taken away from its own), the layer changed at its
# own place (files written, made, renamed and removed there, a folder made there: the overlay gives no
# notice of them), a folder bound over a watched one
# (written at its own place outside, and through the bind) and one bound at a second watched place
# (a change shows at both), a watched folder that is a symbolic link, as /bin is (written at its
# target, then pointed elsewhere, a file system mounted at its target), and a set that follows
# symbolic links to folders (a folder outside and one beside reached through links, a link back to
# a folder of its own path, links made and removed, a file system mounted where a link leads, and
# the folders outside that links lead to removed and made again, swapped, or made after the link).
# Checked at each step, once the real-time changes are applied and before any scan: the current
# records are the files on disk (names, sizes, sha1sum, sha256sum); at the end a scan for changes
# finds nothing the real-time changes missed.
# The steps come in three parts that run apart, each with its own agent, state, watched trees and
# baseline (all three build the same trees): "files" (the mapping, the two names, the file replaced,
# the file system and the overlay mounted over a watched folder, the binds), "layers" (the overlay
# seen at another watched place, the watched folder that is a symbolic link) and "follow" (the set
# that follows links).
# usage: agent_unnoticed.sh files|layers|follow QV_AGENT QVA_FILTER QVC QVM_STANDIN SEALED_KEY_PROBE QVA_CONTROL
# It runs in a mount namespace of its own, which the agent it starts shares.
if [[ -z ${UNNOTICED_NS:-} ]]; then
	command -v unshare >/dev/null || { echo "SKIP: no unshare"; exit 77; }
	exec env UNNOTICED_NS=1 unshare -m --propagation shared -- "$0" "$@"
fi
part=$1
shift
[[ $part == @(files|layers|follow) ]] || { echo "usage: $0 files|layers|follow QV_AGENT ..." >&2; exit 2; }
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
	diff <(integrity_records $l) <(integrity_disk $l)
	diff <(integrity_records $f) <(integrity_disk $f -L)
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
mkdir -p $w/ov $w/bound $w/twin $tmp/layers/upper $tmp/layers/work $tmp/elsewhere $tmp/target $tmp/target2/mnt
echo "below the overlay" >$w/ov/low.txt
mkdir -p $w/lay $w/view $tmp/layers2/upper $tmp/layers2/work
for n in l gone cu moved; do echo "$n in the lower layer" >$w/lay/$n.txt; done
echo "hidden by the bind" >$w/bound/hidden.txt
echo "in the folder bound later" >$tmp/elsewhere/e.txt
echo "at the link's target" >$tmp/target/t.txt
echo "at the link's second target" >$tmp/target2/u.txt
l=$tmp/linked
ln -s $tmp/target $l
# the set that follows links: a folder outside and one beside reached through links, and a link back
f=$tmp/follow
mkdir -p $f/real $tmp/outside/one $tmp/outside/two/mnt
echo "in the real folder" >$f/real/r.txt
echo "outside, reached through a link" >$tmp/outside/one/o.txt
echo "outside, linked later" >$tmp/outside/two/p.txt
ln -s $tmp/outside/one $f/out
ln -s real $f/again
ln -s .. $f/real/up
integrity_start $w 11 $l follow:$f || fail "the agent did not store a baseline and report a probe"
echo "ok: the baseline is stored and the real-time monitor reports changes"

# The records are the files, without a scan: the real-time changes alone (up to 60 s after the quiet
# time, as integrity_settled).
matches() {
	[[ $(integrity_records $w) == "$(integrity_disk $w)" ]] && [[ $(integrity_records $l) == "$(integrity_disk $l)" ]] &&
		[[ $(integrity_records $f) == "$(integrity_disk $f -L)" ]]
}
same() { # same WHAT
	within 60 matches || fail "$1: the current records are not the files on disk"
	integrity_settled || fail "$1: the changes were not applied"
	matches || fail "$1: the current records are not the files on disk once applied"
	echo "ok: $1 (${SECONDS} s)"
}

part_files() {
	from=$(integrity_last)
	python3 - $w/mapped.bin <<-'EOF'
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
	# the name written through removed at once, mostly before the monitor reads the notice: the kernel
	# names only that link, and the file lives on under the other
	echo "written through a name removed right after" >>$w/linked.txt && rm $w/linked.txt
	same "a file written through one of its two names, that name removed right after"

	python3 - $w/same.txt <<-'EOF'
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

	mount -t overlay overlay -o lowerdir=$w/ov,upperdir=$tmp/layers/upper,workdir=$tmp/layers/work $w/ov
	same "an overlay mounted over a watched folder"
	echo "made in the overlay" >$w/ov/new.txt
	same "a file made in the overlay later"
	echo "copied up" >>$w/ov/low.txt
	same "a file of the folder below written through the overlay"
	mkdir $w/ov/dd && echo "in a folder made in the overlay" >$w/ov/dd/f.txt
	same "a folder made in the overlay, with a file"
	mv $w/ov/dd $w/ov/ee && echo "made after the rename" >$w/ov/ee/g.txt && echo "written" >>$w/ov/ee/f.txt
	same "a folder renamed in the overlay, a file made and one written in it"
	umount $w/ov
	same "the overlay taken away"

	mount --bind $tmp/elsewhere $w/bound
	same "a folder bound over a watched one"
	echo "written at its own place" >>$tmp/elsewhere/e.txt
	same "a file of the bound folder written at its own place, outside the watched folder"
	echo "made through the bind" >$w/bound/b.txt
	same "a file made through the bind"
	umount $w/bound
	same "the bind taken away"

	mount --bind $w/sub $w/twin
	same "a watched folder bound at a second watched place"
	echo "seen at two places" >$w/sub/two.txt
	same "a file made in a folder seen at two watched places"
	echo "written through the second place" >>$w/twin/a.txt
	same "a file written through the second place"
	umount $w/twin
	same "the second place taken away"
}

part_layers() {
	# An overlay whose lower layer is a watched folder, seen at another watched place: mounted over the
	# folder itself, bound at the other place, then taken away from the folder, which is the bare lower
	# layer again. What is changed there shows through the overlay, which gives no notice of it: a file
	# not copied up opens as it is in the layer now, a name made there opens, and one renamed or removed
	# there is listed no more (though its old name may still open through the overlay).
	mount -t overlay overlay -o lowerdir=$w/lay,upperdir=$tmp/layers2/upper,workdir=$tmp/layers2/work $w/lay
	mount --bind $w/lay $w/view
	umount $w/lay
	same "an overlay of a watched folder seen at another watched place"
	echo "copied up" >>$w/view/cu.txt
	same "a file written through the overlay (copied up)"
	echo "written at the lower layer's own place" >>$w/lay/l.txt
	[[ $(cat $w/view/l.txt) == "$(cat $w/lay/l.txt)" ]] || fail "the overlay does not show the lower layer's write"
	same "a file of the lower layer written at its own place, seen through the overlay"
	echo "written below the copy" >>$w/lay/cu.txt
	same "a file of the lower layer written at its own place, copied up in the overlay"
	echo "made at the lower layer's own place" >$w/lay/m.txt
	same "a file made in the lower layer at its own place"
	mkdir $w/lay/dd && echo "in a folder made in the lower layer" >$w/lay/dd/f.txt
	same "a folder made in the lower layer at its own place, with a file"
	echo "written through the overlay" >>$w/view/dd/f.txt
	same "a file written through the overlay in the folder made in the lower layer"
	mv $w/lay/moved.txt $w/lay/renamed.txt
	same "a file renamed in the lower layer at its own place"
	rm $w/lay/gone.txt
	same "a file removed in the lower layer at its own place"
	umount $w/view
	same "the overlay taken away from the other place"

	echo "made in the linked folder" >$l/new.txt
	same "a file made in a watched folder that is a symbolic link"
	echo "written at the link's target" >>$tmp/target/t.txt
	same "a file written at the target of the linked folder"
	ln -sfn $tmp/target2 $l
	same "the linked folder pointed elsewhere"
	echo "made at the new target" >$l/v.txt
	same "a file made at the linked folder's new target"
	mount -t tmpfs -o size=4m tmpfs $tmp/target2/mnt
	echo "in a file system mounted at the link's target" >$l/mnt/x.txt
	same "a file made in a file system mounted at the linked folder's target"
	echo "written later" >>$l/mnt/x.txt
	same "a file written in the file system mounted at the linked folder's target"
	umount $tmp/target2/mnt
	same "the file system at the linked folder's target taken away"
}

part_follow() {
	echo "made through the link" >$f/out/n.txt
	same "a file made in a folder outside reached through a link"
	echo "written at its own place" >>$tmp/outside/one/o.txt
	same "a file written at the place outside a link leads to"
	echo "seen at two names" >$f/real/s.txt
	same "a file made in a folder reached also through a link beside it"
	ln -s $tmp/outside/two $f/later
	same "a link to a folder made later"
	echo "made after the link" >$f/later/q.txt
	same "a file made in the folder of the later link"
	mount -t tmpfs -o size=4m tmpfs $tmp/outside/two/mnt
	echo "in a file system mounted where a link leads" >$f/later/mnt/y.txt
	same "a file made in a file system mounted below where a link leads"
	umount $tmp/outside/two/mnt
	same "the file system below where a link leads taken away"
	rm $f/out
	same "a link to a folder removed"
	ln -sfn $tmp/outside/one $f/later
	same "a link to a folder pointed elsewhere"
	# the place outside a link leads to, changed at its own place: the link itself gives no notice
	rm -rf $tmp/outside/one && mkdir $tmp/outside/one && echo "made again" >$tmp/outside/one/o.txt
	same "the folder outside a link leads to removed and made again, with a file"
	echo "written later" >>$tmp/outside/one/o.txt && echo "made later" >$tmp/outside/one/k.txt
	same "files written and made in the folder made again"
	mv $tmp/outside/one $tmp/outside/parked && mkdir $tmp/outside/one && echo "swapped in" >$tmp/outside/one/w.txt
	same "the folder a link leads to renamed away and another made in its place"
	echo "written later" >>$tmp/outside/one/w.txt && echo "at the old one" >>$tmp/outside/parked/o.txt
	same "a file written in the folder swapped in, and one in the folder renamed away"
	ln -s $tmp/outside/four/a/b $f/deep
	same "a link to a folder that does not exist yet"
	mkdir -p $tmp/outside/four/a/b && echo "at last" >$tmp/outside/four/a/b/z.txt
	same "the folder it leads to made, with the folders above it"
	rm -rf $tmp/outside/four && mkdir -p $tmp/outside/four/a/b && echo "made again" >$tmp/outside/four/a/b/z2.txt
	same "a folder above the place a link leads to removed and made again"
	echo "written later" >>$tmp/outside/four/a/b/z2.txt
	same "a file written there later"
}

part_$part

from=$(integrity_last)
integrity_scan || fail "the scan for changes did not end"
[[ -z $(integrity_events $w $from) ]] ||
	fail "the scan for changes found what the real-time changes missed: $(integrity_events $w $from | tr '\n' ' ')"
echo "ok: a scan for changes finds nothing more"
agent_stop || fail "the daemon did not stop in order"

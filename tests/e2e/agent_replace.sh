#!/bin/bash
# File integrity on the agent daemon as tools replace files by unlinking them and making them again
# at once, so that the kernel merges the deletion and the creation of each name into one notice:
# install -m, tar -x over the file, git checkout -- f and a plain unlink() then open(O_CREAT); and 100
# saves by write-then-rename within a few milliseconds, which leave a temporary name's notices behind.
# Checked: each replaced file is reported once as updated and never as deleted; the current records,
# once the real-time changes are applied and before any scan, are the files on disk (names, sizes,
# sha1sum); and a scan for changes then finds nothing the real-time changes missed.
# usage: agent_replace.sh QV_AGENT QVA_FILTER QVC QVM_STANDIN SEALED_KEY_PROBE QVA_CONTROL
AGENT=$(realpath $1) QVA_FILTER=$(realpath $2) QVC=$(realpath $3) STANDIN=$(realpath $4)
KEY_PROBE=$(realpath $5) QVA_CONTROL=$(realpath $6)
source "$(dirname "$0")/lib.sh"
source "$(dirname "$0")/agent_lib.sh"
source "$(dirname "$0")/agent_integrity_lib.sh"
e2e_need ip iptables curl openssl sqlite3 sqlcipher python3 sha1sum install tar git
fail() {
	echo "FAIL: $*"
	echo "--- integrity events"; integrity_events $w 0 2>&1 | tail -n 40
	echo "--- records"; integrity_records $w 2>&1 | tail -n 20
	echo "--- disk"; integrity_disk $w | tail -n 20
	exit 1
}

e2e_pair 77
e2e_start_filter
agent_material

w=$tmp/watched
mkdir -p $w $tmp/src
for f in install tar git unlink save; do echo "the first content of $f" >$w/$f.txt; done
# the repository lives outside the watched folder; its committed git.txt differs from the one there
git -C $tmp/src init -q
echo "the committed content of git" >$tmp/src/git.txt
git -C $tmp/src -c user.name=t -c user.email=t@t add git.txt
git -C $tmp/src -c user.name=t -c user.email=t@t commit -qm one
echo "the second content of tar" >$tmp/src/tar.txt
tar -C $tmp/src -cf $tmp/tar.tar tar.txt
echo "the second content of install" >$tmp/src/install.txt

integrity_start $w 5 || fail "the agent did not store a baseline and report a probe"
echo "ok: the baseline is stored and the real-time monitor reports changes"

from=$(integrity_last)
install -m 0644 $tmp/src/install.txt $w/install.txt
tar -C $w -xf $tmp/tar.tar
git --git-dir=$tmp/src/.git --work-tree=$w checkout -- git.txt
python3 - $w <<'EOF'
import os, sys
d = sys.argv[1]
os.unlink(d + "/unlink.txt")
fd = os.open(d + "/unlink.txt", os.O_WRONLY | os.O_CREAT | os.O_EXCL, 0o644)
os.write(fd, b"the second content of unlink\n")
os.close(fd)
for i in range(100):
    with open(d + "/save.txt.tmp", "wb") as f:
        f.write(b"save %d\n" % i)
    os.rename(d + "/save.txt.tmp", d + "/save.txt")
EOF
updated() { [[ $(si "SELECT COUNT(DISTINCT key) FROM IntegrityEvents WHERE integrityEventId > $from AND change = 2;") -ge 5 ]]; }
within 120 updated || fail "the replaced files were not all reported as updates within 120 s"
integrity_settled || fail "the changes were not applied"
events=$(integrity_events $w $from)
echo "$events" | sed 's/^/  event /'
for f in install tar git unlink save; do
	[[ $(grep -c "^2 $f.txt\$" <<<"$events") == 1 ]] || fail "$f.txt: not one update"
done
while read -r change name; do
	[[ -z $name || $change != 3 || ! -e $w/$name ]] || fail "$name reported deleted while it exists"
	case "$name" in
	install.txt | tar.txt | git.txt | unlink.txt | save.txt | save.txt.tmp) ;;
	*) fail "an event $change for $name" ;;
	esac
done <<<"$events"
echo "ok: install -m, tar -x, git checkout and unlink+create each one update, no deletion of a file that exists"

[[ $(integrity_records $w) == "$(integrity_disk $w)" ]] ||
	fail "the current records are not the files on disk: $(diff <(integrity_records $w) <(integrity_disk $w) | tr '\n' ' ')"
echo "ok: after 100 rapid saves no record of the temporary name is current; every record is its file"

from=$(integrity_last)
integrity_scan || fail "the scan for changes did not end"
[[ -z $(integrity_events $w $from) ]] || fail "the scan for changes found what the real-time changes missed: $(integrity_events $w $from | tr '\n' ' ')"
echo "ok: a scan for changes finds nothing more"
agent_stop || fail "the daemon did not stop in order"

#!/bin/bash
# File integrity on the agent daemon while a local user (nobody) churns 20 names in a folder of theirs
# inside the watched one for 40 s, each by turns removed and made again as a file and pointed as a
# symbolic link at a file of root's (rm, echo, ln -sfn), while root changes its own file beside them.
# Each such round of changes asked for the user's set to be scanned again, and the scans ran back to
# back: 6,513 events for 20 names in 75 s on the code before. Judged:
#   - root's change is reported within a minute of being made;
#   - the churn costs at most one event per name for each 5 s of churn (the quiet time), and a few
#     more;
#   - once it ends, the records are the files as they are (sha1sum, sha256sum, size; a link has a
#     record of its own size without digests).
# Before the churn, a file of root's named with ESC and BEL: the CEF syslog line the agent sends for
# it (read with python from the datagram) holds no raw byte below 0x20 nor 0x7f, and the name as \x1b
# and \x07.
# usage: agent_user_churn.sh QV_AGENT QVA_FILTER QVC QVM_STANDIN SEALED_KEY_PROBE QVA_CONTROL
AGENT=$(realpath $1) QVA_FILTER=$(realpath $2) QVC=$(realpath $3) STANDIN=$(realpath $4)
KEY_PROBE=$(realpath $5) QVA_CONTROL=$(realpath $6)
source "$(dirname "$0")/lib.sh"
source "$(dirname "$0")/agent_lib.sh"
source "$(dirname "$0")/agent_integrity_lib.sh"
e2e_need ip iptables curl openssl sqlite3 sqlcipher python3 sha1sum sha256sum setpriv
fail() {
	set +e
	echo "FAIL: $*"
	echo "--- integrity events (counts)"; integrity_events $w 0 2>&1 | sort | uniq -c | sort -rn | head -n 30
	echo "--- records against disk"; diff <(integrity_records $w) <(integrity_disk $w)
	echo "--- agent output"; tail -n 20 $tmp/$agent_name.out
	exit 1
}

e2e_pair 85
e2e_start_filter
agent_material
chmod 0711 $tmp
chmod 0700 $agent_wd
w=$tmp/watched
mkdir -p $w/u
chown nobody: $w/u
echo "root's own file" >$w/root.txt
integrity_user sh -c "for i in \$(seq 0 19); do echo name \$i >$w/u/n\$i; done"
# The agent's CEF syslog lines, each datagram as a collector on its host receives it (in hex).
e2e_bg $ns_f python3 -c '
import socket, sys
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
s.bind((sys.argv[1], 5514))
with open(sys.argv[2], "a") as out:
    while True:
        out.write(s.recv(65535).hex() + "\n")
        out.flush()' $ip_f $tmp/syslog.hex
integrity_agent="syslogEnabled=\"true\" syslogHost=\"$ip_f\" syslogPort=\"5514\" syslogFormat=\"1\""
# a folder of its own for a file whose name holds control bytes (the records of $w are judged below)
mkdir -p $tmp/named
integrity_start $w 21 $tmp/named || fail "the agent did not store a baseline and report a probe"
echo "ok: the baseline is stored and the real-time monitor reports changes"

# A file named with ESC and BEL: its CEF line holds no raw control byte, and the name as \x1b and \x07.
echo "a name to make a terminal ring" >$tmp/named/$'esc\x1bbel\x07.txt'
cef_named() {
	python3 - $tmp/syslog.hex <<'PY'
import sys
lines = [bytes.fromhex(l) for l in open(sys.argv[1]).read().split()]
named = [l for l in lines if b"bel" in l and b"CEF:" in l]
if not named:
    sys.exit(1)
for l in named:
    body = l[:-1] if l.endswith(b"\n") else l
    raw = sorted({c for c in body if c < 0x20 or c == 0x7f})
    assert not raw, "raw control bytes %s in the CEF line %r" % (["%02x" % c for c in raw], l)
    assert b"esc\\x1bbel\\x07.txt" in body, "the name is not escaped as \\x1b and \\x07: %r" % l
print("ok: the CEF line names the file as %r" % body[body.index(b"esc"):][:24])
PY
}
e2e_quiet=1 within 60 cef_named >/dev/null 2>&1 || true
cef_named || fail "no CEF line that names the file with ESC and BEL as it should (above)"

from=$(integrity_last)
integrity_user bash -c '
end=$((SECONDS + 40)) i=0
while ((SECONDS < end)); do
	for n in $(seq 0 19); do
		if ((i % 2)); then rm -f '$w'/u/n$n; echo "round $i" >'$w'/u/n$n; else ln -sfn /etc/hostname '$w'/u/n$n; fi
	done
	i=$((i + 1))
	sleep 0.05
done
# the last round leaves files at even names and links at odd ones
for n in $(seq 0 19); do
	rm -f '$w'/u/n$n
	if ((n % 2)); then ln -s /etc/hostname '$w'/u/n$n; else echo "last of $n" >'$w'/u/n$n; fi
done' &
churn=$!
sleep 15
integrity_in_time $w/root.txt || fail "root's change during the churn was not reported within 60 s"
echo "ok: root's change reported $integrity_took s after it was made, during the churn"
wait $churn
integrity_settled || fail "the changes were not applied"
integrity_settled || fail "the changes were not applied"
events=$(si "SELECT COUNT(*) FROM IntegrityEvents WHERE integrityEventId > $from AND key LIKE '$w/u/%';")
echo "the churn of 20 names for 40 s made $events events"
((events <= 20 * (40 / 5 + 4))) || fail "the churn made $events events"
[[ $(integrity_records $w) == "$(integrity_disk $w)" ]] || fail "the records are not the files and links on disk"
echo "ok: after the churn the records are the files and links as they are"

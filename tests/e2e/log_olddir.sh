#!/bin/bash
# qv_agent as a daemon follows a log that real logrotate rotates into another folder (olddir), and
# every line's alert is in lca.db exactly once: copytruncate and renamecopy into an olddir outside the
# log's folder that only logrotate's configuration names (the agent reads it), a writer at a fixed
# rate; rotated twice within one of the collector's passes (the file between was never the followed
# one), a writer that goes on in the moved file after the collector took up the new log (told late to
# reopen), and olddir with dateext and copytruncate, with renamecopy, with compress and
# delaycompress.
# usage: log_olddir.sh QV_AGENT QVA_FILTER QVC QVFC QVM_STANDIN SEALED_KEY_PROBE
AGENT=$(realpath $1) QVA_FILTER=$(realpath $2) QVC=$(realpath $3) QVFC=$(realpath $4) STANDIN=$(realpath $5)
KEY_PROBE=$(realpath $6)
source "$(dirname "$0")/lib.sh"
source "$(dirname "$0")/agent_lib.sh"
source "$(dirname "$0")/log_lib.sh"
PATH=$PATH:/usr/sbin
e2e_need ip iptables curl openssl sqlite3 sqlcipher python3 base64 logrotate gzip

e2e_pair 36
e2e_start_filter
agent_material

mkdir -p $tmp/li/old $tmp/away $tmp/lr.d
log=$tmp/li/app.log
: >$log
# logrotate's configuration, as /etc/logrotate.conf includes /etc/logrotate.d; the agent reads it.
printf 'weekly\ninclude %s\n' $tmp/lr.d >$tmp/lr.conf
chmod 644 $tmp/lr.conf
printf 'LiLogrotateConf=%s\n' $tmp/lr.conf >>$agent_wd/$agent_name.ini
# stanza OLDDIR 'OPTION;OPTION...': the log's stanza in the included folder.
stanza() {
	printf '%s {\n  olddir %s\n  rotate 99\n  missingok\n  %s\n}\n' $log $1 "${2//;/$'\n'  }" >$tmp/lr.d/app
	chmod 644 $tmp/lr.d/app
}
stanza $tmp/away 'copytruncate;nocompress'
log_up "<localfile><log_format>syslog</log_format><location>$log</location></localfile>"
log_probe $log
# Each case is judged on its own: a failed one is told and the next runs.
log_soft=1

# rotate 'OPTION;OPTION...': logrotate forced once, into olddir, with these options.
rotate() {
	stanza $tmp/li/old "$1"
	logrotate -f -s $tmp/lr.state $tmp/lr.conf || fail "logrotate $1"
}
fresh() { rm -f $tmp/li/old/* $tmp/lr.state; }

# An olddir outside the log's folder that only copies fill: copytruncate, and renamecopy with a
# writer told to reopen by postrotate; logrotate forced every 0.3-1.5 s (often twice within a pass)
# while a writer appends 300 lines a second. Every line is alerted once, except those copytruncate
# itself loses (written between its copy and its truncation: in no file on disk), once or not at all.
for mode in copytruncate "renamecopy;create 0644;postrotate;  kill -HUP \$(cat $tmp/writer.pid);endscript"; do
	tag=away$(echo ${mode%%;*} | tr -dc a-z)
	rm -f $tmp/away/* $tmp/lr.state
	stanza $tmp/away "$mode;nocompress"
	python3 - $log $tmp/writer.pid $tag 300 >$tmp/written 2>&1 <<'EOW' &
import os, signal, sys, time
log, pidfile, tag, rate = sys.argv[1], sys.argv[2], sys.argv[3].encode(), float(sys.argv[4])
with open(pidfile, "w") as f:
    f.write(str(os.getpid()))
flags = {"hup": False, "term": False}
signal.signal(signal.SIGHUP, lambda *a: flags.update(hup=True))
signal.signal(signal.SIGTERM, lambda *a: flags.update(term=True))
fd = os.open(log, os.O_WRONLY | os.O_APPEND | os.O_CREAT, 0o644)
n, t0 = 0, time.monotonic()
while not flags["term"]:
    if flags["hup"]:
        flags["hup"] = False
        os.close(fd)
        fd = os.open(log, os.O_WRONLY | os.O_APPEND | os.O_CREAT, 0o644)
    n += 1
    os.write(fd, b"rot %s %d of the rotation test\n" % (tag, n))
    time.sleep(max(0, t0 + n / rate - time.monotonic()))
print(n, flush=True)
EOW
	writer=$!
	sleep 2
	for round in $(seq 12); do
		logrotate -f -s $tmp/lr.state $tmp/lr.conf || log_bad "$tag: logrotate"
		sleep $(python3 -c "import random; print(random.uniform(0.3, 1.5))")
	done
	sleep 1
	kill -TERM $writer
	wait $writer
	written=$(cat $tmp/written)
	[[ $written =~ ^[0-9]+$ ]] || fail "$tag: the writer: $written"
	# The numbers on disk: in the log and in every rotated file.
	cat $log $tmp/away/* | awk -v t=$tag '$1 == "rot" && $2 == t { print $3 }' | sort -u >$tmp/ondisk
	have_all() { [[ $(alerted $tag | sort -u | wc -l) -ge $(wc -l <$tmp/ondisk) ]]; }
	wait_for 300 have_all || true
	sleep 4.5
	got=$(alerted $tag | sort -n | uniq -c | awk -v n=$written -v ondisk=$tmp/ondisk '
		BEGIN { while ((getline k <ondisk) > 0) disk[k] = 1 }
		{ c[$2] = $1 }
		END { for (i = 1; i <= n; i++) if (c[i] > 1 || (c[i] + 0 == 0 && (i in disk))) { s = s sprintf("%d:%d ", i, c[i] + 0); bad++ }
		      else if (c[i] + 0 == 0) lost++
		      for (k in c) if (k + 0 < 1 || k + 0 > n + 0) { s = s sprintf("stray %s ", k); bad++ }
		      if (!bad) printf "ok %d", lost; else printf "%d of %d lines: %s", bad, n, s }')
	if [[ $got == ok* ]]; then
		echo "ok: $tag: $written lines, $(ls $tmp/away | wc -l) rotations, each line alerted once (${got#ok } lost by the copy itself)"
	else
		log_bad "$tag: line:times alerted ${got:0:600}"
	fi
done

# Rotated twice within one pass: the file between lives only in olddir.
fresh
lines twice 1 20
after_pass twice 21
lines twice 22 30
rotate 'create;nocompress'
lines twice 31 50
rotate 'create;nocompress'
lines twice 51 60
every_once twice 60

# A writer that goes on in the moved file after the collector took up the new log.
fresh
exec 3>>$log
lines late 1 10 /dev/fd/3
after_pass late 11
rotate 'create;nocompress'
after_pass late 12 # in the new log: the collector has taken it up
lines late 13 30 /dev/fd/3
exec 3>&-
lines late 31 35
every_once late 35

# dateext and copytruncate, renamecopy, compress with delaycompress: three rotations each, lines
# written before and after each (a second apart: dateext names by the second).
for mode in "copytruncate;dateext;dateformat -%Y%m%d-%s" "renamecopy;create" "create;compress;delaycompress"; do
	fresh
	tag=$(echo ${mode%%;*} | tr -dc a-z)
	n=0
	for round in 1 2 3; do
		lines $tag $((n + 1)) $((n + 15))
		n=$((n + 15))
		after_pass $tag $((n + 1))
		n=$((n + 1))
		lines $tag $((n + 1)) $((n + 5))
		n=$((n + 5))
		rotate "$mode"
		lines $tag $((n + 1)) $((n + 5))
		n=$((n + 5))
		sleep 1.1
	done
	every_once $tag $n
done
log_end

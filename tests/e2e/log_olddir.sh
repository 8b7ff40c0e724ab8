#!/bin/bash
# qv_agent as a daemon follows a log that real logrotate rotates into another folder (olddir), and
# every line's alert is in lca.db exactly once: rotated twice within one of the collector's passes
# (the file between was never the followed one), a writer that goes on in the moved file after the
# collector took up the new log (told late to reopen), and olddir with dateext and copytruncate, with
# renamecopy, with compress and delaycompress.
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

mkdir -p $tmp/li/old
log=$tmp/li/app.log
: >$log
log_up "<localfile><log_format>syslog</log_format><location>$log</location></localfile>"
log_probe $log
# Each case is judged on its own: a failed one is told and the next runs.
log_soft=1

# rotate 'OPTION;OPTION...': logrotate forced once, into olddir, with these options.
rotate() {
	printf '%s {\n  olddir %s\n  rotate 9\n  missingok\n  %s\n}\n' $log $tmp/li/old "${1//;/$'\n'  }" >$tmp/lr.conf
	logrotate -f -s $tmp/lr.state $tmp/lr.conf || fail "logrotate $1"
}
fresh() { rm -f $tmp/li/old/* $tmp/lr.state; }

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

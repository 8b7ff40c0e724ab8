#!/usr/bin/env bash
# lorix_run --follow on a file that logrotate rotates, first by a new file, then by copy and
# truncation, the writer paused across each: every line alerted once, both notices seen.
#   follow_rotate.sh LORIX_RUN
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
lorix_run=$1
ruleset=$here/ruleset
command -v logrotate >/dev/null 2>&1 || [ -x /usr/sbin/logrotate ] || { echo "follow_rotate: logrotate missing"; exit 77; }
PATH=$PATH:/usr/sbin

W=$(mktemp -d /tmp/lorix_follow.XXXXXX)
log=$W/app.log
pid=""
cleanup() {
  [ -n "$pid" ] && kill "$pid" 2>/dev/null || true
  rm -rf "$W"
}
trap cleanup EXIT

: > "$log"
for mode in create copytruncate; do
  printf '%s {\n  rotate 3\n  %s\n  missingok\n  nocompress\n}\n' "$log" "$mode" > "$W/$mode.conf"
done
"$lorix_run" --follow --wait-ms 100 --check-period 3 "$ruleset/LAconf.xml" "$ruleset/LAdecoders.xml" \
  "$ruleset/LArules.xml" "$log" > "$W/out" 2> "$W/err" &
pid=$!
# The collector opens the file at its end when it starts, later on a loaded machine: probe lines
# until one is alerted.
for try in $(seq 100); do
  echo "Dec 12 10:00:00 host1 CRON[77]: (root) CMD (probe)" >> "$log"
  sleep 0.3
  grep -q "CMD (probe)\$" "$W/out" && break
done

job=0
write() {
  for i in 1 2 3; do
    job=$((job + 1))
    echo "Dec 12 10:00:01 host1 CRON[77]: (root) CMD (job $job)" >> "$log"
  done
  sleep 1.5
}
write
logrotate -f -s "$W/state" "$W/create.conf"
sleep 1.5
write
logrotate -f -s "$W/state" "$W/copytruncate.conf"
sleep 1.5
write
kill -TERM "$pid"
wait "$pid"
pid=""

cat "$W/out"
fail=0
for j in $(seq $job); do
  n=$(grep -c "rule=2832 .*CMD (job $j)\$" "$W/out" || true)
  [ "$n" = 1 ] || { echo "follow_rotate: job $j alerted $n times"; fail=1; }
done
grep -q "^rule=101 .*lorix: File rotated (inode changed): '$log'\.$" "$W/out" || { echo "follow_rotate: no rotation notice"; fail=1; }
grep -q "^rule=102 .*lorix: File size reduced (inode remained): '$log'\.$" "$W/out" || { echo "follow_rotate: no size notice"; fail=1; }
[ $fail -eq 0 ] && echo "follow_rotate: every line once, both notices"
exit $fail

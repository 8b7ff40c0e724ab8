#!/usr/bin/env bash
# The whole alert stream of lorix_run, and its error lines, over the stored logs (lines written by
# rsyslogd, sshd, sudo, cron, dpkg and nginx, hand-made sshd lines and the decode seeds), with the
# test rule set alone and with 10, 100 and 1,000 filler rules beside it, compared with the stream
# stored in alert_stream.expected. The speed work on the engine must leave it unchanged.
#   alert_stream.sh LORIX_RUN [--update]
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
lorix_run=$1
update=${2:-}
ruleset=$here/ruleset
W=$(mktemp -d /tmp/lorix_stream.XXXXXX)
trap 'rm -rf "$W"' EXIT

logs=("$here"/stream/*.log "$here"/fuzz/decode/seed1 "$here"/fuzz/decode/seed2)
for n in 0 10 100 1000; do
  "$here/../tools/lorix_bench_rules" "$ruleset" "$n" > "$W/rules-$n.xml"
  for log in "${logs[@]}"; do
    name=${log#"$here"/}
    echo "== rules=$n log=$name"
    # A location holds the log's absolute path (an alert's log line can quote it too): only its
    # name below the test folder is kept, wherever the tree lies.
    "$lorix_run" "$ruleset/LAconf.xml" "$ruleset/LAdecoders.xml" "$W/rules-$n.xml" "$log" 2> "$W/err" |
      sed "s#$here/##g"
    sed 's/^/stderr: /' "$W/err"
  done
done > "$W/stream"

if [ "$update" = "--update" ]; then
  cp "$W/stream" "$here/alert_stream.expected"
  echo "alert_stream: stored $(grep -c '^rule=' "$W/stream") alerts"
  exit 0
fi
if ! diff -u "$here/alert_stream.expected" "$W/stream"; then
  echo "alert_stream: the alert stream differs from alert_stream.expected"
  exit 1
fi
echo "alert_stream: $(grep -c '^rule=' "$W/stream") alerts as expected"

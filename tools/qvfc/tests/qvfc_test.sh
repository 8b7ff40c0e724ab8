#!/bin/bash
# qvfc against a running qva_filter whose device nodes live in a private directory:
# every usage and error case, a load of an image compiled by qvc, and clears.
set -eu
QVFC=$1 QVA_FILTER=$2 QVC=$3 FIXTURE=$4
dir=$(mktemp -d)
pid=
cleanup() { [ -n "$pid" ] && kill "$pid" 2>/dev/null && wait "$pid" 2>/dev/null; rm -rf "$dir"; }
trap cleanup EXIT
export QVA_DEVDIR=$dir

# check STATUS STDOUT STDERR ARGS...: exact status and output streams.
check() {
    local want_rc=$1 want_out=$2 want_err=$3 rc=0
    shift 3
    "$QVFC" "$@" >"$dir/out" 2>"$dir/err" || rc=$?
    if [ "$rc" != "$want_rc" ] || [ "$(cat "$dir/out")" != "$want_out" ] || [ "$(cat "$dir/err")" != "$want_err" ]; then
        echo "FAIL: qvfc $*: status $rc"; echo "--- stdout"; cat "$dir/out"; echo "--- stderr"; cat "$dir/err"
        exit 1
    fi
    echo "ok: qvfc $*"
}

usage="qvfc - Quorvane Filter Control

qvfc [-h | -c | -l <file.bin>]

  -h               print this help
  -c               clear configuration
  -l               load configuration file

Example:
  qvfc -l  /var/opt/qv_agent/config.bin"

check 0 "$usage" "" -h
check 1 "" "$usage"
check 1 "" "$usage" -
check 1 "" "$usage" -hh
check 255 "" "ERROR: unknown option -x; try -h" -x
check 255 "" "ERROR: need to specify a file to load" -l
check 255 "" "ERROR: open $dir/none failed
ERROR: No such file or directory" -l "$dir/none"
head -c 4327 /dev/zero >"$dir/short.bin"
check 255 "" "ERROR: $dir/short.bin seems too small, 4327 bytes" -l "$dir/short.bin"
check 255 "" "ERROR: open /dev/qva failed
ERROR: No such file or directory" -c

"$QVC" -r -c "$FIXTURE" -o "$dir/good.bin" >/dev/null 2>&1
"$QVA_FILTER" --devdir "$dir" 2>/dev/null &
pid=$!
for _ in $(seq 100); do [ -S "$dir/qva" ] && break; sleep 0.1; done

check 0 "success." "" -c # nothing installed: tolerated
check 0 "R9.0.0.5505 (5060)" "" -l "$dir/good.bin"
check 0 "success." "" -c
check 0 "success." "" -c

# A file of the expected version that the module refuses names the file. (Both objects were in
# force within the last second, which the module would refuse first.)
sleep 2
cp "$dir/good.bin" "$dir/bad.bin"
printf '\x00' | dd of="$dir/bad.bin" bs=1 seek=$(( $(stat -c %s "$dir/bad.bin") - 1 )) conv=notrunc 2>/dev/null
check 255 "R9.0.0.5505 (5060)" "ERROR: ioctl(QVA_IOCTL_SET_FILTER_CONFIG) returned error -10003.
ERROR: driver R9.0.0.5505 didn't accept configuration.
       The file $dir/bad.bin could be corrupt.
       Please reactivate your QV Agent." -l "$dir/bad.bin"

# Another revision: the refusal is a warning and the run succeeds. The 4,328-byte file reaches
# the module, which refuses it.
head -c 4328 "$dir/good.bin" >"$dir/old.bin"
printf '\x00\x00\x13\xb9' | dd of="$dir/old.bin" bs=1 conv=notrunc 2>/dev/null
check 0 "config revision 5049 (expected 5060)" "WARNING: driver R9.0.0.5505 didn't accept R9.0.0.5505 configuration.
         It's normal to see this when upgrading QVA.  The QV Agent will
         start shortly and configure the driver.
         $dir/old.bin was refused: its layout revision is not this filter's; compile the policy again with this version's qvc." -l "$dir/old.bin"
# An image of the layout before address entries carried their family is refused, never misread,
# and the warning says why.
cp "$dir/good.bin" "$dir/nofamily.bin"
printf '\x00\x00\x13\xba' | dd of="$dir/nofamily.bin" bs=1 conv=notrunc 2>/dev/null
check 0 "config revision 5050 (expected 5060)" "WARNING: driver R9.0.0.5505 didn't accept R9.0.0.5505 configuration.
         It's normal to see this when upgrading QVA.  The QV Agent will
         start shortly and configure the driver.
         $dir/nofamily.bin was refused: its layout (revision 5050) gives address entries no family, so IPv6 entries could judge IPv4 packets; compile the policy again with this version's qvc." -l "$dir/nofamily.bin"
# Installs back to back succeed: an idle configuration is reused as soon as no packet holds it,
# with no waiting time of its own.
check 0 "R9.0.0.5505 (5060)" "" -l "$dir/good.bin"
check 0 "R9.0.0.5505 (5060)" "" -l "$dir/good.bin"
check 0 "R9.0.0.5505 (5060)" "" -l "$dir/good.bin"
# The offset of local time that schedules are read in: whole seconds within a day, else refused
# before the module is asked; the module takes the bounds.
check 0 "success." "" -z 3600
check 0 "success." "" -z -86400
check 0 "success." "" -z 86400
check 0 "success." "" -z 0
for bad in 86401 -86401 1h "" 3600x 99999999999; do
	check 255 "" "ERROR: the offset is a number of seconds from -86400 to 86400, not ${bad:-}" -z "$bad"
done
check 255 "" "ERROR: the offset is a number of seconds from -86400 to 86400, not (none)" -z
echo "qvfc: all cases pass"

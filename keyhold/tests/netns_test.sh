#!/bin/bash
# Machine traits on a machine we can change: a private mount and network namespace.
#
#   +-------------------- unshare --mount --net -------------------+
#   |  lo                                                           |
#   |  kh0 198.18.0.1/30  02:00:5e:10:00:01  <-veth->  kh1 (no IPv4) |
#   |  /etc/machine-id                <- bind of $tmp/machine-id    |
#   |  /sys/class/dmi/id/product_uuid <- bind of an empty file      |
#   |  /sys/block                     <- tmpfs of made-up disks     |
#   +---------------------------------------------------------------+
#
# Only kh0 has an IPv4 address, so it is the first (and only) interface the traits see.
# Memory size and processor never change here: "another machine" below differs from the sealing
# one in its hardware address and machine id only.
# usage: netns_test.sh PATH_TO_keyhold_probe
set -euo pipefail

probe=$1
if [[ $(id -u) -ne 0 ]]; then
    echo "SKIP: the namespace test needs root"
    exit 77
fi
if [[ ${KEYHOLD_NETNS_INSIDE:-} != 1 ]]; then
    if ! unshare --mount --net true 2>/dev/null; then
        echo "SKIP: cannot create mount and network namespaces here"
        exit 77
    fi
    # The namespaces live exactly as long as the inner shell.
    exec env KEYHOLD_NETNS_INSIDE=1 unshare --mount --net "$0" "$@"
fi

tmp=$(mktemp -d /tmp/keyhold-netns.XXXXXX)
cleanup() {
    umount /etc/machine-id 2>/dev/null || true
    umount /sys/class/dmi/id/product_uuid 2>/dev/null || true
    umount /sys/block 2>/dev/null || true
    rm -rf "$tmp"
}
trap cleanup EXIT

say() { echo "+ $*"; "$@"; }
slot() { "$probe" slot "$1"; }

# XOR of two hex strings of equal length.
xor_hex() {
    local a=$1 b=$2 out="" i
    for ((i = 0; i < ${#a}; i += 2)); do
        out+=$(printf '%02x' $((0x${a:i:2} ^ 0x${b:i:2})))
    done
    echo "$out"
}

expect_eq() {
    if [[ $1 != "$2" ]]; then
        echo "FAIL: $3: got $1, want $2"
        exit 1
    fi
    echo "ok: $3"
}

mount --make-rprivate /
printf '0123456789abcdef0123456789abcdef\n' >"$tmp/machine-id"
say mount --bind "$tmp/machine-id" /etc/machine-id
if [[ -e /sys/class/dmi/id/product_uuid ]]; then
    : >"$tmp/empty"
    say mount --bind "$tmp/empty" /sys/class/dmi/id/product_uuid
fi

# Only loopback: the address slots hold their constants.
bare0=$(slot 0)
bare1=$(slot 1)

say ip link add kh0 type veth peer name kh1
say ip link set kh0 address 02:00:5e:10:00:01
say ip addr add 198.18.0.1/30 dev kh0
say ip link set kh0 up
say ip link set kh1 up

expect_eq "$(xor_hex "$(slot 0)" "$bare0")" "02005e100001$(printf '0%.0s' {1..28})" \
    "slot 0 holds kh0's hardware address over its constant"
expect_eq "$(slot 1)" "$bare1" "slot 1 keeps its constant without a second interface"

serial_before=$(slot 9)
id_before=$(slot 5)
printf '1123456789abcdef0123456789abcdef\n' >"$tmp/machine-id"
expect_eq "$(xor_hex "$(slot 9)" "$serial_before")" "01$(printf '0%.0s' {1..38})" \
    "slot 9 follows the machine id"
expect_eq "$(xor_hex "$(slot 5)" "$id_before")" "01$(printf '0%.0s' {1..38})" \
    "slot 5 follows the machine id"

# Disks: a removable one and a loop device without a serial are passed over.
say mount -t tmpfs none /sys/block
disk() { # NAME SERIAL REMOVABLE
    mkdir -p "/sys/block/$1/device"
    echo "$3" >"/sys/block/$1/removable"
    [[ -z $2 ]] || echo "$2" >"/sys/block/$1/device/serial"
}
bare10=$(slot 10)
bare8=$(slot 8)
disk loop0 "" 0
disk sda WD-1 1
disk vdb B 0
disk vdc C 0
expect_eq "$(xor_hex "$(slot 10)" "$bare10")" "42$(printf '0%.0s' {1..38})" "slot 10 holds the first fixed disk's serial"
expect_eq "$(xor_hex "$(slot 8)" "$bare8")" "43$(printf '0%.0s' {1..38})" "slot 8 holds the second's"

say "$probe" seal "$tmp/envelope"
out=$("$probe" open "$tmp/envelope")
expect_eq "$out" $'mismatch 0\nopened' "opens where it was sealed"

say ip link set kh0 address 02:00:5e:10:00:99
out=$("$probe" open "$tmp/envelope")
expect_eq "$out" $'mismatch 1\nopened' "opens after a hardware address change, reporting the mismatch"

echo D >/sys/block/vdb/device/serial
out=$("$probe" open "$tmp/envelope")
expect_eq "$out" $'mismatch 1\nopened' "opens after the address and a disk changed"
echo B >/sys/block/vdb/device/serial

# Another machine: other hardware address, other machine id, same memory, processor and disks.
printf '2223456789abcdef0123456789abcdef\n' >"$tmp/machine-id"
if "$probe" open "$tmp/envelope" >"$tmp/out"; then
    echo "FAIL: opened under another machine id and hardware address"
    exit 1
fi
expect_eq "$(cat "$tmp/out")" $'mismatch 1\ndid not open' "does not open under another machine id and address"
printf '1123456789abcdef0123456789abcdef\n' >"$tmp/machine-id"

if "$probe" open-elsewhere "$tmp/envelope" >"$tmp/out"; then
    echo "FAIL: opened with every trait changed"
    exit 1
fi
expect_eq "$(cat "$tmp/out")" $'mismatch 1\ndid not open' "does not open with every trait changed"
echo "PASS"

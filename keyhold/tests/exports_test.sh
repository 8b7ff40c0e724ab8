#!/bin/sh
# The shared library exports its C interface and nothing else.
# usage: exports_test.sh LIBRARY EXPECTED_NAMES_FILE
set -eu
lib=$1
expected=$2
actual=$(nm -D --defined-only "$lib" | awk '{print $3}' | sed 's/@.*//' | LC_ALL=C sort)
if ! printf '%s\n' "$actual" | diff -u "$expected" -; then
    echo "exported symbols of $lib differ from $expected" >&2
    exit 1
fi
# The version word is data, not code.
nm -D --defined-only "$lib" | grep -Eq ' [DB] _lib_version$'
# Stored paths are kept masked, never as plain text in the image.
if grep -q -a -e /dev/urandom -e /etc/machine-id "$lib"; then
    echo "$lib holds a stored path in plain text" >&2
    exit 1
fi

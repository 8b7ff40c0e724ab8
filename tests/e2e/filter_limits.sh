#!/bin/bash
# What qvc compiles the filter installs: a connection type holds at most 65,536 filters (a filter
# record keeps its number within its type in 16 bits). qvc refuses one more with a message that names
# the limit and writes nothing; 65,536 compile and install in a live filter.
# usage: filter_limits.sh QVA_FILTER QVC QVFC
QVA_FILTER=$1 QVC=$2 QVFC=$3
source "$(dirname "$0")/lib.sh"
e2e_need ip iptables python3

policy() { # policy N: N filters of connection type 1, one pattern each
	e2e_fset_head ""
	echo ' <conType ctype="1" tcp="1" port="80" inbound="0"/>'
	python3 -c '
import sys
for i in range(int(sys.argv[1])):
    sys.stdout.write(" <filter id=\"%d\" ctype=\"1\" log=\"drop\"><fwd pat=\"/w%05d\">drop \"p\"</fwd></filter>\n" % (100000 + i, i))
' $1
	echo '</fset>'
}
policy 65537 >$tmp/over.xml
policy 65536 >$tmp/full.xml

set +e
$QVC -r -c $tmp/over.xml -o $tmp/over.bin >$tmp/over.log 2>&1
rc=$?
set -e
cat $tmp/over.log
e2e_check "qvc refuses 65,537 filters of one connection type" test $rc -ne 0
e2e_check "its message names the limit" grep -q "too many filters for one connection type: at most 65536" $tmp/over.log
e2e_check "and nothing is written" test ! -e $tmp/over.bin

e2e_pair 131
e2e_start_filter
e2e_check "65,536 filters of one connection type compile and install" e2e_load $tmp/full.xml
exit $e2e_failures

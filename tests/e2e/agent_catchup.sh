#!/bin/bash
# File integrity on the agent daemon across a crash and a stop. A file changed 2 s before the agent
# is killed (inside the quiet time, so its change is only cached), and files changed, deleted and
# made while the agent is down, are reported after the restart without anyone asking for a scan; so
# is a file changed just before an orderly stop. Each change is reported once, and the current
# records are then the files on disk (names, sizes, sha1sum).
# usage: agent_catchup.sh QV_AGENT QVA_FILTER QVC QVM_STANDIN SEALED_KEY_PROBE QVA_CONTROL
AGENT=$(realpath $1) QVA_FILTER=$(realpath $2) QVC=$(realpath $3) STANDIN=$(realpath $4)
KEY_PROBE=$(realpath $5) QVA_CONTROL=$(realpath $6)
source "$(dirname "$0")/lib.sh"
source "$(dirname "$0")/agent_lib.sh"
source "$(dirname "$0")/agent_integrity_lib.sh"
e2e_need ip iptables curl openssl sqlite3 sqlcipher python3 sha1sum
fail() {
	echo "FAIL: $*"
	echo "--- integrity events"; integrity_events $w 0 2>&1 | tail -n 40
	echo "--- records"; integrity_records $w 2>&1 | tail -n 20
	echo "--- disk"; integrity_disk $w | tail -n 20
	echo "--- agent output"; tail -n 20 $tmp/$agent_name.out
	exit 1
}

e2e_pair 78
e2e_start_filter
agent_material

w=$tmp/watched
mkdir -p $w
for f in killed down gone stopped kept; do echo "the first content of $f" >$w/$f.txt; done
integrity_start $w 5 || fail "the agent did not store a baseline and report a probe"
echo "ok: the baseline is stored and the real-time monitor reports changes"

# reported once each, with no scan asked for, and the records are the files
expect() { # expect FROM "change name"...
	local from=$1 e
	shift
	reported() {
		local events=$(integrity_events $w $from)
		for e in "$@"; do grep -qx "$e" <<<"$events" || return 1; done
	}
	within 180 reported "$@" || fail "not reported within 180 s: $*"
	integrity_settled || fail "the changes were not applied"
	local events=$(integrity_events $w $from)
	echo "$events" | sed 's/^/  event /'
	[[ $(sort <<<"$events") == "$(printf '%s\n' "$@" | sort)" ]] || fail "events other than: $*"
	[[ $(integrity_records $w) == "$(integrity_disk $w)" ]] ||
		fail "the current records are not the files on disk: $(diff <(integrity_records $w) <(integrity_disk $w) | tr '\n' ' ')"
}

from=$(integrity_last)
echo "changed" >>$w/killed.txt
sleep 2
pid=$(agent_pid)
kill -KILL $pid
wait_for 300 sh -c "! kill -0 $pid 2>/dev/null" || fail "the agent did not die"
echo "changed" >>$w/down.txt
rm $w/gone.txt
echo "made while down" >$w/new.txt
agent_start || fail "the daemon did not start again"
expect $from "2 killed.txt" "2 down.txt" "3 gone.txt" "1 new.txt"
echo "ok: a change 2 s before SIGKILL and changes while down are reported after the restart"

from=$(integrity_last)
echo "changed" >>$w/stopped.txt
sleep 0.5
agent_stop || fail "the daemon did not stop in order"
agent_start || fail "the daemon did not start again"
expect $from "2 stopped.txt"
echo "ok: a change just before a stop is reported after the restart"
agent_stop || fail "the daemon did not stop in order"

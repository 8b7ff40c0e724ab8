#!/bin/bash
# File integrity on the agent daemon after a SIGKILL that fell between a pass of real-time changes
# asking for its sets to be scanned again and that scan: the file hunter's seed 77324 stopped so twice
# (three sets asked for, never scanned, for 660 s while the agent ran). The states such a kill leaves
# are made in si.db while the agent is down, then the agent is started:
#   - sets asked for and no scan open (killed before the scan for changes began);
#   - the same, and the pass's scan still open though its scanner had finished (killed before the
#     pass was completed).
# Judged each time: within 3 minutes nothing is left asked for, no scan is open, and a scan for
# changes ran (event 8002) and found the file changed while the agent was down.
# usage: agent_rescan_after_kill.sh QV_AGENT QVA_FILTER QVC QVM_STANDIN SEALED_KEY_PROBE QVA_CONTROL
AGENT=$(realpath $1) QVA_FILTER=$(realpath $2) QVC=$(realpath $3) STANDIN=$(realpath $4)
KEY_PROBE=$(realpath $5) QVA_CONTROL=$(realpath $6)
source "$(dirname "$0")/lib.sh"
source "$(dirname "$0")/agent_lib.sh"
source "$(dirname "$0")/agent_integrity_lib.sh"
e2e_need ip iptables curl openssl sqlite3 sqlcipher python3 sha1sum
fail() {
	set +e
	echo "FAIL: $*"
	echo "--- scans open, sets asked for"; si "SELECT * FROM Scans WHERE endTime IS NULL;
		SELECT * FROM Subscans WHERE scanId IN (SELECT scanId FROM Scans WHERE endTime IS NULL);
		SELECT * FROM ScanEntitySetIds WHERE scanId IS NULL;"
	echo "--- agent events"; agent_sql 'SELECT * FROM AgentEvents ORDER BY rowid;' 2>&1 | tail -n 15
	echo "--- agent output"; tail -n 20 $tmp/$agent_name.out
	exit 1
}

e2e_pair 84
e2e_start_filter
agent_material
w=$tmp/watched
mkdir -p $w/a $w/b $w/c
for d in a b c; do echo "file of $d" >$w/$d/f; done
integrity_start $w/a 3 $w/b $w/c || fail "the agent did not store a baseline and report a probe"
echo "ok: the baseline is stored and the real-time monitor reports changes"

left() {
	si "SELECT (SELECT COUNT(*) FROM Scans WHERE endTime IS NULL) + (SELECT COUNT(*) FROM ScanEntitySetIds
		WHERE scanId IS NULL);"
}
for shape in "asked for" "asked for, the pass's scan open"; do
	p=$(agent_pid)
	kill -9 $p
	within 60 eval '! e2e_ours $p' || fail "the agent did not die"
	echo "changed while the agent was down ($shape)" >>$w/b/f
	now=$(date +%s%3N)
	open=
	[[ $shape == *open ]] && open="INSERT INTO Scans (startTime, startingHighestExistingEntityId, incrementalScan)
		VALUES ($now, (SELECT MAX(entityId) FROM Entitys), 2);
		INSERT INTO Subscans (scanId, startTime, endTime, entityType, scanStep) VALUES (last_insert_rowid(), $now,
		$now, 'File', 999999999);"
	si "BEGIN; $open INSERT INTO ScanEntitySetIds (scanId, entityType, entitySetId) SELECT NULL, 'File',
		entitySetId FROM FileSets; COMMIT;"
	[[ $(left) -ge 3 ]] || fail "the state of the kill was not made ($(left))"
	scans=$(agent_event_count 8002)
	from=$(integrity_last)
	agent_start || fail "the agent did not start again"
	settled() { [[ $(left) == 0 ]]; }
	within 180 settled || fail "($shape) sets asked for or scans open 3 minutes after the start: $(left)"
	agent_wait_event 8002 $scans 600 || fail "($shape) no scan for changes ran"
	[[ $(si "SELECT COUNT(*) FROM IntegrityEvents WHERE integrityEventId > $from AND key = '$w/b/f';") -gt 0 ]] ||
		fail "($shape) the file changed while the agent was down was not reported"
	echo "ok: $shape: the sets were scanned after the start"
done

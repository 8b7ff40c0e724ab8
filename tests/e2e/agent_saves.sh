#!/bin/bash
# File integrity on the agent daemon as editors save files. The agent is started from another
# directory with a relative compiler path (-c ../../tools/qvc) and must still apply its policy (no event
# 2085). The policy watches a folder in real time; then its files are saved the ways editors and tools
# save them: sed -i and write-then-rename over the stored file, in-place writes, truncate and write,
# link and unlink, one file renamed over another and one rewritten unchanged through a rename. After
# the real-time changes and two scans for changes: each saved file is reported once as updated and
# never as deleted, nothing is reported for the unchanged one or for the temporary names renamed over
# the files, and the agent's current records are the files on disk: the same names (find) and the
# same digests (sha1sum).
# usage: agent_saves.sh QV_AGENT QVA_FILTER QVC QVM_STANDIN SEALED_KEY_PROBE QVA_CONTROL
AGENT=$(realpath $1) QVA_FILTER=$(realpath $2) QVC=$(realpath $3) STANDIN=$(realpath $4)
KEY_PROBE=$(realpath $5) QVA_CONTROL=$(realpath $6)
source "$(dirname "$0")/lib.sh"
source "$(dirname "$0")/agent_lib.sh"
source "$(dirname "$0")/agent_integrity_lib.sh"
e2e_need ip iptables curl openssl sqlite3 sqlcipher python3 sed sha1sum
fail() {
	agent_failed "$*" 20
	echo "--- integrity events"; si "SELECT change, key, description FROM IntegrityEvents ORDER BY integrityEventId;" 2>&1 | tail -n 40
	echo "--- scans"; si "SELECT scanId, incrementalScan, startTime, endTime FROM Scans ORDER BY scanId;" 2>&1 | tail -n 10
	exit 1
}

e2e_pair 76
e2e_start_filter
agent_material

w=$tmp/watched
mkdir -p $w $tmp/tools $tmp/elsewhere/deeper
for f in sed rename inplace truncate linked overwrite from over same; do echo "the first content of $f" >$w/$f.txt; done
ln -s $QVC $tmp/tools/qvc
cat >$tmp/config.xml <<EOF
<SecurityConfiguration version="1">
<AgentConfiguration heartbeatSeconds="3600" integrityCount="1"/>
<PacketFilters><PacketFilter id="11" name="Deny 7600" action="2" priority="3" direction="1">
<Destination port="7600"/><Flags protocol="6" frameType="IP"/></PacketFilter></PacketFilters>
<SecurityProfile><PacketFilterAssignments><Assignment allInterfaces="true" filterId="11"/></PacketFilterAssignments>
<IntegrityRuleAssignments><IdObject id="21"/></IntegrityRuleAssignments></SecurityProfile>
<IntegrityRule id="21" name="Saved files" identifier="1000021" severity="2" allowOnChange="true">
<FileSet directory="$w" onChange="true"><Attribute>contents</Attribute><Attribute>size</Attribute></FileSet>
</IntegrityRule>
</SecurityConfiguration>
EOF

# Started from another directory, with the compiler named relative to it (a name that, relative to
# the working directory the agent changes into, names no file).
agent_dir=$tmp/elsewhere/deeper agent_w=../../wd agent_c=../../tools/qvc agent_up $tmp/config.xml
[[ $(agent_event_count 2085) == 0 ]] || fail "event 2085: the compiler was not found"
echo "ok: an agent started with a relative -c (and -w) applies its policy"

# The baseline, then the real-time monitor: a probe file is written until its change is reported.
integrity_baseline 9 || fail "no baseline of the watched folder"
integrity_probe $w || fail "the real-time monitor reported no change of a probe file"
echo "ok: the baseline is stored and the real-time monitor reports changes ($SECONDS s)"

from=$(integrity_last)
(
	cd $w
	sed -i 's/first/second/' sed.txt
	printf 'the second content of rename\n' >rename.txt.new && mv rename.txt.new rename.txt
	echo "more" >>inplace.txt
	printf 'the second content of truncate\n' >truncate.txt
	printf 'the second content of linked\n' >linked.new && rm linked.txt && ln linked.new linked.txt && rm linked.new
	python3 -c 'import sys; f = open(sys.argv[1], "r+b"); f.write(b"THE"); f.close()' overwrite.txt
	mv from.txt over.txt
	cp same.txt same.txt.tmp && mv same.txt.tmp same.txt
)
# The real-time changes are applied once quiet for 5 s; then two scans for changes.
updated() { [[ $(si "SELECT COUNT(DISTINCT key) FROM IntegrityEvents WHERE integrityEventId > $from AND change = 2;") -ge 7 ]]; }
within 90 updated || fail "the saves were not all reported as updates within 90 s"
integrity_settled || fail "the changes were not applied"
for scan in 1 2; do
	integrity_scan 200 || fail "scan for changes $scan did not end within 60 s"
done

events=$(si "SELECT change || ' ' || replace(key, '$w/', '') FROM IntegrityEvents WHERE integrityEventId > $from ORDER BY integrityEventId;")
echo "$events" | sed 's/^/  event /'
for f in sed rename inplace truncate linked overwrite over; do
	[[ $(grep -c "^2 $f.txt\$" <<<"$events") == 1 ]] || fail "$f.txt: not one update"
done
# Never deleted while it exists, and nothing for any other name: not for the unchanged file, nor for
# the temporary names renamed over the files (their creation is the update there). The link's
# temporary name was made and unlinked: its creation and deletion are reported.
while read -r change name; do
	[[ -z $name ]] && continue
	[[ $change != 3 || ! -e $w/$name ]] || fail "$name reported deleted while it exists"
	case "$change $name" in
	"2 "*.txt | "4 from.txt -> over.txt" | "1 linked.new" | "3 linked.new") ;;
	*) fail "an event $change for $name" ;;
	esac
	[[ $name != same.txt ]] || fail "an event $change for same.txt, rewritten unchanged"
done <<<"$events"
echo "ok: sed -i, rename over, in-place, truncate-and-write, link-and-unlink saves and a rename over a stored file: one update each, no deletion of a file that exists"

# The current records are the files on disk: names by find, digests by sha1sum.
disk=$(cd $w && find . -type f | sed 's|^\./||' | sort)
records=$(si "SELECT replace(keyCanonical, '$w/', '') FROM Entitys WHERE supercededBy IS NULL AND entityType='File' ORDER BY 1;")
[[ $disk == "$records" ]] || fail "current records ($(echo $records)) are not the files on disk ($(echo $disk))"
digests=$(si "SELECT lower(a.value) || '  ' || replace(e.keyCanonical, '$w/', '') FROM Entitys e JOIN Attributes a USING (entityId)
	WHERE e.supercededBy IS NULL AND e.entityType='File' AND a.name='sha1' ORDER BY e.keyCanonical;")
[[ $digests == "$(cd $w && sha1sum $disk | sort -k2)" ]] ||
	fail "stored digests differ from sha1sum: $digests"
echo "ok: one current record per file on disk, its sha1 that of sha1sum"

# A scan for changes asked while a rescan of the set runs (a file with two names written asks for
# one; root's sparse files make each scan last seconds) is waited for until it has ended itself, not
# the rescan: no scan is open then, and the records are the files. On a loaded machine a look at the
# scans (a query of the encrypted database) can take as long as a rescan of six such files: twelve
# make it last twice that, and a rescan that began and ended between two looks has the file written
# again for another, up to five times.
for i in $(seq 12); do truncate -s 1000M $w/holes$i.bin; done
ln $w/inplace.txt $w/inplace.second
integrity_settled || fail "the changes were not applied"
rescans=$(si "SELECT IFNULL(MAX(scanId), 0) FROM Scans;")
# how many rescans began since, and how many of them are open
rescan_began() {
	rescan=$(si "SELECT COUNT(*) || ' ' || IFNULL(SUM(endTime IS NULL), 0) FROM Scans WHERE scanId > $rescans AND
		incrementalScan = 1;")
	[[ ${rescan%% *} -gt 0 ]]
}
for write in 1 2 3 4 5 6; do
	((write <= 5)) || fail "each of five rescans had ended before it was seen open"
	echo "written through one of two names ($write)" >>$w/inplace.txt
	within 60 rescan_began || fail "no rescan began after a write to a file with two names"
	((${rescan#* } > 0)) && break
	echo "  a rescan began and ended between two looks: the file written again"
	rescans=$(si "SELECT IFNULL(MAX(scanId), 0) FROM Scans;")
done
integrity_scan 200 || fail "the scan for changes asked during a rescan did not end"
[[ $(si "SELECT COUNT(*) FROM Scans WHERE endTime IS NULL;") == 0 ]] ||
	fail "a scan was still open once the scan for changes was taken for ended"
disk=$(cd $w && find . -type f | sed 's|^\./||' | sort)
digests=$(si "SELECT lower(a.value) || '  ' || replace(e.keyCanonical, '$w/', '') FROM Entitys e JOIN Attributes a USING (entityId)
	WHERE e.supercededBy IS NULL AND e.entityType='File' AND a.name='sha1' ORDER BY e.keyCanonical;")
[[ $digests == "$(cd $w && sha1sum $disk | sort -k2)" ]] ||
	fail "once the scan for changes asked during a rescan ended, the records were not the files: $digests"
echo "ok: a scan for changes asked during a rescan waited for; the records are the files then"
agent_stop || fail "the daemon did not stop in order"

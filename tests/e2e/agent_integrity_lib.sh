# File integrity on the agent daemon, for the scripts that watch a folder in real time and judge what
# the agent stored by the files themselves. Source after lib.sh and agent_lib.sh, with AGENT, QVC,
# STANDIN, KEY_PROBE and QVA_CONTROL set and the namespaces made (e2e_pair, e2e_start_filter):
#   integrity_policy DIR...       # $tmp/config.xml: one rule with a file set for each DIR, watched in
#                                 # real time (contents, sha256 and size); follow:DIR is a set that
#                                 # follows symbolic links to directories
#   integrity_start DIR N [DIR...] # agent_start, activate, apply the policy (the DIRs), wait for a
#                                 # baseline of N files and for the real-time monitor to report a probe
#                                 # file in the first DIR
#   integrity_baseline N          # waits up to 120 s for a baseline of N files
#   integrity_probe DIR           # a probe file in DIR reported (up to 120 s), then integrity_settled
#   integrity_settled             # no change waiting in si.db (up to 30 s, 8 s, then up to 60 s)
#   si SQL                        # a statement on the agent's si.db (its key from the agent); an
#                                 # answer of no rows is no failure
#   integrity_last                # the id of the last integrity event
#   integrity_events DIR FROM     # "change name" of each event after FROM, names relative to DIR
#   integrity_scan [TENTHS]       # a scan for changes, waited for (wait_for 1200 unless TENTHS)
#   integrity_records DIR         # "sha1 sha256 size name" of each current file record below DIR
#   integrity_disk DIR [-L]       # the same of the files below DIR, by sha1sum and stat (with -L through
#                                 # symbolic links to directories, as find -L enters them); "- - SIZE
#                                 # name" for a file of a terabyte or more and for what is neither a
#                                 # file nor a folder (links that are not followed or lead nowhere,
#                                 # FIFOs, devices)
#   integrity_digests             # every digest si.db holds: in records, and in the events' Base64
#                                 # descriptions
#   integrity_user CMD...         # CMD as the local user nobody (a folder of theirs: chown nobody:)
#   integrity_in_time FILE        # a line root appends to FILE is reported within 60 s; the seconds
#                                 # it took in $integrity_took
# (Their waits are lib.sh's within: each poll of si.db takes its own time on a loaded machine.)

key=
si() {
	[[ -n $key ]] || key=$(agent_db_key)
	printf '%s\n' "PRAGMA key='$key';" "PRAGMA cipher_page_size = 4096;" ".timeout 10000" "$1" |
		sqlcipher -batch -bail $agent_wd/si.db | { grep -v '^ok$' || true; }
}

# With integrity_agent set: further attributes of the AgentConfiguration (syslog, say).
integrity_policy() {
	cat >$tmp/config.xml <<EOF
<SecurityConfiguration version="1">
<AgentConfiguration heartbeatSeconds="3600" integrityCount="1" ${integrity_agent:-}/>
<SecurityProfile><IntegrityRuleAssignments><IdObject id="21"/></IntegrityRuleAssignments></SecurityProfile>
<IntegrityRule id="21" name="Watched files" identifier="1000021" severity="2" allowOnChange="true">
$(for d in "$@"; do
	follow=
	[[ $d == follow:* ]] && d=${d#follow:} follow=' followLinks="true"'
	echo "<FileSet directory=\"$d\" onChange=\"true\"$follow><Attribute>contents</Attribute><Attribute>sha256</Attribute><Attribute>size</Attribute></FileSet>"
done)
</IntegrityRule>
</SecurityConfiguration>
EOF
}

integrity_start() {
	local dir=${1#follow:} want=$2
	integrity_policy $1 "${@:3}"
	agent_start || return 1
	agent_activate || return 1
	agent_apply $tmp/config.xml || return 1
	integrity_baseline $want || return 1
	integrity_probe $dir
}

# Waits (up to 120 s) for a baseline of at least N files.
integrity_files() { si "SELECT COUNT(*) FROM Entitys WHERE supercededBy IS NULL AND entityType='File';"; }
integrity_baseline() {
	baseline() { [[ $(integrity_files) -ge $1 ]]; }
	within 120 baseline $1 || { echo "no baseline of $1 files: $(integrity_files) stored" >&2; return 1; }
}

# Writes a probe file until its change is reported (up to 120 s), then waits for its changes to be
# applied. Each write is given 15 s to be reported: a change is applied once its file has been quiet
# for 5 s, so writes closer together than that would only hold it back (up to 30 s).
integrity_probe() {
	local probe=$1/.probe
	reported() { [[ $(si "SELECT COUNT(*) FROM IntegrityEvents WHERE key='$probe';") -gt 0 ]]; }
	probed() {
		echo "probe $RANDOM" >>$probe
		e2e_quiet=1 within 15 reported
	}
	within 120 probed || { echo "the probe $probe was not reported; the monitor's changes: $(si \
		"SELECT COUNT(*) FROM RealtimeChanges;") rows waiting" >&2; return 1; }
	rm -f $probe
	integrity_settled
}

# Waits until no change is cached, moved or being applied: the probe's deletion is stored (at most
# 30 s), then the quiet time passes (8 s) and what it moved is applied (at most 60 s).
integrity_settled() {
	applied() { [[ $(si "SELECT COUNT(*) FROM RealtimeChanges;") == 0 ]]; }
	within 30 applied || true
	sleep 8
	within 60 applied || { echo "$(si "SELECT COUNT(*) FROM RealtimeChanges;") changes not applied" >&2; return 1; }
}

integrity_last() { si "SELECT IFNULL(MAX(integrityEventId),0) FROM IntegrityEvents;"; }

integrity_events() {
	si "SELECT change || ' ' || substr(key, length('$1/') + 1) FROM IntegrityEvents WHERE integrityEventId > $2
		AND entityType = 'File' ORDER BY integrityEventId;"
}

integrity_scan() {
	local scans=$(agent_event_count 8002) asked=$(date +%s%3N)
	an $QVA_CONTROL -c $agent_wd/$agent_name.crt --scanForChanges </dev/null >$tmp/control.out 2>&1 ||
		{ cat $tmp/control.out; return 1; }
	agent_wait_event 8002 $scans ${1:-1200} || return 1
	# The end seen may be that of a scan begun before the request (a rescan of the sets a change asked
	# for), the one asked for beginning after it: a scan for changes begun since the request has ended.
	asked_ended() {
		[[ $(si "SELECT COUNT(*) FROM Scans WHERE incrementalScan = 1 AND startTime >= $asked AND
			endTime IS NOT NULL;") -gt 0 ]]
	}
	within ${1:-1200} asked_ended
}

integrity_records() {
	si "SELECT lower(IFNULL(h.value, '-')) || ' ' || lower(IFNULL(h2.value, '-')) || ' ' || IFNULL(s.value, '-') || ' ' ||
		substr(e.keyCanonical, length('$1/') + 1)
		FROM Entitys e LEFT JOIN Attributes h ON h.entityId = e.entityId AND h.name = 'sha1'
		LEFT JOIN Attributes h2 ON h2.entityId = e.entityId AND h2.name = 'sha256'
		LEFT JOIN Attributes s ON s.entityId = e.entityId AND s.name = 'size'
		WHERE e.supercededBy IS NULL AND e.entityType = 'File' AND e.keyCanonical LIKE '$1/%';" |
		LC_ALL=C sort -k4
}

integrity_disk() {
	# (find -L says where a link leads back to a folder of its own path, which it does not enter; a
	# file of a terabyte or more is past what one file may cost to hash, and is recorded without
	# digests; what is neither a regular file nor a folder (a link that leads nowhere or, where links
	# are not followed, a link that does not lead to a folder; a FIFO; a device) is recorded with its
	# own size and no content)
	local L= notdir='! -xtype d'
	[[ ${2:-} == -L ]] && L=-L notdir=
	(cd $1 && { find $L . -type f -printf '%P\n' 2>/dev/null || true; } | LC_ALL=C sort | while IFS= read -r f; do
		size=$(stat -c %s "$f") # (of a link itself, as the agent records it; the content is its target's)
		if (($(stat -L -c %s "$f") >= 1 << 40)); then
			printf -- '- - %s %s\n' $size "$f"
		else
			printf '%s %s %s %s\n' "$(sha1sum <"$f" | cut -d' ' -f1)" "$(sha256sum <"$f" | cut -d' ' -f1)" $size "$f"
		fi
	done
	# (find -L lists no link that leads round in a loop of links, only says so: such a link leads
	# nowhere, and is recorded as one)
	{
		find $L . ! -type f ! -type d $notdir -printf '%P\n' 2>/dev/null || true
		[[ -z $L ]] || { LC_ALL=C find -L . 2>&1 >/dev/null |
			sed -n "s|^find: '\./\(.*\)': Too many levels of symbolic links\$|\1|p" || true; }
	} | while IFS= read -r f; do
		printf -- '- - %s %s\n' "$(stat -c %s "$f")" "$f"
	done) | LC_ALL=C sort -k4
}

integrity_user() { setpriv --reuid=65534 --regid=65534 --clear-groups "$@"; }

integrity_in_time() {
	local file=$1 from start=$SECONDS
	from=$(integrity_last)
	echo "root changed it at $SECONDS s" >>$file
	reported() { [[ $(si "SELECT COUNT(*) FROM IntegrityEvents WHERE integrityEventId > $from AND key = '$1';") -gt 0 ]]; }
	within 60 reported $file || return 1
	integrity_took=$((SECONDS - start))
}

integrity_digests() {
	si "SELECT lower(value) FROM Attributes WHERE name IN ('sha1','sha256','md5');"
	si "SELECT description FROM IntegrityEvents WHERE description IS NOT NULL;" | python3 -c '
import base64, sys
for line in sys.stdin:
    for field in line.strip().split(":", 1)[-1].split("_"):
        try:
            print(base64.b64decode(field).decode(errors="replace").lower())
        except ValueError:
            pass'
}

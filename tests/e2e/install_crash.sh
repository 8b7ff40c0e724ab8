#!/bin/bash
# A relay agent as a daemon beside its qva_filter, updating its engine component from a feed signed
# with `openssl cms`. The agent is ended with SIGKILL by its test-build hook QVA_INSTALL_KILL, then
# started again; each time it holds one whole version, every file's SHA-256 that version's and nothing
# of the other, with an event naming it.
# - mode "points" (2,000 files): killed at each point of an install (before its journal, in the
#   middle of the renames, after the last rename, after the product file); where the new version had
#   won, a rollback brings the old one back whole.
# - mode "journal" (300 files): killed in the middle of the renames, and then the journal is cut,
#   replaced by garbage, lost, made to name a folder outside the install folder or a component that
#   is not installed, or product.xml is cut: the start works from the files themselves. Last,
#   product.xml cut short on a stopped agent is rewritten at the next start.
# - mode "gone" (300 files, the library directory on a tmpfs of its own): killed in the middle of the
#   renames, and then the journal and product.xml are both removed, or product.xml alone: the start
#   removes nothing installed, leaves one whole version and writes product.xml naming it. An update
#   killed 0.3 s after it was asked for ends with an event at the next start. An update whose files
#   do not fit on the library's disk fails with an event that says so. A rollback of the library
#   directory, a mount point, killed in the middle of it, is finished by the next start with one
#   event; an update killed just before or just after it logs its event is ended by exactly one event.
# Last in all, an update not cut off leaves exactly the new version: the folders and the files inside
# kept folders that the new version dropped are gone.
#
#   [ qvef-PID: qv_agent (relay) + qva_filter ]--qvaf0 198.18.71.1 ---- 198.18.71.2 qvap0--[ qvep-PID ]
#
# usage: install_crash.sh QV_AGENT QVA_FILTER QVC QVFC QVM_STANDIN LIBICF LIBICFRELAY QVVP MAKE_FEED MODE
AGENT=$(realpath $1) QVA_FILTER=$(realpath $2) QVC=$(realpath $3) QVFC=$(realpath $4) STANDIN=$(realpath $5)
LIBICF=$(realpath $6) LIBICFRELAY=$(realpath $7) QVVP=$(realpath $8) MAKE_FEED=$(realpath $9) mode=${10}
case $mode in
points) files=2000 ;;
journal | gone) files=300 ;;
*) echo "usage: ... MODE (points, journal or gone)"; exit 2 ;;
esac
source "$(dirname "$0")/lib.sh"
source "$(dirname "$0")/agent_lib.sh"
e2e_need ip iptables curl openssl sqlite3 python3 xmllint sha256sum
[[ -x /usr/sbin/nginx ]] || { echo "SKIP: no nginx"; exit 77; }

e2e_pair 71
e2e_dev=$tmp/dev
lib=$agent_wd/lib
# The web server the killed agents left behind is the next agent's, then the last one's to stop; what
# is still left in the namespace at the end is ended by its pid.
stop_all() {
	agent_stop
	local p
	for p in $(ip netns pids $ns_f 2>/dev/null); do
		tr '\0' ' ' </proc/$p/cmdline 2>/dev/null | grep -qE 'nginx|qvvp' && kill -9 $p 2>/dev/null
	done
	rm -rf /var/run/$agent_name.pid /var/log/$agent_name
	[[ $mode != gone ]] || umount -l $lib 2>/dev/null || true
}
trap 'stop_all; e2e_cleanup' EXIT
fail() {
	echo "FAIL: $*"
	agent_sql 'SELECT code, substr(data, 1, 300) FROM AgentEvents ORDER BY rowid;' 2>&1 | tail -n 20
	tail -n 5 $tmp/$agent_name.out 2>/dev/null
	exit 1
}

# Two versions of the engine, $files files each in nested folders. The second changes every shared
# file, drops a nested folder, a top folder and files inside folders it keeps, and adds its own.
python3 - $tmp/src $files <<'EOF'
import os, sys
root, files = sys.argv[1], int(sys.argv[2])
def put(version, path, text):
    p = os.path.join(root, version, path)
    os.makedirs(os.path.dirname(p), exist_ok=True)
    with open(p, "w") as f:
        f.write(text)
for v in ("v1", "v2"):
    put(v, "engine.bin", "engine %s\n" % v)
    for i in range(files - 10):
        put(v, "plugins/p%02d/f%04d.dat" % (i % 30, i), "%s %d\n" % (v, i))
for i in range(9):
    put("v1", "plugins/p00/old/deep/o%d.dat" % i, "dropped nested %d\n" % i)
put("v1", "gone/y.txt", "dropped top folder\n")
for i in range(9):
    put("v2", "plugins/p01/new/n%d.dat" % i, "new nested %d\n" % i)
put("v2", "extra.txt", "only in v2\n")
EOF
for v in v1 v2; do
	n=$(find $tmp/src/$v -type f | wc -l)
	((n >= files)) || fail "$v has $n files"
done
openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj /CN=signer -keyout $tmp/signer.key \
	-out $tmp/signer.pem 2>/dev/null
engine=2:671613184:9217:-1:-1:-1
feed() { # VERSION SOURCE: adds a version of the engine to the feed
	python3 $MAKE_FEED $tmp/feed --signer $tmp/signer.pem --key $tmp/signer.key \
		--component $engine:$1:$2 >/dev/null || fail "the feed with $1"
}
feed 3.6.2000 $tmp/src/v1

chmod 0711 $tmp
mkdir -p $e2e_dev $lib
chmod 0711 $e2e_dev
# The library directory on a disk of its own, which a later step fills.
if [[ $mode == gone ]]; then
	mount -t tmpfs -o size=64m,mode=0755 qvinstgone $lib || { echo "SKIP: cannot mount a tmpfs"; exit 77; }
fi
agent_material
cp $LIBICF $lib/libicf.so
cp $LIBICFRELAY $lib/libicfrelay.so
cp $tmp/signer.pem $lib/icf_ca.pem
ln -s $QVVP $agent_bin/qvvp
ln -s /usr/sbin/nginx $agent_bin/nginx
# No trace file (a line for every file of the component).
printf "[RelayServer]\nEnabled=1\n" >$agent_wd/$agent_name.ini
e2e_start_filter || fail "qva_filter"
agent_start || fail "the agent did not start"
agent_activate || fail "activation"
cat >$tmp/config.xml <<EOF
<SecurityConfiguration version="1">
<AgentConfiguration feedPort="4122"><UpdateSource url="$tmp/feed" priority="1"/></AgentConfiguration>
</SecurityConfiguration>
EOF
agent_apply $tmp/config.xml || fail "the configuration"

request() { # TYPE IDENTIFIER [PAYLOAD]: the answer's first response status
	printf '<MessageRequest><Request type="%s" identifier="%s">%s</Request></MessageRequest>' \
		"$1" "$2" "${3:-}" >$tmp/request.xml
	[[ $(agent_curl manager POST cmd $tmp/request.xml) == 200 ]] || return 1
	xmllint --xpath 'string(//Response/@status)' $tmp/answer
}
ask_update() { [[ $(request 22 update "${1:-<CfUpdateComponents/>}") == 0 ]] || fail "update refused"; }
update() { # ENDING [PAYLOAD]: an update (or rollback) that ends with one more event ENDING
	local before=$(agent_event_count $1)
	ask_update "${2:-}"
	# Waited for while the agent lives: on a loaded machine an install of its 2,000 files took more
	# than the 270 s a fixed bound gave it; the test's own time-out is the outer bound.
	e2e_quiet=1 wait_for 3000 ended_or_gone $1 $before || true
	(($(agent_event_count $1) > before)) || fail "no event $1 after the update (the agent $(agent_alive && echo runs || echo "is gone"))"
}
ended_or_gone() { (($(agent_event_count $1) > $2)) || ! agent_alive; }
rollback() { update 9111 '<CfUpdateComponents rollback="true"><CfComponentInfo class="22" type="2200"/></CfUpdateComponents>'; }
last_event() { agent_sql "SELECT data FROM AgentEvents WHERE code = $1 ORDER BY rowid DESC LIMIT 1;"; }
# Every file of the component installed in the library directory with its SHA-256, and every folder
# (the library's own files and its resource folder left out), against a version's source folder.
tree_of_lib() {
	(cd $lib && {
		find . -mindepth 1 \( -path ./resource -prune -o -path ./icflogs -prune -o -path './lib*.so' -o \
			-path ./icf_ca.pem -o -path ./icfrelay.cfg -o -path ./product.xml \) -o -type d -printf 'dir %p\n'
		find . -mindepth 1 \( -path ./resource -prune -o -path ./icflogs -prune -o -path './lib*.so' -o \
			-path ./icf_ca.pem -o -path ./icfrelay.cfg -o -path ./product.xml \) -o -type f -print0 | xargs -0 -r sha256sum
	} | LC_ALL=C sort)
}
tree_of() { (cd $1 && { find . -mindepth 1 -type d -printf 'dir %p\n'; find . -type f -print0 | xargs -0 -r sha256sum; } | LC_ALL=C sort); }
tree_of $tmp/src/v1 >$tmp/v1.tree
tree_of $tmp/src/v2 >$tmp/v2.tree
declare -A source_of=([3.6.2000]=v1 [3.6.2001]=v2)
holds() { # VERSION: the component is that version, whole, and nothing of an install is left over
	local v=$1
	tree_of_lib >$tmp/lib.tree
	diff -q $tmp/${source_of[$v]}.tree $tmp/lib.tree >/dev/null ||
		fail "the library's files are not $v's: $(diff $tmp/${source_of[$v]}.tree $tmp/lib.tree | head -n 6)"
	[[ $(xmllint --xpath 'string(//component[@class="2" and @type="671613184"]/@version)' $lib/product.xml) == $v ]] ||
		fail "product.xml does not name $v"
	[[ $(ls $lib/resource/c2t671613184) == $v ]] || fail "resource holds $(ls $lib/resource/c2t671613184 | tr '\n' ' ')"
	[[ -z $(find $agent_wd -name '*.qvinstall' -o -name '*.qvold' -o -name install.journal -o -name 'product.xml.tmp' | head -n 3) ]] ||
		fail "leftovers: $(find $agent_wd -name '*.qvinstall' -o -name '*.qvold' -o -name install.journal | head -n 3)"
	[[ ! -e ${lib}_copy && ! -e ${lib}_repl && ! -e ${lib}_roll_repl ]] || fail "a snapshot or a replacement is left"
}

t0=$(date +%s)
update 9100
holds 3.6.2000
echo "ok: 3.6.2000 installed ($(wc -l <$tmp/v1.tree) files and folders, SHA-256 of each)"

feed 3.6.2001 $tmp/src/v2
# Kill point, the version held after the restart, and the event that names it.
points=("journal 3.6.2000 9102" "rename:$((files / 2)) 3.6.2000 9102"
	"placed 3.6.2000 9102" "product 3.6.2001 9100")
[[ $mode == points ]] || points=()
for point in "${points[@]}"; do
	read at version code <<<"$point"
	t=$SECONDS
	agent_stop
	agent_env="QVA_INSTALL_KILL=$at" agent_start || fail "the agent with the hook at $at did not start"
	t1=$SECONDS
	before=$(agent_event_count $code)
	ask_update
	pid=$(agent_pid)
	wait_for 600 sh -c "! kill -0 $pid 2>/dev/null" || fail "the agent was not killed at $at"
	t2=$SECONDS
	agent_start || fail "the agent did not start again after $at"
	t3=$SECONDS
	agent_wait_event $code $before 600 || fail "no event $code after the kill at $at"
	event=$(last_event $code)
	[[ $event == *"c2t671613184"*"$version"* ]] || fail "the event after $at does not name $version: $event"
	t4=$SECONDS
	holds $version
	echo "ok: killed at $at, started again: $version whole, $(echo "$event" | tr '\n' ' ') [restart $((t1 - t)) s, update until killed $((t2 - t1)) s, start $((t3 - t2)) s, event $((t4 - t3)) s, check $((SECONDS - t4)) s]"
	if [[ $version == 3.6.2001 ]]; then
		rollback
		holds 3.6.2000
		echo "ok: a rollback after it brings 3.6.2000 back whole"
	fi
done

# Killed in the renames, and then the journal is cut to half, replaced by garbage, lost, made to name
# a folder outside the install folder or a component that is not installed, or product.xml is cut to
# half: the start brings the files to the version product.xml names (put back or rewritten where it
# was damaged) from the files themselves, and its event says what was done and names only what is
# installed.
kill_in_renames() { # LABEL: an update killed by the hook in the middle of its renames; sets $mixed
	agent_stop
	agent_env="QVA_INSTALL_KILL=rename:$((files / 2))" agent_start || fail "the agent with the hook did not start ($1)"
	ask_update
	pid=$(agent_pid)
	wait_for 600 sh -c "! kill -0 $pid 2>/dev/null" || fail "the agent was not killed ($1)"
	[[ -s $lib/install.journal && -e $lib/product.xml ]] || fail "no journal or product.xml after the kill ($1)"
	mixed="$(find $lib -name '*.qvold' | wc -l) set aside, $(find $lib -name '*.qvinstall' | wc -l) staged"
}
damages=(cut garbage missing elsewhere phantom product)
[[ $mode == journal ]] || damages=()
for damage in "${damages[@]}"; do
	t=$SECONDS
	kill_in_renames $damage
	journal=$lib/install.journal
	case $damage in
	cut) truncate -s $(($(stat -c %s $journal) / 2)) $journal ;;
	garbage) head -c 4096 /dev/urandom >$journal ;;
	missing) rm $journal ;;
	elsewhere) sed -i "s|^into .*|into $tmp/src/v1/|" $journal ;;
	phantom) sed -i 's/^component .*/component 9 99/' $journal ;;
	product) truncate -s $(($(stat -c %s $lib/product.xml) / 2)) $lib/product.xml ;;
	esac
	before=$(agent_event_count 9102)
	agent_start || fail "the agent did not start again after the journal $damage"
	agent_wait_event 9102 $before 600 || fail "no event 9102 after the journal $damage"
	event=$(last_event 9102)
	[[ $event == *"recovered from the files on disk"*"c2t671613184 3.6.2000"* ]] ||
		fail "the event after the journal $damage does not say what was done: $event"
	[[ $event != *c9t99* ]] || fail "the event names a component that is not installed: $event"
	holds 3.6.2000
	tree_of $tmp/src/v1 | diff -q - $tmp/v1.tree >/dev/null || fail "the journal led the start outside the install folder"
	echo "ok: journal $damage after a kill in the renames ($mixed): 3.6.2000 whole, $(echo "$event" | tr '\n' ' ') [$((SECONDS - t)) s]"
done
# product.xml cut short while the agent is stopped, with nothing cut off: rewritten from the files.
[[ $mode == journal ]] && {
agent_stop
truncate -s 100 $lib/product.xml
before=$(agent_event_count 9102)
agent_start || fail "the agent did not start with product.xml cut short"
agent_wait_event 9102 $before 600 || fail "no event 9102 for product.xml cut short"
event=$(last_event 9102)
[[ $event == *"product.xml rewritten from the installed files"*"c2t671613184 3.6.2000"* ]] ||
	fail "the event for product.xml cut short: $event"
holds 3.6.2000
echo "ok: product.xml cut short at start is rewritten: $(echo "$event" | tr '\n' ' ')"
}

# Killed in the renames, and then the journal and product.xml both removed, or product.xml alone: the
# start removes none of the installed files, leaves one whole version (3.6.2000, the version before
# the update, whole from the files set aside) and writes product.xml again, naming it.
losses=(both product)
[[ $mode == gone ]] || losses=()
for loss in "${losses[@]}"; do
	t=$SECONDS
	kill_in_renames $loss
	rm $lib/product.xml
	[[ $loss == product ]] || rm $lib/install.journal
	before=$(agent_event_count 9102)
	agent_start || fail "the agent did not start again after losing $loss"
	agent_wait_event 9102 $before 600 || fail "no event 9102 after losing $loss"
	event=$(last_event 9102)
	[[ $event == *"product.xml missing"*"; product.xml "*"c2t671613184 3.6.2000"* ]] ||
		fail "the event after losing $loss does not say what was done: $event"
	holds 3.6.2000
	echo "ok: killed in the renames ($mixed), $loss removed: 3.6.2000 whole, product.xml names it, $(echo "$event" | tr '\n' ' ') [$((SECONDS - t)) s]"
done

# An update killed 0.3 s after it was asked for (the mirror made slow, so that it is still running):
# the next start ends it with an event.
if [[ $mode == gone ]]; then
	echo "delay 30000" >$lib/icfrelay_fail
	before=$(agent_event_count 9102)
	ask_update
	sleep 0.3
	pid=$(agent_pid)
	kill -9 $pid
	wait_for 600 sh -c "! kill -0 $pid 2>/dev/null" || fail "the agent did not end"
	rm $lib/icfrelay_fail
	agent_start || fail "the agent did not start after the early kill"
	agent_wait_event 9102 $before 600 || fail "no event 9102 after an update killed 0.3 s after it was asked for"
	event=$(last_event 9102)
	[[ $event == *"cut off by a stop"* ]] || fail "the event after the early kill: $event"
	holds 3.6.2000
	echo "ok: an update killed 0.3 s after it was asked for ends with: $(echo "$event" | tr '\n' ' ')"

	# The library's disk filled but for a few KiB: the update fails, holds 3.6.2000 whole and says why.
	avail=$(df --output=avail -B1 $lib | tail -n 1)
	mkdir -p $lib/icflogs
	head -c $((avail - 64 * 1024)) /dev/zero >$lib/icflogs/filler 2>/dev/null
	df -B1 $lib | tail -n 1
	update 9102
	event=$(last_event 9102)
	[[ $event == *"No space left on device"* && $event != *Success* ]] || fail "the update on a full disk says: $event"
	holds 3.6.2000
	echo "ok: an update on a full disk fails whole and says why: $(echo "$event" | tr "\n" " ")"
	rm $lib/icflogs/filler
fi

update 9100
holds 3.6.2001
echo "ok: an update not cut off holds exactly 3.6.2001: the dropped folders and files are gone ($(($(date +%s) - t0)) s in all)"

if [[ $mode == gone ]]; then
	# The library directory is a mount point, which no rename moves: a rollback replaces its entries
	# inside it. Killed in the middle of that (its copy made inside the folder, the old entries set
	# aside, some of the copy's in place), the next start finishes it: 3.6.2000 whole, one event,
	# nothing of the rollback left.
	agent_stop
	agent_env="QVA_INSTALL_KILL=rollback-place:3" agent_start || fail "the agent with the hook in the rollback did not start"
	before=$(agent_event_count 9111)
	ask_update '<CfUpdateComponents rollback="true"><CfComponentInfo class="22" type="2200"/></CfUpdateComponents>'
	pid=$(agent_pid)
	wait_for 600 sh -c "! kill -0 $pid 2>/dev/null" || fail "the agent was not killed in the rollback"
	agent_start || fail "the agent did not start again after the kill in the rollback"
	agent_wait_event 9111 $before 600 || fail "no event 9111 for the rollback cut off in the library directory"
	holds 3.6.2000
	(($(agent_event_count 9111) == before + 1 && $(agent_event_count 9112) == 0)) ||
		fail "the rollback cut off ended with $(agent_sql "SELECT code, substr(data, 1, 120) FROM AgentEvents WHERE code IN (9111, 9112);" | tr '\n' ' ')"
	left=$(ls -d ${lib}_roll* $lib/rollback*.qvcopy 2>/dev/null || true)
	[[ -z $left ]] || fail "the rollback left $left"
	echo "ok: a rollback of a library directory that is a mount point, cut off in the middle, is finished at the next start"

	# Killed once an update's event is recorded and before it is logged, or after it is logged and
	# before its record goes: the next start ends it with exactly one event.
	endings() { agent_sql "SELECT count(*) FROM AgentEvents WHERE code IN (9100, 9102);"; }
	for at in ending ended; do
		agent_stop
		agent_env="QVA_INSTALL_KILL=$at" agent_start || fail "the agent with the hook at $at did not start"
		before=$(endings)
		ask_update
		pid=$(agent_pid)
		wait_for 600 sh -c "! kill -0 $pid 2>/dev/null" || fail "the agent was not killed at $at"
		agent_start || fail "the agent did not start again after the kill at $at"
		# A second update ends after the start's own work: then every event of the start is in.
		update 9100
		(($(endings) == before + 2)) ||
			fail "killed at $at: $(($(endings) - before - 1)) events end the killed update: $(agent_sql "SELECT code, substr(data, 1, 120) FROM AgentEvents WHERE code IN (9100, 9102) ORDER BY rowid DESC LIMIT 3;" | tr '\n' ' ')"
		holds 3.6.2001
		echo "ok: killed at $at, the update is ended by one event"
	done
fi

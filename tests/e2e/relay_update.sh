#!/bin/bash
# Two relay agents as daemons, each beside its own qva_filter in its own namespace: agent A mirrors a
# feed signed with `openssl cms` and serves its store through nginx; agent B's update source is A's
# relay URL. Commanded through B's command session, B mirrors A's store over https and installs the
# feed's components; a package corrupted on A's store (its SHA-256 no longer the index's) fails B's
# update and changes nothing there; a bundle made on A (refused with 503 while A updates), dropped
# beside B, installs the newer components once; a rollback brings B's library directory and manager
# components back. A's relay switched off refuses uploads from B's namespace; its upload location
# keeps nothing it refuses (other methods, strangers, cut-off uploads, uploads while its launcher is
# gone), counts IPv6 clients per /64, and follows a new feedPort.
# usage: relay_update.sh QV_AGENT QVA_FILTER QVC QVFC QVM_STANDIN LIBICF LIBICFRELAY QVVP MAKE_FEED
AGENT=$(realpath $1) QVA_FILTER=$(realpath $2) QVC=$(realpath $3) QVFC=$(realpath $4) STANDIN=$(realpath $5)
LIBICF=$(realpath $6) LIBICFRELAY=$(realpath $7) QVVP=$(realpath $8) MAKE_FEED=$(realpath $9)
source "$(dirname "$0")/lib.sh"
source "$(dirname "$0")/agent_lib.sh"
e2e_need ip iptables curl openssl sqlite3 python3 xmllint unzip sha256sum
[[ -x /usr/sbin/nginx ]] || { echo "SKIP: no nginx"; exit 77; }

e2e_pair 61
declare -A agent_ns=([A]=$ns_f [B]=$ns_p)
# The functions of agent_lib.sh (and e2e_start_filter) work on the agent named last.
use() {
	agent_name=qvd$1$$ agent_wd=$tmp/$1/wd agent_bin=$tmp/$1/bin agent_id=agent$1
	agent_guid=3f2504e0-4f89-11d3-9a0c-0305e82c33${1,,}0
	e2e_ns=${agent_ns[$1]} e2e_dev=$tmp/$1
}
stop_all() {
	local who
	for who in A B; do
		use $who
		agent_stop
		rm -rf /var/run/$agent_name.pid /var/log/$agent_name
	done
}
trap 'stop_all; e2e_cleanup' EXIT
fail() {
	echo "FAIL: $*"
	local who
	for who in A B; do
		use $who
		echo "--- events of $who"
		agent_sql 'SELECT code, substr(data, 1, 300) FROM AgentEvents ORDER BY rowid;' 2>&1 | tail -n 25
		tail -n 5 $tmp/$agent_name.out 2>/dev/null
	done
	echo "--- answer"; head -c 2000 $tmp/answer 2>/dev/null; echo
	exit 1
}

# The feed: an engine (the product's own component) and a manager component, signed by a signer
# both agents' update libraries trust.
openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj /CN=signer -keyout $tmp/signer.key \
	-out $tmp/signer.pem 2>/dev/null
engine=2:671613184:9217:-1:-1:-1
component() { # NAME FILE CONTENT: a component directory with one file of its own besides a shared one
	mkdir -p $tmp/src/$1/sub
	printf '%s' "$3" >$tmp/src/$1/$2
	head -c 20000 /dev/urandom >$tmp/src/$1/sub/data.bin
}
make_feed() { # ENGINE_VERSION MANAGER_VERSION
	rm -rf $tmp/feed
	component e$1 engine.bin "engine $1"
	component q$2 qvm.jar "manager component $2"
	python3 $MAKE_FEED $tmp/feed --signer $tmp/signer.pem --key $tmp/signer.key \
		--component $engine:$1:$tmp/src/e$1 --component 22:2211:-1:-1:-1:-1:$2:$tmp/src/q$2 >/dev/null
}
make_feed 3.6.2000 1.0.7
cp -a $tmp/feed $tmp/feed1

# nginx's workers (user nobody) pass through to the store: the agent opens its working directory,
# the directories above it are the test's.
chmod 0711 $tmp
for who in A B; do
	use $who
	mkdir -p $e2e_dev $agent_wd/lib
	chmod 0711 $e2e_dev
	agent_material
	# The update libraries, the signer they trust, the launcher and nginx beside the program.
	cp $LIBICF $agent_wd/lib/libicf.so
	cp $LIBICFRELAY $agent_wd/lib/libicfrelay.so
	cp $tmp/signer.pem $agent_wd/lib/icf_ca.pem
	ln -s $QVVP $agent_bin/qvvp
	ln -s /usr/sbin/nginx $agent_bin/nginx
	printf '[RelayServer]\nEnabled=1\n' >>$agent_wd/$agent_name.ini
	e2e_start_filter || fail "qva_filter of $who"
done
relay_a=https://$ip_f:4122/
declare -A source_of=([A]=$tmp/feed [B]=$relay_a)
# Both daemons start at once; each start waits until its agent listens.
(use A; agent_start) &
starting=$!
(use B; agent_start) || fail "agent B did not start"
wait $starting || fail "agent A did not start"
for who in A B; do
	use $who
	agent_activate || fail "activation of $who"
	cat >$tmp/config$who.xml <<EOF
<SecurityConfiguration version="1">
<AgentConfiguration feedPort="4122"><UpdateSource url="${source_of[$who]}" priority="1"/></AgentConfiguration>
</SecurityConfiguration>
EOF
	agent_apply $tmp/config$who.xml || fail "the configuration of $who"
done
echo "ok: relay agents A ($ip_f) and B ($ip_p) run beside their filters; B's update source is $relay_a"

# A request through the agent's command session; the answer's first response status on stdout.
request() { # TYPE IDENTIFIER [PAYLOAD]
	printf '<MessageRequest><Request type="%s" identifier="%s">%s</Request></MessageRequest>' \
		"$1" "$2" "${3:-}" >$tmp/request.xml
	[[ $(agent_curl manager POST cmd $tmp/request.xml) == 200 ]] || return 1
	xmllint --xpath 'string(//Response/@status)' $tmp/answer
}
answer_text() { xmllint --xpath 'string(//Response/@statusText)' $tmp/answer; }
# Commands an update (or a rollback) and waits until the event ENDING is raised once more.
update() { # ENDING [PAYLOAD]
	local before=$(agent_event_count $1) status
	status=$(request 22 update "${2:-<CfUpdateComponents/>}") || fail "$agent_name: the request was not answered"
	[[ $status == 0 ]] || fail "$agent_name: update refused: $status $(answer_text)"
	agent_wait_event $1 $before 900 || fail "$agent_name: no event $1 after the update"
}
event_data() { agent_sql "SELECT data FROM AgentEvents WHERE code = $1 ORDER BY rowid DESC LIMIT 1;"; }
store() { echo $tmp/$1/wd/relay/icf; }
lib() { echo $tmp/$1/wd/lib; }
sha() { sha256sum <$1 | cut -d' ' -f1; }
# The versions of the engine and the manager component in a product file (every entry of each).
versions() {
	local c
	for c in 'class="2" and @type="671613184"' 'class="22" and @type="2211"'; do
		xmllint --xpath "//component[@$c]/@version" $1/product.xml | tr -d ' \n'
		echo
	done
}
# B holds the feed's versions: in its product file (well-formed), as resource directories equal to
# the feed's component directories, and its store's index is the feed's.
holds() { # ENGINE_VERSION MANAGER_VERSION
	local l=$(lib B)
	xmllint --noout $l/product.xml || fail "B's product file"
	[[ $(versions $l) == "version=\"$1\""$'\n'"version=\"$2\"" ]] || fail "B's versions: $(versions $l | tr '\n' ' ')"
	diff -r $tmp/src/e$1 $l/resource/c2t671613184/$1 || fail "B's engine resource $1"
	diff -r $tmp/src/q$2 $l/resource/c22t2211/$2 || fail "B's manager component resource $2"
	cmp -s $tmp/src/e$1/engine.bin $l/engine.bin || fail "B's installed engine"
	cmp -s $tmp/src/q$2/qvm.jar $tmp/B/wd/qvm_components/qvm.jar || fail "B's manager component"
	cmp -s $tmp/feed/index $(store B)/index || fail "B's store index"
}
same_packages() { # STORE: its packages are the feed's, digest for digest
	local p
	for p in $tmp/feed/packages/*.zip; do
		[[ $(sha $p) == $(sha $1/packages/${p##*/}) ]] || fail "${p##*/} in $1 differs from the feed's"
	done
}

# "GetComponent" on B before it has the manager component.
use B
[[ $(agent_curl manager GET GetComponent) == 404 ]] || fail "GetComponent before the update"

# A mirrors the feed; B mirrors A's store over https and installs from it.
t0=$(date +%s)
use A
update 9100
cmp -s $tmp/feed/index $(store A)/index || fail "A's store index"
same_packages $(store A)
# (nginx takes the published store after its reload in its own time: asked again for up to 60 s)
index_from_b() { [[ $(ip netns exec $ns_p curl -sk -o /dev/null -w '%{http_code}' --max-time 5 ${relay_a}index) == 200 ]]; }
within 60 index_from_b || fail "A's relay is not open to B's namespace"
use B
update 9100
same_packages $(store B)
holds 3.6.2000 1.0.7
# The event carries what the mirror fetched.
for p in c2t671613184_3.6.2000 c22t2211_1.0.7; do
	event_data 9100 | grep -qx "	${p}_merged.zip" || fail "9100 without $p: $(event_data 9100)"
done
[[ $(agent_curl manager GET GetComponent) == 200 ]] || fail "GetComponent after the update"
unzip -tq $tmp/answer >/dev/null || fail "GetComponent's zip"
[[ $(unzip -p $tmp/answer qvm.jar) == "manager component 1.0.7" ]] || fail "GetComponent's zip holds another qvm.jar"
echo "ok: A mirrored the feed, B mirrored A's store (same SHA-256s) and installed 3.6.2000 and 1.0.7 ($(($(date +%s) - t0)) s), 9100 naming both packages; GetComponent 404, then a zip"

# A's relay switched off by its manager (local clients only): an upload from B's namespace is refused
# with 403 before nginx stores its body, and nothing lands in A's store. Switched on again, B reads.
use A
[[ $(request 24 relay '<RelaySettings enabled="false"/>') == 0 ]] || fail "switching A's relay off: $(answer_text)"
index_refused() { [[ $(ip netns exec $ns_p curl -sk -o /dev/null -w '%{http_code}' --max-time 5 ${relay_a}index) == 403 ]]; }
within 60 index_refused || fail "A's relay still serves B's namespace while switched off"
echo "dropped by a stranger" >$tmp/drop.bin
code=$(ip netns exec $ns_p curl -sk -o /dev/null -w '%{http_code}' --max-time 10 -X PUT --data-binary @$tmp/drop.bin \
	${relay_a}data/drop.bin)
[[ $code == 403 ]] || fail "an upload from B's namespace to A's restricted relay answered $code"
[[ ! -e $(store A)/data/drop.bin ]] || fail "the upload landed in A's store"
[[ -z $(find $(store A)/upload -type f 2>/dev/null) ]] || fail "the upload's body was kept in A's upload directory"
[[ $(request 24 relay '<RelaySettings enabled="true"/>') == 0 ]] || fail "switching A's relay on: $(answer_text)"
within 60 index_from_b || fail "A's relay is not open to B's namespace again"
echo "ok: A's relay switched off: an upload from B's namespace gets 403 and nothing lands in A's store; switched on, B reads again"

use B
cp -a $(lib B) $tmp/libB1
cp -a $tmp/B/wd/qvm_components $tmp/qvmB1
cp $tmp/feed/index $tmp/index1

# A newer feed. While A updates (held until the bundle was asked for: a window of a fixed time went by
# unseen where the update or the request ran late) a bundle is refused; after it a bundle is made.
make_feed 3.6.2001 1.0.8
use A
touch $tmp/hold
echo "hold $tmp/hold" >$(lib A)/icfrelay_fail
before=$(agent_event_count 9100)
[[ $(request 22 update '<CfUpdateComponents/>') == 0 ]] || fail "A's update refused"
busy() { [[ $(request 26 bundle) == 503 && $(answer_text) == "Busy with update" ]]; }
wait_for 200 busy || fail "a bundle during A's update: $(answer_text)"
rm $tmp/hold
agent_wait_event 9100 $before 900 || fail "A's slow update"
rm $(lib A)/icfrelay_fail
same_packages $(store A)
[[ $(request 26 bundle) == 0 ]] || fail "the bundle"
bundle=$(answer_text)
zip=$tmp/A/wd/relay/$bundle.zip
unzip -tq $zip >/dev/null || fail "the bundle does not pass unzip -t"
! unzip -Z1 $zip | grep -qE '^/?(bundle|upload)(/|$)' || fail "the bundle holds the bundle or upload tree"
echo "ok: a bundle during A's update is refused (503 Busy with update); after it $bundle.zip passes unzip -t without bundle or upload entries"

# A package on A's store corrupted: B's update fails and changes nothing.
pkg=$(store A)/packages/c2t671613184_3.6.2001_merged.zip
python3 -c 'import sys; f = open(sys.argv[1], "r+b"); f.seek(40); b = f.read(1); f.seek(40); f.write(bytes([b[0] ^ 0xff]))' $pkg
[[ $(sha $pkg) != $(sha $tmp/feed/packages/${pkg##*/}) ]] || fail "the corruption"
use B
failed=$(agent_event_count 9109)
update 9102
((failed < $(agent_event_count 9109))) || fail "no 9109 with the failure"
diff -r $tmp/libB1 $(lib B) || fail "B's library directory changed"
cmp -s $tmp/index1 $(store B)/index || fail "B's store index changed"
echo "ok: a corrupted package on A fails B's update (9109, 9102 \"$(event_data 9102 | head -n 1)\"); B's library is diff -r equal to before"

# The bundle beside B: installed (A still corrupted), and only once.
cp $zip $tmp/B/bin/
update 9100
holds 3.6.2001 1.0.8
marker=$(store B)/bundle/$bundle
[[ -d $marker && ! -e $marker.tmp ]] || fail "the bundle's marker"
stamp=$(stat -c '%i %y' $marker)
use A
update 9100
same_packages $(store A)
use B
update 9100
[[ $(stat -c '%i %y' $marker) == "$stamp" ]] || fail "the bundle was installed again"
holds 3.6.2001 1.0.8
echo "ok: the bundle beside B installed 3.6.2001 and 1.0.8 while A's store was corrupted, and once only (A repaired, B updated again)"

# Rollback (a request for the agent's own product): B's library directory as before the bundle.
update 9111 '<CfUpdateComponents rollback="true"><CfComponentInfo class="22" type="2200"/></CfUpdateComponents>'
[[ $(event_data 9111) == "Rollback Success" ]] || fail "rollback event: $(event_data 9111)"
diff -r $tmp/libB1 $(lib B) || fail "B's library directory after the rollback"
[[ $(versions $(lib B)) == 'version="3.6.2000"'$'\n''version="1.0.7"' ]] || fail "B's versions after the rollback"
diff -r $tmp/qvmB1 $tmp/B/wd/qvm_components || fail "B's manager components after the rollback"
[[ $(agent_curl manager GET GetComponent) == 200 ]] || fail "GetComponent after the rollback"
[[ $(unzip -p $tmp/answer qvm.jar) == "manager component 1.0.7" ]] || fail "GetComponent's zip after the rollback"
echo "ok: rollback on B: 9111 Rollback Success, the library directory and qvm_components diff -r equal to 3.6.2000 / 1.0.7, GetComponent serves 1.0.7"

# A's upload location /data/ keeps nothing it refuses. It takes PUT and POST from A's own host only,
# whether the relay is open or not; IPv6 clients count per /64.
use A
up=$(store A)/upload
upload_empty() { [[ -z $(find $up -mindepth 1 2>/dev/null) ]]; }
store_bytes() { du -sb --exclude=upload $(store A) | cut -f1; }

# IPv6 clients from B's namespace: a second address of the same /64 shares the first one's upload
# quota (429 once it is spent); one of another /64 has its own (403: not a local client).
if an ss -ltnH | grep -q '\[::\]:4122 '; then
	nf ip -6 addr add 2001:db8:61::1/64 dev qvaf0 nodad
	nf ip -6 addr add 2001:db8:62::1/64 dev qvaf0 nodad
	for a in 2001:db8:61::2 2001:db8:61::3 2001:db8:62::2; do np ip -6 addr add $a/64 dev qvap0 nodad; done
	echo "x" >$tmp/small.bin
	v6() { # FROM TO: the status of a PUT from address FROM of B's namespace to A's relay at TO
		np curl -sk -o /dev/null -w '%{http_code}' --max-time 5 --interface $1 -T $tmp/small.bin \
			"https://[$2]:4122/data/v6.bin" || true
	}
	codes=""
	for i in 1 2 3 4 5 6 7 8; do
		c=$(v6 2001:db8:61::2 2001:db8:61::1)
		codes+=" $c"
		[[ $c == 429 ]] && break
		[[ $c == 403 ]] || fail "2001:db8:61::2 got:$codes"
	done
	[[ $c == 429 ]] || fail "no 429 for 2001:db8:61::2 after:$codes"
	[[ $(v6 2001:db8:61::3 2001:db8:61::1) == 429 ]] || fail "2001:db8:61::3 does not share its /64's quota"
	[[ $(v6 2001:db8:62::2 2001:db8:62::1) == 403 ]] || fail "2001:db8:62::2 shares another /64's quota"
	[[ ! -e $(store A)/data/v6.bin ]] || fail "an IPv6 stranger's upload landed"
	echo "ok: IPv6 uploads from B count per /64 ($codes from ::2, 429 from ::3 of the same /64, 403 from another /64)"
else
	echo "note: A's relay does not listen on IPv6 here; the per-/64 quota is not checked"
fi

# Refused bodies from one address of B's namespace: methods other than PUT and POST (405 before a body
# is read) and a stranger's upload (403, or 429 with its quota spent); the store keeps none of their
# bytes. RELAY_REFUSED_MIB sets the size of each body, RELAY_REFUSED_ROUNDS how many times the three
# are sent (512 and 2 make 3 GiB); the file is sparse. A body above the location's 1000 MiB is refused
# with 413, also before it is read.
mib=${RELAY_REFUSED_MIB:-32} rounds=${RELAY_REFUSED_ROUNDS:-1}
truncate -s ${mib}M $tmp/big.bin
before=$(store_bytes)
t0=$(date +%s%N)
codes="" sent=0
for ((round = 0; round < rounds; round++)); do
	for method in DELETE PATCH PUT; do
		read c n < <(np curl -sk -o /dev/null -w '%{http_code} %{size_upload}' --max-time 300 -H 'Expect:' \
			-X $method -T $tmp/big.bin ${relay_a}data/big.bin || true) || true
		codes+=" $c" sent=$((sent + ${n%.*}))
		case $method:$c in
		DELETE:405 | PATCH:405 | PUT:403 | PUT:429 | *:413) ;;
		*) fail "a refused $method from B answered $c" ;;
		esac
	done
done
ms=$((($(date +%s%N) - t0) / 1000000))
upload_empty || fail "refused bodies left in A's upload directory: $(ls -la $up)"
[[ $(store_bytes) == $before ]] || fail "A's store grew from $before to $(store_bytes) bytes"
echo "ok: $((rounds * 3)) x $mib MiB of refused bodies from B (DELETE, PATCH, PUT:$codes) in $ms ms, $((sent >> 20)) MiB of them sent before the answer; A's store still $before bytes, upload/ empty"

# A local upload cut off mid-body: its body file goes with the request.
local_put() { # NAME PORT [CURL ARGS...]: the status of a local PUT of $tmp/big.bin to A's relay
	local name=$1 port=$2
	shift 2
	an curl -sk -o /dev/null -w '%{http_code}' -H 'Expect:' -T $tmp/big.bin "$@" \
		https://127.0.0.1:$port/data/$name || true
}
# It is cut once its body is being written (at 1 MiB a second it has half a minute to go), not after
# a fixed time, in which a loaded machine may not have begun to write it.
local_put cut.bin 4122 --limit-rate 1M --max-time 120 >/dev/null &
cutting=$!
wait_for 100 sh -c "[ -n \"\$(find $up -type f)\" ]" || fail "no body file while the upload runs"
e2e_kill TERM $(ps -o pid= --ppid $cutting)
wait $cutting || true
wait_for 100 upload_empty || fail "a cut-off upload left its body in A's upload directory: $(ls -la $up)"
[[ ! -e $(store A)/data/cut.bin ]] || fail "a cut-off upload landed"
echo "ok: a local upload cut off mid-body leaves nothing in upload/"

# The launcher gone: an upload gets 502 and leaves nothing; switching the relay on starts it again.
master=$(cat $tmp/A/wd/relay/nginx.pid)
launcher=$(ps -o ppid= -p $master | tr -d ' ')
tr '\0' ' ' </proc/$launcher/cmdline | grep -q qvvp || fail "nginx's parent is not the launcher"
kill -9 $launcher
truncate -s 2M $tmp/big.bin
[[ $(local_put fault.bin 4122 --max-time 20) == 502 ]] || fail "an upload without the launcher did not get 502"
wait_for 100 upload_empty || fail "an upload answered 502 left its body in A's upload directory"
[[ $(request 24 relay '<RelaySettings enabled="true"/>') == 0 ]] || fail "switching A's relay on: $(answer_text)"
put_lands() { [[ $(local_put $1 $2 --max-time 20) == 201 ]] && cmp -s $tmp/big.bin $(store A)/data/$1; }
within 60 put_lands relaunched.bin 4122 || fail "uploads do not work after the launcher was started again"
upload_empty || fail "an accepted upload left a body in upload/"
echo "ok: without the launcher an upload gets 502 and leaves nothing; switched on, the launcher runs again and uploads land"

# Names with control characters (nginx hands the launcher the decoded name) are refused and leave
# nothing; a bundle then holds no such name.
# (uploads are limited to a few a minute a client: a 429 is asked again, within a bound)
echo "named" >$tmp/named.bin
named_put() {
	code=$(an curl -sk -o /dev/null -w '%{http_code}' -T $tmp/named.bin --max-time 20 https://127.0.0.1:4122/data/$1 || true)
	[[ $code != 429 ]]
}
for name in 'a%0Ab.bin' 'tab%09.bin' 'del%7F.bin'; do
	within 120 named_put $name || fail "an upload named $name still answered 429"
	[[ $code == 405 ]] || fail "an upload named $name answered $code"
done
[[ -z $(find $(store A)/data -name '*[[:cntrl:]]*') ]] || fail "a name with a control character landed in data/"
wait_for 100 upload_empty || fail "a refused name left its body in upload/"
[[ $(request 26 bundle) == 0 ]] || fail "the bundle after the refused names"
! unzip -Z1 $tmp/A/wd/relay/$(answer_text).zip | grep -q '[[:cntrl:]]' || fail "the bundle holds a name with a control character"
echo "ok: uploads named with a line feed, a tab or DEL get 405 and leave nothing; the bundle holds no such name"

# A new feedPort moves nginx and the launcher together: uploads work on the new port.
cat >$tmp/configA2.xml <<EOF
<SecurityConfiguration version="2">
<AgentConfiguration feedPort="4124"><UpdateSource url="${source_of[A]}" priority="1"/></AgentConfiguration>
</SecurityConfiguration>
EOF
agent_apply $tmp/configA2.xml || fail "A's configuration with feedPort 4124"
wait_for 150 sh -c "ip netns exec $ns_f ss -ltnH | grep -q ':4124 '" || fail "A's relay does not listen on 4124"
within 60 put_lands port.bin 4124 || fail "an upload to the new port does not land"
an ss -ltnH | grep -q '127.0.0.1:4125 ' || fail "the launcher does not listen on 4125"
! an ss -ltnH | grep -qE ':412[23] ' || fail "the old ports are still open"
echo "ok: feedPort 4124: nginx on 4124, the launcher on 4125, an upload lands"

stop_all
for who in A B; do
	use $who
	an ss -ltnH | grep -q ':412[24] ' && fail "the relay port of $who is still open"
	[[ ! -e $tmp/$who/wd/relay/nginx.pid ]] || fail "nginx's pid file of $who is left"
	for p in $(ip netns pids $e2e_ns); do
		! tr '\0' ' ' </proc/$p/cmdline 2>/dev/null | grep -qE 'nginx|qvvp' || fail "left in $who's namespace: $p"
	done
done
echo "ok: both agents stop; no nginx or qvvp left, no relay port open, no pid file left"

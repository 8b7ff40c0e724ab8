#!/bin/bash
# The diagnostic package of the agent daemon beside qva_filter. qva_control --diag starts it, curl
# fetches it with the agent's own credentials, and unzip, zipinfo, openssl, xmllint and qvc check it:
# the filter configuration and the database key only enveloped to the support certificate, the
# module's state from the running filter (its connection list holding a connection from the peer that
# ss shows), no secret of a configuration that is only signed (harden password, proxy account, SSL
# pass phrase and key data) in the stored configuration or anywhere in the package, as it is, Base64-decoded
# or with its PKCS#7 opened, a note in place of a log over the size limit, a second request refused while one runs,
# the package gone after the fetch. A package in a full file system is reported failed and never served, and a round of
# the interface watcher removes packages older than 4 hours. A user's link to a root-only file and a FIFO in the
# crash folder are neither read through nor waited on.
# usage: agent_diag.sh QV_AGENT QVA_FILTER QVC QVFC QVM_STANDIN SEALED_KEY_PROBE QVA_CONTROL SUPPORT_KEY
AGENT=$(realpath $1) QVA_FILTER=$(realpath $2) QVC=$(realpath $3) QVFC=$(realpath $4) STANDIN=$(realpath $5)
KEY_PROBE=$(realpath $6) CONTROL=$(realpath $7) SUPPORT_KEY=$(realpath $8)
source "$(dirname "$0")/lib.sh"
source "$(dirname "$0")/agent_lib.sh"
e2e_need ip iptables curl openssl sqlite3 unzip zipinfo xmllint unshare nsenter python3 socat ss setpriv mkfifo
fail() {
	agent_failed "$*" 20
	echo "--- answer"; head -c 2000 $tmp/answer 2>/dev/null; echo
	exit 1
}

e2e_pair 35
e2e_start_filter
agent_material
cp "$(dirname $AGENT)/qva-state-capture.sh" $tmp/bin/
printf '%s\n' '<SecurityConfiguration version="1">' '<AgentConfiguration heartbeatSeconds="60"/>' \
	'<PacketFilters><PacketFilter id="11" name="Deny 7400" action="2" priority="3" direction="1">' \
	'<Destination port="7400"/><Flags protocol="6" frameType="IP"/></PacketFilter></PacketFilters>' \
	'<StatefulFilters><StatefulFilter id="21" name="TCP" EnableTCPStatefulInspection="true"/></StatefulFilters>' \
	'<SecurityProfile><PacketFilterAssignments><Assignment allInterfaces="true" filterId="11"/></PacketFilterAssignments>' \
	'<StatefulFilterAssignments><Assignment allInterfaces="true" filterId="21"/></StatefulFilterAssignments></SecurityProfile>' \
	'</SecurityConfiguration>' >$tmp/config.xml

# Unclaimed packages of 5 and 3 hours: the watcher's first round (1 s after start) removes the old ones.
mkdir -p -m 700 $agent_wd/diag $agent_wd/log
for f in 1000000001.zip 1000000002.tmp 1000000003.zip 1000000004.tmp; do : >$agent_wd/diag/$f; done
touch -d "5 hours ago" $agent_wd/diag/1000000001.zip $agent_wd/diag/1000000002.tmp
touch -d "3 hours ago" $agent_wd/diag/1000000003.zip $agent_wd/diag/1000000004.tmp
# A large log beside the agent keeps the package busy for a while (its compression comes last).
head -c 16000000 /dev/urandom >$agent_wd/log/big.log
# A sparse log over qva_control's 256 MiB limit: the package holds a note in its place.
truncate -s 300M $agent_wd/log/huge.log

# A host crash as kdump-tools keeps it, in a folder the user nobody may write (as crash folders often
# are); the agent sees it through an /etc/default of its own mount namespace. nobody put at the
# crash's log a link to a root-only file, and puts a FIFO at the dump's name once the agent has
# recorded the crash: the package holds neither the root file's bytes nor waits on the FIFO.
chmod 0711 $tmp
chmod 0700 $agent_wd
mkdir -p -m 0700 $tmp/secret
crash_secret="root only: crash $RANDOM$RANDOM"
echo "$crash_secret" >$tmp/secret/f
chmod 0600 $tmp/secret/f
stamp=$(date +%Y%m%d%H%M)
mkdir -p -m 1777 $tmp/crash
as_nobody() { setpriv --reuid=65534 --regid=65534 --clear-groups "$@"; }
as_nobody sh -c "mkdir $tmp/crash/$stamp && echo dump >$tmp/crash/$stamp/dump.$stamp &&
	ln -s $tmp/secret/f $tmp/crash/$stamp/dmesg.$stamp" || fail "the user's crash folder"
mkdir $tmp/default
cp -a /etc/default/. $tmp/default/
printf 'USE_KDUMP=1\nKDUMP_COREDIR=%s\n' $tmp/crash >$tmp/default/kdump-tools
plain_an=$(declare -f an)
an() {
	unshare -m --propagation private bash -c 'mount --bind "$0" /etc/default && exec ip netns exec "$@"' \
		$tmp/default ${e2e_ns:-$ns_f} "$@"
}
agent_start || fail "the daemon did not start"
eval "$plain_an"
wait_for 300 grep -qF "dmesg.$stamp" $agent_wd/diag/lastCrash.ini || fail "the crash was not recorded"
as_nobody sh -c "rm $tmp/crash/$stamp/dump.$stamp && mkfifo $tmp/crash/$stamp/dump.$stamp" ||
	fail "the user's FIFO"
wait_for 100 sh -c "! test -e $agent_wd/diag/1000000001.zip" || fail "a package of 5 hours stays"
[[ ! -e $agent_wd/diag/1000000002.tmp && -e $agent_wd/diag/1000000003.zip && -e $agent_wd/diag/1000000004.tmp ]] ||
	fail "clean-up: $(ls $agent_wd/diag)"
echo "ok: a round removes the packages of 5 hours and keeps those of 3"
agent_activate || fail "activation"
agent_apply $tmp/config.xml || fail "the configuration through the command session"
# The next one only signed, not enveloped, with secrets in it: what it holds is readable by anyone who
# decodes the message.
secrets=(HardenPw-61b ProxyPw-61b PassPhrase-61b S2V5RGF0YS02MWI)
sed -e 's/version="1"/version="2"/' \
	-e 's|<AgentConfiguration heartbeatSeconds="60"/>|<AgentConfiguration heartbeatSeconds="60" hardenPassword="HardenPw-61b"><UpdateProxy id="1" name="p" host="proxy.invalid" port="3128" user="u" password="ProxyPw-61b"/></AgentConfiguration><SSLCredentials><SSLCredential id="71" name="k" type="PEM" passPhrase="PassPhrase-61b" data="S2V5RGF0YS02MWI="/></SSLCredentials>|' \
	$tmp/config.xml >$tmp/secret.xml
# Everything a file shows: itself, each long Base64 run in it decoded, and the content of each PKCS#7
# signed message among those.
decoded() {
	local f
	for f in "$@"; do
		cat "$f"
		{ grep -aoE '[A-Za-z0-9+/=]{64,}' "$f" || true; } | while read -r b; do
			printf '%s' "$b" | base64 -d >$tmp/run.der 2>/dev/null
			cat $tmp/run.der
			openssl cms -verify -noverify -binary -inform DER -in $tmp/run.der 2>/dev/null || true
		done
	done
}
shows_secret() { # FILE...: the secrets found
	decoded "$@" >$tmp/decoded.bin
	for s in "${secrets[@]}"; do grep -aqF "$s" $tmp/decoded.bin && echo "$s"; done
	true
}
agent_apply $tmp/secret.xml signed || fail "the signed-only configuration"
[[ $(shows_secret $tmp/secret.signed | wc -l) == ${#secrets[@]} ]] || fail "the check does not see the secrets as sent"
found=$(shows_secret $agent_wd/$agent_name.config)
[[ -z $found ]] || fail "the stored configuration shows: $found"
grep -q "^<SealedSecurityConfiguration>" $agent_wd/$agent_name.config || fail "the stored configuration is not sealed"
echo "ok: a signed-only configuration with secrets is stored sealed: none of them decoded from the file"

# A connection from the peer through the filter that stays open while the package is made.
e2e_bg $ns_f socat TCP-LISTEN:7410,reuseaddr SYSTEM:"sleep 600"
wait_for 50 sh -c "ip netns exec $ns_f ss -ltnH | grep -q ':7410 '" || fail "no listener on 7410"
e2e_bg $ns_p sh -c "sleep 600 | socat - TCP:$ip_f:7410,connect-timeout=3"
wait_for 50 sh -c "ip netns exec $ns_f ss -tnH state established '( sport = :7410 )' | grep -q ." ||
	fail "no connection to 7410"
peer=$(nf ss -tnH state established '( sport = :7410 )' | awk '{print $4}')
[[ $peer == $ip_p:* ]] || fail "the connection's peer: $peer"
echo "ok: a connection $ip_f:7410 <- $peer through the filter"

control() { nf $CONTROL -c $agent_wd/$agent_name.crt -g https://127.0.0.1:4118/ "$@" </dev/null 2>&1; }
# Two requests at once: one starts the package, the other is refused with its token. A loaded
# machine may start the second only once the first package is made (a token is the second its
# package was begun, the package's time the second it was done): then both are taken, rightly, and
# the pair is tried again. Two taken while the first was still being made is the fault.
for try in 1 2 3 4 5; do
	control --diag >$tmp/diag1.out & first=$!
	control --diag >$tmp/diag2.out & second=$!
	wait $first || true
	wait $second || true
	token=$(cat $tmp/diag1.out $tmp/diag2.out | sed -n 's/^\t\([0-9]*\)\.zip$/\1/p' | sort -n)
	(($(printf '%s\n' "$token" | grep -c .) == 2 && try < 5)) || break
	set -- $token
	wait_for 600 test -e $agent_wd/diag/$1.zip || fail "package $1 was not made"
	(($(stat -c %Y $agent_wd/diag/$1.zip) <= $2)) ||
		fail "package $2 was begun while $1 was being made: $(cat $tmp/diag1.out $tmp/diag2.out)"
	wait_for 600 test -e $agent_wd/diag/$2.zip || fail "package $2 was not made"
	echo "note: package $1 was made before the second request came (try $try)"
	rm -f $agent_wd/diag/$1.zip $agent_wd/diag/$2.zip
done
[[ $(printf '%s\n' "$token" | grep -c .) == 1 ]] || fail "tokens: $(cat $tmp/diag1.out $tmp/diag2.out)"
grep -q "Diagnostic generation in progress for token $token" $tmp/diag1.out $tmp/diag2.out ||
	fail "the other request: $(cat $tmp/diag1.out $tmp/diag2.out)"
echo "ok: qva_control --diag gives token $token; a second request while it runs is refused with it"

fetch() { agent_curl agent GET "GetDiagnostic?token=$token"; }
# made: fetch's status once the agent no longer answers 503 (the package is being made), asked again
# every half second, 600 times at most.
made() {
	local code i
	for ((i = 0; i < 600; i++)); do
		code=$(fetch)
		[[ $code == 503 ]] || break
		sleep 0.5
	done
	echo $code
}
code=$(made)
[[ $code == 200 ]] || fail "fetch answered $code"
zip=$tmp/package.zip
mv $tmp/answer $zip
[[ ! -e $agent_wd/diag/$token.zip && ! -e $agent_wd/diag/$token.tmp ]] || fail "the package stays after the fetch"
unzip -tq $zip >$tmp/unzip.log || { cat $tmp/unzip.log; fail "unzip -t"; }
echo "ok: the package is fetched with curl, passes unzip -t and is gone from the agent"
through=$(python3 -c '
import sys, zipfile
z = zipfile.ZipFile(sys.argv[1])
print(" ".join(n for n in z.namelist() if sys.argv[2].encode() in z.read(n)))' $zip "$crash_secret") ||
	fail "python's zipfile does not read the package"
[[ -z $through ]] || fail "the root-only file behind the user's link in the crash folder is in the package: $through"
echo "ok: beside a user's link to a root-only file and a FIFO in the crash folder, the package is made without either"

zipinfo -v $zip >$tmp/zipinfo.txt
origin="file system or operating system of origin:"
[[ $(grep -c "$origin      Unix" $tmp/zipinfo.txt) -gt 5 && \
	$(grep -c "$origin      Unix" $tmp/zipinfo.txt) == $(grep -c "$origin" $tmp/zipinfo.txt) ]] || fail "an entry not from Unix"
type_of() { zipinfo -v $zip "$1" | sed -n 's/^ *apparent file type: *//p'; }
[[ $(type_of Agent/$agent_name.ini) == text ]] || fail "the settings are not text"
[[ $(type_of Agent/RunningProcesses.xml) == text ]] || fail "the process list is not text"
[[ $(type_of Agent/config.p7) == binary ]] || fail "config.p7 is not binary"
[[ $(type_of Agent/Linux/big.log) == binary ]] || fail "the log is not binary"
zipinfo -v $zip Agent/Linux/huge.log | grep -q "Content too large" || fail "no note on the log over the limit"
[[ $(type_of Agent/Linux/huge.log) == text ]] || fail "the note is not text"
mode=$(stat -c %a $agent_wd/$agent_name.db)
zipinfo -v $zip Agent/$agent_name.db | grep -q "Unix file attributes (100$mode octal)" || fail "the database's mode"
echo "ok: zipinfo shows Unix, the text flag on text entries only, file modes, \"Content too large\" on a log of 300 MiB"

mkdir $tmp/x && (cd $tmp/x && unzip -q $zip)
openssl smime -decrypt -binary -inform DER -in $tmp/x/Agent/config.p7 -inkey $SUPPORT_KEY -out $tmp/filter.xml ||
	fail "config.p7 does not open with the support key"
xmllint --noout $tmp/filter.xml || fail "the filter XML"
$QVC -r -c $tmp/filter.xml -o $tmp/filter.bin >$tmp/qvc.log 2>&1 || { cat $tmp/qvc.log; fail "qvc"; }
grep -q 7400 $tmp/filter.xml || fail "the deny rule is not in the filter XML"
echo "ok: config.p7 opens with the support key into XML that xmllint and qvc take"

found=$(shows_secret $(find $tmp/x -type f) $tmp/filter.xml)
[[ -z $found ]] || fail "the package shows: $found"
echo "ok: no secret of the signed-only configuration in any entry, Base64 and PKCS#7 decoded, nor in config.p7 opened"

key=$(agent_db_key)
[[ -n $key ]] || fail "no database key"
! grep -rqF "$key" $tmp/x || fail "the key is in the package"
[[ $(openssl smime -decrypt -binary -inform PEM -in $tmp/x/Agent/db_info.txt -inkey $SUPPORT_KEY) == "$key" ]] ||
	fail "db_info.txt does not open to the key"
echo "ok: the database key is in the package only enveloped to the support certificate"

lines=$(wc -l <$tmp/x/Agent/qva_variables.txt)
[[ $lines == 97 ]] || fail "qva_variables.txt: $lines lines"
[[ -s $tmp/x/Agent/qva_stats.txt ]] || fail "module dumps: $(ls $tmp/x/Agent)"
# The connection list holds the open connection as ss shows it; the blacklist follows it.
[[ -e $tmp/x/Agent/qva_conn_track.txt ]] || fail "no qva_conn_track.txt: $(ls $tmp/x/Agent)"
grep -q "^TCP Connection Track: [1-9][0-9]* entries" $tmp/x/Agent/qva_conn_track.txt ||
	fail "the connection list: $(cat $tmp/x/Agent/qva_conn_track.txt)"
grep -qF "IPV4 TCP  --> State=" $tmp/x/Agent/qva_conn_track.txt ||
	fail "no IPv4 TCP entry: $(cat $tmp/x/Agent/qva_conn_track.txt)"
grep -F "loc=[$ip_f:7410] --> rem=[$peer]" $tmp/x/Agent/qva_conn_track.txt | grep -q "^IPV4 TCP  " ||
	fail "the connection $ip_f:7410 <- $peer is not listed: $(cat $tmp/x/Agent/qva_conn_track.txt)"
grep -q "^QVA_BLACKLIST_IPv4 count=" $tmp/x/Agent/qva_blacklist.txt || fail "no qva_blacklist.txt"
[[ -s $tmp/x/Agent/Linux/qva-state-capture-output.txt ]] || fail "no state capture"
xmllint --noout $tmp/x/Agent/RunningProcesses.xml || fail "RunningProcesses.xml"
echo "ok: qva_stats.txt, qva_variables.txt (97 lines), qva_conn_track.txt (the open connection) and qva_blacklist.txt from the running filter, the processes, the state capture"
unzip -p $zip Agent/Linux/huge.log | grep -q "^File 'Agent/Linux/huge.log' is too large (314572800 bytes)" ||
	fail "the note: $(unzip -p $zip Agent/Linux/huge.log)"
rm -rf $tmp/x $zip $agent_wd/log/big.log $agent_wd/log/huge.log

# The same agent over a diagnostic directory on a small, nearly full tmpfs of its own.
agent_stop || fail "the daemon did not stop"
nf unshare -m --propagation private sh -c "mount -t tmpfs -o size=256k tmpfs $agent_wd/diag &&
	head -c 253952 /dev/zero >$agent_wd/diag/fill &&
	exec env QVA_DEVDIR=$tmp $tmp/bin/$agent_name -w $agent_wd -p 4118 -c $QVC" </dev/null >>$tmp/agent.out 2>&1 ||
	fail "the daemon over the tmpfs: $(tail -n 5 $tmp/agent.out)"
wait_for 300 agent_alive || fail "the daemon did not start over the tmpfs"
wait_for 300 sh -c "ip netns exec $ns_f ss -ltnH | grep -q ':4118 '"
out=$(control --diag) || fail "qva_control --diag over the full tmpfs: $out"
token=$(printf '%s\n' "$out" | sed -n 's/^\t\([0-9]*\)\.zip$/\1/p')
code=$(made)
[[ $code == 500 ]] || fail "a package in a full file system answered $code"
inside=$(nsenter -t $(agent_pid) -m ls $agent_wd/diag)
[[ $inside == fill ]] || fail "left in the full diagnostic directory: $inside"
echo "ok: a package that cannot be written answers 500 and leaves nothing behind"

#!/bin/bash
# Signed configurations from a stand-in manager CA reach a running qva_filter through the agent's
# configuration thread: a packet filter that denies a TCP port, the next configuration without it, a
# filter started after the agent, and a request that outlives its wait.
# usage: confthread.sh QVA_FILTER QVC QVFC CONFTHREAD_PROBE
QVA_FILTER=$(realpath $1) QVC=$(realpath $2) QVFC=$(realpath $3) PROBE=$(realpath $4)
source "$(dirname "$0")/lib.sh"
e2e_need ip iptables tcpdump openssl python3
fail() { echo "FAIL: $*"; echo "--- probe"; cat $tmp/err; echo "--- answers"; cat $tmp/out; exit 1; }

e2e_pair 16
wd=$tmp/wd
mkdir -p $wd
cd $tmp
openssl req -x509 -newkey rsa:2048 -nodes -keyout ca.key -out ca.crt -days 2 -subj /CN=manager-ca \
	-addext basicConstraints=critical,CA:TRUE -addext keyUsage=critical,keyCertSign,cRLSign 2>/dev/null
# The manager's signer carries the key usage that marks a configuration signer.
openssl req -newkey rsa:2048 -nodes -keyout signer.key -out signer.csr -subj /CN=manager 2>/dev/null
echo 'extendedKeyUsage=emailProtection,1.3.6.1.4.1.62813.7.1' >signer.ext
openssl x509 -req -in signer.csr -CA ca.crt -CAkey ca.key -CAcreateserial -days 2 -extfile signer.ext \
	-out signer.crt 2>/dev/null
ln -s $PROBE $tmp/confthread_probe

# The compiler as the agent runs it, slowed down while $tmp/slow exists.
cat >$tmp/qvc.sh <<SCRIPT
#!/bin/sh
[ -f $tmp/slow ] && sleep 4
exec $QVC "\$@"
SCRIPT
chmod +x $tmp/qvc.sh

# signed NAME PORT: a configuration that denies inbound TCP to PORT (none for 0), signed as the
# manager signs, in Base64 in NAME.b64.
signed() {
	local filters=
	if [[ $2 != 0 ]]; then
		filters="<PacketFilters><PacketFilter id=\"11\" name=\"Deny $2\" action=\"2\" priority=\"3\" direction=\"1\">
<Destination port=\"$2\"/><Flags protocol=\"6\" frameType=\"IP\"/></PacketFilter></PacketFilters>
<SecurityProfile><PacketFilterAssignments><Assignment allInterfaces=\"true\" filterId=\"11\"/></PacketFilterAssignments></SecurityProfile>"
	fi
	printf '<SecurityConfiguration version="%s">\n<AgentConfiguration heartbeatSeconds="60"/>\n%s\n</SecurityConfiguration>\n' \
		"$1" "$filters" >$1.xml
	openssl smime -sign -binary -nodetach -outform DER -in $1.xml -signer signer.crt -inkey signer.key -out $1.der
	base64 $1.der >$1.b64
}
signed deny 7400
signed open 0
signed again 7400

# The agent, before the filter runs; commands through a pipe, one answer line each.
mkfifo $tmp/in
exec 3<>$tmp/in  # read-write: the open does not wait for the reader
# (not through e2e_bg: a background command of a script reads /dev/null unless it names its input)
ip netns exec $ns_f env QVA_DEVDIR=$tmp $tmp/confthread_probe $wd $tmp/qvc.sh $tmp/ca.crt <$tmp/in >$tmp/out 2>$tmp/err &
pids+=($!)
answers=0
ask() {
	echo "$1" >&3
	answers=$((answers + 1))
	wait_for ${2:-600} sh -c "[ \$(wc -l <$tmp/out) -ge $answers ]" || fail "no answer to '$1'"
	answer=$(sed -n "${answers}p" $tmp/out)
}
count() { grep -c "$1" $tmp/err || true; }

# Listeners on 7400 and 7401 in the filter's namespace; the peer connects.
e2e_listen 7400 7401
connects() { e2e_connects "$@"; }

# (Said as its configuration thread starts: the probe's start and its database's creation took more
# than 30 s at a load of 56 on 8 cores.)
wait_for 300 grep -q '1000|/dev/qva|' $tmp/err || fail "no event 1000 without the filter"
ask "update $tmp/deny.b64"
[[ $answer == "fail: Update failed - check agent events for cause" ]] || fail "update without the filter: $answer"
echo "ok: without the filter: event 1000, the update fails"

# The filter starts late: the configuration thread takes it and applies without a new request.
e2e_start_filter
wait_for 300 grep -q '2000|' $tmp/err || fail "no apply once the filter runs"
wait_for 30 connects 7401 || fail "7401 refused"
e2e_capture $ns_p qvap0 $tmp/peer.pcap tcp port 7400
connects 7400 && fail "7400 let through"
e2e_captured $tmp/peer.pcap 1 "dst port 7400 and tcp[tcpflags] == tcp-syn" || true
sleep 0.5
e2e_capture_stop $tmp/peer.pcap 0
tcpdump -r $tmp/peer.pcap -n 2>/dev/null >$tmp/peer.txt
syns=$(grep -c "$ip_p\.[0-9]* > $ip_f\.7400: Flags \[S\]" $tmp/peer.txt || true)
back=$(grep -c "$ip_f\.7400 >" $tmp/peer.txt || true)
[[ $syns -ge 1 && $back == 0 ]] || { cat $tmp/peer.txt; fail "the peer saw $syns SYNs and $back answers"; }
echo "ok: a filter started late gets the configuration: the peer sees only its $syns SYNs to 7400, 7401 answers"

ask "update $tmp/open.b64"
[[ $answer == ok ]] || fail "update open: $answer"
wait_for 30 connects 7400 || fail "7400 still denied"
told=$(count 'told: CAntiMalware')
echo "ok: the next configuration without the filter lets 7400 through"

# A requester that waits one second while the compiler takes four: "Operation timed out", event 5002,
# and the configuration is still applied later, and the threads are told then.
ask "set ConfigurationUpdateWaitInSec 1"
touch $tmp/slow
applied=$(count '2000|')
sleep 2.5
ask "update $tmp/again.b64"
[[ $answer == "fail: Operation timed out" ]] || fail "slow update: $answer"
grep -q '5002|' $tmp/err || fail "no event 5002"
wait_for 150 sh -c "[ \$(grep -c '2000|' $tmp/err) -gt $applied ]" || fail "the late request was not applied"
wait_for 50 sh -c "[ \$(grep -c 'told: CAntiMalware' $tmp/err) -gt $told ]" || fail "nobody was told of the late apply"
connects 7400 && fail "7400 let through after the late apply"
ask digest
[[ $answer == $(openssl dgst -sha256 -r again.xml | cut -c1-64) ]] || fail "digest $answer"
echo "ok: 'Operation timed out' and 5002 after 1 s; the configuration is applied later and the threads are told"
echo quit >&3

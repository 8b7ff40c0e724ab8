# Shared by the end-to-end scripts. Usage in a script:
#   QVA_FILTER=... QVC=... QVFC=... ; source "$(dirname "$0")/lib.sh"
#   e2e_need ip iptables ...          # skips (77) without root or a tool
#   e2e_pair 9                        # namespaces $ns_f (198.18.9.1) and $ns_p (198.18.9.2) over a veth
#   e2e_scapy 9,6 quiet               # skips (77) without scapy under $PY; e2e_pair 9, e2e_pair6 9, and
#                                     # the peer's kernel resets held back (e2e_hold_resets -A np)
#   e2e_start_filter                  # qva_filter --hooks nfqueue in $ns_f, devices in $tmp; its pid in
#                                     # $e2e_filter_pid, its inbound chain $e2e_chain_in
#                                     # (in $e2e_ns with devices in $e2e_dev when a script sets them:
#                                     # a filter in each namespace)
#   e2e_load file.xml                 # compile with qvc and install with qvfc -l (e2e_install: the latter)
#   e2e_up 9,6 file.xml               # e2e_pair 9 (with e2e_pair6 for ",6"), e2e_start_filter, e2e_load
#   e2e_stateful_doc A=1 <lines >f.xml # a document with stateful inspection, setting A, the lines
#   e2e_deny_udp 7200 >deny.xml       # a configuration that denies UDP to a port coming in
#   e2e_second_filter                 # a second qva_filter started beside the first; $e2e_second_rc
#   e2e_bg $ns_p tcpdump ...          # a background command in a namespace; its pid in $e2e_pid
#   e2e_capture $ns_p qvap0 f.pcap tcp # a tcpdump capture that has started, written packet by packet;
#   e2e_capture_stop f.pcap 4 FILTER   # ended once it holds 4 packets matching FILTER
#   e2e_nginx 'gzip on;' ...          # nginx-light in $ns_p on $ip_p:80 serving $tmp/www
#   e2e_tls_session DIR CONF ...      # a captured openssl s_server/s_client session over the pair
#   e2e_ssl_answerer                  # TLS material and the SSL answerer of the threaded tests
#   e2e_count_stop PID...             # counting listeners ended once the filter has judged all queued
#   e2e_listening $ns_f tcp 7101 7102 # waits until the ports listen (udp: are bound) in a namespace
#   e2e_check TEXT COMMAND...         # ok/FAIL lines, failures counted in $e2e_failures
#   wait_for TENTHS COMMAND...        # polls until COMMAND succeeds, bounded by the clock; says so
#   within SECONDS COMMAND...         # when it runs out (see below)
# Everything made here is removed by the EXIT trap. A command that fails where set -e ends the script
# says so (its status, the command, where), so that no test ends without a word.
set -eE
e2e_errexit() {
	local rc=$1 command=$2 i frames=
	[[ $- == *e* ]] || return 0 # set +e, a command substitution: nothing ends here
	for ((i = 1; i < ${#FUNCNAME[@]}; i++)); do
		frames+="${frames:+ < }${BASH_SOURCE[i]##*/}:${BASH_LINENO[i - 1]}"
		[[ ${FUNCNAME[i]} == main ]] || frames+=" (${FUNCNAME[i]})"
	done
	printf 'FAIL: status %s of "%s" at %s\n' $rc "$command" "$frames" >&2
}
trap 'e2e_errexit $? "$BASH_COMMAND"' ERR
pids=()
namespaces=()
tmp=$(mktemp -d)
# python3 is the system's (which has the modules the scripts use), also where a version manager's
# shim comes first on PATH: a shim is a shell script that starts several processes before python
# does, and on a loaded machine that took 4-22 s, past the waits for the listeners the scripts start.
if [[ -x /usr/bin/python3 && $(command -v python3) != /usr/bin/python3 ]]; then
	mkdir $tmp/.bin
	ln -s /usr/bin/python3 $tmp/.bin/python3
	PATH=$tmp/.bin:$PATH
fi
# e2e_ours PID: whether PID is a live process of this script: a child of this shell, or one that runs
# in a namespace the script made. A pid recorded here may have ended long ago and been given to
# another test's process (tests run side by side), which a signal must not reach.
e2e_ours() {
	local stat ns own
	read -r stat 2>/dev/null </proc/$1/stat || return 1
	# "pid (comm) state ppid ...", where comm may hold spaces and parentheses
	stat=${stat##*) }
	stat=${stat#* }
	[[ ${stat%% *} == $$ ]] && return 0
	ns=$(stat -L -c %i /proc/$1/ns/net 2>/dev/null) || return 1
	for own in "${namespaces[@]}"; do
		[[ $(stat -L -c %i /run/netns/$own 2>/dev/null) == "$ns" ]] && return 0
	done
	return 1
}
# e2e_kill SIGNAL PID...: the signal to those of the PIDs that are still this script's (e2e_ours).
e2e_kill() {
	local sig=$1 p
	shift
	for p; do
		! e2e_ours $p || kill -$sig $p 2>/dev/null || true
	done
}
e2e_cleanup() {
	set +e
	{
		e2e_kill KILL "${pids[@]}"
		for p in "${pids[@]}"; do wait $p; done
	} 2>/dev/null
	# Whatever still runs inside our namespaces (children of the commands above) goes with them.
	for n in "${namespaces[@]}"; do
		for p in $(ip netns pids $n 2>/dev/null); do kill -9 $p 2>/dev/null; done
		ip netns del $n 2>/dev/null
	done
	rm -rf "$tmp"
}
trap e2e_cleanup EXIT
# A script that runs past its time-out is ended by ctest with SIGKILL, which no trap sees, and ctest
# ends only the script's descendants: an agent (a daemon) or a filter would run on in the script's
# namespace for good, taking the time of the tests after it, and on a loaded machine, where time-outs
# happen, each one made the next more likely. A watcher in a session of its own waits for the script
# to end; where a namespace named for its pid is still there, the EXIT trap did not run (or did not
# finish): it ends what runs in those namespaces and removes them, the agent's files in /var named for
# the script's pid, and $tmp (mounts made below it first; the removal stays on its file system).
e2e_reaper() { # e2e_reaper PID TMP
	local n p left=
	tail --pid=$1 -f /dev/null
	for n in /run/netns/*-$1; do
		[[ -e $n ]] || continue
		left=1
		for p in $(ip netns pids ${n##*/}); do kill -9 $p; done
		ip netns del ${n##*/}
	done
	[[ -n $left ]] || return 0
	rm -rf /var/run/qvd$1.pid /var/log/qvd$1 /etc/netns/*-$1
	awk -v d="$2/" 'index($2, d) == 1 { print $2 }' /proc/mounts | sort -r | xargs -r -n 1 umount -l
	rm -rf --one-file-system $2
}
(setsid bash -c "$(declare -f e2e_reaper); e2e_reaper $$ $tmp" </dev/null >/dev/null 2>&1 &)

# wait_for TENTHS COMMAND...: polls COMMAND (every 0.1 s, or every $e2e_poll seconds) until it
# succeeds, for up to TENTHS tenths of a second on an idle machine. The bound is the clock's, not a
# count of polls (a poll that itself takes seconds on a loaded machine, such as a query of an agent's
# database, made a count last many times as long, past the test's timeout): e2e_slack (3) times the
# time named, as a machine running ten tests at once does everything that much slower; then one try
# more. A wait that runs out says so on standard error (which wait, from where, after how long) and
# returns 1, so that no wait ends a script under set -e without a word; a caller with more to tell
# adds its state. With e2e_quiet set, a wait whose running out is a normal outcome says nothing.
# (Its variables have names of their own: the command polled sees the caller's.)
wait_for() {
	local __wf_tenths=$(($1 * ${e2e_slack:-3})) __wf_start=${EPOCHREALTIME/./} __wf_i __wf_at=
	shift
	while ((${EPOCHREALTIME/./} - __wf_start < __wf_tenths * 100000)); do
		"$@" && return 0
		sleep ${e2e_poll:-0.1}
	done
	"$@" && return 0
	[[ -z ${e2e_quiet:-} ]] || return 1
	# where it was called from: the innermost frame first (a function of a library, then its caller)
	for ((__wf_i = 1; __wf_i < ${#FUNCNAME[@]}; __wf_i++)); do
		[[ ${FUNCNAME[__wf_i]} == within ]] && continue
		__wf_at+="${__wf_at:+ < }${BASH_SOURCE[__wf_i]##*/}:${BASH_LINENO[__wf_i - 1]}"
		[[ ${FUNCNAME[__wf_i]} == main ]] || __wf_at+=" (${FUNCNAME[__wf_i]})"
	done
	__wf_i=$(((${EPOCHREALTIME/./} - __wf_start) / 100000))
	printf 'wait ran out after %d.%d s (bound %d.%d s): %s; at %s\n' $((__wf_i / 10)) $((__wf_i % 10)) \
		$((__wf_tenths / 10)) $((__wf_tenths % 10)) "$*" "$__wf_at" >&2
	return 1
}

# within SECONDS COMMAND...: a wait for up to SECONDS of the clock, as they are (the caller's budget
# for a loaded machine), polling every half second: for commands that cost something, such as a
# query of an agent's encrypted database.
within() {
	local __wf_seconds=$1
	shift
	e2e_slack=1 e2e_poll=0.5 wait_for $((__wf_seconds * 10)) "$@"
}

e2e_need() {
	if [[ $(id -u) -ne 0 ]]; then
		echo "SKIP: needs root for network namespaces"
		exit 77
	fi
	for tool in "$@"; do
		command -v $tool >/dev/null || { echo "SKIP: no $tool"; exit 77; }
	done
}

nf() { ip netns exec $ns_f "$@"; }
np() { ip netns exec $ns_p "$@"; }

# Runs a command in the background in namespace $1. `ip netns exec` execs it, so $e2e_pid is the
# command itself (a backgrounded shell function would leave a subshell's pid that kill and wait miss).
e2e_bg() {
	local ns=$1; shift
	ip netns exec $ns "$@" &
	e2e_pid=$!
	pids+=($e2e_pid)
}

# A capture by tcpdump in namespace NS on IFACE into FILE (its messages in FILE.err), returning once
# it listens; its pid in $e2e_capture_pid. Each packet is handed over and written at once: without
# --immediate-mode libpcap leaves packets in the kernel's ring until a block fills or a second
# passes, and an interrupt before then ends tcpdump with none of them written.
e2e_capture() { # e2e_capture NS IFACE FILE [FILTER...]
	local ns=$1 ifc=$2 file=$3
	shift 3
	e2e_bg $ns tcpdump -i $ifc -n -U --immediate-mode -w $file "$@" 2>$file.err
	e2e_capture_pid=$e2e_pid
	wait_for 300 grep -q "listening on" $file.err
}

# Ends the capture of e2e_capture once FILE holds at least N packets that match FILTER (up to 10 s:
# tcpdump may lag behind on a loaded machine), and waits for tcpdump to close the file.
e2e_capture_stop() { # e2e_capture_stop FILE N [FILTER]
	e2e_captured "$@" || true
	kill -INT $e2e_capture_pid
	wait $e2e_capture_pid 2>/dev/null || true
}
# e2e_captured FILE N [FILTER]: waits (10 s, more on a loaded machine) until a capture being written
# holds at least N packets that match FILTER. tcpdump writes in order, so what came before them is in
# too; what it has not written when interrupted is lost.
e2e_captured() {
	wait_for 100 sh -c "[ \$(tcpdump -r $1 -n '${3:-}' 2>/dev/null | wc -l) -ge $2 ]"
}

# A namespace of a name that carries this script's pid. One of that name already there was left by an
# earlier script of the same pid that could not clean up (a test killed at its timeout): what runs in
# it is no one's any more, and it goes first.
e2e_netns_add() {
	if ip netns pids $1 >/dev/null 2>&1; then
		echo "note: namespace $1 left by an earlier script of pid $$: removed" >&2
		for p in $(ip netns pids $1); do kill -9 $p 2>/dev/null || true; done
		ip netns del $1
	fi
	ip netns add $1
}

# Two namespaces joined by a veth pair: qvaf0 198.18.$1.1/24 in $ns_f, qvap0 198.18.$1.2/24 in $ns_p.
e2e_pair() {
	local net=$1
	ns_f=qvef-$$ ns_p=qvep-$$
	ip_f=198.18.$net.1 ip_p=198.18.$net.2
	namespaces+=($ns_f $ns_p)
	e2e_netns_add $ns_f
	e2e_netns_add $ns_p
	ip link add qvaf0 netns $ns_f type veth peer name qvap0 netns $ns_p
	nf ip addr add $ip_f/24 dev qvaf0
	np ip addr add $ip_p/24 dev qvap0
	nf ip link set qvaf0 up
	np ip link set qvap0 up
	nf ip link set lo up
	np ip link set lo up
}

# IPv6 on the pair of e2e_pair: $ip6_f fd00:$1::1 on qvaf0, $ip6_p fd00:$1::2 on qvap0; skips (77)
# where the kernel has no IPv6.
e2e_pair6() {
	[[ -e /proc/net/if_inet6 ]] || { echo "SKIP: no IPv6 in this kernel"; exit 77; }
	ip6_f=fd00:$1::1 ip6_p=fd00:$1::2
	nf ip -6 addr add $ip6_f/64 dev qvaf0 nodad
	np ip -6 addr add $ip6_p/64 dev qvap0 nodad
}

# e2e_scapy [NET[,6] [quiet]]: the set-up of a test whose peer speaks through scapy. Skips (77) where
# the system's python3 ($PY, set here) has no scapy. With NET, the namespaces of e2e_pair NET (and its
# IPv6, e2e_pair6, with ",6"); with quiet besides, the peer's kernel sends no TCP resets
# (e2e_hold_resets): it knows nothing of the connections scapy plays and would reset them.
e2e_scapy() {
	PY=/usr/bin/python3
	$PY -c 'import scapy' 2>/dev/null || { echo "SKIP: no scapy under $PY"; exit 77; }
	[[ -n ${1:-} ]] || return 0
	e2e_pair ${1%,6}
	[[ $1 != *,6 ]] || e2e_pair6 ${1%,6}
	[[ ${2:-} != quiet ]] || e2e_hold_resets -A np
}

# e2e_hold_resets -A|-D NS...: adds (-A) or removes (-D) the rule that keeps the kernel of each
# namespace named (nf, np) from sending TCP resets, over IPv4 and, once e2e_pair6 ran, IPv6.
e2e_hold_resets() {
	local op=$1 n
	shift
	for n; do
		$n iptables -w $op OUTPUT -p tcp --tcp-flags RST RST -j DROP
		[[ -z ${ip6_p:-} ]] || $n ip6tables -w $op OUTPUT -p tcp --tcp-flags RST RST -j DROP
	done
}

# qva_filter with the nfqueue hooks in $ns_f (or $e2e_ns); its devices are sockets in $tmp (or $e2e_dev).
e2e_start_filter() {
	local ns=${e2e_ns:-$ns_f} dev=${e2e_dev:-$tmp}
	e2e_bg $ns env QVA_DEVDIR=$dev $QVA_FILTER --hooks nfqueue "$@" >$dev/host.log 2>&1
	# The filter's chains carry its pid.
	e2e_filter_pid=$e2e_pid e2e_chain_in=QVA_FILTER_IN_$e2e_pid
	# Its device comes after its hooks stand, which takes processes of the tables' tools: they took
	# more than 30 s on two cores shared with the whole suite and a machine at a load of 50, and 70 s for
	# the chain beside a load of 40 on eight cores, the device already there.
	if ! wait_for 200 test -S $dev/qva ||
		! wait_for 300 sh -c "ip netns exec $ns iptables -w -t mangle -S PREROUTING | grep -q -- '-j $e2e_chain_in\$'"; then
		{ echo "the filter $e2e_filter_pid (running: $(kill -0 $e2e_filter_pid 2>/dev/null && echo yes || echo no)) said:"
			tail -n 20 $dev/host.log; } >&2
		return 1
	fi
}

# Whether the filter has given its verdict on every packet handed to it: none waits in the netfilter
# queues of $e2e_ns (or $ns_f). A datagram it let through is then in its socket already.
e2e_judged() {
	ip netns exec ${e2e_ns:-$ns_f} awk '$3 != 0 { waiting = 1 } END { exit waiting }' \
		/proc/net/netfilter/nfnetlink_queue 2>/dev/null
}

# e2e_count_stop PID...: ends the counting listeners ($PROBE count) once the datagrams sent to them
# are judged, not after a fixed time (the filter's verdicts lag on a loaded machine), and waits for
# them to print their counts. A listener that has ended already (its own time limit) is passed over.
e2e_count_stop() {
	e2e_quiet=1 wait_for 100 e2e_judged || echo "note: packets still wait in the filter's queues" >&2
	e2e_kill TERM "$@"
	wait "$@" || true
}

# Datagrams from the peer: N to each of $ip_f's UDP ports P1 and P2, taken by listeners there;
# what each received ends in $e2e_got1 and $e2e_got2.
e2e_udp_counts() { # e2e_udp_counts P1 P2 N
	local l1 l2 i
	e2e_bg $ns_f $PROBE count $1 >$tmp/got1.count 2>$tmp/got1.err
	l1=$e2e_pid
	e2e_bg $ns_f $PROBE count $2 >$tmp/got2.count 2>$tmp/got2.err
	l2=$e2e_pid
	wait_for 50 grep -q listening $tmp/got1.err
	wait_for 50 grep -q listening $tmp/got2.err
	for ((i = 1; i <= $3; i++)); do
		echo "datagram $i" | np socat -u - UDP:$ip_f:$1
		echo "datagram $i" | np socat -u - UDP:$ip_f:$2
	done
	e2e_count_stop $l1 $l2
	e2e_got1=$(cat $tmp/got1.count) e2e_got2=$(cat $tmp/got2.count)
}

# Compiles a plain configuration document and installs it. A new configuration is refused within a
# second of the previous one, so a refused install is retried for a few seconds.
e2e_load() {
	local xml=$1 bin=$tmp/$(basename "$1" .xml).bin
	$QVC -r -c "$xml" -o "$bin" >$tmp/qvc.log 2>&1 || { cat $tmp/qvc.log; return 1; }
	e2e_install "$bin"
}
# e2e_install BIN: the install of e2e_load, of a configuration compiled before.
e2e_install() {
	local bin=$1 i
	for ((i = 0; i < 30; i++)); do
		QVA_DEVDIR=${e2e_dev:-$tmp} $QVFC -l "$bin" >$tmp/qvfc.log 2>&1 && return 0
		sleep 0.2
	done
	cat $tmp/qvfc.log
	return 1
}

# A configuration document (on standard output) that denies the UDP datagrams coming in to PORT on
# interface 0 (rule id PORT) and lets everything else pass.
e2e_deny_udp() { # e2e_deny_udp PORT
	e2e_fset_head ""
	cat <<EOF2
 <InterfaceConfig interface="0"/>
 <PacketEngine>
  <PacketFilter type="1" id="$1" protocol="17" frameType="2048" filterAction="2" packetDirection="1">
   <DestInfo ports="$1"/>
  </PacketFilter>
 </PacketEngine>
</fset>
EOF2
}

# A second qva_filter started in $ns_f beside the running one (its devices in $tmp/second, at most
# 20 s): its exit status in $e2e_second_rc, what it said in $tmp/second.log.
e2e_second_filter() {
	mkdir -p $tmp/second
	set +e
	nf env QVA_DEVDIR=$tmp/second timeout 20 $QVA_FILTER --hooks nfqueue >$tmp/second.log 2>&1
	e2e_second_rc=$?
	set -e
	echo "second filter: exit $e2e_second_rc: $(cat $tmp/second.log)"
}

# For the threaded tests' TLS sessions: $tmp/tls1.cnf (e2e_tls1_conf), a self-signed $tmp/cert.pem
# and key.pem, 50 lines each of $tmp/client.txt and server.txt, and $ANSWERER (ssl_answerer) in
# $ns_f with that key as the SSL decoder's key 7, ready; its pid in $answerer_pid.
e2e_ssl_answerer() {
	e2e_tls1_conf $tmp/tls1.cnf
	openssl req -x509 -newkey rsa:2048 -nodes -keyout $tmp/key.pem -out $tmp/cert.pem -days 1 -subj /CN=ssl.test \
		2>/dev/null
	printf 'client line %d\n' $(seq 1 50) >$tmp/client.txt
	printf 'server line %d\n' $(seq 1 50) >$tmp/server.txt
	e2e_bg $ns_f env QVA_DEVDIR=$tmp $ANSWERER 7=$tmp/key.pem >$tmp/answerer.log 2>&1
	answerer_pid=$e2e_pid
	wait_for 100 grep -q '^ready' $tmp/answerer.log
}

# nginx-light in $ns_p on $ip_p:80, serving $tmp/www and logging requests to $tmp/nginx/access.log;
# the arguments are extra lines of the http block. Fails when it does not listen within 20 s.
e2e_nginx() {
	mkdir -p $tmp/www $tmp/nginx
	chmod o+x $tmp # nginx's workers read the files as an unprivileged user
	{
		cat <<EOF
daemon off;
pid $tmp/nginx/pid;
error_log $tmp/nginx/error.log;
events { worker_connections 16; }
http {
  access_log $tmp/nginx/access.log;
  client_body_temp_path $tmp/nginx;
  proxy_temp_path $tmp/nginx;
  fastcgi_temp_path $tmp/nginx;
  uwsgi_temp_path $tmp/nginx;
  scgi_temp_path $tmp/nginx;
EOF
		for line in "$@"; do echo "  $line"; done
		cat <<EOF
  server {
    listen $ip_p:80;
    root $tmp/www;
  }
}
EOF
	} >$tmp/nginx.conf
	e2e_bg $ns_p nginx -c $tmp/nginx.conf
	wait_for 200 sh -c "ip netns exec $ns_p ss -H -ltn sport = :80 | grep -q ." || { echo "FAIL: no nginx"; return 1; }
}

# TCP listeners in $ns_f that accept and close, one per port: e2e_listen 7400 7401; it returns once
# each port listens (e2e_listening).
e2e_listen() {
	e2e_bg $ns_f python3 -c '
import socket, sys, threading
def serve(port):
    s = socket.socket(); s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    s.bind(("0.0.0.0", port)); s.listen(16)
    while True: s.accept()[0].close()
for p in sys.argv[1:]: threading.Thread(target=serve, args=(int(p),)).start()
' "$@"
	e2e_listening $ns_f tcp "$@"
}

# e2e_listening NS tcp|udp PORT...: waits (10 s, more on a loaded machine) until each PORT has a socket
# in namespace NS that listens (tcp) or is bound (udp). A server started in the background takes its
# port some time later, seconds on a loaded machine: a client that comes first is refused, or its
# datagram is lost, and the test judges a server that was not there yet.
e2e_listening() {
	local ns=$1 kind=-lt p
	[[ $2 == udp ]] && kind=-lu
	shift 2
	for p; do
		wait_for 100 sh -c "ip netns exec $ns ss -H ${kind}n sport = :$p | grep -q ." || return 1
	done
}

# Whether the peer's connection to $ip_f port $1 is accepted within 5 s (a handshake the filter lets
# through may wait for its verdicts for seconds on a loaded machine; one it drops waits all of them).
e2e_connects() {
	np python3 -c "
import socket, sys
try: socket.create_connection(('$ip_f', $1), timeout=5).close()
except OSError: sys.exit(1)"
}

# Polls up to $3 tenths of a second (of the clock) until file $1 holds at least $2 bytes.
e2e_has_bytes() { (($(stat -c %s "$1" 2>/dev/null || echo 0) >= $2)); }
e2e_wait_bytes() { wait_for $3 e2e_has_bytes "$1" $2; }

# An OpenSSL configuration for s_server and s_client that allows TLS 1.0 and the plain RSA suites
# (security level 0) and leaves the extended master secret off, or on with "ems".
e2e_tls1_conf() { # e2e_tls1_conf FILE [ems]
	{
		printf '%s\n' 'openssl_conf = conf' '[conf]' 'ssl_conf = ssl' '[ssl]' 'system_default = sys' '[sys]' \
			'MinProtocol = TLSv1' 'CipherString = DEFAULT:@SECLEVEL=0'
		[[ ${2:-} == ems ]] || echo 'Options = -ExtendedMasterSecret'
	} >"$1"
}

# One TLS session over the pair, captured: openssl s_server on $ip_f:4433 ($tmp/cert.pem, key.pem)
# sends $tmp/server.txt, s_client from $ns_p sends $tmp/client.txt and writes its keylog to
# DIR/keylog; tcpdump on qvaf0 writes DIR/cap.pcap; what each side received is DIR/server.out and
# DIR/client.out. Both keep their input open until each side has the other's whole text (up to
# $e2e_tls_wait seconds, 20 unless set; each program is ended after $e2e_tls_timeout, 60 unless
# set); the client then closes and the server ends with its one connection (unless SERVER-ARGS hold
# another -naccept). With -reconnect the server's text goes to the first connection only, so the
# client waits for the server to have its text alone.
e2e_tls_session() { # e2e_tls_session DIR CONF SERVER-ARGS... -- CLIENT-ARGS...
	local d=$1 cnf=$2 sargs=() td srv reply=1 tenths=$((${e2e_tls_wait:-20} * 10))
	local cbytes=$(stat -c %s $tmp/client.txt) sbytes=$(stat -c %s $tmp/server.txt)
	shift 2
	while [[ $1 != -- ]]; do sargs+=("$1"); shift; done
	shift
	[[ " $* " == *" -reconnect "* ]] && reply=0
	mkdir -p $d
	e2e_bg $ns_f tcpdump --immediate-mode -i qvaf0 -n -U -w $d/cap.pcap "tcp port 4433" 2>$d/td.err
	td=$e2e_pid
	wait_for 300 grep -q "listening on" $d/td.err
	(cat $tmp/server.txt; e2e_slack=1 e2e_wait_bytes $d/server.out $cbytes $tenths) |
		nf env OPENSSL_CONF=$cnf timeout ${e2e_tls_timeout:-60} openssl s_server -quiet -naccept 1 -accept 4433 \
			-cert $tmp/cert.pem -key $tmp/key.pem -no_ticket "${sargs[@]}" >$d/server.out 2>$d/server.err &
	srv=$!
	wait_for 300 sh -c "ip netns exec $ns_f ss -ltn | grep -q ':4433 '"
	(cat $tmp/client.txt; e2e_slack=1 e2e_wait_bytes $d/server.out $cbytes $tenths && ((reply == 0)) ||
		e2e_slack=1 e2e_wait_bytes $d/client.out $sbytes $tenths) |
		np env OPENSSL_CONF=$cnf timeout ${e2e_tls_timeout:-60} openssl s_client -quiet -connect $ip_f:4433 \
			-keylogfile $d/keylog "$@" >$d/client.out 2>$d/client.err || true
	wait $srv 2>/dev/null || true
	# tcpdump may lag behind on a loaded machine and stops reading once interrupted: the capture
	# must hold both ends' FIN first.
	wait_for 100 sh -c "[ \$(tcpdump -r $d/cap.pcap -n 'tcp[tcpflags] & tcp-fin != 0' 2>/dev/null | wc -l) -ge 2 ]"
	kill -INT $td
	wait $td 2>/dev/null || true
}

# The settings that open a configuration document for a live host: agent port, firewall on, no start
# delays; with ATTRIBUTES, interface 0's configuration.
# UDP coming in to PORT denied over IPv4 and IPv6 (filters PORT and PORT+1), for a filter started with
# --queue-fragments: fragments held 2 s, no least offset or size; NAME=VALUE adds a system setting.
e2e_deny_udp_frags() { # e2e_deny_udp_frags PORT [NAME=VALUE...]
	local s
	e2e_fset_head ""
	echo ' <SystemSetting name="TIMEOUTFRAGMENT" value="2000"/>'
	for s in "${@:2}"; do echo " <SystemSetting name=\"${s%%=*}\" value=\"${s#*=}\"/>"; done
	cat <<EOF2
 <SystemSetting name="fragMinOffset" value="0"/>
 <SystemSetting name="fragMinSize" value="0"/>
 <InterfaceConfig interface="0"/>
 <PacketEngine>
  <PacketFilter type="1" id="$1" protocol="17" frameType="2048" filterAction="2" packetDirection="1">
   <DestInfo ports="$1"/>
  </PacketFilter>
  <PacketFilter type="1" id="$(($1 + 1))" protocol="17" frameType="34525" filterAction="2" packetDirection="1">
   <DestInfo ports="$1"/>
  </PacketFilter>
 </PacketEngine>
</fset>
EOF2
}
e2e_fset_head() { # e2e_fset_head [ATTRIBUTES]
	cat <<'EOF2'
<?xml version="1.0"?>
<fset>
 <SystemSetting name="agentPort" value="4118"/>
 <SystemSetting name="firewallEnabled" value="true"/>
 <SystemSetting name="TIMEOUTCOLDSTART" value="0"/>
 <SystemSetting name="TIMEOUTBOOTSTART" value="0"/>
EOF2
	[[ -z ${1:-} ]] || echo " <InterfaceConfig interface=\"0\" $1/>"
}
# Stateful TCP inspection with logging, and stateful UDP inspection.
e2e_stateful='EnableTCPStatefulInspection="true" EnableTCPStatefulLogging="true" EnableUDPStatefulInspection="true"'
# e2e_stateful_doc [NAME=VALUE...] <LINES: a configuration document (on standard output) for a live host
# with $e2e_stateful on interface 0: the settings of e2e_fset_head, a NAME=VALUE in place of the
# setting of that name or after them, the lines on standard input, the end.
e2e_stateful_doc() {
	local line s name rest=("$@")
	while IFS= read -r line; do
		for s in "${!rest[@]}"; do
			name=${rest[s]%%=*}
			if [[ $line == *"<SystemSetting name=\"$name\" "* ]]; then
				line=" <SystemSetting name=\"$name\" value=\"${rest[s]#*=}\"/>"
				unset 'rest[s]'
			fi
		done
		echo "$line"
	done < <(e2e_fset_head "$e2e_stateful")
	for s in "${rest[@]}"; do echo " <SystemSetting name=\"${s%%=*}\" value=\"${s#*=}\"/>"; done
	cat
	echo "</fset>"
}
# e2e_up NET[,6] XML: the namespaces of e2e_pair NET (and its IPv6, e2e_pair6, with ",6"), the filter
# of e2e_start_filter, and the configuration document XML installed (e2e_load).
e2e_up() {
	e2e_pair ${1%,6}
	[[ $1 != *,6 ]] || e2e_pair6 ${1%,6}
	e2e_start_filter
	e2e_load "$2"
}

# The filter of the engine's harness table (driver/qvx/tests/stream_test.cc) for gzip bodies on
# connection type 8: a "Content-Encoding: gzip" response's blank line starts a zed module with a scan
# module of its own above it; "SECRET" in the inflated bytes drops the stream (event 3502).
e2e_gzip_filter() {
	cat <<'EOF2'
<filter id="3502" ctype="8" name="gzip-secret" log="drop">
#pragma declare_tag(9, "inflated")
<rule pat="\ncontent-encoding: gzip\r\n" reverse="1">load c5 1</rule>
<rule pat="\r\n\r\n" reverse="1">!eq c5 1
break
load c5 0
open 0
cancel 0
load r3 1
modinsert zed 1
modinsert scan 2 inflated</rule>
<rule pat="SECRET" tag="inflated">drop "gzip-secret"</rule>
</filter>
EOF2
}

# e2e_rating_conf TYPEDEFS NAME MODE: $tmp/NAME.xml with the settings (nvsBlockMode MODE), the HTTP
# connection type of the lexer's fixture TYPEDEFS (its typedefs and the programs
# that start them per direction) as type 1 for outgoing port 80, and type 2 for the queue check.
e2e_rating_conf() {
	/usr/bin/python3 - "$1" "$3" >$tmp/$2.xml <<'EOF2'
import sys
t = open(sys.argv[1]).read()
body = t[t.index(">", t.index("<conType")) + 1:t.index("</conType>")]
print(f"""<?xml version="1.0"?>
<fset>
 <SystemSetting name="agentPort" value="4118"/>
 <SystemSetting name="firewallEnabled" value="true"/>
 <SystemSetting name="TIMEOUTCOLDSTART" value="0"/>
 <SystemSetting name="TIMEOUTBOOTSTART" value="0"/>
 <SystemSetting name="nvsBlockMode" value="{sys.argv[2]}"/>
 <InterfaceConfig interface="0" EnableTCPStatefulInspection="true" EnableTCPStatefulLogging="true"
   EnableUDPStatefulInspection="true"/>
 <conType ctype="1" port="80" tcp="1" inbound="0">{body}</conType>
 <conType ctype="2" port="7600" tcp="1" inbound="1"/>
</fset>""")
EOF2
}

# e2e_check TEXT COMMAND...: prints "ok: TEXT" when the command succeeds, else "FAIL: TEXT" and
# counts the failure in $e2e_failures.
e2e_failures=0
# e2e_tsan_end: the end of a script under ThreadSanitizer (TSAN_OPTIONS log_path=$tmp/tsan): fails
# with every report written, else with the checks' verdict.
e2e_tsan_end() {
	if ls $tmp/tsan.* >/dev/null 2>&1; then
		echo "FAIL: ThreadSanitizer reports:"
		cat $tmp/tsan.*
		exit 1
	fi
	echo "ok: no ThreadSanitizer report"
	((e2e_failures == 0)) || exit 1
	echo OK
}

e2e_check() {
	if "${@:2}"; then echo "ok: $1"; else echo "FAIL: $1"; e2e_failures=$((e2e_failures + 1)); fi
}

# The agent daemon beside qva_filter, for the end-to-end scripts that drive it as a manager would.
# Source after lib.sh, with AGENT, QVC and STANDIN set and the namespaces made (e2e_pair):
#   agent_material            # manager CA (manager.crt/key) and the agent's certificate in $tmp
#   agent_start               # qv_agent as a daemon (no test mode) in $ns_f, its devices in $tmp
#   agent_activate            # SetQVMCert and SetAgentCredentials over the wire
#   agent_up [CONFIG.xml [sent]]  # agent_start, agent_activate, then agent_apply (or with "sent",
#                             # agent_accepted) of CONFIG; the script's `fail` names the step that failed
#   agent_send CONFIG.xml [signed]  # signed (and, without "signed", enveloped to the agent) by the manager,
#                             # sent as a type-5 batch; the status code in $tmp/NAME.code (000: no
#                             # answer), the answer in $tmp/NAME.answer
#   agent_accepted CONFIG.xml [signed] # agent_send, the request answered without error
#   agent_apply CONFIG.xml [signed] # agent_accepted, then one more 2000 in AgentEvents
#   agent_guarded_policy VERSION [ATTRIBUTES] # a policy of heartbeats to the manager and probes blacklisted
#   agent_cipher_open DB.db   # a sqlcipher session kept open on an encrypted database of the agent,
#                             # for agent_cipher SQL
#   agent_events              # the codes of AgentEvents, one line each
#   agent_stop                # SIGTERM and wait for the end
#   agent_neighbour ADDRESS STOPFILE # agent_holder's 8 connections from ADDRESS, 2 held at least;
#                             # agent_held ADDRESS counts them
#   agent_holder              # $tmp/holder.py AGENT STOPFILE SECONDS N SOURCE...: from each source, N
#                             # connections to port 4118 that never start TLS, reopened as they close
#   agent_served WHAT         # the manager (its certificate, from $ns_p to $ip_f) and root (the agent's
#                             # certificate and $password, over loopback) each asked three times, a
#                             # second apart; the script's `fail` unless each was answered twice at least
#   fail TEXT                 # "FAIL: TEXT", the agent's events and heartbeats (agent_failed), exit 1;
#                             # a script with more to show defines its own fail around agent_failed
# The EXIT trap (agent_cleanup) makes $tmp/stop, stops the agent and removes what it left in /var.
# What the manager pulled, from the answers kept in $tmp/pulled (the stand-in's `serve --save
# $tmp/pulled`, and any other pull of the events whose answer the script keeps there; a second
# stand-in saves to a folder $tmp/pulled-NAME of its own, since each names its files by its own count):
#   agent_reached CODE        # the texts of the events CODE pulled, one a line (an event pulled again
#                             # after an answer that was cut comes twice)
#   agent_pulled CODE         # how many events CODE were pulled
#   agent_stored CODE         # how many are still in AgentEvents
#   agent_event_times CODE    # the times (jTime) of the events CODE pulled or still stored, each once
#   agent_all_applied N       # N policies applied left N events 2000, pulled or still stored
# A script with two agents switches between them by setting agent_name, agent_wd, agent_bin,
# agent_id (the file names of its certificate), agent_guid, and e2e_ns / e2e_dev (lib.sh).
agent_name=qvd$$
agent_wd=$tmp/wd
agent_bin=$tmp/bin
agent_id=agent
agent_guid=3f2504e0-4f89-11d3-9a0c-0305e82c33$(printf %02d $((RANDOM % 100)))

# A command in the agent's namespace.
an() { ip netns exec ${e2e_ns:-$ns_f} "$@"; }

agent_material() {
	mkdir -p $agent_wd $agent_bin
	(
		cd $tmp
		[[ -f manager.crt ]] || openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj /CN=manager \
			-keyout manager.key -out manager.crt 2>/dev/null
		openssl req -newkey rsa:2048 -nodes -subj "/DC=qva:$agent_guid/CN=agent" -keyout $agent_id.key \
			-out $agent_id.csr 2>/dev/null
		openssl x509 -req -in $agent_id.csr -CA manager.crt -CAkey manager.key -CAcreateserial -days 2 \
			-out $agent_id.crt 2>/dev/null
		cat $agent_id.crt $agent_id.key >$agent_id.pem
	)
	ln -sf $AGENT $agent_bin/$agent_name
	printf 'Trace.file_name=trace.log\n' >$agent_wd/$agent_name.ini
}

agent_pid() { cat /var/run/$agent_name.pid 2>/dev/null; }
# (The pid file of an agent that died names a pid that another process may have been given since.)
agent_alive() { local p=$(agent_pid); [[ -n $p ]] && e2e_ours $p; }

# With agent_env set: further NAME=VALUE words for the agent's environment. With agent_dir set, it is
# started from that directory, and agent_w and agent_c (its -w and -c, $agent_wd and $QVC unless set)
# may name their paths relative to it.
agent_start() {
	(cd ${agent_dir:-.} && an env QVA_DEVDIR=${e2e_dev:-$tmp} ${agent_env:-} $agent_bin/$agent_name \
		-w ${agent_w:-$agent_wd} -p 4118 -c ${agent_c:-$QVC} </dev/null >>$tmp/$agent_name.out 2>&1)
	wait_for 300 agent_alive || return 1
	# listening
	wait_for 300 sh -c "ip netns exec ${e2e_ns:-$ns_f} ss -ltnH | grep -q ':4118 '"
}

agent_stop() {
	local p=$(agent_pid)
	[[ -n $p ]] && e2e_ours $p || return 0
	kill $p 2>/dev/null
	wait_for 600 eval '! e2e_ours $p'
}

# The EXIT trap of a script with one agent. (An agent that would not stop must not keep e2e_cleanup
# from removing the namespaces: set -e holds in a trap too.)
agent_cleanup() {
	touch $tmp/stop
	agent_stop || true
	rm -rf /var/run/$agent_name.pid /var/log/$agent_name
	e2e_cleanup
}
trap agent_cleanup EXIT

# What a failing script shows first: its text, the agent's last events (all their fields, the times
# among them) and, where a stand-in manager logs them to $tmp/beats.log, the last heartbeats.
agent_failed() { # agent_failed TEXT [EVENTS]
	echo "FAIL: $1 (at $SECONDS s)"
	echo "--- events"; agent_sql 'SELECT * FROM AgentEvents ORDER BY rowid;' 2>&1 | tail -n ${2:-30}
	[[ ! -e $tmp/beats.log ]] || { echo "--- heartbeats"; tail -n 20 $tmp/beats.log; }
}
fail() {
	agent_failed "$*"
	exit 1
}

# curl from the filter's namespace: agent_curl IDENTITY METHOD TARGET [BODYFILE]; the body goes to
# $agent_answer ($tmp/answer when unset), the status code to standard output.
agent_curl() {
	local id=$1 method=$2 target=$3 body=${4:-} args=()
	[[ -n $id ]] && args+=(--cert $tmp/$id.crt --key $tmp/$id.key)
	[[ -n $body ]] && args+=(--data-binary @$body)
	an curl -sk --max-time 200 -o ${agent_answer:-$tmp/answer} -w '%{http_code}' -X $method "${args[@]}" \
		https://127.0.0.1:4118/$target
}

agent_activate() {
	[[ $(agent_curl "" POST SetQVMCert $tmp/manager.crt) == 200 ]] || return 1
	# From here on the agent requires a certificate: the manager presents its own.
	[[ $(agent_curl manager POST SetAgentCredentials $tmp/$agent_id.pem) == 200 ]] || return 1
}

agent_send() {
	local name=$(basename $1 .xml) to=$tmp/$agent_id.crt
	[[ ${2:-} != signed ]] || to=
	$STANDIN sign $1 $tmp/manager.crt $tmp/manager.key $to >$tmp/$name.signed || return 1
	$STANDIN wrap $tmp/$name.signed >$tmp/$name.batch || return 1
	agent_curl manager POST cmd $tmp/$name.batch >$tmp/$name.code || true
	[[ $(cat $tmp/$name.code) == 200 ]] || return 1
	cp ${agent_answer:-$tmp/answer} $tmp/$name.answer
}

agent_sql() { sqlite3 -batch $agent_wd/$agent_name.db "$1"; }
agent_events() { agent_sql 'SELECT code FROM AgentEvents ORDER BY rowid;'; }
agent_event_count() { agent_events | grep -c "^$1\$" || true; }

agent_reached() {
	cat $tmp/pulled/* $tmp/pulled-*/* 2>/dev/null | grep -o "data=\"[^\"]*\"[^>]*code=\"$1\"" | sed 's/^data="\([^"]*\)".*/\1/'
}
agent_pulled() { cat $tmp/pulled/* $tmp/pulled-*/* 2>/dev/null | grep -c "code=\"$1\"" || true; }
agent_stored() { agent_sql "SELECT COUNT(*) FROM AgentEvents WHERE code = $1;"; }
# The times (ms) of the events CODE pulled or still stored, each once: an event pulled again after an
# answer that was cut, or pulled and still stored, is one event.
agent_event_times() {
	{
		cat $tmp/pulled/* $tmp/pulled-*/* 2>/dev/null | grep -o "<AgentEvent [^>]*code=\"$1\"[^>]*>" |
			grep -o 'jTime="[0-9]*"' | tr -dc '0-9\n'
		agent_sql "SELECT jTime FROM AgentEvents WHERE code = $1;"
	} | sort -u
}
agent_all_applied() { (($(agent_event_times 2000 | wc -l) >= $1)); }

# The database key, opened in the agent's namespace (the key is sealed to the machine as seen there).
agent_db_key() {
	an $KEY_PROBE "$(agent_sql "SELECT hex(valueBinary) FROM Settings WHERE name='7gInfo';")"
}

# agent_cipher_open DB.db: one sqlcipher session on one of the agent's encrypted databases, kept open
# for agent_cipher SQL (its rows on standard output; 1 when the session gives no answer within 60 s).
# A poll through it costs milliseconds where a new sqlcipher (a process and the key's derivation)
# costs seconds on a loaded machine: a wait timed by its polls then measures the agent, not the
# machine. One session a script. (Through named pipes on descriptors of the script's own, not a
# coprocess: a function in a pipeline or $(...) runs in a subshell, which keeps the former.)
agent_cipher_open() {
	local key
	key=$(agent_db_key) || return 1
	mkfifo $tmp/cipher.in $tmp/cipher.out
	sqlcipher -batch $agent_wd/$1 <$tmp/cipher.in >$tmp/cipher.out 2>&1 &
	pids+=($!)
	exec {agent_cipher_in}>$tmp/cipher.in {agent_cipher_out}<$tmp/cipher.out
	printf '%s\n' "PRAGMA key='$key';" "PRAGMA cipher_page_size = 4096;" ".timeout 10000" >&$agent_cipher_in
}
agent_cipher() {
	local line
	printf '%s\n' "$1;" "SELECT '-- end of answer';" >&$agent_cipher_in || return 1
	while IFS= read -r -t 60 line <&$agent_cipher_out; do
		[[ $line == "-- end of answer" ]] && return 0
		[[ $line == ok ]] || printf '%s\n' "$line"
	done
	echo "no answer from the sqlcipher session to: $1" >&2
	return 1
}

# agent_wait_event CODE N [TENTHS]: waits (30 s by default) until AgentEvents holds more than N events CODE.
agent_wait_event() {
	wait_for ${3:-300} sh -c "[ \$(sqlite3 $agent_wd/$agent_name.db 'SELECT COUNT(*) FROM AgentEvents WHERE code = $1') -gt $2 ]"
}

agent_accepted() {
	local name=$(basename $1 .xml)
	agent_send "$@" || return 1
	! grep -q 'status="[1-9]' $tmp/$name.answer || { cat $tmp/$name.answer; return 1; }
}

# Counted by the events' times, pulled or still stored: a manager that pulls the events takes the
# earlier 2000 out of the store, and a count of the stored ones alone then never grows past it.
agent_apply() {
	local applied=$(agent_event_times 2000 | wc -l)
	agent_accepted "$@" || return 1
	wait_for 300 agent_all_applied $((applied + 1))
}

agent_up() {
	agent_start || fail "the daemon did not start"
	agent_activate || fail "activation"
	[[ -n ${1:-} ]] || return 0
	if [[ ${2:-} == sent ]]; then
		agent_accepted $1 || fail "the configuration $1 was refused"
	else
		agent_apply $1 || fail "the configuration $1 was not applied"
	fi
}

# agent_scan_policy VERSION ATTRIBUTES: a policy (on standard output) of Xmas probes (type 4)
# blacklisting their source for 600 s and inbound TCP to ports 7500-7599 denied; ATTRIBUTES are
# AgentConfiguration's.
agent_scan_policy() {
	cat <<XML
<SecurityConfiguration version="$1">
<AgentConfiguration $2>
<ProbeConfigurations><ProbeConfiguration type="4" blacklistSeconds="600"/></ProbeConfigurations>
</AgentConfiguration>
<PacketFilters><PacketFilter id="21" name="Deny 75xx" action="2" priority="3" direction="1">
<Destination port="7500-7599"/><Flags protocol="6" frameType="IP"/></PacketFilter></PacketFilters>
<SecurityProfile><PacketFilterAssignments><Assignment allInterfaces="true" filterId="21"/></PacketFilterAssignments></SecurityProfile>
</SecurityConfiguration>
XML
}

# agent_guarded_policy VERSION [ATTRIBUTES]: agent_scan_policy with heartbeats every 10 s to the
# manager at $agent_qvm_url (https://$ip_p:4120/ unless set), hardened with $password; ATTRIBUTES
# are more of AgentConfiguration's.
agent_guarded_policy() {
	agent_scan_policy "$1" "heartbeatSeconds=\"10\" qvmUrl=\"${agent_qvm_url:-https://$ip_p:4120/}\" ${2:-}
 hardening=\"true\" hardenPassword=\"$password\""
}

agent_holder() {
	cat >$tmp/holder.py <<'PY'
import os, socket, sys, time
agent, stop, seconds, count = sys.argv[1], sys.argv[2], float(sys.argv[3]), int(sys.argv[4])
sources = sys.argv[5:]
held = {}
end = time.time() + seconds
while not os.path.exists(stop) and time.time() < end:
    for source in sources:
        for n in range(count):
            s = held.get((source, n))
            if s is not None:
                try:
                    if s.recv(1, socket.MSG_DONTWAIT) != b"":
                        continue
                except BlockingIOError:
                    continue
                except OSError:
                    pass
                s.close()
            s = socket.socket(socket.AF_INET6 if ":" in source else socket.AF_INET)
            s.setsockopt(socket.SOL_IP, 15, 1)  # IP_FREEBIND: any address routed to this host
            s.bind((source, 0))
            s.settimeout(2)
            try:
                s.connect((agent, 4118))
            except OSError:
                s.close()
                continue
            held[(source, n)] = s
    time.sleep(0.05)
PY
}

# agent_held ADDRESS: how many established connections to the agent's port come from ADDRESS.
agent_held() { an ss -tnH state established "( sport = :4118 )" | grep -c "$1" || true; }
# agent_neighbour ADDRESS STOPFILE: from ADDRESS in $ns_p, 8 connections that never start TLS (for up
# to 150 s, or until STOPFILE is made), once at least 2 are held; its pid in $holder.
agent_neighbour() {
	agent_holder
	e2e_bg $ns_p python3 $tmp/holder.py $ip_f $2 150 8 $1
	holder=$e2e_pid
	holding() { (($(agent_held $1) >= 2)); }
	wait_for 100 holding $1 || fail "the neighbour at $1 holds $(agent_held $1) connections"
}

agent_ask_manager() {
	ip netns exec $ns_p curl -sk --max-time 20 --cert $tmp/manager.crt --key $tmp/manager.key -o /dev/null \
		-w '%{http_code}' https://$ip_f:4118/GetHostInfo || true
}
# agent_ask_root_for TARGET: root's GET of TARGET; the status code on standard output.
agent_ask_root_for() {
	an curl -sk --max-time 20 --cert $tmp/$agent_id.crt --key $tmp/$agent_id.key -u "root:$password" -o /dev/null \
		-w '%{http_code}' "https://127.0.0.1:4118/$1" || true
}
agent_ask_root() { agent_ask_root_for GetHostInfo; }
agent_served() {
	local m=0 r=0 codes="" i
	for i in 1 2 3; do
		local a=$(agent_ask_manager) b=$(agent_ask_root)
		codes+="$a/$b "
		[[ $a == 200 ]] && m=$((m + 1))
		[[ $b == 200 ]] && r=$((r + 1))
		sleep 1
	done
	((m >= 2 && r >= 2)) || fail "$1: the manager/root answered $codes"
	echo "ok: $1: the manager/root answered $codes"
}

#!/bin/bash
# The agent's namespace is its machine. The agent seals its database key and its credentials with one
# interface up (qvaf0). Then the traits move: qvaf0 takes another hardware address and two more
# interfaces come up with addresses of their own, so all three address slots differ from the sealed
# ones (the sealed key no longer opens there, checked with the key library itself). A start under the
# moved traits stops at once, on the console and with an event that name the moved traits, and
# changes no file: the sealed key, the encrypted databases and the settings stay as they were. With
# the traits back, the agent starts on its own databases (same key, same files, read with sqlcipher)
# and still holds its manager's activation.
#
#   +------------------------------------------+   veth   +---------------------+
#   | $ns_f: qv_agent :4118, qva_filter         |----------| $ns_p: 198.18.84.2  |
#   |   qvaf0 198.18.84.1 (its address moves)   |          +---------------------+
#   |   qvtx1 198.18.85.1, qvtx2 198.18.86.1    |
#   |   (veths, only while the traits moved)    |
#   +------------------------------------------+
# usage: agent_traits.sh QV_AGENT QVA_FILTER QVC QVFC QVM_STANDIN SEALED_KEY_PROBE
AGENT=$(realpath $1) QVA_FILTER=$(realpath $2) QVC=$(realpath $3) QVFC=$(realpath $4) STANDIN=$(realpath $5)
KEY_PROBE=$(realpath $6)
source "$(dirname "$0")/lib.sh"
source "$(dirname "$0")/agent_lib.sh"
e2e_need ip iptables curl openssl sqlite3 sqlcipher sha256sum ss
fail() {
	echo "FAIL: $*"
	echo "--- events"; agent_sql 'SELECT code, substr(data, 1, 400) FROM AgentEvents ORDER BY rowid;' 2>&1 | tail -n 20
	echo "--- agent output"; tail -n 20 $tmp/$agent_name.out $tmp/refused.out 2>/dev/null
	exit 1
}

e2e_pair 84
e2e_start_filter || fail "qva_filter"
agent_material
agent_start || fail "the agent did not start"
agent_activate || fail "activation"
agent_stop || fail "the agent did not stop"
wait_for 100 sh -c "! [ -e /var/run/$agent_name.pid ]" || rm -f /var/run/$agent_name.pid

sealed() { agent_sql "SELECT hex(valueBinary) FROM Settings WHERE name='7gInfo';"; }
settings() { agent_sql "SELECT name, hex(valueBinary) FROM Settings WHERE name LIKE '7g%' ORDER BY name;"; }
# The encrypted databases and everything set aside beside them, with their bytes.
state() { (cd $agent_wd && ls -1 | grep -vE '^(qv_agent\.db.*|log|trace.*|qvm_components)$' | LC_ALL=C sort &&
	sha256sum si.db lca.db 2>/dev/null); }
key=$(agent_db_key) || fail "the database key does not open where it was sealed"
[[ -f $agent_wd/si.db && -f $agent_wd/lca.db ]] || fail "no encrypted databases: $(ls $agent_wd)"
sealed0=$(sealed)
settings >$tmp/settings0
state >$tmp/state0

# The traits move.
nf cat /sys/class/net/qvaf0/address >$tmp/qvaf0.mac
nf ip link set qvaf0 down
nf ip link set qvaf0 address 02:00:5e:84:00:99
nf ip link set qvaf0 up
for i in 1 2; do
	nf ip link add qvtx$i address 02:00:5e:84:01:0$i type veth peer name qvty$i
	nf ip addr add 198.18.8$((4 + i)).1/24 dev qvtx$i
	nf ip link set qvtx$i up
done
! an $KEY_PROBE "$sealed0" >/dev/null 2>&1 || fail "the sealed key still opens under the moved traits"
echo "ok: under the moved traits the sealed key does not open"

before=$(agent_event_count 3008)
rc=0
an env QVA_DEVDIR=$tmp $agent_bin/$agent_name -w $agent_wd -p 4118 -c $QVC </dev/null >$tmp/refused.out 2>&1 || rc=$?
((rc != 0)) || fail "the agent ran under the moved traits"
! agent_alive || fail "an agent is running under the moved traits"
moved="hardware address of the 1st interface, hardware address of the 2nd interface, hardware address of the 3rd interface"
grep -q "Machine traits moved since they were sealed: $moved\." $tmp/refused.out ||
	fail "the console does not name the moved traits: $(cat $tmp/refused.out)"
[[ $(agent_event_count 3008) -gt $before ]] || fail "no event 3008 for the refused start"
event=$(agent_sql "SELECT data FROM AgentEvents WHERE code = 3008 ORDER BY rowid DESC LIMIT 1;")
[[ $event == *"$moved"*"Nothing was changed"* ]] || fail "the event does not name the moved traits: $event"
[[ $(sealed) == "$sealed0" ]] || fail "the sealed key was replaced"
settings | diff - $tmp/settings0 >/dev/null || fail "key settings changed: $(settings | diff - $tmp/settings0)"
state | diff - $tmp/state0 >/dev/null || fail "the databases changed: $(state | diff - $tmp/state0)"
echo "ok: a start under the moved traits stops (exit $rc), names them on the console and in event 3008, and changes nothing"

# The traits come back.
for i in 1 2; do nf ip link del qvtx$i; done
nf ip link set qvaf0 down
nf ip link set qvaf0 address $(cat $tmp/qvaf0.mac)
nf ip link set qvaf0 up
agent_start || fail "the agent did not start with its traits back"
[[ $(sealed) == "$sealed0" ]] || fail "the sealed key was replaced"
settings | diff - $tmp/settings0 >/dev/null || fail "key settings changed: $(settings | diff - $tmp/settings0)"
[[ $(agent_db_key) == "$key" ]] || fail "another database key"
[[ -z $(ls $agent_wd | grep -E '\.[0-9]{14}') ]] || fail "databases set aside: $(ls $agent_wd)"
for db in si lca; do
	printf '%s\n' "PRAGMA key='$key';" "PRAGMA cipher_page_size = 4096;" "SELECT count(*) FROM sqlite_master;" |
		sqlcipher -batch -bail $agent_wd/$db.db >/dev/null || fail "$db.db does not open with the agent's key"
done
printf '<MessageRequest></MessageRequest>' >$tmp/empty.xml
[[ $(agent_curl manager POST cmd $tmp/empty.xml) == 200 ]] || fail "the manager is not served"
[[ $(agent_curl "" POST SetQVMCert $tmp/manager.crt) != 200 ]] || fail "the agent lost its activation"
echo "ok: with the traits back the agent runs on its own databases and key, still activated"

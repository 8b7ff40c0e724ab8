#!/bin/bash
# An agent starts again where it ran: its state on a small file system of its own (a tmpfs of 24 MB)
# that fills up while it is stopped.
# 1. Less room is free than the largest database holds (a vacuum of it needs about its size): the
#    start succeeds, the manager and root are answered and the heartbeats go on.
# 2. One database is gone (nvs.db) and the file system keeps only 40 KB, room to open a database
#    (its shared-memory index takes 32 KB) but not to make one: the agent starts all the same, the manager and root are answered, the manager learns
#    of it (6012 with the file's path, pulled by its heartbeat); once room comes back the agent makes
#    the database (the sqlcipher tool reads it with the agent's key: its tables and version) and says
#    so.
#
#   +-------------------------------+          +------------------------------------------+
#   | $ns_f: qv_agent :4118,        |  veth    | $ns_p: the manager 198.18.157.2 (commands,|
#   |   qva_filter, 198.18.157.1;   |----------|   heartbeats on :4120)                    |
#   |   state on a tmpfs of 24 MB   |          |                                          |
#   +-------------------------------+          +------------------------------------------+
# usage: agent_full_start.sh QV_AGENT QVA_FILTER QVC QVFC QVM_STANDIN SEALED_KEY_PROBE
AGENT=$(realpath $1) QVA_FILTER=$(realpath $2) QVC=$(realpath $3) QVFC=$(realpath $4) STANDIN=$(realpath $5)
KEY_PROBE=$(realpath $6)
source "$(dirname "$0")/lib.sh"
source "$(dirname "$0")/agent_lib.sh"
e2e_need ip iptables curl openssl sqlite3 sqlcipher python3 df
trap 'touch $tmp/stop; agent_stop || true; umount -l $agent_wd 2>/dev/null || true; agent_cleanup' EXIT

e2e_pair 157
e2e_start_filter
mkdir -p $agent_wd
mount -t tmpfs -o size=24m,mode=0700 tmpfs $agent_wd
agent_material
password=FullStart1
mkdir -p $tmp/pulled
e2e_bg $ns_p $STANDIN serve --listen $ip_p:4120 --log $tmp/beats.log --cert $tmp/manager.crt \
	--key $tmp/manager.key --save $tmp/pulled --step "POST cmd batch:events"
wait_for 100 sh -c "ip netns exec $ns_p ss -ltnH | grep -q '$ip_p:4120 '" || fail "the stand-in manager"
agent_guarded_policy 1 >$tmp/policy.xml
agent_up $tmp/policy.xml
wait_for 600 grep -q ' response .* 200 cmd' $tmp/beats.log || fail "no heartbeat reached the manager"
agent_served "at rest"
agent_stop || fail "the daemon did not stop"

free_bytes() { echo $(($(stat -f -c '%a * %S' $agent_wd))); }
largest=$(stat -c %s $agent_wd/*.db | sort -n | tail -1)

# 1. Less room than the largest database.
head -c $(($(free_bytes) - largest / 2)) /dev/zero >$agent_wd/fill
echo "the databases: $(stat -c '%n %s' $agent_wd/*.db | sed "s|$agent_wd/||" | tr '\n' ' ')"
echo "the largest $largest bytes, $(free_bytes) bytes free"
(($(free_bytes) < largest)) || fail "the file system keeps $(free_bytes) bytes free"
beats=$(grep -c ' response .* 200 cmd' $tmp/beats.log)
agent_start || fail "the start with less room than the largest database ($(free_bytes) of $largest bytes): $(tail -n 5 $tmp/$agent_name.out)"
agent_served "started with $(free_bytes) bytes free"
more_beats() { (($(grep -c ' response .* 200 cmd' $tmp/beats.log) > beats)); }
wait_for 600 more_beats || fail "no heartbeat reached the manager after the start"
agent_stop || fail "the daemon did not stop"
echo "ok: the start with less room than a database of $largest bytes: the manager and root answered, heartbeats go on"

# 2. A database to make, and no room for it.
rm -f $agent_wd/nvs.db $agent_wd/nvs.db-wal $agent_wd/nvs.db-shm
head -c $(($(free_bytes) - 40960)) /dev/zero >>$agent_wd/fill
echo "$(free_bytes) bytes free, nvs.db gone"
agent_start || fail "the start on a full file system without nvs.db: $(tail -n 5 $tmp/$agent_name.out)"
agent_served "started on a full file system"
told() { agent_reached 6012 | grep -q "^$agent_wd/nvs.db|"; }
wait_for 600 told || fail "the manager did not learn that nvs.db could not be made: $(agent_reached 6012)"
echo "ok: the manager learned that nvs.db could not be made: $(agent_reached 6012 | grep nvs.db | head -1)"
rm $agent_wd/fill
made() { { agent_reached 3010; agent_sql "SELECT data FROM AgentEvents WHERE code = 3010;"; } |
	grep -q "^The database $agent_wd/nvs.db is up to date again"; }
wait_for 300 made || fail "nvs.db was not made once room came back"
key=$(agent_db_key) || fail "the database key"
tables=$(printf '%s\n' "PRAGMA key='$key';" "PRAGMA cipher_page_size = 4096;" \
	"SELECT name FROM sqlite_master WHERE type = 'table' ORDER BY name;" "PRAGMA user_version;" |
	sqlcipher -batch $agent_wd/nvs.db 2>&1 | grep -v '^ok$' | tr '\n' ' ')
[[ $tables == *NorvessaEvents*DatabaseInfo* || $tables == *DatabaseInfo*NorvessaEvents* ]] || fail "nvs.db as sqlcipher reads it: $tables"
agent_served "with room again"
echo "ok: with room again nvs.db was made ($tables)"
agent_stop || fail "the daemon did not stop"

#!/bin/bash
# Hunter of the manager's configurations and the agent's secrets: a seeded random sequence
# (fixtures/config_mix.py) against a live, activated and hardened agent beside the filter: documents
# signed by the manager (signed only, or enveloped to the agent), by other keys, unsigned, replayed,
# raced, damaged, cut short, oversize, with versions and fields at their edges; restarts after
# SIGTERM and SIGKILL; new secrets at every document (harden password, proxy password, pass phrase,
# key data, the standby pulse's key: random text of 1 to 200 characters, Base64 and hex look-alikes,
# Unicode, line ends) and proxy accounts set by root; the local user nobody trying commands without
# the agent's identity; wrong passwords; diagnostic packages; documents signed again; the databases
# restored from an earlier stop; SIGSEGV and SIGABRT. The agent traces every channel. Judged by what
# is outside the agent's code:
#   - openssl says which documents the manager signed and when; the model holds the newest (a
#     numeric version decides, then the signing time); the agent's answer, GetConfiguration and the
#     host (the held document's denied port closed, another open) agree with it: a refused document
#     changes nothing, an older one never replaces a newer one;
#   - no secret, in any encoding (plain, Base64 at three alignments, hex, URL, UTF-16, XML, JSON,
#     escaped; the standby numbers also as bytes and as decimal halves), is in GetConfiguration (whose
#     secret fields python's XML reader finds empty), the event log, the syslog lines, the traces, a
#     diagnostic package (unpacked, PKCS#7 opened by openssl with the manager's and the support
#     keys), a crash report, the command line and environment of the agent and of every program it
#     starts (the kernel's process connector tells of each), or anything nobody reads (the agent's
#     folders, /tmp, /proc/*/cmdline and environ); no file in the agent's folders is others' to read;
#   - nobody is answered nothing and changes nothing; wrong passwords are slowed and give an event.
# The agent's working folder is world-traversable here (as under /opt or /var/lib), so what the
# agent leaves readable in it is seen. A failing run prints its seed and the steps that ran
# (`config_mix.py SEED SECONDS SETTINGS` replays the sequence; the answers' timing may differ).
#
#   +---------------------------------+  veth  +----------------------------------+
#   | $ns_f: qv_agent :4118, qva_filter|-------| $ns_p: connects to the denied    |
#   |   198.18.97.1, listeners 7500-39 |       |   ports of the documents         |
#   +---------------------------------+        +----------------------------------+
# usage: agent_config_hunter.sh QV_AGENT QVA_FILTER QVC QVM_STANDIN QVA_CONTROL SUPPORT_KEY SEED SECONDS
AGENT=$(realpath $1) QVA_FILTER=$(realpath $2) QVC=$(realpath $3) STANDIN=$(realpath $4)
CONTROL=$(realpath $5) SUPPORT_KEY=$(realpath $6) SEED=${7:-1} SECONDS_TO_RUN=${8:-60}
MIX=$(dirname $(realpath $0))/fixtures/config_mix.py
source "$(dirname "$0")/lib.sh"
source "$(dirname "$0")/agent_lib.sh"
e2e_need ip iptables curl openssl sqlite3 python3 ss setpriv grep
# A working folder others may traverse, and nobody's own folder for the stranger's identity.
open_dir=$(mktemp -d /tmp/qvacfg.XXXXXX)
chmod 755 $open_dir
trap 'agent_cleanup; rm -rf $open_dir' EXIT
agent_wd=$open_dir/wd
mkdir -m 755 $agent_wd
mkdir -m 700 $open_dir/nobody
chown nobody:nogroup $open_dir/nobody

e2e_pair 97
e2e_start_filter
agent_material
# Traces at their most: every channel the agent has (unknown names are kept and never matched).
echo 'Trace=AM Appl Beat Cert Cfg Conn CurrentFeed Db Diag Intf LCA Log LogR Logr Lstn Mpf Mpld NVS Relay Sched' \
	'Scan SysI SysI-Dir SysI-File SysI-OnChange SysI-Stats Update' >>$agent_wd/$agent_name.ini
openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj /CN=stranger -keyout $open_dir/nobody/stranger.key \
	-out $open_dir/nobody/stranger.crt 2>/dev/null
chown nobody:nogroup $open_dir/nobody/*
e2e_listen $(seq 7500 7539)
# Syslog lines go to a collector on the agent's loopback: anyone on the path reads them.
e2e_bg $ns_f python3 -c '
import socket, sys
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM); s.bind(("127.0.0.1", 5514))
with open(sys.argv[1], "ab", buffering=0) as f:
    while True: f.write(s.recv(65536) + b"\n")
' $tmp/syslog.log
agent_start || fail "the daemon did not start"
agent_activate || fail "activation"
echo "ok: the agent is activated"

# The signed record's frame, as the stand-in manager writes it, for the documents signed here.
printf '<SecurityConfiguration version="0"/>\n' >$tmp/tiny.xml
$STANDIN sign $tmp/tiny.xml $tmp/manager.crt $tmp/manager.key >$tmp/tiny.signed || fail "the stand-in's signature"
python3 - "$tmp/tiny.signed" "$tmp/settings.json" <<PY || fail "the settings"
import json, re, sys
text = open(sys.argv[1]).read()
m = re.search(r"[A-Za-z0-9+/=\s]{100,}", text)
json.dump({
    "ns_f": "$ns_f", "ns_p": "$ns_p", "ip_f": "$ip_f", "tmp": "$tmp", "devdir": "$tmp",
    "agent_cmd": ["$agent_bin/$agent_name", "-w", "$agent_wd", "-p", "4118", "-c", "$QVC"],
    "pidfile": "/var/run/$agent_name.pid", "agent_out": "$tmp/$agent_name.out", "wd": "$agent_wd",
    "logdir": "/var/log/$agent_name", "db": "$agent_wd/$agent_name.db", "ini": "$agent_wd/$agent_name.ini",
    "syslog_file": "$tmp/syslog.log", "syslog_port": 5514, "standin": "$STANDIN", "control": "$CONTROL",
    "agent_cred": "$agent_wd/$agent_name.crt",
    "manager_crt": "$tmp/manager.crt", "manager_key": "$tmp/manager.key",
    "agent_crt": "$tmp/$agent_id.crt", "agent_key": "$tmp/$agent_id.key",
    "stranger_crt": "$open_dir/nobody/stranger.crt", "stranger_key": "$open_dir/nobody/stranger.key",
    "support_key": "$SUPPORT_KEY",
    "record_head": text[:m.start()], "record_tail": text[m.end():],
}, open(sys.argv[2], "w"))
PY
rc=0
python3 $MIX $SEED $SECONDS_TO_RUN $tmp/settings.json || rc=$?
if ((rc != 0)); then
	echo "--- replay: config_mix.py $SEED $SECONDS_TO_RUN SETTINGS (seed $SEED)"
	agent_failed "the configuration hunter (seed $SEED) found a route or failed ($rc)" 30
	echo "--- agent output"; tail -n 20 $tmp/$agent_name.out
	exit 1
fi
agent_alive || fail "the agent died"
agent_stop || fail "the daemon did not stop"

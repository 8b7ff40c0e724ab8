#!/bin/sh
# The host's state for a diagnostic package. The agent runs it with the package's scratch directory
# as the only argument and keeps what it prints; each section also goes into a file of its own there.
out=${1:-.}
section() {
    name=$1
    shift
    echo "===== $* ====="
    "$@" > "$out/$name.txt" 2>&1
    cat "$out/$name.txt"
    echo
}
section uname uname -a
section ip-addr ip addr show
section ip-route ip route show
section ip-rule ip rule show
section ss ss -tulpna
section df df -h
section ps ps -eo pid,ppid,user,stat,lstart,rss,vsz,args
echo "===== dmesg (last 200 lines) ====="
dmesg 2>&1 | tail -n 200 > "$out/dmesg.txt"
cat "$out/dmesg.txt"
exit 0

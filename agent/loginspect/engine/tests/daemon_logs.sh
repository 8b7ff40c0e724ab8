#!/usr/bin/env bash
# Makes logs with real programs and checks what lorix_run with the test rule set says about them.
#   daemon_logs.sh LORIX_RUN [--keep]
# rsyslogd (traditional and RFC 3339 templates) owns /dev/log in a private mount namespace; sshd
# listens on a veth address and a second namespace fails and passes logins; sudo -S is given a
# wrong then a right password; cron runs a job from a private /etc/cron.d; dpkg installs and
# removes a tiny package under its own root; nginx serves curl. Every daemon is ended by its pid.
# Needs root. Prints the alert table and compares it with daemon_logs.expected.
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
lorix_run=$1
keep=${2:-}
ruleset=$here/ruleset
[ "$(id -u)" -eq 0 ] || { echo "daemon_logs: needs root"; exit 77; }
for p in rsyslogd sshd sshpass cron sudo dpkg-deb nginx curl ip unshare; do
  command -v $p >/dev/null 2>&1 || [ -x /usr/sbin/$p ] || { echo "daemon_logs: $p missing"; exit 77; }
done

W=$(mktemp -d /tmp/lorix_daemon.XXXXXX)
chmod 755 "$W"
nsa=lorix_srv_$$
nsb=lorix_cli_$$

cleanup() {
  pids=""
  for f in "$W"/*.pid; do
    [ -f "$f" ] || continue
    pid=$(cat "$f" 2>/dev/null || true)
    [ -n "$pid" ] && kill "$pid" 2>/dev/null && pids="$pids $pid"
  done
  for i in $(seq 50); do  # until every daemon is gone, five seconds at most
    alive=0
    for pid in $pids; do kill -0 "$pid" 2>/dev/null && alive=1; done
    [ $alive -eq 0 ] && break
    sleep 0.1
  done
  ip netns del $nsa 2>/dev/null || true
  ip netns del $nsb 2>/dev/null || true
  [ "$keep" = "--keep" ] && echo "daemon_logs: kept $W" || rm -rf "$W"
}
trap cleanup EXIT

# Network: sshd and nginx on 198.18.0.1 in one namespace, the client on 198.18.0.2 in another.
ip netns add $nsa
ip netns add $nsb
ip link add lxa$$ type veth peer name lxb$$
ip link set lxa$$ netns $nsa
ip link set lxb$$ netns $nsb
ip -n $nsa addr add 198.18.0.1/24 dev lxa$$
ip -n $nsb addr add 198.18.0.2/24 dev lxb$$
ip -n $nsa link set lxa$$ up
ip -n $nsb link set lxb$$ up
ip -n $nsa link set lo up
ip -n $nsb link set lo up

# The scenario runs in a private mount namespace: its /dev/log, user, sudoers and cron.d are ours.
cat > "$W/inner.sh" <<'INNER'
set -euo pipefail
W=$1; nsa=$2; nsb=$3
mkdir -p "$W/olddev"
mount --rbind /dev "$W/olddev"
mount -t tmpfs -o mode=755 tmpfs /dev
for n in null zero full random urandom tty; do
  touch /dev/$n
  mount --bind "$W/olddev/$n" /dev/$n
done
mkdir -p /dev/pts /dev/shm
mount --rbind "$W/olddev/pts" /dev/pts
ln -s pts/ptmx /dev/ptmx  # the pty master of the devpts instance mounted beside it
mount -t tmpfs tmpfs /dev/shm
ln -s /proc/self/fd /dev/fd
ln -s /proc/self/fd/0 /dev/stdin
ln -s /proc/self/fd/1 /dev/stdout
ln -s /proc/self/fd/2 /dev/stderr

# rsyslogd writes every message twice: traditional and RFC 3339 stamps.
mkdir -p "$W/rsyslog"
cat > "$W/rsyslog.conf" <<EOF
global(workDirectory="$W/rsyslog")
module(load="imuxsock" SysSock.Name="/dev/log")
*.* action(type="omfile" file="$W/trad.log" template="RSYSLOG_TraditionalFileFormat")
*.* action(type="omfile" file="$W/rfc.log" template="RSYSLOG_FileFormat")
EOF
rsyslogd -n -f "$W/rsyslog.conf" -i "$W/rsyslogd.own" &
echo $! > "$W/rsyslogd.pid"
for i in $(seq 50); do [ -S /dev/log ] && break; sleep 0.1; done
[ -S /dev/log ] || { echo "daemon_logs: rsyslogd did not start"; exit 1; }

# A user of our own, seen only in this namespace.
pass=lorix-Pa55
hash=$(openssl passwd -6 "$pass")
for f in passwd shadow group sudoers; do cp -p /etc/$f "$W/$f"; done
echo "lorixuser:x:4711:4711::/tmp:/bin/sh" >> "$W/passwd"
echo "lorixuser:$hash:19000:0:99999:7:::" >> "$W/shadow"
echo "lorixuser:x:4711:" >> "$W/group"
echo "lorixuser ALL=(ALL) ALL" >> "$W/sudoers"
for f in passwd shadow group sudoers; do mount --bind "$W/$f" /etc/$f; done

# A private /run (the named network namespaces kept): cron runs "@reboot" jobs when it starts on a
# /run without its marker file, so the job runs at once rather than at the next minute.
mkdir -p "$W/oldrun"
mount --rbind /run "$W/oldrun"
mount -t tmpfs -o mode=755 tmpfs /run
mkdir -p /run/netns
mount --rbind "$W/oldrun/netns" /run/netns

# sshd: three wrong passwords for root, two for an unknown user, one good login.
mkdir -p /run/sshd
ssh-keygen -q -t ed25519 -N '' -f "$W/hostkey"
cat > "$W/sshd_config" <<EOF
ListenAddress 198.18.0.1
Port 22
HostKey $W/hostkey
PidFile $W/sshd.pid
UsePAM yes
PasswordAuthentication yes
KbdInteractiveAuthentication no
PermitRootLogin prohibit-password
MaxAuthTries 6
EOF
ip netns exec $nsa /usr/sbin/sshd -f "$W/sshd_config"
for i in $(seq 50); do [ -s "$W/sshd.pid" ] && break; sleep 0.1; done
ssh_try() {  # user password
  ip netns exec $nsb sshpass -p "$2" ssh -o StrictHostKeyChecking=no -o UserKnownHostsFile=/dev/null \
    -o PreferredAuthentications=password -o PubkeyAuthentication=no -o NumberOfPasswordPrompts=1 \
    -o ConnectTimeout=5 -o LogLevel=ERROR "$1@198.18.0.1" true </dev/null >/dev/null 2>>"$W/ssh.err" || true
}
for i in 1 2 3; do ssh_try root wrong$i; done
for i in 1 2; do ssh_try nosuchuser wrong$i; done
ssh_try lorixuser "$pass"
sleep 0.5

# sudo -S: a wrong password, then the right one.
as_user() { setpriv --reuid=4711 --regid=4711 --clear-groups "$@"; }
echo wrong | as_user sudo -S -k -p '' /usr/bin/true 2>/dev/null || true
echo "$pass" | as_user sudo -S -k -p '' /usr/bin/true

# cron runs a job of a private /etc/cron.d as it starts.
mkdir -p "$W/cron.d"
echo "@reboot root echo lorix-cron-job >/dev/null" > "$W/cron.d/lorix"
chmod 644 "$W/cron.d/lorix"
mount --bind "$W/cron.d" /etc/cron.d
cron -f -L 1 &
echo $! > "$W/cron.pid"

# dpkg installs and removes a tiny package under a root of its own.
mkdir -p "$W/pkg/DEBIAN" "$W/pkg/usr/share/lorix-tiny" "$W/root/var/lib/dpkg/updates" "$W/root/var/lib/dpkg/info"
touch "$W/root/var/lib/dpkg/status" "$W/root/var/lib/dpkg/available"
printf 'Package: lorix-tiny\nVersion: 1.0\nArchitecture: all\nMaintainer: lorix <lorix@example.invalid>\nDescription: tiny\n' \
  > "$W/pkg/DEBIAN/control"
echo tiny > "$W/pkg/usr/share/lorix-tiny/README"
dpkg-deb -b "$W/pkg" "$W/lorix-tiny.deb" >/dev/null
dpkg --root="$W/root" --log="$W/dpkg.log" --force-script-chrootless -i "$W/lorix-tiny.deb" >/dev/null
dpkg --root="$W/root" --log="$W/dpkg.log" --force-script-chrootless -r lorix-tiny >/dev/null

# nginx: a page, a missing page and an attack-looking query.
mkdir -p "$W/www" "$W/nginx"
echo hello > "$W/www/index.html"
cat > "$W/nginx.conf" <<EOF
daemon off;
pid $W/nginx.pid;
error_log $W/nginx/error.log;
events { worker_connections 64; }
http {
  access_log $W/access.log;
  client_body_temp_path $W/nginx; proxy_temp_path $W/nginx; fastcgi_temp_path $W/nginx;
  uwsgi_temp_path $W/nginx; scgi_temp_path $W/nginx;
  server { listen 198.18.0.1:8080; root $W/www; }
}
EOF
ip netns exec $nsa nginx -c "$W/nginx.conf" -p "$W/nginx" &
for i in $(seq 50); do ip netns exec $nsb curl -s -o /dev/null http://198.18.0.1:8080/ && break; sleep 0.1; done
: > "$W/access.log"
for path in /index.html /nope "/q?id=1%27%20union%20select%20*%20from%20users"; do
  ip netns exec $nsb curl -s -o /dev/null "http://198.18.0.1:8080$path"
done

# Wait for the cron job (30 s at most), in both logs.
for i in $(seq 300); do
  grep -q "CMD (echo lorix-cron-job" "$W/trad.log" 2>/dev/null && grep -q "CMD (echo lorix-cron-job" "$W/rfc.log" 2>/dev/null && break
  sleep 0.1
done
kill "$(cat "$W/cron.pid")"
rm -f "$W/cron.pid"
INNER
unshare --mount --propagation private bash "$W/inner.sh" "$W" $nsa $nsb

# One table per log: rule, level, decoder, program, srcip, user and how often.
table() {  # label file
  "$lorix_run" "$ruleset/LAconf.xml" "$ruleset/LAdecoders.xml" "$ruleset/LArules.xml" "$2" |
    awk -v f="$1" '{
      r=""; l=""; d="-"; p="-"; s="-"; u="-";
      for (i = 1; i <= NF; i++) {
        split($i, kv, "=");
        if (kv[1] == "rule") r = kv[2]; else if (kv[1] == "level") l = kv[2];
        else if (kv[1] == "decoder") d = kv[2]; else if (kv[1] == "program") p = kv[2];
        else if (kv[1] == "srcip") s = kv[2]; else if (kv[1] == "dstuser") u = kv[2];
        else if (kv[1] == "log") break;
      }
      print f, r, l, d, p, s, u
    }' | sort | uniq -c | awk '{ c = $1; $1 = ""; print substr($0, 2), c }'
}
tables() {
  table trad "$W/trad.log"
  table rfc "$W/rfc.log"
  table dpkg "$W/dpkg.log"
  table nginx "$W/access.log"
}
# The daemons may still be writing the last lines (sshd's closing ones, rsyslogd's second file): the
# table is taken again, for ten seconds at most, until it is as expected.
for i in $(seq 20); do
  tables > "$W/table"
  cmp -s "$here/daemon_logs.expected" "$W/table" && break
  sleep 0.5
done
cat "$W/table"
if ! diff -u "$here/daemon_logs.expected" "$W/table"; then
  for f in trad.log ssh.err; do echo "== $f"; cat "$W/$f" 2>/dev/null || true; done
  exit 1
fi
echo "daemon_logs: table as expected"

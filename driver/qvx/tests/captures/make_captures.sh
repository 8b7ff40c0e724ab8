#!/usr/bin/env bash
# Makes the capture fixtures of capture_check.py: real conversations between two network namespaces
# (client 198.18.29.1, server 198.18.29.2), caught by tcpdump on the client's side. Run by hand
# (root); the fixtures are checked in.
#   http.pcap  curl GET /ok and GET /evil from nginx-light, each on its own connection; every
#              response carries the header "X-Scan: on"
#   smtp.pcap  swaks to good@example.org and to bad@example.org through python3-aiosmtpd
#   dns.pcap   dig www.good.test and www.bad.test at dnsmasq
set -euo pipefail
out=$(cd "$(dirname "$0")" && pwd)
A=qvcap29_a B=qvcap29_b
work=$(mktemp -d)
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  for n in $A $B; do
    for p in $(ip netns pids $n 2>/dev/null); do kill -9 "$p" 2>/dev/null || true; done
    ip netns del $n 2>/dev/null || true
  done
  rm -rf "$work"
}
trap cleanup EXIT
cleanup
mkdir -p "$work"
ip netns add $A
ip netns add $B
ip link add vca netns $A type veth peer name vcb netns $B
ip -n $A addr add 198.18.29.1/24 dev vca
ip -n $B addr add 198.18.29.2/24 dev vcb
for n in $A $B; do ip -n $n link set lo up; done
ip -n $A link set vca up
ip -n $B link set vcb up
# Real checksums on the wire (veth would leave them to an offload that never happens).
if command -v ethtool >/dev/null; then
  ip netns exec $A ethtool -K vca tx off >/dev/null
  ip netns exec $B ethtool -K vcb tx off >/dev/null
fi

listening() {  # $1: ss options, $2: port; waits up to 20 s
  for _ in $(seq 200); do
    ip netns exec $B ss -H $1 "sport = :$2" | grep -q . && return 0
    sleep 0.1
  done
  echo "nothing listens on $2" >&2
  return 1
}

capture() {  # $1: file; the rest: the conversation
  local file=$1; shift
  ip netns exec $A tcpdump -U -n -i vca -w "$work/$file" 'ip and not arp' 2>/dev/null &
  local tp=$!
  sleep 1
  "$@"
  sleep 1
  kill $tp; wait $tp || true
  cp "$work/$file" "$out/$file"
}

# HTTP
mkdir -p "$work/www" "$work/nginx"
echo "fine" >"$work/www/ok"
echo "caught" >"$work/www/evil"
cat >"$work/nginx.conf" <<CONF
daemon off;
pid $work/nginx/pid;
error_log $work/nginx/error.log;
events { worker_connections 16; }
http {
  access_log off;
  client_body_temp_path $work/nginx;
  proxy_temp_path $work/nginx;
  fastcgi_temp_path $work/nginx;
  uwsgi_temp_path $work/nginx;
  scgi_temp_path $work/nginx;
  server {
    listen 198.18.29.2:80;
    root $work/www;
    add_header X-Scan on;
  }
}
CONF
ip netns exec $B nginx -c "$work/nginx.conf" &
pids+=($!)
listening -ltn 80
capture http.pcap sh -c "ip netns exec $A curl -s http://198.18.29.2/ok >/dev/null &&
  ip netns exec $A curl -s http://198.18.29.2/evil >/dev/null"

# SMTP
ip netns exec $B /usr/bin/python3 -m aiosmtpd -n -l 198.18.29.2:25 -c aiosmtpd.handlers.Sink &
pids+=($!)
listening -ltn 25
capture smtp.pcap sh -c "ip netns exec $A swaks -S --server 198.18.29.2 --helo client.test --from a@example.org \
  --to good@example.org --header 'Subject: one' --body 'first' &&
  ip netns exec $A swaks -S --server 198.18.29.2 --helo client.test --from a@example.org \
  --to bad@example.org --header 'Subject: two' --body 'second'"

# DNS
ip netns exec $B dnsmasq -k --conf-file=/dev/null --no-resolv --no-hosts --bind-interfaces \
  --listen-address=198.18.29.2 --pid-file="$work/dnsmasq.pid" --address=/good.test/198.18.29.9 \
  --address=/bad.test/198.18.29.8 &
pids+=($!)
listening -lun 53
capture dns.pcap sh -c "ip netns exec $A dig +short +time=1 +tries=1 @198.18.29.2 www.good.test &&
  ip netns exec $A dig +short +time=1 +tries=1 @198.18.29.2 www.bad.test"
echo "captures written to $out"

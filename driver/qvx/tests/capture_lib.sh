# Shared by the capture makers (captures/ and lex/make_captures.sh): a client namespace $A and a
# server namespace $B over a veth pair, tcpdump on the client's side, nginx-light's configuration.
# Source it, then call cap_namespaces; everything it makes goes with the EXIT trap.
set -euo pipefail
work=$(mktemp -d)
pids=()
cap_cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  for n in ${A:-} ${B:-}; do
    for p in $(ip netns pids $n 2>/dev/null); do kill -9 "$p" 2>/dev/null || true; done
    ip netns del $n 2>/dev/null || true
  done
  rm -rf "$work"
}
trap cap_cleanup EXIT

# cap_namespaces A B VETH_A VETH_B CLIENT_ADDRESS SERVER_ADDRESS...: the namespaces (stale ones of
# the same names removed first) joined by the veth pair, every address a /24.
cap_namespaces() {
  A=$1 B=$2 veth_a=$3 veth_b=$4
  local client=$5 server
  shift 5
  cap_cleanup
  mkdir -p "$work"
  ip netns add $A
  ip netns add $B
  ip link add $veth_a netns $A type veth peer name $veth_b netns $B
  ip -n $A addr add $client/24 dev $veth_a
  for server in "$@"; do ip -n $B addr add $server/24 dev $veth_b; done
  for n in $A $B; do ip -n $n link set lo up; done
  ip -n $A link set $veth_a up
  ip -n $B link set $veth_b up
  # Real checksums on the wire (veth would leave them to an offload that never happens).
  if command -v ethtool >/dev/null; then
    ip netns exec $A ethtool -K $veth_a tx off >/dev/null
    ip netns exec $B ethtool -K $veth_b tx off >/dev/null
  fi
}

listening() {  # $1: ss options, $2: address:port in $B; waits up to 20 s
  for _ in $(seq 200); do
    ip netns exec $B ss -H $1 "src $2" | grep -q . && return 0
    sleep 0.1
  done
  echo "nothing listens on $2" >&2
  return 1
}

capture() {  # $1: file; the rest: the conversation
  local file=$1; shift
  ip netns exec $A tcpdump --immediate-mode -U -n -i $veth_a -w "$work/$file" 'ip and not arp' 2>/dev/null &
  local tp=$!
  sleep 1
  "$@"
  sleep 1
  kill $tp; wait $tp || true
  cp "$work/$file" "$out/$file"
}

# nginx-light in $B on ADDRESS:80 serving $work/www; SERVER: further directives of the server block.
start_nginx() {  # start_nginx ADDRESS [SERVER-DIRECTIVES]
  mkdir -p "$work/www" "$work/nginx"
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
    listen $1:80;
    root $work/www;
    ${2:-}
  }
}
CONF
  ip netns exec $B nginx -c "$work/nginx.conf" &
  pids+=($!)
}

#!/usr/bin/env bash
# Makes the lexer's capture fixtures: real conversations between two network namespaces (client
# 198.18.31.1, servers 198.18.31.2-4), caught by tcpdump on the client's side. Run by hand (root);
# the fixtures are checked in.
#   http.pcap  nginx-light (.2): curl with three URLs on one keep-alive connection, curl POST with a
#              fixed body and with a chunked body, wget with two URLs; python3 -m http.server (.3):
#              curl and wget; a python server answering with chunked bodies on keep-alive (.4): curl
#              with two URLs
#   dns.pcap   dig at dnsmasq: A, AAAA, MX, TXT and a long name
out=$(cd "$(dirname "$0")" && pwd)
source "$out/../capture_lib.sh"
cap_namespaces qvcap31_a qvcap31_b vla vlb 198.18.31.1 198.18.31.2 198.18.31.3 198.18.31.4

mkdir -p "$work/www/a"
echo "fine" >"$work/www/ok"
echo "second" >"$work/www/a/b"
head -c 3000 /dev/zero | tr '\0' 'z' >"$work/www/big"
cat >"$work/chunked.py" <<'PY'
import http.server, sys
class H(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    def do_GET(self):
        self.send_response(200)
        self.send_header("Transfer-Encoding", "chunked")
        self.send_header("Content-Type", "text/plain")
        self.end_headers()
        for piece in (b"first piece\n", b"x" * 700, b"HTTP/1.1 200 OK\r\n"):
            self.wfile.write(b"%x\r\n%s\r\n" % (len(piece), piece))
        self.wfile.write(b"0\r\n\r\n")
    def log_message(self, *a):
        pass
http.server.HTTPServer(("198.18.31.4", 80), H).serve_forever()
PY
start_nginx 198.18.31.2
(cd "$work/www" && exec ip netns exec $B python3 -m http.server -b 198.18.31.3 80 >/dev/null 2>&1) &
pids+=($!)
ip netns exec $B python3 "$work/chunked.py" &
pids+=($!)
listening -ltn 198.18.31.2:80
listening -ltn 198.18.31.3:80
listening -ltn 198.18.31.4:80
printf 'one=1&two=2' >"$work/body"
capture http.pcap sh -c "
  ip netns exec $A curl -s -H 'X-Empty;' -H 'Accept-Language: fr-CH, en;q=0.5' \
    http://198.18.31.2/ok 'http://198.18.31.2/a/b?x=1&y=%41' http://198.18.31.2/big >/dev/null
  ip netns exec $A curl -s -d @$work/body http://198.18.31.2/ok >/dev/null
  ip netns exec $A curl -s -H 'Transfer-Encoding: chunked' -d @$work/body http://198.18.31.2/a/b >/dev/null
  ip netns exec $A wget -q -O /dev/null http://198.18.31.2/ok http://198.18.31.2/a/b
  ip netns exec $A curl -s http://198.18.31.3/ok >/dev/null
  ip netns exec $A wget -q -O /dev/null http://198.18.31.3/a/b
  ip netns exec $A curl -s http://198.18.31.4/one http://198.18.31.4/two >/dev/null
  true"

ip netns exec $B dnsmasq -k --conf-file=/dev/null --no-resolv --no-hosts --bind-interfaces \
  --listen-address=198.18.31.2 --pid-file="$work/dnsmasq.pid" --address=/good.test/198.18.31.9 \
  --mx-host=good.test,mail.good.test,10 --txt-record=txt.good.test,"hello there" &
pids+=($!)
listening -lun 198.18.31.2:53
long=$(printf 'l%.0s' $(seq 60)).$(printf 'm%.0s' $(seq 50)).good.test
capture dns.pcap sh -c "
  for q in 'www.good.test A' 'www.good.test AAAA' 'good.test MX' 'txt.good.test TXT' '$long A'; do
    ip netns exec $A dig +time=1 +tries=1 @198.18.31.2 \$q >/dev/null || true
  done"
echo "captures written to $out"

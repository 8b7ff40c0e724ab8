#!/usr/bin/env bash
# Makes the capture fixtures of capture_check.py: real conversations between two network namespaces
# (client 198.18.29.1, server 198.18.29.2), caught by tcpdump on the client's side. Run by hand
# (root); the fixtures are checked in.
#   http.pcap  curl GET /ok and GET /evil from nginx-light, each on its own connection; every
#              response carries the header "X-Scan: on"
#   smtp.pcap  swaks to good@example.org and to bad@example.org through python3-aiosmtpd
#   dns.pcap   dig www.good.test and www.bad.test at dnsmasq
out=$(cd "$(dirname "$0")" && pwd)
source "$out/../capture_lib.sh"
cap_namespaces qvcap29_a qvcap29_b vca vcb 198.18.29.1 198.18.29.2

# HTTP
mkdir -p "$work/www"
echo "fine" >"$work/www/ok"
echo "caught" >"$work/www/evil"
start_nginx 198.18.29.2 "add_header X-Scan on;"
listening -ltn 198.18.29.2:80
capture http.pcap sh -c "ip netns exec $A curl -s http://198.18.29.2/ok >/dev/null &&
  ip netns exec $A curl -s http://198.18.29.2/evil >/dev/null"

# SMTP
ip netns exec $B /usr/bin/python3 -m aiosmtpd -n -l 198.18.29.2:25 -c aiosmtpd.handlers.Sink &
pids+=($!)
listening -ltn 198.18.29.2:25
capture smtp.pcap sh -c "ip netns exec $A swaks -S --server 198.18.29.2 --helo client.test --from a@example.org \
  --to good@example.org --header 'Subject: one' --body 'first' &&
  ip netns exec $A swaks -S --server 198.18.29.2 --helo client.test --from a@example.org \
  --to bad@example.org --header 'Subject: two' --body 'second'"

# DNS
ip netns exec $B dnsmasq -k --conf-file=/dev/null --no-resolv --no-hosts --bind-interfaces \
  --listen-address=198.18.29.2 --pid-file="$work/dnsmasq.pid" --address=/good.test/198.18.29.9 \
  --address=/bad.test/198.18.29.8 &
pids+=($!)
listening -lun 198.18.29.2:53
capture dns.pcap sh -c "ip netns exec $A dig +short +time=1 +tries=1 @198.18.29.2 www.good.test &&
  ip netns exec $A dig +short +time=1 +tries=1 @198.18.29.2 www.bad.test"
echo "captures written to $out"

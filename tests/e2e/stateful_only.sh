#!/bin/bash
# A document whose only filtering is stateful inspection on its interface (no packet rule, no
# connection type) filters on a live qva_filter: nmap's ACK scan from the peer finds every port
# filtered (each lone ACK is dropped), while a connection opened by a SYN is still accepted. The same
# document without stateful inspection lets the ACKs through (nmap: unfiltered).
#
#   +------ $ns_f -----------+        +---- $ns_p ----+
#   | qva_filter (nfqueue),   |--veth--| nmap          |
#   | listener :7400 198.18.46.1|      | 198.18.46.2   |
#   +-------------------------+        +---------------+
# usage: stateful_only.sh QVA_FILTER QVC QVFC
QVA_FILTER=$1 QVC=$2 QVFC=$3
source "$(dirname "$0")/lib.sh"
e2e_need ip iptables nmap /usr/bin/python3

{ e2e_fset_head "$e2e_stateful"; echo "</fset>"; } >$tmp/stateful.xml
{ e2e_fset_head; echo "</fset>"; } >$tmp/open.xml

e2e_pair 46
e2e_start_filter
e2e_listen 7400

ack_scan() { # ack_scan: "PORT STATE" lines of nmap's ACK scan of ports 7400-7403
	np nmap -n -Pn -sA -p 7400-7403 --max-retries 1 --host-timeout 60s $ip_f -oG - |
		grep -o '[0-9]*/[a-z]*/tcp' | sed 's|/tcp||; s|/| |'
}

e2e_load $tmp/stateful.xml || exit 1
got=$(ack_scan | tr '\n' ' ')
e2e_check "stateful only: every port filtered to the ACK scan ($got)" \
	test "$got" = "7400 filtered 7401 filtered 7402 filtered 7403 filtered "
e2e_check "stateful only: a connection opened by a SYN is accepted" e2e_connects 7400

e2e_load $tmp/open.xml || exit 1
got=$(ack_scan | tr '\n' ' ')
e2e_check "nothing to filter: every port unfiltered ($got)" \
	test "$got" = "7400 unfiltered 7401 unfiltered 7402 unfiltered 7403 unfiltered "
((e2e_failures == 0)) || { echo "--- filter"; tail -n 20 $tmp/host.log; exit 1; }
echo OK

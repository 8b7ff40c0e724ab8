#!/bin/bash
# A block page for a long Host and URI (some 1.8 KB) reaches the browser whole over links of MTU
# 1280: the module sends it in segments of the client's MSS (1240 here) without Don't Fragment.
#   1. nfqueue: the client is the filter host itself.
#   2. wire: the client is inside the bridge; the page leaves on the inside port, addressed to the
#      client, in frames no longer than the link's MTU.
# Both clients get the same page: HTTP/1.1 200 with a Content-Length equal to the bytes read, the
# Host and the shortened URI on its URL line and the reason line of the rater's score. The page
# acknowledges the whole request: a client that read it to its end has nothing unacknowledged left
# in its socket (SIOCOUTQ), and inside the bridge tshark shows each of its frames acknowledging the
# request's last byte.
#
#   1.  +--------- $ns_f -------------------+  mtu 1280  +---- $ns_p ----+
#       | qva_filter (nfqueue), qva_rater,   |--veth------| nginx         |
#       | curl                 198.18.48.1   |            | 198.18.48.2   |
#       +------------------------------------+            +---------------+
#   2.  +-- $ns_o ------+          +-- $ns_w ------------------+  mtu 1280  +-- $ns_i ------+
#       | nginx          |--veth----| qva_filter --hooks wire,  |--veth------| curl          |
#       | 198.18.49.1    |          | qva_rater                 |            | 198.18.49.2   |
#       +----------------+          +---------------------------+            +---------------+
# usage: blockpage_mtu.sh QVA_FILTER QVC QVFC QVA_RATER HTTP_TYPEDEFS
QVA_FILTER=$1 QVC=$2 QVFC=$3 RATER=$4 TYPEDEFS=$5
source "$(dirname "$0")/lib.sh"
e2e_need ip iptables curl nginx tcpdump tshark ss

host=$(printf 'h%.0s' $(seq 250)).test # 255 bytes
uri=/blocked/$(printf 'u%.0s' $(seq 300))
shown="$host${uri:0:128}...${uri: -128}"
echo "* /blocked/ 30 block http://contest.test/why" >$tmp/rules
echo "* / 95" >>$tmp/rules
e2e_rating_conf "$TYPEDEFS" m14 1

# check_page NAME: the page curl got ($tmp/NAME.body, headers $tmp/NAME.hdr) is whole and right.
check_page() {
	local size=$(stat -c %s $tmp/$1.body) clen=$(grep -i '^Content-Length' $tmp/$1.hdr | tr -dc 0-9)
	e2e_check "$1: a block page" grep -q 'HTTP/1.1 200 OK' $tmp/$1.hdr
	e2e_check "$1: Content-Length $clen, $size bytes read" test "$clen" = "$size" -a "$size" -gt 1300
	e2e_check "$1: the Host and the shortened URI" grep -qF "URL: $shown" $tmp/$1.body
	e2e_check "$1: the reason line" grep -q "Risk Level: Dangerous" $tmp/$1.body
}
get_page() { # get_page NAME NAMESPACE ADDRESS
	ip netns exec $2 curl -s --max-time 20 -H "Host: $host" -D $tmp/$1.hdr -o $tmp/$1.body "http://$3$uri" || true
}

# 1. nfqueue.
e2e_pair 48
nf ip link set qvaf0 mtu 1280
np ip link set qvap0 mtu 1280
e2e_start_filter
e2e_load $tmp/m14.xml || exit 1
e2e_bg $ns_f env QVA_DEVDIR=$tmp $RATER -s rate.test $tmp/rules >$tmp/rater1.log
# It says "ready" as it first asks the filter for requests; a request before that is not held.
wait_for 100 grep -q '^ready' $tmp/rater1.log
mkdir -p $tmp/www/blocked
e2e_nginx
get_page nfqueue $ns_f $ip_p
check_page nfqueue
# The same request from a client that reads to the end (the page's FIN), then asks its own stack how
# many bytes it sent that no one acknowledged.
nf /usr/bin/python3 - $ip_p "$host" "$uri" >$tmp/outq.txt <<'EOF2' || true
import fcntl, socket, struct, sys, termios
s = socket.create_connection((sys.argv[1], 80), timeout=20)
s.sendall(b"GET %s HTTP/1.1\r\nHost: %s\r\n\r\n" % (sys.argv[3].encode(), sys.argv[2].encode()))
got = b""
while True:
    b = s.recv(65536)
    if not b:
        break
    got += b
outq = struct.unpack("i", fcntl.ioctl(s, termios.TIOCOUTQ, b"\0" * 4))[0]
print(got.split(b"\r\n")[0].decode(), len(got), outq)
EOF2
read -r _ status _ got outq <$tmp/outq.txt || true
echo "a client that read the page: status $status, $got bytes, $outq bytes unacknowledged"
e2e_check "nfqueue: the page read to its end acknowledges the whole request" \
	test "$status" = 200 -a "${outq:-x}" = 0
kill $(cat $tmp/nginx/pid)
wait_for 100 sh -c "! ip netns exec $ns_p ss -H -ltn sport = :80 | grep -q ."

# 2. wire.
ns_o=qvbo-$$ ns_w=qvbw-$$ ns_i=qvbi-$$
namespaces+=($ns_o $ns_w $ns_i)
for n in $ns_o $ns_w $ns_i; do ip netns add $n; ip -n $n link set lo up; done
ip link add qvo0 netns $ns_o type veth peer name qvwo0 netns $ns_w
ip link add qvi0 netns $ns_i mtu 1280 type veth peer name qvwi0 netns $ns_w mtu 1280
ip -n $ns_o addr add 198.18.49.1/24 dev qvo0
ip -n $ns_i addr add 198.18.49.2/24 dev qvi0
for l in "$ns_o qvo0" "$ns_i qvi0" "$ns_w qvwo0" "$ns_w qvwi0"; do ip -n ${l% *} link set ${l#* } up; done
e2e_dev=$tmp/w
mkdir -p $e2e_dev
e2e_bg $ns_w env QVA_DEVDIR=$e2e_dev $QVA_FILTER --hooks wire --outside qvwo0 --inside qvwi0 >$e2e_dev/host.log 2>&1
wait_for 200 test -S $e2e_dev/qva # (e2e_start_filter's bound for a device on a loaded machine)
e2e_load $tmp/m14.xml || exit 1
e2e_bg $ns_w env QVA_DEVDIR=$e2e_dev $RATER -s rate.test $tmp/rules >$tmp/rater2.log
# It says "ready" as it first asks the filter for requests; a request before that is not held.
wait_for 100 grep -q '^ready' $tmp/rater2.log
ns_p=$ns_o ip_p=198.18.49.1
e2e_nginx
e2e_capture $ns_i qvi0 $tmp/inside.pcap "tcp port 80"
get_page wire $ns_i 198.18.49.1
check_page wire
e2e_check "the same page through both back-ends" cmp -s $tmp/nfqueue.body $tmp/wire.body
e2e_capture_stop $tmp/inside.pcap 2 "tcp src port 80 and ip[2:2] - ((ip[0] & 0xf) << 2) - ((tcp[12] & 0xf0) >> 2) > 0"
# The page's frames as the client got them: source port 80 with data, each within the MTU, no DF.
tshark -r $tmp/inside.pcap -Y "tcp.srcport == 80 && tcp.len > 0" -T fields -e frame.len -e ip.flags.df \
	-e tcp.checksum.status -e ip.checksum.status -o tcp.check_checksum:TRUE -o ip.check_checksum:TRUE \
	2>/dev/null >$tmp/frames.txt
echo "the page's frames inside (length, DF):" $(cut -f1,2 $tmp/frames.txt | tr '\t\n' ', ')
e2e_check "at least two frames, each within 1294 bytes and without DF, checksums good" \
	awk -F'\t' '{ n++; if ($1 > 1294 || $2 != "0" || $3 != "1" || $4 != "1") bad++ } END { exit !(n >= 2 && !bad) }' \
	$tmp/frames.txt
# The request's end (relative to the client's first number) and the acknowledgements the page's
# frames carry (a page sent again for the client's FIN acknowledges that too).
req_end=$(tshark -r $tmp/inside.pcap -Y "tcp.dstport == 80 && tcp.len > 0" -T fields -e tcp.nxtseq 2>/dev/null |
	sort -n | tail -1)
page_acks=$(tshark -r $tmp/inside.pcap -Y "tcp.srcport == 80 && tcp.len > 0" -T fields -e tcp.ack 2>/dev/null |
	sort -nu | tr '\n' ' ')
echo "wire: the request ends at $req_end; the page's frames acknowledge $page_acks"
e2e_check "wire: no frame of the page acknowledges less than the whole request" \
	test -n "$req_end" -a "${page_acks%% *}" = "$req_end"
((e2e_failures == 0)) || { echo "--- wire filter"; tail -n 20 $e2e_dev/host.log; exit 1; }
echo OK

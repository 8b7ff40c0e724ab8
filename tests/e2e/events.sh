#!/bin/bash
# The agent's firewall event log from real traffic: qva_filter with the nfqueue hooks in a namespace,
# a logging deny rule, the log reader writing qva_mpnp; the lines are checked against what tshark reads
# in a tcpdump capture of the same frames, and the syslog forms against a real rsyslog.
# usage: events.sh QVA_FILTER QVC QVFC EVENTS_PROBE
QVA_FILTER=$1 QVC=$2 QVFC=$3 PROBE=$4
fixtures=$(cd "$(dirname "$0")" && pwd)/fixtures
source "$(dirname "$0")/lib.sh"
e2e_need ip iptables tcpdump tshark python3 rsyslogd
fail() { echo "FAIL: $*"; exit 1; }

e2e_pair 31
# The lines checked are those of this test's IPv4 traffic: the stack's own IPv6 messages (multicast
# listener reports, address probes), which the filter judges too, are kept off the link.
for n in $ns_f $ns_p; do
	ip netns exec $n sysctl -qw net.ipv6.conf.all.disable_ipv6=1 net.ipv6.conf.default.disable_ipv6=1
done
# The peer's kernel fills in its checksums, so that the capture and the module see the same bytes.
np ethtool -K qvap0 tx off >/dev/null 2>&1 || true
e2e_start_filter
e2e_load $fixtures/rules_a.xml || fail "load"

# rsyslog on the loopback of the filter namespace: one line per message with its priority, its time
# as reported, its tag and the text.
cat >$tmp/rsyslog.conf <<EOF
global(workDirectory="$tmp")
module(load="imudp")
input(type="imudp" address="127.0.0.1" port="5514")
template(name="t" type="string" string="%pri%|%timereported:::date-unixtimestamp%|%programname%|%msg%\n")
*.* action(type="omfile" file="$tmp/syslog.txt" template="t")
EOF
e2e_bg $ns_f rsyslogd -n -f $tmp/rsyslog.conf -i $tmp/rsyslog.pid
# (A message sent before rsyslogd has bound its port is lost.)
e2e_listening $ns_f udp 5514 || fail "rsyslogd does not listen"
# syslogged FORMAT: a line of that format reached rsyslog (the logger sends one as it takes a record,
# and writes its own file only as it ends).
syslogged() {
	case $1 in
	0) grep -q '^[0-9]*|[0-9]*|qva_mpnp|' $tmp/syslog.txt ;;
	1) grep '^[0-9]*|[0-9]*|CEF|' $tmp/syslog.txt | grep -qv LanterraQvFrameType ;;
	2) grep '^[0-9]*|[0-9]*|CEF|' $tmp/syslog.txt | grep -q LanterraQvFrameType ;;
	esac 2>/dev/null
}
e2e_bg $ns_f tcpdump --immediate-mode -i qvaf0 -U -w $tmp/cap.pcap "tcp port 7102 or udp port 7202"
wait_for 50 test -s $tmp/cap.pcap || fail "tcpdump did not start"

# One run of the reader per syslog format; the peer knocks on the denied TCP port and sends a
# datagram to the denied UDP port.
for format in 0 1 2; do
	logs=$tmp/logs$format
	mkdir -p $logs
	rm -f $tmp/stop
	e2e_bg $ns_f $PROBE $tmp/qva $logs $tmp/stop 60 127.0.0.1 5514 $format 20 >$tmp/probe$format.out
	probe_pid=$e2e_pid
	wait_for 100 grep -q ready $tmp/probe$format.out || fail "probe not ready"
	np python3 - $ip_f $format <<'PY'
import socket, sys
host, fmt = sys.argv[1], int(sys.argv[2])
for i in range(2):
    s = socket.socket()
    s.settimeout(0.3)
    try:
        s.connect((host, 7102))
    except OSError:
        pass
    s.close()
u = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
u.sendto(b"qva-event-test %d" % fmt, (host, 7202))
PY
	# Every packet judged (verdicts lag on a loaded machine), the reader's first record of the run taken
	# (it runs late there too: stopped before, it took none, and the run had no line), then time for
	# the reader to take the rest.
	e2e_quiet=1 wait_for 100 e2e_judged || true
	date +%s.%N >$tmp/judged$format
	wait_for 100 syslogged $format || echo "note: no syslog line of format $format yet" >&2
	sleep 1.5
	touch $tmp/stop
	wait $probe_pid || fail "probe exit"
done
sleep 0.5
kill $(cat $tmp/rsyslog.pid 2>/dev/null) 2>/dev/null || true
sleep 0.3

tshark -r $tmp/cap.pcap -T fields -e frame.number -e frame.len -e ip.src -e ip.dst -e tcp.srcport -e udp.srcport \
	-e tcp.dstport -e udp.dstport -e tcp.flags -e frame.time_epoch 2>/dev/null >$tmp/frames.txt
python3 - $tmp <<'PY' || fail "qva_mpnp against tshark"
import base64, glob, struct, sys
tmp = sys.argv[1]
# The frames' bytes, by frame number, from tcpdump's file (tshark gives the fields).
blob = open(tmp + "/cap.pcap", "rb").read()
order = "<" if blob[:4] == b"\xd4\xc3\xb2\xa1" else ">"
raws, at = [], 24
while at + 16 <= len(blob):
    incl = struct.unpack(order + "I", blob[at + 8:at + 12])[0]
    raws.append(blob[at + 16:at + 16 + incl].hex())
    at += 16 + incl
frames = []
for row in open(tmp + "/frames.txt"):
    f = row.rstrip("\n").split("\t")
    num, flen, src, dst, tsp, usp, tdp, udp, flags, t = f
    raw = raws[int(num) - 1]
    frames.append(dict(len=int(flen), src=src, dst=dst, sport=int(tsp or usp), dport=int(tdp or udp),
                       tcpflags=int(flags, 16) if flags else None, time=float(t), raw=raw.lower()))
# The sender leaves the transport checksum to the veth (the capture shows it unfilled): those two
# bytes are not compared.
def masked(h):
    b = bytearray.fromhex(h)
    if len(b) >= 34 and b[12:14] == b"\x08\x00":
        at = 14 + (b[14] & 15) * 4 + (16 if b[23] == 6 else 6)
        b[at:at + 2] = b"\0\0"
    return b.hex()
names = ["FIN ", "SYN ", "RST ", "PSH ", "ACK ", "URG ", "ECE ", "CWR "]
inbound = [fr for fr in frames if fr["dport"] in (7102, 7202)]
checked = 0
for fmt in "012":
    lines = [l for l in open(tmp + "/logs%s/qva_mpnp" % fmt)]
    assert lines, "no lines in run %s" % fmt
    total = 0
    for line in lines:
        f = line.rstrip("\n").split(", ")
        # date, time, then the 25 fields, then count and two times
        src, sport, dst, dport, flen = f[11], int(f[12]), f[13], int(f[14]), int(f[15])
        count = int(f[-3])
        match = [fr for fr in inbound if fr["src"] == src and fr["sport"] == sport and fr["dst"] == dst
                 and fr["dport"] == dport and fr["len"] == flen]
        assert match, "no frame for line " + line
        fr = match[0]
        if fr["tcpflags"] is not None:
            text = "".join(names[b] for b in range(7, -1, -1) if fr["tcpflags"] & (1 << b))
            assert f[10].split("DF")[0] == text, (f[10], text)
        data = f[26].lower()
        if data:
            assert masked(fr["raw"]).startswith(masked(data)), ("logged data", data, fr["raw"])
        # The first time is the frame's: not before the capture took it, and not after every frame of
        # the run was judged (which may be seconds later on a loaded machine); a second for the clocks.
        first = int(f[-1]) / 1e6
        judged = float(open(tmp + "/judged" + fmt).read())
        assert min(m["time"] for m in match) - 1 <= first <= judged + 1, (first, fr["time"], judged)
        total += count
        checked += 1
    print("run", fmt, "lines", len(lines), "records", total)
print("ok: %d qva_mpnp lines match tshark's frames (addresses, ports, flags, length, data)" % checked)

# Syslog: format 0 plain with tag qva_mpnp, 1 CEF, 2 CEF with the packet data as base64.
rows = [r.rstrip("\n").split("|", 3) for r in open(tmp + "/syslog.txt")]
by = {}
for pri, ts, tag, msg in rows:
    assert pri == str(20 * 8 + 6), pri
    fmt = "0" if tag == "qva_mpnp" else ("2" if "LanterraQvFrameType" in msg else "1")
    by.setdefault(fmt, []).append((int(ts), tag, msg))
for fmt in "012":
    assert by.get(fmt), "no syslog lines of format " + fmt
    for ts, tag, msg in by[fmt]:
        assert any(abs(ts - fr["time"]) <= 1 for fr in inbound), ("time", ts)
        if fmt == "0":
            assert msg.lstrip().startswith("REASON=PKT:"), msg
            assert "SRC=198.18.31.2 DST=198.18.31.1" in msg, msg
        else:
            assert tag == "CEF", tag
            assert "src=198.18.31.2 dst=198.18.31.1" in msg, msg
        if fmt == "2" and "LanterraQvPacketData=" in msg:
            data = base64.b64decode(msg.split("LanterraQvPacketData=")[1].split(" ")[0]).hex()
            assert any(masked(fr["raw"]).startswith(masked(data)) for fr in inbound), data
print("ok: rsyslog received formats 0, 1 and 2 with the configured PRI and the records' times")
PY

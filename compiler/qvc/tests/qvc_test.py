#!/usr/bin/python3
"""qvc end to end: command line, input chain, the packet-side fixture and the error table.

Images are read back with the independent decoder (tests/tools/qvcfg_dump.py); enciphered input is
made with python's zlib and `openssl enc`, keyed as the agent keys it.

usage: qvc_test.py QVC MACHINE_KEY_TOOL [unittest args]
"""
import hashlib
import os
import re
import subprocess
import sys
import tempfile
import unittest
import zlib

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.abspath(os.path.join(HERE, "..", "..", ".."))
sys.path.insert(0, os.path.join(ROOT, "tests", "tools"))
import qvcfg_dump  # noqa: E402

QVC = None
KEYHOLD = None
FIXTURES = os.path.join(HERE, "fixtures")

USAGE = "{p}: [-h] [-r] [-s] [-o <outfile>] -c <infile>\n"
OPTIONS = ("\nOptions:\n  -h               print this help\n"
           "  -r               raw mode, no BIO (compression or encryption)\n"
           "  -s               dump statistics to qvc.stats\n"
           "  -o <outfile>     specify output file\n"
           "  -c <infile>      specify input file\n\n")


def run(args, cwd):
    p = subprocess.run([QVC] + args, cwd=cwd, capture_output=True, text=True, timeout=120)
    return p.returncode, p.stdout, p.stderr


def compile_xml(xml, cwd, raw=True, out="out.gff"):
    src = os.path.join(cwd, "in.xml")
    with open(src, "w") as f:
        f.write(xml)
    args = (["-r"] if raw else []) + ["-c", src, "-o", os.path.join(cwd, out)]
    return run(args, cwd)


def decode(path):
    with open(path, "rb") as f:
        return qvcfg_dump.decode(f.read())


def members(spec):
    """Members of a decoder bit-set text such as "22,53-55"."""
    out = set()
    for part in filter(None, spec.split(",")):
        lo, _, hi = part.partition("-")
        out.update(range(int(lo), int(hi or lo) + 1))
    return out


def bytes_to_key(data, count, key_len, iv_len):
    """OpenSSL's EVP_BytesToKey with SHA-256 and no salt, written from its definition."""
    out, prev = b"", b""
    while len(out) < key_len + iv_len:
        d = hashlib.sha256(prev + data).digest()
        for _ in range(count - 1):
            d = hashlib.sha256(d).digest()
        out += d
        prev = d
    return out[:key_len], out[key_len:key_len + iv_len]


class CommandLine(unittest.TestCase):
    def test_table(self):
        with tempfile.TemporaryDirectory() as d:
            xml = os.path.join(d, "in.xml")
            with open(xml, "w") as f:
                f.write('<fset><SystemSetting name="agentPort" value="4118"/></fset>\n')
            os.mkdir(os.path.join(d, "dir.d"))
            with open(os.path.join(d, "dir.d", "in"), "w") as f:
                f.write('<fset><SystemSetting name="agentPort" value="4118"/></fset>\n')
            u = USAGE.format(p=QVC)
            cases = [
                # args, status, stdout, stderr (None: not compared), file expected afterwards
                (["-h"], 0, OPTIONS, u, None),
                (["-x"], 1, "", "%s: invalid option '-x'\n\n%s" % (QVC, u), None),
                (["-o", "x.gff"], 1, "", u, None),
                (["-c"], 1, "", u, None),
                (["-r", "-c", xml, "-o"], 1, "", u, None),
                (["-c", "missing.xml"], 1, "", "can't open missing.xml\n", None),
                (["-r", "-c", xml], 0, "", None, os.path.join(d, "in.gff")),
                (["-r", "-c", "dir.d/in"], 0, "", None, os.path.join(d, "dir.gff")),
                (["-r", "-c", xml, "-o", "/nonexistent/x.gff"], 1, "", None, None),
                (["-r", "-c", xml, "-o", "/dev/full"], 1, "", None, None),
                (["-c", xml, "-o", "z.gff"], 1, "", None, None),
            ]
            for args, status, out, err, made in cases:
                with self.subTest(args=args):
                    rc, so, se = run(args, d)
                    self.assertEqual(rc, status, se)
                    self.assertEqual(so, out)
                    if err is not None:
                        self.assertEqual(se, err)
                    if made:
                        self.assertTrue(os.path.getsize(made) > 4328)
            # A full disk is reported, and leaves no file that could pass for a configuration.
            rc, _, se = run(["-r", "-c", xml, "-o", "/dev/full"], d)
            self.assertIn("error writing /dev/full: No space left on device\n", se)
            rc, _, se = run(["-r", "-c", xml, "-o", "/nonexistent/x.gff"], d)
            self.assertTrue(se.endswith("can't open /nonexistent/x.gff for writing: No such file or directory\n"))
            # Plain XML is not an enciphered zlib stream.
            rc, _, se = run(["-c", xml, "-o", "z.gff"], d)
            self.assertIn("Error reading input data:\n", se)
            self.assertFalse(os.path.exists(os.path.join(d, "z.gff")))

    def test_small_filesystem(self):
        # A tmpfs too small for the image: status 1 and no truncated output left behind.
        if os.geteuid() != 0:
            self.skipTest("mounting a tmpfs needs root")
        with tempfile.TemporaryDirectory() as d:
            mnt = os.path.join(d, "mnt")
            os.mkdir(mnt)
            if subprocess.run(["mount", "-t", "tmpfs", "-o", "size=16k", "tmpfs", mnt]).returncode:
                self.skipTest("cannot mount a tmpfs here")
            try:
                xml = os.path.join(d, "in.xml")
                with open(xml, "w") as f:
                    f.write('<fset><SystemSetting name="agentPort" value="4118"/></fset>\n')
                rc, _, se = run(["-r", "-c", xml, "-o", os.path.join(mnt, "config.bin")], d)
                self.assertEqual(rc, 1)
                self.assertRegex(se, r"error writing .*config.bin: No space left on device\n")
                self.assertFalse(os.path.exists(os.path.join(mnt, "config.bin")))
            finally:
                subprocess.run(["umount", mnt])

    def test_statistics(self):
        xml = ('<fset><SystemSetting name="agentPort" value="4118"/>'
               '<conType ctype="10" tcp="1" port="80"/><conType ctype="11" tcp="1" port="80"/>'
               '<conType ctype="12" udp="1" port="80"/>'
               '<filter id="1" name="web"><rule pat="GET |0a|">skip</rule></filter>'
               '<filter id="2"><rule pat="ab">skip</rule></filter></fset>\n')
        with tempfile.TemporaryDirectory() as d:
            with open(os.path.join(d, "in.xml"), "w") as f:
                f.write(xml)
            rc, _, se = run(["-s", "-r", "-c", "in.xml"], d)
            self.assertEqual(rc, 0, se)
            with open(os.path.join(d, "qvc.stats")) as f:
                stats = f.read()
            self.assertIn("mapping qvm_ctype 10 to internal ctype 1 (internal)\n", stats)
            self.assertIn("compressing qvm_ctype 11 to equivalent ctype 1 (internal)\n", stats)
            self.assertIn("mapping qvm_ctype 12 to internal ctype 2 (internal)\n", stats)
            self.assertIn("port 80 OUT has ctypes  1 (tcp) 1 (udp) 0 (ssl)\n", stats)
            self.assertIn("0\tGET \\x0a\t5\tweb\n", stats)
            self.assertIn("0\tab\t2\t?\n", stats)
        # Statistics that cannot be written are skipped; the run still succeeds.
        with tempfile.TemporaryDirectory() as d:
            with open(os.path.join(d, "in.xml"), "w") as f:
                f.write(xml)
            os.mkdir(os.path.join(d, "qvc.stats"))
            rc, _, se = run(["-s", "-r", "-c", "in.xml"], d)
            self.assertEqual(rc, 0, se)


class InputChain(unittest.TestCase):
    def machine_key(self):
        out = subprocess.run([KEYHOLD], capture_output=True, text=True, check=True, timeout=60).stdout.strip()
        return bytes.fromhex(out) if out else None

    def test_enciphered_equals_plain(self):
        with open(os.path.join(FIXTURES, "packet.xml"), "rb") as f:
            xml = f.read()
        key = self.machine_key()
        with tempfile.TemporaryDirectory() as d:
            z = os.path.join(d, "in.z")
            with open(z, "wb") as f:
                f.write(zlib.compress(xml))
            enc = os.path.join(d, "config.7gc")
            if key is None:
                os.rename(z, enc)  # no machine key: the chain reads compressed plain XML
            else:
                k, iv = bytes_to_key(key, 59, 32, 16)
                subprocess.run(["openssl", "enc", "-aes-256-cbc", "-K", k.hex(), "-iv", iv.hex(),
                                "-in", z, "-out", enc], check=True)
            plain = os.path.join(d, "plain.xml")
            with open(plain, "wb") as f:
                f.write(xml)
            rc, _, se = run(["-c", enc, "-o", "a.gff"], d)
            self.assertEqual(rc, 0, se)
            rc, _, se = run(["-r", "-c", plain, "-o", "b.gff"], d)
            self.assertEqual(rc, 0, se)
            with open(os.path.join(d, "a.gff"), "rb") as a, open(os.path.join(d, "b.gff"), "rb") as b:
                self.assertEqual(a.read(), b.read())
            if key is not None:
                # Damaged cipher text is a read error, never a half-read document.
                with open(enc, "rb") as f:
                    good = f.read()
                for where in (len(good) // 2, len(good) - 1):
                    data = bytearray(good)
                    data[where] ^= 0x55
                    with open(enc, "wb") as f:
                        f.write(data)
                    rc, _, se = run(["-c", enc, "-o", "c.gff"], d)
                    self.assertEqual(rc, 1, se)
                    self.assertRegex(se, "Error reading input data:\n|XML syntax error")
                    self.assertFalse(os.path.exists(os.path.join(d, "c.gff")))


class Preload(unittest.TestCase):
    def test_previous_output_as_preload(self):
        with tempfile.TemporaryDirectory() as d:
            fixture = os.path.join(FIXTURES, "packet.xml")
            rc, _, se = run(["-r", "-c", fixture, "-o", "first.gff"], d)
            self.assertEqual(rc, 0, se)
            self.assertIn("can't open preload file - ignored preload.gff\n", se)
            with open(os.path.join(d, "first.gff"), "rb") as f:
                first = f.read()
            with open(os.path.join(d, "preload.gff"), "wb") as f:
                f.write(first)
            rc, so, se = run(["-r", "-c", fixture, "-o", "second.gff"], d)
            self.assertEqual(rc, 0, se)
            mini = qvcfg_dump.decode(first)["layout"]["mini_size"]
            self.assertEqual(so, "config size %d mini size %d\n" % (len(first), mini))
            with open(os.path.join(d, "second.gff"), "rb") as f:
                self.assertEqual(f.read(), first)
            # Another revision is reported and ignored; a damaged file is ignored.
            other = bytearray(first)
            other[3] ^= 1
            rev = qvcfg_dump.REVISION
            cases = [(bytes(other), "revision missmatch info=9.0.0.5505:rev=%d expecting=9.0.0.5505:rev=%d\n"
                      % (rev ^ 1, rev)),
                     (first[:-1] + b"\0", "bad trailing magic acfeed00, corrupt blob\n"),
                     (first[:4330] + bytes([first[4330] ^ 1]) + first[4331:], "corrupted preload file - ignored\n")]
            for data, message in cases:
                with self.subTest(message=message):
                    with open(os.path.join(d, "preload.gff"), "wb") as f:
                        f.write(data)
                    rc, _, se = run(["-r", "-c", fixture, "-o", "third.gff"], d)
                    self.assertEqual(rc, 0, se)
                    self.assertIn(message, se)
                    with open(os.path.join(d, "third.gff"), "rb") as f:
                        self.assertEqual(f.read(), first)


class PacketFixture(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.TemporaryDirectory()
        rc, _, cls.stderr = run(["-r", "-c", os.path.join(FIXTURES, "packet.xml"), "-o", "p.gff"], cls.tmp.name)
        assert rc == 0, cls.stderr
        cls.d = decode(os.path.join(cls.tmp.name, "p.gff"))

    @classmethod
    def tearDownClass(cls):
        cls.tmp.cleanup()

    def test_decoder_accepts_image(self):
        self.assertEqual(self.d["warnings"], [])

    def test_settings(self):
        s = self.d["header"]["setting"]
        expect = {9: 16, 31: 4000, 32: 5000, 38: 50, 56: 0x55667788, 57: 0x11223344, 96: 3, 95: 1,
                  94: 3, 20: 1, 90: 1, 91: 0, 41: 77, 49: 30, 18: 8, 0: 60000, 1: 1000, 7: 10800000,
                  21: 1, 22: 1, 29: 4096, 30: 16182, 68: 0xFFFFFFFF, 75: 86400000, 76: 1, 92: 1, 62: 0}
        for slot, value in expect.items():
            with self.subTest(slot=slot):
                self.assertEqual(s[slot], value)

    def test_interface_rows(self):
        rows = self.d["ifconfig"]
        self.assertEqual(len(rows), 3)
        names = ["DenyFragmentedPackets", "IncomingConnectionLimit", "EnableTCPStatefulInspection",
                 "SynFloodProtectionThreshold", "AckStormDropConnection", "AckStormProtectionThreshold",
                 "row_mark"]
        expect = [(1, 32, 0, 0, 1, 300, 18), (1, 32, 0, 0, 1, 300, 18), (0, 0, 1, 500, 0, 300, 18)]
        for i, values in enumerate(expect):
            for n, v in zip(names, values):
                with self.subTest(row=i, field=n):
                    self.assertEqual(rows[i][n], v)

    def test_lists(self):
        d = self.d
        self.assertEqual([(p["low"], p["high"]) for p in d["portrange"]],
                         [(80, 80), (8000, 8080), (1024, 65535), (22, 22), (53, 53), (65535, 65535),
                          (443, 443), (8443, 8443), (4120, 4121), (5353, 5353), (4118, 4118)])
        self.assertEqual([(a["address"], a["mask"]) for a in d["ipaddr"]], [
            ("10.0.0.0", "255.255.0.0"), ("192.168.1.0", "255.255.255.0"), ("172.16.0.0", "255.240.0.0"),
            ("2001:db8::1", "ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff"),
            ("::ffff:a00:1", "ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff"),
            ("10.1.2.3", "255.255.255.255"),
            ("2001:db8::5", "ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff"),
            ("10.1.0.0", "255.255.0.0")])
        self.assertEqual([(r["low"], r["high"]) for r in d["iprange"]],
                         [("10.1.1.1", "10.1.1.9"), ("10.9.0.1", "10.9.0.20")])
        self.assertEqual([m["address"] for m in d["mac"]],
                         ["00:11:22:33:44:55", "aa:bb:cc:dd:ee:ff", "01:02:03:04:05:06", "00:01:02:03:04:05"])
        self.assertEqual(len(d["schedule"]), 2)
        work = {day * 24 + h for day in range(1, 6) for h in range(8, 17)}
        self.assertEqual(members(d["schedule"][0]["hours"]), set())
        self.assertEqual(members(d["schedule"][1]["hours"]), work)

    def test_rows(self):
        rows = self.d["pfilter"]
        # Sorted by priority, then action, both descending; the implicit agent-port row joins them.
        self.assertEqual([(r["id"], r["priority"], r["action"]) for r in rows],
                         [(100, 4, 4), (101, 4, 4), (102, 4, 4), (108, 4, 4), (103, 4, 3), (104, 4, 3),
                          (107, 4, 2), (0, 4, 2), (105, 2, 2), (106, 0, 0)])
        cond = ("addr_first", "addr_count", "range_first", "range_count", "port_first", "port_count",
                "mac_first", "mac_count", "negate")
        expect = {
            100: dict(type=1, protocol=6, protocol2=0, interfaces=0xFFFFFFFF, frame_type=2048, schedule=0,
                      row_flags=0x4700, dst=(0, 0, 0, 0, 3, 1, 0, 0, 0)),
            101: dict(interfaces=4, protocol=17, row_flags=0x4700, dst=(0, 0, 0, 0, 4, 2, 0, 0, 0)),
            102: dict(interfaces=1, protocol=47, row_flags=0x4700),
            103: dict(protocol=6, protocol2=17, frame_type=2048, schedule=1, tcp_flags=2, icmp_type=3,
                      icmp_code=0, row_flags=0xF864, first_pdu_period=0,
                      src=(0, 5, 0, 1, 0, 2, 0, 2, 0x80000000), dst=(5, 1, 1, 0, 6, 2, 3, 1, 0x20000000)),
            104: dict(protocol=1, schedule=0, icmp_type=0, icmp_code=0, row_flags=0x0294, first_pdu_period=60,
                      src=(6, 0, 1, 1, 0, 0, 0, 0, 0), dst=(6, 1, 2, 0, 0, 0, 0, 0, 0)),
            105: dict(tcp_flags=18, icmp_code=4, row_flags=0x0204, dst=(7, 1, 2, 0, 0, 0, 0, 0, 0)),
            106: dict(protocol=17, row_flags=0x4200),
            107: dict(row_flags=0x4300, dst=(0, 0, 0, 0, 8, 1, 0, 0, 0)),
            0: dict(type=1, protocol=6, frame_type=2048, interfaces=0xFFFFFFFF, row_flags=0x0508,
                    dst=(0, 0, 0, 0, 10, 1, 0, 0, 0)),
        }
        by_id = {r["id"]: r for r in rows}
        for rid, fields in expect.items():
            for name, value in fields.items():
                with self.subTest(row=rid, field=name):
                    if name in ("src", "dst"):
                        self.assertEqual(tuple(by_id[rid][name][c] for c in cond), value)
                    else:
                        self.assertEqual(by_id[rid][name], value)

    def test_bypass_tables(self):
        h = self.d["header"]
        # Interface 2 has its own record; interface 0's own rules go to a record after it. The outgoing
        # table is looked up by a packet's source port, so an outgoing rule on destination ports (108,
        # UDP to 5353) stays with the packet rules and fills no table.
        self.assertEqual(h["porttab_count"], 4)
        self.assertEqual(h["porttab_map"][:4], [3, 1, 2, 0])
        self.assertEqual(set(h["porttab_map"][4:]), {0})
        tin, tout = self.d["porttab_in"], self.d["porttab_out"]
        for k in range(4):
            with self.subTest(record=k):
                self.assertEqual(members(tin[k]["tcp_ports"]), {22})
                self.assertEqual(members(tin[k]["protocols"]), {47} if k == 3 else set())
                self.assertEqual(members(tin[k]["udp_ports"]), {53, 65535} if k == 2 else set())
                self.assertEqual(members(tout[k]["udp_ports"]), set())
                self.assertEqual(members(tout[k]["tcp_ports"]), set())
        self.assertIn("note: packet rule 2 handled as ip bypass", self.stderr)
        self.assertNotIn("packet rule 3 handled", self.stderr)

    def test_policies(self):
        pols = self.d["logpolicy"]
        self.assertEqual([(p["id"], p["priority"]) for p in pols],
                         [(201, 100), (7, 50), (106, 7), (105, 6), (104, 5), (103, 4), (102, 3), (101, 2),
                          (100, 1)])
        user = pols[1]
        self.assertEqual((user["memory_units"], user["pdu_count"], user["policy_flags"], user["field_count"]),
                         (18, 3, 0x90000000, 8))
        f = user["field"]
        self.assertEqual((f[0]["frame_type"], f[0]["ip_proto"], f[0]["cond"]), (2048, 6, 3))
        self.assertEqual((f[1]["name"], f[1]["low"], f[1]["high"]), ("Status", 10, 20))
        self.assertEqual((f[2]["name"], f[2]["first"], f[2]["count"]), ("DestPort", 2, 1))
        self.assertEqual((f[3]["name"], f[3]["addr_first"], f[3]["range_first"], f[3]["addr_count"],
                          f[3]["range_count"]), ("SourceIP", 0, 0, 5, 1))
        self.assertEqual((f[4]["name"], f[4]["first"], f[4]["count"]), ("DestMAC", 2, 1))
        self.assertEqual((f[5]["name"], f[5]["low"], f[5]["high"]), ("PacketSize", 0, 0xFFFFFFFF))
        self.assertEqual((f[6]["name"], f[6]["low"], f[6]["high"]), ("TimeStamp", 5, 9))
        self.assertEqual((f[7]["name"], f[7]["low"], f[7]["high"]), ("Action", 60, 60))

    def test_presets(self):
        by_id = {p["id"]: p for p in self.d["logpolicy"]}
        names = lambda p: [f.get("name") for f in p["field"][8:p["field_count"]]]
        tcp = by_id[102]
        self.assertEqual(tcp["field_count"], 16)
        self.assertEqual((tcp["field"][0]["frame_type"], tcp["field"][0]["ip_proto"], tcp["field"][0]["cond"]),
                         (2048, 6, 0xFB))
        self.assertEqual((tcp["field"][2]["low"], tcp["field"][2]["high"]), (0, 1))
        self.assertEqual(names(tcp), ["DestMAC", "DestIP", "SourceMAC", "DestPort", "SourceIP", "SourcePort",
                                      "PacketSize", "TimeStamp"])
        self.assertEqual(names(by_id[106]), ["SourceMAC", "SourceIP", "DestMAC", "SourcePort", "DestIP",
                                             "DestPort", "PacketSize", "TimeStamp"])
        self.assertEqual(names(by_id[101]), ["DestMAC", "DestIP", "SourceMAC", "SourceIP", "PacketSize",
                                             "TimeStamp"])
        anyp = by_id[100]
        self.assertEqual((anyp["field"][0]["frame_type"], anyp["field"][0]["ip_proto"], anyp["field"][0]["cond"]),
                         (0xFFFF, 0xFF, 0xF8))
        self.assertEqual(names(anyp), ["SourceMAC", "DestMAC", "PacketSize", "TimeStamp"])
        ts = anyp["field"][anyp["field_count"] - 1]
        self.assertEqual((ts["low"], ts["high"]), (0, 2**64 - 1))
        ign = by_id[201]
        self.assertEqual((ign["policy_flags"], ign["field_count"], ign["field"][5]["low"], ign["field"][5]["high"]),
                         (0xE0000000, 10, 102, 102))


def presets_for(rules):
    """Compiles a document that asks for the given preset rows and returns the policies by id."""
    xml = ('<fset><SystemSetting name="agentPort" value="4118"/>'
           '<SystemSetting name="logRules" value="%d"/><PacketEngine/></fset>\n' % rules)
    with tempfile.TemporaryDirectory() as d:
        rc, _, se = compile_xml(xml, d)
        assert rc == 0, se
        return {p["id"]: p for p in decode(os.path.join(d, "out.gff"))["logpolicy"]}


class Presets(unittest.TestCase):
    def test_status_bands_are_ordered(self):
        # Rows 21-25 name negative status bands; each must hold both of its named ends.
        bands = {121: (-207, -200), 122: (-314, -300), 123: (-508, -500), 124: (-714, -700), 125: (-806, -801)}
        pols = presets_for(sum(1 << (i - 100) for i in bands))
        for pid, (lo, hi) in bands.items():
            with self.subTest(policy=pid):
                st = pols[pid]["field"][5]
                self.assertEqual((st["low"], st["high"]), (lo & 0xFFFFFFFF, hi & 0xFFFFFFFF))
                self.assertLessEqual(st["low"], st["high"])


ERROR_TABLE = [
    # fragment inside <fset> after an agentPort setting, expected messages (in order)
    ('<SystemSetting name="maxConnectionsTcp" value="9"/>', ["invalid throttle setting"]),
    ('<SystemSetting name="failureHandlingSystemErrors" value="4"/>', ["invalid check setting value"]),
    ('<SystemSetting name="failureHandlingSystemErrors" value="-2"/>', ["invalid check setting value"]),
    ('<SystemSetting name="BLOCKIPV6" value="yes"/>', ["invalid syntax for bool true/false setting"]),
    ('<SystemSetting name="BLOCKIPV6"/>', ["invalid system setting"]),
    ('<Filter/>', ["unrecognised element"]),
    ('<InterfaceConfig DenyTcpEcnFlags="1"/>', ["no interface id specified"]),
    ('<InterfaceConfig interface="1" colour="red"/>', ["unexpected attribute"]),
    ('<PacketEngine><PortList id="p" items="80,70000"/></PacketEngine>', ["port out of range 0-65535"]),
    ('<PacketEngine><PortList id="p" items="80x"/></PacketEngine>', ["invalid port/port range format"]),
    ('<PacketEngine><IpList id="i" items="10.0.0.256"/></PacketEngine>', ["invalid ip - field out of range 1-255"]),
    ('<PacketEngine><IpList id="i" items="10.0.0,1"/></PacketEngine>', ["invalid ip field seperator"]),
    ('<PacketEngine><IpList id="i" items="10.0.0.1/33"/></PacketEngine>', ["invalid cidr > 32"]),
    ('<PacketEngine><IpList id="i" items="10.0.0.1x"/></PacketEngine>', ["invalid ip format, cidr/mask expected"]),
    # An IPv6 text as the mask of an IPv4 entry is no mask of any family.
    ('<PacketEngine><IpList id="i" items="10.0.0.0/::ffff:255.255.0.0"/></PacketEngine>', ["IPv6 addr error"]),
    ('<PacketEngine><IpList id="i" items="2001:db8::/64"/></PacketEngine>',
     ["IPv6 CIDR support not implemented yet "]),
    ('<PacketEngine><IpList id="i" items=":1::"/></PacketEngine>', ["invalid start sequence\n"]),
    ('<PacketEngine><IpList id="i" items="1:2:3:4:5:6:7:8:9"/></PacketEngine>', ["IPv6 addr error"]),
    ('<PacketEngine><IpList id="i" items="1:2:"/></PacketEngine>', ["IPv6 input buffer error"]),
    ('<PacketEngine><IpList id="i" items="1:2:3:4:5:6:7::8"/></PacketEngine>', ["IPv6 address len error"]),
    ('<PacketEngine><MacList id="m" items="00:11:zz"/></PacketEngine>', ["invalid mac address"]),
    ('<PacketEngine><MacList id="m" items="00-11"/></PacketEngine>', ["invalid mac seperator"]),
    ('<PacketEngine><MacList id="m" items="1:2:3:4:5:6:7:8:9"/></PacketEngine>', ["mac address too long"]),
    ('<PacketEngine><MacList id="m" items="02:00:00:00:01"/></PacketEngine>',
     ["<MacList>: mac address 02:00:00:00:01: an Ethernet address has 6 bytes"]),
    ('<PacketEngine><Schedule id="s" hourOfWeek="%s"/></PacketEngine>' % ("1" * 167), ["bitmap attribute too short"]),
    ('<PacketEngine><Schedule id="s" hourOfWeek="%s"/></PacketEngine>' % ("1" * 169), ["bitmap schedule too long"]),
    ('<PacketEngine><Schedule id="s" hourOfWeek="%s"/></PacketEngine>' % ("0" * 168), ["schedule makes filter null"]),
    ('<PacketEngine><Schedule id="s" hourOfWeek="%s2"/></PacketEngine>' % ("1" * 167), ["invalid bit in bitmap"]),
    ('<PacketEngine><Schedule id="s" colour="x" hourOfWeek="%s"/></PacketEngine>' % ("1" * 168),
     ["unrecognised schedule attribute"]),
    ('<PacketEngine><PacketFilter filterAction="6"/></PacketEngine>', ["invalid packet filter action"]),
    # Packet-rule values read whole or refused: a part read would name another protocol, direction,
    # frame type or interface than written, or a flag or ICMP value the filter can never meet.
    ('<PacketEngine><PacketFilter filterAction="2x"/></PacketEngine>', ["invalid packet filter action"]),
    ('<PacketEngine><PacketFilter protocol="6x"/></PacketEngine>',
     ['<PacketFilter>: protocol="6x": expected a number from 0 to 65535']),
    ('<PacketEngine><PacketFilter protocol="256"/></PacketEngine>',
     ['<PacketFilter>: protocol="256": a second protocol (high byte) needs a first one (low byte)']),
    ('<PacketEngine><PacketFilter protocol="65542"/></PacketEngine>',
     ['<PacketFilter>: protocol="65542": expected a number from 0 to 65535']),
    ('<PacketEngine><PacketFilter packetDirection="in"/></PacketEngine>',
     ['<PacketFilter>: packetDirection="in": expected a number from 0 to 2']),
    ('<PacketEngine><PacketFilter packetDirection="11"/></PacketEngine>',
     ['<PacketFilter>: packetDirection="11": expected a number from 0 to 2']),
    ('<PacketEngine><PacketFilter frameType="2048x"/></PacketEngine>',
     ['<PacketFilter>: frameType="2048x": expected a number from 0 to 65535']),
    ('<PacketEngine><PacketFilter interfaces="3 1"/></PacketEngine>',
     ['<PacketFilter>: interfaces="3 1": expected a number from 0 to 4294967295']),
    ('<PacketEngine><PacketFilter priority="-1"/></PacketEngine>',
     ['<PacketFilter>: priority="-1": expected a number from 0 to 65535']),
    ('<PacketEngine><PacketFilter type="1.0"/></PacketEngine>',
     ['<PacketFilter>: type="1.0": expected a number from 0 to 4294967295']),
    ('<PacketEngine><PacketFilter><Flags tcpFlags="0xc2"/></PacketFilter></PacketEngine>',
     ['<Flags>: tcpFlags="0xc2": expected a number from 0 to 63']),
    ('<PacketEngine><PacketFilter><Flags icmpType="264"/></PacketFilter></PacketEngine>',
     ['<Flags>: icmpType="264": expected a number from 0 to 255']),
    ('<PacketEngine><PacketFilter><Flags icmpType="8" icmpCode="256"/></PacketFilter></PacketEngine>',
     ['<Flags>: icmpCode="256": expected a number from 0 to 255']),
    ('<PacketEngine><PacketFilter><Flags tcpFlags="2" not="maybe"/></PacketFilter></PacketEngine>',
     ['<Flags>: not="maybe": expected true or false']),
    ('<PacketEngine><PacketFilter><SourceInfo ip="1.1.1.1" ipNot="on"/></PacketFilter></PacketEngine>',
     ['<SourceInfo>: ipNot="on": expected true or false']),
    ('<PacketEngine><PacketFilter><DestInfo ports="80" portNot=""/></PacketFilter></PacketEngine>',
     ['<DestInfo>: portNot="": expected true or false']),
    ('<PacketEngine><PacketFilter interfaces="0"/></PacketEngine>', ["filter defined for 0 interfaces"]),
    ('<PacketEngine><PacketFilter scheduleId="nope"/></PacketEngine>', ["schedule list id not previously defined"]),
    ('<PacketEngine><PacketFilter context="nope"/></PacketEngine>', ["undefined context nope\n"]),
    ('<PacketEngine><PacketFilter colour="x"/></PacketEngine>', ["unrecognised attribute"]),
    ('<PacketEngine><PacketFilter><Flags colour="x"/></PacketFilter></PacketEngine>', ["unrecognised attribute"]),
    ('<PacketEngine><PacketFilter><DestInfo portListId="p"/></PacketFilter></PacketEngine>',
     ["port list id not previously defined"]),
    ('<PacketEngine><PacketFilter><DestInfo macListId="m"/></PacketFilter></PacketEngine>',
     ["mac list id not previously defined"]),
    ('<PacketEngine><PacketFilter><SourceInfo ipListId="i"/></PacketFilter></PacketEngine>',
     ["ip list id not previously defined"]),
    ('<PacketEngine><IpList id="i" items="1.2.3.4"/><PacketFilter><SourceInfo ip="1.1.1.1" ipListId="i"/>'
     '</PacketFilter></PacketEngine>', ["multiple ip definitions"]),
    ('<PacketEngine><PacketFilter><SourceInfo ipFrom="1.1.1.1"/></PacketFilter></PacketEngine>',
     ["missing ipTo or ipFrom"]),
    ('<PacketEngine><PacketFilter><SourceInfo colour="x"/></PacketFilter></PacketEngine>', ["unrecognised attribute"]),
    ('<PacketEngine><LoggingPolicy memory="863"/></PacketEngine>', ["memory is set too low"]),
    ('<PacketEngine><LoggingPolicy protocol="256"/></PacketEngine>', ["invalid protocol"]),
    ('<PacketEngine><LoggingPolicy frameType="65536"/></PacketEngine>', ["invalid frametype"]),
    ('<PacketEngine><LoggingPolicy><Field name="Status" from="10" to="5"/></LoggingPolicy></PacketEngine>',
     ["5 is smaller then 10"]),
    ('<PacketEngine><LoggingPolicy><Field name="Bogus"/></LoggingPolicy></PacketEngine>',
     ["unknown log policy field name", "Missing log policy field"]),
    ('<PacketEngine><LoggingPolicy><Other/></LoggingPolicy></PacketEngine>',
     ["unknown log policy element", "Missing log policy field"]),
    ('<PacketEngine><LoggingPolicy><Field name="Status" value="1" from="2"/></LoggingPolicy></PacketEngine>',
     ["multiple values"]),
    ('<PacketEngine><LoggingPolicy><Field rank="0" name="Status"/><Field rank="2" name="Note"/></LoggingPolicy>'
     '</PacketEngine>', ["Missing field of rank 1"]),
    ('<PacketEngine><LoggingPolicy><Field name="DestIP" listId="x"/></LoggingPolicy></PacketEngine>',
     ["ip list id not previously defined"]),
    ('<conType ctype="1" port="80"/>', ["tcp or udp required for port range"]),
    ('<conType ctype="1" tcp="1" port="90-80"/>', ["invalid port range"]),
    ('<conType ctype="1" tcp="1" port="x"/>', ["error parsing port/port range", "invalid port range"]),
    ('<conType tcp="1" port="80"/>', ["no ctype specified"]),
    ('<conType ctype="1" tcp="1" port="80-65537"/>', ["error parsing port/port range"]),
    # Connection-type values read whole or refused: a part read would name fewer ports, another ICMP
    # message or another protocol than written.
    ('<conType ctype="1" tcp="1" port="80,443"/>', ["error parsing port/port range", "invalid port range"]),
    ('<conType ctype="1" tcp="1" port="48000x"/>', ["error parsing port/port range", "invalid port range"]),
    ('<conType ctype="1" tcp="1" port="1-2-3"/>', ["error parsing port/port range", "invalid port range"]),
    ('<conType ctype="1" tcp="1" port="-80"/>', ["error parsing port/port range", "invalid port range"]),
    ('<conType ctype="1" tcp="1" port="0x"/>', ["error parsing port/port range", "invalid port range"]),
    ('<conType ctype="1" tcp="1" port="80-"/>', ["error parsing port/port range", "invalid port range"]),
    ('<conType ctype="1" tcp="1" port=""/>', ["error parsing port/port range", "invalid port range"]),
    ('<conType ctype="1" tcp="1" port="99999999999999999999"/>',
     ["error parsing port/port range", "invalid port range"]),
    ('<conType ctype="1" icmp_type="65536"/>', ['<conType>: icmp_type="65536": expected a number from 0 to 65535']),
    ('<conType ctype="1" icmp_type="8x"/>', ['<conType>: icmp_type="8x": expected a number from 0 to 65535']),
    ('<conType ctype="1" icmp_type="-1"/>', ['<conType>: icmp_type="-1": expected a number from 0 to 65535']),
    ('<conType ctype="1" tcp="1" icmp_type="8"/>',
     ["<conType>: icmp_type names an ICMP type; tcp and udp would be ignored with it"]),
    ('<conType ctype="1" tcp="2" port="80"/>', ['<conType>: tcp="2": expected 0 or 1', "tcp or udp required for port range"]),
    ('<conType ctype="1" tcp="yes" port="80"/>',
     ['<conType>: tcp="yes": expected 0 or 1', "tcp or udp required for port range"]),
    ('<conType ctype="1" udp="1x" port="80"/>',
     ['<conType>: udp="1x": expected 0 or 1', "tcp or udp required for port range"]),
    ('<conType ctype="1" tcp="1" inbound="in" port="80"/>', ['<conType>: inbound="in": expected 0 or 1']),
    ('<conType ctype="1" tcp="1" port="80" more="maybe"/>', ['<conType>: more="maybe": expected 1, 0, true or false']),
    ('<conType ctype="1" tcp="1" port="80" interfaces="0x1g"/>',
     ['<conType>: interfaces="0x1g": expected a number from 0 to 4294967295']),
    ('<conType ctype="1" tcp="1" port="80" interfaces="4294967296"/>',
     ['<conType>: interfaces="4294967296": expected a number from 0 to 4294967295']),
    ('<conType ctype="-1" tcp="1" port="80"/>', ['<conType>: ctype="-1": expected a number from 0 to 2147483647']),
    ('<conType ctype="1" tcp="1" port="80" qvm_id="1.5"/>',
     ['<conType>: qvm_id="1.5": expected a number from 0 to 4294967295']),
    ('<sslConfig id="7 8" port="443"/>', ['<sslConfig>: id="7 8": expected a number from 0 to 4294967295',
                                         "ssl config id cannot be 0"]),
    ('<conType ctype="1" tcp="1" port="80" specificIP="0.0.0.0"/>', ['<conType>: specificIP="0.0.0.0" names no server']),
    ('<InterfaceConfig interface="32"/>', ["interface id 32 out of range 0-31"]),
    ('<conType ctype="1" tcp="1" port="80" specificIP="10.0.0.*"/>',
     ["mask not allowed, exact ip address is required"]),
    ('<conType ctype="1" tcp="1" port="80" specificIP="10.0.0"/>',
     ["unexpected ip format, expected xx.xx.xx.xx or xx.xx.xx.*"]),
    ('<sslConfig id="0" port="443"/>', ["ssl config id cannot be 0"]),
    ('<conType ctype="1" tcp="1" port="80" dynamic_port="d"/>', ["dynamic port but no dport_id defined"]),
    ('<conType ctype="1" tcp="1" port="80"/><conType ctype="1" tcp="1" port="81"/>',
     ["duplicate or out of order contype definitions"]),
    ('<conType ctype="1" tcp="1" port="80-90"/><conType ctype="2" udp="1" port="85" more="1"/>'
     '<conType ctype="2" udp="1" port="80-89"/>',
     ["application type 2 has duplicate ports or overlapping port ranges for port 85"]),
    (''.join('<conType ctype="%d" tcp="1" port="80" inbound="1" more="1"/><conType ctype="%d" udp="%d" port="%d"/>'
             % (i, i, 1, 1000 + i) for i in range(1, 10)), ["too many application types apply to port 80"]),
    ('<sslConfig id="1" port="443"/><sslConfig id="2" port="443"/>', ["ambiguous ssl config, multiple apply to 443"]),
    ('<context name="c"/>', ["missing id attribute"]),
    ('<context id="1"/>', ["missing name attribute"]),
    ('<context id="1" name="c" colour="x"/>', ["unrecognised context attribute"]),
    ('<context id="1" name="c" on_context="d"/>', ["dependent context d not previously defined"]),
    ('<context id="1" name="c" byvar="x"/>', ["missing '/' in tbl var x"]),
    ('<payloadfilter log="disable,drop"/>', ["can't specify disabled with other log options"]),
    ('<payloadfilter log="loud"/>', ["unrecognised log option"]),
    ('<payloadfilter time="8-17"/>', ["expected time attribute time hh:mm,hh:mm"]),
    ('<payloadfilter date="1,2"/>', ["expected date attribute day mm-dd,mm-dd"]),
    ('<payloadfilter ctype="5"/>', ["filter using contype which has not been defined"]),
    ('<payloadfilter interfaces="0"/>', ["filter defined for 0 interfaces"]),
    ('<a></b>', ["XML syntax error: mismatched tag"]),
]


class Errors(unittest.TestCase):
    def check(self, fragment, messages, agent='<SystemSetting name="agentPort" value="4118"/>'):
        xml = "<fset>\n%s\n%s\n</fset>\n" % (agent, fragment)
        with tempfile.TemporaryDirectory() as d:
            rc, _, se = compile_xml(xml, d)
            self.assertEqual(rc, 1, se)
            pos = 0
            for m in messages:
                i = se.find(": error: " + m + "\n", pos)
                self.assertGreaterEqual(i, 0, "%r not in order in:\n%s" % (m, se))
                pos = i + 1
            if not se.endswith("exit after 11 errs\n"):
                self.assertTrue(se.endswith("%d errors during parsing\n" % se.count(": error: ")), se)
            self.assertFalse(os.path.exists(os.path.join(d, "out.gff")))

    def test_table(self):
        for fragment, messages in ERROR_TABLE:
            with self.subTest(fragment=fragment[:80]):
                self.check(fragment, messages)

    def test_line_numbers_and_contexts(self):
        xml = ('<fset>\n<SystemSetting name="agentPort" value="4118"/>\n'
               '<conType ctype="1" name="web" port="80"/>\n<payloadfilter name="f1" interfaces="0"/>\n'
               '<PacketEngine>\n<PortList id="p" items="x"/>\n</PacketEngine>\n</fset>\n')
        with tempfile.TemporaryDirectory() as d:
            rc, _, se = compile_xml(xml, d)
            self.assertEqual(rc, 1)
            self.assertIn('3: error: apptype="web": tcp or udp required for port range\n', se)
            self.assertIn('4: error: filter="f1" rule=0: filter defined for 0 interfaces\n', se)
            self.assertIn("6: error: invalid port/port range format\n", se)
            self.assertTrue(se.endswith("3 errors during parsing\n"), se)

    def test_ranges_that_hold_nothing(self):
        # Each inverted or mixed-family range is refused with the file, line and element; ranges whose
        # ends are equal or in order still compile.
        doc = ('<fset>\n<SystemSetting name="agentPort" value="4118"/>\n<PacketEngine>\n'
               '<IpList id="a" items="10.0.0.1-10.0.0.9,10.0.0.9-10.0.0.1"/>\n'
               '<IpList id="b" items="10.0.0.1-::1, ::1-10.0.0.1"/>\n'
               '<IpList id="c" items="::9-::1"/>\n'
               '<PortList id="p" items="80-90,90-80"/>\n'
               '<PacketFilter id="1" protocol="6" filterAction="1">\n'
               '<SourceInfo ipFrom="198.18.0.9" ipTo="198.18.0.1"/>\n<DestInfo ports="443-22"/>\n'
               '</PacketFilter>\n</PacketEngine>\n</fset>\n')
        with tempfile.TemporaryDirectory() as d:
            rc, _, se = compile_xml(doc, d)
            src = os.path.join(d, "in.xml")
            self.assertEqual(rc, 1, se)
            errors = [l for l in se.splitlines() if ": error: " in l]
            self.assertEqual(errors, [
                "%s:4: error: <IpList>: ip range 10.0.0.9-10.0.0.1 is inverted: its first address is above its last" % src,
                "%s:5: error: <IpList>: ip range 10.0.0.1-::1 mixes IPv4 and IPv6" % src,
                "%s:5: error: <IpList>: ip range ::1-10.0.0.1 mixes IPv4 and IPv6" % src,
                "%s:6: error: <IpList>: ip range ::9-::1 is inverted: its first address is above its last" % src,
                "%s:7: error: <PortList>: port range 90-80 is inverted: 90 is above 80" % src,
                "%s:9: error: <SourceInfo>: ip range 198.18.0.9-198.18.0.1 is inverted: its first address is above "
                "its last" % src,
                "%s:10: error: <DestInfo>: port range 443-22 is inverted: 443 is above 22" % src])
            self.assertTrue(se.endswith("7 errors during parsing\n"), se)
            self.assertFalse(os.path.exists(os.path.join(d, "out.gff")))
            good = ('<fset><SystemSetting name="agentPort" value="4118"/><PacketEngine>'
                    '<IpList id="a" items="10.0.0.1-10.0.0.1,10.0.0.1-10.0.0.9,::1-::1,::1-::2"/>'
                    '<PortList id="p" items="80-80,80-90"/><PacketFilter id="1" protocol="6" filterAction="1">'
                    '<SourceInfo ipListId="a"/><DestInfo portListId="p"/></PacketFilter></PacketEngine></fset>\n')
            rc, _, se = compile_xml(good, d)
            self.assertEqual(rc, 0, se)

    def test_outgoing_mac_rules_are_named(self):
        # Outgoing packets reach the netfilter-queue hooks without a link header: a MAC condition on an
        # outgoing rule is named; incoming ones and rules that are off are not.
        doc = ('<fset>\n<SystemSetting name="agentPort" value="4118"/>\n<PacketEngine>\n'
               '<PacketFilter type="1" id="1" filterAction="2" packetDirection="2"><DestInfo mac="02:00:00:00:00:01"/>'
               '</PacketFilter>\n'
               '<PacketFilter type="1" id="2" filterAction="2" packetDirection="1"><SourceInfo mac="02:00:00:00:00:01"/>'
               '</PacketFilter>\n'
               '<PacketFilter type="0" id="3" filterAction="2" packetDirection="2"><SourceInfo mac="02:00:00:00:00:01"/>'
               '</PacketFilter>\n</PacketEngine>\n</fset>\n')
        with tempfile.TemporaryDirectory() as d:
            rc, _, se = compile_xml(doc, d)
            self.assertEqual(rc, 0, se)
            warnings = [l for l in se.splitlines() if ": warning: " in l]
            self.assertEqual(len(warnings), 1, se)
            self.assertIn(":4: warning: packet filter 1 names MAC addresses of outgoing packets", warnings[0])

    def test_agent_port(self):
        self.check("<PacketEngine/>", ["agent port not defined"], agent="")
        self.check('<PacketEngine><PacketFilter protocol="6"/></PacketEngine>', ["error in qvm port list"],
                   agent='<SystemSetting name="agentPort" value="4118,x"/>')

    def test_invalid_rank_ends_at_once(self):
        xml = ('<fset><SystemSetting name="agentPort" value="4118"/><PacketEngine><LoggingPolicy>'
               '<Field rank="17" name="Status"/></LoggingPolicy></PacketEngine></fset>\n')
        with tempfile.TemporaryDirectory() as d:
            rc, _, se = compile_xml(xml, d)
            self.assertEqual(rc, 1)
            self.assertTrue(se.endswith(": error: invalid rank\n"), se)

    def test_eleventh_error_ends_the_run(self):
        frag = "".join('<SystemSetting name="BLOCKIPV6" value="x%d"/>\n' % i for i in range(12))
        with tempfile.TemporaryDirectory() as d:
            rc, _, se = compile_xml('<fset><SystemSetting name="agentPort" value="1"/>\n%s</fset>\n' % frag, d)
            self.assertEqual(rc, 1)
            self.assertEqual(se.count(": error: "), 11)
            self.assertTrue(se.endswith("exit after 11 errs\n"), se)

    def test_notes_do_not_fail(self):
        xml = ('<fset><SystemSetting name="agentPort" value="4118" colour="x"/>'
               '<SystemSetting name="noSuchSetting" value="1"/></fset>\n')
        with tempfile.TemporaryDirectory() as d:
            rc, _, se = compile_xml(xml, d)
            self.assertEqual(rc, 0, se)
            self.assertIn("1: note: unrecognised attribute\n", se)
            self.assertIn("1: note: unrecognised system setting\n", se)

    def test_unknown_packet_filter_child_warns(self):
        # A misspelled condition is ignored as before (the same image), but named with file and line.
        doc = ('<fset><SystemSetting name="agentPort" value="4118"/>\n<PacketEngine>\n'
               '<PacketFilter id="1" protocol="6" filterAction="1">\n<Flags tcpFlags="2"/>%s\n'
               '</PacketFilter>\n</PacketEngine></fset>\n')
        images = []
        with tempfile.TemporaryDirectory() as d:
            for child in ("", '<DestInfoo ports="9">\n<Extra/></DestInfoo>'):
                rc, _, se = compile_xml(doc % child, d)
                self.assertEqual(rc, 0, se)
                with open(os.path.join(d, "out.gff"), "rb") as f:
                    images.append(f.read())
                src = os.path.join(d, "in.xml")
                warnings = "".join(l for l in se.splitlines(True) if ": warning: " in l)
                self.assertEqual(warnings, child and ("%s:4: warning: unknown element 'DestInfoo' in PacketFilter ignored\n"
                                                "%s:5: warning: unknown element 'Extra' in PacketFilter ignored\n"
                                                % (src, src)))
        self.assertEqual(images[0], images[1])


    def test_server_bound_types_warn_on_a_document_with_ipv6(self):
        # A connection type or SSL key bound to a server's address holds an IPv4 address: on a document
        # that names IPv6 (an address or the frame type) each such element is named in a warning; the
        # image is the same either way.
        doc = ('<fset><SystemSetting name="agentPort" value="4118"/>\n'
               '<conType ctype="11" tcp="1" port="80" specificIP="10.1.2.3"/>\n'
               '<conType ctype="12" tcp="1" port="81"/>\n'
               '<sslConfig id="7" port="443" specificIP="10.1.2.4"/>\n%s</fset>\n')
        v6 = ('<PacketEngine>\n<PacketFilter id="1" protocol="6" filterAction="1">\n'
              '<DestInfo ip="%s"/>\n</PacketFilter>\n</PacketEngine>\n')
        frame = ('<PacketEngine>\n<PacketFilter id="1" frameType="0x86DD" protocol="6" filterAction="1">\n'
                 '</PacketFilter>\n</PacketEngine>\n')
        with tempfile.TemporaryDirectory() as d:
            src = os.path.join(d, "in.xml")
            for tail, warned in (("", False), (v6 % "10.9.9.9", False), (v6 % "fd00::1", True), (frame, True)):
                rc, _, se = compile_xml(doc % tail, d)
                self.assertEqual(rc, 0, se)
                warnings = [l.split(": warning: ", 1)[1] for l in se.splitlines() if ": warning: " in l]
                want = ['line 2: <conType ctype="11" specificIP="10.1.2.3"> applies to IPv4 connections only: the '
                        "server's IPv6 connections are not inspected by it",
                        'line 4: <sslConfig id="7" specificIP="10.1.2.4"> applies to IPv4 connections only: the '
                        "server's IPv6 connections are not inspected by it"] if warned else []
                self.assertEqual(warnings, want, tail)
                self.assertTrue(all(l.startswith(src + ":") for l in se.splitlines() if ": warning: " in l))


class DocumentLevel(unittest.TestCase):
    def test_contypes_and_settings_overrides(self):
        xml = ('<fset><SystemSetting name="agentPort" value="4118"/>'
               '<SystemSetting name="BLOCKIPV6" value="true"/><SystemSetting name="firewallEnabled" value="true"/>'
               '<SystemSetting name="debugMode" value="True"/>'
               '<conType ctype="10" name="http" tcp="1" port="80" interfaces="6"/>'
               '<conType ctype="11" tcp="1" port="80" specificIP="10.1.2.3"/>'
               '<conType ctype="15" tcp="1" port="80" interfaces="6"/>'
               '<conType ctype="12" udp="1" port="80"/>'
               '<sslConfig id="7" port="443"/><sslConfig id="8" port="443" inbound="0"/>'
               '<conType ctype="13" icmp_type="8"/>'
               '<conType ctype="14" tcp="1" port="0-65535" dynamic_port="ftp-data" qvm_id="99"/>'
               '<InterfaceConfig interface="1"/></fset>\n')
        with tempfile.TemporaryDirectory() as d:
            rc, _, se = compile_xml(xml, d)
            self.assertEqual(rc, 0, se)
            self.assertIn("note: no global interface config provided, using default", se)
            img = decode(os.path.join(d, "out.gff"))
        s = img["header"]["setting"]
        # No packet filter: the firewall is off whatever the document says; a connection type turns DPI on.
        self.assertEqual((s[90], s[20], s[76], s[77], s[85], s[86], s[87], s[88], s[91]), (0, 0, 0, 0, 0, 0, 0, 0, 1))
        self.assertEqual(img["filterset"]["flag_word"], 1 << 61)
        ct = img["contype"]
        got = [(r["low_port"], r["high_port"], r["flags"], r["ctype"]) for r in ct]
        # The TCP 80 type bound to one server keeps its own number; the one equal to the first in every
        # field takes the first's number and adds no rules.
        self.assertEqual(got, [(80, 80, 0x2000, 1), (80, 80, 0x2000, 2), (80, 80, 0x1000, 3), (443, 443, 0xE000, 4),
                               (443, 443, 0xA000, 5), (0, 0, 0x0800, 6), (65537, 65537, 0x2000, 7)])
        self.assertEqual((ct[0]["interfaces"], ct[1]["specific_ip"], ct[3]["ssl_id"], ct[5]["icmp_type"]),
                         (6, "10.1.2.3", 7, 8))
        self.assertEqual(img["dynport_words"], [99, 65537])
        self.assertEqual(img["filterset"]["contype_first"][1:8], [0, 1, 2, 3, 4, 5, 6])
        self.assertEqual(img["filterset"]["n_ids"], 8)
        rows = img["ifconfig"]
        self.assertEqual(len(rows), 2)
        self.assertEqual((rows[0]["row_mark"], rows[0]["AckStormDropConnection"], rows[0]["AckStormProtectionThreshold"]),
                         (18, 1, 300))

    def test_contype_values_act_as_written(self):
        # Blanks around a number or the dash, and numbers in C notation, name exactly the ports written.
        rows = [('port="80 - 90"', (80, 90)), ('port=" 8080-8081 "', (8080, 8081)), ('port="0x50"', (80, 80)),
                ('port="010-012"', (8, 10)), ('port="65535"', (65535, 65535)), ('port="0-65535"', (0, 65535))]
        for attr, want in rows:
            with self.subTest(attr=attr), tempfile.TemporaryDirectory() as d:
                xml = ('<fset><SystemSetting name="agentPort" value="4118"/><conType ctype="1" tcp="1" %s/></fset>\n'
                       % attr)
                rc, _, se = compile_xml(xml, d)
                self.assertEqual(rc, 0, se)
                ct = decode(os.path.join(d, "out.gff"))["contype"]
                self.assertEqual([(r["low_port"], r["high_port"]) for r in ct], [want])
        with tempfile.TemporaryDirectory() as d:
            xml = ('<fset><SystemSetting name="agentPort" value="4118"/>'
                   '<conType ctype="1" icmp_type="65535" inbound="1" interfaces="0xffffffff" more="false"/>'
                   '<conType ctype="2" icmp_type="0x0800" inbound="0" more="0"/></fset>\n')
            rc, _, se = compile_xml(xml, d)
            self.assertEqual(rc, 0, se)
            ct = decode(os.path.join(d, "out.gff"))["contype"]
            self.assertEqual(sorted((r["icmp_type"], r["flags"]) for r in ct), [(2048, 0x0800), (65535, 0x4800)])

    def test_address_entries_carry_their_family(self):
        # The family is what the text names, not what the bytes look like: IPv6 entries that are zero
        # beyond their first 4 bytes (a /112 base, ::, an address spelling an IPv4 one) stay IPv6.
        xml = ('<fset><SystemSetting name="agentPort" value="4118"/><PacketEngine>'
               '<IpList id="a" items="198.18.0.1, 2001:db8::1, c612:1::, ::, 0.0.0.0/0, ::ffff:198.18.0.1"/>'
               '<IpList id="r" items="2001:db8::-2001:db8::ffff, ::-ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff,'
               ' 198.18.0.0-198.18.0.255"/>'
               '<PacketFilter id="1" protocol="17" filterAction="1"><SourceInfo ipListId="a"/>'
               '<DestInfo ipListId="r"/></PacketFilter></PacketEngine></fset>\n')
        with tempfile.TemporaryDirectory() as d:
            rc, _, se = compile_xml(xml, d)
            self.assertEqual(rc, 0, se)
            img = decode(os.path.join(d, "out.gff"))
        self.assertEqual([(a["address"], a["family"]) for a in img["ipaddr"]],
                         [("198.18.0.1", 4), ("2001:db8::1", 6), ("c612:1::", 6), ("::", 6), ("0.0.0.0", 4),
                          ("::ffff:c612:1", 6)])
        self.assertEqual([(r["low"], r["family"]) for r in img["iprange"]],
                         [("2001:db8::", 6), ("::", 6), ("198.18.0.0", 4)])

    def test_types_differing_in_any_field_keep_their_numbers(self):
        # Each row: a second TCP 80 type beside <conType ctype="1" tcp="1" port="80"/>, and whether it is the
        # same type (merged) or its own.
        rows = [('tcp="1" port="80"', True),
                ('tcp="1" port="80" specificIP="10.0.0.2"', False),
                ('tcp="1" port="80" interfaces="2"', False),
                ('tcp="1" port="80" inbound="1"', False),
                ('udp="1" port="80"', False),
                ('tcp="1" port="81"', False)]
        icmp = [('icmp_type="8"', True), ('icmp_type="13"', False), ('icmp_type="8" interfaces="1"', False)]
        for first, table in (('tcp="1" port="80"', rows), ('icmp_type="8"', icmp)):
            for second, merged in table:
                with self.subTest(first=first, second=second), tempfile.TemporaryDirectory() as d:
                    xml = ('<fset><SystemSetting name="agentPort" value="4118"/><conType ctype="1" %s/>'
                           '<conType ctype="2" %s/></fset>\n' % (first, second))
                    with open(os.path.join(d, "in.xml"), "w") as f:
                        f.write(xml)
                    rc, _, se = run(["-s", "-r", "-c", "in.xml"], d)
                    self.assertEqual(rc, 0, se)
                    with open(os.path.join(d, "qvc.stats")) as f:
                        stats = f.read()
                    line = ("compressing qvm_ctype 2 to equivalent ctype 1 (internal)\n" if merged
                            else "mapping qvm_ctype 2 to internal ctype 2 (internal)\n")
                    self.assertIn(line, stats)

    def test_stateful_interface_turns_the_firewall_on(self):
        # Stateful inspection filters without any packet rule; the packet rules' own switches stay off.
        head = ('<fset><SystemSetting name="agentPort" value="4118"/>'
                '<SystemSetting name="BLOCKIPV6" value="true"/>')
        for attrs, want in (('EnableTCPStatefulInspection="true"', 1), ('EnableUDPStatefulInspection="true"', 1),
                            ('EnableICMPStatefulInspection="true"', 1), ('EnableTCPStatefulLogging="true"', 0)):
            with self.subTest(attrs), tempfile.TemporaryDirectory() as d:
                rc, _, se = compile_xml(head + '<InterfaceConfig interface="2" %s/></fset>\n' % attrs, d)
                self.assertEqual(rc, 0, se)
                img = decode(os.path.join(d, "out.gff"))
                s = img["header"]["setting"]
                self.assertEqual((s[90], s[91], s[20]), (want, 0, 0))
                # Without any filtering the port tables pass everything; with stateful inspection
                # only the agent's port is let through, by an implicit packet rule.
                self.assertEqual(img["porttab_in"][0]["protocols"], "" if want else "0-255")
                self.assertEqual(len(img["pfilter"]), want)

    def test_contexts(self):
        xml = ('<fset><SystemSetting name="agentPort" value="4118"/>'
               '<context id="5" name="a" cache="30" on_update="0" on_locked="true" byvar="tbl/var"></context>'
               '<context id="6" name="b" on_context="a" on_subtree="sub"></context>'
               '<PacketEngine><PacketFilter ruleContextId="6" protocol="6"/><PacketFilter context="a"/></PacketEngine>'
               '</fset>\n')
        with tempfile.TemporaryDirectory() as d:
            rc, _, se = compile_xml(xml, d)
            self.assertEqual(rc, 0, se)
            img = decode(os.path.join(d, "out.gff"))
        c = img["context"]
        self.assertEqual(len(c), 3)
        self.assertEqual((c[1]["id"], c[1]["cache"], c[1]["flags"], c[1]["depends_on"], c[1]["first_instr"]),
                         (5, 30, 0x50000000, 0, 0))
        self.assertEqual((c[1]["table_name_text"], c[1]["var_name_text"]), ("tbl", "var"))
        self.assertEqual((c[2]["id"], c[2]["flags"], c[2]["depends_on"]), (6, 0x20000000, 1))
        self.assertEqual(c[2]["table_name_text"], "sub")
        self.assertEqual(sorted(r["context"] for r in img["pfilter"] if r["id"] == 0 and r["row_flags"] & 0x8 == 0),
                         [1, 2])

    def test_no_rules_pass_everything(self):
        with tempfile.TemporaryDirectory() as d:
            rc, _, se = compile_xml('<fset><SystemSetting name="agentPort" value="4118"/></fset>\n', d)
            self.assertEqual(rc, 0, se)
            img = decode(os.path.join(d, "out.gff"))
        for kind in ("porttab_in", "porttab_out"):
            t = img[kind][0]
            self.assertEqual(members(t["protocols"]), set(range(256)))
            self.assertEqual(members(t["tcp_ports"]), set(range(65536)))
            self.assertEqual(members(t["udp_ports"]), set())
        self.assertEqual(img["pfilter"], [])

    def test_agent_port_handled_by_explicit_rule(self):
        def implicit(dest, rule_type="1"):
            xml = ('<fset><SystemSetting name="agentPort" value="5000"/><PacketEngine>'
                   '<PacketFilter type="%s" protocol="6" priority="4" filterAction="3" packetDirection="1">'
                   '<DestInfo %s/></PacketFilter></PacketEngine></fset>\n' % (rule_type, dest))
            with tempfile.TemporaryDirectory() as d:
                rc, _, se = compile_xml(xml, d)
                self.assertEqual(rc, 0, se)
                return sum(1 for r in decode(os.path.join(d, "out.gff"))["pfilter"] if r["row_flags"] & 0x8)
        self.assertEqual(implicit('ports="5000-5010"'), 0)
        self.assertEqual(implicit('ports="5000-5010" portNot="true"'), 1)
        self.assertEqual(implicit('ports="4990-5010"'), 1)
        # A rule that is off lets nothing in, so it stands for nothing.
        self.assertEqual(implicit('ports="5000-5010"', "0"), 1)


if __name__ == "__main__":
    QVC = os.path.abspath(sys.argv[1])
    KEYHOLD = os.path.abspath(sys.argv[2])
    unittest.main(argv=[sys.argv[0]] + sys.argv[3:])

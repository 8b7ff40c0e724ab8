"""Self-test of qvcfg_dump: a small image built by hand from the record tables."""

import json
import os
import struct
import subprocess
import sys
import tempfile
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)

import qvcfg_dump as q  # noqa: E402

MAGIC = 0xACFEEDAC
TOOL = os.path.join(HERE, 'qvcfg_dump.py')


def be(fmt, *values):
    return struct.pack('>' + fmt, *values)


def put(buf, off, fmt, *values):
    struct.pack_into('>' + fmt, buf, off, *values)


class Image:
    """Writes blocks the way the writer does: data, zero pad to 8, mark with the next tag."""

    def __init__(self):
        self.out = bytearray()
        self.tag = 1

    def pad(self):
        self.out += bytes(-len(self.out) % 8)

    def block(self, data):
        self.out += data
        self.pad()
        self.out += be('II', MAGIC, self.tag)
        self.tag += 1

    def raw(self, data):
        self.out += data

    def finish(self):
        plain = bytes(self.out)
        return plain[:4336] + q.scramble(plain[4336:]) + be('I', MAGIC)


def rule(seq, ctype, patlen, word4, first_instr, state, counter, flags):
    r = bytearray(32)
    put(r, 0, 'HBB', seq, ctype, patlen)
    put(r, 4, 'II', word4, first_instr)
    put(r, 22, 'B', state)
    put(r, 24, 'HH', counter, flags)
    return bytes(r)


def build(mutate=None):
    """The test image; mutate(name, bytearray) may change a record before it is written."""
    def m(name, data):
        if mutate:
            mutate(name, data)
        return bytes(data)

    img = Image()
    hdr = bytearray(4328)
    put(hdr, 0, 'I', q.REVISION)
    put(hdr, 8, 'IIII', 9, 0, 0, 5505)
    put(hdr, 32, 'I', 1024)
    put(hdr, 36 + 4 * 1, 'I', 1000)
    put(hdr, 36 + 4 * 16, 'I', 1)
    put(hdr, 4136, 'I', 2)
    for k in range(32):
        put(hdr, 4140 + 4 * k, 'i', k if k < 2 else -1)
    put(hdr, 4272, 'QQQ', 0x1111, 0x2222, 0x3333)
    put(hdr, 4296, 'I', 1)
    put(hdr, 4304, 'QQ', 0x4444, 0x5555)
    img.block(m('header', hdr))

    def porttab(protos=(), tcp=(), udp=()):
        t = bytearray(16416)
        for base, members in ((0, protos), (32, tcp), (8224, udp)):
            for n in members:
                off = base + 4 * (n // 32)
                put(t, off, 'I', struct.unpack_from('>I', t, off)[0] | 1 << (n % 32))
        return t
    img.block(m('porttab_in', porttab((1, 6), (80, 443)) + porttab(udp=(53, 65535))))
    img.block(bytes(2 * 16416))

    lp = bytearray(464)
    put(lp, 0, 'HHII', 100, 1, 0xFFFFFFFF, 0)
    put(lp, 20, 'I', 0xC0000000)
    e = 24
    put(lp, e + 3, 'B', 1)
    put(lp, e + 12, 'HBB', 2048, 6, 3)
    e += 24
    put(lp, e + 3, 'B', 6)
    put(lp, e + 8, 'II', 5, 10)
    e += 24
    put(lp, e + 3, 'B', 9)
    put(lp, e + 8, 'HHHH', 1, 2, 3, 4)
    e += 24
    put(lp, e + 3, 'B', 16)
    put(lp, e + 8, 'QQ', 0, 0xFFFFFFFFFFFFFFFF)
    put(lp, 456, 'I', 4)
    img.block(m('logpolicy', lp))

    strings = b'\0tbl\0var\0abc\0'
    fs = bytearray(3136)
    put(fs, 0, 'II', MAGIC, 2)
    # tag 0 ("a"): root and one accepting state, both full rows
    put(fs, 8 + 24, 'I', 0)
    put(fs, 8 + 40, 'I', 2)
    put(fs, 8 + 80, 'IIII', 0, 1, 0, 0)
    put(fs, 8 + 96, 'IIII', 2, 2, 1, 2)
    # tag 1 ("xy"): a full root and two sparse states
    put(fs, 120 + 24, 'I', 3)
    put(fs, 120 + 40, 'I', 3)
    put(fs, 120 + 80, 'IIII', 0, 1, 0, 0)
    put(fs, 120 + 96, 'IIII', 3, 1, 2, 1)
    put(fs, 1800, 'I', 2)
    put(fs, 1832, 'I', 1)
    put(fs, 1848, 'I', 1)
    put(fs, 1864 + 4, 'I', 0)
    put(fs, 2896, 'I', 2)
    put(fs, 2912, 'I', 2)
    put(fs, 2936, 'I', len(strings))
    put(fs, 2940 + 4 * 5, 'I', 0x80000000)
    put(fs, 2976, 'h', 1)
    put(fs, 2992, 'I', 102)
    put(fs, 3016, 'I', 1)
    put(fs, 3032, 'I', 2)
    put(fs, 3048, 'I', 2)
    put(fs, 3064, 'I', 3)
    put(fs, 3080, 'I', 1)
    put(fs, 3096, 'I', 0)
    put(fs, 3112, 'I', 1)
    put(fs, 3116, 'I', 2)
    img.block(m('filterset', fs))

    tr = bytearray(112)
    for v in range(7):
        put(tr, 16 * v + 8, 'I', 1)
    img.block(m('tablerec', tr))

    img.block(be('II', 0, 1))          # first filter of each id
    img.block(be('II', 0, 1))          # filters of each id
    img.block(be('II', 0, 0))
    img.block(be('I', 0))              # globals
    ct = bytearray(36)
    put(ct, 0, 'III', 80, 80, 0xFFFFFFFF)
    ct[12:16] = bytes((10, 0, 0, 1))
    put(ct, 16, 'HHI', 0x2000, 0, 0)
    put(ct, 24, 'H', 1)
    put(ct, 28, 'II', 1, 0)
    img.block(m('contype', ct))
    img.block(be('II', 5, 65537))

    ifc = bytearray(84)
    put(ifc, 0, 'I', 18)
    put(ifc, 68, 'II', 1, 300)
    img.block(ifc)
    pf = bytearray(128)
    put(pf, 0, 'IIHHI', 1, 42, 6, 17, 0xFFFFFFFF)
    put(pf, 16, 'H', 2048)
    put(pf, 28, 'IIH', 1, 2, 4)
    put(pf, 76, 'IIIIIIIII', 0, 1, 0, 0, 0, 1, 0, 1, 1 << 29)
    put(pf, 118, 'H', 0x0300)
    img.block(m('pfilter', pf))
    img.block(bytes(24))
    img.block(be('H', 6) + bytes.fromhex('001122334455') + bytes(2))
    img.block(be('HH', 5000, 5010))
    img.block(bytes((10, 0, 0, 1)) + bytes(12) + bytes((10, 0, 0, 9)) + bytes(12) + be('II', 4, 0))
    img.block(bytes.fromhex('20010db8000000000000000000000001') + b'\xff' * 16 + be('II', 6, 0))
    ctx = bytearray(80)
    put(ctx, 40, 'II', 7, 30)
    put(ctx, 60, 'IIII', 1, 1, 0, 5)
    put(ctx, 76, 'I', 1 << 30)
    img.block(m('context', ctx))

    img.raw(be('I', MAGIC))
    img.raw(strings)
    img.pad()
    img.raw(be('II', 1, 2))
    uri = bytearray(102)
    uri[32 + 0x2F // 8] |= 1 << (0x2F % 8)
    uri[32 + 0x5C // 8] |= 1 << (0x5C % 8)
    put(uri, 96, 'HHH', 10, 0, 0x0400)
    img.raw(uri)
    img.pad()

    img.block(be('I', 0))
    img.block(rule(0, 1, 0, 0, 2, 255, 0, 0) + rule(0, 0, 0, 2, 0, 0, 0, 0))
    img.block(m('instr', bytearray(be('HHII', 1, 0, 0, 0) + be('HHII', 2, 0x1800, 2, 5)
                                   + be('HHII', 64, 0, 0, 0))))
    img.block(be('Ii', 55, 0) + be('Ii', 7, 0))
    bs = bytearray(256)
    bs[10] = bs[13] = 1
    img.block(bs)
    img.block(b'')                      # no regular expressions
    hp = bytearray(1036)
    for v in range(256):
        put(hp, 4 * v, 'i', 3)
    put(hp, 4 * ord('a'), 'i', 2)
    put(hp, 4 * ord('b'), 'i', 1)
    put(hp, 1024, 'iii', 3, 9, 0)
    img.block(hp)
    flt = bytearray(208)
    f = 104
    put(flt, f + 0, 'HHH', 1, 0, 1)
    put(flt, f + 8, 'III', 17, 1, 0xFFFFFFFF)
    put(flt, f + 24, 'H', 0x0C00)
    put(flt, f + 50, 'hhhhhhH', 8, 0, -1, -1, -1, -1, 0x8000)
    put(flt, f + 64, 'hh', 17, 30)
    img.block(m('filter', flt))

    rows = bytearray(2048)
    for row in (0, 1):
        for ch in b'aA':
            put(rows, 1024 * row + 4 * ch, 'I', 1 << 2 | 1)
    img.raw(rows)
    img.raw(be('II', 0, 0))            # sparse start
    img.raw(be('II', 0, 0))            # failure links
    img.raw(be('II', 0, 1))            # first rule
    img.raw(bytes(32) + rule(0, 1, 1, 9, 2, 255, 0, 0x10))
    img.raw(bytes(32))                 # counters
    img.raw(be('I', 0))                # counter map

    root = bytearray(1024)
    for ch in b'xX':
        put(root, 4 * ch, 'I', 1 << 2 | 2)
    img.raw(root)
    img.raw(be('III', 0, 0, 2))
    img.raw(be('III', 2 << 11 | 0x600 | ord('y'), 256, 256))
    img.raw(be('III', 0, 0, 0))
    img.raw(be('III', 0, 0, 1))
    img.raw(bytes(32) + rule(1, 1, 2, 10, 2, 255, 0, 0x30))
    img.raw(bytes(32))
    img.raw(be('I', 0))
    return img.finish()


class Scrambler(unittest.TestCase):
    def test_documented_example(self):
        self.assertEqual(q.scramble(bytes.fromhex('0000000041')), bytes.fromhex('43b22292b6'))
        self.assertEqual(q.unscramble(bytes.fromhex('43b22292b6')), bytes.fromhex('0000000041'))

    def test_round_trip_and_carry(self):
        plain = bytes(range(256)) * 3
        self.assertEqual(q.unscramble(q.scramble(plain)), plain)
        changed = bytearray(q.scramble(plain))
        changed[10] ^= 1
        back = q.unscramble(bytes(changed))
        self.assertEqual(back[:10], plain[:10])
        self.assertNotEqual(back[11:20], plain[11:20])  # the accumulator carries the change


class Decode(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.image = build()
        cls.d = q.decode(cls.image)

    def test_no_warnings(self):
        self.assertEqual(self.d['warnings'], [])

    def test_header_and_port_tables(self):
        h = self.d['header']
        self.assertEqual(h['version'], 'R9.0.0.5505')
        self.assertEqual(h['setting'][1], 1000)
        self.assertEqual(h['setting'][16], 1)
        self.assertEqual(h['porttab_map'][:3], [0, 1, -1])
        self.assertEqual(h['ptr_filterset'], 0x5555)
        self.assertEqual(self.d['porttab_in'][0], {'protocols': '1,6', 'tcp_ports': '80,443',
                                                   'udp_ports': ''})
        self.assertEqual(self.d['porttab_in'][1]['udp_ports'], '53,65535')
        self.assertEqual(q.parse_ranges('1-3,7'), {1, 2, 3, 7})

    def test_logging_policy(self):
        lp = self.d['logpolicy'][0]
        self.assertEqual((lp['id'], lp['priority'], lp['field_count']), (100, 1, 4))
        self.assertEqual(lp['policy_flags_names'], 'pdu_given|syslog')
        f = lp['field']
        self.assertEqual((f[0]['frame_type'], f[0]['ip_proto'], f[0]['protocol_present']),
                         (2048, 6, 1))
        self.assertEqual((f[1]['name'], f[1]['low'], f[1]['high']), ('Status', 5, 10))
        self.assertEqual((f[2]['addr_first'], f[2]['range_first'], f[2]['addr_count'],
                          f[2]['range_count']), (1, 2, 3, 4))
        self.assertEqual((f[3]['name'], f[3]['high']), ('TimeStamp', 2 ** 64 - 1))
        self.assertEqual(f[4], {'code': 0, 'value': bytes(16)})

    def test_filter_set_and_tables(self):
        d = self.d
        self.assertEqual(d['filterset']['logband'][5], {'word': 0x80000000, 'drop': 1, 'data': 0})
        self.assertEqual(d['contype'][0]['specific_ip'], '10.0.0.1')
        self.assertEqual(d['contype'][0]['flags_names'], 'tcp')
        self.assertEqual(d['dynport_words'], [5, 65537])
        self.assertEqual(d['ifconfig'][0]['AckStormProtectionThreshold'], 300)
        pf = d['pfilter'][0]
        self.assertEqual((pf['id'], pf['protocol'], pf['protocol2'], pf['priority']),
                         (42, 6, 17, 4))
        self.assertEqual(pf['dst']['negate_names'], 'port')
        self.assertEqual(pf['row_flags_names'], 'type1|logging')
        self.assertEqual(d['mac'][0]['address'], '00:11:22:33:44:55')
        self.assertEqual(d['portrange'][0], {'low': 5000, 'high': 5010})
        self.assertEqual(d['iprange'][0], {'low': '10.0.0.1', 'high': '10.0.0.9', 'family': 4})
        self.assertEqual(d['ipaddr'][0]['address'], '2001:db8::1')
        c = d['context'][1]
        self.assertEqual((c['id'], c['table_name_text'], c['var_name_text'], c['flags_names']),
                         (7, 'tbl', 'var', 'on_update'))

    def test_string_area_and_uri_options(self):
        d = self.d
        self.assertEqual(q.string_at(d, 9), b'abc')
        self.assertEqual(d['pair'], [[1, 2]])
        self.assertEqual(d['urioptions']['uri_disallowed'], '47,92')
        self.assertEqual(d['urioptions']['flags_names'], 'nocheck_traversal')
        self.assertEqual(d['layout']['mini_size'], d['layout']['strings_offset'])

    def test_code_and_filters(self):
        d = self.d
        self.assertEqual(d['event'][0]['event'], 0)
        self.assertEqual(d['event'][1]['event'], 2)
        i = d['instr'][1]
        self.assertEqual((i['mnemonic'], i['dst'], i['operand_reg'], i['operand'], i['operand2']),
                         ('EQ', 1, 1, 2, 5))
        self.assertEqual(q.instruction_listing(d)[1].split(),
                         ['1', 'EQ', '2', '0x1800', 'dst=r1', 'a=r2', 'b=5'])
        self.assertEqual(d['type'][0]['kind_name'], 'ret')
        self.assertEqual(d['byteset'][0], {'members': '10,13', 'member_values': '1'})
        self.assertEqual(d['search'][0]['shifts'], '97=2 98=1')
        f = d['filter'][1]
        self.assertEqual((f['id'], f['flags_names'], f['negate_names']),
                         (17, 'log_drop|passive', 'time'))
        self.assertEqual((f['start_hour'], f['first_year'], f['end_hour'], f['end_minute']),
                         (8, -1, 17, 30))

    def test_trie(self):
        t = self.d['trie'][0]
        self.assertEqual(t['full'][0][ord('A')], {'next': 1, 'sparse': 0, 'accepting': 1})
        self.assertEqual(t['full'][0][ord('b')]['next'], 0)
        self.assertEqual(t['first_rule'], [0, 1])
        self.assertEqual(t['rule'][1]['pattern_bytes'], b'a')
        self.assertEqual(t['rule'][1]['flag_names'], 'last_in_state')
        self.assertEqual(q.scan(t, b'bAa'), [(1, 1), (2, 1)])
        t = self.d['trie'][1]
        self.assertEqual(t['sparse'][0], {'byte': ord('y'), 'next': 2, 'sparse': 1,
                                          'accepting': 1})
        self.assertEqual(t['rule'][1]['pattern_bytes'], b'bc')
        self.assertEqual(t['rule'][1]['flag_names'], 'case_exact|last_in_state')
        self.assertEqual(q.scan(t, b'xXy'), [(2, 1)])
        self.assertEqual(q.scan(t, b'xyx'), [(1, 1)])

    def test_mini_prefix(self):
        n = self.d['layout']['mini_size']
        d = q.decode(self.image[:n], mini=True)
        self.assertEqual(d['context'][1]['id'], 7)
        self.assertNotIn('filter', d)


class BadImages(unittest.TestCase):
    def test_refused(self):
        good = build()

        def flip(at):
            b = bytearray(good)
            b[at] ^= 0x40
            return bytes(b)

        def big_count(name, data):
            if name == 'header':
                put(data, 4296, 'I', 1 << 30)
        cases = [
            ('last byte', flip(len(good) - 1), 'trailing magic'),
            ('cut', good[:-9], 'trailing magic'),
            ('mark 2', flip(4336 + 2 * 16416 + 2), 'bad mark'),
            ('mark 1', flip(4330), 'bad mark'),
            ('short', good[:100], 'too short'),
            ('extra bytes', good[:-4] + q.scramble(bytes(16))[:8] + good[-4:], 'unexpected bytes'),
            ('huge count', build(big_count), 'past the end'),
        ]
        for what, image, message in cases:
            with self.subTest(what):
                with self.assertRaises(q.DecodeError) as ctx:
                    q.decode(image)
                self.assertIn(message, str(ctx.exception))

    def test_order_warnings(self):
        def case(name, off, fmt, value):
            return lambda n, data: put(data, off, fmt, value) if n == name else None
        cases = [
            (case('instr', 24, 'H', 66), 'instr[2]: opcode 66'),
            (case('filter', 104 + 2, 'H', 1), 'id 1: filters 1..1'),
            (case('filterset', 1864 + 4, 'I', 5), 'contype_first[1] = 5'),
        ]
        for mutate, message in cases:
            with self.subTest(message):
                warnings = q.decode(build(mutate))['warnings']
                self.assertEqual(len(warnings), 1, warnings)
                self.assertIn(message, warnings[0])

    def test_reserved_bytes_warn(self):
        def dirty(name, data):
            if name == 'filter':
                data[104 + 6] = 1
        d = q.decode(build(dirty))
        self.assertEqual(d['filter'][1]['reserved_6'], b'\1\0')
        self.assertEqual(len(d['warnings']), 1)


class CommandLine(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.TemporaryDirectory()
        cls.good = os.path.join(cls.tmp.name, 'good.gff')
        cls.bad = os.path.join(cls.tmp.name, 'bad.gff')
        with open(cls.good, 'wb') as f:
            f.write(build())
        with open(cls.bad, 'wb') as f:
            f.write(build()[:-1])

    @classmethod
    def tearDownClass(cls):
        cls.tmp.cleanup()

    def run_tool(self, *args):
        return subprocess.run([sys.executable, TOOL, *args], capture_output=True, text=True,
                              timeout=120)

    def test_text_json_and_listing(self):
        r = self.run_tool(self.good)
        self.assertEqual(r.returncode, 0, r.stderr)
        lines = set(r.stdout.splitlines())
        for line in ('header.version_major = 9', 'filter[1].id = 17', 'instr[2].opcode = 64',
                     'filter[1].flags = 0xc00', 'header.ptr_filterset = 0x5555'):
            self.assertIn(line, lines)
        r = self.run_tool(self.good, '--json', '--no-pointers')
        self.assertEqual(r.returncode, 0, r.stderr)
        d = json.loads(r.stdout)
        self.assertEqual(d['filter'][1]['id'], 17)
        self.assertNotIn('ptr_filterset', d['header'])
        r = self.run_tool(self.good, '--instructions')
        self.assertEqual([line.split()[1] for line in r.stdout.splitlines()],
                         ['BREAK', 'EQ', 'JUMP'])

    def test_errors_exit_cleanly(self):
        for path in (self.bad, os.path.join(self.tmp.name, 'missing.gff')):
            with self.subTest(path):
                r = self.run_tool(path)
                self.assertEqual(r.returncode, 1)
                self.assertIn('qvcfg_dump:', r.stderr)
                self.assertNotIn('Traceback', r.stderr)


if __name__ == '__main__':
    unittest.main()

#!/usr/bin/python3
"""Independent decoder of the compiled filter configuration image (".gff", "config.bin").

Usage:
    qvcfg_dump.py IMAGE [--json] [--instructions] [--no-pointers] [--strict] [--mini]

Importable:
    import qvcfg_dump
    d = qvcfg_dump.decode(open(path, 'rb').read())
    d['filter'][2]['id'], d['instr'][5]['opcode'], d['warnings'] ...

The image is a plain header, mark 1, then a scrambled run of marked blocks in a fixed
order, the unmarked string area, more marked blocks, the per-tag automaton arrays and a
plain trailing magic.  All numbers are big-endian.  Nothing here trusts the counts the
image carries: every block is bounds-checked before it is read.
"""

import argparse
import ipaddress
import json
import struct
import sys

MAGIC = 0xACFEEDAC
KEY = (67, 111, 112, 112, 101, 114, 70, 101, 110)

HEADER_SIZE = 4328
FILTERSET_SIZE = 3136
TABLEREC_SIZE = 112
TAGDESC_SIZE = 112
NTAGS_MAX = 16
PORTTAB_SIZE = 16416
LOGPOLICY_SIZE = 464
FILTER_SIZE = 104
CONTYPE_SIZE = 36
EVENT_SIZE = 32
RULE_SIZE = 32
COUNTER_SIZE = 16
INSN_SIZE = 12
TYPE_SIZE = 8
BYTESET_SIZE = 256
REGEX_SIZE = 1052
SEARCH_SIZE = 1036
CONTEXT_SIZE = 40
# The layout revision; 5060 gave address entries their family word.
REVISION = 5060
FULLROW_SIZE = 1024

# The seven vectors of the packet-engine table record, in field order.
TABLE_VECTORS = (
    ('ifconfig', 84),
    ('pfilter', 128),
    ('schedule', 24),
    ('mac', 10),
    ('portrange', 4),
    ('iprange', 40),
    ('ipaddr', 40),
)

_OP_TABLE = (
    'NOP 0, BREAK 1, EQ 2, !EQ 130, MASK 3, !MASK 131, AND 4, GT 5, !GT 133, LT 6, !LT 134, '
    'UGT 7, !UGT 135, ULT 8, !ULT 136, MGT 9, !MGT 137, MLT 10, !MLT 138, ADD 11, XOR 12, '
    'SUB 13, OR 14, MUL 15, DIV 16, MOD 17, SHIFTL 18, SHIFTR 19, LOADIMM 21, LOADIMMH 22, '
    'LOAD1 23, LOAD2BE 24, LOAD2LE 25, LOAD4BE 26, LOAD4LE 27, LOADVAR 28, STOREVAR 29, '
    'GLOADVAR 30, GSTOREVAR 31, GADD 32, PGSET 33, PGCLR 34, PGTEST 35, !PGTEST 163, '
    'PGRESET 36, PGCMPEQ 37, !PGCMPEQ 165, PGCMPEQNODUP 38, !PGCMPEQNODUP 166, EDREPLACE 42, '
    'EDREPLACEFILL 43, EDINSERT 44, EDDELETE 45, EDCOPY 46, STARTCOUNT 49, CLRCOUNT 50, '
    'DROP 51, DROPQ 52, SETDROP 53, CLRDROP 54, LOG 55, LOGR 56, OPEN 57, CLOSE 58, CANCEL 59, '
    'FLUSH 60, IFOPEN 61, !IFOPEN 189, SKIP 62, CALL 63, JUMP 64, IFTHEN 65, LEX 67, '
    'LEXREGION 68, MODINSERT 70, MODREMOVE 71, MODSCOPE 72, STRALLOC 73, STRFREE 74, '
    'STRCAT 75, STRLOAD 76, STRTOD 77, STRTOX 78, STRFMTX 79, STRFMTD 80, STRGET 81, '
    'STRSET 82, STRLEN 83, STRTRUNK 84, STRSUBSTR 85, DRULE_ALLOC 86, DRULE_SOURCE_IP 87, '
    'DRULE_SOURCE_IP_MASK 88, DRULE_DEST_IP 89, DRULE_DEST_IP_MASK 90, DRULE_SOURCE_PORTS 91, '
    'DRULE_DEST_PORTS 92, DRULE_PROTO 93, DRULE_TIMEOUT 94, DRULE_INCOMING 95, DRULE_ADD 96, '
    'SOURCE_PORT 97, DEST_PORT 98, SOURCE_IP 99, DEST_IP 100, CONN_PROTO 101, '
    'PACKET_IP_PROTO 102, PACKET_INTERFACE 103, PACKET_IP_HEADER_LEN 104, '
    'PACKET_TRANSPORT_HEADER_LEN 105, PACKET_TRANSPORT_DATA_LEN 106, '
    'PACKET_TRANSPORT_HEADER_LEX 107, PACKET_IP_HEADER_LEX 108, PACKET_DEBUG 109, SIGNAL 110, '
    'DEBUG 111, DUMP 112, OFFSET 113, TABLE_GET 114, TABLE_SET 115, TABLE_FIND 116, '
    'TABLE_FIRST 117, TABLE_NEXT 118, TABLE_ENDFOR 119, LOR 120, LAND 121, LNOT 122')

OPCODES = {int(code): name for name, code in
           (item.strip().rsplit(' ', 1) for item in _OP_TABLE.split(','))}
# Written during the parse only; a finished image should not hold it.
OPCODES.setdefault(66, 'JUMPSYM')

TYPE_KINDS = {
    0: 'byte', 1: 'int2le', 2: 'int4le', 3: 'int2be', 4: 'int4be', 5: 'blob', 6: 'struct',
    7: 'string', 8: 'string_hold', 10: 'dstring', 11: 'dstring_nocase', 12: 'dstring_end',
    13: 'regex', 14: 'bytescan', 15: 'munch', 16: 'tok', 17: 'peek', 18: 'base', 20: 'choice',
    21: 'choice_end', 22: 'case', 23: 'case_default', 24: 'min', 25: 'max', 26: 'process_break',
    27: 'process', 28: 'skip_levels', 29: 'scan_tag', 30: 'exec', 31: 'loop', 32: 'rep',
    33: 'case_end', 34: 'onerror', 35: 'jump_key', 36: 'jump', 37: 'then', 38: 'do',
    39: 'unwind', 40: 'limit', 41: 'limit_end', 42: 'try', 43: 'try_end', 44: 'catch',
    45: 'try_end2', 46: 'tokbuf', 47: 'tokbuf_end', 48: 'tokclr', 49: 'tokcmp', 50: 'number',
    51: 'plug', 52: 'dbg', 53: 't', 54: 'f', 55: 'ret',
}

# Logging-policy field codes: (name, value kind).
LOG_FIELDS = {
    1: ('Protocol', 'protocol'), 2: ('Interface', 'maclist'), 3: ('Direction', 'range'),
    4: ('Action', 'range'), 5: ('FilterID', 'range'), 6: ('Status', 'range'),
    7: ('Note', 'range'), 8: ('Flags', 'range'), 9: ('DestIP', 'iplist'),
    10: ('SourceIP', 'iplist'), 11: ('DestPort', 'portlist'), 12: ('SourcePort', 'portlist'),
    13: ('DestMAC', 'maclist'), 14: ('SourceMAC', 'maclist'), 15: ('PacketSize', 'range'),
    16: ('TimeStamp', 'widerange'), 17: ('Wide', 'widerange'), 18: ('Missing', 'range'),
}

IFCONFIG_WORDS = (
    'row_mark', 'DenyFragmentedPackets', 'DenyTcpEcnFlags', 'EnableTCPStatefulInspection',
    'EnableTCPStatefulLogging', 'AllowIncomingActiveFTP', 'AllowOutgoingActiveFTP',
    'AllowIncomingPassiveFTP', 'AllowOutgoingPassiveFTP', 'IncomingConnectionLimit',
    'OutgoingConnectionLimit', 'HalfOpenConnectionLimit', 'EnableUDPStatefulInspection',
    'EnableUDPStatefulLogging', 'EnableICMPStatefulInspection', 'EnableICMPStatefulLogging',
    'SynFloodProtectionThreshold', 'AckStormDropConnection', 'AckStormProtectionThreshold',
)

FILTER_FLAGS = ((0x8000, 'packet_reset'), (0x4000, 'message_reset'), (0x2000, 'log_disable'),
                (0x1000, 'log_modify'), (0x0800, 'log_drop'), (0x0400, 'passive'),
                (0x0200, 'log_data'), (0x0100, 'schedule'), (0x0080, 'log_first_pdu'),
                (0x0040, 'debug'))
FILTER_NEGATE = ((0x8000, 'time'), (0x4000, 'year'), (0x2000, 'day'), (0x1000, 'date'))
CONTYPE_FLAGS = ((0x8000, 'ssl'), (0x4000, 'inbound'), (0x2000, 'tcp'), (0x1000, 'udp'),
                 (0x0800, 'icmp'))
RULE_FLAGS = ((0x80, 'offset'), (0x40, 'startcount'), (0x20, 'case_exact'),
              (0x10, 'last_in_state'), (0x08, 'init'))
CONTEXT_FLAGS = ((1 << 30, 'on_update'), (1 << 29, 'on_subtree'), (1 << 28, 'on_locked'),
                 (1 << 27, 'cached'))
PFILTER_FLAGS = ((0x0008, 'implicit_port'), (0x0010, 'log_first_pdu'), (0x0020, 'log_data'),
                 (0x0040, 'pcap_hdr'), (0x0080, 'action5'), (0x0100, 'type1'),
                 (0x0200, 'logging'), (0x0400, 'direction'), (0x0800, 'frame_type_not'),
                 (0x1000, 'protocol_not'), (0x2000, 'flags_given'), (0x4000, 'any_flags'),
                 (0x8000, 'flags_not'))
COND_NEGATE = ((1 << 31, 'address'), (1 << 30, 'mac'), (1 << 29, 'port'))
LOGPOLICY_FLAGS = ((1 << 31, 'pdu_given'), (1 << 30, 'syslog'), (1 << 29, 'ignore'),
                   (1 << 28, 'bypass'))
URI_FLAGS = ((0x8000, 'raw_disallowed_given'), (0x4000, 'latin1_raw'), (0x2000, 'ctrl_raw'),
             (0x1000, 'latin1_uri'), (0x0800, 'latin1_query'), (0x0400, 'nocheck_traversal'))

# Keys whose integer values print in hexadecimal in the text dump.
HEX_KEYS = {'flags', 'mode', 'magic', 'negate', 'interfaces', 'flag_word', 'word', 'cond',
            'policy_flags', 'row_flags', 'memory_units', 'mask'}


class DecodeError(Exception):
    """The image is not a well-formed compiled configuration."""


# ---------------------------------------------------------------------------------------------
# Scrambler

def _transform(data, encoding):
    # Only t mod 256 is ever used and k advances by t + b, so k can be kept mod 256.
    out = bytearray(data)
    key = KEY
    k = 0
    i = 0
    for n in range(len(out)):
        t = (k + key[i]) & 0xFF
        b = out[n]
        c = b ^ t
        out[n] = c
        k = t + (b if encoding else c)
        i = i + 1 if i < 8 else 0
    return bytes(out)


def scramble(data):
    """Scramble a run of plain bytes as the writer does, the state starting at zero."""
    return _transform(data, True)


def unscramble(data):
    """Inverse of scramble()."""
    return _transform(data, False)


# ---------------------------------------------------------------------------------------------
# Value helpers

def _flag_names(value, table):
    return '|'.join(name for bit, name in table if value & bit)


def bit_ranges(bits):
    """Sorted member numbers as "0-3,80,443"."""
    out = []
    start = prev = None
    for n in bits:
        if start is None:
            start = prev = n
        elif n == prev + 1:
            prev = n
        else:
            out.append(str(start) if start == prev else '%d-%d' % (start, prev))
            start = prev = n
    if start is not None:
        out.append(str(start) if start == prev else '%d-%d' % (start, prev))
    return ','.join(out)


def parse_ranges(text):
    """Inverse of bit_ranges(): the set of member numbers."""
    members = set()
    for part in filter(None, text.split(',')):
        lo, _, hi = part.partition('-')
        members.update(range(int(lo), int(hi or lo) + 1))
    return members


def word_bitmap(data):
    """Members of a bitmap of big-endian u32 words: n is bit n mod 32 of word n / 32."""
    members = []
    for w in range(len(data) // 4):
        word = struct.unpack_from('>I', data, 4 * w)[0]
        if word:
            members.extend(32 * w + b for b in range(32) if word >> b & 1)
    return bit_ranges(members)


def byte_bitmap(data):
    """Members of a bitmap where n is bit n mod 8 of byte n / 8."""
    return bit_ranges([8 * i + b for i, v in enumerate(data) if v for b in range(8) if v >> b & 1])


def address16(data, family=None):
    """A 16-byte address field: dotted IPv4 for family 4, IPv6 for family 6; without a family,
    dotted when the last 12 bytes are zero."""
    if family == 4 or (family is None and not any(data[4:16])):
        return '%d.%d.%d.%d' % tuple(data[:4])
    return str(ipaddress.IPv6Address(bytes(data[:16])))


def _family(r):
    """The entry's family word (byte 32): 4 or 6; anything else is warned about."""
    fam = r.u32(32, 'family')
    if fam not in (4, 6):
        r.warnings.append('%s: address family %d, expected 4 or 6' % (r.where, fam))
    elif fam == 4 and any(r.data[4:16]) or fam == 4 and any(r.data[20:32]):
        r.warnings.append('%s: IPv4 entry with bytes beyond its first 4' % r.where)
    return fam


def escape_text(data):
    return ''.join(chr(b) if 32 <= b < 127 and b != 0x5C else '\\x%02x' % b for b in data)


def string_at(decoded, offset, length=None):
    """Bytes of the string area at offset: length bytes, or up to the terminating zero."""
    area = decoded['strings']['data']
    if offset < 0 or offset > len(area):
        return None
    if length is None:
        end = area.find(b'\0', offset)
        return area[offset:] if end < 0 else area[offset:end]
    return area[offset:offset + length]


class _Rec:
    """Field reader over one record; unnamed bytes must be zero."""

    def __init__(self, data, where, warnings, out=None):
        self.data = data
        self.where = where
        self.warnings = warnings
        self.used = bytearray(len(data))
        self.out = {} if out is None else out

    def _take(self, off, width, fmt, name):
        value = struct.unpack_from(fmt, self.data, off)[0]
        self.used[off:off + width] = b'\1' * width
        if name is not None:
            self.out[name] = value
        return value

    def u8(self, off, name=None):
        return self._take(off, 1, '>B', name)

    def u16(self, off, name=None):
        return self._take(off, 2, '>H', name)

    def s16(self, off, name=None):
        return self._take(off, 2, '>h', name)

    def u32(self, off, name=None):
        return self._take(off, 4, '>I', name)

    def s32(self, off, name=None):
        return self._take(off, 4, '>i', name)

    def u64(self, off, name=None):
        return self._take(off, 8, '>Q', name)

    def ptr(self, off, name):
        return self._take(off, 8, '>Q', 'ptr_' + name)

    def fields(self, table):
        """Read (offset, kind, name) rows; kind names one of the readers above."""
        for off, kind, name in table:
            getattr(self, kind)(off, name)

    def raw(self, off, width):
        self.used[off:off + width] = b'\1' * width
        return bytes(self.data[off:off + width])

    def flags(self, off, width, name, table, names_key=None):
        value = self.u16(off, name) if width == 2 else self.u32(off, name)
        self.out[names_key or name + '_names'] = _flag_names(value, table)
        known = 0
        for bit, _ in table:
            known |= bit
        return value, value & ~known

    def finish(self):
        off = 0
        n = len(self.data)
        while off < n:
            if self.used[off]:
                off += 1
                continue
            end = off
            while end < n and not self.used[end]:
                end += 1
            run = bytes(self.data[off:end])
            if any(run):
                self.out['reserved_%d' % off] = run
                self.warnings.append('%s: reserved bytes %d-%d not zero: %s'
                                     % (self.where, off, end - 1, run.hex()))
            off = end
        return self.out


# ---------------------------------------------------------------------------------------------
# Records

def _header(data, w):
    r = _Rec(data, 'header', w)
    r.u32(0, 'revision')
    r.u32(8, 'version_major')
    r.u32(12, 'version_minor')
    r.u32(16, 'version_release')
    r.u32(20, 'version_build')
    o = r.out
    o['version'] = 'R%u.%u.%u.%u' % (o['version_major'], o['version_minor'],
                                     o['version_release'], o['version_build'])
    r.u32(28, 'mini_size')
    r.u32(32, 'setting_count')
    o['setting'] = [r.u32(36 + 4 * s) for s in range(1024)]
    r.u32(4136, 'porttab_count')
    o['porttab_map'] = [r.s32(4140 + 4 * k) for k in range(32)]
    r.ptr(4272, 'porttab_in')
    r.ptr(4280, 'porttab_out')
    r.ptr(4288, 'logpolicy')
    r.u32(4296, 'logpolicy_count')
    r.ptr(4304, 'tablerec')
    r.ptr(4312, 'filterset')
    if o['revision'] != REVISION:
        w.append('header: revision %d, expected %d' % (o['revision'], REVISION))
    if o['version'] != 'R9.0.0.5505':
        w.append('header: version %s, expected R9.0.0.5505' % o['version'])
    if o['setting_count'] != 1024:
        w.append('header: setting count %d, expected 1024' % o['setting_count'])
    if o['porttab_count'] > 32:
        w.append('header: %d port tables, at most 32 expected' % o['porttab_count'])
    return r.finish()


def _porttab(data, where, w):
    r = _Rec(data, where, w)
    r.raw(0, PORTTAB_SIZE)
    return {'protocols': word_bitmap(data[0:32]),
            'tcp_ports': word_bitmap(data[32:8224]),
            'udp_ports': word_bitmap(data[8224:16416])}


def _range_value(r):
    r.u32(8, 'low')
    r.u32(12, 'high')


def _log_field(data, where, w):
    r = _Rec(data, where, w)
    code = r.u8(3, 'code')
    name, kind = LOG_FIELDS.get(code, (None, None))
    o = r.out
    if name:
        o['name'] = name
    if kind == 'protocol':
        r.u32(8, 'word_8')
        r.u16(12, 'frame_type')
        r.u8(14, 'ip_proto')
        cond = r.u8(15, 'cond')
        o['protocol_present'] = cond & 1
        o['frame_type_present'] = cond >> 1 & 1
        r.u32(16, 'word_16')
        r.u32(20, 'word_20')
    elif kind == 'range':
        _range_value(r)
    elif kind == 'widerange':
        r.u64(8, 'low')
        r.u64(16, 'high')
    elif kind in ('maclist', 'portlist'):
        r.u32(8, 'first')
        r.u32(12, 'count')
    elif kind == 'iplist':
        r.u16(8, 'addr_first')
        r.u16(10, 'range_first')
        r.u16(12, 'addr_count')
        r.u16(14, 'range_count')
    else:
        # An unset entry (code 0) may still hold the defaults of a built-in policy.
        o['value'] = r.raw(8, 16)
    return r.finish()


def _logpolicy(data, where, w):
    r = _Rec(data, where, w)
    r.u16(0, 'id')
    r.u16(2, 'priority')
    r.u32(4, 'memory_units')
    r.u32(8, 'pdu_count')
    r.flags(20, 4, 'policy_flags', LOGPOLICY_FLAGS)
    o = r.out
    r.raw(24, 18 * 24)
    o['field'] = [_log_field(data[24 + 24 * e:48 + 24 * e], '%s.field[%d]' % (where, e), w)
                  for e in range(18)]
    count = r.u32(456, 'field_count')
    if count > 18:
        w.append('%s: field count %d above 18' % (where, count))
    return r.finish()


def _cond(data, where, w):
    r = _Rec(data, where, w)
    # Four {first, count} list records: addresses, ranges, port ranges, MAC entries.
    for n, kind in enumerate(('addr', 'range', 'port', 'mac')):
        r.u32(8 * n, kind + '_first')
        r.u32(8 * n + 4, kind + '_count')
    r.flags(32, 4, 'negate', COND_NEGATE)
    return r.finish()


PFILTER_FIELDS = (
    (0, 'u32', 'type'), (4, 'u32', 'id'), (8, 'u16', 'protocol'), (10, 'u16', 'protocol2'),
    (12, 'u32', 'interfaces'), (16, 'u16', 'frame_type'), (20, 'u32', 'schedule'),
    (28, 'u32', 'context'), (32, 'u32', 'action'), (36, 'u16', 'priority'),
)


def _pfilter(data, where, w):
    r = _Rec(data, where, w)
    r.fields(PFILTER_FIELDS)
    r.raw(40, 72)
    r.out['src'] = _cond(data[40:76], where + '.src', w)
    r.out['dst'] = _cond(data[76:112], where + '.dst', w)
    r.u16(112, 'icmp_type')
    r.u16(114, 'icmp_code')
    r.u16(116, 'tcp_flags')
    r.flags(118, 2, 'row_flags', PFILTER_FLAGS)
    r.u32(120, 'first_pdu_period')
    return r.finish()


def _ifconfig(data, where, w):
    r = _Rec(data, where, w)
    for n, name in enumerate(IFCONFIG_WORDS):
        r.u32(4 * n, name)
    return r.finish()


def _schedule(data, where, w):
    r = _Rec(data, where, w)
    r.out['hours'] = byte_bitmap(r.raw(0, 21))
    return r.finish()


def _mac(data, where, w):
    r = _Rec(data, where, w)
    n = r.u16(0, 'length')
    if n > 8:
        w.append('%s: MAC length %d above 8' % (where, n))
        n = 8
    r.out['address'] = ':'.join('%02x' % b for b in r.raw(2, n))
    return r.finish()


def _portrange(data, where, w):
    r = _Rec(data, where, w)
    r.u16(0, 'low')
    r.u16(2, 'high')
    return r.finish()


def _iprange(data, where, w):
    r = _Rec(data, where, w)
    fam = _family(r)
    r.out['low'] = address16(r.raw(0, 16), fam)
    r.out['high'] = address16(r.raw(16, 16), fam)
    return r.finish()


def _ipaddr(data, where, w):
    r = _Rec(data, where, w)
    fam = _family(r)
    r.out['address'] = address16(r.raw(0, 16), fam)
    r.out['mask'] = address16(r.raw(16, 16), fam)
    return r.finish()


TAGDESC_FIELDS = (
    (0, 'ptr', 'full'), (8, 'ptr', 'sparse_start'), (16, 'ptr', 'sparse'),
    (24, 'u32', 'sparse_words'), (28, 'u32', 'init_first'), (32, 'ptr', 'failure'), (40, 'u32', 'states'),
    (44, 'u32', 'init_count'),
    (48, 'ptr', 'first_rule'), (56, 'ptr', 'rules'), (64, 'ptr', 'counters'),
    (72, 'ptr', 'counter_rule'), (80, 'u32', 'max_counter'), (84, 'u32', 'accept_rules'),
    (88, 'u32', 'more_rules'), (92, 'u32', 'counter_count'), (96, 'u32', 'total_states'),
    (100, 'u32', 'first_sparse'), (104, 'u32', 'first_matching'), (108, 'u32', 'full_rows'),
)


def _tagdesc(data, where, w):
    r = _Rec(data, where, w)
    r.fields(TAGDESC_FIELDS)
    return r.finish()


def _filterset(data, w):
    r = _Rec(data, 'filterset', w)
    o = r.out
    r.u32(0, 'magic')
    ntags = r.u32(4, 'ntags')
    r.raw(8, NTAGS_MAX * TAGDESC_SIZE)
    o['tagdesc'] = [_tagdesc(data[8 + 112 * t:120 + 112 * t], 'filterset.tagdesc[%d]' % t, w)
                    for t in range(NTAGS_MAX)]
    r.u32(1800, 'n_ids')
    r.ptr(1808, 'id_first')
    r.ptr(1816, 'id_count')
    r.ptr(1824, 'id_extra')
    r.u32(1832, 'n_globals')
    r.ptr(1840, 'globals')
    r.u32(1848, 'n_contypes')
    r.ptr(1856, 'contypes')
    o['contype_first'] = [r.u32(1864 + 4 * t) for t in range(256)]
    r.ptr(2888, 'cleared')
    r.u32(2896, 'n_dynport_words')
    r.ptr(2904, 'dynport_words')
    r.u32(2912, 'n_filters')
    r.ptr(2920, 'filters')
    r.ptr(2928, 'strings')
    r.u32(2936, 'strings_length')
    bands = []
    for b in range(9):
        word = r.u32(2940 + 4 * b)
        bands.append({'word': word, 'drop': word >> 31 & 1, 'data': word >> 30 & 1})
    o['logband'] = bands
    r.s16(2976, 'n_pairs')
    r.ptr(2984, 'pairs')
    r.u32(2992, 'byteblock_length')
    r.ptr(3000, 'byteblock')
    r.ptr(3008, 'event_index')
    r.u32(3016, 'n_events')
    r.ptr(3024, 'event_rules')
    r.u32(3032, 'n_event_rules')
    r.ptr(3040, 'types')
    r.u32(3048, 'n_types')
    r.ptr(3056, 'instructions')
    r.u32(3064, 'n_instructions')
    r.ptr(3072, 'bytesets')
    r.u32(3080, 'n_bytesets')
    r.ptr(3088, 'regexes')
    r.u32(3096, 'n_regexes')
    r.ptr(3104, 'searches')
    r.u32(3112, 'n_searches')
    r.u32(3116, 'n_contexts')
    r.ptr(3120, 'contexts')
    r.u64(3128, 'flag_word')
    if o['magic'] != MAGIC:
        w.append('filterset: first word 0x%08x, expected 0x%08x' % (o['magic'], MAGIC))
    if ntags > NTAGS_MAX:
        raise DecodeError('filter set names %d tags, at most %d exist' % (ntags, NTAGS_MAX))
    return r.finish()


def _tablerec(data, w):
    r = _Rec(data, 'tablerec', w)
    for n, (name, _) in enumerate(TABLE_VECTORS):
        r.ptr(16 * n, name)
        r.u32(16 * n + 8, 'n_' + name)
    return r.finish()


def _contype(data, where, w):
    r = _Rec(data, where, w)
    r.u32(0, 'low_port')
    r.u32(4, 'high_port')
    r.u32(8, 'interfaces')
    r.out['specific_ip'] = '%d.%d.%d.%d' % tuple(r.raw(12, 4))
    r.flags(16, 2, 'flags', CONTYPE_FLAGS)
    r.u16(18, 'icmp_type')
    r.u32(20, 'ssl_id')
    r.u16(24, 'ctype')
    r.u32(28, 'fwd_init')
    r.u32(32, 'bwd_init')
    return r.finish()


def _rule(data, where, w, event=False):
    """A 32-byte pattern rule record (also the layout of an event rule)."""
    r = _Rec(data, where, w)
    r.u16(0, 'seq')
    r.u8(2, 'ctype')
    r.u8(3, 'pattern_length')
    r.u32(4, 'event' if event else 'pattern')
    r.u32(8, 'first_instr')
    r.s16(12, 'dist_min')
    r.s16(14, 'dist_max')
    r.u8(16, 'fixed_start')
    r.u8(17, 'tail_length')
    r.u8(18, 'gap')
    r.out['chain'] = [r.u8(19), r.u8(20), r.u8(21)]
    r.u8(22, 'state')
    r.u16(24, 'counter')
    flags = r.u16(26, 'flags')
    r.out['cmask'] = flags >> 12
    r.out['ctest'] = flags >> 8 & 15
    r.out['flag_names'] = _flag_names(flags, RULE_FLAGS)
    return r.finish()


def _insn(data, index):
    opcode, mode, a, b = struct.unpack('>HHII', data)
    name = OPCODES.get(opcode)
    if name is None and opcode >= 128 and opcode - 128 in OPCODES:
        name = '!' + OPCODES[opcode - 128]
    return {'opcode': opcode, 'mnemonic': name or 'op%d' % opcode, 'mode': mode,
            'dst': mode >> 12, 'operand_reg': mode >> 11 & 1, 'operand2_reg': mode >> 10 & 1,
            'operand': a, 'operand2': b}


def _type(data):
    kind, value = struct.unpack('>Ii', data)
    return {'kind': kind, 'kind_name': TYPE_KINDS.get(kind, 'kind%d' % kind), 'value': value}


def _byteset(data):
    members = [v for v in range(256) if data[v]]
    values = sorted(set(data[v] for v in members))
    return {'members': bit_ranges(members), 'member_values': ','.join(map(str, values))}


def _regex(data, where, w):
    r = _Rec(data, where, w)
    o = r.out
    r.u32(0, 'optional')
    r.u32(4, 'opt_before')
    r.u32(8, 'opt_last')
    masks = [r.u32(12 + 4 * v) for v in range(256)]
    runs = []
    v = 0
    while v < 256:
        e = v
        while e + 1 < 256 and masks[e + 1] == masks[v]:
            e += 1
        if masks[v]:
            runs.append('%s=0x%x' % (v if v == e else '%d-%d' % (v, e), masks[v]))
        v = e + 1
    o['masks'] = ' '.join(runs)
    r.u32(1036, 'repeat')
    r.u32(1040, 'start')
    r.u32(1044, 'final')
    r.u32(1048, 'anchor')
    return r.finish()


def _search(data, where, w):
    r = _Rec(data, where, w)
    o = r.out
    shifts = [r.s32(4 * v) for v in range(256)]
    length = r.s32(1024, 'length')
    # Only the bytes whose shift differs from the pattern length tell anything.
    o['shifts'] = ' '.join('%d=%d' % (v, s) for v, s in enumerate(shifts) if s != length)
    r.s32(1028, 'string')
    r.s32(1032, 'fold')
    return r.finish()


def _context(data, where, w, strings):
    r = _Rec(data, where, w)
    o = r.out
    r.u32(0, 'id')
    r.u32(4, 'cache')
    table = r.u32(20, 'table_name')
    r.u32(24, 'first_instr')
    r.u32(28, 'depends_on')
    var = r.u32(32, 'var_name')
    r.flags(36, 4, 'flags', CONTEXT_FLAGS)
    for key, off in (('table_name_text', table), ('var_name_text', var)):
        if off and strings is not None:
            if off < len(strings):
                end = strings.find(b'\0', off)
                o[key] = escape_text(strings[off:end if end >= 0 else len(strings)])
            else:
                w.append('%s: string offset %d outside the string area' % (where, off))
    return r.finish()


def _filter(data, where, w):
    r = _Rec(data, where, w)
    o = r.out
    r.u16(0, 'ctype')
    r.u16(2, 'seq')
    r.u16(4, 'init_state')
    r.u32(8, 'id')
    r.u32(12, 'context')
    r.u32(16, 'interfaces')
    r.u16(20, 'pg_count')
    r.flags(24, 2, 'flags', FILTER_FLAGS)
    o['schedule_hours'] = byte_bitmap(r.raw(26, 21))
    # The time window: two points of {hour, minute, year, day of month, month, day of week}.
    for base, names in ((50, ('start_hour', 'start_minute', 'first_year', 'first_mday',
                              'first_month', 'first_wday')),
                        (64, ('end_hour', 'end_minute', 'last_year', 'last_mday', 'last_month',
                              'last_wday'))):
        for n, name in enumerate(names):
            r.s16(base + 2 * n, name)
    r.flags(62, 2, 'negate', FILTER_NEGATE)
    r.u32(80, 'first_pdu_interval')
    r.u32(88, 'string_start')
    return r.finish()


def _urioptions(data, w):
    r = _Rec(data, 'urioptions', w)
    o = r.out
    o['raw_disallowed'] = byte_bitmap(r.raw(0, 32))
    o['uri_disallowed'] = byte_bitmap(r.raw(32, 32))
    o['query_disallowed'] = byte_bitmap(r.raw(64, 32))
    r.u16(96, 'max_pathdepth')
    r.u16(98, 'max_pathlen')
    r.flags(100, 2, 'flags', URI_FLAGS)
    return r.finish()


# ---------------------------------------------------------------------------------------------
# Walk

class _Walker:
    def __init__(self, img, end, warnings):
        self.img = img
        self.end = end
        self.pos = 0
        self.next_tag = 1
        self.w = warnings
        self.blocks = []

    def take(self, size, count, name):
        if count < 0:
            raise DecodeError('%s: negative count %d' % (name, count))
        total = size * count
        if self.pos + total > self.end:
            raise DecodeError('%s at offset %d: %d records of %d bytes run past the end of the '
                              'image (%d bytes left)'
                              % (name, self.pos, count, size, self.end - self.pos))
        data = self.img[self.pos:self.pos + total]
        self.pos += total
        return data

    def pad(self, name):
        n = -self.pos % 8
        run = self.take(1, n, name + ' pad')
        if any(run):
            self.w.append('%s: pad bytes at %d not zero: %s' % (name, self.pos - n, run.hex()))

    def mark(self, name):
        at = self.pos
        if self.pos + 8 > self.end:
            raise DecodeError('mark %d after %s at offset %d: image ends' % (self.next_tag, name, at))
        magic, tag = struct.unpack_from('>II', self.img, self.pos)
        if magic != MAGIC or tag != self.next_tag:
            raise DecodeError('bad mark after %s at offset %d: magic 0x%08x tag %d, expected '
                              'magic 0x%08x tag %d' % (name, at, magic, tag, MAGIC, self.next_tag))
        self.pos += 8
        self.next_tag += 1

    def block(self, name, size, count):
        start = self.pos
        tag = self.next_tag
        data = self.take(size, count, name)
        self.pad(name)
        self.mark(name)
        self.blocks.append({'name': name, 'tag': tag, 'offset': start, 'size': size,
                            'count': count})
        return [data[i * size:(i + 1) * size] for i in range(count)]

    def run(self, name, size, count):
        """An unmarked, unpadded array."""
        start = self.pos
        data = self.take(size, count, name)
        self.blocks.append({'name': name, 'tag': 0, 'offset': start, 'size': size,
                            'count': count})
        return [data[i * size:(i + 1) * size] for i in range(count)]


def _u32s(chunks):
    return [struct.unpack('>I', c)[0] for c in chunks]


def _trie(walker, t, desc, strings, w):
    where = 'trie[%d]' % t
    out = {'tag': t}
    rows = walker.run(where + '.full', FULLROW_SIZE, desc['full_rows'])
    out['full'] = []
    for row in rows:
        entries = []
        for word in struct.unpack('>256I', row):
            entries.append({'next': word >> 2, 'sparse': word >> 1 & 1, 'accepting': word & 1})
        out['full'].append(entries)
    out['sparse_start'] = _u32s(walker.run(where + '.sparse_start', 4, desc['total_states']))
    sparse = []
    for n, word in enumerate(_u32s(walker.run(where + '.sparse', 4, desc['sparse_words']))):
        if word == 256:
            sparse.append({'end': 1})
        else:
            sparse.append({'byte': word & 0xFF, 'next': word >> 11, 'sparse': word >> 10 & 1,
                           'accepting': word >> 9 & 1})
            if word & 0x100:
                w.append('%s.sparse[%d]: stray bits in 0x%08x' % (where, n, word))
    out['sparse'] = sparse
    out['failure'] = [{'next': v >> 1, 'sparse': v & 1}
                      for v in _u32s(walker.run(where + '.failure', 4, desc['states']))]
    out['first_rule'] = _u32s(walker.run(where + '.first_rule', 4, desc['states']))
    nrules = desc['accept_rules'] + desc['more_rules'] + 1
    rules = []
    for n, data in enumerate(walker.run(where + '.rules', RULE_SIZE, nrules)):
        rec = _rule(data, '%s.rule[%d]' % (where, n), w)
        if rec['pattern_length'] and strings is not None:
            rec['pattern_bytes'] = strings[rec['pattern']:rec['pattern'] + rec['pattern_length']]
        rules.append(rec)
    out['rule'] = rules
    out['counter'] = [list(struct.unpack('>4I', c))
                      for c in walker.run(where + '.counters', COUNTER_SIZE, nrules)]
    out['counter_rule'] = _u32s(walker.run(where + '.counter_rule', 4, desc['max_counter'] + 1))

    total = desc['total_states']
    if desc['states'] != total:
        w.append('%s: state count %d differs from total states %d' % (where, desc['states'], total))
    for r, row in enumerate(out['full']):
        for b, e in enumerate(row):
            if e['next'] >= total:
                w.append('%s.full[%d][%d]: next state %d out of range' % (where, r, b, e['next']))
    for n, e in enumerate(sparse):
        if 'next' in e and e['next'] >= total:
            w.append('%s.sparse[%d]: next state %d out of range' % (where, n, e['next']))
    for n, e in enumerate(out['failure']):
        if e['next'] >= total:
            w.append('%s.failure[%d]: state %d out of range' % (where, n, e['next']))
    for n, v in enumerate(out['sparse_start']):
        if n >= desc['full_rows'] and v >= len(sparse):
            w.append('%s.sparse_start[%d]: word %d out of range' % (where, n, v))
    for n, v in enumerate(out['first_rule']):
        if v >= nrules:
            w.append('%s.first_rule[%d]: rule %d out of range' % (where, n, v))
        elif v and state_rules(out, n) is None:
            w.append('%s: rule list of state %d has no last-of-state record' % (where, n))
    return out


def state_rules(trie, state):
    """Rule record indexes of an accepting state (the run that ends at the last-of-state flag)."""
    first = trie['first_rule'][state]
    if not first:
        return []
    rules = trie['rule']
    for n in range(first, len(rules)):
        if rules[n]['flags'] & 0x10:
            return list(range(first, n + 1))
    return None


def _fold(b):
    return b + 32 if 0x41 <= b <= 0x5A else b


def scan(trie, data):
    """Run one tag's automaton over data the way the module's matcher does.

    Returns (offset of the last byte, rule record index) for every match.  A full state
    (number below the row count) steps by its row; a sparse state searches its list for the
    folded byte and follows failure links until a state takes the byte; a full state always
    does.
    """
    try:
        return _scan(trie, data)
    except IndexError:
        raise DecodeError('the automaton of tag %d refers outside its arrays' % trie['tag'])


def _scan(trie, data):
    full = trie['full']
    sparse = trie['sparse']
    starts = trie['sparse_start']
    failure = trie['failure']
    matches = []
    state = 0
    for off, b in enumerate(data):
        b = _fold(b)
        for _ in range(len(failure) + 1):
            if state < len(full):
                state = full[state][b]['next']
                break
            i = starts[state]
            while i < len(sparse) and 'end' not in sparse[i] and sparse[i]['byte'] != b:
                i += 1
            if i < len(sparse) and 'end' not in sparse[i]:
                state = sparse[i]['next']
                break
            state = failure[state]['next']
        else:
            raise DecodeError('failure links of the tag loop at state %d' % state)
        for n in state_rules(trie, state) or ():
            matches.append((off, n))
    return matches


def decode(image, mini=False):
    """Decode a whole image (or, with mini, the mini prefix) into a dict.

    Raises DecodeError for an image that a reader would refuse; softer faults (non-zero pads
    or reserved bytes, out-of-range references) are listed under 'warnings'.
    """
    buf = bytes(image)
    n = len(buf)
    w = []
    if n < HEADER_SIZE + 8 + 4:
        raise DecodeError('image of %d bytes is too short for a header' % n)
    if not mini and struct.unpack_from('>I', buf, n - 4)[0] != MAGIC:
        raise DecodeError('trailing magic wrong: 0x%08x' % struct.unpack_from('>I', buf, n - 4)[0])
    body_end = n if mini else n - 4
    first = HEADER_SIZE + 8
    img = buf[:first] + unscramble(buf[first:body_end]) + buf[body_end:]

    wk = _Walker(img, body_end, w)
    out = {}
    hdr_data = wk.take(HEADER_SIZE, 1, 'header')
    wk.pad('header')
    wk.mark('header')
    wk.blocks.append({'name': 'header', 'tag': 1, 'offset': 0, 'size': HEADER_SIZE, 'count': 1})
    out['header'] = hdr = _header(hdr_data, w)

    n1 = hdr['porttab_count']
    out['porttab_in'] = [_porttab(d, 'porttab_in[%d]' % k, w)
                         for k, d in enumerate(wk.block('porttab_in', PORTTAB_SIZE, n1))]
    out['porttab_out'] = [_porttab(d, 'porttab_out[%d]' % k, w)
                          for k, d in enumerate(wk.block('porttab_out', PORTTAB_SIZE, n1))]
    out['logpolicy'] = [_logpolicy(d, 'logpolicy[%d]' % k, w) for k, d in
                        enumerate(wk.block('logpolicy', LOGPOLICY_SIZE, hdr['logpolicy_count']))]
    out['filterset'] = fs = _filterset(wk.block('filterset', FILTERSET_SIZE, 1)[0], w)
    out['tablerec'] = tr = _tablerec(wk.block('tablerec', TABLEREC_SIZE, 1)[0], w)
    for name in ('id_first', 'id_count', 'id_extra'):
        out[name] = _u32s(wk.block(name, 4, fs['n_ids']))
    out['globals'] = _u32s(wk.block('globals', 4, fs['n_globals']))
    out['contype'] = [_contype(d, 'contype[%d]' % k, w)
                      for k, d in enumerate(wk.block('contype', CONTYPE_SIZE, fs['n_contypes']))]
    out['dynport_words'] = _u32s(wk.block('dynport_words', 4, fs['n_dynport_words']))
    row_decoders = {'ifconfig': _ifconfig, 'pfilter': _pfilter, 'schedule': _schedule,
                    'mac': _mac, 'portrange': _portrange, 'iprange': _iprange,
                    'ipaddr': _ipaddr}
    for name, size in TABLE_VECTORS:
        out[name] = [row_decoders[name](d, '%s[%d]' % (name, k), w)
                     for k, d in enumerate(wk.block(name, size, tr['n_' + name]))]
    context_rows = wk.block('context', CONTEXT_SIZE, fs['n_contexts'])

    # The unmarked copy of the filter set's first word ends the mini prefix.
    copy = struct.unpack('>I', wk.take(4, 1, 'filter set word copy'))[0]
    layout = {'mini_size': wk.pos}
    if copy != MAGIC:
        if mini:
            raise DecodeError('mini prefix does not end with 0x%08x: 0x%08x' % (MAGIC, copy))
        w.append('unmarked copy of the filter set word is 0x%08x' % copy)

    strings = None
    if mini:
        if wk.pos != n:
            w.append('%d bytes after the mini prefix' % (n - wk.pos))
    else:
        layout['strings_offset'] = wk.pos
        strings = wk.take(1, fs['strings_length'], 'string area')
        wk.pad('string area')
        if fs['n_pairs'] < 0:
            raise DecodeError('negative pair count %d' % fs['n_pairs'])
        pairs = wk.take(8, fs['n_pairs'], 'pairs')
        out['pair'] = [list(struct.unpack_from('>II', pairs, 8 * i)) for i in range(fs['n_pairs'])]
        layout['byteblock_offset'] = wk.pos
        byteblock = wk.take(1, fs['byteblock_length'], 'byte block')
        wk.pad('byte block')
        out['strings'] = {'length': len(strings), 'data': strings}
        out['byteblock'] = {'length': len(byteblock), 'data': byteblock}
        if len(byteblock) == 102:
            out['urioptions'] = _urioptions(byteblock, w)

    out['context'] = [_context(d, 'context[%d]' % k, w, strings)
                      for k, d in enumerate(context_rows)]

    if not mini:
        out['event_index'] = _u32s(wk.block('event_index', 4, fs['n_events']))
        out['event'] = [_rule(d, 'event[%d]' % k, w, event=True) for k, d in
                        enumerate(wk.block('event', EVENT_SIZE, fs['n_event_rules']))]
        out['instr'] = [_insn(d, k) for k, d in
                        enumerate(wk.block('instr', INSN_SIZE, fs['n_instructions']))]
        out['type'] = [_type(d) for d in wk.block('type', TYPE_SIZE, fs['n_types'])]
        out['byteset'] = [_byteset(d) for d in
                          wk.block('byteset', BYTESET_SIZE, fs['n_bytesets'])]
        out['regex'] = [_regex(d, 'regex[%d]' % k, w) for k, d in
                        enumerate(wk.block('regex', REGEX_SIZE, fs['n_regexes']))]
        out['search'] = [_search(d, 'search[%d]' % k, w) for k, d in
                         enumerate(wk.block('search', SEARCH_SIZE, fs['n_searches']))]
        out['filter'] = [_filter(d, 'filter[%d]' % k, w) for k, d in
                         enumerate(wk.block('filter', FILTER_SIZE, fs['n_filters']))]
        out['trie'] = []
        for t in range(fs['ntags']):
            desc = fs['tagdesc'][t]
            if desc['states']:
                layout['trie%d_offset' % t] = wk.pos
                out['trie'].append(_trie(wk, t, desc, strings, w))
        if wk.pos != body_end:
            raise DecodeError('%d unexpected bytes at offset %d before the trailing magic'
                              % (body_end - wk.pos, wk.pos))
        _check_references(out, w)

    layout['length'] = n
    out['layout'] = layout
    out['block'] = wk.blocks
    out['warnings'] = w
    return out


def _check_references(d, w):
    """Cross-record references that must stay inside their vectors."""
    fs = d['filterset']
    ninstr = len(d['instr'])
    nfilters = len(d['filter'])

    def check(where, value, limit, what):
        if value >= limit:
            w.append('%s: %s %d out of range (%d)' % (where, what, value, limit))

    for k, f in enumerate(d['filter']):
        check('filter[%d]' % k, f['context'], max(len(d['context']), 1), 'context')
        check('filter[%d]' % k, f['string_start'], d['strings']['length'] + 1, 'string offset')
    for k, c in enumerate(d['contype']):
        for key in ('fwd_init', 'bwd_init'):
            check('contype[%d]' % k, c[key], max(ninstr, 1), key)
    for k, e in enumerate(d['event']):
        check('event[%d]' % k, e['first_instr'], max(ninstr, 1), 'first instruction')
    for k, c in enumerate(d['context']):
        check('context[%d]' % k, c['first_instr'], max(ninstr, 1), 'first instruction')
        check('context[%d]' % k, c['depends_on'], max(len(d['context']), 1), 'context')
    for t, (first, count) in enumerate(zip(d['id_first'], d['id_count'])):
        if count and first + count > nfilters:
            w.append('id %d: filters %d..%d beyond %d records' % (t, first, first + count - 1,
                                                                  nfilters))
    for k, ev in enumerate(d['event_index']):
        check('event_index[%d]' % k, ev, max(len(d['event']), 1), 'event rule')
    for name in ('schedule', 'context'):
        for k, p in enumerate(d['pfilter']):
            check('pfilter[%d]' % k, p[name], max(len(d[name]), 1), name)
    for k, p in enumerate(d['pfilter']):
        for side in ('src', 'dst'):
            c = p[side]
            for kind, vec in (('addr', 'ipaddr'), ('range', 'iprange'), ('port', 'portrange'),
                              ('mac', 'mac')):
                if c[kind + '_first'] + c[kind + '_count'] > len(d[vec]):
                    w.append('pfilter[%d].%s: %s entries %d+%d beyond %d'
                             % (k, side, kind, c[kind + '_first'], c[kind + '_count'],
                                len(d[vec])))
    _check_order(d, w)


def _check_order(d, w):
    """Orders and pairings that the compile step establishes before writing."""
    filters = d['filter']
    keys = [(f['ctype'], f['seq']) for f in filters[1:]]
    if keys != sorted(keys):
        w.append('filter records 1.. are not sorted by connection type and sequence number')
    for t, (first, count) in enumerate(zip(d['id_first'], d['id_count'])):
        got = [(f['ctype'], f['seq']) for f in filters[first:first + count]] if count else []
        if got and got != [(t, s) for s in range(count)]:
            w.append('id %d: filters %d..%d are not that type\'s sequence 0..%d'
                     % (t, first, first + count - 1, count - 1))
    events = d['event']
    n_events = len(d['event_index'])
    if events:
        keys = [(e['event'], e['first_instr']) for e in events]
        if keys != sorted(keys):
            w.append('event rules are not sorted by event number and first instruction')
        if events[-1]['event'] != n_events + 1:
            w.append('event end row carries %d, expected %d' % (events[-1]['event'], n_events + 1))
    for e, first in enumerate(d['event_index']):
        if first and first < len(events) and events[first]['event'] != e:
            w.append('event_index[%d]: rule %d carries event %d' % (e, first,
                                                                    events[first]['event']))
    contypes = d['contype']
    present = {c['ctype'] for c in contypes}
    for t, first in enumerate(d['filterset']['contype_first']):
        if t in present and (first >= len(contypes) or contypes[first]['ctype'] != t):
            w.append('filterset.contype_first[%d] = %d does not name a rule of that type'
                     % (t, first))
    prios = [p['priority'] for p in d['logpolicy']]
    if prios != sorted(prios, reverse=True):
        w.append('logging policies are not sorted by priority, descending')
    for k, row in enumerate(d['ifconfig']):
        if row['row_mark'] != 18:
            w.append('ifconfig[%d]: row mark %d, expected 18' % (k, row['row_mark']))
    instr = d['instr']
    if instr and instr[0]['opcode'] != 1:
        w.append('instr[0]: opcode %d, the reserved entry is BREAK' % instr[0]['opcode'])
    for k, ins in enumerate(instr):
        if ins['opcode'] == 66 or ins['mnemonic'].startswith('op'):
            w.append('instr[%d]: opcode %d is not an executable instruction' % (k, ins['opcode']))


# ---------------------------------------------------------------------------------------------
# Output

def _strip_pointers(value):
    if isinstance(value, dict):
        return {k: _strip_pointers(v) for k, v in value.items() if not k.startswith('ptr_')}
    if isinstance(value, list):
        return [_strip_pointers(v) for v in value]
    return value


def _scalar(key, value):
    if isinstance(value, (bytes, bytearray)):
        return value.hex()
    if isinstance(value, int):
        if key in HEX_KEYS or key.startswith('ptr_') or key.startswith('reserved_'):
            return '0x%x' % value
        return str(value)
    if value is None:
        return '-'
    return str(value)


def flatten(value, path=''):
    """Yield "path = value" lines, one per leaf, in record order."""
    if isinstance(value, dict):
        for k, v in value.items():
            yield from flatten(v, '%s.%s' % (path, k) if path else k)
    elif isinstance(value, list):
        for i, v in enumerate(value):
            yield from flatten(v, '%s[%d]' % (path, i))
    else:
        key = path.rsplit('.', 1)[-1].split('[', 1)[0]
        yield '%s = %s' % (path, _scalar(key, value))


def instruction_listing(decoded):
    """One line per instruction: index, mnemonic, opcode, mode, destination and operands."""
    lines = []
    for i, ins in enumerate(decoded.get('instr', [])):
        a = ('r%d' if ins['operand_reg'] else '%d') % ins['operand']
        b = ('r%d' if ins['operand2_reg'] else '%d') % ins['operand2']
        lines.append('%6d  %-28s %3d  0x%04x  dst=r%-2d a=%s b=%s'
                     % (i, ins['mnemonic'], ins['opcode'], ins['mode'], ins['dst'], a, b))
    return lines


def _json_default(value):
    if isinstance(value, (bytes, bytearray)):
        return value.hex()
    raise TypeError(type(value).__name__)


def main(argv=None):
    ap = argparse.ArgumentParser(prog='qvcfg_dump.py',
                                 description='Dump a compiled filter configuration image.')
    ap.add_argument('image')
    ap.add_argument('--json', action='store_true', help='one JSON object')
    ap.add_argument('--instructions', action='store_true', help='instruction listing only')
    ap.add_argument('--no-pointers', action='store_true',
                    help='leave out the pointer fields (they differ between writes)')
    ap.add_argument('--strict', action='store_true', help='warnings fail the run')
    ap.add_argument('--mini', action='store_true', help='the image is a mini prefix')
    args = ap.parse_args(argv)
    prog = 'qvcfg_dump'
    try:
        with open(args.image, 'rb') as f:
            image = f.read()
        decoded = decode(image, mini=args.mini)
    except OSError as e:
        print('%s: %s: %s' % (prog, args.image, e.strerror or e), file=sys.stderr)
        return 1
    except DecodeError as e:
        print('%s: %s: bad image: %s' % (prog, args.image, e), file=sys.stderr)
        return 1
    except Exception as e:  # a decoder fault must still not end in a traceback
        print('%s: %s: decoder failure: %s: %s' % (prog, args.image, type(e).__name__, e),
              file=sys.stderr)
        return 3
    if args.no_pointers:
        decoded = _strip_pointers(decoded)
    try:
        if args.instructions:
            lines = instruction_listing(decoded)
        elif args.json:
            lines = [json.dumps(decoded, default=_json_default, indent=1)]
        else:
            lines = flatten(decoded)
        out = sys.stdout
        for line in lines:
            out.write(line + '\n')
        out.flush()
    except BrokenPipeError:
        sys.stderr.close()
        return 0
    for msg in decoded['warnings']:
        print('%s: warning: %s' % (prog, msg), file=sys.stderr)
    return 1 if args.strict and decoded['warnings'] else 0


if __name__ == '__main__':
    sys.exit(main())

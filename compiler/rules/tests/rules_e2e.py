#!/usr/bin/python3
"""Code blocks through qvc end to end: every image passes the reader's validation pass and the
independent decoder, whose listings must match the tables below; compiles are reproducible and a
recompile over "preload.gff" keeps every earlier number.

usage: rules_e2e.py QVC IMAGE_CHECK [unittest args]
"""
import os
import shutil
import subprocess
import sys
import tempfile
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.abspath(os.path.join(HERE, "..", "..", ".."))
sys.path.insert(0, os.path.join(ROOT, "tests", "tools"))
import qvcfg_dump  # noqa: E402

QVC = CHECK = None
FIXTURE = os.path.join(HERE, "fixtures", "code.xml")

# Instructions of the filter in code.xml: (index, mnemonic, dst, operand, operand2).
FILTER_CODE = [
    (18, "EQ", 1, 1, 0), (19, "NOP", 0, 0, 0), (20, "IFTHEN", 0, 24, 0), (21, "CALL", 0, 4, 0),
    (22, "NOP", 0, 0, 0), (23, "JUMP", 0, 26, 0), (24, "STOREVAR", 2, 1 << 16 | 1, 0), (25, "NOP", 0, 0, 0),
    (26, "BREAK", 0, 0, 0), (27, "BREAK", 0, 0, 0),
    (28, "TABLE_FIRST", 1, 2, 3), (29, "IFTHEN", 0, 38, 0), (30, "EQ", 2, 0, 0), (31, "NOP", 0, 0, 0),
    (32, "IFTHEN", 0, 35, 0), (33, "JUMP", 0, 38, 0), (34, "NOP", 0, 0, 0), (35, "ADD", 1, 1, 0),
    (36, "TABLE_NEXT", 1, 2, 3), (37, "JUMP", 0, 29, 0), (38, "TABLE_ENDFOR", 0, 0, 0), (39, "LOG", 0, None, 0),
    (40, "BREAK", 0, 0, 0), (41, "BREAK", 0, 0, 0),
    (42, "LEX", 0, 1, 0), (43, "LAND", 1, 2, 0), (44, "BREAK", 0, 0, 0), (45, "BREAK", 0, 0, 0),
]

# The typedef web:line as (kind, value), jumps resolved.
TYPEDEF = [(55, None), (3, 0), (24, 1), (25, 9), (7, 0), (53, 0), (38, 13), (0, 1), (37, 11), (36, 13),
           (36, 12), (54, 0), (36, 5), (42, 16), (15, 0), (36, 19), (44, 13), (55, 0), (45, 13), (43, 13),
           (27, 0), (30, 8), (55, 0)]

EXTRA_FILTER = """<filter id="13" ctype="7" name="f13">
  <rule pat="DROP TABLE">log "sql"
jump 1
add r1 1</rule>
</filter>
</fset>"""


def qvc(cwd, xml_text, out="out.gff"):
    src = os.path.join(cwd, "in.xml")
    with open(src, "w") as f:
        f.write(xml_text)
    p = subprocess.run([QVC, "-r", "-c", src, "-o", os.path.join(cwd, out)], cwd=cwd, capture_output=True,
                       text=True, timeout=120)
    return p.returncode, p.stderr


def check_image(test, path):
    p = subprocess.run([CHECK, path], capture_output=True, text=True, timeout=60)
    test.assertEqual(p.stdout, "ok\n", path)
    with open(path, "rb") as f:
        data = f.read()
    d = qvcfg_dump.decode(data)
    test.assertEqual(d["warnings"], [])
    return data, d


def fixture():
    with open(FIXTURE) as f:
        return f.read()


class Compiled(unittest.TestCase):
    def test_listing_and_type_table(self):
        with tempfile.TemporaryDirectory() as cwd:
            rc, err = qvc(cwd, fixture())
            self.assertEqual(rc, 0, err)
            _, d = check_image(self, os.path.join(cwd, "out.gff"))
            ins = d["instr"]
            self.assertEqual(len(ins), 46)
            for index, name, dst, a, b in FILTER_CODE:
                i = ins[index]
                self.assertEqual((i["mnemonic"], i["dst"], i["operand2"]), (name, dst, b), index)
                if a is not None:
                    self.assertEqual(i["operand"], a, index)
            self.assertEqual(qvcfg_dump.string_at(d, ins[39]["operand"]), b"admin")
            self.assertEqual(ins[28]["mode"], 0x1400)
            self.assertEqual(ins[43]["mode"], 0x1800)
            got = [(t["kind"], t["value"]) for t in d["type"]]
            self.assertEqual(len(got), len(TYPEDEF))
            for k, (kind, value) in enumerate(TYPEDEF):
                self.assertEqual(got[k][0], kind, k)
                if value is not None:
                    self.assertEqual(got[k][1], value, k)
            self.assertEqual(qvcfg_dump.string_at(d, got[0][1]), b"web:line")
            # Pattern rules: the automaton of tag 0 finds "GET /", that of tag 2 (uri) "/admin".
            tries = {t["tag"]: t for t in d["trie"]}
            self.assertEqual(sorted(tries), [0, 2])
            self.assertEqual(len(qvcfg_dump.scan(tries[0], b"xx get / yy")), 1)
            self.assertEqual(len(qvcfg_dump.scan(tries[2], b"GET /ADMIN")), 1)
            uri_rule = tries[2]["rule"][1]
            self.assertEqual((uri_rule["dist_min"], uri_rule["dist_max"], uri_rule["first_instr"]), (4, 10, 28))
            # The event rule, its index and the end row.
            self.assertEqual([(e["event"], e["first_instr"]) for e in d["event"]], [(0, 42), (2, 0)])
            self.assertEqual(d["context"][1]["first_instr"], 11)
            self.assertEqual(d["contype"][0]["fwd_init"], 1)

    def test_counters_init_rules_and_options(self):
        with tempfile.TemporaryDirectory() as cwd:
            with open(os.path.join(HERE, "fixtures", "counters.xml")) as f:
                rc, err = qvc(cwd, f.read())
            self.assertEqual(rc, 0, err)
            _, d = check_image(self, os.path.join(cwd, "out.gff"))
            rules = {r["pattern_bytes"]: r for r in d["trie"][0]["rule"][1:]}
            self.assertEqual((rules[b"abc"]["counter"], rules[b"abc"]["flags"] & 0x40), (1, 0x40))
            self.assertEqual(rules[b"x\x02yz"]["tail_length"], 3)
            self.assertEqual(rules[b"x\x02yz"]["gap"], 2)
            self.assertEqual(rules[b"hello"]["flags"] & 0x08, 0x08)  # init rule
            self.assertEqual(rules[b"pg"]["flags"] & 0x08, 0)
            self.assertEqual(d["filter"][1]["pg_count"], 2)
            self.assertEqual(d["urioptions"]["uri_disallowed"], "47")
            self.assertEqual(len(qvcfg_dump.scan(d["trie"][0], b"..ABC..")), 1)
            # Counter 1 (opened by startcount) leads to the record of its counter element, counter 2
            # (the further piece of the extended pattern) to that piece's own record: its bytes,
            # its class run, no further piece; both follow the records of the accepting states.
            # The counter element's pattern is tested where its counter falls due: it is not searched.
            self.assertEqual(len(qvcfg_dump.scan(d["trie"][0], b"..def..")), 0)
            t = d["trie"][0]
            acc = len(t["rule"]) - 3  # the rule records: index 0, the accepting states', two counters
            self.assertEqual(t["counter_rule"], [0, acc + 1, acc + 2])
            self.assertEqual(t["rule"][acc + 1]["pattern_bytes"], b"def")
            piece = t["rule"][acc + 2]
            self.assertEqual((piece["pattern_bytes"], piece["counter"], piece["fixed_start"], piece["tail_length"],
                              piece["chain"]), (b"\x02yz", 0, 1, 0, [0, 1, 0]))

    def test_reproducible(self):
        with tempfile.TemporaryDirectory() as cwd:
            self.assertEqual(qvc(cwd, fixture(), "a.gff")[0], 0)
            self.assertEqual(qvc(cwd, fixture(), "b.gff")[0], 0)
            with open(os.path.join(cwd, "a.gff"), "rb") as fa, open(os.path.join(cwd, "b.gff"), "rb") as fb:
                self.assertEqual(fa.read(), fb.read())

    def test_recompile_over_preload_keeps_numbers(self):
        with tempfile.TemporaryDirectory() as cwd:
            rc, err = qvc(cwd, fixture(), "first.gff")
            self.assertEqual(rc, 0, err)
            _, first = check_image(self, os.path.join(cwd, "first.gff"))
            shutil.copy(os.path.join(cwd, "first.gff"), os.path.join(cwd, "preload.gff"))
            rc, err = qvc(cwd, fixture().replace("</fset>", EXTRA_FILTER), "second.gff")
            self.assertEqual(rc, 0, err)
            _, second = check_image(self, os.path.join(cwd, "second.gff"))
            n = len(first["instr"])
            self.assertGreater(len(second["instr"]), n)
            self.assertEqual(second["instr"][:n], first["instr"])
            self.assertEqual(second["type"][:len(first["type"])], first["type"])
            s1, s2 = first["strings"]["data"], second["strings"]["data"]
            self.assertEqual(s2[:len(s1)], s1)
            # The document's rules are compiled afresh after everything kept, so code that running
            # connections still point at stays where it was.
            rules2 = [(r["pattern_bytes"], r["first_instr"]) for t in second["trie"] for r in t["rule"][1:]]
            self.assertEqual(sorted(p for p, _ in rules2), [b"/admin", b"DROP TABLE", b"GET /"])
            for _, code in rules2:
                self.assertGreaterEqual(code, n)
            self.assertEqual([c["ctype"] for c in second["contype"]][:len(first["contype"])],
                             [c["ctype"] for c in first["contype"]])


class Refused(unittest.TestCase):
    def test_errors_end_the_run(self):
        head = '<fset><SystemSetting name="agentPort" value="4118"/>\n<filter id="1" name="f">\n'
        cases = [
            ('<rule pat="a">jump 0</rule>', "3: error: filter=\"f\" rule=1: invalid non forward jump"),
            ('<rule pat="a"><if>skip</if></rule>', "3: error: filter=\"f\" rule=1: missing <then> clause"),
            ('<rule pat="a">eq r9 1</rule>', "3: error: filter=\"f\" rule=1: invalid register"),
            ('<rule pat="a">!add r1 1</rule>',
             "3: error: filter=\"f\" rule=1: internal op table check failed, instruction add"),
        ]
        for body, line in cases:
            with self.subTest(body=body), tempfile.TemporaryDirectory() as cwd:
                rc, err = qvc(cwd, head + body + "\n</filter></fset>\n")
                self.assertEqual(rc, 1)
                self.assertIn(line + "\n", err)
                self.assertIn("1 errors during parsing\n", err)
                self.assertFalse(os.path.exists(os.path.join(cwd, "out.gff")))


if __name__ == "__main__":
    QVC, CHECK = sys.argv[1], sys.argv[2]
    unittest.main(argv=[sys.argv[0]] + sys.argv[3:])

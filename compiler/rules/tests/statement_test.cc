// Statements to instructions: opcode, mode (destination register, register bits), operands, and
// the exact messages of refused statements.
#include <gtest/gtest.h>

#include <cstring>

#include "compiler/rules/tests/harness.h"

namespace {

struct insn_want {
    uint16_t op, mode;
    uint32_t a, b;
};

struct stmt_case {
    const char* text;
    int state, nesting;
    std::vector<insn_want> want;
    const char* msgs;  // every message, one per line
};

constexpr uint32_t ANY = 0xDEADBEEF;  // a string offset, checked elsewhere
constexpr int PF = QVR_ST_PAYLOAD, CT = QVR_ST_CONTYPE, CODE = QVR_ST_CODE;

const stmt_case cases[] = {
    {"!eq r1 5", PF, 0, {{130, 0x1000, 5, 0}}, ""},
    {"eq r1 0x10", PF, 0, {{2, 0x1000, 16, 0}}, ""},
    {"add c3 1", PF, 0, {{11, 0xB000, 1, 0}}, ""},
    {"add r1 r2", PF, 0, {{11, 0x1800, 2, 0}}, ""},
    {"eq r8 1", PF, 0, {{2, 0, 0, 0}}, "error: invalid register\n"},
    {"eq r12 1", PF, 0, {{2, 0, 0, 0}}, "error: invalid register r12\n"},
    {"loadimm r3", PF, 0, {{21, 0x3800, 3, 0}}, ""},
    {"skip", PF, 0, {{62, 0x0800, 0, 0}}, ""},
    {"skip r5", PF, 0, {{62, 0x5800, 5, 0}}, ""},
    {"skip 5", PF, 0, {{62, 0, 5, 0}}, ""},
    {"pgall", PF, 0, {{37, 0, 255, 0}}, ""},
    {"pgnotall", PF, 0, {{165, 0, 255, 0}}, ""},
    {"pgnone", PF, 0, {{37, 0, 0, 0}}, ""},
    {"!pgcntne 3", PF, 0, {{37, 0, 3, 0}}, ""},
    {"!add r1 2", PF, 0, {{0, 0x1000, 2, 0}}, "error: internal op table check failed, instruction add\n"},
    {"!table_set t1 r2 3", PF, 0, {{0, 0x1800, 2, 0}},
     "error: internal op table check failed, instruction table_set\n"},
    {"table_set t1 r2 3", PF, 0, {{115, 0x1800, 2, 3}}, ""},
    {"table_first t1 t2 r3", PF, 0, {{117, 0x1C00, 2, 3}}, ""},
    {"table_set t1 r2", PF, 0, {{0, 0, 0, 0}}, "error: incorrect 2 args for table_set (requires 3)\n"},
    {"table_get r1 r2 r3", PF, 0, {{0, 0, 0, 0}}, "error: invalid arg 1 type for table_get\n"},
    {"table_get t1 5 r3", PF, 0, {{0, 0, 0, 0}}, "error: invalid arg 2 type for table_get\n"},
    {"packet_debug 7", PF, 0, {{109, 0, 7, 0}}, ""},
    {"packet_debug r7", PF, 0, {{109, 0x0800, 7, 0}}, ""},
    {"stateset r4 7", PF, 0, {{21, 0, 7, 0}}, ""},
    {"setstate 9", PF, 0, {{21, 0, 9, 0}}, ""},
    {"loadle r1 4 r2", PF, 0, {{27, 0x1800, 2, 0}}, ""},
    {"loadle r1 2 -3", PF, 0, {{25, 0x1000, 0xFFFFFFFD, 0}}, ""},
    {"loadbe r1 4 8", PF, 0, {{26, 0x1000, 8, 0}}, ""},
    {"loadbe r1 2", PF, 0, {{24, 0x1000, 0, 0}}, ""},
    {"loadbe r1 3 0", PF, 0, {{0, 0x1000, 0, 0}}, "error: invalid load size\n"},
    {"load1 r2 4", PF, 0, {{23, 0x2000, 4, 0}}, ""},
    {"strset r1 2 3", PF, 0, {{82, 0x1000, 515, 0}}, ""},
    {"strsubstr r1 1 300", PF, 0, {{85, 0x1000, 300, 0}}, ""},
    {"copy r1 5 9", PF, 0, {{46, 0x1000, 589829, 0}}, ""},
    {"copy r1 0xffff 1", PF, 0, {{46, 0x1000, 0xFFFFFFFF, 0}}, ""},
    {"modinsert zed 2", PF, 0, {{70, 0x5000, 2, 0}}, ""},
    {"modinsert scan 0", PF, 0, {{70, 0x1000, 0, 0}}, ""},
    {"modinsert scan 2 9", PF, 0, {{70, 0x1000, 2, 9}}, ""},
    {"modinsert scan 1 uri", PF, 0, {{70, 0x1000, 1, 2}}, ""},
    {"modinsert scan 1 bwd", PF, 0, {{70, 0x1000, 1, 0}}, "error: invalid tag name\n"},
    {"modinsert scan 1 nosuch", PF, 0, {{70, 0x1000, 1, 0}}, "error: invalid tag name\n"},
    {"modinsert top 1", PF, 0, {{70, 0, 1, 0}}, "error: unrecognised module/type name\n"},
    {"drule_proto udp", PF, 0, {{93, 0, 17, 0}}, ""},
    {"drule_proto tcp", PF, 0, {{93, 0, 6, 0}}, ""},
    {"drule_proto r2", PF, 0, {{93, 0x2800, 2, 0}}, ""},
    {"drule_incoming FALSE", PF, 0, {{95, 0, 0, 0}}, ""},
    {"drule_incoming 0", PF, 0, {{95, 0, 0, 0}}, ""},
    {"drule_incoming yes", PF, 0, {{95, 0, 1, 0}}, ""},
    {"flush -1", PF, 0, {{60, 0, 0xFFFFFFFF, 0}}, ""},
    {"break", PF, 0, {{1, 0, 0, 0}}, ""},
    {"clrdrop", PF, 0, {{54, 0, 0, 0}}, ""},
    {"lor r1 r2", PF, 0, {{120, 0x1800, 2, 0}}, ""},
    {"land r1 r2", PF, 0, {{121, 0x1800, 2, 0}}, ""},
    {"lnot r1", PF, 0, {{122, 0x1800, 1, 0}}, ""},
    {"tokcmp r1 4", PF, 0, {{0, 0x1000, 4, 0}}, ""},
    {"delete 4 9", PF, 0, {{45, 0, 9 << 16 | 4, 0}}, ""},
    {"fill 4 r3", PF, 0, {{43, 0x0800, 3 << 16 | 4, 0}}, ""},
    {"connection_dest_port r2", PF, 0, {{98, 0x2800, 2, 0}}, ""},
    {"signal nosuch", PF, 0, {{110, 0, 0xFFFFFFFF, 0}}, "error: event name 'nosuch' not defined\n"},
    {"call nosub", PF, 0, {{63, 0, 0xFFFFFFFF, 0}}, "error: sub name not found\n"},
    {"lex p:none", PF, 0, {{0, 0, 0, 0}}, "error: lex type not defined\n"},
    {"lexregion p:none", PF, 0, {{0, 0, 0, 0}}, "error: lex type not defined\n"},
    {"loadvar r1 x", PF, 0, {{0, 0x1000, 0, 0}}, "error: undefined variable name x\n"},
    {"gloadvar r1 g:x", PF, 0, {{30, 0x1000, 0xFFFFFFFF, 0}}, "error: undefined variable name g:x\n"},
    {"counter 3", PF, 0, {{0, 0, 3, 0}}, "error: internal op table check failed, instruction counter\n"},
    {"frobnicate r1", PF, 0, {{0, 0x1800, 1, 0}}, "error: unrecognised instruction\n"},
    {"open uri", PF, 0, {{57, 0, 2, 0}}, ""},
    {"ifopen 3", PF, 0, {{61, 0, 3, 0}}, ""},
    {"!ifopen bwd", PF, 0, {{189, 0, 1, 0}}, ""},
    {"close nosuchtag", PF, 0, {{58, 0, 0, 0}}, "error: invalid tag name\n"},
    {"eq r1 1; add r1 2 # comment; still comment\nsub r1 3", PF, 0,
     {{2, 0x1000, 1, 0}, {11, 0x1000, 2, 0}, {13, 0x1000, 3, 0}}, ""},
    {"jump 0", PF, 0, {{64, 0, 1, 0}}, "error: invalid non forward jump\n"},
    {"jump -2", PF, 0, {{64, 0, 0xFFFFFFFF, 0}}, "error: invalid non forward jump\n"},
    // Connection-type init code: filter-only opcodes and words are refused.
    {"log \"x\"", CT, 1, {{55, 0, ANY, 0}}, "error: instruction not allowed in this context\n"},
    {"drop \"x\"", CT, 1, {{51, 0, ANY, 0}}, "error: instruction not allowed in this context\n"},
    {"lor r1 r2", CT, 1, {{0, 0x1800, 2, 0}}, "error: unrecognised instruction\n"},
    {"replace \"x\" 1", CODE, 1, {{0, 0, 0, 0}}, "error: unrecognised instruction\n"},
    {"pg", CODE, 1, {{33, 0, 0, 0}}, "error: can't use 'pg' in sub, use explicit pgset instead\n"},
    {"startcount", CODE, 1, {{49, 0x0800, 0, 0}},
     "error: cannot use startcount in sub\nerror: instruction not allowed in this context\n"},
};

TEST(Statement, EncodesEveryWordAsTheTablesSay)
{
    for (const stmt_case& c : cases) {
        SCOPED_TRACE(c.text);
        test_doc d(c.state, c.nesting);
        std::vector<qvr_insn> got = d.code(c.text);
        ASSERT_EQ(got.size(), c.want.size());
        for (size_t i = 0; i < got.size(); i++) {
            EXPECT_EQ(got[i].op, c.want[i].op) << i;
            EXPECT_EQ(got[i].mode, c.want[i].mode) << i;
            if (c.want[i].a != ANY) {
                EXPECT_EQ(got[i].a, c.want[i].a) << i;
            }
            EXPECT_EQ(got[i].b, c.want[i].b) << i;
        }
        EXPECT_EQ(d.messages(), c.msgs);
    }
}

TEST(Statement, JumpTargetsAreAbsoluteAndForward)
{
    test_doc d;
    d.code("nop1;nop2;nop3;nop4;nop5;nop6;nop7;nop8;nop9");  // instructions 1..9 (refused words)
    d.msgs.clear();
    std::vector<qvr_insn> got = d.code("jump 3");
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(d.s.insns.size(), 11u);
    EXPECT_EQ(got[0].op, QVX_OP_JUMP);
    EXPECT_EQ(got[0].a, 13u);
    EXPECT_EQ(d.s.furthest_jump, 13u);
    EXPECT_EQ(d.messages(), "");
}

TEST(Statement, StringsGoToTheStringArea)
{
    test_doc d;
    std::string& area = *d.s.host.strings;
    std::vector<qvr_insn> got = d.code("log \"hello world\"");
    ASSERT_EQ(got.size(), 1u);
    // The quoted argument is stored once as an argument and once more as the log text.
    EXPECT_EQ(std::string(area.c_str() + got[0].a), "hello world");
    EXPECT_EQ(got[0].a, 1u + 12u);
    got = d.code("table_set t2 \"key\" r1");
    EXPECT_EQ(got[0].op, QVX_OP_TABLE_SET);
    EXPECT_EQ(std::string(area.c_str() + got[0].a), "key");
    EXPECT_EQ(got[0].mode, 0x2000 | QVX_MODE_REG2);
    // An open quote runs to the end of the text.
    d.code("log \"unterminated; still");
    EXPECT_EQ(d.messages(), "note: missing end quote on cmd log \"unterminated; still\n");
}

TEST(Statement, EditStatementsCarryTextOffsetAndPosition)
{
    test_doc d;
    d.filter_open = true;  // string base 1
    std::vector<qvr_insn> got = d.code("replace \"ab\\x41\" 7");
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].op, QVX_OP_EDREPLACE);
    uint32_t rel = got[0].a & 0xFFFF;
    const std::string& area = *d.s.host.strings;
    EXPECT_EQ(area.substr(1 + rel, 4), std::string("\x03" "abA", 4));
    EXPECT_EQ(got[0].a >> 16, 7u);
    EXPECT_EQ(got[0].mode & QVX_MODE_REG, 0);
    // A register position: mode bit 11 and the register number where the position stands.
    got = d.code("insert \"x\" r3");
    EXPECT_EQ(got[0].op, QVX_OP_EDINSERT);
    EXPECT_EQ(got[0].mode & QVX_MODE_REG, QVX_MODE_REG);
    EXPECT_EQ(got[0].a >> 16, 3u);
    EXPECT_EQ(d.messages(), "");

    std::string t255(255, 'z'), t256(256, 'z');
    size_t before = area.size();
    d.code(("replace \"" + t255 + "\" 0").c_str());
    // The argument itself (255 + 1) and the length-prefixed text (1 + 255); past the 255-byte window.
    EXPECT_EQ(area.size() - before, 256u + 256u);
    EXPECT_EQ(d.messages(), "error: per filter string data limit exceeded\n");
    d.msgs.clear();
    d.code(("insert \"" + t256 + "\" 0").c_str());
    EXPECT_EQ(d.messages(), "error: edit string too long\n");
}

TEST(Statement, NamesResolveThroughTheDocument)
{
    test_doc d;
    d.events = {"ev0", "ev1"};
    d.s.subs["helper"] = 40;
    d.s.typenames["p:hdr"] = 7;
    d.s.vars["12:x"] = qvr_var{3, 1};
    d.s.vars["g:y"] = qvr_var{5, -1};
    d.filter_open = true;
    struct {
        const char* text;
        uint16_t op, mode;
        uint32_t a, b;
    } want[] = {
        {"signal ev1", 110, 0, 1, 0},
        {"call helper", 63, 0, 40, 0},
        {"lex p:hdr", 67, 0, 7, 0},
        {"packet_ip_header_lex p:hdr", 108, 0, 7, 0},
        {"modinsert p:hdr 4", 70, 0x2000, 4, 7},
        {"loadvar r1 x", 28, 0x1000, 1 << 16 | 3, 0},
        {"storevar r1 x", 29, 0x1000, 1 << 16 | 3, 0},
        {"gstorevar r2 g:y", 31, 0x2000, 5, 0},
        {"drule_alloc web", 86, 0, QVX_DYNAMIC_PORT_BASE, 0},
        {"drule_alloc web", 86, 0, QVX_DYNAMIC_PORT_BASE, 0},
        {"pg", 33, 0, 1, 0},
        {"pg", 33, 0, 2, 0},
    };
    for (const auto& w : want) {
        SCOPED_TRACE(w.text);
        std::vector<qvr_insn> got = d.code(w.text);
        ASSERT_EQ(got.size(), 1u);
        EXPECT_EQ(got[0].op, w.op);
        EXPECT_EQ(got[0].mode, w.mode);
        EXPECT_EQ(got[0].a, w.a);
        EXPECT_EQ(got[0].b, w.b);
    }
    EXPECT_EQ(d.pg, 2);
    std::vector<qvr_insn> got = d.code("lexregion p:hdr");
    ASSERT_EQ(got.size(), 3u);
    EXPECT_EQ(got[0].op, QVX_OP_LEXREGION);
    EXPECT_EQ(got[0].a, 7u);
    EXPECT_EQ(got[1].op, QVX_OP_CLOSE);
    EXPECT_EQ(got[1].a, 0u);
    EXPECT_EQ(got[2].op, QVX_OP_MODREMOVE);
    EXPECT_EQ(got[2].a, 1u);
    EXPECT_EQ(d.messages(), "");
}

}  // namespace

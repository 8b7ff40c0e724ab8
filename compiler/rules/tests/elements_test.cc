// Code blocks of a document: code-control nests and their resolved jumps, typedef records, pattern
// rules and their tags, options, init code, subs, contexts, events and the preload take-over.
#include <gtest/gtest.h>

#include <cstring>

#include "compiler/rules/tests/harness.h"

namespace {

struct op_a {
    uint16_t op;
    uint32_t a;
};

// Instructions from `from` on, as {opcode, operand}.
std::vector<op_a> listing(const qvr_state& s, size_t from = 1)
{
    std::vector<op_a> out;
    for (size_t i = from; i < s.insns.size(); i++)
        out.push_back({s.insns[i].op, s.insns[i].a});
    return out;
}

void expect_listing(const qvr_state& s, const std::vector<op_a>& want, size_t from = 1)
{
    std::vector<op_a> got = listing(s, from);
    ASSERT_EQ(got.size(), want.size());
    for (size_t i = 0; i < got.size(); i++) {
        EXPECT_EQ(got[i].op, want[i].op) << "instruction " << i + from;
        EXPECT_EQ(got[i].a, want[i].a) << "instruction " << i + from;
    }
}

std::vector<uint32_t> finish(test_doc* d)
{
    std::vector<uint32_t> index;
    qvr_finish(&d->s, &index);
    return index;
}

TEST(CodeControl, IfThenElseInARule)
{
    test_doc d(QVR_ST_TOP);
    run_xml(&d, "<filter><rule pat='GET'><if>eq r1 1<then/>add r1 1<else/>sub r1 1</if></rule></filter>");
    finish(&d);
    EXPECT_EQ(d.messages(), "");
    expect_listing(d.s, {{2, 1}, {0, 0}, {65, 7}, {11, 1}, {0, 0}, {64, 9}, {13, 1}, {0, 0}, {1, 0}, {1, 0}});
    ASSERT_EQ(d.s.tag_rules[0].size(), 1u);
    EXPECT_EQ(d.s.tag_rules[0][0].code.get(), 1u);
    EXPECT_EQ(d.rule_count, 0);  // the filter closed: the document took the count
    EXPECT_EQ(d.seq, 1);
}

TEST(CodeControl, NestedIfsEachResolveToTheirOwnEnd)
{
    // Both `if` elements start at the same instruction; each else-jump must reach its own end.
    test_doc d(QVR_ST_TOP);
    run_xml(&d, "<filter><rule pat='x'><if><if>eq r1 1<then/>add r1 1<else/>add r1 2</if>"
                "<then/>add r1 3<else/>add r1 4</if></rule></filter>");
    finish(&d);
    EXPECT_EQ(d.messages(), "");
    expect_listing(d.s, {{2, 1}, {0, 0}, {65, 7}, {11, 1}, {0, 0}, {64, 9}, {11, 2}, {0, 0},
                         {0, 0}, {65, 14}, {11, 3}, {0, 0}, {64, 16}, {11, 4}, {0, 0}, {1, 0}, {1, 0}});
}

TEST(CodeControl, ForLoopWithBreakAndContinue)
{
    test_doc d(QVR_ST_TOP);
    run_xml(&d, "<filter><rule pat='y'><for map='t1' i='r2' v='r3'><if>eq r2 0<then/><break/></if>"
                "<continue/>add r1 1</for></rule></filter>");
    finish(&d);
    EXPECT_EQ(d.messages(), "");
    expect_listing(d.s, {{117, 2}, {65, 12}, {2, 0}, {0, 0}, {65, 8}, {64, 12}, {0, 0}, {64, 10}, {11, 1},
                         {118, 2}, {64, 2}, {119, 0}, {1, 0}, {1, 0}});
    EXPECT_EQ(d.s.insns[1].mode, 0x1000 | QVX_MODE_REG2);
    EXPECT_EQ(d.s.insns[1].b, 3u);
    EXPECT_EQ(d.s.insns[10].mode, d.s.insns[1].mode);
    EXPECT_EQ(d.s.insns[10].b, 3u);
}

TEST(CodeControl, RefusedFragments)
{
    struct {
        const char* xml;
        const char* msgs;
    } cases[] = {
        {"<filter><rule pat='a'><then/>skip</rule></filter>", "error: <then/> not directly inside <if>\n"},
        {"<filter><rule pat='a'><if>skip<then/>skip<else/>skip<else/>skip</if></rule></filter>",
         "error: extraneous else clause\n"},
        {"<filter><rule pat='a'><if>skip<then/>skip<then/>skip</if></rule></filter>",
         "error: misplaced <then/> clause\n"},
        {"<filter><rule pat='a'><if>skip<else/>skip</if></rule></filter>",
         "error: else without preceding <then> clause\nerror: missing <then> clause\n"},
        {"<filter><rule pat='a'><for map='t1' i='r2'>skip</for></rule></filter>",
         "error: for syntax: <for map=\"tx\" i=\"tx\" v=\"tx\">\n"},
        {"<filter><rule pat='a'><for map='t1' i='r2' v='x9'>skip</for></rule></filter>",
         "error: unrecognised attribute\nerror: for syntax: <for map=\"tx\" i=\"tx\" v=\"tx\">\n"},
        {"<filter><rule pat='a'><break/>skip</rule></filter>", "error: <break/continue> not inside <for>\n"},
        {"<filter><rule pat='a'>jump 2</rule></filter>", "error: jump outside instruction block\n"},
        {"<filter><rule pat='a'>jump 1;skip</rule></filter>", ""},
        {"<filter><rule pat='a'></rule></filter>", "note: rule does not have code block\n"},
        {"<filter><bogus/></filter>", "error: unexpected element\n"},
        {"<context name='c'><rule/></context>", "error: unrecognised element rule\n"},
        {"<filter><counter pat='a'>skip</counter></filter>", "error: counter without rule\n"},
        {"<filter><rule pat='a'>startcount</rule></filter>", "error: missing counter\n"},
        {"<filter><rule pat='a'>startcount</rule><counter pat='b'>skip</counter></filter>", ""},
        // The tail of an extended pattern holds the counter before the one startcount opens.
        {"<filter><rule pat='a\\dbc'>startcount</rule><counter pat='b'>skip</counter></filter>", ""},
        {"<filter>\nstray words\n# comment\n</filter>", "note: spurious non comment text between elements\n"},
        {"<filter>\n#pragma tag(16)\n</filter>", "error: tag out of range\n"},
        {"<filter>\n#pragma declare_tag(16, \"big\")\n</filter>",
         "error: invalid tag value\nerror: tag name already defined\n"},
        {"<filter>\n#pragma declare_tag(2, \"web\")\n</filter>", "error: tag name already defined\n"},
        {"<filter>\n#pragma use_tag(\"nosuch\")\n</filter>", "error: invalid tag name\n"},
        {"<filter>\n#pragma use_tag nosuch\n</filter>", "error: syntax error in use_tag pragma\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.xml);
        test_doc d(QVR_ST_TOP);
        run_xml(&d, c.xml);
        finish(&d);
        EXPECT_EQ(d.messages(), c.msgs);
    }
}

struct rec {
    uint32_t kind, value;
};

void expect_types(const qvr_state& s, const std::vector<rec>& want, size_t from = 1)
{
    ASSERT_EQ(s.types.size(), want.size() + from);
    for (size_t i = 0; i < want.size(); i++) {
        EXPECT_EQ(s.types[i + from].kind, want[i].kind) << "record " << i + from;
        EXPECT_EQ(s.types[i + from].value, want[i].value) << "record " << i + from;
    }
}

TEST(Typedef, ElementsBecomeTypeRecords)
{
    test_doc d(QVR_ST_TOP);
    run_xml(&d, "<conType ctype='1'><type name='p:t'><le/><int2/><int4 min='1' max='9'/><be/><int2/><int/>"
                "<dstring reg='3' nocase='1'/><istr pat='GET'/><munch pat='^\\r\\n'/><bytescan pat=':'/>"
                "<plug plug='http:method'/><choice><case val='1'/><case default='1'/></choice>"
                "<try><t/></try><limit len='4'></limit><blob len='5'/></type></conType>");
    finish(&d);
    EXPECT_EQ(d.messages(), "");
    const std::string& area = *d.s.host.strings;
    ASSERT_FALSE(d.s.types.empty());
    EXPECT_EQ(d.s.types[0].kind, QVX_TK_RET);
    EXPECT_EQ(std::string(area.c_str() + d.s.types[0].value), "p:t");
    EXPECT_EQ(d.s.typenames.at("p:t"), 1u);
    expect_types(d.s, {{1, 0}, {2, 0}, {24, 1}, {25, 9}, {3, 0}, {4, 0},
                       {11, 3}, {7, 0xFFFFFFFF}, {12, 1},
                       {7, 0}, {15, 0}, {14, 58}, {51, 7},
                       {20, 0}, {22, 1}, {33, 20}, {23, 0}, {33, 20}, {21, 0},
                       {42, 23}, {53, 0}, {36, 25}, {44, 20}, {45, 20}, {43, 20},
                       {40, 4}, {5, 5}, {41, 0}, {55, 0}});
    ASSERT_EQ(d.s.searches.size(), 1u);
    uint32_t off = uint32_t(d.s.searches[0].str_offset.get());
    EXPECT_EQ(area.substr(off, 4), "\x03get");
    EXPECT_EQ(d.s.searches[0].nocase.get(), 1);
    ASSERT_EQ(d.s.bytesets.size(), 1u);
    for (int b = 0; b < 256; b++)
        EXPECT_EQ(d.s.bytesets[0].member[b], (b == '\r' || b == '\n') ? 0 : 255) << b;
}

TEST(Typedef, LoopsAndBranchesResolveToTheirOwnScopes)
{
    // The `if` starts right after the `do`: its jump key must not be the loop's.
    test_doc d(QVR_ST_TOP);
    run_xml(&d, "<conType ctype='1'><type name='p:w'><while><t/><do/><if><t/><then/><break/><else/><f/></if>"
                "</while></type></conType>");
    finish(&d);
    EXPECT_EQ(d.messages(), "");
    expect_types(d.s, {{53, 0}, {38, 9}, {53, 0}, {37, 7}, {36, 9}, {36, 8}, {54, 0}, {36, 1}, {55, 0}});

    test_doc u(QVR_ST_TOP);
    run_xml(&u, "<conType ctype='1'><type name='p:u'><while><do/><try><break/></try></while></type></conType>");
    finish(&u);
    EXPECT_EQ(u.messages(), "");
    ASSERT_GE(u.s.types.size(), 5u);
    EXPECT_EQ(u.s.types[3].kind, QVX_TK_UNWIND);
    EXPECT_EQ(u.s.types[3].value, 1u);
    EXPECT_EQ(u.s.types[4].kind, QVX_TK_JUMP);
}

TEST(Typedef, RefusedFragments)
{
    struct {
        const char* body;
        const char* msgs;
    } cases[] = {
        {"<int2/>", "error: no preceeding default endian in type\n"},
        {"<le/><int4 min='9' max='1'/>", "error: int constraint error min > max\n"},
        {"<bytescan byte='256'/>", "error: byte scan out of range\n"},
        {"<plug plug='http:nope'/>", "note: plug name 'http:nope' not known\n"},
        {"<if><t/><else/></if>", "error: else without preceding <then> clause\nerror: missing <then> clause\n"},
        {"<if><then/><else/><else/></if>", "error: extraneous else clause\n"},
        {"<while><t/></while>", "error: error in while loop, possible missing <do/> clause?\n"},
        {"<break/>", "error: break/continue not within loop\n"},
        {"<catch/>", "error: catch must be at top level inside try block\n"},
        {"<rep/>", "error: no loop start defined for rep\n"},
        {"<loop/><loop/>", "error: nested loop not allowed\n"},
        {"<case val='1'/>", "error: case can only be used inside a choice\n"},
        {"<struct name='p:none'/>", "error: struct name not found\n"},
        {"<onerror handler='p:none'/>", "error: handler struct name not found\n"},
        {"<istr/>", "error: missing pat attribute\n"},
        {"<istr pat='a\\q'/>", "error: unrecognised escape char\n"},
        {"<tok delim='|4|'/>", "error: parse error in hexpipe\n"},
        {"<num base='20'/>", "error: unsupported base\n"},
        {"<frob/>", "error: unrecognised element\n"},
        {"<blob size='1'/>", "error: unrecognised attribute\n"},
        {"<exec>   </exec>", "note: empty exec block\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.body);
        test_doc d(QVR_ST_TOP);
        run_xml(&d, std::string("<conType ctype='1'><type name='p:x'>") + c.body + "</type></conType>");
        EXPECT_EQ(d.messages(), c.msgs);
    }
}

TEST(Typedef, ExecCodeAndNamedTypes)
{
    test_doc d(QVR_ST_TOP);
    run_xml(&d, "<conType ctype='1'><type name='p:a'><byte/></type><type name='p:b'><p:a/>"
                "<exec>modinsert zed 0</exec><struct name='p:a'/>loadimm r1 2<byte/></type></conType>");
    finish(&d);
    EXPECT_EQ(d.messages(), "");
    // p:a: {55}, {0,1}, {55,0}; p:b starts at 3.
    uint32_t name_b = uint32_t(d.s.host.strings->find("p:b"));
    expect_types(d.s, {{0, 1}, {55, 0}, {55, name_b}, {6, 1}, {27, 0}, {30, 1}, {6, 1}, {30, 4}, {0, 1}, {55, 0}});
    expect_listing(d.s, {{70, 0}, {1, 0}, {1, 0}, {21, 2}, {1, 0}, {1, 0}});
}

TEST(Payload, PatternRulesTakeTheirTags)
{
    test_doc d(QVR_ST_TOP);
    run_xml(&d, "<filter id='12'>\n#pragma declare_tag(5, \"sql\")\n<rule pat='select'>skip</rule>\n"
                "#pragma use_tag(\"SQL\")\n<rule pat='union'>skip</rule><uri pat='/admin'>skip</uri></filter>"
                "<filter><rev pat='abc'>skip</rev><rule pat='q' dist='4,10'>skip</rule>"
                "<rule pat='r' dist='7' state='3' cmask='2' ctest='1' case='1'>skip</rule>"
                "<bwd pat='z' tag='#7'>skip</bwd><init pat='i'>skip</init></filter>");
    finish(&d);
    EXPECT_EQ(d.messages(), "");
    ASSERT_EQ(d.s.tag_rules[0].size(), 4u);
    ASSERT_EQ(d.s.tag_rules[5].size(), 1u);
    ASSERT_EQ(d.s.tag_rules[2].size(), 1u);
    ASSERT_EQ(d.s.tag_rules[1].size(), 1u);
    ASSERT_EQ(d.s.tag_rules[7].size(), 1u);
    const std::string& area = *d.s.host.strings;
    auto pat = [&](const qvx_pattern_rule& r) { return area.substr(r.pat_offset.get(), r.pat_len); };
    EXPECT_EQ(pat(d.s.tag_rules[0][0]), "select");
    EXPECT_EQ(pat(d.s.tag_rules[5][0]), "union");
    EXPECT_EQ(pat(d.s.tag_rules[2][0]), "/admin");
    EXPECT_EQ(pat(d.s.tag_rules[1][0]), "abc");
    EXPECT_EQ(d.s.tag_rules[1][0].filter_seq.get(), 1);
    const qvx_pattern_rule& q = d.s.tag_rules[0][1];
    EXPECT_EQ(q.dist_min.get(), 4);
    EXPECT_EQ(q.dist_max.get(), 10);
    EXPECT_EQ(q.state, 255);
    const qvx_pattern_rule& r = d.s.tag_rules[0][2];
    EXPECT_EQ(r.dist_min.get(), 7);
    EXPECT_EQ(r.dist_max.get(), 7);
    EXPECT_EQ(r.state, 3);
    EXPECT_EQ(r.flags.get(), 0x2000 | 0x0100 | QVX_RULE_CASE);
    EXPECT_EQ(d.s.tag_rules[7][0].flags.get(), 0);
    EXPECT_EQ(d.s.tag_rules[0][3].flags.get(), QVX_RULE_INIT);
    EXPECT_EQ(d.s.highest_tag, 7);
    EXPECT_EQ(d.s.tag_init_start[0], 1u);
    EXPECT_EQ(d.s.tag_init_end[0], 1u);
    EXPECT_EQ(d.s.tag_names[5], "sql");
}

TEST(Payload, PatternsDecodeInPlace)
{
    struct {
        const char* pat;
        std::string bytes;
        int fixed_start, tail;
        const char* msgs;
    } cases[] = {
        {"abc", "abc", 0, 0, ""},
        {"\\d\\dabc", "\x02\x02" "abc", 2, 0, ""},
        {"|41 42-43|d\\|\\\\", "ABCd|\\", 0, 0, ""},
        {"a\\x41\\n\\r", "aA\n\r", 0, 0, ""},
        {"\\Sab\\dcd", "\xfb" "ab\x02" "cd", 1, 3, ""},
        {"\\d", "", 0, 0, "error: invalid pattern: has only char class content and no fixed string part\n"},
        {"", "", 0, 0, "error: parse error in pattern\n"},
        {"ab\\q", "", 0, 0, "error: unrecognised escape sequence\n"},
        {"ab\\", "", 0, 0, "error: trailing \\ on pattern\n"},
        {"|4|", "", 0, 0, "error: parse error in hexpipe\n"},
        {"|41", "", 0, 0, "error: unterminated hexpipe\n"},
        {"\\x4", "", 0, 0, "error: missing escaped hex byte\n"},
        {"\\xzz", "", 0, 0, "error: invalid escaped hex byte\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.pat);
        test_doc d(QVR_ST_TOP);
        std::string xml = "<filter><rule pat=\"";
        for (const char* p = c.pat; *p; p++)
            xml += *p == '"' ? std::string("&quot;") : std::string(1, *p);
        run_xml(&d, xml + "\">skip</rule></filter>");
        EXPECT_EQ(d.messages(), c.msgs);
        ASSERT_EQ(d.s.tag_rules[0].size(), 1u);
        const qvx_pattern_rule& r = d.s.tag_rules[0][0];
        const std::string& area = *d.s.host.strings;
        EXPECT_EQ(area.substr(r.pat_offset.get(), r.pat_len), c.bytes);
        EXPECT_EQ(r.fixed_start, c.fixed_start);
        EXPECT_EQ(r.tail_len, c.tail);
        if (!*c.msgs) {  // the string area ends with the decoded pattern
            EXPECT_EQ(area.size(), r.pat_offset.get() + r.pat_len);
        }
    }
}

TEST(Payload, OptionsAndVariables)
{
    test_doc d(QVR_ST_TOP);
    run_xml(&d, "<filter id='12'><log_options band='#9' drop='1'/><log_options band='uri' data='1'/>"
                "<urioptions uri_disallowed='|2f 5c|' raw_disallowed='|00|' latin1_query='1' max_pathlen='300'/>"
                "<filter_options packet_reset='1' debug_mode='1'/>"
                "<var name='x' scope='filter'/><var name='y' scope='connection'/><var name='z' scope='global'/>"
                "<log_options drop='1'/><urioptions query_disallowed='2f'/><rule pat='a'>loadvar r1 x</rule>"
                "</filter>");
    EXPECT_EQ(d.messages(), "error: invalid log band\n"
                            "error: scope=filter|local must be specified for variable 'y'\n"
                            "error: global variable 'z' must be defined in conType\n"
                            "error: no log band specified\n"
                            "error: invalid hex char list\n");
    EXPECT_EQ(d.s.log_bands[0], 0x80000000u);
    EXPECT_EQ(d.s.log_bands[5], 0xE0000000u);
    EXPECT_EQ(d.s.log_bands[1], 0xE0000000u);
    EXPECT_EQ(d.s.uri.uri_disallowed[0x2f / 8], 1 << (0x2f % 8));
    EXPECT_EQ(d.s.uri.uri_disallowed[0x5c / 8], 1 << (0x5c % 8));
    EXPECT_EQ(d.s.uri.raw_disallowed[0], 1);
    EXPECT_EQ(d.s.uri.flags.get(), QVX_URI_RAW_GIVEN | QVX_URI_LATIN1_QUERY);
    EXPECT_EQ(d.s.uri.max_pathlen.get(), 300);
    EXPECT_EQ(d.flags, QVX_FILTER_PACKET_RESET | QVX_FILTER_DEBUG);
    EXPECT_TRUE(d.s.debug_mode);
    ASSERT_EQ(d.s.vars.count("12:x"), 1u);
    const qvr_insn& load = d.s.insns[1];
    EXPECT_EQ(load.op, QVX_OP_LOADVAR);
    EXPECT_EQ(load.a, 1u << 16 | d.s.vars["12:x"].number);
}

TEST(Document, InitCodeSubsContextsAndEvents)
{
    test_doc d(QVR_ST_TOP);
    run_xml(&d, "<conType ctype='1'><event name='e0'/><event name='e1'/><fwd>loadimm r1 1</fwd>"
                "<fwd>loadimm r2 2</fwd><sub name='s1'>add r1 1</sub><var name='g:v' scope='global'/></conType>"
                "<context name='c'><if>eq r1 1<then/>add r1 1</if></context>"
                "<filter><rule event='e1'>call s1\ngadd r1 g:v</rule></filter>");
    std::vector<uint32_t> index = finish(&d);
    EXPECT_EQ(d.messages(), "");
    expect_listing(d.s, {{21, 1}, {1, 0}, {1, 0}, {21, 2}, {64, 1}, {1, 0}, {1, 0}, {11, 1}, {1, 0}, {1, 0},
                         {2, 1}, {0, 0}, {65, 16}, {11, 1}, {0, 0}, {1, 0}, {1, 0},
                         {63, 8}, {32, 0}, {1, 0}, {1, 0}});
    EXPECT_EQ(d.fwd_word, 4u);
    ASSERT_EQ(d.s.event_rules.size(), 2u);
    EXPECT_EQ(d.s.event_rules[0].pat_offset.get(), 1u);
    EXPECT_EQ(d.s.event_rules[0].code.get(), 18u);
    EXPECT_EQ(d.s.event_rules[1].pat_offset.get(), 3u);  // end row: number of events + 1
    EXPECT_EQ(index, (std::vector<uint32_t>{0, 0}));
    for (const auto& rules : d.s.tag_rules)
        EXPECT_TRUE(rules.empty());
}

TEST(Document, PreloadKeepsNumbersAndTypedefNames)
{
    test_doc first(QVR_ST_TOP);
    run_xml(&first, "<conType ctype='1'><type name='p:a'><byte/><istr pat='x'/></type>"
                    "<sub name='s'>add r1 1</sub></conType>");
    std::vector<uint32_t> index = finish(&first);
    qvr_image img;
    qvx_filter_set fs;
    memset(&fs, 0, sizeof fs);
    qvr_fill(&first.s, index, &img, &fs);

    test_doc second(QVR_ST_TOP);
    *second.s.host.strings = *first.s.host.strings;
    qvr_preload(&second.s, &fs);
    ASSERT_EQ(second.s.insns.size(), first.s.insns.size());
    ASSERT_EQ(second.s.types.size(), first.s.types.size());
    EXPECT_EQ(second.s.searches.size(), 1u);
    EXPECT_EQ(second.s.typenames.at("p:a"), 1u);
    size_t before = second.s.insns.size();
    run_xml(&second, "<filter><rule pat='a'>lex p:a</rule></filter>");
    EXPECT_EQ(second.messages(), "");
    ASSERT_GT(second.s.insns.size(), before);
    EXPECT_EQ(second.s.insns[before].op, QVX_OP_LEX);
    EXPECT_EQ(second.s.insns[before].a, 1u);
    EXPECT_EQ(second.s.tag_rules[0][0].code.get(), before);
    for (size_t i = 0; i < before; i++)
        EXPECT_EQ(second.s.insns[i].op, first.s.insns[i].op);
}

}  // namespace

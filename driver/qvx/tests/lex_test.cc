// The lexer: the instruction cases as one table, each fed whole, split at every offset and in 1-byte
// chunks; the typedef fixtures (HTTP, DNS, IPv4 headers) likewise; plugs; the image check of CHOICE.
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>

#include "driver/core/core_pkt.h"
#include "driver/qvx/qvx_lex.h"
#include "driver/qvx/tests/lex_split.h"

using namespace qvx_lexing;

namespace {

class Lex : public ::testing::Test {
protected:
    void SetUp() override
    {
        qvx_init();
        qvx_services_g.log_action = qvx_test_log_action;
        register_plugs();
    }
    void TearDown() override
    {
        qvx_services_g.log_action = nullptr;
        for (int i = 0; i < QVX_NPLUGS; ++i)
            qvx_plug_reg(i, nullptr);
    }
};

std::string fixture(const std::string& name)
{
    std::ifstream in(std::string(QVX_LEX_FIXTURES) + "/" + name);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// A connection type whose forward stack starts with a lex module running t:main.
std::string lex_doc(const std::string& body, const std::string& init = "", const std::string& rules = "")
{
    return "<fset>\n<SystemSetting name=\"agentPort\" value=\"4118\"/>\n"
           "<conType ctype=\"7\" tcp=\"1\" port=\"80\" name=\"web\">\n<event name=\"t\"/>\n"
           "<type name=\"t:main\">" +
           body + "</type>\n<fwd>" + init + "modinsert t:main 0</fwd>\n</conType>\n"
           "<filter id=\"31\" ctype=\"7\" name=\"f31\"><rule event=\"t\">log \"t\"</rule>" +
           rules + "</filter>\n</fset>\n";
}

using rec = std::pair<uint32_t, uint32_t>;
using logs = std::vector<std::pair<int, std::string>>;

struct lex_case {
    const char* name;
    std::string body;       // typedef body in the filter language
    std::vector<rec> raw;   // or records laid over the body from its first record (relative targets)
    std::string input;
    int rc;
    std::vector<rec> regs;  // (register number, value) expected after the run
    logs logged;
    std::string init = "";
    std::string rules = "";
    std::vector<std::string> plugs = {};
};

const std::string filler(40, 'x');
std::string pad() { return "<byte/><byte/><byte/><byte/><byte/><byte/><byte/><byte/><byte/><byte/>"; }

TEST_F(Lex, InstructionCasesAtEverySplit)
{
    const std::string host_init = "stralloc c4\nstrload c4 \"Host\"\n";
    const std::vector<lex_case> cases = {
        {"BIGEND4 and LILEND4", "<be/><int/><exec>load c0 r3</exec><le/><int/><exec>load c3 r3</exec>", {},
         "\x01\x02\x03\x04\x01\x02\x03\x04", 0, {{0, 0x01020304}, {3, 0x04030201}}, {}},
        {"BIGEND2 and LILEND2", "<be/><int2/><exec>load c0 r3</exec><le/><int2/><exec>load c3 r3</exec>", {},
         "\x12\x34\x12\x34", 0, {{0, 0x1234}, {3, 0x3412}}, {}},
        // STRUCT, like every type below 19, runs with a byte left: 17 bytes make 16 calls.
        {"STRUCT 16 deep", "<byte/><exec>add c0 1</exec><t:main/>", {}, std::string(17, 'a'), 0, {{0, 17}}, {}},
        {"STRUCT 17 deep", "<byte/><exec>add c0 1</exec><t:main/>", {}, std::string(18, 'a'), -804, {{0, 17}},
         {{-804, "lex-stackdepth"}}},
        {"NULL on an empty stack", "<byte/><ret/>", {}, "a", -805, {}, {{-805, "lex-stackempty"}}},
        {"NUMBER 4294967295", "<dec/><exec>load c0 r3</exec><byte/>", {}, "4294967295;", 0, {{0, 4294967295u}}, {}},
        {"NUMBER 4294967297", "<dec/><exec>load c0 r3</exec><byte/>", {}, "4294967297;", -802, {},
         {{-802, "lexnum-ovflow"}}},
        {"NUMBER 5000000000", "<dec/><exec>load c0 r3</exec><byte/>", {}, "5000000000;", -802, {},
         {{-802, "lexnum-ovflow"}}},
        {"NUMBER 1a in base 10 reads 1", "<dec/><exec>load c0 r3</exec><byte/><exec>load c3 r3</exec>", {}, "1a",
         0, {{0, 1}, {3, 'a'}}, {}},
        {"NUMBER in base 16", "<hex/><exec>load c0 r3</exec><byte/>", {}, "ffFF0;", 0, {{0, 0xFFFF0}}, {}},
        {"TRY/CATCH of an 802", "<try><dec/><catch/><exec>load c0 r3</exec></try><byte/><exec>load c3 r3</exec>", {},
         "99999999999;", 0, {{0, 802}, {3, '9'}}, {}},
        {"STRING abc over xxab|cyy and xxa|bcy", "<str pat=\"abc\"/><exec>load c0 r1</exec>", {}, "xxabcyy", 0,
         {{0, 4}}, {}},
        {"STRING abc right behind a consumed ab", "<blob len=\"2\"/><str pat=\"abc\"/><exec>load c0 r1</exec>", {},
         "abcd", 0, {{0, 2}}, {}},
        {"STRING that begins in an earlier chunk's consumed bytes",
         "<blob len=\"5\"/><str pat=\"bcdefg\"/><exec>load c0 r1</exec>", {}, "abcdefgh", 0, {{0, 6}}, {}},
        {"STRING not found consumes everything", "<str pat=\"abc\"/><exec>loadimm c0 1</exec>", {}, "xxabxxab", 0,
         {{0, 0}}, {}},
        {"DSTRING_NOCASE finds hOsT", "<dstring reg=\"4\" nocase=\"1\"/><exec>load c0 r1</exec>", {}, "xx hOsT.", 0,
         {{0, 6}}, {}, host_init},
        {"DSTRING finds only Host", "<dstring reg=\"4\"/><exec>load c0 r1</exec>", {}, "HOST host Host.", 0,
         {{0, 13}}, {}, host_init},
        {"STRING of an empty dynamic pattern is found at the position", "",
         {{QVX_TK_STRING, 0xFFFFFFFF}, {QVX_TK_BYTE, 1}, {QVX_TK_BYTE, 1}, {QVX_TK_PLUG, 3}, {QVX_TK_BYTE, 1}}, "ab",
         0, {}, {}, "", "", {"plug 3 null"}},
        {"DSTRING 8", "<dstring reg=\"8\"/>", {}, "x", -802, {}, {{-802, "dstring-pat"}}},
        {"BYTESCAN stops before CR", "<bytescan byte=\"13\"/><exec>load c0 r3</exec><byte/><exec>load c3 r3</exec>",
         {}, "ab\r", 0, {{0, 'b'}, {3, 13}}, {}},
        {"BYTESCAN with CR at the position", "<bytescan byte=\"13\"/><exec>load c0 r3\nloadimm c3 1</exec>", {},
         "\r", 0, {{0, 0}, {3, 1}}, {}},
        {"TOKCMPI GET", "<tokbuf><tok delim=\" \"/><if><tokcmp pat=\"get\"/><then/><exec>loadimm c0 1</exec><else/>"
         "<exec>loadimm c0 2</exec></if></tokbuf>", {}, "  GET ", 0, {{0, 1}}, {}},
        {"TOKCMPI GETX", "<tokbuf><tok delim=\" \"/><if><tokcmp pat=\"get\"/><then/><exec>loadimm c0 1</exec><else/>"
         "<exec>loadimm c0 2</exec></if></tokbuf>", {}, "GETX ", 0, {{0, 2}}, {}},
        {"TOKCMPI GE", "<tokbuf><tok delim=\" \"/><if><tokcmp pat=\"get\"/><then/><exec>loadimm c0 1</exec><else/>"
         "<exec>loadimm c0 2</exec></if></tokbuf>", {}, "GE ", 0, {{0, 2}}, {}},
        {"TOKCMPI without a token buffer", "<tok delim=\" \"/><if><tokcmp pat=\"get\"/><then/><exec>loadimm c0 1</exec>"
         "<else/><exec>loadimm c0 2</exec></if>", {}, "GET ", 0, {{0, 2}}, {}},
        {"CHOICE with CASE_DEFAULT first", "<byte/><choice><case val=\"1\"><exec>loadimm c0 1</exec></case>"
         "<case default=\"1\"><exec>loadimm c0 9</exec></case><case val=\"5\"><exec>loadimm c0 5</exec></case></choice>",
         {}, "\x05", 0, {{0, 9}}, {}},
        {"CHOICE takes an equal CASE before the default", "<byte/><choice><case val=\"1\"><exec>loadimm c0 1</exec>"
         "</case><case default=\"1\"><exec>loadimm c0 9</exec></case></choice>", {}, "\x01", 0, {{0, 1}}, {}},
        {"CHOICE without a branch", "<byte/><choice><case val=\"1\"><exec>loadimm c0 1</exec></case></choice>", {},
         "\x02", -802, {}, {{-802, "lex-no-choice"}}},
        {"REP without progress", "<byte/><loop/><rep/>", {}, "\x03", -806, {}, {{-806, "reploop"}}},
        {"REP counts a loop", "<byte/><loop/><blob len=\"1\"/><rep/><exec>load c0 r1</exec>", {}, "\x02xyz", 0,
         {{0, 3}}, {}},
        {"SCOPE_POP leaves the inner LIMIT", "<limit len=\"6\"><while><t/><do/><limit len=\"2\"><break/></limit>"
         "</while><blob len=\"4\"/><exec>load c0 r1</exec></limit>", {}, "abcdefgh", 0, {{0, 3}}, {}},
        {"SCOPE_POP on an empty stack", "", {{QVX_TK_UNWIND, 1}}, "a", -803, {}, {{-803, "lex-whilepop1"}}},
        {"LIMIT_END", "<limit len=\"3\"><byte/></limit><byte/><exec>load c0 r3</exec>", {}, "abcd", 0, {{0, 'b'}},
         {}},
        {"LIMIT_END with one entry", "", {{QVX_TK_TRY, 0}, {QVX_TK_LIMIT_END, 0}}, "a", -803, {},
         {{-803, "lex-limit-end"}}},
        {"LIMIT_END with a return index on top", "",
         {{QVX_TK_LIMIT, 5}, {QVX_TK_STRUCT, 3}, {QVX_TK_BYTE, 1}, {QVX_TK_LIMIT_END, 0}}, "a", -803, {},
         {{-803, "lex-bad-toplim"}}},
        {"a byte past the LIMIT", "<limit len=\"2\"><byte/><byte/><byte/></limit>", {}, "abcd", -801, {},
         {{-801, "lex-limit"}}},
        {"a blob longer than the LIMIT stops at its end", "<limit len=\"3\"><blob len=\"9\"/></limit><byte/>"
         "<exec>load c0 r3</exec>", {}, "abcdef", 0, {{0, 'd'}}, {}},
        {"MIN and MAX", "<byte min=\"2\" max=\"5\"/>", {}, "\x09", -802, {}, {{-802, "lex-max"}}},
        {"TAG_SKIP and TAG_SCAN", "<bytescan byte=\"60\"/><skip/><skip levels=\"1\"/><bytescan byte=\"62\"/><scan/>"
         "<bytescan byte=\"0\"/>", {}, "aXb<cXXd>eXf", 0, {}, {{6, "x"}, {6, "x"}}, "modinsert scan 0\n",
         "<rule pat=\"X\">log \"x\"</rule>"},
        {"EXEC ending in BREAK sets the value register", "<exec>loadimm r3 65</exec><exec>load c0 r3</exec>", {}, "z",
         0, {{0, 65}}, {}},
        {"a run-time error in EXEC drops", "<byte/><exec>loadimm c0 7\nstrfree r5</exec><byte/>", {}, "ab", 1,
         {{0, 7}}, {{-206, "runtime-err"}}},
        {"PLUG 8 and a plug without handler do nothing", "",
         {{QVX_TK_PLUG, 8}, {QVX_TK_PLUG, 0}, {QVX_TK_PLUG, 3}, {QVX_TK_BYTE, 1}, {QVX_TK_JUMP, 0}}, "a", 0, {}, {},
         "", "", {"plug 3 null", "plug 3 null"}},
        {"a loop the null-loop test misses ends by the step budget", "",
         {{QVX_TK_BYTE, 1}, {QVX_TK_PEEK, 1}, {QVX_TK_JUMP, 1}}, "ab", -807, {}, {{-807, "lex-steps"}}},
        {"a loop without progress", "", {{QVX_TK_PEEK, 1}, {QVX_TK_JUMP, 0}}, "a", -806, {}, {{-806, "jump-loop"}}},
    };
    for (const lex_case& c : cases) {
        SCOPED_TRACE(c.name);
        qvx_image img;
        ASSERT_TRUE(img.load(qvc_compile_once(lex_doc(c.body.empty() && !c.raw.empty() ? pad() : c.body + pad(),
                                                      c.init, c.rules))))
            << img.error;
        if (!c.raw.empty()) {
            ASSERT_TRUE(overlay_types(img, "t:main", c.raw));
        }
        lex_result r = every_split(img, c.input);
        EXPECT_EQ(r.rc, c.rc) << describe(r);
        for (const rec& g : c.regs)
            EXPECT_EQ(r.regs[g.first], g.second) << "c" << g.first;
        logs want = c.logged;
        EXPECT_EQ(r.logs, want) << describe(r);
        EXPECT_EQ(r.plugs, c.plugs);
    }
}

TEST_F(Lex, PlugTable)
{
    // Registering 9 (or -1) changes nothing; calls outside 0-7 do nothing.
    EXPECT_EQ(qvx_plug_reg(9, record_plug<1>), 9);
    EXPECT_EQ(qvx_plug_reg(-1, record_plug<1>), -1);
    plug_calls().clear();
    const uint8_t tok[] = "tok";
    for (int p : {-1, 0, 8, 9, 100})
        EXPECT_EQ(qvx_plug_call(p, nullptr, nullptr, tok, 3), p);
    EXPECT_TRUE(plug_calls().empty());
    qvx_plug_call(5, nullptr, nullptr, tok, 3);
    EXPECT_EQ(plug_calls(), std::vector<std::string>{"plug 5 [tok]"});
}

TEST_F(Lex, HttpFixtureAtEverySplit)
{
    qvx_image img;
    ASSERT_TRUE(img.load(qvc_compile(fixture("http.xml")))) << img.error;
    const std::string req = "GET /a/b?c=d HTTP/1.1\r\nHost: example.test\r\nUser-Agent: curl/8\r\nAccept: */*\r\n\r\n"
                            "POST /form HTTP/1.1\r\nHost: example.test\r\nContent-Length: 11\r\nX-Empty:\r\n\r\n"
                            "hello=world"
                            "PUT /up HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n3;x=y\r\n abc\r\n0\r\n\r\n"
                            "get /last HTTP/1.0\r\n\r\n";
    lex_result r = every_split(img, req);
    EXPECT_EQ(r.rc, 0) << describe(r);
    EXPECT_TRUE(r.logs.empty()) << describe(r);
    const std::vector<std::string> want = {
        "plug 6 [GET]", "plug 1 [/a/b?c=d]", "plug 3 [Host]", "plug 4 [example.test]", "plug 3 [User-Agent]",
        "plug 4 [curl/8]", "plug 3 [Accept]", "plug 4 [*/*]",
        "plug 5 [POST]", "plug 1 [/form]", "plug 3 [Host]", "plug 4 [example.test]", "plug 3 [Content-Length]",
        "plug 4 [11]", "plug 3 [X-Empty]", "plug 4 []",
        "plug 7 [PUT]", "plug 1 [/up]", "plug 3 [Transfer-Encoding]", "plug 4 [chunked]",
        "plug 6 [get]", "plug 1 [/last]"};
    EXPECT_EQ(r.plugs, want);

    const std::string resp = "HTTP/1.1 200 OK\r\nContent-Length: 5\r\nServer: x\r\n\r\nhello"
                             "HTTP/1.1 404 Not Found\r\nTransfer-Encoding: chunked\r\n\r\n4\r\nHTTP\r\n0\r\nX-T: 1\r\n\r\n"
                             "HTTP/1.1 304 Not Modified\r\n\r\n";
    r = every_split(img, resp, true);
    EXPECT_EQ(r.rc, 0) << describe(r);
    EXPECT_EQ(r.plugs, (std::vector<std::string>{"plug 2 [200]", "plug 2 [404]", "plug 2 [304]"}));
}

// A DNS name in labels.
std::string dns_name(const std::string& dotted)
{
    std::string out;
    size_t at = 0;
    while (at < dotted.size()) {
        size_t dot = dotted.find('.', at);
        if (dot == std::string::npos)
            dot = dotted.size();
        out += char(dot - at);
        out += dotted.substr(at, dot - at);
        at = dot + 1;
    }
    return out + '\0';
}

std::string be16(unsigned v) { return std::string{char(v >> 8), char(v & 0xFF)}; }

TEST_F(Lex, DnsFixtureAtEverySplit)
{
    qvx_image img;
    ASSERT_TRUE(img.load(qvc_compile(fixture("dns.xml")))) << img.error;
    // A query with an EDNS record, its answer (compressed name), and a query of two questions.
    std::string query = be16(0x1234) + be16(0x0120) + be16(1) + be16(0) + be16(0) + be16(1) + dns_name("www.good.test") +
                        be16(1) + be16(1) + std::string(1, '\0') + be16(41) + be16(4096) + be16(0) + be16(0) + be16(0);
    std::string answer = be16(0x1234) + be16(0x8180) + be16(1) + be16(1) + be16(0) + be16(0) +
                         dns_name("www.good.test") + be16(1) + be16(1) + be16(0xC00C) + be16(1) + be16(1) + be16(0) +
                         be16(60) + be16(4) + "\xc6\x12\x1d\x09";
    std::string two = be16(7) + be16(0x0100) + be16(2) + be16(0) + be16(0) + be16(0) + dns_name("a.example") +
                      be16(1) + be16(1) + dns_name("mail.example.org") + be16(28) + be16(1);
    struct step {
        std::string msg;
        uint32_t count, type, namelen, messages;
    };
    const std::vector<step> steps = {{query, 1, 1, 13, 1}, {answer, 1, 1, 13, 2}, {two, 2, 28, 16, 3}};
    std::string stream;
    for (const step& st : steps) {
        SCOPED_TRACE(st.messages);
        stream += st.msg;
        lex_result r = every_split(img, stream);
        EXPECT_EQ(r.rc, 0) << describe(r);
        EXPECT_TRUE(r.logs.empty()) << describe(r);
        EXPECT_EQ(r.regs[0], st.count);
        EXPECT_EQ(r.regs[3], st.type);
        EXPECT_EQ(r.regs[4], st.namelen);
        EXPECT_EQ(r.regs[5], st.messages);
    }
    // A name longer than 255 bytes ends at the limit with "lex-limit".
    std::string longname;
    for (int i = 0; i < 5; ++i)
        longname += char(60) + std::string(60, 'a');
    std::string bad = be16(1) + be16(0) + be16(1) + be16(0) + be16(0) + be16(0) + longname + '\0' + be16(1) + be16(1);
    lex_result r = every_split(img, bad);
    EXPECT_EQ(r.rc, -801);
    EXPECT_EQ(r.logs, (logs{{-801, "lex-limit"}}));
}

// IPv4 headers: a stream of two (the second with 4 option bytes) at every split, and the context
// over a packet's header that holds at TTL 50 only.
TEST_F(Lex, Ipv4FixtureAtEverySplitAndInTheContext)
{
    qvx_image img;
    ASSERT_TRUE(img.load(qvc_compile(fixture("ipv4.xml")))) << img.error;
    auto header = [](uint8_t ttl, uint8_t proto, bool options) {
        std::string h = std::string(1, char(options ? 0x46 : 0x45)) + '\0' + be16(options ? 24 : 20) + be16(0x1111) +
                        be16(0x4000) + char(ttl) + char(proto) + be16(0) + "\xc6\x12\x1f\x01\xc6\x12\x1f\x02";
        if (options)
            h += std::string("\x01\x01\x01\x00", 4);
        return h;
    };
    std::string stream = header(50, 1, false) + header(64, 6, true) + header(9, 17, false);
    lex_result r = every_split(img, stream);
    EXPECT_EQ(r.rc, 0) << describe(r);
    EXPECT_EQ(r.regs[0], 2u); // the third header's last field waits for a byte
    EXPECT_EQ(r.regs[3], 9u);
    EXPECT_EQ(r.regs[4], 17u);

    qvx_context_rec* ctx = img.fs->contexts.get<qvx_context_rec>() + 1;
    for (uint8_t ttl : {uint8_t(50), uint8_t(64), uint8_t(49), uint8_t(1)}) {
        SCOPED_TRACE(int(ttl));
        core_pkt cp{};
        std::string h = header(ttl, 1, false);
        std::memcpy(cp.__cache.net.bytes, h.data(), h.size());
        cp.__parsed.net_hdr_type = 0x0800;
        cp.__parsed.net_hdr_len = 20;
        EXPECT_EQ(qvx_context_reval(img.fs, ctx, nullptr, &cp), ttl == 50 ? 1 : 0);
    }
}

// PSEUDO is a marker the lexer passes over: the image check takes it, and a program runs through it.
TEST_F(Lex, PseudoIsAMarker)
{
    qvx_image img;
    ASSERT_TRUE(img.load(qvc_compile(lex_doc("<byte/><exec>loadimm c0 1</exec><byte/><exec>load c3 r3</exec>" + pad()))))
        << img.error;
    uint32_t s = type_start(img, "t:main");
    ASSERT_GT(s, 0u);
    auto* t = img.fs->types.get<qvx_type_rec>();
    ASSERT_EQ(t[s].kind.get(), uint32_t(QVX_TK_BYTE));
    t[s].kind = 19;
    qvx_cfg_fault fault{};
    img.fs->magic = QVX_CFG_MAGIC;
    ASSERT_EQ(qvx_validate_filters(img.mem.data(), img.len, &fault), 0) << (fault.what ? fault.what : "");
    img.fs->magic = img.gen;
    lex_result r = every_split(img, "ab");
    EXPECT_EQ(r.rc, 0) << describe(r);
    EXPECT_EQ(r.regs[0], 1u);
    EXPECT_EQ(r.regs[3], uint32_t('a')) << "the marker consumed nothing";
}

TEST_F(Lex, ChoiceNeedsItsEnd)
{
    qvx_image img;
    ASSERT_TRUE(img.load(qvc_compile(lex_doc("<byte/><choice><case val=\"1\"><byte/></case></choice>"))))
        << img.error;
    // The same image with its CHOICE_END taken away fails the image check.
    auto* t = img.fs->types.get<qvx_type_rec>();
    for (uint32_t i = 0; i < img.fs->n_types.get(); ++i)
        if (t[i].kind.get() == QVX_TK_CHOICE_END)
            t[i].kind = QVX_TK_BYTE;
    qvx_cfg_fault fault{};
    EXPECT_NE(qvx_validate_filters(img.mem.data(), img.len, &fault), 0);
}

} // namespace

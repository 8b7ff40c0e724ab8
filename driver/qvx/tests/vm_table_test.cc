// The rule VM's instruction set as one table: each row a qvc-compiled program, its input, and the
// registers, records and verdict the instruction set gives. The dispatch is watched, so a row
// proves its opcodes only when they really ran; the table must hold a proving row for every opcode
// of the instruction set.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <map>
#include <set>

#include "driver/conn/drule.h"
#include "driver/core/core_pkt.h"
#include "driver/core/core_trace.h"
#include "driver/platform/gf_console.h"
#include "driver/qvx/qvx_lex.h"
#include "driver/qvx/tests/lex_split.h"
#include "driver/qvx/tests/qvx_harness.h"

namespace {

// The instruction set: every opcode with its name, as the opcode table lists them.
struct isa_op {
    uint16_t op;
    const char* name;
};
const isa_op kIsa[] = {
    {0, "NOP"}, {1, "BREAK"}, {2, "EQ"}, {3, "MASK"}, {4, "AND"}, {5, "GT"}, {6, "LT"}, {7, "UGT"}, {8, "ULT"},
    {9, "MGT"}, {10, "MLT"}, {11, "ADD"}, {12, "XOR"}, {13, "SUB"}, {14, "OR"}, {15, "MUL"}, {16, "DIV"},
    {17, "MOD"}, {18, "SHIFTL"}, {19, "SHIFTR"}, {21, "LOADIMM"}, {22, "LOADIMMH"}, {23, "LOAD1"},
    {24, "LOAD2BE"}, {25, "LOAD2LE"}, {26, "LOAD4BE"}, {27, "LOAD4LE"}, {28, "LOADVAR"}, {29, "STOREVAR"},
    {30, "GLOADVAR"}, {31, "GSTOREVAR"}, {32, "GADD"}, {33, "PGSET"}, {34, "PGCLR"}, {35, "PGTEST"},
    {36, "PGRESET"}, {37, "PGCMPEQ"}, {38, "PGCMPEQNODUP"}, {42, "EDREPLACE"}, {43, "EDREPLACEFILL"},
    {44, "EDINSERT"}, {45, "EDDELETE"}, {46, "EDCOPY"}, {49, "STARTCOUNT"}, {50, "CLRCOUNT"}, {51, "DROP"},
    {52, "DROPQ"}, {53, "SETDROP"}, {54, "CLRDROP"}, {55, "LOG"}, {56, "LOGR"}, {57, "OPEN"}, {58, "CLOSE"},
    {59, "CANCEL"}, {60, "FLUSH"}, {61, "IFOPEN"}, {62, "SKIP"}, {63, "CALL"}, {64, "JUMP"}, {65, "IFTHEN"},
    {67, "LEX"}, {68, "LEXREGION"}, {70, "MODINSERT"}, {71, "MODREMOVE"}, {72, "MODSCOPE"}, {73, "STRALLOC"},
    {74, "STRFREE"}, {75, "STRCAT"}, {76, "STRLOAD"}, {77, "STRTOD"}, {78, "STRTOX"}, {79, "STRFMTX"},
    {80, "STRFMTD"}, {81, "STRGET"}, {82, "STRSET"}, {83, "STRLEN"}, {84, "STRTRUNK"}, {85, "STRSUBSTR"},
    {86, "DRULE_ALLOC"}, {87, "DRULE_SOURCE_IP"}, {88, "DRULE_SOURCE_IP_MASK"}, {89, "DRULE_DEST_IP"},
    {90, "DRULE_DEST_IP_MASK"}, {91, "DRULE_SOURCE_PORTS"}, {92, "DRULE_DEST_PORTS"}, {93, "DRULE_PROTO"},
    {94, "DRULE_TIMEOUT"}, {95, "DRULE_INCOMING"}, {96, "DRULE_ADD"}, {97, "SOURCE_PORT"}, {98, "DEST_PORT"},
    {99, "SOURCE_IP"}, {100, "DEST_IP"}, {101, "CONN_PROTO"}, {102, "PACKET_IP_PROTO"},
    {103, "PACKET_INTERFACE"}, {104, "PACKET_IP_HEADER_LEN"}, {105, "PACKET_TRANSPORT_HEADER_LEN"},
    {106, "PACKET_TRANSPORT_DATA_LEN"}, {107, "PACKET_TRANSPORT_HEADER_LEX"}, {108, "PACKET_IP_HEADER_LEX"},
    {109, "PACKET_DEBUG"}, {110, "SIGNAL"}, {111, "DEBUG"}, {112, "DUMP"}, {113, "OFFSET"}, {114, "TABLE_GET"},
    {115, "TABLE_SET"}, {116, "TABLE_FIND"}, {117, "TABLE_FIRST"}, {118, "TABLE_NEXT"}, {119, "TABLE_ENDFOR"},
    {120, "LOR"}, {121, "LAND"}, {122, "LNOT"}, {130, "!EQ"}, {131, "!MASK"}, {133, "!GT"}, {134, "!LT"},
    {135, "!UGT"}, {136, "!ULT"}, {137, "!MGT"}, {138, "!MLT"}, {163, "!PGTEST"}, {165, "!PGCMPEQ"},
    {166, "!PGCMPEQNODUP"}, {189, "!IFOPEN"},
};

// The dispatch watched: every opcode that runs is noted before its own handler is called.
qvx_opfn g_real[QVX_NOPTAB];
qvx_opfn g_spy[QVX_NOPTAB];
std::set<uint16_t> g_ran;

int spy(qvx_ctx* ctx, const qvx_insn* in)
{
    uint16_t op = in->op.get() & 0xFF;
    g_ran.insert(op);
    return g_real[op](ctx, in);
}

std::vector<drule>& added_rules()
{
    static std::vector<drule> v;
    return v;
}

int record_drule(qvx_ctx*, void* rule)
{
    added_rules().push_back(*static_cast<drule*>(rule));
    return 0;
}

core_pkt g_pkt;

class VmTable : public ::testing::Test {
protected:
    void SetUp() override
    {
        qvx_init();
        qvx_services_g = {};
        qvx_services_g.log_action = qvx_test_log_action;
        qvx_services_g.drule_add = record_drule;
        qvx_test_log().clear();
        qvx_opfn const* real = qvx_optab_of(nullptr);
        for (unsigned i = 0; i < QVX_NOPTAB; ++i) {
            g_real[i] = real[i];
            g_spy[i] = spy;
        }
        qvx_optab_test = g_spy;
    }
    void TearDown() override
    {
        qvx_optab_test = nullptr;
        qvx_services_g = {};
        qvx_exit();
    }
};

using regs = std::vector<std::pair<unsigned, uint32_t>>;
using logs = std::vector<std::pair<int, std::string>>;

// A row. Direct rows run `code` as one program over a scan module whose data is "ABCD" at stream
// position 1000 (the context position and r1) with "xyz" before it in the look-back; stream rows take
// `code` as the filter's rules and run `input` through a connection whole, at every split and in
// 1-byte chunks, all of which must agree.
struct vm_row {
    const char* name;
    std::vector<uint16_t> ops; // the opcodes the row proves
    std::string code;
    regs want_regs = {};       // 0-7 the filter's registers, 8-15 the connection's
    int rc = QVX_R_BREAK;      // a program ends with BREAK; a stream's first non-zero chunk result
    logs want_logs = {};       // (status, or the action when the status is 0; note)
    int cond = -1;             // the condition flag after a direct run; -1 not tested
    bool stream = false;
    std::string input = "";
    std::string out = "";      // stream rows with rc 0: what leaves the stack
    std::string extra = "";    // inside the connection type: subs, typedefs, init programs
    std::string filter_attrs = "";
    void (*setup)(qvx_conn&) = nullptr;
    void (*check)(qvx_conn&) = nullptr;
    std::function<void(qvx_image&)> patch = nullptr; // assembles over the compiled program
    std::string more_filters = "";                   // filters after filter 12 in the same set
};

std::string vm_doc(const vm_row& r)
{
    return "<fset>\n<SystemSetting name=\"agentPort\" value=\"4118\"/>\n"
           "<conType ctype=\"7\" tcp=\"1\" port=\"80\" name=\"web\">\n<event name=\"t\"/>\n"
           "<var name=\"web:hits\" scope=\"connection\"/>\n<var name=\"web:g\" scope=\"global\"/>\n" +
           r.extra + "</conType>\n<conType ctype=\"8\" tcp=\"1\" dynamic_port=\"data\" qvm_id=\"9\" name=\"data\"/>\n" +
           "<filter id=\"12\" ctype=\"7\" name=\"f12\"" + r.filter_attrs + ">\n" +
           (r.stream ? r.code : "<rule event=\"t\">" + r.code + "</rule>") + "\n</filter>\n" + r.more_filters + "</fset>\n";
}

struct stream_result {
    int rc = 0;
    std::string out;
    logs logged;
    uint32_t cregs[8] = {};
    bool operator==(const stream_result& o) const
    {
        return rc == o.rc && (rc || out == o.out) && logged == o.logged && std::equal(cregs, cregs + 8, o.cregs);
    }
};

logs logged_now()
{
    logs l;
    for (const qvx_logged& e : qvx_test_log())
        l.emplace_back(e.status ? e.status : e.action, e.note);
    return l;
}

stream_result run_stream(qvx_image& img, const vm_row& r, const std::vector<size_t>& cuts, bool last)
{
    qvx_test_log().clear();
    qvx_conn conn(img);
    if (r.setup)
        r.setup(conn);
    stream_result s;
    size_t at = 0;
    std::vector<size_t> ends = cuts;
    ends.push_back(r.input.size());
    for (size_t end : ends) {
        std::string chunk = r.input.substr(at, end - at); // a buffer of its own, as a segment would be
        int rc = qvx_process(&conn.ctx, reinterpret_cast<const uint8_t*>(chunk.data()), uint32_t(chunk.size()));
        if (rc == 0)
            for (qvx_outpiece* p = &conn.ctx.out_first; p; p = p->next)
                s.out.append(reinterpret_cast<const char*>(p->data), p->len);
        qvx_docleanup(&conn.ctx);
        conn.ctx.flags &= ~QVX_CF_STARTED;
        at = end;
        if (rc) {
            s.rc = rc;
            break;
        }
    }
    s.logged = logged_now();
    std::copy(conn.cs->regs, conn.cs->regs + 8, s.cregs);
    s.cregs[1] = s.cregs[2] = 0; // the time and the chunk count
    if (last && r.check)
        r.check(conn);
    return s;
}

std::string describe(const stream_result& s)
{
    std::string d = "rc=" + std::to_string(s.rc) + " out=[" + s.out + "]";
    for (const auto& l : s.logged)
        d += " log(" + std::to_string(l.first) + "," + l.second + ")";
    return d;
}

// The rows that the compare instructions share: D, S and whether the comparison holds.
struct cmp_case {
    const char* word;
    uint16_t op;
    uint32_t d, s;
    bool holds;
};

std::vector<vm_row> compare_rows()
{
    const cmp_case cases[] = {
        {"eq", 2, 5, 5, true},
        {"eq", 2, 5, 6, false},
        {"!eq", 130, 5, 5, false},
        {"!eq", 130, 5, 6, true},
        {"mask", 3, 7, 5, true},
        {"mask", 3, 4, 5, false},
        {"mask", 3, 4, 0, true},
        {"!mask", 131, 4, 5, true},
        {"!mask", 131, 7, 0, false},
        {"gt", 5, 1, 0xFFFFFFFF, true},
        {"gt", 5, 0x80000000, 0, false},
        {"gt", 5, 5, 5, false},
        {"!gt", 133, 1, 0xFFFFFFFF, false},
        {"!gt", 133, 5, 5, true},
        {"lt", 6, 0xFFFFFFFF, 1, true},
        {"lt", 6, 5, 5, false},
        {"!lt", 134, 0xFFFFFFFF, 1, false},
        {"!lt", 134, 5, 5, true},
        {"ugt", 7, 1, 0xFFFFFFFF, false},
        {"ugt", 7, 0x80000000, 0, true},
        {"!ugt", 135, 1, 0xFFFFFFFF, true},
        {"!ugt", 135, 0xFFFFFFFF, 1, false},
        {"ult", 8, 1, 0xFFFFFFFF, true},
        {"ult", 8, 5, 5, false},
        {"!ult", 136, 1, 0xFFFFFFFF, false},
        {"!ult", 136, 5, 5, true},
        {"mgt", 9, 1, 0xFFFFFFFF, true}, // the difference is 2
        {"mgt", 9, 0x80000000, 0, false},
        {"mgt", 9, 5, 5, false},
        {"!mgt", 137, 1, 0xFFFFFFFF, false},
        {"!mgt", 137, 5, 5, true},
        {"mlt", 10, 0xFFFFFFFF, 1, true},
        {"mlt", 10, 0, 0x80000000, true}, // the difference 0x80000000 is below 0
        {"mlt", 10, 5, 5, false},
        {"!mlt", 138, 0xFFFFFFFF, 1, false},
        {"!mlt", 138, 5, 5, true},
    };
    static std::vector<std::string> names;
    names.clear();
    names.reserve(sizeof cases / sizeof cases[0] * 2);
    std::vector<vm_row> rows;
    for (const cmp_case& c : cases) {
        // Once with S immediate, once from a register (mode bit 11): one compiled program whose
        // compare and operands are set for the case.
        for (bool reg : {false, true}) {
            names.push_back(std::string(c.word) + " " + std::to_string(c.d) + " " + std::to_string(c.s) +
                            (reg ? " (register)" : ""));
            rows.push_back({.name = names.back().c_str(),
                            .ops = {c.op, 21},
                            .code = reg ? "loadimm r2 0\nloadimm r4 0\neq r2 r4\nloadimm r3 1"
                                        : "loadimm r2 0\nloadimm r4 0\neq r2 0\nloadimm r3 1",
                            .want_regs = {{3, c.holds ? 1u : 0u}},
                            .cond = c.holds ? 0 : 1,
                            .patch = [c, reg](qvx_image& img) {
                                qvx_insn* in = img.insns() + img.event_code();
                                ASSERT_EQ(in[2].op.get(), QVX_OP_EQ);
                                in[0].operand = c.d;
                                in[1].operand = c.s;
                                in[2].op = c.op;
                                if (!reg)
                                    in[2].operand = c.s;
                            }});
        }
    }
    return rows;
}

// Rows over a region: "<" opens it, and the edit runs at ">" before the region closes.
const std::string region = "<rule pat=\"&lt;\">open 0</rule>";

std::string edit(const std::string& e)
{
    return region + "<rule pat=\"&gt;\">" + e + "\nclose 0</rule>";
}

void at_bottom(qvx_conn& c)
{
    c.ctx.cur = c.cs->fwd.bottom;
}

void with_pkt(qvx_conn& c)
{
    g_pkt = {};
    g_pkt.__parsed.ip_proto = 17;
    g_pkt.__parsed.trans_hdr_type = 17;
    g_pkt.__parsed.net_hdr_type = 0x0800;
    g_pkt.__parsed.net_hdr_len = 20;
    g_pkt.__parsed.trans_hdr_len = 8;
    g_pkt.__parsed.payload_len = 100;
    const uint8_t ip[20] = {0x45, 0, 0, 128, 0, 1, 0x40, 0, 50, 17, 0, 0, 198, 18, 0, 1, 198, 18, 0, 2};
    std::memcpy(g_pkt.__cache.net.bytes, ip, sizeof ip);
    const uint8_t udp[8] = {0x1F, 0x90, 0x00, 0x35, 0, 108, 0, 0};
    std::memcpy(g_pkt.__cache.trans.ip_transport, udp, sizeof udp);
    c.ctx.pkt = &g_pkt;
    c.ctx.ifnum = 3;
    c.ctx.cur = c.cs->fwd.bottom;
}

void conn_id(qvx_conn& c)
{
    c.cs->id.src_ip = 0xC6120001;
    c.cs->id.dst_ip = 0xC6120002;
    c.cs->id.src_port = 40000;
    c.cs->id.dst_port = 80;
    c.cs->id.proto = 6;
}

uint32_t kind_at(qvx_conn& c, unsigned depth)
{
    qvx_mod* m = c.cs->fwd.bottom;
    for (unsigned i = 0; i < depth && m; ++i)
        m = m->up;
    return m ? m->kind : 99;
}

// Each ends in a scan for a byte the data does not hold: it waits for more.
const std::string lex_types = "<type name=\"t:a\"><byte/><exec>loadimm c0 1</exec><bytescan byte=\"0\"/></type>\n"
                              "<type name=\"t:b\"><byte/><exec>load c0 r3\nadd c4 1</exec><bytescan byte=\"0\"/>"
                              "</type>\n";

int feed(qvx_conn& c, const char* s)
{
    c.ctx.cur = nullptr;
    qvx_docleanup(&c.ctx);
    c.ctx.flags &= ~QVX_CF_STARTED;
    return qvx_process(&c.ctx, reinterpret_cast<const uint8_t*>(s), uint32_t(strlen(s)));
}

// Flow.
std::vector<vm_row> flow_rows()
{
    return {
        {.name = "NOP and IFTHEN: a holding compare runs the branch", .ops = {0, 65},
         .code = "loadimm r2 5\n<if>eq r2 5<then/>add r2 1</if>", .want_regs = {{2, 6}}},
        {.name = "IFTHEN: a failed compare jumps over the branch", .ops = {65},
         .code = "loadimm r2 4\n<if>eq r2 5<then/>add r2 1</if>", .want_regs = {{2, 4}}},
        {.name = "BREAK ends the program", .ops = {1}, .code = "loadimm r2 1\nbreak\nloadimm r2 2",
         .want_regs = {{2, 1}}},
        {.name = "JUMP", .ops = {64}, .code = "jump 2\nloadimm r2 1\nloadimm r3 1", .want_regs = {{2, 0}, {3, 1}}},
        {.name = "CALL runs the sub and comes back", .ops = {63}, .code = "call s\nloadimm r5 1",
         .want_regs = {{4, 9}, {5, 1}}, .extra = "<sub name=\"s\">loadimm r4 9</sub>\n"},
        {.name = "SKIP ends with 2 and sets the skip position", .ops = {62}, .code = "skip 3\nloadimm r2 1",
         .want_regs = {{2, 0}}, .rc = QVX_R_SKIP,
         .check = [](qvx_conn& c) { EXPECT_EQ(c.cs->fwd.skip_pos, 1003u); }},
    };
}

// Arithmetic and loads of immediates.
std::vector<vm_row> arithmetic_rows()
{
    return {
        {.name = "AND", .ops = {4}, .code = "loadimm r2 0xF0F0\nand r2 0x3C3C", .want_regs = {{2, 0x3030}}},
        {.name = "ADD wraps", .ops = {11}, .code = "loadimm r2 0xFFFFFFFF\nadd r2 2", .want_regs = {{2, 1}}},
        {.name = "XOR", .ops = {12}, .code = "loadimm r2 0xFF00FF00\nxor r2 0x0FF00FF0",
         .want_regs = {{2, 0xF0F0F0F0}}},
        {.name = "SUB wraps", .ops = {13}, .code = "loadimm r2 1\nsub r2 2", .want_regs = {{2, 0xFFFFFFFF}}},
        {.name = "SUB from a register", .ops = {13}, .code = "loadimm r4 3\nloadimm r2 10\nsub r2 r4",
         .want_regs = {{2, 7}}},
        {.name = "OR", .ops = {14}, .code = "loadimm r2 0xF000\nor r2 0x000F", .want_regs = {{2, 0xF00F}}},
        {.name = "MUL 3 x 5", .ops = {15}, .code = "loadimm r2 3\nmul r2 5", .want_regs = {{2, 15}}},
        {.name = "MUL 3 x 5 from a register", .ops = {15}, .code = "loadimm r4 5\nloadimm r2 3\nmul r2 r4",
         .want_regs = {{2, 15}, {4, 5}}},
        // 0x10001 x 0x10000 = 0x1_0001_0000: the carry into bit 32 is lost.
        {.name = "MUL keeps the low 32 bits", .ops = {15}, .code = "loadimm r2 0x10001\nmul r2 0x10000",
         .want_regs = {{2, 0x10000}}},
        {.name = "DIV unsigned", .ops = {16}, .code = "loadimm r2 0xFFFFFFFE\ndiv r2 2", .want_regs = {{2, 0x7FFFFFFF}}},
        {.name = "DIV by 0 is a run-time error, D unchanged", .ops = {16}, .code = "loadimm r2 7\ndiv r2 0\nloadimm r3 1",
         .want_regs = {{2, 7}, {3, 0}}, .rc = QVX_E_RUNTIME, .want_logs = {{QVX_E_RUNTIME, "runtime-err"}}},
        {.name = "MOD", .ops = {17}, .code = "loadimm r2 7\nmod r2 3", .want_regs = {{2, 1}}},
        {.name = "MOD by 0", .ops = {17}, .code = "loadimm r2 7\nmod r2 0", .want_regs = {{2, 7}},
         .rc = QVX_E_RUNTIME, .want_logs = {{QVX_E_RUNTIME, "runtime-err"}}},
        {.name = "SHIFTL by 33 shifts by 1", .ops = {18}, .code = "loadimm r2 3\nshiftl r2 33", .want_regs = {{2, 6}}},
        {.name = "SHIFTR is logical", .ops = {19}, .code = "loadimm r2 0x80000000\nshiftr r2 31",
         .want_regs = {{2, 1}}},
        {.name = "LOADIMM into a connection register", .ops = {21}, .code = "loadimm c0 3\nadd c0 c0",
         .want_regs = {{8, 6}}},
        {.name = "LOADIMMH keeps the low half", .ops = {22}, .code = "loadimm r2 0xABCD5678\nloadimmh r2 0x1234",
         .want_regs = {{2, 0x12345678}}},
    };
}

// Stream loads: "xyz" | "ABCD" at 1000.
std::vector<vm_row> load_rows()
{
    return {
        {.name = "LOAD1 in the data", .ops = {23}, .code = "load1 r2 2", .want_regs = {{2, 'C'}}},
        {.name = "LOAD1 from the look-back", .ops = {23}, .code = "load1 r2 -3", .want_regs = {{2, 'x'}}},
        {.name = "LOAD1 before the look-back fails", .ops = {23}, .code = "load1 r2 -4",
         .want_regs = {{2, 0xFFFFFFFF}}},
        {.name = "LOAD1 past the data fails", .ops = {23}, .code = "load1 r2 4", .want_regs = {{2, 0xFFFFFFFF}}},
        {.name = "LOAD2BE", .ops = {24}, .code = "loadbe r2 2 0", .want_regs = {{2, 0x4142}}},
        {.name = "LOAD2BE straddles the look-back", .ops = {24}, .code = "loadbe r2 2 -1",
         .want_regs = {{2, 'z' << 8 | 'A'}}},
        {.name = "LOAD2LE", .ops = {25}, .code = "loadle r2 2 0", .want_regs = {{2, 0x4241}}},
        {.name = "LOAD2LE with one byte left fails", .ops = {25}, .code = "loadle r2 2 3",
         .want_regs = {{2, 0xFFFFFFFF}}},
        {.name = "LOAD4BE", .ops = {26}, .code = "loadbe r2 4 0", .want_regs = {{2, 0x41424344}}},
        {.name = "LOAD4BE straddles the look-back", .ops = {26}, .code = "loadbe r2 4 -2",
         .want_regs = {{2, 0x797A4142}}},
        {.name = "LOAD4BE with three bytes left fails", .ops = {26}, .code = "loadbe r2 4 1",
         .want_regs = {{2, 0xFFFFFFFF}}},
        {.name = "LOAD4LE", .ops = {27}, .code = "loadle r2 4 0", .want_regs = {{2, 0x44434241}}},
    };
}

// Gives the last instruction of the event program with opcode `op` the variable tag `tag`.
void retag(qvx_image& img, uint16_t op, uint32_t tag)
{
    qvx_insn* in = img.insns() + img.event_code();
    qvx_insn* last = nullptr;
    for (unsigned i = 0; i < 64 && in[i].op.get() != QVX_OP_BREAK; ++i)
        if (in[i].op.get() == op)
            last = &in[i];
    ASSERT_NE(last, nullptr);
    last->operand = tag << 16 | (last->operand.get() & 0xFFFF);
}

// Variables.
std::vector<vm_row> variable_rows()
{
    return {
        {.name = "STOREVAR then LOADVAR", .ops = {28, 29},
         .code = "loadimm r2 7\nstorevar r2 web:hits\nloadvar r4 web:hits", .want_regs = {{4, 7}}},
        {.name = "GSTOREVAR, GADD, GLOADVAR", .ops = {30, 31, 32},
         .code = "loadimm r2 5\ngstorevar r2 web:g\nloadimm r2 3\ngadd r2 web:g\ngloadvar r3 web:g",
         .want_regs = {{2, 3}, {3, 8}}},
        {.name = "GADD wraps", .ops = {32},
         .code = "loadimm r2 0xFFFFFFFF\ngstorevar r2 web:g\nloadimm r2 2\ngadd r2 web:g\ngloadvar r3 web:g",
         .want_regs = {{2, 2}, {3, 1}}},
        // The connection's tag list holds only tag 1: tag 2 is not in it and the instruction does nothing.
        {.name = "LOADVAR of a tag not in the list leaves D", .ops = {28, 29},
         .code = "loadimm r2 7\nstorevar r2 web:hits\nloadimm r4 9\nloadvar r4 web:hits\nloadimm r3 1",
         .want_regs = {{3, 1}, {4, 9}}, .patch = [](qvx_image& img) { retag(img, QVX_OP_LOADVAR, 2); }},
        {.name = "STOREVAR of a tag not in the list writes nothing", .ops = {28, 29},
         .code = "loadimm r2 7\nstorevar r2 web:hits\nloadimm r2 5\nstorevar r2 web:hits\nloadvar r4 web:hits\n"
                 "loadimm r3 1",
         .want_regs = {{3, 1}, {4, 7}}, .patch = [](qvx_image& img) { retag(img, QVX_OP_STOREVAR, 2); }},
    };
}

// Page flags.
std::vector<vm_row> page_rows()
{
    return {
        {.name = "PGSET 3 and 35 count one page", .ops = {33, 37}, .code = "pgset 3\npgset 35\npgcnteq 1\nloadimm r3 1",
         .want_regs = {{3, 1}}},
        {.name = "PGSET 3 twice marks a duplicate", .ops = {33, 38},
         .code = "pgset 3\npgset 3\npgcnteqx 1\nloadimm r3 1", .want_regs = {{3, 0}}},
        {.name = "!PGCMPEQNODUP holds on the duplicate", .ops = {166},
         .code = "pgset 3\npgset 3\n!pgcnteqx 1\nloadimm r3 1", .want_regs = {{3, 1}}},
        {.name = "PGSET 35 after PGSET 3 marks a duplicate", .ops = {33, 38},
         .code = "pgset 3\npgset 35\npgcnteqx 1\nloadimm r3 1", .want_regs = {{3, 0}}},
        // Each compare resets set, count and mark: the second compare sees 0 pages and no duplicate.
        {.name = "PGCMPEQNODUP on a duplicate resets the pages", .ops = {38, 166},
         .code = "pgset 3\npgset 3\n!pgcnteqx 1\npgcnteqx 0\nloadimm r3 1\n!pgtest 3\nloadimm r4 1",
         .want_regs = {{3, 1}, {4, 1}}},
        {.name = "PGCMPEQNODUP that holds resets the pages", .ops = {38},
         .code = "pgset 1\npgset 2\npgcnteqx 2\npgcnteqx 0\nloadimm r3 1\n!pgtest 2\nloadimm r4 1",
         .want_regs = {{3, 1}, {4, 1}}},
        {.name = "PGCMPEQNODUP without a duplicate", .ops = {38}, .code = "pgset 1\npgset 2\npgcnteqx 2\nloadimm r3 1",
         .want_regs = {{3, 1}}},
        {.name = "!PGCMPEQ fails on an equal count", .ops = {165}, .code = "pgset 1\npgcntne 1\nloadimm r3 1",
         .want_regs = {{3, 0}}},
        {.name = "!PGCMPEQ holds on another count", .ops = {165}, .code = "pgset 1\npgcntne 2\nloadimm r3 1",
         .want_regs = {{3, 1}}},
        {.name = "a page compare resets the pages", .ops = {37}, .code = "pgset 3\npgcnteq 1\npgcnteq 0\nloadimm r3 1",
         .want_regs = {{3, 1}}},
        {.name = "PGCLR uncounts only a set flag", .ops = {34},
         .code = "pgset 1\npgset 2\npgclr 1\npgclr 5\npgcnteq 1\nloadimm r3 1", .want_regs = {{3, 1}}},
        {.name = "PGTEST set and clear flags; the condition stays", .ops = {35},
         .code = "pgset 7\npgtest 7\nloadimm r3 1\nloadimm r2 0\neq r2 0\npgtest 8\nloadimm r4 1",
         .want_regs = {{3, 1}, {4, 0}}, .cond = 0},
        {.name = "!PGTEST", .ops = {163}, .code = "pgset 7\n!pgtest 8\nloadimm r3 1\n!pgtest 7\nloadimm r4 1",
         .want_regs = {{3, 1}, {4, 0}}},
        {.name = "PGRESET clears flags, count and duplicate", .ops = {36},
         .code = "pgset 1\npgset 1\npgreset\npgcnteqx 0\nloadimm r3 1", .want_regs = {{3, 1}}},
        {.name = "PGCMPEQ 255 takes the filter's expected page count", .ops = {37},
         .code = "pg\npg\npgall\nloadimm r3 1", .want_regs = {{3, 1}}},
    };
}

// Logic stack.
std::vector<vm_row> logic_rows()
{
    return {
        {.name = "LNOT on a fresh context", .ops = {122}, .code = "lnot", .cond = 1,
         .check = [](qvx_conn& c) { EXPECT_EQ(c.ctx.flags >> 32, 1u); }},
        {.name = "LNOT then LAND yields 0", .ops = {121}, .code = "lnot\nland", .cond = 0,
         .check = [](qvx_conn& c) { EXPECT_EQ(c.ctx.flags >> 32, 0u); }},
        {.name = "LOR keeps the condition and pushes the disjunction", .ops = {120}, .code = "lnot\nlor", .cond = 1,
         .check = [](qvx_conn& c) { EXPECT_EQ(c.ctx.flags >> 32, 1u); }},
        {.name = "LOR then LNOT", .ops = {120, 122}, .code = "lnot\nlor\nlnot", .cond = 0},
        // Preset stacks (top at bit 0): two bits become one, so a LOR or LAND that does nothing leaves
        // another stack, and LAND another condition flag.
        {.name = "LOR 0 over 1 pushes 1 and leaves the condition", .ops = {120}, .code = "lor", .cond = 1,
         .setup = [](qvx_conn& c) { c.ctx.flags |= uint64_t(0b10) << 32 | QVX_CF_COND; },
         .check = [](qvx_conn& c) { EXPECT_EQ(c.ctx.flags >> 32, 1u); }},
        {.name = "LOR 1 over 1 pushes 1", .ops = {120}, .code = "lor", .cond = 0,
         .setup = [](qvx_conn& c) { c.ctx.flags = (c.ctx.flags & ~QVX_CF_COND) | uint64_t(0b11) << 32; },
         .check = [](qvx_conn& c) { EXPECT_EQ(c.ctx.flags >> 32, 1u); }},
        {.name = "LAND 1 over 1 pushes 1 and sets the condition", .ops = {121}, .code = "land", .cond = 1,
         .setup = [](qvx_conn& c) { c.ctx.flags = (c.ctx.flags & ~QVX_CF_COND) | uint64_t(0b11) << 32; },
         .check = [](qvx_conn& c) { EXPECT_EQ(c.ctx.flags >> 32, 1u); }},
        {.name = "LAND 1 over 0 pushes 0 and clears the condition", .ops = {121}, .code = "land", .cond = 0,
         .setup = [](qvx_conn& c) { c.ctx.flags |= uint64_t(0b01) << 32 | QVX_CF_COND; },
         .check = [](qvx_conn& c) { EXPECT_EQ(c.ctx.flags >> 32, 0u); }},
    };
}

// Strings.
std::vector<vm_row> string_rows()
{
    return {
        {.name = "STRALLOC hands out slot 0 first", .ops = {73}, .code = "stralloc r2", .want_regs = {{2, 0x1510FF00}}},
        {.name = "STRLOAD and STRLEN", .ops = {76, 83}, .code = "stralloc r2\nstrload r2 \"hello\"\nstrlen r3 r2",
         .want_regs = {{3, 5}}},
        {.name = "STRFREE makes the slot the next one", .ops = {74}, .code = "stralloc r2\nstralloc r4\nstrfree r2\nstralloc r3",
         .want_regs = {{3, 0x1510FF00}}},
        {.name = "STRFREE of an invalid handle", .ops = {74}, .code = "loadimm r2 5\nstrfree r2\nloadimm r3 1",
         .want_regs = {{3, 1}}, .rc = QVX_E_RUNTIME, .want_logs = {{QVX_E_RUNTIME, "runtime-err"}}},
        {.name = "STRCAT and STRGET", .ops = {75, 81},
         .code = "stralloc r2\nstralloc r4\nstrload r2 \"ab\"\nstrload r4 \"cd\"\nstrcat r2 r4\nstrlen r3 r2\n"
                 "load r5 r2\nstrget r5 3\nload r6 r2\nstrget r6 4",
         .want_regs = {{3, 4}, {5, 'd'}, {6, 0xFFFFFFFF}}},
        {.name = "STRTOD", .ops = {77}, .code = "stralloc r2\nstrload r2 \"  123ab\"\nstrtod r2", .want_regs = {{2, 123}}},
        {.name = "STRTOX", .ops = {78}, .code = "stralloc r2\nstrload r2 \" ff\"\nstrtox r2\nstralloc r3\n"
                                              "strload r3 \"fg\"\nstrtox r3",
         .want_regs = {{2, 255}, {3, 0xFFFFFFFF}}},
        {.name = "STRFMTX", .ops = {79}, .code = "stralloc r2\nstrfmtx r2 0xBEEF\nstrlen r3 r2\nload r4 r2\nstrget r4 4",
         .want_regs = {{3, 8}, {4, 'b'}}},
        {.name = "STRFMTD", .ops = {80}, .code = "stralloc r2\nstrfmtd r2 -5\nstrlen r3 r2\nload r4 r2\nstrget r4 0",
         .want_regs = {{3, 2}, {4, '-'}}},
        {.name = "STRSET", .ops = {82}, .code = "stralloc r2\nstrload r2 \"ab\"\nstrset r2 1 122\nload r4 r2\nstrget r4 1",
         .want_regs = {{4, 'z'}}},
        {.name = "STRTRUNK cuts and pads to 31", .ops = {84},
         .code = "stralloc r2\nstrload r2 \"hello\"\nstrtrunk r2 2\nstrlen r3 r2\nstrtrunk r2 40\nstrlen r4 r2",
         .want_regs = {{3, 2}, {4, 31}}},
        {.name = "STRSUBSTR", .ops = {85},
         .code = "stralloc r2\nstrload r2 \"hello\"\nstrsubstr r2 1 3\nstrlen r3 r2\nload r4 r2\nstrget r4 0",
         .want_regs = {{3, 3}, {4, 'e'}}},
    };
}

// Actions.
std::vector<vm_row> action_rows()
{
    return {
        {.name = "DROP logs under the filter's drop log and drops", .ops = {51}, .code = "drop \"x\"\nloadimm r3 1",
         .want_regs = {{3, 0}}, .rc = QVX_R_DROP, .want_logs = {{2, "x"}}, .filter_attrs = " log=\"drop\""},
        {.name = "DROP of a passive filter goes on", .ops = {51}, .code = "drop \"x\"\nloadimm r3 1",
         .want_regs = {{3, 1}}, .filter_attrs = " log=\"passive\""},
        {.name = "DROP of a passive filter under detect-only drops", .ops = {51}, .code = "drop \"x\"\nloadimm r3 1",
         .want_regs = {{3, 0}}, .rc = QVX_R_DROP, .filter_attrs = " log=\"passive\"",
         .setup = [](qvx_conn& c) { c.ctx.detect_only = 1; }},
        {.name = "DROPQ drops without the log", .ops = {52}, .code = "dropq \"x\"", .rc = QVX_R_DROP,
         .filter_attrs = " log=\"drop\""},
        {.name = "SETDROP makes a drop pending", .ops = {53}, .code = "setdrop \"n\"",
         .check = [](qvx_conn& c) {
             EXPECT_EQ(c.ctx.pending.action, 2);
             const char* n = c.ctx.pending.note;
             ASSERT_NE(n, nullptr);
             EXPECT_EQ(std::string(n, c.ctx.pending.note_len ? c.ctx.pending.note_len : strlen(n)), "n");
         }},
        {.name = "CLRDROP cancels the filter's own pending drop", .ops = {53, 54}, .code = "setdrop \"n\"\nclrdrop",
         .check = [](qvx_conn& c) { EXPECT_EQ(c.ctx.pending.action, 0); }},
        // Filter 12 sets the drop at "bad"; filter 13's SETDROP at "one" finds it pending and its CLRDROP
        // leaves it. Where "bad" and "one" fall in different chunks the drop comes at the first's end.
        {.name = "SETDROP and CLRDROP of a second filter leave the first filter's drop", .ops = {53, 54},
         .code = "<rule pat=\"bad\">setdrop \"n\"</rule>", .rc = QVX_R_DROP, .want_logs = {{2, "n"}}, .stream = true,
         .input = "a bad one",
         .more_filters = "<filter id=\"13\" ctype=\"7\" name=\"f13\">\n<rule pat=\"one\">setdrop \"m\"\nclrdrop</rule>\n"
                         "</filter>\n"},
        {.name = "a pending drop drops the chunk at its end", .ops = {53}, .code = "<rule pat=\"bad\">setdrop \"n\"</rule>",
         .rc = QVX_R_DROP, .want_logs = {{2, "n"}}, .stream = true, .input = "a bad one"},
        {.name = "LOG", .ops = {55}, .code = "log \"hi\"", .want_logs = {{6, "hi"}}},
        {.name = "LOGR with the register's text", .ops = {56}, .code = "stralloc r2\nstrload r2 \"reg\"\nlogr r2",
         .want_logs = {{6, "reg"}}},
        {.name = "LOGR of an empty register logs no text", .ops = {56}, .code = "stralloc r2\nlogr r2",
         .want_logs = {{6, ""}}},
        {.name = "STARTCOUNT queues the counter's record", .ops = {49},
         .code = "<rule pat=\"ab\">startcount 4\nlog \"a\"</rule><counter pat=\"ef\">log \"c\"</counter>",
         .rc = 0, .want_logs = {{6, "a"}, {6, "c"}, {6, "a"}}, .stream = true, .input = "abcdef abcdxx",
         .out = "abcdef abcdxx"},
        {.name = "CLRCOUNT takes the pending counter away", .ops = {49, 50},
         .code = "<rule pat=\"ab\">startcount 10\nlog \"a\"</rule><counter>log \"c\"</counter><rule pat=\"cd\">clrcount</rule>",
         .rc = 0, .want_logs = {{6, "a"}}, .stream = true, .input = "abcd" + std::string(20, '.'),
         .out = "abcd" + std::string(20, '.')},
        {.name = "without CLRCOUNT the counter fires", .ops = {49},
         .code = "<rule pat=\"ab\">startcount 10\nlog \"a\"</rule><counter>log \"c\"</counter>",
         .rc = 0, .want_logs = {{6, "a"}, {6, "c"}}, .stream = true, .input = "abxx" + std::string(20, '.'),
         .out = "abxx" + std::string(20, '.')},
        {.name = "SIGNAL runs the event's rule", .ops = {110},
         .code = "<rule pat=\"go\">signal t</rule><rule event=\"t\">log \"ev\"</rule>", .rc = 0,
         .want_logs = {{6, "ev"}}, .stream = true, .input = "go", .out = "go"},
        {.name = "DEBUG on and DUMP", .ops = {111, 112}, .code = "debug 1\ndump \"d\"", .want_logs = {{-103, "d"}},
         .check = [](qvx_conn& c) { EXPECT_TRUE(c.cs->flags & QVX_CS_DEBUG); }},
        {.name = "DUMP without the debug bit does nothing", .ops = {111, 112}, .code = "debug 1\ndebug 0\ndump \"d\"",
         .check = [](qvx_conn& c) { EXPECT_FALSE(c.cs->flags & QVX_CS_DEBUG); }},
        {.name = "OFFSET inside the window", .ops = {113}, .code = "offset 2",
         .check = [](qvx_conn& c) { EXPECT_EQ(c.ctx.pos, 1002u); }},
        {.name = "OFFSET to the window end is ignored", .ops = {113}, .code = "offset 4",
         .check = [](qvx_conn& c) { EXPECT_EQ(c.ctx.pos, 1000u); }},
        {.name = "OFFSET before the window is ignored", .ops = {113}, .code = "offset -1",
         .check = [](qvx_conn& c) { EXPECT_EQ(c.ctx.pos, 1000u); }},
    };
}

// Regions and edits over "xx<hello world>yy": "<" opens, ">" (r1 = 14) edits at r1 + 1 + offset.
std::vector<vm_row> region_rows()
{
    return {
        {.name = "EDREPLACE", .ops = {57, 58, 42}, .code = edit("replace \"J\" -12"), .rc = 0, .stream = true,
         .input = "xx<hello world>yy", .out = "xx<Jello world>yy"},
        {.name = "EDINSERT", .ops = {44}, .code = edit("insert \"HEY\" -12"), .rc = 0, .stream = true,
         .input = "xx<hello world>yy", .out = "xx<HEYhello world>yy"},
        {.name = "EDDELETE", .ops = {45}, .code = edit("delete 5 -12"), .rc = 0, .stream = true,
         .input = "xx<hello world>yy", .out = "xx< world>yy"},
        {.name = "EDREPLACEFILL to the region's end", .ops = {43}, .code = edit("fill 35 -7"), .rc = 0,
         .stream = true, .input = "xx<hello world>yy", .out = "xx<hello#######yy"},
        {.name = "CANCEL drops the queued edits", .ops = {59},
         .code = region + "<rule pat=\"&gt;\">delete 3 -4\ncancel 0</rule>", .rc = 0, .stream = true,
         .input = "xx<hello world>yy", .out = "xx<hello world>yy"},
        {.name = "FLUSH applies the edits gathered so far", .ops = {60},
         .code = region + "<rule pat=\"w\">replace \"W\" -1\nflush 0</rule><rule pat=\"&gt;\">cancel 0</rule>", .rc = 0,
         .stream = true, .input = "xx<hello world>yy", .out = "xx<hello World>yy"},
        {.name = "IFOPEN and !IFOPEN", .ops = {61, 189},
         .code = region + "<rule pat=\"a\">ifopen 0\nlog \"in\"</rule><rule pat=\"b\">!ifopen 0\nlog \"out\"</rule>"
                          "<rule pat=\"&gt;\">close 0</rule>",
         .rc = 0, .want_logs = {{6, "out"}, {6, "in"}, {6, "out"}}, .stream = true, .input = "a b<a b>a b",
         .out = "a b<a b>a b"},
        {.name = "EDCOPY a stretch of the region", .ops = {46, 56},
         .code = region + "<rule pat=\"&gt;\">stralloc c4\ncopy c4 5 0\nlogr c4\nclose 0</rule>", .rc = 0,
         .want_logs = {{6, "hello"}}, .stream = true, .input = "xx<hello world>yy", .out = "xx<hello world>yy"},
        {.name = "EDCOPY of length 0 copies to the end", .ops = {46},
         .code = region + "<rule pat=\"&gt;\">stralloc c4\ncopy c4 0 6\nlogr c4\nclose 0</rule>", .rc = 0,
         .want_logs = {{6, "world>"}}, .stream = true, .input = "xx<hello world>yy", .out = "xx<hello world>yy"},
    };
}

// Modules: the stack is the default scan module under the top.
std::vector<vm_row> module_rows()
{
    return {
        {.name = "MODINSERT below the current module makes it current", .ops = {70}, .code = "modinsert base64 0",
         .setup = at_bottom,
         .check = [](qvx_conn& c) {
             EXPECT_EQ(kind_at(c, 0), QVX_MK_BASE64);
             EXPECT_EQ(kind_at(c, 1), QVX_MK_SCAN);
             EXPECT_EQ(c.ctx.cur, c.cs->fwd.bottom);
         }},
        {.name = "MODINSERT one up goes below the top", .ops = {70}, .code = "modinsert zed 1", .setup = at_bottom,
         .check = [](qvx_conn& c) {
             EXPECT_EQ(kind_at(c, 0), QVX_MK_SCAN);
             EXPECT_EQ(kind_at(c, 1), QVX_MK_ZED);
             EXPECT_EQ(kind_at(c, 2), QVX_MK_TOP);
         }},
        {.name = "MODREMOVE of the current module", .ops = {70, 71}, .code = "modinsert base64 0\nmodremove 0",
         .setup = at_bottom,
         .check = [](qvx_conn& c) {
             EXPECT_EQ(kind_at(c, 0), QVX_MK_SCAN);
             EXPECT_EQ(kind_at(c, 1), QVX_MK_TOP);
         }},
        {.name = "MODREMOVE of the top does nothing", .ops = {71}, .code = "modremove 1\nloadimm r3 1",
         .want_regs = {{3, 1}}, .setup = at_bottom,
         .check = [](qvx_conn& c) {
             EXPECT_EQ(kind_at(c, 0), QVX_MK_SCAN);
             EXPECT_EQ(kind_at(c, 1), QVX_MK_TOP);
         }},
        {.name = "MODSCOPE up to a module below the top", .ops = {72}, .code = "modinsert base64 1\nmodscope 1\nloadimm r3 1",
         .want_regs = {{3, 1}}, .setup = at_bottom,
         .check = [](qvx_conn& c) { EXPECT_EQ(c.ctx.cur->kind, QVX_MK_BASE64); }},
        {.name = "MODSCOPE 1 from the module just below the top", .ops = {72}, .code = "modscope 1\nloadimm r3 1",
         .want_regs = {{3, 0}}, .rc = -1, .setup = at_bottom},
        {.name = "MODSCOPE off the bottom", .ops = {72}, .code = "modscope -1\nloadimm r3 1", .want_regs = {{3, 0}},
         .rc = -1, .setup = at_bottom},
        {.name = "LEX sets the lex module's next instruction", .ops = {67}, .code = "lex t:b",
         .extra = lex_types + "<fwd>modinsert t:a 0</fwd>\n", .setup = at_bottom,
         .check = [](qvx_conn& c) {
             ASSERT_EQ(kind_at(c, 0), QVX_MK_LEX);
             EXPECT_EQ(feed(c, "xy"), 0);
             EXPECT_EQ(c.cs->regs[0], uint32_t('x')) << "t:b ran";
             EXPECT_EQ(c.cs->regs[4], 1u);
         }},
        {.name = "LEX without a lex module does nothing", .ops = {67}, .code = "lex t:b",
         .extra = lex_types + "<fwd>modinsert t:a 0</fwd>\n",
         .check = [](qvx_conn& c) {
             EXPECT_EQ(feed(c, "xy"), 0);
             EXPECT_EQ(c.cs->regs[0], 1u) << "t:a ran";
         }},
        {.name = "LEXREGION lexes the region's bytes", .ops = {68, 58, 71},
         .code = region + "<rule pat=\"&gt;\">lexregion t:b</rule>", .want_regs = {{8, 'h'}, {12, 1}}, .rc = 0,
         .stream = true, .input = "xx<hello world>yy", .out = "xx<hello world>yy", .extra = lex_types},
        {.name = "PACKET_IP_HEADER_LEX", .ops = {108}, .code = "packet_ip_header_lex t:ip",
         .want_regs = {{8, 0x45}, {9, 50}},
         .extra = "<type name=\"t:ip\"><byte/><exec>load c0 r3</exec><blob len=\"7\"/><byte/><exec>load c1 r3</exec>"
                  "<blob len=\"11\"/><byte/></type>\n",
         .setup = with_pkt},
        {.name = "PACKET_TRANSPORT_HEADER_LEX", .ops = {107}, .code = "packet_transport_header_lex t:tp",
         .want_regs = {{8, 8080}, {9, 53}},
         .extra = "<type name=\"t:tp\"><be/><int2/><exec>load c0 r3</exec><int2/><exec>load c1 r3</exec>"
                  "<blob len=\"4\"/><byte/></type>\n",
         .setup = with_pkt},
    };
}

// Connection and packet values.
std::vector<vm_row> value_rows()
{
    return {
        {.name = "connection values", .ops = {97, 98, 99, 100, 101},
         .code = "connection_source_port r2\nconnection_dest_port r3\nconnection_source_ip r4\n"
                 "connection_dest_ip r5\nconnection_proto r6",
         .want_regs = {{2, 40000}, {3, 80}, {4, 0xC6120001}, {5, 0xC6120002}, {6, 6}}, .setup = conn_id},
        {.name = "packet values", .ops = {102, 103, 104, 105, 106},
         .code = "packet_ip_proto r2\npacket_interface r3\npacket_ip_header_len r4\npacket_transport_header_len r5\n"
                 "packet_transport_data_len r6",
         .want_regs = {{2, 17}, {3, 3}, {4, 20}, {5, 8}, {6, 100}}, .setup = with_pkt},
        {.name = "PACKET_IP_PROTO without a transport header is 256", .ops = {102}, .code = "packet_ip_proto r2",
         .want_regs = {{2, 256}},
         .setup = [](qvx_conn& c) {
             with_pkt(c);
             g_pkt.__parsed.trans_hdr_len = 0;
         }},
        {.name = "PACKET_INTERFACE without an interface", .ops = {103}, .code = "packet_interface r3",
         .want_regs = {{3, 0xFFFFFFFF}},
         .setup = [](qvx_conn& c) {
             with_pkt(c);
             c.ctx.ifnum = -1;
         }},
        {.name = "PACKET_DEBUG sets and clears the capture bit", .ops = {109}, .code = "packet_debug 1",
         .setup = with_pkt, .check = [](qvx_conn&) { EXPECT_TRUE(g_pkt.log_flags & (1ull << 54)); }},
        {.name = "PACKET_DEBUG 0", .ops = {109}, .code = "packet_debug 1\npacket_debug 0", .setup = with_pkt,
         .check = [](qvx_conn&) { EXPECT_FALSE(g_pkt.log_flags & (1ull << 54)); }},
    };
}

// Dynamic rules.
std::vector<vm_row> drule_rows()
{
    return {
        {.name = "every DRULE setter", .ops = {86, 87, 88, 89, 90, 91, 92, 93, 94, 95, 96},
         .code = "loadimm r2 0xC6120005\nloadimm r3 0xFFFFFF00\nloadimm r4 0xC6120009\nloadimm r5 0xFFFFFFFF\n"
                 "drule_alloc data\ndrule_source_ip r2\ndrule_source_ip_mask r3\ndrule_dest_ip r4\n"
                 "drule_dest_ip_mask r5\ndrule_source_ports 20\ndrule_dest_ports 2049\ndrule_proto udp\n"
                 "drule_timeout 30\ndrule_incoming 1\ndrule_incoming 0\ndrule_add",
         .setup = conn_id,
         .check = [](qvx_conn&) {
             ASSERT_EQ(added_rules().size(), 1u);
             const drule& d = added_rules()[0];
             EXPECT_EQ(qv::load_be32(d.src), 0xC6120005u);
             EXPECT_EQ(qv::load_be32(d.src_mask), 0xFFFFFF00u);
             EXPECT_EQ(qv::load_be32(d.dst), 0xC6120009u);
             EXPECT_EQ(qv::load_be32(d.dst_mask), 0xFFFFFFFFu);
             EXPECT_EQ(d.sport_lo, 20);
             EXPECT_EQ(d.sport_hi, 20);
             EXPECT_EQ(d.dport_lo, 2049);
             EXPECT_EQ(d.dport_hi, 2049);
             EXPECT_EQ(d.protocol, 17);
             EXPECT_EQ(d.timeout, 30u);
             EXPECT_FALSE(d.flags & DRULE_INCOMING);
             EXPECT_NE(d.vport, 0u);
         }},
        {.name = "DRULE_ALLOC defaults, DRULE_INCOMING 1", .ops = {86, 95, 96},
         .code = "drule_alloc data\ndrule_incoming 1\ndrule_add", .setup = conn_id,
         .check = [](qvx_conn&) {
             ASSERT_EQ(added_rules().size(), 1u);
             const drule& d = added_rules()[0];
             EXPECT_EQ(qv::load_be32(d.src), 0xC6120001u);
             EXPECT_EQ(qv::load_be32(d.src_mask), 0xFFFFFFFFu);
             EXPECT_EQ(qv::load_be32(d.dst_mask), 0u);
             EXPECT_EQ(d.sport_lo, 0);
             EXPECT_EQ(d.sport_hi, 0xFFFF);
             EXPECT_EQ(d.protocol, 6);
             EXPECT_EQ(d.timeout, 60u);
             EXPECT_EQ(d.ifmask, 0xFFFFFFFFu);
             EXPECT_TRUE(d.flags & DRULE_INCOMING);
         }},
        {.name = "DRULE_ADD without a body", .ops = {96}, .code = "drule_alloc data\ndrule_add\ndrule_add",
         .rc = QVX_E_RUNTIME, .want_logs = {{QVX_E_RUNTIME, "runtime-err"}}, .setup = conn_id},
    };
}

// Named tables.
std::vector<vm_row> table_rows()
{
    return {
        {.name = "TABLE_FIND, TABLE_SET, TABLE_GET and a for loop over the entries", .ops = {114, 115, 116, 117, 118, 119},
         .code = "table_find t0 \"vm/a\" t1\ntable_set t1 \"k1\" 5\nloadimm r2 7\ntable_set t1 \"k2\" r2\n"
                 "table_get t1 \"k2\" r3\nloadimm r4 9\ntable_get t1 \"zz\" r4\n"
                 "<for map=\"t1\" i=\"t2\" v=\"r6\">add r5 r6</for>",
         .want_regs = {{3, 7}, {4, 9}, {5, 12}}, .cond = 1},
    };
}

// Every row, group by group. Each group builds its rows in a function of its own: one function building
// them all cost the compiler minutes under the sanitizers.
std::vector<vm_row> rows()
{
    std::vector<vm_row> r;
    for (auto group : {flow_rows, arithmetic_rows, load_rows, variable_rows, page_rows, logic_rows, string_rows,
                       action_rows, region_rows, module_rows, value_rows, drule_rows, table_rows, compare_rows})
        for (vm_row& c : group())
            r.push_back(std::move(c));
    return r;
}

TEST_F(VmTable, EveryOpcodeRuns)
{
    std::map<uint16_t, std::vector<std::string>> proved;
    for (const vm_row& c : rows()) {
        SCOPED_TRACE(c.name);
        qvx_test_log().clear();
        added_rules().clear();
        std::string doc = vm_doc(c);
        qvx_image img;
        if (!img.load(qvc_compile_once(doc))) {
            ADD_FAILURE() << img.error << "\n" << doc;
            continue;
        }
        if (c.patch)
            c.patch(img);
        g_ran.clear();
        if (c.stream) {
            stream_result whole = run_stream(img, c, {}, true);
            EXPECT_EQ(whole.rc, c.rc) << describe(whole);
            if (c.rc == 0) {
                EXPECT_EQ(whole.out, c.out);
            }
            EXPECT_EQ(whole.logged, c.want_logs) << describe(whole);
            for (auto [reg, v] : c.want_regs) {
                ASSERT_GE(reg, 8u);
                EXPECT_EQ(whole.cregs[reg & 7], v) << "c" << (reg & 7);
            }
            for (size_t cut = 1; cut < c.input.size(); ++cut) {
                stream_result s = run_stream(img, c, {cut}, false);
                EXPECT_TRUE(s == whole) << "split at " << cut << ": " << describe(s);
            }
            std::vector<size_t> bytes;
            for (size_t i = 1; i < c.input.size(); ++i)
                bytes.push_back(i);
            stream_result s = run_stream(img, c, bytes, false);
            EXPECT_TRUE(s == whole) << "1-byte chunks: " << describe(s);
        } else {
            qvx_conn conn(img);
            ASSERT_EQ(qvx_process(&conn.ctx, nullptr, 0), 0);
            conn.at_filter();
            qvx_scan_mod scan;
            conn.at_abcd(&scan);
            if (c.setup)
                c.setup(conn);
            EXPECT_EQ(conn.run(img.event_code()), c.rc);
            for (auto [reg, v] : c.want_regs)
                EXPECT_EQ(*qvx_reg(&conn.ctx, reg), v) << "r" << reg;
            EXPECT_EQ(logged_now(), c.want_logs);
            if (c.cond >= 0) {
                EXPECT_EQ((conn.ctx.flags & QVX_CF_COND) != 0, c.cond == 1);
            }
            if (c.check)
                c.check(conn);
            conn.ctx.cur = nullptr;
            conn.ctx.pkt = nullptr;
        }
        for (uint16_t op : c.ops) {
            EXPECT_TRUE(g_ran.count(op)) << "opcode " << op << " did not run";
            if (g_ran.count(op))
                proved[op].push_back(c.name);
        }
    }
    // Every opcode of the instruction set has a row that ran it; the engine's table names exactly them.
    ASSERT_EQ(sizeof kIsa / sizeof kIsa[0], 127u);
    std::set<uint16_t> isa;
    for (const isa_op& o : kIsa) {
        isa.insert(o.op);
        EXPECT_TRUE(proved.count(o.op)) << o.name << " (" << o.op << ") has no row that runs it";
        ASSERT_NE(qvx_opnames[o.op], nullptr) << o.name;
        EXPECT_STREQ(qvx_opnames[o.op], o.name);
    }
    for (unsigned op = 0; op < QVX_NOPTAB; ++op) {
        if (!isa.count(uint16_t(op))) {
            EXPECT_EQ(qvx_opnames[op], nullptr) << "opcode " << op << " is no instruction";
        }
    }
}

// ---------------------------------------------------------------------------------------------------
// The lexer's instruction types: each row a typedef (or records laid over one) that a lex module at
// the bottom of the forward stack runs over the input whole, at every split and in 1-byte chunks.
// Traces at level 3 name each type as it runs; a row proves its types only when they ran.

std::set<std::string> g_lex_ran;
std::string g_trace;

void lex_trace_sink(int, const char* text, void*)
{
    g_trace += text;
    // "[pos:begin:limit >top] [TYPE] @ ..."
    const char* at = strstr(text, "] [");
    const char* end = at ? strstr(at + 3, "] @") : nullptr;
    if (at && end)
        g_lex_ran.insert(std::string(at + 3, size_t(end - at - 3)));
}

using qvx_lexing::lex_result;
using rec = std::pair<uint32_t, uint32_t>;

struct lex_row {
    const char* name;
    std::vector<uint32_t> types; // the lexer types the row proves
    std::string body;            // t:main in the filter language
    std::vector<rec> raw = {};   // or records laid over t:main from its first record (targets relative)
    std::string input = "";
    int rc = 0;
    regs want_regs = {};         // connection registers c0-c7 as 0-7 (c1 and c2 are not compared)
    logs want_logs = {};
    std::vector<std::string> plugs = {};
    std::string types_before = ""; // typedefs t:main may call
    std::string init = "";         // forward init program before the lex module is inserted
    std::string rules = "";        // the filter's rules besides its event rule
    std::string traced = "";       // a text the trace must show
};

std::string lex_row_doc(const lex_row& r)
{
    // t:main ends in bytes that wait for more: the records of a raw row lie over them.
    std::string pad = r.raw.empty() ? "" : "<byte/><byte/><byte/><byte/><byte/><byte/><byte/><byte/>";
    return "<fset>\n<SystemSetting name=\"agentPort\" value=\"4118\"/>\n"
           "<conType ctype=\"7\" tcp=\"1\" port=\"80\" name=\"web\">\n<event name=\"t\"/>\n" +
           r.types_before + "<type name=\"t:main\">" + r.body + pad + "<bytescan byte=\"0\"/></type>\n<fwd>" + r.init +
           "modinsert t:main 0</fwd>\n</conType>\n<filter id=\"31\" ctype=\"7\" name=\"f31\"><rule event=\"t\">log \"t\""
           "</rule>" +
           r.rules + "</filter>\n</fset>\n";
}

// Shared by the lexer rows.
const std::string lex_sub = "<type name=\"t:sub\"><byte/><exec>load c0 r3</exec></type>\n";
const std::string lex_host = "stralloc c4\nstrload c4 \"Host\"\n";
const std::string lex_tokcmp = "<tokbuf><tok delim=\" \"/><if><tokcmp pat=\"get\"/><then/><exec>loadimm c0 1</exec>"
                               "<else/><exec>loadimm c0 2</exec></if></tokbuf>";
const logs lex_bad_tip = {{-803, "lex-bad-tip"}};

// Reading values, strings and patterns.
std::vector<lex_row> lex_read_rows()
{
    return {
        {"BYTE", {0, 30}, "<byte/><exec>load c0 r3</exec>", {}, "Az", 0, {{0, 'A'}}},
        {"LILEND2, LILEND4, BIGEND2, BIGEND4", {1, 2, 3, 4},
         "<le/><int2/><exec>load c0 r3</exec><le/><int/><exec>load c3 r3</exec><be/><int2/><exec>load c4 r3</exec>"
         "<be/><int/><exec>load c5 r3</exec>",
         {}, std::string("\x12\x34\x01\x02\x03\x04\x12\x34\x01\x02\x03\x04", 12), 0,
         {{0, 0x3412}, {3, 0x04030201}, {4, 0x1234}, {5, 0x01020304}}},
        {"BLOB by its value and by the value register", {5},
         "<blob len=\"2\"/><byte/><exec>load c0 r3</exec><blob/><byte/><exec>load c3 r3</exec>", {}, "ab\x02xyz", 0,
         {{0, 2}, {3, 'z'}}},
        {"STRUCT calls, NULL returns", {6, 55}, "<t:sub/><byte/><exec>load c3 r3</exec>", {}, "ab", 0,
         {{0, 'a'}, {3, 'b'}}, {}, {}, lex_sub},
        {"NULL with an empty call stack", {55}, "<byte/><ret/>", {}, "a", -805, {}, {{-805, "lex-stackempty"}}},
        {"STRING", {7}, "<str pat=\"abc\"/><exec>load c0 r1</exec>", {}, "xxabcyy", 0, {{0, 4}}},
        {"STRING_HOLD finds as STRING does", {8}, "<str pat=\"abc\" hold=\"1\"/><exec>load c0 r1</exec>", {},
         "xxabcyy", 0, {{0, 4}}},
        {"STRING_INIT is data", {9}, "", {{9, 0}}, "a", -803, {}, lex_bad_tip},
        {"DSTRING and DSTRING_FINI find only Host", {10, 12}, "<dstring reg=\"4\"/><exec>load c0 r1</exec>", {},
         "HOST host Host.", 0, {{0, 13}}, {}, {}, "", lex_host},
        {"DSTRING_NOCASE finds hOsT", {11}, "<dstring reg=\"4\" nocase=\"1\"/><exec>load c0 r1</exec>", {},
         "xx hOsT.", 0, {{0, 6}}, {}, {}, "", lex_host},
        {"REGEX: the byte at which the match completes is read next", {13},
         "<regex pat=\"a\\d+b\"/><byte/><exec>load c0 r3</exec>", {}, "xxa12b;", 0, {{0, 'b'}}},
        {"REGEX anchored without a match", {13}, "<regex pat=\"^ab\"/>", {}, "xb", -802, {},
         {{-802, "bpreg-nomatch"}}},
        {"BYTESCAN stops before the byte", {14},
         "<bytescan byte=\"13\"/><exec>load c0 r3</exec><byte/><exec>load c3 r3</exec>", {}, "ab\r", 0,
         {{0, 'b'}, {3, 13}}},
        {"MUNCH consumes the set's bytes", {15}, "<munch pat=\"ab\"/><byte/><exec>load c0 r3</exec>", {}, "abbac!", 0,
         {{0, 'c'}}},
    };
}

// Tokens, numbers and markers.
std::vector<lex_row> lex_token_rows()
{
    return {
        {"TOKEN, TOKBUF, TOKBUF_END, PLUG", {16, 46, 47, 51},
         "<tokbuf><tok delim=\" \"/><exec>load c0 r3</exec><plug plug=\"http:header\"/></tokbuf>", {}, "  GET x", 0,
         {{0, ' '}}, {}, {"plug 3 [GET]"}},
        {"TOKBUF_CTRL empties the token", {48},
         "<tokbuf><tok delim=\" \"/><tokclr/><plug plug=\"http:header\"/></tokbuf>", {}, "GET x", 0, {}, {},
         {"plug 3 []"}},
        {"TOKCMPI equal, IF_THEN, JUMP", {49, 37, 36}, lex_tokcmp, {}, "  GET ", 0, {{0, 1}}},
        {"TOKCMPI longer token", {49}, lex_tokcmp, {}, "GETX ", 0, {{0, 2}}},
        {"PEEK does not consume", {17}, "<peek/><exec>load c0 r3</exec><byte/><exec>load c3 r3</exec>", {}, "ab", 0,
         {{0, 'a'}, {3, 'a'}}},
        {"CLR then NUMBER", {50, 18}, "<byte/><dec/><exec>load c0 r3</exec>", {}, "\x07" "42;", 0, {{0, 42}}},
        {"NUMBER overflow", {18}, "<dec/><exec>load c0 r3</exec><byte/>", {}, "4294967297;", -802, {},
         {{-802, "lexnum-ovflow"}}},
        {"PSEUDO is passed over", {19}, "", {{19, 0}, {0, 1}, {51, 3}}, "ab", 0, {}, {}, {"plug 3 null"}},
    };
}

// Choices, limits, loops, branches and errors.
std::vector<lex_row> lex_control_rows()
{
    return {
        {"CHOICE: CASE_DEFAULT before an equal CASE", {20, 33},
         "<byte/><choice><case val=\"1\"><exec>loadimm c0 1</exec></case><case default=\"1\"><exec>loadimm c0 9</exec>"
         "</case><case val=\"5\"><exec>loadimm c0 5</exec></case></choice><byte/><exec>load c3 r3</exec>",
         {}, "\x05z", 0, {{0, 9}, {3, 'z'}}},
        {"CHOICE_END is data", {21}, "", {{21, 0}}, "a", -803, {}, lex_bad_tip},
        {"CASE is data", {22}, "", {{22, 1}}, "a", -803, {}, lex_bad_tip},
        {"CASE_DEFAULT is data", {23}, "", {{23, 0}}, "a", -803, {}, lex_bad_tip},
        {"FIXUP is data", {35}, "", {{35, 0}}, "a", -803, {}, lex_bad_tip},
        {"MIN and MAX pass", {24, 25}, "<byte min=\"2\" max=\"5\"/><exec>load c0 r3</exec>", {}, "\x03", 0, {{0, 3}}},
        {"MAX", {25}, "<byte min=\"2\" max=\"5\"/>", {}, "\x09", -802, {}, {{-802, "lex-max"}}},
        {"MIN", {24}, "<byte min=\"2\" max=\"5\"/>", {}, "\x01", -802, {}, {{-802, "lex-min"}}},
        {"TAG_PROCESS hands the bytes before the position up", {27}, "<byte/><process/><byte/>", {}, "ab", 0, {},
         {{6, "x"}}, {}, "", "modinsert scan 0\n", "<rule pat=\"ab\">log \"x\"</rule>"},
        {"TAG_RESET starts the scan module's walk again", {26}, "<byte/><process/><process break=\"1\"/><byte/>", {},
         "ab", 0, {}, {}, {}, "", "modinsert scan 0\n", "<rule pat=\"ab\">log \"x\"</rule>"},
        {"TAG_SKIP and TAG_SCAN", {28, 29},
         "<bytescan byte=\"60\"/><skip/><skip levels=\"1\"/><bytescan byte=\"62\"/><scan/><bytescan byte=\"1\"/>", {},
         "aXb<cXXd>eXf", 0, {}, {{6, "x"}, {6, "x"}}, {}, "", "modinsert scan 0\n", "<rule pat=\"X\">log \"x\"</rule>"},
        {"LOOP and REP", {31, 32}, "<byte/><loop/><blob len=\"1\"/><rep/><exec>load c0 r1</exec>", {}, "\x02xyz", 0,
         {{0, 3}}},
        {"REP without progress", {32}, "<byte/><loop/><rep/>", {}, "\x03", -806, {}, {{-806, "reploop"}}},
        {"ONERROR is a marker", {34}, "<onerror handler=\"t:sub\"/><byte/><exec>load c3 r3</exec>", {}, "ab", 0,
         {{3, 'a'}}, {}, {}, lex_sub},
        {"WHILE_DO, SCOPE_POP, LIMIT, LIMIT_END", {38, 39, 40, 41},
         "<limit len=\"6\"><while><t/><do/><limit len=\"2\"><break/></limit></while><blob len=\"4\"/>"
         "<exec>load c0 r1</exec></limit>",
         {}, "abcdefgh", 0, {{0, 3}}},
        {"IF_THEN after FALSE takes the else branch", {54, 37},
         "<if><f/><then/><exec>loadimm c0 1</exec><else/><exec>loadimm c0 2</exec></if><byte/>", {}, "a", 0, {{0, 2}}},
        {"IF_THEN after TRUE takes the then branch", {53, 37},
         "<if><t/><then/><exec>loadimm c0 1</exec><else/><exec>loadimm c0 2</exec></if><byte/>", {}, "a", 0, {{0, 1}}},
        {"TRY and TRY_END without an error", {42, 43},
         "<try><byte/><catch/><exec>loadimm c3 9</exec></try><byte/><exec>load c0 r3</exec>", {}, "ab", 0,
         {{0, 'b'}, {3, 0}}},
        {"CATCH and CATCH_END of an 802", {42, 44, 45},
         "<try><dec/><catch/><exec>load c0 r3</exec></try><byte/><exec>load c3 r3</exec>", {}, "99999999999;", 0,
         {{0, 802}, {3, '9'}}},
        {"DBG traces its text", {52}, "<dbg dbg=\"hello\"/><byte/>", {}, "a", 0, {}, {}, {}, "", "", "", "lex-dbg: hello"},
    };
}

std::vector<lex_row> lex_rows()
{
    std::vector<lex_row> r;
    for (auto group : {lex_read_rows, lex_token_rows, lex_control_rows})
        for (lex_row& c : group())
            r.push_back(std::move(c));
    return r;
}

TEST_F(VmTable, EveryLexerTypeRuns)
{
    qvx_lexing::register_plugs();
    std::map<std::string, std::vector<std::string>> proved;
    for (const lex_row& c : lex_rows()) {
        SCOPED_TRACE(c.name);
        qvx_image img;
        if (!img.load(qvc_compile_once(lex_row_doc(c)))) {
            ADD_FAILURE() << img.error << "\n" << lex_row_doc(c);
            continue;
        }
        if (!c.raw.empty()) {
            ASSERT_TRUE(qvx_lexing::overlay_types(img, "t:main", c.raw));
        }
        // Once traced, for the types that ran; then whole, at every split and in 1-byte chunks.
        g_lex_ran.clear();
        g_trace.clear();
        gf_console_set_sink(lex_trace_sink, nullptr);
        qva_trace_cfg("3,net.qvx");
        qvx_lexing::run_lex(img, c.input, {});
        qva_trace_reset();
        gf_console_set_sink(nullptr, nullptr);
        lex_result r = qvx_lexing::every_split(img, c.input);
        EXPECT_EQ(r.rc, c.rc) << qvx_lexing::describe(r);
        for (auto [reg, v] : c.want_regs)
            EXPECT_EQ(r.regs[reg], v) << "c" << reg;
        EXPECT_EQ(r.logs, c.want_logs) << qvx_lexing::describe(r);
        EXPECT_EQ(r.plugs, c.plugs);
        if (!c.traced.empty()) {
            EXPECT_NE(g_trace.find(c.traced), std::string::npos);
        }
        for (uint32_t k : c.types) {
            std::string name = qvx_lex_typename(k);
            EXPECT_TRUE(g_lex_ran.count(name)) << name << " did not run";
            if (g_lex_ran.count(name))
                proved[name].push_back(c.name);
        }
    }
    // Every one of the 56 types has a row that ran it.
    static const char* const kTypes[56] = {
        "BYTE", "LILEND2", "LILEND4", "BIGEND2", "BIGEND4", "BLOB", "STRUCT", "STRING", "STRING_HOLD", "STRING_INIT",
        "DSTRING", "DSTRING_NOCASE", "DSTRING_FINI", "REGEX", "BYTESCAN", "MUNCH", "TOKEN", "PEEK", "NUMBER", "PSEUDO",
        "CHOICE", "CHOICE_END", "CASE", "CASE_DEFAULT", "MIN", "MAX", "TAG_RESET", "TAG_PROCESS", "TAG_SKIP",
        "TAG_SCAN", "EXEC", "LOOP", "REP", "BREAK", "ONERROR", "FIXUP", "JUMP", "IF_THEN", "WHILE_DO", "SCOPE_POP",
        "LIMIT", "LIMIT_END", "TRY", "TRY_END", "CATCH", "CATCH_END", "TOKBUF", "TOKBUF_END", "TOKBUF_CTRL", "TOKCMPI",
        "CLR", "PLUG", "DBG", "TRUE", "FALSE", "NULL"};
    for (uint32_t k = 0; k < 56; ++k) {
        EXPECT_STREQ(qvx_lex_typename(k), kTypes[k]);
        EXPECT_TRUE(proved.count(kTypes[k])) << kTypes[k] << " (" << k << ") has no row that runs it";
    }
    for (int i = 0; i < QVX_NPLUGS; ++i)
        qvx_plug_reg(i, nullptr);
}

} // namespace

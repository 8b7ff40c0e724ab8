// The rule engine over programs compiled by qvc: the opcode rows, string registers, the budget and
// checked targets, init programs, signals and calls.
#include <gtest/gtest.h>

#include <algorithm>

#include "driver/qvx/tests/qvx_harness.h"

namespace {

class Engine : public ::testing::Test {
protected:
    void SetUp() override
    {
        qvx_init();
        qvx_services_g = {};
        qvx_services_g.log_action = qvx_test_log_action;
        qvx_test_log().clear();
    }
    void TearDown() override { qvx_services_g = {}; }
};

struct op_case {
    const char* name;
    const char* code;
    std::vector<std::pair<unsigned, uint32_t>> regs; // register, value after the run
    int rc = QVX_R_BREAK; // programs end with BREAK
    bool rterr_logged = false;
    int cond = -1; // condition flag after the run, -1 not tested
};

// Each case runs one filter's code over a scan module whose data is "ABCD" at stream position 1000
// with "xyz" before it in the look-back; r1 starts at 1000.
TEST_F(Engine, OpcodeRows)
{
    const std::vector<op_case> cases = {
        {"MGT wraps", "loadimm r1 1\nloadimm r2 0xFFFFFFFF\nmgt r1 r2\nloadimm r3 1", {{3, 1}}},
        {"GT signed holds", "loadimm r1 1\nloadimm r2 0xFFFFFFFF\ngt r1 r2\nloadimm r3 1", {{3, 1}}},
        {"UGT fails", "loadimm r1 1\nloadimm r2 0xFFFFFFFF\nugt r1 r2\nloadimm r3 1", {{3, 0}}},
        {"!EQ", "loadimm r2 5\n!eq r2 5\nloadimm r3 1", {{3, 0}}},
        {"SHIFTL 33 shifts by 1", "loadimm r2 3\nshiftl r2 33", {{2, 6}}},
        {"SHIFTR logical", "loadimm r2 0x80000000\nshiftr r2 31", {{2, 1}}},
        {"LOADIMMH keeps the low half", "loadimm r2 0xABCD5678\nloadimmh r2 0x1234", {{2, 0x12345678}}},
        {"MASK 0 holds", "loadimm r2 7\nmask r2 0\nloadimm r3 1", {{3, 1}}},
        {"!MASK 0 never holds", "loadimm r2 7\n!mask r2 0\nloadimm r3 1", {{3, 0}}},
        {"MOD", "loadimm r2 7\nmod r2 3", {{2, 1}}},
        {"SUB wraps", "loadimm r2 1\nsub r2 2", {{2, 0xFFFFFFFF}}},
        {"MUL low bits", "loadimm r2 0x10000\nmul r2 0x10001", {{2, 0x10000}}},
        {"DIV by 0", "loadimm r2 7\ndiv r2 0\nloadimm r3 1", {{2, 7}, {3, 0}}, QVX_E_RUNTIME, true},
        {"LNOT sets the condition", "lnot", {}, QVX_R_BREAK, false, 1},
        {"LNOT then LAND clears it", "lnot\nland", {}, QVX_R_BREAK, false, 0},
        {"failed compare sets it", "loadimm r2 1\neq r2 2", {}, QVX_R_BREAK, false, 1},
        {"holding compare clears it", "lnot\nloadimm r2 1\neq r2 1", {}, QVX_R_BREAK, false, 0},
        {"PGSET 3 twice: duplicate", "pgset 3\npgset 3\npgcnteqx 1\nloadimm r3 1", {{3, 0}}},
        {"PGSET 3 and 35: one page", "pgset 3\npgset 35\npgcnteq 1\nloadimm r3 1", {{3, 1}}},
        {"PGSET 3 and 35: duplicate", "pgset 3\npgset 35\npgcnteqx 1\nloadimm r3 1", {{3, 0}}},
        {"pages reset after a compare", "pgset 3\npgcnteq 1\npgcnteq 0\nloadimm r3 1", {{3, 1}}},
        {"LOAD1 in the data", "load1 r2 2", {{2, 'C'}}},
        {"LOAD1 from the look-back", "load1 r2 -3", {{2, 'x'}}},
        {"LOAD2BE straddles", "loadbe r2 2 -1", {{2, 'z' << 8 | 'A'}}},
        {"LOAD4LE straddles", "loadle r2 4 -2", {{2, uint32_t('y' | 'z' << 8 | 'A' << 16 | 'B' << 24)}}},
        {"LOAD2LE one byte left", "loadle r2 2 3", {{2, 0xFFFFFFFF}}},
        {"load before the look-back", "load1 r2 -4", {{2, 0xFFFFFFFF}}},
        {"GLOADVAR in range", "loadimm r2 5\ngstorevar r2 web:g\ngadd r2 web:g\ngloadvar r3 web:g", {{3, 10}}},
        {"STOREVAR LOADVAR", "loadimm r2 7\nstorevar r2 web:hits\nloadvar r4 web:hits", {{4, 7}}},
        {"connection registers", "loadimm c0 3\nadd c0 c0\nloadimm r2 0\nadd r2 c0", {{2, 6}, {8, 6}}},
        {"STRALLOC STRFMTD STRLEN", "stralloc r2\nstrfmtd r2 -5\nstrlen r3 r2\nstrget r2 0", {{3, 2}, {2, '-'}}},
        {"BREAK ends", "loadimm r2 1\nbreak\nloadimm r2 2", {{2, 1}}, QVX_R_BREAK},
    };
    for (const op_case& c : cases) {
        SCOPED_TRACE(c.name);
        qvx_test_log().clear();
        qvx_image img;
        ASSERT_TRUE(img.load(qvc_compile(qvx_doc(c.code)))) << img.error;
        qvx_conn conn(img);
        ASSERT_EQ(qvx_process(&conn.ctx, nullptr, 0), 0);
        conn.at_filter();
        qvx_scan_mod scan;
        conn.at_abcd(&scan);
        int rc = conn.run(img.event_code());
        EXPECT_EQ(rc, c.rc);
        for (auto [r, v] : c.regs)
            EXPECT_EQ(*qvx_reg(&conn.ctx, r), v) << "r" << r;
        bool logged = false;
        for (auto& l : qvx_test_log())
            logged |= l.status == QVX_E_RUNTIME && l.note == "runtime-err";
        EXPECT_EQ(logged, c.rterr_logged);
        if (c.cond >= 0) {
            EXPECT_EQ((conn.ctx.flags & QVX_CF_COND) != 0, c.cond == 1);
        }
        conn.ctx.cur = nullptr;
    }
}

TEST_F(Engine, GlobalIndexAtVectorLengthIsRuntimeError)
{
    qvx_image img;
    ASSERT_TRUE(img.load(qvc_compile(qvx_doc("gloadvar r2 web:g\nloadimm r3 1")))) << img.error;
    qvx_insn* in = img.insns() + img.event_code();
    ASSERT_EQ(in->op.get(), QVX_OP_GLOADVAR);
    in->operand = img.fs->n_globals.get(); // one past the vector
    qvx_conn conn(img);
    ASSERT_EQ(qvx_process(&conn.ctx, nullptr, 0), 0);
    conn.at_filter();
    EXPECT_EQ(conn.run(img.event_code()), QVX_E_RUNTIME);
    EXPECT_EQ(conn.ctx.area[QVX_AW_R0 + 3], 0u);
}

TEST_F(Engine, JumpToItselfEndsWithBudget)
{
    qvx_image img;
    ASSERT_TRUE(img.load(qvc_compile(qvx_doc("jump 1\nloadimm r3 1")))) << img.error;
    uint32_t at = img.event_code();
    ASSERT_EQ(img.insns()[at].op.get(), QVX_OP_JUMP);
    img.insns()[at].operand = at; // qvc refuses a jump that does not go forward
    qvx_cfg_fault fault{};
    img.fs->magic = QVX_CFG_MAGIC; // the image check passes the patched image
    ASSERT_EQ(qvx_validate_filters(img.mem.data(), img.len, &fault), 0) << fault.what;
    img.fs->magic = img.gen;
    qvx_conn conn(img);
    ASSERT_EQ(qvx_process(&conn.ctx, nullptr, 0), 0);
    conn.at_filter();
    EXPECT_EQ(conn.run(at), QVX_E_BUDGET);
    ASSERT_EQ(qvx_test_log().size(), 1u);
    EXPECT_EQ(qvx_test_log()[0].status, QVX_E_BUDGET);
    EXPECT_EQ(qvx_test_log()[0].note, "insn-budget");
}

TEST_F(Engine, RegisterTargetsPastTheVector)
{
    // CALL, JUMP and IFTHEN from a register.
    for (uint16_t op : {QVX_OP_CALL, QVX_OP_JUMP, QVX_OP_IFTHEN}) {
        SCOPED_TRACE(op);
        qvx_test_log().clear();
        qvx_image img;
        ASSERT_TRUE(img.load(qvc_compile(qvx_doc("loadimm r2 0x7FFFFFFF\nloadimm r4 1\neq r2 0\nloadimm r4 2\nloadimm r3 1")))) << img.error;
        qvx_insn* in = img.insns() + img.event_code() + 4; // behind a failed compare
        in->op = op;
        in->mode = QVX_MODE_REG;
        in->operand = 2;
        qvx_conn conn(img);
        ASSERT_EQ(qvx_process(&conn.ctx, nullptr, 0), 0);
        conn.at_filter();
        EXPECT_EQ(conn.run(img.event_code()), QVX_E_RUNTIME);
        ASSERT_FALSE(qvx_test_log().empty());
        EXPECT_EQ(qvx_test_log().back().note, "runtime-err");
    }
}

TEST_F(Engine, SubCallingItselfLogsDepthOnce)
{
    qvx_image img;
    ASSERT_TRUE(img.load(qvc_compile(qvx_doc("call loop\nloadimm r3 1", "<sub name=\"loop\">call loop</sub>\n"))))
        << img.error;
    qvx_conn conn(img);
    ASSERT_EQ(qvx_process(&conn.ctx, nullptr, 0), 0);
    conn.at_filter();
    EXPECT_EQ(conn.run(img.event_code()), QVX_E_DEPTH);
    ASSERT_EQ(qvx_test_log().size(), 1u);
    EXPECT_EQ(qvx_test_log()[0].status, QVX_E_DEPTH);
    EXPECT_EQ(qvx_test_log()[0].note, "op-call");
    EXPECT_EQ(conn.ctx.depth, 0u);
}

TEST_F(Engine, InitDumpSignalAndFailures)
{
    struct init_case {
        const char* name;
        const char* init;
        std::vector<std::pair<int, std::string>> logs; // status, note
        int rc;
    };
    const std::vector<init_case> cases = {
        {"dump", "debug 1\ndump \"init\"", {{-103, "init"}}, 0},
        {"no dump without debug", "dump \"init\"", {}, 0},
        {"signal", "signal t", {{0, "ev"}}, 0},
        {"division by 0", "loadimm r1 0\ndiv r1 0", {{QVX_E_RUNTIME, "runtime-err"}, {QVX_E_NOMEM, "fwd-init"}}, QVX_E_NOMEM},
        {"recursion", "call loop", {{QVX_E_DEPTH, "op-call"}, {QVX_E_NOMEM, "fwd-init"}}, QVX_E_NOMEM},
    };
    for (const init_case& c : cases) {
        SCOPED_TRACE(c.name);
        qvx_test_log().clear();
        qvx_image img;
        std::string extra = std::string("<sub name=\"loop\">call loop</sub>\n<fwd>") + c.init + "</fwd>\n";
        ASSERT_TRUE(img.load(qvc_compile(qvx_doc("log \"ev\"", extra)))) << img.error;
        qvx_conn conn(img);
        static const uint8_t chunk[] = "GET / HTTP/1.0\r\n\r\n";
        EXPECT_EQ(qvx_process(&conn.ctx, chunk, sizeof chunk - 1), c.rc);
        auto& log = qvx_test_log();
        ASSERT_EQ(log.size(), c.logs.size());
        for (size_t i = 0; i < log.size(); ++i) {
            EXPECT_EQ(log[i].status, c.logs[i].first);
            EXPECT_EQ(log[i].note, c.logs[i].second);
        }
        if (std::string(c.name) == "dump") {
            EXPECT_EQ(log[0].action, 518);
            EXPECT_NE(log[0].data.find("pos="), std::string::npos);
            EXPECT_LE(log[0].data.size(), 2048u);
        }
        if (std::string(c.name) == "signal") {
            EXPECT_EQ(log[0].action, 6);
            EXPECT_EQ(log[0].filter_id, 12u);
        }
        if (c.rc == 0) {
            // The chunk leaves unchanged, as one piece.
            EXPECT_EQ(conn.ctx.out_total, sizeof chunk - 1);
            EXPECT_EQ(conn.ctx.out_first.data, chunk);
            EXPECT_EQ(conn.ctx.out_first.next, nullptr);
            EXPECT_EQ(conn.ctx.modified, 0);
        }
    }
}

// The opcode table goes with the image whose options chose it: an image that asks for the debugging
// table runs it (each DROP leaves a dump) after an image with the regular table was set up later,
// and that one runs the regular table, whichever order the set-ups come in.
TEST_F(Engine, EachImageRunsTheOpcodeTableItsOwnOptionsChose)
{
    for (bool debug_last : {false, true}) {
        SCOPED_TRACE(debug_last ? "debugging image set up last" : "regular image set up last");
        qvx_image dbg, reg;
        ASSERT_TRUE(dbg.load(qvc_compile(qvx_doc("drop \"x\"")))) << dbg.error;
        ASSERT_TRUE(reg.load(qvc_compile(qvx_doc("drop \"x\"")))) << reg.error;
        dbg.fs->flags = dbg.fs->flags.get() | QVX_FS_DEBUG_OPS;
        qvx_image* order[2] = {debug_last ? &reg : &dbg, debug_last ? &dbg : &reg};
        for (qvx_image* img : order)
            ASSERT_EQ(qvx_process_options(img->hdr), 0);
        auto dumps = [](qvx_image& img) {
            qvx_test_log().clear();
            qvx_conn conn(img);
            EXPECT_EQ(qvx_process(&conn.ctx, nullptr, 0), 0);
            conn.at_filter();
            conn.run(img.event_code());
            size_t n = 0;
            for (const qvx_logged& l : qvx_test_log())
                n += l.action == 518;
            return n;
        };
        EXPECT_EQ(dumps(dbg), 1u);
        EXPECT_EQ(dumps(reg), 0u);
    }
}

// A program of a log and a break runs without the dispatch loop; the loop (a copy of the regular table
// put in front, which the short way does not take) must leave the same: the log, the result, the
// budget, the instructions counted and the last instruction. Also where the short way must not be
// taken: a note offset past the strings, a budget of one instruction.
TEST_F(Engine, LogAndBreakAsTheLoopRunsThem)
{
    struct outcome {
        int rc;
        uint32_t budget, executed;
        long last_op; // its index, -1 for none
        std::vector<std::pair<int, std::string>> log; // action or status, note
    };
    enum patch { none, note_past_strings, budget_one };
    qvx_opfn loop_table[QVX_NOPTAB];
    const qvx_opfn* regular = qvx_optab_of(nullptr);
    std::copy(regular, regular + QVX_NOPTAB, loop_table);
    for (patch p : {none, note_past_strings, budget_one}) {
        SCOPED_TRACE(p);
        outcome got[2];
        for (int way = 0; way < 2; ++way) {
            qvx_test_log().clear();
            qvx_image img;
            ASSERT_TRUE(img.load(qvc_compile(qvx_doc("log \"seen it\"")))) << img.error;
            const uint32_t at = img.event_code();
            ASSERT_EQ(img.insns()[at].op.get(), QVX_OP_LOG);
            ASSERT_EQ(img.insns()[at + 1].op.get(), QVX_OP_BREAK);
            if (p == note_past_strings)
                img.insns()[at].operand = img.fs->strings_len.get();
            qvx_conn conn(img);
            ASSERT_EQ(qvx_process(&conn.ctx, nullptr, 0), 0);
            conn.at_filter();
            conn.ctx.pos = 77;
            qvx_optab_test = way ? loop_table : nullptr;
            qvx_budget_reset(&conn.ctx);
            if (p == budget_one)
                conn.ctx.budget = 1;
            got[way].rc = qvx_run_program(&conn.ctx, at);
            qvx_optab_test = nullptr;
            got[way].budget = conn.ctx.budget;
            got[way].executed = conn.ctx.executed;
            got[way].last_op = conn.ctx.last_op ? long(conn.ctx.last_op - img.insns()) : -1;
            for (const qvx_logged& l : qvx_test_log())
                got[way].log.emplace_back(l.status ? l.status : l.action, l.note);
            if (p == none) {
                ASSERT_EQ(got[way].log.size(), 1u);
                EXPECT_EQ(got[way].log[0].second, "seen it");
                EXPECT_EQ(qvx_test_log()[0].event, 77u);
            }
        }
        EXPECT_EQ(got[0].rc, got[1].rc);
        EXPECT_EQ(got[0].budget, got[1].budget);
        EXPECT_EQ(got[0].executed, got[1].executed);
        EXPECT_EQ(got[0].last_op, got[1].last_op);
        EXPECT_EQ(got[0].log, got[1].log);
    }
}

TEST_F(Engine, ScanBlocksAndOutputIsOnePiece)
{
    qvx_image img;
    ASSERT_TRUE(img.load(qvc_compile(qvx_doc("log \"x\"") .replace(0, 0, "")))) << img.error;
    qvx_conn conn(img);
    std::vector<uint8_t> big(5000, 'a');
    ASSERT_EQ(qvx_process(&conn.ctx, big.data(), uint32_t(big.size())), 0);
    EXPECT_EQ(conn.ctx.out_total, 5000u);
    EXPECT_EQ(conn.ctx.out_first.len, 5000u);
    EXPECT_EQ(conn.ctx.out_first.next, nullptr);
    EXPECT_EQ(conn.cs->fwd.bytes, 5000u);
    ASSERT_NE(conn.cs->fwd.bottom, &conn.cs->fwd.top);
    EXPECT_EQ(conn.cs->fwd.bottom->kind, QVX_MK_SCAN);
}

struct str_case {
    const char* name;
    std::string start;
    int (*op)(constate* cs, uint32_t h);
    int rc;
    std::string after;
};

TEST(Strings, Operations)
{
    const std::vector<str_case> cases = {
        {"load 40 keeps 31", "", [](constate* cs, uint32_t h) { return strop_load(cs, h, (const uint8_t*)std::string(40, 'q').data(), 40); }, 0, std::string(31, 'q')},
        {"load into a full slot", std::string(31, 'f'), [](constate* cs, uint32_t h) { return strop_load(cs, h, (const uint8_t*)"zz", 2); }, 0, std::string(31, 'f')},
        {"substr beyond the length", "hello", [](constate* cs, uint32_t h) { return strop_substr(cs, h, 9, 2); }, 0, ""},
        {"substr cut at the end", "hello", [](constate* cs, uint32_t h) { return strop_substr(cs, h, 3, 9); }, 0, "lo"},
        {"trunk pads to 31", "0123456789", [](constate* cs, uint32_t h) { return strop_trunk(cs, h, 40); }, 0, "0123456789" + std::string(21, '\0')},
        {"trunk cuts", "0123456789", [](constate* cs, uint32_t h) { return strop_trunk(cs, h, 4); }, 0, "0123"},
        {"tod blanks digits letters", "  123ab", [](constate* cs, uint32_t h) { return strop_tod(cs, h); }, 123, "  123ab"},
        {"tod ten digits", "1234567890", [](constate* cs, uint32_t h) { return strop_tod(cs, h); }, 0, "1234567890"},
        {"tox ff", " ff", [](constate* cs, uint32_t h) { return strop_tox(cs, h); }, 255, " ff"},
        {"tox fg", "fg", [](constate* cs, uint32_t h) { return strop_tox(cs, h); }, -1, "fg"},
        {"tox nine digits", "123456789", [](constate* cs, uint32_t h) { return strop_tox(cs, h); }, 0, "123456789"},
        {"fmtd -5", "", [](constate* cs, uint32_t h) { return strop_fmtd(cs, h, -5); }, 0, "-5"},
        {"fmtd on 29 bytes fails", std::string(29, 'a'), [](constate* cs, uint32_t h) { return strop_fmtd(cs, h, -5); }, -1, std::string(29, 'a')},
        {"fmtd INT_MIN", "", [](constate* cs, uint32_t h) { return strop_fmtd(cs, h, INT32_MIN); }, 0, "-2147483648"},
        {"fmtx", "x", [](constate* cs, uint32_t h) { return strop_fmtx(cs, h, 0xBEEF); }, 0, "x0000beef"},
        {"fmtx on 24 bytes fails", std::string(24, 'a'), [](constate* cs, uint32_t h) { return strop_fmtx(cs, h, 1); }, -1, std::string(24, 'a')},
        {"get past the end", "ab", [](constate* cs, uint32_t h) { return strop_get(cs, h, 2); }, -1, "ab"},
        {"set", "ab", [](constate* cs, uint32_t h) { return strop_set(cs, h, 1, 'z'); }, 0, "az"},
        {"cat onto itself", "ab", [](constate* cs, uint32_t h) { return strop_cat(cs, h, h); }, 0, "abab"},
    };
    for (const str_case& c : cases) {
        SCOPED_TRACE(c.name);
        constate* cs = qvx_constate_alloc(nullptr);
        int h = strop_alloc(cs);
        ASSERT_EQ(uint32_t(h) & 0xFFFFFF00, QVX_STR_HANDLE);
        ASSERT_EQ(strop_load(cs, uint32_t(h), (const uint8_t*)c.start.data(), uint32_t(c.start.size())), 0);
        EXPECT_EQ(c.op(cs, uint32_t(h)), c.rc);
        EXPECT_EQ(std::string((const char*)strop_str(cs, uint32_t(h)), strop_len(cs, uint32_t(h))), c.after);
        EXPECT_FALSE(cs->flags & QVX_CS_RTERR);
        qvx_constate_free(cs);
    }
}

TEST(Strings, HandlesAndFreeSlots)
{
    constate* cs = qvx_constate_alloc(nullptr);
    int a = strop_alloc(cs), b = strop_alloc(cs);
    EXPECT_EQ(a, int(QVX_STR_HANDLE | 0));
    EXPECT_EQ(b, int(QVX_STR_HANDLE | 1));
    EXPECT_EQ(strop_free(cs, uint32_t(a)), 0);
    // A free slot cannot be freed again: two later allocations would share it.
    EXPECT_EQ(strop_free(cs, uint32_t(a)), -1);
    EXPECT_TRUE(cs->flags & QVX_CS_RTERR);
    cs->flags = 0;
    EXPECT_EQ(strop_alloc(cs), a);
    EXPECT_EQ(strop_alloc(cs), int(QVX_STR_HANDLE | 2));
    // Slot number 32 and a wrong upper part are invalid.
    EXPECT_EQ(strop_len(cs, QVX_STR_HANDLE | 32), 0);
    EXPECT_TRUE(cs->flags & QVX_CS_RTERR);
    cs->flags = 0;
    EXPECT_EQ(strop_get(cs, 0x1511FF00, 0), -1);
    EXPECT_TRUE(cs->flags & QVX_CS_RTERR);
    // 32 slots, then none.
    for (int i = 3; i < 32; ++i)
        EXPECT_GT(uint32_t(strop_alloc(cs)) & 0xFFFFFF00, 0u);
    EXPECT_EQ(strop_alloc(cs), QVX_E_NOMEM);
    qvx_constate_free(cs);
}

} // namespace

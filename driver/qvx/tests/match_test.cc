// Matching over qvc-compiled rule sets: the edge cases of match points and pending matches as one
// table, each run whole and at every split into two chunks and as 1-byte chunks; the counter
// instructions; named tables and their instructions; dynamic-rule instructions.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <random>
#include <set>
#include <thread>

#include "driver/conn/drule.h"
#include "driver/core/core_hooks.h"
#include "driver/core/core_pkt.h"
#include "driver/platform/gf_errors.h"
#include "driver/qvx/qvx_accel.h"
#include "driver/qvx/qvx_table.h"
#include "driver/qvx/tests/qvx_harness.h"

namespace {

class Match : public ::testing::Test {
protected:
    void SetUp() override
    {
        qvx_init();
        qvx_services_g = {};
        qvx_services_g.log_action = qvx_test_log_action;
        qvx_test_log().clear();
    }
    void TearDown() override
    {
        qvx_services_g = {};
        qvx_exit();
    }
};

// A document whose connection type 7 (internal 1) holds `filters` (each a <filter> element body
// list: attributes and children).
std::string match_doc(const std::vector<std::pair<std::string, std::string>>& filters, const std::string& ctypes = "")
{
    std::string d = "<fset>\n<SystemSetting name=\"agentPort\" value=\"4118\"/>\n"
                    "<conType ctype=\"7\" tcp=\"1\" port=\"80\" name=\"web\">\n<event name=\"t\"/>\n</conType>\n" +
                    ctypes;
    int id = 100;
    for (const auto& f : filters) {
        ++id;
        d += "<filter id=\"" + std::to_string(id) + "\" ctype=\"7\" name=\"f" + std::to_string(id) + "\"" + f.first +
             ">\n" + f.second + "\n</filter>\n";
    }
    return d + "</fset>\n";
}

// Runs the stream through one connection in the given chunks; the logged (note, position) pairs and
// the first non-zero chunk result. With `prefilter`, as an installed configuration runs: with the
// prefilter and the rules' facts the install builds (scan), else with the records alone.
struct run_result {
    std::vector<std::pair<std::string, uint32_t>> logs;
    int rc = 0;
};

run_result run_stream(qvx_image& img, const std::string& data, const std::vector<size_t>& cuts, uint32_t now = 0,
                      const qvx_accel_set* scan = nullptr)
{
    qvx_test_log().clear();
    qvx_conn conn(img);
    conn.ctx.time = now;
    conn.ctx.scan = scan;
    run_result out;
    size_t at = 0;
    std::vector<size_t> ends = cuts;
    ends.push_back(data.size());
    for (size_t end : ends) {
        if (end < at)
            continue;
        int rc = qvx_process(&conn.ctx, reinterpret_cast<const uint8_t*>(data.data()) + at, uint32_t(end - at));
        qvx_docleanup(&conn.ctx);
        conn.ctx.flags &= ~QVX_CF_STARTED;
        if (rc && !out.rc)
            out.rc = rc;
        at = end;
        if (rc)
            break;
    }
    for (const qvx_logged& l : qvx_test_log())
        out.logs.emplace_back(l.note, l.event);
    return out;
}

struct match_case {
    const char* name;
    std::vector<std::pair<std::string, std::string>> filters;
    std::string data;
    std::vector<std::pair<std::string, uint32_t>> want;
    uint32_t now = 0;
};

TEST_F(Match, EdgeCasesAtEverySplit)
{
    const std::vector<match_case> cases = {
        {"match at the block end reported once",
         {{"", "<rule pat=\"abc\">log \"m\"</rule>"}},
         "xxabcabc",
         {{"m", 4}, {"m", 7}}},
        {"caseless by default, exact with case",
         {{"", "<rule pat=\"AbC\">log \"any\"</rule><rule pat=\"AbC\" case=\"1\">log \"exact\"</rule>"}},
         "abc AbC",
         {{"any", 2}, {"any", 6}, {"exact", 6}}},
        {"equal positions by rule index",
         {{"", "<rule pat=\"bc\">log \"second\"</rule>"}, {"", "<rule pat=\"abc\">log \"first\"</rule>"}},
         "abc",
         {{"second", 2}, {"first", 2}}},
        {"a further piece is tested on its own bytes",
         {{"", "<rule pat=\"GET \\d\\d\\dX\">log \"get\"</rule>"}},
         "GET 12.X GET 123Y GET 123X GET 1234X",
         {{"get", 25}}},
        {"prefix class before the fixed part",
         {{"", "<rule pat=\"\\d\\dab\">log \"d\"</rule>"}},
         "x1ab 12ab",
         {{"d", 8}}},
        {"skip stops the match point, not later ones",
         {{"", "<rule pat=\"ab\">log \"a\"\nskip 1</rule>"}, {"", "<rule pat=\"ab\">log \"b\"</rule>"},
          {"", "<rule pat=\"cd\">log \"c\"</rule>"}},
         "abcd",
         {{"a", 1}, {"c", 3}}},
        {"skip past a later match point",
         {{"", "<rule pat=\"ab\">log \"a\"\nskip 5</rule>"}, {"", "<rule pat=\"cd\">log \"c\"</rule>"}},
         "abcdxxxxcd",
         {{"a", 1}, {"c", 9}}},
        {"distances 0 mean none",
         {{"", "<rule pat=\"q\">log \"q\"</rule>"}},
         "q-------------------------------------------------q",
         {{"q", 0}, {"q", 50}}},
        {"maximum distance from the filter's last match",
         {{"", "<rule pat=\"aa\">log \"a\"</rule><rule pat=\"bb\" distmax=\"5\">log \"b\"</rule>"}},
         "aa..bb aa.......bb",
         {{"a", 1}, {"b", 5}, {"a", 8}}},
        {"gap class reaching into the look-back",
         {{"", "<rule pat=\"aa\">log \"a\"</rule><rule pat=\"bb\" gap=\"\\d\" distmax=\"40\">log \"b\"</rule>"}},
         "aa123bb aa1x3bb",
         {{"a", 1}, {"b", 6}, {"a", 9}}},
        {"init rule fires once at 0",
         {{"", "<init>log \"i\"</init><rule pat=\"zz\">log \"z\"</rule>"}},
         "zz zz",
         {{"i", 0}, {"z", 1}, {"z", 4}}},
        {"startcount queues the counter's record",
         {{"", "<rule pat=\"ab\">startcount 4\nlog \"a\"</rule><counter pat=\"ef\">log \"c\"</counter>"}},
         "abcdef abcdxx",
         {{"a", 1}, {"c", 5}, {"a", 8}}},
        {"time window open",
         {{" time=\"08:00,09:00\"", "<rule pat=\"t\">log \"t\"</rule>"}},
         "t",
         {{"t", 0}},
         8 * 3600 + 1800},
        {"time window closed",
         {{" time=\"08:00,09:00\"", "<rule pat=\"t\">log \"t\"</rule>"}},
         "t",
         {},
         9 * 3600 + 60},
    };
    for (const match_case& c : cases) {
        SCOPED_TRACE(c.name);
        qvx_image img;
        ASSERT_TRUE(img.load(qvc_compile(match_doc(c.filters)))) << img.error;
        // The records alone, and as an install runs them (the prefilter, the rules' facts).
        qvx_accel_set* installed = qvx_accel_build(img.hdr);
        ASSERT_NE(installed, nullptr);
        const qvx_accel_set* ways[] = {nullptr, installed};
        for (const qvx_accel_set* scan : ways) {
            SCOPED_TRACE(scan ? "as installed" : "by the records");
            run_result whole = run_stream(img, c.data, {}, c.now, scan);
            EXPECT_EQ(whole.logs, c.want);
            for (size_t cut = 1; cut < c.data.size(); ++cut) {
                SCOPED_TRACE("split at " + std::to_string(cut));
                EXPECT_EQ(run_stream(img, c.data, {cut}, c.now, scan).logs, c.want);
            }
            std::vector<size_t> bytes;
            for (size_t i = 1; i < c.data.size(); ++i)
                bytes.push_back(i);
            EXPECT_EQ(run_stream(img, c.data, bytes, c.now, scan).logs, c.want) << "1-byte chunks";
        }
        qvx_accel_free(installed);
    }
}

// A fired rule reads what it needs of its rule, filter and program from the facts the install builds
// beside the prefilter, when nothing but the connection type, the skip position and the schedule is
// left to test; every other rule goes by its records. Each shape of rule and filter logs the same
// records (action, filter id, position, note, data) both ways, the plain ones by their facts.
TEST_F(Match, FactsOfARuleAreItsRecords)
{
    const struct {
        const char* name;
        std::string attrs, body, ctypes;
        bool plain;
        std::string data;
        size_t logs; // over the two chunks
    } cases[] = {
        {"plain", "", "<rule pat=\"abc\">log \"m\"</rule>", "", true, "abc xabc", 4},
        {"log disabled", " log=\"disable\"", "<rule pat=\"abc\">log \"m\"</rule>", "", true, "abc", 0},
        {"passive, with data", " log=\"passive,data\"", "<rule pat=\"abc\">log \"m\"</rule>", "", true, "abc", 2},
        {"first PDU logged with data", " log_first_pdu=\"1\" log_first_pdu_time_interval=\"60\"",
         "<rule pat=\"abc\">log \"m\"</rule>", "", true, "abc abc", 4},
        {"a program of more than a log", "", "<rule pat=\"abc\">log \"m\"\nlog \"n\"</rule>", "", true, "abc", 4},
        {"an init rule", "", "<init>log \"i\"</init><rule pat=\"abc\">log \"m\"</rule>", "", true, "abc", 3},
        {"on interface 1 only", " interfaces=\"2\"", "<rule pat=\"abc\">log \"m\"</rule>", "", false, "abc", 0},
        {"on interface 0", " interfaces=\"1\"", "<rule pat=\"abc\">log \"m\"</rule>", "", false, "abc", 2},
        {"a context that does not hold", " context=\"c\"", "<rule pat=\"abc\">log \"m\"</rule>",
         "<context name=\"c\" id=\"5\">loadimm r3 0</context>\n", false, "abc", 0},
        {"registers reset by packet", "", "<filter_options packet_reset=\"1\"/><rule pat=\"abc\">log \"m\"</rule>",
         "", false, "abc", 2},
        {"in a state", "", "<rule pat=\"abc\" state=\"5\">log \"m\"</rule>", "", false, "abc", 0},
        {"exact case", "", "<rule pat=\"aBc\" case=\"1\">log \"m\"</rule>", "", false, "abc aBc", 2},
        {"a class run first", "", "<rule pat=\"\\dabc\">log \"m\"</rule>", "", false, "xabc 1abc", 2},
        {"a distance", "", "<rule pat=\"abc\" distmin=\"5\">log \"m\"</rule>", "", false, "abc abc", 2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        qvx_image img;
        ASSERT_TRUE(img.load(qvc_compile(match_doc({{c.attrs, c.body}}, c.ctypes)))) << img.error;
        qvx_accel_set* installed = qvx_accel_build(img.hdr);
        ASSERT_NE(installed, nullptr);
        const qvx_tag_patterns* tp = &img.fs->tags[0];
        const qvx_rule_fact* facts = qvx_accel_facts(installed, tp);
        ASSERT_NE(facts, nullptr);
        bool any_plain = false;
        for (uint32_t ri = 1; ri < tp->n_accept_rules.get() + tp->n_more_rules.get() + 1; ++ri)
            any_plain |= facts[ri].bits & QVX_FACT_PLAIN;
        EXPECT_EQ(any_plain, c.plain);
        std::vector<std::string> got[2];
        for (int way = 0; way < 2; ++way) {
            // Each way from the install's first-PDU log times (kept in the filter records).
            for (uint32_t i = 0; i < img.fs->n_filters.get(); ++i)
                img.fs->filters.get<qvx_filter_rec>()[i].last_log = 0;
            qvx_test_log().clear();
            qvx_conn conn(img);
            conn.ctx.scan = way ? installed : nullptr;
            conn.ctx.time = 1000;
            conn.ctx.data = reinterpret_cast<const uint8_t*>(c.data.data()); // the packet's bytes, for the data logs
            conn.ctx.data_len = uint32_t(c.data.size());
            for (int chunk = 0; chunk < 2; ++chunk) { // a second chunk: the first-PDU interval holds
                EXPECT_EQ(qvx_process(&conn.ctx, reinterpret_cast<const uint8_t*>(c.data.data()),
                                      uint32_t(c.data.size())),
                          0);
                qvx_docleanup(&conn.ctx);
                conn.ctx.flags &= ~QVX_CF_STARTED;
            }
            for (const qvx_logged& l : qvx_test_log())
                got[way].push_back(std::to_string(l.status) + " " + std::to_string(l.action) + " " +
                                   std::to_string(l.filter_id) + " " + std::to_string(l.event) + " " + l.note + " [" +
                                   l.data + "]");
        }
        EXPECT_EQ(got[1], got[0]);
        EXPECT_EQ(got[0].size(), c.logs) << "the case runs what it names";
        qvx_accel_free(installed);
    }
}

// A filter's register area is made when the filter is first tested on the connection: a connection
// on which two of 2,000 filters ran holds two areas, each starting zero, and keeps each filter's
// own last-match position apart.
TEST_F(Match, FilterAreasAreMadeOnFirstUse)
{
    std::vector<std::pair<std::string, std::string>> filters;
    for (int i = 0; i < 2000; ++i) {
        char pat[8];
        snprintf(pat, sizeof pat, "q%04dz", i);
        filters.push_back({"", std::string("<rule pat=\"") + pat + "\" distmax=\"16\">log \"" + pat + "\"</rule>"});
    }
    qvx_image img;
    ASSERT_TRUE(img.load(qvc_compile(match_doc(filters)))) << img.error;
    qvx_test_log().clear();
    qvx_conn conn(img);
    const std::string data = "q0007z q1234z ..q0007z...q1234z";
    ASSERT_EQ(qvx_process(&conn.ctx, reinterpret_cast<const uint8_t*>(data.data()), uint32_t(data.size())), 0);
    std::vector<std::pair<std::string, uint32_t>> got;
    for (const qvx_logged& l : qvx_test_log())
        got.emplace_back(l.note, l.event);
    // The second q1234z ends 18 bytes after its own filter's last match (9 after the other's).
    const std::vector<std::pair<std::string, uint32_t>> want = {{"q0007z", 5}, {"q1234z", 12}, {"q0007z", 21}};
    EXPECT_EQ(got, want);
    EXPECT_EQ(conn.cs->area_used, 2u);
    EXPECT_LT(qvx_constate_bytes(conn.cs), 4096u);
    EXPECT_EQ(conn.cs->n_areas, 2001u);
    // An area made now, for a filter that never ran, reads zero but for its initial state.
    uint32_t* fresh = qvx_filter_area(conn.cs, img.fs, 0, 1999);
    ASSERT_NE(fresh, nullptr);
    const qvx_filter_rec& rec = img.fs->filters.get<const qvx_filter_rec>()[img.fs->first_filter.get<const qv::be32>()[1].get() + 1999];
    for (uint32_t w = 0; w < QVX_AREA_WORDS; ++w)
        EXPECT_EQ(fresh[w], w == QVX_AW_R0 ? rec.init_state.get() : 0u) << "word " << w;
    EXPECT_EQ(qvx_filter_area(conn.cs, img.fs, 0, 1999), fresh) << "found again, not made twice";
    EXPECT_EQ(qvx_filter_area(conn.cs, img.fs, 0, 2000), nullptr) << "past the tag's filters";
    EXPECT_EQ(conn.cs->area_used, 3u);
    qvx_docleanup(&conn.ctx);
}

// A connection holds at most QVX_MAX_CONN_AREAS filter areas: the ones it has stay found, one more
// is refused, and a chunk whose match would need one more fails closed with "fs-alloc" (the
// connection is dropped by its caller) instead of growing the connection's state further.
TEST_F(Match, FilterAreasAreBoundedPerConnection)
{
    std::vector<std::pair<std::string, std::string>> filters;
    for (int i = 0; i < 1100; ++i) {
        char pat[8];
        snprintf(pat, sizeof pat, "q%04dz", i);
        filters.push_back({"", std::string("<rule pat=\"") + pat + "\">log \"" + pat + "\"</rule>"});
    }
    qvx_image img;
    ASSERT_TRUE(img.load(qvc_compile(match_doc(filters)))) << img.error;
    qvx_test_log().clear();
    qvx_conn conn(img);
    // One chunk naming every filter up to the bound: each one runs and logs.
    std::string data;
    for (uint32_t i = 0; i < QVX_MAX_CONN_AREAS; ++i) {
        char pat[9];
        snprintf(pat, sizeof pat, "q%04uz ", i);
        data += pat;
    }
    ASSERT_EQ(qvx_process(&conn.ctx, reinterpret_cast<const uint8_t*>(data.data()), uint32_t(data.size())), 0);
    qvx_docleanup(&conn.ctx);
    conn.ctx.flags &= ~QVX_CF_STARTED;
    EXPECT_EQ(qvx_test_log().size(), size_t(QVX_MAX_CONN_AREAS));
    EXPECT_EQ(conn.cs->area_used, uint32_t(QVX_MAX_CONN_AREAS));
    const size_t bytes = qvx_constate_bytes(conn.cs);
    EXPECT_LT(bytes, size_t(QVX_MAX_CONN_AREAS) * (QVX_AREA_BYTES + 4 + 16) + 16384);
    for (uint32_t seq : {0u, 1u, uint32_t(QVX_MAX_CONN_AREAS) - 1})
        EXPECT_NE(qvx_filter_area(conn.cs, img.fs, 0, seq), nullptr) << "area " << seq << " kept";
    EXPECT_EQ(qvx_filter_area(conn.cs, img.fs, 0, 1099), nullptr) << "one past the bound";
    // A filter already run goes on; a new one ends the chunk with the allocation error.
    const struct {
        const char* data;
        int want;
    } cases[] = {{"q0003z ", 0}, {"q1099z ", QVX_E_NOMEM}};
    for (const auto& c : cases) {
        qvx_test_log().clear();
        EXPECT_EQ(qvx_process(&conn.ctx, reinterpret_cast<const uint8_t*>(c.data), uint32_t(strlen(c.data))), c.want)
            << c.data;
        qvx_docleanup(&conn.ctx);
        conn.ctx.flags &= ~QVX_CF_STARTED;
    }
    bool logged = false;
    for (const qvx_logged& l : qvx_test_log())
        logged |= l.note == "fs-alloc";
    EXPECT_TRUE(logged) << "the refusal is logged as fs-alloc";
    EXPECT_EQ(conn.cs->area_used, uint32_t(QVX_MAX_CONN_AREAS));
    EXPECT_EQ(qvx_constate_bytes(conn.cs), bytes) << "the state did not grow";
}

TEST_F(Match, DropEndsTheChunkAndBlocksOf2048)
{
    qvx_image img;
    ASSERT_TRUE(img.load(qvc_compile(match_doc({{"", "<rule pat=\"/evil\">log \"e\"\ndrop \"x\"</rule>"}})))) << img.error;
    std::string data(5000, 'a');
    data.replace(4090, 5, "/evil");
    run_result r = run_stream(img, data, {});
    EXPECT_EQ(r.rc, QVX_R_DROP);
    ASSERT_EQ(r.logs.size(), 1u);
    EXPECT_EQ(r.logs[0].second, 4094u);
    EXPECT_EQ(run_stream(img, std::string(5000, 'a'), {}).rc, 0);
}

TEST_F(Match, StartcountTwiceLeavesOneEntry)
{
    qvx_image img;
    ASSERT_TRUE(img.load(qvc_compile(match_doc(
        {{"", "<rule pat=\"ab\">startcount 10\nlog \"a\"</rule><counter>log \"c\"</counter>"}}))))
        << img.error;
    // The second run of the filter's program moves its one pending counter.
    EXPECT_EQ(run_stream(img, std::string("ab..ab") + std::string(20, '.'), {3}).logs,
              (std::vector<std::pair<std::string, uint32_t>>{{"a", 1}, {"a", 5}, {"c", 15}}));
}

// The schedule is worked out again when the time zone moves or the clock is set back, not only when
// its answer runs out.
TEST_F(Match, ScheduleFollowsTheTimeZoneAndTheClock)
{
    qvx_image img;
    ASSERT_TRUE(img.load(qvc_compile(match_doc({{" time=\"08:00,09:00\"", "<rule pat=\"t\">log \"t\"</rule>"}}))))
        << img.error;
    qvx_conn conn(img);
    auto fires = [&](uint32_t now, int32_t tz) {
        qvx_test_log().clear();
        conn.ctx.time = now;
        conn.ctx.tz = tz;
        EXPECT_EQ(qvx_process(&conn.ctx, reinterpret_cast<const uint8_t*>("t"), 1), 0);
        qvx_docleanup(&conn.ctx);
        conn.ctx.flags &= ~QVX_CF_STARTED;
        return qvx_test_log().size() == 1;
    };
    const uint32_t day = 20000u * 86400;
    EXPECT_FALSE(fires(day + 9 * 3600 + 60, 0)) << "09:01: closed until tomorrow";
    EXPECT_TRUE(fires(day + 9 * 3600 + 70, -3600)) << "the zone an hour west: 08:01 local";
    EXPECT_FALSE(fires(day + 9 * 3600 + 80, 0)) << "and back";
    EXPECT_TRUE(fires(day + 8 * 3600 + 1800, 0)) << "the clock set back to 08:30";
    EXPECT_FALSE(fires(day + 9 * 3600 + 90, 0));
}

// A context program's answer is r3 as a whole: any non-zero value holds, for a payload filter as for
// a packet rule.
TEST_F(Match, ContextHoldsOnAnyNonZeroR3)
{
    for (uint32_t r3 : {0u, 1u, 2u, 0x80000000u}) {
        SCOPED_TRACE(r3);
        qvx_image img;
        std::string ctx = "<context name=\"c\" id=\"5\">loadimm r3 " + std::to_string(r3) + "</context>\n";
        ASSERT_TRUE(img.load(qvc_compile(match_doc({{" context=\"c\"", "<rule pat=\"t\">log \"t\"</rule>"}}, ctx))))
            << img.error;
        EXPECT_EQ(run_stream(img, "t", {}).logs.size(), r3 ? 1u : 0u);
        core_pkt cp{};
        cp.__parsed.net_hdr_type = 0x0800;
        cp.__parsed.net_hdr_len = 20;
        qvx_context_rec* rec = img.fs->contexts.get<qvx_context_rec>() + 1;
        EXPECT_EQ(qvx_context_reval(img.fs, rec, nullptr, &cp), r3 ? 1 : 0);
    }
}

// ---------------------------------------------------------------------------------------------------
// Named tables

class Tables : public Match {};

TEST_F(Tables, PathAndEntryCases)
{
    struct step {
        const char* op; // get, set, walk
        const char* path;
        const char* key;
        uint32_t value; // set: value; get: expected
        bool table_reached = true;
    };
    EXPECT_EQ(qvx_table_get("a/b", "k"), 0u);
    uint32_t before = qvx_table_changes();
    ASSERT_NE(qvx_table_find(nullptr, "a/b", 3), nullptr) << "a/b was created by the get";
    EXPECT_EQ(qvx_table_set("a", "k", 5), 0);
    EXPECT_GT(qvx_table_changes(), before) << "a set raises the root's subtree count";
    EXPECT_EQ(qvx_table_find(nullptr, "a/k", 3), nullptr) << "k is a plain entry";
    EXPECT_EQ(qvx_table_get("a", "k"), 5u);
    EXPECT_EQ(qvx_table_find(nullptr, "x/k/y", 5) != nullptr, true);
    EXPECT_EQ(qvx_table_set("x", "k", 5), 0);
    EXPECT_EQ(qvx_table_get("x", "k"), 0u) << "k names a table: the set leaves it";
    EXPECT_EQ(qvx_table_find(nullptr, "/a", 2), qvx_table_find(nullptr, "a", 1));
    EXPECT_EQ(qvx_table_find(nullptr, "a//b", 4), qvx_table_find(nullptr, "a", 1));
    EXPECT_EQ(qvx_table_walk("empty", nullptr), nullptr);
    EXPECT_EQ(qvx_table_set("w", "k1", 1), 0);
    EXPECT_EQ(qvx_table_set("w", "k2", 2), 0);
    qvx_tentry* e = qvx_table_walk("w", nullptr);
    ASSERT_NE(e, nullptr);
    EXPECT_STREQ(reinterpret_cast<const char*>(e->key), "k1");
    e = qvx_table_walk("w", "k1");
    ASSERT_NE(e, nullptr);
    EXPECT_STREQ(reinterpret_cast<const char*>(e->key), "k2");
    EXPECT_EQ(qvx_table_walk("w", "k2"), nullptr) << "after the last key";
    EXPECT_EQ(qvx_table_walk("w", "absent"), nullptr);
    EXPECT_EQ(qvx_table_set("w", std::string(33, 'k').c_str(), 1), GF_ERR_INVAL) << "a key over 32 bytes";
    // Change counts of the table and every table above it.
    qvx_table* w = qvx_table_find(nullptr, "p/q", 3);
    qvx_table* p = qvx_table_find(nullptr, "p", 1);
    uint32_t wc = w->changes, ps = p->sub_changes, top = qvx_table_changes();
    EXPECT_EQ(qvx_table_set("p/q", "k", 1), 0);
    EXPECT_EQ(qvx_table_set("p/q", "k", 2), 0);
    EXPECT_EQ(w->changes, wc + 2);
    EXPECT_EQ(p->sub_changes, ps + 2);
    EXPECT_EQ(qvx_table_changes(), top + 2);
    // The core's hooks.
    uint32_t v = 0;
    ASSERT_TRUE(core_hooks_g.table_get);
    EXPECT_EQ(core_hooks_g.table_get("p/q", "k", &v), 0);
    EXPECT_EQ(v, 2u);
}

TEST_F(Tables, InstructionsAndTheBudget)
{
    const std::string code = "<rule pat=\"go\">table_set t0 \"alpha\" 7\nloadimm r2 9\ntable_set t0 \"beta\" r2\n"
                             "table_get t0 \"beta\" r3\ntable_find t0 \"sub\" t1\ntable_set t1 \"k\" 1\n"
                             "loadimm r4 0\n</rule>";
    qvx_image img;
    ASSERT_TRUE(img.load(qvc_compile(match_doc({{"", code}})))) << img.error;
    run_stream(img, "go", {});
    EXPECT_EQ(qvx_table_get("", "alpha"), 7u);
    EXPECT_EQ(qvx_table_get("/", "beta"), 9u);
    EXPECT_EQ(qvx_table_get("sub", "k"), 1u);

    // A loop that sums the values of table "sum", and one whose body grows its own table.
    qvx_table_set("sum", "a", 2);
    qvx_table_set("sum", "b", 3);
    const std::string loops =
        "<rule pat=\"sum\">table_find t0 \"sum\" t1\nloadimm r5 0\n"
        "<for map=\"t1\" i=\"t2\" v=\"r3\">add r5 r3</for>\ngstorevar r5 web:g</rule>"
        "<rule pat=\"grow\">table_find t0 \"grow\" t1\ntable_set t1 \"0\" 1\nloadimm r6 0\n"
        "<for map=\"t1\" i=\"t2\" v=\"r3\">stralloc r4\nstrfmtx r4 r6\nadd r6 1\ntable_set t1 r4 1\nstrfree r4</for>"
        "</rule>";
    std::string doc = match_doc({{"", loops}});
    doc.replace(doc.find("<event name=\"t\"/>"), 0, "<var name=\"web:g\" scope=\"global\"/>");
    qvx_image img2;
    ASSERT_TRUE(img2.load(qvc_compile(doc))) << img2.error;
    run_stream(img2, "sum", {});
    uint32_t g;
    g = img2.fs->globals.get<qv::be32>()[0].get();
    EXPECT_EQ(g, 5u);
    qvx_test_log().clear();
    run_result r = run_stream(img2, "grow", {});
    bool budget = false;
    for (const auto& l : r.logs)
        budget |= l.first == "insn-budget";
    EXPECT_TRUE(budget);
    EXPECT_EQ(r.rc, QVX_E_BUDGET);
}

TEST_F(Tables, SlotsAbove7AreRuntimeErrors)
{
    qvx_image img;
    ASSERT_TRUE(img.load(qvc_compile(match_doc({{"", "<rule pat=\"go\">table_set t0 \"k\" 1</rule>"}})))) << img.error;
    // Patch the destination slot of the TABLE_SET to 9.
    qvx_insn* in = img.insns();
    for (uint32_t i = 0; i < img.fs->n_insns.get(); ++i)
        if (in[i].op.get() == QVX_OP_TABLE_SET)
            in[i].mode = uint16_t((in[i].mode.get() & 0x0FFF) | 9 << 12);
    run_result r = run_stream(img, "go", {});
    ASSERT_FALSE(r.logs.empty());
    EXPECT_EQ(r.logs[0].first, "runtime-err");
    EXPECT_EQ(r.rc, QVX_R_DROP);
    EXPECT_EQ(qvx_table_get("", "k"), 0u);
}

TEST_F(Tables, ConcurrentSetGetWalk)
{
    std::vector<std::thread> th;
    for (int t = 0; t < 4; ++t)
        th.emplace_back([t] {
            char key[16];
            for (int i = 0; i < 2000; ++i) {
                snprintf(key, sizeof key, "k%d", i % 97);
                qvx_table_set(t % 2 ? "c/a" : "c/b", key, uint32_t(i));
                qvx_table_get("c/a", key);
                char out[32];
                uint32_t v;
                bool is_table;
                core_hooks_g.table_walk("c", i % 2 ? "a" : nullptr, out, &v, &is_table);
                qvx_table_walk("c/b", key);
            }
        });
    for (auto& t : th)
        t.join();
    int n = 0;
    for (qvx_tentry* e = qvx_table_walk("c/a", nullptr); e; e = qvx_table_walk("c/a", reinterpret_cast<char*>(e->key)))
        ++n;
    EXPECT_EQ(n, 97);
}

// ---------------------------------------------------------------------------------------------------
// Dynamic rules

std::vector<drule>& added_rules()
{
    static std::vector<drule> v;
    return v;
}

int record_drule(qvx_ctx*, void* body)
{
    added_rules().push_back(*static_cast<drule*>(body));
    return 0;
}

TEST_F(Match, DynamicRuleCases)
{
    struct dcase {
        const char* name;
        const char* code;
        size_t added;
        uint16_t sport_lo, sport_hi, dport;
        uint32_t vport;
        bool rterr;
    };
    const std::vector<dcase> cases = {
        {"port 2049 from the connection's source", "drule_alloc data\ndrule_dest_ports 2049\ndrule_add", 1, 0, 0xFFFF, 2049,
         7, false},
        {"virtual port 0 adds nothing", "drule_alloc nowhere\ndrule_add", 0, 0, 0, 0, 0, false},
        {"source port 20", "drule_alloc data\ndrule_source_ports 20\ndrule_add", 1, 20, 20, 0, 7, false},
        {"source port 0 is any", "drule_alloc data\ndrule_source_ports 20\ndrule_source_ports 0\ndrule_add", 1, 0, 0xFFFF, 0,
         7, false},
        {"two adds in a row", "drule_alloc data\ndrule_add\ndrule_add", 1, 0, 0xFFFF, 0, 7, true},
        {"a second alloc replaces the first", "drule_alloc nowhere\ndrule_alloc data\ndrule_add", 1, 0, 0xFFFF, 0, 6, false},
        {"a body not added is freed", "drule_alloc data", 0, 0, 0, 0, 0, false},
    };
    for (const dcase& c : cases) {
        SCOPED_TRACE(c.name);
        added_rules().clear();
        qvx_services_g.drule_add = record_drule;
        qvx_image img;
        // The virtual ports must be known to qvc's map: name them numerically.
        ASSERT_TRUE(img.load(qvc_compile(match_doc({{"", std::string("<rule pat=\"go\">") + c.code + "</rule>"}},
                                                   "<conType ctype=\"8\" tcp=\"1\" dynamic_port=\"data\" qvm_id=\"9\" "
                                                   "name=\"data\"/>\n"))))
            << img.error;
        qvx_test_log().clear();
        qvx_conn conn(img);
        conn.cs->id.src_ip = 0xC6120001;
        conn.cs->id.proto = 6;
        int rc = qvx_process(&conn.ctx, reinterpret_cast<const uint8_t*>("go"), 2);
        ASSERT_EQ(added_rules().size(), c.added);
        bool logged_rterr = false;
        for (const auto& l : qvx_test_log())
            logged_rterr |= l.note == "runtime-err";
        EXPECT_EQ(logged_rterr, c.rterr);
        EXPECT_EQ(rc, c.rterr ? QVX_R_DROP : 0);
        if (!c.added)
            continue;
        const drule& d = added_rules()[0];
        EXPECT_EQ(d.timeout, 60u);
        EXPECT_EQ(d.protocol, 6);
        EXPECT_EQ(d.ifmask, 0xFFFFFFFFu);
        EXPECT_EQ(qv::load_be32(d.src), 0xC6120001u);
        EXPECT_EQ(qv::load_be32(d.src_mask), 0xFFFFFFFFu);
        EXPECT_EQ(qv::load_be32(d.dst_mask), 0u);
        EXPECT_EQ(d.sport_lo, c.sport_lo);
        EXPECT_EQ(d.sport_hi, c.sport_hi);
        EXPECT_EQ(d.dport_lo, c.dport);
        EXPECT_EQ(d.dport_hi, c.dport);
        EXPECT_NE(d.vport, 0u);
    }
}

} // namespace

namespace {

int plain_copy(void* dst, const void* src, size_t len, uint32_t dir)
{
    if (dir != 0)
        return -1;
    std::memcpy(dst, src, len);
    return 0;
}

// Filters of two connection types in one set, their literals interleaved in every block: each
// connection logs the filters of the types it holds, in whichever order it holds them, at every place
// their literals end (found by a plain search of the stream), and nothing of the other type, whether
// the stream comes whole, in 1,448-byte chunks or in chunks of 7.
TEST_F(Match, FiltersOfTwoConnectionTypesInOneBlock)
{
    std::string doc = "<fset>\n<SystemSetting name=\"agentPort\" value=\"4118\"/>\n"
                      "<conType ctype=\"7\" tcp=\"1\" port=\"80\" name=\"web\">\n<event name=\"t\"/>\n</conType>\n"
                      "<conType ctype=\"8\" tcp=\"1\" port=\"81\" name=\"alt\">\n<event name=\"u\"/>\n</conType>\n";
    std::vector<std::string> lits;
    for (int i = 0; i < 600; ++i) {
        char pat[8];
        snprintf(pat, sizeof pat, "%c%03dq", i % 2 ? 'b' : 'a', i / 2);
        lits.push_back(pat);
        doc += "<filter id=\"" + std::to_string(1000 + i) + "\" ctype=\"" + (i % 2 ? "8" : "7") + "\" name=\"f" +
               std::to_string(i) + "\">\n<rule pat=\"" + pat + "\">log \"" + pat + "\"</rule>\n</filter>\n";
    }
    doc += "</fset>\n";
    qvx_image img;
    ASSERT_TRUE(img.load(qvc_compile(doc))) << img.error;
    std::mt19937 rng(77);
    std::string data;
    while (data.size() < 20000)
        data += lits[rng() % lits.size()] + (rng() % 3 ? " " : "");
    // What a plain search finds, by the type of each literal: 'a' literals are type 7 (internal 1).
    std::vector<std::pair<uint32_t, std::string>> found[3];
    for (const std::string& l : lits)
        for (size_t at = data.find(l); at != std::string::npos; at = data.find(l, at + 1))
            found[l[0] == 'a' ? 1 : 2].emplace_back(uint32_t(at + l.size() - 1), l);
    for (auto& f : found)
        std::sort(f.begin(), f.end());
    ASSERT_GT(found[1].size(), 1000u);
    ASSERT_GT(found[2].size(), 1000u);
    const std::vector<std::vector<uint8_t>> holds = {{1}, {2}, {1, 2}, {2, 1}};
    // By the records alone, and as an install runs them (the prefilter, the rules' facts).
    qvx_accel_set* installed = qvx_accel_build(img.hdr);
    ASSERT_NE(installed, nullptr);
    const qvx_accel_set* ways[] = {nullptr, installed};
    for (const qvx_accel_set* scan : ways)
    for (const auto& tags : holds)
        for (size_t chunk : {data.size(), size_t(1448), size_t(7)}) {
            qvx_identity id{};
            for (size_t k = 0; k < tags.size(); ++k)
                id.tags[k] = tags[k];
            constate* cs = qvx_constate_alloc(&id);
            ASSERT_NE(cs, nullptr);
            qvx_ctx ctx{};
            ctx.fs = img.fs;
            ctx.cfg = img.hdr;
            ctx.scan = scan;
            ctx.cs = cs;
            ctx.stack = &cs->fwd;
            qvx_test_log().clear();
            for (size_t at = 0; at < data.size(); at += chunk) {
                uint32_t n = uint32_t(std::min(chunk, data.size() - at));
                EXPECT_EQ(qvx_process(&ctx, reinterpret_cast<const uint8_t*>(data.data()) + at, n), 0);
                qvx_docleanup(&ctx);
                ctx.flags &= ~QVX_CF_STARTED;
            }
            std::vector<std::pair<uint32_t, std::string>> want;
            for (uint8_t t : tags)
                want.insert(want.end(), found[t].begin(), found[t].end());
            std::sort(want.begin(), want.end());
            std::vector<std::pair<uint32_t, std::string>> got;
            for (const qvx_logged& l : qvx_test_log()) {
                got.emplace_back(l.event, l.note);
                EXPECT_EQ(l.filter_id, 1000u + 2 * std::stoul(l.note.substr(1, 3)) + (l.note[0] == 'b')) << l.note;
            }
            EXPECT_EQ(got, want) << "types held " << tags.size() << " first " << int(tags[0]) << ", chunks of " << chunk;
            std::set<std::string> fired;
            for (const auto& w : want)
                fired.insert(w.second);
            EXPECT_EQ(cs->area_used, uint32_t(fired.size())) << "an area for each filter that ran, none for others";
            qvx_constate_free(cs);
        }
    qvx_accel_free(installed);
}

TEST_F(Match, ProfileCounters)
{
    qvx_image img;
    ASSERT_TRUE(img.load(qvc_compile(match_doc({{"", "<filter_options debug_mode=\"1\"/><rule pat=\"ab\" ctest=\"2\" "
                                                     "cmask=\"2\">log \"a\"</rule><rule pat=\"cd\">log \"c\"</rule>"}}))))
        << img.error;
    ASSERT_TRUE(img.fs->flags.get() & QVX_FS_PROFILE);
    run_stream(img, "ab cd cd", {});
    uint32_t size = qvx_profile_size(img.hdr);
    const qvx_tag_patterns& tp = img.fs->tags[0];
    ASSERT_EQ(size, 16 * (tp.n_accept_rules.get() + tp.n_more_rules.get() + 1));
    std::vector<uint32_t> buf(size / 4);
    ASSERT_EQ(qvx_profile_write(img.hdr, reinterpret_cast<uint8_t*>(buf.data()), size, 0, plain_copy), int(size));
    // Per rule record: considered, refused by direction, refused by tag, program run.
    std::map<std::string, std::vector<uint32_t>> by_pattern;
    const auto* rules = tp.rules.get<const qvx_pattern_rule>();
    for (uint32_t r = 1; r < size / 16; ++r)
        by_pattern[std::string(img.fs->strings.get<const char>() + rules[r].pat_offset.get(), rules[r].pat_len)] = {
            buf[4 * r], buf[4 * r + 1], buf[4 * r + 2], buf[4 * r + 3]};
    EXPECT_EQ(by_pattern["ab"], (std::vector<uint32_t>{1, 1, 0, 0})) << "register 8 fails the direction test";
    EXPECT_EQ(by_pattern["cd"], (std::vector<uint32_t>{2, 0, 0, 2}));
    EXPECT_EQ(qvx_profile_write(img.hdr, reinterpret_cast<uint8_t*>(buf.data()), size - 16, 0, plain_copy), 0)
        << "a buffer 16 bytes short stops before the tag";
    EXPECT_EQ(qvx_profile_write(img.hdr, reinterpret_cast<uint8_t*>(buf.data()), size, 4, plain_copy), -1);
}

} // namespace

#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "driver/core/core_error.h"
#include "driver/core/core_random.h"
#include "driver/core/core_stats.h"
#include "driver/core/core_trace.h"
#include "driver/core/qva_dispatch.h"
#include "driver/core/tests/console_capture.h"
#include "driver/platform/gf_platform.h"

namespace {

TEST(ErrorText, Table)
{
    struct Case {
        int code;
        const char* text;
    } cases[] = {
        {0, "unknown error"},
        {-10000, "unknown error"},
        {-10001, "failed allocation"},
        {-10003, "invalid argument"},
        {-10016, "headers don't add up"},
        {-10032, "gf_pkt failed self test"},
        {-10038, "too many nested tunnels"},
        {-10039, "???"},
        {-10040, "unknown error"},
        {-9999, "unknown error"},
        {5, "unknown error"},
    };
    for (const Case& c : cases)
        EXPECT_STREQ(c.text, gf_error_string(c.code)) << c.code;
}

TEST(Random, MinimalStandardSequence)
{
    gf_prng_seed(1);
    EXPECT_EQ(16807u, gf_pseudo_random_u32());
    EXPECT_EQ(282475249u, gf_pseudo_random_u32());
    EXPECT_EQ(1622650073u, gf_pseudo_random_u32());
    // The published check: from seed 1 the 10,000th value is 1043618065.
    gf_prng_seed(1);
    uint32_t v = 0;
    for (int i = 0; i < 10000; i++) {
        v = gf_pseudo_random_u32();
        ASSERT_NE(0u, v);
    }
    EXPECT_EQ(1043618065u, v);
}

TEST(Random, InitSeedsFromRandomSource)
{
    // Two loads in the same microsecond must not share a sequence.
    gf_prng_init();
    uint32_t a = gf_pseudo_random_u32();
    gf_prng_init();
    uint32_t b = gf_pseudo_random_u32();
    gf_prng_init();
    uint32_t c = gf_pseudo_random_u32();
    EXPECT_FALSE(a == b && b == c);
}

class Trace : public ::testing::Test {
protected:
    void TearDown() override { qva_trace_reset(); }
};

TEST_F(Trace, ConfigurationTable)
{
    struct Case {
        const char* cfg;
        int level;
        std::vector<std::pair<const char*, bool>> areas;
    } cases[] = {
        {"net.qvx,3", 3, {{"net.qvx", true}, {"net.qvx.match", true}, {"net.tcp", false}, {"ioctl", false}}},
        {"*", 1, {{"net.qvx", true}, {"ioctl", true}}},
        {" net.tcp, \tioctl ,2", 2, {{"net.tcp.state", true}, {"ioctl", true}, {"net.qvx", false}}},
        {"net.qvx,*,net.tcp", 1, {{"ioctl", true}}}, // "*" ends the parse with every area on
        {"Zone,Upper,9", 9, {{"Zone.x", true}, {"Upper", false}}},
        {"", 1, {{"anything", true}}},
    };
    for (const Case& c : cases) {
        qva_trace_reset();
        ASSERT_EQ(0, qva_trace_cfg(c.cfg));
        EXPECT_EQ(c.level, qva_trace_level()) << c.cfg;
        for (auto& [area, on] : c.areas)
            EXPECT_EQ(on, qva_trace_area_on(area)) << c.cfg << " / " << area;
    }
}

TEST_F(Trace, DebugLevelIgnoresConfiguredLevel)
{
    qva_trace_set_level(QVA_TRACE_DEBUG_LEVEL);
    qva_trace_cfg("2");
    EXPECT_EQ(QVA_TRACE_DEBUG_LEVEL, qva_trace_level());
}

TEST_F(Trace, LineFormatFollowsOptions)
{
    ConsoleCapture console;
    qva_trace_cfg("2,net");
    QVA_TRACE(2, "net.tcp", "seen %d", 7);
    int line = __LINE__ - 1;
    QVA_TRACE(3, "net.tcp", "too detailed");
    QVA_TRACE(1, "ioctl", "other area");
    qva_trace_cfg("-file,2,net");
    QVA_TRACE(1, "net.qvx", "short");
    EXPECT_EQ("net.tcp/2  | seen 7 | core_test.cc:" + std::to_string(line) + "\nnet.qvx/1  | short\n",
              console.Text());
}

TEST_F(Trace, ConfigurationReadsBack)
{
    qva_trace_cfg("4,net.qvx,ioctl,-line");
    char text[256];
    ASSERT_GT(qva_trace_get(text, sizeof(text)), 0);
    qva_trace_reset();
    ASSERT_EQ(0, qva_trace_cfg(text));
    EXPECT_EQ(4, qva_trace_level());
    EXPECT_TRUE(qva_trace_area_on("ioctl"));
    EXPECT_FALSE(qva_trace_area_on("net.tcp"));
    char again[256];
    qva_trace_get(again, sizeof(again));
    EXPECT_STREQ(text, again);
}

TEST_F(Trace, DataDump)
{
    ConsoleCapture console;
    qva_trace_cfg("3");
    const char data[] = "ABCDEFGHIJKLMNOP\x01xyz";
    __gf_trace_data(3, "net.packet", __LINE__, data, 20);
    EXPECT_EQ("[0000]  41 42 43 44  45 46 47 48   49 4a 4b 4c  4d 4e 4f 50  ABCDEFGHIJKLMNOP\n"
              "[0010]  01 78 79 7a                                          .xyz\n",
              console.Text());
}

class Stats : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_EQ(0, core_stats_init()); }
    void TearDown() override { core_stats_exit(); }

    static qva_stats_header_s CallerHeader() { return qva_stats_request(0x1122334455667788ull); }
    static int Get(qva_stats_s* rec, int clear, qva_stats_header_s h = CallerHeader(), uint32_t in_len = 128,
                   uint32_t out_len = sizeof(qva_stats_s), uint32_t* produced_out = nullptr)
    {
        uint32_t produced = 0;
        int rc = qva_get_stats(nullptr, &h, in_len, QVA_COPY_KERNEL, rec, out_len, QVA_COPY_KERNEL, &produced, clear);
        if (produced_out)
            *produced_out = produced;
        return rc;
    }
};

TEST_F(Stats, TotalsExactAfterManyThreads)
{
    constexpr int kThreads = 8;
    constexpr uint64_t kAdds = 1000000;
    std::vector<std::thread> threads;
    // Half the threads count two counters at one visit.
    for (int i = 0; i < kThreads; i++)
        threads.emplace_back([i] {
            for (uint64_t n = 0; n < kAdds; n++)
                if (i % 2)
                    core_stats_add2(42, 1, 43, 3);
                else
                    core_stats_inc(42);
        });
    for (auto& t : threads)
        t.join();
    qva_stats_s rec{};
    rec.hdr.n_cpus = 4;
    rec.hdr.n_counters = QVA_STATS_COUNTERS;
    ASSERT_EQ(0, qva_accum_cpu_stats(nullptr, &rec));
    EXPECT_EQ(kThreads * kAdds, rec.sum[42].get());
    EXPECT_EQ(kThreads / 2 * kAdds * 3, rec.sum[43].get());
    EXPECT_EQ(1u, rec.hdr.n_cpus.get());
}

TEST_F(Stats, RequestChecks)
{
    qva_stats_s rec{};
    qva_stats_header_s few = CallerHeader();
    few.n_counters = 165;
    struct Case {
        const char* what;
        int rc6, rc7;
        int (*call)(qva_stats_s*, int, const qva_stats_header_s&);
    } cases[] = {
        {"127 input bytes", GF_ERR_NOSPACE, GF_ERR_NOSPACE,
         [](qva_stats_s* r, int c, const qva_stats_header_s&) { return Get(r, c, CallerHeader(), 127); }},
        {"short output", GF_ERR_NOSPACE, GF_ERR_NOSPACE,
         [](qva_stats_s* r, int c, const qva_stats_header_s&) { return Get(r, c, CallerHeader(), 128, 1719); }},
        {"zero input length", GF_ERR_INVAL, GF_ERR_INVAL,
         [](qva_stats_s* r, int c, const qva_stats_header_s&) { return Get(r, c, CallerHeader(), 0); }},
        {"no output", GF_ERR_INVAL, GF_ERR_INVAL,
         [](qva_stats_s*, int c, const qva_stats_header_s&) { return Get(nullptr, c); }},
        {"fewer counters announced", 0, GF_ERR_NOSPACE,
         [](qva_stats_s* r, int c, const qva_stats_header_s& h) { return Get(r, c, h); }},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(c.rc6, c.call(&rec, 0, few)) << c.what;
        EXPECT_EQ(c.rc7, c.call(&rec, 1, few)) << c.what;
    }
    uint32_t produced = 99;
    EXPECT_EQ(0, Get(&rec, 0, few, 128, sizeof(rec), &produced));
    EXPECT_EQ(0u, produced);
}

TEST_F(Stats, RecordHeaderAndSums)
{
    core_stats_add(7, 5);
    core_stats_add(165, 2);
    core_stats_add(166, 1); // not a counter: ignored
    core_stats_add2(8, 4, 9, 0);
    core_stats_add2(166, 1, 8, 2); // the one that is a counter is counted
    qva_stats_s rec{};
    uint32_t produced = 0;
    ASSERT_EQ(0, Get(&rec, 0, CallerHeader(), 128, sizeof(rec), &produced));
    EXPECT_EQ(1720u, produced);
    const uint8_t* raw = reinterpret_cast<const uint8_t*>(&rec);
    EXPECT_EQ(9u, qv::load_be32(raw));
    EXPECT_EQ(5505u, qv::load_be32(raw + 12));
    EXPECT_EQ(0x1122334455667788ull, qv::load_be64(raw + 104));
    EXPECT_EQ(166u, qv::load_be16(raw + 112));
    EXPECT_EQ(11u, qv::load_be16(raw + 114));
    EXPECT_EQ(1u, qv::load_be16(raw + 116));
    EXPECT_EQ(5u, qv::load_be64(raw + 128 + 7 * 8));
    EXPECT_EQ(6u, qv::load_be64(raw + 128 + 8 * 8));
    EXPECT_EQ(0u, qv::load_be64(raw + 128 + 9 * 8));
    EXPECT_EQ(2u, qv::load_be64(raw + 128 + 165 * 8));
    EXPECT_GT(qv::load_be64(raw + 128 + 166 * 8), 0u) << "generic allocations are counted";
}

TEST_F(Stats, ClearTakesWhatItReturns)
{
    void* held = gf_alloc(1000); // live memory stays counted through a clear
    core_stats_add(3, 5);
    qva_stats_s rec{};
    ASSERT_EQ(0, Get(&rec, 1));
    EXPECT_EQ(5u, rec.sum[3].get());
    uint64_t live = rec.sum[qva_stats_pool_word(0, QVA_STATS_POOL_BYTES)].get();
    EXPECT_GE(live, 1000u);
    core_stats_add(3, 2);
    ASSERT_EQ(0, Get(&rec, 0));
    EXPECT_EQ(2u, rec.sum[3].get());
    EXPECT_EQ(live, rec.sum[qva_stats_pool_word(0, QVA_STATS_POOL_BYTES)].get());
    gf_free(held);
}

TEST_F(Stats, ClearThatCannotDeliverKeepsCounts)
{
    core_stats_add(9, 4);
    qva_stats_header_s h = CallerHeader();
    uint32_t produced = 0;
    qva_stats_s rec{};
    // Copy-out to a caller that does not exist fails: nothing may be lost.
    EXPECT_EQ(GF_ERR_FAULT, qva_get_stats(nullptr, &h, 128, QVA_COPY_KERNEL, &rec, sizeof(rec), QVA_COPY_TO_USER,
                                          &produced, 1));
    EXPECT_EQ(GF_ERR_INVAL, qva_get_stats(nullptr, &h, 128, 4, &rec, sizeof(rec), 0, &produced, 1));
    ASSERT_EQ(0, Get(&rec, 0));
    EXPECT_EQ(4u, rec.sum[9].get());
}

} // namespace

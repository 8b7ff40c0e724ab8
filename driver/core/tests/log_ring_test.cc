// The log ring without a configuration: limits, data, sequence numbers, rate and readers.
#include <deque>
#include <random>
#include <set>
#include <thread>

#include "driver/core/tests/core_fixture.h"

namespace {

using LogRing = CoreFixture;

std::vector<uint8_t> pattern(uint32_t n, uint32_t seed)
{
    std::vector<uint8_t> v(n);
    for (uint32_t i = 0; i < n; ++i)
        v[i] = uint8_t(seed * 131 + i * 7);
    return v;
}

TEST_F(LogRing, AtMost255RecordsWaitAndDepthLimitsTheRest)
{
    for (int i = 0; i < 255; ++i) {
        auto r = record();
        ASSERT_EQ(gf_log_to_ring_buffer(&log, &r, nullptr, 0, 1000, 256), 0) << i;
    }
    auto r = record();
    EXPECT_EQ(gf_log_to_ring_buffer(&log, &r, nullptr, 0, 1000, 256), GF_ERR_LOG_FULL);
    EXPECT_EQ(stat(CORE_STAT_LOG_REFUSED), 1);

    std::vector<uint8_t> buf;
    ASSERT_EQ(read(buf, 1024 * 1024), 0);
    EXPECT_EQ(buf.size(), 255u * QVA_LOG_ENTRY_SIZE);

    // Depth 128: the record that would make 128 wait is refused.
    gf_clock_advance(10 * 1000000);
    for (int i = 0; i < 127; ++i) {
        auto q = record();
        ASSERT_EQ(gf_log_to_ring_buffer(&log, &q, nullptr, 0, 1000, 128), 0) << i;
    }
    auto q = record();
    EXPECT_EQ(gf_log_to_ring_buffer(&log, &q, nullptr, 0, 1000, 128), GF_ERR_LOG_FULL);
}

TEST_F(LogRing, DataIsCappedAndMarkedAndDeliveredBehindItsRecord)
{
    struct {
        uint32_t given, kept;
        bool cut;
    } cases[] = {{100, 100, false}, {4096, 4096, false}, {5000, 4096, true}};
    for (auto& c : cases) {
        auto r = record();
        r.frame_len = 60;
        auto data = pattern(c.given, c.given);
        ASSERT_GT(gf_log_to_ring_buffer(&log, &r, data.data(), c.given, 1000, 256), 0);
        std::vector<uint8_t> buf;
        ASSERT_EQ(read(buf), 0);
        auto got = split(buf);
        ASSERT_EQ(got.size(), 1u);
        EXPECT_EQ(got[0].rec.data_len.get(), c.kept);
        EXPECT_EQ(got[0].rec.len.get(), 160 + c.kept);
        EXPECT_EQ(got[0].rec.caplen.get(), 220u);
        EXPECT_EQ(got[0].rec.count.get(), 1u);
        EXPECT_TRUE(got[0].rec.dflags.get() & QVA_LD_DATA_FOLLOWS);
        EXPECT_EQ(bool(got[0].rec.dflags.get() & QVA_LD_DATA_TRUNCATED), c.cut) << c.given;
        EXPECT_TRUE(std::equal(got[0].data.begin(), got[0].data.end(), data.begin()));
    }
    EXPECT_EQ(stat(CORE_STAT_LOG_TRUNCATED), 1);
}

TEST_F(LogRing, SequenceSkipsZeroAndRecordsWithoutDataTakeNone)
{
    uint8_t b = 1;
    log.seq = 65533;
    int seqs[4];
    for (int& s : seqs) {
        auto r = record();
        s = gf_log_to_ring_buffer(&log, &r, &b, 1, 1000, 256);
    }
    EXPECT_EQ(seqs[0], 65534);
    EXPECT_EQ(seqs[1], 65535);
    EXPECT_EQ(seqs[2], 1);
    EXPECT_EQ(seqs[3], 2);
    auto r = record();
    EXPECT_EQ(gf_log_to_ring_buffer(&log, &r, nullptr, 0, 1000, 256), 0);
    EXPECT_EQ(r.seq.get(), 0);
}

TEST_F(LogRing, ShortBuffersGetNoSpaceAndWholeRecordsOnly)
{
    std::vector<uint8_t> buf;
    EXPECT_EQ(read(buf, 175), GF_ERR_NOSPACE);
    EXPECT_EQ(read(buf, 176), GF_ERR_UNAVAIL);

    auto data = pattern(500, 3);
    auto a = record(), b = record();
    gf_log_to_ring_buffer(&log, &a, nullptr, 0, 1000, 256);
    gf_log_to_ring_buffer(&log, &b, data.data(), 500, 1000, 256);
    // Room for the first record and the second's header, not its data.
    ASSERT_EQ(read(buf, 176 * 2 + 100), 0);
    EXPECT_EQ(buf.size(), 176u);
    EXPECT_EQ(read(buf, 176 + 100), GF_ERR_NOSPACE);
    ASSERT_EQ(read(buf, 176 + 500), 0);
    EXPECT_EQ(split(buf).at(0).data, data);
}

TEST_F(LogRing, TokenBucketRefillsByRateAndWholeAfterALongGap)
{
    std::vector<uint8_t> buf;
    uint32_t t = now_sec();
    auto add = [&](uint32_t sec, uint32_t rate) {
        auto r = record(sec);
        int rc = gf_log_to_ring_buffer(&log, &r, nullptr, 0, rate, 256);
        read(buf, 1024 * 1024);
        return rc;
    };
    for (int i = 0; i < 256; ++i)
        ASSERT_EQ(add(t, 0), 0) << i;
    EXPECT_EQ(add(t, 0), GF_ERR_LOG_FULL);
    EXPECT_EQ(add(t + 65534, 0), GF_ERR_LOG_FULL); // rate 0 adds nothing
    EXPECT_EQ(add(t + 65534 + 65535, 0), 0);     // a jump refills
    // A huge rate over a long gap must not overflow into an empty bucket.
    uint32_t u = t + 200000;
    for (int i = 0; i < 256; ++i)
        ASSERT_EQ(add(u, 0), 0) << i;
    EXPECT_EQ(add(u + 65534, 0xFFFFFFFFu), 0);
    // Two tokens a second: after 256 records, one second later two more pass.
    uint32_t w = t + 400000;
    for (int i = 0; i < 256; ++i)
        ASSERT_EQ(add(w, 2), 0) << i;
    EXPECT_EQ(add(w + 1, 2), 0);
    EXPECT_EQ(add(w + 1, 2), 0);
    EXPECT_EQ(add(w + 1, 2), GF_ERR_LOG_FULL);
}

// Random producers and reads against a model: every record accepted is delivered once, in order,
// with the data given (or its prefix when cut), and nothing else.
TEST_F(LogRing, DataRingNeverHandsOutOverwrittenData)
{
    std::mt19937 rng(7);
    std::deque<std::pair<uint32_t, std::vector<uint8_t>>> model; // seed, data given
    uint32_t sec = now_sec(), seed = 0;
    for (int step = 0; step < 20000; ++step) {
        if (rng() % 8) {
            uint32_t n = rng() % 2 ? rng() % 5000 : rng() % 64;
            auto data = pattern(n, ++seed);
            auto r = record(sec);
            r.event_id = seed;
            if (gf_log_to_ring_buffer(&log, &r, data.data(), n, 100000, 256) >= 0)
                model.emplace_back(seed, data);
        } else {
            std::vector<uint8_t> buf;
            read(buf, 176 + rng() % 12000);
            for (auto& d : split(buf)) {
                ASSERT_FALSE(model.empty());
                auto& [want_seed, want] = model.front();
                ASSERT_EQ(d.rec.event_id.get(), want_seed);
                ASSERT_LE(d.data.size(), want.size());
                ASSERT_TRUE(std::equal(d.data.begin(), d.data.end(), want.begin())) << "record " << want_seed;
                ASSERT_EQ(bool(d.rec.dflags.get() & QVA_LD_DATA_TRUNCATED), d.data.size() < want.size());
                model.pop_front();
            }
        }
        if (step % 100 == 0)
            ++sec;
    }
}

TEST_F(LogRing, ConcurrentReadersNeverShareARecord)
{
    constexpr int N = 20000;
    std::atomic<bool> done{false};
    std::vector<std::vector<uint32_t>> seen(3);
    std::vector<std::thread> readers;
    for (int t = 0; t < 3; ++t)
        readers.emplace_back([&, t] {
            std::vector<uint8_t> buf(176 * 4);
            for (;;) {
                uint32_t produced = 0;
                int rc = gf_log_get(&log, buf.data(), uint32_t(buf.size()), &produced, 0);
                for (uint32_t at = 0; at < produced; at += 176)
                    seen[t].push_back(qv::load_be32(buf.data() + at + 24));
                if (rc == GF_ERR_UNAVAIL && done)
                    return;
            }
        });
    uint32_t sec = now_sec();
    for (int i = 1; i <= N;) {
        auto r = record(sec + uint32_t(i / 200));
        r.event_id = uint32_t(i);
        if (gf_log_to_ring_buffer(&log, &r, nullptr, 0, 1000000, 256) == 0)
            ++i;
        else
            std::this_thread::yield();
    }
    done = true;
    for (auto& th : readers)
        th.join();
    std::multiset<uint32_t> all;
    for (auto& v : seen)
        all.insert(v.begin(), v.end());
    EXPECT_EQ(all.size(), size_t(N));
    EXPECT_EQ(std::set<uint32_t>(all.begin(), all.end()).size(), size_t(N));
}

TEST_F(LogRing, EventRecordAndReaderWakeUp)
{
    EXPECT_FALSE(gf_log_has_data(&log));
    std::thread waiter([&] { EXPECT_EQ(gf_log_wait_for_data(&log, 0, nullptr), 0); });
    ASSERT_EQ(core_log_event(&log, -10019), 0);
    waiter.join();
    std::vector<uint8_t> buf;
    ASSERT_EQ(read(buf), 0);
    auto got = split(buf);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(int16_t(got[0].rec.status.get()), -10019);
    EXPECT_EQ(got[0].rec.flags.get(), 0xC000u);
    EXPECT_EQ(got[0].rec.dflags.get(), QVA_LD_NO_DATA);
    EXPECT_EQ(got[0].rec.sec.get(), now_sec());
}

} // namespace

namespace {

// A refusal is remembered: the next accepted record, and only it, says that records were lost
// before it; a record queued with the flag already set does not keep it.
TEST_F(LogRing, TheRecordAfterARefusalIsFlaggedLost)
{
    for (int i = 0; i < 3; ++i) {
        auto r = record();
        ASSERT_EQ(gf_log_to_ring_buffer(&log, &r, nullptr, 0, 1000, 4), 0) << i;
    }
    auto refused = record();
    EXPECT_EQ(gf_log_to_ring_buffer(&log, &refused, nullptr, 0, 1000, 4), GF_ERR_LOG_FULL);
    std::vector<uint8_t> buf;
    ASSERT_EQ(read(buf), 0);
    for (int i = 0; i < 2; ++i) {
        auto r = record();
        r.dflags = QVA_LD_CLEARED_QUEUED * (i == 1);
        ASSERT_EQ(gf_log_to_ring_buffer(&log, &r, nullptr, 0, 1000, 4), 0);
    }
    ASSERT_EQ(read(buf), 0);
    auto got = split(buf);
    ASSERT_EQ(got.size(), 2u);
    EXPECT_TRUE(got[0].rec.dflags.get() & QVA_LD_CLEARED_QUEUED);
    EXPECT_FALSE(got[1].rec.dflags.get() & QVA_LD_CLEARED_QUEUED);
}

} // namespace

// The log ring without a configuration: limits, data, sequence numbers, rate and readers.
#include <arpa/inet.h>

#include <cstdio>
#include <cstring>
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
                // Taken before the read: an empty ring means the end only when the writer had
                // finished before it was looked at, not when it finished just after.
                bool finished = done;
                uint32_t produced = 0;
                int rc = gf_log_get(&log, buf.data(), uint32_t(buf.size()), &produced, 0);
                for (uint32_t at = 0; at < produced; at += 176)
                    seen[t].push_back(qv::load_be32(buf.data() + at + 24));
                if (rc == GF_ERR_UNAVAIL && finished)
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

namespace {

// A record of a packet from (or, outgoing, to) the peer `addr`, as the packet path builds it.
qva_log_entry_s peer_record(uint32_t sec, const char* addr, bool outgoing = false)
{
    auto r = CoreFixture::record(sec);
    bool v6 = std::strchr(addr, ':');
    uint8_t a[16] = {}, local[16] = {};
    EXPECT_EQ(inet_pton(v6 ? AF_INET6 : AF_INET, addr, a), 1) << addr;
    inet_pton(v6 ? AF_INET6 : AF_INET, v6 ? "2001:db8:ffff::1" : "192.0.2.1", local);
    r.flags = QVA_LF_ALWAYS | (v6 ? QVA_LF_IPV6 : QVA_LF_IPV4) | (outgoing ? uint32_t(QVA_LF_DIRECTION) : 0u);
    size_t n = v6 ? 16 : 4, src = v6 ? 8 : 12;
    r.ip[0] = v6 ? 0x60 : 0x45;
    std::memcpy(r.ip + src, outgoing ? local : a, n);
    std::memcpy(r.ip + src + n, outgoing ? a : local, n);
    return r;
}

// The bucket's last half goes to peers within their share (4 at once, rate / 32 a second), its last
// quarter only to peers that completed a handshake: one peer takes 128 + 4 of an empty rate's
// 256, the same peer seen outgoing or from its /64 gets no more, new peers their 4 each down to the
// last 64, which only a proven peer can take, within its share; records without an address take
// what is left. Every refusal is counted, and the next record taken says records were
// lost.
TEST_F(LogRing, TheReserveGoesToPeersWithinTheirShareAndItsLastToProvenOnes)
{
    std::vector<uint8_t> buf;
    uint32_t t = now_sec();
    int refused = 0;
    auto add = [&](qva_log_entry_s r, uint32_t rate) {
        int rc = gf_log_to_ring_buffer(&log, &r, nullptr, 0, rate, 256);
        refused += rc == GF_ERR_LOG_FULL;
        read(buf, 1024 * 1024);
        return rc;
    };
    auto taken_of = [&](const qva_log_entry_s& r, uint32_t rate) {
        int n = 0;
        while (n < 1000 && add(r, rate) == 0)
            ++n;
        return n;
    };
    auto taken = [&](const char* addr, uint32_t sec, uint32_t rate, bool outgoing = false) {
        return taken_of(peer_record(sec, addr, outgoing), rate);
    };
    auto prove = [&](const char* addr) {
        uint8_t a[16];
        bool v6 = std::strchr(addr, ':');
        ASSERT_EQ(inet_pton(v6 ? AF_INET6 : AF_INET, addr, a), 1);
        core_log_peer_proven(&log, v6, a);
    };
    prove("203.0.113.7");
    prove("2001:db8:7::1");
    EXPECT_EQ(taken("198.18.0.1", t, 0), 128 + 4);
    EXPECT_EQ(taken("198.18.0.1", t, 0, true), 0);
    EXPECT_EQ(taken("2001:db8:1::1", t, 0), 4);
    EXPECT_EQ(taken("2001:db8:1::ffff", t, 0), 0); // the same /64
    for (int i = 0; i < 14; ++i) {
        char addr[32];
        std::snprintf(addr, sizeof addr, "198.18.1.%d", i);
        EXPECT_EQ(taken(addr, t, 0), 4) << addr;
    }
    // 64 left: not for peers that never proved their address, nor for a frame's MAC.
    EXPECT_EQ(taken("198.18.2.1", t, 0), 0);
    auto frame = record(t);
    frame.flags = QVA_LF_ALWAYS | QVA_LF_ETH;
    std::memcpy(frame.eth + 6, "\x02\x00\x00\x00\x00\x01", 6);
    EXPECT_EQ(taken_of(frame, 0), 0);
    EXPECT_EQ(taken("203.0.113.7", t, 0), 4);
    EXPECT_EQ(taken("2001:db8:7::99", t, 0, true), 4);
    EXPECT_EQ(taken_of(record(t), 0), 64 - 8);
    EXPECT_EQ(taken("198.18.0.3", t, 0), 0); // the bucket is empty
    EXPECT_EQ(taken("203.0.113.8", t, 0), 0);
    EXPECT_EQ(stat(CORE_STAT_LOG_REFUSED), refused);
    EXPECT_EQ(refused, 25);

    // 32 a second, 1 a second a share (the proofs long past): a second later the bucket holds
    // 124 + 32 (28 above the reserve, taken by anyone) and the peer's share 1 more; a new peer its
    // 4; a second later 27 + 1.
    uint32_t u = t + 100000;
    EXPECT_EQ(taken("198.18.0.9", u, 32), 128 + 4);
    EXPECT_EQ(taken("198.18.0.9", u + 1, 32), 28 + 1);
    EXPECT_EQ(taken("198.18.0.10", u + 1, 32), 4);
    EXPECT_EQ(taken("198.18.0.9", u + 2, 32), 27 + 1);
    EXPECT_EQ(taken("203.0.113.7", u + 2, 32), 4);
    EXPECT_EQ(taken("203.0.113.9", u + 2, 32), 4);
    buf.clear();
    auto r = record(u + 2);
    ASSERT_EQ(gf_log_to_ring_buffer(&log, &r, nullptr, 0, 32, 256), 0);
    ASSERT_EQ(read(buf), 0);
    auto got = split(buf);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_TRUE(got[0].rec.dflags.get() & QVA_LD_CLEARED_QUEUED);
}

// Of the room for waiting records, the last quarter goes to peers that proved their address and to
// records without one.
TEST_F(LogRing, TheLastQuarterOfTheRingWaitsForProvenPeers)
{
    uint32_t t = now_sec();
    uint8_t a[4];
    ASSERT_EQ(inet_pton(AF_INET, "203.0.113.7", a), 1);
    core_log_peer_proven(&log, false, a);
    auto fill = [&](const qva_log_entry_s& r) {
        int n = 0;
        for (auto q = r; n < 300 && gf_log_to_ring_buffer(&log, &q, nullptr, 0, 100000, 128) == 0; q = r)
            ++n;
        return n;
    };
    EXPECT_EQ(fill(peer_record(t, "198.18.0.1")), 95);
    EXPECT_EQ(fill(peer_record(t, "198.18.0.2")), 0);
    EXPECT_EQ(fill(peer_record(t, "203.0.113.7")), 127 - 95);
    EXPECT_EQ(fill(record(t)), 0);
    std::vector<uint8_t> buf;
    ASSERT_EQ(read(buf, 1024 * 1024), 0);
    EXPECT_EQ(buf.size(), 127u * QVA_LOG_ENTRY_SIZE);
    // Each record says whether its peer proved its address, for the agent to tell such peers first.
    size_t marked = 0;
    for (size_t at = 0; at + QVA_LOG_ENTRY_SIZE <= buf.size(); at += QVA_LOG_ENTRY_SIZE) {
        const bool proven = std::memcmp(buf.data() + at + QVA_LOG_OFF_IP4_SRC, a, 4) == 0;
        EXPECT_EQ((qv::load_be32(buf.data() + at + 36) & QVA_LF_PROVEN) != 0, proven) << at / QVA_LOG_ENTRY_SIZE;
        marked += proven;
    }
    EXPECT_EQ(marked, size_t(127 - 95));
}

// Fifteen peers sending 50 records a second each cannot keep a new peer out: at the default rate,
// one new peer a second, at a random moment, always gets its record in, while the total stays the
// rate's (256 at once, 100 a second after). Thousands of one-record peers through the table of 256
// recent peers take the bucket down to the proven peers' 64 and no more.
TEST_F(LogRing, FloodingPeersLeaveRoomForANewOneAndTheTotalStaysTheRate)
{
    std::mt19937 rng(85);
    std::vector<uint8_t> buf;
    uint32_t t = now_sec() + 200000;
    long accepted = 0;
    for (uint32_t s = 0; s < 60; ++s) {
        int newcomer_at = int(rng() % (15 * 50));
        for (int i = 0; i < 15 * 50; ++i) {
            if (i == newcomer_at) {
                char addr[32];
                std::snprintf(addr, sizeof addr, "203.0.113.%u", s + 1);
                auto r = peer_record(t + s, addr);
                ASSERT_EQ(gf_log_to_ring_buffer(&log, &r, nullptr, 0, 100, 256), 0) << "second " << s;
                ++accepted;
            }
            char addr[32];
            std::snprintf(addr, sizeof addr, "198.51.100.%d", i % 15);
            auto r = peer_record(t + s, addr);
            accepted += gf_log_to_ring_buffer(&log, &r, nullptr, 0, 100, 256) == 0;
            if (i % 64 == 0)
                read(buf, 1024 * 1024);
        }
        read(buf, 1024 * 1024);
        EXPECT_LE(accepted, 256 + 100 * long(s)) << "second " << s;
    }
    EXPECT_GE(accepted, 100 * 58);

    uint32_t u = t + 100000;
    int in = 0;
    for (uint32_t i = 0; i < 10000; ++i) {
        char addr[32];
        std::snprintf(addr, sizeof addr, "10.%u.%u.%u", i >> 16, (i >> 8) & 255, i & 255);
        auto r = peer_record(u, addr, i % 2);
        in += gf_log_to_ring_buffer(&log, &r, nullptr, 0, 100, 256) == 0;
        read(buf, 1024 * 1024);
    }
    EXPECT_EQ(in, 256 - 64);
}

} // namespace

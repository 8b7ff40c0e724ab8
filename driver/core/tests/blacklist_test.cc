// The lookup3 hash and the blacklist: expiry, add/remove records, the listing, the table limit and
// the packet hooks.
#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <cstring>
#include <set>
#include <thread>
#include <vector>

#include "common/qva_blacklist.h"

using qv::load_be32;
#include "common/qva_ioctl.h"
#include "driver/core/core_blacklist.h"
#include "driver/core/core_dom.h"
#include "driver/core/core_hash.h"
#include "driver/core/core_random.h"
#include "driver/platform/gf_platform.h"

namespace {

// Values published with lookup3 for the little-endian reading; the big-endian reading of a string of
// whole words equals the little-endian reading of the same words byte-reversed.
TEST(Hash, PublishedValuesAndTheBigEndianReading)
{
    const char* s = "Four score and seven years ago";
    EXPECT_EQ(hash_jenkins_little("", 0, 0), 0xDEADBEEFu);
    EXPECT_EQ(hash_jenkins("", 0, 0), 0xDEADBEEFu);
    EXPECT_EQ(hash_jenkins_little(s, 30, 0), 0x17770551u);
    EXPECT_EQ(hash_jenkins_little(s, 30, 1), 0xCD628161u);
    for (size_t len : {4u, 12u, 16u, 24u, 28u}) {
        std::vector<uint8_t> rev(s, s + len);
        for (size_t i = 0; i < len; i += 4)
            std::swap(rev[i], rev[i + 3]), std::swap(rev[i + 1], rev[i + 2]);
        for (uint32_t seed : {0u, 1u, 0x9E3779B9u})
            EXPECT_EQ(hash_jenkins(s, len, seed), hash_jenkins_little(rev.data(), len, seed)) << len << " " << seed;
    }
    EXPECT_NE(hash_jenkins(s, 30, 0), hash_jenkins_little(s, 30, 0));
}

struct Blacklist : ::testing::Test {
    core_dom dom{};
    // The wall clock and the time since boot at the start of each test; both start a second.
    static constexpr uint64_t T0 = 1700000000ull * 1000000;
    static constexpr uint64_t U0 = 100ull * 1000000;

    void SetUp() override
    {
        gf_clock_set_manual(T0, U0);
        ASSERT_EQ(gf_prng_init(), 0);
        ASSERT_EQ(dom_blacklist_init(&dom), 0);
    }
    void TearDown() override
    {
        dom_blacklist_exit(&dom);
        gf_prng_exit();
        gf_clock_set_real();
    }

    static qva_blacklist_add_s rec(std::initializer_list<uint8_t> addr, uint32_t ms = 0, bool remove = false)
    {
        qva_blacklist_add_s r{};
        r.type = uint8_t((addr.size() == 16 ? 1 : 0) | (remove ? 0x80 : 0));
        r.addr_len = uint8_t(addr.size());
        r.lifetime_ms = ms;
        std::copy(addr.begin(), addr.end(), r.addr);
        return r;
    }
    int add(const qva_blacklist_add_s& r, uint32_t len = sizeof(qva_blacklist_add_s))
    {
        return qva_blacklist_add_addrs(&dom, &r, len, QVA_COPY_KERNEL);
    }
    static gf_time at(uint64_t usec_after_t0)
    {
        uint64_t u = U0 + usec_after_t0;
        return {uint32_t(u / 1000000), uint32_t(u % 1000000)};
    }
    // An incoming IPv4 header from src.
    int hook4(std::array<uint8_t, 4> src, gf_time t, bool incoming = true)
    {
        uint8_t ip[20] = {0x45};
        std::memcpy(ip + 12, src.data(), 4);
        return blacklist_packet_hook_v4(&dom, incoming, 0x0800, ip, sizeof ip, t);
    }
    struct listing {
        int rc;
        uint32_t produced;
        std::vector<uint8_t> buf;
    };
    listing list(uint32_t len)
    {
        listing l{0, 0, std::vector<uint8_t>(len, 0xEE)};
        l.rc = qva_blacklist_get_addrs(&dom, l.buf.data(), len, QVA_COPY_KERNEL, &l.produced);
        return l;
    }
};

TEST_F(Blacklist, LifetimesInWholeSecondsAndAShortOneIsNotForever)
{
    struct row {
        uint32_t ms;
        uint64_t lasts_usec; // 0: forever
    } rows[] = {{0, 0}, {1, 1000000}, {999, 1000000}, {1500, 1000000}, {2999, 2000000}, {60000, 60000000}};
    uint8_t n = 1;
    for (const row& r : rows) {
        std::array<uint8_t, 4> a = {198, 18, 0, n++};
        ASSERT_EQ(add(rec({a[0], a[1], a[2], a[3]}, r.ms)), 0);
        if (r.lasts_usec == 0) {
            EXPECT_EQ(hook4(a, at(400ull * 24 * 3600 * 1000000)), 1) << r.ms;
            continue;
        }
        EXPECT_EQ(hook4(a, at(r.lasts_usec - 1)), 1) << r.ms;
        EXPECT_EQ(hook4(a, at(r.lasts_usec)), 0) << r.ms;
        // The lookup purged it: it is gone from the table.
        EXPECT_EQ(hook4(a, at(0)), 0) << r.ms;
    }
    EXPECT_EQ(dom.blacklist.v4.count, 1u);
    // Outgoing packets of a listed address pass; so do non-IPv4 frames.
    EXPECT_EQ(hook4({198, 18, 0, 1}, at(0), false), 0);
    uint8_t ip[20] = {0x45, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 198, 18, 0, 1};
    EXPECT_EQ(blacklist_packet_hook_v4(&dom, true, 0x86DD, ip, 20, at(0)), 0);
}

// An entry holds its whole lifetime from the moment it was added, wherever in its second that falls
// (counted from the start of that second, a 20 s entry added at .99 ended 19.01 s later, and a
// scanner listed at once after its probe was answered again before its time).
TEST_F(Blacklist, ALifetimeCountsFromTheAddNotFromItsSecond)
{
    struct row {
        uint64_t added_usec; // after T0, which starts a second
        uint32_t ms;
    } rows[] = {{0, 20000}, {1, 20000}, {500000, 20000}, {990000, 20000}, {999999, 1000}, {250000, 600000}};
    uint8_t n = 1;
    for (const row& r : rows) {
        gf_clock_set_manual(T0 + r.added_usec, U0 + r.added_usec);
        std::array<uint8_t, 4> a = {198, 18, 2, n++};
        ASSERT_EQ(add(rec({a[0], a[1], a[2], a[3]}, r.ms)), 0);
        uint64_t ends = r.added_usec + uint64_t(r.ms) * 1000;
        EXPECT_EQ(hook4(a, at(ends - 1)), 1) << r.added_usec << " " << r.ms;
        EXPECT_EQ(hook4(a, at(ends)), 0) << r.added_usec << " " << r.ms;
    }
}

// A listed address added again keeps the later expiry: an add that returns 0 means listed for at least
// the lifetime asked, never for less (an entry that had expired without a lookup purging it starts again).
TEST_F(Blacklist, ReAddNeverShortensAndRenewsAnExpiredEntry)
{
    struct row {
        uint32_t first_ms, after_usec, again_ms;
        uint64_t ends_usec; // after T0; 0: never
    } rows[] = {
        {10000, 1000000, 2000, 10000000}, // a shorter lifetime keeps the first expiry
        {2000, 1000000, 5000, 6000000},   // a longer one extends it
        {2000, 1000000, 0, 0},            // "never" wins
        {0, 1000000, 2000, 0},
        {1000, 5000000, 3000, 8000000},   // expired, never looked up: listed again from now
    };
    uint8_t n = 1;
    for (const row& r : rows) {
        gf_clock_set_manual(T0, U0);
        std::array<uint8_t, 4> a = {198, 18, 1, n++};
        ASSERT_EQ(add(rec({a[0], a[1], a[2], a[3]}, r.first_ms)), 0);
        gf_clock_advance(r.after_usec);
        ASSERT_EQ(add(rec({a[0], a[1], a[2], a[3]}, r.again_ms)), 0);
        if (r.ends_usec == 0) {
            EXPECT_EQ(hook4(a, at(400ull * 24 * 3600 * 1000000)), 1) << int(n);
            continue;
        }
        EXPECT_EQ(hook4(a, at(r.ends_usec - 1)), 1) << int(n);
        EXPECT_EQ(hook4(a, at(r.ends_usec)), 0) << int(n);
    }
}

// An entry lasts its lifetime whatever is done to the wall clock in the meantime: timed by UTC, a
// clock set an hour ahead let every scanner in at once, and one set back kept them an hour too long.
// Each row steps the wall clock by `step_sec` and lets `elapsed_usec` pass on the boot clock after the
// add of a 20 s entry; the packet hooks read the time as the stage order gives it (bl_now).
TEST_F(Blacklist, WallClockStepsNeitherShortenNorLengthenAnEntry)
{
    struct row {
        int64_t step_sec;
        uint64_t elapsed_usec;
        int listed;
    } rows[] = {
        {3600, 1000000, 1},        {3600, 19999999, 1},        {3600, 20000000, 0},
        {-3600, 1000000, 1},       {-3600, 20000000, 0},       {-3600, 3000000000ull, 0},
        {19, 19999999, 1},         {21, 0, 1},                 {-20, 20000000, 0},
        {365 * 86400, 5000000, 1}, {-365 * 86400, 20000001, 0}, {0, 20000000, 0},
    };
    uint8_t n = 1;
    for (const row& r : rows) {
        gf_clock_set_manual(T0, U0);
        std::array<uint8_t, 4> a = {198, 18, 3, n++};
        ASSERT_EQ(add(rec({a[0], a[1], a[2], a[3]}, 20000)), 0);
        gf_clock_set_manual(uint64_t(int64_t(T0) + r.step_sec * 1000000) + r.elapsed_usec, U0 + r.elapsed_usec);
        EXPECT_EQ(hook4(a, bl_now()), r.listed) << r.step_sec << " s, " << r.elapsed_usec << " us";
        // An add after the step keeps the later end, counted on the same clock.
        if (r.listed) {
            ASSERT_EQ(add(rec({a[0], a[1], a[2], a[3]}, 1000)), 0);
            gf_clock_set_manual(T0, U0 + 20000000 - 1);
            EXPECT_EQ(hook4(a, bl_now()), 1) << r.step_sec;
            gf_clock_set_manual(T0, U0 + 20000000);
            EXPECT_EQ(hook4(a, bl_now()), r.elapsed_usec + 1000000 > 20000000 ? 1 : 0) << r.step_sec;
        }
    }
}

TEST_F(Blacklist, RecordsAreCheckedAndRemoveTakesOnlyItsAddress)
{
    struct row {
        qva_blacklist_add_s r;
        uint32_t len;
        int rc;
    } bad[] = {
        {[] { auto r = rec({1, 2, 3, 4}); r.addr_len = 16; return r; }(), 24, GF_ERR_INVAL},
        {[] { auto r = rec({1, 2, 3, 4}); r.type = 1; return r; }(), 24, GF_ERR_INVAL},
        {[] { auto r = rec({1, 2, 3, 4}); r.type = 2; return r; }(), 24, GF_ERR_INVAL},
        {rec({1, 2, 3, 4}), 11, GF_ERR_INVAL},
        {rec({0x20, 1, 0xd, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}), 20, GF_ERR_INVAL},
    };
    for (const row& b : bad)
        EXPECT_EQ(add(b.r, b.len), b.rc);
    EXPECT_EQ(dom.blacklist.v4.count + dom.blacklist.v6.count, 0u);
    EXPECT_EQ(add(rec({1, 2, 3, 4}), 12), 0); // an IPv4 record needs no more than its address
    EXPECT_EQ(add(rec({1, 2, 3, 5})), 0);
    EXPECT_EQ(add(rec({1, 2, 3, 6}, 0, true)), 0); // not listed: nothing changes
    EXPECT_EQ(add(rec({1, 2, 3, 4}, 0, true)), 0);
    EXPECT_EQ(hook4({1, 2, 3, 4}, at(0)), 0);
    EXPECT_EQ(hook4({1, 2, 3, 5}, at(0)), 1);
    EXPECT_EQ(qva_blacklist_add_addrs(&dom, nullptr, 24, 7), GF_ERR_INVAL);
}

TEST_F(Blacklist, ListingIsOneFullyWrittenSnapshot)
{
    std::set<std::vector<uint8_t>> want4, want6;
    for (uint8_t i = 0; i < 5; i++) {
        ASSERT_EQ(add(rec({198, 19, 7, uint8_t(i + 1)}, i * 20000u)), 0);
        want4.insert({198, 19, 7, uint8_t(i + 1)});
    }
    for (uint8_t i = 0; i < 2; i++) {
        ASSERT_EQ(add(rec({0x20, 1, 0xd, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, uint8_t(i + 1)})), 0);
        want6.insert({0x20, 1, 0xd, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, uint8_t(i + 1)});
    }
    // Entries whose time is over, never looked up since, are neither counted nor listed: a listing
    // showed them until a packet or an add met them.
    for (uint8_t i = 0; i < 4; i++)
        ASSERT_EQ(add(rec({198, 19, 8, uint8_t(i + 1)}, (i + 1) * 1000u)), 0);
    ASSERT_EQ(add(rec({0x20, 1, 0xd, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 9}, 4000)), 0);
    gf_clock_advance(10ull * 1000000);
    const uint32_t total = 5 * 4 + 2 * 16;

    auto hdr = list(44);
    ASSERT_EQ(hdr.rc, 0);
    EXPECT_EQ(hdr.produced, 44u);
    auto* h = reinterpret_cast<const qva_blacklist_get_addrs_s*>(hdr.buf.data());
    EXPECT_EQ(h->count[0].get(), 5u);
    EXPECT_EQ(h->count[1].get(), 2u);
    EXPECT_EQ(h->total.get(), total);

    EXPECT_EQ(list(43).rc, GF_ERR_NOSPACE);
    EXPECT_EQ(list(44 + total - 1).rc, GF_ERR_NOSPACE);

    auto l = list(44 + total + 100);
    ASSERT_EQ(l.rc, 0);
    ASSERT_EQ(l.produced, 44 + total);
    h = reinterpret_cast<const qva_blacklist_get_addrs_s*>(l.buf.data());
    uint32_t words[10] = {0, 20, 0, 5, 2, 0, 4, 16, 6, total};
    for (int i = 0; i < 10; i++)
        EXPECT_EQ(load_be32(l.buf.data() + 4 * i), words[i]) << i;
    std::set<std::vector<uint8_t>> got4, got6;
    const uint8_t* d = l.buf.data() + 40;
    for (int i = 0; i < 5; i++)
        got4.insert(std::vector<uint8_t>(d + 4 * i, d + 4 * i + 4));
    for (int i = 0; i < 2; i++)
        got6.insert(std::vector<uint8_t>(d + 20 + 16 * i, d + 36 + 16 * i));
    EXPECT_EQ(got4, want4);
    EXPECT_EQ(got6, want6);
    for (uint32_t i = 0; i < l.produced; i++)
        EXPECT_NE(l.buf[i], 0xEE) << "byte " << i << " not written";
}

// Entries that never expire are never replaced: a table full of them refuses the next add, and says so.
TEST_F(Blacklist, TableHoldsAtMost4096AndAFullOneOfPermanentEntriesRefuses)
{
    for (uint32_t i = 0; i < 4096; i++)
        ASSERT_EQ(add(rec({10, uint8_t(i >> 16), uint8_t(i >> 8), uint8_t(i)})), 0);
    EXPECT_EQ(add(rec({10, 0, 16, 0})), GF_ERR_NOSPACE); // the 4,097th
    EXPECT_EQ(add(rec({10, 0, 16, 1}, 60000)), GF_ERR_NOSPACE);
    EXPECT_EQ(dom.blacklist.v4.count, 4096u);
    EXPECT_EQ(dom.blacklist.v4.bytes, 4096u * 32);
    EXPECT_EQ(hook4({10, 0, 16, 0}, at(0)), 0);
    EXPECT_EQ(hook4({10, 0, 15, 255}, at(0)), 1);
    auto hdr = list(44);
    EXPECT_EQ(load_be32(hdr.buf.data() + 36), 4096u * 4);
    // One timed entry among them is the one that makes room.
    ASSERT_EQ(add(rec({10, 0, 15, 255}, 0, true)), 0);
    ASSERT_EQ(add(rec({10, 0, 16, 2}, 60000)), 0);
    EXPECT_EQ(add(rec({10, 0, 16, 3}, 60000)), 0);
    EXPECT_EQ(hook4({10, 0, 16, 2}, at(0)), 0);
    EXPECT_EQ(hook4({10, 0, 16, 3}, at(0)), 1);
    EXPECT_EQ(dom.blacklist.v4.count, 4096u);
}

// A full table, both families: what makes room, in which order. The listing is the judge of what is
// listed (a lookup would count as a packet met).
struct BlacklistFull : Blacklist, ::testing::WithParamInterface<int> {
    bool six() const { return GetParam() == 6; }
    bl_table& table() { return six() ? dom.blacklist.v6 : dom.blacklist.v4; }
    // Address i of set `set` in the family under test.
    qva_blacklist_add_s addr(uint8_t set, uint32_t i, uint32_t ms) const
    {
        qva_blacklist_add_s r{};
        r.type = six() ? 1 : 0;
        r.addr_len = six() ? 16 : 4;
        r.lifetime_ms = ms;
        uint8_t* a = r.addr;
        if (six()) {
            a[0] = 0x20, a[1] = 0x01, a[2] = 0x0d, a[3] = 0xb8, a[4] = set;
            a = r.addr + 12;
        } else {
            a[0] = set;
        }
        a[1] = uint8_t(i >> 16), a[2] = uint8_t(i >> 8), a[3] = uint8_t(i);
        return r;
    }
    int packet(uint8_t set, uint32_t i, gf_time t)
    {
        qva_blacklist_add_s r = addr(set, i, 0);
        if (!six()) {
            uint8_t ip[20] = {0x45};
            std::memcpy(ip + 12, r.addr, 4);
            return blacklist_packet_hook_v4(&dom, true, 0x0800, ip, sizeof ip, t);
        }
        uint8_t ip[40] = {0x60};
        std::memcpy(ip + 8, r.addr, 16);
        return blacklist_packet_hook_v6(&dom, true, 0x86DD, ip, sizeof ip, t);
    }
    std::set<std::vector<uint8_t>> listed()
    {
        auto l = list(44 + 4096 * 4 + 4096 * 16);
        EXPECT_EQ(l.rc, 0);
        const uint8_t* h = l.buf.data();
        uint32_t which = six() ? 1 : 0, size = six() ? 16 : 4;
        const uint8_t* d = h + 40 + load_be32(h + 4 * which);
        std::set<std::vector<uint8_t>> out;
        for (uint32_t i = 0; i < load_be32(h + 12 + 4 * which); i++)
            out.insert(std::vector<uint8_t>(d + i * size, d + (i + 1) * size));
        return out;
    }
    bool is_listed(const std::set<std::vector<uint8_t>>& l, uint8_t set, uint32_t i) const
    {
        qva_blacklist_add_s r = addr(set, i, 0);
        return l.count(std::vector<uint8_t>(r.addr, r.addr + (six() ? 16 : 4))) != 0;
    }
    void fill(uint8_t set, uint32_t ms, uint32_t short_one = ~0u)
    {
        for (uint32_t i = 0; i < 4096; i++)
            ASSERT_EQ(add(addr(set, i, i == short_one ? 1000 : ms)), 0) << i;
        ASSERT_EQ(table().count, 4096u);
    }
};

TEST_P(BlacklistFull, ExpiredFirstThenTheOldestNoPacketMet)
{
    fill(1, 600000, 50);
    ASSERT_EQ(packet(1, 10, at(0)), 1); // a packet from entry 10
    gf_clock_advance(2000000);          // entry 50 (1 s) has expired, unlooked-up
    ASSERT_EQ(add(addr(2, 0, 600000)), 0);
    auto l = listed();
    EXPECT_FALSE(is_listed(l, 1, 50));
    EXPECT_TRUE(is_listed(l, 1, 0)); // the expired one made room, not the oldest
    // Then the oldest that met no packet, one for each add: entries 0-9, 11; entry 10 stays.
    for (uint32_t i = 1; i <= 11; i++)
        ASSERT_EQ(add(addr(2, i, 600000)), 0);
    l = listed();
    EXPECT_EQ(l.size(), 4096u);
    EXPECT_EQ(table().count, 4096u);
    for (uint32_t i = 0; i <= 12; i++)
        EXPECT_EQ(is_listed(l, 1, i), i == 10 || i == 12) << i;
    for (uint32_t i = 0; i <= 11; i++)
        EXPECT_TRUE(is_listed(l, 2, i)) << i;
    EXPECT_EQ(table().replaced, 11u);
}

TEST_P(BlacklistFull, EntriesThatMetPacketsKeepThreeQuartersAndTheStalestOfThemGoesFirst)
{
    fill(1, 600000);
    // 3,073 entries meet a packet, in order; entry 0 once more at the end.
    for (uint32_t i = 0; i < 3073; i++)
        ASSERT_EQ(packet(1, i, at(0)), 1);
    ASSERT_EQ(packet(1, 0, at(0)), 1);
    EXPECT_EQ(table().nseen, 3073u);
    ASSERT_EQ(add(addr(2, 0, 600000)), 0); // over the share: entry 1 goes (it met its packet longest ago)
    auto l = listed();
    EXPECT_FALSE(is_listed(l, 1, 1));
    EXPECT_TRUE(is_listed(l, 1, 0));
    EXPECT_EQ(table().nseen, 3072u);
    ASSERT_EQ(add(addr(2, 1, 600000)), 0); // within it: the oldest of the rest, entry 3073
    l = listed();
    EXPECT_FALSE(is_listed(l, 1, 3073));
    EXPECT_TRUE(is_listed(l, 1, 2));
    EXPECT_TRUE(is_listed(l, 2, 0));
}

// The attack itself: a real scanner listed while forged sources flood the table, some of them
// sending a second packet to look like scanners too. As long as the scanner keeps sending (one packet
// every 1,000 adds here), it stays listed for its lifetime, every add is listed, and the table never
// grows past its bound; once its lifetime is over, the scanner is let in whatever it sends.
TEST_P(BlacklistFull, AScannerThatKeepsKnockingStaysThroughAFloodUntilItsTimeEnds)
{
    fill(1, 600000);
    ASSERT_EQ(add(addr(9, 1, 60000)), 0); // the scanner, 60 s
    uint32_t met = 0;
    for (uint32_t i = 0; i < 40000; i++) {
        ASSERT_EQ(add(addr(3, i, 600000)), 0) << i;
        if (i % 3 == 0)
            met += packet(3, i, at(0)); // a second forged packet from a third of them
        if (i % 1000 == 999) {
            ASSERT_EQ(packet(9, 1, at(uint64_t(i) * 1000)), 1) << "the scanner let in after " << i + 1 << " adds";
        }
        ASSERT_LE(table().count, 4096u);
    }
    EXPECT_GT(met, 13000u);
    EXPECT_EQ(table().count, 4096u);
    EXPECT_EQ(packet(9, 1, at(60000000 - 1)), 1);
    EXPECT_EQ(packet(9, 1, at(60000000)), 0);
    EXPECT_FALSE(is_listed(listed(), 9, 1));
}

INSTANTIATE_TEST_SUITE_P(Families, BlacklistFull, ::testing::Values(4, 6),
                         [](const ::testing::TestParamInfo<int>& i) { return i.param == 4 ? "IPv4" : "IPv6"; });

// Lookups, adds, removals and listings at once; the sanitizer catches any entry read after its free.
TEST_F(Blacklist, ConcurrentUpdatesLookupsAndListings)
{
    std::atomic<bool> stop{false};
    std::thread reader([&] {
        while (!stop)
            for (uint8_t i = 0; i < 64; i++)
                hook4({198, 18, 9, i}, at(5000000));
    });
    std::thread lister([&] {
        while (!stop) {
            auto l = list(44 + 4096 * 4 + 4096 * 16);
            EXPECT_EQ(l.rc, 0);
        }
    });
    for (int round = 0; round < 200; round++)
        for (uint8_t i = 0; i < 64; i++)
            add(rec({198, 18, 9, i}, (i % 3) * 1000u, round % 2 == 1));
    stop = true;
    reader.join();
    lister.join();
}

} // namespace

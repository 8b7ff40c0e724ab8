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
    static constexpr uint64_t T0 = 1700000000ull * 1000000;

    void SetUp() override
    {
        gf_clock_set_manual(T0, 100ull * 1000000);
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
        uint64_t u = T0 + usec_after_t0;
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

TEST_F(Blacklist, ReAddKeepsTheFirstExpiry)
{
    ASSERT_EQ(add(rec({198, 18, 1, 1}, 2000)), 0);
    gf_clock_advance(1000000);
    ASSERT_EQ(add(rec({198, 18, 1, 1}, 0)), 0);
    EXPECT_EQ(hook4({198, 18, 1, 1}, at(2000000)), 0);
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
        ASSERT_EQ(add(rec({198, 19, 7, uint8_t(i + 1)}, i * 1000u)), 0);
        want4.insert({198, 19, 7, uint8_t(i + 1)});
    }
    for (uint8_t i = 0; i < 2; i++) {
        ASSERT_EQ(add(rec({0x20, 1, 0xd, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, uint8_t(i + 1)})), 0);
        want6.insert({0x20, 1, 0xd, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, uint8_t(i + 1)});
    }
    gf_clock_advance(10ull * 1000000); // expired entries are still listed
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

TEST_F(Blacklist, TableHoldsAtMost4096)
{
    for (uint32_t i = 0; i < 4097; i++)
        ASSERT_EQ(add(rec({10, uint8_t(i >> 16), uint8_t(i >> 8), uint8_t(i)})), 0);
    EXPECT_EQ(dom.blacklist.v4.count, 4096u);
    EXPECT_EQ(dom.blacklist.v4.bytes, 4096u * 32);
    EXPECT_EQ(hook4({10, 0, 16, 0}, at(0)), 0); // the 4,097th
    EXPECT_EQ(hook4({10, 0, 15, 255}, at(0)), 1);
    auto hdr = list(44);
    EXPECT_EQ(load_be32(hdr.buf.data() + 36), 4096u * 4);
}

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

// Connection types against a linear scan of random records, and the ICMP, SSL and virtual-port cases.
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <set>
#include <vector>

#include "compiler/cfg/records.h"
#include "driver/conn/conntrack.h"
#include "driver/conn/ctypes.h"

namespace {

constexpr uint32_t kInbound = 0x4000, kTcp = 0x2000, kUdp = 0x1000, kIcmp = 0x0800;

struct Index {
    std::vector<qvx_ctype_rule> recs;
    std::vector<qv::be32> dyn;
    qvx_config_header hdr{};
    qvx_filter_set fs{};

    void add(uint32_t lo, uint32_t hi, uint16_t flags, uint16_t type, uint32_t ifmask = 0xFFFFFFFF, uint32_t ip = 0,
             uint32_t ssl = 0, uint16_t icmp = 0)
    {
        qvx_ctype_rule r{};
        r.port_lo = lo;
        r.port_hi = hi;
        r.ifmask = ifmask;
        r.ip = ip;
        r.flags = flags;
        r.icmp_type = icmp;
        r.ssl_id = ssl;
        r.ctype = type;
        recs.push_back(r);
    }
    void build()
    {
        fs.n_ctype_rules = uint32_t(recs.size());
        fs.ctype_rules.set(recs.data());
        fs.n_dynports = uint32_t(dyn.size());
        fs.dynports.set(dyn.empty() ? nullptr : dyn.data());
        hdr.filter_set.set(&fs);
        ctypes_build(&hdr);
    }
    ~Index() { ctypes_release(&hdr); }

    int ask(uint16_t proto, bool incoming, uint32_t port, int ifnum, ctype_query* q, uint32_t dst_ip = 0,
            uint32_t vport = 0)
    {
        *q = {};
        q->proto = proto;
        q->incoming = incoming;
        q->dst_port = port;
        q->src_port = port; // ICMP: the type
        q->dst_ip = dst_ip;
        q->vport_id = vport;
        return ctypes_recompute(&fs, ifnum, q);
    }
};

TEST(Ctypes, RandomRecordsAgainstALinearScan)
{
    std::mt19937 rng(12345);
    for (int round = 0; round < 40; round++) {
        Index ix;
        int n = 1 + int(rng() % 40);
        for (int i = 0; i < n; i++) {
            uint32_t lo = rng() % 3000, hi = lo + rng() % 300;
            uint16_t flags = uint16_t((rng() & 1 ? kTcp : 0) | (rng() & 1 ? kUdp : 0) | (rng() & 1 ? kInbound : 0));
            uint32_t ifmask = rng() % 4 == 0 ? uint32_t(rng()) : 0xFFFFFFFF;
            uint32_t ip = rng() % 3 == 0 ? 0xC6120000 + rng() % 3 : 0; // bound to a server, or to none
            ix.add(lo, hi, flags, uint16_t(1 + rng() % 20), ifmask, ip);
        }
        ix.build();
        for (int k = 0; k < 300; k++) {
            uint32_t port = rng() % 3400;
            uint16_t proto = rng() & 1 ? 6 : 17;
            bool in = rng() & 1;
            int ifnum = int(rng() % 32);
            uint32_t dst = 0xC6120000 + rng() % 4;
            ctype_query q;
            int got = ix.ask(proto, in, port, ifnum, &q, dst);
            // The scan: every record covering the port, then the record's tests; types once each.
            std::vector<uint8_t> want;
            int covering = 0;
            for (const qvx_ctype_rule& r : ix.recs) {
                if (port < r.port_lo.get() || port > r.port_hi.get())
                    continue;
                covering++;
                uint16_t f = r.flags.get();
                if (!((r.ifmask.get() >> ifnum) & 1) || !(f & (proto == 6 ? kTcp : kUdp)) ||
                    bool(f & kInbound) != in || (r.ip.get() && r.ip.get() != dst))
                    continue;
                uint8_t t = uint8_t(r.ctype.get());
                if (std::find(want.begin(), want.end(), t) == want.end())
                    want.push_back(t);
            }
            std::vector<uint8_t> have(q.types, q.types + got);
            ASSERT_EQ(got, int(std::min<size_t>(have.size(), 8)));
            if (got < 8) {
                EXPECT_EQ(q.types[got], 0);
            }
            if (covering <= 8) {
                EXPECT_EQ(have, std::vector<uint8_t>(want.begin(), want.begin() + std::min<size_t>(want.size(), 8)))
                    << "round " << round << " port " << port;
            } else {
                for (uint8_t t : have)
                    EXPECT_NE(std::find(want.begin(), want.end(), t), want.end());
            }
        }
    }
}

TEST(Ctypes, BoundsLimitsAndDirections)
{
    Index ix;
    ix.add(100, 200, kTcp, 1);
    ix.add(150, 150, kTcp | kInbound, 2);
    for (int i = 0; i < 9; i++)
        ix.add(300, 400, kTcp, uint16_t(10 + i));
    ix.add(500, 500, kTcp, 5);
    ix.add(500, 500, kTcp, 5);
    ix.build();
    ctype_query q;
    struct {
        uint32_t port;
        bool in;
        std::vector<uint8_t> types;
    } rows[] = {
        {99, false, {}}, {100, false, {1}}, {200, false, {1}}, {201, false, {}},
        {150, true, {2}}, {150, false, {1}},
        {350, false, {10, 11, 12, 13, 14, 15, 16, 17}}, // nine records: eight
        {500, false, {5}},                              // the same type twice: once
    };
    for (const auto& r : rows) {
        int n = ix.ask(6, r.in, r.port, 1, &q);
        EXPECT_EQ(std::vector<uint8_t>(q.types, q.types + n), r.types) << r.port;
    }
    EXPECT_EQ(ix.ask(17, false, 150, 1, &q), 0) << "a TCP record never answers UDP";
}

TEST(Ctypes, AServerBoundTypeAnswersForItsServerOnly)
{
    Index ix;
    ix.add(443, 443, kTcp | kInbound, 1, 0xFFFFFFFF, 0xC6120001);
    ix.add(443, 443, kTcp | kInbound, 2, 0xFFFFFFFF, 0xC6120002);
    ix.add(443, 443, kTcp | kInbound, 3);
    ix.add(80, 80, kUdp, 4, 0xFFFFFFFF, 0xC6120002);
    ix.build();
    struct {
        uint16_t proto;
        bool in;
        uint32_t port, dst;
        std::vector<uint8_t> types;
    } rows[] = {
        {6, true, 443, 0xC6120001, {1, 3}},
        {6, true, 443, 0xC6120002, {2, 3}},
        {6, true, 443, 0xC6120003, {3}},
        {6, true, 443, 0, {3}}, // IPv6: no IPv4 address to match
        {17, false, 80, 0xC6120002, {4}},
        {17, false, 80, 0xC6120001, {}},
    };
    ctype_query q;
    for (const auto& r : rows) {
        int n = ix.ask(r.proto, r.in, r.port, 1, &q, r.dst);
        EXPECT_EQ(std::vector<uint8_t>(q.types, q.types + n), r.types) << std::hex << r.dst;
    }
}

TEST(Ctypes, IcmpSslAndVirtualPorts)
{
    Index ix;
    ix.add(0, 0, kIcmp | kInbound, 3, 0xFFFFFFFF, 0, 0, 8);
    ix.add(0, 0, kIcmp | kInbound, 4, 0xFFFFFFFF, 0, 0, 0); // a reply type joins its pair's slot
    ix.add(443, 443, kTcp | kInbound, 6);
    ix.add(8443, 8443, kTcp | kInbound, 7);
    ix.add(443, 443, 0x8000 | kTcp | kInbound, 0, 0xFFFFFFFF, 0xC6120001, 99); // SSL server 198.18.0.1:443
    ix.add(8443, 8443, 0x8000 | kTcp | kInbound, 0, 0xFFFFFFFF, 0xF0000001, 98); // above 2^31: unsigned order
    ix.add(65537, 65537, kTcp | kInbound, 9);
    ix.dyn = {qv::be32{}, qv::be32{}};
    ix.dyn[0] = 4242;
    ix.dyn[1] = 65537;
    ix.build();
    ctype_query q;
    EXPECT_EQ(ix.ask(1, true, 8, 1, &q), 2);
    EXPECT_EQ(q.types[0], 3);
    EXPECT_EQ(q.types[1], 4);
    EXPECT_EQ(ix.ask(1, true, 0, 1, &q), 0);
    EXPECT_EQ(ix.ask(1, false, 8, 1, &q), 0);
    EXPECT_EQ(ix.ask(6, true, 443, 1, &q, 0xC6120001), 1);
    EXPECT_EQ(q.ssl_id, 99u);
    EXPECT_EQ(ix.ask(6, true, 443, 1, &q, 0xC6120002), 1);
    EXPECT_EQ(q.ssl_id, 0u);
    EXPECT_EQ(ix.ask(6, true, 8443, 1, &q, 0xF0000001), 1);
    EXPECT_EQ(q.ssl_id, 98u);
    EXPECT_EQ(ix.ask(6, true, 22, 1, &q, 0xC6120001), 0);
    EXPECT_EQ(q.ssl_id, 0u) << "no SSL id without a connection type";
    EXPECT_EQ(ix.ask(6, true, 22, 1, &q, 0, 4242), 1);
    EXPECT_EQ(q.types[0], 9);
    EXPECT_EQ(ix.ask(6, true, 22, 1, &q, 0, 4243), 0) << "an unknown id leaves the port";
}

} // namespace

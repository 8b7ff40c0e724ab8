// Tunnel classification over packets built by scapy (inner offsets and types as scapy lays them out),
// the settings that drop or pass, the depth limit and its cap, and the outer-header copy.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "driver/core/core_neti.h"
#include "driver/core/core_tunnel.h"
#include "driver/platform/gf_platform.h"

namespace {

struct sample {
    uint16_t ethertype;
    std::vector<uint8_t> ip;
    uint16_t inner_type, inner_off;
};

std::map<std::string, sample> load()
{
    std::map<std::string, sample> m;
    const char* src = std::getenv("QV_SOURCE_DIR");
    if (!src)
        return m;
    std::string cmd = std::string("/usr/bin/python3 ") + src + "/driver/core/tests/tunnel_cases.py 2>/dev/null";
    FILE* p = popen(cmd.c_str(), "r");
    if (!p)
        return m;
    char line[4096];
    while (fgets(line, sizeof line, p)) {
        std::istringstream in(line);
        std::string name, hex;
        unsigned et, it, off;
        in >> name >> et >> hex >> it >> off;
        sample s{uint16_t(et), {}, uint16_t(it), uint16_t(off)};
        for (size_t i = 0; i + 1 < hex.size(); i += 2)
            s.ip.push_back(uint8_t(std::stoul(hex.substr(i, 2), nullptr, 16)));
        m[name] = s;
    }
    pclose(p);
    return m;
}

tr_result classify(const tr_settings& s, const sample& x, uint32_t depth = 0)
{
    uint32_t l4 = x.ethertype == 0x86DD ? 40 : (x.ip[0] & 15) * 4u;
    uint8_t proto = x.ethertype == 0x86DD ? x.ip[6] : x.ip[9];
    return transition_classify(s, x.ethertype, x.ip.data(), uint32_t(x.ip.size()), l4, proto, depth);
}

struct Tunnel : ::testing::Test {
    std::map<std::string, sample> pk;
    tr_settings on{1, 1, true, false, 4, false};
    void SetUp() override
    {
        static const std::map<std::string, sample> once = load();
        pk = once;
        if (pk.empty())
            GTEST_SKIP() << "no scapy under /usr/bin/python3";
    }
};

TEST_F(Tunnel, InnerPacketsWhereScapyPutsThem)
{
    for (const char* name : {"ipip", "ipip_opts", "sit", "gre", "gre_seq", "4in6"}) {
        SCOPED_TRACE(name);
        const sample& x = pk.at(name);
        tr_result r = classify(on, x);
        EXPECT_EQ(r.rc, 0);
        EXPECT_NE(r.kind, TR_NONE);
        EXPECT_EQ(r.inner_type, x.inner_type);
        EXPECT_EQ(r.inner_off, x.inner_off);
    }
}

TEST_F(Tunnel, SettingsDecideDropPassOrStrip)
{
    struct row {
        const char* name;
        tr_settings s;
        uint32_t depth;
        int rc;
        bool stripped;
    } rows[] = {
        {"gre_key", on, 0, GF_ERR_TUNNEL, false},
        {"ipip", {2, 1, true, false, 4, false}, 0, GF_ERR_TUNNEL, false},
        {"ipip", {0, 1, true, false, 4, false}, 0, 0, false},
        {"4in6", {1, 2, true, false, 4, false}, 0, GF_ERR_TUNNEL, false},
        {"4in6", {1, 0, true, false, 4, false}, 0, 0, false},
        {"udp_big", {2, 1, false, false, 4, false}, 0, GF_ERR_TUNNEL, false},
        {"udp_big", {2, 1, true, false, 4, false}, 0, 0, false},
        {"teredo_origin", {1, 1, true, true, 4, false}, 0, GF_ERR_UNKNOWN_OP, false},
        {"teredo_origin", on, 0, 0, false},
        {"teredo_plain", {1, 1, true, true, 4, false}, 0, 0, false},
        // The depth limit: at it the packet goes on uninspected, or is dropped when asked.
        {"ipip", {1, 1, true, false, 1, false}, 0, 0, true},
        {"ipip", {1, 1, true, false, 1, false}, 1, 0, false},
        {"ipip", {1, 1, true, false, 1, true}, 1, GF_ERR_TUNNEL_DEPTH, false},
        // A huge configured depth is still capped.
        {"ipip", {1, 1, true, false, 100000, false}, TR_DEPTH_CAP - 1, 0, true},
        {"ipip", {1, 1, true, false, 100000, false}, TR_DEPTH_CAP, 0, false},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(std::string(r.name) + " depth " + std::to_string(r.depth));
        tr_result got = classify(r.s, pk.at(r.name), r.depth);
        EXPECT_EQ(got.rc, r.rc);
        EXPECT_EQ(got.kind != TR_NONE, r.stripped);
    }
}

TEST_F(Tunnel, OuterHeadersCopiedWithAddressesSwapped)
{
    const sample& x = pk.at("gre");
    tr_result r = classify(on, x);
    tr_level l{x.ip.data(), r.inner_off, 4};
    std::vector<uint8_t> out(r.inner_off);
    ASSERT_EQ(transition_header_copy(l, false, out.data(), uint32_t(out.size())), 0);
    EXPECT_TRUE(std::equal(out.begin(), out.end(), x.ip.begin()));
    ASSERT_EQ(transition_header_copy(l, true, out.data(), uint32_t(out.size())), 0);
    EXPECT_TRUE(std::equal(out.begin() + 12, out.begin() + 16, x.ip.begin() + 16));
    EXPECT_TRUE(std::equal(out.begin() + 16, out.begin() + 20, x.ip.begin() + 12));
    EXPECT_TRUE(std::equal(out.begin() + 20, out.end(), x.ip.begin() + 20));
    EXPECT_EQ(transition_header_copy(l, false, out.data(), uint32_t(out.size() - 1)), GF_ERR_NOSPACE);

    const sample& y = pk.at("4in6");
    tr_level l6{y.ip.data(), 40, 6};
    std::vector<uint8_t> o6(40);
    ASSERT_EQ(transition_header_copy(l6, true, o6.data(), 40), 0);
    EXPECT_TRUE(std::equal(o6.begin() + 8, o6.begin() + 24, y.ip.begin() + 24));
    EXPECT_TRUE(std::equal(o6.begin() + 24, o6.begin() + 40, y.ip.begin() + 8));
}

// The headers for sending on the path of a packet two tunnel levels deep (IPv4 in IPv4 in GRE):
// the outermost level's headers first, each level's addresses swapped for a reply.
TEST(TunnelHeaders, EveryLevelOutermostFirst)
{
    auto ip4 = [](uint8_t proto, uint8_t a, uint8_t b) {
        std::vector<uint8_t> h = {0x45, 0, 0, 0, 0, 0, 0, 0, 64, proto, 0, 0, 198, 18, 0, a, 198, 18, 0, b};
        return h;
    };
    std::vector<uint8_t> frame = {2, 0, 0, 0, 0, 1, 2, 0, 0, 0, 0, 2, 0x08, 0x00};
    std::vector<uint8_t> outer = ip4(47, 1, 2), gre = {0, 0, 0x08, 0x00}, mid = ip4(4, 3, 4), inner = ip4(1, 5, 6);
    for (auto* part : {&outer, &gre, &mid, &inner})
        frame.insert(frame.end(), part->begin(), part->end());
    frame.resize(frame.size() + 8); // ICMP
    gf_pkt* raw = nullptr;
    ASSERT_EQ(fake_pkt_new_from_buffer(&raw, frame.data(), uint32_t(frame.size()), 1, 0, 0), 0);
    core_pkt cp0{}, cp1{}, cp2{};
    cp0.raw_pkt = raw;
    cp0.__parsed.net_hdr_type = 0x0800;
    cp0.__parsed.frame_payload_len = uint32_t(frame.size() - 14);
    tr_pkt t1{}, t2{};
    t1 = {{tr_pkt_ops}, &cp0, 1, 24, 0x0800, cp0.__parsed.frame_payload_len - 24, 0, false, {}};
    cp1.raw_pkt = &t1.pkt;
    cp1.__parsed.net_hdr_type = 0x0800;
    cp1.__parsed.frame_payload_len = t1.inner_len;
    t2 = {{tr_pkt_ops}, &cp1, 2, 20, 0x0800, t1.inner_len - 20, 0, false, {}};
    cp2.raw_pkt = &t2.pkt;

    uint8_t out[64];
    uint32_t len = 0;
    core_pkt* top = nullptr;
    ASSERT_EQ(transition_tunnel_headers(&cp2, true, out, sizeof out, &len, &top), 0);
    EXPECT_EQ(top, &cp0);
    ASSERT_EQ(len, 44u);
    std::vector<uint8_t> want = ip4(47, 2, 1);
    want.insert(want.end(), gre.begin(), gre.end());
    std::vector<uint8_t> m = ip4(4, 4, 3);
    want.insert(want.end(), m.begin(), m.end());
    EXPECT_EQ(std::vector<uint8_t>(out, out + len), want);
    // Without reverse the bytes are the packet's own; a short room or a foreign object is refused.
    ASSERT_EQ(transition_tunnel_headers(&cp2, false, out, sizeof out, &len, &top), 0);
    EXPECT_TRUE(std::equal(out, out + 44, frame.begin() + 14));
    EXPECT_EQ(transition_tunnel_headers(&cp2, false, out, 43, &len, &top), GF_ERR_NOSPACE);
    EXPECT_EQ(transition_tunnel_headers(&cp0, true, out, sizeof out, &len, &top), 0);
    EXPECT_EQ(len, 0u);
    gf_pkt_ops foreign = tr_pkt_ops;
    foreign.get_tunnel_depth = [](gf_pkt*) { return 1; };
    t1.pkt.ops = foreign;
    EXPECT_EQ(transition_tunnel_headers(&cp2, true, out, sizeof out, &len, &top), GF_ERR_TUNNEL);
    fake_pkt_delete(raw);
}

} // namespace

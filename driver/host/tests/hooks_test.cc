// The packet path through the pcap back-end: frames built by scapy, split into message blocks at
// every offset, give the same verdicts, statistics and verifier reasons; checksums agree with
// scapy's; the interface table and its ioctl keep their bounds; tshark reads what we write. Taking a
// hook away waits for the packet inside it.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <linux/netlink.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "common/byteorder.h"
#include "common/qva_ioctl.h"
#include "driver/core/core_common.h"
#include "driver/core/core_dom.h"
#include "driver/core/core_neti.h"
#include "driver/core/core_stats.h"
#include "driver/host/hooks_linux.h"
#include "driver/host/hooks_nfqueue.h"
#include "driver/host/hooks_pcap.h"
#include "driver/platform/gf_platform.h"

using qvahost::PcapHooks;
using qvahost::PcapInterface;

namespace {

const char* kPython = "/usr/bin/python3";

std::string SourceDir()
{
    const char* d = std::getenv("QV_SOURCE_DIR");
    return d ? d : ".";
}

std::string RunCmd(const std::string& cmd, int* status = nullptr)
{
    std::string out;
    FILE* p = popen(cmd.c_str(), "r");
    if (!p)
        return out;
    char buf[4096];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, p)) > 0)
        out.append(buf, n);
    int st = pclose(p);
    if (status)
        *status = st;
    return out;
}

struct Frame {
    std::string name;
    std::vector<uint8_t> bytes;
};

std::vector<Frame> Corpus(const char* arg)
{
    static std::map<std::string, std::vector<Frame>> cache;
    if (auto it = cache.find(arg); it != cache.end())
        return it->second;
    std::vector<Frame>& v = cache[arg];
    std::string out = RunCmd(std::string(kPython) + " " + SourceDir() + "/driver/host/tests/corpus.py " + arg + " 2>/dev/null");
    size_t at = 0;
    while (at < out.size()) {
        size_t nl = out.find('\n', at);
        std::string line = out.substr(at, nl - at);
        at = nl == std::string::npos ? out.size() : nl + 1;
        size_t sp = line.find(' ');
        if (sp == std::string::npos)
            continue;
        Frame f{line.substr(0, sp), {}};
        for (size_t i = sp + 1; i + 1 < line.size(); i += 2)
            f.bytes.push_back(uint8_t(std::stoi(line.substr(i, 2), nullptr, 16)));
        v.push_back(f);
    }
    return v;
}

bool HaveScapy()
{
    int st = -1;
    RunCmd(std::string(kPython) + " -c 'import scapy.all' 2>/dev/null", &st);
    return st == 0;
}

// A configuration built in memory: engines on, two interface records, one pair of port tables.
struct TestConfig {
    qvx_config_header hdr{};
    qvx_table_rec table{};
    qvx_interface_config ifc[2]{};
    qvx_port_table in{}, out{};

    TestConfig()
    {
        hdr.settings[QVA_SET_FIREWALL] = 1;
        hdr.settings[QVA_SET_DPI] = 1;
        hdr.settings[QVA_SET_ROUTE_TYPE0] = 1;
        hdr.settings[QVA_SET_MAX_IPFRAG] = 1000; // fragments are gathered, not refused
        qvx_header_set_port_tables(&hdr, 1);
        hdr.port_tables_in.set(&in);
        hdr.port_tables_out.set(&out);
        for (auto& r : ifc)
            r.kind = QVX_IFCONFIG_KIND;
        table.vec[QVX_TV_INTERFACES].ptr.set(ifc);
        table.vec[QVX_TV_INTERFACES].count = 2;
        hdr.table.set(&table);
    }
};

TestConfig* g_cfg;
std::vector<std::vector<uint8_t>> g_records;

const qvx_config_header* ConfigOf(core_dom*) { return g_cfg ? &g_cfg->hdr : nullptr; }
void LogOf(core_dom*, const uint8_t* rec, const void*, uint32_t) { g_records.emplace_back(rec, rec + 176); }

uint64_t Stat(unsigned counter)
{
    qva_stats_s rec{};
    rec.hdr = qva_stats_request(0);
    EXPECT_EQ(qva_accum_cpu_stats(nullptr, &rec), 0);
    return rec.sum[counter].get();
}

class HooksTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        cfg_ = new TestConfig;
        g_cfg = cfg_;
        g_records.clear();
        core_pkt_services_g = {ConfigOf, nullptr, LogOf, nullptr};
        PcapInterface eth0{"eth0", {0x02, 0, 0, 0, 0, 0x02}, 6, 1500};
        hooks_.AddInterface(eth0);
        hooks_.Install();
        ASSERT_EQ(gf_common_init(), 0);
        ASSERT_EQ(qva_neti_init(), 0);
    }
    void TearDown() override
    {
        qva_neti_exit();
        gf_common_exit();
        hooks_.Uninstall();
        core_pkt_services_g = {};
        g_cfg = nullptr;
        delete cfg_;
    }

    struct Outcome {
        int hook;
        uint64_t bypass, parse_drop;
        int reason; // -1: no record
        bool operator==(const Outcome&) const = default;
    };
    Outcome Run(const Frame& f, const std::vector<uint32_t>& splits, int dir = 0)
    {
        // Each run is a datagram of its own: a fragment fed again would be a copy of the last run's.
        ir_state_exit(&core_dom_sdh_object.ipreasm);
        EXPECT_EQ(ir_state_init(&core_dom_sdh_object.ipreasm), 0);
        g_records.clear();
        uint64_t b0 = Stat(CORE_STAT_BYPASS_SHORT), p0 = Stat(CORE_STAT_PARSE_DROP);
        uint64_t in0 = Stat(HOST_STAT_PKT_IN), f0 = Stat(HOST_STAT_PKT_FILTERED);
        Outcome o{};
        o.hook = hooks_.Feed("eth0", dir, f.bytes.data(), uint32_t(f.bytes.size()), splits);
        o.bypass = Stat(CORE_STAT_BYPASS_SHORT) - b0;
        o.parse_drop = Stat(CORE_STAT_PARSE_DROP) - p0;
        // Every packet the host hands over is counted in, each one dropped as filtered.
        EXPECT_EQ(Stat(HOST_STAT_PKT_IN) - in0, 1u);
        EXPECT_EQ(Stat(HOST_STAT_PKT_FILTERED) - f0, o.hook != 0 ? 1u : 0u);
        o.reason = g_records.empty() ? -1 : qv::load_be16(g_records[0].data() + 22);
        return o;
    }

    TestConfig* cfg_ = nullptr;
    PcapHooks hooks_;
};

TEST_F(HooksTest, CorpusVerdictsAreTheSameForEveryBlockSplit)
{
    if (!HaveScapy())
        GTEST_SKIP() << "no scapy in " << kPython;
    // name -> hook answer (0 on, -1 drop), bypass counted, parse drop counted, verifier reason.
    const std::map<std::string, Outcome> expect = {
        {"udp", {0, 0, 0, -1}},       {"icmp", {0, 0, 0, -1}},      {"tcp", {0, 0, 0, -1}},
        {"short", {0, 1, 0, -1}},     {"ihl4", {-1, 0, 0, 127}},    {"len0", {-1, 0, 0, 107}},
        {"toolong", {-1, 0, 1, -1}},  {"tcpoff4", {-1, 0, 0, 131}}, {"icmpcut", {-1, 0, 1, -1}},
        {"arp", {0, 0, 0, -1}},       {"v6ext", {0, 0, 0, -1}},     {"rt0", {-1, 0, 1, -1}},
        {"v6hbhover", {-1, 0, 1, -1}}, {"frag1", {0, 0, 0, -1}},    {"frag2", {0, 0, 0, -1}},
        {"v6frag2", {0, 0, 0, -1}},   {"v6icmp", {0, 0, 0, -1}},
    };
    auto corpus = Corpus("");
    ASSERT_EQ(corpus.size(), expect.size());
    for (const Frame& f : corpus) {
        SCOPED_TRACE(f.name);
        const Outcome want = expect.at(f.name);
        Outcome whole = Run(f, {});
        EXPECT_EQ(whole.hook, want.hook);
        EXPECT_EQ(whole.bypass, want.bypass);
        EXPECT_EQ(whole.parse_drop, want.parse_drop);
        EXPECT_EQ(whole.reason, want.reason);
        for (uint32_t at = 1; at < f.bytes.size(); at++)
            ASSERT_EQ(Run(f, {at}), want) << "split at " << at;
        std::vector<uint32_t> every;
        for (uint32_t at = 1; at < f.bytes.size(); at++)
            every.push_back(at);
        EXPECT_EQ(Run(f, every), want) << "one byte per block";
    }
}

TEST_F(HooksTest, RouteType0PassesWhenItsSwitchIsOff)
{
    if (!HaveScapy())
        GTEST_SKIP() << "no scapy in " << kPython;
    cfg_->hdr.settings[QVA_SET_ROUTE_TYPE0] = 0;
    for (const Frame& f : Corpus("")) {
        if (f.name == "rt0") {
            EXPECT_EQ(Run(f, {}), (Outcome{0, 0, 0, -1}));
        }
    }
}

TEST_F(HooksTest, VerifierRecordCarriesTheHeadersItsSelectorNames)
{
    if (!HaveScapy())
        GTEST_SKIP() << "no scapy in " << kPython;
    // A TCP header of 16 bytes: Ethernet and IPv4 headers in the record; the transport header is
    // too short to copy.
    std::vector<uint8_t> f;
    for (const Frame& c : Corpus(""))
        if (c.name == "tcpoff4")
            f = c.bytes;
    EXPECT_EQ(Run(Frame{"tcpoff4", f}, {}), (Outcome{-1, 0, 0, 131}));
    ASSERT_EQ(g_records.size(), 1u);
    const uint8_t* r = g_records[0].data();
    uint32_t flags = qv::load_be32(r + 36);
    EXPECT_EQ(flags & 0x1000u, 0x1000u) << "Ethernet header";
    EXPECT_EQ(flags & 0x800u, 0x800u) << "IPv4 header";
    EXPECT_EQ(flags & 0x200u, 0u) << "no transport header";
    EXPECT_EQ(0, std::memcmp(r + 102, f.data(), 14));
    EXPECT_EQ(0, std::memcmp(r + 116, f.data() + 14, 20));
    EXPECT_EQ(qv::load_be32(r + 52), f.size());
    EXPECT_EQ(qv::load_be16(r + 20), 1);
}

TEST_F(HooksTest, SameSourceAndDestinationMacIsStillFiltered)
{
    if (!HaveScapy())
        GTEST_SKIP() << "no scapy in " << kPython;
    for (const Frame& c : Corpus("")) {
        if (c.name != "tcpoff4")
            continue;
        Frame f = c;
        std::memcpy(f.bytes.data() + 6, f.bytes.data(), 6); // source MAC = destination MAC
        EXPECT_EQ(Run(f, {}).hook, -1);
        // The module's own injected frames carry its mark and are let through.
        EXPECT_EQ(hooks_.Feed("eth0", 0, f.bytes.data(), uint32_t(f.bytes.size()), {}, GF_INJECT_MARK), 0);
    }
}

TEST_F(HooksTest, NoHeadroomGivesTheZeroEthernetHeader)
{
    uint8_t ip[28] = {0x45, 0, 0, 28, 0, 1, 0, 0, 64, 17};
    gf_mblk mb{nullptr, ip, ip + sizeof ip, ip, ip + sizeof ip, GF_M_DATA};
    sol_pkt sp;
    sol_pkt_init(&sp, &mb, ip);
    const uint8_t* frame;
    uint32_t link;
    uint16_t type;
    sp.pkt.ops.get_frame_header(&sp.pkt, &frame, &link, &type);
    EXPECT_EQ(link, 14u);
    EXPECT_EQ(type, 0x0800);
    for (int i = 0; i < 12; i++)
        EXPECT_EQ(frame[i], 0);
    EXPECT_EQ(sp.pkt.ops.get_length(&sp.pkt), 28u);
    EXPECT_EQ(sp.pkt.ops.read_start(&sp.pkt), 0);
    EXPECT_EQ(sp.pkt.ops.read_start(&sp.pkt), GF_ERR_BUSY);
}

TEST_F(HooksTest, InterfaceIoctlNeverWritesPastTheBuffer)
{
    // eth0 is row 1. Lengths: under 2 get nothing, 2..151 only the count 0, 152 one entry.
    struct Case {
        uint32_t len;
        int count; // -1: nothing written
        uint32_t produced;
    };
    const Case cases[] = {{0, -1, 0}, {1, -1, 0}, {2, 0, 2}, {4, 0, 4}, {151, 0, 4}, {152, 1, 152}, {400, 1, 152}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.len);
        std::vector<uint8_t> buf(c.len + 64, 0xEE);
        uint32_t produced = 99;
        ASSERT_EQ(gf_dev_get_interfaces_ioctl(nullptr, buf.data(), c.len, QVA_COPY_KERNEL, &produced), 0);
        EXPECT_EQ(produced, c.produced);
        for (size_t i = c.len; i < buf.size(); i++)
            ASSERT_EQ(buf[i], 0xEE) << "byte " << i << " written";
        if (c.count < 0)
            continue;
        uint16_t n;
        std::memcpy(&n, buf.data(), 2);
        EXPECT_EQ(n, c.count);
        if (c.count == 1) {
            gf_dev_info e;
            std::memcpy(&e, buf.data() + 4, sizeof e);
            EXPECT_EQ(e.id, 1u);
            EXPECT_STREQ(e.name, "eth0");
            EXPECT_EQ(e.mtu, 1500u);
            EXPECT_EQ(e.mac_len, 6u);
            EXPECT_EQ(e.mac[5], 0x02);
        }
    }
}

// Every interface gets a row, thousands of them, found again by their stack id; only a table that
// is full leaves one without, and that interface's packets are dropped rather than passed. A row of
// an interface that left is taken again.
TEST_F(HooksTest, RowsOfVanishedInterfacesAreTakenAgain)
{
    // Row 1 is eth0; the stand-in stack answers any id with no name, so rows fill up.
    for (uint64_t phy = 100; phy < 100 + GF_DEV_MAX - 2; phy++)
        ASSERT_NE(gf_dev_find_or_add(phy), nullptr) << phy;
    for (uint64_t phy : {100u, 140u, 1123u, 100u + GF_DEV_MAX - 3})
        EXPECT_EQ(gf_dev_find_or_add(phy)->id, uint32_t(phy - 98)) << phy;
    EXPECT_EQ(gf_dev_find_or_add(100000), nullptr) << "the table is full";

    if (HaveScapy()) {
        std::vector<uint8_t> udp;
        for (const Frame& f : Corpus(""))
            if (f.name == "udp")
                udp = f.bytes;
        ASSERT_FALSE(udp.empty());
        gf_mblk mb{nullptr, udp.data(), udp.data() + udp.size(), udp.data(), udp.data() + udp.size(), GF_M_DATA};
        gf_hook_data hd{};
        hd.mp = &mb;
        hd.net_hdr = udp.data() + 14;
        hd.in_phy = 140; // row 42
        EXPECT_EQ(qva_neti_hook(GF_HOOK_IN, &hd), 0);
        hd.in_phy = 100000; // no row
        EXPECT_EQ(qva_neti_hook(GF_HOOK_IN, &hd), -1);
    }

    gf_dev* old = gf_dev_find_or_add(105);
    uint32_t row = old->id;
    gf_dev_forget(105);
    EXPECT_EQ(gf_dev_find_or_add(140)->id, 42u);
    gf_dev* fresh = gf_dev_find_or_add(100000);
    ASSERT_NE(fresh, nullptr);
    EXPECT_EQ(fresh->id, row);
    EXPECT_EQ(gf_dev_find_or_add(100000), fresh);
    EXPECT_EQ(gf_dev_find_or_add(105), nullptr) << "gone, and its row taken";
}

TEST_F(HooksTest, MicroFilterBypassesByDirectionAndPort)
{
    if (!HaveScapy())
        GTEST_SKIP() << "no scapy in " << kPython;
    qvx_bit_set(cfg_->in.tcp, 80);
    qvx_bit_set(cfg_->out.udp, 1000);
    std::map<std::string, Frame> c;
    for (const Frame& f : Corpus(""))
        c[f.name] = f;
    core_stats_add(CORE_STAT_BYPASS_SHORT, 0);
    // The verdict itself: hook answers are 0 for pass and bypass alike, so run the path directly.
    auto verdict = [&](const Frame& f, int dir) {
        gf_pkt* p = nullptr;
        EXPECT_EQ(fake_pkt_new_from_buffer(&p, f.bytes.data(), uint32_t(f.bytes.size()), 1, dir, 0), 0);
        int v = core_pkt_hook(p, gf_dev_get(1), dir, 0xFFFFFFFF);
        fake_pkt_delete(p);
        return v;
    };
    EXPECT_EQ(verdict(c["tcp"], 0), 2) << "incoming to port 80";
    EXPECT_EQ(verdict(c["tcp"], 1), 0) << "outgoing from port 1000 is looked up in the outgoing table";
    EXPECT_EQ(verdict(c["udp"], 1), 2) << "outgoing UDP from port 1000";
    EXPECT_EQ(verdict(c["udp"], 0), 0);
    qvx_bit_set(cfg_->in.protocols, 58);
    EXPECT_EQ(verdict(c["v6icmp"], 0), 0) << "ICMPv6 is never bypassed";
    qvx_bit_set(cfg_->in.protocols, 1);
    EXPECT_EQ(verdict(c["icmp"], 0), 2);
}

TEST_F(HooksTest, IPv6AddressTables)
{
    struct Case {
        const char* addr;
        std::vector<unsigned> switches;
        int reason; // -1 acceptable
    };
    const Case cases[] = {
        {"::ffff:10.0.0.1", {QVA_SET_BOGONS}, 147},
        {"2001:db8::1", {QVA_SET_BOGONS}, 147},
        {"fec0::1", {QVA_SET_BOGONS}, -1},
        {"fec0::1", {QVA_SET_SITE_LOCAL}, 147},
        {"::1", {QVA_SET_RESERVED, QVA_SET_BOGONS}, 147},
        {"::", {}, 106},
        {"2002:c0a8:101::1", {QVA_SET_6TO4_BOGONS}, 147},
        {"2002:c0a9::1", {QVA_SET_6TO4_BOGONS}, -1},
        {"2001:db9::1", {QVA_SET_RESERVED, QVA_SET_BOGONS, QVA_SET_SITE_LOCAL, QVA_SET_6TO4_BOGONS}, -1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.addr);
        TestConfig cfg;
        for (unsigned s : c.switches)
            cfg.hdr.settings[s] = 1;
        core_pkt cp{};
        cp.conf = &cfg.hdr;
        cp.gfdev = gf_dev_get(1);
        uint8_t a[16];
        std::string cmd = std::string(kPython) + " -c 'import ipaddress,sys; sys.stdout.write(ipaddress.ip_address(\"" +
                          c.addr + "\").packed.hex())'";
        std::string hex = RunCmd(cmd);
        ASSERT_EQ(hex.size(), 32u);
        for (int i = 0; i < 16; i++)
            a[i] = uint8_t(std::stoi(hex.substr(2 * i, 2), nullptr, 16));
        g_records.clear();
        int r = verifier_check_ipv6_addr(&cp, a, 0xFFFFFFFF);
        EXPECT_EQ(r, c.reason < 0 ? 0 : 1);
        if (c.reason >= 0) {
            ASSERT_EQ(g_records.size(), 1u);
            EXPECT_EQ(qv::load_be16(g_records[0].data() + 22), c.reason);
        }
    }
}

TEST_F(HooksTest, ChecksumsAgreeWithScapy)
{
    if (!HaveScapy())
        GTEST_SKIP() << "no scapy in " << kPython;
    auto frames = Corpus("csum");
    ASSERT_FALSE(frames.empty());
    for (const Frame& f : frames) {
        SCOPED_TRACE(f.name);
        std::vector<uint8_t> b = f.bytes;
        uint8_t* nh = b.data() + 14;
        bool v6 = (nh[0] >> 4) == 6;
        uint32_t ihl = v6 ? 40 : (nh[0] & 15) * 4u;
        uint32_t total = v6 ? 40 + qv::load_be16(nh + 4) : qv::load_be16(nh + 2);
        uint8_t proto = v6 ? nh[6] : nh[9];
        uint8_t* th = nh + ihl;
        uint32_t hl = proto == 6 ? (th[12] >> 4) * 4u : 8;
        uint32_t off = proto == 6 ? 16 : proto == 17 ? 6 : 2;
        uint16_t want = qv::load_be16(th + off);
        uint16_t want_ip = v6 ? 0 : qv::load_be16(nh + 10);
        qv::store_be16(th + off, 0x1234);
        if (!v6)
            qv::store_be16(nh + 10, 0x4321);
        const uint8_t* data = th + hl;
        uint32_t dlen = total - ihl - hl;
        if (!v6) {
            gf_set_ip_xsum(nh);
            EXPECT_EQ(qv::load_be16(nh + 10), want_ip);
        }
        if (proto == 6)
            v6 ? gf_set_tcp6_full_xsum(nh, th, data, dlen) : gf_set_tcp_full_xsum(nh, th, data, dlen);
        else if (proto == 17)
            v6 ? gf_set_udp6_full_xsum(nh, th, data, dlen) : gf_set_udp_full_xsum(nh, th, data, dlen);
        else
            v6 ? gf_set_icmp6_full_xsum(nh, th, 8, data, dlen) : gf_set_icmp_full_xsum(nh, th, 8, data, dlen);
        EXPECT_EQ(qv::load_be16(th + off), want);
        if (proto == 6 && !v6) {
            // From the parse, the frame cut into blocks so the payload starts at an odd offset.
            gf_pkt* p = nullptr;
            ASSERT_EQ(fake_pkt_new_from_buffer(&p, f.bytes.data(), uint32_t(f.bytes.size()), 1, 0, 0), 0);
            core_pkt* cp = core_pkt_allocator_get(&core_dom_sdh_object);
            ASSERT_NE(cp, nullptr);
            cp->raw_pkt = p;
            cp->conf = &cfg_->hdr;
            std::memcpy(cp->__cache.net.bytes, f.bytes.data() + 14, 20);
            std::memcpy(cp->__cache.trans.ip_transport, f.bytes.data() + 34, 32);
            cp->__parsed.net_hdr_type = 0x0800;
            cp->__parsed.frame_payload_len = uint32_t(f.bytes.size() - 14);
            cp->__parsed.trans_hdr_off = 20;
            cp->__parsed.trans_hdr_len = uint16_t(hl);
            cp->__parsed.trans_hdr_type = 6;
            cp->__parsed.payload_off = uint16_t(20 + hl);
            cp->__parsed.payload_len = dlen;
            EXPECT_EQ(core_pkt_tcp_swcksum(cp), want);
            core_pkt_allocator_put(cp, &core_dom_sdh_object);
            fake_pkt_delete(p);
        }
    }
}

TEST(Checksum, DataxsumParityCases)
{
    alignas(4) uint8_t buf[8] = {0, 'a', 'b', 'c', 0, 0, 0, 0};
    std::memcpy(buf + 4, "abc", 3);
    EXPECT_EQ(dataxsum(buf + 4, 0, 3), 0xC462);
    EXPECT_EQ(dataxsum(buf + 4, 1, 3), 0x62C4);
    EXPECT_EQ(dataxsum(buf + 1, 0, 3), 0xC462) << "odd start address";
    EXPECT_EQ(dataxsum(buf + 1, 1, 3), 0x62C4);
    EXPECT_EQ(dataxsum(nullptr, 0, 3), 0);
}

TEST_F(HooksTest, TsharkReadsTheVerdictFile)
{
    if (!HaveScapy())
        GTEST_SKIP() << "no scapy in " << kPython;
    std::string path = ::testing::TempDir() + "qva_hooks_verdicts_" + std::to_string(getpid()) + ".pcapng";
    ASSERT_TRUE(hooks_.OpenOutput(path));
    auto corpus = Corpus("");
    for (const Frame& f : corpus)
        hooks_.Feed("eth0", 0, f.bytes.data(), uint32_t(f.bytes.size()));
    // An injected frame: a pulse-sized IPv4 frame sent on eth0.
    uint8_t eth[14] = {2, 0, 0, 0, 0, 3, 2, 0, 0, 0, 0, 2, 8, 0};
    uint8_t ip[20] = {0x45, 0, 0, 28, 0, 1, 0, 0, 64, 17, 0, 0, 198, 18, 0, 2, 198, 18, 0, 1};
    uint8_t udp[8] = {0x12, 0x34, 0, 53, 0, 8, 0, 0};
    gf_set_ip_xsum(ip);
    ASSERT_EQ(gf_dev_inject(&core_dom_sdh_object, 1, 1, eth, 14, ip, 20, udp, 8, nullptr, 0), 0);
    ASSERT_EQ(hooks_.injected.size(), 1u);
    std::vector<uint8_t> ip6(ip, ip + 20);
    ip6[0] = 0x60;
    EXPECT_EQ(gf_dev_inject(&core_dom_sdh_object, 1, 1, eth, 14, ip6.data(), 20, nullptr, 0, nullptr, 0), GF_ERR_BAD_IP);
    // A whole IPv6 header goes out as IPv4 does (the resets of IPv6 connections).
    uint8_t eth6[14] = {2, 0, 0, 0, 0, 3, 2, 0, 0, 0, 0, 2, 0x86, 0xDD};
    uint8_t ip6h[40] = {0x60, 0, 0, 0, 0, 8, 17, 64};
    ip6h[8] = ip6h[24] = 0xFD;
    ip6h[23] = 2;
    ip6h[39] = 1;
    ASSERT_EQ(gf_dev_inject(&core_dom_sdh_object, 1, 1, eth6, 14, ip6h, 40, udp, 8, nullptr, 0), 0);
    ASSERT_EQ(hooks_.injected.size(), 2u);
    EXPECT_EQ(hooks_.injected[1].size(), 14u + 40 + 8);
    EXPECT_EQ(gf_dev_inject(&core_dom_sdh_object, 9, 1, eth, 14, ip, 20, nullptr, 0, nullptr, 0), GF_ERR_NO_DEVICE);
    hooks_.Uninstall();
    int st = -1;
    std::string out = RunCmd("tshark -r " + path + " -o ip.check_checksum:TRUE -T fields -e frame.comment -e ip.checksum.status -e ipv6.dst 2>&1", &st);
    std::remove(path.c_str());
    if (st != 0 && out.find("not found") != std::string::npos)
        GTEST_SKIP() << "no tshark";
    ASSERT_EQ(st, 0) << out;
    size_t lines = 0, drops = 0;
    for (const char* key : {"verdict=", "injected"})
        for (size_t at = 0; (at = out.find(key, at)) != std::string::npos; at++)
            lines++;
    for (size_t at = 0; (at = out.find("verdict=drop", at)) != std::string::npos; at++)
        drops++;
    EXPECT_EQ(lines, corpus.size() + 2);
    EXPECT_EQ(drops, 7u) << out;
    EXPECT_NE(out.find("injected\t1"), std::string::npos) << "tshark finds the injected IPv4 checksum good\n" << out;
    EXPECT_NE(out.find("injected\t\tfd00::1"), std::string::npos) << "tshark reads the injected IPv6 frame\n" << out;
}

} // namespace

// Taking a hook away returns only once the packet inside it has left; packets that come meanwhile,
// and after, find no hook and go on unjudged (as they do once the module is gone).
TEST(HookRemoval, WaitsForThePacketInside)
{
    static std::atomic<int> phase{0};
    auto hold = [](gf_hook_data*) {
        phase = 1;
        while (phase == 1)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        return -1;
    };
    ASSERT_EQ(qvahost::HookRegister(GF_HOOK_OUT, hold), 0);
    gf_hook_data hd{};
    int judged = 0;
    std::thread packet([&] { EXPECT_TRUE(qvahost::HookCall(GF_HOOK_OUT, &hd, &judged)); });
    while (phase != 1)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    std::atomic<bool> removed{false};
    std::thread removal([&] {
        EXPECT_EQ(qvahost::HookUnregister(GF_HOOK_OUT), 0);
        removed = true;
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_FALSE(removed) << "the removal did not wait for the packet inside";
    int rc = 0;
    EXPECT_FALSE(qvahost::HookCall(GF_HOOK_OUT, &hd, &rc)) << "a packet entered a hook being taken away";
    phase = 2;
    packet.join();
    removal.join();
    EXPECT_TRUE(removed);
    EXPECT_EQ(judged, -1);
    EXPECT_FALSE(qvahost::HookCall(GF_HOOK_OUT, &hd, &rc));
}

// A removal whose packet inside outlasts the drain bound fails, and the hook goes on judging: no
// packet passes unjudged while the module stays.
TEST(HookRemoval, PastItsDrainBoundTheHookKeepsJudging)
{
    static std::atomic<int> phase{0};
    auto hold = [](gf_hook_data*) {
        if (phase.exchange(1) == 0)
            while (phase == 1)
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
        return -1;
    };
    ASSERT_EQ(qvahost::HookRegister(GF_HOOK_IN, hold), 0);
    gf_hook_data hd{};
    int judged = 0;
    std::thread packet([&] { EXPECT_TRUE(qvahost::HookCall(GF_HOOK_IN, &hd, &judged)); });
    while (phase != 1)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    EXPECT_EQ(qvahost::HookUnregister(GF_HOOK_IN), -EBUSY);
    int rc = 0;
    EXPECT_TRUE(qvahost::HookCall(GF_HOOK_IN, &hd, &rc)) << "a packet met a closed gate after the failed removal";
    EXPECT_EQ(rc, -1);
    EXPECT_TRUE(qvahost::HookWasRegistered(GF_HOOK_IN));
    phase = 2;
    packet.join();
    EXPECT_EQ(judged, -1);
    EXPECT_EQ(qvahost::HookUnregister(GF_HOOK_IN), 0);
    EXPECT_FALSE(qvahost::HookCall(GF_HOOK_IN, &hd, &rc));
}

namespace {

// The kernel's socket number (inode) of the netlink socket that serves netfilter queue `queue` in this
// network namespace, or 0: the queue list names its socket's port id, the netlink list that port's inode.
unsigned long QueueSocketInode(unsigned queue)
{
    unsigned long portid = 0, inode = 0;
    bool found = false;
    if (FILE* f = std::fopen("/proc/net/netfilter/nfnetlink_queue", "r")) {
        unsigned num;
        unsigned long pid;
        char rest[256];
        while (!found && std::fscanf(f, "%u %lu", &num, &pid) == 2 && std::fgets(rest, sizeof rest, f))
            if (num == queue) {
                portid = pid;
                found = true;
            }
        std::fclose(f);
    }
    if (!found)
        return 0;
    if (FILE* f = std::fopen("/proc/self/net/netlink", "r")) {
        char line[512];
        while (std::fgets(line, sizeof line, f)) {
            unsigned long sk, proto, pid, groups, rmem, wmem, dump, locks, drops, ino;
            if (std::sscanf(line, "%lx %lu %lu %lx %lu %lu %lu %lu %lu %lu", &sk, &proto, &pid, &groups, &rmem, &wmem,
                            &dump, &locks, &drops, &ino) == 10 &&
                proto == 12 && pid == portid)
                inode = ino;
        }
        std::fclose(f);
    }
    return inode;
}

int FdOfSocket(unsigned long inode)
{
    const std::string want = "socket:[" + std::to_string(inode) + "]";
    for (int fd = 3; fd < 1024; fd++) {
        char link[64];
        ssize_t n = readlink(("/proc/self/fd/" + std::to_string(fd)).c_str(), link, sizeof link - 1);
        if (n > 0 && std::string(link, size_t(n)) == want)
            return fd;
    }
    return -1;
}

// Packets the kernel could not hand to queue `queue`'s full socket.
unsigned long QueueSocketDrops(unsigned queue)
{
    unsigned long drops = 0;
    if (FILE* f = std::fopen("/proc/net/netfilter/nfnetlink_queue", "r")) {
        unsigned num, portid, total, mode, range, full, sock, idseq, one;
        while (std::fscanf(f, "%u %u %u %u %u %u %u %u %u", &num, &portid, &total, &mode, &range, &full, &sock, &idseq,
                           &one) == 9)
            if (num == queue)
                drops = sock;
        std::fclose(f);
    }
    return drops;
}

} // namespace

// A queue's socket that overflowed while nobody read it (flooded before the filter set its options, or
// before it was served) holds the kernel's report of the overflow. Stopping the filter then must still
// free every queue; LeakSanitizer judges at the end of a child that runs in a network namespace of its
// own: the queues bound and their chains standing, never served, the out-queue's socket shrunk and with
// overflow reports, then more datagrams sent out than it holds.
TEST(NfqueueStop, FreesEveryQueueWhateverItsSocketHolds)
{
    if (geteuid() != 0 || std::system("command -v iptables >/dev/null && command -v ip >/dev/null") != 0)
        GTEST_SKIP() << "needs root, iptables and ip";
    std::fflush(nullptr);
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        auto fail = [](const char* what) {
            std::fprintf(stderr, "child: %s\n", what);
            std::fflush(stderr);
            _exit(3);
        };
        if (unshare(CLONE_NEWNET) != 0)
            fail("unshare");
        if (std::system("ip link set lo up && ip link add qvlk0 type veth peer name qvlk1 && ip addr add 198.18.91.1/24 dev qvlk0 && "
                        "ip link set qvlk0 up && ip link set qvlk1 up") != 0)
            fail("dummy link");
        qvahost::NfqueueOptions o;
        o.queues = 1;
        o.serve_later = true;
        std::string err;
        if (!qvahost::NfqueueStart(o, &err))
            fail(err.c_str());
        const unsigned out_queue = unsigned(o.queue_base + 1);
        int fd = FdOfSocket(QueueSocketInode(out_queue));
        if (fd < 0)
            fail("no socket of the out-queue");
        int zero = 0;
        setsockopt(fd, SOL_NETLINK, NETLINK_NO_ENOBUFS, &zero, sizeof zero);
        setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &zero, sizeof zero);
        int s = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_port = htons(9);
        to.sin_addr.s_addr = htonl(0xC6125B02); // 198.18.91.2, out by the veth link
        char data[200] = {};
        for (int i = 0; i < 200; i++)
            sendto(s, data, sizeof data, MSG_DONTWAIT, reinterpret_cast<sockaddr*>(&to), sizeof to);
        close(s);
        if (QueueSocketDrops(out_queue) == 0)
            fail("the out-queue's socket never overflowed");
        qvahost::NfqueueStop();
        std::exit(0); // LeakSanitizer looks here
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "the child found a fault (3) or LeakSanitizer found memory left (1)";
}


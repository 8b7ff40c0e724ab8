// Reassembly and tunnel stripping through the module's hooks: frames built by scapy go in through
// the inbound hook as the stack would hand them (in two message blocks), against a configuration
// compiled by qvc; verdicts, log records, counters and the frames the module sends are checked.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "common/byteorder.h"
#include "common/qva_config.h"
#include "common/qva_ioctl.h"
#include "common/qva_log.h"
#include "driver/core/core_common.h"
#include "driver/core/core_dom.h"
#include "driver/core/core_neti.h"
#include "driver/core/core_stats.h"
#include "driver/core/core_trace.h"
#include "driver/core/tests/qvc_compile.h"
#include "driver/platform/gf_platform.h"

namespace {

using bytes = std::vector<uint8_t>;

const char* kXml = R"(<?xml version="1.0"?>
<fset>
 <SystemSetting name="agentPort" value="4118"/>
 <SystemSetting name="firewallEnabled" value="true"/>
 <SystemSetting name="TIMEOUTFRAGMENT" value="2000"/>
 <SystemSetting name="TIMEOUTCONNCLEANUP" value="500"/>
 <SystemSetting name="reassemblyOverlapFragAct" value="true"/>
 <SystemSetting name="fragMinOffset" value="0"/>
 <SystemSetting name="fragMinSize" value="0"/>
 <InterfaceConfig interface="0"/>
 <PacketEngine>
  <PacketFilter type="1" id="31" protocol="1" frameType="2048" priority="5" filterAction="2" packetDirection="1">
   <Flags icmpType="8"/>
   <DestInfo ip="198.18.0.1"/>
  </PacketFilter>
  <PacketFilter type="1" id="32" protocol="1" frameType="2048" priority="5" filterAction="2" packetDirection="1">
   <Flags icmpType="8"/>
   <DestInfo ip="198.19.0.2"/>
  </PacketFilter>
  <PacketFilter type="1" id="33" protocol="58" frameType="2048" priority="5" filterAction="2" packetDirection="1">
   <Flags icmpType="128"/>
   <DestInfo ip="fd00::2"/>
  </PacketFilter>
  <PacketFilter type="1" id="34" protocol="17" frameType="2048" priority="4" filterAction="0" packetDirection="1">
   <DestInfo ports="5000"/>
  </PacketFilter>
  <PacketFilter type="1" id="35" protocol="50" frameType="2048" priority="5" filterAction="2" packetDirection="1"/>
  <PacketFilter type="1" id="36" protocol="6" frameType="2048" priority="5" filterAction="2" packetDirection="1">
   <DestInfo ports="8080"/>
  </PacketFilter>
 </PacketEngine>
</fset>
)";

constexpr uint64_t kT0 = 1700000000ull * 1000000;
constexpr uint64_t kPhy = 7;

std::map<std::string, std::vector<bytes>> load_cases()
{
    std::map<std::string, std::vector<bytes>> m;
    const char* src = std::getenv("QV_SOURCE_DIR");
    if (!src)
        return m;
    std::string cmd = std::string("/usr/bin/python3 ") + src + "/driver/core/tests/pkt_path_cases.py 2>/dev/null";
    FILE* p = popen(cmd.c_str(), "r");
    if (!p)
        return m;
    char line[8192];
    while (fgets(line, sizeof line, p)) {
        std::istringstream in(line);
        std::string name, hex;
        in >> name >> hex;
        bytes b;
        for (size_t i = 0; i + 1 < hex.size(); i += 2)
            b.push_back(uint8_t(std::stoul(hex.substr(i, 2), nullptr, 16)));
        m[name].push_back(b);
    }
    pclose(p);
    return m;
}

std::vector<qva_log_entry_s> g_records;
std::vector<bytes> g_sent;

struct PktPath : ::testing::Test {
    std::map<std::string, std::vector<bytes>> cases;
    std::vector<uint8_t> image;

    void SetUp() override
    {
        static const auto once = load_cases();
        static const auto img = qvc_compile(kXml);
        cases = once;
        image = img;
        if (cases.empty() || image.empty())
            GTEST_SKIP() << "needs scapy under /usr/bin/python3 and qvc";
        gf_clock_set_manual(kT0, 100ull * 1000000);
        gf_neti_stack_g = {};
        gf_neti_stack_g.get_linkaddr = [](uint64_t, uint8_t* a, uint32_t* n) {
            std::memcpy(a, "\x02\x00\x00\x00\x00\x01", 6);
            *n = 6;
            return 0;
        };
        gf_neti_stack_g.inject = [](uint64_t, int, const uint8_t* frame, uint32_t, uint32_t len, uint32_t) {
            g_sent.emplace_back(frame, frame + 14 + len);
            return 0;
        };
        g_records.clear();
        g_sent.clear();
        core_pkt_services_g = {};
        core_pkt_services_g.log = [](core_dom*, const uint8_t* rec, const void*, uint32_t) {
            qva_log_entry_s r;
            std::memcpy(&r, rec, sizeof r);
            g_records.push_back(r);
        };
        ASSERT_EQ(gf_common_init(), 0);
        ASSERT_EQ(gf_dev_table_init(), 0);
        ASSERT_NE(gf_dev_find_or_add(kPhy), nullptr);
        ASSERT_EQ(qva_set_filter_config(&core_dom_sdh_object.config, image.data(), image.size(), QVA_COPY_KERNEL, 0),
                  0);
        if (const char* t = std::getenv("PKT_TRACE")) // e.g. "4,ir,trns,net.packet" while debugging
            qva_trace_cfg(t);
    }
    void TearDown() override
    {
        gf_dev_table_exit();
        gf_common_exit();
        core_pkt_services_g = {};
        gf_neti_stack_g = {};
        gf_clock_set_real();
    }

    // One frame through the inbound hook, split into two blocks inside its IP header: 0 or -1.
    static int hook(const bytes& frame)
    {
        bytes buf = frame;
        size_t cut = 14 + 7;
        gf_mblk second{nullptr, buf.data() + cut, buf.data() + buf.size(), buf.data() + cut, buf.data() + buf.size(),
                       GF_M_DATA};
        gf_mblk first{&second, buf.data(), buf.data() + cut, buf.data(), buf.data() + cut, GF_M_DATA};
        gf_hook_data hd{};
        hd.in_phy = kPhy;
        hd.mp = &first;
        hd.net_hdr = buf.data() + 14;
        return qva_neti_hook_in(&hd);
    }
    std::vector<int> run(const std::string& name)
    {
        std::vector<int> v;
        for (const bytes& f : cases.at(name))
            v.push_back(hook(f));
        return v;
    }
    static void set_variable(uint32_t id, uint32_t value)
    {
        qva_filter_variable_s var{id, value};
        uint32_t produced = 0;
        ASSERT_EQ(qva_access_filter_variable(&core_dom_sdh_object.config, &var, sizeof var, QVA_COPY_KERNEL, nullptr,
                                             0, QVA_COPY_KERNEL, &produced, true),
                  0);
    }
    static int64_t stat(unsigned c)
    {
        qva_stats_s rec{};
        rec.hdr.n_cpus = 1;
        rec.hdr.n_counters = QVA_STATS_COUNTERS;
        qva_accum_cpu_stats(nullptr, &rec);
        return int64_t(rec.sum[c].get());
    }
};

// The rules see each datagram whole: the fragments pass, the one that completes the datagram carries
// its verdict, and the record names the rule with the length of the whole datagram.
TEST_F(PktPath, FragmentsReachTheRulesAsOneDatagram)
{
    struct row {
        const char* name;
        std::vector<int> verdicts;
        uint32_t event;
        uint16_t action;
        uint32_t frame_len;
    } rows[] = {
        {"echo_inorder", {0, 0, 0, -1}, 31, 1, 14 + 20 + 8 + 3000},
        {"echo_shuffled", {0, 0, 0, -1, -1}, 31, 1, 14 + 20 + 8 + 3000}, // so is the denied one's late duplicate
        {"udp_reversed", {0, 0, 0, 0}, 34, 6, 14 + 20 + 8 + 3000},
        {"v6_echo", {0, 0, -1}, 33, 1, 14 + 40 + 8 + 2000},
        {"ipip_frag_deny", {0, 0, -1}, 32, 1, 14 + 20 + 8 + 2000}, // reassembled, then stripped
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        g_records.clear();
        // The cases share identifications: a denied datagram would be remembered into the next.
        ir_state_exit(&core_dom_sdh_object.ipreasm);
        ASSERT_EQ(ir_state_init(&core_dom_sdh_object.ipreasm), 0);
        EXPECT_EQ(run(r.name), r.verdicts);
        ASSERT_EQ(g_records.size(), 1u);
        EXPECT_EQ(g_records[0].event_id.get(), r.event);
        EXPECT_EQ(g_records[0].action.get(), r.action);
        EXPECT_EQ(g_records[0].frame_len.get(), r.frame_len);
    }
    // Finished datagrams leave; the late duplicate starts a head of its own, left to the sweep.
    EXPECT_EQ(core_dom_sdh_object.ipreasm.count, 1u);
}

// The overlap mode is the filter variable's: a fragment that begins inside a held one and runs past
// it completes the datagram in modes 1 and 2, is left out in mode 0 and dropped in mode -1.
TEST_F(PktPath, OverlapModeFollowsTheFilterVariable)
{
    struct row {
        uint32_t mode;
        std::vector<int> verdicts;
        size_t records;
        int64_t overlaps;
    } rows[] = {
        {1, {0, 0, 0, 0}, 1, 0},
        {2, {0, 0, 0, 0}, 1, 0},
        {0, {0, -1, 0, 0}, 0, 1}, // a piece refused quietly is still dropped: the stack would take it
        {uint32_t(-1), {0, -1, 0, 0}, 0, 1},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(int(r.mode));
        ir_state_exit(&core_dom_sdh_object.ipreasm); // no head left from the row before
        ASSERT_EQ(ir_state_init(&core_dom_sdh_object.ipreasm), 0);
        set_variable(QVA_SET_FRAG_OVERLAP, r.mode);
        g_records.clear();
        int64_t before = stat(CORE_STAT_IR_OVERLAP);
        EXPECT_EQ(run("ov_tail"), r.verdicts);
        EXPECT_EQ(g_records.size(), r.records);
        EXPECT_EQ(stat(CORE_STAT_IR_OVERLAP) - before, r.overlaps);
    }
}

// The stack's time for a datagram is judged to the moment, not to the second: a piece 3.2 s after a
// first piece that came late in its second (its stamp would read 4 s) may still complete the
// datagram in a stack that keeps it 3 s with a timer that runs late, so it is dropped; one well past
// that opens a new datagram and goes on.
TEST_F(PktPath, TheStacksTimeIsJudgedFinerThanASecond)
{
    ir_state_exit(&core_dom_sdh_object.ipreasm); // no head left from another test
    ASSERT_EQ(ir_state_init(&core_dom_sdh_object.ipreasm), 0);
    ir_reset_stack_times();
    ir_set_stack_times_ms(3000, 3000);
    const auto& late = cases.at("withheld");
    gf_clock_advance(900000);
    EXPECT_EQ(hook(late[0]), 0);
    gf_clock_advance(3200000);
    EXPECT_EQ(hook(late[1]), -1);
    gf_clock_advance(1000000);
    EXPECT_EQ(hook(late[1]), 0);
    ir_reset_stack_times();
    ir_state_exit(&core_dom_sdh_object.ipreasm);
    ASSERT_EQ(ir_state_init(&core_dom_sdh_object.ipreasm), 0);
}

// The stack reads each piece's own IPv4 options and the IPv6 headers ahead of its Fragment header
// before it reassembles, and throws the piece away for many of them; a piece that enters the picture
// here while the stack throws it away leaves the two apart (the picture completes and judges a
// datagram the stack never had, and the stack completes another from the pieces that came after).
// Only the shapes the stack certainly takes go on: padding as it takes it, hop-by-hop first, a
// routing header it passes over; the rest are dropped (options it would take too among them).
TEST_F(PktPath, PiecesWhoseOwnHeadersTheStackMayRefuseAreDropped)
{
    const std::pair<const char*, int> rows[] = {
        {"hdr6_plain", 0},         {"hdr6_dst_padn", 0},       {"hdr6_dst_pad1", 0},    {"hdr6_hbh_pad", 0},
        {"hdr6_rt_done", 0},       {"hdr6_hbh_dst", 0},        {"hdr6_dst_skip", -1},   {"hdr6_dst_discard", -1},
        {"hdr6_dst_padn_data", -1}, {"hdr6_dst_long_pad", -1}, {"hdr6_hbh_late", -1},   {"hdr6_rt_segments", -1},
        {"hdr6_rt_srh", -1},       {"hdr6_ah", -1},            {"hdr4_nop", 0},         {"hdr4_lsrr", -1},
        {"hdr4_rr", -1},           {"hdr4_ts", -1},            {"hdr4_bad_len", -1},
    };
    for (const auto& [name, verdict] : rows) {
        SCOPED_TRACE(name);
        EXPECT_EQ(run(name), std::vector<int>{verdict});
    }
}

// While the memory the stack's unfinished datagrams hold is over its bound, it takes no fragment at
// all: a back-end that can ask it says so, and no received piece goes on then.
TEST_F(PktPath, NoFragmentGoesOnWhileTheStackHasNoRoomForIt)
{
    ir_state_exit(&core_dom_sdh_object.ipreasm); // no head left from another test
    ASSERT_EQ(ir_state_init(&core_dom_sdh_object.ipreasm), 0);
    static int asked;
    asked = 0;
    ir_set_stack_room([](uint8_t, uint32_t) {
        asked++;
        return false;
    });
    EXPECT_EQ(run("withheld"), (std::vector<int>{-1, -1}));
    ir_set_stack_room([](uint8_t family, uint32_t len) {
        asked++;
        return family == 4 && len > 1000;
    });
    EXPECT_EQ(run("withheld"), (std::vector<int>{0, 0}));
    ir_set_stack_room(nullptr);
    EXPECT_EQ(asked, 4);
    ir_state_exit(&core_dom_sdh_object.ipreasm);
    ASSERT_EQ(ir_state_init(&core_dom_sdh_object.ipreasm), 0);
}

// A datagram that never completes is swept after TIMEOUTFRAGMENT; the sender hears of it by an ICMP
// time exceeded (tshark checks it) only when its first fragment came.
TEST_F(PktPath, WithheldFragmentBringsTimeExceeded)
{
    EXPECT_EQ(run("withheld"), (std::vector<int>{0, 0}));
    EXPECT_EQ(run("withheld_nofirst"), (std::vector<int>{0}));
    EXPECT_EQ(core_dom_sdh_object.ipreasm.count, 2u);
    gf_clock_advance(1500000);
    EXPECT_TRUE(g_sent.empty());
    // The connection timer sweeps; its first run comes 20.1 to 30.3 s after the module started.
    gf_clock_advance(29000000);
    EXPECT_EQ(stat(CORE_STAT_IR_TIMED_OUT), 2);
    ASSERT_EQ(g_sent.size(), 1u);
    // Given up, the heads stay as denied while the stack may still keep the fragments that passed
    // (its time is taken as 60 s until a back-end tells, and its timer may run late): a late
    // fragment is dropped, not let through to complete them.
    EXPECT_EQ(core_dom_sdh_object.ipreasm.count, 2u);
    EXPECT_EQ(run("withheld_nofirst"), (std::vector<int>{-1}));
    gf_clock_advance(61000000);
    // The head that fragment renewed is still held 61 s after it (the other is unused for 91 s).
    EXPECT_EQ(core_dom_sdh_object.ipreasm.count, 1u);
    gf_clock_advance(10000000);
    EXPECT_EQ(core_dom_sdh_object.ipreasm.count, 0u);
    EXPECT_EQ(stat(CORE_STAT_IR_TIMED_OUT), 2);
    EXPECT_EQ(g_sent.size(), 1u);

    char tmpl[] = "/tmp/qva-te-XXXXXX";
    ASSERT_TRUE(mkdtemp(tmpl));
    std::string pcap = std::string(tmpl) + "/te.pcap";
    {
        std::ofstream o(pcap, std::ios::binary);
        uint32_t gh[6] = {0xa1b2c3d4, 0x00040002, 0, 0, 65535, 1};
        o.write(reinterpret_cast<const char*>(gh), 24);
        uint32_t n = uint32_t(g_sent[0].size());
        uint32_t rh[4] = {1, 0, n, n};
        o.write(reinterpret_cast<const char*>(rh), 16);
        o.write(reinterpret_cast<const char*>(g_sent[0].data()), n);
    }
    std::string cmd = "tshark -r " + pcap +
                      " -o ip.check_checksum:TRUE -T fields -e eth.dst -e ip.src -e ip.dst -e icmp.type -e icmp.code"
                      " -e icmp.checksum.status -e ip.checksum.status -e udp.dstport 2>/dev/null";
    FILE* p = popen(cmd.c_str(), "r");
    ASSERT_TRUE(p);
    char line[512] = {};
    ASSERT_TRUE(fgets(line, sizeof line, p));
    pclose(p);
    std::system(("rm -rf " + std::string(tmpl)).c_str());
    EXPECT_EQ(std::string(line),
              "02:00:00:00:00:02\t198.18.0.1,198.18.0.2\t198.18.0.2,198.18.0.1\t11\t1\t1\t1,1\t6000\n");
}

// Tunnel packets are judged by their inner packet: a denied inner packet drops the outer one, the
// depth limit holds whatever the configured depth says, and an unusable GRE header is refused.
TEST_F(PktPath, InnerPacketDecidesTheTunnel)
{
    struct row {
        const char* name;
        int verdict;
        uint32_t event; // record of the inner packet's rule, 0 none
    } rows[] = {
        {"ipip_deny", -1, 32}, {"ipip_allow", 0, 0}, {"gre_deny", -1, 32}, {"gre_allow", 0, 0},
        {"sit_deny", -1, 33},  {"sit_allow", 0, 0},  {"gre_key", -1, 0},
        // maxTunnelDepth 1 with dropTunnelDepthExceeded: a second level is refused.
        {"ipip3_allow", -1, 0},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        g_records.clear();
        EXPECT_EQ(run(r.name), std::vector<int>{r.verdict});
        if (r.event) {
            ASSERT_EQ(g_records.size(), 1u);
            EXPECT_EQ(g_records[0].event_id.get(), r.event);
        } else {
            EXPECT_TRUE(g_records.empty());
        }
    }
    set_variable(QVA_SET_TUNNEL_DEPTH, 5);
    EXPECT_EQ(run("ipip3_allow"), std::vector<int>{0});
    EXPECT_EQ(run("ipip3_deny"), std::vector<int>{-1});
    // A huge configured depth is capped: twelve levels go past the cap.
    set_variable(QVA_SET_TUNNEL_DEPTH, 1000000);
    EXPECT_EQ(run("ipip12_allow"), std::vector<int>{-1});
    set_variable(QVA_SET_TUNNEL_DEPTH_DROP, 0);
    EXPECT_EQ(run("ipip12_deny"), std::vector<int>{0}); // passed on uninspected below the cap
    set_variable(QVA_SET_TUNNEL_V4, 0);
    EXPECT_EQ(run("ipip_deny"), std::vector<int>{0});
}

// IPsec headers over IPv6 as the stack reads them: an ESP datagram is protocol 50 to the rules whatever
// its first encrypted bytes look like, and the transport header behind AH is found by AH's own length.
TEST_F(PktPath, IpsecHeadersAreReadAsTheStackReadsThem)
{
    struct row {
        const char* name;
        int verdict;
        uint32_t event;
    } rows[] = {{"esp6", -1, 35}, {"ah6_tcp8080", -1, 36}, {"ah6_tcp8081", 0, 0}};
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        g_records.clear();
        EXPECT_EQ(run(r.name), std::vector<int>{r.verdict});
        if (r.event) {
            ASSERT_EQ(g_records.size(), 1u);
            EXPECT_EQ(g_records[0].event_id.get(), r.event);
        } else {
            EXPECT_TRUE(g_records.empty());
        }
    }
}

} // namespace

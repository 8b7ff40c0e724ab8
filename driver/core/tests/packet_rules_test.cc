// The packet-rule stage over a configuration compiled by qvc: frames built here against the rules,
// the verdict and the log record the stage writes.
#include <gtest/gtest.h>

#include <arpa/inet.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "common/byteorder.h"
#include "common/qva_config.h"
#include "common/qva_ioctl.h"
#include "common/qva_log.h"
#include "driver/conn/conntrack.h"
#include "driver/core/core_common.h"
#include "driver/core/core_dom.h"
#include "driver/core/core_neti.h"
#include "driver/core/core_packet_rules.h"
#include "driver/core/core_pkt.h"
#include "driver/core/tests/core_fixture.h"
#include "driver/core/tests/qvc_compile.h"
#include "driver/host/hooks_pcap.h"

namespace {

// Rules are walked by priority, higher first; qvc gives allow rules priority 0 and log-only rules
// priority 4.
const char* kRulesXml = R"(<?xml version="1.0"?>
<fset>
 <SystemSetting name="agentPort" value="4118"/>
 <SystemSetting name="firewallEnabled" value="true"/>
 <InterfaceConfig interface="0"/>
 <PacketEngine>
  <MacList id="m1" items="02:00:00:00:00:01"/>
  <PacketFilter type="0" id="9" protocol="0" frameType="2048" priority="9" filterAction="2" packetDirection="1"/>
  <PacketFilter type="1" id="10" protocol="6" frameType="2048" priority="9" filterAction="4" packetDirection="1">
   <Flags anyFlags="1"/>
   <DestInfo ports="22"/>
  </PacketFilter>
  <PacketFilter type="1" id="11" protocol="6" frameType="2048" priority="8" filterAction="2" packetDirection="1">
   <Flags anyFlags="1"/>
   <SourceInfo ip="198.18.1.0" ipMask="255.255.255.0"/>
   <DestInfo ports="80"/>
  </PacketFilter>
  <PacketFilter type="1" id="12" protocol="17" frameType="2048" priority="7" filterAction="3" packetDirection="1">
   <SourceInfo macListId="m1"/>
  </PacketFilter>
  <PacketFilter type="1" id="13" protocol="1" frameType="2048" priority="6" filterAction="2" packetDirection="1">
   <Flags icmpType="8"/>
  </PacketFilter>
  <PacketFilter type="1" id="14" protocol="17" frameType="2048" priority="5" filterAction="2" packetDirection="1">
   <SourceInfo ipFrom="2600::10" ipTo="2600::20"/>
  </PacketFilter>
  <PacketFilter type="1" id="15" protocol="6" frameType="2048" filterAction="1" packetDirection="1">
   <Flags tcpFlags="16"/>
   <SourceInfo ipFrom="198.18.2.0" ipTo="198.18.2.255"/>
  </PacketFilter>
  <PacketFilter type="1" id="20" protocol="17" frameType="2048" filterAction="0" packetDirection="2">
   <DestInfo ports="53"/>
  </PacketFilter>
  <PacketFilter type="1" id="21" protocol="17" frameType="2048" priority="2" filterAction="2" packetDirection="2" disableLog="true">
   <SourceInfo ip="198.18.0.66"/>
  </PacketFilter>
  <PacketFilter type="1" id="22" protocol="6" frameType="4096" priority="3" filterAction="2" packetDirection="2">
   <Flags tcpFlags="2" not="true"/>
   <DestInfo ports="25"/>
  </PacketFilter>
 </PacketEngine>
</fset>
)";

std::vector<std::vector<uint8_t>> g_records;

struct PacketRules : CoreFixture {
    std::vector<uint8_t> image;
    gf_dev dev{};

    void SetUp() override
    {
        CoreFixture::SetUp();
        dev.id = 1;
        dev.mac = dev.mac_buf;
        dev.mac_len = 6;
        g_records.clear();
        core_pkt_services_g.log = [](core_dom*, const uint8_t* rec, const void*, uint32_t) {
            g_records.emplace_back(rec, rec + QVA_LOG_ENTRY_SIZE);
        };
    }
    // Installs the configuration compiled from xml; false without qvc.
    bool install(const char* xml)
    {
        image = qvc_compile(xml);
        return !image.empty() && qva_set_filter_config(&cfg, image.data(), image.size(), QVA_COPY_KERNEL, 0) == 0;
    }
    void TearDown() override
    {
        core_pkt_services_g.log = nullptr;
        packet_rule_services_g = {};
        CoreFixture::TearDown();
    }
};

struct frame {
    const char* what;
    bool out;
    uint8_t proto;
    const char* src;
    const char* dst;
    uint16_t sport; // ICMP: type
    uint16_t dport; // ICMP: code
    uint8_t tcp_flags;
    bool mac_m1;    // source MAC from the MAC list
    int verdict;
    int rec_action; // 0: no record from the stage
    uint32_t rec_event;
    uint16_t rec_status;
};

// The parsed packet as the packet path leaves it: Ethernet, IP and transport headers cached.
void build(core_pkt& cp, const frame& f, gf_dev* dev, const qvx_config_header* conf)
{
    std::memset(&cp, 0, sizeof cp);
    cp.gfdev = dev;
    cp.conf = conf;
    cp.flags = f.out ? CORE_PKT_IS_OUTGOING : CORE_PKT_IS_INCOMING;
    cp.ts = {1700000000, 0};
    bool v6 = std::strchr(f.src, ':');
    uint8_t* eth = cp.__cache.link;
    std::memcpy(eth, "\x02\x00\x00\x00\x00\x09", 6);
    std::memcpy(eth + 6, f.mac_m1 ? "\x02\x00\x00\x00\x00\x01" : "\x02\x00\x00\x00\x00\x02", 6);
    qv::store_be16(eth + 12, v6 ? 0x86DD : 0x0800);
    auto& ps = cp.__parsed;
    ps.link_hdr_len = 14;
    ps.net_hdr_type = v6 ? 0x86DD : 0x0800;
    uint8_t* ip = cp.__cache.net.bytes;
    if (v6) {
        ip[0] = 0x60;
        ip[6] = f.proto;
        ip[7] = 64;
        ASSERT_EQ(inet_pton(AF_INET6, f.src, ip + 8), 1);
        ASSERT_EQ(inet_pton(AF_INET6, f.dst, ip + 24), 1);
        ps.net_hdr_len = 40;
    } else {
        ip[0] = 0x45;
        ip[8] = 64;
        ip[9] = f.proto;
        ASSERT_EQ(inet_pton(AF_INET, f.src, ip + 12), 1);
        ASSERT_EQ(inet_pton(AF_INET, f.dst, ip + 16), 1);
        ps.net_hdr_len = 20;
    }
    uint8_t* th = cp.__cache.trans.ip_transport;
    ps.trans_hdr_type = f.proto;
    if (f.proto == 1 || f.proto == 58) {
        th[0] = uint8_t(f.sport);
        th[1] = uint8_t(f.dport);
        ps.trans_hdr_len = 8;
    } else {
        qv::store_be16(th, f.sport);
        qv::store_be16(th + 2, f.dport);
        ps.trans_hdr_len = f.proto == 6 ? 20 : 8;
        if (f.proto == 6) {
            th[12] = 0x50;
            th[13] = f.tcp_flags;
        }
    }
    ps.payload_len = 10;
    qv::store_be16(ip + (v6 ? 4 : 2), uint16_t(ps.net_hdr_len + ps.trans_hdr_len + 10));
}

// Each frame through the stage: its verdict, and the stage's record (or none).
template <size_t N>
void expect_verdicts(const frame (&cases)[N], gf_dev* dev, const qvx_config_header* conf)
{
    for (const frame& f : cases) {
        SCOPED_TRACE(f.what);
        core_pkt cp;
        build(cp, f, dev, conf);
        g_records.clear();
        EXPECT_EQ(packet_filter(&cp), f.verdict);
        if (f.rec_action == 0) {
            EXPECT_TRUE(g_records.empty());
            continue;
        }
        ASSERT_EQ(g_records.size(), 1u);
        qva_log_entry_s r;
        std::memcpy(&r, g_records[0].data(), sizeof r);
        EXPECT_EQ(r.action.get(), f.rec_action);
        EXPECT_EQ(r.event_id.get(), f.rec_event);
        EXPECT_EQ(r.status.get(), f.rec_status);
        EXPECT_EQ(r.sec.get(), 1700000000u);
        EXPECT_EQ(r.flags.get() & QVA_LF_DIRECTION, f.out ? QVA_LF_DIRECTION : 0u);
    }
}

TEST_F(PacketRules, FirstMatchDecidesAndTheRecordNamesTheRule)
{
    const frame cases[] = {
        {"bypass rule ends the walk", false, 6, "198.18.1.5", "198.18.0.1", 1234, 22, 0x02, false, 2, 0, 0, 0},
        {"deny by source mask and port", false, 6, "198.18.1.5", "198.18.0.1", 1234, 80, 0x02, false, 1, 1, 11, 0},
        {"allow rule missed: note 123", false, 6, "198.18.3.5", "198.18.0.1", 1234, 80, 0x02, false, 1, 1, 0, 123},
        {"allow by IPv4 range and flags", false, 6, "198.18.2.255", "198.18.0.1", 1234, 80, 0x10, false, 0, 0, 0, 0},
        {"allow: ECE ignored, flags equal", false, 6, "198.18.2.0", "198.18.0.1", 1234, 80, 0x50, false, 0, 0, 0, 0},
        {"allow: other flags", false, 6, "198.18.2.0", "198.18.0.1", 1234, 80, 0x12, false, 1, 1, 0, 123},
        {"force allow by source MAC", false, 17, "198.18.3.5", "198.18.0.1", 1000, 9, 0, true, 0, 0, 0, 0},
        {"other MAC: allow rule missed", false, 17, "198.18.3.5", "198.18.0.1", 1000, 9, 0, false, 1, 1, 0, 123},
        {"echo request denied, any code", false, 1, "198.18.2.7", "198.18.0.1", 8, 3, 0, false, 1, 1, 13, 0},
        {"echo reply: deny misses", false, 1, "198.18.2.7", "198.18.0.1", 0, 0, 0, false, 1, 1, 0, 123},
        {"IPv6 range lower bound", false, 17, "2600::10", "2600::1", 1, 2, 0, false, 1, 1, 14, 0},
        {"IPv6 range upper bound", false, 17, "2600::20", "2600::1", 1, 2, 0, false, 1, 1, 14, 0},
        {"IPv6 above the range", false, 17, "2600::21", "2600::1", 1, 2, 0, false, 1, 1, 0, 123},
        {"IPv6 against an IPv4 range", false, 6, "2600::10", "2600::1", 1, 80, 0x10, false, 1, 1, 0, 123},
        {"outgoing log only, then pass", true, 17, "198.18.0.65", "198.18.0.1", 1000, 53, 0, false, 0, 0, 0, 0},
        {"log only, then unlogged deny", true, 17, "198.18.0.66", "198.18.0.1", 1000, 53, 0, false, 1, 6, 20, 0},
        {"frame type 0x1000 matches IPv4", true, 6, "198.18.0.65", "198.18.0.1", 1000, 25, 0x10, false, 1, 1, 22, 0},
        {"flags \"not\" excludes the SYN", true, 6, "198.18.0.65", "198.18.0.1", 1000, 25, 0x02, false, 0, 0, 0, 0},
        {"frame type 0x1000 skips IPv6", true, 6, "2600::1", "2600::2", 1000, 25, 0x10, false, 0, 0, 0, 0},
    };
    if (!install(kRulesXml))
        GTEST_SKIP() << "qvc did not compile the rules configuration";
    expect_verdicts(cases, &dev, qva_get_filter_config(&cfg));
}

// Address entries judge packets of their own family only, whatever their bytes look like: an IPv6
// range from a /112 base, an IPv6 host whose first 32 bits spell an IPv4 address and the whole
// IPv6 space act on IPv6 datagrams and never on IPv4 ones. A negated list is the complement over
// both families. Deny rules, one destination port each.
TEST_F(PacketRules, AddressEntriesJudgeTheirOwnFamilyOnly)
{
    const char* xml = R"(<?xml version="1.0"?>
<fset>
 <SystemSetting name="agentPort" value="4118"/>
 <SystemSetting name="firewallEnabled" value="true"/>
 <SystemSetting name="dropIPv6Reserved" value="false"/>
 <InterfaceConfig interface="0"/>
 <PacketEngine>
  <PacketFilter type="1" id="40" protocol="17" frameType="2048" filterAction="2" packetDirection="1">
   <SourceInfo ipFrom="fd00:75::" ipTo="fd00:75::ffff"/><DestInfo ports="7100"/>
  </PacketFilter>
  <PacketFilter type="1" id="41" protocol="17" frameType="2048" filterAction="2" packetDirection="1">
   <SourceInfo ip="c612:105::"/><DestInfo ports="7101"/>
  </PacketFilter>
  <PacketFilter type="1" id="42" protocol="17" frameType="2048" filterAction="2" packetDirection="1">
   <SourceInfo ipFrom="::" ipTo="ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff"/><DestInfo ports="7102"/>
  </PacketFilter>
  <PacketFilter type="1" id="43" protocol="17" frameType="2048" filterAction="2" packetDirection="1">
   <SourceInfo ip="198.18.1.0" ipMask="255.255.255.0" ipNot="1"/><DestInfo ports="7103"/>
  </PacketFilter>
  <PacketFilter type="1" id="44" protocol="17" frameType="2048" filterAction="2" packetDirection="1">
   <SourceInfo ipFrom="fd00:75::" ipTo="fd00:75::ffff" ipNot="1"/><DestInfo ports="7104"/>
  </PacketFilter>
 </PacketEngine>
</fset>
)";
    const frame cases[] = {
        {"/112 range: IPv6 inside", false, 17, "fd00:75::1234", "2600::2", 1, 7100, 0, false, 1, 1, 40, 0},
        {"/112 range: IPv6 beyond", false, 17, "fd00:75::1:0", "2600::2", 1, 7100, 0, false, 0, 0, 0, 0},
        {"/112 range: IPv4 spelling its base", false, 17, "253.0.0.117", "198.18.0.1", 1, 7100, 0, false, 0, 0, 0, 0},
        {"IPv6 host: itself", false, 17, "c612:105::", "2600::2", 1, 7101, 0, false, 1, 1, 41, 0},
        {"IPv6 host: IPv4 peer of its first 32 bits", false, 17, "198.18.1.5", "198.18.0.1", 1, 7101, 0, false, 0, 0,
         0, 0},
        {"whole IPv6 space: IPv6", false, 17, "2600::1", "2600::2", 1, 7102, 0, false, 1, 1, 42, 0},
        {"whole IPv6 space: IPv4", false, 17, "198.18.1.5", "198.18.0.1", 1, 7102, 0, false, 0, 0, 0, 0},
        {"not IPv4 /24: inside", false, 17, "198.18.1.5", "198.18.0.1", 1, 7103, 0, false, 0, 0, 0, 0},
        {"not IPv4 /24: outside", false, 17, "198.18.9.9", "198.18.0.1", 1, 7103, 0, false, 1, 1, 43, 0},
        {"not IPv4 /24: IPv6 is outside", false, 17, "2600::1", "2600::2", 1, 7103, 0, false, 1, 1, 43, 0},
        {"not IPv6 /112: inside", false, 17, "fd00:75::1", "2600::2", 1, 7104, 0, false, 0, 0, 0, 0},
        {"not IPv6 /112: IPv4 spelling its base is outside", false, 17, "253.0.0.117", "198.18.0.1", 1, 7104, 0,
         false, 1, 1, 44, 0},
    };
    if (!install(xml))
        GTEST_SKIP() << "qvc did not compile the configuration";
    for (bool linear : {false, true}) {
        SCOPED_TRACE(linear ? "rule by rule" : "indexed");
        packet_rules_walk_linear_g = linear;
        expect_verdicts(cases, &dev, qva_get_filter_config(&cfg));
    }
    packet_rules_walk_linear_g = false;
}

// Interface masks name interfaces 0 to 31 (bit 31 also a packet without a device); an interface
// beyond them is judged by the rules that name no interface, never by the bit of its id modulo 32.
// Lockdown follows the same reading. Rows: device (0: none) and, for ports 7000 to 7003, whether
// the datagram is dropped; then whether the walk drops it with every interface locked but 1.
TEST_F(PacketRules, InterfaceMasksCoverTheIdsTheyCanName)
{
    const char* xml = R"(<?xml version="1.0"?>
<fset>
 <SystemSetting name="agentPort" value="4118"/>
 <SystemSetting name="firewallEnabled" value="true"/>
 <InterfaceConfig interface="0"/>
 <PacketEngine>
  <PacketFilter type="1" id="30" protocol="17" frameType="2048" filterAction="2" packetDirection="1" interfaces="2">
   <DestInfo ports="7000"/>
  </PacketFilter>
  <PacketFilter type="1" id="31" protocol="17" frameType="2048" filterAction="2" packetDirection="1" interfaces="512">
   <DestInfo ports="7001"/>
  </PacketFilter>
  <PacketFilter type="1" id="32" protocol="17" frameType="2048" filterAction="2" packetDirection="1">
   <DestInfo ports="7002"/>
  </PacketFilter>
  <PacketFilter type="1" id="33" protocol="17" frameType="2048" filterAction="2" packetDirection="1" interfaces="4294967293">
   <DestInfo ports="7003"/>
  </PacketFilter>
 </PacketEngine>
</fset>
)";
    if (!install(xml))
        GTEST_SKIP() << "qvc did not compile the configuration";
    const qvx_config_header* conf = qva_get_filter_config(&cfg);
    struct row {
        uint32_t dev;
        bool drop[4];
        bool locked_drop;
    } rows[] = {
        {1, {true, false, true, false}, false},
        {9, {false, true, true, true}, true},
        {31, {false, false, true, true}, true},
        {0, {false, false, true, true}, true},
        {33, {false, false, true, false}, false},
        {41, {false, false, true, false}, false},
        {4000, {false, false, true, false}, false},
    };
    gf_dev d{};
    d.mac = d.mac_buf;
    d.mac_len = 6;
    for (const row& r : rows) {
        d.id = r.dev;
        for (int k = 0; k < 5; k++) {
            SCOPED_TRACE(std::to_string(r.dev) + "/" + std::to_string(k));
            frame f{"", false, 17, "198.18.3.5", "198.18.0.1", 1000, uint16_t(k < 4 ? 7000 + k : 7100), 0, false, 0, 0, 0, 0};
            qva_filter_variable_s var{QVA_SET_LOCKED_IF_MASK, k < 4 ? 0u : 0xFFFFFFFDu};
            uint32_t produced = 0;
            ASSERT_EQ(qva_access_filter_variable(&cfg, &var, sizeof var, QVA_COPY_KERNEL, nullptr, 0, QVA_COPY_KERNEL,
                                                 &produced, true),
                      0);
            core_pkt cp;
            build(cp, f, r.dev ? &d : nullptr, conf);
            EXPECT_EQ(packet_filter(&cp), (k < 4 ? r.drop[k] : r.locked_drop) ? 1 : 0);
        }
    }
}

// ICMPv6 rules act in their direction and on their interfaces: a bypass for outgoing echo requests
// on interface 1 lets no incoming one past the deny behind it, nor an outgoing one on interface 2;
// rules for other protocols never meet ICMPv6 (neighbour discovery keeps passing an allow-list).
// A live host's settings around the packet rules given.
std::string with_rules(const char* rules)
{
    return std::string(R"(<?xml version="1.0"?>
<fset>
 <SystemSetting name="agentPort" value="4118"/>
 <SystemSetting name="firewallEnabled" value="true"/>
 <InterfaceConfig interface="0"/>
 <PacketEngine>
)") + rules + " </PacketEngine>\n</fset>\n";
}

TEST_F(PacketRules, Icmp6RulesKeepTheirDirectionAndInterfaces)
{
    std::string xml = with_rules(R"(  <PacketFilter type="1" id="80" protocol="58" frameType="34525" filterAction="4" packetDirection="2" interfaces="2">
   <Flags icmpType="128"/>
  </PacketFilter>
  <PacketFilter type="1" id="81" protocol="58" frameType="34525" filterAction="2" packetDirection="1">
   <Flags anyFlags="1"/>
  </PacketFilter>
  <PacketFilter type="1" id="82" protocol="58" frameType="34525" filterAction="2" packetDirection="2">
   <Flags anyFlags="1"/>
  </PacketFilter>
  <PacketFilter type="1" id="83" protocol="6" frameType="34525" filterAction="1" packetDirection="1"/>
)");
    if (!install(xml.c_str()))
        GTEST_SKIP() << "qvc did not compile the configuration";
    const qvx_config_header* conf = qva_get_filter_config(&cfg);
    struct row {
        const char* what;
        bool out;
        uint32_t dev;
        uint8_t type;
        int verdict;
    } rows[] = {
        {"outgoing echo request on interface 1: bypass", true, 1, 128, 2},
        {"outgoing echo request on interface 2: the outgoing deny", true, 2, 128, 1},
        {"incoming echo request on interface 1: the incoming deny", false, 1, 128, 1},
        {"incoming echo reply: the incoming deny", false, 1, 129, 1},
        {"outgoing echo reply: the outgoing deny", true, 1, 129, 1},
    };
    gf_dev d{};
    d.mac = d.mac_buf;
    d.mac_len = 6;
    for (const row& r : rows) {
        SCOPED_TRACE(r.what);
        d.id = r.dev;
        core_pkt cp;
        build(cp, {"", r.out, 58, "fd00::5", "fd00::6", r.type, 0, 0, false, 0, 0, 0, 0}, &d, conf);
        EXPECT_EQ(packet_filter(&cp), r.verdict);
    }
}

// An allow rule for TCP does not make ICMPv6 (here a neighbour solicitation) a missed allow.
TEST_F(PacketRules, Icmp6MeetsOnlyIcmp6Rules)
{
    std::string allow_only = with_rules(R"(  <PacketFilter type="1" id="83" protocol="6" frameType="34525" filterAction="1" packetDirection="1"/>
)");
    if (!install(allow_only.c_str()))
        GTEST_SKIP() << "qvc did not compile the configuration";
    core_pkt cp;
    build(cp, {"", false, 58, "fe80::5", "ff02::1:ff00:6", 135, 0, 0, false, 0, 0, 0, 0}, &dev, qva_get_filter_config(&cfg));
    EXPECT_EQ(packet_filter(&cp), 0);
}

// A rule acts on what it names and nothing else: an ICMP rule without a Flags element takes every
// type whatever its frame type; a negated frame type keeps the rule's other conditions on the IP
// family it leaves; an allow rule that is off (type 0) neither matches nor leaves a missed allow; a
// port list of a rule of any protocol holds no packet without ports.
TEST_F(PacketRules, RulesMeanWhatTheySay)
{
    std::string xml = with_rules(R"(  <PacketFilter type="1" id="60" protocol="1" frameType="2048" filterAction="2" packetDirection="1"/>
  <PacketFilter type="1" id="61" protocol="17" frameType="34525" frameTypeNot="1" filterAction="2" packetDirection="1">
   <DestInfo ports="6100"/>
  </PacketFilter>
  <PacketFilter type="0" id="62" protocol="6" frameType="2048" filterAction="1" packetDirection="1">
   <DestInfo ports="80"/>
  </PacketFilter>
  <PacketFilter type="1" id="63" protocol="47" filterAction="2" packetDirection="1"/>
  <PacketFilter type="1" id="64" filterAction="2" packetDirection="2">
   <DestInfo ports="53"/>
  </PacketFilter>
  <PacketFilter type="1" id="65" protocol="1" filterAction="2" packetDirection="2">
   <Flags icmpType="0" icmpCode="0"/>
  </PacketFilter>
)");
    if (!install(xml.c_str()))
        GTEST_SKIP() << "qvc did not compile the configuration";
    const frame cases[] = {
        {"echo request: an ICMP rule without Flags", false, 1, "198.18.5.2", "198.18.5.1", 8, 0, 0, false, 1, 1, 60, 0},
        {"timestamp request", false, 1, "198.18.5.2", "198.18.5.1", 13, 0, 0, false, 1, 1, 60, 0},
        {"echo reply", false, 1, "198.18.5.2", "198.18.5.1", 0, 0, 0, false, 1, 1, 60, 0},
        {"not IPv6, UDP 6100: IPv4 to 6100", false, 17, "198.18.5.2", "198.18.5.1", 1000, 6100, 0, false, 1, 1, 61, 0},
        {"not IPv6, UDP 6100: IPv4 to 6101", false, 17, "198.18.5.2", "198.18.5.1", 1000, 6101, 0, false, 0, 0, 0, 0},
        {"not IPv6, UDP 6100: IPv6 to 6100", false, 17, "fd00::2", "fd00::1", 1000, 6100, 0, false, 0, 0, 0, 0},
        {"allow rule that is off: TCP to 81", false, 6, "198.18.5.2", "198.18.5.1", 1000, 81, 0x02, false, 0, 0, 0, 0},
        {"any protocol, port 53: UDP to 53", true, 17, "198.18.5.1", "198.18.5.2", 1000, 53, 0, false, 1, 1, 64, 0},
        {"any protocol, port 53: TCP to 53", true, 6, "198.18.5.1", "198.18.5.2", 1000, 53, 0x02, false, 1, 1, 64, 0},
        {"any protocol, port 53: UDP to 54", true, 17, "198.18.5.1", "198.18.5.2", 1000, 54, 0, false, 0, 0, 0, 0},
        {"any protocol, port 53: ICMP has no port", true, 1, "198.18.5.1", "198.18.5.2", 8, 0, 0, false, 0, 0, 0, 0},
        {"Flags type 0 code 0: echo reply", true, 1, "198.18.5.1", "198.18.5.2", 0, 0, 0, false, 1, 1, 65, 0},
        {"Flags type 0 code 0: echo request", true, 1, "198.18.5.1", "198.18.5.2", 8, 0, 0, false, 0, 0, 0, 0},
    };
    const qvx_config_header* conf = qva_get_filter_config(&cfg);
    expect_verdicts(cases, &dev, conf);
    // GRE as the parser leaves it (no transport header read, IP protocol 47) meets the rule naming it.
    core_pkt cp;
    build(cp, {"", false, 47, "198.18.5.2", "198.18.5.1", 0, 0, 0, false, 0, 0, 0, 0}, &dev, conf);
    cp.__parsed.trans_hdr_len = 0;
    cp.__parsed.trans_hdr_type = 0;
    cp.__parsed.ip_proto = 47;
    EXPECT_EQ(packet_filter(&cp), 1);
}

// A locked interface takes only the rules with a context: the bypass tables, filled from a bypass
// rule without one, open it no more than the rule walk does.
TEST_F(PacketRules, BypassTablesDoNotOpenALockedInterface)
{
    std::string xml = with_rules(R"(  <PacketFilter type="1" id="66" protocol="17" frameType="2048" priority="4" filterAction="4" packetDirection="1">
   <DestInfo ports="5353"/>
  </PacketFilter>
)");
    if (!install(xml.c_str()))
        GTEST_SKIP() << "qvc did not compile the configuration";
    qvx_config_header* conf = qva_get_filter_config(&cfg);
    const frame f{"", false, 17, "198.18.5.2", "198.18.5.1", 1000, 5353, 0, false, 0, 0, 0, 0};
    core_pkt cp;
    build(cp, f, &dev, conf);
    EXPECT_EQ(micro_packet_hook_common(&cp), 2);
    conf->settings[QVA_SET_LOCKED_IF_MASK].set(1u << dev.id);
    build(cp, f, &dev, conf);
    EXPECT_EQ(micro_packet_hook_common(&cp), 0);
    EXPECT_EQ(packet_filter(&cp), 1);
}

// What the stage leaves for the packet's final record when it passes the packet.
TEST_F(PacketRules, PassedPacketsCarryTheDecisionForTheFinalRecord)
{
    if (!install(kRulesXml))
        GTEST_SKIP() << "qvc did not compile the rules configuration";
    const qvx_config_header* conf = qva_get_filter_config(&cfg);
    core_pkt cp;
    build(cp, {"", false, 17, "198.18.3.5", "198.18.0.1", 1000, 9, 0, true, 0, 0, 0, 0}, &dev, conf);
    EXPECT_EQ(packet_filter(&cp), 0);
    EXPECT_TRUE(cp.log_flags & CORE_LOG_FORCE_ALLOW);
    EXPECT_FALSE(cp.log_flags & CORE_LOG_VERDICT);

    build(cp, {"", true, 17, "198.18.0.65", "198.18.0.1", 1000, 53, 0, false, 0, 0, 0, 0}, &dev, conf);
    EXPECT_EQ(packet_filter(&cp), 0);
    EXPECT_TRUE(cp.log_flags & CORE_LOG_PASSED);
    EXPECT_EQ(cp.decision_id, 20u);

    // A packet of a connection the rules of this configuration admitted is not judged by them
    // again; one admitted under an earlier configuration is, as a packet without entry (rule 11
    // drops it).
    conntrack_conn conn{};
    conn.admitted = conf->generation.get();
    build(cp, {"", false, 6, "198.18.1.5", "198.18.0.1", 1234, 80, 0x10, false, 0, 0, 0, 0}, &dev, conf);
    cp.conn = &conn;
    EXPECT_EQ(packet_filter(&cp), 0);
    EXPECT_TRUE(g_records.empty());
    conn.admitted = conf->generation.get() - 1;
    build(cp, {"", false, 6, "198.18.1.5", "198.18.0.1", 1234, 80, 0x10, false, 0, 0, 0, 0}, &dev, conf);
    cp.conn = &conn;
    EXPECT_EQ(packet_filter(&cp), 1);
    EXPECT_EQ(cp.decision_id, 11u);
    cp.conn = nullptr;
}

} // namespace

namespace {

const char* kPolicyXml = R"(<?xml version="1.0"?>
<fset>
 <SystemSetting name="agentPort" value="4118"/>
 <SystemSetting name="firewallEnabled" value="true"/>
 <SystemSetting name="BLOCKSAMESRCDSTIP" value="true"/>
 <SystemSetting name="PASSNULLIP" value="false"/>
 <SystemSetting name="fragMinOffset" value="64"/>
 <SystemSetting name="fragMinSize" value="100"/>
 <SystemSetting name="dropIPZeroPayload" value="true"/>
 <InterfaceConfig interface="0"/>
 <InterfaceConfig interface="3" DenyFragmentedPackets="true" DenyTcpEcnFlags="true"/>
</fset>
)";

struct policy_case {
    frame f;
    uint32_t dev_id;     // 7 lies beyond the interface vector: entry 0's switches
    int32_t payload;     // transport header + payload bytes when >= 0
    uint32_t frag_off8;  // fragment offset in 8-byte units
    bool mf;
};

TEST_F(PacketRules, IpPolicyChecksDropWithTheirNoteCodes)
{
    if (!install(kPolicyXml))
        GTEST_SKIP() << "qvc did not compile the policy configuration";
    const qvx_config_header* conf = qva_get_filter_config(&cfg);
    auto F = [](const char* what, bool out, uint8_t proto, const char* src, const char* dst, uint8_t flags,
                int verdict, uint16_t note) {
        return frame{what, out, proto, src, dst, 1000, 2000, flags, false, verdict, note ? 1 : 0, 0, note};
    };
    const policy_case cases[] = {
        {F("incoming, same source and destination", false, 17, "198.18.0.5", "198.18.0.5", 0, 1, 130), 7, -1, 0, 0},
        {F("outgoing, same source and destination", true, 17, "198.18.0.5", "198.18.0.5", 0, 0, 0), 7, -1, 0, 0},
        {F("null destination", false, 17, "198.18.0.5", "0.0.0.0", 0, 1, 106), 7, -1, 0, 0},
        {F("no transport and payload", false, 50, "198.18.0.5", "198.18.0.6", 0, 1, 145), 7, 0, 0, 0},
        {F("fragment whose last byte is at 65535", false, 17, "198.18.0.5", "198.18.0.6", 0, 0, 0), 7, 8, 8191, 0},
        {F("fragment whose last byte is beyond 65535", false, 17, "198.18.0.5", "198.18.0.6", 0, 1, 111), 7, 9, 8191, 0},
        {F("fragment offset below the minimum", false, 17, "198.18.0.5", "198.18.0.6", 0, 1, 112), 7, 200, 7, 1},
        {F("fragment offset at the minimum", false, 17, "198.18.0.5", "198.18.0.6", 0, 0, 0), 7, 200, 8, 1},
        {F("first fragment too short", false, 17, "198.18.0.5", "198.18.0.6", 0, 1, 110), 7, 99, 0, 1},
        {F("first fragment long enough", false, 17, "198.18.0.5", "198.18.0.6", 0, 0, 0), 7, 100, 0, 1},
        {F("fragment where fragments are denied", false, 17, "198.18.0.5", "198.18.0.6", 0, 1, 108), 3, 200, 0, 1},
        {F("ECE where ECN flags are denied", false, 6, "198.18.0.5", "198.18.0.6", 0x52, 1, 105), 3, -1, 0, 0},
        {F("ECE elsewhere", false, 6, "198.18.0.5", "198.18.0.6", 0x52, 0, 0), 7, -1, 0, 0},
        {F("IPv6 source ff00::/16", false, 17, "ff00::1", "2600::1", 0, 1, 146), 7, -1, 0, 0},
        {F("IPv6 same source and destination", false, 17, "2600::1", "2600::1", 0, 1, 130), 7, -1, 0, 0},
        {F("IPv6 null destination", false, 17, "2600::1", "::", 0, 1, 106), 7, -1, 0, 0},
        {F("Teredo bubble", false, 59, "2600::1", "2001:0:5ef5:79fd::1", 0, 0, 0), 7, 0, 0, 0},
        {F("IPv6 without payload", false, 59, "2600::1", "2600::2", 0, 1, 145), 7, 0, 0, 0},
    };
    for (const policy_case& c : cases) {
        SCOPED_TRACE(c.f.what);
        gf_dev d{};
        d.id = c.dev_id;
        d.mac = d.mac_buf;
        d.mac_len = 6;
        core_pkt cp;
        build(cp, c.f, &d, conf);
        if (c.payload >= 0) {
            cp.__parsed.trans_hdr_len = 0;
            cp.__parsed.payload_len = uint32_t(c.payload);
        }
        cp.__parsed.frag = uint64_t(c.frag_off8) << 51 | (c.mf ? uint64_t(CORE_FRAG_MF) : 0);
        g_records.clear();
        EXPECT_EQ(packet_filter(&cp), c.f.verdict);
        if (!c.f.rec_status) {
            EXPECT_TRUE(g_records.empty());
            continue;
        }
        ASSERT_EQ(g_records.size(), 1u);
        qva_log_entry_s r;
        std::memcpy(&r, g_records[0].data(), sizeof r);
        EXPECT_EQ(r.status.get(), c.f.rec_status);
        EXPECT_EQ(r.event_id.get(), 0u);
        EXPECT_EQ(r.action.get(), 1);
    }
}

} // namespace

namespace {

// Tuesday 22:00-23:00 UTC only (hour of the week 2 * 24 + 22).
const char* kScheduleXml = R"(<?xml version="1.0"?>
<fset>
 <SystemSetting name="agentPort" value="4118"/>
 <InterfaceConfig interface="0"/>
 <PacketEngine>
  <Schedule id="tue22" hourOfWeek="000000000000000000000000000000000000000000000000000000000000000000000010000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000"/>
  <PacketFilter type="1" id="30" protocol="17" frameType="2048" priority="5" filterAction="2" packetDirection="1" scheduleId="tue22"/>
 </PacketEngine>
</fset>
)";

// A schedule applies in its hours; once it held, it is not consulted again for 60 s.
TEST_F(PacketRules, ScheduledRuleStopsWithinAMinuteAfterItsHour)
{
    if (!install(kScheduleXml))
        GTEST_SKIP() << "qvc did not compile the schedule configuration";
    gf_set_tz_adjust(0);
    const qvx_config_header* conf = qva_get_filter_config(&cfg);
    const uint32_t t0 = 1700000000; // Tuesday 2023-11-14 22:13:20 UTC
    const uint32_t hour_end = t0 - 13 * 60 - 20 + 3600;
    struct row {
        uint32_t sec;
        int verdict;
    } rows[] = {
        {t0 - 14 * 60, 0},      // 21:59:20
        {t0, 1},
        {hour_end - 10, 1},     // checked again at 22:59:50
        {hour_end + 49, 1},     // 23:00:49, within 60 s of that check
        {hour_end + 50, 0},     // 23:00:50: consulted again
        {t0 + 7 * 86400, 1},    // the next Tuesday
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.sec);
        core_pkt cp;
        build(cp, {"", false, 17, "198.18.0.5", "198.18.0.6", 1, 2, 0, false, 0, 0, 0, 0}, &dev, conf);
        cp.ts.sec = r.sec;
        EXPECT_EQ(packet_filter(&cp), r.verdict);
    }
}

// The schedule's hours are the host's local hours: UTC moved once by the offset the agent set. Each
// case is a fresh install (no remembered success), judged at a UTC moment whose local weekday and hour
// python's calendar gives (1700000000 + d is Tuesday 22:13:20 UTC moved by d).
TEST_F(PacketRules, ScheduleHoursAreTheHostsLocalHours)
{
    struct row {
        int32_t tz;
        int32_t shift; // seconds added to 1700000000
        int verdict;
    } rows[] = {
        {0, 0, 1},            // Tuesday 22:13 UTC, local
        {3600, -3600, 1},     // 21:13 UTC is 22:13 at UTC+1
        {3600, 0, 0},         // 23:13 at UTC+1
        {-7200, 7200, 1},     // Wednesday 00:13 UTC is Tuesday 22:13 at UTC-2
        {-7200, 0, 0},        // 20:13 at UTC-2
        {43200, -43200, 1},   // Tuesday 10:13 UTC is 22:13 at UTC+12
        {-36000, 36000, 1},   // Wednesday 08:13 UTC is Tuesday 22:13 at UTC-10
        {3600, -7200, 0},     // 20:13 UTC is 21:13 at UTC+1 (the offset added twice made it 22:13)
        {-7200, 14400, 0},    // Wednesday 02:13 UTC is 00:13 at UTC-2 (twice: Tuesday 22:13)
        {36000, 0, 0},        // Wednesday 08:13 at UTC+10
    };
    for (const row& r : rows) {
        SCOPED_TRACE(testing::Message() << "offset " << r.tz << " moment " << r.shift);
        if (!install(kScheduleXml))
            GTEST_SKIP() << "qvc did not compile the schedule configuration";
        gf_set_tz_adjust(r.tz);
        const qvx_config_header* conf = qva_get_filter_config(&cfg);
        core_pkt cp;
        build(cp, {"", false, 17, "198.18.0.5", "198.18.0.6", 1, 2, 0, false, 0, 0, 0, 0}, &dev, conf);
        cp.ts.sec = uint32_t(int64_t(1700000000) + r.shift);
        EXPECT_EQ(packet_filter(&cp), r.verdict);
    }
    gf_set_tz_adjust(0);
}

// An allow rule outside its hours misses like one whose port differs (the schedule is one of its
// conditions), while an allow rule that matched under an inactive context is passed over without
// missing: the packet it matched goes on as if the rule were not there; others still miss it.
const char* kMissXml = R"(<?xml version="1.0"?>
<fset>
 <SystemSetting name="agentPort" value="4118"/>
 <InterfaceConfig interface="0"/>
 <context id="6" name="tbl" byvar="t/k"></context>
 <PacketEngine>
  <Schedule id="tue22" hourOfWeek="000000000000000000000000000000000000000000000000000000000000000000000010000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000"/>
  <PacketFilter type="1" id="70" protocol="17" frameType="2048" filterAction="1" packetDirection="1" scheduleId="tue22"><DestInfo ports="2070"/></PacketFilter>
  <PacketFilter type="1" id="71" protocol="17" frameType="2048" filterAction="1" packetDirection="2" context="tbl"><DestInfo ports="2071"/></PacketFilter>
 </PacketEngine>
</fset>
)";

TEST_F(PacketRules, AScheduleMissesAnInactiveContextPassesOver)
{
    if (!install(kMissXml))
        GTEST_SKIP() << "qvc did not compile the configuration";
    gf_set_tz_adjust(0);
    const qvx_config_header* conf = qva_get_filter_config(&cfg);
    const uint32_t in_hours = 1700000000, out_of_hours = in_hours + 3 * 3600; // Tuesday 22:13, Wednesday 1:13
    struct row {
        const char* what;
        bool out;
        uint16_t port;
        uint32_t sec;
        int verdict;
        uint16_t note; // of the record the stage wrote, 0: none
    } rows[] = {
        {"scheduled allow in its hours", false, 2070, in_hours, 0, 0},
        {"another port in its hours", false, 2080, in_hours, 1, 123},
        {"scheduled allow out of its hours", false, 2070, out_of_hours, 1, 123},
        {"another port out of its hours", false, 2080, out_of_hours, 1, 123},
        {"allow under an inactive context", true, 2071, in_hours, 0, 0},
        {"another port beside it", true, 2081, in_hours, 1, 123},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.what);
        core_pkt cp;
        build(cp, {"", r.out, 17, "198.18.0.5", "198.18.0.6", 1000, r.port, 0, false, 0, 0, 0, 0}, &dev, conf);
        cp.ts.sec = r.sec;
        g_records.clear();
        EXPECT_EQ(packet_filter(&cp), r.verdict);
        if (!r.note) {
            EXPECT_TRUE(g_records.empty());
            continue;
        }
        ASSERT_EQ(g_records.size(), 1u);
        qva_log_entry_s rec;
        std::memcpy(&rec, g_records[0].data(), sizeof rec);
        EXPECT_EQ(rec.status.get(), r.note);
    }
}

// Queue threads share a rule's schedule check time and last data-log time: every thread reads them
// while others renew them (each packet here is a minute after the last check, so every one consults
// the clock and stores its time, and a second after the last excerpt). Under ThreadSanitizer (make
// tsan) a plain word there is a report; everywhere the rule holds in its hours on every thread.
const char* kStampsXml = R"(<?xml version="1.0"?>
<fset>
 <SystemSetting name="agentPort" value="4118"/>
 <InterfaceConfig interface="0"/>
 <PacketEngine>
  <Schedule id="tue22" hourOfWeek="000000000000000000000000000000000000000000000000000000000000000000000010000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000"/>
  <PacketFilter type="1" id="80" protocol="17" frameType="2048" filterAction="2" packetDirection="1" scheduleId="tue22" logData="true" logPduPeriod="1"><DestInfo ports="2090"/></PacketFilter>
 </PacketEngine>
</fset>
)";

std::atomic<uint32_t> g_logged, g_logged_data;

TEST_F(PacketRules, ScheduleAndDataLogTimesSharedByThreads)
{
    if (!install(kStampsXml))
        GTEST_SKIP() << "qvc did not compile the configuration";
    gf_set_tz_adjust(0);
    core_pkt_services_g.log = [](core_dom*, const uint8_t*, const void*, uint32_t data_len) {
        g_logged++;
        g_logged_data += data_len != 0;
    };
    g_logged = g_logged_data = 0;
    const qvx_config_header* conf = qva_get_filter_config(&cfg);
    const uint32_t hour = 1700000000 - 13 * 60 - 20; // Tuesday 22:00:00 UTC
    constexpr int kThreads = 4, kPackets = 3000;
    std::atomic<int> wrong{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; t++)
        threads.emplace_back([&, t] {
            gf_dev d = dev;
            d.mac = d.mac_buf;
            for (int k = 0; k < kPackets; k++) {
                core_pkt cp;
                build(cp, {"", false, 17, "198.18.0.5", "198.18.0.6", uint16_t(1000 + t), 2090, 0, false, 0, 0, 0, 0}, &d,
                      conf);
                cp.ts.sec = hour + uint32_t(k * 61 + t * 13) % 3600;
                if (packet_filter(&cp) != 1)
                    wrong++;
            }
        });
    for (std::thread& th : threads)
        th.join();
    EXPECT_EQ(wrong.load(), 0);
    EXPECT_EQ(g_logged.load(), uint32_t(kThreads * kPackets));
    EXPECT_GT(g_logged_data.load(), 0u);
}

} // namespace

namespace {

// Whole frames through the pcap back-end's hook against a configuration compiled by qvc.

// Incoming TCP is allowed to port 80 only; port 23 is denied by a rule without a Flags element;
// outgoing TCP is allowed to 443 only. The agent (4118) and manager (4120) ports get qvc's implicit
// rules.
const char* kHookXml = R"(<?xml version="1.0"?>
<fset>
 <SystemSetting name="agentPort" value="4118"/>
 <SystemSetting name="managerPort" value="4120"/>
 <SystemSetting name="firewallEnabled" value="true"/>
 <InterfaceConfig interface="0"/>
 <PacketEngine>
  <PacketFilter type="1" id="40" protocol="6" frameType="2048" priority="3" filterAction="2" packetDirection="1">
   <DestInfo ports="23"/>
  </PacketFilter>
  <PacketFilter type="1" id="41" protocol="6" frameType="2048" filterAction="1" packetDirection="1">
   <DestInfo ports="80"/>
  </PacketFilter>
  <PacketFilter type="1" id="42" protocol="6" frameType="2048" filterAction="1" packetDirection="2">
   <DestInfo ports="443"/>
  </PacketFilter>
 </PacketEngine>
</fset>
)";

std::vector<uint8_t> tcp_frame(uint16_t sport, uint16_t dport, uint8_t flags, uint16_t payload = 0)
{
    std::vector<uint8_t> f(14 + 20 + 20 + payload);
    std::memcpy(f.data(), "\x02\x00\x00\x00\x00\x02\x02\x00\x00\x00\x00\x01\x08\x00", 14);
    for (uint16_t i = 0; i < payload; i++)
        f[54 + i] = uint8_t(i * 7 + 1);
    uint8_t* ip = f.data() + 14;
    ip[0] = 0x45;
    qv::store_be16(ip + 2, uint16_t(40 + payload));
    ip[8] = 64;
    ip[9] = 6;
    qv::store_be32(ip + 12, 0xC6120202); // 198.18.2.2
    qv::store_be32(ip + 16, 0xC6120201);
    gf_set_ip_xsum(ip);
    uint8_t* t = ip + 20;
    qv::store_be16(t, sport);
    qv::store_be16(t + 2, dport);
    t[12] = 0x50;
    t[13] = flags;
    return f;
}

std::vector<std::vector<uint8_t>> g_data;

struct HookRules : ::testing::Test {
    qvahost::PcapHooks hooks;
    std::vector<uint8_t> image;

    void SetUp() override
    {
        g_records.clear();
        g_data.clear();
        core_pkt_services_g = {};
        core_pkt_services_g.log = [](core_dom*, const uint8_t* rec, const void* data, uint32_t len) {
            g_records.emplace_back(rec, rec + QVA_LOG_ENTRY_SIZE);
            auto* d = static_cast<const uint8_t*>(data);
            g_data.emplace_back(d, d + len);
        };
        hooks.AddInterface(qvahost::PcapInterface{"eth0", {2, 0, 0, 0, 0, 2}, 6, 1500});
        hooks.Install();
        ASSERT_EQ(gf_common_init(), 0);
        ASSERT_EQ(qva_neti_init(), 0);
    }
    void TearDown() override
    {
        qva_neti_exit();
        gf_common_exit();
        hooks.Uninstall();
        core_pkt_services_g = {};
    }
    bool install(const char* xml)
    {
        image = qvc_compile(xml);
        return !image.empty() &&
               qva_set_filter_config(&core_dom_sdh_object.config, image.data(), image.size(), QVA_COPY_KERNEL, 0) == 0;
    }
};

// A TCP rule without a Flags element applies to segments with any flags, and the implicit agent
// and manager port rules are enabled.
TEST_F(HookRules, FlaglessTcpRulesAndImplicitPortRulesApply)
{
    if (!install(kHookXml))
        GTEST_SKIP() << "qvc did not compile the configuration";
    struct row {
        const char* what;
        int dir;
        uint16_t dport;
        uint8_t flags;
        int hook;          // 0 on, -1 dropped
        uint32_t event;    // record's event id and status; no record when both are 0
        uint16_t status;
    } rows[] = {
        {"SYN to the denied port", 0, 23, 0x02, -1, 40, 0},
        {"ACK to the denied port", 0, 23, 0x10, -1, 40, 0},
        {"SYN to the allowed port", 0, 80, 0x02, 0, 0, 0},
        {"SYN to another port", 0, 81, 0x02, -1, 0, 123},
        {"SYN to the agent port", 0, 4118, 0x02, 0, 0, 0},
        {"ACK to the agent port", 0, 4118, 0x10, 0, 0, 0},
        {"SYN out to the manager port", 1, 4120, 0x02, 0, 0, 0},
        {"SYN out to another port", 1, 4121, 0x02, -1, 0, 123},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.what);
        g_records.clear();
        auto f = tcp_frame(40000, r.dport, r.flags);
        EXPECT_EQ(hooks.Feed("eth0", r.dir, f.data(), uint32_t(f.size())), r.hook);
        if (!r.event && !r.status) {
            EXPECT_TRUE(g_records.empty());
            continue;
        }
        ASSERT_EQ(g_records.size(), 1u);
        qva_log_entry_s rec;
        std::memcpy(&rec, g_records[0].data(), sizeof rec);
        EXPECT_EQ(rec.action.get(), 1);
        EXPECT_EQ(rec.event_id.get(), r.event);
        EXPECT_EQ(rec.status.get(), r.status);
    }
}

// Records carry the packet's headers as data; a rule that logs data, or a note code with the
// excerpt settings, brings the whole packet up to the snap length.
const char* kPduXml = R"(<?xml version="1.0"?>
<fset>
 <SystemSetting name="agentPort" value="4118"/>
 <SystemSetting name="firewallEnabled" value="true"/>
 <SystemSetting name="pduSnapLength" value="1000"/>
 <SystemSetting name="pduStatefulFirst" value="true"/>
 <SystemSetting name="pduStatefulPeriod" value="60000"/>
 <InterfaceConfig interface="0"/>
 <PacketEngine>
  <PacketFilter type="1" id="70" protocol="6" frameType="2048" filterAction="2" packetDirection="1"><DestInfo ports="23"/></PacketFilter>
  <PacketFilter type="1" id="71" protocol="6" frameType="2048" filterAction="2" packetDirection="1" logData="true"><DestInfo ports="24"/></PacketFilter>
  <PacketFilter type="1" id="72" protocol="6" frameType="2048" filterAction="1" packetDirection="1"><DestInfo ports="80"/></PacketFilter>
 </PacketEngine>
</fset>
)";

TEST_F(HookRules, RecordsCarryHeadersOrAnExcerptOfThePacket)
{
    if (!install(kPduXml))
        GTEST_SKIP() << "qvc did not compile the configuration";
    struct row {
        const char* what;
        uint16_t dport;
        uint16_t payload;
        uint32_t data_len; // bytes of the frame attached
        uint32_t dflags;   // excerpt and truncation marks
    } rows[] = {
        {"deny: headers only", 23, 100, 54, 0},
        {"deny with logData: the whole frame", 24, 100, 154, QVA_LD_FIRST_PDU},
        {"deny with logData: cut at the snap length", 24, 1400, 1000, QVA_LD_FIRST_PDU | QVA_LD_DATA_TRUNCATED},
        {"no rule, note 123: the first excerpt", 81, 100, 154, QVA_LD_FIRST_PDU},
        {"no rule, note 123: within the period", 82, 100, 54, 0},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.what);
        g_records.clear();
        g_data.clear();
        auto f = tcp_frame(40000, r.dport, 0x18, r.payload);
        EXPECT_EQ(hooks.Feed("eth0", 0, f.data(), uint32_t(f.size())), -1);
        ASSERT_EQ(g_records.size(), 1u);
        qva_log_entry_s rec;
        std::memcpy(&rec, g_records[0].data(), sizeof rec);
        EXPECT_EQ(rec.flags.get() & QVA_LF_DATA, QVA_LF_DATA);
        EXPECT_EQ(rec.dflags.get() & (QVA_LD_FIRST_PDU | QVA_LD_DATA_TRUNCATED), r.dflags);
        ASSERT_EQ(g_data[0].size(), r.data_len);
        EXPECT_TRUE(std::equal(g_data[0].begin(), g_data[0].end(), f.begin()));
    }
}

} // namespace

namespace {

// Incoming UDP deny rules, one destination port each, gated by contexts of every kind; 1056 has no
// context and 1057 gets a context index beyond the list after install.
const char* kContextXml = R"(<?xml version="1.0"?>
<fset>
 <SystemSetting name="agentPort" value="4118"/>
 <InterfaceConfig interface="0"/>
 <context id="1" name="plain"></context>
 <context id="2" name="locked" on_locked="true"></context>
 <context id="3" name="prog">add r1 1</context>
 <context id="4" name="gen" on_update="1">add r1 1</context>
 <context id="5" name="secs" cache="30">add r1 1</context>
 <context id="6" name="tbl" byvar="t/k"></context>
 <PacketEngine>
  <PacketFilter type="1" id="50" protocol="17" frameType="2048" filterAction="2" packetDirection="1" context="plain"><DestInfo ports="1050"/></PacketFilter>
  <PacketFilter type="1" id="51" protocol="17" frameType="2048" filterAction="2" packetDirection="1" context="locked"><DestInfo ports="1051"/></PacketFilter>
  <PacketFilter type="1" id="52" protocol="17" frameType="2048" filterAction="2" packetDirection="1" context="prog"><DestInfo ports="1052"/></PacketFilter>
  <PacketFilter type="1" id="53" protocol="17" frameType="2048" filterAction="2" packetDirection="1" context="gen"><DestInfo ports="1053"/></PacketFilter>
  <PacketFilter type="1" id="54" protocol="17" frameType="2048" filterAction="2" packetDirection="1" context="secs"><DestInfo ports="1054"/></PacketFilter>
  <PacketFilter type="1" id="55" protocol="17" frameType="2048" filterAction="2" packetDirection="1" context="tbl"><DestInfo ports="1055"/></PacketFilter>
  <PacketFilter type="1" id="56" protocol="17" frameType="2048" filterAction="2" packetDirection="1"><DestInfo ports="1056"/></PacketFilter>
  <PacketFilter type="1" id="57" protocol="17" frameType="2048" filterAction="2" packetDirection="1" context="plain"><DestInfo ports="1057"/></PacketFilter>
 </PacketEngine>
</fset>
)";

int g_evals, g_reval_value;
uint32_t g_changes;
int g_table_value; // -1: the key is absent

// The rule-engine and named-table seams, faked: programs answer g_reval_value and are counted.
void fake_context_services()
{
    g_evals = 0;
    g_changes = 0;
    packet_rule_services_g.context_reval = [](const qvx_filter_set*, qvx_context_rec*, core_pkt*) {
        g_evals++;
        return g_reval_value;
    };
    packet_rule_services_g.table_changes = [] { return g_changes; };
    core_hooks_g.table_get = [](const char* path, const char* key, uint32_t* value) {
        if (std::strcmp(path, "t") || std::strcmp(key, "k") || g_table_value < 0)
            return -1;
        *value = uint32_t(g_table_value);
        return 0;
    };
}

const qvx_packet_rule* rule_by_id(const qvx_config_header* conf, uint32_t id)
{
    const qvx_table_rec* tr = conf->table.get<const qvx_table_rec>();
    const qvx_packet_rule* r = tr->vec[QVX_TV_PACKET_RULES].ptr.get<const qvx_packet_rule>();
    for (uint32_t i = 0; i < tr->vec[QVX_TV_PACKET_RULES].count.get(); i++)
        if (r[i].id.get() == id)
            return &r[i];
    return nullptr;
}

// Runs one incoming UDP packet to `port` at t0 + dt; the verdict and the event id of the record the
// stage wrote (0: none).
std::pair<int, uint32_t> judge(const qvx_config_header* conf, gf_dev* dev, uint16_t port, uint32_t dt)
{
    core_pkt cp;
    build(cp, {"", false, 17, "198.18.0.5", "198.18.0.6", 1000, port, 0, false, 0, 0, 0, 0}, dev, conf);
    cp.ts.sec += dt;
    g_records.clear();
    int v = packet_filter(&cp);
    if (g_records.empty())
        return {v, 0};
    qva_log_entry_s rec;
    std::memcpy(&rec, g_records[0].data(), sizeof rec);
    return {v, rec.event_id.get()};
}

TEST_F(PacketRules, ContextGateLockAndCaches)
{
    if (!install(kContextXml))
        GTEST_SKIP() << "qvc did not compile the context configuration";
    qvx_config_header* conf = qva_get_filter_config(&cfg);
    const_cast<qvx_packet_rule*>(rule_by_id(conf, 57))->context.set(1000);
    fake_context_services();
    struct row {
        const char* what;
        uint16_t port;
        bool locked;
        int reval;      // program answer
        int table;      // value of t/k; -1 absent
        uint32_t changes;
        uint32_t dt;
        int verdict;
        uint32_t event; // 0: no record
        int evals;      // programs run by this packet
    } rows[] = {
        {"no program: active", 1050, false, 0, -1, 0, 0, 1, 50, 0},
        {"unlocked context on a locked interface", 1050, true, 0, -1, 0, 0, 1, 0, 0},
        {"locked context on a locked interface", 1051, true, 0, -1, 0, 0, 1, 51, 0},
        {"locked context on an unlocked interface", 1051, false, 0, -1, 0, 0, 0, 0, 0},
        {"no context on a locked interface: skipped", 1056, true, 0, -1, 0, 0, 1, 0, 0},
        {"no context on an unlocked interface", 1056, false, 0, -1, 0, 0, 1, 56, 0},
        {"program true", 1052, false, 1, -1, 0, 0, 1, 52, 1},
        {"program run again without a cache", 1052, false, 1, -1, 0, 0, 1, 52, 1},
        {"program false", 1052, false, 0, -1, 0, 0, 0, 0, 1},
        {"generation cache: first run", 1053, false, 1, -1, 0, 0, 1, 53, 1},
        {"generation cache: cached", 1053, false, 0, -1, 0, 0, 1, 53, 0},
        {"generation cache: tables changed", 1053, false, 0, -1, 1, 0, 0, 0, 1},
        {"generation cache: cached again", 1053, false, 1, -1, 1, 0, 0, 0, 0},
        {"time cache: first run", 1054, false, 1, -1, 0, 0, 1, 54, 1},
        {"time cache: at the expiry", 1054, false, 0, -1, 0, 30, 1, 54, 0},
        {"time cache: expired", 1054, false, 0, -1, 0, 31, 0, 0, 1},
        {"time cache: renewed", 1054, false, 1, -1, 0, 61, 0, 0, 0},
        {"table gate: value 1", 1055, false, 0, 1, 0, 0, 1, 55, 0},
        {"table gate: value 0", 1055, false, 0, 0, 0, 0, 0, 0, 0},
        {"table gate: key absent", 1055, false, 0, -1, 0, 0, 0, 0, 0},
        {"context index out of range", 1057, false, 1, -1, 0, 0, 0, 0, 0},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.what);
        conf->settings[QVA_SET_LOCKED_IF_MASK].set(r.locked ? 1u << dev.id : 0);
        g_reval_value = r.reval;
        g_table_value = r.table;
        g_changes = r.changes;
        int before = g_evals;
        auto [verdict, event] = judge(conf, &dev, r.port, r.dt);
        EXPECT_EQ(verdict, r.verdict);
        EXPECT_EQ(event, r.event);
        EXPECT_EQ(g_evals - before, r.evals);
    }
}

// Without the named tables a table-gated context is inactive; without the rule engine so is a
// context with a program.
TEST_F(PacketRules, ContextsWithoutTheirSubsystemsAreInactive)
{
    if (!install(kContextXml))
        GTEST_SKIP() << "qvc did not compile the context configuration";
    const qvx_config_header* conf = qva_get_filter_config(&cfg);
    for (uint16_t port : {1052, 1053, 1054, 1055})
        EXPECT_EQ(judge(conf, &dev, port, 0).first, 0) << port;
    EXPECT_EQ(judge(conf, &dev, 1050, 0).first, 1);
}

// One incoming UDP packet to `port` through the stage on the configuration in force, under a hold as
// a queue thread takes it: the verdict.
int judge_held(core_config_slot* slot, gf_dev* dev, uint16_t port)
{
    core_config_hold h;
    core_config_take(slot, &h);
    int v = -1;
    if (h.cfg) {
        core_pkt cp;
        build(cp, {"", false, 17, "198.18.0.5", "198.18.0.6", 1000, port, 0, false, 0, 0, 0, 0}, dev, h.cfg);
        v = packet_filter(&cp);
    }
    core_config_drop(&h);
    return v;
}

// A context's first result after an install is worked out by one queue thread while others judge
// packets of the same rule: they must never take the keys for a result the program has not given
// yet. Here the first program run waits (at most 5 s) until a second thread judged its packet; the
// program holds, so both packets meet the deny rule. (Keys marked fresh before the program ran let
// the second packet through on the zero result of the image.)
TEST_F(PacketRules, AContextResultIsNeverReadBeforeItsProgramGaveIt)
{
    static std::atomic<int> calls;
    static std::atomic<bool> first_inside, second_done;
    for (uint16_t port : {1053, 1054}) { // the table-change cache, the cache time
        SCOPED_TRACE(port);
        if (!install(kContextXml))
            GTEST_SKIP() << "qvc did not compile the context configuration";
        core_pkt_services_g.log = [](core_dom*, const uint8_t*, const void*, uint32_t) {};
        calls = 0;
        first_inside = second_done = false;
        packet_rule_services_g.table_changes = [] { return 7u; };
        packet_rule_services_g.context_reval = [](const qvx_filter_set*, qvx_context_rec*, core_pkt*) {
            if (calls++ == 0) {
                first_inside = true;
                for (int i = 0; i < 5000 && !second_done; i++)
                    std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
            return 1;
        };
        std::atomic<int> first{-1};
        std::thread t([&] { first = judge_held(&cfg, &dev, port); });
        for (int i = 0; i < 5000 && !first_inside; i++)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        ASSERT_TRUE(first_inside);
        EXPECT_EQ(judge_held(&cfg, &dev, port), 1) << "the second packet passed on a result not given yet";
        second_done = true;
        t.join();
        EXPECT_EQ(first, 1);
    }
}

// Queue threads judging packets of deny rules under true contexts while installs replace the
// configuration (and with it the cached results) under them: not one packet passes.
TEST_F(PacketRules, DenyRulesUnderTrueContextsHoldAcrossInstalls)
{
    if (!install(kContextXml))
        GTEST_SKIP() << "qvc did not compile the context configuration";
    core_pkt_services_g.log = [](core_dom*, const uint8_t*, const void*, uint32_t) {};
    packet_rule_services_g.table_changes = [] { return 3u; };
    packet_rule_services_g.context_reval = [](const qvx_filter_set*, qvx_context_rec*, core_pkt*) {
        std::this_thread::sleep_for(std::chrono::microseconds(50)); // a program of some length
        return 1;
    };
    std::atomic<bool> stop{false};
    std::atomic<int> passed{0}, judged{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < 4; i++)
        threads.emplace_back([&, i] {
            while (!stop) {
                if (judge_held(&cfg, &dev, i % 2 ? 1053 : 1054) != 1)
                    passed++;
                judged++;
            }
        });
    for (int n = 0; n < 200; n++) {
        ASSERT_EQ(qva_set_filter_config(&cfg, image.data(), image.size(), QVA_COPY_KERNEL, 0), 0);
        std::this_thread::sleep_for(std::chrono::microseconds(500));
    }
    stop = true;
    for (auto& t : threads)
        t.join();
    EXPECT_EQ(passed, 0) << "of " << judged << " packets judged";
    EXPECT_GT(judged, 0);
}

// Incoming UDP rules asking for packet data: every time, at most once a minute, on a log-only
// rule, on an allow rule (never: nothing is logged) and on a deny rule without logging.
const char* kDataLogXml = R"(<?xml version="1.0"?>
<fset>
 <SystemSetting name="agentPort" value="4118"/>
 <InterfaceConfig interface="0"/>
 <PacketEngine>
  <PacketFilter type="1" id="60" protocol="17" frameType="2048" filterAction="2" packetDirection="1" logData="true"><DestInfo ports="2060"/></PacketFilter>
  <PacketFilter type="1" id="61" protocol="17" frameType="2048" filterAction="2" packetDirection="1" logPduFirst="true" logPduPeriod="60"><DestInfo ports="2061"/></PacketFilter>
  <PacketFilter type="1" id="62" protocol="17" frameType="2048" filterAction="0" packetDirection="1" logData="true"><DestInfo ports="2062"/></PacketFilter>
  <PacketFilter type="1" id="63" protocol="17" frameType="2048" filterAction="3" packetDirection="1" logData="true"><DestInfo ports="2063"/></PacketFilter>
  <PacketFilter type="1" id="64" protocol="17" frameType="2048" filterAction="2" packetDirection="1" logData="true" disableLog="true"><DestInfo ports="2064"/></PacketFilter>
 </PacketEngine>
</fset>
)";

TEST_F(PacketRules, PacketDataBitFollowsTheRuleAndItsInterval)
{
    if (!install(kDataLogXml))
        GTEST_SKIP() << "qvc did not compile the data-log configuration";
    const qvx_config_header* conf = qva_get_filter_config(&cfg);
    struct row {
        const char* what;
        uint16_t port;
        uint32_t dt;
        bool data;
        uint32_t last_log; // rule 61's stored time afterwards
    };
    const uint32_t t0 = 1700000000;
    const row rows[] = {
        {"every time", 2060, 0, true, 0},
        {"interval: first packet", 2061, 0, true, t0},
        {"interval: 59 s later", 2061, 59, false, t0},
        {"interval: 60 s later", 2061, 60, true, t0 + 60},
        {"interval: 61 s later", 2061, 61, false, t0 + 60},
        {"log-only rule", 2062, 0, true, t0 + 60},
        {"allow rule", 2063, 0, false, t0 + 60},
        {"deny without logging", 2064, 0, false, t0 + 60},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.what);
        core_pkt cp;
        build(cp, {"", false, 17, "198.18.0.5", "198.18.0.6", 1000, r.port, 0, false, 0, 0, 0, 0}, &dev, conf);
        cp.ts.sec = t0 + r.dt;
        cp.log_flags = CORE_LOG_DATA; // the walk clears the bit before it decides
        packet_filter(&cp);
        EXPECT_EQ(bool(cp.log_flags & CORE_LOG_DATA), r.data);
        EXPECT_EQ(rule_by_id(conf, 61)->last_log.get(), r.last_log);
    }
}

// The note of a record: up to 16 characters, the length beside them, no terminating zero.
TEST_F(PacketRules, NotesAreCutAtSixteenCharacters)
{
    if (!install(kDataLogXml))
        GTEST_SKIP() << "qvc did not compile the data-log configuration";
    const qvx_config_header* conf = qva_get_filter_config(&cfg);
    struct row {
        const char* note;
        uint16_t len;
    } rows[] = {{nullptr, 0}, {"", 0}, {"short", 5}, {"exactly sixteen!", 16}, {"seventeen chars!!", 16}};
    for (const row& r : rows) {
        SCOPED_TRACE(r.note ? r.note : "(none)");
        core_pkt cp;
        build(cp, {"", true, 17, "198.18.0.5", "198.18.0.6", 1000, 53, 0, false, 0, 0, 0, 0}, &dev, conf);
        g_records.clear();
        packet_log_note(&cp, 77, 123, 6, r.note);
        ASSERT_EQ(g_records.size(), 1u);
        qva_log_entry_s rec;
        std::memcpy(&rec, g_records[0].data(), sizeof rec);
        EXPECT_EQ(rec.note_len.get(), r.len);
        EXPECT_EQ(std::string(reinterpret_cast<const char*>(rec.note), r.len), std::string(r.note ? r.note : "", r.len));
        for (size_t i = r.len; i < sizeof rec.note; i++)
            EXPECT_EQ(rec.note[i], 0) << i;
        EXPECT_EQ(rec.event_id.get(), 77u);
        EXPECT_EQ(rec.status.get(), 123);
        EXPECT_EQ(rec.action.get(), 6);
        EXPECT_EQ(rec.flags.get() & QVA_LF_DIRECTION, QVA_LF_DIRECTION);
        EXPECT_EQ(rec.device_id.get(), dev.id);
    }
}

// Records of the rules carry the transport header of TCP, UDP and ICMP over either IP version, so
// logging policies can key on ports; ICMPv6 has none there.
TEST_F(PacketRules, RecordsCarryTheTransportHeader)
{
    if (!install(kDataLogXml))
        GTEST_SKIP() << "qvc did not compile the data-log configuration";
    const qvx_config_header* conf = qva_get_filter_config(&cfg);
    struct row {
        const char* what;
        uint8_t proto;
        const char* src;
        const char* dst;
        uint32_t ip_flag;
        bool l4;
    } rows[] = {
        {"UDP over IPv4", 17, "198.18.0.5", "198.18.0.6", QVA_LF_IPV4, true},
        {"TCP over IPv4", 6, "198.18.0.5", "198.18.0.6", QVA_LF_IPV4, true},
        {"ICMP over IPv4", 1, "198.18.0.5", "198.18.0.6", QVA_LF_IPV4, true},
        {"UDP over IPv6", 17, "fd00::5", "fd00::6", QVA_LF_IPV6, true},
        {"ICMPv6", 58, "fd00::5", "fd00::6", QVA_LF_IPV6, false},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.what);
        core_pkt cp;
        build(cp, {"", false, r.proto, r.src, r.dst, 1234, 4321, 0x12, false, 0, 0, 0, 0}, &dev, conf);
        g_records.clear();
        packet_log(&cp, 9, 0, 1);
        ASSERT_EQ(g_records.size(), 1u);
        qva_log_entry_s rec;
        std::memcpy(&rec, g_records[0].data(), sizeof rec);
        EXPECT_EQ(rec.flags.get() & (QVA_LF_IPV4 | QVA_LF_IPV6), r.ip_flag);
        EXPECT_EQ(bool(rec.flags.get() & QVA_LF_TRANSPORT), r.l4);
        if (r.l4)
            EXPECT_EQ(std::memcmp(rec.l4, cp.__cache.trans.ip_transport, 20), 0);
        else
            EXPECT_EQ(rec.l4[0], 0);
    }
}

} // namespace

namespace {

uint32_t g_vport;
int g_opened, g_vport_asks;

// A drop is rescued by a dynamic rule's virtual port (TCP SYN, UDP without connection data) or by
// a connection that a dynamic rule opened; the seams are faked here.
TEST_F(PacketRules, DynamicRuleRescueTurnsADropIntoAPass)
{
    if (!install(kRulesXml))
        GTEST_SKIP() << "qvc did not compile the rules configuration";
    const qvx_config_header* conf = qva_get_filter_config(&cfg);
    packet_rule_services_g.drule_virtual_port = [](core_pkt*) {
        g_vport_asks++;
        return g_vport;
    };
    packet_rule_services_g.drule_conn_opened = [](core_pkt*) { return g_opened; };
    struct row {
        const char* what;
        uint8_t proto;
        uint8_t flags;
        uint32_t vport;  // the dynamic rules' answer
        int opened;      // the connection's mark
        int verdict;
        int asks;        // virtual-port lookups
    } rows[] = {
        {"TCP SYN with a virtual port", 6, 0x02, 7, 0, 0, 1},
        {"TCP SYN without one", 6, 0x02, 0, 1, 1, 1},
        {"TCP ACK, connection opened by a dynamic rule", 6, 0x10, 7, 1, 0, 0},
        {"TCP ACK, other connection", 6, 0x10, 7, 0, 1, 0},
        {"UDP without connection data, virtual port", 17, 0, 9, -1, 0, 1},
        {"UDP with connection data, opened", 17, 0, 9, 1, 0, 0},
        {"UDP with connection data, not opened", 17, 0, 9, 0, 1, 0},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.what);
        g_vport = r.vport;
        g_opened = r.opened;
        g_vport_asks = 0;
        core_pkt cp;
        if (r.proto == 6) // denied by rule 11
            build(cp, {"", false, 6, "198.18.1.5", "198.18.0.1", 1234, 80, r.flags, false, 0, 0, 0, 0}, &dev, conf);
        else // misses the allow rule 12: note 123
            build(cp, {"", false, 17, "198.18.3.5", "198.18.0.1", 1000, 9, 0, false, 0, 0, 0, 0}, &dev, conf);
        cp.log_flags = CORE_LOG_RESCUED;
        g_records.clear();
        EXPECT_EQ(packet_filter(&cp), r.verdict);
        EXPECT_EQ(g_vport_asks, r.asks);
        EXPECT_EQ(cp.vport, r.asks ? r.vport : 0u);
        bool rescued = r.verdict == 0;
        EXPECT_EQ(g_records.empty(), rescued);
        EXPECT_EQ(bool(cp.log_flags & (CORE_LOG_VERDICT | CORE_LOG_RESCUED)), !rescued);
    }
}

} // namespace

namespace {

// Rules written without a frame type: incoming TCP port 23 denied, everything outgoing denied.
const char* kAnyFrameXml = R"(<?xml version="1.0"?>
<fset>
 <SystemSetting name="agentPort" value="4118"/>
 <InterfaceConfig interface="0"/>
 <PacketEngine>
  <PacketFilter type="1" id="70" protocol="6" filterAction="2" packetDirection="1"><DestInfo ports="23"/></PacketFilter>
  <PacketFilter type="1" id="71" filterAction="2" packetDirection="2"/>
 </PacketEngine>
</fset>
)";

TEST_F(PacketRules, RulesWithoutFrameTypeKeepTheirIpConditions)
{
    if (!install(kAnyFrameXml))
        GTEST_SKIP() << "qvc did not compile the configuration";
    const qvx_config_header* conf = qva_get_filter_config(&cfg);
    struct row {
        const char* what;
        bool out;
        uint8_t proto; // 0: an ARP frame
        uint16_t dport;
        uint16_t icmp_type;
        uint32_t event; // 0: passed without record
    } rows[] = {
        {"TCP to the port", false, 6, 23, 0, 70},
        {"UDP to the port", false, 17, 23, 0, 0},
        {"TCP to another port", false, 6, 24, 0, 0},
        {"ARP against a rule with IP conditions", false, 0, 0, 0, 0},
        {"any ICMP against a rule without conditions", true, 1, 0, 8, 71},
        {"ARP against a rule without conditions", true, 0, 0, 0, 71},
        {"UDP against a rule without conditions", true, 17, 53, 0, 71},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.what);
        core_pkt cp;
        uint8_t proto = r.proto ? r.proto : 17;
        uint16_t sport = proto == 1 ? r.icmp_type : 1000;
        build(cp, {"", r.out, proto, "198.18.0.5", "198.18.0.6", sport, r.dport, 0x10, false, 0, 0, 0, 0}, &dev, conf);
        if (!r.proto) {
            cp.__parsed.net_hdr_type = 0x0806;
            cp.__parsed.trans_hdr_type = 0;
            cp.__parsed.trans_hdr_len = 0;
        }
        g_records.clear();
        EXPECT_EQ(packet_filter(&cp), r.event ? 1 : 0);
        ASSERT_EQ(g_records.size(), r.event ? 1u : 0u);
        if (r.event) {
            qva_log_entry_s rec;
            std::memcpy(&rec, g_records[0].data(), sizeof rec);
            EXPECT_EQ(rec.event_id.get(), r.event);
        }
    }
}

} // namespace

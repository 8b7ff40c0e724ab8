// Text dumps of hand-built module records, against golden texts.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "agent/comm/gf_dump.h"
#include "common/byteorder.h"
#include "common/qva_blacklist.h"
#include "common/qva_conntrack.h"
#include "common/qva_stats.h"

namespace {

using qv::store_be16;
using qv::store_be32;
using qv::store_be64;

struct Printer {
    std::string text;
    gf_dump_s p{tosprintf, &text};
};

// A statistics record with the given counts; values are set per CPU block and word.
std::vector<uint8_t> Stats(unsigned counters, unsigned cpus)
{
    std::vector<uint8_t> r(QVA_STATS_HEADER_SIZE + 8 * size_t(GF_DUMP_STATS_BLOCK) * (cpus ? cpus : 1));
    store_be32(r.data(), 9);
    store_be32(r.data() + 12, 5505);
    store_be16(r.data() + 112, uint16_t(counters));
    store_be16(r.data() + 114, QVA_STATS_POOLS);
    store_be16(r.data() + 116, uint16_t(cpus));
    return r;
}

void SetWord(std::vector<uint8_t>& r, unsigned cpu, unsigned word, uint64_t v)
{
    store_be64(r.data() + QVA_STATS_HEADER_SIZE + 8 * (size_t(cpu) * GF_DUMP_STATS_BLOCK + word), v);
}

TEST(GfDump, StatisticsEdgeCases)
{
    {
        Printer pr;
        auto r = Stats(0, 1);
        SetWord(r, 0, 0, 99);
        gf_dump_pcpu_stats(&pr.p, r.data(), nullptr);
        EXPECT_EQ(pr.text, "stats (1x0)\n");
    }
    // Sums over both CPU blocks; with a prefix the names lose it.
    auto r = Stats(2, 2);
    SetWord(r, 0, 0, 5);
    SetWord(r, 1, 0, 7);
    SetWord(r, 1, 1, 1);
    Printer all, prefixed, other;
    gf_dump_pcpu_stats(&all.p, r.data(), nullptr);
    EXPECT_EQ(all.text, "stats (2x2)\n"
                        "  payload: pkt_filtered:                              12\n"
                        "  payload: pkt_modified:                               1\n");
    gf_dump_pcpu_stats(&prefixed.p, r.data(), "payload");
    EXPECT_EQ(prefixed.text, "'payload' stats\n"
                             "  pkt_filtered:                                       12\n"
                             "  pkt_modified:                                        1\n");
    gf_dump_pcpu_stats(&other.p, r.data(), "conn");
    EXPECT_EQ(other.text, "'conn' stats\n");
}

TEST(GfDump, MemoryStatisticsShowADashForSizeZero)
{
    auto r = Stats(QVA_STATS_COUNTERS, 1);
    store_be64(r.data() + 16, 64); // allocator 0: 64-byte buffers
    SetWord(r, 0, qva_stats_pool_word(0, 0), 10);
    SetWord(r, 0, qva_stats_pool_word(0, 1), 640);
    SetWord(r, 0, qva_stats_pool_word(0, 2), 3);
    SetWord(r, 0, qva_stats_pool_word(1, 0), 2);
    SetWord(r, 0, qva_stats_pool_word(1, 2), 1);
    Printer pr;
    gf_dump_memory_stats(&pr.p, r.data());
    EXPECT_EQ(pr.text,
              "memory stats:\n  name                     total bytes  bytes/buf    buffers   total buffers\n"
              "  -------------------- --------------- ---------- ---------- ---------------\n"
              "  generic                          640         64          3              10\n"
              "  log_field                          0          -          1               2\n"
              "  packet                             0          -          0               0\n"
              "  reassembly                         0          -          0               0\n"
              "  tcp_conn                           0          -          0               0\n"
              "  udp_conn                           0          -          0               0\n"
              "  icmp_conn                          0          -          0               0\n"
              "  trace                              0          -          0               0\n"
              "  transition                         0          -          0               0\n"
              "  tcpv6_conn                         0          -          0               0\n"
              "  udpv6_conn                         0          -          0               0\n"
              "  -------------------- --------------- ---------- ---------- ---------------\n"
              "  TOTAL                            640          -          4              12\n");
    // The whole statistics dump: one line per counter between its header and the memory part.
    Printer whole;
    gf_dump_stats(&whole.p, r.data());
    EXPECT_EQ(whole.text.rfind("stats (1x166)\n", 0), 0u);
    size_t counters = 0;
    for (size_t at = 0; (at = whole.text.find("\n  ", at)) != std::string::npos && at < whole.text.find("memory");
         at++)
        counters++;
    EXPECT_EQ(counters, 166u);
    EXPECT_NE(whole.text.find("  conn: hostent_free: "), std::string::npos);
}

TEST(GfDump, StatNamesAreComplete)
{
    for (int i = 0; i < GF_DUMP_STAT_NAMES; i++) {
        ASSERT_NE(qva_stat_names[i], nullptr) << i;
        EXPECT_NE(std::strstr(qva_stat_names[i], ": "), nullptr) << qva_stat_names[i];
    }
    EXPECT_STREQ(qva_stat_names[36], "payload: checksum_swverify");
    EXPECT_STREQ(qva_stat_names[96], "visor: pkt_in");
    EXPECT_STREQ(qva_stat_names[163], "core: pkt_platform_pkt_invalid");
}

void PutEntry(uint8_t* e, uint32_t frame, uint8_t proto, uint32_t state, uint32_t idle, uint32_t list,
              const std::vector<uint8_t>& local, uint16_t lport, const std::vector<uint8_t>& remote, uint16_t rport)
{
    std::memcpy(e, local.data(), local.size());
    std::memcpy(e + 16, remote.data(), remote.size());
    store_be32(e + 32, idle);
    store_be32(e + 36, frame);
    store_be32(e + 40, state);
    store_be32(e + 44, list);
    store_be16(e + 48, lport);
    store_be16(e + 50, rport);
    e[52] = proto;
}

TEST(GfDump, ConnectionListWithAnEmptyUdpBlock)
{
    std::vector<uint8_t> list(16 + 16 + 2 * 56);
    store_be16(list.data(), 3);
    list[12] = 17;
    uint8_t* tcp = list.data() + 16;
    store_be16(tcp, 3);
    store_be16(tcp + 4, 2);
    tcp[12] = 6;
    PutEntry(tcp + 16, 0x0800, 6, 5, 42, 1, {198, 18, 0, 1}, 22, {198, 18, 0, 2}, 40000);
    PutEntry(tcp + 16 + 56, 0x86DD, 17, 0x1f, 0, 0x12, {0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}, 53,
             {0xfe, 0x80, 0, 0, 0, 0, 0, 0, 0x02, 0x00, 0x5e, 0xff, 0xfe, 0x00, 0x53, 0x01}, 5353);
    Printer pr;
    gf_dump_all_conn_track(&pr.p, list.data());
    EXPECT_EQ(pr.text,
              "\nTCP Connection Track: 2 entries, 0 missed entries.\n"
              "IPV4 TCP  --> State=[ 5] Idle=   42 secs listId= 1 loc=[198.18.0.1:22] --> rem=[198.18.0.2:40000]\n"
              "IPV6 UDP  --> State=[1f] Idle=    0 secs listId=12 loc=[2001:db8:0:0:0:0:0:1:53] --> "
              "rem=[fe80:0:0:0:200:5eff:fe00:5301:5353]\n");
    Printer none;
    gf_dump_all_conn_track(&none.p, nullptr);
    EXPECT_EQ(none.text, "");
}

TEST(GfDump, Durations)
{
    const struct {
        uint64_t usec;
        const char* text;
    } cases[] = {
        {90061500000ull, "1d1h1m1.500s"},
        {0, "0.000s"},
        {1500000, "1.500s"},
        {uint64_t(366) * 86400 * 1000000 + 2000, "1y1d0.002s"},
        {1ull << 63, "now"},
    };
    for (const auto& c : cases) {
        char buf[128];
        EXPECT_STREQ(pretty_microsec(c.usec, buf), c.text) << c.usec;
    }
}

TEST(GfDump, ConnectionStates)
{
    std::vector<uint8_t> s(QVA_CONN_STATES_SIZE);
    store_be32(s.data(), 0x8000);
    store_be32(s.data() + 4, 0xC000);
    store_be32(s.data() + 8, 0x10000);
    store_be32(s.data() + 12, 0x4000);
    store_be32(s.data() + 16, 2);
    uint8_t* closed = s.data() + 24 + 32;
    store_be32(closed, 3);
    store_be64(closed + 8, 90061500000ull);
    store_be64(closed + 16, 1500000);
    store_be32(closed + 24, 0x8000);
    store_be32(s.data() + 504, 1);
    uint8_t* udp = s.data() + 512;
    store_be32(udp, 1);
    store_be64(udp + 8, 2000);
    store_be64(udp + 16, 2000);
    store_be32(udp + 24, 0x10000);
    Printer pr;
    gf_dump_conn_states(&pr.p, s.data());
    EXPECT_EQ(pr.text, "TCP  threshold: 0.500\nUDP  threshold: 0.750\nICMP threshold: 1.000\nMEM  threshold: 0.250\n\n"
                       "-------------- TCP ---\nUNKNOWN:         0    \n"
                       "CLOSED:          3     - 050.00% - 1d1h1m1.500s - 1.500s\n\n"
                       "-------------- UDP ---\nESTABLISHED:     1     - 100.00% - 0.002s\n\n"
                       "-------------- ICMP ---\n\n");
}

TEST(GfDump, ConnectionCounts)
{
    const struct {
        uint32_t kind, key, count;
        const char* text;
    } cases[] = {
        {0, 0x0100007F, 4, " Local IP: 127 . 0 . 0 . 1 \r\n Count: 4\n"},
        {2, 0x0200A8C0, 1, " Remote IP: 192 . 168 . 0 . 2 \r\n Count: 1\n"},
        {1, 443, 2, " Local Port: 443 \r\n Count: 2\n"},
        {3, 53, 9, " Remote Port: 53 \r\n Count: 9\n"},
        {4, 0, 1, " Direction: Unknown \r\n Count: 1\n"},
        {4, 1, 1, " Direction: Outgoing \r\n Count: 1\n"},
        {4, 7, 1, " Direction: Incoming \r\n Count: 1\n"},
        {5, 5, 3, " State: Established \r\n Count: 3\n"},
        {6, 12, 3, " State: Expired \r\n Count: 3\n"},
        {6, 13, 3, ""},
        {7, 1, 1, ""},
    };
    for (const auto& c : cases) {
        uint8_t rec[16];
        store_be32(rec, c.kind);
        store_be32(rec + 4, 1);
        store_be32(rec + 8, c.key);
        store_be32(rec + 12, c.count);
        Printer pr;
        gf_dump_conn_counts(&pr.p, rec);
        EXPECT_EQ(pr.text, c.text) << c.kind << " " << c.key;
    }
}

TEST(GfDump, Blacklist)
{
    std::vector<uint8_t> empty(QVA_BLACKLIST_HDR_SIZE);
    store_be32(empty.data() + 24, 4);
    store_be32(empty.data() + 28, 16);
    Printer e;
    gf_dump_blacklist(&e.p, empty.data());
    EXPECT_EQ(e.text, "\nQVA_BLACKLIST_IPv4 count=0 size=4\n    Empty blacklist\n"
                      "\nQVA_BLACKLIST_IPv6 count=0 size=16\n    Empty blacklist\n");

    std::vector<uint8_t> two(QVA_BLACKLIST_HDR_SIZE + 8 + 16);
    store_be32(two.data() + 4, 8);   // IPv6 entries after the two IPv4 ones
    store_be32(two.data() + 12, 2);
    store_be32(two.data() + 16, 1);
    store_be32(two.data() + 24, 4);
    store_be32(two.data() + 28, 16);
    const uint8_t v4[] = {198, 18, 0, 2, 10, 0, 0, 255};
    const uint8_t v6[] = {0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xab, 0xcd};
    std::memcpy(two.data() + 40, v4, sizeof v4);
    std::memcpy(two.data() + 48, v6, sizeof v6);
    Printer t;
    gf_dump_blacklist(&t.p, two.data());
    EXPECT_EQ(t.text, "\nQVA_BLACKLIST_IPv4 count=2 size=4\n    [0] 198.18.0.2\n    [1] 10.0.0.255\n"
                      "\nQVA_BLACKLIST_IPv6 count=1 size=16\n    [0] 2001:db8:0:0:0:0:0:abcd\n");
}

TEST(GfDump, Version)
{
    const uint32_t v[4] = {9, 0, 0, 5505};
    Printer pr;
    gf_dump_version(&pr.p, v);
    EXPECT_EQ(pr.text, "QVA driver version: 9.0.0.5505\n");
}

TEST(GfDump, LongLinesAreCut)
{
    Printer pr;
    std::string big(3000, 'x');
    tosprintf(&pr.p, "%s", big.c_str());
    EXPECT_EQ(pr.text.size(), 1023u);
}

TEST(FilterVariables, Lookups)
{
    const struct {
        const char* name;
        uint32_t id;
    } cases[] = {
        {"MSEC_TIMEOUT_ACKSTORM", 63}, {"timeoutAckStorm", 63},     {"timeoutAckstorm", 63},
        {"IPV4_TUNNEL_FILTERING", 76}, {"ipv4tunnel", 76},          {"ipv6tunnel", 77},
        {"IPV6_TUNNEL_FILTERING", 77}, {"TimeoutFragment", 0xFFFFFFFF}, {"timeoutFragment", 0},
        {"standbyDestIp", 60},         {"QVA_VAR_EXCLUSIVE_NIC_MASK", 97}, {"", 0xFFFFFFFF},
    };
    for (const auto& c : cases)
        EXPECT_EQ(gf_lookup_filter_variable(c.name), c.id) << c.name;
    EXPECT_EQ(gf_lookup_filter_variable(nullptr), 0xFFFFFFFFu);
}

TEST(FilterVariables, OneRecord)
{
    const int yes = 1;
    const struct {
        bool present;
        qva_filter_variable_s var;
        const void* report;
        const char* text;
    } cases[] = {
        {true, {17, 10000}, nullptr,
         "PERIODIC_CLEANUP_MSECS         ( timeoutConnCleanup            ) = 10000\n"},
        {true, {63, 1000}, nullptr, "MSEC_TIMEOUT_ACKSTORM          ( timeoutAckStorm               ) = 1000\n"},
        // The standby pulse's key words are never printed.
        {true, {56, 0x12345678}, nullptr, "standbySecret1_hi              ( standbySecret1_hi             ) = (secret)\n"},
        {true, {59, 0x7abcdef0}, &yes, "standbySecret2_lo              ( standbySecret2_lo             ) = (secret)\n"},
        {true, {60, 42}, nullptr, "standbyDestIp                  ( standbyDestIp                 ) = 42\n"},
        {true, {26, 5}, nullptr, ""},
        {true, {26, 5}, &yes, "Unknown Index                  ( 26                            ) = 5\n"},
        {true, {98, 1}, nullptr, ""},
        {true, {98, 1}, &yes, "Unknown Index                  ( 98                            ) = 1\n"},
        {false, {}, &yes, "Unknown Index                  ( 0                             ) = 0\n"},
        {false, {}, nullptr, ""},
    };
    for (const auto& c : cases) {
        Printer pr;
        gf_dump_filter_variable(&pr.p, c.present ? &c.var : nullptr, c.report);
        EXPECT_EQ(pr.text, c.text) << c.var.id;
    }
}

size_t Lines(const std::string& text)
{
    size_t n = 0;
    for (char ch : text)
        n += ch == '\n';
    return n;
}

TEST(FilterVariables, ArraysAndTheList)
{
    Printer null;
    gf_dump_global_variables(&null.p, nullptr, nullptr);
    EXPECT_EQ(null.text, "null globalvariable\n");

    std::vector<uint32_t> vars(1 + GF_DUMP_VARIABLES, 7);
    const int yes = 1;
    for (uint32_t count : {0u, 98u, 200u}) {
        vars[0] = count;
        Printer pr;
        gf_dump_global_variables(&pr.p, vars.data(), &yes);
        std::string head = "Global Variables: " + std::to_string(count) + " ( dumping 98 ) \n";
        EXPECT_EQ(pr.text.rfind(head, 0), 0u);
        EXPECT_EQ(Lines(pr.text), 1u + 98u) << count;
    }
    vars[0] = 3;
    Printer three;
    gf_dump_global_variables(&three.p, vars.data(), nullptr);
    EXPECT_EQ(Lines(three.text), 1u + 3u);
    vars[0] = 0;
    Printer quiet; // without reportUnknown id 26 prints nothing
    gf_dump_global_variables(&quiet.p, vars.data(), nullptr);
    EXPECT_EQ(Lines(quiet.text), 1u + 97u);

    Printer list;
    gf_dump_filter_variable_list(&list.p);
    EXPECT_EQ(Lines(list.text), 1u + 98u);
    EXPECT_NE(list.text.find("\nIPV6_TUNNEL_FILTERING          ipv6tunnel\n"), std::string::npos);
}

}  // namespace

// Packets the module sends: TCP control segments built from parsed packets, the per-protocol
// checksum completion, the TCP option parser and user injection (ioctl 50), with frames made by
// scapy and what leaves the module checked by tshark.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <unistd.h>
#include <vector>

#include "common/byteorder.h"
#include "common/qva_ioctl.h"
#include "driver/core/core_common.h"
#include "driver/core/core_dom.h"
#include "driver/core/core_inject.h"
#include "driver/core/core_neti.h"
#include "driver/core/core_pkt.h"
#include "driver/core/core_stats.h"
#include "driver/core/core_tunnel.h"
#include "driver/platform/gf_platform.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Frames built by scapy, one per expression (a single interpreter start); empty without scapy.
std::vector<Bytes> scapy(const std::vector<std::string>& exprs)
{
    char path[] = "/tmp/inject-scapy.XXXXXX";
    int fd = mkstemp(path);
    if (fd < 0)
        return {};
    close(fd);
    {
        std::ofstream o(path);
        o << "from scapy.all import *\n";
        for (const std::string& e : exprs)
            o << "print(raw(" << e << ").hex())\n";
    }
    std::string cmd = std::string("/usr/bin/python3 ") + path + " 2>/dev/null";
    std::vector<Bytes> out;
    if (FILE* p = popen(cmd.c_str(), "r")) {
        static char line[1 << 17];
        while (fgets(line, sizeof line, p)) {
            Bytes b;
            for (size_t i = 0; line[i] && line[i + 1] && line[i] != '\n'; i += 2)
                b.push_back(uint8_t(std::stoul(std::string(line + i, 2), nullptr, 16)));
            out.push_back(std::move(b));
        }
        pclose(p);
    }
    unlink(path);
    if (out.size() != exprs.size())
        out.clear();
    return out;
}

// tshark's reading of frames (linktype 1 Ethernet, 101 raw IP) with every checksum verified: one
// line of the given fields per frame.
std::vector<std::string> tshark(const std::vector<Bytes>& frames, uint32_t linktype, const std::string& fields)
{
    char path[] = "/tmp/inject-pcap.XXXXXX";
    int fd = mkstemp(path);
    if (fd < 0)
        return {};
    close(fd);
    {
        std::ofstream o(path, std::ios::binary);
        uint32_t gh[6] = {0xa1b2c3d4, 0x00040002, 0, 0, 65535, linktype};
        o.write(reinterpret_cast<const char*>(gh), 24);
        for (const Bytes& f : frames) {
            uint32_t rh[4] = {1, 0, uint32_t(f.size()), uint32_t(f.size())};
            o.write(reinterpret_cast<const char*>(rh), 16);
            o.write(reinterpret_cast<const char*>(f.data()), std::streamsize(f.size()));
        }
    }
    std::string cmd = std::string("tshark -r ") + path +
                      " -o ip.check_checksum:TRUE -o tcp.check_checksum:TRUE -o udp.check_checksum:TRUE"
                      " -T fields -E separator=, " + fields + " 2>/dev/null";
    std::vector<std::string> lines;
    if (FILE* p = popen(cmd.c_str(), "r")) {
        char line[1024];
        while (fgets(line, sizeof line, p)) {
            std::string s(line);
            if (!s.empty() && s.back() == '\n')
                s.pop_back();
            lines.push_back(s);
        }
        pclose(p);
    }
    unlink(path);
    return lines;
}

bool have_tshark()
{
    return system("command -v tshark >/dev/null 2>&1") == 0;
}

const uint8_t kOwnMac[6] = {2, 0, 0, 0, 0, 2};

struct Sent {
    int mode;
    Bytes frame;
    uint32_t link_len;
};
std::vector<Sent> g_sent;
qvx_config_header g_hdr;
qvx_table_rec g_table;
qvx_interface_config g_ifc; // the default row: no stateful inspection
std::function<void(core_pkt*)> g_on_parse;

const qvx_config_header* config_of(core_dom*) { return &g_hdr; }

void late_init(gf_pkt*, core_pkt* cp)
{
    if (g_on_parse)
        g_on_parse(cp);
}

// The module over a stand-in stack that keeps what is injected; one interface, row 1.
struct Inject : ::testing::Test {
    gf_neti_stack saved{};
    gf_dev* dev = nullptr;

    void SetUp() override
    {
        saved = gf_neti_stack_g;
        g_sent.clear();
        std::memset(static_cast<void*>(&g_hdr), 0, sizeof g_hdr);
        g_hdr.settings[QVA_SET_FIREWALL] = 1;
        g_table = {};
        g_ifc = {};
        g_ifc.kind = QVX_IFCONFIG_KIND;
        g_table.vec[QVX_TV_INTERFACES].ptr.set(&g_ifc);
        g_table.vec[QVX_TV_INTERFACES].count = 1;
        g_hdr.table.set(&g_table);
        core_pkt_services_g = {config_of, nullptr, nullptr, nullptr};
        gf_neti_stack_g = {};
        gf_neti_stack_g.get_ifname = [](uint64_t, char* n, uint32_t s) {
            std::snprintf(n, s, "qvt0");
            return 0;
        };
        gf_neti_stack_g.get_linkaddr = [](uint64_t, uint8_t* a, uint32_t* l) {
            std::memcpy(a, kOwnMac, 6);
            *l = 6;
            return 0;
        };
        gf_neti_stack_g.inject = [](uint64_t, int mode, const uint8_t* f, uint32_t ll, uint32_t len, uint32_t) {
            g_sent.push_back({mode, Bytes(f, f + ll + len), ll});
            return 0;
        };
        ASSERT_EQ(gf_common_init(), 0);
        ASSERT_EQ(qva_neti_init(), 0);
        dev = gf_dev_find_or_add(7);
        ASSERT_TRUE(dev && dev->id == 1);
    }
    void TearDown() override
    {
        g_on_parse = nullptr;
        qva_neti_exit();
        gf_common_exit();
        gf_neti_stack_g = saved;
        core_pkt_services_g = {};
    }

    // Runs fn on the packet path's parse of the frame; false when the parse did not get there.
    bool with_parsed(const Bytes& frame, int dir, const std::function<void(core_pkt*)>& fn)
    {
        gf_pkt* p = nullptr;
        if (fake_pkt_new_from_buffer(&p, frame.data(), uint32_t(frame.size()), dev->id, dir, 0) != 0)
            return false;
        p->ops.late_init = late_init;
        bool ran = false;
        g_on_parse = [&](core_pkt* cp) {
            ran = true;
            fn(cp);
        };
        core_pkt_hook(p, dev, dir, 0);
        g_on_parse = nullptr;
        fake_pkt_delete(p);
        return ran;
    }

    // An injection request: head and frame.
    static Bytes request(uint32_t flags, uint32_t dev_id, const Bytes& frame)
    {
        Bytes in(12 + frame.size());
        qv::store_be32(in.data(), flags);
        qv::store_be32(in.data() + 4, dev_id);
        qv::store_be32(in.data() + 8, uint32_t(frame.size()));
        std::memcpy(in.data() + 12, frame.data(), frame.size());
        return in;
    }
};

// The software TCP checksum of a parsed segment equals scapy's, over IPv4 and IPv6, for payloads
// of every length around the eight-byte steps of the sum (odd ones too), with options, and for a
// full-sized segment; a segment whose checksum scapy was told to spoil differs.
TEST_F(Inject, SoftwareTcpChecksumAgreesWithScapy)
{
    std::vector<std::string> exprs;
    const char* l3[] = {"IP(src='198.18.0.9',dst='198.18.0.2')", "IPv6(src='2001:db8::9',dst='2001:db8::2')"};
    const int lens[] = {0, 1, 2, 7, 8, 9, 15, 16, 17, 31, 33, 1447, 1448};
    for (const char* ip : l3)
        for (int n : lens)
            exprs.push_back(std::string("Ether(src='02:00:00:00:00:09',dst='02:00:00:00:00:02')/") + ip +
                            "/TCP(sport=40000,dport=80,flags='PA',seq=7,ack=9,options=[('Timestamp',(5,6))])/"
                            "Raw(bytes((i * 37 + 11) % 256 for i in range(" + std::to_string(n) + ")))");
    exprs.push_back("Ether(src='02:00:00:00:00:09',dst='02:00:00:00:00:02')/IP(src='198.18.0.9',dst='198.18.0.2')/"
                    "TCP(sport=40000,dport=80,flags='PA',chksum=0x1234)/Raw(b'x' * 21)");
    auto f = scapy(exprs);
    if (f.empty())
        GTEST_SKIP() << "no scapy under /usr/bin/python3";
    ASSERT_EQ(f.size(), exprs.size());
    for (size_t i = 0; i < f.size(); ++i) {
        SCOPED_TRACE(exprs[i]);
        uint16_t got = 0, want = 1;
        ASSERT_TRUE(with_parsed(f[i], 0, [&](core_pkt* cp) {
            want = qv::load_be16(cp->__cache.trans.ip_transport + 16);
            got = core_pkt_tcp_swcksum(cp);
        }));
        EXPECT_EQ(got == want, i + 1 < f.size()) << std::hex << got << " " << want;
    }
}

TEST_F(Inject, ControlSegmentsFromAParsedSegment)
{
    auto f = scapy({
        "Ether(src='02:00:00:00:00:09',dst='02:00:00:00:00:02')/IP(src='198.18.0.9',dst='198.18.0.2',ttl=3)/"
        "TCP(sport=40000,dport=23,flags='S',seq=1000)",
        "Ether(src='02:00:00:00:00:09',dst='02:00:00:00:00:02')/IPv6(src='2001:db8::9',dst='2001:db8::2')/"
        "TCP(sport=40000,dport=23,flags='S',seq=1000)",
        "Ether(src='02:00:00:00:00:09',dst='02:00:00:00:00:02')/IP(src='198.18.0.9',dst='198.18.0.2')/UDP()",
    });
    if (f.empty())
        GTEST_SKIP() << "no scapy under /usr/bin/python3";
    if (!have_tshark())
        GTEST_SKIP() << "no tshark";
    const uint8_t mss[4] = {2, 4, 5, 0xb4};
    struct row {
        const char* what;
        int frame, dir, reply;
        const uint8_t* opts;
        uint32_t optlen;
        int rc, mode; // mode of the stack's injection: 3 out through the interface, 1 in
        const char* want;
    } rows[] = {
        {"reset answering an incoming SYN", 0, 0, 1, nullptr, 0, 0, 3,
         "02:00:00:00:00:09,02:00:00:00:00:02,198.18.0.2,198.18.0.9,23,40000,1,128,20,1,1,1,1001"},
        {"four option bytes: data offset 6", 0, 0, 1, mss, 4, 0, 3,
         "02:00:00:00:00:09,02:00:00:00:00:02,198.18.0.2,198.18.0.9,23,40000,1,128,24,1,1,1,1001"},
        {"same direction as an incoming segment goes in", 0, 0, 0, nullptr, 0, 0, 1,
         "02:00:00:00:00:09,02:00:00:00:00:09,198.18.0.9,198.18.0.2,40000,23,1,128,20,1,1,1,1001"},
        {"same direction as an outgoing segment goes out", 0, 1, 0, nullptr, 0, 0, 3,
         "02:00:00:00:00:02,02:00:00:00:00:09,198.18.0.9,198.18.0.2,40000,23,1,128,20,1,1,1,1001"},
        {"reply to an outgoing segment goes in", 0, 1, 1, nullptr, 0, 0, 1, nullptr},
        {"IPv6 reset answering an incoming SYN", 1, 0, 1, nullptr, 0, 0, 3, nullptr},
        {"option bytes not in words", 0, 0, 1, mss, 3, GF_ERR_INVAL, 0, nullptr},
        {"not a TCP segment", 2, 0, 1, nullptr, 0, GF_ERR_INVAL, 0, nullptr},
    };
    std::vector<Bytes> sent, sent6;
    std::vector<std::string> want;
    for (const row& r : rows) {
        g_sent.clear();
        int rc = 1;
        ASSERT_TRUE(with_parsed(f[size_t(r.frame)], r.dir, [&](core_pkt* cp) {
            rc = gf_pkt_send_tcp_ctl(cp, nullptr, 0, 1001, 0, 0x14, r.opts, r.optlen, r.reply);
        })) << r.what;
        EXPECT_EQ(rc, r.rc) << r.what;
        ASSERT_EQ(g_sent.size(), r.rc == 0 ? 1u : 0u) << r.what;
        if (r.rc == 0) {
            EXPECT_EQ(g_sent[0].mode, r.mode) << r.what;
            EXPECT_EQ(g_sent[0].frame.size(), 14 + (r.frame == 1 ? 60 : 40) + r.optlen) << r.what;
            if (r.frame == 1)
                sent6.push_back(g_sent[0].frame);
            if (r.want) {
                sent.push_back(g_sent[0].frame);
                want.push_back(r.want);
            }
        }
    }
    // The IPv6 reset as tshark reads it: addresses swapped, its checksum good.
    EXPECT_EQ(tshark(sent6, 1,
                     "-e ipv6.src -e ipv6.dst -e ipv6.plen -e tcp.srcport -e tcp.dstport -e tcp.flags.reset "
                     "-e tcp.checksum.status -e tcp.ack_raw"),
              std::vector<std::string>{"2001:db8::2,2001:db8::9,20,23,40000,1,1,1001"});
    EXPECT_EQ(tshark(sent, 1,
                     "-e eth.dst -e eth.src -e ip.src -e ip.dst -e tcp.srcport -e tcp.dstport -e ip.flags.df "
                     "-e ip.ttl -e tcp.hdr_len -e tcp.flags.reset -e ip.checksum.status -e tcp.checksum.status "
                     "-e tcp.ack_raw"),
              want);
}

TEST_F(Inject, ControlSegmentInsideTunnelsCarriesEveryOuterHeader)
{
    // GRE over IPv4 carrying IPv4 in IPv4 carrying the SYN.
    auto f = scapy({"Ether(src='02:00:00:00:00:09',dst='02:00:00:00:00:02')/"
                    "IP(src='198.18.5.9',dst='198.18.5.2',id=7)/GRE(proto=0x0800)/"
                    "IP(src='198.18.6.9',dst='198.18.6.2',id=8)/IP(src='198.18.7.9',dst='198.18.7.2',id=9)/"
                    "TCP(sport=40000,dport=23,flags='S',seq=1000)/('x'*20)"});
    if (f.empty())
        GTEST_SKIP() << "no scapy under /usr/bin/python3";
    if (!have_tshark())
        GTEST_SKIP() << "no tshark";
    // Each level as the tunnel stage hands it on: a tunnel object over the packet that carries it.
    const uint16_t inner_off[2] = {24, 20};
    int rc = 1;
    std::function<void(core_pkt*, int)> level = [&](core_pkt* outer, int depth) {
        if (depth == 2) {
            rc = gf_pkt_send_tcp_ctl(outer, nullptr, 0, 1001, 0, 0x14, nullptr, 0, 1);
            return;
        }
        tr_pkt t{};
        t.pkt.ops = tr_pkt_ops;
        t.outer = outer;
        t.depth = uint32_t(depth + 1);
        t.inner_off = inner_off[depth];
        t.inner_type = 0x0800;
        t.inner_len = outer->__parsed.frame_payload_len - inner_off[depth];
        std::memcpy(t.link, outer->__cache.link, 12);
        qv::store_be16(t.link + 12, 0x0800);
        auto saved = g_on_parse;
        g_on_parse = [&](core_pkt* inner) { level(inner, depth + 1); };
        t.pkt.ops.late_init = late_init;
        core_pkt_hook(&t.pkt, dev, 0, 0);
        g_on_parse = saved;
    };
    ASSERT_TRUE(with_parsed(f[0], 0, [&](core_pkt* cp) { level(cp, 0); }));
    ASSERT_EQ(rc, 0);
    ASSERT_EQ(g_sent.size(), 1u);
    EXPECT_EQ(g_sent[0].link_len, 14u + 24 + 20);
    EXPECT_EQ(g_sent[0].mode, 3);
    EXPECT_EQ(tshark({g_sent[0].frame}, 1,
                     "-E separator=# -e eth.dst -e ip.src -e ip.dst -e ip.len -e ip.checksum.status -e gre.proto "
                     "-e tcp.srcport -e tcp.dstport -e tcp.checksum.status"),
              (std::vector<std::string>{"02:00:00:00:00:09#198.18.5.2,198.18.6.2,198.18.7.2#"
                                        "198.18.5.9,198.18.6.9,198.18.7.9#84,60,40#1,1,1#0x0800#23#40000#1"}));
}

TEST_F(Inject, EveryProtocolCompletesItsChecksums)
{
    // Checksums deliberately wrong; the injection functions fill them in place.
    auto f = scapy({
        "IP(src='198.18.0.1',dst='198.18.0.2',chksum=1)/TCP(sport=1,dport=2,chksum=1,options=[('MSS',1460)])/'abc'",
        "IP(src='198.18.0.1',dst='198.18.0.2',chksum=1)/UDP(sport=1,dport=2,chksum=1)/'abcde'",
        "IP(src='198.18.0.1',dst='198.18.0.2',chksum=1)/ICMP(chksum=1)/'abcde'",
        "IP(src='198.18.0.1',dst='198.18.0.2',chksum=1,proto=47)/'abcd'",
        "IPv6(src='2001:db8::1',dst='2001:db8::2')/TCP(sport=1,dport=2,chksum=1)/'abc'",
        "IPv6(src='2001:db8::1',dst='2001:db8::2')/UDP(sport=1,dport=2,chksum=1)/'abcde'",
        "IPv6(src='2001:db8::1',dst='2001:db8::2')/ICMPv6EchoRequest(cksum=1)/'abcde'",
    });
    if (f.empty())
        GTEST_SKIP() << "no scapy under /usr/bin/python3";
    if (!have_tshark())
        GTEST_SKIP() << "no tshark";
    struct row {
        core_inject_fn* fn;
        uint32_t net, trans; // header lengths; the rest is data
        int rc;
    } rows[] = {
        {core_inject_tcp_pkt, 20, 24, 0},      {core_inject_udp_pkt, 20, 8, 0},
        {core_inject_icmp_pkt, 20, 13, 0},     {core_inject_ip_pkt, 20, 0, 0},
        {core_inject_tcp6_pkt, 40, 20, 0},     {core_inject_udp6_pkt, 40, 8, 0},
        {core_inject_icmp6_pkt, 40, 13, 0},
    };
    const uint8_t eth[14] = {2, 0, 0, 0, 0, 9, 2, 0, 0, 0, 0, 2, 8, 0};
    for (size_t i = 0; i < std::size(rows); i++) {
        Bytes& b = f[i];
        const row& r = rows[i];
        uint8_t* net = b.data();
        uint8_t* trans = net + r.net;
        uint32_t dlen = uint32_t(b.size()) - r.net - r.trans;
        EXPECT_EQ(r.fn(&core_dom_sdh_object, 1, 1, eth, 14, net, r.net, trans, r.trans, trans + r.trans, dlen), r.rc)
            << i;
    }
    ASSERT_EQ(g_sent.size(), 7u);
    for (size_t i = 0; i < 7; i++)
        EXPECT_EQ(Bytes(g_sent[i].frame.begin() + 14, g_sent[i].frame.end()), f[i]) << i;
    EXPECT_EQ(tshark(f, 101,
                     "-e ip.checksum.status -e tcp.checksum.status -e udp.checksum.status -e icmp.checksum.status "
                     "-e icmpv6.checksum.status"),
              (std::vector<std::string>{"1,1,,,", "1,,1,,", "1,,,1,", "1,,,,", ",1,,,", ",,1,,", ",,,,1"}));
    // The same through the whole-packet completion other stages use.
    const size_t sum_at[3] = {20 + 16, 20 + 6, 20 + 2};
    for (size_t i = 0; i < 3; i++) {
        f[i][10] = f[i][11] = f[i][sum_at[i]] = 0x55;
        EXPECT_EQ(core_ipv4_complete(f[i].data(), uint32_t(f[i].size())), 0);
    }
    EXPECT_EQ(tshark({f[0], f[1], f[2]}, 101, "-e ip.checksum.status -e tcp.checksum.status -e udp.checksum.status"),
              (std::vector<std::string>{"1,1,", "1,,1", "1,,"}));
    // The plain sum other stages use for headers they patch.
    uint16_t good = qv::load_be16(f[0].data() + 10);
    f[0][10] = f[0][11] = 0;
    EXPECT_EQ(core_inet_csum(f[0].data(), 20, 0), good);
    uint8_t nothing[4] = {};
    EXPECT_EQ(core_inject_tcp_pkt(&core_dom_sdh_object, 1, 1, eth, 14, f[0].data(), 20, nullptr, 0, nothing, 0),
              GF_ERR_INVAL);
    EXPECT_EQ(core_inject_tcp_pkt(&core_dom_sdh_object, 1, 1, eth, 14, f[0].data(), 20, f[0].data() + 20, 20,
                                  nothing, 0),
              GF_ERR_BAD_TCP)
        << "options beyond the header given";
}

TEST_F(Inject, TcpOptionsInOrderUntilTheAreaEnds)
{
    // Ethernet, IPv4 and a TCP header whose option area holds `opts`.
    auto frame = [](const Bytes& opts) {
        Bytes f(14 + 20 + 20 + opts.size() + 4);
        f[12] = 8;
        uint8_t* ip = f.data() + 14;
        ip[0] = 0x45;
        qv::store_be16(ip + 2, uint16_t(f.size() - 14));
        ip[8] = 64;
        ip[9] = 6;
        ip[12] = ip[16] = 198;
        ip[13] = ip[17] = 18;
        ip[15] = 1;
        ip[19] = 2;
        uint8_t* t = ip + 20;
        t[12] = uint8_t((5 + opts.size() / 4) << 4);
        t[13] = 2;
        if (!opts.empty())
            std::memcpy(t + 20, opts.data(), opts.size());
        return f;
    };
    struct row {
        Bytes opts;
        const char* want; // kind:value hex, in order
    } rows[] = {
        {{2, 4, 5, 0xb4, 1, 3, 3, 7}, "2:05b4 3:07"},
        {{1, 1, 8, 10, 0, 0, 0, 1, 0, 0, 0, 2}, "8:0000000100000002"},
        {{4, 2, 0, 2, 4, 5, 0xb4, 0}, "4:"},                  // end of options, nothing after
        {{2, 4, 5, 0xb4, 3, 9, 1, 0}, "2:05b4"},              // window scale claims more than remains
        {{1, 1, 1, 5}, ""},                                   // no room for a length byte
        {{4, 1, 0, 0}, ""},                                   // length below 2
        {{}, ""},
    };
    for (const row& r : rows) {
        std::string got;
        ASSERT_TRUE(with_parsed(frame(r.opts), 0, [&](core_pkt* cp) {
            core_tcp_opt_parser op;
            ASSERT_EQ(core_pkt_tcp_opt_parser_start(&op, cp), 0);
            const uint8_t* v;
            uint32_t n;
            for (int k; (k = core_pkt_tcp_opt_parser_next(&op, &v, &n)) != 0;) {
                char b[8];
                std::snprintf(b, sizeof b, "%s%d:", got.empty() ? "" : " ", k);
                got += b;
                for (uint32_t i = 0; i < n; i++) {
                    std::snprintf(b, sizeof b, "%02x", v[i]);
                    got += b;
                }
            }
            core_pkt_tcp_opt_parser_end(&op, cp);
        }));
        EXPECT_EQ(got, r.want);
    }
    // One option by kind, clipped to the buffer.
    ASSERT_TRUE(with_parsed(frame({2, 4, 5, 0xb4, 8, 10, 0, 0, 0, 1, 0, 0, 0, 2, 1, 0}), 0, [](core_pkt* cp) {
        uint8_t buf[4] = {};
        EXPECT_EQ(core_tcp_option_parse(cp, 2, buf, 4), 2);
        EXPECT_EQ(qv::load_be16(buf), 1460);
        EXPECT_EQ(core_tcp_option_parse(cp, 8, buf, 4), 4);
        EXPECT_EQ(qv::load_be32(buf), 1u);
        EXPECT_EQ(core_tcp_option_parse(cp, 3, buf, 4), GF_ERR_UNAVAIL);
    }));
    ASSERT_TRUE(with_parsed(frame({}), 0, [](core_pkt* cp) {
        uint8_t buf[4];
        EXPECT_EQ(core_tcp_option_parse(cp, 2, buf, 4), GF_ERR_UNAVAIL);
    }));
}

TEST_F(Inject, UserFramesFilteredAndSent)
{
    auto f = scapy({
        // 0: passes (no packet rule, no stateful inspection)
        "Ether(src='02:00:00:00:00:09',dst='02:00:00:00:00:02')/IP(src='198.18.0.9',dst='198.18.0.2',chksum=1)/"
        "UDP(sport=5,dport=9,chksum=1)/'hello'",
        // 1: dropped by the parse: the IPv4 total length runs beyond the frame
        "Ether()/IP(src='198.18.0.9',dst='198.18.0.2',len=400)/UDP()/'x'",
        // 2: 802.1Q
        "Ether(src='02:00:00:00:00:09',dst='02:00:00:00:00:02')/Dot1Q(vlan=5)/"
        "IP(src='198.18.0.9',dst='198.18.0.2',chksum=1)/UDP(sport=5,dport=9,chksum=1)/'hello'",
        // 3: TCP with the frame's padding after the datagram
        "Ether(src='02:00:00:00:00:09',dst='02:00:00:00:00:02')/IP(src='198.18.0.9',dst='198.18.0.2',chksum=1)/"
        "TCP(sport=5,dport=9,flags='S',chksum=1)",
        "Ether()/ARP()",
        "Ether()/IP(dst='198.18.0.2')/TCP(dataofs=4)",
        "Ether()/IPv6(dst='2001:db8::2')/UDP()",
        "Ether(src='02:00:00:00:00:09',dst='02:00:00:00:00:02')/IP(src='198.18.0.9',dst='198.18.0.2')/"
        "ICMP(chksum=1)/'ping'",
        "Ether(type=0x86dd)/(b'\\x60' * 30)",
    });
    if (f.empty())
        GTEST_SKIP() << "no scapy under /usr/bin/python3";
    if (!have_tshark())
        GTEST_SKIP() << "no tshark";
    struct row {
        const char* what;
        uint32_t flags, dev;
        int frame;
        int32_t in_cut;   // bytes of the request withheld from the input length
        uint32_t out_len;
        int rc;
        int64_t out;      // -2: nothing written
        int mode;         // 0: nothing sent
    } rows[] = {
        {"device 33", 0, 33, 0, 0, 4, GF_ERR_INVAL, -2, 0},
        {"frame beyond the input", 0, 1, 0, 1, 4, GF_ERR_INVAL, -2, 0},
        {"filter without room for the verdict", 2, 1, 0, 0, 3, GF_ERR_NOSPACE, -2, 0},
        {"filter only, dropped", 6, 1, 1, 0, 4, 0, 1, 0},
        {"filter, dropped", 2, 1, 1, 0, 4, GF_ERR_SELFTEST_DROP, 1, 0},
        {"filter only, passed", 6, 1, 0, 0, 4, 0, 0, 0},
        {"filter and send out", 3, 1, 0, 0, 4, 0, 0, 3},
        {"filter on a device not in the table", 2, 5, 0, 0, 4, GF_ERR_NO_DEVICE, GF_ERR_NO_DEVICE, 0},
        {"802.1Q out", 1, 1, 2, 0, 4, 0, -2, 3},
        {"TCP in, padding left behind", 0, 1, 3, 0, 4, 0, -2, 1},
        {"ICMP out", 1, 1, 7, 0, 4, 0, -2, 3},
        {"ARP", 1, 1, 4, 0, 4, GF_ERR_BAD_ETH, -2, 0},
        {"data offset 4", 1, 1, 5, 0, 4, GF_ERR_BAD_TCP, -2, 0},
        {"IPv6", 1, 1, 6, 0, 4, 0, -2, 3},
        {"IPv6 header cut short", 1, 1, 8, 0, 4, GF_ERR_HDR_SUM, -2, 0},
    };
    f[3].insert(f[3].end(), 6, 0xAA); // the frame's padding after the datagram
    std::vector<Bytes> out_frames;
    for (const row& r : rows) {
        g_sent.clear();
        Bytes in = request(r.flags, r.dev, f[size_t(r.frame)]);
        uint8_t out[4] = {0xEE, 0xEE, 0xEE, 0xEE};
        uint32_t produced = 0;
        int rc = qva_inject_user_pkt(&core_dom_sdh_object, in.data(), uint32_t(in.size()) - uint32_t(r.in_cut),
                                     QVA_COPY_KERNEL, out, r.out_len, QVA_COPY_KERNEL, &produced);
        EXPECT_EQ(rc, r.rc) << r.what;
        if (r.out == -2) {
            EXPECT_EQ(qv::load_be32(out), 0xEEEEEEEEu) << r.what;
        } else {
            EXPECT_EQ(int32_t(qv::load_be32(out)), r.out) << r.what;
            EXPECT_EQ(produced, 4u) << r.what;
        }
        ASSERT_EQ(g_sent.size(), r.mode ? 1u : 0u) << r.what;
        if (r.mode) {
            EXPECT_EQ(g_sent[0].mode, r.mode) << r.what;
            out_frames.push_back(g_sent[0].frame);
        }
    }
    ASSERT_EQ(out_frames.size(), 5u);
    // The tagged frame keeps its whole link header.
    EXPECT_EQ(Bytes(out_frames[1].begin(), out_frames[1].begin() + 18), Bytes(f[2].begin(), f[2].begin() + 18));
    EXPECT_EQ(out_frames[2].size(), 14u + 40) << "padding is not sent as data";
    EXPECT_EQ(tshark(out_frames, 1,
                     "-e vlan.id -e ip.checksum.status -e tcp.checksum.status -e udp.checksum.status "
                     "-e icmp.checksum.status -e ipv6.dst"),
              (std::vector<std::string>{",1,,1,,", "5,1,,1,,", ",1,1,,,", ",1,,,1,", ",,,1,,2001:db8::2"}));
}

// A packet is judged by its device's interface row, else by the default row 0; a configuration
// without any row to judge by drops it and counts it, never lets it through unjudged.
TEST_F(Inject, PacketWithoutInterfaceRowIsDropped)
{
    Bytes frame(14 + 28 + 4, 0);
    frame[12] = 0x08;
    frame[14] = 0x45;
    qv::store_be16(frame.data() + 16, 32);
    frame[22] = 64;
    frame[23] = 17;
    const uint8_t addrs[8] = {198, 18, 0, 9, 198, 18, 0, 2};
    std::memcpy(frame.data() + 26, addrs, 8);
    qv::store_be16(frame.data() + 34, 5);
    qv::store_be16(frame.data() + 36, 9);
    qv::store_be16(frame.data() + 38, 12);
    auto verdict = [&] {
        Bytes in = request(6, 1, frame);
        uint8_t out[4] = {};
        uint32_t produced = 0;
        EXPECT_EQ(qva_inject_user_pkt(&core_dom_sdh_object, in.data(), uint32_t(in.size()), QVA_COPY_KERNEL, out, 4,
                                      QVA_COPY_KERNEL, &produced),
                  0);
        return int32_t(qv::load_be32(out));
    };
    auto dropped = [] {
        qva_stats_s rec{};
        rec.hdr = qva_stats_request(0);
        EXPECT_EQ(qva_accum_cpu_stats(nullptr, &rec), 0);
        return rec.sum[CORE_STAT_NO_IFCONFIG].get();
    };
    uint64_t before = dropped();
    EXPECT_EQ(verdict(), 0) << "device 1 beyond the table: the default row";
    qvx_interface_config rows[2]{};
    rows[0].kind = QVX_IFCONFIG_KIND;
    g_table.vec[QVX_TV_INTERFACES].ptr.set(rows);
    g_table.vec[QVX_TV_INTERFACES].count = 2;
    EXPECT_EQ(verdict(), 0) << "device 1's row is no interface configuration: the default row";
    EXPECT_EQ(dropped(), before);
    rows[0].kind = 0;
    EXPECT_EQ(verdict(), 1) << "no row at all";
    g_table.vec[QVX_TV_INTERFACES].count = 0;
    EXPECT_EQ(verdict(), 1) << "an empty table";
    EXPECT_EQ(dropped(), before + 2);
}

TEST(InjectHead, RequestHeadAgainstTheBytesGiven)
{
    struct row {
        uint32_t dev, n, in_len;
        int rc;
    } rows[] = {
        {1, 60, 72, 0},
        {32, 60, 100, 0},
        {33, 60, 72, GF_ERR_INVAL},
        {1, 61, 72, GF_ERR_INVAL},          // frame longer than the input
        {1, 0xFFFFFFF8u, 72, GF_ERR_INVAL}, // length that would wrap
        {1, 0, 72, GF_ERR_INVAL},
        {1, 70000, 70012, GF_ERR_INVAL},    // beyond any frame
        {1, 4, 11, GF_ERR_INVAL},           // head itself cut short
    };
    for (const row& r : rows) {
        std::vector<uint8_t> in(r.in_len < 12 ? 12 : r.in_len);
        qv::store_be32(in.data() + 4, r.dev);
        qv::store_be32(in.data() + 8, r.n);
        uint32_t n = 0;
        EXPECT_EQ(qva_inject_check_head(in.data(), r.in_len, &n), r.rc) << r.dev << " " << r.n << " " << r.in_len;
    }
}

} // namespace

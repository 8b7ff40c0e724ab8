// TCP control segments checked by tshark, and the checks of an injection request's head and frame.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <unistd.h>
#include <vector>

#include "common/byteorder.h"
#include "driver/core/core_inject.h"
#include "driver/platform/gf_platform.h"

namespace {

std::vector<uint8_t> scapy(const std::string& expr)
{
    std::string cmd = "/usr/bin/python3 -c 'from scapy.all import *; print(raw(" + expr + ").hex())' 2>/dev/null";
    std::vector<uint8_t> b;
    FILE* p = popen(cmd.c_str(), "r");
    if (!p)
        return b;
    char line[8192] = {};
    if (fgets(line, sizeof line, p)) {
        std::string h(line);
        for (size_t i = 0; i + 1 < h.size() && h[i] != '\n'; i += 2)
            b.push_back(uint8_t(std::stoul(h.substr(i, 2), nullptr, 16)));
    }
    pclose(p);
    return b;
}

std::string tshark_fields(const std::vector<uint8_t>& ip, const std::string& fields)
{
    char path[] = "/tmp/inject.XXXXXX";
    int fd = mkstemp(path);
    if (fd < 0)
        return "";
    close(fd);
    {
        std::ofstream o(path, std::ios::binary);
        uint32_t gh[6] = {0xa1b2c3d4, 0x00040002, 0, 0, 65535, 101};
        o.write(reinterpret_cast<const char*>(gh), 24);
        uint32_t rh[4] = {1, 0, uint32_t(ip.size()), uint32_t(ip.size())};
        o.write(reinterpret_cast<const char*>(rh), 16);
        o.write(reinterpret_cast<const char*>(ip.data()), std::streamsize(ip.size()));
    }
    std::string cmd = std::string("tshark -r ") + path +
                      " -o ip.check_checksum:TRUE -o tcp.check_checksum:TRUE -T fields -E separator=, " + fields +
                      " 2>/dev/null";
    FILE* p = popen(cmd.c_str(), "r");
    char line[512] = {};
    if (p) {
        if (!fgets(line, sizeof line, p))
            line[0] = 0;
        pclose(p);
    }
    unlink(path);
    return line;
}

TEST(Inject, ResetReplyPassesTshark)
{
    auto syn = scapy("IP(src=\"198.18.0.1\",dst=\"198.18.0.2\",ttl=3)/TCP(sport=40000,dport=23,flags=\"S\",seq=1000)");
    if (syn.empty())
        GTEST_SKIP() << "no scapy under /usr/bin/python3";
    const uint8_t mss[4] = {2, 4, 5, 0xb4};
    struct row {
        bool reply;
        const uint8_t* opts;
        uint32_t optlen;
        const char* want;
    } rows[] = {
        {true, nullptr, 0, "198.18.0.2,198.18.0.1,23,40000,1,128,20,1,1,1,1001\n"},
        {true, mss, 4, "198.18.0.2,198.18.0.1,23,40000,1,128,24,1,1,1,1001\n"},
        {false, nullptr, 0, "198.18.0.1,198.18.0.2,40000,23,1,128,20,1,1,1,1001\n"},
    };
    for (const row& r : rows) {
        std::vector<uint8_t> out(80);
        int n = core_tcp_ctl_v4(syn.data(), uint32_t(syn.size()), r.reply, 0, 1001, 0, 0x14, r.opts, r.optlen,
                                out.data(), uint32_t(out.size()));
        ASSERT_EQ(n, int(40 + r.optlen));
        out.resize(size_t(n));
        EXPECT_EQ(tshark_fields(out, "-e ip.src -e ip.dst -e tcp.srcport -e tcp.dstport -e ip.flags.df -e ip.ttl "
                                     "-e tcp.hdr_len -e tcp.flags.reset -e ip.checksum.status "
                                     "-e tcp.checksum.status -e tcp.ack_raw"),
                  r.want);
    }
    std::vector<uint8_t> small(39);
    EXPECT_EQ(core_tcp_ctl_v4(syn.data(), uint32_t(syn.size()), true, 0, 0, 0, 4, nullptr, 0, small.data(), 39),
              GF_ERR_NOSPACE);
    EXPECT_EQ(core_tcp_ctl_v4(syn.data(), uint32_t(syn.size()), true, 0, 0, 0, 4, mss, 3, small.data(), 80),
              GF_ERR_INVAL);
}

TEST(Inject, RequestHeadAgainstTheBytesGiven)
{
    struct row {
        uint32_t dev, n, in_len;
        int rc;
    } rows[] = {
        {1, 60, 72, 0},
        {32, 60, 100, 0},
        {33, 60, 72, GF_ERR_INVAL},
        {1, 61, 72, GF_ERR_INVAL},        // frame longer than the input
        {1, 0xFFFFFFF8u, 72, GF_ERR_INVAL}, // length that would wrap
        {1, 0, 72, GF_ERR_INVAL},
        {1, 70000, 70012, GF_ERR_INVAL},   // beyond any frame
        {1, 4, 11, GF_ERR_INVAL},          // head itself cut short
    };
    for (const row& r : rows) {
        std::vector<uint8_t> in(r.in_len < 12 ? 12 : r.in_len);
        qv::store_be32(in.data() + 4, r.dev);
        qv::store_be32(in.data() + 8, r.n);
        uint32_t n = 0;
        EXPECT_EQ(qva_inject_check_head(in.data(), r.in_len, &n), r.rc) << r.dev << " " << r.n << " " << r.in_len;
    }
}

TEST(Inject, FrameHeadersByProtocol)
{
    struct row {
        const char* expr;
        int rc;
        uint32_t link, l4;
    } rows[] = {
        {"Ether()/IP(dst=\"198.18.0.2\")/TCP(options=[(\"MSS\",1460)])/\"abc\"", 0, 14, 24},
        {"Ether()/Dot1Q(vlan=5)/IP(dst=\"198.18.0.2\")/UDP()/\"abc\"", 0, 18, 8},
        {"Ether()/IPv6(dst=\"2001:db8::2\")/ICMPv6EchoRequest()", 0, 14, 8},
        {"Ether()/IP(dst=\"198.18.0.2\")/ICMP()/\"abcd\"", 0, 14, 12},
        {"Ether()/ARP()", GF_ERR_BAD_ETH, 14, 0},
        {"Ether(type=0x800)/IPv6()", GF_ERR_BAD_IP, 14, 0},
        {"Ether()/IP(dst=\"198.18.0.2\")/TCP(dataofs=4)", GF_ERR_BAD_TCP, 14, 0},
        {"Ether()/IP(dst=\"198.18.0.2\",proto=17)/b\"abc\"", GF_ERR_HDR_SUM, 14, 8},
    };
    for (const row& r : rows) {
        auto f = scapy(r.expr);
        if (f.empty())
            GTEST_SKIP() << "no scapy under /usr/bin/python3";
        inject_frame fr;
        EXPECT_EQ(qva_inject_parse(f.data(), uint32_t(f.size()), &fr), r.rc) << r.expr;
        if (r.rc == 0) {
            EXPECT_EQ(fr.link_len, r.link) << r.expr;
            EXPECT_EQ(fr.l4_len, r.l4) << r.expr;
        }
    }
}

} // namespace

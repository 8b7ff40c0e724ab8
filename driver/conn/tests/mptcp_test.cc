// MPTCP on the handshake of an inspected connection, through the stack hooks: MP_CAPABLE is
// overwritten with no-operation options in the packet that goes on, a SYN that joins a subflow is
// refused, and uninspected ports keep both. tshark reads the frames that leave the hook: the checksum
// must be good (1 in its reading), the MPTCP option gone and every other option as it was.
#include <unistd.h>

#include <cstdio>

#include "driver/conn/tests/conn_fixture.h"

namespace conn_test {
namespace {

// 7600: connections the peer opens, inspected; 443 (outbound): connections this host opens,
// inspected; 7601 and 8443: no connection type.
const char* kXml = R"(<?xml version="1.0"?>
<fset>
 <SystemSetting name="agentPort" value="4118"/>
 <SystemSetting name="firewallEnabled" value="true"/>
 <SystemSetting name="TIMEOUTCOLDSTART" value="0"/>
 <SystemSetting name="TIMEOUTESTAB" value="600000"/>
 <InterfaceConfig interface="0" EnableTCPStatefulInspection="true" EnableTCPStatefulLogging="true"/>
 <conType ctype="31" tcp="1" port="7600" inbound="1" name="in-tcp"/>
 <conType ctype="32" tcp="1" port="443" inbound="0" name="out-tcp"/>
 <filter id="3931" ctype="31" name="word-in" log="drop">
  <fwd pat="FORBIDDEN">drop "word-in"</fwd>
 </filter>
 <filter id="3932" ctype="32" name="word-out" log="drop">
  <bwd pat="FORBIDDEN">drop "word-out"</bwd>
 </filter>
</fset>
)";

struct Mptcp : ConnFixture {
    std::string xml() const override { return kXml; }
};

// MSS, SACK permitted, timestamps, window scale, as Linux sends them on a SYN, then `mptcp`.
bytes syn_frame(bool out, uint8_t flags, uint16_t lport, uint16_t rport, const bytes& mptcp)
{
    bytes opt = {2, 4, 0x05, 0xb4, 4, 2, 8, 10, 0, 0, 0, 1, 0, 0, 0, 0, 1, 3, 3, 7};
    opt.insert(opt.end(), mptcp.begin(), mptcp.end());
    while (opt.size() % 4)
        opt.push_back(0);
    bytes t(20);
    qv::store_be16(t.data(), out ? lport : rport);
    qv::store_be16(t.data() + 2, out ? rport : lport);
    qv::store_be32(t.data() + 4, out ? 9000 : 7000);
    qv::store_be32(t.data() + 8, (flags & ACK) ? (out ? 7001 : 9001) : 0);
    t[12] = uint8_t((5 + opt.size() / 4) << 4);
    t[13] = flags;
    qv::store_be16(t.data() + 14, 64240);
    t.insert(t.end(), opt.begin(), opt.end());
    bytes f = ipv4_frame(out, 6, t);
    gf_set_tcp_full_xsum(f.data() + 14, f.data() + 34, nullptr, 0);
    return f;
}

const bytes kCapable = {30, 4, 0x01, 0x81};                                        // MP_CAPABLE v1, SYN
const bytes kCapableAck = {30, 12, 0x01, 0x81, 1, 2, 3, 4, 5, 6, 7, 8};            // with a key: SYN+ACK
const bytes kJoin = {30, 12, 0x10, 0x01, 0xde, 0xad, 0xbe, 0xef, 1, 2, 3, 4};       // MP_JOIN, SYN
const bytes kTwo = {30, 4, 0x01, 0x81, 1, 30, 8, 0x20, 0, 0, 0, 0, 1};             // MP_CAPABLE and a DSS

struct judged {
    int verdict;
    bool rewritten;
    bytes frame; // as it leaves the hook
};

// split: the header is handed over in two blocks cut at that offset of the frame (0: one block).
judged through(bool out, const bytes& frame, bool csum_partial = false, uint32_t split = 0)
{
    judged j{0, false, frame};
    gf_mblk mb[2]{};
    uint8_t* b = j.frame.data();
    uint32_t n = uint32_t(j.frame.size());
    uint32_t cut = split ? split : n;
    mb[0] = {split ? &mb[1] : nullptr, b, b + cut, b, b + cut, GF_M_DATA};
    mb[1] = {nullptr, b, b + n, b + cut, b + n, GF_M_DATA};
    gf_hook_data hd{};
    hd.in_phy = kPhy;
    hd.out_phy = kPhy;
    hd.mp = &mb[0];
    hd.net_hdr = b + 14;
    hd.csum_partial = csum_partial;
    j.verdict = out ? qva_neti_hook_out(&hd) : qva_neti_hook_in(&hd);
    j.rewritten = hd.rewritten != 0;
    return j;
}

// tshark's reading of one frame: "checksum-status mptcp-subtypes mss wscale tsval".
std::string tshark(const bytes& frame)
{
    char path[] = "/tmp/mptcp_test_XXXXXX";
    int fd = mkstemp(path);
    if (fd < 0)
        return "no file";
    // A pcap file of the host's byte order, as its magic number tells.
    const uint32_t head[6] = {0xa1b2c3d4, 2 | 4u << 16, 0, 0, 65535, 1};
    const uint32_t rec[4] = {0, 0, uint32_t(frame.size()), uint32_t(frame.size())};
    bool ok = write(fd, head, sizeof head) == ssize_t(sizeof head) && write(fd, rec, sizeof rec) == ssize_t(sizeof rec) &&
              write(fd, frame.data(), frame.size()) == ssize_t(frame.size());
    close(fd);
    std::string out;
    if (ok) {
        std::string cmd = std::string("tshark -r ") + path +
                          " -o tcp.check_checksum:TRUE -T fields -E separator=' ' -E occurrence=a -E aggregator=,"
                          " -e tcp.checksum.status -e tcp.options.mptcp.subtype -e tcp.options.mss_val"
                          " -e tcp.options.wscale.shift -e tcp.options.timestamp.tsval 2>/dev/null";
        if (FILE* f = popen(cmd.c_str(), "r")) {
            char buf[512];
            while (fgets(buf, sizeof buf, f))
                out += buf;
            pclose(f);
        }
    }
    unlink(path);
    while (!out.empty() && out.back() == '\n')
        out.pop_back();
    return out;
}

bool have_tshark()
{
    return std::system("tshark -v >/dev/null 2>&1") == 0;
}

TEST_F(Mptcp, HandshakeOfAnInspectedConnectionLosesMptcp)
{
    if (!have_tshark())
        GTEST_SKIP() << "needs tshark";
    end_coldstart();
    // Frames as they are sent: tshark reads them as MPTCP with good checksums.
    ASSERT_EQ(tshark(syn_frame(false, SYN, 7600, 50000, kCapable)), "1 0 1460 7 1");
    ASSERT_EQ(tshark(syn_frame(false, SYN, 7600, 50000, kJoin)), "1 1 1460 7 1");
    struct row {
        const char* what;
        bool out;
        uint8_t flags;
        uint16_t lport, rport;
        bytes mptcp;
        bool csum_partial;
        int verdict;
        const char* after; // tshark's reading of what leaves the hook; null: unchanged
    };
    const row rows[] = {
        {"the peer's SYN to an inspected port", false, SYN, 7600, 50001, kCapable, false, 0, "1  1460 7 1"},
        {"its SYN+ACK from this host, still with the option", true, SYN | ACK, 7600, 50001, kCapableAck, false, 0,
         "1  1460 7 1"},
        {"the peer's SYN sent again", false, SYN, 7600, 50001, kCapable, false, 0, "1  1460 7 1"},
        {"two MPTCP options on one SYN", false, SYN, 7600, 50002, kTwo, false, 0, "1  1460 7 1"},
        {"this host's SYN to an inspected server, checksum left to the stack", true, SYN, 40001, 443, kCapable,
         true, 0, "1  1460 7 1"},
        {"the peer's SYN+ACK to it, with the option", false, SYN | ACK, 40001, 443, kCapableAck, false, 0,
         "1  1460 7 1"},
        {"the peer's SYN to an uninspected port", false, SYN, 7601, 50003, kCapable, false, 0, nullptr},
        {"this host's SYN to an uninspected server", true, SYN, 40002, 8443, kCapable, false, 0, nullptr},
        {"a join to an uninspected port", false, SYN, 7601, 50004, kJoin, false, 0, nullptr},
        {"a join to an inspected port", false, SYN, 7600, 50005, kJoin, false, -1, nullptr},
        {"this host's join to an inspected server", true, SYN, 40003, 443, kJoin, false, -1, nullptr},
    };
    int64_t stripped = stat(CONN_STAT_MPTCP_STRIPPED), refused = stat(CONN_STAT_MPTCP_REFUSED);
    int64_t want_stripped = stripped, want_refused = refused;
    for (const row& r : rows) {
        SCOPED_TRACE(r.what);
        bytes f = syn_frame(r.out, r.flags, r.lport, r.rport, r.mptcp);
        if (r.csum_partial) {
            // The stack's partial sum: the pseudo-header alone, the rest is summed after the hook.
            qv::store_be16(f.data() + 34 + 16, 0x1234);
        }
        judged j = through(r.out, f, r.csum_partial);
        EXPECT_EQ(j.verdict, r.verdict);
        if (r.verdict != 0) {
            want_refused++;
            continue;
        }
        if (!r.after) {
            EXPECT_FALSE(j.rewritten);
            EXPECT_EQ(j.frame, f);
            continue;
        }
        want_stripped++;
        EXPECT_TRUE(j.rewritten);
        EXPECT_EQ(j.frame.size(), f.size());
        EXPECT_EQ(tshark(j.frame), r.after);
    }
    EXPECT_EQ(stat(CONN_STAT_MPTCP_STRIPPED), want_stripped);
    EXPECT_EQ(stat(CONN_STAT_MPTCP_REFUSED), want_refused);
    // No entry for the refused joins.
    EXPECT_EQ(state_of(tcp_key(7600, 50005)), -1);
    EXPECT_EQ(state_of(tcp_key(40003, 443)), -1);
}

TEST_F(Mptcp, AHeaderThatCannotBeChangedWholeIsRefused)
{
    end_coldstart();
    bytes f = syn_frame(false, SYN, 7600, 50010, kCapable);
    // The blocks cut the option area: the packet cannot be changed in place.
    judged j = through(false, f, false, 14 + 20 + 30);
    EXPECT_EQ(j.verdict, -1);
    EXPECT_FALSE(j.rewritten);
    EXPECT_EQ(j.frame, f);
    // The client's next SYN without the option opens the connection.
    EXPECT_EQ(through(false, syn_frame(false, SYN, 7600, 50010, {}), false, 14 + 20 + 30).verdict, 0);
}

TEST_F(Mptcp, AWrongChecksumStaysWrong)
{
    if (!have_tshark())
        GTEST_SKIP() << "needs tshark";
    end_coldstart();
    // This host's SYN: no checksum check on the way out, so the wrong one reaches the change.
    bytes f = syn_frame(true, SYN, 40020, 443, kCapable);
    f[34 + 16] ^= 0x5a;
    ASSERT_EQ(tshark(f).substr(0, 2), "0 ");
    judged j = through(true, f);
    ASSERT_EQ(j.verdict, 0);
    EXPECT_EQ(tshark(j.frame), "0  1460 7 1");
}

} // namespace
} // namespace conn_test

// IP reassembly over fragment sets built by scapy: ordering, duplicates, every overlap mode against
// each placement, streaming hand-over, the head limit and the time-out sweep with its ICMP message
// (checked by tshark).
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "common/byteorder.h"

using qv::load_be16;
#include "driver/core/core_ipreasm.h"
#include "driver/platform/gf_platform.h"

namespace {

using bytes = std::vector<uint8_t>;

std::string g_dir;

// The folder of fragment sets goes when the test program ends.
struct CasesDirRemover {
    ~CasesDirRemover()
    {
        if (!g_dir.empty())
            std::filesystem::remove_all(g_dir);
    }
} g_dir_remover;

// Fragment sets are written once per run by the scapy script beside this file.
bool make_cases()
{
    if (!g_dir.empty())
        return true;
    char tmpl[] = "/tmp/ipreasm.XXXXXX";
    const char* src = std::getenv("QV_SOURCE_DIR");
    if (!src || !mkdtemp(tmpl))
        return false;
    std::string cmd = std::string("/usr/bin/python3 ") + src + "/driver/core/tests/ipfrag_cases.py " + tmpl +
                      " >/dev/null 2>&1";
    if (std::system(cmd.c_str()) != 0) {
        std::filesystem::remove_all(tmpl);
        return false;
    }
    g_dir = tmpl;
    return true;
}

std::vector<bytes> read_pcap(const std::string& name)
{
    std::ifstream in(g_dir + "/" + name + ".pcap", std::ios::binary);
    bytes all((std::istreambuf_iterator<char>(in)), {});
    std::vector<bytes> pkts;
    for (size_t at = 24; at + 16 <= all.size();) {
        uint32_t n;
        std::memcpy(&n, all.data() + at + 8, 4);
        pkts.emplace_back(all.begin() + at + 16, all.begin() + at + 16 + n);
        at += 16 + n;
    }
    return pkts;
}

struct Reasm : ::testing::Test {
    ir_state st{};
    ir_counters c{};
    ir_settings s{64, 30000, 1, false, true, 0, 0, 0}; // no bound on the stack's time unless a test sets one
    uint64_t now = 1700000000ull * 1000000;
    bool deny = false; // the verdict feed gives each pass

    void SetUp() override
    {
        if (!make_cases())
            GTEST_SKIP() << "no scapy under /usr/bin/python3";
        ASSERT_EQ(ir_state_init(&st), 0);
    }
    void TearDown() override { ir_state_exit(&st); }

    // Runs one fragment; a hand-over is read through the view and completed, its data appended.
    int feed(const bytes& ip, bytes* seen, int* passes = nullptr)
    {
        ir_fragment f{};
        f.family = 4;
        f.proto = ip[9];
        f.id = load_be16(ip.data() + 4);
        f.src = ip.data() + 12;
        f.dst = ip.data() + 16;
        uint16_t fo = load_be16(ip.data() + 6);
        f.offset = (fo & 0x1FFF) * 8u;
        f.more = fo & 0x2000;
        f.ip_hdr = ip.data();
        f.ip_hlen = (ip[0] & 15) * 4u;
        f.payload = ip.data() + f.ip_hlen;
        f.payload_len = uint32_t(ip.size()) - f.ip_hlen;
        f.l4_len = f.offset == 0 ? 8 : 0;
        f.arrival = {uint32_t(now / 1000000), uint32_t(now % 1000000)};
        now += 1000;
        ir_head* h = nullptr;
        int rc = ir_process(&st, s, &c, f, &h);
        if (h) {
            EXPECT_EQ(ir_view_read_start(h), 0);
            const uint8_t* p;
            uint32_t n;
            int piece = 0;
            uint32_t total = 0;
            while (ir_view_read(h, &p, &n) == 0) {
                if (piece >= 2 && seen)
                    seen->insert(seen->end(), p, p + n);
                if (piece == 0) {
                    EXPECT_EQ(load_be16(p + 2), ir_view_length(h));
                }
                total += n;
                piece++;
            }
            EXPECT_EQ(total, ir_view_length(h));
            ir_view_read_end(h);
            ir_complete(h, deny);
            if (passes)
                (*passes)++;
        }
        return rc;
    }

    // One IPv6 fragment, [off, off + len) of body (its transport header of 8 bytes first), between
    // fd00::1 and fd00::2; the head handed over, if any.
    ir_head* feed6(const bytes& body, uint32_t id, uint8_t nh, uint32_t off, uint32_t len, bool more)
    {
        ir_head* h = nullptr;
        EXPECT_EQ(piece6(body, id, nh, off, len, more, &h), 0);
        return h;
    }
    // The same with its result.
    int piece6(const bytes& body, uint32_t id, uint8_t nh, uint32_t off, uint32_t len, bool more, ir_head** out)
    {
        static const uint8_t ip6[40] = {0x60, 0, 0, 0, 0, 0, 44, 64, 0xfd, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
                                        0,    0, 0, 1, 0xfd, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 2};
        static const uint8_t link[14] = {2, 0, 0, 0, 0, 1, 2, 0, 0, 0, 0, 2, 0x86, 0xdd};
        ir_fragment f{};
        f.family = 6;
        f.proto = nh;
        f.id = id;
        f.src = ip6 + 8;
        f.dst = ip6 + 24;
        f.offset = off;
        f.more = more;
        f.ip_hdr = ip6;
        f.ip_hlen = 40;
        f.payload = body.data() + off;
        f.payload_len = len;
        f.l4_len = off == 0 ? 8 : 0;
        f.link = link;
        f.ethertype = 0x86DD;
        f.device = device;
        f.arrival = {uint32_t(now / 1000000), uint32_t(now % 1000000)};
        return ir_process(&st, s, &c, f, out);
    }
    int32_t device = 1; // the interface piece6 and piece4 come in on

    // One IPv4 UDP fragment, [off, off + len) of body (its transport header of 8 bytes first), from
    // 198.18.0.src to 198.18.0.1.
    int piece4(const bytes& body, uint8_t src, uint16_t id, uint32_t off, uint32_t len, bool more, ir_head** out)
    {
        uint8_t ip4[20] = {0x45, 0, 0, 0, 0, 0, 0, 0, 64, 17, 0, 0, 198, 18, 0, src, 198, 18, 0, 1};
        static const uint8_t link[14] = {2, 0, 0, 0, 0, 1, 2, 0, 0, 0, 0, 2, 0x08, 0x00};
        ir_fragment f{};
        f.family = 4;
        f.proto = 17;
        f.id = id;
        f.src = ip4 + 12;
        f.dst = ip4 + 16;
        f.offset = off;
        f.more = more;
        f.ip_hdr = ip4;
        f.ip_hlen = 20;
        f.payload = body.data() + off;
        f.payload_len = len;
        f.l4_len = off == 0 ? 8 : 0;
        f.link = link;
        f.ethertype = 0x0800;
        f.device = device;
        f.arrival = {uint32_t(now / 1000000), uint32_t(now % 1000000)};
        return ir_process(&st, s, &c, f, out);
    }

    // Bytes held for the one head, by offset in the transport payload.
    std::map<uint32_t, uint8_t> held()
    {
        std::map<uint32_t, uint8_t> m;
        if (st.use.unext == &st.use)
            return m;
        ir_head* h = st.use.unext;
        for (ir_frag* n = h->list.next; n != &h->list; n = n->next)
            for (uint32_t i = 0; i < n->len; i++)
                m[n->off + i] = n->data[i];
        return m;
    }
};

TEST_F(Reasm, OrdersAndDuplicatesGiveTheDatagramOnce)
{
    for (const char* name : {"inorder", "reversed", "dups", "shuffled"}) {
        for (bool streaming : {false, true}) {
            SCOPED_TRACE(std::string(name) + (streaming ? " streaming" : ""));
            ir_state_exit(&st);
            ASSERT_EQ(ir_state_init(&st), 0);
            s.streaming = streaming;
            bytes seen;
            int passes = 0;
            // A copy of data already inspected is not passed on again (streaming).
            for (const bytes& ip : read_pcap(name)) {
                int rc = feed(ip, &seen, &passes);
                EXPECT_TRUE(rc == 0 || (streaming && std::string(name) == "dups" && rc == GF_ERR_PROTO)) << rc;
            }
            ASSERT_EQ(seen.size(), 3000u);
            for (size_t i = 0; i < seen.size(); i++)
                ASSERT_EQ(seen[i], (i * 7 + 3) % 251) << i;
            if (!streaming || std::string(name) == "reversed") {
                EXPECT_EQ(passes, 1);
            }
            if (streaming && std::string(name) == "inorder") {
                EXPECT_EQ(passes, int(read_pcap(name).size())); // one pass per fragment
            }
            EXPECT_EQ(st.count, 0u); // finished heads leave
        }
    }
}

// Overlap placements in each mode: the results of the fragments, the counters and the bytes held
// afterwards (by fill letter per 8-byte block of the transport payload, '.' nothing held).
TEST_F(Reasm, OverlapModesAgainstEachPlacement)
{
    struct row {
        const char* name;
        int mode;
        std::vector<int> rcs;
        const char* blocks; // blocks 1..8, or "=" + the data of a complete hand-over
        uint64_t overlap;
    } rows[] = {
        {"ov_dup", 1, {0, 0, 0, 0}, "=AABBDDDD", 0},
        {"ov_dup", 2, {0, 0, 0, 0}, "=AACCDDDD", 0},
        {"ov_dup", 0, {0, 0, GF_ERR_PROTO, 0}, "=AABBDDDD", 1},
        {"ov_dup", -1, {0, 0, GF_ERR_FRAG_OVERLAP, 0}, "=AABBDDDD", 1},
        {"ov_tail", 1, {0, 0, 0, 0}, "=AABBCCDD", 0},
        {"ov_tail", 2, {0, 0, 0, 0}, "=AABCCCDD", 0},
        {"ov_tail", 0, {0, GF_ERR_PROTO, 0, 0}, "AABB..DD", 1},
        {"ov_tail", -1, {0, GF_ERR_FRAG_OVERLAP, 0, 0}, "AABB..DD", 1},
        {"ov_gap", 1, {0, GF_ERR_UNKNOWN}, "....BB..", 0},
        {"ov_gap", 2, {0, GF_ERR_UNKNOWN}, "....BB..", 0},
        {"ov_gap", 0, {0, GF_ERR_PROTO}, "....BB..", 1},
        {"ov_gap", -1, {0, GF_ERR_FRAG_OVERLAP}, "....BB..", 1},
        {"ov_bridge", 1, {0, 0, GF_ERR_UNKNOWN}, "..BBCC..", 0},
        {"ov_bridge", 2, {0, 0, 0}, "..BDDC..", 0},
        {"ov_cover", 1, {0, 0, 0}, ".BBCDD..", 0},
        {"ov_cover", 2, {0, 0, 0}, ".DDDDD..", 0},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(std::string(r.name) + " mode " + std::to_string(r.mode));
        ir_state_exit(&st);
        ASSERT_EQ(ir_state_init(&st), 0);
        c.overlap = 0;
        s.overlap_mode = r.mode;
        auto pkts = read_pcap(r.name);
        ASSERT_EQ(pkts.size(), r.rcs.size());
        bytes seen;
        for (size_t i = 0; i < pkts.size(); i++)
            EXPECT_EQ(feed(pkts[i], &seen), r.rcs[i]) << "fragment " << i;
        EXPECT_EQ(c.overlap.load(), r.overlap);
        std::string got;
        if (r.blocks[0] == '=') {
            for (size_t i = 0; i < seen.size(); i += 8)
                got += char(seen[i]);
            EXPECT_EQ("=" + got, r.blocks);
        } else {
            auto m = held();
            for (uint32_t b = 1; b <= 8; b++)
                got += m.count(b * 8) ? char(m[b * 8]) : '.';
            EXPECT_EQ(got, r.blocks);
        }
    }
}

TEST_F(Reasm, SeenDataIsNotTakenAgainAndHeadsAreLimited)
{
    s.streaming = true;
    s.overlap_mode = -1;
    auto f = read_pcap("inorder");
    bytes seen;
    EXPECT_EQ(feed(f[0], &seen), 0);
    EXPECT_EQ(feed(f[0], &seen), GF_ERR_FRAG_OVERLAP); // already inspected
    EXPECT_EQ(c.seen.load(), 1u);
    s.overlap_mode = 1;
    EXPECT_EQ(feed(f[0], &seen), GF_ERR_PROTO); // left out, so never passed on to the stack either
    EXPECT_EQ(c.seen.load(), 2u);

    s.max_heads = 1;
    bytes other = f[1];
    other[5] ^= 1; // another datagram
    EXPECT_EQ(feed(other, nullptr), GF_ERR_NOMEM);
    // The protocol is part of the key: the same id, addresses and offset under TCP is another head.
    bytes tcp = f[1];
    tcp[9] = 6;
    EXPECT_EQ(feed(tcp, nullptr), GF_ERR_NOMEM);
    EXPECT_EQ(c.other_error.load(), 2u); // each refusal counted once
}

// A denied datagram's fragments sent again must not pass: the stack behind the filter may still hold
// the others and would complete the datagram. The head is held, without data, for the hold time
// (longer than TIMEOUTFRAGMENT), then swept without a time-exceeded message. An allowed datagram's
// head goes at once.
TEST_F(Reasm, DeniedDatagramIsHeldAndItsLaterFragmentsRefused)
{
    auto f = read_pcap("inorder");
    ASSERT_GE(f.size(), 3u);
    s.hold_ms = 60000;
    int passes = 0;
    for (const auto& p : f)
        ASSERT_EQ(feed(p, nullptr, &passes), 0);
    EXPECT_EQ(passes, 1);
    EXPECT_EQ(st.count, 0u);
    EXPECT_EQ(feed(f.back(), nullptr), 0); // allowed: a resent piece opens a new, incomplete head
    ir_state_exit(&st);
    ASSERT_EQ(ir_state_init(&st), 0);

    deny = true;
    passes = 0;
    for (const auto& p : f)
        ASSERT_EQ(feed(p, nullptr, &passes), 0);
    EXPECT_EQ(passes, 1);
    EXPECT_EQ(st.count, 1u);
    EXPECT_TRUE(held().empty());
    for (const bytes& again : {f.back(), f.front(), f[1]})
        EXPECT_EQ(feed(again, nullptr, &passes), GF_ERR_PROTO);
    EXPECT_EQ(passes, 1);
    EXPECT_EQ(c.finished.load(), 3u);

    int sent = 0;
    auto icmp = [](ir_head*, void* arg) { ++*static_cast<int*>(arg); };
    gf_time t{uint32_t(now / 1000000) + 31, 0};
    EXPECT_EQ(ir_cleanup(&st, s, &c, t, icmp, &sent), 0u); // past TIMEOUTFRAGMENT, within the hold
    EXPECT_EQ(feed(f.back(), nullptr), GF_ERR_PROTO);
    t.sec = uint32_t(now / 1000000) + 61;
    EXPECT_EQ(ir_cleanup(&st, s, &c, t, icmp, &sent), 1u);
    EXPECT_EQ(sent, 0);
    EXPECT_EQ(st.count, 0u);
}

// With streaming, a dropped pass over the first stretch already refuses the rest of the datagram.
TEST_F(Reasm, StreamingDropRefusesTheRest)
{
    auto f = read_pcap("inorder");
    ASSERT_GE(f.size(), 3u);
    s.streaming = true;
    deny = true;
    int passes = 0;
    ASSERT_EQ(feed(f[0], nullptr, &passes), 0);
    EXPECT_EQ(passes, 1);
    EXPECT_EQ(feed(f[1], nullptr, &passes), GF_ERR_PROTO);
    EXPECT_EQ(feed(f.back(), nullptr, &passes), GF_ERR_PROTO);
    EXPECT_EQ(passes, 1);
}

TEST_F(Reasm, SweepSendsTimeExceededOnlyWithTheFirstFragment)
{
    auto f = read_pcap("inorder");
    ASSERT_EQ(feed(f[0], nullptr), 0); // datagram 1: first fragment only
    bytes late = f[2];
    late[5] ^= 1; // datagram 2: no first fragment
    ASSERT_EQ(feed(late, nullptr), 0);
    EXPECT_EQ(st.count, 2u);

    struct sent {
        std::vector<bytes> frames;
    } out;
    auto icmp = [](ir_head* h, void* arg) {
        bytes b(128);
        uint32_t n = ir_time_exceeded_v4(h, b.data(), uint32_t(b.size()));
        b.resize(n);
        static_cast<sent*>(arg)->frames.push_back(b);
    };
    gf_time t{uint32_t(now / 1000000) + 29, 0};
    EXPECT_EQ(ir_cleanup(&st, s, &c, t, icmp, &out), 0u);
    t.sec += 2;
    EXPECT_EQ(ir_cleanup(&st, s, &c, t, icmp, &out), 2u);
    EXPECT_EQ(c.timed_out.load(), 2u);
    ASSERT_EQ(out.frames.size(), 1u);

    // tshark reads the message: ICMP time exceeded, reassembly code, good checksums, quoting the
    // first fragment's header.
    std::string pcap = g_dir + "/icmp.pcap";
    {
        std::ofstream o(pcap, std::ios::binary);
        uint32_t gh[6] = {0xa1b2c3d4, 0x00040002, 0, 0, 65535, 1};
        o.write(reinterpret_cast<const char*>(gh), 24);
        uint32_t rh[4] = {1, 0, uint32_t(out.frames[0].size()), uint32_t(out.frames[0].size())};
        o.write(reinterpret_cast<const char*>(rh), 16);
        o.write(reinterpret_cast<const char*>(out.frames[0].data()), std::streamsize(out.frames[0].size()));
    }
    std::string cmd = "tshark -r " + pcap +
                      " -o ip.check_checksum:TRUE -T fields -e ip.src -e ip.dst -e icmp.type -e icmp.code"
                      " -e icmp.checksum.status -e ip.checksum.status -e ip.id 2>/dev/null";
    FILE* p = popen(cmd.c_str(), "r");
    ASSERT_TRUE(p);
    char line[256] = {};
    ASSERT_TRUE(fgets(line, sizeof line, p));
    pclose(p);
    EXPECT_EQ(std::string(line), "198.18.0.2,198.18.0.1\t198.18.0.1,198.18.0.2\t11\t1\t1\t1,1\t0x0001,0x0001\n");
}

// IPv6 fragments are one datagram by identification and addresses, as the stack keys them: a later
// fragment naming another Next Header (59, 6) still joins the head of the offset-0 fragment, whose
// protocol the view carries. A first fragment holding only its transport header keeps that header
// for the view instead of being refused. Rows: Next Header of the later fragments, first fragment's
// data length.
TEST_F(Reasm, Ipv6LaterFragmentsJoinWhateverTheirNextHeader)
{
    bytes body(8 + 64, 0x33);
    body[2] = 0x13, body[3] = 0x88; // destination port 5000
    struct row {
        uint8_t later_nh;
        uint32_t first_len;
    } rows[] = {{59, 24}, {6, 24}, {17, 24}, {59, 8}, {6, 8}};
    uint32_t id = 100;
    for (const row& r : rows) {
        SCOPED_TRACE(std::to_string(r.later_nh) + "/" + std::to_string(r.first_len));
        id++;
        auto frag = [&](uint32_t off, uint32_t len, bool more, uint8_t nh) { return feed6(body, id, nh, off, len, more); };
        EXPECT_EQ(frag(0, r.first_len, true, 17), nullptr);
        EXPECT_EQ(frag(r.first_len, 24, true, r.later_nh), nullptr);
        ir_head* h = frag(r.first_len + 24, uint32_t(body.size()) - r.first_len - 24, false, r.later_nh);
        ASSERT_NE(h, nullptr);
        EXPECT_EQ(st.count, 1u);
        ASSERT_EQ(ir_view_read_start(h), 0);
        bytes view;
        const uint8_t* p;
        uint32_t len;
        while (ir_view_read(h, &p, &len) == 0)
            view.insert(view.end(), p, p + len);
        ir_view_read_end(h);
        ir_complete(h);
        ASSERT_EQ(view.size(), 40 + body.size());
        EXPECT_EQ(view[6], 17); // the offset-0 fragment's protocol
        EXPECT_EQ(load_be16(view.data() + 4), body.size());
        EXPECT_EQ(bytes(view.begin() + 40, view.end()), body);
        EXPECT_EQ(st.count, 0u);
    }
}

// The stack keeps an unfinished datagram's fragments for its own time (hold), longer here than
// TIMEOUTFRAGMENT. A head that times out is given up (time exceeded sent once) but stays, as denied,
// until the hold ends: a late fragment is dropped rather than passed on to complete the datagram.
TEST_F(Reasm, TimedOutHeadIsHeldAsDeniedForTheStacksTime)
{
    auto f = read_pcap("inorder");
    ASSERT_GE(f.size(), 3u);
    s.timeout_ms = 3000;
    s.hold_ms = 31000;
    ASSERT_EQ(feed(f[0], nullptr), 0);
    ASSERT_EQ(feed(f[1], nullptr), 0);
    int sent = 0;
    auto icmp = [](ir_head*, void* arg) { ++*static_cast<int*>(arg); };
    gf_time t{uint32_t(now / 1000000) + 4, 0};
    EXPECT_EQ(ir_cleanup(&st, s, &c, t, icmp, &sent), 0u);
    EXPECT_EQ(sent, 1);
    EXPECT_EQ(c.timed_out.load(), 1u);
    EXPECT_TRUE(held().empty());
    EXPECT_EQ(feed(f.back(), nullptr), GF_ERR_PROTO);
    t.sec += 5;
    EXPECT_EQ(ir_cleanup(&st, s, &c, t, icmp, &sent), 0u); // the late fragment renewed it
    t.sec += 30;
    EXPECT_EQ(ir_cleanup(&st, s, &c, t, icmp, &sent), 1u);
    EXPECT_EQ(sent, 1);
    EXPECT_EQ(c.timed_out.load(), 1u);
    EXPECT_EQ(st.count, 0u);
}

// An IPv6 datagram whose data ends at the last positions reads to its end, once; its time-exceeded
// message (ICMPv6 type 3, code 1) quotes the header and the held data and passes tshark's checksum.
TEST_F(Reasm, Ipv6DatagramToTheLastPositionsAndItsTimeExceeded)
{
    bytes body(65533, 0x5a);
    body[0] = 17; // a UDP header first
    auto frag = [&](uint32_t off, uint32_t len, bool more) { return feed6(body, 77, 17, off, len, more); };
    EXPECT_EQ(frag(0, 1000, true), nullptr);
    ir_head* held = st.use.unext;
    bytes frame(IR_TE6_MAX);
    uint32_t n = ir_time_exceeded_v6(held, frame.data(), uint32_t(frame.size()));
    ASSERT_EQ(n, 14u + 40 + 8 + 40 + 1000);
    frame.resize(n);

    ir_head* h = frag(1000, 65533 - 1000, false);
    ASSERT_NE(h, nullptr);
    ASSERT_EQ(ir_view_read_start(h), 0);
    const uint8_t* p;
    uint32_t len, total = 0;
    int pieces = 0;
    while (ir_view_read(h, &p, &len) == 0 && pieces < 10) {
        total += len;
        pieces++;
    }
    EXPECT_EQ(total, ir_view_length(h));
    EXPECT_EQ(total, 40u + 65533);
    ir_view_read_end(h);
    ir_complete(h);

    std::string pcap = g_dir + "/te6.pcap";
    {
        std::ofstream o(pcap, std::ios::binary);
        uint32_t gh[6] = {0xa1b2c3d4, 0x00040002, 0, 0, 65535, 1};
        o.write(reinterpret_cast<const char*>(gh), 24);
        uint32_t rh[4] = {1, 0, n, n};
        o.write(reinterpret_cast<const char*>(rh), 16);
        o.write(reinterpret_cast<const char*>(frame.data()), n);
    }
    std::string cmd = "tshark -r " + pcap +
                      " -T fields -e ipv6.src -e ipv6.dst -e icmpv6.type -e icmpv6.code -e icmpv6.checksum.status"
                      " 2>/dev/null";
    FILE* f = popen(cmd.c_str(), "r");
    ASSERT_TRUE(f);
    char line[256] = {};
    ASSERT_TRUE(fgets(line, sizeof line, f));
    pclose(f);
    EXPECT_EQ(std::string(line), "fd00::2,fd00::1\tfd00::1,fd00::2\t3\t1\t1\n");
}

} // namespace

// A view's TCP checksum can be checked only where the view shows the datagram's own bytes: the
// whole datagram (not a streamed part) with its TCP header as it came (no options left out). There
// the valid checksum is unknown (0xFFFF: computed over the view); elsewhere none counts (0).
TEST_F(Reasm, ViewChecksumOnlyOverTheWholeDatagramWithItsHeader)
{
    struct row {
        const char* name;
        uint32_t l4_len; // TCP header length in the first fragment
        bool streaming;
        std::vector<uint16_t> want; // the view's valid checksum at each hand-over
    } rows[] = {
        {"whole, plain header", 20, false, {0xFFFF}},
        {"whole, options left out", 24, false, {0}},
        {"streamed parts", 20, true, {0, 0}},
    };
    static const uint8_t ip4[20] = {0x45, 0, 0, 0, 0, 7, 0x20, 0, 64, 6, 0, 0, 198, 18, 0, 2, 198, 18, 0, 1};
    bytes body(2000);
    for (size_t i = 0; i < body.size(); i++)
        body[i] = uint8_t(i * 13);
    uint32_t id = 100;
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        s.streaming = r.streaming;
        std::vector<uint16_t> got;
        id++;
        for (uint32_t off : {0u, 1000u}) {
            ir_fragment f{};
            f.family = 4;
            f.proto = 6;
            f.id = id;
            f.src = ip4 + 12;
            f.dst = ip4 + 16;
            f.offset = off;
            f.more = off == 0;
            f.ip_hdr = ip4;
            f.ip_hlen = 20;
            f.payload = body.data() + off;
            f.payload_len = 1000;
            f.l4_len = off == 0 ? r.l4_len : 0;
            f.arrival = {uint32_t(now / 1000000), 0};
            ir_head* h = nullptr;
            ASSERT_EQ(ir_process(&st, s, &c, f, &h), 0);
            if (h) {
                got.push_back(ir_pkt_ops.get_valid_checksum(&h->pkt, 6));
                ir_complete(h, false);
            }
        }
        EXPECT_EQ(got, r.want);
    }
}

// Pieces the stack behind refuses, or gives the whole datagram up on, never reach it: were they let
// through, the stack would start the datagram again from the pieces after them while the picture
// here went on with the old one, and a datagram the picture never completes (or judged from other
// bytes) would be delivered. Each row: pieces of one IPv6 datagram (UDP, 1,000 bytes with its
// header) as offset, length, more; the result of each; whether the picture completes it at the end.
TEST_F(Reasm, PiecesTheStackRefusesOrGivesUpOnNeverReachIt)
{
    struct piece {
        uint32_t off, len;
        bool more;
        int rc;
    };
    struct row {
        const char* name;
        std::vector<piece> pieces;
        bool whole;
    } rows[] = {
        // A 7-byte piece beyond the end: IPv6 refuses it, IPv4 rounds it to nothing and gives the
        // datagram up; kept here, it left the picture waiting while each piece passed.
        {"odd stray", {{1016, 7, true, GF_ERR_PROTO}, {0, 496, true, 0}, {496, 504, false, 0}}, true},
        {"odd inside", {{0, 496, true, 0}, {496, 15, true, GF_ERR_PROTO}, {496, 504, false, 0}}, true},
        {"short last", {{600, 80, true, 0}, {96, 104, false, GF_ERR_FRAG_OVERLAP}}, false},
        {"past the last", {{496, 504, false, 0}, {992, 16, true, GF_ERR_FRAG_OVERLAP}, {0, 496, true, 0}}, true},
        {"another last", {{800, 200, false, 0}, {704, 96, false, GF_ERR_FRAG_OVERLAP}, {0, 800, true, 0}}, true},
        {"first again", {{0, 8, true, 0}, {0, 96, true, GF_ERR_FRAG_OVERLAP}, {0, 8, true, GF_ERR_FRAG_OVERLAP},
                         {8, 992, false, 0}}, true},
    };
    s.overlap_mode = -1;
    bytes body(1100);
    for (size_t i = 0; i < body.size(); i++)
        body[i] = uint8_t(i * 13 + 1);
    uint32_t id = 7000;
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        id++;
        bool whole = false;
        for (const piece& p : r.pieces) {
            ir_head* h = nullptr;
            EXPECT_EQ(piece6(body, id, 17, p.off, p.len, p.more, &h), p.rc) << p.off << "+" << p.len;
            if (h) {
                whole = true;
                ir_complete(h);
            }
        }
        EXPECT_EQ(whole, r.whole);
    }
}

// A datagram lives in the stack from its first piece for the stack's time, whatever comes later;
// then the next piece of the same key starts a new one there. Pieces that keep the picture's head
// in use must not stretch it beyond that: a new first piece after the stack's time starts a new
// picture (and was refused near the moment), so it cannot pass as a copy of the old one.
// The stack's timer is never early but may be late, by more the longer the time: Linux at HZ 250
// held datagrams of a 20 s time until 21.5 s, and one of 3 s until 3.1 s (measured by sending
// their last pieces late). A piece in that stretch may still complete the old datagram there, so
// it is refused too; only past the latest moment does it open a new one.
TEST_F(Reasm, ADatagramLivesAsLongAsTheStackKeepsIt)
{
    const struct {
        uint32_t life_ms, late_ms; // the stack's time, and how late its timer may still be running
    } rows[] = {{3000, 300}, {17000, 2040}, {30000, 3600}, {60000, 7400}};
    s.overlap_mode = -1;
    bytes body(1000, 'a');
    uint32_t id = 9;
    for (const auto& r : rows) {
        SCOPED_TRACE(r.life_ms);
        s.stack_v6_ms = r.life_ms;
        const uint64_t ms = 1000;
        uint64_t born = now;
        ir_head* h = nullptr;
        ASSERT_EQ(piece6(body, id, 17, 0, 96, true, &h), 0);
        now = born + r.life_ms / 2 * ms;
        ASSERT_EQ(piece6(body, id, 17, 96, 96, true, &h), 0); // in use within the filter's time
        now = born + (r.life_ms - 200) * ms;                     // near the stack's time
        EXPECT_EQ(piece6(body, id, 17, 0, 96, true, &h), GF_ERR_BUSY);
        now = born + (r.life_ms + r.late_ms) * ms; // past it, while the stack's timer may not have run
        EXPECT_EQ(piece6(body, id, 17, 192, 808, false, &h), GF_ERR_BUSY);
        EXPECT_EQ(h, nullptr);
        // Past the latest moment the stack's datagram is gone: this piece opens a new one.
        now = born + (ir_stack_latest_ms(r.life_ms) + IR_STACK_MARGIN_MS + 1) * ms;
        EXPECT_EQ(piece6(body, id, 17, 0, 96, true, &h), 0);
        EXPECT_EQ(st.count, 1u);
        EXPECT_EQ(piece6(body, id, 17, 96, 904, false, &h), 0);
        ASSERT_NE(h, nullptr); // judged from the new pieces alone
        EXPECT_EQ(h->scan, 8u);
        EXPECT_EQ(h->lockpos, 1000u);
        ir_complete(h);
        EXPECT_EQ(st.count, 0u);
        id++;
    }
}

// The stack sets a datagram's timer when the datagram begins, from the time its setting gives then;
// a change of the setting holds for datagrams begun after it. A datagram here keeps the time it was
// born with, and one born between the telling before a change and the one that saw it may have
// either time, so a piece near either end of it is refused.
TEST_F(Reasm, ADatagramKeepsTheStacksTimeItWasBornWith)
{
    const uint64_t sec = 1000000;
    bool manual = gf_clock_is_manual();
    uint64_t utc = gf_clock_utc_usec(), up = gf_clock_uptime_usec();
    ir_reset_stack_times();
    auto tell = [&](uint32_t ms) {
        gf_clock_set_manual(now, 100 * sec);
        s.stack_v4_ms = s.stack_v6_ms = ms;
        ir_set_stack_times_ms(ms, ms);
    };
    s.overlap_mode = -1;
    bytes body(1000, 'a');
    const uint64_t t0 = now;
    ir_head* h = nullptr;
    tell(30000);
    now = t0 + sec / 10;
    ASSERT_EQ(piece6(body, 1, 17, 0, 96, true, &h), 0); // born with 30 s
    now = t0 + sec;
    tell(30000);
    now = t0 + sec + sec / 5;
    ASSERT_EQ(piece6(body, 2, 17, 0, 96, true, &h), 0); // born while the time changes
    now = t0 + 3 * sec / 2;
    tell(3000);
    now = t0 + 5 * sec / 2;
    ASSERT_EQ(piece6(body, 3, 17, 0, 96, true, &h), 0); // born with 3 s
    // 6 s in: the stack still holds the first datagram (30 s from its start), gave the last one up
    // (3 s, and the latest moment of its timer passed), and may hold the second or not.
    now = t0 + 6 * sec + sec / 2;
    EXPECT_EQ(piece6(body, 1, 17, 96, 904, false, &h), 0);
    ASSERT_NE(h, nullptr) << "the first datagram completes from the piece held";
    ir_complete(h);
    h = nullptr;
    EXPECT_EQ(piece6(body, 2, 17, 96, 904, false, &h), GF_ERR_BUSY);
    EXPECT_EQ(piece6(body, 3, 17, 96, 904, false, &h), 0);
    EXPECT_EQ(h, nullptr) << "the last datagram is started again from this piece";
    ir_reset_stack_times();
    if (manual)
        gf_clock_set_manual(utc, up);
    else
        gf_clock_set_real();
}

// The stack keys IPv6 datagrams to link-local and multicast addresses by the interface they came
// in on, and its route check may throw away IPv4 pieces that come in on an interface it does not
// reach their source through: pieces of one datagram from another interface are refused here, so
// that the picture never joins what the stack keeps apart (or never sees).
TEST_F(Reasm, PiecesFromAnotherInterfaceNeverJoinADatagram)
{
    s.overlap_mode = -1;
    bytes body(1000, 'a');
    ir_head* h = nullptr;
    device = 2;
    ASSERT_EQ(piece6(body, 40, 17, 0, 96, true, &h), 0);
    device = 3;
    EXPECT_EQ(piece6(body, 40, 17, 96, 904, false, &h), GF_ERR_PROTO);
    EXPECT_EQ(piece4(body, 2, 40, 96, 904, false, &h), 0); // IPv4, another key: a head of its own
    EXPECT_EQ(h, nullptr);
    device = 2;
    EXPECT_EQ(piece6(body, 40, 17, 96, 904, false, &h), 0);
    ASSERT_NE(h, nullptr);
    ir_complete(h);
    h = nullptr;
    device = 1;
    EXPECT_EQ(piece4(body, 2, 40, 0, 96, true, &h), GF_ERR_PROTO);
    device = 3;
    EXPECT_EQ(piece4(body, 2, 40, 0, 96, true, &h), 0);
    ASSERT_NE(h, nullptr);
    ir_complete(h);
}

// The stack starts an IPv4 datagram again, throwing away what it held, when more than
// net.ipv4.ipfrag_max_dist (64) other fragments from its source came since its last piece. Such a
// piece is refused here (a little early: pieces judged side by side may reach the stack in another
// order); other sources' pieces do not count.
TEST_F(Reasm, PiecesOfASourceComeNoFurtherApartThanTheStackLets)
{
    s.overlap_mode = -1;
    s.max_heads = 200;
    bytes body(1000, 'a');
    const struct {
        uint32_t between;
        uint8_t from; // source of the pieces between
        int rc;
    } rows[] = {{20, 5, 0}, {59, 5, 0}, {61, 5, GF_ERR_PROTO}, {100, 9, 0}};
    uint16_t id = 100;
    for (const auto& r : rows) {
        SCOPED_TRACE(r.between);
        ir_head* h = nullptr;
        uint16_t mine = id++;
        ASSERT_EQ(piece4(body, 5, mine, 0, 96, true, &h), 0);
        for (uint32_t i = 0; i < r.between; i++)
            ASSERT_EQ(piece4(body, r.from, id++, 96, 96, true, &h), 0);
        EXPECT_EQ(piece4(body, 5, mine, 96, 904, false, &h), r.rc);
        EXPECT_EQ(h != nullptr, r.rc == 0);
        if (h)
            ir_complete(h);
        ir_state_exit(&st);
        ASSERT_EQ(ir_state_init(&st), 0);
    }
    // Without a limit in the stack (0) every piece goes on.
    ir_set_stack_max_dist(0);
    ir_head* h = nullptr;
    ASSERT_EQ(piece4(body, 5, 7, 0, 96, true, &h), 0);
    for (uint32_t i = 0; i < 150; i++)
        ASSERT_EQ(piece4(body, 5, uint16_t(1000 + i), 96, 96, true, &h), 0);
    EXPECT_EQ(piece4(body, 5, 7, 96, 904, false, &h), 0) << "no limit set";
    ASSERT_NE(h, nullptr);
    ir_complete(h);
    ir_set_stack_max_dist(64);
}

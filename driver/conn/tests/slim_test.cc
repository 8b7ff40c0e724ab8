// Segment queues and the rule-engine glue through the stack hooks: a stand-in engine records the
// bytes each direction delivers, so a stream must arrive once and in order whatever the segments do.
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <random>
#include <string>
#include <tuple>

#include "driver/conn/conn_seams.h"
#include "driver/conn/conntrack.h"
#include "driver/conn/glue.h"
#include "driver/core/core_log.h"
#include "driver/conn/slim.h"
#include "driver/conn/tests/conn_fixture.h"
#include "driver/core/core_stats.h"
#include "driver/qvx/qvx.h"

using namespace conn_test;

namespace {

const char* kXml = R"(<?xml version="1.0"?>
<fset>
 <SystemSetting name="agentPort" value="4118"/>
 <SystemSetting name="firewallEnabled" value="true"/>
 <SystemSetting name="TIMEOUTCOLDSTART" value="0"/>
 <InterfaceConfig interface="0" EnableTCPStatefulInspection="true" EnableTCPStatefulLogging="true"
   EnableUDPStatefulInspection="true"/>
 <conType ctype="1" port="80" tcp="1" inbound="0"/>
 <conType ctype="2" port="53" udp="1" inbound="0"/>
 <conType ctype="3" port="443" tcp="1" inbound="1"/>
 <conType ctype="4" port="8080" tcp="1" inbound="1"/>
 <sslConfig id="7" specificIP="198.18.0.1" port="443"/>
</fset>
)";

// What the stand-in engine saw and answers.
struct engine_state {
    std::string fwd, bwd; // bytes per direction
    int calls = 0;
    std::string marker;   // data holding it gets `answer`
    int answer = 0;
    int last_queue_fed = -1;
    int last_passive = -1;
};
engine_state g_engine;

int stand_in(qvx_ctx* ctx, const uint8_t* d, uint32_t n)
{
    std::string s(reinterpret_cast<const char*>(d), n);
    (ctx->fwd ? g_engine.fwd : g_engine.bwd) += s;
    ++g_engine.calls;
    g_engine.last_queue_fed = ctx->queue_fed;
    g_engine.last_passive = ctx->passive;
    ctx->out_total += n;
    if (!g_engine.marker.empty() && s.find(g_engine.marker) != std::string::npos)
        return g_engine.answer;
    return 0;
}

struct Slim : ConnFixture {
    std::string xml() const override { return kXml; }
    uint32_t lisn = 1000, risn = 5000;
    uint16_t lport = 40000;

    void SetUp() override
    {
        ConnFixture::SetUp();
        if (IsSkipped())
            return;
        g_engine = {};
        glue_engine_g = stand_in;
    }
    void TearDown() override
    {
        glue_engine_g = qvx_process;
        ConnFixture::TearDown();
    }
    // A connection this host opens to port 80; the remote's first data byte is risn + 1.
    void open(uint32_t local_isn, uint32_t remote_isn)
    {
        lisn = local_isn;
        risn = remote_isn;
        ASSERT_EQ(hook(true, tcp_data_frame(true, SYN, lisn, 0, "", lport)), 0);
        ASSERT_EQ(hook(false, tcp_data_frame(false, SYN | ACK, risn, lisn + 1, "", lport)), 0);
        ASSERT_EQ(hook(true, tcp_data_frame(true, ACK, lisn + 1, risn + 1, "", lport)), 0);
    }
    // Remote data at stream offset off.
    int in(uint32_t off, const std::string& p)
    {
        return hook(false, tcp_data_frame(false, ACK | PSH, risn + 1 + off, lisn + 1, p, lport));
    }
    int out(uint32_t off, const std::string& p)
    {
        return hook(true, tcp_data_frame(true, ACK | PSH, lisn + 1 + off, risn + 1, p, lport));
    }

    slim* queues()
    {
        conntrack_key k = tcp_key(lport);
        conntrack_conn* c = lookup_conn_by_key(&k, dom());
        if (!c)
            return nullptr;
        auto* s = static_cast<slim*>(qv_tcp_conn_tcpdata(c)->queues);
        conntrack_conn_put(c);
        return s;
    }
    static std::vector<std::string> notes()
    {
        std::lock_guard<std::mutex> g(records_lock());
        std::vector<std::string> v;
        for (const auto& r : records())
            v.push_back(std::to_string(int16_t(r.status.get())) + " " +
                        std::string(reinterpret_cast<const char*>(r.note), r.note_len.get()));
        records().clear();
        return v;
    }
};

// Overlaps against queued segments: equal bytes are trimmed and delivered once, different bytes
// drop the segment with its note and never reach the engine.
TEST_F(Slim, OverlapRows)
{
    struct row {
        const char* what;
        std::vector<std::pair<uint32_t, std::string>> queued; // out of order, offsets > 0
        uint32_t off;
        std::string payload;
        int verdict;
        std::vector<std::string> logged;
        std::string delivered; // after "0123" fills offsets 0-3
    };
    const std::vector<row> rows = {
        {"prev overlap equal", {{4, "4567"}}, 6, "6789", 0, {}, "0123456789"},
        {"prev overlap different", {{4, "4567"}}, 6, "XX89", -1, {"139 prev-full"}, "01234567"},
        {"inside prev equal", {{4, "456789"}}, 5, "567", 0, {}, "0123456789"},
        {"inside prev different", {{4, "456789"}}, 5, "5X7", -1, {"139 prev-full"}, "0123456789"},
        {"next partly equal", {{8, "89ab"}}, 6, "6789", 0, {}, ""},
        {"next partly different", {{8, "89ab"}}, 6, "67X9", -1, {"139 next-part"}, ""},
        {"covers next equal", {{6, "67"}}, 5, "56789", 0, {}, ""},
        {"covers next different", {{6, "67"}}, 5, "5X789", -1, {"139 next-full"}, ""},
        {"starts at prev and covers it equal", {{4, "45"}}, 4, "4567", 0, {}, "01234567"},
        // A refusal leaves the queue as it was: prev keeps the tail it shares with the refused
        // segment (its own segment went to the stack whole).
        {"prev equal, next partly different", {{4, "4567"}, {10, "ab"}}, 6, "6789X", -1, {"139 next-part"},
         "01234567"},
        {"prev equal, covers next different", {{4, "4567"}, {9, "9"}}, 6, "678X", -1, {"139 next-full"},
         "01234567"},
    };
    uint32_t base = 100000;
    uint16_t port = 41000;
    for (const row& r : rows) {
        SCOPED_TRACE(r.what);
        g_engine = {};
        lisn = base, risn = base * 3;
        base += 100000;
        auto send_in = [&](uint32_t off, const std::string& p) {
            return hook(false, tcp_data_frame(false, ACK | PSH, risn + 1 + off, lisn + 1, p, port));
        };
        ASSERT_EQ(hook(true, tcp_data_frame(true, SYN, lisn, 0, "", port)), 0);
        ASSERT_EQ(hook(false, tcp_data_frame(false, SYN | ACK, risn, lisn + 1, "", port)), 0);
        ASSERT_EQ(hook(true, tcp_data_frame(true, ACK, lisn + 1, risn + 1, "", port)), 0);
        for (const auto& q : r.queued)
            ASSERT_EQ(send_in(q.first, q.second), 0);
        EXPECT_EQ(g_engine.bwd, "") << "nothing before the gap closes";
        EXPECT_EQ(send_in(r.off, r.payload), r.verdict);
        EXPECT_EQ(notes(), r.logged);
        ASSERT_EQ(send_in(0, "0123"), 0);
        if (!r.delivered.empty()) {
            EXPECT_EQ(g_engine.bwd, r.delivered);
        } else {
            EXPECT_EQ(g_engine.bwd.substr(0, 4), "0123");
        }
        ++port;
    }
    // The stream after a conflict never carries the conflicting bytes.
    for (char c : std::string("X"))
        EXPECT_EQ(g_engine.bwd.find(c), std::string::npos);
}

// A stream cut at random, permuted, with repeats and overlaps of equal bytes, around the sequence
// wrap, reaches the engine once and in order in both directions. Refused segments are sent again,
// as their sender would.
TEST_F(Slim, RandomStreamsArriveOnceInOrder)
{
    std::mt19937 rng(20261212);
    for (int round = 0; round < 12; ++round) {
        SCOPED_TRACE(round);
        g_engine = {};
        uint16_t port = uint16_t(42000 + round);
        uint32_t l0 = 0xFFFFFFFFu - uint32_t(rng() % 3000), r0 = 0xFFFFFFFFu - uint32_t(rng() % 5000);
        ASSERT_EQ(hook(true, tcp_data_frame(true, SYN, l0, 0, "", port)), 0);
        ASSERT_EQ(hook(false, tcp_data_frame(false, SYN | ACK, r0, l0 + 1, "", port)), 0);
        ASSERT_EQ(hook(true, tcp_data_frame(true, ACK, l0 + 1, r0 + 1, "", port)), 0);
        std::string stream[2];
        for (auto& s : stream) {
            s.resize(2000 + rng() % 20000);
            for (char& ch : s)
                ch = char('a' + rng() % 26);
        }
        struct piece {
            bool out;
            uint32_t off;
            std::string bytes;
        };
        std::vector<piece> pieces;
        for (int d = 0; d < 2; ++d) {
            const std::string& s = stream[d];
            for (uint32_t at = 0; at < s.size();) {
                uint32_t n = std::min<uint32_t>(1 + rng() % 300, uint32_t(s.size()) - at);
                pieces.push_back({d == 1, at, s.substr(at, n)});
                if (rng() % 5 == 0)
                    pieces.push_back({d == 1, at, s.substr(at, n)}); // repeat
                if (rng() % 5 == 0 && at > 10) {                     // overlap both neighbours
                    uint32_t from = at - 1 - rng() % 10;
                    uint32_t len = std::min<uint32_t>(uint32_t(s.size()) - from, 20 + rng() % 400);
                    pieces.push_back({d == 1, from, s.substr(from, len)});
                }
                at += n;
            }
        }
        std::shuffle(pieces.begin(), pieces.end(), rng);
        for (int pass = 0; !pieces.empty() && pass < 200; ++pass) {
            std::vector<piece> again;
            for (const piece& p : pieces) {
                uint32_t seq = (p.out ? l0 : r0) + 1 + p.off;
                uint32_t ack = (p.out ? r0 : l0) + 1;
                if (hook(p.out, tcp_data_frame(p.out, ACK | PSH, seq, ack, p.bytes, port)) != 0)
                    again.push_back(p);
            }
            pieces.swap(again);
        }
        EXPECT_TRUE(pieces.empty());
        EXPECT_TRUE(g_engine.fwd == stream[1]) << g_engine.fwd.size() << " of " << stream[1].size();
        EXPECT_TRUE(g_engine.bwd == stream[0]) << g_engine.bwd.size() << " of " << stream[0].size();
        EXPECT_EQ(g_engine.last_queue_fed, 1);
        // The scanned bytes stay until the local host acknowledges them.
        EXPECT_GT(slim_queued_bytes.load(), 0u);
        ASSERT_EQ(hook(true, tcp_data_frame(true, ACK, l0 + 1 + uint32_t(stream[1].size()),
                                            r0 + 1 + uint32_t(stream[0].size()), "", port)),
                  0);
    }
    EXPECT_EQ(slim_queued_bytes.load(), 0u);
}

// At 128 queued segments a further segment beyond the gap is refused (its sender repeats it); the
// segment that closes the gap is still taken and everything arrives in order.
TEST_F(Slim, FullQueueRefusesBeyondTheGap)
{
    open(1000, 5000);
    for (uint32_t i = 1; i <= SLIM_MAX_SEGS; ++i)
        ASSERT_EQ(in(2 + i * 2, std::string(2, char('a' + i % 26))), 0) << i;
    EXPECT_EQ(in(300, "zz"), -1) << "the 129th waits for its sender";
    EXPECT_EQ(g_engine.bwd, "");
    EXPECT_EQ(in(0, "____"), 0);
    std::string want = "____";
    for (uint32_t i = 1; i <= SLIM_MAX_SEGS; ++i)
        want += std::string(2, char('a' + i % 26));
    EXPECT_EQ(g_engine.bwd, want);
    EXPECT_EQ(queues()->rxq.count, 0u);
    // Scanned bytes are kept until the local host acknowledges them.
    EXPECT_EQ(slim_queued_bytes.load(), uint32_t(want.size()));
    ASSERT_EQ(hook(true, tcp_data_frame(true, ACK, lisn + 1, risn + 1 + uint32_t(want.size()), "", lport)), 0);
    EXPECT_EQ(slim_queued_bytes.load(), 0u);
}

// One connection's queues hold at most its share of the budget; another connection still queues.
// With the budget spent, a connection below its floor still gets room. Statistic 154 shows the
// bytes held.
TEST_F(Slim, EachConnectionHasAShareAndAFloor)
{
    auto held_stat = [] {
        qva_stats_s rec{};
        rec.hdr = qva_stats_request(0);
        EXPECT_EQ(qva_accum_cpu_stats(nullptr, &rec), 0);
        return rec.sum[SLIM_STAT_QUEUED_BYTES].get();
    };
    uint64_t stat0 = held_stat();
    const uint32_t seg = 60000;
    open(1000, 5000);
    uint32_t fit = SLIM_CONN_SHARE / seg;
    for (uint32_t i = 1; i <= fit; ++i)
        ASSERT_EQ(in(i * seg, std::string(seg, 'a')), 0) << i;
    EXPECT_EQ(in((fit + 1) * seg, std::string(seg, 'b')), -1) << "beyond the connection's share";
    EXPECT_EQ(queues()->rxq.bytes, fit * seg);
    EXPECT_EQ(held_stat() - stat0, uint64_t(fit) * seg);
    EXPECT_EQ(slim_queued_bytes.load(), fit * seg);

    lport = 40001;
    open(2000, 6000);
    EXPECT_EQ(in(seg, std::string(seg, 'c')), 0) << "another connection has room";
    // The budget spent by others: below the floor there is room, beyond it none.
    slim_queued_bytes.fetch_add(SLIM_BYTE_BUDGET);
    lport = 40002;
    open(3000, 7000);
    const uint32_t small = SLIM_CONN_FLOOR / 2 - 100;
    EXPECT_EQ(in(small, std::string(small, 'd')), 0);
    EXPECT_EQ(in(3 * small, std::string(small, 'e')), 0);
    EXPECT_EQ(in(5 * small, std::string(small, 'f')), -1) << "beyond the floor with the budget spent";
    slim_queued_bytes.fetch_sub(SLIM_BYTE_BUDGET);
    // Closing the holes hands everything on and frees it all.
    EXPECT_EQ(in(0, std::string(small, '_')), 0);
    EXPECT_EQ(in(2 * small, std::string(small, '_')), 0);
    EXPECT_EQ(queues()->rxq.bytes, 0u);
}

// Old data passes unless dropEvasiveRetransmit is set; a hold drops in-order data after the engine
// saw it, refuses what comes meanwhile and lets the repeat at or past the hold through once
// released.
TEST_F(Slim, RetransmissionsAndHolds)
{
    open(1000, 5000);
    ASSERT_EQ(in(0, "abcd"), 0);
    EXPECT_EQ(in(0, "abcd"), 0);
    set_variable(QVA_VAR_DROP_EVASIVE_RETRANSMIT, 1);
    EXPECT_EQ(in(0, "abcd"), -1);
    EXPECT_EQ(notes(), std::vector<std::string>{"139 prev-retransmit"});
    slim* s = queues();
    ASSERT_NE(s, nullptr);
    qva_slim_jam(s, risn + 1 + 4, nullptr);
    EXPECT_EQ(in(4, "efgh"), -1) << "held: seen, then dropped";
    EXPECT_EQ(g_engine.bwd, "abcdefgh");
    EXPECT_EQ(in(4, "efgh"), -1);
    EXPECT_EQ(notes(), std::vector<std::string>{"139 rxjammed"});
    qva_slim_unjam(s);
    EXPECT_EQ(in(4, "efgh"), 0) << "at the hold sequence the repeat passes";
    EXPECT_EQ(g_engine.bwd, "abcdefgh");
    // Transmit hold: the request is seen and held back, its repeats too, until released.
    ASSERT_EQ(out(0, "GET /"), 0);
    qva_slim_jam_tx(s, nullptr);
    EXPECT_EQ(out(5, " HTTP"), -1);
    EXPECT_EQ(out(5, " HTTP"), -1);
    qva_slim_unjam(s);
    EXPECT_EQ(out(5, " HTTP"), 0);
    EXPECT_EQ(g_engine.fwd, "GET / HTTP");
}

// The glue's answer by engine result, passive mode, qvxMode: a refusal resets the connection (the
// stream is queue-fed), passive mode lets it pass, qvxMode never asks the engine; the drop mark
// keeps the engine away afterwards; a negative result is logged once as "generic".
TEST_F(Slim, GlueAnswers)
{
    struct row {
        const char* what;
        int result;
        bool passive, qvx_off;
        int verdict;
        bool engine_called;
        std::vector<std::string> logged;
        int state_after; // TCP status word: 0 live, else reset
    };
    const std::vector<row> rows = {
        {"accept", 0, false, false, 0, true, {}, 0},
        {"drop", 1, false, false, -1, true, {"138 "}, 1},
        {"error", -206, false, false, -1, true, {"-206 generic", "138 "}, 1},
        {"drop passive", 1, true, false, 0, true, {}, 0},
        {"error passive", -206, true, false, 0, true, {"-206 generic"}, 0},
        {"engine off", 1, false, true, 0, false, {}, 0},
    };
    uint16_t port = 43000;
    for (const row& r : rows) {
        SCOPED_TRACE(r.what);
        set_variable(QVA_VAR_PASSIVE_MODE, r.passive);
        set_variable(QVA_VAR_QVX_MODE, r.qvx_off);
        g_engine = {};
        g_engine.marker = "BAD";
        g_engine.answer = r.result;
        uint32_t l0 = 7000, r0 = 9000;
        ASSERT_EQ(hook(true, tcp_data_frame(true, SYN, l0, 0, "", port)), 0);
        ASSERT_EQ(hook(false, tcp_data_frame(false, SYN | ACK, r0, l0 + 1, "", port)), 0);
        ASSERT_EQ(hook(true, tcp_data_frame(true, ACK, l0 + 1, r0 + 1, "", port)), 0);
        notes();
        EXPECT_EQ(hook(false, tcp_data_frame(false, ACK | PSH, r0 + 1, l0 + 1, "xxBADxx", port)), r.verdict);
        EXPECT_EQ(g_engine.calls > 0, r.engine_called);
        EXPECT_EQ(notes(), r.logged);
        conntrack_key k = tcp_key(port);
        conntrack_conn* c = lookup_conn_by_key(&k, dom());
        ASSERT_NE(c, nullptr);
        EXPECT_EQ((qv_tcp_conn_tcpdata(c)->flags & TCP_CF_RESET) ? 1 : 0, r.state_after);
        conntrack_conn_put(c);
        if (r.passive && r.result) {
            // The drop mark: later data passes without the engine.
            int calls = g_engine.calls;
            EXPECT_EQ(hook(false, tcp_data_frame(false, ACK | PSH, r0 + 8, l0 + 1, "more", port)), 0);
            EXPECT_EQ(g_engine.calls, calls);
        }
        ++port;
    }
}

// A stand-in SSL decoder: "P:text" decodes to "text", "O:text" to "text" sent the other way (client
// bytes a key answer released), "K:" queues a key request, "E:" is an undecodable record.
struct fake_ssl {
    int inits = 0, exits = 0, busy = 0;
    std::vector<std::string> seen; // what reached the decoder
} g_ssl;

int fake_ssl_tag;

void* fake_ssl_init(uint32_t key_id, conntrack_conn*, core_dom*)
{
    EXPECT_EQ(key_id, 7u);
    ++g_ssl.inits;
    return &fake_ssl_tag;
}

int fake_ssl_recv(void*, int, const uint8_t* data, uint32_t len, ssl_block** out)
{
    std::string s(reinterpret_cast<const char*>(data), len);
    g_ssl.seen.push_back(s);
    if (s.rfind("K:", 0) == 0)
        return 977;
    if (s.rfind("E:", 0) == 0)
        return -313;
    if (s.size() < 2)
        return 0;
    auto* b = static_cast<ssl_block*>(std::malloc(sizeof(ssl_block) + len - 2));
    std::memcpy(b + 1, data + 2, len - 2);
    *b = {nullptr, reinterpret_cast<const uint8_t*>(b + 1), len - 2, s[0] == 'O' ? 1u : 0u};
    *out = b;
    return 0;
}

void fake_ssl_free(ssl_block* b)
{
    while (b) {
        ssl_block* n = b->next;
        std::free(b);
        b = n;
    }
}

// The SSL column of the glue: decoded blocks go to the engine in place of the segment (in their
// own direction), a key request passes the segment and marks the connection busy, and a decoder
// error is logged "log only", releases the decoder and lets this and every later segment reach the
// engine as they are; the connection goes on.
TEST_F(Slim, GlueAnswersWithSsl)
{
    // Put back at the end, however it ends; connections still holding the stand-in's state are
    // freed later by the teardown, so its exit stays in front of the real one.
    static void (*real_exit)(void*);
    struct restore {
        conn_seams saved = conn_seams_g;
        ~restore()
        {
            real_exit = saved.ssl_exit;
            conn_seams_g = saved;
            conn_seams_g.ssl_exit = [](void* p) {
                if (p != &fake_ssl_tag && real_exit)
                    real_exit(p);
            };
        }
    } restore_seams;
    conn_seams_g.ssl_init = fake_ssl_init;
    conn_seams_g.ssl_recv = fake_ssl_recv;
    conn_seams_g.ssl_free_blocks = fake_ssl_free;
    conn_seams_g.ssl_error_text = [](void*, int) { return "rec len=9"; };
    conn_seams_g.ssl_exit = [](void*) { ++g_ssl.exits; };
    conn_seams_g.ssl_set_busy = [](conntrack_conn*) { ++g_ssl.busy; };
    conn_seams_g.ssl_is_busy = nullptr;
    struct row {
        const char* what;
        bool from_server;
        std::string payload;
        int engine_answer; // for data holding "BAD"
        bool passive;
        int verdict;
        std::string client, server; // what the engine got per direction
        std::vector<std::string> logged;
        int busy, exits;
        std::string then_client; // the engine's client bytes after a further "P:next"
    };
    const std::vector<row> rows = {
        {"decoded", false, "P:hello", 0, false, 0, "hello", "", {}, 0, 0, "hellonext"},
        {"decoded, server", true, "P:reply", 0, false, 0, "", "reply", {}, 0, 0, "next"},
        {"decoded, other side", true, "O:late", 0, false, 0, "late", "", {}, 0, 0, "latenext"},
        {"decoded drop", false, "P:xxBADxx", 1, false, -1, "xxBADxx", "", {"138 "}, 0, 0, "xxBADxx"},
        {"decoded drop passive", false, "P:xxBADxx", 1, true, 0, "xxBADxx", "", {}, 0, 0, "xxBADxx"},
        {"key request", false, "K:kx", 0, false, 0, "", "", {}, 1, 0, "next"},
        {"decoder error", false, "E:rec", 0, false, 0, "E:rec", "", {"-313 rec len=9"}, 0, 1, "E:recP:next"},
        {"decoder error passive", false, "E:rec", 0, true, 0, "E:rec", "", {"-313 rec len=9"}, 0, 1, "E:recP:next"},
        {"decoder error, then the engine drops", false, "E:xxBADxx", 1, false, -1, "E:xxBADxx", "",
         {"-313 rec len=9", "138 "}, 0, 1, "E:xxBADxx"},
    };
    uint16_t cport = 52000;
    for (const row& r : rows) {
        SCOPED_TRACE(r.what);
        set_variable(QVA_VAR_PASSIVE_MODE, r.passive);
        g_engine = {};
        g_engine.marker = "BAD";
        g_engine.answer = r.engine_answer;
        g_ssl = {};
        uint32_t c0 = 7000, s0 = 9000;
        ASSERT_EQ(hook(false, tcp_data_frame(false, SYN, c0, 0, "", 443, cport)), 0);
        ASSERT_EQ(hook(true, tcp_data_frame(true, SYN | ACK, s0, c0 + 1, "", 443, cport)), 0);
        ASSERT_EQ(hook(false, tcp_data_frame(false, ACK, c0 + 1, s0 + 1, "", 443, cport)), 0);
        ASSERT_EQ(g_ssl.inits, 1);
        notes();
        uint32_t n = uint32_t(r.payload.size());
        int v = r.from_server ? hook(true, tcp_data_frame(true, ACK | PSH, s0 + 1, c0 + 1, r.payload, 443, cport))
                              : hook(false, tcp_data_frame(false, ACK | PSH, c0 + 1, s0 + 1, r.payload, 443, cport));
        EXPECT_EQ(v, r.verdict);
        EXPECT_EQ(g_ssl.seen, std::vector<std::string>{r.payload});
        EXPECT_EQ(g_engine.fwd, r.client);
        EXPECT_EQ(g_engine.bwd, r.server);
        EXPECT_EQ(notes(), r.logged);
        EXPECT_EQ(g_ssl.busy, r.busy);
        EXPECT_EQ(g_ssl.exits, r.exits);
        conntrack_key k = tcp_key(443, cport);
        conntrack_conn* c = lookup_conn_by_key(&k, dom());
        ASSERT_NE(c, nullptr);
        EXPECT_EQ((qv_tcp_conn_tcpdata(c)->flags & TCP_CF_RESET) != 0, r.verdict < 0);
        conntrack_conn_put(c);
        // The next client segment: decoded while the decoder lives, as it is after an error, not at
        // all after a drop (the drop mark).
        uint32_t at = c0 + 1 + (r.from_server ? 0 : n);
        hook(false, tcp_data_frame(false, ACK | PSH, at, s0 + 1 + (r.from_server ? n : 0), "P:next", 443, cport));
        EXPECT_EQ(g_engine.fwd, r.then_client);
        ++cport;
    }
    set_variable(QVA_VAR_PASSIVE_MODE, 0);
}

// UDP: a datagram of a connection with a type runs the engine; an empty one leaves the flow alone;
// a datagram the engine passes no byte of dooms the flow.
TEST_F(Slim, UdpRun)
{
    auto udp = [](bool out, const std::string& p) {
        bytes u(8 + p.size());
        qv::store_be16(u.data(), out ? 5353 : 53);
        qv::store_be16(u.data() + 2, out ? 53 : 5353);
        qv::store_be16(u.data() + 4, uint16_t(u.size()));
        std::memcpy(u.data() + 8, p.data(), p.size());
        return hook(out, ipv4_frame(out, 17, u));
    };
    EXPECT_EQ(udp(true, "query"), 0);
    EXPECT_EQ(g_engine.fwd, "query");
    EXPECT_EQ(udp(false, ""), 0) << "an empty datagram";
    EXPECT_EQ(udp(false, "answer"), 0);
    EXPECT_EQ(g_engine.bwd, "answer");
    g_engine.marker = "BAD";
    g_engine.answer = 1;
    EXPECT_EQ(udp(true, "BAD"), -1);
    EXPECT_EQ(udp(false, "fine"), -1) << "the flow stays refused";
}

// An incoming datagram of an inspected flow that the stack may throw away unread, or read short,
// is dropped before the engine, and the flow goes on.
TEST_F(Slim, UdpDatagramsTheStackDiscardsAreNotScanned)
{
    enum shape { plain, summed, bad_sum, ulen_long, ulen_short, ip_option };
    auto udp = [](bool out, const std::string& p, shape sh) {
        bytes u(8 + p.size());
        qv::store_be16(u.data(), out ? 5353 : 53);
        qv::store_be16(u.data() + 2, out ? 53 : 5353);
        qv::store_be16(u.data() + 4, uint16_t(u.size() + (sh == ulen_long ? 4 : sh == ulen_short ? -2 : 0)));
        std::memcpy(u.data() + 8, p.data(), p.size());
        bytes f = ipv4_frame(out, 17, u);
        uint8_t* ip = f.data() + 14;
        if (sh == summed || sh == bad_sum) {
            // The UDP checksum over the pseudo-header and the datagram.
            uint32_t sum = 17 + uint32_t(u.size());
            for (int i = 12; i < 20; i += 2)
                sum += qv::load_be16(ip + i);
            for (size_t i = 0; i < u.size(); i += 2)
                sum += uint32_t(u[i] << 8 | (i + 1 < u.size() ? u[i + 1] : 0));
            while (sum >> 16)
                sum = (sum & 0xFFFF) + (sum >> 16);
            uint16_t c = uint16_t(~sum) ? uint16_t(~sum) : 0xFFFF;
            qv::store_be16(f.data() + 14 + 20 + 6, sh == bad_sum ? uint16_t(c ^ 0x0101) : c);
        }
        if (sh == ip_option) {
            // A no-operation option and an end of the list: IHL 6.
            static const uint8_t opt[4] = {1, 1, 1, 0};
            f.insert(f.begin() + 14 + 20, opt, opt + 4);
            ip = f.data() + 14;
            ip[0] = 0x46;
            qv::store_be16(ip + 2, uint16_t(24 + u.size()));
            qv::store_be16(ip + 10, 0);
            gf_set_ip_xsum(ip);
        }
        return hook(out, f);
    };
    ASSERT_EQ(udp(true, "query", plain), 0);
    struct {
        const char* what;
        shape sh;
        int verdict;
    } rows[] = {
        {"no checksum", plain, 0},      {"a right checksum", summed, 0},     {"a wrong checksum", bad_sum, -1},
        {"UDP length beyond", ulen_long, -1}, {"UDP length short", ulen_short, -1}, {"an IPv4 option", ip_option, -1},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.what);
        g_engine.bwd.clear();
        EXPECT_EQ(udp(false, "answer", r.sh), r.verdict);
        EXPECT_EQ(g_engine.bwd, r.verdict == 0 ? "answer" : "");
        EXPECT_EQ(udp(false, "next", plain), 0) << "the flow goes on";
    }
}

} // namespace

namespace {

// With the engine itself (no rule program beyond the default scan module) every byte passes: a
// UDP flow with a connection type stays open and a TCP stream with queues flows both ways.
TEST_F(Slim, RealEngineLetsDataThrough)
{
    glue_engine_g = qvx_process;
    auto udp = [](bool out, const std::string& p) {
        bytes u(8 + p.size());
        qv::store_be16(u.data(), out ? 5354 : 53);
        qv::store_be16(u.data() + 2, out ? 53 : 5354);
        qv::store_be16(u.data() + 4, uint16_t(u.size()));
        std::memcpy(u.data() + 8, p.data(), p.size());
        return hook(out, ipv4_frame(out, 17, u));
    };
    EXPECT_EQ(udp(true, "query"), 0);
    EXPECT_EQ(udp(false, std::string(3000, 'a')), 0);
    EXPECT_EQ(udp(true, "again"), 0);
    open(1000, 5000);
    for (uint32_t i = 0; i < 4; ++i) {
        EXPECT_EQ(out(i * 1000, std::string(1000, 'o')), 0);
        EXPECT_EQ(in(i * 1000, std::string(1000, 'i')), 0);
    }
}

// A segment as a peer's stack or an attacker writes it: a timestamp option when tsval is not 0,
// an urgent pointer, a checksum that may be broken.
bytes tcp_segment(bool out, uint8_t flags, uint32_t seq, uint32_t ack, const std::string& payload, uint16_t lport,
                  uint16_t rport, uint32_t tsval, uint16_t urp = 0, bool bad_sum = false, uint16_t win = 65535)
{
    uint32_t opt = tsval ? 12 : 0;
    bytes t(20 + opt + payload.size());
    qv::store_be16(t.data(), out ? lport : rport);
    qv::store_be16(t.data() + 2, out ? rport : lport);
    qv::store_be32(t.data() + 4, seq);
    qv::store_be32(t.data() + 8, ack);
    t[12] = uint8_t((20 + opt) / 4 << 4);
    t[13] = flags;
    qv::store_be16(t.data() + 14, win);
    qv::store_be16(t.data() + 18, urp);
    if (tsval) {
        t[20] = t[21] = 1;
        t[22] = 8;
        t[23] = 10;
        qv::store_be32(t.data() + 24, tsval);
    }
    std::memcpy(t.data() + 20 + opt, payload.data(), payload.size());
    bytes f = ipv4_frame(out, 6, t);
    uint8_t* ip = f.data() + 14;
    gf_set_tcp_full_xsum(ip, ip + 20, ip + 20 + 20 + opt, uint16_t(payload.size()));
    if (bad_sum)
        ip[20 + 17] ^= 0x5A;
    return f;
}

// Segments the host's stack throws away unread never become the stream the engine scans: each is
// dropped (the stack would not have it either), and the same range sent again with other bytes is
// scanned as what the application reads. A reset's data is never stream data.
TEST_F(Slim, SegmentsTheStackDiscardsAreNotTheStream)
{
    struct row {
        const char* what;
        uint8_t flags;
        int ack_delta;   // from the local host's next sequence number
        uint32_t tsval;  // the in-order segments carry 1000 and 1010
        uint16_t urp;
        bool bad_sum;
        int verdict;
        std::vector<std::string> logged;
    } rows[] = {
        {"bad checksum", ACK | PSH, 0, 1015, 0, true, -1, {"143 "}},
        {"no ACK", PSH, 0, 1015, 0, false, -1, {"139 no-ack"}},
        {"ACK of data never sent", ACK | PSH, 100000, 1015, 0, false, -1, {"139 ack-unsent"}},
        {"ACK older than any window", ACK | PSH, -1, 1015, 0, false, -1, {"139 ack-old"}},
        {"timestamp older than the last", ACK | PSH, 0, 900, 0, false, -1, {"139 paws"}},
        {"urgent byte inside, bad checksum", ACK | PSH | URG, 0, 1015, 6, true, -1, {"143 "}},
        {"urgent byte inside, old timestamp", ACK | PSH | URG, 0, 900, 6, false, -1, {"139 paws"}},
        {"reset with data", ACK | RST, 0, 1015, 0, false, 0, {}},
    };
    uint16_t port = 43000;
    for (const row& r : rows) {
        SCOPED_TRACE(r.what);
        g_engine = {};
        lport = port++;
        ASSERT_EQ(hook(true, tcp_data_frame(true, SYN, lisn, 0, "", lport)), 0);
        ASSERT_EQ(hook(false, tcp_segment(false, SYN | ACK, risn, lisn + 1, "", lport, 80, 1000)), 0);
        ASSERT_EQ(hook(true, tcp_data_frame(true, ACK, lisn + 1, risn + 1, "", lport)), 0);
        ASSERT_EQ(hook(false, tcp_segment(false, ACK | PSH, risn + 1, lisn + 1, "hello", lport, 80, 1010)), 0);
        notes();
        uint32_t seq = risn + 6 + (r.flags & RST ? 1 : 0);
        EXPECT_EQ(hook(false, tcp_segment(false, r.flags, seq, lisn + 1 + uint32_t(r.ack_delta), "FORBIxDDEN", lport,
                                          80, r.tsval, r.urp, r.bad_sum)),
                  r.verdict);
        EXPECT_EQ(notes(), r.logged);
        EXPECT_EQ(g_engine.bwd, "hello");
        EXPECT_EQ(hook(false, tcp_segment(false, ACK | PSH, risn + 6, lisn + 1, "FORBIDDEN", lport, 80, 1020)), 0);
        EXPECT_EQ(g_engine.bwd, "helloFORBIDDEN");
    }
    // A checksum the stack fills in later (this host's own packet, a virtual link's offload) is
    // good as it stands.
    g_engine = {};
    lport = port;
    open(lisn, risn);
    EXPECT_EQ(hook(false, tcp_segment(false, ACK | PSH, risn + 1, lisn + 1, "partial", lport, 80, 0, 0, true), true), 0);
    EXPECT_EQ(g_engine.bwd, "partial");
}

// Bytes already scanned come again only unchanged until the local host has acknowledged them;
// after that the stack throws any copy away, and the copy passes unscanned.
TEST_F(Slim, ScannedBytesComeAgainUnchanged)
{
    open(1000, 5000);
    ASSERT_EQ(in(0, "FORBIXXXX"), 0);
    ASSERT_EQ(in(9, "tail"), 0);
    notes();
    EXPECT_EQ(in(0, "FORBIDDEN"), -1);
    EXPECT_EQ(in(3, "BIDD"), -1) << "inside";
    EXPECT_EQ(in(7, "XXtaiZmore"), -1) << "across two segments and beyond";
    EXPECT_EQ(notes(), (std::vector<std::string>{"139 retransmit-diff", "139 retransmit-diff", "139 retransmit-diff"}));
    EXPECT_EQ(in(0, "FORBIXXXX"), 0) << "the same bytes again";
    EXPECT_EQ(in(7, "XXtailmore"), 0) << "the same bytes and new ones";
    EXPECT_EQ(g_engine.bwd, "FORBIXXXXtailmore");
    ASSERT_EQ(hook(true, tcp_data_frame(true, ACK, lisn + 1, risn + 1 + 9, "", lport)), 0);
    EXPECT_EQ(in(1, "ORBIDDEN"), 0) << "acknowledged: the stack has these bytes";
    EXPECT_EQ(in(5, "DDENtaiZ"), -1) << "the part beyond the acknowledgement still counts";
    EXPECT_EQ(g_engine.bwd, "FORBIXXXXtailmore");
}

// A frame in two blocks, the second from `split` bytes past the network header on (empty when the
// first holds it all), as a stack may hand a frame over. What lies beyond the first block in its
// buffer is not the frame's.
int hook_split(bool out, const bytes& frame, size_t split)
{
    bytes buf = frame, rest(frame.begin() + 14 + long(split), frame.end());
    std::fill(buf.begin() + 14 + long(split), buf.end(), uint8_t(0xEE));
    uint8_t* const at = buf.data() + 14 + split;
    gf_mblk tail{nullptr, rest.data(), rest.data() + rest.size(), rest.data(), rest.data() + rest.size(), GF_M_DATA};
    gf_mblk head{&tail, buf.data(), at, buf.data(), at, GF_M_DATA};
    gf_hook_data hd{};
    hd.in_phy = kPhy;
    hd.out_phy = kPhy;
    hd.mp = &head;
    hd.net_hdr = buf.data() + 14;
    return out ? qva_neti_hook_out(&hd) : qva_neti_hook_in(&hd);
}

// Payloads whole in a frame's first block and payloads spread over two reach the engine alike: each
// stream once, in order, every byte as sent.
TEST_F(Slim, PayloadsSpreadOverBlocksReachTheEngineWhole)
{
    open(1000, 5000);
    std::mt19937 rng(20261217);
    std::string stream[2];
    for (auto& s : stream) {
        s.resize(20000);
        for (char& ch : s)
            ch = char(rng());
    }
    uint32_t at[2] = {0, 0};
    while (at[0] < stream[0].size() || at[1] < stream[1].size()) {
        const int d = at[0] < stream[0].size() && (at[1] >= stream[1].size() || rng() % 2) ? 0 : 1;
        const uint32_t n = std::min<uint32_t>(1 + rng() % 1400, uint32_t(stream[d].size()) - at[d]);
        const bool out = d == 1;
        const bytes frame = tcp_data_frame(out, ACK | PSH, (out ? lisn : risn) + 1 + at[d], (out ? risn : lisn) + 1,
                                           stream[d].substr(at[d], n), lport);
        // 40 header bytes in the first block always; of the payload none, some or all
        ASSERT_EQ(hook_split(out, frame, 40 + rng() % (n + 1)), 0) << "direction " << d << " at " << at[d];
        at[d] += n;
    }
    EXPECT_TRUE(g_engine.fwd == stream[1]) << g_engine.fwd.size() << " of " << stream[1].size();
    EXPECT_TRUE(g_engine.bwd == stream[0]) << g_engine.bwd.size() << " of " << stream[0].size();
}

// Data on a SYN (TCP Fast Open) is stream data from the next sequence number, in both directions;
// when the receiving stack did not take it, its sender repeats the same bytes after the handshake.
TEST_F(Slim, SynDataIsScanned)
{
    ASSERT_EQ(hook(false, tcp_data_frame(false, SYN, 7000, 0, "GET /syn", 8080, 50000)), 0);
    EXPECT_EQ(g_engine.fwd + g_engine.bwd, "GET /syn");
    ASSERT_EQ(hook(true, tcp_data_frame(true, SYN | ACK, 9000, 7001, "", 8080, 50000)), 0);
    EXPECT_EQ(hook(false, tcp_data_frame(false, ACK | PSH, 7001, 9001, "GET /syn more", 8080, 50000)), 0);
    EXPECT_EQ(hook(false, tcp_data_frame(false, ACK | PSH, 7001, 9001, "GET /SYN", 8080, 50000)), -1);
    EXPECT_EQ(g_engine.fwd + g_engine.bwd, "GET /syn more");

    g_engine = {};
    ASSERT_EQ(hook(true, tcp_data_frame(true, SYN, lisn, 0, "GET /out", lport)), 0);
    EXPECT_EQ(g_engine.fwd, "GET /out");
    notes();
    EXPECT_EQ(hook(false, tcp_data_frame(false, ACK | PSH, risn + 1, lisn + 9, "early", lport)), -1)
        << "the stack takes no data before the SYN+ACK";
    EXPECT_EQ(notes(), std::vector<std::string>{"139 no-syn"});
    EXPECT_EQ(g_engine.bwd, "");
}

// Urgent data the host's stack would take, in either direction, resets both ends: which byte the
// receiving stack takes out of the stream is the receiving socket's choice, and a segment dropped
// alone would only come again for good. Nothing of it nor after it reaches the engine; the log names
// the cause, then the reset. One the stack throws away anyway is dropped only (the rows above).
TEST_F(Slim, UrgentDataResetsBothEnds)
{
    struct row {
        const char* what;
        bool out;        // the host sends it
        uint8_t flags;
        std::string data;
        uint16_t urp;
    } rows[] = {
        {"from the peer, the urgent byte inside", false, ACK | PSH | URG, "FORBIxDDEN", 6},
        {"from the peer, the pointer alone", false, ACK | URG, "", 3},
        {"from the peer, with its FIN", false, ACK | FIN | URG, "x", 1},
        {"from the host", true, ACK | PSH | URG, "FORBIxDDEN", 6},
        {"from the host, the pointer alone", true, ACK | URG, "", 1},
    };
    uint16_t port = 43100;
    for (const row& r : rows) {
        SCOPED_TRACE(r.what);
        g_engine = {};
        lport = port++;
        ASSERT_EQ(hook(true, tcp_data_frame(true, SYN, lisn, 0, "", lport)), 0);
        ASSERT_EQ(hook(false, tcp_segment(false, SYN | ACK, risn, lisn + 1, "", lport, 80, 1000)), 0);
        ASSERT_EQ(hook(true, tcp_data_frame(true, ACK, lisn + 1, risn + 1, "", lport)), 0);
        ASSERT_EQ(hook(true, tcp_data_frame(true, ACK | PSH, lisn + 1, risn + 1, "hi", lport)), 0);
        ASSERT_EQ(hook(false, tcp_segment(false, ACK | PSH, risn + 1, lisn + 3, "hello", lport, 80, 1010)), 0);
        ASSERT_EQ(hook(true, tcp_data_frame(true, ACK, lisn + 3, risn + 6, "", lport)), 0);
        notes();
        sent().clear();
        bytes f = r.out ? tcp_segment(true, r.flags, lisn + 3, risn + 6, r.data, lport, 80, 0, r.urp)
                        : tcp_segment(false, r.flags, risn + 6, lisn + 3, r.data, lport, 80, 1015, r.urp);
        EXPECT_EQ(hook(r.out, f), -1);
        EXPECT_EQ(notes(), (std::vector<std::string>{"139 urgent", "138 "}));
        ASSERT_EQ(sent().size(), 2u) << "a reset to each end";
        for (const bytes& x : sent()) {
            const uint8_t* ip = x.data() + 14;
            const uint8_t* t = ip + (ip[0] & 15) * 4;
            EXPECT_EQ(t[13] & RST, RST);
            bool to_peer = qv::load_be16(t + 2) == 80;
            // Each at the number its receiver expects: the peer 1003, the host 5006.
            EXPECT_EQ(qv::load_be32(t + 4), to_peer ? lisn + 3 : risn + 6);
        }
        // The connection is over: the sender's repeat and plain data after it are refused.
        EXPECT_EQ(hook(false, tcp_segment(false, ACK | PSH, risn + 6, lisn + 3, "FORBIDDEN", lport, 80, 1020)), -1);
        EXPECT_EQ(hook(true, tcp_data_frame(true, ACK | PSH, lisn + 3, risn + 6, "FORBIDDEN", lport)), -1);
        EXPECT_EQ(g_engine.bwd, "hello");
        EXPECT_EQ(g_engine.fwd, "hi");
    }
}

// Each end takes a reset only at the number it expects next: where bytes passed toward it that it
// has not acknowledged yet, the end of what passed in order, not its last acknowledgement nor the
// refused segment's first byte (a retransmission that adds the word begins behind that end, urgent
// data may lie beyond a gap). Neither end acknowledged anything since the handshake here; each row
// names the numbers the resets toward each end carry, the expected one among them.
TEST_F(Slim, AResetIsAtWhatPassedInOrder)
{
    struct row {
        const char* what;
        bool out;                                // the host sends what passed and the refused segment
        std::vector<std::pair<uint32_t, std::string>> passed; // stream offset, bytes
        uint32_t off;                            // the refused segment's
        std::string data;
        uint8_t flags;
        std::vector<uint32_t> to_sender, to_receiver; // offsets in the receiver's or sender's stream
    } rows[] = {
        {"a retransmission from the peer that adds the word", false, {{0, "hello "}}, 0, "hello FORBIDDEN",
         ACK | PSH, {0}, {0, 6}},
        {"urgent data from the peer beyond a gap", false, {{0, "hello "}}, 10, "x", ACK | PSH | URG, {0}, {0, 6}},
        {"the word from the queue, the gap closed", false, {{0, "hello "}, {10, "FORBIDDEN"}}, 6, "abcd",
         ACK | PSH, {0}, {0, 6}},
        {"the word in order", false, {{0, "hello "}}, 6, "FORBIDDEN", ACK | PSH, {0}, {0, 6}},
        {"a retransmission from the host that adds the word", true, {{0, "hello "}}, 0, "hello FORBIDDEN",
         ACK | PSH, {0}, {0, 6}},
        {"urgent data from the host beyond a gap", true, {{0, "hello "}}, 10, "x", ACK | PSH | URG, {0}, {0, 6}},
    };
    uint16_t port = 43200;
    for (const row& r : rows) {
        SCOPED_TRACE(r.what);
        g_engine = {};
        g_engine.marker = "FORBIDDEN";
        g_engine.answer = 1;
        lport = port++;
        open(1000, 5000);
        for (const auto& [off, d] : r.passed)
            ASSERT_EQ(r.out ? out(off, d) : in(off, d), 0) << off;
        notes();
        sent().clear();
        bytes f = r.out ? tcp_segment(true, r.flags, lisn + 1 + r.off, risn + 1, r.data, lport, 80, 0, 1)
                        : tcp_segment(false, r.flags, risn + 1 + r.off, lisn + 1, r.data, lport, 80, 0, 1);
        EXPECT_EQ(hook(r.out, f), -1);
        std::vector<uint32_t> to_peer, to_host;
        for (const bytes& x : sent()) {
            const uint8_t* ip = x.data() + 14;
            const uint8_t* t = ip + (ip[0] & 15) * 4;
            EXPECT_EQ(t[13] & RST, RST);
            (qv::load_be16(t + 2) == 80 ? to_peer : to_host).push_back(qv::load_be32(t + 4));
        }
        auto at = [](uint32_t isn, std::vector<uint32_t> v) {
            for (uint32_t& x : v)
                x += isn + 1;
            return v;
        };
        // The peer's resets are in the host's numbers, the host's in the peer's.
        EXPECT_EQ(to_peer, at(lisn, r.out ? r.to_receiver : r.to_sender));
        EXPECT_EQ(to_host, at(risn, r.out ? r.to_sender : r.to_receiver));
    }
}

// A held side (a URL rating pending) has its segments scanned in order and dropped: their bytes
// reach neither end, although the queues' count moved past them. A reset then goes at their first
// byte, which the receiver that holds the bytes before them unacknowledged expects (here neither end
// acknowledged anything since the handshake); the count past them is the receiver's again once
// they pass. Each row: the side held, what passed before the hold, what the hold dropped, then
// urgent data (which resets both ends); the resets toward the receiver of the held side.
TEST_F(Slim, BytesAHoldDroppedAreExpectedFromTheirFirst)
{
    struct row {
        const char* what;
        bool out;        // this host's side is held (its request), else the remote's
        bool again;      // the dropped bytes passed again after the hold
        std::vector<uint32_t> to_receiver; // offsets in the held side's stream
    } rows[] = {
        {"this host's side held", true, false, {0, 6}},
        {"the remote's side held", false, false, {0, 6}},
        {"this host's side, the bytes sent again after the hold", true, true, {0, 10}},
        {"the remote's side, the bytes sent again after the hold", false, true, {0, 10}},
    };
    uint16_t port = 43300;
    for (const row& r : rows) {
        SCOPED_TRACE(r.what);
        g_engine = {};
        lport = port++;
        open(1000, 5000);
        auto put = [&](uint32_t off, const std::string& d, uint8_t fl = ACK | PSH) {
            return r.out ? hook(true, tcp_segment(true, fl, lisn + 1 + off, risn + 1, d, lport, 80, 0, 1))
                         : hook(false, tcp_segment(false, fl, risn + 1 + off, lisn + 1, d, lport, 80, 0, 1));
        };
        ASSERT_EQ(put(0, "hello "), 0);
        slim* q = queues();
        ASSERT_NE(q, nullptr);
        slim_hook keep = [](slim*, core_pkt*) { return 0; };
        if (r.out)
            qva_slim_jam_tx(q, keep);
        else
            qva_slim_jam(q, risn + 7, keep);
        EXPECT_EQ(put(6, "Host"), -1) << "held";
        if (r.again) {
            qva_slim_unjam(q);
            EXPECT_EQ(put(6, "Host"), 0) << "sent again";
        }
        notes();
        sent().clear();
        EXPECT_EQ(put(10, "x", ACK | PSH | URG), -1);
        std::vector<uint32_t> to_receiver;
        for (const bytes& x : sent()) {
            const uint8_t* ip = x.data() + 14;
            const uint8_t* t = ip + (ip[0] & 15) * 4;
            if ((qv::load_be16(t + 2) == 80) == r.out)
                to_receiver.push_back(qv::load_be32(t + 4) - (r.out ? lisn : risn) - 1);
        }
        EXPECT_EQ(to_receiver, r.to_receiver);
    }
}

// A segment at the remote's first byte that acknowledges nothing of this host's but its SYN, once
// this host acknowledged bytes from there on, may open the connection again in a host that has
// forgotten it: a listener that answered with a SYN cookie takes it as a handshake's end and reads a
// new stream from that byte, bytes here scanned and acknowledged. It is refused, bare or with data;
// the same bytes acknowledging more of the host's, or before the host acknowledged them, pass.
TEST_F(Slim, ASegmentThatCouldReopenTheConnectionIsRefused)
{
    open(1000, 5000);
    auto seg_at = [&](uint32_t off, uint32_t ack_off, const std::string& d) {
        return hook(false, tcp_data_frame(false, d.empty() ? ACK : ACK | PSH, risn + 1 + off, lisn + 1 + ack_off, d,
                                          lport));
    };
    ASSERT_EQ(seg_at(0, 0, "hello"), 0);
    EXPECT_EQ(seg_at(0, 0, "hello"), 0) << "not acknowledged yet: the same bytes again";
    ASSERT_EQ(hook(true, tcp_data_frame(true, ACK, lisn + 1, risn + 6, "", lport)), 0);
    notes();
    EXPECT_EQ(seg_at(0, 0, "FORBIDDEN"), -1);
    EXPECT_EQ(seg_at(0, 0, ""), -1) << "bare";
    EXPECT_EQ(notes(), (std::vector<std::string>{"139 cookie-reopen", "139 cookie-reopen"}));
    EXPECT_EQ(seg_at(1, 0, "ello"), 0) << "acknowledged bytes from elsewhere";
    ASSERT_EQ(out(0, "hi"), 0);
    EXPECT_EQ(seg_at(0, 2, "hello"), 0) << "acknowledging the host's bytes: the connection's own";
    EXPECT_EQ(seg_at(5, 2, " world"), 0);
    EXPECT_EQ(g_engine.bwd, "hello world");
}

// A listener that answered the SYN with a SYN cookie holds nothing and takes an ACK of its SYN+ACK up
// to three numbers before or after the remote's first byte as the handshake's end, its stream
// starting at that segment's first byte. Such a segment is refused with data before the first byte,
// bare or not beyond it while nothing is in order and no ACK at the first byte ended the handshake;
// a keep-alive one below the first byte, segments further away, and segments that acknowledge bytes
// of the host's pass as before.
TEST_F(Slim, ASegmentWhereACookieWouldStartAnotherStreamIsRefused)
{
    const uint16_t sport = 8080, cport = 33000; // this host serves 8080 (inspected)
    auto seg_in = [&](int32_t off, const std::string& d, uint32_t ack_off) {
        return hook(false, tcp_data_frame(false, d.empty() ? ACK : ACK | PSH, risn + 1 + uint32_t(off),
                                          lisn + 1 + ack_off, d, sport, cport));
    };
    // A fresh table, the remote's SYN and this host's answer.
    auto answered = [&] {
        TearDown();
        SetUp();
        ASSERT_EQ(hook(false, tcp_data_frame(false, SYN, risn, 0, "", sport, cport)), 0);
        ASSERT_EQ(hook(true, tcp_data_frame(true, SYN | ACK, lisn, risn + 1, "", sport, cport)), 0);
    };
    struct row {
        const char* what;
        int32_t off; // from the remote's first byte
        std::string data;
        bool acks_host; // after the handshake, acknowledges the host's "hi"
        int want;
        std::string scanned; // what a host that holds the connection reads of it now
    } rows[] = {
        {"data one before", -1, "FORBIDDEN", false, -1, ""},
        {"data three before", -3, "FORBIDDEN", false, -1, ""},
        {"bare two before", -2, "", false, -1, ""},
        {"a keep-alive one before", -1, "", false, 0, ""},
        {"data four before", -4, "FORBIDDEN", false, 0, "IDDEN"},
        {"data one after", 1, "ORBIDDEN", false, -1, ""},
        {"data three after", 3, "BIDDEN", false, -1, ""},
        {"bare one after", 1, "", false, -1, ""},
        {"data four after (beyond a gap)", 4, "IDDEN", false, 0, ""},
        {"data one before, acknowledging the host's bytes", -1, "FORBIDDEN", true, 0, "ORBIDDEN"},
        {"data one after, acknowledging the host's bytes", 1, "ORBIDDEN", true, 0, ""},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.what);
        answered();
        if (r.acks_host) {
            ASSERT_EQ(seg_in(0, "", 0), 0);
            ASSERT_EQ(hook(true, tcp_data_frame(true, ACK | PSH, lisn + 1, risn + 1, "hi", sport, cport)), 0);
        }
        notes();
        EXPECT_EQ(seg_in(r.off, r.data, r.acks_host ? 2 : 0), r.want);
        EXPECT_EQ(notes(), r.want ? std::vector<std::string>{"139 cookie-offset"} : std::vector<std::string>{});
        EXPECT_EQ(g_engine.fwd, r.scanned);
    }
    // After an ACK at the first byte ended the handshake (the host holds the connection there), or
    // once bytes are in order, a segment beyond a gap waits as any does.
    struct part {
        int32_t off;
        std::string data;
    } tails[][3] = {
        {{0, ""}, {1, "ORBIDDEN"}, {0, "F"}},
        {{0, "F"}, {2, "RBIDDEN"}, {1, "O"}},
    };
    for (const auto& tail : tails) {
        answered();
        for (const part& p : tail)
            EXPECT_EQ(seg_in(p.off, p.data, 0), 0) << p.data;
        EXPECT_EQ(g_engine.fwd, "FORBIDDEN");
    }
    // A host that opened the connection itself answered no SYN: it holds the connection, and a
    // segment beyond a gap waits.
    TearDown();
    SetUp();
    open(1000, 5000);
    EXPECT_EQ(in(1, "ORBIDDEN"), 0);
    EXPECT_EQ(g_engine.bwd, "");
}

// A SYN forged from the port this host is about to connect to (or one that came before the host's
// own) opens an entry as the peer's connection, uninspected: no type names this host's port. The
// host's SYN then opens its own connection there, inspected as the host's from its start, and the
// peer's answer and bytes meet the engine.
TEST_F(Slim, TheHostsSynOverAForgedPeerSynIsInspected)
{
    ASSERT_EQ(hook(false, tcp_data_frame(false, SYN, risn - 777, 0, "hello")), 0);
    ASSERT_EQ(hook(true, tcp_data_frame(true, SYN, lisn, 0, "")), 0);
    ASSERT_EQ(hook(false, tcp_data_frame(false, SYN | ACK, risn, lisn + 1, "")), 0);
    ASSERT_EQ(hook(true, tcp_data_frame(true, ACK, lisn + 1, risn + 1, "")), 0);
    EXPECT_EQ(in(0, "FORBIDDEN"), 0);
    EXPECT_EQ(g_engine.bwd, "FORBIDDEN");
}

// A remote that lost the host's acknowledgement of its first bytes sends them again from its first
// byte, acknowledging nothing of the host's but its SYN, often with the bytes after them (a
// retransmission joins segments). Refused as a segment that could open the connection again, it is
// answered in the host's place with the acknowledgement the host sent (its next number, what it
// acknowledged, its window), at most once per retransmission time-out and never for bytes beyond the
// host's window; the remote's bytes from what the host acknowledged on pass.
TEST_F(Slim, ARefusedReopenIsAnsweredWithTheHostsAcknowledgement)
{
    open(1000, 5000);
    auto seg_at = [&](uint32_t off, const std::string& d) {
        return hook(false, tcp_data_frame(false, d.empty() ? ACK : ACK | PSH, risn + 1 + off, lisn + 1, d, lport));
    };
    ASSERT_EQ(seg_at(0, "hello "), 0);
    // The host's acknowledgement, with a window of 100 bytes: the remote may send up to offset 106.
    ASSERT_EQ(hook(true, tcp_segment(true, ACK, lisn + 1, risn + 7, "", lport, 80, 0, 0, false, 100)), 0);
    struct row {
        const char* what;
        uint64_t after_ms; // on the clock since the row before
        std::string data;
        bool answered;
    } rows[] = {
        {"the first bytes again with the next ones", 0, "hello world", true},
        {"again before a time-out", 150, "hello world", false},
        {"after a time-out", 50, "hello world", true},
        {"the first bytes alone", 400, "hello ", true},
        {"bare", 400, "", true},
        {"beyond the host's window", 400, "hello " + std::string(101, 'x'), false},
        {"up to the window's edge", 0, "hello " + std::string(100, 'x'), true},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.what);
        sent().clear();
        advance_ms(r.after_ms);
        EXPECT_EQ(seg_at(0, r.data), -1);
        EXPECT_EQ(notes(), std::vector<std::string>{"139 cookie-reopen"});
        ASSERT_EQ(sent().size(), r.answered ? 1u : 0u);
        if (r.answered) {
            const uint8_t* ip = sent()[0].data() + 14;
            const uint8_t* t = ip + (ip[0] & 15) * 4;
            EXPECT_EQ(qv::load_be16(t), lport) << "from the host";
            EXPECT_EQ(qv::load_be16(t + 2), 80) << "to the remote";
            EXPECT_EQ(t[13], ACK);
            EXPECT_EQ(qv::load_be32(t + 4), lisn + 1);
            EXPECT_EQ(qv::load_be32(t + 8), risn + 7);
            EXPECT_EQ(qv::load_be16(t + 14), 100);
        }
    }
    // Once the host sent bytes, its answer is at its next number.
    ASSERT_EQ(out(0, "hi"), 0);
    sent().clear();
    advance_ms(400);
    EXPECT_EQ(seg_at(0, "hello world"), -1);
    ASSERT_EQ(sent().size(), 1u);
    const uint8_t* ip = sent()[0].data() + 14;
    EXPECT_EQ(qv::load_be32(ip + (ip[0] & 15) * 4 + 4), lisn + 3);
    EXPECT_EQ(seg_at(6, "world"), 0) << "the rest, as the remote sends it after the answer";
    EXPECT_EQ(g_engine.bwd, "hello world");
}

// On a connection that uses timestamps (both SYNs carried them) the answer in the host's place
// carries them as the host's segments do: a peer drops a segment without them (RFC 7323), and one
// whose value is older than the host's newest it took (PAWS). Its value is the host's newest, its
// echo the peer's newest the filter passed in order (a refused segment's never reached the host).
// Without timestamps on both SYNs the answer has no option. The host opens or serves.
TEST_F(Slim, TheAnswerInTheHostsPlaceCarriesItsTimestamps)
{
    struct row {
        const char* what;
        bool host_opens;
        bool host_ts, peer_ts; // on the SYNs, and on every later segment where both are
        bool want;
        bool host_split = false; // the host's segments in two blocks, cut inside the option
    } rows[] = {
        {"both SYNs carry timestamps, this host opens", true, true, true, true},
        {"both SYNs carry timestamps, this host serves", false, true, true, true},
        {"neither SYN carries them", true, false, false, false},
        {"only this host's SYN carries them", true, true, false, false},
        {"this host opens, its segments cut inside the option", true, true, true, true, true},
        {"this host serves, its segments cut inside the option", false, true, true, true, true},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.what);
        TearDown();
        SetUp();
        const bool both = r.host_ts && r.peer_ts;
        const uint16_t lp = r.host_opens ? lport : 8080, rp = r.host_opens ? 80 : 33000;
        // A frame from either side, with a timestamp where the row has them.
        auto seg = [&](bool out, uint8_t fl, uint32_t seq, uint32_t ack, const std::string& d, bool ts,
                       uint32_t tsval, uint32_t tsecr) {
            bytes f = tcp_data_frame(out, fl, seq, ack, d, lp, rp);
            if (ts)
                f = with_timestamps(f, tsval, tsecr);
            // IP and TCP headers, then the option's kind, length and part of its value
            return out && ts && r.host_split ? hook_split(out, f, 20 + 20 + 5) : hook(out, f);
        };
        if (r.host_opens) {
            ASSERT_EQ(seg(true, SYN, lisn, 0, "", r.host_ts, 5000, 0), 0);
            ASSERT_EQ(seg(false, SYN | ACK, risn, lisn + 1, "", r.peer_ts && r.host_ts, 1000, 5000), 0);
        } else {
            ASSERT_EQ(seg(false, SYN, risn, 0, "", r.peer_ts, 1000, 0), 0);
            ASSERT_EQ(seg(true, SYN | ACK, lisn, risn + 1, "", both, 5000, 1000), 0);
        }
        ASSERT_EQ(seg(r.host_opens, ACK, r.host_opens ? lisn + 1 : risn + 1, r.host_opens ? risn + 1 : lisn + 1, "",
                      both, r.host_opens ? 5010 : 1005, r.host_opens ? 1000 : 5000),
                  0);
        ASSERT_EQ(seg(false, ACK | PSH, risn + 1, lisn + 1, "hello ", both, 1010, 5010), 0);
        // Other bytes in that range, refused: their timestamp never reached the host.
        EXPECT_EQ(seg(false, ACK | PSH, risn + 1, lisn + 1, "HELLO ", both, 1020, 5010), -1);
        ASSERT_EQ(seg(true, ACK, lisn + 1, risn + 7, "", both, 5020, 1010), 0);
        sent().clear();
        advance_ms(400);
        // The peer's first bytes again with the next ones: refused, and answered for the host.
        EXPECT_EQ(seg(false, ACK | PSH, risn + 1, lisn + 1, "hello world", both, 1030, 5020), -1);
        ASSERT_EQ(sent().size(), 1u);
        const uint8_t* ip = sent()[0].data() + 14;
        const uint8_t* t = ip + (ip[0] & 15) * 4;
        EXPECT_EQ(qv::load_be16(t), lp);
        EXPECT_EQ(t[13], ACK);
        EXPECT_EQ(qv::load_be32(t + 8), risn + 7);
        EXPECT_EQ(qv::load_be16(ip + 2), 20u + uint32_t(t[12] >> 4) * 4) << "no data";
        uint32_t tsval = 0, tsecr = 0;
        ASSERT_EQ(timestamps_of(t, &tsval, &tsecr), r.want);
        if (r.want) {
            EXPECT_EQ(t[12] >> 4, 8) << "the option alone, as the host lays it out";
            EXPECT_EQ(std::vector<uint8_t>(t + 20, t + 24), (std::vector<uint8_t>{1, 1, 8, 10}));
            EXPECT_EQ(tsval, 5020u) << "the host's newest";
            EXPECT_EQ(tsecr, 1010u) << "the peer's newest that passed in order";
        } else {
            EXPECT_EQ(t[12] >> 4, 5);
        }
        EXPECT_EQ(seg(false, ACK | PSH, risn + 7, lisn + 1, "world", both, 1040, 5020), 0);
        EXPECT_EQ(r.host_opens ? g_engine.bwd : g_engine.fwd, "hello world");
    }
}

// A SYN of another sequence number than the first never moves the stream the engine scans: the
// server's stack keeps its first SYN's (it answers the other with an ACK or a challenge ACK), so the
// data that follows at the first one's numbers is scanned. One that carries data, or a SYN+ACK of
// another number, is refused; only the local host's own SYN+ACK to the other one restarts the
// receive side, or, once data has flowed, opens a new connection scanned from its start.
TEST_F(Slim, ASynOfAnotherNumberMovesNoStream)
{
    constexpr uint32_t FAR = 1u << 30;
    struct step {
        bool out;
        uint8_t flags;
        uint32_t seq, ack;
        const char* payload;
        int verdict;
    };
    struct row {
        const char* what;
        std::vector<step> steps;
        const char* scanned;
        std::vector<std::string> logged;
    } rows[] = {
        {"another SYN above, after the handshake",
         {{false, SYN, 7000, 0, "", 0}, {true, SYN | ACK, 9000, 7001, "", 0}, {false, ACK, 7001, 9001, "", 0},
          {false, SYN, 7000 + FAR, 0, "", 0}, {false, ACK | PSH, 7001, 9001, "hello ATTACK", 0}},
         "hello ATTACK", {}},
        {"another SYN below, after the handshake",
         {{false, SYN, 7000, 0, "", 0}, {true, SYN | ACK, 9000, 7001, "", 0}, {false, ACK, 7001, 9001, "", 0},
          {false, SYN, 7000 - FAR, 0, "", 0}, {false, ACK | PSH, 7001, 9001, "hello ATTACK", 0}},
         "hello ATTACK", {}},
        {"another SYN before the handshake's ACK",
         {{false, SYN, 7000, 0, "", 0}, {true, SYN | ACK, 9000, 7001, "", 0}, {false, SYN, 7000 + FAR, 0, "", 0},
          {false, ACK | PSH, 7001, 9001, "hello ATTACK", 0}},
         "hello ATTACK", {}},
        {"another SYN with data",
         {{false, SYN, 7000, 0, "", 0}, {true, SYN | ACK, 9000, 7001, "", 0}, {false, ACK, 7001, 9001, "", 0},
          {false, SYN, 7000 + FAR, 0, "xx", -1}, {false, ACK | PSH, 7001, 9001, "hello ATTACK", 0}},
         "hello ATTACK", {"139 syn-other"}},
        {"the host answers another SYN: its stream is the new one",
         {{false, SYN, 7000, 0, "", 0}, {true, SYN | ACK, 9000, 7001, "", 0}, {false, SYN, 8000, 0, "", 0},
          {true, SYN | ACK, 9500, 8001, "", 0}, {false, ACK | PSH, 8001, 9501, "new", 0}},
         "new", {}},
        {"the host answers another SYN after data of the first: a new connection",
         {{false, SYN, 7000, 0, "", 0}, {true, SYN | ACK, 9000, 7001, "", 0}, {false, ACK | PSH, 7001, 9001, "abc", 0},
          {false, SYN, 8000, 0, "", 0}, {true, SYN | ACK, 9500, 8001, "", 0}, {false, ACK | PSH, 8001, 9501, "new", 0}},
         "abcnew", {}},
        {"the host answers another SYN after data of its own: a new connection",
         {{false, SYN, 7000, 0, "", 0}, {true, SYN | ACK, 9000, 7001, "", 0}, {false, ACK, 7001, 9001, "", 0},
          {true, ACK | PSH, 9001, 7001, "220 ready", 0}, {false, SYN, 8000, 0, "", 0},
          {true, SYN | ACK, 9500, 8001, "", 0}, {false, ACK | PSH, 8001, 9501, "new", 0}},
         "new220 ready", {}},
        {"the same SYN again after data, answered by the host: the new connection's bytes are scanned",
         {{false, SYN, 7000, 0, "", 0}, {true, SYN | ACK, 9000, 7001, "", 0},
          {false, ACK | PSH, 7001, 9001, "hello hello ", 0}, {true, ACK, 9001, 7013, "", 0},
          {false, SYN, 7000, 0, "", 0}, {true, SYN | ACK, 9500, 7001, "", 0},
          {false, ACK | PSH, 7001, 9501, "ATTACK", 0}},
         "hello hello ATTACK", {}},
        {"the same SYN again with data after data",
         {{false, SYN, 7000, 0, "", 0}, {true, SYN | ACK, 9000, 7001, "", 0},
          {false, ACK | PSH, 7001, 9001, "hello hello ", 0}, {true, ACK, 9001, 7013, "", 0},
          {false, SYN, 7000, 0, "ATTACK", -1}},
         "hello hello ", {"139 syn-data-reopen"}},
        // A host that forgot the first (its answer acknowledged nothing but the SYN) would take the
        // data as a new connection's, whose entry starts from its own answer past the data.
        {"the same SYN again with data once the host answered",
         {{false, SYN, 7000, 0, "", 0}, {true, SYN | ACK, 9000, 7001, "", 0}, {false, SYN, 7000, 0, "ATT", -1},
          {true, SYN | ACK, 9500, 7004, "", 0}, {false, ACK | PSH, 7004, 9501, "ACK", 0}},
         "ACK", {"139 syn-data-reopen"}},
        {"a Fast Open SYN again before the answer, then the answer",
         {{false, SYN, 7000, 0, "ATT", 0}, {false, SYN, 7000, 0, "ATT", 0}, {true, SYN | ACK, 9000, 7004, "", 0},
          {false, ACK | PSH, 7004, 9001, "ACK", 0}, {false, SYN, 7000, 0, "ATT", -1}},
         "ATTACK", {"139 syn-data-reopen"}},
    };
    uint16_t rport = 51000;
    for (const row& r : rows) {
        SCOPED_TRACE(r.what);
        g_engine = {};
        notes();
        ++rport;
        for (const step& st : r.steps)
            EXPECT_EQ(hook(st.out, tcp_data_frame(st.out, st.flags, st.seq, st.ack, st.payload, 8080, rport)),
                      st.verdict)
                << st.seq;
        EXPECT_EQ(g_engine.fwd + g_engine.bwd, r.scanned);
        EXPECT_EQ(notes(), r.logged);
    }
    // This host's connection: a second SYN+ACK of another number is refused, and so is a SYN (this
    // host would take it as a simultaneous open); the stream goes on from the first SYN+ACK.
    g_engine = {};
    open(lisn, risn);
    notes();
    EXPECT_EQ(hook(false, tcp_data_frame(false, SYN | ACK, risn + FAR, lisn + 1, "", lport)), -1);
    EXPECT_EQ(hook(false, tcp_data_frame(false, SYN, risn + FAR, 0, "", lport)), -1);
    EXPECT_EQ(notes(), (std::vector<std::string>{"139 syn-other", "139 syn-other"}));
    EXPECT_EQ(in(0, "hello ATTACK"), 0);
    EXPECT_EQ(g_engine.bwd, "hello ATTACK");
    // This host's connection met by a crossing SYN (the peer ACKs this host's SYN+ACK): once the
    // host has forgotten it (silently, past its FIN's time-out, say), its SYN of a new number from
    // the same port is a new connection, whose stream is scanned from its start even where the
    // peer takes its old ISN again.
    g_engine = {};
    const uint16_t p = 40007;
    for (const auto& [o, fl, sq, ak, data] : std::vector<std::tuple<bool, uint8_t, uint32_t, uint32_t, std::string>>{
             {true, SYN, 9000, 0, ""},
             {false, SYN, 7000, 0, ""},
             {true, SYN | ACK, 9000, 7001, ""},
             {false, ACK, 7001, 9001, ""},
             {false, ACK | PSH, 7001, 9001, "hello hello "},
             {true, ACK, 9001, 7013, ""},
             {true, SYN, 20000, 0, ""},
             {false, SYN | ACK, 7000, 20001, ""},
             {true, ACK, 20001, 7001, ""},
             {false, ACK | PSH, 7001, 20001, "ATTACK"}})
        EXPECT_EQ(hook(o, tcp_data_frame(o, fl, sq, ak, data, p)), 0) << sq;
    EXPECT_EQ(g_engine.bwd, "hello hello ATTACK");
}

// A reset at the end of out-of-order bytes: the server's stack (no SACK) answers with a challenge
// ACK and keeps the connection, and so does the entry. Neither that ACK nor a SYN of another number
// opens the connection anew uninspected: the bytes in the gap are scanned in order, as the server
// reads them.
TEST_F(Slim, AResetTheServerRefusesOpensNoUninspectedConnection)
{
    auto seg = [](bool out, uint8_t flags, uint32_t seq, uint32_t ack, const char* p) {
        return hook(out, tcp_data_frame(out, flags, seq, ack, p, 8080, 52000));
    };
    ASSERT_EQ(seg(false, SYN, 7000, 0, ""), 0);
    ASSERT_EQ(seg(true, SYN | ACK, 9000, 7001, ""), 0);
    ASSERT_EQ(seg(false, ACK, 7001, 9001, ""), 0);
    ASSERT_EQ(seg(false, ACK | PSH, 7001, 9001, "hello "), 0);
    ASSERT_EQ(seg(true, ACK, 9001, 7007, ""), 0);
    ASSERT_EQ(seg(false, ACK | PSH, 7107, 9001, "zzzz"), 0);
    ASSERT_EQ(seg(false, RST, 7111, 9001, ""), 0);
    EXPECT_EQ(seg(true, ACK, 9001, 7007, ""), 0) << "the challenge ACK";
    EXPECT_EQ(seg(false, SYN, 7000 + (1u << 30), 0, ""), 0);
    seg(true, ACK, 9001, 7007, "");
    EXPECT_EQ(seg(false, ACK | PSH, 7007, 9001, "FORBIDDEN"), 0);
    EXPECT_EQ(g_engine.fwd + g_engine.bwd, "hello FORBIDDEN") << "the gap's bytes scanned";
}

// In cold start the peer's SYN+ACK+PSH opens an entry as if this host had opened the connection
// before the install. When this host's stack threw it away (here: a wrong checksum), the peer's SYN
// that follows on the same ports opens a connection of the peer's: it is judged and scanned as one,
// whether the ports of the guess name no connection type or one of their own (80).
TEST_F(Slim, APeersSynReplacesAGuessFromItsSynAck)
{
    set_variable(14, 600000);
    for (uint16_t rport : {52100, 80}) {
        SCOPED_TRACE(rport);
        g_engine = {};
        auto seg = [rport](bool out, uint8_t flags, uint32_t seq, uint32_t ack, const char* p, bool bad = false) {
            return hook(out, tcp_segment(out, flags, seq, ack, p, 8080, rport, 0, 0, bad));
        };
        EXPECT_EQ(seg(false, SYN | ACK | PSH, 5000, 1234, "", true), 0);
        ASSERT_EQ(seg(false, SYN, 7000, 0, ""), 0);
        ASSERT_EQ(seg(true, SYN | ACK, 9000, 7001, ""), 0);
        ASSERT_EQ(seg(false, ACK, 7001, 9001, ""), 0);
        EXPECT_EQ(seg(false, ACK | PSH, 7001, 9001, "hello ATTACK"), 0);
        EXPECT_EQ(g_engine.fwd, "hello ATTACK") << "scanned as the peer's connection to 8080";
        EXPECT_EQ(g_engine.bwd, "");
    }
}

// A segment the queues refuse reaches neither end, so nothing it carries moves the connection's
// entry: not its FIN (the entry would wait out the closing time-out while both ends still use the
// connection), not its numbers (a reset at the number the host expects would then miss the entry),
// not its timestamp (the host's later segments would look old to the entry, which would then take
// nothing of them, a FIN neither). Each row refuses one segment, checks that the entry stayed where
// it was, then plays what the host really takes next and the state the entry must reach with it.
TEST_F(Slim, ARefusedSegmentMovesNothingOfTheEntry)
{
    constexpr uint32_t kTs = 1000;
    auto peer = [&](uint8_t fl, uint32_t off, const std::string& d, uint32_t ts = 0, uint32_t ack_off = 0) {
        return hook(false, tcp_segment(false, fl, risn + 1 + off, lisn + 1 + ack_off, d, lport, 80, ts));
    };
    auto host = [&](uint8_t fl, uint32_t off, uint32_t ack_off, const std::string& d = "", uint32_t ts = 0) {
        return hook(true, tcp_segment(true, fl, lisn + 1 + off, risn + 1 + ack_off, d, lport, 80, ts));
    };
    struct row {
        const char* what;
        std::function<void()> before;  // after the handshake
        std::function<int()> refused;  // the segment the queues refuse
        std::function<int()> next;     // what the host takes next: passes
        int state;                     // the entry's state after it, -1: ended
    };
    const std::vector<row> rows = {
        {"the peer's FIN on other bytes than those scanned",
         [&] { ASSERT_EQ(peer(ACK | PSH, 0, "hello"), 0); },
         [&] { return peer(ACK | FIN, 0, "HELLO"); },
         [&] { return peer(ACK | PSH, 5, " world"); }, TCP_ESTD},
        {"the peer's FIN at its first byte, where a cookie's listener would open again",
         [&] {
             ASSERT_EQ(peer(ACK | PSH, 0, "hello"), 0);
             ASSERT_EQ(host(ACK, 0, 5), 0);
         },
         [&] { return peer(ACK | FIN, 0, "hello"); },
         [&] { return peer(ACK | FIN, 5, ""); }, TCP_FWAIT},
        {"bytes other than those scanned, then a reset where the host expects one",
         [&] { ASSERT_EQ(peer(ACK | PSH, 0, "abc"), 0); },
         [&] { return peer(ACK | PSH, 0, "XbcDEF"); },
         [&] { return peer(RST, 3, ""); }, -1},
        {"a timestamp far ahead on bytes other than those scanned",
         [&] { ASSERT_EQ(peer(ACK | PSH, 0, "hello", kTs), 0); },
         [&] { return peer(ACK | PSH, 0, "HELLO", kTs + (1u << 30)); },
         [&] { return peer(ACK | FIN, 5, "", kTs + 10); }, TCP_FWAIT},
        {"the host's FIN while its side is held",
         [&] { qva_slim_jam_tx(queues(), [](slim*, core_pkt*) { return 0; }); },
         [&] { return host(ACK | FIN, 0, 0, "GET /"); },
         [&] {
             qva_slim_unjam(queues());
             return host(ACK | FIN, 0, 0, "GET /");
         },
         TCP_FWAIT},
    };
    uint16_t port = 43500;
    for (const row& r : rows) {
        SCOPED_TRACE(r.what);
        g_engine = {};
        lport = port++;
        open(1000, 5000);
        r.before();
        EXPECT_EQ(r.refused(), -1);
        conntrack_key k = tcp_key(lport);
        EXPECT_EQ(state_of(k), TCP_ESTD);
        if (conntrack_conn* c = lookup_conn_by_key(&k, dom())) {
            EXPECT_EQ(c->state_list.load(), uint32_t(CONN_LIST_ESTAB));
            conntrack_conn_put(c);
        }
        EXPECT_EQ(r.next(), 0);
        EXPECT_EQ(state_of(k), r.state);
    }
}

} // namespace

namespace {

int log_twice(qvx_ctx* ctx, const uint8_t*, uint32_t n)
{
    ctx->out_total += n;
    qvx_log_action(ctx, 0, 6, 77, 0, 1, "rep", 0);
    qvx_log_action(ctx, 0, 6, 77, 0, 1, "rep", 0);
    return 0;
}

// Two records of the same data in one call: the first carries the data, the second names the first
// one's number with the suppressed-data flag and carries none; the next call's data goes again.
TEST_F(Slim, RepeatRecordNamesTheFirst)
{
    glue_engine_g = log_twice;
    core_pkt_services_g.log = nullptr; // records go to the domain's ring
    open(1000, 5000);
    ASSERT_EQ(in(0, "abcd"), 0);
    ASSERT_EQ(in(4, "efgh"), 0);
    std::vector<uint8_t> buf(176 * 64);
    uint32_t produced = 0;
    gf_log_get(&dom()->log, buf.data(), uint32_t(buf.size()), &produced, QVA_COPY_KERNEL);
    std::vector<std::pair<uint32_t, uint32_t>> mine; // seq, suppressed flag
    // Each record is followed by its data (the record's length counts 160 + data).
    for (uint32_t at = 0; at + 176 <= produced;) {
        const uint8_t* r = buf.data() + at;
        at += 176 + (qv::load_be32(r + 8) > 160 ? qv::load_be32(r + 8) - 160 : 0);
        if (qv::load_be32(r + 24) == 77)
            mine.push_back({qv::load_be16(r + 78), qv::load_be32(r + 84) & QVA_LD_DATA_SUPPRESSED});
    }
    ASSERT_EQ(mine.size(), 4u);
    EXPECT_NE(mine[0].first, 0u);
    EXPECT_EQ(mine[0].second, 0u);
    EXPECT_EQ(mine[1].first, mine[0].first);
    EXPECT_NE(mine[1].second, 0u);
    EXPECT_NE(mine[2].first, mine[0].first);
    EXPECT_EQ(mine[2].second, 0u);
    EXPECT_EQ(mine[3].first, mine[2].first);
    EXPECT_NE(mine[3].second, 0u);
}

} // namespace

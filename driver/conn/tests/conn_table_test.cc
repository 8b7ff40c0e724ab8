// The connection table on the manual clock: time-outs and clean-up, UDP conversations, the
// connection list (ioctl 51), per-host and table limits, resets asked for by stream inspection,
// dynamic rules, and concurrent use.
#include <atomic>
#include <cerrno>
#include <chrono>
#include <thread>

#include "driver/conn/conn_seams.h"
#include "driver/conn/drule.h"
#include "driver/conn/tests/conn_fixture.h"

namespace conn_test {
namespace {

const char* kXml = R"(<?xml version="1.0"?>
<fset>
 <SystemSetting name="agentPort" value="4118"/>
 <SystemSetting name="firewallEnabled" value="true"/>
 <SystemSetting name="TIMEOUTESTAB" value="6000"/>
 <SystemSetting name="TIMEOUTLASTACK" value="4000"/>
 <SystemSetting name="TIMEOUTUDP" value="2000"/>
 <SystemSetting name="TIMEOUTCONNCLEANUP" value="500"/>
 <SystemSetting name="maxConnectionsTcp" value="10"/>
 <InterfaceConfig interface="0" EnableTCPStatefulInspection="true" EnableTCPStatefulLogging="true"
   EnableUDPStatefulInspection="true" EnableUDPStatefulLogging="true"/>
 <conType ctype="1" port="80" tcp="1" inbound="0"/>
 <PacketEngine>
  <PacketFilter type="1" id="77" protocol="6" frameType="2048" priority="4" filterAction="2" packetDirection="1">
   <DestInfo ports="9000"/>
  </PacketFilter>
 </PacketEngine>
</fset>
)";

struct ConnTable : ConnFixture {
    std::string xml() const override { return kXml; }
    conn_seams seams{};
    void SetUp() override
    {
        ConnFixture::SetUp();
        seams = conn_seams_g;
        if (!IsSkipped())
            end_coldstart();
    }
    void TearDown() override
    {
        ConnFixture::TearDown();
        conn_seams_g = seams;
    }
    // A connection this host opens to port 80 from lport, taken to ESTD.
    static void open(uint16_t lport, uint16_t rport = 80)
    {
        seg s{true, SYN, 100, 0};
        s.lport = lport, s.rport = rport;
        ASSERT_EQ(send(s), 0);
        s = {false, SYN | ACK, 500, 101};
        s.lport = lport, s.rport = rport;
        ASSERT_EQ(send(s), 0);
        s = {true, ACK, 101, 501};
        s.lport = lport, s.rport = rport;
        ASSERT_EQ(send(s), 0);
    }
    // The table's TCP and UDP counts equal what its lists hold (up to max entries listed).
    static void expect_counts_match_list(uint16_t max)
    {
        std::vector<listed> l;
        list_conns(&l, max);
        uint32_t tcp = 0, udp = 0;
        for (const listed& e : l)
            (e.proto == 6 ? tcp : udp)++;
        EXPECT_EQ(tcp, table()->tcp_count.load());
        EXPECT_EQ(udp, table()->udp_count.load());
    }
    // Runs the connection timer's clean-up now (the timer itself first runs after 20 s).
    static uint32_t cleanup() { return conntrack_cleanup(dom(), qva_get_filter_config(&dom()->config), 100); }
    // Each list runs from the oldest touch to the newest, as the clean-up's walk from the head assumes.
    static void expect_lists_in_touch_order()
    {
        conntrack_table* t = table();
        gf_spin_lock(&t->udp_lock);
        gf_spin_lock(&t->state_lock);
        const std::pair<const char*, const conn_link*> lists[] = {
            {"udp", &t->udp}, {"estab", &t->estab}, {"other", &t->other}, {"dead", &t->dead}};
        for (const auto& [name, head] : lists) {
            uint32_t last = 0;
            for (const conn_link* l = head->next; l != head; l = l->next) {
                const auto* c = reinterpret_cast<const conntrack_conn*>(reinterpret_cast<const char*>(l) -
                                                                        offsetof(conntrack_conn, state_link));
                uint32_t touch = c->touch.load();
                EXPECT_LE(last, touch) << "an entry touched before the one ahead of it on the " << name << " list";
                last = touch;
            }
        }
        gf_spin_unlock(&t->state_lock);
        gf_spin_unlock(&t->udp_lock);
    }
};

// Established entries live while idle up to TIMEOUTESTAB; closed ones are freed two seconds after
// their close; the clean-up stops at the first survivor.
TEST_F(ConnTable, TimeOutsAndCleanUp)
{
    open(40000);
    open(40001);
    advance_ms(3000);
    open(40002);
    // 40000 closes.
    for (seg s : {seg{true, FIN | ACK, 101, 501}, seg{false, FIN | ACK, 501, 102}, seg{true, ACK, 102, 502}})
        ASSERT_EQ(send(s), 0);
    std::vector<listed> l;
    list_conns(&l, 10, 6);
    ASSERT_EQ(l.size(), 3u);
    cleanup();
    advance_ms(1000);
    cleanup();
    list_conns(&l, 10, 6);
    EXPECT_EQ(l.size(), 3u) << "a dead entry stays at least two seconds";
    advance_ms(1100); // t0 + 5.1
    cleanup();
    list_conns(&l, 10, 6);
    EXPECT_EQ(l.size(), 2u);
    EXPECT_EQ(table()->tcp_count.load(), 2u);
    // 40001 was last touched at t0, 40002 at t0 + 3; TIMEOUTESTAB is 6 s.
    advance_ms(900); // t0 + 6
    cleanup();
    EXPECT_EQ(listed_state(40001), int(TCP_ESTD));
    advance_ms(1000); // t0 + 7
    cleanup();
    EXPECT_EQ(listed_state(40001), -1);
    EXPECT_EQ(listed_state(40002), int(TCP_ESTD));
    advance_ms(2000); // t0 + 9
    cleanup();
    EXPECT_EQ(listed_state(40002), int(TCP_ESTD));
    advance_ms(1000); // t0 + 10
    cleanup();
    EXPECT_EQ(listed_state(40002), -1);
    advance_ms(2100);
    cleanup();
    list_conns(&l, 10, 6);
    EXPECT_TRUE(l.empty());
    EXPECT_EQ(table()->tcp_count.load(), 0u);
}

// A reply to this host's datagram passes while the entry lives (TIMEOUTUDP 2 s), even with lookups
// (and their clean-up every 64th) in between; an unsolicited datagram is refused with 121, except
// a DHCP answer (67 -> 68).
TEST_F(ConnTable, UdpConversations)
{
    ASSERT_EQ(hook(true, udp_frame(true, 5353, 53)), 0);
    advance_ms(1500);
    for (int i = 0; i < 100; i++)
        hook(true, udp_frame(true, uint16_t(6000 + i), 53));
    EXPECT_EQ(hook(false, udp_frame(false, 5353, 53)), 0);
    statuses();
    EXPECT_EQ(hook(false, udp_frame(false, 7777, 53)), -1);
    EXPECT_EQ(statuses(), std::vector<int>{121});
    EXPECT_EQ(hook(false, udp_frame(false, 68, 67)), 0);
    EXPECT_EQ(statuses(), std::vector<int>{});
    EXPECT_EQ(stat(CONN_STAT_UDP_DROP), 1);
    // Idle beyond the time-out: retired, then freed, a batch of 100 at a time.
    advance_ms(3100);
    cleanup();
    cleanup();
    advance_ms(2100);
    cleanup();
    cleanup();
    EXPECT_EQ(table()->udp_count.load(), 0u);
    EXPECT_EQ(hook(false, udp_frame(false, 5353, 53)), -1);
}

// The list answers by its revision, its count-only form and the room the caller gave.
TEST_F(ConnTable, ConnectionList)
{
    open(40000);
    open(40001);
    ASSERT_EQ(hook(true, udp_frame(true, 5353, 53)), 0);
    std::vector<listed> l;
    EXPECT_EQ(list_conns(&l, 0, 0), 16);
    EXPECT_EQ(l.size(), 3u);
    EXPECT_EQ(list_conns(&l, 0, 6), 16);
    EXPECT_EQ(l.size(), 2u);
    EXPECT_EQ(list_conns(&l, 0, 17), 16);
    EXPECT_EQ(l.size(), 1u);
    EXPECT_EQ(list_conns(&l, 2, 0, 2), GF_ERR_REVISION);
    EXPECT_EQ(list_conns(&l, 2, 0, 3, 1), GF_ERR_NOSPACE);
    EXPECT_EQ(list_conns(&l, 2, 0, 3, 0), 16 + 2 * 56);
    ASSERT_EQ(l.size(), 2u);
    EXPECT_EQ(l[0].proto, 17); // the UDP list comes first
    EXPECT_EQ(l[1].state, TCP_ESTD);
    EXPECT_EQ(l[1].list, CONN_LIST_ESTAB);
    EXPECT_EQ(l[1].lport, 40000);
    EXPECT_EQ(l[1].rport, 80);
    // Clearing the configuration sends every TCP entry to the dead list; UDP stays.
    ASSERT_EQ(qva_clear_filter_config(&dom()->config), 0);
    list_conns(&l, 10);
    ASSERT_EQ(l.size(), 3u);
    EXPECT_EQ(l[0].list, CONN_LIST_NONE);
    EXPECT_EQ(l[1].list, CONN_LIST_DEAD);
    EXPECT_EQ(l[2].list, CONN_LIST_DEAD);
}

// Per-host limits and the table maximum; the counts come back down as entries go.
TEST_F(ConnTable, Limits)
{
    ifcfg()->in_conn_limit = 3;
    for (uint16_t p = 50000; p < 50003; p++) {
        seg s{false, SYN, 1, 0};
        s.lport = 22, s.rport = p;
        EXPECT_EQ(send(s), 0);
    }
    seg s4{false, SYN, 1, 0};
    s4.lport = 22, s4.rport = 50003;
    statuses();
    EXPECT_EQ(send(s4), -1);
    EXPECT_EQ(statuses(), std::vector<int>{114});
    // One is answered and reset: freed, a new one is admitted.
    seg r{false, RST | ACK, 2, 1};
    r.lport = 22, r.rport = 50000;
    seg sa{true, SYN | ACK, 900, 2};
    sa.lport = 22, sa.rport = 50000;
    ASSERT_EQ(send(sa), 0);
    r = {false, RST, 2, 0};
    r.lport = 22, r.rport = 50000;
    ASSERT_EQ(send(r), 0);
    advance_ms(2100);
    cleanup();
    EXPECT_EQ(send(s4), 0);

    // Half-open limit: the fifth SYN from another host port range is refused with 116.
    ifcfg()->in_conn_limit = 0;
    ifcfg()->halfopen_limit = 4;
    seg h{false, SYN, 1, 0};
    h.lport = 23, h.rport = 51000;
    EXPECT_EQ(send(h), 0); // the fourth half-open one (three on port 22)
    h.rport = 51001;
    statuses();
    EXPECT_EQ(send(h), -1);
    EXPECT_EQ(statuses(), std::vector<int>{116});

    // Table maximum 10 (maxConnectionsTcp): the eleventh is refused with 151.
    ifcfg()->halfopen_limit = 0;
    uint32_t before = table()->tcp_count.load();
    for (uint32_t i = before; i < 10; i++) {
        seg o{true, SYN, 1, 0};
        o.lport = uint16_t(42000 + i);
        EXPECT_EQ(send(o), 0);
    }
    seg o{true, SYN, 1, 0};
    o.lport = 43000;
    statuses();
    EXPECT_EQ(send(o), -1);
    EXPECT_EQ(statuses(), std::vector<int>{151});
    EXPECT_EQ(table()->tcp_count.load(), 10u);
}

// The peer's FIN+ACK that acknowledges this host's SYN+ACK completes the handshake as it closes, as
// Linux takes it (the socket goes from SYN-RECV to CLOSE-WAIT): the connection is no longer
// half-open, and the peer's next SYN is not refused for it. One that acknowledges something else
// draws the stack's reset and closes nothing. (Before, the entry went to its closing time-out still
// counted half-open, and a half-open limit refused the peer's next connections for it.)
TEST_F(ConnTable, AFinThatCompletesTheHandshakeEndsTheHalfOpenCount)
{
    ifcfg()->halfopen_limit = 1;
    auto on = [](seg s, uint16_t rport) {
        s.lport = 22, s.rport = rport;
        return s;
    };
    ASSERT_EQ(send(on({false, SYN, 100, 0}, 52000)), 0);
    ASSERT_EQ(send(on({true, SYN | ACK, 900, 101}, 52000)), 0);
    EXPECT_EQ(send(on({false, FIN | ACK, 101, 5000}, 52000)), 0);
    EXPECT_EQ(state_of(tcp_key(22, 52000)), int(TCP_ESTBLING_2)) << "a FIN+ACK of something else";
    statuses();
    EXPECT_EQ(send(on({false, SYN, 300, 0}, 52001)), -1) << "the first is half-open still";
    EXPECT_EQ(statuses(), std::vector<int>{116});
    EXPECT_EQ(send(on({false, FIN | ACK, 101, 901}, 52000)), 0);
    EXPECT_EQ(state_of(tcp_key(22, 52000)), int(TCP_FWAIT));
    EXPECT_EQ(send(on({false, SYN, 300, 0}, 52001)), 0) << "the first is open (and closing)";
    EXPECT_EQ(statuses(), std::vector<int>{});
    EXPECT_EQ(send(on({true, FIN | ACK, 901, 102}, 52000)), 0);
    EXPECT_EQ(send(on({false, ACK, 102, 902}, 52000)), 0);
    EXPECT_EQ(state_of(tcp_key(22, 52000)), -1);
}

// A connection counts against its host's limits by its opener, whatever the direction of the segment
// that made its entry: one made from this host's SYN+ACK (the peer's SYN came before the filter knew
// it, or the host answered it anew on the ports of an old entry) is the peer's, and one taken up in
// the middle of its stream is past its handshake, never half-open. (Counted as this host's own, the
// peer's connection was refused for a full outgoing limit; a connection taken up stayed half-open
// until it was freed, and the peer's new connections were refused for it.)
TEST_F(ConnTable, AConnectionCountsByItsOpener)
{
    struct step {
        const char* what;
        seg s;
        int verdict;
    };
    auto run = [](const std::vector<step>& steps) {
        for (const step& st : steps) {
            SCOPED_TRACE(st.what);
            EXPECT_EQ(send(st.s), st.verdict);
        }
        EXPECT_EQ(statuses(), std::vector<int>{});
    };
    ifcfg()->out_conn_limit = 1;
    run({
        {"out SYN: this host's one connection", {true, SYN, 1000, 0, 0, 42000, 81}, 0},
        {"out SYN+ACK without an entry: the peer's", {true, SYN | ACK, 9000, 7001, 0, 22, 50100}, 0},
        {"in SYN", {false, SYN, 7000, 0, 0, 22, 50101}, 0},
        {"out SYN+ACK", {true, SYN | ACK, 9000, 7001, 0, 22, 50101}, 0},
        {"in ACK", {false, ACK, 7001, 9001, 0, 22, 50101}, 0},
        {"out SYN+ACK of a new ISN: a new entry, the peer's", {true, SYN | ACK, 30000, 7001, 0, 22, 50101}, 0},
    });
    ifcfg()->out_conn_limit = 0;
    ifcfg()->halfopen_limit = 1;
    set_variable(14, 600000);
    run({
        {"in data taken up in the cold start", {false, PSH | ACK, 5000, 9000, 10, 23, 51000}, 0},
        {"out ACK of it", {true, ACK, 9000, 5010, 0, 23, 51000}, 0},
        {"in SYN: the one half-open connection", {false, SYN, 7000, 0, 0, 23, 51001}, 0},
    });
    seg again{false, SYN, 7000, 0, 0, 23, 51002};
    EXPECT_EQ(send(again), -1);
    EXPECT_EQ(statuses(), std::vector<int>{116});
}

// Stream inspection asks for a reset on a marker: both ends get one, with the numbers each expects,
// and every later segment is dropped with 138. With tcpSilentRst only this host's end gets one. A
// reset connection is over: its entry goes after the closing time-out (TIMEOUTLASTACK), not after the
// established one, while a connection opened beside it stays (each request an IPS rule reset used
// to hold an entry for hours).
int marker_input(conntrack_conn*, core_pkt* cp)
{
    return cp->__parsed.payload_len == 13 ? GF_ERR_CONN_RESET : 0;
}

// Every connection gets stand-in queues that ask for a reset on the 13-byte marker; both ends are
// reset (tcpSilentRst off).
void marker_queues()
{
    conn_seams_g.slim_init = [](conntrack_conn*, const ctype_query*, int, core_pkt*, void** q, void** rs) {
        static int token;
        *q = &token;
        *rs = nullptr;
        return 0;
    };
    conn_seams_g.slim_input = marker_input;
    conn_seams_g.slim_output = marker_input;
    conn_seams_g.slim_free = [](conntrack_conn*, void*) {};
    conn_seams_g.slim_expected = nullptr;
    ConnFixture::set_variable(CONN_SET_SILENT_RST, 0);
}

TEST_F(ConnTable, ResetOnRequest)
{
    static int queues_made;
    queues_made = 0;
    conn_seams_g.slim_init = [](conntrack_conn*, const ctype_query*, int n, core_pkt*, void** q, void** rs) {
        queues_made += n;
        *q = &queues_made;
        *rs = nullptr;
        return 0;
    };
    conn_seams_g.slim_input = marker_input;
    conn_seams_g.slim_output = marker_input;
    conn_seams_g.slim_free = [](conntrack_conn*, void*) {};
    conn_seams_g.slim_expected = nullptr;
    open(40100);
    for (int silent : {0, 1}) {
        SCOPED_TRACE(silent);
        set_variable(CONN_SET_SILENT_RST, uint32_t(silent));
        sent().clear();
        uint16_t lport = uint16_t(40000 + silent);
        open(lport);
        seg d{false, PSH | ACK, 501, 101, 13};
        d.lport = lport;
        statuses();
        EXPECT_EQ(send(d), -1);
        EXPECT_EQ(statuses(), std::vector<int>{138});
        ASSERT_EQ(sent().size(), silent ? 1u : 2u);
        for (const bytes& f : sent()) {
            const uint8_t* ip = f.data() + 14;
            const uint8_t* t = ip + 20;
            EXPECT_EQ(t[13], RST);
            bool to_peer = std::memcmp(ip + 16, kRemote, 4) == 0;
            // The peer expects 101 (what it acknowledged), this host 501.
            EXPECT_EQ(qv::load_be32(t + 4), to_peer ? 101u : 501u);
        }
        seg more{true, ACK, 101, 514};
        more.lport = lport;
        EXPECT_EQ(send(more), -1);
        EXPECT_EQ(statuses(), std::vector<int>{138});
    }
    EXPECT_EQ(queues_made, 3);
    EXPECT_EQ(stat(CONN_STAT_RESET), 2);
    EXPECT_EQ(listed_state(40000), int(TCP_ESTD));
    advance_ms(5100);  // idle 5 s: beyond 4, within 6
    cleanup();
    EXPECT_EQ(listed_state(40000), -1);
    EXPECT_EQ(listed_state(40001), -1);
    EXPECT_EQ(listed_state(40100), int(TCP_ESTD));
    advance_ms(3000);  // and the open one after the established time-out
    cleanup();
    EXPECT_EQ(listed_state(40100), -1);
    advance_ms(2100);
    cleanup();
    EXPECT_EQ(table()->tcp_count.load(), 0u);
}

// A segment at work across a second's turn while another entry is touched (a key look-up, as URL
// rating makes) and then moved to the closing list by its reset: the lists stay in touch order, so
// the clean-up, which stops at the first entry within its time-out, leaves no entry idle beyond its
// own behind a fresher one.
conntrack_key g_touched;

TEST_F(ConnTable, ListsStayInTouchOrder)
{
    marker_queues();
    conn_seams_g.slim_input = [](conntrack_conn*, core_pkt* cp) {
        if (cp->__parsed.payload_len != 13)
            return 0;
        advance_ms(1000);
        if (conntrack_conn* c = lookup_conn_by_key(&g_touched, dom()))
            conntrack_conn_put(c);
        return int(GF_ERR_CONN_RESET);
    };
    open(40400);
    seg half{true, SYN, 100, 0};
    half.lport = 40401; // half-open: on the closing list
    ASSERT_EQ(send(half), 0);
    g_touched = tcp_key(40401, 80);
    seg d{false, PSH | ACK, 501, 101, 13};
    d.lport = 40400;
    EXPECT_EQ(send(d), -1);
    EXPECT_EQ(statuses(), std::vector<int>{138});
    expect_lists_in_touch_order();
    // TIMEOUTLASTACK is 4 s: four seconds after the segment's work ended, neither is beyond it;
    // a second later both are.
    advance_ms(4000);
    cleanup();
    expect_lists_in_touch_order();
    std::vector<listed> l;
    list_conns(&l, 10, 6);
    for (const listed& e : l)
        EXPECT_TRUE(e.list == CONN_LIST_DEAD || e.idle <= 4) << e.lport << " idle " << e.idle << " s";
    advance_ms(1000);
    cleanup();
    EXPECT_EQ(listed_state(40400), -1);
    EXPECT_EQ(listed_state(40401), -1);
}

// Both ends of a connection reset on request forgot it: a SYN of either side on the same ports opens
// a new connection, as a fresh tuple's SYN does, while the old connection's stray segments stay
// refused.
TEST_F(ConnTable, ASynAfterAResetOpensANewConnection)
{
    marker_queues();
    for (bool peer : {true, false}) {
        SCOPED_TRACE(peer ? "the peer's SYN" : "this host's SYN");
        uint16_t lport = peer ? 40200 : 40201;
        auto go = [lport](bool out, uint8_t flags, uint32_t seq, uint32_t ack, uint16_t len = 0) {
            seg s{out, flags, seq, ack, len};
            s.lport = lport;
            return send(s);
        };
        open(lport);
        statuses();
        EXPECT_EQ(go(false, PSH | ACK, 501, 101, 13), -1);
        EXPECT_EQ(go(true, ACK, 101, 514), -1);
        EXPECT_EQ(statuses(), (std::vector<int>{138, 138}));
        if (peer) {
            EXPECT_EQ(go(false, SYN, 7000, 0), 0);
            EXPECT_EQ(state_of(tcp_key(lport)), int(TCP_ESTBLING_1));
            EXPECT_EQ(go(true, SYN | ACK, 9000, 7001), 0);
            EXPECT_EQ(go(false, ACK, 7001, 9001), 0);
        } else {
            EXPECT_EQ(go(true, SYN, 3000, 0), 0);
            EXPECT_EQ(state_of(tcp_key(lport)), int(TCP_ESTBLING_1));
            EXPECT_EQ(go(false, SYN | ACK, 9000, 3001), 0);
            EXPECT_EQ(go(true, ACK, 3001, 9001), 0);
        }
        EXPECT_EQ(state_of(tcp_key(lport)), int(TCP_ESTD));
        EXPECT_EQ(statuses(), std::vector<int>{});
    }
}

// An end the stack cannot reach (its send fails: no route back to the peer, no raw socket of that
// family) keeps the other end from none of its reset: this host's socket is reset all the same, and
// the segment is dropped as before.
TEST_F(ConnTable, AResetThatCannotLeaveLeavesTheOtherEndReset)
{
    marker_queues();
    for (bool peer_fails : {true, false}) {
        SCOPED_TRACE(peer_fails);
        static bool refuse_peer;
        refuse_peer = peer_fails;
        gf_neti_stack_g.inject = [](uint64_t, int, const uint8_t* frame, uint32_t, uint32_t len, uint32_t) {
            bool to_peer = std::memcmp(frame + 14 + 16, kRemote, 4) == 0;
            if (to_peer == refuse_peer)
                return -ENETUNREACH;
            std::lock_guard<std::mutex> g(records_lock());
            sent().emplace_back(frame, frame + 14 + len);
            return 0;
        };
        sent().clear();
        uint16_t lport = peer_fails ? 40010 : 40011;
        open(lport);
        seg d{false, PSH | ACK, 501, 101, 13};
        d.lport = lport;
        statuses();
        EXPECT_EQ(send(d), -1);
        EXPECT_EQ(statuses(), std::vector<int>{138});
        ASSERT_EQ(sent().size(), 1u);
        const uint8_t* ip = sent()[0].data() + 14;
        EXPECT_EQ(ip[20 + 13], RST);
        EXPECT_EQ(std::memcmp(ip + 16, kRemote, 4) == 0, !peer_fails);
        EXPECT_EQ(qv::load_be32(ip + 20 + 4), peer_fails ? 501u : 101u);
    }
}

// An end takes a reset only at the number it expects next. Bytes that passed toward it but that it has
// not acknowledged yet (a delayed ACK, segments back to back) move that number past its last ACK: the
// refused segment's receiver gets a reset at its last acknowledgement and one at the refused
// segment's first byte; the other end, whose acknowledged number is its next, gets one.
TEST_F(ConnTable, AResetReachesAnEndBehindOnItsAcknowledgements)
{
    marker_queues();
    for (bool from_peer : {true, false}) {
        SCOPED_TRACE(from_peer);
        uint16_t lport = from_peer ? 40020 : 40021;
        open(lport);
        // 7 bytes pass unacknowledged, then the refused 13.
        seg a = from_peer ? seg{false, PSH | ACK, 501, 101, 7} : seg{true, PSH | ACK, 101, 501, 7};
        a.lport = lport;
        ASSERT_EQ(send(a), 0);
        sent().clear();
        seg d = from_peer ? seg{false, PSH | ACK, 508, 101, 13} : seg{true, PSH | ACK, 108, 501, 13};
        d.lport = lport;
        EXPECT_EQ(send(d), -1);
        std::vector<uint32_t> to_peer, to_host;
        for (const bytes& f : sent()) {
            const uint8_t* ip = f.data() + 14;
            EXPECT_EQ(ip[20 + 13], RST);
            (std::memcmp(ip + 16, kRemote, 4) == 0 ? to_peer : to_host).push_back(qv::load_be32(ip + 20 + 4));
        }
        EXPECT_EQ(to_peer, from_peer ? std::vector<uint32_t>{101} : (std::vector<uint32_t>{101, 108}));
        EXPECT_EQ(to_host, from_peer ? (std::vector<uint32_t>{501, 508}) : std::vector<uint32_t>{501});
    }
}

// A dynamic rule admits exactly one connection to a port the packet rules deny.
TEST_F(ConnTable, DynamicRuleAdmitsOneConnection)
{
    seg s{false, SYN, 1, 0};
    s.lport = 9000, s.rport = 33000;
    EXPECT_EQ(send(s), -1);
    drule r{};
    r.timeout = 60;
    r.protocol = 6;
    r.ifmask = 0xFFFFFFFF;
    std::memcpy(r.src, kRemote, 4);
    std::memset(r.src_mask, 0xFF, 4);
    r.sport_hi = 0xFFFF;
    r.dport_lo = r.dport_hi = 9000;
    r.vport = 65537;
    r.flags = DRULE_INCOMING;
    ASSERT_EQ(drule_add_dom(dom(), &r), 0);
    // A SYN+ACK does not take it.
    seg sa{false, SYN | ACK, 1, 1};
    sa.lport = 9000, sa.rport = 33001;
    EXPECT_EQ(send(sa), -1);
    s.rport = 33002;
    EXPECT_EQ(send(s), 0);
    EXPECT_EQ(state_of(tcp_key(9000, 33002)), int(TCP_ESTBLING_1));
    seg sa2{true, SYN | ACK, 5, 2};
    sa2.lport = 9000, sa2.rport = 33002;
    EXPECT_EQ(send(sa2), 0);
    s.rport = 33003;
    EXPECT_EQ(send(s), -1);
    EXPECT_EQ(dom()->drules.count, 0u);
}

// A rule's own address is masked as the packet's is: a host address under a /24 mask admits every
// host of that network.
TEST_F(ConnTable, DynamicRuleMasksItsOwnAddress)
{
    drule r{};
    r.timeout = 60;
    r.protocol = 6;
    r.ifmask = 0xFFFFFFFF;
    std::memcpy(r.src, kRemote, 4);
    r.src[3] = 77; // another host of the remote's /24
    const uint8_t net24[4] = {255, 255, 255, 0};
    std::memcpy(r.src_mask, net24, 4);
    r.sport_hi = 0xFFFF;
    r.dport_lo = r.dport_hi = 9000;
    r.vport = 65537;
    r.flags = DRULE_INCOMING;
    ASSERT_EQ(drule_add_dom(dom(), &r), 0);
    seg s{false, SYN, 1, 0};
    s.lport = 9000, s.rport = 33010;
    EXPECT_EQ(send(s), 0);
    EXPECT_EQ(dom()->drules.count, 0u);
}

// The count-only answer is 16 bits wide: a larger table reads 65535, never a wrapped small number.
TEST_F(ConnTable, CountOnlyAnswerSaturates)
{
    open(40000);
    conntrack_table* t = table();
    uint32_t tcp = t->tcp_count.load();
    t->tcp_count.store(70000);
    std::vector<listed> l;
    EXPECT_EQ(list_conns(&l, 0, 6), 16);
    EXPECT_EQ(l.size(), 65535u);
    t->tcp_count.store(65536 - 1);
    t->udp_count.fetch_add(1);
    EXPECT_EQ(list_conns(&l, 0, 0), 16);
    EXPECT_EQ(l.size(), 65535u) << "the sum of both counts saturates as well";
    t->udp_count.fetch_sub(1);
    t->tcp_count.store(tcp);
}

TEST_F(ConnTable, DynamicRulesExpireAndAreCapped)
{
    drule r{};
    r.timeout = 60;
    r.protocol = 17;
    r.vport = 1;
    for (uint32_t i = 0; i < DRULE_MAX; i++)
        ASSERT_EQ(drule_add_dom(dom(), &r), 0);
    EXPECT_EQ(drule_add_dom(dom(), &r), GF_ERR_OVERFLOW);
    r.vport = 0;
    EXPECT_EQ(drule_add_dom(dom(), &r), GF_ERR_INVAL);
    gf_time now;
    gf_get_utc_time(&now);
    now.sec += 60;
    EXPECT_EQ(drule_expire(dom(), now), 0u) << "still in force at t + 60";
    now.sec += 1;
    EXPECT_EQ(drule_expire(dom(), now), uint32_t(DRULE_MAX));
    EXPECT_EQ(dom()->drules.count, 0u);
}

// The key of an entry finds it again; the reference it hands out keeps a dead entry from being freed.
TEST_F(ConnTable, LookupByKeyHoldsTheEntry)
{
    open(40000);
    conntrack_key k = tcp_key();
    conntrack_conn* c = lookup_conn_by_key(&k, dom());
    ASSERT_NE(c, nullptr);
    conntrack_key back;
    conntrack_get_key(c, &back);
    EXPECT_EQ(std::memcmp(&back, &k, sizeof k), 0);
    EXPECT_EQ(conntrack_hash_key(table(), &k), c->hash);
    conntrack_invalidate_all(dom());
    advance_ms(5000);
    cleanup();
    EXPECT_EQ(table()->tcp_count.load(), 1u) << "a referenced entry stays";
    conntrack_conn_put(c);
    cleanup();
    EXPECT_EQ(table()->tcp_count.load(), 0u);
}

// Lookups, creation, clean-up and listing from eight threads; counts agree with the lists after.
TEST_F(ConnTable, EightThreadsStayConsistent)
{
    std::atomic<bool> stop{false};
    std::vector<std::thread> th;
    for (int t = 0; t < 6; t++)
        th.emplace_back([t] {
            for (int i = 0; i < 400; i++) {
                uint16_t lport = uint16_t(20000 + t * 1000 + i % 50);
                seg s{true, (i % 7 == 0) ? uint8_t(FIN | ACK) : uint8_t(PSH | ACK), uint32_t(i), 1, 4};
                s.lport = lport;
                send(s);
                hook(true, udp_frame(true, lport, 53));
                hook(false, udp_frame(false, lport, 53));
            }
        });
    th.emplace_back([&] {
        while (!stop)
            cleanup();
    });
    th.emplace_back([&] {
        std::vector<listed> l;
        while (!stop)
            list_conns(&l, 500);
    });
    for (int t = 0; t < 6; t++)
        th[t].join();
    stop = true;
    th[6].join();
    th[7].join();
    expect_counts_match_list(2000);
    advance_ms(8000);
    for (int i = 0; i < 10; i++)
        cleanup();
    advance_ms(3000);
    for (int i = 0; i < 10; i++)
        cleanup();
    EXPECT_EQ(table()->udp_count.load(), 0u);
    EXPECT_EQ(table()->tcp_count.load(), 0u);
}

// Four threads on the same flows, both directions, every kind of segment, while another runs the
// clock, the clean-up, invalidation, key look-ups and the listing: under ThreadSanitizer (make tsan)
// no field is touched by two of them without its rule; the counts agree with the lists after, and
// every reference taken is given back (the table empties).
TEST_F(ConnTable, FourThreadsShareFlows)
{
    constexpr int kFlows = 6;
    std::atomic<bool> stop{false};
    std::vector<std::thread> th;
    for (int t = 0; t < 4; t++)
        th.emplace_back([t] {
            static const uint8_t kFlags[] = {SYN, SYN | ACK, ACK, PSH | ACK, FIN | ACK, RST | ACK, PSH | ACK, ACK};
            for (int i = 0; i < 300; i++) {
                uint16_t lport = uint16_t(30000 + (i + t) % kFlows);
                bool out = (i + t) % 2 != 0;
                seg s{out, kFlags[(i * 3 + t) % 8], uint32_t(100 + i), 501, uint16_t(i % 3 ? 4 : 0)};
                s.lport = lport;
                send(s);
                hook(out, udp_frame(out, lport, 53));
            }
        });
    th.emplace_back([&] {
        std::vector<listed> l;
        for (int i = 0; !stop; i++) {
            advance_ms(300);
            cleanup();
            if (i % 4 == 0)
                conntrack_invalidate_all(dom());
            for (int f = 0; f < kFlows; f++)
                for (uint8_t proto : {uint8_t(6), uint8_t(17)}) {
                    conntrack_key k = tcp_key(uint16_t(30000 + f), proto == 6 ? 80 : 53, proto);
                    if (conntrack_conn* c = lookup_conn_by_key(&k, dom()))
                        conntrack_conn_put(c);
                }
            list_conns(&l, 200);
            expect_lists_in_touch_order();
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
    });
    for (int t = 0; t < 4; t++)
        th[t].join();
    stop = true;
    th[4].join();
    expect_counts_match_list(200);
    expect_lists_in_touch_order();
    for (int i = 0; i < 3; i++) {
        advance_ms(8000);
        cleanup();
    }
    EXPECT_EQ(table()->udp_count.load(), 0u);
    EXPECT_EQ(table()->tcp_count.load(), 0u);
}

} // namespace
} // namespace conn_test

namespace conn_test {
namespace {

const char* kManyXml = R"(<?xml version="1.0"?>
<fset>
 <SystemSetting name="agentPort" value="4118"/>
 <SystemSetting name="firewallEnabled" value="true"/>
 <SystemSetting name="TIMEOUTUDP" value="600000"/>
 <SystemSetting name="maxConnectionsUdp" value="60000"/>
 <InterfaceConfig interface="0" EnableUDPStatefulInspection="true"/>
</fset>
)";

// A table that grows past its first 4,096 buckets: every conversation is found again, and a reply
// joins its conversation instead of making another.
struct ConnTableGrowth : ConnFixture {
    std::string xml() const override { return kManyXml; }
    void SetUp() override
    {
        ConnFixture::SetUp();
        if (!IsSkipped())
            end_coldstart();
    }
    static bool found(uint16_t lport, uint16_t rport)
    {
        conntrack_key k = tcp_key(lport, rport, 17);
        conntrack_conn* c = lookup_conn_by_key(&k, dom());
        if (c)
            conntrack_conn_put(c);
        return c != nullptr;
    }
};

TEST_F(ConnTableGrowth, EveryConversationIsFoundAfterSplits)
{
    const uint16_t n = 20000;
    for (uint16_t p = 1; p <= n; p++)
        ASSERT_EQ(hook(true, udp_frame(true, p, 53)), 0) << p;
    EXPECT_EQ(table()->udp_count.load(), n);
    EXPECT_GT(table()->n_buckets.load(), uint32_t(CONNTRACK_BUCKETS)) << "the table grew";
    EXPECT_LE(n, CONNTRACK_LOAD * table()->n_buckets.load());
    uint32_t missing = 0;
    for (uint16_t p = 1; p <= n; p++)
        missing += !found(p, 53);
    EXPECT_EQ(missing, 0u);
    EXPECT_FALSE(found(n + 1, 53));
    for (uint16_t p = 1; p <= n; p++)
        hook(false, udp_frame(false, p, 53));
    EXPECT_EQ(table()->udp_count.load(), n) << "each reply found its conversation";
}

// Lookups of existing conversations never miss while other threads grow the table under them.
TEST_F(ConnTableGrowth, LookupsHoldDuringConcurrentSplits)
{
    const uint16_t old = 2000;
    for (uint16_t p = 1; p <= old; p++)
        ASSERT_EQ(hook(true, udp_frame(true, p, 53)), 0);
    std::atomic<int> adders{2};
    std::atomic<uint32_t> misses{0}, rounds{0};
    std::vector<std::thread> th;
    for (int t = 0; t < 2; t++)
        th.emplace_back([t, &adders] {
            for (uint16_t p = 1; p <= 9000; p++)
                hook(true, udp_frame(true, p, uint16_t(1000 + t)));
            adders--;
        });
    for (int t = 0; t < 2; t++)
        th.emplace_back([&] {
            while (adders.load()) {
                for (uint16_t p = 1; p <= old; p++)
                    misses += !found(p, 53);
                rounds++;
            }
        });
    for (auto& x : th)
        x.join();
    EXPECT_EQ(misses.load(), 0u) << "over " << rounds.load() << " rounds of lookups";
    EXPECT_EQ(table()->udp_count.load(), old + 18000u);
    EXPECT_GT(table()->n_buckets.load(), 9000u);
    uint32_t missing = 0;
    for (int t = 0; t < 2; t++)
        for (uint16_t p = 1; p <= 9000; p++)
            missing += !found(p, uint16_t(1000 + t));
    EXPECT_EQ(missing, 0u);
}

} // namespace
} // namespace conn_test

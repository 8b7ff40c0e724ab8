// TCP connection state through the stack hooks on the manual clock: a row per segment with the
// verdict, the TCP state of the entry afterwards and the statuses logged.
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
 <SystemSetting name="maxConnectionsPeriodicCleanup" value="50"/>
 <InterfaceConfig interface="0" EnableTCPStatefulInspection="true" EnableTCPStatefulLogging="true"
   EnableUDPStatefulInspection="true" EnableUDPStatefulLogging="true"/>
 <PacketEngine>
  <PacketFilter type="1" id="9" protocol="17" frameType="2048" priority="4" filterAction="2" packetDirection="1">
   <DestInfo ports="9"/>
  </PacketFilter>
 </PacketEngine>
</fset>
)";

struct TcpState : ConnFixture {
    std::string xml() const override { return kXml; }
};

struct row {
    const char* what;
    seg s;
    int verdict;              // 0 pass, -1 drop
    int state;                // TCP state of the live entry afterwards, -1 none
    std::vector<int> logged;  // statuses of the records
};

void run_rows(const std::vector<row>& rows)
{
    for (const row& r : rows) {
        SCOPED_TRACE(r.what);
        EXPECT_EQ(send(r.s), r.verdict);
        EXPECT_EQ(ConnFixture::state_of_default(), r.state);
        EXPECT_EQ(ConnFixture::statuses(), r.logged);
    }
}

// The opening and closing of a connection this host opens, and one the peer opens.
TEST_F(TcpState, HandshakeAndCloseTables)
{
    end_coldstart();
    run_rows({
        {"out SYN", {true, SYN, 1000, 0}, 0, TCP_ESTBLING_1, {}},
        {"out SYN again", {true, SYN, 1000, 0}, 0, TCP_ESTBLING_1, {}},
        {"out SYN new ISN", {true, SYN, 3000, 0}, 0, TCP_ESTBLING_1, {}},
        {"out ACK early", {true, ACK, 3001, 7}, 0, TCP_ESTBLING_1, {}},
        {"in SYN+ACK", {false, SYN | ACK, 5000, 3001}, 0, TCP_ESTBLING_2, {}},
        {"in SYN+ACK again", {false, SYN | ACK, 5000, 3001}, 0, TCP_ESTBLING_2, {}},
        {"out ACK", {true, ACK, 3001, 5001}, 0, TCP_ESTD, {}},
        {"out data", {true, PSH | ACK, 3001, 5001, 10}, 0, TCP_ESTD, {}},
        {"in data", {false, PSH | ACK, 5001, 3011, 20}, 0, TCP_ESTD, {}},
        {"in SYN+FIN", {false, SYN | FIN, 5021, 3011}, -1, TCP_ESTD, {101}},
        {"in no flags", {false, 0, 5021, 3011}, -1, TCP_ESTD, {101}},
        {"out FIN", {true, FIN | ACK, 3011, 5021}, 0, TCP_FWAIT, {}},
        {"in ACK of FIN", {false, ACK, 5021, 3012}, 0, TCP_FWAIT, {}},
        {"in FIN", {false, FIN | ACK, 5021, 3012}, 0, TCP_LAST_ACK, {}},
        {"out last ACK", {true, ACK, 3012, 5022}, 0, -1, {}},
        // The entry is dead: an incoming segment has no connection any more.
        {"in late ACK", {false, ACK, 5022, 3012}, -1, -1, {100}},
    });
    std::vector<listed> l;
    ASSERT_GT(list_conns(&l), 0);
    ASSERT_EQ(l.size(), 1u);
    EXPECT_EQ(l[0].state, TCP_CLSD);
    EXPECT_EQ(l[0].list, CONN_LIST_DEAD);
}

TEST_F(TcpState, PeerOpensTable)
{
    end_coldstart();
    run_rows({
        {"in SYN", {false, SYN, 7000, 0}, 0, TCP_ESTBLING_1, {}},
        {"in SYN again", {false, SYN, 7000, 0}, 0, TCP_ESTBLING_1, {}},
        {"in SYN other ISN", {false, SYN, 7100, 0}, 0, TCP_ESTBLING_1, {}},
        {"in SYN+ACK from the opener", {false, SYN | ACK, 7100, 1}, 0, TCP_ESTBLING_1, {}},
        {"in ACK before our SYN+ACK", {false, ACK, 7101, 1}, -1, TCP_ESTBLING_1, {101}},
        {"out SYN+ACK", {true, SYN | ACK, 9000, 7101}, 0, TCP_ESTBLING_2, {}},
        {"in ACK acknowledging 0", {false, ACK, 7101, 0}, 0, TCP_ESTBLING_2, {}},
        {"in SYN in ESTBLING_2", {false, SYN, 7100, 0}, 0, TCP_ESTBLING_2, {}},
        {"in ACK", {false, ACK, 7101, 9001}, 0, TCP_ESTD, {}},
        // A FIN from the peer, then one from us, then the peer's last ACK.
        {"in FIN", {false, FIN | ACK, 7101, 9001}, 0, TCP_FWAIT, {}},
        {"out FIN", {true, FIN | ACK, 9001, 7102}, 0, TCP_LAST_ACK, {}},
        {"in FIN again", {false, FIN | ACK, 7101, 9001}, 0, TCP_FWAIT, {}},
        {"out ACK", {true, ACK, 9002, 7102}, 0, TCP_FWAIT, {}},
        {"in FIN acking ours", {false, FIN | ACK, 7101, 9002}, 0, TCP_LAST_ACK, {}},
        {"in last ACK", {false, ACK, 7102, 9002}, 0, -1, {}},
    });
}

// A peer proves its address to the log's rate (core_log_peer_proven) by completing a handshake: its
// ACK of our SYN+ACK, or its SYN+ACK to our SYN followed by our ACK; a SYN, forged probes and a
// SYN+ACK alone prove nothing.
TEST_F(TcpState, AHandshakeProvesThePeersAddressAndNothingElseDoes)
{
    end_coldstart();
    auto proven = [] { return core_log_peer_is_proven(&dom()->log, false, kRemote); };
    run_rows({
        {"in SYN+FIN", {false, SYN | FIN, 7000, 0}, -1, -1, {101}},
        {"in SYN", {false, SYN, 7000, 0}, 0, TCP_ESTBLING_1, {}},
        {"out SYN+ACK", {true, SYN | ACK, 9000, 7001}, 0, TCP_ESTBLING_2, {}},
        {"in ACK of something else", {false, ACK, 7001, 4242}, 0, TCP_ESTBLING_2, {}},
        {"in ACK of bytes never sent", {false, ACK, 7001, 9001 + 0x40000000}, 0, TCP_ESTBLING_2, {}},
    });
    EXPECT_FALSE(proven());
    run_rows({{"in ACK", {false, ACK, 7001, 9001}, 0, TCP_ESTD, {}}});
    EXPECT_TRUE(proven());
    // Ten minutes later the proof has lapsed; a connection this host opens proves it again.
    gf_clock_advance(601ull * 1000000);
    EXPECT_FALSE(proven());
    run_rows({
        {"in RST, the entry gone", {false, RST | ACK, 7001, 9001}, -1, -1, {101}},
        {"out SYN", {true, SYN, 3000, 0}, 0, TCP_ESTBLING_1, {}},
        {"in SYN+ACK", {false, SYN | ACK, 5000, 3001}, 0, TCP_ESTBLING_2, {}},
    });
    EXPECT_FALSE(proven());
    run_rows({{"out ACK", {true, ACK, 3001, 5001}, 0, TCP_ESTD, {}}});
    EXPECT_TRUE(proven());
}

// Only an ACK of what this host sent proves the peer's address. Any ACK at or past our ISN ends the
// handshake, and a forger who never saw our SYN+ACK guesses one of those one time in two (the host's
// stack throws it away and resets): it opened the log's reserve for proven peers to any forged source.
TEST_F(TcpState, AGuessedAckProvesNothing)
{
    end_coldstart();
    auto proven = [] { return core_log_peer_is_proven(&dom()->log, false, kRemote); };
    struct c {
        const char* what;
        uint16_t sent;  // bytes this host sends after its SYN+ACK
        uint32_t ack;   // the peer's ACK; our ISN is 9000
        bool proves;
    } rows[] = {
        {"our ISN, nothing acknowledged", 0, 9000, false},
        {"one past our SYN+ACK", 0, 9002, false},
        {"past the bytes we sent", 10, 9012, false},
        {"a quarter of the space ahead", 0, 9000 + (1u << 30), false},
        {"just under half the space ahead", 0, 9000 + 0x7FFFFFFFu, false},
        {"our SYN+ACK", 0, 9001, true},
        {"our SYN+ACK and bytes after it", 10, 9011, true},
    };
    uint16_t port = 41000;
    for (const c& r : rows) {
        SCOPED_TRACE(r.what);
        ++port;
        EXPECT_EQ(send({false, SYN, 7000, 0, 0, 80, port}), 0);
        EXPECT_EQ(send({true, SYN | ACK, 9000, 7001, 0, 80, port}), 0);
        if (r.sent) {
            EXPECT_EQ(send({true, PSH | ACK, 9001, 7001, r.sent, 80, port}), 0);
        }
        send({false, ACK, 7001, r.ack, 0, 80, port});
        EXPECT_EQ(proven(), r.proves);
        // Each row's proof lapses before the next.
        gf_clock_advance(601ull * 1000000);
    }
}

// Segments without a connection: what opens one, what is refused and with which status. A FIN or
// RST without SYN closes a connection the filter forgot (an install dropped the table): this host's
// passes whenever it comes, the peer's in cold start; a FIN takes the connection up, a reset needs no
// entry.
TEST_F(TcpState, WithoutConnection)
{
    struct c {
        const char* what;
        bool coldstart;
        seg s;
        int verdict;
        int state;
        std::vector<int> logged;
    } rows[] = {
        {"in FIN", false, {false, FIN | ACK, 1, 1}, -1, -1, {101}},
        {"in RST", false, {false, RST, 1, 1}, -1, -1, {101}},
        {"in FIN in cold start", true, {false, FIN | ACK, 1, 1}, 0, TCP_FWAIT, {}},
        {"in RST in cold start", true, {false, RST, 1, 1}, 0, -1, {}},
        {"in SYN+FIN in cold start", true, {false, SYN | FIN, 1, 0}, -1, -1, {101}},
        {"out FIN", false, {true, FIN | ACK, 1, 1}, 0, TCP_FWAIT, {}},
        {"out RST", false, {true, RST | ACK, 1, 1}, 0, -1, {}},
        {"out SYN+RST", false, {true, SYN | RST, 1, 0}, -1, -1, {101}},
        {"in no flags", false, {false, 0, 1, 1}, -1, -1, {101}},
        {"in bare ACK", false, {false, ACK, 1, 1}, -1, -1, {100}},
        {"in bare ACK in cold start", true, {false, ACK, 1, 1}, -1, -1, {100}},
        {"in SYN+ACK in cold start", true, {false, SYN | ACK, 1, 1}, -1, -1, {100}},
        {"in data", false, {false, PSH | ACK, 1, 1, 5}, -1, -1, {100}},
        {"in data in cold start", true, {false, PSH | ACK, 1, 1, 5}, 0, TCP_ESTD, {}},
        {"out data", false, {true, PSH | ACK, 1, 1, 5}, 0, TCP_ESTD, {}},
        {"out SYN+ACK", false, {true, SYN | ACK, 1, 1}, 0, TCP_ESTBLING_2, {}},
        {"in SYN", false, {false, SYN, 1, 0}, 0, TCP_ESTBLING_1, {}},
    };
    int port = 41000;
    for (const c& r : rows) {
        SCOPED_TRACE(r.what);
        set_variable(14, r.coldstart ? 600000 : 0);
        seg s = r.s;
        s.lport = uint16_t(port++);
        EXPECT_EQ(send(s), r.verdict);
        EXPECT_EQ(state_of(tcp_key(s.lport)), r.state);
        EXPECT_EQ(statuses(), r.logged);
    }
    EXPECT_EQ(stat(CONN_STAT_TCP_NO_CONN), 4);
}

// After a FIN from each side crossing, each side's ACK of the other's FIN closes the connection.
TEST_F(TcpState, SimultaneousCloseCloses)
{
    end_coldstart();
    run_rows({
        {"out SYN", {true, SYN, 100, 0}, 0, TCP_ESTBLING_1, {}},
        {"in SYN+ACK", {false, SYN | ACK, 500, 101}, 0, TCP_ESTBLING_2, {}},
        {"out ACK", {true, ACK, 101, 501}, 0, TCP_ESTD, {}},
        {"out FIN", {true, FIN | ACK, 101, 501}, 0, TCP_FWAIT, {}},
        {"in FIN crossing", {false, FIN | ACK, 501, 101}, 0, TCP_LAST_ACK, {}},
        {"out ACK of the peer FIN", {true, ACK, 102, 502}, 0, TCP_LAST_ACK, {}},
        {"in ACK of our FIN", {false, ACK, 502, 102}, 0, -1, {}},
    });
}

// A close is decided by what each side acknowledged of the other's FIN, not by the highest sequence
// number the peer sent: a segment beyond a gap (the stack purges it at the FIN) or one without ACK
// far ahead (the stack throws it away) does not hold the entry open, and neither does a FIN the
// stack kept out of order before the one it took.
TEST_F(TcpState, CloseFollowsWhatTheHostAcknowledged)
{
    end_coldstart();
    run_rows({
        {"in SYN", {false, SYN, 7000, 0}, 0, TCP_ESTBLING_1, {}},
        {"out SYN+ACK", {true, SYN | ACK, 9000, 7001}, 0, TCP_ESTBLING_2, {}},
        {"in ACK", {false, ACK, 7001, 9001}, 0, TCP_ESTD, {}},
        {"in data", {false, PSH | ACK, 7001, 9001, 100}, 0, TCP_ESTD, {}},
        {"in data beyond a gap", {false, PSH | ACK, 8101, 9001, 20}, 0, TCP_ESTD, {}},
        {"in data far ahead without ACK", {false, PSH, 107101, 0, 20}, 0, TCP_ESTD, {}},
        {"in FIN beyond the gap", {false, FIN | ACK, 8121, 9001}, 0, TCP_FWAIT, {}},
        {"out ACK of the data", {true, ACK, 9001, 7101}, 0, TCP_FWAIT, {}},
        {"in FIN in order", {false, FIN | ACK, 7101, 9001}, 0, TCP_FWAIT, {}},
        {"out FIN acking the FIN in order", {true, FIN | ACK, 9001, 7102}, 0, TCP_LAST_ACK, {}},
        {"in ACK of our FIN", {false, ACK, 7102, 9002}, 0, -1, {}},
    });
    // This host closes first; the peer's FIN follows a segment beyond a gap.
    run_rows({
        {"in SYN", {false, SYN, 17000, 0}, 0, TCP_ESTBLING_1, {}},
        {"out SYN+ACK", {true, SYN | ACK, 19000, 17001}, 0, TCP_ESTBLING_2, {}},
        {"in data", {false, PSH | ACK, 17001, 19001, 10}, 0, TCP_ESTD, {}},
        {"out FIN", {true, FIN | ACK, 19001, 17011}, 0, TCP_FWAIT, {}},
        {"in data beyond a gap", {false, PSH | ACK, 17111, 19002, 20}, 0, TCP_FWAIT, {}},
        {"in FIN", {false, FIN | ACK, 17011, 19002}, 0, TCP_LAST_ACK, {}},
        {"in ACK not yet answered", {false, ACK, 17012, 19002}, 0, TCP_LAST_ACK, {}},
        {"out ACK of the FIN", {true, ACK, 19002, 17012}, 0, -1, {}},
    });
}

// This host's SYN+ACK of a new ISN on an entry past its handshake (the host forgot the old
// connection and takes the peer's SYN as a new one) ends the entry and opens a new one; so does a
// SYN of this host's of a new ISN on the same ports. A repeat of the same SYN+ACK changes nothing.
TEST_F(TcpState, AHostSynOfANewIsnOpensANewEntry)
{
    end_coldstart();
    run_rows({
        {"in SYN", {false, SYN, 7000, 0}, 0, TCP_ESTBLING_1, {}},
        {"out SYN+ACK", {true, SYN | ACK, 9000, 7001}, 0, TCP_ESTBLING_2, {}},
        {"out SYN+ACK again", {true, SYN | ACK, 9000, 7001}, 0, TCP_ESTBLING_2, {}},
        {"in data", {false, PSH | ACK, 7001, 9001, 100}, 0, TCP_ESTD, {}},
        {"in data beyond a gap", {false, PSH | ACK, 8101, 9001, 20}, 0, TCP_ESTD, {}},
        {"in FIN", {false, FIN | ACK, 8121, 9001}, 0, TCP_FWAIT, {}},
        {"in SYN again, same ISN", {false, SYN, 7000, 0}, 0, TCP_FWAIT, {}},
        {"out SYN+ACK of a new ISN", {true, SYN | ACK, 30000, 7001}, 0, TCP_ESTBLING_2, {}},
        {"in ACK", {false, ACK, 7001, 30001}, 0, TCP_ESTD, {}},
        {"out SYN of a new ISN", {true, SYN, 50000, 0}, 0, TCP_ESTBLING_1, {}},
        {"in SYN+ACK", {false, SYN | ACK, 60000, 50001}, 0, TCP_ESTBLING_2, {}},
    });
}

// A segment of the peer's that this host's stack throws away (Linux: tcp_validate_incoming, tcp_ack)
// passes, as the stack answers it, and moves nothing: not wholly before what the host acknowledged,
// not beyond the largest window it can offer (65,535 << 7 here), no ACK of bytes the host never
// sent, none further below the peer's last one than its largest window, none without ACK. A blind
// forger does not know the numbers: a FIN of its put the entry in its closing time-out, its data
// moved the peer's numbers to where its reset ended the entry of a live connection, and its ACK of
// the host's FIN closed the entry while the host waited for the peer's.
TEST_F(TcpState, ASegmentTheHostThrowsAwayMovesNothing)
{
    end_coldstart();
    const uint32_t far = 0x40000000;
    run_rows({
        {"out SYN", {true, SYN, 1000, 0, 0, 40000, 80, 7}, 0, TCP_ESTBLING_1, {}},
        {"in SYN+ACK", {false, SYN | ACK, 5000, 1001, 0, 40000, 80, 7}, 0, TCP_ESTBLING_2, {}},
        {"out ACK", {true, ACK, 1001, 5001}, 0, TCP_ESTD, {}},
        {"in data", {false, PSH | ACK, 5001, 1001, 100}, 0, TCP_ESTD, {}},
        {"out ACK of the data", {true, ACK, 1001, 5101}, 0, TCP_ESTD, {}},
        {"in FIN far beyond the window", {false, FIN | ACK, 5101 + far, 1001}, 0, TCP_ESTD, {}},
        {"in data far beyond the window", {false, PSH | ACK, 5101 + far, 1001, 10}, 0, TCP_ESTD, {}},
        {"in RST at the end of that data", {false, RST, 5101 + far + 10, 0}, 0, TCP_ESTD, {}},
        {"in FIN wholly before what the host acknowledged", {false, FIN | ACK, 5001, 1001}, 0, TCP_ESTD, {}},
        {"in FIN acknowledging bytes never sent", {false, FIN | ACK, 5101, 1001 + 0x100000}, 0, TCP_ESTD, {}},
        {"in FIN acknowledging far behind", {false, FIN | ACK, 5101, 1001u - 0x20000000u}, 0, TCP_ESTD, {}},
        {"in FIN without ACK", {false, FIN, 5101, 0}, 0, TCP_ESTD, {}},
        {"in data beyond a gap in the window", {false, PSH | ACK, 5101 + 50000, 1001, 10}, 0, TCP_ESTD, {}},
        {"in RST at the acknowledged point", {false, RST, 5101, 0}, 0, -1, {}},
    });
    run_rows({
        {"in SYN", {false, SYN, 7000, 0, 0, 40000, 80, 7}, 0, TCP_ESTBLING_1, {}},
        {"out SYN+ACK", {true, SYN | ACK, 9000, 7001, 0, 40000, 80, 7}, 0, TCP_ESTBLING_2, {}},
        {"in ACK", {false, ACK, 7001, 9001}, 0, TCP_ESTD, {}},
        {"in FIN", {false, FIN | ACK, 7001, 9001}, 0, TCP_FWAIT, {}},
        {"out FIN acking it", {true, FIN | ACK, 9001, 7002}, 0, TCP_LAST_ACK, {}},
        {"in ACK of our FIN far beyond the window", {false, ACK, 7002 + far, 9002}, 0, TCP_LAST_ACK, {}},
        {"in last ACK", {false, ACK, 7002, 9002}, 0, -1, {}},
    });
}

// A FIN before this host answered the SYN: Linux takes no segment without SYN in SYN-SENT, nor on a
// SYN it has not answered (a listener resets one with ACK), so the entry does not close: the
// handshake goes on, and the peer's segment is refused as its other segments of that state are.
TEST_F(TcpState, AFinBeforeTheHostsAnswerClosesNothing)
{
    end_coldstart();
    run_rows({
        {"in SYN", {false, SYN, 7000, 0, 0, 40000, 80, 7}, 0, TCP_ESTBLING_1, {}},
        {"in FIN", {false, FIN, 7001, 0}, -1, TCP_ESTBLING_1, {101}},
        {"in FIN+ACK", {false, FIN | ACK, 7001, 9001}, -1, TCP_ESTBLING_1, {101}},
        {"out SYN+ACK", {true, SYN | ACK, 9000, 7001, 0, 40000, 80, 7}, 0, TCP_ESTBLING_2, {}},
        {"in ACK", {false, ACK, 7001, 9001}, 0, TCP_ESTD, {}},
    });
    seg rows[] = {{true, SYN, 1000, 0}, {false, FIN | ACK, 5001, 1001}, {false, FIN, 5001, 0}};
    int states[] = {TCP_ESTBLING_1, TCP_ESTBLING_1, TCP_ESTBLING_1};
    for (int i = 0; i < 3; i++) {
        rows[i].lport = 40001;
        EXPECT_EQ(send(rows[i]), 0) << i;
        EXPECT_EQ(state_of(tcp_key(40001)), states[i]) << i;
    }
    for (seg f : std::vector<seg>{{false, SYN | ACK, 5000, 1001}, {true, ACK, 1001, 5001}}) {
        f.lport = 40001;
        EXPECT_EQ(send(f), 0);
    }
    EXPECT_EQ(state_of(tcp_key(40001)), int(TCP_ESTD));
}

// The peer's SYN the host never answered, then the host's own SYN on the same ports (a forged SYN,
// one spoofed segment, came before the host opened its connection; or two SYNs crossed), then the
// peer's SYN+ACK of the host's SYN: the connection is the host's, opened from its SYN, and the
// peer's data passes on it. (Before, the entry stayed in the peer's handshake: the SYN+ACK was taken
// for an invalid one, and every segment of the peer's was refused as invalid, 101, until the entry
// timed out; the host's data went out.)
TEST_F(TcpState, ThePeersAnswerToTheHostsSynOverItsOwnSynOpensTheHostsConnection)
{
    end_coldstart();
    run_rows({
        {"in SYN (forged)", {false, SYN, 7000, 0, 0, 40000, 80, 7}, 0, TCP_ESTBLING_1, {}},
        {"out SYN of the host's own", {true, SYN, 1000, 0, 0, 40000, 80, 7}, 0, TCP_ESTBLING_1, {}},
        {"in SYN+ACK of the host's SYN", {false, SYN | ACK, 5000, 1001, 0, 40000, 80, 7}, 0, TCP_ESTBLING_2, {}},
        {"out ACK", {true, ACK, 1001, 5001}, 0, TCP_ESTD, {}},
        {"in data", {false, PSH | ACK, 5001, 1001, 10}, 0, TCP_ESTD, {}},
        {"out data", {true, PSH | ACK, 1001, 5011, 10}, 0, TCP_ESTD, {}},
    });
}

// With the checksum check off, the peer's segment of a wrong checksum passes but moves nothing: the
// host's stack throws it away. Its ACK completed the peer's handshake, and closed the entry in
// LAST_ACK while the host still waited for the ACK of its FIN.
TEST_F(TcpState, ASegmentOfAWrongChecksumMovesNothingWithTheCheckOff)
{
    end_coldstart();
    set_variable(CONN_SET_VERIFY_TCP_CKSUM, 0);
    auto bad = [](seg s) {
        bytes fr = tcp_frame(s);
        fr[14 + 20 + 16] ^= 0x5A;
        return hook(s.out, fr);
    };
    run_rows({
        {"in SYN", {false, SYN, 7000, 0, 0, 40000, 80, 7}, 0, TCP_ESTBLING_1, {}},
        {"out SYN+ACK", {true, SYN | ACK, 9000, 7001, 0, 40000, 80, 7}, 0, TCP_ESTBLING_2, {}},
    });
    EXPECT_EQ(bad({false, ACK, 7001, 9001}), 0);
    EXPECT_EQ(state_of_default(), int(TCP_ESTBLING_2)) << "a bad ACK completes no handshake";
    run_rows({
        {"in ACK", {false, ACK, 7001, 9001}, 0, TCP_ESTD, {}},
        {"in FIN", {false, FIN | ACK, 7001, 9001}, 0, TCP_FWAIT, {}},
        {"out FIN acking it", {true, FIN | ACK, 9001, 7002}, 0, TCP_LAST_ACK, {}},
    });
    EXPECT_EQ(bad({false, ACK, 7002, 9002}), 0);
    EXPECT_EQ(state_of_default(), int(TCP_LAST_ACK)) << "a bad last ACK closes nothing";
    EXPECT_EQ(statuses(), std::vector<int>{});
    run_rows({{"in last ACK", {false, ACK, 7002, 9002}, 0, -1, {}}});
}

// Data or a FIN from the peer whose timestamp is older than the newest one the host took in order
// is thrown away by the stack (PAWS) and moves nothing here; a reset with an old timestamp is taken.
TEST_F(TcpState, ASegmentWithAnOldTimestampMovesNothing)
{
    end_coldstart();
    auto in = [](uint8_t flags, uint32_t seq, uint32_t ack, uint16_t len, int64_t ts) {
        return seg{false, flags, seq, ack, len, 40000, 80, -1, ts};
    };
    run_rows({
        {"out SYN", {true, SYN, 1000, 0, 0, 40000, 80, 7, 50}, 0, TCP_ESTBLING_1, {}},
        {"in SYN+ACK", in(SYN | ACK, 5000, 1001, 0, 0x7ffffff0), 0, TCP_ESTBLING_2, {}},
        {"out ACK", {true, ACK, 1001, 5001, 0, 40000, 80, -1, 51}, 0, TCP_ESTD, {}},
        {"in data", in(PSH | ACK, 5001, 1001, 100, 0x80000010), 0, TCP_ESTD, {}},
        {"out ACK of the data", {true, ACK, 1001, 5101, 0, 40000, 80, -1, 52}, 0, TCP_ESTD, {}},
        {"in FIN with an old timestamp", in(FIN | ACK, 5101, 1001, 0, 0x80000010 - 1000), 0, TCP_ESTD, {}},
        {"in data with an old timestamp", in(PSH | ACK, 5101, 1001, 10, 0x80000000), 0, TCP_ESTD, {}},
        {"in RST there with an old timestamp", in(RST, 5101 + 10, 0, 0, 0x80000000), 0, TCP_ESTD, {}},
        {"in FIN one tick older", in(FIN | ACK, 5101, 1001, 0, 0x80000010 - 1), 0, TCP_FWAIT, {}},
    });
}

TEST_F(TcpState, AResetWithAnOldTimestampIsTaken)
{
    end_coldstart();
    auto in = [](uint8_t flags, uint32_t seq, uint32_t ack, uint16_t len, int64_t ts) {
        return seg{false, flags, seq, ack, len, 40000, 80, -1, ts};
    };
    run_rows({
        {"in SYN", in(SYN, 7000, 0, 0, 900), 0, TCP_ESTBLING_1, {}},
        {"out SYN+ACK", {true, SYN | ACK, 9000, 7001, 0, 40000, 80, -1, 60}, 0, TCP_ESTBLING_2, {}},
        {"in ACK", in(ACK, 7001, 9001, 0, 901), 0, TCP_ESTD, {}},
        {"in data", in(PSH | ACK, 7001, 9001, 10, 902), 0, TCP_ESTD, {}},
        {"out ACK of the data", {true, ACK, 9001, 7011, 0, 40000, 80, -1, 61}, 0, TCP_ESTD, {}},
        {"in RST at the acknowledged point with an old timestamp", in(RST, 7011, 0, 0, 2), 0, -1, {}},
    });
}

// A connection taken up in the middle: the host's first acknowledgement is taken as it is, at any
// number (one in the upper half of the space from zero stayed unrecorded, and a reset where the
// host expects one, with more of the peer's bytes unacknowledged, left the entry standing).
TEST_F(TcpState, ATakeUpRecordsTheHostsFirstAcknowledgementAtAnyNumber)
{
    uint16_t lport = 41000;
    for (uint32_t base : {5000u, 0x90000000u}) {
        SCOPED_TRACE(base);
        auto step = [&](seg s) {
            s.lport = lport;
            EXPECT_EQ(send(s), 0);
            return state_of(tcp_key(lport));
        };
        EXPECT_EQ(step({false, PSH | ACK, base, 20000, 10}), int(TCP_ESTD));
        EXPECT_EQ(step({true, ACK, 20000, base + 10}), int(TCP_ESTD));
        EXPECT_EQ(step({false, PSH | ACK, base + 10, 20000, 10}), int(TCP_ESTD));
        EXPECT_EQ(step({false, RST, base + 10, 0}), -1);
        lport++;
    }
}

// A SYN cookie is the same number for the same SYN within a minute: a connection the host forgot
// without a packet the entry took as its end (here its FIN's socket gone after tcp_fin_timeout),
// opened again with the same SYN, gets the same SYN+ACK. Once the entry saw the handshake end, a
// SYN+ACK of this host that takes nothing but the SYN is a new connection all the same. Before
// that end, and where it acknowledges Fast Open data, it is the first answer again.
TEST_F(TcpState, TheSameSynAnsweredAgainAfterTheHandshakeOpensANewEntry)
{
    end_coldstart();
    run_rows({
        {"in SYN", {false, SYN, 7000, 0}, 0, TCP_ESTBLING_1, {}},
        {"out SYN cookie", {true, SYN | ACK, 9000, 7001}, 0, TCP_ESTBLING_2, {}},
        {"out SYN cookie again", {true, SYN | ACK, 9000, 7001}, 0, TCP_ESTBLING_2, {}},
        {"in ACK", {false, ACK, 7001, 9001}, 0, TCP_ESTD, {}},
        {"in data", {false, PSH | ACK, 7001, 9001, 100}, 0, TCP_ESTD, {}},
        {"out ACK of the data", {true, ACK, 9001, 7101}, 0, TCP_ESTD, {}},
        {"out FIN", {true, FIN | ACK, 9001, 7101}, 0, TCP_FWAIT, {}},
        {"in ACK of the FIN", {false, ACK, 7101, 9002}, 0, TCP_FWAIT, {}},
        {"in the same SYN", {false, SYN, 7000, 0}, 0, TCP_FWAIT, {}},
        {"out the same SYN cookie", {true, SYN | ACK, 9000, 7001}, 0, TCP_ESTBLING_2, {}},
        {"in ACK", {false, ACK, 7001, 9001}, 0, TCP_ESTD, {}},
    });
    // Fast Open: the answer acknowledges the SYN's data; sent again after the entry saw the
    // handshake's last ACK (the stack did not take it), it stays the same connection's.
    auto step = [](seg s) {
        s.lport = 40003;
        EXPECT_EQ(send(s), 0);
        return state_of(tcp_key(40003));
    };
    EXPECT_EQ(step({false, SYN, 17000, 0, 5}), int(TCP_ESTBLING_1));
    EXPECT_EQ(step({true, SYN | ACK, 19000, 17006}), int(TCP_ESTBLING_2));
    EXPECT_EQ(step({false, ACK, 17006, 19001}), int(TCP_ESTD));
    EXPECT_EQ(step({true, SYN | ACK, 19000, 17006}), int(TCP_ESTD));
}

// A reset at the sequence number the receiver expects closes the entry; one elsewhere, inside the
// window or not, leaves it as it is (the receiver answers an in-window one with a challenge ACK and
// keeps the connection), so the connection keeps its one entry.
TEST_F(TcpState, ResetAtTheExpectedPointCloses)
{
    end_coldstart();
    run_rows({
        {"out SYN", {true, SYN, 100, 0}, 0, TCP_ESTBLING_1, {}},
        {"in SYN+ACK", {false, SYN | ACK, 500, 101}, 0, TCP_ESTBLING_2, {}},
        {"out ACK", {true, ACK, 101, 501}, 0, TCP_ESTD, {}},
        {"in data", {false, PSH | ACK, 501, 101, 10}, 0, TCP_ESTD, {}},
        {"in RST far off", {false, RST, 500 + 70000, 0}, 0, TCP_ESTD, {}},
        {"in RST inside the window", {false, RST, 505, 0}, 0, TCP_ESTD, {}},
        {"out challenge ACK", {true, ACK, 101, 501}, 0, TCP_ESTD, {}},
        {"in data again", {false, PSH | ACK, 511, 101, 10}, 0, TCP_ESTD, {}},
        {"out ACK of the data", {true, ACK, 101, 521}, 0, TCP_ESTD, {}},
    });
    std::vector<listed> l;
    ASSERT_GT(list_conns(&l), 0);
    EXPECT_EQ(l.size(), 1u) << "one entry for the connection";
    run_rows({{"in RST at the acknowledged point", {false, RST | ACK, 521, 101}, 0, -1, {}}});
    // The sender's own next sequence number is taken as well: the receiver may hold data it has
    // not acknowledged yet.
    seg s{true, SYN, 2000, 0};
    s.lport = 40002;
    EXPECT_EQ(send(s), 0);
    s = {false, SYN | ACK, 7000, 2001};
    s.lport = 40002;
    EXPECT_EQ(send(s), 0);
    s = {true, ACK, 2001, 7001};
    s.lport = 40002;
    EXPECT_EQ(send(s), 0);
    s = {false, PSH | ACK, 7001, 2001, 20};
    s.lport = 40002;
    EXPECT_EQ(send(s), 0);
    s = {false, RST, 7021, 0};
    s.lport = 40002;
    EXPECT_EQ(send(s), 0);
    EXPECT_EQ(state_of(tcp_key(40002)), -1);
    // A receiver that took the sender's FIN takes a reset at the FIN's own number as well (one below
    // the next it expects); one below that stays a challenge.
    const std::vector<std::pair<seg, int>> fin_rst{
        {{false, SYN, 3000, 0}, TCP_ESTBLING_1},     {{true, SYN | ACK, 4000, 3001}, TCP_ESTBLING_2},
        {{false, ACK, 3001, 4001}, TCP_ESTD},        {{false, PSH | ACK, 3001, 4001, 10}, TCP_ESTD},
        {{true, ACK, 4001, 3011}, TCP_ESTD},         {{false, FIN | ACK, 3011, 4001}, TCP_FWAIT},
        {{true, ACK, 4001, 3012}, TCP_FWAIT},        {{false, RST, 3010, 0}, TCP_FWAIT},
        {{false, RST, 3011, 0}, -1},
    };
    for (auto [f, want] : fin_rst) {
        f.lport = 40004;
        EXPECT_EQ(send(f), 0) << f.seq;
        EXPECT_EQ(state_of(tcp_key(40004)), want) << f.seq;
    }
    // A reset the stack throws away (a wrong checksum) leaves the entry as it is, on a connection
    // whose stream is not inspected too.
    for (seg f : std::vector<seg>{{true, SYN, 5000, 0}, {false, SYN | ACK, 6000, 5001}, {true, ACK, 5001, 6001}}) {
        f.lport = 40005;
        EXPECT_EQ(send(f), 0);
    }
    seg bad{false, RST, 6001, 0};
    bad.lport = 40005;
    bytes fr = tcp_frame(bad);
    fr[14 + 20 + 16] ^= 0x5A;
    EXPECT_EQ(hook(false, fr), -1);
    EXPECT_EQ(state_of(tcp_key(40005)), int(TCP_ESTD));
    EXPECT_EQ(send(bad), 0);
    EXPECT_EQ(state_of(tcp_key(40005)), -1);
    // A reset answering our SYN (acknowledging it) closes the half-open entry too.
    seg syn{true, SYN, 900, 0};
    syn.lport = 40001;
    EXPECT_EQ(send(syn), 0);
    EXPECT_EQ(state_of(tcp_key(40001)), int(TCP_ESTBLING_1));
    seg rst{false, RST | ACK, 0, 901};
    rst.lport = 40001;
    EXPECT_EQ(send(rst), 0);
    EXPECT_EQ(state_of(tcp_key(40001)), -1);
}

// A simultaneous open: this host's SYN+ACK to the peer's crossing SYN is its first acknowledgement
// and is recorded as such wherever the number lies (compared with "none yet", one in the upper half
// of the number space was taken for no higher, and kept out). Recorded, a reset that acknowledges
// this host's SYN no longer ends the entry at any sequence number, as one may before the host
// acknowledged anything: here, after the host's FIN, the host takes a reset only at the number it
// expects, and the entry lives as long as the host's connection.
TEST_F(TcpState, ASimultaneousOpenRecordsTheHostsFirstAcknowledgement)
{
    end_coldstart();
    uint16_t lport = 40100;
    for (uint32_t risn : {0x10000000u, 0x90000000u, 0xFFFFFFF0u}) {
        SCOPED_TRACE(risn);
        ++lport;
        const std::vector<std::pair<seg, int>> rows{
            {{true, SYN, 100, 0}, TCP_ESTBLING_1},
            {{false, SYN, risn, 0}, TCP_ESTBLING_1},
            {{true, SYN | ACK, 100, risn + 1}, TCP_ESTBLING_2},
            {{false, ACK, risn + 1, 101}, TCP_ESTBLING_2},
            {{true, FIN | ACK, 101, risn + 1}, TCP_FWAIT},
            {{false, PSH | ACK, risn + 1, 102, 10}, TCP_FWAIT},
            {{false, RST | ACK, risn + 6, 101}, TCP_FWAIT},
            {{true, ACK, 102, risn + 11}, TCP_FWAIT},
            {{false, RST, risn + 11, 0}, -1},
        };
        for (auto [f, want] : rows) {
            f.lport = lport;
            EXPECT_EQ(send(f), 0) << f.seq;
            EXPECT_EQ(state_of(tcp_key(lport)), want) << f.seq;
        }
    }
}

// The first SYN leaves ISN + 2 as the next sequence expected (a SYN without data counts one and the
// creation one more); a window-scale option is kept, at most 14.
// A reset one past the number its receiver expects draws only a challenge ACK (RFC 5961), so the
// entry stays: after a SYN without data (the receiver expects ISN + 1), for each opener; and after an
// entry taken up from the host's segment with data (the peer expects what the host acknowledged, not
// a number the length of the host's data makes up).
TEST_F(TcpState, AResetOnePastTheExpectedNumberLeavesTheEntry)
{
    end_coldstart();
    SCOPED_TRACE("the peer opens");
    run_rows({
        {"in SYN", {false, SYN, 7000, 0}, 0, TCP_ESTBLING_1, {}},
        {"out SYN+ACK", {true, SYN | ACK, 9000, 7001}, 0, TCP_ESTBLING_2, {}},
        {"in ACK", {false, ACK, 7001, 9001}, 0, TCP_ESTD, {}},
        {"in RST at ISN + 2", {false, RST, 7002, 0}, 0, TCP_ESTD, {}},
        {"out challenge ACK", {true, ACK, 9001, 7001}, 0, TCP_ESTD, {}},
        {"in RST at ISN + 1", {false, RST, 7001, 0}, 0, -1, {}},
    });
    struct {
        const char* what;
        std::vector<seg> open;
        seg past, at;
    } cases[] = {
        {"this host opens",
         {{true, SYN, 100, 0}, {false, SYN | ACK, 500, 101}, {true, ACK, 101, 501}},
         {true, RST, 102, 0},
         {true, RST, 101, 0}},
        {"taken up from the host's data",
         {{true, PSH | ACK, 3001, 5001, 10}},
         {false, RST, 5010, 0},
         {false, RST, 5001, 0}},
    };
    uint16_t port = 40010;
    for (auto& c : cases) {
        SCOPED_TRACE(c.what);
        for (seg s : c.open) {
            s.lport = port;
            ASSERT_EQ(send(s), 0);
        }
        conntrack_key k = tcp_key(port);
        ASSERT_EQ(state_of(k), TCP_ESTD);
        c.past.lport = c.at.lport = port;
        EXPECT_EQ(send(c.past), 0);
        EXPECT_EQ(state_of(k), TCP_ESTD) << "one past: the receiver only challenges it";
        EXPECT_EQ(send(c.at), 0);
        EXPECT_EQ(state_of(k), -1) << "at the number: the receiver takes it";
        port++;
    }
}

// A reset at the end of bytes the peer sent beyond a gap: the receiver expects the gap's first byte
// and only challenges it, unless both SYNs allowed selective acknowledgements (then it takes one at
// the end of its last SACK block, the highest bytes it holds).
TEST_F(TcpState, AResetAtTheEndOfBytesBeyondAGap)
{
    end_coldstart();
    uint16_t port = 40020;
    for (bool sack : {false, true}) {
        SCOPED_TRACE(sack ? "SACK" : "no SACK");
        seg syn{false, SYN, 7000, 0}, synack{true, SYN | ACK, 9000, 7001};
        syn.sack_ok = synack.sack_ok = sack;
        std::vector<seg> steps = {syn, synack, {false, ACK, 7001, 9001}, {false, PSH | ACK, 7001, 9001, 6},
                                  {true, ACK, 9001, 7007}, {false, PSH | ACK, 7107, 9001, 4}};
        for (seg s : steps) {
            s.lport = port;
            ASSERT_EQ(send(s), 0);
        }
        conntrack_key k = tcp_key(port);
        seg rst{false, RST, 7111, 0};
        rst.lport = port;
        EXPECT_EQ(send(rst), 0);
        EXPECT_EQ(state_of(k), sack ? -1 : int(TCP_ESTD));
        rst.seq = 7007;
        EXPECT_EQ(send(rst), sack ? -1 : 0);
        EXPECT_EQ(state_of(k), -1) << "at the gap's first byte: the receiver takes it";
        port++;
    }
}

TEST_F(TcpState, EndpointRecordOfTheFirstSegment)
{
    end_coldstart();
    seg s{true, SYN, 1000, 0};
    s.wscale = 20;
    ASSERT_EQ(send(s), 0);
    conntrack_key k = tcp_key();
    conntrack_conn* c = lookup_conn_by_key(&k, dom());
    ASSERT_NE(c, nullptr);
    conn_tcpdata* t = qv_tcp_conn_tcpdata(c);
    EXPECT_EQ(t->local.seq_data_sent, 1001u) << "the SYN takes one number";
    EXPECT_EQ(t->local.start_seq, 1000u);
    EXPECT_EQ(t->local.wscale, 14);
    EXPECT_EQ(t->remote.wscale, 0xFF);
    EXPECT_TRUE(t->flags & TCP_CF_LOCAL_OPEN);
    EXPECT_TRUE(t->flags & TCP_CF_HANDSHAKE);
    EXPECT_EQ(c->state_list.load(), CONN_LIST_OTHER);
    conntrack_conn_put(c);
    // Picked up in mid-stream: established at once, on the established list, window scales 0.
    seg d{true, PSH | ACK, 7, 9, 3};
    d.lport = 40002;
    ASSERT_EQ(send(d), 0);
    k = tcp_key(40002);
    c = lookup_conn_by_key(&k, dom());
    ASSERT_NE(c, nullptr);
    t = qv_tcp_conn_tcpdata(c);
    EXPECT_EQ(c->state_list.load(), CONN_LIST_ESTAB);
    EXPECT_EQ(t->local.wscale, 0);
    EXPECT_EQ(t->remote.wscale, 0);
    EXPECT_FALSE(t->flags & TCP_CF_HANDSHAKE);
    conntrack_conn_put(c);
}

TEST(ConnThrottle, Table)
{
    struct {
        uint32_t base, n, low, high, want;
    } rows[] = {
        {1000, 0, 800, 1000, 1000},     // empty table
        {1000, 800, 800, 1000, 1000},   // at the low mark
        {1000, 900, 800, 1000, 500},    // half way
        {1000, 999, 800, 1000, 10},     // 99 %
        {1000, 5000, 800, 1000, 10},    // far above the high mark: a hundredth
        {1000, 801, 800, 1000, 1000},   // below 1 % rounds to none
        {1000, 900, 900, 900, 1000},    // high = low, not above
        {1000, 901, 900, 900, 10},      // high = low, above: the shortest, no division by zero
        {1000, 901, 950, 900, 1000},    // high < low, not above low
        {1000, 960, 950, 900, 10},      // high < low, above low
    };
    for (const auto& r : rows)
        EXPECT_EQ(conntrack_throttle(r.base, r.n, r.low, r.high), r.want)
            << r.base << " " << r.n << " " << r.low << " " << r.high;
}

TEST(ConnFlags, ValidityTable)
{
    struct {
        uint8_t flags;
        bool valid;
    } rows[] = {{0, false}, {SYN | FIN, false}, {SYN | FIN | ACK, false}, {0xC0, false}, {SYN, true},
                {ACK, true}, {RST, true}, {FIN | ACK, true}, {0xC0 | ACK, true}, {0x20, true}};
    for (const auto& r : rows)
        EXPECT_EQ(are_tcp_flags_valid(r.flags), r.valid) << int(r.flags);
}

// Rules that a connection's segments pass without only by its entry: incoming SYNs to port 80 are
// denied (no new connections), and so is every segment this host sends from port 80.
const char* kNoNewXml = R"(<?xml version="1.0"?>
<fset>
 <SystemSetting name="agentPort" value="4118"/>
 <SystemSetting name="firewallEnabled" value="true"/>
 <SystemSetting name="TIMEOUTCOLDSTART" value="600000"/>
 <InterfaceConfig interface="0" EnableTCPStatefulInspection="true" EnableTCPStatefulLogging="true"/>
 <PacketEngine>
  <PacketFilter type="1" id="31" protocol="6" frameType="2048" filterAction="2" packetDirection="1" disableLog="true">
   <Flags tcpFlags="2"/>
   <DestInfo ports="80"/>
  </PacketFilter>
  <PacketFilter type="1" id="32" protocol="6" frameType="2048" filterAction="2" packetDirection="2" disableLog="true">
   <SourceInfo ports="80"/>
  </PacketFilter>
 </PacketEngine>
</fset>
)";

struct ColdTakeUp : ConnFixture {
    std::string xml() const override { return kNoNewXml; }
};

// An entry taken up in a cold start from the peer's segment stands for a connection only once this
// host answers it: the host may have thrown the segment away, unanswered, and hold no connection.
// Until then each segment of the ports meets the rules as one without an entry: the peer's SYN is
// refused like a fresh tuple's, and so is a segment of this host that answers nothing the peer sent.
// The host's answer passes on the entry: an acknowledgement of the peer's bytes confirms it, a reset
// where the peer takes one ends it. (An entry that stood at once let the SYN, and this host's
// segments, skip the rules until it timed out.)
TEST_F(ColdTakeUp, AnEntryTakenUpStandsOnlyOnceThisHostAnswers)
{
    struct row {
        const char* what;
        bool cold;
        seg s;
        int verdict;
        int state; // of the entry with the segment's ports afterwards, -1 none
        std::vector<int> logged;
    } rows[] = {
        {"in data taken up", true, {false, PSH | ACK, 5000, 9000, 10, 80, 41000}, 0, TCP_ESTD, {}},
        {"in SYN: the rules refuse it", true, {false, SYN, 7000, 0, 0, 80, 41000}, -1, TCP_ESTD, {}},
        {"out ACK of unsent bytes: the rules refuse it", true, {true, ACK, 9000, 6000, 0, 80, 41000}, -1, TCP_ESTD, {}},
        {"out ACK of the bytes: confirmed", true, {true, ACK, 9000, 5010, 0, 80, 41000}, 0, TCP_ESTD, {}},
        {"in data on the connection", true, {false, PSH | ACK, 5010, 9000, 10, 80, 41000}, 0, TCP_ESTD, {}},
        {"out data on the connection", true, {true, PSH | ACK, 9000, 5020, 5, 80, 41000}, 0, TCP_ESTD, {}},
        {"in data taken up", true, {false, PSH | ACK, 5000, 9000, 10, 80, 41001}, 0, TCP_ESTD, {}},
        {"out RST where the peer takes it: ends the entry", true, {true, RST, 9000, 0, 0, 80, 41001}, 0, -1, {}},
        {"in data taken up", true, {false, PSH | ACK, 5000, 9000, 10, 80, 41002}, 0, TCP_ESTD, {}},
        {"in the same data again: taken up again", true, {false, PSH | ACK, 5000, 9000, 10, 80, 41002}, 0, TCP_ESTD, {}},
        {"in bare ACK: refused as without an entry", true, {false, ACK, 5010, 9000, 0, 80, 41002}, -1, -1, {100}},
        {"in data taken up", true, {false, PSH | ACK, 5000, 9000, 10, 80, 41003}, 0, TCP_ESTD, {}},
        {"in data after the cold start: refused as without an entry", false,
         {false, PSH | ACK, 5010, 9000, 10, 80, 41003}, -1, -1, {100}},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.what);
        set_variable(14, r.cold ? 600000 : 0);
        EXPECT_EQ(send(r.s), r.verdict);
        EXPECT_EQ(state_of(tcp_key(r.s.lport, r.s.rport)), r.state);
        EXPECT_EQ(statuses(), r.logged);
    }
}

} // namespace
} // namespace conn_test

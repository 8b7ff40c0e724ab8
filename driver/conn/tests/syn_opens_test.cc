// A SYN without ACK that opens a connection of its own on the ports of a known entry meets the packet
// rules as a new connection's SYN does, through the stack hooks with rules that refuse new
// connections: the peer's SYN to this host's port 7000 and this host's SYN to the peer's port 8000;
// a bypass rule takes what comes to this host's port 7200 past the stateful stage.
// Each case builds an entry on one pair of ports with segments the rules let pass (a connection taken
// up in cold start, a handshake on other flags, a close the filter saw half of), then sends the SYN.
#include "driver/conn/tests/conn_fixture.h"

namespace conn_test {
namespace {

const char* kXml = R"(<?xml version="1.0"?>
<fset>
 <SystemSetting name="agentPort" value="4118"/>
 <SystemSetting name="firewallEnabled" value="true"/>
 <SystemSetting name="TIMEOUTCOLDSTART" value="600000"/>
 <SystemSetting name="TIMEOUTESTAB" value="600000"/>
 <InterfaceConfig interface="0" EnableTCPStatefulInspection="true" EnableTCPStatefulLogging="true"/>
 <PacketEngine>
  <PacketFilter type="1" id="11" protocol="6" frameType="2048" filterAction="2" packetDirection="1">
   <Flags tcpFlags="2"/><DestInfo ports="7000"/>
  </PacketFilter>
  <PacketFilter type="1" id="12" protocol="6" frameType="2048" filterAction="2" packetDirection="0">
   <Flags tcpFlags="2"/><DestInfo ports="8000"/>
  </PacketFilter>
  <PacketFilter type="1" id="13" protocol="6" frameType="2048" filterAction="4" packetDirection="1">
   <DestInfo ports="7200"/>
  </PacketFilter>
 </PacketEngine>
</fset>
)";

struct SynOpens : ConnFixture {
    std::string xml() const override { return kXml; }
};

struct step {
    const char* what;
    seg s;
    int verdict; // 0 pass, -1 drop
};

struct syn_case {
    const char* what;
    uint16_t lport, rport;
    std::vector<step> steps; // the last one is the SYN judged
    int state;               // the TCP state of the entry afterwards, -1 none
};

// The peer's server port 50000 talks to this host's 7000; this host's 40000 to the peer's 8000.
std::vector<syn_case> cases()
{
    return {
        {"picked up, both resets lost: the peer's SYN", 7000, 50000,
         {{"out ACK takes it up", {true, ACK, 9001, 7001}, 0},
          {"in data", {false, PSH | ACK, 7001, 9001, 10}, 0},
          {"in SYN of the same ports", {false, SYN, 123456, 0}, -1}},
         TCP_ESTD},
        {"picked up, both resets lost: this host's SYN", 40000, 8000,
         {{"out ACK takes it up", {true, ACK, 9001, 7001}, 0},
          {"in data", {false, PSH | ACK, 7001, 9001, 10}, 0},
          {"out SYN of a new ISN", {true, SYN, 123456, 0}, -1}},
         TCP_ESTD},
        {"the peer's FIN seen, the rest lost", 7000, 50001,
         {{"out ACK takes it up", {true, ACK, 9001, 7001}, 0},
          {"in FIN", {false, FIN | ACK, 7001, 9001}, 0},
          {"in SYN of the same ports", {false, SYN, 123456, 0}, -1}},
         TCP_FWAIT},
        {"both FINs seen, the last ACK lost (the host in TIME_WAIT)", 7000, 50002,
         {{"out ACK takes it up", {true, ACK, 9001, 7001}, 0},
          {"out FIN", {true, FIN | ACK, 9001, 7001}, 0},
          {"in FIN acking ours", {false, FIN | ACK, 7001, 9002}, 0},
          {"in SYN of the same ports", {false, SYN, 123456, 0}, -1}},
         TCP_LAST_ACK},
        // The stack threw the SYN+ACK away (a wrong checksum): the filter's entry is a guess.
        {"an entry guessed from the peer's SYN+ACK in cold start", 7000, 50003,
         {{"in SYN+ACK+PSH takes it up", {false, SYN | ACK | PSH, 7000, 9001}, 0},
          {"in SYN of the same ports", {false, SYN, 7000, 0}, -1}},
         TCP_ESTBLING_2},
        {"this host's SYN of a new ISN before the handshake's end", 40001, 8000,
         {{"in SYN", {false, SYN, 7000, 0}, 0},
          {"out SYN+ACK", {true, SYN | ACK, 9000, 7001}, 0},
          {"out SYN of a new ISN", {true, SYN, 123456, 0}, -1}},
         TCP_ESTBLING_2},
        // This host asked for the connection: the peer's SYN crossing its own is part of it.
        {"a simultaneous open rides", 7000, 50004,
         {{"out SYN", {true, SYN, 9000, 0}, 0},
          {"in SYN crossing it", {false, SYN, 7000, 0}, 0},
          {"out SYN+ACK", {true, SYN | ACK, 9000, 7001}, 0}},
         TCP_ESTBLING_2},
        // In the handshake only the SYN it is about rides: the one the entry saw, or the one this host's
        // SYN+ACK acknowledges when the filter met the handshake there (started, or an install ended
        // the entry before). A SYN of another number is another attempt, which the host takes as a
        // connection of its own once the one it answered is gone.
        {"this host's SYN+ACK met first: the peer's SYN of another number", 7000, 50005,
         {{"out SYN+ACK takes it up", {true, SYN | ACK, 9000, 7001}, 0},
          {"in SYN of another number", {false, SYN, 123456, 0}, -1}},
         TCP_ESTBLING_2},
        // ECE and CWR (an ECN set-up) change nothing: the rules read the SYN as a SYN.
        {"this host's SYN+ACK met first: the peer's ECN SYN of another number", 7000, 50011,
         {{"out SYN+ACK takes it up", {true, SYN | ACK, 9000, 7001}, 0},
          {"in SYN+ECE+CWR of another number", {false, SYN | 0xC0, 123456, 0}, -1}},
         TCP_ESTBLING_2},
        {"this host's SYN+ACK met first: the SYN it answers rides", 7000, 50006,
         {{"out SYN+ACK takes it up", {true, SYN | ACK, 9000, 7001}, 0},
          {"in SYN it acknowledges", {false, SYN, 7000, 0}, 0}},
         TCP_ESTBLING_2},
        // SYN with PSH is not what the rules refuse: it opens the handshake.
        {"the peer's SYN answered: a SYN of another number", 7000, 50007,
         {{"in SYN+PSH", {false, SYN | PSH, 7000, 0}, 0},
          {"out SYN+ACK", {true, SYN | ACK, 9000, 7001}, 0},
          {"in SYN of another number", {false, SYN, 123456, 0}, -1}},
         TCP_ESTBLING_2},
        {"the peer's SYN answered: its repeat rides", 7000, 50008,
         {{"in SYN+PSH", {false, SYN | PSH, 7000, 0}, 0},
          {"out SYN+ACK", {true, SYN | ACK, 9000, 7001}, 0},
          {"in SYN of the same number", {false, SYN, 7000, 0}, 0}},
         TCP_ESTBLING_2},
        {"the peer's SYN unanswered: a SYN of another number", 7000, 50009,
         {{"in SYN+PSH", {false, SYN | PSH, 7000, 0}, 0},
          {"in SYN of another number", {false, SYN, 123456, 0}, -1}},
         TCP_ESTBLING_1},
        // A SYN with FIN opens nothing (a listener throws it away): on an entry it is the entry's to
        // refuse, before any rule, a bypass rule's too.
        {"a SYN with FIN in a handshake", 7200, 50020,
         {{"out SYN+ACK takes it up", {true, SYN | ACK, 9000, 7001}, 0},
          {"in SYN+FIN of another number", {false, SYN | FIN, 123456, 0}, -1}},
         TCP_ESTBLING_2},
        {"a SYN with FIN past the handshake", 7200, 50021,
         {{"out ACK takes it up", {true, ACK, 9001, 7001}, 0},
          {"in data", {false, PSH | ACK, 7001, 9001, 10}, 0},
          {"in SYN+FIN", {false, SYN | FIN, 123456, 0}, -1}},
         TCP_ESTD},
        {"a simultaneous open: the peer's SYN of another number after its first", 7000, 50010,
         {{"out SYN", {true, SYN, 9000, 0}, 0},
          {"in SYN crossing it", {false, SYN, 7000, 0}, 0},
          {"in SYN of another number", {false, SYN, 123456, 0}, -1},
          {"in SYN crossing it again", {false, SYN, 7000, 0}, 0}},
         TCP_ESTBLING_1},
    };
}

TEST_F(SynOpens, OnlyTheRulesLetItOpen)
{
    for (const syn_case& c : cases()) {
        SCOPED_TRACE(c.what);
        for (const step& st : c.steps) {
            SCOPED_TRACE(st.what);
            seg s = st.s;
            s.lport = c.lport;
            s.rport = c.rport;
            EXPECT_EQ(send(s), st.verdict);
        }
        EXPECT_EQ(state_of(tcp_key(c.lport, c.rport)), c.state);
    }
}

// A refused SYN leaves the connection the host may still hold as it was: its segments go on.
TEST_F(SynOpens, TheOldConnectionGoesOnAfterARefusedSyn)
{
    auto go = [](bool out, uint8_t flags, uint32_t seq, uint32_t ack, uint16_t len = 0) {
        seg s{out, flags, seq, ack, len};
        s.lport = 7000;
        s.rport = 50000;
        return send(s);
    };
    EXPECT_EQ(go(true, ACK, 9001, 7001), 0);
    EXPECT_EQ(go(false, SYN, 123456, 0), -1);
    EXPECT_EQ(go(false, PSH | ACK, 7001, 9001, 10), 0);
    EXPECT_EQ(go(true, PSH | ACK, 9001, 7011, 10), 0);
    EXPECT_EQ(state_of(tcp_key(7000, 50000)), int(TCP_ESTD));
}

// A SYN the rules pass on a connection past its handshake: the stack that holds the connection answers
// it with a challenge ACK and takes nothing of it, so a reset at the SYN's end, outside the window the
// host keeps, leaves the entry as it leaves the host's connection.
TEST_F(SynOpens, ASynTheStackTakesNothingOfMovesNothing)
{
    auto go = [](bool out, uint8_t flags, uint32_t seq, uint32_t ack) {
        seg s{out, flags, seq, ack};
        s.lport = 7100;
        s.rport = 50010;
        return send(s);
    };
    const uint32_t far = 7001 + 0x40000000;
    EXPECT_EQ(go(true, ACK, 9001, 7001), 0);
    EXPECT_EQ(go(false, SYN, far, 0), 0);
    EXPECT_EQ(go(true, ACK, 9001, 7001), 0); // the challenge ACK
    EXPECT_EQ(go(false, RST, far + 1, 0), 0);
    EXPECT_EQ(state_of(tcp_key(7100, 50010)), int(TCP_ESTD));
    EXPECT_EQ(go(false, RST, 7001, 0), 0);
    EXPECT_EQ(state_of(tcp_key(7100, 50010)), -1);
}

} // namespace
} // namespace conn_test

// Connections the filter meets in the middle of their stream, through the stack hooks with the real
// rule engine: after an install cleared the connection table (and in the cold start after it), or
// whenever a connection's entry is gone. A connection whose ports name a connection type would have
// been inspected from its handshake; met in the middle it cannot be (the engine would start inside a
// request, a pattern cut by the install would pass in two halves, a TLS session has no handshake to
// derive keys from), so its take-up is refused, from either side, as a segment without a connection
// is refused outside cold start. A connection whose ports need no inspection is taken up in cold
// start as before.
#include "driver/conn/tests/conn_fixture.h"
#include "driver/core/core_config.h"

namespace conn_test {
namespace {

// 7501: connections the peer opens, scanned for "ATTACK" from the opener. 80: connections this host
// opens, scanned for "ATTACK" in the server's answer. 443: TLS the peer opens, with an SSL key id.
// UDP 5353: datagrams to this host (admitted by a packet rule), scanned for "ATTACK". 9999: no
// connection type.
// TIMEOUTCOLDSTART stays at its default (20 s).
const char* kXml = R"(<?xml version="1.0"?>
<fset>
 <SystemSetting name="agentPort" value="4118"/>
 <SystemSetting name="firewallEnabled" value="true"/>
 <SystemSetting name="TIMEOUTESTAB" value="600000"/>
 <InterfaceConfig interface="0" EnableTCPStatefulInspection="true" EnableTCPStatefulLogging="true"
   EnableUDPStatefulInspection="true"/>
 <conType ctype="21" tcp="1" port="7501" inbound="1" name="in-tcp"/>
 <conType ctype="22" tcp="1" port="80" inbound="0" name="out-http"/>
 <conType ctype="23" tcp="1" port="443" inbound="1" name="tls"/>
 <conType ctype="24" udp="1" port="5353" inbound="1" name="in-udp"/>
 <sslConfig id="7" specificIP="198.18.0.1" port="443"/>
 <filter id="3901" ctype="21" name="attack-in" log="drop">
  <fwd pat="ATTACK">drop "attack-in"</fwd>
 </filter>
 <filter id="3902" ctype="22" name="attack-out" log="drop">
  <bwd pat="ATTACK">drop "attack-out"</bwd>
 </filter>
 <filter id="3903" ctype="23" name="attack-tls" log="drop">
  <fwd pat="ATTACK">drop "attack-tls"</fwd>
 </filter>
 <filter id="3904" ctype="24" name="attack-udp" log="drop">
  <fwd pat="ATTACK">drop "attack-udp"</fwd>
 </filter>
 <PacketEngine>
  <PacketFilter type="1" id="9" protocol="17" frameType="2048" priority="4" filterAction="3" packetDirection="1">
   <DestInfo ports="5353"/>
  </PacketFilter>
 </PacketEngine>
</fset>
)";

struct MidStream : ConnFixture {
    std::string xml() const override { return kXml; }

    // The same image again, as the agent's next policy push: the connection table is cleared and
    // the cold start of the new configuration begins.
    void reinstall()
    {
        advance_ms(2000); // an object is not reused within a second of its install
        ASSERT_EQ(qva_set_filter_config(&dom()->config, image.data(), image.size(), QVA_COPY_KERNEL, 0), 0);
    }
    // The same image again over a table that has forgotten its connections, as after a restart (an
    // install alone keeps the entries of connections it does not inspect).
    void reinstall_forgotten()
    {
        reinstall();
        conntrack_invalidate_all(dom());
    }
    static bool in_coldstart() { return qva_is_in_coldstart(&dom()->config); }
    // The configuration with one more packet rule: one that denies this host's packets of `protocol`
    // from local port `port`.
    static std::vector<uint8_t> denying_from(int protocol, int port)
    {
        std::string xml = kXml;
        xml.insert(xml.find(" </PacketEngine>"),
                   "  <PacketFilter type=\"1\" id=\"10\" protocol=\"" + std::to_string(protocol) +
                       "\" frameType=\"2048\" filterAction=\"2\" packetDirection=\"2\" disableLog=\"true\">\n"
                       "   <SourceInfo ports=\"" + std::to_string(port) + "\"/>\n  </PacketFilter>\n");
        return qvc_compile(xml);
    }
    // That image as the next install, out of its cold start.
    static void install(const std::vector<uint8_t>& img)
    {
        advance_ms(2000);
        ASSERT_EQ(qva_set_filter_config(&dom()->config, img.data(), img.size(), QVA_COPY_KERNEL, 0), 0);
        end_coldstart();
    }

    // A segment with that payload: 0 pass, -1 drop.
    static int data(bool out, uint8_t flags, uint32_t seq, uint32_t ack, const std::string& payload, uint16_t lport,
                    uint16_t rport)
    {
        return hook(out, tcp_data_frame(out, flags, seq, ack, payload, lport, rport));
    }

    // A UDP datagram between this host's lport and the peer's rport: 0 pass, -1 drop. A nonzero
    // checksum is written as it is (a wrong one makes a datagram the host's stack throws away).
    static int datagram(bool out, uint16_t lport, uint16_t rport, const std::string& payload, uint16_t sum = 0)
    {
        bytes u(8 + payload.size());
        qv::store_be16(u.data(), out ? lport : rport);
        qv::store_be16(u.data() + 2, out ? rport : lport);
        qv::store_be16(u.data() + 4, uint16_t(u.size()));
        qv::store_be16(u.data() + 6, sum);
        std::memcpy(u.data() + 8, payload.data(), payload.size());
        return hook(out, ipv4_frame(out, 17, u));
    }

    // An open connection: its ports and the next sequence number of each side.
    struct ends {
        uint16_t lport, rport;
        uint32_t lnext, rnext;
    };
    // The peer opens lport (ISN 5000, ours 9000), sends "hello\n" and gets it back.
    static ends peer_opens(uint16_t lport, uint16_t rport)
    {
        EXPECT_EQ(data(false, SYN, 5000, 0, "", lport, rport), 0);
        EXPECT_EQ(data(true, SYN | ACK, 9000, 5001, "", lport, rport), 0);
        EXPECT_EQ(data(false, ACK, 5001, 9001, "", lport, rport), 0);
        EXPECT_EQ(data(false, PSH | ACK, 5001, 9001, "hello\n", lport, rport), 0);
        EXPECT_EQ(data(true, PSH | ACK, 9001, 5007, "hello\n", lport, rport), 0);
        EXPECT_EQ(state_of(tcp_key(lport, rport)), int(TCP_ESTD));
        return {lport, rport, 9007, 5007};
    }
    // This host opens a connection to the peer's port 80 (ISN 1000, the server's 7000), sends a
    // request and gets "hello\n".
    static ends we_open(uint16_t lport)
    {
        EXPECT_EQ(data(true, SYN, 1000, 0, "", lport, 80), 0);
        EXPECT_EQ(data(false, SYN | ACK, 7000, 1001, "", lport, 80), 0);
        EXPECT_EQ(data(true, ACK, 1001, 7001, "", lport, 80), 0);
        EXPECT_EQ(data(true, PSH | ACK, 1001, 7001, "GET /\n", lport, 80), 0);
        EXPECT_EQ(data(false, PSH | ACK, 7001, 1007, "hello\n", lport, 80), 0);
        EXPECT_EQ(state_of(tcp_key(lport, 80)), int(TCP_ESTD));
        return {lport, 80, 1007, 7007};
    }
    // The next segment of one side of the connection.
    static int next(const ends& e, bool out, uint8_t flags, const std::string& payload)
    {
        return out ? data(true, flags, e.lnext, e.rnext, payload, e.lport, e.rport)
                   : data(false, flags, e.rnext, e.lnext, payload, e.lport, e.rport);
    }
};

// What the payload rules do on connections seen from their handshake: the baseline of the tests below.
TEST_F(MidStream, HandshakeConnectionsAreInspected)
{
    end_coldstart();
    EXPECT_EQ(next(peer_opens(7501, 50000), false, PSH | ACK, "ATTACK\n"), -1);
    EXPECT_EQ(next(we_open(40000), false, PSH | ACK, "ATTACK\n"), -1);
}

// A connection open before an install and a table that forgot it, then the first segment the filter
// meets of it, from either side, in the cold start after the install or after it. Where the ports name a
// connection type the take-up is refused (status 100, a FIN's too), no
// entry is made, and the peer's attack that follows does not pass either. Where they name none, a
// data segment is taken up in cold start, from the peer, and at any time from this host.
TEST_F(MidStream, MetInTheMiddleAfterAnInstall)
{
    const std::string tls_record("\x17\x03\x01\x00\x05" "ATTAC", 10);
    struct {
        const char* what;
        uint16_t port; // 80: opened by this host, else by the peer
        bool coldstart;
        bool out;
        uint8_t flags;
        std::string payload;
        int verdict;
        std::vector<int> logged;
    } rows[] = {
        {"the peer's attack in cold start", 7501, true, false, PSH | ACK, "ATTACK\n", -1, {100}},
        {"our answer in cold start", 7501, true, true, PSH | ACK, "more\n", -1, {100}},
        {"our answer after cold start", 7501, false, true, PSH | ACK, "more\n", -1, {100}},
        {"our bare ACK", 7501, true, true, ACK, "", -1, {100}},
        {"the peer's FIN", 7501, true, false, FIN | ACK, "", -1, {100}},
        {"the server's attack in cold start (its side met first)", 80, true, false, PSH | ACK, "ATTACK\n", -1, {100}},
        {"our request after cold start", 80, false, true, PSH | ACK, "GET /2\n", -1, {100}},
        {"our bare ACK after cold start", 80, false, true, ACK, "", -1, {100}},
        {"a TLS record in cold start", 443, true, false, PSH | ACK, tls_record, -1, {100}},
        {"no type: the peer's data in cold start", 9999, true, false, PSH | ACK, "ATTACK\n", 0, {}},
        {"no type: our data after cold start", 9999, false, true, PSH | ACK, "ok\n", 0, {}},
        {"no type: the peer's bare ACK in cold start", 9999, true, false, ACK, "", -1, {100}},
        {"no type: the peer's data after cold start", 9999, false, false, PSH | ACK, "ok\n", -1, {100}},
    };
    uint16_t n = 0;
    for (const auto& r : rows) {
        SCOPED_TRACE(r.what);
        ++n;
        ends e = r.port == 80 ? we_open(uint16_t(40000 + n)) : peer_opens(r.port, uint16_t(50000 + n));
        reinstall_forgotten();
        ASSERT_TRUE(in_coldstart());
        if (!r.coldstart)
            end_coldstart();
        statuses();
        EXPECT_EQ(next(e, r.out, r.flags, r.payload), r.verdict);
        EXPECT_EQ(statuses(), r.logged);
        bool taken_up = r.verdict == 0;
        EXPECT_EQ(state_of(tcp_key(e.lport, e.rport)), taken_up ? int(TCP_ESTD) : -1);
        if (r.port == 9999)
            continue;
        EXPECT_EQ(next(e, false, PSH | ACK, "ATTACK\n"), -1) << "the attack after it";
        EXPECT_EQ(state_of(tcp_key(e.lport, e.rport)), -1);
    }
}

// The close of a connection open before an install that the filter forgot: the host's stack takes it, so the filter must
// pass it and follow it (a session the agent ended stayed open at its client when the FIN was
// dropped for want of an entry). This host's FIN or RST passes whenever it comes; the peer's in the
// cold start, as its data would be taken up then. A FIN takes the connection up where its ports name
// no connection type, and the rest of the close runs on that entry to its end; a reset passes without
// one. After the cold start the peer's FIN or RST is refused as its data is (status 101).
TEST_F(MidStream, ACloseAfterAnInstallIsTheHostsClose)
{
    struct step {
        bool out;
        uint8_t flags;
        int verdict;
        int state; // of the entry afterwards; -1 none
    };
    struct {
        const char* what;
        bool coldstart;
        std::vector<step> steps;
        std::vector<int> logged;
    } rows[] = {
        {"our FIN, after cold start", false,
         {{true, FIN | ACK, 0, TCP_FWAIT}, {false, FIN | ACK, 0, TCP_LAST_ACK}, {true, ACK, 0, -1}}, {}},
        {"our RST, after cold start", false, {{true, RST | ACK, 0, -1}, {false, PSH | ACK, -1, -1}}, {100}},
        {"the peer's FIN in cold start", true,
         {{false, FIN | ACK, 0, TCP_FWAIT}, {true, FIN | ACK, 0, TCP_LAST_ACK}, {false, ACK, 0, -1}}, {}},
        {"the peer's RST in cold start", true, {{false, RST | ACK, 0, -1}}, {}},
        {"the peer's FIN after cold start", false, {{false, FIN | ACK, -1, -1}}, {101}},
        {"the peer's RST after cold start", false, {{false, RST | ACK, -1, -1}}, {101}},
    };
    uint16_t n = 0;
    for (const auto& r : rows) {
        SCOPED_TRACE(r.what);
        ends e = peer_opens(9999, uint16_t(52000 + n++));
        reinstall_forgotten();
        if (!r.coldstart)
            end_coldstart();
        statuses();
        for (const step& st : r.steps) {
            uint32_t& mine = st.out ? e.lnext : e.rnext;
            EXPECT_EQ(next(e, st.out, st.flags, ""), st.verdict) << int(st.flags) << (st.out ? " out" : " in");
            EXPECT_EQ(state_of(tcp_key(e.lport, e.rport)), st.state) << int(st.flags) << (st.out ? " out" : " in");
            if (st.flags & FIN)
                mine++;
        }
        EXPECT_EQ(statuses(), r.logged);
    }
    // Where the ports name a connection type the install cut the connection: its close is refused
    // as its data is, whoever sends it.
    ends e = peer_opens(7501, 52100);
    reinstall();
    statuses();
    EXPECT_EQ(next(e, true, FIN | ACK, ""), -1);
    EXPECT_EQ(state_of(tcp_key(e.lport, e.rport)), -1);
    EXPECT_EQ(statuses(), std::vector<int>{100});
}

// A SYN or SYN+ACK with one more flag (PSH: a stack takes it as the plain one) opens the connection
// from its start, and is judged by the connection types as the plain one is: the peer's SYN+PSH in
// cold start, this host's SYN+PSH at any time, the server's SYN+ACK+PSH after an install cleared
// this host's SYN. Each connection is inspected to its end.
TEST_F(MidStream, SynWithMoreFlagsOpensAnInspectedConnection)
{
    reinstall();
    ASSERT_TRUE(in_coldstart());
    ASSERT_EQ(data(false, SYN | PSH, 5000, 0, "", 7501, 50000), 0);
    ASSERT_EQ(data(true, SYN | ACK, 9000, 5001, "", 7501, 50000), 0);
    ASSERT_EQ(data(false, ACK, 5001, 9001, "", 7501, 50000), 0);
    EXPECT_EQ(data(false, PSH | ACK, 5001, 9001, "hello\n", 7501, 50000), 0);
    EXPECT_EQ(data(false, PSH | ACK, 5007, 9001, "ATTACK\n", 7501, 50000), -1);

    end_coldstart();
    ASSERT_EQ(data(true, SYN | PSH, 1000, 0, "", 40000, 80), 0);
    ASSERT_EQ(data(false, SYN | ACK, 7000, 1001, "", 40000, 80), 0);
    ASSERT_EQ(data(true, ACK, 1001, 7001, "", 40000, 80), 0);
    EXPECT_EQ(data(false, PSH | ACK, 7001, 1001, "hello\n", 40000, 80), 0);
    EXPECT_EQ(data(false, PSH | ACK, 7007, 1001, "ATTACK\n", 40000, 80), -1);

    ASSERT_EQ(data(true, SYN, 1000, 0, "", 40001, 80), 0);
    reinstall();
    ASSERT_TRUE(in_coldstart());
    ASSERT_EQ(data(false, SYN | ACK | PSH, 7000, 1001, "", 40001, 80), 0);
    ASSERT_EQ(data(true, ACK, 1001, 7001, "", 40001, 80), 0);
    EXPECT_EQ(data(false, PSH | ACK, 7001, 1001, "hello\n", 40001, 80), 0);
    EXPECT_EQ(data(false, PSH | ACK, 7007, 1001, "ATTACK\n", 40001, 80), -1);
}

// With TCP stateful inspection off the interface tracks only what its connection types inspect: a
// segment met in the middle that carries payload on such ports is refused; one without payload
// passes without an entry, as before; other ports pass as before.
TEST_F(MidStream, InspectionOffRefusesPayloadMetInTheMiddle)
{
    ends e = peer_opens(7501, 50000);
    reinstall();
    ifcfg()->tcp_stateful = 0;
    statuses();
    EXPECT_EQ(next(e, false, PSH | ACK, "ATTACK\n"), -1);
    EXPECT_EQ(next(e, true, PSH | ACK, "more\n"), -1);
    EXPECT_EQ(statuses(), (std::vector<int>{100, 100}));
    EXPECT_EQ(next(e, false, ACK, ""), 0);
    EXPECT_EQ(next(e, true, ACK, ""), 0);
    EXPECT_EQ(state_of(tcp_key(e.lport, e.rport)), -1);
    EXPECT_EQ(data(false, PSH | ACK, 5007, 9007, "ATTACK\n", 41000, 9999), 0);
    EXPECT_EQ(state_of(tcp_key(41000, 9999)), -1);
    EXPECT_EQ(statuses(), std::vector<int>{});
}

// UDP has no handshake: the first datagram the filter meets of a flow may be the answering side's
// (the flow's entry timed out, or the filter started in between). The flow is judged by the types of
// the side that opened it all the same, so the peer's next datagram is scanned.
TEST_F(MidStream, UdpAnswerMetFirstIsJudgedByTheOpenersTypes)
{
    EXPECT_EQ(datagram(false, 5353, 33333, "query"), 0);
    EXPECT_EQ(datagram(false, 5353, 33333, "ATTACK"), -1);
    EXPECT_EQ(datagram(true, 5353, 33334, "answer"), 0);
    EXPECT_EQ(datagram(false, 5353, 33334, "ATTACK"), -1);
}

// UDP entries outlive an install (TCP ones of connections it does not inspect do too). A flow whose ports the new configuration names
// in a connection type is scanned from the install on, though the old one named none.
TEST_F(MidStream, UdpFlowGetsTheTypesOfANewConfiguration)
{
    std::string elsewhere = kXml;
    elsewhere.replace(elsewhere.find("udp=\"1\" port=\"5353\""), 19, "udp=\"1\" port=\"5354\"");
    std::vector<uint8_t> plain = qvc_compile(elsewhere);
    ASSERT_FALSE(plain.empty());
    advance_ms(2000);
    ASSERT_EQ(qva_set_filter_config(&dom()->config, plain.data(), plain.size(), QVA_COPY_KERNEL, 0), 0);
    EXPECT_EQ(datagram(false, 5353, 33335, "ATTACK"), 0);
    EXPECT_EQ(datagram(true, 5353, 33335, "answer"), 0);
    reinstall();
    EXPECT_EQ(datagram(false, 5353, 33335, "ATTACK"), -1);
}

// A connection that stays idle across an install and past its cold start keeps its entry where the
// install does not inspect it, so that its close, whoever sends it, reaches the host as on any
// connection (the peer's close found no entry and was refused, and the host's socket stayed open),
// and its data runs on. The peer's segments meet the new rules first, and a segment of its opener
// that passes them admits the connection again. An inspected connection is cut by the install.
TEST_F(MidStream, AnIdleConnectionOutlivesAnInstall)
{
    struct step {
        bool out;
        uint8_t flags;
        std::string payload;
        int verdict;
        int state; // of the entry afterwards; -1 none
    };
    struct {
        const char* what;
        uint16_t port;
        std::vector<step> steps;
        std::vector<int> logged;
    } rows[] = {
        {"the peer's FIN",
         9999,
         {{false, FIN | ACK, "", 0, TCP_FWAIT}, {true, FIN | ACK, "", 0, TCP_LAST_ACK}, {false, ACK, "", 0, -1}},
         {}},
        {"the peer's RST", 9999, {{false, RST | ACK, "", 0, -1}}, {}},
        {"our FIN", 9999, {{true, FIN | ACK, "", 0, TCP_FWAIT}, {false, FIN | ACK, "", 0, TCP_LAST_ACK}}, {}},
        {"the peer's data and our answer", 9999,
         {{false, PSH | ACK, "more\n", 0, TCP_ESTD}, {true, PSH | ACK, "ok\n", 0, TCP_ESTD}}, {}},
        {"an inspected connection's FIN", 7501, {{false, FIN | ACK, "", -1, -1}}, {101}},
    };
    uint16_t n = 0;
    for (const auto& r : rows) {
        SCOPED_TRACE(r.what);
        ends e = peer_opens(r.port, uint16_t(53000 + n++));
        reinstall();
        end_coldstart();
        statuses();
        for (const step& st : r.steps) {
            uint32_t& mine = st.out ? e.lnext : e.rnext;
            EXPECT_EQ(next(e, st.out, st.flags, st.payload), st.verdict) << int(st.flags) << (st.out ? " out" : " in");
            EXPECT_EQ(state_of(tcp_key(e.lport, e.rport)), st.state) << int(st.flags) << (st.out ? " out" : " in");
            mine += uint32_t(st.payload.size()) + ((st.flags & FIN) ? 1 : 0);
        }
        EXPECT_EQ(statuses(), r.logged);
    }
}

// A kept entry's opener sends a segment or datagram that passes the new rules but that the entry
// refuses: a segment of none of the flags or SYN with FIN, a datagram of a wrong checksum on an
// inspected flow (the host's stack throws it away). It admits nothing, so this host's answers still
// meet the new rules, which deny everything from its port. One the entry passes admits it again, and
// the answers ride on it.
TEST_F(MidStream, WhatTheEntryRefusesAdmitsNothing)
{
    std::vector<uint8_t> deny_tcp = denying_from(6, 9999), deny_udp = denying_from(17, 5353);
    ASSERT_FALSE(deny_tcp.empty());
    ASSERT_FALSE(deny_udp.empty());
    struct {
        const char* what;
        bool tcp;
        uint8_t flags;
        uint16_t sum;
        int verdict; // the opener's; this host's answer gets the same
    } rows[] = {
        {"a segment of none of the flags", true, 0, 0, -1},
        {"SYN with FIN", true, SYN | FIN | ACK, 0, -1},
        {"data", true, PSH | ACK, 0, 0},
        {"a datagram of a wrong checksum", false, 0, 0x1234, -1},
        {"a datagram without checksum", false, 0, 0, 0},
    };
    uint16_t n = 0;
    for (const auto& r : rows) {
        SCOPED_TRACE(r.what);
        reinstall();
        end_coldstart();
        uint16_t peer = uint16_t(55000 + n++);
        if (r.tcp) {
            ends e = peer_opens(9999, peer);
            install(deny_tcp);
            EXPECT_EQ(next(e, false, r.flags, r.verdict ? "" : "more\n"), r.verdict);
            e.rnext += r.verdict ? 0 : 5;
            EXPECT_EQ(next(e, true, PSH | ACK, "ok\n"), r.verdict);
            EXPECT_EQ(state_of(tcp_key(e.lport, e.rport)), int(TCP_ESTD));
        } else {
            // Empty: an inspected flow that carried data is cut by the install (below).
            EXPECT_EQ(datagram(false, 5353, peer, ""), 0);
            EXPECT_EQ(datagram(true, 5353, peer, ""), 0);
            install(deny_udp);
            EXPECT_EQ(datagram(false, 5353, peer, "again", r.sum), r.verdict);
            EXPECT_EQ(datagram(true, 5353, peer, "answer"), r.verdict);
        }
    }
}

// An install between the halves of a word on an inspected UDP flow: the new rules would start the
// flow's scan afresh and pass the second half, so the flow is cut, both ways, for the UDP time-out;
// then it starts again as a new flow. One that carried nothing goes on.
TEST_F(MidStream, AnInstallCutsAnInspectedUdpFlowThatCarriedData)
{
    reinstall();
    end_coldstart();
    EXPECT_EQ(datagram(false, 5353, 56001, "ATT"), 0);
    EXPECT_EQ(datagram(true, 5353, 56001, "ok"), 0);
    EXPECT_EQ(datagram(false, 5353, 56002, ""), 0);
    reinstall();
    end_coldstart();
    EXPECT_EQ(datagram(false, 5353, 56001, "ACK"), -1) << "the second half after the install";
    EXPECT_EQ(datagram(true, 5353, 56001, "ok"), -1);
    EXPECT_EQ(datagram(false, 5353, 56002, "hello"), 0) << "a flow that carried nothing";
    advance_ms(10000 + 1500);
    EXPECT_EQ(datagram(false, 5353, 56001, "ACK"), 0) << "the flow again after the time-out";
    EXPECT_EQ(datagram(true, 5353, 56001, "ok"), 0);
    EXPECT_EQ(datagram(false, 5353, 56001, "ATTACK"), -1) << "scanned as a new flow";
}

// An entry the install kept meets the connection types of the new configuration at its next segment:
// where its ports name one now, the connection cannot be inspected from the middle, and it is cut
// as a connection met in the middle is (status 100), from either side.
TEST_F(MidStream, AKeptConnectionGetsTheTypesOfANewConfiguration)
{
    std::string elsewhere = kXml;
    elsewhere.replace(elsewhere.find("port=\"7501\""), 11, "port=\"7502\"");
    std::vector<uint8_t> plain = qvc_compile(elsewhere);
    ASSERT_FALSE(plain.empty());
    for (bool out : {false, true}) {
        SCOPED_TRACE(out ? "our segment first" : "the peer's segment first");
        advance_ms(2000);
        ASSERT_EQ(qva_set_filter_config(&dom()->config, plain.data(), plain.size(), QVA_COPY_KERNEL, 0), 0);
        end_coldstart();
        ends e = peer_opens(7501, out ? 54001 : 54000);
        EXPECT_EQ(next(e, false, PSH | ACK, "ATTACK\n"), 0) << "no type under the first configuration";
        e.rnext += 7;
        reinstall();
        end_coldstart();
        statuses();
        EXPECT_EQ(next(e, out, PSH | ACK, out ? "ok\n" : "ATTACK\n"), -1);
        EXPECT_EQ(state_of(tcp_key(e.lport, e.rport)), -1);
        EXPECT_EQ(statuses(), std::vector<int>{100});
        EXPECT_EQ(next(e, false, PSH | ACK, "ATTACK\n"), -1) << "the attack after it";
    }
}

} // namespace
} // namespace conn_test

// Real TCP conversations, caught by tcpdump between two namespaces (captures/make_captures.sh), replayed
// frame by frame through the stack hooks on the manual clock (paced by the capture's own times): each
// frame's verdict, the entry's TCP state after it and the statuses logged match the rows below, which
// are the rows of the hand-built segment tables. tshark checks the fixtures first: good checksums, the
// flags each row assumes, and a simultaneous close whose FINs really cross.
#include <cstdio>
#include <fstream>
#include <sstream>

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

struct frame {
    uint64_t us;
    bytes data;
};

std::string Capture(const char* name)
{
    return std::string(QV_CAPTURES) + "/" + name + ".pcap";
}

// A classic pcap file (microsecond times, Ethernet frames, this machine's byte order, as tcpdump and
// scapy write it); the connection table's headers clash with libpcap's, so it is read here.
std::vector<frame> ReadCapture(const std::string& path)
{
    std::vector<frame> frames;
    std::ifstream in(path, std::ios::binary);
    bytes file((std::istreambuf_iterator<char>(in)), {});
    auto u32 = [&](size_t at) {
        uint32_t v;
        std::memcpy(&v, file.data() + at, 4);
        return v;
    };
    EXPECT_GE(file.size(), 24u) << path;
    if (file.size() < 24)
        return frames;
    EXPECT_EQ(u32(0), 0xa1b2c3d4u) << path;
    EXPECT_EQ(u32(20), 1u) << "link type of " << path;
    for (size_t at = 24; at + 16 <= file.size();) {
        uint32_t len = u32(at + 8);
        if (at + 16 + len > file.size())
            break;
        frames.push_back({uint64_t(u32(at)) * 1000000 + u32(at + 4),
                          bytes(file.begin() + std::ptrdiff_t(at + 16), file.begin() + std::ptrdiff_t(at + 16 + len))});
        at += 16 + len;
    }
    return frames;
}

// tshark's view of each frame: "checksum-status flags src seq ack" with raw numbers.
std::vector<std::string> TsharkFrames(const std::string& path)
{
    std::string cmd = "tshark -r '" + path +
                      "' -o tcp.check_checksum:TRUE -T fields -E separator=' ' -e tcp.checksum.status"
                      " -e tcp.flags.str -e ip.src -e tcp.seq_raw -e tcp.ack_raw 2>/dev/null";
    std::vector<std::string> lines;
    FILE* f = popen(cmd.c_str(), "r");
    if (!f)
        return lines;
    char buf[512];
    while (fgets(buf, sizeof buf, f)) {
        std::string line(buf);
        while (!line.empty() && line.back() == '\n')
            line.pop_back();
        lines.push_back(line);
    }
    pclose(f);
    return lines;
}

// tshark's flag text (e.g. "·······AP···") reduced to the flags of our rows.
uint8_t FlagsOf(const std::string& text)
{
    uint8_t flags = 0;
    for (char c : text) {
        if (c == 'F') flags |= FIN;
        if (c == 'S') flags |= SYN;
        if (c == 'R') flags |= RST;
        if (c == 'P') flags |= PSH;
        if (c == 'A') flags |= ACK;
    }
    return flags;
}

struct row {
    uint8_t flags;  // the frame's flags, as tshark reads them
    bool out;       // from this host (198.18.0.1)
    int verdict;
    int state;
    std::vector<int> logged;
};

struct CaptureReplay : ConnFixture {
    std::string xml() const override { return kXml; }

    // Replays frames [first, end) and checks them against `rows` (one per frame).
    void Replay(const char* name, size_t first, const std::vector<row>& rows)
    {
        std::string path = Capture(name);
        std::vector<frame> frames = ReadCapture(path);
        std::vector<std::string> seen = TsharkFrames(path);
        ASSERT_EQ(frames.size(), seen.size()) << "tshark reads " << path;
        ASSERT_EQ(frames.size() - first, rows.size()) << path;
        uint16_t lport = 0;
        for (size_t i = 0; i < frames.size(); i++) {
            const uint8_t* ip = frames[i].data.data() + 14;
            bool out = std::memcmp(ip + 12, kLocal, 4) == 0;
            if (out)
                lport = qv::load_be16(ip + 20);
        }
        statuses();
        for (size_t i = first; i < frames.size(); i++) {
            const row& r = rows[i - first];
            SCOPED_TRACE(std::string(name) + " frame " + std::to_string(i + 1) + ": " + seen[i]);
            std::istringstream fields(seen[i]);
            std::string checksum, flags, src;
            fields >> checksum >> flags >> src;
            EXPECT_EQ(checksum, "1");  // good
            EXPECT_EQ(FlagsOf(flags), r.flags);
            EXPECT_EQ(src == "198.18.0.1", r.out);
            if (i > first)
                advance_ms((frames[i].us - frames[i - 1].us) / 1000);
            EXPECT_EQ(hook(r.out, frames[i].data), r.verdict);
            EXPECT_EQ(state_of(tcp_key(lport, 80)), r.state);
            EXPECT_EQ(statuses(), r.logged);
        }
    }
};

constexpr int kNone = -1;
const uint8_t PA = PSH | ACK, FA = FIN | ACK, SA = SYN | ACK, RA = RST | ACK;

TEST_F(CaptureReplay, NormalOpenAndClose)
{
    end_coldstart();
    Replay("normal", 0,
           {
               {SYN, true, 0, TCP_ESTBLING_1, {}},
               {SA, false, 0, TCP_ESTBLING_2, {}},
               {ACK, true, 0, TCP_ESTD, {}},
               {PA, true, 0, TCP_ESTD, {}},
               {ACK, false, 0, TCP_ESTD, {}},
               {PA, false, 0, TCP_ESTD, {}},
               {ACK, true, 0, TCP_ESTD, {}},
               {FA, true, 0, TCP_FWAIT, {}},
               {FA, false, 0, TCP_LAST_ACK, {}},
               {ACK, true, 0, kNone, {}},
           });
    std::vector<listed> l;
    ASSERT_GT(list_conns(&l), 0);
    ASSERT_EQ(l.size(), 1u);
    EXPECT_EQ(l[0].state, TCP_CLSD);
    EXPECT_EQ(l[0].list, CONN_LIST_DEAD);
}

TEST_F(CaptureReplay, PeerResets)
{
    end_coldstart();
    Replay("reset", 0,
           {
               {SYN, true, 0, TCP_ESTBLING_1, {}},
               {SA, false, 0, TCP_ESTBLING_2, {}},
               {ACK, true, 0, TCP_ESTD, {}},
               {PA, true, 0, TCP_ESTD, {}},
               {ACK, false, 0, TCP_ESTD, {}},
               {RA, false, 0, kNone, {}},
           });
}

// Our FIN leaves first and is sent again while the peer's FIN, which does not acknowledge it, is on
// its way; the peer's acknowledgements of the retransmissions come after the entry closed.
TEST_F(CaptureReplay, SimultaneousClose)
{
    std::vector<std::string> seen = TsharkFrames(Capture("simultaneous"));
    uint64_t ourFinSeq = 0, peerFinAck = 0;
    for (const std::string& line : seen) {
        std::istringstream fields(line);
        std::string checksum, flags, src;
        uint64_t seq = 0, ack = 0;
        fields >> checksum >> flags >> src >> seq >> ack;
        if (FlagsOf(flags) & FIN) {
            if (src == "198.18.0.1" && !ourFinSeq)
                ourFinSeq = seq;
            if (src == "198.18.0.2")
                peerFinAck = ack;
        }
    }
    ASSERT_NE(ourFinSeq, 0u);
    EXPECT_EQ(peerFinAck, ourFinSeq);  // the peer's FIN has not seen ours: they cross

    end_coldstart();
    Replay("simultaneous", 0,
           {
               {SYN, true, 0, TCP_ESTBLING_1, {}},
               {SA, false, 0, TCP_ESTBLING_2, {}},
               {ACK, true, 0, TCP_ESTD, {}},
               {PA, true, 0, TCP_ESTD, {}},
               {ACK, false, 0, TCP_ESTD, {}},
               {FA, true, 0, TCP_FWAIT, {}},
               {FA, true, 0, TCP_FWAIT, {}},
               {FA, true, 0, TCP_FWAIT, {}},
               {FA, true, 0, TCP_FWAIT, {}},
               {FA, false, 0, TCP_LAST_ACK, {}},
               {ACK, true, 0, TCP_LAST_ACK, {}},
               {ACK, false, 0, kNone, {}},
               {ACK, false, -1, kNone, {100}},
               {ACK, false, -1, kNone, {100}},
               {ACK, false, -1, kNone, {100}},
           });
}

// The conversation seen from the peer's data on: picked up in cold start, refused after it.
TEST_F(CaptureReplay, MidStreamPickup)
{
    set_variable(14, 600000);
    // The close is decided by the FINs each side acknowledged, as after a handshake: the last ACK
    // ends the entry.
    Replay("normal", 5,
           {
               {PA, false, 0, TCP_ESTD, {}},
               {ACK, true, 0, TCP_ESTD, {}},
               {FA, true, 0, TCP_FWAIT, {}},
               {FA, false, 0, TCP_LAST_ACK, {}},
               {ACK, true, 0, kNone, {}},
           });
}

TEST_F(CaptureReplay, MidStreamRefusedAfterColdStart)
{
    end_coldstart();
    Replay("normal", 5,
           {
               {PA, false, -1, kNone, {100}},
               {ACK, true, 0, TCP_ESTD, {}},
               {FA, true, 0, TCP_FWAIT, {}},
               {FA, false, 0, TCP_LAST_ACK, {}},
               {ACK, true, 0, kNone, {}},
           });
}

}  // namespace
}  // namespace conn_test

// The configuration thread's module operations against a stand-in device node.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "agent/comm/DriverDumps.h"
#include "agent/config/ConfigUpdateThread.h"
#include "agent/config/tests/AgentFixture.h"
#include "agent/config/tests/StubDevice.h"
#include "agent/app/AgentApp.h"
#include "agent/core/tests/TestSupport.h"
#include "common/byteorder.h"
#include "qvacore/Log.h"

namespace {

using agenttest::StubCall;
using agenttest::StubDevice;
using GFAgent::CConfigUpdateThread;

class ModuleOps : public ::testing::Test {
protected:
    void SetUp() override
    {
        m_Stub = std::make_unique<StubDevice>(m_Dir / "qva");
        m_Thread = std::make_unique<CConfigUpdateThread>(m_Dir / "qva", false);
        ASSERT_TRUE(m_Thread->OpenDriver(true));
    }
    void TearDown() override
    {
        m_Thread.reset();
        m_Stub.reset();
    }
    std::vector<StubCall> CallsOf(uint32_t cmd)
    {
        std::vector<StubCall> out;
        for (auto& c : m_Stub->Calls())
            if (c.cmd == cmd)
                out.push_back(c);
        return out;
    }

    agenttest::TempDir m_Dir;
    std::unique_ptr<StubDevice> m_Stub;
    std::unique_ptr<CConfigUpdateThread> m_Thread;
};

// Log lines of this thread while it exists.
struct Events {
    std::string text;
    QvaCore::CLogCapture capture{text, QvaCore::CurrentThreadId(), false, false};
};

TEST(ModuleOpen, MissingModuleGivesEvent1000OnlyWhenReporting)
{
    agenttest::TempDir dir;
    CConfigUpdateThread t(dir / "qva", false);
    {
        Events ev;
        EXPECT_FALSE(t.OpenDriver(true));
        EXPECT_NE(ev.text.find("1000|" + (dir / "qva") + "|"), std::string::npos) << ev.text;
    }
    EXPECT_EQ(t.GetLastDriverError(), ENOENT);
    Events quiet;
    EXPECT_FALSE(t.OpenDriver(false));
    EXPECT_EQ(quiet.text, "");
    EXPECT_FALSE(t.IsDriverOpen());
    EXPECT_TRUE(t.FlushDriverLogs()); // nothing to flush
    uint32_t v;
    EXPECT_FALSE(t.GetDriverVariable(1, v));
    std::vector<uint8_t> list;
    EXPECT_FALSE(t.getDriverBlacklist(list));
    EXPECT_FALSE(t.getDriverConnTrack(list));
}

TEST(ModuleOpen, TestModeUsesTheDummy)
{
    CConfigUpdateThread t("", true);
    EXPECT_EQ(t.GetDriverFileName(), "/dev/null");
    EXPECT_TRUE(t.OpenDriver(true));
    EXPECT_TRUE(t.IsDriverOpen());
    EXPECT_TRUE(t.ClearDriverConfiguration());
    EXPECT_TRUE(t.CloseDriver());
}

TEST_F(ModuleOps, ThreadOpensAtStartAndClosesAtStop)
{
    agenttest::TestAgent agent(m_Dir.Path());
    ASSERT_TRUE(agent.Ok());
    CConfigUpdateThread t(m_Dir / "qva", false);
    int opens = m_Stub->Opens();
    ASSERT_TRUE(t.start(50, true));
    for (int i = 0; i < 500 && !t.getConfigOK(); i++)
        usleep(10000);
    EXPECT_TRUE(t.IsDriverOpen());
    EXPECT_EQ(m_Stub->Opens(), opens + QVI_DESCRIPTORS);
    t.requestExit();
    t.interrupt();
    t.join();
    EXPECT_FALSE(t.IsDriverOpen());
}

TEST_F(ModuleOps, ErrorsBecomeEvent1001)
{
    m_Stub->SetHandler([](const StubCall&, uint8_t*, uint32_t&) { return -10003; });
    Events ev;
    EXPECT_FALSE(m_Thread->SetTimeZone(3600));
    EXPECT_NE(ev.text.find("1001|SET_TIMEZONE|-10003 ("), std::string::npos) << ev.text;
    qva_get_conn_states_s s{};
    EXPECT_FALSE(m_Thread->getDriverConnStates(s));
    EXPECT_NE(ev.text.find("1001|GET_CONN_STATES|-10003"), std::string::npos);
}

TEST_F(ModuleOps, ClearWithoutConfigurationSucceeds)
{
    for (int code : {0, -10017}) {
        m_Stub->SetHandler([code](const StubCall&, uint8_t*, uint32_t&) { return code; });
        EXPECT_TRUE(m_Thread->ClearDriverConfiguration()) << code;
    }
    m_Stub->SetHandler([](const StubCall&, uint8_t*, uint32_t&) { return -10003; });
    EXPECT_FALSE(m_Thread->ClearDriverConfiguration());
}

TEST_F(ModuleOps, BlacklistSkipsLoopbackAndOwnAddresses)
{
    CAgentApp app;
    bool skipped = false;
    EXPECT_FALSE(m_Thread->BlacklistIp(0x7F000001, "127.0.0.1", 60, skipped));
    EXPECT_TRUE(skipped);
    EXPECT_FALSE(m_Thread->BlacklistIp(0x7F000105, "127.0.1.5", 60, skipped));
    EXPECT_TRUE(skipped);
    // An address of one of this host's interfaces.
    QvaCore::CInterfaces interfaces;
    int code = 0;
    std::string text;
    ASSERT_TRUE(app.GetInterfaces(interfaces, true, code, text)) << text;
    for (const auto& i : interfaces.items)
        for (const auto& ip : i->ips) {
            in_addr a{};
            if (inet_pton(AF_INET, ip->name.c_str(), &a) != 1)
                continue;
            skipped = false;
            EXPECT_FALSE(m_Thread->BlacklistIp(ntohl(a.s_addr), ip->name, 60, skipped)) << ip->name;
            EXPECT_TRUE(skipped) << ip->name;
        }
    EXPECT_TRUE(CallsOf(QVA_IOCTL_BLACKLIST_SET).empty());

    EXPECT_TRUE(m_Thread->BlacklistIp(0xC6120A07, "198.18.10.7", 90, skipped));
    EXPECT_FALSE(skipped);
    auto calls = CallsOf(QVA_IOCTL_BLACKLIST_SET);
    ASSERT_EQ(calls.size(), 1u);
    const std::vector<uint8_t> want = {0, 4, 0, 0, 0, 1, 0x5F, 0x90, 198, 18, 10, 7, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
    EXPECT_EQ(calls[0].in, want);
}

// IPv6 sources as the scan detection gives them: loopback, unspecified, the host's own addresses (in
// any spelling) and text that is no address are skipped; others reach the module's IPv6 list, and an
// IPv4 address in its IPv6 form its IPv4 list.
TEST_F(ModuleOps, BlacklistAddressTakesBothFamilies)
{
    CAgentApp app;
    QvaCore::CInterfaces interfaces;
    int code = 0;
    std::string text;
    ASSERT_TRUE(app.GetInterfaces(interfaces, true, code, text)) << text;
    std::vector<std::string> skip = {"::1", "::", "0:0:0:0:0:0:0:1", "127.0.0.9", "::ffff:127.0.0.1", "", "2001:db8::g",
                                     "198.18.10.7/24"};
    for (const auto& i : interfaces.items)
        for (const auto& ip : i->ips) {
            in6_addr a{};
            char spelled[INET6_ADDRSTRLEN * 2] = "";
            if (inet_pton(AF_INET6, ip->name.c_str(), &a) != 1)
                continue;
            // every group written out in full, as the host never prints it
            for (int g = 0; g < 8; ++g)
                std::snprintf(spelled + std::strlen(spelled), 8, g ? ":%04x" : "%04x",
                              (a.s6_addr[2 * g] << 8) | a.s6_addr[2 * g + 1]);
            skip.push_back(spelled);
        }
    for (const std::string& address : skip) {
        bool skipped = false;
        EXPECT_FALSE(m_Thread->BlacklistAddress(address, 60, skipped)) << address;
        EXPECT_TRUE(skipped) << address;
    }
    EXPECT_TRUE(CallsOf(QVA_IOCTL_BLACKLIST_SET).empty());

    struct {
        const char* text;
        std::vector<uint8_t> want;
    } cases[] = {
        {"2001:db8:0:7::1",
         {1, 16, 0, 0, 0, 0, 0x75, 0x30, 0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 7, 0, 0, 0, 0, 0, 0, 0, 1}},
        {"::ffff:198.18.10.7", {0, 4, 0, 0, 0, 0, 0x75, 0x30, 198, 18, 10, 7, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}},
    };
    for (const auto& c : cases) {
        bool skipped = true;
        size_t before = CallsOf(QVA_IOCTL_BLACKLIST_SET).size();
        EXPECT_TRUE(m_Thread->BlacklistAddress(c.text, 30, skipped)) << c.text;
        EXPECT_FALSE(skipped) << c.text;
        auto calls = CallsOf(QVA_IOCTL_BLACKLIST_SET);
        ASSERT_EQ(calls.size(), before + 1) << c.text;
        EXPECT_EQ(calls.back().in, c.want) << c.text;
    }
}

TEST_F(ModuleOps, StandbyAddressCrossesAsANumber)
{
    sockaddr_in6 mapped{};
    mapped.sin6_family = AF_INET6;
    inet_pton(AF_INET6, "::ffff:10.1.2.3", &mapped.sin6_addr);
    sockaddr_in plain4{};
    plain4.sin_family = AF_INET;
    inet_pton(AF_INET, "10.1.2.3", &plain4.sin_addr);
    for (const sockaddr* a : {reinterpret_cast<const sockaddr*>(&mapped), reinterpret_cast<const sockaddr*>(&plain4)}) {
        size_t before = CallsOf(QVA_IOCTL_SET_VAR).size();
        EXPECT_TRUE(m_Thread->SetStandbyIp(a));
        auto calls = CallsOf(QVA_IOCTL_SET_VAR);
        ASSERT_EQ(calls.size(), before + 1);
        qva_filter_variable_s var;
        std::memcpy(&var, calls.back().in.data(), sizeof var);
        EXPECT_EQ(var.id, 60u);
        EXPECT_EQ(var.value, 0x0A010203u);
    }
    sockaddr_in6 v6{};
    v6.sin6_family = AF_INET6;
    inet_pton(AF_INET6, "2001:db8::1", &v6.sin6_addr);
    size_t before = CallsOf(QVA_IOCTL_SET_VAR).size();
    std::string warned;
    {
        QvaCore::CLogCapture capture(warned, QvaCore::CurrentThreadId(), false, false);
        EXPECT_FALSE(m_Thread->SetStandbyIp(reinterpret_cast<const sockaddr*>(&v6)));
    }
    EXPECT_NE(warned.find("Setting StandbyIp with 10 (non AF_INET)"), std::string::npos) << warned;
    EXPECT_EQ(CallsOf(QVA_IOCTL_SET_VAR).size(), before);
}

// A module with 5 UDP connections and no TCP ones: the count, then the UDP block; the list still
// carries the TCP header with count 0.
TEST_F(ModuleOps, ConnectionTableInTwoCalls)
{
    m_Stub->SetHandler([](const StubCall& call, uint8_t* out, uint32_t& produced) {
        uint16_t asked = qv::load_be16(call.in.data() + 4);
        uint8_t proto = call.in[12];
        std::memcpy(out, call.in.data(), 16);
        if (asked == 0) {
            qv::store_be16(out + 4, 5);
            produced = 16;
            return 0;
        }
        uint16_t n = proto == 17 ? 5 : 0;
        qv::store_be16(out + 4, n);
        for (uint16_t i = 0; i < n; i++)
            out[16 + 56 * i + 52] = 17;
        produced = 16 + 56 * n;
        return 0;
    });
    std::vector<uint8_t> list;
    ASSERT_TRUE(m_Thread->getDriverConnTrack(list));
    auto calls = CallsOf(QVA_IOCTL_CONNTRACK);
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_EQ(calls[0].in_len, 16u);
    EXPECT_EQ(calls[1].in_len, 5u * 56 + 16);
    ASSERT_EQ(list.size(), 5u * 56 + 32);
    EXPECT_EQ(qv::load_be16(list.data() + 4), 5);
    const uint8_t* tcp = list.data() + 16 + 5 * 56;
    EXPECT_EQ(qv::load_be16(tcp), 3);
    EXPECT_EQ(tcp[12], 6);
    EXPECT_EQ(qv::load_be16(tcp + 4), 0);

    m_Stub->SetHandler([](const StubCall& call, uint8_t* out, uint32_t&) {
        std::memcpy(out, call.in.data(), 16); // no connections at all
        return 0;
    });
    EXPECT_FALSE(m_Thread->getDriverConnTrack(list));
}

TEST_F(ModuleOps, InterfaceTable)
{
    m_Stub->SetHandler([](const StubCall&, uint8_t* out, uint32_t& produced) {
        const struct {
            uint32_t index;
            std::vector<uint8_t> mac;
        } entries[] = {
            {1, {0x02, 0x00, 0x5e, 0x00, 0x53, 0x01}},
            {32, {0x02, 0x00, 0x5e, 0x00, 0x53, 0x20}},
            {33, {0x02, 0x00, 0x5e, 0x00, 0x53, 0x21}},
            {4, {0x02, 0x00, 0x5e, 0x00, 0x53, 0x01}}, // the same MAC again: the first wins
        };
        uint16_t n = 0;
        for (const auto& e : entries) {
            uint8_t* p = out + 4 + 148 * n++;
            std::memcpy(p, &e.index, 4);
            std::memcpy(p + 4, e.mac.data(), e.mac.size());
            uint32_t len = uint32_t(e.mac.size());
            std::memcpy(p + 12, &len, 4);
        }
        std::memcpy(out, &n, 2);
        produced = 4 + 148 * n;
        return 0;
    });
    std::map<std::string, int> map;
    Events ev;
    ASSERT_TRUE(m_Thread->GetDriverInterfaceList(map));
    EXPECT_EQ(map, (std::map<std::string, int>{{"02005e005301", 1}, {"02005e005320", 32}}));
    EXPECT_NE(ev.text.find("3002|unknown|02005e005321|33|32"), std::string::npos) << ev.text;

    ASSERT_TRUE(m_Thread->RebuildInterfaceMaps({{"02005e005320", 7}, {"02005e00ffff", 9}}));
    EXPECT_EQ(m_Thread->getInterfaceID(32), 7);
    EXPECT_EQ(m_Thread->getInterfaceID(1), 0);
    EXPECT_EQ(m_Thread->getInterfaceIndex("02005e005301"), 1);
    EXPECT_EQ(m_Thread->getInterfaceIndex("02005e005321"), 0);
}

TEST_F(ModuleOps, Version)
{
    const struct {
        const char* text;
        bool ok;
        uint16_t v[4];
    } cases[] = {
        {"9.0.0.5505", true, {9, 0, 0, 5505}},
        {"abc", false, {0, 0, 0, 0}},
        {"9.0.0", false, {0, 0, 0, 0}},
    };
    for (const auto& c : cases) {
        m_Stub->SetHandler([&](const StubCall&, uint8_t* out, uint32_t& produced) {
            std::strcpy(reinterpret_cast<char*>(out), c.text);
            produced = uint32_t(std::strlen(c.text) + 1);
            return 0;
        });
        uint16_t v[4] = {1, 1, 1, 1};
        EXPECT_EQ(m_Thread->getDriverVersion(v[0], v[1], v[2], v[3]), c.ok) << c.text;
        for (int i = 0; i < 4; i++)
            EXPECT_EQ(v[i], c.v[i]) << c.text;
    }
}

// A closed module is opened for the version and closed again.
TEST_F(ModuleOps, VersionOpensAClosedModule)
{
    m_Thread->CloseDriver();
    int opens = m_Stub->Opens();
    m_Stub->SetHandler([](const StubCall&, uint8_t* out, uint32_t& produced) {
        std::strcpy(reinterpret_cast<char*>(out), "9.0.0.5505");
        produced = 11;
        return 0;
    });
    uint16_t v[4];
    EXPECT_TRUE(m_Thread->getDriverVersion(v[0], v[1], v[2], v[3]));
    EXPECT_EQ(m_Stub->Opens(), opens + QVI_DESCRIPTORS);
    EXPECT_FALSE(m_Thread->IsDriverOpen());
}

TEST_F(ModuleOps, RepeatedReadErrorsAreReportedOnce)
{
    for (int i = 0; i < 3; i++)
        m_Stub->QueueRead(std::vector<uint8_t>(100, 1));
    qva_log_entry_s h;
    std::vector<uint8_t> data;
    Events ev;
    for (int i = 0; i < 3; i++)
        EXPECT_FALSE(m_Thread->GetDriverLog(h, data));
    EXPECT_EQ(m_Thread->GetLastDriverError(), QVI_NO_RECORD);
    size_t first = ev.text.find("GetDriverLog");
    ASSERT_NE(first, std::string::npos);
    EXPECT_EQ(ev.text.find("GetDriverLog", first + 1), std::string::npos) << ev.text;
}

// A list that grows between the two calls is read again; the clear removes what the module lists.
TEST_F(ModuleOps, BlacklistReadAndClear)
{
    std::vector<std::vector<uint8_t>> listed = {{198, 18, 0, 2}, {198, 18, 0, 3}};
    int reads = 0;
    m_Stub->SetHandler([&](const StubCall& call, uint8_t* out, uint32_t& produced) {
        if (call.cmd == QVA_IOCTL_BLACKLIST_SET) {
            if (call.in[0] & 0x80)
                for (auto it = listed.begin(); it != listed.end(); ++it)
                    if (std::equal(it->begin(), it->end(), call.in.begin() + 8)) {
                        listed.erase(it);
                        break;
                    }
            return 0;
        }
        uint32_t room = call.out_len - 44;
        if (++reads == 2) // one more address arrives after the size was learnt
            listed.push_back({198, 18, 0, 4});
        uint32_t total = uint32_t(4 * listed.size());
        std::memset(out, 0, call.out_len);
        qv::store_be32(out + 12, uint32_t(listed.size()));
        qv::store_be32(out + 24, 4);
        qv::store_be32(out + 28, 16);
        qv::store_be32(out + 36, total);
        if (call.out_len == 44) {
            produced = 44;
            return 0;
        }
        if (room < total)
            return -10002;
        for (size_t i = 0; i < listed.size(); i++)
            std::memcpy(out + 40 + 4 * i, listed[i].data(), 4);
        produced = 44 + total;
        return 0;
    });
    std::vector<uint8_t> record;
    ASSERT_TRUE(m_Thread->getDriverBlacklist(record));
    EXPECT_EQ(qv::load_be32(record.data() + 12), 3u);
    auto text = GFAgent::AddDriverBlacklist(*m_Thread);
    ASSERT_TRUE(text);
    EXPECT_NE(text->find("    [2] 198.18.0.4\n"), std::string::npos) << *text;

    EXPECT_TRUE(m_Thread->BlacklistClear(0, true));
    EXPECT_TRUE(listed.empty());
}

TEST_F(ModuleOps, StatisticsTextWithEveryCounter)
{
    m_Stub->SetHandler([](const StubCall& call, uint8_t* out, uint32_t& produced) {
        std::memcpy(out, call.in.data(), 128); // the request header comes back as the module's
        qv::store_be64(out + 128 + 8 * 5, 77);
        produced = 1720;
        return 0;
    });
    auto text = GFAgent::AddDriverStatistics(*m_Thread);
    ASSERT_TRUE(text);
    EXPECT_EQ(text->rfind("stats (1x166)\n", 0), 0u);
    EXPECT_NE(text->find("  payload: constate_out:                              77\n"), std::string::npos);
    auto calls = CallsOf(QVA_IOCTL_GET_STATS);
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(qv::load_be16(calls[0].in.data() + 112), 166);
    EXPECT_EQ(qv::load_be16(calls[0].in.data() + 114), 11);
    EXPECT_EQ(qv::load_be16(calls[0].in.data() + 116), 1);
    EXPECT_EQ(calls[0].out_len, 1720u);

    // A module claiming more CPU blocks than fit the record gets no dump.
    m_Stub->SetHandler([](const StubCall& call, uint8_t* out, uint32_t&) {
        std::memcpy(out, call.in.data(), 128);
        qv::store_be16(out + 116, 4);
        return 0;
    });
    EXPECT_FALSE(GFAgent::AddDriverStatistics(*m_Thread));
}

// The handle goes and comes back while the log reader, the SSL key service, the listener, the
// firewall log and the diagnostic dumps call the module: no call touches a closed handle (the
// sanitizers watch), a call without module fails, and every record read keeps its own data.
TEST_F(ModuleOps, HandleClosedWhileOtherThreadsCallIt)
{
    CAgentApp app;
    constexpr uint32_t kData = 200;
    auto record = [](uint8_t fill) {
        std::vector<uint8_t> r(QVA_LOG_ENTRY_SIZE + kData, fill);
        std::memset(r.data(), 0, QVA_LOG_ENTRY_SIZE);
        qv::store_be32(r.data() + offsetof(qva_log_entry_s, size), QVA_LOG_ENTRY_SIZE);
        qv::store_be16(r.data() + offsetof(qva_log_entry_s, data_len), kData);
        qv::store_be32(r.data() + offsetof(qva_log_entry_s, dflags), QVA_LD_DATA_FOLLOWS);
        return r;
    };
    for (int i = 0; i < 4000; i++) {
        // Two records per read; the second fills the handle's buffer after the first was handed out.
        auto a = record(uint8_t(i)), b = record(uint8_t(i + 128));
        a.insert(a.end(), b.begin(), b.end());
        m_Stub->QueueRead(std::move(a));
    }
    std::atomic<bool> stop{false};
    std::atomic<int> records{0}, bad{0}, calls{0};
    std::vector<std::thread> users;
    users.emplace_back([&] {
        qva_log_entry_s h;
        std::vector<uint8_t> data;
        while (!stop)
            if (m_Thread->GetDriverLog(h, data)) {
                records++;
                if (data.size() != kData || std::count(data.begin(), data.end(), data[0]) != int(kData))
                    bad++;
            }
    });
    users.emplace_back([&] {
        uint8_t h[QVI_SSL_REQUEST_HDR];
        std::vector<uint8_t> data;
        while (!stop) {
            m_Thread->GetDriverSSLRequest(h, data);
            uint8_t answer[72] = {};
            m_Thread->SSLResponse(answer, sizeof answer);
            calls++;
        }
    });
    users.emplace_back([&] {
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(0xC6120001);
        bool skipped;
        while (!stop) {
            m_Thread->SetStandbyIp(reinterpret_cast<sockaddr*>(&a));
            m_Thread->BlacklistIp(0xC6120A07, "198.18.10.7", 90, skipped);
            calls++;
        }
    });
    users.emplace_back([&] {
        while (!stop) {
            GFAgent::AddDriverStatistics(*m_Thread);
            GFAgent::AddDriverVariables(*m_Thread);
            GFAgent::AddDriverConnTrack(*m_Thread);
            GFAgent::AddDriverBlacklist(*m_Thread);
            calls++;
        }
    });
    for (int cycle = 0; cycle < 30; cycle++) {
        for (int spin = 0; spin < 2000 && calls < 4 * (cycle + 1); spin++)
            usleep(1000);
        m_Thread->CloseDriver();
        EXPECT_FALSE(m_Thread->IsDriverOpen());
        uint32_t v;
        EXPECT_FALSE(m_Thread->GetDriverVariable(1, v));
        usleep(2000);
        ASSERT_TRUE(m_Thread->OpenDriver(false));
    }
    stop = true;
    for (auto& t : users)
        t.join();
    EXPECT_GT(records.load(), 0);
    EXPECT_EQ(bad.load(), 0);
    // Every handle was closed by whoever held it last: all descriptors back.
    m_Thread->CloseDriver();
    for (int spin = 0; spin < 2000 && m_Stub->Closes() < m_Stub->Opens(); spin++)
        usleep(1000);
    EXPECT_EQ(m_Stub->Closes(), m_Stub->Opens());
}

}  // namespace

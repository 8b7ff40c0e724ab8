// The interface watcher's rounds inside a network namespace of their own, with the configuration
// thread applying through qvc to a stand-in module; the port table against ss(8), the interface
// flags against ip(8).
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <sstream>
#include <thread>

#include "agent/comm/CreateDiagnosticThread.h"
#include "agent/comm/InterfaceWatcherThread.h"
#include "agent/comm/tests/ConfiguredAgent.h"
#include "qvacore/interfaces.h"
#include "qvacore/records.h"

using namespace GFAgent;
using agenttest::Shell;

namespace {

size_t Count(const std::string& text, const std::string& part)
{
    size_t n = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1))
        n++;
    return n;
}

// A namespace "qvw<pid>" with a veth pair, each end with an address.
class Namespace {
public:
    Namespace()
    {
        m_Name = "qvw" + std::to_string(getpid());
        auto r = Shell("ip netns add " + m_Name + " && " + Ip("link add veth0 type veth peer name veth1") + " && " +
                       Ip("addr add 198.18.9.1/24 dev veth0") + " && " + Ip("addr add 198.18.9.2/24 dev veth1") +
                       " && " + Ip("link set veth0 up") + " && " + Ip("link set veth1 up") + " && " +
                       Ip("link set lo up"));
        m_Ok = r.status == 0;
        m_Output = r.output;
    }
    ~Namespace() { Shell("ip netns del " + m_Name); }
    std::string Ip(const std::string& command) const { return "ip -n " + m_Name + " " + command; }
    std::string Exec(const std::string& command) const { return "ip netns exec " + m_Name + " " + command; }
    // Runs the function on a thread that has entered the namespace (threads it starts stay there).
    template <class F>
    void Enter(F f) const
    {
        std::thread t([&] {
            int fd = open(("/var/run/netns/" + m_Name).c_str(), O_RDONLY | O_CLOEXEC);
            ASSERT_GE(fd, 0);
            ASSERT_EQ(setns(fd, CLONE_NEWNET), 0);
            close(fd);
            f();
        });
        t.join();
    }
    bool m_Ok = false;
    std::string m_Output;
    std::string m_Name;
};

class Watcher : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (geteuid() != 0)
            GTEST_SKIP() << "needs root for a network namespace";
        ASSERT_TRUE(m_Ns.m_Ok) << m_Ns.m_Output;
    }
    // The agent with its configuration thread running and a configuration applied.
    void StartAgent()
    {
        m_Agent = std::make_unique<agenttest::ConfiguredAgent>(m_Dir.Path());
        std::string error;
        ASSERT_TRUE(m_Agent->Start(error)) << error;
    }
    size_t Applies() { return Count(m_Log.Text(), "2000|"); }

    agenttest::TempDir m_Dir;
    Namespace m_Ns;
    agenttest::LockedCapture m_Log;
    std::unique_ptr<agenttest::ConfiguredAgent> m_Agent;
};

}  // namespace

TEST_F(Watcher, NewInterfaceBetweenRoundsAppliesTheConfigurationOnce)
{
    StartAgent();
    size_t applies = Applies();
    ASSERT_GE(applies, 1u) << m_Log.Text();
    CInterfaceWatcherThread watcher;
    m_Ns.Enter([&] { EXPECT_TRUE(watcher.Round()); });  // the first round only records the set
    m_Ns.Enter([&] {
        watcher.OnInterfacesChanged();
        EXPECT_TRUE(watcher.Round());
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    EXPECT_EQ(watcher.GetUpdatesRequested(), 0);
    EXPECT_EQ(Applies(), applies) << "an unchanged set applied again";

    ASSERT_EQ(Shell(m_Ns.Ip("link add vethn0 type veth peer name vethn1") + " && " +
                    m_Ns.Ip("addr add 198.18.10.1/24 dev vethn0"))
                  .status,
              0);
    m_Ns.Enter([&] {
        watcher.OnInterfacesChanged();
        EXPECT_TRUE(watcher.Round());
    });
    EXPECT_EQ(watcher.GetUpdatesRequested(), 1);
    EXPECT_TRUE(agenttest::WaitFor([&] { return Applies() == applies + 1; }, 20000)) << m_Log.Text();
    // Two more rounds over the same set ask for nothing.
    for (int i = 0; i < 2; i++)
        m_Ns.Enter([&] {
            watcher.OnInterfacesChanged();
            EXPECT_TRUE(watcher.Round());
        });
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    EXPECT_EQ(watcher.GetUpdatesRequested(), 1);
    EXPECT_EQ(Applies(), applies + 1);
    // Without the profile knowing these interfaces, the manager is told to ask for them.
    EXPECT_NE(m_Agent->App().GetNotifications().find("GetInterfaces"), std::string::npos);
}

// The host's record of `name` as the agent reads it inside the namespace.
static std::unique_ptr<QvaCore::CInterface> ReadInterface(const Namespace& ns, CAgentApp& app, const std::string& name)
{
    auto found = std::make_unique<QvaCore::CInterface>();
    ns.Enter([&] {
        QvaCore::CInterfaces all;
        int code = 0;
        std::string text;
        ASSERT_TRUE(app.GetInterfaces(all, true, code, text)) << text;
        for (const auto& i : all.items)
            if (i->name == name)
                found->CopyFrom(*i);
    });
    return found;
}

TEST_F(Watcher, LeaseAndBridgeChangesApplyTheConfigurationOnce)
{
    // The bridge exists (with an address of its own, which enslaving leaves alone) before the first round.
    ASSERT_EQ(Shell(m_Ns.Ip("link add br0 type bridge") + " && " + m_Ns.Ip("link set br0 address 02:00:00:00:0b:0b"))
                  .status,
              0);
    StartAgent();
    size_t applies = Applies();
    ASSERT_GE(applies, 1u) << m_Log.Text();
    CInterfaceWatcherThread watcher;
    auto round = [&] {
        m_Ns.Enter([&] {
            watcher.OnInterfacesChanged();
            EXPECT_TRUE(watcher.Round());
        });
    };
    round();  // records the set
    round();
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    ASSERT_EQ(watcher.GetUpdatesRequested(), 0);
    ASSERT_EQ(Applies(), applies);

    struct Step {
        const char* what;
        std::string command;
        // ip(8) and bridge(8) on what changed, and the agent's record of it.
        std::function<void()> check;
    };
    std::vector<Step> steps = {
        {"an address with a lifetime, as a DHCP client adds it",
         m_Ns.Ip("addr add 198.18.12.1/24 dev veth0 valid_lft 300 preferred_lft 300"),
         [&] {
             std::string shown = Shell(m_Ns.Ip("-d addr show dev veth0")).output;
             EXPECT_NE(shown.find("198.18.12.1/24 scope global dynamic veth0"), std::string::npos) << shown;
             EXPECT_TRUE(ReadInterface(m_Ns, m_Agent->App(), "veth0")->dhcp);
             EXPECT_FALSE(ReadInterface(m_Ns, m_Agent->App(), "veth1")->dhcp);
         }},
        {"a port of the bridge", m_Ns.Ip("link set veth1 master br0"),
         [&] {
             std::string shown = Shell(m_Ns.Exec("bridge link show")).output;
             EXPECT_NE(shown.find("veth1@veth0: "), std::string::npos) << shown;
             EXPECT_NE(shown.find(" master br0 "), std::string::npos) << shown;
             EXPECT_EQ(ReadInterface(m_Ns, m_Agent->App(), "veth1")->bridge, "br0");
             EXPECT_EQ(ReadInterface(m_Ns, m_Agent->App(), "veth0")->bridge, "");
         }},
        {"out of the bridge again", m_Ns.Ip("link set veth1 nomaster"),
         [&] { EXPECT_EQ(ReadInterface(m_Ns, m_Agent->App(), "veth1")->bridge, ""); }},
    };
    int updates = 0;
    for (const auto& step : steps) {
        SCOPED_TRACE(step.what);
        ASSERT_EQ(Shell(step.command).status, 0) << step.command;
        step.check();
        round();
        EXPECT_EQ(watcher.GetUpdatesRequested(), ++updates);
        EXPECT_TRUE(agenttest::WaitFor([&] { return Applies() == applies + updates; }, 20000)) << m_Log.Text();
        // The next round over the same state asks for nothing.
        round();
        std::this_thread::sleep_for(std::chrono::milliseconds(1500));
        EXPECT_EQ(watcher.GetUpdatesRequested(), updates);
        EXPECT_EQ(Applies(), applies + updates);
    }
}

TEST_F(Watcher, ListenPortTableAgreesWithSs)
{
    StartAgent();
    CInterfaceWatcherThread watcher;
    std::vector<int> sockets;
    m_Ns.Enter([&] {
        // Listeners of both kinds and families, and one connected UDP socket that listens on nothing.
        for (int port : {22, 4118, 40001}) {
            int fd = socket(AF_INET6, SOCK_STREAM, 0);
            sockaddr_in6 a{};
            a.sin6_family = AF_INET6;
            a.sin6_port = htons(static_cast<uint16_t>(port));
            ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
            ASSERT_EQ(listen(fd, 4), 0);
            sockets.push_back(fd);
        }
        for (int port : {53, 4119}) {
            int fd = socket(AF_INET, SOCK_DGRAM, 0);
            sockaddr_in a{};
            a.sin_family = AF_INET;
            a.sin_port = htons(static_cast<uint16_t>(port));
            ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
            sockets.push_back(fd);
        }
        int bound = socket(AF_INET, SOCK_STREAM, 0);  // bound, not listening
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(40002);
        ASSERT_EQ(bind(bound, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
        sockets.push_back(bound);
        EXPECT_TRUE(watcher.Round());
    });
    auto ports = [&](const std::string& options) {
        std::set<int> out;
        std::istringstream lines(Shell(m_Ns.Exec("ss " + options + "H")).output);
        std::string line;
        while (std::getline(lines, line)) {
            std::istringstream fields(line);
            std::string state, recv, send, local;
            fields >> state >> recv >> send >> local;
            out.insert(std::stoi(local.substr(local.rfind(':') + 1)));
        }
        return out;
    };
    std::set<int> tcp = ports("-ltn"), udp = ports("-lun");
    EXPECT_EQ(tcp, (std::set<int>{22, 4118, 40001}));
    EXPECT_EQ(udp, (std::set<int>{53, 4119}));
    for (int port : tcp)
        EXPECT_TRUE(watcher.IsListenPortOpen(6, static_cast<uint16_t>(port))) << port;
    for (int port : udp)
        EXPECT_TRUE(watcher.IsListenPortOpen(17, static_cast<uint16_t>(port))) << port;
    for (int port : tcp) {
        EXPECT_FALSE(watcher.IsListenPortOpen(1, static_cast<uint16_t>(port))) << port;
        EXPECT_EQ(watcher.IsListenPortOpen(17, static_cast<uint16_t>(port)), udp.count(port) != 0) << port;
    }
    EXPECT_FALSE(watcher.IsListenPortOpen(6, 40002));
    EXPECT_FALSE(watcher.IsListenPortOpen(6, 53));
    for (int fd : sockets)
        close(fd);
}

TEST_F(Watcher, LeasedAddressAndBridgeComeFromTheNamespace)
{
    // veth0 gets an address with a lifetime (what a DHCP client adds), veth1 becomes a bridge port.
    ASSERT_EQ(Shell(m_Ns.Ip("addr add 198.18.11.1/24 dev veth0 valid_lft 600 preferred_lft 600") + " && " +
                    m_Ns.Ip("link add br0 type bridge") + " && " + m_Ns.Ip("link set veth1 master br0"))
                  .status,
              0);
    std::map<std::string, QvaCore::CLinkFacts> facts;
    bool ok = false;
    QvaCore::CInterfaces records;
    m_Ns.Enter([&] {
        ok = QvaCore::GetInterfaceLinkFacts(facts);
        int code = 0;
        std::string text;
        ASSERT_TRUE(QvaCore::GetPlatformInterfaces(records, true, code, text)) << text;
    });
    ASSERT_TRUE(ok);
    ASSERT_EQ(facts.size(), 4u);  // lo, veth0, veth1, br0
    // The interface records carry the same facts.
    ASSERT_EQ(records.items.size(), 4u);
    for (const auto& record : records.items) {
        SCOPED_TRACE(record->name);
        EXPECT_EQ(record->dhcp, facts[record->name].dhcp);
        EXPECT_EQ(record->bridge, facts[record->name].bridge);
    }
    for (const auto& [name, fact] : facts) {
        SCOPED_TRACE(name);
        // ip(8) prints "dynamic" for an address that is not permanent, and "master <bridge>".
        bool dynamic = Shell(m_Ns.Ip("-o addr show dev " + name) + " | grep -c dynamic").output.substr(0, 1) != "0";
        auto link = Shell(m_Ns.Ip("-o link show dev " + name)).output;
        size_t master = link.find(" master ");
        std::string bridge = master == std::string::npos ? "" : link.substr(master + 8, link.find(' ', master + 8) - master - 8);
        EXPECT_EQ(fact.dhcp, dynamic);
        EXPECT_EQ(fact.bridge, bridge);
    }
    EXPECT_TRUE(facts["veth0"].dhcp);
    EXPECT_FALSE(facts["veth1"].dhcp);
    EXPECT_EQ(facts["veth1"].bridge, "br0");
    EXPECT_EQ(facts["veth0"].bridge, "");
}

namespace {

std::unique_ptr<QvaCore::CInterface> Iface(const std::string& name, const std::string& mac,
                                           std::vector<std::pair<int, std::string>> ips, bool down = false)
{
    auto i = std::make_unique<QvaCore::CInterface>();
    i->name = name;
    i->mac = mac;
    i->notConnected = down;
    for (auto& [id, text] : ips) {
        auto ip = std::make_unique<QvaCore::CIP>();
        ip->id = id;
        ip->name = text;
        i->ips.push_back(std::move(ip));
    }
    return i;
}

}  // namespace

TEST(WatcherProfile, ComparisonWithTheProfileInterfaces)
{
    const std::string a = "02:00:00:00:00:0a", b = "02:00:00:00:00:0b";
    using Change = std::function<void(QvaCore::CInterfaces& local, QvaCore::CInterfaces& profile)>;
    struct Case {
        const char* what;
        Change change;
        bool differs;
    };
    auto newAddress = [](QvaCore::CInterface& i, const char* text) {
        i.ips.push_back(std::move(Iface("x", "", {{4, text}})->ips[0]));
    };
    auto leased = [](QvaCore::CInterfaces& l, QvaCore::CInterfaces& p) { l.items[1]->dhcp = p.items[1]->dhcp = true; };
    std::vector<Case> cases = {
        {"unchanged", [](auto&, auto&) {}, false},
        {"a new local interface", [&](auto& l, auto&) { l.items.push_back(Iface("eth9", "02:00:00:00:00:99", {})); }, true},
        {"another name only", [](auto& l, auto&) { l.items[0]->name = "lan0"; }, false},
        {"link went down", [](auto& l, auto&) { l.items[1]->notConnected = true; }, true},
        {"a new address", [&](auto& l, auto&) { newAddress(*l.items[0], "198.18.1.9"); }, true},
        {"an address of another family", [](auto&, auto& p) { p.items[0]->ips[0]->id = 6; }, true},
        {"a profile address gone", [](auto& l, auto&) { l.items[0]->ips.pop_back(); }, true},
        {"a lease appeared", [](auto& l, auto&) { l.items[1]->dhcp = true; }, true},
        {"a lease ended", [](auto&, auto& p) { p.items[1]->dhcp = true; }, true},
        {"joined a bridge", [](auto& l, auto&) { l.items[0]->bridge = "br0"; }, true},
        {"left a bridge", [](auto&, auto& p) { p.items[0]->bridge = "br0"; }, true},
        {"another bridge", [](auto& l, auto& p) { l.items[0]->bridge = "br1", p.items[0]->bridge = "br0"; }, true},
        {"in the same bridge", [](auto& l, auto& p) { l.items[0]->bridge = p.items[0]->bridge = "br0"; }, false},
        {"a new leased address", [&](auto& l, auto& p) {
             leased(l, p);
             newAddress(*l.items[1], "198.18.2.77");
         }, false},
        {"a lease that ended its address", [&](auto& l, auto& p) {
             leased(l, p);
             l.items[1]->ips.clear();
         }, false},
        {"a configured address gone while another is leased", [&](auto& l, auto& p) {
             leased(l, p);
             l.items[0]->ips.clear();
         }, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        QvaCore::CInterfaces local, profile;
        local.items.push_back(Iface("eth0", a, {{4, "198.18.1.1"}, {6, "2001:db8::1"}}));
        local.items.push_back(Iface("eth1", b, {{4, "198.18.2.1"}}));
        profile.items.push_back(Iface("eth0", a, {{4, "198.18.1.1"}, {6, "2001:db8::1"}}));
        profile.items.push_back(Iface("eth1", b, {{4, "198.18.2.1"}}));
        c.change(local, profile);
        EXPECT_EQ(CInterfaceWatcherThread::DiffersFromProfile(local, profile), c.differs);
    }
}

TEST(WatcherCleanUp, PackagesOlderThanFourHoursGo)
{
    agenttest::TempDir dir;
    time_t now = time(nullptr);
    struct File {
        const char* name;
        int hoursOld;
        bool stays;
    };
    std::vector<File> files = {{"1.zip", 5, false}, {"2.TMP", 5, false}, {"3.zip", 3, true},
                               {"4.tmp", 3, true},  {"5.txt", 5, true},  {"6.Zip", 5, false}};
    for (const auto& f : files) {
        std::ofstream(dir / f.name) << "x";
        std::string touch = "touch -d @" + std::to_string(now - f.hoursOld * 3600) + " " + dir / f.name;
        ASSERT_EQ(Shell(touch).status, 0);
    }
    std::filesystem::create_directory(dir / "7.zip");
    Shell("touch -d @" + std::to_string(now - 5 * 3600) + " " + dir / "7.zip");
    CCreateDiagnosticThread::CleanUpUnclaimedReports(dir.Path(), now);
    for (const auto& f : files)
        EXPECT_EQ(std::filesystem::exists(dir / f.name), f.stays) << f.name;
    EXPECT_TRUE(std::filesystem::exists(dir / "7.zip"));  // directories stay
}

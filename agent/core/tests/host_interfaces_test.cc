// The host's interfaces and the programs the agent starts, checked against ip(8) and the programs' output.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <unistd.h>

#include <thread>

#include "agent/app/AgentApp.h"
#include "agent/core/AgentEnvironment.h"
#include "agent/core/tests/TestSupport.h"
#include "qvacore/Process.h"
#include "qvacore/interfaces.h"

using agenttest::Shell;

namespace {

// A network namespace of its own with a veth pair; veth0 carries a second address under a label.
class HostInterfaces : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (geteuid() != 0)
            GTEST_SKIP() << "needs root for a network namespace";
        m_Name = "qvhd" + std::to_string(getpid());
        auto r = Shell("ip netns add " + m_Name + " && ip -n " + m_Name +
                       " link add veth0 type veth peer name veth1 && ip -n " + m_Name +
                       " addr add 198.18.7.1/24 dev veth0 && ip -n " + m_Name +
                       " addr add 198.18.7.2/24 dev veth0 label veth0:1 && ip -n " + m_Name +
                       " addr add 198.18.8.1/24 dev veth1 label veth1:x && ip -n " + m_Name +
                       " link set veth0 up && ip -n " + m_Name + " link set veth1 up");
        ASSERT_EQ(r.status, 0) << r.output;
        m_Created = true;
    }
    void TearDown() override
    {
        if (m_Created)
            Shell("ip netns del " + m_Name);
    }
    // Runs the function on a thread that has entered the namespace.
    template <class F>
    void InNamespace(F f)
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
    std::string MacOf(const std::string& device)
    {
        auto r = Shell("ip -n " + m_Name + " -o link show " + device + " | sed -n 's/.*link\\/ether \\([0-9a-f:]*\\).*/\\1/p'");
        return r.output.substr(0, r.output.find('\n'));
    }
    std::string m_Name;
    bool m_Created = false;
};

std::vector<std::string> Addresses(const QvaCore::CInterface& i)
{
    std::vector<std::string> out;
    for (const auto& ip : i.ips)
        if (ip->id == 4)
            out.push_back(ip->name);
    std::sort(out.begin(), out.end());
    return out;
}

}  // namespace

TEST_F(HostInterfaces, LabelsFoldIntoTheirInterface)
{
    std::string mac0 = MacOf("veth0"), mac1 = MacOf("veth1");
    ASSERT_EQ(mac0.size(), 17u);
    QvaCore::CInterfaces raw, folded;
    int rawCode = -1, code = -1;
    std::string rawText, text;
    bool rawOk = false, ok = false;
    InNamespace([&] {
        rawOk = QvaCore::GetPlatformInterfaces(raw, true, rawCode, rawText);
        CAgentApp app;
        ok = app.GetInterfaces(folded, true, code, text);
    });
    ASSERT_TRUE(rawOk) << rawText;
    ASSERT_TRUE(ok) << text;
    EXPECT_EQ(code, 0);

    // The label is a record of its own in the raw list, with its device's hardware address.
    const QvaCore::CInterface* label = nullptr;
    for (const auto& i : raw.items)
        if (i->name == "veth0:1")
            label = i.get();
    ASSERT_NE(label, nullptr);
    EXPECT_EQ(label->mac, mac0);

    std::map<std::string, const QvaCore::CInterface*> byName;
    for (const auto& i : folded.items) {
        EXPECT_EQ(i->name.find(':'), std::string::npos) << i->name;
        byName[i->name] = i.get();
    }
    ASSERT_EQ(byName.size(), 3u);  // lo, veth0, veth1
    ASSERT_TRUE(byName.count("veth0") && byName.count("veth1") && byName.count("lo"));
    EXPECT_EQ(byName["veth0"]->mac, mac0);
    EXPECT_EQ(byName["veth1"]->mac, mac1);
    EXPECT_EQ(Addresses(*byName["veth0"]), (std::vector<std::string>{"198.18.7.1", "198.18.7.2"}));
    EXPECT_EQ(Addresses(*byName["veth1"]), (std::vector<std::string>{"198.18.8.1"}));
    EXPECT_EQ(byName["veth0"]->id, std::stoi(Shell("ip netns exec " + m_Name + " cat /sys/class/net/veth0/ifindex").output));
    // lo is down in a fresh namespace.
    EXPECT_TRUE(byName["lo"]->notConnected);
    EXPECT_FALSE(byName["veth0"]->notConnected);

    // Without addresses the interfaces are the same, with no address entries.
    QvaCore::CInterfaces bare;
    InNamespace([&] { ok = CAgentApp().GetInterfaces(bare, false, code, text); });
    ASSERT_TRUE(ok);
    EXPECT_EQ(bare.items.size(), 3u);
    for (const auto& i : bare.items)
        EXPECT_TRUE(i->ips.empty()) << i->name;
}

// Arguments reach the program whole, and the manager's variables reach it without touching our own
// environment.
TEST(AgentExecute, ArgumentsWholeAndAgentEnvironment)
{
    agenttest::TempDir dir;
    std::string odd = dir / "work dir 'with' \"quotes\"";
    std::filesystem::create_directories(odd);
    ASSERT_TRUE(GFAgent::SetEnvironmentVariable("QV_HOSTDATA_TEST", "a b;$c"));
    CAgentApp app;
    QvaCore::CExecResult r = app.Execute("/bin/sh", {"-c", "cd \"$1\" && pwd && printf '%s\\n' \"$QV_HOSTDATA_TEST\"", "sh", odd});
    EXPECT_TRUE(r.Succeeded()) << r.output << r.error;
    EXPECT_EQ(r.output, odd + "\na b;$c\n");
    EXPECT_EQ(getenv("QV_HOSTDATA_TEST"), nullptr);
    EXPECT_EQ(GFAgent::ExpandEnvironmentVariables("x${QV_HOSTDATA_TEST}y${QV_NO_SUCH_VAR}z${open"),
              "xa b;$cy${QV_NO_SUCH_VAR}z${open");
    EXPECT_FALSE(GFAgent::SetEnvironmentVariable("", "v"));
    GFAgent::ClearAgentEnvironment();
}

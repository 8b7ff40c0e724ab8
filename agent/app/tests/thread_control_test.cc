// Thread control: the orders of configuration fan-out, activation and reset, shown by the stand-in
// threads' notifications; and the same operations from eight threads at once.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <map>
#include <mutex>
#include <thread>

#include "agent/config/ConfigUpdateThread.h"
#include "agent/config/tests/StubDevice.h"
#include "agent/app/AgentApp.h"
#include "agent/core/IdleThread.h"
#include "agent/core/SqliteDatabase.h"
#include "agent/core/tests/TestSupport.h"
#include "qvacore/Settings.h"

namespace {

class ThreadControlTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The configuration thread's module: a stand-in whose clear answers m_ClearResult.
        setenv("QVA_DEVDIR", m_Dir.Path().c_str(), 1);
        m_Module = std::make_unique<agenttest::StubDevice>(m_Dir / "qva");
        m_Module->SetHandler([this](const agenttest::StubCall& call, uint8_t*, uint32_t&) {
            return call.cmd == QVA_IOCTL_CLR_FILTER_CONFIG ? m_ClearResult.load() : 0;
        });
        std::filesystem::create_directories(m_Dir / "bin");
        m_App = std::make_unique<CAgentApp>();
        ASSERT_EQ(agenttest::InitApp(*m_App, {m_Dir / "bin/qv_agent", "-w", m_Dir.Path()}), "");
        // The encrypted databases are made by the threads these tests start and stop again and again:
        // under a raw key, not the sealed passphrase whose key SQLCipher derives at every connection.
        GFAgent::CSqliteDatabase::SetDatabaseKey(std::string(agenttest::kRawDatabaseKey));
        GFAgent::SetStandInObserver([this](const void* who, const std::string& name, const char* call) { Record(who, name, call); });
    }
    void TearDown() override
    {
        m_App->StopSystemIntegrityThread();
        m_App->StopLogInspectionThread();
        m_App->StopScheduledTaskThread();
        m_App.reset();
        m_Module.reset();
        unsetenv("QVA_DEVDIR");
        GFAgent::SetStandInObserver(nullptr);
        GFAgent::CSqliteDatabase::SetDatabaseKey(std::nullopt);
        QvaCore::CSettings::Set(nullptr);
    }
    // The calls recorded since the last look (the observer runs under its own lock).
    std::vector<std::string> Take()
    {
        GFAgent::SetStandInObserver(nullptr);
        std::vector<std::string> calls;
        calls.swap(m_Calls);
        GFAgent::SetStandInObserver([this](const void* who, const std::string& name, const char* call) { Record(who, name, call); });
        return calls;
    }
    // A new object may take the address of one deleted before: its exits are counted apart.
    void Record(const void* who, const std::string& name, const char* call)
    {
        if (std::string(call) == "OnRun")
            return;
        if (std::string(call) == "Created") {
            auto it = m_Exits.find(who);
            if (it != m_Exits.end()) {
                m_Finished.push_back(it->second);
                m_Exits.erase(it);
            }
            return;
        }
        m_Calls.push_back(name + "." + call);
        if (std::string(call) == "OnExit")
            ++m_Exits[who];
    }
    void StartWorkers()
    {
        m_App->StartSystemIntegrityThread();
        m_App->StartLogInspectionThread();
        m_App->StartScheduledTaskThread();
        Take();
    }

    agenttest::TempDir m_Dir;
    std::unique_ptr<agenttest::StubDevice> m_Module;
    std::atomic<int> m_ClearResult{0};
    agenttest::LogCapture m_Quiet;
    std::unique_ptr<CAgentApp> m_App;
    std::vector<std::string> m_Calls;
    std::map<const void*, int> m_Exits;
    std::vector<int> m_Finished;
};

using Calls = std::vector<std::string>;

}  // namespace

TEST_F(ThreadControlTest, FanOutAndActivationOrders)
{
    StartWorkers();
    m_App->OnSecurityConfigurationChanged();
    EXPECT_EQ(Take(), (Calls{"CAntiMalware.OnSecurityConfigurationChanged",
                             "CScheduledTaskThread.OnSecurityConfigurationChanged",
                             "CSystemIntegrityThread.OnSecurityConfigurationChanged", "CLogInspectionThread.OnExit"}));

    // Activation empties the integrity database and ends the integrity thread.
    EXPECT_TRUE(m_App->OnActivation(nullptr));
    m_App->StopSystemIntegrityThread();
    EXPECT_EQ(Take(), (Calls{"CLogInspectionThread.OnExit", "CLogInspectionThread.OnActivation",
                             "CSystemIntegrityThread.OnActivation", "CSystemIntegrityThread.OnExit"}));

    // An integrity command starts a stopped integrity thread before it is handed on.
    m_App->StopSystemIntegrityThread();
    Take();
    m_App->OnSystemIntegrityCommand(true, "scan");
    EXPECT_EQ(Take(), (Calls{"CSystemIntegrityThread.OnSystemIntegrityCommand"}));
}

TEST_F(ThreadControlTest, ResetCodesAndOrder)
{
    StartWorkers();
    const std::string firstFingerprint = m_App->GetSslOurFingerprint();
    std::ofstream(m_App->GetManagerCaCertFile()) << "manager\n";

    // Without a configuration thread: 202 (still a 2xx answer), and the credentials are replaced.
    int code = 200;
    std::string message;
    EXPECT_TRUE(m_App->ResetConfiguration(nullptr, code, message));
    EXPECT_EQ(code, 202);
    EXPECT_EQ(message, "Configuration reset but a firewall/DPI driver communication error occurred");
    EXPECT_EQ(Take(), (Calls{"CAntiMalware.OnDeactivate", "CNvs.OnDeactivate", "CSystemIntegrityThread.OnDeactivate",
                             "CSystemIntegrityThread.OnExit", "CLogInspectionThread.OnExit"}));
    EXPECT_FALSE(std::filesystem::exists(m_App->GetManagerCaCertFile()));
    EXPECT_NE(m_App->GetSslOurFingerprint(), firstFingerprint);
    EXPECT_EQ(m_App->GetSslOurFingerprint(), m_App->GetSslBootstrapFingerprint());

    // With a configuration thread whose module refuses the clear: 202 with the other message, and
    // nothing is told of a configuration change.
    m_ClearResult = -10001;
    ASSERT_TRUE(m_App->LoadSecurityConfig());
    Take();
    code = 200;
    EXPECT_TRUE(m_App->ResetConfiguration(nullptr, code, message));
    EXPECT_EQ(code, 202);
    EXPECT_EQ(message, "Configuration reset but the firewall/DPI driver could not be reset");
    EXPECT_EQ(Take(), (Calls{"CAntiMalware.OnDeactivate", "CNvs.OnDeactivate", "CSystemIntegrityThread.OnDeactivate",
                             "CSystemIntegrityThread.OnExit", "CLogInspectionThread.OnExit"}));

    // A file that cannot be removed: 551 with its path and the system's text; the credentials stay.
    // The reset itself went through, so the threads heard of the empty configuration first.
    m_ClearResult = 0;
    std::filesystem::create_directories(m_App->GetManagerCaCertFile() + "/inside");
    std::string before = m_App->GetSslOurFingerprint();
    code = 200;
    EXPECT_FALSE(m_App->ResetConfiguration(nullptr, code, message));
    EXPECT_EQ(code, 551);
    EXPECT_EQ(message.rfind(m_App->GetManagerCaCertFile() + ": ", 0), 0u) << message;
    EXPECT_EQ(Take().front(), "CAntiMalware.OnSecurityConfigurationChanged");
    EXPECT_EQ(m_App->GetSslOurFingerprint(), before);
    std::filesystem::remove_all(m_App->GetManagerCaCertFile());

    // Files already gone: success.
    std::filesystem::remove(m_App->GetAgentCertFile());
    code = 200;
    message.clear();
    EXPECT_TRUE(m_App->ResetConfiguration(nullptr, code, message));
    EXPECT_EQ(code, 200);
    EXPECT_EQ(message, "");
    EXPECT_TRUE(std::filesystem::exists(m_App->GetAgentCertFile()));
    EXPECT_EQ(m_App->GetLastAgentToMgr(), 0);
}

TEST_F(ThreadControlTest, ConcurrentOperationsStopEachThreadOnce)
{
    ASSERT_TRUE(m_App->LoadSecurityConfig());
    StartWorkers();
    std::vector<std::thread> workers;
    for (int t = 0; t < 8; ++t) {
        workers.emplace_back([this, t] {
            for (int i = 0; i < 4; ++i) {
                switch ((t + i) % 4) {
                case 0: m_App->OnSecurityConfigurationChanged(); break;
                case 1: m_App->OnActivation(nullptr); break;
                case 2: m_App->OnSystemIntegrityCommand(false, "x"); break;
                default: {
                    int code = 200;
                    std::string message;
                    EXPECT_TRUE(m_App->ResetConfiguration(nullptr, code, message)) << code << " " << message;
                }
                }
            }
        });
    }
    for (auto& worker : workers)
        worker.join();
    m_App->StopSystemIntegrityThread();
    m_App->StopLogInspectionThread();
    Take();
    for (const auto& [who, exits] : m_Exits)
        EXPECT_EQ(exits, 1) << who;
    for (int exits : m_Finished)
        EXPECT_EQ(exits, 1);
    EXPECT_GT(m_Exits.size() + m_Finished.size(), 8u);
}

// The test-mode data generator: the script "dataGen" in its own thread, started in test mode only,
// restarted by a configuration change with the new configuration, stopped by a reset; and the
// configuration's host-metadata items reaching the agent's variables on a configuration change.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "agent/config/ConfigUpdateThread.h"
#include "agent/app/AgentApp.h"
#include "agent/core/AgentEnvironment.h"
#include "agent/core/SqliteDatabase.h"
#include "agent/core/tests/TestSupport.h"
#include "gfrpc/secconfig.h"
#include "qvacore/Settings.h"

namespace {

namespace fs = std::filesystem;

class TestModeTest : public ::testing::Test {
protected:
    void TearDown() override
    {
        m_App.reset();
        GFAgent::CSqliteDatabase::SetDatabaseKey(std::nullopt);
        QvaCore::CSettings::Set(nullptr);
    }
    void Start(bool testMode)
    {
        fs::create_directories(m_Dir / "bin");
        // The generator's script sits beside the program.
        fs::copy_file(fs::path(QV_AGENT_BINARY).parent_path() / "dataGen.lua", m_Dir / "bin/dataGen.lua",
                      fs::copy_options::overwrite_existing);
        m_App = std::make_unique<CAgentApp>();
        std::vector<std::string> args{m_Dir / "bin/qv_agent", "-w", m_Dir.Path()};
        if (testMode)
            args.push_back("--testmode");
        ASSERT_EQ(agenttest::InitApp(*m_App, args), "");
        ASSERT_TRUE(m_App->LoadSecurityConfig());
        // The configuration thread installs the stored (here an empty) configuration as it starts;
        // the test's own must come after it, or that start-up install replaces it.
        ASSERT_TRUE(agenttest::WaitFor(
            [&] {
                bool installed = false;
                auto thread = m_App->GetConfigUpdateThread();
                if (thread)
                    thread->getSecurityConfiguration(
                        [&](const GFRpc::CSecurityConfiguration* c) { installed = c != nullptr; });
                return installed;
            },
            10000));
    }
    void Install(int heartbeat, const std::string& variable)
    {
        auto config = std::make_unique<GFRpc::CSecurityConfiguration>();
        std::string error;
        ASSERT_TRUE(config->Parse(R"(<SecurityConfiguration><AgentConfiguration heartbeatSeconds=")" +
                                      std::to_string(heartbeat) + R"(">
  <HostMetaData type="environmentVariable" key="QV_TESTMODE_VAR"><attr name="value" value=")" + variable + R"("/></HostMetaData>
  <HostMetaData type="file" key="QV_TESTMODE_OTHER"><attr name="value" value="x"/></HostMetaData>
</AgentConfiguration></SecurityConfiguration>)",
                                  &error))
            << error;
        m_App->GetConfigUpdateThread()->InstallConfiguration(std::move(config), "signed", "digest");
    }
    // The generator's list once it has written it (up to 10 s).
    std::string WaitForOutput()
    {
        std::string path = m_App->GetWorkingDir() + "/dataGen.out";
        for (int i = 0; i < 1000 && !fs::exists(path); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        std::ifstream in(path);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }
    std::string HeartbeatInConfigFile()
    {
        auto r = agenttest::Shell("xmllint --xpath 'string(//AgentConfiguration/@heartbeatSeconds)' " +
                                  agenttest::Quote(m_App->GetWorkingDir() + "/dataGen.config.xml"));
        while (!r.output.empty() && r.output.back() == '\n')
            r.output.pop_back();
        return r.output;
    }
    void RemoveOutput()
    {
        fs::remove(m_App->GetWorkingDir() + "/dataGen.out");
        fs::remove(m_App->GetWorkingDir() + "/dataGen.config.xml");
    }

    agenttest::TempDir m_Dir;
    agenttest::LogCapture m_Quiet;
    std::unique_ptr<CAgentApp> m_App;
};

}  // namespace

TEST_F(TestModeTest, GeneratorWritesItsEnvironmentAndFollowsTheConfiguration)
{
    Start(true);
    Install(77, "first");
    m_App->StartTestModeDataGenThread();
    ASSERT_TRUE(m_App->HasTestModeDataGenThread());
    std::string expected = "app.configUpdated=1\n"
                           "app.name=qv_agent\n"
                           "app.path.bin=" + (m_Dir / "bin") + "\n"
                           "app.path.pnplog=\n"
                           "app.path.work=" + m_App->GetWorkingDir() + "\n"
                           "app.version=9.0.0.5505\n"
                           "qva.db.key=32 characters\n";
    EXPECT_EQ(WaitForOutput(), expected);
    EXPECT_EQ(HeartbeatInConfigFile(), "77");

    // A configuration change hands the host metadata on and restarts the generator with the new
    // configuration.
    RemoveOutput();
    Install(88, "second");
    m_App->OnSecurityConfigurationChanged();
    EXPECT_EQ(WaitForOutput(), expected);
    EXPECT_EQ(HeartbeatInConfigFile(), "88");
    std::string value;
    EXPECT_TRUE(GFAgent::GetEnvironmentVariable("QV_TESTMODE_VAR", value));
    EXPECT_EQ(value, "second");
    EXPECT_FALSE(GFAgent::GetEnvironmentVariable("QV_TESTMODE_OTHER", value));

    // A reset stops it, and a later change does not bring it back.
    int code = 200;
    std::string message;
    m_App->ResetConfiguration(nullptr, code, message);
    EXPECT_FALSE(m_App->HasTestModeDataGenThread());
    RemoveOutput();
    m_App->OnSecurityConfigurationChanged();
    EXPECT_FALSE(m_App->HasTestModeDataGenThread());
}

TEST_F(TestModeTest, NoGeneratorOutsideTestMode)
{
    Start(false);
    Install(77, "third");
    m_App->StartTestModeDataGenThread();
    EXPECT_FALSE(m_App->HasTestModeDataGenThread());
    // The fan-out still applies the host metadata.
    m_App->OnSecurityConfigurationChanged();
    std::string value;
    EXPECT_TRUE(GFAgent::GetEnvironmentVariable("QV_TESTMODE_VAR", value));
    EXPECT_EQ(value, "third");
}

#pragma once
// An agent with its configuration thread running over a stand-in module and qvc, and one deny rule
// applied; and a log capture that several threads may write to.

#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "agent/config/ConfigUpdateThread.h"
#include "agent/config/tests/AgentFixture.h"
#include "agent/config/tests/StubDevice.h"
#include "agent/core/tests/TestSupport.h"
#include "gfrpc/secconfig.h"
#include "qvacore/Log.h"

namespace agenttest {

// Log lines of every thread, read under the lock they are written under.
struct CaptureText {
    std::string text;
    std::mutex lock;
};
class LockedCapture : private CaptureText, public QvaCore::CLogCapture {
public:
    LockedCapture() : QvaCore::CLogCapture(text, 0, false, false) {}
    void DoLog(QvaCore::LogLevel level, const std::string& line, time_t when) override
    {
        std::lock_guard<std::mutex> g(lock);
        QvaCore::CLogCapture::DoLog(level, line, when);
    }
    std::string Text()
    {
        std::lock_guard<std::mutex> g(lock);
        return text;
    }
    bool Contains(const std::string& part) { return Text().find(part) != std::string::npos; }
};

// Inbound TCP to `port` denied on every interface.
inline std::string DenyConfigXml(int port)
{
    std::string p = std::to_string(port);
    return R"(<SecurityConfiguration version="1">
<AgentConfiguration heartbeatSeconds="60"/>
<PacketFilters><PacketFilter id="11" name="Deny )" + p + R"(" action="2" priority="3" direction="1">
  <Destination port=")" + p + R"("/><Flags protocol="6" frameType="IP"/></PacketFilter></PacketFilters>
<SecurityProfile><PacketFilterAssignments><Assignment allInterfaces="true" filterId="11"/></PacketFilterAssignments></SecurityProfile>
</SecurityConfiguration>
)";
}

// Configurations installed in a configuration thread of its own (no module behind it), which `app`
// uses until the guard goes.
class InstalledConfig {
public:
    explicit InstalledConfig(CAgentApp& app) : m_App(app) {}
    InstalledConfig(CAgentApp& app, std::unique_ptr<GFRpc::CSecurityConfiguration> security) : m_App(app)
    {
        Install(std::move(security));
    }
    InstalledConfig(const InstalledConfig&) = delete;
    InstalledConfig& operator=(const InstalledConfig&) = delete;
    ~InstalledConfig() { m_App.SetConfigUpdateThread(nullptr); }
    void Install(std::unique_ptr<GFRpc::CSecurityConfiguration> security)
    {
        auto config = std::make_shared<GFAgent::CConfigUpdateThread>("/dev/null", true);
        config->InstallConfiguration(std::move(security), "", "");
        m_App.SetConfigUpdateThread(config);
    }

private:
    CAgentApp& m_App;
};

// A configuration with agent hardening on or off and `password` as the harden password.
inline std::unique_ptr<GFRpc::CSecurityConfiguration> HardenedConfig(const std::string& password, bool hardening = true)
{
    auto security = std::make_unique<GFRpc::CSecurityConfiguration>();
    security->agentConfiguration->hardening = hardening;
    security->agentConfiguration->hardenPassword = password;
    return security;
}

#ifdef QV_QVC_BINARY
// The agent of a scratch directory whose module is a stand-in (every request answered 0) and whose
// configuration denies inbound TCP 7001.
class ConfiguredAgent {
public:
    explicit ConfiguredAgent(const std::string& dir)
    {
        setenv("QVA_DEVDIR", dir.c_str(), 1);
        m_Module = std::make_unique<StubDevice>(dir + "/qva");
        m_Module->SetHandler([](const StubCall&, uint8_t*, uint32_t&) { return 0; });
        m_Agent = std::make_unique<TestAgent>(dir, std::vector<std::string>{"--qvc", QV_QVC_BINARY});
    }
    ~ConfiguredAgent()
    {
        m_Agent.reset();
        m_Module.reset();
        unsetenv("QVA_DEVDIR");
    }
    // Starts the configuration thread and applies the configuration; false with `error` set.
    bool Start(std::string& error)
    {
        if (!m_Agent->Ok() || !App().LoadSecurityConfig()) {
            error = "the agent did not initialise";
            return false;
        }
        if (!WaitFor([&] { return App().GetConfigUpdateThread()->getConfigOK(); }, 20000)) {
            error = "the configuration thread did not start";
            return false;
        }
        auto config = std::make_unique<GFRpc::CSecurityConfiguration>();
        std::string xml = DenyConfigXml(7001);
        return config->Parse(xml, &error) && App().GetConfigUpdateThread()->Update(std::move(config), xml, "00", &error);
    }
    CAgentApp& App() { return m_Agent->App(); }

private:
    std::unique_ptr<StubDevice> m_Module;
    std::unique_ptr<TestAgent> m_Agent;
};
#endif

}  // namespace agenttest

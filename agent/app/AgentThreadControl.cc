// Configuration-change fan-out, activation, the manager's reset and integrity commands: the
// operations that notify, stop and restart the worker threads in their fixed orders.

#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "agent/comm/ListenThread.h"
#include "agent/comm/ScheduledTaskThread.h"
#include "agent/config/ConfigUpdateThread.h"
#include "agent/app/AgentApp.h"
#include "agent/core/AgentLogWatcher.h"
#include "agent/core/SqliteDatabase.h"
#include "agent/events/AntiMalware.h"
#include "agent/events/LogReaderThread.h"
#include "agent/events/Nvs.h"
#include "agent/events/SSLCertThread.h"
#include "agent/integrity/SystemIntegrityThread.h"
#include "agent/loginspect/LogInspectionThread.h"
#include "agent/update/UpdateThread.h"
#include "qvacore/Log.h"
#include "qvacore/LuaThread.h"

using namespace GFAgent;

void CAgentApp::OnSecurityConfigurationChanged()
{
    std::lock_guard<std::recursive_mutex> control(m_ThreadControlLock);
    QvaCore::LogTrace(s_Trace, "OnSecurityConfigurationChanged()");
    ApplyConfigHostMetaData();
    if (auto thread = Held(m_pSSLCertThread))
        thread->OnSecurityConfigurationChanged();
    if (auto thread = Held(m_pLogReaderThread))
        thread->OnSecurityConfigurationChanged();
    if (auto thread = Held(m_pListenThread))
        thread->OnSecurityConfigurationChanged();
    CAntiMalware::OnSecurityConfigurationChanged();
    if (auto thread = Held(m_pAuThread))
        thread->OnSecurityConfigurationChanged();
    if (auto thread = Held(m_pRelayServer))
        thread->OnSecurityConfigurationChanged();
    if (auto thread = Held(m_pScheduledTaskThread))
        thread->OnSecurityConfigurationChanged();

    StartSystemIntegrityThread();  // restarts it only when it had stopped
    if (auto thread = Held(m_pSystemIntegrityThread))
        thread->OnSecurityConfigurationChanged();

    // The log-inspection engine is built from the configuration: always a new thread.
    StopLogInspectionThread();
    StartLogInspectionThread();

    // The generator restarts with the new configuration in its environment.
    if (Held(m_pTestModeDataGen))
        StartTestModeDataGenThread();
}

bool CAgentApp::TryOnSecurityConfigurationChanged()
{
    std::unique_lock<std::recursive_mutex> control(m_ThreadControlLock, std::try_to_lock);
    if (!control.owns_lock())
        return false;
    OnSecurityConfigurationChanged();
    return true;
}

bool CAgentApp::OnActivation(QvaCore::CRunnable* caller)
{
    std::lock_guard<std::recursive_mutex> control(m_ThreadControlLock);
    StopLogInspectionThread();
    CLogInspectionThread::OnActivation(caller);
    StartSystemIntegrityThread();
    if (auto thread = Held(m_pSystemIntegrityThread))
        thread->OnActivation(caller);
    return true;
}

void CAgentApp::OnSystemIntegrityCommand(bool flag, const std::string& text)
{
    std::lock_guard<std::recursive_mutex> control(m_ThreadControlLock);
    StartSystemIntegrityThread();
    if (auto thread = Held(m_pSystemIntegrityThread))
        thread->OnSystemIntegrityCommand(flag, text);
}

bool CAgentApp::ResetConfiguration(QvaCore::CRunnable* caller, int& code, std::string& message)
{
    std::lock_guard<std::recursive_mutex> control(m_ThreadControlLock);
    QvaCore::LogTrace(s_Trace, "ResetConfiguration()");
    auto config = Held(m_pConfigThread);
    if (!config) {
        code = 202;
        message = "Configuration reset but a firewall/DPI driver communication error occurred";
    } else if (!config->Reset(caller)) {
        code = 202;
        message = "Configuration reset but the firewall/DPI driver could not be reset";
    }

    CAntiMalware::OnDeactivate(caller);
    CNvs::OnDeactivate(caller);
    if (auto thread = Held(m_pSystemIntegrityThread))
        thread->OnDeactivate(caller);
    StopSystemIntegrityThread();
    StopLogInspectionThread();
    StopTestModeDataGenThread();
    if (auto thread = Held(m_pListenThread))
        thread->OnSecurityConfigurationChanged();

    // Both files are tried; the first that stays is reported.
    bool removed = true;
    for (const std::string* file : {&m_ManagerCaCert, &m_AgentCert}) {
        if (unlink(file->c_str()) == 0 || errno == ENOENT)
            continue;
        if (removed) {
            code = 551;
            message = *file + ": " + strerror(errno);
        }
        removed = false;
    }
    if (removed) {
        if (!LoadCredentials()) {
            code = 552;
            message = "Unable to load default credentials.";
        } else {
            CAgentLogWatcher::Clear();
        }
    }

    StartSystemIntegrityThread();
    StartLogInspectionThread();
    SetLastAgentToMgrSession(0);
    SetLastMgrToAgentSession(0);
    SetLastMgrVersion("");
    return code >= 200 && code <= 299;
}

void CAgentApp::StartTestModeDataGenThread()
{
    std::lock_guard<std::recursive_mutex> control(m_ThreadControlLock);
    if (!m_bTestMode || m_bTerminate)
        return;
    StopTestModeDataGenThread();
    if (!m_pTestModeApp) {
        m_pTestModeApp = std::make_shared<QvaCore::CApp>();
        std::string driverLog;
        GetLogFilename(0, driverLog);
        m_pTestModeApp->Set("app.name", m_AppName);
        m_pTestModeApp->Set("app.path.bin", m_ProgramDir);
        m_pTestModeApp->Set("app.path.pnplog", driverLog);
        m_pTestModeApp->Set("app.path.work", m_WorkDir);
        m_pTestModeApp->Set("app.version", "9.0.0.5505");
        if (auto key = CSqliteDatabase::GetDatabaseKey())
            m_pTestModeApp->Set("qva.db.key", *key);
    }
    if (auto config = Held(m_pConfigThread)) {
        GFRpc::CSecurityConfiguration current;
        config->getSecurityConfiguration(&current);
        std::string xml;
        current.Print(xml);
        m_pTestModeApp->Set("app.config", xml);
        m_pTestModeApp->Set("app.configUpdated", "1");
    }
    auto thread = std::make_shared<QvaCore::CLuaThread>("TestModeDataGen", "local dg = require('dataGen'); dg.main();",
                                                        m_pTestModeApp,
                                                        std::vector<std::string>{m_LibDir, m_ProgramDir});
    thread->start(50, true);
    Hold(m_pTestModeDataGen, std::move(thread));
}

void CAgentApp::StopTestModeDataGenThread()
{
    std::lock_guard<std::recursive_mutex> control(m_ThreadControlLock);
    std::shared_ptr<QvaCore::CLuaThread> thread;
    {
        std::lock_guard<std::mutex> lock(m_ThreadLock);
        thread.swap(m_pTestModeDataGen);
    }
    if (!thread)
        return;
    QvaCore::LogTrace(s_Trace, "Shutting down TestModeDataGen thread...");
    StopThread(thread.get());
}

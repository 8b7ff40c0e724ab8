#pragma once
// The agent daemon's application object: start-up, the daemon and its idle loop, the worker threads
// in their order, and shutdown in the reverse order with the configuration thread last. The threads
// reach it through its services (agent/core/AgentServices.h).

#include <atomic>
#include <chrono>
#include <cstdint>
#include <ctime>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "agent/core/AgentServices.h"
#include "qvacore/Time.h"

namespace QvaCore {
class CLogTarget;
class CLuaThread;
class CApp;
class CHostMetaData;
}  // namespace QvaCore

namespace GFRpc {
class CSqlNvsEvent;
}  // namespace GFRpc

namespace GFAgent {
class CAgentLogWatcher;
class CListenThread;
class CInterfaceWatcherThread;
class CLogReaderThread;
class CSSLCertThread;
class CSystemIntegrityThread;
class CLogInspectionThread;
class CScheduledTaskThread;
class CCreateDiagnosticThread;
}  // namespace GFAgent

class CAgentApp final : public GFAgent::CAgentServices {
public:
    CAgentApp();
    ~CAgentApp() override;

    // OnInit, then OnRun and OnExit when it succeeded; the process exit code.
    int Run(int argc, char** argv);

    bool OnInit();
    int OnRun();
    int MainLoop();
    int OnExit();

    void Terminate(bool bUserRequestedShutdown) override;
    void NoteStartupFailure(const std::string& reason) override;
    static void SignalHandler(int signal);
    void InitSignalHandlers();
    bool LoadSecurityConfig();
    void StopThread(QvaCore::CRunnable* thread) override;
    void StopWorkerThreads();

    std::shared_ptr<GFAgent::CConfigUpdateThread> GetConfigUpdateThread() const override { return Held(m_pConfigThread); }
    // Tools and benchmarks that run the module-facing threads without the whole agent.
    void SetConfigUpdateThread(std::shared_ptr<GFAgent::CConfigUpdateThread> thread) { Hold(m_pConfigThread, std::move(thread)); }
    void SetListenThread(std::shared_ptr<GFAgent::CListenThread> thread) { Hold(m_pListenThread, std::move(thread)); }
    std::shared_ptr<GFAgent::CCurrentFeedThread> GetAuThread() const override { return Held(m_pAuThread); }
    std::shared_ptr<GFAgent::CRelayServer> GetRelayServer() const override { return Held(m_pRelayServer); }

    // Thread control.
    void StartSystemIntegrityThread();
    void StopSystemIntegrityThread();
    void StartLogInspectionThread();
    void StopLogInspectionThread();
    void StartAuThread();
    void StopAuThread();
    void StartRelayServer();
    void StopRelayServer();
    void StartScheduledTaskThread();
    void StopScheduledTaskThread();
    // Test mode only: the script "dataGen" in a thread of its own, with the agent's paths, the
    // database key and the current configuration in its environment.
    void StartTestModeDataGenThread();
    void StopTestModeDataGenThread();
    bool HasTestModeDataGenThread() const { return Held(m_pTestModeDataGen) != nullptr; }

    void OnSecurityConfigurationChanged() override;
    bool TryOnSecurityConfigurationChanged() override;
    bool OnActivation(QvaCore::CRunnable* caller) override;
    bool ResetConfiguration(QvaCore::CRunnable* caller, int& code, std::string& message) override;
    void OnSystemIntegrityCommand(bool flag, const std::string& text) override;
    void OnNvsConfiguration(const GFRpc::CSecurityConfiguration& config) override;
    bool GetConfigurationTick(uint32_t& tick) const override;
    void GetSyslogConfiguration(const char* component, bool& enabled, std::string& host, int& port, int& facility,
                                int& format) const override;
    void GetHostIdentity(std::string& hostName, int& hostId, std::string& tenantId,
                         std::string& tenantName) const override;
    bool IsAgentLinkAddress(const std::string& address) override;
    void OnLinkDialled(const std::string& address) override;

    // Databases.
    bool PerformSchemaManagement(bool plain, bool encrypted);
    std::vector<GFAgent::SDatabaseInfo> GetDatabaseInfo(const QvaCore::CRunnable* thread, int& errorCode,
                                                        std::string& errorText) const override;

    bool GetInterfaces(QvaCore::CInterfaces& interfaces, bool withAddresses, int& code, std::string& text) override;
    QvaCore::CExecResult Execute(const std::string& command, const std::vector<std::string>& arguments,
                                 unsigned timeoutMs = 0) override;
    void CheckForClockChange(bool force) override;
    // The wall clock that CheckForClockChange reads (tests inject one); null restores time().
    void SetWallClock(std::function<time_t()> clock);
    bool CreateDiagnostic(uint32_t items, uint64_t sizeLimit, int& code, std::string& message) override;
    bool GetDiagnosticResult(const std::string& token, int& code, std::string& message, std::string& path) override;
    using CAgentServices::Authenticate;
    bool Authenticate(const std::string& password) override;
    // A host-metadata item of the configuration: "environmentVariable" items set the agent's variable.
    bool AgentConfigHmdCB(const QvaCore::CHostMetaData& item);
    bool AgentConfigHmdCB(const QvaCore::CHostMetaData& item, void*) { return AgentConfigHmdCB(item); }
    bool IsFinishedInitializing() const;
    void SetIMUTCOffset() override;

    bool ActivateWithManager(const std::string& url, int value, const std::map<std::string, std::string>& params,
                             std::string& out) override;
    void SuspendHeartbeatsTemporarily(bool suspend) override;
    int UpdateLastHeartbeatTimestamp(bool value) override;
    // How often an early heartbeat was asked for (tests read it).
    int GetEarlyHeartbeatRequests() const { return m_EarlyHeartbeatRequests.load(); }
    bool SetHeartbeatUserParams(const std::map<std::string, std::string>& params) override;
    int GetListenIpVersion() const override;
    bool IsListenPortOpen(uint8_t version, uint16_t port) const override;
    void OnInterfacesChanged() override;
    bool IsSystemIntegrityScanRunning() const override;
    bool GetEntities(QvaCore::CRunnable* caller, int64_t lastId, int maxEntities, int& code,
                     std::string& message) override;
    bool GetEventsIntegrity(QvaCore::CRunnable* caller, int64_t lastId, int64_t secondId, int64_t from, int64_t to,
                            int limit, int& code, std::string& message) override;
    bool GetEventsLogInspection(QvaCore::CRunnable* caller, int64_t lastId, int64_t from, int64_t to, int limit,
                                int& code, std::string& message) override;
    bool GetSystemIntegrityStatus(QvaCore::CRunnable* caller, GFRpc::CImScanStatus& status) override;
    void OnReceivedExternalEntityData(std::unique_ptr<GFRpc::CSqlEntitys> entities, bool realtime) override;
    void OnExternalScanAborted() override;
    bool GetEventsAntiMalware(QvaCore::CRunnable* caller, int64_t lastId, int64_t from, int64_t to, int limit,
                              int& code, std::string& message) override;
    bool GetEventsAntiSpyware(QvaCore::CRunnable* caller, int64_t lastId, int64_t from, int64_t to, int limit,
                              int& code, std::string& message) override;
    bool GetEventsNorvessa(QvaCore::CRunnable* caller, int64_t lastId, int64_t from, int64_t to, int limit, int& code,
                           std::string& message) override;
    // Records one URL-rating event: its time and detect-only flag set here, then syslog and the store.
    void AddNvsEvent(QvaCore::CRunnable* caller, GFRpc::CSqlNvsEvent& event);
    bool GetLogFilename(int driver, std::string& name) const override;
    bool GetLogData(int driver, long from, long to, const std::string& label,
                    bool (*callback)(void*, long, long, const std::string&), void* context) override;
    bool GetLogData(int driver, int64_t start, int64_t end, const std::string& pattern, const std::atomic<bool>* stop,
                    const LogDataCollector& collector) override;
    // Tests stand in for the module log reader.
    using LogDataSource = std::function<bool(int driver, int64_t start, int64_t end, const std::string& pattern,
                                             const LogDataCollector& collector)>;
    void SetLogDataSourceForTest(LogDataSource source) { m_LogDataSource = std::move(source); }
    int GetInterfaceID(int deviceId) const override;
    int GetInterfaceIndex(const std::string& name) const override;
    bool PerformCacheMaintenance() override;

    void RequestCfUpdate(const GFRpc::CCfUpdateComponents& request, int& status, std::string& text) override;
    std::unique_ptr<GFRpc::CCfComponentInfoResult> GetCfComponentInfo(int& status, std::string& text) override;
    void SetRelayServer(const GFRpc::CRelaySettings& settings, int& status, std::string& text) override;
    void CreateUpdateBundle(int& status, std::string& text) override;

    bool GetSessionCredentials(std::unique_ptr<QvaCore::CSSLCert>& own, QvaCore::PrivateKey& key,
                               std::unique_ptr<QvaCore::CSSLCert>& verifyAgainst) const override;
    bool UseNewManagerCertificate(const std::string& path, std::string& error) override;
    std::string GetNotifications() const override;
    void SetInterfacesChanged(bool changed) override;
    void SetInterfacesReported(bool reported) override;
    void SetComponentUpdateAvailable(bool available) override;
    int GetEventStatusLevel() const override;
    int TakeEventStatusLevel() override;
    // Makes the agent event log the process's log target (start-up does it; tests may call it alone).
    void StartEventLog();

    // MainLoop's answer when the pid file is another agent's (or cannot be had): the process ends
    // with 1 at once.
    static constexpr int kAlreadyRunning = -2;
    // The forked start: the parent waits (bounded) for the daemon to report that it serves or why it
    // cannot, and exits with that status, the reason on standard error.
    static int AwaitStartup(int reportFd, int stderrFd, int timeoutMs);
    static constexpr int kStartupReportMs = 120000;

private:
    void ReportStartup(int status, const std::string& reason);
    void WritePidFile();
    bool AcquirePidFile();
    void RemovePidFile();
    void WaitWhileStarting(const std::function<bool()>& notReady);
    void ReportCaughtSignal();
    // Hands every host-metadata item of the configuration to AgentConfigHmdCB.
    void ApplyConfigHostMetaData();
    // Thread slots: read and written only under m_ThreadLock. Callers copy a slot out with Held and
    // call the thread without the lock, so a stop elsewhere never deletes an object still in use.
    template <class T>
    std::shared_ptr<T> Held(const std::shared_ptr<T>& slot) const
    {
        std::lock_guard<std::mutex> lock(m_ThreadLock);
        return slot;
    }
    template <class T>
    void Hold(std::shared_ptr<T>& slot, std::shared_ptr<T> thread)
    {
        std::lock_guard<std::mutex> lock(m_ThreadLock);
        slot = std::move(thread);
    }
    // Empties the slot and stops what it held: of two callers only the one that took the object out
    // stops it, so no thread is stopped twice.
    template <class T>
    void StopAndDelete(std::shared_ptr<T>& slot);

    // The addresses of the agent's own links by name (AppLinkAddresses.cc): resolved again when the
    // configuration changed or a minute passed, under m_LinkLock.
    std::mutex m_LinkLock;
    std::set<std::string> m_LinkAddresses;
    std::string m_LinkSources;  // the names they were resolved from
    std::chrono::steady_clock::time_point m_LinkResolved{};

    std::atomic<int> m_EarlyHeartbeatRequests{0};
    int m_PidFd = -1;  // the locked pid file while this process owns it
    int m_StartupReport = -1;  // to the starting command until the daemon serves (or failed)
    std::mutex m_StartupLock;
    std::string m_StartupFailure;

    std::unique_ptr<GFAgent::CAgentLogWatcher> m_pLogWatcher;
    QvaCore::CLogTarget* m_pPreviousLogTarget = nullptr;

    // Worker threads, null when not running. m_ThreadLock guards the slots themselves (held only to
    // copy or swap a pointer, never across a call into a thread); m_ThreadControlLock serialises
    // the operations that start and stop threads (fan-out, activation, reset, integrity commands)
    // and is always taken before m_ThreadLock.
    mutable std::mutex m_ThreadLock;
    std::recursive_mutex m_ThreadControlLock;
    std::shared_ptr<GFAgent::CConfigUpdateThread> m_pConfigThread;
    std::shared_ptr<GFAgent::CListenThread> m_pListenThread;
    std::shared_ptr<GFAgent::CInterfaceWatcherThread> m_pInterfaceWatcher;
    std::shared_ptr<GFAgent::CLogReaderThread> m_pLogReaderThread;
    std::shared_ptr<GFAgent::CSSLCertThread> m_pSSLCertThread;
    std::shared_ptr<GFAgent::CSystemIntegrityThread> m_pSystemIntegrityThread;
    std::shared_ptr<GFAgent::CLogInspectionThread> m_pLogInspectionThread;
    std::shared_ptr<GFAgent::CCurrentFeedThread> m_pAuThread;
    std::shared_ptr<GFAgent::CRelayServer> m_pRelayServer;
    std::shared_ptr<GFAgent::CScheduledTaskThread> m_pScheduledTaskThread;
    std::shared_ptr<QvaCore::CLuaThread> m_pTestModeDataGen;
    std::shared_ptr<QvaCore::CApp> m_pTestModeApp;  // its environment, made once

    // Clock-change anchor: wall-clock seconds and the tick count taken with them.
    std::mutex m_ClockLock;
    std::function<time_t()> m_WallClock;
    time_t m_AnchorTime = time(nullptr);
    uint32_t m_AnchorTicks = QvaCore::SystemTickCount();
    std::mutex m_DiagnosticLock;
    std::mutex m_ActivationLock;
    std::string m_ActivationUrl;
    int m_ActivationValue = 0;
    std::unique_ptr<GFAgent::CCreateDiagnosticThread> m_pDiagnosticThread;

    time_t m_StartTime;
    uint32_t m_StartTicks;

    mutable std::mutex m_NotificationLock;
    bool m_bInterfacesChanged = false;
    bool m_bInterfacesReported = false;
    bool m_bComponentUpdateAvailable = false;
    LogDataSource m_LogDataSource;
};

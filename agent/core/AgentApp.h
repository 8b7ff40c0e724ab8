#pragma once
// The agent daemon's application object: start-up, the daemon and its idle loop, the worker threads
// in their order, and shutdown in the reverse order with the configuration thread last.

#include <atomic>
#include <cstdint>
#include <ctime>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "agent/core/DatabaseSchema.h"
#include "agent/core/HostCredCache.h"
#include "agent/core/PlatformInfo.h"
#include "qvacore/Runnable.h"
#include "qvacore/tls.h"
#include "qvacore/Time.h"
#include "qvacore/Util.h"

struct stat;

namespace QvaCore {
class CHostMetaData;
class CHostMetaDataQueryResult;
class CInterfaces;
struct CExecResult;
class CSettings;
class CCmdLineParser;
class CLogTarget;
class CLuaThread;
class CApp;
}  // namespace QvaCore

namespace GFRpc {
class CCfUpdateComponents;
class CCfComponentInfoResult;
class CRelaySettings;
class CImScanStatus;
class CSqlEntitys;
class CSqlNvsEvent;
}  // namespace GFRpc

namespace GFAgent {
class CAgentLogWatcher;
class CConfigUpdateThread;
class CListenThread;
class CInterfaceWatcherThread;
class CLogReaderThread;
class CSSLCertThread;
class CSystemIntegrityThread;
class CLogInspectionThread;
class CCurrentFeedThread;
class CRelayServer;
class CScheduledTaskThread;
class CCreateDiagnosticThread;
}  // namespace GFAgent

class CAgentApp {
public:
    CAgentApp();
    ~CAgentApp();
    CAgentApp(const CAgentApp&) = delete;
    CAgentApp& operator=(const CAgentApp&) = delete;

    // OnInit, then OnRun and OnExit when it succeeded; the process exit code.
    int Run(int argc, char** argv);

    bool OnInit();
    int OnRun();
    int MainLoop();
    int OnExit();

    void Terminate(bool bUserRequestedShutdown);
    // Why the agent cannot come up; told to the command that started it.
    void NoteStartupFailure(const std::string& reason);
    bool IsTerminating() const { return m_bTerminate.load(); }
    static void SignalHandler(int signal);
    void InitSignalHandlers();
    bool LoadSecurityConfig();
    void StopThread(QvaCore::CRunnable* thread);
    void StopWorkerThreads();

    // Command line and paths.
    bool ParseCommandLine(int argc, char** argv);
    bool OnCmdLineParsed(QvaCore::CCmdLineParser& parser, const std::string& programPath);
    void OnInitCmdLine(QvaCore::CCmdLineParser& parser);

    // The configuration thread, null when none runs; the caller's copy keeps it alive while used.
    std::shared_ptr<GFAgent::CConfigUpdateThread> GetConfigUpdateThread() const { return Held(m_pConfigThread); }
    // Tools and benchmarks that run the module-facing threads without the whole agent.
    void SetConfigUpdateThread(std::shared_ptr<GFAgent::CConfigUpdateThread> thread) { Hold(m_pConfigThread, std::move(thread)); }
    void SetListenThread(std::shared_ptr<GFAgent::CListenThread> thread) { Hold(m_pListenThread, std::move(thread)); }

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

    // Fan-out of a new configuration, activation, the manager's reset and its integrity commands.
    // Each runs whole under the thread-control lock, so two of them never interleave.
    void OnSecurityConfigurationChanged();
    // The same fan-out when the thread-control lock is free now; false (nothing done) when another
    // operation holds it. The configuration thread uses it so that it never waits on an operation that
    // may itself be waiting for the configuration thread.
    bool TryOnSecurityConfigurationChanged();
    bool OnActivation(QvaCore::CRunnable* caller);
    // code comes in as the caller's success code and changes only on errors; true for 2xx.
    bool ResetConfiguration(QvaCore::CRunnable* caller, int& code, std::string& message);
    void OnSystemIntegrityCommand(bool flag, const std::string& text);

    // Databases and their key.
    bool PerformSchemaManagement(bool plain, bool encrypted);
    bool InitDbEncryptionKey();

    // TLS identity: the server context, the agent's credentials in its credential file, the manager's
    // CA certificate. The certificates are swapped under m_CertLock while sessions use the context.
    bool InitSSL();
    bool LoadCredentials();
    bool UseNewCertificateAndKey(const std::string& path);
    bool InstallDefaultCredentials();
    // Writes the credential file (atomically, the key under a sealed pass phrase); false, and the old
    // file kept, when the pass phrase cannot be sealed.
    bool EncryptPrivateKey(const std::string& path, EVP_PKEY* key, X509* cert);
    // protectedKey: the key was stored encrypted; rewrite: the file should be written again (older
    // form, or the machine's traits moved).
    QvaCore::PrivateKey GetSslOurCertificatePrivateKey(bool& protectedKey, bool& rewrite);
    QvaCore::PrivateKey GetSslOurCertificatePrivateKey(const std::string& path, bool& protectedKey, bool& rewrite);
    QvaCore::CSSLContext* GetSslContext() const { return m_pSslContext.get(); }
    // Runs `use` under the certificate lock with our certificate, the manager's CA certificate (each
    // null when not loaded) and the trust store of the TLS context (null without a context).
    void WithCertificates(const std::function<void(X509* ours, X509* manager, X509_STORE* trust)>& use) const;
    bool IsActivated() const { return m_bActivated.load(); }
    std::string GetSslOurFingerprint() const;
    std::string GetSslManagerFingerprint() const;
    std::string GetSslBootstrapFingerprint() const;
    std::string GetAgentGuid() const;
    // Identity and version of each database for the manager: 0, 2, 1, 3, 4 named "qv_agent", "si",
    // "lca", "am", "nvs"; a database that cannot be read is left out, its error in the outputs.
    std::vector<GFAgent::SDatabaseInfo> GetDatabaseInfo(const QvaCore::CRunnable* thread, int& errorCode,
                                                        std::string& errorText) const;

    // The Settings table of the agent database.
    std::string GetSetting(const std::string& name) const;
    bool GetSetting(const std::string& name, int& value) const;
    bool GetSetting(const std::string& name, std::vector<uint8_t>& value) const;
    void StoreSetting(const std::string& name, const std::string& value) const;
    void StoreSetting(const std::string& name, const std::vector<uint8_t>& value) const;
    void StoreSetting(const std::string& name, int value) const;

    // The proxy account ("user:password") of manager contact, kept in the settings file sealed to this
    // machine, never in clear. Get answers empty when none is set or the envelope does not open here;
    // Set with an empty text removes it, and is false (nothing stored) when the account cannot be sealed.
    std::string GetProxyAccount() const;
    bool SetProxyAccount(const std::string& account) const;
    // A clear account left by an older agent (settings file or database) is sealed and the clear value
    // removed; run once at start.
    void SealClearProxyAccount() const;
    static constexpr const char* kProxyAccountKey = "qvm_proxy_account";
    static constexpr const char* kSealedProxyAccountKey = "qvm_proxy_account_sealed";

    // Persistent data of the settings file.
    void PersistentDataRead();
    void PersistentDataWrite();
    void SetLastMgrVersion(const std::string& version);
    void GetLastMgrVersion(int& major, int& minor, int& build) const;
    bool ManagerVersionIsGreaterOrEqual(int major, int minor, int build) const;
    void SetLastAgentToMgrSession(int64_t time) { m_LastAgentToMgr = time; }
    void SetLastMgrToAgentSession(int64_t time) { m_LastMgrToAgent = time; }

    // Paths and switches.
    const std::string& GetAppName() const { return m_AppName; }
    const std::string& GetProgramName() const { return m_ProgramName; }
    const std::string& GetProgramDir() const { return m_ProgramDir; }
    const std::string& GetPlatformFile() const { return m_PlatformFile; }
    const std::string& GetCompilerPath() const { return m_CompilerPath; }
    const std::string& GetScriptPluginPath() const { return m_ScriptPluginPath; }
    const std::string& GetWorkingDir() const { return m_WorkDir; }
    const std::string& GetConfigFile() const { return m_ConfigFile; }
    const std::string& GetVmotionFile() const { return m_VmotionFile; }
    const std::string& GetQuarantineDir() const { return m_QuarantineDir; }
    const std::string& GetLibDir() const { return m_LibDir; }
    const std::string& GetSettingsFile() const { return m_SettingsFile; }
    const std::string& GetAgentDbFile() const { return m_AgentDb; }
    const std::string& GetLogFile() const { return m_LogFile; }
    const std::string& GetVersionFile() const { return m_VersionFile; }
    const std::string& GetAgentCertFile() const { return m_AgentCert; }
    const std::string& GetManagerCaCertFile() const { return m_ManagerCaCert; }
    const std::string& GetSiDbFile() const { return m_SiDb; }
    const std::string& GetLcaDbFile() const { return m_LcaDb; }
    const std::string& GetAmDbFile() const { return m_AmDb; }
    const std::string& GetNvsDbFile() const { return m_NvsDb; }
    const std::string& GetDiagDir() const { return m_DiagDir; }
    const char* GetCrashFile() const { return m_CrashFile; }
    const std::string& GetPidFile() const { return m_PidFile; }
    uint16_t GetListenPort() const { return m_ListenPort; }
    bool IsDebug() const { return m_bDebug; }
    bool IsTestMode() const { return m_bTestMode; }
    bool IsRescue() const { return m_bRescue; }
    const std::string& GetRescuePassword() const { return m_RescuePassword; }
    const std::string& GetRescueCommand() const { return m_RescueCommand; }
    const std::string& GetRescueArgument() const { return m_RescueArgument; }
    int32_t GetCommSize() const { return m_CommSize; }
    bool IsRelayEnabled() const { return m_bRelayEnabled; }
    bool IsRelayPatternOnly() const { return m_bRelayPatternOnly; }
    const std::string& GetRelayIPv4Addr() const { return m_RelayIPv4Addr; }
    const std::string& GetRelayIPv6Addr() const { return m_RelayIPv6Addr; }
    int64_t GetLastAgentToMgr() const { return m_LastAgentToMgr; }
    int64_t GetLastMgrToAgent() const { return m_LastMgrToAgent; }
    const std::string& GetVendorName() const { return m_VendorName; }
    const std::string& GetProductName() const { return m_ProductName; }
    QvaCore::CSettings* GetSettingsObject() const { return m_pSettings.get(); }

    // Services to the other threads and host data.
    // The host's interfaces; address labels ("eth0:1") are folded into the interface with the same
    // hardware address. On failure `code` and `text` say why.
    bool GetInterfaces(QvaCore::CInterfaces& interfaces, bool withAddresses, int& code, std::string& text);
    // Runs the command with the arguments, each passed whole (no shell), in the agent's environment.
    QvaCore::CExecResult Execute(const std::string& command, const std::vector<std::string>& arguments,
                                 unsigned timeoutMs = 0);

    // Compares the wall clock with the tick count since the last anchor; a jump beyond the
    // configuration's maximum on an activated agent is logged (event 5004) once, and re-anchors.
    void CheckForClockChange(bool force);
    // The wall clock that CheckForClockChange reads (tests inject one); null restores time().
    void SetWallClock(std::function<time_t()> clock);
    // Tests stand in for a loaded manager CA certificate.
    void SetActivatedForTest(bool activated) { m_bActivated = activated; }
    // Our certificate is the bootstrap one; the GUID text of our certificate (empty when none).
    bool GetSslIsUsingBootstrapCertificate() const { return GetSslOurFingerprint() == GetSslBootstrapFingerprint(); }
    std::string GetSslOurCertificateGUIDStr() const { return GetAgentGuid(); }
    // File times to milliseconds since 1970: from nanoseconds, and from 100-ns units since 1601.
    static int64_t FileTimestampToJTime(int64_t ns) { return ns / 1000000; }
    static int64_t FileTimestampToJTimeUnix(int64_t ns) { return ns / 1000000; }
    static int64_t FileTimestampToJTimeWindows(int64_t t)
    {
        return t < 116444736000000000LL ? 0 : (t - 116444736000000000LL) / 10000;
    }
    // Starts a diagnostic package; on success `message` is its token. A second request while one is
    // built answers 503 and the running token.
    bool CreateDiagnostic(uint32_t items, uint64_t sizeLimit, int& code, std::string& message);
    bool GetDiagnosticResult(const std::string& token, int& code, std::string& message, std::string& path);
    // A local session's password against the configuration's harden password (constant time); an
    // empty harden password lets every session through.
    bool Authenticate(const std::string& password);
    bool Authenticate(const std::string& user, const std::string& password) { (void)user; return Authenticate(password); }
    bool IsRunningAsService() const { return true; }
    bool HardenAgent() const { return true; }
    bool OnRescue() const { return false; }
    void UpdatePlatformFirewallStatus() {}
    void UpdateSystemFirewallStatus() {}
    bool FileGetAlternateStreams(const std::string&, std::vector<std::string>& streams) const
    {
        streams.clear();
        return true;
    }
    bool FileGetAlternateStreamInfo(const std::string&, const std::string&) const { return false; }
    // A host-metadata item of the configuration: "environmentVariable" items set the agent's variable.
    bool AgentConfigHmdCB(const QvaCore::CHostMetaData& item);
    bool AgentConfigHmdCB(const QvaCore::CHostMetaData& item, void*) { return AgentConfigHmdCB(item); }
    bool IsFinishedInitializing() const;
    // Hands the configuration thread the local offset from UTC in seconds (east positive).
    void SetIMUTCOffset();

    // Forwarders to the threads; the neutral answer when the thread does not exist.
    bool ActivateWithManager(const std::string& url, int value, const std::map<std::string, std::string>& params,
                             std::string& out);
    void SuspendHeartbeatsTemporarily(bool suspend);
    int UpdateLastHeartbeatTimestamp(bool value);
    // How often an early heartbeat was asked for (tests read it).
    int GetEarlyHeartbeatRequests() const { return m_EarlyHeartbeatRequests.load(); }
    bool SetHeartbeatUserParams(const std::map<std::string, std::string>& params);
    int GetListenIpVersion() const;
    bool IsListenPortOpen(uint8_t version, uint16_t port) const;
    void OnInterfacesChanged();
    bool IsSystemIntegrityScanRunning() const;
    // The manager's entity and event queries of the modules (RPC types 13 and 14). On success `message`
    // holds the answer's XML; false with `code` and `message` set, or untouched when the module is absent.
    bool GetEntities(QvaCore::CRunnable* caller, int64_t lastId, int maxEntities, int& code, std::string& message);
    bool GetEventsIntegrity(QvaCore::CRunnable* caller, int64_t lastId, int64_t secondId, int64_t from, int64_t to,
                            int limit, int& code, std::string& message);
    bool GetEventsLogInspection(QvaCore::CRunnable* caller, int64_t lastId, int64_t from, int64_t to, int limit,
                                int& code, std::string& message);
    // The integrity scan's status (the agent status carries its scan in progress); false without the thread.
    bool GetSystemIntegrityStatus(QvaCore::CRunnable* caller, GFRpc::CImScanStatus& status);
    // Entities scanned outside the agent go to the integrity thread; without it they are dropped with a
    // warning. An aborted outside scan stops the scanners and removes what the scan recorded.
    void OnReceivedExternalEntityData(std::unique_ptr<GFRpc::CSqlEntitys> entities, bool realtime);
    void OnExternalScanAborted();
    bool GetEventsAntiMalware(QvaCore::CRunnable* caller, int64_t lastId, int64_t from, int64_t to, int limit,
                              int& code, std::string& message);
    bool GetEventsAntiSpyware(QvaCore::CRunnable* caller, int64_t lastId, int64_t from, int64_t to, int limit,
                              int& code, std::string& message);
    bool GetEventsNorvessa(QvaCore::CRunnable* caller, int64_t lastId, int64_t from, int64_t to, int limit, int& code,
                           std::string& message);
    // Records one URL-rating event: its time and detect-only flag set here, then syslog and the store.
    void AddNvsEvent(QvaCore::CRunnable* caller, GFRpc::CSqlNvsEvent& event);
    bool GetLogFilename(int driver, std::string& name) const;
    // The manager's log download of a module log kind; without a log reader (or while stopping) only
    // whether a module is expected (test mode).
    bool GetLogData(int driver, long from, long to, const std::string& label,
                    bool (*callback)(void*, long, long, const std::string&), void* context);
    // Module device id -> the configuration's interface id; 0 without a configuration thread.
    int GetInterfaceID(int deviceId) const;
    // The virtual-machine protection state reported in the agent status (GFRpc::CAgentStatus).
    void SetVmProtection(int state) { m_VmProtection = state; }
    int GetVmProtection() const { return m_VmProtection.load(); }
    // The configuration's index of an interface (by its MAC text); 0 without a configuration thread.
    int GetInterfaceIndex(const std::string& name) const;
    // Platform credentials: not available on this platform (code 501).
    template <class Credentials>
    bool GetHostCredentialInfo(Credentials& credentials, int& code, std::string& text) const;
    std::shared_ptr<GFAgent::CCurrentFeedThread> GetAuThread() const { return Held(m_pAuThread); }
    std::shared_ptr<GFAgent::CRelayServer> GetRelayServer() const { return Held(m_pRelayServer); }
    // Component updates and the relay role (agent/app/AppUpdateServices.cc): a manager's update
    // request goes to the relay (unless it names the agent's own product) or to the update thread;
    // component information of the relay on relays; the relay switch; update bundles.
    void RequestCfUpdate(const GFRpc::CCfUpdateComponents& request, int& status, std::string& text);
    std::unique_ptr<GFRpc::CCfComponentInfoResult> GetCfComponentInfo(int& status, std::string& text);
    void SetRelayServer(const GFRpc::CRelaySettings& settings, int& status, std::string& text);
    void CreateUpdateBundle(int& status, std::string& text);

    // Services of the command sessions. The session's certificate, key and the certificate to verify
    // the peer against (the manager's once activated, else our own), copied under the certificate lock.
    bool GetSessionCredentials(std::unique_ptr<QvaCore::CSSLCert>& own, QvaCore::PrivateKey& key,
                               std::unique_ptr<QvaCore::CSSLCert>& verifyAgainst) const;
    // The manager certificate of a file becomes the one peers are checked against; the agent is then
    // activated. False (nothing changed) when the file holds no certificate or the context refuses it.
    bool UseNewManagerCertificate(const std::string& path, std::string& error);
    // The notification list of the responses ("GetInterfaces,UpdateComponent,GetInstallResult" or part).
    std::string GetNotifications() const;
    void SetInterfacesChanged(bool changed);
    void SetInterfacesReported(bool reported);
    void SetComponentUpdateAvailable(bool available);
    // The worst event level since the last status report; Take also resets it.
    int GetEventStatusLevel() const;
    // Makes the agent event log the process's log target (start-up does it; tests may call it alone).
    void StartEventLog();
    int TakeEventStatusLevel();
    const std::string& GetInstallationLogPath() const { return m_LogFile; }
    const std::string& GetInstallationVersionPath() const { return m_VersionFile; }
    // The hook around each request of a batch; nothing on this platform refuses one.
    bool CommandHook(bool before, QvaCore::CRunnable* session, const void* request, void* response, bool* output)
    {
        (void)before, (void)session, (void)request, (void)response, (void)output;
        return true;
    }
    bool HardenAgent(bool harden, bool persist) const
    {
        (void)harden, (void)persist;
        return true;
    }
    // Stored module log records of one stream (0 packet, 1 payload) between two times in seconds (0:
    // open), whose text holds `pattern`; each goes to the collector (time, text, out-of-order window in
    // seconds) until it answers false or `stop` is set. False when the records cannot be read.
    using LogDataCollector = std::function<bool(int64_t time, const std::string& text, int64_t window)>;
    bool GetLogData(int driver, int64_t start, int64_t end, const std::string& pattern, const std::atomic<bool>* stop,
                    const LogDataCollector& collector);
    // Tests stand in for the module log reader.
    using LogDataSource = std::function<bool(int driver, int64_t start, int64_t end, const std::string& pattern,
                                             const LogDataCollector& collector)>;
    void SetLogDataSourceForTest(LogDataSource source) { m_LogDataSource = std::move(source); }

    // User and group names by id, through caches in front of the host's databases.
    using CHostCredCache = GFAgent::CHostCredCache;
    bool LookupGroupId(const std::string& host, const std::string& key, std::string& name);
    bool LookupUserId(const std::string& host, const std::string& key, std::string& name);
    bool LookupGroupId(const std::string& host, uint32_t id, std::string& idText, std::string& name);
    bool LookupUserId(const std::string& host, uint32_t id, std::string& idText, std::string& name);
    void ClearGroupAndUserLookupCache();
    bool PerformCacheMaintenance();
    CHostCredCache& GetGroupCache() { return m_GroupCache; }
    CHostCredCache& GetUserCache() { return m_UserCache; }
    static bool HostCredToString(uint32_t id, std::string& text);
    // The group name of a decimal id: false (name emptied) on a look-up error; true with the name
    // unchanged when the id has no entry.
    static bool LookupGID(const std::string& host, const std::string& idText, std::string& name);

    // Host data for the manager and integrity monitoring. The trailing arguments are the query's.
    bool GetHmdUsers(QvaCore::CHostMetaDataQueryResult& result, int argc = 0, const std::string* argv = nullptr);
    bool GetHmdGroups(QvaCore::CHostMetaDataQueryResult& result, int argc = 0, const std::string* argv = nullptr);
    bool GetHmdRegistryValue(QvaCore::CHostMetaDataQueryResult&, int, const std::string*) { return false; }
    bool GetHmdRegistryKey(QvaCore::CHostMetaDataQueryResult&, int, const std::string*) { return false; }
    bool GetHmdServices(QvaCore::CHostMetaDataQueryResult&, int, const std::string*) { return false; }
    bool GetHmdWmiData(QvaCore::CHostMetaDataQueryResult&, int, const std::string*) { return false; }
    // Times in nanoseconds since 1970 and the size of the path itself (a link is not followed).
    bool GetFileTimestamps(const std::string& path, int64_t* accessed, int64_t* modified, int64_t* changed,
                           int64_t* size, struct stat* info = nullptr) const;
    // An ELF object (executable, shared object, relocatable or core) on the open descriptor.
    bool FileIsExecutable(const std::string& path, int fd) const;
    // Owner and group of the path and its access-control text, once with ids and once with names;
    // a file without an extended ACL gets its mode in octal in the id text.
    bool FileGetSecurityInfo(const std::string& path, std::string& ownerId, std::string& ownerName,
                             std::string& groupId, std::string& groupName, std::string& aclIds,
                             std::string& aclNames);
    // One "runningProcess" record per process; the arguments "detailed" and "integrityFormat" add the
    // id and the group, and the latter keys each record "<name>/<pid>".
    bool GetHmdProcesses(QvaCore::CHostMetaDataQueryResult& result, int argc = 0, const std::string* argv = nullptr);
    void SetProcDir(const std::string& dir) { m_ProcDir = dir; }
    // "<name>/<pid>", or the bare id when the name is null.
    static std::string FormatHmdProcessIdentifier(bool integrityFormat, unsigned long pid, const char* name);
    bool GetHmdInstalledSoftware(QvaCore::CHostMetaDataQueryResult& result, int argc = 0,
                                 const std::string* argv = nullptr);
    bool GetLastBootTime(time_t&) const { return false; }
    void ShowRebootNotification(int) {}

    static constexpr const char* s_Trace = "Appl";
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
    void SetAsideUnopenableKey(const std::vector<uint8_t>& sealed);
    void SetPeerVerification(bool requireCertificate);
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

    // Switches.
    bool m_bDebug = false;
    bool m_bTestMode = false;
    bool m_bRescue = false;
    std::atomic<bool> m_bTerminate{false};
    std::atomic<int> m_EarlyHeartbeatRequests{0};
    std::atomic<int> m_VmProtection{0};

    // Paths.
    std::string m_AppName;
    std::string m_ProgramDir;
    std::string m_ProgramName;
    std::string m_PlatformFile;
    std::string m_CompilerPath;
    std::string m_ScriptPluginPath;
    std::string m_WorkDir;
    std::string m_ConfigFile;
    std::string m_VmotionFile;
    std::string m_QuarantineDir;
    std::string m_LibDir;
    std::string m_SettingsFile;
    std::string m_AgentDb;
    std::string m_LogFile;
    std::string m_VersionFile;
    std::string m_AgentCert;
    std::string m_ManagerCaCert;
    std::string m_SiDb;
    std::string m_LcaDb;
    std::string m_AmDb;
    std::string m_NvsDb;
    std::string m_DiagDir;
    char m_CrashFile[1024] = {};
    std::string m_PidFile;
    int m_PidFd = -1;  // the locked pid file while this process owns it
    int m_StartupReport = -1;  // to the starting command until the daemon serves (or failed)
    std::mutex m_StartupLock;
    std::string m_StartupFailure;
    uint16_t m_ListenPort = 4118;
    std::string m_RescuePassword;
    std::string m_RescueCommand;
    std::string m_RescueArgument;
    std::string m_VendorName = "Lanterra Inc.";
    std::string m_ProductName = "Quorvane Agent";

    // Persistent data.
    std::unique_ptr<QvaCore::CSettings> m_pSettings;
    int32_t m_CommSize = 1024 * 1024;
    bool m_bRelayEnabled = false;
    bool m_bRelayPatternOnly = false;
    std::string m_RelayIPv4Addr;
    std::string m_RelayIPv6Addr;
    int64_t m_LastAgentToMgr = 0;
    int64_t m_LastMgrToAgent = 0;
    mutable std::mutex m_MgrVersionLock;
    std::string m_LastMgrVersion;
    unsigned m_MgrMajor = 0;
    unsigned m_MgrMinor = 0;
    unsigned m_MgrBuild = 0;

    // TLS objects; m_CertLock guards the certificates, fingerprints and GUID.
    std::unique_ptr<QvaCore::CSSLContext> m_pSslContext;
    mutable std::mutex m_CertLock;
    std::unique_ptr<QvaCore::CSSLCert> m_pOurCert;
    std::unique_ptr<QvaCore::CSSLCert> m_pManagerCert;
    std::string m_SslOurFingerprint;
    std::string m_SslManagerFingerprint;
    std::string m_SslBootstrapFingerprint;
    std::string m_AgentGuid;
    std::atomic<bool> m_bActivated{false};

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

    std::string m_ProcDir = "/proc";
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
    CHostCredCache m_GroupCache{900000, 64, &CAgentApp::LookupGID};
    CHostCredCache m_UserCache{900000, 256, [](const std::string& host, const std::string& key, std::string& name) {
        return QvaCore::LookupUID(host, key, name);
    }};

    time_t m_StartTime;
    uint32_t m_StartTicks;

    mutable std::mutex m_NotificationLock;
    bool m_bInterfacesChanged = false;
    bool m_bInterfacesReported = false;
    bool m_bComponentUpdateAvailable = false;
    LogDataSource m_LogDataSource;
};

template <class Credentials>
bool CAgentApp::GetHostCredentialInfo(Credentials& credentials, int& code, std::string& text) const
{
    return GFAgent::GetPlatformCredentials(credentials, code, text);
}

// The one application object of the process.
CAgentApp& wxGetApp();
// The application object, or null before it exists and after it is gone (threads that tests run alone).
CAgentApp* wxGetAppPtr();

// Appends every maximal run of characters that are not separators.
template <class List>
void Tokenize(List& list, const std::string& text, const char* separators)
{
    size_t at = text.find_first_not_of(separators);
    while (at != std::string::npos) {
        size_t end = text.find_first_of(separators, at);
        list.push_back(text.substr(at, end == std::string::npos ? std::string::npos : end - at));
        at = end == std::string::npos ? end : text.find_first_not_of(separators, end);
    }
}

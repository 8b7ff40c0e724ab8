#pragma once
// What every thread of the agent asks of the application: paths and switches, the settings, the TLS
// identity and host data, kept here; and the calls into the running application (its threads, the
// manager's commands, the event stores), which the application object in agent/app implements. The
// subsystems reach the application through this class alone.

#include <atomic>
#include <cstdint>
#include <ctime>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <optional>
#include <vector>

#include "agent/core/DatabaseSchema.h"
#include "agent/core/HostCredCache.h"
#include "agent/core/PlatformInfo.h"
#include "qvacore/Runnable.h"
#include "qvacore/tls.h"
#include "qvacore/Util.h"

struct stat;

namespace QvaCore {
class CHostMetaData;
class CHostMetaDataQueryResult;
class CInterfaces;
struct CExecResult;
class CSettings;
class CCmdLineParser;
}  // namespace QvaCore

namespace GFRpc {
class CCfUpdateComponents;
class CCfComponentInfoResult;
class CRelaySettings;
class CImScanStatus;
class CSqlEntitys;
class CSecurityConfiguration;
}  // namespace GFRpc

namespace GFAgent {

class CConfigUpdateThread;
class CCurrentFeedThread;
class CRelayServer;

class CAgentServices {
public:
    CAgentServices() = default;
    virtual ~CAgentServices() = default;
    CAgentServices(const CAgentServices&) = delete;
    CAgentServices& operator=(const CAgentServices&) = delete;

    // ---- Calls into the running application ----

    virtual void Terminate(bool bUserRequestedShutdown) = 0;
    // Why the agent cannot come up; told to the command that started it.
    virtual void NoteStartupFailure(const std::string& reason) = 0;
    bool IsTerminating() const { return m_bTerminate.load(); }
    // Stops a worker thread on the application's behalf (a thread that found it must end).
    virtual void StopThread(QvaCore::CRunnable* thread) = 0;

    // The configuration thread, null when none runs; the caller's copy keeps it alive while used.
    virtual std::shared_ptr<CConfigUpdateThread> GetConfigUpdateThread() const = 0;
    virtual std::shared_ptr<CCurrentFeedThread> GetAuThread() const = 0;
    virtual std::shared_ptr<CRelayServer> GetRelayServer() const = 0;

    // Fan-out of a new configuration, activation, the manager's reset and its integrity commands.
    // Each runs whole under the thread-control lock, so two of them never interleave.
    virtual void OnSecurityConfigurationChanged() = 0;
    // The same fan-out when the thread-control lock is free now; false (nothing done) when another
    // operation holds it. The configuration thread uses it so that it never waits on an operation that
    // may itself be waiting for the configuration thread.
    virtual bool TryOnSecurityConfigurationChanged() = 0;
    virtual bool OnActivation(QvaCore::CRunnable* caller) = 0;
    // code comes in as the caller's success code and changes only on errors; true for 2xx.
    virtual bool ResetConfiguration(QvaCore::CRunnable* caller, int& code, std::string& message) = 0;
    virtual void OnSystemIntegrityCommand(bool flag, const std::string& text) = 0;
    // The configuration's change count; false without a configuration thread.
    virtual bool GetConfigurationTick(uint32_t& tick) const = 0;
    // One component's syslog settings and the host's identity in the configuration; the outputs stay
    // untouched without a configuration thread.
    virtual void GetSyslogConfiguration(const char* component, bool& enabled, std::string& host, int& port,
                                        int& facility, int& format) const = 0;
    // Whether the address is one the agent's own links use: the manager's (learned, or a manager URL's
    // host resolved), the manager proxy's, a syslog host's, an update relay's or its proxy's. The
    // agent's defences never block such an address on what a packet from it seemed to show, since a
    // source address is easily forged. Dotted or IPv6 text.
    virtual bool IsAgentLinkAddress(const std::string& address)
    {
        (void)address;
        return false;
    }
    // The agent is about to dial one of its links at this address (dotted or IPv6 text): from now on
    // it is one of them, and an entry a probe put on the blacklist for it before (the address was
    // someone else's then, or the probe was forged) goes, or the link stays cut off.
    virtual void OnLinkDialled(const std::string& address) { (void)address; }
    virtual void GetHostIdentity(std::string& hostName, int& hostId, std::string& tenantId,
                                 std::string& tenantName) const = 0;
    // A new configuration was applied: the URL-rating settings follow it.
    virtual void OnNvsConfiguration(const GFRpc::CSecurityConfiguration& config) = 0;

    // Identity and version of each database for the manager: 0, 2, 1, 3, 4 named "qv_agent", "si",
    // "lca", "am", "nvs"; a database that cannot be read is left out, its error in the outputs.
    virtual std::vector<SDatabaseInfo> GetDatabaseInfo(const QvaCore::CRunnable* thread, int& errorCode,
                                                       std::string& errorText) const = 0;

    // The host's interfaces; address labels ("eth0:1") are folded into the interface with the same
    // hardware address. On failure `code` and `text` say why.
    virtual bool GetInterfaces(QvaCore::CInterfaces& interfaces, bool withAddresses, int& code,
                               std::string& text) = 0;
    // Runs the command with the arguments, each passed whole (no shell), in the agent's environment.
    virtual QvaCore::CExecResult Execute(const std::string& command, const std::vector<std::string>& arguments,
                                         unsigned timeoutMs = 0) = 0;
    // Compares the wall clock with the tick count since the last anchor; a jump beyond the
    // configuration's maximum on an activated agent is logged (event 5004) once, and re-anchors.
    virtual void CheckForClockChange(bool force) = 0;
    // Starts a diagnostic package; on success `message` is its token. A second request while one is
    // built answers 503 and the running token.
    virtual bool CreateDiagnostic(uint32_t items, uint64_t sizeLimit, int& code, std::string& message) = 0;
    virtual bool GetDiagnosticResult(const std::string& token, int& code, std::string& message,
                                     std::string& path) = 0;
    // A local session's password against the configuration's harden password (constant time); an
    // empty harden password lets every session through.
    virtual bool Authenticate(const std::string& password) = 0;
    bool Authenticate(const std::string& user, const std::string& password) { (void)user; return Authenticate(password); }
    // Hands the configuration thread the local offset from UTC in seconds (east positive).
    virtual void SetIMUTCOffset() = 0;

    // Forwarders to the threads; the neutral answer when the thread does not exist.
    virtual bool ActivateWithManager(const std::string& url, int value,
                                     const std::map<std::string, std::string>& params, std::string& out) = 0;
    virtual void SuspendHeartbeatsTemporarily(bool suspend) = 0;
    virtual int UpdateLastHeartbeatTimestamp(bool value) = 0;
    virtual bool SetHeartbeatUserParams(const std::map<std::string, std::string>& params) = 0;
    virtual int GetListenIpVersion() const = 0;
    virtual bool IsListenPortOpen(uint8_t version, uint16_t port) const = 0;
    virtual void OnInterfacesChanged() = 0;
    virtual bool IsSystemIntegrityScanRunning() const = 0;
    // The manager's entity and event queries of the modules (RPC types 13 and 14). On success `message`
    // holds the answer's XML; false with `code` and `message` set, or untouched when the module is absent.
    virtual bool GetEntities(QvaCore::CRunnable* caller, int64_t lastId, int maxEntities, int& code,
                             std::string& message) = 0;
    virtual bool GetEventsIntegrity(QvaCore::CRunnable* caller, int64_t lastId, int64_t secondId, int64_t from,
                                    int64_t to, int limit, int& code, std::string& message) = 0;
    virtual bool GetEventsLogInspection(QvaCore::CRunnable* caller, int64_t lastId, int64_t from, int64_t to,
                                        int limit, int& code, std::string& message) = 0;
    // The integrity scan's status (the agent status carries its scan in progress); false without the thread.
    virtual bool GetSystemIntegrityStatus(QvaCore::CRunnable* caller, GFRpc::CImScanStatus& status) = 0;
    // Entities scanned outside the agent go to the integrity thread; without it they are dropped with a
    // warning. An aborted outside scan stops the scanners and removes what the scan recorded.
    virtual void OnReceivedExternalEntityData(std::unique_ptr<GFRpc::CSqlEntitys> entities, bool realtime) = 0;
    virtual void OnExternalScanAborted() = 0;
    virtual bool GetEventsAntiMalware(QvaCore::CRunnable* caller, int64_t lastId, int64_t from, int64_t to,
                                      int limit, int& code, std::string& message) = 0;
    virtual bool GetEventsAntiSpyware(QvaCore::CRunnable* caller, int64_t lastId, int64_t from, int64_t to,
                                      int limit, int& code, std::string& message) = 0;
    virtual bool GetEventsNorvessa(QvaCore::CRunnable* caller, int64_t lastId, int64_t from, int64_t to, int limit,
                                   int& code, std::string& message) = 0;
    virtual bool GetLogFilename(int driver, std::string& name) const = 0;
    // The manager's log download of a module log kind; without a log reader (or while stopping) only
    // whether a module is expected (test mode).
    virtual bool GetLogData(int driver, long from, long to, const std::string& label,
                            bool (*callback)(void*, long, long, const std::string&), void* context) = 0;
    // Stored module log records of one stream (0 packet, 1 payload) between two times in seconds (0:
    // open), whose text holds `pattern`; each goes to the collector (time, text, out-of-order window in
    // seconds) until it answers false or `stop` is set. False when the records cannot be read.
    using LogDataCollector = std::function<bool(int64_t time, const std::string& text, int64_t window)>;
    virtual bool GetLogData(int driver, int64_t start, int64_t end, const std::string& pattern,
                            const std::atomic<bool>* stop, const LogDataCollector& collector) = 0;
    // Module device id -> the configuration's interface id; 0 without a configuration thread.
    virtual int GetInterfaceID(int deviceId) const = 0;
    // The configuration's index of an interface (by its MAC text); 0 without a configuration thread.
    virtual int GetInterfaceIndex(const std::string& name) const = 0;
    virtual bool PerformCacheMaintenance() = 0;

    // Component updates and the relay role: a manager's update request goes to the relay (unless it
    // names the agent's own product) or to the update thread; component information of the relay on
    // relays; the relay switch; update bundles.
    virtual void RequestCfUpdate(const GFRpc::CCfUpdateComponents& request, int& status, std::string& text) = 0;
    virtual std::unique_ptr<GFRpc::CCfComponentInfoResult> GetCfComponentInfo(int& status, std::string& text) = 0;
    virtual void SetRelayServer(const GFRpc::CRelaySettings& settings, int& status, std::string& text) = 0;
    virtual void CreateUpdateBundle(int& status, std::string& text) = 0;

    // Services of the command sessions. The session's certificate, key and the certificate to verify
    // the peer against (the manager's once activated, else our own), copied under the certificate lock.
    virtual bool GetSessionCredentials(std::unique_ptr<QvaCore::CSSLCert>& own, QvaCore::PrivateKey& key,
                                       std::unique_ptr<QvaCore::CSSLCert>& verifyAgainst) const = 0;
    // The manager certificate of a file becomes the one peers are checked against; the agent is then
    // activated. False (nothing changed) when the file holds no certificate or the context refuses it.
    virtual bool UseNewManagerCertificate(const std::string& path, std::string& error) = 0;
    // The notification list of the responses ("GetInterfaces,UpdateComponent,GetInstallResult" or part).
    virtual std::string GetNotifications() const = 0;
    virtual void SetInterfacesChanged(bool changed) = 0;
    virtual void SetInterfacesReported(bool reported) = 0;
    virtual void SetComponentUpdateAvailable(bool available) = 0;
    // The worst event level since the last status report; Take also resets it.
    virtual int GetEventStatusLevel() const = 0;
    virtual int TakeEventStatusLevel() = 0;

    // ---- Services kept here ----

    // Command line and paths.
    bool ParseCommandLine(int argc, char** argv);
    bool OnCmdLineParsed(QvaCore::CCmdLineParser& parser, const std::string& programPath);
    void OnInitCmdLine(QvaCore::CCmdLineParser& parser);

    // The database key.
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
    // Tests stand in for a loaded manager CA certificate.
    void SetActivatedForTest(bool activated) { m_bActivated = activated; }
    // Our certificate is the bootstrap one; the GUID text of our certificate (empty when none).
    bool GetSslIsUsingBootstrapCertificate() const { return GetSslOurFingerprint() == GetSslBootstrapFingerprint(); }
    std::string GetSslOurCertificateGUIDStr() const { return GetAgentGuid(); }

    // The Settings table of the agent database.
    std::string GetSetting(const std::string& name) const;
    bool GetSetting(const std::string& name, int& value) const;
    bool GetSetting(const std::string& name, std::vector<uint8_t>& value) const;
    void StoreSetting(const std::string& name, const std::string& value) const;
    void StoreSetting(const std::string& name, const std::vector<uint8_t>& value) const;
    void StoreSetting(const std::string& name, int value) const;
    // The names of the settings that begin with `prefix`, in order.
    std::vector<std::string> SettingNames(const std::string& prefix) const;
    void DeleteSetting(const std::string& name) const;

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
    int64_t GetLastAgentToMgr() const { return m_LastAgentToMgr.load(); }
    int64_t GetLastMgrToAgent() const { return m_LastMgrToAgent.load(); }
    const std::string& GetVendorName() const { return m_VendorName; }
    const std::string& GetProductName() const { return m_ProductName; }
    QvaCore::CSettings* GetSettingsObject() const { return m_pSettings.get(); }
    const std::string& GetInstallationLogPath() const { return m_LogFile; }
    const std::string& GetInstallationVersionPath() const { return m_VersionFile; }

    // The virtual-machine protection state reported in the agent status (GFRpc::CAgentStatus).
    void SetVmProtection(int state) { m_VmProtection = state; }
    int GetVmProtection() const { return m_VmProtection.load(); }
    // Platform credentials: not available on this platform (code 501).
    template <class Credentials>
    bool GetHostCredentialInfo(Credentials& credentials, int& code, std::string& text) const
    {
        return GetPlatformCredentials(credentials, code, text);
    }

    // What this platform lacks answers neutrally.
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
    bool GetLastBootTime(time_t&) const { return false; }
    void ShowRebootNotification(int) {}

    // File times to milliseconds since 1970: from nanoseconds, and from 100-ns units since 1601.
    static int64_t FileTimestampToJTime(int64_t ns) { return ns / 1000000; }
    static int64_t FileTimestampToJTimeUnix(int64_t ns) { return ns / 1000000; }
    static int64_t FileTimestampToJTimeWindows(int64_t t)
    {
        return t < 116444736000000000LL ? 0 : (t - 116444736000000000LL) / 10000;
    }

    // User and group names by id, through caches in front of the host's databases.
    bool LookupGroupId(const std::string& host, const std::string& key, std::string& name);
    bool LookupUserId(const std::string& host, const std::string& key, std::string& name);
    bool LookupGroupId(const std::string& host, uint32_t id, std::string& idText, std::string& name);
    bool LookupUserId(const std::string& host, uint32_t id, std::string& idText, std::string& name);
    void ClearGroupAndUserLookupCache();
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
    // The same with the path's status (lstat) already at hand.
    bool FileGetSecurityInfo(const std::string& path, const struct stat& status, std::string& ownerId,
                             std::string& ownerName, std::string& groupId, std::string& groupName,
                             std::string& aclIds, std::string& aclNames);
    // One "runningProcess" record per process; the arguments "detailed" and "integrityFormat" add the
    // id and the group, and the latter keys each record "<name>/<pid>".
    bool GetHmdProcesses(QvaCore::CHostMetaDataQueryResult& result, int argc = 0, const std::string* argv = nullptr);
    void SetProcDir(const std::string& dir) { m_ProcDir = dir; }
    // "<name>/<pid>", or the bare id when the name is null.
    static std::string FormatHmdProcessIdentifier(bool integrityFormat, unsigned long pid, const char* name);
    bool GetHmdInstalledSoftware(QvaCore::CHostMetaDataQueryResult& result, int argc = 0,
                                 const std::string* argv = nullptr);

    static constexpr const char* s_Trace = "Appl";

protected:
    // The application object of the process is the one that wxGetApp answers from its construction to
    // its destruction.
    static void Publish(CAgentServices* app);
    static void Withdraw(CAgentServices* app);

    void SetAsideUnopenableKey(const std::vector<uint8_t>& sealed, const std::string& why);
    // An earlier database key kept aside that opens here, with the databases set aside with it back in
    // place (the current ones set aside in their turn); empty when none opens.
    std::optional<std::string> TakeBackEarlierKey(const std::vector<uint8_t>& current);
    // The agent's credential file holds a sealed pass phrase that opens here.
    bool CredentialsOpenHere() const;
    void SetPeerVerification(bool requireCertificate);

    // Switches.
    bool m_bDebug = false;
    bool m_bTestMode = false;
    bool m_bRescue = false;
    std::atomic<bool> m_bTerminate{false};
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
    uint16_t m_ListenPort = 4118;
    std::string m_RescuePassword;
    std::string m_RescueCommand;
    std::string m_RescueArgument;
    std::string m_VendorName = "Lanterra Inc.";
    std::string m_ProductName = "Quorvane Agent";

    // Persistent data. The rule for state other threads read: what PersistentDataRead and the
    // command line set is written once, before any thread starts, and only read after; what changes
    // while threads run is atomic (the session times) or under its own lock (the manager's version,
    // the certificates).
    std::unique_ptr<QvaCore::CSettings> m_pSettings;
    int32_t m_CommSize = 1024 * 1024;
    bool m_bRelayEnabled = false;
    bool m_bRelayPatternOnly = false;
    std::string m_RelayIPv4Addr;
    std::string m_RelayIPv6Addr;
    std::atomic<int64_t> m_LastAgentToMgr{0};
    std::atomic<int64_t> m_LastMgrToAgent{0};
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

    std::string m_ProcDir = "/proc";
    CHostCredCache m_GroupCache{900000, 64, &CAgentServices::LookupGID};
    CHostCredCache m_UserCache{900000, 256, [](const std::string& host, const std::string& key, std::string& name) {
        return QvaCore::LookupUID(host, key, name);
    }};
};

}  // namespace GFAgent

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

// The one application object of the process.
GFAgent::CAgentServices& wxGetApp();
// The application object, or null before it exists and after it is gone (threads that tests run alone).
GFAgent::CAgentServices* wxGetAppPtr();

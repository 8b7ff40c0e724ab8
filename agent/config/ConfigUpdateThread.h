#pragma once
// The configuration thread: the one owner of the installed security configuration. Every other thread
// reads the configuration through its getters, which copy what they hand out under the configuration
// mutex, and answer the "without configuration" defaults while none is installed. It also owns the
// module handle and is the agent's one gateway to the filter module.

#include <sys/socket.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <openssl/evp.h>
#include <openssl/x509.h>

#include "agent/config/DriverInterface.h"
#include "agent/config/qvi.h"
#include "common/qva_conntrack.h"
#include "gfrpc/integrity.h"
#include "gfrpc/secconfig.h"
#include "qvacore/Runnable.h"
#include "qvacore/tls.h"

namespace QvaCore {
class CSettings;
}

struct ICFRELAY_Source;
struct ICFRELAY_Proxy;

namespace GFAgent {

// One queued configuration, shared by the thread that asked for it and the configuration thread.
// The reference count changes only by compare-and-swap; whoever drops it to 0 deletes the record.
class CConfigUpdateData {
public:
    CConfigUpdateData(std::unique_ptr<GFRpc::CSecurityConfiguration> configuration, std::string signedText,
                      std::string digest)
        : m_SignedText(std::move(signedText)), m_Digest(std::move(digest)), m_pConfiguration(std::move(configuration))
    {
    }
    void AddRef();
    // True when this dropped the last reference: the caller deletes the record.
    bool Release();

    bool m_bResult = false;     // under m_Lock
    bool m_bDone = false;       // the thread has stored the result (under m_Lock)
    bool m_bAbandoned = false;  // the requester stopped waiting (under m_Lock)
    std::string m_SignedText;
    std::string m_Digest;
    std::unique_ptr<GFRpc::CSecurityConfiguration> m_pConfiguration;  // moved out when applied
    // A signed configuration from the manager: refused when the thread takes it, should it then be
    // older than the installed one; its signing time is the installed one's from then on.
    bool m_bOrdered = false;
    int64_t m_SigningTime = 0;
    std::string m_Refusal;  // why the thread refused it (under m_Lock)
    std::mutex m_Lock;
    std::condition_variable m_Signal;

private:
    std::atomic<int64_t> m_RefCount{1};
};

// Queued requests; a null entry means "apply the current configuration again".
using CConfigUpdateDataPtrList = std::list<CConfigUpdateData*>;

class CConfigUpdateThread : public QvaCore::CRunnable {
public:
    // The module's device node, or "/dev/null" and the dummy handle in test mode.
    CConfigUpdateThread();
    CConfigUpdateThread(std::string devicePath, bool testMode);
    ~CConfigUpdateThread() override;
    std::string GetThreadName() const override { return "CConfigUpdateThread"; }

    // True once start-up has loaded the stored configuration and opened the module.
    bool getConfigOK() const { return m_bConfigOK.load(); }

    // ---- update requests ----
    // Verifies a signed configuration from the manager, then queues it and waits for its apply (at most
    // the settings' "ConfigurationUpdateWaitInSec", 120 s by default). False with `error` set when it
    // did not verify, did not apply or the wait ran out; a timed-out request that the thread already
    // took is still applied, and the other threads are told of it then.
    bool Update(const GFRpc::CSignedSecurityConfiguration& signedConfig, std::string* error);
    // Queues a decoded configuration (with its stored form and digest) and waits as above. On success
    // every thread is told (CAgentServices::OnSecurityConfigurationChanged) before this returns.
    bool Update(std::unique_ptr<GFRpc::CSecurityConfiguration> configuration, const std::string& signedText,
                const std::string& digest, std::string* error = nullptr);
    // Asks for the current configuration to be applied again (the host's interfaces changed); no wait.
    void Update();
    // Installs the empty configuration (which removes the stored one and clears the module's), then
    // clears the module's blacklists. The update's result.
    bool Reset(QvaCore::CRunnable* caller = nullptr);
    // Requests queued and not yet taken by the thread (all threads' requests).
    static size_t PendingUpdateCount();

    // Every SSL host configuration's credential builds a key (events 2088, 2089 for those that do not).
    bool ValidateSslCredentials();
    bool ValidateSslCredentialsHaveLock();
    // Hands the URL-rating component its settings from the installed configuration (configuration mutex held).
    void UpdateNvsConfig();

    // ---- the module ----
    // Platform answers.
    bool getDriverRequired() const { return true; }
    bool IsDriverInstalled() const { return true; }
    // Bit 0: the packet writer exists and the module is open; bit 1 the same for the payload writer.
    int getDriverAvailability() const;
    int getDriverState() const { return getDriverAvailability(); }
    // Whether the configuration has anything for the module.
    static bool IsDriverRequired(const GFRpc::CSecurityConfiguration* config);

    // ---- the module ----
    const std::string& GetDriverFileName() const { return m_DevicePath; }

    // The module handle. Every operation that meets a module error reports it through ShowErrors.
    bool OpenDriver(bool report = true);
    bool CloseDriver();
    bool IsDriverOpen() const;
    bool GetDriverAvailability() const { return IsDriverOpen(); }
    int32_t GetLastDriverError() const { return m_LastDriverError; }
    // Event "1001|label|code (text)" for a non-zero code; true for 0.
    bool ShowErrors(const char* label, int code) const;

    // Configuration image of the module: load, and clear (no configuration installed counts as success).
    bool LoadDriverConfiguration(const void* image, uint32_t size);
    void ReportCompilerWarnings(const std::string& output);
    bool ClearDriverConfiguration();

    // Blacklist. BlacklistIp takes the IPv4 address as a number (a<<24 | b<<16 | c<<8 | d) and its text;
    // BlacklistAddress an IPv4 or IPv6 address as text. Loopback, the host's own addresses and the
    // addresses the agent reaches are skipped.
    bool BlacklistIp(uint32_t address, const std::string& addressText, uint32_t seconds, bool& skipped);
    bool BlacklistAddress(const std::string& addressText, uint32_t seconds, bool& skipped);
    bool BlacklistClear(int type, bool report);
    // Takes one address (dotted or IPv6 text) off the module's blacklist, if it is there; false
    // when the text is no address or the module refused.
    bool BlacklistRemove(const std::string& addressText);
    // The module's listing: the 44-byte header and the addresses.
    bool getDriverBlacklist(std::vector<uint8_t>& record);

    // Filter variables.
    bool SetDriverVariable(uint32_t id, uint32_t value);
    bool GetDriverVariable(uint32_t id, uint32_t& value);
    bool getDriverVariables(qva_filter_variable_s* records, size_t count);
    // Variable 60 from an IPv4 address or an IPv4-mapped IPv6 address.
    bool SetStandbyIp(const sockaddr* address);

    bool SetTableEntry(qva_table_entry_s& entry);
    bool SetTimeZone(int32_t adjustment);
    bool SSLResponse(const void* response, uint32_t length);
    bool FlushDriverLogs();
    // The next record, its data copied out of the handle's buffer (the handle may go after the call).
    bool GetDriverLog(qva_log_entry_s& header, std::vector<uint8_t>& data);
    // Nothing to do: the reader's own interrupt (a signal) ends its blocked device read with EINTR.
    void interruptLogReader() {}
    bool GetDriverSSLRequest(uint8_t (&header)[QVI_SSL_REQUEST_HDR], std::vector<uint8_t>& data);

    // Module state.
    bool getDriverConnStates(qva_get_conn_states_s& record);
    // The UDP block, then the TCP block (its header even when empty).
    bool getDriverConnTrack(std::vector<uint8_t>& list);
    bool getDriverStatistics(void* buffer, uint32_t size);
    bool getDriverVersion(uint16_t& major, uint16_t& minor, uint16_t& release, uint16_t& build);

    // Interfaces: the module's table as MAC text -> driver index, and the maps the log threads use.
    bool GetDriverInterfaceList(std::map<std::string, int>& macToIndex);
    // Rebuilds both maps under their mutex: the module's table, then driver index -> interface id for
    // each MAC text that the configuration knows (interfaceIdByMac). The table read's result.
    bool RebuildInterfaceMaps(const std::map<std::string, int32_t>& interfaceIdByMac);
    int getInterfaceID(int driverIndex) const;
    int getInterfaceIndex(const std::string& mac) const;

    // ---- getters ----
    std::string getAgentConfigurationCurrentFeedFeedbackUrl() const;
    int getAgentConfigurationCurrentFeedPort() const;
    bool getAgentConfigurationCurrentFeedPatternOnly() const;
    // The update sources (priorities parallel), their proxies; the caller owns the arrays (calloc/free,
    // FreeFeedSources). False, nothing allocated, without a configuration. (agent/update/FeedSources.cc)
    bool getAgentConfigurationCurrentFeedSources(ICFRELAY_Source** sources, uint64_t** priorities, uint64_t* count,
                                                 ICFRELAY_Proxy** proxies, uint64_t* proxyCount) const;
    bool getAgentConfigurationAllowDirectCommunication() const;
    std::string getAgentConfigurationQvmGUID() const;
    std::string getAgentConfigurationQvmUrl() const;
    int getAgentConfigurationFlushDriverLogsSeconds() const;
    bool getAgentConfigurationLogInspectionClipLevels(int* a, int* b) const;
    int getAgentConfigurationHeartbeatSeconds() const;
    void getAgentConfigurationHostIdentity(std::string* text, int* number) const;
    // Calls `callback` for each host-metadata entry in order until it answers false; the configuration
    // mutex is held, so the callback must not call back into this thread.
    void getAgentConfigurationHostMetaDatas(const std::function<bool(const QvaCore::CHostMetaData&)>& callback) const;
    int getAgentConfigurationMaxClockShift() const;
    bool getAgentConfigurationPatternRegion(std::string* text) const;
    bool getAgentConfigurationTenantInfo(std::string* id, std::string* name) const;
    int getAgentConfigurationSocketTimeout() const;
    // The configuration's syslog values, overridden by its per-component entries (an empty-named
    // entry or one named `component`; a named match ends the walk). A null component matches only
    // empty-named entries.
    void getAgentConfigurationSyslog(bool* enabled, std::string* host, int* port, int* facility, int* format,
                                     const char* component) const;
    void getAgentConfigurationSystemIntegrity(bool* enabled, int* period, int* secondPeriod, int* count, int* fifth,
                                              std::string* hash) const;
    std::string getAgentHardenPassword() const;
    bool getAgentHardening() const;
    std::string getConfigurationDigest() const;
    uint32_t getConfigurationTickCount() const;
    bool getInterfaceName(int key, std::string* name) const;
    void getIntegrityRuleCounts(int* count) const;
    void getIntegrityRules(std::vector<std::unique_ptr<GFRpc::CIntegrityRule>>* rules) const;
    void getInterfaces(QvaCore::CInterfaces* interfaces) const;
    void getInterfaceConfig(GFRpc::CInterfaceConfig* record) const;
    void getLogInspectionRuleCounts(int* rules, int* decoders) const;
    bool getLogInspectionRuleInfo(int id, std::string* first, std::string* second) const;
    void getLogInspectionRules(GFRpc::CLogInspectionRules* rules, GFRpc::CLogInspectionDecoders* decoders) const;
    bool getScheduledTask(int id, int* type, int64_t* nextTime) const;
    // "<next run time>,<task id>," for each task whose next run can be computed.
    bool getScheduledTasksNextRunTimes(std::string* text) const;
    void getSecurityConfiguration(GFRpc::CSecurityConfiguration* record) const;
    // The callback runs with the mutex held (null when no configuration is installed).
    void getSecurityConfiguration(const std::function<void(const GFRpc::CSecurityConfiguration*)>& callback) const;
    bool getSSLCredential(int id, GFRpc::CSSLHostConfiguration* host, GFRpc::CSSLCredential* credential) const;
    void getPacketFilterCounts(int* count) const;
    void getPayloadFilterCounts(int* count) const;
    bool getPacketFilterInfo(int id, std::string* name, int* number) const;
    bool getPayloadFilterInfo(int id, std::string* name, bool* flag, int* number, std::string* text) const;
    void getAgentConfigurationTrafficAnalysis(std::unique_ptr<IpSpaceList>* first, std::unique_ptr<IpSpaceList>* second,
                                              GFRpc::CProbeConfigurations* probes) const;
    // The firewall / payload event-log settings: file size in KiB, number of files, the sources left out,
    // and the fold cache's limits (records, age and idle time in ms). Untouched without settings.
    void getAgentConfigurationPacketFilterLog(int* maxSizeKiB, int* files, std::unique_ptr<IpSpaceList>* ignore,
                                              int* cacheMaxRecords, int* cacheMaxAgeMs, int* cacheMaxIdleMs) const;
    void getAgentConfigurationPayloadFilterLog(int* maxSizeKiB, int* files, std::unique_ptr<IpSpaceList>* ignore,
                                               int* cacheMaxRecords, int* cacheMaxAgeMs, int* cacheMaxIdleMs) const;

    // The next run time (seconds since 1970) of a task at or after `now`; false when it has none.
    static bool NextRunTime(const GFRpc::CScheduledTask& task, int64_t now, int64_t* next);

    // The filter XML of `config` (the installed one when null) on `out`: "<fset>", the three passes
    // over the packet and payload writers, "</fset>". `interfaces` null: the thread's current ones.
    bool WriteRules(const GFRpc::CSecurityConfiguration* config, std::ostream& out,
                    const QvaCore::CInterfaces* interfaces);
    bool WriteRulesHaveLock(const GFRpc::CSecurityConfiguration& config, std::ostream& out, int* count,
                            const QvaCore::CInterfaces* interfaces);
    // How the writers learn the module's index of an interface (by MAC text).
    void SetInterfaceIndexFn(const InterfaceIndexFn& fn);
    CDriverInterface* GetDriver(int slot) const { return slot >= 0 && slot < 2 ? m_pDrivers[slot].get() : nullptr; }

    // ---- signed configurations ----
    // What a signed configuration is checked with. Null members: the agent's own (key, certificate,
    // the trust store of its TLS context, the manager certificate it holds).
    struct SVerifyKeys {
        EVP_PKEY* key = nullptr;
        X509* cert = nullptr;
        X509_STORE* trust = nullptr;
        X509* managerCert = nullptr;
        // Asked for the key when `key` is null and the message is enveloped.
        std::function<QvaCore::PrivateKey()> loadKey;
    };
    // Verifies a signed (optionally enveloped) configuration and decodes it. On success `config`
    // holds the new configuration, `signedText` its stored form and `digest` the hexadecimal signed
    // messageDigest; on failure `config` is left as it was and `error` says why. The signer must be the
    // manager's certificate or carry the configuration-signer key usage. `signingTime` (when given)
    // receives the signer's signing time in seconds, 0 when it names none.
    static bool ValidateSignedConfig(const GFRpc::CSignedSecurityConfiguration& signedConfig,
                                     std::unique_ptr<GFRpc::CSecurityConfiguration>* config, std::string* signedText,
                                     std::string* digest, std::string* error, const SVerifyKeys& keys,
                                     int64_t* signingTime = nullptr);
    // Most bytes an enveloped configuration may inflate to.
    static constexpr uint64_t kMaxInflatedConfig = 64ull << 20;

    // The filter XML of `config` written through zlib and the machine-key cipher to `path` (created
    // for the owner only); a file left by a failed cipher set-up is removed.
    // `fileWritten` (when given) tells whether the file was made at all, whatever the writers said.
    bool WriteFilterFile(const GFRpc::CSecurityConfiguration& config, const std::string& path,
                         const QvaCore::CInterfaces* interfaces, int* count, bool* fileWritten = nullptr);

    // ---- storage and overrides ----
    // Writes the stored form through "<file>.tmp" and a rename; without a signed text deletes the
    // stored configuration and "config.bin" of the working directory. A message that is not
    // enveloped is written sealed to this machine (StoredFileText).
    static bool SaveCurrentConfig(const std::string& configFile, const std::string& workDir,
                                  const std::string& signedText);
    // What goes into the configuration file for `signedText`: an enveloped message as it came, and
    // any other sealed to this machine, "<SealedSecurityConfiguration>" around the Base64 of the
    // envelope of the whole text, since a message that is only signed carries the harden password,
    // proxy accounts and SSL credentials readable. False when the key library cannot seal.
    static bool StoredFileText(const std::string& signedText, std::string* fileText);
    // The signed text back from the text of a configuration file, opening a sealed one; false when
    // it was sealed on another machine or is damaged.
    static bool SignedTextFromFile(const std::string& fileText, std::string* signedText);
    // Lays the settings group "Override" ("IP:", "MAC:", "Port:" and a list name) over `config`
    // when it allows overrides.
    static void ApplyOverrides(GFRpc::CSecurityConfiguration* config, const QvaCore::CSettings* settings);
    // Every "${name}" whose upper-cased name `lookup` knows, replaced by its value.
    static std::string ExpandEnvironment(const std::string& text,
                                         const std::function<const char*(const std::string&)>& lookup);
    // ExpandEnvironment over the items text of each list entry.
    template <class List>
    static void ExpandEnvariable(List& list, const std::function<const char*(const std::string&)>& lookup);

    // Installs a configuration directly (start-up and tests); the thread owns it from here on.
    void InstallConfiguration(std::unique_ptr<GFRpc::CSecurityConfiguration> config, std::string signedText,
                              std::string digest);

    // One apply of the installed configuration: store it, write the filter file, compile, load. True
    // only when the module took the new configuration and its SSL credentials build keys.
    bool UpdateKernel();
    // Compiles the filter file at `path` into "<path without extension>.bin" and loads it; with no
    // configuration installed clears the module's configuration instead.
    bool CompileRulesAndSendToDriver(const std::string& path);
    // The host's interfaces annotated from the configuration; rebuilds the module's interface maps.
    bool UpdateCurrentInterfaces();

    // The compiled file's size from which event 6013 is written (the load still happens).
    void SetCompiledSizeWarning(uint64_t bytes) { m_CompiledSizeWarning = bytes; }

    static constexpr const char* s_Trace = "Cfg";

protected:
    void OnRun() override;
    void OnExit() override;

private:
    // The apply loop; returns when the thread is to stop.
    void UpdateKernelLoop();
    // Applies the first queued request (or the current configuration); false when it failed.
    bool ApplyNext();
    // Tells the other threads of a configuration whose requester had stopped waiting, when the
    // thread-control lock can be had without waiting (else on a later pass).
    void FanOutOwed();
    // Takes the module back when it restarted (or appeared): closes a handle whose connection is gone
    // and opens the device quietly when no handle is held.
    void CheckDriver();
    // The refusal text when a configuration of that version and signing time is older than the
    // installed one (by version when both have one, else by signing time); empty when it is not.
    // With m_ConfigCS held.
    std::string OlderThanInstalledHaveLock(const std::string& version, int64_t signingTime) const;
    // Queues a request and waits for its outcome (the body of both Update()s that wait).
    bool Submit(CConfigUpdateData* request, std::string* error);
    // Keys and trust of the application for ValidateSignedConfig.
    bool ValidateWithAgentKeys(const GFRpc::CSignedSecurityConfiguration& signedConfig,
                               std::unique_ptr<GFRpc::CSecurityConfiguration>* config, std::string* signedText,
                               std::string* digest, std::string* error, int64_t* signingTime = nullptr);
    void CreateWriters();
    bool ReadRecordResult(const char* name, int code);

    static std::mutex s_PendingUpdateListCS;
    static CConfigUpdateDataPtrList s_PendingUpdateList;

    std::atomic<bool> m_bConfigOK{false};
    std::atomic<bool> m_bFanOutOwed{false};
    uint64_t m_CompiledSizeWarning = 0x2000000;
    bool m_bTestMode = false;
    bool m_bDeviceFromApp = false;
    std::string m_DevicePath;
    // The module handle, shared with every thread that calls the module: each caller holds it
    // (Driver()) for the length of its call, so that CloseDriver never frees a handle in use; the
    // last holder closes it. m_DriverLock guards the pointer, not the calls.
    std::shared_ptr<qvi_handle_s> Driver() const;
    mutable std::mutex m_DriverLock;
    std::shared_ptr<qvi_handle_s> m_pDriver;
    std::atomic<int32_t> m_LastDriverError{0}; // of the last open, close or record read

    // Lock order: m_ConfigCS, then m_InterfaceMapLock.
    mutable std::mutex m_InterfaceMapLock;
    std::map<int, int> m_DriverIndexToInterfaceId;
    std::map<std::string, int> m_MacToDriverIndex;

    void GetLogSettings(const GFRpc::CLogSettings& s, int* maxSizeKiB, int* files, std::unique_ptr<IpSpaceList>* ignore,
                        int* cacheMaxRecords, int* cacheMaxAgeMs, int* cacheMaxIdleMs) const;
    std::unique_ptr<IpSpaceList> IpListById(int id, const char* what) const;

    // Guards the members below.
    mutable std::mutex m_ConfigCS;
    // The signing time of the installed signed configuration (seconds; 0 when unknown or none is
    // installed): a configuration signed before it is refused.
    int64_t m_SigningTime = 0;
    std::string m_Digest;
    uint32_t m_TickStamp = 0;
    std::string m_SignedText;
    std::unique_ptr<GFRpc::CSecurityConfiguration> m_pSecurityConfiguration;
    QvaCore::CInterfaces m_CurrentInterfaces;  // the host's interfaces as last read, under m_ConfigCS
    std::unique_ptr<CDriverInterface> m_pDrivers[2];  // slot 0 packet, slot 1 payload
};

}  // namespace GFAgent

#pragma once
// The configuration thread: the one owner of the installed security configuration. Every other thread
// reads the configuration through its getters, which copy what they hand out under the configuration
// mutex, and answer the "without configuration" defaults while none is installed.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <openssl/evp.h>
#include <openssl/x509.h>

#include "agent/config/DriverInterface.h"
#include "agent/core/IdleThread.h"
#include "gfrpc/integrity.h"
#include "gfrpc/secconfig.h"

namespace QvaCore {
class CSettings;
}

namespace GFAgent {

class CConfigUpdateThread : public CIdleThread {
public:
    CConfigUpdateThread();
    ~CConfigUpdateThread() override;

    bool getConfigOK() const { return IsStarted(); }
    // Resets the module and drops the configuration; the update requests bring it. Until then it
    // answers s_StandInResetResult (false: the module could not be reset).
    bool Reset(QvaCore::CRunnable*)
    {
        Notify("Reset");
        return s_StandInResetResult.load();
    }
    static inline std::atomic<bool> s_StandInResetResult{false};

    // ---- getters ----
    std::string getAgentConfigurationCurrentFeedFeedbackUrl() const;
    int getAgentConfigurationCurrentFeedPort() const;
    bool getAgentConfigurationCurrentFeedPatternOnly() const;
    bool getAgentConfigurationAllowDirectCommunication() const;
    std::string getAgentConfigurationQvmGUID() const;
    std::string getAgentConfigurationQvmUrl() const;
    int getAgentConfigurationFlushDriverLogsSeconds() const;
    bool getAgentConfigurationLogInspectionClipLevels(int* a, int* b) const;
    int getAgentConfigurationHeartbeatSeconds() const;
    void getAgentConfigurationHostIdentity(std::string* text, int* number) const;
    // Calls `callback` for each host-metadata entry in order until it answers false; the configuration
    // mutex is held, so the callback must not call back into this thread.
    void getAgentConfigurationHostMetaDatas(const std::function<bool(const GFRpc::CHostMetaDataSetting&)>& callback) const;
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
    void getAgentConfigurationPacketFilterLog(int* a, int* b, std::unique_ptr<IpSpaceList>* ignore, int* count, int* c,
                                              int* d) const;
    void getAgentConfigurationPayloadFilterLog(int* a, int* b, std::unique_ptr<IpSpaceList>* ignore, int* count, int* c,
                                               int* d) const;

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
    };
    // Verifies a signed (optionally enveloped) configuration and decodes it. On success `config`
    // holds the new configuration, `signedText` its stored form and `digest` the hexadecimal signed
    // messageDigest; on failure `config` is left as it was and `error` says why.
    static bool ValidateSignedConfig(const GFRpc::CSignedSecurityConfiguration& signedConfig,
                                     std::unique_ptr<GFRpc::CSecurityConfiguration>* config, std::string* signedText,
                                     std::string* digest, std::string* error, const SVerifyKeys& keys);
    // Most bytes an enveloped configuration may inflate to.
    static constexpr uint64_t kMaxInflatedConfig = 64ull << 20;

    // The filter XML of `config` written through zlib and the machine-key cipher to `path` (created
    // for the owner only); a file left by a failed cipher set-up is removed.
    bool WriteFilterFile(const GFRpc::CSecurityConfiguration& config, const std::string& path,
                         const QvaCore::CInterfaces* interfaces, int* count);

    // ---- storage and overrides ----
    // Writes the stored form through "<file>.tmp" and a rename; without a signed text deletes the
    // stored configuration and "config.bin" of the working directory.
    static bool SaveCurrentConfig(const std::string& configFile, const std::string& workDir,
                                  const std::string& signedText);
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

private:
    void GetLogSettings(const GFRpc::CLogSettings& s, int* a, int* b, std::unique_ptr<IpSpaceList>* ignore, int* count,
                        int* c, int* d) const;
    std::unique_ptr<IpSpaceList> IpListById(int id, const char* what) const;

    // Guards the four members below.
    mutable std::mutex m_ConfigCS;
    std::string m_Digest;
    uint32_t m_TickStamp = 0;
    std::string m_SignedText;
    std::unique_ptr<GFRpc::CSecurityConfiguration> m_pSecurityConfiguration;
    QvaCore::CInterfaces m_CurrentInterfaces;  // the host's interfaces as last read, under m_ConfigCS
    std::unique_ptr<CDriverInterface> m_pDrivers[2];  // slot 0 packet, slot 1 payload
};

}  // namespace GFAgent

// The configuration thread's getters: copies of the installed configuration under its mutex, and the
// "without configuration" defaults.
#include <algorithm>
#include <ctime>
#include <set>

#include "agent/config/ConfigUpdateThread.h"
#include "agent/config/PacketDriverInterface.h"
#include "agent/config/PayloadDriverInterface.h"
#include "qvacore/Log.h"
#include "qvacore/Time.h"
#include "qvacore/Util.h"

namespace GFAgent {

namespace {
constexpr const char* kTrace = "Cfg";
}

void CConfigUpdateThread::InstallConfiguration(std::unique_ptr<GFRpc::CSecurityConfiguration> config,
                                               std::string signedText, std::string digest)
{
    std::lock_guard<std::mutex> lock(m_ConfigCS);
    m_pSecurityConfiguration = std::move(config);
    m_SignedText = std::move(signedText);
    m_Digest = std::move(digest);
    m_SigningTime = 0;  // set by the signed update that installed it
    m_TickStamp = QvaCore::SystemTickCount();
}

// ---- agent configuration ----

#define WITH_AGENT_CONFIG(fallback)                                                   \
    std::lock_guard<std::mutex> lock(m_ConfigCS);                                     \
    if (!m_pSecurityConfiguration || !m_pSecurityConfiguration->agentConfiguration)   \
        return fallback;                                                              \
    const GFRpc::CAgentConfiguration& ac = *m_pSecurityConfiguration->agentConfiguration

std::string CConfigUpdateThread::getAgentConfigurationCurrentFeedFeedbackUrl() const
{
    WITH_AGENT_CONFIG(std::string());
    return ac.feedFeedbackUrl;
}

int CConfigUpdateThread::getAgentConfigurationCurrentFeedPort() const
{
    WITH_AGENT_CONFIG(4122);
    return ac.feedPort == 0 ? 4122 : ac.feedPort;
}

bool CConfigUpdateThread::getAgentConfigurationCurrentFeedPatternOnly() const
{
    WITH_AGENT_CONFIG(false);
    return ac.feedPatternOnly;
}

bool CConfigUpdateThread::getAgentConfigurationAllowDirectCommunication() const
{
    WITH_AGENT_CONFIG(true);
    return ac.allowDirectCommunication;
}

std::string CConfigUpdateThread::getAgentConfigurationQvmGUID() const
{
    WITH_AGENT_CONFIG(std::string());
    return ac.qvmGuid;
}

std::string CConfigUpdateThread::getAgentConfigurationQvmUrl() const
{
    WITH_AGENT_CONFIG(std::string());
    return ac.QvmUrl();
}

int CConfigUpdateThread::getAgentConfigurationFlushDriverLogsSeconds() const
{
    WITH_AGENT_CONFIG(0);
    return ac.flushDriverLogsSeconds;
}

bool CConfigUpdateThread::getAgentConfigurationLogInspectionClipLevels(int* a, int* b) const
{
    WITH_AGENT_CONFIG(false);
    *a = ac.logInspectionClipLevel1.value_or(0);
    *b = ac.logInspectionClipLevel2.value_or(0);
    return true;
}

int CConfigUpdateThread::getAgentConfigurationHeartbeatSeconds() const
{
    WITH_AGENT_CONFIG(0);
    return ac.heartbeatSeconds;
}

void CConfigUpdateThread::getAgentConfigurationHostIdentity(std::string* text, int* number) const
{
    WITH_AGENT_CONFIG();
    *number = ac.hostIdentity;
    *text = ac.hostIdentityText;
}

void CConfigUpdateThread::getAgentConfigurationHostMetaDatas(
    const std::function<bool(const QvaCore::CHostMetaData&)>& callback) const
{
    WITH_AGENT_CONFIG();
    for (const auto& entry : ac.hostMetaDatas)
        if (!callback(*entry))
            return;
}

int CConfigUpdateThread::getAgentConfigurationMaxClockShift() const
{
    WITH_AGENT_CONFIG(0);
    return ac.maxClockShift;
}

bool CConfigUpdateThread::getAgentConfigurationPatternRegion(std::string* text) const
{
    WITH_AGENT_CONFIG(false);
    *text = ac.patternRegion.value_or(std::string());
    return true;
}

bool CConfigUpdateThread::getAgentConfigurationTenantInfo(std::string* id, std::string* name) const
{
    WITH_AGENT_CONFIG(false);
    *id = ac.tenantId.value_or(std::string());
    *name = ac.tenantName;
    return true;
}

int CConfigUpdateThread::getAgentConfigurationSocketTimeout() const
{
    WITH_AGENT_CONFIG(0);
    return ac.socketTimeout;
}

void CConfigUpdateThread::getAgentConfigurationSyslog(bool* enabled, std::string* host, int* port, int* facility,
                                                      int* format, const char* component) const
{
    WITH_AGENT_CONFIG();
    *enabled = ac.syslogEnabled;
    *host = ac.syslogHost;
    *port = ac.syslogPort;
    *facility = ac.syslogFacility;
    *format = ac.syslogFormat;
    for (const auto& entry : ac.syslogs) {
        bool named = !entry->component.empty();
        if (named && (!component || entry->component != component))
            continue;
        *enabled = entry->enabled;
        *host = entry->host;
        *port = entry->port;
        *facility = entry->facility;
        *format = entry->format;
        if (named)
            break;
    }
}

void CConfigUpdateThread::getAgentConfigurationSystemIntegrity(bool* enabled, int* period, int* secondPeriod,
                                                               int* count, int* fifth, std::string* hash) const
{
    std::lock_guard<std::mutex> lock(m_ConfigCS);
    if (!m_pSecurityConfiguration || !m_pSecurityConfiguration->agentConfiguration) {
        *enabled = true;
        *period = 5000;
        *secondPeriod = 30000;
        *count = 5;
        *hash = "sha1";
        return;
    }
    const GFRpc::CAgentConfiguration& ac = *m_pSecurityConfiguration->agentConfiguration;
    *enabled = ac.integrityEnabled;
    *period = std::clamp(ac.integrityPeriod, 1000, 300000);
    int64_t second = ac.integritySecondPeriod;
    if (second < int64_t(*period) + 10000)
        second = int64_t(*period) + 10000;
    else if (second > 3600000)
        second = 3600000;
    *secondPeriod = int(second);
    *count = std::max(ac.integrityCount, 1);
    *fifth = ac.integrityFifth;
    *hash = ac.integrityHash;
}

std::string CConfigUpdateThread::getAgentHardenPassword() const
{
    WITH_AGENT_CONFIG(std::string());
    return ac.hardenPassword;
}

bool CConfigUpdateThread::getAgentHardening() const
{
    WITH_AGENT_CONFIG(false);
    return ac.hardening;
}

#undef WITH_AGENT_CONFIG

// ---- the configuration as a whole ----

std::string CConfigUpdateThread::getConfigurationDigest() const
{
    std::lock_guard<std::mutex> lock(m_ConfigCS);
    return m_pSecurityConfiguration ? m_Digest : std::string();
}

uint32_t CConfigUpdateThread::getConfigurationTickCount() const
{
    std::lock_guard<std::mutex> lock(m_ConfigCS);
    return m_pSecurityConfiguration ? m_TickStamp : 0;
}

bool CConfigUpdateThread::getInterfaceName(int key, std::string* name) const
{
    std::lock_guard<std::mutex> lock(m_ConfigCS);
    if (!m_pSecurityConfiguration)
        return false;
    const QvaCore::CInterface* iface = m_CurrentInterfaces.Find(key);
    if (!iface)
        iface = m_pSecurityConfiguration->FindInterface(key);
    if (!iface)
        return false;
    *name = iface->name;
    return true;
}

void CConfigUpdateThread::getIntegrityRuleCounts(int* count) const
{
    std::lock_guard<std::mutex> lock(m_ConfigCS);
    *count = m_pSecurityConfiguration ? int(m_pSecurityConfiguration->integrityRules.size()) : 0;
}

void CConfigUpdateThread::getIntegrityRules(std::vector<std::unique_ptr<GFRpc::CIntegrityRule>>* rules) const
{
    rules->clear();
    std::lock_guard<std::mutex> lock(m_ConfigCS);
    if (!m_pSecurityConfiguration)
        return;
    const GFRpc::CSecurityConfiguration& c = *m_pSecurityConfiguration;
    std::set<int> assigned;
    for (const auto* set : {c.securityProfile ? c.securityProfile->integrityRules.get() : nullptr,
                            c.hostFilters ? c.hostFilters->integrityRules.get() : nullptr})
        if (set)
            for (const auto& a : set->items)
                assigned.insert(a->id);
    for (const auto& rule : c.integrityRules) {
        if (!assigned.count(rule->id))
            continue;
        auto copy = std::make_unique<GFRpc::CIntegrityRule>();
        copy->CopyFrom(*rule);
        rules->push_back(std::move(copy));
    }
}

void CConfigUpdateThread::getInterfaces(QvaCore::CInterfaces* interfaces) const
{
    interfaces->Clear();
    std::lock_guard<std::mutex> lock(m_ConfigCS);
    if (m_pSecurityConfiguration && m_pSecurityConfiguration->interfaces)
        interfaces->CopyFrom(*m_pSecurityConfiguration->interfaces);
}

void CConfigUpdateThread::getInterfaceConfig(GFRpc::CInterfaceConfig* record) const
{
    record->Clear();
    std::lock_guard<std::mutex> lock(m_ConfigCS);
    if (m_pSecurityConfiguration && m_pSecurityConfiguration->interfaceConfig)
        record->CopyFrom(*m_pSecurityConfiguration->interfaceConfig);
}

void CConfigUpdateThread::getLogInspectionRuleCounts(int* rules, int* decoders) const
{
    std::lock_guard<std::mutex> lock(m_ConfigCS);
    *rules = 0;
    *decoders = 0;
    if (!m_pSecurityConfiguration)
        return;
    if (m_pSecurityConfiguration->logInspectionRules)
        *rules = int(m_pSecurityConfiguration->logInspectionRules->items.size());
    if (m_pSecurityConfiguration->logInspectionDecoders)
        *decoders = int(m_pSecurityConfiguration->logInspectionDecoders->items.size());
}

bool CConfigUpdateThread::getLogInspectionRuleInfo(int id, std::string* first, std::string* second) const
{
    std::lock_guard<std::mutex> lock(m_ConfigCS);
    if (!m_pSecurityConfiguration || !m_pSecurityConfiguration->logInspectionRules)
        return false;
    const GFRpc::CLogInspectionRule* rule = GFRpc::FindById(m_pSecurityConfiguration->logInspectionRules->items, id);
    if (!rule)
        return false;
    *first = rule->name;
    *second = rule->identifier;
    return true;
}

void CConfigUpdateThread::getLogInspectionRules(GFRpc::CLogInspectionRules* rules,
                                                GFRpc::CLogInspectionDecoders* decoders) const
{
    rules->Clear();
    decoders->Clear();
    std::lock_guard<std::mutex> lock(m_ConfigCS);
    if (!m_pSecurityConfiguration)
        return;
    if (m_pSecurityConfiguration->logInspectionRules)
        rules->CopyFrom(*m_pSecurityConfiguration->logInspectionRules);
    if (m_pSecurityConfiguration->logInspectionDecoders)
        decoders->CopyFrom(*m_pSecurityConfiguration->logInspectionDecoders);
}

bool CConfigUpdateThread::NextRunTime(const GFRpc::CScheduledTask& task, int64_t now, int64_t* next)
{
    if (task.startTime <= 0)
        return false;
    if (task.startTime >= now) {
        *next = task.startTime;
        return true;
    }
    if (task.intervalSeconds <= 0)
        return false;
    int64_t periods = (now - task.startTime + task.intervalSeconds - 1) / task.intervalSeconds;
    *next = task.startTime + periods * task.intervalSeconds;
    return true;
}

bool CConfigUpdateThread::getScheduledTask(int id, int* type, int64_t* nextTime) const
{
    std::lock_guard<std::mutex> lock(m_ConfigCS);
    if (!m_pSecurityConfiguration)
        return false;
    for (const auto& task : m_pSecurityConfiguration->scheduledTasks) {
        if (task->id != id)
            continue;
        int64_t next = 0;
        if (!NextRunTime(*task, time(nullptr), &next))
            continue;
        *type = task->type;
        *nextTime = next;
        return true;
    }
    return false;
}

bool CConfigUpdateThread::getScheduledTasksNextRunTimes(std::string* text) const
{
    text->clear();
    std::lock_guard<std::mutex> lock(m_ConfigCS);
    if (!m_pSecurityConfiguration)
        return false;
    int64_t now = time(nullptr);
    for (const auto& task : m_pSecurityConfiguration->scheduledTasks) {
        int64_t next = 0;
        if (!NextRunTime(*task, now, &next)) {
            QvaCore::LogTrace(kTrace, "Invalid Task=%d", task->id);
            continue;
        }
        QvaCore::LogTrace(kTrace, "Task=%d Time=%lld", task->id, static_cast<long long>(next));
        *text += QvaCore::Format("%lld,%d,", static_cast<long long>(next), int(task->id));
    }
    return true;
}

void CConfigUpdateThread::getSecurityConfiguration(GFRpc::CSecurityConfiguration* record) const
{
    record->Clear();
    std::lock_guard<std::mutex> lock(m_ConfigCS);
    if (m_pSecurityConfiguration)
        record->CopyFrom(*m_pSecurityConfiguration);
}

void CConfigUpdateThread::getSecurityConfiguration(
    const std::function<void(const GFRpc::CSecurityConfiguration*)>& callback) const
{
    std::lock_guard<std::mutex> lock(m_ConfigCS);
    callback(m_pSecurityConfiguration.get());
}

bool CConfigUpdateThread::getSSLCredential(int id, GFRpc::CSSLHostConfiguration* host,
                                           GFRpc::CSSLCredential* credential) const
{
    std::lock_guard<std::mutex> lock(m_ConfigCS);
    if (!m_pSecurityConfiguration)
        return false;
    const GFRpc::CSSLHostConfiguration* h = m_pSecurityConfiguration->FindSSLHostConfiguration(id);
    if (!h)
        return false;
    const GFRpc::CSSLCredential* c = m_pSecurityConfiguration->FindSSLCredential(h->credentialId);
    if (!c)
        return false;
    host->CopyFrom(*h);
    credential->CopyFrom(*c);
    return true;
}

void CConfigUpdateThread::getPacketFilterCounts(int* count) const
{
    std::lock_guard<std::mutex> lock(m_ConfigCS);
    *count = m_pSecurityConfiguration && m_pSecurityConfiguration->packetFilters
                 ? int(m_pSecurityConfiguration->packetFilters->items.size())
                 : 0;
}

void CConfigUpdateThread::getPayloadFilterCounts(int* count) const
{
    std::lock_guard<std::mutex> lock(m_ConfigCS);
    *count = m_pSecurityConfiguration && m_pSecurityConfiguration->payloadFilters
                 ? int(m_pSecurityConfiguration->payloadFilters->items.size())
                 : 0;
}

bool CConfigUpdateThread::getPacketFilterInfo(int id, std::string* name, int* number) const
{
    std::lock_guard<std::mutex> lock(m_ConfigCS);
    const GFRpc::CPacketFilter* f = m_pSecurityConfiguration ? m_pSecurityConfiguration->FindPacketFilter(id) : nullptr;
    if (!f)
        return false;
    *name = f->name;
    *number = f->action;
    return true;
}

bool CConfigUpdateThread::getPayloadFilterInfo(int id, std::string* name, bool* flag, int* number,
                                               std::string* text) const
{
    std::lock_guard<std::mutex> lock(m_ConfigCS);
    const GFRpc::CPayloadFilter* f = m_pSecurityConfiguration ? m_pSecurityConfiguration->FindPayloadFilter(id) : nullptr;
    if (!f)
        return false;
    const GFRpc::CConnectionType* ct = m_pSecurityConfiguration->FindConnectionType(f->connectionTypeId);
    *name = f->name;
    *number = f->severity;
    *text = f->identifier;
    *flag = !ct || ct->kind == 1;
    return true;
}

std::unique_ptr<IpSpaceList> CConfigUpdateThread::IpListById(int id, const char* what) const
{
    if (id == 0)
        return nullptr;
    const GFRpc::CIPList* list = m_pSecurityConfiguration->FindIpList(id);
    if (!list)
        return nullptr;
    auto out = std::make_unique<IpSpaceList>();
    if (!CDriverInterface::ParseIpRange(list->items, list->name, what, out.get()))
        return nullptr;
    return out;
}

void CConfigUpdateThread::getAgentConfigurationTrafficAnalysis(std::unique_ptr<IpSpaceList>* first,
                                                               std::unique_ptr<IpSpaceList>* second,
                                                               GFRpc::CProbeConfigurations* probes) const
{
    first->reset();
    second->reset();
    probes->Clear();
    std::lock_guard<std::mutex> lock(m_ConfigCS);
    if (!m_pSecurityConfiguration || !m_pSecurityConfiguration->agentConfiguration)
        return;
    const GFRpc::CAgentConfiguration& ac = *m_pSecurityConfiguration->agentConfiguration;
    *first = IpListById(ac.monitoredDestinationsListId, CDriverInterface::s_ObjectNameIpList);
    *second = IpListById(ac.ignoredSourcesListId, CDriverInterface::s_ObjectNameIpList);
    if (ac.probes)
        probes->CopyFrom(*ac.probes);
}

void CConfigUpdateThread::GetLogSettings(const GFRpc::CLogSettings& s, int* maxSizeKiB, int* files,
                                         std::unique_ptr<IpSpaceList>* ignore, int* cacheMaxRecords,
                                         int* cacheMaxAgeMs, int* cacheMaxIdleMs) const
{
    *maxSizeKiB = s.maxFileSizeKiB;
    *files = s.maxFiles;
    *ignore = IpListById(s.ignoreIpListId, CDriverInterface::s_ObjectNameIpList);
    *cacheMaxRecords = s.cacheMaxRecords;
    *cacheMaxAgeMs = s.cacheMaxAgeMs;
    *cacheMaxIdleMs = s.cacheMaxIdleMs;
}

void CConfigUpdateThread::getAgentConfigurationPacketFilterLog(int* maxSizeKiB, int* files,
                                                               std::unique_ptr<IpSpaceList>* ignore,
                                                               int* cacheMaxRecords, int* cacheMaxAgeMs,
                                                               int* cacheMaxIdleMs) const
{
    std::lock_guard<std::mutex> lock(m_ConfigCS);
    if (!m_pSecurityConfiguration || !m_pSecurityConfiguration->firewallLogSettings)
        return;
    ignore->reset();
    GetLogSettings(*m_pSecurityConfiguration->firewallLogSettings, maxSizeKiB, files, ignore, cacheMaxRecords,
                   cacheMaxAgeMs, cacheMaxIdleMs);
}

void CConfigUpdateThread::getAgentConfigurationPayloadFilterLog(int* maxSizeKiB, int* files,
                                                                std::unique_ptr<IpSpaceList>* ignore,
                                                                int* cacheMaxRecords, int* cacheMaxAgeMs,
                                                                int* cacheMaxIdleMs) const
{
    std::lock_guard<std::mutex> lock(m_ConfigCS);
    if (!m_pSecurityConfiguration || !m_pSecurityConfiguration->payloadLogSettings)
        return;
    ignore->reset();
    GetLogSettings(*m_pSecurityConfiguration->payloadLogSettings, maxSizeKiB, files, ignore, cacheMaxRecords,
                   cacheMaxAgeMs, cacheMaxIdleMs);
}

}  // namespace GFAgent

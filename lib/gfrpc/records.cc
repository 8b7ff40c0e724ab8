#include "gfrpc/integrity.h"
#include "gfrpc/messages.h"
#include "gfrpc/sientities.h"

#include <cstdio>

namespace GFRpc {

using QvaCore::AnyChild;

namespace {

// "<prefix> <code>" in a per-thread buffer: a fixed text for each code without a name of its own.
const char* NumberedText(const char* prefix, int32_t code)
{
    thread_local char buf[48];
    std::snprintf(buf, sizeof buf, "%s %d", prefix, code);
    return buf;
}

template <size_t N>
const char* Named(const char* const (&names)[N], int32_t code, const char* prefix)
{
    if (code >= 0 && static_cast<size_t>(code) < N && names[code])
        return names[code];
    return NumberedText(prefix, code);
}

} // namespace

// ---- security configuration ----

const XMLFieldTable& CAgentConfiguration::Fields()
{
    using C = CAgentConfiguration;
    static const XMLFieldTable t = {
        Attr("agentPort", &C::agentPort),
        Attr("addListeningPort", &C::addListeningPort),
        Attr("allowEncryptedDataCollection", &C::allowEncryptedDataCollection),
        Attr("vulnerabilityShieldPassiveMode", &C::vulnerabilityShieldPassiveMode),
        Attr("networkDriverGlobalDetectOnlyMode", &C::networkDriverGlobalDetectOnlyMode),
        Attr("heartbeatSeconds", &C::heartbeatSeconds),
        Attr("qvmUrl", &C::qvmUrl),
        Attr("qvmUrl2", &C::qvmUrl2),
        Attr("qvmGuid", &C::qvmGuid),
        Attr("socketTimeout", &C::socketTimeout),
        Attr("maxClockShift", &C::maxClockShift),
        Attr("flushDriverLogsSeconds", &C::flushDriverLogsSeconds),
        Attr("hostIdentity", &C::hostIdentity),
        Attr("hostIdentityText", &C::hostIdentityText),
        Attr("tenantId", &C::tenantId),
        Attr("tenantName", &C::tenantName),
        Attr("logInspectionClipLevel1", &C::logInspectionClipLevel1),
        Attr("logInspectionClipLevel2", &C::logInspectionClipLevel2),
        Attr("syslogEnabled", &C::syslogEnabled),
        Attr("syslogHost", &C::syslogHost),
        Attr("syslogPort", &C::syslogPort),
        Attr("syslogFacility", &C::syslogFacility),
        Attr("syslogFormat", &C::syslogFormat),
        Attr("integrityEnabled", &C::integrityEnabled),
        Attr("integrityPeriod", &C::integrityPeriod),
        Attr("integritySecondPeriod", &C::integritySecondPeriod),
        Attr("integrityCount", &C::integrityCount),
        Attr("integrityFifth", &C::integrityFifth),
        Attr("integrityHash", &C::integrityHash),
        Attr("monitoredDestinationsListId", &C::monitoredDestinationsListId),
        Attr("ignoredSourcesListId", &C::ignoredSourcesListId),
        Attr("feedFeedbackUrl", &C::feedFeedbackUrl),
        Attr("feedPort", &C::feedPort),
        Attr("feedPatternOnly", &C::feedPatternOnly),
        Attr("allowDirectCommunication", &C::allowDirectCommunication),
        Attr("patternRegion", &C::patternRegion),
        Attr("hardening", &C::hardening),
        Attr("hardenPassword", &C::hardenPassword),
        List(&C::syslogs),
        List(&C::updateSources),
        List(&C::updateProxies),
        List(&C::hostMetaDatas),
        Child(&C::probes),
    };
    return t;
}

const XMLFieldTable& CPacketFilterSetting::Fields()
{
    using C = CPacketFilterSetting;
    static const XMLFieldTable t = {
        Attr("TIMEOUTESTAB", &C::tcpEstablishedTimeout),
        Attr("TIMEOUTCLOSED", &C::tcpClosedTimeout),
        Attr("TIMEOUTUDP", &C::udpTimeout),
        Attr("TIMEOUTICMP", &C::icmpTimeout),
        Attr("TIMEOUTFRAGMENT", &C::fragmentTimeout),
        Attr("standbySecret1", &C::standbySecret1),
        Attr("standbySecret2", &C::standbySecret2),
        Attr("fragMinSize", &C::minFragmentSize),
        Attr("maxConnectionsTcp", &C::maxConnectionsTcp),
        Attr("maxConnectionsUdp", &C::maxConnectionsUdp),
        Attr("BLOCKIPV6", &C::blockIPv6),
        Attr("dropEvasiveRetransmit", &C::dropEvasive),
        Attr("dropIPv6RouteType0", &C::dropIPv6RouteType0),
    };
    return t;
}

bool IsDurationSetting(std::string_view name)
{
    return name.starts_with("TIMEOUT") || name.starts_with("timeout") || name == "SSLSessionTime" ||
           name == "TeredoConnTimeout";
}

const XMLFieldTable& CIpPortInfo::Fields()
{
    using C = CIpPortInfo;
    static const XMLFieldTable t = {
        Attr("address", &C::address),         Attr("address2", &C::address2),   Attr("address3", &C::address3),
        Attr("address4", &C::address4),       Attr("addressListId", &C::addressListId),
        Attr("addressNot", &C::addressNot),   Attr("addressType", &C::addressType),
        Attr("port", &C::port),               Attr("portListId", &C::portListId),
        Attr("portNot", &C::portNot),         Attr("portType", &C::portType),
        Attr("mac", &C::mac),                 Attr("macListId", &C::macListId),
        Attr("macNot", &C::macNot),           Attr("macType", &C::macType),
    };
    return t;
}

const XMLFieldTable& CPacketFilterFlags::Fields()
{
    using C = CPacketFilterFlags;
    static const XMLFieldTable t = {
        Attr("tcpFlags", &C::tcpFlags),   Attr("tcpFlagsNot", &C::tcpFlagsNot),   Attr("icmpType", &C::icmpType),
        Attr("icmpCode", &C::icmpCode),   Attr("icmpNot", &C::icmpNot),           Attr("frameType", &C::frameType),
        Attr("frameTypeNot", &C::frameTypeNot), Attr("protocol", &C::protocol), Attr("protocolNot", &C::protocolNot),
    };
    return t;
}

const XMLFieldTable& CPacketFilter::Fields()
{
    using C = CPacketFilter;
    static const XMLFieldTable t = ExtendFields(CFilterBase::Fields(), {
                                                                           Attr("action", &C::action),
                                                                           Attr("priority", &C::priority),
                                                                           Attr("direction", &C::direction),
                                                                           Attr("scheduleId", &C::scheduleId),
                                                                           Attr("ruleContextId", &C::ruleContextId),
                                                                           Attr("logDisabled", &C::logDisabled),
                                                                           Child(&C::source, "Source"),
                                                                           Child(&C::destination, "Destination"),
                                                                           Child(&C::flags),
                                                                       });
    return t;
}

const char* CPacketFilter::LogStatusToString(int32_t code) { return NumberedText("Packet status", code); }

const char* CPacketFilter::FilterActionToString(int32_t action)
{
    static const char* const names[] = {"Allow", "Log Only", "Deny", "Force Allow", "Bypass"};
    return Named(names, action, "Action");
}

const XMLFieldTable& CConnectionType::Fields()
{
    using C = CConnectionType;
    static const XMLFieldTable t = ExtendFields(CIdNameObject::Fields(), {
                                                                             Attr("direction", &C::direction),
                                                                             Attr("protocol", &C::protocol),
                                                                             Attr("icmpType", &C::icmpType),
                                                                             Attr("icmpCode", &C::icmpCode),
                                                                             Attr("dynamicPorts", &C::dynamicPorts),
                                                                             Attr("ports", &C::ports),
                                                                             Attr("portListId", &C::portListId),
                                                                             Attr("portType", &C::portType),
                                                                             Attr("rejectUnknown", &C::rejectUnknown),
                                                                             Attr("rejectUnexpected", &C::rejectUnexpected),
                                                                             Attr("kind", &C::kind),
                                                                             Attr("rules", &C::rules),
                                                                         });
    return t;
}

const XMLFieldTable& CPayloadFilter::Fields()
{
    using C = CPayloadFilter;
    static const XMLFieldTable t = ExtendFields(CFilterBase::Fields(), {
                                                                           Attr("connectionTypeId", &C::connectionTypeId),
                                                                           Attr("scheduleId", &C::scheduleId),
                                                                           Attr("logDisable", &C::logDisable),
                                                                           Attr("logDrop", &C::logDrop),
                                                                           Attr("logModify", &C::logModify),
                                                                           Attr("logData", &C::logData),
                                                                           Attr("logDebug", &C::logDebug),
                                                                           Attr("firstPduLogInterval", &C::firstPduLogInterval),
                                                                           Attr("passive", &C::passive),
                                                                           Attr("ordering", &C::ordering),
                                                                           Attr("ruleContextId", &C::ruleContextId),
                                                                           Attr("rules", &C::rules),
                                                                       });
    return t;
}

const char* CPayloadFilter::LogStatusToString(int32_t code) { return NumberedText("Payload status", code); }

const char* CPayloadFilter::LogActionToString(int32_t action)
{
    static const char* const names[] = {"Pass", "Drop", "Reset", "Insert", "Replace", "Detect"};
    return Named(names, action, "Action");
}

const XMLFieldTable& CStatefulFilter::Fields()
{
    using C = CStatefulFilter;
    static const XMLFieldTable t = ExtendFields(CIdNameObject::Fields(), {
        Attr("EnableTCPStatefulInspection", &C::tcpStateful),
        Attr("EnableUDPStatefulInspection", &C::udpStateful),
        Attr("EnableICMPStatefulInspection", &C::icmpStateful),
        Attr("SynFloodProtectionThreshold", &C::synFloodThreshold),
        Attr("IncomingConnectionLimit", &C::maxIncomingTcp),
        Attr("OutgoingConnectionLimit", &C::maxOutgoingTcp),
        Attr("HalfOpenConnectionLimit", &C::maxHalfOpen),
        Attr("AckStormProtectionThreshold", &C::ackStormWindow),
        Attr("DenyFragmentedPackets", &C::denyFragmentedPackets),
                                                                         });
    return t;
}

const char* CRuleContext::VariableName(int32_t kind)
{
    static const char* const names[] = {"", "connected", "local", "remote", "disconnected"};
    return kind >= 0 && kind <= 4 ? names[kind] : "";
}

const char* CProbeConfiguration::toString(int32_t type)
{
    static const char* const names[] = {"Fingerprint Probe", "Host or Port Scan", "Null Scan", "SYN FIN Scan",
                                        "Xmas Scan"};
    return Named(names, type, "Probe");
}

CSecurityConfiguration::CSecurityConfiguration() = default;
CSecurityConfiguration::~CSecurityConfiguration() = default;

const XMLFieldTable& CSecurityConfiguration::Fields()
{
    using C = CSecurityConfiguration;
    static const XMLFieldTable t = {
        Attr("version", &C::version),
        Attr("digest", &C::digest),
        Attr("allowOverrides", &C::allowOverrides),
        Attr("reset", &C::reset),
        Child(&C::agentConfiguration),
        Child(&C::interfaceConfig),
        Child(&C::interfaces),
        Child(&C::packetFilterSetting),
        Child(&C::payloadFilterSetting),
        Child(&C::firewallLogSettings, "FirewallLogSettings"),
        Child(&C::payloadLogSettings, "PayloadLogSettings"),
        Child(&C::nvsConfig),
        Child(&C::ipLists),
        Child(&C::macLists),
        Child(&C::portLists),
        Child(&C::schedules),
        Child(&C::loggingPolicies),
        Child(&C::packetFilters),
        Child(&C::payloadFilters),
        Child(&C::statefulFilters),
        Child(&C::connectionTypes),
        Child(&C::ruleContexts),
        Child(&C::sslCredentials),
        Child(&C::sslHostConfigurations),
        Child(&C::sslHostConfigurationAssignments),
        Child(&C::hostFilters),
        Child(&C::securityProfile),
        Child(&C::logInspectionRules),
        Child(&C::logInspectionDecoders),
        List(&C::scheduledTasks),
        List(&C::integrityRules),
    };
    return t;
}

namespace {
template <class L>
auto FindIn(const std::unique_ptr<L>& list, int32_t id) -> decltype(list->items.front().get())
{
    return list ? FindById(list->items, id) : nullptr;
}

template <class L>
bool ReplaceItems(const std::unique_ptr<L>& list, std::string_view name, std::string items)
{
    if (!list)
        return false;
    for (auto& l : list->items) {
        if (l->name == name) {
            l->items = std::move(items);
            return true;
        }
    }
    return false;
}
} // namespace

const QvaCore::CInterface* CSecurityConfiguration::FindInterface(int32_t id) const { return FindIn(interfaces, id); }
const CIPList* CSecurityConfiguration::FindIpList(int32_t id) const { return FindIn(ipLists, id); }
const CMacList* CSecurityConfiguration::FindMacList(int32_t id) const { return FindIn(macLists, id); }
const CPortList* CSecurityConfiguration::FindPortList(int32_t id) const { return FindIn(portLists, id); }
const CSchedule* CSecurityConfiguration::FindSchedule(int32_t id) const { return FindIn(schedules, id); }
const CPacketFilter* CSecurityConfiguration::FindPacketFilter(int32_t id) const { return FindIn(packetFilters, id); }
const CPayloadFilter* CSecurityConfiguration::FindPayloadFilter(int32_t id) const { return FindIn(payloadFilters, id); }
const CStatefulFilter* CSecurityConfiguration::FindStatefulFilter(int32_t id) const { return FindIn(statefulFilters, id); }
const CConnectionType* CSecurityConfiguration::FindConnectionType(int32_t id) const { return FindIn(connectionTypes, id); }
const CRuleContext* CSecurityConfiguration::FindRuleContext(int32_t id) const { return FindIn(ruleContexts, id); }
const CSSLCredential* CSecurityConfiguration::FindSSLCredential(int32_t id) const { return FindIn(sslCredentials, id); }
const CSSLHostConfiguration* CSecurityConfiguration::FindSSLHostConfiguration(int32_t id) const
{
    return FindIn(sslHostConfigurations, id);
}
const CIntegrityRule* CSecurityConfiguration::FindIntegrityRule(int32_t id) const { return FindById(integrityRules, id); }
bool CSecurityConfiguration::ReplaceIpList(std::string_view name, std::string items) { return ReplaceItems(ipLists, name, std::move(items)); }
bool CSecurityConfiguration::ReplaceMacList(std::string_view name, std::string items) { return ReplaceItems(macLists, name, std::move(items)); }
bool CSecurityConfiguration::ReplacePortList(std::string_view name, std::string items) { return ReplaceItems(portLists, name, std::move(items)); }

// ---- events and status ----

int32_t CAgentEvent::ToSeverity(unsigned long level)
{
    if (level <= 1)
        return SeverityError;
    if (level == 2)
        return SeverityWarning;
    return SeverityInfo;
}

const XMLFieldTable& CAgentStatus::Fields()
{
    using C = CAgentStatus;
    static const XMLFieldTable t = {
        Attr("worstEventLevel", &C::worstEventLevel),
        Attr("configurationDigest", &C::configurationDigest),
        Attr("configurationState", &C::configurationState),
        Attr("driverState", &C::driverState),
        Attr("lastAgentToManager", &C::lastAgentToManager),
        Attr("lastManagerToAgent", &C::lastManagerToAgent),
        Attr("integrityScanStatus", &C::integrityScanStatus),
        Attr("updateState", &C::updateState),
        Attr("vmProtection", &C::vmProtection),
        Attr("agentFingerprint", &C::agentFingerprint),
        Attr("managerUrl", &C::managerUrl),
        Attr("managerSubject", &C::managerSubject),
        Attr("managerFingerprint", &C::managerFingerprint),
        Attr("managerText", &C::managerText),
    };
    return t;
}

const XMLFieldTable& CSqlLogInspectionEvent::Fields()
{
    using C = CSqlLogInspectionEvent;
    static const XMLFieldTable t = {
        Attr("logInspectionEventId", &C::logInspectionEventId), Attr("recorded", &C::recorded),
        Attr("logInspectionRuleId", &C::logInspectionRuleId),   Attr("ruleId", &C::ruleId),
        Attr("level", &C::level),                               Attr("groups", &C::groups),
        Attr("hostname", &C::hostname),                         Attr("programName", &C::programName),
        Attr("log", &C::log),                                   Attr("location", &C::location),
        Attr("sourceIP", &C::sourceIP),                         Attr("sourcePort", &C::sourcePort),
        Attr("destinationIP", &C::destinationIP),               Attr("destinationPort", &C::destinationPort),
        Attr("protocol", &C::protocol),                         Attr("action", &C::action),
        Attr("sourceUser", &C::sourceUser),                     Attr("destinationUser", &C::destinationUser),
        Attr("id", &C::id),                                     Attr("status", &C::status),
        Attr("command", &C::command),                           Attr("url", &C::url),
        Attr("data", &C::data),                                 Attr("systemName", &C::systemName),
        Attr("fullLog", &C::fullLog),                           Attr("description", &C::description),
    };
    return t;
}

const XMLFieldTable& CSqlAmEvent::Fields()
{
    using C = CSqlAmEvent;
    static const XMLFieldTable t = {
        Attr("eventId", &C::eventId),
        Attr("amConfigId", &C::amConfigId),
        Attr("recordTime", &C::recordTime),
        Attr("infectedFilePath", &C::infectedFilePath),
        Attr("malwareName", &C::malwareName),
        Attr("scanType", &C::scanType),
        Attr("scanResultAction1", &C::scanResultAction1),
        Attr("scanResultAction2", &C::scanResultAction2),
        Attr("scanAction1", &C::scanAction1),
        Attr("scanAction2", &C::scanAction2),
        Attr("errorCode", &C::errorCode),
        Attr("quarantineFileId", &C::quarantineFileId),
        Attr("quarantineFileSizeBytes", &C::quarantineFileSizeBytes),
    };
    return t;
}

const XMLFieldTable& CSqlAsEventItem::Fields()
{
    using C = CSqlAsEventItem;
    static const XMLFieldTable t = {
        Attr("itemId", &C::itemId),         Attr("eventId", &C::eventId),
        Attr("infectedResource", &C::infectedResource), Attr("resourceType", &C::resourceType),
        Attr("spywareType", &C::spywareType), Attr("riskLevel", &C::riskLevel),
        Attr("scanAction", &C::scanAction), Attr("scanResultAction", &C::scanResultAction),
        Attr("errorCode", &C::errorCode),
    };
    return t;
}

const XMLFieldTable& CSqlAsEvent::Fields()
{
    using C = CSqlAsEvent;
    static const XMLFieldTable t = {
        Attr("eventId", &C::eventId),
        Attr("amConfigId", &C::amConfigId),
        Attr("recordTime", &C::recordTime),
        Attr("spywareName", &C::spywareName),
        Attr("scanType", &C::scanType),
        Attr("scanAction", &C::scanAction),
        Attr("scanResultAction", &C::scanResultAction),
        Attr("errorCode", &C::errorCode),
        Attr("quarantineFileId", &C::quarantineFileId),
        Attr("quarantineFileSizeBytes", &C::quarantineFileSizeBytes),
        List(&C::items),
    };
    return t;
}

const XMLFieldTable& CSqlNvsEvent::Fields()
{
    using C = CSqlNvsEvent;
    static const XMLFieldTable t = {
        Attr("norvessaEventId", &C::norvessaEventId), Attr("recordTime", &C::recordTime), Attr("url", &C::url),
        Attr("riskLevel", &C::riskLevel),             Attr("blockReason", &C::blockReason),
        Attr("detectOnly", &C::detectOnly),           Attr("category", &C::category),     Attr("ip", &C::ip),
    };
    return t;
}

const XMLFieldTable& CEntityAttribute::Fields()
{
    using C = CEntityAttribute;
    static const XMLFieldTable t = {
        Attr("attributeId", &C::attributeId),     Attr("entityId", &C::entityId), Attr("name", &C::name),
        Attr("value", &C::value),                 Attr("friendlyValue", &C::friendlyValue),
        Attr("internalValue", &C::internalValue),
    };
    return t;
}

const XMLFieldTable& CSqlEntity::Fields()
{
    using C = CSqlEntity;
    static const XMLFieldTable t = {
        Attr("entityId", &C::entityId),
        Attr("entityType", &C::entityType),
        Attr("entitySetId", &C::entitySetId),
        Attr("integrityRuleId", &C::integrityRuleId),
        Attr("integrityRuleSeverity", &C::integrityRuleSeverity),
        Attr("keyCanonical", &C::keyCanonical),
        Attr("key", &C::key),
        Attr("whenScanned", &C::whenScanned),
        Attr("attributeHash", &C::attributeHash),
        Attr("supercededBy", &C::supercededBy),
        List(&C::attributes),
    };
    return t;
}

const XMLFieldTable& CSqlIntegrityEvent::Fields()
{
    using C = CSqlIntegrityEvent;
    static const XMLFieldTable t = {
        Attr("integrityEventId", &C::integrityEventId), Attr("recorded", &C::recorded),
        Attr("status", &C::status),                     Attr("integrityRuleId", &C::integrityRuleId),
        Attr("change", &C::change),                     Attr("severity", &C::severity),
        Attr("wasEntity", &C::wasEntity),               Attr("isEntity", &C::isEntity),
        Attr("user", &C::user),                         Attr("process", &C::process),
        Attr("entityType", &C::entityType),             Attr("key", &C::key),
        Attr("description", &C::description),
    };
    return t;
}

const XMLFieldTable& CSqlSubscan::Fields()
{
    using C = CSqlSubscan;
    static const XMLFieldTable t = {
        Attr("subscanId", &C::subscanId),   Attr("scanId", &C::scanId),
        Attr("startTime", &C::startTime),   Attr("endTime", &C::endTime),
        Attr("entityType", &C::entityType), Attr("scanStep", &C::scanStep),
        Attr("numEntitiesDeleted", &C::numEntitiesDeleted), Attr("checkpointInfo", &C::checkpointInfo),
    };
    return t;
}

const XMLFieldTable& CImScanStatus::Fields()
{
    using C = CImScanStatus;
    static const XMLFieldTable t = {
        Attr("scanInProgress", &C::scanInProgress),   Attr("state", &C::state),
        Attr("requestsPending", &C::requestsPending), Attr("highestEntityId", &C::highestEntityId),
        Attr("integrityRuleCount", &C::integrityRuleCount), Attr("subscanCount", &C::subscanCount),
        Attr("subscansFinished", &C::subscansFinished), Attr("entitiesCurrent", &C::entitiesCurrent),
    };
    return t;
}

const XMLFieldTable& CEvents::Fields()
{
    static const XMLFieldTable t = {AnyChild("list", &CEvents::list, &RecordTypes)};
    return t;
}

// ---- envelopes ----

const char* CRequest::TypeToString(int32_t type)
{
    static const char* const names[] = {
        nullptr,
        "GetAgentEvents",
        "GetAgentStatus",
        "GetInstallResult",
        "GetInterfaces",
        "SetSecurityConfiguration",
        "GetSSLCredentialInfo",
        "SetSSLCredential",
        "GetHostMetaData",
        "GetHostMetaDataQueryCapabilities",
        "CreateDiagnostic",
        "ScanForChanges",
        "RebuildBaseline",
        "GetEntities",
        "GetEvents",
        "GetDatabaseInfo",
        nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
        "RequestCfUpdate",
        "GetCfComponentInfo",
        "SetRelayServer",
        "HardenAgent",
        "CreateUpdateBundle",
    };
    return Named(names, type, "Request type");
}

const QvaCore::XMLTypeRegistry& RecordTypes()
{
    static const QvaCore::XMLTypeRegistry r = [] {
        QvaCore::XMLTypeRegistry t;
        // core records
        t.Add<QvaCore::CIdObject>();
        t.Add<QvaCore::CIdNameObject>();
        t.Add<QvaCore::CHostMetaData>();
        t.Add<QvaCore::CHostMetaDatas>();
        t.Add<QvaCore::CHostMetaDataQueryResult>();
        t.Add<QvaCore::CHostMetaDataQueryResults>();
        t.Add<QvaCore::CIP>();
        t.Add<QvaCore::CInterface>();
        t.Add<QvaCore::CInterfaces>();
        t.Add<QvaCore::CListenPort>();
        t.Add<QvaCore::CListenPorts>();
        t.Add<QvaCore::CCreateDiagnostic>();
        // envelopes and payloads
        t.Add<CMessageRequest>();
        t.Add<CMessageResponse>();
        t.Add<CRequest>();
        t.Add<CResponse>();
        t.Add<CUpdateBundle>();
        t.Add<CSignedSecurityConfiguration>();
        t.Add<CSecurityConfiguration>();
        t.Add<CSSLCredential>();
        t.Add<CSSLCredentials>();
        t.Add<CHostMetaDataQuery>();
        t.Add<CHostMetaDataQueries>();
        t.Add<CHostMetaDataQueryCapabilities>();
        t.Add<CScanForChanges>();
        t.Add<CEntityState>();
        t.Add<CEventState>();
        t.Add<CRelaySettings>();
        t.Add<CHardenAgent>();
        t.Add<CAmQuarantinedFileRestoreRequest>();
        t.Add<CInstallResult>();
        // events and status
        t.Add<CAgentEvent>();
        t.Add<CAgentEvents>();
        t.Add<CAgentStatus>();
        t.Add<CDatabaseInfo>();
        t.Add<CDatabaseInfos>();
        t.Add<CEvents>();
        t.Add<CSqlLogInspectionEvents>();
        t.Add<CSqlAmEvents>();
        t.Add<CSqlAsEvents>();
        t.Add<CSqlNvsEvents>();
        t.Add<CSqlIntegrityEvents>();
        t.Add<CIntegrityEvents>();
        t.Add<CSqlEntitys>();
        t.Add<CSqlSubscans>();
        t.Add<CImScanStatus>();
        // components
        t.Add<CCfComponentInfo>();
        t.Add<CCfComponentInfoResult>();
        t.Add<CCfUpdateComponents>();
        t.Add<CProductInformation>();
        t.Add<CUpdateResult>();
        // configuration parts handed out on their own
        t.Add<CIntegrityRules>();
        t.Add<CLogInspectionRules>();
        t.Add<CLogInspectionDecoders>();
        t.Add<CProbeConfigurations>();
        // integrity database rows
        t.Add<CSqlIntegrityRules>();
        t.Add<CSqlDirectoryEntitySets>();
        t.Add<CSqlFileEntitySets>();
        t.Add<CSqlGroupEntitySets>();
        t.Add<CSqlInstalledSoftwareEntitySets>();
        t.Add<CSqlPortEntitySets>();
        t.Add<CSqlProcessEntitySets>();
        t.Add<CSqlUserEntitySets>();
        t.Add<CSqlWqlEntitySets>();
        return t;
    }();
    return r;
}

} // namespace GFRpc

#include "gfrpc/integrity.h"
#include "gfrpc/messages.h"
#include "gfrpc/sientities.h"

#include <strings.h>

#include <cstdio>
#include <cstring>

#include "qvacore/Util.h"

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
    static constexpr XMLField f[] = {
        Attr<&C::agentPort>("agentPort"),
        Attr<&C::addListeningPort>("addListeningPort"),
        Attr<&C::allowEncryptedDataCollection>("allowEncryptedDataCollection"),
        Attr<&C::vulnerabilityShieldPassiveMode>("vulnerabilityShieldPassiveMode"),
        Attr<&C::networkDriverGlobalDetectOnlyMode>("networkDriverGlobalDetectOnlyMode"),
        Attr<&C::heartbeatSeconds>("heartbeatSeconds"),
        Attr<&C::qvmUrl>("qvmUrl"),
        Attr<&C::qvmUrl2>("qvmUrl2"),
        Attr<&C::qvmGuid>("qvmGuid"),
        Attr<&C::socketTimeout>("socketTimeout"),
        Attr<&C::maxClockShift>("maxClockShift"),
        Attr<&C::flushDriverLogsSeconds>("flushDriverLogsSeconds"),
        Attr<&C::hostIdentity>("hostIdentity"),
        Attr<&C::hostIdentityText>("hostIdentityText"),
        Attr<&C::tenantId>("tenantId"),
        Attr<&C::tenantName>("tenantName"),
        Attr<&C::logInspectionClipLevel1>("logInspectionClipLevel1"),
        Attr<&C::logInspectionClipLevel2>("logInspectionClipLevel2"),
        Attr<&C::syslogEnabled>("syslogEnabled"),
        Attr<&C::syslogHost>("syslogHost"),
        Attr<&C::syslogPort>("syslogPort"),
        Attr<&C::syslogFacility>("syslogFacility"),
        Attr<&C::syslogFormat>("syslogFormat"),
        Attr<&C::integrityEnabled>("integrityEnabled"),
        Attr<&C::integrityPeriod>("integrityPeriod"),
        Attr<&C::integritySecondPeriod>("integritySecondPeriod"),
        Attr<&C::integrityCount>("integrityCount"),
        Attr<&C::integrityFifth>("integrityFifth"),
        Attr<&C::integrityHash>("integrityHash"),
        Attr<&C::monitoredDestinationsListId>("monitoredDestinationsListId"),
        Attr<&C::ignoredSourcesListId>("ignoredSourcesListId"),
        Attr<&C::feedFeedbackUrl>("feedFeedbackUrl"),
        Attr<&C::feedPort>("feedPort"),
        Attr<&C::feedPatternOnly>("feedPatternOnly"),
        Attr<&C::allowDirectCommunication>("allowDirectCommunication"),
        Attr<&C::patternRegion>("patternRegion"),
        Attr<&C::hardening>("hardening"),
        Attr<&C::hardenPassword>("hardenPassword"),
        List<&C::syslogs>(),
        List<&C::updateSources>(),
        List<&C::updateProxies>(),
        List<&C::hostMetaDatas>(),
        Child<&C::probes>(),
    };
    static const XMLFieldTable t(f);
    return t;
}

const XMLFieldTable& CPacketFilterSetting::Fields()
{
    using C = CPacketFilterSetting;
    static constexpr XMLField f[] = {
        Attr<&C::tcpEstablishedTimeout>("TIMEOUTESTAB"),
        Attr<&C::tcpClosedTimeout>("TIMEOUTCLOSED"),
        Attr<&C::udpTimeout>("TIMEOUTUDP"),
        Attr<&C::icmpTimeout>("TIMEOUTICMP"),
        Attr<&C::fragmentTimeout>("TIMEOUTFRAGMENT"),
        Attr<&C::standbySecret1>("standbySecret1"),
        Attr<&C::standbySecret2>("standbySecret2"),
        Attr<&C::minFragmentSize>("fragMinSize"),
        Attr<&C::maxConnectionsTcp>("maxConnectionsTcp"),
        Attr<&C::maxConnectionsUdp>("maxConnectionsUdp"),
        Attr<&C::blockIPv6>("BLOCKIPV6"),
        Attr<&C::dropEvasive>("dropEvasiveRetransmit"),
        Attr<&C::dropIPv6RouteType0>("dropIPv6RouteType0"),
    };
    static const XMLFieldTable t(f);
    return t;
}

bool IsDurationSetting(std::string_view name)
{
    return name.starts_with("TIMEOUT") || name.starts_with("timeout") || name == "SSLSessionTime" ||
           name == "TeredoConnTimeout";
}

bool IsSecretSetting(std::string_view name)
{
    for (std::string_view secret : {"standbySecret1", "standbySecret2"})
        if (name.size() == secret.size() && strncasecmp(name.data(), secret.data(), name.size()) == 0)
            return true;
    return false;
}

const XMLFieldTable& CIpPortInfo::Fields()
{
    using C = CIpPortInfo;
    static constexpr XMLField f[] = {
        Attr<&C::address>("address"),
        Attr<&C::address2>("address2"),
        Attr<&C::address3>("address3"),
        Attr<&C::address4>("address4"),
        Attr<&C::addressListId>("addressListId"),
        Attr<&C::addressNot>("addressNot"),
        Attr<&C::addressType>("addressType"),
        Attr<&C::port>("port"),
        Attr<&C::portListId>("portListId"),
        Attr<&C::portNot>("portNot"),
        Attr<&C::portType>("portType"),
        Attr<&C::mac>("mac"),
        Attr<&C::macListId>("macListId"),
        Attr<&C::macNot>("macNot"),
        Attr<&C::macType>("macType"),
    };
    static const XMLFieldTable t(f);
    return t;
}

const XMLFieldTable& CPacketFilterFlags::Fields()
{
    using C = CPacketFilterFlags;
    static constexpr XMLField f[] = {
        Attr<&C::tcpFlags>("tcpFlags"),
        Attr<&C::tcpFlagsNot>("tcpFlagsNot"),
        Attr<&C::icmpType>("icmpType"),
        Attr<&C::icmpCode>("icmpCode"),
        Attr<&C::icmpNot>("icmpNot"),
        Attr<&C::frameType>("frameType"),
        Attr<&C::frameTypeNot>("frameTypeNot"),
        Attr<&C::protocol>("protocol"),
        Attr<&C::protocolNot>("protocolNot"),
    };
    static const XMLFieldTable t(f);
    return t;
}

const XMLFieldTable& CPacketFilter::Fields()
{
    using C = CPacketFilter;
    static constexpr XMLField f[] = {
        Attr<&C::action>("action"),
        Attr<&C::priority>("priority"),
        Attr<&C::direction>("direction"),
        Attr<&C::scheduleId>("scheduleId"),
        Attr<&C::ruleContextId>("ruleContextId"),
        Attr<&C::logDisabled>("logDisabled"),
        Child<&C::source>("Source"),
        Child<&C::destination>("Destination"),
        Child<&C::flags>(),
    };
    static const XMLFieldTable t = ExtendFields(CFilterBase::Fields(), f);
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
    static constexpr XMLField f[] = {
        Attr<&C::direction>("direction"),
        Attr<&C::protocol>("protocol"),
        Attr<&C::icmpType>("icmpType"),
        Attr<&C::icmpCode>("icmpCode"),
        Attr<&C::dynamicPorts>("dynamicPorts"),
        Attr<&C::ports>("ports"),
        Attr<&C::portListId>("portListId"),
        Attr<&C::portType>("portType"),
        Attr<&C::rejectUnknown>("rejectUnknown"),
        Attr<&C::rejectUnexpected>("rejectUnexpected"),
        Attr<&C::kind>("kind"),
        Attr<&C::rules>("rules"),
    };
    static const XMLFieldTable t = ExtendFields(CIdNameObject::Fields(), f);
    return t;
}

const XMLFieldTable& CPayloadFilter::Fields()
{
    using C = CPayloadFilter;
    static constexpr XMLField f[] = {
        Attr<&C::connectionTypeId>("connectionTypeId"),
        Attr<&C::scheduleId>("scheduleId"),
        Attr<&C::logDisable>("logDisable"),
        Attr<&C::logDrop>("logDrop"),
        Attr<&C::logModify>("logModify"),
        Attr<&C::logData>("logData"),
        Attr<&C::logDebug>("logDebug"),
        Attr<&C::firstPduLogInterval>("firstPduLogInterval"),
        Attr<&C::passive>("passive"),
        Attr<&C::ordering>("ordering"),
        Attr<&C::ruleContextId>("ruleContextId"),
        Attr<&C::rules>("rules"),
    };
    static const XMLFieldTable t = ExtendFields(CFilterBase::Fields(), f);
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
    static constexpr XMLField f[] = {
        Attr<&C::tcpStateful>("EnableTCPStatefulInspection"),
        Attr<&C::udpStateful>("EnableUDPStatefulInspection"),
        Attr<&C::icmpStateful>("EnableICMPStatefulInspection"),
        Attr<&C::synFloodThreshold>("SynFloodProtectionThreshold"),
        Attr<&C::maxIncomingTcp>("IncomingConnectionLimit"),
        Attr<&C::maxOutgoingTcp>("OutgoingConnectionLimit"),
        Attr<&C::maxHalfOpen>("HalfOpenConnectionLimit"),
        Attr<&C::ackStormWindow>("AckStormProtectionThreshold"),
        Attr<&C::denyFragmentedPackets>("DenyFragmentedPackets"),
    };
    static const XMLFieldTable t = ExtendFields(CIdNameObject::Fields(), f);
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

void CSecurityConfiguration::EraseSecrets()
{
    auto erase = [](std::string& text) {
        explicit_bzero(text.data(), text.size());
        text.clear();
    };
    // A URL setting may carry an account or a key too ("//user:pw@", "?password="), which goes.
    auto cut = [&](std::string& url) {
        std::string kept = QvaCore::CutUrlCredentials(url, "");
        if (kept != url) {
            erase(url);
            url = std::move(kept);
        }
    };
    if (agentConfiguration) {
        erase(agentConfiguration->hardenPassword);
        for (auto& proxy : agentConfiguration->updateProxies)
            erase(proxy->password);
        for (std::string* url : {&agentConfiguration->qvmUrl, &agentConfiguration->qvmUrl2,
                                 &agentConfiguration->feedFeedbackUrl, &agentConfiguration->syslogHost})
            cut(*url);
        for (auto& source : agentConfiguration->updateSources)
            cut(source->url);
    }
    if (sslCredentials)
        for (auto& credential : sslCredentials->items) {
            erase(credential->data);
            erase(credential->passPhrase);
        }
    if (packetFilterSetting) {
        packetFilterSetting->standbySecret1.reset();
        packetFilterSetting->standbySecret2.reset();
    }
}

const XMLFieldTable& CSecurityConfiguration::Fields()
{
    using C = CSecurityConfiguration;
    static constexpr XMLField f[] = {
        Attr<&C::version>("version"),
        Attr<&C::digest>("digest"),
        Attr<&C::allowOverrides>("allowOverrides"),
        Attr<&C::reset>("reset"),
        Child<&C::agentConfiguration>(),
        Child<&C::interfaceConfig>(),
        Child<&C::interfaces>(),
        Child<&C::packetFilterSetting>(),
        Child<&C::payloadFilterSetting>(),
        Child<&C::firewallLogSettings>("FirewallLogSettings"),
        Child<&C::payloadLogSettings>("PayloadLogSettings"),
        Child<&C::nvsConfig>(),
        Child<&C::ipLists>(),
        Child<&C::macLists>(),
        Child<&C::portLists>(),
        Child<&C::schedules>(),
        Child<&C::loggingPolicies>(),
        Child<&C::packetFilters>(),
        Child<&C::payloadFilters>(),
        Child<&C::statefulFilters>(),
        Child<&C::connectionTypes>(),
        Child<&C::ruleContexts>(),
        Child<&C::sslCredentials>(),
        Child<&C::sslHostConfigurations>(),
        Child<&C::sslHostConfigurationAssignments>(),
        Child<&C::hostFilters>(),
        Child<&C::securityProfile>(),
        Child<&C::logInspectionRules>(),
        Child<&C::logInspectionDecoders>(),
        List<&C::scheduledTasks>(),
        List<&C::integrityRules>(),
    };
    static const XMLFieldTable t(f);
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
    static constexpr XMLField f[] = {
        Attr<&C::worstEventLevel>("worstEventLevel"),
        Attr<&C::configurationDigest>("configurationDigest"),
        Attr<&C::configurationState>("configurationState"),
        Attr<&C::driverState>("driverState"),
        Attr<&C::lastAgentToManager>("lastAgentToManager"),
        Attr<&C::lastManagerToAgent>("lastManagerToAgent"),
        Attr<&C::integrityScanStatus>("integrityScanStatus"),
        Attr<&C::updateState>("updateState"),
        Attr<&C::vmProtection>("vmProtection"),
        Attr<&C::agentFingerprint>("agentFingerprint"),
        Attr<&C::managerUrl>("managerUrl"),
        Attr<&C::managerSubject>("managerSubject"),
        Attr<&C::managerFingerprint>("managerFingerprint"),
        Attr<&C::managerText>("managerText"),
    };
    static const XMLFieldTable t(f);
    return t;
}

const XMLFieldTable& CSqlLogInspectionEvent::Fields()
{
    using C = CSqlLogInspectionEvent;
    static constexpr XMLField f[] = {
        Attr<&C::logInspectionEventId>("logInspectionEventId"),
        Attr<&C::recorded>("recorded"),
        Attr<&C::logInspectionRuleId>("logInspectionRuleId"),
        Attr<&C::ruleId>("ruleId"),
        Attr<&C::level>("level"),
        Attr<&C::groups>("groups"),
        Attr<&C::hostname>("hostname"),
        Attr<&C::programName>("programName"),
        Attr<&C::log>("log"),
        Attr<&C::location>("location"),
        Attr<&C::sourceIP>("sourceIP"),
        Attr<&C::sourcePort>("sourcePort"),
        Attr<&C::destinationIP>("destinationIP"),
        Attr<&C::destinationPort>("destinationPort"),
        Attr<&C::protocol>("protocol"),
        Attr<&C::action>("action"),
        Attr<&C::sourceUser>("sourceUser"),
        Attr<&C::destinationUser>("destinationUser"),
        Attr<&C::id>("id"),
        Attr<&C::status>("status"),
        Attr<&C::command>("command"),
        Attr<&C::url>("url"),
        Attr<&C::data>("data"),
        Attr<&C::systemName>("systemName"),
        Attr<&C::fullLog>("fullLog"),
        Attr<&C::description>("description"),
    };
    static const XMLFieldTable t(f);
    return t;
}

const XMLFieldTable& CSqlAmEvent::Fields()
{
    using C = CSqlAmEvent;
    static constexpr XMLField f[] = {
        Attr<&C::eventId>("eventId"),
        Attr<&C::amConfigId>("amConfigId"),
        Attr<&C::recordTime>("recordTime"),
        Attr<&C::infectedFilePath>("infectedFilePath"),
        Attr<&C::malwareName>("malwareName"),
        Attr<&C::scanType>("scanType"),
        Attr<&C::scanResultAction1>("scanResultAction1"),
        Attr<&C::scanResultAction2>("scanResultAction2"),
        Attr<&C::scanAction1>("scanAction1"),
        Attr<&C::scanAction2>("scanAction2"),
        Attr<&C::errorCode>("errorCode"),
        Attr<&C::quarantineFileId>("quarantineFileId"),
        Attr<&C::quarantineFileSizeBytes>("quarantineFileSizeBytes"),
    };
    static const XMLFieldTable t(f);
    return t;
}

const XMLFieldTable& CSqlAsEventItem::Fields()
{
    using C = CSqlAsEventItem;
    static constexpr XMLField f[] = {
        Attr<&C::itemId>("itemId"),
        Attr<&C::eventId>("eventId"),
        Attr<&C::infectedResource>("infectedResource"),
        Attr<&C::resourceType>("resourceType"),
        Attr<&C::spywareType>("spywareType"),
        Attr<&C::riskLevel>("riskLevel"),
        Attr<&C::scanAction>("scanAction"),
        Attr<&C::scanResultAction>("scanResultAction"),
        Attr<&C::errorCode>("errorCode"),
    };
    static const XMLFieldTable t(f);
    return t;
}

const XMLFieldTable& CSqlAsEvent::Fields()
{
    using C = CSqlAsEvent;
    static constexpr XMLField f[] = {
        Attr<&C::eventId>("eventId"),
        Attr<&C::amConfigId>("amConfigId"),
        Attr<&C::recordTime>("recordTime"),
        Attr<&C::spywareName>("spywareName"),
        Attr<&C::scanType>("scanType"),
        Attr<&C::scanAction>("scanAction"),
        Attr<&C::scanResultAction>("scanResultAction"),
        Attr<&C::errorCode>("errorCode"),
        Attr<&C::quarantineFileId>("quarantineFileId"),
        Attr<&C::quarantineFileSizeBytes>("quarantineFileSizeBytes"),
        List<&C::items>(),
    };
    static const XMLFieldTable t(f);
    return t;
}

const XMLFieldTable& CSqlNvsEvent::Fields()
{
    using C = CSqlNvsEvent;
    static constexpr XMLField f[] = {
        Attr<&C::norvessaEventId>("norvessaEventId"),
        Attr<&C::recordTime>("recordTime"),
        Attr<&C::url>("url"),
        Attr<&C::riskLevel>("riskLevel"),
        Attr<&C::blockReason>("blockReason"),
        Attr<&C::detectOnly>("detectOnly"),
        Attr<&C::category>("category"),
        Attr<&C::ip>("ip"),
    };
    static const XMLFieldTable t(f);
    return t;
}

const XMLFieldTable& CEntityAttribute::Fields()
{
    using C = CEntityAttribute;
    static constexpr XMLField f[] = {
        Attr<&C::attributeId>("attributeId"),
        Attr<&C::entityId>("entityId"),
        Attr<&C::name>("name"),
        Attr<&C::value>("value"),
        Attr<&C::friendlyValue>("friendlyValue"),
        Attr<&C::internalValue>("internalValue"),
    };
    static const XMLFieldTable t(f);
    return t;
}

const XMLFieldTable& CSqlEntity::Fields()
{
    using C = CSqlEntity;
    static constexpr XMLField f[] = {
        Attr<&C::entityId>("entityId"),
        Attr<&C::entityType>("entityType"),
        Attr<&C::entitySetId>("entitySetId"),
        Attr<&C::integrityRuleId>("integrityRuleId"),
        Attr<&C::integrityRuleSeverity>("integrityRuleSeverity"),
        Attr<&C::keyCanonical>("keyCanonical"),
        Attr<&C::key>("key"),
        Attr<&C::whenScanned>("whenScanned"),
        Attr<&C::attributeHash>("attributeHash"),
        Attr<&C::supercededBy>("supercededBy"),
        List<&C::attributes>(),
    };
    static const XMLFieldTable t(f);
    return t;
}

const XMLFieldTable& CSqlIntegrityEvent::Fields()
{
    using C = CSqlIntegrityEvent;
    static constexpr XMLField f[] = {
        Attr<&C::integrityEventId>("integrityEventId"),
        Attr<&C::recorded>("recorded"),
        Attr<&C::status>("status"),
        Attr<&C::integrityRuleId>("integrityRuleId"),
        Attr<&C::change>("change"),
        Attr<&C::severity>("severity"),
        Attr<&C::wasEntity>("wasEntity"),
        Attr<&C::isEntity>("isEntity"),
        Attr<&C::user>("user"),
        Attr<&C::process>("process"),
        Attr<&C::entityType>("entityType"),
        Attr<&C::key>("key"),
        Attr<&C::description>("description"),
    };
    static const XMLFieldTable t(f);
    return t;
}

const XMLFieldTable& CSqlSubscan::Fields()
{
    using C = CSqlSubscan;
    static constexpr XMLField f[] = {
        Attr<&C::subscanId>("subscanId"),
        Attr<&C::scanId>("scanId"),
        Attr<&C::startTime>("startTime"),
        Attr<&C::endTime>("endTime"),
        Attr<&C::entityType>("entityType"),
        Attr<&C::scanStep>("scanStep"),
        Attr<&C::numEntitiesDeleted>("numEntitiesDeleted"),
        Attr<&C::checkpointInfo>("checkpointInfo"),
    };
    static const XMLFieldTable t(f);
    return t;
}

const XMLFieldTable& CImScanStatus::Fields()
{
    using C = CImScanStatus;
    static constexpr XMLField f[] = {
        Attr<&C::scanInProgress>("scanInProgress"),
        Attr<&C::state>("state"),
        Attr<&C::requestsPending>("requestsPending"),
        Attr<&C::highestEntityId>("highestEntityId"),
        Attr<&C::integrityRuleCount>("integrityRuleCount"),
        Attr<&C::subscanCount>("subscanCount"),
        Attr<&C::subscansFinished>("subscansFinished"),
        Attr<&C::entitiesCurrent>("entitiesCurrent"),
    };
    static const XMLFieldTable t(f);
    return t;
}

const XMLFieldTable& CEvents::Fields()
{
    static constexpr XMLField f[] = {AnyChild<&CEvents::list, &RecordTypes>("list")};
    static const XMLFieldTable t(f);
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

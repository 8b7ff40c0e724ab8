// The security configuration the manager sends: agent settings, interfaces, lists, schedules,
// filters with their assignments, rule contexts, SSL host configurations and module settings.
#pragma once

#include "qvacore/records.h"

namespace GFRpc {

using QvaCore::Attr;
using QvaCore::Child;
using QvaCore::CIdNameObject;
using QvaCore::ExtendFields;
using QvaCore::List;
using QvaCore::Text;
using QvaCore::XMLField;
using QvaCore::XMLFieldTable;
using QvaCore::XMLList;
using QvaCore::XMLRecord;

// The entry of `items` with that id, or null.
template <class List>
auto FindById(const List& items, int32_t id) -> decltype(items.front().get())
{
    for (const auto& i : items)
        if (i->id == id)
            return i.get();
    return nullptr;
}

// ---- lists (comma-separated item texts) ----

// Base of IP, MAC and port lists: a named text of comma-separated items.
template <class T>
class CItemList : public XMLRecord<T, CIdNameObject> {
public:
    std::string description;
    std::string items;
    static const XMLFieldTable& Fields()
    {
        static constexpr XMLField f[] = {
            Attr<&CItemList::description>("description"),
            Attr<&CItemList::items>("items"),
        };
        static const XMLFieldTable t = ExtendFields(CIdNameObject::Fields(), f);
        return t;
    }
};

class CIPList : public CItemList<CIPList> {
public:
    static constexpr const char* ElementName = "IPList";
};
class CIPLists : public XMLList<CIPLists, CIPList> {
public:
    static constexpr const char* ElementName = "IPLists";
};
class CMacList : public CItemList<CMacList> {
public:
    static constexpr const char* ElementName = "MACList";
};
class CMacLists : public XMLList<CMacLists, CMacList> {
public:
    static constexpr const char* ElementName = "MACLists";
};
class CPortList : public CItemList<CPortList> {
public:
    static constexpr const char* ElementName = "PortList";
};
class CPortLists : public XMLList<CPortLists, CPortList> {
public:
    static constexpr const char* ElementName = "PortLists";
};

// One character per hour of the week, Sunday 00:00 first.
class CSchedule : public XMLRecord<CSchedule, CIdNameObject> {
public:
    static constexpr const char* ElementName = "Schedule";
    std::string hoursOfWeek;
    static const XMLFieldTable& Fields()
    {
        static constexpr XMLField f[] = {Attr<&CSchedule::hoursOfWeek>("hours")};
        static const XMLFieldTable t = ExtendFields(CIdNameObject::Fields(), f);
        return t;
    }
};
class CSchedules : public XMLList<CSchedules, CSchedule> {
public:
    static constexpr const char* ElementName = "Schedules";
};

class CLoggingPolicy : public XMLRecord<CLoggingPolicy, CIdNameObject> {
public:
    static constexpr const char* ElementName = "LoggingPolicy";
    std::string settings; // the policy's settings text as the compiler reads it
    static const XMLFieldTable& Fields()
    {
        static constexpr XMLField f[] = {Attr<&CLoggingPolicy::settings>("settings")};
        static const XMLFieldTable t = ExtendFields(CIdNameObject::Fields(), f);
        return t;
    }
};
class CLoggingPolicys : public XMLList<CLoggingPolicys, CLoggingPolicy> {
public:
    static constexpr const char* ElementName = "LoggingPolicies";
};

// ---- agent settings ----

class CSyslogSetting : public XMLRecord<CSyslogSetting> {
public:
    static constexpr const char* ElementName = "Syslog";
    std::string component; // empty: every component
    bool enabled = false;
    std::string host;
    int32_t port = 514;
    int32_t facility = 16;
    int32_t format = 0;
    static const XMLFieldTable& Fields()
    {
        static constexpr XMLField f[] = {
            Attr<&CSyslogSetting::component>("component"),
            Attr<&CSyslogSetting::enabled>("enabled"),
            Attr<&CSyslogSetting::host>("host"),
            Attr<&CSyslogSetting::port>("port"),
            Attr<&CSyslogSetting::facility>("facility"),
            Attr<&CSyslogSetting::format>("format"),
        };
        static const XMLFieldTable t(f);
        return t;
    }
};

class CProbeConfiguration : public XMLRecord<CProbeConfiguration> {
public:
    static constexpr const char* ElementName = "ProbeConfiguration";
    enum _ProbeType { Fingerprint = 0, HostOrPortScan = 1, NullScan = 2, SynFinScan = 3, XmasScan = 4 };
    int32_t type = 0;
    int32_t blacklistSeconds = 0;
    bool heartbeatNow = false;
    static const char* toString(int32_t type);
    static const XMLFieldTable& Fields()
    {
        static constexpr XMLField f[] = {
            Attr<&CProbeConfiguration::type>("type"),
            Attr<&CProbeConfiguration::blacklistSeconds>("blacklistSeconds"),
            Attr<&CProbeConfiguration::heartbeatNow>("heartbeatNow"),
        };
        static const XMLFieldTable t(f);
        return t;
    }
};
class CProbeConfigurations : public XMLList<CProbeConfigurations, CProbeConfiguration> {
public:
    static constexpr const char* ElementName = "ProbeConfigurations";
};

class CUpdateProxy : public XMLRecord<CUpdateProxy, CIdNameObject> {
public:
    static constexpr const char* ElementName = "UpdateProxy";
    bool enabled = false;
    std::string host;
    int32_t port = 0;
    std::string user;
    std::string password;
    static const XMLFieldTable& Fields()
    {
        static constexpr XMLField f[] = {
            Attr<&CUpdateProxy::enabled>("enabled"),
            Attr<&CUpdateProxy::host>("host"),
            Attr<&CUpdateProxy::port>("port"),
            Attr<&CUpdateProxy::user>("user"),
            Attr<&CUpdateProxy::password>("password"),
        };
        static const XMLFieldTable t = ExtendFields(CIdNameObject::Fields(), f);
        return t;
    }
};

class CUpdateSource : public XMLRecord<CUpdateSource> {
public:
    static constexpr const char* ElementName = "UpdateSource";
    std::string url;
    int32_t proxyId = 0;
    int32_t priority = 0;
    static const XMLFieldTable& Fields()
    {
        static constexpr XMLField f[] = {
            Attr<&CUpdateSource::url>("url"),
            Attr<&CUpdateSource::proxyId>("proxyId"),
            Attr<&CUpdateSource::priority>("priority"),
        };
        static const XMLFieldTable t(f);
        return t;
    }
};

class CAgentConfiguration : public XMLRecord<CAgentConfiguration> {
public:
    static constexpr const char* ElementName = "AgentConfiguration";
    std::optional<int32_t> agentPort;
    bool addListeningPort = false;
    bool allowEncryptedDataCollection = false;
    // the payload engine's two switches, written under their attribute names
    bool vulnerabilityShieldPassiveMode = false;
    bool networkDriverGlobalDetectOnlyMode = false;
    int32_t heartbeatSeconds = 0;
    std::string qvmUrl;
    std::string qvmUrl2;
    std::string qvmGuid;
    int32_t socketTimeout = 0;
    int32_t maxClockShift = 0;
    int32_t flushDriverLogsSeconds = 0;
    int32_t hostIdentity = 0;
    std::string hostIdentityText;
    std::optional<std::string> tenantId;
    std::string tenantName;
    std::optional<int32_t> logInspectionClipLevel1;
    std::optional<int32_t> logInspectionClipLevel2;
    // syslog defaults; `syslogs` holds per-component overrides
    bool syslogEnabled = false;
    std::string syslogHost;
    int32_t syslogPort = 514;
    int32_t syslogFacility = 16;
    int32_t syslogFormat = 0;
    // integrity monitoring
    bool integrityEnabled = true;
    int32_t integrityPeriod = 5000;
    int32_t integritySecondPeriod = 30000;
    int32_t integrityCount = 5;
    int32_t integrityFifth = 0;
    std::string integrityHash = "sha1";
    // traffic analysis: IP list ids (0 = none)
    int32_t monitoredDestinationsListId = 0;
    int32_t ignoredSourcesListId = 0;
    // component updates
    std::string feedFeedbackUrl;
    int32_t feedPort = 4122;
    bool feedPatternOnly = false;
    bool allowDirectCommunication = true;
    std::optional<std::string> patternRegion;
    // hardening
    bool hardening = false;
    std::string hardenPassword;
    std::vector<std::unique_ptr<CSyslogSetting>> syslogs;
    std::vector<std::unique_ptr<CUpdateSource>> updateSources;
    std::vector<std::unique_ptr<CUpdateProxy>> updateProxies;
    // host-metadata items the agent applies (type "environmentVariable": key = value of the first attribute)
    std::vector<std::unique_ptr<QvaCore::CHostMetaData>> hostMetaDatas;
    std::unique_ptr<CProbeConfigurations> probes;

    // The manager URL: the first when it is set, else the second (getter and packet writer alike).
    const std::string& QvmUrl() const { return qvmUrl.empty() ? qvmUrl2 : qvmUrl; }
    static const XMLFieldTable& Fields();
};

// Firewall and payload event-log settings: the log files' size and number, the sources left out of the
// log, and the limits of the logger's cache that folds repeated records into one line.
class CLogSettings : public XMLRecord<CLogSettings> {
public:
    static constexpr const char* ElementName = "LogSettings";
    int32_t maxFileSizeKiB = 0;  // 0: the logger's own default
    int32_t maxFiles = 0;        // files kept, the current one included; 0: the default
    int32_t ignoreIpListId = 0;  // 0: none
    int32_t cacheMaxRecords = 0; // 0: no folding
    int32_t cacheMaxAgeMs = 0;
    int32_t cacheMaxIdleMs = 0;
    static const XMLFieldTable& Fields()
    {
        static constexpr XMLField f[] = {
            Attr<&CLogSettings::maxFileSizeKiB>("maxFileSize"),
            Attr<&CLogSettings::maxFiles>("maxFiles"),
            Attr<&CLogSettings::ignoreIpListId>("ignoreIpListId"),
            Attr<&CLogSettings::cacheMaxRecords>("cacheMaxRecords"),
            Attr<&CLogSettings::cacheMaxAgeMs>("cacheMaxAge"),
            Attr<&CLogSettings::cacheMaxIdleMs>("cacheMaxIdle"),
        };
        static const XMLFieldTable t(f);
        return t;
    }
};

// Module settings of the packet engine; each attribute is written to the filter only when set, under
// its attribute name, which is the compiler's setting name. Durations are held in units of 100 ns.
class CPacketFilterSetting : public XMLRecord<CPacketFilterSetting> {
public:
    static constexpr const char* ElementName = "PacketFilterSetting";
    std::optional<int64_t> tcpEstablishedTimeout;  // durations
    std::optional<int64_t> tcpClosedTimeout;
    std::optional<int64_t> udpTimeout;
    std::optional<int64_t> icmpTimeout;
    std::optional<int64_t> fragmentTimeout;
    std::optional<int64_t> standbySecret1;         // 64-bit numbers
    std::optional<int64_t> standbySecret2;
    std::optional<int32_t> minFragmentSize;
    std::optional<int32_t> maxConnectionsTcp;
    std::optional<int32_t> maxConnectionsUdp;
    std::optional<bool> blockIPv6;
    std::optional<bool> dropEvasive;
    std::optional<bool> dropIPv6RouteType0;
    static const XMLFieldTable& Fields();
};

// Whether a module setting of that name holds a duration (100 ns units in the record, milliseconds in
// the filter).
bool IsDurationSetting(std::string_view name);
// Whether a module setting of that name (any case, as the compiler reads it) holds a key: the standby
// pulse's. It goes to the module and to nobody else.
bool IsSecretSetting(std::string_view name);

class CPayloadFilterSetting : public XMLRecord<CPayloadFilterSetting> {
public:
    static constexpr const char* ElementName = "PayloadFilterSetting";
    std::optional<int64_t> sslSessionTime; // 100 ns units
    std::optional<int32_t> sslSessionSize;
    std::optional<bool> pduStateful;
    static const XMLFieldTable& Fields()
    {
        static constexpr XMLField f[] = {
            Attr<&CPayloadFilterSetting::sslSessionTime>("SSLSessionTime"),
            Attr<&CPayloadFilterSetting::sslSessionSize>("SSLSessionSize"),
            Attr<&CPayloadFilterSetting::pduStateful>("pduStateful"),
        };
        static const XMLFieldTable t(f);
        return t;
    }
};

class CNvsConfig : public XMLRecord<CNvsConfig> {
public:
    static constexpr const char* ElementName = "NvsConfig";
    bool enabled = false;
    bool detectOnly = false;
    std::optional<int32_t> portListId;
    std::optional<std::string> ports;
    static const XMLFieldTable& Fields()
    {
        static constexpr XMLField f[] = {
            Attr<&CNvsConfig::enabled>("enabled"),
            Attr<&CNvsConfig::detectOnly>("detectOnly"),
            Attr<&CNvsConfig::portListId>("portListId"),
            Attr<&CNvsConfig::ports>("ports"),
        };
        static const XMLFieldTable t(f);
        return t;
    }
};

// ---- interfaces of the configuration ----

// Interface isolation: whether the host may use only the interfaces the patterns allow, how interfaces no
// pattern names are treated, the interfaces known to the manager and those kept for standby.
class CInterfaceConfig : public XMLRecord<CInterfaceConfig> {
public:
    static constexpr const char* ElementName = "InterfaceConfig";
    bool restrictInterfaces = false;
    bool ignoreUnknown = false;
    // Interface-name patterns by kind of interface, as the manager gives them; the getter hands them on
    // whole and nothing in the agent reads them yet.
    std::string wiredPatterns, wirelessPatterns, virtualPatterns, otherPatterns;
    int32_t maxActiveInterfaces = 0;  // 0: no limit
    std::unique_ptr<QvaCore::CInterfaces> interfaces;
    std::unique_ptr<QvaCore::CInterfaces> standby;
    static const XMLFieldTable& Fields()
    {
        static constexpr XMLField f[] = {
            Attr<&CInterfaceConfig::restrictInterfaces>("restrict"),
            Attr<&CInterfaceConfig::ignoreUnknown>("ignoreUnknown"),
            Attr<&CInterfaceConfig::wiredPatterns>("wiredPatterns"),
            Attr<&CInterfaceConfig::wirelessPatterns>("wirelessPatterns"),
            Attr<&CInterfaceConfig::virtualPatterns>("virtualPatterns"),
            Attr<&CInterfaceConfig::otherPatterns>("otherPatterns"),
            Attr<&CInterfaceConfig::maxActiveInterfaces>("maxActiveInterfaces"),
            Child<&CInterfaceConfig::interfaces>(),
            Child<&CInterfaceConfig::standby>("Standby"),
        };
        static const XMLFieldTable t(f);
        return t;
    }
};

// ---- filters ----

class CFilterBase : public XMLRecord<CFilterBase, CIdNameObject> {
public:
    static constexpr const char* ElementName = "Filter";
    std::string description;
    std::string identifier;
    int32_t severity = 0;
    static const XMLFieldTable& Fields()
    {
        static constexpr XMLField f[] = {
            Attr<&CFilterBase::description>("description"),
            Attr<&CFilterBase::identifier>("identifier"),
            Attr<&CFilterBase::severity>("severity"),
        };
        static const XMLFieldTable t = ExtendFields(CIdNameObject::Fields(), f);
        return t;
    }
};

// An address block of a packet filter.
class CIpPortInfo : public XMLRecord<CIpPortInfo> {
public:
    static constexpr const char* ElementName = "IpPortInfo";
    std::string address;
    std::string address2, address3, address4;
    int32_t addressListId = 0;
    bool addressNot = false;
    int32_t addressType = 0;
    std::string port;
    int32_t portListId = 0;
    bool portNot = false;
    int32_t portType = 0;
    std::string mac;
    int32_t macListId = 0;
    bool macNot = false;
    int32_t macType = 0;
    static const XMLFieldTable& Fields();
};

class CPacketFilterFlags : public XMLRecord<CPacketFilterFlags> {
public:
    static constexpr const char* ElementName = "Flags";
    std::string tcpFlags;
    bool tcpFlagsNot = false;
    int32_t icmpType = -1;
    int32_t icmpCode = -1;
    bool icmpNot = false;
    std::string frameType;
    bool frameTypeNot = false;
    int32_t protocol = 0;
    bool protocolNot = false;
    static const XMLFieldTable& Fields();
};

class CPacketFilter : public XMLRecord<CPacketFilter, CFilterBase> {
public:
    static constexpr const char* ElementName = "PacketFilter";
    int32_t action = 0;
    int32_t priority = 0;
    int32_t direction = 0; // 1 selects the destination side
    int32_t scheduleId = 0;
    int32_t ruleContextId = 0;
    bool logDisabled = false;
    std::unique_ptr<CIpPortInfo> source;
    std::unique_ptr<CIpPortInfo> destination;
    std::unique_ptr<CPacketFilterFlags> flags;
    static const char* LogStatusToString(int32_t code);
    static const char* FilterActionToString(int32_t action);
    static const XMLFieldTable& Fields();
};
class CPacketFilters : public XMLList<CPacketFilters, CPacketFilter> {
public:
    static constexpr const char* ElementName = "PacketFilters";
};

class CConnectionType : public XMLRecord<CConnectionType, CIdNameObject> {
public:
    static constexpr const char* ElementName = "ConnectionType";
    int32_t direction = 0; // 1 inbound, 2 outbound
    int32_t protocol = 0;  // 1 ICMP, 6 TCP, 17 UDP, 4358 TCP and UDP
    int32_t icmpType = 0;
    int32_t icmpCode = 0;
    std::string rules;
    std::string dynamicPorts;
    std::string ports;
    int32_t portListId = 0;
    int32_t portType = 0; // 0 every port, 1 the port text, 3 the port list
    int32_t rejectUnknown = 0;
    int32_t rejectUnexpected = 0;
    int32_t kind = 1;
    static const XMLFieldTable& Fields();
};
class CConnectionTypes : public XMLList<CConnectionTypes, CConnectionType> {
public:
    static constexpr const char* ElementName = "ConnectionTypes";
};

class CPayloadFilter : public XMLRecord<CPayloadFilter, CFilterBase> {
public:
    static constexpr const char* ElementName = "PayloadFilter";
    int32_t connectionTypeId = 0;
    int32_t scheduleId = 0;
    bool logDisable = false;
    bool logDrop = false;
    bool logModify = false;
    bool logData = false;
    bool logDebug = false;
    int32_t firstPduLogInterval = 0;
    int32_t passive = 0;
    int32_t ordering = 0;
    std::string rules;
    int32_t ruleContextId = 0;

    void EraseRules() { rules.clear(); }
    static const char* LogStatusToString(int32_t code);
    static const char* LogActionToString(int32_t action);
    static const XMLFieldTable& Fields();
};
class CPayloadFilters : public XMLList<CPayloadFilters, CPayloadFilter> {
public:
    static constexpr const char* ElementName = "PayloadFilters";
};

class CStatefulFilter : public XMLRecord<CStatefulFilter, CIdNameObject> {
public:
    static constexpr const char* ElementName = "StatefulFilter";
    // Printed under the compiler's InterfaceConfig words.
    bool tcpStateful = false;
    bool udpStateful = false;
    bool icmpStateful = false;
    std::optional<int32_t> synFloodThreshold;
    std::optional<int32_t> maxIncomingTcp;
    std::optional<int32_t> maxOutgoingTcp;
    std::optional<int32_t> maxHalfOpen;
    std::optional<int32_t> ackStormWindow;
    std::optional<bool> denyFragmentedPackets;
    static const XMLFieldTable& Fields();
};
class CStatefulFilters : public XMLList<CStatefulFilters, CStatefulFilter> {
public:
    static constexpr const char* ElementName = "StatefulFilters";
};

// Where a filter applies; the writers read the fields in this order.
class CFilterAssignment : public XMLRecord<CFilterAssignment> {
public:
    static constexpr const char* ElementName = "Assignment";
    bool allInterfaces = false;
    bool skip = false;
    int32_t interfaceClassId = 0; // 0: not given
    int32_t interfaceId = 0;
    int32_t ipId = 0;
    int32_t filterId = 0;
    static const XMLFieldTable& Fields()
    {
        static constexpr XMLField f[] = {
            Attr<&CFilterAssignment::allInterfaces>("allInterfaces"),
            Attr<&CFilterAssignment::skip>("skip"),
            Attr<&CFilterAssignment::interfaceClassId>("interfaceClassId"),
            Attr<&CFilterAssignment::interfaceId>("interfaceId"),
            Attr<&CFilterAssignment::ipId>("ipId"),
            Attr<&CFilterAssignment::filterId>("filterId"),
        };
        static const XMLFieldTable t(f);
        return t;
    }
};
class CPacketFilterAssignments : public XMLList<CPacketFilterAssignments, CFilterAssignment> {
public:
    static constexpr const char* ElementName = "PacketFilterAssignments";
};
class CPayloadFilterAssignments : public XMLList<CPayloadFilterAssignments, CFilterAssignment> {
public:
    static constexpr const char* ElementName = "PayloadFilterAssignments";
};
class CStatefulFilterAssignments : public XMLList<CStatefulFilterAssignments, CFilterAssignment> {
public:
    static constexpr const char* ElementName = "StatefulFilterAssignments";
};
class CIdAssignments : public XMLList<CIdAssignments, QvaCore::CIdObject> {
public:
    static constexpr const char* ElementName = "IntegrityRuleAssignments";
};

// A set of assignments: the host's own (CHostFilters) or its security profile's.
template <class T>
class CAssignmentSet : public XMLRecord<T> {
public:
    std::unique_ptr<CPacketFilterAssignments> packetFilters = std::make_unique<CPacketFilterAssignments>();
    std::unique_ptr<CPayloadFilterAssignments> payloadFilters = std::make_unique<CPayloadFilterAssignments>();
    std::unique_ptr<CStatefulFilterAssignments> statefulFilters = std::make_unique<CStatefulFilterAssignments>();
    std::unique_ptr<CIdAssignments> integrityRules = std::make_unique<CIdAssignments>();
    static const XMLFieldTable& Fields()
    {
        static constexpr XMLField f[] = {
            Child<&CAssignmentSet::packetFilters>(),
            Child<&CAssignmentSet::payloadFilters>(),
            Child<&CAssignmentSet::statefulFilters>(),
            Child<&CAssignmentSet::integrityRules>(),
        };
        static const XMLFieldTable t(f);
        return t;
    }
};
class CHostFilters : public CAssignmentSet<CHostFilters> {
public:
    static constexpr const char* ElementName = "HostFilters";
};
class CSecurityProfile : public CAssignmentSet<CSecurityProfile> {
public:
    static constexpr const char* ElementName = "SecurityProfile";
    int32_t id = 0;
    std::string name;
    static const XMLFieldTable& Fields()
    {
        static constexpr XMLField f[] = {
            Attr<&CSecurityProfile::id>("id"),
            Attr<&CSecurityProfile::name>("name"),
        };
        static const XMLFieldTable t = ExtendFields(CAssignmentSet::Fields(), f);
        return t;
    }
};

// ---- rule contexts and SSL ----

class CRuleContext : public XMLRecord<CRuleContext, CIdNameObject> {
public:
    static constexpr const char* ElementName = "RuleContext";
    enum { VarNone = 0, VarConnected = 1, VarLocal = 2, VarRemote = 3, VarDisconnected = 4 };
    // Name of the compiler's context table and of the variable for each kind (index = kind).
    static constexpr const char* sysContext = "sys";
    static const char* VariableName(int32_t kind);
    bool onLocked = false;
    int32_t variable = 0;
    std::string rules;
    static const XMLFieldTable& Fields()
    {
        static constexpr XMLField f[] = {
            Attr<&CRuleContext::onLocked>("onLocked"),
            Attr<&CRuleContext::variable>("variable"),
            Attr<&CRuleContext::rules>("rules"),
        };
        static const XMLFieldTable t = ExtendFields(CIdNameObject::Fields(), f);
        return t;
    }
};
class CRuleContexts : public XMLList<CRuleContexts, CRuleContext> {
public:
    static constexpr const char* ElementName = "RuleContexts";
};

class CSSLCredential : public XMLRecord<CSSLCredential, CIdNameObject> {
public:
    static constexpr const char* ElementName = "SSLCredential";
    std::string type; // "PEM", "P12" or "CAPI"
    std::string fileName;
    std::string data; // Base64
    std::string passPhrase;
    std::string fingerprint;
    static const XMLFieldTable& Fields()
    {
        static constexpr XMLField f[] = {
            Attr<&CSSLCredential::type>("type"),
            Attr<&CSSLCredential::fileName>("fileName"),
            Attr<&CSSLCredential::passPhrase>("passPhrase"),
            Attr<&CSSLCredential::fingerprint>("fingerprint"),
            Text<&CSSLCredential::data>("data"),
        };
        static const XMLFieldTable t = ExtendFields(CIdNameObject::Fields(), f);
        return t;
    }
};
class CSSLCredentials : public XMLList<CSSLCredentials, CSSLCredential> {
public:
    static constexpr const char* ElementName = "SSLCredentials";
};

class CSSLHostConfiguration : public XMLRecord<CSSLHostConfiguration, CIdNameObject> {
public:
    static constexpr const char* ElementName = "SSLHostConfiguration";
    bool noInterfaceMask = false;
    std::string specificIp;
    std::string ports;
    int32_t portListId = 0;
    int32_t portType = 0;
    int32_t credentialId = 0;
    static const XMLFieldTable& Fields()
    {
        static constexpr XMLField f[] = {
            Attr<&CSSLHostConfiguration::noInterfaceMask>("noInterfaceMask"),
            Attr<&CSSLHostConfiguration::specificIp>("specificIp"),
            Attr<&CSSLHostConfiguration::ports>("ports"),
            Attr<&CSSLHostConfiguration::portListId>("portListId"),
            Attr<&CSSLHostConfiguration::portType>("portType"),
            Attr<&CSSLHostConfiguration::credentialId>("credentialId"),
        };
        static const XMLFieldTable t = ExtendFields(CIdNameObject::Fields(), f);
        return t;
    }
};
class CSSLHostConfigurations : public XMLList<CSSLHostConfigurations, CSSLHostConfiguration> {
public:
    static constexpr const char* ElementName = "SSLHostConfigurations";
};
class CSSLHostConfigurationAssignment : public XMLRecord<CSSLHostConfigurationAssignment> {
public:
    static constexpr const char* ElementName = "SSLHostConfigurationAssignment";
    int32_t sslHostConfigurationId = 0;
    int32_t interfaceId = 0;
    static const XMLFieldTable& Fields()
    {
        static constexpr XMLField f[] = {
            Attr<&CSSLHostConfigurationAssignment::sslHostConfigurationId>("sslHostConfigurationId"),
            Attr<&CSSLHostConfigurationAssignment::interfaceId>("interfaceId"),
        };
        static const XMLFieldTable t(f);
        return t;
    }
};
class CSSLHostConfigurationAssignments
    : public XMLList<CSSLHostConfigurationAssignments, CSSLHostConfigurationAssignment> {
public:
    static constexpr const char* ElementName = "SSLHostConfigurationAssignments";
};

// ---- log inspection and integrity rules ----

class CLogInspectionRule : public XMLRecord<CLogInspectionRule, CIdNameObject> {
public:
    static constexpr const char* ElementName = "LogInspectionRule";
    std::string engineRuleIds; // comma-separated decimal ids
    std::string ruleXml;       // Base64
    std::string logFilesXml;   // Base64
    std::string identifier;
    static const XMLFieldTable& Fields()
    {
        static constexpr XMLField f[] = {
            Attr<&CLogInspectionRule::engineRuleIds>("engineRuleIds"),
            Attr<&CLogInspectionRule::identifier>("identifier"),
            Attr<&CLogInspectionRule::ruleXml>("ruleXml"),
            Attr<&CLogInspectionRule::logFilesXml>("logFilesXml"),
        };
        static const XMLFieldTable t = ExtendFields(CIdNameObject::Fields(), f);
        return t;
    }
};
class CLogInspectionRules : public XMLList<CLogInspectionRules, CLogInspectionRule> {
public:
    static constexpr const char* ElementName = "LogInspectionRules";
};
class CLogInspectionDecoder : public XMLRecord<CLogInspectionDecoder, CIdNameObject> {
public:
    static constexpr const char* ElementName = "LogInspectionDecoder";
    std::string decoderXml; // Base64
    static const XMLFieldTable& Fields()
    {
        static constexpr XMLField f[] = {Attr<&CLogInspectionDecoder::decoderXml>("decoderXml")};
        static const XMLFieldTable t = ExtendFields(CIdNameObject::Fields(), f);
        return t;
    }
};
class CLogInspectionDecoders : public XMLList<CLogInspectionDecoders, CLogInspectionDecoder> {
public:
    static constexpr const char* ElementName = "LogInspectionDecoders";
};

class CScheduledTask : public XMLRecord<CScheduledTask, CIdNameObject> {
public:
    static constexpr const char* ElementName = "ScheduledTask";
    int32_t type = 0;
    int64_t startTime = 0; // seconds since 1970
    int32_t intervalSeconds = 0;
    static const XMLFieldTable& Fields()
    {
        static constexpr XMLField f[] = {
            Attr<&CScheduledTask::type>("type"),
            Attr<&CScheduledTask::startTime>("startTime"),
            Attr<&CScheduledTask::intervalSeconds>("interval"),
        };
        static const XMLFieldTable t = ExtendFields(CIdNameObject::Fields(), f);
        return t;
    }
};

class CIntegrityRule; // integrity.h

// ---- the configuration ----

class CSecurityConfiguration : public XMLRecord<CSecurityConfiguration> {
public:
    static constexpr const char* ElementName = "SecurityConfiguration";
    std::string version;
    std::string digest;
    bool allowOverrides = false;
    bool reset = false;
    std::unique_ptr<CAgentConfiguration> agentConfiguration = std::make_unique<CAgentConfiguration>();
    std::unique_ptr<CInterfaceConfig> interfaceConfig = std::make_unique<CInterfaceConfig>();
    std::unique_ptr<QvaCore::CInterfaces> interfaces = std::make_unique<QvaCore::CInterfaces>();
    std::unique_ptr<CPacketFilterSetting> packetFilterSetting = std::make_unique<CPacketFilterSetting>();
    std::unique_ptr<CPayloadFilterSetting> payloadFilterSetting = std::make_unique<CPayloadFilterSetting>();
    std::unique_ptr<CLogSettings> firewallLogSettings = std::make_unique<CLogSettings>();
    std::unique_ptr<CLogSettings> payloadLogSettings = std::make_unique<CLogSettings>();
    std::unique_ptr<CNvsConfig> nvsConfig = std::make_unique<CNvsConfig>();
    std::unique_ptr<CIPLists> ipLists = std::make_unique<CIPLists>();
    std::unique_ptr<CMacLists> macLists = std::make_unique<CMacLists>();
    std::unique_ptr<CPortLists> portLists = std::make_unique<CPortLists>();
    std::unique_ptr<CSchedules> schedules = std::make_unique<CSchedules>();
    std::unique_ptr<CLoggingPolicys> loggingPolicies = std::make_unique<CLoggingPolicys>();
    std::unique_ptr<CPacketFilters> packetFilters = std::make_unique<CPacketFilters>();
    std::unique_ptr<CPayloadFilters> payloadFilters = std::make_unique<CPayloadFilters>();
    std::unique_ptr<CStatefulFilters> statefulFilters = std::make_unique<CStatefulFilters>();
    std::unique_ptr<CConnectionTypes> connectionTypes = std::make_unique<CConnectionTypes>();
    std::unique_ptr<CRuleContexts> ruleContexts = std::make_unique<CRuleContexts>();
    std::unique_ptr<CSSLCredentials> sslCredentials = std::make_unique<CSSLCredentials>();
    std::unique_ptr<CSSLHostConfigurations> sslHostConfigurations = std::make_unique<CSSLHostConfigurations>();
    std::unique_ptr<CSSLHostConfigurationAssignments> sslHostConfigurationAssignments =
        std::make_unique<CSSLHostConfigurationAssignments>();
    std::unique_ptr<CHostFilters> hostFilters = std::make_unique<CHostFilters>();
    std::unique_ptr<CSecurityProfile> securityProfile = std::make_unique<CSecurityProfile>();
    std::unique_ptr<CLogInspectionRules> logInspectionRules = std::make_unique<CLogInspectionRules>();
    std::unique_ptr<CLogInspectionDecoders> logInspectionDecoders = std::make_unique<CLogInspectionDecoders>();
    std::vector<std::unique_ptr<CScheduledTask>> scheduledTasks;
    std::vector<std::unique_ptr<CIntegrityRule>> integrityRules;

    const QvaCore::CInterface* FindInterface(int32_t id) const;
    const CIPList* FindIpList(int32_t id) const;
    const CMacList* FindMacList(int32_t id) const;
    const CPortList* FindPortList(int32_t id) const;
    const CSchedule* FindSchedule(int32_t id) const;
    const CPacketFilter* FindPacketFilter(int32_t id) const;
    const CPayloadFilter* FindPayloadFilter(int32_t id) const;
    const CStatefulFilter* FindStatefulFilter(int32_t id) const;
    const CConnectionType* FindConnectionType(int32_t id) const;
    const CRuleContext* FindRuleContext(int32_t id) const;
    const CSSLCredential* FindSSLCredential(int32_t id) const;
    const CSSLHostConfiguration* FindSSLHostConfiguration(int32_t id) const;
    const CIntegrityRule* FindIntegrityRule(int32_t id) const;
    // Replace the items text of the list of that name; false when there is none.
    bool ReplaceIpList(std::string_view name, std::string items);
    bool ReplaceMacList(std::string_view name, std::string items);
    bool ReplacePortList(std::string_view name, std::string items);
    // Clears every secret the manager sends (the harden password, the update proxies' passwords, the
    // SSL credentials' key data and pass phrases, the standby pulse's key, the accounts and keys
    // within the URL settings), overwriting the bytes: for every copy that is shown or packed for
    // anyone else.
    void EraseSecrets();

    static const XMLFieldTable& Fields();

    CSecurityConfiguration();
    ~CSecurityConfiguration() override;
};

// The configuration as signed by the manager: Base64 of a DER PKCS#7 message holding its XML.
class CSignedSecurityConfiguration : public XMLRecord<CSignedSecurityConfiguration> {
public:
    static constexpr const char* ElementName = "SignedSecurityConfiguration";
    std::string content;
    static const XMLFieldTable& Fields()
    {
        static constexpr XMLField f[] = {Text<&CSignedSecurityConfiguration::content>("content")};
        static const XMLFieldTable t(f);
        return t;
    }
};

} // namespace GFRpc

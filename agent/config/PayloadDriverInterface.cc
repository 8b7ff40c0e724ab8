#include "agent/config/PayloadDriverInterface.h"

#include <openssl/crypto.h>

#include "agent/config/PacketDriverInterface.h"
#include "qvacore/Log.h"
#include "qvacore/Util.h"

namespace GFAgent {

namespace {

std::string Quoted(const std::string& text)
{
    return QvaCore::XMLObject::QuoteAttribute(text);
}

// Writes a rule text as it stands and wipes the clear copy.
void WriteRules(std::ostream& out, const std::string& rules)
{
    std::string clear = rules;
    out.write(clear.data(), std::streamsize(clear.size()));
    if (!clear.empty())
        OPENSSL_cleanse(clear.data(), clear.size());
}

}  // namespace

CPayloadDriverInterface::CPayloadDriverInterface() : CDriverInterface("Mpld"), m_bDetailTrace(m_bTrace) {}

void CPayloadDriverInterface::Init()
{
    m_ConnectionTypeCounter = 0;
    m_ConnectionTypeNumbers.clear();
    m_Placements.clear();
    m_RejectedConnectionTypes.clear();
}

bool CPayloadDriverInterface::PostUpdateCleanup()
{
    Init();
    return true;
}

bool CPayloadDriverInterface::PreUpdate(const GFRpc::CSecurityConfiguration& config, std::ostream& out)
{
    Init();
    const GFRpc::CAgentConfiguration& ac = *config.agentConfiguration;
    SettingToXML(out, ac.GetAttributeName(&ac.vulnerabilityShieldPassiveMode), ac.vulnerabilityShieldPassiveMode);
    SettingToXML(out, ac.GetAttributeName(&ac.networkDriverGlobalDetectOnlyMode), ac.networkDriverGlobalDetectOnlyMode);
    SettingsToXML(*config.payloadFilterSetting, out);
    ContextsToXML(config, out);
    return true;
}

bool CPayloadDriverInterface::SettingsToXML(const GFRpc::CPayloadFilterSetting& settings, std::ostream& out)
{
    SettingLinesToXML(settings, "PayloadFilterSettings",
                      "Error parsing PayloadFilterSettings value from initialization file - settings ignored.", out);
    return true;
}

bool CPayloadDriverInterface::ContextsToXML(const GFRpc::CSecurityConfiguration& config, std::ostream& out)
{
    for (const auto& c : config.ruleContexts->items) {
        const std::string& rules = c->rules;
        bool takesOver = rules.size() > 8 && rules.compare(0, 9, "<context ") == 0;
        out << " <context  name=" << Quoted(c->name) << " id=\"" << c->id << "\" on_locked=\"" << (c->onLocked ? 1 : 0)
            << "\"";
        const char* var = GFRpc::CRuleContext::VariableName(c->variable);
        if (c->variable >= 1 && c->variable <= 4 && var)
            out << " byvar=\"" << GFRpc::CRuleContext::sysContext << "/" << var << "\"";
        out << " ";
        if (!takesOver)
            out << ">\n";
        if (!rules.empty()) {
            WriteRules(out, takesOver ? rules.substr(9) : rules);
            out << "\n";
        }
        if (!takesOver)
            out << "</context>\n";
    }
    return true;
}

bool CPayloadDriverInterface::InstallFilter(const GFRpc::CSecurityConfiguration& config,
                                            const GFRpc::CFilterBase& filter, const QvaCore::CInterface* iface,
                                            const QvaCore::CIP*)
{
    int ifId = iface ? iface->id : 0;
    if (m_bDetailTrace)
        QvaCore::LogTrace(m_TraceChannel, "InstallFilter(filtID=%d, ifID=%d)", filter.id, ifId);
    const GFRpc::CPayloadFilter* payload = config.FindPayloadFilter(filter.id);
    int ordering = payload ? payload->ordering : 0;
    m_Placements[{ordering, filter.id}].insert(ifId);
    return true;
}

bool CPayloadDriverInterface::InstallPayloadFilters(const GFRpc::CSecurityConfiguration& config,
                                                    const QvaCore::CInterfaces& interfaces,
                                                    const GFRpc::CPayloadFilterAssignments& assignments)
{
    Trace("InstallPayloadFilters()");
    return InstallAssignments(config, interfaces, assignments.items,
                              [&config](int id) -> const GFRpc::CFilterBase* { return config.FindPayloadFilter(id); });
}

bool CPayloadDriverInterface::Update(const GFRpc::CSecurityConfiguration& config, const QvaCore::CInterfaces& interfaces,
                                     std::ostream& out)
{
    Trace("Update()");
    bool profile = InstallPayloadFilters(config, interfaces, *config.securityProfile->payloadFilters);
    bool host = InstallPayloadFilters(config, interfaces, *config.hostFilters->payloadFilters);
    if (!profile || !host)
        return false;
    return FiltersToXML(config, interfaces, out);
}

std::optional<std::string> CPayloadDriverInterface::PortText(const GFRpc::CSecurityConfiguration& config, int portType,
                                                             const std::string& ports, int portListId,
                                                             const std::string& name, const char* what)
{
    switch (portType) {
    case 1:
        return ports;
    case 3: {
        const GFRpc::CPortList* list = config.FindPortList(portListId);
        if (!list) {
            QvaCore::LogWarning("2021|%d|${%.64s}|%.128s|${%.64s}", portListId, s_ObjectNamePortList,
                                QvaCore::ReplaceBars(name).c_str(), what);
            return std::nullopt;
        }
        return list->items;
    }
    case 0:
        return std::string("0-65535");
    default:
        return std::string();
    }
}

bool CPayloadDriverInterface::ConnectionTypesToXML(const GFRpc::CSecurityConfiguration& config, std::ostream& out)
{
    const GFRpc::CNvsConfig& nvs = *config.nvsConfig;
    GFRpc::CConnectionType web;
    web.protocol = 6;
    web.direction = 2;
    if (nvs.portListId) {
        web.portType = 3;
        web.portListId = *nvs.portListId;
        Trace("nvs use portlist id %d", *nvs.portListId);
        if (nvs.enabled)
            ConnectionTypeToXML(config, out, web, 0);
    } else if (nvs.ports) {
        web.portType = 1;
        web.ports = *nvs.ports;
        if (nvs.enabled)
            ConnectionTypeToXML(config, out, web, 0);
    } else {
        Trace("no port list assigned for nvs");
    }

    for (auto it = m_Placements.rbegin(); it != m_Placements.rend(); ++it) {
        const GFRpc::CPayloadFilter* filter = config.FindPayloadFilter(it->first.second);
        if (filter && !m_ConnectionTypeNumbers.count(filter->connectionTypeId))
            m_ConnectionTypeNumbers[filter->connectionTypeId] = ++m_ConnectionTypeCounter;
    }
    bool result = true;
    for (auto it = m_ConnectionTypeNumbers.begin(); it != m_ConnectionTypeNumbers.end();) {
        bool ok = ConnectionTypeToXML(config, out, it->first, it->second);
        result = ok && result;
        // A connection type that wrote nothing has no number: its filters are left out (event 2021)
        // instead of naming a type the document does not define.
        if (m_RejectedConnectionTypes.count(it->first))
            it = m_ConnectionTypeNumbers.erase(it);
        else
            ++it;
    }
    return result;
}

bool CPayloadDriverInterface::ConnectionTypeToXML(const GFRpc::CSecurityConfiguration& config, std::ostream& out,
                                                  int connectionTypeId, unsigned number)
{
    if (m_bDetailTrace)
        QvaCore::LogTrace(m_TraceChannel, "ConnectionTypeToXML(id=%d, cTypeNumber=%u)", connectionTypeId, number);
    const GFRpc::CConnectionType* type = config.FindConnectionType(connectionTypeId);
    if (!type) {
        QvaCore::LogError("2020|%d|${%.64s}", connectionTypeId, s_ObjectNameConnectionType);
        m_RejectedConnectionTypes.insert(connectionTypeId);
        return false;
    }
    return ConnectionTypeToXML(config, out, *type, number);
}

bool CPayloadDriverInterface::ConnectionTypeToXML(const GFRpc::CSecurityConfiguration& config, std::ostream& out,
                                                  const GFRpc::CConnectionType& type, unsigned number)
{
    std::string name = QvaCore::ReplaceBars(type.name);
    if (type.rejectUnexpected) {
        QvaCore::LogError("2087|%.128s|${%.64s}", name.c_str(), s_ObjectNameConnectionType);
        m_RejectedConnectionTypes.insert(type.id);
        return false;
    }
    if (type.rejectUnknown) {
        QvaCore::LogError("2086|%.128s|${%.64s}", name.c_str(), s_ObjectNameConnectionType);
        m_RejectedConnectionTypes.insert(type.id);
        return false;
    }
    int inbound = type.direction == 1 ? 1 : 0;
    std::string head = " <conType name=" + Quoted(type.name) + " ctype=\"" + std::to_string(number) + "\" qvm_id=\"" +
                       std::to_string(type.id) + "\" inbound=\"" + std::to_string(inbound) + "\"";
    if (type.protocol == 1) {
        unsigned a = unsigned(type.icmpType) & 0xFF, b = unsigned(type.icmpCode) & 0xFF;
        unsigned icmp = type.direction == 2 ? (b << 8 | a) : (a << 8 | b);
        out << head << " icmp_type=\"" << icmp << "\"";
        if (!type.rules.empty()) {
            out << ">\n  ";
            WriteRules(out, type.rules);
            out << "\n </conType>\n";
        } else {
            out << " />\n";
        }
        return true;
    }
    int tcp = 0, udp = 0;
    if (type.protocol == 6 || type.protocol == 4358)
        tcp = 1;
    if (type.protocol == 17 || type.protocol == 4358)
        udp = 1;
    if (!tcp && !udp)
        QvaCore::LogWarning("CPayloadDriverInterface::ConnectionTypeToXML() - invalid protocol value '%d'", type.protocol);
    std::optional<std::string> ports =
        PortText(config, type.portType, type.ports, type.portListId, type.name, s_ObjectNameConnectionType);
    if (!ports || ports->empty()) {
        m_RejectedConnectionTypes.insert(type.id);
        return false;
    }
    std::vector<PortRange> ranges;
    ParsePortRange(*ports, &ranges);
    if (ranges.empty())
        m_RejectedConnectionTypes.insert(type.id);
    for (size_t i = 0; i < ranges.size(); i++) {
        auto [lo, hi] = ranges[i];
        if (m_bDetailTrace)
            QvaCore::LogTrace(m_TraceChannel,
                              "Adding connection type: cTypeNumber=%u, inbound=%d, port_lo=%u, port_hi=%u)", number,
                              inbound, unsigned(lo), unsigned(hi));
        out << head << " tcp=\"" << tcp << "\" udp=\"" << udp << "\" port=\"" << lo;
        if (hi != lo)
            out << "-" << hi;
        out << "\" ";
        if (!type.dynamicPorts.empty())
            out << " dynamic_port=" << Quoted(type.dynamicPorts) << " ";
        if (i + 1 < ranges.size()) {
            out << " more=\"1\" />\n";
            continue;
        }
        out << ">\n";
        if (!type.rules.empty()) {
            out << "\n  ";
            WriteRules(out, type.rules);
            out << "\n";
        }
        out << " </conType>\n";
    }
    return true;
}

bool CPayloadDriverInterface::FiltersToXML(const GFRpc::CSecurityConfiguration& config,
                                           const QvaCore::CInterfaces&, std::ostream& out)
{
    bool result = ConnectionTypesToXML(config, out);
    for (auto it = m_Placements.rbegin(); it != m_Placements.rend(); ++it) {
        const GFRpc::CPayloadFilter* filter = config.FindPayloadFilter(it->first.second);
        if (!filter) {
            QvaCore::LogWarning("2020|%d|${%.64s}", it->first.second, s_ObjectNamePayloadFilter);
            continue;
        }
        result = FilterToXML(config, out, *filter, it->second) && result;
    }
    for (const auto& host : config.sslHostConfigurations->items)
        result = SSLHostConfigurationToXML(config, out, *host) && result;
    return result;
}

bool CPayloadDriverInterface::FilterToXML(const GFRpc::CSecurityConfiguration& config, std::ostream& out,
                                          const GFRpc::CPayloadFilter& filter, const std::set<int>& interfaceIds)
{
    std::string name = QvaCore::ReplaceBars(filter.name);
    auto number = m_ConnectionTypeNumbers.find(filter.connectionTypeId);
    if (number == m_ConnectionTypeNumbers.end()) {
        QvaCore::LogWarning("2021|%d|${%.64s}|%.128s|${%.64s}", filter.connectionTypeId, s_ObjectNameConnectionType,
                            name.c_str(), s_ObjectNamePayloadFilter);
        return false;
    }
    std::string schedule;
    if (filter.scheduleId > 0) {
        const GFRpc::CSchedule* s = config.FindSchedule(filter.scheduleId);
        bool alwaysOn = false;
        if (!s) {
            QvaCore::LogWarning("2021|%d|${%.64s}|%.128s|${%.64s}", filter.scheduleId, s_ObjectNameSchedule,
                                name.c_str(), s_ObjectNamePayloadFilter);
        } else if (!ValidateSchedule(*s, &alwaysOn)) {
            return false;
        } else if (!alwaysOn) {
            schedule = " schedbits=\"" + s->hoursOfWeek + "\"";
        }
    }
    std::string log, firstPdu;
    if (filter.logDisable) {
        // Alone: the compiler refuses "disable" beside any other log option, passive included.
        log = "disable";
    } else {
        auto add = [&log](const char* word) { log += (log.empty() ? "" : ",") + std::string(word); };
        if (filter.logData)
            add("data");
        if (filter.logDrop)
            add("drop");
        if (filter.logModify)
            add("modify");
        if (filter.logDebug)
            add("debug");
        if (filter.passive == 1)
            add("passive");
        if (!filter.logData && filter.firstPduLogInterval != 0)
            firstPdu = QvaCore::Format(" log_first_pdu=\"1\" log_first_pdu_time_interval=\"%d\"", filter.firstPduLogInterval);
    }
    std::string logText = log.empty() ? "" : " log=\"" + log + "\"";
    std::string interfaces;
    if (!interfaceIds.count(0)) {
        uint32_t mask = IntSetToInterfaceMask(config, interfaceIds);
        if (mask == 0) {
            // Placed only on interfaces the module does not index: without a mask it would apply to all.
            QvaCore::LogWarning("2022|%.128s|${%.64s}|%.128s|%d|%d", name.c_str(), GetFilterObjectName(),
                                QvaCore::toString(interfaceIds.empty() ? 0 : *interfaceIds.begin()).c_str(), 0, 0);
            return false;
        }
        interfaces = QvaCore::Format(" interfaces=\"%#x\"", mask);
    }
    out << " <PayloadFilter ctype=\"" << number->second << "\" id=\"" << filter.id << "\" name=" << Quoted(filter.name)
        << schedule << logText << firstPdu << interfaces;
    if (filter.ruleContextId > 0)
        out << " ruleContextId=\"" << filter.ruleContextId << "\"";
    out << ">\n  ";
    WriteRules(out, filter.rules);
    out << "\n </PayloadFilter>\n";
    return true;
}

bool CPayloadDriverInterface::SSLHostConfigurationToXML(const GFRpc::CSecurityConfiguration& config, std::ostream& out,
                                                        const GFRpc::CSSLHostConfiguration& host)
{
    std::string interfaces;
    if (!host.noInterfaceMask) {
        uint32_t mask = 0;
        for (const auto& a : config.sslHostConfigurationAssignments->items) {
            if (a->sslHostConfigurationId != host.id)
                continue;
            const QvaCore::CInterface* iface = config.FindInterface(a->interfaceId);
            if (iface)
                mask |= InterfaceIndexBit(InterfaceIndex(iface->mac));
        }
        if (mask)
            interfaces = QvaCore::Format("interfaces=\"%#x\" ", mask);
    }
    std::string specific = host.specificIp.empty() ? "" : "specificIP=" + Quoted(host.specificIp) + " ";
    std::optional<std::string> ports =
        PortText(config, host.portType, host.ports, host.portListId, host.name, s_ObjectNameSslHostConfiguration);
    if (!ports || ports->empty())
        return false;
    std::vector<PortRange> ranges;
    ParsePortRange(*ports, &ranges);
    for (size_t i = 0; i < ranges.size(); i++) {
        auto [lo, hi] = ranges[i];
        if (m_bDetailTrace)
            QvaCore::LogTrace(m_TraceChannel, "Adding sslConfig: id=%d, port_lo=%u, port_hi=%u)", host.id, unsigned(lo),
                              unsigned(hi));
        out << "\t<sslConfig id=\"" << host.id << "\" name=" << Quoted(host.name) << " port=\"" << lo;
        if (hi != lo)
            out << "-" << hi;
        out << "\" " << interfaces << specific;
        out << (i + 1 < ranges.size() ? "more = \"1\" />\n" : "/>\n");
    }
    return true;
}

}  // namespace GFAgent

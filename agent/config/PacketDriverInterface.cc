#include "agent/config/PacketDriverInterface.h"

#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "agent/core/AgentServices.h"
#include "gfrpc/filterxml.h"
#include "qvacore/Log.h"
#include "qvacore/Settings.h"
#include "qvacore/Util.h"
#include "qvacore/http.h"

namespace GFAgent {

namespace {

// A manager URL's host and port (4120 when it has none); false for a URL that does not split.
bool SplitManagerUrl(const std::string& url, std::string* host, int* port)
{
    std::string scheme, path;
    uint16_t p = 0;
    if (!QvaCore::CHTTP::SplitURL(url, scheme, *host, p, path) || host->empty())
        return false;
    *port = p < 1 ? 4120 : p;
    return true;
}

// getaddrinfo in a thread of its own, waited for at most `timeoutMs`; a lookup that takes longer is
// left to finish on its own and counts as failed.
bool ResolveBounded(const std::string& host, uint32_t* address, unsigned timeoutMs)
{
    struct State {
        std::mutex lock;
        std::condition_variable done;
        bool finished = false;
        bool ok = false;
        uint32_t address = 0;
    };
    auto state = std::make_shared<State>();
    std::thread([state, host] {
        addrinfo hints{};
        hints.ai_family = host.find(':') != std::string::npos ? AF_INET6 : AF_INET;
        hints.ai_socktype = SOCK_STREAM;
        hints.ai_protocol = IPPROTO_TCP;
        addrinfo* result = nullptr;
        bool ok = getaddrinfo(host.c_str(), nullptr, &hints, &result) == 0 && result;
        uint32_t address = 0;
        if (ok && result->ai_family == AF_INET)
            address = reinterpret_cast<const sockaddr_in*>(result->ai_addr)->sin_addr.s_addr;
        if (result)
            freeaddrinfo(result);
        std::lock_guard<std::mutex> guard(state->lock);
        state->finished = true;
        state->ok = ok;
        state->address = address;
        state->done.notify_all();
    }).detach();
    std::unique_lock<std::mutex> guard(state->lock);
    if (!state->done.wait_for(guard, std::chrono::milliseconds(timeoutMs), [&] { return state->finished; }))
        return false;
    *address = state->address;
    return state->ok;
}

std::optional<std::string> ReadSettingsKey(const char* key)
{
    QvaCore::CSettings* settings = wxGetApp().GetSettingsObject();
    if (!settings)
        settings = QvaCore::CSettings::Get();
    std::string value;
    if (!settings || !settings->Read(key, &value))
        return std::nullopt;
    return value;
}

}  // namespace

void SettingLinesToXML(const QvaCore::XMLObject& settings, const char* key, const char* errorText, std::ostream& out)
{
    std::unique_ptr<QvaCore::XMLObject> over;
    if (std::optional<std::string> text = ReadSettingsKey(key)) {
        over = settings.NewInstance();
        std::string xml = std::string("<") + settings.GetElementName() + " " + *text + " />";
        if (!over->Parse(xml)) {
            QvaCore::LogError("%s", errorText);
            over.reset();
        }
    }
    std::unique_ptr<QvaCore::XMLObject> probe = settings.NewInstance();
    for (const auto& field : settings.GetFields()) {
        if (field->GetKind() != QvaCore::XMLField::Kind::Attribute)
            continue;
        // Only a boolean field takes the text "true"; the compiler reads booleans only as true/false.
        bool isBool = field->SetText(*probe, "true");
        const QvaCore::XMLObject* from = over && field->IsSet(*over) ? over.get() : &settings;
        if (!field->IsSet(*from))
            continue;
        std::string value = field->GetText(*from);
        const std::string name(field->Name());
        if (isBool)
            CDriverInterface::SettingToXML(out, name, value == "1" || value == "true");
        else if (GFRpc::IsDurationSetting(name))
            CDriverInterface::SettingToXML(out, name, int64_t(strtoll(value.c_str(), nullptr, 10) / 10000));
        else
            CDriverInterface::SettingToXML(out, name, value);
    }
}

CPacketDriverInterface::ResolvedHosts CPacketDriverInterface::ResolveManagerHosts(const std::string& urls,
                                                                                  unsigned timeoutMs)
{
    ResolvedHosts resolved;
    std::vector<std::string> list;
    Tokenize(list, urls, ",");
    for (const std::string& url : list) {
        std::string host;
        int port = 0;
        if (!SplitManagerUrl(url, &host, &port) || resolved.count(host))
            continue;
        uint32_t address = 0;
        if (ResolveBounded(host, &address, timeoutMs))
            resolved[host] = address;
    }
    return resolved;
}

const GFRpc::CPacketFilter* CPacketDriverInterface::FindFilter(const GFRpc::CSecurityConfiguration& config, int id)
{
    if (m_pIndexed != &config) {
        m_FilterById.clear();
        // The first of equal ids wins, as a walk of the list would find it.
        for (const auto& filter : config.packetFilters->items)
            m_FilterById.emplace(filter->id, filter.get());
        m_pIndexed = &config;
    }
    auto it = m_FilterById.find(id);
    return it == m_FilterById.end() ? nullptr : it->second;
}

void CPacketDriverInterface::Init()
{
    m_pIndexed = nullptr;
    m_FilterById.clear();
    m_InterfacePlacements.clear();
    m_AddressPlacements.clear();
}

bool CPacketDriverInterface::PostUpdateCleanup()
{
    Init();
    return true;
}

bool CPacketDriverInterface::PreUpdate(const GFRpc::CSecurityConfiguration& config, std::ostream& out)
{
    Init();
    const GFRpc::CAgentConfiguration& ac = *config.agentConfiguration;
    // The agent's own port always goes in while the agent listens: without an agentPort setting the
    // compiler refuses the document.
    std::string agentPort;
    if (ac.agentPort)
        agentPort = QvaCore::toString(*ac.agentPort);
    int listenPort = m_ListenPort.value_or(wxGetApp().GetListenPort());
    if ((ac.addListeningPort || agentPort.empty()) && listenPort > 0)
        agentPort += (agentPort.empty() ? "" : ", ") + QvaCore::toString(listenPort);
    if (!agentPort.empty())
        SettingToXML(out, "agentPort", agentPort);

    if (ac.heartbeatSeconds > 0) {
        std::vector<std::string> urls;
        Tokenize(urls, ac.QvmUrl(), ",");
        std::set<int> ports;
        std::optional<uint32_t> manager;
        for (const std::string& url : urls) {
            std::string host;
            int port = 0;
            if (!SplitManagerUrl(url, &host, &port))
                continue;
            ports.insert(port);
            if (!manager) {
                auto it = m_Resolved.find(host);
                if (it != m_Resolved.end())
                    manager = it->second;
            }
        }
        std::string portText;
        for (int port : ports)
            portText += (portText.empty() ? "" : ",") + QvaCore::toString(port);
        // An empty port list fails the whole document in qvc: no manager URL, no line.
        if (!portText.empty())
            SettingToXML(out, "managerPort", portText);
        SettingToXML(out, "standbyDestIp", QvaCore::toString(manager.value_or(0)));
    }
    return SettingsToXML(*config.packetFilterSetting, out);
}

bool CPacketDriverInterface::SettingsToXML(const GFRpc::CPacketFilterSetting& settings, std::ostream& out)
{
    SettingLinesToXML(settings, "PacketFilterSettings",
                      "Error parsing PacketFilterSettings value from initialization file - settings ignored.", out);
    return true;
}

bool CPacketDriverInterface::StatefulConfigurationToXML(const GFRpc::CSecurityConfiguration& config, std::ostream& out,
                                                        const QvaCore::CInterface* iface)
{
    const GFRpc::CFilterAssignment* match = nullptr;
    const GFRpc::CStatefulFilterAssignments* lists[4] = {
        config.hostFilters->statefulFilters.get(), config.securityProfile->statefulFilters.get(),
        config.hostFilters->statefulFilters.get(), config.securityProfile->statefulFilters.get()};
    for (int search = 0; search < 4 && !match; search++) {
        bool all = search >= 2;
        if (!all && !iface)
            continue;
        for (const auto& a : lists[search]->items) {
            if (a->skip || a->allInterfaces != all)
                continue;
            if (all || (a->interfaceClassId != 0 && a->interfaceClassId == iface->interfaceClassId) ||
                (a->interfaceId != 0 && a->interfaceId == iface->id)) {
                match = a.get();
                break;
            }
        }
    }
    if (!match)
        return true;
    if (iface)
        Trace("Installing statefulFilterID=%d on interfaceID=%d with MAC=%.128s", match->filterId, iface->id,
              iface->mac.c_str());
    const GFRpc::CStatefulFilter* stateful = config.FindStatefulFilter(match->filterId);
    if (!stateful) {
        QvaCore::LogWarning("2020|%d|${%.64s}", match->filterId, s_ObjectNameStatefulFilter);
        return false;
    }
    GFRpc::CStatefulFilter copy;
    copy.CopyFrom(*stateful);
    int index = 0;
    if (iface) {
        index = InterfaceIndex(iface->mac);
        if (index < 1)
            return true;
        copy.name = iface->name;
    } else {
        copy.name = "global";
    }
    std::string attrs;
    copy.PrintAttributes(attrs);
    out << " <InterfaceConfig interface=\"" << index
        << "\" statefulConfiguration=" << QvaCore::XMLObject::QuoteAttribute(stateful->name) << attrs << "/>\n";
    return true;
}

bool CPacketDriverInterface::StatefulConfigurationsToXML(const GFRpc::CSecurityConfiguration& config, std::ostream& out,
                                                         const QvaCore::CInterfaces& interfaces)
{
    bool result = StatefulConfigurationToXML(config, out, nullptr);
    for (const auto& iface : interfaces.items)
        result = StatefulConfigurationToXML(config, out, iface.get()) && result;
    return result;
}

bool CPacketDriverInterface::InstallFilter(const GFRpc::CSecurityConfiguration&, const GFRpc::CFilterBase& filter,
                                           const QvaCore::CInterface* iface, const QvaCore::CIP* ip)
{
    int ifId = iface ? iface->id : 0;
    if (ip) {
        Trace("InstallFilter(filtID=%d, ifID=%d, ip=%.64s)", filter.id, ifId, ip->name.c_str());
        m_AddressPlacements[filter.id].insert(ip->name);
    } else {
        Trace("InstallFilter(filtID=%d, ifID=%d, ip=%.64s)", filter.id, ifId, "<none>");
        m_InterfacePlacements[filter.id].insert(ifId);
    }
    return true;
}

bool CPacketDriverInterface::InstallFilters(const GFRpc::CSecurityConfiguration& config,
                                            const QvaCore::CInterfaces& interfaces,
                                            const GFRpc::CPacketFilterAssignments& assignments)
{
    Trace("InstallFilters()");
    return InstallAssignments(config, interfaces, assignments.items,
                              [this, &config](int id) -> const GFRpc::CFilterBase* { return FindFilter(config, id); });
}

bool CPacketDriverInterface::UpdatePacketFilters(const GFRpc::CSecurityConfiguration& config,
                                                 const QvaCore::CInterfaces& interfaces)
{
    bool profile = InstallFilters(config, interfaces, *config.securityProfile->packetFilters);
    bool host = InstallFilters(config, interfaces, *config.hostFilters->packetFilters);
    return profile && host;
}

bool CPacketDriverInterface::Update(const GFRpc::CSecurityConfiguration& config, const QvaCore::CInterfaces& interfaces,
                                    std::ostream& out)
{
    bool stateful = StatefulConfigurationsToXML(config, out, interfaces);
    for (const auto& iface : config.interfaces->items) {
        int index = InterfaceIndex(iface->mac);
        Trace("Use standby adapter device key = %d mac=%s index = %d", iface->standbyDeviceKey, iface->mac.c_str(),
              index);
        if (iface->notConnected) {
            Trace("skipped...interface not connected");
            continue;
        }
        if (index < 1 || iface->standbyDeviceKey == 0)
            continue;
        Trace("setting standby adapter device key = %d mac=%s index = %d", iface->standbyDeviceKey,
              iface->mac.c_str(), index);
        SettingToXML(out, "standbyAdapter", index);
    }
    SettingToXML(out, "allowEncryptedDataCollection", config.agentConfiguration->allowEncryptedDataCollection);
    bool placed = UpdatePacketFilters(config, interfaces);
    out << " <PacketEngine>\n";
    std::string lists;
    GFRpc::PrintFilterXml(*config.ipLists, lists, 2);
    GFRpc::PrintFilterXml(*config.macLists, lists, 2);
    GFRpc::PrintFilterXml(*config.portLists, lists, 2);
    GFRpc::PrintFilterXml(*config.schedules, lists, 2);
    GFRpc::PrintFilterXml(*config.loggingPolicies, lists, 2);
    out << lists;
    bool written = FiltersToXML(config, interfaces, out);
    out << " </PacketEngine>\n";
    return stateful && placed && written;
}

bool CPacketDriverInterface::FiltersToXML(const GFRpc::CSecurityConfiguration& config, const QvaCore::CInterfaces&,
                                          std::ostream& out)
{
    bool result = true;
    for (const auto& [id, addresses] : m_AddressPlacements) {
        const GFRpc::CPacketFilter* filter = FindFilter(config, id);
        if (!filter) {
            QvaCore::LogWarning("2020|%d|${%.64s}", id, s_ObjectNamePacketFilter);
            continue;
        }
        for (const std::string& address : addresses) {
            GFRpc::CPacketFilter copy;
            copy.CopyFrom(*filter);
            auto& block = copy.direction == 1 ? copy.destination : copy.source;
            if (!block)
                block = std::make_unique<GFRpc::CIpPortInfo>();
            block->address = address;
            block->address2.clear();
            block->address3.clear();
            block->address4.clear();
            block->addressListId = 0;
            block->addressNot = false;
            block->addressType = 1;
            result = FilterToXML(config, out, copy, {}) && result;
        }
    }
    for (const auto& [id, interfaceIds] : m_InterfacePlacements) {
        const GFRpc::CPacketFilter* filter = FindFilter(config, id);
        if (!filter) {
            QvaCore::LogWarning("2020|%d|${%.64s}", id, s_ObjectNamePacketFilter);
            continue;
        }
        result = FilterToXML(config, out, *filter, interfaceIds) && result;
    }
    return result;
}

bool CPacketDriverInterface::FilterToXML(const GFRpc::CSecurityConfiguration& config, std::ostream& out,
                                         const GFRpc::CPacketFilter& filter, const std::set<int>& interfaceIds)
{
    std::string interfaces;
    if (!interfaceIds.empty() && !interfaceIds.count(0)) {
        uint32_t mask = IntSetToInterfaceMask(config, interfaceIds);
        if (mask == 0) {
            // Placed only on interfaces the module does not index: writing it without a mask would
            // widen it to every interface.
            const QvaCore::CInterface* first = config.FindInterface(*interfaceIds.begin());
            std::string where = first ? QvaCore::ReplaceBars(first->name) : QvaCore::toString(*interfaceIds.begin());
            QvaCore::LogWarning("2022|%.128s|${%.64s}|%.128s|%d|%d", QvaCore::ReplaceBars(filter.name).c_str(),
                                GetFilterObjectName(), where.c_str(), 0, 0);
            return false;
        }
        interfaces = QvaCore::Format(" interfaces=\"%#x\"", mask);
    }
    std::string text;
    text.reserve(512);
    text += "  <PacketFilter";
    text += interfaces;
    text += GFRpc::PacketFilterAttributes(filter);
    text += ">\n";
    GFRpc::PrintPacketFilterChildren(filter, text, 3);
    text += "  </PacketFilter>\n";
    out << text;
    return true;
}

}  // namespace GFAgent

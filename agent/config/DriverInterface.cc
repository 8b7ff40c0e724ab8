#include "agent/config/DriverInterface.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstdlib>

#include "agent/core/AgentServices.h"
#include "qvacore/Log.h"
#include "qvacore/Util.h"

namespace GFAgent {

namespace {

// A dotted-quad IPv4 text in host byte order; false for anything else.
bool ParseAddress(const std::string& text, uint32_t* value)
{
    in_addr a{};
    if (inet_pton(AF_INET, text.c_str(), &a) != 1)
        return false;
    *value = ntohl(a.s_addr);
    return true;
}

// A whole decimal number (optional sign), or nothing.
bool ParseInt(const std::string& text, long* value)
{
    if (text.empty())
        return false;
    errno = 0;
    char* end = nullptr;
    long v = strtol(text.c_str(), &end, 10);
    if (*end != '\0' || errno != 0)
        return false;
    *value = v;
    return true;
}

bool ParsePort(const std::string& text, int* port)
{
    long v = 0;
    if (!ParseInt(text, &v) || v < 0 || v > 65535)
        return false;
    *port = int(v);
    return true;
}

}  // namespace

uint32_t InterfaceIndexBit(int index)
{
    if (index < 1 || index > 32)
        return 0;
    return 1u << (index % 32);
}

CDriverInterface::CDriverInterface(const char* traceChannel)
    : m_bTrace(QvaCore::IsAllowedTraceMask(traceChannel)), m_TraceChannel(traceChannel)
{
}

void CDriverInterface::Trace(const char* fmt, ...) const
{
    if (!m_bTrace)
        return;
    va_list ap;
    va_start(ap, fmt);
    std::string text = QvaCore::FormatV(fmt, ap);
    va_end(ap);
    QvaCore::LogTrace(m_TraceChannel, "%s", text.c_str());
}

int CDriverInterface::InterfaceIndex(const std::string& mac) const
{
    return m_IndexFn ? m_IndexFn(mac) : 0;
}

namespace {
// The stream word (std::ios_base::iword) that marks rules written for others.
int KeysOutIndex()
{
    static const int index = std::ios_base::xalloc();
    return index;
}
}  // namespace

void CDriverInterface::LeaveKeysOut(std::ostream& out)
{
    out.iword(KeysOutIndex()) = 1;
}

void CDriverInterface::SettingToXML(std::ostream& out, const std::string& name, const std::string& value)
{
    if (out.iword(KeysOutIndex()) != 0 && GFRpc::IsSecretSetting(name))
        return;
    out << " <SystemSetting name=\"" << name << "\" value=" << QvaCore::XMLObject::QuoteAttribute(value) << " />\n";
}

void CDriverInterface::SettingToXML(std::ostream& out, const std::string& name, int64_t value)
{
    SettingToXML(out, name, QvaCore::toString(value));
}

void CDriverInterface::SettingToXML(std::ostream& out, const std::string& name, int value)
{
    SettingToXML(out, name, QvaCore::toString(value));
}

void CDriverInterface::SettingToXML(std::ostream& out, const std::string& name, bool value)
{
    SettingToXML(out, name, std::string(value ? "true" : "false"));
}

bool CDriverInterface::ToIPMask(const std::string& maskText, const std::string& item, const std::string& owner,
                                const char* what, uint32_t* mask)
{
    *mask = 0;
    if (maskText.find('.') == std::string::npos) {
        long bits = 0;
        if (!ParseInt(maskText, &bits) || bits < 1 || bits > 32) {
            QvaCore::LogWarning("2019|%.128s|%.128s|${%.64s}", item.c_str(), QvaCore::ReplaceBars(owner).c_str(), what);
            return false;
        }
        *mask = bits == 32 ? 0xFFFFFFFFu : ~(0xFFFFFFFFu >> bits);
        return true;
    }
    if (!ParseAddress(maskText, mask)) {
        QvaCore::LogWarning("2019|%.128s|%.128s|${%.64s}", item.c_str(), QvaCore::ReplaceBars(owner).c_str(), what);
        return false;
    }
    return true;
}

bool CDriverInterface::ValidateSchedule(const GFRpc::CSchedule& schedule, bool* alwaysOn)
{
    *alwaysOn = false;
    const std::string& bits = schedule.hoursOfWeek;
    if (bits.size() != 168) {
        QvaCore::LogWarning("2017|%.128s", QvaCore::ReplaceBars(schedule.name).c_str());
        return false;
    }
    if (bits.find_first_not_of("01") != std::string::npos) {
        QvaCore::LogWarning("2018|%.128s", QvaCore::ReplaceBars(schedule.name).c_str());
        return false;
    }
    *alwaysOn = bits.find('0') == std::string::npos;
    return true;
}

bool CDriverInterface::ParseIpRange(const std::string& text, const std::string& owner, const char* what,
                                    IpSpaceList* out)
{
    out->clear();
    bool result = true;
    std::vector<std::string> tokens;
    Tokenize(tokens, text, ", ");
    auto bad = [&](const std::string& token) {
        QvaCore::LogWarning("2019|%.64s|%.128s|${%.64s}", token.c_str(), QvaCore::ReplaceBars(owner).c_str(), what);
        result = false;
    };
    for (const std::string& token : tokens) {
        size_t minus = token.find('-');
        size_t slash = token.find('/');
        if (minus != std::string::npos) {
            IpSpace e{true, 0, 0};
            if (!ParseAddress(token.substr(0, minus), &e.first) || !ParseAddress(token.substr(minus + 1), &e.second)) {
                bad(token);
                continue;
            }
            if (e.first > e.second)
                std::swap(e.first, e.second);
            out->push_back(e);
        } else if (slash != std::string::npos) {
            std::string address = token.substr(0, slash);
            std::string maskText = token.substr(slash + 1);
            IpSpace e{false, 0, 0};
            if (address.empty() || maskText.empty() || !ParseAddress(address, &e.first)) {
                bad(token);
                continue;
            }
            if (!ToIPMask(maskText, token, owner, what, &e.second)) {
                result = false;
                continue;
            }
            out->push_back(e);
        } else {
            // Plain or wildcard address: "*" parts and missing trailing parts match anything.
            std::vector<std::string> parts;
            Tokenize(parts, token, ".");
            std::string address, mask;
            for (const std::string& part : parts) {
                if (!address.empty()) {
                    address += '.';
                    mask += '.';
                }
                address += part == "*" ? "0" : part;
                mask += part == "*" ? "0" : "255";
            }
            for (size_t n = parts.size(); n < 4; n++) {
                address += address.empty() ? "0" : ".0";
                mask += mask.empty() ? "0" : ".0";
            }
            IpSpace e{false, 0, 0};
            if (parts.empty() || parts.size() > 4 || !ParseAddress(address, &e.first) || !ParseAddress(mask, &e.second)) {
                bad(token);
                continue;
            }
            out->push_back(e);
        }
    }
    return result;
}

bool CDriverInterface::ParsePortRange(const std::string& text, std::vector<PortRange>* out)
{
    out->clear();
    std::vector<std::string> tokens;
    Tokenize(tokens, text, ", ");
    for (const std::string& token : tokens) {
        size_t minus = token.find('-');
        if (minus == std::string::npos) {
            int port = 0;
            if (ParsePort(token, &port))
                out->emplace_back(port, port);
            continue;
        }
        int low = 0, high = 65535;
        if (!ParsePort(token.substr(0, minus), &low))
            continue;
        std::string highText = token.substr(minus + 1);
        if (!highText.empty() && !ParsePort(highText, &high))
            continue;
        if (high < low)
            std::swap(low, high);
        out->emplace_back(low, high);
    }
    return true;
}

uint32_t CDriverInterface::IntSetToInterfaceMask(const GFRpc::CSecurityConfiguration& config,
                                                 const std::set<int>& ids) const
{
    uint32_t mask = 0;
    for (int id : ids) {
        const QvaCore::CInterface* iface = config.FindInterface(id);
        if (iface)
            mask |= InterfaceIndexBit(InterfaceIndex(iface->mac));
    }
    return mask;
}

bool CDriverInterface::InstallFilterFromAssignment(const GFRpc::CSecurityConfiguration& config,
                                                   const QvaCore::CInterfaces& interfaces,
                                                   const GFRpc::CFilterBase& filter, bool allInterfaces,
                                                   int interfaceId, int interfaceClassId, int ipId)
{
    Trace("InstallFilterFromAssignment()");
    if (allInterfaces)
        return InstallFilter(config, filter, nullptr, nullptr);
    bool result = true;
    bool called = false;
    for (const auto& iface : interfaces.items) {
        bool direct = (interfaceId != 0 && interfaceId == iface->id) ||
                      (interfaceClassId != 0 && interfaceClassId == iface->interfaceClassId);
        if (direct) {
            result = InstallFilter(config, filter, iface.get(), nullptr) && result;
            called = true;
            continue;
        }
        if (ipId == 0)
            continue;
        for (const auto& ip : iface->ips) {
            if (ip->id == ipId) {
                result = InstallFilter(config, filter, iface.get(), ip.get()) && result;
                called = true;
                break;
            }
        }
    }
    if (called || interfaceId == 0)
        return result;
    const QvaCore::CInterface* known = config.FindInterface(interfaceId);
    if (known && known->notConnected)
        return result;
    std::string where = known ? QvaCore::ReplaceBars(known->name) : QvaCore::toString(interfaceId);
    QvaCore::LogWarning("2022|%.128s|${%.64s}|%.128s|%d|%d", QvaCore::ReplaceBars(filter.name).c_str(),
                        GetFilterObjectName(), where.c_str(), interfaceClassId, ipId);
    return false;
}

bool CDriverInterface::InstallAssignments(const GFRpc::CSecurityConfiguration& config,
                                          const QvaCore::CInterfaces& interfaces,
                                          const std::vector<std::unique_ptr<GFRpc::CFilterAssignment>>& assignments,
                                          const std::function<const GFRpc::CFilterBase*(int)>& find)
{
    bool result = true;
    for (const auto& a : assignments) {
        if (a->skip)
            continue;
        const GFRpc::CFilterBase* filter = find(a->filterId);
        if (!filter) {
            QvaCore::LogWarning("2020|%d|${%.64s}", a->filterId, GetFilterObjectName());
            continue;
        }
        result = InstallFilterFromAssignment(config, interfaces, *filter, a->allInterfaces, a->interfaceId,
                                             a->interfaceClassId, a->ipId) &&
                 result;
    }
    return result;
}

}  // namespace GFAgent

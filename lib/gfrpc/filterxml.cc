#include "gfrpc/filterxml.h"

#include <cctype>
#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <strings.h>

namespace GFRpc {

namespace {

void Indent(std::string& out, int depth)
{
    out.append(size_t(depth > 0 ? depth : 0) * 2, ' ');
}

void AddAttribute(std::string& out, const char* name, const std::string& value)
{
    out += ' ';
    out += name;
    out += '=';
    QvaCore::XMLObject::AppendQuotedAttribute(out, value);
}

// Digits need no escaping.
void AddAttribute(std::string& out, const char* name, long value)
{
    char digits[24];
    char* end = std::to_chars(digits, digits + sizeof digits, value).ptr;
    out += ' ';
    out += name;
    out += "=\"";
    out.append(digits, end);
    out += '"';
}

// A whole number in C notation, or -1.
long NumberValue(const std::string& text)
{
    if (text.empty() || text[0] == '-' || text[0] == '+' || isspace(static_cast<unsigned char>(text[0])))
        return -1;
    errno = 0;
    char* end = nullptr;
    unsigned long v = strtoul(text.c_str(), &end, 0);
    if (*end != '\0' || errno != 0 || v > 0x7FFFFFFFul)
        return -1;
    return long(v);
}

template <class List>
void PrintItemLists(const List& lists, const char* element, std::string& out, int depth)
{
    for (const auto& l : lists.items) {
        Indent(out, depth);
        out += '<';
        out += element;
        AddAttribute(out, "id", l->id);
        AddAttribute(out, "items", l->items);
        out += " />\n";
    }
}

void PrintAddressInfo(const CIpPortInfo& info, const char* element, std::string& out, int depth)
{
    std::string attrs;
    if (info.addressListId > 0) {
        AddAttribute(attrs, "ipListId", info.addressListId);
    } else if (info.addressType == 2) {
        AddAttribute(attrs, "ipFrom", info.address3);
        AddAttribute(attrs, "ipTo", info.address4);
    } else if (!info.address.empty()) {
        size_t slash = info.address.find('/');
        if (slash != std::string::npos) {
            AddAttribute(attrs, "ip", info.address.substr(0, slash));
            AddAttribute(attrs, "ipMask", info.address.substr(slash + 1));
        } else {
            AddAttribute(attrs, "ip", info.address);
            if (!info.address2.empty())
                AddAttribute(attrs, "ipMask", info.address2);
        }
    }
    if (info.addressNot)
        AddAttribute(attrs, "ipNot", 1);
    if (info.macListId > 0)
        AddAttribute(attrs, "macListId", info.macListId);
    else if (!info.mac.empty())
        AddAttribute(attrs, "mac", info.mac);
    if (info.macNot)
        AddAttribute(attrs, "macNot", 1);
    if (info.portListId > 0)
        AddAttribute(attrs, "portListId", info.portListId);
    else if (!info.port.empty())
        AddAttribute(attrs, "ports", info.port);
    if (info.portNot)
        AddAttribute(attrs, "portNot", 1);
    if (attrs.empty())
        return;
    Indent(out, depth);
    out += '<';
    out += element;
    out += attrs;
    out += " />\n";
}

} // namespace

long TcpFlagsValue(const std::string& text)
{
    long n = NumberValue(text);
    if (n >= 0)
        return n;
    static const struct {
        const char* name;
        long bit;
    } names[] = {{"FIN", 1}, {"SYN", 2}, {"RST", 4}, {"PSH", 8}, {"ACK", 16}, {"URG", 32}, {"ECE", 64}, {"CWR", 128}};
    long value = 0;
    bool any = false;
    size_t at = 0;
    while (at < text.size()) {
        size_t end = text.find_first_of(" ,|", at);
        std::string word = text.substr(at, end == std::string::npos ? std::string::npos : end - at);
        at = end == std::string::npos ? text.size() : end + 1;
        if (word.empty())
            continue;
        bool known = false;
        for (const auto& f : names) {
            if (strcasecmp(word.c_str(), f.name) == 0) {
                value |= f.bit;
                known = true;
            }
        }
        if (!known)
            return -1;
        any = true;
    }
    return any ? value : -1;
}

long FrameTypeValue(const std::string& text)
{
    long n = NumberValue(text);
    if (n >= 0)
        return n <= 0xFFFF ? n : -1;
    static const struct {
        const char* name;
        long value;
    } names[] = {{"IP", 0x800}, {"IPV4", 0x800}, {"ARP", 0x806}, {"REVARP", 0x8035}, {"IPV6", 0x86DD}};
    for (const auto& f : names)
        if (strcasecmp(text.c_str(), f.name) == 0)
            return f.value;
    return -1;
}

void PrintFilterXml(const CIPLists& lists, std::string& out, int depth)
{
    PrintItemLists(lists, "IpList", out, depth);
}

void PrintFilterXml(const CMacLists& lists, std::string& out, int depth)
{
    PrintItemLists(lists, "MacList", out, depth);
}

void PrintFilterXml(const CPortLists& lists, std::string& out, int depth)
{
    PrintItemLists(lists, "PortList", out, depth);
}

void PrintFilterXml(const CSchedules& schedules, std::string& out, int depth)
{
    for (const auto& s : schedules.items) {
        Indent(out, depth);
        out += "<Schedule";
        AddAttribute(out, "id", s->id);
        AddAttribute(out, "name", s->name);
        AddAttribute(out, "hourOfWeek", s->hoursOfWeek);
        out += " />\n";
    }
}

void PrintFilterXml(const CLoggingPolicys& policies, std::string& out, int depth)
{
    // The settings text holds the policy's Field elements as the compiler reads them.
    for (const auto& p : policies.items) {
        Indent(out, depth);
        out += "<LoggingPolicy";
        AddAttribute(out, "id", p->id);
        AddAttribute(out, "name", p->name);
        out += ">";
        out += p->settings;
        out += "</LoggingPolicy>\n";
    }
}

std::string PacketFilterAttributes(const CPacketFilter& f)
{
    std::string out;
    // Room for the usual attributes at once: configurations hold thousands of filters.
    out.reserve(160 + f.name.size());
    // The compiled row is active only with rule type 1; without it the module passes over the rule.
    AddAttribute(out, "type", 1);
    AddAttribute(out, "id", f.id);
    AddAttribute(out, "name", f.name);
    AddAttribute(out, "filterAction", f.action);
    AddAttribute(out, "priority", f.priority);
    AddAttribute(out, "packetDirection", f.direction);
    if (f.flags) {
        if (f.flags->protocol > 0)
            AddAttribute(out, "protocol", f.flags->protocol);
        if (f.flags->protocolNot)
            AddAttribute(out, "protocolNot", 1);
        long frameType = FrameTypeValue(f.flags->frameType);
        if (frameType >= 0)
            AddAttribute(out, "frameType", frameType);
        if (f.flags->frameTypeNot)
            AddAttribute(out, "frameTypeNot", 1);
    }
    if (f.logDisabled)
        AddAttribute(out, "disableLog", 1);
    if (f.scheduleId > 0)
        AddAttribute(out, "scheduleId", f.scheduleId);
    if (f.ruleContextId > 0)
        AddAttribute(out, "ruleContextId", f.ruleContextId);
    return out;
}

void PrintPacketFilterChildren(const CPacketFilter& f, std::string& out, int depth)
{
    if (f.flags) {
        std::string attrs;
        long tcpFlags = TcpFlagsValue(f.flags->tcpFlags);
        if (tcpFlags >= 0)
            AddAttribute(attrs, "tcpFlags", tcpFlags);
        if (f.flags->icmpType >= 0)
            AddAttribute(attrs, "icmpType", f.flags->icmpType);
        if (f.flags->icmpCode >= 0)
            AddAttribute(attrs, "icmpCode", f.flags->icmpCode);
        if (!attrs.empty() && (f.flags->tcpFlagsNot || f.flags->icmpNot))
            AddAttribute(attrs, "not", 1);
        if (!attrs.empty()) {
            Indent(out, depth);
            out += "<Flags" + attrs + " />\n";
        }
    }
    if (f.source)
        PrintAddressInfo(*f.source, "SourceInfo", out, depth);
    if (f.destination)
        PrintAddressInfo(*f.destination, "DestInfo", out, depth);
}

} // namespace GFRpc

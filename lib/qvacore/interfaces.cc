#include "qvacore/interfaces.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <linux/if_addr.h>
#include <linux/if_link.h>
#include <linux/if_packet.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <map>
#include <vector>

namespace QvaCore {

namespace {

std::string MacText(const sockaddr_ll* link)
{
    std::string text;
    for (unsigned i = 0; i < link->sll_halen && i < sizeof link->sll_addr; ++i) {
        char byte[4];
        std::snprintf(byte, sizeof byte, i ? ":%02x" : "%02x", link->sll_addr[i]);
        text += byte;
    }
    return text;
}

// The device part of a name: "eth0" of "eth0:1".
std::string DeviceName(const std::string& name)
{
    size_t colon = name.find(':');
    return colon == std::string::npos || colon == 0 ? name : name.substr(0, colon);
}

// Runs one rtnetlink dump request and hands every message of the answer to `each`. False when the
// socket cannot be had, the kernel reports an error or the answer does not come within 2 s.
template <class F>
bool NetlinkDump(uint16_t type, uint8_t family, F each)
{
    int fd = socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE);
    if (fd < 0)
        return false;
    struct {
        nlmsghdr header;
        rtgenmsg body;
    } request{};
    request.header.nlmsg_len = sizeof request;
    request.header.nlmsg_type = type;
    request.header.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
    request.header.nlmsg_seq = 1;
    request.body.rtgen_family = family;
    bool ok = send(fd, &request, sizeof request, 0) == static_cast<ssize_t>(sizeof request);
    std::vector<char> buffer(32768);
    bool done = false;
    while (ok && !done) {
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, 2000) <= 0) {
            ok = false;
            break;
        }
        ssize_t n = recv(fd, buffer.data(), buffer.size(), 0);
        if (n <= 0) {
            ok = false;
            break;
        }
        int left = static_cast<int>(n);
        // NLMSG_OK with the sign of its operands kept apart: `left` is checked before it is widened.
        auto fits = [](const nlmsghdr* m, int left) {
            return left >= static_cast<int>(sizeof(nlmsghdr)) && m->nlmsg_len >= sizeof(nlmsghdr) &&
                   m->nlmsg_len <= static_cast<unsigned>(left);
        };
        for (auto* m = reinterpret_cast<nlmsghdr*>(buffer.data()); fits(m, left); m = NLMSG_NEXT(m, left)) {
            if (m->nlmsg_type == NLMSG_DONE) {
                done = true;
                break;
            }
            if (m->nlmsg_type == NLMSG_ERROR) {
                ok = false;
                break;
            }
            each(m);
        }
    }
    close(fd);
    return ok;
}

// Per device index: whether any address is not permanent, and the master device's index.
struct LinkFacts {
    std::map<int, bool> leased;
    std::map<int, int> master;
    std::map<int, std::string> name;
};

}  // namespace

bool GetInterfaceLinkFacts(std::map<std::string, CLinkFacts>& out)
{
    LinkFacts facts;
    bool ok = NetlinkDump(RTM_GETLINK, AF_UNSPEC, [&facts](nlmsghdr* m) {
        if (m->nlmsg_type != RTM_NEWLINK || m->nlmsg_len < NLMSG_LENGTH(sizeof(ifinfomsg)))
            return;
        auto* info = static_cast<ifinfomsg*>(NLMSG_DATA(m));
        int length = static_cast<int>(IFLA_PAYLOAD(m));
        for (auto* a = IFLA_RTA(info); RTA_OK(a, length); a = RTA_NEXT(a, length)) {
            if (a->rta_type == IFLA_MASTER && RTA_PAYLOAD(a) >= sizeof(uint32_t))
                facts.master[info->ifi_index] = static_cast<int>(*static_cast<uint32_t*>(RTA_DATA(a)));
            else if (a->rta_type == IFLA_IFNAME && RTA_PAYLOAD(a) > 0)
                facts.name[info->ifi_index] = std::string(static_cast<const char*>(RTA_DATA(a)),
                                                          strnlen(static_cast<const char*>(RTA_DATA(a)), RTA_PAYLOAD(a)));
        }
    });
    ok = NetlinkDump(RTM_GETADDR, AF_UNSPEC, [&facts](nlmsghdr* m) {
        if (m->nlmsg_type != RTM_NEWADDR || m->nlmsg_len < NLMSG_LENGTH(sizeof(ifaddrmsg)))
            return;
        auto* address = static_cast<ifaddrmsg*>(NLMSG_DATA(m));
        uint32_t flags = address->ifa_flags;
        int length = static_cast<int>(IFA_PAYLOAD(m));
        for (auto* a = IFA_RTA(address); RTA_OK(a, length); a = RTA_NEXT(a, length))
            if (a->rta_type == IFA_FLAGS && RTA_PAYLOAD(a) >= sizeof(uint32_t))
                flags = *static_cast<uint32_t*>(RTA_DATA(a));
        bool& leased = facts.leased[static_cast<int>(address->ifa_index)];
        leased = leased || !(flags & IFA_F_PERMANENT);
    }) && ok;
    for (const auto& [index, name] : facts.name) {
        CLinkFacts& entry = out[name];
        auto leased = facts.leased.find(index);
        entry.dhcp = leased != facts.leased.end() && leased->second;
        auto master = facts.master.find(index);
        auto bridge = master == facts.master.end() ? facts.name.end() : facts.name.find(master->second);
        entry.bridge = bridge == facts.name.end() ? std::string() : bridge->second;
    }
    return ok;
}

bool GetPlatformInterfaces(CInterfaces& interfaces, bool withAddresses, int& code, std::string& text)
{
    ifaddrs* list = nullptr;
    if (getifaddrs(&list) != 0) {
        code = errno;
        text = std::string("getifaddrs: ") + std::strerror(code);
        return false;
    }
    std::map<std::string, CInterface*> byName;
    std::map<std::string, std::string> macOfDevice;
    std::map<std::string, unsigned> flagsOfDevice;
    std::vector<std::unique_ptr<CInterface>> found;
    for (ifaddrs* a = list; a; a = a->ifa_next) {
        if (!a->ifa_name)
            continue;
        std::string name = a->ifa_name;
        CInterface*& entry = byName[name];
        if (!entry) {
            found.push_back(std::make_unique<CInterface>());
            entry = found.back().get();
            entry->name = name;
            entry->id = static_cast<int32_t>(if_nametoindex(DeviceName(name).c_str()));
        }
        if (!a->ifa_addr)
            continue;
        int family = a->ifa_addr->sa_family;
        if (family == AF_PACKET) {
            macOfDevice[name] = MacText(reinterpret_cast<const sockaddr_ll*>(a->ifa_addr));
            flagsOfDevice[name] = a->ifa_flags;
        } else if (withAddresses && (family == AF_INET || family == AF_INET6)) {
            char address[INET6_ADDRSTRLEN] = {};
            const void* raw = family == AF_INET
                                  ? static_cast<const void*>(&reinterpret_cast<const sockaddr_in*>(a->ifa_addr)->sin_addr)
                                  : static_cast<const void*>(&reinterpret_cast<const sockaddr_in6*>(a->ifa_addr)->sin6_addr);
            if (!inet_ntop(family, raw, address, sizeof address))
                continue;
            auto ip = std::make_unique<CIP>();
            ip->id = family == AF_INET ? 4 : 6;
            ip->name = address;
            entry->ips.push_back(std::move(ip));
        }
        if (!flagsOfDevice.count(name))
            flagsOfDevice[name] = a->ifa_flags;
    }
    freeifaddrs(list);
    // Without an answer from rtnetlink every device reads as static and outside any bridge.
    std::map<std::string, CLinkFacts> facts;
    GetInterfaceLinkFacts(facts);
    for (auto& entry : found) {
        std::string device = DeviceName(entry->name);
        auto mac = macOfDevice.find(device);
        if (mac != macOfDevice.end())
            entry->mac = mac->second;
        auto fact = facts.find(device);
        if (fact != facts.end()) {
            entry->dhcp = fact->second.dhcp;
            entry->bridge = fact->second.bridge;
        }
        auto flags = flagsOfDevice.find(flagsOfDevice.count(device) ? device : entry->name);
        entry->notConnected = flags == flagsOfDevice.end() || !(flags->second & IFF_RUNNING);
        interfaces.items.push_back(std::move(entry));
    }
    code = 0;
    return true;
}

}  // namespace QvaCore

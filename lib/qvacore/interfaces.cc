#include "qvacore/interfaces.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <linux/if_packet.h>
#include <net/if.h>
#include <netinet/in.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <map>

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

}  // namespace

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
    for (auto& entry : found) {
        std::string device = DeviceName(entry->name);
        auto mac = macOfDevice.find(device);
        if (mac != macOfDevice.end())
            entry->mac = mac->second;
        auto flags = flagsOfDevice.find(flagsOfDevice.count(device) ? device : entry->name);
        entry->notConnected = flags == flagsOfDevice.end() || !(flags->second & IFF_RUNNING);
        interfaces.items.push_back(std::move(entry));
    }
    code = 0;
    return true;
}

}  // namespace QvaCore

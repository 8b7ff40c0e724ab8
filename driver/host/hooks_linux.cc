#include "driver/host/hooks_linux.h"

#include <net/if.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstring>

#include "driver/core/core_stats.h"

namespace qvahost {

namespace {

std::atomic<HookFn> g_hook[2];

int IfIoctl(uint64_t ifindex, unsigned long req, ifreq* ifr)
{
    std::memset(ifr, 0, sizeof *ifr);
    if (!if_indextoname(unsigned(ifindex), ifr->ifr_name))
        return -1;
    int s = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (s < 0)
        return -1;
    int rc = ioctl(s, req, ifr);
    close(s);
    return rc;
}

} // namespace

int LinuxIfname(uint64_t ifindex, char* name, uint32_t size)
{
    char buf[IF_NAMESIZE];
    if (!if_indextoname(unsigned(ifindex), buf))
        return -1;
    std::snprintf(name, size, "%s", buf);
    return 0;
}

int LinuxMtu(uint64_t ifindex, uint32_t* mtu)
{
    ifreq ifr;
    if (IfIoctl(ifindex, SIOCGIFMTU, &ifr) != 0)
        return -1;
    *mtu = uint32_t(ifr.ifr_mtu);
    return 0;
}

int LinuxLinkaddr(uint64_t ifindex, uint8_t* addr, uint32_t* len)
{
    ifreq ifr;
    if (IfIoctl(ifindex, SIOCGIFHWADDR, &ifr) != 0)
        return -1;
    std::memcpy(addr, ifr.ifr_hwaddr.sa_data, 6);
    *len = 6;
    return 0;
}

HookFn RegisteredHook(int dir)
{
    return g_hook[dir ? 1 : 0].load();
}

int HookRegister(int dir, HookFn fn)
{
    g_hook[dir ? 1 : 0] = fn;
    return 0;
}

int HookUnregister(int dir)
{
    g_hook[dir ? 1 : 0] = nullptr;
    return 0;
}

int HookJudge(HookFn fn, gf_hook_data* hd)
{
    int rc = fn(hd);
    core_stats_inc(HOST_STAT_PKT_IN);
    if (rc != 0)
        core_stats_inc(HOST_STAT_PKT_FILTERED);
    return rc;
}

} // namespace qvahost

#include "driver/host/hooks_linux.h"

#include <net/if.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <thread>

#include "driver/core/core_stats.h"

namespace qvahost {

namespace {

// A gate for the stack's calls into the module: open while the module has its hook. A call enters
// only an open gate and only then raises the count, so a closed gate's count falls to 0 as soon as
// the calls inside have left, however many packets keep arriving. Leaving releases and the closer
// acquires the count: what the calls did happens before whatever the module frees after the close.
class Gate {
public:
    bool Enter()
    {
        uint32_t v = word_.load(std::memory_order_relaxed);
        do {
            if (!(v & kOpen))
                return false;
        } while (!word_.compare_exchange_weak(v, v + 1, std::memory_order_acquire, std::memory_order_relaxed));
        return true;
    }
    void Leave() { word_.fetch_sub(1, std::memory_order_release); }
    void Open() { word_.fetch_or(kOpen, std::memory_order_release); }
    // Closes the gate and waits for the calls inside, at most kDrainMs; false when some are left.
    bool Close()
    {
        word_.fetch_and(~kOpen, std::memory_order_relaxed);
        for (int waited = 0; word_.load(std::memory_order_acquire) != 0; waited++) {
            if (waited >= kDrainMs)
                return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        return true;
    }

private:
    static constexpr uint32_t kOpen = 1u << 31;
    static constexpr int kDrainMs = 5000; // far beyond any one packet's judgement
    std::atomic<uint32_t> word_{0};
};

// The two hooks, and the notices (open while either hook is registered, closed by the first removal).
Gate g_gate[3];
constexpr int kNotices = 2;
std::atomic<HookFn> g_hook[2];
std::atomic<bool> g_ever[2]; // the hook of that direction was registered once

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

int HookRegister(int dir, HookFn fn)
{
    dir = dir ? 1 : 0;
    g_hook[dir].store(fn, std::memory_order_relaxed);
    g_ever[dir].store(true, std::memory_order_relaxed);
    g_gate[dir].Open();
    g_gate[kNotices].Open();
    return 0;
}

int HookUnregister(int dir)
{
    dir = dir ? 1 : 0;
    bool drained = g_gate[kNotices].Close();
    drained = g_gate[dir].Close() && drained;
    if (!drained) {
        // The hook stays: its gate opens again, so that packets go on being judged instead of
        // passing unjudged until a later removal succeeds.
        g_gate[dir].Open();
        g_gate[kNotices].Open();
        return -EBUSY;
    }
    g_hook[dir].store(nullptr, std::memory_order_relaxed);
    return 0;
}

bool HookCall(int dir, gf_hook_data* hd, int* rc)
{
    Gate& gate = g_gate[dir ? 1 : 0];
    if (!gate.Enter())
        return false;
    HookFn fn = g_hook[dir ? 1 : 0].load(std::memory_order_relaxed);
    if (fn)
        *rc = HookJudge(fn, hd);
    gate.Leave();
    return fn != nullptr;
}

bool HookWasRegistered(int dir)
{
    return g_ever[dir ? 1 : 0].load(std::memory_order_relaxed);
}

bool StackNotice(void (*f)(void*), void* arg)
{
    Gate& gate = g_gate[kNotices];
    if (!gate.Enter())
        return false;
    f(arg);
    gate.Leave();
    return true;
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

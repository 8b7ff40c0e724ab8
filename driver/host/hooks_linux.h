// What the nfqueue and wire back-ends share: the stack's interface queries answered by Linux, and
// the table of the module's two registered hook functions.
#pragma once

#include <cstdint>
#include <type_traits>

struct gf_hook_data;

namespace qvahost {

int LinuxIfname(uint64_t ifindex, char* name, uint32_t size);
int LinuxMtu(uint64_t ifindex, uint32_t* mtu);
int LinuxLinkaddr(uint64_t ifindex, uint8_t* addr, uint32_t* len);

// The module's hook functions by direction (0 in, 1 out), registered and taken away as the kernel's
// hook framework does it: HookUnregister returns only when no call of that hook is still running,
// so that nothing the module frees after it is in use. A running call that will not end within a
// few seconds makes it fail (-EBUSY): the hook stays registered and goes on judging packets.
using HookFn = int (*)(gf_hook_data*);
int HookRegister(int dir, HookFn fn);
int HookUnregister(int dir);
// Hands a packet to the hook registered for `dir`, counted in the filter's statistics: every packet,
// and each the hook did not let through. false when no hook is registered (or it is being taken
// away): the packet goes on as without the module; else *rc is the hook's answer (non-zero: drop).
bool HookCall(int dir, gf_hook_data* hd, int* rc);
// Whether the hook of `dir` was ever registered: a packet that finds no hook after that meets a
// module that is being taken away (or whose removal is draining), not one that has yet to load.
bool HookWasRegistered(int dir);
// Hands a packet to a hook function the caller owns (a back-end that runs in one thread with the
// module's load and unload) and counts it as HookCall does.
int HookJudge(HookFn fn, gf_hook_data* hd);
// Runs f, a call into the module that is not a packet (interface changes, queue counters), while the
// module has its hooks; the hooks' removal waits for it as for a packet. false when it did not run.
bool StackNotice(void (*f)(void*), void* arg);
template <class F> bool StackNotice(F&& f)
{
    return StackNotice([](void* p) { (*static_cast<std::remove_reference_t<F>*>(p))(); }, &f);
}

} // namespace qvahost

// What the nfqueue and wire back-ends share: the stack's interface queries answered by Linux, and
// the table of the module's two registered hook functions.
#pragma once

#include <cstdint>

struct gf_hook_data;

namespace qvahost {

int LinuxIfname(uint64_t ifindex, char* name, uint32_t size);
int LinuxMtu(uint64_t ifindex, uint32_t* mtu);
int LinuxLinkaddr(uint64_t ifindex, uint8_t* addr, uint32_t* len);

// The module's hook functions by direction (0 in, 1 out); null when not registered.
using HookFn = int (*)(gf_hook_data*);
HookFn RegisteredHook(int dir);
int HookRegister(int dir, HookFn fn);
int HookUnregister(int dir);
// Hands a packet to a hook function and counts it in the filter's statistics: every packet, and
// each the hook did not let through (its answer, non-zero for those).
int HookJudge(HookFn fn, gf_hook_data* hd);

} // namespace qvahost

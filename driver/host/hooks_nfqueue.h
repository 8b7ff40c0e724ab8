// The nfqueue hook back-end: real IPv4/IPv6 traffic of this network namespace through the module.
// Own iptables and ip6tables chains in the mangle tables send inbound (PREROUTING, not lo) and
// outbound (POSTROUTING, not lo) packets to netfilter queues without bypass: the filter fails
// closed. A packet that finds its queue (or the queue's socket) full is dropped by the kernel and
// counted, and a filter that dies leaves queues nobody serves, which drop everything until a new
// filter starts (it removes the dead one's chains) or the chains are removed by hand; an orderly
// stop removes them. The kernel's defragmentation runs ahead of the queues, so the module judges
// whole datagrams as the stack receives them. One thread per queue. Frames the module injects
// leave through a raw socket with a mark that the chains let by.
#pragma once

#include <string>

namespace qvahost {

struct NfqueueOptions {
    int queues = 2;      // per direction
    int queue_base = 4200;
    int queue_len = 16384; // packets each queue holds before the kernel drops
    // false: the kernel's defragmentation is not turned on, and fragments reach the module one by
    // one for its own reassembly (as on the wire hooks). For tests of that reassembly: the stack
    // behind the queues then completes datagrams by rules of its own.
    bool kernel_defrag = true;
};

// Sets up the chains and the stand-in stack; must run before the module loads. false with a
// message on failure (nothing left behind).
bool NfqueueStart(const NfqueueOptions& o, std::string* err);
// Stops the threads, removes the chains. Safe to call when not started.
void NfqueueStop();

} // namespace qvahost

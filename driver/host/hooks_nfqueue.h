// The nfqueue hook back-end: real IPv4/IPv6 traffic of this network namespace through the module.
// Own iptables and ip6tables chains in the mangle tables send inbound (PREROUTING, not lo) and
// outbound (POSTROUTING, not lo) packets to netfilter queues without bypass: the filter fails
// closed. The jumps to them stand first in their hooks and are watched: one removed or displaced is
// put back within a second. A packet that finds its queue (or the queue's socket) full is dropped
// by the kernel and counted, and a filter that dies leaves queues nobody serves, which drop
// everything until a new filter starts (its own chains go in first, then it removes the dead one's)
// or the chains are removed by hand. The kernel's defragmentation runs ahead of the queues, so the
// module judges whole datagrams as the stack receives them. One thread per queue. Frames the module
// injects leave through a raw socket with a mark that the chains let by. One instance per network
// namespace, by a lock only root can take; queue numbers another program holds are passed over.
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
    // The queues are bound and the chains send packets to them from the start, but nothing is read
    // from them before NfqueueServe: what comes meanwhile waits in the queues (up to queue_len each,
    // the rest is dropped), to be judged once the module has its configuration.
    bool serve_later = false;
};

// Sets up the chains and the stand-in stack; must run before the module loads. false with a
// message on failure (nothing left behind).
bool NfqueueStart(const NfqueueOptions& o, std::string* err);
// With the namespace's instance lock held (false and a message when a filter runs), removes every
// filter chain of the namespace: what a stopped filter left to keep the host closed.
bool NfqueueOpenHost(std::string* err);
// Starts serving the queues (once; NfqueueStart does it unless serve_later is set).
void NfqueueServe();
// Puts this instance's chains and jumps right at once, where the watch would at its next check: a
// stop asks for it before anything else, so that a change just made is not left for the time the
// stop takes (and is not left at all when the stop keeps the chains).
void NfqueueCheckHooks();
// Stops the threads and removes the chains, or leaves them in place with keep_chains: their queues,
// served by nobody, then drop every packet until a new filter starts. Safe to call when not started.
void NfqueueStop(bool keep_chains = false);

} // namespace qvahost

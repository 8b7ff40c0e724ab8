// The nfqueue hook back-end: real IPv4/IPv6 traffic of this network namespace through the module.
// Own iptables and ip6tables chains in the mangle tables send inbound (PREROUTING, not lo) and
// outbound (POSTROUTING, not lo) packets to netfilter queues with --queue-bypass, so traffic keeps flowing
// when the program is gone. While it runs the queues fail closed: a packet that finds its queue (or
// the queue's socket) full is dropped by the kernel and counted, never let through unjudged. One thread per queue. Frames the module injects leave through a raw
// socket with a mark that the chains let by.
#pragma once

#include <string>

namespace qvahost {

struct NfqueueOptions {
    int queues = 2;      // per direction
    int queue_base = 4200;
    int queue_len = 16384; // packets each queue holds before the kernel drops
};

// Sets up the chains and the stand-in stack; must run before the module loads. false with a
// message on failure (nothing left behind).
bool NfqueueStart(const NfqueueOptions& o, std::string* err);
// Stops the threads, removes the chains. Safe to call when not started.
void NfqueueStop();

} // namespace qvahost

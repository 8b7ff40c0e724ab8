// Stages of the packet path that later components fill: until they exist each lets the packet go on.
#include "driver/core/core_pkt.h"

int conntrack_lookup(core_pkt*)
{
    return 0;
}

int blacklist_packet_hook_v4(core_pkt*)
{
    return 0;
}

int blacklist_packet_hook_v6(core_pkt*)
{
    return 0;
}

int packet_filter(core_pkt*)
{
    return 0;
}

// Without reassembly a fragment is passed on as it is; no datagram completes.
int ip_reassembly(core_pkt*, gf_pkt** completed)
{
    *completed = nullptr;
    return 0;
}

void ip_reassembly_release(gf_pkt*) {}

int transition_pkt_filter(core_pkt*, uint32_t)
{
    return 0;
}

int stateful_process(core_pkt*)
{
    return 0;
}

void packet_log(core_pkt*, uint32_t, int, int) {}

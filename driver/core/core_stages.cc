// Stages of the packet path that sit in other components, in the form the stage order calls them.
#include "driver/conn/conntrack.h"
#include "driver/core/core_dom.h"
#include "driver/core/core_pkt.h"

// The connection lookup only attaches the packet's connection; it never decides a verdict.
int conntrack_lookup(core_pkt* cp)
{
    conntrack_lookup(cp, cp->conf);
    return 0;
}

bool conntrack_rides(core_pkt* cp)
{
    return cp->conn && conntrack_admitted(cp) && !conntrack_syn_opens(cp) && !conntrack_tcp_awaits_answer(cp);
}

// The blacklist stages: the packet's cached network header against the source tables, at the
// blacklist's own time (the packet's time stamp counts whole seconds).
int blacklist_packet_hook_v4(core_pkt* cp)
{
    core_dom* dom = cp->gfdev ? cp->gfdev->domain : &core_dom_sdh_object;
    return blacklist_packet_hook_v4(dom, !core_pkt_outgoing(cp), cp->__parsed.net_hdr_type, cp->__cache.net.ipv4_hdr,
                                    cp->__parsed.net_hdr_len, bl_now());
}

int blacklist_packet_hook_v6(core_pkt* cp)
{
    core_dom* dom = cp->gfdev ? cp->gfdev->domain : &core_dom_sdh_object;
    return blacklist_packet_hook_v6(dom, !core_pkt_outgoing(cp), cp->__parsed.net_hdr_type, cp->__cache.net.ipv6_hdr,
                                    cp->__parsed.net_hdr_len, bl_now());
}


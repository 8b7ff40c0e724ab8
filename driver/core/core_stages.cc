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

bool conntrack_rides(const core_pkt* cp)
{
    conntrack_conn* c = cp->conn;
    if (!c || !conntrack_admitted(cp))
        return false;
    // A SYN without ACK on an entry past its handshake opens a new connection on the same ports (the
    // old one closed without the filter seeing it): the rules judge it as they judge any opening.
    // Repeats of the handshake's own SYN ride.
    if (cp->__parsed.trans_hdr_type != 6 || cp->__parsed.trans_hdr_len < 20 ||
        (cp->__cache.trans.ip_transport[13] & 0x16) != 0x02)
        return true;
    conn_tcpdata* tcp = qv_tcp_conn_tcpdata(c);
    return tcp && conn_tcp_state(tcp) <= TCP_ESTBLING_2;
}

// The blacklist stages: the packet's cached network header against the source tables.
int blacklist_packet_hook_v4(core_pkt* cp)
{
    core_dom* dom = cp->gfdev ? cp->gfdev->domain : &core_dom_sdh_object;
    return blacklist_packet_hook_v4(dom, !core_pkt_outgoing(cp), cp->__parsed.net_hdr_type, cp->__cache.net.ipv4_hdr,
                                    cp->__parsed.net_hdr_len, cp->ts);
}

int blacklist_packet_hook_v6(core_pkt* cp)
{
    core_dom* dom = cp->gfdev ? cp->gfdev->domain : &core_dom_sdh_object;
    return blacklist_packet_hook_v6(dom, !core_pkt_outgoing(cp), cp->__parsed.net_hdr_type, cp->__cache.net.ipv6_hdr,
                                    cp->__parsed.net_hdr_len, cp->ts);
}


// Micro filter: per interface and direction, IP protocols and TCP and UDP ports that skip every
// further stage.
#include "common/byteorder.h"
#include "driver/core/core_pkt.h"
#include "driver/core/core_trace.h"

int micro_packet_hook_common(core_pkt* cp)
{
    const auto& ps = cp->__parsed;
    if (core_pkt_is_later_fragment(cp)) {
        QVA_TRACE(3, "net.packet", "MICRO: fragmented, pass");
        return 0;
    }
    uint32_t proto = ps.trans_hdr_type;
    if (!ps.trans_hdr_len || (proto != 1 && proto != 6 && proto != 17)) {
        QVA_TRACE(3, "net.packet", "MICRO: no transport header, pass");
        return 0;
    }
    if (!cp->gfdev) {
        QVA_TRACE(2, "net.packet", "MICRO: no device for packet, drop");
        return 1;
    }
    // The map has a slot per interface the masks can name; one beyond takes slot 0, as an
    // interface without a configuration row of its own takes row 0.
    uint32_t id = cp->gfdev->id;
    uint32_t slot = id < QVX_MAX_PORT_TABLES ? id : 0;
    const qvx_config_header* c = cp->conf;
    // A locked interface takes only the rules with a context (the rule walk skips the others); the
    // tables, built from bypass rules without one, do not open it.
    if (gf_ifmask_covers(core_setting(c, QVA_SET_LOCKED_IF_MASK), int64_t(id))) {
        QVA_TRACE(3, "net.packet", "MICRO: interface %u locked, no bypass", id);
        return 0;
    }
    bool out = core_pkt_outgoing(cp);
    const qvx_port_table* tables = (out ? c->port_tables_out : c->port_tables_in).get<const qvx_port_table>();
    if (!tables)
        return 0;
    const qvx_port_table& t = tables[c->port_table_map[slot].get()];
    if (qvx_bit_test(t.protocols, proto)) {
        QVA_TRACE(3, "net.packet", "MICRO: bypassing protocol: %d ", int(proto));
        return 2;
    }
    if (proto == 1)
        return 0;
    const uint8_t* th = cp->__cache.trans.ip_transport;
    uint32_t port = out ? qv::load_be16(th) : qv::load_be16(th + 2);
    if (proto == 6) {
        QVA_TRACE(3, "net.packet", "MICRO: checking TCP port ");
        if (out)
            QVA_TRACE(3, "net.packet", "MICRO: [out] checking TCP sport %d", int(port));
        else
            QVA_TRACE(3, "net.packet", "MICRO: [in] checking TCP dport %d ", int(port));
        if (qvx_bit_test(t.tcp, port)) {
            QVA_TRACE(3, "net.packet", "MICRO: bypassing TCP port: %d ", int(port));
            return 2;
        }
        return 0;
    }
    QVA_TRACE(3, "net.packet", "MICRO: checking UDP port ");
    if (out)
        QVA_TRACE(3, "net.packet", "MICRO: [out] checking UDP sport %d ", int(port));
    else
        QVA_TRACE(3, "net.packet", "MICRO: [in] checking UDP dport %d ", int(port));
    if (qvx_bit_test(t.udp, port)) {
        QVA_TRACE(3, "net.packet", "MICRO: bypassing UDP port: %d ", int(port));
        return 2;
    }
    return 0;
}

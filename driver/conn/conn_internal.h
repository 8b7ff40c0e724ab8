// Helpers the connection-tracking files share.
#pragma once

#include <cstdint>

#include "common/byteorder.h"
#include "driver/core/core_dom.h"
#include "driver/core/core_pkt.h"

namespace conn_detail {

inline core_dom* pkt_dom(const core_pkt* cp)
{
    return cp->gfdev && cp->gfdev->domain ? cp->gfdev->domain : &core_dom_sdh_object;
}

inline const uint8_t* tcph(const core_pkt* cp) { return cp->__cache.trans.ip_transport; }
inline uint8_t tcp_flags(const core_pkt* cp) { return tcph(cp)[13] & 0x3F; }
inline uint32_t tcp_seq(const core_pkt* cp) { return qv::load_be32(tcph(cp) + 4); }
inline uint32_t tcp_ack(const core_pkt* cp) { return qv::load_be32(tcph(cp) + 8); }
inline uint16_t tcp_win(const core_pkt* cp) { return qv::load_be16(tcph(cp) + 14); }
inline uint16_t src_port(const core_pkt* cp) { return qv::load_be16(tcph(cp)); }
inline uint16_t dst_port(const core_pkt* cp) { return qv::load_be16(tcph(cp) + 2); }

enum : uint8_t { TH_FIN = 0x01, TH_SYN = 0x02, TH_RST = 0x04, TH_PUSH = 0x08, TH_ACK = 0x10, TH_URG = 0x20 };

// The timestamp value and echo of a segment, when it carries the option (the last one, as the stack
// reads them: options end at an end-of-list, a length below 2 or one beyond the header).
bool tcp_timestamps(core_pkt* cp, uint32_t* tsval, uint32_t* tsecr);
inline bool tcp_tsval(core_pkt* cp, uint32_t* tsval)
{
    uint32_t tsecr;
    return tcp_timestamps(cp, tsval, &tsecr);
}

inline void set_flag(uint64_t* w, uint64_t bit, bool on) { *w = on ? (*w | bit) : (*w & ~bit); }

// The interface's switches, 0 when the packet has no interface configuration.
inline uint32_t if_tcp_inspect(core_pkt* cp)
{
    const qvx_interface_config* ic = core_pkt_ifcfg(cp);
    return ic ? ic->tcp_stateful.get() : 0;
}
inline uint32_t if_tcp_log(core_pkt* cp)
{
    const qvx_interface_config* ic = core_pkt_ifcfg(cp);
    return ic ? ic->tcp_stateful_log.get() : 0;
}
inline uint32_t if_udp_inspect(core_pkt* cp)
{
    const qvx_interface_config* ic = core_pkt_ifcfg(cp);
    return ic ? ic->udp_stateful.get() : 0;
}
inline uint32_t if_udp_log(core_pkt* cp)
{
    const qvx_interface_config* ic = core_pkt_ifcfg(cp);
    return ic ? ic->udp_stateful_log.get() : 0;
}

// A log request of the stateful stage: the status goes into decision_id as a reason code; the
// record is written when the interface logs (TCP: or does not inspect).
inline void log_request(core_pkt* cp, uint32_t status, bool tcp)
{
    cp->decision_id = status;
    cp->log_flags |= CORE_LOG_REASON;
    bool on = tcp ? (!if_tcp_inspect(cp) || if_tcp_log(cp)) : if_udp_log(cp) != 0;
    set_flag(&cp->log_flags, CORE_LOG_VERDICT, on);
}

inline void clear_log(core_pkt* cp)
{
    cp->log_flags &= ~(CORE_LOG_VERDICT | CORE_LOG_REASON);
    cp->decision_id = 0;
}

} // namespace conn_detail

// A configuration built by hand (no compiler): stateful TCP inspection on every interface and one
// connection type for outgoing TCP to port 80. The module runs in-process on the manual clock with
// one interface (phy 7); frames go through the stack hooks. For fuzz targets and benchmarks.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "common/byteorder.h"
#include "driver/conn/conntrack.h"
#include "driver/conn/ctypes.h"
#include "driver/core/core_common.h"
#include "driver/core/core_dom.h"
#include "driver/core/core_neti.h"
#include "driver/platform/gf_platform.h"

namespace hand_config {

struct config {
    qvx_config_header hdr{};
    qvx_table_rec table{};
    qvx_interface_config ifc[1]{};
    qvx_port_table in{}, out{};
    qvx_filter_set fs{};
    qvx_ctype_rule rule{};
};
inline config g_cfg;

inline bool setup(uint32_t max_tcp)
{
    qvx_config_header& h = g_cfg.hdr;
    h.settings[QVA_SET_FIREWALL] = 1;
    h.settings[CONN_SET_TIMEOUT_ESTAB] = 3600000;
    h.settings[CONN_SET_TIMEOUT_LAST_ACK] = 3000;
    h.settings[CONN_SET_TCP_LOW] = max_tcp;
    h.settings[CONN_SET_TCP_HIGH] = max_tcp;
    h.settings[CONN_SET_UDP_HIGH] = max_tcp;
    qvx_header_set_port_tables(&h, 1);
    h.port_tables_in.set(&g_cfg.in);
    h.port_tables_out.set(&g_cfg.out);
    qvx_interface_config& ic = g_cfg.ifc[0];
    ic.kind = QVX_IFCONFIG_KIND;
    ic.tcp_stateful = 1;
    g_cfg.table.vec[QVX_TV_INTERFACES].ptr.set(g_cfg.ifc);
    g_cfg.table.vec[QVX_TV_INTERFACES].count = 1;
    h.table.set(&g_cfg.table);
    qvx_ctype_rule& r = g_cfg.rule;
    r.port_lo = 80;
    r.port_hi = 80;
    r.ifmask = 0xFFFFFFFF;
    r.flags = 0x2000; // TCP, outbound
    r.ctype = 1;
    g_cfg.fs.n_ctype_rules = 1;
    g_cfg.fs.ctype_rules.set(&g_cfg.rule);
    g_cfg.fs.magic = 7;
    h.filter_set.set(&g_cfg.fs);
    core_pkt_services_g.config = [](core_dom*) -> const qvx_config_header* { return &g_cfg.hdr; };
    core_pkt_services_g.in_coldstart = [](core_dom*) { return 0; };
    core_pkt_services_g.log = [](core_dom*, const uint8_t*, const void*, uint32_t) {};
    gf_neti_stack_g.get_linkaddr = [](uint64_t, uint8_t* a, uint32_t* l) {
        std::memset(a, 2, 6);
        *l = 6;
        return 0;
    };
    gf_neti_stack_g.inject = [](uint64_t, int, const uint8_t*, uint32_t, uint32_t, uint32_t) { return 0; };
    gf_clock_set_manual(1700000000ull * 1000000, 1000000ull * 1000000);
    if (gf_common_init() != 0 || gf_dev_table_init() != 0 || !gf_dev_find_or_add(7))
        return false;
    ctypes_build(&h);
    std::atexit([] { ctypes_release(&g_cfg.hdr); });
    return true;
}

// 0 pass, else drop.
inline int hook(bool out, std::vector<uint8_t>& f)
{
    gf_mblk mb{nullptr, f.data(), f.data() + f.size(), f.data(), f.data() + f.size(), GF_M_DATA};
    gf_hook_data hd{};
    hd.in_phy = hd.out_phy = 7;
    hd.mp = &mb;
    hd.net_hdr = f.data() + 14;
    return out ? qva_neti_hook_out(&hd) : qva_neti_hook_in(&hd);
}

// A TCP segment between 198.18.0.1:lport (this host) and 198.18.0.2:rport; the payload's byte i
// is fill(i).
template <class Fill>
std::vector<uint8_t> segment(bool out, uint8_t flags, uint32_t seq, uint32_t ack, uint32_t len, Fill fill,
                             uint16_t lport = 40000, uint16_t rport = 80)
{
    std::vector<uint8_t> f(14 + 40 + len);
    f[12] = 0x08;
    uint8_t* ip = f.data() + 14;
    ip[0] = 0x45;
    qv::store_be16(ip + 2, uint16_t(40 + len));
    ip[8] = 64;
    ip[9] = 6;
    const uint8_t local[4] = {198, 18, 0, 1}, remote[4] = {198, 18, 0, 2};
    std::memcpy(ip + 12, out ? local : remote, 4);
    std::memcpy(ip + 16, out ? remote : local, 4);
    gf_set_ip_xsum(ip);
    uint8_t* t = ip + 20;
    qv::store_be16(t, out ? lport : rport);
    qv::store_be16(t + 2, out ? rport : lport);
    qv::store_be32(t + 4, seq);
    qv::store_be32(t + 8, ack);
    t[12] = 0x50;
    t[13] = flags;
    qv::store_be16(t + 14, 65535);
    for (uint32_t i = 0; i < len; ++i)
        t[20 + i] = fill(i);
    return f;
}

} // namespace hand_config

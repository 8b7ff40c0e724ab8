// Fuzz target: two-way TCP and UDP frame sequences through the stack hooks with stateful inspection
// on, clean-ups and connection lists (ioctl 51) between. The first byte sets the per-host limits
// (bits 0-1 incoming, 2-3 outgoing, 4-5 half-open: 0 none, else 1..3) and bit 6 the cold-start
// period. Then 8-byte steps: op, TCP flags, endpoint selector, sequence and acknowledgement deltas
// (u16 each), payload length. After every list the counts must agree with the lists, and at the
// end every entry and every host record must go.
#include <cstdint>
#include <cstring>
#include <vector>

#include "common/byteorder.h"
#include "common/qva_conntrack.h"
#include "common/qva_ioctl.h"
#include "driver/conn/conntrack.h"
#include "driver/core/core_common.h"
#include "driver/core/core_dom.h"
#include "driver/core/core_neti.h"
#include "driver/platform/gf_platform.h"

namespace {

struct config {
    qvx_config_header hdr{};
    qvx_table_rec table{};
    qvx_interface_config ifc[1]{};
    qvx_port_table in{}, out{};
};
config g_cfg;

const qvx_config_header* config_of(core_dom*)
{
    return &g_cfg.hdr;
}

bool setup()
{
    qvx_config_header& h = g_cfg.hdr;
    h.settings[QVA_SET_FIREWALL] = 1;
    h.settings[CONN_SET_TIMEOUT_ESTAB] = 5000;
    h.settings[CONN_SET_TIMEOUT_LAST_ACK] = 3000;
    h.settings[CONN_SET_TIMEOUT_UDP] = 2000;
    h.settings[CONN_SET_TCP_LOW] = 24;
    h.settings[CONN_SET_TCP_HIGH] = 30;
    h.settings[CONN_SET_UDP_LOW] = 24;
    h.settings[CONN_SET_UDP_HIGH] = 30;
    h.settings[CONN_SET_FAIL_HARD] = 3;
    h.settings[CONN_SET_FAIL_SOFT] = 3;
    h.settings[CONN_SET_FAIL_SYSTEM] = 3;
    qvx_header_set_port_tables(&h, 1);
    h.port_tables_in.set(&g_cfg.in);
    h.port_tables_out.set(&g_cfg.out);
    qvx_interface_config& ic = g_cfg.ifc[0];
    ic.kind = QVX_IFCONFIG_KIND;
    ic.tcp_stateful = 1;
    ic.tcp_stateful_log = 1;
    ic.udp_stateful = 1;
    ic.udp_stateful_log = 1;
    g_cfg.table.vec[QVX_TV_INTERFACES].ptr.set(g_cfg.ifc);
    g_cfg.table.vec[QVX_TV_INTERFACES].count = 1;
    h.table.set(&g_cfg.table);
    core_pkt_services_g.config = config_of;
    core_pkt_services_g.in_coldstart = [](core_dom*) { return int(g_cfg.ifc[0].warm); };
    core_pkt_services_g.log = [](core_dom*, const uint8_t*, const void*, uint32_t) {};
    gf_neti_stack_g.get_linkaddr = [](uint64_t, uint8_t* a, uint32_t* l) {
        std::memset(a, 2, 6);
        *l = 6;
        return 0;
    };
    gf_neti_stack_g.inject = [](uint64_t, int, const uint8_t*, uint32_t, uint32_t, uint32_t) { return 0; };
    gf_clock_set_manual(1700000000ull * 1000000, 1000000ull * 1000000);
    if (gf_common_init() != 0 || gf_dev_table_init() != 0)
        return false;
    return gf_dev_find_or_add(7) != nullptr;
}

void hook(bool out, std::vector<uint8_t>& f)
{
    gf_mblk mb{nullptr, f.data(), f.data() + f.size(), f.data(), f.data() + f.size(), GF_M_DATA};
    gf_hook_data hd{};
    hd.in_phy = hd.out_phy = 7;
    hd.mp = &mb;
    hd.net_hdr = f.data() + 14;
    out ? qva_neti_hook_out(&hd) : qva_neti_hook_in(&hd);
}

std::vector<uint8_t> frame(bool out, uint8_t proto, uint8_t sel, uint8_t flags, uint32_t seq, uint32_t ack,
                           uint8_t len)
{
    uint32_t l4 = proto == 6 ? 20 : 8;
    std::vector<uint8_t> f(14 + 20 + l4 + len, 0x5A);
    f[12] = 0x08;
    f[13] = 0;
    uint8_t* ip = f.data() + 14;
    std::memset(ip, 0, 20 + l4);
    ip[0] = 0x45;
    qv::store_be16(ip + 2, uint16_t(20 + l4 + len));
    ip[8] = 64;
    ip[9] = proto;
    // Two remote hosts, four local ports, four remote ports.
    uint8_t local[4] = {198, 18, 0, 1}, remote[4] = {198, 18, 0, uint8_t(2 + (sel >> 4 & 1))};
    std::memcpy(ip + 12, out ? local : remote, 4);
    std::memcpy(ip + 16, out ? remote : local, 4);
    gf_set_ip_xsum(ip);
    uint16_t lport = uint16_t(1000 + (sel & 3)), rport = uint16_t(80 + (sel >> 2 & 3));
    uint8_t* t = ip + 20;
    qv::store_be16(t, out ? lport : rport);
    qv::store_be16(t + 2, out ? rport : lport);
    if (proto == 6) {
        qv::store_be32(t + 4, seq);
        qv::store_be32(t + 8, ack);
        t[12] = 0x50;
        t[13] = flags;
        qv::store_be16(t + 14, uint16_t(256 + flags));
    } else {
        qv::store_be16(t + 4, uint16_t(8 + len));
    }
    return f;
}

void check_lists()
{
    core_dom* dom = &core_dom_sdh_object;
    qva_dump_conntrack_s req{};
    req.revision = QVA_CONNTRACK_REVISION;
    req.max = 1000;
    std::vector<uint8_t> out(16 + 56 * 1000);
    uint32_t produced = 0;
    if (qva_conntrack_get_conns(dom, &req, sizeof req, out.data(), uint32_t(out.size()), &produced, QVA_COPY_KERNEL,
                                QVA_COPY_KERNEL) != 0)
        __builtin_trap();
    uint32_t n = qv::load_be16(out.data() + 4), tcp = 0, udp = 0;
    for (uint32_t i = 0; i < n; i++)
        (out[16 + 56 * i + 52] == 6 ? tcp : udp)++;
    if (tcp != dom->conntrack.tcp_count.load() || udp != dom->conntrack.udp_count.load())
        __builtin_trap();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static bool ready = setup();
    if (!ready || size < 1)
        return 0;
    core_dom* dom = &core_dom_sdh_object;
    qvx_interface_config& ic = g_cfg.ifc[0];
    auto limit = [](uint32_t v) { return v ? v : 0u; };
    ic.in_conn_limit = limit(data[0] & 3);
    ic.out_conn_limit = limit(data[0] >> 2 & 3);
    ic.halfopen_limit = limit(data[0] >> 4 & 3);
    ic.warm = (data[0] >> 6) & 1; // read as "in cold start" by the service above
    uint32_t seq[2] = {1000, 50000};
    for (size_t at = 1; at + 8 <= size; at += 8) {
        const uint8_t* s = data + at;
        uint8_t op = s[0] & 7, flags = s[1], sel = s[2], len = s[7] & 63;
        seq[0] += qv::load_be16(s + 3);
        seq[1] += qv::load_be16(s + 5);
        switch (op) {
        case 0:
        case 1:
        case 2:
        case 3: {
            bool out = op & 1;
            auto f = frame(out, 6, sel, flags, seq[out ? 0 : 1], seq[out ? 1 : 0], len);
            hook(out, f);
            break;
        }
        case 4:
        case 5: {
            auto f = frame(op == 4, 17, sel, 0, 0, 0, len);
            hook(op == 4, f);
            break;
        }
        case 6:
            gf_clock_advance(uint64_t(flags) * 20000);
            conntrack_cleanup(dom, &g_cfg.hdr, 1 + sel % 100);
            break;
        default:
            check_lists();
            break;
        }
    }
    check_lists();
    // Everything goes in the end: entries, and with them every host record.
    for (int i = 0; i < 8; i++) {
        gf_clock_advance(3000000);
        conntrack_cleanup(dom, &g_cfg.hdr, 1000);
    }
    if (dom->conntrack.tcp_count.load() || dom->conntrack.udp_count.load())
        __builtin_trap();
    if (conn_counters[CC_HOSTENT_ALLOC].load() != conn_counters[CC_HOSTENT_FREE].load())
        __builtin_trap();
    return 0;
}

// Fuzz target: frames from outside through the inbound hook, where fragments are gathered and
// handed out again as whole datagrams and tunnel packets recurse into their inner packets. The first
// byte sets the reassembly and tunnel settings (bits 0-1 overlap mode 1, 2, 0 or -1; bit 2 streaming;
// bits 3-5 the tunnel depth; bit 6 drop beyond it), then frames follow, each a byte where the stack's
// message is split, a big-endian u16 length and the frame. Nothing may read or write beyond what it
// was given, and the datagrams left over are swept at the end.
#include <cstdint>
#include <cstring>
#include <vector>

#include "common/byteorder.h"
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
gf_dev* g_dev;

const qvx_config_header* config_of(core_dom*)
{
    return &g_cfg.hdr;
}

bool setup()
{
    qvx_config_header& h = g_cfg.hdr;
    h.settings[QVA_SET_FIREWALL] = 1;
    h.settings[QVA_SET_MAX_IPFRAG] = 16;
    h.settings[QVA_SET_FRAG_TIMEOUT] = 1000;
    h.settings[QVA_SET_FRAG_TIME_EXCEEDED] = 1;
    h.settings[QVA_SET_TUNNEL_V4] = 1;
    h.settings[QVA_SET_TUNNEL_V6] = 1;
    qvx_header_set_port_tables(&h, 1);
    h.port_tables_in.set(&g_cfg.in);
    h.port_tables_out.set(&g_cfg.out);
    g_cfg.ifc[0].kind = QVX_IFCONFIG_KIND;
    g_cfg.table.vec[QVX_TV_INTERFACES].ptr.set(g_cfg.ifc);
    g_cfg.table.vec[QVX_TV_INTERFACES].count = 1;
    h.table.set(&g_cfg.table);
    core_pkt_services_g.config = config_of;
    core_pkt_services_g.log = [](core_dom*, const uint8_t*, const void*, uint32_t) {};
    gf_neti_stack_g.get_linkaddr = [](uint64_t, uint8_t* a, uint32_t* l) {
        std::memset(a, 2, 6);
        *l = 6;
        return 0;
    };
    gf_neti_stack_g.inject = [](uint64_t, int, const uint8_t* f, uint32_t ll, uint32_t len, uint32_t) {
        volatile uint8_t x = 0; // every byte handed out is read, so a short block shows
        for (uint32_t i = 0; i < ll + len; i++)
            x = x ^ f[i];
        return 0;
    };
    gf_clock_set_manual(1700000000ull * 1000000, 1000000);
    if (gf_common_init() != 0 || gf_dev_table_init() != 0)
        return false;
    g_dev = gf_dev_find_or_add(7);
    return g_dev != nullptr;
}

// One frame in two message blocks, each a buffer of its own exact size.
void hook(const uint8_t* f, uint32_t n, uint32_t cut)
{
    if (n < 14)
        return;
    cut = 14 + cut % (n - 13);
    std::vector<uint8_t> a(f, f + cut), b(f + cut, f + n);
    gf_mblk second{nullptr, b.data(), b.data() + b.size(), b.data(), b.data() + b.size(), GF_M_DATA};
    gf_mblk first{&second, a.data(), a.data() + a.size(), a.data(), a.data() + a.size(), GF_M_DATA};
    gf_hook_data hd{};
    hd.in_phy = 7;
    hd.mp = &first;
    hd.net_hdr = a.data() + 14;
    qva_neti_hook_in(&hd);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static bool ready = setup();
    if (!ready || size < 1 || size > 200000)
        return 0;
    static const int32_t modes[4] = {1, 2, 0, -1};
    qvx_config_header& h = g_cfg.hdr;
    h.settings[QVA_SET_FRAG_OVERLAP] = uint32_t(modes[data[0] & 3]);
    h.settings[QVA_SET_FRAG_STREAMING] = (data[0] >> 2) & 1;
    h.settings[QVA_SET_TUNNEL_DEPTH] = (data[0] >> 3) & 7;
    h.settings[QVA_SET_TUNNEL_DEPTH_DROP] = (data[0] >> 6) & 1;
    for (size_t at = 1; at + 3 <= size;) {
        uint32_t cut = data[at];
        uint32_t n = qv::load_be16(data + at + 1);
        at += 3;
        if (n > size - at)
            n = uint32_t(size - at);
        hook(data + at, n, cut);
        at += n;
    }
    // Every datagram still gathered times out (messages to the senders included).
    gf_time now;
    gf_get_utc_time(&now);
    now.sec += 10;
    ipreassembly_cleanup(&core_dom_sdh_object, now);
    return 0;
}

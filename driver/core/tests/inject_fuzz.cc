// Fuzz target: what the module does with bytes from outside on its injection side. The first byte
// picks the road: bit 0 set, the rest is an ioctl 50 request (head and frame); clear, the rest is a
// frame whose parse has its TCP options read and a reset built (bit 1: outgoing). Nothing may read
// or write beyond what it was given.
#include <cstdint>
#include <cstring>
#include <vector>

#include "common/qva_ioctl.h"
#include "driver/core/core_common.h"
#include "driver/core/core_dom.h"
#include "driver/core/core_inject.h"
#include "driver/core/core_neti.h"

namespace {

qvx_config_header g_hdr;
gf_dev* g_dev;

const qvx_config_header* config_of(core_dom*) { return &g_hdr; }

void on_parse(gf_pkt*, core_pkt* cp)
{
    core_tcp_opt_parser op;
    if (core_pkt_tcp_opt_parser_start(&op, cp) == 0) {
        const uint8_t* v;
        uint32_t n;
        uint32_t sum = 0;
        while (core_pkt_tcp_opt_parser_next(&op, &v, &n) != 0)
            for (uint32_t i = 0; i < n; i++)
                sum += v[i];
        core_pkt_tcp_opt_parser_end(&op, cp);
        (void)sum;
    }
    uint8_t buf[4];
    core_tcp_option_parse(cp, 2, buf, sizeof buf);
    const uint8_t opts[4] = {2, 4, 5, 0xb4};
    gf_pkt_send_tcp_ctl(cp, nullptr, 1, 2, 0, 0x14, opts, 4, 1);
}

bool setup()
{
    std::memset(static_cast<void*>(&g_hdr), 0, sizeof g_hdr);
    g_hdr.settings[QVA_SET_FIREWALL] = 1;
    core_pkt_services_g.config = config_of;
    gf_neti_stack_g.get_linkaddr = [](uint64_t, uint8_t* a, uint32_t* l) {
        std::memset(a, 2, 6);
        *l = 6;
        return 0;
    };
    gf_neti_stack_g.inject = [](uint64_t, int, const uint8_t* f, uint32_t ll, uint32_t len, uint32_t) {
        // Touch every byte handed out, so that a block shorter than claimed shows.
        volatile uint8_t x = 0;
        for (uint32_t i = 0; i < ll + len; i++)
            x = x ^ f[i];
        return 0;
    };
    if (gf_common_init() != 0 || qva_neti_init() != 0)
        return false;
    g_dev = gf_dev_find_or_add(7);
    return g_dev != nullptr;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static bool ready = setup();
    if (!ready || size < 1 || size > 70000)
        return 0;
    uint8_t mode = data[0];
    // A copy of exactly the input's size, so that any read beyond it is caught.
    std::vector<uint8_t> copy(data + 1, data + size);
    uint8_t* in = copy.data();
    uint32_t n = uint32_t(copy.size());
    if (mode & 1) {
        uint8_t out[4];
        uint32_t produced = 0;
        qva_inject_user_pkt(&core_dom_sdh_object, in, n, QVA_COPY_KERNEL, out, sizeof out, QVA_COPY_KERNEL,
                            &produced);
    } else {
        gf_pkt* p = nullptr;
        int dir = (mode & 2) ? 1 : 0;
        if (fake_pkt_new_from_buffer(&p, in, n, g_dev->id, dir, 0) == 0) {
            p->ops.late_init = on_parse;
            core_pkt_hook(p, g_dev, dir, 0);
            fake_pkt_delete(p);
        }
    }
    return 0;
}

// The rule engine over images and chunk sequences from outside. Input: u32 image length (big-endian),
// the image file, then chunks of {u8 flags (bit 0 backward, bits 1-3 connection type), u16 length,
// bytes}. Images the reader or the image check refuse are not kept.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "compiler/cfg/cfgfile.h"
#include "driver/core/core_common.h"
#include "driver/core/core_pkt.h"
#include "driver/qvx/qvx.h"

namespace {

int log_nothing(qvx_ctx*, int, int, uint32_t, uint32_t, int, const char*, uint32_t) { return 0; }

bool g_up = [] {
    gf_common_init();
    qvx_cfg_set_allocator({malloc, free});
    qvx_services_g.log_action = log_nothing;
    return true;
}();

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    (void)g_up;
    if (size < 4)
        return -1;
    uint32_t len = qv::load_be32(data);
    if (len > size - 4 || len < sizeof(qvx_config_header))
        return -1;
    std::vector<uint64_t> mem((len + 7) / 8);
    std::memcpy(mem.data(), data + 4, len);
    if (qvx_read_filters(len, mem.data()) || qvx_validate_filters(mem.data(), len, nullptr))
        return -1;
    auto* hdr = reinterpret_cast<qvx_config_header*>(mem.data());
    auto* fs = hdr->filter_set.get<qvx_filter_set>();
    fs->magic = 7;

    constate* cs[8] = {};
    const uint8_t* p = data + 4 + len;
    const uint8_t* end = data + size;
    core_pkt cp{};
    cp.ts.sec = 1700000000;
    while (end - p >= 3) {
        uint8_t flags = p[0];
        uint32_t n = qv::load_be16(p + 1);
        p += 3;
        if (n > uint32_t(end - p))
            n = uint32_t(end - p);
        uint32_t t = (flags >> 1) & 7;
        if (!cs[t]) {
            qvx_identity id{};
            id.tags[0] = uint8_t(t);
            id.tags[1] = uint8_t(t + 1);
            cs[t] = qvx_constate_alloc(&id);
        }
        qvx_ctx ctx{};
        ctx.fs = fs;
        ctx.cfg = hdr;
        ctx.cs = cs[t];
        ctx.stack = (flags & 1) ? &cs[t]->bwd : &cs[t]->fwd;
        ctx.pkt = &cp;
        ctx.time = cp.ts.sec;
        ctx.detect_only = (flags >> 4) & 1;
        qvx_process(&ctx, p, n);
        qvx_docleanup(&ctx);
        p += n;
    }
    // Every context program over one packet.
    auto* ctxs = fs->contexts.get<qvx_context_rec>();
    for (uint32_t i = 1; ctxs && i < fs->n_contexts.get(); ++i)
        qvx_context_reval(fs, &ctxs[i], nullptr, &cp);
    for (constate* c : cs)
        qvx_constate_free(c);
    return 0;
}

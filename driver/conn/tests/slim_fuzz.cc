// Fuzz target: segment sequences of one inspected TCP connection through the stack hooks (any
// order, overlaps, repeats, the sequence wrap, holds), with rating plug calls carrying any bytes and
// rating answers between. Every segment's byte at stream offset k is pattern(k), unless the step
// marks it conflicting (then every byte differs); the stand-in engine checks that each direction
// receives exactly pattern(0), pattern(1), ... in order, so a conflicting copy (sent right after its
// range) or a repeated byte reaching it traps.
//
// First byte: bits 0-4 the rating mode, bit 5 a rater is listening. Then 8-byte steps: op, flags,
// u16 offset, u16 length (low 11 bits), two bytes of plug selection.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "common/byteorder.h"
#include "common/qva_ioctl.h"
#include "common/qva_nvs.h"
#include "driver/conn/conntrack.h"
#include "driver/conn/ctypes.h"
#include "driver/conn/glue.h"
#include "driver/conn/nvs.h"
#include "driver/conn/slim.h"
#include "driver/conn/tests/hand_config.h"
#include "driver/core/core_common.h"
#include "driver/core/core_dom.h"
#include "driver/core/core_neti.h"
#include "driver/platform/gf_platform.h"
#include "driver/qvx/qvx.h"

namespace {

inline uint8_t pattern(uint32_t k, int dir) { return uint8_t(k * 131 + (k >> 8) * 7 + dir * 61 + 1); }

uint32_t g_delivered[2];
const uint8_t* g_plug_script;
size_t g_plug_left;

int engine(qvx_ctx* ctx, const uint8_t* d, uint32_t n)
{
    int dir = ctx->fwd ? 0 : 1; // 0: local host's data (the connection is opened from here)
    for (uint32_t i = 0; i < n; ++i)
        if (d[i] != pattern(g_delivered[dir] + i, dir))
            __builtin_trap();
    g_delivered[dir] += n;
    ctx->out_total += n;
    // Plug calls with bytes of the input.
    while (g_plug_left >= 2) {
        int plug = g_plug_script[0] & 7;
        uint32_t len = g_plug_script[1] & 63;
        g_plug_script += 2;
        g_plug_left -= 2;
        if (len > g_plug_left)
            len = uint32_t(g_plug_left);
        qvx_plug_call(plug, ctx->cs, ctx->pkt, g_plug_script, len);
        g_plug_script += len;
        g_plug_left -= len;
        if (plug == 0)
            break;
    }
    return 0;
}

bool setup()
{
    if (!hand_config::setup(1000))
        return false;
    glue_engine_g = engine;
    return true;
}

std::vector<uint8_t> segment(bool out, uint8_t flags, uint32_t seq, uint32_t ack, uint32_t off, uint32_t len,
                             bool conflict)
{
    int dir = out ? 0 : 1;
    return hand_config::segment(out, flags, seq, ack, len,
                                [&](uint32_t i) { return uint8_t(pattern(off + i, dir) ^ (conflict ? 0x55 : 0)); });
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static bool ready = setup();
    if (!ready || size < 1)
        return 0;
    core_dom* dom = &core_dom_sdh_object;
    hand_config::g_cfg.hdr.settings[QVA_VAR_NVS_BLOCK_MODE] = data[0] & 31;
    nvs_reset_for_tests((data[0] & 32) != 0);
    g_delivered[0] = g_delivered[1] = 0;
    g_plug_script = nullptr;
    g_plug_left = 0;
    // Sequence numbers just below the wrap.
    const uint32_t isn[2] = {0xFFFFF000u, 0xFFFFFF00u};
    auto seg = segment(true, 0x02, isn[0], 0, 0, 0, false);
    hand_config::hook(true, seg);
    seg = segment(false, 0x12, isn[1], isn[0] + 1, 0, 0, false);
    hand_config::hook(false, seg);
    seg = segment(true, 0x10, isn[0] + 1, isn[1] + 1, 0, 0, false);
    hand_config::hook(true, seg);
    for (size_t at = 1; at + 8 <= size; at += 8) {
        const uint8_t* s = data + at;
        uint8_t op = s[0] & 7;
        uint32_t off = qv::load_be16(s + 2) & 0x3FFF;
        uint32_t len = qv::load_be16(s + 4) & 0x7FF;
        switch (op) {
        case 0:
        case 1:
        case 2:
        case 3: {
            bool out = op & 1;
            bool conflict = (s[0] & 0x80) != 0;
            int dir = out ? 0 : 1;
            g_plug_script = data + at + 8;
            g_plug_left = (s[6] & 1) ? size - at - 8 : 0;
            uint32_t seq = isn[dir] + 1 + off, ack = isn[1 - dir] + 1 + g_delivered[1 - dir];
            auto f = segment(out, 0x18, seq, ack, off, len, false);
            hand_config::hook(out, f);
            g_plug_left = 0;
            // A conflicting copy of the same range: the bytes seen or queued there win.
            if (conflict) {
                f = segment(out, 0x18, seq, ack, off, len, true);
                hand_config::hook(out, f);
            }
            break;
        }
        case 4: {
            qva_nvs_rating_s a{};
            a.id = s[1];
            a.rating = s[2];
            a.flags = s[3];
            std::memcpy(a.text, s + 4, 4);
            qva_nvs_rate(dom, &a, sizeof a, QVA_COPY_KERNEL);
            break;
        }
        case 5: {
            uint8_t buf[256];
            uint32_t produced = 0;
            if (nvs_queue_length())
                qva_nvs_get_event(buf, s[1], QVA_COPY_KERNEL, &produced);
            break;
        }
        default:
            gf_clock_advance(uint64_t(s[1]) * 40000);
            break;
        }
    }
    // The connection goes; its queues, rule state and rating state with it.
    conntrack_invalidate_all(dom);
    for (int i = 0; i < 4; i++) {
        gf_clock_advance(3000000);
        conntrack_cleanup(dom, &hand_config::g_cfg.hdr, 1000);
    }
    if (dom->conntrack.tcp_count.load() || slim_queued_bytes.load())
        __builtin_trap();
    nvs_reset_for_tests(false);
    return 0;
}

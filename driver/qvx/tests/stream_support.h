// Shared by the stream tool, tests and fuzz targets: a base64 or zed module run over chunks in a
// stack of its own, and a byte-marking model of the edit queue.
#pragma once

#include <algorithm>
#include <string>
#include <vector>

#include "driver/qvx/qvx.h"

namespace qvx_streams {

// A module between the module under test and the top that records what it is handed.
struct capture_mod {
    qvx_mod m;
    std::string* got;
};

inline int capture_process(qvx_ctx* ctx, const uint8_t* data, uint32_t len, qvx_mod* m)
{
    reinterpret_cast<capture_mod*>(m)->got->append(reinterpret_cast<const char*>(data), len);
    return qvx_pushup_async(ctx, data, len);
}

struct module_result {
    int rc;
    std::string got; // bytes handed up for inspection
    bool same;       // the stream reached the output list unchanged
};

inline module_result run_module(uint32_t kind, uint32_t format, const std::string& in, const std::vector<size_t>& cuts)
{
    qvx_identity id{};
    constate* cs = qvx_constate_alloc(&id);
    qvx_ctx ctx{};
    uint32_t area[QVX_AREA_WORDS] = {};
    area[QVX_AW_R0 + 3] = format;
    ctx.cs = cs;
    ctx.area = area;
    ctx.stack = &cs->fwd;
    ctx.out_tail = &ctx.out_first;
    qvx_stack* st = ctx.stack;
    ctx.cur = &st->top;
    std::string got;
    capture_mod cap{};
    cap.m.process = capture_process;
    cap.m.kind = QVX_MK_SCAN;
    cap.got = &got;
    int rc = qvx_modinsert(&ctx, kind, 0);
    qvx_mod* mod = st->bottom;
    if (rc == 0) {
        // bottom: the module, then the capture module, then the top
        cap.m.up = mod->up;
        cap.m.down = mod;
        mod->up->down = &cap.m;
        mod->up = &cap.m;
    }
    size_t at = 0;
    std::string passed;
    std::vector<size_t> ends = cuts;
    ends.push_back(in.size());
    for (size_t end : ends) {
        if (rc || end < at)
            continue;
        std::string chunk = in.substr(at, end - at); // a buffer of its own, as a segment would be
        mod->pending = reinterpret_cast<const uint8_t*>(chunk.data());
        mod->pending_len = uint32_t(chunk.size());
        ctx.cur = mod;
        rc = qvx_push_sync(&ctx);
        for (qvx_outpiece* p = &ctx.out_first; p; p = p->next)
            passed.append(reinterpret_cast<const char*>(p->data), p->len);
        qvx_docleanup(&ctx);
        at = end;
    }
    ctx.cur = mod;
    // Unlink the capture module, then close the module under test.
    mod->up = cap.m.up;
    cap.m.up->down = mod;
    int drc = qvx_modremove(&ctx, 0);
    if (rc == 0)
        rc = drc;
    qvx_docleanup(&ctx);
    qvx_constate_free(cs);
    return {rc, got, passed == in};
}


// The edit queue's result by marking each input byte: deleted, overwritten (the first queued
// overwrite wins), and the inserts before each position.
inline std::string edit_model(const std::string& in, const std::vector<qvx_edit>& q, uint32_t base)
{
    size_t n = in.size();
    std::string val = in;
    std::vector<bool> del(n), written(n);
    std::vector<std::string> ins(n + 1);
    for (const qvx_edit& e : q) {
        size_t p = e.pos - base;
        if (p > n)
            break;
        if (e.passive)
            continue;
        size_t k = e.kind == '+' ? n - p : std::min<size_t>(e.len, n - p);
        for (size_t i = p; i < p + k; ++i) {
            if (e.kind == '-')
                del[i] = true;
            else if ((e.kind == '*' || e.kind == '+') && !written[i]) {
                val[i] = e.kind == '+' ? char(e.fill) : char(e.data[i - p]);
                written[i] = true;
            }
        }
        if (e.kind == ',')
            ins[p] += std::string(reinterpret_cast<const char*>(e.data), e.len);
    }
    std::string out;
    for (size_t p = 0; p <= n; ++p) {
        out += ins[p];
        if (p < n && !del[p])
            out += val[p];
    }
    return out;
}

} // namespace qvx_streams

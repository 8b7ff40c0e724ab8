// The incremental base64 decoder (standard alphabet, "=" padding, blanks and line ends passed over)
// and the base64 stream module, which inspects the decoded bytes: they go up the stack to the
// modules above while the stream itself leaves unchanged.
#include "driver/core/core_stats.h"
#include "driver/core/core_trace.h"
#include "driver/platform/gf_mem.h"
#include "driver/qvx/qvx.h"

uint32_t b64_2val[256], b64_2val_6[256], b64_2val_12[256], b64_2val_18[256];

namespace {

constexpr uint32_t B64_INVALID = 0xFFFFFFFF;
constexpr uint32_t B64_PAD = 0xF0000000;
constexpr uint32_t B64_BLANK = 0x01000000;
constexpr uint32_t B64_MARK = 0xFF000000;

// Counts of the decoder state: 0-3 characters of the quantum, 4 after two characters and one "=",
// 6 after the padding that ends the data.
constexpr uint32_t B64_PAD2 = 4;
// After the padding that ends the data: 6 while only blanks have followed, 7 once anything else has.
constexpr uint32_t B64_ENDED = 6;
constexpr uint32_t B64_PASSING = 7;

struct b64_mod {
    qvx_mod m;
    uint32_t acc;
    uint32_t count;
};

inline bool is_blank(uint8_t c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// Passes the blanks after an end; the end of the input used.
const uint8_t* end_data(const uint8_t* p, const uint8_t* end)
{
    while (p < end && is_blank(*p))
        ++p;
    return p;
}

} // namespace

void b64_init()
{
    for (int i = 0; i < 256; ++i)
        b64_2val[i] = b64_2val_6[i] = b64_2val_12[i] = b64_2val_18[i] = B64_INVALID;
    const char* alpha = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    for (uint32_t v = 0; v < 64; ++v) {
        auto c = uint8_t(alpha[v]);
        b64_2val[c] = v;
        b64_2val_6[c] = v << 6;
        b64_2val_12[c] = v << 12;
        b64_2val_18[c] = v << 18;
    }
    for (uint8_t c : {uint8_t(' '), uint8_t('\t'), uint8_t('\r'), uint8_t('\n')})
        b64_2val[c] = b64_2val_6[c] = b64_2val_12[c] = b64_2val_18[c] = B64_BLANK;
    b64_2val[uint8_t('=')] = b64_2val_6[uint8_t('=')] = B64_PAD;
}

uint8_t* b64_decode(const uint8_t* in, uint32_t len, uint8_t* out, const uint8_t** used, uint32_t* acc_io,
                    uint32_t* count_io)
{
    const uint8_t* p = in;
    const uint8_t* end = in + len;
    uint32_t acc = *acc_io, count = *count_io;
    while (p < end) {
        uint8_t c = *p++;
        uint32_t v = b64_2val[c];
        if (v == B64_BLANK)
            continue;
        if (count == B64_ENDED || v == B64_INVALID) {
            *used = p;
            return nullptr;
        }
        if (v == B64_PAD) {
            if (count == 2) {
                count = B64_PAD2;
                continue;
            }
            if (count == B64_PAD2) {
                *out++ = uint8_t(acc >> 4);
            } else if (count == 3) {
                *out++ = uint8_t(acc >> 10);
                *out++ = uint8_t(acc >> 2);
            } else {
                *used = p;
                return nullptr;
            }
            *used = end_data(p, end);
            *acc_io = 0;
            *count_io = B64_ENDED;
            return out;
        }
        if (count == B64_PAD2) { // a value after a single "="
            *used = p;
            return nullptr;
        }
        acc = acc << 6 | v;
        if (count < 3) {
            ++count;
            continue;
        }
        *out++ = uint8_t(acc >> 16);
        *out++ = uint8_t(acc >> 8);
        *out++ = uint8_t(acc);
        acc = 0;
        count = 0;
        // Whole quanta four characters at a time while none of them is marked.
        while (end - p > 3) {
            uint32_t w = b64_2val_18[p[0]] | b64_2val_12[p[1]] | b64_2val_6[p[2]] | b64_2val[p[3]];
            if (w & B64_MARK)
                break;
            *out++ = uint8_t(w >> 16);
            *out++ = uint8_t(w >> 8);
            *out++ = uint8_t(w);
            p += 4;
        }
    }
    *used = end;
    *acc_io = acc;
    *count_io = count;
    return out;
}

int qvx_pushup_inspect(qvx_ctx* ctx, const uint8_t* data, uint32_t len)
{
    qvx_mod* top = &ctx->stack->top;
    qvx_modfn saved = top->process;
    top->process = fnsink;
    ++ctx->nesting;
    int rc = qvx_pushup(ctx, data, len);
    --ctx->nesting;
    top->process = saved;
    return rc;
}

int qvx_pass_top(qvx_ctx* ctx, const uint8_t* data, uint32_t len)
{
    qvx_mod* top = &ctx->stack->top;
    return top->process(ctx, data, len, top);
}

namespace {

// The module ends with its encoded data: after the padding that ends it, bytes go on up the stack
// undecoded, as if the module were not there.
int base64_process(qvx_ctx* ctx, const uint8_t* data, uint32_t len, qvx_mod* m)
{
    auto* b = reinterpret_cast<b64_mod*>(m);
    if (b->count >= B64_ENDED) {
        m->pending = nullptr;
        m->pending_len = 0;
        // The blanks right after the end belong to the encoded data, wherever the segments split it.
        uint32_t blanks = b->count == B64_ENDED ? uint32_t(end_data(data, data + len) - data) : 0;
        int rc = blanks ? qvx_pass_top(ctx, data, blanks) : 0;
        if (rc || blanks == len)
            return rc;
        b->count = B64_PASSING;
        return qvx_pushup_async(ctx, data + blanks, len - blanks);
    }
    // Room for every quantum the carried characters and this input can complete.
    uint32_t room = 3 * ((len + 3) / 4) + 3;
    auto* out = static_cast<uint8_t*>(gf_alloc(room));
    if (!out)
        return qvx_log_err(ctx, QVX_E_NOMEM, m->begin, "b64-alloc");
    core_stats_add(QVX_STAT_DECODED, len);
    const uint8_t* used = data;
    uint8_t* oend = b64_decode(data, len, out, &used, &b->acc, &b->count);
    int rc = 0;
    if (!oend)
        rc = qvx_log_err(ctx, QVX_E_B64, m->begin + uint32_t(used - data) - 1, "b64-invalid");
    else
        rc = qvx_pushup_inspect(ctx, out, uint32_t(oend - out));
    m->pending = nullptr;
    m->pending_len = 0;
    gf_free(out);
    if (rc)
        return rc;
    auto encoded = uint32_t(used - data);
    if (encoded)
        rc = qvx_pass_top(ctx, data, encoded);
    if (rc == 0 && encoded < len) {
        b->count = B64_PASSING;
        rc = qvx_pushup_async(ctx, used, len - encoded);
    }
    return rc;
}

} // namespace

qvx_mod* create_base64(qvx_ctx* ctx)
{
    auto* b = static_cast<b64_mod*>(qvx_modalloc(ctx, sizeof(b64_mod)));
    if (!b)
        return nullptr;
    gf_memset(b, 0, sizeof *b);
    b->m.process = base64_process;
    return &b->m;
}

// After the padding that ends the data the module only hands bytes on.
bool base64_ended(const qvx_mod* m) { return reinterpret_cast<const b64_mod*>(m)->count >= B64_ENDED; }

int destroy_base64(qvx_ctx*, qvx_mod* m)
{
    auto* b = reinterpret_cast<b64_mod*>(m);
    int rc = b->count != 0 && b->count < B64_ENDED ? QVX_E_B64 : 0;
    qvx_cleanup(m);
    return rc;
}

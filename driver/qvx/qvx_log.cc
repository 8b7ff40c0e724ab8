// Log records of the engine: errors, actions of the filters, the glue's record over the bag's packet
// and the engine-state dump.
#include <cstdarg>

#include "common/qva_log.h"
#include "compiler/cfg/records_atomic.h"
#include "driver/core/core_pkt.h"
#include "driver/core/core_trace.h"
#include "driver/platform/gf_mem.h"
#include "driver/platform/gf_string.h"
#include "driver/qvx/qvx.h"

namespace {

constexpr const char* AREA = "net.qvx";

int log_action(qvx_ctx* ctx, int status, int action, uint32_t filter_id, uint32_t event, int with_data,
               const char* note, uint32_t note_len)
{
    auto fn = qvx_services_g.log_action;
    return fn ? fn(ctx, status, action, filter_id, event, with_data, note, note_len) : 0;
}

// Appends into a bounded text; everything past the end is cut.
struct text_out {
    char* buf;
    uint32_t size, len;

    void add(const char* fmt, ...) __attribute__((format(printf, 2, 3)))
    {
        if (len + 1 >= size)
            return;
        va_list ap;
        va_start(ap, fmt);
        int n = gf_vsnprintf(buf + len, size - len, fmt, ap);
        va_end(ap);
        if (n > 0)
            len = len + uint32_t(n) < size ? len + uint32_t(n) : size - 1;
    }
    // A field of 16 columns: the text, then blanks up to the next multiple of 16.
    void field(const char* fmt, ...) __attribute__((format(printf, 2, 3)))
    {
        if (len + 1 >= size)
            return;
        uint32_t start = len;
        va_list ap;
        va_start(ap, fmt);
        int n = gf_vsnprintf(buf + len, size - len, fmt, ap);
        va_end(ap);
        if (n > 0)
            len = len + uint32_t(n) < size ? len + uint32_t(n) : size - 1;
        uint32_t want = start + ((len - start) / 16 + 1) * 16;
        while (len < want && len + 1 < size)
            buf[len++] = ' ';
        buf[len] = 0;
    }
};

} // namespace

int qvx_log_err(qvx_ctx* ctx, int err, uint32_t pos, const char* name)
{
    ctx->pos = pos;
    uint32_t id = ctx->filter ? ctx->filter->id.get() : 0;
    log_action(ctx, err, 2, id, pos, 0, name, 0);
    if (ctx->cs && (ctx->cs->flags & QVX_CS_DEBUG))
        qvx_dbgdump(ctx, err, name);
    QVA_TRACE(3, AREA, "err %d at pos %d\n", err, int(pos));
    return err;
}

void qvx_log_action_chk(qvx_ctx* ctx, int action, const qvx_filter_rec* f, uint32_t pos, const char* name,
                        uint32_t len)
{
    qvx_log_action_as(ctx, action, f ? f->flags.get() : 0, f ? f->id.get() : 0, f, pos, name, len);
}

bool qvx_log_first_pdu(qvx_ctx* ctx, const qvx_filter_rec* f)
{
    // Run-time state kept in the installed record, one atomic word shared by every thread.
    if (ctx->time - qvx_stamp_load(f->last_log) < f->log_interval.get())
        return false;
    qvx_stamp_store(f->last_log, ctx->time);
    return true;
}

int qvx_log_action_pkt(qvx_ctx* ctx, int status, int action, uint32_t filter_id, uint32_t event, int with_data,
                       const char* note, uint32_t note_len)
{
    core_pkt* cp = ctx->pkt;
    if (!cp)
        return 0;
    if (status) {
        if (ctx->cs)
            ctx->cs->flags |= QVX_CS_LOGGED;
        filter_id = 0;
    }
    uint16_t st = status ? uint16_t(status) : 0xFFFF;
    if ((action & 0xFF) == 2 && ctx->cs)
        ctx->cs->flags |= QVX_CS_DROPMARK;
    bool data_action = action & 0x200;
    action &= ~0x200;
    if (ctx->passive)
        action |= 0x80;
    char text[QVA_LOG_NOTE_SIZE + 1] = {};
    uint32_t n = note_len ? (note_len < uint32_t(QVA_LOG_NOTE_SIZE) ? note_len : uint32_t(QVA_LOG_NOTE_SIZE))
                          : (note ? uint32_t(gf_string_length(note, QVA_LOG_NOTE_SIZE)) : 0);
    if (note)
        gf_memmove(text, note, n);
    qva_log_entry_s rec;
    core_pkt_log_fill(cp, cp->gfdev, cp->ts, filter_id, int16_t(st), action,
                      VERIFIER_SEL_ETH | VERIFIER_SEL_NET | CORE_LOG_SEL_TRANSPORT, nullptr, &rec);
    gf_memmove(rec.note, text, QVA_LOG_NOTE_SIZE);
    rec.note_len = uint16_t(n);
    rec.word32 = event;
    QVA_TRACE(3, AREA, "adding log filterid %d action %d status %d", int(filter_id), action, status);
    bool send_data = with_data && !((ctx->bag_flags & QVX_BAG_NO_DATA_LOG) && !data_action);
    if (!send_data || !ctx->data)
        return gf_log_add_for_packet(cp, cp->gfdev, &rec, nullptr, 0);
    // The same data goes to the log once; later records of it name the first one's number.
    if (ctx->log_seq) {
        rec.seq = uint16_t(ctx->log_seq);
        rec.dflags = rec.dflags.get() | QVA_LD_DATA_SUPPRESSED;
        // No bytes with a length: the log keeps the suppressed mark.
        return gf_log_add_for_packet(cp, cp->gfdev, &rec, nullptr, ctx->data_len);
    }
    int rc = gf_log_add_for_packet(cp, cp->gfdev, &rec, ctx->data, ctx->data_len);
    ctx->log_seq = rec.seq.get();
    return rc;
}

uint32_t qvx_dbgdump_text(qvx_ctx* ctx, char* buf, uint32_t size)
{
    text_out o{buf, size, 0};
    if (size)
        buf[0] = 0;
    constate* cs = ctx->cs;
    o.field("pos=%u", ctx->pos);
    o.field("isFwd=%d", cs && ctx->stack == &cs->fwd ? 1 : 0);
    o.field("cond_drop=%d", ctx->pending.action);
    o.field("drule=%d", ctx->drule ? 1 : 0);
    const qvx_insn* op = ctx->last_op;
    const char* opname = op ? qvx_opnames[op->op.get() & 0xFF] : nullptr;
    o.field("op=%s", opname ? opname : "-");
    o.field("passive=%d", ctx->passive);
    o.field("passive_edit=%d", ctx->passive_edit);
    if (ctx->filter && ctx->area) {
        o.field("filter=%u", ctx->filter->id.get());
        for (int r = 0; r < 8; ++r)
            o.field("r%d=%x", r, ctx->area[QVX_AW_R0 + r]);
    }
    if (cs) {
        for (int r = 0; r < 8; ++r)
            o.field("c%d=%x", r, cs->regs[r]);
        qvx_stack* st[2] = {&cs->fwd, &cs->bwd};
        for (int k = 0; k < 2; ++k) {
            o.add("%s ", k ? ":bwd" : ":fwd");
            o.field("pos0=%u", uint32_t(st[k]->bytes));
            o.field("skip=%u", st[k]->skip_pos);
            o.field("open=%d", (st[k]->flags >> 31) & 1);
            o.field("flags=%x", st[k]->flags);
            o.field("region0=%u", 0u);
            o.field("region#=%u", 0u);
            for (qvx_mod* m = st[k]->bottom; m && m != &st[k]->top; m = m->up) {
                o.add("%s%s ", qvx_mod_name(m->kind), m == ctx->cur ? "[current]" : "");
                o.field("pos0=%u", m->begin);
                o.field("posE=%u", m->end);
                o.field(":%c%c%c", (m->flags & QVX_MOD_TAGBUF) ? 'B' : '-', (m->flags & QVX_MOD_OPENER) ? 'O' : '-',
                        (m->flags & QVX_MOD_CLOSING) ? 'D' : '-');
                uint32_t n = m->pending_len < 128 ? m->pending_len : 128;
                char bytes[129];
                for (uint32_t i = 0; i < n; ++i) {
                    uint8_t c = m->pending ? m->pending[i] : 0;
                    bytes[i] = c < 32 || c >= 127 ? '.' : char(c);
                }
                bytes[n] = 0;
                o.add("%s ", bytes);
            }
        }
    }
    return o.len;
}

void qvx_dbgdump(qvx_ctx* ctx, int code, const char* name)
{
    auto* buf = static_cast<char*>(gf_alloc(QVX_DUMP_SIZE));
    if (!buf)
        return;
    uint32_t n = qvx_dbgdump_text(ctx, buf, QVX_DUMP_SIZE);
    const uint8_t* keep_data = ctx->data;
    uint32_t keep_len = ctx->data_len;
    uint32_t keep_seq = ctx->log_seq;
    ctx->data = reinterpret_cast<const uint8_t*>(buf);
    ctx->data_len = n;
    ctx->log_seq = 0;
    log_action(ctx, code ? code : -103, 518, ctx->filter ? ctx->filter->id.get() : 0, ctx->pos, 1, name, 0);
    ctx->data = keep_data;
    ctx->data_len = keep_len;
    ctx->log_seq = keep_seq;
    gf_free(buf);
}

// Regions of a stream: while a region is open the opener module's bytes are gathered in the stack's
// tag buffer; at the close the region goes to its region processor (the URI normaliser, setcount)
// or has the queued edits applied, and the result goes on up the stack. Also the region, edit and
// copy instructions.
#include "driver/core/core_stats.h"
#include "driver/core/core_trace.h"
#include "driver/platform/gf_mem.h"
#include "driver/qvx/qvx.h"

namespace {

constexpr const char* AREA = "net.qvx";

using processfn_t = int (*)(qvx_ctx* ctx, const uint8_t* data, uint32_t len);

// Region processors by region kind.
const processfn_t processfn[16] = {nullptr, nullptr, qvx_uriprocfn, nullptr, setcount};

uint32_t edit_code(uint16_t kind) { return kind == ',' ? 3 : kind == '-' ? 4 : 5; }

// Bytes of the current module from its window begin up to and including the context position.
uint32_t upto_pos(qvx_ctx* ctx, qvx_mod* m)
{
    int32_t n = int32_t(ctx->pos + 1 - m->begin);
    if (n < 0 || !m->pending)
        return 0;
    return uint32_t(n) > m->pending_len ? m->pending_len : uint32_t(n);
}

// Moves the module's window past n bytes of its data.
void advance(qvx_mod* m, uint32_t n)
{
    m->pending += n;
    m->pending_len -= n;
    m->begin += n;
}

// One pass over the queue: counts the output (out null) or writes it; the output length. Input
// bytes are copied in position order; an insert lands at its position, a delete moves the
// high-water mark past its bytes, and overwrites and fills are laid over the input bytes they cover
// as those are copied (the first queued wins where they overlap).
struct edit_walk {
    qvx_ctx* ctx;
    qvx_edit* q;
    uint32_t count;
    uint32_t base;
    const uint8_t* data;
    uint32_t len;
    uint8_t* out;
    uint32_t applied = 0;
    uint32_t hwm = 0;
    uint32_t n = 0;
    uint64_t r = 0, h = 0, end = 0;
    uint32_t active[QVX_MAX_EDITS] = {};
    uint64_t active_len[QVX_MAX_EDITS] = {};
    uint32_t n_active = 0;

    void copy_to(uint64_t to)
    {
        uint64_t from = r > h ? r : h;
        if (to > end)
            to = end;
        if (to <= from)
            return;
        if (out) {
            gf_memmove(out + n, data + (from - base), size_t(to - from));
            for (uint32_t k = n_active; k-- > 0;) {
                const qvx_edit& e = q[active[k]];
                uint64_t a = e.pos > from ? e.pos : from;
                uint64_t b = e.pos + active_len[k] < to ? e.pos + active_len[k] : to;
                for (uint64_t x = a; x < b; ++x)
                    out[n + (x - from)] = e.kind == '+' ? e.fill : e.data[x - e.pos];
            }
        }
        n += uint32_t(to - from);
        r = to;
    }

    uint32_t run()
    {
        end = uint64_t(base) + len;
        r = h = base;
        for (uint32_t i = 0; i < count; ++i) {
            qvx_edit& e = q[i];
            uint64_t pos = e.pos;
            copy_to(pos);
            if (pos > end) {
                if (out) {
                    e.passive = 1;
                    log(e, nullptr, 0);
                }
                break;
            }
            if (!e.passive && out) {
                ctx->modified = 1;
                ++applied;
            }
            uint64_t avail = end - pos;
            const uint8_t* logged = e.data;
            uint32_t logged_len = e.len;
            switch (e.kind) {
            case '*':
            case '+': {
                uint64_t k = e.kind == '+' ? avail : (e.len < avail ? e.len : avail);
                if (e.kind == '*' && k < e.len) {
                    e.log = 1; // cut at the end of the data: the bytes written are logged
                    logged_len = uint32_t(k);
                }
                if (e.kind == '+') {
                    logged = &e.fill;
                    logged_len = 1;
                }
                if (!e.passive && k && n_active < QVX_MAX_EDITS) {
                    active[n_active] = i;
                    active_len[n_active++] = k;
                }
                break;
            }
            case ',':
                if (!e.passive) {
                    if (out)
                        gf_memmove(out + n, e.data, e.len);
                    n += e.len;
                }
                break;
            case '-': {
                uint64_t k = e.len < avail ? e.len : avail;
                logged = data ? data + (pos - base) : nullptr;
                logged_len = uint32_t(k);
                if (!e.passive && pos + k > h)
                    h = pos + k;
                break;
            }
            default:
                break;
            }
            if (out) {
                QVA_TRACE(3, AREA, "edit %d filter %d pos %d len %d [passive=%d;log=%d]\n", int(edit_code(e.kind)),
                          int(e.filter ? e.filter->id.get() : 0), int(e.pos), int(e.len), int(e.passive), int(e.log));
                if (e.log)
                    log(e, logged, logged_len);
            }
        }
        copy_to(end);
        hwm = uint32_t(h);
        return n;
    }

    void log(const qvx_edit& e, const uint8_t* bytes, uint32_t k)
    {
        int action = int(edit_code(e.kind)) | (e.passive ? 0x80 : 0);
        qvx_log_action_chk(ctx, action, e.filter, e.pos, reinterpret_cast<const char*>(bytes ? bytes : e.data),
                           bytes ? k : 0);
    }
};

} // namespace

uint32_t qvx_edit_outlen(const qvx_edit* q, uint32_t count, uint32_t base, uint32_t len)
{
    edit_walk w{nullptr, const_cast<qvx_edit*>(q), count, base, nullptr, len, nullptr};
    return w.run();
}

int qvx_processeditq(qvx_ctx* ctx, qvx_edit* q, uint32_t count, uint32_t base, const uint8_t* data, uint32_t len,
                     uint8_t* out, uint32_t* out_len, uint32_t* hwm)
{
    edit_walk w{ctx, q, count, base, data, len, out};
    *out_len = w.run();
    *hwm = w.hwm;
    core_stats_add(QVX_STAT_EDITS, w.applied);
    return int(w.applied);
}

void qvx_region_release(qvx_stack* st)
{
    if (st->tagbuf)
        qvx_tagbuf_free(st->tagbuf);
    st->tagbuf = nullptr;
    st->tagbuf_len = 0;
    st->tagged_len = 0;
    st->edits = 0;
    st->growth = 0;
}

void qvx_region_abort(qvx_stack* st)
{
    qvx_region_release(st);
    for (qvx_mod* m = st->bottom; m; m = m->up)
        m->flags &= ~(QVX_MOD_OPENER | QVX_MOD_TAGBUF);
    st->flags &= ~(QVX_RF_TAGGING | QVX_RF_CLOSING | QVX_RF_SECONDARY);
    st->rkind = -1;
}

const uint8_t* qvx_fixbuf(qvx_ctx* ctx)
{
    qvx_stack* st = ctx->stack;
    qvx_mod* m = ctx->cur;
    if (!st || !m || !(st->flags & QVX_RF_TAGGING)) {
        core_stats_inc(QVX_STAT_FAULT);
        return nullptr;
    }
    uint32_t n = upto_pos(ctx, m);
    if (st->tagbuf) {
        if (uint64_t(st->tagbuf_len) + n > QVX_TAGBUF_MAX) {
            qvx_log_err(ctx, QVX_E_TAGBUF_FULL, ctx->pos + 1, "fixbuf-full");
            return nullptr;
        }
        gf_memmove(st->tagbuf + st->tagbuf_len, m->pending, n);
        st->tagbuf_len += n;
        advance(m, n);
        st->tagged_len = st->tagbuf_len;
        return st->tagbuf;
    }
    st->tagged_len = n;
    return m->pending ? m->pending : reinterpret_cast<const uint8_t*>("");
}

int qvx_edit_and_pushup(qvx_ctx* ctx, const uint8_t* buf, uint32_t len, const uint8_t* tail, uint32_t tail_len,
                        const char* full_name, const char* alloc_name)
{
    qvx_stack* st = ctx->stack;
    uint32_t base = st->rstart;
    uint32_t outlen = qvx_edit_outlen(st->eq, st->edits, base, len);
    int rc = 0;
    if (outlen > QVX_EDBUF_MAX) {
        rc = qvx_log_err(ctx, QVX_E_EDBUF_FULL, ctx->pos, full_name);
    } else if (uint8_t* out = qvx_tagbuf_alloc(ctx)) {
        uint32_t got = 0, hwm = 0;
        int applied = qvx_processeditq(ctx, st->eq, st->edits, base, buf, len, out, &got, &hwm);
        rc = applied ? qvx_pushup(ctx, out, got) : qvx_pushup(ctx, buf, len);
        if (applied == 0)
            qvx_tagbuf_free(out);
    } else {
        rc = qvx_log_err(ctx, QVX_E_NOMEM, ctx->pos, alloc_name);
    }
    st->edits = 0;
    st->growth = 0;
    if (rc == 0 && tail_len)
        rc = qvx_pushup(ctx, tail, tail_len);
    return rc;
}

int qvx_process_region(qvx_ctx* ctx)
{
    qvx_stack* st = ctx->stack;
    const uint8_t* buf = qvx_fixbuf(ctx);
    if (!buf)
        return QVX_E_TAGBUF_FULL;
    int32_t k = st->rkind;
    if (k != -1 && k != 1 && k >= 0 && k < 16 && processfn[k]) {
        int rc = processfn[k](ctx, buf, st->tagged_len);
        if (rc)
            return rc;
        st->edits = 0;
        return 0;
    }
    if (st->edits)
        return qvx_edit_and_pushup(ctx, buf, st->tagged_len, nullptr, 0, "edbuf-full", "edbuf-alloc");
    return qvx_pushup(ctx, buf, st->tagged_len);
}

int setcount(qvx_ctx* ctx, const uint8_t* data, uint32_t len)
{
    uint32_t i = 0, v = 0, digits = 0;
    while (i < len && (data[i] == ' ' || data[i] == '\t'))
        ++i;
    for (; i < len && data[i] >= '0' && data[i] <= '9'; ++i, ++digits)
        v = v * 10 + uint32_t(data[i] - '0');
    if (ctx->area)
        ctx->area[QVX_AW_R0 + 3] = digits >= 10 ? 0 : v;
    return qvx_pushup(ctx, data, len);
}

// ---------------------------------------------------------------------------------------------------
// Instructions

namespace {

inline uint32_t operand(const qvx_insn* in) { return in->operand.get(); }
inline uint32_t S_of(qvx_ctx* ctx, const qvx_insn* in)
{
    uint32_t a = in->operand.get();
    return (in->mode.get() & QVX_MODE_REG) ? *qvx_reg(ctx, a & 15) : a;
}
inline uint32_t& reg(qvx_ctx* ctx, uint32_t n) { return *qvx_reg(ctx, n); }

// Copies the last bytes before the region (at most 64) into a scan module's look-back.
void seed_lookback(qvx_mod* from, const uint8_t* flushed, uint32_t n, qvx_scan_mod* to)
{
    uint8_t buf[2 * QVX_LOOKBACK];
    uint32_t len = 0;
    if (from->kind == QVX_MK_SCAN) {
        auto* s = reinterpret_cast<qvx_scan_mod*>(from);
        gf_memmove(buf, s->lb, s->lb_len);
        len = s->lb_len;
    }
    if (n > QVX_LOOKBACK) {
        flushed += n - QVX_LOOKBACK;
        n = QVX_LOOKBACK;
    }
    gf_memmove(buf + len, flushed, n);
    len += n;
    uint32_t keep = len > QVX_LOOKBACK ? QVX_LOOKBACK : len;
    gf_memmove(to->lb, buf + len - keep, keep);
    to->lb_len = keep;
}

void end_region(qvx_stack* st, qvx_mod* m)
{
    if (m)
        m->flags &= ~(QVX_MOD_OPENER | QVX_MOD_TAGBUF);
    st->flags &= ~(QVX_RF_TAGGING | QVX_RF_CLOSING | QVX_RF_SECONDARY);
    st->rkind = -1;
    st->edits = 0;
    st->growth = 0;
}

} // namespace

int op_OPEN(qvx_ctx* ctx, const qvx_insn* in)
{
    qvx_stack* st = ctx->stack;
    qvx_mod* m = ctx->cur;
    uint32_t K = S_of(ctx, in);
    if (!st || !m || !m->up) {
        core_stats_inc(QVX_STAT_FAULT);
        return QVX_R_NEXT;
    }
    if (st->flags & QVX_RF_TAGGING) {
        QVA_TRACE(3, AREA, "ignored open %d when already open %d\n", int(K), int(st->rkind));
        return QVX_R_NEXT;
    }
    st->ropen = in;
    st->rstart = ctx->pos + 1;
    st->flags = (st->flags | QVX_RF_TAGGING) & ~QVX_RF_CLOSING;
    uint32_t n = upto_pos(ctx, m);
    const uint8_t* flushed = m->pending;
    QVA_TRACE(3, AREA, "flush on open -> %d\n", int(ctx->pos));
    int rc = 0;
    if (n) {
        // The bytes before the region go on up; the opener's tag-buffer bit is not yet set.
        rc = qvx_pushup(ctx, flushed, n);
        advance(m, n);
    }
    if (rc) {
        st->flags &= ~QVX_RF_TAGGING;
        return rc;
    }
    m->flags |= QVX_MOD_TAGBUF | QVX_MOD_OPENER;
    qvx_region_release(st);
    if (K == 4)
        reg(ctx, 3) = 0;
    st->rkind = int32_t(K);
    uint32_t r3 = reg(ctx, 3);
    st->flags = (st->flags & (QVX_RF_TAGGING | QVX_RF_CLOSING)) | (r3 & QVX_RF_SECONDARY) | (K > 7 ? uint32_t(QVX_RF_SECONDARY) : 0u);
    if (st->flags & QVX_RF_SECONDARY) {
        uint32_t kind = K == 2 ? QVX_MK_URI : QVX_MK_SCAN;
        if (int irc = qvx_modinsert(ctx, kind, 1)) {
            end_region(st, m);
            return irc;
        }
        qvx_mod* sec = m->up;
        if (kind == QVX_MK_SCAN) {
            auto* s = reinterpret_cast<qvx_scan_mod*>(sec);
            s->tag = K;
            seed_lookback(m, flushed, n, s);
        }
        sec->begin = sec->end = st->rstart;
        m->flags &= ~QVX_MOD_TAGBUF;
    }
    return QVX_R_NEXT;
}

namespace {

int close_region(qvx_ctx* ctx, uint32_t S, bool cancel)
{
    qvx_stack* st = ctx->stack;
    qvx_mod* m = ctx->cur;
    if (!st || !m || !(st->flags & QVX_RF_TAGGING)) {
        QVA_TRACE(3, AREA, "close when not region not open ignored\n");
        return QVX_R_NEXT;
    }
    if (int32_t(S) != st->rkind) {
        QVA_TRACE(3, AREA, "close %d not matching open region %d ignored\n", int(S), int(st->rkind));
        return QVX_R_NEXT;
    }
    if (st->flags & QVX_RF_CLOSING) {
        QVA_TRACE(3, AREA, "close when already closing ignored\n");
        return QVX_R_NEXT;
    }
    bool secondary = st->flags & QVX_RF_SECONDARY;
    bool by_opener = m->flags & QVX_MOD_OPENER;
    bool by_secondary = secondary && m->down && (m->down->flags & QVX_MOD_OPENER);
    if (!by_opener && !by_secondary) {
        QVA_TRACE(3, AREA, "close from wrong module\n");
        return QVX_R_NEXT;
    }
    if (cancel) {
        st->edits = 0;
        st->rkind = 0;
    }
    st->flags |= QVX_RF_CLOSING;
    reg(ctx, 2) = st->rstart;
    m->flags &= ~QVX_MOD_TAGBUF;
    int rc = 0;
    if (secondary && by_secondary) {
        qvx_mod* opener = m->down;
        rc = qvx_modremove(ctx, 0);
        end_region(st, opener);
        QVA_TRACE(3, AREA, "secondary module closes region\n");
        return rc ? rc : QVX_R_SKIP;
    }
    if (secondary) {
        uint32_t n = upto_pos(ctx, m);
        if (n) {
            rc = qvx_pushup(ctx, m->pending, n);
            advance(m, n);
        }
        if (rc == 0)
            rc = qvx_modremove(ctx, 1);
    } else {
        uint32_t pos = ctx->pos;
        rc = qvx_process_region(ctx);
        ctx->pos = pos;
        if (rc == 0)
            advance(m, upto_pos(ctx, m));
        qvx_region_release(st);
    }
    end_region(st, m);
    if (rc)
        return rc;
    QVA_TRACE(3, AREA, "done tagged processing\n");
    return QVX_R_NEXT;
}

} // namespace

int op_CLOSE(qvx_ctx* ctx, const qvx_insn* in) { return close_region(ctx, S_of(ctx, in), false); }
int op_CANCEL(qvx_ctx* ctx, const qvx_insn* in) { return close_region(ctx, S_of(ctx, in), true); }

int op_FLUSH(qvx_ctx* ctx, const qvx_insn* in)
{
    qvx_stack* st = ctx->stack;
    qvx_mod* m = ctx->cur;
    if (!st || !m || !(m->flags & QVX_MOD_TAGBUF)) {
        core_stats_inc(QVX_STAT_FAULT);
        return QVX_R_NEXT;
    }
    reg(ctx, 2) = st->rstart;
    ctx->pos += uint32_t(int32_t(int16_t(S_of(ctx, in) & 0xFFFF)));
    // The gathered bytes go on up, not back into the buffer.
    m->flags &= ~QVX_MOD_TAGBUF;
    uint32_t pos = ctx->pos;
    int rc = qvx_process_region(ctx);
    ctx->pos = pos;
    m->flags |= QVX_MOD_TAGBUF;
    if (rc == 0) {
        advance(m, upto_pos(ctx, m));
        st->rstart = ctx->pos + 1;
        // The bytes handed up may still be referenced by the chunk's output: the next bytes go to a
        // new tag buffer, this one is released with the chunk.
        qvx_region_release(st);
    }
    QVA_TRACE(3, AREA, "done flush\n");
    // A drop decided by a module above is the result, not an error.
    if (rc < 0)
        return qvx_log_err(ctx, rc, ctx->pos, "op-flush");
    return rc;
}

int op_IFOPEN(qvx_ctx* ctx, const qvx_insn* in)
{
    qvx_stack* st = ctx->stack;
    bool open = st && (st->flags & QVX_RF_TAGGING) && st->rkind == int32_t(S_of(ctx, in));
    return open ? QVX_R_NEXT : QVX_R_SKIP1;
}

int op_IFOPEN_not(qvx_ctx* ctx, const qvx_insn* in)
{
    return op_IFOPEN(ctx, in) == QVX_R_NEXT ? QVX_R_SKIP1 : QVX_R_NEXT;
}

int op_edop(qvx_ctx* ctx, const qvx_insn* in)
{
    qvx_stack* st = ctx->stack;
    if (!st || !(st->flags & QVX_RF_TAGGING))
        return QVX_R_NEXT;
    uint32_t S = operand(in);
    uint16_t op = in->op.get() & 0x7F;
    const qvx_filter_rec* f = ctx->filter;
    // With the register bit the offset comes from the register named in the operand's high half.
    int32_t off = (in->mode.get() & QVX_MODE_REG) ? int32_t(reg(ctx, (S >> 16) & 15)) : int32_t(int16_t(S >> 16));
    qvx_edit e{};
    e.kind = uint16_t(op);
    e.filter = f;
    e.pos = reg(ctx, 1) + 1 + uint32_t(off);
    e.log = f && (f->flags.get() & QVX_FILTER_LOG_MODIFY) ? 1 : 0;
    e.passive = ctx->detect_only || ctx->passive_edit || qvx_filter_passive(f) ? 1 : 0;
    if (op == QVX_OP_EDREPLACE || op == QVX_OP_EDINSERT) {
        const uint8_t* strings = ctx->fs->strings.get<const uint8_t>();
        uint32_t n = ctx->fs->strings_len.get();
        uint32_t at = (f ? f->string_base.get() : 0) + uint32_t(int32_t(int16_t(S & 0xFFFF)));
        if (!strings || at >= n || at + 1 + strings[at] > n)
            return qvx_rterr(ctx);
        e.len = strings[at];
        e.data = strings + at + 1;
        if (op == QVX_OP_EDINSERT)
            st->growth += e.len;
    } else if (op == QVX_OP_EDREPLACEFILL) {
        e.fill = uint8_t(S & 0xFF);
    } else {
        e.len = uint16_t(S & 0xFFFF);
        st->growth -= e.len;
    }
    if (!st->eq && !(st->eq = static_cast<qvx_edit*>(gf_zalloc(sizeof(qvx_edit) * QVX_MAX_EDITS)))) {
        return qvx_log_err(ctx, QVX_E_NOMEM, ctx->pos, "edq-alloc");
    }
    if (st->edits >= QVX_MAX_EDITS || int32_t(e.pos - st->rstart) < 0) {
        qvx_log_action_chk(ctx, int(edit_code(e.kind)) | 0x80, f, e.pos, reinterpret_cast<const char*>(e.data), e.len);
        return QVX_R_NEXT;
    }
    uint32_t i = st->edits;
    while (i > 0 && int32_t(st->eq[i - 1].pos - e.pos) > 0) {
        st->eq[i] = st->eq[i - 1];
        --i;
    }
    st->eq[i] = e;
    ++st->edits;
    return QVX_R_NEXT;
}

int op_EDCOPY(qvx_ctx* ctx, const qvx_insn* in)
{
    int32_t S = int32_t(operand(in));
    qvx_stack* st = ctx->stack;
    if (S < 0 || !st || !(st->flags & QVX_RF_TAGGING))
        return QVX_R_NEXT;
    const uint8_t* buf = qvx_fixbuf(ctx);
    if (!buf)
        return QVX_R_NEXT;
    uint32_t off = uint32_t(S) >> 16, len = uint32_t(S) & 0xFFFF, have = st->tagged_len;
    if (off >= have)
        return QVX_R_NEXT;
    if (len == 0 || off + len > have)
        len = have - off;
    uint32_t h = *qvx_reg(ctx, in->mode.get() >> QVX_MODE_DST_SHIFT);
    strop_load(ctx->cs, h, buf + off, len);
    return QVX_R_NEXT;
}

// Stream modules: the module table, inserting and removing modules in a direction's stack, and the
// scan module, which hands the stream up in blocks of at most 2,048 bytes and keeps the last bytes
// before each block for look-back reads.
#include "driver/core/core_stats.h"
#include "driver/core/core_trace.h"
#include "driver/platform/gf_mem.h"
#include "driver/qvx/qvx.h"
#include "driver/qvx/qvx_lex.h"

namespace {

constexpr const char* AREA = "net.qvx";

int scan_process(qvx_ctx* ctx, const uint8_t* data, uint32_t len, qvx_mod* m);

qvx_mod* create_scan(qvx_ctx* ctx)
{
    auto* s = static_cast<qvx_scan_mod*>(qvx_modalloc(ctx, sizeof(qvx_scan_mod)));
    if (!s)
        return nullptr;
    s->m.process = scan_process;
    s->tag = ctx->stack == &ctx->cs->bwd ? 1 : 0;
    return &s->m;
}

// Pending matches go back to the connection's free list (without a context the connection's entry
// blocks are being freed as a whole).
int destroy_scan(qvx_ctx* ctx, qvx_mod* m)
{
    auto* s = reinterpret_cast<qvx_scan_mod*>(m);
    if (ctx && ctx->cs)
        qvx_cq_drain(ctx->cs, s);
    s->tree.node = nullptr;
    qvx_cleanup(m);
    return 0;
}

struct mod_row {
    const char* name;
    qvx_mod* (*create)(qvx_ctx* ctx);
    int (*destroy)(qvx_ctx* ctx, qvx_mod* m);
    bool (*ended)(const qvx_mod* m); // the module's data has ended: it only hands bytes on
};

// Kinds whose module is not built here have no create function: inserting one fails with -1.
const mod_row mod_tab[QVX_MK_COUNT] = {
    {"top", nullptr, nullptr, nullptr},
    {"scan", create_scan, destroy_scan, nullptr},
    {"lex", create_lex, destroy_lex, nullptr},
    {"base64", create_base64, destroy_base64, base64_ended},
    {"uri", create_uri, destroy_uri, nullptr},
    {"zed", zedmod_create, zedmod_destroy, zedmod_ended},
};

void renumber(qvx_stack* st)
{
    uint32_t n = 0;
    for (qvx_mod* m = st->bottom; m; m = m->up)
        m->stackpos = n++;
}

// Keeps the last bytes of the stream before the next block.
void lookback_keep(qvx_scan_mod* s, const uint8_t* data, uint32_t len)
{
    qvx_keep_tail(s->lb, &s->lb_len, QVX_LOOKBACK, data, len);
}

int scan_process(qvx_ctx* ctx, const uint8_t* data, uint32_t len, qvx_mod* m)
{
    auto* s = reinterpret_cast<qvx_scan_mod*>(m);
    const qvx_filter_set* fs = ctx->fs;
    if (!fs || s->tag >= fs->ntags.get() || fs->tags[s->tag].n_states.get() == 0) {
        lookback_keep(s, data, len);
        return qvx_pushup_async(ctx, data, len);
    }
    uint32_t block = len > QVX_SCAN_BLOCK ? QVX_SCAN_BLOCK : len;
    if (block < len) {
        QVA_TRACE(3, AREA, "scan: blocking %d of %d @ %d\n", int(block), int(len), int(m->begin));
        m->end = m->begin + block;
    }
    qvx_matchbox* box = qvx_matchbox_get();
    if (!box)
        return qvx_log_err(ctx, QVX_E_NOMEM, m->begin, "mbox-alloc");
    core_stats_add(QVX_STAT_SCANNED, block);
    const qvx_tag_patterns* tp = &fs->tags[s->tag];
    uint32_t begin = m->begin;
    qvx_match(ctx, block, data, tp, s, box);
    s->block = data;
    s->block_begin = begin;
    int rc = qvx_processmatch(ctx, box, data, block);
    s->block = nullptr;
    qvx_matchbox_put(box);
    if (rc)
        return rc;
    // A program may have closed or emptied the module.
    if (m->pending_len == 0 || (m->flags & QVX_MOD_CLOSING))
        return 0;
    // Region instructions hand on or gather the bytes up to their position and move the window.
    uint32_t used = m->begin - begin;
    if (used > block)
        used = block;
    rc = block < len ? qvx_pushup_more(ctx, data + used, block - used)
                     : qvx_pushup_async(ctx, data + used, block - used);
    if (rc == 0)
        lookback_keep(s, data, block);
    return rc;
}

// Unlinks a module (never the top) and destroys it; a destroy error is logged as "mod-close".
int unlink_destroy(qvx_ctx* ctx, qvx_stack* st, qvx_mod* m)
{
    // A lex module in skip mode links past the modules above it: its own link first.
    if (m->kind == QVX_MK_LEX)
        qvx_lex_unskip(m);
    if (m->down && m->down->kind == QVX_MK_LEX)
        qvx_lex_unskip(m->down);
    if (m->down)
        m->down->up = m->up;
    else
        st->bottom = m->up;
    m->up->down = m->down;
    if (ctx->cur == m)
        ctx->cur = m->up;
    m->flags |= QVX_MOD_CLOSING;
    int rc = qvx_mod_destroy(ctx, m);
    if (rc)
        qvx_log_err(ctx, rc, ctx->pos, "mod-close");
    return rc;
}

// A module no walk or region holds: not running, nothing pending, not resuming, no region's.
bool idle(const qvx_ctx* ctx, const qvx_mod* m)
{
    constexpr uint32_t busy = QVX_MOD_TAGBUF | QVX_MOD_OPENER | QVX_MOD_PASSOVER | QVX_MOD_RESUMING | QVX_MOD_CLOSING;
    return m != ctx->cur && m->pending_len == 0 && !(m->flags & busy);
}

// Removes the decoding modules whose data has ended (a finished gzip body on a keep-alive
// connection, a base64 part after its padding), each with the scan module of a decoded tag directly
// above it that inspected its output: they only hand bytes on, and each new body would otherwise add
// its modules to the stack until the cap refuses them. Only modules above the current one are
// touched (a module below may be inside a hand-up), and none while a region is open.
void sweep_ended(qvx_ctx* ctx, qvx_stack* st)
{
    if (st->flags & (QVX_RF_TAGGING | QVX_RF_CLOSING))
        return;
    bool removed = false;
    for (qvx_mod* m = ctx->cur->up; m && m != &st->top;) {
        const mod_row& row = mod_tab[m->kind < QVX_MK_COUNT ? m->kind : 0];
        if (!row.ended || !row.ended(m) || !idle(ctx, m)) {
            m = m->up;
            continue;
        }
        qvx_mod* up = m->up;
        qvx_mod* next = up;
        if (up != &st->top && up->kind == QVX_MK_SCAN && reinterpret_cast<qvx_scan_mod*>(up)->tag > 1 &&
            idle(ctx, up)) {
            next = up->up;
            unlink_destroy(ctx, st, up);
        }
        unlink_destroy(ctx, st, m);
        removed = true;
        m = next;
    }
    if (removed)
        renumber(st);
}

} // namespace

const char* qvx_mod_name(uint32_t kind) { return kind < QVX_MK_COUNT ? mod_tab[kind].name : "?"; }

int fnsink(qvx_ctx*, const uint8_t*, uint32_t, qvx_mod*) { return 0; }

void qvx_keep_tail(uint8_t* buf, uint32_t* have, uint32_t cap, const uint8_t* data, uint32_t len)
{
    if (len >= cap) {
        gf_memmove(buf, data + len - cap, cap);
        *have = cap;
        return;
    }
    uint32_t keep = *have + len > cap ? cap - len : *have;
    gf_memmove(buf, buf + *have - keep, keep);
    gf_memmove(buf + keep, data, len);
    *have = keep + len;
}

void qvx_stack_reset(qvx_stack* st)
{
    gf_memset(&st->top, 0, sizeof st->top);
    st->top.process = qvx_fntop;
    st->top.kind = QVX_MK_TOP;
    st->top.end = st->top.begin = uint32_t(st->bytes);
    st->bottom = &st->top;
    st->skip_pos = 0;
    st->flags = 0;
    st->rkind = -1;
    st->edits = 0;
    st->growth = 0;
}

qvx_mod* qvx_mod_create(qvx_ctx* ctx, uint32_t kind)
{
    if (kind == QVX_MK_TOP || kind >= QVX_MK_COUNT || !mod_tab[kind].create)
        return nullptr;
    qvx_mod* m = mod_tab[kind].create(ctx);
    if (m)
        m->kind = kind;
    return m;
}

int qvx_mod_destroy(qvx_ctx* ctx, qvx_mod* m)
{
    if (m->kind == QVX_MK_TOP || m->kind >= QVX_MK_COUNT || !mod_tab[m->kind].destroy)
        return -1;
    return mod_tab[m->kind].destroy(ctx, m);
}

int qvx_modinsertX(qvx_ctx* ctx, uint32_t kind, int32_t n, uint32_t value)
{
    if (kind == QVX_MK_TOP || kind >= QVX_MK_COUNT || !mod_tab[kind].create || !ctx->stack || !ctx->cur)
        return -1;
    sweep_ended(ctx, ctx->stack);
    qvx_mod* at = ctx->cur;
    for (int32_t i = n; i != 0 && at; i += n < 0 ? 1 : -1)
        at = n < 0 ? at->down : at->up;
    if (!at)
        return -1;
    qvx_stack* st = ctx->stack;
    uint32_t count = 0;
    for (qvx_mod* k = st->bottom; k; k = k->up)
        ++count;
    if (count >= QVX_MAX_MODULES)
        return -1;
    qvx_mod* m = qvx_mod_create(ctx, kind);
    if (!m)
        return QVX_E_NOMEM;
    // The value: a lex module's lexer program; a scan module's tag when not the direction's.
    if (kind == QVX_MK_LEX && value)
        qvx_lex_start(m, value);
    if (kind == QVX_MK_SCAN && value > 1 && value < QVX_NTAGS)
        reinterpret_cast<qvx_scan_mod*>(m)->tag = value;
    m->up = at;
    m->down = at->down;
    if (at->down) {
        at->down->up = m;
        m->begin = m->end = at->down->begin;
    } else {
        st->bottom = m;
        m->begin = m->end = uint32_t(st->bytes);
    }
    at->down = m;
    if (at == ctx->cur)
        ctx->cur = m;
    renumber(st);
    return 0;
}

int qvx_modremove(qvx_ctx* ctx, int32_t n)
{
    if (n < 0 || !ctx->stack || !ctx->cur)
        return -1;
    qvx_mod* m = ctx->cur;
    for (int32_t i = 0; i < n && m; ++i)
        m = m->up;
    if (!m)
        return -1;
    qvx_stack* st = ctx->stack;
    if (m == &st->top) {
        core_stats_inc(QVX_STAT_FAULT);
        return -1;
    }
    int rc = unlink_destroy(ctx, st, m);
    renumber(st);
    return rc;
}

void qvx_modcleanup(qvx_stack* st)
{
    for (qvx_mod* m = st->bottom; m && m != &st->top;) {
        if (m->kind == QVX_MK_LEX)
            qvx_lex_unskip(m);
        qvx_mod* up = m->up;
        m->flags |= QVX_MOD_CLOSING;
        qvx_mod_destroy(nullptr, m);
        m = up;
    }
    st->bottom = nullptr;
    st->top.down = nullptr;
    gf_free(st->eq);
    st->eq = nullptr;
    st->edits = 0;
    st->flags = 0;
    st->rkind = -1;
}

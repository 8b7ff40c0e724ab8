// The instruction handlers and the opcode tables: the regular table and the debug table that audits
// every instruction and dumps the engine state at the drop instructions.
#include "driver/core/core_pkt.h"
#include "driver/core/core_stats.h"
#include "driver/core/core_trace.h"
#include "driver/platform/gf_console.h"
#include "driver/platform/gf_mem.h"
#include "driver/conn/drule.h"
#include "driver/platform/gf_string.h"
#include "driver/qvx/qvx.h"
#include "driver/qvx/qvx_lex.h"
#include "driver/qvx/qvx_table.h"

namespace {

constexpr const char* AREA = "net.qvx";

// Operands.
inline uint32_t D_no(const qvx_insn* in) { return in->mode.get() >> QVX_MODE_DST_SHIFT; }
inline uint32_t& D(qvx_ctx* ctx, const qvx_insn* in) { return *qvx_reg(ctx, D_no(in)); }
inline uint32_t S(qvx_ctx* ctx, const qvx_insn* in)
{
    uint32_t a = in->operand.get();
    return (in->mode.get() & QVX_MODE_REG) ? *qvx_reg(ctx, a & 15) : a;
}

inline int holds(qvx_ctx* ctx, bool ok)
{
    if (ok) {
        ctx->flags &= ~QVX_CF_COND;
        return QVX_R_NEXT;
    }
    ctx->flags |= QVX_CF_COND;
    return QVX_R_SKIP1;
}

// Instruction index from an operand: tested, since a register may hold anything.
inline bool target(qvx_ctx* ctx, uint32_t t) { return t < ctx->fs->n_insns.get(); }

int op_NOP(qvx_ctx*, const qvx_insn*) { return QVX_R_NEXT; }
int op_BREAK(qvx_ctx*, const qvx_insn*) { return QVX_R_BREAK; }

#define CMP(name, expr)                                                                                 \
    int op_##name(qvx_ctx* ctx, const qvx_insn* in)                                                     \
    {                                                                                                   \
        uint32_t d = D(ctx, in), s = S(ctx, in);                                                        \
        (void)d;                                                                                        \
        (void)s;                                                                                        \
        return holds(ctx, (expr));                                                                      \
    }                                                                                                   \
    int op_##name##_not(qvx_ctx* ctx, const qvx_insn* in)                                               \
    {                                                                                                   \
        uint32_t d = D(ctx, in), s = S(ctx, in);                                                        \
        (void)d;                                                                                        \
        (void)s;                                                                                        \
        return holds(ctx, !(expr));                                                                     \
    }
CMP(EQ, d == s)
CMP(MASK, (d & s) == s)
CMP(GT, int32_t(d) > int32_t(s))
CMP(LT, int32_t(d) < int32_t(s))
CMP(UGT, d > s)
CMP(ULT, d < s)
CMP(MGT, int32_t(d - s) > 0)
CMP(MLT, int32_t(d - s) < 0)
#undef CMP

#define ARITH(name, expr)                                                                               \
    int op_##name(qvx_ctx* ctx, const qvx_insn* in)                                                     \
    {                                                                                                   \
        uint32_t s = S(ctx, in);                                                                        \
        uint32_t& d = D(ctx, in);                                                                       \
        d = (expr);                                                                                     \
        return QVX_R_NEXT;                                                                              \
    }
ARITH(AND, d & s)
ARITH(ADD, d + s)
ARITH(XOR, d ^ s)
ARITH(SUB, d - s)
ARITH(OR, d | s)
ARITH(MUL, d * s)
ARITH(SHIFTL, d << (s & 31))
ARITH(SHIFTR, d >> (s & 31))
ARITH(LOADIMM, s)
ARITH(LOADIMMH, (d & 0xFFFF) | (s << 16))
#undef ARITH

int op_DIV(qvx_ctx* ctx, const qvx_insn* in)
{
    uint32_t s = S(ctx, in);
    if (s == 0)
        return qvx_rterr(ctx);
    D(ctx, in) /= s;
    return QVX_R_NEXT;
}

int op_MOD(qvx_ctx* ctx, const qvx_insn* in)
{
    uint32_t s = S(ctx, in);
    if (s == 0)
        return qvx_rterr(ctx);
    D(ctx, in) %= s;
    return QVX_R_NEXT;
}

// Loads from the current module's data at r1 + S; bytes before the data come from the scan
// module's look-back. A load that does not fit yields 0xFFFFFFFF.
int load(qvx_ctx* ctx, const qvx_insn* in, unsigned width, bool be)
{
    uint32_t& d = D(ctx, in);
    int32_t s = int16_t(S(ctx, in) & 0xFFFF);
    qvx_mod* m = ctx->cur;
    d = 0xFFFFFFFF;
    if (!m || !m->pending)
        return QVX_R_NEXT;
    int64_t off;
    if (ctx->rule && (ctx->rule->flags.get() & QVX_RULE_OFFSET)) {
        if (s < 0)
            return QVX_R_NEXT;
        off = s;
    } else {
        off = int64_t(s) + int64_t(int32_t(ctx->area[QVX_AW_R0 + 1] - m->begin));
    }
    if (off + width > m->pending_len)
        return QVX_R_NEXT;
    const uint8_t* lb = nullptr;
    int64_t lb_len = 0, moved = 0;
    if (off < 0) {
        if (m->kind != QVX_MK_SCAN)
            return QVX_R_NEXT;
        auto* sm = reinterpret_cast<qvx_scan_mod*>(m);
        // Bytes of the block a region instruction moved the window past come first, then the
        // look-back (the bytes before the block).
        if (sm->block) {
            moved = int32_t(m->begin - sm->block_begin);
            if (moved < 0 || sm->block + moved != m->pending)
                moved = 0;
        }
        lb = sm->lb;
        lb_len = sm->lb_len;
        if (-off > lb_len + moved)
            return QVX_R_NEXT;
    }
    uint32_t v = 0;
    for (unsigned k = 0; k < width; ++k) {
        int64_t p = off + k;
        uint32_t b = p >= -moved ? m->pending[p] : lb[lb_len + moved + p];
        v = be ? v << 8 | b : v | b << (8 * k);
    }
    d = v;
    return QVX_R_NEXT;
}

int op_LOAD1(qvx_ctx* ctx, const qvx_insn* in) { return load(ctx, in, 1, true); }
int op_LOAD2BE(qvx_ctx* ctx, const qvx_insn* in) { return load(ctx, in, 2, true); }
int op_LOAD2LE(qvx_ctx* ctx, const qvx_insn* in) { return load(ctx, in, 2, false); }
int op_LOAD4BE(qvx_ctx* ctx, const qvx_insn* in) { return load(ctx, in, 4, true); }
int op_LOAD4LE(qvx_ctx* ctx, const qvx_insn* in) { return load(ctx, in, 4, false); }

int op_LOADSTOREVAR(qvx_ctx* ctx, const qvx_insn* in)
{
    uint32_t s = S(ctx, in), tag = s >> 16, var = s & 0xFFFF;
    constate* cs = ctx->cs;
    for (uint32_t i = 0; i < QVX_MAX_TAGS && cs->id.tags[i]; ++i) {
        if (cs->id.tags[i] != tag)
            continue;
        if (!cs->counters || !cs->tag_filter_start[i] || var >= cs->tag_counter_count[i])
            return qvx_rterr(ctx);
        uint32_t& w = cs->counters[cs->tag_counter_start[i] + var];
        if ((in->op.get() & 0xFF) == QVX_OP_LOADVAR)
            D(ctx, in) = w;
        else
            w = D(ctx, in);
        return QVX_R_NEXT;
    }
    return QVX_R_NEXT;
}

// Global variables: big-endian words shared by every connection, read and written as relaxed atomics.
uint32_t* global(qvx_ctx* ctx, uint32_t s)
{
    const qvx_filter_set* fs = ctx->fs;
    if (s >= fs->n_globals.get())
        return nullptr;
    return reinterpret_cast<uint32_t*>(fs->globals.get<uint8_t>()) + s;
}

int op_GLOADVAR(qvx_ctx* ctx, const qvx_insn* in)
{
    uint32_t* g = global(ctx, S(ctx, in));
    if (!g)
        return qvx_rterr(ctx);
    D(ctx, in) = __builtin_bswap32(__atomic_load_n(g, __ATOMIC_RELAXED));
    return QVX_R_NEXT;
}

int op_GSTOREVAR(qvx_ctx* ctx, const qvx_insn* in)
{
    uint32_t* g = global(ctx, S(ctx, in));
    if (!g)
        return qvx_rterr(ctx);
    __atomic_store_n(g, __builtin_bswap32(D(ctx, in)), __ATOMIC_RELAXED);
    return QVX_R_NEXT;
}

int op_GADD(qvx_ctx* ctx, const qvx_insn* in)
{
    uint32_t* g = global(ctx, S(ctx, in));
    if (!g)
        return qvx_rterr(ctx);
    uint32_t add = D(ctx, in);
    uint32_t old = __atomic_load_n(g, __ATOMIC_RELAXED);
    while (!__atomic_compare_exchange_n(g, &old, __builtin_bswap32(__builtin_bswap32(old) + add), true,
                                        __ATOMIC_RELAXED, __ATOMIC_RELAXED)) {
    }
    return QVX_R_NEXT;
}

// Page flags.
uint64_t pages(qvx_ctx* ctx)
{
    uint64_t v;
    gf_memmove(&v, ctx->area + QVX_AW_PAGES, 8);
    return v;
}
void set_pages(qvx_ctx* ctx, uint64_t v) { gf_memmove(ctx->area + QVX_AW_PAGES, &v, 8); }
uint32_t pgcount(qvx_ctx* ctx) { return ctx->area[QVX_AW_PGCOUNT] & 0xFFFF; }
bool pgdup(qvx_ctx* ctx) { return ctx->area[QVX_AW_PGCOUNT] & 0xFF0000; }
void pgreset(qvx_ctx* ctx)
{
    set_pages(ctx, 0);
    ctx->area[QVX_AW_PGCOUNT] = 0;
}

int op_PGSET(qvx_ctx* ctx, const qvx_insn* in)
{
    uint64_t bit = 1ull << (S(ctx, in) & 31), p = pages(ctx);
    if (p & bit)
        ctx->area[QVX_AW_PGCOUNT] |= 0x10000;
    else
        ctx->area[QVX_AW_PGCOUNT] = (ctx->area[QVX_AW_PGCOUNT] & ~0xFFFFu) | ((pgcount(ctx) + 1) & 0xFFFF);
    set_pages(ctx, p | bit);
    return QVX_R_NEXT;
}

int op_PGCLR(qvx_ctx* ctx, const qvx_insn* in)
{
    uint64_t bit = 1ull << (S(ctx, in) & 31), p = pages(ctx);
    if (p & bit)
        ctx->area[QVX_AW_PGCOUNT] = (ctx->area[QVX_AW_PGCOUNT] & ~0xFFFFu) | ((pgcount(ctx) - 1) & 0xFFFF);
    set_pages(ctx, p & ~bit);
    return QVX_R_NEXT;
}

int op_PGTEST(qvx_ctx* ctx, const qvx_insn* in) { return (pages(ctx) >> (S(ctx, in) & 31)) & 1 ? QVX_R_NEXT : QVX_R_SKIP1; }
int op_PGTEST_not(qvx_ctx* ctx, const qvx_insn* in) { return op_PGTEST(ctx, in) == QVX_R_NEXT ? QVX_R_SKIP1 : QVX_R_NEXT; }

int op_PGRESET(qvx_ctx* ctx, const qvx_insn*)
{
    pgreset(ctx);
    return QVX_R_NEXT;
}

bool pg_equal(qvx_ctx* ctx, const qvx_insn* in, bool nodup)
{
    uint32_t s = S(ctx, in);
    if (s == 255 && !nodup)
        s = ctx->filter ? ctx->filter->pg_count.get() : 0;
    bool eq = pgcount(ctx) == s && !(nodup && pgdup(ctx));
    pgreset(ctx);
    return eq;
}
int op_PGCMPEQ(qvx_ctx* ctx, const qvx_insn* in) { return pg_equal(ctx, in, false) ? QVX_R_NEXT : QVX_R_SKIP1; }
int op_PGCMPEQ_not(qvx_ctx* ctx, const qvx_insn* in) { return pg_equal(ctx, in, false) ? QVX_R_SKIP1 : QVX_R_NEXT; }
int op_PGCMPEQNODUP(qvx_ctx* ctx, const qvx_insn* in) { return pg_equal(ctx, in, true) ? QVX_R_NEXT : QVX_R_SKIP1; }
int op_PGCMPEQNODUP_not(qvx_ctx* ctx, const qvx_insn* in) { return pg_equal(ctx, in, true) ? QVX_R_SKIP1 : QVX_R_NEXT; }

// Actions.
const char* note_at(qvx_ctx* ctx, uint32_t off) { return qvx_fs_string(ctx->fs, off); }

int op_DROPx(qvx_ctx* ctx, const qvx_insn* in, bool log)
{
    const qvx_filter_rec* f = ctx->filter;
    if (log && f && (f->flags.get() & QVX_FILTER_LOG_DROP)) {
        const char* note = note_at(ctx, S(ctx, in));
        if (!note)
            return qvx_rterr(ctx);
        qvx_log_action_chk(ctx, 2, f, ctx->pos, note, 0);
    }
    // The open region ends with the drop; the opener hands its bytes up again afterwards.
    qvx_stack* st = ctx->stack;
    if (st && (st->flags & QVX_RF_TAGGING) && st->tagbuf)
        qvx_region_abort(st);
    return qvx_filter_passive(f) && !ctx->detect_only ? QVX_R_NEXT : QVX_R_DROP;
}
int op_DROP(qvx_ctx* ctx, const qvx_insn* in) { return op_DROPx(ctx, in, true); }
int op_DROPQ(qvx_ctx* ctx, const qvx_insn* in) { return op_DROPx(ctx, in, false); }

int op_SETDROP(qvx_ctx* ctx, const qvx_insn* in)
{
    const char* note = note_at(ctx, S(ctx, in));
    if (!note)
        return qvx_rterr(ctx);
    qvx_pending_action& p = ctx->pending;
    bool mine_better = p.action && qvx_filter_passive(p.filter) && !qvx_filter_passive(ctx->filter) && !ctx->detect_only;
    if (!p.action || mine_better) {
        QVA_TRACE(3, AREA, "cond_drop: %s\n", note);
        p = {2, ctx->filter, ctx->pos, note, 0};
    } else {
        QVA_TRACE(3, AREA, "cond_drop (ignored, already set %d): %s\n", p.action, note);
    }
    return QVX_R_NEXT;
}

int op_CLRDROP(qvx_ctx* ctx, const qvx_insn*)
{
    if (ctx->pending.action && ctx->pending.filter == ctx->filter)
        ctx->pending = {};
    else
        QVA_TRACE(3, AREA, "clrdrop ignored (setdrop set by other filter");
    return QVX_R_NEXT;
}

int op_LOG(qvx_ctx* ctx, const qvx_insn* in)
{
    const char* note = note_at(ctx, S(ctx, in));
    if (!note)
        return qvx_rterr(ctx);
    qvx_log_action_chk(ctx, 6, ctx->filter, ctx->pos, note, 0);
    return QVX_R_NEXT;
}

int op_LOGR(qvx_ctx* ctx, const qvx_insn* in)
{
    uint32_t h = D(ctx, in);
    int len = strop_len(ctx->cs, h);
    const char* text = len >= 1 ? reinterpret_cast<const char*>(strop_str(ctx->cs, h)) : "";
    qvx_log_action_chk(ctx, 6, ctx->filter, ctx->pos, text, uint32_t(len));
    return QVX_R_NEXT;
}


int op_SKIP(qvx_ctx* ctx, const qvx_insn* in)
{
    if (ctx->stack)
        ctx->stack->skip_pos = ctx->pos + S(ctx, in);
    return QVX_R_SKIP;
}

// Flow.
int op_JUMP(qvx_ctx* ctx, const qvx_insn* in)
{
    uint32_t t = S(ctx, in);
    if (!target(ctx, t))
        return qvx_rterr(ctx);
    ctx->jump = ctx->fs->insns.get<const qvx_insn>() + t;
    return QVX_R_JUMP;
}

int op_IFTHEN(qvx_ctx* ctx, const qvx_insn* in)
{
    if (!(ctx->flags & QVX_CF_COND))
        return QVX_R_NEXT;
    return op_JUMP(ctx, in);
}

// Runs code at `index` one level deeper, with the run-time error rule of a subprogram.
int subprogram(qvx_ctx* ctx, uint32_t index)
{
    ctx->depth++;
    int rc = qvx_exec_loop(ctx, index);
    core_stats_add(QVX_STAT_INSNS, ctx->executed);
    if (rc != QVX_E_BUDGET && (ctx->cs->flags & QVX_CS_RTERR)) {
        qvx_log_err(ctx, QVX_E_RUNTIME, ctx->pos, "runtime-err");
        if (qvx_filter_passive(ctx->filter)) {
            ctx->cs->flags &= ~QVX_CS_RTERR;
            if (rc < 0)
                rc = 0;
        } else {
            ctx->cs->flags &= ~QVX_CS_RTERR;
            rc = QVX_R_DROP;
        }
    }
    if (rc == QVX_R_BREAK)
        rc = 0;
    ctx->depth--;
    return rc;
}

int op_CALL(qvx_ctx* ctx, const qvx_insn* in)
{
    if (ctx->depth >= QVX_MAX_DEPTH)
        return QVX_E_DEPTH;
    uint32_t t = S(ctx, in);
    if (!target(ctx, t))
        return qvx_rterr(ctx);
    int rc = subprogram(ctx, t);
    if (rc < 0 && ctx->depth == 0 && rc != QVX_E_BUDGET)
        qvx_log_err(ctx, rc, ctx->pos, "op-call");
    return rc;
}

int op_SIGNAL(qvx_ctx* ctx, const qvx_insn* in)
{
    if (ctx->depth >= QVX_MAX_DEPTH)
        return QVX_E_DEPTH;
    const qvx_filter_set* fs = ctx->fs;
    uint32_t s = S(ctx, in);
    if (s >= fs->n_events.get()) {
        core_stats_inc(QVX_STAT_FAULT);
        return QVX_R_NEXT;
    }
    const auto* idx = fs->event_index.get<const qv::be32>();
    const auto* er = fs->event_rules.get<const qvx_pattern_rule>();
    uint32_t n_er = fs->n_event_rules.get();
    const auto* filters = fs->filters.get<const qvx_filter_rec>();
    const auto* first_filter = fs->first_filter.get<const qv::be32>();
    constate* cs = ctx->cs;
    const qvx_pattern_rule* keep_rule = ctx->rule;
    const qvx_filter_rec* keep_filter = ctx->filter;
    uint32_t* keep_area = ctx->area;
    uint32_t i = idx[s].get();
    QVA_TRACE(3, AREA, "signal handler opand %d look at rule %d\n", int(s), int(i));
    int rc = 0;
    for (; i < n_er && er[i].pat_offset.get() == s; ++i) {
        const qvx_pattern_rule& r = er[i];
        uint32_t flags = r.flags.get(), mask = (flags & QVX_RULE_CMASK) >> 12, test = (flags & QVX_RULE_CTEST) >> 8;
        if (mask && (cs->regs[0] & mask) != test)
            break;
        uint32_t t = r.ctype, k = 0;
        while (k < QVX_MAX_TAGS && cs->id.tags[k] && cs->id.tags[k] != t)
            ++k;
        if (k == QVX_MAX_TAGS || cs->id.tags[k] != t || !cs->tag_filter_start[k])
            continue;
        ctx->rule = &r;
        ctx->filter = &filters[first_filter[t].get() + r.filter_seq.get()];
        ctx->area = qvx_filter_area(cs, fs, k, r.filter_seq.get());
        if (!ctx->area) {
            rc = QVX_E_NOMEM;
            break;
        }
        core_stats_inc(QVX_STAT_SIGNAL_RUNS);
        rc = subprogram(ctx, r.code.get());
        QVA_TRACE(3, AREA, "do_signal execblock rule returns status %d\n", rc);
        if (rc)
            break;
    }
    ctx->rule = keep_rule;
    ctx->filter = keep_filter;
    ctx->area = keep_area;
    QVA_TRACE(3, AREA, "signal eval returns %d\n", rc);
    if (rc < 0 && ctx->depth == 0 && rc != QVX_E_BUDGET && rc != QVX_E_DEPTH)
        qvx_log_err(ctx, rc, ctx->pos, "op-signal");
    return rc;
}

// Pending counters.
int op_STARTCOUNT(qvx_ctx* ctx, const qvx_insn* in) { return qvx_startcount(ctx, S(ctx, in)); }
int op_CLRCOUNT(qvx_ctx* ctx, const qvx_insn*) { return qvx_clrcount(ctx); }

// Dynamic rules: one body under construction per context, freed at the end of the run at the latest.
drule* drule_of(qvx_ctx* ctx, const char* who)
{
    auto* d = static_cast<drule*>(ctx->drule);
    if (!d) {
        gf_warn("%s:%d: assertion condition met\n", who, __LINE__);
        gf_panic(0);
    }
    return d;
}

int op_DRULE_ALLOC(qvx_ctx* ctx, const qvx_insn* in)
{
    uint32_t s = S(ctx, in);
    gf_free(ctx->drule); // a second ALLOC replaces the body under construction
    ctx->drule = nullptr;
    auto* d = static_cast<drule*>(gf_zalloc(sizeof(drule)));
    if (!d)
        return QVX_E_NOMEM;
    const qvx_identity& id = ctx->cs->id;
    d->timeout = 60;
    d->protocol = uint16_t(id.proto);
    d->ifmask = 0xFFFFFFFF;
    qv::store_be32(d->src, id.src_ip);
    gf_memset(d->src_mask, 0xFF, sizeof d->src_mask);
    d->sport_hi = 0xFFFF;
    d->vport = s;
    d->flags = (id.reversed & 1) ? uint32_t(DRULE_INCOMING) : 0u; // the glue's incoming flag
    ctx->drule = d;
    QVA_TRACE(3, AREA, "alloc dynamic rule virtual port id %d\n", int(s));
    return QVX_R_NEXT;
}

#define DRULE_SET(name, stmt)                                                                           \
    int op_##name(qvx_ctx* ctx, const qvx_insn* in)                                                     \
    {                                                                                                   \
        drule* d = drule_of(ctx, "op_" #name);                                                     \
        uint32_t s = S(ctx, in);                                                                        \
        if (d) {                                                                                        \
            stmt;                                                                                       \
        }                                                                                               \
        return QVX_R_NEXT;                                                                              \
    }
DRULE_SET(DRULE_SOURCE_IP, qv::store_be32(d->src, s))
DRULE_SET(DRULE_SOURCE_IP_MASK, qv::store_be32(d->src_mask, s))
DRULE_SET(DRULE_DEST_IP, qv::store_be32(d->dst, s))
DRULE_SET(DRULE_DEST_IP_MASK, qv::store_be32(d->dst_mask, s))
DRULE_SET(DRULE_SOURCE_PORTS, d->sport_lo = uint16_t(s); d->sport_hi = s & 0xFFFF ? uint16_t(s) : 0xFFFF)
DRULE_SET(DRULE_DEST_PORTS, d->dport_lo = d->dport_hi = uint16_t(s))
DRULE_SET(DRULE_PROTO, d->protocol = uint16_t(s))
DRULE_SET(DRULE_TIMEOUT, d->timeout = s)
DRULE_SET(DRULE_INCOMING, d->flags = (d->flags & ~DRULE_INCOMING) | (s & 1 ? uint32_t(DRULE_INCOMING) : 0u))
#undef DRULE_SET

int op_DRULE_ADD(qvx_ctx* ctx, const qvx_insn* in)
{
    auto* d = static_cast<drule*>(ctx->drule);
    if (!d)
        return qvx_rterr(ctx);
    if (d->vport && qvx_services_g.drule_add && !(ctx->flags & QVX_CF_JUDGE_ONLY))
        qvx_services_g.drule_add(ctx, d);
    gf_free(d);
    ctx->drule = nullptr;
    QVA_TRACE(3, AREA, "added dynamic rule virtual port id %d\n", int(S(ctx, in)));
    return QVX_R_NEXT;
}

// Named tables. Slots 0-7 hold a table (TABLE_FIND) or a cursor entry (TABLE_FIRST, TABLE_NEXT;
// tagged with bit 0); an empty slot used as a table is the root.
constexpr uintptr_t SLOT_ENTRY = 1;

bool slot_ok(qvx_ctx* ctx, uint32_t slot)
{
    if (slot < 8)
        return true;
    qvx_rterr(ctx);
    return false;
}

qvx_table* slot_table(qvx_ctx* ctx, uint32_t slot)
{
    auto v = reinterpret_cast<uintptr_t>(ctx->cs->table_slots[slot]);
    if (!v)
        return qvx_table_top();
    if (v & SLOT_ENTRY)
        return reinterpret_cast<qvx_tentry*>(v & ~SLOT_ENTRY)->sub;
    return reinterpret_cast<qvx_table*>(v);
}

// The key or path text of a table instruction: a string register (mode bit 11) or the string area.
bool table_text(qvx_ctx* ctx, const qvx_insn* in, const uint8_t** text, size_t* len)
{
    if (in->mode.get() & QVX_MODE_REG) {
        uint32_t h = *qvx_reg(ctx, in->operand.get() & 15);
        int n = strop_len(ctx->cs, h);
        if (n <= 0)
            return false;
        *text = strop_str(ctx->cs, h);
        *len = size_t(n);
        return *text != nullptr;
    }
    const char* s = qvx_fs_string(ctx->fs, in->operand.get());
    if (!s || !*s)
        return false;
    *text = reinterpret_cast<const uint8_t*>(s);
    *len = gf_string_length(s, 4096);
    return true;
}

// A value goes to register X with mode bit 10, else nowhere.
void table_deliver(qvx_ctx* ctx, const qvx_insn* in, uint32_t v)
{
    if (!(in->mode.get() & QVX_MODE_REG2))
        return;
    uint32_t x = in->operand2.get();
    if (x > 15) {
        qvx_rterr(ctx);
        return;
    }
    *qvx_reg(ctx, x) = v;
}

int op_TABLE_FIND(qvx_ctx* ctx, const qvx_insn* in)
{
    uint32_t from = D_no(in), to = in->operand2.get();
    if (!slot_ok(ctx, from) || !slot_ok(ctx, to))
        return QVX_R_NEXT;
    const uint8_t* path;
    size_t len;
    if (!table_text(ctx, in, &path, &len))
        return QVX_R_NEXT;
    qvx_table* t = qvx_table_find(slot_table(ctx, from), reinterpret_cast<const char*>(path), len);
    ctx->cs->table_slots[to] = t;
    return QVX_R_NEXT;
}

int op_TABLE_GET(qvx_ctx* ctx, const qvx_insn* in)
{
    uint32_t slot = D_no(in);
    if (!slot_ok(ctx, slot))
        return QVX_R_NEXT;
    const uint8_t* key;
    size_t len;
    uint32_t v;
    if (table_text(ctx, in, &key, &len) && qvx_table_lookup(slot_table(ctx, slot), key, len, &v))
        table_deliver(ctx, in, v);
    return QVX_R_NEXT;
}

int op_TABLE_SET(qvx_ctx* ctx, const qvx_insn* in)
{
    uint32_t slot = D_no(in);
    if (!slot_ok(ctx, slot))
        return QVX_R_NEXT;
    uint32_t x = in->operand2.get();
    if ((in->mode.get() & QVX_MODE_REG2) && x > 15)
        return qvx_rterr(ctx);
    uint32_t v = (in->mode.get() & QVX_MODE_REG2) ? *qvx_reg(ctx, x) : x;
    const uint8_t* key;
    size_t len;
    if (table_text(ctx, in, &key, &len) && !(ctx->flags & QVX_CF_JUDGE_ONLY))
        qvx_table_set_in(slot_table(ctx, slot), key, len, v);
    return QVX_R_NEXT;
}

int table_cursor(qvx_ctx* ctx, const qvx_insn* in, bool first)
{
    uint32_t slot = D_no(in), cur = in->operand.get();
    if (!slot_ok(ctx, slot) || !slot_ok(ctx, cur))
        return QVX_R_NEXT;
    void*& c = ctx->cs->table_slots[cur];
    uint32_t v = 0;
    qvx_tentry* e;
    if (first) {
        qvx_table* t = slot_table(ctx, slot);
        e = t ? qvx_table_first(t, &v) : nullptr;
    } else {
        auto p = reinterpret_cast<uintptr_t>(c);
        if (!(p & SLOT_ENTRY))
            return QVX_R_NEXT; // no cursor in the slot
        e = qvx_table_next(reinterpret_cast<qvx_tentry*>(p & ~SLOT_ENTRY), &v);
    }
    c = e ? reinterpret_cast<void*>(reinterpret_cast<uintptr_t>(e) | SLOT_ENTRY) : nullptr;
    if (!e) {
        ctx->flags |= QVX_CF_COND;
        return QVX_R_NEXT;
    }
    table_deliver(ctx, in, v);
    ctx->flags &= ~QVX_CF_COND;
    return QVX_R_NEXT;
}
int op_TABLE_FIRST(qvx_ctx* ctx, const qvx_insn* in) { return table_cursor(ctx, in, true); }
int op_TABLE_NEXT(qvx_ctx* ctx, const qvx_insn* in) { return table_cursor(ctx, in, false); }

// Modules.
int op_MODINSERT(qvx_ctx* ctx, const qvx_insn* in)
{
    qvx_modinsertX(ctx, D_no(in), int32_t(S(ctx, in)), in->operand2.get());
    return QVX_R_NEXT;
}

int op_MODREMOVE(qvx_ctx* ctx, const qvx_insn* in)
{
    qvx_modremove(ctx, int32_t(S(ctx, in)));
    return QVX_R_NEXT;
}

int op_MODSCOPE(qvx_ctx* ctx, const qvx_insn* in)
{
    int32_t s = int32_t(S(ctx, in));
    qvx_mod* m = ctx->cur;
    for (int32_t i = s; i != 0 && m; i += s < 0 ? 1 : -1)
        m = s < 0 ? m->down : m->up;
    if (!m || !m->up)
        return -1;
    ctx->cur = m;
    return QVX_R_NEXT;
}

// Lexer starts.
int op_LEX(qvx_ctx* ctx, const qvx_insn* in)
{
    if (ctx->cur && ctx->cur->kind == QVX_MK_LEX)
        qvx_lex_start(ctx->cur, S(ctx, in));
    return QVX_R_NEXT;
}

int op_LEXREGION(qvx_ctx* ctx, const qvx_insn* in)
{
    if (qvx_modinsert(ctx, QVX_MK_LEX, 1) == 0 && ctx->cur->up && ctx->cur->up->kind == QVX_MK_LEX)
        qvx_lex_start(ctx->cur->up, S(ctx, in));
    return QVX_R_NEXT;
}

// The lexer over a copy of the packet's IP or transport header, once; its errors are logged only.
int op_PACKET_HEADER_LEX(qvx_ctx* ctx, const qvx_insn* in)
{
    core_pkt* cp = ctx->pkt;
    if (!cp || !ctx->cs)
        return QVX_R_NEXT;
    const uint8_t* hdr;
    uint32_t len;
    if ((in->op.get() & 0xFF) == QVX_OP_PACKET_IP_HEADER_LEX) {
        hdr = cp->__cache.net.bytes;
        len = cp->__parsed.net_hdr_len;
        if (len > sizeof cp->__cache.net.bytes)
            len = sizeof cp->__cache.net.bytes;
    } else {
        hdr = cp->__cache.trans.ip_transport;
        len = cp->__parsed.trans_hdr_len;
        if (len > sizeof cp->__cache.trans.ip_transport)
            len = sizeof cp->__cache.trans.ip_transport;
    }
    qvx_lex_buffer(ctx, S(ctx, in), hdr, len);
    return QVX_R_NEXT;
}

int op_OFFSET(qvx_ctx* ctx, const qvx_insn* in)
{
    uint32_t p = ctx->pos + S(ctx, in);
    qvx_mod* m = ctx->cur;
    if (m && int32_t(p - m->begin) >= 0 && int32_t(p - m->end) < 0)
        ctx->pos = p;
    else
        QVA_TRACE(3, AREA, "ignored attempt to adjust pos outside buffer");
    return QVX_R_NEXT;
}

// Strings.
int op_STRALLOC(qvx_ctx* ctx, const qvx_insn* in)
{
    D(ctx, in) = uint32_t(strop_alloc(ctx->cs));
    return QVX_R_NEXT;
}
int op_STRFREE(qvx_ctx* ctx, const qvx_insn* in)
{
    if (strop_free(ctx->cs, D(ctx, in)))
        ctx->cs->flags |= QVX_CS_RTERR;
    return QVX_R_NEXT;
}
int op_STRCAT(qvx_ctx* ctx, const qvx_insn* in)
{
    strop_cat(ctx->cs, D(ctx, in), S(ctx, in));
    return QVX_R_NEXT;
}
int op_STRLOAD(qvx_ctx* ctx, const qvx_insn* in)
{
    uint32_t off = S(ctx, in), n = ctx->fs->strings_len.get();
    const uint8_t* a = ctx->fs->strings.get<const uint8_t>();
    if (off >= n || uint64_t(off) + 1 + a[off] > n)
        return qvx_rterr(ctx);
    strop_load(ctx->cs, D(ctx, in), a + off + 1, a[off]);
    return QVX_R_NEXT;
}
int op_STRTOD(qvx_ctx* ctx, const qvx_insn* in)
{
    uint32_t& d = D(ctx, in);
    d = uint32_t(strop_tod(ctx->cs, d));
    return QVX_R_NEXT;
}
int op_STRTOX(qvx_ctx* ctx, const qvx_insn* in)
{
    uint32_t& d = D(ctx, in);
    d = uint32_t(strop_tox(ctx->cs, d));
    return QVX_R_NEXT;
}
int op_STRFMTX(qvx_ctx* ctx, const qvx_insn* in)
{
    strop_fmtx(ctx->cs, D(ctx, in), S(ctx, in));
    return QVX_R_NEXT;
}
int op_STRFMTD(qvx_ctx* ctx, const qvx_insn* in)
{
    strop_fmtd(ctx->cs, D(ctx, in), int32_t(S(ctx, in)));
    return QVX_R_NEXT;
}
int op_STRGET(qvx_ctx* ctx, const qvx_insn* in)
{
    uint32_t& d = D(ctx, in);
    d = uint32_t(strop_get(ctx->cs, d, int32_t(S(ctx, in))));
    return QVX_R_NEXT;
}
int op_STRSET(qvx_ctx* ctx, const qvx_insn* in)
{
    uint32_t s = S(ctx, in);
    strop_set(ctx->cs, D(ctx, in), int32_t(s >> 8), uint8_t(s & 255));
    return QVX_R_NEXT;
}
int op_STRLEN(qvx_ctx* ctx, const qvx_insn* in)
{
    uint32_t s = S(ctx, in);
    D(ctx, in) = uint32_t(strop_len(ctx->cs, s));
    return QVX_R_NEXT;
}
int op_STRTRUNK(qvx_ctx* ctx, const qvx_insn* in)
{
    strop_trunk(ctx->cs, D(ctx, in), int32_t(S(ctx, in)));
    return QVX_R_NEXT;
}
int op_STRSUBSTR(qvx_ctx* ctx, const qvx_insn* in)
{
    uint32_t s = S(ctx, in);
    strop_substr(ctx->cs, D(ctx, in), int32_t(s >> 8), int32_t(s & 255));
    return QVX_R_NEXT;
}

// Connection and packet values.
#define IDVAL(name, expr)                                                                               \
    int op_##name(qvx_ctx* ctx, const qvx_insn* in)                                                     \
    {                                                                                                   \
        D(ctx, in) = (expr);                                                                            \
        return QVX_R_NEXT;                                                                              \
    }
IDVAL(SOURCE_PORT, ctx->cs->id.src_port)
IDVAL(DEST_PORT, ctx->cs->id.dst_port)
IDVAL(SOURCE_IP, ctx->cs->id.src_ip)
IDVAL(DEST_IP, ctx->cs->id.dst_ip)
IDVAL(CONN_PROTO, ctx->cs->id.proto)
IDVAL(PACKET_IP_PROTO, ctx->pkt && ctx->pkt->__parsed.trans_hdr_len ? ctx->pkt->__parsed.ip_proto : 256u)
IDVAL(PACKET_INTERFACE, uint32_t(ctx->ifnum))
IDVAL(PACKET_IP_HEADER_LEN, ctx->pkt ? ctx->pkt->__parsed.net_hdr_len : 0u)
IDVAL(PACKET_TRANSPORT_HEADER_LEN, ctx->pkt ? ctx->pkt->__parsed.trans_hdr_len : 0u)
IDVAL(PACKET_TRANSPORT_DATA_LEN, ctx->pkt ? ctx->pkt->__parsed.payload_len : 0u)
#undef IDVAL

int op_PACKET_DEBUG(qvx_ctx* ctx, const qvx_insn* in)
{
    if (ctx->pkt) {
        if (S(ctx, in) & 1)
            ctx->pkt->log_flags |= 1ull << 54;
        else
            ctx->pkt->log_flags &= ~(1ull << 54);
    }
    return QVX_R_NEXT;
}

// Debugging.
int op_DEBUG(qvx_ctx* ctx, const qvx_insn* in)
{
    if (S(ctx, in))
        ctx->cs->flags |= QVX_CS_DEBUG;
    else
        ctx->cs->flags &= ~QVX_CS_DEBUG;
    return QVX_R_NEXT;
}

int op_DUMP(qvx_ctx* ctx, const qvx_insn* in)
{
    if (!(ctx->cs->flags & QVX_CS_DEBUG))
        return QVX_R_NEXT;
    const char* name = note_at(ctx, S(ctx, in));
    if (!name)
        return qvx_rterr(ctx);
    qvx_dbgdump(ctx, 0, name);
    return QVX_R_NEXT;
}

// Logic stack in the upper half of the flags word.
uint32_t lstack(qvx_ctx* ctx) { return uint32_t(ctx->flags >> 32); }
void set_lstack(qvx_ctx* ctx, uint32_t v) { ctx->flags = (ctx->flags & 0xFFFFFFFFull) | uint64_t(v) << 32; }
void set_cond(qvx_ctx* ctx, bool c) { ctx->flags = c ? ctx->flags | QVX_CF_COND : ctx->flags & ~QVX_CF_COND; }

int op_LOR(qvx_ctx* ctx, const qvx_insn*)
{
    uint32_t s = lstack(ctx), r = (s | s >> 1) & 1;
    set_lstack(ctx, (s >> 2 & ~1u) | r);
    return QVX_R_NEXT;
}
int op_LAND(qvx_ctx* ctx, const qvx_insn*)
{
    uint32_t s = lstack(ctx), r = (s & s >> 1) & 1;
    set_lstack(ctx, (s >> 2 & ~1u) | r);
    set_cond(ctx, r);
    return QVX_R_NEXT;
}
int op_LNOT(qvx_ctx* ctx, const qvx_insn*)
{
    uint32_t s = lstack(ctx), top = s & 1;
    set_cond(ctx, !top);
    set_lstack(ctx, s ^ 1);
    return QVX_R_NEXT;
}

struct op_row {
    uint16_t op;
    qvx_opfn fn;
};

const op_row opinit_tab[] = {
    {0, op_NOP}, {1, op_BREAK}, {2, op_EQ}, {3, op_MASK}, {4, op_AND}, {5, op_GT}, {6, op_LT}, {7, op_UGT},
    {8, op_ULT}, {9, op_MGT}, {10, op_MLT}, {11, op_ADD}, {12, op_XOR}, {13, op_SUB}, {14, op_OR}, {15, op_MUL},
    {16, op_DIV}, {17, op_MOD}, {18, op_SHIFTL}, {19, op_SHIFTR}, {21, op_LOADIMM}, {22, op_LOADIMMH},
    {23, op_LOAD1}, {24, op_LOAD2BE}, {25, op_LOAD2LE}, {26, op_LOAD4BE}, {27, op_LOAD4LE},
    {28, op_LOADSTOREVAR}, {29, op_LOADSTOREVAR}, {30, op_GLOADVAR}, {31, op_GSTOREVAR}, {32, op_GADD},
    {33, op_PGSET}, {34, op_PGCLR}, {35, op_PGTEST}, {36, op_PGRESET}, {37, op_PGCMPEQ}, {38, op_PGCMPEQNODUP},
    {42, op_edop}, {43, op_edop}, {44, op_edop}, {45, op_edop}, {46, op_EDCOPY}, {49, op_STARTCOUNT},
    {50, op_CLRCOUNT}, {51, op_DROP}, {52, op_DROPQ}, {53, op_SETDROP}, {54, op_CLRDROP}, {55, op_LOG},
    {56, op_LOGR}, {57, op_OPEN}, {58, op_CLOSE}, {59, op_CANCEL}, {60, op_FLUSH}, {61, op_IFOPEN},
    {62, op_SKIP}, {63, op_CALL}, {64, op_JUMP}, {65, op_IFTHEN}, {67, op_LEX}, {68, op_LEXREGION},
    {70, op_MODINSERT}, {71, op_MODREMOVE}, {72, op_MODSCOPE}, {73, op_STRALLOC}, {74, op_STRFREE},
    {75, op_STRCAT}, {76, op_STRLOAD}, {77, op_STRTOD}, {78, op_STRTOX}, {79, op_STRFMTX}, {80, op_STRFMTD},
    {81, op_STRGET}, {82, op_STRSET}, {83, op_STRLEN}, {84, op_STRTRUNK}, {85, op_STRSUBSTR},
    {86, op_DRULE_ALLOC}, {87, op_DRULE_SOURCE_IP}, {88, op_DRULE_SOURCE_IP_MASK}, {89, op_DRULE_DEST_IP},
    {90, op_DRULE_DEST_IP_MASK}, {91, op_DRULE_SOURCE_PORTS}, {92, op_DRULE_DEST_PORTS}, {93, op_DRULE_PROTO},
    {94, op_DRULE_TIMEOUT}, {95, op_DRULE_INCOMING}, {96, op_DRULE_ADD},
    {97, op_SOURCE_PORT}, {98, op_DEST_PORT}, {99, op_SOURCE_IP}, {100, op_DEST_IP}, {101, op_CONN_PROTO},
    {102, op_PACKET_IP_PROTO}, {103, op_PACKET_INTERFACE}, {104, op_PACKET_IP_HEADER_LEN},
    {105, op_PACKET_TRANSPORT_HEADER_LEN}, {106, op_PACKET_TRANSPORT_DATA_LEN}, {107, op_PACKET_HEADER_LEX},
    {108, op_PACKET_HEADER_LEX}, {109, op_PACKET_DEBUG}, {110, op_SIGNAL}, {111, op_DEBUG}, {112, op_DUMP},
    {113, op_OFFSET}, {114, op_TABLE_GET}, {115, op_TABLE_SET}, {116, op_TABLE_FIND}, {117, op_TABLE_FIRST},
    {118, op_TABLE_NEXT},
    {119, op_NOP}, {120, op_LOR}, {121, op_LAND}, {122, op_LNOT},
    {130, op_EQ_not}, {131, op_MASK_not}, {133, op_GT_not}, {134, op_LT_not}, {135, op_UGT_not},
    {136, op_ULT_not}, {137, op_MGT_not}, {138, op_MLT_not}, {163, op_PGTEST_not}, {165, op_PGCMPEQ_not},
    {166, op_PGCMPEQNODUP_not}, {189, op_IFOPEN_not},
};
static_assert(sizeof opinit_tab / sizeof opinit_tab[0] == QVX_NOPS);

// An opcode without a row: the image check refuses it, so reaching one means a damaged image.
int op_invalid(qvx_ctx* ctx, const qvx_insn*) { return qvx_rterr(ctx); }

qvx_opfn g_reg[QVX_NOPTAB];
qvx_opfn g_dbg[QVX_NOPTAB];

int op_dbg_audit(qvx_ctx* ctx, const qvx_insn* in) { return g_reg[in->op.get() & 0xFF](ctx, in); }

int op_dbg_dump(qvx_ctx* ctx, const qvx_insn* in)
{
    int rc = op_dbg_audit(ctx, in);
    const char* name = qvx_opnames[in->op.get() & 0xFF];
    qvx_dbgdump(ctx, 0, name ? name : "?");
    return rc;
}

} // namespace

qvx_opfn const* qvx_optab_test;
const char* qvx_opnames[QVX_NOPTAB];

int qvx_op_init()
{
    for (unsigned i = 0; i < QVX_NOPTAB; ++i) {
        g_reg[i] = op_invalid;
        g_dbg[i] = op_invalid;
        qvx_opnames[i] = nullptr;
    }
    for (const op_row& r : opinit_tab) {
        GF_ASSERT(g_reg[r.op] == op_invalid);
        g_reg[r.op] = r.fn;
        g_dbg[r.op] = op_dbg_audit;
        qvx_opnames[r.op] = qvx_op_name(r.op);
    }
    g_dbg[QVX_OP_DROP] = g_dbg[QVX_OP_DROPQ] = g_dbg[QVX_OP_SETDROP] = op_dbg_dump;
    return 0;
}

qvx_opfn const* qvx_optab_of(const qvx_filter_set* fs)
{
    if (qvx_optab_test)
        return qvx_optab_test;
    return qvx_optab_is_regular(fs) ? g_reg : g_dbg;
}

bool qvx_op_debug_active(const qvx_filter_set* fs) { return qvx_optab_of(fs) == g_dbg; }

// Execution of rule programs: the dispatch loop with its budget, the per-filter state rebuild and the
// init programs, the chunk entry, the push path through a stack of modules, the output list, and
// the evaluation of a context program for one packet.
#include "common/qva_ioctl.h"
#include "compiler/cfg/records_atomic.h"
#include "driver/core/core_hooks.h"
#include "driver/qvx/qvx_accel.h"
#include "driver/core/qva_dispatch.h"
#include "driver/platform/gf_errors.h"
#include "driver/core/core_pkt.h"
#include "driver/core/core_stats.h"
#include "driver/core/core_trace.h"
#include "driver/platform/gf_lock.h"
#include "driver/platform/gf_mem.h"
#include "driver/platform/gf_time.h"
#include "driver/qvx/qvx.h"
#include "driver/qvx/qvx_table.h"
#include "driver/qvx/qvx_uri.h"

qvx_services qvx_services_g;

namespace {

constexpr const char* AREA = "net.qvx";

void trace_insn(qvx_ctx* ctx, const qvx_insn* in, uint32_t index)
{
    uint16_t op = in->op.get(), mode = in->mode.get();
    uint32_t d = mode >> QVX_MODE_DST_SHIFT, a = in->operand.get();
    const char* name = qvx_opnames[op & 0xFF & ~0x80u];
    const char* neg = (op & 0x80) ? "!" : " ";
    uint32_t dv = *qvx_reg(ctx, d);
    if (mode & QVX_MODE_REG)
        QVA_TRACE(3, AREA, "[%d] exec op@%d %s%s r%d[0x%04x] r%d[0x%04x]\n", int(ctx->pos), int(index), neg,
                  name ? name : "?", int(d), dv, int(a & 15), *qvx_reg(ctx, a & 15));
    else
        QVA_TRACE(3, AREA, "[%d] exec op@%d %s%s r%d[0x%04x] 0x%04x\n", int(ctx->pos), int(index), neg,
                  name ? name : "?", int(d), dv, a);
}

// Connection-variable counts per connection type, computed once per filter set and generation.
struct var_cache_entry {
    const qvx_filter_set* fs;
    uint32_t gen;
    uint16_t nvars[QVX_NCTYPE_SLOTS];
};
var_cache_entry g_var_cache[4];
uint32_t g_var_next;
gf_spinlock g_var_lock;
bool g_var_lock_ready;

void var_count(const qvx_filter_set* fs, uint16_t* nvars)
{
    gf_memset(nvars, 0, sizeof(uint16_t) * QVX_NCTYPE_SLOTS);
    const auto* in = fs->insns.get<const qvx_insn>();
    for (uint32_t i = 0, n = fs->n_insns.get(); in && i < n; ++i) {
        uint16_t op = in[i].op.get();
        if ((op != QVX_OP_LOADVAR && op != QVX_OP_STOREVAR) || (in[i].mode.get() & QVX_MODE_REG))
            continue;
        uint32_t a = in[i].operand.get(), t = a >> 16, v = (a & 0xFFFF) + 1;
        if (t < QVX_NCTYPE_SLOTS && v > nvars[t])
            nvars[t] = uint16_t(v);
    }
}

// Failure of a rebuild: no per-filter state, the generation cleared so the next chunk tries again.
int rebuild_fail(qvx_ctx* ctx, int err, const char* name)
{
    // Logged first: the debug dump reads the filter's registers, which the release frees.
    int rc = qvx_log_err(ctx, err, ctx->pos, name);
    constate* cs = ctx->cs;
    qvx_free_state(cs);
    cs->generation = 0;
    ctx->area = nullptr;
    ctx->filter = nullptr;
    return rc;
}

int run_init(qvx_ctx* ctx, qvx_stack* st, uint32_t index, const char* name)
{
    ctx->stack = st;
    ctx->cur = &st->top;
    ctx->pos = 0;
    qvx_budget_reset(ctx);
    int rc = qvx_run_program(ctx, index);
    if (rc != 0 && rc != QVX_R_BREAK)
        return rebuild_fail(ctx, QVX_E_NOMEM, name);
    return 0;
}

int rebuild(qvx_ctx* ctx)
{
    constate* cs = ctx->cs;
    const qvx_filter_set* fs = ctx->fs;
    uint32_t n_ids = fs->n_ids.get();
    const auto* filter_count = fs->filter_count.get<const qv::be32>();
    uint32_t areas = 1, counters = 0;
    gf_memset(cs->tag_filter_start, 0, sizeof cs->tag_filter_start);
    gf_memset(cs->tag_counter_start, 0, sizeof cs->tag_counter_start);
    gf_memset(cs->tag_counter_count, 0, sizeof cs->tag_counter_count);
    for (uint32_t i = 0; i < QVX_MAX_TAGS; ++i) {
        uint32_t t = cs->id.tags[i];
        if (t == 0 || t >= n_ids)
            break;
        uint32_t nv = qvx_ctype_vars(fs, t);
        cs->tag_filter_start[i] = uint16_t(areas);
        cs->tag_counter_start[i] = uint16_t(counters);
        cs->tag_counter_count[i] = uint16_t(nv);
        areas += filter_count ? filter_count[t].get() : 0;
        counters += nv;
    }
    if (cs->generation || cs->areas)
        qvx_constate_cleanup(cs);
    qvx_free_state(cs);
    // Area 0 and the counters now; a filter's area when the filter first needs it.
    size_t common = size_t(QVX_AREA_BYTES) + size_t(counters) * 4;
    if (auto* block = static_cast<uint8_t*>(gf_zalloc(common))) {
        cs->areas = reinterpret_cast<uint32_t*>(block);
        cs->counters = counters ? reinterpret_cast<uint32_t*>(block + QVX_AREA_BYTES) : nullptr;
    } else {
        cs->flags |= QVX_CS_SPLIT;
        cs->areas = static_cast<uint32_t*>(gf_zalloc(QVX_AREA_BYTES));
        cs->counters = counters ? static_cast<uint32_t*>(gf_zalloc(size_t(counters) * 4)) : nullptr;
        if (!cs->areas || (counters && !cs->counters))
            return rebuild_fail(ctx, QVX_E_NOMEM, "fs-alloc");
    }
    cs->n_areas = areas;
    cs->n_counters = counters;
    const auto* filters = fs->filters.get<const qvx_filter_rec>();
    cs->generation = fs->magic.get();
    qvx_stack_reset(&cs->fwd);
    qvx_stack_reset(&cs->bwd);

    const auto* rules = fs->ctype_rules.get<const qvx_ctype_rule>();
    uint32_t n_rules = fs->n_ctype_rules.get();
    qvx_stack* keep_stack = ctx->stack;
    ctx->filter = filters;
    ctx->area = cs->areas;
    for (uint32_t i = 0; i < QVX_MAX_TAGS && cs->tag_filter_start[i]; ++i) {
        uint32_t t = cs->id.tags[i], r = fs->ctype_first_rule[t].get();
        if (r >= n_rules || rules[r].ctype.get() != t)
            continue;
        if (uint32_t f = rules[r].fwd_init.get())
            if (int rc = run_init(ctx, &cs->fwd, f, "fwd-init"))
                return rc;
        if (uint32_t b = rules[r].bwd_init.get())
            if (int rc = run_init(ctx, &cs->bwd, b, "bwd-init"))
                return rc;
    }
    if (fs->n_filters.get() > 1) {
        qvx_stack* st[2] = {&cs->fwd, &cs->bwd};
        for (int k = 0; k < 2; ++k) {
            if (st[k]->bottom != &st[k]->top)
                continue;
            ctx->stack = st[k];
            ctx->cur = &st[k]->top;
            if (qvx_modinsert(ctx, QVX_MK_SCAN, 0))
                return rebuild_fail(ctx, QVX_E_NOMEM, k ? "bwd-definit" : "fwd-definit");
        }
    }
    ctx->stack = keep_stack;
    ctx->pos = 0;
    return 0;
}

void resume_push(qvx_ctx* ctx, qvx_mod* m)
{
    if (m->flags & QVX_MOD_RESUMING)
        return;
    m->flags |= QVX_MOD_RESUMING;
    m->resume_next = ctx->resume;
    ctx->resume = m;
}

qvx_mod* resume_pop(qvx_ctx* ctx)
{
    qvx_mod* m = ctx->resume;
    if (m) {
        ctx->resume = m->resume_next;
        m->resume_next = nullptr;
        m->flags &= ~QVX_MOD_RESUMING;
    }
    return m;
}

} // namespace

uint32_t qvx_ctype_vars(const qvx_filter_set* fs, uint32_t t)
{
    if (t >= QVX_NCTYPE_SLOTS)
        return 0;
    uint32_t gen = fs->magic.get();
    if (!g_var_lock_ready) {
        gf_spinlock_init(&g_var_lock, 0);
        g_var_lock_ready = true;
    }
    gf_spin_lock(&g_var_lock);
    for (auto& e : g_var_cache)
        if (e.fs == fs && e.gen == gen) {
            uint32_t n = e.nvars[t];
            gf_spin_unlock(&g_var_lock);
            return n;
        }
    var_cache_entry& e = g_var_cache[g_var_next++ % 4];
    e.fs = fs;
    e.gen = gen;
    var_count(fs, e.nvars);
    uint32_t n = e.nvars[t];
    gf_spin_unlock(&g_var_lock);
    return n;
}

const char* qvx_fs_string_search(const qvx_filter_set* fs, uint32_t off)
{
    const char* a = fs ? fs->strings.get<const char>() : nullptr;
    uint32_t n = fs ? fs->strings_len.get() : 0;
    if (!a || off >= n)
        return nullptr;
    // A short note is found ended before a search through the rest.
    if (a[n - 1] == 0)
        return a + off;
    for (uint32_t k = off; k < n && k < off + 16; ++k)
        if (a[k] == 0)
            return a + off;
    return n - off > 16 && gf_memchr(a + off + 16, 0, n - off - 16) ? a + off : nullptr;
}

int qvx_exec_loop(qvx_ctx* ctx, uint32_t index)
{
    const qvx_filter_set* fs = ctx->fs;
    const auto* base = fs->insns.get<const qvx_insn>();
    uint32_t n = fs->n_insns.get();
    if (index >= n)
        return qvx_rterr(ctx);
    const qvx_insn* pc = base + index;
    const qvx_insn* end = base + n;
    const qvx_insn* first = pc;
    const qvx_insn* last = pc;
    bool tracing = qva_trace_level() >= 3 && qva_trace_area_on(AREA);
    qvx_opfn const* optab = qvx_optab_of(fs);
    int rc;
    for (;;) {
        if (ctx->budget == 0) {
            rc = QVX_E_BUDGET;
            break;
        }
        --ctx->budget;
        if (tracing)
            trace_insn(ctx, pc, uint32_t(pc - base));
        ctx->last_op = pc;
        if (pc > last)
            last = pc;
        rc = optab[pc->op.get() & 0xFF](ctx, pc);
        if (rc == QVX_R_NEXT)
            ++pc;
        else if (rc == QVX_R_SKIP1)
            pc += 2;
        else if (rc == QVX_R_JUMP)
            pc = ctx->jump;
        else
            break;
        // A program that runs off its vector ends with a run-time error.
        if (pc >= end) {
            rc = qvx_rterr(ctx);
            break;
        }
    }
    ctx->executed = uint32_t(last - first) + 1;
    return rc;
}

int qvx_run_program(qvx_ctx* ctx, uint32_t index)
{
    int rc;
    if (qvx_run_log_break(ctx, index, &rc))
        return rc;
    return qvx_program_end(ctx, qvx_exec_loop(ctx, index));
}

int qvx_program_end(qvx_ctx* ctx, int rc)
{
    uint32_t executed = ctx->executed;
    // A dynamic rule not added by the end of its run is not added.
    if (ctx->drule) {
        gf_free(ctx->drule);
        ctx->drule = nullptr;
    }
    if (rc == QVX_E_BUDGET) {
        if (!ctx->budget_logged) {
            ctx->budget_logged = 1;
            core_stats_inc(QVX_STAT_BUDGET);
            qvx_log_err(ctx, QVX_E_BUDGET, ctx->pos, "insn-budget");
        }
        ctx->cs->flags &= ~QVX_CS_RTERR;
        return qvx_filter_passive(ctx->filter) ? 0 : QVX_E_BUDGET;
    }
    if (ctx->cs->flags & QVX_CS_RTERR) {
        ctx->cs->flags &= ~QVX_CS_RTERR;
        qvx_log_err(ctx, QVX_E_RUNTIME, ctx->pos, "runtime-err");
        if (!qvx_filter_passive(ctx->filter))
            return QVX_E_RUNTIME;
        rc = rc < 0 ? 0 : rc;
    }
    if (ctx->batch_stats)
        ctx->stat_insns += executed;
    else
        core_stats_add(QVX_STAT_INSNS, executed);
    return rc;
}

int qvx_process(qvx_ctx* ctx, const uint8_t* buf, uint32_t len)
{
    constate* cs = ctx->cs;
    core_stats_add(QVX_STAT_BYTES, len);
    if (!(ctx->flags & QVX_CF_STARTED)) {
        ctx->flags |= QVX_CF_STARTED;
        ctx->pending = {};
        ctx->out_first = {};
        ctx->out_tail = &ctx->out_first;
        ctx->out_total = 0;
    }
    ctx->flags |= QVX_CF_FIRST_PIECE;
    ctx->input = buf;
    ctx->input_len = len;
    if (!ctx->stack)
        ctx->stack = &cs->fwd;
    if (cs->generation != ctx->fs->magic.get() || !cs->areas) {
        if (int rc = rebuild(ctx))
            return rc;
    }
    qvx_stack* st = ctx->stack;
    uint64_t bytes_before = st->bytes;
    ctx->area = cs->areas;
    ctx->filter = ctx->fs->filters.get<const qvx_filter_rec>();
    ctx->pos = 0;
    cs->regs[1] = ctx->time;
    cs->regs[2] += 1;
    qvx_mod* bottom = st->bottom;
    bottom->pending = buf;
    bottom->pending_len = len;
    ctx->cur = bottom;
    ctx->resume = nullptr;
    int rc = qvx_push_sync(ctx);
    if (rc == 0) {
        if (ctx->pending.action) {
            const qvx_pending_action& p = ctx->pending;
            qvx_log_action_chk(ctx, p.action, p.filter, p.pos, p.note, p.note_len);
            if (!ctx->detect_only && !qvx_filter_passive(p.filter))
                rc = QVX_R_DROP;
        }
        if (rc == 0) {
            st->bytes = bytes_before + len;
            return 0;
        }
    }
    if (st->tagbuf) {
        qvx_tagbuf_free(st->tagbuf);
        st->tagbuf = nullptr;
        st->tagbuf_len = 0;
    }
    return rc;
}

int qvx_push_sync(qvx_ctx* ctx)
{
    qvx_mod* m = ctx->cur;
    for (;;) {
        if (!m) {
            m = resume_pop(ctx);
            if (!m)
                return 0;
        }
        ctx->cur = m;
        if (m->pending_len == 0) {
            m->pending = nullptr;
            m = nullptr;
            continue;
        }
        if (m->flags & QVX_MOD_PASSOVER) {
            m = m->up;
            continue;
        }
        uint32_t len = m->pending_len;
        m->begin = m->end;
        m->end += len;
        QVA_TRACE(2, AREA, "pushup[%s@%d] pos=%d-%d #%d: ", qvx_mod_name(m->kind), int(m->stackpos), int(m->begin),
                  int(m->end), int(len));
        if (int rc = m->process(ctx, m->pending, len, m))
            return rc;
        if (!(m->flags & QVX_MOD_RESUMING)) {
            m->pending = nullptr;
            m->pending_len = 0;
        }
        m = m->up;
    }
}

int qvx_pushup(qvx_ctx* ctx, const uint8_t* data, uint32_t len)
{
    if (len == 0)
        return 0;
    qvx_mod* cur = ctx->cur;
    qvx_mod* up = cur ? cur->up : nullptr;
    if (!up)
        return 0;
    if (cur->flags & QVX_MOD_TAGBUF)
        return push_tobuf(ctx, data, len);
    qvx_mod* resume = ctx->resume;
    up->pending = data;
    up->pending_len = len;
    ctx->resume = nullptr;
    ctx->cur = up;
    int rc = qvx_push_sync(ctx);
    ctx->cur = cur;
    ctx->resume = resume;
    up->pending = nullptr;
    up->pending_len = 0;
    return rc;
}

int qvx_pushup_async(qvx_ctx* ctx, const uint8_t* data, uint32_t len)
{
    qvx_mod* cur = ctx->cur;
    if (!cur || (cur->flags & QVX_MOD_PASSOVER))
        return 0;
    if (cur->flags & QVX_MOD_TAGBUF)
        return push_tobuf(ctx, data, len);
    qvx_mod* up = cur->up;
    if (!up || up->pending_len) {
        core_stats_inc(QVX_STAT_FAULT);
        return 0;
    }
    up->pending = data;
    up->pending_len = len;
    return 0;
}

int qvx_pushup_more(qvx_ctx* ctx, const uint8_t* data, uint32_t len)
{
    qvx_mod* cur = ctx->cur;
    resume_push(ctx, cur);
    cur->pending += len;
    cur->pending_len -= len;
    return qvx_pushup_async(ctx, data, len);
}

int push_tobuf(qvx_ctx* ctx, const uint8_t* data, uint32_t len)
{
    qvx_stack* st = ctx->stack;
    QVA_TRACE(2, AREA, "pushtobuf[%d/%d]:", int(st->tagbuf_len), int(len));
    if (!st->tagbuf) {
        st->tagbuf = qvx_tagbuf_alloc(ctx);
        if (!st->tagbuf) {
            if (ctx->cur)
                ctx->cur->flags &= ~QVX_MOD_TAGBUF;
            return qvx_log_err(ctx, QVX_E_NOMEM, ctx->pos, "tagbuf-alloc");
        }
        st->tagbuf_len = 0;
    }
    if (uint64_t(st->tagbuf_len) + len > QVX_TAGBUF_MAX)
        return qvx_log_err(ctx, QVX_E_TAGBUF_FULL, ctx->pos, "tagbuf-full");
    gf_memmove(st->tagbuf + st->tagbuf_len, data, len);
    st->tagbuf_len += len;
    return 0;
}

int qvx_fntop(qvx_ctx* ctx, const uint8_t* data, uint32_t len, qvx_mod* m)
{
    QVA_TRACE(2, AREA, "pushdown[%d@%d]:", int(len), int(m ? m->stackpos : 0));
    if (len == 0)
        return 0;
    ctx->out_total += len;
    qvx_outpiece* tail = ctx->out_tail;
    if (tail->len && tail->data + tail->len == data) {
        tail->len += len;
        return 0;
    }
    if (data != ctx->input || !(ctx->flags & QVX_CF_FIRST_PIECE))
        ctx->modified = 1;
    ctx->flags &= ~QVX_CF_FIRST_PIECE;
    if (tail->len == 0 && tail == &ctx->out_first) {
        tail->data = data;
        tail->len = len;
        return 0;
    }
    auto* p = static_cast<qvx_outpiece*>(gf_alloc(sizeof(qvx_outpiece)));
    if (!p)
        return qvx_log_err(ctx, QVX_E_NOMEM, ctx->pos, "outbuf-alloc");
    p->next = nullptr;
    p->data = data;
    p->len = len;
    tail->next = p;
    ctx->out_tail = p;
    return 0;
}

int qvx_context_reval(const qvx_filter_set* fs, qvx_context_rec* rec, constate* given, core_pkt* cp)
{
    qvx_ctx ctx = {};
    ctx.fs = fs;
    ctx.time = cp ? cp->ts.sec : 0;
    ctx.ifnum = cp && cp->gfdev ? int32_t(cp->gfdev->id) : -1;
    ctx.tz = gf_tz_adjust();
    ctx.pkt = cp;
    ctx.cfg = cp ? cp->conf : nullptr;
    ctx.scan = qvx_pkt_scan(cp);
    ctx.detect_only = cp && cp->conf ? int(core_setting(cp->conf, QVA_SET_TAPMODE) != 0) : 0;
    if (cp && cp->__parsed.net_hdr_type == 0x0800) {
        const uint8_t* ip = cp->__cache.net.ipv4_hdr;
        ctx.src_ip = qv::load_be32(ip + 12);
        ctx.dst_ip = qv::load_be32(ip + 16);
        ctx.proto = ip[9];
        if ((cp->__parsed.trans_hdr_type == 6 || cp->__parsed.trans_hdr_type == 17) && cp->__parsed.trans_hdr_len >= 4) {
            ctx.src_port = qv::load_be16(cp->__cache.trans.ip_transport);
            ctx.dst_port = qv::load_be16(cp->__cache.trans.ip_transport + 2);
        }
    } else if (cp) {
        QVA_TRACE(3, AREA, "Wouldn't it be nice if we did IPv6!");
    }
    ctx.dir = cp ? (~cp->flags & 1) : 0;
    constate* cs = given;
    if (!cs) {
        cs = qvx_constate_alloc(nullptr);
        if (!cs)
            return 0;
    }
    ctx.cs = cs;
    ctx.stack = ctx.dir ? &cs->fwd : &cs->bwd;
    int value = 0;
    int rc = qvx_process(&ctx, nullptr, 0);
    uint32_t code = rec->code.get();
    if (rc == 0 && cs->areas) {
        ctx.area = cs->areas;
        ctx.filter = fs->filters.get<const qvx_filter_rec>();
        ctx.cur = ctx.stack->bottom;
        qvx_budget_reset(&ctx);
        ctx.area[QVX_AW_R0 + 3] = 0;
        if (code)
            qvx_run_program(&ctx, code);
        value = ctx.area[QVX_AW_R0 + 3] != 0;
    }
    qvx_docleanup(&ctx);
    if (!given)
        qvx_constate_free(cs);
    return value;
}

int qvx_process_options(qvx_config_header* cfg)
{
    auto* fs = cfg->filter_set.get<const qvx_filter_set>();
    if (!fs)
        return 0;
    // The URI options block: its defaults filled in where the image leaves them (idempotent).
    if (fs->uri_options_len.get() == sizeof(qvx_uri_options)) {
        auto* u = const_cast<qvx_uri_options*>(fs->uri_options.get<const qvx_uri_options>());
        qvx_uri_opts o;
        qvx_uri_set_options(u, &o);
        gf_memmove(u->raw_disallowed, o.raw_bad, 32);
        u->max_pathdepth = uint16_t(o.max_segs);
        u->max_pathlen = uint16_t(o.max_len);
        u->flags = uint16_t(o.flags | QVX_URI_RAW_GIVEN | QVX_URI_CTRL_RAW | QVX_URI_LATIN1_RAW);
    }
    return 0;
}

namespace {

void* scan_build_hook(const qvx_config_header* cfg) { return qvx_accel_build(cfg); }
void scan_release_hook(void* scan) { qvx_accel_free(static_cast<qvx_accel_set*>(scan)); }

int context_reval_hook(const qvx_filter_set* fs, qvx_context_rec* ctx, core_pkt* cp)
{
    return qvx_context_reval(fs, ctx, nullptr, cp);
}

// Ioctl 55: the u32 size of the profile counters, then the counters of each tag while they fit;
// fewer bytes than the size give the number written instead of success.
int profile_write(const qva_ioctl_args* a, const qvx_config_header* cfg)
{
    if (!cfg)
        return GF_ERR_NO_CONFIG;
    if (a->out_len < 4)
        return GF_ERR_NOSPACE;
    uint32_t size = qvx_profile_size(cfg);
    if (int rc = core_copy(a->out, &size, 4, QVA_COPY_TO_USER))
        return rc;
    int n = qvx_profile_write(cfg, static_cast<uint8_t*>(a->out) + 4, a->out_len - 4, QVA_COPY_TO_USER, core_copy);
    if (n < 0)
        return GF_ERR_FAULT;
    *a->produced = 4 + uint32_t(n);
    return uint32_t(n) < size ? n : 0;
}

int profile_ioctl(const qva_ioctl_args* a)
{
    core_config_hold hold;
    int rc = profile_write(a, core_pkt_config_take(a->dom, &hold));
    core_pkt_config_drop(&hold);
    return rc;
}

} // namespace

int qvx_init()
{
    if (!g_var_lock_ready) {
        gf_spinlock_init(&g_var_lock, 0);
        g_var_lock_ready = true;
    }
    qvx_match_init();
    b64_init();
    qvx_uri_init();
    int rc = qvx_op_init();
    if (rc)
        return rc;
    qvx_table_init();
    core_hooks_g.process_options = qvx_process_options;
    core_hooks_g.scan_build = scan_build_hook;
    core_hooks_g.scan_release = scan_release_hook;
    packet_rule_services_g.context_reval = context_reval_hook;
    qva_ioctl_unregister(55, profile_ioctl);
    qva_ioctl_register(55, QVA_NEEDS_OUT, profile_ioctl);
    return 0;
}

void qvx_exit()
{
    qva_ioctl_unregister(55, profile_ioctl);
    qvx_table_cleanup();
    qvx_match_exit();
    if (core_hooks_g.process_options == qvx_process_options)
        core_hooks_g.process_options = nullptr;
    if (core_hooks_g.scan_build == scan_build_hook) {
        core_hooks_g.scan_build = nullptr;
        core_hooks_g.scan_release = nullptr;
    }
    if (packet_rule_services_g.context_reval == context_reval_hook)
        packet_rule_services_g.context_reval = nullptr;
}

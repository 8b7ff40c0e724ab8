// Matching: the automaton walk over a block, the pending matches of a scan module (an intrusive
// red-black tree ordered by position and key, entries from the connection's free list), the tests of
// a pattern rule and the run of its program, the counter instructions and the profile counters.
//
// A rule record reached at position P (the last byte of its own bytes) is tested in two steps: its
// own bytes (the class run before the fixed part, then the fixed part, case-folded unless the record
// says otherwise), then, when no further piece of its pattern follows, the filter's tests. A record
// with a further piece queues that piece's record by its counter at P + the piece's length, so each
// piece is checked when its bytes have arrived.
#include <atomic>

#include "compiler/cfg/records_atomic.h"
#include "compiler/cfg/trie_walk.h"
#include "driver/core/core_pkt.h"
#include "driver/core/core_stats.h"
#include "driver/core/core_trace.h"
#include "driver/platform/gf_cpu.h"
#include "driver/platform/gf_mem.h"
#include "driver/qvx/qvx.h"
#include "driver/qvx/qvx_accel.h"
#include "driver/qvx/qvx_table.h"

namespace {

constexpr const char* AREA = "net.qvx";

// ---------------------------------------------------------------------------------------------------
// Match boxes: one per CPU number, taken with a flag, since two threads may share a CPU number here;
// a thread that finds its CPU's box taken uses one of its own for the block.

struct box_slot {
    std::atomic<int> busy;
    qvx_matchbox* box;
};
box_slot* g_boxes;
int g_nboxes;

// ---------------------------------------------------------------------------------------------------
// Pending entries.

struct cq_block {
    cq_block* next;
    uint32_t n;
    uint32_t pad;
    qvx_cq_entry e[1];
};

int cq_cmp(const qvx_cq_entry* a, const qvx_cq_entry* b)
{
    int32_t d = int32_t(a->pos - b->pos);
    if (d)
        return d < 0 ? -1 : 1;
    d = int32_t(a->key - b->key);
    return d < 0 ? -1 : d > 0 ? 1 : 0;
}

inline qvx_cq_entry* entry_of(qvx_rbnode* n) { return reinterpret_cast<qvx_cq_entry*>(n); }

// ---------------------------------------------------------------------------------------------------
// Profile counters.

inline uint32_t* profile_of(bool on, const qvx_tag_patterns* tp, uint32_t rule)
{
    if (!on)
        return nullptr;
    return reinterpret_cast<uint32_t*>(tp->counters.get<uint8_t>() + 16 * size_t(rule));
}
inline void profile_add(uint32_t* p, unsigned i)
{
    if (p)
        std::atomic_ref<uint32_t>(p[i]).fetch_add(1, std::memory_order_relaxed);
}

uint8_t g_class[256];
uint8_t g_lower[256];

void tables_init()
{
    for (unsigned c = 0; c < 256; ++c) {
        uint8_t k;
        if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'))
            k = 1;
        else if (c >= '0' && c <= '9')
            k = 2;
        else if (c == ' ' || c == '\t' || c == '\r' || c == '\n')
            k = 4;
        else if (c >= 32 && c <= 126)
            k = 8;
        else
            k = 16;
        g_class[c] = k;
        g_lower[c] = uint8_t(c >= 'A' && c <= 'Z' ? c + 32 : c);
    }
}

// The bytes of one block and the look-back before it.
struct block_view {
    const uint8_t* data;
    uint32_t len;
    uint32_t begin; // stream position of data[0]
    const uint8_t* lb;
    uint32_t lb_len;

    // The byte at stream position q, or -1 when it is neither in the block nor in the look-back.
    int at(uint32_t q) const
    {
        int32_t off = int32_t(q - begin);
        if (off >= 0)
            return uint32_t(off) < len ? data[off] : -1;
        if (uint32_t(-off) > lb_len)
            return -1;
        return lb[lb_len + off];
    }
};

// The record's own bytes end at P: class run, then the fixed part.
bool own_bytes_match(const qvx_filter_set* fs, const qvx_pattern_rule& r, uint32_t P, const block_view& v)
{
    uint32_t own = uint32_t(r.pat_len) - r.tail_len;
    if (own == 0)
        return true;
    const uint8_t* pat = fs->strings.get<const uint8_t>() + r.pat_offset.get();
    uint32_t start = P - own + 1;
    bool exact = r.flags.get() & QVX_RULE_CASE;
    for (uint32_t j = 0; j < own; ++j) {
        int b = v.at(start + j);
        if (b < 0)
            return false;
        if (j < r.fixed_start) {
            if (!(g_class[b] & pat[j]))
                return false;
        } else if (exact ? b != pat[j] : g_lower[b] != g_lower[pat[j]]) {
            return false;
        }
    }
    return true;
}

// What a connection type's filters need of the connection: the tag it holds them under, the first
// of its filter records, their number, the number of the first one's area.
struct ctype_view {
    uint32_t t; // 256: none yet
    bool held;  // the connection holds the type and its filters have areas
    uint32_t k;
    const qvx_filter_rec* filters;
    uint32_t count;
    uint32_t area_start;
};

struct match_env {
    qvx_ctx* ctx;
    qvx_scan_mod* scan;
    const qvx_tag_patterns* tp;
    const qvx_pattern_rule* rules;
    uint32_t n_rules;
    const qv::be32* counter_rule;
    uint32_t max_counter;
    block_view v;
    bool nomem;   // a filter's area could not be made
    bool profile; // the image keeps the rules' profile counters
    bool direct;  // the image runs the regular table: a log and a break may run without the loop
    const qvx_insn* insns;
    uint32_t n_insns;
    // The rules' facts built at install (null: none, or the profile counters are kept, which only
    // the records' path counts); the string area their notes lie in.
    const qvx_rule_fact* facts;
    const char* strings;
    // The type of the last record tested: the records of a set mostly share one. Neither the image
    // nor the connection's types and areas' numbering change while a block is matched.
    ctype_view ct;
};

// Index of the record that counter c names, 0 for none.
inline uint32_t counter_record(const match_env& e, uint32_t c)
{
    if (c == 0 || c > e.max_counter)
        return 0;
    uint32_t r = e.counter_rule[c].get();
    return r < e.n_rules ? r : 0;
}

// The context of a filter, as a stream sees it.
bool context_true(qvx_ctx* ctx, uint32_t index)
{
    const qvx_filter_set* fs = ctx->fs;
    auto* ctxs = const_cast<qvx_context_rec*>(fs->contexts.get<const qvx_context_rec>());
    QVA_TRACE(3, AREA, "check context %d\n", int(index));
    if (!ctxs || index >= fs->n_contexts.get())
        return false;
    qvx_context_rec& c = ctxs[index];
    if (c.var_name.get()) {
        const char* path = qvx_fs_string(fs, c.table_name.get());
        const char* key = qvx_fs_string(fs, c.var_name.get());
        return path && key && qvx_table_get(path, key) != 0;
    }
    uint32_t code = c.code.get();
    if (!code)
        return true;
    // The table-change count is read before the program runs (records_atomic.h).
    uint32_t changes = qvx_table_changes();
    if (int cached = qvx_ctx_cache_get(c, changes, ctx->time); cached >= 0) {
        QVA_TRACE(3, AREA, "context rule using cached (tbl %d, at %d) value (%d)\n", int(changes), int(ctx->time), cached);
        return cached;
    }
    // The context program runs with the filter's register area; r3 is its answer.
    uint32_t keep_r3 = ctx->area[QVX_AW_R0 + 3];
    const qvx_pattern_rule* keep_rule = ctx->rule;
    ctx->rule = nullptr;
    ctx->area[QVX_AW_R0 + 3] = 0;
    qvx_budget_reset(ctx);
    int rc = qvx_exec_loop(ctx, code);
    core_stats_add(QVX_STAT_INSNS, ctx->executed);
    if (ctx->cs->flags & QVX_CS_RTERR || rc == QVX_E_BUDGET) {
        ctx->cs->flags &= ~QVX_CS_RTERR;
        qvx_log_err(ctx, QVX_E_RUNTIME, ctx->pos, "runtime-err");
        if (!qvx_filter_passive(ctx->filter)) {
            ctx->area[QVX_AW_R0 + 3] = keep_r3;
            ctx->rule = keep_rule;
            return qvx_ctx_cache_last(c);
        }
    }
    bool value = ctx->area[QVX_AW_R0 + 3] != 0; // any non-zero r3 holds, as for the packet rules
    ctx->area[QVX_AW_R0 + 3] = keep_r3;
    ctx->rule = keep_rule;
    qvx_ctx_cache_put(c, changes, ctx->time, value);
    return value;
}

// The view of connection type t, kept as the last one.
const ctype_view& ctype_of(match_env& e, uint32_t t)
{
    const constate* cs = e.ctx->cs;
    const qvx_filter_set* fs = e.ctx->fs;
    ctype_view& ct = e.ct;
    ct = {};
    ct.t = t;
    uint32_t k = 0;
    while (k < QVX_MAX_TAGS && cs->id.tags[k] && cs->id.tags[k] != t)
        ++k;
    if (k == QVX_MAX_TAGS || !cs->id.tags[k] || !cs->tag_filter_start[k])
        return ct;
    ct.held = true;
    ct.k = k;
    ct.count = fs->filter_count.get<const qv::be32>()[t].get();
    ct.filters = fs->filters.get<const qvx_filter_rec>() + fs->first_filter.get<const qv::be32>()[t].get();
    ct.area_start = cs->tag_filter_start[k];
    return ct;
}

// Asks for what the tests of the match points ahead of match mi read, a step at a time as each
// step's records arrive: the rule's facts (or its record) eight points ahead; the area table's slot
// four ahead, with the filter record and the program when the rule is not a plain one; the area two
// ahead. A dense set's records and areas do not stay in the first-level cache, and a test that
// waited for each of them in turn spent most of its time waiting. Only hints: nothing is read that
// the tests would not read.
[[gnu::always_inline]] inline void prefetch_ahead(const match_env& e, const qvx_matchbox* box, uint32_t mi)
{
    const uint32_t n = box->count;
    if (mi + 8 < n) {
        uint32_t ri = box->rules[mi + 8];
        if (ri < e.n_rules) {
            if (e.facts)
                __builtin_prefetch(&e.facts[ri]);
            else
                __builtin_prefetch(&e.rules[ri]);
        }
    }
    const constate* cs = e.ctx->cs;
    if (!e.ct.held || !cs->area_bits)
        return;
    // The connection type and filter of rule ri, by its facts when there are facts.
    auto filter_of = [&](uint32_t ri, uint32_t* seq, bool* plain) {
        if (e.facts) {
            *plain = e.facts[ri].bits & QVX_FACT_PLAIN;
            *seq = e.facts[ri].seq;
            return e.facts[ri].ctype == e.ct.t;
        }
        *plain = false;
        *seq = e.rules[ri].filter_seq.get();
        return e.rules[ri].ctype == e.ct.t;
    };
    uint32_t seq;
    bool plain;
    if (mi + 4 < n) {
        uint32_t ri = box->rules[mi + 4];
        if (ri < e.n_rules && filter_of(ri, &seq, &plain) && seq < e.ct.count) {
            __builtin_prefetch(&cs->area_tab[qvx_area_slot(e.ct.area_start + seq, cs->area_bits)]);
            if (!plain) {
                if (e.facts)
                    __builtin_prefetch(&e.rules[ri]);
                __builtin_prefetch(e.ct.filters + seq);
                uint32_t code = e.rules[ri].code.get();
                if (code < e.n_insns)
                    __builtin_prefetch(e.insns + code);
            }
        }
    }
    if (mi + 2 < n) {
        uint32_t ri = box->rules[mi + 2];
        if (ri < e.n_rules && filter_of(ri, &seq, &plain) && seq < e.ct.count)
            if (const uint32_t* rec = cs->area_tab[qvx_area_slot(e.ct.area_start + seq, cs->area_bits)]) {
                __builtin_prefetch(rec);
                __builtin_prefetch(rec + 1 + QVX_AW_SCHED_TZ);
            }
    }
}

// The area of filter seq of connection type t on the connection (made when missing), and its record;
// null when the connection does not hold the type (the profile's count 2 added), the number is out
// of range, or the area could not be made (e.nomem set).
[[gnu::always_inline]] inline uint32_t* filter_area(match_env& e, uint32_t t, uint32_t seq, uint32_t* prof,
                                                    const qvx_filter_rec** f)
{
    const ctype_view& ct = t == e.ct.t ? e.ct : ctype_of(e, t);
    if (!ct.held) {
        profile_add(prof, 2);
        return nullptr;
    }
    if (seq >= ct.count)
        return nullptr;
    *f = ct.filters + seq;
    constate* cs = e.ctx->cs;
    uint32_t* area = qvx_area_find(cs, ct.area_start + seq);
    if (!area && !(area = qvx_filter_area(cs, e.ctx->fs, ct.k, seq)))
        e.nomem = true;
    return area;
}

// Whether the filter's schedule is open now; its answer refreshed when it ran out, when the time
// zone moved since the last refresh, or when the clock stands before the last refresh (the answer
// was worked out for a later moment).
[[gnu::always_inline]] inline bool schedule_open(const qvx_ctx* ctx, const qvx_filter_rec* f, uint32_t* area)
{
    uint32_t local = ctx->time + uint32_t(ctx->tz);
    uint64_t until = area[QVX_AW_SCHED_UNTIL] | uint64_t(area[QVX_AW_SCHED_UNTIL + 1]) << 32;
    uint64_t refreshed = area[QVX_AW_SCHED_REFRESH] | uint64_t(area[QVX_AW_SCHED_REFRESH + 1]) << 32;
    if (until == 0 || local > until || int32_t(area[QVX_AW_SCHED_TZ]) != ctx->tz || uint64_t(ctx->time) < refreshed) {
        upd_sched(uint64_t(int64_t(ctx->time) + ctx->tz), f, area);
        area[QVX_AW_SCHED_REFRESH] = ctx->time;
        area[QVX_AW_SCHED_REFRESH + 1] = 0;
        area[QVX_AW_SCHED_TZ] = uint32_t(ctx->tz);
    }
    return area[QVX_AW_SCHED_OPEN] != 0;
}

// The tests of a rule with plain facts (QVX_FACT_PLAIN) from a match point at P: all but the
// connection type, the skip position and the schedule hold by its facts. On success ctx->filter and
// ctx->area are the filter's.
[[gnu::always_inline]] inline bool plain_tests(match_env& e, const qvx_rule_fact& q, uint32_t P)
{
    qvx_ctx* ctx = e.ctx;
    if (int32_t(P - ctx->stack->skip_pos) < 0)
        return false;
    const qvx_filter_rec* f = nullptr;
    uint32_t* area = filter_area(e, q.ctype, q.seq, nullptr, &f);
    if (!area || !schedule_open(ctx, f, area))
        return false;
    ctx->filter = f;
    ctx->area = area;
    return true;
}

// The filter's tests for the record r at P; on success ctx->filter and ctx->area are the filter's.
bool filter_tests(match_env& e, const qvx_pattern_rule& r, uint32_t ri, uint32_t P, uint32_t key)
{
    qvx_ctx* ctx = e.ctx;
    constate* cs = ctx->cs;
    uint32_t* prof = profile_of(e.profile, e.tp, ri);
    profile_add(prof, 0);
    if (int32_t(P - ctx->stack->skip_pos) < 0)
        return false;
    uint32_t flags = r.flags.get();
    uint32_t mask = (flags & QVX_RULE_CMASK) >> 12, val = (flags & QVX_RULE_CTEST) >> 8, r8 = cs->regs[0];
    if ((mask && (r8 & mask) != val) || (val && !(r8 & val))) {
        profile_add(prof, 1);
        return false;
    }
    const qvx_filter_rec* f = nullptr;
    uint32_t* area = filter_area(e, r.ctype, r.filter_seq.get(), prof, &f);
    if (!area)
        return false;
    if (key && area[QVX_AW_CNTKEY] == key)
        area[QVX_AW_CNTKEY] = 0;
    if (!schedule_open(ctx, f, area))
        return false;
    if (!gf_ifmask_covers(f->ifmask.get(), ctx->ifnum)) {
        QVA_TRACE(3, AREA, "filter masked out by iterfaces %x & 1<<%d\n", f->ifmask.get(), int(ctx->ifnum));
        return false;
    }
    if (uint32_t c = f->context.get()) {
        const qvx_filter_rec* keep_f = ctx->filter;
        uint32_t* keep_a = ctx->area;
        ctx->filter = f;
        ctx->area = area;
        bool on = context_true(ctx, c);
        ctx->filter = keep_f;
        ctx->area = keep_a;
        if (!on) {
            QVA_TRACE(3, AREA, "filter masked out by context %d\n", int(c));
            return false;
        }
    }
    uint32_t fflags = uint32_t(f->flags.get()) << 16;
    if (((fflags & (1u << 31)) && cs->regs[2] != area[QVX_AW_R10]) ||
        ((fflags & (1u << 30)) && cs->regs[3] != area[QVX_AW_R11])) {
        area[QVX_AW_R0] = 0;
        for (unsigned i = 4; i < 8; ++i)
            area[QVX_AW_R0 + i] = 0;
        area[QVX_AW_LASTPOS] = 0;
    }
    if (r.state != 255 && r.state != area[QVX_AW_R0])
        return false;
    // Distances from the block start or the filter's last match; the whole pattern starts at
    // P - (offset of this piece + its length) + 1.
    uint32_t ref = (flags & QVX_RULE_OFFSET) ? e.v.begin : area[QVX_AW_LASTPOS];
    int32_t D = int32_t(P - ref);
    int32_t dmin = r.dist_min.get(), dmax = r.dist_max.get();
    if ((dmin && D < dmin) || (dmax && D > dmax))
        return false;
    if (r.gap) {
        uint32_t own = uint32_t(r.pat_len) - r.tail_len;
        uint32_t start = P - (uint32_t(r.ext[1]) + own) + 1;
        uint32_t q = (flags & QVX_RULE_OFFSET) ? ref : ref + 1;
        for (; int32_t(start - q) > 0; ++q) {
            int b = e.v.at(q);
            if (b < 0 || !(g_class[b] & r.gap))
                return false;
        }
    }
    ctx->filter = f;
    ctx->area = area;
    return true;
}

// Runs the program of the record r at P, by its facts q when it has plain ones; the block's result.
int fire(match_env& e, const qvx_pattern_rule& r, uint32_t ri, uint32_t P, const qvx_rule_fact* q)
{
    qvx_ctx* ctx = e.ctx;
    uint32_t* area = ctx->area;
    area[QVX_AW_R0 + 1] = P;
    ctx->stat_matches++;
    profile_add(profile_of(e.profile, e.tp, ri), 3);
    QVA_TRACE(3, AREA, "rule match for filter %d #len=%d; begin=%d; lastend=%d\n", int(ctx->filter->id.get()),
              int(r.pat_len), int(P - r.pat_len + 1), int(area[QVX_AW_LASTPOS]));
    if (!(q ? q->bits & QVX_FACT_INIT : r.flags.get() & QVX_RULE_INIT))
        area[QVX_AW_LASTPOS] = P;
    ctx->pos = P;
    ctx->rule = &r;
    qvx_budget_reset(ctx);
    int rc;
    uint32_t code = q ? q->code : r.code.get();
    const char* note = !e.direct ? nullptr
                       : q       ? (q->bits & QVX_FACT_LOG_BREAK ? e.strings + q->note : nullptr)
                                 : qvx_log_break_note(ctx->fs, code);
    if (note && qva_trace_level() < 3) {
        // inline, for the commonest program
        if (q)
            qvx_log_break_steps(ctx, code, &rc, [&] {
                qvx_log_action_as(ctx, 6, qvx_fact_log_flags(q->bits), q->filter_id, ctx->filter, P, note, 0);
            });
        else
            qvx_log_break_run(ctx, code, note, &rc);
    } else {
        rc = qvx_run_program(ctx, code);
    }
    if (rc == QVX_E_RUNTIME)
        rc = QVX_R_DROP;
    return rc;
}

} // namespace

// ---------------------------------------------------------------------------------------------------

void qvx_match_init()
{
    tables_init();
    if (!g_boxes) {
        int n = gf_get_max_cpu();
        g_boxes = static_cast<box_slot*>(gf_zalloc(sizeof(box_slot) * size_t(n)));
        g_nboxes = g_boxes ? n : 0;
    }
}

void qvx_match_exit()
{
    for (int i = 0; i < g_nboxes; ++i)
        gf_free(g_boxes[i].box);
    gf_free(g_boxes);
    g_boxes = nullptr;
    g_nboxes = 0;
}

uint8_t qvx_chclass(uint8_t c) { return g_class[c]; }

qvx_matchbox* qvx_matchbox_get()
{
    core_stats_inc(QVX_STAT_MATCHBOX);
    int cpu = gf_get_cpu_unsafe();
    if (g_boxes && cpu >= 0 && cpu < g_nboxes) {
        box_slot& s = g_boxes[cpu];
        if (!s.busy.exchange(1, std::memory_order_acquire)) {
            if (!s.box)
                s.box = static_cast<qvx_matchbox*>(gf_alloc(sizeof(qvx_matchbox)));
            if (s.box)
                return s.box;
            s.busy.store(0, std::memory_order_release);
        }
    }
    return static_cast<qvx_matchbox*>(gf_alloc(sizeof(qvx_matchbox)));
}

void qvx_matchbox_put(qvx_matchbox* box)
{
    for (int i = 0; i < g_nboxes; ++i)
        if (g_boxes[i].box == box) {
            g_boxes[i].busy.store(0, std::memory_order_release);
            return;
        }
    gf_free(box);
}

const qvx_accel_set* qvx_pkt_scan(const core_pkt* cp)
{
    return cp && cp->conf_data ? static_cast<const qvx_accel_set*>(cp->conf_data->scan) : nullptr;
}

uint32_t qvx_match(const qvx_ctx* ctx, uint32_t len, const uint8_t* data, const qvx_tag_patterns* tp, qvx_scan_mod* s,
                   qvx_matchbox* box)
{
    uint32_t n = qvx_accel_scan(qvx_accel_of(ctx ? ctx->scan : nullptr, tp), tp, &s->state, data, len, box->rules, box->dists);
    box->count = n;
    if (n)
        core_stats_add(CORE_STAT_PAYLOAD_EVENTS, n);
    return n;
}

// ---------------------------------------------------------------------------------------------------
// Pending entries

int qvx_cq_extendfreelist(constate* cs)
{
    uint32_t n = cs->last_block_size ? cs->last_block_size * 2 : 4;
    if (n > 128)
        n = 128;
    auto* b = static_cast<cq_block*>(gf_zalloc(sizeof(cq_block) + sizeof(qvx_cq_entry) * (n - 1)));
    if (!b)
        return QVX_E_NOMEM;
    b->n = n;
    b->next = static_cast<cq_block*>(cs->entry_blocks);
    cs->entry_blocks = b;
    cs->last_block_size = n;
    for (uint32_t i = 0; i < n; ++i)
        qvx_cq_release(cs, &b->e[i]);
    return 0;
}

void qvx_cq_free_blocks(constate* cs)
{
    for (auto* b = static_cast<cq_block*>(cs->entry_blocks); b;) {
        cq_block* next = b->next;
        gf_free(b);
        b = next;
    }
    cs->entry_blocks = nullptr;
    cs->free_entries = nullptr;
    cs->last_block_size = 0;
}

size_t qvx_cq_bytes(const constate* cs)
{
    size_t n = 0;
    for (auto* b = static_cast<const cq_block*>(cs->entry_blocks); b; b = b->next)
        n += sizeof(cq_block) + sizeof(qvx_cq_entry) * (b->n - 1);
    return n;
}

void qvx_cq_release(constate* cs, qvx_cq_entry* e)
{
    e->rb.left = static_cast<qvx_rbnode*>(cs->free_entries);
    cs->free_entries = &e->rb;
}

int qvx_cq_add(constate* cs, qvx_scan_mod* s, uint32_t pos, uint32_t key)
{
    if (!cs->free_entries && qvx_cq_extendfreelist(cs))
        return QVX_E_NOMEM;
    auto* e = reinterpret_cast<qvx_cq_entry*>(cs->free_entries);
    cs->free_entries = e->rb.left;
    e->pos = pos;
    e->key = key;
    if (qvx_rb_insert(&s->tree, &e->rb, [](qvx_rbnode* a, qvx_rbnode* b) { return cq_cmp(entry_of(a), entry_of(b)); })) {
        qvx_cq_release(cs, e); // the same position and key is already queued
        return 1;
    }
    return 0;
}

qvx_cq_entry* qvx_cq_find(qvx_scan_mod* s, uint32_t pos, uint32_t key)
{
    qvx_cq_entry probe{};
    probe.pos = pos;
    probe.key = key;
    return entry_of(qvx_rb_find(&s->tree, [&](qvx_rbnode* n) { return cq_cmp(&probe, entry_of(n)); }));
}

void qvx_cq_remove(constate* cs, qvx_scan_mod* s, qvx_cq_entry* e)
{
    qvx_rb_erase(&s->tree, &e->rb);
    qvx_cq_release(cs, e);
}

qvx_cq_entry* qvx_cq_min(qvx_scan_mod* s) { return s->tree.node ? entry_of(qvx_rb_minmax(&s->tree, -1)) : nullptr; }

void qvx_cq_drain(constate* cs, qvx_scan_mod* s)
{
    while (qvx_cq_entry* e = qvx_cq_min(s))
        qvx_cq_remove(cs, s, e);
}

// ---------------------------------------------------------------------------------------------------

namespace {

int processmatch(qvx_ctx* ctx, qvx_matchbox* box, const uint8_t* data, uint32_t len)
{
    auto* s = reinterpret_cast<qvx_scan_mod*>(ctx->cur);
    const qvx_filter_set* fs = ctx->fs;
    if (s->m.kind != QVX_MK_SCAN || s->tag >= fs->ntags.get())
        return 0;
    const qvx_tag_patterns* tp = &fs->tags[s->tag];
    if (!tp->n_states.get())
        return 0;
    constate* cs = ctx->cs;
    match_env e;
    e.ctx = ctx;
    e.scan = s;
    e.tp = tp;
    e.rules = tp->rules.get<const qvx_pattern_rule>();
    e.n_rules = tp->n_accept_rules.get() + tp->n_more_rules.get() + 1;
    e.counter_rule = tp->counter_rule.get<const qv::be32>();
    e.max_counter = tp->max_counter.get();
    e.v = {data, len, s->m.begin, s->lb, s->lb_len};
    e.nomem = false;
    e.profile = fs->flags.get() & QVX_FS_PROFILE;
    e.direct = qvx_optab_is_regular(fs);
    e.insns = fs->insns.get<const qvx_insn>();
    e.n_insns = fs->n_insns.get();
    e.facts = e.profile ? nullptr : qvx_accel_facts(ctx->scan, tp);
    e.strings = fs->strings.get<const char>();
    e.ct = {};
    e.ct.t = 256;
    uint32_t B = s->m.begin, last = B + len - 1;

    if (B == 0) {
        uint32_t first = tp->init_first.get(), n = tp->n_init.get();
        for (uint32_t c = first; c < first + n; ++c) {
            QVA_TRACE(3, AREA, "cue up init cntr %d\n", int(c));
            if (counter_record(e, c) && qvx_cq_add(cs, s, 0, c << 4) < 0)
                return qvx_log_err(ctx, QVX_E_NOMEM, 0, "cq-alloc");
        }
    }

    uint32_t mi = 0;
    qvx_cq_entry* due = qvx_cq_min(s);
    for (;;) {
        bool have_m = mi < box->count;
        uint32_t mpos = have_m ? last - box->dists[mi] : 0;
        bool have_e = due && int32_t(due->pos - last) <= 0;
        if (!have_m && !have_e)
            break;
        uint32_t ri, P, key = 0;
        bool from_match;
        if (have_m && have_e) {
            int32_t d = int32_t(mpos - due->pos);
            from_match = d < 0 || (d == 0 && box->rules[mi] < counter_record(e, due->key >> 4));
        } else {
            from_match = have_m;
        }
        if (from_match) {
            prefetch_ahead(e, box, mi);
            ri = box->rules[mi++];
            P = mpos;
            if (ri == 0 || ri >= e.n_rules) {
                QVA_TRACE(3, AREA, "error: match but no rules...?\n");
                continue;
            }
        } else {
            P = due->pos;
            key = due->key;
            qvx_cq_remove(cs, s, due);
            ri = counter_record(e, key >> 4);
            QVA_TRACE(3, AREA, "match preceded by counter id 0x%x rule %d @ pos %d\n", int(key), int(ri), int(P));
            due = qvx_cq_min(s);
            if (!ri)
                continue;
        }
        // The rules of a match point run up to the one flagged last; a due entry names one rule.
        for (;; ++ri) {
            const qvx_pattern_rule& r = e.rules[ri];
            // A plain rule from a match point is tested by its facts alone.
            const qvx_rule_fact* q = from_match && e.facts && (e.facts[ri].bits & QVX_FACT_PLAIN) ? &e.facts[ri] : nullptr;
            bool last_rule = !from_match || (q ? q->bits & QVX_FACT_LAST : r.flags.get() & QVX_RULE_LAST) ||
                             ri + 1 >= e.n_rules;
            int rc = 0;
            bool stop = false, passed = false;
            if (q) {
                passed = plain_tests(e, *q, P);
            } else if ((from_match && r.fixed_start == 0 && !(r.flags.get() & QVX_RULE_CASE)) ||
                       own_bytes_match(fs, r, P, e.v)) {
                // The automaton has matched a record's fixed part, case-folded; only a class run
                // before it or an exact-case compare remain to test. A counter's record has matched
                // nothing yet.
                if (r.tail_len) {
                    uint32_t c = r.counter.get(), next = counter_record(e, c);
                    if (next) {
                        const qvx_pattern_rule& nr = e.rules[next];
                        if (qvx_cq_add(cs, s, P + (uint32_t(nr.pat_len) - nr.tail_len), c << 4) < 0)
                            return qvx_log_err(ctx, QVX_E_NOMEM, P, "cq-alloc");
                    }
                } else {
                    passed = filter_tests(e, r, ri, P, key);
                }
            }
            if (passed) {
                rc = fire(e, r, ri, P, q);
                if (rc == QVX_R_BREAK)
                    rc = 0;
                if (rc == QVX_R_SKIP) {
                    rc = 0;
                    stop = true;
                }
                if (s->m.pending_len == 0)
                    return rc; // a region took the module's bytes; a drop or error still counts
                if (s->m.flags & QVX_MOD_CLOSING)
                    return rc;
                if (rc)
                    return rc;
                ctx->area[QVX_AW_R10] = cs->regs[2];
                ctx->area[QVX_AW_R11] = cs->regs[3];
            } else if (e.nomem) {
                return qvx_log_err(ctx, QVX_E_NOMEM, P, "fs-alloc");
            }
            due = s->tree.node ? qvx_cq_min(s) : nullptr; // no call for an empty queue
            if (stop || last_rule)
                break;
        }
    }
    return 0;
}

} // namespace

qvx_rule_fact* qvx_rule_facts_build(const qvx_filter_set* fs, const qvx_tag_patterns* tp)
{
    const auto* rules = tp->rules.get<const qvx_pattern_rule>();
    uint64_t n = uint64_t(tp->n_accept_rules.get()) + tp->n_more_rules.get() + 1;
    auto* facts = static_cast<qvx_rule_fact*>(gf_zalloc(sizeof(qvx_rule_fact) * n));
    if (!facts)
        return nullptr;
    const auto* filters = fs->filters.get<const qvx_filter_rec>();
    const char* strings = fs->strings.get<const char>();
    for (uint64_t ri = 0; ri < n; ++ri) {
        const qvx_pattern_rule& r = rules[ri];
        qvx_rule_fact& q = facts[ri];
        uint32_t flags = r.flags.get(), t = r.ctype, seq = r.filter_seq.get();
        q.code = r.code.get();
        q.seq = uint16_t(seq);
        q.ctype = r.ctype;
        q.bits = (flags & QVX_RULE_LAST ? QVX_FACT_LAST : 0) | (flags & QVX_RULE_INIT ? QVX_FACT_INIT : 0);
        // The filter record as a connection holding the type finds it.
        const qvx_filter_rec* f = nullptr;
        if (t < fs->n_ids.get() && seq < fs->filter_count.get<const qv::be32>()[t].get()) {
            uint64_t at = uint64_t(fs->first_filter.get<const qv::be32>()[t].get()) + seq;
            if (at < fs->n_filters.get())
                f = filters + at;
        }
        if (!f)
            continue; // its tests fail by the records, as ever
        q.filter_id = f->id.get();
        q.bits |= qvx_fact_log_bits(f->flags.get());
        if (const char* note = qvx_log_break_note(fs, q.code);
            note && note >= strings && note < strings + fs->strings_len.get()) {
            q.bits |= QVX_FACT_LOG_BREAK;
            q.note = uint32_t(note - strings);
        }
        bool plain_rule = r.fixed_start == 0 && !(flags & (QVX_RULE_CASE | QVX_RULE_CMASK | QVX_RULE_CTEST)) &&
                          r.tail_len == 0 && r.state == 255 && r.dist_min.get() == 0 && r.dist_max.get() == 0 &&
                          r.gap == 0;
        bool plain_filter = f->context.get() == 0 && f->ifmask.get() == 0xFFFFFFFFu &&
                            !(f->flags.get() & (QVX_FILTER_PACKET_RESET | QVX_FILTER_MESSAGE_RESET));
        if (plain_rule && plain_filter)
            q.bits |= QVX_FACT_PLAIN;
    }
    return facts;
}

int qvx_processmatch(qvx_ctx* ctx, qvx_matchbox* box, const uint8_t* data, uint32_t len)
{
    int outer = ctx->batch_stats;
    ctx->batch_stats = 1;
    int rc = processmatch(ctx, box, data, len);
    ctx->batch_stats = outer;
    if (!outer) {
        if (ctx->stat_insns)
            core_stats_add(QVX_STAT_INSNS, ctx->stat_insns);
        if (ctx->stat_matches)
            core_stats_add(CORE_STAT_PAYLOAD_MATCHES, ctx->stat_matches);
        ctx->stat_insns = ctx->stat_matches = 0;
    }
    return rc;
}

// ---------------------------------------------------------------------------------------------------
// Counter instructions

int qvx_startcount(qvx_ctx* ctx, uint32_t S)
{
    if (S == 0) {
        QVA_TRACE(3, AREA, "invalid counter pos 0\n");
        return QVX_R_NEXT;
    }
    qvx_mod* m = ctx->cur;
    if (!m || m->kind != QVX_MK_SCAN || !ctx->rule || !ctx->area) {
        core_stats_inc(QVX_STAT_FAULT);
        return QVX_R_NEXT;
    }
    auto* s = reinterpret_cast<qvx_scan_mod*>(m);
    constate* cs = ctx->cs;
    uint32_t* area = ctx->area;
    if (uint32_t k = area[QVX_AW_CNTKEY]) {
        if (qvx_cq_entry* old = qvx_cq_find(s, area[QVX_AW_CNTPOS], k)) {
            QVA_TRACE(3, AREA, "clr existing cntr id %d @ idpos %d\n", int(k >> 4), int(area[QVX_AW_CNTPOS]));
            qvx_cq_remove(cs, s, old);
        }
        area[QVX_AW_CNTKEY] = 0;
    }
    uint32_t c = ctx->rule->counter.get();
    if (c == 0)
        return QVX_R_NEXT;
    uint32_t pos = ctx->pos + S, key = c << 4;
    int rc = qvx_cq_add(cs, s, pos, key);
    if (rc < 0)
        return qvx_log_err(ctx, QVX_E_NOMEM, ctx->pos, "cq-alloc");
    area[QVX_AW_CNTKEY] = key;
    area[QVX_AW_CNTPOS] = pos;
    QVA_TRACE(3, AREA, "started counter id %d for pos %d \n", int(c), int(pos));
    return QVX_R_NEXT;
}

int qvx_clrcount(qvx_ctx* ctx)
{
    uint32_t* area = ctx->area;
    qvx_mod* m = ctx->cur;
    if (!area || !area[QVX_AW_CNTKEY])
        return QVX_R_NEXT;
    if (m && m->kind == QVX_MK_SCAN) {
        auto* s = reinterpret_cast<qvx_scan_mod*>(m);
        if (qvx_cq_entry* e = qvx_cq_find(s, area[QVX_AW_CNTPOS], area[QVX_AW_CNTKEY]))
            qvx_cq_remove(ctx->cs, s, e);
    }
    area[QVX_AW_CNTKEY] = 0;
    area[QVX_AW_CNTPOS] = 0;
    return QVX_R_NEXT;
}

// ---------------------------------------------------------------------------------------------------
// Profile

uint32_t qvx_profile_size(const qvx_config_header* cfg)
{
    const auto* fs = cfg ? cfg->filter_set.get<const qvx_filter_set>() : nullptr;
    if (!fs)
        return 0;
    uint64_t n = 0;
    for (uint32_t t = 0; t < fs->ntags.get() && t < QVX_NTAGS; ++t)
        n += 16 * (uint64_t(fs->tags[t].n_accept_rules.get()) + fs->tags[t].n_more_rules.get() + 1);
    return n > 0xFFFFFFFF ? 0xFFFFFFFF : uint32_t(n);
}

int qvx_profile_write(const qvx_config_header* cfg, uint8_t* dst, uint32_t size, uint32_t mode,
                      int (*copy)(void* dst, const void* src, size_t len, uint32_t dir))
{
    const auto* fs = cfg ? cfg->filter_set.get<const qvx_filter_set>() : nullptr;
    QVA_TRACE(3, AREA, "prof write outsz = %d\n", int(size));
    if (!fs)
        return 0;
    if (mode & ~3u) {
        QVA_TRACE(3, AREA, "prof write memcpy failed\n");
        return -1;
    }
    uint32_t done = 0;
    for (uint32_t t = 0; t < fs->ntags.get() && t < QVX_NTAGS; ++t) {
        const qvx_tag_patterns& tp = fs->tags[t];
        if (!tp.n_states.get())
            continue;
        uint64_t need = 16 * (uint64_t(tp.n_accept_rules.get()) + tp.n_more_rules.get() + 1);
        if (need > size - done) {
            QVA_TRACE(3, AREA, "prof write need = %ld\n", long(need));
            break;
        }
        if (copy(dst + done, tp.counters.get<const uint8_t>(), size_t(need), mode & 3)) {
            QVA_TRACE(3, AREA, "prof write memcpy failed\n");
            return -1;
        }
        done += uint32_t(need);
    }
    return int(done);
}

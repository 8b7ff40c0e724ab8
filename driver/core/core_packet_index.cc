// The packet-rule index: the rules a packet can match, found without walking the whole list.
//
// Shape: a rule is keyed on the one condition of its own that admits the smallest share of packets,
// among the IPv4 destination or source address lists and the TCP/UDP destination or source port
// lists (not negated, IPv4 entries only, at most kMaxIntervals intervals). Per key,
// the value space is cut into elementary intervals at every rule's interval bounds, and each
// interval lists, in rule order, the rules keyed there whose condition holds on all of it. A packet
// looks up its value on each key (one binary search each), and merges those lists with the list of
// rules keyed on nothing (schedules, non-IP frame types, wide or negated conditions), in rule order;
// each candidate is then checked in full by the same code as the rule-by-rule walk. A rule outside
// the candidates fails at least one of its conditions, so the walk would have seen a miss there.
// That matters for allow rules only (a compatible allow rule that misses drops with note 123): they
// are kept in groups by what decides compatibility, and the walk asks each compatible group whether
// a member before the deciding rule was no candidate. Schedules are keyed on nothing because their
// check remembers a success in the rule, which must happen exactly as rule by rule.
//
// Bit-vector classification was the other choice; its memory grows with rules x intervals (25 MB at
// 10,000 host rules), where these lists stay near one entry per keyed rule. Skip steps help only
// where neighbouring rules share fields, which host rules by address do not.
//
// Memory: per keyed rule two interval starts and offsets and one list entry in the common case;
// the lists of one key are capped at kBudgetPerRule entries per keyed rule (the widest rules go to
// the always list beyond that), so the index stays linear in the rules.
#include <algorithm>
#include <atomic>
#include <cstring>

#include "common/byteorder.h"
#include "driver/core/core_packet_rules.h"
#include "driver/core/core_trace.h"
#include "driver/platform/gf_platform.h"

namespace {

constexpr const char* AREA = "net.packet";
constexpr int kMaxIntervals = 16;
constexpr uint64_t kBudgetPerRule = 8;
constexpr uint64_t kBudgetBase = 1024;
// A condition that admits more than this share of its value space is not worth keying on.
constexpr double kMaxCoverage = 1.0 / 16;

struct interval {
    uint64_t lo, end; // [lo, end)
};

struct rule_intervals {
    interval iv[kMaxIntervals];
    int n;
    double coverage;
};

struct key_entry {
    uint32_t rule;
    uint32_t lo;
    uint64_t end;
    uint32_t a, b; // the elementary intervals it covers, [a, b)
};

// Entries of one key, in rule order; grows by doubling.
struct entry_buf {
    key_entry* p;
    uint32_t n, cap;
    uint32_t rules; // rules keyed here
};

bool push_entry(entry_buf* b, const key_entry& e)
{
    if (b->n == b->cap) {
        uint32_t cap = b->cap ? 2 * b->cap : 256;
        auto* q = static_cast<key_entry*>(gf_alloc(sizeof(key_entry) * cap));
        if (!q)
            return false;
        if (b->n)
            std::memcpy(q, b->p, sizeof(key_entry) * b->n);
        gf_free(b->p);
        b->p = q;
        b->cap = cap;
    }
    b->p[b->n++] = e;
    return true;
}

bool add_interval(rule_intervals* out, uint64_t lo, uint64_t end)
{
    if (lo >= end)
        return true; // empty: admits nothing
    if (out->n == kMaxIntervals)
        return false;
    out->iv[out->n++] = {lo, end};
    return true;
}

// Sorts and merges overlapping or touching intervals; sets the coverage of a space of `space` values.
void normalise(rule_intervals* out, double space)
{
    if (out->n > 1)
        std::sort(out->iv, out->iv + out->n, [](const interval& a, const interval& b) { return a.lo < b.lo; });
    int w = 0;
    for (int i = 0; i < out->n; i++) {
        if (w && out->iv[i].lo <= out->iv[w - 1].end)
            out->iv[w - 1].end = std::max(out->iv[w - 1].end, out->iv[i].end);
        else
            out->iv[w++] = out->iv[i];
    }
    out->n = w;
    double sum = 0;
    for (int i = 0; i < w; i++)
        sum += double(out->iv[i].end - out->iv[i].lo);
    out->coverage = sum / space;
}

// The IPv4 addresses an address list of one side admits; false when the list cannot be keyed
// (negated, an IPv6 entry, too many entries).
bool address_intervals(const rule_tables& t, const qvx_endpoint_spec& s, rule_intervals* out)
{
    out->n = 0;
    if (!s.addrs.count.get() && !s.ranges.count.get())
        return false;
    if (s.negate.get() & QVX_EP_NOT_IP)
        return false;
    uint32_t i, end;
    if (packet_list_bounds(s.addrs, t.n_masks, &i, &end)) {
        for (; i < end; i++) {
            const qvx_ip_mask_entry& e = t.masks[i];
            if (packet_entry_is_v6(e.family))
                return false;
            // Every address that agrees with the entry under its mask lies between the entry with the
            // mask's zero bits cleared and with them set; for a mask that is no prefix the interval
            // holds more than the matches, which the full check sorts out.
            uint32_t m = qv::load_be32(e.mask), inv = ~m;
            uint32_t lo = qv::load_be32(e.addr) & m;
            if (!add_interval(out, lo, uint64_t(lo) + inv + 1))
                return false;
        }
    }
    if (packet_list_bounds(s.ranges, t.n_ranges, &i, &end)) {
        for (; i < end; i++) {
            const qvx_ip_range_entry& e = t.ranges[i];
            if (packet_entry_is_v6(e.family))
                return false;
            if (!add_interval(out, qv::load_be32(e.lo), uint64_t(qv::load_be32(e.hi)) + 1))
                return false;
        }
    }
    normalise(out, 4294967296.0);
    return true;
}

// The ports a port list of one side admits, for a rule that only TCP or UDP packets can match.
bool port_intervals(const rule_tables& t, const qvx_packet_rule& r, const qvx_endpoint_spec& s, rule_intervals* out)
{
    out->n = 0;
    uint16_t p1 = r.protocol.get(), p2 = r.protocol2.get();
    if ((p1 != 6 && p1 != 17) || (p2 && p2 != 6 && p2 != 17) || (r.flags.get() & QVX_PR_NOT_PROTOCOL))
        return false;
    if (!s.ports.count.get() || (s.negate.get() & QVX_EP_NOT_PORT))
        return false;
    uint32_t i, end;
    if (packet_list_bounds(s.ports, t.n_ports, &i, &end))
        for (; i < end; i++)
            if (!add_interval(out, t.ports[i].lo.get(), uint64_t(t.ports[i].hi.get()) + 1))
                return false;
    normalise(out, 65536.0);
    return true;
}

// The key a rule is indexed by, with its intervals; PR_ALWAYS or PR_NEVER otherwise.
uint8_t choose_key(const rule_tables& t, const qvx_packet_rule& r, rule_intervals* best)
{
    uint16_t fl = r.flags.get();
    if (!(fl & QVX_PR_TYPE1))
        return PR_NEVER;
    uint16_t ft = r.frame_type.get();
    // A schedule check writes to the rule; other frame types match before any IP condition.
    if (r.schedule.get() || (fl & QVX_PR_NOT_FRAME_TYPE) || (ft && ft != 0x0800 && ft != 0x86DD && ft != 0x1000))
        return PR_ALWAYS;
    uint8_t key = PR_ALWAYS;
    best->coverage = kMaxCoverage;
    rule_intervals cand;
    for (uint8_t k = 0; k < PR_KEYS; k++) {
        const qvx_endpoint_spec& s = (k == PR_KEY_DST_ADDR || k == PR_KEY_DST_PORT) ? r.dst : r.src;
        bool ok = k <= PR_KEY_SRC_ADDR ? address_intervals(t, s, &cand) : port_intervals(t, r, s, &cand);
        if (ok && cand.coverage <= best->coverage) {
            if (key != PR_ALWAYS && cand.coverage == best->coverage)
                continue;
            *best = cand;
            key = k;
        }
    }
    return key;
}

template <typename T>
void vec(const qvx_table_rec* tr, unsigned i, const T** p, uint32_t* n)
{
    *p = tr->vec[i].ptr.get<const T>();
    *n = *p ? tr->vec[i].count.get() : 0;
}

template <typename T>
T* alloc_array(packet_rule_index* x, uint64_t n)
{
    uint64_t bytes = (n ? n : 1) * sizeof(T);
    x->bytes += bytes;
    return static_cast<T*>(gf_zalloc(size_t(bytes)));
}

// The sorted distinct starts of the elementary intervals of the entries, and the intervals each
// entry covers: one sort of every bound tagged with its entry, then one pass. The count of starts,
// or 0 when memory is short.
uint32_t make_starts(key_entry* e, uint32_t n, uint32_t* starts, uint64_t space)
{
    auto* tags = static_cast<uint64_t*>(gf_alloc(sizeof(uint64_t) * (2 * uint64_t(n) + 1)));
    if (!tags)
        return 0;
    uint32_t nt = 0;
    for (uint32_t i = 0; i < n; i++) {
        tags[nt++] = uint64_t(e[i].lo) << 32 | uint64_t(i) << 1;
        if (e[i].end < space)
            tags[nt++] = e[i].end << 32 | uint64_t(i) << 1 | 1;
        else
            e[i].b = UINT32_MAX; // up to the last interval
    }
    std::sort(tags, tags + nt);
    uint32_t m = 0;
    starts[m++] = 0;
    for (uint32_t j = 0; j < nt; j++) {
        uint32_t v = uint32_t(tags[j] >> 32);
        if (v != starts[m - 1])
            starts[m++] = v;
        key_entry& en = e[uint32_t(tags[j]) >> 1];
        (tags[j] & 1 ? en.b : en.a) = m - 1;
    }
    for (uint32_t i = 0; i < n; i++)
        if (e[i].b == UINT32_MAX)
            e[i].b = m;
    gf_free(tags);
    return m;
}

// Builds one key from its entries (in rule order). Rules whose lists would pass the budget move to
// the always list (their key_of entry becomes PR_ALWAYS). false when memory is short.
bool build_key(packet_rule_index* x, pr_key* k, key_entry* e, uint32_t n, uint64_t space, uint32_t n_keyed)
{
    uint32_t* starts = alloc_array<uint32_t>(x, 2 * uint64_t(n) + 1);
    if (!starts)
        return false;
    k->starts = starts;
    uint32_t m = make_starts(e, n, starts, space);
    if (!m)
        return false;
    uint64_t total = 0;
    for (uint32_t i = 0; i < n; i++)
        total += e[i].b - e[i].a;
    uint64_t budget = kBudgetPerRule * n_keyed + kBudgetBase;
    if (total > budget) {
        // Widest rules first out: per rule its entries' spans, sorted.
        struct rule_span {
            uint64_t span;
            uint32_t rule;
        };
        auto* rs = static_cast<rule_span*>(gf_alloc(sizeof(rule_span) * (n ? n : 1)));
        if (!rs)
            return false;
        uint32_t nr = 0;
        for (uint32_t i = 0; i < n; i++) {
            if (!nr || rs[nr - 1].rule != e[i].rule)
                rs[nr++] = {0, e[i].rule};
            rs[nr - 1].span += e[i].b - e[i].a;
        }
        std::sort(rs, rs + nr, [](const rule_span& a, const rule_span& b) { return a.span > b.span; });
        for (uint32_t i = 0; i < nr && total > budget; i++) {
            x->key_of[rs[i].rule] = PR_ALWAYS;
            total -= rs[i].span;
        }
        gf_free(rs);
        uint32_t w = 0;
        for (uint32_t i = 0; i < n; i++)
            if (x->key_of[e[i].rule] != PR_ALWAYS)
                e[w++] = e[i];
        n = w;
        m = make_starts(e, n, starts, space);
        if (!m)
            return false;
        total = 0;
        for (uint32_t i = 0; i < n; i++)
            total += e[i].b - e[i].a;
    }
    k->m = m;
    k->offs = alloc_array<uint32_t>(x, uint64_t(m) + 1);
    k->ids = alloc_array<uint32_t>(x, total);
    if (!k->offs || !k->ids)
        return false;
    for (uint32_t i = 0; i < n; i++)
        for (uint32_t j = e[i].a; j < e[i].b; j++)
            k->offs[j + 1]++;
    for (uint32_t j = 0; j < m; j++)
        k->offs[j + 1] += k->offs[j];
    // Fill in rule order, so that every interval's list ascends; offs[j] walks up to offs[j + 1].
    for (uint32_t i = 0; i < n; i++)
        for (uint32_t j = e[i].a; j < e[i].b; j++)
            k->ids[k->offs[j]++] = e[i].rule;
    for (uint32_t j = m; j > 0; j--)
        k->offs[j] = k->offs[j - 1];
    k->offs[0] = 0;
    return true;
}

bool same_group(const pr_group& g, const qvx_packet_rule& r)
{
    return !g.mixed && g.incoming == bool(r.flags.get() & QVX_PR_DIRECTION) && g.ifmask == r.ifmask.get() &&
           g.has_context == (r.context.get() != 0) && g.icmp6 == (r.protocol.get() == 58);
}

// An allow rule whose miss drops: one that is on.
bool counts_as_allow(const qvx_packet_rule& r)
{
    return r.action.get() == 0 && (r.flags.get() & QVX_PR_TYPE1);
}

// Groups of the allow rules; the last group takes every rule beyond PR_MAX_GROUPS signatures.
bool build_groups(packet_rule_index* x, const rule_tables& t)
{
    uint32_t n_allow = 0, n_log = 0;
    for (uint32_t i = 0; i < t.n_rules; i++)
        if (counts_as_allow(t.rules[i])) {
            n_allow++;
            n_log += (t.rules[i].flags.get() & QVX_PR_LOG) != 0;
        }
    x->allow = alloc_array<uint32_t>(x, n_allow);
    x->allow_log = alloc_array<uint32_t>(x, n_log);
    if (!x->allow || !x->allow_log)
        return false;
    pr_group* g = x->groups;
    auto group_of = [&](const qvx_packet_rule& r) -> pr_group& {
        for (uint32_t j = 0; j < x->n_groups; j++)
            if (same_group(g[j], r) || g[j].mixed)
                return g[j];
        pr_group& ng = g[x->n_groups++];
        ng.mixed = x->n_groups == PR_MAX_GROUPS + 1;
        ng.incoming = r.flags.get() & QVX_PR_DIRECTION;
        ng.ifmask = r.ifmask.get();
        ng.has_context = r.context.get() != 0;
        ng.icmp6 = r.protocol.get() == 58;
        return ng;
    };
    // Count, place, fill.
    for (uint32_t i = 0; i < t.n_rules; i++)
        if (counts_as_allow(t.rules[i])) {
            pr_group& gr = group_of(t.rules[i]);
            gr.n++;
            gr.n_log += (t.rules[i].flags.get() & QVX_PR_LOG) != 0;
        }
    uint32_t a = 0, l = 0;
    for (uint32_t j = 0; j < x->n_groups; j++) {
        g[j].first = a;
        g[j].first_log = l;
        a += g[j].n;
        l += g[j].n_log;
        g[j].n = g[j].n_log = 0;
    }
    for (uint32_t i = 0; i < t.n_rules; i++)
        if (counts_as_allow(t.rules[i])) {
            pr_group& gr = group_of(t.rules[i]);
            x->allow[gr.first + gr.n++] = i;
            if (t.rules[i].flags.get() & QVX_PR_LOG)
                x->allow_log[gr.first_log + gr.n_log++] = i;
        }
    return true;
}

void index_free(packet_rule_index* x)
{
    if (!x)
        return;
    for (pr_key& k : x->keys) {
        gf_free(k.starts);
        gf_free(k.offs);
        gf_free(k.ids);
    }
    gf_free(x->key_of);
    gf_free(x->always);
    gf_free(x->allow);
    gf_free(x->allow_log);
    gf_free(x);
}

packet_rule_index* index_build(const rule_tables& t)
{
    auto* x = static_cast<packet_rule_index*>(gf_zalloc(sizeof(packet_rule_index)));
    if (!x)
        return nullptr;
    x->bytes = sizeof(packet_rule_index);
    x->n_rules = t.n_rules;
    x->key_of = alloc_array<uint8_t>(x, t.n_rules);
    // Entries of every key, in rule order.
    entry_buf e[PR_KEYS] = {};
    rule_intervals ri;
    bool ok = x->key_of != nullptr;
    for (uint32_t i = 0; ok && i < t.n_rules; i++) {
        uint8_t k = choose_key(t, t.rules[i], &ri);
        x->key_of[i] = k;
        if (k >= PR_KEYS)
            continue;
        e[k].rules++;
        for (int j = 0; ok && j < ri.n; j++)
            ok = push_entry(&e[k], {i, uint32_t(ri.iv[j].lo), ri.iv[j].end, 0, 0});
    }
    for (int k = 0; ok && k < PR_KEYS; k++) {
        uint64_t space = k <= PR_KEY_SRC_ADDR ? 1ull << 32 : 1ull << 16;
        ok = build_key(x, &x->keys[k], e[k].p, e[k].n, space, e[k].rules);
    }
    for (entry_buf& b : e)
        gf_free(b.p);
    if (ok) {
        for (uint32_t i = 0; i < t.n_rules; i++)
            x->n_always += x->key_of[i] == PR_ALWAYS;
        x->always = alloc_array<uint32_t>(x, x->n_always);
        ok = x->always != nullptr;
        for (uint32_t i = 0, w = 0; ok && i < t.n_rules; i++)
            if (x->key_of[i] == PR_ALWAYS)
                x->always[w++] = i;
    }
    if (ok)
        ok = build_groups(x, t);
    if (!ok) {
        index_free(x);
        return nullptr;
    }
    return x;
}

} // namespace

bool packet_rules_walk_linear_g;

rule_tables packet_rule_tables(const qvx_config_header* conf)
{
    rule_tables t{};
    const qvx_table_rec* tr = conf ? conf->table.get<const qvx_table_rec>() : nullptr;
    if (!tr)
        return t;
    vec(tr, QVX_TV_PACKET_RULES, &t.rules, &t.n_rules);
    vec(tr, QVX_TV_MACS, &t.macs, &t.n_macs);
    vec(tr, QVX_TV_PORTS, &t.ports, &t.n_ports);
    vec(tr, QVX_TV_IP_RANGES, &t.ranges, &t.n_ranges);
    vec(tr, QVX_TV_IP_MASKS, &t.masks, &t.n_masks);
    return t;
}

void packet_rule_index_free(packet_rule_index* x)
{
    index_free(x);
}

packet_rule_index* packet_rule_index_build(const qvx_config_header* cfg)
{
    rule_tables t = packet_rule_tables(cfg);
    uint64_t t0 = gf_clock_uptime_usec();
    packet_rule_index* x = index_build(t);
    uint64_t us = gf_clock_uptime_usec() - t0;
    if (!x) {
        QVA_TRACE(1, AREA, "packet rule index: no memory for %u rules; rules are walked one by one", t.n_rules);
        return nullptr;
    }
    QVA_TRACE(2, AREA, "packet rule index: %u rules, %u always checked, %llu bytes, built in %llu us", t.n_rules,
              x->n_always, static_cast<unsigned long long>(x->bytes), static_cast<unsigned long long>(us));
    return x;
}

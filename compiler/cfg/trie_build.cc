// Pattern automaton builder: trie with compact child lists, failure links, output merge, and the
// dense/sparse layout of records.h.
#include "compiler/cfg/trie_build.h"

#include <algorithm>
#include <cstring>

namespace {

constexpr uint32_t kRoot = 0;
constexpr uint32_t kNone = UINT32_MAX;

inline uint8_t fold(uint8_t c) { return c >= 'A' && c <= 'Z' ? uint8_t(c + 32) : c; }

uint32_t kid(const qvx_trie_node& n, uint8_t c)
{
    auto it = std::lower_bound(n.kids.begin(), n.kids.end(), std::pair<uint8_t, uint32_t>(c, 0),
                               [](const auto& a, const auto& b) { return a.first < b.first; });
    return it != n.kids.end() && it->first == c ? it->second : kNone;
}

bool is_full(const qvx_trie_node& n) { return n.depth < QVX_FULL_DEPTH || n.kids.size() > QVX_FULL_BRANCHES; }

// Node ids by depth, root first; ids in creation order within a depth.
std::vector<uint32_t> depth_order(const qvx_trie_build& t)
{
    std::vector<uint32_t> order(t.nodes.size());
    for (uint32_t i = 0; i < order.size(); ++i)
        order[i] = i;
    std::stable_sort(order.begin(), order.end(),
                     [&](uint32_t a, uint32_t b) { return t.nodes[a].depth < t.nodes[b].depth; });
    return order;
}

qv::be32 be(uint32_t v)
{
    qv::be32 x;
    x = v;
    return x;
}

} // namespace

void initpattern(qvx_trie_build* t) { *t = qvx_trie_build{}; }

int addpattern1(qvx_trie_build* t, const uint8_t* bytes, size_t len, uint32_t rule_index, const qvx_pattern_rule& rec)
{
    if (len == 0)
        return -1;
    if (t->nodes.empty())
        t->nodes.emplace_back();
    uint32_t s = kRoot;
    for (size_t i = 0; i < len; ++i) {
        uint8_t c = fold(bytes[i]);
        uint32_t next = kid(t->nodes[s], c);
        if (next == kNone) {
            next = uint32_t(t->nodes.size());
            qvx_trie_node n;
            n.parent = s;
            n.depth = t->nodes[s].depth + 1;
            n.byte = c;
            t->nodes.push_back(std::move(n));
            auto& kids = t->nodes[s].kids;
            kids.insert(std::upper_bound(kids.begin(), kids.end(), std::pair<uint8_t, uint32_t>(c, 0),
                                         [](const auto& a, const auto& b) { return a.first < b.first; }),
                        {c, next});
        }
        s = next;
    }
    t->pattern_bytes += len;
    qvx_trie_node& end = t->nodes[s];
    for (uint32_t seq : end.rules)
        if (t->rules[seq].first == rule_index)
            return 0;
    end.rules.push_back(uint32_t(t->rules.size())); // sequence numbers only grow: the list stays sorted
    t->rules.push_back({rule_index, rec});
    return 0;
}

void add_faillinks(qvx_trie_build* t)
{
    std::vector<uint32_t> order = depth_order(*t);
    for (uint32_t s : order) {
        qvx_trie_node& n = t->nodes[s];
        if (n.depth < 2) {
            n.fail = kRoot;
            continue;
        }
        uint32_t f = t->nodes[n.parent].fail;
        while (f != kRoot && kid(t->nodes[f], n.byte) == kNone)
            f = t->nodes[f].fail;
        uint32_t x = kid(t->nodes[f], n.byte);
        n.fail = x == kNone ? kRoot : x;
        t->nodes[n.fail].is_fail_target = true;
    }
    // Shallower states first, so each failure state's list is complete when it is merged.
    for (uint32_t s : order) {
        qvx_trie_node& n = t->nodes[s];
        const std::vector<uint32_t>& from = t->nodes[n.fail].rules;
        if (s == kRoot || from.empty())
            continue;
        std::vector<uint32_t> merged;
        merged.reserve(n.rules.size() + from.size());
        std::set_union(n.rules.begin(), n.rules.end(), from.begin(), from.end(), std::back_inserter(merged));
        n.rules = std::move(merged);
    }
}

void optimizepattern(qvx_trie_build* t)
{
    t->rows.clear();
    for (qvx_trie_node& n : t->nodes)
        n.full = is_full(n);
    for (uint32_t s = 0; s < t->nodes.size(); ++s) {
        if (!t->nodes[s].full)
            continue;
        std::vector<uint32_t> row(256, kNone);
        for (const auto& [c, k] : t->nodes[s].kids)
            row[c] = k;
        // The first state down the failure chain that has a child for the byte gives the link.
        for (uint32_t f = t->nodes[s].fail; s != kRoot && f != kRoot; f = t->nodes[f].fail)
            for (const auto& [c, k] : t->nodes[f].kids)
                if (row[c] == kNone)
                    row[c] = k;
        for (unsigned c = 0; c < 256; ++c)
            if (row[c] == kNone) {
                uint32_t k = kid(t->nodes[kRoot], uint8_t(c));
                row[c] = k == kNone ? kRoot : k;
            }
        t->nodes[s].row = int32_t(t->rows.size());
        t->rows.push_back(std::move(row));
    }
}

int compilepattern(FILE* msgs, FILE* stats, qvx_trie_build* t, qvx_tag_arrays* out, qvx_tag_patterns* desc,
                   const qvx_pattern_rule* more, uint32_t n_more, const uint32_t* counter_rule, uint32_t max_counter)
{
    *out = qvx_tag_arrays{};
    std::memset(static_cast<void*>(desc), 0, sizeof *desc);
    if (t->nodes.empty())
        return 0;
    std::vector<qvx_trie_node>& nodes = t->nodes;
    if (nodes.size() > QVX_MAX_TAG_STATES) {
        // A state word numbers at most this many states: past it the walk would read numbers cut short.
        if (msgs)
            std::fprintf(msgs, "automaton of %zu states refused: a tag holds at most %u\n", nodes.size(),
                         QVX_MAX_TAG_STATES);
        return -2;
    }
    const uint32_t n = uint32_t(nodes.size());

    uint32_t n_full = 0, n_sparse_states = 0, branches = 0;
    for (qvx_trie_node& s : nodes)
        if (s.full)
            s.number = n_full++;
    for (qvx_trie_node& s : nodes)
        if (!s.full) {
            s.number = n_full + n_sparse_states++;
            branches += uint32_t(s.kids.size());
        }
    if (msgs)
        std::fprintf(msgs, "total %d; simple tr: %d totbranch=%d\n", int(n), int(n_sparse_states), int(branches));
    if (stats)
        for (const qvx_trie_node& s : nodes)
            std::fprintf(stats, "%d\t%d\t%d\t%s\n", int(s.number), int(s.depth),
                         int(s.full ? 256 : s.kids.size()), s.rules.empty() ? "" : "*");

    auto word = [&](uint32_t id) {
        const qvx_trie_node& s = nodes[id];
        return (s.number << 2) | (s.full ? 0 : QVX_SW_SPARSE) | (s.rules.empty() ? 0 : QVX_SW_ACCEPT);
    };

    out->rows.resize(size_t(n_full) * 256);
    out->sparse_start.assign(n, be(0));
    out->fail.resize(n);
    out->first_rule.assign(n, be(0));
    out->rules.resize(1); // record 0 is unused
    uint32_t first_matching = n;
    for (uint32_t id = 0; id < n; ++id) {
        const qvx_trie_node& s = nodes[id];
        const qvx_trie_node& f = nodes[s.fail];
        out->fail[s.number] = be((f.number << 1) | (f.full ? 0 : 1));
        if (!s.rules.empty()) {
            out->first_rule[s.number] = be(uint32_t(out->rules.size()));
            first_matching = std::min(first_matching, s.number);
            for (uint32_t seq : s.rules) {
                qvx_pattern_rule r = t->rules[seq].second;
                r.flags = uint16_t(r.flags & ~QVX_RULE_LAST);
                out->rules.push_back(r);
            }
            out->rules.back().flags = uint16_t(out->rules.back().flags | QVX_RULE_LAST);
        }
        if (s.full) {
            qv::be32* row = &out->rows[size_t(s.number) * 256];
            const std::vector<uint32_t>& links = t->rows[size_t(s.row)];
            for (unsigned c = 0; c < 256; ++c)
                row[c] = be(word(links[c]));
            for (unsigned c = 'A'; c <= 'Z'; ++c)
                row[c] = row[c + 32];
        }
    }
    for (uint32_t id = 0; id < n; ++id) { // sparse lists in state-number order (= id order)
        const qvx_trie_node& s = nodes[id];
        if (s.full)
            continue;
        out->sparse_start[s.number] = be(uint32_t(out->sparse.size()));
        for (const auto& [c, k] : s.kids)
            out->sparse.push_back(be((word(k) << QVX_SPARSE_BYTE_BITS) | c));
        out->sparse.push_back(be(QVX_SPARSE_END));
    }
    uint32_t n_accept = uint32_t(out->rules.size() - 1);
    out->rules.insert(out->rules.end(), more, more + n_more);
    out->counters.resize(out->rules.size());
    if (counter_rule)
        for (uint32_t c = 0; c <= max_counter; ++c)
            out->counter_rule.push_back(be(counter_rule[c]));
    else
        out->counter_rule.push_back(be(0)), max_counter = 0;

    desc->rows.set(out->rows.data());
    desc->sparse_start.set(out->sparse_start.data());
    desc->sparse.set(out->sparse.data());
    desc->n_sparse = uint32_t(out->sparse.size());
    desc->fail.set(out->fail.data());
    desc->n_states = n;
    desc->first_rule.set(out->first_rule.data());
    desc->rules.set(out->rules.data());
    desc->counters.set(out->counters.data());
    desc->counter_rule.set(out->counter_rule.data());
    desc->max_counter = max_counter;
    desc->n_accept_rules = n_accept;
    desc->n_more_rules = n_more;
    desc->n_counters = max_counter;
    desc->total_states = n;
    desc->first_sparse = n_full;
    desc->first_matching = first_matching;
    desc->n_rows = n_full;
    return 0;
}

// The code side of the document: hands the code blocks (filters' rules, connection types' init
// code, subs and typedefs, contexts) to the rule-language compiler and answers what it asks of the
// document.
#include <cctype>
#include <cstring>

#include "compiler/cfg/bpreg.h"
#include "compiler/cfg/trie_build.h"
#include "compiler/qvc/qvc.h"
#include "compiler/rules/rules.h"

namespace {

qvr_state rules;
qvr_image image;
qvx_tag_arrays tag_arrays[QVX_NTAGS];

void on_error(void*, const char* msg)
{
    errf("%s", msg);
}

void on_note(void*, const char* msg)
{
    notef("%s", msg);
}

bool open_filter(void*, qvr_filter_ref* f)
{
    if (g.state != ST_PAYLOAD || g.cur_filter < 0 || size_t(g.cur_filter) >= g.filters.size())
        return false;
    qvc_filter& r = g.filters[size_t(g.cur_filter)];
    f->id = r.id;
    f->ctype = r.ctype;
    f->seq = r.seq;
    f->string_base = r.stroff;
    f->state = g.filter_state;
    f->cmask = g.filter_cmask;
    f->ctest = g.filter_ctest;
    f->pg = &r.pg;
    f->flags = &r.flags;
    f->rule_count = &g.filter_rule_count;
    return true;
}

// The internal number of the open connection type: the one it will take while more elements may
// still add rules to it, else the one it took.
int open_contype(void*)
{
    return g.ct_open_first >= 0 ? g.next_ctype : g.ct_last_internal;
}

uint32_t* init_word(void*, bool fwd)
{
    int ct = open_contype(nullptr);
    if (ct <= 0 || ct > 255 || !g.ct_type_have[ct] || g.ct_type_first[ct] >= g.ctrules.size())
        return nullptr;
    qvc_ctrule& r = g.ctrules[g.ct_type_first[ct]];
    return fwd ? &r.fwd : &r.bwd;
}

uint32_t vport(void*, const char* name)
{
    auto [it, fresh] = g.dynports.emplace(name, g.next_dynport);
    if (fresh)
        g.next_dynport++;
    return it->second;
}

int vport_ctype(void*, uint32_t port)
{
    for (const qvc_ctrule& r : g.ctrules)
        if (r.lo == port && r.hi == port)
            return r.ctype;
    return -1;
}

void system_setting(void*, const char** atts)
{
    parse_system_setting(atts);
}

bool regex_compile(const char* pat, qvx_bpreg* out)
{
    return bpreg_compile(pat, strlen(pat), out) == 0;
}

void search_prepare(const uint8_t* s, uint32_t n, bool fold, qvx_hp_table* out)
{
    uint8_t copy[256];
    memcpy(copy, s, n);
    hp_prep(copy, int(n), out, fold ? 1 : 0);
}

void sync()
{
    g.instruction_count = uint32_t(rules.insns.size());
}

bool start(int state, const char* name, const char** atts)
{
    g.state = state;
    bool took = qvr_start(&rules, name, atts);
    sync();
    return took;
}

bool end(int, const char* name)
{
    bool took = qvr_end(&rules, name);
    sync();
    // The reader closes the context record next: it sees the count before the closing BREAKs.
    if (!took && strcmp(name, "context") == 0)
        g.instruction_count = rules.context_code_end;
    return took;
}

void chardata(int, const char* s, int len)
{
    qvr_text(&rules, s, len);
}

}  // namespace

void qvc_code_init()
{
    rules = qvr_state{};
    rules.host.error = on_error;
    rules.host.note = on_note;
    rules.host.strings = &g.strings;
    rules.host.state = &g.state;
    rules.host.nesting = &g.nesting;
    rules.host.events = &g.events;
    rules.host.filter = open_filter;
    rules.host.contype = open_contype;
    rules.host.init_word = init_word;
    rules.host.vport = vport;
    rules.host.vport_ctype = vport_ctype;
    rules.host.system_setting = system_setting;
    rules.host.rule_no = &g.rule_no;
    rules.host.regex_compile = regex_compile;
    rules.host.search_prepare = search_prepare;
    qvr_init(&rules);
    qvc_code = {start, end, chardata};
    sync();
}

void qvc_code_preload(const qvx_filter_set* fs)
{
    qvr_preload(&rules, fs);
    sync();
}

void qvc_code_finish()
{
    qvr_finish(&rules, &g.event_first);
    g.nglobals = int(rules.nglobals);
    sync();
}

// One statistics line per pattern: tag, fixed bytes, their length and the filter's name.
static void pattern_stats(unsigned tag, const uint8_t* bytes, uint32_t n, const qvx_pattern_rule& r)
{
    const char* name = "?";
    for (const qvc_filter& f : g.filters)
        if (f.ctype == r.ctype && f.seq == r.filter_seq.get() && !f.name.empty())
            name = f.name.c_str();
    qvc_stats("%d\t", int(tag));
    for (uint32_t i = 0; i < n; i++) {
        if (isprint(bytes[i]))
            qvc_stats("%c", bytes[i]);
        else
            qvc_stats("\\x%02x", bytes[i]);
    }
    qvc_stats("\t%d\t%s\n", int(n), name);
}

// The pattern automaton of each tag that has pattern rules.
static void build_tags(qvx_filter_set* fs)
{
    uint32_t ntags = 0;
    for (unsigned t = 0; t < QVX_NTAGS; t++) {
        tag_arrays[t] = qvx_tag_arrays{};
        const std::vector<qvx_pattern_rule>& list = rules.tag_rules[t];
        if (list.empty())
            continue;
        qvx_trie_build trie;
        initpattern(&trie);
        uint64_t chars = 0;
        // A `counter` element's pattern is tested where its counter falls due, not searched for.
        std::vector<bool> counter_target(list.size(), false);
        for (uint32_t c : rules.counter_rule[t])
            if (c != 0 && c < list.size())
                counter_target[c] = true;
        for (uint32_t i = 0; i < list.size(); i++) {
            const qvx_pattern_rule& r = list[i];
            if (counter_target[i])
                continue;
            uint32_t fixed = uint32_t(r.pat_len) - r.fixed_start - r.tail_len;
            const uint8_t* bytes =
                reinterpret_cast<const uint8_t*>(g.strings.data()) + r.pat_offset.get() + r.fixed_start;
            chars += fixed;
            addpattern1(&trie, bytes, fixed, i, r);
            if (qvc_statsfp)
                pattern_stats(t, bytes, fixed, r);
        }
        size_t orig_states = trie.nodes.size();
        if (orig_states > QVX_MAX_TAG_STATES) {
            // Written anyway, the filter would refuse the image; the manager hears why here.
            errf("the patterns of tag %d make an automaton of %zu states, more than the %u one tag can hold "
                 "(%zu patterns, %llu pattern bytes): spread them over more tags or shorten them",
                 int(t), orig_states, QVX_MAX_TAG_STATES, list.size(), (unsigned long long)chars);
            continue;
        }
        add_faillinks(&trie);
        optimizepattern(&trie);
        uint32_t n_accept = 0;
        for (size_t n = 1; n < trie.nodes.size(); n++)
            n_accept += uint32_t(trie.nodes[n].rules.size());
        // One further record per counter, after the rule records of the accepting states: the
        // `counter` element's record for a counter opened by `startcount`, the record of each further
        // piece of an extended pattern (its own bytes; the next piece by the next counter), and, for
        // each `init` element without a pattern, a start-up counter of its own after all others.
        uint32_t max_counter = rules.tag_counters[t];
        std::vector<uint32_t> inits;
        for (uint32_t i = 0; i < list.size(); i++)
            if ((list[i].flags.get() & QVX_RULE_INIT) && list[i].pat_len == 0)
                inits.push_back(i);
        uint32_t init_first = max_counter + 1;
        uint32_t total = max_counter + uint32_t(inits.size());
        std::vector<qvx_pattern_rule> more(total);
        std::vector<uint32_t> counter_rule(total + 1, 0);
        const std::vector<uint32_t>& opened = rules.counter_rule[t];
        for (uint32_t c = 1; c <= max_counter; c++)
            if (c < opened.size() && opened[c] != 0 && opened[c] < list.size())
                more[c - 1] = list[opened[c]];
        const std::vector<qvr_state::piece>& pieces = rules.pieces[t];
        for (const qvx_pattern_rule& r : list) {
            uint32_t k = r.ext[0], first = r.counter.get();
            if (k == 0 || first == 0 || first + k - 1 > max_counter || first + k - 1 >= pieces.size())
                continue;
            for (uint32_t i = 0; i < k; i++) {
                uint32_t c = first + i;
                const qvr_state::piece& p = pieces[c];
                qvx_pattern_rule rec = r;
                rec.pat_offset = r.pat_offset.get() + p.start;
                rec.pat_len = uint8_t(r.pat_len - p.start);
                rec.fixed_start = p.class_len;
                rec.tail_len = uint8_t(r.pat_len - p.start - p.len);
                rec.ext[0] = uint8_t(k - 1 - i);
                rec.ext[1] = p.start;
                bool opens = i + 1 < k || (r.flags.get() & QVX_RULE_STARTCOUNT);
                rec.counter = uint16_t(opens ? c + 1 : 0);
                rec.flags = uint16_t(r.flags.get() & ~QVX_RULE_LAST);
                more[c - 1] = rec;
            }
        }
        for (uint32_t j = 0; j < inits.size(); j++)
            more[init_first + j - 1] = list[inits[j]];
        for (uint32_t c = 1; c <= total; c++)
            counter_rule[c] = n_accept + c;
        qvx_tag_patterns& desc = fs->tags[t];
        if (compilepattern(stdout, qvc_statsfp, &trie, &tag_arrays[t], &desc, more.data(), total,
                           counter_rule.data(), total) != 0 ||
            desc.n_accept_rules.get() != n_accept)
            errf("pattern automaton of tag %d could not be built", int(t));
        desc.init_first = inits.empty() ? 0 : init_first;
        desc.n_init = uint32_t(inits.size());
        fprintf(stderr,
                "tag %d: rules=%d pattern chars=%d; orig states=%d, total states=%d; compressed states=%d "
                "firstoneway=%d; firstmatching=%d total accepting=%d; rulesize=%d\n",
                int(t), int(list.size()), int(chars), int(orig_states), int(desc.total_states.get()),
                int(desc.n_rows.get()), int(desc.first_sparse.get()), int(desc.first_matching.get()),
                int(desc.n_accept_rules.get()), int(tag_arrays[t].rules.size()));
        ntags = t + 1;
    }
    fs->ntags = ntags;
}

void qvc_code_fill(qvx_filter_set* fs)
{
    qvr_fill(&rules, g.event_first, &image, fs);
    build_tags(fs);
    if (rules.debug_mode)
        fs->flags = fs->flags.get() | uint64_t(1) << 61;
}

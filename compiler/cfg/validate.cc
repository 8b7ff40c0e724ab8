// Image check of a compiled configuration after a full read: every reference the module follows
// without looking (instruction targets, type-table links, string and pattern offsets, per-id
// arrays, list references, automaton transitions) lies inside its vector.
#include <cstring>
#include <initializer_list>

#include "compiler/cfg/cfgfile.h"

namespace {

struct checker {
    const uint8_t* lo;
    const uint8_t* hi;
    const qvx_config_header* hdr;
    const qvx_filter_set* fs;
    const qvx_table_rec* tr;
    qvx_cfg_fault* fault;

    // Counts, cached.
    uint32_t n_ids, n_filters, n_insns, n_types, n_events, n_event_rules, n_contexts, strings_len;
    const uint8_t* strings;
    const qv::be32* first_filter;
    const qv::be32* filter_count;

    int bad(const char* what, uint32_t index)
    {
        if (fault) {
            fault->what = what;
            fault->index = index;
        }
        return QVX_CFG_EINVAL;
    }

    template <typename T>
    const T* vec(const qvx_ptr& p) const
    {
        return p.get<const T>();
    }
    template <typename T>
    const T* row(unsigned v) const
    {
        return tr->vec[v].ptr.get<const T>();
    }
    uint32_t rows(unsigned v) const { return tr->vec[v].count; }

    static bool in_list(uint32_t first, uint32_t count, uint32_t n) { return uint64_t(first) + count <= n; }
    static bool ip_entry_ok(uint32_t family, const uint8_t* a, const uint8_t* b)
    {
        if (family == QVX_IP_FAMILY_V6)
            return true;
        if (family != QVX_IP_FAMILY_V4)
            return false;
        for (int k = 4; k < 16; ++k)
            if (a[k] || b[k])
                return false;
        return true;
    }
    static bool index_or_none(uint32_t idx, uint32_t n) { return idx == 0 || idx < n; }

    // A zero-terminated string at `off` inside the string area.
    bool cstring(uint32_t off) const
    {
        return off < strings_len && std::memchr(strings + off, 0, strings_len - off) != nullptr;
    }
    // A length-prefixed string at `off` inside the string area.
    bool counted(uint32_t off) const { return off < strings_len && uint64_t(off) + 1 + strings[off] <= strings_len; }
    // {connection type, sequence number} names an existing filter record.
    bool filter_ref(uint32_t ctype, uint32_t seq) const { return ctype < n_ids && seq < filter_count[ctype]; }

    int header();
    int log_policies();
    int table();
    int filters();
    int ctype_rules();
    int contexts();
    int events();
    int insns();
    int types();
    int searches();
    int rule(const qvx_pattern_rule& r, const char* what, uint32_t i);
    int tag(uint32_t t, uint8_t* colour);
};

int checker::header()
{
    if (hdr->revision != QVX_CFG_REVISION || hdr->version_major != QVX_CFG_VERSION_MAJOR ||
        hdr->version_minor != QVX_CFG_VERSION_MINOR || hdr->version_release != QVX_CFG_VERSION_RELEASE)
        return bad("header revision", 0);
    uint32_t n1 = hdr->n_port_tables;
    if (n1 < 1 || n1 > QVX_MAX_PORT_TABLES)
        return bad("port table count", n1);
    for (uint32_t k = 0; k < QVX_MAX_PORT_TABLES; ++k) {
        int32_t m = hdr->port_table_map[k];
        if (m < 0 || uint32_t(m) >= n1)
            return bad("port table map", k);
    }
    if (fs->magic != QVX_CFG_MAGIC)
        return bad("filter set magic", 0);
    if (fs->uri_options_len != sizeof(qvx_uri_options))
        return bad("URI options length", fs->uri_options_len);
    return 0;
}

int checker::log_policies()
{
    const auto* lp = hdr->log_policies.get<const qvx_log_policy>();
    uint32_t n_macs = rows(QVX_TV_MACS), n_ports = rows(QVX_TV_PORTS);
    uint32_t n_ranges = rows(QVX_TV_IP_RANGES), n_masks = rows(QVX_TV_IP_MASKS);
    for (uint32_t i = 0; i < hdr->n_log_policies; ++i) {
        uint32_t nf = lp[i].n_fields;
        if (nf > QVX_LOG_FIELDS)
            return bad("log policy field count", i);
        for (uint32_t f = 0; f < nf; ++f) {
            const qvx_log_policy_field& e = lp[i].fields[f];
            bool ok = true;
            switch (e.code) {
            case QVX_LF_INTERFACE:
            case QVX_LF_DESTMAC:
            case QVX_LF_SOURCEMAC:
                ok = in_list(e.value.list.list.first, e.value.list.list.count, n_macs);
                break;
            case QVX_LF_DESTPORT:
            case QVX_LF_SOURCEPORT:
                ok = in_list(e.value.list.list.first, e.value.list.list.count, n_ports);
                break;
            case QVX_LF_DESTIP:
            case QVX_LF_SOURCEIP:
                ok = in_list(e.value.ip.addr_first, e.value.ip.addr_count, n_masks) &&
                     in_list(e.value.ip.range_first, e.value.ip.range_count, n_ranges);
                break;
            default:
                ok = e.code <= QVX_LF_INVALID;
                break;
            }
            if (!ok)
                return bad("log policy field", i);
        }
    }
    return 0;
}

int checker::table()
{
    uint32_t n_sched = rows(QVX_TV_SCHEDULES), n_macs = rows(QVX_TV_MACS), n_ports = rows(QVX_TV_PORTS);
    uint32_t n_ranges = rows(QVX_TV_IP_RANGES), n_masks = rows(QVX_TV_IP_MASKS);
    const auto* pr = row<qvx_packet_rule>(QVX_TV_PACKET_RULES);
    for (uint32_t i = 0; i < rows(QVX_TV_PACKET_RULES); ++i) {
        if (!index_or_none(pr[i].schedule, n_sched))
            return bad("packet rule schedule", i);
        if (!index_or_none(pr[i].context, n_contexts))
            return bad("packet rule context", i);
        for (const qvx_endpoint_spec* ep : {&pr[i].src, &pr[i].dst}) {
            if (!in_list(ep->addrs.first, ep->addrs.count, n_masks) ||
                !in_list(ep->ranges.first, ep->ranges.count, n_ranges) ||
                !in_list(ep->ports.first, ep->ports.count, n_ports) ||
                !in_list(ep->macs.first, ep->macs.count, n_macs))
                return bad("packet rule list", i);
        }
    }
    const auto* mac = row<qvx_mac_entry>(QVX_TV_MACS);
    for (uint32_t i = 0; i < n_macs; ++i)
        if (mac[i].len > sizeof mac[i].addr)
            return bad("MAC entry length", i);
    // Each address entry has one family and one spelling: an IPv4 entry holds nothing beyond the
    // first 4 bytes of each half, so no reader can take it for anything else.
    const auto* mask = row<qvx_ip_mask_entry>(QVX_TV_IP_MASKS);
    for (uint32_t i = 0; i < n_masks; ++i)
        if (!ip_entry_ok(mask[i].family, mask[i].addr, mask[i].mask) || mask[i].zero36 != 0)
            return bad("address entry family", i);
    const auto* range = row<qvx_ip_range_entry>(QVX_TV_IP_RANGES);
    for (uint32_t i = 0; i < n_ranges; ++i)
        if (!ip_entry_ok(range[i].family, range[i].lo, range[i].hi) || range[i].zero36 != 0)
            return bad("address range family", i);
    return 0;
}

int checker::filters()
{
    if (n_ids > QVX_NCTYPE_SLOTS)
        return bad("connection-type count", n_ids);
    for (uint32_t t = 0; t < n_ids; ++t) {
        uint32_t first = first_filter[t], count = filter_count[t];
        if (count && (first == 0 || !in_list(first, count, n_filters)))
            return bad("per-id filter range", t);
        const auto* f = vec<qvx_filter_rec>(fs->filters);
        for (uint32_t s = 0; s < count; ++s)
            if (f[first + s].ctype != t || f[first + s].seq != s)
                return bad("per-id filter range", t);
    }
    const auto* f = vec<qvx_filter_rec>(fs->filters);
    for (uint32_t i = 1; i < n_filters; ++i) {
        uint32_t t = f[i].ctype, s = f[i].seq;
        if (!filter_ref(t, s) || first_filter[t] + s != i)
            return bad("filter record id", i);
        if (!index_or_none(f[i].context, n_contexts))
            return bad("filter record context", i);
        if (f[i].string_base > strings_len)
            return bad("filter record string base", i);
    }
    return 0;
}

int checker::ctype_rules()
{
    uint32_t n = fs->n_ctype_rules;
    const auto* cr = vec<qvx_ctype_rule>(fs->ctype_rules);
    for (uint32_t i = 0; i < n; ++i) {
        if (cr[i].ctype != 0 && cr[i].ctype >= n_ids)
            return bad("connection-type rule type", i);
        if (!index_or_none(cr[i].fwd_init, n_insns) || !index_or_none(cr[i].bwd_init, n_insns))
            return bad("connection-type rule init code", i);
    }
    for (uint32_t t = 0; t < QVX_NCTYPE_SLOTS; ++t) {
        uint32_t r = fs->ctype_first_rule[t];
        if (n ? r >= n : r != 0)
            return bad("connection-type first rule", t);
    }
    return 0;
}

int checker::contexts()
{
    const auto* c = vec<qvx_context_rec>(fs->contexts);
    for (uint32_t i = 1; i < n_contexts; ++i) {
        if (!index_or_none(c[i].code, n_insns))
            return bad("context code", i);
        // A context depends only on one defined before it, so dependencies never loop.
        if (c[i].depends >= i)
            return bad("context dependency", i);
        if ((c[i].table_name && !cstring(c[i].table_name)) || (c[i].var_name && !cstring(c[i].var_name)))
            return bad("context name", i);
    }
    return 0;
}

int checker::rule(const qvx_pattern_rule& r, const char* what, uint32_t i)
{
    if (!filter_ref(r.ctype, r.filter_seq) || r.code >= n_insns)
        return bad(what, i);
    return 0;
}

int checker::events()
{
    const auto* idx = vec<qv::be32>(fs->event_index);
    const auto* er = vec<qvx_pattern_rule>(fs->event_rules);
    if (n_events && !n_event_rules)
        return bad("event rules missing", 0);
    for (uint32_t e = 0; e < n_events; ++e)
        if (idx[e] >= n_event_rules)
            return bad("event index", e);
    if (!n_event_rules)
        return 0;
    // The end row stops every walk over the rules of one event.
    if (er[n_event_rules - 1].pat_offset != n_events + 1)
        return bad("event end row", n_event_rules - 1);
    for (uint32_t i = 0; i + 1 < n_event_rules; ++i) {
        if (er[i].pat_offset >= n_events)
            return bad("event rule event", i);
        if (int rc = rule(er[i], "event rule", i))
            return rc;
    }
    return 0;
}

int checker::insns()
{
    const auto* in = vec<qvx_insn>(fs->insns);
    for (uint32_t i = 0; i < n_insns; ++i) {
        uint16_t op = in[i].op, mode = in[i].mode;
        uint32_t a = in[i].operand;
        if (!qvx_op_valid(op))
            return bad("opcode", i);
        // An edit with the register bit names its position register in the operand's high half.
        bool edit = op >= QVX_OP_EDREPLACE && op <= QVX_OP_EDDELETE;
        uint32_t reg = edit ? a >> 16 : a;
        if (((mode & QVX_MODE_REG) && reg >= QVX_NREGS) || ((mode & QVX_MODE_REG2) && in[i].operand2 >= QVX_NREGS))
            return bad("register operand", i);
        bool ok = true;
        switch (op) {
        case QVX_OP_JUMP:
        case QVX_OP_IFTHEN:
        case QVX_OP_CALL:
            ok = (mode & QVX_MODE_REG) || a < n_insns;
            break;
        case QVX_OP_LEX:
        case QVX_OP_LEXREGION:
        case QVX_OP_PACKET_TRANSPORT_HEADER_LEX:
        case QVX_OP_PACKET_IP_HEADER_LEX:
            ok = (mode & QVX_MODE_REG) || a < n_types;
            break;
        case QVX_OP_SIGNAL:
            ok = (mode & QVX_MODE_REG) || a < n_events;
            break;
        case QVX_OP_LOG:
        case QVX_OP_DROP:
        case QVX_OP_DROPQ:
        case QVX_OP_SETDROP:
        case QVX_OP_DUMP:
            ok = (mode & QVX_MODE_REG) || cstring(a); // the note text
            break;
        case QVX_OP_STRLOAD:
            ok = (mode & QVX_MODE_REG) || counted(a);
            break;
        case QVX_OP_MODINSERT: {
            uint32_t kind = uint32_t(mode & QVX_MODE_DST) >> QVX_MODE_DST_SHIFT;
            ok = kind >= 1 && kind <= 5; // scan, lex, base64, uri, zed
            break;
        }
        default:
            break;
        }
        if (!ok)
            return bad("instruction target", i);
    }
    return 0;
}

int checker::types()
{
    const auto* ty = vec<qvx_type_rec>(fs->types);
    for (uint32_t i = 0; i < n_types; ++i) {
        uint32_t k = ty[i].kind, v = ty[i].value;
        bool ok = true;
        switch (k) {
        case 9:
        case QVX_TK_JUMP_KEY: // resolved to QVX_TK_JUMP before the file is written
            ok = false;
            break;
        case QVX_TK_STRUCT:
        case QVX_TK_ONERROR:
        case QVX_TK_JUMP:
        case QVX_TK_THEN:
        case QVX_TK_DO:
        case QVX_TK_LIMIT_END:
        case QVX_TK_TRY:
        case QVX_TK_TRY_END:
        case QVX_TK_CATCH:
        case QVX_TK_TRY_END2:
        case QVX_TK_TOKBUF_END:
            ok = v < n_types;
            break;
        case QVX_TK_REP:
        case QVX_TK_CASE_END:
            ok = v <= n_types;
            break;
        case QVX_TK_STRING:
        case QVX_TK_STRING_HOLD:
            ok = v < fs->n_searches || v == 0xFFFFFFFF; // -1: the string of a `dstring`
            break;
        case QVX_TK_REGEX:
            ok = v < fs->n_regexes;
            break;
        case QVX_TK_MUNCH:
            ok = v < fs->n_bytesets;
            break;
        case QVX_TK_TOK:
        case QVX_TK_TOKCMP:
            ok = counted(v);
            break;
        case QVX_TK_DBG:
        case QVX_TK_RET:
            ok = v == 0 || cstring(v);
            break;
        case QVX_TK_EXEC:
            ok = v < n_insns;
            break;
        case QVX_TK_BYTESCAN:
            ok = v < 256;
            break;
        case QVX_TK_CHOICE: {
            // The lexer's scan for the branch stops at the CHOICE_END: one must follow.
            ok = false;
            for (uint32_t j = i + 1; j < n_types && !ok; ++j) {
                uint32_t kj = ty[j].kind;
                if (kj == QVX_TK_CHOICE)
                    break;
                ok = kj == QVX_TK_CHOICE_END;
            }
            break;
        }
        default:
            ok = k <= QVX_TK_MAX_KIND;
            break;
        }
        if (!ok)
            return bad("type record", i);
    }
    return 0;
}

int checker::searches()
{
    const auto* hp = vec<qvx_hp_table>(fs->searches);
    for (uint32_t i = 0; i < fs->n_searches; ++i) {
        int32_t len = hp[i].len, off = hp[i].str_offset;
        if (len < 0 || len > 255 || off < 0 || !counted(uint32_t(off)) || strings[off] != len ||
            uint32_t(hp[i].nocase.get()) > 1)
            return bad("search table", i);
        int32_t most = len > 0 ? len : 1;
        for (const qv::bei32& s : hp[i].shift)
            if (s < 1 || s > most)
                return bad("search table shift", i);
    }
    return 0;
}

// A state word names an existing state, says "sparse" exactly for the sparse numbers and
// "accepting" exactly for the states with rules.
inline bool state_word_ok(uint32_t w, uint32_t n_states, uint32_t first_sparse, const qv::be32* first_rule)
{
    uint32_t s = w >> 2;
    return s < n_states && bool(w & QVX_SW_SPARSE) == (s >= first_sparse) &&
           bool(w & QVX_SW_ACCEPT) == (first_rule[s] != 0);
}

int checker::tag(uint32_t t, uint8_t* colour)
{
    const qvx_tag_patterns& tp = fs->tags[t];
    uint32_t n = tp.n_states, dense = tp.n_rows, n_sparse = tp.n_sparse;
    if (tp.total_states != n || tp.first_sparse != dense || dense < 1 || dense > n)
        return bad("automaton counts", t);
    const auto* rows = vec<qv::be32>(tp.rows);
    const auto* start = vec<qv::be32>(tp.sparse_start);
    const auto* sparse = vec<qv::be32>(tp.sparse);
    const auto* fail = vec<qv::be32>(tp.fail);
    const auto* first = vec<qv::be32>(tp.first_rule);
    const auto* rules = vec<qvx_pattern_rule>(tp.rules);
    const auto* counter_rule = vec<qv::be32>(tp.counter_rule);
    uint64_t n_rules = uint64_t(tp.n_accept_rules.get()) + tp.n_more_rules.get() + 1;
    if (n_rules > UINT32_MAX)
        return bad("automaton rule count", t);

    for (uint64_t i = 0, e = uint64_t(dense) * 256; i < e; ++i)
        if (!state_word_ok(rows[i], n, dense, first))
            return bad("automaton row", t);
    for (uint32_t s = dense; s < n; ++s) {
        uint32_t at = start[s];
        int prev = -1;
        for (;; ++at) {
            if (at >= n_sparse)
                return bad("automaton sparse list", t);
            uint32_t w = sparse[at];
            int byte = int(w & QVX_SPARSE_BYTE_MASK);
            if (w == QVX_SPARSE_END)
                break;
            if (byte > 255 || byte <= prev || (byte >= 'A' && byte <= 'Z') || !state_word_ok(w >> QVX_SPARSE_BYTE_BITS, n, dense, first))
                return bad("automaton sparse list", t);
            prev = byte;
        }
    }
    for (uint32_t s = 0; s < n; ++s) {
        uint32_t f = fail[s];
        if ((f >> 1) >= n || bool(f & 1) != ((f >> 1) >= dense))
            return bad("automaton failure link", t);
    }
    // Every failure chain of a sparse state reaches a dense state: colour 1 on the current chain,
    // 2 once known to end.
    std::memset(colour, 0, n);
    for (uint32_t s = dense; s < n; ++s) {
        uint32_t c = s;
        while (c >= dense && colour[c] == 0) {
            colour[c] = 1;
            c = fail[c] >> 1;
        }
        if (c >= dense && colour[c] == 1)
            return bad("automaton failure loop", t);
        for (c = s; c >= dense && colour[c] == 1; c = fail[c] >> 1)
            colour[c] = 2;
    }
    // Output walks run from a state's first rule to a record flagged last-of-state.
    uint32_t last = 0;
    for (uint32_t r = 1; r < n_rules; ++r)
        if (rules[r].flags & QVX_RULE_LAST)
            last = r;
    for (uint32_t s = 0; s < n; ++s)
        if (first[s] > last || (first[s] && first[s] > tp.n_accept_rules))
            return bad("automaton first rule", t);
    for (uint32_t r = 1; r < n_rules; ++r) {
        const qvx_pattern_rule& pr = rules[r];
        if (uint64_t(pr.pat_offset) + pr.pat_len > strings_len || pr.fixed_start + pr.tail_len > pr.pat_len)
            return bad("automaton rule pattern", t);
        if (int rc = rule(pr, "automaton rule", r))
            return rc;
    }
    for (uint64_t c = 0; c <= tp.max_counter; ++c)
        if (counter_rule[c] >= n_rules)
            return bad("automaton counter", t);
    // Start-up counters lie among the counters.
    if (tp.n_init && (tp.init_first == 0 || uint64_t(tp.init_first) + tp.n_init - 1 > tp.max_counter))
        return bad("automaton start-up counters", t);
    return 0;
}

} // namespace

int qvx_validate_filters(const void* buf, size_t len, qvx_cfg_fault* fault)
{
    checker ck{};
    ck.lo = static_cast<const uint8_t*>(buf);
    ck.hi = ck.lo + len;
    ck.fault = fault;
    if (len < sizeof(qvx_config_header))
        return ck.bad("image length", 0);
    ck.hdr = static_cast<const qvx_config_header*>(buf);
    ck.fs = ck.hdr->filter_set.get<const qvx_filter_set>();
    ck.tr = ck.hdr->table.get<const qvx_table_rec>();
    auto inside = [&](const void* p) {
        return static_cast<const uint8_t*>(p) >= ck.lo && static_cast<const uint8_t*>(p) < ck.hi;
    };
    if (!inside(ck.fs) || !inside(ck.tr) || !ck.fs->strings.get() || !ck.fs->insns.get())
        return ck.bad("image not read", 0);

    const qvx_filter_set* fs = ck.fs;
    ck.n_ids = fs->n_ids;
    ck.n_filters = fs->n_filters;
    ck.n_insns = fs->n_insns;
    ck.n_types = fs->n_types;
    ck.n_events = fs->n_events;
    ck.n_event_rules = fs->n_event_rules;
    ck.n_contexts = fs->n_contexts;
    ck.strings_len = fs->strings_len;
    ck.strings = fs->strings.get<const uint8_t>();
    ck.first_filter = fs->first_filter.get<const qv::be32>();
    ck.filter_count = fs->filter_count.get<const qv::be32>();

    int rc = ck.header();
    if (!rc)
        rc = ck.log_policies();
    if (!rc)
        rc = ck.table();
    if (!rc)
        rc = ck.filters();
    if (!rc)
        rc = ck.ctype_rules();
    if (!rc)
        rc = ck.contexts();
    if (!rc)
        rc = ck.events();
    if (!rc)
        rc = ck.insns();
    if (!rc)
        rc = ck.types();
    if (!rc)
        rc = ck.searches();
    if (rc)
        return rc;

    uint32_t most_states = 0;
    for (uint32_t t = 0; t < fs->ntags; ++t)
        if (fs->tags[t].n_states > most_states)
            most_states = fs->tags[t].n_states;
    if (!most_states)
        return 0;
    auto* colour = static_cast<uint8_t*>(qvx_cfg_alloc(most_states));
    if (!colour)
        return ck.bad("no memory", most_states), QVX_CFG_ENOMEM;
    for (uint32_t t = 0; t < fs->ntags && !rc; ++t)
        if (fs->tags[t].n_states)
            rc = ck.tag(t, colour);
    qvx_cfg_free(colour);
    return rc;
}

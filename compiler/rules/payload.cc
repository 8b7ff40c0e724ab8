// Payload-filter elements: pattern-carrying elements and their patterns, variables, log bands, URI
// and filter options.
#include <cctype>
#include <cstdio>
#include <cstring>

#include "compiler/hexdigit.h"
#include "compiler/rules/internal.h"

namespace {

constexpr int MAX_EXTENSIONS = 15;

// Class escapes of patterns: the class bits a letter stands for (capital: the complement).
int class_bits(char c)
{
    switch (c) {
    case 'a': return 1;
    case 'd': return 2;
    case 'w': return 3;
    case 's': return 4;
    case 'p': return 8;
    case 'c': return 16;
    case '.': return 255;
    case 'A': return 254;
    case 'D': return 253;
    case 'W': return 252;
    case 'S': return 251;
    case 'P': return 247;
    case 'C': return 239;
    default: return 0;
    }
}

// Decodes one pattern piece (leading classes, fixed part) from text at *pos into out.
// Returns false after reporting.
bool pattern_piece(qvr_state* s, const std::string& text, size_t* pos, std::string* out, size_t* fixed_start,
                   size_t* fixed_len)
{
    size_t p = *pos;
    while (p + 1 < text.size() && text[p] == '\\' && class_bits(text[p + 1])) {
        out->push_back(char(class_bits(text[p + 1])));
        p += 2;
    }
    *fixed_start = out->size();
    while (p < text.size()) {
        char c = text[p];
        if (c == '|') {
            uint8_t buf[256];
            size_t got;
            int used = qvr_hexpipe(s, text.c_str() + p, buf, sizeof buf, &got);
            if (used < 0)
                return false;
            out->append(reinterpret_cast<const char*>(buf), got);
            p += size_t(used);
            continue;
        }
        if (c != '\\') {
            out->push_back(c);
            p++;
            continue;
        }
        if (p + 1 >= text.size()) {
            qvr_errf(s, "trailing \\ on pattern");
            return false;
        }
        char e = text[p + 1];
        if (class_bits(e))
            break;  // the extension starts
        if (e == '\\' || e == '|') {
            out->push_back(e);
        } else if (e == 'n') {
            out->push_back('\n');
        } else if (e == 'r') {
            out->push_back('\r');
        } else if (e == 'x') {
            if (p + 3 >= text.size()) {
                qvr_errf(s, "missing escaped hex byte");
                return false;
            }
            int hi = hexval(text[p + 2]), lo = hexval(text[p + 3]);
            if (hi < 0 || lo < 0) {
                qvr_errf(s, "invalid escaped hex byte");
                return false;
            }
            out->push_back(char(hi << 4 | lo));
            p += 2;
        } else {
            qvr_errf(s, "unrecognised escape sequence");
            return false;
        }
        p += 2;
    }
    *fixed_len = out->size() - *fixed_start;
    if (*fixed_len == 0) {
        if (*fixed_start > 0)
            qvr_errf(s, "invalid pattern: has only char class content and no fixed string part");
        else
            qvr_errf(s, "parse error in pattern");
        return false;
    }
    *pos = p;
    return true;
}

// Decodes the pattern stored raw at `off` of the string area in place and fills the rule's pattern
// fields; the string area is cut back to the end of the decoded bytes.
void parse_pattern(qvr_state* s, uint32_t off, qvx_pattern_rule* r)
{
    std::string& area = *s->host.strings;
    std::string text = area.substr(off);
    std::string out;
    size_t pos = 0, fixed_start = 0, fixed_len = 0;
    bool ok = pattern_piece(s, text, &pos, &out, &fixed_start, &fixed_len);
    size_t head = out.size();
    int pieces = 0;
    qvr_state::piece found[MAX_EXTENSIONS + 1];
    while (ok && pos < text.size()) {
        if (++s->ext_patterns > MAX_EXTENSIONS || pieces >= MAX_EXTENSIONS) {
            qvr_errf(s, "too many extended patterns in filter(16)");
            ok = false;
            break;
        }
        size_t start = out.size(), fs, fl;
        ok = pattern_piece(s, text, &pos, &out, &fs, &fl);
        found[pieces].start = uint8_t(start);
        found[pieces].class_len = uint8_t(fs - start);
        found[pieces].len = uint8_t(out.size() - start);
        pieces++;
    }
    if (ok && out.size() > 255) {
        qvr_errf(s, "pattern too long");
        ok = false;
    }
    area.resize(off);
    if (!ok)
        return;
    area.append(out);
    r->pat_len = uint8_t(out.size());
    r->fixed_start = uint8_t(fixed_start);
    r->tail_len = uint8_t(out.size() - head);
    r->ext[0] = uint8_t(pieces);
    // Each further piece is matched after the bytes before it through a counter of its own; the
    // pieces of one pattern take consecutive numbers, the first one named by the rule.
    if (pieces > 0) {
        uint32_t first = s->tag_counters[s->cur_tag] + 1;
        if (first + uint32_t(pieces) - 1 > QVR_MAX_COUNTERS) {
            qvr_errf(s, "too many counters");
            return;
        }
        s->tag_counters[s->cur_tag] += uint32_t(pieces);
        std::vector<qvr_state::piece>& list = s->pieces[s->cur_tag];
        if (list.size() < first + uint32_t(pieces))
            list.resize(first + uint32_t(pieces));
        for (int i = 0; i < pieces; i++)
            list[first + uint32_t(i)] = found[i];
        r->counter = uint16_t(first);
    }
}

const char* const pattern_elements[] = {"rule", "fwd", "bwd", "rev", "uri", "uriquery", "init", "counter"};

void pattern_element(qvr_state* s, const char* name, const char** atts)
{
    auto is = [name](const char* x) { return strcmp(name, x) == 0; };
    s->pattern_depth++;
    qvx_pattern_rule r;
    memset(&r, 0, sizeof r);
    s->rule_code_start = qvr_count(s);
    int tag = is("uri") ? 2 : is("uriquery") ? 3 : s->pragma_tag ? s->pragma_tag : (is("bwd") || is("rev")) ? 1 : 0;
    bool init = is("init");
    bool supplies_counter = false;
    if (s->pending_counter) {
        if (!is("counter"))
            qvr_errf(s, "missing counter");
        tag = s->prev_pattern_tag;
        supplies_counter = is("counter");
    } else if (is("counter")) {
        qvr_errf(s, "counter without rule");
        return;
    }
    if (s->host.rule_no) {
        qvr_filter_ref f;
        *s->host.rule_no = (qvr_filter(s, &f) && f.rule_count ? *f.rule_count : 0) + 1;
    }
    if (!init && !supplies_counter && !atts[0])
        return;  // ordinary filter code
    s->in_rule = true;
    s->init_rule = init;
    if (init)
        r.flags = QVX_RULE_INIT;

    qvr_filter_ref f;
    if (qvr_filter(s, &f)) {
        r.filter_seq = f.seq;
        r.ctype = uint8_t(f.ctype);
        r.state = uint8_t(f.state);
        r.flags = uint16_t(r.flags.get() | (f.cmask & 15) << 12 | (f.ctest & 15) << 8);
    } else {
        r.state = 255;
    }
    r.code = s->rule_code_start;

    const char* pat = nullptr;
    const char* event = nullptr;
    bool have_max = false;
    for (int i = 0; atts[i]; i += 2) {
        const char* a = atts[i];
        const char* v = atts[i + 1];
        int lo, hi;
        if (strcmp(a, "pat") == 0) {
            pat = v;
        } else if (strcmp(a, "event") == 0) {
            event = v;
        } else if (strcmp(a, "state") == 0) {
            r.state = uint8_t(qvr_unum(v));
        } else if (strcmp(a, "cmask") == 0) {
            r.flags = uint16_t((r.flags.get() & 0x0FFF) | (qvr_unum(v) & 15) << 12);
        } else if (strcmp(a, "ctest") == 0) {
            r.flags = uint16_t((r.flags.get() & 0xF0FF) | (qvr_unum(v) & 15) << 8);
        } else if (strcmp(a, "distmin") == 0) {
            r.dist_min = int16_t(qvr_snum(v));
        } else if (strcmp(a, "distmax") == 0 || strcmp(a, "within") == 0) {
            r.dist_max = int16_t(qvr_snum(v));
            have_max = true;
        } else if (strcmp(a, "gap") == 0) {
            int bits = v[0] == '\\' ? class_bits(v[1]) : 0;
            if (!bits)
                qvr_errf(s, "invalid gap class");
            r.gap = uint8_t(bits);
        } else if (strcmp(a, "dist") == 0 || strcmp(a, "offset") == 0) {
            int n = sscanf(v, "%d,%d", &lo, &hi);
            if (n < 1)
                lo = hi = 0;
            else if (n == 1)
                hi = lo;
            r.dist_min = int16_t(lo);
            r.dist_max = int16_t(hi);
            have_max = true;
            if (a[0] == 'o')
                r.flags = uint16_t(r.flags.get() | QVX_RULE_OFFSET);
        } else if (strcmp(a, "case") == 0) {
            if (qvr_unum(v) & 1)
                r.flags = uint16_t(r.flags.get() | QVX_RULE_CASE);
        } else if (strcmp(a, "reverse") == 0) {
            tag = 1;
        } else if (strcmp(a, "tag") == 0) {
            int t = qvr_get_tag(s, v);
            if (t < 0)
                qvr_errf(s, "invalid tag name");
            else
                tag = t;
        } else {
            qvr_errf(s, "unrecognised attribute\n");
        }
    }
    if (r.gap && !have_max)
        qvr_errf(s, "must specify (max)distance constraint with gap");

    s->cur_tag = tag;
    s->prev_pattern_tag = tag;
    if (tag > s->highest_tag)
        s->highest_tag = tag;
    if (init)
        s->tag_init_start[tag]++;

    if (event) {
        long e = -1;
        if (s->host.events)
            for (size_t i = 0; i < s->host.events->size(); i++)
                if ((*s->host.events)[i] == event)
                    e = long(i);
        if (e < 0)
            qvr_errf(s, "event name '%s' not defined", event);
        if (pat)
            qvr_errf(s, "pattern cannot be specified for event rule");
        r.pat_offset = uint32_t(e);
        s->event_rule = true;
        s->event_rules.push_back(r);
        return;
    }
    std::vector<qvx_pattern_rule>& rules = s->tag_rules[tag];
    uint32_t index = s->tag_count[tag];
    if (rules.size() <= index)
        rules.resize(index + 1);
    if (supplies_counter && !init) {
        std::vector<uint32_t>& cr = s->counter_rule[tag];
        if (cr.size() <= s->pending_counter_no)
            cr.resize(s->pending_counter_no + 1);
        cr[s->pending_counter_no] = index;
        s->pending_counter = false;
    }
    if (pat) {
        uint32_t off = qvr_addstr(s, pat, strlen(pat), false);
        r.pat_offset = off;
        parse_pattern(s, off, &r);
    }
    rules[index] = r;
    s->cur_rule = long(index);
}

uint32_t filter_ctype(qvr_state* s)
{
    qvr_filter_ref f;
    return qvr_filter(s, &f) ? f.ctype : 0;
}

void define_var(qvr_state* s, const std::string& name, int ctype, bool quoted)
{
    auto it = s->vars.find(name);
    if (it != s->vars.end()) {
        if ((it->second.ctype < 0) == (ctype < 0))
            qvr_errf(s, "duplicate var definition %s", name.c_str());
        else if (quoted)
            qvr_errf(s, "variable '%s' is not globally unique", name.c_str());
        else
            qvr_errf(s, "variable %s is not globally unique", name.c_str());
        return;
    }
    qvr_var v;
    v.ctype = ctype;
    v.number = ctype < 0 ? s->nglobals++ : s->ctype_vars[ctype]++;
    s->vars[name] = v;
}

void log_options(qvr_state* s, const char** atts)
{
    int band = -1;
    bool have_drop = false, have_data = false;
    uint32_t drop = 0, data = 0;
    for (int i = 0; atts[i]; i += 2) {
        const char* a = atts[i];
        const char* v = atts[i + 1];
        if (strcmp(a, "band") == 0) {
            if (strcmp(v, "uri") == 0) {
                band = 5;
            } else if (strcmp(v, "sys") == 0) {
                band = 2;
            } else if (strcmp(v, "global") == 0) {
                band = 0;
            } else if (v[0] == '#') {
                band = int(qvr_snum(v + 1));
                if (band < 0 || band > 8) {
                    qvr_errf(s, "invalid log band");
                    band = 0;
                }
            }
        } else if (strcmp(a, "drop") == 0) {
            have_drop = true;
            drop = qvr_unum(v);
        } else if (strcmp(a, "data") == 0) {
            have_data = true;
            data = qvr_unum(v);
        } else if (strcmp(a, "passive") != 0) {
            qvr_errf(s, "unrecognised log option");
        }
    }
    if (band < 0) {
        qvr_errf(s, "no log band specified");
        return;
    }
    uint32_t& w = s->log_bands[band];
    if (have_drop)
        w = (w & ~0x80000000u) | (drop & 1) << 31;
    if (have_data)
        w = (w & ~0x40000000u) | (data & 1) << 30;
}

void set_flag16(qv::be16* w, uint16_t bit, bool on)
{
    *w = uint16_t(on ? w->get() | bit : w->get() & ~bit);
}

void uri_options(qvr_state* s, const char** atts)
{
    qvx_uri_options& u = s->uri;
    for (int i = 0; atts[i]; i += 2) {
        const char* a = atts[i];
        const char* v = atts[i + 1];
        uint8_t* bitmap = strcmp(a, "raw_disallowed") == 0 ? u.raw_disallowed
                          : strcmp(a, "uri_disallowed") == 0 ? u.uri_disallowed
                          : strcmp(a, "query_disallowed") == 0 ? u.query_disallowed : nullptr;
        if (bitmap) {
            uint8_t buf[256];
            size_t got = 0;
            int used = v[0] == '|' ? qvr_hexpipe(s, v, buf, sizeof buf, &got) : -1;
            if (used < 0 || v[used] != '\0') {
                qvr_errf(s, "invalid hex char list");
                continue;
            }
            for (size_t k = 0; k < got; k++)
                bitmap[buf[k] / 8] = uint8_t(bitmap[buf[k] / 8] | 1 << (buf[k] % 8));
            if (bitmap == u.raw_disallowed)
                set_flag16(&u.flags, QVX_URI_RAW_GIVEN, true);
            continue;
        }
        static const struct {
            const char* name;
            uint16_t bit;
        } flags[] = {{"latin1_raw", QVX_URI_LATIN1_RAW}, {"ctrl_raw", QVX_URI_CTRL_RAW},
                     {"latin1_uri", QVX_URI_LATIN1_URI}, {"latin1_query", QVX_URI_LATIN1_QUERY},
                     {"nocheck_traversal", QVX_URI_NOCHECK_TRAVERSAL}};
        bool done = false;
        for (const auto& f : flags)
            if (strcmp(a, f.name) == 0) {
                set_flag16(&u.flags, f.bit, qvr_unum(v) & 1);
                done = true;
            }
        if (done)
            continue;
        if (strcmp(a, "max_pathdepth") == 0)
            u.max_pathdepth = uint16_t(qvr_unum(v));
        else if (strcmp(a, "max_pathlen") == 0)
            u.max_pathlen = uint16_t(qvr_unum(v));
        else
            qvr_errf(s, "unrecognised attribute");
    }
}

void filter_options(qvr_state* s, const char** atts)
{
    qvr_filter_ref f;
    bool have = qvr_filter(s, &f) && f.flags;
    for (int i = 0; atts[i]; i += 2) {
        const char* a = atts[i];
        bool on = qvr_unum(atts[i + 1]) & 1;
        uint16_t bit = strcmp(a, "packet_reset") == 0 ? QVX_FILTER_PACKET_RESET
                       : strcmp(a, "message_reset") == 0 ? QVX_FILTER_MESSAGE_RESET
                       : strcmp(a, "debug_mode") == 0 ? QVX_FILTER_DEBUG : 0;
        if (!bit) {
            qvr_errf(s, "unrecognised attribute");
            continue;
        }
        if (have)
            *f.flags = uint16_t(on ? *f.flags | bit : *f.flags & ~bit);
        if (bit == QVX_FILTER_DEBUG && on)
            s->debug_mode = true;
    }
}

}  // namespace

bool qvr_pattern_element(const char* name)
{
    for (const char* p : pattern_elements)
        if (strcmp(name, p) == 0)
            return true;
    return false;
}

// `var` in every state that has it: connection types (connection, local or global scope), code
// (global only) and filters (filter or local scope, stored under the filter's id).
void qvr_var_element(qvr_state* s, const char** atts)
{
    const char* name = nullptr;
    const char* scope = nullptr;
    for (int i = 0; atts[i]; i += 2) {
        if (strcmp(atts[i], "name") == 0)
            name = atts[i + 1];
        else if (strcmp(atts[i], "scope") == 0)
            scope = atts[i + 1];
        else
            qvr_errf(s, "unrecognised attribute");
    }
    int state = qvr_pstate(s);
    if (state == QVR_ST_CODE && name && !strchr(name, ':'))
        qvr_errf(s, "variable name %s is not of form prefix:name", name);
    if (state == QVR_ST_CODE && scope && strcmp(scope, "global") != 0)
        qvr_errf(s, "variable name %s only global scope allowed in sub/context", name ? name : "");
    if (!name) {
        qvr_errf(s, "missing <name> for var");
        return;
    }
    if (state == QVR_ST_CODE) {
        if (!scope || strcmp(scope, "global") != 0) {
            if (!scope)
                qvr_errf(s, "scope=global must be specified for variable %s", name);
            return;
        }
        define_var(s, name, -1, false);
        return;
    }
    if (state == QVR_ST_CONTYPE) {
        if (!strchr(name, ':'))
            qvr_errf(s, "variable name %s is not of form prefix:name", name);
        bool global = scope && strcmp(scope, "global") == 0;
        bool conn = scope && (strcmp(scope, "connection") == 0 || strcmp(scope, "local") == 0);
        if (!global && !conn) {
            qvr_errf(s, "scope=connection|global must be specified for variable %s", name);
            return;
        }
        int ct = s->host.contype ? s->host.contype(s->host.ctx) : 0;
        define_var(s, name, global ? -1 : (ct < 0 ? 0 : ct), false);
        return;
    }
    // payload filter
    qvr_filter_ref f;
    uint32_t id = qvr_filter(s, &f) ? f.id : 0;
    std::string stored = std::to_string(id) + ":" + name;
    bool global = scope && strcmp(scope, "global") == 0;
    bool local = scope && (strcmp(scope, "filter") == 0 || strcmp(scope, "local") == 0);
    if (!global && !local) {
        qvr_errf(s, "scope=filter|local must be specified for variable '%s'", name);
        return;
    }
    if (global) {
        qvr_errf(s, "global variable '%s' must be defined in conType", name);
        return;
    }
    define_var(s, stored, int(filter_ctype(s)), true);
}

void qvr_payload_start(qvr_state* s, const char* name, const char** atts)
{
    if (strcmp(name, "var") == 0)
        qvr_var_element(s, atts);
    else if (strcmp(name, "log_options") == 0)
        log_options(s, atts);
    else if (strcmp(name, "urioptions") == 0)
        uri_options(s, atts);
    else if (strcmp(name, "filter_options") == 0)
        filter_options(s, atts);
    else if (strcmp(name, "SystemSetting") == 0) {
        if (s->host.system_setting)
            s->host.system_setting(s->host.ctx, atts);
    } else if (qvr_pattern_element(name))
        pattern_element(s, name, atts);
    else
        qvr_errf(s, "unexpected element");
}

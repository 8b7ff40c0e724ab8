// State, reporting and the small readers shared by the statement and element handlers: numbers,
// registers, tags, hexpipes and length-prefixed strings.
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "compiler/hexdigit.h"
#include "compiler/rules/internal.h"

namespace {

void report(qvr_state* s, bool error, const char* fmt, va_list ap)
{
    char msg[1024];
    vsnprintf(msg, sizeof msg, fmt, ap);
    if (error) {
        s->nerrors++;
        if (s->host.error)
            s->host.error(s->host.ctx, msg);
    } else {
        s->nnotes++;
        if (s->host.note)
            s->host.note(s->host.ctx, msg);
    }
}

}  // namespace

void qvr_errf(qvr_state* s, const char* fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    report(s, true, fmt, ap);
    va_end(ap);
}

void qvr_notef(qvr_state* s, const char* fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    report(s, false, fmt, ap);
    va_end(ap);
}

void qvr_init(qvr_state* s)
{
    if (!s->host.strings)
        s->host.strings = &s->own_strings;
    if (!s->host.state)
        s->host.state = &s->own_state;
    if (!s->host.nesting)
        s->host.nesting = &s->own_nesting;
    s->insns.clear();
    qvr_insn reserved;
    reserved.op = QVX_OP_BREAK;
    s->insns.push_back(reserved);
    static const char* const builtin[] = {"none", "bwd", "uri", "uriquery", "setcount"};
    for (int t = 0; t < 5; t++)
        s->tag_names[t] = builtin[t];
    // Bands 1-8 start with their top three bits set; `log_options` changes the drop and data bits.
    for (unsigned b = 1; b < QVX_NLOG_BANDS; b++)
        s->log_bands[b] = 0xE0000000;
    s->code_mark = qvr_count(s);
}

uint32_t qvr_addstr(qvr_state* s, const char* p, size_t n, bool nul)
{
    std::string* a = s->host.strings;
    uint32_t off = uint32_t(a->size());
    a->append(p, n);
    if (nul)
        a->push_back('\0');
    return off;
}

uint32_t qvr_vport(qvr_state* s, const char* name)
{
    if (s->host.vport)
        return s->host.vport(s->host.ctx, name);
    // Without a document every name gets the next virtual port once.
    auto [it, fresh] = s->own_vports.emplace(name, QVX_DYNAMIC_PORT_BASE + uint32_t(s->own_vports.size()));
    (void)fresh;
    return it->second;
}

uint32_t qvr_emit(qvr_state* s, uint16_t op, uint16_t mode, uint32_t a, uint32_t b)
{
    qvr_insn in;
    in.op = op;
    in.mode = mode;
    in.a = a;
    in.b = b;
    s->insns.push_back(in);
    return uint32_t(s->insns.size() - 1);
}

uint32_t qvr_type(qvr_state* s, uint32_t kind, uint32_t value)
{
    s->types.push_back(qvr_trec{kind, value});
    return uint32_t(s->types.size() - 1);
}

uint32_t qvr_unum(const char* t)
{
    return uint32_t(strtoul(t, nullptr, 0));
}

int32_t qvr_snum(const char* t)
{
    return int32_t(strtol(t, nullptr, 0));
}

bool qvr_ieq(const char* a, const char* b)
{
    for (; *a && *b; a++, b++)
        if (tolower(uint8_t(*a)) != tolower(uint8_t(*b)))
            return false;
    return *a == *b;
}

int qvr_isreg(qvr_state* s, const char* w, uint32_t* reg, bool report_errors)
{
    if (!strchr("rbct", w[0]) || !w[0] || !isdigit(uint8_t(w[1])))
        return 0;
    if (w[2]) {
        if (report_errors)
            qvr_errf(s, "invalid register %s", w);
        return 0;
    }
    uint32_t d = uint32_t(w[1] - '0');
    if (d > 7) {
        if (report_errors)
            qvr_errf(s, "invalid register");
        return 0;
    }
    *reg = w[0] == 'c' ? d + 8 : d;
    return w[0] == 't' ? 8 : 4;
}

bool qvr_filter(qvr_state* s, qvr_filter_ref* f)
{
    return s->host.filter && s->host.filter(s->host.ctx, f);
}

qvx_pattern_rule* qvr_cur_rule(qvr_state* s)
{
    if (s->event_rule && !s->event_rules.empty())
        return &s->event_rules.back();
    if (s->cur_rule >= 0 && size_t(s->cur_rule) < s->tag_rules[s->cur_tag].size())
        return &s->tag_rules[s->cur_tag][size_t(s->cur_rule)];
    return &s->scratch_rule;
}

int qvr_get_tag(qvr_state* s, const char* t)
{
    const char* p = t[0] == '#' ? t + 1 : t;
    if (isdigit(uint8_t(*p))) {
        char* e;
        unsigned long n = strtoul(p, &e, 0);
        return n < QVX_NTAGS ? int(n) : -1;
    }
    for (unsigned i = 1; i < QVX_NTAGS; i++)
        if (!s->tag_names[i].empty() && qvr_ieq(s->tag_names[i].c_str(), t))
            return int(i);
    return -1;
}

int qvr_hexpipe(qvr_state* s, const char* text, uint8_t* out, size_t room, size_t* n)
{
    const char* p = text + 1;
    size_t got = 0;
    for (;;) {
        while (*p == ' ' || *p == '\t' || *p == '\r' || *p == '\n' || *p == '-')
            p++;
        if (*p == '|')
            break;
        if (!*p) {
            qvr_errf(s, "unterminated hexpipe");
            return -1;
        }
        int hi = hexval(p[0]), lo = p[1] ? hexval(p[1]) : -1;
        if (hi < 0 || lo < 0 || got == room) {
            qvr_errf(s, "parse error in hexpipe");
            return -1;
        }
        out[got++] = uint8_t(hi << 4 | lo);
        p += 2;
    }
    if (got == 0) {
        qvr_errf(s, "parse error in hexpipe");
        return -1;
    }
    *n = got;
    return int(p + 1 - text);
}

long qvr_addprocstr(qvr_state* s, const char* text)
{
    uint8_t buf[256];
    size_t n = 0;
    for (const char* p = text; *p;) {
        if (n >= sizeof buf) {
            qvr_errf(s, "edit string too long");
            return -1;
        }
        if (*p == '|') {
            size_t got;
            int used = qvr_hexpipe(s, p, buf + n, sizeof buf - n, &got);
            if (used < 0)
                return -1;
            n += got;
            p += used;
            continue;
        }
        if (*p != '\\') {
            buf[n++] = uint8_t(*p++);
            continue;
        }
        char e = p[1];
        if (!e) {
            qvr_errf(s, "missing escape char");
            return -1;
        }
        if (e == '"' || e == '\\' || e == '|') {
            buf[n++] = uint8_t(e);
        } else if (e == 'n') {
            buf[n++] = '\n';
        } else if (e == 'r') {
            buf[n++] = '\r';
        } else if (e == 'x') {
            if (!p[2] || !p[3]) {
                qvr_errf(s, "missing hex byte");
                return -1;
            }
            int hi = hexval(p[2]), lo = hexval(p[3]);
            if (hi < 0 || lo < 0) {
                qvr_errf(s, "invalid hex byte");
                return -1;
            }
            buf[n++] = uint8_t(hi << 4 | lo);
            p += 2;
        } else {
            qvr_errf(s, "unrecognised escape char");
            return -1;
        }
        p += 2;
    }
    if (n > 255) {
        qvr_errf(s, "edit string too long");
        return -1;
    }
    uint8_t len = uint8_t(n);
    uint32_t off = qvr_addstr(s, reinterpret_cast<const char*>(&len), 1, false);
    qvr_addstr(s, reinterpret_cast<const char*>(buf), n, false);
    return long(off);
}

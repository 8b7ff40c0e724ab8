// Typedef elements: each child of a connection type's `type` element becomes type records of the
// stream parser's table; the structured ones (if, while, try, limit, tokbuf, choice) keep scopes
// whose ends close them.
#include <cstring>

#include "compiler/rules/internal.h"

namespace {

const char* const plug_names[] = {nullptr, "http:uri", "http:response", "http:header", "http:value",
                                  "http:post", "http:get", "http:method"};

uint32_t next_index(const qvr_state* s) { return uint32_t(s->types.size()); }

const char* attr(const char** atts, const char* name)
{
    const char* v = nullptr;
    for (int i = 0; atts[i]; i += 2)
        if (strcmp(atts[i], name) == 0)
            v = atts[i + 1];
    return v;
}

// The attributes each element knows, and whether it belongs inside an open typedef only.
struct element_rule {
    const char* names;  // " a b " lists
    const char* attrs;
    bool td;
};
const element_rule element_rules[] = {
    {" exec peek hex dec try catch while do continue break if then else elseif choice ", "", false},
    {" num ", " base ", false},
    {" case ", " val default ", false},
    {" string str istr ", " pat nocase hold ", true},
    {" dstring ", " reg nocase hold ", true},
    {" regex munch tokcmp ", " pat ", true},
    {" limit blob ", " len ", true},
    {" bytescan ", " byte pat ", true},
    {" be bigendian le littleendian loop rep tokbuf tokclr ret t f ", "", true},
    {" int int2 int4 byte ", " min max ", true},
    {" skip ", " levels ", true},
    {" scan process ", " tag break ", true},
    {" struct ", " name ", true},
    {" tok ", " pat delim cont append ", true},
    {" plug ", " plug ", true},
    {" dbg ", " dbg ", true},
    {" onerror ", " handler ", true},
};

bool listed(const char* list, const char* word)
{
    std::string w = std::string(" ") + word + " ";
    return strstr(list, w.c_str()) != nullptr;
}

void td_check(qvr_state* s)
{
    if (!s->in_typedef)
        qvr_errf(s, "not in type def");
}

long typedef_index(qvr_state* s, const char* name)
{
    auto it = s->typenames.find(name ? name : "");
    return it == s->typenames.end() ? -1 : long(it->second);
}

qvr_scope* top(qvr_state* s)
{
    return s->scopes.empty() ? nullptr : &s->scopes.back();
}

void push(qvr_state* s, uint32_t kind, uint32_t start, uint32_t extra = 0)
{
    qvr_scope sc;
    sc.kind = kind;
    sc.start = start;
    sc.extra = extra;
    sc.key = s->next_key++;
    s->scopes.push_back(sc);
}

void loop_jump(qvr_state* s, bool is_break)
{
    uint32_t unwind = 0;
    const qvr_scope* loop = nullptr;
    for (size_t i = s->scopes.size(); i-- > 0;) {
        const qvr_scope& sc = s->scopes[i];
        if (sc.code)
            break;
        if (sc.kind == QVX_TK_TRY || sc.kind == QVX_TK_LIMIT || sc.kind == QVX_TK_TOKBUF) {
            unwind++;
        } else if (sc.kind == QVX_TK_THEN || sc.kind == QVX_TK_CATCH) {
        } else if (sc.kind == QVX_TK_DO) {
            loop = &sc;
            break;
        } else {
            qvr_errf(s, "internal error break/continue inside unexpected scope");
            break;
        }
    }
    if (!loop) {
        qvr_errf(s, "break/continue not within loop");
        return;
    }
    if (unwind)
        qvr_type(s, QVX_TK_UNWIND, unwind);
    if (is_break)
        qvr_type(s, QVX_TK_JUMP_KEY, loop->key);
    else
        qvr_type(s, QVX_TK_JUMP, loop->start);
}

void if_branch(qvr_state* s, bool is_else)
{
    qvr_scope* sc = qvr_branch_scope(s, false);
    if (!sc)
        return;
    uint32_t jump = qvr_type(s, QVX_TK_JUMP_KEY, sc->key);
    s->types[sc->extra].value = jump + 1;
    sc->extra = is_else ? QVR_ELSE_TAKEN : 0;
}

void integer(qvr_state* s, const char* name, const char** atts)
{
    if (strcmp(name, "byte") == 0) {
        qvr_type(s, QVX_TK_BYTE, 1);
    } else {
        if (s->default_endian == 0)
            qvr_errf(s, "no preceeding default endian in type");
        bool wide = strcmp(name, "int2") != 0;
        qvr_type(s, uint32_t(s->default_endian + (wide ? 1 : 0)), 0);
    }
    bool have_min = false, have_max = false;
    uint32_t mn = 0, mx = 0;
    for (int i = 0; atts[i]; i += 2) {
        if (strcmp(atts[i], "min") == 0) {
            mn = qvr_unum(atts[i + 1]);
            have_min = true;
            qvr_type(s, QVX_TK_MIN, mn);
        } else if (strcmp(atts[i], "max") == 0) {
            mx = qvr_unum(atts[i + 1]);
            have_max = true;
            qvr_type(s, QVX_TK_MAX, mx);
        }
    }
    if (have_min && have_max && int32_t(mx) < int32_t(mn))
        qvr_errf(s, "int constraint error min > max");
}

void string_element(qvr_state* s, const char* name, const char** atts)
{
    const char* pat = attr(atts, "pat");
    if (!pat) {
        qvr_errf(s, "missing pat attribute");
        return;
    }
    bool fold = strcmp(name, "istr") == 0 || (attr(atts, "nocase") && qvr_unum(attr(atts, "nocase")));
    bool hold = attr(atts, "hold") && qvr_unum(attr(atts, "hold"));
    long off = qvr_addprocstr(s, pat);
    if (off < 0)
        return;
    std::string& area = *s->host.strings;
    uint32_t len = uint8_t(area[size_t(off)]);
    if (fold)
        for (uint32_t i = 0; i < len; i++) {
            char& c = area[size_t(off) + 1 + i];
            if (c >= 'A' && c <= 'Z')
                c = char(c - 'A' + 'a');
        }
    qvx_hp_table t;
    memset(&t, 0, sizeof t);
    if (s->host.search_prepare)
        s->host.search_prepare(reinterpret_cast<const uint8_t*>(area.data()) + off + 1, len, fold, &t);
    t.str_offset = int32_t(off);
    t.nocase = fold ? 1 : 0;
    s->searches.push_back(t);
    qvr_type(s, hold ? QVX_TK_STRING_HOLD : QVX_TK_STRING, uint32_t(s->searches.size() - 1));
}

void munch(qvr_state* s, const char** atts)
{
    const char* pat = attr(atts, "pat");
    if (!pat) {
        qvr_errf(s, "missing munch set");
        return;
    }
    bool invert = pat[0] == '^';
    long off = qvr_addprocstr(s, invert ? pat + 1 : pat);
    if (off < 0)
        return;
    const std::string& area = *s->host.strings;
    qvx_byteset set;
    memset(set.member, invert ? 255 : 0, sizeof set.member);
    uint32_t len = uint8_t(area[size_t(off)]);
    for (uint32_t i = 0; i < len; i++)
        set.member[uint8_t(area[size_t(off) + 1 + i])] = invert ? 0 : 1;
    s->bytesets.push_back(set);
    qvr_type(s, QVX_TK_MUNCH, uint32_t(s->bytesets.size() - 1));
}

}  // namespace

void qvr_typedef_start(qvr_state* s, const char* n, const char** atts)
{
    auto is = [n](const char* x) { return strcmp(n, x) == 0; };
    for (const element_rule& r : element_rules)
        if (listed(r.names, n)) {
            for (int i = 0; atts[i]; i += 2)
                if (!listed(r.attrs, atts[i]))
                    qvr_errf(s, "unrecognised attribute");
            if (r.td)
                td_check(s);
        }

    if (is("exec")) {
        qvr_type(s, QVX_TK_EXEC, qvr_count(s));
        s->exec_start = qvr_count(s);
        s->in_exec = true;
        *s->host.state = QVR_ST_CODE;
    } else if (is("string") || is("str") || is("istr")) {
        string_element(s, n, atts);
    } else if (is("dstring")) {
        const char* reg = attr(atts, "reg");
        if (!reg || qvr_snum(reg) < 0) {
            qvr_errf(s, "missing <reg> for dstring");
            return;
        }
        bool nocase = attr(atts, "nocase") && qvr_unum(attr(atts, "nocase"));
        bool hold = attr(atts, "hold") && qvr_unum(attr(atts, "hold"));
        qvr_type(s, nocase ? QVX_TK_DSTRING_NOCASE : QVX_TK_DSTRING, qvr_unum(reg));
        qvr_type(s, hold ? QVX_TK_STRING_HOLD : QVX_TK_STRING, 0xFFFFFFFF);
        qvr_type(s, QVX_TK_DSTRING_END, 1);
    } else if (is("regex")) {
        const char* pat = attr(atts, "pat");
        if (!pat) {
            qvr_errf(s, "missing <name> for type");
            return;
        }
        qvx_bpreg r;
        memset(&r, 0, sizeof r);
        if (s->host.regex_compile && !s->host.regex_compile(pat, &r)) {
            qvr_errf(s, "error in regexp");
            return;
        }
        s->regexes.push_back(r);
        qvr_type(s, QVX_TK_REGEX, uint32_t(s->regexes.size() - 1));
    } else if (is("limit")) {
        if (!attr(atts, "len")) {
            qvr_errf(s, "limit missing required len attribute");
            return;
        }
        uint32_t at = qvr_type(s, QVX_TK_LIMIT, qvr_unum(attr(atts, "len")));
        push(s, QVX_TK_LIMIT, at + 1);
    } else if (is("bytescan")) {
        long b = -1;
        if (const char* v = attr(atts, "byte"))
            b = long(qvr_snum(v));
        else if (const char* p = attr(atts, "pat"))
            b = long(int8_t(p[0]));
        if (b < 0 || b > 255) {
            qvr_errf(s, "byte scan out of range");
            return;
        }
        qvr_type(s, QVX_TK_BYTESCAN, uint32_t(b));
    } else if (is("munch")) {
        munch(s, atts);
    } else if (is("be") || is("bigendian") || is("le") || is("littleendian")) {
        s->default_endian = n[0] == 'b' ? 3 : 1;
    } else if (is("int") || is("int2") || is("int4") || is("byte")) {
        integer(s, n, atts);
    } else if (is("peek")) {
        qvr_type(s, QVX_TK_PEEK, 1);
    } else if (is("hex") || is("dec") || is("num")) {
        uint32_t base = is("hex") ? 16 : 10;
        if (is("num") && attr(atts, "base"))
            base = qvr_unum(attr(atts, "base"));
        qvr_type(s, QVX_TK_NUMBER, 0);
        qvr_type(s, QVX_TK_BASE, base);
        if (base > 16)
            qvr_errf(s, "unsupported base");
    } else if (is("blob")) {
        qvr_type(s, QVX_TK_BLOB, attr(atts, "len") ? qvr_unum(attr(atts, "len")) : 0);
    } else if (is("try")) {
        uint32_t at = qvr_type(s, QVX_TK_TRY, 0);
        push(s, QVX_TK_TRY, at);
    } else if (is("catch")) {
        qvr_scope* sc = top(s);
        if (!sc || sc->code || sc->kind != QVX_TK_TRY) {
            qvr_errf(s, "catch must be at top level inside try block");
            return;
        }
        qvr_type(s, QVX_TK_JUMP_KEY, sc->key);
        s->types[sc->start].value = next_index(s);
        qvr_type(s, QVX_TK_CATCH, sc->start);
        sc->kind = QVX_TK_CATCH;
    } else if (is("while")) {
        push(s, QVX_TK_DO, next_index(s));
    } else if (is("do")) {
        uint32_t at = qvr_type(s, QVX_TK_DO, 0);
        qvr_scope* sc = top(s);
        if (!sc || sc->code || sc->kind != QVX_TK_DO)
            qvr_errf(s, "do must be inside while loop");
        else
            sc->extra = at + 1;
    } else if (is("continue") || is("break")) {
        loop_jump(s, is("break"));
    } else if (is("if")) {
        push(s, QVX_TK_THEN, next_index(s));
    } else if (is("then")) {
        qvr_scope* sc = top(s);
        if (!sc || sc->code || sc->kind != QVX_TK_THEN) {
            qvr_errf(s, "<then/> not directly inside <if>");
            return;
        }
        if (sc->extra != 0) {
            qvr_errf(s, "misplaced <then/> clause");
            return;
        }
        sc->extra = qvr_type(s, QVX_TK_THEN, sc->start);
    } else if (is("else") || is("elseif")) {
        if_branch(s, is("else"));
    } else if (is("loop")) {
        if (s->loop_start)
            qvr_errf(s, "nested loop not allowed");
        s->loop_start = qvr_type(s, QVX_TK_LOOP, 0) + 1;
    } else if (is("rep")) {
        if (!s->loop_start)
            qvr_errf(s, "no loop start defined for rep");
        qvr_type(s, QVX_TK_REP, s->loop_start);
        s->loop_start = 0;
    } else if (is("skip")) {
        uint32_t levels = attr(atts, "levels") ? qvr_unum(attr(atts, "levels")) : 0;
        qvr_type(s, QVX_TK_PROCESS, levels);
        qvr_type(s, QVX_TK_SKIP, levels);
    } else if (is("scan") || is("process")) {
        qvr_type(s, attr(atts, "break") ? QVX_TK_PROCESS_BREAK : QVX_TK_PROCESS, 0);
        if (is("scan"))
            qvr_type(s, QVX_TK_SCAN_TAG, attr(atts, "tag") ? qvr_unum(attr(atts, "tag")) : 0);
    } else if (is("choice")) {
        if (s->in_choice)
            qvr_errf(s, "choices can not be nested");
        s->in_choice = true;
        qvr_type(s, QVX_TK_CHOICE, 0);
    } else if (is("case")) {
        if (!s->in_choice)
            qvr_errf(s, "case can only be used inside a choice");
        if (attr(atts, "default"))
            qvr_type(s, QVX_TK_CASE_DEFAULT, 0);
        else
            qvr_type(s, QVX_TK_CASE, attr(atts, "val") ? qvr_unum(attr(atts, "val")) : 0);
    } else if (is("struct")) {
        if (!attr(atts, "name")) {
            qvr_errf(s, "missing <name> for type");
            return;
        }
        long t = typedef_index(s, attr(atts, "name"));
        if (t < 0)
            qvr_errf(s, "struct name not found");
        qvr_type(s, QVX_TK_STRUCT, uint32_t(t));
    } else if (is("tokbuf")) {
        uint32_t at = qvr_type(s, QVX_TK_TOKBUF, 0);
        push(s, QVX_TK_TOKBUF, at + 1);
    } else if (is("tokclr")) {
        qvr_type(s, QVX_TK_TOKCLR, 0);
    } else if (is("tok")) {
        const char* set = attr(atts, "pat") ? attr(atts, "pat") : attr(atts, "delim");
        if (!set) {
            qvr_errf(s, "missing delim set");
            return;
        }
        if (!attr(atts, "cont") && !attr(atts, "append"))
            qvr_type(s, QVX_TK_TOKCLR, 0);
        qvr_type(s, QVX_TK_TOK, uint32_t(qvr_addprocstr(s, set)));
    } else if (is("tokcmp")) {
        if (!attr(atts, "pat")) {
            qvr_errf(s, "missing tokcmp pat");
            return;
        }
        qvr_type(s, QVX_TK_TOKCMP, uint32_t(qvr_addprocstr(s, attr(atts, "pat"))));
    } else if (is("plug")) {
        const char* p = attr(atts, "plug");
        if (!p) {
            qvr_errf(s, "missing plugin name");
            return;
        }
        for (uint32_t id = 1; id < 8; id++)
            if (strcmp(plug_names[id], p) == 0) {
                qvr_type(s, QVX_TK_PLUG, id);
                return;
            }
        qvr_notef(s, "plug name '%s' not known", p);
    } else if (is("dbg")) {
        const char* d = attr(atts, "dbg");
        if (!d) {
            qvr_errf(s, "missing dbg name");
            return;
        }
        qvr_type(s, QVX_TK_DBG, qvr_addstr(s, d, strlen(d), true));
    } else if (is("ret") || is("t") || is("f")) {
        qvr_type(s, is("ret") ? QVX_TK_RET : is("t") ? QVX_TK_TRUE : QVX_TK_FALSE, 0);
    } else if (is("onerror")) {
        if (!attr(atts, "handler")) {
            qvr_errf(s, "missing handler= for <onerror>");
            return;
        }
        long t = typedef_index(s, attr(atts, "handler"));
        if (t < 0)
            qvr_errf(s, "handler struct name not found");
        qvr_type(s, QVX_TK_ONERROR, uint32_t(t));
    } else {
        long t = typedef_index(s, n);
        if (t < 0)
            qvr_errf(s, "unrecognised element");
        else
            qvr_type(s, QVX_TK_STRUCT, uint32_t(t));
    }
}

// Ends of the structured typedef elements; false when the name is none of them.
bool qvr_typedef_end(qvr_state* s, const char* n)
{
    auto is = [n](const char* x) { return strcmp(n, x) == 0; };
    qvr_scope* sc = top(s);
    auto scope_is = [&](uint32_t kind) { return sc && !sc->code && sc->kind == kind; };
    if (is("case")) {
        qvr_type(s, QVX_TK_CASE_END, 0);
    } else if (is("choice")) {
        uint32_t end = qvr_type(s, QVX_TK_CHOICE_END, 0);
        for (uint32_t i = end; i-- > 0;) {
            if (s->types[i].kind == QVX_TK_CHOICE)
                break;
            if (s->types[i].kind == QVX_TK_CASE_END)
                s->types[i].value = end + 1;
        }
        s->in_choice = false;
    } else if (is("limit")) {
        if (!scope_is(QVX_TK_LIMIT)) {
            qvr_errf(s, "closed element without matching start");
            return true;
        }
        if (!s->types.empty() && s->types.back().kind == QVX_TK_LIMIT)
            s->limit_pending = true;
        else
            qvr_type(s, QVX_TK_LIMIT_END, sc->start);
        s->scopes.pop_back();
    } else if (is("tokbuf")) {
        if (!scope_is(QVX_TK_TOKBUF)) {
            qvr_errf(s, "closed element without matching start");
            return true;
        }
        qvr_type(s, QVX_TK_TOKBUF_END, sc->start);
        s->scopes.pop_back();
    } else if (is("while")) {
        if (!scope_is(QVX_TK_DO) || sc->extra == 0) {
            qvr_errf(s, "error in while loop, possible missing <do/> clause?");
            return true;
        }
        uint32_t jump = qvr_type(s, QVX_TK_JUMP, sc->start);
        s->types[sc->extra - 1].value = jump + 1;
        s->type_keys[sc->key] = jump + 1;
        s->scopes.pop_back();
    } else if (is("try")) {
        if (!sc || sc->code || (sc->kind != QVX_TK_TRY && sc->kind != QVX_TK_CATCH)) {
            qvr_errf(s, "internal error parsing try block");
            return true;
        }
        qvr_scope t = *sc;
        s->scopes.pop_back();
        uint32_t S = t.start;
        if (s->types[S].kind != QVX_TK_TRY) {
            qvr_errf(s, "internal error parsing try block");
            return true;
        }
        if (s->types[S].value == 0) {
            uint32_t r = qvr_type(s, QVX_TK_JUMP_KEY, t.key);
            s->types[S].value = r + 1;
            qvr_type(s, QVX_TK_CATCH, S);
        }
        qvr_type(s, QVX_TK_TRY_END2, S);
        s->type_keys[t.key] = next_index(s);
        qvr_type(s, QVX_TK_TRY_END, S);
    } else if (is("if")) {
        if (!scope_is(QVX_TK_THEN)) {
            qvr_errf(s, "closed element without matching start");
            return true;
        }
        if (sc->extra == 0) {
            qvr_errf(s, "missing <then> clause");
            return true;
        }
        if (sc->extra != QVR_ELSE_TAKEN)
            s->types[sc->extra].value = next_index(s);
        s->type_keys[sc->key] = next_index(s);
        s->scopes.pop_back();
    } else {
        return false;
    }
    return true;
}

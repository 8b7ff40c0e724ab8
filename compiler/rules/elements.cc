// Element dispatch of the code side: where code blocks open and close, the code-control elements
// (if/then/else, for/break/continue), the text between elements and its pragmas.
#include <cctype>
#include <cstdio>
#include <cstring>

#include "compiler/rules/internal.h"

namespace {

qvr_scope* code_top(qvr_state* s)
{
    return s->scopes.empty() || !s->scopes.back().code ? nullptr : &s->scopes.back();
}

qvr_scope& push_code(qvr_state* s, uint32_t kind, uint32_t start)
{
    qvr_scope sc;
    sc.kind = kind;
    sc.start = start;
    sc.code = true;
    sc.key = s->next_key++;
    sc.key2 = s->next_key++;
    s->scopes.push_back(sc);
    return s->scopes.back();
}

void for_start(qvr_state* s, const char** atts)
{
    uint32_t reg[3] = {0, 1, 0};  // map, i, v
    bool seen[3] = {};
    bool bad = false;
    for (int i = 0; atts[i]; i += 2) {
        static const char* const names[3] = {"map", "i", "v"};
        int which = -1;
        for (int k = 0; k < 3; k++)
            if (strcmp(atts[i], names[k]) == 0)
                which = k;
        uint32_t r;
        if (which < 0 || seen[which] || !qvr_isreg(s, atts[i + 1], &r, false)) {
            qvr_errf(s, "unrecognised attribute");
            bad = true;
            continue;
        }
        reg[which] = r;
        seen[which] = true;
    }
    qvr_emit(s, QVX_OP_TABLE_FIRST, uint16_t(reg[0] << QVX_MODE_DST_SHIFT | QVX_MODE_REG2), reg[1], reg[2]);
    if (bad || !seen[0] || !seen[1] || !seen[2])
        qvr_errf(s, "for syntax: <for map=\"tx\" i=\"tx\" v=\"tx\">");
    push_code(s, QVX_TK_DO, qvr_count(s));
    qvr_emit(s, QVX_OP_IFTHEN);
}

void loop_exit(qvr_state* s, bool is_break)
{
    uint32_t slot = qvr_emit(s, QVX_OP_NOP);
    const qvr_scope* loop = nullptr;
    for (size_t i = s->scopes.size(); i-- > 0;)
        if (s->scopes[i].code && s->scopes[i].kind == QVX_TK_DO) {
            loop = &s->scopes[i];
            break;
        }
    if (!loop) {
        qvr_errf(s, "<break/continue> not inside <for>");
        return;
    }
    if (loop->extra != 0)
        qvr_errf(s, "misplaced <break/continue> clause");
    s->insns[slot].op = QVX_OP_JUMPSYM;
    s->insns[slot].a = is_break ? loop->key : loop->key2;
}

void code_then(qvr_state* s)
{
    qvr_emit(s, QVX_OP_NOP);
    qvr_scope* sc = code_top(s);
    if (!sc || sc->kind != QVX_TK_THEN) {
        qvr_errf(s, "<then/> not directly inside <if>");
        return;
    }
    if (sc->extra != 0)
        qvr_errf(s, "misplaced <then/> clause");
    sc->extra = qvr_emit(s, QVX_OP_IFTHEN, 0, sc->start);
}

void code_else(qvr_state* s, bool is_else)
{
    qvr_emit(s, QVX_OP_NOP);
    qvr_scope* sc = qvr_branch_scope(s, true);
    if (!sc)
        return;
    uint32_t jump = qvr_emit(s, QVX_OP_JUMPSYM, 0, sc->key);
    s->insns[sc->extra].a = jump + 1;
    sc->extra = is_else ? QVR_ELSE_TAKEN : 0;
}

bool code_block(const qvr_state* s)
{
    switch (qvr_pstate(s)) {
    case QVR_ST_TYPEDEF:
    case QVR_ST_CODE:
        return true;
    case QVR_ST_PAYLOAD:
        return s->pattern_depth > 0;
    case QVR_ST_CONTYPE:
        return s->init_block != 0;
    default:
        return false;
    }
}

// Compiles or checks the text gathered since the last element boundary.
void flush_text(qvr_state* s)
{
    if (s->text.empty())
        return;
    std::string text;
    text.swap(s->text);
    if (code_block(s))
        qvr_compile_text(s, text.data(), text.size());
    else if (qvr_pstate(s) == QVR_ST_TOP || qvr_pstate(s) == QVR_ST_PAYLOAD || qvr_pstate(s) == QVR_ST_CONTYPE)
        qvr_text_outside(s, text.data(), text.size());
}

void tag_pragma(qvr_state* s, const char* p)
{
    int n;
    if (sscanf(p, "tag ( %d )", &n) != 1 && sscanf(p, "tag(%d)", &n) != 1) {
        qvr_errf(s, "syntax error in tag pragma");
        return;
    }
    if (n < 0 || n >= int(QVX_NTAGS)) {
        qvr_errf(s, "tag out of range");
        return;
    }
    s->pragma_tag = n;
}

// Reads `( "name" )` after a pragma word; false when the form does not fit.
bool quoted_arg(const char* p, std::string* out)
{
    while (isspace(uint8_t(*p)))
        p++;
    if (*p++ != '(')
        return false;
    while (isspace(uint8_t(*p)))
        p++;
    if (*p++ != '"')
        return false;
    const char* e = p;
    while (*e && *e != '"' && *e != ')')
        e++;
    if (*e != '"' || e == p)
        return false;
    out->assign(p, size_t(e - p));
    return true;
}

void pragma(qvr_state* s, const char* line)
{
    const char* p = strstr(line, "#pragma") + 7;
    while (isspace(uint8_t(*p)))
        p++;
    if (strncmp(p, "declare_tag", 11) == 0) {
        const char* q = p + 11;
        int n, used = 0;
        if (sscanf(q, " ( %d ,%n", &n, &used) != 1 || used == 0) {
            qvr_errf(s, "syntax error in declare_tag pragma");
            return;
        }
        q += used;
        while (isspace(uint8_t(*q)))
            q++;
        if (*q++ != '"') {
            qvr_errf(s, "syntax error in declare_tag pragma");
            return;
        }
        std::string name;
        while (*q && *q != '"' && *q != ')' && name.size() < 32)
            name += *q++;
        if (name.empty()) {
            qvr_errf(s, "syntax error in declare_tag pragma");
            return;
        }
        if (n < 0 || n > 15) {
            qvr_errf(s, "invalid tag value");
            n = 1;
        }
        if (!s->tag_names[n].empty() && s->tag_names[n] != name)
            qvr_errf(s, "tag name already defined");
        s->tag_names[n] = name;
    } else if (strncmp(p, "use_tag", 7) == 0) {
        std::string name;
        if (!quoted_arg(p + 7, &name)) {
            qvr_errf(s, "syntax error in use_tag pragma");
            return;
        }
        const char* t = name.c_str();
        if (isdigit(uint8_t(t[0])) || (t[0] == '#' && isdigit(uint8_t(t[1])))) {
            int tag = qvr_get_tag(s, t);
            if (tag < 0) {
                qvr_errf(s, "tag out of range");
                return;
            }
            s->pragma_tag = tag;
            return;
        }
        int tag = qvr_get_tag(s, t);
        if (tag < 1) {
            qvr_errf(s, "invalid tag name");
            return;
        }
        s->pragma_tag = tag;
    } else if (strncmp(p, "tag", 3) == 0) {
        tag_pragma(s, p);
    } else {
        std::string rest(p);
        while (!rest.empty() && isspace(uint8_t(rest.back())))
            rest.pop_back();
        fprintf(stderr, "note: unrecognised pragma %s\n", rest.c_str());
    }
}

uint32_t* init_word(qvr_state* s, bool fwd)
{
    return s->host.init_word ? s->host.init_word(s->host.ctx, fwd) : nullptr;
}

// End of a connection type's fwd or bwd block: the block becomes the type's init code; an earlier
// block of the same type runs after it.
void init_block_end(qvr_state* s, bool fwd)
{
    s->init_block = 0;
    if (qvr_count(s) == s->init_start) {
        qvr_errf(s, fwd ? "empty fwd init code" : "empty bwd init code");
        return;
    }
    uint32_t* word = init_word(s, fwd);
    if (word && *word)
        qvr_emit(s, QVX_OP_JUMP, 0, *word);
    if (word)
        *word = s->init_start;
}

// A nested block of a connection type (sub, type): enters its state; returns its name.
const char* enter_block(qvr_state* s, const char** atts, int state)
{
    const char* name = nullptr;
    for (int i = 0; atts[i]; i += 2)
        if (strcmp(atts[i], "name") == 0)
            name = atts[i + 1];
        else
            qvr_errf(s, "unrecognised attribute");
    *s->host.state = state;
    ++*s->host.nesting;
    return name;
}

void sub_start(qvr_state* s, const char** atts)
{
    const char* name = enter_block(s, atts, QVR_ST_CODE);
    s->in_sub = true;
    if (!name) {
        qvr_errf(s, "missing <name> for sub");
        return;
    }
    if (!s->subs.emplace(name, qvr_count(s)).second)
        qvr_errf(s, "duplicate sub definition");
}

void type_start(qvr_state* s, const char** atts)
{
    const char* name = enter_block(s, atts, QVR_ST_TYPEDEF);
    s->in_typedef = true;
    s->default_endian = 0;
    if (!name) {
        qvr_errf(s, "missing <name> for type");
        name = "";
    } else if (!strchr(name, ':')) {
        qvr_errf(s, "type name %s is not of form prefix:name", name);
    }
    uint32_t at = qvr_type(s, QVX_TK_RET, qvr_addstr(s, name, strlen(name), true));
    if (!*name)
        return;
    // A typedef kept from the previous configuration gives its name to the new definition.
    if (s->preloaded_types.erase(name))
        s->typenames[name] = at + 1;
    else if (!s->typenames.emplace(name, at + 1).second)
        qvr_errf(s, "duplicate type definition %s", name);
}

// Checks every code block makes on closing: its jumps stay inside it.
void close_checks(qvr_state* s)
{
    if (s->furthest_jump >= qvr_count(s))
        qvr_errf(s, "jump outside instruction block");
    s->furthest_jump = 0;
}

void two_breaks(qvr_state* s)
{
    qvr_emit(s, QVX_OP_BREAK);
    qvr_emit(s, QVX_OP_BREAK);
}

}  // namespace

qvr_scope* qvr_branch_scope(qvr_state* s, bool code)
{
    qvr_scope* sc = s->scopes.empty() ? nullptr : &s->scopes.back();
    if (!sc || sc->code != code || sc->kind != QVX_TK_THEN) {
        qvr_errf(s, "else/elsif not directly inside <if>");
        return nullptr;
    }
    if (sc->extra == 0) {
        qvr_errf(s, "else without preceding <then> clause");
        return nullptr;
    }
    if (sc->extra == QVR_ELSE_TAKEN) {
        qvr_errf(s, "extraneous else clause");
        return nullptr;
    }
    return sc;
}

void qvr_text(qvr_state* s, const char* text, int len)
{
    if (len > 0)
        s->text.append(text, size_t(len));
}

void qvr_text_outside(qvr_state* s, const char* text, size_t len)
{
    size_t i = 0;
    bool spurious = false;
    while (i < len) {
        size_t e = i;
        while (e < len && text[e] != '\n')
            e++;
        std::string line(text + i, e - i);
        i = e + 1;
        size_t k = 0;
        while (k < line.size() && isspace(uint8_t(line[k])))
            k++;
        if (k == line.size())
            continue;
        if (line.find("#pragma") != std::string::npos)
            pragma(s, line.c_str());
        else if (line[k] != '#')
            spurious = true;
    }
    if (spurious)
        qvr_notef(s, "spurious non comment text between elements");
}

bool qvr_start(qvr_state* s, const char* name, const char** atts)
{
    flush_text(s);
    int state = qvr_pstate(s);
    bool took = true;
    auto is = [name](const char* x) { return strcmp(name, x) == 0; };

    if (state == QVR_ST_TOP) {
        took = false;
        if (is("context")) {
            s->in_context = true;
        } else if (is("filter") || qvr_ieq(name, "payloadfilter")) {
            s->pragma_tag = 0;
            s->ext_patterns = 0;
            s->pattern_depth = 0;
        }
    } else if (state == QVR_ST_CONTYPE) {
        if (is("fwd") || is("bwd")) {
            s->init_block = is("fwd") ? 1 : 2;
            s->init_start = qvr_count(s);
        } else if (is("sub")) {
            sub_start(s, atts);
        } else if (is("type")) {
            type_start(s, atts);
        } else if (is("var")) {
            qvr_var_element(s, atts);
        } else {
            took = false;
        }
    } else if (state == QVR_ST_TYPEDEF) {
        if (qvr_count(s) != s->code_mark) {
            qvr_type(s, QVX_TK_EXEC, s->code_mark);
            two_breaks(s);
        }
        s->code_mark = qvr_count(s);
        qvr_typedef_start(s, name, atts);
    } else if (state == QVR_ST_CODE || state == QVR_ST_PAYLOAD) {
        if (!qvr_control_start(s, name, atts)) {
            if (state == QVR_ST_PAYLOAD)
                qvr_payload_start(s, name, atts);
            else if (is("var"))
                qvr_var_element(s, atts);
            else
                qvr_errf(s, "unrecognised element %s", name);
        }
    } else {
        took = false;
    }
    s->code_mark = qvr_count(s);
    return took;
}

bool qvr_control_start(qvr_state* s, const char* name, const char** atts)
{
    if (strcmp(name, "if") == 0)
        push_code(s, QVX_TK_THEN, qvr_count(s));
    else if (strcmp(name, "then") == 0)
        code_then(s);
    else if (strcmp(name, "else") == 0 || strcmp(name, "elseif") == 0)
        code_else(s, name[4] == '\0');
    else if (strcmp(name, "for") == 0)
        for_start(s, atts);
    else if (strcmp(name, "break") == 0 || strcmp(name, "continue") == 0)
        loop_exit(s, name[0] == 'b');
    else
        return false;
    return true;
}

// Ends of `if` and `for` in rule code; false when the name is neither.
bool qvr_control_end(qvr_state* s, const char* name)
{
    if (strcmp(name, "if") == 0) {
        qvr_scope* sc = code_top(s);
        if (!sc || sc->kind != QVX_TK_THEN) {
            qvr_errf(s, "closed element without matching start");
            return true;
        }
        if (sc->extra == 0) {
            qvr_errf(s, "missing <then> clause");
            return true;
        }
        qvr_emit(s, QVX_OP_NOP);
        uint32_t end = qvr_count(s);
        if (sc->extra != QVR_ELSE_TAKEN)
            s->insns[sc->extra].a = end;
        s->insn_keys[sc->key] = end;
        s->scopes.pop_back();
        return true;
    }
    if (strcmp(name, "for") == 0) {
        qvr_scope* sc = code_top(s);
        if (!sc || sc->kind != QVX_TK_DO) {
            qvr_errf(s, "misplace end of <for> construct");
            return true;
        }
        uint32_t S = sc->start;
        s->insn_keys[sc->key2] = qvr_count(s);
        qvr_insn first = s->insns[S - 1];
        qvr_emit(s, QVX_OP_TABLE_NEXT, first.mode, first.a, first.b);
        qvr_emit(s, QVX_OP_JUMP, 0, S);
        uint32_t endfor = qvr_count(s);
        s->insn_keys[sc->key] = endfor;
        s->insns[S].a = endfor;
        qvr_emit(s, QVX_OP_TABLE_ENDFOR, uint16_t(s->insns[S].mode & QVX_MODE_DST));
        s->scopes.pop_back();
        return true;
    }
    return false;
}

bool qvr_end(qvr_state* s, const char* name)
{
    flush_text(s);
    auto is = [name](const char* x) { return strcmp(name, x) == 0; };
    int state = qvr_pstate(s);
    bool took = true;
    bool close_block = false;

    if (s->limit_pending) {
        qvr_type(s, QVX_TK_LIMIT_END, 0);
        s->limit_pending = false;
    }
    if (qvr_count(s) != s->code_mark && state == QVR_ST_TYPEDEF) {
        if (s->types.empty() || s->types.back().kind != QVX_TK_EXEC)
            qvr_type(s, QVX_TK_EXEC, s->code_mark);
        close_block = true;
    }

    if (state == QVR_ST_PAYLOAD && qvr_pattern_element(name) && s->pattern_depth > 0) {
        s->pattern_depth--;
        if (s->in_rule) {
            s->in_rule = false;
            if (!s->event_rule)
                s->tag_count[s->cur_tag]++;
            s->event_rule = false;
            s->cur_rule = -1;
            if (s->init_rule) {
                s->init_rule = false;
                s->tag_init_end[s->cur_tag]++;
            }
            close_checks(s);
            if (qvr_count(s) == s->rule_code_start)
                qvr_notef(s, "rule does not have code block");
            qvr_filter_ref f;
            if (qvr_filter(s, &f) && f.rule_count)
                ++*f.rule_count;
            two_breaks(s);
        }
    } else if ((state == QVR_ST_CODE || state == QVR_ST_PAYLOAD) && qvr_control_end(s, name)) {
    } else if (state == QVR_ST_CODE && is("sub") && s->in_sub) {
        s->in_sub = false;
        --*s->host.nesting;
        *s->host.state = QVR_ST_CONTYPE;
        close_checks(s);
        two_breaks(s);
    } else if (is("context") && s->in_context) {
        // The reader closes the context record (it needs the count before the two BREAKs).
        s->in_context = false;
        s->context_code_end = qvr_count(s);
        close_checks(s);
        two_breaks(s);
        took = false;
    } else if (state == QVR_ST_CODE && is("exec") && s->in_exec) {
        s->in_exec = false;
        if (!s->types.empty() && s->types.back().kind == QVX_TK_EXEC) {
            uint32_t T = s->types.back().value;
            for (uint32_t i = T; i < qvr_count(s); i++)
                if (s->insns[i].op == QVX_OP_MODINSERT || s->insns[i].op == QVX_OP_MODREMOVE) {
                    s->types.back() = qvr_trec{QVX_TK_PROCESS, 0};
                    qvr_type(s, QVX_TK_EXEC, T);
                    break;
                }
        }
        if (qvr_count(s) == s->exec_start) {
            qvr_notef(s, "empty exec block");
            if (!s->types.empty())
                s->types.pop_back();
        } else {
            close_checks(s);
            close_block = true;
        }
        *s->host.state = QVR_ST_TYPEDEF;
    } else if (state == QVR_ST_TYPEDEF && qvr_typedef_end(s, name)) {
    } else if (is("filter") || qvr_ieq(name, "payloadfilter")) {
        s->pragma_tag = 0;
        s->pattern_depth = 0;
        if (s->pending_counter)
            qvr_errf(s, "missing counter");
        s->pending_counter = false;
        took = false;
    } else if (state == QVR_ST_CONTYPE && s->init_block && (is("fwd") || is("bwd"))) {
        if (qvr_count(s) != s->init_start)
            close_checks(s);
        init_block_end(s, is("fwd"));
        if (qvr_count(s) != s->init_start)
            close_block = true;
    } else if (state == QVR_ST_TYPEDEF || state == QVR_ST_CODE || state == QVR_ST_PAYLOAD) {
        // other ends of code-side elements: nothing to close
    } else if (!(state == QVR_ST_CONTYPE && (is("sub") || is("var")))) {
        took = false;
    }

    if (close_block)
        two_breaks(s);
    if (is("type") && s->in_typedef) {
        qvr_type(s, QVX_TK_RET, 0);
        s->in_typedef = false;
        --*s->host.nesting;
        *s->host.state = QVR_ST_CONTYPE;
        took = true;
    }
    s->code_mark = qvr_count(s);
    return took;
}

void qvr_close_block_checks(qvr_state* s)
{
    close_checks(s);
}

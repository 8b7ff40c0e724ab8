// Statements of the rule language: cutting code text into statements, reading their arguments and
// encoding each statement word into instructions.
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "compiler/rules/internal.h"

namespace {

constexpr unsigned MAX_ARGS = 16;
constexpr int K_NUM = 1, K_STR = 2, K_REG = 4, K_TREG = 8;

struct arg {
    std::string text;
    int kind = K_NUM;
    uint32_t value = 0;
};

bool is_reg(const arg& a) { return a.kind == K_REG || a.kind == K_TREG; }

// Opcodes that only payload-filter code may use: they act on the filter's own connection data.
bool barred(uint16_t op, int state)
{
    switch (op) {
    case QVX_OP_EDREPLACE: case QVX_OP_EDREPLACEFILL: case QVX_OP_EDINSERT: case QVX_OP_EDDELETE:
    case QVX_OP_STARTCOUNT: case QVX_OP_DROP: case QVX_OP_LOG: case QVX_OP_LOGR:
        return state != QVR_ST_PAYLOAD;
    default:
        return false;
    }
}

struct simple_word {
    const char* word;
    uint16_t op;
};
const simple_word simple_words[] = {
    {"eq", 2}, {"gt", 5}, {"lt", 6}, {"ugt", 7}, {"ult", 8}, {"mgt", 9}, {"mlt", 10},
    {"add", 11}, {"sub", 13}, {"mask", 3}, {"and", 4}, {"or", 14}, {"xor", 12}, {"mul", 15}, {"div", 16},
    {"mod", 17}, {"shiftl", 18}, {"shiftr", 19},
    {"load", 21}, {"loadimm", 21}, {"loadimmh", 22}, {"load1", 23},
    {"cancel", 59}, {"logr", 56}, {"clrcount", 50},
    {"pgreset", 36}, {"pgset", 33}, {"pgclr", 34}, {"pgtest", 35}, {"pgcnteq", 37}, {"pgcntne", 165},
    {"pgcnteqx", 38},
    {"modscope", 72}, {"modremove", 71},
    {"stralloc", 73}, {"strfree", 74}, {"strtod", 77}, {"strtox", 78}, {"strfmtx", 79}, {"strfmtd", 80},
    {"strget", 81}, {"strtrunk", 84}, {"strcat", 75}, {"strlen", 83},
    {"drule_timeout", 94}, {"drule_dest_ports", 92}, {"drule_dest_ip", 89}, {"drule_dest_ip_mask", 90},
    {"drule_source_ports", 91}, {"drule_source_ip", 87}, {"drule_source_ip_mask", 88}, {"drule_add", 96},
    {"connection_proto", 101}, {"connection_source_port", 97}, {"connection_dest_port", 98},
    {"connection_source_ip", 99}, {"connection_dest_ip", 100},
    {"packet_ip_proto", 102}, {"packet_interface", 103}, {"packet_ip_header_len", 104},
    {"packet_transport_header_len", 105}, {"packet_transport_data_len", 106},
    {"debug", 111}, {"offset", 113},
};

// Table operations: exact argument count and the kinds each argument may have.
struct table_op {
    const char* word;
    uint16_t op;
    unsigned nargs;
    int kinds[3];
};
const table_op table_ops[] = {
    {"table_set", 115, 3, {K_TREG, K_STR | K_REG, K_NUM | K_REG}},
    {"table_get", 114, 3, {K_TREG, K_STR | K_REG, K_REG}},
    {"table_find", 116, 3, {K_TREG, K_STR | K_REG, K_TREG}},
    {"packet_debug", 109, 1, {K_NUM | K_REG, 0, 0}},
    {"table_first", 117, 3, {K_TREG, K_TREG, K_REG}},
    {"table_next", 118, 3, {K_TREG, K_TREG, K_REG}},
};

// Words that exist only in payload-filter code.
bool filter_only_word(const char* w)
{
    static const char* const words[] = {"replace", "insert", "delete", "fill", "lor", "land", "lnot", "tokcmp"};
    for (const char* x : words)
        if (strcmp(w, x) == 0)
            return true;
    return false;
}

const char* const module_names[] = {"top", "scan", "lex", "base64", "uri", "zed"};

long lookup(const std::map<std::string, uint32_t>& m, const std::string& name)
{
    auto it = m.find(name);
    return it == m.end() ? -1 : long(it->second);
}

// Reads the words of one statement.
bool read_args(qvr_state* s, const char* p, std::string* word, std::vector<arg>* args)
{
    while (isspace(uint8_t(*p)))
        p++;
    const char* w = p;
    while (*p && !isspace(uint8_t(*p)))
        p++;
    word->assign(w, size_t(p - w));
    for (;;) {
        while (isspace(uint8_t(*p)))
            p++;
        if (!*p)
            break;
        arg a;
        if (*p == '"') {
            const char* t = ++p;
            while (*p && *p != '"') {
                if (*p == '\\' && p[1])
                    p++;
                p++;
            }
            a.text.assign(t, size_t(p - t));
            if (*p == '"')
                p++;
            a.kind = K_STR;
            a.value = qvr_addstr(s, a.text.data(), a.text.size(), true);
        } else {
            const char* t = p;
            while (*p && !isspace(uint8_t(*p)))
                p++;
            a.text.assign(t, size_t(p - t));
            uint32_t reg;
            int k = qvr_isreg(s, a.text.c_str(), &reg, true);
            if (k) {
                a.kind = k;
                a.value = reg;
            } else {
                a.value = qvr_unum(a.text.c_str());
            }
        }
        if (args->size() == MAX_ARGS) {
            qvr_errf(s, "too many arguments for %s (at most %u)", word->c_str(), MAX_ARGS);
            return false;
        }
        args->push_back(std::move(a));
    }
    return true;
}

void table_operation(qvr_state* s, const table_op& t, const std::string& word, const std::vector<arg>& args,
                     qvr_insn* in)
{
    if (args.size() != t.nargs) {
        qvr_errf(s, "incorrect %d args for %s (requires %d)", int(args.size()), word.c_str(), int(t.nargs));
        return;
    }
    for (unsigned i = 0; i < t.nargs; i++)
        if (!(args[i].kind & t.kinds[i])) {
            qvr_errf(s, "invalid arg %d type for %s", int(i + 1), word.c_str());
            return;
        }
    in->op = t.op;
    if (t.nargs == 1) {
        in->a = args[0].value;
        in->mode = is_reg(args[0]) ? QVX_MODE_REG : 0;
        return;
    }
    if (!is_reg(args[0])) {
        qvr_errf(s, "dst not reg");
        return;
    }
    in->mode = uint16_t(args[0].value << QVX_MODE_DST_SHIFT);
    in->a = args[1].value;
    if (is_reg(args[1]))
        in->mode |= QVX_MODE_REG;
    in->b = args[t.nargs - 1].value;
    if (is_reg(args[t.nargs - 1]))
        in->mode |= QVX_MODE_REG2;
}

// Length-prefixed edit text relative to the open filter's string base.
uint32_t edit_text(qvr_state* s, const arg& text)
{
    long off = qvr_addprocstr(s, text.text.c_str());
    if (off < 0)
        return 0;
    qvr_filter_ref f;
    uint32_t base = qvr_filter(s, &f) ? f.string_base : 0;
    uint32_t rel = uint32_t(off) - base;
    if (rel > 255)
        qvr_errf(s, "per filter string data limit exceeded");
    return rel & 0xFFFF;
}

uint32_t sext16(uint32_t v) { return uint32_t(int32_t(int16_t(uint16_t(v)))); }

}  // namespace

void qvr_compile_statement(qvr_state* s, const char* stmt)
{
    std::string word;
    std::vector<arg> args;
    bool args_ok = read_args(s, stmt, &word, &args);
    if (word.empty())
        return;
    uint32_t at = qvr_emit(s, QVX_OP_NOP);
    // Extra instructions of this statement are appended after `at`; refer to it by index.
    auto insn = [&]() -> qvr_insn& { return s->insns[at]; };
    if (!args_ok)
        return;
    arg none;
    const arg& a1 = args.size() > 0 ? args[0] : none;
    const arg& a2 = args.size() > 1 ? args[1] : none;
    const arg& a3 = args.size() > 2 ? args[2] : none;

    for (const table_op& t : table_ops)
        if (word == t.word) {
            table_operation(s, t, word, args, &insn());
            return;
        }

    // Generic encoding.
    uint32_t dst = is_reg(a1) ? a1.value : 0;
    const arg& opw = (is_reg(a1) && args.size() >= 2) ? a2 : a1;
    uint16_t mode = uint16_t(dst << QVX_MODE_DST_SHIFT);
    uint32_t operand;
    if (is_reg(opw)) {
        operand = opw.value;
        mode |= QVX_MODE_REG;
    } else {
        operand = qvr_unum(opw.text.c_str());
    }
    bool second_reg = is_reg(a2);
    uint32_t second = second_reg ? a2.value : qvr_unum(a2.text.c_str());
    insn().mode = mode;
    insn().a = operand;

    bool negate = false;
    if (word[0] == '!') {
        negate = true;
        word.erase(0, 1);
    }
    const char* w = word.c_str();
    int op = -1;
    auto set_reg_bit = [&](bool on) {
        insn().mode = uint16_t(on ? insn().mode | QVX_MODE_REG : insn().mode & ~QVX_MODE_REG);
    };

    if (negate)
        for (const table_op& t : table_ops)
            if (word == t.word) {
                qvr_errf(s, "internal op table check failed, instruction %s", w);
                return;
            }
    if (qvr_nested(s) && filter_only_word(w)) {
        qvr_errf(s, "unrecognised instruction");
        return;
    }
    for (const simple_word& sw : simple_words)
        if (strcmp(w, sw.word) == 0)
            op = sw.op;

    if (op >= 0) {
        // generic
    } else if (strcmp(w, "stateset") == 0 || strcmp(w, "setstate") == 0) {
        op = QVX_OP_LOADIMM;
        insn().mode = 0;
        insn().a = qvr_unum(opw.text.c_str());
    } else if (strcmp(w, "loadvar") == 0 || strcmp(w, "storevar") == 0) {
        auto find = [&](const std::string& n) -> const qvr_var* {
            auto it = s->vars.find(n);
            return it != s->vars.end() && it->second.ctype >= 0 ? &it->second : nullptr;
        };
        const qvr_var* v = find(a2.text);
        qvr_filter_ref f;
        if (!v && !qvr_nested(s) && qvr_filter(s, &f))
            v = find(std::to_string(f.id) + ":" + a2.text);
        if (!v) {
            qvr_errf(s, "undefined variable name %s", a2.text.c_str());
            insn().op = 0;
            return;
        }
        insn().a = uint32_t(v->ctype) * 65536 | v->number;
        op = w[0] == 's' ? QVX_OP_STOREVAR : QVX_OP_LOADVAR;
    } else if (strcmp(w, "gloadvar") == 0 || strcmp(w, "gstorevar") == 0 || strcmp(w, "gadd") == 0) {
        auto it = s->vars.find(a2.text);
        if (it == s->vars.end() || it->second.ctype >= 0) {
            qvr_errf(s, "undefined variable name %s", a2.text.c_str());
            insn().a = 0xFFFFFFFF;
        } else {
            insn().a = it->second.number;
        }
        op = w[1] == 'l' ? QVX_OP_GLOADVAR : w[1] == 's' ? QVX_OP_GSTOREVAR : QVX_OP_GADD;
    } else if (strcmp(w, "loadle") == 0 || strcmp(w, "loadbe") == 0) {
        uint32_t size = qvr_unum(opw.text.c_str());
        bool le = w[4] == 'l';
        if (size == 2)
            op = le ? QVX_OP_LOAD2LE : QVX_OP_LOAD2BE;
        else if (size == 4)
            op = le ? QVX_OP_LOAD4LE : QVX_OP_LOAD4BE;
        else {
            qvr_errf(s, "invalid load size");
            op = 0;
        }
        insn().a = 0;
        set_reg_bit(false);
        if (args.size() == 3) {
            const arg& off = &opw == &a1 ? a2 : a3;
            if (is_reg(off)) {
                insn().a = off.value;
                set_reg_bit(true);
            } else {
                insn().a = uint32_t(qvr_snum(off.text.c_str()));
            }
        }
    } else if (strcmp(w, "open") == 0 || strcmp(w, "ifopen") == 0 || strcmp(w, "close") == 0) {
        op = w[0] == 'o' ? QVX_OP_OPEN : w[0] == 'i' ? QVX_OP_IFOPEN : QVX_OP_CLOSE;
        int tag = qvr_get_tag(s, opw.text.c_str());
        if (tag < 0) {
            qvr_errf(s, "invalid tag name");
            tag = 0;
        }
        insn().a = uint32_t(tag);
        set_reg_bit(false);
    } else if (strcmp(w, "flush") == 0) {
        op = QVX_OP_FLUSH;
        insn().a = uint32_t(qvr_snum(opw.text.c_str()));
    } else if (strcmp(w, "break") == 0) {
        op = QVX_OP_BREAK;
        insn().a = 0;
    } else if (strcmp(w, "clrdrop") == 0) {
        op = QVX_OP_CLRDROP;
        insn().a = 0;
    } else if (strcmp(w, "skip") == 0 || strcmp(w, "startcount") == 0) {
        if (w[1] == 't') {
            op = QVX_OP_STARTCOUNT;
            if (qvr_nested(s) || s->event_rule)
                qvr_errf(s, "cannot use startcount in sub");
            qvx_pattern_rule* r = qvr_cur_rule(s);
            r->flags = uint16_t(r->flags.get() | QVX_RULE_STARTCOUNT);
            uint32_t n = ++s->tag_counters[s->cur_tag];
            if (r->tail_len == 0)
                r->counter = uint16_t(n);
            else if (n != uint32_t(r->counter.get()) + r->ext[0])
                qvr_errf(s, "internal error on suffix counter");
            if (n > QVR_MAX_COUNTERS) {
                s->tag_counters[s->cur_tag]--;
                qvr_errf(s, "too many counters");
            }
            s->pending_counter = true;
            s->pending_counter_no = n;
        } else {
            op = QVX_OP_SKIP;
        }
        if (insn().a == 0) {
            set_reg_bit(true);
            insn().a = dst;
        }
    } else if (strcmp(w, "jump") == 0) {
        op = QVX_OP_JUMP;
        // A distance below 1 would loop on the spot in the packet path.
        int32_t dist = is_reg(opw) ? 0 : int32_t(operand);
        if (dist < 1)
            qvr_errf(s, "invalid non forward jump");
        set_reg_bit(false);
        insn().a = at + uint32_t(dist);
        if (dist >= 1 && insn().a > s->furthest_jump)
            s->furthest_jump = insn().a;
    } else if (strcmp(w, "log") == 0 || strcmp(w, "drop") == 0 || strcmp(w, "dropq") == 0 ||
               strcmp(w, "setdrop") == 0 || strcmp(w, "dump") == 0) {
        op = w[0] == 'l' ? QVX_OP_LOG : w[0] == 'd' && w[1] == 'u' ? QVX_OP_DUMP : w[0] == 's' ? QVX_OP_SETDROP
             : w[4] == 'q' ? QVX_OP_DROPQ : QVX_OP_DROP;
        insn().a = qvr_addstr(s, a1.text.data(), a1.text.size(), true);
        set_reg_bit(false);
    } else if (strcmp(w, "counter") == 0) {
        // No instruction carries a counter: the statement is refused by the op-table check below.
        op = 69;
        insn().a = qvr_unum(a1.text.c_str());
    } else if (strcmp(w, "pg") == 0) {
        if (qvr_nested(s))
            qvr_errf(s, "can't use 'pg' in sub, use explicit pgset instead");
        op = QVX_OP_PGSET;
        qvr_filter_ref f;
        if (qvr_filter(s, &f) && f.pg) {
            *f.pg = uint16_t(*f.pg + 1);
            insn().a = sext16(*f.pg);
        }
        // The rule record carries no pg mark: its only free flag bit means an init rule.
        set_reg_bit(false);
    } else if (strcmp(w, "pgnone") == 0 || strcmp(w, "pgany") == 0 || strcmp(w, "pgall") == 0 ||
               strcmp(w, "pgnotall") == 0) {
        bool all = strcmp(w, "pgall") == 0 || strcmp(w, "pgnotall") == 0;
        op = (strcmp(w, "pgnone") == 0 || strcmp(w, "pgall") == 0) ? QVX_OP_PGCMPEQ : QVX_OP_PGCMPEQ | QVX_OP_NOT;
        insn().a = all ? 255 : 0;
        set_reg_bit(false);
    } else if (strcmp(w, "call") == 0) {
        op = QVX_OP_CALL;
        long f = lookup(s->subs, a1.text);
        if (f < 0)
            qvr_errf(s, "sub name not found");
        insn().a = uint32_t(f);
        set_reg_bit(false);
    } else if (strcmp(w, "lex") == 0 || strcmp(w, "lexregion") == 0) {
        long t = lookup(s->typenames, a1.text);
        set_reg_bit(false);
        if (t < 0) {
            qvr_errf(s, "lex type not defined");
            op = 0;
        } else {
            op = w[3] ? QVX_OP_LEXREGION : QVX_OP_LEX;
            insn().a = uint32_t(t);
            if (op == QVX_OP_LEXREGION) {
                insn().op = uint16_t(op);
                qvr_emit(s, QVX_OP_CLOSE);
                at = qvr_emit(s, QVX_OP_MODREMOVE, 0, 1);
                op = QVX_OP_MODREMOVE;
            }
        }
    } else if (strcmp(w, "packet_ip_header_lex") == 0 || strcmp(w, "packet_transport_header_lex") == 0) {
        op = w[7] == 'i' ? QVX_OP_PACKET_IP_HEADER_LEX : QVX_OP_PACKET_TRANSPORT_HEADER_LEX;
        long t = lookup(s->typenames, a1.text);
        if (t < 0) {
            qvr_errf(s, "lex type not defined");
        } else {
            insn().a = uint32_t(t);
            set_reg_bit(false);
        }
    } else if (strcmp(w, "modinsert") == 0) {
        op = QVX_OP_MODINSERT;
        const arg& after = &opw == &a1 ? a2 : a3;
        insn().a = qvr_unum(after.text.c_str());
        insn().b = 0;
        int module = -1;
        for (int m = 1; m < 6; m++)
            if (opw.text == module_names[m])
                module = m;
        if (module < 0) {
            long t = lookup(s->typenames, a1.text);
            if (t < 0) {
                qvr_errf(s, "unrecognised module/type name");
                module = 0;
            } else {
                module = 2;
                insn().b = uint32_t(t);
            }
        }
        // A scan module may name the tag whose patterns it matches (default: the direction's).
        const arg& tag_arg = &opw == &a1 ? a3 : none;
        if (module == 1 && !tag_arg.text.empty()) {
            int tag = qvr_get_tag(s, tag_arg.text.c_str());
            if (tag < 2)
                qvr_errf(s, "invalid tag name");
            else
                insn().b = uint32_t(tag);
        }
        insn().mode = uint16_t(module << QVX_MODE_DST_SHIFT);
    } else if (strcmp(w, "strset") == 0 || strcmp(w, "strsubstr") == 0) {
        op = w[3] == 's' && w[4] == 'e' ? QVX_OP_STRSET : QVX_OP_STRSUBSTR;
        insn().a = qvr_unum(a2.text.c_str()) * 256 | qvr_unum(a3.text.c_str());
    } else if (strcmp(w, "strload") == 0) {
        op = QVX_OP_STRLOAD;
        insn().a = uint32_t(qvr_addprocstr(s, a2.text.c_str()));
        set_reg_bit(false);
    } else if (strcmp(w, "copy") == 0) {
        op = QVX_OP_EDCOPY;
        insn().a = qvr_unum(a3.text.c_str()) * 65536 | sext16(qvr_unum(a2.text.c_str()));
    } else if (strcmp(w, "drule_alloc") == 0) {
        op = QVX_OP_DRULE_ALLOC;
        insn().a = qvr_vport(s, a1.text.c_str());
        set_reg_bit(false);
    } else if (strcmp(w, "drule_incoming") == 0) {
        op = QVX_OP_DRULE_INCOMING;
        insn().a = (qvr_ieq(opw.text.c_str(), "false") || opw.text == "0") ? 0 : 1;
        set_reg_bit(false);
    } else if (strcmp(w, "drule_proto") == 0) {
        op = QVX_OP_DRULE_PROTO;
        if (a1.text == "tcp" || a1.text == "udp") {
            insn().a = a1.text == "tcp" ? 6 : 17;
            set_reg_bit(false);
        }
    } else if (strcmp(w, "signal") == 0) {
        op = QVX_OP_SIGNAL;
        long e = -1;
        if (s->host.events)
            for (size_t i = 0; i < s->host.events->size(); i++)
                if ((*s->host.events)[i] == a1.text)
                    e = long(i);
        if (e < 0)
            qvr_errf(s, "event name '%s' not defined", a1.text.c_str());
        if (s->event_rule)
            qvr_errf(s, "cannot signal another event from inside an event rule");
        insn().a = uint32_t(e);
        set_reg_bit(false);
    } else if (strcmp(w, "replace") == 0 || strcmp(w, "insert") == 0) {
        // The position (second argument) is a number, or a register whose value the engine takes.
        op = w[0] == 'r' ? QVX_OP_EDREPLACE : QVX_OP_EDINSERT;
        set_reg_bit(second_reg);
        insn().a = (second & 0xFFFF) << 16 | edit_text(s, a1);
    } else if (strcmp(w, "delete") == 0 || strcmp(w, "fill") == 0) {
        op = w[0] == 'd' ? QVX_OP_EDDELETE : QVX_OP_EDREPLACEFILL;
        set_reg_bit(second_reg);
        insn().a = (second & 0xFFFF) << 16 | (operand & 0xFFFF);
    } else if (strcmp(w, "lor") == 0) {
        op = QVX_OP_LOR;
    } else if (strcmp(w, "land") == 0) {
        op = QVX_OP_LAND;
    } else if (strcmp(w, "lnot") == 0) {
        op = QVX_OP_LNOT;
    } else if (strcmp(w, "tokcmp") == 0) {
        op = QVX_OP_NOP;
    } else {
        qvr_errf(s, "unrecognised instruction");
        return;
    }

    if (barred(uint16_t(op & 0x7F), qvr_pstate(s)))
        qvr_errf(s, "instruction not allowed in this context");
    if (negate)
        op ^= QVX_OP_NOT;
    if (!qvx_op_valid(uint16_t(op))) {
        qvr_errf(s, "internal op table check failed, instruction %s", w);
        op = QVX_OP_NOP;
    }
    s->insns[at].op = uint16_t(op);
}

void qvr_compile_text(qvr_state* s, const char* text, size_t len)
{
    size_t i = 0;
    while (i < len) {
        std::string stmt;
        bool quote = false, comment = false;
        for (; i < len; i++) {
            char c = text[i];
            if (quote) {
                stmt += c;
                if (c == '\\' && i + 1 < len)
                    stmt += text[++i];
                else if (c == '"')
                    quote = false;
                continue;
            }
            if (c == '\n' || (c == ';' && !comment))
                break;
            if (comment)
                continue;
            if (c == '#') {
                comment = true;
                continue;
            }
            if (c == '"')
                quote = true;
            stmt += c;
        }
        i++;
        if (quote)
            qvr_notef(s, "missing end quote on cmd %s", stmt.c_str());
        qvr_compile_statement(s, stmt.c_str());
    }
}

// The lexer: lex_decode runs the type records of the filter set from the module's tip over the bytes
// handed to it and stays where the bytes run out; cont_slowpeek and cont_blob finish a value or a
// blob that straddles chunks. The type numbers are those of records.h; each case names the lexer
// instruction it is.
#include <emmintrin.h>

#include "compiler/cfg/bpreg.h"
#include "driver/core/core_stats.h"
#include "driver/core/core_trace.h"
#include "driver/platform/gf_mem.h"
#include "driver/qvx/qvx_lex.h"

namespace {

constexpr const char* AREA = "net.qvx";

const char* const lex_typetab[] = {
    "BYTE", "LILEND2", "LILEND4", "BIGEND2", "BIGEND4", "BLOB", "STRUCT", "STRING", "STRING_HOLD",
    "STRING_INIT", "DSTRING", "DSTRING_NOCASE", "DSTRING_FINI", "REGEX", "BYTESCAN", "MUNCH", "TOKEN",
    "PEEK", "NUMBER", "PSEUDO", "CHOICE", "CHOICE_END", "CASE", "CASE_DEFAULT", "MIN", "MAX", "TAG_RESET",
    "TAG_PROCESS", "TAG_SKIP", "TAG_SCAN", "EXEC", "LOOP", "REP", "BREAK", "ONERROR", "FIXUP", "JUMP",
    "IF_THEN", "WHILE_DO", "SCOPE_POP", "LIMIT", "LIMIT_END", "TRY", "TRY_END", "CATCH", "CATCH_END",
    "TOKBUF", "TOKBUF_END", "TOKBUF_CTRL", "TOKCMPI", "CLR", "PLUG", "DBG", "TRUE", "FALSE", "NULL",
};
static_assert(sizeof lex_typetab / sizeof lex_typetab[0] == QVX_TK_MAX_KIND + 1);

// Digit values of the hexadecimal value table: 0 for bytes that are no digit.
constexpr uint8_t digit_value(int c)
{
    return c >= '0' && c <= '9' ? uint8_t(c - '0')
         : c >= 'a' && c <= 'f' ? uint8_t(c - 'a' + 10)
         : c >= 'A' && c <= 'F' ? uint8_t(c - 'A' + 10)
                                : 0;
}
struct digit_table {
    uint8_t v[256];
    constexpr digit_table() : v{}
    {
        for (int i = 0; i < 256; ++i)
            v[i] = digit_value(i);
    }
};
constexpr digit_table g_digits;

inline uint8_t lower(uint8_t c) { return c >= 'A' && c <= 'Z' ? uint8_t(c + 32) : c; }

// The first position from i below end whose byte is a, b, c or e (repeat one to look for fewer), or
// end: sixteen bytes a step, since the scans of BYTESCAN and TOKEN cover most of a stream's bytes.
inline uint32_t find_any4(const uint8_t* d, uint32_t i, uint32_t end, uint8_t a, uint8_t b, uint8_t c, uint8_t e)
{
    const __m128i va = _mm_set1_epi8(char(a)), vb = _mm_set1_epi8(char(b)), vc = _mm_set1_epi8(char(c)),
                  ve = _mm_set1_epi8(char(e));
    for (; end - i >= 16; i += 16) {
        __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(d + i));
        __m128i hit = _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(x, va), _mm_cmpeq_epi8(x, vb)),
                                   _mm_or_si128(_mm_cmpeq_epi8(x, vc), _mm_cmpeq_epi8(x, ve)));
        if (uint32_t m = uint32_t(_mm_movemask_epi8(hit)))
            return i + uint32_t(__builtin_ctz(m));
    }
    for (; i < end; ++i)
        if (d[i] == a || d[i] == b || d[i] == c || d[i] == e)
            return i;
    return end;
}

inline qvx_lex_mod* lexmod(qvx_mod* m) { return reinterpret_cast<qvx_lex_mod*>(m); }

int cont_slowpeek(qvx_ctx* ctx, const uint8_t* data, uint32_t len, qvx_mod* m);
int cont_blob(qvx_ctx* ctx, const uint8_t* data, uint32_t len, qvx_mod* m);

// One call of the lexer over the bytes of the module (data, len), from offset p.
struct lexrun {
    qvx_ctx* ctx;
    qvx_lex_mod* L;
    const uint8_t* data;
    uint32_t len;
    uint32_t p;
    uint32_t seen; // bytes visible: len, or fewer up to the limit end in force
    const qvx_type_rec* types;
    uint32_t n_types;
    uint32_t counted; // instructions run, added to the statistics on leaving
    int outer_batch;  // the EXEC blocks' instructions are counted once, on leaving

    uint32_t pos() const { return L->m.begin + p; }
    bool limit_reached() const
    {
        return (L->lflags & QVX_LF_LIMIT) && int32_t(L->limit_end - (L->m.begin + len)) <= 0;
    }
};

int lex_run(lexrun& r);

// Errors: 801 and 802 go to the handler of the TRY in force; the others end the chunk.
int lex_err(lexrun& r, int code, const char* name)
{
    qvx_lex_mod* L = r.L;
    if (code == 801 || code == 802) {
        if ((L->lflags & QVX_LF_TRY) && L->trytgt) {
            QVA_TRACE(3, AREA, "[%d] lex error %d (%s) caught -> %d\n", int(r.pos()), code, name, int(L->trytgt));
            L->tip = L->trytgt;
            L->caught = code;
            L->value = uint32_t(code);
            return 0;
        }
        if (L->lflags & QVX_LF_TRY)
            core_stats_inc(QVX_STAT_FAULT);
    }
    int neg = code < 0 ? code : -code;
    L->lflags |= QVX_LF_FAILED;
    qvx_log_err(r.ctx, neg, r.pos(), name);
    return neg;
}

int lex_fault(lexrun& r, int code, const char* name)
{
    core_stats_inc(QVX_STAT_FAULT);
    return lex_err(r, code, name);
}

// The bytes visible under the limit in force; false when the position lies behind the limit end
// (a limit computed wrongly: an error, never a silent widening).
bool narrow(lexrun& r)
{
    qvx_lex_mod* L = r.L;
    r.seen = r.len;
    if (!(L->lflags & QVX_LF_LIMIT))
        return true;
    int64_t d = int32_t(L->limit_end - L->m.begin);
    if (d < int64_t(r.p))
        return false;
    if (d < int64_t(r.len))
        r.seen = uint32_t(d);
    return true;
}

// Keeps the last bytes of the stream (at most 255) for searches that begin before a chunk.
void keep_hold(qvx_lex_mod* L, const uint8_t* data, uint32_t len)
{
    qvx_keep_tail(L->hold, &L->hold_len, QVX_LEX_HOLD - 1, data, len);
}

// The end of the bytes: everything goes up, the lexer stays at tip for the next chunk.
int yield(lexrun& r)
{
    keep_hold(r.L, r.data, r.len);
    return qvx_pushup_async(r.ctx, r.data, r.len);
}

// Releases the token buffer; its memory stays with the module for the next TOKBUF.
void pop_tokbuf(qvx_lex_mod* L)
{
    if (L->tokbuf) {
        if (L->tokbuf_spare)
            qvx_tagbuf_free(L->tokbuf);
        else
            L->tokbuf_spare = L->tokbuf;
    }
    L->tokbuf = nullptr;
    L->toklen = 0;
}

// Leaves a LIMIT: the outer limit end back, with the flag it had; false when the narrowing fails.
bool pop_limit(lexrun& r, uint32_t saved, bool on)
{
    qvx_lex_mod* L = r.L;
    uint32_t old = L->limit_end;
    L->limit_end = saved;
    if (on)
        L->lflags |= QVX_LF_LIMIT;
    else
        L->lflags &= ~QVX_LF_LIMIT;
    if (on)
        QVA_TRACE(3, AREA, "[%d] pop limit %d -> %d\n", int(r.pos()), int(old), int(saved));
    else
        QVA_TRACE(3, AREA, "[%d] pop limit -> %d\n", int(r.pos()), int(saved));
    return narrow(r);
}

// Takes a limit scope from the stack (the mark is already popped): false on a damaged stack.
int take_limit(lexrun& r, const char* empty_word)
{
    qvx_lex_mod* L = r.L;
    if (L->top == 0)
        return lex_fault(r, -803, empty_word);
    uint32_t i = --L->top;
    if (!pop_limit(r, L->stack[i], (L->limit_on >> i) & 1))
        return lex_err(r, -803, "lex-limit");
    return 0;
}

// Inline: TOKEN and TOKCMPI look their string up at every run.
inline bool counted_string(const qvx_filter_set* fs, uint32_t off, const uint8_t** s, uint32_t* n)
{
    const auto* a = fs->strings.get<const uint8_t>();
    uint32_t total = fs->strings_len.get();
    if (!a || off >= total || off + 1u + a[off] > total)
        return false;
    *n = a[off];
    *s = a + off + 1;
    return true;
}

// A backward jump: a loop that has not moved since the last one at this position fails.
int null_loop(lexrun& r, const char* word)
{
    qvx_lex_mod* L = r.L;
    uint32_t pos = r.pos();
    if (int32_t(pos - L->loop_start) > 0) {
        L->null_pos = L->loop_start - 1;
        return 0;
    }
    if (pos == L->null_pos)
        return lex_err(r, -806, word);
    L->null_pos = pos;
    QVA_TRACE(3, AREA, "in null loop saloon @ %d\n", int(pos));
    return 0;
}

// STRING, STRING_HOLD: the first occurrence that ends behind the position; it may begin up to
// L - 1 bytes before it, also in the chunks before (the kept bytes).
int op_string(lexrun& r, uint32_t v, bool* found)
{
    qvx_lex_mod* L = r.L;
    const qvx_filter_set* fs = r.ctx->fs;
    const qvx_hp_table* tab;
    const uint8_t* pat;
    if (v == 0xFFFFFFFFu) {
        tab = &L->dyn;
        pat = L->dyn_text;
    } else {
        if (v >= fs->n_searches.get())
            return lex_err(r, -803, "lex-bad-tip");
        tab = fs->searches.get<const qvx_hp_table>() + v;
        uint32_t n;
        if (!counted_string(fs, uint32_t(tab->str_offset.get()), &pat, &n) || int32_t(n) != tab->len.get())
            return lex_err(r, -803, "lex-bad-tip");
    }
    int32_t plen = tab->len.get();
    *found = false;
    if (plen <= 0) {
        *found = true;
        return 0;
    }
    uint32_t back = uint32_t(plen) - 1, p = r.p;
    int32_t at = -1;
    if (p >= back) {
        int e = hp_scan(tab, pat, r.data + p - back, int(r.seen - (p - back)), 0);
        if (e > 0)
            at = int32_t(p - back) + e;
    } else {
        uint8_t buf[2 * QVX_LEX_HOLD + QVX_LEX_HOLD];
        uint32_t h = back - p < L->hold_len ? back - p : L->hold_len;
        uint32_t take = p + back < r.seen ? p + back : r.seen;
        gf_memmove(buf, L->hold + L->hold_len - h, h);
        gf_memmove(buf + h, r.data, take);
        int e = hp_scan(tab, pat, buf, int(h + take), 0);
        if (e > 0)
            at = e - int32_t(h);
        else if (r.seen > p && take < r.seen) {
            e = hp_scan(tab, pat, r.data + p, int(r.seen - p), 0);
            if (e > 0)
                at = int32_t(p) + e;
        }
    }
    if (at >= 0 && uint32_t(at) > p) {
        r.p = uint32_t(at);
        *found = true;
    } else {
        r.p = r.seen;
    }
    return 0;
}

int op_exec(lexrun& r, uint32_t index)
{
    qvx_ctx* ctx = r.ctx;
    qvx_lex_mod* L = r.L;
    constate* cs = ctx->cs;
    QVA_TRACE(3, AREA, "exec code block %d\n", int(index));
    if (!cs->areas)
        return lex_err(r, -803, "lex-bad-tip");
    // A block runs like an init program: scratch area 0, the default filter.
    uint32_t* area = ctx->area;
    const qvx_filter_rec* filter = ctx->filter;
    uint32_t pos = ctx->pos, budget = ctx->budget;
    const qvx_pattern_rule* rule = ctx->rule;
    void* drule = ctx->drule;
    int logged = ctx->budget_logged;
    uint32_t at = r.pos() - 1;
    ctx->area = cs->areas;
    ctx->filter = ctx->fs->filters.get<const qvx_filter_rec>();
    ctx->pos = at;
    ctx->rule = nullptr;
    ctx->drule = nullptr;
    ctx->area[QVX_AW_R0 + 3] = L->value;
    ctx->area[QVX_AW_R0 + 1] = at;
    qvx_budget_reset(ctx);
    int rc = qvx_run_program(ctx, index);
    if (rc == QVX_R_BREAK || rc == QVX_R_SKIP)
        rc = 0;
    else if (rc == QVX_E_RUNTIME)
        rc = QVX_R_DROP;
    uint32_t v = ctx->area[QVX_AW_R0 + 3];
    ctx->area = area;
    ctx->filter = filter;
    ctx->pos = pos;
    ctx->budget = budget;
    ctx->budget_logged = logged;
    ctx->rule = rule;
    ctx->drule = drule;
    QVA_TRACE(3, AREA, "exec block returns %d\n", rc);
    if (rc == 0) {
        L->value = v;
        if (L->m.flags & QVX_MOD_CLOSING)
            r.p = r.seen;
    }
    return rc;
}

int lex_run(lexrun& r)
{
    qvx_ctx* ctx = r.ctx;
    qvx_lex_mod* L = r.L;
    const qvx_filter_set* fs = ctx->fs;
    bool tracing = qva_trace_level() >= 3 && qva_trace_area_on(AREA);
    if (!narrow(r))
        return lex_err(r, -803, "lex-limit");
    const qvx_type_rec* const types = r.types;
    const uint32_t n_types = r.n_types;
    uint64_t steps = L->steps;
    // The instructions run are counted from the budget on leaving: a store per instruction into the
    // caller's frame stalled every instruction whenever it lay a multiple of 4 KiB from the module's
    // state that the next instruction loads (the processor takes the load for a read of the store).
    struct count_on_leave {
        lexrun& r;
        const uint64_t& left;
        uint64_t start;
        ~count_on_leave() { r.counted += uint32_t(start - left); }
    } on_leave{r, steps, steps};
    for (;;) {
        if (steps == 0)
            return lex_err(r, -807, "lex-steps");
        --steps;
        uint32_t tip = L->tip;
        if (tip >= n_types) {
            QVA_TRACE(3, AREA, "lex halt on unrecognised instruction\n");
            return lex_err(r, -803, "lex-bad-tip");
        }
        uint32_t kind = types[tip].kind.get(), v = types[tip].value.get();
        if (tracing)
            QVA_TRACE(3, AREA, "[%04u:%04u:%04u >%d] [%s] @ %d v=%d next is %s [%d]\n", r.pos(), L->m.begin,
                      L->limit_end, int(L->top), qvx_lex_typename(kind), int(r.pos()), int(L->value),
                      tip + 1 < r.n_types ? qvx_lex_typename(r.types[tip + 1].kind.get()) : "?", int(v));
        if (kind <= QVX_TK_BASE && r.p >= r.seen) {
            int e;
            if (r.limit_reached())
                e = lex_err(r, 801, "lex-limit");
            else if (L->lflags & QVX_LF_BUST)
                e = lex_err(r, L->caught, "lex-bust");
            else
                return yield(r);
            if (e)
                return e;
            continue; // caught: on at the handler
        }
        const uint8_t* d = r.data;
        uint32_t left = r.seen - r.p;
        int rc = 0;
        uint32_t next = tip + 1;
        switch (kind) {
        case QVX_TK_BYTE: // BYTE
            L->value = d[r.p++];
            break;
        case QVX_TK_INT2LE: // LILEND2
        case QVX_TK_INT4LE: // LILEND4
        case QVX_TK_INT2BE: // BIGEND2
        case QVX_TK_INT4BE: { // BIGEND4
            uint32_t w = (kind == QVX_TK_INT2LE || kind == QVX_TK_INT2BE) ? 2 : 4;
            if (left < w && r.limit_reached()) {
                rc = lex_err(r, 801, "lex-limit");
                next = L->tip;
                break;
            }
            uint32_t take = left < w ? left : w, x = 0;
            for (uint32_t i = 0; i < take; ++i)
                x = x << 8 | d[r.p + i];
            r.p += take;
            L->value = x;
            if (take < w) {
                L->need = w - take;
                L->m.process = cont_slowpeek;
                return yield(r);
            }
            if (kind == QVX_TK_INT2LE)
                L->value = ((x & 0xFF) << 8) | (x >> 8);
            else if (kind == QVX_TK_INT4LE)
                L->value = __builtin_bswap32(x);
            break;
        }
        case QVX_TK_BLOB: { // BLOB
            uint32_t n = v ? v : L->value;
            if (int32_t(n) < 0) {
                rc = lex_err(r, 802, "lex--ve-blob");
                next = L->tip;
                break;
            }
            if (n <= left) {
                r.p += n;
            } else if (r.limit_reached()) {
                r.p = r.seen;
            } else {
                r.p = r.seen;
                L->need = n - left;
                L->tip = next;
                L->m.process = cont_blob;
                return yield(r);
            }
            break;
        }
        case QVX_TK_STRUCT: // STRUCT
            if (L->top >= QVX_LEX_STACK) {
                QVA_TRACE(3, AREA, "lex halt on stack overflow\n");
                return lex_err(r, -804, "lex-stackdepth");
            }
            L->stack[L->top++] = tip + 1;
            next = v;
            QVA_TRACE(3, AREA, "push stack -> %d\n", int(v));
            break;
        case QVX_TK_STRING: // STRING
        case QVX_TK_STRING_HOLD: { // STRING_HOLD
            if (kind == QVX_TK_STRING_HOLD)
                L->lflags |= QVX_LF_HOLD;
            else
                L->lflags &= ~QVX_LF_HOLD;
            bool found = false;
            rc = op_string(r, v, &found);
            if (rc)
                return rc;
            if (!found)
                next = tip;
            break;
        }
        case QVX_TK_DSTRING: // DSTRING
        case QVX_TK_DSTRING_NOCASE: { // DSTRING_NOCASE
            int nocase = kind == QVX_TK_DSTRING_NOCASE;
            uint32_t n = 0;
            if (v > 7) {
                gf_memset(&L->dyn, 0, sizeof L->dyn);
                hp_prep(L->dyn_text, 0, &L->dyn, nocase);
                rc = lex_err(r, 802, "dstring-pat");
                next = L->tip;
                break;
            }
            uint32_t h = ctx->cs->regs[v];
            int sl = strop_len(ctx->cs, h);
            const uint8_t* text = strop_str(ctx->cs, h);
            if (sl > 0 && text)
                n = uint32_t(sl) > QVX_STR_MAX ? QVX_STR_MAX : uint32_t(sl);
            if (n)
                gf_memmove(L->dyn_text, text, n);
            hp_prep(L->dyn_text, int(n), &L->dyn, nocase);
            break;
        }
        case QVX_TK_DSTRING_END: // DSTRING_FINI
            break;
        case QVX_TK_REGEX: { // REGEX
            if (v >= fs->n_regexes.get())
                return lex_err(r, -803, "lex-bad-tip");
            const qvx_bpreg* re = fs->regexes.get<const qvx_bpreg>() + v;
            bool anchored = re->anchor.get() & 0x80000000u;
            int i = bpreg_scan(re, &L->rx_state, d + r.p, left);
            if (i >= 0) {
                L->value = L->rx_state;
                uint32_t st = L->rx_state;
                L->rx_state = 0;
                r.p += uint32_t(i);
                if (st == 0 && anchored) {
                    rc = lex_err(r, 802, "bpreg-nomatch");
                    next = L->tip;
                }
                break;
            }
            if (!r.limit_reached()) // waits for the next chunk with the search's state
                return yield(r);
            r.p = r.seen;
            uint32_t st = L->rx_state;
            L->rx_state = 0;
            if (st == 0 && anchored) {
                rc = lex_err(r, 802, "bpreg-nomatch");
                next = L->tip;
            } else {
                next = tip;
            }
            break;
        }
        case QVX_TK_BYTESCAN: { // BYTESCAN
            uint32_t i = r.p;
            if (v < 256) {
                uint8_t b = uint8_t(v);
                i = find_any4(d, i, r.seen, b, b, b, b);
            } else {
                i = r.seen;
            }
            if (i > r.p) {
                L->value = d[i - 1];
                L->lflags |= QVX_LF_SCANNED;
            } else if (!(L->lflags & QVX_LF_SCANNED)) {
                L->value = 0;
            }
            r.p = i;
            if (i < r.seen)
                L->lflags &= ~QVX_LF_SCANNED;
            else
                next = tip;
            break;
        }
        case QVX_TK_MUNCH: { // MUNCH
            if (v >= fs->n_bytesets.get())
                return lex_err(r, -803, "lex-bad-tip");
            const uint8_t* set = fs->bytesets.get<const qvx_byteset>()[v].member;
            uint32_t i = r.p;
            while (i < r.seen && set[d[i]]) {
                if (tracing)
                    QVA_TRACE(3, AREA, "munching @ '%c'\n", d[i] >= 32 && d[i] < 127 ? d[i] : '.');
                ++i;
            }
            r.p = i;
            if (i < r.seen)
                QVA_TRACE(3, AREA, "munch complete\n");
            else
                next = tip;
            break;
        }
        case QVX_TK_TOK: { // TOKEN
            const uint8_t* set;
            uint32_t n;
            if (!counted_string(fs, v, &set, &n))
                return lex_err(r, -803, "lex-bad-tip");
            // Sets of up to four bytes (the usual ones) are compared directly, others by a bitmap.
            uint8_t d0 = n ? set[0] : 0, d1 = n > 1 ? set[1] : d0, d2 = n > 2 ? set[2] : d0, d3 = n > 3 ? set[3] : d0;
            uint64_t bits[4] = {};
            if (n > 4)
                for (uint32_t i = 0; i < n; ++i)
                    bits[set[i] >> 6] |= 1ull << (set[i] & 63);
            auto is_delim = [&](uint8_t c) {
                if (n <= 4)
                    return n && (c == d0 || c == d1 || c == d2 || c == d3);
                return ((bits[c >> 6] >> (c & 63)) & 1) != 0;
            };
            uint32_t i = r.p;
            if (!(L->lflags & QVX_LF_TOKEN)) {
                while (i < r.seen && is_delim(d[i]))
                    ++i;
                if (i == r.seen) {
                    r.p = i;
                    next = tip;
                    break;
                }
                L->lflags |= QVX_LF_TOKEN;
                L->value = 0;
            }
            uint32_t start = i;
            if (n == 0)
                i = r.seen;
            else if (n <= 4)
                i = find_any4(d, i, r.seen, d0, d1, d2, d3);
            else
                while (i < r.seen && !is_delim(d[i]))
                    ++i;
            if (L->tokbuf && i > start) {
                if (L->toklen + (i - start) > QVX_LEX_TOKMAX) {
                    r.p = start;
                    rc = lex_err(r, 802, "lextok-ovflow");
                    next = L->tip;
                    break;
                }
                gf_memmove(L->tokbuf + L->toklen, d + start, i - start);
                L->toklen += i - start;
            }
            r.p = i;
            if (i < r.seen) {
                L->value = d[i];
                L->lflags &= ~QVX_LF_TOKEN;
            } else {
                if (i > start)
                    L->value = d[i - 1];
                next = tip;
            }
            break;
        }
        case QVX_TK_PEEK: // PEEK
            L->value = d[r.p];
            break;
        case QVX_TK_BASE: { // NUMBER
            uint32_t i = r.p;
            bool ended = false, erred = false;
            while (i < r.seen) {
                uint8_t c = d[i];
                uint32_t dv = g_digits.v[c];
                if ((dv == 0 && c != '0') || dv >= v) {
                    ended = true;
                    break;
                }
                uint64_t x = uint64_t(L->value) * v + dv;
                if (x > 0xFFFFFFFFu) {
                    r.p = i;
                    L->value = 0;
                    rc = lex_err(r, 802, "lexnum-ovflow");
                    erred = true;
                    break;
                }
                L->value = uint32_t(x);
                ++i;
            }
            if (erred) {
                next = L->tip;
                break;
            }
            r.p = i;
            if (!ended)
                next = tip;
            break;
        }
        case 19: // PSEUDO
        case QVX_TK_ONERROR: // ONERROR
            break;
        case QVX_TK_CHOICE: { // CHOICE
            uint32_t i = tip + 1;
            next = 0xFFFFFFFFu;
            for (; i < r.n_types; ++i) {
                uint32_t k = r.types[i].kind.get();
                if ((k == QVX_TK_CASE && r.types[i].value.get() == L->value) || k == QVX_TK_CASE_DEFAULT) {
                    next = i + 1;
                    break;
                }
                if (k == QVX_TK_CHOICE_END)
                    break;
            }
            if (next != 0xFFFFFFFFu)
                break;
            if (i >= r.n_types)
                return lex_err(r, -803, "lex-no-choice");
            rc = lex_err(r, 802, "lex-no-choice");
            next = L->tip;
            break;
        }
        case QVX_TK_MIN: // MIN
        case QVX_TK_MAX: // MAX
            if (kind == QVX_TK_MIN ? L->value < v : L->value > v) {
                rc = lex_err(r, 802, kind == QVX_TK_MIN ? "lex-min" : "lex-max");
                next = L->tip;
            }
            break;
        case QVX_TK_PROCESS_BREAK: { // TAG_RESET
            qvx_mod* up = L->saved_up ? L->saved_up : L->m.up;
            if (up && up->kind == QVX_MK_SCAN)
                reinterpret_cast<qvx_scan_mod*>(up)->state = 0;
        }
            [[fallthrough]];
        case QVX_TK_PROCESS: // TAG_PROCESS
            if ((L->m.flags & (QVX_MOD_TAGBUF | QVX_MOD_PASSOVER)) || r.p == 0)
                break;
            L->tip = next;
            keep_hold(L, d, r.p);
            L->m.end = L->m.begin + r.p;
            return qvx_pushup_more(ctx, d, r.p);
        case QVX_TK_SKIP: { // TAG_SKIP
            if (L->saved_up || !L->m.up)
                break;
            qvx_stack* st = ctx->stack;
            bool may = !st || !(st->flags & QVX_RF_TAGGING) || (L->m.flags & QVX_MOD_TAGBUF) ||
                       (st->flags & QVX_RF_SECONDARY);
            if (!may) {
                QVA_TRACE(3, AREA, "can't enter skip mode while another (upper) module is buffering");
                break;
            }
            qvx_mod* to = L->m.up;
            if (v == 0) {
                while (to->up)
                    to = to->up;
            } else {
                for (uint32_t i = 0; i < v && to->up; ++i)
                    to = to->up;
            }
            L->saved_up = L->m.up;
            L->m.up = to;
            break;
        }
        case QVX_TK_SCAN_TAG: // TAG_SCAN
            if (L->saved_up) {
                L->m.up = L->saved_up;
                L->saved_up = nullptr;
            }
            break;
        case QVX_TK_EXEC: // EXEC
            rc = op_exec(r, v);
            if (rc) {
                L->tip = next;
                return rc;
            }
            break;
        case QVX_TK_LOOP: // LOOP
            QVA_TRACE(3, AREA, "loop count %d\n", int(L->value));
            L->loop_start = r.pos();
            break;
        case QVX_TK_REP: { // REP
            QVA_TRACE(3, AREA, "rep %d\n", int(L->value));
            uint32_t was = L->value--;
            if (was == 0) {
                L->loop_start = r.pos();
                break;
            }
            rc = null_loop(r, "reploop");
            if (rc)
                return rc;
            L->loop_start = r.pos();
            next = v;
            break;
        }
        case QVX_TK_CASE_END: // BREAK
        case QVX_TK_JUMP: // JUMP
            next = v;
            if (v <= tip) {
                rc = null_loop(r, "jump-loop");
                if (rc)
                    return rc;
            }
            break;
        case QVX_TK_THEN: // IF_THEN
            if (ctx->flags & QVX_CF_COND) {
                QVA_TRACE(3, AREA, "ifthen predicate false -> %d \n", int(v));
                next = v;
            }
            break;
        case QVX_TK_DO: // WHILE_DO
            if (ctx->flags & QVX_CF_COND) {
                QVA_TRACE(3, AREA, "while loop predicate false: done -> %d\n", int(v));
                next = v;
            } else {
                L->loop_start = r.pos();
            }
            break;
        case QVX_TK_UNWIND: { // SCOPE_POP
            for (uint32_t i = 0; i < v; ++i) {
                if (L->top == 0)
                    return lex_fault(r, -803, "lex-whilepop1");
                uint32_t e = L->stack[--L->top];
                L->trytgt = e;
                if (e == QVX_LEX_MARK_LIMIT) {
                    if ((rc = take_limit(r, "lex-whilepop2")))
                        return rc;
                    L->trytgt = 0;
                } else if (e == QVX_LEX_MARK_TOKEN) {
                    pop_tokbuf(L);
                    L->trytgt = 0;
                }
            }
            if (L->top == 0 && L->trytgt != 0)
                return lex_fault(r, -803, "lex-whilepop3");
            break;
        }
        case QVX_TK_LIMIT: { // LIMIT
            if (L->top + 2 > QVX_LEX_STACK)
                return lex_err(r, -804, "lex-limit");
            uint64_t n = v ? v : L->value;
            if (n > 0x7FFFFFFFu)
                n = 0x7FFFFFFFu;
            uint32_t pos = r.pos();
            bool on = L->lflags & QVX_LF_LIMIT;
            if (on) {
                int64_t outer = int32_t(L->limit_end - pos);
                if (outer < 0)
                    return lex_err(r, -803, "lex-limit");
                if (int64_t(n) > outer)
                    n = uint64_t(outer);
            }
            uint32_t i = L->top;
            L->stack[i] = L->limit_end;
            L->limit_on = on ? L->limit_on | (1u << i) : L->limit_on & ~(1u << i);
            L->stack[i + 1] = QVX_LEX_MARK_LIMIT;
            L->top += 2;
            L->limit_end = pos + uint32_t(n);
            L->lflags |= QVX_LF_LIMIT;
            QVA_TRACE(3, AREA, "push limit %d -> %d\n", int(pos), int(L->limit_end));
            if (!narrow(r))
                return lex_err(r, -803, "lex-limit");
            break;
        }
        case QVX_TK_LIMIT_END: // LIMIT_END
            if (L->top < 2)
                return lex_fault(r, -803, "lex-limit-end");
            if (L->stack[--L->top] != QVX_LEX_MARK_LIMIT)
                return lex_fault(r, -803, "lex-bad-toplim");
            if ((rc = take_limit(r, "lex-limit-end")))
                return rc;
            break;
        case QVX_TK_TRY: // TRY
            if (L->top >= QVX_LEX_STACK)
                return lex_err(r, -804, "lex-stackdepth");
            L->stack[L->top++] = L->trytgt;
            L->lflags |= QVX_LF_TRY;
            L->trytgt = v;
            break;
        case QVX_TK_TRY_END: { // TRY_END
            if (L->top == 0)
                return lex_fault(r, -803, "lex-bad-top");
            uint32_t e = L->stack[--L->top];
            L->trytgt = e;
            if (e)
                L->lflags |= QVX_LF_TRY;
            else
                L->lflags &= ~QVX_LF_TRY;
            break;
        }
        case QVX_TK_CATCH: { // CATCH
            while (L->top > 0) {
                uint32_t e = L->stack[--L->top];
                if (e == QVX_LEX_MARK_LIMIT) {
                    if ((rc = take_limit(r, "lex-bad-top")))
                        return rc;
                    if (L->top == 0) {
                        L->trytgt = 0;
                        break;
                    }
                } else if (e == QVX_LEX_MARK_TOKEN) {
                    pop_tokbuf(L);
                    if (L->top == 0)
                        return lex_fault(r, -803, "lex-bad-top");
                } else if (e >= 1 && e - 1 < r.n_types && r.types[e - 1].kind.get() == QVX_TK_STRUCT) {
                    if (L->top == 0) {
                        L->trytgt = e;
                        break;
                    }
                } else {
                    L->trytgt = e;
                    break;
                }
            }
            if (L->top == 0 && L->trytgt != 0)
                return lex_fault(r, -803, "lex-nocatch");
            break;
        }
        case QVX_TK_TRY_END2: // CATCH_END
            L->lflags &= ~QVX_LF_BUST;
            if (L->trytgt)
                L->lflags |= QVX_LF_TRY;
            else
                L->lflags &= ~QVX_LF_TRY;
            next = tip + 2;
            break;
        case QVX_TK_TOKBUF: // TOKBUF
            if (L->tokbuf)
                return lex_err(r, -803, "lex-tokbuf");
            if (L->top >= QVX_LEX_STACK)
                return lex_err(r, -804, "lex-tokbuf");
            L->tokbuf = L->tokbuf_spare ? L->tokbuf_spare : qvx_tagbuf_alloc(ctx);
            L->tokbuf_spare = nullptr;
            if (!L->tokbuf)
                return lex_err(r, QVX_E_NOMEM, "lex-tokbuf");
            L->stack[L->top++] = QVX_LEX_MARK_TOKEN;
            L->toklen = 0;
            break;
        case QVX_TK_TOKBUF_END: // TOKBUF_END
            if (L->top == 0)
                return lex_fault(r, -803, "lex-tokbuf-end");
            --L->top;
            pop_tokbuf(L);
            break;
        case QVX_TK_TOKCLR: // TOKBUF_CTRL
            L->toklen = 0;
            break;
        case QVX_TK_TOKCMP: { // TOKCMPI
            ctx->flags &= ~QVX_CF_COND;
            const uint8_t* s;
            uint32_t n;
            if (!counted_string(fs, v, &s, &n))
                return lex_err(r, -803, "lex-bad-tip");
            bool eq = L->tokbuf && L->toklen == n;
            for (uint32_t i = 0; eq && i < n; ++i)
                eq = lower(L->tokbuf[i]) == s[i];
            if (!eq)
                ctx->flags |= QVX_CF_COND;
            break;
        }
        case QVX_TK_NUMBER: // CLR
            L->value = 0;
            break;
        case QVX_TK_PLUG: // PLUG
            if (tracing) {
                if (L->tokbuf)
                    QVA_TRACE(3, AREA, "PLUG <%d> [%.*s]\n", int(v), int(L->toklen), L->tokbuf);
                else
                    QVA_TRACE(3, AREA, "PLUG <%d> [null]\n", int(v));
            }
            qvx_plug_call(int(v), ctx->cs, ctx->pkt, L->tokbuf, L->tokbuf ? L->toklen : 0);
            break;
        case QVX_TK_DBG: // DBG
            if (tracing) {
                const char* text = qvx_fs_string(fs, v);
                QVA_TRACE(3, AREA, "lex-dbg: %s", text ? text : "");
            }
            break;
        case QVX_TK_TRUE: // TRUE
            ctx->flags &= ~QVX_CF_COND;
            break;
        case QVX_TK_FALSE: // FALSE
            ctx->flags |= QVX_CF_COND;
            break;
        case QVX_TK_RET: // NULL
            if (L->top == 0) {
                QVA_TRACE(3, AREA, "lex error stack empty\n");
                return lex_err(r, -805, "lex-stackempty");
            }
            next = L->stack[--L->top];
            QVA_TRACE(3, AREA, "pop stack -> %d\n", int(next));
            break;
        default: // STRING_INIT, CHOICE_END, CASE, CASE_DEFAULT, FIXUP and unknown types
            QVA_TRACE(3, AREA, "lex halt on unrecognised instruction\n");
            return lex_err(r, -803, "lex-bad-tip");
        }
        if (rc)
            return rc;
        L->tip = next;
    }
}

int finish(lexrun& r, int rc)
{
    core_stats_add(QVX_STAT_LEX_INSNS, r.counted);
    qvx_ctx* ctx = r.ctx;
    ctx->batch_stats = r.outer_batch;
    if (!r.outer_batch && ctx->stat_insns) {
        core_stats_add(QVX_STAT_INSNS, ctx->stat_insns);
        ctx->stat_insns = 0;
    }
    return rc;
}

void run_init(lexrun& r, qvx_ctx* ctx, qvx_lex_mod* L, const uint8_t* data, uint32_t len, uint32_t p)
{
    r.ctx = ctx;
    r.L = L;
    r.data = data;
    r.len = len;
    r.p = p;
    r.seen = len;
    r.types = ctx->fs ? ctx->fs->types.get<const qvx_type_rec>() : nullptr;
    r.n_types = ctx->fs && r.types ? ctx->fs->n_types.get() : 0;
    r.counted = 0;
    r.outer_batch = ctx->batch_stats;
    ctx->batch_stats = 1;
}

// Bytes of the calls of one chunk: a budget that ends loops the null-loop test does not see.
void fresh_budget(qvx_lex_mod* L, uint32_t len) { L->steps = 65536 + uint64_t(len) * 64; }

int cont_slowpeek(qvx_ctx* ctx, const uint8_t* data, uint32_t len, qvx_mod* m)
{
    qvx_lex_mod* L = lexmod(m);
    lexrun r;
    run_init(r, ctx, L, data, len, 0);
    fresh_budget(L, len);
    if (!narrow(r))
        return finish(r, lex_err(r, -803, "lex-limit"));
    uint32_t k = 0;
    while (L->need && k < r.seen) {
        L->value = L->value << 8 | data[k++];
        --L->need;
    }
    if (L->need) {
        r.p = k;
        if (r.limit_reached() && k == r.seen) {
            L->need = 0;
            m->process = lex_decode;
            int rc = lex_err(r, 801, "lex-limit");
            return finish(r, rc ? rc : lex_run(r));
        }
        return finish(r, yield(r));
    }
    uint32_t kind = L->tip < r.n_types ? r.types[L->tip].kind.get() : 0;
    if (kind == QVX_TK_INT2LE)
        L->value = ((L->value & 0xFF) << 8) | ((L->value >> 8) & 0xFF);
    else if (kind == QVX_TK_INT4LE)
        L->value = __builtin_bswap32(L->value);
    ++L->tip;
    m->process = lex_decode;
    r.p = k;
    return finish(r, lex_run(r));
}

int cont_blob(qvx_ctx* ctx, const uint8_t* data, uint32_t len, qvx_mod* m)
{
    qvx_lex_mod* L = lexmod(m);
    lexrun r;
    run_init(r, ctx, L, data, len, 0);
    fresh_budget(L, len);
    if (!narrow(r))
        return finish(r, lex_err(r, -803, "lex-limit"));
    uint32_t k = L->need < r.seen ? L->need : r.seen;
    L->need -= k;
    r.p = k;
    if (L->need && !r.limit_reached())
        return finish(r, yield(r));
    L->need = 0;
    m->process = lex_decode;
    return finish(r, lex_run(r));
}

} // namespace

const char* qvx_lex_typename(uint32_t kind) { return kind <= QVX_TK_MAX_KIND ? lex_typetab[kind] : "?"; }

int lex_decode(qvx_ctx* ctx, const uint8_t* data, uint32_t len, qvx_mod* m)
{
    qvx_lex_mod* L = lexmod(m);
    if (L->lflags & QVX_LF_FAILED)
        return qvx_pushup_async(ctx, data, len);
    lexrun r;
    run_init(r, ctx, L, data, len, 0);
    fresh_budget(L, len);
    return finish(r, lex_run(r));
}

qvx_mod* create_lex(qvx_ctx* ctx)
{
    auto* L = static_cast<qvx_lex_mod*>(qvx_modalloc(ctx, sizeof(qvx_lex_mod)));
    if (!L)
        return nullptr;
    L->m.process = lex_decode;
    hp_prep(L->dyn_text, 0, &L->dyn, 0);
    // The first program of a module whose parameter names none: r3 of the current area.
    L->tip = ctx && ctx->area ? ctx->area[QVX_AW_R0 + 3] : 0;
    return &L->m;
}

int destroy_lex(qvx_ctx*, qvx_mod* m)
{
    qvx_lex_mod* L = lexmod(m);
    pop_tokbuf(L);
    if (L->tokbuf_spare)
        qvx_tagbuf_free(L->tokbuf_spare);
    qvx_cleanup(m);
    return 0;
}

void qvx_lex_start(qvx_mod* m, uint32_t tip)
{
    qvx_lex_mod* L = lexmod(m);
    L->tip = tip;
    L->lflags &= ~QVX_LF_FAILED;
}

void qvx_lex_unskip(qvx_mod* m)
{
    qvx_lex_mod* L = lexmod(m);
    if (L->saved_up) {
        L->m.up = L->saved_up;
        L->saved_up = nullptr;
    }
}

int qvx_lex_buffer(qvx_ctx* ctx, uint32_t tip, const uint8_t* data, uint32_t len)
{
    qvx_mod* m = qvx_mod_create(ctx, QVX_MK_LEX);
    if (!m)
        return QVX_E_NOMEM;
    qvx_lex_start(m, tip);
    m->flags |= QVX_MOD_PASSOVER;
    m->begin = 0;
    m->end = len;
    qvx_mod* cur = ctx->cur;
    ctx->cur = m;
    int rc = m->process(ctx, data, len, m);
    ctx->cur = cur;
    qvx_mod_destroy(ctx, m);
    return rc;
}

// Byte-pattern regular expressions (a bit-parallel position automaton) and Horspool search.
//
// The automaton: h holds the positions whose prefix of the expression ends at the current byte.
// For byte x: l = mask[x] & (seed | (repeat & h) | (h << 1)); then every optional run whose
// preceding position, or one of whose own positions, is set in l has its later positions set too:
// with D = run_last | l, h = l | (optional & (~D ^ (D - run_before))). A run that begins an
// alternative has no preceding position: its positions and the one after it are start positions,
// and its own first position stands in run_before, which carries matches inside the run onward.
#include "compiler/cfg/bpreg.h"

namespace {

inline bool is_upper(int c) { return c >= 'A' && c <= 'Z'; }
inline bool is_lower(int c) { return c >= 'a' && c <= 'z'; }
inline bool is_letter(int c) { return is_upper(c) || is_lower(c); }
inline bool is_digit(int c) { return c >= '0' && c <= '9'; }
inline int fold(int c) { return is_upper(c) ? c + 32 : c; }

int hex_value(int c)
{
    if (is_digit(c))
        return c - '0';
    c = fold(c);
    return c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1;
}

bool class_member(int base, int v)
{
    switch (base) {
    case 'a':
        return is_letter(v);
    case 'd':
        return is_digit(v);
    case 'w':
        return is_letter(v) || is_digit(v);
    case 's':
        return v == ' ' || v == '\t' || v == '\n' || v == '\r';
    case 'p':
        return v > ' ' && v <= 126 && !is_letter(v) && !is_digit(v);
    default: // '.'
        return true;
    }
}

bool is_class_letter(int c)
{
    int b = fold(c);
    return c == '.' || b == 'a' || b == 'd' || b == 'w' || b == 's' || b == 'p';
}

enum escape_kind { ESC_ERROR = -1, ESC_BYTE = 1, ESC_CLASS = 2 };

// Reads the escape after a backslash at pat[*i]: a byte, or a class letter.
escape_kind read_escape(const char* pat, size_t len, size_t* i, int* out)
{
    if (*i >= len)
        return ESC_ERROR;
    int c = uint8_t(pat[(*i)++]);
    switch (c) {
    case 'r':
        *out = 13;
        return ESC_BYTE;
    case 'n':
        *out = 10;
        return ESC_BYTE;
    case '|': case '"': case '\\': case '?': case '*': case '+': case '[': case ']': case '^': case '-':
        *out = c;
        return ESC_BYTE;
    case 'x': {
        if (len - *i < 2)
            return ESC_ERROR;
        int h = hex_value(uint8_t(pat[*i])), l = hex_value(uint8_t(pat[*i + 1]));
        if (h < 0 || l < 0)
            return ESC_ERROR;
        *i += 2;
        *out = h * 16 + l;
        return ESC_BYTE;
    }
    default:
        if (!is_class_letter(c))
            return ESC_ERROR;
        *out = c;
        return ESC_CLASS;
    }
}

// One bracket expression, after its "[": the set of accepted bytes.
bool read_bracket(const char* pat, size_t len, size_t* i, uint8_t set[256])
{
    bool negate = false;
    if (*i < len && pat[*i] == '^') {
        negate = true;
        ++*i;
    }
    int items = 0, prev = -1; // prev: the last single byte, which may open a range
    for (;;) {
        if (*i >= len)
            return false;
        int c = uint8_t(pat[(*i)++]);
        if (c == ']') {
            if (!items)
                return false;
            break;
        }
        if (c == '-') {
            if (prev < 0 || *i >= len || pat[*i] == ']' || pat[*i] == '-')
                return false;
            int hi = uint8_t(pat[(*i)++]);
            if (hi == '\\' && read_escape(pat, len, i, &hi) != ESC_BYTE)
                return false;
            if (hi < prev)
                return false;
            for (int v = prev; v <= hi; ++v)
                set[v] = 1;
            prev = -1;
            continue;
        }
        if (c == '\\') {
            escape_kind k = read_escape(pat, len, i, &c);
            if (k == ESC_ERROR)
                return false;
            if (k == ESC_CLASS) {
                fillspecial(c, set);
                prev = -1;
                ++items;
                continue;
            }
        }
        set[c] = 1;
        prev = c;
        ++items;
    }
    if (negate)
        for (int v = 0; v < 256; ++v)
            set[v] = !set[v];
    return true;
}

} // namespace

int fillspecial(int cls, uint8_t set[256])
{
    if (!is_class_letter(cls))
        return -1;
    int base = fold(cls);
    bool complement = is_upper(cls);
    for (int v = 0; v < 256; ++v)
        if (class_member(base, v) != complement)
            set[v] = 1;
    return 0;
}

int bpreg_compile(const char* pat, size_t len, qvx_bpreg* out)
{
    uint32_t mask[256] = {};
    uint32_t optional = 0, repeat = 0, final = 0, alt_starts = 0;
    bool anchored = false;
    unsigned n = 0;         // positions so far
    unsigned alt_first = 0; // first position of the current alternative
    enum { NONE, POSITION, QUANTIFIER, BAR } last = NONE;

    size_t i = 0;
    if (len && pat[0] == '^') {
        anchored = true;
        i = 1;
    }
    while (i < len) {
        int c = uint8_t(pat[i++]);
        uint8_t set[256] = {};
        switch (c) {
        case '|':
            if (anchored || last != POSITION)
                return -1;
            final |= 1u << (n - 1);
            alt_first = n;
            last = BAR;
            continue;
        case '?':
        case '*':
        case '+':
            if (last != POSITION)
                return -1;
            if (c != '+')
                optional |= 1u << (n - 1);
            if (c != '?')
                repeat |= 1u << (n - 1);
            last = QUANTIFIER;
            continue;
        case '[':
            if (!read_bracket(pat, len, &i, set))
                return -1;
            break;
        case '\\': {
            escape_kind k = read_escape(pat, len, &i, &c);
            if (k == ESC_ERROR)
                return -1;
            if (k == ESC_CLASS)
                fillspecial(c, set);
            else
                set[c] = 1;
            break;
        }
        default:
            set[c] = 1;
            break;
        }
        if (n == QVX_BPREG_MAX_POSITIONS)
            return -1;
        for (int v = 0; v < 256; ++v)
            if (set[v])
                mask[v] |= 1u << n;
        if (n == alt_first)
            alt_starts |= 1u << n;
        ++n;
        last = POSITION;
    }
    if (last == QUANTIFIER || last == BAR)
        return -1;

    uint32_t start = alt_starts, run_before = 0, run_last = 0;
    if (n)
        final |= 1u << (n - 1);
    // Runs of optional positions. An alternative always ends on a plain position, so a run is
    // followed by a position of its own alternative.
    for (unsigned p = 0; p < n; ++p) {
        if (!(optional >> p & 1))
            continue;
        unsigned a = p;
        while (p + 1 < n && (optional >> (p + 1) & 1))
            ++p;
        uint32_t run = ((p + 1 < 32 ? (1u << (p + 1)) : 0u) - 1) & ~((1u << a) - 1);
        if (alt_starts >> a & 1) {
            // No position precedes it: every position of the run and the one after it may begin a
            // match, and the run's own first position plays the preceding one.
            start |= run | (1u << (p + 1));
            run_before |= 1u << a;
        } else {
            run_before |= 1u << (a - 1);
        }
        run_last |= 1u << p;
    }

    out->optional = optional;
    out->run_before = run_before;
    out->run_last = run_last;
    for (int v = 0; v < 256; ++v)
        out->mask[v] = mask[v];
    out->repeat = repeat;
    out->start = start;
    out->final = final;
    out->anchor = anchored ? 0x80000000u : 0;
    return 0;
}

int bpreg_scan(const qvx_bpreg* re, uint32_t* state, const uint8_t* data, size_t len)
{
    const uint32_t optional = re->optional, run_before = re->run_before, run_last = re->run_last;
    const uint32_t repeat = re->repeat, final = re->final;
    const bool anchored = re->anchor.get() & 0x80000000u;
    uint32_t h = *state;
    // An anchored expression starts only at offset 0 of the stream, which a zero state marks.
    uint32_t seed = anchored && h != 0 ? 0 : re->start.get();
    if (len > 0x7FFFFFFF)
        len = 0x7FFFFFFF;
    for (size_t i = 0; i < len; ++i) {
        uint32_t l = qv::load_be32(re->mask[data[i]].bytes) & (seed | (repeat & h) | (h << 1));
        uint32_t d = run_last | l;
        h = l | (optional & (~d ^ (d - run_before)));
        if (anchored) {
            seed = 0;
            if (!h) {
                *state = 0;
                return int(i);
            }
        }
        if (h & final) {
            *state = h;
            return int(i);
        }
    }
    *state = h;
    return -1;
}

int hp_prep(uint8_t* pat, int len, qvx_hp_table* tab, int nocase)
{
    if (len < 0 || len > 255)
        return -1;
    if (nocase)
        for (int i = 0; i < len; ++i)
            pat[i] = uint8_t(fold(pat[i]));
    for (auto& s : tab->shift)
        s = len > 0 ? len : 1;
    for (int i = 0; i + 1 < len; ++i) {
        tab->shift[pat[i]] = len - 1 - i;
        if (nocase && is_lower(pat[i]))
            tab->shift[pat[i] - 32] = len - 1 - i;
    }
    tab->len = len;
    tab->nocase = nocase ? 1 : 0;
    return 0;
}

int hp_scan(const qvx_hp_table* tab, const uint8_t* pat, const uint8_t* text, int len, int start)
{
    const int m = tab->len;
    const bool nocase = tab->nocase.get() != 0;
    if (start < 0)
        start = 0;
    if (m <= 0)
        return start <= len ? start : -1;
    for (int pos = start; pos <= len - m;) {
        int j = m - 1;
        while (j >= 0 && (nocase ? fold(text[pos + j]) : text[pos + j]) == pat[j])
            --j;
        if (j < 0)
            return pos + m;
        int s = tab->shift[text[pos + m - 1]];
        pos += s > 0 ? s : 1;
    }
    return -1;
}

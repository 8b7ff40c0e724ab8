// The engine's two pattern languages. The regular expression has classes, two quantifiers that
// give up bytes as early as possible (the last element of an alternative instead takes every
// byte it can), alternatives, anchors and flat groups; the word pattern is alternatives of plain
// text with anchors. Matching folds ASCII letters and never recurses; backtracking is bounded by
// four pending choice points.
#include <bit>
#include <cstring>

#include "lorix.h"

namespace {

enum ElemKind : uint8_t { kLiteral, kClass, kGroupOpen, kGroupClose };
enum ClassId : uint8_t { kDigit, kNotDigit, kWord, kNotWord, kSpace, kNotSpace, kPunct, kTab, kAny, kClassCount };

struct ClassTable {
    bool in[kClassCount][256];
    ClassTable() {
        memset(in, 0, sizeof in);
        for (int c = 0; c < 256; c++) {
            bool digit = c >= '0' && c <= '9';
            bool alpha = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
            in[kDigit][c] = digit;
            in[kNotDigit][c] = !digit;
            in[kWord][c] = digit || alpha || c == '-' || c == '@' || c == '_';
            in[kNotWord][c] = c <= 47 || (c >= 58 && c <= 64) || (c >= 91 && c <= 94) || c == 96 ||
                              (c >= 123 && c <= 126) || c >= 128;
            in[kSpace][c] = c == ' ';
            in[kNotSpace][c] = c != ' ';
            in[kPunct][c] = strchr("()*+,-.:;<=>?[]", c) != nullptr && c != 0;
            in[kTab][c] = c == '\t';
            in[kAny][c] = true;
        }
    }
};
const ClassTable classes;

inline unsigned char fold(unsigned char c) { return (c >= 'A' && c <= 'Z') ? c + 32 : c; }
inline void add_bit(uint64_t bits[2], unsigned char folded) { bits[(folded >> 6) & 1] |= uint64_t{1} << (folded & 63); }
inline bool holds(const uint64_t have[2], const uint64_t need[2]) {
    return (need[0] & ~have[0]) == 0 && (need[1] & ~have[1]) == 0;
}

}  // namespace

struct OSRegexElem {
    uint8_t kind;
    uint8_t quant;  // 0, '*' or '+'
    uint8_t value;  // folded literal byte, class id, or group number
};

struct OSRegexAlt {
    OSRegexElem* elems;
    int n;
    int ngroups;
    bool anchor_start;
    bool anchor_end;
    int* next_real;  // per element: index of the next literal or class element, -1 when none
    uint64_t need[2];  // the literal bytes, as OS_TextBits sets them
};

namespace {

inline bool elem_matches(const OSRegexElem& e, unsigned char c) {
    if (e.kind == kLiteral) return fold(c) == e.value;
    return classes.in[e.value][c];
}

void free_alts(OSRegex* reg) {
    if (reg->alts) {
        for (int i = 0; i < reg->n_alts; i++) {
            _gf_free(reg->alts[i].elems);
            _gf_free(reg->alts[i].next_real);
        }
        _gf_free(reg->alts);
    }
    reg->alts = nullptr;
    reg->n_alts = 0;
}

int class_of(char c) {
    switch (c) {
        case 'd': return kDigit;
        case 'D': return kNotDigit;
        case 'w': return kWord;
        case 'W': return kNotWord;
        case 's': return kSpace;
        case 'S': return kNotSpace;
        case 'p': return kPunct;
        case 't': return kTab;
        case '.': return kAny;
        default: return -1;
    }
}

// Compiles one alternative [begin, end) of the pattern. Returns 0 or an error code.
int compile_alt(const char* begin, const char* end, OSRegexAlt* alt) {
    memset(alt, 0, sizeof *alt);
    if (begin < end && *begin == '^') {
        alt->anchor_start = true;
        begin++;
    }
    size_t cap = static_cast<size_t>(end - begin) + 1;
    alt->elems = static_cast<OSRegexElem*>(_gf_calloc(cap, sizeof(OSRegexElem)));
    if (!alt->elems) return 4;
    int n = 0, group = 0;
    bool in_group = false;
    for (const char* p = begin; p < end; p++) {
        OSRegexElem e{kLiteral, 0, 0};
        char c = *p;
        if (c == '\\') {
            if (p + 1 >= end) return 6;
            char x = *++p;
            int cls = class_of(x);
            if (cls >= 0) {
                e.kind = kClass;
                e.value = static_cast<uint8_t>(cls);
            } else if (x == '$' || x == '(' || x == ')' || x == '\\' || x == '|') {
                e.value = static_cast<uint8_t>(x);
            } else {
                return 6;
            }
        } else if (c == '(') {
            if (in_group || group >= 255) return 7;  // flat groups; a capture table of fixed size
            in_group = true;
            e.kind = kGroupOpen;
            e.value = static_cast<uint8_t>(group);
        } else if (c == ')') {
            if (!in_group) return 7;
            in_group = false;
            e.kind = kGroupClose;
            e.value = static_cast<uint8_t>(group++);
        } else if ((c == '*' || c == '+') && n > 0 && alt->elems[n - 1].kind == kClass && !alt->elems[n - 1].quant) {
            alt->elems[n - 1].quant = static_cast<uint8_t>(c);
            continue;
        } else if (c == '$' && p + 1 == end) {
            alt->anchor_end = true;
            continue;
        } else {
            e.value = fold(static_cast<unsigned char>(c));
        }
        alt->elems[n++] = e;
    }
    if (in_group) return 7;
    // Literals are never quantified: each one takes a byte of the text that folds to it.
    for (int i = 0; i < n; i++)
        if (alt->elems[i].kind == kLiteral) add_bit(alt->need, alt->elems[i].value);
    alt->n = n;
    alt->ngroups = group;
    alt->next_real = static_cast<int*>(_gf_calloc(static_cast<size_t>(n) + 1, sizeof(int)));
    if (!alt->next_real) return 4;
    int next = -1;
    for (int i = n - 1; i >= 0; i--) {
        alt->next_real[i] = next;
        if (alt->elems[i].kind == kLiteral || alt->elems[i].kind == kClass) next = i;
    }
    return 0;
}

struct ChoicePoint {
    int pi;
    size_t ti;
};

constexpr long kGaveUp = -2;

// One attempt of one alternative at `start`. Returns the end position, -1, or kGaveUp when the
// attempt used up `steps` (one per byte looked at).
long try_at(const OSRegexAlt& a, const unsigned char* text, size_t len, size_t start, size_t* gs, size_t* ge,
            long* steps) {
    ChoicePoint cps[4];
    int ncp = 0;
    int pi = 0;
    size_t ti = start;
    for (;;) {
        if (--*steps < 0) return kGaveUp;
        bool lazy = false;
        if (pi == a.n) {
            if (!a.anchor_end || ti == len) return static_cast<long>(ti);
            goto mismatch;
        }
        {
            const OSRegexElem& e = a.elems[pi];
            if (e.kind == kGroupOpen) {
                gs[e.value] = ti;
                pi++;
                continue;
            }
            if (e.kind == kGroupClose) {
                ge[e.value] = ti;
                pi++;
                continue;
            }
            if (!e.quant) {
                if (ti < len && elem_matches(e, text[ti])) {
                    ti++;
                    pi++;
                    continue;
                }
                goto mismatch;
            }
            if (a.next_real[pi] < 0) {
                // Nothing after it: the class takes every byte it can.
                size_t k = 0;
                while (ti + k < len && elem_matches(e, text[ti + k])) k++;
                *steps -= static_cast<long>(k);
                if (e.quant == '+' && k == 0) goto mismatch;
                ti += k;
                pi++;
                continue;
            }
            if (e.quant == '+') {
                if (!(ti < len && elem_matches(e, text[ti]))) goto mismatch;
                ti++;
            }
            lazy = true;
        }
    lazy_step:
        if (lazy) {
            const OSRegexElem& e = a.elems[pi];
            const OSRegexElem& next = a.elems[a.next_real[pi]];
            for (;;) {
                if (--*steps < 0) return kGaveUp;
                if (ti < len && elem_matches(next, text[ti])) {
                    if (ncp < 4) cps[ncp++] = ChoicePoint{pi, ti};
                    pi++;
                    break;
                }
                if (ti < len && elem_matches(e, text[ti])) {
                    ti++;
                    continue;
                }
                goto mismatch;
            }
            continue;
        }
    mismatch:
        for (;;) {
            if (ncp == 0) return -1;
            if (--*steps < 0) return kGaveUp;
            ChoicePoint cp = cps[--ncp];
            pi = cp.pi;
            ti = cp.ti;
            if (ti < len && elem_matches(a.elems[pi], text[ti])) {
                ti++;
                lazy = true;
                goto lazy_step;
            }
        }
    }
}

char* copy_range(const unsigned char* text, size_t from, size_t to) {
    size_t n = to > from ? to - from : 0;
    char* s = static_cast<char*>(_gf_malloc(n + 1));
    if (!s) ErrorExit(MEM_ERROR, ARGV0);
    memcpy(s, text + from, n);
    s[n] = 0;
    return s;
}

}  // namespace

int OSRegex_Compile(const char* pattern, OSRegex* reg, int flags) {
    memset(reg, 0, sizeof *reg);
    if (!pattern) {
        reg->error = 2;
        return 0;
    }
    size_t len = strlen(pattern);
    if (len > OS_REGEX_MAXSIZE) {
        reg->error = 3;
        return 0;
    }
    // Split at '|' outside groups and escapes; a '|' inside a group is an error.
    int n_alts = 1;
    bool in_group = false;
    for (size_t i = 0; i < len; i++) {
        if (pattern[i] == '\\') {
            i++;
            continue;
        }
        if (pattern[i] == '(') in_group = true;
        else if (pattern[i] == ')') in_group = false;
        else if (pattern[i] == '|') {
            if (in_group) {
                reg->error = 7;
                return 0;
            }
            n_alts++;
        }
    }
    reg->alts = static_cast<OSRegexAlt*>(_gf_calloc(static_cast<size_t>(n_alts), sizeof(OSRegexAlt)));
    if (!reg->alts) {
        reg->error = 4;
        return 0;
    }
    const char* start = pattern;
    const char* end = pattern + len;
    for (const char* p = pattern;; p++) {
        bool sep = p == end;
        if (!sep && *p == '\\' && p + 1 < end) {
            p++;
            continue;
        }
        if (!sep && *p != '|') continue;
        int rc = compile_alt(start, p, &reg->alts[reg->n_alts]);
        reg->n_alts++;
        if (rc) {
            free_alts(reg);
            reg->error = rc;
            return 0;
        }
        if (reg->alts[reg->n_alts - 1].ngroups > reg->max_groups) reg->max_groups = reg->alts[reg->n_alts - 1].ngroups;
        start = p + 1;
        if (sep) break;
    }
    reg->pattern = _gf_strdup(pattern);
    if (!reg->pattern) {
        free_alts(reg);
        reg->error = 4;
        return 0;
    }
    if (flags & OS_RETURN_SUBSTRING) {
        reg->sub_strings = static_cast<char**>(_gf_calloc(static_cast<size_t>(reg->max_groups) + 1, sizeof(char*)));
        if (!reg->sub_strings) {
            free_alts(reg);
            _gf_free(reg->pattern);
            reg->pattern = nullptr;
            reg->error = 4;
            return 0;
        }
    }
    return 1;
}

const char* OSRegex_Execute(const char* str, OSRegex* reg) {
    if (!str) {
        reg->error = 5;
        return nullptr;
    }
    const auto* text = reinterpret_cast<const unsigned char*>(str);
    size_t len = strlen(str);
    size_t gs[256], ge[256];
    // Adjacent quantified classes backtrack far more than linearly on a line shaped for it: the
    // whole call has a budget, and a line that spends it counts as not matched.
    long steps = OS_REGEX_MAXSTEPS;
    for (int i = 0; i < reg->n_alts; i++) {
        const OSRegexAlt& a = reg->alts[i];
        for (size_t start = 0; start <= len; start++) {
            long end = try_at(a, text, len, start, gs, ge, &steps);
            if (end == kGaveUp) {
                reg->gave_up++;
                if (reg->gave_up == 1)
                    merror("%s: WARN: Regex gave up after %ld steps on a line of %zu bytes; such lines count as not "
                           "matched: '%.256s'.",
                           ARGV0, static_cast<long>(OS_REGEX_MAXSTEPS), len, reg->pattern ? reg->pattern : "");
                return nullptr;
            }
            if (end >= 0) {
                if (reg->sub_strings) {
                    OSRegex_FreeSubStrings(reg);
                    for (int g = 0; g < a.ngroups; g++) reg->sub_strings[g] = copy_range(text, gs[g], ge[g]);
                }
                return str + end;
            }
            if (a.anchor_start) break;
        }
    }
    return nullptr;
}

int OSRegex_MayMatch(const OSRegex* reg, const uint64_t bits[2]) {
    for (int i = 0; i < reg->n_alts; i++)
        if (holds(bits, reg->alts[i].need)) return 1;
    return 0;
}

void OSRegex_AddNeed(const OSRegex* reg, uint64_t out[2]) {
    uint64_t all[2] = {~uint64_t{0}, ~uint64_t{0}};
    for (int i = 0; i < reg->n_alts; i++) {
        all[0] &= reg->alts[i].need[0];
        all[1] &= reg->alts[i].need[1];
    }
    if (reg->n_alts == 0) return;
    out[0] |= all[0];
    out[1] |= all[1];
}

void OS_TextBits(const char* str, size_t len, uint64_t bits[2]) {
    bits[0] = bits[1] = 0;
    const auto* t = reinterpret_cast<const unsigned char*>(str);
    if (len < 32) {
        for (size_t i = 0; i < len; i++) add_bit(bits, fold(t[i]));
        return;
    }
    // A text of a line's length: which byte values occur, a byte each (stores that do not wait
    // on one another), then eight values at a time into a bit each, and the fold of A-Z onto
    // a-z over the set rather than over every byte.
    static_assert(std::endian::native == std::endian::little, "byte order of the gather");
    unsigned char seen[256] = {};
    for (size_t i = 0; i < len; i++) seen[t[i]] = 1;
    uint64_t raw[4] = {0, 0, 0, 0};
    for (unsigned c = 0; c < 256; c += 8) {
        uint64_t v;
        memcpy(&v, seen + c, 8);
        raw[c >> 6] |= ((v * 0x0102040810204080ull) >> 56) << (c & 63);
    }
    const uint64_t upper = uint64_t{0x3FFFFFF} << ('A' - 64);  // A-Z in the second word
    uint64_t low7 = (raw[1] & ~upper) | ((raw[1] & upper) << ('a' - 'A'));
    bits[0] = raw[0] | raw[2];
    bits[1] = low7 | raw[3];
}

void OSRegex_FreeSubStrings(OSRegex* reg) {
    if (!reg->sub_strings) return;
    for (int i = 0; i < reg->max_groups && reg->sub_strings[i]; i++) {
        _gf_free(reg->sub_strings[i]);
        reg->sub_strings[i] = nullptr;
    }
}

void OSRegex_FreePattern(OSRegex* reg) {
    OSRegex_FreeSubStrings(reg);
    _gf_free(reg->sub_strings);
    reg->sub_strings = nullptr;
    free_alts(reg);
    _gf_free(reg->pattern);
    reg->pattern = nullptr;
    reg->max_groups = 0;
}

// ---- word patterns ---------------------------------------------------------------------------
namespace {
enum MatchKind { kExact, kPrefix, kSuffix, kSubstr, kAlways };

bool eq_fold(const unsigned char* a, const unsigned char* pat, size_t n) {
    for (size_t i = 0; i < n; i++)
        if (fold(a[i]) != pat[i]) return false;
    return true;
}

// Substring search that skips ahead by the last byte of each window (Horspool), on folded text.
// The table is indexed by the text's byte as it is: both cases of a letter get the same skip.
uint16_t* make_skips(const unsigned char* pat, size_t n) {
    auto* skip = static_cast<uint16_t*>(_gf_malloc(256 * sizeof(uint16_t)));
    if (!skip) return nullptr;
    for (int c = 0; c < 256; c++) skip[c] = static_cast<uint16_t>(n);
    for (size_t i = 0; i + 1 < n; i++) {
        auto d = static_cast<uint16_t>(n - 1 - i);
        skip[pat[i]] = d;
        if (pat[i] >= 'a' && pat[i] <= 'z') skip[pat[i] - 32] = d;
    }
    return skip;
}

bool find_fold(const unsigned char* t, size_t len, const unsigned char* pat, size_t n, const uint16_t* skip) {
    const unsigned char last = pat[n - 1];
    for (size_t k = 0; k + n <= len;) {
        unsigned char c = t[k + n - 1];
        if (fold(c) == last && eq_fold(t + k, pat, n - 1)) return true;
        k += skip[c];
    }
    return false;
}
}  // namespace

int OSMatch_Compile(const char* pattern, OSMatch* reg, int) {
    memset(reg, 0, sizeof *reg);
    if (!pattern) {
        reg->error = 2;
        return 0;
    }
    size_t len = strlen(pattern);
    if (len > OS_REGEX_MAXSIZE) {
        reg->error = 3;
        return 0;
    }
    int n = 1;
    for (size_t i = 0; i < len; i++) {
        if (pattern[i] == '|') n++;
        if (static_cast<unsigned char>(pattern[i]) == 0xE3) reg->raw = 1;
    }
    reg->patterns = static_cast<char**>(_gf_calloc(static_cast<size_t>(n) + 1, sizeof(char*)));
    reg->sizes = static_cast<size_t*>(_gf_calloc(static_cast<size_t>(n) + 1, sizeof(size_t)));
    reg->kinds = static_cast<int*>(_gf_calloc(static_cast<size_t>(n) + 1, sizeof(int)));
    reg->skips = static_cast<uint16_t**>(_gf_calloc(static_cast<size_t>(n) + 1, sizeof(uint16_t*)));
    reg->needs = static_cast<uint64_t(*)[2]>(_gf_calloc(static_cast<size_t>(n), sizeof(uint64_t[2])));
    if (!reg->patterns || !reg->sizes || !reg->kinds || !reg->skips || !reg->needs) {
        OSMatch_FreePattern(reg);
        reg->error = 4;
        return 0;
    }
    const char* s = pattern;
    for (int i = 0; i < n; i++) {
        const char* e = strchr(s, '|');
        if (!e) e = pattern + len;
        bool pre = s < e && *s == '^';
        if (pre) s++;
        bool suf = s < e && e[-1] == '$';
        const char* body_end = suf ? e - 1 : e;
        size_t blen = static_cast<size_t>(body_end - s);
        char* body = static_cast<char*>(_gf_malloc(blen + 1));
        if (!body) {
            OSMatch_FreePattern(reg);
            reg->error = 4;
            return 0;
        }
        for (size_t k = 0; k < blen; k++) body[k] = static_cast<char>(fold(static_cast<unsigned char>(s[k])));
        body[blen] = 0;
        reg->patterns[i] = body;
        reg->sizes[i] = blen;
        reg->kinds[i] = (pre && suf) ? kExact : pre ? kPrefix : suf ? kSuffix : kSubstr;
        if (blen == 0 && !(pre && suf)) reg->kinds[i] = kAlways;
        for (size_t k = 0; k < blen; k++) add_bit(reg->needs[i], static_cast<unsigned char>(body[k]));
        reg->n_alts++;
        if (reg->kinds[i] == kSubstr && blen > 1) {
            reg->skips[i] = make_skips(reinterpret_cast<const unsigned char*>(body), blen);
            if (!reg->skips[i]) {
                OSMatch_FreePattern(reg);
                reg->error = 4;
                return 0;
            }
        }
        s = e + 1;
    }
    return 1;
}

int OSMatch_MayMatch(const OSMatch* reg, const uint64_t bits[2]) {
    if (!reg->needs) return 1;
    for (int i = 0; i < reg->n_alts; i++)
        if (holds(bits, reg->needs[i])) return 1;
    return 0;
}

void OSMatch_AddNeed(const OSMatch* reg, uint64_t out[2]) {
    if (!reg->needs || reg->n_alts == 0) return;
    uint64_t all[2] = {~uint64_t{0}, ~uint64_t{0}};
    for (int i = 0; i < reg->n_alts; i++) {
        all[0] &= reg->needs[i][0];
        all[1] &= reg->needs[i][1];
    }
    out[0] |= all[0];
    out[1] |= all[1];
}

int OSMatch_Execute(const char* str, size_t str_len, OSMatch* reg) {
    if (!str) {
        reg->error = 5;
        return 0;
    }
    const auto* t = reinterpret_cast<const unsigned char*>(str);
    for (int i = 0; i < reg->n_alts; i++) {
        const auto* p = reinterpret_cast<const unsigned char*>(reg->patterns[i]);
        size_t n = reg->sizes[i];
        switch (reg->kinds[i]) {
            case kAlways: return 1;
            case kExact:
                if (str_len == n && eq_fold(t, p, n)) return 1;
                break;
            case kPrefix:
                if (str_len >= n && eq_fold(t, p, n)) return 1;
                break;
            case kSuffix:
                if (str_len >= n && eq_fold(t + str_len - n, p, n)) return 1;
                break;
            case kSubstr:
                if (str_len < n) break;
                if (!reg->raw && reg->skips[i]) {
                    if (find_fold(t, str_len, p, n, reg->skips[i])) return 1;
                    break;
                }
                for (size_t k = 0; k + n <= str_len; k++) {
                    if (reg->raw ? memcmp(t + k, p, n) == 0 : eq_fold(t + k, p, n)) return 1;
                }
                break;
        }
    }
    return 0;
}

void OSMatch_FreePattern(OSMatch* reg) {
    if (reg->patterns)
        for (int i = 0; reg->patterns[i]; i++) _gf_free(reg->patterns[i]);
    _gf_free(reg->patterns);
    _gf_free(reg->sizes);
    _gf_free(reg->kinds);
    if (reg->skips)
        for (int i = 0; i < reg->n_alts; i++) _gf_free(reg->skips[i]);
    _gf_free(reg->skips);
    reg->skips = nullptr;
    _gf_free(reg->needs);
    reg->needs = nullptr;
    reg->patterns = nullptr;
    reg->sizes = nullptr;
    reg->kinds = nullptr;
    reg->n_alts = 0;
}

int OS_WordMatch(const char* pattern, const char* str) {
    if (!pattern || !str) return 0;
    size_t tlen = strlen(str);
    const auto* t = reinterpret_cast<const unsigned char*>(str);
    const char* s = pattern;
    for (;;) {
        const char* e = strchr(s, '|');
        size_t n = e ? static_cast<size_t>(e - s) : strlen(s);
        if (n == 0) return 1;
        bool pre = *s == '^';
        const char* body = pre ? s + 1 : s;
        size_t bn = pre ? n - 1 : n;
        unsigned char folded[OS_REGEX_MAXSIZE + 1];
        if (bn > OS_REGEX_MAXSIZE) return 0;
        for (size_t k = 0; k < bn; k++) folded[k] = fold(static_cast<unsigned char>(body[k]));
        if (pre) {
            if (tlen >= bn && eq_fold(t, folded, bn)) return 1;
        } else if (tlen >= bn) {
            for (size_t k = 0; k + bn <= tlen; k++)
                if (eq_fold(t + k, folded, bn)) return 1;
        }
        if (!e) return 0;
        s = e + 1;
    }
}

char** OS_StrBreak(char match, const char* str, size_t size) {
    if (!str || size < 1) return nullptr;
    auto** out = static_cast<char**>(_gf_calloc(size + 1, sizeof(char*)));
    if (!out) ErrorExit(MEM_ERROR, ARGV0);
    size_t count = 0;
    const char* s = str;
    while (count + 1 < size) {
        const char* e = strchr(s, match);
        if (!e) break;
        out[count] = static_cast<char*>(_gf_malloc(static_cast<size_t>(e - s) + 1));
        if (!out[count]) ErrorExit(MEM_ERROR, ARGV0);
        memcpy(out[count], s, static_cast<size_t>(e - s));
        out[count][e - s] = 0;
        count++;
        s = e + 1;
    }
    out[count] = _gf_strdup(s);
    if (!out[count]) ErrorExit(MEM_ERROR, ARGV0);
    return out;
}

int OS_StrIsNum(const char* str) {
    if (!str) return 0;
    for (; *str; str++)
        if (*str < '0' || *str > '9') return 0;
    return 1;
}

size_t OS_StrHowClosedMatch(const char* a, const char* b) {
    if (!a || !b) return 0;
    size_t n = 0;
    while (a[n] && a[n] == b[n]) n++;
    return n;
}

void OS_FreeStrList(char** list) {
    if (!list) return;
    for (char** p = list; *p; p++) _gf_free(*p);
    _gf_free(list);
}

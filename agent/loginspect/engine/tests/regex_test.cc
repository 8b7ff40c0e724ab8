// The engine's pattern languages: their own semantics pinned by table, PCRE2 as the oracle for
// ends and captures where the semantics coincide, POSIX ERE for match-or-not.
#define PCRE2_CODE_UNIT_WIDTH 8
#include <gtest/gtest.h>
#include <pcre2.h>
#include <regex.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "agent/loginspect/engine/lorix.h"

namespace {

struct Result {
    bool matched;
    long end;
    std::vector<std::string> subs;
    bool may = true;  // OSRegex_MayMatch and OSRegex_AddNeed on the text's bytes
};

Result ours(const std::string& pattern, const std::string& text) {
    OSRegex re;
    EXPECT_EQ(OSRegex_Compile(pattern.c_str(), &re, OS_RETURN_SUBSTRING), 1) << pattern << " error " << re.error;
    Result r{false, -1, {}, true};
    uint64_t bits[2];
    OS_TextBits(text.data(), text.size(), bits);
    uint64_t need[2] = {0, 0};
    OSRegex_AddNeed(&re, need);
    r.may = OSRegex_MayMatch(&re, bits) != 0 && (need[0] & ~bits[0]) == 0 && (need[1] & ~bits[1]) == 0;
    const char* end = OSRegex_Execute(text.c_str(), &re);
    if (end) {
        r.matched = true;
        r.end = end - text.c_str();
        for (int i = 0; re.sub_strings[i]; i++) r.subs.emplace_back(re.sub_strings[i]);
    }
    OSRegex_FreePattern(&re);
    return r;
}

}  // namespace

TEST(LorixRegex, EdgeTable) {
    struct Case {
        const char* pattern;
        const char* text;
        long end;  // -1: no match
        std::vector<std::string> subs;
    } cases[] = {
        {"\\d+", "abc123", 6, {}},
        {"^\\d+", "abc123", -1, {}},
        {"Failed|Accepted", "accepted password", 8, {}},
        {"FAILED", "failed", 6, {}},
        {"^$", "", 0, {}},
        {"a$", "aba", 3, {}},
        {"a\\$", "a$", 2, {}},
        // Inner quantifiers give up bytes early; the last element takes every byte it can.
        {"a\\S+b", "aXbYb", 3, {}},
        {"(\\S+) (\\S+)", "one two three", 7, {"one", "two"}},
        {"(\\d+)(\\w+)", "12ab", 4, {"1", "2ab"}},
        {"^(\\S+)x$", "axbx", 4, {"axb"}},
        // A quantified class before a quantified class tests that class, not "zero or more".
        {"\\d*\\s*1", "1", -1, {}},
        {"\\d*\\s*1", "2 1", 3, {}},
        // At most four choice points: a fifth choice is final.
        {"\\S*2\\S*3\\S*4\\S*5a", "2345b5a", 7, {}},
        {"\\S*1\\S*2\\S*3\\S*4\\S*5a", "12345b5a", -1, {}},
        // Classes on bytes: '-' and '@' in \w and in \W; \p; \. any byte; \t.
        {"^\\w+$", "a-b@c_9", 7, {}},
        {"^\\W\\W$", "-@", 2, {}},
        {"^\\p+$", "()*+,-.:;<=>?[]", 15, {}},
        {"^\\.\\.$", "\x01\xff", 2, {}},
        {"a\\tb", "a\tb", 3, {}},
        {"\\(x\\)\\|\\\\", "(x)|\\", 5, {}},
        // '*' and '+' after anything but a class are literals; '.' is a literal.
        {"a+b.", "a+b.", 4, {}},
        {"a+b.", "aab.", -1, {}},
        {"^(\\d+).(\\d+)$", "10.20", 5, {"10", "20"}},
    };
    for (const Case& c : cases) {
        Result r = ours(c.pattern, c.text);
        EXPECT_EQ(r.end, c.end) << c.pattern << " on " << c.text;
        if (c.end >= 0) {
            EXPECT_EQ(r.subs, c.subs) << c.pattern;
        }
    }
}

TEST(LorixRegex, CompileErrors) {
    std::string too_long(2049, 'a');
    struct Case {
        const char* pattern;
        int error;
    } cases[] = {
        {nullptr, 2}, {too_long.c_str(), 3}, {"\\q", 6}, {"a\\", 6}, {"((a))", 7},
        {"(a", 7},    {"a)", 7},            {"(a|b)", 7},
    };
    for (const Case& c : cases) {
        OSRegex re;
        EXPECT_EQ(OSRegex_Compile(c.pattern, &re, OS_RETURN_SUBSTRING), 0) << (c.pattern ? c.pattern : "null");
        EXPECT_EQ(re.error, c.error) << (c.pattern ? c.pattern : "null");
    }
    OSRegex re;
    ASSERT_EQ(OSRegex_Compile(std::string(2048, 'a').c_str(), &re, 0), 1);
    OSRegex_FreePattern(&re);
    ASSERT_EQ(OSRegex_Compile("a", &re, 0), 1);
    EXPECT_EQ(OSRegex_Execute(nullptr, &re), nullptr);
    EXPECT_EQ(re.error, 5);
    OSRegex_FreePattern(&re);
}

namespace {

// Random single-alternative patterns where the engine's semantics are PCRE2's: inner
// quantifiers lazy and followed by a one-byte element, the trailing one greedy, at most four.
struct PatGen {
    std::mt19937 rng;
    explicit PatGen(unsigned s) : rng(s) {}
    int pick(int n) { return static_cast<int>(rng() % static_cast<unsigned>(n)); }

    struct Elem {
        int kind;  // 0 literal, 1 class
        char c;    // literal byte or class letter
        char quant;
        int group_open = 0, group_close = 0;
    };

    std::string ours, pcre, ere;

    static std::string cls_pcre(char c) {
        switch (c) {
            case 'd': return "[0-9]";
            case 'D': return "[^0-9]";
            case 'w': return "[0-9A-Za-z@_\\-]";
            case 'W': return "[\\x00-\\x2f\\x3a-\\x40\\x5b-\\x5e\\x60\\x7b-\\x7e\\x80-\\xff]";
            case 's': return " ";
            case 'S': return "[^ ]";
            case 'p': return "[()*+,\\-.:;<=>?\\[\\]]";
            default: return "[\\x00-\\xff]";
        }
    }
    static std::string cls_ere(char c) {
        switch (c) {
            case 'd': return "[0-9]";
            case 'D': return "[^0-9]";
            case 'w': return "[0-9A-Za-z@_-]";
            case 'W': return "[^0-9A-Za-z_]";
            case 's': return " ";
            case 'S': return "[^ ]";
            case 'p': return "[][()*+,.:;<=>?-]";
            default: return ".";
        }
    }

    void make() {
        static const char lits[] = "aB1 -@_.";
        static const char classes[] = "dDwWsSp.";
        int n = 1 + pick(6);
        std::vector<Elem> e(static_cast<size_t>(n));
        int quants = 0;
        for (int i = 0; i < n; i++) {
            bool cls = pick(2) == 0;
            e[static_cast<size_t>(i)] = Elem{cls ? 1 : 0, cls ? classes[pick(8)] : lits[pick(8)], 0};
        }
        for (int i = 0; i < n; i++) {
            auto& x = e[static_cast<size_t>(i)];
            if (x.kind != 1 || quants >= 4 || pick(2)) continue;
            bool last = i == n - 1;
            // An inner quantifier needs a one-byte element after it.
            if (!last && e[static_cast<size_t>(i + 1)].quant) continue;
            x.quant = pick(2) ? '*' : '+';
            quants++;
        }
        // Make sure no quantified element directly follows another quantified one.
        for (int i = 0; i + 1 < n; i++)
            if (e[static_cast<size_t>(i)].quant && e[static_cast<size_t>(i + 1)].quant) e[static_cast<size_t>(i + 1)].quant = 0;
        int groups = pick(3);
        std::vector<bool> taken(static_cast<size_t>(n), false);  // groups do not nest
        for (int g = 0; g < groups; g++) {
            int a = pick(n), b = a + pick(n - a);
            bool clash = false;
            for (int k = a; k <= b; k++) clash = clash || taken[static_cast<size_t>(k)];
            if (clash) continue;
            for (int k = a; k <= b; k++) taken[static_cast<size_t>(k)] = true;
            e[static_cast<size_t>(a)].group_open = 1;
            e[static_cast<size_t>(b)].group_close = 1;
        }
        bool start = pick(3) == 0, end = pick(3) == 0;
        ours = start ? "^" : "";
        pcre = start ? "^" : "";
        ere = start ? "^" : "";
        for (int i = 0; i < n; i++) {
            const Elem& x = e[static_cast<size_t>(i)];
            if (x.group_open) {
                ours += "(";
                pcre += "(";
                ere += "(";
            }
            if (x.kind == 0) {
                ours += x.c;
                bool special = x.c == '.';
                pcre += special ? std::string("\\") + x.c : std::string(1, x.c);
                ere += special ? std::string("\\") + x.c : std::string(1, x.c);
            } else {
                ours += std::string("\\") + x.c;
                pcre += cls_pcre(x.c);
                ere += cls_ere(x.c);
            }
            if (x.quant) {
                ours += x.quant;
                pcre += x.quant;
                if (i != n - 1) pcre += '?';
                ere += x.quant;
            }
            if (x.group_close) {
                ours += ")";
                pcre += ")";
                ere += ")";
            }
        }
        if (end) {
            ours += "$";
            pcre += "\\z";
            ere += "$";
        }
    }

    std::string text() {
        static const char chars[] = "aAbB1 9-@_.x";
        std::string s;
        int n = pick(12);
        for (int i = 0; i < n; i++) s += chars[pick(static_cast<int>(sizeof chars) - 1)];
        return s;
    }
};

Result pcre_run(const std::string& pattern, const std::string& text) {
    int err = 0;
    PCRE2_SIZE off = 0;
    pcre2_code* re = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(pattern.c_str()), PCRE2_ZERO_TERMINATED,
                                   PCRE2_CASELESS, &err, &off, nullptr);
    EXPECT_NE(re, nullptr) << pattern;
    Result r{false, -1, {}, true};
    if (!re) return r;
    pcre2_match_data* md = pcre2_match_data_create_from_pattern(re, nullptr);
    int rc = pcre2_match(re, reinterpret_cast<PCRE2_SPTR>(text.c_str()), text.size(), 0, 0, md, nullptr);
    if (rc > 0) {
        PCRE2_SIZE* ov = pcre2_get_ovector_pointer(md);
        r.matched = true;
        r.end = static_cast<long>(ov[1]);
        for (int i = 1; i < rc; i++) r.subs.emplace_back(text.substr(ov[2 * i], ov[2 * i + 1] - ov[2 * i]));
    }
    pcre2_match_data_free(md);
    pcre2_code_free(re);
    return r;
}

bool ere_matches(const std::string& pattern, const std::string& text) {
    regex_t re;
    EXPECT_EQ(regcomp(&re, pattern.c_str(), REG_EXTENDED | REG_ICASE | REG_NOSUB), 0) << pattern;
    bool m = regexec(&re, text.c_str(), 0, nullptr, 0) == 0;
    regfree(&re);
    return m;
}

}  // namespace

TEST(LorixRegex, AgreesWithPcre2AndPosix) {
    int matched = 0, turned_away = 0;
    for (unsigned seed = 1; seed <= 3000; seed++) {
        PatGen g(seed);
        g.make();
        for (int t = 0; t < 4; t++) {
            std::string text = g.text();
            Result a = ours(g.ours, text);
            Result b = pcre_run(g.pcre, text);
            ASSERT_EQ(a.matched, b.matched) << g.ours << " / " << g.pcre << " on '" << text << "'";
            ASSERT_EQ(a.matched, ere_matches(g.ere, text)) << g.ours << " / " << g.ere << " on '" << text << "'";
            // The byte-set test that rules run first never turns away a text that matches.
            ASSERT_TRUE(!b.matched || a.may) << g.ours << " on '" << text << "'";
            turned_away += !a.may;
            if (!a.matched) continue;
            matched++;
            ASSERT_EQ(a.end, b.end) << g.ours << " / " << g.pcre << " on '" << text << "'";
            ASSERT_EQ(a.subs, b.subs) << g.ours << " / " << g.pcre << " on '" << text << "'";
        }
    }
    EXPECT_GT(matched, 1000);  // the generator must exercise matches, not only failures
    EXPECT_GT(turned_away, 100);
}

TEST(LorixWordPattern, Table) {
    struct Case {
        const char* pattern;
        const char* text;
        int want;
    } cases[] = {
        {"^sshd$", "SSHD", 1},   {"^sshd$", "sshd2", 0},     {"^", "anything", 1},      {"^", "", 1},
        {"abc", "xxABCxx", 1},   {"abc$", "xxabc", 1},       {"abc$", "abcx", 0},       {"^abc", "abcx", 1},
        {"^abc", "xabc", 0},     {"x|^b|c$", "bzz", 1},      {"x|^b|c$", "zzc", 1},     {"x|^b|c$", "zbz", 0},
        {"", "z", 1},            {"toolongpattern", "short", 0}, {"a|", "zzz", 1},
        // A byte 0xE3 anywhere: substrings are compared with the text as it is.
        {"\xE3x|Foo", "foo", 1}, {"\xE3x|Foo", "FOO", 0},
    };
    for (const Case& c : cases) {
        OSMatch m;
        ASSERT_EQ(OSMatch_Compile(c.pattern, &m, 0), 1) << c.pattern;
        EXPECT_EQ(OSMatch_Execute(c.text, strlen(c.text), &m), c.want) << c.pattern << " on " << c.text;
        OSMatch_FreePattern(&m);
    }
    OSMatch m;
    EXPECT_EQ(OSMatch_Compile(nullptr, &m, 0), 0);
    EXPECT_EQ(m.error, 2);
    EXPECT_EQ(OSMatch_Compile(std::string(2049, 'a').c_str(), &m, 0), 0);
    EXPECT_EQ(m.error, 3);
    ASSERT_EQ(OSMatch_Compile("a", &m, 0), 1);
    EXPECT_EQ(OSMatch_Execute(nullptr, 0, &m), 0);
    EXPECT_EQ(m.error, 5);
    OSMatch_FreePattern(&m);

    EXPECT_EQ(OS_WordMatch("sshd|su", "xSUx"), 1);
    EXPECT_EQ(OS_WordMatch("^ssh", "sshd"), 1);
    EXPECT_EQ(OS_WordMatch("^ssh", "xsshd"), 0);
    EXPECT_EQ(OS_WordMatch("a||b", "zzz"), 1);
    EXPECT_EQ(OS_WordMatch("abc", "ab"), 0);
}

// Substring word patterns against libc's strcasestr (C locale: ASCII letters fold, as ours do),
// on texts of a few letters in both cases, so that near matches and repeats are common.
TEST(LorixWordPattern, SubstringAgreesWithStrcasestr) {
    std::mt19937 rng(51);
    const char letters[] = "abAB-c";
    auto word = [&](size_t len) {
        std::string w;
        for (size_t i = 0; i < len; i++) w += letters[rng() % (sizeof letters - 1)];
        return w;
    };
    int found = 0;
    for (int round = 0; round < 20000; round++) {
        std::string pat = word(1 + rng() % 6);
        std::string text = word(rng() % 40);
        OSMatch m;
        ASSERT_EQ(OSMatch_Compile(pat.c_str(), &m, 0), 1);
        int want = strcasestr(text.c_str(), pat.c_str()) != nullptr;
        found += want;
        ASSERT_EQ(OSMatch_Execute(text.c_str(), text.size(), &m), want) << pat << " in " << text;
        uint64_t bits[2];
        OS_TextBits(text.data(), text.size(), bits);
        uint64_t need[2] = {0, 0};
        OSMatch_AddNeed(&m, need);
        ASSERT_TRUE(!want || (OSMatch_MayMatch(&m, bits) && (need[0] & ~bits[0]) == 0 && (need[1] & ~bits[1]) == 0))
            << pat << " in " << text;
        OSMatch_FreePattern(&m);
    }
    EXPECT_GT(found, 2000);
    EXPECT_LT(found, 18000);
}

TEST(LorixRegex, TextBitsOfAnyBytes) {
    // The set of a text's bytes, each folded (A-Z onto a-z) and then cut to its low seven bits,
    // for texts of every length up to a long line's and of any bytes.
    std::mt19937 rng(85);
    for (int round = 0; round < 3000; round++) {
        std::string text(rng() % 300, 0);
        unsigned alphabet = rng() % 2 ? 256 : 96;
        for (char& c : text) c = static_cast<char>(alphabet == 256 ? rng() % 256 : 32 + rng() % 96);
        uint64_t want[2] = {0, 0};
        for (unsigned char c : text) {
            unsigned f = (c >= 'A' && c <= 'Z') ? c + 32u : c;
            f &= 127;
            want[f >> 6] |= uint64_t{1} << (f & 63);
        }
        uint64_t got[2];
        OS_TextBits(text.data(), text.size(), got);
        ASSERT_EQ(got[0], want[0]) << text.size();
        ASSERT_EQ(got[1], want[1]) << text.size();
    }
}

TEST(LorixStrings, Table) {
    init_gfstdc();
    char** parts = OS_StrBreak(' ', "a b c", 2);
    ASSERT_NE(parts, nullptr);
    EXPECT_STREQ(parts[0], "a");
    EXPECT_STREQ(parts[1], "b c");
    EXPECT_EQ(parts[2], nullptr);
    OS_FreeStrList(parts);
    parts = OS_StrBreak(',', "x", 4);
    EXPECT_STREQ(parts[0], "x");
    EXPECT_EQ(parts[1], nullptr);
    OS_FreeStrList(parts);
    EXPECT_EQ(OS_StrBreak(',', nullptr, 2), nullptr);
    EXPECT_EQ(OS_StrBreak(',', "a", 0), nullptr);
    EXPECT_EQ(OS_StrIsNum(""), 1);
    EXPECT_EQ(OS_StrIsNum("0123"), 1);
    EXPECT_EQ(OS_StrIsNum("12a"), 0);
    EXPECT_EQ(OS_StrIsNum(nullptr), 0);
    EXPECT_EQ(OS_StrHowClosedMatch("abcd", "abxd"), 2u);
    EXPECT_EQ(OS_StrHowClosedMatch("Ab", "ab"), 0u);
    EXPECT_EQ(OS_StrHowClosedMatch(nullptr, "ab"), 0u);
    EXPECT_EQ(gfstdc_alloc_count(), 0u);
}

// Adjacent quantified classes before a byte that never comes backtrack far more than linearly:
// such a line spends the step budget, counts as not matched, and the pattern warns once. The same
// pattern still matches where the byte comes, however long the line.
TEST(LorixRegex, SlowShapesSpendTheBudgetAndCountAsNotMatched) {
    static std::vector<std::string> warnings;
    warnings.clear();
    static LorixHostConfig cfg{};
    cfg.error = [](void*, const char* text, size_t) { warnings.emplace_back(text); };
    LorixHostConfig* saved = lorix_config;
    lorix_config = &cfg;
    const char* patterns[] = {"(\\S+\\S+)X", "\\S+\\S+\\S+X", "(\\w+\\w*)\\s:"};
    for (const char* p : patterns) {
        warnings.clear();
        OSRegex re;
        ASSERT_EQ(OSRegex_Compile(p, &re, OS_RETURN_SUBSTRING), 1);
        for (size_t len : {600, 1500, 2048, 6000}) {
            std::string line(len, 'a');
            EXPECT_EQ(OSRegex_Execute(line.c_str(), &re), nullptr) << p << " " << len;
            std::string good = line + (strstr(p, "\\s:") ? " :" : "X");
            const char* end = OSRegex_Execute(good.c_str(), &re);
            ASSERT_NE(end, nullptr) << p << " " << len;
            EXPECT_EQ(end - good.c_str(), static_cast<long>(good.size()));
        }
        EXPECT_GE(re.gave_up, 3) << p;
        ASSERT_EQ(warnings.size(), 1u) << p;
        EXPECT_NE(warnings[0].find("Regex gave up after 1000000 steps"), std::string::npos) << warnings[0];
        OSRegex_FreePattern(&re);
    }
    lorix_config = saved;
}

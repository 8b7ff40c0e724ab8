#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>

#include "compiler/cfg/bpreg.h"

namespace {

int compile(const std::string& p, qvx_bpreg* re) { return bpreg_compile(p.data(), p.size(), re); }

// Scans `text` in one call: {result, state}.
std::pair<int, uint32_t> scan(const std::string& pat, const std::string& text)
{
    qvx_bpreg re;
    EXPECT_EQ(compile(pat, &re), 0) << pat;
    uint32_t state = 0;
    int r = bpreg_scan(&re, &state, reinterpret_cast<const uint8_t*>(text.data()), text.size());
    return {r, state};
}

} // namespace

TEST(Bpreg, SyntaxErrors)
{
    const char* bad[] = {
        "ab*", "a?", "a+", "|ab", "ab|", "a||b", "a?|b", "*a", "^|a", "^a|b", "a**", "a?+",
        "\\xZ1", "\\x4", "\\", "\\q", "\\c", "\\t", "[abc", "[]", "[^]", "[-a]", "[a-]", "[z-a]",
        "[a--]", "[\\d-z]", "[a-\\d]", "^*",
        "abcdefghijklmnopqrstuvwxyzABCDEFG", // 33 positions
    };
    qvx_bpreg re;
    for (const char* p : bad)
        EXPECT_EQ(compile(p, &re), -1) << p;
    const char* good[] = {"", "^", "a", "ab|cd", "a+b", "a*b", "[^0-9]", "\\x41\\W", "\\|\\\"\\\\\\?\\*\\+\\[\\^",
                          "[\\]\\^\\-]", "[\\d_]", "\\.", "a.b", "x^", "]", "abcdefghijklmnopqrstuvwxyzABCDEF"};
    for (const char* p : good)
        EXPECT_EQ(compile(p, &re), 0) << p;
}

TEST(Bpreg, MatchesAndAnchoring)
{
    struct {
        const char* pat;
        std::string text;
        int result;
        bool dead; // anchored expression failed: state 0
    } cases[] = {
        {"ab|cd", "xxcd", 3, false},
        {"^ab", "xab", 0, true},         // stops at the first byte
        {"^ab", "aab", 1, true},         // seeded only at offset 0
        {"^ab", "abab", 1, false},
        {"a+b", "aaab", 3, false},
        {"a?b", "b", 0, false},          // a leading optional run may be skipped ...
        {"a?b", "xxb", 2, false},        // ... at any offset
        {"^a?c?b", "b", 0, false},
        {"^a*c?b", "aaab", 3, false},    // a match inside the leading run carries on past it
        {"^a*c?b", "aaxb", 2, true},
        {"xa?b", "xb", 1, false},
        {"[^0-9]", "12a", 2, false},
        {"[^0-9]", "129", -1, false},
        {"\\d+x", "a12x", 3, false},
        {"\\Aq", "9q", 1, false},
        {"a.b", "axb a.b", 6, false},    // a plain dot is a literal byte
        {"a\\.b", "a\xff" "b", 2, false},
        {"\\x41\\r\\n", "zA\r\n", 3, false},
        {"[a-c\\s]z", "x\tz", 2, false},
        {"\\p", "ab_", 2, false},
        {"\\w", "__", -1, false},
        {"", "abc", -1, false},
    };
    for (const auto& c : cases) {
        auto [r, state] = scan(c.pat, c.text);
        EXPECT_EQ(r, c.result) << c.pat << " on " << c.text;
        EXPECT_EQ(state == 0, c.dead || (r < 0 && state == 0)) << c.pat << " on " << c.text;
    }
}

TEST(Bpreg, StateCarriesAcrossChunks)
{
    qvx_bpreg re;
    ASSERT_EQ(compile("abc", &re), 0);
    uint32_t state = 0;
    EXPECT_EQ(bpreg_scan(&re, &state, reinterpret_cast<const uint8_t*>("ab"), 2), -1);
    EXPECT_EQ(bpreg_scan(&re, &state, reinterpret_cast<const uint8_t*>("c"), 1), 0);
    // An anchored expression that survives its first chunk is not seeded again in the next one.
    ASSERT_EQ(compile("^ab", &re), 0);
    state = 0;
    EXPECT_EQ(bpreg_scan(&re, &state, nullptr, 0), -1);
    EXPECT_EQ(state, 0u);
    EXPECT_EQ(bpreg_scan(&re, &state, reinterpret_cast<const uint8_t*>("a"), 1), -1);
    EXPECT_EQ(bpreg_scan(&re, &state, reinterpret_cast<const uint8_t*>("a"), 1), 0);
    EXPECT_EQ(state, 0u);
}

TEST(Bpreg, ClassesOfFillspecial)
{
    auto members = [](int cls) {
        uint8_t set[256] = {};
        EXPECT_EQ(fillspecial(cls, set), 0);
        std::string s;
        for (int v = 0; v < 256; ++v)
            if (set[v])
                s += char(v);
        return s;
    };
    EXPECT_EQ(members('d'), "0123456789");
    EXPECT_EQ(members('s'), "\t\n\r ");
    EXPECT_EQ(members('p'), "!\"#$%&'()*+,-./:;<=>?@[\\]^_`{|}~");
    EXPECT_EQ(members('a').size(), 52u);
    EXPECT_EQ(members('w').size(), 62u);
    EXPECT_EQ(members('.').size(), 256u);
    EXPECT_EQ(members('D').size(), 246u);
    uint8_t set[256] = {};
    EXPECT_EQ(fillspecial('c', set), -1);
}

TEST(Horspool, AgreesWithMemmem)
{
    std::mt19937 rng(7);
    const std::string alphabet = "abAB\x80\xff";
    for (int round = 0; round < 3000; ++round) {
        int m = int(rng() % 6);
        std::string pat, text;
        for (int i = 0; i < m; ++i)
            pat += alphabet[rng() % alphabet.size()];
        for (int i = 0, n = int(rng() % 40); i < n; ++i)
            text += alphabet[rng() % alphabet.size()];
        bool nocase = rng() % 2;
        int start = int(rng() % (text.size() + 2));
        std::string p = pat;
        qvx_hp_table tab{};
        ASSERT_EQ(hp_prep(reinterpret_cast<uint8_t*>(p.data()), m, &tab, nocase), 0);
        int got = hp_scan(&tab, reinterpret_cast<const uint8_t*>(p.data()),
                          reinterpret_cast<const uint8_t*>(text.data()), int(text.size()), start);
        // Oracle: memmem on the texts folded the same way.
        std::string hay = text, needle = pat;
        if (nocase)
            for (std::string* s : {&hay, &needle})
                for (char& ch : *s)
                    if (ch >= 'A' && ch <= 'Z')
                        ch = char(ch + 32);
        int want = -1;
        if (size_t(start) <= hay.size()) {
            const void* at = memmem(hay.data() + start, hay.size() - start, needle.data(), needle.size());
            if (at)
                want = int(static_cast<const char*>(at) - hay.data()) + m;
        }
        ASSERT_EQ(got, want) << "pattern '" << pat << "' text '" << text << "' start " << start << " nocase " << nocase;
        for (int v = 0; v < 256; ++v)
            ASSERT_GE(tab.shift[v].get(), 1);
    }
}

TEST(Horspool, TableAndFolding)
{
    uint8_t pat[] = "aBc";
    qvx_hp_table tab{};
    ASSERT_EQ(hp_prep(pat, 3, &tab, 1), 0);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(pat)), "abc");
    EXPECT_EQ(tab.len.get(), 3);
    EXPECT_EQ(tab.nocase.get(), 1);
    EXPECT_EQ(tab.shift['a'].get(), 2);
    EXPECT_EQ(tab.shift['A'].get(), 2);
    EXPECT_EQ(tab.shift['B'].get(), 1);
    EXPECT_EQ(tab.shift['c'].get(), 3);
    EXPECT_EQ(hp_scan(&tab, pat, reinterpret_cast<const uint8_t*>("xABCx"), 5, 0), 4);
    EXPECT_EQ(hp_prep(pat, 256, &tab, 0), -1);
}

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <set>
#include <string>

#include "compiler/cfg/trie_build.h"
#include "compiler/cfg/trie_walk.h"
#include "compiler/tests/sample_config.h"

namespace {

// A rule record that names its pattern by number (in the code field).
qvx_pattern_rule rule_for(uint32_t pattern)
{
    qvx_pattern_rule r{};
    r.code = pattern;
    return r;
}

struct automaton {
    qvx_trie_build t;
    qvx_tag_arrays arrays;
    qvx_tag_patterns desc{};

    explicit automaton(const std::vector<std::string>& patterns)
    {
        initpattern(&t);
        for (uint32_t i = 0; i < patterns.size(); ++i)
            EXPECT_EQ(addpattern1(&t, reinterpret_cast<const uint8_t*>(patterns[i].data()), patterns[i].size(), i,
                                  rule_for(i)), 0);
        add_faillinks(&t);
        optimizepattern(&t);
        EXPECT_EQ(compilepattern(nullptr, nullptr, &t, &arrays, &desc), 0);
    }

    // Every (offset of the last byte, pattern) the walker reports.
    std::set<std::pair<size_t, uint32_t>> scan(const std::string& text) const
    {
        std::set<std::pair<size_t, uint32_t>> found;
        uint32_t w = 0;
        for (size_t i = 0; i < text.size(); ++i) {
            w = qvx_tag_step(&desc, w, uint8_t(text[i]));
            for (uint32_t r = qvx_tag_first_rule(&desc, w); r; ++r) {
                const qvx_pattern_rule& rec = arrays.rules.at(r);
                found.insert({i, rec.code});
                if (rec.flags & QVX_RULE_LAST)
                    break;
            }
        }
        return found;
    }
};

char lower(char c) { return c >= 'A' && c <= 'Z' ? char(c + 32) : c; }

// Oracle: every occurrence of every pattern, letters folded.
std::set<std::pair<size_t, uint32_t>> naive(const std::vector<std::string>& patterns, const std::string& text)
{
    std::set<std::pair<size_t, uint32_t>> found;
    for (uint32_t p = 0; p < patterns.size(); ++p) {
        const std::string& pat = patterns[p];
        for (size_t end = pat.size(); end <= text.size(); ++end) {
            bool eq = true;
            for (size_t k = 0; k < pat.size() && eq; ++k)
                eq = lower(text[end - pat.size() + k]) == lower(pat[k]);
            if (eq)
                found.insert({end - 1, p});
        }
    }
    return found;
}

// The automaton survives the file: written, read back and checked.
void roundtrip_and_check(automaton& a)
{
    use_malloc_for_cfg();
    sample_config c;
    c.fs.tags[0] = a.desc;
    c.fs.ntags = 1;
    // The sample's string area and filters must cover the rule records: point them at filter {1, 0}.
    for (qvx_pattern_rule& r : a.arrays.rules) {
        r.ctype = 1;
        r.filter_seq = 0;
        r.code = std::min<uint32_t>(r.code, uint32_t(c.insns.size() - 1));
    }
    image_buf img(c.write());
    ASSERT_EQ(qvx_read_filters(img.len, img.data()), 0);
    qvx_cfg_fault f{};
    EXPECT_EQ(qvx_validate_filters(img.data(), img.len, &f), 0) << f.what << " " << f.index;
}

} // namespace

TEST(Trie, FindsExactlyTheNaiveMatches)
{
    std::mt19937 rng(2026);
    // Small alphabets force shared prefixes, deep failure chains and states at depth 4 with 4 and 5
    // children; upper case and bytes >= 0x80 check the folding.
    const std::vector<std::string> alphabets = {"ab", "abc", "abcde", "aAbB\x80\xff", "xyzXYZ\xc3\xa9"};
    for (int round = 0; round < 60; ++round) {
        const std::string& alpha = alphabets[round % alphabets.size()];
        std::vector<std::string> patterns;
        for (int i = 0, n = 1 + int(rng() % 40); i < n; ++i) {
            std::string p;
            for (int k = 0, len = 1 + int(rng() % 8); k < len; ++k)
                p += alpha[rng() % alpha.size()];
            patterns.push_back(p);
        }
        automaton a(patterns);
        for (int text_round = 0; text_round < 10; ++text_round) {
            std::string text;
            for (int k = 0, len = int(rng() % 200); k < len; ++k)
                text += alpha[rng() % alpha.size()];
            ASSERT_EQ(a.scan(text), naive(patterns, text)) << "round " << round;
        }
        if (round % 15 == 0)
            roundtrip_and_check(a);
    }
}

TEST(Trie, FullAndSparseStatesAtDepthFour)
{
    // "abcd" + four children: the depth-4 state stays sparse with four words and the terminator.
    automaton four({"abcde", "abcdf", "abcdg", "abcdh"});
    const qvx_trie_node& d4 = four.t.nodes[4];
    ASSERT_EQ(d4.depth, 4u);
    EXPECT_FALSE(d4.full);
    std::vector<uint32_t> list;
    for (uint32_t at = four.arrays.sparse_start[d4.number];; ++at) {
        list.push_back(four.arrays.sparse[at]);
        if (list.back() == QVX_SPARSE_END)
            break;
    }
    ASSERT_EQ(list.size(), 5u);
    EXPECT_EQ(list[0] & 0x1FF, uint32_t('e'));
    EXPECT_EQ(list[3] & 0x1FF, uint32_t('h'));
    EXPECT_TRUE((list[0] >> 9) & QVX_SW_ACCEPT);
    EXPECT_TRUE((list[0] >> 9) & QVX_SW_SPARSE);
    // Five children make it full.
    automaton five({"abcde", "abcdf", "abcdg", "abcdh", "abcdi"});
    EXPECT_TRUE(five.t.nodes[4].full);
    EXPECT_EQ(five.desc.first_sparse.get(), 5u);
    // Everything shallower than 4: no sparse words at all.
    automaton shallow({"abc", "ab", "x", "xyz"});
    EXPECT_EQ(shallow.desc.n_sparse.get(), 0u);
    EXPECT_EQ(shallow.desc.first_sparse.get(), shallow.desc.n_states.get());
}

TEST(Trie, CaseSharingRuleOrderAndOutputMerge)
{
    qvx_trie_build t;
    initpattern(&t);
    auto add = [&](const char* s, uint32_t rule) {
        return addpattern1(&t, reinterpret_cast<const uint8_t*>(s), std::strlen(s), rule, rule_for(rule));
    };
    EXPECT_EQ(add("", 9), -1);
    add("abc", 0);
    add("ABC", 1); // same path
    add("abc", 0); // the same rule again: kept once
    add("she", 2);
    add("he", 3);
    EXPECT_EQ(t.nodes.size(), 1u + 3 + 3 + 2);
    add_faillinks(&t);
    optimizepattern(&t);
    qvx_tag_arrays out;
    qvx_tag_patterns desc{};
    ASSERT_EQ(compilepattern(nullptr, nullptr, &t, &out, &desc), 0);
    // Upper and lower case letters take the same entry of a full row.
    for (unsigned c = 'a'; c <= 'z'; ++c)
        EXPECT_EQ(out.rows[c].get(), out.rows[c - 32].get());
    // "abc" holds rules 0 and 1 in sequence order; "she" holds 2 and, merged, 3.
    auto rules_of = [&](const char* path) {
        uint32_t w = 0;
        for (const char* p = path; *p; ++p)
            w = qvx_tag_step(&desc, w, uint8_t(*p));
        std::vector<uint32_t> got;
        for (uint32_t r = qvx_tag_first_rule(&desc, w); r; ++r) {
            got.push_back(out.rules[r].code);
            if (out.rules[r].flags & QVX_RULE_LAST)
                break;
        }
        return got;
    };
    EXPECT_EQ(rules_of("aBc"), (std::vector<uint32_t>{0, 1}));
    EXPECT_EQ(rules_of("she"), (std::vector<uint32_t>{2, 3}));
    EXPECT_EQ(rules_of("he"), (std::vector<uint32_t>{3}));
    EXPECT_EQ(desc.n_accept_rules.get(), 5u);
    // Only the last record of each state carries the flag.
    int last = 0;
    for (const qvx_pattern_rule& r : out.rules)
        last += (r.flags & QVX_RULE_LAST) ? 1 : 0;
    EXPECT_EQ(last, 3);
}

TEST(Trie, TwoHundredThousandStates)
{
    std::mt19937 rng(99);
    std::vector<std::string> patterns;
    size_t bytes = 0;
    while (bytes < 230000) {
        std::string p;
        for (int k = 0, len = 6 + int(rng() % 20); k < len; ++k)
            p += char(rng() % 256);
        bytes += p.size();
        patterns.push_back(p);
    }
    automaton a(patterns);
    EXPECT_GT(a.desc.n_states.get(), 200000u);
    // Spot check against the oracle on text seeded with some of the patterns.
    std::string text;
    for (int i = 0; i < 50; ++i)
        text += patterns[rng() % patterns.size()] + char(rng() % 256);
    std::set<std::pair<size_t, uint32_t>> want;
    for (const auto& m : a.scan(text))
        want.insert(m);
    EXPECT_EQ(want, naive(patterns, text));
}

// An automaton with more states than a state word can number is refused, at the state limit and not
// before it: the walk of such an image would read states by numbers cut short and miss matches.
TEST(Trie, RefusedPastTheStateLimit)
{
    std::mt19937 rng(7);
    const struct {
        uint32_t extra; // states past the limit (0: exactly at it)
        int want;
    } cases[] = {{0, 0}, {1, -2}};
    for (const auto& c : cases) {
        // Strings that share nothing past their first two bytes, cut to reach the count exactly.
        qvx_trie_build t;
        initpattern(&t);
        const uint32_t goal = QVX_MAX_TAG_STATES + c.extra;
        for (uint32_t i = 0; t.nodes.size() < goal; ++i) {
            uint32_t len = std::min<uint32_t>(200, goal - uint32_t(t.nodes.size()) + 2);
            std::string p = {char('a' + i % 26), char('a' + i / 26 % 26)};
            while (p.size() < len)
                p += char('a' + rng() % 26);
            ASSERT_EQ(addpattern1(&t, reinterpret_cast<const uint8_t*>(p.data()), p.size(), i, rule_for(i)), 0);
        }
        ASSERT_EQ(t.nodes.size(), goal);
        add_faillinks(&t);
        optimizepattern(&t);
        qvx_tag_arrays arrays;
        qvx_tag_patterns desc{};
        EXPECT_EQ(compilepattern(nullptr, nullptr, &t, &arrays, &desc), c.want) << c.extra << " past the limit";
        if (c.want) {
            EXPECT_EQ(desc.n_states.get(), 0u) << "a refused automaton leaves no descriptor";
        }
    }
}

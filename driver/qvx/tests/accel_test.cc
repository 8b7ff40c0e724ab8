// The accelerated scan against the plain automaton walk: random string sets (1 to 2,000 strings,
// short ones among them, small and large alphabets) over random streams cut at random points give
// the same match points (rule record, distance) in the same order and the same state at every cut;
// and whole rule sets compiled by qvc (caseless and case-sensitive literals, class runs before and
// after the fixed part) log the same rules at the same positions with the prefilter as without it.
// Strings of one to three bytes (any byte, caseless letters) at every block edge, and against
// Hyperscan's streaming mode where the build has it. Every failure names its seed; QVX_ACCEL_SEED=<seed> repeats it.
#include <gtest/gtest.h>


#include <algorithm>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "compiler/cfg/trie_build.h"
#include "compiler/cfg/trie_walk.h"
#include "driver/qvx/qvx_accel.h"
#include "driver/qvx/tests/qvx_harness.h"
#include "driver/qvx/tools/match_bench.h"

namespace {

struct automaton {
    qvx_trie_build t;
    qvx_tag_arrays arrays;
    qvx_tag_patterns desc{};

    explicit automaton(const std::vector<std::string>& patterns)
    {
        initpattern(&t);
        for (uint32_t i = 0; i < patterns.size(); ++i) {
            qvx_pattern_rule r{};
            r.code = i;
            addpattern1(&t, reinterpret_cast<const uint8_t*>(patterns[i].data()), patterns[i].size(), i, r);
        }
        add_faillinks(&t);
        optimizepattern(&t);
        EXPECT_EQ(compilepattern(nullptr, nullptr, &t, &arrays, &desc), 0);
    }
};

struct trial_shape {
    std::string alphabet;
    uint32_t max_patterns;
    uint32_t min_len, max_len;
    uint32_t singles; // one-byte strings added
};

const char kText[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789 /:.-_=;,?\r\n";

std::string random_from(std::mt19937& rng, const std::string& alphabet, size_t n)
{
    std::string s;
    for (size_t k = 0; k < n; ++k)
        s += alphabet[rng() % alphabet.size()];
    return s;
}

// Flips the case of some letters.
std::string recase(std::mt19937& rng, std::string s)
{
    for (char& c : s)
        if (rng() % 2 && ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')))
            c = char(c ^ 0x20);
    return s;
}

// Runs `data` through both walks in blocks of `block` bytes; the seed (or case) is in `what`.
void expect_same(const automaton& a, const qvx_accel_tag* acc, const std::string& data, std::mt19937* rng,
                 const std::string& what, size_t block = 0)
{
    uint32_t plain_state = 0, fast_state = 0;
    std::vector<uint32_t> r1(2100), r2(2100);
    std::vector<uint16_t> d1(2100), d2(2100);
    size_t at = 0;
    while (at < data.size()) {
        // Cuts anywhere; a block is at most 2,048 bytes, as the scan module hands them.
        size_t n = data.size() - at;
        if (rng)
            n = std::min<size_t>(n, (*rng)() % 3 ? 1 + (*rng)() % 2048 : 1 + (*rng)() % 40);
        else if (block)
            n = std::min(n, block); // cuts every `block` bytes
        // A block of its own, so that a read past its end is caught.
        std::vector<uint8_t> block(data.begin() + long(at), data.begin() + long(at + n));
        const uint8_t* p = block.data();
        uint32_t n1 = qvx_tag_scan(&a.desc, &plain_state, p, uint32_t(n), r1.data(), d1.data());
        uint32_t n2 = qvx_accel_scan(acc, &a.desc, &fast_state, p, uint32_t(n), r2.data(), d2.data());
        ASSERT_EQ(n1, n2) << what << " block at " << at << " length " << n;
        for (uint32_t k = 0; k < n1; ++k) {
            ASSERT_EQ(r1[k], r2[k]) << what << " block at " << at << " match " << k;
            ASSERT_EQ(d1[k], d2[k]) << what << " block at " << at << " match " << k;
        }
        ASSERT_EQ(plain_state, fast_state) << what << " after block at " << at;
        at += n;
    }
}

// A one-byte string that ends inside a longer string's unfinished prefix, in a stream otherwise passed
// over: the match point names the prefix's state (its own copy of the rule records).
TEST(Accel, ShortStringInsideAnUnfinishedPrefix)
{
    automaton a({"x", "yzxw", "qqqqqq"});
    qvx_accel_tag* acc = qvx_accel_tag_build(&a.desc);
    ASSERT_NE(acc, nullptr);
    std::string data = std::string(100, '.') + "yzxq" + std::string(100, '.') + "zxq" + std::string(100, '.');
    expect_same(a, acc, data, nullptr, "fixed case");
    qvx_accel_tag_free(acc);
}

// The first seed of the random trials: QVX_ACCEL_SEED (to repeat a failure), else a fresh one.
uint32_t first_seed()
{
    if (const char* s = getenv("QVX_ACCEL_SEED"))
        return uint32_t(strtoul(s, nullptr, 10));
    return std::random_device{}();
}

// Long strings behind a prefix that the traffic holds everywhere (header names before a word): a hit
// on the first bytes is walked only where the bytes after them may follow, so the walk jumps past
// prefixes whose true state is up to 15 bytes deep. Pieces of the long strings from their second to
// thirteenth byte on are strings too, so that such deep states accept through a suffix alone and the
// walk must take their records, not the suffix's. Header names alone, cut short, with another word or
// with the string's last bytes changed, in either case, near block ends and across cuts: the plain
// walk's records, distances and states, in sets keyed by windows and by whole prefixes, with both
// probes and through the image.
TEST(Accel, LongStringsBehindACommonPrefix)
{
    static const char* const names[] = {"user-agent: ", "content-type: ", "set-cookie: ", "authorization: basic ",
                                        "referer: ", "cookie: ", "accept-language: ", "useragentheader"};
    const uint32_t base = first_seed();
    for (uint32_t trial = 0; trial < 32; ++trial) {
        const uint32_t seed = base + trial;
        std::mt19937 rng(seed);
        // Odd trials: letters alone, a set mostly of words (whole prefixes); even ones: letters and
        // digits after the names (windows).
        const std::string alpha = seed % 2 ? "abcdefghijklmnopqrstuvwxyz" : "abcdefghijklmnopqrstuvwxyz0123456789";
        std::vector<std::string> longs, pats;
        for (uint32_t k = 0, n = 1 + rng() % 200; k < n; ++k) {
            std::string name = names[rng() % 8];
            if (seed % 2)
                name.erase(std::remove_if(name.begin(), name.end(), [](char c) { return c < 'a' || c > 'z'; }),
                           name.end());
            longs.push_back(name + random_from(rng, alpha, 1 + rng() % 10));
        }
        pats = longs;
        for (uint32_t k = 0, n = rng() % 20; k < n; ++k) {
            const std::string& s = longs[rng() % longs.size()];
            const size_t from = 1 + rng() % 12;
            if (from + 2 < s.size())
                pats.push_back(s.substr(from, 2 + rng() % (s.size() - from - 1)));
        }
        for (uint32_t k = 0, n = rng() % 40; k < n; ++k)
            pats.push_back(random_from(rng, alpha, 8 + rng() % 6));
        automaton a(pats);
        qvx_accel_tag* acc = qvx_accel_tag_build(&a.desc);
        ASSERT_NE(acc, nullptr) << "seed " << seed;
        if (seed % 4 == 1 || seed % 4 == 2)
            qvx_accel_tag_scalar(acc);
        if (seed % 3 == 2)
            qvx_accel_tag_drop_table(acc);
        std::string data;
        while (data.size() < 30000) {
            data += random_from(rng, " .,;_=/\r\n", 1 + rng() % 30);
            std::string s = longs[rng() % longs.size()];
            switch (rng() % 5) {
            case 0: break;                                                  // the whole string
            case 1: s.resize(std::min<size_t>(s.size(), 8 + rng() % 9)); break; // cut short
            case 2: s += random_from(rng, alpha, rng() % 6); break;          // a longer word
            case 3: s.back() = char(s.back() ^ 1); break;                    // its last byte changed
            default: s = s.substr(0, s.size() - 1 - rng() % 4) + random_from(rng, alpha, 1 + rng() % 8);
            }
            data += recase(rng, s);
        }
        expect_same(a, acc, data, &rng, "seed " + std::to_string(seed));
        qvx_accel_tag_free(acc);
        if (::testing::Test::HasFatalFailure())
            return;
    }
}

// Short words inside the first bytes of longer strings: the states of those prefixes accept only
// through the word and have no key of their own, so after a jump the walk stands in the word's state
// while the plain walk stands in the longer prefix's (its own copy of the same rules). The prefixes
// are planted after bytes no string holds (so the walk jumps right before them), cut just after the
// word or a little later, near block ends and across cuts: same records, distances and states, with
// both probes and through the image. Such prefixes also cost the prefilter no keys.
TEST(Accel, StatesThatAcceptThroughASuffixAlone)
{
    const uint32_t base = first_seed();
    for (uint32_t trial = 0; trial < 24; ++trial) {
        const uint32_t seed = base + trial;
        std::mt19937 rng(seed);
        std::vector<std::string> words, longs;
        for (uint32_t k = 0, n = 1 + rng() % 12; k < n; ++k)
            words.push_back(random_from(rng, "abcdef", 1 + rng() % 3));
        for (uint32_t k = 0, n = 1 + rng() % 300; k < n; ++k) {
            // A word at offsets 1-6, inside the first eight bytes; 2-28 bytes in all.
            std::string s = random_from(rng, "abcdefxyz", 1 + rng() % 6) + words[rng() % words.size()];
            longs.push_back(s + random_from(rng, "abcdefxyz0123", rng() % 20));
        }
        std::vector<std::string> pats = longs;
        pats.insert(pats.end(), words.begin(), words.end());
        automaton a(pats);
        qvx_accel_tag* acc = qvx_accel_tag_build(&a.desc);
        ASSERT_NE(acc, nullptr) << "seed " << seed;
        if (seed % 4 == 1)
            qvx_accel_tag_scalar(acc);
        if (seed % 4 == 2)
            qvx_accel_tag_drop_table(acc);
        std::string data;
        while (data.size() < 20000) {
            data += random_from(rng, " .,:;-_=/0123456789\r\n", rng() % 3 ? 8 + rng() % 80 : rng() % 8);
            std::string s = recase(rng, longs[rng() % longs.size()]);
            s.resize(rng() % 4 ? std::min<size_t>(s.size(), 2 + rng() % 9) : s.size());
            data += s;
        }
        expect_same(a, acc, data, &rng, "seed " + std::to_string(seed));
        qvx_accel_tag_free(acc);
        if (::testing::Test::HasFatalFailure())
            return;
    }
    // Every prefix of "zq12345678" that ends in "q" or "2" accepts through that word alone: the
    // prefilter keys the words and the first eight bytes, no more than without the words' copies.
    automaton alone({"zq12345678"});
    automaton with({"zq12345678", "q", "2"});
    qvx_accel_tag* acc_alone = qvx_accel_tag_build(&alone.desc);
    qvx_accel_tag* acc_with = qvx_accel_tag_build(&with.desc);
    ASSERT_TRUE(acc_alone && acc_with);
    EXPECT_EQ(qvx_accel_tag_keys(acc_with), qvx_accel_tag_keys(acc_alone) + 2);
    qvx_accel_tag_free(acc_alone);
    qvx_accel_tag_free(acc_with);
}

// `n` random trials from the first seed on; through_image: the walk steps through the image, as it
// does for automata whose transition table would be too large.
void trials(uint32_t n, bool through_image)
{
    const trial_shape shapes[] = {
        {kText, 2000, 4, 14, 0},     // text-like, sparse
        {kText, 300, 1, 6, 0},       // short strings among them
        {"abAB", 40, 1, 8, 0},       // dense: almost every byte ends a string
        {"abcdefgh", 400, 3, 10, 0}, // deep states that persist
        {"abcdefghijklmnop", 800, 4, 9, 2}, // a one-byte string inside prefixes left unfinished
        {kText, 1, 1, 30, 0},        // one string, of any bytes
        {kText, 2000, 8, 14, 0},     // every string eight bytes or more: keyed by its whole prefix
        {"abcdefgh", 400, 8, 12, 0}, // the same, with prefixes that recur and fail late
        {kText, 2000, 8, 40, 2},     // long strings with one-byte strings beside them
        {"abcdefghijklmnopqrstuvwxyz0123456789", 1000, 6, 12, 0}, // random literals: windows at a stride
        {kText, 300, 4, 7, 0},       // strings of four to seven bytes only
        {kText, 40, 9, 255, 1},      // strings up to the longest a pattern may be
        {"abcdefgh", 300, 2, 9, 0},  // every length from two on, prefixes that recur
        {"", 300, 1, 3, 0},          // strings of one to three bytes of any byte
        {"", 20, 1, 3, 4},           // a few, with one-byte strings beside them: dense in any bytes
        {kText, 200, 1, 3, 0},       // short words only, caseless: a match every few bytes
        {"abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ", 120, 2, 3, 0}, // pairs and triples of letters
    };
    const uint32_t base = first_seed();
    for (uint32_t trial = 0; trial < n; ++trial) {
        const uint32_t seed = base + trial;
        std::mt19937 rng(seed);
        const trial_shape& sh = shapes[seed % (sizeof shapes / sizeof shapes[0])];
        std::string alpha = sh.alphabet;
        if (sh.max_patterns == 1 || alpha.empty()) // the one-string shape and those of any byte
            for (int c = 0; c < 256; ++c)
                alpha += char(c);
        uint32_t count = 1 + rng() % sh.max_patterns;
        std::vector<std::string> pats;
        for (uint32_t k = 0; k < count; ++k)
            pats.push_back(random_from(rng, alpha, sh.min_len + rng() % (sh.max_len - sh.min_len + 1)));
        for (uint32_t k = 0; k < sh.singles; ++k)
            pats.push_back(random_from(rng, alpha, 1));
        automaton a(pats);
        qvx_accel_tag* acc = qvx_accel_tag_build(&a.desc);
        ASSERT_NE(acc, nullptr) << "seed " << seed;
        if (through_image)
            qvx_accel_tag_drop_table(acc);
        if (seed % 3 == 0)
            qvx_accel_tag_scalar(acc); // as on a processor without AVX2
        // The stream: random bytes with strings planted, some with their case changed or cut short.
        std::string data;
        size_t size = 1000 + rng() % 30000;
        while (data.size() < size) {
            if (rng() % 4 == 0) {
                std::string p = recase(rng, pats[rng() % pats.size()]);
                if (rng() % 4 == 0 || sh.singles)
                    p.resize(rng() % (p.size() + 1));
                data += p;
            } else {
                data += random_from(rng, alpha, 1 + rng() % 200);
            }
        }
        expect_same(a, acc, data, &rng, "seed " + std::to_string(seed));
        qvx_accel_tag_free(acc);
        if (::testing::Test::HasFatalFailure())
            return;
    }
}

// One string of an awkward length (one to seven bytes, or the longest a pattern may be) among words
// of nine letters or more: the words keep their whole-prefix keys and jumps, the tag its transition
// table, and the match points stay the plain walk's.
TEST(Accel, OneAwkwardStringLeavesTheOthersTheirKeys)
{
    std::mt19937 rng(73);
    std::vector<std::string> words;
    for (int k = 0; k < 999; ++k)
        words.push_back(random_from(rng, "abcdefghijklmnopqrstuvwxyz", 9 + rng() % 6));
    const std::string cases[] = {"", "q", "of", "zqx", "with", "about", "qzxwv7", std::string(255, 'k') + "",
                                 random_from(rng, kText, 255)};
    for (const std::string& extra : cases) {
        std::vector<std::string> pats = words;
        if (!extra.empty())
            pats.push_back(extra);
        automaton a(pats);
        const char* why = nullptr;
        qvx_accel_tag* acc = qvx_accel_tag_build(&a.desc, &why);
        ASSERT_NE(acc, nullptr) << extra.size() << "-byte string: " << (why ? why : "");
        EXPECT_EQ(qvx_accel_tag_limit(acc), nullptr) << extra.size() << "-byte string";
        EXPECT_TRUE(qvx_accel_tag_whole_prefix(acc)) << extra.size() << "-byte string";
        EXPECT_GT(qvx_accel_tag_table_bytes(acc), 0u) << extra.size() << "-byte string";
        std::string data;
        while (data.size() < 40000) {
            data += rng() % 3 ? random_from(rng, kText, 1 + rng() % 100) : recase(rng, pats[rng() % pats.size()]);
            if (!extra.empty() && rng() % 8 == 0)
                data += extra;
        }
        expect_same(a, acc, data, &rng, std::to_string(extra.size()) + "-byte string");
        qvx_accel_tag_free(acc);
    }
}

TEST(Accel, SameMatchPointsAsThePlainWalk) { trials(60, false); }

// Literals that begin with an HTTP header name or method and go on with an identifier of letters and
// digits are keyed by windows of the identifier, not of the name: header lines (the names, their
// ": ", hosts, paths, numbers) hit the key bitmap no more often than its share of set bits makes any
// text hit it. Windows of "host" and "post" were chosen before (English prose has few of them, and
// digits counted as blanks made the identifier's windows look common): a hit at every such line.
TEST(Accel, WindowsOfLiteralsAfterHeaderNamesMissTheHeaders)
{
    std::mt19937 rng(9801);
    const std::string lower = "abcdefghijklmnopqrstuvwxyz", alnum = lower + "0123456789";
    const char* const starts[] = {"Host: ", "POST /", "GET /", "Date: "};
    std::vector<std::string> pats;
    for (int k = 0; k < 200; ++k) // identifiers as they come: letters and digits, some of four bytes
        pats.push_back(random_from(rng, alnum, k % 20 ? 6 + rng() % 7 : 4)); // (one window each: stride 1)
    for (const char* s : starts)
        for (int k = 0; k < 10; ++k)
            pats.push_back(s + random_from(rng, alnum, 4 + rng() % 5));
    automaton a(pats);
    qvx_accel_tag* acc = qvx_accel_tag_build(&a.desc);
    ASSERT_NE(acc, nullptr);
    ASSERT_EQ(qvx_accel_tag_stride(acc), 1u) << "keyed by windows, each literal by one";
    std::string text;
    uint32_t lines = 0;
    for (; text.size() < 200000; ++lines) {
        switch (lines % 5) {
        case 0: text += "POST /" + random_from(rng, lower, 3 + rng() % 8) + ".php HTTP/1.1\r\n"; break;
        case 1: text += "Host: www." + random_from(rng, lower, 4 + rng() % 8) + ".com\r\n"; break;
        case 2: text += "GET /" + random_from(rng, lower, 3 + rng() % 8) + "/index.html HTTP/1.1\r\n"; break;
        case 3: text += "Date: Tue, 15 Nov 1994 08:12:31 GMT\r\n"; break;
        default: text += "Content-Length: " + std::to_string(rng() % 100000) + "\r\n\r\n";
        }
    }
    const uint32_t hits =
        qvx_accel_tag_window_hits(acc, reinterpret_cast<const uint8_t*>(text.data()), uint32_t(text.size()));
    EXPECT_LT(hits, lines / 2) << lines << " lines";
    // The same literals still find themselves there.
    std::string data = text;
    for (int k = 0; k < 50; ++k)
        data.insert(rng() % data.size(), recase(rng, pats[rng() % pats.size()]));
    expect_same(a, acc, data, &rng, "header lines");
    qvx_accel_tag_free(acc);
}

// Literals after header names that every request carries ("User-Agent: ", "Cookie: "): their first
// eight bytes are the header's, held by nearly every request, so they are keyed by windows past
// them, in the value, rarer in text. Window hits stay far fewer than the header lines, and the match
// points stay the plain walk's wherever the cuts fall, by both probes, for strings shorter than
// sixteen bytes, longer ones, and one whose first eight bytes are a string of the set themselves.
TEST(Accel, LiteralsAfterHotHeadersAreKeyedPastThem)
{
    std::mt19937 rng(9802);
    const std::string lower = "abcdefghijklmnopqrstuvwxyz", alnum = lower + "0123456789";
    const char* const headers[] = {"User-Agent: ", "Cookie: ", "Set-Cookie: ", "Content-Type: ", "Accept: "};
    std::vector<std::string> pats;
    for (int k = 0; k < 200; ++k)
        pats.push_back(random_from(rng, alnum, k % 20 ? 6 + rng() % 7 : 4));
    for (const char* h : headers)
        for (int k = 0; k < 10; ++k)
            pats.push_back(h + random_from(rng, alnum, k < 8 ? 4 + rng() % 5 : 12 + rng() % 20));
    pats.push_back("Accept: ");         // a string of its own at the header's eight bytes
    pats.push_back("Accept: text/html"); // and one below it that the text holds
    automaton a(pats);
    std::string text;
    uint32_t lines = 0;
    for (; text.size() < 200000; ++lines) {
        switch (lines % 5) {
        case 0: text += "User-Agent: Mozilla/5.0 (X11; Linux x86_64; rv:" + random_from(rng, alnum, 3) + ")\r\n"; break;
        case 1: text += "Cookie: session=" + random_from(rng, alnum, 8 + rng() % 8) + "\r\n"; break;
        case 2: text += "Set-Cookie: id=" + random_from(rng, alnum, 6) + "; path=/; HttpOnly\r\n"; break;
        case 3: text += "Content-Type: text/html; charset=UTF-8\r\n"; break;
        default: text += "Accept: text/html,application/xml;q=0.9,*/*;q=0.8\r\n\r\n";
        }
    }
    std::string data = text;
    for (int k = 0; k < 200; ++k)
        data.insert(rng() % data.size(), recase(rng, pats[200 + rng() % (pats.size() - 200)]));
    const bool vbmi = __builtin_cpu_supports("avx512vbmi") && __builtin_cpu_supports("avx512bw");
    // The windows' shift-or (where the processor has it), the bitmap probed at every position, and one
    // position at a time.
    for (const char* way : {"shift-or", "probes", "one position at a time"}) {
        qvx_accel_shift_or(way[0] == 's');
        qvx_accel_tag* acc = qvx_accel_tag_build(&a.desc);
        qvx_accel_shift_or(true);
        ASSERT_NE(acc, nullptr);
        ASSERT_EQ(qvx_accel_tag_stride(acc), 1u);
        if (way[0] == 'o')
            qvx_accel_tag_scalar(acc);
        EXPECT_EQ(qvx_accel_tag_shift_or(acc), vbmi && way[0] == 's');
        const uint32_t hits =
            qvx_accel_tag_window_hits(acc, reinterpret_cast<const uint8_t*>(text.data()), uint32_t(text.size()));
        EXPECT_LT(hits, lines / 4) << lines << " lines, " << way;
        for (int round = 0; round < 4; ++round)
            expect_same(a, acc, data, &rng, std::string("header values, ") + way);
        // Each string at the first and the last bytes of blocks around the shortest searched, and
        // across the cut.
        for (size_t block = 30; block <= 72; block += 3)
            for (size_t i = 200; i < pats.size(); i += 7) {
                const std::string& p = pats[i];
                std::string edge = p + std::string(block > p.size() ? block - p.size() : 1, '.');
                edge += std::string(block > p.size() ? block - p.size() : 1, '-') + p;
                edge += std::string(block - 1, ',') + p + std::string(block, ';');
                expect_same(a, acc, edge, nullptr, p + " in blocks of " + std::to_string(block), block);
            }
        qvx_accel_tag_free(acc);
    }
}

// Strings of one to three bytes (any byte, letters of either case) placed at the first and last
// bytes of blocks of every length around the shortest block that is searched, and across each cut:
// both probes (AVX2 and one position at a time) give the plain walk's match points.
TEST(Accel, ShortStringsAtBlockEdges)
{
    const std::vector<std::string> pats = {"q", "Zx", "zxY", std::string("\xff", 1), std::string("\0\x01", 2),
                                           std::string("\x80\0\x7f", 3), "@", "a7", "tokenized"};
    automaton a(pats);
    for (bool scalar : {false, true}) {
        qvx_accel_tag* acc = qvx_accel_tag_build(&a.desc);
        ASSERT_NE(acc, nullptr);
        if (scalar)
            qvx_accel_tag_scalar(acc);
        for (size_t block = 28; block <= 70; ++block)
            for (const std::string& p : pats) {
                // The string at a block's first byte, then at its last, then across the cut.
                std::string data = p + std::string(block - p.size(), '.');
                data += std::string(block - p.size(), '-') + p;
                data += std::string(block - 1, ',') + p + std::string(block, ';');
                // A one-byte fold of each (bit 5 flipped) that must not match where it is no letter.
                std::string near = p;
                for (char& c : near)
                    c = char(c ^ 0x20);
                data += near + std::string(block, '.');
                std::string what = (scalar ? "scalar, " : "avx2, ") + std::to_string(block) + "-byte blocks, string " +
                                   std::to_string(&p - pats.data());
                uint32_t plain_state = 0, fast_state = 0;
                std::vector<uint32_t> r1(256), r2(256);
                std::vector<uint16_t> d1(256), d2(256);
                for (size_t at = 0; at < data.size(); at += block) {
                    const size_t n = std::min(block, data.size() - at);
                    std::vector<uint8_t> bytes(data.begin() + long(at), data.begin() + long(at + n));
                    uint32_t n1 = qvx_tag_scan(&a.desc, &plain_state, bytes.data(), uint32_t(n), r1.data(), d1.data());
                    uint32_t n2 =
                        qvx_accel_scan(acc, &a.desc, &fast_state, bytes.data(), uint32_t(n), r2.data(), d2.data());
                    ASSERT_EQ(n1, n2) << what << " at " << at;
                    for (uint32_t k = 0; k < n1; ++k)
                        ASSERT_TRUE(r1[k] == r2[k] && d1[k] == d2[k]) << what << " at " << at << " match " << k;
                    ASSERT_EQ(plain_state, fast_state) << what << " at " << at;
                }
            }
        qvx_accel_tag_free(acc);
    }
}

// A set mostly of words, as the shift-or search takes: 200 to 1,200 strings of letters of one to
// fourteen bytes (the lengths at the buckets' edges, one, two, three, eight and nine bytes, often),
// some with bytes 0x00, 0x80 or 0xff or signs in them; and a stream of text of the same letters in
// either case with the strings planted, whole, cut short or in a block's last bytes.
struct word_trial {
    std::vector<std::string> pats;
    std::string data;
};

word_trial word_set(std::mt19937& rng)
{
    static const uint32_t lengths[] = {1, 2, 3, 4, 5, 6, 7, 8, 8, 8, 9, 9, 10, 11, 12, 14};
    const std::string letters = rng() % 2 ? "etaoinshrdlucmfwypvbgkjqxz" : "abcdefgh";
    const std::string odd("\x00\x80\xff-:", 5);
    word_trial t;
    for (uint32_t k = 0, n = 200 + rng() % 1000; k < n; ++k) {
        uint32_t len = lengths[rng() % 16];
        if (len == 1 && rng() % 4)
            len = 2; // a few strings of one byte: each makes its byte a match everywhere
        std::string w = random_from(rng, letters, len);
        if (rng() % 12 == 0)
            w[rng() % len] = odd[rng() % odd.size()];
        t.pats.push_back(w);
    }
    const size_t size = 2000 + rng() % 40000;
    while (t.data.size() < size) {
        const uint32_t kind = rng() % 8;
        if (kind < 3) {
            std::string p = recase(rng, t.pats[rng() % t.pats.size()]);
            if (kind == 0)
                p.resize(rng() % (p.size() + 1));
            t.data += p;
        } else if (kind == 3) {
            t.data += random_from(rng, odd + " ", 1 + rng() % 3);
        } else {
            t.data += recase(rng, random_from(rng, letters, 1 + rng() % 9)) + " ";
        }
    }
    return t;
}

// The shift-or search (on a processor with AVX-512 VBMI; probed one position at a time as without
// it) and the searches without it, through the table and through the image, over sets mostly of
// words: the plain walk's match points and states at every cut.
TEST(Accel, ShiftOrOverSetsOfWords)
{
    const uint32_t base = first_seed();
    const bool vbmi = __builtin_cpu_supports("avx512vbmi") && __builtin_cpu_supports("avx512bw");
    uint32_t shift_or = 0;
    for (uint32_t trial = 0; trial < 16; ++trial) {
        const uint32_t seed = base + trial;
        std::mt19937 rng(seed);
        word_trial t = word_set(rng);
        automaton a(t.pats);
        for (uint32_t way = 0; way < 5; ++way) {
            qvx_accel_shift_or(way < 3);
            qvx_accel_tag* acc = qvx_accel_tag_build(&a.desc);
            qvx_accel_shift_or(true);
            ASSERT_NE(acc, nullptr) << "seed " << seed;
            if (way < 3 && vbmi)
                shift_or += qvx_accel_tag_shift_or(acc);
            if (way == 1 || way == 4)
                qvx_accel_tag_scalar(acc);
            if (way == 2)
                qvx_accel_tag_drop_table(acc);
            std::mt19937 cuts(seed * 7 + way);
            expect_same(a, acc, t.data, &cuts, "seed " + std::to_string(seed) + " way " + std::to_string(way));
            qvx_accel_tag_free(acc);
            if (::testing::Test::HasFatalFailure())
                return;
        }
    }
    if (vbmi) {
        EXPECT_GT(shift_or, 0u) << "no set took the shift-or search; first seed " << base;
    }
}

TEST(Accel, SameMatchPointsSteppingThroughTheImage) { trials(20, true); }

#ifdef QVX_HAVE_HYPERSCAN
// Every (string, end) pair the accelerated walk finds over the blocks: each match point stands for
// the rules of its state, each naming its string.
std::vector<std::pair<uint32_t, uint64_t>> accel_pairs(const automaton& a, const qvx_accel_tag* acc,
                                                       const std::string& data, const std::vector<size_t>& blocks)
{
    const auto* rules = a.desc.rules.get<const qvx_pattern_rule>();
    std::vector<std::pair<uint32_t, uint64_t>> ours;
    uint32_t state = 0;
    std::vector<uint32_t> r(2100);
    std::vector<uint16_t> d(2100);
    size_t at = 0;
    for (size_t n : blocks) {
        std::vector<uint8_t> bytes(data.begin() + long(at), data.begin() + long(at + n));
        uint32_t m = qvx_accel_scan(acc, &a.desc, &state, bytes.data(), uint32_t(n), r.data(), d.data());
        for (uint32_t k = 0; k < m; ++k)
            for (uint32_t rec = r[k];; ++rec) {
                ours.emplace_back(rules[rec].code.get(), at + n - d[k] - 1);
                if (rules[rec].flags.get() & QVX_RULE_LAST)
                    break;
            }
        at += n;
    }
    std::sort(ours.begin(), ours.end());
    return ours;
}

// Random cuts: most blocks up to 2,048 bytes, some of a few bytes.
std::vector<size_t> random_blocks(std::mt19937& rng, size_t size)
{
    std::vector<size_t> blocks;
    for (size_t at = 0; at < size;) {
        size_t n = std::min<size_t>(size - at, rng() % 3 ? 1 + rng() % 2048 : 1 + rng() % 40);
        blocks.push_back(n);
        at += n;
    }
    return blocks;
}

// Every (string, end) pair Hyperscan's streaming mode finds for caseless literals over the blocks.
std::vector<std::pair<uint32_t, uint64_t>> hyperscan_pairs(const std::vector<std::string>& pats,
                                                           const std::string& data, const std::vector<size_t>& blocks)
{
    std::vector<std::pair<uint32_t, uint64_t>> out;
    qvx_bench_hyperscan hs;
    if (!hs.compile(pats)) {
        ADD_FAILURE() << "hyperscan refused the set";
        return out;
    }
    hs_stream_t* stream = nullptr;
    EXPECT_EQ(hs_open_stream(hs.db, 0, &stream), HS_SUCCESS);
    auto on_match = [](unsigned id, unsigned long long, unsigned long long to, unsigned, void* ctx) {
        static_cast<std::vector<std::pair<uint32_t, uint64_t>>*>(ctx)->emplace_back(id, to - 1);
        return 0;
    };
    size_t at = 0;
    for (size_t n : blocks) {
        hs_scan_stream(stream, data.data() + at, unsigned(n), 0, hs.scratch, on_match, &out);
        at += n;
    }
    hs_close_stream(stream, hs.scratch, on_match, &out);
    std::sort(out.begin(), out.end());
    return out;
}

// Sets of strings of one to three bytes (some longer ones among them), of any byte or of letters in
// either case, over random bytes cut into blocks: the accelerated walk (both probes) finds every
// (string, end) pair Hyperscan finds, and no other.
TEST(Accel, ShortStringsFindWhatHyperscanFinds)
{
    const uint32_t base = first_seed();
    size_t found = 0;
    for (uint32_t trial = 0; trial < 24; ++trial) {
        const uint32_t seed = base + trial;
        std::mt19937 rng(seed);
        std::string alpha;
        switch (seed % 3) {
        case 0: alpha = kText; break;
        case 1: alpha = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ .,"; break;
        default:
            for (int c = 0; c < 256; ++c)
                alpha += char(c);
        }
        std::vector<std::string> pats;
        for (uint32_t k = 0, count = 1 + rng() % 200; k < count; ++k)
            pats.push_back(random_from(rng, alpha, rng() % 8 ? 1 + rng() % 3 : 4 + rng() % 9));
        automaton a(pats);
        qvx_accel_tag* acc = qvx_accel_tag_build(&a.desc);
        ASSERT_NE(acc, nullptr) << "seed " << seed;
        if (seed % 2)
            qvx_accel_tag_scalar(acc);
        std::string data;
        while (data.size() < 4000 + rng() % 20000)
            data += rng() % 3 ? random_from(rng, alpha, 1 + rng() % 300) : recase(rng, pats[rng() % pats.size()]);
        std::vector<size_t> blocks = random_blocks(rng, data.size());
        auto ours = accel_pairs(a, acc, data, blocks);
        auto theirs = hyperscan_pairs(pats, data, blocks);
        found += theirs.size();
        ASSERT_EQ(ours.size(), theirs.size()) << "seed " << seed;
        ASSERT_TRUE(ours == theirs) << "seed " << seed;
        qvx_accel_tag_free(acc);
    }
    EXPECT_GT(found, 0u) << "first seed " << base;
}

// Sets mostly of words (the shift-or search's) over text cut into blocks: every (string, end) pair
// Hyperscan finds, and no other, with each search.
TEST(Accel, SetsOfWordsFindWhatHyperscanFinds)
{
    const uint32_t base = first_seed();
    for (uint32_t trial = 0; trial < 6; ++trial) {
        const uint32_t seed = base + trial;
        std::mt19937 rng(seed);
        word_trial t = word_set(rng);
        automaton a(t.pats);
        std::vector<size_t> blocks = random_blocks(rng, t.data.size());
        auto theirs = hyperscan_pairs(t.pats, t.data, blocks);
        for (uint32_t way = 0; way < 2; ++way) {
            qvx_accel_shift_or(way == 0);
            qvx_accel_tag* acc = qvx_accel_tag_build(&a.desc);
            qvx_accel_shift_or(true);
            ASSERT_NE(acc, nullptr) << "seed " << seed;
            auto ours = accel_pairs(a, acc, t.data, blocks);
            ASSERT_EQ(ours.size(), theirs.size()) << "seed " << seed << " way " << way;
            ASSERT_TRUE(ours == theirs) << "seed " << seed << " way " << way;
            qvx_accel_tag_free(acc);
        }
    }
}

// Literals of 8-16 bytes cut from text (words, blanks, digits and signs: not a set of words, some
// sets with a few strings of two or three bytes among them) share their windows with each other and
// with the text: they are keyed by their whole first eight bytes (or searched by the shift-or).
// Random literals of the same alphabet share almost none and keep their windows. Either way, over
// the text cut into blocks (AVX2 and one position at a time), every (string, end) pair Hyperscan
// finds, and no other.
TEST(Accel, LiteralsCutFromTextFindWhatHyperscanFinds)
{
    static const char* const words[] = {"the", "of", "and", "to", "in", "is", "that", "for", "with", "as", "on",
                                        "configuration", "file", "option", "value", "section", "default", "see",
                                        "directory", "program", "version", "2.4.1", "(1)", "e.g.,", "--help", "user"};
    const uint32_t base = first_seed();
    size_t found = 0;
    for (uint32_t trial = 0; trial < 8; ++trial) {
        const uint32_t seed = base + trial;
        std::mt19937 rng(seed);
        auto prose = [&](size_t n) {
            std::string s;
            while (s.size() < n)
                s += std::string(words[rng() % (sizeof words / sizeof words[0])]) + (rng() % 9 ? " " : ". ");
            return s;
        };
        const std::string source = prose(200000);
        const bool cut = trial % 2 == 0;
        std::vector<std::string> pats;
        for (uint32_t k = 0, n = 300 + rng() % 3000; k < n; ++k) {
            const size_t len = 8 + rng() % 9;
            pats.push_back(cut ? source.substr(rng() % (source.size() - len), len) : random_from(rng, kText, len));
            if (pats.back().find_first_of("\r\n") != std::string::npos)
                pats.pop_back();
        }
        // A few strings of two or three bytes beside them: with AVX-512 VBMI such a set is searched by
        // the shift-or.
        for (uint32_t k = 0; cut && trial % 4 == 0 && k < 4; ++k)
            pats.push_back(source.substr(rng() % (source.size() - 3), 2 + rng() % 2));
        std::string data = prose(4000 + rng() % 40000);
        for (size_t k = 0, n = data.size() / 2000; k < n; ++k) {
            const std::string p = recase(rng, pats[rng() % pats.size()]);
            data.replace(rng() % (data.size() - p.size()), p.size(), p);
        }
        automaton a(pats);
        qvx_accel_tag* acc = qvx_accel_tag_build(&a.desc);
        ASSERT_NE(acc, nullptr) << "seed " << seed;
        EXPECT_EQ(qvx_accel_tag_whole_prefix(acc), cut) << "seed " << seed;
        EXPECT_EQ(qvx_accel_tag_stride(acc) == 0, cut) << "seed " << seed;
        std::vector<size_t> blocks = random_blocks(rng, data.size());
        auto theirs = hyperscan_pairs(pats, data, blocks);
        found += theirs.size();
        for (bool scalar : {false, true}) {
            if (scalar)
                qvx_accel_tag_scalar(acc);
            auto ours = accel_pairs(a, acc, data, blocks);
            ASSERT_EQ(ours.size(), theirs.size()) << "seed " << seed << (scalar ? " scalar" : "");
            ASSERT_TRUE(ours == theirs) << "seed " << seed << (scalar ? " scalar" : "");
        }
        qvx_accel_tag_free(acc);
    }
    EXPECT_GT(found, 0u) << "first seed " << base;
}
#endif

// Whole rule sets through qvc: each rule logs its number; the logged (rule, position) sequence with
// the prefilter equals the one without.
class AccelEngine : public ::testing::Test {
protected:
    void SetUp() override
    {
        qvx_init();
        qvx_services_g = {};
        qvx_services_g.log_action = qvx_test_log_action;
    }
    void TearDown() override
    {
        qvx_services_g = {};
        qvx_exit();
    }
};

std::vector<std::pair<std::string, uint32_t>> run(qvx_image& img, const std::string& data,
                                                  const std::vector<size_t>& cuts, const qvx_accel_set* scan)
{
    qvx_test_log().clear();
    qvx_conn conn(img);
    conn.ctx.scan = scan;
    size_t at = 0;
    std::vector<size_t> ends = cuts;
    ends.push_back(data.size());
    for (size_t end : ends) {
        qvx_process(&conn.ctx, reinterpret_cast<const uint8_t*>(data.data()) + at, uint32_t(end - at));
        qvx_docleanup(&conn.ctx);
        conn.ctx.flags &= ~QVX_CF_STARTED;
        at = end;
    }
    std::vector<std::pair<std::string, uint32_t>> out;
    for (const qvx_logged& l : qvx_test_log())
        out.emplace_back(l.note, l.event);
    return out;
}

TEST_F(AccelEngine, SameRulesFireWithAndWithoutThePrefilter)
{
    const std::string safe = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789/:.-_=;,?";
    const char* classes[] = {"\\d", "\\a", "\\w", "\\s", "\\p", "\\."};
    const uint32_t base = first_seed();
    size_t fired = 0;
    for (uint32_t trial = 0; trial < 4; ++trial) {
        const uint32_t seed = base + trial;
        std::mt19937 rng(seed);
        std::vector<std::string> fixed;
        std::string rules;
        uint32_t count = 1 + rng() % (trial == 0 ? 5 : 300);
        for (uint32_t k = 0; k < count; ++k) {
            std::string f = random_from(rng, safe, 1 + rng() % 8);
            fixed.push_back(f);
            std::string pat = f, attrs;
            if (rng() % 4 == 0)
                pat = std::string(classes[rng() % 6]) + pat; // a class run before the fixed part
            if (rng() % 5 == 0)
                pat += std::string(classes[rng() % 6]) + random_from(rng, safe, 1 + rng() % 3); // a further piece
            if (rng() % 3 == 0)
                attrs = " case=\"1\"";
            // One filter per rule: a filter holds at most 15 further pieces.
            std::string id = std::to_string(100 + k);
            rules += "<filter id=\"" + id + "\" ctype=\"7\" name=\"f" + id + "\">\n<rule pat=\"" + pat + "\"" +
                     attrs + ">log \"" + std::to_string(k) + "\"</rule>\n</filter>\n";
        }
        std::string doc = "<fset>\n<SystemSetting name=\"agentPort\" value=\"4118\"/>\n"
                          "<conType ctype=\"7\" tcp=\"1\" port=\"80\" name=\"web\">\n<event name=\"t\"/>\n</conType>\n" +
                          rules + "</fset>\n";
        qvx_image img;
        ASSERT_TRUE(img.load(qvc_compile(doc))) << "seed " << seed << ": " << img.error;
        std::string data;
        while (data.size() < 20000) {
            if (rng() % 3 == 0)
                data += recase(rng, fixed[rng() % fixed.size()]);
            else
                data += random_from(rng, safe + " \r\n", 1 + rng() % 60);
        }
        std::vector<size_t> cuts;
        for (size_t c = rng() % 3000; c < data.size(); c += 1 + rng() % 3000)
            cuts.push_back(c);
        auto plain = run(img, data, cuts, nullptr);
        qvx_accel_set* scan = qvx_accel_build(img.hdr);
        ASSERT_NE(scan, nullptr) << "seed " << seed;
        auto fast = run(img, data, cuts, scan);
        qvx_accel_free(scan);
        fired += plain.size();
        ASSERT_EQ(plain, fast) << "seed " << seed;
    }
    EXPECT_GT(fired, 0u) << "first seed " << base; // the rule sets did fire
}

} // namespace

// The matcher against Hyperscan's streaming mode in the same run (make bench): caseless literals compiled by qvc,
// streams of 64 KB in 1,448-byte chunks, the engine's scan of each chunk (qvx_match with the prefilter the install
// builds) against hs_scan_stream over the same chunks, both counting every (literal, end) pair, counts checked equal.
// Sets: dense (1,000 literals, most cut from the data: about one match per byte), sparse (1,000 random literals of 6-12
// bytes, a few cut from the data) and 10,000 such literals over HTTP-like text; over real text (documentation served
// over HTTP): 1,000 and 10,000 words of 9+ letters, one 255-byte literal among 999 such words, 1,000 words of any
// length (three samples, the median judged) and, from three samples cut from other documents than those scanned, 1,000
// words of any length and their words of 2-3 letters alone (no goal), 20,000 literals of 8-16 bytes cut from them,
// and 1,000 random caseless literals of 6-12 letters and digits planted about once per 8 KB; 1,000 words of any
// length from the manual pages under /usr/share/man (three samples, the median judged); text crafted from the
// 10,000 words (each cut one letter short) against the plain walk on the same bytes; the whole engine (qvx_process on a
// connection) against Hyperscan on the dense set ("match") and on held-out HTTP-like streams with the sparse set's
// literals planted about once per 8 KB ("match held-out"); the engine's state per connection; and the whole qvx_replay
// program over a capture of the sparse data and with --stream over its data and over random binary bytes, start-up and
// install taken out by streaming the file once, three and six times in separate runs and fitting a line through their
// times (SCAN_BENCH_REPLAY_MB sets the file's size, 128 MB by default). SCAN_BENCH_WORDS=FILE adds a set of one's own words (one per line) over the real text. Every
// ratio is the median of interleaved rounds' ratios, each round timing the sides back to back. Every goal prints a line
// "goal <name>: <figure> (<op> <target>) met|missed"; the exit status is 1 when one is missed.
//
//   scan_bench [--list | --case NAME [--arm ours|hyperscan] [--rounds N]]
//
// --list prints the goals against Hyperscan with their parts ("cases"); --case NAME runs that part alone,
// its data and literals built as in the whole run, and with --arm only one side's set-up (our image, or
// Hyperscan's database) and N passes of its scan, its matches a round printed: the two arms' runs of 1 and
// N rounds timed from outside give each arm's own time (scripts/bench-outside scan).
#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#include <time.h>
#include <zlib.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <random>
#include <string>
#include <tuple>
#include <unordered_set>
#include <vector>

#include "compiler/cfg/cfgfile.h"
#include "compiler/cfg/trie_walk.h"
#include "driver/core/core_common.h"
#include "driver/platform/gf_platform.h"
#include "driver/qvx/qvx.h"
#include "driver/qvx/qvx_accel.h"
#include "driver/qvx/tools/match_bench.h"

namespace {

constexpr size_t CHUNK = 1448, STREAM = 64 << 10;
// Rounds of each set; SCAN_BENCH_ROUNDS sets another number (for profiling under callgrind).
const int ROUNDS = getenv("SCAN_BENCH_ROUNDS") && atoi(getenv("SCAN_BENCH_ROUNDS")) > 0 ? atoi(getenv("SCAN_BENCH_ROUNDS")) : 5;

// SCAN_BENCH_SETS=word runs only the parts whose name holds the word ("state", "replay", a set's); --case
// NAME only the part of that name.
bool wanted(const char* name)
{
    if (!qvx_bench_one.name.empty())
        return qvx_bench_one.name == name;
    const char* only = getenv("SCAN_BENCH_SETS");
    return !only || strstr(name, only);
}

// Parts named "<prefix> 1", "<prefix> 2" ...: whether any of them runs.
bool wanted_samples(const char* prefix)
{
    if (!qvx_bench_one.name.empty())
        return qvx_bench_one.name.rfind(prefix, 0) == 0;
    return wanted(prefix);
}

// The goals against Hyperscan, each with its parts (--case names) in the whole run's order, its target,
// and the rounds of one arm that make its scans outweigh the compilation of its image or database and
// weigh about as much as the building of the data when timed from outside (scripts/bench-outside scan).
struct bench_case {
    const char* name;
    int rounds;
    double target;
    const char* goal;
};
const bench_case CASES[] = {
    {"dense", 40, 0.5, "dense vs Hyperscan"},
    {"sparse", 300, 0.5, "sparse vs Hyperscan"},
    {"10k", 200, 0.5, "10k vs Hyperscan"},
    {"words9 1k", 150, 0.5, "words9 1k vs Hyperscan"},
    {"words9 10k", 80, 0.5, "words9 10k vs Hyperscan"},
    {"one 255-byte literal among 1,000 words", 150, 0.5, "one 255-byte literal among 1,000 words vs Hyperscan"},
    {"words 1k sample 1", 50, 0.6, "1,000 words of any length vs Hyperscan (median of 3 samples)"},
    {"words 1k sample 2", 50, 0.6, "1,000 words of any length vs Hyperscan (median of 3 samples)"},
    {"words 1k sample 3", 50, 0.6, "1,000 words of any length vs Hyperscan (median of 3 samples)"},
    {"held-out words 1k sample 1", 40, 0.6, "1,000 held-out words of any length vs Hyperscan (median of 3 samples)"},
    {"held-out words 1k sample 2", 40, 0.6, "1,000 held-out words of any length vs Hyperscan (median of 3 samples)"},
    {"held-out words 1k sample 3", 40, 0.6, "1,000 held-out words of any length vs Hyperscan (median of 3 samples)"},
    {"man-page words 1k sample 1", 70, 0.6, "1,000 man-page words of any length vs Hyperscan (median of 3 samples)"},
    {"man-page words 1k sample 2", 70, 0.6, "1,000 man-page words of any length vs Hyperscan (median of 3 samples)"},
    {"man-page words 1k sample 3", 70, 0.6, "1,000 man-page words of any length vs Hyperscan (median of 3 samples)"},
    {"held-out 20k literals of 8-16 bytes", 60, 0.55, "held-out 20k literals of 8-16 bytes vs Hyperscan"},
    {"sparse random literals", 250, 0.5, "sparse random literals vs Hyperscan"},
    {"match", 20, 0.5, "whole engine (dense set) vs Hyperscan"},
    {"match held-out", 300, 0.5, "whole engine (held-out HTTP-like streams, sparse matches) vs Hyperscan"},
};

double median(std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v[v.size() / 2];
}

// One goal line: "goal <name>: <figure> (<op> <target>) met|missed"; 1 when missed. The figure is
// judged as printed (two decimals), so that a line never reads "0.50 (>= 0.5) missed". A goal whose
// path did not run as it names (not_ran says why: no match, counts unlike the oracle's) is missed
// whatever its figure.
int goal_line(const std::string& name, double figure, bool at_least, double target, const char* not_ran = nullptr)
{
    char shown[32];
    snprintf(shown, sizeof shown, "%.2f", figure);
    figure = strtod(shown, nullptr);
    bool met = !not_ran && (at_least ? figure >= target : figure <= target);
    if (not_ran)
        printf("scan bench %s: the path of the goal did not run as named: %s\n", name.c_str(), not_ran);
    printf("goal %s: %.2f (%s %g) %s\n", name.c_str(), figure, at_least ? ">=" : "<=", target, met ? "met" : "missed");
    return met ? 0 : 1;
}

// A goal on the median of several samples' ratios; a sample whose path did not run as named gave a
// negative ratio (run_set) and makes the goal missed.
int median_goal(const std::string& name, const std::vector<double>& ratios, double target)
{
    bool ran = std::all_of(ratios.begin(), ratios.end(), [](double r) { return r >= 0; });
    return goal_line(name, median(ratios), true, target, ran ? nullptr : "a sample's matches were none or unlike Hyperscan's");
}

[[maybe_unused]] void goal_skipped(const std::string& name, const char* why) { printf("goal %s: skipped (%s)\n", name.c_str(), why); }

// Occurrences of p in data, counting at most `limit` + 1.
size_t occurrences(const std::string& data, const std::string& p, size_t limit)
{
    size_t n = 0;
    for (size_t at = data.find(p); at != std::string::npos && n <= limit; at = data.find(p, at + 1))
        ++n;
    return n;
}

// Random literals of 6-12 bytes; one in 200 cut from the data where it occurs at most 4 times, so
// that a few matches are found.
std::vector<std::string> random_literals(std::mt19937& rng, size_t count, const std::string& data)
{
    std::vector<std::string> pats;
    while (pats.size() < count) {
        std::string p;
        if (rng() % 200 == 0) {
            p = data.substr(rng() % (data.size() - 16), 6 + rng() % 7);
            if (p.find_first_of("\r\n") == std::string::npos && p.front() != ' ' && p.back() != ' ' &&
                occurrences(data, p, 4) <= 4)
                pats.push_back(p);
            continue;
        }
        for (unsigned k = 0, len = 6 + rng() % 7; k < len; ++k) {
            char c = qvx_bench_alphabet[rng() % (sizeof qvx_bench_alphabet - 1)];
            p += c == ' ' && (k == 0 || k + 1 == len) ? 'a' : c; // no blank at either end
        }
        pats.push_back(p);
    }
    return pats;
}

// A random literal of letters and digits, lower case.
std::string held_out_literal(std::mt19937& rng, size_t len)
{
    static const char alnum[] = "abcdefghijklmnopqrstuvwxyz0123456789";
    std::string p;
    for (size_t k = 0; k < len; ++k)
        p += alnum[rng() % (sizeof alnum - 1)];
    return p;
}

// Real text: the plain-text files under /usr/share/doc in path order, each served as an HTTP response
// (status line, headers, body), up to `size` bytes; and the distinct words of their letters.
std::string doc_http_text(size_t size)
{
    std::vector<std::string> files;
    std::string cmd = "find /usr/share/doc -type f ! -name '*.gz' -size +0 2>/dev/null | LC_ALL=C sort";
    if (FILE* f = popen(cmd.c_str(), "r")) {
        char line[4096];
        while (fgets(line, sizeof line, f)) {
            std::string p = line;
            while (!p.empty() && p.back() == '\n')
                p.pop_back();
            files.push_back(p);
        }
        pclose(f);
    }
    std::string out;
    for (const std::string& path : files) {
        if (out.size() >= size)
            break;
        std::ifstream in(path, std::ios::binary);
        std::string body((std::istreambuf_iterator<char>(in)), {});
        if (body.empty() || body.find('\0') != std::string::npos)
            continue; // not text
        out += "HTTP/1.1 200 OK\r\nServer: nginx\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Length: " +
               std::to_string(body.size()) + "\r\nConnection: keep-alive\r\n\r\n" + body;
    }
    if (out.size() > size)
        out.resize(size);
    return out;
}

// `count` distinct words of the text (runs of letters, lower case) of at least `min_len` letters,
// drawn at random. The text's distinct words are found once for each length and kept: the sets draw
// from the same text many times.
std::vector<std::string> doc_words(std::mt19937& rng, const std::string& text, size_t min_len, size_t count)
{
    static std::map<std::tuple<const char*, size_t, size_t>, std::vector<std::string>> found;
    std::vector<std::string>& distinct = found[{text.data(), text.size(), min_len}];
    if (distinct.empty()) {
        std::unordered_set<std::string> seen;
        std::string w;
        for (size_t i = 0; i <= text.size(); ++i) {
            char c = i < text.size() ? text[i] : ' ';
            if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) {
                w += char(c | 0x20);
            } else {
                if (w.size() >= min_len && w.size() <= 64)
                    seen.insert(w);
                w.clear();
            }
        }
        distinct.assign(seen.begin(), seen.end());
        std::sort(distinct.begin(), distinct.end());
    }
    std::vector<std::string> words = distinct;
    std::shuffle(words.begin(), words.end(), rng);
    if (words.size() > count)
        words.resize(count);
    return words;
}

// The distinct words (runs of letters, lower case, sorted) of the manual pages: every page under
// /usr/share/man, compressed or not, with its request lines (those that begin with '.' or '\'') left out
// and its font, special-character, string and size escapes taken as blanks. *pages: the pages read.
std::vector<std::string> man_words(size_t* pages)
{
    *pages = 0;
    std::unordered_set<std::string> seen;
    FILE* list = popen("find /usr/share/man -type f 2>/dev/null | LC_ALL=C sort", "r");
    if (!list)
        return {};
    std::string text, w;
    char path[4096], buf[1 << 16];
    while (fgets(path, sizeof path, list)) {
        path[strcspn(path, "\n")] = 0;
        gzFile f = gzopen(path, "rb"); // reads a file that is not compressed as it is
        if (!f)
            continue;
        text.clear();
        for (int n; (n = gzread(f, buf, sizeof buf)) > 0;)
            text.append(buf, size_t(n));
        gzclose(f);
        ++*pages;
        for (size_t line = 0; line < text.size();) {
            size_t end = text.find('\n', line);
            if (end == std::string::npos)
                end = text.size();
            if (text[line] == '.' || text[line] == '\'')
                line = end; // a request
            for (size_t i = line; i <= end; ++i) {
                char c = i < end ? text[i] : ' ';
                if (c == '\\' && i + 1 < end) {
                    // An escape: its name and argument are not words of the page.
                    char e = text[i + 1];
                    size_t skip = 1;
                    if (e == 'f')
                        skip = i + 2 < end && text[i + 2] == '(' ? 4 : 2;
                    else if (e == '(')
                        skip = 3;
                    else if (e == '*')
                        skip = 2;
                    else if (e == 's')
                        skip = 2 + (i + 2 < end && (text[i + 2] == '+' || text[i + 2] == '-'));
                    i += std::min(skip, end - 1 - i);
                    c = ' ';
                }
                if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) {
                    w += char(c | 0x20);
                } else if (!w.empty()) {
                    seen.insert(w);
                    w.clear();
                }
            }
            line = end + 1;
        }
    }
    pclose(list);
    std::vector<std::string> words(seen.begin(), seen.end());
    std::sort(words.begin(), words.end());
    return words;
}

struct image {
    std::vector<uint64_t> mem;
    qvx_config_header* hdr = nullptr;
    qvx_accel_set* accel = nullptr; // the prefilters an install keeps beside the configuration
    const qvx_tag_patterns* tp = nullptr;
    std::vector<uint8_t> bytes;

    bool load(const char* qvc, const std::vector<std::string>& pats)
    {
        bytes = qvx_bench_image(qvc, pats);
        return !bytes.empty() && set_up();
    }

    // What the matcher needs before its first byte, as an install does it: the image decoded and
    // checked, the prefilter built.
    bool set_up()
    {
        qvx_accel_free(accel);
        accel = nullptr;
        hdr = nullptr;
        mem.assign((bytes.size() + 7) / 8, 0);
        std::memcpy(mem.data(), bytes.data(), bytes.size());
        if (qvx_read_filters(bytes.size(), mem.data()) || qvx_validate_filters(mem.data(), bytes.size(), nullptr))
            return false;
        hdr = reinterpret_cast<qvx_config_header*>(mem.data());
        tp = &hdr->filter_set.get<qvx_filter_set>()->tags[0];
        accel = qvx_accel_build(hdr);
        return tp->n_states.get() != 0;
    }
};

// Every (rule, end) pair of a block's match points: the rules of each state up to the last.
inline uint64_t count_rules(const qvx_tag_patterns* tp, const qvx_matchbox* box)
{
    const auto* rules = tp->rules.get<const qvx_pattern_rule>();
    uint64_t n = 0;
    for (uint32_t k = 0; k < box->count; ++k)
        for (uint32_t r = box->rules[k];; ++r) {
            ++n;
            if (rules[r].flags.get() & QVX_RULE_LAST)
                break;
        }
    return n;
}

// CPU seconds of one pass of the engine's matcher (plain: the walk without prefilter) over the data, in
// streams of `stream` bytes.
double engine_pass(const image& img, const std::string& data, bool plain, qvx_matchbox* box, uint64_t* matches,
                   size_t stream = STREAM)
{
    *matches = 0;
    qvx_ctx ctx{};
    ctx.cfg = img.hdr;
    ctx.scan = img.accel;
    double t0 = qvx_bench_cpu_seconds();
    for (size_t s = 0; s < data.size(); s += stream) {
        qvx_scan_mod mod{};
        size_t end = std::min(data.size(), s + stream);
        for (size_t at = s; at < end; at += CHUNK) {
            auto* p = reinterpret_cast<const uint8_t*>(data.data()) + at;
            uint32_t n = uint32_t(std::min(CHUNK, end - at));
            if (plain)
                box->count = qvx_tag_scan(img.tp, &mod.state, p, n, box->rules, box->dists);
            else
                qvx_match(&ctx, n, p, img.tp, &mod, box);
            *matches += count_rules(img.tp, box);
        }
    }
    return qvx_bench_cpu_seconds() - t0;
}


// One set: medians of ROUNDS interleaved rounds for each side; 0, or 1 when the counts differ, a
// step failed or a goal was missed (goal 0: none; with `ratio` the caller judges it, from several
// samples).
int run_set(const char* name, const char* qvc, const std::vector<std::string>& pats, const std::string& data,
            qvx_matchbox* box, double goal = 0.5, double plain_goal = 0, double* ratio_out = nullptr)
{
    if (!wanted(name))
        return 0;
    const std::string& arm = qvx_bench_one.arm;
#ifdef QVX_HAVE_HYPERSCAN
    if (arm == "hyperscan")
        return qvx_bench_hyperscan_arm(name, pats, data);
#endif
    image img;
    if (!img.load(qvc, pats)) {
        fprintf(stderr, "scan_bench: %s: the image was not built\n", name);
        return 1;
    }
    if (arm == "ours") {
        // One arm: the image decoded and its prefilter built (above), then the matcher's passes alone.
        uint64_t matches = 0;
        double cpu = 0;
        for (int r = 0; r < qvx_bench_one.rounds; ++r)
            cpu += engine_pass(img, data, false, box, &matches);
        qvx_accel_free(img.accel);
        return qvx_bench_one_arm_line(name, data.size(), cpu, matches);
    }
    const qvx_accel_tag* acc = qvx_accel_of(img.accel, img.tp);
    double best_eng, best_plain;
    uint64_t eng = 0, plain = 0;
#ifdef QVX_HAVE_HYPERSCAN
    qvx_bench_hyperscan hs;
    if (!hs.compile(pats))
        return 1;
    double best_hs;
    uint64_t hsm = 0;
#endif
    // Each round times the three side by side, in turned order every other round; a round's ratios
    // share the machine's load of those seconds, so the figures are medians of the rounds' ratios.
    std::vector<double> t_eng, t_plain, t_hs, r_hs, r_plain;
    for (int r = 0; r < ROUNDS; ++r) {
#ifdef QVX_HAVE_HYPERSCAN
        if (r % 2)
            t_hs.push_back(hs.pass(data, &hsm));
#endif
        t_eng.push_back(engine_pass(img, data, false, box, &eng));
        t_plain.push_back(engine_pass(img, data, true, box, &plain));
#ifdef QVX_HAVE_HYPERSCAN
        if (r % 2 == 0)
            t_hs.push_back(hs.pass(data, &hsm));
        r_hs.push_back(t_hs.back() / t_eng.back());
#endif
        r_plain.push_back(t_plain.back() / t_eng.back());
    }
    best_eng = median(t_eng);
    best_plain = median(t_plain);
#ifdef QVX_HAVE_HYPERSCAN
    best_hs = median(t_hs);
#endif
    double mb = double(data.size()) / 1e6;
    printf("scan bench %s: %zu literals, %.0f MB in %zu-byte chunks, %.4f matches per 8 KB: engine %.0f MB/s "
           "(plain walk %.0f MB/s)",
           name, pats.size(), mb, CHUNK, double(eng) * 8192 / double(data.size()), mb / best_eng, mb / best_plain);
    int rc = eng == plain ? 0 : 1;
#ifdef QVX_HAVE_HYPERSCAN
    double ratio = median(r_hs);
    char goal_text[32] = "no goal; ";
    if (goal > 0)
        snprintf(goal_text, sizeof goal_text, "goal >= %g; ", goal);
    printf(", hyperscan %.0f MB/s, ratio=%.2f (%smedian of %d interleaved rounds' ratios); matches engine=%llu "
           "hyperscan=%llu%s\n",
           mb / best_hs, ratio, goal_text, ROUNDS, (unsigned long long)eng, (unsigned long long)hsm,
           eng == hsm ? "" : " DIFFER");
    rc |= eng == hsm ? 0 : 1;
    const char* not_ran = eng != hsm || eng != plain ? "the engine's matches differ from Hyperscan's or the plain walk's"
                          : eng == 0                 ? "no match"
                                                     : nullptr;
    if (ratio_out)
        *ratio_out = not_ran ? -1 : ratio;
    else if (goal > 0)
        rc |= goal_line(std::string(name) + " vs Hyperscan", ratio, true, goal, not_ran);
#else
    if (goal > 0 && !ratio_out)
        goal_skipped(std::string(name) + " vs Hyperscan", "built without Hyperscan");
    printf("; hyperscan skipped: built without it; matches engine=%llu plain=%llu\n", (unsigned long long)eng,
           (unsigned long long)plain);
#endif
    if (plain_goal > 0)
        rc |= goal_line(std::string(name) + " vs the plain walk", median(r_plain), true, plain_goal,
                        eng == plain ? nullptr : "the engine's matches differ from the plain walk's");
    printf("scan bench %s: prefilter %llu bytes for %u keys (windows every %u bytes%s%s): %.1f bytes per literal "
           "(goal <= 64); transition table %llu bytes, %.0f per literal (automaton of %u states)\n",
           name, (unsigned long long)qvx_accel_tag_bytes(acc), qvx_accel_tag_keys(acc), qvx_accel_tag_stride(acc),
           qvx_accel_tag_whole_prefix(acc) ? ", whole prefixes" : "", qvx_accel_tag_shift_or(acc) ? ", shift-or" : "",
           double(qvx_accel_tag_bytes(acc)) / double(pats.size()), (unsigned long long)qvx_accel_tag_table_bytes(acc),
           double(qvx_accel_tag_table_bytes(acc)) / double(pats.size()), unsigned(img.tp->n_states.get()));
    rc |= goal_line(std::string(name) + " prefilter bytes per literal",
                    double(qvx_accel_tag_bytes(acc)) / double(pats.size()), false, 64);
    qvx_accel_free(img.accel);
    return rc;
}

// ---------------------------------------------------------------------------------------------------
// The engine per connection as the filters grow: a connection's state after a first chunk in which
// five filters ran, and new connections per second (state made, first chunk, state freed) at 10,
// 1,000 and 10,000 filters, medians of interleaved rounds.

int count_log(qvx_ctx*, int, int, uint32_t, uint32_t, int, const char*, uint32_t) { return 0; }

struct conn_image {
    std::vector<uint64_t> mem;
    qvx_config_header* hdr = nullptr;
    qvx_filter_set* fs = nullptr;
    qvx_accel_set* accel = nullptr;

    bool load(const char* qvc, const std::vector<std::string>& pats, uint32_t magic)
    {
        std::vector<uint8_t> bytes = qvx_bench_image(qvc, pats);
        if (bytes.empty())
            return false;
        mem.assign((bytes.size() + 7) / 8, 0);
        std::memcpy(mem.data(), bytes.data(), bytes.size());
        if (qvx_read_filters(bytes.size(), mem.data()) || qvx_validate_filters(mem.data(), bytes.size(), nullptr))
            return false;
        hdr = reinterpret_cast<qvx_config_header*>(mem.data());
        fs = hdr->filter_set.get<qvx_filter_set>();
        fs->magic = magic;
        accel = qvx_accel_build(hdr);
        return true;
    }
};

// One connection: its state made, the chunk through the engine, the bytes it holds, its state freed.
size_t one_connection(const conn_image& img, const std::string& chunk)
{
    qvx_identity id{};
    id.tags[0] = 1;
    constate* cs = qvx_constate_alloc(&id);
    qvx_ctx ctx{};
    ctx.fs = img.fs;
    ctx.cfg = img.hdr;
    ctx.scan = img.accel;
    ctx.cs = cs;
    ctx.stack = &cs->fwd;
    qvx_process(&ctx, reinterpret_cast<const uint8_t*>(chunk.data()), uint32_t(chunk.size()));
    qvx_docleanup(&ctx);
    size_t bytes = qvx_constate_bytes(cs);
    qvx_constate_free(cs);
    return bytes;
}

int run_state(const char* qvc, std::mt19937& rng, const std::string& data)
{
    const size_t counts[3] = {10, 1000, 10000};
    std::vector<std::string> all = random_literals(rng, 10000, data);
    // A first chunk of HTTP-like text in which the first five literals occur.
    std::string chunk = data.substr(0, 1200);
    for (int k = 0; k < 5; ++k)
        chunk.replace(100 + 200 * size_t(k), all[size_t(k)].size(), all[size_t(k)]);
    conn_image img[3];
    for (int i = 0; i < 3; ++i)
        if (!img[i].load(qvc, std::vector<std::string>(all.begin(), all.begin() + long(counts[i])), 7001 + uint32_t(i))) {
            fprintf(stderr, "scan_bench: state: the image of %zu filters was not built\n", counts[i]);
            return 1;
        }
    qvx_services g = qvx_services_g;
    qvx_services_g = {};
    qvx_services_g.log_action = count_log;
    size_t bytes[3];
    std::vector<double> rate[3];
    constexpr int CONNS = 2000;
    for (int r = 0; r < 7; ++r)
        for (int i = 0; i < 3; ++i) {
            double t0 = qvx_bench_cpu_seconds();
            for (int c = 0; c < CONNS; ++c)
                bytes[i] = one_connection(img[i], chunk);
            rate[i].push_back(CONNS / (qvx_bench_cpu_seconds() - t0));
        }
    qvx_services_g = g;
    for (auto& im : img)
        qvx_accel_free(im.accel);
    for (int i = 0; i < 3; ++i)
        printf("engine state per connection at %zu filters, five of them run: %zu bytes; %.0f new connections/s "
               "(first chunk of %zu bytes)\n",
               counts[i], bytes[i], median(rate[i]), chunk.size());
    double ratio = median(rate[2]) / median(rate[0]);
    printf("engine per connection: %zu bytes at 10,000 filters (goal <= 4096); new connections at 10,000 filters "
           "%.2f of the rate at 10 (goal >= 0.5; medians of 7 interleaved rounds)\n",
           bytes[2], ratio);
    return goal_line("engine state per connection at 10,000 filters, bytes", double(bytes[2]), false, 4096) |
           goal_line("new connections at 10,000 filters vs 10", ratio, true, 0.5);
}

void put16(std::string& s, uint16_t v) { s.append({char(v >> 8), char(v)}); }
void put32(std::string& s, uint32_t v) { s.append({char(v >> 24), char(v >> 16), char(v >> 8), char(v)}); }
template <typename T> void put_le(std::ofstream& o, T v) { o.write(reinterpret_cast<const char*>(&v), sizeof v); }

// A capture of the data as TCP flows to port 80, one flow per 64 KB, 1,448 bytes per segment.
bool write_capture(const std::string& path, const std::string& data)
{
    std::ofstream o(path, std::ios::binary);
    put_le<uint32_t>(o, 0xa1b2c3d4);
    put_le<uint16_t>(o, 2);
    put_le<uint16_t>(o, 4);
    put_le<uint32_t>(o, 0);
    put_le<uint32_t>(o, 0);
    put_le<uint32_t>(o, 65535);
    put_le<uint32_t>(o, 1); // Ethernet
    uint32_t ts = 1700000000;
    for (size_t s = 0, flow = 0; s < data.size(); s += STREAM, ++flow) {
        size_t end = std::min(data.size(), s + STREAM);
        uint32_t seq = 1000;
        for (size_t at = s; at < end; at += CHUNK) {
            size_t n = std::min(CHUNK, end - at);
            std::string f(12, '\0');
            f[0] = 2;
            f[6] = 2;
            f[11] = 1;
            put16(f, 0x0800);
            std::string ip;
            ip += char(0x45);
            ip += char(0);
            put16(ip, uint16_t(40 + n));
            put16(ip, 0);
            put16(ip, 0x4000);
            ip += char(64);
            ip += char(6);
            put16(ip, 0);
            put32(ip, 0xC6120001);
            put32(ip, 0xC6120002);
            uint32_t sum = 0;
            for (size_t k = 0; k < 20; k += 2)
                sum += uint32_t(uint8_t(ip[k]) << 8 | uint8_t(ip[k + 1]));
            while (sum >> 16)
                sum = (sum & 0xFFFF) + (sum >> 16);
            ip[10] = char(~sum >> 8);
            ip[11] = char(~sum);
            std::string tcp;
            put16(tcp, uint16_t(20000 + flow));
            put16(tcp, 80);
            put32(tcp, seq);
            put32(tcp, 1);
            tcp += char(0x50);
            tcp += char(0x18); // PSH ACK
            put16(tcp, 65535);
            put16(tcp, 0);
            put16(tcp, 0);
            std::string frame = f + ip + tcp + data.substr(at, n);
            put_le<uint32_t>(o, ts);
            put_le<uint32_t>(o, uint32_t(at % 1000000));
            put_le<uint32_t>(o, uint32_t(frame.size()));
            put_le<uint32_t>(o, uint32_t(frame.size()));
            o.write(frame.data(), std::streamsize(frame.size()));
            seq += uint32_t(n);
        }
    }
    return bool(o);
}

// Runs a program without a shell (whose own start-up would count as the program's), its output and
// errors into the file `out` (thrown away when empty); its exit status, or -1.
int run_quiet(const std::vector<std::string>& args, const std::string& out = "")
{
    std::vector<char*> argv;
    for (const std::string& a : args)
        argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 1, out.empty() ? "/dev/null" : out.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                     0600);
    posix_spawn_file_actions_adddup2(&fa, 1, 2);
    pid_t pid;
    int rc = posix_spawn(&pid, argv[0], &fa, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    if (rc)
        return -1;
    int st = 0;
    if (waitpid(pid, &st, 0) != pid)
        return -1;
    return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
}

double children_cpu_seconds()
{
    rusage ru{};
    getrusage(RUSAGE_CHILDREN, &ru);
    return double(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) + double(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
}

// What a qvx_replay run printed: its records per filter (the bench images number filter i 1000 + i),
// records of other filters, and its chunk lines and those whose result was not 0.
struct replay_output {
    std::vector<uint64_t> per_filter;
    uint64_t records = 0, other_records = 0, chunks = 0, failed_chunks = 0;
};

bool read_replay_output(const std::string& path, size_t n_filters, replay_output* o)
{
    *o = replay_output{};
    o->per_filter.assign(n_filters, 0);
    FILE* f = fopen(path.c_str(), "r");
    if (!f)
        return false;
    char line[1024];
    while (fgets(line, sizeof line, f)) {
        if (!strncmp(line, "record ", 7)) {
            const char* p = strstr(line, " filter=");
            unsigned long id = p ? strtoul(p + 8, nullptr, 10) : 0;
            if (id >= 1000 && id - 1000 < n_filters) {
                ++o->per_filter[id - 1000];
                ++o->records;
            } else {
                ++o->other_records;
            }
        } else if (!strncmp(line, "chunk ", 6)) {
            ++o->chunks;
            o->failed_chunks += strstr(line, " result=0\n") == nullptr;
        }
    }
    fclose(f);
    return true;
}

// The replay parts' files removed, or with SCAN_BENCH_KEEP set kept for timing the same commands from
// outside (the image b.bin, the stream files streamN.raw).
void remove_dir(const std::string& dir)
{
    if (getenv("SCAN_BENCH_KEEP")) {
        printf("scan bench replay: files kept in %s\n", dir.c_str());
        return;
    }
    std::string rm = "rm -rf " + dir;
    if (system(rm.c_str())) {
    }
}

// One goal of qvx_replay as a user runs it: --detect-only --ctype 1 --split 1448 IMAGE --stream FILE,
// the file given once, three and six times (a flow each time) in separate runs, each run's CPU time
// taken. The line fitted through the three (least squares) gives the time of one pass over the file,
// the stream path with start-up and install taken out (its slope), and the start-up and install (where
// it meets zero passes); against a baseline pass in the same process over the same bytes as one
// stream, timed REPLAY_BASE times a round. Each round checks that the path of the goal ran: every
// chunk's result 0, records greater than 0, each filter's count equal to the oracle's (Hyperscan's
// streaming mode over the same stream and chunks), the runs over the file many times giving as many
// records and chunks a pass; and start-up must be a small share of the longest run. A round that
// fails a check makes the goal "missed", whatever its figure.
constexpr int REPLAY_RUNS[] = {1, 3, 6}, REPLAY_BASE = 5;
// The share of the longest run that start-up and install may take for the slope to measure the
// stream path.
constexpr double REPLAY_MAX_STARTUP = 0.25;

struct replay_case {
    std::string name;                  // of the goal's data, for the lines
    const std::string* data;
    const std::vector<uint64_t>* oracle; // each filter's matches by Hyperscan over the data
    std::function<double()> baseline;  // CPU seconds of one baseline pass over the data
    const char* baseline_name;
    std::string goal;
    double target;
};

// The least-squares line through (x[k], y[k]): its slope and its value at 0.
void fit_line(const double* x, const double* y, size_t n, double* slope, double* at_zero)
{
    double sx = 0, sy = 0, sxx = 0, sxy = 0;
    for (size_t k = 0; k < n; ++k) {
        sx += x[k];
        sy += y[k];
        sxx += x[k] * x[k];
        sxy += x[k] * y[k];
    }
    *slope = (n * sxy - sx * sy) / (n * sxx - sx * sx);
    *at_zero = (sy - *slope * sx) / n;
}

int replay_goal(const char* replay, const std::string& img, const std::string& dir, const replay_case& c)
{
    static int serial;
    constexpr size_t N_RUNS = sizeof REPLAY_RUNS / sizeof REPLAY_RUNS[0];
    const std::string file = dir + "/stream" + std::to_string(serial++) + ".raw";
    if (!(std::ofstream(file, std::ios::binary) << *c.data)) {
        fprintf(stderr, "scan_bench: replay %s: the stream file was not written\n", c.name.c_str());
        return 1;
    }
    const std::vector<std::string> once{replay, "--detect-only", "--ctype", "1", "--split", "1448", img, "--stream", file};
    std::vector<std::string> runs[N_RUNS];
    for (size_t k = 0; k < N_RUNS; ++k) {
        runs[k] = once;
        runs[k].insert(runs[k].end(), REPLAY_RUNS[k] - 1, file);
    }
    const std::string out = dir + "/run.out";
    const size_t n_filters = c.oracle->size();
    uint64_t oracle_total = 0;
    for (uint64_t n : *c.oracle)
        oracle_total += n;
    printf("scan bench replay %s: runs %s --detect-only --ctype 1 --split 1448 %s --stream %s (%.0f MB), with the "
           "file once, %d and %d times\n",
           c.name.c_str(), replay, img.c_str(), file.c_str(), double(c.data->size()) / 1e6, REPLAY_RUNS[1],
           REPLAY_RUNS[2]);
    std::vector<double> t_run[N_RUNS], t_pass, t_startup, t_base, ratios;
    std::string fault;
    uint64_t records = 0;
    for (int r = 0; r < ROUNDS && fault.empty(); ++r) {
        double base = 0;
        auto baseline = [&] {
            for (int k = 0; k < REPLAY_BASE; ++k)
                base += c.baseline();
        };
        if (r % 2)
            baseline();
        double t[N_RUNS], x[N_RUNS];
        char why[256] = "";
        // The runs in an order that turns each round, so that none is always first after the baseline.
        for (size_t j = 0; j < N_RUNS && !*why; ++j) {
            const size_t k = (j + size_t(r)) % N_RUNS;
            const uint64_t passes = uint64_t(REPLAY_RUNS[k]);
            double t0 = children_cpu_seconds();
            int rc = run_quiet(runs[k], out);
            t[k] = children_cpu_seconds() - t0;
            x[k] = double(passes);
            replay_output o;
            if (rc)
                snprintf(why, sizeof why, "qvx_replay with the file %llu times exited %d", (unsigned long long)passes, rc);
            else if (!read_replay_output(out, n_filters, &o))
                snprintf(why, sizeof why, "its output could not be read");
            else if (o.chunks != passes || o.failed_chunks)
                snprintf(why, sizeof why, "%llu chunk lines, %llu not accepted, with the file %llu times (want as many "
                         "as the passes, all 0)",
                         (unsigned long long)o.chunks, (unsigned long long)o.failed_chunks, (unsigned long long)passes);
            else if (o.records == 0)
                snprintf(why, sizeof why, "no record");
            else if (o.other_records || o.records % passes)
                snprintf(why, sizeof why, "%llu records (%llu of other filters) over the file %llu times",
                         (unsigned long long)o.records, (unsigned long long)o.other_records, (unsigned long long)passes);
            else {
                std::vector<uint64_t> per_pass = o.per_filter;
                for (uint64_t& n : per_pass)
                    n /= passes;
                size_t differ = 0;
                for (size_t i = 0; i < n_filters; ++i)
                    differ += per_pass[i] != (*c.oracle)[i] || o.per_filter[i] % passes;
                if (differ)
                    snprintf(why, sizeof why, "%llu records a pass where Hyperscan has %llu matches; %zu filters' "
                             "counts differ",
                             (unsigned long long)(o.records / passes), (unsigned long long)oracle_total, differ);
                records = o.records / passes;
            }
        }
        if (r % 2 == 0)
            baseline();
        if (*why) {
            fault = why;
            break;
        }
        double pass, startup;
        fit_line(x, t, N_RUNS, &pass, &startup);
        for (size_t k = 0; k < N_RUNS; ++k)
            t_run[k].push_back(t[k]);
        t_pass.push_back(pass);
        t_startup.push_back(startup);
        t_base.push_back(base / REPLAY_BASE);
        ratios.push_back(pass > 0 ? base / REPLAY_BASE / pass : 0);
    }
    if (!fault.empty()) {
        printf("scan bench replay %s: the path of the goal did not run as named: %s\n", c.name.c_str(), fault.c_str());
        return goal_line(c.goal, 0, true, c.target);
    }
    const double mb = double(c.data->size()) / 1e6;
    const double startup = std::max(0.0, median(t_startup)), longest = median(t_run[N_RUNS - 1]);
    const double share = startup / longest;
    const double ratio = median(ratios);
    printf("scan bench replay %s: CPU time once %.3f s, %d times %.3f s, %d times %.3f s: %.0f MB/s a pass without "
           "start-up and install (the fitted line's slope), start-up and install %.3f s (%.0f%% of the run over the "
           "data %d times); %s %.0f MB/s; ratio %.2f (goal >= %g; medians of %d interleaved rounds); %llu records a "
           "pass, each of %zu filters' counts equal to Hyperscan's\n",
           c.name.c_str(), median(t_run[0]), REPLAY_RUNS[1], median(t_run[1]), REPLAY_RUNS[2], longest,
           mb / median(t_pass), startup, 100 * share, REPLAY_RUNS[N_RUNS - 1], c.baseline_name, mb / median(t_base),
           ratio, c.target, ROUNDS, (unsigned long long)records, n_filters);
    if (share > REPLAY_MAX_STARTUP) {
        printf("scan bench replay %s: start-up is more than %.0f%% of the longest run: the slope does not measure "
               "the stream path (SCAN_BENCH_REPLAY_MB sets a larger file)\n",
               c.name.c_str(), 100 * REPLAY_MAX_STARTUP);
        return goal_line(c.goal, 0, true, c.target);
    }
    return goal_line(c.goal, ratio, true, c.target);
}

// The size of the replay parts' stream files: SCAN_BENCH_REPLAY_MB, or 128 MB, at which start-up and
// install stay a small share of the runs over the file six times.
size_t replay_bytes()
{
    const char* mb = getenv("SCAN_BENCH_REPLAY_MB");
    return mb && atoi(mb) > 0 ? size_t(atoi(mb)) << 20 : size_t(128) << 20;
}

// The literals planted in random case about once per 8 KB.
std::string planted(std::string data, const std::vector<std::string>& pats, std::mt19937& rng)
{
    for (size_t k = 0, n = data.size() / 8192; k < n; ++k) {
        std::string p = pats[rng() % pats.size()];
        for (char& ch : p)
            if (rng() % 2 && ch >= 'a' && ch <= 'z')
                ch = char(ch - 32);
        data.replace(rng() % (data.size() - p.size()), p.size(), p);
    }
    return data;
}

// The whole qvx_replay program (start-up, install, input reading, flows, rule runs) over a capture of
// the first 16 MB, and as a user runs it with --stream (replay_goal) against the matcher alone on the
// same bytes: the sparse set over its HTTP-like data and over random binary bytes, its literals planted
// in both about once per 8 KB. 1 when qvx_replay failed or a goal was missed.
int run_replay(const char* qvc, const char* replay, const std::vector<std::string>& pats, const std::string& data,
               qvx_matchbox* box, std::mt19937& rng)
{
#ifndef QVX_HAVE_HYPERSCAN
    (void)qvc, (void)replay, (void)pats, (void)data, (void)box, (void)rng;
    goal_skipped("qvx_replay --stream vs the matcher alone", "built without Hyperscan, whose counts judge the records");
    return 0;
#else
    char dir[] = "/tmp/scan_bench_XXXXXX";
    if (!mkdtemp(dir))
        return 1;
    std::string img = std::string(dir) + "/b.bin", cap = std::string(dir) + "/b.pcap";
    std::vector<uint8_t> bytes = qvx_bench_image(qvc, pats);
    std::ofstream(img, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
    const size_t size = replay_bytes();
    const std::string text = planted(size <= data.size() ? data.substr(0, size) : qvx_bench_http_data(rng, size), pats, rng);
    std::string binary(size, '\0');
    for (char& ch : binary)
        ch = char(rng());
    binary = planted(binary, pats, rng);
    int rc = 0;
    image matcher;
    qvx_bench_hyperscan hs;
    const std::string head = text.substr(0, std::min(text.size(), size_t(16) << 20));
    if (bytes.empty() || !write_capture(cap, head) || !matcher.load(qvc, pats) || !hs.compile(pats)) {
        fprintf(stderr, "scan_bench: replay: no image, capture or Hyperscan database\n");
        rc = 1;
    }
    if (rc == 0) {
        // The capture: flows to port 80, the image's type found by the port as on live traffic.
        std::vector<double> t_cap;
        replay_output o;
        const std::string out = std::string(dir) + "/cap.out";
        for (int r = 0; r < ROUNDS && rc == 0; ++r) {
            double t0 = children_cpu_seconds();
            rc |= run_quiet({replay, "--detect-only", img, cap}, out);
            t_cap.push_back(children_cpu_seconds() - t0);
        }
        std::vector<uint64_t> want = hs.counts(head, pats.size());
        uint64_t total = 0;
        for (uint64_t n : want)
            total += n;
        if (rc == 0 && read_replay_output(out, pats.size(), &o))
            printf("scan bench replay: qvx_replay over a %.0f MB capture (%zu literals, sparse): %.0f MB/s with its "
                   "start-up and install; %llu records (Hyperscan %llu matches%s)\n",
                   double(head.size()) / 1e6, pats.size(), double(head.size()) / 1e6 / median(t_cap),
                   (unsigned long long)o.records, (unsigned long long)total,
                   o.per_filter == want ? ", each filter's count equal" : "; counts DIFFER");
        else
            printf("scan bench replay: qvx_replay over the capture failed (%d)\n", rc);
    }
    int missed = 0;
    const struct {
        const char* name;
        const std::string& bytes;
    } inputs[] = {{"HTTP-like text", text}, {"binary", binary}};
    for (size_t in = 0; in < 2 && rc == 0; ++in) {
        const std::string& d = inputs[in].bytes;
        const std::vector<uint64_t> oracle = hs.counts(d, pats.size(), d.size());
        replay_case c{inputs[in].name,
                      &d,
                      &oracle,
                      [&] {
                          uint64_t m = 0;
                          return engine_pass(matcher, d, false, box, &m, d.size());
                      },
                      "the matcher alone",
                      std::string("qvx_replay --stream --ctype 1 --split 1448 vs the matcher alone, start-up removed, ") +
                          inputs[in].name,
                      0.6};
        missed |= replay_goal(replay, img, dir, c);
    }
    qvx_accel_free(matcher.accel);
    remove_dir(dir);
    return rc || missed ? 1 : 0;
#endif
}

// Rules of the kinds an IPS set holds, for the whole engine through qvx_replay: words, HTTP header
// names before a word, words after leading character classes, and hex pipes (line ends, NULs, binary
// runs). Each has its pattern text for qvc, Hyperscan's expression, and a way to make a matching piece.
struct mixed_rule {
    std::string classes; // the class letters before the fixed bytes
    std::string fixed;
    std::string text, expr;
};

// The bytes of a class (the engine's classes: letters; digits; blank, tab, CR and LF; other printable
// ASCII; the rest), as an expression and a test.
bool in_class(char cls, unsigned char b)
{
    bool alpha = (b >= 'a' && b <= 'z') || (b >= 'A' && b <= 'Z'), digit = b >= '0' && b <= '9';
    bool space = b == ' ' || b == '\t' || b == '\r' || b == '\n';
    bool punct = b > ' ' && b < 127 && !alpha && !digit;
    switch (cls) {
    case 'a': return alpha;
    case 'd': return digit;
    case 'w': return alpha || digit;
    case 's': return space;
    case 'p': return punct;
    case 'D': return !digit;
    default: return false;
    }
}

std::string class_expr(char cls)
{
    std::string e = "[";
    char b[8];
    for (unsigned v = 0; v < 256; ++v)
        if (in_class(cls, uint8_t(v))) {
            snprintf(b, sizeof b, "\\x%02x", v);
            e += b;
        }
    return e + "]";
}

mixed_rule make_mixed(std::string classes, const std::string& fixed)
{
    mixed_rule r{std::move(classes), fixed, "", ""};
    char b[8];
    for (char cls : r.classes) {
        r.text += std::string("\\") + cls;
        r.expr += class_expr(cls);
    }
    static const char plain[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789 /:.-_=;,?";
    bool in_pipe = false;
    for (unsigned char ch : fixed) {
        bool as_is = ch && strchr(plain, ch);
        if (as_is == in_pipe) { // a pipe opens or closes
            r.text += '|';
            in_pipe = !in_pipe;
        }
        if (as_is) {
            r.text += char(ch);
        } else {
            snprintf(b, sizeof b, "%s%02x", r.text.back() == '|' ? "" : " ", ch);
            r.text += b;
        }
        snprintf(b, sizeof b, "\\x%02x", ch);
        r.expr += b;
    }
    if (in_pipe)
        r.text += '|';
    return r;
}

std::vector<mixed_rule> mixed_rules(std::mt19937& rng)
{
    static const char* const headers[] = {"Host: ", "User-Agent: ", "Cookie: ", "Referer: ", "GET /", "POST /",
                                          "Accept: ", "Set-Cookie: ", "Content-Type: ", "Authorization: Basic "};
    static const char classes[] = "adwspD";
    std::vector<mixed_rule> rules;
    std::unordered_set<std::string> seen;
    auto add = [&](mixed_rule r) {
        if (seen.insert(r.text).second)
            rules.push_back(std::move(r));
    };
    while (rules.size() < 200)
        add(make_mixed("", held_out_literal(rng, 5 + rng() % 8)));
    while (rules.size() < 260)
        add(make_mixed("", headers[rng() % 10] + held_out_literal(rng, 4 + rng() % 5)));
    while (rules.size() < 360) {
        std::string cls;
        for (unsigned k = 0, n = 1 + rng() % 3; k < n; ++k)
            cls += classes[rng() % 6];
        add(make_mixed(cls, held_out_literal(rng, 4 + rng() % 6)));
    }
    while (rules.size() < 460) {
        // Hex pipes: a line end before a header-like word, a NUL or a binary run inside a word.
        std::string w = held_out_literal(rng, 4 + rng() % 5), f;
        switch (rng() % 3) {
        case 0: f = "\r\nX-" + w + ":"; break;
        case 1: f = w.substr(0, 2) + std::string(1, '\0') + w.substr(2); break;
        default:
            for (unsigned k = 0, n = 3 + rng() % 4; k < n; ++k)
                f += char(0x80 + rng() % 128);
            f += w;
        }
        add(make_mixed("", f));
    }
    while (rules.size() < 500) {
        std::string cls(1, classes[rng() % 6]);
        add(make_mixed(cls, "\r\n" + held_out_literal(rng, 4 + rng() % 4) + "="));
    }
    return rules;
}

// A piece that matches the rule: a byte of each class, then the fixed bytes in random case.
std::string instance(const mixed_rule& r, std::mt19937& rng)
{
    std::string out;
    for (char cls : r.classes) {
        unsigned char b;
        do
            b = uint8_t(rng());
        while (!in_class(cls, b));
        out += char(b);
    }
    for (char ch : r.fixed)
        out += rng() % 2 && ch >= 'a' && ch <= 'z' ? char(ch - 32) : ch;
    return out;
}

// The whole engine through qvx_replay against Hyperscan on held-out HTTP-like streams (another seed
// than the sets' data) with 500 rules of words, header names, leading classes and hex pipes, a
// matching piece of one of them planted about once per 8 KB.
int run_replay_held_out(const char* qvc, const char* replay)
{
#ifndef QVX_HAVE_HYPERSCAN
    (void)qvc, (void)replay;
    goal_skipped("the whole engine through qvx_replay vs Hyperscan", "built without Hyperscan");
    return 0;
#else
    std::mt19937 rng(4343);
    const std::vector<mixed_rule> rules = mixed_rules(rng);
    std::vector<std::string> texts, exprs;
    for (const mixed_rule& r : rules) {
        texts.push_back(r.text);
        exprs.push_back(r.expr);
    }
    const size_t size = replay_bytes();
    std::string data = qvx_bench_http_data(rng, size);
    for (size_t k = 0, n = data.size() / 8192; k < n; ++k) {
        std::string p = instance(rules[rng() % rules.size()], rng);
        data.replace(rng() % (data.size() - p.size()), p.size(), p);
    }
    char dir[] = "/tmp/scan_bench_XXXXXX";
    if (!mkdtemp(dir))
        return 1;
    const std::string img = std::string(dir) + "/b.bin";
    std::vector<uint8_t> bytes = qvx_bench_image(qvc, texts);
    if (getenv("SCAN_BENCH_KEEP")) {
        // The patterns as qvc reads them and as Hyperscan's expressions, one a line.
        std::ofstream list(std::string(dir) + "/rules.txt"), ex(std::string(dir) + "/exprs.txt");
        for (size_t i = 0; i < texts.size(); ++i) {
            list << texts[i] << '\n';
            ex << exprs[i] << '\n';
        }
    }
    std::ofstream(img, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
    qvx_bench_hyperscan hs;
    int rc = 0;
    if (bytes.empty() || !hs.compile_exprs(exprs)) {
        fprintf(stderr, "scan_bench: replay held-out: no image or Hyperscan database\n");
        rc = 1;
    } else {
        const std::vector<uint64_t> oracle = hs.counts(data, rules.size(), data.size());
        replay_case c{"held-out HTTP-like stream, 500 rules with classes and hex pipes",
                      &data,
                      &oracle,
                      [&] {
                          uint64_t m = 0;
                          return hs.pass(data, &m, data.size());
                      },
                      "Hyperscan",
                      "the whole engine through qvx_replay --stream --ctype 1 --split 1448 vs Hyperscan, held-out "
                      "streams, rules with classes and hex pipes",
                      0.5};
        rc = replay_goal(replay, img, dir, c);
    }
    remove_dir(dir);
    return rc;
#endif
}

} // namespace

int main(int argc, char** argv)
{
    const char* usage = "usage: scan_bench [--list | --case NAME [--arm ours|hyperscan] [--rounds N]]\n";
    for (int i = 1; i < argc; ++i) {
        const bool has_value = i + 1 < argc;
        if (!strcmp(argv[i], "--list")) {
            // The cases, one a line: name, rounds of one arm for timing from outside, the goal's target, goal.
            for (const bench_case& c : CASES)
                printf("%s\t%d\t%g\t%s\n", c.name, c.rounds, c.target, c.goal);
            return 0;
        } else if (!strcmp(argv[i], "--case") && has_value) {
            qvx_bench_one.name = argv[++i];
        } else if (!strcmp(argv[i], "--arm") && has_value) {
            qvx_bench_one.arm = argv[++i];
        } else if (!strcmp(argv[i], "--rounds") && has_value) {
            char* end = nullptr;
            const long n = strtol(argv[++i], &end, 10);
            if (*end || n < 1 || n > 100000) {
                fprintf(stderr, "scan_bench: --rounds takes a number from 1 to 100000, not %s\n", argv[i]);
                return 2;
            }
            qvx_bench_one.rounds = int(n);
        } else {
            fprintf(stderr, "%s", usage);
            return 2;
        }
    }
    const std::string& one = qvx_bench_one.name;
    if (!one.empty() && std::none_of(std::begin(CASES), std::end(CASES), [&](const bench_case& c) { return one == c.name; })) {
        fprintf(stderr, "scan_bench: no case named \"%s\" (scan_bench --list names them)\n", one.c_str());
        return 2;
    }
    const std::string& arm = qvx_bench_one.arm;
    if (!arm.empty() && (one.empty() || (arm != "ours" && arm != "hyperscan"))) {
        fprintf(stderr, "%s", usage);
        return 2;
    }
#ifndef QVX_HAVE_HYPERSCAN
    if (arm == "hyperscan") {
        fprintf(stderr, "scan_bench: built without Hyperscan\n");
        return 2;
    }
#endif
    // The shift-or search off, to compare the searches in one build.
    if (getenv("SCAN_BENCH_NO_SHIFT_OR"))
        qvx_accel_shift_or(false);
    const char* qvc = getenv("QVC_PROGRAM");
    const char* replay = getenv("QVX_REPLAY_PROGRAM");
#ifdef QVC_PROGRAM_PATH
    if (!qvc)
        qvc = QVC_PROGRAM_PATH;
#endif
#ifdef QVX_REPLAY_PATH
    if (!replay)
        replay = QVX_REPLAY_PATH;
#endif
    if (!qvc) {
        printf("scan bench skipped: no qvc program\n");
        return 0;
    }
    if (gf_common_init()) {
        fprintf(stderr, "scan_bench: the module did not come up\n");
        return 1;
    }
    qvx_cfg_set_allocator({malloc, free});
    auto* box = static_cast<qvx_matchbox*>(malloc(sizeof(qvx_matchbox)));
    std::mt19937 rng(12345);
    int rc = 0;
    {
        std::string data = qvx_bench_http_data(rng, 8 << 20);
        rc |= run_set("dense", qvc, qvx_bench_dense_literals(rng, data, 1000), data, box);
    }
    std::string sparse = qvx_bench_http_data(rng, 32 << 20);
    std::vector<std::string> pats = random_literals(rng, 1000, sparse);
    rc |= run_set("sparse", qvc, pats, sparse, box);
    rc |= run_set("10k", qvc, random_literals(rng, 10000, sparse), sparse, box);
    {
        // Real text: the matcher alone against Hyperscan on documentation served over HTTP.
        bool any = false;
        for (const char* set : {"words9 1k", "words9 10k", "one 255-byte literal among 1,000 words",
                                "words 1k sample 1", "words 1k sample 2", "words 1k sample 3",
                                "held-out words 1k sample 1", "held-out words 1k sample 2",
                                "held-out words 1k sample 3", "held-out words of 2-3 letters", "man-page words 1k sample 1",
                                "man-page words 1k sample 2", "man-page words 1k sample 3", "held-out 20k literals of 8-16 bytes", "sparse random literals",
                                "words9 10k crafted"})
            any = any || wanted(set);
        const char* words_file = getenv("SCAN_BENCH_WORDS");
        const std::string words_name = std::string("words of ") + (words_file ? words_file : "");
        any = any || (words_file && wanted(words_name.c_str()));
        // The first 32 MB are scanned; the documents after them (8 MB more) give the held-out words.
        std::string text = any ? doc_http_text(40 << 20) : std::string();
        std::string other;
        if (text.size() > (32u << 20)) {
            other = text.substr(32u << 20);
            text.resize(32u << 20);
        }
        if (!any) {
        } else if (text.size() < (1 << 20)) {
            printf("scan bench real text skipped: too little text under /usr/share/doc\n");
        } else {
            rc |= run_set("words9 1k", qvc, doc_words(rng, text, 9, 1000), text, box);
            rc |= run_set("words9 10k", qvc, doc_words(rng, text, 9, 10000), text, box);
            {
                // One literal of the longest length a pattern may have among 999 words of 9+ letters,
                // planted a few times.
                std::vector<std::string> pats = doc_words(rng, text, 9, 999);
                std::string longest = held_out_literal(rng, 255);
                pats.push_back(longest);
                std::string planted = text;
                for (int k = 0; k < 16; ++k)
                    planted.replace(rng() % (planted.size() - 256), longest.size(), longest);
                rc |= run_set("one 255-byte literal among 1,000 words", qvc, pats, planted, box);
            }
            {
                // Real words of any length: the figure varies with the sample (a word of one or two
                // letters, many of four), so the goal holds the median of several.
                std::vector<double> ratios;
                for (int k = 0; k < 3; ++k) {
                    double r = 0;
                    std::string name = "words 1k sample " + std::to_string(k + 1);
                    rc |= run_set(name.c_str(), qvc, doc_words(rng, text, 1, 1000), text, box, 0.6, 0, &r);
                    ratios.push_back(r);
                }
#ifdef QVX_HAVE_HYPERSCAN
                if (qvx_bench_one.name.empty() && wanted("words 1k sample"))
                    rc |= median_goal("1,000 words of any length vs Hyperscan (median of 3 samples)", ratios,
                                    0.6);
#else
                goal_skipped("1,000 words of any length vs Hyperscan", "built without Hyperscan");
#endif
            }
            if (words_file) {
                // Words of one's own (one per line), over the same text; no goal.
                std::ifstream in(words_file);
                std::vector<std::string> words;
                for (std::string w; std::getline(in, w);)
                    if (!w.empty())
                        words.push_back(w);
                if (!words.empty())
                    rc |= run_set(words_name.c_str(), qvc, words, text, box, 0);
            }
            if (other.size() >= (1u << 20)) {
                // Held-out: words of any length from other documents than those scanned, so that the
                // set is not cut from the text it runs over; three samples, the median judged.
                std::mt19937 held(2024); // its own draws: the other sets keep their samples
                std::vector<double> ratios;
                std::vector<std::string> short_words; // of two or three letters, from all three samples
                for (int k = 0; k < 3; ++k) {
                    double r = 0;
                    std::string name = "held-out words 1k sample " + std::to_string(k + 1);
                    std::vector<std::string> words = doc_words(held, other, 1, 1000);
                    for (const std::string& w : words)
                        if (w.size() >= 2 && w.size() <= 3 &&
                            std::find(short_words.begin(), short_words.end(), w) == short_words.end())
                            short_words.push_back(w);
                    rc |= run_set(name.c_str(), qvc, words, text, box, 0.6, 0, &r);
                    ratios.push_back(r);
                }
                // Their words of two or three letters alone: a match every few bytes, found by the
                // short strings' tables.
                rc |= run_set("held-out words of 2-3 letters", qvc, short_words, text, box, 0);
#ifdef QVX_HAVE_HYPERSCAN
                if (qvx_bench_one.name.empty() && wanted("held-out words 1k sample"))
                    rc |= median_goal("1,000 held-out words of any length vs Hyperscan (median of 3 samples)",
                                    ratios, 0.6);
#else
                goal_skipped("1,000 held-out words of any length vs Hyperscan", "built without Hyperscan");
#endif
            } else {
                goal_skipped("1,000 held-out words of any length vs Hyperscan", "too little text under /usr/share/doc");
            }
            if (wanted_samples("man-page words 1k sample")) {
                // Held-out: words of any length from the manual pages (another text than the one
                // scanned, of many languages); three samples of fixed draws, the median judged.
                size_t pages = 0;
                std::vector<std::string> all = man_words(&pages);
                if (pages < 200 || all.size() < 20000) {
                    printf("scan bench man-page words: %zu pages, %zu distinct words under /usr/share/man\n", pages,
                           all.size());
                    goal_skipped("1,000 man-page words of any length vs Hyperscan", "too few manual pages");
                } else {
                    std::mt19937 held(2026); // its own draws: the other sets keep their samples
                    std::vector<double> ratios;
                    for (int k = 0; k < 3; ++k) {
                        std::vector<std::string> words = all;
                        std::shuffle(words.begin(), words.end(), held);
                        words.resize(1000);
                        double r = 0;
                        std::string name = "man-page words 1k sample " + std::to_string(k + 1);
                        rc |= run_set(name.c_str(), qvc, words, text, box, 0.6, 0, &r);
                        ratios.push_back(r);
                    }
#ifdef QVX_HAVE_HYPERSCAN
                    if (qvx_bench_one.name.empty())
                        rc |= median_goal("1,000 man-page words of any length vs Hyperscan (median of 3 samples)",
                                    ratios, 0.6);
#else
                    goal_skipped("1,000 man-page words of any length vs Hyperscan", "built without Hyperscan");
#endif
                }
            }
            if (other.size() >= (1u << 20)) {
                // Held-out: 20,000 distinct literals of 8-16 bytes cut at random from other documents than
                // those scanned, so that the set is neither cut from the text it runs over nor made by the
                // literal generator. Printable, mostly letters and digits, at most one blank and none at
                // either end; their first eight bytes (folded) found at most twice in those documents, so
                // that markup ("span class=") does not make the set a dense one.
                std::vector<uint64_t> eights;
                auto eight = [&](size_t at) {
                    uint64_t v;
                    std::memcpy(&v, other.data() + at, 8);
                    return v | 0x2020202020202020ull;
                };
                for (size_t at = 0; at + 8 <= other.size(); ++at)
                    eights.push_back(eight(at));
                std::sort(eights.begin(), eights.end());
                std::mt19937 held(2025);
                std::vector<std::string> pats;
                std::vector<uint64_t> taken;
                while (pats.size() < 20000) {
                    size_t at = held() % (other.size() - 16);
                    std::string p = other.substr(at, 8 + held() % 9);
                    bool plain = p.front() != ' ' && p.back() != ' ';
                    size_t alnum = 0, blanks = 0;
                    for (char c : p) { // printable ASCII, without what the rule syntax or its XML take
                        plain = plain && c >= ' ' && c <= '~' && !strchr("\"<>&|\\", c);
                        alnum += isalnum(static_cast<unsigned char>(c)) != 0;
                        blanks += c == ' ';
                    }
                    if (!plain || 3 * alnum < 2 * p.size() || blanks > 1)
                        continue;
                    auto range = std::equal_range(eights.begin(), eights.end(), eight(at));
                    if (range.second - range.first > 2 || std::find(taken.begin(), taken.end(), eight(at)) != taken.end())
                        continue;
                    taken.push_back(eight(at));
                    pats.push_back(p);
                }
                rc |= run_set("held-out 20k literals of 8-16 bytes", qvc, pats, text, box, 0.55);
            } else {
                goal_skipped("held-out 20k literals of 8-16 bytes vs Hyperscan", "too little text under /usr/share/doc");
            }
            {
                // Held-out style: random caseless literals of letters and digits planted sparsely (about
                // one match per 8 KB) in real text.
                std::vector<std::string> pats;
                for (int k = 0; k < 1000; ++k)
                    pats.push_back(held_out_literal(rng, 6 + rng() % 7));
                rc |= run_set("sparse random literals", qvc, pats, planted(text, pats, rng), box);
            }
            // Crafted payload: the set's own words each cut one letter short, so that the walk goes deep on
            // every word and finds nothing; the engine must not fall far behind the plain walk.
            std::vector<std::string> words = doc_words(rng, text, 9, 10000);
            std::string crafted;
            for (size_t k = 0; crafted.size() < (8u << 20); ++k)
                crafted += words[k % words.size()].substr(0, words[k % words.size()].size() - 1) + "q";
            rc |= run_set("words9 10k crafted", qvc, words, crafted, box, 0, 0.5);
        }
    }
    if (wanted("match"))
        rc |= qvx_match_bench(qvc);
    if (wanted("match held-out")) {
        // The sparse set over streams it was not drawn from: HTTP-like text of another seed.
        // The sparse set's literals planted about once per 8 KB, in random case.
        std::mt19937 other(4242);
        std::string streams = planted(qvx_bench_http_data(other, 32 << 20), pats, other);
        rc |= qvx_engine_bench(qvc, "whole engine (held-out HTTP-like streams, sparse matches)", pats, streams);
    }
    if (wanted("state"))
        rc |= run_state(qvc, rng, sparse);
    if (replay && wanted("replay"))
        rc |= run_replay(qvc, replay, pats, sparse, box, rng);
    if (replay && wanted("replay held-out"))
        rc |= run_replay_held_out(qvc, replay);
    free(box);
    return rc;
}

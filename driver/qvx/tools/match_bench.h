// Matching throughput against Hyperscan (scan_bench).
#pragma once

#include <cstdint>
#include <random>
#include <string>
#include <vector>

// HTTP-like text: header words, random runs from the alphabet, line ends.
std::string qvx_bench_http_data(std::mt19937& rng, size_t n);
extern const char qvx_bench_alphabet[47];
// This thread's CPU time in seconds: on a shared machine wall time also counts the other processes' turns.
double qvx_bench_cpu_seconds();
// An image of one filter per literal (connection type 7, TCP port 80, tag 0) compiled by the qvc
// program at `qvc`; empty when qvc failed.
std::vector<uint8_t> qvx_bench_image(const char* qvc, const std::vector<std::string>& pats);

// 1,000-style dense set: 70% of the literals cut from the data, the others random, 3 to 11 bytes.
std::vector<std::string> qvx_bench_dense_literals(std::mt19937& rng, const std::string& data, size_t count);

#ifdef QVX_HAVE_HYPERSCAN
#include <hs/hs.h>

// Hyperscan's streaming mode over caseless literals: 64 KB streams in 1,448-byte chunks.
struct qvx_bench_hyperscan {
    hs_database_t* db = nullptr;
    hs_scratch_t* scratch = nullptr;

    bool compile(const std::vector<std::string>& pats);
    // Expressions of Hyperscan's syntax, caseless, numbered in order.
    bool compile_exprs(const std::vector<std::string>& exprs);
    ~qvx_bench_hyperscan();
    // CPU seconds of one pass over the data in streams of `stream` bytes (1,448-byte chunks); every
    // match counted into *matches.
    double pass(const std::string& data, uint64_t* matches, size_t stream = 64 << 10);
    // Every expression's matches over the data, in the same streams and chunks.
    std::vector<uint64_t> counts(const std::string& data, size_t n_exprs, size_t stream = 64 << 10);
};

// One arm of a case (qvx_bench_one): Hyperscan's database of the literals, then qvx_bench_one.rounds
// passes over the data, its line printed (qvx_bench_one_arm_line).
int qvx_bench_hyperscan_arm(const char* name, const std::vector<std::string>& pats, const std::string& data);
#endif

// One case of scan_bench alone, for timing it from outside (scan_bench --case NAME [--arm ours|hyperscan
// --rounds N]): the case's data and literals built as in the whole run, then either its two arms as the
// whole run times them, or only one arm's set-up (our image, or Hyperscan's database) and that arm's
// scan of the data `rounds` times, its matches a round printed.
struct qvx_bench_case {
    std::string name; // empty: every part, the whole run
    std::string arm;  // empty: both arms
    int rounds = 1;
};
extern qvx_bench_case qvx_bench_one;
// The line of one arm's run: "<name> --arm <arm>: <rounds> rounds of <bytes> bytes, <cpu> s of CPU in the
// scans, matches a round <matches>"; 0, or 1 when there was no match.
int qvx_bench_one_arm_line(const char* name, size_t bytes, double cpu, uint64_t matches);

// Compiles its rule set with the qvc program at `qvc`; 0, or 1 when the counts differ or a step failed.
int qvx_match_bench(const char* qvc);
// The whole engine (scan module, automaton walk, rule tests, a one-instruction program per match) over
// `data` as 64 KB streams in 1,448-byte chunks against Hyperscan's streaming mode on the same literals,
// both counting every match; a goal of at least half Hyperscan's pace. 0, or 1 when the counts differ,
// a step failed or the goal was missed.
int qvx_engine_bench(const char* qvc, const char* name, const std::vector<std::string>& pats, const std::string& data);

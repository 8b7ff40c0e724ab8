// Matching throughput: 1,000 caseless literals over HTTP-like streams in 1,448-byte chunks through
// the whole engine (scan module, automaton walk, rule tests, a one-instruction program per match),
// against Hyperscan's streaming mode on the same patterns and data in the same run, both counting
// the same matches. Skipped when the build has no Hyperscan.
#include "driver/qvx/tools/match_bench.h"

#include <time.h>

#include <algorithm>
#include <cmath>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

#include "compiler/cfg/cfgfile.h"
#include "driver/qvx/qvx.h"
#include "driver/qvx/qvx_accel.h"


namespace {

uint64_t g_matches;

int count_log(qvx_ctx*, int, int, uint32_t, uint32_t, int, const char*, uint32_t)
{
    ++g_matches;
    return 0;
}

} // namespace

qvx_bench_case qvx_bench_one;

int qvx_bench_one_arm_line(const char* name, size_t bytes, double cpu, uint64_t matches)
{
    printf("%s --arm %s: %d rounds of %zu bytes, %.3f s of CPU in the scans, matches a round %llu\n", name,
           qvx_bench_one.arm.c_str(), qvx_bench_one.rounds, bytes, cpu, (unsigned long long)matches);
    return matches ? 0 : 1;
}

const char qvx_bench_alphabet[47] = "abcdefghijklmnopqrstuvwxyz0123456789 /:.-_=;,?";

std::string qvx_bench_http_data(std::mt19937& rng, size_t n)
{
    static const char* const words[] = {"GET", "POST", "/index.html", "/images/logo.png", "Host:", "www.example.org",
                                        "User-Agent:", "Mozilla/5.0", "Accept:", "text/html", "Content-Length:",
                                        "HTTP/1.1", "200", "OK", "Set-Cookie:", "session=", "Cache-Control:",
                                        "no-cache", "Connection:", "keep-alive"};
    std::string s;
    while (s.size() < n) {
        unsigned r = rng() % 10;
        if (r < 6)
            s += words[rng() % (sizeof words / sizeof words[0])];
        else if (r < 9)
            for (unsigned k = 0, len = 1 + rng() % 10; k < len; ++k)
                s += qvx_bench_alphabet[rng() % (sizeof qvx_bench_alphabet - 1)];
        else
            s += "\r\n";
        s += rng() % 4 ? " " : "\r\n";
    }
    s.resize(n);
    return s;
}

double qvx_bench_cpu_seconds()
{
    timespec ts;
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return double(ts.tv_sec) + double(ts.tv_nsec) / 1e9;
}

std::vector<uint8_t> qvx_bench_image(const char* qvc, const std::vector<std::string>& pats)
{
    // One filter per pattern.
    std::string doc = "<fset>\n<SystemSetting name=\"agentPort\" value=\"4118\"/>\n"
                      "<conType ctype=\"7\" tcp=\"1\" port=\"80\" name=\"web\">\n<event name=\"t\"/>\n</conType>\n";
    for (size_t i = 0; i < pats.size(); ++i)
        doc += "<filter id=\"" + std::to_string(1000 + i) + "\" ctype=\"7\" name=\"f" + std::to_string(i) +
               "\">\n<rule pat=\"" + pats[i] + "\">log \"m\"</rule>\n</filter>\n";
    doc += "</fset>\n";
    char dir[] = "/tmp/qvx_bench_XXXXXX";
    if (!mkdtemp(dir))
        return {};
    std::string src = std::string(dir) + "/b.xml", img = std::string(dir) + "/b.bin";
    std::ofstream(src) << doc;
    std::string cmd = std::string("cd ") + dir + " && " + qvc + " -r -o " + img + " -c " + src + " >/dev/null 2>&1";
    int rc = system(cmd.c_str());
    std::ifstream in(img, std::ios::binary);
    std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)), {});
    std::string rm = std::string("rm -rf ") + dir;
    if (system(rm.c_str())) {
    }
    if (rc != 0)
        bytes.clear();
    return bytes;
}

std::vector<std::string> qvx_bench_dense_literals(std::mt19937& rng, const std::string& data, size_t count)
{
    std::vector<std::string> pats;
    while (pats.size() < count) {
        std::string p;
        if (rng() % 10 < 7) {
            size_t at = rng() % (data.size() - 16);
            p = data.substr(at, 4 + rng() % 8);
        } else {
            for (unsigned k = 0, len = 4 + rng() % 8; k < len; ++k)
                p += qvx_bench_alphabet[rng() % (sizeof qvx_bench_alphabet - 1)];
        }
        std::string clean;
        for (char c : p)
            if (c != '\r' && c != '\n')
                clean += c;
        while (!clean.empty() && clean.back() == ' ')
            clean.pop_back();
        while (!clean.empty() && clean.front() == ' ')
            clean.erase(0, 1);
        if (clean.size() >= 3)
            pats.push_back(clean);
    }
    return pats;
}

#ifdef QVX_HAVE_HYPERSCAN
bool qvx_bench_hyperscan::compile(const std::vector<std::string>& pats)
{
    std::vector<std::string> hex;
    for (const std::string& p : pats) {
        std::string h;
        char b[8];
        for (unsigned char c : p) {
            snprintf(b, sizeof b, "\\x%02x", c);
            h += b;
        }
        hex.push_back(h);
    }
    return compile_exprs(hex);
}

bool qvx_bench_hyperscan::compile_exprs(const std::vector<std::string>& hex)
{
    std::vector<const char*> exprs;
    std::vector<unsigned> flags(hex.size(), HS_FLAG_CASELESS), ids(hex.size());
    for (size_t i = 0; i < hex.size(); ++i)
        ids[i] = unsigned(i);
    for (auto& h : hex)
        exprs.push_back(h.c_str());
    hs_compile_error_t* err = nullptr;
    if (hs_compile_multi(exprs.data(), flags.data(), ids.data(), unsigned(exprs.size()), HS_MODE_STREAM, nullptr, &db,
                         &err) != HS_SUCCESS) {
        fprintf(stderr, "hyperscan: %s\n", err ? err->message : "?");
        return false;
    }
    return hs_alloc_scratch(db, &scratch) == HS_SUCCESS;
}

qvx_bench_hyperscan::~qvx_bench_hyperscan()
{
    hs_free_scratch(scratch);
    hs_free_database(db);
}

int qvx_bench_hyperscan_arm(const char* name, const std::vector<std::string>& pats, const std::string& data)
{
    qvx_bench_hyperscan hs;
    if (!hs.compile(pats))
        return 1;
    uint64_t matches = 0;
    double cpu = 0;
    for (int round = 0; round < qvx_bench_one.rounds; ++round)
        cpu += hs.pass(data, &matches);
    return qvx_bench_one_arm_line(name, data.size(), cpu, matches);
}

double qvx_bench_hyperscan::pass(const std::string& data, uint64_t* matches, size_t STREAM)
{
    constexpr size_t CHUNK = 1448;
    *matches = 0;
    auto on_match = [](unsigned, unsigned long long, unsigned long long, unsigned, void* ctx) -> int {
        ++*static_cast<uint64_t*>(ctx);
        return 0;
    };
    double t0 = qvx_bench_cpu_seconds();
    for (size_t s = 0; s < data.size(); s += STREAM) {
        hs_stream_t* st = nullptr;
        hs_open_stream(db, 0, &st);
        size_t end = std::min(data.size(), s + STREAM);
        for (size_t at = s; at < end; at += CHUNK)
            hs_scan_stream(st, data.data() + at, unsigned(std::min(CHUNK, end - at)), 0, scratch, on_match, matches);
        hs_close_stream(st, scratch, on_match, matches);
    }
    return qvx_bench_cpu_seconds() - t0;
}

std::vector<uint64_t> qvx_bench_hyperscan::counts(const std::string& data, size_t n_exprs, size_t STREAM)
{
    constexpr size_t CHUNK = 1448;
    std::vector<uint64_t> per(n_exprs);
    auto on_match = [](unsigned id, unsigned long long, unsigned long long, unsigned, void* ctx) -> int {
        auto* v = static_cast<std::vector<uint64_t>*>(ctx);
        if (id < v->size())
            ++(*v)[id];
        return 0;
    };
    for (size_t s = 0; s < data.size(); s += STREAM) {
        hs_stream_t* st = nullptr;
        hs_open_stream(db, 0, &st);
        size_t end = std::min(data.size(), s + STREAM);
        for (size_t at = s; at < end; at += CHUNK)
            hs_scan_stream(st, data.data() + at, unsigned(std::min(CHUNK, end - at)), 0, scratch, on_match, &per);
        hs_close_stream(st, scratch, on_match, &per);
    }
    return per;
}
#endif

// For profiling (under callgrind): SCAN_BENCH_MATCH_MB sets the dense set's data size (8 MB by
// default) and SCAN_BENCH_MATCH_ROUNDS the engine benches' rounds (5 by default).
namespace {
size_t env_size(const char* name, size_t dflt)
{
    const char* v = getenv(name);
    return v && atoi(v) > 0 ? size_t(atoi(v)) : dflt;
}
} // namespace

int qvx_match_bench(const char* qvc)
{
    std::mt19937 rng(12345);
    const std::string data = qvx_bench_http_data(rng, env_size("SCAN_BENCH_MATCH_MB", 8) << 20);
    std::vector<std::string> pats = qvx_bench_dense_literals(rng, data, 1000);
    return qvx_engine_bench(qvc, "whole engine (dense set)", pats, data);
}

namespace {

// CPU seconds of one pass of the whole engine over the data: a connection per 64 KB stream, 1,448-byte
// chunks through qvx_process; every match counted into g_matches. *state_bytes: the first connection's
// state after its stream.
double whole_engine_pass(qvx_config_header* hdr, qvx_filter_set* fs, qvx_accel_set* accel, const std::string& data,
                         size_t* state_bytes)
{
    constexpr size_t CHUNK = 1448, STREAM = 64 << 10;
    double t0 = qvx_bench_cpu_seconds();
    for (size_t s = 0; s < data.size(); s += STREAM) {
        qvx_identity id{};
        id.tags[0] = 1;
        constate* cs = qvx_constate_alloc(&id);
        qvx_ctx ctx{};
        ctx.fs = fs;
        ctx.cfg = hdr;
        ctx.scan = accel;
        ctx.cs = cs;
        ctx.stack = &cs->fwd;
        size_t end = std::min(data.size(), s + STREAM);
        for (size_t at = s; at < end; at += CHUNK) {
            size_t n = std::min(CHUNK, end - at);
            qvx_process(&ctx, reinterpret_cast<const uint8_t*>(data.data()) + at, uint32_t(n));
            qvx_docleanup(&ctx);
            ctx.flags &= ~QVX_CF_STARTED;
        }
        if (s == 0)
            *state_bytes = qvx_constate_bytes(cs);
        qvx_constate_free(cs);
    }
    return qvx_bench_cpu_seconds() - t0;
}

} // namespace

int qvx_engine_bench(const char* qvc, const char* name, const std::vector<std::string>& pats, const std::string& data)
{
#ifndef QVX_HAVE_HYPERSCAN
    (void)qvc;
    (void)pats;
    (void)data;
    printf("match bench skipped: built without Hyperscan\n");
    printf("goal %s vs Hyperscan: skipped (built without Hyperscan)\n", name);
    return 0;
#else
    const std::string& arm = qvx_bench_one.arm;
    qvx_bench_hyperscan hs;
    if (arm == "hyperscan")
        return qvx_bench_hyperscan_arm(name, pats, data);
    std::vector<uint8_t> bytes = qvx_bench_image(qvc, pats);
    if (bytes.empty()) {
        fprintf(stderr, "match bench: qvc failed\n");
        return 1;
    }
    qvx_cfg_set_allocator({malloc, free});
    std::vector<uint64_t> mem((bytes.size() + 7) / 8);
    std::memcpy(mem.data(), bytes.data(), bytes.size());
    if (qvx_read_filters(bytes.size(), mem.data()) || qvx_validate_filters(mem.data(), bytes.size(), nullptr)) {
        fprintf(stderr, "match bench: image refused\n");
        return 1;
    }
    auto* hdr = reinterpret_cast<qvx_config_header*>(mem.data());
    auto* fs = hdr->filter_set.get<qvx_filter_set>();
    fs->magic = 3;
    qvx_accel_set* accel = qvx_accel_build(hdr); // as the install's rebuild does
    qvx_services g = qvx_services_g;
    qvx_services_g = {};
    qvx_services_g.log_action = count_log;
    size_t state_bytes = 0;
    if (arm == "ours") {
        // One arm: the image decoded and its prefilter built (above), then the engine's passes alone.
        double cpu = 0;
        for (int round = 0; round < qvx_bench_one.rounds; ++round) {
            g_matches = 0;
            cpu += whole_engine_pass(hdr, fs, accel, data, &state_bytes);
        }
        qvx_accel_free(accel);
        qvx_services_g = g;
        return qvx_bench_one_arm_line(name, data.size(), cpu, g_matches);
    }

    if (!hs.compile(pats))
        return 1;
    uint64_t hs_matches = 0;

    constexpr size_t CHUNK = 1448;
    // Hyperscan's pass goes first every other round; the goal judges the median of the rounds'
    // ratios, each of two passes side by side under the same load.
    std::vector<double> t_eng, t_hs, ratios;
    uint64_t eng_matches = 0;
    const int rounds = int(env_size("SCAN_BENCH_MATCH_ROUNDS", 5));
    for (int round = 0; round < rounds; ++round) {
        g_matches = 0;
        if (round % 2) {
            double h0 = qvx_bench_cpu_seconds();
            hs.pass(data, &hs_matches);
            t_hs.push_back(qvx_bench_cpu_seconds() - h0);
        }
        const double t_pass = whole_engine_pass(hdr, fs, accel, data, &state_bytes);
        const double t1 = qvx_bench_cpu_seconds();
        eng_matches = g_matches;
        t_eng.push_back(t_pass);
        if (round % 2 == 0) {
            hs.pass(data, &hs_matches);
            t_hs.push_back(qvx_bench_cpu_seconds() - t1);
        }
        ratios.push_back(t_hs.back() / t_eng.back());
    }
    std::sort(t_eng.begin(), t_eng.end());
    std::sort(t_hs.begin(), t_hs.end());
    std::sort(ratios.begin(), ratios.end());
    const double best_eng = t_eng[t_eng.size() / 2], best_hs = t_hs[t_hs.size() / 2], ratio = ratios[ratios.size() / 2];
    qvx_accel_free(accel);
    qvx_services_g = g;
    double eng_bps = double(data.size()) / best_eng, hs_bps = double(data.size()) / best_hs;
    printf("match bench %s: %zu literals, %zu bytes in %zu-byte chunks, %.4f matches per 8 KB: engine %.1f MB/s, "
           "hyperscan %.1f MB/s, ratio=%.2f (median of %d interleaved rounds' ratios); matches engine=%llu "
           "hyperscan=%llu%s\n",
           name, pats.size(), data.size(), CHUNK, double(hs_matches) * 8192 / double(data.size()), eng_bps / 1e6,
           hs_bps / 1e6, ratio, rounds, (unsigned long long)eng_matches, (unsigned long long)hs_matches,
           eng_matches == hs_matches ? "" : " DIFFER");
    printf("engine state per connection at %zu filters: %zu bytes\n", pats.size(), state_bytes);
    // Met only where the path ran as named: matches, each counted as Hyperscan counts them.
    const bool ran = eng_matches == hs_matches && eng_matches > 0;
    if (!ran)
        printf("match bench %s: the path of the goal did not run as named: %s\n", name,
               eng_matches ? "the engine's matches differ from Hyperscan's" : "no match");
    const bool met = ran && std::round(ratio * 100) >= 50; // judged as printed
    printf("goal %s vs Hyperscan: %.2f (>= 0.5) %s\n", name, ratio, met ? "met" : "missed");
    return eng_matches == hs_matches && met ? 0 : 1;
#endif
}

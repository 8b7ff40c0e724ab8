// The zed module's inflate rate against a bare zlib inflate loop over the same streams in the same
// run: gzip streams of HTML-like text fed to the module in 1,448-byte chunks (the inflated bytes go
// up the stack for inspection, the stream to the output list), and inflated by a plain loop into a
// 2,048-byte buffer. Prints both rates and their ratio (goal: at least 0.8).
//
//   zed_bench [--arm module|zlib] [--rounds N]
//
// --arm runs one side only, N passes over the streams, its inflated bytes a pass printed; runs of 1 and N
// passes timed from outside give each side's own time (scripts/bench-outside zed).
#include <zlib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "driver/core/core_common.h"
#include "driver/qvx/qvx.h"
#include "common/bench_goal.h"

namespace {

std::string page(std::mt19937& rng, size_t n)
{
    static const char* words[] = {"<div class=\"item\">", "</div>", "<a href=\"/x/", "\">", "</a>", "lorem ", "ipsum ",
                                  "dolor ", "2026-12-13 ", "\n", "<td>", "</td>", "{\"k\":", "}"};
    std::string s;
    while (s.size() < n) {
        s += words[rng() % 14];
        if (rng() % 8 == 0)
            s += std::to_string(rng() % 100000);
    }
    return s;
}

std::string gzip(const std::string& in)
{
    z_stream z{};
    deflateInit2(&z, 6, Z_DEFLATED, 31, 8, Z_DEFAULT_STRATEGY);
    std::string out(deflateBound(&z, in.size()), '\0');
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
    z.avail_in = uInt(in.size());
    z.next_out = reinterpret_cast<Bytef*>(out.data());
    z.avail_out = uInt(out.size());
    deflate(&z, Z_FINISH);
    out.resize(z.total_out);
    deflateEnd(&z);
    return out;
}

double now()
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// Inflated bytes of all streams through the module.
uint64_t run_module(const std::vector<std::string>& streams)
{
    uint64_t total = 0;
    for (const std::string& s : streams) {
        qvx_identity id{};
        constate* cs = qvx_constate_alloc(&id);
        qvx_ctx ctx{};
        uint32_t area[QVX_AREA_WORDS] = {};
        area[QVX_AW_R0 + 3] = 1;
        ctx.cs = cs;
        ctx.area = area;
        ctx.stack = &cs->fwd;
        ctx.out_tail = &ctx.out_first;
        ctx.cur = &cs->fwd.top;
        if (qvx_modinsert(&ctx, QVX_MK_ZED, 0))
            return 0;
        qvx_mod* mod = cs->fwd.bottom;
        for (size_t at = 0; at < s.size(); at += 1448) {
            size_t n = s.size() - at < 1448 ? s.size() - at : 1448;
            mod->pending = reinterpret_cast<const uint8_t*>(s.data() + at);
            mod->pending_len = uint32_t(n);
            ctx.cur = mod;
            if (qvx_push_sync(&ctx))
                return 0;
            qvx_docleanup(&ctx);
        }
        total += qvx_zed_inflated(mod);
        ctx.cur = mod;
        qvx_modremove(&ctx, 0);
        qvx_docleanup(&ctx);
        qvx_constate_free(cs);
    }
    return total;
}

uint64_t run_bare(const std::vector<std::string>& streams)
{
    uint64_t total = 0;
    unsigned char out[2048];
    for (const std::string& s : streams) {
        z_stream z{};
        inflateInit2(&z, 31);
        z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(s.data()));
        z.avail_in = uInt(s.size());
        int rc;
        do {
            z.next_out = out;
            z.avail_out = sizeof out;
            rc = inflate(&z, Z_NO_FLUSH);
            total += sizeof out - z.avail_out;
        } while (rc == Z_OK);
        inflateEnd(&z);
    }
    return total;
}

} // namespace

int main(int argc, char** argv)
{
    std::map<std::string, std::string> options{{"--arm", ""}, {"--rounds", "1"}};
    const std::string& arm = options["--arm"];
    if (!qv::BenchOptions(argc, argv, options) || (!arm.empty() && arm != "module" && arm != "zlib")) {
        fprintf(stderr, "usage: zed_bench [--arm module|zlib] [--rounds N]\n");
        return 2;
    }
    const int rounds = std::max(1, atoi(options["--rounds"].c_str()));
    gf_common_init();
    qvx_init();
    std::mt19937 rng(30);
    std::vector<std::string> streams;
    uint64_t plain = 0;
    for (int i = 0; i < 16; ++i) {
        std::string p = page(rng, 1 << 20);
        plain += p.size();
        streams.push_back(gzip(p));
    }
    if (!arm.empty()) {
        uint64_t got = 0;
        for (int round = 0; round < rounds; ++round)
            got = arm == "module" ? run_module(streams) : run_bare(streams);
        printf("zed_bench --arm %s: %d passes, inflated %llu of %llu bytes a pass\n", arm.c_str(), rounds,
               (unsigned long long)got, (unsigned long long)plain);
        qvx_exit();
        return got == plain ? 0 : 1;
    }
    double best_mod = 1e9, best_bare = 1e9;
    uint64_t got_mod = 0, got_bare = 0;
    for (int round = 0; round < 5; ++round) {
        double t0 = now();
        got_bare = run_bare(streams);
        double t1 = now();
        got_mod = run_module(streams);
        double t2 = now();
        best_bare = std::min(best_bare, t1 - t0);
        best_mod = std::min(best_mod, t2 - t1);
    }
    if (got_mod != plain || got_bare != plain) {
        printf("zed_bench: inflated %llu (module) and %llu (bare) of %llu bytes\n", (unsigned long long)got_mod,
               (unsigned long long)got_bare, (unsigned long long)plain);
        return 1;
    }
    double rm = double(plain) / best_mod / 1e6, rb = double(plain) / best_bare / 1e6;
    printf("zed_bench: module %.1f MB/s, bare inflate %.1f MB/s, ratio %.2f\n", rm, rb, rm / rb);
    qv::BenchGoals goals;
    goals.Check("module inflate vs bare inflate", rm / rb, ">=", 0.8);
    qvx_exit();
    return goals.ExitCode();
}

// Stream inspection benchmark, in-process: one connection's 1,400-byte segments through the stateful
// filter, the segment queues and the rule-engine glue with a null engine, against the same frames on
// a port without a connection type (no queues, no engine). Goals: in order >= 0.8 of the plain
// rate; with 10 % of segments swapped with their successor (each waits in the queue) >= 0.5. Each
// ratio is the median over rounds of ratios of passes taken side by side in the same round.
// Every pass runs the hooks over the same frames, built and copied once (the hooks may change a
// frame: a run in which a pass changed one gives no figure), then ends the connection's entry.
// For timing from outside, `slim_bench --time plain|in-order|reordered SEGMENTS PASSES` runs the
// same passes over one stream of SEGMENTS data segments, checks that the engine saw every byte of an
// inspected stream once per pass and none of the plain one and that no frame changed, and prints its
// figures. The goal run times such runs of three pass counts from outside and prints the ratio of
// their slopes beside its own; the two must agree.
#include <sched.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "driver/conn/glue.h"
#include "driver/conn/tests/hand_config.h"
#include "driver/qvx/qvx.h"
#include "common/bench_goal.h"

namespace {

using frames = std::vector<std::vector<uint8_t>>;

uint64_t g_bytes, g_engine_bytes;

int null_engine(qvx_ctx* ctx, const uint8_t*, uint32_t n)
{
    g_bytes += n;
    ctx->out_total += n;
    return 0;
}

// A handshake and `n` data segments from this host to rport; swap_pct % of them swapped with their
// successor.
frames stream(uint16_t lport, uint16_t rport, uint32_t n, uint32_t swap_pct, std::mt19937* rng)
{
    using hand_config::segment;
    auto zero = [](uint32_t) { return uint8_t(0x41); };
    frames f;
    const uint32_t l0 = 1000, r0 = 900000;
    f.push_back(segment(true, 0x02, l0, 0, 0, zero, lport, rport));
    f.push_back(segment(false, 0x12, r0, l0 + 1, 0, zero, lport, rport));
    f.push_back(segment(true, 0x10, l0 + 1, r0 + 1, 0, zero, lport, rport));
    std::vector<std::vector<uint8_t>> data;
    for (uint32_t i = 0; i < n; ++i)
        data.push_back(segment(true, 0x18, l0 + 1 + i * 1400, r0 + 1, 1400, zero, lport, rport));
    for (uint32_t i = 0; i + 1 < n; ++i)
        if (swap_pct && (*rng)() % 100 < swap_pct) {
            std::swap(data[i], data[i + 1]);
            ++i;
        }
    f.insert(f.end(), data.begin(), data.end());
    // Whole TCP checksums: segments of inspected connections are checked, as the host's stack checks them.
    for (auto& fr : f) {
        uint8_t* ip = fr.data() + 14;
        gf_set_tcp_full_xsum(ip, ip + 20, ip + 40, uint32_t(fr.size()) - 54);
    }
    return f;
}

double cpu_seconds()
{
    timespec ts;
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return double(ts.tv_sec) + double(ts.tv_nsec) / 1e9;
}

// This thread's CPU seconds through the hooks (a busy machine moves wall time) for one pass of a
// stream's frames as they are; then the connection's entry goes for the next pass. The in-process
// rounds and the runs timed from outside take the same passes over frames kept between them.
double hooks_pass(frames* scratch)
{
    const frames& f = *scratch;
    uint32_t dropped = 0;
    double t0 = cpu_seconds();
    for (auto& fr : *scratch)
        dropped += hand_config::hook(fr[14 + 12] == 198 && fr[14 + 15] == 1, fr) != 0;
    double s = cpu_seconds() - t0;
    if (dropped)
        std::fprintf(stderr, "slim_bench: %u of %zu frames dropped\n", dropped, f.size());
    g_engine_bytes = g_bytes;
    g_bytes = 0;
    conntrack_invalidate_all(&core_dom_sdh_object);
    gf_clock_advance(5000000);
    conntrack_cleanup(&core_dom_sdh_object, &hand_config::g_cfg.hdr, 100000);
    return s;
}

double median(std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    size_t m = v.size() / 2;
    return v.size() % 2 ? v[m] : (v[m - 1] + v[m]) / 2;
}

// --time WHICH SEGMENTS PASSES: one stream through the hooks, for timing from outside; 0 when every
// pass ran its path. The frames are copied once: a pass that changed one is reported.
int time_one(const char* which, uint32_t n, int passes)
{
    static const char* const names[] = {"plain", "in-order", "reordered"};
    int w = 0;
    while (w < 3 && std::strcmp(which, names[w]) != 0)
        ++w;
    if (w == 3 || n == 0 || passes <= 0) {
        std::fprintf(stderr, "usage: slim_bench [--time plain|in-order|reordered SEGMENTS PASSES]\n");
        return 2;
    }
    std::mt19937 rng(5);
    frames f = stream(w == 0 ? 41000 : 41001, w == 0 ? 81 : 80, n, w == 2 ? 10 : 0, &rng), scratch;
    const uint64_t want = w == 0 ? 0 : uint64_t(n) * 1400;
    scratch = f;
    double secs = 0;
    int bad = 0;
    for (int p = 0; p < passes; ++p) {
        secs += hooks_pass(&scratch);
        bad += g_engine_bytes != want;
    }
    const bool changed = scratch != f;
    std::printf("slim_bench --time %s: %d passes of %zu frames, %.3f s of CPU through the hooks; %s%s\n", which,
                passes, f.size(), secs, bad ? "the engine did not see the stream's bytes as it should" : "every pass ran its path",
                changed ? "; a pass changed frames" : "");
    return bad || changed ? 1 : 0;
}

// CPU seconds (user and system, from its rusage) of this program run again as `--time which n
// passes`, timed from outside it; -1 when it failed.
double outside_seconds(const char* which, uint32_t n, int passes)
{
    std::string segs = std::to_string(n), count = std::to_string(passes);
    std::fflush(stdout);
    pid_t pid = fork();
    if (pid == 0) {
        if (!freopen("/dev/null", "w", stdout))
            _exit(127);
        execl("/proc/self/exe", "slim_bench", "--time", which, segs.c_str(), count.c_str(), (char*)nullptr);
        _exit(127);
    }
    if (pid < 0)
        return -1;
    int status = 0;
    rusage ru{};
    if (wait4(pid, &status, 0, &ru) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0)
        return -1;
    return double(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) + double(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
}

// The in-order ratio timed from outside: each stream run with 1x, 3x and 6x the passes over the same
// segments, its CPU time per pass the slope over the three (start-up and building the frames fall
// out; clearing the connection's entry after each pass, the same for both streams, stays in). The
// two streams' runs of a size follow each other, in turns plain first and in order first, so that a
// change of the machine's load touches both alike. The median over `rounds` of the plain stream's
// slope over the in-order one's, with their range; NAN when a run failed.
double outside_ratio(uint32_t n, int passes, int rounds, double* lo, double* hi)
{
    static const char* const which[2] = {"plain", "in-order"};
    const double x[3] = {1, 3, 6}, mx = 10.0 / 3;
    std::vector<double> ratios;
    for (int k = 0; k < rounds; ++k) {
        double y[2][3];
        for (int i = 0; i < 3; ++i)
            for (int t = 0; t < 2; ++t) {
                const int j = (i + k + t) % 2;
                if ((y[j][i] = outside_seconds(which[j], n, int(x[i]) * passes)) < 0)
                    return NAN;
            }
        double slope[2];
        for (int j = 0; j < 2; ++j) {
            const double my = (y[j][0] + y[j][1] + y[j][2]) / 3;
            double sxy = 0, sxx = 0;
            for (int i = 0; i < 3; ++i) {
                sxy += (x[i] - mx) * (y[j][i] - my);
                sxx += (x[i] - mx) * (x[i] - mx);
            }
            slope[j] = sxy / sxx;
        }
        ratios.push_back(slope[0] / slope[1]);
    }
    std::sort(ratios.begin(), ratios.end());
    *lo = ratios.front();
    *hi = ratios.back();
    return median(ratios);
}

} // namespace

int main(int argc, char** argv)
{
    // On the processor it starts on, and so are the runs it times from outside (they inherit it): a
    // stream's passes otherwise move between processors whose speed differs by what else runs beside
    // them, and the runs timed from outside, each on its own, by as much as 1.7 times.
    cpu_set_t one;
    CPU_ZERO(&one);
    const int cpu = sched_getcpu();
    CPU_SET(cpu < 0 ? 0 : cpu, &one);
    if (argc == 1 && sched_setaffinity(0, sizeof one, &one) != 0)
        std::perror("sched_setaffinity");
    if (!hand_config::setup(100000)) {
        std::fprintf(stderr, "slim_bench: set-up failed\n");
        return 1;
    }
    glue_engine_g = null_engine;
    if (argc > 1) {
        if (argc != 5 || std::strcmp(argv[1], "--time") != 0) {
            std::fprintf(stderr, "usage: slim_bench [--time plain|in-order|reordered SEGMENTS PASSES]\n");
            return 2;
        }
        return time_one(argv[2], uint32_t(std::strtoul(argv[3], nullptr, 10)), std::atoi(argv[4]));
    }
    std::mt19937 rng(5);
    // Streams of 2,000 segments (about 3 MB each) stay in the caches between passes, as a host's
    // frames are when the filter sees them. With 20,000 (29 MB, more than the caches hold) each pass
    // read every frame's headers from memory again, and the ratio followed where in memory each
    // stream's frames happened to lie (0.64 in-process for the same code that gave 0.81 with the
    // frames of every stream copied into one buffer before each pass) rather than the path it names.
    const uint32_t n = 2000;
    const frames built[3] = {stream(41000, 81, n, 0, &rng), stream(41001, 80, n, 0, &rng),
                             stream(41002, 80, n, 10, &rng)};
    frames kept[3] = {built[0], built[1], built[2]};
    // Warm-up: the first passes pay for growing the allocators.
    hooks_pass(&kept[1]);
    hooks_pass(&kept[0]);
    // Each round times every stream over 2 * kPasses passes, taking turns plain, in order, reordered
    // and then back, so that a drift of the machine's load within the round touches each stream alike;
    // a round's ratios compare its own times, and the median over rounds is taken (a round a burst of
    // load hit lands at an end).
    constexpr int kRounds = 15, kPasses = 50;
    std::vector<double> r_in_order, r_reordered, rates[3];
    // Each pass checks that it ran the path its goal names: every byte of an inspected stream reached
    // the engine once, and none of the plain one.
    const uint64_t want[3] = {0, uint64_t(n) * 1400, uint64_t(n) * 1400};
    bool ran[3] = {true, true, true};
    uint64_t seen[3] = {0, 0, 0};
    for (int k = 0; k < kRounds; ++k) {
        double secs[3] = {0, 0, 0};
        for (int p = 0; p < 2 * kPasses; ++p)
            for (int j = 0; j < 3; ++j) {
                int which = p % 2 ? 2 - j : j;
                secs[which] += hooks_pass(&kept[which]);
                seen[which] += g_engine_bytes;
                if (g_engine_bytes != want[which] && ran[which]) {
                    std::printf("slim_bench: the engine saw %llu bytes of the %s stream, not %llu\n",
                                (unsigned long long)g_engine_bytes, which == 0 ? "plain" : "inspected",
                                (unsigned long long)want[which]);
                    ran[which] = false;
                }
            }
        for (int j = 0; j < 3; ++j)
            rates[j].push_back(2.0 * kPasses * double(built[j].size()) / secs[j]);
        r_in_order.push_back(secs[0] / secs[1]);
        r_reordered.push_back(secs[0] / secs[2]);
    }
    for (int j = 0; j < 3; ++j)
        if (kept[j] != built[j]) {
            std::printf("slim_bench: a pass changed frames of the %s stream\n", j == 0 ? "plain" : "inspected");
            ran[j] = false;
        }
    double in_order = median(r_in_order), reordered = median(r_reordered);
    auto spread = [](std::vector<double> v) {
        std::sort(v.begin(), v.end());
        return std::make_pair(v.front(), v.back());
    };
    auto [lo1, hi1] = spread(r_in_order);
    auto [lo2, hi2] = spread(r_reordered);
    std::printf("slim_bench: %d rounds of %d passes per stream of %u segments; bytes the engine saw: plain %llu, in "
                "order %llu, reordered %llu (%llu per inspected stream)\n",
                kRounds, 2 * kPasses, n, (unsigned long long)seen[0], (unsigned long long)seen[1],
                (unsigned long long)seen[2], (unsigned long long)(want[1] * kRounds * 2 * kPasses));
    std::printf("slim_bench: medians of %d rounds: plain %.0f frames/s, inspected in order %.0f (ratio %.2f, rounds "
                "%.2f-%.2f), 10%% reordered %.0f (ratio %.2f, rounds %.2f-%.2f)\n",
                kRounds, median(rates[0]), median(rates[1]), in_order, lo1, hi1, median(rates[2]), reordered, lo2,
                hi2);
    // The same work timed from outside: this program run again per stream, its CPU time read by the
    // parent. A run's start-up takes about 0.3 s of CPU, as much as 200 passes of the plain stream,
    // and its noise on a busy machine moved the rounds' ratios over 0.46-0.93 with runs of 200, 600
    // and 1,200 passes; the runs are twice as long, so the passes outweigh it.
    constexpr int kOutsidePasses = 400, kOutsideRounds = 7;
    double out_lo = 0, out_hi = 0;
    const double outside = outside_ratio(n, kOutsidePasses, kOutsideRounds, &out_lo, &out_hi);
    std::printf("slim_bench: inspected in order vs plain timed from outside (median of %d rounds, CPU time of runs "
                "of %d, %d and %d passes of %u segments): %.2f (rounds %.2f-%.2f); in-process %.2f\n",
                kOutsideRounds, kOutsidePasses, 3 * kOutsidePasses, 6 * kOutsidePasses, n, outside, out_lo, out_hi,
                in_order);
    qv::BenchGoals goals;
    // A ratio whose paths did not run as named is no figure.
    goals.Check("inspected in order vs plain", ran[0] && ran[1] ? in_order : NAN, ">=", 0.8);
    goals.Check("10% reordered vs plain", ran[0] && ran[2] ? reordered : NAN, ">=", 0.5);
    // The figure is the hooks' own only when the same passes timed from outside, start-up taken out,
    // give it too.
    char found[96];
    std::snprintf(found, sizeof found, "in-process %.2f, from outside %.2f", in_order, outside);
    goals.Require("in order vs plain alike in-process and from outside (within 0.10)",
                  std::fabs(outside - in_order) <= 0.1, found, "agree");
    return goals.ExitCode();
}

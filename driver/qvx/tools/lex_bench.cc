// Lexer throughput: the HTTP typedef fixture (requests on the forward stack, responses on the
// backward one, plugs registered) over the HTTP capture's streams, repeated to some megabytes and
// handed over in 1,448-byte chunks, against the engine's scan module with 100 literal patterns over
// the same bytes in the same run. Thread CPU time, passes taking turns, best of 15 each; prints the
// ratio (goal >= 0.5).
//
//   lex_bench [--arm lexer|scan] [--rounds N]
//
// --arm runs one side only: its image compiled, then N passes of it, its plug calls a pass printed; runs of
// 1 and N passes timed from outside give each side's own time (scripts/bench-outside lex).
#include <pcap/pcap.h>
#include <time.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <map>
#include <random>
#include <string>

#include "driver/core/core_common.h"
#include "driver/qvx/tests/qvx_harness.h"
#include "common/bench_goal.h"

namespace {

double cpu_seconds()
{
    timespec ts;
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return double(ts.tv_sec) + double(ts.tv_nsec) * 1e-9;
}

int log_nothing(qvx_ctx*, int, int, uint32_t, uint32_t, int, const char*, uint32_t) { return 0; }
uint64_t g_plugs;
void count_plug(constate*, core_pkt*, const uint8_t*, uint32_t) { ++g_plugs; }

// The TCP payload of each direction of port 80, in capture order (the capture has no repeats).
bool streams(const std::string& path, std::string* req, std::string* resp)
{
    char err[PCAP_ERRBUF_SIZE];
    pcap_t* pc = pcap_open_offline(path.c_str(), err);
    if (!pc)
        return false;
    pcap_pkthdr* h;
    const uint8_t* p;
    int link = pcap_datalink(pc);
    uint32_t off = link == DLT_EN10MB ? 14 : link == DLT_LINUX_SLL ? 16 : 0;
    while (pcap_next_ex(pc, &h, &p) == 1) {
        if (h->caplen < off + 40)
            continue;
        const uint8_t* ip = p + off;
        uint32_t ihl = (ip[0] & 15) * 4u, tot = uint32_t(ip[2] << 8 | ip[3]);
        if (ip[9] != 6 || tot > h->caplen - off)
            continue;
        const uint8_t* tcp = ip + ihl;
        uint32_t thl = (tcp[12] >> 4) * 4u;
        uint16_t sport = uint16_t(tcp[0] << 8 | tcp[1]);
        std::string payload(reinterpret_cast<const char*>(tcp + thl), tot - ihl - thl);
        (sport == 80 ? *resp : *req) += payload;
    }
    pcap_close(pc);
    return !req->empty() && !resp->empty();
}

// One pass: every chunk of both streams through a fresh connection; the bytes handed over.
double pass(qvx_image& img, const std::string& fwd, const std::string& bwd)
{
    constexpr size_t CHUNK = 1448;
    qvx_conn conn(img);
    double t0 = cpu_seconds();
    for (size_t at = 0; at < fwd.size() || at < bwd.size(); at += CHUNK) {
        for (int d = 0; d < 2; ++d) {
            const std::string& s = d ? bwd : fwd;
            if (at >= s.size())
                continue;
            conn.ctx.stack = d ? &conn.cs->bwd : &conn.cs->fwd;
            size_t n = std::min(CHUNK, s.size() - at);
            int rc = qvx_process(&conn.ctx, reinterpret_cast<const uint8_t*>(s.data() + at), uint32_t(n));
            qvx_docleanup(&conn.ctx);
            conn.ctx.flags &= ~QVX_CF_STARTED;
            if (rc) {
                fprintf(stderr, "lex_bench: chunk result %d\n", rc);
                return -1;
            }
        }
    }
    return cpu_seconds() - t0;
}

// The two take turns, so that a change of the machine's load hits both; best of 15 each.
bool best_rates(qvx_image& a, qvx_image& b, const std::string& fwd, const std::string& bwd, double* ra, double* rb)
{
    double best_a = 1e30, best_b = 1e30;
    for (int round = 0; round < 15; ++round) {
        double ta = pass(a, fwd, bwd), tb = pass(b, fwd, bwd);
        if (ta < 0 || tb < 0)
            return false;
        best_a = std::min(best_a, ta);
        best_b = std::min(best_b, tb);
    }
    *ra = double(fwd.size() + bwd.size()) / best_a;
    *rb = double(fwd.size() + bwd.size()) / best_b;
    return true;
}

} // namespace

int main(int argc, char** argv)
{
    std::map<std::string, std::string> options{{"--arm", ""}, {"--rounds", "1"}};
    const std::string& arm = options["--arm"];
    if (!qv::BenchOptions(argc, argv, options) || (!arm.empty() && arm != "lexer" && arm != "scan")) {
        fprintf(stderr, "usage: lex_bench [--arm lexer|scan] [--rounds N]\n");
        return 2;
    }
    const int rounds = std::max(1, atoi(options["--rounds"].c_str()));
    gf_common_init();
    qvx_init();
    qvx_services_g.log_action = log_nothing;
    for (int p = 1; p < QVX_NPLUGS; ++p)
        qvx_plug_reg(p, count_plug);
    std::string dir = QVX_LEX_FIXTURES, req, resp;
    if (!streams(dir + "/http.pcap", &req, &resp)) {
        fprintf(stderr, "lex_bench: cannot read %s/http.pcap\n", dir.c_str());
        return 1;
    }
    std::string fwd, bwd;
    while (fwd.size() + bwd.size() < (8u << 20)) {
        fwd += req;
        bwd += resp;
    }
    std::ifstream in(dir + "/http.xml");
    std::string xml((std::istreambuf_iterator<char>(in)), {});
    qvx_image lex;
    if (arm != "scan" && !lex.load(qvc_compile(xml))) {
        fprintf(stderr, "lex_bench: the HTTP typedef: %s\n", lex.error.c_str());
        return 1;
    }
    // 100 literals: half taken from the streams (they match), half random (they do not).
    std::mt19937 rng(31);
    std::string rules;
    for (int i = 0; i < 100; ++i) {
        std::string lit;
        if (i % 2 == 0) {
            const std::string& s = i % 4 ? resp : req;
            do
                lit = s.substr(rng() % (s.size() - 8), 6 + rng() % 3);
            while (lit.find_first_of("<>&\"|\\\r\n") != std::string::npos);
        } else {
            for (int k = 0; k < 8; ++k)
                lit += char('a' + rng() % 26);
        }
        rules += "<rule pat=\"" + lit + "\">add r1 1</rule>\n";
    }
    std::string scan_doc = "<fset>\n<SystemSetting name=\"agentPort\" value=\"4118\"/>\n"
                           "<conType ctype=\"7\" tcp=\"1\" port=\"80\" name=\"web\">\n<event name=\"t\"/>\n</conType>\n"
                           "<filter id=\"31\" ctype=\"7\" name=\"f31\">\n" +
                           rules + "</filter>\n</fset>\n";
    qvx_image scan;
    if (arm != "lexer" && !scan.load(qvc_compile(scan_doc))) {
        fprintf(stderr, "lex_bench: the literals: %s\n", scan.error.c_str());
        return 1;
    }
    g_plugs = 0;
    if (!arm.empty()) {
        double cpu = 0;
        for (int round = 0; round < rounds; ++round) {
            const double t = pass(arm == "lexer" ? lex : scan, fwd, bwd);
            if (t < 0)
                return 1;
            cpu += t;
        }
        printf("lex_bench --arm %s: %d passes of %zu bytes, %.3f s of CPU in the passes, plug calls a pass %llu\n",
               arm.c_str(), rounds, fwd.size() + bwd.size(), cpu, static_cast<unsigned long long>(g_plugs / unsigned(rounds)));
        gf_common_exit();
        return 0;
    }
    double lex_rate, scan_rate;
    if (!best_rates(lex, scan, fwd, bwd, &lex_rate, &scan_rate))
        return 1;
    uint64_t plugs = g_plugs / 15;
    printf("lexer %.1f MB/s (%llu plug calls per pass), scan of 100 literals %.1f MB/s over %zu bytes: "
           "ratio %.2f\n",
           lex_rate / 1e6, static_cast<unsigned long long>(plugs), scan_rate / 1e6, fwd.size() + bwd.size(),
           lex_rate / scan_rate);
    qv::BenchGoals goals;
    goals.Check("lexer vs scan of 100 literals", lex_rate / scan_rate, ">=", 0.5);
    gf_common_exit();
    return goals.ExitCode();
}

// Replays a capture through the pcap back-end (message blocks, hook, parse, stage order) and
// compares the packets per second on one core with a baseline loop over the same capture that only
// reads the Ethernet, IP and transport headers, then measures the packet rules:
//   a realistic policy of 0, 100, 1,000 and 10,000 incoming rules, as ratios to the 0-rule rate:
//     70 % host allow rules (one remote IPv4 host and one service port each; one in 50 names a host
//     of the capture, so some packets are allowed), then 30 % deny rules by destination port range
//     (five ports each, none the capture's), then a final deny of everything; no rule logs, so the
//     log ring stays out of the measure. The rule-by-rule walk of the same policy is printed beside.
//   the worst case: every rule a candidate (deny rules on protocol 50 only, which the index cannot
//     key on) before a final allow, so every packet checks them all;
//   the index memory per rule, and the install time of a 10,000-rule policy compiled by qvc, with
//     the index and without it (the install less the index build, timed on the same configuration).
// usage: hooks_bench [CAPTURE]   (without one, a mixed TCP/UDP/ICMP capture is made in a file of its
// own in $TMPDIR or /tmp, read, and removed)
#include <pcap/pcap.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <ctime>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

#include "common/byteorder.h"
#include "driver/core/core_common.h"
#include "driver/core/core_config.h"
#include "driver/core/core_log.h"
#include "driver/core/core_neti.h"
#include "driver/core/core_packet_rules.h"
#include "driver/host/bench/bench_policy.h"
#include "driver/host/hooks_pcap.h"
#include "common/bench_goal.h"

namespace {

qvx_config_header g_hdr;
qvx_table_rec g_table;
core_config_data g_data; // the index built beside g_hdr
qvx_interface_config g_ifc[2];
qvx_port_table g_pt[2];
std::vector<qvx_packet_rule> g_rules;
std::vector<qvx_port_range> g_ports;
std::vector<qvx_ip_mask_entry> g_masks;

const qvx_config_header* Config(core_dom*) { return &g_hdr; }

std::vector<uint8_t> MakeFrame(int kind, uint32_t n, uint32_t payload)
{
    std::vector<uint8_t> f(14 + 20 + 20 + payload);
    uint8_t* e = f.data();
    const uint8_t mac[12] = {2, 0, 0, 0, 0, 2, 2, 0, 0, 0, 0, 1};
    std::memcpy(e, mac, 12);
    e[12] = 8;
    uint8_t* ip = e + 14;
    uint32_t th = kind == 0 ? 20 : 8;
    f.resize(14 + 20 + th + payload);
    ip = f.data() + 14;
    ip[0] = 0x45;
    qv::store_be16(ip + 2, uint16_t(20 + th + payload));
    qv::store_be16(ip + 4, uint16_t(n));
    ip[8] = 64;
    ip[9] = kind == 0 ? 6 : kind == 1 ? 17 : 1;
    qv::store_be32(ip + 12, 0xC6120001 + (n % 200));
    qv::store_be32(ip + 16, 0xC6120102);
    uint8_t* t = ip + 20;
    qv::store_be16(t, uint16_t(1024 + n % 5000));
    qv::store_be16(t + 2, kind == 0 ? 443 : 53);
    if (kind == 0)
        t[12] = 0x50;
    else if (kind == 1)
        qv::store_be16(t + 4, uint16_t(8 + payload));
    for (uint32_t i = 0; i < payload; i++)
        t[th + i] = uint8_t(i * 7 + n);
    gf_set_ip_xsum(ip);
    return f;
}

// The path of a new capture file of this run's own (empty when none can be made).
std::string MakeCapture()
{
    const char* tmp = std::getenv("TMPDIR");
    std::string path = std::string(tmp && *tmp ? tmp : "/tmp") + "/hooks_bench.XXXXXX";
    int fd = mkstemp(path.data());
    if (fd < 0)
        return {};
    FILE* out = fdopen(fd, "wb");
    pcap_t* p = pcap_open_dead(DLT_EN10MB, 65535);
    pcap_dumper_t* d = out ? pcap_dump_fopen(p, out) : nullptr;
    if (!d) {
        if (out)
            std::fclose(out);
        else
            close(fd);
        pcap_close(p);
        unlink(path.c_str());
        return {};
    }
    for (uint32_t n = 0; n < 20000; n++) {
        auto f = MakeFrame(int(n % 3), n, (n * 37) % 1200);
        pcap_pkthdr h{};
        h.caplen = h.len = uint32_t(f.size());
        pcap_dump(reinterpret_cast<u_char*>(d), &h, f.data());
    }
    pcap_dump_close(d);
    pcap_close(p);
    return path;
}

std::vector<std::vector<uint8_t>> Load(const std::string& path)
{
    std::vector<std::vector<uint8_t>> v;
    char ebuf[PCAP_ERRBUF_SIZE];
    pcap_t* p = pcap_open_offline(path.c_str(), ebuf);
    if (!p)
        return v;
    pcap_pkthdr* h;
    const u_char* data;
    while (pcap_next_ex(p, &h, &data) == 1)
        v.emplace_back(data, data + h->caplen);
    pcap_close(p);
    return v;
}

qvx_packet_rule Rule(uint32_t id, uint32_t action, uint16_t protocol)
{
    qvx_packet_rule r{};
    r.type = 1;
    r.id = id;
    r.ifmask = 0xFFFFFFFFu;
    r.frame_type = 0x0800;
    r.flags = uint16_t(QVX_PR_TYPE1 | QVX_PR_DIRECTION | QVX_PR_ANY_FLAGS);
    r.action = action;
    r.protocol = protocol;
    return r;
}

// The realistic policy of n rules (see the top of the file); none for n = 0.
void SetPolicy(uint32_t n)
{
    g_rules.clear();
    g_ports.clear();
    g_masks.clear();
    std::mt19937 rnd(24);
    uint32_t n_allow = n ? (n - 1) * 7 / 10 : 0, n_deny = n ? n - 1 - n_allow : 0;
    for (uint32_t i = 0; i < n_allow; i++) {
        uint16_t port = kServices[rnd() % 12];
        qvx_packet_rule r = Rule(2000 + i, 0, port == 53 ? 17 : 6);
        qvx_ip_mask_entry m{};
        uint32_t host = i % 50 == 0 ? 0xC6120001 + rnd() % 200 : 0x0A000000 + i;
        qv::store_be32(m.addr, host);
        qv::store_be32(m.mask, 0xFFFFFFFFu);
        m.family = QVX_IP_FAMILY_V4;
        r.src.addrs.first = uint32_t(g_masks.size());
        r.src.addrs.count = 1;
        g_masks.push_back(m);
        r.dst.ports.first = uint32_t(g_ports.size());
        r.dst.ports.count = 1;
        g_ports.push_back(qvx_port_range{});
        g_ports.back().lo = g_ports.back().hi = port;
        g_rules.push_back(r);
    }
    for (uint32_t i = 0; i < n_deny; i++) {
        qvx_packet_rule r = Rule(30000 + i, 1, i % 2 ? 17 : 6);
        r.dst.ports.first = uint32_t(g_ports.size());
        r.dst.ports.count = 1;
        g_ports.push_back(qvx_port_range{});
        g_ports.back().lo = uint16_t(10000 + 5 * (i % 10000));
        g_ports.back().hi = uint16_t(10000 + 5 * (i % 10000) + 4);
        g_rules.push_back(r);
    }
    if (n)
        g_rules.push_back(Rule(1, 1, 0));
}

// n rules that every packet checks in full: deny protocol 50, then a final allow.
void SetWorstCase(uint32_t n)
{
    g_rules.clear();
    g_ports.clear();
    g_masks.clear();
    for (uint32_t i = 0; i < n; i++)
        g_rules.push_back(Rule(1000 + i, 1, 50));
    g_rules.push_back(Rule(1, 0, 0));
}

// Points the configuration at the rule vectors and builds their index.
size_t Publish()
{
    g_table.vec[QVX_TV_PACKET_RULES].ptr.set(g_rules.empty() ? nullptr : g_rules.data());
    g_table.vec[QVX_TV_PACKET_RULES].count = uint32_t(g_rules.size());
    g_table.vec[QVX_TV_PORTS].ptr.set(g_ports.empty() ? nullptr : g_ports.data());
    g_table.vec[QVX_TV_PORTS].count = uint32_t(g_ports.size());
    g_table.vec[QVX_TV_IP_MASKS].ptr.set(g_masks.empty() ? nullptr : g_masks.data());
    g_table.vec[QVX_TV_IP_MASKS].count = uint32_t(g_masks.size());
    packet_rule_index_free(g_data.rules);
    g_data.rules = packet_rule_index_build(&g_hdr);
    core_pkt_services_g.config_data = &g_data;
    return g_data.rules ? size_t(g_data.rules->bytes) : 0;
}

std::vector<uint8_t> Compile(const std::string& xml)
{
#ifdef QVC_PROGRAM
    char tmpl[] = "/tmp/hooks-bench-XXXXXX";
    if (!mkdtemp(tmpl))
        return {};
    std::string d = tmpl;
    std::ofstream(d + "/in.xml") << xml;
    std::vector<uint8_t> out;
    std::string cmd = "cd " + d + " && " + QVC_PROGRAM + " -r -c in.xml -o out.bin >/dev/null 2>&1";
    if (std::system(cmd.c_str()) == 0) {
        std::ifstream f(d + "/out.bin", std::ios::binary);
        out.assign(std::istreambuf_iterator<char>(f), {});
    }
    std::system(("rm -rf " + d).c_str());
    return out;
#else
    (void)xml;
    return {};
#endif
}

// Install time of a compiled configuration (median of a few), and of its index build alone.
void InstallTimes(qv::BenchGoals& goals, const std::vector<uint8_t>& image, uint32_t n)
{
    static core_config_slot slot;
    static core_log_state log;
    gf_clock_set_manual(1700000000ull * 1000000, 100ull * 1000000);
    if (dom_config_init(&slot, &slot, &log) != 0 || core_log_init(&log, &slot) != 0) {
        std::printf("install: no configuration slot\n");
        goals.Require("install of 10000 rules with the index vs without", false, "no configuration slot",
                      "installed");
        return;
    }
    using clk = std::chrono::steady_clock;
    const int reps = 7;
    std::vector<double> with, index;
    for (int i = 0; i < reps; i++) {
        gf_clock_advance(2000000);
        auto t0 = clk::now();
        int rc = qva_set_filter_config(&slot, image.data(), image.size(), 0, 0);
        auto t1 = clk::now();
        if (rc != 0) {
            std::printf("install: refused (%d)\n", rc);
            break;
        }
        const qvx_config_header* cfg = qva_get_filter_config(&slot);
        auto t2 = clk::now();
        packet_rule_index_free(packet_rule_index_build(cfg));
        auto t3 = clk::now();
        with.push_back(std::chrono::duration<double>(t1 - t0).count());
        index.push_back(std::chrono::duration<double>(t3 - t2).count());
    }
    if (!with.empty()) {
        std::sort(with.begin(), with.end());
        std::sort(index.begin(), index.end());
        double w = with[with.size() / 2], b = index[index.size() / 2];
        std::printf("install %u rules:             %8.2f ms with the index, %.2f ms without (index build %.2f ms), "
                    "ratio %.2f\n",
                    n, w * 1e3, (w - b) * 1e3, b * 1e3, w / (w - b));
        goals.Check("install of 10000 rules with the index vs without", w / (w - b), "<=", 2);
    } else {
        goals.Require("install of 10000 rules with the index vs without", false, "refused", "installed");
    }
    core_log_exit(&log);
    dom_config_exit(&slot);
    gf_clock_set_real();
}

// The baseline: only the header walk.
uint64_t ParseOnly(const std::vector<std::vector<uint8_t>>& frames)
{
    uint64_t sum = 0;
    for (const auto& f : frames) {
        if (f.size() < 34 || qv::load_be16(f.data() + 12) != 0x0800)
            continue;
        const uint8_t* ip = f.data() + 14;
        uint32_t hl = (ip[0] & 15) * 4u;
        uint32_t total = qv::load_be16(ip + 2);
        const uint8_t* t = ip + hl;
        uint32_t th = ip[9] == 6 ? (t[12] >> 4) * 4u : 8;
        sum += total + th + qv::load_be16(t) + qv::load_be16(t + 2);
    }
    return sum;
}

template <typename F>
// Packets per second of this thread's CPU time: time spent waiting for the CPU on a busy machine
// does not count.
double Rate(size_t frames, int rounds, F fn)
{
    auto cpu = [] {
        timespec ts;
        clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
        return double(ts.tv_sec) + double(ts.tv_nsec) * 1e-9;
    };
    double t0 = cpu();
    for (int r = 0; r < rounds; r++)
        fn();
    return double(frames) * rounds / (cpu() - t0);
}

} // namespace

int main(int argc, char** argv)
{
    const bool made = argc <= 1;
    std::string path = made ? MakeCapture() : argv[1];
    auto frames = Load(path);
    if (made && !path.empty())
        unlink(path.c_str());
    if (frames.empty()) {
        std::fprintf(stderr, "hooks_bench: no frames in %s\n", path.c_str());
        return 1;
    }
    g_hdr.settings[QVA_SET_FIREWALL] = 1;
    g_hdr.settings[QVA_SET_DPI] = 1;
    qvx_header_set_port_tables(&g_hdr, 1);
    g_hdr.port_tables_in.set(&g_pt[0]);
    g_hdr.port_tables_out.set(&g_pt[1]);
    for (auto& r : g_ifc)
        r.kind = QVX_IFCONFIG_KIND;
    g_table.vec[QVX_TV_INTERFACES].ptr.set(g_ifc);
    g_table.vec[QVX_TV_INTERFACES].count = 2;
    g_hdr.table.set(&g_table);
    core_pkt_services_g.config = Config;

    qvahost::PcapHooks hooks;
    hooks.AddInterface(qvahost::PcapInterface{"eth0", {2, 0, 0, 0, 0, 2}, 6, 1500});
    hooks.Install();
    if (gf_common_init() != 0 || qva_neti_init() != 0)
        return 1;

    const int rounds = 20;
    volatile uint64_t sink = 0;
    double base = 0;
    for (int t = 0; t < 3; t++)
        base = std::max(base, Rate(frames.size(), rounds, [&] { sink = sink + ParseOnly(frames); }));
    std::printf("frames %zu x %d rounds\n", frames.size(), rounds);
    std::printf("baseline parse only:        %12.0f packets/s per core\n", base);
    // The best of three measurements: other work on the machine only ever slows a run down.
    auto run = [&](const char* what, int reps, int tries = 3) {
        uint64_t dropped = 0;
        double rate = 0;
        for (int t = 0; t < tries; t++) {
            dropped = 0;
            rate = std::max(rate, Rate(frames.size(), reps, [&] {
                for (const auto& f : frames)
                    dropped += hooks.Feed("eth0", 0, f.data(), uint32_t(f.size())) != 0;
            }));
        }
        std::printf("%-27s %12.0f packets/s per core, ratio to baseline %.4f, dropped %llu of %llu\n", what, rate,
                    rate / base, (unsigned long long)dropped, (unsigned long long)frames.size() * reps);
        return rate;
    };
    run("full hook, no rule vector:", rounds);
    const uint32_t counts[4] = {0, 100, 1000, 10000};
    double zero = 0;
    size_t mem10k = 0;
    qv::BenchGoals goals;
    for (uint32_t n : counts) {
        SetPolicy(n);
        size_t bytes = Publish();
        char what[64];
        std::snprintf(what, sizeof what, "policy of %u rules:", n);
        double rate = run(what, rounds);
        if (n == 0)
            zero = rate;
        packet_rules_walk_linear_g = true;
        std::snprintf(what, sizeof what, "  rule by rule:");
        double lin = n ? run(what, n >= 10000 ? 1 : n >= 1000 ? 4 : rounds, n >= 1000 ? 1 : 3) : rate;
        packet_rules_walk_linear_g = false;
        std::printf("  %u rules: indexed %.3f of the 0-rule rate, rule by rule %.3f; index %zu bytes\n", n,
                    rate / zero, lin / zero, bytes);
        if (n == 1000)
            goals.Check("policy of 1000 rules vs 0 rules", rate / zero, ">=", 0.5, 3);
        else if (n == 10000)
            goals.Check("policy of 10000 rules vs 0 rules", rate / zero, ">=", 0.25, 3);
        if (n == 10000)
            mem10k = bytes;
    }
    for (uint32_t n : {1000u, 10000u}) {
        SetWorstCase(n);
        Publish();
        char what[64];
        std::snprintf(what, sizeof what, "worst case, %u candidates:", n);
        double rate = run(what, n >= 10000 ? 1 : 4, 1);
        std::printf("  worst case %u rules: %.3f of the 0-rule rate\n", n, rate / zero);
    }
    std::printf("index memory per rule at 10000 rules: %.1f bytes\n", double(mem10k) / 10000);
    goals.Check("index bytes per rule at 10000 rules", double(mem10k) / 10000, "<=", 256, 1);
    g_table.vec[QVX_TV_PACKET_RULES].count = 0;
    core_pkt_services_g.config_data = nullptr;
    packet_rule_index_free(g_data.rules);
    g_data.rules = nullptr;
    std::vector<uint8_t> image = Compile(PolicyXml(10000));
    if (image.empty())
        goals.Skip("install of 10000 rules with the index vs without", "no qvc to compile the policy");
    else
        InstallTimes(goals, image, 10000);
    qva_neti_exit();
    gf_common_exit();
    hooks.Uninstall();
    return goals.ExitCode();
}

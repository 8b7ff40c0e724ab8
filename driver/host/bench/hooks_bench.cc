// Replays a capture through the pcap back-end (message blocks, hook, parse, stage order) and
// compares the packets per second on one core with a baseline loop over the same capture that only
// reads the Ethernet, IP and transport headers: without packet rules, then with 0, 100 and 1,000
// incoming deny rules that match none of the packets followed by one allow rule, so every packet
// walks the whole list.
// usage: hooks_bench [CAPTURE]   (without one, a mixed TCP/UDP/ICMP capture is made in /tmp)
#include <pcap/pcap.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "common/byteorder.h"
#include "driver/core/core_common.h"
#include "driver/core/core_neti.h"
#include "driver/host/hooks_pcap.h"

namespace {

qvx_config_header g_hdr;
qvx_table_rec g_table;
qvx_interface_config g_ifc[2];
qvx_port_table g_pt[2];
std::vector<qvx_packet_rule> g_rules;
std::vector<qvx_port_range> g_ports;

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

std::string MakeCapture()
{
    std::string path = "/tmp/hooks_bench_capture.pcap";
    pcap_t* p = pcap_open_dead(DLT_EN10MB, 65535);
    pcap_dumper_t* d = pcap_dump_open(p, path.c_str());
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

// n deny rules, TCP and UDP in turn, each for one destination port no packet of the capture uses,
// then an allow rule for every IPv4 packet.
void SetRules(uint32_t n)
{
    g_rules.assign(n + 1, qvx_packet_rule{});
    g_ports.assign(n, qvx_port_range{});
    for (uint32_t i = 0; i <= n; i++) {
        qvx_packet_rule& r = g_rules[i];
        r.type = 1;
        r.id = 1000 + i;
        r.ifmask = 0xFFFFFFFFu;
        r.frame_type = 0x0800;
        r.flags = uint16_t(QVX_PR_TYPE1 | QVX_PR_LOG | QVX_PR_DIRECTION);
        if (i == n) {
            r.action = 0;
            r.flags = uint16_t(r.flags | QVX_PR_ANY_FLAGS); // every ICMP type too
            break;
        }
        r.action = 1;
        r.protocol = uint16_t(i % 2 ? 17 : 6);
        g_ports[i].lo = g_ports[i].hi = uint16_t(10000 + i);
        r.dst.ports.first = i;
        r.dst.ports.count = 1;
    }
    g_table.vec[QVX_TV_PACKET_RULES].ptr.set(g_rules.data());
    g_table.vec[QVX_TV_PACKET_RULES].count = uint32_t(g_rules.size());
    g_table.vec[QVX_TV_PORTS].ptr.set(g_ports.data());
    g_table.vec[QVX_TV_PORTS].count = uint32_t(g_ports.size());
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
double Rate(size_t frames, int rounds, F fn)
{
    auto t0 = std::chrono::steady_clock::now();
    for (int r = 0; r < rounds; r++)
        fn();
    double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    return double(frames) * rounds / s;
}

} // namespace

int main(int argc, char** argv)
{
    std::string path = argc > 1 ? argv[1] : MakeCapture();
    auto frames = Load(path);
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
    double base = Rate(frames.size(), rounds, [&] { sink = sink + ParseOnly(frames); });
    std::printf("frames %zu x %d rounds\n", frames.size(), rounds);
    std::printf("baseline parse only:        %12.0f packets/s per core\n", base);
    auto run = [&](const char* what) {
        uint64_t dropped = 0;
        double rate = Rate(frames.size(), rounds, [&] {
            for (const auto& f : frames)
                dropped += hooks.Feed("eth0", 0, f.data(), uint32_t(f.size())) != 0;
        });
        std::printf("%-27s %12.0f packets/s per core, ratio to baseline %.4f, dropped %llu\n", what, rate,
                    rate / base, (unsigned long long)dropped);
        return rate;
    };
    run("full hook, no rule vector:");
    double with[3];
    const uint32_t counts[3] = {0, 100, 1000};
    for (int i = 0; i < 3; i++) {
        SetRules(counts[i]);
        char what[64];
        std::snprintf(what, sizeof what, "%u rules + final allow:", counts[i]);
        with[i] = run(what);
    }
    std::printf("walk cost per rule:         %12.1f ns\n", (1 / with[2] - 1 / with[0]) / 1000 * 1e9);
    qva_neti_exit();
    gf_common_exit();
    hooks.Uninstall();
    return 0;
}

// The packet-rule index against the rule-by-rule walk: random rule sets compiled by qvc over a small
// universe of addresses, ranges, ports, lists, protocols, directions, interfaces, flags, negations,
// contexts and schedules, and random packets of either IP version (and a few others). Both walks
// must leave the same verdict, deciding rule or note, log bits, virtual port and log records, and
// the same run-time state in the rules and contexts.
//   QVA_INDEX_PAIRS  packets compared (default 60,000; a million by hand)
//   QVA_INDEX_SEED   first seed (default: from the clock); every failure prints its rule-set seed
#include <gtest/gtest.h>

#include <arpa/inet.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "common/byteorder.h"
#include "common/qva_ioctl.h"
#include "common/qva_log.h"
#include "driver/core/core_common.h"
#include "driver/core/core_dom.h"
#include "driver/core/core_packet_rules.h"
#include "driver/core/core_pkt.h"
#include "driver/core/tests/core_fixture.h"
#include "driver/core/tests/qvc_compile.h"

namespace {

std::vector<std::vector<uint8_t>> g_recs;

struct IndexFixture : CoreFixture {
    void SetUp() override
    {
        CoreFixture::SetUp();
        g_recs.clear();
        core_pkt_services_g.log = [](core_dom*, const uint8_t* rec, const void*, uint32_t) {
            g_recs.emplace_back(rec, rec + QVA_LOG_ENTRY_SIZE);
        };
        // Context programs answer by the context and the packet's source, the same for both walks.
        packet_rule_services_g.context_reval = [](const qvx_filter_set* fs, qvx_context_rec* c, core_pkt* cp) {
            uint32_t i = uint32_t(c - fs->contexts.get<qvx_context_rec>());
            return int((i * 7 + cp->__cache.net.bytes[15] + cp->__cache.net.bytes[23]) >> 1 & 1);
        };
    }
    void TearDown() override
    {
        packet_rules_walk_linear_g = false;
        core_pkt_services_g.log = nullptr;
        packet_rule_services_g = {};
        CoreFixture::TearDown();
    }
    bool install(const std::string& xml, std::vector<uint8_t>* image)
    {
        *image = qvc_compile(xml);
        gf_clock_advance(2000000); // an object stays in use for a second after it is replaced
        return !image->empty() && qva_set_filter_config(&cfg, image->data(), image->size(), QVA_COPY_KERNEL, 0) == 0;
    }
};

uint64_t env_u64(const char* name, uint64_t dflt)
{
    const char* v = std::getenv(name);
    return v && *v ? std::strtoull(v, nullptr, 0) : dflt;
}

using rng = std::mt19937_64;

uint32_t pick(rng& r, uint32_t n) { return uint32_t(r() % n); }
bool chance(rng& r, uint32_t percent) { return pick(r, 100) < percent; }

// The universe: two IPv4 /24s with 16 hosts each, 16 IPv6 hosts, ports 0-20.
std::string v4host(rng& r) { return "198.18." + std::to_string(pick(r, 2)) + "." + std::to_string(pick(r, 16)); }
std::string v6host(rng& r) { return "2600::" + std::to_string(pick(r, 16) + 1); }

std::string ip_item(rng& r)
{
    switch (pick(r, 10)) {
    case 0: return v4host(r) + "/" + std::to_string(24 + pick(r, 9));
    case 6: // nested ranges with many distinct bounds: some rules must leave the key's lists
        return "198.18.0." + std::to_string(pick(r, 16)) + "-198.18.1." + std::to_string(pick(r, 256));
    case 1: return v4host(r) + "/255.255.0.255"; // a mask that is no prefix
    case 2: { // a low bound above the high one is an error of the document, so the bounds are ordered
        uint32_t lo = pick(r, 16), net = pick(r, 2), hi = pick(r, 16);
        if (net == 0 && hi < lo)
            std::swap(lo, hi);
        return "198.18.0." + std::to_string(lo) + "-198.18." + std::to_string(net) + "." + std::to_string(hi);
    }
    case 3: return v6host(r);
    case 4: {
        uint32_t lo = pick(r, 8) + 1, hi = pick(r, 16) + 1;
        return "2600::" + std::to_string(std::min(lo, hi)) + "-2600::" + std::to_string(std::max(lo, hi));
    }
    case 5: return "0.0.0.0/0";
    default: return v4host(r);
    }
}

std::string port_item(rng& r)
{
    uint32_t a = pick(r, 21);
    return chance(r, 60) ? std::to_string(a) : std::to_string(a) + "-" + std::to_string(a + pick(r, 8));
}

template <typename F>
std::string items(rng& r, uint32_t max, F f)
{
    std::string s;
    for (uint32_t i = 0, n = 1 + pick(r, max); i < n; i++)
        s += (i ? "," : "") + f(r);
    return s;
}

// ipFrom and ipTo from a host of the universe up to 198.18.1.(0 to hosts - 1), ordered.
std::string v4span(rng& r, uint32_t hosts)
{
    uint32_t net = pick(r, 2), from = pick(r, 16), to = pick(r, hosts);
    if (net == 1 && to < from)
        std::swap(from, to);
    return " ipFrom=\"198.18." + std::to_string(net) + "." + std::to_string(from) + "\" ipTo=\"198.18.1." +
           std::to_string(to) + "\"";
}

std::string side(rng& r, const char* element)
{
    std::string a;
    if (chance(r, 55)) {
        switch (pick(r, 5)) {
        case 0: a += " ip=\"" + v4host(r) + "\""; break;
        case 4: a += v4span(r, 256); break;
        case 1: a += " ip=\"" + v4host(r) + "\" ipMask=\"255.255.255." + std::to_string(240 + 8 * pick(r, 2)) + "\""; break;
        case 2: a += v4span(r, 16); break;
        default: a += " ipListId=\"ip" + std::to_string(pick(r, 6)) + "\""; break;
        }
        if (chance(r, 10))
            a += " ipNot=\"true\"";
    }
    if (chance(r, 45)) {
        a += chance(r, 70) ? " ports=\"" + items(r, 3, port_item) + "\"" : " portListId=\"p" + std::to_string(pick(r, 4)) + "\"";
        if (chance(r, 10))
            a += " portNot=\"true\"";
    }
    if (chance(r, 6)) {
        a += " mac=\"02:00:00:00:00:0" + std::to_string(1 + pick(r, 2)) + "\"";
        if (chance(r, 30))
            a += " macNot=\"true\"";
    }
    return a.empty() ? "" : "<" + std::string(element) + a + "/>";
}

std::string schedule_bits(rng& r)
{
    std::string s(168, '1');
    for (char& c : s)
        if (chance(r, 40))
            c = '0';
    return s;
}

// A rule set of n rules.
std::string rule_set(rng& r, uint32_t n)
{
    std::string x = "<?xml version=\"1.0\"?>\n<fset>\n <SystemSetting name=\"agentPort\" value=\"4118\"/>\n"
                    " <InterfaceConfig interface=\"0\"/>\n"
                    " <context id=\"1\" name=\"plain\"></context>\n"
                    " <context id=\"2\" name=\"locked\" on_locked=\"true\"></context>\n"
                    " <context id=\"3\" name=\"prog\">add r1 1</context>\n"
                    " <context id=\"4\" name=\"secs\" cache=\"30\">add r1 1</context>\n"
                    " <context id=\"5\" name=\"gen\" on_update=\"1\">add r1 1</context>\n"
                    " <PacketEngine>\n";
    for (int i = 0; i < 6; i++)
        x += "  <IpList id=\"ip" + std::to_string(i) + "\" items=\"" + items(r, 4, ip_item) + "\"/>\n";
    for (int i = 0; i < 4; i++)
        x += "  <PortList id=\"p" + std::to_string(i) + "\" items=\"" + items(r, 4, port_item) + "\"/>\n";
    for (int i = 0; i < 3; i++)
        x += "  <Schedule id=\"s" + std::to_string(i) + "\" hourOfWeek=\"" + schedule_bits(r) + "\"/>\n";
    static const char* protocols[] = {"0", "6", "17", "1", "58", "4358", "50", "6", "17"};
    static const char* frames[] = {"2048", "2048", "2048", "0", "34525", "4096", "2054"};
    static const char* contexts[] = {"plain", "locked", "prog", "secs", "gen"};
    for (uint32_t i = 0; i < n; i++) {
        std::string a = " type=\"" + std::string(chance(r, 95) ? "1" : "0") + "\" id=\"" + std::to_string(1000 + i) + "\"";
        a += " protocol=\"" + std::string(protocols[pick(r, 9)]) + "\"";
        if (chance(r, 5))
            a += " protocolNot=\"true\"";
        a += " frameType=\"" + std::string(frames[pick(r, 7)]) + "\"";
        if (chance(r, 4))
            a += " frameTypeNot=\"true\"";
        a += " priority=\"" + std::to_string(pick(r, 4)) + "\"";
        a += " filterAction=\"" + std::to_string(pick(r, 6)) + "\"";
        a += " packetDirection=\"" + std::string(chance(r, 60) ? "1" : "2") + "\"";
        if (chance(r, 15))
            a += " interfaces=\"" + std::to_string(1 + pick(r, 15)) + "\"";
        if (chance(r, 20))
            a += " disableLog=\"true\"";
        if (chance(r, 5))
            a += " logData=\"true\"";
        if (chance(r, 5))
            a += " logPduFirst=\"true\" logPduPeriod=\"" + std::to_string(pick(r, 120)) + "\"";
        if (chance(r, 5))
            a += " scheduleId=\"s" + std::to_string(pick(r, 3)) + "\"";
        if (chance(r, 6))
            a += " context=\"" + std::string(contexts[pick(r, 5)]) + "\"";
        std::string body;
        if (chance(r, 25)) {
            std::string f;
            if (chance(r, 30))
                f += " anyFlags=\"1\"";
            if (chance(r, 50))
                f += " tcpFlags=\"" + std::to_string(std::array{2, 16, 18, 17, 4}[pick(r, 5)]) + "\"";
            if (chance(r, 40))
                f += " icmpType=\"" + std::to_string(pick(r, 4) * 4) + "\"";
            if (chance(r, 30))
                f += " icmpCode=\"" + std::to_string(pick(r, 2)) + "\"";
            if (chance(r, 15))
                f += " not=\"true\"";
            body += "<Flags" + f + "/>";
        }
        body += side(r, "SourceInfo") + side(r, "DestInfo");
        x += "  <PacketFilter" + a + ">" + body + "</PacketFilter>\n";
    }
    return x + " </PacketEngine>\n</fset>\n";
}

// A random packet: IPv4 mostly, IPv6, now and then ARP; TCP, UDP, ICMP, ICMPv6 or ESP.
void random_packet(rng& r, core_pkt& cp, gf_dev* devs, const qvx_config_header* conf, uint32_t sec)
{
    std::memset(&cp, 0, sizeof cp);
    uint32_t d = pick(r, 6);
    cp.gfdev = d < 5 ? &devs[d] : nullptr;
    cp.conf = conf;
    cp.flags = chance(r, 50) ? CORE_PKT_IS_OUTGOING : CORE_PKT_IS_INCOMING;
    cp.ts = {sec, 0};
    cp.log_flags = chance(r, 10) ? uint64_t(CORE_LOG_VERDICT) : 0; // an earlier stage asked for a record
    uint8_t* eth = cp.__cache.link;
    std::memcpy(eth, "\x02\x00\x00\x00\x00\x09", 6);
    std::memcpy(eth + 6, "\x02\x00\x00\x00\x00\x01", 6);
    eth[11] = uint8_t(1 + pick(r, 3));
    auto& ps = cp.__parsed;
    ps.link_hdr_len = chance(r, 95) ? 14 : 0;
    uint32_t kind = pick(r, 20);
    bool v6 = kind >= 14 && kind < 19, other = kind == 19;
    ps.net_hdr_type = other ? 0x0806 : v6 ? 0x86DD : 0x0800;
    qv::store_be16(eth + 12, ps.net_hdr_type);
    uint8_t* ip = cp.__cache.net.bytes;
    static const uint8_t protos[] = {6, 17, 1, 58, 50, 6, 17};
    uint8_t proto = protos[pick(r, 7)];
    auto v4 = [&](uint8_t* p) { inet_pton(AF_INET, v4host(r).c_str(), p); };
    auto six = [&](uint8_t* p) { inet_pton(AF_INET6, v6host(r).c_str(), p); };
    if (other)
        return;
    if (v6) {
        ip[0] = 0x60;
        ip[6] = proto;
        six(ip + 8);
        six(ip + 24);
        ps.net_hdr_len = 40;
    } else {
        ip[0] = 0x45;
        ip[9] = proto;
        v4(ip + 12);
        v4(ip + 16);
        ps.net_hdr_len = 20;
    }
    uint8_t* th = cp.__cache.trans.ip_transport;
    ps.trans_hdr_type = proto;
    if (chance(r, 3))
        return; // no transport header parsed
    if (proto == 1 || proto == 58) {
        th[0] = uint8_t(pick(r, 4) * 4);
        th[1] = uint8_t(pick(r, 2));
        if (proto == 58 && chance(r, 20))
            th[0] = 128;
        ps.trans_hdr_len = 8;
    } else if (proto == 6 || proto == 17) {
        qv::store_be16(th, uint16_t(pick(r, 22)));
        qv::store_be16(th + 2, uint16_t(pick(r, 22)));
        ps.trans_hdr_len = proto == 6 ? 20 : 8;
        th[13] = uint8_t(std::array{2, 16, 18, 17, 4, 0x52}[pick(r, 6)]);
    } else {
        ps.trans_hdr_len = 8;
    }
    ps.payload_len = pick(r, 3);
}

// What a walk leaves behind.
struct outcome {
    int verdict;
    uint32_t decision_id, vport;
    uint64_t log_flags;
    std::vector<std::vector<uint8_t>> records;
    std::vector<uint8_t> state; // run-time words of the rules and the contexts
    bool operator==(const outcome&) const = default;
};

// The run-time state the walk writes: schedule check and data-log times, context records.
struct state_view {
    qvx_packet_rule* rules;
    uint32_t n_rules;
    qvx_context_rec* ctx;
    uint32_t n_ctx;

    std::vector<uint8_t> save() const
    {
        std::vector<uint8_t> s;
        for (uint32_t i = 0; i < n_rules; i++) {
            auto* p = reinterpret_cast<const uint8_t*>(&rules[i]);
            s.insert(s.end(), p + 24, p + 28);
            s.insert(s.end(), p + 124, p + 128);
        }
        auto* c = reinterpret_cast<const uint8_t*>(ctx);
        s.insert(s.end(), c, c + sizeof(qvx_context_rec) * n_ctx);
        return s;
    }
    void restore(const std::vector<uint8_t>& s) const
    {
        size_t o = 0;
        for (uint32_t i = 0; i < n_rules; i++, o += 8) {
            auto* p = reinterpret_cast<uint8_t*>(&rules[i]);
            std::memcpy(p + 24, &s[o], 4);
            std::memcpy(p + 124, &s[o + 4], 4);
        }
        std::memcpy(ctx, &s[o], sizeof(qvx_context_rec) * n_ctx);
    }
};

outcome run(const core_pkt& in, bool linear, const state_view& sv)
{
    core_pkt cp = in;
    packet_rules_walk_linear_g = linear;
    g_recs.clear();
    outcome o;
    o.verdict = packet_filter_rules(&cp);
    o.decision_id = cp.decision_id;
    o.vport = cp.vport;
    o.log_flags = cp.log_flags;
    o.records = g_recs;
    o.state = sv.save();
    return o;
}

std::string describe(const core_pkt& cp)
{
    char s[256];
    const uint8_t* ip = cp.__cache.net.bytes;
    std::snprintf(s, sizeof s, "type %04x %s dev %d proto %u sport %u dport %u flags %02x ts %u src %u dst %u",
                  cp.__parsed.net_hdr_type, core_pkt_outgoing(&cp) ? "out" : "in", cp.gfdev ? int(cp.gfdev->id) : -1,
                  cp.__parsed.trans_hdr_type, qv::load_be16(cp.__cache.trans.ip_transport),
                  qv::load_be16(cp.__cache.trans.ip_transport + 2), cp.__cache.trans.ip_transport[13], cp.ts.sec,
                  cp.__parsed.net_hdr_type == 0x0800 ? ip[15] : ip[23], cp.__parsed.net_hdr_type == 0x0800 ? ip[19] : ip[39]);
    return s;
}

TEST_F(IndexFixture, IndexedWalkAgreesWithTheRuleByRuleWalk)
{
    uint64_t pairs = env_u64("QVA_INDEX_PAIRS", 60000);
    uint64_t seed0 = env_u64("QVA_INDEX_SEED", uint64_t(std::chrono::steady_clock::now().time_since_epoch().count()));
    std::printf("packet index differential: %llu pairs from seed %llu\n", static_cast<unsigned long long>(pairs),
                static_cast<unsigned long long>(seed0));
    gf_dev devs[5] = {};
    const uint32_t ids[5] = {0, 1, 2, 3, 31};
    for (int i = 0; i < 5; i++) {
        devs[i].id = ids[i];
        devs[i].mac = devs[i].mac_buf;
        devs[i].mac_len = 6;
    }
    uint64_t done = 0, sets = 0, indexed_checks = 0, linear_checks = 0;
    for (uint64_t seed = seed0; done < pairs; seed++, sets++) {
        rng r(seed);
        // Rule-set sizes from 1 to 2,000, small ones more often.
        uint32_t n = 1 + uint32_t(std::exp(std::log(2000.0) * double(r() % 1000) / 999.0)) - 1;
        n = std::min<uint32_t>(std::max<uint32_t>(n, 1), 2000);
        std::vector<uint8_t> image;
        std::string xml = rule_set(r, n);
        if (!install(xml, &image)) {
            if (sets == 0 && image.empty())
                GTEST_SKIP() << "qvc did not compile a rule set";
            ADD_FAILURE() << "rule set of seed " << seed << " not installed";
            return;
        }
        qvx_config_header* conf = qva_get_filter_config(&cfg);
        conf->settings[QVA_SET_LOCKED_IF_MASK] = chance(r, 20) ? uint32_t(1u << pick(r, 4)) : 0u;
        core_config_hold hold;
        core_config_take(&cfg, &hold);
        bool indexed = hold.data && hold.data->rules;
        core_config_drop(&hold);
        ASSERT_TRUE(indexed);
        rule_tables t = packet_rule_tables(conf);
        const qvx_filter_set* fs = conf->filter_set.get<const qvx_filter_set>();
        state_view sv{const_cast<qvx_packet_rule*>(t.rules), t.n_rules,
                      fs ? const_cast<qvx_context_rec*>(fs->contexts.get<const qvx_context_rec>()) : nullptr,
                      fs && fs->contexts.get<const qvx_context_rec>() ? fs->n_contexts.get() : 0};
        uint32_t sec = 1700000000 + pick(r, 7 * 86400);
        uint64_t per_set = std::min<uint64_t>(pairs - done, 50 + 1500 / (1 + n / 100));
        for (uint64_t k = 0; k < per_set; k++) {
            sec += pick(r, 4) == 0 ? pick(r, 4000) : pick(r, 3);
            core_pkt cp;
            random_packet(r, cp, devs, conf, sec);
            std::vector<uint8_t> before = sv.save();
            int64_t c0 = stat(CORE_STAT_RULES_CHECKED);
            outcome lin = run(cp, true, sv);
            int64_t c1 = stat(CORE_STAT_RULES_CHECKED);
            sv.restore(before);
            outcome idx = run(cp, false, sv);
            linear_checks += uint64_t(c1 - c0);
            indexed_checks += uint64_t(stat(CORE_STAT_RULES_CHECKED) - c1);
            if (!(lin == idx)) {
                ADD_FAILURE() << "seed " << seed << " (" << n << " rules), packet " << k << ": " << describe(cp)
                              << "\n  rule by rule: verdict " << lin.verdict << " id " << lin.decision_id << " flags "
                              << std::hex << lin.log_flags << std::dec << " records " << lin.records.size()
                              << "\n  indexed:      verdict " << idx.verdict << " id " << idx.decision_id << " flags "
                              << std::hex << idx.log_flags << std::dec << " records " << idx.records.size()
                              << (lin.state == idx.state ? "" : "\n  run-time state differs") << "\n  rules:\n"
                              << xml;
                return;
            }
        }
        done += per_set;
    }
    std::printf("%llu rule sets; rules checked in full: %llu rule by rule, %llu indexed\n",
                static_cast<unsigned long long>(sets), static_cast<unsigned long long>(linear_checks),
                static_cast<unsigned long long>(indexed_checks));
    EXPECT_LE(indexed_checks, linear_checks);
}

} // namespace

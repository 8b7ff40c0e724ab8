// The merge tree: policy matching, keys, merging, node limits, flushing and repeat counts.
#include <arpa/inet.h>

#include <map>
#include <random>
#include <tuple>

#include "driver/core/tests/core_fixture.h"

namespace {

// A configuration in force, built in memory: logging policies, a table record and the settings.
struct LogTree : CoreFixture {
    std::vector<uint8_t> mem = std::vector<uint8_t>(sizeof(core_config_obj) + sizeof(qvx_config_header) + 8);
    qvx_config_header* hdr = nullptr;
    std::vector<qvx_log_policy> policies;
    qvx_table_rec table{};
    std::vector<qvx_port_range> ports;
    std::vector<qvx_mac_entry> macs;

    void SetUp() override
    {
        CoreFixture::SetUp();
        auto* obj = reinterpret_cast<core_config_obj*>(mem.data());
        hdr = core_config_of(obj);
        set(QVA_VAR_LOG_TREE_LIMIT, 100000);
        set(QVA_VAR_LOG_RATE, 1000000);
        hdr->table.set(&table);
        cfg.cur = obj;
    }
    void TearDown() override
    {
        cfg.cur = nullptr;
        CoreFixture::TearDown();
    }
    void set(unsigned var, uint32_t v) { hdr->settings[var] = v; }

    // A policy whose fields of the kinds given accept every value.
    qvx_log_policy& add_policy(uint16_t id, std::vector<uint8_t> kinds, uint32_t flags = 0)
    {
        qvx_log_policy p{};
        p.id = id;
        p.memory_units = 0xFFFFFFFF;
        p.flags = flags;
        for (size_t i = 0; i < kinds.size(); ++i) {
            auto& f = p.fields[i];
            f.code = kinds[i];
            if (kinds[i] == QVX_LF_TIMESTAMP || kinds[i] == QVX_LF_WIDE)
                f.value.wide.hi = ~uint64_t(0);
            else if (kinds[i] != QVX_LF_PROTOCOL)
                f.value.range.hi = 0xFFFFFFFF;
            if (kinds[i] == QVX_LF_DESTIP || kinds[i] == QVX_LF_SOURCEIP || kinds[i] == QVX_LF_INTERFACE ||
                kinds[i] == QVX_LF_DESTMAC || kinds[i] == QVX_LF_SOURCEMAC || kinds[i] == QVX_LF_DESTPORT ||
                kinds[i] == QVX_LF_SOURCEPORT)
                std::memset(f.value.bytes, 0, 16);
        }
        p.n_fields = uint32_t(kinds.size());
        policies.push_back(p);
        hdr->log_policies.set(policies.data());
        hdr->n_log_policies = uint32_t(policies.size());
        return policies.back();
    }

    // A TCP/IPv4 record with the fields the tests key on.
    static qva_log_entry_s pkt(uint16_t status, uint16_t sport, uint16_t dport, bool out = false)
    {
        auto r = record();
        r.flags = QVA_LF_ALWAYS | QVA_LF_ETH | QVA_LF_IPV4 | QVA_LF_TRANSPORT | (out ? uint32_t(QVA_LF_DIRECTION) : 0u);
        r.status = status;
        r.action = 1;
        auto* b = qva_log_bytes(&r);
        qv::store_be16(b + QVA_LOG_OFF_ETH_TYPE, 0x0800);
        b[116] = 0x45;
        b[QVA_LOG_OFF_IP4_PROTO] = 6;
        qv::store_be16(b + QVA_LOG_OFF_L4_SPORT, sport);
        qv::store_be16(b + QVA_LOG_OFF_L4_DPORT, dport);
        return r;
    }

    int add(qva_log_entry_s r, const void* data = nullptr, uint32_t len = 0)
    {
        return gf_log_add(&log, &r, data, len);
    }

    // Flush, then read until nothing is left.
    std::vector<delivered> drain(uint32_t size = 64 * 1024)
    {
        qva_flush_logs(&log);
        std::vector<delivered> all;
        std::vector<uint8_t> buf;
        while (read(buf, size) == 0)
            for (auto& d : split(buf))
                all.push_back(d);
        return all;
    }
    static uint16_t dport(const qva_log_entry_s& r) { return qv::load_be16(qva_log_bytes(&r) + QVA_LOG_OFF_L4_DPORT); }
    static uint16_t sport(const qva_log_entry_s& r) { return qv::load_be16(qva_log_bytes(&r) + QVA_LOG_OFF_L4_SPORT); }
};

TEST_F(LogTree, UnmatchedRecordsAreDroppedAndKeylessPoliciesCountAtTheRoot)
{
    auto& p = add_policy(5, {QVX_LF_STATUS});
    p.fields[0].value.range.lo = 100;
    p.fields[0].value.range.hi = 200;
    EXPECT_EQ(add(pkt(300, 1, 2)), 0);
    EXPECT_EQ(stat(CORE_STAT_LOG_NO_DOMAIN), 1);
    EXPECT_TRUE(drain().empty());

    add_policy(6, {});
    EXPECT_EQ(add(pkt(300, 1, 2)), 0);
    EXPECT_EQ(log.new_root.count, 1u);
    EXPECT_TRUE(drain().empty());
    EXPECT_EQ(log.new_root.count, 1u); // held at the root, never flushed nor delivered
}

// Address fields of a policy judge a record against the entries of its own family: the whole IPv6
// space takes no IPv4 record, the whole IPv4 space no IPv6 one, and an IPv6 record is judged by its
// own addresses. Each row: the one address entry of the first policy, then the policy that takes an
// IPv4 and an IPv6 record (99: the catch-all after it).
TEST_F(LogTree, AddressFieldsJudgeRecordsOfTheirOwnFamily)
{
    auto v6 = [](const char* text, uint8_t out[16]) { ASSERT_EQ(inet_pton(AF_INET6, text, out), 1); };
    std::vector<qvx_ip_range_entry> ranges(1);
    std::vector<qvx_ip_mask_entry> masks(1);
    table.vec[QVX_TV_IP_RANGES].ptr.set(ranges.data());
    table.vec[QVX_TV_IP_RANGES].count = 1;
    table.vec[QVX_TV_IP_MASKS].ptr.set(masks.data());
    table.vec[QVX_TV_IP_MASKS].count = 1;
    auto ip4 = pkt(1, 1, 2);
    qv::store_be32(qva_log_bytes(&ip4) + QVA_LOG_OFF_IP4_SRC, 0xC6120001); // 198.18.0.1
    auto ip6 = pkt(1, 1, 2);
    ip6.flags = (ip6.flags.get() & ~uint32_t(QVA_LF_IPV4)) | QVA_LF_IPV6;
    v6("fd00:75::2", ip6.ip + 8);
    struct row {
        const char* what;
        uint8_t kind;
        bool range;
        const char* lo; // IPv6 text, or null for the IPv4 entry 0.0.0.0/0
        const char* hi;
        uint16_t v4, v6;
    };
    const row rows[] = {
        {"source in the whole IPv6 space", QVX_LF_SOURCEIP, true, "::", "ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff", 99, 10},
        {"source in a /112 range", QVX_LF_SOURCEIP, true, "fd00:75::", "fd00:75::ffff", 99, 10},
        {"source outside a /112 range", QVX_LF_SOURCEIP, true, "fd00:75::1:0", "fd00:75::1:ffff", 99, 99},
        {"source host spelling 198.18.0.1", QVX_LF_SOURCEIP, false, "c612:1::", nullptr, 99, 99},
        {"destination in the whole IPv4 space", QVX_LF_DESTIP, false, nullptr, nullptr, 10, 99},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.what);
        policies.clear();
        ranges[0] = {};
        masks[0] = {};
        if (r.range) {
            ranges[0].family = QVX_IP_FAMILY_V6;
            v6(r.lo, ranges[0].lo);
            v6(r.hi, ranges[0].hi);
        } else if (r.lo) {
            masks[0].family = QVX_IP_FAMILY_V6;
            v6(r.lo, masks[0].addr);
            std::memset(masks[0].mask, 0xFF, 16);
        } else {
            masks[0].family = QVX_IP_FAMILY_V4;
        }
        auto& p = add_policy(10, {r.kind});
        p.fields[0].value.ip.addr_count = r.range ? 0 : 1;
        p.fields[0].value.ip.range_count = r.range ? 1 : 0;
        add_policy(99, {});
        qvx_log_policy_field key[QVX_LOG_FIELDS];
        const qvx_log_policy* got4 = core_log_match(hdr, &ip4, key);
        const qvx_log_policy* got6 = core_log_match(hdr, &ip6, key);
        ASSERT_TRUE(got4 && got6);
        EXPECT_EQ(got4->id.get(), r.v4);
        EXPECT_EQ(got6->id.get(), r.v6);
    }
}

TEST_F(LogTree, MergedGroupsCarryCountPolicyMarkAndMergedValues)
{
    add_policy(7, {QVX_LF_STATUS, QVX_LF_DESTPORT, QVX_LF_TIMESTAMP}, QVX_LP_SYSLOG);
    uint32_t t = now_sec();
    // Outgoing: the destination port merges whatever its value; the time always merges.
    auto a = pkt(120, 1000, 443, true), b = pkt(120, 1001, 80, true), c = pkt(120, 1002, 8080, true);
    a.sec = t + 5, a.usec = 7;
    b.sec = t, b.usec = 3;
    c.sec = t + 9, c.usec = 1;
    add(a), add(b), add(c);
    auto got = drain();
    ASSERT_EQ(got.size(), 1u);
    const auto& r = got[0].rec;
    EXPECT_EQ(r.count.get(), 3u);
    EXPECT_EQ(r.policy.get(), 7);
    EXPECT_EQ(r.dflags.get(), QVA_LD_MERGED);
    EXPECT_EQ(dport(r), 80);
    EXPECT_EQ(r.status.get(), 120);
    EXPECT_EQ(r.sec.get(), t);
    EXPECT_EQ(r.usec.get(), 3u);
    EXPECT_EQ(r.last_sec.get(), t + 9);
    EXPECT_EQ(r.last_usec.get(), 1u);
    EXPECT_EQ(r.size.get(), 176u);
    EXPECT_EQ(r.len.get(), 160u);
}

TEST_F(LogTree, AddressesAndWideValuesMergeAsWholeValues)
{
    add_policy(8, {QVX_LF_DESTMAC, QVX_LF_WIDE});
    // Outgoing records merge the destination MAC; the smaller whole address stays.
    const uint8_t mac1[6] = {0x00, 0xFF, 0xFF, 0xFF, 0x00, 0x01}, mac2[6] = {0x01, 0x00, 0x00, 0x00, 0xFF, 0xFF};
    auto a = pkt(1, 1, 1, true), b = pkt(1, 1, 1, true);
    std::memcpy(qva_log_bytes(&a) + QVA_LOG_OFF_ETH_DST, mac2, 6);
    std::memcpy(qva_log_bytes(&b) + QVA_LOG_OFF_ETH_DST, mac1, 6);
    a.word32 = 0x00000002, b.word32 = 0x00000001;
    a.flags = a.flags.get() | 0x00050000u;
    b.flags = b.flags.get() | 0x00090000u;
    add(a), add(b);
    auto got = drain();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(0, std::memcmp(qva_log_bytes(&got[0].rec) + QVA_LOG_OFF_ETH_DST, mac1, 6));
    // The wide value keeps its smaller 64-bit whole: word 1 with flags 0x0009.
    EXPECT_EQ(got[0].rec.word32.get(), 1u);
    EXPECT_EQ(got[0].rec.flags.get() >> 16, 0x0009u);
    EXPECT_EQ(got[0].rec.count.get(), 2u);
}

TEST_F(LogTree, RunOfEqualRecordsWithDataFirstGoesToTheRing)
{
    add_policy(9, {QVX_LF_STATUS, QVX_LF_DESTPORT});
    uint8_t data[10] = {1, 2, 3};
    for (int i = 0; i < 4; ++i)
        add(pkt(130, 5, 22), data, sizeof data);
    auto got = drain();
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0].data.size(), 10u); // the ring record with its data
    EXPECT_EQ(got[0].rec.policy.get(), 9);
    EXPECT_EQ(got[1].rec.count.get(), 3u); // the group excludes the first
    EXPECT_EQ(dport(got[1].rec), 22);

    // A tree that holds only registered keys is not flushed; they count the records after them.
    add(pkt(131, 5, 23), data, sizeof data);
    EXPECT_EQ(drain().size(), 1u);
    EXPECT_NE(log.new_root.child, nullptr);
    add(pkt(131, 5, 23));
    got = drain();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].rec.count.get(), 1u);
}

TEST_F(LogTree, WithoutNodeLimitNothingIsGroupedAndDataAlwaysReachesTheRing)
{
    add_policy(10, {QVX_LF_STATUS});
    set(QVA_VAR_LOG_TREE_LIMIT, 0);
    uint8_t data[4] = {};
    for (int i = 0; i < 3; ++i)
        add(pkt(130, 5, 22), data, sizeof data);
    add(pkt(130, 5, 22));
    EXPECT_EQ(log.node_count, 0u);
    auto got = drain();
    EXPECT_EQ(got.size(), 3u);
    EXPECT_EQ(log.new_root.count, 1u);
}

TEST_F(LogTree, AtTheNodeLimitValuesJoinTheNearestGroup)
{
    // Incoming records: the destination port keys, the source port merges.
    add_policy(11, {QVX_LF_DESTPORT});
    set(QVA_VAR_LOG_TREE_LIMIT, 2);
    add(pkt(1, 0, 100));
    add(pkt(1, 0, 200));
    struct {
        uint16_t port, group; // the group's first value
    } cases[] = {{120, 100}, {170, 200}, {145, 200}, {90, 100}, {250, 200}};
    for (auto& c : cases)
        add(pkt(1, 0, c.port));
    auto got = drain();
    ASSERT_EQ(got.size(), 2u);
    // 120 is nearer 100, 170 nearer 200; 145 lies 25 from [100,120] and from [170,200] and joins
    // the greater; 90 and 250 join the groups at the ends. Groups deliver their low values.
    std::map<uint16_t, uint32_t> groups;
    for (auto& d : got)
        groups[dport(d.rec)] = d.rec.count;
    EXPECT_EQ(groups, (std::map<uint16_t, uint32_t>{{90, 3}, {145, 4}}));
}

TEST_F(LogTree, KindsThatNeverJoinANeighbourStopAtTheirParent)
{
    struct {
        uint8_t kind;
        bool out;
    } cases[] = {{QVX_LF_PROTOCOL, false}, {QVX_LF_INTERFACE, false}, {QVX_LF_DIRECTION, false},
                 {QVX_LF_NOTE, false},     {QVX_LF_FLAGS, false},     {QVX_LF_DESTMAC, false},
                 {QVX_LF_SOURCEMAC, true}};
    for (auto& c : cases) {
        SCOPED_TRACE(int(c.kind));
        policies.clear();
        add_policy(12, {QVX_LF_STATUS, c.kind});
        set(QVA_VAR_LOG_TREE_LIMIT, 2);
        // b differs from a in every field these kinds read.
        auto a = pkt(1, 1, 1, c.out), b = pkt(1, 1, 1, c.out);
        b.mac[0] = 9, b.note[0] = 9, b.device_id = 9;
        auto* bb = qva_log_bytes(&b);
        bb[QVA_LOG_OFF_ETH_DST] = 9, bb[QVA_LOG_OFF_ETH_SRC] = 9, bb[QVA_LOG_OFF_IP4_FRAG] = 9;
        if (c.kind == QVX_LF_DIRECTION)
            b.flags = b.flags.get() ^ QVA_LF_DIRECTION;
        add(a), add(b);
        auto got = drain();
        // One group of the first key; the second record stopped at the status node.
        ASSERT_EQ(got.size(), 2u);
        EXPECT_EQ(got[0].rec.count.get(), 1u);
        EXPECT_EQ(got[1].rec.count.get(), 1u); // the status node, delivered with its own path
        EXPECT_EQ(got[1].rec.status.get(), 1);
        EXPECT_EQ(log.node_count, 0u);
    }
}

TEST_F(LogTree, SmallBuffersTakeWholeGroupsAcrossReads)
{
    add_policy(13, {QVX_LF_STATUS});
    for (uint16_t s = 1; s <= 5; ++s)
        add(pkt(s, 0, 0));
    qva_flush_logs(&log);
    std::vector<uint8_t> buf;
    ASSERT_EQ(read(buf, 3 * 176 + 100), 0);
    EXPECT_EQ(buf.size(), 3u * 176);
    ASSERT_EQ(read(buf, 3 * 176), 0);
    EXPECT_EQ(buf.size(), 2u * 176);
    EXPECT_EQ(read(buf), GF_ERR_UNAVAIL);
    EXPECT_EQ(log.node_count, 0u);
}

// Random records against a plain group-by: with no limits the delivered groups are the groups of
// the keys; with limits, counts delivered plus counts held equal the records given.
TEST_F(LogTree, DeliveredCountsMatchAGroupByOfTheKeys)
{
    for (int limited = 0; limited < 2; ++limited) {
        SCOPED_TRACE(limited);
        policies.clear();
        add_policy(14, {QVX_LF_STATUS, QVX_LF_FILTERID, QVX_LF_ACTION});
        add_policy(15, {QVX_LF_FILTERID, QVX_LF_DESTPORT});
        policies[0].fields[0].value.range.hi = 20; // status 0..20 for the first, the rest the second
        if (limited) {
            set(QVA_VAR_LOG_TREE_LIMIT, 25);
            policies[1].memory_units = 6;
        }
        std::mt19937 rng(11 + limited);
        std::map<std::tuple<int, uint32_t, uint32_t, uint32_t>, uint32_t> model, seen;
        uint32_t given = 0, delivered = 0;
        std::vector<uint8_t> buf;
        for (int i = 0; i < 4000; ++i) {
            auto r = pkt(uint16_t(rng() % 30), 1, uint16_t(rng() % 6));
            r.event_id = rng() % 5;
            r.action = uint16_t(rng() % 3);
            add(r);
            ++given;
            uint16_t st = r.status.get();
            if (st <= 20)
                model[{14, st, r.event_id.get(), r.action.get()}]++;
            else
                model[{15, 0, r.event_id.get(), dport(r)}]++;
            if (rng() % 50 == 0)
                qva_flush_logs(&log);
            if (rng() % 20 == 0 && read(buf, 176 * (1 + rng() % 8)) == 0) {
                for (auto& d : split(buf)) {
                    delivered += d.rec.count;
                    const auto& x = d.rec;
                    if (x.policy.get() == 14)
                        seen[{14, x.status.get(), x.event_id.get(), x.action.get()}] += x.count;
                    else
                        seen[{15, 0, x.event_id.get(), dport(x)}] += x.count;
                }
            }
        }
        for (auto& d : drain(176 * 3)) {
            delivered += d.rec.count;
            const auto& x = d.rec;
            if (x.policy.get() == 14)
                seen[{14, x.status.get(), x.event_id.get(), x.action.get()}] += x.count;
            else
                seen[{15, 0, x.event_id.get(), dport(x)}] += x.count;
        }
        EXPECT_EQ(delivered + log.old_root.count + log.new_root.count, given);
        if (!limited) {
            EXPECT_EQ(seen, model);
        }
        EXPECT_EQ(log.node_count, 0u);
        log.old_root.count = 0;
    }
}

} // namespace

// Configuration install, clear, filter variables, time-zone adjustment, version and table ioctls.
#include <atomic>
#include <map>
#include <string>
#include <thread>

#include "common/qva_config.h"
#include "common/qva_ioctl.h"
#include "compiler/tests/sample_config.h"
#include "driver/core/core_packet_rules.h"
#include "driver/core/core_trace.h"
#include "driver/core/tests/core_fixture.h"

namespace {

struct Config : CoreFixture {
    static std::vector<uint8_t> image(void (*edit)(sample_config&) = nullptr)
    {
        sample_config c;
        c.hdr.settings[QVA_VAR_17] = 0;
        c.hdr.settings[QVA_VAR_1] = 0;
        c.hdr.settings[QVA_VAR_6] = 77;
        c.hdr.settings[QVA_VAR_WARMUP_MS] = 5000;
        c.hdr.settings[QVA_VAR_TRACE_SEVERITY] = 2;
        c.ifaces[1].in_conn_limit = 5;
        if (edit)
            edit(c);
        return c.write();
    }
    int install(const std::vector<uint8_t>& img, size_t len = SIZE_MAX)
    {
        return qva_set_filter_config(&cfg, img.data(), std::min(len, img.size()), QVA_COPY_KERNEL, 0);
    }
    static void advance_sec(unsigned n) { gf_clock_advance(uint64_t(n) * 1000000); }
    int64_t pool_bytes() { return stat(qva_stats_pool_word(0, QVA_STATS_POOL_BYTES)); }
};

TEST_F(Config, InstallConvertsRebuildsAndSwitches)
{
    // The connections are dropped after the new configuration took over: a packet in between
    // never finds the slot empty.
    int cleared = 0;
    static int* cleared_p;
    static core_config_slot* slot_p;
    static uint32_t gen_seen;
    cleared_p = &cleared;
    slot_p = &cfg;
    core_hooks_g.conntrack_invalidate_all = [] {
        ++*cleared_p;
        qvx_config_header* now = qva_get_filter_config(slot_p);
        gen_seen = now ? now->generation.get() : 0;
    };
    auto img = image();
    ASSERT_EQ(install(img), 0);
    qvx_config_header* h = qva_get_filter_config(&cfg);
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(h->generation.get(), 1u);
    EXPECT_EQ(h->filter_set.get<qvx_filter_set>()->magic.get(), 1u);
    EXPECT_EQ(h->domain.get(), static_cast<void*>(&cfg));
    EXPECT_EQ(qva_filter_variable(h, QVA_VAR_17), 1u);
    EXPECT_EQ(qva_filter_variable(h, QVA_VAR_1), 77u);
    EXPECT_EQ(qva_trace_level(), 2);
    auto* t = h->table.get<qvx_table_rec>();
    auto* ifc = t->vec[QVX_TV_INTERFACES].ptr.get<qvx_interface_config>();
    EXPECT_EQ(ifc[0].install_time.get(), now_sec());
    EXPECT_EQ(ifc[0].warm, 1); // up 100 s, warm-up 5 s
    EXPECT_EQ(ifc[0].limited, 0);
    EXPECT_EQ(ifc[1].limited, 1);
    EXPECT_EQ(cfg.cur, cfg.obj[0]);
    EXPECT_EQ(cleared, 0); // nothing was in force

    // The second goes into the other object; the third overwrites the one just retired at once,
    // as no packet holds it: no time has to pass.
    ASSERT_EQ(install(img), 0);
    EXPECT_EQ(cfg.cur, cfg.obj[1]);
    EXPECT_EQ(qva_get_filter_config(&cfg)->generation.get(), 2u);
    EXPECT_EQ(cleared, 1);
    EXPECT_EQ(gen_seen, 2u);
    ASSERT_EQ(install(img), 0);
    EXPECT_EQ(cfg.cur, cfg.obj[0]);
    EXPECT_EQ(qva_get_filter_config(&cfg)->generation.get(), 3u);

    EXPECT_EQ(qva_clear_filter_config(&cfg), 0);
    EXPECT_EQ(qva_get_filter_config(&cfg), nullptr);
    EXPECT_EQ(qva_clear_filter_config(&cfg), GF_ERR_NO_CONFIG);
}

TEST_F(Config, InstallsInTheFirstSecondAfterBootAreTaken)
{
    gf_clock_set_manual(T0, 1000000);
    EXPECT_EQ(install(image()), 0);
    EXPECT_EQ(install(image()), 0);
}

// A reader's hold keeps its configuration whole: an install that would overwrite the held object
// waits for the hold to go, and refuses (the configuration in force stays) when it does not go
// within the slot's bound; nested holds on a thread see the configuration of the outer one.
TEST_F(Config, AnInstallNeverWritesAnObjectAReaderHolds)
{
    auto a = image([](sample_config& c) { c.hdr.settings[300] = 0xA; });
    auto b = image([](sample_config& c) { c.hdr.settings[300] = 0xB; });
    ASSERT_EQ(install(a), 0);
    core_config_hold outer;
    core_config_take(&cfg, &outer);
    ASSERT_NE(outer.cfg, nullptr);
    ASSERT_EQ(outer.cfg->generation.get(), 1u);
    ASSERT_EQ(install(b), 0); // into the other object
    EXPECT_EQ(qva_get_filter_config(&cfg), outer.cfg) << "the thread reads what it holds";
    core_config_hold inner;
    core_config_take(&cfg, &inner);
    EXPECT_EQ(inner.cfg, outer.cfg);
    core_config_drop(&inner);
    EXPECT_EQ(qva_filter_variable(qva_get_filter_config(&cfg), 300), 0xAu);

    // A hold on another thread sees the one in force.
    const qvx_config_header* seen = nullptr;
    std::thread([&] {
        core_config_hold h;
        core_config_take(&cfg, &h);
        seen = h.cfg;
        core_config_drop(&h);
    }).join();
    ASSERT_NE(seen, nullptr);
    EXPECT_EQ(seen->generation.get(), 2u);

    // The next install would overwrite the held object: refused while the hold stays.
    cfg.drain_ms = 50;
    EXPECT_EQ(install(a), GF_ERR_BUSY);
    EXPECT_EQ(outer.cfg->generation.get(), 1u);
    EXPECT_EQ(qva_filter_variable(outer.cfg, 300), 0xAu);
    core_config_drop(&outer);
    EXPECT_EQ(qva_get_filter_config(&cfg)->generation.get(), 2u);

    // Held on another thread: the install waits for the drop, and writes only after it.
    cfg.drain_ms = CORE_CONFIG_DRAIN_MS;
    std::atomic<int> state{0}; // 1 held, 2 dropped
    std::thread reader([&] {
        core_config_hold h;
        core_config_take(&cfg, &h);
        state = 1;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        EXPECT_EQ(qva_filter_variable(h.cfg, 300), 0xBu);
        state = 2;
        core_config_drop(&h);
    });
    while (state.load() == 0)
        std::this_thread::yield();
    ASSERT_EQ(install(a), 0);        // into gen 1's object, now free
    ASSERT_EQ(install(a), 0);        // into the object the reader held: after its drop
    EXPECT_EQ(state.load(), 2);
    reader.join();
    EXPECT_EQ(qva_get_filter_config(&cfg)->generation.get(), 4u);
}

TEST_F(Config, BadImagesAreRefusedWithModuleCodesAndTheConfigurationStays)
{
    auto good = image();
    ASSERT_EQ(install(good), 0);
    advance_sec(5);
    struct {
        const char* what;
        std::vector<uint8_t> img;
        size_t len;
        int rc;
    } cases[] = {
        {"4,327 bytes", good, 4327, GF_ERR_INVAL},
        {"revision 5051", good, SIZE_MAX, GF_ERR_INVAL},
        {"version 9.1.0", good, SIZE_MAX, GF_ERR_INVAL},
        {"damaged block", good, SIZE_MAX, GF_ERR_INVAL},
        {"trailing magic", good, SIZE_MAX, GF_ERR_INVAL},
        {"cut short", good, good.size() - 1, GF_ERR_INVAL},
        {"unknown opcode", image([](sample_config& c) { c.insns[3].op = 200; }), SIZE_MAX, GF_ERR_INVAL},
    };
    qv::store_be32(cases[1].img.data(), 5051);
    qv::store_be32(cases[2].img.data() + 12, 1);
    cases[3].img[sizeof(qvx_config_header) + 8 + 2 * sizeof(qvx_port_table)] ^= 0x55; // block 2's mark
    cases[4].img[good.size() - 1] ^= 1;
    for (auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(install(c.img, c.len), c.rc);
        qvx_config_header* h = qva_get_filter_config(&cfg);
        ASSERT_NE(h, nullptr);
        EXPECT_EQ(h->generation.get(), 1u);
        EXPECT_EQ(h->n_log_policies.get(), 2u);
        EXPECT_EQ(qva_filter_variable(h, 300), 901u);
    }
}

TEST_F(Config, LargeImageReplacesTheIdleObject)
{
    auto big = image([](sample_config& c) {
        c.strings.resize(3 << 20, 'x');
        c.fs.strings.set(c.strings.data());
        c.fs.strings_len = uint32_t(c.strings.size());
    });
    ASSERT_GT(big.size(), 3u << 20);
    int64_t before = pool_bytes();
    ASSERT_EQ(install(big), 0);
    EXPECT_EQ(cfg.cur->capacity, big.size() + 8);
    // The new configuration's packet-rule index comes from the same pool.
    core_config_hold hold;
    core_config_take(&cfg, &hold);
    const packet_rule_index* x = hold.data ? hold.data->rules : nullptr;
    core_config_drop(&hold);
    ASSERT_NE(x, nullptr);
    EXPECT_EQ(pool_bytes() - before - int64_t(x->bytes), int64_t(big.size() + 8) - int64_t(CORE_CONFIG_OBJ_SIZE));
    EXPECT_EQ(cfg.obj[1]->capacity, CORE_CONFIG_OBJ_SIZE);
}

// Two installs at once: one after the other, never both into the same object; the configuration
// in force is whole and is the one that went in last.
TEST_F(Config, ConcurrentInstallsNeverShareTheIdleObject)
{
    auto a = image();
    auto b = image([](sample_config& c) { c.hdr.settings[300] = 0xB; });
    ASSERT_EQ(install(a), 0);
    for (int round = 0; round < 30; ++round) {
        advance_sec(3);
        std::atomic<int> go{0};
        int ra = 1, rb = 1;
        std::thread ta([&] { while (!go) {} ra = install(a); });
        std::thread tb([&] { while (!go) {} rb = install(b); });
        go = 1;
        ta.join();
        tb.join();
        ASSERT_EQ(ra, 0);
        ASSERT_EQ(rb, 0);
        qvx_config_header* h = qva_get_filter_config(&cfg);
        ASSERT_EQ(h->n_log_policies.get(), 2u);
        ASSERT_EQ(h->filter_set.get<qvx_filter_set>()->n_insns.get(), 7u);
        uint32_t v = qva_filter_variable(h, 300);
        EXPECT_TRUE(v == 300u * 3 + 1 || v == 0xBu) << v;
    }
}

// Variables set by ioctl while packets read the configuration in force (make tsan checks that the
// two sides never race), and installs beside them: every reader sees a value one of the sets stored.
TEST_F(Config, VariablesSetWhileReadersReadThem)
{
    auto zero = image([](sample_config& c) { c.hdr.settings[300] = 0; });
    ASSERT_EQ(install(zero), 0);
    std::atomic<bool> stop{false};
    std::atomic<int> odd{0};
    std::thread reader([&] {
        while (!stop.load()) {
            core_config_hold h;
            core_config_take(&cfg, &h);
            if (h.cfg) {
                uint32_t v = qva_filter_variable(h.cfg, 300);
                if (v != 0 && (v < 1000 || v > 1200))
                    ++odd;
            }
            core_config_drop(&h);
        }
    });
    for (uint32_t i = 0; i < 200; ++i) {
        qva_filter_variable_s var{300, 1000 + i};
        uint32_t produced = 0;
        ASSERT_EQ(qva_access_filter_variable(&cfg, &var, 8, 0, nullptr, 0, 0, &produced, true), 0);
        if (i % 50 == 49) { // the new configuration starts from the image's own value again
            ASSERT_EQ(install(zero), 0);
        }
    }
    stop = true;
    reader.join();
    EXPECT_EQ(odd.load(), 0);
}

TEST_F(Config, FilterVariables)
{
    qva_filter_variable_s var{17, 0}, out{};
    uint32_t produced = 99;
    EXPECT_EQ(qva_access_filter_variable(&cfg, &var, 8, 0, &out, 8, 0, &produced, true), GF_ERR_NO_CONFIG);
    ASSERT_EQ(install(image()), 0);

    struct {
        uint32_t id, in_len, out_len;
        bool set;
        int rc;
    } cases[] = {
        {1024, 8, 8, true, GF_ERR_INVAL}, {1024, 4, 8, false, GF_ERR_INVAL}, {17, 7, 8, true, GF_ERR_INVAL},
        {17, 3, 8, false, GF_ERR_INVAL},  {17, 4, 7, false, GF_ERR_INVAL},  {1023, 8, 0, true, 0},
        {1023, 4, 8, false, 0},
    };
    for (auto& c : cases) {
        qva_filter_variable_s in{c.id, 5};
        EXPECT_EQ(qva_access_filter_variable(&cfg, &in, c.in_len, 0, &out, c.out_len, 0, &produced, c.set), c.rc)
            << c.id << " " << c.in_len << " " << c.out_len;
    }
    ASSERT_EQ(qva_access_filter_variable(&cfg, &var, 8, 0, &out, 8, 0, &produced, true), 0);
    EXPECT_EQ(produced, 0u);
    ASSERT_EQ(qva_access_filter_variable(&cfg, &var, 4, 0, &out, 8, 0, &produced, false), 0);
    EXPECT_EQ(produced, 8u);
    EXPECT_EQ(out.id, 17u);
    EXPECT_EQ(out.value, 1u);
    qva_filter_variable_s sev{QVA_VAR_TRACE_SEVERITY, 3};
    ASSERT_EQ(qva_access_filter_variable(&cfg, &sev, 8, 0, &out, 8, 0, &produced, true), 0);
    EXPECT_EQ(qva_trace_level(), 3);
    qva_trace_reset();
}

TEST_F(Config, TimeZoneAndVersion)
{
    struct {
        int32_t v;
        uint32_t len;
        int rc;
    } cases[] = {{86400, 4, 0}, {-86400, 4, 0}, {86401, 4, GF_ERR_RANGE}, {-86401, 4, GF_ERR_RANGE},
                 {0, 3, GF_ERR_INVAL}, {0, 8, GF_ERR_INVAL}};
    for (auto& c : cases) {
        int64_t buf = c.v;
        EXPECT_EQ(qva_set_tz_adjust(&buf, c.len, 0), c.rc) << c.v;
    }
    int32_t tz = 0;
    uint32_t produced = 0;
    ASSERT_EQ(qva_get_tz_adjust(&tz, 4, 0, &produced), 0);
    EXPECT_EQ(tz, -86400);
    EXPECT_EQ(produced, 4u);
    gf_set_tz_adjust(0);

    char v[16];
    EXPECT_EQ(qva_get_version(v, 15, 0, &produced), GF_ERR_INVAL);
    ASSERT_EQ(qva_get_version(v, 16, 0, &produced), 0);
    EXPECT_EQ(produced, 16u);
    EXPECT_EQ(std::string(v, 16), std::string("9.0.0.5505\0" "5060\0", 16));
}

std::map<std::string, uint32_t> g_table;

TEST_F(Config, TableIoctlsCheckTheirRecord)
{
    g_table = {{"a.b/k1", 1}, {"a.b/k2", 2}};
    core_hooks_g.table_set = [](const char* p, const char* k, uint32_t v) {
        g_table[std::string(p) + "/" + k] = v;
        return 0;
    };
    core_hooks_g.table_get = [](const char* p, const char* k, uint32_t* v) {
        auto it = g_table.find(std::string(p) + "/" + k);
        if (it == g_table.end())
            return GF_ERR_UNAVAIL + 0;
        *v = it->second;
        return 0;
    };
    auto entry = [](const char* path, const char* key, uint32_t value) {
        qva_table_entry_s e{};
        std::strncpy(e.path, path, sizeof e.path - 1);
        std::strncpy(e.key, key, sizeof e.key - 1);
        e.value = value;
        e.check = qva_table_entry_sum(&e);
        return e;
    };
    qva_table_entry_s e = entry("a.b", "k3", 3), out{};
    uint32_t produced = 0;
    EXPECT_EQ(qva_table_set(&cfg, &e, 300, &out, 300, &produced, 0, 0), GF_ERR_NO_CONFIG);
    ASSERT_EQ(install(image()), 0);

    auto bad = e;
    bad.check = bad.check + 1;
    EXPECT_EQ(qva_table_set(&cfg, &bad, 300, &out, 300, &produced, 0, 0), GF_ERR_INVAL);
    EXPECT_EQ(qva_table_set(&cfg, &e, 299, &out, 300, &produced, 0, 0), GF_ERR_NOSPACE);
    EXPECT_EQ(qva_table_get(&cfg, &e, 300, &out, 299, &produced, 0, 0), GF_ERR_NOSPACE);
    EXPECT_EQ(g_table.size(), 2u);

    ASSERT_EQ(qva_table_set(&cfg, &e, 300, &out, 300, &produced, 0, 0), 0);
    EXPECT_EQ(g_table["a.b/k3"], 3u);
    auto q = entry("a.b", "k2", 0);
    ASSERT_EQ(qva_table_get(&cfg, &q, 300, &out, 300, &produced, 0, 0), 0);
    EXPECT_EQ(produced, 300u);
    EXPECT_EQ(out.value, 2u);
    EXPECT_EQ(out.check, qva_table_entry_sum(&out));
    EXPECT_EQ(qva_table_walk(&cfg, &q, 300, &out, 300, &produced, 0, 0), GF_ERR_UNAVAIL); // no tables yet
}

} // namespace

// A configuration slot and a log state on the manual clock, with the statistics counters caught.
#pragma once

#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <cstring>
#include <vector>

#include "driver/core/core_config.h"
#include "driver/core/core_hooks.h"
#include "driver/core/core_log.h"
#include "driver/core/core_stats.h"
#include "driver/platform/gf_platform.h"

struct CoreFixture : ::testing::Test {
    core_config_slot cfg{};
    core_log_state log{};

    static constexpr uint64_t T0 = 1700000000ull * 1000000; // UTC of the manual clock

    void SetUp() override
    {
        core_hooks_g = {};
        ASSERT_EQ(core_stats_init(), 0);
        gf_clock_set_manual(T0, 100ull * 1000000);
        ASSERT_EQ(dom_config_init(&cfg, &cfg, &log), 0);
        ASSERT_EQ(core_log_init(&log, &cfg), 0);
    }
    void TearDown() override
    {
        core_log_exit(&log);
        dom_config_exit(&cfg);
        core_stats_exit();
        core_hooks_g = {};
        gf_clock_set_real();
    }

    // Statistics counter c summed over the CPUs.
    static int64_t stat(unsigned c)
    {
        qva_stats_s rec{};
        rec.hdr.n_cpus = 1;
        rec.hdr.n_counters = QVA_STATS_COUNTERS;
        qva_accum_cpu_stats(nullptr, &rec);
        return int64_t(rec.sum[c].get());
    }

    static uint32_t now_sec() { return uint32_t(gf_clock_utc_usec() / 1000000); }

    static qva_log_entry_s record(uint32_t sec = now_sec())
    {
        qva_log_entry_s r{};
        r.sec = sec;
        r.size = QVA_LOG_ENTRY_SIZE;
        r.flags = QVA_LF_ALWAYS;
        return r;
    }

    // One read of the main device into a buffer of `size` bytes.
    int read(std::vector<uint8_t>& out, uint32_t size = 64 * 1024)
    {
        out.assign(size, 0xEE);
        uint32_t produced = 0;
        int rc = gf_log_get(&log, out.data(), size, &produced, 0);
        out.resize(produced);
        return rc;
    }

    // Every record of a read, with its data.
    struct delivered {
        qva_log_entry_s rec;
        std::vector<uint8_t> data;
    };
    static std::vector<delivered> split(const std::vector<uint8_t>& buf)
    {
        std::vector<delivered> v;
        for (size_t at = 0; at < buf.size();) {
            delivered d;
            std::memcpy(&d.rec, buf.data() + at, sizeof d.rec);
            uint32_t n = d.rec.len.get() - QVA_LOG_ENTRY_HDR;
            d.data.assign(buf.begin() + at + QVA_LOG_ENTRY_SIZE, buf.begin() + at + QVA_LOG_ENTRY_SIZE + n);
            at += QVA_LOG_ENTRY_SIZE + n;
            v.push_back(std::move(d));
        }
        return v;
    }
};

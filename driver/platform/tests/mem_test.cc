#include <cstring>
#include <vector>

#include <gtest/gtest.h>

#include "common/qva_stats.h"
#include "driver/platform/gf_platform.h"

namespace {

// A statistics record with per-CPU blocks, named as the counting target for one test.
struct StatsTarget {
    qva_stats_s rec{};
    std::vector<uint64_t> blocks;

    StatsTarget()
        : blocks(size_t(gf_get_max_cpu()) * QVA_STATS_WORDS)
    {
        rec.hdr.counters = uint64_t(uintptr_t(blocks.data()));
        rec.hdr.n_counters = QVA_STATS_COUNTERS;
        rec.hdr.n_pools = QVA_STATS_POOLS;
        rec.hdr.n_cpus = uint16_t(gf_get_max_cpu());
        gf_alloc_set_stats_buffer(&rec.hdr);
    }
    ~StatsTarget() { gf_alloc_set_stats_buffer(nullptr); }

    uint64_t sum(unsigned word) const
    {
        uint64_t s = 0;
        for (int c = 0; c < gf_get_max_cpu(); c++)
            s += blocks[size_t(c) * QVA_STATS_WORDS + word];
        return s;
    }
    uint64_t pool(unsigned p, unsigned which) const { return sum(qva_stats_pool_word(p, which)); }
};

TEST(Memory, BlockCarriesSizeHeaderAndZeroFlag)
{
    StatsTarget stats;
    auto* p = static_cast<uint8_t*>(__gf_alloc(100, GF_ALLOC_ZERO));
    ASSERT_NE(nullptr, p);
    uint32_t total;
    std::memcpy(&total, p - GF_MEM_HEADER, 4);
    EXPECT_EQ(116u, total);
    EXPECT_EQ(std::vector<uint8_t>(100, 0), std::vector<uint8_t>(p, p + 100));
    EXPECT_EQ(1u, stats.pool(0, QVA_STATS_POOL_ALLOCS));
    EXPECT_EQ(100u, stats.pool(0, QVA_STATS_POOL_BYTES));
    EXPECT_EQ(1u, stats.pool(0, QVA_STATS_POOL_BLOCKS));
    __gf_free(p);
    EXPECT_EQ(1u, stats.pool(0, QVA_STATS_POOL_ALLOCS));
    EXPECT_EQ(0u, stats.pool(0, QVA_STATS_POOL_BYTES));
    EXPECT_EQ(0u, stats.pool(0, QVA_STATS_POOL_BLOCKS));
}

TEST(Memory, NothingCountedWithoutTarget)
{
    void* p = gf_alloc(10);
    StatsTarget stats;
    gf_free(p); // uncounted blocks freed later leave the live counters below zero, as the kernel's do
    EXPECT_EQ(0u, stats.pool(0, QVA_STATS_POOL_ALLOCS));
    EXPECT_EQ(uint64_t(-1), stats.pool(0, QVA_STATS_POOL_BLOCKS));
}

TEST(Memory, FailPointFailsChosenAllocations)
{
    ASSERT_EQ(0, gf_failpoint_set("gf_alloc", GF_ERR_NOMEM, 2, 1));
    std::vector<void*> got;
    for (int i = 0; i < 5; i++)
        got.push_back(gf_alloc(8));
    EXPECT_NE(nullptr, got[0]);
    EXPECT_NE(nullptr, got[1]);
    EXPECT_EQ(nullptr, got[2]);
    EXPECT_NE(nullptr, got[3]);
    EXPECT_NE(nullptr, got[4]);
    for (void* p : got)
        gf_free(p);
    gf_failpoint_clear_all();
}

TEST(Memory, CachedAllocatorRefusesBadArguments)
{
    struct Case {
        uint32_t size;
        const char* name;
        uint32_t slot;
    } cases[] = {{16, nullptr, 1}, {16, "", 1}, {0, "obj", 1}, {16, "obj", 11}, {16, "obj", 200}};
    for (const Case& c : cases)
        EXPECT_EQ(nullptr, gf_cached_allocator_new(c.size, c.name, 0, c.slot)) << c.size << " " << c.slot;
}

TEST(Memory, CachedAllocatorCountsItsPoolAndZeroes)
{
    StatsTarget stats;
    gf_cached_allocator* a = gf_cached_allocator_new(48, "test:obj", GF_ALLOC_ZERO, 3);
    ASSERT_NE(nullptr, a);
    EXPECT_EQ(48u, stats.rec.hdr.pool_object_size[3].get());
    EXPECT_STREQ("test:obj", a->name);
    auto* o1 = static_cast<uint8_t*>(gf_cached_alloc(a));
    auto* o2 = static_cast<uint8_t*>(gf_cached_alloc(a));
    ASSERT_TRUE(o1 && o2);
    EXPECT_EQ(std::vector<uint8_t>(48, 0), std::vector<uint8_t>(o1, o1 + 48));
    EXPECT_EQ(2u, stats.pool(3, QVA_STATS_POOL_ALLOCS));
    EXPECT_EQ(96u, stats.pool(3, QVA_STATS_POOL_BYTES));
    gf_cached_free(a, o1);
    gf_cached_free(a, nullptr);
    EXPECT_EQ(1u, stats.pool(3, QVA_STATS_POOL_BLOCKS));
    gf_failpoint_set("gf_cached_alloc", GF_ERR_NOMEM, 0, 1);
    EXPECT_EQ(nullptr, gf_cached_alloc(a));
    gf_cached_free(a, o2);
    EXPECT_EQ(0u, stats.pool(3, QVA_STATS_POOL_BYTES));
    gf_cached_allocator_delete(a);
}

TEST(PerCpu, StackAvailIsPlausible)
{
    size_t avail = gf_stack_avail();
    EXPECT_GT(avail, 4096u);
    EXPECT_LT(avail, size_t(1) << 30);
}

} // namespace

#include "driver/platform/gf_mem.h"

#include <pthread.h>

#include <atomic>
#include <cstdlib>
#include <cstring>

#include "common/qva_stats.h"
#include "driver/platform/gf_console.h"
#include "driver/platform/gf_cpu.h"
#include "driver/platform/gf_failpoint.h"

namespace {

// Header of a general block: the total size first, then a mark that catches foreign pointers.
struct block_header {
    uint32_t total;
    uint32_t mark;
    uint64_t reserved;
};
static_assert(sizeof(block_header) == GF_MEM_HEADER);
constexpr uint32_t kLiveMark = 0x6766616cu; // "gfal"
constexpr uint32_t kFreeMark = 0x67666672u; // "gffr"

// The counting target. Loads and unloads run single-threaded, so the pointers only need to be
// published atomically to allocations racing on other threads.
pthread_mutex_t g_stats_lock = PTHREAD_MUTEX_INITIALIZER;
std::atomic<qva_stats_header_s*> g_stats;
std::atomic<uint64_t*> g_blocks;
std::atomic<int> g_ncpu;
uint32_t g_pool_size[GF_MEM_POOLS]; // guarded by g_stats_lock

void count(uint32_t pool, int64_t allocs, int64_t bytes, int64_t blocks)
{
    uint64_t* base = g_blocks.load(std::memory_order_acquire);
    if (!base)
        return;
    int cpu = gf_get_cpu();
    if (cpu < g_ncpu.load(std::memory_order_relaxed)) {
        uint64_t* w = base + size_t(cpu) * QVA_STATS_WORDS + qva_stats_pool_word(pool, 0);
        if (allocs)
            gf_counter_add(&w[QVA_STATS_POOL_ALLOCS], uint64_t(allocs));
        gf_counter_add(&w[QVA_STATS_POOL_BYTES], uint64_t(bytes));
        gf_counter_add(&w[QVA_STATS_POOL_BLOCKS], uint64_t(blocks));
    }
    gf_put_cpu(cpu);
}

} // namespace

void* __gf_alloc(size_t size, uint32_t flags)
{
    if (size > UINT32_MAX - GF_MEM_HEADER || gf_failpoint_check("gf_alloc"))
        return nullptr;
    size_t total = size + GF_MEM_HEADER;
    void* raw = (flags & GF_ALLOC_ZERO) ? std::calloc(1, total) : std::malloc(total);
    if (!raw)
        return nullptr;
    block_header* h = static_cast<block_header*>(raw);
    h->total = uint32_t(total);
    h->mark = kLiveMark;
    count(0, 1, int64_t(size), 1);
    return h + 1;
}

void __gf_free(void* p)
{
    if (!p)
        return;
    block_header* h = static_cast<block_header*>(p) - 1;
    if (h->mark != kLiveMark) {
        gf_warn("__gf_free: %p is not a live block\n", p);
        gf_panic(0);
        return;
    }
    h->mark = kFreeMark;
    count(0, 0, -int64_t(h->total - GF_MEM_HEADER), -1);
    std::free(h);
}

gf_cached_allocator* gf_cached_allocator_new(uint32_t size, const char* name, uint32_t flags, uint32_t slot)
{
    if (!name || !*name || size == 0 || slot >= GF_MEM_POOLS)
        return nullptr;
    gf_cached_allocator* a = static_cast<gf_cached_allocator*>(std::calloc(1, sizeof(gf_cached_allocator)));
    if (!a)
        return nullptr;
    a->flags = flags;
    a->size = size;
    std::strncpy(a->name, name, sizeof(a->name) - 1);
    a->slot = slot;
    pthread_mutex_lock(&g_stats_lock);
    g_pool_size[slot] = size;
    if (qva_stats_header_s* s = g_stats.load())
        s->pool_object_size[slot] = size;
    pthread_mutex_unlock(&g_stats_lock);
    return a;
}

void* gf_cached_alloc(gf_cached_allocator* a)
{
    if (!a || gf_failpoint_check("gf_cached_alloc"))
        return nullptr;
    void* p = (a->flags & GF_ALLOC_ZERO) ? std::calloc(1, a->size) : std::malloc(a->size);
    if (!p)
        return nullptr;
    gf_counter_add(&a->live, 1);
    count(a->slot, 1, a->size, 1);
    return p;
}

void gf_cached_free(gf_cached_allocator* a, void* p)
{
    if (!a || !p)
        return;
    gf_counter_sub(&a->live, 1);
    count(a->slot, 0, -int64_t(a->size), -1);
    std::free(p);
}

void gf_cached_allocator_delete(gf_cached_allocator* a)
{
    if (!a)
        return;
    if (uint64_t live = gf_counter_read(&a->live))
        gf_warn("gf_cached_allocator_delete: %s still has %llu objects\n", a->name, (unsigned long long)live);
    std::free(a);
}

void gf_alloc_set_stats_buffer(qva_stats_header_s* stats)
{
    pthread_mutex_lock(&g_stats_lock);
    if (!stats) {
        g_blocks.store(nullptr, std::memory_order_release);
        g_stats.store(nullptr);
        g_ncpu.store(0);
    } else {
        for (unsigned i = 0; i < GF_MEM_POOLS; i++)
            stats->pool_object_size[i] = g_pool_size[i];
        g_ncpu.store(stats->n_cpus);
        g_stats.store(stats);
        g_blocks.store(reinterpret_cast<uint64_t*>(uintptr_t(stats->counters.get())), std::memory_order_release);
    }
    pthread_mutex_unlock(&g_stats_lock);
}

int gf_memmove(void* dst, const void* src, size_t n)
{
    std::memmove(dst, src, n);
    return 0;
}

int gf_memset(void* dst, int c, size_t n)
{
    std::memset(dst, c, n);
    return 0;
}

int gf_memcmp(const void* a, const void* b, size_t n)
{
    return std::memcmp(a, b, n);
}

void* gf_memchr(const void* p, int c, size_t n)
{
    return const_cast<void*>(std::memchr(p, c, n));
}

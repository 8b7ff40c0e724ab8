// Memory of the filter module: a general allocator behind a 16-byte header and named cached allocators
// for the fixed-size objects of the hot paths. Neither sleeps; a failure is a null pointer. Once a
// statistics record is named, every allocation is counted in the per-CPU pool counters (pool 0 is the
// general allocator, pools 1 to 10 the cached allocators).
#pragma once

#include <cstddef>
#include <cstdint>

struct qva_stats_header_s;

enum {
    GF_ALLOC_ZERO = 2, // zero the memory handed out
};

enum {
    GF_MEM_POOLS = 11,
    GF_MEM_HEADER = 16,
};

void* __gf_alloc(size_t size, uint32_t flags);
void __gf_free(void* p);

// Convenience forms; gf_free ignores null.
inline void* gf_alloc(size_t size) { return __gf_alloc(size, 0); }
inline void* gf_zalloc(size_t size) { return __gf_alloc(size, GF_ALLOC_ZERO); }
inline void gf_free(void* p)
{
    if (p)
        __gf_free(p);
}

// A named cache of equal-sized objects. 64 bytes, as the statistics header reports pools by slot.
struct gf_cached_allocator {
    void* cache;         // backing store of the platform (unused on POSIX)
    uint32_t flags;      // GF_ALLOC_ZERO: zero every object
    uint32_t size;       // object size
    char name[32];       // NUL-terminated
    uint32_t slot;       // statistics pool 1..10 (0 = general)
    uint32_t reserved;
    uint64_t live;       // objects handed out and not returned
};
static_assert(sizeof(gf_cached_allocator) == 64);

gf_cached_allocator* gf_cached_allocator_new(uint32_t size, const char* name, uint32_t flags, uint32_t slot);
void* gf_cached_alloc(gf_cached_allocator* a);
void gf_cached_free(gf_cached_allocator* a, void* p);
void gf_cached_allocator_delete(gf_cached_allocator* a);

// Names the statistics record whose per-CPU blocks receive the pool counters; null stops counting.
// The record's header learns the object size of every pool that has an allocator.
void gf_alloc_set_stats_buffer(qva_stats_header_s* stats);

int gf_memmove(void* dst, const void* src, size_t n);
int gf_memset(void* dst, int c, size_t n);
int gf_memcmp(const void* a, const void* b, size_t n);
void* gf_memchr(const void* p, int c, size_t n);

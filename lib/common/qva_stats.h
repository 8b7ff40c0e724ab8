// The filter's statistics record as the statistics ioctls return it: a 128-byte big-endian header and
// the sums of every counter and memory pool. The module keeps the same header for itself, whose
// counter-area word then points at its per-CPU blocks (native u64 each, QVA_STATS_WORDS per CPU).
#pragma once

#include <cstddef>
#include <cstdint>

#include "common/byteorder.h"

enum {
    QVA_STATS_COUNTERS = 166,
    QVA_STATS_POOLS = 11,
    QVA_STATS_WORDS = QVA_STATS_COUNTERS + 3 * QVA_STATS_POOLS, // 199 u64 per CPU block
    QVA_STATS_HEADER_SIZE = 128,
    QVA_STATS_RECORD_SIZE = QVA_STATS_HEADER_SIZE + 8 * QVA_STATS_WORDS, // 1,720

    // Per pool, at QVA_STATS_COUNTERS + 3 * pool:
    QVA_STATS_POOL_ALLOCS = 0, // allocations made
    QVA_STATS_POOL_BYTES = 1,  // bytes live
    QVA_STATS_POOL_BLOCKS = 2, // blocks live
};

struct qva_stats_header_s {
    qv::be32 major;    // 9
    qv::be32 minor;    // 0
    qv::be32 patch;    // 0
    qv::be32 build;    // 5505
    qv::be64 pool_object_size[QVA_STATS_POOLS];
    qv::be64 counters; // counter area of the record's owner
    qv::be16 n_counters;
    qv::be16 n_pools;
    qv::be16 n_cpus;
    uint8_t reserved[10];
};
static_assert(sizeof(qva_stats_header_s) == QVA_STATS_HEADER_SIZE);
static_assert(offsetof(qva_stats_header_s, pool_object_size) == 16);
static_assert(offsetof(qva_stats_header_s, counters) == 104);
static_assert(offsetof(qva_stats_header_s, n_counters) == 112);
static_assert(offsetof(qva_stats_header_s, n_pools) == 114);
static_assert(offsetof(qva_stats_header_s, n_cpus) == 116);

struct qva_stats_s {
    qva_stats_header_s hdr;
    qv::be64 sum[QVA_STATS_WORDS];
};
static_assert(sizeof(qva_stats_s) == QVA_STATS_RECORD_SIZE);
static_assert(offsetof(qva_stats_s, sum) == 128);

constexpr unsigned qva_stats_pool_word(unsigned pool, unsigned which)
{
    return QVA_STATS_COUNTERS + 3 * pool + which;
}

// The header a caller sends with a statistics request: room for every counter and pool, one CPU
// block (the module sums the CPUs), and the caller's own counter-area word, which comes back as is.
inline qva_stats_header_s qva_stats_request(uint64_t counters)
{
    qva_stats_header_s h{};
    h.counters = counters;
    h.n_counters = QVA_STATS_COUNTERS;
    h.n_pools = QVA_STATS_POOLS;
    h.n_cpus = 1;
    return h;
}

// Atomic access to the run-time fields of installed records, for the module's packet threads.
#ifndef COMPILER_CFG_RECORDS_ATOMIC_H
#define COMPILER_CFG_RECORDS_ATOMIC_H

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "compiler/cfg/records.h"

// Run-time words of installed records (a rule's schedule check time and last data-log time, a
// context's value bit, expiry and generation pair, a payload filter's last log time) are read and
// written by every packet thread at once: whole-word atomics over the big-endian words. The image
// places every record vector 8-aligned and each record's size is a multiple of 8, so these words,
// at offsets that are multiples of 4, are aligned for the atomic access.
inline bool qvx_rt_aligned(const qv::be32& field)
{
    return reinterpret_cast<uintptr_t>(&field) % std::atomic_ref<uint32_t>::required_alignment == 0;
}

inline uint32_t qvx_ctx_load(const qv::be32& field)
{
    uint32_t raw = std::atomic_ref<uint32_t>(*reinterpret_cast<uint32_t*>(const_cast<qv::be32*>(&field)))
                       .load(std::memory_order_relaxed);
    return qv::load_be32(&raw);
}

inline void qvx_ctx_store(qv::be32& field, uint32_t value)
{
    uint32_t raw;
    qv::store_be32(&raw, value);
    std::atomic_ref<uint32_t>(*reinterpret_cast<uint32_t*>(&field)).store(raw, std::memory_order_relaxed);
}

// A time stamp kept in a read-only record for a cache (a rule's schedule check, a data-log or
// log-interval time): 0 (never) when the word is not aligned for an atomic access, where a store is
// dropped; the cache is then only missed, never read torn.
inline uint32_t qvx_stamp_load(const qv::be32& field)
{
    return qvx_rt_aligned(field) ? qvx_ctx_load(field) : 0;
}

inline void qvx_stamp_store(const qv::be32& field, uint32_t value)
{
    if (qvx_rt_aligned(field))
        qvx_ctx_store(const_cast<qv::be32&>(field), value);
}

static_assert(offsetof(qvx_packet_rule, schedule_check) % 4 == 0 && offsetof(qvx_packet_rule, last_log) % 4 == 0 &&
              sizeof(qvx_packet_rule) % 8 == 0);
static_assert(offsetof(qvx_filter_rec, last_log) % 4 == 0 && sizeof(qvx_filter_rec) % 8 == 0);
static_assert(offsetof(qvx_context_rec, flags) % 4 == 0 && sizeof(qvx_context_rec) % 8 == 0);

inline void qvx_ctx_set_value(qvx_context_rec& c, bool value)
{
    uint32_t bit;
    qv::store_be32(&bit, QVX_CTX_VALUE);
    std::atomic_ref<uint32_t> flags(*reinterpret_cast<uint32_t*>(&c.flags));
    if (value)
        flags.fetch_or(bit, std::memory_order_relaxed);
    else
        flags.fetch_and(~bit, std::memory_order_relaxed);
}

#endif

// Atomic access to the run-time fields of installed records, for the module's packet threads.
#ifndef COMPILER_CFG_RECORDS_ATOMIC_H
#define COMPILER_CFG_RECORDS_ATOMIC_H

#include <atomic>
#include <cstdint>

#include "compiler/cfg/records.h"

// The run-time fields of an installed context record (the value bit, the expiry, the generation
// pair) are read and written by every packet thread at once: whole-word atomics over the big-endian
// words, and the value bit set or cleared without rewriting the other flags. The image places the
// records 8-aligned, so each word is aligned for the atomic access.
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

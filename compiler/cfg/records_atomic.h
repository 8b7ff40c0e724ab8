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

// The cached result of a context's program, for a cache time or, on_update, until the named tables
// change: one 64-bit word over the record's module-state words `expiry` and `cached_gen` (offset 8 of
// a record placed 8-aligned, big-endian as the record), holding the result together with the keys it
// was worked out under. Bits 63-32 (the word `expiry`): the time it holds until (cache time), 0 for
// none; bits 31-2: the low 30 bits of the table-change count it was worked out at; bit 1: that count
// is kept (on_update); bit 0: the result.
// A thread publishes the word only after the program ran, in one store, so no thread ever reads a
// result under keys it was not worked out for: fresh keys published ahead of their result once let
// the other queue threads take the zero of the file for the answer until the program finished (a
// deny rule under a true context passed packets right after an install). A thread that finds no
// result for its keys runs the program itself. The zero word holds nothing, an install clears the
// word, and a word not aligned for the access holds nothing either (every look runs the program).
inline constexpr uint64_t QVX_CTX_CACHE_VALUE = 1;
inline constexpr uint64_t QVX_CTX_CACHE_BY_CHANGES = 2;
inline constexpr uint32_t QVX_CTX_CACHE_CHANGES_MASK = 0x3FFFFFFF;

inline uint64_t* qvx_ctx_cache_word(const qvx_context_rec& c)
{
    auto* w = reinterpret_cast<uint64_t*>(reinterpret_cast<uintptr_t>(&c.expiry));
    return reinterpret_cast<uintptr_t>(w) % std::atomic_ref<uint64_t>::required_alignment == 0 ? w : nullptr;
}

// The word as a number (it is kept big-endian, as every word of the record).
inline uint64_t qvx_ctx_cache_load(uint64_t* w)
{
    uint64_t raw = std::atomic_ref<uint64_t>(*w).load(std::memory_order_acquire);
    return qv::load_be64(&raw);
}

// The word's result when it holds for a look at `changes` (the named tables' change count) and
// `now`; -1 when it holds nothing for them.
inline int qvx_ctx_cache_get(const qvx_context_rec& c, uint32_t changes, uint32_t now)
{
    uint64_t* w = qvx_ctx_cache_word(c);
    if (!w)
        return -1;
    uint64_t v = qvx_ctx_cache_load(w);
    uint32_t lo = uint32_t(v), until = uint32_t(v >> 32);
    bool hit = ((lo & QVX_CTX_CACHE_BY_CHANGES) && (lo >> 2) == (changes & QVX_CTX_CACHE_CHANGES_MASK)) ||
               (until && until >= now);
    return hit ? int(v & QVX_CTX_CACHE_VALUE) : -1;
}

// The last result published, whatever its keys: what a program that failed leaves in force.
inline bool qvx_ctx_cache_last(const qvx_context_rec& c)
{
    uint64_t* w = qvx_ctx_cache_word(c);
    return w && (qvx_ctx_cache_load(w) & QVX_CTX_CACHE_VALUE);
}

// Publishes a result worked out at `changes` (read before the program ran, so a change while it
// ran leaves the result stale, never a stale result fresh) and `now`, keyed as the context caches.
inline void qvx_ctx_cache_put(qvx_context_rec& c, uint32_t changes, uint32_t now, bool value)
{
    uint64_t* w = qvx_ctx_cache_word(c);
    if (!w)
        return;
    uint32_t secs = c.cache_secs.get();
    uint64_t until = secs ? (now + secs < now ? 0xFFFFFFFFu : now + secs) : 0;
    uint64_t lo = value ? QVX_CTX_CACHE_VALUE : 0;
    if (c.flags.get() & QVX_CTX_ON_UPDATE)
        lo |= QVX_CTX_CACHE_BY_CHANGES | uint64_t(changes & QVX_CTX_CACHE_CHANGES_MASK) << 2;
    uint64_t raw;
    qv::store_be64(&raw, until << 32 | lo);
    std::atomic_ref<uint64_t>(*w).store(raw, std::memory_order_release);
}

inline void qvx_ctx_cache_clear(qvx_context_rec& c)
{
    if (uint64_t* w = qvx_ctx_cache_word(c))
        std::atomic_ref<uint64_t>(*w).store(0, std::memory_order_relaxed);
}

static_assert(offsetof(qvx_context_rec, expiry) == 8 && offsetof(qvx_context_rec, cached_gen) == 12);

#endif

// Per-CPU statistics counters of the module and the statistics ioctls. Counters are added to on the
// current CPU without locks; the ioctls sum every CPU.
#pragma once

#include <cstdint>

#include "common/qva_stats.h"

struct core_dom;

// Counter indices owned here; the other Parts name theirs.
enum {
    CORE_STAT_PAYLOAD_PACKETS = 0,
    CORE_STAT_PAYLOAD_MATCHES = 20,
    CORE_STAT_PAYLOAD_EVENTS = 21,
    CORE_STAT_LOG_REFUSED = 70,
    CORE_STAT_LOG_TRUNCATED = 71,
    CORE_STAT_LOG_TREE_NODES = 72,
    CORE_STAT_LOG_NO_DOMAIN = 73,
    // Counted by the hook back-ends of the host program: every packet handed to the module's hook,
    // and each it did not let through.
    HOST_STAT_PKT_IN = 96,
    HOST_STAT_PKT_FILTERED = 97,
    // Counted by the hook back-end: packets the kernel dropped unjudged because the queue to the
    // filter was full, or because the queue's socket was.
    CORE_STAT_QUEUE_FULL_DROPS = 150,
    CORE_STAT_QUEUE_SOCKET_DROPS = 151,
    // Counted by the hook back-end: packets a queue of the filter was given that came through no
    // chain of the filter (another hook or family), dropped.
    HOST_STAT_QUEUE_FOREIGN_DROPS = 153,
    // Packet rules checked in full by the rule walk.
    CORE_STAT_RULES_CHECKED = 152,
    // The rule engine.
    QVX_STAT_CONSTATE_ALLOC = 100,
    QVX_STAT_CONSTATE_ALLOC_FAIL = 101,
    QVX_STAT_CONSTATE_FREE = 102,
    QVX_STAT_TAGBUF_FREED = 103,
    QVX_STAT_MOD_FREED = 104,
    QVX_STAT_MATCHBOX = 105,
    QVX_STAT_STRING_ERR = 106,
    QVX_STAT_FAULT = 107,      // an instruction or module operation that could not act
    QVX_STAT_SIGNAL_RUNS = 108,
    QVX_STAT_INSNS = 109,      // instructions executed
    QVX_STAT_BYTES = 110,      // bytes handed to the engine
    QVX_STAT_SCANNED = 111,
    QVX_STAT_BUDGET = 112,     // runs ended by the instruction budget
    QVX_STAT_DECODED = 113,    // bytes given to base64 modules
    QVX_STAT_INFLATED = 114,   // compressed bytes inflated by zed modules
    QVX_STAT_URI = 115,        // URI bytes normalised
    QVX_STAT_EDITS = 116,      // region edits applied
    QVX_STAT_LEX_INSNS = 117,  // lexer instructions executed
};

// Component "core:stats": allocates the per-CPU blocks and names them as the memory-statistics
// target. It also registers the statistics and trace ioctls.
int core_stats_init();
void core_stats_exit();

// The module's own header (its counter word points at the per-CPU blocks); null when not loaded.
qva_stats_header_s* core_stats_header();

void core_stats_add(unsigned counter, uint64_t n);
// Two counters of the same CPU at one visit (a path that counts two things per packet); a counter
// index out of range, or an n2 of 0, adds nothing there.
void core_stats_add2(unsigned counter, uint64_t n, unsigned counter2, uint64_t n2);
inline void core_stats_inc(unsigned counter) { core_stats_add(counter, 1); }

// Sums every CPU into the record's body; sets its CPU count to 1 and its counter count.
int qva_accum_cpu_stats(core_dom* dom, qva_stats_s* rec);
// Ioctls 6 (clear = 0) and 7 (clear = 1): with clear, the counters returned are the counters taken
// away, so no count is lost or reported twice.
int qva_get_stats(core_dom* dom, void* in, uint32_t in_len, uint32_t in_dir, void* out, uint32_t out_len,
                  uint32_t out_dir, uint32_t* produced, int clear);

// The compiled filter configuration file: writer, readers and the image check.
//
// Layout, in order (positions counted from the start of the file; "pad" is zero bytes up to the next
// multiple of 8; a mark is qvx_block_mark with the next tag, 1, 2, 3 ...):
//
//   1      header (qvx_config_header), pad, mark 1                     plain
//          ---- scrambled from here up to the trailing magic ----
//   2, 3   port tables in, out: 16416 x n_port_tables, pad, mark
//   4      logging policies: 464 x n_log_policies, pad, mark
//   5      filter set: 3136, pad, mark
//   6      table record: 112, pad, mark
//   7-9    u32 x n_ids: first_filter, filter_count, id_extra (each: data, pad, mark)
//   10     u32 x n_globals (written zero)
//   11     connection-type rules: 36 x n_ctype_rules
//   12     u32 x n_dynports
//   13-19  the seven table-record vectors in order (84, 128, 24, 10, 4, 40, 40 bytes per row)
//   20     context records: 40 x n_contexts                          (end of the mini prefix, but
//          u32 QVX_CFG_MAGIC (unmarked copy of the filter set's word 0)  for this word)
//          string area (strings_len bytes), pad, u32 pairs (8 x n_pairs),
//          URI options block (uri_options_len bytes), pad               (unmarked)
//   21     event index: u32 x n_events
//   22     event rules: 32 x n_event_rules
//   23     instructions: 12 x n_insns
//   24     type records: 8 x n_types
//   25     byte sets: 256 x n_bytesets
//   26     compiled regular expressions: 1052 x n_regexes
//   27     search tables: 1036 x n_searches
//   28     filter records: 104 x n_filters
//          for each tag t < ntags with n_states != 0, unpadded and unmarked: rows 1024 x n_rows,
//          sparse_start u32 x total_states, sparse u32 x n_sparse, fail u32 x n_states,
//          first_rule u32 x n_states, rules 32 x R, counters 16 x R (written zero),
//          counter_rule u32 x (max_counter + 1), where R = n_accept_rules + n_more_rules + 1
//          u32 QVX_CFG_MAGIC trailing magic                             plain
//
// Scrambling is a running byte transform with a state {index i, accumulator k}, both 0 at the first
// byte after mark 1; per plain byte b: t = k + key[i], stored = b ^ (t mod 256), k = t + b,
// i = (i + 1) mod 9, with key = {67, 111, 112, 112, 101, 114, 70, 101, 110}. Every file starts the
// scrambler afresh, so one process can write several files.
//
// Freestanding: the module runs the readers on an image that arrives by ioctl.
#pragma once

#include <cstddef>
#include <cstdint>

#include "compiler/cfg/records.h"

// Results of the writer, the readers and the image check (0 is success).
inline constexpr int QVX_CFG_EMARK = -1;    // a block mark is wrong (bad or damaged image)
inline constexpr int QVX_CFG_EIO = -5;      // the writer's sink failed
inline constexpr int QVX_CFG_ENOMEM = -12;  // no memory (allocator hook unset or exhausted)
inline constexpr int QVX_CFG_EINVAL = -22;  // a field the image check refuses; or bad writer input
inline constexpr int QVX_CFG_EMAGIC = -28;  // the trailing magic (or the mini prefix's last word) is wrong
inline constexpr int QVX_CFG_ERANGE = -34;  // a count, offset or length runs outside the image

// ---------------------------------------------------------------------------------------------------
// Allocation: the library allocates only in the image check, through this hook. User space sets
// malloc/free; the module sets its gf_ allocator. Unset, allocations fail with QVX_CFG_ENOMEM.

struct qvx_allocator {
    void* (*alloc)(size_t size);
    void (*free)(void* p);
};
void qvx_cfg_set_allocator(qvx_allocator a);
void* qvx_cfg_alloc(size_t size);
void qvx_cfg_free(void* p);

// ---------------------------------------------------------------------------------------------------
// Reader debug lines: when qvx_debug is non-zero and qvx_trace is set, the reader reports
// "pad @%lx pad=%d\n", "check @%lx magic=%x tag=%d\n", "ptrread @%lx sz %d tag %d\n",
// "vecread @%lx sz %d n=%d tag %d\n" (positions from the buffer start) and
// "structure integrity check failed at tag %d\n" on a bad mark.

extern int qvx_debug;
using qvx_trace_fn = void (*)(const char* fmt, ...);
extern qvx_trace_fn qvx_trace;

// ---------------------------------------------------------------------------------------------------
// Writer

// Where the writer's bytes go: write() returns 0 or a negative code, which ends the write.
struct qvx_sink {
    int (*write)(void* ctx, const void* data, size_t len);
    void* ctx;
};

// Writes the whole file from an in-memory configuration: the header's pointer fields (port tables,
// logging policies, table record, filter set) and those of the records they reach point at the
// blocks, counts as in the layout above. Stores the revision, the version words and
// QVX_CFG_MAGIC in the filter set's word 0 before writing. Pointer fields, the header's words 4 and
// 28, the global variables and the rule counters are written as zero, so one input always gives
// the same bytes. Returns 0, QVX_CFG_EINVAL (a block with a count but no pointer, a negative pair
// count, more than 16 tags, a port-table count outside 1..32) or the sink's error.
int qvx_write_filters(qvx_config_header* hdr, const qvx_sink* out);

// ---------------------------------------------------------------------------------------------------
// Readers. The buffer holds the file (or its mini prefix), starts on an 8-byte boundary and is
// converted in place: unscrambled, pads zeroed, pointer fields set to addresses inside the buffer.
// Every count, size and mark is checked against the buffer length, so a damaged or hostile image
// is refused without reading or writing outside the buffer. After a failure the buffer content is
// undefined and must not be used; only QVX_CFG_EMAGIC from the full reader (checked first) and
// QVX_CFG_ERANGE for a buffer shorter than 4 bytes leave it untouched.

// Full read: 0, QVX_CFG_EMAGIC (trailing magic wrong; buffer untouched), QVX_CFG_EMARK (a mark is
// wrong) or QVX_CFG_ERANGE (a block runs past the end, or bytes are left before the trailing magic).
// On success header word 28 holds the length of the mini prefix.
int qvx_read_filters(size_t len, void* buf);

// Mini read of the first `len` bytes (the mini prefix, up to and including the unmarked word after
// block 20): the same checks for blocks 1-20, then the word after block 20 must be QVX_CFG_MAGIC
// (else QVX_CFG_EMAGIC). The string area, the pairs, the URI options, blocks 21-28 and ntags are
// set to zero (pointers and counts).
int qvx_read_filters_mini(size_t len, void* buf);

int qvx_read_filters_gen(size_t len, void* buf, bool mini);

// ---------------------------------------------------------------------------------------------------
// Image check, after a successful full read: every opcode is in the op table, jump, call and branch
// targets lie inside the instruction vector, type-table, string and pattern references inside
// their areas, per-id arrays, event index, context links, table-record lists, logging-policy lists
// and the pattern automata agree with their vectors (every failure chain ends at a dense state).
// The module refuses an image that fails it. Returns 0, QVX_CFG_EINVAL or QVX_CFG_ENOMEM; `fault`
// (may be null) names the first check that failed and the record index.

struct qvx_cfg_fault {
    const char* what;
    uint32_t index;
};
int qvx_validate_filters(const void* buf, size_t len, qvx_cfg_fault* fault);

// ---------------------------------------------------------------------------------------------------
// The scrambler, exposed for tools and tests.

struct qvx_scrambler {
    uint32_t k = 0;
    uint32_t i = 0;
};
void qvx_scramble(qvx_scrambler* s, uint8_t* data, size_t len);
void qvx_unscramble(qvx_scrambler* s, uint8_t* data, size_t len);

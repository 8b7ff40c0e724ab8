// The rule engine: per-connection state (constate), the execution context (the bag the glue fills),
// the dispatch loop over compiled rule programs, the push path through a direction's stack of
// stream modules, string registers and schedules.
//
// Every program runs under an instruction budget; every target, variable number and global index
// taken from a register is tested when used, so a program from an image that passed the image check
// cannot run forever or reach outside its vectors.
#pragma once

#include <cstddef>
#include <cstdint>

#include "compiler/cfg/records.h"
#include "driver/core/core_trace.h"
#include "driver/qvx/qvx_rb.h"

struct core_pkt;
struct qvx_ctx;
struct qvx_mod;
struct qvx_accel_set;

// Handler results and engine errors.
enum : int {
    QVX_R_NEXT = 0,
    QVX_R_DROP = 1,
    QVX_R_SKIP = 2,
    QVX_R_SKIP1 = 4, // skip the next instruction
    QVX_R_JUMP = 5,
    QVX_R_BREAK = 6,

    QVX_E_TAGBUF_FULL = -200,
    QVX_E_NOMEM = -201,
    QVX_E_DEPTH = -205,
    QVX_E_RUNTIME = -206,
    QVX_E_ITER = -207,
    QVX_E_BUDGET = -208, // "insn-budget": a run used up its instruction budget
    QVX_E_EDBUF_FULL = -203,

    QVX_E_URI_SEGS = -500,
    QVX_E_URI_ROOT = -501,
    QVX_E_URI_RAWBAD = -502,
    QVX_E_URI_STATE = -503,
    QVX_E_URI_UTF8 = -504,
    QVX_E_URI_ESCAPE = -505,
    QVX_E_URI_LONG = -506,
    QVX_E_URI_DECBAD = -507,
    QVX_E_URI_DOUBLE = -508,

    QVX_E_B64 = -700,
    QVX_E_ZLIB = -710,
    QVX_E_ZLIB_AFTER = -711,
    QVX_E_ZLIB_TRAILER = -712,
    QVX_E_ZLIB_DICT = -713,
    QVX_E_ZLIB_INIT = -714,
    QVX_E_ZLIB_CAP = -715, // more inflated bytes in one stream than QVX_ZED_MAX
};

enum : uint32_t {
    QVX_INSN_BUDGET = 1u << 20, // instructions per run, calls and signal handlers included
    QVX_MAX_TAGS = 8,
    QVX_AREA_WORDS = 28,
    QVX_AREA_BYTES = QVX_AREA_WORDS * 4,
    // Filter areas one connection may hold (about 140 KB with their table): a connection that needs
    // one more fails as on an allocation failure ("fs-alloc", the connection dropped), so that
    // traffic naming many strings cannot make its connection hold an area per filter of a large
    // set. Well above what a connection that is not an attack makes fire.
    QVX_MAX_CONN_AREAS = 1024,
    QVX_MAX_DEPTH = 5,
    QVX_NSTRINGS = 32,
    QVX_STR_MAX = 31,
    QVX_STR_HANDLE = 0x1510FF00,
    QVX_TAGBUF_SIZE = 8188,
    QVX_TAGBUF_MAX = 7404,
    QVX_LOOKBACK = 64,
    QVX_SCAN_BLOCK = 2048,
    QVX_MATCHBOX_SIZE = 8196,
    QVX_DUMP_SIZE = 2048,
    QVX_NOPTAB = 256,
    QVX_EDBUF_MAX = 8172,      // edited region output
    QVX_MAX_EDITS = 32,        // queued edits of a region
    QVX_MAX_MODULES = 16,      // modules of one stack, the top included
    QVX_ZED_MAX = 16u << 20,   // inflated bytes of one compressed stream
};

// Words of a per-filter register area.
enum : unsigned {
    QVX_AW_LASTPOS = 0,
    QVX_AW_R11 = 1,
    QVX_AW_R10 = 2,
    QVX_AW_R0 = 3, // r0-r7 are words 3-10
    QVX_AW_PAGES = 12, // u64 page-flag set, words 12-13
    QVX_AW_PGCOUNT = 14, // low 16 bits page count, bits 16-23 duplicate mark
    QVX_AW_CNTPOS = 19,
    QVX_AW_CNTKEY = 20,
    QVX_AW_SCHED_OPEN = 21,
    QVX_AW_SCHED_UNTIL = 22, // u64, words 22-23
    QVX_AW_SCHED_REFRESH = 24, // u64, words 24-25
    QVX_AW_SCHED_TZ = 26,
};

// constate flags.
enum : uint64_t {
    QVX_CS_IPV6 = 1ull << 56,
    QVX_CS_QUEUED = 1ull << 57,
    QVX_CS_SPLIT = 1ull << 58,
    QVX_CS_VPORT = 1ull << 59, // opened through a dynamic rule
    QVX_CS_RTERR = 1ull << 60,
    QVX_CS_LOGGED = 1ull << 61,
    QVX_CS_DEBUG = 1ull << 62,
    QVX_CS_DROPMARK = 1ull << 63,
};

// Module flags.
enum : uint32_t {
    QVX_MOD_TAGBUF = 1u << 31,
    QVX_MOD_OPENER = 1u << 30,
    QVX_MOD_PASSOVER = 1u << 29,
    QVX_MOD_CLOSING = 1u << 28,
    QVX_MOD_RESUMING = 1u << 27, // on the context's resume list
};

// Module kinds.
enum : uint32_t { QVX_MK_TOP = 0, QVX_MK_SCAN = 1, QVX_MK_LEX = 2, QVX_MK_BASE64 = 3, QVX_MK_URI = 4, QVX_MK_ZED = 5, QVX_MK_COUNT = 6 };

using qvx_modfn = int (*)(qvx_ctx* ctx, const uint8_t* data, uint32_t len, qvx_mod* m);

struct qvx_mod {
    qvx_modfn process;
    qvx_mod* up;
    qvx_mod* down;
    uint32_t kind;
    uint32_t stackpos;
    uint32_t begin, end; // stream window of the bytes last handed to the module
    const uint8_t* pending;
    uint32_t pending_len;
    uint32_t flags;
    qvx_mod* resume_next;
};

// A pending match: the record named by key >> 4 is due at stream position pos.
struct qvx_cq_entry {
    qvx_rbnode rb; // rb.left links the free list
    uint32_t pos;
    uint32_t key;
};
static_assert(sizeof(qvx_cq_entry) == 40);

// The scan module: the tag it walks, the automaton state, the pending matches and the last bytes
// before the current block.
struct qvx_scan_mod {
    qvx_mod m;
    uint32_t tag;
    uint32_t state;
    qvx_rbroot tree;
    uint32_t lb_len;
    uint8_t lb[QVX_LOOKBACK];
    // The block being matched and its stream position: region instructions move the window into
    // it, and loads before the window read the block's bytes before the look-back.
    const uint8_t* block;
    uint32_t block_begin;
};

// Match points of one block: the first rule record of each accepting state passed and the bytes
// from the match's end to the block's end.
struct qvx_matchbox {
    uint32_t count;
    uint32_t rules[QVX_SCAN_BLOCK];
    uint16_t dists[QVX_SCAN_BLOCK];
};

// A queued edit of an open region.
struct qvx_edit {
    uint16_t kind;       // "*" overwrite, "," insert, "-" delete, "+" fill
    uint16_t len;
    uint8_t fill;
    uint8_t passive;     // record and log only
    uint8_t log;
    const qvx_filter_rec* filter;
    uint32_t pos;        // stream position
    const uint8_t* data; // bytes to write (overwrite, insert)
};

// Region flags (the stack's flags word).
enum : uint32_t {
    QVX_RF_TAGGING = 1u << 31,
    QVX_RF_CLOSING = 1u << 30,
    QVX_RF_SECONDARY = 1u << 13, // the region is scanned by a module of its own above the opener
};

struct qvx_stack {
    uint64_t bytes;   // bytes qvx_process passed through this stack
    qvx_mod* bottom;
    qvx_mod top;      // built in; its process function is qvx_fntop
    uint32_t skip_pos;
    uint32_t flags;   // QVX_RF_*
    uint8_t* tagbuf;
    uint32_t tagbuf_len;
    // The open region.
    int32_t rkind;       // region processor index, -1 none
    uint32_t rstart;     // stream position of the region's first byte
    const qvx_insn* ropen;
    uint32_t tagged_len;
    uint32_t edits;
    int32_t growth;
    qvx_edit* eq;        // QVX_MAX_EDITS entries, allocated with the first edit
};

// The 36-byte connection identity the caller hands to qvx_constate_alloc (native order).
struct qvx_identity {
    uint8_t tags[QVX_MAX_TAGS]; // connection types, ended by 0
    uint32_t src_ip;            // 8
    uint32_t dst_ip;            // 12
    uint32_t src_port;          // 16
    uint32_t dst_port;          // 20
    uint32_t proto;             // 24
    uint32_t vport;             // 28
    uint16_t reserved32;
    uint16_t reversed;          // 34: 0 when the forward stack carries the initiator's data
};
static_assert(sizeof(qvx_identity) == 36);

struct qvx_memblk;

struct constate {
    qvx_identity id;
    uint32_t regs[8];          // connection registers 8-15
    void* table_slots[8];
    qvx_stack fwd, bwd;
    uint16_t tag_filter_start[QVX_MAX_TAGS];
    uint16_t tag_counter_start[QVX_MAX_TAGS];
    uint16_t tag_counter_count[QVX_MAX_TAGS]; // bound of the tag's variable numbers
    uint32_t* counters;
    uint32_t* areas;           // area 0, the scratch area of init and context programs
    uint32_t n_areas;          // areas of the generation, area 0 included
    // The filters' areas, made when a filter first needs one on the connection: an open-addressing
    // table of records {area number, QVX_AREA_WORDS words}, the records taken from blocks that grow.
    uint32_t** area_tab;
    uint32_t area_bits;        // log2 of the table's slots; 0 = no table
    uint32_t area_used;
    void* area_blocks;
    uint32_t area_left;        // records left in the newest block
    uint32_t area_block_n;     // records of the newest block
    uint32_t n_counters;
    uint32_t generation;
    void* free_entries;
    void* entry_blocks;
    uint32_t last_block_size;
    uint8_t* strings;          // 32 slots of 32 bytes
    int32_t free_string;       // first free slot, -1 none
    qvx_memblk* blocks;
    uint64_t flags;
    void* conn; // the connection entry of the glue, null for a context evaluation
    void* ssl;  // the SSL decoder's state of the connection, null when none
};

struct qvx_outpiece {
    qvx_outpiece* next;
    const uint8_t* data;
    uint32_t len;
};
static_assert(sizeof(qvx_outpiece) == 24);

struct qvx_pending_action {
    int action; // 0 none, 2 drop
    const qvx_filter_rec* filter;
    uint32_t pos;
    const char* note;
    uint32_t note_len;
};

// Context flags (the u64 word; upper 32 bits are the logic stack).
enum : uint64_t {
    QVX_CF_COND = 1ull << 29,
    QVX_CF_FIRST_PIECE = 1ull << 0,
    QVX_CF_STARTED = 1ull << 1,
    // Data of no connection (the quote of an ICMP error): judged, and nothing of it kept, no dynamic
    // rule and no table entry, where a forgery needs no admitted flow.
    QVX_CF_JUDGE_ONLY = 1ull << 2,
};

// Bag flags of the glue.
enum : uint32_t { QVX_BAG_NO_DATA_LOG = 0x10000000 };

// The execution context: one per chunk call (the glue's bag) or per context evaluation.
struct qvx_ctx {
    uint32_t time;
    const qvx_filter_set* fs;
    const qvx_config_header* cfg;
    const qvx_accel_set* scan; // the scan prefilters built beside cfg; null: tags are walked plainly
    constate* cs;
    qvx_stack* stack;
    qvx_mod* cur;
    qvx_mod* resume;
    const qvx_filter_rec* filter;
    uint32_t* area;
    uint32_t pos;
    const qvx_insn* jump;
    uint32_t depth;
    uint64_t flags;
    qvx_pending_action pending;
    int detect_only;
    qvx_outpiece out_first;
    qvx_outpiece* out_tail;
    uint32_t out_total;
    const uint8_t* input;
    uint32_t input_len;
    int modified;
    int32_t ifnum;
    int32_t tz;
    const qvx_pattern_rule* rule;
    core_pkt* pkt;
    void* drule;
    int passive_edit;
    uint32_t nesting;
    uint32_t budget;      // instructions left in this run
    uint32_t executed;    // instructions counted
    int budget_logged;
    const qvx_insn* last_op; // the instruction that ran last (dump, errors)
    // While matching a block the instructions and matches are counted here and added to the
    // statistics once per block.
    int batch_stats;
    uint32_t stat_insns;
    uint32_t stat_matches;
    // The glue's fields.
    uint32_t ruleset;
    int fwd;
    int passive;          // setting slot 15
    int queue_fed;
    const uint8_t* data;  // current data for logging
    uint32_t data_len;
    uint32_t log_seq;
    uint32_t bag_flags;
    // A context evaluation's packet values.
    uint32_t src_ip, dst_ip, proto, src_port, dst_port, dir;
};

// What the engine takes from the glue and the dynamic-rule table; null entries log nothing and add
// no rule.
struct qvx_services {
    int (*log_action)(qvx_ctx* ctx, int status, int action, uint32_t filter_id, uint32_t event, int with_data,
                      const char* note, uint32_t note_len);
    int (*drule_add)(qvx_ctx* ctx, void* rule);
};
extern qvx_services qvx_services_g;

// Plugs: numbered hooks through which lexer programs hand tokens to other components. Numbers
// 0-7; registering or calling any other number does nothing.
using qvx_plug_fn = void (*)(constate* cs, core_pkt* cp, const uint8_t* token, uint32_t len);
enum { QVX_NPLUGS = 8 };
int qvx_plug_reg(int plug, qvx_plug_fn fn);
int qvx_plug_call(int plug, constate* cs, core_pkt* cp, const uint8_t* token, uint32_t len);

// Engine start and end; qvx_init fills the tables and the hooks of the module core.
int qvx_init();
void qvx_exit();

// Chunk entry: 0 accept (the output list says what leaves), 1 drop, or a negative error.
int qvx_process(qvx_ctx* ctx, const uint8_t* buf, uint32_t len);
// One context program over one packet: 0 or 1 (its callers keep the result, records_atomic.h).
int qvx_context_reval(const qvx_filter_set* fs, qvx_context_rec* rec, constate* cs, core_pkt* cp);
// Install step: the option records and the VM options; 0 or -1.
int qvx_process_options(qvx_config_header* cfg);

// Push path.
int qvx_push_sync(qvx_ctx* ctx);
int qvx_pushup(qvx_ctx* ctx, const uint8_t* data, uint32_t len);
int qvx_pushup_async(qvx_ctx* ctx, const uint8_t* data, uint32_t len);
int qvx_pushup_more(qvx_ctx* ctx, const uint8_t* data, uint32_t len);
int push_tobuf(qvx_ctx* ctx, const uint8_t* data, uint32_t len);
int qvx_fntop(qvx_ctx* ctx, const uint8_t* data, uint32_t len, qvx_mod* m);
int fnsink(qvx_ctx* ctx, const uint8_t* data, uint32_t len, qvx_mod* m);

// Programs. qvx_run_program applies the run-time error rule and counts the instructions; the
// result is the handler's (6 stays 6), -206 for a run-time error under a filter that is not
// passive, -208 when the budget ran out.
int qvx_exec_loop(qvx_ctx* ctx, uint32_t index);
int qvx_run_program(qvx_ctx* ctx, uint32_t index);
// What qvx_run_program does after the loop: the run-time error rule, the count; rc the loop's.
int qvx_program_end(qvx_ctx* ctx, int rc);
inline bool qvx_run_log_break(qvx_ctx* ctx, uint32_t index, int* rc);
// A fresh budget for a top-level run.
inline void qvx_budget_reset(qvx_ctx* ctx)
{
    ctx->budget = QVX_INSN_BUDGET;
    ctx->budget_logged = 0;
}

// Logging.
int qvx_log_err(qvx_ctx* ctx, int err, uint32_t pos, const char* name);
void qvx_log_action_chk(qvx_ctx* ctx, int action, const qvx_filter_rec* f, uint32_t pos, const char* name,
                        uint32_t len);
// Whether the filter's first-PDU interval has passed since its last data log (then taken as the last).
bool qvx_log_first_pdu(qvx_ctx* ctx, const qvx_filter_rec* f);
// qvx_log_action_chk with the filter's flags and id given, as a rule's facts hold them; f, its
// record, is read only for a first-PDU interval.
inline void qvx_log_action_as(qvx_ctx* ctx, int action, uint16_t filter_flags, uint32_t filter_id,
                              const qvx_filter_rec* f, uint32_t pos, const char* name, uint32_t len)
{
    if (filter_flags & QVX_FILTER_LOG_DISABLE)
        return;
    int with_data = filter_flags & QVX_FILTER_LOG_DATA ? 1 : 0;
    if (f && (filter_flags & QVX_FILTER_LOG_FIRST_PDU) && qvx_log_first_pdu(ctx, f))
        with_data = 1;
    if (filter_flags & QVX_FILTER_PASSIVE)
        action |= 0x80;
    if (auto fn = qvx_services_g.log_action)
        fn(ctx, 0, action, filter_id, pos, with_data, name, len);
}
// The glue's record writer over the bag's packet (core_pkt_log_record with the bag's data).
int qvx_log_action_pkt(qvx_ctx* ctx, int status, int action, uint32_t filter_id, uint32_t event, int with_data,
                       const char* note, uint32_t note_len);
void qvx_dbgdump(qvx_ctx* ctx, int code, const char* name);
// Writes the dump text into buf (at most size - 1 bytes and a zero); the length.
uint32_t qvx_dbgdump_text(qvx_ctx* ctx, char* buf, uint32_t size);

// Per-connection state.
constate* qvx_constate_alloc(const qvx_identity* id);
void qvx_constate_free(constate* cs);
void qvx_constate_cleanup(constate* cs);
void qvx_free_state(constate* cs);
// The register area of filter `seq` of the connection's k-th tag, made (zero, r0 at the filter's
// initial state) when the connection had none; null when it cannot be allocated or is out of range.
uint32_t* qvx_filter_area(constate* cs, const qvx_filter_set* fs, uint32_t k, uint32_t seq);
// The slot of the area table where the search for area number `index` starts.
inline uint32_t qvx_area_slot(uint32_t index, uint32_t bits) { return (index * 0x9E3779B1u) >> (32 - bits); }
// The area already made for area number `index` (tag_filter_start[k] + seq), null when none was.
inline uint32_t* qvx_area_find(const constate* cs, uint32_t index)
{
    if (!cs->area_bits)
        return nullptr;
    uint32_t mask = (1u << cs->area_bits) - 1;
    for (uint32_t j = qvx_area_slot(index, cs->area_bits); uint32_t* rec = cs->area_tab[j]; j = (j + 1) & mask)
        if (rec[0] == index)
            return rec + 1;
    return nullptr;
}
// The bytes the engine holds for a connection: the record, its areas, counters, modules, pending
// entries, strings and tag buffers.
size_t qvx_constate_bytes(const constate* cs);
void qvx_constate_reset(constate* cs);
void qvx_docleanup(qvx_ctx* ctx);
uint8_t* qvx_tagbuf_alloc(qvx_ctx* ctx);
void qvx_tagbuf_free(void* buf);
void qvx_cleanup(void* block);
void* qvx_modalloc(qvx_ctx* ctx, uint32_t size);

// Matching (qvx_match.cc).
void qvx_match_init();
void qvx_match_exit();
uint8_t qvx_chclass(uint8_t c);
qvx_matchbox* qvx_matchbox_get();
void qvx_matchbox_put(qvx_matchbox* box);
// The walk takes the tag's prefilter from the context's own configuration (ctx->scan).
// The scan prefilters of the configuration a packet holds, null for none.
const qvx_accel_set* qvx_pkt_scan(const core_pkt* cp);
uint32_t qvx_match(const qvx_ctx* ctx, uint32_t len, const uint8_t* data, const qvx_tag_patterns* tp, qvx_scan_mod* s,
                   qvx_matchbox* box);
int qvx_processmatch(qvx_ctx* ctx, qvx_matchbox* box, const uint8_t* data, uint32_t len);
// What a fired pattern rule reads of its rule, its filter and its program, taken once per installed
// configuration in native order and kept beside the prefilter (qvx_accel_build), 16 bytes a rule: a
// dense set's fired rules read this record instead of the big-endian rule, filter and instruction
// records, which do not stay in the first-level cache.
struct qvx_rule_fact {
    uint32_t code;      // the rule's first instruction
    uint32_t filter_id; // its filter's id, for the log
    uint32_t note;      // with QVX_FACT_LOG_BREAK: the string-area offset of the program's note
    uint16_t seq;       // its filter's sequence number within the connection type
    uint8_t ctype;      // its filter's connection type
    uint8_t bits;       // QVX_FACT_*, and in bits 4-7 the filter's flags that the log reads
};
static_assert(sizeof(qvx_rule_fact) == 16);
enum : uint8_t {
    // A fixed string, case-folded, whole, with nothing of its own or of its filter's to test but the
    // connection type, the skip position and the schedule: no class run before it, no further piece,
    // no connection-state test, any state, no distances, no gap; the filter has no context, covers
    // every interface and resets no registers.
    QVX_FACT_PLAIN = 0x01,
    QVX_FACT_LAST = 0x02,      // the last rule of its match point
    QVX_FACT_INIT = 0x04,      // an init rule: its match leaves the filter's last position
    QVX_FACT_LOG_BREAK = 0x08, // the program is a log of a note of its own and a break
};
// The filter flags the log reads, in bits 4-7 of a fact's bits, and back.
inline constexpr uint16_t QVX_FACT_LOG_FLAGS[4] = {QVX_FILTER_LOG_DISABLE, QVX_FILTER_PASSIVE, QVX_FILTER_LOG_DATA,
                                                   QVX_FILTER_LOG_FIRST_PDU};
inline uint8_t qvx_fact_log_bits(uint16_t filter_flags)
{
    uint8_t bits = 0;
    for (unsigned i = 0; i < 4; ++i)
        bits |= filter_flags & QVX_FACT_LOG_FLAGS[i] ? uint8_t(0x10 << i) : 0;
    return bits;
}
inline constexpr struct qvx_fact_log_table {
    uint16_t flags[16];
    constexpr qvx_fact_log_table() : flags{}
    {
        for (unsigned v = 0; v < 16; ++v)
            for (unsigned i = 0; i < 4; ++i)
                flags[v] |= v & (1u << i) ? QVX_FACT_LOG_FLAGS[i] : 0;
    }
} QVX_FACT_LOG_TABLE;
inline uint16_t qvx_fact_log_flags(uint8_t bits) { return QVX_FACT_LOG_TABLE.flags[bits >> 4]; }
// The facts of every pattern rule of a tag (null without memory); freed with gf_free.
qvx_rule_fact* qvx_rule_facts_build(const qvx_filter_set* fs, const qvx_tag_patterns* tp);
// Pending entries: add gives 0, 1 when the same position and key was queued already (the entry
// goes back to the free list), or -201 without memory.
int qvx_cq_add(constate* cs, qvx_scan_mod* s, uint32_t pos, uint32_t key);
int qvx_cq_extendfreelist(constate* cs);
void qvx_cq_release(constate* cs, qvx_cq_entry* e);
void qvx_cq_free_blocks(constate* cs);
size_t qvx_cq_bytes(const constate* cs); // the entry blocks' bytes
qvx_cq_entry* qvx_cq_find(qvx_scan_mod* s, uint32_t pos, uint32_t key);
void qvx_cq_remove(constate* cs, qvx_scan_mod* s, qvx_cq_entry* e);
qvx_cq_entry* qvx_cq_min(qvx_scan_mod* s);
void qvx_cq_drain(constate* cs, qvx_scan_mod* s);
int qvx_startcount(qvx_ctx* ctx, uint32_t S);
int qvx_clrcount(qvx_ctx* ctx);
// Profile counters of the pattern rules (ioctl 55): the size, and the counters of each tag with
// patterns while they fit (the bytes written, or -1).
uint32_t qvx_profile_size(const qvx_config_header* cfg);
int qvx_profile_write(const qvx_config_header* cfg, uint8_t* dst, uint32_t size, uint32_t mode,
                      int (*copy)(void* dst, const void* src, size_t len, uint32_t dir));

// Number of connection variables of connection type t in the filter set (max number + 1 over the
// type's LOADVAR and STOREVAR operands).
uint32_t qvx_ctype_vars(const qvx_filter_set* fs, uint32_t t);

// String registers.
int strop_alloc(constate* cs);
int strop_free(constate* cs, uint32_t h);
int strop_load(constate* cs, uint32_t h, const uint8_t* data, uint32_t len);
int strop_cat(constate* cs, uint32_t dst, uint32_t src);
int strop_substr(constate* cs, uint32_t h, int32_t start, int32_t count);
int strop_trunk(constate* cs, uint32_t h, int32_t n);
int strop_len(constate* cs, uint32_t h);
const uint8_t* strop_str(constate* cs, uint32_t h);
int strop_get(constate* cs, uint32_t h, int32_t index);
int strop_set(constate* cs, uint32_t h, int32_t index, uint8_t value);
int32_t strop_tod(constate* cs, uint32_t h);
int32_t strop_tox(constate* cs, uint32_t h);
int strop_fmtx(constate* cs, uint32_t h, uint32_t value);
int strop_fmtd(constate* cs, uint32_t h, int32_t value);
int stropi_fmtx(uint8_t* buf, uint32_t value);
int stropi_fmtd(uint8_t* buf, uint32_t room, int32_t value);

// Modules.
qvx_mod* qvx_mod_create(qvx_ctx* ctx, uint32_t kind);
int qvx_mod_destroy(qvx_ctx* ctx, qvx_mod* m);
int qvx_modinsertX(qvx_ctx* ctx, uint32_t kind, int32_t n, uint32_t value);
inline int qvx_modinsert(qvx_ctx* ctx, uint32_t kind, int32_t n) { return qvx_modinsertX(ctx, kind, n, 0); }
int qvx_modremove(qvx_ctx* ctx, int32_t n);
void qvx_modcleanup(qvx_stack* st);
void qvx_stack_reset(qvx_stack* st);
const char* qvx_mod_name(uint32_t kind);

// Inspect-only hand-up: the bytes go up to the modules above while the top module's function is a
// sink (the function it had is restored after); qvx_pass_top hands bytes to the top's function.
int qvx_pushup_inspect(qvx_ctx* ctx, const uint8_t* data, uint32_t len);
int qvx_pass_top(qvx_ctx* ctx, const uint8_t* data, uint32_t len);
qvx_mod* create_base64(qvx_ctx* ctx);
int destroy_base64(qvx_ctx* ctx, qvx_mod* m);
bool base64_ended(const qvx_mod* m);
qvx_mod* zedmod_create(qvx_ctx* ctx);
int zedmod_destroy(qvx_ctx* ctx, qvx_mod* m);
bool zedmod_ended(const qvx_mod* m);
uint64_t qvx_zed_inflated(const qvx_mod* m); // bytes a zed module has inflated
qvx_mod* create_uri(qvx_ctx* ctx);
int destroy_uri(qvx_ctx* ctx, qvx_mod* m);
// Base64 decoding (qvx_b64.cc): the tables, and one piece of input with the state kept by the caller
// (count 0-3, 4 after a first "=", 6 ended); the end of the bytes written, or null on invalid input
// with *used behind the offending byte. The output needs 3 bytes for each quantum completed.
void b64_init();
uint8_t* b64_decode(const uint8_t* in, uint32_t len, uint8_t* out, const uint8_t** used, uint32_t* acc,
                    uint32_t* count);
// Runs a temporary URI module above the current one over the buffer (region processor 2).
int qvx_uriprocfn(qvx_ctx* ctx, const uint8_t* data, uint32_t len);

// Regions and edits (qvx_region.cc).
const uint8_t* qvx_fixbuf(qvx_ctx* ctx);
int qvx_process_region(qvx_ctx* ctx);
// Applies the edits to data (stream position base) into out; the output length and the high-water
// mark are returned through the pointers, the number of edits applied as the result. out must hold
// qvx_edit_outlen bytes.
int qvx_processeditq(qvx_ctx* ctx, qvx_edit* q, uint32_t count, uint32_t base, const uint8_t* data, uint32_t len,
                     uint8_t* out, uint32_t* out_len, uint32_t* hwm);
uint32_t qvx_edit_outlen(const qvx_edit* q, uint32_t count, uint32_t base, uint32_t len);
// Applies the stack's edit queue to buf, hands the result and then tail up, empties the queue.
int qvx_edit_and_pushup(qvx_ctx* ctx, const uint8_t* buf, uint32_t len, const uint8_t* tail, uint32_t tail_len,
                        const char* full_name, const char* alloc_name);
int setcount(qvx_ctx* ctx, const uint8_t* data, uint32_t len);
void qvx_region_release(qvx_stack* st);
// Ends an open region without processing it (a drop): its bytes and edits are let go.
void qvx_region_abort(qvx_stack* st);
uint32_t qvx_tagbuf_room();
int op_OPEN(qvx_ctx* ctx, const qvx_insn* in);
int op_CLOSE(qvx_ctx* ctx, const qvx_insn* in);
int op_CANCEL(qvx_ctx* ctx, const qvx_insn* in);
int op_FLUSH(qvx_ctx* ctx, const qvx_insn* in);
int op_IFOPEN(qvx_ctx* ctx, const qvx_insn* in);
int op_IFOPEN_not(qvx_ctx* ctx, const qvx_insn* in);
int op_edop(qvx_ctx* ctx, const qvx_insn* in);
int op_EDCOPY(qvx_ctx* ctx, const qvx_insn* in);

// Opcode tables.
using qvx_opfn = int (*)(qvx_ctx* ctx, const qvx_insn* in);
// The opcode table an image's options choose (the debugging one when the top two option bits are
// set; the regular one for a null filter set). Each run takes it from its own filter set, so a
// packet judged under an image runs that image's table whatever an install chooses meanwhile.
qvx_opfn const* qvx_optab_of(const qvx_filter_set* fs);
// A table that tests put in front of every image's; null in service, set only while nothing runs.
extern qvx_opfn const* qvx_optab_test;
extern const char* qvx_opnames[QVX_NOPTAB];
int qvx_op_init();
bool qvx_op_debug_active(const qvx_filter_set* fs);
// Whether the filter set runs the regular table: no test table, no debug steps between instructions.
inline bool qvx_optab_is_regular(const qvx_filter_set* fs)
{
    return !qvx_optab_test && !(fs && (fs->flags.get() >> 62));
}

// Schedules.
struct qvx_tm {
    int16_t hour, minute, year, mday, month, wday;
    uint16_t flags;
};
qvx_tm tmsplit(uint64_t secs);
uint64_t upd_sched(uint64_t local, const qvx_filter_rec* f, uint32_t* area);


// Helpers shared by the engine's sources.
// Keeps the last `cap` bytes of a stream in buf (*have of them held) after `len` more arrive.
void qvx_keep_tail(uint8_t* buf, uint32_t* have, uint32_t cap, const uint8_t* data, uint32_t len);
inline uint32_t* qvx_reg(qvx_ctx* ctx, uint32_t n)
{
    return n < 8 ? &ctx->area[QVX_AW_R0 + n] : &ctx->cs->regs[n & 7];
}
inline bool qvx_filter_passive(const qvx_filter_rec* f) { return f && (f->flags.get() & QVX_FILTER_PASSIVE); }
// A zero-terminated text at string-area offset off, or null.
const char* qvx_fs_string_search(const qvx_filter_set* fs, uint32_t off);
inline const char* qvx_fs_string(const qvx_filter_set* fs, uint32_t off)
{
    // An area that ends in a zero ends every string in it: the usual case, no search per note.
    const char* a = fs ? fs->strings.get<const char>() : nullptr;
    uint32_t n = fs ? fs->strings_len.get() : 0;
    if (a && off < n && a[n - 1] == 0)
        return a + off;
    return qvx_fs_string_search(fs, off);
}
// Sets the run-time error bit; -1.
inline int qvx_rterr(qvx_ctx* ctx)
{
    ctx->cs->flags |= QVX_CS_RTERR;
    return -1;
}

// The commonest program, a log of a note of its own and a break, run without the dispatch loop: the
// same steps (budget, last instruction, the log, the result and its count) without the calls
// through the table, which cost dense matches a quarter of their time.
//
// The note of the program at index when it is such a program, else null.
inline const char* qvx_log_break_note(const qvx_filter_set* fs, uint32_t index)
{
    if (index + 1 >= fs->n_insns.get())
        return nullptr;
    const qvx_insn* pc = fs->insns.get<const qvx_insn>() + index;
    if ((pc[0].op.get() & 0xFF) != QVX_OP_LOG || (pc[0].mode.get() & QVX_MODE_REG) ||
        (pc[1].op.get() & 0xFF) != QVX_OP_BREAK)
        return nullptr;
    return qvx_fs_string(fs, pc[0].operand.get()); // null: the loop reports it
}
// Whether programs may run that way now: not while the loop has more to do (tracing, a debug or test
// table) or with less budget than the two instructions.
inline bool qvx_log_break_direct(const qvx_ctx* ctx)
{
    return ctx->budget >= 2 && qva_trace_level() < 3 && qvx_optab_is_regular(ctx->fs);
}
// Runs the program at index, whose note qvx_log_break_note gave, where qvx_log_break_direct allows;
// log() writes the log record.
template <class Log>
inline void qvx_log_break_steps(qvx_ctx* ctx, uint32_t index, int* rc, Log log)
{
    const qvx_insn* pc = ctx->fs->insns.get<const qvx_insn>() + index;
    --ctx->budget;
    ctx->last_op = pc;
    log();
    --ctx->budget;
    ctx->last_op = pc + 1;
    ctx->executed = 2;
    if (ctx->batch_stats && !ctx->drule && !(ctx->cs->flags & QVX_CS_RTERR)) {
        ctx->stat_insns += 2; // what qvx_program_end does after a clean break in a batch
        *rc = QVX_R_BREAK;
    } else {
        *rc = qvx_program_end(ctx, QVX_R_BREAK);
    }
}
inline void qvx_log_break_run(qvx_ctx* ctx, uint32_t index, const char* note, int* rc)
{
    qvx_log_break_steps(ctx, index, rc, [&] { qvx_log_action_chk(ctx, 6, ctx->filter, ctx->pos, note, 0); });
}
// The program at index run that way: false, having done nothing, for any other program and where
// the loop must run it.
inline bool qvx_run_log_break(qvx_ctx* ctx, uint32_t index, int* rc)
{
    if (!qvx_log_break_direct(ctx))
        return false;
    const char* note = qvx_log_break_note(ctx->fs, index);
    if (!note)
        return false;
    qvx_log_break_run(ctx, index, note, rc);
    return true;
}

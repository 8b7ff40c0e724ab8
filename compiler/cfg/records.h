// Records of the compiled filter configuration.
//
// The compiled configuration is a memory image: a plain header, then blocks of records in a fixed
// order (see cfgfile.h). qvc writes it, the module installs it and reads every record below in place
// after the reader has relocated it. Each struct here is the exact byte layout of one record: every
// number is big-endian (qv::be16/be32/be64), every struct has alignment 1 and no padding, and every
// size and offset is pinned by a static_assert. Bytes that no field names are written as zero.
//
// Pointer fields (qvx_ptr) live only in memory: the writer stores 0 in the file, so that two compiles
// of one input give identical files, and the reader stores the address of the block it found.
//
// Freestanding: no allocation, no exceptions; shared by qvc, the module and user-space tools.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "common/byteorder.h"

// ---------------------------------------------------------------------------------------------------
// Constants of the file format

inline constexpr uint32_t QVX_CFG_MAGIC = 0xACFEEDAC; // block marks, filter set word 0, trailing magic
// The layout revision. 5060: address entries carry their family (revision 5050 had none, and an
// entry counted as IPv6 only when bytes 4-15 of its address were not all zero). Readers refuse
// any other revision rather than misread it.
inline constexpr uint32_t QVX_CFG_REVISION = 5060;
inline constexpr uint32_t QVX_CFG_VERSION_MAJOR = 9;
inline constexpr uint32_t QVX_CFG_VERSION_MINOR = 0;
inline constexpr uint32_t QVX_CFG_VERSION_RELEASE = 0;
inline constexpr uint32_t QVX_CFG_VERSION_BUILD = 5505; // printed "R%u.%u.%u.%u": R9.0.0.5505

// Why a reader refuses an image by its header (revision at byte 0, version words at 8, 12, 16),
// in words for the tools that load one; null when the header is this layout's. A reader takes an
// image of another revision for nothing: its records are laid out otherwise.
inline const char* qvx_cfg_layout_refusal(uint32_t revision, uint32_t major, uint32_t minor, uint32_t release)
{
    if (revision == QVX_CFG_REVISION && major == QVX_CFG_VERSION_MAJOR && minor == QVX_CFG_VERSION_MINOR &&
        release == QVX_CFG_VERSION_RELEASE)
        return nullptr;
    if (revision == 5050)
        return "its layout (revision 5050) gives address entries no family, so IPv6 entries could judge IPv4 "
               "packets; compile the policy again with this version's qvc";
    return "its layout revision is not this filter's; compile the policy again with this version's qvc";
}

inline constexpr unsigned QVX_NSETTINGS = 1024;     // setting words in the header
inline constexpr unsigned QVX_MAX_PORT_TABLES = 32; // port-table records per kind (interfaces 0..31)
inline constexpr unsigned QVX_NTAGS = 16;           // pattern tags
inline constexpr unsigned QVX_NCTYPE_SLOTS = 256;   // internal connection-type numbers 0..255
inline constexpr unsigned QVX_NLOG_BANDS = 9;
inline constexpr unsigned QVX_LOG_FIELDS = 18;      // key-field entries of a logging policy
inline constexpr unsigned QVX_BPREG_MAX_POSITIONS = 32;

// A pointer field: 8 bytes in the image, native byte order, memory only (0 in the file).
struct qvx_ptr {
    uint8_t bytes[8];

    template <typename T = void>
    T* get() const
    {
        T* p;
        std::memcpy(&p, bytes, sizeof p);
        return p;
    }
    void set(const void* p) { std::memcpy(bytes, &p, sizeof p); }
    void clear() { std::memset(bytes, 0, sizeof bytes); }
};
static_assert(sizeof(void*) == 8, "the image holds 64-bit pointer fields");
static_assert(sizeof(qvx_ptr) == 8 && alignof(qvx_ptr) == 1);

// Block mark: follows every marked block and its pad. Tags count 1, 2, 3 ... in write order.
struct qvx_block_mark {
    qv::be32 magic; // QVX_CFG_MAGIC
    qv::be32 tag;
};
static_assert(sizeof(qvx_block_mark) == 8);

// ---------------------------------------------------------------------------------------------------
// Header (block 1, plain)

struct qvx_config_header {
    qv::be32 revision;        // 0: QVX_CFG_REVISION
    qv::be32 generation;      // 4: 0 in the file; the module stores the install generation
    qv::be32 version_major;   // 8
    qv::be32 version_minor;   // 12
    qv::be32 version_release; // 16
    qv::be32 version_build;   // 20
    qv::be32 reserved24;      // 24
    qv::be32 mini_size;       // 28: 0 in the file; the full reader stores the length of the mini prefix
    qv::be32 nsettings;       // 32: QVX_NSETTINGS
    qv::be32 settings[QVX_NSETTINGS]; // 36: setting slot s (the module's filter variables)
    qv::be32 reserved4132;    // 4132
    // Number of port-table records of each kind: the highest interface index that has its own
    // tables plus one (1 when only the global record exists), at most 32. Record 0 applies to every
    // interface, record k to interface k.
    qv::be32 n_port_tables;   // 4136
    // Interface (device) id -> port-table record: entry k is k for k < n_port_tables, else 0. The
    // module indexes the port tables through this map, so every entry lies below n_port_tables.
    qv::bei32 port_table_map[QVX_MAX_PORT_TABLES]; // 4140
    qv::be32 reserved4268;    // 4268
    qvx_ptr port_tables_in;   // 4272: n_port_tables x qvx_port_table (incoming packets)
    qvx_ptr port_tables_out;  // 4280: n_port_tables x qvx_port_table (outgoing packets)
    qvx_ptr log_policies;     // 4288: n_log_policies x qvx_log_policy
    qv::be32 n_log_policies;  // 4296
    qv::be32 reserved4300;    // 4300
    qvx_ptr table;            // 4304: qvx_table_rec
    qvx_ptr filter_set;       // 4312: qvx_filter_set
    qvx_ptr domain;           // 4320: memory only; the module's owning domain
};
static_assert(sizeof(qvx_config_header) == 4328);
static_assert(offsetof(qvx_config_header, mini_size) == 28);
static_assert(offsetof(qvx_config_header, nsettings) == 32);
static_assert(offsetof(qvx_config_header, settings) == 36);
static_assert(offsetof(qvx_config_header, reserved4132) == 4132);
static_assert(offsetof(qvx_config_header, n_port_tables) == 4136);
static_assert(offsetof(qvx_config_header, port_table_map) == 4140);
static_assert(offsetof(qvx_config_header, port_tables_in) == 4272);
static_assert(offsetof(qvx_config_header, port_tables_out) == 4280);
static_assert(offsetof(qvx_config_header, log_policies) == 4288);
static_assert(offsetof(qvx_config_header, n_log_policies) == 4296);
static_assert(offsetof(qvx_config_header, table) == 4304);
static_assert(offsetof(qvx_config_header, filter_set) == 4312);
static_assert(offsetof(qvx_config_header, domain) == 4320);

// Fills the port-table count and the map that sends interface k to record k (k < n) or to record 0.
inline void qvx_header_set_port_tables(qvx_config_header* h, uint32_t n)
{
    h->n_port_tables = n;
    for (uint32_t k = 0; k < QVX_MAX_PORT_TABLES; ++k)
        h->port_table_map[k] = int32_t(k < n ? k : 0);
}

// Port-table ("micro table") record: bit sets in big-endian u32 words; member n is bit n mod 32 of
// word n / 32.
struct qvx_port_table {
    qv::be32 protocols[8]; // IP protocols 0-255
    qv::be32 tcp[2048];    // TCP ports 0-65535
    qv::be32 udp[2048];    // UDP ports 0-65535
};
static_assert(sizeof(qvx_port_table) == 16416);
static_assert(offsetof(qvx_port_table, tcp) == 32 && offsetof(qvx_port_table, udp) == 8224);

inline bool qvx_bit_test(const qv::be32* words, uint32_t n) { return (words[n / 32].get() >> (n % 32)) & 1; }
inline void qvx_bit_set(qv::be32* words, uint32_t n) { words[n / 32] = words[n / 32].get() | (1u << (n % 32)); }

// ---------------------------------------------------------------------------------------------------
// Pattern automaton of one tag (descriptor inside the filter set; arrays after the last marked block)
//
// States are numbered: full (dense) states 0 .. first_sparse - 1, the root being 0, then the sparse
// states. A state word names a state for the walker: number << 2, | 2 when the state is sparse,
// | 1 when it is accepting. A dense state has a 256-entry row of state words (upper-case letters
// carry the same entries as lower-case ones). A sparse state has a list of words
// (next state word << 9) | folded byte, in byte order, ended by the word 256; a byte missing from
// the list is looked up again from the state's failure word: (failure state << 1) | 1 when the
// failure state is sparse (search its list again), | 0 when it is dense (take its row; the root is
// always dense, so the chain ends). Matching folds ASCII letters to lower case.

inline constexpr uint32_t QVX_SW_ACCEPT = 1;
inline constexpr uint32_t QVX_SW_SPARSE = 2;
inline constexpr uint32_t QVX_SPARSE_END = 256;
// A sparse word keeps 9 bits for the byte (or the end mark) and 23 for the next state word, so a
// tag's automaton holds at most 2^21 states (tens of thousands of patterns of some tens of bytes).
inline constexpr unsigned QVX_SPARSE_BYTE_BITS = 9;
inline constexpr uint32_t QVX_SPARSE_BYTE_MASK = (1u << QVX_SPARSE_BYTE_BITS) - 1;
inline constexpr uint32_t QVX_MAX_TAG_STATES = 1u << (32 - QVX_SPARSE_BYTE_BITS - 2);
inline constexpr unsigned QVX_FULL_DEPTH = 4;    // states shallower than this are full ...
inline constexpr unsigned QVX_FULL_BRANCHES = 4; // ... and so are those with more children than this

struct qvx_tag_patterns {
    qvx_ptr rows;            // 0: n_rows x 256 u32 state words
    qvx_ptr sparse_start;    // 8: total_states x u32, first sparse word of each sparse state
    qvx_ptr sparse;          // 16: n_sparse x u32 sparse words
    qv::be32 n_sparse;       // 24
    qv::be32 init_first;     // 28: first start-up counter (queued at position 0 of every stream)
    qvx_ptr fail;            // 32: n_states x u32 failure words
    qv::be32 n_states;       // 40: 0: the tag is unused
    qv::be32 n_init;         // 44: number of start-up counters from init_first on
    qvx_ptr first_rule;      // 48: n_states x u32, first rule record of each state (0: not accepting)
    qvx_ptr rules;           // 56: (n_accept_rules + n_more_rules + 1) x qvx_pattern_rule
    qvx_ptr counters;        // 64: as many 16-byte counters as rule records (zero in the file)
    qvx_ptr counter_rule;    // 72: (max_counter + 1) x u32, rule record of each counter number
    qv::be32 max_counter;    // 80
    qv::be32 n_accept_rules; // 84: rule records of accepting states (records 1 .. n_accept_rules)
    qv::be32 n_more_rules;   // 88: further rule records after them
    qv::be32 n_counters;     // 92
    qv::be32 total_states;   // 96: equals n_states
    qv::be32 first_sparse;   // 100: number of the first sparse state; equals n_rows
    qv::be32 first_matching; // 104
    qv::be32 n_rows;         // 108
};
static_assert(sizeof(qvx_tag_patterns) == 112);
static_assert(offsetof(qvx_tag_patterns, n_sparse) == 24);
static_assert(offsetof(qvx_tag_patterns, init_first) == 28 && offsetof(qvx_tag_patterns, n_init) == 44);
static_assert(offsetof(qvx_tag_patterns, fail) == 32);
static_assert(offsetof(qvx_tag_patterns, n_states) == 40);
static_assert(offsetof(qvx_tag_patterns, first_rule) == 48);
static_assert(offsetof(qvx_tag_patterns, rules) == 56);
static_assert(offsetof(qvx_tag_patterns, counters) == 64);
static_assert(offsetof(qvx_tag_patterns, counter_rule) == 72);
static_assert(offsetof(qvx_tag_patterns, max_counter) == 80);
static_assert(offsetof(qvx_tag_patterns, n_accept_rules) == 84);
static_assert(offsetof(qvx_tag_patterns, n_more_rules) == 88);
static_assert(offsetof(qvx_tag_patterns, n_counters) == 92);
static_assert(offsetof(qvx_tag_patterns, total_states) == 96);
static_assert(offsetof(qvx_tag_patterns, first_sparse) == 100);
static_assert(offsetof(qvx_tag_patterns, first_matching) == 104);
static_assert(offsetof(qvx_tag_patterns, n_rows) == 108);

struct qvx_rule_counter {
    uint8_t bytes[16]; // run-time counters of the module; zero in the file
};
static_assert(sizeof(qvx_rule_counter) == 16);

// Pattern rule record (also the event rule). A pattern rule names its filter by {connection type,
// sequence number}: filter record first_filter[ctype] + filter_seq.
struct qvx_pattern_rule {
    qv::be16 filter_seq;     // 0: sequence number of the filter within its connection type
    uint8_t ctype;           // 2: internal connection type of the filter
    uint8_t pat_len;         // 3: total pattern length (0 in an event rule)
    qv::be32 pat_offset;     // 4: string-area offset of the pattern bytes; event number in an event rule
    qv::be32 code;           // 8: first instruction of the rule's code
    qv::bei16 dist_min;      // 12
    qv::bei16 dist_max;      // 14
    uint8_t fixed_start;     // 16: start of the fixed part within the pattern
    uint8_t tail_len;        // 17: length of the tail after the fixed part
    uint8_t gap;             // 18: gap class (0 none)
    // 19: pieces of an extended pattern: [0] further pieces after this record's own bytes,
    // [1] offset of this record's own bytes within the whole pattern, [2] zero. A record with a
    // further piece (tail_len > 0) names that piece's record by its counter number.
    uint8_t ext[3];
    uint8_t state;           // 22: state the rule applies in (255: any)
    uint8_t zero23;          // 23
    qv::be16 counter;        // 24: counter number: of the next piece, else the one `startcount` opens
    qv::be16 flags;          // 26: QVX_RULE_*
    uint8_t zero28[4];       // 28
};
static_assert(sizeof(qvx_pattern_rule) == 32);
static_assert(offsetof(qvx_pattern_rule, pat_len) == 3);
static_assert(offsetof(qvx_pattern_rule, pat_offset) == 4);
static_assert(offsetof(qvx_pattern_rule, code) == 8);
static_assert(offsetof(qvx_pattern_rule, dist_min) == 12);
static_assert(offsetof(qvx_pattern_rule, dist_max) == 14);
static_assert(offsetof(qvx_pattern_rule, fixed_start) == 16);
static_assert(offsetof(qvx_pattern_rule, tail_len) == 17);
static_assert(offsetof(qvx_pattern_rule, gap) == 18);
static_assert(offsetof(qvx_pattern_rule, ext) == 19);
static_assert(offsetof(qvx_pattern_rule, state) == 22);
static_assert(offsetof(qvx_pattern_rule, counter) == 24);
static_assert(offsetof(qvx_pattern_rule, flags) == 26);

// Pattern rule flags (u16 at 26).
inline constexpr uint16_t QVX_RULE_CMASK = 0xF000;      // connection-state mask (bits 15-12)
inline constexpr uint16_t QVX_RULE_CTEST = 0x0F00;      // connection-state test value (bits 11-8)
inline constexpr uint16_t QVX_RULE_OFFSET = 0x0080;     // distances given by `offset`
inline constexpr uint16_t QVX_RULE_STARTCOUNT = 0x0040; // the rule's code opens a counter
inline constexpr uint16_t QVX_RULE_CASE = 0x0020;       // case-sensitive: the pattern is compared exactly;
                                                        // clear: ASCII letters compare case-folded
inline constexpr uint16_t QVX_RULE_LAST = 0x0010;       // last rule record of its state (automaton output)
inline constexpr uint16_t QVX_RULE_INIT = 0x0008;       // made by an `init` element

// ---------------------------------------------------------------------------------------------------
// Filter set (block 5)

struct qvx_filter_set {
    qv::be32 magic;            // 0: QVX_CFG_MAGIC in the file; the module stores its generation
    qv::be32 ntags;            // 4: tags 0 .. ntags-1 are walked
    qvx_tag_patterns tags[QVX_NTAGS]; // 8
    qv::be32 n_ids;            // 1800: highest internal connection-type number + 1
    qv::be32 pad1804;
    qvx_ptr first_filter;      // 1808: n_ids x u32, first filter record of each connection type
    qvx_ptr filter_count;      // 1816: n_ids x u32, number of filter records of each type
    qvx_ptr id_extra;          // 1824: n_ids x u32, kept across recompiles
    qv::be32 n_globals;        // 1832
    qv::be32 pad1836;
    qvx_ptr globals;           // 1840: n_globals x u32 global variables (zero in the file)
    qv::be32 n_ctype_rules;    // 1848
    qv::be32 pad1852;
    qvx_ptr ctype_rules;       // 1856: n_ctype_rules x qvx_ctype_rule
    qv::be32 ctype_first_rule[QVX_NCTYPE_SLOTS]; // 1864: first connection-type rule of each type
    qvx_ptr cleared;           // 2888: always cleared by the reader
    qv::be32 n_dynports;       // 2896: words in the dynamic-port vector
    qv::be32 pad2900;
    qvx_ptr dynports;          // 2904: n_dynports x u32, pairs {qvm_id, virtual port}
    qv::be32 n_filters;        // 2912: filter records; record 0 is a placeholder
    qv::be32 pad2916;
    qvx_ptr filters;           // 2920: n_filters x qvx_filter_rec
    qvx_ptr strings;           // 2928: string area
    qv::be32 strings_len;      // 2936
    qv::be32 log_bands[QVX_NLOG_BANDS]; // 2940: bit 31 drop, bit 30 data
    qv::bei16 n_pairs;         // 2976: u32 pairs
    uint8_t pad2978[6];
    qvx_ptr pairs;             // 2984: n_pairs x qvx_u32_pair
    qv::be32 uri_options_len;  // 2992: sizeof(qvx_uri_options)
    qv::be32 pad2996;
    qvx_ptr uri_options;       // 3000: qvx_uri_options
    qvx_ptr event_index;       // 3008: n_events x u32, first event rule of each event (0: none)
    qv::be32 n_events;         // 3016
    qv::be32 pad3020;
    qvx_ptr event_rules;       // 3024: n_event_rules x qvx_pattern_rule, sorted, with one end row
    qv::be32 n_event_rules;    // 3032
    qv::be32 pad3036;
    qvx_ptr types;             // 3040: n_types x qvx_type_rec
    qv::be32 n_types;          // 3048
    qv::be32 pad3052;
    qvx_ptr insns;             // 3056: n_insns x qvx_insn
    qv::be32 n_insns;          // 3064
    qv::be32 pad3068;
    qvx_ptr bytesets;          // 3072: n_bytesets x qvx_byteset
    qv::be32 n_bytesets;       // 3080
    qv::be32 pad3084;
    qvx_ptr regexes;           // 3088: n_regexes x qvx_bpreg
    qv::be32 n_regexes;        // 3096
    qv::be32 pad3100;
    qvx_ptr searches;          // 3104: n_searches x qvx_hp_table
    qv::be32 n_searches;       // 3112
    qv::be32 n_contexts;       // 3116: context records; record 0 is a placeholder
    qvx_ptr contexts;          // 3120: n_contexts x qvx_context_rec
    qv::be64 flags;            // 3128: QVX_FS_*
};
static_assert(sizeof(qvx_filter_set) == 3136);
static_assert(offsetof(qvx_filter_set, ntags) == 4);
static_assert(offsetof(qvx_filter_set, tags) == 8);
static_assert(offsetof(qvx_filter_set, n_ids) == 1800);
static_assert(offsetof(qvx_filter_set, first_filter) == 1808);
static_assert(offsetof(qvx_filter_set, filter_count) == 1816);
static_assert(offsetof(qvx_filter_set, id_extra) == 1824);
static_assert(offsetof(qvx_filter_set, n_globals) == 1832);
static_assert(offsetof(qvx_filter_set, globals) == 1840);
static_assert(offsetof(qvx_filter_set, n_ctype_rules) == 1848);
static_assert(offsetof(qvx_filter_set, ctype_rules) == 1856);
static_assert(offsetof(qvx_filter_set, ctype_first_rule) == 1864);
static_assert(offsetof(qvx_filter_set, cleared) == 2888);
static_assert(offsetof(qvx_filter_set, n_dynports) == 2896);
static_assert(offsetof(qvx_filter_set, dynports) == 2904);
static_assert(offsetof(qvx_filter_set, n_filters) == 2912);
static_assert(offsetof(qvx_filter_set, filters) == 2920);
static_assert(offsetof(qvx_filter_set, strings) == 2928);
static_assert(offsetof(qvx_filter_set, strings_len) == 2936);
static_assert(offsetof(qvx_filter_set, log_bands) == 2940);
static_assert(offsetof(qvx_filter_set, n_pairs) == 2976);
static_assert(offsetof(qvx_filter_set, pairs) == 2984);
static_assert(offsetof(qvx_filter_set, uri_options_len) == 2992);
static_assert(offsetof(qvx_filter_set, uri_options) == 3000);
static_assert(offsetof(qvx_filter_set, event_index) == 3008);
static_assert(offsetof(qvx_filter_set, n_events) == 3016);
static_assert(offsetof(qvx_filter_set, event_rules) == 3024);
static_assert(offsetof(qvx_filter_set, n_event_rules) == 3032);
static_assert(offsetof(qvx_filter_set, types) == 3040);
static_assert(offsetof(qvx_filter_set, n_types) == 3048);
static_assert(offsetof(qvx_filter_set, insns) == 3056);
static_assert(offsetof(qvx_filter_set, n_insns) == 3064);
static_assert(offsetof(qvx_filter_set, bytesets) == 3072);
static_assert(offsetof(qvx_filter_set, n_bytesets) == 3080);
static_assert(offsetof(qvx_filter_set, regexes) == 3088);
static_assert(offsetof(qvx_filter_set, n_regexes) == 3096);
static_assert(offsetof(qvx_filter_set, searches) == 3104);
static_assert(offsetof(qvx_filter_set, n_searches) == 3112);
static_assert(offsetof(qvx_filter_set, n_contexts) == 3116);
static_assert(offsetof(qvx_filter_set, contexts) == 3120);
static_assert(offsetof(qvx_filter_set, flags) == 3128);

// Filter set flags (u64 at 3128).
inline constexpr uint64_t QVX_FS_PROFILE = uint64_t(1) << 61; // per-rule profile counters
inline constexpr uint64_t QVX_FS_DEBUG_OPS = uint64_t(3) << 62; // the debug opcode table

struct qvx_u32_pair {
    qv::be32 first;
    qv::be32 second;
};
static_assert(sizeof(qvx_u32_pair) == 8);

// URI options block (one per configuration).
struct qvx_uri_options {
    uint8_t raw_disallowed[32];   // 0: bit v mod 8 of byte v / 8, least significant bit first
    uint8_t uri_disallowed[32];   // 32
    uint8_t query_disallowed[32]; // 64
    qv::be16 max_pathdepth;       // 96
    qv::be16 max_pathlen;         // 98
    qv::be16 flags;               // 100: QVX_URI_*
};
static_assert(sizeof(qvx_uri_options) == 102);
static_assert(offsetof(qvx_uri_options, max_pathdepth) == 96 && offsetof(qvx_uri_options, flags) == 100);
inline constexpr uint16_t QVX_URI_RAW_GIVEN = 0x8000;
inline constexpr uint16_t QVX_URI_LATIN1_RAW = 0x4000;
inline constexpr uint16_t QVX_URI_CTRL_RAW = 0x2000;
inline constexpr uint16_t QVX_URI_LATIN1_URI = 0x1000;
inline constexpr uint16_t QVX_URI_LATIN1_QUERY = 0x0800;
inline constexpr uint16_t QVX_URI_NOCHECK_TRAVERSAL = 0x0400;

// ---------------------------------------------------------------------------------------------------
// Filter record

// One point of a filter's time window. Each part (time of day, years, dates, days of the week)
// applies only when its start field is not -1.
struct qvx_time_point {
    qv::bei16 hour;
    qv::bei16 minute;
    qv::bei16 year;
    qv::bei16 mday;
    qv::bei16 month;
    qv::bei16 wday;
    qv::be16 negate; // start point: QVX_NEG_* bits; end point: zero
};
static_assert(sizeof(qvx_time_point) == 14);

// Negation bits of the time window, one per part: a set bit inverts the test of its own part.
inline constexpr uint16_t QVX_NEG_TIME = 0x8000; // "!" on `time`
inline constexpr uint16_t QVX_NEG_YEAR = 0x4000; // "!" on `yr`
inline constexpr uint16_t QVX_NEG_WDAY = 0x2000; // "!" on `day`
inline constexpr uint16_t QVX_NEG_DATE = 0x1000; // "!" on `date`

struct qvx_filter_rec {
    qv::be16 ctype;          // 0: internal connection type (also the filter id of the per-id arrays)
    qv::be16 seq;            // 2: sequence number within the connection type
    qv::be16 init_state;     // 4
    uint8_t zero6[2];
    qv::be32 id;             // 8: filter id as the manager numbers it
    qv::be32 context;        // 12: context record index, 0 for none
    qv::be32 ifmask;         // 16: bit n for interface n
    qv::be16 pg_count;       // 20
    uint8_t zero22[2];
    // 24: QVX_FILTER_* flags. Read as one u32 at 24 they are bits 31-22 and the low half is the
    // first 16 hours of the schedule; a writer sets only bits 22-31 of that word.
    qv::be16 flags;
    uint8_t schedule[21];    // 26: hour h (0-167) is bit h mod 8 of byte h / 8
    uint8_t zero47[3];
    qvx_time_point start;    // 50
    qvx_time_point end;      // 64
    uint8_t zero78[2];
    qv::be32 log_interval;   // 80: first-PDU logging interval
    qv::be32 last_log;       // 84: zero in the file; the module's last log time
    qv::be32 string_base;    // 88: string-area offset of the filter's own string data
    uint8_t zero92[12];
};
static_assert(sizeof(qvx_filter_rec) == 104);
static_assert(offsetof(qvx_filter_rec, init_state) == 4);
static_assert(offsetof(qvx_filter_rec, id) == 8);
static_assert(offsetof(qvx_filter_rec, context) == 12);
static_assert(offsetof(qvx_filter_rec, ifmask) == 16);
static_assert(offsetof(qvx_filter_rec, pg_count) == 20);
static_assert(offsetof(qvx_filter_rec, flags) == 24);
static_assert(offsetof(qvx_filter_rec, schedule) == 26);
static_assert(offsetof(qvx_filter_rec, start) == 50);
static_assert(offsetof(qvx_filter_rec, start.negate) == 62);
static_assert(offsetof(qvx_filter_rec, end) == 64);
static_assert(offsetof(qvx_filter_rec, end.wday) == 74);
static_assert(offsetof(qvx_filter_rec, log_interval) == 80);
static_assert(offsetof(qvx_filter_rec, last_log) == 84);
static_assert(offsetof(qvx_filter_rec, string_base) == 88);

inline constexpr uint16_t QVX_FILTER_PACKET_RESET = 0x8000;
inline constexpr uint16_t QVX_FILTER_MESSAGE_RESET = 0x4000;
inline constexpr uint16_t QVX_FILTER_LOG_DISABLE = 0x2000;
inline constexpr uint16_t QVX_FILTER_LOG_MODIFY = 0x1000;
inline constexpr uint16_t QVX_FILTER_LOG_DROP = 0x0800;
inline constexpr uint16_t QVX_FILTER_PASSIVE = 0x0400;
inline constexpr uint16_t QVX_FILTER_LOG_DATA = 0x0200;
inline constexpr uint16_t QVX_FILTER_SCHEDULE = 0x0100;
inline constexpr uint16_t QVX_FILTER_LOG_FIRST_PDU = 0x0080;
inline constexpr uint16_t QVX_FILTER_DEBUG = 0x0040;

// ---------------------------------------------------------------------------------------------------
// Connection-type rule

struct qvx_ctype_rule {
    qv::be32 port_lo;   // 0
    qv::be32 port_hi;   // 4
    qv::be32 ifmask;    // 8
    qv::be32 ip;        // 12: specific IPv4 address, 0 for any
    // 16: QVX_CT_* flags; read as a u32 at 16 they are bits 31-27 and the low half is the ICMP type.
    qv::be16 flags;
    qv::be16 icmp_type; // 18
    qv::be32 ssl_id;    // 20: SSL configuration id, 0 for a plain connection type
    qv::be16 ctype;     // 24: internal connection-type number
    uint8_t zero26[2];
    qv::be32 fwd_init;  // 28: first instruction of the forward init code, 0 for none
    qv::be32 bwd_init;  // 32: first instruction of the backward init code, 0 for none
};
static_assert(sizeof(qvx_ctype_rule) == 36);
static_assert(offsetof(qvx_ctype_rule, ip) == 12);
static_assert(offsetof(qvx_ctype_rule, flags) == 16);
static_assert(offsetof(qvx_ctype_rule, icmp_type) == 18);
static_assert(offsetof(qvx_ctype_rule, ssl_id) == 20);
static_assert(offsetof(qvx_ctype_rule, ctype) == 24);
static_assert(offsetof(qvx_ctype_rule, fwd_init) == 28);
static_assert(offsetof(qvx_ctype_rule, bwd_init) == 32);

inline constexpr uint16_t QVX_CT_SSL = 0x8000;
inline constexpr uint16_t QVX_CT_INBOUND = 0x4000;
inline constexpr uint16_t QVX_CT_TCP = 0x2000;
inline constexpr uint16_t QVX_CT_UDP = 0x1000;
inline constexpr uint16_t QVX_CT_ICMP = 0x0800;
inline constexpr uint32_t QVX_DYNAMIC_PORT_BASE = 65537; // virtual port of the first `dynamic_port` name

// ---------------------------------------------------------------------------------------------------
// Context record (record 0 is an empty placeholder)

struct qvx_context_rec {
    qv::be32 id;             // 0
    qv::be32 cache_secs;     // 4: 0 for none
    qv::be32 expiry;         // 8: zero in the file; with 12, the module's cached result (records_atomic.h)
    qv::be32 cached_gen;     // 12: zero in the file (module state, see 8)
    qv::be32 cached_changes; // 16: zero in the file (not used by the module)
    qv::be32 table_name;     // 20: string offset of the table name, 0 for none
    qv::be32 code;           // 24: first instruction, 0 for none
    qv::be32 depends;        // 28: index of the context this one depends on, 0 for none
    qv::be32 var_name;       // 32: string offset of the variable name, 0 for none
    qv::be32 flags;          // 36: QVX_CTX_*
};
static_assert(sizeof(qvx_context_rec) == 40);
static_assert(offsetof(qvx_context_rec, table_name) == 20);
static_assert(offsetof(qvx_context_rec, code) == 24);
static_assert(offsetof(qvx_context_rec, depends) == 28);
static_assert(offsetof(qvx_context_rec, var_name) == 32);
static_assert(offsetof(qvx_context_rec, flags) == 36);

inline constexpr uint32_t QVX_CTX_ON_UPDATE = 0x40000000;
inline constexpr uint32_t QVX_CTX_ON_SUBTREE = 0x20000000;
inline constexpr uint32_t QVX_CTX_ON_LOCKED = 0x10000000;
inline constexpr uint32_t QVX_CTX_VALUE = 0x08000000; // zero in the file; the module keeps its result at 8

// ---------------------------------------------------------------------------------------------------
// Instruction and type record

struct qvx_insn {
    qv::be16 op;       // 0: opcode (QVX_OP_*); a negated test is its opcode + 128
    qv::be16 mode;     // 2: QVX_MODE_*
    qv::be32 operand;  // 4
    qv::be32 operand2; // 8
};
static_assert(sizeof(qvx_insn) == 12);
static_assert(offsetof(qvx_insn, mode) == 2 && offsetof(qvx_insn, operand) == 4 && offsetof(qvx_insn, operand2) == 8);

inline constexpr uint16_t QVX_MODE_DST_SHIFT = 12;    // bits 15-12: destination register
inline constexpr uint16_t QVX_MODE_DST = 0xF000;
inline constexpr uint16_t QVX_MODE_REG = 0x0800;      // the operand is a register
inline constexpr uint16_t QVX_MODE_REG2 = 0x0400;     // the second operand is a register
inline constexpr unsigned QVX_NREGS = 16;

// Opcodes shared with the rule engine. A negated test is its opcode + QVX_OP_NOT.
enum qvx_opcode : uint16_t {
    QVX_OP_NOP = 0, QVX_OP_BREAK = 1, QVX_OP_EQ = 2, QVX_OP_MASK = 3, QVX_OP_AND = 4, QVX_OP_GT = 5,
    QVX_OP_LT = 6, QVX_OP_UGT = 7, QVX_OP_ULT = 8, QVX_OP_MGT = 9, QVX_OP_MLT = 10, QVX_OP_ADD = 11,
    QVX_OP_XOR = 12, QVX_OP_SUB = 13, QVX_OP_OR = 14, QVX_OP_MUL = 15, QVX_OP_DIV = 16, QVX_OP_MOD = 17,
    QVX_OP_SHIFTL = 18, QVX_OP_SHIFTR = 19, QVX_OP_LOADIMM = 21, QVX_OP_LOADIMMH = 22, QVX_OP_LOAD1 = 23,
    QVX_OP_LOAD2BE = 24, QVX_OP_LOAD2LE = 25, QVX_OP_LOAD4BE = 26, QVX_OP_LOAD4LE = 27,
    QVX_OP_LOADVAR = 28, QVX_OP_STOREVAR = 29, QVX_OP_GLOADVAR = 30, QVX_OP_GSTOREVAR = 31,
    QVX_OP_GADD = 32, QVX_OP_PGSET = 33, QVX_OP_PGCLR = 34, QVX_OP_PGTEST = 35, QVX_OP_PGRESET = 36,
    QVX_OP_PGCMPEQ = 37, QVX_OP_PGCMPEQNODUP = 38, QVX_OP_EDREPLACE = 42, QVX_OP_EDREPLACEFILL = 43,
    QVX_OP_EDINSERT = 44, QVX_OP_EDDELETE = 45, QVX_OP_EDCOPY = 46, QVX_OP_STARTCOUNT = 49,
    QVX_OP_CLRCOUNT = 50, QVX_OP_DROP = 51, QVX_OP_DROPQ = 52, QVX_OP_SETDROP = 53, QVX_OP_CLRDROP = 54,
    QVX_OP_LOG = 55, QVX_OP_LOGR = 56, QVX_OP_OPEN = 57, QVX_OP_CLOSE = 58, QVX_OP_CANCEL = 59,
    QVX_OP_FLUSH = 60, QVX_OP_IFOPEN = 61, QVX_OP_SKIP = 62, QVX_OP_CALL = 63, QVX_OP_JUMP = 64,
    QVX_OP_IFTHEN = 65, QVX_OP_JUMPSYM = 66, QVX_OP_LEX = 67, QVX_OP_LEXREGION = 68,
    QVX_OP_MODINSERT = 70, QVX_OP_MODREMOVE = 71, QVX_OP_MODSCOPE = 72, QVX_OP_STRALLOC = 73,
    QVX_OP_STRFREE = 74, QVX_OP_STRCAT = 75, QVX_OP_STRLOAD = 76, QVX_OP_STRTOD = 77, QVX_OP_STRTOX = 78,
    QVX_OP_STRFMTX = 79, QVX_OP_STRFMTD = 80, QVX_OP_STRGET = 81, QVX_OP_STRSET = 82, QVX_OP_STRLEN = 83,
    QVX_OP_STRTRUNK = 84, QVX_OP_STRSUBSTR = 85, QVX_OP_DRULE_ALLOC = 86, QVX_OP_DRULE_SOURCE_IP = 87,
    QVX_OP_DRULE_SOURCE_IP_MASK = 88, QVX_OP_DRULE_DEST_IP = 89, QVX_OP_DRULE_DEST_IP_MASK = 90,
    QVX_OP_DRULE_SOURCE_PORTS = 91, QVX_OP_DRULE_DEST_PORTS = 92, QVX_OP_DRULE_PROTO = 93,
    QVX_OP_DRULE_TIMEOUT = 94, QVX_OP_DRULE_INCOMING = 95, QVX_OP_DRULE_ADD = 96,
    QVX_OP_SOURCE_PORT = 97, QVX_OP_DEST_PORT = 98, QVX_OP_SOURCE_IP = 99, QVX_OP_DEST_IP = 100,
    QVX_OP_CONN_PROTO = 101, QVX_OP_PACKET_IP_PROTO = 102, QVX_OP_PACKET_INTERFACE = 103,
    QVX_OP_PACKET_IP_HEADER_LEN = 104, QVX_OP_PACKET_TRANSPORT_HEADER_LEN = 105,
    QVX_OP_PACKET_TRANSPORT_DATA_LEN = 106, QVX_OP_PACKET_TRANSPORT_HEADER_LEX = 107,
    QVX_OP_PACKET_IP_HEADER_LEX = 108, QVX_OP_PACKET_DEBUG = 109, QVX_OP_SIGNAL = 110,
    QVX_OP_DEBUG = 111, QVX_OP_DUMP = 112, QVX_OP_OFFSET = 113, QVX_OP_TABLE_GET = 114,
    QVX_OP_TABLE_SET = 115, QVX_OP_TABLE_FIND = 116, QVX_OP_TABLE_FIRST = 117, QVX_OP_TABLE_NEXT = 118,
    QVX_OP_TABLE_ENDFOR = 119, QVX_OP_LOR = 120, QVX_OP_LAND = 121, QVX_OP_LNOT = 122,
    QVX_OP_NOT = 128,
};

// One row of the op table: the mnemonic the statement compiler and the disassembler use.
struct qvx_op_row {
    const char* name;
    uint16_t op;
};
inline constexpr unsigned QVX_NOPS = 127;
extern const qvx_op_row qvx_op_table[QVX_NOPS];
// True when `op` is an opcode of the op table (the symbolic jump QVX_OP_JUMPSYM is not: the compile
// driver resolves it to QVX_OP_JUMP before the file is written).
bool qvx_op_valid(uint16_t op);
// The mnemonic of `op`, or nullptr.
const char* qvx_op_name(uint16_t op);

// Type record of the stream-parser table (the filter set's 8-byte pairs).
struct qvx_type_rec {
    qv::be32 kind;  // QVX_TK_*
    qv::be32 value;
};
static_assert(sizeof(qvx_type_rec) == 8);

enum qvx_type_kind : uint32_t {
    QVX_TK_BYTE = 0, QVX_TK_INT2LE = 1, QVX_TK_INT4LE = 2, QVX_TK_INT2BE = 3, QVX_TK_INT4BE = 4,
    QVX_TK_BLOB = 5, QVX_TK_STRUCT = 6, QVX_TK_STRING = 7, QVX_TK_STRING_HOLD = 8,
    QVX_TK_DSTRING = 10, QVX_TK_DSTRING_NOCASE = 11, QVX_TK_DSTRING_END = 12, QVX_TK_REGEX = 13,
    QVX_TK_BYTESCAN = 14, QVX_TK_MUNCH = 15, QVX_TK_TOK = 16, QVX_TK_PEEK = 17, QVX_TK_BASE = 18,
    QVX_TK_CHOICE = 20, QVX_TK_CHOICE_END = 21, QVX_TK_CASE = 22, QVX_TK_CASE_DEFAULT = 23,
    QVX_TK_MIN = 24, QVX_TK_MAX = 25, QVX_TK_PROCESS_BREAK = 26, QVX_TK_PROCESS = 27, QVX_TK_SKIP = 28,
    QVX_TK_SCAN_TAG = 29, QVX_TK_EXEC = 30, QVX_TK_LOOP = 31, QVX_TK_REP = 32, QVX_TK_CASE_END = 33,
    QVX_TK_ONERROR = 34, QVX_TK_JUMP_KEY = 35, QVX_TK_JUMP = 36, QVX_TK_THEN = 37, QVX_TK_DO = 38,
    QVX_TK_UNWIND = 39, QVX_TK_LIMIT = 40, QVX_TK_LIMIT_END = 41, QVX_TK_TRY = 42, QVX_TK_TRY_END = 43,
    QVX_TK_CATCH = 44, QVX_TK_TRY_END2 = 45, QVX_TK_TOKBUF = 46, QVX_TK_TOKBUF_END = 47,
    QVX_TK_TOKCLR = 48, QVX_TK_TOKCMP = 49, QVX_TK_NUMBER = 50, QVX_TK_PLUG = 51, QVX_TK_DBG = 52,
    QVX_TK_TRUE = 53, QVX_TK_FALSE = 54, QVX_TK_RET = 55,
    QVX_TK_MAX_KIND = 55,
};

// 256-byte byte set: one byte per byte value, non-zero for members.
struct qvx_byteset {
    uint8_t member[256];
};
static_assert(sizeof(qvx_byteset) == 256);

// Compiled byte-pattern regular expression (see bpreg.h): 263 big-endian u32 words.
struct qvx_bpreg {
    qv::be32 optional;  // 0: optional positions ("?", "*")
    qv::be32 run_before; // 1: per run of optional positions, the bit of the position before it
                         //    (of its own first position when the run begins an alternative)
    qv::be32 run_last;  // 2: per run, the bit of its last position
    qv::be32 mask[256]; // 3: per byte value, the positions that accept it
    qv::be32 repeat;    // 259: repeatable positions ("+", "*")
    qv::be32 start;     // 260: positions a match may begin at
    qv::be32 final;     // 261: positions a match may end at
    qv::be32 anchor;    // 262: bit 31 set for a pattern anchored by a leading "^"
};
static_assert(sizeof(qvx_bpreg) == 1052);
static_assert(offsetof(qvx_bpreg, mask) == 12 && offsetof(qvx_bpreg, repeat) == 259 * 4);
static_assert(offsetof(qvx_bpreg, start) == 260 * 4 && offsetof(qvx_bpreg, anchor) == 262 * 4);

// Prepared substring search (Horspool, see bpreg.h): 259 big-endian ints.
struct qvx_hp_table {
    qv::bei32 shift[256]; // 0: shift of each byte value
    qv::bei32 len;        // 256: pattern length
    qv::bei32 str_offset; // 257: string-area offset of the length-prefixed pattern
    qv::bei32 nocase;     // 258: non-zero for a case-insensitive search
};
static_assert(sizeof(qvx_hp_table) == 1036);
static_assert(offsetof(qvx_hp_table, len) == 1024 && offsetof(qvx_hp_table, nocase) == 1032);

// ---------------------------------------------------------------------------------------------------
// Packet-engine table record (block 6) and its rows

struct qvx_table_vec {
    qvx_ptr ptr;
    qv::be32 count;
    qv::be32 zero;
};
static_assert(sizeof(qvx_table_vec) == 16);

enum qvx_table_index : unsigned {
    QVX_TV_INTERFACES = 0, // qvx_interface_config
    QVX_TV_PACKET_RULES,   // qvx_packet_rule
    QVX_TV_SCHEDULES,      // qvx_schedule_bitmap
    QVX_TV_MACS,           // qvx_mac_entry
    QVX_TV_PORTS,          // qvx_port_range
    QVX_TV_IP_RANGES,      // qvx_ip_range_entry
    QVX_TV_IP_MASKS,       // qvx_ip_mask_entry
    QVX_TV_COUNT
};

struct qvx_table_rec {
    qvx_table_vec vec[QVX_TV_COUNT];
};
static_assert(sizeof(qvx_table_rec) == 112);

// Row sizes of the seven vectors, in vector order.
inline constexpr uint32_t qvx_table_row_size[QVX_TV_COUNT] = {84, 128, 24, 10, 4, 40, 40};

// Interface configuration row: row k configures interface k, row 0 is the global configuration.
struct qvx_interface_config {
    qv::be32 kind;                  // 0: QVX_IFCONFIG_KIND; the module ignores other rows
    qv::be32 deny_fragmented;       // 4
    qv::be32 deny_tcp_ecn;          // 8
    qv::be32 tcp_stateful;          // 12
    qv::be32 tcp_stateful_log;      // 16
    qv::be32 allow_in_active_ftp;   // 20
    qv::be32 allow_out_active_ftp;  // 24
    qv::be32 allow_in_passive_ftp;  // 28
    qv::be32 allow_out_passive_ftp; // 32
    qv::be32 in_conn_limit;         // 36
    qv::be32 out_conn_limit;        // 40
    qv::be32 halfopen_limit;        // 44
    qv::be32 udp_stateful;          // 48
    qv::be32 udp_stateful_log;      // 52
    qv::be32 icmp_stateful;         // 56
    qv::be32 icmp_stateful_log;     // 60
    qv::be32 synflood_threshold;    // 64
    qv::be32 ackstorm_drop;         // 68: default 1
    qv::be32 ackstorm_threshold;    // 72: default 300
    qv::be32 install_time;          // 76: zero in the file; the module's install time
    uint8_t warm;                   // 80: zero in the file (module)
    uint8_t limited;                // 81: zero in the file (module)
    uint8_t zero82[2];
};
static_assert(sizeof(qvx_interface_config) == 84);
static_assert(offsetof(qvx_interface_config, tcp_stateful) == 12);
static_assert(offsetof(qvx_interface_config, in_conn_limit) == 36);
static_assert(offsetof(qvx_interface_config, udp_stateful) == 48);
static_assert(offsetof(qvx_interface_config, icmp_stateful) == 56);
static_assert(offsetof(qvx_interface_config, ackstorm_threshold) == 72);
static_assert(offsetof(qvx_interface_config, install_time) == 76);
static_assert(offsetof(qvx_interface_config, warm) == 80);
inline constexpr uint32_t QVX_IFCONFIG_KIND = 18;

// {first, count} of entries in one of the table record's vectors.
struct qvx_list_ref {
    qv::be32 first;
    qv::be32 count;
};
static_assert(sizeof(qvx_list_ref) == 8);

// Address condition of a packet rule side (and the list records of the logging policies).
struct qvx_endpoint_spec {
    qvx_list_ref addrs;  // 0: qvx_ip_mask_entry
    qvx_list_ref ranges; // 8: qvx_ip_range_entry
    qvx_list_ref ports;  // 16: qvx_port_range
    qvx_list_ref macs;   // 24: qvx_mac_entry
    qv::be32 negate;     // 32: QVX_EP_NOT_*
};
static_assert(sizeof(qvx_endpoint_spec) == 36);
static_assert(offsetof(qvx_endpoint_spec, ports) == 16 && offsetof(qvx_endpoint_spec, negate) == 32);
inline constexpr uint32_t QVX_EP_NOT_IP = 0x80000000;
inline constexpr uint32_t QVX_EP_NOT_MAC = 0x40000000;
inline constexpr uint32_t QVX_EP_NOT_PORT = 0x20000000;

struct qvx_packet_rule {
    qv::be32 type;            // 0: 1 = enabled
    qv::be32 id;              // 4
    qv::be16 protocol;        // 8
    qv::be16 protocol2;       // 10
    qv::be32 ifmask;          // 12
    qv::be16 frame_type;      // 16
    qv::be16 zero18;
    qv::be32 schedule;        // 20: schedule index, 0 for none
    qv::be32 schedule_check;  // 24: zero in the file (module)
    qv::be32 context;         // 28: context index, 0 for none
    qv::be32 action;          // 32: 0 allow, 1 deny, 2 force allow, 3 log only, 4 bypass
    qv::be16 priority;        // 36
    qv::be16 zero38;
    qvx_endpoint_spec src;    // 40
    qvx_endpoint_spec dst;    // 76
    qv::be16 icmp_type;       // 112
    qv::be16 icmp_code;       // 114
    qv::be16 tcp_flags;       // 116
    qv::be16 flags;           // 118: QVX_PR_*
    qv::be32 log_period;      // 120
    qv::be32 last_log;        // 124: zero in the file (module)
};
static_assert(sizeof(qvx_packet_rule) == 128);
static_assert(offsetof(qvx_packet_rule, frame_type) == 16);
static_assert(offsetof(qvx_packet_rule, schedule) == 20);
static_assert(offsetof(qvx_packet_rule, context) == 28);
static_assert(offsetof(qvx_packet_rule, action) == 32);
static_assert(offsetof(qvx_packet_rule, priority) == 36);
static_assert(offsetof(qvx_packet_rule, src) == 40);
static_assert(offsetof(qvx_packet_rule, dst) == 76);
static_assert(offsetof(qvx_packet_rule, icmp_type) == 112);
static_assert(offsetof(qvx_packet_rule, tcp_flags) == 116);
static_assert(offsetof(qvx_packet_rule, flags) == 118);
static_assert(offsetof(qvx_packet_rule, log_period) == 120);

// A Flags element was read for the row (rows without one carry any-flags): "icmpType 0, icmpCode 0"
// is then a condition, not the zeros of a row that names no type.
inline constexpr uint16_t QVX_PR_FLAGS_READ = 0x0004;
inline constexpr uint16_t QVX_PR_IMPLICIT = 0x0008;
inline constexpr uint16_t QVX_PR_LOG_FIRST_PDU = 0x0010;
inline constexpr uint16_t QVX_PR_LOG_DATA = 0x0020;
inline constexpr uint16_t QVX_PR_PCAP_HDR = 0x0040;
inline constexpr uint16_t QVX_PR_ACTION5 = 0x0080;
inline constexpr uint16_t QVX_PR_TYPE1 = 0x0100;
inline constexpr uint16_t QVX_PR_LOG = 0x0200;
inline constexpr uint16_t QVX_PR_DIRECTION = 0x0400;
inline constexpr uint16_t QVX_PR_NOT_FRAME_TYPE = 0x0800;
inline constexpr uint16_t QVX_PR_NOT_PROTOCOL = 0x1000;
inline constexpr uint16_t QVX_PR_FLAGS = 0x2000;
inline constexpr uint16_t QVX_PR_ANY_FLAGS = 0x4000;
inline constexpr uint16_t QVX_PR_NOT_FLAGS = 0x8000;

struct qvx_schedule_bitmap {
    uint8_t hours[21]; // hour h of the week is bit h mod 8 of byte h / 8
    uint8_t zero[3];
};
static_assert(sizeof(qvx_schedule_bitmap) == 24);

struct qvx_mac_entry {
    qv::be16 len;     // number of address bytes
    uint8_t addr[8];
};
static_assert(sizeof(qvx_mac_entry) == 10);

struct qvx_port_range {
    qv::be16 lo;
    qv::be16 hi;
};
static_assert(sizeof(qvx_port_range) == 4);

// Address entries name their family: a packet is judged only against the entries of its own
// family, whatever their bytes hold (an IPv6 entry may well be zero beyond its first 4 bytes, as
// :: or 2001:db8:: are). An IPv4 address stands in the first 4 of its 16 bytes, the rest zero.
inline constexpr uint32_t QVX_IP_FAMILY_V4 = 4;
inline constexpr uint32_t QVX_IP_FAMILY_V6 = 6;

struct qvx_ip_range_entry {
    uint8_t lo[16];   // 0
    uint8_t hi[16];   // 16
    qv::be32 family;  // 32: QVX_IP_FAMILY_V4 or QVX_IP_FAMILY_V6
    qv::be32 zero36;
};
static_assert(sizeof(qvx_ip_range_entry) == 40);
static_assert(offsetof(qvx_ip_range_entry, family) == 32);

struct qvx_ip_mask_entry {
    uint8_t addr[16]; // 0
    uint8_t mask[16]; // 16
    qv::be32 family;  // 32: QVX_IP_FAMILY_V4 or QVX_IP_FAMILY_V6
    qv::be32 zero36;
};
static_assert(sizeof(qvx_ip_mask_entry) == 40);
static_assert(offsetof(qvx_ip_mask_entry, family) == 32);

// ---------------------------------------------------------------------------------------------------
// Logging policy (the header's vector)

enum qvx_log_field_code : uint8_t {
    QVX_LF_NONE = 0,
    QVX_LF_PROTOCOL = 1, // entry 0 only
    QVX_LF_INTERFACE = 2, QVX_LF_DIRECTION = 3, QVX_LF_ACTION = 4, QVX_LF_FILTERID = 5,
    QVX_LF_STATUS = 6, QVX_LF_NOTE = 7, QVX_LF_FLAGS = 8, QVX_LF_DESTIP = 9, QVX_LF_SOURCEIP = 10,
    QVX_LF_DESTPORT = 11, QVX_LF_SOURCEPORT = 12, QVX_LF_DESTMAC = 13, QVX_LF_SOURCEMAC = 14,
    QVX_LF_PACKETSIZE = 15, QVX_LF_TIMESTAMP = 16,
    QVX_LF_WIDE = 17,    // built-in policies only
    QVX_LF_INVALID = 18, // a `Field` without a valid name (never in a file that compiled)
};

// Key-field entry. The 16-byte value at 8 has one of these forms, by the code:
//  range (3-8, 15, 18):     u32 low at 8, u32 high at 12, inclusive
//  wide (16 TimeStamp, 17): u64 low at 8, u64 high at 16
//  protocol (1):            u32 device id at 8, u16 frame type at 12, u8 IP protocol at 14,
//                           u8 flags at 15 (QVX_LFP_*), bit 63 of the u64 at 16
//  MAC and port lists (2, 13, 14; 11, 12): u32 first entry at 8, u32 count at 12
//  IP lists (9, 10):        u16 first address entry at 8, u16 first range entry at 10,
//                           u16 address count at 12, u16 range count at 14
struct qvx_log_policy_field {
    uint8_t zero0[3];
    uint8_t code;      // 3: QVX_LF_*; 0 = entry not set
    qv::be32 zero4;
    union {
        uint8_t bytes[16];
        struct {
            qv::be32 lo;
            qv::be32 hi;
            uint8_t rest[8];
        } range;
        struct {
            qv::be64 lo;
            qv::be64 hi;
        } wide;
        struct {
            qv::be32 device;
            qv::be16 frame_type;
            uint8_t protocol;
            uint8_t flags;
            qv::be64 presence;
        } proto;
        struct {
            qvx_list_ref list;
            uint8_t rest[8];
        } list;
        struct {
            qv::be16 addr_first;
            qv::be16 range_first;
            qv::be16 addr_count;
            qv::be16 range_count;
            uint8_t rest[8];
        } ip;
    } value;           // 8
};
static_assert(sizeof(qvx_log_policy_field) == 24);
static_assert(offsetof(qvx_log_policy_field, code) == 3);
static_assert(offsetof(qvx_log_policy_field, value) == 8);
static_assert(offsetof(qvx_log_policy_field, value.range.hi) == 12);
static_assert(offsetof(qvx_log_policy_field, value.wide.hi) == 16);
static_assert(offsetof(qvx_log_policy_field, value.proto.frame_type) == 12);
static_assert(offsetof(qvx_log_policy_field, value.proto.protocol) == 14);
static_assert(offsetof(qvx_log_policy_field, value.proto.flags) == 15);
static_assert(offsetof(qvx_log_policy_field, value.proto.presence) == 16);
static_assert(offsetof(qvx_log_policy_field, value.list.list.count) == 12);
static_assert(offsetof(qvx_log_policy_field, value.ip.range_first) == 10);
static_assert(offsetof(qvx_log_policy_field, value.ip.addr_count) == 12);
static_assert(offsetof(qvx_log_policy_field, value.ip.range_count) == 14);

inline constexpr uint8_t QVX_LFP_PROTOCOL = 0x01;   // compare the IP protocol
inline constexpr uint8_t QVX_LFP_FRAME_TYPE = 0x02; // compare the frame type
inline constexpr uint8_t QVX_LFP_DEVICE = 0x04;     // compare the device id
inline constexpr uint64_t QVX_LFP_PRESENCE = uint64_t(1) << 63; // compare the presence bits

struct qvx_log_policy {
    qv::be16 id;              // 0
    qv::be16 priority;        // 2: the vector is sorted on it, descending
    qv::be32 memory_units;    // 4: `memory` / 48; 0xFFFFFFFF when not given
    qv::be32 pdu_count;       // 8
    qv::be32 w12;             // 12: zero in the file (module)
    qv::be32 node_counter;    // 16: zero in the file (module)
    qv::be32 flags;           // 20: QVX_LP_*
    qvx_log_policy_field fields[QVX_LOG_FIELDS]; // 24
    qv::be32 n_fields;        // 456
    qv::be32 zero460;
};
static_assert(sizeof(qvx_log_policy) == 464);
static_assert(offsetof(qvx_log_policy, memory_units) == 4);
static_assert(offsetof(qvx_log_policy, pdu_count) == 8);
static_assert(offsetof(qvx_log_policy, flags) == 20);
static_assert(offsetof(qvx_log_policy, fields) == 24);
static_assert(offsetof(qvx_log_policy, n_fields) == 456);

inline constexpr uint32_t QVX_LP_PDU = 0x80000000;
inline constexpr uint32_t QVX_LP_SYSLOG = 0x40000000;
inline constexpr uint32_t QVX_LP_IGNORE = 0x20000000;
inline constexpr uint32_t QVX_LP_BYPASS = 0x10000000;

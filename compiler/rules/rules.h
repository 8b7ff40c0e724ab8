// qvc's rule-language compiler: the code inside filters, connection types, subs, contexts and
// typedefs. It turns statements into instructions, typedef elements into type records, pattern
// elements into pattern and event rules, and keeps the scopes of the code-control elements.
//
// The XML reader owns the document (filters, connection types, contexts, the string area) and
// hands every element start, element end and piece of text to qvr_start, qvr_end and
// qvr_text; what the code side needs from the document it asks through qvr_host. After the parse
// qvr_finish resolves the jumps and orders the event rules.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "compiler/cfg/records.h"

// Parser states shared with the XML reader.
enum : int {
    QVR_ST_TOP = 0, QVR_ST_TYPEDEF = 1, QVR_ST_CODE = 2, QVR_ST_PAYLOAD = 3, QVR_ST_PACKET = 4,
    QVR_ST_PFILTER = 5, QVR_ST_CONTYPE = 6, QVR_ST_LOGPOLICY = 7,
};

// An instruction as it is built; written big-endian as qvx_insn.
struct qvr_insn {
    uint16_t op = 0, mode = 0;
    uint32_t a = 0, b = 0;
};

struct qvr_trec {
    uint32_t kind = 0, value = 0;
};

// The open filter, as the XML reader keeps it.
struct qvr_filter_ref {
    uint32_t id = 0;           // the manager's filter id
    uint16_t ctype = 0, seq = 0;
    uint32_t string_base = 0;  // string-area length when the filter began
    int state = 255, cmask = 0, ctest = 0;  // defaults of its rule records
    uint16_t* pg = nullptr;    // pg marks the filter's code allocated
    uint16_t* flags = nullptr; // filter record flags (QVX_FILTER_*)
    int* rule_count = nullptr; // pattern elements closed in the filter
};

// What the code side asks of the XML reader. Every callback may be null; the defaults suit a
// document without filters, connection types or dynamic ports.
struct qvr_host {
    void* ctx = nullptr;
    void (*error)(void* ctx, const char* msg) = nullptr;  // counted error
    void (*note)(void* ctx, const char* msg) = nullptr;
    std::string* strings = nullptr;                        // the string area
    int* state = nullptr;                                  // parser state (QVR_ST_*)
    int* nesting = nullptr;                                // open conType/sslConfig/sub/type/context
    const std::vector<std::string>* events = nullptr;      // event names, numbered by position
    bool (*filter)(void* ctx, qvr_filter_ref* out) = nullptr;  // the open filter, false: none
    int (*contype)(void* ctx) = nullptr;                   // internal number of the open connection type
    uint32_t* (*init_word)(void* ctx, bool fwd) = nullptr; // init-code word of the open connection type
    uint32_t (*vport)(void* ctx, const char* name) = nullptr;  // virtual port of a dynamic-port name
    int (*vport_ctype)(void* ctx, uint32_t vport) = nullptr;   // connection type of a virtual port, -1
    void (*system_setting)(void* ctx, const char** atts) = nullptr;
    int* rule_no = nullptr;                                // rule number shown in messages
    // Byte-pattern matchers for the typedef string and regex elements; false: bad expression.
    bool (*regex_compile)(const char* pat, qvx_bpreg* out) = nullptr;
    void (*search_prepare)(const uint8_t* s, uint32_t n, bool fold, qvx_hp_table* out) = nullptr;
};

struct qvr_scope {
    uint32_t kind = 0, start = 0, extra = 0;
    bool code = false;           // a scope of rule code (instructions), not of a typedef (type records)
    uint32_t key = 0, key2 = 0;  // jump keys: unique serial numbers, never reused
};

// A variable: its number and, for connection-type variables, the connection type.
struct qvr_var {
    uint32_t number = 0;
    int ctype = -1;  // -1: global
};

inline constexpr unsigned QVR_MAX_COUNTERS = 8190;

struct qvr_state {
    qvr_host host;
    // Used when the host gives none (unit tests, the fuzz target).
    std::string own_strings{'\0'};
    int own_state = QVR_ST_TOP, own_nesting = 0;
    std::map<std::string, uint32_t> own_vports;

    std::vector<qvr_insn> insns;  // instruction 0 is the reserved BREAK
    std::vector<qvr_trec> types;
    std::vector<qvx_byteset> bytesets;
    std::vector<qvx_bpreg> regexes;
    std::vector<qvx_hp_table> searches;
    std::vector<qvx_pattern_rule> tag_rules[QVX_NTAGS];  // pattern rules per tag, index = rule count
    uint32_t tag_count[QVX_NTAGS] = {};   // rules closed per tag
    uint32_t tag_init_start[QVX_NTAGS] = {};  // init rules opened per tag
    uint32_t tag_init_end[QVX_NTAGS] = {};    // init rules closed per tag
    uint32_t tag_counters[QVX_NTAGS] = {};    // counters handed out per tag
    std::vector<uint32_t> counter_rule[QVX_NTAGS];  // rule index of each counter number
    // Pieces of extended patterns by the counter number that names them: where the piece's bytes
    // start in the whole pattern, its class run and its length.
    struct piece {
        uint8_t start = 0, class_len = 0, len = 0;
    };
    std::vector<piece> pieces[QVX_NTAGS];
    std::vector<qvx_pattern_rule> event_rules;
    std::string tag_names[QVX_NTAGS];
    int highest_tag = -1;
    qvx_uri_options uri{};
    uint32_t log_bands[QVX_NLOG_BANDS] = {};
    bool debug_mode = false;

    // scopes and jump keys
    std::vector<qvr_scope> scopes;
    uint32_t next_key = 1;
    std::map<uint32_t, uint32_t> insn_keys;  // key -> instruction index
    std::map<uint32_t, uint32_t> type_keys;  // key -> type-record index
    uint32_t furthest_jump = 0;

    // names
    std::map<std::string, uint32_t> subs;       // first instruction of each sub
    std::map<std::string, uint32_t> typenames;  // typedef index
    std::map<std::string, bool> preloaded_types;  // names a new definition may take over
    std::map<std::string, qvr_var> vars;        // every variable (globals and per connection type)
    uint32_t nglobals = 0;
    std::map<int, uint32_t> ctype_vars;         // variables numbered so far per connection type

    // element state
    std::string text;           // character data not yet compiled
    uint32_t code_mark = 0;     // instruction count when the last element started or ended
    bool in_typedef = false;
    int default_endian = 0;
    uint32_t loop_start = 0;
    bool in_choice = false;
    bool limit_pending = false;
    bool in_exec = false;       // state 2 entered from a typedef's exec
    uint32_t exec_start = 0;
    bool in_sub = false;
    bool in_context = false;
    uint32_t context_code_end = 0;  // instruction count at a context's end, before its closing BREAKs
    int init_block = 0;         // 1 fwd, 2 bwd: open init-code block of a connection type
    uint32_t init_start = 0;
    int pattern_depth = 0;      // open pattern elements of the filter
    bool in_rule = false, event_rule = false, init_rule = false;
    uint32_t rule_code_start = 0;
    int cur_tag = 0;
    long cur_rule = -1;         // index of the open pattern rule in tag_rules[cur_tag]
    qvx_pattern_rule scratch_rule{};  // rule record when no pattern rule is open
    int pragma_tag = 0;         // 0: none
    bool pending_counter = false;
    uint32_t pending_counter_no = 0;
    int prev_pattern_tag = 0;
    int ext_patterns = 0;       // extended patterns of the open filter

    int nerrors = 0, nnotes = 0;  // as reported through the host (also counted here for tests)
};

void qvr_init(qvr_state* s);

// Element callbacks; each returns true when it took the element (the reader then leaves it alone).
bool qvr_start(qvr_state* s, const char* name, const char** atts);
bool qvr_end(qvr_state* s, const char* name);
void qvr_text(qvr_state* s, const char* text, int len);

// Takes over the numbered vectors of a previous configuration (after it was read in full), so that
// every instruction, type record and matcher index keeps its number in the new one.
void qvr_preload(qvr_state* s, const qvx_filter_set* fs);

// After the parse: resolves jump keys and virtual ports, checks every opcode, sorts the event rules
// and appends their end row. Fills event_index (first rule of each event, 0 for none).
void qvr_finish(qvr_state* s, std::vector<uint32_t>* event_index);

// The code side's vectors in file form, owned here while the filter set points into them.
struct qvr_image {
    std::vector<qvx_insn> insns;
    std::vector<qvx_type_rec> types;
    std::vector<qv::be32> event_index;
    std::vector<qvx_pattern_rule> event_rules;
    qvx_uri_options uri{};
};

// After qvr_finish: points the filter set's instructions, type records, byte sets, expressions,
// search tables, URI options, log bands and events at `img` and the state's vectors.
void qvr_fill(qvr_state* s, const std::vector<uint32_t>& event_index, qvr_image* img, qvx_filter_set* fs);

// Pieces the tests reach directly.
void qvr_compile_statement(qvr_state* s, const char* stmt);
void qvr_compile_text(qvr_state* s, const char* text, size_t len);  // statements of one code text
long qvr_addprocstr(qvr_state* s, const char* text);                 // length-prefixed; -1 on error
int qvr_get_tag(qvr_state* s, const char* text);                     // -1 when unknown

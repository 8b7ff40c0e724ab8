// qvc: the filter configuration compiler. Shared parser state and the in-memory model that the
// element handlers fill and the compile driver lowers into the compiled records.
#pragma once

#include <cstdint>
#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include <expat.h>

// ---- case tables (ASCII only, no locale) ----
extern unsigned char trlower[256];
extern unsigned char trupper[256];
void qvc_build_case_tables();
bool qvc_ieq(const char* a, const char* b);  // case-insensitive equality

// ---- front end flags ----
extern int qvc_use_bio;
extern FILE* qvc_statsfp;
void qvc_stats(const char* fmt, ...) __attribute__((format(printf, 1, 2)));

// ---- error and note reporting ----
void errf(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
void notef(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
// A warning names the input file (when known) and line; it does not count as an error.
void warnf(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
// An error that names the input file, line and element being read ("FILE:LINE: error: <ELEMENT>: ...");
// counted as errf counts.
void elemerrf(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
extern const char* qvc_infile;
[[noreturn]] void qvc_exit(int status);  // flushes, ends the run
// Called by qvc_exit first when set, and must not return (a harness that runs many documents in one
// process throws from it).
extern void (*qvc_exit_hook)(int status);
void qvc_reset();                         // forgets everything a run built

// ---- value helpers ----
uint32_t qvc_num(const char* s);             // unsigned, C notation, trailing text ignored
uint64_t qvc_num64(const char* s);
long qvc_int(const char* s);                 // signed, C notation
bool qvc_flag(const char* s);                // "false" (any case) and "0" are false
// Strict readers: the whole text (blanks around it allowed) is one number in C notation starting
// with a digit, no sign, at most max; false otherwise.
bool qvc_strict_u32(const char* s, uint32_t max, uint32_t* out);
// The number at s (a digit first) up to max; the position after it, or null.
const char* qvc_strict_number(const char* s, uint64_t max, uint64_t* out);
// "true", "false" (any case), "1" or "0"; false for any other text.
bool qvc_strict_flag(const char* s, bool* out);
// One port or port range item: "N" or "N-M".
enum port_parse { PORT_OK, PORT_SYNTAX, PORT_RANGE };
port_parse qvc_parse_port_range(const char* s, uint32_t* lo, uint32_t* hi);
const char* qvc_attr(const char** atts, const char* name);
std::vector<std::string> qvc_split(const char* s);  // the items of a comma list, as written

// ---- model ----
constexpr int SETTING_WORDS = 1024;
constexpr int PORT_TABLE_WORDS = 4104;       // 8 protocol words, 2048 TCP, 2048 UDP
constexpr int MAX_PORT_TABLES = 32;
// A filter record holds its sequence number within its connection type in 16 bits.
constexpr uint32_t QVC_MAX_FILTERS_PER_CTYPE = 65536;
constexpr int LOG_ENTRIES = 18;

struct qvc_listref {
    uint32_t first = 0, count = 0;
};
struct qvc_iplist {
    qvc_listref addr, range;
};
// One side of a packet filter row: IP list, port list, MAC list, negation bits.
struct qvc_cond {
    qvc_iplist ip;
    qvc_listref port, mac;
    uint32_t neg = 0;
};
constexpr uint32_t COND_NEG_IP = 1u << 31, COND_NEG_MAC = 1u << 30, COND_NEG_PORT = 1u << 29;

struct qvc_addr_entry {
    uint8_t a[16] = {}, b[16] = {};  // address and mask, or low and high
    uint8_t family = 4;              // 4 or 6: the packets the entry judges
};
struct qvc_port_range {
    uint16_t lo = 0, hi = 0;
};
struct qvc_mac_entry {
    uint16_t n = 0;
    uint8_t b[8] = {};
};
struct qvc_sched {
    uint8_t bits[21] = {};
};

// Packet filter row flags.
enum : uint16_t {
    PF_FLAGS_READ = 0x0004, PF_IMPLICIT = 0x0008, PF_LOG_PDU_FIRST = 0x0010, PF_LOG_DATA = 0x0020, PF_PCAP_HDR = 0x0040,
    PF_ACTION5 = 0x0080, PF_TYPE1 = 0x0100, PF_LOG = 0x0200, PF_DIRECTION = 0x0400,
    PF_FRAME_NOT = 0x0800, PF_PROTO_NOT = 0x1000, PF_FLAGS = 0x2000, PF_ANY_FLAGS = 0x4000,
    PF_FLAGS_NOT = 0x8000,
};
struct qvc_pfilter {
    uint32_t type = 0, id = 0;
    uint16_t proto = 0, proto2 = 0;
    uint32_t ifmask = 0xFFFFFFFF;
    uint16_t frametype = 0;
    uint32_t sched = 0, ctx = 0, action = 0;
    uint16_t prio = 0;
    qvc_cond src, dst;
    uint16_t icmptype = 0, icmpcode = 0, tcpflags = 0, flags = PF_LOG;
    uint32_t pduperiod = 0;
};

// Logging policy: each field entry keeps its code and its 16 value bytes (big-endian, as stored).
struct qvc_logentry {
    uint8_t code = 0;
    uint8_t value[16] = {};
};
struct qvc_logpolicy {
    uint16_t id = 0, prio = 0;
    uint32_t memunits = 0xFFFFFFFF, pdu = 0, flags = 0;
    qvc_logentry e[LOG_ENTRIES];
    uint32_t n = 0;
};
constexpr uint32_t LP_PDU = 1u << 31, LP_SYSLOG = 1u << 30, LP_IGNORE = 1u << 29, LP_BYPASS = 1u << 28;

struct qvc_ifconf {
    uint32_t w[21] = {18, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 300, 0, 0};
};

enum : uint16_t { CT_SSL = 0x8000, CT_INBOUND = 0x4000, CT_TCP = 0x2000, CT_UDP = 0x1000, CT_ICMP = 0x0800 };
struct qvc_ctrule {
    uint32_t lo = 0, hi = 0, ifmask = 0xFFFFFFFF, ip = 0;
    uint16_t flags = 0, icmptype = 0;
    uint32_t sslid = 0;
    uint16_t ctype = 0;
    uint32_t fwd = 0, bwd = 0;
};

struct qvc_context {
    uint32_t id = 0, cache = 0, tbl = 0, first_insn = 0, dep = 0, var = 0, flags = 0;
};

// Filter record as the document level fills it; the code side adds the rest.
struct qvc_filter {
    uint16_t ctype = 1, seq = 0, init = 1;
    uint32_t id = 0, ctx = 0, ifmask = 0xFFFFFFFF;
    uint16_t pg = 0, flags = 0;
    uint8_t sched[21] = {};
    int16_t start[7] = {-1, 0, -1, -1, -1, -1, 0};  // hour, minute, year, mday, month, wday, negation bits
    int16_t end[7] = {};
    uint32_t pduint = 0, stroff = 0;
    std::string name;  // for the statistics file
};

// Parser states.
enum {
    ST_TOP = 0, ST_TYPEDEF = 1, ST_CODE = 2, ST_PAYLOAD = 3, ST_PACKET = 4, ST_PFILTER = 5, ST_CONTYPE = 6,
    ST_LOGPOLICY = 7,
};

// Entry points of the code side (typedefs, payload filter rules, contexts' code, conType code children).
// The XML callbacks offer every element start and end to these first, in any parser state; start and
// end return true when they took the element (the document level then does nothing more), false to
// let the document level handle it as well (for example after closing a code block at a `filter`,
// `context` or `conType` end). The code side counts closed pattern elements in g.filter_rule_count
// (a filter with none is dropped at its end) and keeps g.instruction_count current.
struct qvc_code_ops {
    bool (*start)(int state, const char* name, const char** atts);
    bool (*end)(int state, const char* name);
    void (*chardata)(int state, const char* s, int len);
};
extern qvc_code_ops qvc_code;

// The code side (compiler/qvc/code.cc): set up before the preload, take over a previous
// configuration's code, finish after the parse, point the filter set at the compiled code.
struct qvx_filter_set;
void qvc_code_init();
void qvc_code_preload(const qvx_filter_set* fs);
void qvc_code_finish();
void qvc_code_fill(qvx_filter_set* fs);

struct qvc_state {
    XML_Parser parser = nullptr;
    int state = ST_TOP;
    int nerrors = 0;
    int nesting = 0;

    // reporting context
    std::string filter_name, apptype_name, context_name;
    std::string element; // the element whose start is being read
    int rule_no = 0;
    bool have_filter_ctx = false, have_apptype_ctx = false;

    uint32_t settings[SETTING_WORDS] = {};

    // special settings
    std::string agent_port, manager_port;
    bool have_agent_port = false, have_manager_port = false;
    bool agent_handled = false, manager_handled = false;
    int log_rules = 0;
    int ignore_status[3] = {};

    // packet side
    std::vector<qvc_pfilter> pfilters;
    long cur_pf = -1;
    bool hack_icmp = false;
    int npacket_filters_read = 0;
    std::vector<qvc_addr_entry> addrs, ranges;
    std::vector<qvc_port_range> ports;
    std::vector<qvc_mac_entry> macs;
    std::vector<qvc_sched> scheds{qvc_sched{}};
    std::map<std::string, qvc_iplist> iplists;
    std::map<std::string, qvc_listref> portlists, maclists;
    std::map<std::string, uint32_t> sched_ids;
    std::vector<qvc_logpolicy> logpolicies;
    long cur_lp = -1;

    // interface configurations by interface number
    std::map<uint32_t, qvc_ifconf> ifconfs;
    std::vector<qvc_ifconf> ifrows;             // one row per interface, after the parse

    // connection types
    std::vector<qvc_ctrule> ctrules;
    // conType and sslConfig elements bound to a server address (specificIP), for the warning that
    // they apply to IPv4 only: "line: element ctype-or-id address".
    std::vector<std::string> server_bound;
    bool saw_ipv6 = false;                      // the document names an IPv6 address or frame type
    std::map<int, int> ctype_map;               // manager number -> internal number
    int next_ctype = 1;                         // next internal number
    long ct_open_first = -1;                    // first rule of the open connection type
    int ct_open_manager = -1;
    int ct_last_internal = 0;                   // internal number the last closed type took
    bool ct_more = false;
    uint32_t ct_type_first[256] = {};           // first rule of each internal type
    bool ct_type_have[256] = {};
    std::vector<uint32_t> dynport_words;        // qvm_id, virtual port pairs
    std::map<std::string, uint32_t> dynports;   // name -> virtual port
    std::map<std::string, bool> dynport_defined;
    uint32_t next_dynport = 65537;
    std::vector<std::string> events;
    std::vector<uint32_t> event_first;          // first event rule of each event (0: none)
    int nglobals = 0;

    // filters and contexts
    std::vector<qvc_filter> filters{qvc_filter{}};  // record 0: placeholder
    long cur_filter = -1;
    int filter_rule_count = 0;                  // pattern elements closed in the open filter
    int filter_state = 255, filter_cmask = 0, filter_ctest = 0;  // rule defaults of the open filter
    uint32_t filter_seq[256] = {};
    std::vector<qvc_context> contexts{qvc_context{}};
    std::map<std::string, uint32_t> context_by_name;
    std::map<uint32_t, uint32_t> context_by_id;

    // string area (offset 0 is a reserved byte)
    std::string strings{'\0'};
    uint32_t instruction_count = 1;             // the code side owns the instruction vector
    std::string pre_insns;                      // instructions kept from the previous configuration
    std::vector<uint32_t> pre_id_extra;         // per-id words kept from the previous configuration

    // port tables of both kinds (native words; record 0 applies to every interface)
    std::vector<uint32_t> ptab[2];
    int nptab = 1;
    int32_t devmap[32] = {};
};
extern qvc_state g;

uint32_t qvc_add_string(const char* s, bool with_nul);

// ---- parsers shared by handlers ----
bool parse_exact_ipv4(const char* s, uint8_t addr[4], uint8_t mask[4]);
// An IPv6 address when the text has a ":" before any "-" (then *family is 6), else IPv4 (4).
const char* parseIp(const char* s, uint8_t addr[16], uint8_t mask[16], bool* ok, uint8_t* family = nullptr);
bool parse_ip_list(const char* s, qvc_iplist* out);
bool parse_port_list(const char* s, qvc_listref* out);
bool parse_mac_list(const char* s, qvc_listref* out);
int parse_schedule(const char* s, qvc_sched* out);  // 1 kept, 0 all ones (none), -1 error
void parseEmbeddedIpList(qvc_iplist* rec, const char* from, const char* to, const char* ip, const char* mask,
                         const char* listid);

// ---- handlers ----
void parse_system_setting(const char** atts);
void override_system_settings();
void system_setting_defaults();
void top_start(const char* name, const char** atts);
void top_end(const char* name);
void contype_start(const char* name, const char** atts);
void contype_child(const char* name, const char** atts);
void contype_end();
void packet_start(const char* name, const char** atts);
void parsePacketRule(const char* name, const char** atts);
void parseLoggingPolicy(const char* name, const char** atts);
void logpolicy_end();
void packetfilter_end();
void add_builtin_policies();
void buildSimpleLoggingPolicy(int id, int prio, int proto, int dir, int stlo, int sthi, int opts);
int cmp_contype(uint32_t afirst, uint32_t acount, uint32_t bfirst, uint32_t bcount);
void analyze_contypes();

// ---- driver ----
struct qvc_input;
int parsefilters(qvc_input* in);
void preload();
void build_implicit_ports();
void build_bypass_tables();
void finish_interface_configs(std::vector<qvc_ifconf>* rows);
// Whether an interface row (after finish_interface_configs) switches stateful inspection on.
bool qvc_stateful_inspection();

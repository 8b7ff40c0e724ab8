// The log-analysis engine: plain functions over global state, run by one host thread.
// Every allocation and every stream goes through the _gf_* layer, so OS_LogCollectorEnd releases
// all of it and a later OS_LorixInit starts clean.
#pragma once

#include <atomic>
#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <ctime>
#include <string>
#include <vector>

// ---------------------------------------------------------------------------------------------
// Host interface
struct _Eventinfo;
typedef struct _Eventinfo Eventinfo;

struct LorixHostConfig {
    void* context;
    char datadir[1024];
    char configfile[1024];
    char decoderfile[1024];
    void (*trace)(void* ctx, const char* text, size_t len);
    void (*error)(void* ctx, const char* text, size_t len);
    void (*exit)(void* ctx, const char* text, size_t len);  // does not return
    void (*store)(void* ctx, Eventinfo* ev);
    void (*log)(void* ctx, Eventinfo* ev);
    void (*fwlog)(void* ctx, Eventinfo* ev);
    void (*deletexml)(void* ctx);
};

extern "C" {
int OS_LorixInit(LorixHostConfig* record);
void OS_LogCollectorStart(void);
void OS_LogCollectorEnd(void);
void OS_StopThread(void);
void OS_ResetStopThread(void);
}

extern LorixHostConfig* lorix_config;
extern const char* lorix_xml_decoder;
extern char* lorix_fts_queue;
extern char* lorix_ig_queue;
extern std::atomic<int> stopThread;
// A test of the host's own (its thread's exit request, its terminate flag) that ends the collector
// as stopThread does; null for none. lorix_stopping() asks both.
extern int (*lorix_stop_requested)(void* context);
bool lorix_stopping(void);

// Output routines mapped onto the hooks.
void _log(const char* fmt, va_list ap);
void verbose(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
void debug1(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
void debug2(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
void merror(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
[[noreturn]] void ErrorExit(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
void OS_Store(Eventinfo* ev);
void OS_Log(Eventinfo* ev);
int FW_Log(Eventinfo* ev);
int SendMSG(int queue, const char* message, const char* location, char loc_type);
int StartMQ(const char* path, short type);
int getDefine_Int(const char* section, const char* name, int min, int max);

// Tracked allocation.
extern "C" {
void* _gf_malloc(size_t n);
void* _gf_calloc(size_t n, size_t m);
char* _gf_strdup(const char* s);
void* _gf_realloc(void* p, size_t n);
void _gf_free(void* p);
FILE* _gf_fopen(const char* path, const char* mode);
FILE* _gf_fdopen(int fd, const char* mode);  // takes fd, closed on failure
int _gf_fclose(FILE* fp);
[[noreturn]] void _gf_exit(int status);
void init_gfstdc(void);
void cleanup_gfstdc(void);
}
// Entry counts of the two maps (tests and the exit message read them).
unsigned gfstdc_alloc_count(void);
unsigned gfstdc_file_count(void);
// Test seam: the next N tracked allocations fail (0 = none).
extern int gfstdc_fail_after;

// Fixed source tags used in messages.
#define ARGV0 "lorix"
#define MEM_ERROR "%s(1102): Not enough Memory. Exiting."
#define FOPEN_ERROR "%s(1103): Unable to open file '%s'."
#define XML_ERROR "%s(1226): Error reading XML file '%s': %s (line %d)."
#define XML_ERROR_VAR "%s(1227): Error applying XML variables '%s': %s."
#define XML_INVELEM "%s(1230): Invalid element in the configuration: '%s'."
#define XML_INVATTR "%s(1231): Invalid NULL element in the configuration."
#define XML_VALUENULL "%s(1234): Invalid NULL content for element: %s."
#define XML_VALUEERR "%s(1235): Invalid value for element '%s': %s."
#define CONFIG_ERROR "%s(1202): Configuration error at '%s'. Exiting."
#define INVALID_IP "%s(1237): Invalid ip address: '%s'."
#define REGEX_COMPILE "%s(1450): Syntax error on regex: '%s': %d."
#define REGEX_SUBS "%s(1451): Missing sub_strings on regex: '%s'."

// ---------------------------------------------------------------------------------------------
// XML reader
#define XML_ELEM 101
#define XML_ATTR 102
#define XML_VARIABLE 36
#define XML_MAXSIZE 2047

struct OS_XML {
    unsigned cur;      // number of nodes
    unsigned cap;
    char** el;         // names
    char** ct;         // contents (never null)
    int* tp;           // type
    unsigned* rl;      // depth
    int* ck;           // closed
    unsigned* ln;      // line
    char err[128];
    unsigned err_line;
};

struct xml_node {
    unsigned key;
    char* element;
    char* content;  // null when the element holds no text
    char** attributes;
    char** values;
};

int OS_ReadXML(const char* file, OS_XML* xml);
// Reads from memory (the fuzzers and tests use it); same rules as OS_ReadXML.
int OS_ReadXMLBuffer(const char* data, size_t len, OS_XML* xml);
xml_node** OS_GetElementsbyNode(const OS_XML* xml, const xml_node* node);
int OS_ApplyVariables(OS_XML* xml);
void OS_ClearNode(xml_node** nodes);
void OS_ClearXML(OS_XML* xml);

// ---------------------------------------------------------------------------------------------
// Regular expressions and word patterns
#define OS_RETURN_SUBSTRING 0x80
#define OS_REGEX_MAXSIZE 2048
// The work one OSRegex_Execute may do (bytes looked at, backtracking included) before the line
// counts as not matched: plain patterns stay far below it even on the longest lines.
#define OS_REGEX_MAXSTEPS 1000000L

struct OSRegexElem;
struct OSRegexAlt;

struct OSRegex {
    int error;
    int n_alts;
    OSRegexAlt* alts;
    int max_groups;
    char** sub_strings;  // null-terminated, max_groups + 1 slots, when capturing
    char* pattern;       // as written, for the one warning when a line spends the step budget
    long gave_up;        // lines that spent it
};

struct OSMatch {
    int error;
    int n_alts;
    char** patterns;
    size_t* sizes;
    int* kinds;
    int raw;  // substring alternatives search the unfolded text
    // Per alternative: the skip table of a folded substring search (null where none is used).
    uint16_t** skips;
    // Per alternative: the bytes (as OS_TextBits sets them) that a matching text must hold;
    // null when some alternative needs none.
    uint64_t (*needs)[2];
};

// The set of folded bytes of a text, 7 bits each (a byte above 127 shares the bit of its low
// seven), so a pattern whose needed bytes are not all in the set cannot match the text.
void OS_TextBits(const char* str, size_t len, uint64_t bits[2]);
// 0 when the pattern cannot match a text of these bits; 1 when it may.
int OSRegex_MayMatch(const OSRegex* reg, const uint64_t bits[2]);
int OSMatch_MayMatch(const OSMatch* reg, const uint64_t bits[2]);
// The bytes that every alternative needs (those that any matching text holds), added to out.
void OSRegex_AddNeed(const OSRegex* reg, uint64_t out[2]);
void OSMatch_AddNeed(const OSMatch* reg, uint64_t out[2]);

int OSRegex_Compile(const char* pattern, OSRegex* reg, int flags);
const char* OSRegex_Execute(const char* str, OSRegex* reg);
void OSRegex_FreePattern(OSRegex* reg);
void OSRegex_FreeSubStrings(OSRegex* reg);
int OSMatch_Compile(const char* pattern, OSMatch* reg, int flags);
int OSMatch_Execute(const char* str, size_t str_len, OSMatch* reg);
void OSMatch_FreePattern(OSMatch* reg);
int OS_WordMatch(const char* pattern, const char* str);
char** OS_StrBreak(char match, const char* str, size_t size);
int OS_StrIsNum(const char* str);
size_t OS_StrHowClosedMatch(const char* a, const char* b);
void OS_FreeStrList(char** list);

// ---------------------------------------------------------------------------------------------
// Shared helpers
struct OSHashNode {
    OSHashNode* next;
    const char* key;
    void* data;
};
struct OSHash {
    unsigned rows;
    unsigned initial_seed;
    unsigned constant;
    OSHashNode** table;
};
OSHash* OSHash_Create(void);
int OSHash_setSize(OSHash* h, unsigned size);
int OSHash_Add(OSHash* h, const char* key, void* data);
void* OSHash_Get(const OSHash* h, const char* key);
void OSHash_Free(OSHash* h);  // frees the table and its entries, not keys or data

struct OSList;
struct OSListNode {
    OSListNode* next;
    OSListNode* prev;
    void* data;
    // On a list indexed by key: the nearest older and newer nodes whose key shares its bucket,
    // the key and the order value given with the data (OSList_AddKeyed).
    OSListNode* prev_key;
    OSListNode* next_key;
    uint32_t key;
    long order;
    // Set by the owner of the data when one item sits in several lists (an event in each list of
    // earlier events it entered): the list of this node and the item's node in the next one.
    OSList* list;
    OSListNode* next_of_data;
};
struct OSList {
    OSListNode* first_node;
    OSListNode* last_node;
    OSListNode* cur_node;
    int currently_size;
    int max_size;
    void (*free_data_function)(void* data);
    // Key index (OSList_IndexByKey): per bucket (key & key_mask) the newest node, null when
    // not indexed; inversions counts the neighbours (older, newer) whose order values fall, so
    // the list is in order exactly while it is 0.
    OSListNode** key_last;
    uint32_t key_mask;
    int inversions;
};
OSList* OSList_Create(void);
int OSList_SetMaxSize(OSList* list, int max);
int OSList_SetFreeDataPointer(OSList* list, void (*fn)(void*));
int OSList_AddData(OSList* list, void* data);
// Indexes the (empty) list by key in 2^bits buckets: OSList_LastWithKey then finds the nodes
// of one key without walking the others. 0 on failure (the list stays unindexed).
int OSList_IndexByKey(OSList* list, unsigned bits);
// OSList_AddData with the key and order value of the data (on an unindexed list, both unused).
// OSList_AddData on an indexed list adds with key 0 and the lowest order value.
int OSList_AddKeyed(OSList* list, void* data, uint32_t key, long order);
// The newest node whose key shares key's bucket (its prev_key leads to older ones), or null
// when none or the list is not indexed. Callers compare the data's key themselves.
OSListNode* OSList_LastWithKey(const OSList* list, uint32_t key);
OSListNode* OSList_GetLastNode(OSList* list);
OSListNode* OSList_GetFirstNode(OSList* list);
OSListNode* OSList_GetPrevNode(OSList* list);
void OSList_DeleteThisNode(OSList* list, OSListNode* node);
void OSList_DeleteOldestNode(OSList* list);
void OSList_Free(OSList* list);  // frees the nodes (not their data) and the list

struct OSStoreNode {
    OSStoreNode* next;
    OSStoreNode* prev;
    void* data;
    char* key;
    size_t key_size;
};
struct OSStore {
    OSStoreNode* first_node;
    OSStoreNode* last_node;
    OSStoreNode* cur_node;
    int currently_size;
    int max_size;
    void (*free_data_function)(void* data);
};
OSStore* OSStore_Create(void);
int OSStore_Put(OSStore* st, const char* key, void* data);
int OSStore_GetPosition(OSStore* st, const char* key);
void* OSStore_Get(OSStore* st, const char* key);
void OSStore_Free(OSStore* st);

struct os_ip {
    char* ip;
    uint32_t ip_address;  // network byte order
    uint32_t netmask;
};
extern const uint32_t _netmasks[33];
int OS_IsValidIP(const char* ip_address, os_ip* final_ip);
int OS_IPFoundList(const char* ip_address, os_ip** list_of_ips);
// OS_IPFoundList for an address already converted (network byte order).
int OS_IPAddrFoundList(uint32_t address, os_ip** list_of_ips);
// The IPv4 form of a text address: 1 and *out set, or 0 when the text is no IPv4 address.
int OS_IPConvert(const char* ip_address, uint32_t* out);
char* OS_IsValidTime(const char* time_str);
int OS_IsonTime(const char* time_str, const char* ossec_time);
char* OS_IsValidDay(const char* day_str);
int OS_IsonDay(int week_day, const char* ossec_day);
int OS_PRegex(const char* str, const char* regex);
time_t File_DateofChange(const char* file);
int IsDir(const char* file);
char* OS_GetHost(const char* host, unsigned attempts);

// ---------------------------------------------------------------------------------------------
// Configuration
#define CGLOBAL 0x0001
#define CRULES 0x0002
#define CSYSCHECK 0x0004
#define CROOTCHECK 0x0008
#define CALERTS 0x0010
#define CLOCALFILE 0x0020
#define CREMOTE 0x0040
#define CCLIENT 0x0080
#define CMAIL 0x0100
#define CDBD 0x0400
#define CSYSLOGD 0x0800
#define CAGENT_CONFIG 0x1000

struct _Config {
    uint8_t logall;
    uint8_t stats;
    uint8_t integrity;
    uint8_t syscheck_auto_ignore;
    uint8_t syscheck_alert_new;
    uint8_t rootcheck;
    uint8_t hostinfo;
    uint8_t mailbylevel;
    uint8_t logbylevel;
    uint8_t prelude;
    uint8_t prelude_log_level;
    int16_t mailnotify;
    int32_t memorysize;
    char* prelude_profile;
    char** syscheck_ignore;
    os_ip** white_list;
    OSMatch** hostname_white_list;
    char** includes;
    uint8_t ar;
};
extern _Config Config;

struct logreader;
typedef void* (*logreader_fn)(int pos, int* rc, int drop_it);

struct logreader {
    uint64_t size;
    int ign;
    ino_t fd;
    char* ffile;  // date pattern, or null
    char* file;
    char* logformat;
    logreader_fn read;
    char* djb_program_name;
    FILE* fp;
    struct lorix_follow* follow;  // the collector's picture of the stream it follows (its own)
};
struct logreader_config {
    logreader* config;  // ended by an entry without file (the array has one spare zeroed entry)
    int count;
};
extern logreader_config log_config;

int ReadConfig(int modules, const char* cfgfile, void* d1, void* d2);
int GlobalConf(const char* cfgfile);

// ---------------------------------------------------------------------------------------------
// Decoders
#define SYSLOG 1
#define IDS 2
#define FIREWALL 3
#define APACHE 7
#define SQUID 8
#define WINDOWS 9
#define HOST_INFO 10
#define LORIX_RL 11
#define LORIX_ALERT 12

#define AFTER_PARENT 0x001
#define AFTER_PREMATCH 0x002
#define AFTER_PREVREGEX 0x004

#define FTS_NAME 0x200
#define FTS_LOCATION 0x100
#define FTS_DSTIP 0x080
#define FTS_SRCIP 0x040
#define FTS_SYSTEMNAME 0x020
#define FTS_DATA 0x010
#define FTS_ID 0x008
#define FTS_SRCUSER 0x400
#define FTS_DSTUSER 0x800

#define ORDER_MAX 8

typedef void (*field_setter)(Eventinfo* lf, char* field);

struct OSDecoderInfo {
    uint16_t id;
    uint8_t type;
    uint8_t get_next;
    uint8_t use_own_name;
    uint16_t fts;
    uint16_t regex_offset;
    uint16_t prematch_offset;
    char* name;
    char* parent;
    OSMatch* program_name;
    OSRegex* prematch;
    OSRegex* regex;
    field_setter order[ORDER_MAX + 1];
    void* (*plugindecoder)(Eventinfo* lf);
    char* ftscomment;
    OSDecoderInfo* next_block;  // further regex block of the same name
    uint8_t continuation;       // this block is such a further block
};
extern OSDecoderInfo NULL_Decoder;

struct OSDecoderNode {
    OSDecoderNode* next;
    OSDecoderNode* child;
    OSDecoderInfo* osdecoder;
};

int ReadDecodeXML(const char* file);
int SetDecodeXML(void);
void OS_CreateOSDecoderList(void);
OSDecoderNode* OS_GetFirstOSDecoder(const char* pname);
int OS_AddOSDecoder(OSDecoderInfo* pi);
int getDecoderfromlist(const char* name);
// The parent of a child decoder called name when no event can carry name's own id: the child
// decodes under its parent's name (no use_own_name) and no other decoder answers to it. Else null.
const char* OS_DecoderNameShadowedBy(const char* name);
int OS_CleanMSG(char* msg, Eventinfo* lf);
void DecodeEvent(Eventinfo* lf);
int DecodeHostinfo(Eventinfo* lf);
void OS_FreeDecoders(void);  // drops both lists (the blocks go with cleanup_gfstdc)

// ---------------------------------------------------------------------------------------------
// Rules
#define RULE_FTS 0x001
#define RULE_EMAIL 0x002
#define RULE_LOG 0x004
#define RULE_NO_ALERT 0x010
#define RULE_OVERWRITE 0x020
#define RULE_PACKET 0x040
#define RULE_EXTRA 0x100
#define RULE_CONTEXT_ALL 0x200

#define SAME_USER 0x001
#define SAME_SRCIP 0x002
#define SAME_ID 0x004
#define SAME_LOCATION 0x008
#define DIFFERENT_URL 0x010
#define SAME_SRCPORT 0x020
#define SAME_DSTPORT 0x040

#define RULE_LAST_EVENTS 12

struct RuleInfo;
typedef Eventinfo* (*event_search_fn)(Eventinfo* lf, RuleInfo* rule);

struct RuleInfo {
    int sigid;
    int level;
    int maxsize;
    int frequency;
    int timeframe;
    uint8_t context;
    int firedtimes;
    int time_ignored;
    int ignore_time;
    int ignore;
    int ckignore;
    int group_prev_matched_sz;
    uint16_t alert_opts;
    uint16_t context_opts;
    uint8_t category;
    uint16_t decoded_as;
    OSList* sid_prev_matched;
    OSList* sid_search;
    OSList** group_prev_matched;
    OSList* group_search;
    event_search_fn event_search;
    char** last_events;
    OSMatch* match;
    OSRegex* regex;
    char* day_time;
    char* week_day;
    os_ip** srcip;
    os_ip** dstip;
    OSMatch* srcport;
    OSMatch* dstport;
    OSMatch* user;
    OSMatch* url;
    OSMatch* id;
    OSMatch* status;
    OSMatch* hostname;
    OSMatch* program_name;
    OSMatch* extra_data;
    char* action;
    char* group;
    char* comment;
    char* info;
    char* cve;
    char* if_sid;
    char* if_level;
    char* if_group;
    OSRegex* if_matched_regex;
    OSMatch* if_matched_group;
    int if_matched_sid;
    uint8_t ignored_by_tree;  // unused placeholder keeps the record zero-fillable
    // The category its text gave; a rule placed under others takes theirs.
    uint8_t read_category;
    // The rules it was placed under by if_sid, if_level or if_group, in the order it was placed
    // (null-ended): a rule without a search of its own shares the earlier events of the first
    // of them that has some.
    RuleInfo** parents;
};

struct RuleNode;
// An entry of a node's child index: the child and the bytes its rule needs in log (as log_need).
struct RuleChild {
    RuleNode* node;
    uint64_t need[2];
};
// The children of one decoder slot of the index, in order, ended by a null node, and per byte
// bit (OS_TextBits) that some of them need: the set of those that need it, one bit per child
// in words of 64. A line then turns away every child that needs a byte it lacks at once,
// rather than child by child.
struct RuleChildList {
    RuleChild* children;
    int count;
    int words;        // 64-bit words of each set; 0 when no child needs a byte
    int n_bits;
    uint8_t* bits;    // the byte bits that some child needs
    uint64_t* needs;  // n_bits sets of words each, in the order of bits
};
struct RuleNode {
    RuleInfo* ruleinfo;
    RuleNode* next;
    RuleNode* child;
    // Made once the rules are read (OS_IndexRuleChildren), for a node with many children: per
    // decoder id, the children that an event of that decoder can match (those that name no
    // decoder or that one), in order, ended by a null node; ids above by_decoder_max share the
    // last list. The entries lie side by side, so the walk passes over children without reading
    // them. Null: the children are walked one by one.
    RuleChildList* by_decoder;
    int by_decoder_max;
    // The bytes (OS_TextBits) that log must hold for the rule's words and regex to match; made
    // with the index, so the walk passes over a child without reading its rule.
    uint64_t log_need[2];
};

extern OSHash* Config_g_rules_hash;
extern int _max_freq;
extern int _max_timeframe;

void Rules_OP_CreateRules(void);
int Rules_OP_ReadRules(const char* file);
int OS_AddRule(RuleInfo* rule);
int OS_AddChild(RuleInfo* rule);
int OS_AddRuleInfo(RuleNode* r_node, RuleInfo* newrule, int sid);
int OS_MarkID(RuleNode* r_node, RuleInfo* orig_rule);
int OS_MarkGroup(RuleNode* r_node, RuleInfo* orig_rule);
// Builds the tree from the rules read, each placed in the order it was first read, and links
// every rule to the lists of earlier events its conditions name, from the rules as they stand: a
// rule read later, or one that an overwrite changed, is placed and linked as if it had been read
// in that form at its first place. Run once the rule files are read, before the tree is indexed.
void OS_LinkRules(void);
RuleNode* OS_GetFirstRule(void);
int _setlevels(RuleNode* node, int nnode);
int AddHash_Rule(RuleNode* node);
void OS_IndexRuleChildren(RuleNode* node);
void OS_FreeRules(void);  // drops the tree and the hash (blocks go with cleanup_gfstdc)

// ---------------------------------------------------------------------------------------------
// Event record, analysis, history
struct _Eventinfo {
    char* log;
    char* full_log;
    char* location;
    char* hostname;
    char* program_name;
    char* srcip;
    char* dstip;
    char* srcport;
    char* dstport;
    char* protocol;
    char* action;
    char* srcuser;
    char* dstuser;
    char* id;
    char* status;
    char* command;
    char* url;
    char* data;
    char* systemname;
    RuleInfo* generated_rule;
    OSDecoderInfo* decoder_info;
    // The nodes of this event in the lists of earlier events it entered (its rule's own list and
    // the lists of its rule's groups), chained by next_of_data: freeing it removes these and no
    // other.
    OSListNode* list_nodes;
    uint64_t size;
    int time;
    int day;
    int year;
    char hour[10];
    char mon[4];
    uint16_t matched;
    // A hash of srcip taken by the first correlation search that compares it (0: not yet), so
    // the search over earlier events compares text only where the hashes agree.
    uint32_t srcip_hash;
    // srcip as an IPv4 address, converted by the first rule with a source-address list:
    // 0 not yet, 1 converted into srcip_addr, 2 no IPv4 address.
    uint8_t srcip_state;
    uint32_t srcip_addr;
    // OS_TextBits of log, taken by the first rule that matches words or a regex on it.
    bool log_bits_set;
    uint64_t log_bits[2];
    // Order of analysis (1 for the first event; 0 for an event the engine did not number).
    uint64_t seq;
    // history links
    Eventinfo* next;
    Eventinfo* prev;
};

void Zero_Eventinfo(Eventinfo* lf);
void Free_Eventinfo(Eventinfo* lf);
void OS_ProcessEvent(char* msg, size_t size);
RuleInfo* OS_CheckIfRuleMatch(Eventinfo* lf, RuleNode* curr_node);

void OS_CreateEventList(int maxsize);
void OS_AddEvent(Eventinfo* lf);
Eventinfo* OS_GetLastEvent(void);
void OS_FreeEventList(void);  // drops the history
Eventinfo* Search_LastSids(Eventinfo* lf, RuleInfo* rule);
Eventinfo* Search_LastGroups(Eventinfo* lf, RuleInfo* rule);
Eventinfo* Search_LastEvents(Eventinfo* lf, RuleInfo* rule);
int FTS_Init(void);
int FTS(Eventinfo* lf);
void AddtoIGnore(Eventinfo* lf);
int IGnore(Eventinfo* lf);
void FTS_End(void);

// The lists of earlier events that correlation rules search are indexed by the events' source
// address (OSList_IndexByKey) in 2^EVENT_KEY_BITS buckets; OS_ProcessEvent adds to them with
// OS_AddToEventList.
#define EVENT_KEY_BITS 10
int OS_AddToEventList(OSList* list, Eventinfo* lf);
// Test seam: false leaves the lists made from then on unindexed, so that their searches walk
// every earlier event.
extern bool lorix_index_events;

extern RuleInfo* currently_rule;
// Test seam: the analysis clock (null: the system clock).
extern time_t (*lorix_now)(void);
extern time_t c_time;
extern int __crt_hour;
extern int __crt_wday;
extern char __shost[512];

// ---------------------------------------------------------------------------------------------
// Log collector
void LogCollectorStart(logreader_config* cfg, int loop_timeout, int open_file_attempts);
int handle_file(int i, int do_fseek, int do_log);
int update_fname(int i);
void* read_syslog(int pos, int* rc, int drop_it);
void* read_snortfull(int pos, int* rc, int drop_it);
void* read_nmapg(int pos, int* rc, int drop_it);
void* read_mysql_log(int pos, int* rc, int drop_it);
void* read_postgresql_log(int pos, int* rc, int drop_it);
void* read_djbmultilog(int pos, int* rc, int drop_it);
int init_djbmultilog(int pos);
// Test and tool seams: the pass wait in milliseconds when set (overrides the seconds argument),
// the number of passes between file checks (65), a hook run after each pass, and one run at the
// points within a pass where another process may change the files under the collector.
extern int lorix_pass_wait_ms;
extern int lorix_check_period;
extern uint64_t lorix_pass_budget;  // bytes one log may read in a pass
extern void (*lorix_after_pass)(void);
extern void (*lorix_within_pass)(void);

// logrotate's configuration (its main file; empty for none, "/etc/logrotate.conf" unless set): the
// collector looks for a log's rotated files in the olddir logrotate puts them in, as beside the log.
// It is read when the collector starts and again with the checks of every check_period passes.
extern std::string lorix_logrotate_conf;
struct lorix_rotation_rule {
    std::vector<std::string> patterns;  // the stanza's paths (glob patterns)
    std::string olddir;                 // as written; empty for none
    std::string extension;              // kept at the end of rotated names (app.1.log); empty for none
};
// The stanzas of the configuration at conf and its includes (bounded, never failing).
std::vector<lorix_rotation_rule> lorix_read_logrotate(const std::string& conf);
// The olddir of the first stanza that names log, a path (relative to the log's folder when it was
// written so); empty when no stanza names it or its stanza has none.
std::string lorix_olddir_for(const std::vector<lorix_rotation_rule>& rules, const std::string& log);
// The extension the first stanza that names log keeps at the end of its rotated files' names, when
// the log's name ends with it (app.log with ".log" is rotated to app.1.log, app-20261217.log); empty
// otherwise.
std::string lorix_extension_for(const std::vector<lorix_rotation_rule>& rules, const std::string& log);
// The folder at dir as an O_PATH descriptor, walked part by part, a link on the way followed only
// where root alone can have placed it (-1, errno ELOOP, otherwise); and that judgement of one link.
int lorix_open_folder(const std::string& dir);
bool lorix_trusted_link(int dirfd, int linkfd);

// The seam between the engine and its host: hooks, entry points, option table and the tracked
// allocation layer that lets one call release everything the engine holds.
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "lorix.h"

static LorixHostConfig default_config;
LorixHostConfig* lorix_config = &default_config;
const char* lorix_xml_decoder = nullptr;
char* lorix_fts_queue = nullptr;
char* lorix_ig_queue = nullptr;
std::atomic<int> stopThread{0};
logreader_config log_config;

namespace {

struct Option {
    const char* section;
    const char* name;
    int value;
};
const Option hardcoded_ioptions[] = {
    {"analysisd", "default_timeframe", 360}, {"analysisd", "stats_maxdiff", 25000},
    {"analysisd", "stats_mindiff", 250},     {"analysisd", "stats_percent_diff", 30},
    {"analysisd", "fts_list_size", 32},      {"analysisd", "fts_min_size_for_str", 14},
    {"analysisd", "log_fw", 0},
};

// ---- tracked allocation ----------------------------------------------------------------------
// An open-addressing set of pointers (linear probing, at most half full, doubled as it fills):
// every engine allocation and free passes through it, so a lookup stays a probe or two however
// many blocks the rules and the history hold. Its table comes from plain malloc: it belongs to
// the map, not the engine.
struct PtrMap {
    unsigned count;
    unsigned cap;  // 0 or a power of two
    void** slots;
    void (*release)(void*);
};

void filedtor(void* p) {
    char id[32];
    snprintf(id, sizeof id, "%p", p);
    int rc = fclose(static_cast<FILE*>(p));
    if (rc != 0) merror("error on file=%s close rc=%d", id, rc);
}
void memdtor(void* p) { free(p); }

PtrMap alloc_map{0, 0, nullptr, memdtor};
PtrMap file_map{0, 0, nullptr, filedtor};

unsigned home_of(const PtrMap& m, const void* p) {
    uint64_t h = (static_cast<uint64_t>(reinterpret_cast<uintptr_t>(p)) >> 4) * 0x9E3779B97F4A7C15ull;
    return static_cast<unsigned>(h >> 32) & (m.cap - 1);
}

void place(PtrMap& m, void* p) {
    unsigned i = home_of(m, p);
    while (m.slots[i]) i = (i + 1) & (m.cap - 1);
    m.slots[i] = p;
}

void map_insert(PtrMap& m, void* p) {
    if (!p) return;
    if ((m.count + 1) * 2 > m.cap) {
        unsigned cap = m.cap ? m.cap * 2 : 64;
        auto** slots = static_cast<void**>(calloc(cap, sizeof(void*)));
        if (!slots) ErrorExit("%s:%d:OutofMemory", "plugins/li/libLORIX/shim/gfstdc", 86);
        PtrMap grown{m.count, cap, slots, m.release};
        for (unsigned i = 0; i < m.cap; i++)
            if (m.slots[i]) place(grown, m.slots[i]);
        free(m.slots);
        m = grown;
    }
    place(m, p);
    m.count++;
}

bool map_remove(PtrMap& m, void* p) {
    if (!p || !m.cap) return false;
    const unsigned mask = m.cap - 1;
    unsigned i = home_of(m, p);
    while (m.slots[i] != p) {
        if (!m.slots[i]) return false;
        i = (i + 1) & mask;
    }
    // Moves back every later entry of the run that may no longer be reached across the hole.
    for (unsigned j = (i + 1) & mask; m.slots[j]; j = (j + 1) & mask) {
        unsigned k = home_of(m, m.slots[j]);
        bool reachable = i <= j ? (i < k && k <= j) : (i < k || k <= j);
        if (reachable) continue;
        m.slots[i] = m.slots[j];
        i = j;
    }
    m.slots[i] = nullptr;
    m.count--;
    return true;
}

void map_clear(PtrMap& m, bool release) {
    void** slots = m.slots;
    unsigned cap = m.cap;
    m = PtrMap{0, 0, nullptr, m.release};
    for (unsigned i = 0; i < cap; i++)
        if (slots[i] && release) m.release(slots[i]);
    free(slots);
}

bool should_fail() {
    if (gfstdc_fail_after <= 0) return false;
    return --gfstdc_fail_after == 0;
}

}  // namespace

int gfstdc_fail_after = 0;

extern "C" {

void* _gf_malloc(size_t n) {
    if (should_fail()) return nullptr;
    void* p = malloc(n);
    map_insert(alloc_map, p);
    return p;
}
void* _gf_calloc(size_t n, size_t m) {
    if (should_fail()) return nullptr;
    void* p = calloc(n, m);
    map_insert(alloc_map, p);
    return p;
}
char* _gf_strdup(const char* s) {
    if (should_fail()) return nullptr;
    char* p = strdup(s);
    map_insert(alloc_map, p);
    return p;
}
void* _gf_realloc(void* p, size_t n) {
    if (should_fail()) return nullptr;
    bool tracked = map_remove(alloc_map, p);
    void* q = realloc(p, n);
    if (!q) {
        // The old block is still valid and still the engine's: keep it tracked.
        if (tracked) map_insert(alloc_map, p);
        return nullptr;
    }
    map_insert(alloc_map, q);
    return q;
}
void _gf_free(void* p) {
    if (!p) return;
    map_remove(alloc_map, p);
    free(p);
}
FILE* _gf_fopen(const char* path, const char* mode) {
    FILE* fp = fopen(path, mode);
    map_insert(file_map, fp);
    return fp;
}
FILE* _gf_fdopen(int fd, const char* mode) {
    FILE* fp = fdopen(fd, mode);
    if (!fp) {
        close(fd);
        return nullptr;
    }
    map_insert(file_map, fp);
    return fp;
}
int _gf_fclose(FILE* fp) {
    if (!fp) return EOF;
    map_remove(file_map, fp);
    return fclose(fp);
}
void _gf_exit(int status) {
    ErrorExit("Exit with status=%d (left: a=%d fd=%d)", status, static_cast<int>(alloc_map.count),
              static_cast<int>(file_map.count));
}
void init_gfstdc(void) {
    map_clear(alloc_map, false);
    map_clear(file_map, false);
}
void cleanup_gfstdc(void) {
    map_clear(file_map, true);
    map_clear(alloc_map, true);
}

}  // extern "C"

unsigned gfstdc_alloc_count(void) { return alloc_map.count; }
unsigned gfstdc_file_count(void) { return file_map.count; }

// ---- output routines -------------------------------------------------------------------------
void _log(const char* fmt, va_list ap) {
    if (!lorix_config->trace) return;
    char buf[6272];
    vsnprintf(buf, sizeof buf, fmt, ap);
    buf[sizeof buf - 1] = 0;
    lorix_config->trace(lorix_config->context, buf, sizeof buf);
}

#define LOG_VA(fmt)        \
    do {                   \
        va_list ap;        \
        va_start(ap, fmt); \
        _log(fmt, ap);     \
        va_end(ap);        \
    } while (0)

void verbose(const char* fmt, ...) { LOG_VA(fmt); }
void debug1(const char* fmt, ...) { LOG_VA(fmt); }
void debug2(const char* fmt, ...) { LOG_VA(fmt); }

void merror(const char* fmt, ...) {
    if (!lorix_config->error) return;
    char buf[256];
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(buf, sizeof buf, fmt, ap);
    va_end(ap);
    lorix_config->error(lorix_config->context, buf, sizeof buf);
}

void ErrorExit(const char* fmt, ...) {
    char buf[256];
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(buf, sizeof buf, fmt, ap);
    va_end(ap);
    if (!lorix_config->exit) _exit(59);
    OS_LogCollectorEnd();
    lorix_config->exit(lorix_config->context, buf, sizeof buf);
    // A hook that returns breaks its contract; the engine cannot go on.
    _exit(59);
}

void OS_Store(Eventinfo* ev) {
    if (lorix_config->store) lorix_config->store(lorix_config->context, ev);
}
void OS_Log(Eventinfo* ev) {
    if (lorix_config->log) lorix_config->log(lorix_config->context, ev);
}
int FW_Log(Eventinfo* ev) {
    if (lorix_config->fwlog) lorix_config->fwlog(lorix_config->context, ev);
    return 1;
}

int StartMQ(const char*, short) { return 0; }

int getDefine_Int(const char* section, const char* name, int, int) {
    for (const Option& o : hardcoded_ioptions)
        if (strcmp(o.name, name) == 0) return o.value;
    ErrorExit("undefined variable %s.%s", section, name);
}

int SendMSG(int queue, const char* message, const char* location, char loc_type) {
    debug2("SendMSG queue=%d [%s]", queue, message);
    char buf[6145];
    const char* colon = strchr(location, ':');
    const char* loc = colon ? colon + 1 : location;
    if (loc_type == '4') {
        if (message[0] == 0 || message[1] != ':') {
            merror("%s(1106): String not correctly formated.", "plugins/li/libLORIX/shim/lorix2gf");
            return 0;
        }
        snprintf(buf, 6145, "%c:%s->%s", message[0], loc, message + 2);
    } else {
        snprintf(buf, 6145, "%c:%s:%s", loc_type, loc, message);
    }
    buf[6144] = 0;
    OS_ProcessEvent(buf, sizeof buf);
    return 0;
}

// ---- entry points ----------------------------------------------------------------------------
static const char* kSource = "agent/loginspect/engine/shim.cc";

extern char __shost[512];
extern "C" int OS_LorixInit(LorixHostConfig* record) {
    init_gfstdc();
    log_config.config = nullptr;
    log_config.count = 0;
    if (record) lorix_config = record;

    size_t n = strlen(lorix_config->datadir) + 16;
    lorix_fts_queue = static_cast<char*>(_gf_calloc(1, n));
    lorix_ig_queue = static_cast<char*>(_gf_calloc(1, n));
    if (!lorix_fts_queue || !lorix_ig_queue) ErrorExit(MEM_ERROR, ARGV0);
    snprintf(lorix_fts_queue, n, "%s/fts-queue", lorix_config->datadir);
    snprintf(lorix_ig_queue, n, "%s/ig-queue", lorix_config->datadir);
    lorix_xml_decoder = lorix_config->decoderfile;
    // A stop asked before or during the start stays asked: the host clears it once, before the start.

    if (ReadConfig(CLOCALFILE, lorix_config->configfile, &log_config, nullptr) < 0)
        ErrorExit("ReadConfig Failed");

    // Analysis set-up.
    debug1("%s: AnalysisdConfigInit..", kSource);
    if (GlobalConf(lorix_config->configfile) < 0) ErrorExit(CONFIG_ERROR, ARGV0, lorix_config->configfile);
    debug1("%s: Read configuration ...", kSource);
    if (gethostname(__shost, sizeof __shost - 1) != 0) {
        strncpy(__shost, "lorix-server", sizeof __shost - 1);
    } else {
        __shost[sizeof __shost - 1] = 0;
        if (char* dot = strchr(__shost, '.')) *dot = 0;
    }

    debug1("%s: AnalysisdRulesInit..", kSource);
    OS_CreateOSDecoderList();
    if (!ReadDecodeXML(lorix_xml_decoder)) ErrorExit(CONFIG_ERROR, ARGV0, lorix_xml_decoder);
    verbose("%s: INFO: Reading local decoder file.", ARGV0);
    Rules_OP_CreateRules();
    SetDecodeXML();
    if (Config.includes) {
        for (char** inc = Config.includes; *inc; inc++) {
            verbose("%s: INFO: Reading rules file: '%s'", ARGV0, *inc);
            if (Rules_OP_ReadRules(*inc) < 0) ErrorExit("%s(1220): Error loading the rules: '%s'.", ARGV0, *inc);
        }
        OS_FreeStrList(Config.includes);
        Config.includes = nullptr;
    }
    OS_LinkRules();
    int total = _setlevels(OS_GetFirstRule(), 0);
    verbose("%s: INFO: Total rules enabled: '%d'", ARGV0, total);
    Config_g_rules_hash = OSHash_Create();
    if (!Config_g_rules_hash) ErrorExit(MEM_ERROR, ARGV0);
    AddHash_Rule(OS_GetFirstRule());
    OS_IndexRuleChildren(OS_GetFirstRule());
    if (Config.syscheck_ignore)
        for (char** ig = Config.syscheck_ignore; *ig; ig++) verbose("%s: INFO: Ignoring file: '%s'", ARGV0, *ig);

    debug1("%s: WhiteListInit..", kSource);
    getDefine_Int("analysisd", "log_fw", 0, 1);
    if (Config.ar) {
        int n_ip = 0, n_host = 0;
        for (os_ip** w = Config.white_list; w && *w; w++, n_ip++) verbose("%s: INFO: White listing IP: '%s'", ARGV0, (*w)->ip);
        if (!n_ip) verbose("%s: INFO: No IP in the white list for active reponse.", ARGV0);
        else verbose("%s: INFO: %d IPs in the white list for active response.", ARGV0, n_ip);
        for (OSMatch** w = Config.hostname_white_list; w && *w; w++, n_host++) {
            for (int i = 0; i < (*w)->n_alts; i++) verbose("%s: INFO: White listing Hostname: '%s'", ARGV0, (*w)->patterns[i]);
        }
        if (!n_host) verbose("%s: INFO: No Hostname in the white list for active reponse.", ARGV0);
        else verbose("%s: INFO: %d Hostname(s) in the white list for active response.", ARGV0, n_host);
    }

    debug1("%s: ProcessEventInit..", kSource);
    currently_rule = nullptr;
    OS_CreateEventList(Config.memorysize);
    if (!FTS_Init()) ErrorExit("%s(1260): Error initiating FTS list", ARGV0);
    debug1("%s: AnalysisdInitDone..", kSource);
    return 0;
}

extern "C" void OS_LogCollectorStart(void) { LogCollectorStart(&log_config, 2, 8); }

extern "C" void OS_LogCollectorEnd(void) {
    // Drop every reference first; cleanup_gfstdc then frees the blocks and closes the streams.
    log_config.config = nullptr;
    log_config.count = 0;
    FTS_End();
    OS_FreeDecoders();
    OS_FreeRules();
    OS_FreeEventList();
    Config_g_rules_hash = nullptr;
    memset(&Config, 0, sizeof Config);
    lorix_fts_queue = lorix_ig_queue = nullptr;
    cleanup_gfstdc();
}

extern "C" void OS_StopThread(void) { stopThread = 1; }
extern "C" void OS_ResetStopThread(void) { stopThread = 0; }

int (*lorix_stop_requested)(void* context) = nullptr;
bool lorix_stopping(void) {
    return stopThread || (lorix_stop_requested && lorix_stop_requested(lorix_config->context));
}

// The domain's configuration slot: two configuration objects, the current one and the generation.
// An install copies a compiled configuration into the idle object, converts it in place, rebuilds
// what depends on it and switches to it; the filter variables are the header's setting words.
#pragma once

#include <cstddef>
#include <cstdint>

#include "common/qva_filter_vars.h"
#include "compiler/cfg/records.h"
#include "driver/platform/gf_lock.h"

struct core_log_state;

// A configuration object: an 8-byte head, then the configuration converted in place.
struct core_config_obj {
    uint32_t capacity;     // bytes, head included
    uint32_t install_time; // system uptime in seconds at install; 0 when new
};
static_assert(sizeof(core_config_obj) == 8);

inline qvx_config_header* core_config_of(core_config_obj* o)
{
    return reinterpret_cast<qvx_config_header*>(o + 1);
}

enum : uint32_t {
    CORE_CONFIG_OBJ_SIZE = 0x200000, // each object at start
    CORE_CONFIG_MIN_LEN = sizeof(qvx_config_header),
};

// Setting words the install and the log code read.
enum : uint32_t {
    QVA_VAR_1 = QVA_VAR_MSEC_TIMEOUT_CLOSED,
    QVA_VAR_6 = QVA_VAR_MSEC_TIMEOUT_CLOSING,
    QVA_VAR_WARMUP_MS = QVA_VAR_MSEC_TIMEOUT_BOOTSTART,
    QVA_VAR_COLDSTART_MS = QVA_VAR_MSEC_TIMEOUT_COLDSTART,
    QVA_VAR_TAP_MODE = QVA_VAR_HOST_DETECT_MODE,
    QVA_VAR_17 = QVA_VAR_PERIODIC_CLEANUP_MSECS,
    QVA_VAR_LOG_RATE = QVA_VAR_MAX_LOGS_PER_SEC,
    QVA_VAR_LOG_TREE_LIMIT = QVA_VAR_MAX_LOG_NODES,
    QVA_VAR_COLDSTART_NO_WARMUP = QVA_VAR_STANDBY,
    QVA_VAR_FIREWALL = QVA_VAR_FIREWALL_ENABLED,
    QVA_VAR_DPI = QVA_VAR_DPI_ENABLED,
};

struct packet_rule_index;

// What an install builds beside the configuration in an object, and the readers that hold the
// object. A reader takes its hold under the slot lock and only on the configuration in force, so
// once an object is no longer in force its count only falls; an install writes or frees an object
// and its data only when the count is 0, so nothing a packet still reads is ever freed.
struct core_config_data {
    uint32_t readers;        // atomic: holds on the object (core_config_take)
    void* scan;              // the rule engine's scan prefilters
    packet_rule_index* rules; // the packet-rule index
};

// Lock order: install_lock, then lock. lock guards obj, valid, cur and generation, and the taking of
// a hold; install_lock keeps a second install from writing into the idle object while the first
// converts it.
struct core_config_slot {
    gf_spinlock lock;
    gf_spinlock install_lock;
    core_config_obj* obj[2];
    bool valid[2];          // the object holds a converted configuration
    core_config_data data[2];
    core_config_obj* cur;   // the configuration in force, or null
    uint32_t generation;
    void* domain;           // stored in each installed header at 4320
    core_log_state* log;    // whose per-policy counters an install resets
    uint32_t drain_ms;      // how long an install waits for an object's readers (CORE_CONFIG_DRAIN_MS)
    bool initialised;
};

// A reader's hold on the configuration in force: its object is neither written nor freed, nor is
// the data built beside it, until the hold is dropped. Holds nest per thread: a take while the
// thread holds the slot already holds the same configuration again, so one packet (and whatever
// re-enters the packet path inside it) reads one configuration from start to end.
struct core_config_hold {
    core_config_slot* slot;
    const qvx_config_header* cfg;   // null when nothing is in force
    const core_config_data* data;   // null with cfg
    core_config_hold* outer;        // the thread's previous hold
    int index;                      // object held, -1 for none
};

// How long an install waits at most for the readers of the object it is about to write: far beyond
// any one packet's judgement.
enum : uint32_t { CORE_CONFIG_DRAIN_MS = 5000 };

int dom_config_init(core_config_slot* s, void* domain, core_log_state* log);
void dom_config_exit(core_config_slot* s);

// Ioctl 1 (mini = 0) and the mini install.
int qva_set_filter_config(core_config_slot* s, const void* in, size_t len, uint32_t dir, int mini);
// Ioctl 10: GF_ERR_NO_CONFIG when nothing is installed.
int qva_clear_filter_config(core_config_slot* s);
// A hold on the configuration in force (h->cfg null: none); every take is paired with a drop on the
// same thread, innermost first.
void core_config_take(core_config_slot* s, core_config_hold* h);
void core_config_drop(core_config_hold* h);
// The calling thread's innermost hold on the slot, or null.
const core_config_hold* core_config_held(const core_config_slot* s);
// The configuration in force, without a hold: the one the calling thread holds when it holds one.
qvx_config_header* qva_get_filter_config(core_config_slot* s);
// The configuration when filtering is enabled (variable 90 or 91), else null.
qvx_config_header* qva_config_will_filter(core_config_slot* s);
bool qva_is_in_coldstart(core_config_slot* s);

uint32_t qva_filter_variable(const qvx_config_header* cfg, unsigned id);
void pf_global_variables_sanitize(qvx_config_header* cfg);
void update_trace_severity(int level);

// Ioctls 2 (set) and 3 (get).
int qva_access_filter_variable(core_config_slot* s, const void* in, uint32_t in_len, uint32_t in_dir,
                               void* out, uint32_t out_len, uint32_t out_dir, uint32_t* produced,
                               bool set);
// Ioctls 11 and 12.
int qva_set_tz_adjust(const void* in, uint32_t len, uint32_t dir);
int qva_get_tz_adjust(void* out, uint32_t len, uint32_t dir, uint32_t* produced);
// Ioctl 45.
int qva_get_version(void* out, uint32_t len, uint32_t dir, uint32_t* produced);
// Ioctls 46, 47, 48: input from the caller (direction 2), output to it (direction 1) unless the
// directions say otherwise.
int qva_table_get(core_config_slot* s, const void* in, uint32_t in_len, void* out, uint32_t out_len,
                  uint32_t* produced, uint32_t in_dir = 2, uint32_t out_dir = 1);
int qva_table_set(core_config_slot* s, const void* in, uint32_t in_len, void* out, uint32_t out_len,
                  uint32_t* produced, uint32_t in_dir = 2, uint32_t out_dir = 1);
int qva_table_walk(core_config_slot* s, const void* in, uint32_t in_len, void* out, uint32_t out_len,
                   uint32_t* produced, uint32_t in_dir = 2, uint32_t out_dir = 1);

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

// Lock order: install_lock, then lock. lock guards obj, valid, cur and generation; install_lock
// keeps a second install from writing into the idle object while the first converts it.
struct core_config_slot {
    gf_spinlock lock;
    gf_spinlock install_lock;
    core_config_obj* obj[2];
    bool valid[2];          // the object holds a converted configuration
    uint32_t retired[2];    // uptime in seconds when the object stopped being in force
    core_config_obj* cur;   // the configuration in force, or null
    uint32_t generation;
    void* domain;           // stored in each installed header at 4320
    core_log_state* log;    // whose per-policy counters an install resets
    bool initialised;
};

int dom_config_init(core_config_slot* s, void* domain, core_log_state* log);
void dom_config_exit(core_config_slot* s);

// Ioctl 1 (mini = 0) and the mini install.
int qva_set_filter_config(core_config_slot* s, const void* in, size_t len, uint32_t dir, int mini);
// Ioctl 10: GF_ERR_NO_CONFIG when nothing is installed.
int qva_clear_filter_config(core_config_slot* s);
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

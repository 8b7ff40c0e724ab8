// Steps of an install and services of the named tables that components built later supply: the
// rebuilds on a converted configuration, the connection table's invalidation and the rule engine's
// named tables. Each component fills its entry when it comes up; a null entry is skipped (a
// rebuild step) or answered GF_ERR_UNAVAIL (a table ioctl).
#pragma once

#include <cstddef>
#include <cstdint>

struct qvx_config_header;

struct core_hooks {
    // Install rebuild steps on a converted configuration, in the order they run.
    int (*process_options)(qvx_config_header* cfg);
    int (*ctypes_build)(qvx_config_header* cfg);
    int (*nvs_config_update)(qvx_config_header* cfg);
    // Releases what ctypes_build attached to a configuration that is about to be overwritten.
    void (*ctypes_release)(qvx_config_header* cfg);
    // The rule engine's scan prefilters of a configuration (null: none), kept beside it and released
    // with it.
    void* (*scan_build)(const qvx_config_header* cfg);
    void (*scan_release)(void* scan);
    // Every connection goes to the dead list (configuration cleared, or replaced where the next is null).
    void (*conntrack_invalidate_all)();
    // The connections the new configuration cannot take over go to the dead list (configuration
    // replaced).
    void (*conntrack_installed)();

    // Named tables of the rule engine. get: 0 and the value, or a negative code; walk: the node
    // after `key` (null: the first) or null, with its key written into `key_out` (32 bytes).
    int (*table_get)(const char* path, const char* key, uint32_t* value);
    int (*table_set)(const char* path, const char* key, uint32_t value);
    void* (*table_walk)(const char* path, const char* key, char* key_out, uint32_t* value, bool* is_table);
};

extern core_hooks core_hooks_g;

// Copies len bytes between the module and a caller's buffer: direction 0 both in the module,
// 1 to the caller, 2 from the caller. GF_ERR_INVAL for another direction, GF_ERR_FAULT when the
// caller's memory is not there.
int core_copy(void* dst, const void* src, size_t len, uint32_t dir);

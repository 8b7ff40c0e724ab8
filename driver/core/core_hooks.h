// Services the install, log and configuration code takes from parts of the module that other
// components own: copies across the device boundary, statistics counters, trace lines, and the
// rebuild steps of an install. The module frame fills the table at load; a null entry is skipped
// (a rebuild step) or falls back to the plain behaviour noted beside it.
#pragma once

#include <cstdarg>
#include <cstddef>
#include <cstdint>

struct qvx_config_header;

struct core_hooks {
    // Copies for directions 1 (to the caller) and 2 (from the caller); 0 or a negative code.
    // Null: plain memory copies, as for direction 0.
    int (*copy_in)(void* dst, const void* user_src, size_t len);
    int (*copy_out)(void* user_dst, const void* src, size_t len);

    // Adds n to statistics counter `counter` of the current CPU. Null: not counted.
    void (*stat_add)(unsigned counter, int64_t n);

    // Whether trace lines of `area` at `level` are on, and where they go. Null: no trace.
    bool (*trace_on)(const char* area, int level);
    void (*trace_line)(const char* area, int level, const char* text);

    // The module trace level (trace severity). Null: level changes are ignored.
    int (*trace_level_get)();
    void (*trace_level_set)(int level);
    // The 1,024-byte trace configuration text: get copies it out, set applies a NUL-ended text.
    int (*trace_config_get)(char* text, size_t size);
    int (*trace_config_set)(const char* text);

    // Install rebuild steps on a converted configuration, in the order they run.
    int (*process_options)(qvx_config_header* cfg);
    int (*ctypes_build)(qvx_config_header* cfg);
    int (*nvs_config_update)(qvx_config_header* cfg);
    // Releases what ctypes_build attached to a configuration that is about to be overwritten.
    void (*ctypes_release)(qvx_config_header* cfg);
    // Every connection goes to the dead list (configuration cleared or replaced).
    void (*conntrack_invalidate_all)();

    // Named tables of the rule engine. get: 0 and the value or a negative code; walk: the next
    // node after `key` (null: the first) or null, its key written into `key_out`.
    int (*table_get)(const char* path, const char* key, uint32_t* value);
    int (*table_set)(const char* path, const char* key, uint32_t value);
    void* (*table_walk)(const char* path, const char* key, char* key_out, uint32_t* value,
                        bool* is_table);
};

extern core_hooks core_hooks_g;

// Copies len bytes between the module and a caller's buffer in the direction given:
// 0 both in the module, 1 to the caller, 2 from the caller. GF_ERR_INVAL for a direction with
// other bits, GF_ERR_FAULT when the copy fails.
int core_copy(void* dst, const void* src, size_t len, uint32_t dir);

inline void core_stat_add(unsigned counter, int64_t n)
{
    if (core_hooks_g.stat_add)
        core_hooks_g.stat_add(counter, n);
}

inline bool core_trace_on(const char* area, int level)
{
    return core_hooks_g.trace_on && core_hooks_g.trace_line && core_hooks_g.trace_on(area, level);
}
void core_trace_text(const char* area, int level, const char* fmt, ...) __attribute__((format(printf, 3, 4)));

// Gated before any text is built.
#define CORE_TRACE(area, level, ...)                                                               \
    do {                                                                                           \
        if (core_trace_on(area, level))                                                            \
            core_trace_text(area, level, __VA_ARGS__);                                             \
    } while (0)

// Statistics counters this code raises.
enum {
    CORE_STAT_LOG_RING_FULL = 70,
    CORE_STAT_LOG_DATA_CUT = 71,
    CORE_STAT_LOG_NODES = 72,
    CORE_STAT_LOG_DROPPED = 73,
};

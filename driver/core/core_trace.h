// Trace lines by area and level, gated before any text is built:
//   QVA_TRACE(3, "net.module", "==> calling %s init()", name);
// Level 1 errors, 2 information, 3 detail. The configuration text ("net.qvx,3", "*", "-file") sets
// the level, the enabled area prefixes and the options.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

enum {
    QVA_TRACE_DEBUG_LEVEL = 255, // configuration no longer changes the level
    QVA_TRACE_AREAS_SIZE = 1024,
    QVA_TRACE_MSG_SIZE = 512,
};

extern std::atomic<int32_t> qva_trace_level_value;
inline int32_t qva_trace_level() { return qva_trace_level_value.load(std::memory_order_relaxed); }
void qva_trace_set_level(int32_t level);

int qva_trace_cfg(const char* text);
// The configuration as a text that qva_trace_cfg takes back; the length, or GF_ERR_NOSPACE.
int qva_trace_get(char* buf, size_t size);
bool qva_trace_area_on(const char* area);
// A new 512-byte buffer with the formatted message; null when memory is short.
char* qva_trace_fmt_msg(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
// Prints the message and frees it.
void qva_do_trace(int level, const char* area, const char* file, int line, char* msg);
void __gf_trace_data(int level, const char* area, int line, const void* bytes, size_t len);

// An option hook sees every "+text", "-text" and "!text" item; the standard one handles "file" and
// "line". Hooks are added while loading.
struct qva_trace_option_hook {
    void (*apply)(char sign, const char* text, size_t len);
    qva_trace_option_hook* next;
};
void qva_trace_add_option_hook(qva_trace_option_hook* hook);
void qva_trace_remove_option_hook(qva_trace_option_hook* hook);

// Restores the state of a fresh load (level 1, all areas, file and line shown).
void qva_trace_reset();

#define QVA_TRACE(lvl, area, ...)                                                                  \
    do {                                                                                           \
        if (qva_trace_level() >= (lvl) && qva_trace_area_on(area)) {                               \
            if (char* qva_msg_ = qva_trace_fmt_msg(__VA_ARGS__))                                   \
                qva_do_trace((lvl), (area), __FILE__, __LINE__, qva_msg_);                         \
        }                                                                                          \
    } while (0)

// Console messages, warnings, the panic routine that only warns, assertions and random bytes.
#pragma once

#include <cstdint>

enum {
    GF_CE_CONT = 0,
    GF_CE_NOTE = 1,
    GF_CE_WARN = 2,
};

void gf_console(int level, const char* fmt, ...) __attribute__((format(printf, 2, 3)));
// Where console lines go (standard error by default); null restores the default.
typedef void (*gf_console_sink)(int level, const char* text, void* ctx);
void gf_console_set_sink(gf_console_sink sink, void* ctx);

const char* gf_warn(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
// Prints the panic text and returns x: the system goes on.
long gf_panic(long x);

#define GF_ASSERT(cond)                                                                            \
    do {                                                                                           \
        if (!(cond)) {                                                                             \
            gf_warn("%s:%d: assertion condition met\n", __func__, __LINE__);                       \
            gf_panic(0);                                                                           \
        }                                                                                          \
    } while (0)

inline int gf_platform_trace_init() { return 0; }
inline int gf_platform_trace_exit() { return 0; }

// Four bytes from the system's random source.
uint32_t gf_crypto_random_u32();

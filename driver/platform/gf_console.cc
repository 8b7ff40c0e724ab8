#include "driver/platform/gf_console.h"

#include <pthread.h>
#include <sys/random.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>

namespace {

pthread_mutex_t g_sink_lock = PTHREAD_MUTEX_INITIALIZER;
gf_console_sink g_sink; // guarded by g_sink_lock
void* g_sink_ctx;

void emit(int level, const char* fmt, va_list ap)
{
    char line[1024];
    int n = vsnprintf(line, sizeof(line), fmt, ap);
    if (n < 0)
        return;
    size_t len = size_t(n) < sizeof(line) ? size_t(n) : sizeof(line) - 1;
    pthread_mutex_lock(&g_sink_lock);
    if (g_sink) {
        g_sink(level, line, g_sink_ctx);
    } else {
        // One write per message keeps lines of several threads apart.
        ssize_t w = write(STDERR_FILENO, line, len);
        (void)w;
    }
    pthread_mutex_unlock(&g_sink_lock);
}

} // namespace

void gf_console(int level, const char* fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    emit(level, fmt, ap);
    va_end(ap);
}

void gf_console_set_sink(gf_console_sink sink, void* ctx)
{
    pthread_mutex_lock(&g_sink_lock);
    g_sink = sink;
    g_sink_ctx = ctx;
    pthread_mutex_unlock(&g_sink_lock);
}

const char* gf_warn(const char* fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    emit(GF_CE_WARN, fmt, ap);
    va_end(ap);
    return fmt;
}

long gf_panic(long x)
{
    gf_console(GF_CE_WARN, "System Panic, GF-DUD\n");
    return x;
}

uint32_t gf_crypto_random_u32()
{
    uint32_t v = 0;
    for (;;) {
        ssize_t n = getrandom(&v, sizeof(v), 0);
        if (n == ssize_t(sizeof(v)))
            return v;
        if (n < 0 && errno != EINTR)
            break;
    }
    // The random source is gone: say so rather than hand out predictable numbers silently.
    gf_warn("gf_crypto_random_u32: no random source\n");
    return v;
}

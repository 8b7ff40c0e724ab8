#include "driver/platform/gf_failpoint.h"

#include <pthread.h>

#include <atomic>
#include <cstring>

namespace {

struct failpoint {
    char site[32];
    int code;
    int skip;
    int count; // -1 = unlimited
};

constexpr int kFailpoints = 8;

pthread_mutex_t g_lock = PTHREAD_MUTEX_INITIALIZER;
failpoint g_table[kFailpoints]; // guarded by g_lock
std::atomic<int> g_armed{0};    // entries in use; lets unarmed checks skip the lock

} // namespace

int gf_failpoint_set(const char* site, int code, int skip, int count)
{
    if (!site || !*site || std::strlen(site) >= sizeof(g_table[0].site) || code == 0 || count == 0)
        return -1;
    pthread_mutex_lock(&g_lock);
    int rc = -1;
    for (failpoint& f : g_table) {
        if (f.site[0] && std::strcmp(f.site, site) != 0)
            continue;
        if (!f.site[0])
            g_armed.fetch_add(1);
        std::strcpy(f.site, site);
        f.code = code;
        f.skip = skip < 0 ? 0 : skip;
        f.count = count;
        rc = 0;
        break;
    }
    pthread_mutex_unlock(&g_lock);
    return rc;
}

void gf_failpoint_clear_all()
{
    pthread_mutex_lock(&g_lock);
    std::memset(g_table, 0, sizeof(g_table));
    g_armed.store(0);
    pthread_mutex_unlock(&g_lock);
}

int gf_failpoint_check(const char* site)
{
    if (g_armed.load(std::memory_order_relaxed) == 0 || !site)
        return 0;
    int code = 0;
    pthread_mutex_lock(&g_lock);
    for (failpoint& f : g_table) {
        if (!f.site[0] || std::strcmp(f.site, site) != 0)
            continue;
        if (f.skip > 0) {
            f.skip--;
            break;
        }
        code = f.code;
        if (f.count > 0 && --f.count == 0) {
            std::memset(&f, 0, sizeof(f));
            g_armed.fetch_sub(1);
        }
        break;
    }
    pthread_mutex_unlock(&g_lock);
    return code;
}

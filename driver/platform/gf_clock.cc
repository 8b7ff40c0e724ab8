#include <pthread.h>
#include <time.h>

#include <atomic>

#include "driver/platform/gf_internal.h"
#include "driver/platform/gf_time.h"

namespace {

std::atomic<bool> g_manual{false};
std::atomic<uint64_t> g_manual_utc{0};
std::atomic<uint64_t> g_manual_uptime{0};

pthread_mutex_t g_sleepers_lock = PTHREAD_MUTEX_INITIALIZER;
gf_sleeper* g_sleepers; // guarded by g_sleepers_lock

uint64_t read_clock(clockid_t id)
{
    timespec ts;
    clock_gettime(id, &ts);
    return uint64_t(ts.tv_sec) * GF_USEC_PER_SEC + uint64_t(ts.tv_nsec) / 1000;
}

void wake_sleepers()
{
    pthread_mutex_lock(&g_sleepers_lock);
    for (gf_sleeper* s = g_sleepers; s; s = s->next) {
        pthread_mutex_lock(s->mutex);
        pthread_cond_broadcast(s->cond);
        pthread_mutex_unlock(s->mutex);
    }
    pthread_mutex_unlock(&g_sleepers_lock);
    gf_callout_kick();
}

} // namespace

uint64_t gf_clock_ticks()
{
    if (g_manual.load(std::memory_order_acquire))
        return g_manual_uptime.load(std::memory_order_acquire);
    return read_clock(CLOCK_MONOTONIC);
}

uint64_t gf_clock_utc_usec()
{
    if (g_manual.load(std::memory_order_acquire))
        return g_manual_utc.load(std::memory_order_acquire);
    return read_clock(CLOCK_REALTIME);
}

uint64_t gf_clock_uptime_usec()
{
    if (g_manual.load(std::memory_order_acquire))
        return g_manual_uptime.load(std::memory_order_acquire);
    return read_clock(CLOCK_BOOTTIME);
}

bool gf_clock_is_manual()
{
    return g_manual.load();
}

void gf_clock_set_manual(uint64_t utc_usec, uint64_t uptime_usec)
{
    g_manual_utc.store(utc_usec);
    g_manual_uptime.store(uptime_usec);
    g_manual.store(true, std::memory_order_release);
    wake_sleepers();
}

void gf_clock_set_real()
{
    g_manual.store(false, std::memory_order_release);
    wake_sleepers();
}

void gf_clock_advance(uint64_t usec)
{
    if (!g_manual.load())
        return;
    g_manual_utc.fetch_add(usec);
    g_manual_uptime.fetch_add(usec);
    wake_sleepers();
    gf_callout_sync();
}

void gf_clock_add_sleeper(gf_sleeper* s)
{
    pthread_mutex_lock(&g_sleepers_lock);
    s->prev = nullptr;
    s->next = g_sleepers;
    if (g_sleepers)
        g_sleepers->prev = s;
    g_sleepers = s;
    pthread_mutex_unlock(&g_sleepers_lock);
}

void gf_clock_remove_sleeper(gf_sleeper* s)
{
    pthread_mutex_lock(&g_sleepers_lock);
    if (s->prev)
        s->prev->next = s->next;
    else
        g_sleepers = s->next;
    if (s->next)
        s->next->prev = s->prev;
    pthread_mutex_unlock(&g_sleepers_lock);
}

void gf_clock_sleep_until(pthread_cond_t* cond, pthread_mutex_t* mutex, uint64_t deadline)
{
    if (g_manual.load(std::memory_order_acquire)) {
        pthread_cond_wait(cond, mutex);
        return;
    }
    timespec ts;
    ts.tv_sec = time_t(deadline / GF_USEC_PER_SEC);
    ts.tv_nsec = long(deadline % GF_USEC_PER_SEC) * 1000;
    pthread_cond_timedwait(cond, mutex, &ts);
}

void gf_cond_init_monotonic(pthread_cond_t* cond)
{
    pthread_condattr_t attr;
    pthread_condattr_init(&attr);
    pthread_condattr_setclock(&attr, CLOCK_MONOTONIC);
    pthread_cond_init(cond, &attr);
    pthread_condattr_destroy(&attr);
}

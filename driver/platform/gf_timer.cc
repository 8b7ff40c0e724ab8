#include "driver/platform/gf_timer.h"

#include <pthread.h>

#include "driver/platform/gf_errors.h"
#include "driver/platform/gf_internal.h"

namespace {

// The callout queue, sorted by due time (equal times keep their arming order). Timers are few, so a
// list does.
pthread_mutex_t g_lock = PTHREAD_MUTEX_INITIALIZER;
pthread_cond_t g_wake;          // callout thread: queue or clock changed
pthread_cond_t g_done;          // a callback ended or the thread went idle
gf_timer* g_head;               // guarded by g_lock
gf_timer* g_running;            // timer whose callback runs; never dereferenced
uint64_t g_next_id;
uint64_t g_idle_passes;         // times the thread found nothing due
bool g_started;
pthread_t g_thread;

void unlink_locked(gf_timer* t)
{
    if (!t->id)
        return;
    if (t->prev)
        t->prev->next = t->next;
    else
        g_head = t->next;
    if (t->next)
        t->next->prev = t->prev;
    t->next = t->prev = nullptr;
    t->id = 0;
}

void insert_locked(gf_timer* t)
{
    gf_timer* prev = nullptr;
    gf_timer* cur = g_head;
    while (cur && cur->due <= t->due) {
        prev = cur;
        cur = cur->next;
    }
    t->prev = prev;
    t->next = cur;
    if (cur)
        cur->prev = t;
    if (prev)
        prev->next = t;
    else
        g_head = t;
}

bool on_callout_thread()
{
    return g_started && pthread_equal(pthread_self(), g_thread);
}

void* callout_main(void*)
{
    pthread_mutex_lock(&g_lock);
    for (;;) {
        gf_timer* t = g_head;
        if (t && t->due <= gf_clock_ticks()) {
            unlink_locked(t);
            gf_timer_fn fn = t->callback;
            void* arg = t->arg;
            g_running = t;
            pthread_mutex_unlock(&g_lock);
            // The callback may free its own timer: t is not touched again.
            if (fn)
                fn(t, arg);
            pthread_mutex_lock(&g_lock);
            g_running = nullptr;
            pthread_cond_broadcast(&g_done);
            continue;
        }
        g_idle_passes++;
        pthread_cond_broadcast(&g_done);
        if (t)
            gf_clock_sleep_until(&g_wake, &g_lock, t->due);
        else
            pthread_cond_wait(&g_wake, &g_lock);
    }
    return nullptr;
}

bool start_locked()
{
    if (g_started)
        return true;
    gf_cond_init_monotonic(&g_wake);
    gf_cond_init_monotonic(&g_done);
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
    bool ok = pthread_create(&g_thread, &attr, callout_main, nullptr) == 0;
    pthread_attr_destroy(&attr);
    g_started = ok;
    return ok;
}

} // namespace

void gf_callout_kick()
{
    pthread_mutex_lock(&g_lock);
    if (g_started)
        pthread_cond_signal(&g_wake);
    pthread_mutex_unlock(&g_lock);
}

void gf_callout_sync()
{
    pthread_mutex_lock(&g_lock);
    if (g_started && !on_callout_thread()) {
        uint64_t pass = g_idle_passes;
        pthread_cond_signal(&g_wake);
        while (g_idle_passes == pass)
            pthread_cond_wait(&g_done, &g_lock);
    }
    pthread_mutex_unlock(&g_lock);
}

void gf_timer_init(gf_timer* t, gf_timer_fn callback, void* arg)
{
    if (!t)
        return;
    t->callback = callback;
    t->arg = arg;
    t->id = 0;
    t->due = 0;
    t->next = t->prev = nullptr;
    t->stopping = 0;
    t->reserved = 0;
}

int gf_timer_run_in(gf_timer* t, const gf_time* interval)
{
    if (!t || !interval)
        return GF_ERR_INVAL;
    pthread_mutex_lock(&g_lock);
    int rc = 0;
    if (t->stopping) {
        rc = GF_ERR_BUSY;
    } else if (!start_locked()) {
        rc = GF_ERR_UNAVAIL;
    } else {
        unlink_locked(t); // one callout per timer: re-arming moves it
        t->due = gf_clock_ticks() + gf_time_to_usec(interval);
        t->id = ++g_next_id;
        insert_locked(t);
        if (g_head == t)
            pthread_cond_signal(&g_wake);
    }
    pthread_mutex_unlock(&g_lock);
    return rc;
}

void gf_timer_stop(gf_timer* t)
{
    if (!t)
        return;
    pthread_mutex_lock(&g_lock);
    t->stopping++;
    unlink_locked(t);
    if (!on_callout_thread()) {
        while (g_running == t)
            pthread_cond_wait(&g_done, &g_lock);
    }
    unlink_locked(t);
    t->stopping--;
    pthread_mutex_unlock(&g_lock);
}

void gf_timer_clear(gf_timer* t)
{
    gf_timer_stop(t);
}

void gf_timer_exit(gf_timer* t)
{
    gf_timer_stop(t);
}

bool gf_timer_pending(gf_timer* t)
{
    pthread_mutex_lock(&g_lock);
    bool pending = t && t->id != 0;
    pthread_mutex_unlock(&g_lock);
    return pending;
}

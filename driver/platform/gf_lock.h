// Locks and events. A gf_spinlock is a mutex underneath and may be held across the platform's
// sleeping operations. A gf_event wakes waiters by a sequence counter; waits may carry a bound and
// are interrupted when the waiting thread's caller is signalled (see gf_sigctx).
#pragma once

#include <pthread.h>

#include <atomic>
#include <cstdint>

#include "driver/platform/gf_time.h"

struct gf_spinlock {
    int kind;
    pthread_mutex_t mutex;
};

#define GF_SPINLOCK_INITIALIZER {0, PTHREAD_MUTEX_INITIALIZER}

// Kinds 0, 1 and 2 behave alike. -1 for a null lock or a kind above 2.
int gf_spinlock_init(gf_spinlock* lock, int kind);
void gf_spinlock_clear(gf_spinlock* lock);
void gf_spin_lock(gf_spinlock* lock);
void gf_spin_unlock(gf_spinlock* lock);

struct gf_event {
    pthread_mutex_t mutex;
    pthread_cond_t cond; // on the monotonic clock
    uint64_t seq;        // wake-ups so far; guarded by mutex
};

void gf_event_init(gf_event* e);
void gf_event_destroy(gf_event* e);
inline void gf_event_clear(gf_event*) {}
void gf_event_wake_up(gf_event* e);
// Wakes every waiter (one wake-up in the counter).
void gf_event_wake_all(gf_event* e);

typedef int (*gf_event_cond)(void* arg);

// Waits until cond(arg) holds (evaluated under the event's mutex) or, without a condition, until the
// event is woken after the call began. flags must be 0. With an interval, the wait ends at the
// deadline with GF_ERR_TIMEOUT and on success the time left is written back. GF_ERR_INTR when the
// waiting thread's caller is signalled. cond runs under the event's mutex: whoever wakes the event
// must not hold a lock that cond takes (wake after releasing it).
int gf_event_wait_for(gf_event* e, uint32_t flags, gf_time* interval, gf_event_cond cond, void* arg);

// Signal state of the process a thread acts for. The module host attaches one to each thread that
// runs device entry points; gf_sigctx_raise interrupts that thread's current and later event waits
// until gf_sigctx_clear. Threads without one wait uninterruptibly.
struct gf_sigctx {
    pthread_mutex_t mutex;
    std::atomic<uint32_t> pending;
    gf_event* waiting; // event the thread sleeps on; guarded by mutex
};

void gf_sigctx_init(gf_sigctx* s);
void gf_sigctx_destroy(gf_sigctx* s);
void gf_sigctx_attach(gf_sigctx* s); // to the calling thread; null detaches
void gf_sigctx_raise(gf_sigctx* s);
void gf_sigctx_clear(gf_sigctx* s);
bool gf_signal_pending();            // for the calling thread

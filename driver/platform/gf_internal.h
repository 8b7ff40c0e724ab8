// Links between the platform's clock, its waits and its callout thread. Not for module code.
#pragma once

#include <pthread.h>

#include <cstdint>

// A thread sleeping on (mutex, cond) until a clock reading; the manual clock wakes every registered
// sleeper when it moves.
struct gf_sleeper {
    pthread_mutex_t* mutex;
    pthread_cond_t* cond;
    gf_sleeper* next;
    gf_sleeper* prev;
};

void gf_clock_add_sleeper(gf_sleeper* s);
void gf_clock_remove_sleeper(gf_sleeper* s);

// Sleeps on cond until woken or until the tick `deadline` (real clock) passes; with the manual clock
// only a wake-up ends the sleep. The caller holds mutex and re-checks its condition.
void gf_clock_sleep_until(pthread_cond_t* cond, pthread_mutex_t* mutex, uint64_t deadline);

void gf_cond_init_monotonic(pthread_cond_t* cond);

// The callout thread: wake it after the clock moved, and wait until it has run what is due.
void gf_callout_kick();
void gf_callout_sync();

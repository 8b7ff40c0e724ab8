// One-shot timers. Callbacks run one at a time on the platform's callout thread (the timeout context)
// and must not wait for the timer's owner. A timer has at most one pending callout: arming an armed
// timer moves it, and stopping a timer leaves none behind, not even one re-armed by a callback that
// was running while the stop waited for it.
#pragma once

#include <cstdint>

#include "driver/platform/gf_time.h"

struct gf_timer;
typedef void (*gf_timer_fn)(gf_timer* t, void* arg);

// Fields below callback and arg belong to the callout thread and its lock.
struct gf_timer {
    gf_timer_fn callback;
    void* arg;
    uint64_t id;      // pending callout, 0 = not armed
    uint64_t due;     // clock ticks
    gf_timer* next;   // in the callout queue
    gf_timer* prev;
    uint32_t stopping; // stops in progress
    uint32_t reserved;
};

void gf_timer_init(gf_timer* t, gf_timer_fn callback, void* arg);
// GF_ERR_INVAL for a null timer or interval; GF_ERR_BUSY while the timer is being stopped.
int gf_timer_run_in(gf_timer* t, const gf_time* interval);
// Cancels the pending callout and waits for a running callback to end (unless called from it).
void gf_timer_stop(gf_timer* t);
void gf_timer_clear(gf_timer* t);
void gf_timer_exit(gf_timer* t);
bool gf_timer_pending(gf_timer* t);

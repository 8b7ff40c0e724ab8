#include "driver/platform/gf_lock.h"

#include "driver/platform/gf_errors.h"
#include "driver/platform/gf_internal.h"

namespace {

thread_local gf_sigctx* t_sigctx;

bool interrupted(gf_sigctx* s)
{
    return s && s->pending.load(std::memory_order_acquire) != 0;
}

} // namespace

int gf_spinlock_init(gf_spinlock* lock, int kind)
{
    if (!lock || kind < 0 || kind > 2)
        return -1;
    lock->kind = kind;
    pthread_mutex_init(&lock->mutex, nullptr);
    return 0;
}

void gf_spinlock_clear(gf_spinlock* lock)
{
    if (lock)
        pthread_mutex_destroy(&lock->mutex);
}

void gf_spin_lock(gf_spinlock* lock)
{
    pthread_mutex_lock(&lock->mutex);
}

void gf_spin_unlock(gf_spinlock* lock)
{
    pthread_mutex_unlock(&lock->mutex);
}

void gf_event_init(gf_event* e)
{
    pthread_mutex_init(&e->mutex, nullptr);
    gf_cond_init_monotonic(&e->cond);
    e->seq = 0;
}

void gf_event_destroy(gf_event* e)
{
    pthread_cond_destroy(&e->cond);
    pthread_mutex_destroy(&e->mutex);
}

void gf_event_wake_up(gf_event* e)
{
    pthread_mutex_lock(&e->mutex);
    e->seq++;
    pthread_cond_signal(&e->cond);
    pthread_mutex_unlock(&e->mutex);
}

void gf_event_wake_all(gf_event* e)
{
    pthread_mutex_lock(&e->mutex);
    e->seq++;
    pthread_cond_broadcast(&e->cond);
    pthread_mutex_unlock(&e->mutex);
}

int gf_event_wait_for(gf_event* e, uint32_t flags, gf_time* interval, gf_event_cond cond, void* arg)
{
    if (!e || flags != 0)
        return GF_ERR_INVAL;
    gf_sigctx* sig = t_sigctx;
    const bool timed = interval != nullptr;
    uint64_t deadline = 0;
    gf_sleeper sleeper{&e->mutex, &e->cond, nullptr, nullptr};
    if (timed) {
        deadline = gf_clock_ticks() + gf_time_to_usec(interval);
        gf_clock_add_sleeper(&sleeper);
    }
    if (sig) {
        pthread_mutex_lock(&sig->mutex);
        sig->waiting = e;
        pthread_mutex_unlock(&sig->mutex);
    }

    int rc;
    uint64_t now = 0;
    pthread_mutex_lock(&e->mutex);
    const uint64_t start_seq = e->seq;
    for (;;) {
        if (cond ? cond(arg) != 0 : e->seq != start_seq) {
            rc = 0;
            break;
        }
        if (interrupted(sig)) {
            rc = GF_ERR_INTR;
            break;
        }
        if (!timed) {
            pthread_cond_wait(&e->cond, &e->mutex);
            continue;
        }
        now = gf_clock_ticks();
        if (now >= deadline) {
            rc = GF_ERR_TIMEOUT;
            break;
        }
        gf_clock_sleep_until(&e->cond, &e->mutex, deadline);
    }
    pthread_mutex_unlock(&e->mutex);

    if (sig) {
        pthread_mutex_lock(&sig->mutex);
        sig->waiting = nullptr;
        pthread_mutex_unlock(&sig->mutex);
    }
    if (timed) {
        gf_clock_remove_sleeper(&sleeper);
        if (rc == 0) {
            now = gf_clock_ticks();
            gf_time_from_usec(interval, now < deadline ? deadline - now : 0);
        }
    }
    return rc;
}

void gf_sigctx_init(gf_sigctx* s)
{
    pthread_mutex_init(&s->mutex, nullptr);
    s->pending.store(0);
    s->waiting = nullptr;
}

void gf_sigctx_destroy(gf_sigctx* s)
{
    pthread_mutex_destroy(&s->mutex);
}

void gf_sigctx_attach(gf_sigctx* s)
{
    t_sigctx = s;
}

void gf_sigctx_raise(gf_sigctx* s)
{
    pthread_mutex_lock(&s->mutex);
    s->pending.store(1, std::memory_order_release);
    if (gf_event* e = s->waiting) {
        pthread_mutex_lock(&e->mutex);
        pthread_cond_broadcast(&e->cond);
        pthread_mutex_unlock(&e->mutex);
    }
    pthread_mutex_unlock(&s->mutex);
}

void gf_sigctx_clear(gf_sigctx* s)
{
    s->pending.store(0, std::memory_order_release);
}

bool gf_signal_pending()
{
    return interrupted(t_sigctx);
}

#include "driver/platform/gf_cpu.h"

#include <pthread.h>
#include <sched.h>
#include <time.h>
#include <unistd.h>

namespace {

int max_cpu()
{
    static const int n = [] {
        long v = sysconf(_SC_NPROCESSORS_CONF);
        return v > 0 ? int(v) : 1;
    }();
    return n;
}

thread_local int t_cpu_depth;

struct stack_bounds {
    char* low;
    bool known;
};
thread_local stack_bounds t_stack;
thread_local void* t_word;

} // namespace

int gf_get_max_cpu()
{
    return max_cpu();
}

int gf_get_cpu_unsafe()
{
    int cpu = sched_getcpu();
    if (cpu < 0)
        return 0;
    // A CPU added after start still lands in the arrays; the division only for such a one (it costs
    // more than the rest of the call, on every counter of every packet).
    const int n = max_cpu();
    return cpu < n ? cpu : cpu % n;
}

int gf_get_cpu()
{
    t_cpu_depth++;
    return gf_get_cpu_unsafe();
}

void gf_put_cpu(int)
{
    if (t_cpu_depth > 0)
        t_cpu_depth--;
}

size_t gf_stack_avail()
{
    if (!t_stack.known) {
        pthread_attr_t attr;
        void* addr = nullptr;
        size_t size = 0;
        if (pthread_getattr_np(pthread_self(), &attr) == 0) {
            pthread_attr_getstack(&attr, &addr, &size);
            pthread_attr_destroy(&attr);
        }
        t_stack.low = static_cast<char*>(addr);
        t_stack.known = true;
    }
    char here;
    if (!t_stack.low || &here < t_stack.low)
        return 0;
    return size_t(&here - t_stack.low);
}

void** gf_thread_word()
{
    return &t_word;
}

void gf_pause_usec(uint32_t usec)
{
    timespec ts = {time_t(usec / 1000000), long(usec % 1000000) * 1000};
    while (nanosleep(&ts, &ts) != 0) {
    }
}

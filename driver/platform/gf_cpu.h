// CPU numbers for per-CPU data. A thread may move between CPUs at any time on this platform, so a
// per-CPU counter is always updated with an atomic add: two threads that share a CPU number never
// lose each other's update.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

// Highest CPU id + 1: the size of per-CPU arrays.
int gf_get_max_cpu();
// Marks the start of a per-CPU update (nests) and returns the current CPU id, below gf_get_max_cpu.
int gf_get_cpu();
void gf_put_cpu(int cpu);
int gf_get_cpu_unsafe();

// Bytes left on the current thread's stack.
size_t gf_stack_avail();
inline bool gf_can_sleep() { return true; }

// One pointer-sized word private to the calling thread (a kernel thread's private data), null when
// the thread starts.
void** gf_thread_word();
// Gives the CPU away for about `usec` microseconds of real time; tests' manual clock does not move it.
void gf_pause_usec(uint32_t usec);

inline void gf_counter_add(uint64_t* counter, uint64_t n)
{
    std::atomic_ref<uint64_t>(*counter).fetch_add(n, std::memory_order_relaxed);
}
inline void gf_counter_sub(uint64_t* counter, uint64_t n)
{
    std::atomic_ref<uint64_t>(*counter).fetch_sub(n, std::memory_order_relaxed);
}
inline uint64_t gf_counter_read(uint64_t* counter)
{
    return std::atomic_ref<uint64_t>(*counter).load(std::memory_order_relaxed);
}
// Takes the value and leaves 0 in one step, so an add that races with it lands either in the value
// taken or in the fresh count.
inline uint64_t gf_counter_take(uint64_t* counter)
{
    return std::atomic_ref<uint64_t>(*counter).exchange(0, std::memory_order_relaxed);
}

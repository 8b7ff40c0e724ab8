#pragma once
// Timing of the integrity benchmarks: seconds since a point, a timed shell command, and CPU time;
// and the stop of a thread they started.

#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

namespace integritybench {

using Clock = std::chrono::steady_clock;

inline double Seconds(Clock::time_point since)
{
    return std::chrono::duration<double>(Clock::now() - since).count();
}

// The command's run time in seconds; -1 when it failed.
inline double Run(const std::string& command)
{
    auto start = Clock::now();
    if (std::system(command.c_str()) != 0)
        return -1;
    return Seconds(start);
}

// The count a shell command prints first (a `wc -l` of a listing); 0 when it prints none.
inline long long CommandCount(const std::string& command)
{
    long long count = 0;
    FILE* p = popen(command.c_str(), "r");
    if (p) {
        if (std::fscanf(p, "%lld", &count) != 1)
            count = 0;
        pclose(p);
    }
    return count;
}

// The CPU time in seconds, user and system, of this process (RUSAGE_SELF: all its threads) or of its
// children waited for (RUSAGE_CHILDREN) so far.
inline double CpuSeconds(int who)
{
    rusage usage{};
    getrusage(who, &usage);
    return double(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
           double(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) * 1e-6;
}

// Stops a thread started with start(...) and deletes it: asked to end, woken from any wait, joined.
template <class Thread>
void StopThread(std::unique_ptr<Thread>& thread)
{
    thread->requestExit();
    thread->interrupt();
    thread->join();
    thread.reset();
}

}  // namespace integritybench

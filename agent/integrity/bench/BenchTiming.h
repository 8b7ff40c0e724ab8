#pragma once
// Wall-clock timing of the integrity benchmarks: seconds since a point, and a timed shell command.

#include <chrono>
#include <cstdlib>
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

}  // namespace integritybench

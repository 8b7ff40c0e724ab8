// Benchmark: the agent lists 2,000 users and 2,000 groups (each user a member of a few groups), against
// `getent passwd` plus `getent group` over the same files, in the same run. The account files are
// bind-mounted over /etc in a private mount namespace, so the host's own stay untouched.
// Prints the ratio agent / getent; the goal is under 10.

#include <sched.h>
#include <sys/mount.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include "agent/app/AgentApp.h"
#include "qvacore/Process.h"
#include "qvacore/records.h"
#include "common/bench_goal.h"

namespace {

using Clock = std::chrono::steady_clock;

bool BindOver(const std::string& file, const char* target)
{
    return mount(file.c_str(), target, nullptr, MS_BIND, nullptr) == 0;
}

}  // namespace

int main()
{
    constexpr int kUsers = 2000, kGroups = 2000, kRounds = 10;
    if (geteuid() != 0 || unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
        std::puts("hostdata_bench: skipped (needs root for a private mount namespace)");
        return 0;
    }
    std::string dir = (std::filesystem::temp_directory_path() / ("hostdata_bench." + std::to_string(getpid()))).string();
    std::filesystem::create_directories(dir);
    {
        std::ofstream passwd(dir + "/passwd"), group(dir + "/group"), shadow(dir + "/shadow");
        passwd << "root:x:0:0:root:/root:/bin/bash\n";
        shadow << "root:*:19000:0:99999:7:::\n";
        group << "root:x:0:\n";
        for (int u = 1; u <= kUsers; ++u) {
            passwd << "user" << u << ":x:" << 10000 + u << ":" << 10000 + u % kGroups << ":User " << u
                   << ":/home/user" << u << ":/bin/sh\n";
            shadow << "user" << u << ":$6$salt$hash:19000:0:99999:7:::\n";
        }
        for (int g = 0; g < kGroups; ++g) {
            group << "group" << g << ":x:" << 10000 + g << ":";
            for (int m = 0; m < 3; ++m)
                group << (m ? "," : "") << "user" << 1 + (g * 7 + m * 13) % kUsers;
            group << "\n";
        }
    }
    if (!BindOver(dir + "/passwd", "/etc/passwd") || !BindOver(dir + "/group", "/etc/group") ||
        !BindOver(dir + "/shadow", "/etc/shadow")) {
        std::puts("hostdata_bench: skipped (bind mount failed)");
        std::filesystem::remove_all(dir);
        return 0;
    }

    auto t0 = Clock::now();
    size_t baselineBytes = 0;
    for (int r = 0; r < kRounds; ++r)
        for (const char* db : {"passwd", "group"})
            baselineBytes += QvaCore::Execute({"getent", db}).output.size();
    auto t1 = Clock::now();
    CAgentApp app;
    size_t records = 0;
    for (int r = 0; r < kRounds; ++r) {
        QvaCore::CHostMetaDataQueryResult users, groups;
        app.GetHmdUsers(users);
        app.GetHmdGroups(groups);
        records += users.items->items.size() + groups.items->items.size();
    }
    auto t2 = Clock::now();
    double baseline = std::chrono::duration<double>(t1 - t0).count();
    double ours = std::chrono::duration<double>(t2 - t1).count();
    std::printf("hostdata_bench: %d users in %d groups, %d rounds: getent %.3f s (%zu bytes), agent %.3f s "
                "(%zu records); ratio %.2f\n",
                kUsers, kGroups, kRounds, baseline, baselineBytes, ours, records, ours / baseline);
    qv::BenchGoals goals;
    goals.Check("agent users and groups vs getent (time)", ours / baseline, "<", 10);
    std::filesystem::remove_all(dir);
    return goals.ExitCode();
}

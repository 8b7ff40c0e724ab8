// Benchmark: the agent lists 2,000 users and 2,000 groups (each user a member of a few groups), against
// `getent passwd` plus `getent group` over the same files, in the same run. The account files are
// bind-mounted over /etc in a private mount namespace, so the host's own stay untouched.
// The two arms take turns in each round (getent first in one round, the agent first in the next), so
// a change of the machine's load touches both alike; the figure is the median of the rounds' ratios.
// Each round checks that the agent listed what getent did: as many users and as many groups.
// Prints the ratio agent / getent; the goal is under 10.
//
//   hostdata_bench [--prepare DIR] [--arm agent] [--rounds N]
//
// For timing from outside (scripts/bench-outside hostdata): --prepare writes the account files into
// DIR and exits, for getent to list under bind mounts of them; --arm agent lists them through the
// agent only, N rounds (runs of N and 3N rounds differ by the rounds alone, set-up taken out).

#include <sched.h>
#include <sys/mount.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "agent/app/AgentApp.h"
#include "qvacore/Process.h"
#include "qvacore/records.h"
#include "common/bench_goal.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr int kUsers = 2000, kGroups = 2000;

bool BindOver(const std::string& file, const char* target)
{
    return mount(file.c_str(), target, nullptr, MS_BIND, nullptr) == 0;
}

// passwd, group and shadow of kUsers users in kGroups groups, into `dir`.
void WriteAccounts(const std::string& dir)
{
    std::filesystem::create_directories(dir);
    std::ofstream passwd(dir + "/passwd"), group(dir + "/group"), shadow(dir + "/shadow");
    passwd << "root:x:0:0:root:/root:/bin/bash\n";
    shadow << "root:*:19000:0:99999:7:::\n";
    group << "root:x:0:\n";
    for (int u = 1; u <= kUsers; ++u) {
        passwd << "user" << u << ":x:" << 10000 + u << ":" << 10000 + u % kGroups << ":User " << u << ":/home/user" << u
               << ":/bin/sh\n";
        shadow << "user" << u << ":$6$salt$hash:19000:0:99999:7:::\n";
    }
    for (int g = 0; g < kGroups; ++g) {
        group << "group" << g << ":x:" << 10000 + g << ":";
        for (int m = 0; m < 3; ++m)
            group << (m ? "," : "") << "user" << 1 + (g * 7 + m * 13) % kUsers;
        group << "\n";
    }
}

}  // namespace

int main(int argc, char** argv)
{
    std::map<std::string, std::string> options{{"--prepare", ""}, {"--arm", ""}, {"--rounds", "10"}};
    if (!qv::BenchOptions(argc, argv, options) || (options["--arm"] != "" && options["--arm"] != "agent")) {
        std::fprintf(stderr, "usage: hostdata_bench [--prepare DIR] [--arm agent] [--rounds N]\n");
        return 2;
    }
    const std::string prepare = options["--prepare"], arm = options["--arm"];
    const int rounds = std::max(1, std::atoi(options["--rounds"].c_str()));
    if (!prepare.empty()) {
        WriteAccounts(prepare);
        return 0;
    }
    if (geteuid() != 0 || unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
        std::puts("hostdata_bench: skipped (needs root for a private mount namespace)");
        return 0;
    }
    std::string dir = (std::filesystem::temp_directory_path() / ("hostdata_bench." + std::to_string(getpid()))).string();
    WriteAccounts(dir);
    if (!BindOver(dir + "/passwd", "/etc/passwd") || !BindOver(dir + "/group", "/etc/group") ||
        !BindOver(dir + "/shadow", "/etc/shadow")) {
        std::puts("hostdata_bench: skipped (bind mount failed)");
        std::filesystem::remove_all(dir);
        return 0;
    }

    CAgentApp app;
    if (!arm.empty()) {
        // The agent's arm alone, every round checked for every user and group.
        bool whole = true;
        for (int r = 0; r < rounds && whole; ++r) {
            QvaCore::CHostMetaDataQueryResult users, groups;
            app.GetHmdUsers(users);
            app.GetHmdGroups(groups);
            whole = users.items && groups.items && users.items->items.size() == kUsers + 1 &&
                    groups.items->items.size() == kGroups + 1;
        }
        std::filesystem::remove_all(dir);
        std::printf("hostdata_bench --arm agent: %d rounds, %s\n", rounds,
                    whole ? "every user and group listed" : "users or groups missing");
        return whole ? 0 : 1;
    }
    auto lines = [](const std::string& text) { return size_t(std::count(text.begin(), text.end(), '\n')); };
    std::vector<double> ratios;
    double baseline = 0, ours = 0;
    size_t records = 0, expected = 0;
    bool same = true;
    for (int r = 0; r < rounds; ++r) {
        size_t listed[2] = {0, 0}, got[2] = {0, 0};
        double seconds[2] = {0, 0};
        for (int turn = 0; turn < 2; ++turn) {
            const auto t0 = Clock::now();
            if ((turn + r) % 2 == 0) {
                listed[0] = lines(QvaCore::Execute({"getent", "passwd"}).output);
                listed[1] = lines(QvaCore::Execute({"getent", "group"}).output);
                seconds[0] = std::chrono::duration<double>(Clock::now() - t0).count();
            } else {
                QvaCore::CHostMetaDataQueryResult users, groups;
                app.GetHmdUsers(users);
                app.GetHmdGroups(groups);
                got[0] = users.items ? users.items->items.size() : 0;
                got[1] = groups.items ? groups.items->items.size() : 0;
                seconds[1] = std::chrono::duration<double>(Clock::now() - t0).count();
            }
        }
        same = same && got[0] == listed[0] && got[1] == listed[1] && listed[0] == kUsers + 1 &&
               listed[1] == kGroups + 1;
        records += got[0] + got[1];
        expected += listed[0] + listed[1];
        baseline += seconds[0];
        ours += seconds[1];
        ratios.push_back(seconds[1] / seconds[0]);
    }
    std::sort(ratios.begin(), ratios.end());
    const double ratio = (ratios[(rounds - 1) / 2] + ratios[rounds / 2]) / 2;
    std::printf("hostdata_bench: %d users in %d groups, %d rounds: getent %.3f s (%zu entries), agent %.3f s "
                "(%zu records); median of the rounds' ratios %.2f (%.2f-%.2f)\n",
                kUsers, kGroups, rounds, baseline, expected, ours, records, ratio, ratios.front(), ratios.back());
    qv::BenchGoals goals;
    goals.Require("the agent lists the users and groups getent lists", same, same ? "yes" : "no", "every round");
    goals.Check("agent users and groups vs getent (time)", same ? ratio : NAN, "<", 10);
    std::filesystem::remove_all(dir);
    return goals.ExitCode();
}

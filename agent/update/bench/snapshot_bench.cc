// The update thread's snapshot copy and rollback replacement of a 200 MB library directory against
// `cp -a` of the same directory, measured in the same run; prints the ratio (goal <= 1.5).
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "agent/update/CurrentFeedThread.h"
#include "qvacore/Files.h"
#include "common/bench_goal.h"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

int main()
{
    std::string base = (fs::temp_directory_path() / "snapbench.XXXXXX").string();
    if (!mkdtemp(base.data()))
        return 1;
    const qv::BenchTreeRemover remove(base);
    const std::string lib = base + "/lib";
    // 180 files of 1 MiB in nested directories, 2,000 small ones: about 200 MB.
    std::vector<char> block(1 << 20);
    for (size_t i = 0; i < block.size(); ++i)
        block[i] = static_cast<char>((i * 2654435761u) >> 13);
    for (int d = 0; d < 6; ++d) {
        const std::string dir = lib + "/resource/c" + std::to_string(d) + "t1/1.0";
        fs::create_directories(dir);
        for (int f = 0; f < 30; ++f) {
            block[0] = static_cast<char>(f);
            std::ofstream(dir + "/big" + std::to_string(f) + ".bin", std::ios::binary).write(block.data(), block.size());
        }
        for (int f = 0; f < 333; ++f)
            std::ofstream(dir + "/small" + std::to_string(f) + ".txt") << std::string(4000 + f, 'a' + d);
    }
    sync();
    double ours = 1e30, cp = 1e30;
    for (int round = 0; round < 3; ++round) {
        fs::remove_all(base + "/cp");
        sync();
        auto t0 = Clock::now();
        if (std::system(("cp -a " + lib + " " + base + "/cp").c_str()) != 0)
            return 1;
        cp = std::min(cp, std::chrono::duration<double>(Clock::now() - t0).count());

        fs::remove_all(base + "/lib_roll");
        sync();
        t0 = Clock::now();
        const bool copied = QvaCore::CopyDirectory(base + "/lib_copy", lib, true);
        const bool replaced = GFAgent::replaceDir(base + "/lib_roll", base + "/lib_copy");
        ours = std::min(ours, std::chrono::duration<double>(Clock::now() - t0).count());
        if (!copied || !replaced)
            return 1;
    }
    printf("snapshot+rollback copy %.3f s, cp -a %.3f s, ratio %.2f\n", ours, cp, ours / cp);
    qv::BenchGoals goals;
    goals.Check("snapshot and rollback copy vs cp -a (time)", ours / cp, "<=", 1.5);
    return goals.ExitCode();
}

// The update thread's snapshot copy and rollback replacement of a 200 MB library directory against
// `cp -a` of the same directory, measured in the same run; prints the ratio (goal <= 1.5).
//
//   update_snapshot_bench [--prepare DIR] [--dir DIR --arm snapshot [--rounds N]]
//
// For timing from outside (scripts/bench-outside snapshot): --prepare writes the library directory to
// DIR/lib and exits; --arm snapshot copies and replaces it as below, N rounds, into DIR/lib_copy and
// DIR/lib_roll (each removed and the disk synced before its round), for `cp -a DIR/lib DIR/cp` beside.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "agent/update/CurrentFeedThread.h"
#include "qvacore/Files.h"
#include "common/bench_goal.h"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

// 180 files of 1 MiB in nested directories, 2,000 small ones: about 200 MB.
void WriteLibrary(const std::string& lib)
{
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
}

// The snapshot copy of `lib` to `base`/lib_copy and its rollback replacement of `base`/lib_roll.
bool SnapshotAndRollback(const std::string& base, const std::string& lib)
{
    const bool copied = QvaCore::CopyDirectory(base + "/lib_copy", lib, true);
    const bool replaced = GFAgent::replaceDir(base + "/lib_roll", base + "/lib_copy");
    return copied && replaced;
}

}  // namespace

int main(int argc, char** argv)
{
    std::map<std::string, std::string> options{{"--prepare", ""}, {"--dir", ""}, {"--arm", ""}, {"--rounds", "1"}};
    const std::string& armDir = options["--dir"];
    if (!qv::BenchOptions(argc, argv, options) ||
        (options["--arm"] != "" && (options["--arm"] != "snapshot" || armDir.empty()))) {
        std::fprintf(stderr, "usage: update_snapshot_bench [--prepare DIR] [--dir DIR --arm snapshot [--rounds N]]\n");
        return 2;
    }
    const std::string prepare = options["--prepare"], arm = options["--arm"];
    const int rounds = std::max(1, std::atoi(options["--rounds"].c_str()));
    if (!prepare.empty()) {
        WriteLibrary(prepare + "/lib");
        sync();
        return 0;
    }
    if (!arm.empty()) {
        for (int round = 0; round < rounds; ++round) {
            fs::remove_all(armDir + "/lib_copy");
            fs::remove_all(armDir + "/lib_roll");
            sync();
            if (!SnapshotAndRollback(armDir, armDir + "/lib"))
                return 1;
        }
        std::printf("update_snapshot_bench --arm snapshot: %d rounds\n", rounds);
        return 0;
    }
    std::string base = (fs::temp_directory_path() / "snapbench.XXXXXX").string();
    if (!mkdtemp(base.data()))
        return 1;
    const qv::BenchTreeRemover remove(base);
    const std::string lib = base + "/lib";
    WriteLibrary(lib);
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
        const bool done = SnapshotAndRollback(base, lib);
        ours = std::min(ours, std::chrono::duration<double>(Clock::now() - t0).count());
        if (!done)
            return 1;
    }
    printf("snapshot+rollback copy %.3f s, cp -a %.3f s, ratio %.2f\n", ours, cp, ours / cp);
    qv::BenchGoals goals;
    goals.Check("snapshot and rollback copy vs cp -a (time)", ours / cp, "<=", 1.5);
    return goals.ExitCode();
}

// A diagnostic package holding a 100 MiB agent database against `zip -9` of the same files in the
// same run. The package is the one every request gets (no items: settings, database, configuration;
// no state-capture script), its database deflated at level 9 as zip's is. Prints each one's
// throughput in MB/s (input bytes over CPU time: this process's and its children's) and their ratio.
// CPU time, not wall time: the package's thread is polled for its end, and on a busy shared machine
// the waits for a processor put the wall-time ratio at 0.69 where a quieter machine gave 1.01 for the
// same code. CPU time moves with the load too: beside a load of twice the machine's cores the same
// arm took 9.6 to 12.3 s from round to round, either arm alike (memory and caches shared with the
// other work), so the two arms take turns in rounds, zip first in one round and the package first in
// the next, and the figure is the median of the rounds' ratios. Each package is checked from outside
// (python's zipfile and zlib): every entry's checksum holds, and one entry is the database, byte for
// byte.
//
//   diag_bench [--mib N] [--rounds N] [--arm package|zip]
//
// --arm runs one arm only, every round, for timing from outside: the CPU time of `--arm zip` and of
// `--arm package` runs of 1 and 3 rounds, the difference taken, is each arm's own.

#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "agent/comm/CreateDiagnosticThread.h"
#include "agent/config/ConfigUpdateThread.h"
#include "agent/app/AgentApp.h"
#include "agent/core/SqliteDatabase.h"
#include "agent/core/tests/TestSupport.h"
#include "qvacore/Settings.h"
#include "common/bench_goal.h"

using agenttest::Quote;
using agenttest::Shell;

namespace {

// Database-like content: rows of numbers and words, as compressible as an event table.
void WriteDatabase(const std::string& path, size_t bytes)
{
    std::mt19937 random(7);
    static const char* const words[] = {"packet", "deny", "allow", "tcp", "udp", "eth0", "198.18.0.1", "rule",
                                        "payload", "integrity", "ssh", "login", "failed", "accepted"};
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    std::string row;
    size_t written = 0;
    while (written < bytes) {
        row = std::to_string(random()) + "|" + std::to_string(random() % 65536) + "|";
        for (int i = 0; i < 6; i++)
            row += std::string(words[random() % 14]) + " ";
        for (int i = 0; i < 8; i++)
            row += static_cast<char>(random() & 0xff);
        row += "\n";
        out << row;
        written += row.size();
    }
}

// CPU seconds, user and system, of this process and of its children that ended.
double CpuSeconds()
{
    double total = 0;
    for (int who : {RUSAGE_SELF, RUSAGE_CHILDREN}) {
        rusage usage{};
        getrusage(who, &usage);
        total += double(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
                 double(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) * 1e-6;
    }
    return total;
}

}  // namespace

int main(int argc, char** argv)
{
    size_t mib = 100;
    int rounds = 5;
    std::string arm;  // empty: both
    for (int i = 1; i + 1 < argc; i++)
        if (std::strcmp(argv[i], "--mib") == 0)
            mib = std::strtoul(argv[++i], nullptr, 10);
        else if (std::strcmp(argv[i], "--rounds") == 0)
            rounds = std::max(1, std::atoi(argv[++i]));
        else if (std::strcmp(argv[i], "--arm") == 0)
            arm = argv[++i];
    if (!arm.empty() && arm != "package" && arm != "zip") {
        std::fprintf(stderr, "usage: diag_bench [--mib N] [--rounds N] [--arm package|zip]\n");
        return 2;
    }
    agenttest::TempDir dir;
    agenttest::LogCapture quiet;
    double ours = 0, baseline = 0, input = 0;
    std::vector<double> ratios;
    bool whole = true;
    {
        CAgentApp app;
        std::vector<std::string> args{dir / "qv_agent", "-w", dir.Path()};
        std::vector<char*> argvs;
        for (auto& arg : args)
            argvs.push_back(arg.data());
        if (!app.ParseCommandLine(static_cast<int>(argvs.size()), argvs.data()) ||
            !app.PerformSchemaManagement(true, false) || !app.InitDbEncryptionKey() || !app.InitSSL()) {
            std::fprintf(stderr, "diag_bench: the agent did not initialise\n");
            return 1;
        }
        // A configuration thread that is never started: the package asks it only for the filter XML.
        app.SetConfigUpdateThread(std::make_shared<GFAgent::CConfigUpdateThread>("/dev/null", true));
        WriteDatabase(app.GetAgentDbFile(), mib << 20);
        // The settings file exists once something was written to it.
        app.GetSettingsObject()->Write("DiagnosticBench", "1");
        app.GetSettingsObject()->Flush();
        std::vector<std::string> files{app.GetSettingsFile(), app.GetAgentDbFile()};
        for (const auto& file : files)
            input += static_cast<double>(std::filesystem::file_size(file));

        // One arm each: CPU seconds, or a negative figure when it failed.
        auto zipArm = [&]() {
            std::filesystem::remove(dir / "baseline.zip");
            double start = CpuSeconds();
            auto zipped = Shell("zip -9 -q -j " + Quote(dir / "baseline.zip") + " " + Quote(files[0]) + " " +
                                Quote(files[1]));
            double spent = CpuSeconds() - start;
            if (zipped.status != 0) {
                std::fprintf(stderr, "diag_bench: zip -9 failed: %s\n", zipped.output.c_str());
                return -1.0;
            }
            return spent;
        };
        auto packageArm = [&](std::string* path) {
            double start = CpuSeconds();
            int code = 0;
            std::string token, message;
            if (!app.CreateDiagnostic(0, uint64_t(1) << 40, code, token)) {
                std::fprintf(stderr, "diag_bench: %d %s\n", code, token.c_str());
                return -1.0;
            }
            while (!app.GetDiagnosticResult(token, code, message, *path)) {
                if (code != 503) {
                    std::fprintf(stderr, "diag_bench: the package failed: %d %s\n", code, message.c_str());
                    return -1.0;
                }
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
            }
            return CpuSeconds() - start;
        };
        if (!arm.empty()) {
            // One arm, every round, each package checked as below; its figures for timing from outside.
            for (int round = 0; round < rounds; ++round) {
                std::string path;
                const double cpu = arm == "zip" ? zipArm() : packageArm(&path);
                if (cpu < 0)
                    return 1;  // the arm said why
                if (cpu == 0 || (arm == "package" && !std::filesystem::remove(path))) {
                    std::fprintf(stderr, "diag_bench: round %d of the %s arm: %s\n", round + 1, arm.c_str(),
                                 cpu == 0 ? "no CPU time measured" : "its package could not be removed");
                    return 1;
                }
                ours += cpu;
            }
        }
        for (int round = 0; arm.empty() && round < rounds; ++round) {
            double zipCpu = 0, packageCpu = 0;
            std::string path;
            for (int turn = 0; turn < 2; ++turn) {
                if ((turn + round) % 2 == 0)
                    zipCpu = zipArm();
                else
                    packageCpu = packageArm(&path);
            }
            if (zipCpu < 0 || packageCpu < 0)
                return 1;  // the arm said why
            if (zipCpu == 0 || packageCpu == 0) {
                std::fprintf(stderr, "diag_bench: round %d: no CPU time measured for %s\n", round + 1,
                             zipCpu == 0 ? "zip -9" : "the package");
                return 1;
            }
            // The package measured the path the goal names only when it holds the database whole.
            const std::string check = "import sys, zipfile, zlib\n"
                                      "z = zipfile.ZipFile(sys.argv[1])\n"
                                      "bad = z.testzip()\n"
                                      "data = open(sys.argv[2], 'rb').read()\n"
                                      "crc = zlib.crc32(data)\n"
                                      "same = [i.filename for i in z.infolist() if i.file_size == len(data) and i.CRC == crc]\n"
                                      "print('bad entry', bad) if bad else print('database entry', same[0]) if same "
                                      "else print('no entry holds the database')\n"
                                      "sys.exit(0 if not bad and same else 1)\n";
            auto checked = Shell("python3 -c " + Quote(check) + " " + Quote(path) + " " + Quote(files[1]));
            std::printf("round %d: package %.2f s of CPU, %.1f MiB out; zip -9 %.2f s of CPU, %.1f MiB out; ratio "
                        "%.2f; %s", round + 1, packageCpu, double(std::filesystem::file_size(path)) / 1048576,
                        zipCpu, double(std::filesystem::file_size(dir / "baseline.zip")) / 1048576,
                        zipCpu / packageCpu, checked.output.c_str());
            std::fflush(stdout);
            whole = whole && checked.status == 0;
            ratios.push_back(zipCpu / packageCpu);
            ours += packageCpu;
            baseline += zipCpu;
            std::filesystem::remove(path);
        }
        app.SetConfigUpdateThread(nullptr);
    }
    GFAgent::CSqliteDatabase::SetDatabaseKey(std::nullopt);
    QvaCore::CSettings::Set(nullptr);
    if (!arm.empty()) {
        std::printf("diag_bench --arm %s: %d rounds, %.2f s of CPU in the arm\n", arm.c_str(), rounds, ours);
        return 0;
    }
    std::sort(ratios.begin(), ratios.end());
    const double ratio = ratios.size() % 2 ? ratios[ratios.size() / 2]
                                           : (ratios[ratios.size() / 2 - 1] + ratios[ratios.size() / 2]) / 2;
    double oursRate = input / 1e6 * rounds / ours, zipRate = input / 1e6 * rounds / baseline;
    std::printf("diag_bench: %d rounds; package %.1f MB/s, zip -9 %.1f MB/s; median of the rounds' ratios %.2f (%.2f-%.2f)\n",
                rounds, oursRate, zipRate, ratio, ratios.front(), ratios.back());
    qv::BenchGoals goals;
    goals.Require("every package holds the database whole (python zipfile)", whole, whole ? "yes" : "no", "all");
    if (mib >= 100)
        goals.Check("package vs zip -9 (MB per second)", whole ? ratio : NAN, ">=", 0.8);
    else  // the fixed costs of a package weigh on a small database
        goals.Skip("package vs zip -9 (MB per second)", "the goal holds for a database of 100 MiB");
    return goals.ExitCode();
}

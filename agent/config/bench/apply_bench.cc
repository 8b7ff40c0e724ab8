// make bench: one apply of a configuration with 10,000 packet filters (store, filter XML through zlib
// and the cipher, qvc, mapped load into the test-mode module) against `qvc -r` compiling the same
// XML from a plain file, in interleaved rounds of the same run. Each takes tens of milliseconds, and
// the machine's load moves either side alone by as much (the best of nine moved the ratio between
// 1.35 and 1.51 over reruns of the same code): each round times both sides back to back, in turns
// which one goes first, and the figure is the median of the rounds' ratios.
// Goal: ratio at most 1.5.
//
//   config_apply_bench [--prepare DIR] [--arm apply] [--rounds N]
//
// For timing from outside (scripts/bench-outside apply): --prepare writes the plain XML `qvc -r` compiles
// to DIR/plain.xml and the compiler's path to DIR/qvc, then exits; --arm apply runs the apply alone, N
// rounds (runs of N and 3N rounds differ by the rounds alone, start-up and set-up taken out).
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "agent/config/ConfigUpdateThread.h"
#include "agent/app/AgentApp.h"
#include "agent/core/tests/TestSupport.h"
#include "qvacore/Log.h"
#include "qvacore/Process.h"
#include "qvacore/interfaces.h"
#include "common/bench_goal.h"

namespace {

constexpr int kFilters = 10000;

std::string Configuration()
{
    std::ostringstream xml;
    xml << "<SecurityConfiguration version=\"1\">\n<AgentConfiguration heartbeatSeconds=\"60\"/>\n<PacketFilters>\n";
    for (int i = 0; i < kFilters; i++)
        xml << "<PacketFilter id=\"" << 100 + i << "\" name=\"f" << i << "\" action=\"" << (i % 3 ? 2 : 1)
            << "\" priority=\"" << 1 + i % 4 << "\" direction=\"1\"><Destination port=\"" << 1024 + i % 60000
            << "\" ip=\"198.18." << (i >> 8) % 256 << "." << i % 256 << "\"/><Flags protocol=\"" << (i % 2 ? 6 : 17)
            << "\" frameType=\"IP\"/></PacketFilter>\n";
    xml << "</PacketFilters>\n<SecurityProfile><PacketFilterAssignments>\n";
    for (int i = 0; i < kFilters; i++)
        xml << "<Assignment allInterfaces=\"true\" filterId=\"" << 100 + i << "\"/>\n";
    xml << "</PacketFilterAssignments></SecurityProfile>\n</SecurityConfiguration>\n";
    return xml.str();
}

double Seconds(std::chrono::steady_clock::time_point since)
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - since).count();
}

}  // namespace

int main(int argc, char** argv)
{
    std::map<std::string, std::string> options{{"--prepare", ""}, {"--arm", ""}, {"--rounds", "1"}};
    if (!qv::BenchOptions(argc, argv, options) || (options["--arm"] != "" && options["--arm"] != "apply")) {
        std::fprintf(stderr, "usage: config_apply_bench [--prepare DIR] [--arm apply] [--rounds N]\n");
        return 2;
    }
    const std::string prepare = options["--prepare"], arm = options["--arm"];
    const int armRounds = std::max(1, std::atoi(options["--rounds"].c_str()));
    // removed on every way out
    agenttest::TempDir temp;
    const std::string dir = temp.Path();
    std::string quiet;
    QvaCore::CLogCapture capture(quiet, 0, false, false);

    CAgentApp app;
    std::vector<std::string> args{dir + "/qv_agent", "-w", dir, "-t", "--qvc", QV_QVC_BINARY};
    std::vector<char*> appArgv;
    for (auto& arg : args)
        appArgv.push_back(arg.data());
    if (!app.ParseCommandLine(int(appArgv.size()), appArgv.data())) {
        fprintf(stderr, "the application did not start\n");
        return 1;
    }
    GFAgent::CConfigUpdateThread thread("", true);
    thread.OpenDriver(false);
    auto config = std::make_unique<GFRpc::CSecurityConfiguration>();
    if (!config->Parse(Configuration())) {
        fprintf(stderr, "the configuration does not parse\n");
        return 1;
    }
    // The baseline's input: the same filter XML, as the thread writes it for the host's interfaces.
    QvaCore::CInterfaces interfaces;
    int code = 0;
    std::string text;
    app.GetInterfaces(interfaces, true, code, text);
    auto written = std::chrono::steady_clock::now();
    {
        std::ofstream plain(dir + "/plain.xml");
        thread.WriteRules(config.get(), plain, &interfaces);
    }
    double write = Seconds(written);
    if (!prepare.empty()) {
        std::filesystem::create_directories(prepare);
        std::filesystem::copy_file(dir + "/plain.xml", prepare + "/plain.xml",
                                   std::filesystem::copy_options::overwrite_existing);
        std::ofstream(prepare + "/qvc") << QV_QVC_BINARY << "\n";
        return 0;
    }
    thread.InstallConfiguration(std::move(config), "<SignedSecurityConfiguration>\nx\n</SignedSecurityConfiguration>\n",
                                "bench");

    // What earlier programs left for the disk to write (gigabytes after a build) is written first; the seconds
    // after such a flush still slow the apply's file work alone, so the rounds go on for five seconds at least.
    sync();
    if (!arm.empty()) {
        for (int round = 0; round < armRounds; round++)
            if (!thread.UpdateKernel()) {
                fprintf(stderr, "the apply failed:\n%s\n", quiet.c_str());
                return 1;
            }
        printf("config_apply_bench --arm apply: %d applies of %d packet filters\n", armRounds, kFilters);
        return 0;
    }
    std::vector<double> applies, compiles, ratios;
    auto first = std::chrono::steady_clock::now();
    for (int round = 0; round < 15 || (round < 200 && Seconds(first) < 5); round++) {
        double apply = 0, compile = 0;
        for (int side = 0; side < 2; side++) {
            auto start = std::chrono::steady_clock::now();
            if ((side + round) % 2 == 0) {
                QvaCore::CExecResult run =
                    QvaCore::Execute({QV_QVC_BINARY, "-r", "-c", dir + "/plain.xml", "-o", dir + "/plain.bin"});
                compile = Seconds(start);
                if (!run.Succeeded()) {
                    fprintf(stderr, "qvc -r failed: %s\n", run.output.c_str());
                    return 1;
                }
            } else {
                bool ok = thread.UpdateKernel();
                apply = Seconds(start);
                if (!ok) {
                    fprintf(stderr, "the apply failed:\n%s\n", quiet.c_str());
                    return 1;
                }
            }
        }
        applies.push_back(apply);
        compiles.push_back(compile);
        ratios.push_back(apply / compile);
    }
    auto median = [](std::vector<double> v) {
        std::sort(v.begin(), v.end());
        size_t n = v.size();
        return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
    };
    double ratio = median(ratios);
    printf("apply of %d packet filters: median %.3f s (of which writing the plain XML alone takes %.3f s); qvc -r on "
           "the same XML: median %.3f s; median of %zu rounds' ratios %.2f\n",
           kFilters, median(applies), write, median(compiles), ratios.size(), ratio);
    qv::BenchGoals goals;
    goals.Check("apply of 10,000 packet filters vs qvc -r (time)", ratio, "<=", 1.5);
    return goals.ExitCode();
}

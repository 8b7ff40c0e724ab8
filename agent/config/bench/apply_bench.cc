// make bench: one apply of a configuration with 10,000 packet filters (store, filter XML through zlib
// and the cipher, qvc, mapped load into the test-mode module) against `qvc -r` compiling the same
// XML from a plain file, best of nine each in the same run (each takes tens of milliseconds: with the
// best of three, a busy machine moved the ratio from 1.41 to 1.81 between two runs of the same code).
// Goal: ratio at most 1.5.
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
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

int main()
{
    // removed on every way out
    agenttest::TempDir temp;
    const std::string dir = temp.Path();
    std::string quiet;
    QvaCore::CLogCapture capture(quiet, 0, false, false);

    CAgentApp app;
    std::vector<std::string> args{dir + "/qv_agent", "-w", dir, "-t", "--qvc", QV_QVC_BINARY};
    std::vector<char*> argv;
    for (auto& arg : args)
        argv.push_back(arg.data());
    if (!app.ParseCommandLine(int(argv.size()), argv.data())) {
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
    thread.InstallConfiguration(std::move(config), "<SignedSecurityConfiguration>\nx\n</SignedSecurityConfiguration>\n",
                                "bench");

    // What earlier programs left for the disk to write (gigabytes after a build) is written first; the seconds
    // after such a flush still slow the apply's file work alone, so the interleaved rounds go on for five
    // seconds at least and each side keeps its best.
    sync();
    double apply = 1e9, compile = 1e9;
    auto first = std::chrono::steady_clock::now();
    for (int round = 0; round < 9 || (round < 100 && Seconds(first) < 5); round++) {
        auto start = std::chrono::steady_clock::now();
        QvaCore::CExecResult run =
            QvaCore::Execute({QV_QVC_BINARY, "-r", "-c", dir + "/plain.xml", "-o", dir + "/plain.bin"});
        compile = std::min(compile, Seconds(start));
        if (!run.Succeeded()) {
            fprintf(stderr, "qvc -r failed: %s\n", run.output.c_str());
            return 1;
        }
        start = std::chrono::steady_clock::now();
        bool ok = thread.UpdateKernel();
        apply = std::min(apply, Seconds(start));
        if (!ok) {
            fprintf(stderr, "the apply failed:\n%s\n", quiet.c_str());
            return 1;
        }
    }
    printf("apply of %d packet filters: %.3f s (of which writing the plain XML alone takes %.3f s); qvc -r on the "
           "same XML: %.3f s; ratio %.2f\n",
           kFilters, apply, write, compile, apply / compile);
    qv::BenchGoals goals;
    goals.Check("apply of 10,000 packet filters vs qvc -r (time)", apply / compile, "<=", 1.5);
    return goals.ExitCode();
}

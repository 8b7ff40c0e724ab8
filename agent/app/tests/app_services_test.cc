// Services of the application object: clock-change check, time conversions, diagnostic packages,
// authentication, the manager's variables, crash dumps.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "agent/comm/CreateDiagnosticThread.h"
#include "agent/app/AgentApp.h"
#include "agent/core/AgentEnvironment.h"
#include "agent/core/tests/TestSupport.h"
#include "qvacore/Time.h"
#include "qvacore/records.h"

using agenttest::LogCapture;
using agenttest::TempDir;

namespace {

bool ParseIn(CAgentApp& app, const std::string& dir)
{
    std::string program = dir + "/qv_agent", workdir = "--workdir=" + dir;
    char* argv[] = {program.data(), workdir.data()};
    return app.ParseCommandLine(2, argv);
}

size_t Count(const LogCapture& log, const std::string& part)
{
    size_t n = 0;
    for (const auto& line : log.Lines())
        n += line.find(part) != std::string::npos;
    return n;
}

}  // namespace

TEST(AppServices, FileTimeConversions)
{
    EXPECT_EQ(CAgentApp::FileTimestampToJTimeWindows(116444736000000000LL), 0);
    EXPECT_EQ(CAgentApp::FileTimestampToJTimeWindows(116444736000010000LL), 1);
    EXPECT_EQ(CAgentApp::FileTimestampToJTimeWindows(116444735999999999LL), 0);
    EXPECT_EQ(CAgentApp::FileTimestampToJTimeWindows(0), 0);
    EXPECT_EQ(CAgentApp::FileTimestampToJTimeUnix(1999999), 1);
    EXPECT_EQ(CAgentApp::FormatHmdProcessIdentifier(true, 42, "init"), "init/42");
    EXPECT_EQ(CAgentApp::FormatHmdProcessIdentifier(false, 42, nullptr), "42");
}

// Ticks start just before their wrap; the wall clock is injected.
TEST(AppServices, ClockChangeAcrossTheTickWrap)
{
    TempDir dir;
    QvaCore::SetTickCountOffset(0);
    uint32_t offset = 0xFFFFFFFFu - 5000 - QvaCore::SystemTickCount();
    QvaCore::SetTickCountOffset(offset);
    auto advance = [&](uint32_t ms) {
        offset += ms;
        QvaCore::SetTickCountOffset(offset);
    };
    {
        CAgentApp app;
        ASSERT_TRUE(ParseIn(app, dir.Path()));
        time_t wall = time(nullptr);
        app.SetWallClock([&] { return wall; });
        LogCapture log;
        app.CheckForClockChange(false);  // no configuration thread: nothing to compare against
        ASSERT_TRUE(app.LoadSecurityConfig());

        // Anchor on the injected clock (a forced check of an agent that is not activated logs nothing).
        wall += 100;
        app.CheckForClockChange(true);
        wall += 1;
        app.CheckForClockChange(false);  // one second off: ignored, the anchor stays
        wall -= 1;
        advance(30000);                   // across the wrap
        wall += 30;
        app.CheckForClockChange(false);  // as expected
        EXPECT_EQ(Count(log, "5004|"), 0u);

        app.SetActivatedForTest(true);
        advance(1000);
        time_t expected = wall + 1;
        wall += 1 + 3600;
        app.CheckForClockChange(false);
        app.CheckForClockChange(false);
        EXPECT_EQ(Count(log, "5004|" + std::to_string(expected) + "|" + std::to_string(wall)), 1u);
        EXPECT_EQ(Count(log, "5004|"), 1u);
    }
    QvaCore::SetTickCountOffset(0);
}

TEST(AppServices, SecondDiagnosticWhileOneRuns)
{
    TempDir dir;
    CAgentApp app;
    ASSERT_TRUE(ParseIn(app, dir.Path()));
    mkdir(app.GetDiagDir().c_str(), 0700);
    GFAgent::CCreateDiagnosticThread::s_HoldForTest = true;
    int code = 0;
    std::string token, message, path;
    ASSERT_TRUE(app.CreateDiagnostic(0x1f, 1u << 20, code, token)) << token;
    EXPECT_FALSE(app.CreateDiagnostic(0x1f, 1u << 20, code, message));
    EXPECT_EQ(code, 503);
    EXPECT_EQ(message, "Diagnostic generation in progress for token " + token);
    EXPECT_FALSE(app.GetDiagnosticResult(token, code, message, path));
    EXPECT_EQ(code, 503);
    EXPECT_EQ(message, "Service Unavailable - diagnostic report still in progress");
    GFAgent::CCreateDiagnosticThread::s_HoldForTest = false;
    for (int i = 0; i < 200 && !app.GetDiagnosticResult(token, code, message, path); ++i)
        usleep(20000);
    ASSERT_TRUE(app.GetDiagnosticResult(token, code, message, path)) << message;
    EXPECT_TRUE(std::filesystem::equivalent(path, app.GetDiagDir() + "/" + token + ".zip"));
    // The package is a valid zip archive; this bare agent has no base content, and the package says so.
    auto r = agenttest::Shell("python3 -c 'import sys, zipfile; z = zipfile.ZipFile(sys.argv[1]); "
                              "print(*(z.read(n).decode() for n in z.namelist() if n.endswith(\"/skipped.txt\")))' " +
                              agenttest::Quote(path));
    EXPECT_EQ(r.status, 0) << r.output;
    EXPECT_NE(r.output.find("base content"), std::string::npos) << r.output;
    for (const char* bad : {"1", "../x", ""}) {
        EXPECT_FALSE(app.GetDiagnosticResult(bad, code, message, path));
        EXPECT_EQ(code, 404);
    }
}

TEST(AppServices, HostMetadataSetsTheAgentsVariables)
{
    CAgentApp app;
    QvaCore::CHostMetaData item;
    item.type = "environmentVariable";
    item.key = "QV_HMD_VAR";
    item.AppendAttribute("value", "/opt/x");
    EXPECT_TRUE(app.AgentConfigHmdCB(item));
    QvaCore::CHostMetaData other;
    other.type = "somethingElse";
    other.key = "QV_HMD_OTHER";
    EXPECT_TRUE(app.AgentConfigHmdCB(other));
    std::string value;
    EXPECT_TRUE(GFAgent::GetEnvironmentVariable("QV_HMD_VAR", value));
    EXPECT_EQ(value, "/opt/x");
    EXPECT_FALSE(GFAgent::GetEnvironmentVariable("QV_HMD_OTHER", value));
    EXPECT_EQ(getenv("QV_HMD_VAR"), nullptr);
    EXPECT_EQ(GFAgent::ExpandEnvironmentVariables("${QV_HMD_VAR}/bin"), "/opt/x/bin");
    GFAgent::ClearAgentEnvironment();
    // Without a harden password every local session passes.
    EXPECT_TRUE(app.Authenticate("anything"));
}

TEST(AppServices, CrashDumps)
{
    TempDir dir;
    std::string dumps = dir / "dumps", config = dir / "dumpadm.conf";
    mkdir(dumps.c_str(), 0700);
    auto touch = [&](const std::string& name, time_t when) {
        std::ofstream(dumps + "/" + name) << "x";
        struct timespec times[2] = {{when, 0}, {when, 0}};
        utimensat(AT_FDCWD, (dumps + "/" + name).c_str(), times, 0);
    };
    time_t when = 0;
    std::vector<std::string> files;
    struct {
        std::string text;
    } refused[] = {{""}, {"DUMPADM_ENABLE=no\nDUMPADM_SAVDIR=" + dumps + "\n"}, {"DUMPADM_ENABLE=yes\n"},
                   {"DUMPADM_ENABLE=yes\nDUMPADM_SAVDIR=" + dir / "absent" + "\n"},
                   {"DUMPADM_ENABLE=YES\nDUMPADM_SAVDIR=" + dumps + "\n"}};
    for (const auto& c : refused) {
        std::ofstream(config) << c.text;
        EXPECT_FALSE(GFAgent::CCreateDiagnosticThread::CrashHappened(when, files, config)) << c.text;
    }
    // The newest kernel image without its memory image is no crash.
    touch("unix.2", 1000);
    touch("vmcore.2", 1000);
    touch("unix.3", 2000);
    LogCapture log;
    EXPECT_FALSE(GFAgent::CCreateDiagnosticThread::CrashHappened(when, files, config));
    EXPECT_TRUE(log.Contains("Invalid crash dump - both " + dumps + "/unix.3 and " + dumps + "/vmcore.3"));
    EXPECT_TRUE(files.empty());
    EXPECT_EQ(when, 0);
    touch("vmcore.3", 2000);
    ASSERT_TRUE(GFAgent::CCreateDiagnosticThread::CrashHappened(when, files, config));
    EXPECT_EQ(when, 2000);
    EXPECT_EQ(files, (std::vector<std::string>{dumps + "/unix.3", dumps + "/vmcore.3"}));
}

// Debian's kdump-tools: a directory per crash under /var/crash (or KDUMP_COREDIR), the memory image
// "dump.<stamp>" and the kernel's log "dmesg.<stamp>" in it.
TEST(AppServices, KdumpToolsCrashDumps)
{
    using GFAgent::CCreateDiagnosticThread;
    TempDir dir;
    const std::string settings = dir / "kdump-tools", standard = dir / "crash", other = dir / "cores";
    auto dump = [&](const std::string& base, const std::string& stamp, const char* name, time_t when) {
        std::filesystem::create_directories(base + "/" + stamp);
        std::string path = base + "/" + stamp + "/" + name + stamp;
        std::ofstream(path) << "x";
        struct timespec times[2] = {{when, 0}, {when, 0}};
        utimensat(AT_FDCWD, path.c_str(), times, 0);
        return path;
    };
    time_t when = 0;
    std::vector<std::string> files;
    // nothing there, or only what is no dump
    EXPECT_FALSE(CCreateDiagnosticThread::KdumpCrashHappened(when, files, settings, standard));
    dump(standard, "202612010000", "dump-incomplete", 500);
    dump(standard, "202612010100", "dmesg.", 600);
    EXPECT_FALSE(CCreateDiagnosticThread::KdumpCrashHappened(when, files, settings, standard));
    // the newest complete dump, with its log; without a settings file the standard directory
    std::string older = dump(standard, "202612020000", "dump.", 1000);
    std::string newer = dump(standard, "202612030000", "dump.", 2000);
    std::string log = dump(standard, "202612030000", "dmesg.", 2000);
    ASSERT_TRUE(CCreateDiagnosticThread::KdumpCrashHappened(when, files, settings, standard));
    EXPECT_EQ(when, 2000);
    EXPECT_EQ(files, (std::vector<std::string>{log, newer}));
    (void)older;

    struct {
        std::string text;
        bool found;
        std::string memory;
    } cases[] = {
        {"USE_KDUMP=0\n", false, ""},
        {"# USE_KDUMP=0\nUSE_KDUMP=1\n", true, newer},
        {"USE_KDUMP=1\nKDUMP_COREDIR=\"" + other + "\"  # elsewhere\n", true, other + "/202612040000/dump.202612040000"},
        {"KDUMP_COREDIR=" + dir / "absent" + "\n", false, ""},
    };
    dump(other, "202612040000", "dump.", 3000);  // no log beside it
    for (const auto& c : cases) {
        std::ofstream(settings) << c.text;
        files.clear();
        when = 0;
        EXPECT_EQ(CCreateDiagnosticThread::KdumpCrashHappened(when, files, settings, standard), c.found) << c.text;
        if (c.found) {
            ASSERT_FALSE(files.empty()) << c.text;
            EXPECT_EQ(files.back(), c.memory) << c.text;
        } else {
            EXPECT_TRUE(files.empty()) << c.text;
        }
    }
}

// An agent package upload: UpdateAgentSoftware over TLS with curl as the manager, against an upload
// of 1 MiB in the same run. Reports the growth of the process's peak resident memory for each (the
// agent runs in this process) and their ratio; fails when the big upload grows it by the bound or
// more. The upgrade script is a stub bind-mounted over /opt/qv_agent/qv_upgrade.sh in a private
// mount namespace of this process; its three arguments must arrive exactly.
//
//   upload_bench [--mib N] [--bound-mib M]   (M 0: no memory bound; needs root for the namespace)

#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>

#include "agent/comm/CommandHandler.h"
#include "agent/comm/ConnectionThread.h"
#include "agent/comm/ListenThread.h"
#include "agent/app/AgentApp.h"
#include "agent/core/tests/TestSupport.h"
#include "common/bench_goal.h"

using agenttest::FreePort;
using agenttest::Quote;

namespace {

const char* const kScript = "/opt/qv_agent/qv_upgrade.sh";

std::string ReadFile(const std::string& path)
{
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

int Fail(const std::string& why)
{
    std::fprintf(stderr, "upload_bench: %s\n", why.c_str());
    return 1;
}

// A KiB figure of /proc/self/status ("VmRSS", "VmHWM").
long StatusKiB(const char* name)
{
    std::ifstream in("/proc/self/status");
    for (std::string line; std::getline(in, line);)
        if (line.rfind(std::string(name) + ":", 0) == 0)
            return std::atol(line.c_str() + strlen(name) + 1);
    return -1;
}

// The stub in place of the upgrade script, seen only by this process and its children.
bool MountStub(const std::string& stub)
{
    if (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
        return false;
    struct stat st;
    if (stat(kScript, &st) != 0) {
        // No installed agent here: an empty directory of our own takes its place in this namespace.
        const char* over = stat("/opt/qv_agent", &st) == 0 ? "/opt/qv_agent" : "/opt";
        mkdir("/opt", 0755);
        if (mount("tmpfs", over, "tmpfs", 0, "size=1m,mode=755") != 0)
            return false;
        mkdir("/opt/qv_agent", 0755);
        int fd = open(kScript, O_WRONLY | O_CREAT | O_EXCL, 0755);
        if (fd < 0)
            return false;
        close(fd);
    }
    return mount(stub.c_str(), kScript, nullptr, MS_BIND, nullptr) == 0;
}

}  // namespace

int main(int argc, char** argv)
{
    long mib = 200, boundMiB = 16;
    for (int i = 1; i + 1 < argc; i += 2) {
        if (!strcmp(argv[i], "--mib"))
            mib = std::atol(argv[i + 1]);
        else if (!strcmp(argv[i], "--bound-mib"))
            boundMiB = std::atol(argv[i + 1]);
    }
    char dirTemplate[] = "/tmp/qvupload.XXXXXX";
    if (!mkdtemp(dirTemplate))
        return Fail("mkdtemp");
    const std::string dir = dirTemplate;
    struct Cleanup {
        std::string dir;
        ~Cleanup() { std::filesystem::remove_all(dir); }
    } cleanup{dir};

    // The stub records its arguments one per line in brackets, then their count.
    const std::string record = dir + "/args.txt";
    const std::string stub = dir + "/stub.sh";
    std::ofstream(stub) << "#!/bin/sh\nfor a in \"$@\"; do printf '[%s]\\n' \"$a\"; done > " << record
                        << ".tmp\nprintf '%s\\n' $# >> " << record << ".tmp\nmv " << record << ".tmp " << record
                        << "\n";
    chmod(stub.c_str(), 0755);
    // Before any thread starts: unshare refuses a process that has several.
    if (!MountStub(stub))
        return Fail(std::string("private mount namespace with the stub: ") + strerror(errno));

    // The manager's CA; the agent's certificate with the "/DC=...:<GUID>" subject that it signed.
    const std::string ca = dir + "/ca";
    std::filesystem::create_directories(ca);
    auto made = agenttest::Shell(
        "cd " + Quote(ca) +
        " && openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj /CN=manager -keyout manager.key -out manager.crt"
        " && openssl req -newkey rsa:2048 -nodes -subj /DC=qva:3f2504e0-4f89-11d3-9a0c-0305e82c3301/CN=agent"
        " -keyout agent.key -out agent.csr"
        " && openssl x509 -req -in agent.csr -CA manager.crt -CAkey manager.key -CAcreateserial -days 2 -out agent.crt"
        " && cat agent.crt agent.key > agent.pem");
    if (made.status != 0)
        return Fail("openssl could not make the certificates");

    const std::string work = dir + "/agent";
    std::filesystem::create_directories(work);
    const uint16_t port = FreePort();
    CAgentApp app;
    std::vector<std::string> args{work + "/qv_agent", "-w", work, "--port", std::to_string(port)};
    std::vector<char*> av;
    for (auto& a : args)
        av.push_back(a.data());
    if (!app.ParseCommandLine(static_cast<int>(av.size()), av.data()) || !app.PerformSchemaManagement(true, false) ||
        !app.InitDbEncryptionKey() || !app.PerformSchemaManagement(false, true) || !app.InitSSL())
        return Fail("agent set-up");
    GFAgent::CCommandHandler::Init();
    auto listener = std::make_shared<GFAgent::CListenThread>();
    listener->start(50, true);
    for (int i = 0; i < 500 && !listener->IsListening(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    struct Stop {
        std::shared_ptr<GFAgent::CListenThread> listener;
        ~Stop()
        {
            listener->requestExit();
            listener->interrupt();
            listener->join();
            GFAgent::CConnectionThread::RemoveAllProtocolCommands();
        }
    } stop{listener};

    const std::string url = "https://127.0.0.1:" + std::to_string(port) + "/";
    auto curl = [&](const std::string& options, const std::string& target) {
        return agenttest::Shell("curl -sk --max-time 600 -o /dev/null -w '%{http_code}' " + options + " " +
                                Quote(url + target))
            .output;
    };
    const std::string manager = "--cert " + Quote(ca + "/manager.crt") + " --key " + Quote(ca + "/manager.key");
    if (curl("--data-binary @" + Quote(ca + "/manager.crt"), "SetQVMCert") != "200" ||
        curl(manager + " --data-binary @" + Quote(ca + "/agent.pem"), "SetAgentCredentials") != "200" ||
        !app.IsActivated())
        return Fail("activation");

    // One upload: the peak resident growth in KiB, or nothing when the upload failed (said on stderr).
    auto upload = [&](long uploadMiB, const std::string& name) -> std::optional<long> {
        std::string body = dir + "/" + name + ".src";
        agenttest::Shell("head -c " + std::to_string(uploadMiB) + "M /dev/urandom > " + Quote(body));
        std::filesystem::remove(record);
        std::ofstream("/proc/self/clear_refs") << "5";  // the peak starts again from the current size
        long before = StatusKiB("VmRSS");
        std::string code = curl(manager + " -H 'Content-Type:' -H 'Expect:' --data-binary @" + Quote(body),
                                "UpdateAgentSoftware?file=" + name);
        long peak = StatusKiB("VmHWM");
        if (code != "200") {
            Fail("UpdateAgentSoftware answered " + code);
            return std::nullopt;
        }
        std::string package = work + "/" + GFAgent::CCommandHandler::kUploadFolder + "/" + name;
        if (agenttest::Shell("cmp " + Quote(body) + " " + Quote(package)).status != 0) {
            Fail("the stored package differs from the one sent");
            return std::nullopt;
        }
        for (int i = 0; i < 400 && !std::filesystem::exists(record); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(25));
        std::string expected = "[" + package + "]\n[" + app.GetInstallationLogPath() + "]\n[]\n3\n";
        if (ReadFile(record) != expected) {
            Fail("the upgrade script got\n" + ReadFile(record) + "instead of\n" + expected);
            return std::nullopt;
        }
        std::filesystem::remove(body);
        std::filesystem::remove(package);
        // The kernel keeps the resident count in per-CPU parts and /proc reads it without summing them, so
        // a reading can be off by some pages either way: an upload that grew nothing (the 1 MiB one grows
        // 0-50 KiB) may read a peak below the size before it. That is no growth, not a failed upload.
        return std::max(0L, peak - before);
    };
    auto start = std::chrono::steady_clock::now();
    std::optional<long> smallGrowth = upload(1, "small.pkg");
    if (!smallGrowth)
        return 1;
    std::optional<long> bigGrowth = upload(mib, "big.pkg");
    if (!bigGrowth)
        return 1;
    double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    const long small = *smallGrowth, big = *bigGrowth;
    std::printf("upload 1 MiB: peak resident +%ld KiB; upload %ld MiB: +%ld KiB; "
                "ratio %.2f; bound %ld MiB; "
                "%.1f s for both; stub at %s got its three arguments\n",
                small, mib, big, static_cast<double>(big) / static_cast<double>(small > 0 ? small : 1), boundMiB,
                seconds, kScript);
    qv::BenchGoals goals;
    const std::string goal = "peak resident growth of a " + std::to_string(mib) + " MiB upload in MiB";
    if (boundMiB > 0)
        goals.Check(goal.c_str(), static_cast<double>(big) / 1024, "<", static_cast<double>(boundMiB), 1);
    else
        goals.Skip(goal.c_str(), "no bound asked for");
    return goals.ExitCode();
}

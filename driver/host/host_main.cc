// qva_filter: plays the kernel for the filter module. Start loads the module (a failure exits with
// its code), SIGTERM unloads it (refused while a device is open: the module keeps serving).
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "driver/core/core_common.h"
#include "driver/host/host_device.h"
#include "driver/host/hooks_nfqueue.h"
#include "driver/host/hooks_pcap.h"
#include "driver/host/hooks_wire.h"
#include "driver/platform/gf_ddi.h"
#include "driver/platform/gf_platform.h"

namespace {

void usage(FILE* out)
{
    std::fprintf(out,
                 "usage: qva_filter [--devdir DIR] [--info] [--hooks nfqueue|wire|pcap [options]]\n"
                 "  --devdir DIR       create the device nodes in DIR (default $QVA_DEVDIR or /dev)\n"
                 "  --info             print the module information and exit\n"
                 "  --hooks nfqueue    filter this namespace's traffic (iptables chains, netfilter queues)\n"
                 "    --queues N       queues per direction (default 2)\n"
                 "    --queue-len N    packets each queue holds (default 16384); beyond it the kernel\n"
                 "                     drops them, counted in statistics 150 and 151\n"
                 "    --queue-fragments  fragments reach the filter one by one, for tests of its own\n"
                 "                     reassembly (by default the kernel reassembles them first)\n"
                 "  --hooks wire       bridge two interfaces through the module\n"
                 "    --outside IF --inside IF\n"
                 "  --hooks pcap       replay capture files through the module, then serve devices\n"
                 "    --pcap-in FILE   frames to replay (repeatable)\n"
                 "    --pcap-if NAME   interface the frames arrive on (default eth0)\n"
                 "    --pcap-dir in|out\n"
                 "    --pcap-out FILE  pcapng file of verdicts and injected frames\n");
}

// Exit statuses have 8 bits; a module code keeps its low byte unless that is 0.
int exit_status(int rc)
{
    int status = rc & 0xFF;
    return status ? status : 1;
}

} // namespace

int main(int argc, char** argv)
{
    std::string devdir = "/dev";
    if (const char* env = std::getenv("QVA_DEVDIR"); env && *env)
        devdir = env;
    bool info = false;
    std::string hooks, pcap_if = "eth0", pcap_out, outside, inside;
    std::vector<std::string> pcap_in;
    int pcap_dir = 0;
    qvahost::NfqueueOptions nfq;
    for (int i = 1; i < argc; i++) {
        bool more = i + 1 < argc;
        if (!std::strcmp(argv[i], "--devdir") && more) {
            devdir = argv[++i];
        } else if (!std::strcmp(argv[i], "--hooks") && more) {
            hooks = argv[++i];
            if (hooks != "nfqueue" && hooks != "wire" && hooks != "pcap") {
                usage(stderr);
                return 2;
            }
        } else if (!std::strcmp(argv[i], "--queues") && more) {
            nfq.queues = std::atoi(argv[++i]);
        } else if (!std::strcmp(argv[i], "--queue-len") && more) {
            nfq.queue_len = std::atoi(argv[++i]);
        } else if (!std::strcmp(argv[i], "--queue-fragments")) {
            nfq.kernel_defrag = false;
        } else if (!std::strcmp(argv[i], "--outside") && more) {
            outside = argv[++i];
        } else if (!std::strcmp(argv[i], "--inside") && more) {
            inside = argv[++i];
        } else if (!std::strcmp(argv[i], "--pcap-in") && more) {
            pcap_in.push_back(argv[++i]);
        } else if (!std::strcmp(argv[i], "--pcap-if") && more) {
            pcap_if = argv[++i];
        } else if (!std::strcmp(argv[i], "--pcap-out") && more) {
            pcap_out = argv[++i];
        } else if (!std::strcmp(argv[i], "--pcap-dir") && more) {
            pcap_dir = !std::strcmp(argv[++i], "out");
        } else if (!std::strcmp(argv[i], "--info")) {
            info = true;
        } else if (!std::strcmp(argv[i], "--help")) {
            usage(stdout);
            return 0;
        } else {
            usage(stderr);
            return 2;
        }
    }
    if (info) {
        gf_modinfo mi{};
        _info(&mi);
        std::printf("%s\n", mi.name);
        return 0;
    }

    // Every thread inherits this mask; only the main thread takes the signals, by sigwait.
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGTERM);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGHUP);
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
    signal(SIGPIPE, SIG_IGN);

    qvahost::SetDeviceDir(devdir);
    std::string err;
    qvahost::PcapHooks pcap;
    if (hooks == "nfqueue" && !qvahost::NfqueueStart(nfq, &err)) {
        std::fprintf(stderr, "qva_filter: nfqueue hooks: %s\n", err.c_str());
        return 1;
    }
    if (hooks == "wire" && !qvahost::WireStart(outside, inside, &err)) {
        std::fprintf(stderr, "qva_filter: wire hooks: %s\n", err.c_str());
        return 1;
    }
    if (hooks == "pcap") {
        pcap.AddInterface(qvahost::PcapInterface{pcap_if, {}, 6, 1500});
        if (!pcap_out.empty() && !pcap.OpenOutput(pcap_out)) {
            std::fprintf(stderr, "qva_filter: cannot write %s\n", pcap_out.c_str());
            return 1;
        }
        pcap.Install();
    }
    int rc = qvahost::Load();
    if (rc != 0) {
        qvahost::NfqueueStop();
        qvahost::WireStop();
        return exit_status(rc);
    }
    for (const std::string& f : pcap_in) {
        uint64_t passed = 0, dropped = 0;
        if (pcap.Replay(f, pcap_if, pcap_dir, &passed, &dropped, &err) != 0)
            std::fprintf(stderr, "qva_filter: %s: %s\n", f.c_str(), err.c_str());
        std::printf("%s: %llu passed, %llu dropped\n", f.c_str(), (unsigned long long)passed,
                    (unsigned long long)dropped);
        std::fflush(stdout);
    }

    for (;;) {
        int sig = 0;
        if (sigwait(&set, &sig) != 0 || sig == SIGHUP)
            continue;
        rc = qvahost::Unload();
        if (rc == 0) {
            qvahost::NfqueueStop();
            qvahost::WireStop();
            return 0;
        }
        gf_console(GF_CE_NOTE, "qva: filter unload refused, rc=%d (a device is open or a hook still runs)\n", rc);
    }
}

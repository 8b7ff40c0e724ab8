// qva_filter: plays the kernel for the filter module. Start loads the module (a failure exits with
// its code), SIGTERM unloads it (refused while a device is open: the module keeps serving).
// On the nfqueue hooks the configuration in force is kept in a file of root's alone and installed
// again by the next start before its first packet; a stop with a configuration in force leaves the
// host closed until that start.
#include <sys/stat.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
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
                 "  --state-dir DIR    keep the configuration in force in DIR/qva_filter.image for the next\n"
                 "                     start (default $QVA_STATEDIR, else the device folder when it is not\n"
                 "                     /dev, else /var/lib/qva_filter); nfqueue hooks only\n"
                 "  --open             remove what a stopped filter left in this network namespace (its\n"
                 "                     chains, which keep the host closed, and the kept configuration), exit\n"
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

// The kept configuration, installed before the queues are served. One that cannot be installed
// leaves them unserved (closed) until a configuration is installed through the device.
void install_kept(const std::string& image)
{
    bool installed = false;
    std::string err;
    int rc = 0;
    // An install within a second of the system's start is refused as busy: tried again for 3 s.
    for (int tries = 0; tries < 30; tries++) {
        rc = qvahost::InstallKeptImage(&installed, &err);
        if (rc != GF_ERR_BUSY)
            break;
        usleep(100000);
    }
    if (installed) {
        gf_console(GF_CE_NOTE, "qva_filter: the configuration kept in %s is in force\n", image.c_str());
        qvahost::NfqueueServe();
    } else if (rc != 0) {
        gf_console(GF_CE_WARN,
                   "qva_filter: the kept configuration cannot be installed (%s): no packet passes until a configuration "
                   "is installed\n",
                   err.c_str());
    } else {
        qvahost::NfqueueServe();
    }
}

// --open: takes the namespace's instance lock (so no filter runs here), removes every filter chain
// and the kept configuration.
int open_host(const std::string& image)
{
    std::string err;
    if (!qvahost::NfqueueOpenHost(&err)) {
        std::fprintf(stderr, "qva_filter: %s\n", err.c_str());
        return 1;
    }
    if (unlink(image.c_str()) != 0 && errno != ENOENT) {
        std::fprintf(stderr, "qva_filter: cannot remove %s: %s\n", image.c_str(), std::strerror(errno));
        return 1;
    }
    std::printf("qva_filter: no filter chains and no kept configuration are left in this network namespace\n");
    return 0;
}

} // namespace

int main(int argc, char** argv)
{
    std::string devdir = "/dev";
    if (const char* env = std::getenv("QVA_DEVDIR"); env && *env)
        devdir = env;
    bool info = false, open_only = false;
    std::string statedir;
    if (const char* env = std::getenv("QVA_STATEDIR"); env && *env)
        statedir = env;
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
        } else if (!std::strcmp(argv[i], "--state-dir") && more) {
            statedir = argv[++i];
        } else if (!std::strcmp(argv[i], "--open")) {
            open_only = true;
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
    if (statedir.empty())
        statedir = devdir != "/dev" ? devdir : "/var/lib/qva_filter";
    const std::string image = statedir + "/qva_filter.image";
    std::string err;
    if (open_only)
        return open_host(image);
    qvahost::PcapHooks pcap;
    if (hooks == "nfqueue") {
        // Nothing is judged before the kept configuration is in force: the queues take packets from
        // the start and are served once it is installed (or at once when none is kept).
        nfq.serve_later = true;
        if (mkdir(statedir.c_str(), 0700) != 0 && errno != EEXIST)
            std::fprintf(stderr, "qva_filter: cannot create %s: %s\n", statedir.c_str(), std::strerror(errno));
        qvahost::KeepImage(image, qvahost::NfqueueServe);
    }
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
    if (hooks == "nfqueue")
        install_kept(image);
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
        if (hooks == "nfqueue")
            qvahost::NfqueueCheckHooks();
        rc = qvahost::Unload();
        if (rc == 0) {
            // With a configuration in force the chains stay: their queues drop everything until the
            // next start enforces it again. Without one, the host opens as it was before the filter.
            struct stat st;
            const bool keep = hooks == "nfqueue" && stat(image.c_str(), &st) == 0;
            if (keep)
                std::fprintf(stderr, "qva_filter: stopped with a configuration in force: the host stays closed until "
                                     "the next start (qva_filter --open opens it)\n");
            qvahost::NfqueueStop(keep);
            qvahost::WireStop();
            return 0;
        }
        gf_console(GF_CE_NOTE, "qva: filter unload refused, rc=%d (a device is open or a hook still runs)\n", rc);
    }
}

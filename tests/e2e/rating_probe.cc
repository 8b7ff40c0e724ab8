// Helper of rating.sh, ssl.sh and sslkey.sh.
//
//   rating_probe STREAM_OUT
//     Runs the module like `qva_filter --hooks nfqueue` (devices in $QVA_DEVDIR) with a recorder in
//     place of the rule engine: every byte the segment queues (or the SSL decoder) deliver is kept
//     per direction and passed. On SIGTERM it unloads and writes the bytes of each direction to
//     STREAM_OUT.fwd and STREAM_OUT.bwd.
#include <signal.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>

#include "driver/conn/glue.h"
#include "driver/qvx/qvx.h"
#include "driver/host/hooks_nfqueue.h"
#include "driver/host/host_device.h"

namespace {

std::mutex g_lock;
std::string g_fwd, g_bwd;

int engine(qvx_ctx* ctx, const uint8_t* data, uint32_t len)
{
    std::lock_guard<std::mutex> g(g_lock);
    (ctx->fwd ? g_fwd : g_bwd).append(reinterpret_cast<const char*>(data), len);
    ctx->out_total += len;
    return 0;
}

} // namespace

int main(int argc, char** argv)
{
    if (argc != 2) {
        std::fprintf(stderr, "usage: rating_probe STREAM_OUT\n");
        return 2;
    }
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGTERM);
    sigaddset(&set, SIGINT);
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
    signal(SIGPIPE, SIG_IGN);
    if (const char* dir = std::getenv("QVA_DEVDIR"))
        qvahost::SetDeviceDir(dir);
    glue_engine_g = engine;
    std::string err;
    qvahost::NfqueueOptions o;
    if (!qvahost::NfqueueStart(o, &err)) {
        std::fprintf(stderr, "rating_probe: %s\n", err.c_str());
        return 1;
    }
    if (int rc = qvahost::Load()) {
        qvahost::NfqueueStop();
        std::fprintf(stderr, "rating_probe: load %d\n", rc);
        return 1;
    }
    std::printf("filtering\n");
    std::fflush(stdout);
    for (;;) {
        int sig = 0;
        if (sigwait(&set, &sig) != 0)
            continue;
        // A reader that has just closed its device may not be seen gone yet: the unload is
        // refused while a device is open, so it is tried again for a while (10 s at most).
        bool unloaded = false;
        for (int tries = 0; tries < 100 && !(unloaded = qvahost::Unload() == 0); ++tries)
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        if (unloaded)
            break;
    }
    qvahost::NfqueueStop();
    std::lock_guard<std::mutex> g(g_lock);
    std::ofstream(std::string(argv[1]) + ".fwd", std::ios::binary) << g_fwd;
    std::ofstream(std::string(argv[1]) + ".bwd", std::ios::binary) << g_bwd;
    return 0;
}

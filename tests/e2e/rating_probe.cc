// Helper of rating.sh.
//
//   rating_probe STREAM_OUT
//     Runs the module like `qva_filter --hooks nfqueue` (devices in $QVA_DEVDIR) with a stand-in
//     HTTP lexer in place of the rule engine: it calls the URL-rating plugs per request line,
//     header and status line, and records every byte the segment queues deliver. On SIGTERM it
//     unloads and writes the bytes of each direction to STREAM_OUT.fwd and STREAM_OUT.bwd.
#include <signal.h>

#include <cstdio>
#include <fstream>
#include <mutex>
#include <string>

#include "driver/conn/glue.h"
#include "driver/conn/tests/http_stand_in.h"
#include "driver/host/hooks_nfqueue.h"
#include "driver/host/host_device.h"

namespace {

std::mutex g_lock;

int engine(qvx_ctx* ctx, const uint8_t* data, uint32_t len)
{
    std::lock_guard<std::mutex> g(g_lock);
    return http_stand_in::engine(ctx, data, len);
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
        if (qvahost::Unload() == 0)
            break;
    }
    qvahost::NfqueueStop();
    std::lock_guard<std::mutex> g(g_lock);
    std::ofstream(std::string(argv[1]) + ".fwd", std::ios::binary) << http_stand_in::bytes().fwd;
    std::ofstream(std::string(argv[1]) + ".bwd", std::ios::binary) << http_stand_in::bytes().bwd;
    return 0;
}

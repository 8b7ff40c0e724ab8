// Baseline of the stateful benchmark: the nfqueue back-end with the same queues and options as
// qva_filter, every packet accepted at once without the module. Runs until SIGTERM or SECONDS pass.
//   nfq_accept SECONDS
#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <string>

#include "driver/core/core_neti.h"
#include "driver/host/hooks_nfqueue.h"

namespace {

int accept_all(gf_hook_data*)
{
    return 0;
}

} // namespace

int main(int argc, char** argv)
{
    int seconds = argc > 1 ? std::atoi(argv[1]) : 60;
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGTERM);
    sigaddset(&set, SIGINT);
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
    qvahost::NfqueueOptions o;
    std::string err;
    if (!qvahost::NfqueueStart(o, &err)) {
        std::fprintf(stderr, "nfq_accept: %s\n", err.c_str());
        return 1;
    }
    if (!gf_neti_stack_g.hook_register || gf_neti_stack_g.hook_register(GF_HOOK_IN, accept_all) != 0 ||
        gf_neti_stack_g.hook_register(GF_HOOK_OUT, accept_all) != 0) {
        std::fprintf(stderr, "nfq_accept: hooks not registered\n");
        qvahost::NfqueueStop();
        return 1;
    }
    std::printf("accepting\n");
    std::fflush(stdout);
    timespec ts{seconds, 0};
    sigtimedwait(&set, nullptr, &ts);
    qvahost::NfqueueStop();
    return 0;
}

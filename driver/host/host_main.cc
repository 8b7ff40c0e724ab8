// qva_filter: plays the kernel for the filter module. Start loads the module (a failure exits with
// its code), SIGTERM unloads it (refused while a device is open: the module keeps serving).
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "driver/core/core_common.h"
#include "driver/host/host_device.h"
#include "driver/platform/gf_ddi.h"
#include "driver/platform/gf_platform.h"

namespace {

void usage(FILE* out)
{
    std::fprintf(out,
                 "usage: qva_filter [--devdir DIR] [--info]\n"
                 "  --devdir DIR  create the device nodes in DIR (default $QVA_DEVDIR or /dev)\n"
                 "  --info        print the module information and exit\n");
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
    for (int i = 1; i < argc; i++) {
        if (!std::strcmp(argv[i], "--devdir") && i + 1 < argc) {
            devdir = argv[++i];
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
    int rc = qvahost::Load();
    if (rc != 0)
        return exit_status(rc);

    for (;;) {
        int sig = 0;
        if (sigwait(&set, &sig) != 0 || sig == SIGHUP)
            continue;
        rc = qvahost::Unload();
        if (rc == 0)
            return 0;
        gf_console(GF_CE_NOTE, "qva: filter unload refused, rc=%d (device open)\n", rc);
    }
}

// Runs the module's coordination pulse over the nfqueue back-end's injection with a configuration
// built here: standby on, the given adapter, destination and secrets, a 1-second interval.
// usage: pulse_probe IFNAME DEST_IP SECRET_HEX32 SECONDS
#include <arpa/inet.h>
#include <net/if.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "compiler/cfg/records.h"
#include "driver/core/core_common.h"
#include "driver/core/core_neti.h"
#include "driver/host/hooks_nfqueue.h"

namespace {

qvx_config_header g_hdr;

const qvx_config_header* Config(core_dom*) { return &g_hdr; }

} // namespace

int main(int argc, char** argv)
{
    if (argc != 5) {
        std::fprintf(stderr, "usage: pulse_probe IFNAME DEST_IP SECRET_HEX32 SECONDS\n");
        return 2;
    }
    std::string secret = argv[3];
    if (secret.size() != 32) {
        std::fprintf(stderr, "pulse_probe: the secret is 16 bytes in hex\n");
        return 2;
    }
    in_addr dest{};
    if (inet_pton(AF_INET, argv[2], &dest) != 1)
        return 2;
    g_hdr.settings[QVA_SET_STANDBY] = 1;
    g_hdr.settings[QVA_SET_PULSE_INTERVAL] = 1000;
    g_hdr.settings[QVA_SET_DEST_IP] = ntohl(dest.s_addr);
    for (int w = 0; w < 4; w++)
        g_hdr.settings[QVA_SET_SECRET1 + w] = uint32_t(std::stoul(secret.substr(8 * w, 8), nullptr, 16));
    core_pkt_services_g.config = Config;

    qvahost::NfqueueOptions o;
    o.queues = 1;
    std::string err;
    if (!qvahost::NfqueueStart(o, &err)) {
        std::fprintf(stderr, "pulse_probe: %s\n", err.c_str());
        return 1;
    }
    int rc = gf_common_init();
    if (rc == 0)
        rc = qva_neti_init();
    if (rc == 0) {
        gf_dev* d = gf_dev_find_or_add(if_nametoindex(argv[1]));
        g_hdr.settings[QVA_SET_ADAPTER] = d ? d->id : 99;
        sleep(unsigned(std::atoi(argv[4])));
        qva_neti_exit();
    }
    gf_common_exit();
    qvahost::NfqueueStop();
    return rc == 0 ? 0 : 1;
}

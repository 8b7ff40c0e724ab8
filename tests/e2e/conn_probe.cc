// Helper of conntrack.sh.
//
//   conn_probe IMAGE SECONDS DRULE_PORT
//     Runs the module over the nfqueue hooks of this namespace with the compiled configuration
//     IMAGE, until SIGTERM or SECONDS pass. Stream inspection is a stand-in: every TCP connection
//     with a connection type gets queues, and a segment whose payload holds "RESETME" asks for a
//     reset of its connection. One dynamic rule admits one incoming TCP connection to DRULE_PORT.
//     Each log record prints "log status=N event=E".
#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "common/byteorder.h"
#include "common/qva_ioctl.h"
#include "driver/conn/conn_seams.h"
#include "driver/conn/drule.h"
#include "driver/core/core_common.h"
#include "driver/core/core_dom.h"
#include "driver/core/core_neti.h"
#include "driver/host/hooks_nfqueue.h"

namespace {

int g_queues;

int stand_in_feed(conntrack_conn*, core_pkt* cp)
{
    uint32_t n = cp->__parsed.payload_len;
    if (n == 0)
        return 0;
    std::vector<uint8_t> buf(n);
    uint32_t got = 0;
    core_pkt_copy(cp, CORE_ITER_PAYLOAD, 0, buf.data(), n, &got);
    std::string s(buf.begin(), buf.begin() + got);
    return s.find("RESETME") != std::string::npos ? -10020 : 0;
}

void print_log(core_dom*, const uint8_t* rec, const void*, uint32_t)
{
    std::printf("log status=%d event=%u\n", int16_t(qv::load_be16(rec + 22)), qv::load_be32(rec + 24));
    std::fflush(stdout);
}

} // namespace

int main(int argc, char** argv)
{
    if (argc != 4) {
        std::fprintf(stderr, "usage: conn_probe IMAGE SECONDS DRULE_PORT\n");
        return 2;
    }
    std::ifstream f(argv[1], std::ios::binary);
    std::vector<char> bytes((std::istreambuf_iterator<char>(f)), {});
    if (bytes.empty()) {
        std::fprintf(stderr, "conn_probe: cannot read %s\n", argv[1]);
        return 2;
    }
    std::vector<uint64_t> image((bytes.size() + 7) / 8);
    std::memcpy(image.data(), bytes.data(), bytes.size());
    int seconds = std::atoi(argv[2]);
    uint16_t drule_port = uint16_t(std::atoi(argv[3]));

    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGTERM);
    sigaddset(&set, SIGINT);
    pthread_sigmask(SIG_BLOCK, &set, nullptr);

    qvahost::NfqueueOptions o;
    o.queues = 1;
    std::string err;
    if (!qvahost::NfqueueStart(o, &err)) {
        std::fprintf(stderr, "conn_probe: %s\n", err.c_str());
        return 1;
    }
    conn_seams_g.slim_init = [](conntrack_conn*, const ctype_query*, int, core_pkt*, void** q, void** rs) {
        *q = &g_queues;
        *rs = nullptr;
        return 0;
    };
    conn_seams_g.slim_input = stand_in_feed;
    conn_seams_g.slim_output = stand_in_feed;
    core_pkt_services_g.log = print_log;
    int rc = gf_common_init();
    if (rc == 0)
        rc = qva_set_filter_config(&core_dom_sdh_object.config, image.data(), bytes.size(), QVA_COPY_KERNEL, 0);
    if (rc == 0) {
        drule r{};
        r.timeout = unsigned(seconds);
        r.protocol = 6;
        r.ifmask = 0xFFFFFFFF;
        r.sport_hi = 0xFFFF;
        r.dport_lo = r.dport_hi = drule_port;
        r.vport = 1;
        r.flags = DRULE_INCOMING;
        rc = drule_add_dom(&core_dom_sdh_object, &r);
    }
    if (rc == 0)
        rc = qva_neti_init();
    if (rc == 0) {
        std::printf("filtering\n");
        std::fflush(stdout);
        timespec ts{seconds, 0};
        sigtimedwait(&set, nullptr, &ts);
        qva_neti_exit();
    } else {
        std::fprintf(stderr, "conn_probe: module start rc=%d\n", rc);
    }
    gf_common_exit();
    qvahost::NfqueueStop();
    return rc == 0 ? 0 : 1;
}

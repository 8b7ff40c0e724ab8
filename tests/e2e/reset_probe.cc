// Helper of reset.sh.
//
//   reset_probe filter IMAGE SECONDS
//     Runs the module over the nfqueue hooks of this namespace with the compiled configuration
//     IMAGE, until SIGTERM or SECONDS pass. Every inbound TCP segment the module drops is parsed
//     again by the packet path and answered with a reset that the module builds and injects
//     (gf_pkt_send_tcp_ctl); each answer prints "reset rc=N".
//
//   reset_probe inject FLAGS IFNAME FRAME_HEX
//     Hands the frame to the module behind /dev/qva (QVA_DEVDIR) by ioctl 50 for the interface
//     IFNAME (looked up by ioctl 4) and prints "rc=N out=V" (V -2: no verdict written).
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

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
#include "driver/core/core_common.h"
#include "driver/core/core_dom.h"
#include "driver/core/core_inject.h"
#include "driver/core/core_neti.h"
#include "driver/host/hooks_nfqueue.h"
#include "qvadev/qvadev.h"

namespace {

int (*g_register)(int, int (*)(gf_hook_data*));
int (*g_module_hook[2])(gf_hook_data*);

// A reset for a dropped segment, as a TCP stack answers one that reached no connection: with the
// acknowledgement it carried as sequence, or acknowledging what it occupied.
void send_reset(gf_pkt*, core_pkt* cp)
{
    if (cp->__parsed.trans_hdr_type != 6 || cp->__parsed.trans_hdr_len < 20)
        return;
    const uint8_t* t = cp->__cache.trans.ip_transport;
    uint8_t fl = t[13];
    if (fl & 0x04)
        return; // never a reset for a reset
    uint32_t seq = 0, ack = 0;
    uint8_t out = 0x04;
    if (fl & 0x10) {
        seq = qv::load_be32(t + 8);
    } else {
        ack = qv::load_be32(t + 4) + cp->__parsed.payload_len + ((fl & 0x02) ? 1 : 0) + (fl & 0x01);
        out = 0x14;
    }
    int rc = gf_pkt_send_tcp_ctl(cp, nullptr, seq, ack, 0, out, nullptr, 0, 1);
    std::printf("reset rc=%d\n", rc);
    std::fflush(stdout);
}

int hook_in(gf_hook_data* hd)
{
    int rc = g_module_hook[0](hd);
    if (rc == -1) {
        // The dropped frame through the packet path once more, without the stages, to reach its parse.
        gf_dev* dev = gf_dev_find_or_add(hd->in_phy);
        if (dev) {
            sol_pkt sp;
            sol_pkt_init(&sp, hd->mp, hd->net_hdr);
            sp.pkt.ops.late_init = send_reset;
            core_pkt_hook(&sp.pkt, dev, 0, 0);
        }
    }
    return rc;
}

int hook_out(gf_hook_data* hd)
{
    return g_module_hook[1](hd);
}

int wrap_register(int direction, int (*fn)(gf_hook_data*))
{
    g_module_hook[direction ? 1 : 0] = fn;
    return g_register(direction, direction ? hook_out : hook_in);
}

int run_filter(const char* image_path, int seconds)
{
    std::ifstream f(image_path, std::ios::binary);
    std::vector<char> bytes((std::istreambuf_iterator<char>(f)), {});
    if (bytes.empty()) {
        std::fprintf(stderr, "reset_probe: cannot read %s\n", image_path);
        return 2;
    }
    std::vector<uint64_t> image((bytes.size() + 7) / 8);
    std::memcpy(image.data(), bytes.data(), bytes.size());

    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGTERM);
    sigaddset(&set, SIGINT);
    pthread_sigmask(SIG_BLOCK, &set, nullptr);

    qvahost::NfqueueOptions o;
    o.queues = 1;
    std::string err;
    if (!qvahost::NfqueueStart(o, &err)) {
        std::fprintf(stderr, "reset_probe: %s\n", err.c_str());
        return 1;
    }
    g_register = gf_neti_stack_g.hook_register;
    gf_neti_stack_g.hook_register = wrap_register;
    int rc = gf_common_init();
    if (rc == 0)
        rc = qva_set_filter_config(&core_dom_sdh_object.config, image.data(), bytes.size(), QVA_COPY_KERNEL, 0);
    if (rc == 0)
        rc = qva_neti_init();
    if (rc == 0) {
        std::printf("filtering\n");
        std::fflush(stdout);
        timespec ts{seconds, 0};
        sigtimedwait(&set, nullptr, &ts);
        qva_neti_exit();
    } else {
        std::fprintf(stderr, "reset_probe: module start rc=%d\n", rc);
    }
    gf_common_exit();
    qvahost::NfqueueStop();
    return rc == 0 ? 0 : 1;
}

int run_inject(uint32_t flags, const char* ifname, const std::string& hex)
{
    std::vector<uint8_t> frame;
    for (size_t i = 0; i + 1 < hex.size(); i += 2)
        frame.push_back(uint8_t(std::stoul(hex.substr(i, 2), nullptr, 16)));
    int fd = qvadev_open("/dev/qva", O_RDWR);
    if (fd < 0) {
        std::perror("reset_probe: /dev/qva");
        return 1;
    }
    std::vector<uint8_t> table(4 + 148 * 32);
    qva_ioctl_block_s b{};
    b.out = reinterpret_cast<uintptr_t>(table.data());
    b.out_len = uint32_t(table.size());
    int rc = qvadev_ioctl(fd, QVA_IOCTL_GET_INTERFACES, &b);
    uint32_t dev = 0;
    uint16_t n = 0;
    std::memcpy(&n, table.data(), 2);
    for (uint32_t i = 0; rc == 0 && i < n && 4 + 148 * (i + 1) <= table.size(); i++) {
        gf_dev_info e;
        std::memcpy(&e, table.data() + 4 + 148 * i, sizeof e);
        if (std::strncmp(e.name, ifname, sizeof e.name) == 0)
            dev = e.id;
    }
    if (!dev) {
        std::fprintf(stderr, "reset_probe: no interface %s (rc=%d)\n", ifname, rc);
        qvadev_close(fd);
        return 1;
    }
    std::vector<uint8_t> in(12 + frame.size());
    qv::store_be32(in.data(), flags);
    qv::store_be32(in.data() + 4, dev);
    qv::store_be32(in.data() + 8, uint32_t(frame.size()));
    std::memcpy(in.data() + 12, frame.data(), frame.size());
    uint8_t out[4] = {0xEE, 0xEE, 0xEE, 0xEE};
    b = {};
    b.in = reinterpret_cast<uintptr_t>(in.data());
    b.in_len = uint32_t(in.size());
    b.out = reinterpret_cast<uintptr_t>(out);
    b.out_len = 4;
    rc = qvadev_ioctl(fd, QVA_IOCTL_INJECT, &b);
    uint32_t v = qv::load_be32(out);
    std::printf("rc=%d out=%d\n", rc, v == 0xEEEEEEEEu ? -2 : int32_t(v));
    qvadev_close(fd);
    return 0;
}

} // namespace

int main(int argc, char** argv)
{
    if (argc == 4 && std::strcmp(argv[1], "filter") == 0)
        return run_filter(argv[2], std::atoi(argv[3]));
    if (argc == 5 && std::strcmp(argv[1], "inject") == 0)
        return run_inject(uint32_t(std::strtoul(argv[2], nullptr, 0)), argv[3], argv[4]);
    std::fprintf(stderr, "usage: reset_probe filter IMAGE SECONDS | inject FLAGS IFNAME FRAME_HEX\n");
    return 2;
}

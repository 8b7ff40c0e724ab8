// Prints the module's interface table (ioctl 4) as one line per entry: "id name mac mtu".
#include <fcntl.h>

#include <cstdio>
#include <cstring>

#include "common/qva_ioctl.h"
#include "driver/core/core_pkt.h"
#include "qvadev/qvadev.h"

int main()
{
    int fd = qvadev_open("/dev/qva", O_RDWR);
    if (fd < 0) {
        std::perror("qva_ifaces: open");
        return 1;
    }
    static uint8_t out[4 + GF_DEV_ENTRY_SIZE * GF_DEV_MAX];
    qva_ioctl_block_s b{0, reinterpret_cast<uint64_t>(out), 0, sizeof out};
    int rc = qvadev_ioctl(fd, QVA_IOCTL_GET_INTERFACES, &b);
    qvadev_close(fd);
    if (rc != 0) {
        std::fprintf(stderr, "qva_ifaces: ioctl: %d\n", rc);
        return 1;
    }
    uint16_t n;
    std::memcpy(&n, out, 2);
    for (unsigned i = 0; i < n; i++) {
        gf_dev_info e;
        std::memcpy(&e, out + 4 + GF_DEV_ENTRY_SIZE * i, sizeof e);
        std::printf("%u %s ", e.id, e.name);
        for (unsigned k = 0; k < e.mac_len; k++)
            std::printf("%s%02x", k ? ":" : "", e.mac[k]);
        std::printf(" %u\n", e.mtu);
    }
    return 0;
}

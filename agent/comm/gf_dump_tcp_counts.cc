// Dump of the module's connection counts record.
#include "agent/comm/gf_dump.h"
#include "common/byteorder.h"

extern "C" {

struct gf_dump_s* gf_dump_conn_counts(struct gf_dump_s* p, const void* counts)
{
    static const char* const states[] = {
        " State: Unknown \r\n Count: %d\n",     " State: Closed \r\n Count: %d\n",
        " State: Listen \r\n Count: %d\n",      " State: Syn Sent \r\n Count: %d\n",
        " State: Syn Rcvd \r\n Count: %d\n",    " State: Established \r\n Count: %d\n",
        " State: Fin Wait 1 \r\n Count: %d\n",  " State: Fin Wait 2 \r\n Count: %d\n",
        " State: Close Wait \r\n Count: %d\n",  " State: Closing \r\n Count: %d\n",
        " State: Last Ack \r\n Count: %d\n",    " State: Time Wait \r\n Count: %d\n",
        " State: Expired \r\n Count: %d\n",
    };
    const uint8_t* c = static_cast<const uint8_t*>(counts);
    uint32_t kind = qv::load_be32(c), n = qv::load_be32(c + 4);
    if (kind > 6)
        return p;
    for (uint32_t i = 0; i < n; i++) {
        uint32_t key = qv::load_be32(c + 8 + 8 * size_t(i)), count = qv::load_be32(c + 12 + 8 * size_t(i));
        int k0 = int(key & 0xFF), k1 = int(key >> 8 & 0xFF), k2 = int(key >> 16 & 0xFF), k3 = int(key >> 24);
        switch (kind) {
        case 0: p->print(p, " Local IP: %d . %d . %d . %d \r\n Count: %d\n", k0, k1, k2, k3, int(count)); break;
        case 2: p->print(p, " Remote IP: %d . %d . %d . %d \r\n Count: %d\n", k0, k1, k2, k3, int(count)); break;
        case 1: p->print(p, " Local Port: %d \r\n Count: %d\n", int(key), int(count)); break;
        case 3: p->print(p, " Remote Port: %d \r\n Count: %d\n", int(key), int(count)); break;
        case 4:
            p->print(p, " Direction: %s \r\n Count: %d\n", key == 0 ? "Unknown" : key == 1 ? "Outgoing" : "Incoming",
                     int(count));
            break;
        default:
            if (key < sizeof states / sizeof *states)
                p->print(p, states[key], int(count));
            break;
        }
    }
    return p;
}

} // extern "C"

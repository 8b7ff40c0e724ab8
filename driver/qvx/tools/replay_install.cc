// The install half of qvx_replay, apart from libpcap's headers (the connection table's hostent
// record shares its name with the C library's).
#include "driver/core/core_dom.h"
#include "driver/qvx/tools/replay_install.h"

const qvx_config_header* replay_install(const void* image, size_t len, int* rc)
{
    core_config_slot& slot = core_dom_sdh_object.config;
    *rc = qva_set_filter_config(&slot, image, len, 0, 0);
    return *rc ? nullptr : qva_get_filter_config(&slot);
}

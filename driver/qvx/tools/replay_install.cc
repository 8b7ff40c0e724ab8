// The install half of qvx_replay, apart from libpcap's headers (the connection table's hostent
// record shares its name with the C library's).
#include "driver/core/core_dom.h"
#include "driver/qvx/tools/replay_install.h"

namespace {
core_config_hold g_hold{};
}

const qvx_config_header* replay_install(const void* image, size_t len, int* rc)
{
    core_config_slot& slot = core_dom_sdh_object.config;
    *rc = qva_set_filter_config(&slot, image, len, 0, 0);
    if (*rc)
        return nullptr;
    // Held for the whole run, as a packet holds it: the scan prefilters built beside it stay.
    core_config_take(&slot, &g_hold);
    return g_hold.cfg;
}

const qvx_accel_set* replay_scan() { return g_hold.data ? static_cast<const qvx_accel_set*>(g_hold.data->scan) : nullptr; }

const core_config_data* replay_config_data() { return g_hold.data; }

void replay_release()
{
    if (g_hold.slot)
        core_config_drop(&g_hold);
    g_hold = {};
}

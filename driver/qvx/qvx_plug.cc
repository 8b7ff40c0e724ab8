// The plug table: written once while the module loads, read without a lock by the packet path.
#include "driver/qvx/qvx.h"

namespace {

qvx_plug_fn g_plugs[QVX_NPLUGS];

} // namespace

int qvx_plug_reg(int plug, qvx_plug_fn fn)
{
    if (plug >= 0 && plug < QVX_NPLUGS)
        g_plugs[plug] = fn;
    return plug;
}

int qvx_plug_call(int plug, constate* cs, core_pkt* cp, const uint8_t* token, uint32_t len)
{
    if (plug >= 0 && plug < QVX_NPLUGS && g_plugs[plug])
        g_plugs[plug](cs, cp, token, len);
    return plug;
}

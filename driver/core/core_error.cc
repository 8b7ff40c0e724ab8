#include "driver/core/core_error.h"

#include "driver/platform/gf_errors.h"

namespace {

// Row i is the text of code -(10000 + i).
const char* const kTexts[] = {
    "unknown error",
    "failed allocation",
    "insufficient buffer space",
    "invalid argument",
    "unknown operation",
    "numerical overflow",
    "system busy",
    "already running",
    "interrupted",
    "time out",
    "user memory access fault",
    "data is noncontiguous",
    "data request truncated",
    "resource not available",
    "invalid IP header",
    "invalid TCP header",
    "headers don't add up",
    "no configuration",
    "init failed",
    "log queue full",
    "conn reset",
    "no more entries",
    "out of range",
    "ssl request pending",
    "invalid revision",
    "not Ethernet",
    "invalid Eth header",
    "unsupported protocol",
    "iterator finished",
    "failed domain initialization",
    "no domain",
    "no device",
    "gf_pkt failed self test",
    "core_pkt failed self test",
    "self-test packet drop",
    "unexpected result length",
    "overlapping IP fragment",
    "invalid tunnel encapsulation",
    "too many nested tunnels",
    "???",
};
static_assert(sizeof(kTexts) / sizeof(kTexts[0]) == GF_ERR_UNKNOWN - GF_ERR_LAST + 1);

} // namespace

const char* gf_error_string(int code)
{
    if (code > GF_ERR_UNKNOWN || code < GF_ERR_LAST)
        return kTexts[0];
    return kTexts[GF_ERR_UNKNOWN - code];
}

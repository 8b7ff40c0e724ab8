// Why the filter refused a configuration install, in words, for the tools and the agent that report
// it. Null for a result whose cause is the image itself (a damaged or foreign file).
#pragma once

#include <cerrno>

inline const char* qva_install_refusal_cause(int rc)
{
    switch (rc) {
    case E2BIG:
        return "the configuration is larger than the device can carry";
    case -10001:
        return "the filter has no memory for a configuration of this size";
    case -10006:
        return "the filter installed a configuration less than a second ago; try again";
    case -10017:
        return "the filter is not running in this domain";
    case ENXIO:
    case ENOENT:
    case ECONNREFUSED:
        return "the filter is not loaded";
    case EIO:
        return "the connection to the filter's device broke during the install";
    default:
        return nullptr;
    }
}

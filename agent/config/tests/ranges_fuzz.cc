// Fuzz target: the address-list, port-list and schedule parsers of the filter writers. The first byte
// chooses the parser, the rest is its text.
#include <cstddef>
#include <cstdint>
#include <string>

#include "agent/config/DriverInterface.h"
#include "qvacore/Log.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static QvaCore::CLogCapture* quiet = [] {
        static std::string sink;
        return new QvaCore::CLogCapture(sink, 0, false, false);
    }();
    (void)quiet;
    if (size == 0)
        return 0;
    std::string text(reinterpret_cast<const char*>(data) + 1, size - 1);
    switch (data[0] % 3) {
    case 0: {
        GFAgent::IpSpaceList list;
        GFAgent::CDriverInterface::ParseIpRange(text, "fuzz", "IP list", &list);
        for (const auto& entry : list)
            if (entry.isRange && entry.first > entry.second)
                __builtin_trap();  // range ends are always in order
        break;
    }
    case 1: {
        std::vector<GFAgent::PortRange> ports;
        if (GFAgent::CDriverInterface::ParsePortRange(text, &ports))
            for (const auto& [low, high] : ports)
                if (low < 0 || high > 65535 || low > high)
                    __builtin_trap();
        break;
    }
    default: {
        GFRpc::CSchedule schedule;
        schedule.hoursOfWeek = text;
        bool alwaysOn = false;
        GFAgent::CDriverInterface::ValidateSchedule(schedule, &alwaysOn);
        break;
    }
    }
    return 0;
}

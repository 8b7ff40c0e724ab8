// Fuzz target: lines of the older event logs through their conversion into the current layout.
#include <cstddef>
#include <cstdint>
#include <string>

#include "agent/events/LogMpnpThread.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    std::string line(reinterpret_cast<const char*>(data), size);
    std::string text;
    uint32_t count = 0;
    int64_t last = 0, first = 0;
    for (bool firewall : {true, false})
        GFAgent::CLogMpnpThread::ConvertLegacyLine(line, firewall, text, count, last, first);
    return 0;
}

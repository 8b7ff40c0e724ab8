// Fuzz target: the dpkg status reader over any text.
#include <cstddef>
#include <cstdint>
#include <string>

#include "agent/core/InstalledSoftware.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    std::string text(reinterpret_cast<const char*>(data), size);
    for (const auto& p : GFAgent::ParseDpkgStatus(text))
        if (p.package.empty())
            __builtin_trap();
    return 0;
}

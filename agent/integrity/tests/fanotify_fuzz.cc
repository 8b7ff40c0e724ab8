// The parser of fanotify's variable-length event records over arbitrary bytes: it must never read
// outside the buffer, and every event it reports lies inside it.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "agent/integrity/FanotifyEvents.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    // A copy of exactly the input's length, so that any read beyond it is caught.
    std::vector<uint8_t> buffer(data, data + size);
    size_t names = 0;
    GFAgent::ParseFanotifyEvents(buffer.data(), buffer.size(), [&](const GFAgent::SFanotifyEvent& e) {
        names += e.entry.name.size() + e.oldName.name.size() + e.newName.name.size();
        if (e.entry.handleBytes.size() > size || names > size)
            std::abort();
    });
    return 0;
}

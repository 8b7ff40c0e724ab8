// Fuzz target over the XML record parser: any input either fails cleanly or gives a record whose
// printed form parses back to the same text.
#include "gfrpc/messages.h"

#include <cstdint>
#include <cstdlib>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    std::string_view in(reinterpret_cast<const char*>(data), size);
    auto rec = GFRpc::RecordTypes().Parse(in);
    if (!rec)
        return 0;
    std::string once = rec->ToXML();
    auto again = GFRpc::RecordTypes().Parse(once);
    if (!again || again->ToXML() != once)
        std::abort();
    return 0;
}

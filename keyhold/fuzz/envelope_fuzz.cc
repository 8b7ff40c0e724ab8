// Opens arbitrary bytes as an envelope. Nothing may read outside them, whatever they claim.
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "keyhold/fuzz/fixed_machine.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static const bool machine_set = (keyhold::set_test_slots(keyhold_fuzz::fixed_machine_slots()), true);
    (void)machine_set;
    if (size > 1 << 20)
        return 0;
    auto* envelope = static_cast<uint8_t*>(std::malloc(size ? size : 1));
    if (size)
        std::memcpy(envelope, data, size);
    unsigned length = unsigned(size);
    int mismatch = 0;
    void* plain = GF_N_Choose_K_Decrypt(envelope, &length, &mismatch);
    std::free(plain);
    std::free(envelope);
    return 0;
}

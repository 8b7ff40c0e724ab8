// The stand-in machine the envelope fuzz target opens envelopes on; its corpus was sealed on it
// (keyhold_probe seal-fuzz-machine).
#pragma once

#include "keyhold/internal.h"

namespace keyhold_fuzz {

inline const unsigned char* fixed_machine_slots()
{
    static unsigned char slots[GF_SLOT_COUNT * GF_SLOT_BYTES] = {};
    for (int i = 0; i < 11 * GF_SLOT_BYTES; ++i)
        slots[i] = static_cast<unsigned char>(i * 11 + 1);
    return slots;
}

}  // namespace keyhold_fuzz

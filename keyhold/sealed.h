// C++ convenience over the envelope of libkeyhold: seal a small secret to this machine and open it
// again. One pair for every program that keeps a sealed secret (the agent's database key and key
// pass phrase, qva_control, the test tools).
#pragma once

#include <cstdint>
#include <vector>

namespace Keyhold {

// Opens an envelope made on this machine. `traitsChanged` (optional) is set when it opened although
// some machine traits no longer match, so that the caller can seal the secret again. False when the
// envelope does not open here; `plain` is then left empty.
bool OpenSealed(const std::vector<uint8_t>& sealed, std::vector<uint8_t>& plain, bool* traitsChanged);
// The same without the flag: the form a pass-phrase opener takes.
inline bool Open(const std::vector<uint8_t>& sealed, std::vector<uint8_t>& plain)
{
    return OpenSealed(sealed, plain, nullptr);
}

// Seals a secret to this machine; false when the key library cannot.
bool Seal(const std::vector<uint8_t>& plain, std::vector<uint8_t>& sealed);

}  // namespace Keyhold

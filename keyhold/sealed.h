// C++ convenience over the envelope of libkeyhold: seal a small secret to this machine and open it
// again. One pair for every program that keeps a sealed secret (the agent's database key and key
// pass phrase, qva_control, the test tools).
#pragma once

#include <cstdint>
#include <string>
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

// A short tag of each machine trait a sealed secret depends on (two bytes a trait, in slot order),
// kept beside a sealed secret so that a start where it no longer opens can say which traits moved.
// Two bytes tell a moved trait from a kept one (one in 65,536 moved traits goes unseen) while giving
// away next to nothing of the trait itself.
std::vector<uint8_t> TraitTags();
// The names of the traits whose tags differ between `sealedWith` and `now` ("memory size", "hardware
// address of the 1st interface", ...); empty when the tags are not comparable.
std::vector<std::string> MovedTraits(const std::vector<uint8_t>& sealedWith, const std::vector<uint8_t>& now);

}  // namespace Keyhold

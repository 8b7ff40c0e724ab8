// The wire hook back-end: an AF_PACKET bridge between an outside and a protected (inside)
// interface. Frames from outside meet the inbound hook, frames from inside the outbound hook, both
// on the outside interface's row; passed frames are sent on unchanged, byte for byte.
#pragma once

#include <string>

namespace qvahost {

bool WireStart(const std::string& outside, const std::string& inside, std::string* err);
void WireStop();

} // namespace qvahost

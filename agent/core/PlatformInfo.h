#pragma once
// What the host is, as the manager is told.

#include <string>

namespace GFAgent {

// "%s;%d;%d;%d;%s;%s": release word (first word of the platform file, else the system name), the three
// kernel release numbers, the release text after "-", the architecture.
std::string GetPlatformString();
std::string GetPlatformArch();
// The platform file whose first word names the release; set by the application.
void SetPlatformFile(const std::string& path);

}  // namespace GFAgent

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
// The local offset from UTC in seconds now (positive east of Greenwich), daylight saving included.
long GetLocalUTCOffset();
// This platform has no BIOS UUID to offer: logs a warning and answers false.
bool GetBiosUuid(std::string& uuid);
// Platform credentials are not available here: code 501, "Not Implemented", true; the credentials
// stay untouched.
template <class Credentials>
bool GetPlatformCredentials(Credentials&, int& code, std::string& message)
{
    code = 501;
    message = "Not Implemented";
    return true;
}

}  // namespace GFAgent

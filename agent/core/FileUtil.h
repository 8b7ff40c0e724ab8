#pragma once
// File helpers of the agent.

#include <string>

namespace GFAgent {

// Creates a directory and its missing parents with mode 0700; true when it exists afterwards.
bool MakeSecureDirectory(const std::string& path);
bool FileExists(const std::string& path);

}  // namespace GFAgent


#pragma once
// File helpers of the agent.

#include <string>

namespace GFAgent {

// Restricts a file or directory to the agent's own user (0600 for files, 0700 for directories).
bool SecureFileOrDirectory(const std::string& path);
// Creates a directory and its missing parents with mode 0700; true when it exists afterwards.
bool MakeSecureDirectory(const std::string& path);
bool FileExists(const std::string& path);

}  // namespace GFAgent

namespace GFAgent {

// Copies the tree under source into target (created when missing); existing files are replaced only
// with overwrite. False when the source is missing or anything could not be copied.
bool CopyDirectory(const std::string& target, const std::string& source, bool overwrite);

}  // namespace GFAgent

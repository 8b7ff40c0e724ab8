// Host data about the process environment and the file system, answered to the manager's queries.
// Each function fills `result` and answers true, or sets the result's status (an errno value) and
// text and answers false. Paths must be absolute.
#pragma once

#include <cstddef>
#include <string>

#include "qvacore/records.h"

namespace QvaCore {

// The process's environment: one record per variable, type "environmentVariable", key the name,
// attribute "value". A non-empty `name` selects that variable alone (false when it is not set).
bool GetHmdEnvironment(const std::string& name, CHostMetaDataQueryResult& result);

// One record of type "fileInfo", key the path, of the entry itself (a symbolic link is not followed):
// type ("file", "directory", "symlink", "fifo", "socket", "charDevice", "blockDevice"), size, mode
// (permission bits in octal, "%04o"), userId, user, groupId, group, modified and changed (seconds
// since 1970), inode, links, and target for a symbolic link.
bool GetHmdFileInfo(const std::string& path, CHostMetaDataQueryResult& result);

// The first bytes of a regular file: one record of type "fileContents", key the path, attributes
// size (the whole file's), encoding "base64", contents and truncated ("true"/"false"). `limit` is a
// decimal byte count; empty, 0 or more than kMaxFileContents gives kMaxFileContents. Devices, FIFOs
// and directories are refused (EINVAL): reading them could block or never end.
constexpr size_t kMaxFileContents = 1024 * 1024;
bool GetHmdFileContents(const std::string& path, const std::string& limit, CHostMetaDataQueryResult& result);

// The entries of a directory ("." and ".." left out) in name order, each as GetHmdFileInfo gives it;
// `pattern` (fnmatch, empty for all) filters by name. At most kMaxDirectoryEntries records; when
// more match, the result's text says "Results truncated".
constexpr size_t kMaxDirectoryEntries = 10000;
bool GetHmdDirectoryListing(const std::string& path, const std::string& pattern, CHostMetaDataQueryResult& result);

} // namespace QvaCore

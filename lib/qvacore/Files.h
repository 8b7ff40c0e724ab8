// File helpers: owner-only permissions, directory copy and removal, atomic replacement, read-only maps.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace QvaCore {

// Restricts a file or directory to the process's own user: ownership to the effective user and group
// (possible when root or already the owner), directories 0700, other files 0600 (0700 when the file was
// executable by anyone). Symbolic links are never followed: a link is refused. With recursive, a
// directory's whole tree is treated the same way. True when every path could be restricted.
bool SecureFileOrDirectory(const std::string& path, bool recursive = false);

// Copies the directory tree source into target (created when missing), keeping permission bits and
// symbolic links. An existing file is replaced only with overwrite; each file is written beside its
// place and renamed over it, so a running program's mapped library is never changed under it.
// True when everything was copied; otherwise the rest is still tried and errno holds the first error.
bool CopyDirectory(const std::string& target, const std::string& source, bool overwrite);

// Copies the regular file source to target (written beside it, under SideName(target, ".qvcopy"), and
// renamed over it), keeping its
// permission bits. False, with errno set to the first error, on failure.
bool CopyFile(const std::string& target, const std::string& source);

// The name of a file kept beside path while path is written or replaced: path with suffix appended
// when that name, with `room` bytes more, still fits the file system's limit on one name (NAME_MAX);
// otherwise path's last name is cut short and ends in "~" and 16 hex digits of a hash of the whole
// name before the suffix, exactly NAME_MAX - room bytes long. The same path always gives the same name.
std::string SideName(const std::string& path, std::string_view suffix, size_t room = 0);

// Removes a file or a directory with everything below it, without following symbolic links.
// True when the path is gone (also when it never existed).
bool RemoveDirectory(const std::string& path);

// Writes data to "<path>.tmp" (created anew with mode, less the process umask), syncs it and renames
// it over path: readers see the old or the new file, never a part. False (and no ".tmp" left) on error.
bool WriteFileAtomic(const std::string& path, std::string_view data, mode_t mode = 0600);

// Syncs the directory that holds path, so that a rename or an unlink in it outlives a power cut.
// False, with errno set, on error.
bool SyncParentDirectory(const std::string& path);

// Reads a whole regular file. False, with errno set, when it cannot be read.
bool ReadFileToString(const std::string& path, std::string* data);

// A whole file mapped read-only.
class CMappedFile {
 public:
  CMappedFile() = default;
  explicit CMappedFile(const std::string& path) { Open(path); }
  CMappedFile(const CMappedFile&) = delete;
  CMappedFile& operator=(const CMappedFile&) = delete;
  ~CMappedFile() { Close(); }

  // Maps the file (a regular file; an empty one gives Size 0 and Data nullptr). False on error, with
  // errno set.
  bool Open(const std::string& path);
  void Close();
  bool IsOpen() const { return m_open; }
  const uint8_t* Data() const { return static_cast<const uint8_t*>(m_data); }
  size_t Size() const { return m_size; }

 private:
  void* m_data = nullptr;
  size_t m_size = 0;
  bool m_open = false;
};

}  // namespace QvaCore

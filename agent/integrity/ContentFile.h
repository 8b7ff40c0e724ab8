#pragma once
// Opening a file whose name a user may control (a watched folder the user can write) for reading its
// content as root: never through a link the user placed where links are not followed, never a FIFO,
// a device or a socket.

#include <sys/stat.h>

#include <string>

namespace GFAgent {

struct SOpenedContent {
    int fd = -1;              // open for reading (non-blocking), or -1
    bool notRegular = false;  // the name holds something else than a regular file (or a refused link)
    int error = 0;            // errno of a failure to open
    struct stat st {};        // of what was opened (or found)
};

// The path is first taken through a handle that opens nothing (O_PATH), and opened for reading only
// when that handle shows a regular file: a device's driver or a FIFO's writer never sees an open.
// Unless followLinks, a link at the last part of the path is refused; and where `beneath` is a folder
// above the path (a set's base, which root configured), no link below that folder is followed either.
SOpenedContent OpenRegularFile(const std::string& path, bool followLinks, const std::string& beneath = {});

// A folder opened for listing (O_DIRECTORY): as OpenRegularFile takes a file, except that a folder
// that is `beneath` itself, or not below it, is opened through whatever links lead there (root named
// it). A descriptor, or -1 with errno (ELOOP, EXDEV: a link where none is followed).
int OpenDirectory(const std::string& path, bool followLinks, const std::string& beneath = {});

// Whether the path leads through a symbolic link (or out by "..") below the folder `beneath` above it:
// such a name is no entity of a set that follows no links, whatever the link leads to.
bool LinkOnTheWay(const std::string& path, const std::string& beneath);

}  // namespace GFAgent

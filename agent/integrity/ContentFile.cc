#include "agent/integrity/ContentFile.h"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

namespace GFAgent {

namespace {

// The path below `beneath` when it lies below it, else null.
const char* Below(const std::string& path, const std::string& beneath)
{
    if (beneath.empty() || path.size() <= beneath.size() || path.compare(0, beneath.size(), beneath) != 0)
        return nullptr;
    if (beneath.back() == '/')
        return path.c_str() + beneath.size();
    return path[beneath.size()] == '/' ? path.c_str() + beneath.size() + 1 : nullptr;
}

int OpenPath(const std::string& path, bool followLinks, const std::string& beneath, int access = O_PATH)
{
    const int flags = access | O_CLOEXEC | (followLinks ? 0 : O_NOFOLLOW);
    if (!followLinks) {
        if (const char* rest = Below(path, beneath); rest && *rest) {
            const int dir = open(beneath.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
            if (dir >= 0) {
                open_how how{};
                how.flags = static_cast<uint64_t>(flags);
                how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS;
                const int fd = static_cast<int>(syscall(SYS_openat2, dir, rest, &how, sizeof how));
                const int error = errno;
                close(dir);
                if (fd >= 0 || (error != ENOSYS && error != EPERM)) {
                    errno = error;
                    return fd;
                }
            }
        }
    }
    return open(path.c_str(), flags);
}

}  // namespace

bool LinkOnTheWay(const std::string& path, const std::string& beneath)
{
    const char* rest = Below(path, beneath);
    if (!rest || !*rest)
        return false;
    const int dir = open(beneath.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (dir < 0)
        return false;
    open_how how{};
    how.flags = O_PATH | O_NOFOLLOW | O_CLOEXEC;
    how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS;
    const int fd = static_cast<int>(syscall(SYS_openat2, dir, rest, &how, sizeof how));
    const int error = errno;
    close(dir);
    if (fd >= 0)
        close(fd);
    return fd < 0 && (error == ELOOP || error == EXDEV);
}

int OpenDirectory(const std::string& path, bool followLinks, const std::string& beneath)
{
    // the base itself (or a folder not below it) is opened as root configured it
    const char* rest = followLinks ? nullptr : Below(path, beneath);
    return OpenPath(path, !rest || !*rest, beneath, O_RDONLY | O_DIRECTORY);
}

SOpenedContent OpenRegularFile(const std::string& path, bool followLinks, const std::string& beneath)
{
    SOpenedContent out;
    const int handle = OpenPath(path, followLinks, beneath);
    if (handle < 0) {
        out.error = errno;
        // a link where none is followed, a way out of the folder: not a file to read
        out.notRegular = out.error == ELOOP || out.error == EXDEV;
        return out;
    }
    if (fstat(handle, &out.st) != 0 || !S_ISREG(out.st.st_mode)) {
        out.notRegular = true;
        close(handle);
        return out;
    }
    char self[64];
    snprintf(self, sizeof self, "/proc/self/fd/%d", handle);
    out.fd = open(self, O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (out.fd < 0 && errno == ENOENT) {
        // no /proc: the name again, taken only when it still leads to the file looked at
        struct stat now {};
        out.fd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC | (followLinks ? 0 : O_NOFOLLOW));
        if (out.fd >= 0 && (fstat(out.fd, &now) != 0 || now.st_dev != out.st.st_dev || now.st_ino != out.st.st_ino)) {
            close(out.fd);
            out.fd = -1;
            out.notRegular = true;
        }
    }
    out.error = out.fd < 0 ? errno : 0;
    close(handle);
    return out;
}

}  // namespace GFAgent

#include "qvacore/hostmetadata.h"

#include <dirent.h>
#include <fcntl.h>
#include <fnmatch.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <vector>

#include "qvacore/Util.h"
#include "qvacore/http.h"

extern char** environ;

namespace QvaCore {

namespace {

bool Fail(CHostMetaDataQueryResult& result, int error)
{
    result.status = error;
    result.statusText = strerror(error);
    return false;
}

const char* TypeName(mode_t mode)
{
    if (S_ISREG(mode))
        return "file";
    if (S_ISDIR(mode))
        return "directory";
    if (S_ISLNK(mode))
        return "symlink";
    if (S_ISFIFO(mode))
        return "fifo";
    if (S_ISSOCK(mode))
        return "socket";
    if (S_ISCHR(mode))
        return "charDevice";
    if (S_ISBLK(mode))
        return "blockDevice";
    return "unknown";
}

// The record of one entry; errno set and null when it cannot be read.
std::unique_ptr<CHostMetaData> FileRecord(const std::string& path)
{
    struct stat st;
    if (lstat(path.c_str(), &st) != 0)
        return nullptr;
    auto rec = std::make_unique<CHostMetaData>();
    rec->type = "fileInfo";
    rec->key = path;
    char mode[16];
    snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(st.st_mode & 07777));
    rec->AppendAttribute("type", TypeName(st.st_mode));
    rec->AppendAttribute("size", std::to_string(static_cast<long long>(st.st_size)));
    rec->AppendAttribute("mode", mode);
    rec->AppendAttribute("userId", std::to_string(st.st_uid));
    rec->AppendAttribute("user", LookupUID(st.st_uid));
    rec->AppendAttribute("groupId", std::to_string(st.st_gid));
    rec->AppendAttribute("group", LookupGID(st.st_gid));
    rec->AppendAttribute("modified", std::to_string(static_cast<long long>(st.st_mtime)));
    rec->AppendAttribute("changed", std::to_string(static_cast<long long>(st.st_ctime)));
    rec->AppendAttribute("inode", std::to_string(static_cast<unsigned long long>(st.st_ino)));
    rec->AppendAttribute("links", std::to_string(static_cast<unsigned long long>(st.st_nlink)));
    if (S_ISLNK(st.st_mode)) {
        std::vector<char> target(4096);
        ssize_t n = readlink(path.c_str(), target.data(), target.size());
        if (n >= 0)
            rec->AppendAttribute("target", std::string(target.data(), static_cast<size_t>(n)));
    }
    return rec;
}

bool Absolute(const std::string& path) { return !path.empty() && path[0] == '/' && path.find('\0') == std::string::npos; }

} // namespace

bool GetHmdEnvironment(const std::string& name, CHostMetaDataQueryResult& result)
{
    std::vector<std::pair<std::string, std::string>> vars;
    for (char** e = environ; e && *e; ++e) {
        const char* eq = strchr(*e, '=');
        if (!eq)
            continue;
        std::string key(*e, static_cast<size_t>(eq - *e));
        if (name.empty() || key == name)
            vars.emplace_back(std::move(key), eq + 1);
    }
    if (!name.empty() && vars.empty())
        return Fail(result, ENOENT);
    std::sort(vars.begin(), vars.end());
    for (auto& [key, value] : vars) {
        auto rec = std::make_unique<CHostMetaData>();
        rec->type = "environmentVariable";
        rec->key = key;
        rec->AppendAttribute("value", value);
        result.Items().Add(std::move(rec));
    }
    return true;
}

bool GetHmdFileInfo(const std::string& path, CHostMetaDataQueryResult& result)
{
    if (!Absolute(path))
        return Fail(result, EINVAL);
    auto rec = FileRecord(path);
    if (!rec)
        return Fail(result, errno);
    result.Items().Add(std::move(rec));
    return true;
}

bool GetHmdFileContents(const std::string& path, const std::string& limit, CHostMetaDataQueryResult& result)
{
    if (!Absolute(path))
        return Fail(result, EINVAL);
    size_t wanted = kMaxFileContents;
    if (!limit.empty()) {
        if (limit.find_first_not_of("0123456789") != std::string::npos)
            return Fail(result, EINVAL);
        if (limit.size() < 9) {
            size_t n = std::stoul(limit);
            if (n > 0 && n < wanted)
                wanted = n;
        }
    }
    // Non-blocking, so that opening a FIFO without a writer does not wait; refused below anyway.
    int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0)
        return Fail(result, errno);
    struct stat st;
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        int error = S_ISREG(st.st_mode) ? errno : EINVAL;
        close(fd);
        return Fail(result, error);
    }
    std::string bytes(wanted, '\0');
    size_t got = 0;
    while (got < wanted) {
        ssize_t n = read(fd, bytes.data() + got, wanted - got);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0) {
            int error = errno;
            close(fd);
            return Fail(result, error);
        }
        if (n == 0)
            break;
        got += static_cast<size_t>(n);
    }
    // One byte more tells whether the file goes on (its size may have changed since fstat).
    char extra;
    bool truncated = got == wanted && read(fd, &extra, 1) == 1;
    close(fd);
    bytes.resize(got);
    auto rec = std::make_unique<CHostMetaData>();
    rec->type = "fileContents";
    rec->key = path;
    rec->AppendAttribute("size", std::to_string(static_cast<long long>(st.st_size)));
    rec->AppendAttribute("encoding", "base64");
    rec->AppendAttribute("contents", toBase64String(bytes));
    rec->AppendAttribute("truncated", truncated ? "true" : "false");
    result.Items().Add(std::move(rec));
    return true;
}

bool GetHmdDirectoryListing(const std::string& path, const std::string& pattern, CHostMetaDataQueryResult& result)
{
    if (!Absolute(path))
        return Fail(result, EINVAL);
    DIR* dir = opendir(path.c_str());
    if (!dir)
        return Fail(result, errno);
    std::vector<std::string> names;
    bool more = false;
    while (dirent* e = readdir(dir)) {
        std::string name = e->d_name;
        if (name == "." || name == "..")
            continue;
        if (!pattern.empty() && fnmatch(pattern.c_str(), name.c_str(), 0) != 0)
            continue;
        if (names.size() == kMaxDirectoryEntries) {
            more = true;
            break;
        }
        names.push_back(std::move(name));
    }
    closedir(dir);
    std::sort(names.begin(), names.end());
    std::string prefix = path.back() == '/' ? path : path + "/";
    for (const auto& name : names)
        if (auto rec = FileRecord(prefix + name)) // an entry removed meanwhile is left out
            result.Items().Add(std::move(rec));
    if (more)
        result.statusText = "Results truncated";
    return true;
}

} // namespace QvaCore

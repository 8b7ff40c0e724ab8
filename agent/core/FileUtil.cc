#include "agent/core/FileUtil.h"

#include <sys/stat.h>

#include <cerrno>

namespace GFAgent {

bool SecureFileOrDirectory(const std::string& path)
{
    struct stat st;
    if (stat(path.c_str(), &st) != 0)
        return false;
    return chmod(path.c_str(), S_ISDIR(st.st_mode) ? 0700 : 0600) == 0;
}

bool MakeSecureDirectory(const std::string& path)
{
    if (path.empty())
        return false;
    for (size_t at = path.find('/', 1);; at = path.find('/', at + 1)) {
        std::string part = path.substr(0, at);
        if (mkdir(part.c_str(), 0700) != 0 && errno != EEXIST)
            return false;
        if (at == std::string::npos)
            break;
    }
    struct stat st;
    return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool FileExists(const std::string& path)
{
    struct stat st;
    return stat(path.c_str(), &st) == 0;
}

}  // namespace GFAgent

#include <filesystem>

namespace GFAgent {

bool CopyDirectory(const std::string& target, const std::string& source, bool overwrite)
{
    namespace fs = std::filesystem;
    std::error_code error;
    if (!fs::is_directory(source, error))
        return false;
    auto options = fs::copy_options::recursive |
                   (overwrite ? fs::copy_options::overwrite_existing : fs::copy_options::skip_existing);
    fs::copy(source, target, options, error);
    return !error;
}

}  // namespace GFAgent

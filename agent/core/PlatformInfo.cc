#include "agent/core/PlatformInfo.h"

#include <sys/utsname.h>

#include <cstdio>
#include <ctime>
#include <fstream>
#include <mutex>

#include "qvacore/Log.h"

namespace GFAgent {

namespace {

std::mutex g_PlatformMutex;
std::string g_PlatformFile;

std::string ReleaseWord()
{
    std::string path;
    {
        std::lock_guard lock(g_PlatformMutex);
        path = g_PlatformFile;
    }
    std::ifstream in(path);
    std::string line;
    if (path.empty() || !in || !std::getline(in, line))
        return {};
    size_t begin = line.find_first_not_of(" \t\r");
    if (begin == std::string::npos)
        return {};
    size_t end = line.find_first_of(" \t\r", begin);
    return line.substr(begin, end == std::string::npos ? std::string::npos : end - begin);
}

}  // namespace

long GetLocalUTCOffset()
{
    time_t now = time(nullptr);
    tm local;
    return localtime_r(&now, &local) ? local.tm_gmtoff : 0;
}

bool GetBiosUuid(std::string&)
{
    QvaCore::LogWarning("GetBiosUuid is not implemented.");
    return false;
}

void SetPlatformFile(const std::string& path)
{
    std::lock_guard lock(g_PlatformMutex);
    g_PlatformFile = path;
}

std::string GetPlatformArch()
{
    utsname name;
    return uname(&name) == 0 ? std::string(name.machine) : std::string();
}

std::string GetPlatformString()
{
    utsname name;
    if (uname(&name) != 0)
        return "Linux";
    int major = 0;
    int minor = 0;
    int patch = 0;
    char rest[129] = {};
    int fields = std::sscanf(name.release, "%d.%d.%d-%128s", &major, &minor, &patch, rest);
    if (fields < 2)
        return "Linux";
    std::string word = ReleaseWord();
    if (word.empty())
        word = name.sysname;
    char text[512];
    std::snprintf(text, sizeof text, "%s;%d;%d;%d;%s;%s", word.c_str(), major, minor, patch, rest,
                  GetPlatformArch().c_str());
    return text;
}

}  // namespace GFAgent

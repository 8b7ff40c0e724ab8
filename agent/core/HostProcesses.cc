// Host data: the processes of the host, read from /proc.

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <fstream>
#include <sstream>

#include "agent/core/AgentServices.h"
#include "agent/core/InstalledSoftware.h"
#include "qvacore/Files.h"
#include "qvacore/Log.h"
#include "qvacore/records.h"

using GFAgent::CAgentServices;

namespace {

// The second number of a "Uid:" or "Gid:" line of /proc/<pid>/status: the effective id.
bool EffectiveId(const std::string& status, const char* field, uint32_t& id)
{
    size_t at = status.find(std::string("\n") + field);
    if (at == std::string::npos)
        return false;
    std::istringstream line(status.substr(at + 1 + std::strlen(field), 64));
    unsigned long real = 0, effective = 0;
    if (!(line >> real >> effective))
        return false;
    id = static_cast<uint32_t>(effective);
    return true;
}

// A process's start (clock ticks after boot, field 22 of its stat line) in 100-ns units since 1601.
int64_t StartFileTime(unsigned long long ticks)
{
    static const long long bootTime = [] {
        std::ifstream st("/proc/stat");
        std::string key;
        long long btime = 0;
        while (st >> key)
            if (key == "btime") {
                st >> btime;
                break;
            }
        return btime;
    }();
    const long hz = sysconf(_SC_CLK_TCK);
    if (bootTime <= 0 || hz <= 0)
        return 0;
    return (bootTime + 11644473600LL) * 10000000LL + static_cast<int64_t>(ticks) * (10000000LL / hz);
}

}  // namespace

std::string CAgentServices::FormatHmdProcessIdentifier(bool, unsigned long pid, const char* name)
{
    char text[512];
    if (name)
        std::snprintf(text, sizeof text, "%s%c%lu", name, '/', pid);
    else
        std::snprintf(text, sizeof text, "%lu", pid);
    return text;
}

bool CAgentServices::GetHmdProcesses(QvaCore::CHostMetaDataQueryResult& result, int argc, const std::string* argv)
{
    bool detailed = false, integrityFormat = false;
    for (int i = 0; argv && i < argc; ++i) {
        detailed = detailed || argv[i] == "detailed";
        integrityFormat = integrityFormat || argv[i] == "integrityFormat";
    }
    DIR* proc = opendir(m_ProcDir.c_str());
    if (!proc) {
        QvaCore::LogSysError("opendir of /proc failed");
        return false;
    }
    while (dirent* e = readdir(proc)) {
        const char* name = e->d_name;
        if (!*name || !std::all_of(name, name + std::strlen(name), [](char c) { return c >= '0' && c <= '9'; }))
            continue;
        std::string dir = m_ProcDir + "/" + name;
        std::string stat, status, cmdline;
        // A process that ends while it is read is skipped.
        if (!QvaCore::ReadFileToString(dir + "/stat", &stat) || !QvaCore::ReadFileToString(dir + "/status", &status) ||
            !QvaCore::ReadFileToString(dir + "/cmdline", &cmdline))
            continue;
        // "pid (comm) state ppid ..." where comm may itself hold ") ": it ends at the last ')'.
        size_t open = stat.find('('), close = stat.rfind(')');
        if (open == std::string::npos || close == std::string::npos || close < open)
            continue;
        std::string comm = stat.substr(open + 1, close - open - 1);
        std::istringstream rest(stat.substr(close + 1));
        std::string field;
        std::vector<std::string> fields;
        while (rest >> field)
            fields.push_back(field);
        // After the name: state(0) ppid(1) ... num_threads(17).
        if (fields.size() < 18)
            continue;
        unsigned long pid = std::strtoul(name, nullptr, 10);
        long ppid = std::strtol(fields[1].c_str(), nullptr, 10);
        int threads = std::atoi(fields[17].c_str());
        for (char& c : cmdline)
            if (c == '\0')
                c = ' ';
        while (!cmdline.empty() && cmdline.back() == ' ')
            cmdline.pop_back();
        if (cmdline.size() > 80)
            cmdline.resize(80);

        auto record = std::make_unique<QvaCore::CHostMetaData>();
        record->type = "runningProcess";
        record->key = FormatHmdProcessIdentifier(integrityFormat, pid, integrityFormat ? comm.c_str() : nullptr);
        if (detailed || integrityFormat)
            record->AppendAttribute("pid", std::to_string(pid));
        uint32_t uid = 0, gid = 0;
        std::string idText, idName;
        if (EffectiveId(status, "Uid:", uid) && LookupUserId(record->key, uid, idText, idName)) {
            record->AppendAttribute("userId", idText);
            record->AppendAttribute("user", idName);
        }
        record->AppendAttribute("threads", std::to_string(threads));
        record->AppendAttribute("process", comm);
        record->AppendAttribute("parent", std::to_string(ppid));
        if ((detailed || integrityFormat) && EffectiveId(status, "Gid:", gid) &&
            LookupGroupId(record->key, gid, idText, idName)) {
            record->AppendAttribute("groupId", idText);
            record->AppendAttribute("group", idName);
        }
        record->AppendAttribute("commandLine", cmdline);
        if (integrityFormat) {
            // The executable, and the start time (100-ns units since 1601) that tells a process from a
            // later one with the same id.
            char exe[4096];
            ssize_t n = readlink((dir + "/exe").c_str(), exe, sizeof exe - 1);
            if (n > 0)
                record->AppendAttribute("path", std::string(exe, static_cast<size_t>(n)));
            if (int64_t created = fields.size() > 19 ? StartFileTime(std::strtoull(fields[19].c_str(), nullptr, 10)) : 0)
                record->AppendAttribute("created", std::to_string(created));
        }
        result.Items().items.push_back(std::move(record));
    }
    closedir(proc);
    result.resultType = 2;
    return true;
}

bool CAgentServices::GetHmdInstalledSoftware(QvaCore::CHostMetaDataQueryResult& result, int, const std::string*)
{
    return GFAgent::CInstalledSoftware("/").GetHmdInstalledSoftware(result);
}

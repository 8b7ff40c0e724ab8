#pragma once
// Helpers shared by the agent's tests: a scratch directory, shell commands, captured log lines.

#include <sys/wait.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include "agent/core/AgentLog.h"

namespace agenttest {

class TempDir {
public:
    TempDir()
    {
        std::string pattern = (std::filesystem::temp_directory_path() / "qvagent.XXXXXX").string();
        if (!mkdtemp(pattern.data()))
            std::abort();
        m_Path = pattern;
    }
    ~TempDir() { std::filesystem::remove_all(m_Path); }
    const std::string& Path() const { return m_Path; }
    std::string operator/(const std::string& name) const { return m_Path + "/" + name; }

private:
    std::string m_Path;
};

struct CommandResult {
    int status;
    std::string output;
};

// Runs a shell command; its standard output and error together.
inline CommandResult Shell(const std::string& command)
{
    CommandResult result{-1, {}};
    FILE* pipe = popen((command + " 2>&1").c_str(), "r");
    if (!pipe)
        return result;
    char buffer[4096];
    size_t n;
    while ((n = fread(buffer, 1, sizeof buffer, pipe)) > 0)
        result.output.append(buffer, n);
    int status = pclose(pipe);
    result.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return result;
}

inline std::string Quote(const std::string& text)
{
    std::string quoted = "'";
    for (char c : text) {
        if (c == '\'')
            quoted += "'\\''";
        else
            quoted += c;
    }
    return quoted + "'";
}

// Collects what the agent logs while it lives.
class LogCapture {
public:
    LogCapture()
    {
        m_Previous = GFAgent::SetLogTarget([this](GFAgent::ELogLevel, const std::string& text) {
            std::lock_guard lock(m_Mutex);
            m_Lines.push_back(text);
        });
    }
    ~LogCapture() { GFAgent::SetLogTarget(m_Previous); }
    std::vector<std::string> Lines()
    {
        std::lock_guard lock(m_Mutex);
        return m_Lines;
    }
    bool Contains(const std::string& part)
    {
        for (const auto& line : Lines())
            if (line.find(part) != std::string::npos)
                return true;
        return false;
    }

private:
    std::mutex m_Mutex;
    std::vector<std::string> m_Lines;
    GFAgent::LogTarget m_Previous;
};

}  // namespace agenttest

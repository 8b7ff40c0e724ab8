#pragma once
// Helpers shared by the agent's tests: a scratch directory, shell commands, captured log lines.

#include <sys/wait.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "qvacore/Log.h"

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

// Collects what the agent logs while it lives, from every thread.
class LogCapture {
public:
    LogCapture() : m_Capture(m_Text, 0, false, false) {}
    std::vector<std::string> Lines() const
    {
        std::vector<std::string> lines;
        size_t start = 0;
        while (start < m_Text.size()) {
            size_t end = m_Text.find('\n', start);
            if (end == std::string::npos)
                end = m_Text.size();
            lines.push_back(m_Text.substr(start, end - start));
            start = end + 1;
        }
        return lines;
    }
    bool Contains(const std::string& part) const { return m_Text.find(part) != std::string::npos; }

private:
    std::string m_Text;
    QvaCore::CLogCapture m_Capture;
};

}  // namespace agenttest

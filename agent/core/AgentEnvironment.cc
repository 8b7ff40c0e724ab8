#include "agent/core/AgentEnvironment.h"

#include <cstdlib>
#include <mutex>

#include "qvacore/Log.h"

namespace GFAgent {

namespace {

std::mutex g_EnvLock;
std::map<std::string, std::string> g_Environment;

}  // namespace

bool SetEnvironmentVariable(const std::string& name, const std::string& value)
{
    if (name.empty()) {
        QvaCore::LogWarning("Empty environment variable name supplied with value '%s'", value.c_str());
        return false;
    }
    std::lock_guard lock(g_EnvLock);
    g_Environment[name] = value;
    return true;
}

bool GetEnvironmentVariable(const std::string& name, std::string& value)
{
    {
        std::lock_guard lock(g_EnvLock);
        auto it = g_Environment.find(name);
        if (it != g_Environment.end()) {
            value = it->second;
            return true;
        }
    }
    const char* inherited = std::getenv(name.c_str());
    if (!inherited)
        return false;
    value = inherited;
    return true;
}

std::map<std::string, std::string> GetAgentEnvironment()
{
    std::lock_guard lock(g_EnvLock);
    return g_Environment;
}

void ClearAgentEnvironment()
{
    std::lock_guard lock(g_EnvLock);
    g_Environment.clear();
}

std::string ExpandEnvironmentVariables(const std::string& text)
{
    std::string out;
    size_t at = 0;
    while (at < text.size()) {
        size_t open = text.find("${", at);
        if (open == std::string::npos)
            break;
        size_t close = text.find('}', open + 2);
        if (close == std::string::npos)
            break;
        out.append(text, at, open - at);
        std::string value;
        if (GetEnvironmentVariable(text.substr(open + 2, close - open - 2), value))
            out += value;
        else
            out.append(text, open, close + 1 - open);
        at = close + 1;
    }
    out.append(text, at, std::string::npos);
    return out;
}

}  // namespace GFAgent

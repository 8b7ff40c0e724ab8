// The stored configuration, the local overrides and environment references inside list items.
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>

#include "agent/config/ConfigUpdateThread.h"
#include "qvacore/Files.h"
#include "qvacore/Log.h"
#include "qvacore/Settings.h"
#include "qvacore/Util.h"

namespace GFAgent {

namespace {
constexpr const char* kTrace = "Cfg";
}

bool CConfigUpdateThread::SaveCurrentConfig(const std::string& configFile, const std::string& workDir,
                                            const std::string& signedText)
{
    QvaCore::LogTrace(kTrace, "SaveCurrentConfig()");
    if (signedText.empty()) {
        remove(configFile.c_str());
        remove((workDir + "/config.bin").c_str());
        return true;
    }
    std::string fileText;
    if (!StoredFileText(signedText, &fileText)) {
        QvaCore::LogError("!3008!3008|");
        return false;
    }
    std::string tmp = configFile + ".tmp";
    {
        std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
        if (!out) {
            QvaCore::LogError("2003|%.128s|%.128s", tmp.c_str(), QvaCore::ErrnoToString(errno).c_str());
            return false;
        }
        QvaCore::SecureFileOrDirectory(tmp);
        out << fileText;
        out.flush();
        if (!out) {
            QvaCore::LogError("2003|%.128s|%.128s", tmp.c_str(), QvaCore::ErrnoToString(errno).c_str());
            remove(tmp.c_str());
            return false;
        }
    }
    if (rename(tmp.c_str(), configFile.c_str()) != 0) {
        QvaCore::LogSysError("2003|%.128s|", configFile.c_str());
        remove(tmp.c_str());
        return false;
    }
    QvaCore::SecureFileOrDirectory(configFile);
    return true;
}

void CConfigUpdateThread::ApplyOverrides(GFRpc::CSecurityConfiguration* config, const QvaCore::CSettings* settings)
{
    QvaCore::LogTrace(kTrace, "ApplyOverrides()");
    if (!config || !config->allowOverrides || !settings)
        return;
    for (const std::string& name : settings->GetEntries("Override")) {
        std::string value;
        if (!settings->Read("Override/" + name, &value))
            continue;
        if (name.rfind("IP:", 0) == 0)
            config->ReplaceIpList(name.substr(3), value);
        else if (name.rfind("MAC:", 0) == 0)
            config->ReplaceMacList(name.substr(4), value);
        else if (name.rfind("Port:", 0) == 0)
            config->ReplacePortList(name.substr(5), value);
    }
}

std::string CConfigUpdateThread::ExpandEnvironment(const std::string& text,
                                                   const std::function<const char*(const std::string&)>& lookup)
{
    // "${name}" references; only the name is upper-cased, the text around it stays as it is.
    std::string out;
    size_t at = 0;
    while (at < text.size()) {
        size_t open = text.find("${", at);
        size_t close = open == std::string::npos ? open : text.find('}', open + 2);
        if (close == std::string::npos) {
            out.append(text, at, std::string::npos);
            break;
        }
        out.append(text, at, open - at);
        std::string name = text.substr(open + 2, close - open - 2);
        std::string upper = name;
        for (char& c : upper)
            c = char(toupper(static_cast<unsigned char>(c)));
        const char* value = name.empty() ? nullptr : lookup(upper);
        if (value)
            out += value;
        else
            out.append(text, open, close - open + 1);
        at = close + 1;
    }
    return out;
}

template <class List>
void CConfigUpdateThread::ExpandEnvariable(List& list, const std::function<const char*(const std::string&)>& lookup)
{
    for (auto& item : list.items) {
        std::string expanded = ExpandEnvironment(item->items, lookup);
        if (expanded == item->items)
            continue;
        QvaCore::LogTrace(kTrace, "Before replacing environment variables: %s", item->items.c_str());
        item->items = std::move(expanded);
        QvaCore::LogTrace(kTrace, "After replacing environment variables: %s", item->items.c_str());
    }
}

template void CConfigUpdateThread::ExpandEnvariable(GFRpc::CIPLists&, const std::function<const char*(const std::string&)>&);
template void CConfigUpdateThread::ExpandEnvariable(GFRpc::CMacLists&, const std::function<const char*(const std::string&)>&);
template void CConfigUpdateThread::ExpandEnvariable(GFRpc::CPortLists&, const std::function<const char*(const std::string&)>&);

}  // namespace GFAgent

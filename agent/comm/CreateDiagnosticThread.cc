#include "agent/comm/CreateDiagnosticThread.h"

#include <dirent.h>
#include <sys/stat.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <strings.h>
#include <unistd.h>

#include "qvacore/Log.h"

namespace GFAgent {

std::atomic<bool> CCreateDiagnosticThread::s_HoldForTest{false};

CCreateDiagnosticThread::CCreateDiagnosticThread(uint32_t items, uint64_t sizeLimit, std::string diagDir)
    : m_Items(items), m_SizeLimit(sizeLimit), m_DiagDir(std::move(diagDir)), m_Token(std::to_string(time(nullptr)))
{
    while (m_DiagDir.size() > 1 && m_DiagDir.back() == '/')
        m_DiagDir.pop_back();
}

CCreateDiagnosticThread::~CCreateDiagnosticThread()
{
    requestExit();
    interrupt();
    join();
}

std::string CCreateDiagnosticThread::PackagePath(const std::string& diagDir, const std::string& token)
{
    std::string dir = diagDir;
    while (dir.size() > 1 && dir.back() == '/')
        dir.pop_back();
    return dir + "/" + token + ".zip";
}

int CCreateDiagnosticThread::GetStatusCode() const
{
    std::lock_guard lock(m_StatusLock);
    return m_StatusCode;
}

std::string CCreateDiagnosticThread::GetStatusText() const
{
    std::lock_guard lock(m_StatusLock);
    return m_StatusText;
}

void CCreateDiagnosticThread::OnRun()
{
    QvaCore::LogTrace("Diag", "CCreateDiagnosticThread::OnRun() items=0x%x limit=%llu", m_Items,
                      static_cast<unsigned long long>(m_SizeLimit));
    mkdir(m_DiagDir.c_str(), 0700);
    std::string temporary = m_DiagDir + "/" + m_Token + ".tmp";
    {
        // An empty zip archive: its end-of-central-directory record alone.
        static const char kEmptyZip[22] = {'P', 'K', 5, 6};
        std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
        out.write(kEmptyZip, sizeof kEmptyZip);
        if (!out) {
            std::lock_guard lock(m_StatusLock);
            m_StatusCode = 500;
            m_StatusText = "Unable to create " + temporary;
            return;
        }
    }
    m_bStarted = true;
    while (s_HoldForTest && !TestDestroy(20)) {
    }
    std::string target = PackagePath(m_DiagDir, m_Token);
    QvaCore::LogTrace("Diag", "Done! Renaming '%s' -> '%s'", temporary.c_str(), target.c_str());
    if (rename(temporary.c_str(), target.c_str()) != 0) {
        QvaCore::LogError("Unable to rename '%s' to '%s'", temporary.c_str(), target.c_str());
        remove(temporary.c_str());
    }
}

bool CCreateDiagnosticThread::CrashHappened(time_t& when, std::vector<std::string>& files,
                                            const std::string& configFile)
{
    std::ifstream config(configFile);
    std::string line, enable, saveDir;
    bool haveEnable = false, haveDir = false;
    while (std::getline(config, line)) {
        size_t eq = line.find('=');
        if (eq == std::string::npos)
            continue;
        std::string key = line.substr(0, eq), value = line.substr(eq + 1);
        while (!value.empty() && (value.back() == '\r' || value.back() == ' '))
            value.pop_back();
        if (key == "DUMPADM_ENABLE" && !haveEnable) {
            haveEnable = true;
            enable = value;
        } else if (key == "DUMPADM_SAVDIR" && !haveDir) {
            haveDir = true;
            saveDir = value;
        }
    }
    if (!haveEnable) {
        QvaCore::LogTrace("Diag", "Dump config file '%s' doesn't exist, or DUMPADM_ENABLE isn't set.", configFile.c_str());
        return false;
    }
    if (strcasecmp(enable.c_str(), "yes") != 0) {
        QvaCore::LogTrace("Diag", "DUMPADM_ENABLE=%s - dumps are not being collected.", enable.c_str());
        return false;
    }
    if (!haveDir) {
        QvaCore::LogTrace("Diag", "DUMPADM_SAVDIR setting doesn't exist in '%s'.", configFile.c_str());
        return false;
    }
    DIR* dir = opendir(saveDir.c_str());
    if (!dir) {
        QvaCore::LogTrace("Diag", "Dumps are configured to use directory '%s', but that directory doesn't exist.",
                          saveDir.c_str());
        return false;
    }
    std::vector<std::string> kernels;
    while (dirent* e = readdir(dir))
        if (std::strncmp(e->d_name, "unix.", 5) == 0)
            kernels.emplace_back(e->d_name);
    closedir(dir);
    std::string kept;
    time_t keptTime = 0;
    bool any = false;
    for (const auto& name : kernels) {
        std::string path = saveDir + "/" + name;
        struct stat st;
        if (stat(path.c_str(), &st) != 0) {
            QvaCore::LogSysError("stat(%s)", path.c_str());
            continue;
        }
        if (!S_ISREG(st.st_mode))
            continue;
        any = true;
        QvaCore::LogTrace("Diag", "Crash file %s has mod_time of %lld", path.c_str(), static_cast<long long>(st.st_mtime));
        if (kept.empty() || st.st_mtime > keptTime) {
            kept = name;
            keptTime = st.st_mtime;
        }
    }
    if (!any && kernels.empty()) {
        QvaCore::LogTrace("Diag", "No crash dumps found in directory '%s'.", saveDir.c_str());
        return false;
    }
    if (kept.empty()) {
        // Nothing usable was kept: there is no dump to report.
        QvaCore::LogWarning("Unable to determine which crash file is the most recent.");
        return false;
    }
    std::string suffix = kept.substr(5);
    std::string kernel = saveDir + "/unix." + suffix, memory = saveDir + "/vmcore." + suffix;
    if (access(kernel.c_str(), R_OK) != 0 || access(memory.c_str(), R_OK) != 0) {
        QvaCore::LogWarning("Invalid crash dump - both %s and %s must exist and be readable.", kernel.c_str(),
                            memory.c_str());
        return false;
    }
    files.push_back(kernel);
    files.push_back(memory);
    when = keptTime;
    return true;
}

}  // namespace GFAgent

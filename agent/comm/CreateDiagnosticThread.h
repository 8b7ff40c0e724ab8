#pragma once
// Builds one diagnostic package in the diagnostic directory: "<token>.tmp" while it is built, then
// "<token>.zip". For now the package is an empty archive; its contents come with the diagnostic work.

#include <atomic>
#include <cstdint>
#include <ctime>
#include <mutex>
#include <string>
#include <vector>

#include "qvacore/Runnable.h"

namespace GFAgent {

class CCreateDiagnosticThread : public QvaCore::CRunnable {
public:
    CCreateDiagnosticThread(uint32_t items, uint64_t sizeLimit, std::string diagDir);
    ~CCreateDiagnosticThread() override;
    std::string GetThreadName() const override { return "CCreateDiagnosticThread"; }

    bool IsStarted() const { return m_bStarted.load(); }
    const std::string& GetToken() const { return m_Token; }
    int GetStatusCode() const;
    std::string GetStatusText() const;
    // The finished package of a token.
    static std::string PackagePath(const std::string& diagDir, const std::string& token);

    // The newest usable kernel crash dump named by the dump configuration: its time and the kernel and
    // memory images, in that order. False, and nothing changed, when there is none.
    static bool CrashHappened(time_t& when, std::vector<std::string>& files,
                              const std::string& configFile = "/etc/dumpadm.conf");

    // Tests: a started package stays in progress until this is cleared or the thread is stopped.
    static std::atomic<bool> s_HoldForTest;

protected:
    void OnRun() override;

private:
    uint32_t m_Items;
    uint64_t m_SizeLimit;
    std::string m_DiagDir;
    std::string m_Token;
    std::atomic<bool> m_bStarted{false};
    mutable std::mutex m_StatusLock;
    int m_StatusCode = 0;
    std::string m_StatusText;
};

}  // namespace GFAgent

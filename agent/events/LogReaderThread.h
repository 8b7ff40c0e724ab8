#pragma once
// The one thread that pulls log records out of the filter module: it reads a record at a time through
// the configuration thread's device handle (the read blocks until the module has records), checks it,
// and hands a copy to the firewall/IPS logger or the packet-capture logger, which it owns.

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "agent/events/LoggerThread.h"
#include "common/qva_log.h"
#include "qvacore/Runnable.h"

namespace GFAgent {

class CConfigUpdateThread;

class CLogReaderThread : public QvaCore::CRunnable {
public:
    // directory: where the loggers write (empty: their default).
    explicit CLogReaderThread(const std::string& directory = {});
    ~CLogReaderThread() override;

    std::string GetThreadName() const override { return "CLogReaderThread"; }
    void interrupt() override;

    bool ProcessDriverData(qva_log_entry_s* entry, const uint8_t* data, unsigned int dataLen);
    bool GetLogData(_Driver kind, long from, long to, const std::string& label, LogDataCallback callback,
                    void* context);
    bool GetLogFilename(int kind, std::string& name) const;
    bool FlushDriverData();
    bool PerformCacheMaintenance();
    void OnSecurityConfigurationChanged();

    // The loggers, created by OnRun (tests create them without the thread).
    void CreateLoggers(bool start);
    CLoggerThread* Logger(int slot) const { return LoggerAt(slot).get(); }
    uint32_t NextLostWarning() const { return m_NextLostWarning; }
    // The configuration thread to read through instead of the application's (benchmarks, tests).
    void SetConfigThread(std::shared_ptr<CConfigUpdateThread> config) { m_pConfig = std::move(config); }

    static constexpr const char* s_Trace = "LogR";

protected:
    void OnRun() override;
    void OnExit() override;

private:
    void StopLoggers();
    std::shared_ptr<CConfigUpdateThread> Config() const;
    // A logger slot, held by the caller: command threads read the slots while OnRun fills them
    // and OnExit empties them.
    std::shared_ptr<CLoggerThread> LoggerAt(int slot) const;

    std::string m_Directory;
    mutable std::mutex m_LoggersLock; // guards the slots, not the loggers
    std::shared_ptr<CLoggerThread> m_Loggers[3];
    std::atomic<uint32_t> m_NextLostWarning{0};
    std::atomic<uint32_t> m_LastFlush{0};
    std::shared_ptr<CConfigUpdateThread> m_pConfig;
};

}  // namespace GFAgent

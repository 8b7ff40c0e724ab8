#pragma once
// The firewall and intrusion-prevention event log "qva_mpnp": one text line per module record (folded
// by the logger base), syslog or CEF forwarding, conversion of older logs, and scan detection over
// every firewall record.

#include <atomic>
#include <memory>
#include <string>

#include "agent/events/LoggerThread.h"
#include "agent/events/ScanDetector.h"

namespace GFAgent {

class CLogMpnpThread : public CLoggerThread {
public:
    // What the syslog form needs of the configuration, looked up for one record.
    struct SyslogInfo {
        bool ruleFound = false;
        std::string ruleName;  // empty: the rule id's number
        int ruleAction = 0;
        bool ruleDirection = false;  // IPS: the rule has no connection type or one of kind 1
        int severity = 0;
        std::string identifier;
        int hostId = 0;
        std::string interfaceName;
    };

    explicit CLogMpnpThread(const std::string& directory = {});
    ~CLogMpnpThread() override;
    std::string GetThreadName() const override { return "CLogMpnpThread"; }

    bool BinaryToAscii(const void* record, std::string& text, long long& firstTime, long long& lastTime) override;
    bool CacheMaintenance() override;

    // The text line of a record of `length` bytes (header and data); interfaceId is field 18.
    static std::string FormatLine(const uint8_t* record, size_t length, int interfaceId);
    // The syslog (format 0) or CEF (1, 2) line of a record; sender null leaves out the CEF host identity.
    static std::string FormatSyslog(const uint8_t* record, size_t length, int format, const SyslogInfo& info,
                                    const CSyslogger* sender);

    CScanDetector& Scan() { return *m_pScan; }
    // Legacy lines: the current layout of one old line; false when the line is not a legacy record.
    static bool ConvertLegacyLine(const std::string& line, bool firewall, std::string& text, uint32_t& count,
                                  int64_t& lastUs, int64_t& firstUs);

protected:
    void OnRun() override;
    void OnExit() override;
    bool ProcessLogEntry(const std::string& text, const long long& time, const void* record) override;
    bool AnalyzeLogEntry(const std::string& text, const long long& time, const void* record) override;
    bool SyslogFormat(const void* record, std::string& line) override;
    bool ConvertOldLogs() override;
    bool ConvertOldLogs(const std::string& oldName, bool firewall);

private:
    int InterfaceId(int deviceId);

    uint32_t m_ConfigTick = 0;
    int m_LastDeviceId = -1;
    int m_LastInterfaceId = 0;
    std::unique_ptr<CScanDetector> m_pScan;
};

}  // namespace GFAgent

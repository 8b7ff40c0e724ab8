// Fuzz target: a module log record (176 header bytes and any data after them) through the event log's
// text line, its three syslog forms and the capture rebuild.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "agent/app/AgentApp.h"
#include "agent/events/LogMpnpThread.h"
#include "agent/events/LogPcapThread.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static CAgentApp* app = new CAgentApp;  // the CEF header names the vendor and product
    (void)app;
    // The reader only ever hands over whole headers: shorter inputs are padded.
    std::vector<uint8_t> record(data, data + size);
    if (record.size() < QVA_LOG_ENTRY_SIZE)
        record.resize(QVA_LOG_ENTRY_SIZE);
    GFAgent::CLogMpnpThread::SyslogInfo info;
    info.ruleFound = size & 1;
    info.ruleName = "rule name";
    info.severity = int(size % 6);
    info.interfaceName = "eth0";
    volatile size_t sink = GFAgent::CLogMpnpThread::FormatLine(record.data(), record.size(), 1).size();
    for (int format = 0; format <= 2; ++format)
        sink = sink + GFAgent::CLogMpnpThread::FormatSyslog(record.data(), record.size(), format, info, nullptr).size();
    sink = sink + GFAgent::CLogPcapThread::BuildCapture(record.data(), record.size()).size();
    return 0;
}

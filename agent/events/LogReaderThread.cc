#include "agent/events/LogReaderThread.h"

#include <cstring>
#include <vector>

#include "agent/config/ConfigUpdateThread.h"
#include "agent/core/AgentApp.h"
#include "agent/events/LogMpnpThread.h"
#include "agent/events/LogPcapThread.h"
#include "common/byteorder.h"
#include "qvacore/Log.h"
#include "qvacore/Time.h"

namespace GFAgent {

namespace {

bool Terminating()
{
    CAgentApp* app = wxGetAppPtr();
    return app && app->IsTerminating();
}

bool TestMode()
{
    CAgentApp* app = wxGetAppPtr();
    return app && app->IsTestMode();
}

} // namespace

std::shared_ptr<CConfigUpdateThread> CLogReaderThread::Config() const
{
    if (m_pConfig)
        return m_pConfig;
    CAgentApp* app = wxGetAppPtr();
    return app ? app->GetConfigUpdateThread() : nullptr;
}

CLogReaderThread::CLogReaderThread(const std::string& directory) : m_Directory(directory) {}

CLogReaderThread::~CLogReaderThread()
{
    StopLoggers();
}

void CLogReaderThread::CreateLoggers(bool start)
{
    m_Loggers[DRIVER_FIREWALL] = std::make_shared<CLogMpnpThread>(m_Directory);
    m_Loggers[DRIVER_PAYLOAD].reset();
    m_Loggers[DRIVER_PCAP] = std::make_shared<CLogPcapThread>(m_Directory);
    if (start) {
        m_Loggers[DRIVER_FIREWALL]->start(80, true);
        m_Loggers[DRIVER_PCAP]->start(80, true);
    }
}

void CLogReaderThread::OnRun()
{
    QvaCore::LogTrace(s_Trace, "CLogReaderThread::OnRun()");
    if (!Config())
        return;
    CreateLoggers(true);
    while (!Terminating() && !TestDestroy(0)) {
        if (TestMode()) {
            TestDestroy(0xFFFFFFFF);
            continue;
        }
        auto config = Config();
        if (!config) {
            TestDestroy(250);
            continue;
        }
        // The device read blocks until the module has records; interrupt() ends it with EINTR.
        while (!Terminating() && !TestDestroy(0)) {
            qva_log_entry_s entry;
            const uint8_t* data = nullptr;
            uint32_t length = 0;
            if (config->GetDriverLog(entry, data, length)) {
                if (!ProcessDriverData(&entry, data, length))
                    break;
                continue;
            }
            TestDestroy(250);
        }
    }
}

void CLogReaderThread::interrupt()
{
    if (auto config = Config())
        config->interruptLogReader();
    QvaCore::CRunnable::interrupt();
}

bool CLogReaderThread::ProcessDriverData(qva_log_entry_s* entry, const uint8_t* data, unsigned int dataLen)
{
    QvaCore::LogTrace(s_Trace, "ProcessDriverData(packetDataLen=%u)", dataLen);
    uint32_t dflags = entry->dflags;
    uint32_t sec = entry->sec;
    if ((dflags & QVA_LD_CLEARED_QUEUED) && sec > m_NextLostWarning) {
        m_NextLostWarning = sec + 600;
        QvaCore::LogWarning("6010|");
    }
    if (entry->size.get() != QVA_LOG_ENTRY_SIZE) {
        QvaCore::LogWarning("CLogReaderThread::ProcessDriverData() - record size value is greater than amount of data read.");
        return !Terminating();
    }
    int16_t code = int16_t(entry->status.get());
    int slot = DRIVER_FIREWALL;
    if (int16_t(entry->action.get()) == 64) {
        slot = DRIVER_PCAP;
    } else {
        if ((dflags & QVA_LD_NO_DATA) && code >= -902 && code <= -900) {
            if (CAgentApp* app = wxGetAppPtr())
                app->OnInterfacesChanged();
            return !Terminating();
        }
        if (code == 123 && CLoggerThread::HasPorts(entry)) {
            uint8_t proto = CLoggerThread::Protocol(entry);
            uint16_t port = qv::load_be16(qva_log_bytes(entry) + QVA_LOG_OFF_L4_DPORT);
            CAgentApp* app = wxGetAppPtr();
            if (app && app->IsListenPortOpen(proto, port))
                entry->status = uint16_t(141);
        }
    }
    CLoggerThread* logger = m_Loggers[slot].get();
    if (logger) {
        if (!data)
            dataLen = 0;
        std::vector<uint8_t> record(QVA_LOG_ENTRY_SIZE + dataLen);
        std::memcpy(record.data(), entry, QVA_LOG_ENTRY_SIZE);
        if (dataLen)
            std::memcpy(record.data() + QVA_LOG_ENTRY_SIZE, data, dataLen);
        logger->QueueReceivedLogData(record.data(), record.size());
    }
    return !Terminating();
}

bool CLogReaderThread::GetLogData(_Driver kind, long from, long to, const std::string& label, LogDataCallback callback,
                                  void* context)
{
    auto logger = m_Loggers[DRIVER_FIREWALL];
    if (Terminating() || !logger)
        return TestMode();
    if (kind != DRIVER_FIREWALL && kind != DRIVER_PAYLOAD)
        return false;
    FlushDriverData();
    return logger->GetLogData(kind, from, to, label, callback, context);
}

bool CLogReaderThread::GetLogFilename(int kind, std::string& name) const
{
    name.clear();
    if ((kind == DRIVER_FIREWALL || kind == DRIVER_PCAP) && m_Loggers[kind])
        name = m_Loggers[kind]->GetLogFilePath();
    return !name.empty();
}

bool CLogReaderThread::FlushDriverData()
{
    if (TestMode())
        return true;
    m_LastFlush = QvaCore::SystemTickCount();
    auto config = Config();
    if (!config)
        return false;
    bool ok = config->FlushDriverLogs();
    QvaCore::LogTrace(s_Trace, "Flushed driver logs");
    return ok;
}

bool CLogReaderThread::PerformCacheMaintenance()
{
    if (auto config = Config()) {
        uint32_t interval = uint32_t(config->getAgentConfigurationFlushDriverLogsSeconds());
        if (interval != 0 && interval * 1000u < uint32_t(QvaCore::SystemTickCount() - m_LastFlush))
            FlushDriverData();
    }
    bool ok = true;
    for (int slot = DRIVER_FIREWALL; slot <= DRIVER_PAYLOAD; ++slot) {
        if (Terminating())
            break;
        auto logger = m_Loggers[slot];
        if (logger && !logger->CacheMaintenance())
            ok = false;
    }
    return ok;
}

void CLogReaderThread::OnSecurityConfigurationChanged()
{
    QvaCore::LogTrace(s_Trace, "CLogReaderThread::OnSecurityConfigurationChanged()");
    for (auto& logger : m_Loggers)
        if (auto held = logger)
            held->OnSecurityConfigurationChanged();
}

void CLogReaderThread::StopLoggers()
{
    for (auto& slot : m_Loggers) {
        std::shared_ptr<CLoggerThread> logger = std::move(slot);
        if (!logger)
            continue;
        logger->QueueReceivedLogData(nullptr, 0);
        if (logger->isRunning() || logger->GetThreadId()) {
            if (CAgentApp* app = wxGetAppPtr()) {
                app->StopThread(logger.get());
            } else {
                logger->requestExit();
                logger->interrupt();
                logger->join();
            }
        }
    }
}

void CLogReaderThread::OnExit()
{
    StopLoggers();
}

} // namespace GFAgent

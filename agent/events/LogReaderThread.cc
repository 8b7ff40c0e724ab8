#include "agent/events/LogReaderThread.h"

#include <cstring>
#include <vector>

#include "agent/config/ConfigUpdateThread.h"
#include "agent/core/AgentServices.h"
#include "agent/events/LogMpnpThread.h"
#include "agent/events/LogPcapThread.h"
#include "common/byteorder.h"
#include "qvacore/Log.h"
#include "qvacore/Time.h"

namespace GFAgent {

namespace {

bool Terminating()
{
    CAgentServices* app = wxGetAppPtr();
    return app && app->IsTerminating();
}

bool TestMode()
{
    CAgentServices* app = wxGetAppPtr();
    return app && app->IsTestMode();
}

} // namespace

std::shared_ptr<CConfigUpdateThread> CLogReaderThread::Config() const
{
    if (m_pConfig)
        return m_pConfig;
    CAgentServices* app = wxGetAppPtr();
    return app ? app->GetConfigUpdateThread() : nullptr;
}

CLogReaderThread::CLogReaderThread(const std::string& directory) : m_Directory(directory) {}

CLogReaderThread::~CLogReaderThread()
{
    StopLoggers();
}

void CLogReaderThread::CreateLoggers(bool start)
{
    std::shared_ptr<CLoggerThread> firewall = std::make_shared<CLogMpnpThread>(m_Directory);
    std::shared_ptr<CLoggerThread> pcap = std::make_shared<CLogPcapThread>(m_Directory);
    if (start) {
        firewall->start(80, true);
        pcap->start(80, true);
    }
    std::lock_guard<std::mutex> lock(m_LoggersLock);
    m_Loggers[DRIVER_FIREWALL] = std::move(firewall);
    m_Loggers[DRIVER_PAYLOAD].reset();
    m_Loggers[DRIVER_PCAP] = std::move(pcap);
}

std::shared_ptr<CLoggerThread> CLogReaderThread::LoggerAt(int slot) const
{
    if (slot < 0 || slot >= 3)
        return nullptr;
    std::lock_guard<std::mutex> lock(m_LoggersLock);
    return m_Loggers[slot];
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
        std::vector<uint8_t> data;
        while (!Terminating() && !TestDestroy(0)) {
            qva_log_entry_s entry;
            if (config->GetDriverLog(entry, data)) {
                if (!ProcessDriverData(&entry, data.data(), uint32_t(data.size())))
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
            if (CAgentServices* app = wxGetAppPtr())
                app->OnInterfacesChanged();
            return !Terminating();
        }
        if (code == 123 && CLoggerThread::HasPorts(entry)) {
            uint8_t proto = CLoggerThread::Protocol(entry);
            uint16_t port = qv::load_be16(qva_log_bytes(entry) + QVA_LOG_OFF_L4_DPORT);
            CAgentServices* app = wxGetAppPtr();
            if (app && app->IsListenPortOpen(proto, port))
                entry->status = uint16_t(141);
        }
    }
    if (auto logger = LoggerAt(slot)) {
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
    auto logger = LoggerAt(DRIVER_FIREWALL);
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
    if (kind == DRIVER_FIREWALL || kind == DRIVER_PCAP)
        if (auto logger = LoggerAt(kind))
            name = logger->GetLogFilePath();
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
        auto logger = LoggerAt(slot);
        if (logger && !logger->CacheMaintenance())
            ok = false;
    }
    return ok;
}

void CLogReaderThread::OnSecurityConfigurationChanged()
{
    QvaCore::LogTrace(s_Trace, "CLogReaderThread::OnSecurityConfigurationChanged()");
    for (int slot = 0; slot < 3; slot++)
        if (auto logger = LoggerAt(slot))
            logger->OnSecurityConfigurationChanged();
}

void CLogReaderThread::StopLoggers()
{
    for (int slot = 0; slot < 3; slot++) {
        std::shared_ptr<CLoggerThread> logger;
        {
            std::lock_guard<std::mutex> lock(m_LoggersLock);
            logger = std::move(m_Loggers[slot]);
        }
        if (!logger)
            continue;
        logger->QueueReceivedLogData(nullptr, 0);
        if (logger->isRunning() || logger->GetThreadId()) {
            if (CAgentServices* app = wxGetAppPtr()) {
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

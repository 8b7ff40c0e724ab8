#pragma once
// Base of the module-record log writers: a bounded queue of raw records fed by the log reader, a
// cache that folds identical lines into one with a repeat count, a log file with numbered old copies
// rotated by size, syslog/CEF forwarding through the logger's own sender, and the manager's log
// download, which reads the file and its copies back within a time window.

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "agent/config/DriverInterface.h"
#include "agent/core/Syslogger.h"
#include "common/qva_log.h"
#include "qvacore/Runnable.h"

namespace GFAgent {

// The kind of module log a download or file query is about.
enum _Driver { DRIVER_FIREWALL = 0, DRIVER_PAYLOAD = 1, DRIVER_PCAP = 2 };

// One cached line: when it was first seen and last folded (ticks, ms), the span of record times it
// covers (microseconds since 1970) and how many records it stands for.
struct CBufferedLogRecord {
    uint32_t created = 0;
    int64_t firstTime = 0;
    uint32_t touched = 0;
    int64_t lastTime = 0;
    uint32_t count = 0;
};

using LogDataCallback = bool (*)(void* context, long time, long slack, const std::string& line);

class CLoggerThread : public QvaCore::CRunnable {
public:
    // directory empty: "/var/log/<application name>", or "<working directory>/log" in test mode.
    CLoggerThread(const char* syslogName, const char* fileName, const std::string& directory = {});
    ~CLoggerThread() override;

    std::string GetThreadName() const override = 0;
    void interrupt() override;
    void requestExit() override;

    // Called by the reader. A full queue makes the caller wait for room up to kQueueWaitMs; what is
    // still dropped is counted and reported once when the burst ends. Length 0 queues the stop marker,
    // which is never dropped.
    bool QueueReceivedLogData(const void* data, unsigned long length);
    size_t QueueLength() const;

    void SetCacheParameters(unsigned long maxEntries, unsigned int maxAgeMs, unsigned int maxIdleMs);
    void SetNumberOfOldCopies(int n);
    void SetMaxFileSizeKiB(int64_t kib) { m_MaxFileSizeKiB = kib; }
    void SetMaxQueueLength(size_t n) { m_MaxQueue = n; }
    virtual bool CacheMaintenance();
    virtual bool GetLogData(_Driver kind, long from, long to, const std::string& label, LogDataCallback callback,
                            void* context);
    virtual void OnSecurityConfigurationChanged() {}
    virtual void SetDriverName(const std::string& name);

    const std::string& GetLogFilePath() const { return m_Path; }
    // The logger's syslog sender (the configuration sets it; tools and tests may too).
    CSyslogger& Syslog() { return m_Syslog; }
    const std::string& GetLogDirectory() const { return m_Directory; }
    uint64_t GetCacheMaxEntries() const { return m_CacheMaxEntries; }
    uint32_t GetCacheMaxAge() const { return m_CacheMaxAge; }
    uint32_t GetCacheMaxIdle() const { return m_CacheMaxIdle; }
    size_t CacheSize() const;
    uint64_t DroppedRecords() const { return m_DroppedTotal; }
    // Records the drain has handed to WriteLogDataToCache.
    uint64_t ProcessedRecords() const { return m_Processed.load(); }

    // Both a transport header and an IPv4 or IPv6 header, and TCP or UDP.
    static bool HasPorts(const qva_log_entry_s* record);
    static uint8_t Protocol(const qva_log_entry_s* record);
    static bool HostIsInList(uint32_t ipv4, const IpSpaceList* list);

    // The record's line and its times in microseconds since 1970; public for tests and fuzzing.
    virtual bool BinaryToAscii(const void* record, std::string& text, long long& firstTime, long long& lastTime) = 0;
    // One record as the drain handles it (tests drive it directly).
    void WriteLogDataToCache(const std::string& data);
    bool FlushBufferedData(bool all);

    static constexpr unsigned kQueueWaitMs = 1000;
    static constexpr const char* s_Trace = "Logr";

protected:
    void OnRun() override;
    void OnExit() override;
    virtual bool AnalyzeLogEntry(const std::string&, const long long&, const void*) { return true; }
    virtual bool ConvertOldLogs() { return true; }
    virtual bool ProcessLogEntry(const std::string& text, const long long& time, const void* record) = 0;
    virtual bool SyslogFormat(const void*, std::string&) { return false; }
    virtual bool WriteFileHeader() { return true; }

    bool ProcessLogData(const std::string& text, long long time, const void* record);
    bool SyslogSend(const std::string& text, const void* record, long seconds);
    bool CacheRecord(const std::string& text, long long firstTime, long long lastTime, uint32_t repeat);
    // Writes one line (text mode) or the bytes (binary mode); opens the file on demand.
    bool WriteRecord(const std::string& text, const CBufferedLogRecord& entry);
    bool WriteRawData(size_t length, const void* bytes);
    bool CloseAndRotateFile();
    bool RotateFiles();
    bool RemoveOldFiles(bool oldestOnly);
    bool RemoveOldestFile();
    // Files of the directory whose names begin with `name`, current file first, oldest copy last;
    // false when the directory cannot be read.
    bool GetAllLogFiles(const std::string& name, std::vector<std::string>& files);
    bool DrainQueue(unsigned ms);
    bool EnsureDirectory();
    bool OpenFile();

    void SetBinaryMode(bool binary) { m_bBinary = binary; }
    bool IsFileOpen() const { return m_Fd >= 0; }

    std::unique_ptr<IpSpaceList> m_pIgnoreList;  // source addresses whose records are not logged
    // Bytes of the record that WriteLogDataToCache hands to the overrides (header and data).
    size_t m_RecordLength = QVA_LOG_ENTRY_SIZE;

private:
    bool WriteCacheEntry(std::map<std::string, CBufferedLogRecord>::iterator it);
    void ReportDrops();

    std::map<std::string, CBufferedLogRecord> m_Cache;
    uint64_t m_CacheMaxEntries = 128;
    uint32_t m_CacheMaxAge = 1800000;
    uint32_t m_CacheMaxIdle = 900000;
    mutable std::recursive_mutex m_CacheCS;

    std::recursive_mutex m_FileCS;
    int m_Fd = -1;
    bool m_bBinary = false;

    std::string m_DriverName;
    std::string m_SyslogPrefix;
    CSyslogger m_Syslog;
    int64_t m_MaxFileSizeKiB = 1024;
    int m_OldCopies = 7;

    mutable std::mutex m_QueueCS;
    std::condition_variable m_QueueCond;  // records queued, stop requested
    std::condition_variable m_RoomCond;   // the consumer took records
    std::deque<std::string> m_Queue;
    size_t m_MaxQueue = 512;
    uint64_t m_Dropped = 0;       // of the current burst
    uint64_t m_DroppedTotal = 0;  // since start
    std::atomic<uint64_t> m_Processed{0};

    bool m_bOutOfSpace = false;
    std::recursive_mutex m_MaintenanceCS;

    std::string m_Path;
    std::string m_Directory;
    std::string m_FileName;
    std::string m_LastNonPrintableFile;
    uint32_t m_Delivered[2] = {0, 0};
    uint64_t m_Rotations = 0;  // under the file mutex

    static std::mutex m_InitCS;
};

}  // namespace GFAgent

#include "agent/events/LoggerThread.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <thread>

#include "agent/core/AgentServices.h"
#include "common/byteorder.h"
#include "qvacore/Files.h"
#include "qvacore/Log.h"
#include "qvacore/Time.h"

namespace GFAgent {

std::mutex CLoggerThread::m_InitCS;

namespace {

constexpr size_t kMaxDownloadLine = 9343;
constexpr size_t kDownloadBlock = 65536;  // read under the file mutex at a time

bool Terminating()
{
    CAgentServices* app = wxGetAppPtr();
    return app && app->IsTerminating();
}

std::string DefaultDirectory()
{
    CAgentServices* app = wxGetAppPtr();
    if (!app)
        return "log";
    if (app->IsTestMode())
        return app->GetWorkingDir() + "/log";
    return "/var/log/" + app->GetAppName();
}

// The numeric suffix after the last dot; 0 without one or when it is not a number.
long Suffix(const std::string& name)
{
    size_t dot = name.rfind('.');
    if (dot == std::string::npos || dot + 1 >= name.size())
        return 0;
    char* end = nullptr;
    long n = std::strtol(name.c_str() + dot + 1, &end, 10);
    return *end == '\0' && n >= 0 ? n : 0;
}

bool MakeDirectories(const std::string& dir)
{
    std::error_code ec;
    if (std::filesystem::is_directory(dir, ec))
        return true;
    std::filesystem::create_directories(dir, ec);
    if (ec)
        return false;
    chmod(dir.c_str(), 0755);
    return true;
}

// Seconds of a line: its last field (first time, microseconds), else its local date prefix; -1 when
// it yields neither.
long LineTime(const std::string& line)
{
    size_t comma = line.rfind(',');
    if (comma != std::string::npos) {
        const char* p = line.c_str() + comma + 1;
        char* end = nullptr;
        unsigned long long us = std::strtoull(p, &end, 10);
        if (end != p && us != 0)
            return long(us / 1000000ULL);
    }
    struct tm tm = {};
    if (std::sscanf(line.c_str(), "%4d/%2d/%2d, %2d:%2d:%2d", &tm.tm_year, &tm.tm_mon, &tm.tm_mday, &tm.tm_hour,
                    &tm.tm_min, &tm.tm_sec) != 6)
        return -1;
    tm.tm_year -= 1900;
    tm.tm_mon -= 1;
    tm.tm_isdst = -1;
    time_t t = mktime(&tm);
    return t == time_t(-1) ? -1 : long(t);
}

} // namespace

CLoggerThread::CLoggerThread(const char* syslogName, const char* fileName, const std::string& directory)
    : m_Syslog(syslogName ? syslogName : "")
{
    m_Directory = directory.empty() ? DefaultDirectory() : directory;
    m_FileName = fileName ? fileName : "";
    m_Path = m_Directory + "/" + m_FileName;
    std::lock_guard<std::mutex> lock(m_InitCS);
    if (!MakeDirectories(m_Directory))
        QvaCore::LogError("6003|%.128s", m_Directory.c_str());
    else
        QvaCore::SecureFileOrDirectory(m_Directory, false);
}

CLoggerThread::~CLoggerThread()
{
    if (m_Fd >= 0)
        close(m_Fd);
    m_Syslog.Close();
}

void CLoggerThread::SetDriverName(const std::string& name)
{
    m_DriverName = name;
    m_SyslogPrefix = name + ": ";
}

void CLoggerThread::interrupt()
{
    {
        std::lock_guard<std::mutex> lock(m_QueueCS);
    }
    m_QueueCond.notify_all();
    QvaCore::CRunnable::interrupt();
}

void CLoggerThread::requestExit()
{
    QvaCore::CRunnable::requestExit();
    {
        std::lock_guard<std::mutex> lock(m_QueueCS);
    }
    m_QueueCond.notify_all();
    m_RoomCond.notify_all();
}

// ---- queue ----

bool CLoggerThread::QueueReceivedLogData(const void* data, unsigned long length)
{
    std::unique_lock<std::mutex> lock(m_QueueCS);
    if (length == 0) {
        m_Queue.emplace_back();  // the stop marker always gets in
    } else {
        if (m_Queue.size() >= m_MaxQueue) {
            m_RoomCond.wait_for(lock, std::chrono::milliseconds(kQueueWaitMs),
                                [this] { return m_Queue.size() < m_MaxQueue || IsExitRequested(); });
        }
        if (m_Queue.size() >= m_MaxQueue) {
            ++m_Dropped;
            ++m_DroppedTotal;
            return true;
        }
        if (m_Dropped)
            ReportDrops();
        m_Queue.emplace_back(static_cast<const char*>(data), length);
    }
    // The consumer drains the whole queue after each wake: only the first record after it ran dry
    // needs to wake it.
    bool wake = m_Queue.size() == 1;
    lock.unlock();
    if (wake)
        m_QueueCond.notify_one();
    return true;
}

void CLoggerThread::ReportDrops()
{
    QvaCore::LogError("%.64s - log record queue size exceeded. %llu records dropped.", GetThreadName().c_str(),
                      (unsigned long long)m_Dropped);
    m_Dropped = 0;
}

size_t CLoggerThread::QueueLength() const
{
    std::lock_guard<std::mutex> lock(m_QueueCS);
    return m_Queue.size();
}

bool CLoggerThread::DrainQueue(unsigned ms)
{
    std::this_thread::yield();
    QvaCore::LogTrace(s_Trace, "DrainQueue(): waiting up to %u msec for our queue of events awaiting formatting to empty",
                      ms);
    uint32_t start = QvaCore::SystemTickCount();
    for (;;) {
        if (QueueLength() == 0)
            return true;
        if (uint32_t(QvaCore::SystemTickCount() - start) >= ms || Terminating())
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(std::max(1u, ms / 16)));
    }
}

void CLoggerThread::OnRun()
{
    std::string name = GetThreadName();
    QvaCore::LogTrace(s_Trace, "%.64s::OnRun()", name.c_str());
    if (m_Path.empty() || m_FileName.empty()) {
        QvaCore::LogError("%.64s::OnRun() - log file path and name not initialized.", name.c_str());
        return;
    }
    if (access(m_Path.c_str(), F_OK) == 0)
        QvaCore::SecureFileOrDirectory(m_Path, false);
    ConvertOldLogs();

    while (!Terminating() && !TestDestroy(0)) {
        {
            // The predicate is tested under the queue mutex, so a record or the stop marker queued
            // between the test and the wait is never missed; the bound lets the loop see the
            // terminate flag.
            std::unique_lock<std::mutex> lock(m_QueueCS);
            m_QueueCond.wait_for(lock, std::chrono::milliseconds(1000),
                                 [this] { return !m_Queue.empty() || IsExitRequested(); });
        }
        for (;;) {
            std::string record;
            {
                std::lock_guard<std::mutex> lock(m_QueueCS);
                if (m_Queue.empty())
                    break;
                record = std::move(m_Queue.front());
                m_Queue.pop_front();
                if (m_Dropped && m_Queue.empty())
                    ReportDrops();
            }
            m_RoomCond.notify_one();
            if (record.empty()) {
                QvaCore::LogTrace(s_Trace, "%.64s: shutting down.", name.c_str());
                return;
            }
            if (record.size() == 96) {
                static const uint8_t one[4] = {0, 0, 0, 1};
                record.append(reinterpret_cast<const char*>(one), 4);
            }
            // Records already queued are written even while stopping: the queue is bounded.
            WriteLogDataToCache(record);
            m_Processed.fetch_add(1);
        }
    }
}

void CLoggerThread::OnExit()
{
    std::lock_guard<std::recursive_mutex> lock(m_MaintenanceCS);
    {
        std::lock_guard<std::mutex> q(m_QueueCS);
        if (m_Dropped)
            ReportDrops();
    }
    FlushBufferedData(true);
}

// ---- one record ----

void CLoggerThread::WriteLogDataToCache(const std::string& data)
{
    QvaCore::LogTrace(s_Trace, "WriteLogDataToCache(recordSize=%llu) for %.32s", (unsigned long long)data.size(),
                      m_DriverName.c_str());
    if (data.empty())
        return;
    // The subclasses read the whole header: shorter records are padded with zeros, never over-read.
    std::string padded;
    const std::string* rec = &data;
    if (data.size() < QVA_LOG_ENTRY_SIZE) {
        padded = data;
        padded.resize(QVA_LOG_ENTRY_SIZE, '\0');
        rec = &padded;
    }
    std::string text;
    long long first = 0, last = 0;
    m_RecordLength = rec->size();
    if (!BinaryToAscii(rec->data(), text, first, last))
        return;
    if (!ProcessLogData(text, first, rec->data()))
        return;
    uint32_t repeat = qv::load_be32(reinterpret_cast<const uint8_t*>(rec->data()) + 96);
    CacheRecord(text, first, last, repeat);
}

bool CLoggerThread::ProcessLogData(const std::string& text, long long time, const void* record)
{
    QvaCore::LogTrace(s_Trace, "ProcessLogData() for %.32s", m_DriverName.c_str());
    if (text.empty())
        return false;
    m_Syslog.UpdateConfig();
    if (ProcessLogEntry(text, time, record)) {
        SyslogSend(text, record, long(time / 1000000));
        return AnalyzeLogEntry(text, time, record);
    }
    AnalyzeLogEntry(text, time, record);
    return false;
}

bool CLoggerThread::SyslogSend(const std::string& text, const void* record, long seconds)
{
    if (!m_Syslog.GetSyslogEnabled() || m_Syslog.GetSyslogHost().empty())
        return true;
    QvaCore::LogTrace(s_Trace, "SyslogSend()");
    if (!m_Syslog.IsOpen() && !m_Syslog.Open())
        return false;
    std::string line;
    if (!SyslogFormat(record, line))
        line = text;
    if (!m_Syslog.GetSyslogFormatCEF())
        line = m_SyslogPrefix + line;
    if (!m_Syslog.Send(line.c_str(), seconds)) {
        QvaCore::LogSysError("CLoggerThread::SyslogSend() - send failed");
        return false;
    }
    return true;
}

// ---- cache ----

bool CLoggerThread::CacheRecord(const std::string& text, long long firstTime, long long lastTime, uint32_t repeat)
{
    std::lock_guard<std::recursive_mutex> lock(m_CacheCS);
    uint32_t now = QvaCore::SystemTickCount();
    auto it = m_Cache.find(text);
    if (it == m_Cache.end()) {
        m_Cache.emplace(text, CBufferedLogRecord{now, firstTime, now, lastTime, repeat});
        QvaCore::LogTrace(s_Trace, "CacheRecord() - added %.32s record to cache. Size of cache is now %llu records",
                          m_DriverName.c_str(), (unsigned long long)m_Cache.size());
    } else {
        CBufferedLogRecord& e = it->second;
        e.touched = now;
        e.count += repeat;
        e.firstTime = std::min<int64_t>(e.firstTime, firstTime);
        e.lastTime = std::max<int64_t>(e.lastTime, lastTime);
        QvaCore::LogTrace(s_Trace, "CacheRecord() - incremented count to %u for cached %.32s record that is %lu msec old",
                          e.count, m_DriverName.c_str(), (unsigned long)uint32_t(now - e.created));
    }
    return FlushBufferedData(false);
}

size_t CLoggerThread::CacheSize() const
{
    std::lock_guard<std::recursive_mutex> lock(m_CacheCS);
    return m_Cache.size();
}

bool CLoggerThread::WriteCacheEntry(std::map<std::string, CBufferedLogRecord>::iterator it)
{
    bool ok = WriteRecord(it->first, it->second);
    m_Cache.erase(it);
    return ok;
}

bool CLoggerThread::FlushBufferedData(bool all)
{
    std::lock_guard<std::recursive_mutex> lock(m_CacheCS);
    bool ok = true;
    uint32_t now = QvaCore::SystemTickCount();
    auto oldest = m_Cache.end();
    uint32_t oldestAge = 0, oldestIdle = 0;
    for (auto it = m_Cache.begin(); it != m_Cache.end();) {
        uint32_t age = now - it->second.created;
        uint32_t idle = now - it->second.touched;
        if (all || age >= m_CacheMaxAge || idle >= m_CacheMaxIdle) {
            QvaCore::LogTrace(s_Trace,
                              "FlushBufferedData() - flushing %.32s record with repeat count %u of age %lu msec last "
                              "touched %lu msec ago",
                              m_DriverName.c_str(), it->second.count, (unsigned long)age, (unsigned long)idle);
            auto next = std::next(it);
            if (oldest == it)
                oldest = m_Cache.end();
            ok = WriteCacheEntry(it) && ok;
            it = next;
            continue;
        }
        if (oldest == m_Cache.end() || age > oldestAge || (age == oldestAge && idle >= oldestIdle)) {
            oldest = it;
            oldestAge = age;
            oldestIdle = idle;
        }
        ++it;
    }
    if (m_Cache.size() > m_CacheMaxEntries) {
        if (oldest == m_Cache.end()) {
            QvaCore::LogWarning("FlushBufferedData() - %.32s cache is too big, but we didn't locate the oldest record!",
                                m_DriverName.c_str());
        } else {
            QvaCore::LogTrace(s_Trace, "FlushBufferedData() - %.32s cache is too big, flushing oldest (%lu msec) record",
                              m_DriverName.c_str(), (unsigned long)oldestAge);
            ok = WriteCacheEntry(oldest) && ok;
        }
    }
    return CloseAndRotateFile() && ok;
}

void CLoggerThread::SetCacheParameters(unsigned long maxEntries, unsigned int maxAgeMs, unsigned int maxIdleMs)
{
    {
        std::lock_guard<std::recursive_mutex> lock(m_CacheCS);
        if (maxEntries > 1024)
            maxEntries = 1024;
        if (maxEntries == 0) {
            maxAgeMs = 0;
            maxIdleMs = 0;
        } else {
            maxAgeMs = std::clamp(maxAgeMs, 60000u, 3600000u);
            maxIdleMs = std::clamp(maxIdleMs, 10000u, maxAgeMs);
        }
        m_CacheMaxEntries = maxEntries;
        m_CacheMaxAge = maxAgeMs;
        m_CacheMaxIdle = maxIdleMs;
    }
    std::lock_guard<std::recursive_mutex> lock(m_CacheCS);
    while (m_Cache.size() > m_CacheMaxEntries) {
        size_t before = m_Cache.size();
        if (!FlushBufferedData(false) || m_Cache.size() >= before)
            break;
    }
}

bool CLoggerThread::CacheMaintenance()
{
    std::lock_guard<std::recursive_mutex> lock(m_MaintenanceCS);
    return FlushBufferedData(false);
}

// ---- file ----

bool CLoggerThread::EnsureDirectory()
{
    std::lock_guard<std::mutex> lock(m_InitCS);
    if (!MakeDirectories(m_Directory)) {
        QvaCore::LogError("6003|%.128s", m_Directory.c_str());
        return false;
    }
    QvaCore::SecureFileOrDirectory(m_Directory, false);
    return true;
}

bool CLoggerThread::OpenFile()
{
    if (m_Fd >= 0)
        return true;
    // The directory is made (and secured) only when it is missing, not on every open.
    m_Fd = open(m_Path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
    if (m_Fd < 0 && errno == ENOENT) {
        if (!EnsureDirectory())
            return false;
        m_Fd = open(m_Path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
    }
    if (m_Fd < 0) {
        QvaCore::LogError("6001|%.128s", m_Path.c_str());
        return false;
    }
    struct stat st;
    if (fstat(m_Fd, &st) == 0 && st.st_size == 0) {
        QvaCore::SecureFileOrDirectory(m_Path, false);
        if (!WriteFileHeader())
            return false;
    }
    return true;
}

bool CLoggerThread::WriteRecord(const std::string& text, const CBufferedLogRecord& entry)
{
    std::lock_guard<std::recursive_mutex> lock(m_FileCS);
    if (!OpenFile())
        return false;
    if (m_bBinary)
        return WriteRawData(text.size(), text.data());
    time_t seconds = time_t(entry.firstTime / 1000000);
    struct tm tm;
    char date[64] = "";
    if (localtime_r(&seconds, &tm))
        strftime(date, sizeof date, "%Y/%m/%d, %H:%M:%S, ", &tm);
    char tail[96];
    std::snprintf(tail, sizeof tail, ", %u, %llu, %llu\n", entry.count, (unsigned long long)entry.lastTime,
                  (unsigned long long)entry.firstTime);
    std::string line;
    line.reserve(text.size() + 120);
    line.append(date).append(text).append(tail);
    return WriteRawData(line.size(), line.data());
}

bool CLoggerThread::WriteRawData(size_t length, const void* bytes)
{
    std::lock_guard<std::recursive_mutex> lock(m_FileCS);
    if (m_Fd < 0)
        return false;
    const char* p = static_cast<const char*>(bytes);
    bool retried = false;
    size_t written = 0;
    while (length > 0) {
        ssize_t n = write(m_Fd, p, length);
        if (n > 0) {
            p += n;
            length -= size_t(n);
            written += size_t(n);
            retried = false;
            continue;
        }
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0 && errno == ENOSPC && !retried) {
            if (!m_bOutOfSpace) {
                QvaCore::LogWarning("Out of space on the log file disk. Trying to make room by deleting old log files.");
                QvaCore::LogInfo("6009|");
                m_bOutOfSpace = true;
            }
            if (CAgentServices* app = wxGetAppPtr())
                app->UpdateLastHeartbeatTimestamp(true);
            retried = true;
            if (RemoveOldestFile())
                continue;
        } else if (!(n < 0 && errno == ENOSPC)) {
            QvaCore::LogError("6002|%.128s", m_Path.c_str());
        }
        // A write that gives up takes back what it wrote: half a line would spoil the next one.
        struct stat st;
        if (written && fstat(m_Fd, &st) == 0 && st.st_size >= off_t(written))
            (void)!ftruncate(m_Fd, st.st_size - off_t(written));
        close(m_Fd);
        m_Fd = -1;
        return false;
    }
    m_bOutOfSpace = false;
    return true;
}

bool CLoggerThread::CloseAndRotateFile()
{
    std::lock_guard<std::recursive_mutex> lock(m_FileCS);
    if (m_Fd < 0)
        return true;
    struct stat st;
    int rc = fstat(m_Fd, &st);
    close(m_Fd);
    m_Fd = -1;
    if (rc != 0) {
        QvaCore::LogError("6004|%.128s", m_Path.c_str());
        return false;
    }
    if (Terminating())
        return false;
    if (st.st_size / 1024 < m_MaxFileSizeKiB)
        return true;
    return RotateFiles();
}

bool CLoggerThread::RotateFiles()
{
    std::lock_guard<std::recursive_mutex> lock(m_FileCS);
    QvaCore::LogTrace(s_Trace, "RotateFiles() for %.32s", m_DriverName.c_str());
    if (!RemoveOldFiles(false))
        return false;
    m_Delivered[0] = m_Delivered[1] = 0;
    ++m_Rotations;
    bool ok = true;
    for (int n = m_OldCopies - 1; n >= 0; --n) {
        std::string from = n == 0 ? m_Path : m_Path + "." + std::to_string(n);
        std::string to = m_Path + "." + std::to_string(n + 1);
        if (access(from.c_str(), F_OK) != 0)
            continue;
        QvaCore::LogTrace(s_Trace, "RotateFiles() - renaming %.128s to %.128s", from.c_str(), to.c_str());
        if (rename(from.c_str(), to.c_str()) != 0) {
            QvaCore::LogError("6007|%.128s|%.128s|%.128s", from.c_str(), to.c_str(), strerror(errno));
            ok = false;
            continue;
        }
        QvaCore::SecureFileOrDirectory(to, false);
    }
    // Without old copies the file simply starts again.
    if (m_OldCopies <= 0 && access(m_Path.c_str(), F_OK) == 0)
        unlink(m_Path.c_str());
    return ok;
}

bool CLoggerThread::GetAllLogFiles(const std::string& name, std::vector<std::string>& files)
{
    files.clear();
    DIR* dir = opendir(m_Directory.c_str());
    if (!dir) {
        QvaCore::LogError("6005|%.128s|%.128s", m_Directory.c_str(), strerror(errno));
        return false;
    }
    while (struct dirent* e = readdir(dir)) {
        std::string entry = e->d_name;
        if (entry.compare(0, name.size(), name) != 0)
            continue;
        struct stat st;
        std::string full = m_Directory + "/" + entry;
        if (lstat(full.c_str(), &st) != 0 || !S_ISREG(st.st_mode))
            continue;
        files.push_back(entry);
    }
    closedir(dir);
    std::stable_sort(files.begin(), files.end(),
                     [](const std::string& a, const std::string& b) { return Suffix(a) < Suffix(b); });
    return true;
}

bool CLoggerThread::RemoveOldFiles(bool oldestOnly)
{
    QvaCore::LogTrace(s_Trace, "RemoveOldFiles() for %.32s", m_DriverName.c_str());
    std::vector<std::string> files;
    if (!GetAllLogFiles(m_FileName, files)) {
        QvaCore::LogWarning("3300|%.128s", strerror(errno));
        return false;
    }
    for (auto it = files.rbegin(); it != files.rend(); ++it) {
        // Only the log file itself and its numbered copies: "qva_mpnp.x" or "qva_mpnpfoo" are not ours.
        if (*it != m_FileName && it->compare(0, m_FileName.size() + 1, m_FileName + ".") != 0)
            continue;
        long n = Suffix(*it);
        if (*it != m_FileName && n == 0)
            continue;
        if (!(n >= m_OldCopies || (oldestOnly && n > 0)))
            continue;
        std::string full = m_Directory + "/" + *it;
        if (unlink(full.c_str()) != 0) {
            QvaCore::LogError("6006|%.128s|%.128s", full.c_str(), strerror(errno));
            continue;
        }
        QvaCore::LogTrace(s_Trace, "Deleted log file %.128s", full.c_str());
        if (oldestOnly)
            return true;
    }
    return true;
}

bool CLoggerThread::RemoveOldestFile()
{
    QvaCore::LogTrace(s_Trace, "RemoveOldestFile() for %.32s", m_DriverName.c_str());
    return RemoveOldFiles(true);
}

void CLoggerThread::SetNumberOfOldCopies(int n)
{
    std::lock_guard<std::recursive_mutex> lock(m_FileCS);
    if (n < m_OldCopies) {
        m_OldCopies = n;
        RemoveOldFiles(false);
    } else {
        m_OldCopies = n;
    }
}

// ---- helpers ----

uint8_t CLoggerThread::Protocol(const qva_log_entry_s* record)
{
    uint32_t flags = record->flags;
    const uint8_t* b = qva_log_bytes(record);
    if (flags & QVA_LF_IPV4)
        return b[QVA_LOG_OFF_IP4_PROTO];
    if (flags & QVA_LF_IPV6)
        return b[QVA_LOG_OFF_IP6_NEXT];
    return 0;
}

bool CLoggerThread::HasPorts(const qva_log_entry_s* record)
{
    uint32_t flags = record->flags;
    if (!(flags & (QVA_LF_IPV4 | QVA_LF_IPV6)) || !(flags & QVA_LF_TRANSPORT))
        return false;
    uint8_t proto = Protocol(record);
    return proto == 6 || proto == 17;
}

bool CLoggerThread::HostIsInList(uint32_t ipv4, const IpSpaceList* list)
{
    if (!list)
        return false;
    for (const IpSpace& s : *list) {
        if (s.isRange ? (s.first <= ipv4 && ipv4 <= s.second) : ((ipv4 ^ s.first) & s.second) == 0)
            return true;
    }
    return false;
}

// ---- log download ----

bool CLoggerThread::GetLogData(_Driver kind, long from, long to, const std::string& label, LogDataCallback callback,
                               void* context)
{
    DrainQueue(750);
    {
        // Only the flush holds off the writer: everything seen so far goes into the files.
        std::lock_guard<std::recursive_mutex> lock(m_MaintenanceCS);
        QvaCore::LogTrace(s_Trace, "GetLogData(%lu, %lu, %.128s) for %.32s", (unsigned long)from, (unsigned long)to,
                          label.c_str(), m_DriverName.c_str());
        FlushBufferedData(true);
    }
    long slack;
    {
        std::lock_guard<std::recursive_mutex> c(m_CacheCS);
        slack = long((uint64_t(m_CacheMaxAge) + 500) / 1000);
    }
    const char letter = kind == DRIVER_PAYLOAD ? 'd' : 'f';
    const int k = kind == DRIVER_PAYLOAD ? 1 : 0;

    // The files are listed and opened together under the file mutex, oldest first: a rotation during
    // the download renames or removes names, never what is already open. The reading itself takes the
    // mutex only for each block, so the writer never waits for the manager's side of a download.
    struct Source {
        std::string name, full;
        bool primary = false;
        int fd = -1;
    };
    std::vector<Source> sources;
    struct CloseAll {
        std::vector<Source>& list;
        ~CloseAll()
        {
            for (auto& s : list)
                if (s.fd >= 0)
                    close(s.fd);
        }
    } closeAll{sources};
    uint32_t delivered = 0;
    uint64_t rotations = 0;
    {
        std::lock_guard<std::recursive_mutex> fileLock(m_FileCS);
        std::vector<std::string> files;
        if (!GetAllLogFiles(m_FileName, files)) {
            QvaCore::LogWarning("3300|%.128s", strerror(errno));
            return false;
        }
        for (auto it = files.rbegin(); it != files.rend(); ++it) {
            Source source;
            source.name = *it;
            source.full = m_Directory + "/" + *it;
            source.primary = *it == m_FileName;
            QvaCore::LogTrace(s_Trace, "GetLogData() - Looking at file %.128s", source.full.c_str());
            if (source.primary)
                QvaCore::LogTrace(s_Trace, "GetLogData() - File is primary");
            if (from != 0) {
                struct stat st;
                if (stat(source.full.c_str(), &st) != 0) {
                    QvaCore::LogSysError("Failed to retrieve file times for '%s'", source.full.c_str());
                    continue;
                }
                if (st.st_mtime < from) {
                    QvaCore::LogTrace(s_Trace, "GetLogData() - Skipping all of file %s since it's older than we want.",
                                      source.full.c_str());
                    continue;
                }
            }
            source.fd = open(source.full.c_str(), O_RDONLY | O_CLOEXEC);
            if (source.fd < 0) {
                QvaCore::LogWarning("3001|%.64s|%.128s", it->c_str(), strerror(errno));
                continue;
            }
            sources.push_back(std::move(source));
        }
        delivered = m_Delivered[k];
        rotations = m_Rotations;
    }
    uint32_t deliveredNow = delivered;
    std::vector<char> block(kDownloadBlock);
    for (const Source& source : sources) {
        if (Terminating())
            break;
        const std::string& full = source.full;
        const bool primary = source.primary;
        size_t at = 0, filled = 0;
        auto next = [&]() -> int {
            if (at == filled) {
                ssize_t n;
                {
                    std::lock_guard<std::recursive_mutex> fileLock(m_FileCS);
                    do
                        n = read(source.fd, block.data(), block.size());
                    while (n < 0 && errno == EINTR);
                }
                if (n <= 0)
                    return EOF;
                at = 0;
                filled = size_t(n);
            }
            return static_cast<unsigned char>(block[at++]);
        };
        uint32_t lineNo = 0;
        bool firstLine = true;
        bool stop = false;
        std::string line;
        int c = 0;
        while (!stop && c != EOF) {
            // One line of up to kMaxDownloadLine characters; a control character spoils the line.
            line.clear();
            bool damaged = false;
            while ((c = next()) != EOF) {
                if (c == '\n' || c == '\r')
                    break;
                if (c < ' ' || c > '~')
                    damaged = true;
                else if (!damaged)
                    line.push_back(char(c));
                if (line.size() >= kMaxDownloadLine)
                    break;
            }
            if (c == EOF && line.empty() && !damaged)
                break;
            if (line.empty() && !damaged)
                continue;
            ++lineNo;
            if (damaged) {
                std::lock_guard<std::recursive_mutex> fileLock(m_FileCS);
                if (m_LastNonPrintableFile != full) {
                    QvaCore::LogWarning("!6001!Non-printable data encountered in log file '%.256s'. The file may be "
                                        "corrupt, and if so, it should be deleted.",
                                        full.c_str());
                    m_LastNonPrintableFile = full;
                }
                continue;
            }
            size_t c1 = line.find(',');
            size_t c2 = c1 == std::string::npos ? c1 : line.find(',', c1 + 1);
            size_t c3 = c2 == std::string::npos ? c2 : line.find(',', c2 + 1);
            if (c3 == std::string::npos || c3 == 0 || line[c3 - 1] != letter)
                continue;
            long t = LineTime(line);
            if (t < 0)
                continue;
            if (to != 0 && firstLine && t > to + slack) {
                QvaCore::LogTrace(s_Trace, "GetLogData() - Skipping all of file %.128s since it's newer than we want.",
                                  full.c_str());
                break;
            }
            firstLine = false;
            bool deliver = from == 0 || t >= from || (primary && lineNo > delivered && t >= from - slack);
            if (to != 0 && t > to) {
                if (t > to + slack)
                    QvaCore::LogTrace(s_Trace,
                                      "GetLogData() - Skipping rest of file %.128s since the timestamps are newer than "
                                      "we want.",
                                      full.c_str());
                break;
            }
            if (!deliver)
                continue;
            if (primary && lineNo > deliveredNow)
                deliveredNow = lineNo;
            std::string out = line.size() > 22 ? line.substr(22) : std::string();
            if (!callback(context, t, slack, out)) {
                stop = true;
                break;
            }
        }
        if (stop)
            break;
    }
    {
        // The line numbers count in the current file: a rotation since the files were opened made a new one.
        std::lock_guard<std::recursive_mutex> fileLock(m_FileCS);
        if (m_Rotations == rotations && deliveredNow > m_Delivered[k])
            m_Delivered[k] = deliveredNow;
    }
    return true;
}

} // namespace GFAgent

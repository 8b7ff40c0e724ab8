#include "agent/core/AgentLogWatcher.h"

#include <syslog.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>

#include "qvacore/Time.h"

namespace GFAgent {

CAgentLogWatcher::CAgentLogWatcher(const std::string& identity, bool echo)
    : m_Identity(identity.empty() ? "CAgentLogWatcher" : identity), m_bEcho(echo)
{
    openlog(m_Identity.c_str(), LOG_PID | LOG_CONS, LOG_LOCAL0);
}

void CAgentLogWatcher::ReleaseDatabase()
{
    std::lock_guard lock(m_DbLock);
    m_Insert.reset();
    m_pDb.reset();
}

std::string CAgentLogWatcher::StripPrefixes(const std::string& message, std::optional<int64_t>* seconds)
{
    size_t at = 0;
    while (at < message.size() && (message[at] == '!' || message[at] == '^')) {
        char mark = message[at];
        size_t close = message.find(mark, at + 1);
        if (mark == '^') {
            char* end = nullptr;
            long long value = std::strtoll(message.c_str() + at + 1, &end, 10);
            if (end != message.c_str() + at + 1)
                *seconds = value;
        }
        if (close == std::string::npos)
            return {};  // a group never closed swallows the rest
        at = close + 1;
    }
    return message.substr(at);
}

std::optional<SAgentEvent> CAgentLogWatcher::ParseEvent(const std::string& text, int level,
                                                        std::optional<int64_t> seconds, int64_t nowMillis)
{
    size_t bar = text.find('|');
    if (bar == std::string::npos || bar < 1 || bar > 4)
        return std::nullopt;
    SAgentEvent event;
    event.code = static_cast<int32_t>(std::atoi(text.c_str()));
    event.severity = GFRpc::CAgentEvent::ToSeverity(static_cast<unsigned long>(level));
    if (seconds) {
        event.time = *seconds;
        event.jTime = *seconds * 1000;
    } else {
        event.time = (nowMillis + 500) / 1000;
        event.jTime = nowMillis;
    }
    event.data = text.substr(bar + 1);
    return event;
}

namespace {

constexpr const char kInsertSql[] =
    "INSERT INTO AgentEvents (jTime, severity, data, time, code) VALUES (?1, ?2, ?3, ?4, ?5);";
// The row limit is enforced every this many inserts: counting the rows on each would cost more than
// the insert.
constexpr unsigned kTrimInterval = 64;

struct SQueuedEvent {
    uint64_t sequence;
    SAgentEvent event;
};

// The retry queue (events whose insert failed), oldest first.
std::mutex g_QueueLock;
std::deque<SQueuedEvent> g_Queue;
uint64_t g_NextSequence = 1;

// Serialises the operations that delete rows (confirm, clear). Each of them starts a new generation,
// so that a receipt taken before can no longer delete rows whose ids were given out again.
std::mutex g_DeleteLock;
std::atomic<uint64_t> g_Generation{1};

void Bind(CSqliteStatement& statement, const SAgentEvent& event)
{
    statement.Bind(1, event.jTime);
    statement.Bind(2, event.severity);
    statement.Bind(3, event.data);
    statement.Bind(4, event.time);
    statement.Bind(5, event.code);
}

void RunInsert(CSqliteStatement& statement, const SAgentEvent& event)
{
    Bind(statement, event);
    try {
        statement.ExecuteUpdate();
    } catch (...) {
        statement.ClearBindings();
        statement.Reset();
        throw;
    }
    statement.ClearBindings();
    statement.Reset();
}

std::unique_ptr<GFRpc::CAgentEvent> ToRecord(const SAgentEvent& event)
{
    auto record = std::make_unique<GFRpc::CAgentEvent>();
    record->code = event.code;
    record->severity = event.severity;
    record->time = event.time;
    record->jTime = event.jTime;
    record->data = event.data;
    return record;
}

}  // namespace

CAgentLogWatcher::~CAgentLogWatcher()
{
    // Queued events get a last chance to be stored rather than being dropped with the target.
    if (QueuedCount() > 0) {
        std::lock_guard lock(m_DbLock);
        try {
            if (!m_pDb) {
                auto db = std::make_unique<CSqliteDatabase>(nullptr, nullptr);
                if (db->Open(DB_AGENT, JOURNALMODE_WAL, false))
                    m_pDb = std::move(db);
            }
            if (m_pDb && !m_Insert)
                m_Insert.emplace(m_pDb->Prepare(kInsertSql));
            std::lock_guard queueLock(g_QueueLock);
            while (m_Insert && !g_Queue.empty()) {
                RunInsert(*m_Insert, g_Queue.front().event);
                g_Queue.pop_front();
            }
        } catch (const CSqliteException&) {
        }
    }
    ReleaseDatabase();
    closelog();
}

std::atomic<int64_t> CAgentLogWatcher::s_MaxRows{10000};

size_t CAgentLogWatcher::QueuedCount()
{
    std::lock_guard lock(g_QueueLock);
    return g_Queue.size();
}

void CAgentLogWatcher::InsertLocked(const SAgentEvent& event)
{
    RunInsert(*m_Insert, event);
    if (++m_InsertsSinceTrim >= kTrimInterval)
        TrimLocked();
}

void CAgentLogWatcher::TrimLocked()
{
    m_InsertsSinceTrim = 0;
    CSqliteStatement trim = m_pDb->Prepare(
        "DELETE FROM AgentEvents WHERE rowid IN (SELECT rowid FROM AgentEvents ORDER BY rowid "
        "LIMIT max(0, (SELECT count(*) FROM AgentEvents) - ?1));");
    trim.Bind(1, s_MaxRows.load());
    trim.ExecuteUpdate();
}

bool CAgentLogWatcher::StoreEvent(const SAgentEvent& event, std::string& failure)
{
    std::lock_guard lock(m_DbLock);
    bool stored = false;
    try {
        if (!m_pDb) {
            auto db = std::make_unique<CSqliteDatabase>(nullptr, nullptr);
            if (!db->Open(DB_AGENT, JOURNALMODE_WAL, false)) {
                failure = "unable to open the agent database";
                return false;
            }
            m_pDb = std::move(db);
        }
        if (!m_Insert)
            m_Insert.emplace(m_pDb->Prepare(kInsertSql));
        InsertLocked(event);
        stored = true;
        // Queued events go in with the one that just did, oldest first; one that fails again stays
        // at the head.
        std::lock_guard queueLock(g_QueueLock);
        while (!g_Queue.empty()) {
            InsertLocked(g_Queue.front().event);
            g_Queue.pop_front();
        }
    } catch (const CSqliteException& e) {
        failure = e.what();
    }
    return stored;
}

void CAgentLogWatcher::QueueEvent(const SAgentEvent& event)
{
    std::lock_guard lock(g_QueueLock);
    if (g_Queue.size() < kMaxQueued)
        g_Queue.push_back({g_NextSequence++, event});
}

bool CAgentLogWatcher::FetchAll(GFRpc::CAgentEvents& events, const QvaCore::CRunnable* runnable,
                                SAgentEventReceipt* receipt)
{
    events.items.clear();
    SAgentEventReceipt handedOut;
    handedOut.generation = g_Generation.load();
    {
        std::lock_guard lock(g_QueueLock);
        for (const auto& queued : g_Queue) {
            events.Add(ToRecord(queued.event));
            handedOut.queuedThrough = queued.sequence;
        }
    }
    if (receipt)
        *receipt = handedOut;
    CSqliteDatabase db(runnable);
    if (!db.Open(DB_AGENT, JOURNALMODE_WAL, false))
        return false;
    try {
        db.Begin();
        CSqliteStatement select =
            db.Prepare("SELECT rowid, jTime, severity, data, time, code FROM [AgentEvents] ORDER BY [jTime], rowid;");
        while (select.Step()) {
            SAgentEvent event;
            handedOut.rowsThrough = std::max(handedOut.rowsThrough, select.GetInt64(0));
            event.jTime = select.GetInt64(1);
            event.severity = static_cast<int32_t>(select.GetInt64(2));
            event.data = select.GetText(3);
            event.time = select.GetInt64(4);
            event.code = static_cast<int32_t>(select.GetInt64(5));
            events.Add(ToRecord(event));
        }
        db.Commit();
    } catch (const CSqliteException& e) {
        QvaCore::LogError("!3010!%s", e.what());
        return false;
    }
    if (receipt)
        *receipt = handedOut;
    return true;
}

bool CAgentLogWatcher::ConfirmFetch(const SAgentEventReceipt& receipt, const QvaCore::CRunnable* runnable)
{
    std::lock_guard deleteLock(g_DeleteLock);
    if (receipt.generation != g_Generation.load())
        return false;  // the store was cleared or confirmed since: what remains may be new
    g_Generation++;
    {
        std::lock_guard lock(g_QueueLock);
        while (!g_Queue.empty() && g_Queue.front().sequence <= receipt.queuedThrough)
            g_Queue.pop_front();
    }
    if (receipt.rowsThrough == 0)
        return true;
    CSqliteDatabase db(runnable);
    if (!db.Open(DB_AGENT, JOURNALMODE_WAL, false))
        return false;
    try {
        CSqliteStatement remove = db.Prepare("DELETE FROM [AgentEvents] WHERE rowid <= ?1;");
        remove.Bind(1, receipt.rowsThrough);
        remove.ExecuteUpdate();
    } catch (const CSqliteException& e) {
        QvaCore::LogError("!3010!%s", e.what());
        return false;
    }
    return true;
}

bool CAgentLogWatcher::Clear()
{
    std::lock_guard deleteLock(g_DeleteLock);
    g_Generation++;
    {
        std::lock_guard lock(g_QueueLock);
        g_Queue.clear();
    }
    CSqliteDatabase db;
    if (!db.Open(DB_AGENT, JOURNALMODE_WAL, false))
        return false;
    try {
        db.ExecuteUpdate("DELETE FROM [AgentEvents];");
    } catch (const CSqliteException& e) {
        QvaCore::LogError("!3010!%s", e.what());
        return false;
    }
    return true;
}

std::optional<bool> CAgentLogWatcher::HasStoredEvent(const std::string& message, int64_t sinceMillis)
{
    std::optional<int64_t> seconds;
    const auto event = ParseEvent(StripPrefixes(message, &seconds), QvaCore::LogLevel_Info, seconds, sinceMillis);
    if (!event)
        return false;  // not an event: never stored
    CSqliteDatabase db;
    if (!db.Open(DB_AGENT, JOURNALMODE_WAL, false))
        return std::nullopt;
    try {
        CSqliteStatement select =
            db.Prepare("SELECT 1 FROM [AgentEvents] WHERE [code] = ?1 AND [data] = ?2 AND [jTime] >= ?3 LIMIT 1;");
        select.Bind(1, static_cast<int64_t>(event->code));
        select.Bind(2, event->data);
        select.Bind(3, seconds ? event->jTime : sinceMillis);
        return select.Step();
    } catch (const CSqliteException& e) {
        QvaCore::LogError("!3010!%s", e.what());
        return std::nullopt;
    }
}

bool CAgentLogWatcher::FromINI(const GFRpc::CAgentEvents& events)
{
    CSqliteDatabase db;
    if (!db.Open(DB_AGENT, JOURNALMODE_WAL, false))
        return false;
    try {
        db.Begin();
        CSqliteStatement insert = db.Prepare(kInsertSql);
        for (const auto& record : events) {
            SAgentEvent event;
            event.code = record->code.value_or(0);
            event.severity = record->severity.value_or(GFRpc::CAgentEvent::SeverityInfo);
            event.time = record->time.value_or(0);
            event.jTime = event.time * 1000;
            event.data = record->data.value_or(std::string());
            RunInsert(insert, event);
        }
        db.Commit();
    } catch (const CSqliteException& e) {
        QvaCore::LogError("!3010!%s", e.what());
        return false;
    }
    return true;
}

void CAgentLogWatcher::RaiseStatusLevel(int level)
{
    static const int kRaise[] = {4, 3, 2, 1};
    if (level < 0 || level > 3)
        return;
    int wanted = kRaise[level];
    int current = m_StatusLevel.load();
    while (current < wanted && !m_StatusLevel.compare_exchange_weak(current, wanted)) {
    }
}

void CAgentLogWatcher::DoLog(QvaCore::LogLevel level, const std::string& message, time_t)
{
    std::optional<int64_t> seconds;
    std::string text = StripPrefixes(message, &seconds);
    bool toSyslog = true;
    if (auto event = ParseEvent(text, level, seconds, QvaCore::TimeNowMillis())) {
        std::string failure;
        if (!StoreEvent(*event, failure))
            QueueEvent(*event);
        if (!failure.empty())
            QvaCore::LogError("!3010!%s", failure.c_str());  // not an event: it does not come back here
        RaiseStatusLevel(level);
        toSyslog = level <= QvaCore::LogLevel_Warning ||
                   (QvaCore::IsLoggingEnabled() && QvaCore::IsAllowedTraceMask("Appl"));
    }
    if (m_bEcho || (m_bEchoErrors && level <= QvaCore::LogLevel_Error))
        std::fprintf(stderr, "%s\n", text.c_str());
    if (!m_bEcho && level <= QvaCore::LogLevel_Warning)
        QvaCore::LogTrace("Log", "%s", text.c_str());  // errors and warnings beside the trace that led to them
    if (!toSyslog)
        return;
    static const int kPriority[] = {LOG_CRIT, LOG_ERR, LOG_WARNING, LOG_NOTICE, LOG_NOTICE, LOG_INFO, LOG_DEBUG, LOG_NOTICE};
    int priority = level >= 0 && level <= 7 ? kPriority[level] : LOG_DEBUG;
    std::lock_guard lock(m_SyslogLock);
    syslog(priority, "%s", text.c_str());
}

}  // namespace GFAgent

#include "agent/core/AgentLogWatcher.h"

#include <syslog.h>

#include <cstdio>
#include <cstdlib>

#include "qvacore/Time.h"

namespace GFAgent {

CAgentLogWatcher::CAgentLogWatcher(const std::string& identity, bool echo)
    : m_Identity(identity.empty() ? "CAgentLogWatcher" : identity), m_bEcho(echo)
{
    openlog(m_Identity.c_str(), LOG_PID | LOG_CONS, LOG_LOCAL0);
}

CAgentLogWatcher::~CAgentLogWatcher()
{
    ReleaseDatabase();
    closelog();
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
    event.severity = level;
    if (seconds) {
        event.time = static_cast<int32_t>(*seconds);
        event.jTime = *seconds * 1000;
    } else {
        event.time = static_cast<int32_t>((nowMillis + 500) / 1000);
        event.jTime = nowMillis;
    }
    event.data = text.substr(bar + 1);
    return event;
}

void CAgentLogWatcher::StoreEvent(const SAgentEvent& event)
{
    std::lock_guard lock(m_DbLock);
    if (!m_pDb) {
        auto db = std::make_unique<CSqliteDatabase>(nullptr, nullptr);
        if (!db->Open(DB_AGENT, JOURNALMODE_WAL, false))
            return;
        m_pDb = std::move(db);
    }
    if (!m_Insert)
        m_Insert.emplace(m_pDb->Prepare("INSERT INTO AgentEvents (jTime, severity, data, time, code) VALUES (?1, ?2, ?3, ?4, ?5);"));
    m_Insert->Bind(1, event.jTime);
    m_Insert->Bind(2, event.severity);
    m_Insert->Bind(3, event.data);
    m_Insert->Bind(4, event.time);
    m_Insert->Bind(5, event.code);
    try {
        m_Insert->ExecuteUpdate();
    } catch (...) {
        m_Insert->ClearBindings();
        m_Insert->Reset();
        throw;
    }
    m_Insert->ClearBindings();
    m_Insert->Reset();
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
        try {
            StoreEvent(*event);
        } catch (const CSqliteException& e) {
            failure = e.what();
        }
        if (!failure.empty())
            QvaCore::LogError("!3010!%s", failure.c_str());  // not an event: it does not come back here
        RaiseStatusLevel(level);
        toSyslog = level <= QvaCore::LogLevel_Warning ||
                   (QvaCore::IsLoggingEnabled() && QvaCore::IsAllowedTraceMask("Appl"));
    }
    if (m_bEcho)
        std::fprintf(stderr, "%s\n", text.c_str());
    if (!toSyslog)
        return;
    static const int kPriority[] = {LOG_CRIT, LOG_ERR, LOG_WARNING, LOG_NOTICE, LOG_NOTICE, LOG_INFO, LOG_DEBUG, LOG_NOTICE};
    int priority = level >= 0 && level <= 7 ? kPriority[level] : LOG_DEBUG;
    std::lock_guard lock(m_SyslogLock);
    syslog(priority, "%s", text.c_str());
}

}  // namespace GFAgent

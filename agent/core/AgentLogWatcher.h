#pragma once
// The agent's process-wide log target: a message whose text is "code|data" becomes an agent event in
// the AgentEvents table of the agent database; every message is copied to the system log.
//
// Message prefixes: "!n!" groups are dropped, a "^seconds^" group sets the event time.

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "agent/core/SqliteDatabase.h"
#include "qvacore/Log.h"

namespace GFAgent {

struct SAgentEvent {
    int32_t code = 0;
    int32_t severity = 0;
    int32_t time = 0;
    int64_t jTime = 0;
    std::string data;
};

class CAgentLogWatcher : public QvaCore::CLogTarget {
public:
    // identity: the name for the system log; echo: also write every message to standard error.
    CAgentLogWatcher(const std::string& identity, bool echo);
    ~CAgentLogWatcher() override;

    void DoLog(QvaCore::LogLevel level, const std::string& text, time_t when) override;

    // Closes the database handle; the next event opens it again. Called before the process forks,
    // so that no SQLite handle crosses a fork.
    void ReleaseDatabase();

    // The event status level: 0 nothing to report, up to 4 after a fatal error.
    int GetStatusLevel() const { return m_StatusLevel.load(); }

    // Splits the message prefixes off: the text, and the event time in seconds when a "^...^" group
    // gave one.
    static std::string StripPrefixes(const std::string& message, std::optional<int64_t>* seconds);
    // The event of a text whose first '|' stands at index 1 to 4.
    static std::optional<SAgentEvent> ParseEvent(const std::string& text, int level,
                                                 std::optional<int64_t> seconds, int64_t nowMillis);

private:
    void StoreEvent(const SAgentEvent& event);
    void RaiseStatusLevel(int level);

    std::mutex m_DbLock;  // guards the handle and the statement
    std::unique_ptr<CSqliteDatabase> m_pDb;
    std::optional<CSqliteStatement> m_Insert;
    std::mutex m_SyslogLock;
    std::string m_Identity;  // syslog keeps the pointer
    bool m_bEcho;
    std::atomic<int> m_StatusLevel{0};
};

}  // namespace GFAgent

#pragma once
// The agent's process-wide log target: a message whose text is "code|data" becomes an agent event in
// the AgentEvents table of the agent database; every message is copied to the system log.
//
// Message prefixes: "!n!" groups are dropped, a "^seconds^" group sets the event time.
//
// Events whose insert fails (the database locked or broken) wait in a bounded retry queue and are
// stored with the next event that goes in. The manager fetches events with a receipt: nothing
// handed out leaves the store until the caller confirms that its response went out.
//
// Locks: the member database lock before the retry-queue lock, never the other way round.

#include <atomic>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "agent/core/SqliteDatabase.h"
#include "gfrpc/events.h"
#include "qvacore/Log.h"

namespace QvaCore {
class CRunnable;
}

namespace GFAgent {

struct SAgentEvent {
    int32_t code = 0;
    int32_t severity = 0;
    int64_t time = 0;   // seconds since 1970
    int64_t jTime = 0;  // milliseconds since 1970
    std::string data;
};

// What one FetchAll handed out: the queued events up to a sequence number and the stored rows up to a
// row id, both as they stood when the fetch ran.
struct SAgentEventReceipt {
    uint64_t queuedThrough = 0;  // 0: none
    int64_t rowsThrough = 0;     // 0: none
    uint64_t generation = 0;     // the store's generation (a Clear starts a new one)
};

class CAgentLogWatcher : public QvaCore::CLogTarget {
public:
    // identity: the name for the system log; echo: also write every message to standard error.
    CAgentLogWatcher(const std::string& identity, bool echo);
    ~CAgentLogWatcher() override;

    void DoLog(QvaCore::LogLevel level, const std::string& text, time_t when) override;

    // While set (start-up, before the process detaches from its terminal), errors are also written to
    // standard error, so that a start that fails says why where it was started.
    void SetEchoErrors(bool on) { m_bEchoErrors = on; }

    // Closes the database handle; the next event opens it again. Called before the process forks,
    // so that no SQLite handle crosses a fork.
    void ReleaseDatabase();

    // The event status level: 0 nothing to report, up to 4 after a fatal error.
    int GetStatusLevel() const { return m_StatusLevel.load(); }
    // Reads and resets it (the agent status request).
    int TakeStatusLevel() { return m_StatusLevel.exchange(0); }

    // Every event not yet delivered: the queued ones first (oldest first), then the stored ones in
    // jTime order. Nothing is removed: pass the receipt to ConfirmFetch once the events reached the
    // manager. False when the database could not be read (the queued events are handed out anyway).
    static bool FetchAll(GFRpc::CAgentEvents& events, const QvaCore::CRunnable* runnable,
                         SAgentEventReceipt* receipt);
    // Removes what a fetch handed out; events logged since then stay.
    static bool ConfirmFetch(const SAgentEventReceipt& receipt, const QvaCore::CRunnable* runnable);
    // Deletes every stored and queued event.
    static bool Clear();
    // Stores events read from the settings file, their jTime taken from their time.
    static bool FromINI(const GFRpc::CAgentEvents& events);
    // Whether the store holds the event a message (as logged) makes, logged at or after a time in
    // milliseconds since 1970: a writer that cannot tell whether a stop came before or after its event
    // asks before it logs the event again. Empty when the store cannot say (the database cannot be
    // opened or read): the writer asks again later rather than guess.
    static std::optional<bool> HasStoredEvent(const std::string& message, int64_t sinceMillis);

    // The most rows AgentEvents keeps; the oldest go first beyond it.
    static std::atomic<int64_t> s_MaxRows;
    // The retry queue's capacity.
    static constexpr size_t kMaxQueued = 1024;
    static size_t QueuedCount();

    // Splits the message prefixes off: the text, and the event time in seconds when a "^...^" group
    // gave one.
    static std::string StripPrefixes(const std::string& message, std::optional<int64_t>* seconds);
    // The event of a text whose first '|' stands at index 1 to 4.
    static std::optional<SAgentEvent> ParseEvent(const std::string& text, int level,
                                                 std::optional<int64_t> seconds, int64_t nowMillis);

private:
    // Stores the event and then the queued ones; false when the event itself did not go in.
    bool StoreEvent(const SAgentEvent& event, std::string& failure);
    static void QueueEvent(const SAgentEvent& event);
    void InsertLocked(const SAgentEvent& event);
    void TrimLocked();
    void RaiseStatusLevel(int level);

    std::mutex m_DbLock;  // guards the handle, the statement and the trim counter
    std::unique_ptr<CSqliteDatabase> m_pDb;
    std::optional<CSqliteStatement> m_Insert;
    unsigned m_InsertsSinceTrim = 0;
    std::mutex m_SyslogLock;
    std::string m_Identity;  // syslog keeps the pointer
    bool m_bEcho;
    std::atomic<bool> m_bEchoErrors{false};
    std::atomic<int> m_StatusLevel{0};
};

// Captures log text into a caller's string while it lives (see QvaCore::CLogCapture).
class CLogGrabber : public QvaCore::CLogCapture {
public:
    using QvaCore::CLogCapture::CLogCapture;
};

}  // namespace GFAgent

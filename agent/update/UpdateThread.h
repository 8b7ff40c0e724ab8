#pragma once
// Update threads: the base both share (the pass loop with its pending action, the update lock,
// the configured sources grouped by priority, product texts, the trace trap), the component update
// thread and the relay server.

#include <array>
#include <chrono>
#include <atomic>
#include <cstdarg>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "common/icf.h"
#include "common/icfrelay.h"
#include "qvacore/Log.h"
#include "qvacore/Runnable.h"

namespace GFRpc {
class CCfComponentInfo;
class CCfComponentInfoResult;
class CCfUpdateComponents;
}  // namespace GFRpc

namespace GFAgent {

// Collects the update library's trace lines during one update step; lines with the same directory
// are grouped under one heading line.
class CTraceTrap {
public:
    void Clear();
    void Log(const char* fmt, ...) __attribute__((format(printf, 2, 3)));
    void LogV(const char* fmt, va_list args);
    // Logs the header (an agent event message) at information level, with the body after a newline.
    void Publish(const std::string& header);
    // The message Publish logs.
    std::string Text(const std::string& header) const;
    void Arm(bool armed);
    bool IsArmed() const;
    std::string Body() const;

private:
    mutable std::mutex m_Lock;
    std::string m_Prefix;
    std::string m_Body;
    bool m_bArmed = false;
};

// Frees what getAgentConfigurationCurrentFeedSources allocated.
void FreeFeedSources(ICFRELAY_Source* sources, uint64_t count, ICFRELAY_Proxy* proxies, uint64_t proxyCount);

class CUpdateThread : public QvaCore::CRunnable {
public:
    static constexpr int kSlots = 16;
    struct SSlot {
        ICFRELAY_Source* first = nullptr;
        uint64_t count = 0;
    };
    enum EAction { ActionNothing = 0, ActionUpdate = 1, ActionRollback = 2 };

    CUpdateThread();
    ~CUpdateThread() override;

    std::string GetThreadName() const override = 0;
    // The installed (or mirrored) components for the manager; null with status and text set.
    virtual std::unique_ptr<GFRpc::CCfComponentInfoResult> GetComponentInfo(int& status, std::string& text) = 0;
    virtual bool LoadiCF() = 0;
    virtual bool UnloadiCF() = 0;
    virtual bool DoUpdate() = 0;
    virtual bool DoNothing() { return true; }
    virtual bool DoRollback() { return true; }
    virtual void UpdateConfig(bool keepSources);
    virtual bool HasRollback() { return false; }
    virtual bool IsLibraryLoaded() = 0;
    // Run once when the thread starts, before the library is loaded: work a stop cut off is finished
    // or undone, and requests a stop cut off are ended with an event.
    virtual void FinishCutOffInstall() {}

    // A manager's (or a scheduled) request; status 0 accepted, 1 rejected with the reason. Always true.
    bool RequestUpdate(const GFRpc::CCfUpdateComponents& request, int& status, std::string& text);
    void OnSecurityConfigurationChanged();
    void ClearSources();
    void SetErrorEvent(const char* fmt, ...) __attribute__((format(printf, 2, 3)));
    std::string GetProductId(bool forAgent) const;

    static void GetLanguage(const std::string& region, int& language, int& regionCode);
    static void ProductToString(const ICFRELAY_EntityItem& item, std::string& out, bool withVersion);
    static bool StringToProduct(const std::string& text, ICFRELAY_Product& product);
    static std::unique_ptr<GFRpc::CCfComponentInfo> GetComponentInfo(const ICFRELAY_EntityItem& item, bool withVersion);
    static void FormatVersion(uint64_t major, uint64_t minor, uint64_t build, std::string& out, int trim);
    static bool ConvertVersionFormatCF2UI(int cls, int type, const ICF_Version& version, std::string& out);
    static bool ConvertVersionFormatCF2UI(int cls, int type, const std::string& version, std::string& out);

    // Tests read the groups and the pending action.
    SSlot GetSlot(int i) const { return m_Slots[i]; }
    int GetPendingAction() const { return m_PendingAction.load(); }
    CTraceTrap& GetTraceTrap() { return m_TraceTrap; }
    // The update lock is held for every pass; a test takes it to look like a running update.
    std::timed_mutex& GetUpdateLock() { return m_UpdateLock; }
    // How long the ending of a cut-off request is asked about while the event store cannot say
    // whether it holds it, before it is logged anyway (tests shorten it).
    static std::atomic<int> s_UndecidedLimitMs;

protected:
    void OnRun() override;
    void OnExit() override;
    // Sets the slots from scratch: tests and the relay's bundles build groups of their own.
    void SetSlot(int i, ICFRELAY_Source* first, uint64_t count) { m_Slots[i] = {first, count}; }
    // A request accepted is recorded on disk ("<thread name>.request" in the working directory) until
    // its pass has run, so that a start after a stop that cut it off ends it with an event.
    static std::string GetRequestFile(const std::string& threadName);
    void RecordRequest(int action);
    // Ends the request this pass ran with its event: the event is first recorded in the request's
    // file, then logged, then the file goes. A stop anywhere leaves the event logged or the file
    // that records it, never neither; a start then logs a recorded event unless the agent's event
    // store already holds it (EndCutOffRequests).
    void EndRequest(QvaCore::LogLevel level, const std::string& text);
    // A request's file: its action ("update" or "rollback"), and the event that ends it once
    // recorded (empty before).
    struct SRequestRecord {
        std::string action;
        QvaCore::LogLevel level = QvaCore::LogLevel_Info;
        int64_t since = 0;  // milliseconds since 1970, taken before the event was logged
        std::string ending;
    };
    static bool ReadRequest(const std::string& path, SRequestRecord& record);
    // Records `text` as the ending of the request in `path`, then logs it (once, however many
    // requests it ends), then removes the files.
    static void EndRequests(const std::vector<std::string>& paths, QvaCore::LogLevel level, const std::string& text);
    enum class ERecorded { None, Ended, Undecided };
    // Logs the recorded ending of a request a stop cut off after its event was recorded, unless the
    // event store holds it already, and removes its file (Ended); None when the request had no ending.
    // Undecided when the store cannot say whether it holds the event: the file stays and the thread
    // asks again at every pass (EndUndecidedRequests), logging it only once the store says it is not
    // there, or once it could not say for s_UndecidedLimitMs (a repeat then being better than none).
    static ERecorded EndRecordedRequest(const std::string& path, bool lastTry = false);
    void EndUndecidedRequests();
    // The requests EndRecordedRequest left undecided, and since when.
    std::vector<std::pair<std::string, std::chrono::steady_clock::time_point>> m_Undecided;

    int m_LastGoodSlot = 0;
    int m_RotationCounter = 0;
    std::atomic<bool> m_bConfigChanged{false};
    std::timed_mutex m_UpdateLock;
    std::atomic<int> m_PendingAction{ActionNothing};
    std::string m_ErrorEvent;
    std::array<SSlot, kSlots> m_Slots{};
    ICFRELAY_Source m_RequestedSource{};
    ICFRELAY_Source* m_pSources = nullptr;
    uint64_t* m_pPriorities = nullptr;
    uint64_t m_SourceCount = 0;
    ICFRELAY_Proxy* m_pProxies = nullptr;
    uint64_t m_ProxyCount = 0;
    int m_Language = 1;
    int m_Region = 1;
    CTraceTrap m_TraceTrap;
};

}  // namespace GFAgent

#include "agent/update/CurrentFeedThread.h"
#include "agent/update/RelayServer.h"

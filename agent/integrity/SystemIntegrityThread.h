#pragma once
// Integrity monitoring: keeps the rules in the integrity database in step with the configuration,
// decides when to scan and how, runs a bounded pool of scanner threads (one per subscan), watches
// free disk space, retries failed scanners, closes finished scans and reports them, and answers the
// manager's event, entity and status queries.

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_set>
#include <vector>

#include "agent/core/SqliteDatabase.h"
#include "gfrpc/events.h"
#include "gfrpc/integrity.h"
#include "qvacore/Runnable.h"

namespace GFAgent {

class CIntegrityScanThread;
class CSystemIntegrityOnChangeThread;

class CSystemIntegrityThread : public QvaCore::CRunnable {
public:
    // The integrity settings of the configuration.
    struct SSettings {
        bool realtime = true;
        int onChangePeriod1 = 0, onChangePeriod2 = 0;
        int minFreeDiskMb = 0;
        int cpuLimit = 0;
        std::string hashNames;
    };
    // Settings and rules in force; false when there is no configuration to read (no configuration
    // thread). The default reads the application's configuration thread.
    using ConfigSource = std::function<bool(SSettings&, std::vector<std::unique_ptr<GFRpc::CIntegrityRule>>*)>;

    CSystemIntegrityThread();
    ~CSystemIntegrityThread() override;
    std::string GetThreadName() const override { return "CSystemIntegrityThread"; }

    void SetConfigSource(ConfigSource source);

    // Entry points of the application.
    void OnSecurityConfigurationChanged();
    bool OnSystemIntegrityCommand(bool rebuild, const std::string& ids);
    // Both stop the scans, empty the rules, entities, scans and events, and end the thread.
    void OnActivation(QvaCore::CRunnable* caller);
    void OnDeactivate(QvaCore::CRunnable* caller);
    bool CommandHook() { return true; }
    void HandleVmotionStartup() {}
    bool IsSystemIntegrityScanRunning() const;
    // Entities scanned outside the agent go to the running scanner of their type (any running
    // scanner for an empty list); false when none runs.
    bool OnReceivedExternalEntityData(std::unique_ptr<GFRpc::CSqlEntitys> entities, bool realtime);
    // The outside scan was aborted: the scanners stop and what the scan recorded is removed.
    void OnExternalScanAborted();
    void SignalOnChangeDataAvailability();
    // The real-time change thread watches now: what changed before (while the agent was down, or in
    // changes it had not yet recorded when it ended) is found by one scan of the on-change sets.
    void RequestCatchUpScan();

    // The manager's queries, each on its own connection. result: the XML, or the error text.
    bool GetEvents(QvaCore::CRunnable* caller, long long lastId, long long secondId, long long from, long long to,
                   int limit, int& status, std::string& result);
    bool GetEntities(QvaCore::CRunnable* caller, long long lastId, int maxEntities, int& status, std::string& result);
    void GetStatus(QvaCore::CRunnable* caller, GFRpc::CImScanStatus& status);
    // Logs the finished scan's events (8000, 8001, 8002, 8015); the scan's elapsed milliseconds.
    bool GenerateScanCompletedEvent(int64_t scanId, int64_t& elapsedMs);
    // "%M:%S.%l" of an elapsed time, minutes not limited to 59.
    static std::string FormatElapsed(int64_t ms);

    // The rule ids that limit the next rebuild (tests).
    std::vector<int64_t> PendingRuleIds() const;
    static int MaxScanners();
    // Milliseconds between on-change scans after the last one took `lastDurationMs` (none completed
    // yet: the shortest interval).
    static unsigned OnChangeIntervalFor(bool completed, int64_t lastDurationMs);

    static constexpr int s_NumOldScansToKeep = 5;

protected:
    void OnRun() override;
    void OnExit() override;

private:
    void Deactivate(QvaCore::CRunnable* caller);
    bool OpenSystemIntegrityDb();
    void CloseSystemIntegrityDb();
    bool ReadConfig(SSettings& settings, std::vector<std::unique_ptr<GFRpc::CIntegrityRule>>* rules);
    void CheckRulesDiffer();
    void OnRulesChangedHaveLock();
    bool RuleExpansionDiffers(const GFRpc::CIntegrityRule& rule);
    bool RuleHashesDiffer(const GFRpc::CIntegrityRule& rule, const std::string& oldHashes);
    void InitiateScanHaveLock(int kind);
    int QueueIncompleteScanners();
    void DeleteQueuedScanners();
    void StopScannerThreads();
    // Sets the scan's end (and, when dropOld, deletes all but the last few scans) in one transaction.
    void CloseScan(int64_t scanId, bool dropOld = false);
    void CompleteScan(int64_t scanId, int kind);
    int64_t InsertMarker(const char* type);
    void RunPass(unsigned& wait);
    // At start: completes the scans whose scanners had all ended when the agent was stopped or killed.
    void CloseScansLeftOpen();
    // After a start with nothing to resume: rules without any entity get their rebuild.
    void RequestRebuildOfRulesWithoutEntitiesHaveLock();
    // The rules that have no entity row at all: id and name, in id order.
    std::vector<std::pair<int64_t, std::string>> RulesWithoutEntities();
    unsigned OnChangeInterval() const;

    std::unique_ptr<CSqliteDatabase> m_Db;
    ConfigSource m_ConfigSource;

    mutable std::mutex m_Lock;  // flags, rule ids, settings
    std::unordered_set<int64_t> m_RuleIds;
    SSettings m_Settings;
    std::string m_HashNames;  // of the last rule check
    bool m_bHaveHashNames = false;
    bool m_bRulesCheckPending = false;
    bool m_bRuleImportWarned = false;
    bool m_bOnChangeDataAvailable = false;
    bool m_bRebuildRequested = false;
    bool m_bScanForChangesRequested = false;
    // Sets asked to be scanned again (ScanEntitySetIds without a scan); when the last scan for changes
    // began.
    bool m_bRescanDue = false;
    bool m_bRescanStarted = false;
    uint32_t m_LastRescanTick = 0;
    bool m_bOnChangeScanDue = false;
    bool m_bCatchUpDue = false;
    // Of the last real-time change scan: its rows (their count and the range of their ids), and when
    // it started.
    int64_t m_RealtimeChangesAtStart = 0;
    int64_t m_RealtimeChangeIdsAtStart[2] = {0, 0};
    uint32_t m_LastRealtimeTick = 0;
    // Since when (ms since 1970) a scan for changes has waited for renames noticed before it (0: not
    // waiting).
    int64_t m_ScanHeldSinceMs = 0;
    bool m_bRulesDiffer = false;
    bool m_bResumeCheckPending = false;
    int m_OnChangeSetCount = -1;
    int64_t m_LastOnChangeDuration = 0;
    bool m_bOnChangeCompleted = false;
    uint32_t m_LastOnChangeTick = 0;

    std::mutex m_OnChangeLock;
    std::unique_ptr<CSystemIntegrityOnChangeThread> m_OnChange;
    mutable std::mutex m_RunningLock;
    std::vector<std::unique_ptr<CIntegrityScanThread>> m_Running;
    std::mutex m_QueueLock;
    std::deque<std::unique_ptr<CIntegrityScanThread>> m_Queue;

    int m_Retries = 0;
    bool m_bPaused = false;
    int m_WarnedMinimum = -1;
    uint32_t m_LastDiskCheck = 0;
    bool m_bDiskChecked = false;
};

}  // namespace GFAgent

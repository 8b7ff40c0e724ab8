#pragma once
// Real-time integrity changes: notifications of changed files, directories and processes are checked
// against the on-change entity sets and recorded in a cache attached to si.db as "onChange"; an entity
// quiet for a while (or changing for too long) has its records moved into si.db and the integrity
// thread runs a real-time change scan over them. Keys no rule includes stay cached as markers, so a
// repeated notification costs one look-up.

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

#include "agent/core/SqliteDatabase.h"
#include "agent/integrity/IntegrityKeyMatch.h"
#include "gfrpc/sientities.h"
#include "qvacore/Regex.h"
#include "qvacore/Runnable.h"
#include "qvacore/records.h"

namespace GFAgent {

class CSystemIntegrityThread;

class CSystemIntegrityOnChangeThread : public QvaCore::CRunnable {
public:
    static constexpr int kBaseChanged = -1000000;

    // The platform's thread (fanotify for files and directories, polling for processes).
    static std::unique_ptr<CSystemIntegrityOnChangeThread> CreateOnChangeThread(CSystemIntegrityThread* owner,
                                                                               int quietTimeMs, int maximumAgeMs);
    ~CSystemIntegrityOnChangeThread() override;
    std::string GetThreadName() const override { return "CSystemIntegrityOnChangeThread"; }

    // One notification: type "File", "Directory" or "Process", change code (1 created, 2 updated,
    // 3 deleted, 4 renamed with oldKey, kBaseChanged), time in ms since 1970 (0: now).
    void OnEntityChanged(const std::string& type, const std::string& key, int change, int64_t timeMs,
                         const std::string& user, const std::string& processDir, const std::string& processName,
                         const std::string& oldKey = {});
    void OnEntityChanged(const QvaCore::CHostMetaData& record, int change, int64_t timeMs, const std::string& user,
                         const std::string& processDir, const std::string& processName);
    // The on-change sets of the type that include the key (a process by its record).
    bool IsIncluded(const std::string& type, const std::string& key, std::set<int64_t>& ids);
    bool IsIncluded(const QvaCore::CHostMetaData& record, std::set<int64_t>& ids);
    // Whether the path is a search base of an on-change File or Directory set or lies below one: what
    // lies elsewhere is dismissed before any database work.
    bool IsBelowSearchBase(const std::string& path) const;

    // The changes quiet for the quiet time or older than the maximum age; all of them with `all`.
    void MoveOnChangeRecords(bool all = false);
    // When the earliest rename still cached (in its quiet time, not yet moved into si.db) was noticed,
    // in ms since 1970; INT64_MAX when none is. A scan of the sets waits for the renames noticed
    // before it was asked for: run ahead of them it would find each renamed file deleted at its old
    // name and created at its new one.
    int64_t EarliestCachedRename() const { return m_EarliestCachedRename.load(); }
    void PruneCachedRecords();
    void UpdateProcessInfo(bool notify);

    // Whether changes of the type are seen as they happen (every on-change set's file system is
    // watched, or processes are polled), so that periodic on-change scans can leave the type out.
    bool IsWatching(const std::string& type) const;

    // Test hooks: while set the monitor does not read its events (as if the agent were stopped); a
    // process poll interval in seconds (0: the setting); the number of threads that finished starting.
    static std::atomic<bool> s_HoldMonitor;
    static std::atomic<unsigned> s_ProcessCheckSeconds;
    // The cache's size limit (0: the setting); the records the cache held after its last pruning, and
    // those pruned in all.
    static std::atomic<int> s_CacheMaxSize;
    static std::atomic<int64_t> s_CachedRecords, s_RecordsPruned;
    static std::atomic<int> s_Started;
    // The kernel's id of the thread that last finished starting (for its CPU time).
    static std::atomic<uint64_t> s_ThreadId;
    // Counters of the file monitor: events read, those dismissed before any database work, and the
    // times its reading found the queue empty.
    static std::atomic<uint64_t> s_EventsRead, s_EventsDismissed, s_QueueEmptied;
    // The number of directory marks past which the file monitor marks whole file systems (0: its
    // default), and whether the last monitor started did so.
    static std::atomic<int> s_MarkLimit;
    static std::atomic<bool> s_FileSystemMarks;

protected:
    CSystemIntegrityOnChangeThread(CSystemIntegrityThread* owner, int quietTimeMs, int maximumAgeMs);
    void OnRun() override;
    void OnExit() override;
    virtual void OnMainLoopSleep(unsigned ms) = 0;
    // Starts watching the search bases of these File and Directory sets.
    virtual void StartMonitoring() = 0;
    virtual void StopMonitoring() {}
    // Records the notices the monitor holds unread (at the end, before the cache is kept).
    virtual void ReadPendingEvents() {}
    // Every on-change File and Directory set is to be rescanned (the monitor lost events).
    void OnAllBasesChanged();
    // The changes recorded between these share one transaction (the notices of one reading of the
    // monitor's queue) instead of one each. A failure in between loses the batch's records, so the
    // on-change sets are then scanned again; a crash loses only the cache, which the catch-up scan at
    // the next start stands in for.
    void BeginBatch();
    void EndBatch();

    struct SSetInfo {
        int64_t id = 0;
        std::string base;  // search base, no trailing separator
        std::shared_ptr<QvaCore::CRegex> directoryRegEx;
        int levels = 1;  // directory components the expression spans below the base
        int maxDepth = 0;
        bool openForTest = false;
        bool followLinks = false;  // symbolic links to directories below the base are entered
        CSystemIntegrityKeyMatch::Blocks blocks;
    };
    struct STypeInfo {
        std::string type;
        std::vector<SSetInfo> sets;
    };
    STypeInfo m_Directory{"Directory", {}}, m_File{"File", {}}, m_Process{"Process", {}};

private:
    void OpenDb();
    void CloseDb();
    void LoadTypeInfo(STypeInfo& info, const char* table);
    // Whether a file's records would go along with a rename from the name: it has a current record,
    // or a rename onto it is still to be applied.
    bool CarriesRecords(const std::string& type, const std::string& key);
    void OnEntityChangedInternal(const std::string& type, const std::string& key, int change, int64_t timeMs,
                                 const std::string& user, const std::string& process, const std::string& oldKey,
                                 const QvaCore::CHostMetaData* record, const char* leafType);
    void RecordChange(const std::string& type, const std::string& key, int change, int64_t timeMs,
                      const std::string& user, const std::string& processDir, const std::string& processName,
                      const std::string& oldKey, const QvaCore::CHostMetaData* record);
    // After a failed statement: the transaction rolled back, and in a batch the batch marked lost and
    // a new transaction begun for the rest of it.
    void RollBackAfterFailure();
    bool PathIncluded(const STypeInfo& info, const std::string& key, std::set<int64_t>& ids) const;
    void FlushTables();

    CSystemIntegrityThread* m_Owner;
    int m_QuietTimeMs, m_MaximumAgeMs;
    std::atomic<int64_t> m_EarliestCachedRename{INT64_MAX};
    int m_CacheMaxSize = 1024;
    std::atomic<bool> m_bProcessMonitoring{false};
    std::atomic<bool> m_bStarted{false};

protected:
    std::atomic<bool> m_bWatchingFiles{false};

private:
    bool m_bOwnTrace = false;
    bool m_bBatch = false;      // a batch's transaction is open
    bool m_bBatchLost = false;  // records of the batch were rolled back
    int64_t m_PinnedRowId = 0;
    std::string m_CacheFile;

    std::recursive_mutex m_DbLock;  // the monitor and this thread share the connection
    std::unique_ptr<CSqliteDatabase> m_Db;
    std::optional<CSqliteStatement> m_Moveable, m_FindChange, m_Details, m_CurrentSets, m_InsertDetail, m_InsertChange,
        m_Prune, m_SetLast;

    struct SKnownProcess {
        std::unique_ptr<QvaCore::CHostMetaData> record;
        std::string created;
    };
    std::map<uint32_t, SKnownProcess> m_KnownProcesses;
};

}  // namespace GFAgent

#pragma once
// One subscan of an integrity scan, run as a thread through numbered steps that are stored in the
// subscan row after each step, so that an interrupted subscan resumes where it stopped. Subclasses
// enumerate and read the entities of one type; this base compares them with the baseline and
// reports the changes as integrity events.

#include <atomic>
#include <cstdint>
#include <deque>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <openssl/types.h>

#include "agent/core/SqliteDatabase.h"
#include "agent/integrity/IntegrityKeyMatch.h"
#include "gfrpc/events.h"
#include "gfrpc/sientities.h"
#include "qvacore/Runnable.h"

namespace GFAgent {

class CSqlRecordTable;

// Thrown out of a content read that a stop ended: the entity being read is not recorded, and the
// subscan is taken up again from its last commit.
struct SReadStopped : std::exception {
    const char* what() const noexcept override { return "content read stopped"; }
};

class CIntegrityScanThread : public QvaCore::CRunnable {
public:
    enum Step : int {
        StepInit = 0,
        StepResetSupersededBy = 100000,
        StepMatchEntities = 200000,
        StepProcessRealtimeChanges = 250000,
        StepGatherAttributeValues = 300000,
        StepProcessExternalEntities = 350000,
        StepScanPostProcessing = 400000,
        StepFinished = 999999999,
    };
    enum Change { ChangeCreated = 1, ChangeUpdated = 2, ChangeDeleted = 3, ChangeRenamed = 4, ChangeRetired = 5 };
    static constexpr int64_t kMinRenameContentSize = 17;

    // The scanner of the subscan's entity type, not started; null (and logged) for another type.
    static std::unique_ptr<CIntegrityScanThread> CreateIntegrityScanThread(QvaCore::CRunnable* owner,
                                                                           const GFRpc::CSqlSubscan& subscan);
    ~CIntegrityScanThread() override;

    int64_t GetScanId() const;
    std::string GetEntityType() const;
    int GetScanKind() const { return m_ScanKind.load(std::memory_order_relaxed); }
    // The subscan reached its last step (valid once HasEnded() or the thread no longer runs).
    bool IsFinished() const { return m_bFinished; }
    // OnExit has run: the scanner does no more work, and its owner, awakened by it, may join it
    // although the thread is not yet marked as ended.
    bool HasEnded() const { return m_bEnded.load(std::memory_order_acquire); }
    // Percent of one CPU the scanner may use; 0 or 100 and above: no limit.
    int SetCpuLimit(int percent);

    // Sets supercededBy to -1 on the entity rows that meet the condition, with one retirement event
    // per run of consecutive ids; the number of rows changed.
    static int MarkExistingEntitiesAsDeprecated(CSqliteDatabase& db, const std::string& condition);
    // Deletes what unfinished scans recorded (entities above their start, events of entities that are
    // gone) and the unfinished scans, and makes current again what they had taken.
    static void DeleteIncompleteScanData(CSqliteDatabase& db);

    // Digests of one file's content in one pass; false, all three cleared, when reading failed.
    bool HashContent(const std::string& path, bool md5, bool sha1, bool sha256);
    // The same into the given strings (those not asked for are left alone); keeps no state of the
    // scanner, so it also runs on the read-ahead thread.
    bool HashContent(const std::string& path, bool md5, bool sha1, bool sha256, std::string& outMd5,
                     std::string& outSha1, std::string& outSha256);
    const std::string& Md5() const { return m_Md5; }
    const std::string& Sha1() const { return m_Sha1; }
    const std::string& Sha256() const { return m_Sha256; }

    // Entities scanned outside the agent, already carrying their attribute values, for step 350000;
    // null marks the end of the data. Real-time data is refused. Called from other threads.
    void OnReceivedExternalEntityData(std::unique_ptr<GFRpc::CSqlEntitys> entities, bool realtime);

    // Test hook: called after each directory walked and each key gathered (committed or not).
    static std::function<void()> s_ProgressHook;

protected:
    explicit CIntegrityScanThread(const GFRpc::CSqlSubscan& subscan);

    // One entity record of this scan with the set that produced it (the records of one set share it).
    struct EntityInfo {
        std::unique_ptr<GFRpc::CSqlEntity> entity = std::make_unique<GFRpc::CSqlEntity>();
        std::shared_ptr<const GFRpc::CSqlEntitySet> set;
    };
    using EntityInfoList = std::vector<EntityInfo>;
    using AttributesOfInterest = std::map<std::string, std::set<int64_t>>;

    // What GatherAttributes needs of one key from outside the database (file status, content
    // digests), read ahead of the key's turn on a helper thread while the scanner writes the keys
    // before it.
    struct SReadAhead {
        virtual ~SReadAhead() = default;
    };

    void OnRun() override;
    void OnExit() override;

    // Entity type specific work.
    virtual const char* GetTraceMask() const = 0;
    virtual std::unique_ptr<GFRpc::CSqlEntitySet> CreateEntitySetObject() const = 0;
    virtual const char* SetTableName() const = 0;
    virtual bool GatherAttributes(const std::string& key, EntityInfoList& list) = 0;
    virtual bool MatchSet(const GFRpc::CSqlEntitySet& set, const CSystemIntegrityKeyMatch::Blocks& blocks,
                          const GFRpc::CSqlIntegrityRule& rule, int maxDepth) = 0;
    virtual void RecordAttribute(const std::string& key, const std::string& name, const std::set<int64_t>& ids) = 0;
    virtual const CSystemIntegrityKeyMatch& GetKeyMatcher() const = 0;
    virtual void OnEntityUnchanged(const GFRpc::CSqlEntity& newRecord, const GFRpc::CSqlEntity& oldRecord);
    virtual bool OnThreadStartup();
    virtual void ClearEntityAttributeData();
    virtual bool OnCustomStep(int step);
    // Reads the key's data for GatherAttributes without the database and without the scanner's
    // per-entity members; null when the type reads nothing ahead. Runs on the read-ahead thread.
    virtual std::unique_ptr<SReadAhead> ReadAhead(const std::string& key, const EntityInfoList& list);
    // The data read ahead for the key GatherAttributes is called with; null when none was read.
    std::unique_ptr<SReadAhead> m_ReadAhead;

    // Content reading for HashContent: begin (false: nothing can be read), read at an offset (length
    // 0: end; false: error), end. The handle carries all state: the read-ahead thread reads too.
    virtual bool OnReadContentBegin(const std::string& path, void*& handle);
    virtual bool OnReadContent(const std::string& path, void* handle, int64_t offset, const uint8_t*& data,
                               size_t& length);
    virtual bool OnReadContentEnd(const std::string& path, void* handle);

    // Steps.
    bool OnInit();
    bool OnResetSupersededBy();
    bool OnMatchEntities();
    bool OnGatherAttributeValues();
    virtual bool OnProcessExternalEntities();
    bool OnScanPostProcessing();
    void OnError();

    // Real-time change records (step 250000).
public:
    struct SChangeDetail {
        int change = 0;
        int64_t whenChangedFirst = 0, whenChangedLast = 0;
        std::string keyCanonicalOld, user, process;
        int64_t rowId = 0;  // of the ChangeDetails row
    };
    // Runs of updates become one (earliest first time, latest last time, the distinct users and
    // processes on lines); updates right after a creation belong to the creation; a deletion followed
    // by a creation (a name unlinked and made again, as by a save through a link) is an update.
    static void CondenseChangeRecords(std::vector<SChangeDetail>& details);
    // Whether the entity of a key exists now, as the file system shows it (Unknown where the type
    // cannot tell).
    enum class Presence { Unknown, Present, Gone };
    // The one change a key's records come to, decided by the name as it is now rather than by the
    // order its notices came in (one notice may carry a creation and a deletion, and a burst leaves a
    // temporary name's notices behind): what changed since the last rename onto the key is an update
    // when the name exists and a deletion when it is gone; nothing when nothing is left to compare
    // (gone with no current record, or renamed onto and unchanged since).
    static std::optional<SChangeDetail> SettleChangeRecords(const std::vector<SChangeDetail>& details,
                                                            Presence presence, bool haveCurrent);
    static void AddLines(std::string& into, const std::string& more);
    // "(1,2)" or, for a directory row kept for the files below it, "File(1,2)"; false when malformed.
    static bool ParseEntitySetIds(const std::string& text, std::string& leafType, std::set<int64_t>& ids);

protected:
    bool ProcessExternalEntity(GFRpc::CSqlEntity& record);
    virtual bool ProcessExternalEntityAttribute(GFRpc::CSqlEntity& record, const std::set<int64_t>& ids,
                                                const GFRpc::CEntityAttribute& attribute);
    std::mutex m_ExternalLock;
    std::deque<std::unique_ptr<GFRpc::CSqlEntity>> m_External;

    bool OnProcessRealtimeChanges();
    // PassAll: every change of the key in order. Where names can be looked at, PassRenames applies
    // one rename (or base change) of a key, the detail `onlyDetail`, and removes it (the renames of
    // all keys go first, in the order they were made); then PassSettle the rest of each key as
    // SettleChangeRecords decides.
    enum Pass { PassAll, PassRenames, PassSettle };
    void ProcessRealtimeChanges(const std::string& key, const std::string& entitySetIds,
                                std::map<int64_t, std::optional<int>>& severities, Pass pass = PassAll,
                                int64_t onlyDetail = 0);
    void ProcessRealtimeChange(const std::string& key, const std::set<int64_t>& ids,
                               const std::vector<std::unique_ptr<GFRpc::CSqlEntitySet>>& sets,
                               const std::map<int64_t, std::optional<int>>& severities, const SChangeDetail& detail,
                               bool isLast);
    // Moves the current leaf records below the old key to the new key with a renamed event each; the
    // number moved.
    int HandleRenamedEntity(const std::string& oldKey, const std::string& newKey, const SChangeDetail& detail,
                            const std::string& leafType);
    // Whether a regular file below the directory key has neither a current record nor a change
    // waiting.
    bool UnaccountedBelow(const std::string& key, const std::string& leafType);
    // Adds an updated change of the key for the next pass over the changes.
    void QueueUpdated(const std::string& type, const std::string& key, const std::set<int64_t>& ids,
                      const SChangeDetail& detail);
    void RequestRescan(const std::string& type, const std::set<int64_t>& ids);
    virtual Presence KeyPresence(const std::string& key) const;
    // Whether a directory rename that is not applied yet leads to or from a directory above the key.
    bool BelowPendingRename(const std::string& key);
    // Whether a gone name's directory is gone too and its change is still to come or to be applied
    // (waited for at most kDirectoryChangeWaitMs after the name's last change).
    static constexpr int64_t kDirectoryChangeWaitMs = 60000;
    bool DirectoryChangePending(const std::string& key, const std::vector<SChangeDetail>& details);
    // The current leaf records in on-change sets below a container key.
    std::vector<std::unique_ptr<GFRpc::CSqlEntity>> CurrentBelow(const std::string& key, const std::string& leafType);
    // Deletes the current leaf records below a gone container whose names are gone too.
    void RetireGoneBelow(const std::string& key, const SChangeDetail& detail, const std::string& leafType);

    // Services for subclasses.
    bool ShouldShutdown();
    int CompareCheckpointInfoToEntity(int step, const GFRpc::CSqlEntitySet& set, const std::string& key) const;
    void GatherAttributesOfEntity(const std::string& key, const AttributesOfInterest& attributes);
    void WriteAttribute(const std::string& name, const std::string& value, const std::string& friendlyValue,
                        const std::set<int64_t>& ids, const std::string& internalValue = {});
    // A row that says what the scanner knows of an attribute it has no value of (its internal value):
    // the value is NULL, so the row counts for nothing in the record's attribute hash, and the
    // manager's fetch leaves it out.
    void WriteAttributeWithoutValue(const std::string& name, const std::set<int64_t>& ids,
                                    const std::string& internalValue);
    static std::string TrimAttributeName(const std::string& name);
    static int MaxKeyPathDepth(const CSystemIntegrityKeyMatch::Blocks& blocks);
    bool ShouldDescend(const CSystemIntegrityKeyMatch::Blocks& blocks, const std::string& base,
                       const std::string& path) const;
    static void SortKeys(std::vector<std::string>& keys);
    int64_t InsertEntity(const GFRpc::CSqlEntitySet& set, const GFRpc::CSqlIntegrityRule& rule,
                         const std::string& key);
    void SaveSubscan();
    // The checkpoint changed: the subscan row is written before the next commit.
    void CheckpointChanged() { m_bSubscanChanged = true; }
    void SetStep(int step);  // next step, checkpoint cleared, saved
    void BeginImmediate();
    void CommitPending();
    // Commits a pending transaction once the commit interval has passed since it began.
    void CommitIfDue();
    // Sleeps while the thread has used more CPU than its limit allows.
    void ThrottleCpu();

    // Comparison with the baseline and events.
    void SetAttributeHash(GFRpc::CSqlEntity& entity);
    void DoPerEntityIncrementalScanProcessing(GFRpc::CSqlEntity& entity);
    bool FindPreviousVersionOfEntity(const GFRpc::CSqlEntity& entity, GFRpc::CSqlEntity& previous);
    bool FindMatchingContentHash(const GFRpc::CSqlEntity& entity, const char* digestName, const std::string& digest,
                                 int64_t& entityId);
    void SetSupercededBy(int64_t entityId, std::optional<int64_t> value);
    void ReportIntegrityEvent(const GFRpc::CSqlEntity* oldRecord, const GFRpc::CSqlEntity* newRecord, int change,
                              int64_t time = 0, const std::string& user = {}, const std::string& process = {});
    void GetUpdatedEventDescription(int64_t oldId, int64_t newId, std::string& description, std::string& changed);
    bool SyslogSend(const GFRpc::CSqlEntity* oldRecord, const GFRpc::CSqlEntity* newRecord, int64_t ruleId, int change,
                    const std::string& changed, int64_t time);

public:
    // Class-wide syslog sender of integrity events.
    static void SyslogClose();
    // The CEF line of one event (format: the sender's format number).
    static std::string SyslogFormat(const GFRpc::CSqlIntegrityRule* rule, const GFRpc::CSqlEntity* oldRecord,
                                    const GFRpc::CSqlEntity* newRecord, int change, const std::string& changed,
                                    int format, const class CSyslogger& sender);

protected:
    std::unique_ptr<CSqliteDatabase> m_Db;
    std::unique_ptr<CSqlRecordTable> m_SubscanTable, m_EventTable;
    std::optional<CSqliteStatement> m_InsertEntity, m_InsertAttribute, m_AttributeHash, m_SetHash, m_SetSuperceded,
        m_DeleteEntity, m_Previous, m_ContentMatch, m_NextBatch, m_SetById, m_TwoAttributes;

    mutable std::mutex m_SubscanLock;
    GFRpc::CSqlSubscan m_Subscan;
    QvaCore::CRunnable* m_Owner = nullptr;
    unsigned m_CommitIntervalMsec = 3000;
    int64_t m_StartingHighestEntityId = 0;
    // Set by the scanner at its start, read by status answers on other threads.
    std::atomic<int> m_ScanKind{0};
    std::set<int64_t> m_EntitySetFilter, m_RuleFilter;
    bool m_bInTransaction = false;
    bool m_bSubscanChanged = false;
    uint32_t m_LastCommitTick = 0;
    bool m_bFinished = false;
    std::atomic<bool> m_bEnded{false};
    bool m_bOwnTrace = false;
    std::map<int64_t, GFRpc::CSqlIntegrityRule> m_Rules;

    // per entity
    std::string m_Md5, m_Sha1, m_Sha256;
    int64_t m_Size = 0;

    // The values GatherAttributesOfEntity writes (record, name, value), and the attribute hashes of
    // the records that got all their rows there.
    std::vector<std::pair<int64_t, std::pair<std::string, std::string>>> m_WrittenValues;
    bool m_bKeepValues = false;
    std::map<int64_t, std::vector<uint8_t>> m_KnownHashes;
    struct SDigestFree {
        void operator()(EVP_MD_CTX* ctx) const;
    };
    std::unique_ptr<EVP_MD_CTX, SDigestFree> m_ValueDigest;

    std::atomic<int> m_CpuLimit{0};
    int64_t m_CpuStartNs = 0, m_WallStartNs = 0;

private:
    struct SKeyWork;
    class CReadAheadThread;
    // Loads the entity records of up to `count` keys after `after` (statement 12); `after` becomes
    // the last key loaded. The number of keys loaded.
    size_t LoadKeys(std::string& after, size_t count, std::deque<std::unique_ptr<SKeyWork>>& out);
    // The same through the given statements (of NextBatchSql and SetByIdSql) of any connection.
    size_t LoadKeys(CSqliteStatement& nextBatch, CSqliteStatement& setById, std::string& after, size_t count,
                    std::deque<std::unique_ptr<SKeyWork>>& out) const;
    std::string NextBatchSql() const;
    std::string SetByIdSql() const;

    bool OpenSystemIntegrityDb();
    void CloseSystemIntegrityDb();
    std::string FilterClause(const char* column, const std::set<int64_t>& ids) const;
    void HashWrittenValues();
    void InsertAttributeRows(const std::string& name, const std::string* value, const std::string& friendlyValue,
                             const std::set<int64_t>& ids, const std::string& internalValue);
    const GFRpc::CSqlIntegrityRule* Rule(int64_t id);
};

}  // namespace GFAgent

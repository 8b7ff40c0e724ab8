#include "agent/integrity/IntegrityScanThread.h"

#include <fcntl.h>
#include <pthread.h>
#include <poll.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/evp.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <dirent.h>
#include <climits>
#include <condition_variable>
#include <cstring>
#include <ctime>
#include <stdexcept>
#include <thread>

#include "agent/core/AgentServices.h"
#include "agent/core/SqlHashAggregate.h"
#include "agent/core/Syslogger.h"
#include "agent/integrity/FileIntegrityScanThread.h"
#include "agent/integrity/HostMetaDataScanThread.h"
#include "agent/integrity/IntegrityRules.h"
#include "agent/integrity/SqlRecord.h"
#include "qvacore/Log.h"
#include "qvacore/Settings.h"
#include "qvacore/Time.h"
#include "qvacore/Util.h"

namespace GFAgent {

std::function<void()> CIntegrityScanThread::s_ProgressHook;

namespace {

int64_t NowMs()
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

int64_t ClockNs(clockid_t clock)
{
    timespec ts{};
    clock_gettime(clock, &ts);
    return int64_t(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

std::string Base64(const std::string& text)
{
    std::string out(4 * ((text.size() + 2) / 3) + 1, '\0');
    int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                            reinterpret_cast<const unsigned char*>(text.data()), static_cast<int>(text.size()));
    out.resize(n > 0 ? static_cast<size_t>(n) : 0);
    return out;
}

std::string IdList(const std::set<int64_t>& ids)
{
    std::string out = "(";
    for (int64_t id : ids) {
        if (out.size() > 1)
            out += ",";
        out += std::to_string(id);
    }
    return out + ")";
}

std::mutex g_SyslogLock;
std::unique_ptr<CSyslogger> g_Syslog;

}  // namespace

std::unique_ptr<CIntegrityScanThread> CIntegrityScanThread::CreateIntegrityScanThread(
    QvaCore::CRunnable* owner, const GFRpc::CSqlSubscan& subscan)
{
    const std::string type = subscan.entityType.value_or("");
    std::unique_ptr<CIntegrityScanThread> scanner;
    if (strcasecmp(type.c_str(), "File") == 0)
        scanner.reset(new CFileIntegrityScanThread(subscan));
    else if (strcasecmp(type.c_str(), "Directory") == 0)
        scanner.reset(new CDirectoryIntegrityScanThread(subscan));
    else
        scanner = CreateHostMetaDataScanThread(type, subscan);
    if (!scanner) {
        QvaCore::LogError("Unknown/unsupported integrity monitoring entity type: '%s'", type.c_str());
        return nullptr;
    }
    scanner->m_Owner = owner;
    return scanner;
}

CIntegrityScanThread::CIntegrityScanThread(const GFRpc::CSqlSubscan& subscan)
{
    m_Subscan.CopyFrom(subscan);
}

CIntegrityScanThread::~CIntegrityScanThread()
{
    CloseSystemIntegrityDb();
}

int64_t CIntegrityScanThread::GetScanId() const
{
    std::lock_guard<std::mutex> lock(m_SubscanLock);
    return m_Subscan.scanId.value_or(0);
}

std::string CIntegrityScanThread::GetEntityType() const
{
    std::lock_guard<std::mutex> lock(m_SubscanLock);
    return m_Subscan.entityType.value_or("");
}

int CIntegrityScanThread::SetCpuLimit(int percent)
{
    return m_CpuLimit.exchange(percent);
}

bool CIntegrityScanThread::OpenSystemIntegrityDb()
{
    if (!m_Db)
        m_Db = std::make_unique<CSqliteDatabase>(this, GetTraceMask());
    if (!m_Db->IsOpen() && !m_Db->Open(DB_INTEGRITY, JOURNALMODE_WAL, false))
        return false;
    m_SubscanTable = std::make_unique<CSqlRecordTable>(*m_Db, "Subscans");
    m_EventTable = std::make_unique<CSqlRecordTable>(*m_Db, "IntegrityEvents");
    m_AttributeHash = m_Db->Prepare(
        "SELECT HASH([value], 'sha1') FROM (SELECT [value] FROM [Attributes] WHERE [entityId]=?1 ORDER BY [name]);");
    m_InsertEntity = m_Db->Prepare("INSERT INTO [Entitys] ([entityType],[entitySetId],[integrityRuleId],"
                                   "[integrityRuleSeverity],[keyCanonical],[key],[whenScanned]) VALUES "
                                   "(?1,?2,?3,?4,?5,?6,?7);");
    m_InsertAttribute = m_Db->Prepare("INSERT INTO [Attributes] ([entityId],[name],[value],[friendlyValue],"
                                      "[internalValue]) VALUES (?1,?2,?3,?4,?5);");
    m_SetHash = m_Db->Prepare("UPDATE [Entitys] SET [attributeHash]=?1, [whenScanned]=?2 WHERE [entityId]=?3;");
    m_SetSuperceded = m_Db->Prepare("UPDATE [Entitys] SET [supercededBy]=?1 WHERE [entityId]=?2;");
    m_DeleteEntity = m_Db->Prepare("DELETE FROM [Entitys] WHERE [entityId]=?1;");
    m_Previous = m_Db->Prepare("SELECT * FROM [Entitys] WHERE [entityId]<?1 AND [keyCanonical]=?2 AND "
                               "[supercededBy]=0 AND [entityType]=?3 AND [entitySetId]=?4 AND [integrityRuleId]=?5 "
                               "ORDER BY [entityId] DESC LIMIT 1;");
    m_ContentMatch = m_Db->Prepare("SELECT [entityId] FROM [EntityAttributes] WHERE [entityId]<?1 AND "
                                   "[entityType]=?2 AND [name]=?3 AND [value]=?4 AND ([supercededBy]=0 OR "
                                   "[supercededBy] ISNULL) LIMIT 2;");
    m_NextBatch = m_Db->Prepare(NextBatchSql());
    m_SetById = m_Db->Prepare(SetByIdSql());
    m_TwoAttributes = m_Db->Prepare(
        "SELECT * FROM [Attributes] WHERE [entityId]=?1 OR [entityId]=?2 ORDER BY [name],[entityId];");
    return true;
}

void CIntegrityScanThread::CloseSystemIntegrityDb()
{
    m_AttributeHash.reset();
    m_InsertEntity.reset();
    m_InsertAttribute.reset();
    m_KnownHashes.clear();
    m_SetHash.reset();
    m_SetSuperceded.reset();
    m_DeleteEntity.reset();
    m_Previous.reset();
    m_ContentMatch.reset();
    m_NextBatch.reset();
    m_SetById.reset();
    m_TwoAttributes.reset();
    m_SubscanTable.reset();
    m_EventTable.reset();
    if (m_Db) {
        if (m_Db->IsOpen() && m_bInTransaction) {
            try {
                m_Db->Rollback();
            } catch (const CSqliteException&) {
            }
        }
        m_bInTransaction = false;
        m_Db->Close();
        m_Db.reset();
    }
}

bool CIntegrityScanThread::ShouldShutdown()
{
    if (wxGetApp().IsTerminating())
        return true;
    return TestDestroy(0);
}

void CIntegrityScanThread::OnRun()
{
    m_bOwnTrace = QvaCore::IsAllowedTraceMask(GetTraceMask());
    m_CpuStartNs = ClockNs(CLOCK_THREAD_CPUTIME_ID);
    m_WallStartNs = ClockNs(CLOCK_MONOTONIC);
    try {
        if (!OpenSystemIntegrityDb())
            return;
        if (!OnThreadStartup()) {
            OnError();
            return;
        }
        TestDestroy(100);
        while (true) {
            if (ShouldShutdown()) {
                QvaCore::LogTrace("SysI", "exit because end-loop shutdown=%d", 1);
                break;
            }
            int step = m_Subscan.scanStep.value_or(0);
            if (m_bOwnTrace)
                QvaCore::LogTrace(GetTraceMask(), "Beginning step %d", step);
            bool ok = true;
            switch (step) {
            case StepInit: ok = OnInit(); break;
            case StepResetSupersededBy: ok = OnResetSupersededBy(); break;
            case StepMatchEntities: ok = OnMatchEntities(); break;
            case StepProcessRealtimeChanges: ok = OnProcessRealtimeChanges(); break;
            case StepGatherAttributeValues: ok = OnGatherAttributeValues(); break;
            case StepProcessExternalEntities: ok = OnProcessExternalEntities(); break;
            case StepScanPostProcessing: ok = OnScanPostProcessing(); break;
            case StepFinished:
                m_Subscan.endTime = NowMs();
                SaveSubscan();
                QvaCore::LogTrace(GetTraceMask(), "exit csqlsubscan::finished");
                m_bFinished = true;
                return;
            default: ok = OnCustomStep(step);
            }
            if (ShouldShutdown()) {
                QvaCore::LogTrace(GetTraceMask(), "exit because shouldhutdown");
                break;
            }
            if (!ok) {
                OnError();
                QvaCore::LogTrace(GetTraceMask(), "exit because OnError");
                break;
            }
            TestDestroy(100);
        }
    } catch (const CSqliteException& e) {
        // The subscan stays unfinished; the owner runs it again from its stored step.
        QvaCore::LogError("%s integrity scan stopped on a database error: %s", GetEntityType().c_str(), e.what());
    } catch (const SReadStopped&) {
        // What was not committed goes with the connection; the subscan goes on from its stored step.
        QvaCore::LogTrace(GetTraceMask(), "exit because a stop ended a content read");
    }
}

void CIntegrityScanThread::OnExit()
{
    QvaCore::LogTrace(GetTraceMask(), "CIntegrityScanThread::OnExit()");
    CloseSystemIntegrityDb();
    m_bFinished = m_Subscan.scanStep.value_or(0) == StepFinished;
    m_bEnded.store(true, std::memory_order_release);
    if (m_Owner) {
        m_Owner->Awaken();
        m_Owner = nullptr;
    }
}

bool CIntegrityScanThread::OnThreadStartup()
{
    int64_t interval = 3000;
    if (QvaCore::CSettings* settings = wxGetApp().GetSettingsObject())
        interval = settings->ReadLong("SystemIntegrity/CommitIntervalMsec", 3000);
    m_CommitIntervalMsec = static_cast<uint32_t>(interval) > 30000 ? 3000 : static_cast<unsigned>(interval);
    const int64_t scanId = m_Subscan.scanId.value_or(0);
    m_RuleFilter.clear();
    m_EntitySetFilter.clear();
    auto rules = m_Db->Prepare("SELECT [integrityRuleId] FROM [ScanIntegrityRuleIds] WHERE [scanId]=?1;");
    rules.Bind(1, scanId);
    while (rules.Step())
        m_RuleFilter.insert(rules.GetInt64(0));
    auto scan = m_Db->Prepare("SELECT [startingHighestExistingEntityId],[incrementalScan] FROM [Scans] WHERE "
                              "[scanId]=?1;");
    scan.Bind(1, scanId);
    if (!scan.Step()) {
        QvaCore::LogError("Unable to retrieve data for scan ID %lld;", static_cast<long long>(scanId));
        return false;
    }
    m_StartingHighestEntityId = scan.GetInt64(0);
    m_ScanKind = scan.GetInt(1);
    if (m_ScanKind == 1) {
        auto sets = m_Db->Prepare("SELECT [entitySetId] FROM [ScanEntitySetIds] WHERE [scanId]=?1 AND "
                                  "[entityType]=?2;");
        sets.Bind(1, scanId);
        sets.Bind(2, GetEntityType());
        while (sets.Step())
            m_EntitySetFilter.insert(sets.GetInt64(0));
    } else if (m_ScanKind == 3) {
        auto sets = m_Db->Prepare(std::string("SELECT [entitySetId] FROM [") + SetTableName() +
                                  "] WHERE [onChange]=1;");
        while (sets.Step())
            m_EntitySetFilter.insert(sets.GetInt64(0));
    }
    return true;
}

std::string CIntegrityScanThread::FilterClause(const char* column, const std::set<int64_t>& ids) const
{
    if (ids.empty())
        return {};
    return std::string(" AND [") + column + "] IN " + IdList(ids);
}

void CIntegrityScanThread::SaveSubscan()
{
    std::lock_guard<std::mutex> lock(m_SubscanLock);
    m_SubscanTable->Update(m_Subscan, "subscanId");
    m_bSubscanChanged = false;
}

void CIntegrityScanThread::SetStep(int step)
{
    {
        std::lock_guard<std::mutex> lock(m_SubscanLock);
        m_Subscan.scanStep = step;
        m_Subscan.checkpointInfo = std::nullopt;
    }
    SaveSubscan();
}

void CIntegrityScanThread::BeginImmediate()
{
    if (!m_bInTransaction) {
        m_Db->Begin("IMMEDIATE");
        m_bInTransaction = true;
        m_LastCommitTick = QvaCore::SystemTickCount();
    }
}

void CIntegrityScanThread::CommitPending()
{
    if (m_bInTransaction) {
        if (m_bSubscanChanged)
            SaveSubscan();  // the checkpoint commits with the work it covers
        m_Db->Commit();
        m_bInTransaction = false;
    }
}

void CIntegrityScanThread::CommitIfDue()
{
    if (m_bInTransaction && QvaCore::SystemTickCount() - m_LastCommitTick > m_CommitIntervalMsec)
        CommitPending();
}

void CIntegrityScanThread::ThrottleCpu()
{
    const int limit = m_CpuLimit.load();
    if (limit <= 0 || limit >= 100)
        return;
    while (!ShouldShutdown()) {
        int64_t cpu = ClockNs(CLOCK_THREAD_CPUTIME_ID) - m_CpuStartNs;
        int64_t wall = ClockNs(CLOCK_MONOTONIC) - m_WallStartNs;
        int64_t allowed = wall / 100 * limit;
        if (cpu <= allowed)
            return;
        // the wall time at which the CPU used would be within the limit
        int64_t waitNs = cpu / limit * 100 - wall;
        unsigned ms = static_cast<unsigned>(std::clamp<int64_t>(waitNs / 1000000, 1, 1000));
        TestDestroy(ms);
    }
}

bool CIntegrityScanThread::OnInit()
{
    {
        std::lock_guard<std::mutex> lock(m_SubscanLock);
        m_Subscan.startTime = NowMs();
    }
    SetStep(m_ScanKind == 2 ? StepProcessRealtimeChanges : StepResetSupersededBy);
    return true;
}

bool CIntegrityScanThread::OnResetSupersededBy()
{
    if (m_ScanKind == 1 || m_ScanKind == 3) {
        if (m_bOwnTrace)
            QvaCore::LogTrace(GetTraceMask(), "Setting %s column to 0 in current entity records.", "supercededBy");
        std::string sql = "UPDATE [Entitys] SET [supercededBy]=0 WHERE [entityType]=" +
                          SqlQuoteString(GetEntityType()) + FilterClause("entitySetId", m_EntitySetFilter) +
                          FilterClause("integrityRuleId", m_RuleFilter) + " AND [supercededBy] ISNULL AND [entityId]<" +
                          std::to_string(m_StartingHighestEntityId) + ";";
        m_Db->Begin("IMMEDIATE");
        m_Db->ExecuteUpdate(sql);
        {
            std::lock_guard<std::mutex> lock(m_SubscanLock);
            m_Subscan.scanStep = StepMatchEntities;
            m_Subscan.checkpointInfo = std::nullopt;
            m_SubscanTable->Update(m_Subscan, "subscanId");
        }
        m_Db->Commit();
        return true;
    }
    SetStep(StepMatchEntities);
    return true;
}

const GFRpc::CSqlIntegrityRule* CIntegrityScanThread::Rule(int64_t id)
{
    auto it = m_Rules.find(id);
    if (it != m_Rules.end())
        return &it->second;
    auto stmt = m_Db->Prepare("SELECT * FROM [IntegrityRules] WHERE [integrityRuleId]=?1;");
    stmt.Bind(1, id);
    if (!stmt.Step())
        return nullptr;
    GFRpc::CSqlIntegrityRule& rule = m_Rules[id];
    CSqlRecordTable::Load(stmt, rule);
    return &rule;
}

bool CIntegrityScanThread::OnMatchEntities()
{
    std::string sql = std::string("SELECT * FROM [") + SetTableName() + "] WHERE 1=1" +
                      FilterClause("integrityRuleId", m_RuleFilter) + FilterClause("entitySetId", m_EntitySetFilter) +
                      " ORDER BY [entitySetId];";
    std::vector<std::unique_ptr<GFRpc::CSqlEntitySet>> sets;
    {
        auto stmt = m_Db->Prepare(sql);
        while (stmt.Step()) {
            auto set = CreateEntitySetObject();
            CSqlRecordTable::Load(stmt, *set);
            sets.push_back(std::move(set));
        }
    }
    // The walk commits its directories in groups (each group with its checkpoint); what is pending
    // is committed whichever way the step ends.
    for (const auto& set : sets) {
        if (ShouldShutdown()) {
            CommitPending();
            return true;
        }
        const GFRpc::CSqlIntegrityRule* rule = Rule(set->integrityRuleId.value_or(0));
        if (!rule)
            continue;
        auto blocks = CSystemIntegrityKeyMatch::LoadBlocks(*m_Db, GetEntityType(), set->entitySetId.value_or(0));
        if (!MatchSet(*set, blocks, *rule, MaxKeyPathDepth(blocks))) {
            CommitPending();
            return false;
        }
    }
    CommitPending();
    if (!ShouldShutdown())
        SetStep(StepGatherAttributeValues);
    return true;
}

namespace {

// Keys loaded ahead of their turn in step 300000 (a batch of the scanner's, then the helper's), and
// how far the helper threads read ahead: enough that they are rarely still on a large file when the
// scanner needs the next key (1,024 keys are some 50 ms of the scanner's writing).
constexpr size_t kKeysAhead = 1024;

}  // namespace

struct CIntegrityScanThread::SKeyWork {
    std::string key;
    EntityInfoList list;
    std::unique_ptr<SReadAhead> data;
    bool read = false;  // the helper is done with it (under the helper's mutex)
};

// Helper threads that run ReadAhead for the queued keys, taken in their order; the scanner waits
// for the key it needs next only. Reading a file (its status, its content's digests) costs about as
// much as writing its rows, so more than one reader keeps the scanner from waiting on a large file.
// One more thread can load the keys themselves through a connection of its own (a reader beside
// the scanner's writer: the records ahead of the scanner are those the walk committed, and the
// scanner changes none of them), so that the scanner's thread is left with the writing: about a
// tenth of its time in a baseline of many files.
class CIntegrityScanThread::CReadAheadThread {
public:
    explicit CReadAheadThread(CIntegrityScanThread& scanner) : m_Scanner(scanner)
    {
        const unsigned threads = std::thread::hardware_concurrency() > 2 ? 2 : 1;
        for (unsigned i = 0; i < threads; ++i)
            m_Threads.emplace_back([this] { Run(); });
    }
    ~CReadAheadThread()
    {
        {
            std::lock_guard<std::mutex> lock(m_Lock);
            m_bStop = true;
        }
        m_Changed.notify_all();
        m_Room.notify_all();
        for (std::thread& t : m_Threads)
            t.join();
        if (m_Loader.joinable())
            m_Loader.join();
    }
    // Queues the keys of a batch at once: one wake-up of the helpers for all of them.
    void Queue(std::deque<std::unique_ptr<SKeyWork>>::iterator from, std::deque<std::unique_ptr<SKeyWork>>::iterator to)
    {
        if (from == to)
            return;
        {
            std::lock_guard<std::mutex> lock(m_Lock);
            for (; from != to; ++from)
                m_Queue.push_back(from->get());
        }
        m_Changed.notify_all();
    }
    // Waits until a helper has read the key.
    void Wait(SKeyWork& work)
    {
        std::unique_lock<std::mutex> lock(m_Lock);
        m_Done.wait(lock, [&] { return work.read; });
    }
    // Loads the keys after `after` on a thread of its own, up to `window` of them ahead of the scanner.
    void StartLoading(const std::string& after, size_t window)
    {
        m_LoadedUpTo = after;
        m_Window = std::max<size_t>(window, 2);
        m_Loader = std::thread([this, after] { Load(after); });
    }
    // The next key in order, loaded and read; null at the end of the keys, or when loading failed
    // (LoadingFailed; the keys after LoadedUpTo are then still to load).
    std::unique_ptr<SKeyWork> Next()
    {
        std::unique_lock<std::mutex> lock(m_Lock);
        m_Done.wait(lock, [&] { return m_Loaded.empty() ? m_bLoadEnded : m_Loaded.front()->read; });
        if (m_Loaded.empty())
            return nullptr;
        std::unique_ptr<SKeyWork> work = std::move(m_Loaded.front());
        m_Loaded.pop_front();
        m_LoadedUpTo = work->key;
        if (m_Loaded.size() == m_Window / 2)
            m_Room.notify_all();
        return work;
    }
    bool LoadingFailed()
    {
        std::lock_guard<std::mutex> lock(m_Lock);
        return m_bLoadFailed;
    }
    std::string LoadedUpTo()
    {
        std::lock_guard<std::mutex> lock(m_Lock);
        return m_LoadedUpTo;
    }

private:
    void Run()
    {
        pthread_setname_np(pthread_self(), "IntegrityRead");
        std::unique_lock<std::mutex> lock(m_Lock);
        while (true) {
            m_Changed.wait(lock, [&] { return m_bStop || !m_Queue.empty(); });
            if (m_bStop)
                return;
            SKeyWork* work = m_Queue.front();
            m_Queue.pop_front();
            lock.unlock();
            std::unique_ptr<SReadAhead> data;
            try {
                data = m_Scanner.ReadAhead(work->key, work->list);
            } catch (const std::exception&) {
                data.reset();  // the scanner reads the key itself
            }
            lock.lock();
            work->data = std::move(data);
            work->read = true;
            m_Done.notify_all();
        }
    }

    void Load(std::string after)
    {
        pthread_setname_np(pthread_self(), "IntegrityKeys");
        try {
            CSqliteDatabase db;
            if (!db.Open(DB_INTEGRITY, JOURNALMODE_WAL, true))
                throw std::runtime_error("the database did not open for reading");
            CSqliteStatement nextBatch = db.Prepare(m_Scanner.NextBatchSql());
            CSqliteStatement setById = db.Prepare(m_Scanner.SetByIdSql());
            while (true) {
                size_t room;
                {
                    std::unique_lock<std::mutex> lock(m_Lock);
                    m_Room.wait(lock, [&] { return m_bStop || m_Loaded.size() <= m_Window / 2; });
                    if (m_bStop)
                        return;
                    room = m_Window - m_Loaded.size();
                }
                std::deque<std::unique_ptr<SKeyWork>> batch;
                const size_t loaded = m_Scanner.LoadKeys(nextBatch, setById, after, room, batch);
                {
                    std::lock_guard<std::mutex> lock(m_Lock);
                    for (auto& work : batch) {
                        m_Queue.push_back(work.get());
                        m_Loaded.push_back(std::move(work));
                    }
                    m_bLoadEnded = loaded < room;
                }
                m_Changed.notify_all();
                m_Done.notify_all();
                if (loaded < room)
                    return;
            }
        } catch (const std::exception& e) {
            QvaCore::LogTrace(m_Scanner.GetTraceMask(), "Keys are loaded by the scanner itself: %s", e.what());
            std::lock_guard<std::mutex> lock(m_Lock);
            m_bLoadFailed = m_bLoadEnded = true;
        }
        m_Done.notify_all();
    }

    CIntegrityScanThread& m_Scanner;
    std::mutex m_Lock;
    std::condition_variable m_Changed;  // queued, stop
    std::condition_variable m_Done;     // a key was read or loaded, loading ended
    std::condition_variable m_Room;     // the scanner took keys, stop
    std::deque<SKeyWork*> m_Queue;
    // The keys the loader loaded that the scanner has not taken yet, in order.
    std::deque<std::unique_ptr<SKeyWork>> m_Loaded;
    std::string m_LoadedUpTo;
    size_t m_Window = 0;
    bool m_bLoadEnded = false, m_bLoadFailed = false;
    bool m_bStop = false;
    std::thread m_Loader;
    std::vector<std::thread> m_Threads;  // last: they start once the members above exist
};

std::string CIntegrityScanThread::NextBatchSql() const
{
    // The checkpoint is the last key finished; no checkpoint is the empty text, below every key.
    // The entity columns only: the few sets are read once for each batch of keys (SetByIdSql).
    return std::string("SELECT [Entitys].* FROM [Entitys] NATURAL JOIN [") + SetTableName() +
           "] WHERE [entityId]>?1 AND [keyCanonical]>?2 AND [entityType]=?3 ORDER BY [keyCanonical];";
}

std::string CIntegrityScanThread::SetByIdSql() const
{
    return std::string("SELECT * FROM [") + SetTableName() + "] WHERE [entitySetId]=?1;";
}

size_t CIntegrityScanThread::LoadKeys(std::string& after, size_t count, std::deque<std::unique_ptr<SKeyWork>>& out)
{
    return LoadKeys(*m_NextBatch, *m_SetById, after, count, out);
}

size_t CIntegrityScanThread::LoadKeys(CSqliteStatement& nextBatch, CSqliteStatement& setById, std::string& after,
                                      size_t count, std::deque<std::unique_ptr<SKeyWork>>& out) const
{
    // The rows of the next keys after `after`, in key order; a key counts once its first row of
    // another key (or the end) shows that its rows are complete.
    std::string type;
    {
        std::lock_guard<std::mutex> lock(m_SubscanLock);
        type = m_Subscan.entityType.value_or("");
    }
    nextBatch.Bind(1, m_StartingHighestEntityId);
    nextBatch.Bind(2, after);
    nextBatch.Bind(3, type);
    std::unique_ptr<SKeyWork> work;
    size_t loaded = 0;
    CSqlRecordTable::ColumnFields entityFields;
    // The sets of this batch by id; a set gone since the entity rows were read takes its rows along,
    // as the join would.
    std::map<int64_t, std::shared_ptr<const GFRpc::CSqlEntitySet>> sets;
    auto setOf = [&](int64_t id) -> std::shared_ptr<const GFRpc::CSqlEntitySet> {
        auto it = sets.find(id);
        if (it != sets.end())
            return it->second;
        std::shared_ptr<GFRpc::CSqlEntitySet> set;
        setById.Bind(1, id);
        if (setById.Step()) {
            set = CreateEntitySetObject();
            CSqlRecordTable::Load(setById, *set);
        }
        setById.Reset();
        setById.ClearBindings();
        return sets[id] = std::move(set);
    };
    while (nextBatch.Step()) {
        EntityInfo info;
        if (entityFields.empty())
            entityFields = CSqlRecordTable::MapColumns(nextBatch, *info.entity);
        CSqlRecordTable::Load(nextBatch, *info.entity, entityFields);
        std::string k = info.entity->keyCanonical.value_or("");
        if (!work || k != work->key) {
            if (work) {
                after = work->key;
                out.push_back(std::move(work));
                if (++loaded == count)
                    break;
            }
            work = std::make_unique<SKeyWork>();
            work->key = std::move(k);
        }
        info.set = setOf(info.entity->entitySetId.value_or(0));
        if (info.set)
            work->list.push_back(std::move(info));
    }
    nextBatch.Reset();
    nextBatch.ClearBindings();
    if (work && loaded < count) {  // the statement ended: the last key is complete too
        after = work->key;
        out.push_back(std::move(work));
        ++loaded;
    }
    return loaded;
}

bool CIntegrityScanThread::OnGatherAttributeValues()
{
    m_bInTransaction = false;
    m_LastCommitTick = QvaCore::SystemTickCount();
    // Keys are loaded some at a time; their files are read ahead on a helper thread unless the
    // scanner's CPU use is limited (the limit counts this thread's time only).
    std::deque<std::unique_ptr<SKeyWork>> ahead;
    std::string loadedUpTo;
    {
        std::lock_guard<std::mutex> lock(m_SubscanLock);
        loadedUpTo = m_Subscan.checkpointInfo.value_or("");
    }
    const int limit = m_CpuLimit.load();
    std::unique_ptr<CReadAheadThread> helper;
    if (limit <= 0 || limit >= 100)
        helper = std::make_unique<CReadAheadThread>(*this);
    // Past the first batch the helper loads the keys too, through a connection of its own (a scan
    // of fewer keys opens none); should that fail, the scanner loads them on from the last it took.
    bool reachedEnd = false, loading = false, loaderTried = false;
    while (!ShouldShutdown()) {
        if (!loading && !reachedEnd && ahead.size() <= kKeysAhead / 2) {
            const size_t before = ahead.size();
            reachedEnd = LoadKeys(loadedUpTo, kKeysAhead, ahead) < kKeysAhead;
            if (helper) {
                helper->Queue(ahead.begin() + static_cast<std::ptrdiff_t>(before), ahead.end());
                if (!reachedEnd && !loaderTried) {
                    helper->StartLoading(loadedUpTo, kKeysAhead);
                    loading = loaderTried = true;
                }
            }
        }
        std::unique_ptr<SKeyWork> work;
        if (!ahead.empty()) {
            work = std::move(ahead.front());
            ahead.pop_front();
            if (helper)
                helper->Wait(*work);
        } else if (loading) {
            work = helper->Next();
            if (!work && helper->LoadingFailed()) {
                loading = false;
                loadedUpTo = helper->LoadedUpTo();
                continue;
            }
        }
        if (!work) {
            helper.reset();
            SetStep(StepScanPostProcessing);
            CommitPending();
            return true;
        }
        m_ReadAhead = std::move(work->data);
        BeginImmediate();
        GatherAttributes(work->key, work->list);
        m_ReadAhead.reset();
        for (EntityInfo& info : work->list) {
            SetAttributeHash(*info.entity);
            DoPerEntityIncrementalScanProcessing(*info.entity);
        }
        {
            std::lock_guard<std::mutex> lock(m_SubscanLock);
            m_Subscan.checkpointInfo = work->key;
        }
        CheckpointChanged();
        CommitIfDue();
        ThrottleCpu();
        if (s_ProgressHook)
            s_ProgressHook();
    }
    helper.reset();
    CommitPending();
    return true;
}

std::unique_ptr<CIntegrityScanThread::SReadAhead> CIntegrityScanThread::ReadAhead(const std::string&,
                                                                                  const EntityInfoList&)
{
    return nullptr;
}

void CIntegrityScanThread::OnReceivedExternalEntityData(std::unique_ptr<GFRpc::CSqlEntitys> entities, bool realtime)
{
    if (realtime) {
        QvaCore::LogWarning("External realtime IM data isn't implemented yet.");
        return;
    }
    QvaCore::LogTrace(GetTraceMask(), "Got %lld external entities",
                      static_cast<long long>(entities ? entities->size() : 0));
    if (!entities) {  // the end of the data: one empty record
        entities = std::make_unique<GFRpc::CSqlEntitys>();
        entities->AddNew();
    }
    size_t queued;
    {
        std::lock_guard<std::mutex> lock(m_ExternalLock);
        for (auto& e : entities->items)
            m_External.push_back(std::move(e));
        queued = m_External.size();
    }
    if (queued > 200)
        QvaCore::LogTrace(GetTraceMask(), "external entities processing not recovering, queue size %d",
                          static_cast<int>(queued));
    else if (queued > 20)
        QvaCore::LogTrace(GetTraceMask(), "external entities processing falling behind (%d) pushing back",
                          static_cast<int>(queued));
    Awaken();
    if (queued > 20)  // slow the producer down
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
}

bool CIntegrityScanThread::OnProcessExternalEntities()
{
    static std::atomic<long long> dequeued{0};
    QvaCore::LogTrace(GetTraceMask(), "OnProcessExternalEntities()");
    while (true) {
        std::unique_ptr<GFRpc::CSqlEntity> record;
        size_t left = 0;
        {
            std::lock_guard<std::mutex> lock(m_ExternalLock);
            if (!m_External.empty()) {
                record = std::move(m_External.front());
                m_External.pop_front();
                left = m_External.size();
            }
        }
        if (!record) {
            if (TestDestroy(2000) || ShouldShutdown())
                return true;
            continue;
        }
        long long n = ++dequeued;
        if (n % 100 == 0)
            QvaCore::LogTrace(GetTraceMask(), "dequeued %lld total, %d left", n, static_cast<int>(left));
        if (!ProcessExternalEntity(*record))
            break;
    }
    if (!ShouldShutdown())
        SetStep(StepScanPostProcessing);
    return true;
}

bool CIntegrityScanThread::ProcessExternalEntity(GFRpc::CSqlEntity& record)
{
    QvaCore::LogTrace(GetTraceMask(), "ProcessExternalEntities() - handling %s '%s'",
                      record.entityType.value_or("").c_str(), record.key.value_or("").c_str());
    if (record.keyCanonical.value_or("").empty()) {
        QvaCore::LogTrace(GetTraceMask(), "exit because GetKeyCanonical empty");
        return false;
    }
    BeginImmediate();
    ClearEntityAttributeData();
    m_InsertEntity->Bind(1, record.entityType.value_or(GetEntityType()));
    m_InsertEntity->Bind(2, record.entitySetId.value_or(0));
    m_InsertEntity->Bind(3, record.integrityRuleId.value_or(0));
    if (record.integrityRuleSeverity)
        m_InsertEntity->Bind(4, static_cast<int64_t>(*record.integrityRuleSeverity));
    else
        m_InsertEntity->BindNull(4);
    m_InsertEntity->Bind(5, *record.keyCanonical);
    m_InsertEntity->Bind(6, record.key.value_or(*record.keyCanonical));
    m_InsertEntity->Bind(7, record.whenScanned.value_or(NowMs()));
    m_InsertEntity->ExecuteUpdate();
    m_InsertEntity->Reset();
    m_InsertEntity->ClearBindings();
    record.entityId = m_Db->GetLastRowId();
    if (!record.entityType)
        record.entityType = GetEntityType();
    const std::set<int64_t> ids = {*record.entityId};
    for (const auto& attribute : record.attributes)
        if (!ProcessExternalEntityAttribute(record, ids, *attribute))
            break;
    SetAttributeHash(record);
    DoPerEntityIncrementalScanProcessing(record);
    CommitPending();
    return true;
}

bool CIntegrityScanThread::ProcessExternalEntityAttribute(GFRpc::CSqlEntity&, const std::set<int64_t>& ids,
                                                          const GFRpc::CEntityAttribute& attribute)
{
    const std::string name = attribute.name.value_or(""), value = attribute.value.value_or("");
    std::string friendly = attribute.friendlyValue.value_or("");
    auto bytes = [](const std::string& hex) {
        std::string out;
        for (size_t i = 0; i + 1 < hex.size(); i += 2)
            out += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
        return out;
    };
    auto isHex = [](const std::string& t) {
        return t.size() % 2 == 0 && std::all_of(t.begin(), t.end(), [](unsigned char c) { return std::isxdigit(c); });
    };
    if (name == "size")
        m_Size = strtoll(value.c_str(), nullptr, 10);
    else if (name == "sha1" && isHex(value))
        m_Sha1 = bytes(value);
    else if (name == "sha256" && isHex(value))
        m_Sha256 = bytes(value);
    else if (name == "md5" && isHex(value))
        m_Md5 = bytes(value);
    else if ((name == "owner" || name == "group") && friendly.empty() && !value.empty() &&
             std::all_of(value.begin(), value.end(), [](unsigned char c) { return std::isdigit(c); }))
        friendly = name == "owner" ? QvaCore::LookupUID(static_cast<uid_t>(strtoul(value.c_str(), nullptr, 10)))
                                   : QvaCore::LookupGID(static_cast<gid_t>(strtoul(value.c_str(), nullptr, 10)));
    WriteAttribute(name, value, friendly, ids, attribute.internalValue.value_or(""));
    return true;
}

bool CIntegrityScanThread::OnCustomStep(int step)
{
    QvaCore::LogError("CIntegrityScanThread - unknown step number %d for %s integrity scan thread.", step,
                      GetEntityType().c_str());
    return false;
}

void CIntegrityScanThread::OnError()
{
    QvaCore::LogError("3010|%s scan aborted", GetEntityType().c_str());
    try {
        CommitPending();
        SetStep(StepFinished);
    } catch (const CSqliteException& e) {
        QvaCore::LogError("%s", e.what());
    }
}

void CIntegrityScanThread::OnEntityUnchanged(const GFRpc::CSqlEntity&, const GFRpc::CSqlEntity&) {}

void CIntegrityScanThread::ClearEntityAttributeData()
{
    m_Md5.clear();
    m_Sha1.clear();
    m_Sha256.clear();
    m_Size = 0;
}

int CIntegrityScanThread::CompareCheckpointInfoToEntity(int step, const GFRpc::CSqlEntitySet& set,
                                                        const std::string& key) const
{
    if (step != StepMatchEntities)
        return 0;
    std::string checkpoint;
    {
        std::lock_guard<std::mutex> lock(m_SubscanLock);
        checkpoint = m_Subscan.checkpointInfo.value_or("");
    }
    if (checkpoint.empty())
        return -1;
    long long setId = strtoll(checkpoint.c_str(), nullptr, 10);
    if (setId <= 0)
        return 0;
    int64_t own = set.entitySetId.value_or(0);
    if (setId != own)
        return setId < own ? -1 : 1;
    size_t colon = checkpoint.find(':');
    if (colon == std::string::npos)
        return 0;
    return CSystemIntegrityKeyMatch::CompareKeys(std::string_view(checkpoint).substr(colon + 1), key);
}

void CIntegrityScanThread::GatherAttributesOfEntity(const std::string& key, const AttributesOfInterest& attributes)
{
    BeginImmediate();
    // The records whose rows are written here are new and had no rows before, so their attribute
    // hashes follow from the values written.
    m_WrittenValues.clear();
    m_KnownHashes.clear();
    m_bKeepValues = true;
    try {
        for (const auto& [name, ids] : attributes)
            RecordAttribute(key, name, ids);
    } catch (...) {
        m_bKeepValues = false;
        throw;
    }
    m_bKeepValues = false;
    HashWrittenValues();
}

void CIntegrityScanThread::SDigestFree::operator()(EVP_MD_CTX* ctx) const
{
    EVP_MD_CTX_free(ctx);
}

void CIntegrityScanThread::HashWrittenValues()
{
    // The digest of each record's values in name order, as statement 1 makes it with HASH.
    std::map<int64_t, std::vector<const std::pair<std::string, std::string>*>> byEntity;
    for (const auto& [id, nameValue] : m_WrittenValues)
        byEntity[id].push_back(&nameValue);
    // The digest is fetched once and the context kept: both cost more than digesting a few values.
    static EVP_MD* const sha1 = EVP_MD_fetch(nullptr, "SHA1", nullptr);
    if (!m_ValueDigest)
        m_ValueDigest.reset(EVP_MD_CTX_new());
    EVP_MD_CTX* ctx = m_ValueDigest.get();
    for (auto& [id, values] : byEntity) {
        if (!sha1 || !ctx || EVP_DigestInit_ex(ctx, sha1, nullptr) != 1)
            break;  // statement 1 makes them
        std::sort(values.begin(), values.end(), [](const auto* a, const auto* b) { return a->first < b->first; });
        for (const auto* nameValue : values)
            CSqlHashAggregate::Feed(ctx, nameValue->second.data(), nameValue->second.size());
        unsigned char out[EVP_MAX_MD_SIZE];
        unsigned int size = 0;
        if (EVP_DigestFinal_ex(ctx, out, &size) == 1)
            m_KnownHashes[id].assign(out, out + size);
    }
    m_WrittenValues.clear();
}

std::string CIntegrityScanThread::TrimAttributeName(const std::string& name)
{
    if (name.size() > 7 && name.compare(0, 7, "monitor") == 0) {
        std::string trimmed = name.substr(7);
        trimmed[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(trimmed[0])));
        return trimmed;
    }
    return name;
}

void CIntegrityScanThread::WriteAttribute(const std::string& name, const std::string& value,
                                          const std::string& friendlyValue, const std::set<int64_t>& ids,
                                          const std::string& internalValue)
{
    InsertAttributeRows(name, &value, friendlyValue, ids, internalValue);
}

void CIntegrityScanThread::WriteAttributeWithoutValue(const std::string& name, const std::set<int64_t>& ids,
                                                      const std::string& internalValue)
{
    InsertAttributeRows(name, nullptr, {}, ids, internalValue);
}

void CIntegrityScanThread::InsertAttributeRows(const std::string& name, const std::string* value,
                                               const std::string& friendlyValue, const std::set<int64_t>& ids,
                                               const std::string& internalValue)
{
    const std::string trimmed = TrimAttributeName(name);
    // Every parameter is bound for each row, so the bindings need no clearing between rows. A NULL
    // value is left out of the record's hash, as HASH leaves it out.
    for (int64_t id : ids) {
        if (m_bKeepValues && value)
            m_WrittenValues.emplace_back(id, std::make_pair(trimmed, *value));
        m_InsertAttribute->Bind(1, id);
        m_InsertAttribute->Bind(2, trimmed);
        if (value)
            m_InsertAttribute->Bind(3, *value);
        else
            m_InsertAttribute->BindNull(3);
        if (friendlyValue.empty())
            m_InsertAttribute->BindNull(4);
        else
            m_InsertAttribute->Bind(4, friendlyValue);
        if (internalValue.empty())
            m_InsertAttribute->BindNull(5);
        else
            m_InsertAttribute->Bind(5, internalValue);
        m_InsertAttribute->ExecuteUpdate();
        m_InsertAttribute->Reset();
    }
}

int CIntegrityScanThread::MaxKeyPathDepth(const CSystemIntegrityKeyMatch::Blocks& blocks)
{
    int depth = 0;
    bool any = false;
    for (const auto& b : blocks)
        for (const auto& p : b.patterns) {
            any = true;
            int n = 0;
            size_t start = 0;
            while (start <= p.pattern.size()) {
                size_t end = p.pattern.find('/', start);
                if (end == std::string::npos)
                    end = p.pattern.size();
                std::string component = p.pattern.substr(start, end - start);
                if (component == "**")
                    return INT_MAX;
                if (!component.empty())
                    ++n;
                start = end + 1;
            }
            depth = std::max(depth, n);
        }
    return any ? std::max(depth, 1) : INT_MAX;
}

bool CIntegrityScanThread::ShouldDescend(const CSystemIntegrityKeyMatch::Blocks& blocks, const std::string& base,
                                         const std::string& path) const
{
    if (!CSystemIntegrityKeyMatch::HasPatternsOrFeatures(blocks))
        return true;
    return GetKeyMatcher().EntityPotentiallyMatchesAll(blocks, base, path);
}

void CIntegrityScanThread::SortKeys(std::vector<std::string>& keys)
{
    std::sort(keys.begin(), keys.end());
    keys.shrink_to_fit();
}

int64_t CIntegrityScanThread::InsertEntity(const GFRpc::CSqlEntitySet& set, const GFRpc::CSqlIntegrityRule& rule,
                                           const std::string& key)
{
    m_InsertEntity->Bind(1, GetEntityType());
    m_InsertEntity->Bind(2, set.entitySetId.value_or(0));
    m_InsertEntity->Bind(3, rule.integrityRuleId.value_or(0));
    if (rule.severity)
        m_InsertEntity->Bind(4, static_cast<int64_t>(*rule.severity));
    else
        m_InsertEntity->BindNull(4);
    m_InsertEntity->Bind(5, key);  // case-sensitive file system: the key as found
    m_InsertEntity->Bind(6, key);
    m_InsertEntity->Bind(7, NowMs());
    m_InsertEntity->ExecuteUpdate();
    m_InsertEntity->Reset();
    m_InsertEntity->ClearBindings();
    return m_Db->GetLastRowId();
}

// ---- content hashing ----

bool CIntegrityScanThread::HashContent(const std::string& path, bool md5, bool sha1, bool sha256)
{
    return HashContent(path, md5, sha1, sha256, m_Md5, m_Sha1, m_Sha256);
}

bool CIntegrityScanThread::HashContent(const std::string& path, bool md5, bool sha1, bool sha256, std::string& outMd5,
                                       std::string& outSha1, std::string& outSha256)
{
    void* handle = nullptr;
    if (!OnReadContentBegin(path, handle)) {
        outMd5.clear();
        outSha1.clear();
        outSha256.clear();
        return false;
    }
    struct Digest {
        bool wanted;
        const char* name;
        std::string* out;
        EVP_MD_CTX* ctx = nullptr;
    } digests[] = {{md5, "md5", &outMd5}, {sha1, "sha1", &outSha1}, {sha256, "sha256", &outSha256}};
    for (Digest& d : digests) {
        if (!d.wanted)
            continue;
        d.ctx = EVP_MD_CTX_new();
        if (d.ctx)
            EVP_DigestInit_ex(d.ctx, EVP_get_digestbyname(d.name), nullptr);
    }
    bool ok = true;
    int64_t offset = 0;
    while (true) {
        const uint8_t* data = nullptr;
        size_t length = 0;
        if (!OnReadContent(path, handle, offset, data, length)) {
            ok = false;
            break;
        }
        if (!data || length == 0)
            break;
        for (Digest& d : digests)
            if (d.ctx)
                EVP_DigestUpdate(d.ctx, data, length);
        offset += static_cast<int64_t>(length);
    }
    OnReadContentEnd(path, handle);
    for (Digest& d : digests) {
        if (!d.ctx)
            continue;
        unsigned char out[EVP_MAX_MD_SIZE];
        unsigned int size = 0;
        if (ok && EVP_DigestFinal_ex(d.ctx, out, &size) == 1)
            d.out->assign(reinterpret_cast<char*>(out), size);
        else
            d.out->clear();
        EVP_MD_CTX_free(d.ctx);
    }
    if (!ok) {
        // A digest of the part that could be read would pass for the whole file's.
        outMd5.clear();
        outSha1.clear();
        outSha256.clear();
        if (ShouldShutdown())
            throw SReadStopped();
    }
    return ok;
}

bool CIntegrityScanThread::OnReadContentBegin(const std::string&, void*&)
{
    return false;
}

bool CIntegrityScanThread::OnReadContent(const std::string&, void*, int64_t, const uint8_t*&, size_t&)
{
    return false;
}

bool CIntegrityScanThread::OnReadContentEnd(const std::string&, void*)
{
    return false;
}

// ---- comparison with the baseline ----

void CIntegrityScanThread::SetAttributeHash(GFRpc::CSqlEntity& entity)
{
    const int64_t id = entity.entityId.value_or(0);
    std::vector<uint8_t> hash;
    auto known = m_KnownHashes.find(id);
    if (known != m_KnownHashes.end()) {
        hash = std::move(known->second);
        m_KnownHashes.erase(known);
    } else {
        m_AttributeHash->Bind(1, id);
        if (m_AttributeHash->Step() && !m_AttributeHash->IsNull(0))
            hash = m_AttributeHash->GetBlob(0);
        m_AttributeHash->Reset();
        m_AttributeHash->ClearBindings();
    }
    const int64_t now = NowMs();
    m_SetHash->BindBlob(1, hash);
    m_SetHash->Bind(2, now);
    m_SetHash->Bind(3, id);
    m_SetHash->ExecuteUpdate();
    m_SetHash->Reset();
    m_SetHash->ClearBindings();
    entity.attributeHash = QvaCore::toHexString(hash);
    entity.whenScanned = now;
}

void CIntegrityScanThread::SetSupercededBy(int64_t entityId, std::optional<int64_t> value)
{
    if (value)
        m_SetSuperceded->Bind(1, *value);
    else
        m_SetSuperceded->BindNull(1);
    m_SetSuperceded->Bind(2, entityId);
    m_SetSuperceded->ExecuteUpdate();
    m_SetSuperceded->Reset();
    m_SetSuperceded->ClearBindings();
}

bool CIntegrityScanThread::FindPreviousVersionOfEntity(const GFRpc::CSqlEntity& entity, GFRpc::CSqlEntity& previous)
{
    m_Previous->Bind(1, m_StartingHighestEntityId);
    m_Previous->Bind(2, entity.keyCanonical.value_or(""));
    m_Previous->Bind(3, entity.entityType.value_or(""));
    m_Previous->Bind(4, entity.entitySetId.value_or(0));
    m_Previous->Bind(5, entity.integrityRuleId.value_or(0));
    bool found = m_Previous->Step();
    if (found)
        CSqlRecordTable::Load(*m_Previous, previous);
    m_Previous->Reset();
    m_Previous->ClearBindings();
    return found;
}

bool CIntegrityScanThread::FindMatchingContentHash(const GFRpc::CSqlEntity& entity, const char* digestName,
                                                   const std::string& digest, int64_t& entityId)
{
    m_ContentMatch->Bind(1, m_StartingHighestEntityId);
    m_ContentMatch->Bind(2, entity.entityType.value_or(""));
    m_ContentMatch->Bind(3, digestName);
    m_ContentMatch->Bind(4, QvaCore::toHexString(digest));
    int rows = 0;
    while (m_ContentMatch->Step()) {
        entityId = m_ContentMatch->GetInt64(0);
        ++rows;
    }
    m_ContentMatch->Reset();
    m_ContentMatch->ClearBindings();
    return rows == 1;
}

void CIntegrityScanThread::DoPerEntityIncrementalScanProcessing(GFRpc::CSqlEntity& entity)
{
    if (m_ScanKind == 0)
        return;
    const int64_t id = entity.entityId.value_or(0);
    GFRpc::CSqlEntity previous;
    if (FindPreviousVersionOfEntity(entity, previous)) {
        if (previous.attributeHash.value_or("") != entity.attributeHash.value_or("")) {
            SetSupercededBy(previous.entityId.value_or(0), id);
            ReportIntegrityEvent(&previous, &entity, ChangeUpdated);
        } else {
            OnEntityUnchanged(entity, previous);
            m_DeleteEntity->Bind(1, id);
            m_DeleteEntity->ExecuteUpdate();
            m_DeleteEntity->Reset();
            m_DeleteEntity->ClearBindings();
            SetSupercededBy(previous.entityId.value_or(0), std::nullopt);
        }
        return;
    }
    if (m_Size >= kMinRenameContentSize) {
        const std::pair<const char*, const std::string*> tries[] = {
            {"sha256", &m_Sha256}, {"sha1", &m_Sha1}, {"md5", &m_Md5}};
        for (const auto& [name, digest] : tries) {
            int64_t match = 0;
            if (!digest->empty() && FindMatchingContentHash(entity, name, *digest, match)) {
                SetSupercededBy(id, match);  // a rename candidate, settled after the walk
                return;
            }
        }
    }
    ReportIntegrityEvent(nullptr, &entity, ChangeCreated);
}

bool CIntegrityScanThread::OnScanPostProcessing()
{
    const std::string type = GetEntityType();
    if (m_ScanKind == 1 || m_ScanKind == 3) {
        std::vector<std::unique_ptr<GFRpc::CSqlEntity>> unseen;
        {
            auto stmt = m_Db->Prepare("SELECT * FROM [Entitys] WHERE [entityType]=?1 AND [entityId]<?2 AND "
                                      "[supercededBy]=0 ORDER BY [entityId];");
            stmt.Bind(1, type);
            stmt.Bind(2, m_StartingHighestEntityId);
            while (stmt.Step()) {
                unseen.push_back(std::make_unique<GFRpc::CSqlEntity>());
                CSqlRecordTable::Load(stmt, *unseen.back());
            }
        }
        auto candidates = m_Db->Prepare("SELECT * FROM [Entitys] WHERE [entityId]>=?1 AND [supercededBy]=?2;");
        for (auto& oldPtr : unseen) {
            GFRpc::CSqlEntity& old = *oldPtr;
            if (ShouldShutdown())
                return true;
            const int64_t oldId = old.entityId.value_or(0);
            std::vector<std::unique_ptr<GFRpc::CSqlEntity>> found;
            candidates.Bind(1, m_StartingHighestEntityId);
            candidates.Bind(2, oldId);
            while (candidates.Step()) {
                found.push_back(std::make_unique<GFRpc::CSqlEntity>());
                CSqlRecordTable::Load(candidates, *found.back());
            }
            candidates.Reset();
            candidates.ClearBindings();
            BeginImmediate();
            if (found.size() == 1) {
                SetSupercededBy(found[0]->entityId.value_or(0), std::nullopt);
                SetSupercededBy(oldId, found[0]->entityId.value_or(0));
                ReportIntegrityEvent(&old, found[0].get(), ChangeRenamed);
            } else {
                SetSupercededBy(oldId, -1);
                {
                    std::lock_guard<std::mutex> lock(m_SubscanLock);
                    m_Subscan.numEntitiesDeleted = m_Subscan.numEntitiesDeleted.value_or(0) + 1;
                }
                SaveSubscan();
                ReportIntegrityEvent(&old, nullptr, ChangeDeleted);
                for (auto& c : found) {
                    SetSupercededBy(c->entityId.value_or(0), std::nullopt);
                    ReportIntegrityEvent(nullptr, c.get(), ChangeCreated);
                }
            }
            CommitPending();
        }
        std::vector<std::unique_ptr<GFRpc::CSqlEntity>> rest;
        {
            auto stmt = m_Db->Prepare("SELECT * FROM [Entitys] WHERE [entityId]>?1 AND [supercededBy]>0 AND "
                                      "[entityType]=?2;");
            stmt.Bind(1, m_StartingHighestEntityId);
            stmt.Bind(2, type);
            while (stmt.Step()) {
                rest.push_back(std::make_unique<GFRpc::CSqlEntity>());
                CSqlRecordTable::Load(stmt, *rest.back());
            }
        }
        if (!rest.empty()) {
            BeginImmediate();
            for (auto& c : rest) {
                SetSupercededBy(c->entityId.value_or(0), std::nullopt);
                ReportIntegrityEvent(nullptr, c.get(), ChangeCreated);
            }
            CommitPending();
        }
    } else if (m_ScanKind == 0) {
        if (m_bOwnTrace)
            QvaCore::LogTrace(GetTraceMask(), "Setting %s column to -1 in old %s entity records.", "supercededBy",
                              type.c_str());
        std::string condition = "[entityType]=" + SqlQuoteString(type) + FilterClause("integrityRuleId", m_RuleFilter) +
                                FilterClause("entitySetId", m_EntitySetFilter) +
                                " AND [supercededBy] ISNULL AND [entityId]<" +
                                std::to_string(m_StartingHighestEntityId);
        BeginImmediate();
        MarkExistingEntitiesAsDeprecated(*m_Db, condition);
        {
            std::lock_guard<std::mutex> lock(m_SubscanLock);
            m_Subscan.scanStep = StepFinished;
            m_Subscan.checkpointInfo = std::nullopt;
        }
        SaveSubscan();
        CommitPending();
        return true;
    }
    SetStep(StepFinished);
    return true;
}

int CIntegrityScanThread::MarkExistingEntitiesAsDeprecated(CSqliteDatabase& db, const std::string& condition)
{
    std::vector<int64_t> ids;
    {
        auto stmt = db.Prepare("SELECT [entityId] FROM [Entitys] WHERE (" + condition + ") ORDER BY [entityId];");
        while (stmt.Step())
            ids.push_back(stmt.GetInt64(0));
    }
    if (ids.empty())
        return 0;
    auto insert = db.Prepare("INSERT INTO [IntegrityEvents] ([recorded],[status],[change],[severity],[wasEntity],"
                             "[isEntity]) VALUES (?1,-1,5,1,?2,?3);");
    const int64_t now = NowMs();
    for (size_t i = 0; i < ids.size();) {
        size_t j = i;
        while (j + 1 < ids.size() && ids[j + 1] == ids[j] + 1)
            ++j;
        insert.Bind(1, now);
        insert.Bind(2, ids[i]);
        insert.Bind(3, ids[j]);
        insert.ExecuteUpdate();
        insert.Reset();
        i = j + 1;
    }
    return db.ExecuteUpdate("UPDATE [Entitys] SET [supercededBy]=-1 WHERE " + condition + ";");
}

void CIntegrityScanThread::DeleteIncompleteScanData(CSqliteDatabase& db)
{
    QvaCore::LogTrace("SysI", "Deleting previously recorded entities & events from an aborted scan.");
    db.Begin("IMMEDIATE");
    try {
        int64_t m = db.ExecuteScalar(
            "SELECT IFNULL(MAX([startingHighestExistingEntityId]),0) FROM [Scans] WHERE [endTime] IS NULL;");
        int entities = 0, events = 0;
        if (m != 0) {
            entities = db.ExecuteUpdate("DELETE FROM [Entitys] WHERE [entityId] > " + std::to_string(m) + ";");
            // what the aborted scan had taken from the baseline is current again
            db.ExecuteUpdate("UPDATE [Entitys] SET [supercededBy]=NULL WHERE [supercededBy]=0 OR [supercededBy] > " +
                             std::to_string(m) + ";");
        }
        events = db.ExecuteUpdate("DELETE FROM [IntegrityEvents] WHERE [isEntity] NOT NULL AND NOT EXISTS (SELECT * "
                                  "FROM [Entitys] WHERE [Entitys].[entityId] = [IntegrityEvents].[isEntity]);");
        db.ExecuteUpdate("DELETE FROM [Scans] WHERE [endTime] IS NULL;");
        db.Commit();
        QvaCore::LogTrace("SysI", "Deleted %d entities and %d events.", entities, events);
    } catch (...) {
        db.Rollback();
        throw;
    }
}

// ---- real-time change records ----

bool CIntegrityScanThread::ParseEntitySetIds(const std::string& text, std::string& leafType, std::set<int64_t>& ids)
{
    ids.clear();
    size_t open = text.find('(');
    if (open == std::string::npos || text.size() < open + 2 || text.back() != ')')
        return false;
    leafType = text.substr(0, open);
    for (char c : leafType)
        if (!std::isalpha(static_cast<unsigned char>(c)))
            return false;
    const std::string inner = text.substr(open + 1, text.size() - open - 2);
    size_t at = 0;
    while (at < inner.size()) {
        size_t comma = inner.find(',', at);
        if (comma == std::string::npos)
            comma = inner.size();
        const std::string item = inner.substr(at, comma - at);
        char* end = nullptr;
        errno = 0;
        long long id = strtoll(item.c_str(), &end, 10);
        if (item.empty() || errno != 0 || !end || *end != 0 || id <= 0)
            return false;
        ids.insert(id);
        at = comma + 1;
    }
    return !ids.empty();
}

// Adds the lines of `more` that `into` does not hold yet (the distinct users or processes of changes).
void CIntegrityScanThread::AddLines(std::string& into, const std::string& more)
{
    size_t at = 0;
    while (at <= more.size()) {
        size_t end = more.find('\n', at);
        if (end == std::string::npos)
            end = more.size();
        const std::string line = more.substr(at, end - at);
        if (!line.empty()) {
            bool have = false;
            size_t p = 0;
            while (p <= into.size() && !have) {
                size_t e = into.find('\n', p);
                if (e == std::string::npos)
                    e = into.size();
                have = into.compare(p, e - p, line) == 0 && e - p == line.size();
                p = e + 1;
            }
            if (!have)
                into += (into.empty() ? "" : "\n") + line;
        }
        at = end + 1;
    }
}

void CIntegrityScanThread::CondenseChangeRecords(std::vector<SChangeDetail>& details)
{
    const size_t before = details.size();
    std::vector<SChangeDetail> out;
    for (SChangeDetail& d : details) {
        if (d.change == ChangeUpdated && !out.empty() && out.back().change == ChangeUpdated) {
            SChangeDetail& run = out.back();
            SChangeDetail merged = d;
            merged.whenChangedFirst = std::min(run.whenChangedFirst, d.whenChangedFirst);
            merged.whenChangedLast = std::max(run.whenChangedLast, d.whenChangedLast);
            merged.user.clear();
            merged.process.clear();
            AddLines(merged.user, run.user);
            AddLines(merged.user, d.user);
            AddLines(merged.process, run.process);
            AddLines(merged.process, d.process);
            run = std::move(merged);
            continue;
        }
        if (d.change == ChangeUpdated && !out.empty() && out.back().change == ChangeCreated) {
            // the writes that fill a new file are part of its creation
            out.back().whenChangedLast = std::max(out.back().whenChangedLast, d.whenChangedLast);
            continue;
        }
        if (d.change == ChangeCreated && !out.empty() && out.back().change == ChangeDeleted) {
            // The name was unlinked and made again (a save that links the new file in): the entity
            // exists and its content changed; any stored record is compared as for an update.
            SChangeDetail& gone = out.back();
            d.whenChangedFirst = std::min(gone.whenChangedFirst, d.whenChangedFirst);
            d.whenChangedLast = std::max(gone.whenChangedLast, d.whenChangedLast);
            std::string user = gone.user, process = gone.process;
            AddLines(user, d.user);
            AddLines(process, d.process);
            d.user = std::move(user);
            d.process = std::move(process);
            d.change = ChangeUpdated;
            out.pop_back();
            if (!out.empty() && out.back().change == ChangeCreated) {
                // made, unlinked and made again: one creation
                out.back().whenChangedLast = std::max(out.back().whenChangedLast, d.whenChangedLast);
                continue;
            }
            if (!out.empty() && out.back().change == ChangeUpdated) {
                // joins the run of updates before the deletion
                SChangeDetail& run = out.back();
                run.whenChangedFirst = std::min(run.whenChangedFirst, d.whenChangedFirst);
                run.whenChangedLast = std::max(run.whenChangedLast, d.whenChangedLast);
                AddLines(run.user, d.user);
                AddLines(run.process, d.process);
                continue;
            }
        }
        out.push_back(std::move(d));
    }
    details.swap(out);
    if (details.size() != before)
        QvaCore::LogTrace("SysI", "Condensed %llu realtime changes down to %llu",
                          static_cast<unsigned long long>(before), static_cast<unsigned long long>(details.size()));
}

bool CIntegrityScanThread::OnProcessRealtimeChanges()
{
    std::vector<std::pair<std::string, std::string>> keys;
    {
        auto stmt = m_Db->Prepare("SELECT DISTINCT [keyCanonical],[entitySetIds] FROM [RealtimeChanges] WHERE "
                                  "[entityType]=?1;");
        stmt.Bind(1, GetEntityType());
        while (stmt.Step())
            keys.emplace_back(stmt.GetText(0), stmt.GetText(1));
    }
    if (!keys.empty() && m_bOwnTrace)
        QvaCore::LogTrace(GetTraceMask(), "Processing change records for %llu different entities.",
                          static_cast<unsigned long long>(keys.size()));
    std::map<int64_t, std::optional<int>> severities;
    // Where the name can be looked at, the renames of every key go first, so that the records they
    // carry are where the names went; then each key's other changes are settled against the name as
    // it is now.
    const bool settle = !keys.empty() && KeyPresence(keys.front().first) != Presence::Unknown;
    if (settle) {
        // The renames one by one in the order they were made, across keys: a directory renamed twice,
        // or moved into one that moves after, carries its records along the way the names went.
        auto next = m_Db->Prepare("SELECT r.[keyCanonical],r.[entitySetIds],d.ROWID FROM [RealtimeChanges] r JOIN "
                                  "[ChangeDetails] d ON d.[realtimeChangeId]=r.[realtimeChangeId] WHERE "
                                  "r.[entityType]=?1 AND (d.[change]=?2 OR d.[change]<0) ORDER BY "
                                  "d.[whenChangedFirst],d.ROWID LIMIT 1;");
        while (!ShouldShutdown()) {
            next.Bind(1, GetEntityType());
            next.Bind(2, static_cast<int64_t>(ChangeRenamed));
            if (!next.Step())
                break;
            const std::string key = next.GetText(0), ids = next.GetText(1);
            const int64_t rowId = next.GetInt64(2);
            next.Reset();
            ProcessRealtimeChanges(key, ids, severities, PassRenames, rowId);
        }
        next.Reset();
    }
    for (const auto& [key, ids] : keys) {
        if (ShouldShutdown())
            return true;
        ProcessRealtimeChanges(key, ids, severities, settle ? PassSettle : PassAll);
    }
    if (!ShouldShutdown())
        SetStep(StepScanPostProcessing);
    return true;
}

CIntegrityScanThread::Presence CIntegrityScanThread::KeyPresence(const std::string&) const
{
    return Presence::Unknown;
}

bool CIntegrityScanThread::DirectoryChangePending(const std::string& key, const std::vector<SChangeDetail>& details)
{
    // The name went with a directory above it when that directory is gone too. Its records then go
    // with the directory's own change (moved by its rename, retired when it is gone), which is applied
    // when it has been quiet as long as the name; until then, and for a short while at most, the name
    // waits.
    const size_t slash = key.find_last_of('/');
    if (slash == std::string::npos || slash == 0)
        return false;
    struct stat st;
    const std::string parent = key.substr(0, slash);
    if (lstat(parent.c_str(), &st) == 0 && S_ISDIR(st.st_mode))
        return false;
    int64_t last = 0;
    for (const SChangeDetail& d : details)
        last = std::max(last, d.whenChangedLast);
    const int64_t now = std::chrono::duration_cast<std::chrono::milliseconds>(
                            std::chrono::system_clock::now().time_since_epoch())
                            .count();
    auto stmt = m_Db->Prepare("SELECT 1 FROM [RealtimeChanges] WHERE [entityType]='Directory' AND ?1 > "
                              "[keyCanonical] || '/' AND ?1 < [keyCanonical] || '0' LIMIT 1;");
    stmt.Bind(1, key);
    return stmt.Step() || now - last < kDirectoryChangeWaitMs;
}

bool CIntegrityScanThread::BelowPendingRename(const std::string& key)
{
    // keys below a directory D lie, byte by byte, in [D/, D0)
    auto stmt = m_Db->Prepare("SELECT 1 FROM [RealtimeChangeDetails] WHERE [entityType]='Directory' AND [change]=?1 "
                              "AND ((?2 > [keyCanonical] || '/' AND ?2 < [keyCanonical] || '0') OR (?2 > "
                              "[keyCanonicalOld] || '/' AND ?2 < [keyCanonicalOld] || '0')) LIMIT 1;");
    stmt.Bind(1, static_cast<int64_t>(ChangeRenamed));
    stmt.Bind(2, key);
    return stmt.Step();
}

void CIntegrityScanThread::RequestRescan(const std::string& type, const std::set<int64_t>& ids)
{
    auto insert = m_Db->Prepare("INSERT INTO [ScanEntitySetIds] ([scanId],[entityType],[entitySetId]) VALUES "
                                "(NULL,?1,?2);");
    for (int64_t id : ids) {
        insert.Bind(1, type);
        insert.Bind(2, id);
        insert.ExecuteUpdate();
        insert.Reset();
    }
}

std::optional<CIntegrityScanThread::SChangeDetail> CIntegrityScanThread::SettleChangeRecords(
    const std::vector<SChangeDetail>& details, Presence presence, bool haveCurrent)
{
    // Only what came after the last rename onto the key is about the entity there now: before it the
    // name held another, which the rename replaced (and compared with the records it found).
    size_t from = 0;
    bool touched = false;
    for (size_t i = 0; i < details.size(); ++i) {
        if (details[i].change == ChangeRenamed)
            from = i + 1;
        touched |= details[i].change >= ChangeCreated && details[i].change <= ChangeRenamed;
    }
    if (!touched)  // only base changes: the rescan they asked for settles them
        return std::nullopt;
    std::optional<SChangeDetail> settled;
    for (size_t i = from; i < details.size(); ++i) {
        const SChangeDetail& d = details[i];
        if (d.change < ChangeCreated || d.change > ChangeDeleted)
            continue;
        if (!settled) {
            settled = d;
            continue;
        }
        settled->whenChangedFirst = std::min(settled->whenChangedFirst, d.whenChangedFirst);
        settled->whenChangedLast = std::max(settled->whenChangedLast, d.whenChangedLast);
        AddLines(settled->user, d.user);
        AddLines(settled->process, d.process);
    }
    if (presence == Presence::Present) {
        // changed since the last rename, or known only to the notices (a rename whose records went
        // elsewhere): compared with what is stored, an update, or a creation where nothing is
        if (!settled && haveCurrent)
            return std::nullopt;
        if (!settled)
            settled = details.back();
        settled->change = ChangeUpdated;
        settled->keyCanonicalOld.clear();
        return settled;
    }
    // gone: whatever is still current of it was deleted; a temporary name nothing stored is nothing
    if (!haveCurrent)
        return std::nullopt;
    if (!settled)
        settled = details.back();
    settled->change = ChangeDeleted;
    settled->keyCanonicalOld.clear();
    return settled;
}

void CIntegrityScanThread::ProcessRealtimeChanges(const std::string& key, const std::string& entitySetIds,
                                                  std::map<int64_t, std::optional<int>>& severities, Pass pass,
                                                  int64_t onlyDetail)
{
    const std::string type = GetEntityType();
    const uint32_t start = QvaCore::SystemTickCount();
    std::string leafType;
    std::set<int64_t> ids;
    const bool parsed = ParseEntitySetIds(entitySetIds, leafType, ids);
    BeginImmediate();
    if (!parsed) {
        if (pass != PassRenames)
            QvaCore::LogError("Error parsing entitySetIds in realtime change records for %s %s", type.c_str(),
                              key.c_str());
    } else {
        std::vector<SChangeDetail> details;
        {
            auto stmt = m_Db->Prepare("SELECT d.[change],d.[whenChangedFirst],d.[whenChangedLast],d.[keyCanonicalOld],"
                                      "d.[user],d.[process],d.ROWID FROM [RealtimeChanges] r JOIN [ChangeDetails] d ON "
                                      "d.[realtimeChangeId]=r.[realtimeChangeId] WHERE r.[entityType]=?1 AND "
                                      "r.[keyCanonical]=?2 AND d.[change] NOT NULL ORDER BY d.[whenChangedFirst],d.ROWID;");
            stmt.Bind(1, type);
            stmt.Bind(2, key);
            while (stmt.Step())
                details.push_back({stmt.GetInt(0), stmt.GetInt64(1), stmt.GetInt64(2), stmt.GetText(3),
                                   stmt.GetText(4), stmt.GetText(5), stmt.GetInt64(6)});
        }
        // PassRenames applies one rename (or base change) of the key: the earliest still to apply
        // (the caller picks it). Whether it is the key's last tells whether the name's state now is
        // what the rename brought.
        const SChangeDetail* only = nullptr;
        bool onlyIsLast = true;
        for (const SChangeDetail& d : details) {
            if (pass == PassRenames && d.rowId == onlyDetail)
                only = &d;
            else if (only && (d.change == ChangeRenamed || d.change < 0))
                onlyIsLast = false;
        }
        // A rename, or a request to have the sets scanned again, moved in after this pass applied the
        // renames (the key's earlier changes were taken together with it): the next pass applies it
        // first. Settled here, it would go unapplied with the key's other changes.
        if (pass == PassSettle && std::any_of(details.begin(), details.end(), [](const SChangeDetail& d) {
                return d.change == ChangeRenamed || d.change < 0;
            })) {
            if (m_bOwnTrace)
                QvaCore::LogTrace(GetTraceMask(), "%s %s: a rename or rescan came after the renames were applied",
                                  type.c_str(), key.c_str());
            CommitPending();
            return;
        }
        if (!leafType.empty()) {
            // A directory known only through the file sets below it: its files move with a rename;
            // what else happened to it is left to a rescan of those sets.
            // (Files created in or deleted from it give their own events.)
            if (pass != PassSettle) {
                for (const SChangeDetail& d : details) {
                    if (pass == PassRenames && &d != only)
                        continue;
                    if (d.change == ChangeRenamed && !d.keyCanonicalOld.empty())
                        HandleRenamedEntity(d.keyCanonicalOld, key, d, leafType);
                    else if (d.change < 0)
                        RequestRescan(leafType, ids);
                }
                if (!details.empty() && key.back() != '/' && (pass == PassAll || (only && onlyIsLast)) &&
                    KeyPresence(key) == Presence::Gone)
                    RetireGoneBelow(key, details.back(), leafType);
            }
        } else {
            std::vector<std::unique_ptr<GFRpc::CSqlEntitySet>> sets;
            {
                std::string list = "(";
                for (int64_t id : ids)
                    list += (list.size() > 1 ? "," : "") + std::to_string(id);
                list += ")";
                auto stmt = m_Db->Prepare(std::string("SELECT * FROM [") + SetTableName() +
                                          "] NATURAL JOIN [IntegrityRules] WHERE [entitySetId] IN " + list + ";");
                const int severityCol = stmt.ColumnIndex("severity");
                while (stmt.Step()) {
                    auto set = CreateEntitySetObject();
                    CSqlRecordTable::Load(stmt, *set);
                    severities[set->integrityRuleId.value_or(0)] =
                        stmt.IsNull(severityCol) ? std::nullopt : std::optional<int>(stmt.GetInt(severityCol));
                    sets.push_back(std::move(set));
                }
            }
            if (pass == PassAll) {
                CondenseChangeRecords(details);
                for (size_t i = 0; i < details.size(); ++i)
                    ProcessRealtimeChange(key, ids, sets, severities, details[i], i + 1 == details.size());
            } else if (pass == PassRenames) {
                if (only)
                    ProcessRealtimeChange(key, ids, sets, severities, *only, onlyIsLast);
            } else if (BelowPendingRename(key)) {
                // A directory above the name was renamed and the records below it are not moved yet
                // (another scanner applies that): the name is settled after the move, by the next
                // pass over the changes.
                if (m_bOwnTrace)
                    QvaCore::LogTrace(GetTraceMask(), "%s %s lies below a directory rename not yet applied",
                                      type.c_str(), key.c_str());
                CommitPending();
                return;
            } else {
                bool haveCurrent = false;
                {
                    auto stmt = m_Db->Prepare("SELECT 1 FROM [Entitys] WHERE [entityType]=?1 AND [keyCanonical]=?2 "
                                              "AND [supercededBy] ISNULL LIMIT 1;");
                    stmt.Bind(1, type);
                    stmt.Bind(2, key);
                    haveCurrent = stmt.Step();
                }
                const Presence presence = KeyPresence(key);
                if (presence == Presence::Gone && haveCurrent && DirectoryChangePending(key, details)) {
                    if (m_bOwnTrace)
                        QvaCore::LogTrace(GetTraceMask(), "%s %s is gone with its directory: the directory's change "
                                          "decides", type.c_str(), key.c_str());
                    CommitPending();
                    return;
                }
                if (auto settled = SettleChangeRecords(details, presence, haveCurrent)) {
                    if (m_bOwnTrace)
                        QvaCore::LogTrace(GetTraceMask(), "%s %s %s: its %llu change records settled as %d",
                                          type.c_str(), key.c_str(),
                                          presence == Presence::Present ? "exists" : "is gone",
                                          static_cast<unsigned long long>(details.size()), settled->change);
                    ProcessRealtimeChange(key, ids, sets, severities, *settled, true);
                }
                if (presence == Presence::Gone && type == "Directory" && !details.empty())
                    RetireGoneBelow(key, details.back(), "File");
            }
        }
    }
    if (pass == PassRenames) {
        // Applied once, in the same transaction: a name that waits for a later pass (below a
        // directory whose change is still to come) does not have its renames applied again. What a
        // rename brought to the name is then settled with the name's other changes, against the
        // name as it is (an update of it at the time of the rename).
        auto applied = m_Db->Prepare("UPDATE [ChangeDetails] SET [change]=?2,[keyCanonicalOld]=NULL WHERE ROWID=?1 "
                                     "AND [change]=?3;");
        applied.Bind(1, onlyDetail);
        applied.Bind(2, static_cast<int64_t>(ChangeUpdated));
        applied.Bind(3, static_cast<int64_t>(ChangeRenamed));
        applied.ExecuteUpdate();
        auto done = m_Db->Prepare("DELETE FROM [ChangeDetails] WHERE ROWID=?1 AND [change]<0;");
        done.Bind(1, onlyDetail);
        done.ExecuteUpdate();
        CommitPending();
        return;
    }
    auto remove = m_Db->Prepare("DELETE FROM [RealtimeChanges] WHERE [entityType]=?1 AND [keyCanonical]=?2;");
    remove.Bind(1, type);
    remove.Bind(2, key);
    const int removed = remove.ExecuteUpdate();
    CommitPending();
    const uint32_t elapsed = QvaCore::SystemTickCount() - start;
    if (elapsed > 20)
        QvaCore::LogTrace("SysI-Stats", "%u msec processing %d realtime change records for %s %s", elapsed, removed,
                          type.c_str(), key.c_str());
}

void CIntegrityScanThread::ProcessRealtimeChange(const std::string& key, const std::set<int64_t>& ids,
                                                 const std::vector<std::unique_ptr<GFRpc::CSqlEntitySet>>& sets,
                                                 const std::map<int64_t, std::optional<int>>& severities,
                                                 const SChangeDetail& detail, bool isLast)
{
    const std::string type = GetEntityType();
    const int change = detail.change;
    // A created change loads the stored records too: a scan may have stored the entity between its
    // creation and now, and a second current record of the key would be found deleted by the next scan.
    const bool loadExisting = change >= ChangeCreated && change <= ChangeRenamed;
    bool createNew = change == ChangeCreated || change == ChangeUpdated || change == ChangeRenamed;
    if (m_bOwnTrace) {
        if (change < 0)
            QvaCore::LogTrace(GetTraceMask(), "Processing BaseChanged %s %s", type.c_str(), key.c_str());
        else
            QvaCore::LogTrace(GetTraceMask(), "Processing %d %s %s", change, type.c_str(), key.c_str());
    }
    auto current = [&](const std::string& of) {
        std::vector<std::unique_ptr<GFRpc::CSqlEntity>> records;
        auto stmt = m_Db->Prepare("SELECT * FROM [Entitys] WHERE [entityType]=?1 AND [keyCanonical]=?2 AND "
                                  "[supercededBy] ISNULL ORDER BY [entityId];");
        stmt.Bind(1, type);
        stmt.Bind(2, of);
        while (stmt.Step()) {
            records.push_back(std::make_unique<GFRpc::CSqlEntity>());
            CSqlRecordTable::Load(stmt, *records.back());
        }
        return records;
    };
    std::vector<std::unique_ptr<GFRpc::CSqlEntity>> existing, replaced;
    if (loadExisting)
        existing = current(detail.keyCanonicalOld.empty() ? key : detail.keyCanonicalOld);
    // Renamed onto a name that holds records: the entity there was replaced. Its records are compared
    // with the new ones as an update of that name, and none stays current beside them.
    if (change == ChangeRenamed && !detail.keyCanonicalOld.empty() && detail.keyCanonicalOld != key)
        replaced = current(key);
    // Created, and already stored by a scan: the stored records are the entity as that scan found it.
    // The key's last change is compared with them as an update; an earlier one leaves them to the
    // changes that follow it.
    // Renamed onto a name that is gone again (moved on, or out with its directory) and nothing was
    // stored of the old name: no record is made of a name that holds nothing; what the name held
    // before is gone.
    if (change == ChangeRenamed && isLast && existing.empty() && KeyPresence(key) == Presence::Gone)
        createNew = false;
    int reported = change;
    if (change == ChangeCreated && !existing.empty()) {
        if (!isLast)
            return;
        reported = ChangeUpdated;
    }
    EntityInfoList created;
    if (createNew) {
        for (const auto& set : sets) {
            EntityInfo info;
            GFRpc::CSqlEntity& e = *info.entity;
            e.entityType = type;
            e.entitySetId = set->entitySetId;
            e.integrityRuleId = set->integrityRuleId;
            auto severity = severities.find(set->integrityRuleId.value_or(0));
            if (severity != severities.end() && severity->second)
                e.integrityRuleSeverity = *severity->second;
            e.keyCanonical = key;
            e.key = key;
            e.whenScanned = detail.whenChangedLast;
            m_InsertEntity->Bind(1, type);
            m_InsertEntity->Bind(2, e.entitySetId.value_or(0));
            m_InsertEntity->Bind(3, e.integrityRuleId.value_or(0));
            if (e.integrityRuleSeverity)
                m_InsertEntity->Bind(4, static_cast<int64_t>(*e.integrityRuleSeverity));
            else
                m_InsertEntity->BindNull(4);
            m_InsertEntity->Bind(5, key);
            m_InsertEntity->Bind(6, key);
            m_InsertEntity->Bind(7, detail.whenChangedLast);
            m_InsertEntity->ExecuteUpdate();
            m_InsertEntity->Reset();
            m_InsertEntity->ClearBindings();
            e.entityId = m_Db->GetLastRowId();
            if (m_bOwnTrace)
                QvaCore::LogTrace(GetTraceMask(),
                                  "Created a new %s entity with entityId %lld referenced by %sSetId %lld. Key is %s",
                                  type.c_str(), static_cast<long long>(*e.entityId), type.c_str(),
                                  static_cast<long long>(e.entitySetId.value_or(0)), key.c_str());
            std::shared_ptr<GFRpc::CSqlEntitySet> copy = CreateEntitySetObject();
            copy->CopyFrom(*set);
            info.set = std::move(copy);
            created.push_back(std::move(info));
        }
        if (isLast && !created.empty()) {
            ClearEntityAttributeData();
            GatherAttributes(key, created);
            for (EntityInfo& info : created)
                SetAttributeHash(*info.entity);
        }
        // An earlier state of the entity is gone: its records carry no attributes and no hash.
    }
    std::set<const EntityInfo*> matched;
    // The new record of the stored one's set (null when none).
    auto matchOf = [&](const GFRpc::CSqlEntity& old) {
        EntityInfo* match = nullptr;
        for (EntityInfo& info : created)
            if (info.entity->entitySetId == old.entitySetId)
                match = &info;
        if (match)
            matched.insert(match);
        return match;
    };
    // Whether none of the monitored attributes changed value: then the new record goes and the
    // stored one stays current.
    auto keptUnchanged = [&](EntityInfo* match, const GFRpc::CSqlEntity& old) {
        const std::string oldHash = old.attributeHash.value_or("");
        if (!match || oldHash.empty() || oldHash != match->entity->attributeHash.value_or(""))
            return false;
        OnEntityUnchanged(*match->entity, old);
        m_DeleteEntity->Bind(1, match->entity->entityId.value_or(0));
        m_DeleteEntity->ExecuteUpdate();
        m_DeleteEntity->Reset();
        m_DeleteEntity->ClearBindings();
        return true;
    };
    // The new record of the set, or the replaced one that stays current when nothing changed.
    std::map<int64_t, int64_t> successor;
    for (const auto& old : replaced) {
        EntityInfo* match = matchOf(*old);
        const int64_t oldId = old->entityId.value_or(0);
        if (keptUnchanged(match, *old)) {
            successor[old->entitySetId.value_or(0)] = oldId;
            if (m_bOwnTrace)
                QvaCore::LogTrace(GetTraceMask(), "%s '%s' was replaced by a rename, but none of its monitored "
                                  "attributes changed value", type.c_str(), key.c_str());
            continue;
        }
        const int64_t newId = match ? match->entity->entityId.value_or(0) : -1;
        successor[old->entitySetId.value_or(0)] = newId;
        SetSupercededBy(oldId, newId);
        if (m_bOwnTrace)
            QvaCore::LogTrace(GetTraceMask(), "Existing %s entity with entityId %lld replaced by entityId %lld. Key "
                                              "is '%s'",
                              type.c_str(), static_cast<long long>(oldId), static_cast<long long>(newId), key.c_str());
        ReportIntegrityEvent(old.get(), match ? match->entity.get() : nullptr,
                             match ? ChangeUpdated : ChangeDeleted, detail.whenChangedFirst, detail.user,
                             detail.process);
    }
    bool updated = false;
    for (const auto& old : existing) {
        EntityInfo* match = matchOf(*old);
        if (change != ChangeRenamed && keptUnchanged(match, *old)) {
            if (m_bOwnTrace)
                QvaCore::LogTrace(GetTraceMask(),
                                  "%s '%s' was reported to be modified, but none of its monitored attributes "
                                  "changed value",
                                  type.c_str(), key.c_str());
            continue;
        }
        int64_t newId = match ? match->entity->entityId.value_or(0) : -1;
        const GFRpc::CSqlEntity* newRecord = match ? match->entity.get() : nullptr;
        // renamed onto a record that stayed current (nothing changed there): the renamed one goes into it
        auto kept = successor.find(old->entitySetId.value_or(0));
        if (kept != successor.end() && kept->second != newId)
            for (const auto& r : replaced)
                if (r->entityId.value_or(0) == kept->second) {
                    newId = kept->second;
                    newRecord = r.get();
                }
        SetSupercededBy(old->entityId.value_or(0), newId);
        if (m_bOwnTrace)
            QvaCore::LogTrace(GetTraceMask(), "Existing %s entity with entityId %lld superceded by entityId %lld. Key "
                                              "is '%s'",
                              type.c_str(), static_cast<long long>(old->entityId.value_or(0)),
                              static_cast<long long>(newId), key.c_str());
        ReportIntegrityEvent(old.get(), newRecord, reported, detail.whenChangedFirst, detail.user, detail.process);
        updated = updated || (newRecord && reported == ChangeUpdated);
    }
    // A file with other names changed under this one: the kernel names only the link it was changed
    // through, so the sets are scanned again for the others.
    struct stat st{};
    if (updated && isLast && type == "File" && lstat(key.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
        st.st_nlink > 1)
        RequestRescan(type, ids);
    if (existing.empty() && change < 0)
        RequestRescan(type, ids);
    else if (existing.empty() || change == ChangeCreated || !replaced.empty())
        // new in every set that held no record of it
        for (EntityInfo& info : created)
            if (!matched.count(&info))
                ReportIntegrityEvent(nullptr, info.entity.get(), ChangeCreated, detail.whenChangedFirst, detail.user,
                                     detail.process);
    if (change == ChangeRenamed && type == "Directory" && !detail.keyCanonicalOld.empty())
        HandleRenamedEntity(detail.keyCanonicalOld, key, detail, "File");
}

std::vector<std::unique_ptr<GFRpc::CSqlEntity>> CIntegrityScanThread::CurrentBelow(const std::string& key,
                                                                                 const std::string& leafType)
{
    // Every key that starts with "<key>/" lies, byte by byte (the column's binary collation), in
    // [<key>/, <key>0). LIKE would ignore case and substr() counts characters, not the bytes of a
    // multi-byte name.
    std::vector<std::unique_ptr<GFRpc::CSqlEntity>> below;
    auto stmt = m_Db->Prepare("SELECT * FROM [Entitys] WHERE [keyCanonical]>=?1 AND [keyCanonical]<?2 AND "
                              "[entityType]=?3 AND [supercededBy] IS NULL AND [entitySetId] IN (SELECT "
                              "[entitySetId] FROM [" +
                              leafType + "Sets] WHERE [onChange]=1) ORDER BY [entityId];");
    stmt.Bind(1, key + "/");
    stmt.Bind(2, key + static_cast<char>('/' + 1));
    stmt.Bind(3, leafType);
    while (stmt.Step()) {
        below.push_back(std::make_unique<GFRpc::CSqlEntity>());
        CSqlRecordTable::Load(stmt, *below.back());
    }
    return below;
}

void CIntegrityScanThread::RetireGoneBelow(const std::string& key, const SChangeDetail& detail,
                                           const std::string& leafType)
{
    // A directory that is gone (deleted, moved out, or renamed again since) takes the names below it
    // along: those that are gone too are deleted. (A rename within the watched folders has moved
    // its records already.)
    for (const auto& old : CurrentBelow(key, leafType)) {
        struct stat st;
        if (lstat(old->keyCanonical.value_or("").c_str(), &st) == 0 || (errno != ENOENT && errno != ENOTDIR))
            continue;
        BeginImmediate();
        SetSupercededBy(old->entityId.value_or(0), -1);
        ReportIntegrityEvent(old.get(), nullptr, ChangeDeleted, detail.whenChangedFirst, detail.user, detail.process);
    }
}

int CIntegrityScanThread::HandleRenamedEntity(const std::string& oldKey, const std::string& newKey,
                                              const SChangeDetail& detail, const std::string& leafType)
{
    const std::vector<std::unique_ptr<GFRpc::CSqlEntity>> below = CurrentBelow(oldKey, leafType);
    BeginImmediate();
    // Each new name and the sets of its records; first the names below the old key with changes still
    // to apply (a file renamed into the directory before it moved, and not applied yet): their
    // notices are about the same files, now at the new place.
    std::map<std::string, std::set<int64_t>> movedTo;
    {
        auto pending = m_Db->Prepare("SELECT [keyCanonical],[entitySetIds] FROM [RealtimeChanges] WHERE "
                                     "[entityType]=?1 AND [keyCanonical]>=?2 AND [keyCanonical]<?3 AND "
                                     "[entitySetIds] NOT NULL;");
        pending.Bind(1, leafType);
        pending.Bind(2, oldKey + "/");
        pending.Bind(3, oldKey + static_cast<char>('/' + 1));
        while (pending.Step()) {
            std::string leaf;
            std::set<int64_t> ids;
            if (ParseEntitySetIds(pending.GetText(1), leaf, ids) && leaf.empty())
                movedTo[newKey + pending.GetText(0).substr(oldKey.size())].insert(ids.begin(), ids.end());
        }
    }
    auto copy = m_Db->Prepare("INSERT INTO [Entitys] ([entityType],[entitySetId],[integrityRuleId],"
                              "[integrityRuleSeverity],[keyCanonical],[key],[whenScanned],[attributeHash]) SELECT "
                              "[entityType],[entitySetId],[integrityRuleId],[integrityRuleSeverity],?1,?2,?3,"
                              "[attributeHash] FROM [Entitys] WHERE [entityId]=?4;");
    auto attributes = m_Db->Prepare("INSERT INTO [Attributes] ([entityId],[name],[value],[friendlyValue],"
                                    "[internalValue]) SELECT ?1,[name],[value],[friendlyValue],[internalValue] FROM "
                                    "[Attributes] WHERE [entityId]=?2;");
    for (const auto& old : below) {
        const std::string rest = old->keyCanonical.value_or("").substr(oldKey.size());
        const std::string restKey = old->key.value_or("").size() >= oldKey.size()
                                        ? old->key.value_or("").substr(oldKey.size())
                                        : rest;
        copy.Bind(1, newKey + rest);
        copy.Bind(2, newKey + restKey);
        copy.Bind(3, detail.whenChangedLast);
        copy.Bind(4, old->entityId.value_or(0));
        copy.ExecuteUpdate();
        copy.Reset();
        const int64_t newId = m_Db->GetLastRowId();
        attributes.Bind(1, newId);
        attributes.Bind(2, old->entityId.value_or(0));
        attributes.ExecuteUpdate();
        attributes.Reset();
        SetSupercededBy(old->entityId.value_or(0), newId);
        GFRpc::CSqlEntity moved;
        moved.CopyFrom(*old);
        moved.entityId = newId;
        moved.keyCanonical = newKey + rest;
        moved.key = newKey + restKey;
        moved.supercededBy = std::nullopt;
        ReportIntegrityEvent(old.get(), &moved, ChangeRenamed, detail.whenChangedFirst, detail.user, detail.process);
        movedTo[newKey + rest].insert(old->entitySetId.value_or(0));
    }
    // The records carry the names' attributes from before the move, and what happened to the names
    // around it was noticed under their old place: each moved name is settled against the file at
    // its new place (unchanged, nothing; changed, one update).
    for (const auto& [name, ids] : movedTo)
        QueueUpdated(leafType, name, ids, detail);
    // A file whose own change was applied while it was at the old place, with nothing stored there
    // (renamed in, and the directory moved before its rename was applied): neither a record nor a
    // change brings it to the new place. The sets around it are scanned again for it.
    if (UnaccountedBelow(newKey, leafType)) {
        std::set<int64_t> sets;
        auto stmt = m_Db->Prepare("SELECT [entitySetId] FROM [" + leafType + "Sets] WHERE [onChange]=1 AND ?1 > "
                                  "[directorySearchBase] || '/' AND ?1 < [directorySearchBase] || '0';");
        stmt.Bind(1, newKey);
        while (stmt.Step())
            sets.insert(stmt.GetInt64(0));
        if (m_bOwnTrace)
            QvaCore::LogTrace(GetTraceMask(), "Files below the renamed %s are unaccounted for: its sets are scanned "
                              "again", newKey.c_str());
        RequestRescan(leafType, sets);
    }
    return static_cast<int>(below.size());
}

bool CIntegrityScanThread::UnaccountedBelow(const std::string& key, const std::string& leafType)
{
    if (leafType != "File")
        return false;
    auto known = m_Db->Prepare("SELECT 1 FROM [Entitys] WHERE [entityType]=?1 AND [keyCanonical]=?2 AND "
                               "[supercededBy] IS NULL UNION ALL SELECT 1 FROM [RealtimeChanges] WHERE "
                               "[entityType]=?1 AND [keyCanonical]=?2 LIMIT 1;");
    // the directories below the key, walked without following links; a walk past the bound counts
    // as unaccounted
    std::vector<std::string> dirs{key};
    size_t seen = 0;
    while (!dirs.empty()) {
        const std::string dir = std::move(dirs.back());
        dirs.pop_back();
        DIR* d = opendir(dir.c_str());
        if (!d)
            continue;
        bool missing = false;
        while (const dirent* entry = readdir(d)) {
            const std::string name = entry->d_name;
            if (name == "." || name == "..")
                continue;
            if (++seen > 100000) {
                missing = true;
                break;
            }
            const std::string path = dir + "/" + name;
            struct stat st;
            if (lstat(path.c_str(), &st) != 0)
                continue;
            if (S_ISDIR(st.st_mode)) {
                dirs.push_back(path);
            } else if (S_ISREG(st.st_mode)) {
                known.Bind(1, leafType);
                known.Bind(2, path);
                missing = !known.Step();
                known.Reset();
                if (missing)
                    break;
            }
        }
        closedir(d);
        if (missing)
            return true;
    }
    return false;
}

void CIntegrityScanThread::QueueUpdated(const std::string& type, const std::string& key, const std::set<int64_t>& ids,
                                        const SChangeDetail& detail)
{
    int64_t changeId = 0;
    {
        auto find = m_Db->Prepare("SELECT [realtimeChangeId] FROM [RealtimeChanges] WHERE [entityType]=?1 AND "
                                  "[keyCanonical]=?2 AND [entitySetIds] NOT NULL LIMIT 1;");
        find.Bind(1, type);
        find.Bind(2, key);
        if (find.Step())
            changeId = find.GetInt64(0);
    }
    if (changeId == 0) {
        // Below every id: the real-time thread's cache numbers its rows on from the highest id here,
        // and copies them in with their ids.
        changeId = std::min<int64_t>(m_Db->ExecuteScalar("SELECT IFNULL(MIN([realtimeChangeId]),0) FROM "
                                                         "[RealtimeChanges];"),
                                     0) -
                   1;
        auto insert = m_Db->Prepare("INSERT INTO [RealtimeChanges] ([realtimeChangeId],[entityType],[keyCanonical],"
                                    "[entitySetIds]) VALUES (?1,?2,?3,?4);");
        insert.Bind(1, changeId);
        insert.Bind(2, type);
        insert.Bind(3, key);
        insert.Bind(4, IdList(ids));
        insert.ExecuteUpdate();
    }
    auto insert = m_Db->Prepare("INSERT INTO [ChangeDetails] ([realtimeChangeId],[change],[whenChangedFirst],"
                                "[whenChangedLast],[keyCanonicalOld],[user],[process]) VALUES (?1,?2,?3,?4,NULL,?5,?6);");
    insert.Bind(1, changeId);
    insert.Bind(2, static_cast<int64_t>(ChangeUpdated));
    insert.Bind(3, detail.whenChangedFirst);
    insert.Bind(4, detail.whenChangedLast);
    auto textOrNull = [&](int index, const std::string& text) {
        if (text.empty())
            insert.BindNull(index);
        else
            insert.Bind(index, text);
    };
    textOrNull(5, detail.user);
    textOrNull(6, detail.process);
    insert.ExecuteUpdate();
}

// ---- events ----

void CIntegrityScanThread::GetUpdatedEventDescription(int64_t oldId, int64_t newId, std::string& description,
                                                      std::string& changed)
{
    struct Row {
        int64_t entityId;
        std::string name, value, friendly;
    };
    std::vector<Row> rows;
    m_TwoAttributes->Bind(1, oldId);
    m_TwoAttributes->Bind(2, newId);
    const int idCol = m_TwoAttributes->ColumnIndex("entityId"), nameCol = m_TwoAttributes->ColumnIndex("name"),
              valueCol = m_TwoAttributes->ColumnIndex("value"),
              friendlyCol = m_TwoAttributes->ColumnIndex("friendlyValue");
    while (m_TwoAttributes->Step())
        rows.push_back({m_TwoAttributes->GetInt64(idCol), m_TwoAttributes->GetText(nameCol),
                        m_TwoAttributes->GetText(valueCol), m_TwoAttributes->GetText(friendlyCol)});
    m_TwoAttributes->Reset();
    m_TwoAttributes->ClearBindings();
    auto append = [&](const std::string& name, const std::string& oldValue, const std::string& oldFriendly,
                      const std::string& newValue, const std::string& newFriendly) {
        std::string a, b;
        if (oldFriendly != newFriendly) {
            a = oldFriendly;
            b = newFriendly;
        } else if (IsTimestampAttribute(name)) {
            a = oldValue.empty() ? std::string() : std::to_string(strtoll(oldValue.c_str(), nullptr, 10) / 1000000);
            b = newValue.empty() ? std::string() : std::to_string(strtoll(newValue.c_str(), nullptr, 10) / 1000000);
        } else {
            a = oldValue;
            b = newValue;
        }
        if (!description.empty())
            description += "\n";
        description += name + ":" + Base64(a) + "_" + Base64(b);
        if (!changed.empty())
            changed += ",";
        changed += name;
    };
    auto single = [&](const Row& r) {
        if (r.entityId == oldId)
            append(r.name, r.value, r.friendly, "", "");
        else
            append(r.name, "", "", r.value, r.friendly);
    };
    const Row* pending = nullptr;
    for (const Row& r : rows) {
        if (pending && pending->name == r.name) {
            if (pending->value != r.value)
                append(r.name, pending->value, pending->friendly, r.value, r.friendly);
            pending = nullptr;
            continue;
        }
        if (pending)
            single(*pending);
        pending = &r;
    }
    if (pending)
        single(*pending);
}

void CIntegrityScanThread::ReportIntegrityEvent(const GFRpc::CSqlEntity* oldRecord, const GFRpc::CSqlEntity* newRecord,
                                                int change, int64_t time, const std::string& user,
                                                const std::string& process)
{
    GFRpc::CSqlIntegrityEvent event;
    event.recorded = time ? time : NowMs();
    event.status = -1;
    const GFRpc::CSqlEntity* main = newRecord ? newRecord : oldRecord;
    const int64_t ruleId = main ? main->integrityRuleId.value_or(0) : 0;
    event.integrityRuleId = ruleId;
    event.change = change;
    if (newRecord && newRecord->integrityRuleSeverity)
        event.severity = newRecord->integrityRuleSeverity;
    else if (oldRecord && oldRecord->integrityRuleSeverity)
        event.severity = oldRecord->integrityRuleSeverity;
    if (oldRecord)
        event.wasEntity = oldRecord->entityId;
    if (newRecord)
        event.isEntity = newRecord->entityId;
    if (!user.empty())
        event.user = user;
    if (!process.empty())
        event.process = process;
    if (main)
        event.entityType = main->entityType;
    std::string changed;
    switch (change) {
    case ChangeCreated: event.key = newRecord ? newRecord->key : std::nullopt; break;
    case ChangeUpdated: {
        event.key = newRecord ? newRecord->key : std::nullopt;
        std::string description;
        if (oldRecord && newRecord)
            GetUpdatedEventDescription(oldRecord->entityId.value_or(0), newRecord->entityId.value_or(0), description,
                                       changed);
        event.description = description;
        break;
    }
    case ChangeDeleted: event.key = oldRecord ? oldRecord->key : std::nullopt; break;
    case ChangeRenamed:
        event.key = (oldRecord ? oldRecord->key.value_or("") : std::string()) + " -> " +
                    (newRecord ? newRecord->key.value_or("") : std::string());
        break;
    }
    if (m_Db && m_Db->IsOpen())
        m_EventTable->Insert(event);
    SyslogSend(oldRecord, newRecord, ruleId, change, changed, *event.recorded);
}

bool CIntegrityScanThread::SyslogSend(const GFRpc::CSqlEntity* oldRecord, const GFRpc::CSqlEntity* newRecord,
                                      int64_t ruleId, int change, const std::string& changed, int64_t time)
{
    std::lock_guard<std::mutex> lock(g_SyslogLock);
    if (!g_Syslog)
        g_Syslog = std::make_unique<CSyslogger>("integrity");
    g_Syslog->UpdateConfig();
    if (!g_Syslog->GetSyslogEnabled() || g_Syslog->GetSyslogHost().empty())
        return true;
    if (!g_Syslog->Open())
        return false;
    std::string line = SyslogFormat(Rule(ruleId), oldRecord, newRecord, change, changed, g_Syslog->GetSyslogFormat(),
                                    *g_Syslog);
    if (line.empty()) {
        QvaCore::LogSysError("CIntegrityScanThread::SyslogSend() - format failed");
        return false;
    }
    long seconds = static_cast<long>(time / 1000);
    if (!g_Syslog->Send(line.c_str(), seconds)) {
        QvaCore::LogSysError("CIntegrityScanThread::SyslogSend() - send failed");
        return false;
    }
    return true;
}

void CIntegrityScanThread::SyslogClose()
{
    std::lock_guard<std::mutex> lock(g_SyslogLock);
    if (g_Syslog)
        g_Syslog->Close();
    g_Syslog.reset();
}

std::string CIntegrityScanThread::SyslogFormat(const GFRpc::CSqlIntegrityRule* rule,
                                               const GFRpc::CSqlEntity* oldRecord, const GFRpc::CSqlEntity* newRecord,
                                               int change, const std::string& changed, int format,
                                               const CSyslogger& sender)
{
    const int64_t ruleId = rule ? rule->integrityRuleId.value_or(0) : 0;
    long long signature = 30;
    const std::string identifier = rule ? rule->identifier.value_or("") : std::string();
    if (!identifier.empty()) {
        char* end = nullptr;
        errno = 0;
        long long v = strtoll(identifier.c_str(), &end, 10);
        if (!end || *end != 0 || end == identifier.c_str())
            QvaCore::LogError("Identifier for SI rule (id=%d) is not a number: %s", static_cast<int>(ruleId),
                              identifier.c_str());
        else if (errno == ERANGE)
            QvaCore::LogError("Identifier for SI rule (id=%d) is invalid: %s", static_cast<int>(ruleId),
                              identifier.c_str());
        else
            signature = v > 999999 ? v + 1000000 : v;
    }
    int severity = 5;
    if (newRecord && newRecord->integrityRuleSeverity)
        severity = *newRecord->integrityRuleSeverity;
    else if (oldRecord && oldRecord->integrityRuleSeverity)
        severity = *oldRecord->integrityRuleSeverity;
    const int cef = severity == 1 ? 3 : severity == 2 ? 6 : severity == 3 ? 8 : severity == 4 ? 10 : 9;

    static const char* const actions[] = {"unknown", "created", "updated", "deleted", "renamed"};
    const bool shortLabels = format < 2;
    const std::string label = shortLabels ? " fname=" : " filePath=";
    auto esc = [](const std::string& t) { return CSyslogger::EscapeCEFExtension(t.c_str()); };
    const std::string oldKey = oldRecord ? oldRecord->key.value_or("") : std::string();
    const std::string newKey = newRecord ? newRecord->key.value_or("") : std::string();
    std::string extension = actions[change >= 1 && change <= 4 ? change : 0];
    switch (change) {
    case ChangeCreated: extension += label + esc(newKey); break;
    case ChangeUpdated: extension += label + esc(newKey) + " msg=" + esc(changed); break;
    case ChangeDeleted: extension += label + esc(oldKey); break;
    case ChangeRenamed:
        if (shortLabels)
            extension += " fname=" + esc(oldKey) + " -> " + esc(newKey);
        else
            extension += " oldfilePath=" + esc(oldKey) + " filePath=" + esc(newKey);
        break;
    }
    std::vector<char> buffer(65536, 0);
    CSyslogger::AppendHeaderCEF(buffer.data(), buffer.size());
    size_t used = strlen(buffer.data());
    const std::string name = CSyslogger::EscapeCEFPrefix(rule ? rule->name.value_or("").c_str() : "");
    snprintf(buffer.data() + used, buffer.size() - used, "%lld|%.128s|%d|", signature, name.c_str(), cef);
    sender.AppendHostIdentityCEF(format, buffer.data(), buffer.size());
    used = strlen(buffer.data());
    long room = 65528L - static_cast<long>(used);
    if (room < 0)
        room = 0;
    snprintf(buffer.data() + used, buffer.size() - used, " act=%.*s",
             static_cast<int>(std::min<long>(room, static_cast<long>(extension.size()))), extension.c_str());
    return std::string(buffer.data());
}

}  // namespace GFAgent

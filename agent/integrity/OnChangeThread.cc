#include "agent/integrity/OnChangeThread.h"

#include <fcntl.h>
#include <sqlite3.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>

#include "agent/core/AgentServices.h"
#include "agent/integrity/ContentFile.h"
#include "agent/integrity/HostMetaDataScanThread.h"
#include "agent/integrity/SqlRecord.h"
#include "agent/integrity/SystemIntegrityThread.h"
#include "qvacore/Log.h"
#include "qvacore/Settings.h"
#include "qvacore/Time.h"

namespace GFAgent {

std::atomic<bool> CSystemIntegrityOnChangeThread::s_HoldMonitor{false};
std::atomic<unsigned> CSystemIntegrityOnChangeThread::s_ProcessCheckSeconds{0};
std::atomic<int> CSystemIntegrityOnChangeThread::s_CacheMaxSize{0};
std::atomic<int64_t> CSystemIntegrityOnChangeThread::s_CachedRecords{0};
std::atomic<int64_t> CSystemIntegrityOnChangeThread::s_RecordsPruned{0};
std::atomic<int> CSystemIntegrityOnChangeThread::s_Started{0};
std::atomic<uint64_t> CSystemIntegrityOnChangeThread::s_ThreadId{0};
std::atomic<uint64_t> CSystemIntegrityOnChangeThread::s_EventsRead{0};
std::atomic<uint64_t> CSystemIntegrityOnChangeThread::s_EventsDismissed{0};
std::atomic<uint64_t> CSystemIntegrityOnChangeThread::s_QueueEmptied{0};
std::atomic<int> CSystemIntegrityOnChangeThread::s_MarkLimit{0};
std::atomic<bool> CSystemIntegrityOnChangeThread::s_FileSystemMarks{false};

namespace {

const char* const kTrace = "SysI-OnChange";

int64_t NowMs()
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

const char* ChangeName(int change)
{
    switch (change) {
    case 1: return "created";
    case 2: return "updated";
    case 3: return "deleted";
    case 4: return "renamed";
    case CSystemIntegrityOnChangeThread::kBaseChanged: return "base-changed";
    default: return "?unknown?";
    }
}

std::string IdText(const std::set<int64_t>& ids)
{
    std::string out = "(";
    for (int64_t id : ids) {
        if (out.size() > 1)
            out += ",";
        out += std::to_string(id);
    }
    return out + ")";
}

int Components(const std::string& path)
{
    return static_cast<int>(std::count(path.begin(), path.end(), '/'));
}

}  // namespace

CSystemIntegrityOnChangeThread::CSystemIntegrityOnChangeThread(CSystemIntegrityThread* owner, int quietTimeMs,
                                                               int maximumAgeMs)
    : m_Owner(owner), m_QuietTimeMs(quietTimeMs > 0 ? quietTimeMs : 5000),
      m_MaximumAgeMs(maximumAgeMs > 0 ? maximumAgeMs : 30000)
{
}

CSystemIntegrityOnChangeThread::~CSystemIntegrityOnChangeThread()
{
    CloseDb();
}

void CSystemIntegrityOnChangeThread::OpenDb()
{
    std::lock_guard<std::recursive_mutex> lock(m_DbLock);
    m_Db = std::make_unique<CSqliteDatabase>(this, kTrace);
    if (!m_Db->Open(DB_INTEGRITY, JOURNALMODE_WAL, false))
        throw CSqliteException(SQLITE_CANTOPEN, "si.db does not open");
    QvaCore::CSettings* settings = wxGetApp().GetSettingsObject();
    const bool memory =
        settings ? settings->ReadBool("OnChange/UseMemoryDb", sqlite3_libversion_number() > 3006018) : true;
    const std::string siDb = CSqliteDatabase::GetDatabaseFilename(DB_INTEGRITY);
    const std::string dir = siDb.substr(0, siDb.find_last_of('/') == std::string::npos ? 0 : siDb.find_last_of('/'));
    m_CacheFile = (dir.empty() ? std::string(".") : dir) + "/onChange.db";
    CSqliteDatabase::DeleteDatabaseFiles(m_CacheFile);
    m_Db->AttachDatabase(memory ? std::string(":memory:") : m_CacheFile, "onChange", true);
    m_Db->CloneTableSchema("main", "onChange", "RealtimeChanges", true);
    m_Db->CloneTableSchema("main", "onChange", "ChangeDetails", false);
    // The agent's own database files never become changes (each scan would trigger the next).
    std::vector<std::string> own;
    for (int id : {DB_INTEGRITY, DB_LOGINSPECTION}) {
        std::string f = CSqliteDatabase::GetDatabaseFilename(id);
        if (!f.empty())
            own.push_back(f);
    }
    if (!memory)
        own.push_back(m_CacheFile);
    m_Db->Begin();
    auto marker = m_Db->Prepare("INSERT INTO onChange.[RealtimeChanges] ([entityType],[keyCanonical]) VALUES "
                                "('File',?1);");
    for (const std::string& f : own)
        for (const char* suffix : {"", "-wal", "-shm", "-journal"}) {
            marker.Bind(1, f + suffix);
            marker.ExecuteUpdate();
            marker.Reset();
            m_PinnedRowId = m_Db->GetLastRowId();
        }
    m_Db->Commit();

    m_Moveable = m_Db->Prepare("SELECT DISTINCT [realtimeChangeId] FROM onChange.[ChangeDetails] WHERE "
                               "([whenChangedFirst]<=?1) OR ([realtimeChangeId] NOT IN (SELECT DISTINCT "
                               "[realtimeChangeId] FROM onChange.[ChangeDetails] WHERE [whenChangedLast]>=?2));");
    m_FindChange = m_Db->Prepare("SELECT * FROM onChange.[RealtimeChanges] WHERE [entityType]=?1 AND "
                                 "[keyCanonical]=?2;");
    m_Details = m_Db->Prepare("SELECT ROWID,* FROM onChange.[ChangeDetails] WHERE [realtimeChangeId]=?1 ORDER BY "
                              "[whenChangedFirst] DESC;");
    m_CurrentSets = m_Db->Prepare("SELECT [entitySetId] FROM [Entitys] WHERE [entityType]=?1 AND [keyCanonical]=?2 "
                                  "AND [supercededBy] ISNULL;");
    m_InsertDetail = m_Db->Prepare("INSERT INTO onChange.[ChangeDetails] ([realtimeChangeId],[change],"
                                   "[whenChangedFirst],[whenChangedLast],[keyCanonicalOld],[user],[process]) VALUES "
                                   "(?1,?2,?3,?4,?5,?6,?7);");
    m_InsertChange = m_Db->Prepare("INSERT INTO onChange.[RealtimeChanges] ([entityType],[keyCanonical],"
                                   "[entitySetIds]) VALUES (?1,?2,?3);");
    m_Prune = m_Db->Prepare("DELETE FROM onChange.[RealtimeChanges] WHERE [entitySetIds] IS NULL AND ROWID > ?1 AND "
                            "ROWID < (SELECT seq - ?2 FROM onChange.sqlite_sequence WHERE name = "
                            "'RealtimeChanges');");
    m_SetLast = m_Db->Prepare("UPDATE onChange.[ChangeDetails] SET [whenChangedLast]=?1 WHERE ROWID=?2;");
}

void CSystemIntegrityOnChangeThread::CloseDb()
{
    std::lock_guard<std::recursive_mutex> lock(m_DbLock);
    m_Moveable.reset();
    m_FindChange.reset();
    m_Details.reset();
    m_CurrentSets.reset();
    m_InsertDetail.reset();
    m_InsertChange.reset();
    m_Prune.reset();
    m_SetLast.reset();
    if (m_Db && m_Db->IsOpen()) {
        try {
            m_Db->DetachDatabase("onChange");
        } catch (const CSqliteException&) {
        }
        m_Db->Close();
    }
    m_Db.reset();
}

void CSystemIntegrityOnChangeThread::LoadTypeInfo(STypeInfo& info, const char* table)
{
    info.sets.clear();
    auto stmt = m_Db->Prepare(std::string("SELECT * FROM [") + table + "] WHERE [onChange]=1 ORDER BY [entitySetId];");
    const bool path = info.type != "Process";
    while (stmt.Step()) {
        SSetInfo set;
        if (path) {
            GFRpc::CSqlPathEntitySet row;
            CSqlRecordTable::Load(stmt, row);
            set.id = row.entitySetId.value_or(0);
            set.followLinks = row.followLinks.value_or(false);
            set.base = row.directorySearchBase.value_or("");
            while (set.base.size() > 1 && set.base.back() == '/')
                set.base.pop_back();
            if (set.base.empty())
                continue;
            const std::string regex = row.directoryRegEx.value_or("");
            if (!regex.empty()) {
                set.directoryRegEx = std::make_shared<QvaCore::CRegex>();
                if (!set.directoryRegEx->Compile(regex))
                    continue;
                const std::string dir = row.directory.value_or("");
                set.levels = Components(dir) - Components(set.base);
                if (dir.find("**") != std::string::npos || set.levels < 1)
                    set.levels = 1;
            }
        } else {
            set.id = stmt.GetInt64(stmt.ColumnIndex("entitySetId"));
        }
        info.sets.push_back(std::move(set));
    }
    for (SSetInfo& set : info.sets) {
        set.blocks = CSystemIntegrityKeyMatch::LoadBlocks(*m_Db, info.type, set.id);
        set.openForTest = info.type == "File" && CFileIntegrityKeyMatch::FeaturesRequireFileOpen(set.blocks);
        set.maxDepth = INT32_MAX;
        bool any = false;
        int depth = 0;
        for (const auto& b : set.blocks)
            for (const auto& p : b.patterns) {
                any = true;
                if (p.pattern.find("**") != std::string::npos)
                    depth = INT32_MAX;
                else if (depth != INT32_MAX)
                    depth = std::max(depth, Components("/" + p.pattern));
            }
        if (any)
            set.maxDepth = std::max(depth, 1);
    }
}

bool CSystemIntegrityOnChangeThread::IsBelowSearchBase(const std::string& path) const
{
    for (const STypeInfo* info : {&m_File, &m_Directory})
        for (const SSetInfo& set : info->sets) {
            const std::string& b = set.base;
            if (path.compare(0, b.size(), b) == 0 && (path.size() == b.size() || path[b.size()] == '/' || b == "/"))
                return true;
        }
    return false;
}

bool CSystemIntegrityOnChangeThread::PathIncluded(const STypeInfo& info, const std::string& key,
                                                  std::set<int64_t>& ids) const
{
    static const CDirectoryIntegrityKeyMatch directoryMatcher;
    static const CFileIntegrityKeyMatch fileMatcher(
        [](const std::string& path, int fd) { return wxGetApp().FileIsExecutable(path, fd); });
    const CSystemIntegrityKeyMatch& matcher =
        info.type == "File" ? static_cast<const CSystemIntegrityKeyMatch&>(fileMatcher) : directoryMatcher;
    for (const SSetInfo& set : info.sets) {
        const std::string relative = CSystemIntegrityKeyMatch::GetRelativeName(set.base, key);
        if (relative.empty() || (relative == key && set.base != "/"))
            continue;  // the base itself, or not below it
        std::string base = set.base;
        if (set.directoryRegEx) {
            // the directory the expression takes: one of the first levels below the search base
            base.clear();
            std::string dir = set.base;
            size_t at = set.base.size() == 1 ? 1 : set.base.size() + 1;
            for (int i = 0; i < set.levels; ++i) {
                size_t end = key.find('/', at);
                if (end == std::string::npos)
                    break;
                dir = key.substr(0, end);
                if (set.directoryRegEx->Matches(dir)) {
                    base = dir;
                    break;
                }
                at = end + 1;
            }
            if (base.empty())
                continue;
        }
        if (Components(CSystemIntegrityKeyMatch::GetRelativeName(base, key)) + 1 > set.maxDepth)
            continue;
        int fd = -1;
        if (set.openForTest)
            fd = OpenRegularFile(key, set.followLinks, set.followLinks ? std::string() : set.base).fd;
        bool match = matcher.EntityMatches(base, key, info.type == "File" ? fd : 0, set.blocks);
        if (fd >= 0)
            close(fd);
        if (match)
            ids.insert(set.id);
    }
    return !ids.empty();
}

bool CSystemIntegrityOnChangeThread::IsIncluded(const std::string& type, const std::string& key,
                                                std::set<int64_t>& ids)
{
    switch (type.empty() ? 0 : type[0]) {
    case 'D': return PathIncluded(m_Directory, key, ids);
    case 'F': return PathIncluded(m_File, key, ids);
    default: return false;
    }
}

bool CSystemIntegrityOnChangeThread::IsIncluded(const QvaCore::CHostMetaData& record, std::set<int64_t>& ids)
{
    if (record.type != "Process")
        return IsIncluded(record.type, record.key, ids);
    const auto* matcher = HostMetaDataKeyMatcher("Process");
    if (!matcher)
        return false;
    for (const SSetInfo& set : m_Process.sets)
        if (matcher->EntityMatches("", record.key, reinterpret_cast<intptr_t>(&record), set.blocks))
            ids.insert(set.id);
    return !ids.empty();
}

void CSystemIntegrityOnChangeThread::OnEntityChanged(const QvaCore::CHostMetaData& record, int change, int64_t timeMs,
                                                     const std::string& user, const std::string& processDir,
                                                     const std::string& processName)
{
    RecordChange(record.type, record.key, change, timeMs, user, processDir, processName, {}, &record);
}

void CSystemIntegrityOnChangeThread::OnEntityChanged(const std::string& type, const std::string& key, int change,
                                                     int64_t timeMs, const std::string& user,
                                                     const std::string& processDir, const std::string& processName,
                                                     const std::string& oldKey)
{
    RecordChange(type, key, change, timeMs, user, processDir, processName, oldKey, nullptr);
}

void CSystemIntegrityOnChangeThread::RecordChange(const std::string& type, const std::string& key, int change,
                                                  int64_t timeMs, const std::string& user,
                                                  const std::string& processDir, const std::string& processName,
                                                  const std::string& oldKey, const QvaCore::CHostMetaData* record)
{
    if (timeMs == 0)
        timeMs = NowMs();
    if (m_bOwnTrace) {
        std::string text = type + " " + key + " " + ChangeName(change) + " (" + std::to_string(change) + ")";
        if (!processName.empty())
            text += " by " + processName;
        if (!processDir.empty())
            text += " (" + processDir + ")";
        if (!user.empty())
            text += " by user " + user;
        QvaCore::LogTrace(kTrace, "%s", text.c_str());
    }
    std::string process = processDir;
    if (!processName.empty())
        process += (process.empty() ? "" : "/") + processName;
    std::lock_guard<std::recursive_mutex> lock(m_DbLock);
    if (!m_Db)
        return;
    try {
        if (!m_bBatch)
            m_Db->Begin();
        // A file renamed from a name that carries no record (a temporary name a tool wrote and
        // renamed over the file: ln -sf, a save) brings nothing along: it is a change of the name it
        // went to, taken together with that name's other changes. Kept as renames, a user's churn of
        // names by rename had a change detail, and an event, for every rename.
        static const std::string kNoKey;
        const bool carried = change != 4 || type != "File" || oldKey.empty() || CarriesRecords(type, oldKey);
        OnEntityChangedInternal(type, key, carried ? change : 2, timeMs, user, process, carried ? oldKey : kNoKey,
                                record, nullptr);
        if (!m_bBatch)
            m_Db->Commit();
    } catch (const CSqliteException& e) {
        QvaCore::LogError("Recording a change of %s %s failed: %s", type.c_str(), key.c_str(), e.what());
        for (auto* stmt : {&m_FindChange, &m_Details, &m_CurrentSets, &m_InsertDetail, &m_InsertChange, &m_SetLast})
            if (*stmt) {
                (*stmt)->Reset();
                (*stmt)->ClearBindings();
            }
        RollBackAfterFailure();
    }
}

void CSystemIntegrityOnChangeThread::RollBackAfterFailure()
{
    try {
        m_Db->Rollback();
    } catch (const CSqliteException&) {
    }
    if (!m_bBatch)
        return;
    // the batch's earlier records went too: the rest of it goes on in a transaction of its own
    m_bBatchLost = true;
    try {
        m_Db->Begin();
    } catch (const CSqliteException&) {
        m_bBatch = false;
    }
}

void CSystemIntegrityOnChangeThread::BeginBatch()
{
    std::lock_guard<std::recursive_mutex> lock(m_DbLock);
    if (!m_Db || m_bBatch)
        return;
    try {
        m_Db->Begin();
        m_bBatch = true;
    } catch (const CSqliteException& e) {
        QvaCore::LogWarning("Recording file changes: %s", e.what());
    }
}

void CSystemIntegrityOnChangeThread::EndBatch()
{
    std::lock_guard<std::recursive_mutex> lock(m_DbLock);
    bool lost = m_bBatchLost;
    m_bBatchLost = false;
    if (m_bBatch) {
        m_bBatch = false;
        try {
            m_Db->Commit();
        } catch (const CSqliteException& e) {
            QvaCore::LogError("Recording file changes failed: %s", e.what());
            try {
                m_Db->Rollback();
            } catch (const CSqliteException&) {
            }
            lost = true;
        }
    }
    if (lost) {
        QvaCore::LogWarning("File changes could not be recorded; the on-change sets are scanned again.");
        OnAllBasesChanged();
    }
}

bool CSystemIntegrityOnChangeThread::CarriesRecords(const std::string& type, const std::string& key)
{
    m_CurrentSets->Bind(1, type);
    m_CurrentSets->Bind(2, key);
    const bool stored = m_CurrentSets->Step();
    m_CurrentSets->Reset();
    m_CurrentSets->ClearBindings();
    if (stored)
        return true;
    // a rename onto it not yet applied (cached here, or moved and waiting for a pass) brings records
    auto stmt = m_Db->Prepare("SELECT 1 FROM onChange.[RealtimeChanges] r JOIN onChange.[ChangeDetails] d ON "
                              "d.[realtimeChangeId]=r.[realtimeChangeId] WHERE r.[entityType]=?1 AND r.[keyCanonical]=?2 "
                              "AND d.[change]=4 UNION ALL SELECT 1 FROM main.[RealtimeChanges] r JOIN main.[ChangeDetails] "
                              "d ON d.[realtimeChangeId]=r.[realtimeChangeId] WHERE r.[entityType]=?1 AND "
                              "r.[keyCanonical]=?2 AND d.[change]=4 LIMIT 1;");
    stmt.Bind(1, type);
    stmt.Bind(2, key);
    return stmt.Step();
}

void CSystemIntegrityOnChangeThread::OnEntityChangedInternal(const std::string& type, const std::string& key,
                                                             int change, int64_t timeMs, const std::string& user,
                                                             const std::string& process, const std::string& oldKey,
                                                             const QvaCore::CHostMetaData* record, const char* leafType)
{
    int64_t changeId = 0;
    bool newDetail = false;
    m_FindChange->Bind(1, type);
    m_FindChange->Bind(2, key);
    if (m_FindChange->Step()) {
        const int setCol = m_FindChange->ColumnIndex("entitySetIds");
        if (m_FindChange->IsNull(setCol)) {  // a key no rule includes
            m_FindChange->Reset();
            m_FindChange->ClearBindings();
            return;
        }
        changeId = m_FindChange->GetInt64(m_FindChange->ColumnIndex("realtimeChangeId"));
    }
    m_FindChange->Reset();
    m_FindChange->ClearBindings();
    if (changeId == 0) {
        std::set<int64_t> ids;
        std::string idText;
        {
            m_CurrentSets->Bind(1, type);
            m_CurrentSets->Bind(2, key);
            while (m_CurrentSets->Step())
                ids.insert(m_CurrentSets->GetInt64(0));
            m_CurrentSets->Reset();
            m_CurrentSets->ClearBindings();
            if (ids.empty() && record)
                IsIncluded(*record, ids);
            else if (ids.empty())
                IsIncluded(type, key, ids);
            // A directory is also of interest for the files below it: its rename moves them. Its
            // row names the leaf type, since set ids are only unique within a type.
            if (ids.empty() && type == "Directory") {
                for (const SSetInfo& set : m_File.sets)
                    for (const std::string* k : {&key, &oldKey})
                        if (!k->empty() && k->size() > set.base.size() + 1 &&
                            k->compare(0, set.base.size(), set.base) == 0 &&
                            ((*k)[set.base.size()] == '/' || set.base == "/"))
                            ids.insert(set.id);
                if (!ids.empty())
                    leafType = "File";
            }
        }
        if (ids.empty()) {
            if (m_bOwnTrace)
                QvaCore::LogTrace(kTrace, "%s %s is not included by any rules - caching its status", type.c_str(),
                                  key.c_str());
            m_InsertChange->Bind(1, type);
            m_InsertChange->Bind(2, key);
            m_InsertChange->BindNull(3);
            m_InsertChange->ExecuteUpdate();
            m_InsertChange->Reset();
            m_InsertChange->ClearBindings();
            return;
        }
        idText = (leafType ? std::string(leafType) : std::string()) + IdText(ids);
        m_InsertChange->Bind(1, type);
        m_InsertChange->Bind(2, key);
        m_InsertChange->Bind(3, idText);
        m_InsertChange->ExecuteUpdate();
        m_InsertChange->Reset();
        m_InsertChange->ClearBindings();
        changeId = m_Db->GetLastRowId();
        newDetail = true;
    } else {
        m_Details->Bind(1, changeId);
        const int codeCol = m_Details->ColumnIndex("change"), userCol = m_Details->ColumnIndex("user"),
                  processCol = m_Details->ColumnIndex("process"), oldCol = m_Details->ColumnIndex("keyCanonicalOld");
        bool decided = false;
        // the detail at the current row gets this notice's time as its last
        auto extend = [&] {
            const int64_t rowId = m_Details->GetInt64(0);
            m_Details->Reset();
            m_SetLast->Bind(1, timeMs);
            m_SetLast->Bind(2, rowId);
            m_SetLast->ExecuteUpdate();
            m_SetLast->Reset();
            m_SetLast->ClearBindings();
            decided = true;
        };
        // A request to have the sets scanned again stands apart from a name's other changes: one
        // pending is enough however often it comes (a file of several names written again and again,
        // a link to a folder made and removed again and again where links are followed), and it comes
        // between no two of them (a folder flipped with such a link would otherwise have a rename
        // of its own for each flip, each applied and reported for every file below it).
        const bool path = type == "File" || type == "Directory";
        const bool rescan = path && change == kBaseChanged;
        bool compared = false;  // with a detail of its own kind
        while (!decided && m_Details->Step()) {
            const int code = m_Details->GetInt(codeCol);
            if (path && (code == kBaseChanged) != rescan)
                continue;
            compared = true;
            if (rescan)
                extend();
            // A rename from another name is news: the entity that came last is another one, and the
            // records of each old name must go where it went.
            else if (code != change || (change == 4 && m_Details->GetText(oldCol) != oldKey)) {
                newDetail = true;
                decided = true;
            } else if (m_Details->GetText(userCol) == user && m_Details->GetText(processCol) == process &&
                       (change != 4 || m_Details->GetText(oldCol) == oldKey))
                extend();
        }
        if (!compared)
            newDetail = true;
        m_Details->Reset();
        m_Details->ClearBindings();
    }
    if (!newDetail)
        return;
    m_InsertDetail->Bind(1, changeId);
    m_InsertDetail->Bind(2, static_cast<int64_t>(change));
    m_InsertDetail->Bind(3, timeMs);
    m_InsertDetail->Bind(4, timeMs);
    auto textOrNull = [&](int index, const std::string& text) {
        if (text.empty())
            m_InsertDetail->BindNull(index);
        else
            m_InsertDetail->Bind(index, text);
    };
    textOrNull(5, change == 4 ? oldKey : std::string());
    textOrNull(6, user);
    textOrNull(7, process);
    m_InsertDetail->ExecuteUpdate();
    m_InsertDetail->Reset();
    m_InsertDetail->ClearBindings();
    if (change == 4 && timeMs < m_EarliestCachedRename.load())
        m_EarliestCachedRename = timeMs;
}

bool CSystemIntegrityOnChangeThread::IsWatching(const std::string& type) const
{
    if (!m_bStarted.load() || !isRunning())
        return false;
    if (type == "Process")
        return m_bProcessMonitoring.load();
    return (type == "File" || type == "Directory") && m_bWatchingFiles.load();
}

void CSystemIntegrityOnChangeThread::OnAllBasesChanged()
{
    std::lock_guard<std::recursive_mutex> lock(m_DbLock);
    if (!m_Db)
        return;
    const int64_t now = NowMs();
    try {
        if (!m_bBatch)
            m_Db->Begin();
        for (const STypeInfo* info : {&m_File, &m_Directory})
            for (const SSetInfo& set : info->sets) {
                QvaCore::LogTrace(kTrace, "%s %s base-changed (%d)", info->type.c_str(), set.base.c_str(),
                                  kBaseChanged);
                // one row per set: the base of one set may lie inside a directory another set names
                const std::set<int64_t> ids = {set.id};
                m_InsertChange->Bind(1, info->type);
                m_InsertChange->Bind(2, set.base + "/");
                m_InsertChange->Bind(3, IdText(ids));
                m_InsertChange->ExecuteUpdate();
                m_InsertChange->Reset();
                m_InsertChange->ClearBindings();
                const int64_t changeId = m_Db->GetLastRowId();
                m_InsertDetail->Bind(1, changeId);
                m_InsertDetail->Bind(2, static_cast<int64_t>(kBaseChanged));
                m_InsertDetail->Bind(3, now);
                m_InsertDetail->Bind(4, now);
                m_InsertDetail->BindNull(5);
                m_InsertDetail->BindNull(6);
                m_InsertDetail->BindNull(7);
                m_InsertDetail->ExecuteUpdate();
                m_InsertDetail->Reset();
                m_InsertDetail->ClearBindings();
            }
        if (!m_bBatch)
            m_Db->Commit();
    } catch (const CSqliteException& e) {
        QvaCore::LogError("Recording lost file changes failed: %s", e.what());
        for (auto* stmt : {&m_InsertDetail, &m_InsertChange})
            if (*stmt) {
                (*stmt)->Reset();
                (*stmt)->ClearBindings();
            }
        RollBackAfterFailure();  // in a batch, asked for again at its end
    }
}

void CSystemIntegrityOnChangeThread::MoveOnChangeRecords(bool all)
{
    std::lock_guard<std::recursive_mutex> lock(m_DbLock);
    const int64_t now = NowMs();
    std::set<int64_t> ids;
    m_Moveable->Bind(1, all ? INT64_MAX : now - m_MaximumAgeMs);
    m_Moveable->Bind(2, all ? INT64_MAX : now - m_QuietTimeMs);
    while (m_Moveable->Step())
        ids.insert(m_Moveable->GetInt64(0));
    m_Moveable->Reset();
    m_Moveable->ClearBindings();
    struct SRenamesLeft {  // what is left cached once these are moved (or were not, after a failure)
        CSqliteDatabase& db;
        std::atomic<int64_t>& earliest;
        ~SRenamesLeft()
        {
            if (earliest.load() == INT64_MAX)
                return;
            try {
                earliest = db.ExecuteScalar("SELECT IFNULL(MIN(d.[whenChangedFirst])," + std::to_string(INT64_MAX) +
                                            ") FROM onChange.[ChangeDetails] d JOIN onChange.[RealtimeChanges] r ON "
                                            "r.[realtimeChangeId]=d.[realtimeChangeId] WHERE d.[change]=4;");
            } catch (const CSqliteException&) {
                // kept as it was: a scan waits for it no longer than its bound
            }
        }
    } renamesLeft{*m_Db, m_EarliestCachedRename};
    if (ids.empty())
        return;
    const std::string list = IdText(ids);
    m_Db->Begin();
    try {
        for (const char* table : {"RealtimeChange", "ChangeDetail"})
            m_Db->ExecuteUpdate(std::string("INSERT INTO [") + table + "s] SELECT * FROM onChange.[" + table +
                                "s] WHERE [realtimeChangeId] IN " + list + ";");
        m_Db->ExecuteUpdate("DELETE FROM onChange.[RealtimeChanges] WHERE [realtimeChangeId] IN " + list + ";");
        m_Db->Commit();
    } catch (...) {
        m_Db->Rollback();
        throw;
    }
    QvaCore::LogTrace(kTrace, "Moved %d change records for %d entities into the main database.",
                      static_cast<int>(ids.size()), static_cast<int>(ids.size()));
    if (m_Owner && !all)  // at the end the owner may be stopping: the next start signals
        m_Owner->SignalOnChangeDataAvailability();
}

void CSystemIntegrityOnChangeThread::PruneCachedRecords()
{
    std::lock_guard<std::recursive_mutex> lock(m_DbLock);
    m_Db->Begin();
    struct SReset {
        CSqliteStatement& s;
        ~SReset()
        {
            s.Reset();
            s.ClearBindings();
        }
    } reset{*m_Prune};
    m_Prune->Bind(1, m_PinnedRowId);
    m_Prune->Bind(2, static_cast<int64_t>(m_CacheMaxSize));
    int n = 0;
    try {
        n = m_Prune->ExecuteUpdate();
        m_Db->Commit();
    } catch (...) {
        m_Db->Rollback();
        throw;
    }
    if (n > 0)
        QvaCore::LogTrace(kTrace, "Pruned %d records from the onChange cache", n);
    s_RecordsPruned.fetch_add(n);
    s_CachedRecords = m_Db->ExecuteScalar("SELECT COUNT(*) FROM onChange.[RealtimeChanges];");
}

void CSystemIntegrityOnChangeThread::UpdateProcessInfo(bool notify)
{
    if (!m_bProcessMonitoring)
        return;
    QvaCore::CHostMetaDataQueryResult result;
    static const std::string format = "integrityFormat";
    if (!wxGetApp().GetHmdProcesses(result, 1, &format))
        return;
    // A process is known by its id and its start time: an id used again between two polls is one
    // process ending and another starting.
    std::map<uint32_t, std::pair<std::string, QvaCore::CHostMetaData*>> running;
    for (auto& record : result.Items().items) {
        record->type = "Process";
        const std::string* pid = record->FindAttribute("pid");
        if (!pid)
            continue;
        const std::string* created = record->FindAttribute("created");
        running[static_cast<uint32_t>(std::strtoul(pid->c_str(), nullptr, 10))] = {created ? *created : "",
                                                                                   record.get()};
    }
    if (notify) {
        QvaCore::LogTrace(kTrace, "pidsRunningNow: %lld", static_cast<long long>(running.size()));
        for (auto it = m_KnownProcesses.begin(); it != m_KnownProcesses.end();) {
            auto now = running.find(it->first);
            if (now != running.end() && now->second.first == it->second.created) {
                ++it;
                continue;
            }
            OnEntityChanged(*it->second.record, 3, 0, {}, {}, {});
            it = m_KnownProcesses.erase(it);
        }
    }
    for (auto& [pid, entry] : running) {
        if (pid == 0 || m_KnownProcesses.count(pid))
            continue;
        QvaCore::CHostMetaData& record = *entry.second;
        auto copy = std::make_unique<QvaCore::CHostMetaData>();
        copy->CopyFrom(record);
        SKnownProcess& known = m_KnownProcesses[pid];
        known.record = std::move(copy);
        known.created = entry.first;
        if (!notify)
            continue;
        int64_t time = 0;
        if (!entry.first.empty())
            time = CAgentServices::FileTimestampToJTimeWindows(std::strtoll(entry.first.c_str(), nullptr, 10));
        const std::string* userAttr = record.FindAttribute("user");
        std::string user = userAttr ? *userAttr : std::string();
        const std::string* parentAttr = record.FindAttribute("parent");
        std::string parent = parentAttr ? *parentAttr : std::string(), dir;
        auto p = m_KnownProcesses.find(static_cast<uint32_t>(std::strtoul(parent.c_str(), nullptr, 10)));
        if (!parent.empty() && p != m_KnownProcesses.end() && p->first != pid) {
            const std::string* path = p->second.record->FindAttribute("path");
            dir = path ? *path : std::string();
            const std::string* parentUser = p->second.record->FindAttribute("user");
            if (parentUser && !parentUser->empty())
                user = *parentUser;
        }
        OnEntityChanged(record, 1, time, user, dir, parent);
    }
    QvaCore::LogTrace(kTrace, "hmdqr objects: %lld", static_cast<long long>(result.Items().items.size()));
}

void CSystemIntegrityOnChangeThread::FlushTables()
{
    m_KnownProcesses.clear();
}

void CSystemIntegrityOnChangeThread::OnRun()
{
    QvaCore::LogTrace(kTrace, "OnRun()");
    m_bOwnTrace = QvaCore::IsAllowedTraceMask(kTrace);
    unsigned statsSeconds = 900, processSeconds = 15;
    if (QvaCore::CSettings* settings = wxGetApp().GetSettingsObject()) {
        m_CacheMaxSize = static_cast<int>(settings->ReadLong("OnChange/CacheMaxSize", 1024));
        statsSeconds = static_cast<unsigned>(settings->ReadLong("OnChange/MemoryStatsFrequency", 900));
        processSeconds = static_cast<unsigned>(settings->ReadLong("OnChange/ProcessCheckFrequency", 15));
    }
    if (s_ProcessCheckSeconds.load())
        processSeconds = s_ProcessCheckSeconds.load();
    if (s_CacheMaxSize.load() > 0)
        m_CacheMaxSize = s_CacheMaxSize.load();
    if (processSeconds == 0)
        processSeconds = 15;
    try {
        OpenDb();
        {
            std::lock_guard<std::recursive_mutex> lock(m_DbLock);
            LoadTypeInfo(m_Directory, "DirectorySets");
            LoadTypeInfo(m_File, "FileSets");
            LoadTypeInfo(m_Process, "ProcessSets");
            m_bProcessMonitoring = !m_Process.sets.empty();
        }
        StartMonitoring();
        UpdateProcessInfo(false);
        if (m_Owner && (!m_File.sets.empty() || !m_Directory.sets.empty())) {
            // Watching from here on; what changed before (while the agent was down or before its last
            // changes were recorded) is found by one scan of the on-change sets, and the changes a
            // stop left recorded are applied.
            m_Owner->RequestCatchUpScan();
            std::lock_guard<std::recursive_mutex> lock(m_DbLock);
            if (m_Db->ExecuteScalar("SELECT COUNT(*) FROM [RealtimeChanges];") > 0)
                m_Owner->SignalOnChangeDataAvailability();
        }
        m_bStarted = true;
        s_ThreadId = GetThreadId();
        ++s_Started;
        const unsigned half = std::max(1, m_QuietTimeMs / 2);
        uint32_t lastMove = QvaCore::SystemTickCount(), lastProcess = lastMove, lastStats = lastMove;
        while (!wxGetApp().IsTerminating() && !TestDestroy(0)) {
            const uint32_t now = QvaCore::SystemTickCount();
            if (now - lastMove >= half) {
                lastMove = now;
                try {
                    MoveOnChangeRecords();
                    PruneCachedRecords();
                } catch (const CSqliteException& e) {
                    // si.db busy for longer than a wait: the records stay cached for the next round
                    QvaCore::LogWarning("Moving on-change records: %s", e.what());
                }
            }
            if (now - lastProcess >= processSeconds * 1000) {
                lastProcess = now;
                UpdateProcessInfo(true);
            }
            if (statsSeconds && now - lastStats >= statsSeconds * 1000) {
                lastStats = now;
                std::lock_guard<std::recursive_mutex> lock(m_DbLock);
                m_Db->DumpMemoryStats(kTrace, false);
            }
            OnMainLoopSleep(std::min(half, processSeconds * 1000));
        }
        // What was seen but is still within its quiet time is kept: the notices read so far and the
        // cached changes go into si.db, where the next start applies them.
        ReadPendingEvents();
        MoveOnChangeRecords(true);
    } catch (const std::exception& e) {
        QvaCore::LogError("Unhandled exception in the onChange thread: %s", e.what());
    }
    StopMonitoring();
}

void CSystemIntegrityOnChangeThread::OnExit()
{
    FlushTables();
    CloseDb();
}

}  // namespace GFAgent

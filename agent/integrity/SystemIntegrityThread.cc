#include "agent/integrity/SystemIntegrityThread.h"

#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <set>
#include <thread>

#include "agent/config/ConfigUpdateThread.h"
#include "agent/core/AgentServices.h"
#include "agent/core/IdleThread.h"
#include "agent/integrity/IntegrityRules.h"
#include "agent/integrity/IntegrityScanThread.h"
#include "agent/integrity/OnChangeThread.h"
#include "agent/integrity/SqlRecord.h"
#include "qvacore/Log.h"
#include "qvacore/Settings.h"
#include "qvacore/Time.h"
#include "qvacore/Util.h"

namespace GFAgent {

namespace {

constexpr const char* kTrace = "SysI";
constexpr const char* kName = "CSystemIntegrityThread";
constexpr uint32_t kRealtimeRetryMs = 15000;  // between passes over change rows left waiting
// The longest a scan for changes waits for the renames noticed before it was asked for: they are
// applied within the monitor's maximum age (30 s by default) and a pass over them.
constexpr int64_t kScanHoldMaxMs = 120000;

int64_t NowMs()
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

bool DefaultConfigSource(CSystemIntegrityThread::SSettings& s,
                         std::vector<std::unique_ptr<GFRpc::CIntegrityRule>>* rules)
{
    auto config = wxGetApp().GetConfigUpdateThread();
    if (!config)
        return false;
    config->getAgentConfigurationSystemIntegrity(&s.realtime, &s.onChangePeriod1, &s.onChangePeriod2,
                                                 &s.minFreeDiskMb, &s.cpuLimit, &s.hashNames);
    if (rules)
        config->getIntegrityRules(rules);
    return true;
}

}  // namespace

CSystemIntegrityThread::CSystemIntegrityThread()
    : m_ConfigSource(DefaultConfigSource), m_LastOnChangeTick(QvaCore::SystemTickCount())
{
    NotifyStandIn(this, kName, "Created");
}

CSystemIntegrityThread::~CSystemIntegrityThread()
{
    requestExit();
    interrupt();
    join();
    DeleteQueuedScanners();
    StopScannerThreads();
}

void CSystemIntegrityThread::SetConfigSource(ConfigSource source)
{
    std::lock_guard<std::mutex> lock(m_Lock);
    m_ConfigSource = std::move(source);
}

bool CSystemIntegrityThread::ReadConfig(SSettings& settings, std::vector<std::unique_ptr<GFRpc::CIntegrityRule>>* rules)
{
    ConfigSource source;
    {
        std::lock_guard<std::mutex> lock(m_Lock);
        source = m_ConfigSource;
    }
    return source && source(settings, rules);
}

int CSystemIntegrityThread::MaxScanners()
{
    long cpus = sysconf(_SC_NPROCESSORS_ONLN);
    if (cpus < 1)
        cpus = 1;
    long long perCpu = 0;
    if (QvaCore::CSettings* settings = wxGetApp().GetSettingsObject())
        perCpu = settings->ReadLong("SystemIntegrity/ThreadsPerCpu", 0);
    long long n = perCpu * cpus;
    return n < 1 ? 1 : static_cast<int>(std::min<long long>(n, 1024));
}

std::vector<int64_t> CSystemIntegrityThread::PendingRuleIds() const
{
    std::lock_guard<std::mutex> lock(m_Lock);
    std::vector<int64_t> ids(m_RuleIds.begin(), m_RuleIds.end());
    std::sort(ids.begin(), ids.end());
    return ids;
}

bool CSystemIntegrityThread::OpenSystemIntegrityDb()
{
    if (!m_Db)
        m_Db = std::make_unique<CSqliteDatabase>(this, kTrace);
    if (m_Db->IsOpen())
        return true;
    try {
        if (!m_Db->Open(DB_INTEGRITY, JOURNALMODE_WAL, false))
            return false;
        if (!m_Db->TableExists("Entitys")) {
            m_Db->Close();
            return false;
        }
    } catch (const CSqliteException& e) {
        QvaCore::LogError("Unable to open the integrity database: %s", e.what());
        m_Db->Close();
        return false;
    }
    return true;
}

void CSystemIntegrityThread::CloseSystemIntegrityDb()
{
    if (m_Db)
        m_Db->Close();
    m_Db.reset();
}

void CSystemIntegrityThread::OnSecurityConfigurationChanged()
{
    NotifyStandIn(this, kName, "OnSecurityConfigurationChanged");
    CheckRulesDiffer();
    std::lock_guard<std::mutex> lock(m_Lock);
    m_bRulesCheckPending = true;
    Awaken();
}

void CSystemIntegrityThread::CheckRulesDiffer()
{
    SSettings settings;
    std::vector<std::unique_ptr<GFRpc::CIntegrityRule>> rules;
    if (!ReadConfig(settings, &rules))
        return;
    {
        std::lock_guard<std::mutex> lock(m_Lock);
        m_Settings = settings;
    }
    try {
        CSqliteDatabase db(nullptr, kTrace);
        if (!db.Open(DB_INTEGRITY, JOURNALMODE_WAL, true) || !db.TableExists("IntegrityRules"))
            return;
        std::map<int64_t, GFRpc::CSqlIntegrityRule> stored;
        auto stmt = db.Prepare("SELECT * FROM [IntegrityRules];");
        while (stmt.Step()) {
            GFRpc::CSqlIntegrityRule r;
            CSqlRecordTable::Load(stmt, r);
            stored[r.integrityRuleId.value_or(0)].CopyFrom(r);
        }
        bool differ = stored.size() != rules.size();
        for (const auto& rule : rules) {
            auto it = stored.find(rule->id);
            if (it == stored.end()) {
                differ = true;
                continue;
            }
            const auto& s = it->second;
            if (s.hash.value_or("") != QvaCore::toHexString(rule->hash) ||
                s.allowOnChange.value_or(false) != rule->allowOnChange ||
                s.identifier.value_or("") != rule->identifier || s.name.value_or("") != rule->name ||
                s.severity.value_or(0) != rule->severity)
                differ = true;
        }
        std::lock_guard<std::mutex> lock(m_Lock);
        if (differ)
            m_bRulesDiffer = true;
    } catch (const CSqliteException& e) {
        QvaCore::LogTrace(kTrace, "Rule comparison failed: %s", e.what());
    }
}

bool CSystemIntegrityThread::OnSystemIntegrityCommand(bool rebuild, const std::string& ids)
{
    NotifyStandIn(this, kName, "OnSystemIntegrityCommand");
    std::lock_guard<std::mutex> lock(m_Lock);
    m_RuleIds.clear();
    size_t start = 0;
    while (start <= ids.size()) {
        size_t end = ids.find(',', start);
        if (end == std::string::npos)
            end = ids.size();
        std::string piece = ids.substr(start, end - start);
        char* stop = nullptr;
        long long v = strtoll(piece.c_str(), &stop, 10);
        if (!piece.empty() && stop && *stop == 0 && v > 0)
            m_RuleIds.insert(v);
        start = end + 1;
    }
    m_bScanForChangesRequested = !rebuild;
    m_bRebuildRequested = rebuild;
    Awaken();
    return true;
}

void CSystemIntegrityThread::OnActivation(QvaCore::CRunnable* caller)
{
    NotifyStandIn(this, kName, "OnActivation");
    Deactivate(caller);
}

void CSystemIntegrityThread::OnDeactivate(QvaCore::CRunnable* caller)
{
    NotifyStandIn(this, kName, "OnDeactivate");
    Deactivate(caller);
}

void CSystemIntegrityThread::Deactivate(QvaCore::CRunnable*)
{
    StopScannerThreads();
    DeleteQueuedScanners();
    {
        std::lock_guard<std::mutex> lock(m_Lock);
        m_RuleIds.clear();
        m_bScanForChangesRequested = m_bOnChangeScanDue = m_bRebuildRequested = m_bCatchUpDue = m_bRescanDue = false;
        m_ScanHeldSinceMs = 0;
    }
    requestExit();
    try {
        CSqliteDatabase db(nullptr, kTrace);
        if (db.Open(DB_INTEGRITY, JOURNALMODE_WAL, false) && db.TableExists("IntegrityRules")) {
            db.Begin("IMMEDIATE");
            db.ExecuteUpdate("DELETE FROM [IntegrityRules]; DELETE FROM [Entitys]; DELETE FROM [Scans]; DELETE FROM "
                             "[IntegrityEvents];");
            db.Commit();
            db.Vacuum();
        }
    } catch (const CSqliteException& e) {
        QvaCore::LogError("Unable to empty the integrity database: %s", e.what());
    }
}

bool CSystemIntegrityThread::IsSystemIntegrityScanRunning() const
{
    std::lock_guard<std::mutex> lock(m_RunningLock);
    return !m_Running.empty();
}

bool CSystemIntegrityThread::OnReceivedExternalEntityData(std::unique_ptr<GFRpc::CSqlEntitys> entities, bool realtime)
{
    const std::string type = entities && !entities->empty() ? (*entities->begin())->entityType.value_or("") : "";
    std::lock_guard<std::mutex> lock(m_RunningLock);
    for (auto& scanner : m_Running)
        if (scanner->isRunning() && (type.empty() || scanner->GetEntityType() == type)) {
            scanner->OnReceivedExternalEntityData(std::move(entities), realtime);
            return true;
        }
    QvaCore::LogTrace(kTrace,
                      "CSystemIntegrityThread::OnReceivedExternalEntityData() - couldn't find a running IM scan thread "
                      "for entities of type %s",
                      type.c_str());
    return false;
}

void CSystemIntegrityThread::OnExternalScanAborted()
{
    QvaCore::LogTrace(kTrace, "External scan aborted.");
    StopScannerThreads();
    CSqliteDatabase db(this, kTrace);
    if (db.Open(DB_INTEGRITY, JOURNALMODE_WAL, false))
        CIntegrityScanThread::DeleteIncompleteScanData(db);
}

void CSystemIntegrityThread::SignalOnChangeDataAvailability()
{
    std::lock_guard<std::mutex> lock(m_Lock);
    m_bOnChangeDataAvailable = true;
    Awaken();
}

void CSystemIntegrityThread::RequestCatchUpScan()
{
    std::lock_guard<std::mutex> lock(m_Lock);
    m_bCatchUpDue = true;
    Awaken();
}

void CSystemIntegrityThread::DeleteQueuedScanners()
{
    std::deque<std::unique_ptr<CIntegrityScanThread>> queued;
    {
        std::lock_guard<std::mutex> lock(m_QueueLock);
        queued.swap(m_Queue);
    }
}

void CSystemIntegrityThread::StopScannerThreads()
{
    std::unique_ptr<CSystemIntegrityOnChangeThread> onChange;
    {
        std::lock_guard<std::mutex> lock(m_OnChangeLock);
        onChange.swap(m_OnChange);
    }
    if (onChange) {
        onChange->requestExit();
        onChange->interrupt();
        onChange->join();
    }
    std::vector<std::unique_ptr<CIntegrityScanThread>> running;
    {
        std::lock_guard<std::mutex> lock(m_RunningLock);
        for (auto& t : m_Running)
            t->requestExit();
        running.swap(m_Running);
    }
    for (auto& t : running) {
        t->requestExit();
        t->interrupt();
        t->join();
    }
}

int64_t CSystemIntegrityThread::InsertMarker(const char* type)
{
    auto stmt = m_Db->Prepare("INSERT INTO [Entitys] ([entityType],[whenScanned]) VALUES (?1,?2);");
    stmt.Bind(1, type);
    stmt.Bind(2, NowMs());
    stmt.ExecuteUpdate();
    int64_t id = m_Db->GetLastRowId();
    m_Db->ExecuteUpdate("DELETE FROM [Entitys] WHERE [entityId]=" + std::to_string(id) + ";");
    return id;
}

int CSystemIntegrityThread::QueueIncompleteScanners()
{
    std::vector<std::unique_ptr<GFRpc::CSqlSubscan>> subscans;
    {
        auto stmt = m_Db->Prepare("SELECT * FROM [Subscans] WHERE ([endTime] ISNULL OR [endTime]=0) AND [scanId] IN "
                                  "(SELECT [scanId] FROM [Scans] WHERE [endTime] ISNULL OR [endTime]=0) ORDER BY "
                                  "[subscanId];");
        while (stmt.Step()) {
            auto s = std::make_unique<GFRpc::CSqlSubscan>();
            CSqlRecordTable::Load(stmt, *s);
            subscans.push_back(std::move(s));
        }
    }
    int queued = 0;
    for (auto& s : subscans) {
        auto scanner = CIntegrityScanThread::CreateIntegrityScanThread(this, *s);
        if (!scanner) {
            QvaCore::LogWarning("Unable to create integrity scanner for subscan record %lld of type %s",
                                static_cast<long long>(s->subscanId.value_or(0)), s->entityType.value_or("").c_str());
            m_Db->ExecuteUpdate("DELETE FROM [Subscans] WHERE [subscanId]=" + std::to_string(s->subscanId.value_or(0)) +
                                ";");
            continue;
        }
        std::lock_guard<std::mutex> lock(m_QueueLock);
        m_Queue.push_back(std::move(scanner));
        QvaCore::LogTrace(kTrace, "Queued a scanner thread for %s entities.", s->entityType.value_or("").c_str());
        ++queued;
    }
    return queued;
}

void CSystemIntegrityThread::OnRun()
{
    QvaCore::LogTrace(kTrace, "OnRun %s", GetThreadName().c_str());
    if (wxGetApp().IsTerminating() || IsExitRequested())
        return;
    // A database that does not open (no key yet, no schema) is tried again on each pass.
    while (!OpenSystemIntegrityDb()) {
        if (TestDestroy(15000) || wxGetApp().IsTerminating())
            return;
    }
    try {
        CheckRulesDiffer();
        {
            std::lock_guard<std::mutex> lock(m_Lock);
            m_bRulesCheckPending = true;
        }
        m_bResumeCheckPending = QueueIncompleteScanners() == 0;
        CloseScansLeftOpen();
    } catch (const CSqliteException& e) {
        QvaCore::LogError("Integrity monitoring could not resume: %s", e.what());
    }
    unsigned wait = 0;
    while (!wxGetApp().IsTerminating() && !TestDestroy(wait)) {
        wait = 15000;
        try {
            RunPass(wait);
        } catch (const CSqliteException& e) {
            QvaCore::LogError("Integrity monitoring: %s", e.what());
            try {
                m_Db->Rollback();
            } catch (const CSqliteException&) {
            }
        }
    }
}

void CSystemIntegrityThread::CloseScansLeftOpen()
{
    // A kill after a scan's last scanner ended and before the scan was closed leaves it open with
    // nothing to run: it is completed now as it would have been then (so the sets its pass asked to
    // have scanned again are scanned).
    std::vector<std::pair<int64_t, int>> open;
    {
        auto stmt = m_Db->Prepare("SELECT [scanId],IFNULL([incrementalScan],0) FROM [Scans] WHERE ([endTime] ISNULL OR "
                                  "[endTime]=0) AND NOT EXISTS (SELECT 1 FROM [Subscans] s WHERE s.[scanId]="
                                  "[Scans].[scanId] AND (s.[endTime] ISNULL OR s.[endTime]=0)) ORDER BY [scanId];");
        while (stmt.Step())
            open.emplace_back(stmt.GetInt64(0), static_cast<int>(stmt.GetInt64(1)));
    }
    for (const auto& [scanId, kind] : open) {
        QvaCore::LogTrace(kTrace, "Scan %lld (kind %d) was left open with no scanner to run: completing it.",
                          static_cast<long long>(scanId), kind);
        CompleteScan(scanId, kind);
    }
}

std::vector<std::pair<int64_t, std::string>> CSystemIntegrityThread::RulesWithoutEntities()
{
    // Entitys has no index on the rule: a join of the rules with it would index every entity row
    // afresh (a fifth of a second at 60,000 files, after every baseline), and a search per rule
    // would read the table once for every rule without rows. The rules' ids among the entities
    // are gathered in one pass instead, whatever the number of rules.
    std::vector<std::pair<int64_t, std::string>> rules;
    auto stmt = m_Db->Prepare("SELECT [integrityRuleId],[name] FROM [IntegrityRules] WHERE [integrityRuleId] NOT IN "
                              "(SELECT [integrityRuleId] FROM [Entitys] WHERE [integrityRuleId] NOT NULL) ORDER BY "
                              "[integrityRuleId];");
    while (stmt.Step())
        rules.emplace_back(stmt.GetInt64(0), stmt.IsNull(1) ? std::string() : stmt.GetText(1));
    return rules;
}

void CSystemIntegrityThread::RequestRebuildOfRulesWithoutEntitiesHaveLock()
{
    // A stop between a rule import and its rebuild would otherwise leave the rule without a baseline
    // for good: the import is stored, the wish to rebuild was not.
    std::vector<int64_t> ids;
    for (const auto& rule : RulesWithoutEntities())
        ids.push_back(rule.first);
    if (ids.empty())
        return;
    const int64_t rules = m_Db->ExecuteScalar("SELECT COUNT(*) FROM [IntegrityRules];");
    const bool full = m_bRebuildRequested && m_RuleIds.empty();
    if (!full && static_cast<int64_t>(ids.size()) < rules)
        m_RuleIds.insert(ids.begin(), ids.end());
    else
        m_RuleIds.clear();
    m_bRebuildRequested = true;
}

void CSystemIntegrityThread::RunPass(unsigned& wait)
{
    SSettings settings;
    if (!ReadConfig(settings, nullptr))
        return;
    // reap
    bool reaped = false, failed = false;
    int64_t reapedScan = 0;
    int reapedKind = 0;
    size_t stillRunning = 0;
    {
        std::lock_guard<std::mutex> lock(m_RunningLock);
        for (auto it = m_Running.begin(); it != m_Running.end();) {
            // A scanner awakens its owner from its OnExit, before its thread is marked as ended: one
            // that has ended its work is reaped now (join waits out the rest of its exit), or the
            // next pass, up to 15 s later, would find it, and every scan after it would wait as long.
            if ((*it)->isRunning() && !(*it)->HasEnded()) {
                ++it;
                continue;
            }
            reaped = true;
            reapedScan = (*it)->GetScanId();
            reapedKind = (*it)->GetScanKind();
            if (!(*it)->IsFinished()) {
                QvaCore::LogTrace(kTrace, "Thread %s terminated before finishing the scan. Rescheduling it.",
                                  (*it)->GetThreadName().c_str());
                failed = true;
            }
            (*it)->join();
            it = m_Running.erase(it);
        }
        stillRunning = m_Running.size();
    }
    // disk
    const uint32_t now = QvaCore::SystemTickCount();
    bool onChangeRunning;
    {
        std::lock_guard<std::mutex> onChangeLock(m_OnChangeLock);
        onChangeRunning = m_OnChange != nullptr;
    }
    if ((stillRunning > 0 || m_bPaused || onChangeRunning) && (!m_bDiskChecked || now - m_LastDiskCheck >= 30000)) {
        m_bDiskChecked = true;
        m_LastDiskCheck = now;
        struct statvfs vfs {};
        int minimum;
        {
            std::lock_guard<std::mutex> lock(m_Lock);
            minimum = m_Settings.minFreeDiskMb;
        }
        if (statvfs(wxGetApp().GetWorkingDir().c_str(), &vfs) == 0) {
            long long freeMb = static_cast<long long>(vfs.f_bavail) * vfs.f_frsize / (1024 * 1024);
            if (freeMb < minimum) {
                if (!m_bPaused) {
                    if (m_WarnedMinimum != minimum) {
                        m_WarnedMinimum = minimum;
                        QvaCore::LogWarning("6012|%s|%lld|%d", CSqliteDatabase::GetDatabaseFilename(DB_INTEGRITY).c_str(),
                                            freeMb, minimum);
                    }
                    StopScannerThreads();
                    DeleteQueuedScanners();
                    m_bPaused = true;
                }
            } else if (m_bPaused) {
                m_bPaused = false;
                QueueIncompleteScanners();
            }
        }
    }
    if (m_bPaused)
        return;
    // start
    const int maxScanners = MaxScanners();
    while (true) {
        std::unique_ptr<CIntegrityScanThread> next;
        {
            std::lock_guard<std::mutex> lock(m_RunningLock);
            if (static_cast<int>(m_Running.size()) >= maxScanners)
                break;
            std::lock_guard<std::mutex> queueLock(m_QueueLock);
            if (m_Queue.empty())
                break;
            next = std::move(m_Queue.front());
            m_Queue.pop_front();
            int old = next->SetCpuLimit(settings.cpuLimit);
            QvaCore::LogTrace(kTrace, "QVA Set CPU %d -> %d", old, settings.cpuLimit);
            next->start(40, true);
            m_Running.push_back(std::move(next));
            ++stillRunning;
        }
    }
    // completion
    if (reaped && stillRunning == 0) {
        {
            std::lock_guard<std::mutex> onChangeLock(m_OnChangeLock);
            if (!m_OnChange)
                CIntegrityScanThread::SyslogClose();
        }
        if (failed && m_Retries < 5) {
            int n = QueueIncompleteScanners();
            ++m_Retries;
            QvaCore::LogWarning("Retry #%d for %d failed integrity scan threads.", m_Retries, n);
            wait = 10;
            return;
        }
        if (failed)
            QvaCore::LogWarning("!2001!At least one integrity scan thread has failed %d times in a row. Giving up on "
                                "it and marking the integrity scan as completed.",
                                m_Retries);
        CompleteScan(reapedScan, reapedKind);
        m_Retries = 0;
    }
    if (stillRunning > 0)
        return;
    {
        std::lock_guard<std::mutex> queueLock(m_QueueLock);
        if (!m_Queue.empty()) {
            wait = 10;
            return;
        }
    }
    // decide
    std::unique_lock<std::mutex> lock(m_Lock);
    if (m_bRulesCheckPending) {
        lock.unlock();
        StopScannerThreads();
        lock.lock();
        OnRulesChangedHaveLock();
    } else if (m_Settings.realtime && m_OnChangeSetCount != 0) {
        unsigned interval = wxGetApp().IsTestMode() ? 15000 : OnChangeInterval();
        if (QvaCore::SystemTickCount() - m_LastOnChangeTick >= interval)
            m_bOnChangeScanDue = true;
        else if (interval < 30000)
            wait = interval / 2;
    }
    // Sets a pass asked to have scanned again are scanned whatever came between (a kill before the
    // pass was completed, a start): nothing else would claim them.
    if (!m_bRescanDue && !m_bScanForChangesRequested && !m_bRebuildRequested &&
        m_Db->ExecuteScalar("SELECT COUNT(*) FROM [ScanEntitySetIds] WHERE [scanId] IS NULL;") > 0) {
        QvaCore::LogTrace(kTrace, "Entity sets are waiting to be scanned again: a scan for changes is due.");
        m_bRescanDue = true;
    }
    // Such a scan starts a quiet time after the last one began at the soonest, as a name's changes are
    // taken together: a user who churns names in a watched folder (each change of theirs asking for
    // one) would otherwise have the sets scanned back to back, an event for each of their names each
    // time, ahead of everyone else's changes. The manager's request is never held.
    if (m_bRescanDue && !m_bScanForChangesRequested && !m_bRebuildRequested) {
        const unsigned spacing = m_Settings.onChangePeriod1 > 0 ? static_cast<unsigned>(m_Settings.onChangePeriod1) : 5000;
        const uint32_t since = QvaCore::SystemTickCount() - m_LastRescanTick;
        if (!m_bRescanStarted || since >= spacing)
            m_bScanForChangesRequested = true;
        else
            wait = std::min(wait, spacing - since);
    }
    // Rows a pass left (names waiting a while for their directory's change) get another pass every
    // so often, whether or not anything else changes meanwhile.
    if (!m_bOnChangeDataAvailable && !wxGetApp().IsTestMode() &&
        QvaCore::SystemTickCount() - m_LastRealtimeTick >= kRealtimeRetryMs &&
        m_Db->ExecuteScalar("SELECT COUNT(*) FROM [RealtimeChanges];") > 0)
        m_bOnChangeDataAvailable = true;
    // A scan for changes compares the sets with the records as they are; renames noticed before it
    // was asked for go first (applied, their records are where the names went), or the scan would
    // find each such file deleted at its old name and created at its new one.
    bool scanWaits = false;
    if (m_bScanForChangesRequested && !m_bRebuildRequested) {
        const int64_t nowMs = NowMs();
        if (m_ScanHeldSinceMs == 0)
            m_ScanHeldSinceMs = nowMs;
        if (nowMs - m_ScanHeldSinceMs < kScanHoldMaxMs) {
            int64_t cached = INT64_MAX;
            {
                std::lock_guard<std::mutex> onChangeLock(m_OnChangeLock);
                if (m_OnChange)
                    cached = m_OnChange->EarliestCachedRename();
            }
            const bool applied = m_Db->ExecuteScalar("SELECT COUNT(*) FROM [ChangeDetails] d JOIN [RealtimeChanges] "
                                                     "r ON r.[realtimeChangeId]=d.[realtimeChangeId] WHERE "
                                                     "d.[change]=4 AND d.[whenChangedFirst]<=" +
                                                     std::to_string(m_ScanHeldSinceMs) + ";") == 0;
            if (!applied)
                m_bOnChangeDataAvailable = true;  // a pass over the changes applies them
            scanWaits = !applied || cached <= m_ScanHeldSinceMs;
        }
    }
    if (m_bOnChangeDataAvailable || m_bRebuildRequested || (m_bScanForChangesRequested && !scanWaits) ||
        m_bOnChangeScanDue || m_bCatchUpDue) {
        int kind = m_bRebuildRequested                            ? 0
                   : m_bScanForChangesRequested && !scanWaits     ? 1
                   : m_bOnChangeScanDue || m_bCatchUpDue          ? 3
                                                                  : 2;
        InitiateScanHaveLock(kind);
        wait = 10;
    } else if (scanWaits) {
        wait = 500;
    } else if (m_Settings.realtime && !wxGetApp().IsTestMode()) {
        std::lock_guard<std::mutex> onChangeLock(m_OnChangeLock);
        if (!m_OnChange) {
            m_OnChange = CSystemIntegrityOnChangeThread::CreateOnChangeThread(this, m_Settings.onChangePeriod1,
                                                                              m_Settings.onChangePeriod2);
            m_OnChange->start(50, true);
        }
    }
}

unsigned CSystemIntegrityThread::OnChangeInterval() const
{
    return OnChangeIntervalFor(m_bOnChangeCompleted, m_LastOnChangeDuration);
}

unsigned CSystemIntegrityThread::OnChangeIntervalFor(bool completed, int64_t lastDurationMs)
{
    if (!completed)
        return 10000;
    const int64_t d = lastDurationMs;
    if (d <= 1000)
        return 10000;
    if (d <= 2500)
        return 15000;
    if (d <= 5000)
        return 20000;
    if (d <= 10000)
        return 30000;
    if (d <= 20000)
        return 60000;
    if (d <= 30000)
        return 120000;
    if (d <= 60000)
        return 300000;
    return 600000;
}

void CSystemIntegrityThread::CloseScan(int64_t scanId, bool dropOld)
{
    m_Db->Begin("IMMEDIATE");
    try {
        int64_t marker = InsertMarker("-ScanEnd-");
        if (scanId > 0) {
            auto update = m_Db->Prepare("UPDATE [Scans] SET [endTime]=?1, [endingHighestExistingEntityId]=?2 WHERE "
                                        "[scanId]=?3;");
            update.Bind(1, NowMs());
            update.Bind(2, marker);
            update.Bind(3, scanId);
            update.ExecuteUpdate();
            if (dropOld && scanId > s_NumOldScansToKeep)
                m_Db->ExecuteUpdate("DELETE FROM [Scans] WHERE [scanId]<=" +
                                    std::to_string(scanId - s_NumOldScansToKeep) + ";");
        }
        m_Db->Commit();
    } catch (...) {
        m_Db->Rollback();
        throw;
    }
}

void CSystemIntegrityThread::CompleteScan(int64_t scanId, int kind)
{
    QvaCore::LogTrace(kTrace, "The scan with ID %lld just completed.", static_cast<long long>(scanId));
    CloseScan(scanId, true);
    if (scanId > 0) {
        int64_t elapsed = 0;
        GenerateScanCompletedEvent(scanId, elapsed);
        std::lock_guard<std::mutex> lock(m_Lock);
        if (kind == 3) {
            m_LastOnChangeDuration = elapsed;
            m_bOnChangeCompleted = true;
            m_LastOnChangeTick = QvaCore::SystemTickCount();
        } else if (kind == 2) {
            if (m_Db->ExecuteScalar("SELECT COUNT(*) FROM [ScanEntitySetIds] WHERE [scanId] IS NULL;") > 0)
                m_bRescanDue = true;
            // Changes left for after a directory rename that another scanner applied meanwhile, or
            // added by it (the names it moved): another pass at once while each pass applies some
            // of the rows it started with.
            const int64_t left = m_Db->ExecuteScalar("SELECT COUNT(*) FROM [RealtimeChanges];");
            const int64_t old = m_Db->ExecuteScalar(
                "SELECT COUNT(*) FROM [RealtimeChanges] WHERE [realtimeChangeId] BETWEEN " +
                std::to_string(m_RealtimeChangeIdsAtStart[0]) + " AND " +
                std::to_string(m_RealtimeChangeIdsAtStart[1]) + ";");
            if (left > 0 && old < m_RealtimeChangesAtStart)
                m_bOnChangeDataAvailable = true;
        }
    }
    if (m_Db->GetFreePageCount() >= 1024)
        m_Db->Vacuum();
}

void CSystemIntegrityThread::InitiateScanHaveLock(int kind)
{
    DeleteQueuedScanners();
    const bool testMode = wxGetApp().IsTestMode();
    const bool catchUp = kind == 3 && m_bCatchUpDue;
    int subscans = 0;
    int64_t scanId = 0;
    bool limited = false;
    m_Db->Begin("IMMEDIATE");
    try {
        int64_t marker = InsertMarker("-ScanStart-");
        auto insert = m_Db->Prepare("INSERT INTO [Scans] ([startTime],[startingHighestExistingEntityId],"
                                    "[incrementalScan]) VALUES (?1,?2,?3);");
        insert.Bind(1, NowMs());
        insert.Bind(2, marker);
        insert.Bind(3, kind);
        insert.ExecuteUpdate();
        scanId = m_Db->GetLastRowId();
        const std::string id = std::to_string(scanId);
        bool makeSubscans = true;
        if (kind == 3) {
            int n = m_Db->ExecuteUpdate("INSERT INTO [ScanIntegrityRuleIds] ([scanId],[integrityRuleId]) SELECT " + id +
                                        " AS [scanId], [integrityRuleId] FROM [IntegrityRules] WHERE [allowOnChange]=1;");
            makeSubscans = n > 0;
        } else if (kind == 1) {
            // the sets that changes were seen in; without any, the rule ids below limit the scan
            m_Db->ExecuteUpdate("UPDATE [ScanEntitySetIds] SET [scanId]=" + id + " WHERE [scanId] IS NULL;");
        }
        if (kind == 0 || (kind == 1 && m_Db->ExecuteScalar("SELECT COUNT(*) FROM [ScanEntitySetIds] WHERE [scanId]=" +
                                                           id + ";") == 0)) {
            auto rule = m_Db->Prepare("INSERT INTO [ScanIntegrityRuleIds] ([scanId],[integrityRuleId]) VALUES (?1,?2);");
            for (int64_t r : m_RuleIds) {
                rule.Bind(1, scanId);
                rule.Bind(2, r);
                rule.ExecuteUpdate();
                rule.Reset();
                limited = true;
            }
            m_RuleIds.clear();
        }
        if (kind != 2 && makeSubscans) {
            std::vector<std::string> tables;
            {
                auto stmt = m_Db->Prepare(
                    "SELECT NAME FROM sqlite_master WHERE TYPE='table' AND NAME GLOB '*Sets' ORDER BY NAME;");
                while (stmt.Step())
                    tables.push_back(stmt.GetText(0));
            }
            for (const std::string& table : tables) {
                std::string type = table.substr(0, table.size() - 4);
                if (kind == 3 && type != "File" && type != "Directory" && type != "Process")
                    continue;
                if (kind == 3 && !catchUp) {
                    // what the on-change thread sees as it happens needs no periodic scan (but the
                    // catch-up after it started watching)
                    std::lock_guard<std::mutex> onChangeLock(m_OnChangeLock);
                    if (m_OnChange && m_OnChange->IsWatching(type))
                        continue;
                }
                if (m_Db->ExecuteScalar("SELECT COUNT(*) FROM " + SqlQuoteIdentifier(table) +
                                        (kind == 3 ? " WHERE [onChange]=1;" : ";")) == 0)
                    continue;
                auto sub = m_Db->Prepare("INSERT INTO [Subscans] ([scanId],[entityType],[scanStep]) VALUES "
                                         "(?1,?2,?3);");
                sub.Bind(1, scanId);
                sub.Bind(2, type);
                sub.Bind(3, testMode ? 999999999 : 0);
                sub.ExecuteUpdate();
                ++subscans;
                QvaCore::LogTrace(kTrace, "Created a subscan record in the DB for %s entities.", type.c_str());
            }
        } else if (kind == 2 && !testMode) {
            m_RealtimeChangesAtStart = m_Db->ExecuteScalar("SELECT COUNT(*) FROM [RealtimeChanges];");
            m_RealtimeChangeIdsAtStart[0] = m_Db->ExecuteScalar("SELECT IFNULL(MIN([realtimeChangeId]),0) FROM "
                                                                "[RealtimeChanges];");
            m_RealtimeChangeIdsAtStart[1] = m_Db->ExecuteScalar("SELECT IFNULL(MAX([realtimeChangeId]),0) FROM "
                                                                "[RealtimeChanges];");
            m_LastRealtimeTick = QvaCore::SystemTickCount();
            std::vector<std::string> types;
            {
                auto stmt = m_Db->Prepare("SELECT DISTINCT [entityType] FROM [RealtimeChanges];");
                while (stmt.Step())
                    types.push_back(stmt.GetText(0));
            }
            for (const std::string& type : types) {
                auto sub = m_Db->Prepare("INSERT INTO [Subscans] ([scanId],[entityType],[scanStep]) VALUES "
                                         "(?1,?2,0);");
                sub.Bind(1, scanId);
                sub.Bind(2, type);
                sub.ExecuteUpdate();
                ++subscans;
                QvaCore::LogTrace(kTrace, "Created a realtime subscan record in the DB for %s entities.", type.c_str());
            }
        }
        m_Db->Commit();
    } catch (...) {
        m_Db->Rollback();
        throw;
    }
    if (kind == 3 && !catchUp)
        m_OnChangeSetCount = subscans;
    if (subscans > 0) {
        QueueIncompleteScanners();
    } else {
        CloseScan(scanId);
        if (kind == 1)
            QvaCore::LogMessage("8002|00:00|0");
        else if (kind == 0)
            QvaCore::LogMessage(limited ? "8001|00:00|0" : "8000|00:00|0");
        if (kind != 2)
            wxGetApp().UpdateLastHeartbeatTimestamp(true);
    }
    m_bRebuildRequested = false;
    if (kind <= 1) {  // a pass over the changes that a scan for changes waited for leaves it asked for
        m_bScanForChangesRequested = false;
        m_ScanHeldSinceMs = 0;
    }
    if (kind == 1) {  // it takes every set asked for
        m_bRescanDue = false;
        m_bRescanStarted = true;
        m_LastRescanTick = QvaCore::SystemTickCount();
    }
    if (kind == 2)
        m_bOnChangeDataAvailable = false;
    if (kind == 3)
        m_bOnChangeScanDue = m_bCatchUpDue = false;
}

void CSystemIntegrityThread::OnRulesChangedHaveLock()
{
    const uint32_t start = QvaCore::SystemTickCount();
    m_bRulesCheckPending = false;
    m_RuleIds.clear();
    SSettings settings;
    std::vector<std::unique_ptr<GFRpc::CIntegrityRule>> rules;
    {
        ConfigSource source = m_ConfigSource;
        if (!source || !source(settings, &rules))
            return;
    }
    m_Settings = settings;
    std::string newHashes = settings.hashNames.empty() ? "sha1" : settings.hashNames;
    std::string oldHashes;
    bool hashesChanged = false;
    if (m_bHaveHashNames && m_HashNames != newHashes) {
        oldHashes = m_HashNames;
        hashesChanged = true;
    }
    m_HashNames = newHashes;
    m_bHaveHashNames = true;

    m_Db->Begin("IMMEDIATE");
    try {
        std::map<int64_t, GFRpc::CSqlIntegrityRule> stored;
        {
            auto stmt = m_Db->Prepare("SELECT * FROM [IntegrityRules];");
            while (stmt.Step()) {
                GFRpc::CSqlIntegrityRule r;
                CSqlRecordTable::Load(stmt, r);
                stored[r.integrityRuleId.value_or(0)].CopyFrom(r);
            }
        }
        std::map<int64_t, const GFRpc::CIntegrityRule*> configured;
        for (const auto& r : rules)
            configured[r->id] = r.get();
        std::vector<int64_t> deprecated;
        for (auto& [id, s] : stored) {
            auto it = configured.find(id);
            bool remove = false;
            if (it == configured.end()) {
                remove = true;
            } else {
                const GFRpc::CIntegrityRule& c = *it->second;
                const std::string hash = QvaCore::toHexString(c.hash);
                if (s.hash.value_or("") != hash || s.allowOnChange.value_or(false) != c.allowOnChange ||
                    s.identifier.value_or("") != c.identifier || s.severity.value_or(0) != c.severity ||
                    s.name.value_or("") != c.name) {
                    QvaCore::LogTrace(kTrace, "Rule %d changed: hash %s:%s, onChange %d:%d, ident %s:%s, severity "
                                              "%d:%d, name %s:%s",
                                      static_cast<int>(id), s.hash.value_or("").c_str(), hash.c_str(),
                                      s.allowOnChange.value_or(false) ? 1 : 0, c.allowOnChange ? 1 : 0,
                                      s.identifier.value_or("").c_str(), c.identifier.c_str(), s.severity.value_or(0),
                                      c.severity, s.name.value_or("").c_str(), c.name.c_str());
                    remove = true;
                } else if (RuleExpansionDiffers(c)) {
                    QvaCore::LogTrace(kTrace, "Rule %d changed: environment/registry variable expansion is different",
                                      static_cast<int>(id));
                    remove = true;
                } else if (hashesChanged && RuleHashesDiffer(c, oldHashes)) {
                    QvaCore::LogTrace(kTrace, "Rule %d changed: content hashes are different", static_cast<int>(id));
                    remove = true;
                }
                if (remove)
                    m_RuleIds.insert(id);
            }
            if (remove) {
                deprecated.push_back(id);
                m_Db->ExecuteUpdate("DELETE FROM [IntegrityRules] WHERE [integrityRuleId]=" + std::to_string(id) + ";");
            }
        }
        if (!deprecated.empty()) {
            std::string list = "(";
            for (int64_t id : deprecated)
                list += (list.size() > 1 ? "," : "") + std::to_string(id);
            list += ")";
            QvaCore::LogTrace(kTrace, "Setting %s column to -1 in old entity records for rules %s.", "supercededBy",
                              list.c_str());
            CIntegrityScanThread::MarkExistingEntitiesAsDeprecated(
                *m_Db, "[supercededBy] ISNULL AND [integrityRuleId] IN " + list);
        }
        m_bRuleImportWarned = false;
        CIntegrityRuleImporter importer(*m_Db, ParseHashNames(m_HashNames));
        for (const auto& r : rules) {
            auto s = stored.find(r->id);
            bool kept = s != stored.end() &&
                        std::find(deprecated.begin(), deprecated.end(), r->id) == deprecated.end();
            if (kept)
                continue;
            importer.AddRuleToDb(*r);
            m_RuleIds.insert(r->id);
        }
        m_bRuleImportWarned = importer.Warned();
        m_LastOnChangeTick = QvaCore::SystemTickCount();
        m_OnChangeSetCount = -1;
        if (!m_RuleIds.empty()) {
            m_bRebuildRequested = true;
            if (m_RuleIds.size() == rules.size())
                m_RuleIds.clear();
        }
        m_Db->Commit();
    } catch (...) {
        m_Db->Rollback();
        throw;
    }
    if (m_bResumeCheckPending) {
        m_bResumeCheckPending = false;
        RequestRebuildOfRulesWithoutEntitiesHaveLock();
    }
    if (m_bRuleImportWarned)
        wxGetApp().UpdateLastHeartbeatTimestamp(true);
    uint32_t took = QvaCore::SystemTickCount() - start;
    if (took > 20)
        QvaCore::LogTrace(kTrace, "%u msec to process integrity rule changes.", took);
    m_bRulesDiffer = false;
}

bool CSystemIntegrityThread::RuleExpansionDiffers(const GFRpc::CIntegrityRule& rule)
{
    const std::pair<const GFRpc::CEntitySets*, const char*> kinds[] = {{&rule.fileSets, "FileSets"},
                                                                       {&rule.directorySets, "DirectorySets"}};
    for (const auto& [sets, table] : kinds) {
        if (sets->empty())
            continue;
        auto stmt = m_Db->Prepare(std::string("SELECT [directory],[directorySearchBase] FROM [") + table +
                                  "] WHERE [integrityRuleId]=?1;");
        stmt.Bind(1, static_cast<int64_t>(rule.id));
        long long rows = 0;
        while (stmt.Step()) {
            ++rows;
            SSearchBase base;
            if (!PopulateSearchBaseInfo(&rule, stmt.GetText(0), false, base)) {
                QvaCore::LogTrace(kTrace, "Unable to populate search base for rule %d. Assuming rule expansion could "
                                          "have changed.",
                                  rule.id);
                return true;
            }
            if (base.searchBase != stmt.GetText(1)) {
                QvaCore::LogTrace(kTrace, "Search base after expansion for rule %d differs: %s:%s", rule.id,
                                  stmt.GetText(1).c_str(), base.searchBase.c_str());
                return true;
            }
        }
        if (rows != static_cast<long long>(sets->size())) {
            QvaCore::LogTrace(kTrace, "Number of entity sets in rule %d differs. DB had %lld, XML has %lld", rule.id,
                              rows, static_cast<long long>(sets->size()));
            return true;
        }
    }
    return false;
}

bool CSystemIntegrityThread::RuleHashesDiffer(const GFRpc::CIntegrityRule& rule, const std::string& oldHashes)
{
    const auto oldNames = ParseHashNames(oldHashes), newNames = ParseHashNames(m_HashNames);
    for (const auto& set : rule.fileSets) {
        auto a = CIntegrityRuleImporter::MonitoredAttributes(*set, "File", oldNames);
        auto b = CIntegrityRuleImporter::MonitoredAttributes(*set, "File", newNames);
        std::set<std::string> x(a.begin(), a.end()), y(b.begin(), b.end());
        if (x != y)
            return true;
    }
    return false;
}

void CSystemIntegrityThread::OnExit()
{
    QvaCore::LogTrace(kTrace, "OnExit()");
    DeleteQueuedScanners();
    StopScannerThreads();
    CIntegrityScanThread::SyslogClose();
    CloseSystemIntegrityDb();
    QvaCore::LogTrace(kTrace, "OnExit %s", GetThreadName().c_str());
    NotifyStandIn(this, kName, "OnExit");
}

}  // namespace GFAgent

// The manager's integrity queries (events, entities, status) and the report of a finished scan.

#include <cinttypes>
#include <cstdio>

#include "agent/core/AgentServices.h"
#include "agent/integrity/IntegrityScanThread.h"
#include "agent/integrity/SqlRecord.h"
#include "agent/integrity/SystemIntegrityThread.h"
#include "qvacore/Log.h"
#include "qvacore/Time.h"
#include "qvacore/Util.h"

namespace GFAgent {

namespace {

constexpr const char* kTrace = "SysI";

}  // namespace

std::string CSystemIntegrityThread::FormatElapsed(int64_t ms)
{
    if (ms < 0)
        ms = 0;
    char text[64];
    if (ms > 12960000000000LL)
        snprintf(text, sizeof text, "%" PRId64 ":%02" PRId64 ":%02" PRId64 ".%03" PRId64, ms / 3600000,
                 ms / 60000 % 60, ms / 1000 % 60, ms % 1000);
    else
        snprintf(text, sizeof text, "%02" PRId64 ":%02" PRId64 ".%03" PRId64, ms / 60000, ms / 1000 % 60, ms % 1000);
    return text;
}

bool CSystemIntegrityThread::GetEvents(QvaCore::CRunnable* caller, long long lastId, long long, long long from,
                                       long long to, int limit, int& status, std::string& result)
{
    if (IsSystemIntegrityScanRunning() && from <= 0 && to <= 0) {
        result = "Integrity scan in progress";
        return false;
    }
    CSqliteDatabase db(caller, kTrace);
    try {
        if (!db.Open(DB_INTEGRITY, JOURNALMODE_WAL, false) || !db.TableExists("IntegrityEvents")) {
            status = 500;
            result = "Error opening integrity monitoring database";
            return false;
        }
        const bool newForm = wxGetApp().ManagerVersionIsGreaterOrEqual(7, 0, 130);
        auto events = std::make_unique<GFRpc::CSqlIntegrityEvents>();
        db.Begin("IMMEDIATE");
        int purged = 0;
        if (lastId > 2000)
            purged = db.ExecuteUpdate("DELETE FROM [IntegrityEvents] WHERE [integrityEventId]<=" +
                                      std::to_string(lastId - 2000) + ";");
        limit = std::clamp(limit, 1, 20000);
        std::string sql;
        if (from > 0 || to > 0) {
            std::string condition;
            auto add = [&](const std::string& part) { condition += (condition.empty() ? "" : " AND ") + part; };
            if (from > 0)
                add("[recorded]>=" + std::to_string(from));
            if (to > 0)
                add("[recorded]<=" + std::to_string(to));
            if (lastId > 0)
                add("[integrityEventId]>" + std::to_string(lastId));
            sql = "SELECT * FROM (SELECT * FROM [IntegrityEvents] WHERE " + condition +
                  " ORDER BY [recorded] DESC, [integrityEventId] DESC LIMIT " + std::to_string(limit) +
                  ") ORDER BY [integrityEventId];";
        } else {
            sql = "SELECT * FROM [IntegrityEvents] WHERE [integrityEventId]>" + std::to_string(lastId) +
                  " ORDER BY [integrityEventId] LIMIT " + std::to_string(limit) + ";";
        }
        {
            auto stmt = db.Prepare(sql);
            while (stmt.Step()) {
                auto e = std::make_unique<GFRpc::CSqlIntegrityEvent>();
                CSqlRecordTable::Load(stmt, *e);
                events->items.push_back(std::move(e));
            }
        }
        db.Commit();
        if (purged > 0 && !IsSystemIntegrityScanRunning() && db.GetFreePageCount() > 1023)
            db.Vacuum();
        GFRpc::CEvents holder;
        if (newForm) {
            holder.list = std::move(events);
        } else {
            auto old = std::make_unique<GFRpc::CIntegrityEvents>();
            auto entity = db.Prepare("SELECT * FROM [Entitys] WHERE [entityId]=?1;");
            std::set<int64_t> seen;
            for (const auto& e : events->items)
                for (auto id : {e->wasEntity, e->isEntity})
                    if (id && seen.insert(*id).second) {
                        entity.Bind(1, *id);
                        if (entity.Step()) {
                            auto rec = std::make_unique<GFRpc::CSqlEntity>();
                            CSqlRecordTable::Load(entity, *rec);
                            old->entities->items.push_back(std::move(rec));
                        }
                        entity.Reset();
                    }
            old->events = std::move(events);
            holder.list = std::move(old);
        }
        result = holder.ToXML();
        status = 200;
        return true;
    } catch (const CSqliteException& e) {
        status = 500;
        result = e.what();
        return false;
    }
}

bool CSystemIntegrityThread::GetEntities(QvaCore::CRunnable* caller, long long lastId, int maxEntities, int& status,
                                         std::string& result)
{
    if (IsSystemIntegrityScanRunning()) {
        result = "Integrity scan in progress";
        return false;
    }
    CSqliteDatabase db(caller, kTrace);
    try {
        if (!db.Open(DB_INTEGRITY, JOURNALMODE_WAL, false) || !db.TableExists("Entitys")) {
            status = 500;
            result = "Error opening integrity monitoring database.";
            return false;
        }
        db.ExecuteUpdate("DELETE FROM [Entitys] WHERE [entityId]<=" + std::to_string(lastId) +
                         " AND ([supercededBy]=-1 OR [supercededBy]>0);");
        GFRpc::CEntitys list;
        auto stmt = db.Prepare("SELECT * FROM [Entitys] WHERE [entityId]>?1 ORDER BY [entityId];");
        // (a row without a value is the scanner's note to itself)
        auto attrs = db.Prepare("SELECT * FROM [Attributes] WHERE [entityId]=?1 AND [value] NOT NULL ORDER BY [name];");
        stmt.Bind(1, static_cast<int64_t>(lastId));
        while ((maxEntities <= 0 || static_cast<int>(list.items.size()) < maxEntities) && stmt.Step()) {
            auto e = std::make_unique<GFRpc::CEntity>();
            CSqlRecordTable::Load(stmt, *e);
            attrs.Bind(1, e->entityId.value_or(0));
            while (attrs.Step()) {
                auto a = std::make_unique<GFRpc::CEntityAttribute>();
                CSqlRecordTable::Load(attrs, *a);
                e->attributes.push_back(std::move(a));
            }
            attrs.Reset();
            list.items.push_back(std::move(e));
        }
        result = list.ToXML();
        status = 200;
        return true;
    } catch (const CSqliteException& e) {
        status = 500;
        result = e.what();
        return false;
    }
}

void CSystemIntegrityThread::GetStatus(QvaCore::CRunnable* caller, GFRpc::CImScanStatus& status)
{
    status.Clear();
    {
        std::lock_guard<std::mutex> lock(m_Lock);
        status.requestsPending = ((m_bRebuildRequested || m_bRulesDiffer) ? 1 : 0) |
                                 (m_bScanForChangesRequested ? 2 : 0) | (m_bOnChangeDataAvailable ? 4 : 0) |
                                 (m_bOnChangeScanDue ? 8 : 0);
    }
    int64_t scanId = 0;
    {
        std::lock_guard<std::mutex> lock(m_RunningLock);
        if (!m_Running.empty()) {
            status.scanInProgress = m_Running.front()->GetScanKind() + 1;
            status.state = 1;
            scanId = m_Running.front()->GetScanId();
        }
    }
    try {
        CSqliteDatabase db(caller, kTrace);
        if (!db.Open(DB_INTEGRITY, JOURNALMODE_WAL, true) || !db.TableExists("Entitys"))
            return;
        status.highestEntityId = db.ExecuteScalar("SELECT IFNULL(MAX([entityId]),0) FROM [Entitys] WHERE [entityId] "
                                                  "NOT NULL;");
        status.integrityRuleCount = db.ExecuteScalar("SELECT COUNT(*) FROM [IntegrityRules];");
        if (scanId > 0) {
            const std::string id = std::to_string(scanId);
            status.subscanCount = db.ExecuteScalar("SELECT COUNT(*) FROM [Subscans] WHERE [scanId]=" + id + ";");
            status.subscansFinished =
                db.ExecuteScalar("SELECT COUNT(*) FROM [Subscans] WHERE [scanId]=" + id + " AND [endTime] NOT NULL;");
            int64_t start = db.ExecuteScalar("SELECT IFNULL([startingHighestExistingEntityId],0) FROM [Scans] WHERE "
                                             "[scanId]=" + id + ";");
            status.entitiesCurrent = db.ExecuteScalar("SELECT COUNT(DISTINCT [keyCanonical]) FROM [Entitys] WHERE "
                                                      "[entityId]>" + std::to_string(start) +
                                                      " AND [supercededBy] ISNULL;");
        }
    } catch (const CSqliteException& e) {
        QvaCore::LogTrace(kTrace, "Status: %s", e.what());
    }
}

bool CSystemIntegrityThread::GenerateScanCompletedEvent(int64_t scanId, int64_t& elapsedMs)
{
    auto scan = m_Db->Prepare("SELECT [startTime],[endTime],[startingHighestExistingEntityId],"
                              "[endingHighestExistingEntityId],[incrementalScan] FROM [Scans] WHERE [scanId]=?1;");
    scan.Bind(1, scanId);
    if (!scan.Step())
        return false;
    elapsedMs = scan.GetInt64(1) - scan.GetInt64(0);
    const int64_t start = scan.GetInt64(2), end = scan.GetInt64(3);
    const int kind = scan.GetInt(4);
    if (kind == 2 || kind == 3)
        return true;
    const std::string elapsed = FormatElapsed(elapsedMs);
    int64_t changes = m_Db->ExecuteScalar("SELECT COUNT(*) FROM [Entitys] WHERE [entityId]>" + std::to_string(start) +
                                          " AND [entityId]<" + std::to_string(end) + ";");
    changes += m_Db->ExecuteScalar("SELECT IFNULL(SUM([numEntitiesDeleted]),0) FROM [Subscans] WHERE [scanId]=" +
                                   std::to_string(scanId) + ";");
    const unsigned count = static_cast<unsigned>(changes);
    if (kind == 1) {
        QvaCore::LogMessage("8002|%s|%u", elapsed.c_str(), count);
    } else {
        std::set<int64_t> ruleIds;
        {
            auto ids = m_Db->Prepare("SELECT [integrityRuleId] FROM [ScanIntegrityRuleIds] WHERE [scanId]=?1;");
            ids.Bind(1, scanId);
            while (ids.Step())
                ruleIds.insert(ids.GetInt64(0));
        }
        for (const auto& [id, name] : RulesWithoutEntities())
            if (ruleIds.empty() || ruleIds.count(id))
                QvaCore::LogMessage("8015|%lld|%s", static_cast<long long>(id), QvaCore::ReplaceBars(name).c_str());
        QvaCore::LogMessage(ruleIds.empty() ? "8000|%s|%u" : "8001|%s|%u", elapsed.c_str(), count);
    }
    wxGetApp().UpdateLastHeartbeatTimestamp(true);
    return true;
}

}  // namespace GFAgent

#include "agent/events/Nvs.h"

#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <vector>

#include "agent/config/ConfigUpdateThread.h"
#include "agent/core/AgentServices.h"
#include "agent/core/IdleThread.h"
#include "agent/core/SqliteDatabase.h"
#include "agent/core/Syslogger.h"
#include "agent/events/EventRows.h"
#include "agent/update/CurrentFeedThread.h"
#include "qvacore/Log.h"
#include "qvacore/Time.h"
#include "qvacore/Util.h"

namespace GFAgent {

namespace {

constexpr const char* kIdColumn = "norvessaEventId";
constexpr const char* kTimeColumn = "recordTime";
const std::string kTable = GFRpc::CSqlNvsEvents::ElementName;
constexpr size_t kLineBuffer = 65536;

// Guards the feature's settings and serialises event recording.
std::mutex s_NvsConfigLock;
GFRpc::CNvsConfig s_NvsConfig;
std::string s_NvsDbName;
std::atomic<bool> s_bDiskFullReported{false};
std::unique_ptr<CSyslogger> s_pSyslogger;  // under s_NvsConfigLock
std::string s_EngineLibrary;

}  // namespace

void CNvs::Start()
{
    QvaCore::LogTrace(s_Trace, "nvs starting");
    CAgentServices* app = wxGetAppPtr();
    if (app)
        if (auto updater = app->GetAuThread())
            updater->RegisterComponentNotifier("nvs_update_engine", 2, 0x28080100, nvs_load_engine, nvs_unload_engine);
    s_bDiskFullReported = false;
    s_NvsDbName = CSqliteDatabase::GetDatabaseFilename(DB_NORVESSA);
    // The engine is never loaded here; its path is kept for the component's messages.
    s_EngineLibrary = (app ? app->GetWorkingDir() : std::string(".")) + "/lib/liblnufeng.so";
}

std::string CNvs::EngineLibraryPath()
{
    return s_EngineLibrary;
}

std::unique_ptr<GFRpc::CNvsConfig> CNvs::Config()
{
    std::lock_guard<std::mutex> lock(s_NvsConfigLock);
    return s_NvsConfig.Copy();
}

int CNvs::Severity(int riskLevel, const char** text)
{
    const char* msg = "";
    int severity = 5;
    if (riskLevel == 0) {
        msg = "Blocked By Administrator";
    } else if (riskLevel <= 50) {
        msg = "Dangerous";
        severity = 8;
    } else if (riskLevel <= 65) {
        msg = "Highly Suspicious";
        severity = 7;
    } else if (riskLevel == 71) {
        msg = "Untested";
    } else if (riskLevel <= 80) {
        msg = "Suspicious";
        severity = 6;
    }
    if (text)
        *text = msg;
    return severity;
}

std::string CNvs::CefSignature(const GFRpc::CSqlNvsEvent& event)
{
    return QvaCore::Format("%d|Norvessa|%d|", event.detectOnly.value_or(false) ? 5000001 : 5000000,
                           Severity(event.riskLevel.value_or(0), nullptr));
}

bool CNvs::do_syslog(GFRpc::CSqlNvsEvent& event)
{
    if (!s_pSyslogger)
        s_pSyslogger = std::make_unique<CSyslogger>("norvessa");
    CSyslogger& sender = *s_pSyslogger;
    sender.UpdateConfig();
    if (!sender.GetSyslogEnabled() || sender.GetSyslogHost().empty() || !sender.Open())
        return true;
    const char* msg = "";
    Severity(event.riskLevel.value_or(0), &msg);
    std::string extension = " request=" + CSyslogger::EscapeCEFExtension(event.url.value_or("").c_str()) +
                            " msg=" + CSyslogger::EscapeCEFExtension(msg);
    std::vector<char> buffer(kLineBuffer, '\0');
    CSyslogger::AppendHeaderCEF(buffer.data(), buffer.size());
    std::string body = CefSignature(event);
    size_t used = strlen(buffer.data());
    snprintf(buffer.data() + used, buffer.size() - used, "%s", body.c_str());
    sender.AppendHostIdentityCEF(sender.GetSyslogFormat(), buffer.data(), buffer.size());
    used = strlen(buffer.data());
    snprintf(buffer.data() + used, buffer.size() - used, "%s", extension.c_str());
    long seconds = long(event.recordTime.value_or(0) / 1000);
    if (!sender.Send(buffer.data(), seconds)) {
        QvaCore::LogSysError("CNvs::do_syslog() - send failed");
        return false;
    }
    return true;
}

void CNvs::addEvent(QvaCore::CRunnable* caller, GFRpc::CSqlNvsEvent& event)
{
    const std::string path = s_NvsDbName.empty() ? CSqliteDatabase::GetDatabaseFilename(DB_NORVESSA) : s_NvsDbName;
    std::unique_ptr<CSqliteDatabase> db;
    auto open = [&](EJournalMode mode) {
        db = std::make_unique<CSqliteDatabase>(caller, s_Trace);
        try {
            if (db->Open(DB_NORVESSA, mode, false))
                return true;
            QvaCore::LogError("!3010!Open of %s failed", path.c_str());
        } catch (const CSqliteException& e) {
            QvaCore::LogError("!3010!CNvs::OpenDb() - %s", e.what());
        }
        db.reset();
        return false;
    };
    auto close = [&] {
        if (db) {
            try {
                db->Close();
            } catch (const CSqliteException&) {
            }
        }
        db.reset();
    };
    if (!open(JOURNALMODE_DELETE) && !open(JOURNALMODE_MEMORY)) {
        QvaCore::LogTrace(s_Trace, "DB ReOpen: failed");
        return;
    }
    SEventWrite w{s_Trace, path, &s_bDiskFullReported,
                  [&] {
                      CSqliteStatement insert = db->Prepare(RecordInsertSql(event, kTable, kIdColumn));
                      BindRecordRow(insert, event, kIdColumn);
                      insert.ExecuteUpdate();
                      QvaCore::LogTrace(s_Trace, "nvsEvent.SQLInsert() done");
                  },
                  [&] {
                      close();
                      return open(JOURNALMODE_MEMORY);
                  },
                  [&] {
                      int n = db->ExecuteUpdate(DeleteOldestSql(kTable, kIdColumn));
                      QvaCore::LogTrace(s_Trace, "deleted %d old nvs events", n);
                      return n;
                  },
                  close};
    WriteEventWithRecovery(w);
    close();
}

QvaCore::XMLObjectList* CNvs::GetEvents(QvaCore::CRunnable* caller, int64_t lastId, int64_t from, int64_t to, int max,
                                        int& code, std::string& text, QvaCore::XMLObjectList* list)
{
    QvaCore::LogTrace(s_Trace, "GetEvents()");
    try {
        CSqliteDatabase db(caller, s_Trace);
        if (!db.Open(DB_NORVESSA, JOURNALMODE_DELETE, false)) {
            QvaCore::LogTrace(s_Trace, "GetEvents(): db.Open() failed");
            code = 500;
            text = "Error opening nvs event database";
            return nullptr;
        }
        LoadEventWindow(db, *list, kIdColumn, kTimeColumn, lastId, from, to, max, s_Trace);
        db.Close();
        return list;
    } catch (const CSqliteException& e) {
        QvaCore::LogError("!3010!CNvs::GetEvents() - %s", e.what());
        code = 500;
        text = e.what();
        return nullptr;
    }
}

std::unique_ptr<GFRpc::CEvents> CNvs::GetNvsEvents(QvaCore::CRunnable* caller, int64_t lastId, int64_t from, int64_t to,
                                                   int max, int& code, std::string& text)
{
    auto events = std::make_unique<GFRpc::CEvents>();
    auto list = std::make_unique<GFRpc::CSqlNvsEvents>();
    if (!GetEvents(caller, lastId, from, to, max, code, text, list.get()))
        return nullptr;
    events->list = std::move(list);
    return events;
}

void CNvs::OnDeactivate(QvaCore::CRunnable* caller)
{
    NotifyStandIn(nullptr, "CNvs", "OnDeactivate");  // the reset's fan-out, as tests see it
    try {
        CSqliteDatabase db(caller, s_Trace);
        if (!db.Open(DB_NORVESSA, JOURNALMODE_WAL, false))
            return;
        db.Begin();
        db.ExecuteUpdate(QvaCore::Format("DELETE FROM [%ss];", GFRpc::CSqlNvsEvent::ElementName));
        db.Commit();
        db.Vacuum();
        db.ExecuteScalar("PRAGMA wal_checkpoint(TRUNCATE);");
    } catch (const CSqliteException& e) {
        QvaCore::LogError("!3010!CNvs::OnDeactivate() - %s", e.what());
    }
}

void CNvs::UpdateConfig(const GFRpc::CSecurityConfiguration& config, const std::string& programDir,
                        const std::string& workDir)
{
    std::lock_guard<std::mutex> lock(s_NvsConfigLock);
    GFRpc::CNvsConfig next;
    if (config.nvsConfig)
        next.CopyFrom(*config.nvsConfig);
    // A configuration that names a port list instead of ports: the list's items.
    if (!next.ports && next.portListId)
        if (const GFRpc::CPortList* list = config.FindPortList(*next.portListId))
            next.ports = list->items;
    s_NvsConfig.CopyFrom(next);
    const std::string link = workDir + "/preload.gff";
    if (s_NvsConfig.enabled) {
        // Linked directly, never through a shell: the program directory may hold any character.
        const std::string target = programDir + "/preload.gff";
        if (symlink(target.c_str(), link.c_str()) != 0 && errno != EEXIST)
            QvaCore::LogTrace(s_Trace, "symlink(%s, %s): %s", target.c_str(), link.c_str(), strerror(errno));
    } else {
        unlink(link.c_str());
    }
}

void CNvs::RecordEvent(QvaCore::CRunnable* caller, GFRpc::CSqlNvsEvent& event)
{
    event.recordTime = QvaCore::TimeNowMillis();
    CAgentServices* app = wxGetAppPtr();
    if (auto config = app ? app->GetConfigUpdateThread() : nullptr) {
        bool detectOnly = false;
        config->getSecurityConfiguration([&detectOnly](const GFRpc::CSecurityConfiguration* c) {
            if (c && c->nvsConfig)
                detectOnly = c->nvsConfig->detectOnly;
        });
        event.detectOnly = detectOnly;
    }
    std::lock_guard<std::mutex> lock(s_NvsConfigLock);
    do_syslog(event);
    addEvent(caller, event);
}

}  // namespace GFAgent

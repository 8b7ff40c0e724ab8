#include "agent/core/DatabaseSchema.h"

#include <netdb.h>
#include <openssl/rand.h>
#include <sqlcipher/sqlite3.h>
#include <sys/random.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <ctime>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <set>

#include "qvacore/Log.h"
#include "agent/core/AgentSchema.h"
#include "agent/core/FileUtil.h"
#include "qvacore/Files.h"
#include "agent/core/PlatformInfo.h"
#include "agent/core/SqliteDatabase.h"
#include "agent/core/EventStoreSchemas.h"
#include "agent/core/IntegritySchema.h"
#include "agent/core/LogInspectionSchema.h"

namespace GFAgent {

namespace {

constexpr int kMaxScriptSteps = 100;

int64_t NowMillis()
{
    using namespace std::chrono;
    return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

// True when the row was written.
bool InsertIdentityRow(CSqliteDatabase& db, const std::string& file)
{
    try {
        if (db.ExecuteScalar("SELECT COUNT(*) FROM DatabaseInfo;") >= 1)
            return false;
        CSqliteStatement insert = db.Prepare(
            "INSERT INTO DatabaseInfo (guid, creationTime, createdOnHostname, agentPlatform) VALUES (?1, ?2, ?3, ?4);");
        insert.Bind(1, NewDatabaseGuid());
        insert.Bind(2, NowMillis());
        insert.Bind(3, FullHostName());
        insert.Bind(4, GetPlatformString());
        insert.ExecuteUpdate();
        return true;
    } catch (const CSqliteException& e) {
        QvaCore::LogWarning("Table 'DatabaseInfo' doesn't exist in %s: %s", file.c_str(), e.what());
        return false;
    }
}

// The results a full file system gives.
bool IsFullCode(int code, int extended)
{
    return code == SQLITE_FULL || extended == SQLITE_IOERR_WRITE || extended == SQLITE_IOERR_SHMSIZE ||
           extended == SQLITE_IOERR_FSYNC || extended == SQLITE_IOERR_TRUNCATE;
}

// Databases that start-up could not bring up to date for want of room, made up for by the
// housekeeping once there is room again.
std::mutex s_DeferredCS;
std::set<int> s_Deferred;

}  // namespace

SDatabaseSchema GetDatabaseSchema(int id)
{
    switch (id) {
    case DB_AGENT: return {sqlSchemaAgentVersion, sqlSchemaAgent};
    case DB_LOGINSPECTION: return {sqlSchemaLcaVersion, sqlSchemaLca};
    case DB_INTEGRITY: return {sqlSchemaSiVersion, sqlSchemaSi};
    case DB_ANTIMALWARE: return {sqlSchemaAmVersion, sqlSchemaAm};
    case DB_NORVESSA: return {sqlSchemaNvsVersion, sqlSchemaNvs};
    default: return {0, nullptr};
    }
}

std::string NewDatabaseGuid()
{
    unsigned char bytes[16];
    if (RAND_bytes(bytes, sizeof bytes) != 1 && getrandom(bytes, sizeof bytes, 0) != sizeof bytes)
        std::memset(bytes, 0, sizeof bytes);
    char text[40];
    std::snprintf(text, sizeof text, "%02X%02X%02X%02X-%02X%02X-%02X%02X-%02X%02X-%02X%02X%02X%02X%02X%02X", bytes[0],
                  bytes[1], bytes[2], bytes[3], bytes[4], bytes[5], bytes[6], bytes[7], bytes[8], bytes[9], bytes[10],
                  bytes[11], bytes[12], bytes[13], bytes[14], bytes[15]);
    return text;
}

std::string FullHostName()
{
    char shortName[256] = {};
    if (gethostname(shortName, sizeof shortName - 1) != 0)
        return {};
    addrinfo hints{};
    hints.ai_flags = AI_CANONNAME;
    hints.ai_family = AF_UNSPEC;
    addrinfo* result = nullptr;
    std::string full;
    if (getaddrinfo(shortName, nullptr, &hints, &result) == 0 && result) {
        if (result->ai_canonname)
            full = result->ai_canonname;
        freeaddrinfo(result);
    }
    return full.empty() ? std::string(shortName) : full;
}

namespace {

bool IsDamageCode(int code)
{
    return code == SQLITE_CORRUPT || code == SQLITE_NOTADB;
}

// si.db is checked at every start: its damage would otherwise show only when a scan reads the page.
bool CheckedAtStart(int id)
{
    return id == DB_INTEGRITY;
}

std::atomic<bool> s_IntegrityBaselineDue{false};

// Moves a damaged database to "<file>.<stamp>" (local time, to the second; a count is added when that
// name is taken) and logs what happened.
bool SetAsideDatabase(const std::string& file, std::string& aside)
{
    char stamp[32];
    time_t now = time(nullptr);
    struct tm local {};
    localtime_r(&now, &local);
    strftime(stamp, sizeof stamp, "%Y%m%d%H%M%S", &local);
    aside = file + "." + stamp;
    for (int n = 1; access(aside.c_str(), F_OK) == 0 && n < 100; ++n)
        aside = file + "." + stamp + "-" + std::to_string(n);
    if (!CSqliteDatabase::MoveDatabaseFiles(file, aside)) {
        QvaCore::LogError("!3010!Unable to set the damaged database %s aside as %s: %s", file.c_str(), aside.c_str(),
                          std::strerror(errno));
        return false;
    }
    return true;
}

}  // namespace

bool DoDatabase(int id, int targetVersion, const char* const* scripts, bool* damaged, bool* full)
{
    if (damaged)
        *damaged = false;
    if (full)
        *full = false;
    CSqliteDatabase db;
    if (!db.Open(id, JOURNALMODE_WAL, false)) {
        if (full)
            *full = IsFullCode(db.GetOpenFailure(), db.GetOpenFailure()) || errno == ENOSPC;
        // A file that cannot be read as a database at all ("unsupported file format", a first page
        // overwritten) fails its open with a plain SQLITE_ERROR.
        if (damaged)
            *damaged = IsDamageCode(db.GetOpenFailure()) || db.GetOpenFailure() == SQLITE_ERROR;
        return false;
    }
    const std::string file = CSqliteDatabase::GetDatabaseFilename(id);
    bool changed = false;
    try {
        if (CheckedAtStart(id)) {
            // quick_check reads every page (each one's authentication code, for an encrypted file) and
            // answers "ok" or the first problems it found.
            std::string verdict;
            {
                CSqliteStatement check = db.Prepare("PRAGMA quick_check(1);");
                if (check.Step())
                    verdict = check.GetText(0);
            }
            if (verdict != "ok") {
                QvaCore::LogError("!3010!The database %s is damaged: %s", file.c_str(), verdict.c_str());
                if (damaged)
                    *damaged = true;
                return false;
            }
        }
        int64_t version = db.ExecuteScalar("PRAGMA user_version;");
        if (version > targetVersion || version < 0) {
            // A file of a newer agent (or with a version no agent writes): this one cannot read it,
            // so it starts afresh.
            db.Close();
            if (!CSqliteDatabase::DeleteDatabaseFiles(file)) {
                QvaCore::LogError("!3010!Unable to delete existing unsupported database file.");
                return false;
            }
            if (!db.Open(id, JOURNALMODE_WAL, false))
                return false;
            version = 0;
            changed = true;
        }
        for (int step = 0; version < targetVersion && step < kMaxScriptSteps; ++step) {
            const char* script = scripts[version];
            if (!script || !*script)
                break;
            QvaCore::LogInfo("Updating database %s from schema version %d to version %d", file.c_str(), static_cast<int>(version),
                    version == 0 ? targetVersion : static_cast<int>(version) + 1);
            try {
                db.ExecuteUpdate(script);
            } catch (...) {
                // A failed step leaves the file at its previous version.
                if (db.Handle() && !sqlite3_get_autocommit(db.Handle()))
                    sqlite3_exec(db.Handle(), "ROLLBACK;", nullptr, nullptr, nullptr);
                throw;
            }
            int64_t next = db.ExecuteScalar("PRAGMA user_version;");
            if (next <= version)
                throw CSqliteException(SQLITE_ERROR, "SQLITE_ERROR: schema script " + std::to_string(version) +
                                                         " did not advance the version");
            version = next;
            changed = true;
        }
        // A start that changed nothing writes nothing: a vacuum needs room about the size of the
        // database, which a nearly full file system may not have.
        changed = InsertIdentityRow(db, file) || changed;
        if (changed)
            db.Vacuum();
        db.DumpMemoryStats("MemStats", true);
        db.Close();
    } catch (const CSqliteException& e) {
        QvaCore::LogError("!3010!Error updating schema of %s: %s", file.c_str(), e.what());
        if (damaged)
            *damaged = IsDamageCode(e.PrimaryCode());
        if (full)
            *full = IsFullCode(e.PrimaryCode(), e.ErrorCode());
        return false;
    }
    QvaCore::SecureFileOrDirectory(file);
    return true;
}

bool PerformSchemaManagement(bool plain, bool encrypted)
{
    for (int id = DB_AGENT; id <= DB_NORVESSA; ++id) {
        bool isEncrypted = CSqliteDatabase::IsEncrypted(id);
        if ((isEncrypted && !encrypted) || (!isEncrypted && !plain))
            continue;
        SDatabaseSchema schema = GetDatabaseSchema(id);
        bool damaged = false, full = false;
        if (DoDatabase(id, schema.targetVersion, schema.scripts, &damaged, &full))
            continue;
        if (full) {
            // No room to bring it up to date: the agent starts all the same and runs as it does when
            // the disk fills later (the stores keep their events in memory, the manager and root are
            // answered), the manager is told, and the housekeeping makes up for it once there is room.
            QvaCore::LogWarning("6012|%s|0|1", CSqliteDatabase::GetDatabaseFilename(id).c_str());
            std::lock_guard<std::mutex> lock(s_DeferredCS);
            s_Deferred.insert(id);
            continue;
        }
        if (id != DB_INTEGRITY || !damaged)
            return false;
        const std::string file = CSqliteDatabase::GetDatabaseFilename(id);
        std::string aside;
        if (!SetAsideDatabase(file, aside) || !DoDatabase(id, schema.targetVersion, schema.scripts))
            return false;
        QvaCore::LogWarning("3010|The integrity database %s was damaged. It was set aside as %s and made anew; "
                            "a new baseline is being built.",
                            file.c_str(), aside.c_str());
        s_IntegrityBaselineDue = true;
    }
    return true;
}

void CatchUpDeferredSchemas()
{
    std::set<int> deferred;
    {
        std::lock_guard<std::mutex> lock(s_DeferredCS);
        deferred.swap(s_Deferred);
    }
    for (int id : deferred) {
        SDatabaseSchema schema = GetDatabaseSchema(id);
        bool full = false;
        if (DoDatabase(id, schema.targetVersion, schema.scripts, nullptr, &full)) {
            QvaCore::LogInfo("3010|The database %s is up to date again.", CSqliteDatabase::GetDatabaseFilename(id).c_str());
            continue;
        }
        // Still no room, or another failure that the next try may not have: tried again later.
        std::lock_guard<std::mutex> lock(s_DeferredCS);
        s_Deferred.insert(id);
    }
}

bool DeferredSchemas()
{
    std::lock_guard<std::mutex> lock(s_DeferredCS);
    return !s_Deferred.empty();
}

bool TakeIntegrityBaselineDue()
{
    return s_IntegrityBaselineDue.exchange(false);
}

std::optional<SDatabaseInfo> GetDbInfo(const QvaCore::CRunnable* thread, int id, int& errorCode,
                                       std::string& errorText)
{
    CSqliteDatabase db(thread, "Appl");
    if (!db.Open(id, JOURNALMODE_WAL, true))
        return std::nullopt;
    try {
        CSqliteStatement select = db.Prepare("SELECT guid, creationTime from DatabaseInfo LIMIT 1;");
        if (!select.Step())
            return std::nullopt;
        SDatabaseInfo info;
        info.guid = select.GetText(0);
        info.creationTime = select.GetInt64(1);
        info.schemaVersion = db.ExecuteScalar("PRAGMA user_version;");
        if (db.ExecuteScalar("SELECT COUNT(*) FROM SQLITE_MASTER WHERE NAME='sqlite_sequence' AND TYPE='table';") == 1) {
            try {
                info.tableSeqSum = db.ExecuteScalar("SELECT SUM(SEQ) FROM SQLITE_SEQUENCE;");
            } catch (const CSqliteException& e) {
                // SUM() fails when the sequences no longer fit in 64 bits; TOTAL() tells that case apart.
                if (e.PrimaryCode() != SQLITE_ERROR ||
                    db.ExecuteScalar("SELECT TOTAL(seq) >= 9223372036854775807.0 FROM sqlite_sequence;") != 1)
                    throw;
                info.tableSeqSum = INT64_MAX;
            }
        }
        return info;
    } catch (const CSqliteException& e) {
        errorCode = 550;
        errorText = e.what();
        QvaCore::LogError("!3010!GetDbInfo(%d) - %s", id, e.what());
        return std::nullopt;
    }
}

}  // namespace GFAgent

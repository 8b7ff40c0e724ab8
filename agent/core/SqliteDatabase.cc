#include "agent/core/SqliteDatabase.h"

#include <sqlcipher/sqlite3.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "qvacore/Log.h"
#include "agent/core/SqlHashAggregate.h"
#include "agent/core/SqliteError.h"
#include "qvacore/Runnable.h"
#include "qvacore/Time.h"

namespace GFAgent {

std::atomic<unsigned> CSqliteDatabase::s_DbMaxWaitMsec{120000};
std::atomic<unsigned> CSqliteDatabase::s_DbSleepMsec{3000};
std::function<int(int)> CSqliteDatabase::s_ConfigFailPoint;
int64_t CSqliteDatabase::s_HeapSoftLimit = static_cast<int64_t>(sysconf(_SC_NPROCESSORS_ONLN)) * 1024 * 1024;

namespace {

constexpr int kDatabaseCount = 5;

// Encrypted files get the 4 KiB pages their creation scripts ask for. SQLCipher fixes an encrypted
// file's page size with its key, before any script runs, so the size goes with the key. Files
// written with SQLCipher's own default of 1 KiB are still read as they are.
constexpr int kCipherPageSize = 4096;
constexpr int kSmallCipherPageSize = 1024;

struct DatabaseRegistry {
    std::mutex mutex;
    std::array<std::string, kDatabaseCount> paths;
    std::optional<std::string> key;
    const std::atomic<bool>* terminate = nullptr;
    std::set<std::string> smallPageFiles;  // encrypted files found with 1 KiB pages
};

DatabaseRegistry& Registry()
{
    static DatabaseRegistry registry;
    return registry;
}

// One mutex and condition per database id: a thread that finishes with a database wakes one waiter.
struct BusyWait {
    std::mutex mutex;
    std::condition_variable condition;
    int waiting = 0;  // threads in the busy handler's wait, under the mutex
};

std::array<BusyWait, kDatabaseCount>& BusyWaits()
{
    static std::array<BusyWait, kDatabaseCount> waits;
    return waits;
}

bool Terminating()
{
    auto& registry = Registry();
    std::lock_guard lock(registry.mutex);
    return registry.terminate && registry.terminate->load();
}

std::optional<std::string> DatabaseKey()
{
    auto& registry = Registry();
    std::lock_guard lock(registry.mutex);
    return registry.key;
}

int KnownCipherPageSize(const std::string& file)
{
    auto& registry = Registry();
    std::lock_guard lock(registry.mutex);
    return registry.smallPageFiles.count(file) ? kSmallCipherPageSize : kCipherPageSize;
}

void RememberCipherPageSize(const std::string& file, int pageSize)
{
    auto& registry = Registry();
    std::lock_guard lock(registry.mutex);
    if (pageSize == kSmallCipherPageSize)
        registry.smallPageFiles.insert(file);
    else
        registry.smallPageFiles.erase(file);
}

// Process-wide SQLite memory, alive between InitializeSQLite and ShutdownSQLite.
struct SqliteMemory {
    std::unique_ptr<uint64_t[]> pageCache;
    std::unique_ptr<uint64_t[]> scratch;
    bool initialized = false;
};

SqliteMemory& Memory()
{
    static SqliteMemory memory;
    return memory;
}

const char* JournalModeName(EJournalMode mode)
{
    switch (mode) {
    case JOURNALMODE_DELETE: return "DELETE";
    case JOURNALMODE_PERSIST: return "PERSIST";
    case JOURNALMODE_OFF: return "OFF";
    case JOURNALMODE_TRUNCATE: return "TRUNCATE";
    case JOURNALMODE_MEMORY: return "MEMORY";
    case JOURNALMODE_WAL: return "WAL";
    }
    return "DELETE";
}

bool EndsWith(const std::string& text, std::string_view suffix)
{
    return text.size() >= suffix.size() && text.compare(text.size() - suffix.size(), suffix.size(), suffix) == 0;
}

bool IsPlainSqliteFile(const std::string& path)
{
    static const char header[16] = {'S', 'Q', 'L', 'i', 't', 'e', ' ', 'f', 'o', 'r', 'm', 'a', 't', ' ', '3', '\0'};
    std::unique_ptr<FILE, int (*)(FILE*)> file(std::fopen(path.c_str(), "rb"), std::fclose);
    char buffer[16];
    return file && std::fread(buffer, 1, sizeof buffer, file.get()) == sizeof buffer &&
           std::memcmp(buffer, header, sizeof header) == 0;
}

}  // namespace

namespace {

// The text between two quote characters, with each quote character inside doubled.
std::string QuoteWith(std::string_view text, char quote)
{
    std::string quoted(1, quote);
    for (char c : text) {
        quoted += c;
        if (c == quote)
            quoted += quote;
    }
    return quoted + quote;
}

}  // namespace

std::string SqlQuoteString(std::string_view text)
{
    return QuoteWith(text, '\'');
}

std::string SqlQuoteIdentifier(std::string_view name)
{
    return QuoteWith(name, '"');
}

CSqliteDatabase::CSqliteDatabase(const QvaCore::CRunnable* thread, const char* traceArea)
    : m_Thread(thread), m_TraceArea(traceArea), m_WaitStart(QvaCore::SystemTickCount())
{
}

CSqliteDatabase::~CSqliteDatabase()
{
    Close();
}

bool CSqliteDatabase::IsEncrypted(int id)
{
    return id >= DB_LOGINSPECTION && id <= DB_NORVESSA;
}

bool CSqliteDatabase::NeedsHashFunction(int id)
{
    return id == DB_INTEGRITY;
}

int CSqliteDatabase::GetSynchronousMode(int id)
{
    switch (id) {
    case DB_AGENT: return 2;
    case DB_INTEGRITY: return 0;
    default: return 1;
    }
}

std::string CSqliteDatabase::GetDatabaseFilename(int id)
{
    if (id < 0 || id >= kDatabaseCount) {
        QvaCore::LogError("Invalid database ID %d supplied to CSqliteDatabase::GetDatabaseFilename()", id);
        return {};
    }
    auto& registry = Registry();
    std::lock_guard lock(registry.mutex);
    return registry.paths[static_cast<size_t>(id)];
}

void CSqliteDatabase::SetDatabaseFilename(int id, const std::string& path)
{
    if (id < 0 || id >= kDatabaseCount)
        return;
    auto& registry = Registry();
    std::lock_guard lock(registry.mutex);
    registry.paths[static_cast<size_t>(id)] = path;
}

void CSqliteDatabase::SetDatabaseKey(std::optional<std::string> key)
{
    auto& registry = Registry();
    std::lock_guard lock(registry.mutex);
    registry.key = std::move(key);
}

bool CSqliteDatabase::HasDatabaseKey()
{
    return DatabaseKey().has_value();
}

std::optional<std::string> CSqliteDatabase::GetDatabaseKey()
{
    return DatabaseKey();
}

void CSqliteDatabase::SetTerminateFlag(const std::atomic<bool>* flag)
{
    auto& registry = Registry();
    std::lock_guard lock(registry.mutex);
    registry.terminate = flag;
}

std::string CSqliteDatabase::ThreadName() const
{
    return m_Thread ? m_Thread->GetThreadName() : std::string("<Unknown>");
}

void CSqliteDatabase::OpenFile(const std::string& file, int flags, const std::string* key, int pageSize)
{
    Close();
    sqlite3* db = nullptr;
    int rc = sqlite3_open_v2(file.c_str(), &db, flags, nullptr);
    m_Db = db;  // even a failed open returns a handle that must be closed
    if (rc != SQLITE_OK)
        ThrowSqliteError(m_Db, rc);
    sqlite3_extended_result_codes(m_Db, 1);
    if (key) {
        rc = sqlite3_key(m_Db, key->data(), static_cast<int>(key->size()));
        if (rc != SQLITE_OK)
            ThrowSqliteError(m_Db, rc);
        const std::string pragma = "PRAGMA cipher_page_size = " + std::to_string(pageSize) + ";";
        rc = sqlite3_exec(m_Db, pragma.c_str(), nullptr, nullptr, nullptr);
        if (rc != SQLITE_OK)
            ThrowSqliteError(m_Db, rc);
    }
    sqlite3_busy_handler(m_Db, &CSqliteDatabase::BusyHandler, this);
}

bool CSqliteDatabase::Open(int id, EJournalMode mode, bool readOnly)
{
    Close();
    m_OpenFailure = SQLITE_MISUSE;
    if (id < 0 || id >= kDatabaseCount)
        return false;
    std::string file = GetDatabaseFilename(id);
    if (file.empty() || !EndsWith(file, ".db")) {
        QvaCore::LogError("Internal error - filename for DB number %d is invalid!", id);
        return false;
    }
    m_DatabaseId = id;
    // A read-only open never creates the file: SQLite defines no read-only-and-create mode.
    int flags = readOnly ? SQLITE_OPEN_READONLY : SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE;

    m_OpenFailure = 0;
    try {
        if (IsEncrypted(id)) {
            if (!OpenEncrypted(file, flags)) {
                if (!m_OpenFailure)
                    m_OpenFailure = SQLITE_CANTOPEN;
                return false;
            }
        } else {
            OpenFile(file, flags, nullptr, 0);
        }
        if (NeedsHashFunction(id))
            RegisterHashFunction();
        if (!readOnly) {
            SetSynchronousMode(GetSynchronousMode(id));
            SetJournalMode(mode);
        }
        return true;
    } catch (const CSqliteException& e) {
        QvaCore::LogError("!3010!CSqliteDatabase::Open('%s'): %s", file.c_str(), e.what());
        m_OpenFailure = e.PrimaryCode() ? e.PrimaryCode() : SQLITE_ERROR;
        Close();
        return false;
    }
}

bool CSqliteDatabase::OpenEncrypted(const std::string& file, int flags)
{
    std::optional<std::string> key = DatabaseKey();
    if (!key) {
        QvaCore::LogError("Attempt to open an encrypted database before the database key is available.");
        return false;
    }
    bool retried = false;
    const int knownPageSize = KnownCipherPageSize(file);
    int pageSize = knownPageSize;
    for (;;) {
        try {
            OpenFile(file, flags, &*key, pageSize);
            // The first statement that reads the file: a wrong key or page size shows here.
            SetSynchronousMode(GetSynchronousMode(m_DatabaseId));
            if (pageSize != knownPageSize)
                RememberCipherPageSize(file, pageSize);
            return true;
        } catch (const CSqliteException& e) {
            int code = e.PrimaryCode();
            if (code == SQLITE_NOTADB && pageSize == knownPageSize) {
                // The file may have been written with the other page size.
                Close();
                pageSize = knownPageSize == kCipherPageSize ? kSmallCipherPageSize : kCipherPageSize;
                continue;
            }
            if (code == SQLITE_NOTADB) {
                Close();
                try {
                    // A plain file left by an earlier version: encrypt it, then open it with the key.
                    EncryptPlainFile(file, *key);
                    OpenFile(file, flags, &*key, kCipherPageSize);
                    SetSynchronousMode(GetSynchronousMode(m_DatabaseId));
                    RememberCipherPageSize(file, kCipherPageSize);
                    return true;
                } catch (const CSqliteException& again) {
                    if (again.PrimaryCode() != SQLITE_NOTADB)
                        throw;
                    QvaCore::LogError("!3010!Unable to access encrypted database %s. The agent will have to be removed and "
                             "re-installed.",
                             file.c_str());
                    m_OpenFailure = SQLITE_NOTADB;
                    Close();
                    return false;
                }
            }
            if ((code == SQLITE_CORRUPT || code == SQLITE_FULL) && !retried) {
                Close();
                retried = true;
                continue;
            }
            throw;
        }
    }
}

void CSqliteDatabase::EncryptPlainFile(const std::string& file, const std::string& key)
{
    // SQLCipher's rekey leaves a plain file plain: export into a keyed copy and swap the files.
    const std::string copy = file + "-encrypting";
    DeleteDatabaseFiles(copy);
    {
        CSqliteDatabase plain(m_Thread, m_TraceArea);
        plain.m_DatabaseId = m_DatabaseId;
        plain.OpenFile(file, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr, 0);
        int64_t version = plain.ExecuteScalar("PRAGMA user_version;");  // NOTADB when not a plain file
        CSqliteStatement attach = plain.Prepare("ATTACH DATABASE ?1 AS encrypted KEY ?2;");
        attach.Bind(1, copy);
        attach.Bind(2, key);
        attach.ExecuteUpdate();
        plain.ExecuteUpdate("PRAGMA encrypted.cipher_page_size = " + std::to_string(kCipherPageSize) + ";");
        plain.ExecuteScalar("SELECT sqlcipher_export('encrypted');");
        plain.ExecuteUpdate("PRAGMA encrypted.user_version = " + std::to_string(version) + ";");
        plain.DetachDatabase("encrypted");
        plain.Close();
    }
    if (IsPlainSqliteFile(copy)) {
        DeleteDatabaseFiles(copy);
        throw CSqliteException(SQLITE_NOTADB, "SQLITE_NOTADB: encrypting " + file + " left it plain");
    }
    std::remove((file + "-wal").c_str());
    std::remove((file + "-shm").c_str());
    if (std::rename(copy.c_str(), file.c_str()) != 0) {
        DeleteDatabaseFiles(copy);
        throw CSqliteException(SQLITE_CANTOPEN, "SQLITE_CANTOPEN: cannot replace " + file);
    }
    QvaCore::LogTrace("Db", "Encrypted the plain database %s", file.c_str());
}

void CSqliteDatabase::RegisterHashFunction()
{
    int rc = CSqlHashAggregate::Register(m_Db);
    if (rc != SQLITE_OK)
        ThrowSqliteError(m_Db, rc);
}

void CSqliteDatabase::Close()
{
    if (!m_Db)
        return;
    sqlite3_close_v2(m_Db);
    m_Db = nullptr;
    WakeWaitingThread();
}

void CSqliteDatabase::Begin(const char* kind)
{
    ExecuteUpdate(std::string("BEGIN ") + kind + " TRANSACTION;");
}

void CSqliteDatabase::Commit()
{
    ExecuteUpdate("COMMIT TRANSACTION;");
    WakeWaitingThread();
}

void CSqliteDatabase::Rollback()
{
    ExecuteUpdate("ROLLBACK TRANSACTION;");
    WakeWaitingThread();
}

void CSqliteDatabase::Vacuum()
{
    ExecuteUpdate("vacuum;");
    WakeWaitingThread();
}

int CSqliteDatabase::ExecuteUpdate(std::string_view sql)
{
    if (!m_Db)
        throw CSqliteException(SQLITE_MISUSE, "SQLITE_MISUSE: database not open");
    int changes = 0;
    const char* tail = sql.data();
    const char* end = sql.data() + sql.size();
    while (tail < end) {
        sqlite3_stmt* raw = nullptr;
        const char* next = nullptr;
        int rc = sqlite3_prepare_v2(m_Db, tail, static_cast<int>(end - tail), &raw, &next);
        if (rc != SQLITE_OK)
            ThrowSqliteError(m_Db, rc);
        tail = next;
        if (!raw)  // white space or a comment
            continue;
        std::unique_ptr<sqlite3_stmt, int (*)(sqlite3_stmt*)> stmt(raw, sqlite3_finalize);
        while ((rc = sqlite3_step(stmt.get())) == SQLITE_ROW) {
        }
        if (rc != SQLITE_DONE) {
            rc = sqlite3_reset(stmt.get());
            ThrowSqliteError(m_Db, rc);
        }
        changes = sqlite3_changes(m_Db);
    }
    return changes;
}

int64_t CSqliteDatabase::ExecuteScalar(std::string_view sql)
{
    CSqliteStatement statement = Prepare(sql);
    return statement.Step() ? statement.GetInt64(0) : 0;
}

CSqliteStatement CSqliteDatabase::Prepare(std::string_view sql)
{
    return CSqliteStatement(m_Db, sql);
}

int64_t CSqliteDatabase::GetLastRowId() const
{
    return m_Db ? sqlite3_last_insert_rowid(m_Db) : 0;
}

bool CSqliteDatabase::TableExists(std::string_view table)
{
    CSqliteStatement statement = Prepare("SELECT COUNT(*) FROM sqlite_master WHERE type='table' AND name=?1;");
    statement.Bind(1, table);
    return statement.Step() && statement.GetInt64(0) > 0;
}

void CSqliteDatabase::AttachDatabase(const std::string& file, const std::string& alias, bool plain)
{
    std::string sql = "ATTACH " + SqlQuoteString(file) + " AS " + SqlQuoteIdentifier(alias);
    if (plain)
        sql += " KEY ''";
    ExecuteUpdate(sql + ";");
}

void CSqliteDatabase::DetachDatabase(const std::string& alias)
{
    ExecuteUpdate("DETACH " + SqlQuoteIdentifier(alias) + ";");
}

void CSqliteDatabase::CloneTableSchema(const std::string& fromDb, const std::string& toDb, const std::string& table,
                                       bool copySequence)
{
    const std::string prefix = toDb.empty() ? std::string() : SqlQuoteIdentifier(toDb) + ".";
    Begin();
    try {
        CSqliteStatement select =
            Prepare("SELECT name, sql FROM " + SqlQuoteIdentifier(fromDb) + ".sqlite_master WHERE tbl_name=?2 AND type=?1;");
        select.Bind(2, table);
        bool tableCreated = false;
        for (const char* type : {"table", "index", "trigger"}) {
            select.Reset();
            select.Bind(1, type);
            std::vector<std::string> statements;
            while (select.Step()) {
                if (select.IsNull(1))
                    continue;  // automatic indexes have no SQL
                std::string name = select.GetText(0);
                std::string sql = select.GetText(1);
                size_t at = sql.find(name);
                if (at == std::string::npos)
                    continue;
                // A quoted name keeps its quotes: the schema goes before the opening one.
                if (at > 0 && (sql[at - 1] == '[' || sql[at - 1] == '"' || sql[at - 1] == '`'))
                    --at;
                sql.insert(at, prefix);
                statements.push_back(std::move(sql));
            }
            for (const auto& sql : statements)
                ExecuteUpdate(sql);
            if (std::strcmp(type, "table") == 0 && !statements.empty())
                tableCreated = true;
        }
        if (tableCreated && copySequence) {
            CSqliteStatement copy = Prepare("INSERT OR REPLACE INTO " + SqlQuoteIdentifier(toDb) +
                                            ".sqlite_sequence SELECT * FROM " + SqlQuoteIdentifier(fromDb) +
                                            ".sqlite_sequence WHERE name=?1;");
            copy.Bind(1, table);
            copy.ExecuteUpdate();
        }
        Commit();
    } catch (...) {
        if (m_Db && !sqlite3_get_autocommit(m_Db))
            sqlite3_exec(m_Db, "ROLLBACK;", nullptr, nullptr, nullptr);
        throw;
    }
}

int64_t CSqliteDatabase::GetFreePageCount()
{
    return ExecuteScalar("pragma freelist_count;");
}

void CSqliteDatabase::SetSynchronousMode(int mode)
{
    ExecuteUpdate("pragma synchronous=" + std::to_string(mode) + ";");
}

void CSqliteDatabase::SetJournalMode(EJournalMode mode)
{
    ExecuteUpdate(std::string("PRAGMA journal_mode=") + JournalModeName(mode) + ";");
}

void CSqliteDatabase::WakeWaitingThread()
{
    if (m_DatabaseId < 0 || m_DatabaseId >= kDatabaseCount)
        return;
    auto& wait = BusyWaits()[static_cast<size_t>(m_DatabaseId)];
    {
        std::lock_guard lock(wait.mutex);
        if (wait.waiting == 0)
            return;  // nobody to hand the database to: no pause on every commit of a lone writer
    }
    wait.condition.notify_one();
    // Give the woken thread the chance to take the database first.
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

int CSqliteDatabase::BusyHandler(void* context, int retries)
{
    if (context)
        return static_cast<CSqliteDatabase*>(context)->BusyHandler(retries);
    unsigned sleepMsec = s_DbSleepMsec;
    if (static_cast<uint64_t>(retries) * sleepMsec > s_DbMaxWaitMsec)
        return 0;
    std::this_thread::sleep_for(std::chrono::milliseconds(sleepMsec));
    return 1;
}

int CSqliteDatabase::BusyHandler(int retries)
{
    uint32_t now = QvaCore::SystemTickCount();
    if (retries == 0) {
        m_WaitStart = now;
    } else if (now - m_WaitStart > s_DbMaxWaitMsec) {
        if (m_Thread)
            QvaCore::LogError("Thread %s timed out waiting on a locked database.", ThreadName().c_str());
        return 0;
    }
    unsigned sleepMsec = s_DbSleepMsec;
    if (m_DatabaseId >= 0 && m_DatabaseId < kDatabaseCount) {
        auto& wait = BusyWaits()[static_cast<size_t>(m_DatabaseId)];
        std::unique_lock lock(wait.mutex);
        ++wait.waiting;
        bool timedOut = wait.condition.wait_for(lock, std::chrono::milliseconds(sleepMsec)) == std::cv_status::timeout;
        --wait.waiting;
        lock.unlock();
        if (timedOut && retries != 0 && m_TraceArea)
            QvaCore::LogTrace(m_TraceArea, "Waiting %u msec (%d retries) on a locked DB - timeout or other error for thread %s",
                  QvaCore::SystemTickCount() - m_WaitStart, retries, ThreadName().c_str());
    } else {
        std::this_thread::sleep_for(std::chrono::milliseconds(sleepMsec));
    }
    return Terminating() ? 0 : 1;
}

void CSqliteDatabase::Status(int op, int* current, int* high, bool reset)
{
    int rc = sqlite3_status(op, current, high, reset ? 1 : 0);
    if (rc != SQLITE_OK)
        throw CSqliteException(rc, "sqlite3_status() failed");
}

void CSqliteDatabase::StatusConnection(int op, int* current, int* high, bool reset)
{
    int rc = m_Db ? sqlite3_db_status(m_Db, op, current, high, reset ? 1 : 0) : SQLITE_MISUSE;
    if (rc != SQLITE_OK)
        throw CSqliteException(rc, "sqlite3_db_status() failed");
}

void CSqliteDatabase::DumpMemoryStats(const char* traceArea, bool reset)
{
    const char* area = traceArea ? traceArea : m_TraceArea;
    if (!area || !QvaCore::IsAllowedTraceMask(area))
        return;
    int current = 0;
    int high = 0;
    QvaCore::LogTrace(area, "SQLite memory usage stats for %s:", ThreadName().c_str());
    if (m_Db) {
        StatusConnection(SQLITE_DBSTATUS_LOOKASIDE_USED, &current, &high, reset);
        QvaCore::LogTrace(area, " Lookaside cache slots (%d bytes each) for DB %d - current: %d, high %d", 128, m_DatabaseId,
              current, high);
    }
    Status(SQLITE_STATUS_MEMORY_USED, &current, &high, reset);
    QvaCore::LogTrace(area, " Malloc'd bytes - current: %d, high %d", current, high);
    // The page cache and the scratch buffer report the same three counters.
    auto traceBuffer = [&](const char* title, int used, int overflow, int size) {
        QvaCore::LogTrace(area, "%s", title);
        Status(used, &current, &high, reset);
        QvaCore::LogTrace(area, "  Used  current: %d, high %d", current, high);
        Status(overflow, &current, &high, reset);
        QvaCore::LogTrace(area, "  Oflow current: %d, high %d", current, high);
        Status(size, &current, &high, reset);
        QvaCore::LogTrace(area, "  Max request  : %d bytes", high);
    };
    traceBuffer(" Pagecache:", SQLITE_STATUS_PAGECACHE_USED, SQLITE_STATUS_PAGECACHE_OVERFLOW,
                SQLITE_STATUS_PAGECACHE_SIZE);
    traceBuffer(" Scratch buffer:", SQLITE_STATUS_SCRATCH_USED, SQLITE_STATUS_SCRATCH_OVERFLOW,
                SQLITE_STATUS_SCRATCH_SIZE);
}

void CSqliteDatabase::InitializeSQLite()
{
    auto& memory = Memory();
    if (memory.initialized)
        return;
    constexpr int kPageSize = 4096;
    constexpr int kPages = 1024;
    // A slot holds a page and SQLite's header for it. A slot of the bare page size is too small for
    // any page: every page then came from the heap (page caches grew there as the databases grew)
    // while the buffer lay unused.
    int header = 0;
    if (sqlite3_config(SQLITE_CONFIG_PCACHE_HDRSZ, &header) != SQLITE_OK || header <= 0)
        header = 512;
    const int slot = (kPageSize + header + 7) / 8 * 8;
    memory.pageCache = std::make_unique<uint64_t[]>(size_t(slot) * kPages / sizeof(uint64_t));
    int rc = s_ConfigFailPoint ? s_ConfigFailPoint(SQLITE_CONFIG_PAGECACHE) : SQLITE_OK;
    if (rc == SQLITE_OK)
        rc = sqlite3_config(SQLITE_CONFIG_PAGECACHE, memory.pageCache.get(), slot, kPages);
    if (rc != SQLITE_OK) {
        memory.pageCache.reset();
        throw CSqliteException(rc, "sqlite3_config(SQLITE_CONFIG_PAGECACHE) failed");
    }

    // Scratch memory is a tuning aid that newer SQLite releases dropped: one it refuses is skipped.
    constexpr int kScratchSize = 24576;
    constexpr int kScratchBuffers = 3;
    memory.scratch = std::make_unique<uint64_t[]>(kScratchSize * kScratchBuffers / sizeof(uint64_t));
    rc = s_ConfigFailPoint ? s_ConfigFailPoint(SQLITE_CONFIG_SCRATCH) : SQLITE_OK;
    if (rc == SQLITE_OK)
        rc = sqlite3_config(SQLITE_CONFIG_SCRATCH, memory.scratch.get(), kScratchSize, kScratchBuffers);
    if (rc != SQLITE_OK) {
        QvaCore::LogTrace("Db", "sqlite3_config(SQLITE_CONFIG_SCRATCH) refused (%d); going on without scratch memory", rc);
        memory.scratch.reset();
    }

    rc = sqlite3_config(SQLITE_CONFIG_LOOKASIDE, 128, 256);
    if (rc != SQLITE_OK)
        throw CSqliteException(rc, "sqlite3_config(SQLITE_CONFIG_LOOKASIDE) failed");
    rc = sqlite3_initialize();
    if (rc != SQLITE_OK)
        throw CSqliteException(rc, "sqlite3_initialize() failed");
    sqlite3_soft_heap_limit64(s_HeapSoftLimit);
    memory.initialized = true;
}

void CSqliteDatabase::ShutdownSQLite()
{
    auto& memory = Memory();
    if (!memory.initialized)
        return;
    sqlite3_shutdown();
    // The configuration outlives the shutdown: SQLite must not find the freed buffers when it
    // initialises again on its next use.
    sqlite3_config(SQLITE_CONFIG_PAGECACHE, nullptr, 0, 0);
    sqlite3_config(SQLITE_CONFIG_SCRATCH, nullptr, 0, 0);
    memory.pageCache.reset();
    memory.scratch.reset();
    memory.initialized = false;
}

bool CSqliteDatabase::DeleteDatabaseFiles(const std::string& path)
{
    RememberCipherPageSize(path, kCipherPageSize);
    std::remove((path + "-wal").c_str());
    std::remove((path + "-shm").c_str());
    std::remove((path + "-journal").c_str());
    return std::remove(path.c_str()) == 0 || errno == ENOENT;
}

bool CSqliteDatabase::CFileReader::Open(const std::string& path)
{
    Close();
    sqlite3_vfs* vfs = sqlite3_vfs_find(nullptr);
    if (!vfs)
        return false;
    m_Storage.assign((size_t(vfs->szOsFile) + sizeof(uint64_t) - 1) / sizeof(uint64_t) + 1, 0);
    auto* file = reinterpret_cast<sqlite3_file*>(m_Storage.data());
    int flags = SQLITE_OPEN_READONLY | SQLITE_OPEN_MAIN_DB;
    if (vfs->xOpen(vfs, path.c_str(), file, flags, &flags) != SQLITE_OK) {
        if (file->pMethods)
            file->pMethods->xClose(file);
        return false;
    }
    m_Open = true;
    sqlite3_int64 size = 0;
    if (file->pMethods->xFileSize(file, &size) != SQLITE_OK || size < 0) {
        Close();
        return false;
    }
    m_Size = size;
    m_At = 0;
    return true;
}

int64_t CSqliteDatabase::CFileReader::Read(void* buf, size_t n)
{
    if (!m_Open)
        return -1;
    auto* file = reinterpret_cast<sqlite3_file*>(m_Storage.data());
    const int64_t want = std::min<int64_t>({int64_t(n), m_Size - m_At, int64_t(1) << 30});
    if (want <= 0)
        return 0;
    int rc = file->pMethods->xRead(file, buf, int(want), m_At);
    if (rc == SQLITE_IOERR_SHORT_READ) {
        // The file shrank while read: what it still holds, and then its end.
        sqlite3_int64 now = 0;
        if (file->pMethods->xFileSize(file, &now) != SQLITE_OK || now < m_At)
            now = m_At;
        const int64_t got = std::min<int64_t>(now - m_At, want);
        m_At += got;
        m_Size = m_At;
        return got;
    }
    if (rc != SQLITE_OK)
        return -1;
    m_At += want;
    return want;
}

void CSqliteDatabase::CFileReader::Close()
{
    if (m_Open) {
        auto* file = reinterpret_cast<sqlite3_file*>(m_Storage.data());
        file->pMethods->xClose(file);
    }
    m_Open = false;
}

bool CSqliteDatabase::ReadDatabaseFile(const std::string& path, std::string& out)
{
    out.clear();
    CFileReader file;
    if (!file.Open(path))
        return false;
    // The whole file in one allocation: grown chunk by chunk, the buffer was moved at every growth.
    out.resize(size_t(file.Size()));
    size_t have = 0;
    while (have < out.size()) {
        const int64_t n = file.Read(out.data() + have, std::min<size_t>(out.size() - have, size_t(1) << 20));
        if (n < 0) {
            out.clear();
            return false;
        }
        if (n == 0)
            break;
        have += size_t(n);
    }
    out.resize(have);
    return true;
}

bool CSqliteDatabase::MoveDatabaseFiles(const std::string& path, const std::string& to)
{
    if (std::rename(path.c_str(), to.c_str()) != 0)
        return false;
    RememberCipherPageSize(path, kCipherPageSize);
    for (const char* companion : {"-wal", "-shm", "-journal"})
        if (std::rename((path + companion).c_str(), (to + companion).c_str()) != 0)
            std::remove((path + companion).c_str());
    return true;
}

}  // namespace GFAgent

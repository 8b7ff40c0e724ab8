#pragma once
// A connection to one of the agent's five databases, opened by id. Supplies the database key for the
// encrypted ones, makes threads wait for each other on a locked database instead of failing, and sets
// each database's synchronous and journal mode. Errors throw CSqliteException.

#include <atomic>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agent/core/SqliteException.h"
#include "agent/core/SqliteStatement.h"

struct sqlite3;

namespace QvaCore {
class CRunnable;
}

namespace GFAgent {

enum _Database { DB_AGENT = 0, DB_LOGINSPECTION = 1, DB_INTEGRITY = 2, DB_ANTIMALWARE = 3, DB_NORVESSA = 4, DB_NONE = 5 };

// Journal modes in the order the callers number them (5 = write-ahead log).
enum EJournalMode {
    JOURNALMODE_DELETE = 0,
    JOURNALMODE_PERSIST = 1,
    JOURNALMODE_OFF = 2,
    JOURNALMODE_TRUNCATE = 3,
    JOURNALMODE_MEMORY = 4,
    JOURNALMODE_WAL = 5,
};

class CSqliteDatabase {
public:
    CSqliteDatabase(const QvaCore::CRunnable* thread = nullptr, const char* traceArea = nullptr);
    ~CSqliteDatabase();
    CSqliteDatabase(const CSqliteDatabase&) = delete;
    CSqliteDatabase& operator=(const CSqliteDatabase&) = delete;

    // Per-database properties; ids outside 0-4 are plain, without hash, synchronous 1.
    static bool IsEncrypted(int id);
    static bool NeedsHashFunction(int id);
    static int GetSynchronousMode(int id);

    // The file of a database id, as the application set it; empty (and an error logged) for a bad id.
    static std::string GetDatabaseFilename(int id);
    static void SetDatabaseFilename(int id, const std::string& path);
    // The key of the encrypted databases; none until the application has one.
    static void SetDatabaseKey(std::optional<std::string> key);
    static bool HasDatabaseKey();
    static std::optional<std::string> GetDatabaseKey();
    // The application's terminate flag: a busy wait gives up once it is set.
    static void SetTerminateFlag(const std::atomic<bool>* flag);

    bool Open(int id, EJournalMode mode, bool readOnly);
    // SQLite's primary result code of the last failed Open (SQLITE_NOTADB when the file cannot be read
    // with the key), 0 after a good one.
    int GetOpenFailure() const { return m_OpenFailure; }
    bool IsOpen() const { return m_Db != nullptr; }
    int GetDatabaseId() const { return m_DatabaseId; }
    void Close();

    void Begin(const char* kind = "");  // kind: "", "IMMEDIATE" or "EXCLUSIVE"
    void Commit();
    void Rollback();
    void Vacuum();

    int ExecuteUpdate(std::string_view sql);  // runs every statement of sql; rows changed by the last
    int64_t ExecuteScalar(std::string_view sql);
    CSqliteStatement Prepare(std::string_view sql);
    int64_t GetLastRowId() const;
    bool TableExists(std::string_view table);

    void AttachDatabase(const std::string& file, const std::string& alias, bool plain);
    void DetachDatabase(const std::string& alias);
    void CloneTableSchema(const std::string& fromDb, const std::string& toDb, const std::string& table,
                          bool copySequence);
    int64_t GetFreePageCount();
    void SetSynchronousMode(int mode);
    void SetJournalMode(EJournalMode mode);

    // Wakes one thread waiting on this database's lock.
    void WakeWaitingThread();
    static void Status(int op, int* current, int* high, bool reset);
    void StatusConnection(int op, int* current, int* high, bool reset);
    void DumpMemoryStats(const char* traceArea, bool reset);

    // Process-wide memory set-up before the first open, and its release at exit.
    static void InitializeSQLite();
    static void ShutdownSQLite();

    // Deletes a database file with its -wal and -shm companions; false when the file stays.
    static bool DeleteDatabaseFiles(const std::string& path);
    // Moves a database file and its -wal and -shm companions to another name (the companions after
    // it: "<to>-wal"); false when the file itself could not be moved.
    static bool MoveDatabaseFiles(const std::string& path, const std::string& to);
    // The bytes of a database file, read through SQLite's own file layer, which keeps the file open
    // while a connection of this process holds a lock on it: a plain close() would release every
    // lock the process holds on the file, and another process could then take the database for
    // unused and remove the write-ahead log our connections still write to. False when the file
    // cannot be opened or read.
    static bool ReadDatabaseFile(const std::string& path, std::string& out);
    // The same file read piece by piece, for a reader that streams it (the diagnostic package
    // deflates it as it reads, never holding the whole file): open through SQLite's file layer, read
    // from the start to the size the file had at the open.
    class CFileReader {
    public:
        CFileReader() = default;
        CFileReader(const CFileReader&) = delete;
        CFileReader& operator=(const CFileReader&) = delete;
        ~CFileReader() { Close(); }
        // False when the file cannot be opened or its size read.
        bool Open(const std::string& path);
        // Up to `n` bytes from where the last read ended: 0 at the end (also where the file shrank
        // while read), -1 on a read error.
        int64_t Read(void* buf, size_t n);
        void Close();
        int64_t Size() const { return m_Size; }

    private:
        std::vector<uint64_t> m_Storage;  // the layer's file object
        bool m_Open = false;
        int64_t m_Size = 0, m_At = 0;
    };

    // Overall wait on a locked database and the length of one wait (milliseconds).
    static std::atomic<unsigned> s_DbMaxWaitMsec;
    static std::atomic<unsigned> s_DbSleepMsec;
    static int64_t s_HeapSoftLimit;
    // Fail-point for tests: a non-zero answer for a sqlite3_config option is taken as SQLite's refusal.
    static std::function<int(int option)> s_ConfigFailPoint;

    sqlite3* Handle() const { return m_Db; }
    std::string ThreadName() const;

private:
    static int BusyHandler(void* context, int retries);
    int BusyHandler(int retries);
    bool OpenEncrypted(const std::string& file, int flags);
    // pageSize: the page size of an encrypted file (with a key)
    void OpenFile(const std::string& file, int flags, const std::string* key, int pageSize);
    void EncryptPlainFile(const std::string& file, const std::string& key);
    void RegisterHashFunction();

    sqlite3* m_Db = nullptr;
    const QvaCore::CRunnable* m_Thread;
    const char* m_TraceArea;
    uint32_t m_WaitStart;
    int m_DatabaseId = DB_NONE;
    int m_OpenFailure = 0;
};

// Quoting for SQL built from names and paths: 'it''s' and "a""b".
std::string SqlQuoteString(std::string_view text);
std::string SqlQuoteIdentifier(std::string_view name);

}  // namespace GFAgent

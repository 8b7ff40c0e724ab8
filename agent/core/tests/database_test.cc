// The database layer and schema management, checked with the sqlite3 and sqlcipher command lines.

#include <gtest/gtest.h>
#include <sqlcipher/sqlite3.h>
#include <sys/stat.h>

#include <algorithm>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include "agent/app/AgentApp.h"
#include "agent/core/DatabaseSchema.h"
#include "agent/core/SqliteDatabase.h"
#include "agent/core/tests/TestSupport.h"
#include "qvacore/Runnable.h"

using namespace GFAgent;
using agenttest::LogCapture;
using agenttest::Quote;
using agenttest::Shell;

namespace {

const char* const kKey = "k3y-for-tests-only";
const char* const kFiles[] = {"qv_agent.db", "lca.db", "si.db", "am.db", "nvs.db"};

class SqliteEnvironment : public ::testing::Environment {
public:
    void SetUp() override { CSqliteDatabase::InitializeSQLite(); }
    void TearDown() override { CSqliteDatabase::ShutdownSQLite(); }
};
const auto* const g_Environment = ::testing::AddGlobalTestEnvironment(new SqliteEnvironment);

class DatabaseTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        for (int id = 0; id < 5; ++id)
            CSqliteDatabase::SetDatabaseFilename(id, File(id));
        CSqliteDatabase::SetDatabaseKey(std::string(kKey));
        CSqliteDatabase::s_DbMaxWaitMsec = 120000;
        CSqliteDatabase::s_DbSleepMsec = 3000;
    }
    void TearDown() override { CSqliteDatabase::SetDatabaseKey(std::nullopt); }

    std::string File(int id) const { return m_Dir / kFiles[id]; }

    // Plain file through the sqlite3 tool.
    std::string Sqlite3(int id, const std::string& sql)
    {
        auto result = Shell("sqlite3 -batch " + Quote(File(id)) + " " + Quote(sql));
        EXPECT_EQ(result.status, 0) << result.output;
        return result.output;
    }
    // Encrypted file through the sqlcipher tool, with the key (at the agent's page size or, with 0,
    // at the tool's own default) or without it.
    agenttest::CommandResult Sqlcipher(int id, const std::string& sql, const char* key, int pageSize = 4096)
    {
        if (key)
            return Shell(agenttest::SqlcipherCommand(File(id), key, sql, pageSize));
        return Shell("printf '%s\\n' " + Quote(sql) + " | sqlcipher -batch -bail " + Quote(File(id)));
    }
    void MakeFixture(int id, const std::string& name)
    {
        auto result = Shell("sqlite3 -batch " + Quote(File(id)) + " < " + Quote(std::string(QV_AGENT_FIXTURES) + "/" + name));
        ASSERT_EQ(result.status, 0) << result.output;
    }
    bool Prepare(int id)
    {
        SDatabaseSchema schema = GetDatabaseSchema(id);
        return DoDatabase(id, schema.targetVersion, schema.scripts);
    }

    agenttest::TempDir m_Dir;
};

// Names of one kind of schema object, and the columns of each table, as a comparable description.
std::map<std::string, std::set<std::string>> DescribeSchema(CSqliteDatabase& db)
{
    std::map<std::string, std::set<std::string>> schema;
    CSqliteStatement objects = db.Prepare("SELECT type, name FROM sqlite_master WHERE name NOT LIKE 'sqlite_%';");
    std::vector<std::string> tables;
    while (objects.Step()) {
        schema[objects.GetText(0)].insert(objects.GetText(1));
        if (objects.GetText(0) == "table")
            tables.push_back(objects.GetText(1));
    }
    for (const auto& table : tables) {
        CSqliteStatement columns = db.Prepare("PRAGMA table_info(" + SqlQuoteIdentifier(table) + ");");
        while (columns.Step())
            schema["column " + table].insert(columns.GetText(1));
    }
    return schema;
}

std::vector<std::string> ColumnOrder(CSqliteDatabase& db, const std::string& table)
{
    std::vector<std::string> names;
    CSqliteStatement columns = db.Prepare("PRAGMA table_info(" + SqlQuoteIdentifier(table) + ");");
    while (columns.Step())
        names.push_back(columns.GetText(1));
    return names;
}

}  // namespace

TEST_F(DatabaseTest, NewDatabasesHaveTheirSchemaAndEncryption)
{
    LogCapture log;
    ASSERT_TRUE(PerformSchemaManagement(true, true));

    // The plain agent database, read by the sqlite3 tool.
    EXPECT_EQ(Sqlite3(0, "PRAGMA user_version;"), "3\n");
    EXPECT_EQ(Sqlite3(0, "SELECT name FROM sqlite_master WHERE type IN ('table','index') ORDER BY name;"),
              "AgentEvents\nDatabaseInfo\nSettings\nSettings_Name\nidx_AgentEvents_jTime\n");
    EXPECT_EQ(Sqlite3(0, "SELECT COUNT(*), length(guid), creationTime > 0, length(agentPlatform) > 0 FROM DatabaseInfo;"),
              "1|36|1|1\n");
    EXPECT_TRUE(log.Contains("Updating database " + File(0) + " from schema version 0 to version 3"));

    struct Expected {
        int id;
        const char* version;
        const char* table;
    };
    for (const Expected& e : {Expected{1, "2", "LogInspectionEvents"}, Expected{2, "24", "IntegrityRules"},
                              Expected{3, "3", "AntiMalwareSpywareEventItems"}, Expected{4, "3", "NorvessaEvents"}}) {
        SCOPED_TRACE(kFiles[e.id]);
        auto keyed = Sqlcipher(e.id, "PRAGMA user_version;\nSELECT COUNT(*) FROM DatabaseInfo;\nSELECT COUNT(*) FROM " +
                                         std::string(e.table) + ";",
                               kKey);
        EXPECT_EQ(keyed.status, 0) << keyed.output;
        EXPECT_EQ(keyed.output, std::string(e.version) + "\n1\n0\n");
        auto plain = Sqlcipher(e.id, "SELECT COUNT(*) FROM sqlite_master;", nullptr);
        EXPECT_NE(plain.status, 0);
        EXPECT_NE(plain.output.find("not a database"), std::string::npos) << plain.output;
        auto wrongKey = Sqlcipher(e.id, "SELECT COUNT(*) FROM sqlite_master;", "another key");
        EXPECT_NE(wrongKey.status, 0);
        // Pages of 4 KiB, as the creation script asks: the tool's default of 1 KiB cannot read them.
        auto smallPages = Sqlcipher(e.id, "SELECT COUNT(*) FROM sqlite_master;", kKey, 0);
        EXPECT_NE(smallPages.status, 0);
        EXPECT_EQ(std::filesystem::file_size(File(e.id)) % 4096, 0u);
    }

    // Files are the agent's own.
    for (int id = 0; id < 5; ++id) {
        struct stat st;
        ASSERT_EQ(stat(File(id).c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, 0600u) << kFiles[id];
    }

    // A second start adds no second identity row.
    ASSERT_TRUE(PerformSchemaManagement(true, true));
    EXPECT_EQ(Sqlite3(0, "SELECT COUNT(*) FROM DatabaseInfo;"), "1\n");
    EXPECT_EQ(Sqlcipher(2, "SELECT COUNT(*) FROM DatabaseInfo;", kKey).output, "1\n");
}

TEST_F(DatabaseTest, AgentDatabaseVersion1IsUpgradedStepByStep)
{
    MakeFixture(0, "agent_v1.sql");
    LogCapture log;
    ASSERT_TRUE(Prepare(0));
    EXPECT_EQ(Sqlite3(0, "PRAGMA user_version;"), "3\n");
    EXPECT_EQ(Sqlite3(0, "SELECT code, data FROM AgentEvents ORDER BY jTime;"), "5005|first\n4010|second|x\n");
    EXPECT_EQ(Sqlite3(0, "SELECT COUNT(*) FROM DatabaseInfo;"), "1\n");
    EXPECT_EQ(Sqlite3(0, "INSERT INTO Settings (name, value) VALUES ('a', '1'); SELECT COUNT(*) FROM Settings;"), "1\n");
    auto lines = log.Lines();
    auto updates = std::count_if(lines.begin(), lines.end(),
                                 [](const std::string& line) { return line.find("Updating database") != std::string::npos; });
    EXPECT_EQ(updates, 2);
    EXPECT_TRUE(log.Contains("from schema version 1 to version 2"));
    EXPECT_TRUE(log.Contains("from schema version 2 to version 3"));
}

TEST_F(DatabaseTest, UnknownVersionsAreRecreated)
{
    // A negative version must not pick a script before the first one.
    Sqlite3(0, "CREATE TABLE Odd (x); PRAGMA user_version = -1;");
    ASSERT_TRUE(Prepare(0));
    EXPECT_EQ(Sqlite3(0, "PRAGMA user_version; SELECT COUNT(*) FROM sqlite_master WHERE name = 'Odd';"), "3\n0\n");
}

TEST_F(DatabaseTest, NewerVersionIsRecreatedWithItsCompanionFiles)
{
    Sqlite3(0, "CREATE TABLE FromTheFuture (x); PRAGMA user_version = 4;");
    // Stale companions of the old file must not be read back into the new one.
    std::ofstream(File(0) + "-wal") << "stale";
    std::ofstream(File(0) + "-shm") << "stale";
    ASSERT_TRUE(Prepare(0));
    EXPECT_EQ(Sqlite3(0, "PRAGMA user_version;"), "3\n");
    EXPECT_EQ(Sqlite3(0, "SELECT COUNT(*) FROM sqlite_master WHERE name = 'FromTheFuture';"), "0\n");

    const std::string other = m_Dir / "other.db";
    for (const char* suffix : {"", "-wal", "-shm", "-journal"})
        std::ofstream(other + suffix) << "x";
    EXPECT_TRUE(CSqliteDatabase::DeleteDatabaseFiles(other));
    for (const char* suffix : {"", "-wal", "-shm", "-journal"})
        EXPECT_FALSE(std::filesystem::exists(other + suffix)) << suffix;
    EXPECT_EQ(Sqlite3(0, "SELECT COUNT(*) FROM DatabaseInfo;"), "1\n");
}

TEST_F(DatabaseTest, PlainOlderFilesAreEncryptedAndUpgraded)
{
    struct Case {
        int id;
        const char* fixture;
        const char* check;
        const char* expected;
    };
    const Case cases[] = {
        {1, "lca_v1.sql", "SELECT log, description IS NULL FROM LogInspectionEvents;", "2\nkept|1\n"},
        {3, "am_v1.sql", "SELECT malwareName, amConfigId IS NULL FROM AntiMalwareEvents;", "3\nkept|1\n"},
        {4, "nvs_v1.sql", "SELECT url, detectOnly, category, ip FROM NorvessaEvents;", "3\nkept|0|0|0\n"},
        {2, "si_v1.sql", "SELECT name FROM IntegrityRules;", "24\nkept rule\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.fixture);
        MakeFixture(c.id, c.fixture);
        ASSERT_TRUE(Prepare(c.id));
        auto keyed = Sqlcipher(c.id, std::string("PRAGMA user_version;\n") + c.check, kKey);
        EXPECT_EQ(keyed.output, c.expected);
        EXPECT_NE(Shell("sqlite3 -batch " + Quote(File(c.id)) + " 'SELECT 1 FROM sqlite_master;'").status, 0)
            << "the file is still plain";
    }
}

TEST_F(DatabaseTest, UpgradedIntegrityDatabaseMatchesANewOne)
{
    MakeFixture(2, "si_v1.sql");
    ASSERT_TRUE(Prepare(2));
    CSqliteDatabase upgraded;
    ASSERT_TRUE(upgraded.Open(DB_INTEGRITY, JOURNALMODE_WAL, false));
    auto upgradedSchema = DescribeSchema(upgraded);
    // Columns added by upgrades stand at the end of their table.
    EXPECT_EQ(ColumnOrder(upgraded, "PortSets"),
              (std::vector<std::string>{"entitySetId", "integrityRuleId", "onChange", "monitorGroup", "monitorPath",
                                        "monitorProcess", "monitorProcessId", "monitorUser", "monitorCreated",
                                        "monitorListeners"}));
    upgraded.Close();

    CSqliteDatabase::SetDatabaseFilename(DB_INTEGRITY, m_Dir / "fresh_si.db");
    ASSERT_TRUE(Prepare(2));
    CSqliteDatabase fresh;
    ASSERT_TRUE(fresh.Open(DB_INTEGRITY, JOURNALMODE_WAL, false));
    auto freshSchema = DescribeSchema(fresh);
    EXPECT_EQ(freshSchema["table"].size(), 25u);
    EXPECT_EQ(freshSchema["view"].size(), 4u);
    EXPECT_EQ(freshSchema["index"].size(), 7u);
    EXPECT_EQ(freshSchema["trigger"].size(), 16u);
    EXPECT_EQ(upgradedSchema, freshSchema);
}

TEST_F(DatabaseTest, IntegrityDeletesCascadeThroughTriggers)
{
    ASSERT_TRUE(Prepare(2));
    CSqliteDatabase db;
    ASSERT_TRUE(db.Open(DB_INTEGRITY, JOURNALMODE_WAL, false));
    db.ExecuteUpdate(
        "INSERT INTO IntegrityRules (integrityRuleId, name) VALUES (7, 'r');"
        "INSERT INTO FileSets (entitySetId, integrityRuleId) VALUES (1, 7);"
        "INSERT INTO GroupSets (entitySetId, integrityRuleId) VALUES (1, 7);"
        "INSERT INTO IncludeExcludes (includeExcludeId, entityType, entitySetId, exclude) VALUES (1, 'File', 1, 0);"
        "INSERT INTO IncludeExcludes (includeExcludeId, entityType, entitySetId, exclude) VALUES (2, 'Group', 1, 1);"
        "INSERT INTO Patterns (includeExcludeId, pattern) VALUES (1, '*');"
        "INSERT INTO Features (includeExcludeId, name, value) VALUES (2, 'f', 'v');"
        "INSERT INTO Entitys (entityId, entityType) VALUES (3, 'File');"
        "INSERT INTO Attributes (entityId, name, value) VALUES (3, 'size', '10');"
        "INSERT INTO Scans (scanId) VALUES (4);"
        "INSERT INTO Subscans (scanId) VALUES (4);"
        "INSERT INTO ScanEntitySetIds (scanId) VALUES (4);"
        "INSERT INTO ScanIntegrityRuleIds (scanId) VALUES (4);");
    EXPECT_EQ(db.ExecuteScalar("SELECT caseSensitive FROM Patterns;"), 2);
    db.ExecuteUpdate("DELETE FROM IntegrityRules; DELETE FROM Entitys; DELETE FROM Scans;");
    for (const char* table : {"FileSets", "GroupSets", "IncludeExcludes", "Patterns", "Features", "Attributes",
                              "Subscans", "ScanEntitySetIds", "ScanIntegrityRuleIds"})
        EXPECT_EQ(db.ExecuteScalar(std::string("SELECT COUNT(*) FROM ") + table + ";"), 0) << table;
}

TEST_F(DatabaseTest, OpenFailures)
{
    LogCapture log;
    CSqliteDatabase db;
    EXPECT_FALSE(db.Open(7, JOURNALMODE_WAL, false));
    EXPECT_FALSE(log.Contains("DB number"));
    EXPECT_TRUE(CSqliteDatabase::GetDatabaseFilename(7).empty());
    EXPECT_TRUE(log.Contains("Invalid database ID 7 supplied to CSqliteDatabase::GetDatabaseFilename()"));

    CSqliteDatabase::SetDatabaseKey(std::nullopt);
    EXPECT_FALSE(db.Open(DB_NORVESSA, JOURNALMODE_WAL, false));
    EXPECT_FALSE(db.IsOpen());
    EXPECT_TRUE(log.Contains("Attempt to open an encrypted database before the database key is available."));

    // A file encrypted with another key is neither opened nor touched.
    auto made = Sqlcipher(DB_NORVESSA, "CREATE TABLE t (x);", "some other key");
    ASSERT_EQ(made.status, 0) << made.output;
    CSqliteDatabase::SetDatabaseKey(std::string(kKey));
    EXPECT_FALSE(db.Open(DB_NORVESSA, JOURNALMODE_WAL, false));
    EXPECT_TRUE(log.Contains("!3010!Unable to access encrypted database " + File(DB_NORVESSA)));
    EXPECT_EQ(Sqlcipher(DB_NORVESSA, "SELECT COUNT(*) FROM t;", "some other key").output, "0\n");

    CSqliteDatabase::SetDatabaseFilename(DB_AGENT, m_Dir / "agent.txt");
    EXPECT_FALSE(db.Open(DB_AGENT, JOURNALMODE_WAL, false));
    EXPECT_TRUE(log.Contains("Internal error - filename for DB number 0 is invalid!"));
}

TEST_F(DatabaseTest, EncryptedFilesWithSmallPagesStillOpen)
{
    // A file written at the sqlcipher tool's default page size (1 KiB) under the agent's key.
    auto made = Sqlcipher(DB_NORVESSA, "CREATE TABLE t (x);\nINSERT INTO t VALUES (1), (2), (3);", kKey, 0);
    ASSERT_EQ(made.status, 0) << made.output;
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round);  // the second open starts from the page size the first one found
        CSqliteDatabase db;
        ASSERT_TRUE(db.Open(DB_NORVESSA, JOURNALMODE_WAL, false));
        EXPECT_EQ(db.ExecuteScalar("SELECT COUNT(*) FROM t;"), 3 + round);
        db.ExecuteUpdate("INSERT INTO t VALUES (4);");
    }
    // It keeps its pages: the tool still reads it at its default.
    EXPECT_EQ(Sqlcipher(DB_NORVESSA, "SELECT COUNT(*) FROM t;", kKey, 0).output, "5\n");

    // Once deleted, the file is made again with 4 KiB pages.
    ASSERT_TRUE(CSqliteDatabase::DeleteDatabaseFiles(File(DB_NORVESSA)));
    {
        CSqliteDatabase db;
        ASSERT_TRUE(db.Open(DB_NORVESSA, JOURNALMODE_WAL, false));
        db.ExecuteUpdate("CREATE TABLE t (x);");
    }
    EXPECT_EQ(Sqlcipher(DB_NORVESSA, "SELECT COUNT(*) FROM t;", kKey).output, "0\n");
}

TEST_F(DatabaseTest, ReadOnlyOpenLeavesModesAlone)
{
    Sqlite3(0, "CREATE TABLE t (x); PRAGMA journal_mode = DELETE;");
    CSqliteDatabase db;
    ASSERT_TRUE(db.Open(DB_AGENT, JOURNALMODE_WAL, true));
    CSqliteStatement mode = db.Prepare("PRAGMA journal_mode;");
    ASSERT_TRUE(mode.Step());
    EXPECT_EQ(mode.GetText(0), "delete");
    EXPECT_THROW(db.ExecuteUpdate("INSERT INTO t VALUES (1);"), CSqliteException);
    db.Close();
    ASSERT_TRUE(db.Open(DB_AGENT, JOURNALMODE_WAL, false));
    EXPECT_EQ(db.ExecuteScalar("PRAGMA synchronous;"), 2);
    EXPECT_EQ(Sqlite3(0, "PRAGMA journal_mode;"), "wal\n");
}

// Reading the file of a database this process holds open (as the diagnostic package does) keeps
// the connection's locks: the sqlite3 tool that opens and closes the database after it does not take
// it for unused, its write-ahead log stays, and what the connection writes next is seen. (A plain
// open and close of the file releases the locks, and the tool's close then removes the log.)
TEST_F(DatabaseTest, ReadingAnOpenDatabaseKeepsItsLocks)
{
    CSqliteDatabase db;
    ASSERT_TRUE(db.Open(DB_AGENT, JOURNALMODE_WAL, false));
    db.ExecuteUpdate("CREATE TABLE t (x); INSERT INTO t VALUES (1);");
    for (int round = 0; round < 2; ++round) {
        std::string bytes;
        ASSERT_TRUE(CSqliteDatabase::ReadDatabaseFile(File(0), bytes));
        EXPECT_EQ(bytes.size(), std::filesystem::file_size(File(0)));
        EXPECT_EQ(bytes.substr(0, 16), std::string("SQLite format 3", 16));
        EXPECT_EQ(Sqlite3(0, "SELECT count(*) FROM t;"), std::to_string(round + 1) + "\n");
        EXPECT_TRUE(std::filesystem::exists(File(0) + "-wal"));
        db.ExecuteUpdate("INSERT INTO t VALUES (2);");
        EXPECT_EQ(Sqlite3(0, "SELECT count(*) FROM t;"), std::to_string(round + 2) + "\n");
    }
    std::string bytes = "left";
    EXPECT_FALSE(CSqliteDatabase::ReadDatabaseFile(File(0) + ".missing", bytes));
    EXPECT_TRUE(bytes.empty());
}

TEST_F(DatabaseTest, WriterWaitsForAnExclusiveLock)
{
    ASSERT_TRUE(Prepare(0));
    CSqliteDatabase::s_DbSleepMsec = 50;

    struct Holder {
        std::mutex mutex;
        std::condition_variable changed;
        bool locked = false;
        bool release = false;
    } holder;
    auto holdLock = [&holder] {
        CSqliteDatabase db;
        ASSERT_TRUE(db.Open(DB_AGENT, JOURNALMODE_WAL, false));
        db.Begin("EXCLUSIVE");
        db.ExecuteUpdate("INSERT OR REPLACE INTO Settings (name, value) VALUES ('holder', '1');");
        std::unique_lock lock(holder.mutex);
        holder.locked = true;
        holder.changed.notify_all();
        holder.changed.wait(lock, [&] { return holder.release; });
        db.Commit();
    };

    // Released while the writer waits: the write goes through.
    {
        std::thread thread(holdLock);
        {
            std::unique_lock lock(holder.mutex);
            holder.changed.wait(lock, [&] { return holder.locked; });
        }
        std::thread releaser([&] {
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
            std::lock_guard lock(holder.mutex);
            holder.release = true;
            holder.changed.notify_all();
        });
        CSqliteDatabase writer;
        ASSERT_TRUE(writer.Open(DB_AGENT, JOURNALMODE_WAL, false));
        EXPECT_EQ(writer.ExecuteUpdate("INSERT INTO Settings (name, value) VALUES ('writer', '1');"), 1);
        releaser.join();
        thread.join();
    }

    // Held past the overall limit: the writer gives up with SQLite's busy code.
    holder.locked = holder.release = false;
    CSqliteDatabase::s_DbMaxWaitMsec = 150;
    std::thread thread(holdLock);
    {
        std::unique_lock lock(holder.mutex);
        holder.changed.wait(lock, [&] { return holder.locked; });
    }
    // The late writer runs in a named thread, so the time-out names it.
    class CLateWriter : public QvaCore::CRunnable {
    public:
        ~CLateWriter() override { join(); }
        std::string GetThreadName() const override { return "CLateWriter"; }
        int m_Code = 0;

    protected:
        void OnRun() override
        {
            CSqliteDatabase writer(this, "DbTest");
            if (!writer.Open(DB_AGENT, JOURNALMODE_WAL, false))
                return;
            try {
                writer.ExecuteUpdate("INSERT INTO Settings (name, value) VALUES ('late', '1');");
            } catch (const CSqliteException& e) {
                m_Code = e.PrimaryCode();
            }
        }
    };
    LogCapture log;
    {
        CLateWriter late;
        ASSERT_TRUE(late.start());
        late.join();
        EXPECT_EQ(late.m_Code, SQLITE_BUSY);
    }
    EXPECT_TRUE(log.Contains("Thread CLateWriter timed out waiting on a locked database."));
    {
        std::lock_guard lock(holder.mutex);
        holder.release = true;
        holder.changed.notify_all();
    }
    thread.join();
    EXPECT_EQ(Sqlite3(0, "SELECT name FROM Settings ORDER BY name;"), "holder\nwriter\n");
}

TEST_F(DatabaseTest, AttachAndCloneQuoteTheirNames)
{
    ASSERT_TRUE(Prepare(0));
    const std::string odd = m_Dir / "it's \"odd\".db";
    CSqliteDatabase db;
    ASSERT_TRUE(db.Open(DB_AGENT, JOURNALMODE_WAL, false));
    db.ExecuteUpdate("INSERT INTO AgentEvents (jTime, code) VALUES (1, 2);");
    db.AttachDatabase(odd, "other side", true);
    db.CloneTableSchema("main", "other side", "AgentEvents", false);
    db.ExecuteUpdate("INSERT INTO \"other side\".AgentEvents SELECT * FROM main.AgentEvents;");
    db.DetachDatabase("other side");
    db.Close();
    auto copy = Shell("sqlite3 -batch " + Quote(odd) + " 'SELECT code FROM AgentEvents; SELECT name FROM sqlite_master ORDER BY name;'");
    EXPECT_EQ(copy.output, "2\nAgentEvents\nidx_AgentEvents_jTime\n");
}

TEST_F(DatabaseTest, HashAggregateMatchesOpenssl)
{
    ASSERT_TRUE(Prepare(2));
    CSqliteDatabase db;
    ASSERT_TRUE(db.Open(DB_INTEGRITY, JOURNALMODE_WAL, false));
    db.ExecuteUpdate(
        "INSERT INTO Attributes (entityId, name, value) VALUES (1, 'b', 'two'), (1, 'a', 'one'), (1, 'c', NULL);");
    CSqliteStatement hash =
        db.Prepare("SELECT hex(hash(value, 'sha1')) FROM (SELECT value FROM Attributes WHERE entityId = ?1 ORDER BY name);");
    hash.Bind(1, 1);
    ASSERT_TRUE(hash.Step());
    std::string ours = hash.GetText(0);
    auto oracle = Shell("printf '3:one3:two' | openssl dgst -sha1 -r | cut -d' ' -f1 | tr a-f A-F");
    EXPECT_EQ(ours + "\n", oracle.output);
    hash.Reset();
    hash.Bind(1, 99);
    ASSERT_TRUE(hash.Step());
    EXPECT_EQ(hash.GetText(0), "");  // an empty group gives an empty blob
    hash.Reset();
    db.ExecuteUpdate("INSERT INTO Attributes (entityId, name, value) VALUES (2, 'a', NULL), (2, 'b', NULL);");
    hash.Bind(1, 2);
    ASSERT_TRUE(hash.Step());
    EXPECT_EQ(hash.GetText(0), "");  // and so does a group of NULLs
}

TEST_F(DatabaseTest, DatabaseInfoReportsIdentityAndSequences)
{
    ASSERT_TRUE(PerformSchemaManagement(true, true));
    int code = 0;
    std::string text;
    auto agent = GetDbInfo(nullptr, DB_AGENT, code, text);
    ASSERT_TRUE(agent);
    EXPECT_EQ(agent->schemaVersion, 3);
    EXPECT_FALSE(agent->tableSeqSum);  // no AUTOINCREMENT table
    EXPECT_EQ(agent->guid + "\n", Sqlite3(0, "SELECT guid FROM DatabaseInfo;"));

    {
        CSqliteDatabase db;
        ASSERT_TRUE(db.Open(DB_NORVESSA, JOURNALMODE_WAL, false));
        db.ExecuteUpdate("INSERT INTO NorvessaEvents (url) VALUES ('a'), ('b'), ('c');");
    }
    auto nvs = GetDbInfo(nullptr, DB_NORVESSA, code, text);
    ASSERT_TRUE(nvs);
    EXPECT_EQ(nvs->schemaVersion, 3);
    EXPECT_EQ(nvs->tableSeqSum, 3);
    {
        CSqliteDatabase db;
        ASSERT_TRUE(db.Open(DB_NORVESSA, JOURNALMODE_WAL, false));
        db.ExecuteUpdate("INSERT INTO NorvessaEvents (norvessaEventId, url) VALUES (9223372036854775807, 'max');"
                         "INSERT INTO sqlite_sequence (name, seq) VALUES ('other', 10);");
    }
    nvs = GetDbInfo(nullptr, DB_NORVESSA, code, text);
    ASSERT_TRUE(nvs);
    EXPECT_EQ(nvs->tableSeqSum, INT64_MAX);
    EXPECT_EQ(code, 0);

    // The manager's list: a database that cannot be read is left out.
    Sqlite3(0, "DROP TABLE DatabaseInfo;");
    CAgentApp app;
    std::vector<std::string> names;
    for (const auto& info : app.GetDatabaseInfo(nullptr, code, text))
        names.push_back(info.name);
    EXPECT_EQ(names, (std::vector<std::string>{"si", "lca", "am", "nvs"}));
}

TEST_F(DatabaseTest, SqliteWorksAgainAfterShutdown)
{
    // The released page cache must not be reused when SQLite initialises itself again.
    CSqliteDatabase::ShutdownSQLite();
    ASSERT_TRUE(Prepare(0));
    EXPECT_EQ(Sqlite3(0, "SELECT COUNT(*) FROM DatabaseInfo;"), "1\n");
}

// The page cache's buffer serves pages: with slots too small for a page and its header, SQLite took
// every page from the heap and the buffer went unused.
TEST_F(DatabaseTest, PagesComeFromThePageCacheBuffer)
{
    CSqliteDatabase::ShutdownSQLite();
    sqlite3_shutdown();  // earlier tests may have let SQLite start on its own, without the buffer
    CSqliteDatabase::InitializeSQLite();
    int current = 0, used = 0, overflow = 0;
    ASSERT_EQ(sqlite3_status(SQLITE_STATUS_PAGECACHE_USED, &current, &used, 1), SQLITE_OK);
    ASSERT_EQ(sqlite3_status(SQLITE_STATUS_PAGECACHE_OVERFLOW, &current, &overflow, 1), SQLITE_OK);
    ASSERT_TRUE(Prepare(0));
    ASSERT_EQ(sqlite3_status(SQLITE_STATUS_PAGECACHE_USED, &current, &used, 0), SQLITE_OK);
    ASSERT_EQ(sqlite3_status(SQLITE_STATUS_PAGECACHE_OVERFLOW, &current, &overflow, 0), SQLITE_OK);
    EXPECT_GT(used, 0);
    EXPECT_EQ(overflow, 0) << "bytes of pages taken from the heap while " << used << " slots were used";
}

TEST_F(DatabaseTest, MemorySetUpRefusals)
{
    // Refused scratch memory is an optional tuning aid; a refused page cache stops the start.
    struct Case {
        int refused;
        bool throws;
    };
    for (const Case& c : {Case{SQLITE_CONFIG_SCRATCH, false}, Case{SQLITE_CONFIG_PAGECACHE, true}}) {
        SCOPED_TRACE(c.refused);
        CSqliteDatabase::ShutdownSQLite();
        sqlite3_shutdown();  // earlier uses in this process may have started SQLite on its own
        CSqliteDatabase::s_ConfigFailPoint = [&](int option) { return option == c.refused ? SQLITE_MISUSE : SQLITE_OK; };
        if (c.throws) {
            try {
                CSqliteDatabase::InitializeSQLite();
                ADD_FAILURE() << "no error";
            } catch (const CSqliteException& e) {
                EXPECT_EQ(e.ErrorCode(), SQLITE_MISUSE);
                EXPECT_STREQ(e.what(), "sqlite3_config(SQLITE_CONFIG_PAGECACHE) failed");
            }
        } else {
            EXPECT_NO_THROW(CSqliteDatabase::InitializeSQLite());
            EXPECT_TRUE(Prepare(0));
        }
        CSqliteDatabase::s_ConfigFailPoint = nullptr;
    }
}

// A damaged si.db (pages overwritten after a clean stop) stops nothing: it is set aside as it was,
// made anew, the manager is told and a baseline is due. The same damage to another database still
// stops the start, with its reason logged.
TEST_F(DatabaseTest, DamagedIntegrityDatabaseIsSetAsideAndMadeAnew)
{
    auto overwrite = [&](int id, long page) {
        std::fstream f(File(id), std::ios::in | std::ios::out | std::ios::binary);
        f.seekp(page * 4096);
        std::string junk(4096, '\xA5');
        f.write(junk.data(), std::streamsize(junk.size()));
        return bool(f);
    };
    const struct {
        const char* what;
        long page;
    } cases[] = {{"a page inside the file", 2}, {"the first page", 0}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        for (const auto& entry : std::filesystem::directory_iterator(m_Dir.Path()))
            std::filesystem::remove(entry.path());
        ASSERT_TRUE(Prepare(DB_INTEGRITY));
        auto filled = Sqlcipher(DB_INTEGRITY, "INSERT INTO Entitys (keyCanonical) "
                                              "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i+1 FROM n WHERE i<2000) "
                                              "SELECT printf('/data/file-%05d', i) FROM n; "
                                              "PRAGMA wal_checkpoint(TRUNCATE);",
                                kKey);
        ASSERT_EQ(filled.status, 0) << filled.output;
        ASSERT_TRUE(overwrite(DB_INTEGRITY, c.page));
        std::ifstream in(File(DB_INTEGRITY), std::ios::binary);
        const std::string damagedBytes((std::istreambuf_iterator<char>(in)), {});
        EXPECT_NE(Sqlcipher(DB_INTEGRITY, "PRAGMA quick_check;", kKey).output, "ok\n") << "the damage is real";

        LogCapture log;
        ASSERT_TRUE(PerformSchemaManagement(false, true));
        std::vector<std::string> aside;
        for (const auto& entry : std::filesystem::directory_iterator(m_Dir.Path()))
            if (entry.path().filename().string().rfind("si.db.", 0) == 0)
                aside.push_back(entry.path().string());
        ASSERT_EQ(aside.size(), 1u);
        EXPECT_EQ(aside[0].size(), File(DB_INTEGRITY).size() + 15) << aside[0] << ": si.db.YYYYmmddHHMMSS";
        std::ifstream kept(aside[0], std::ios::binary);
        EXPECT_TRUE(std::string((std::istreambuf_iterator<char>(kept)), {}) == damagedBytes)
            << "the damaged file is kept as it was";
        EXPECT_EQ(Sqlcipher(DB_INTEGRITY, "PRAGMA quick_check; SELECT COUNT(*) FROM Entitys;", kKey).output,
                  "ok\n0\n");
        EXPECT_TRUE(log.Contains("3010|The integrity database " + File(DB_INTEGRITY) + " was damaged. It was set aside as " +
                                 aside[0]));
        EXPECT_TRUE(TakeIntegrityBaselineDue());
        EXPECT_FALSE(TakeIntegrityBaselineDue());
    }

    // lca.db: the start stops, the file stays where it is, and the reason is logged.
    for (const auto& entry : std::filesystem::directory_iterator(m_Dir.Path()))
        std::filesystem::remove(entry.path());
    ASSERT_TRUE(Prepare(DB_LOGINSPECTION));
    ASSERT_TRUE(overwrite(DB_LOGINSPECTION, 0));
    LogCapture log;
    EXPECT_FALSE(PerformSchemaManagement(false, true));
    bool said = false;
    for (const auto& line : log.Lines())
        said |= line.find("!3010!") != std::string::npos && line.find(File(DB_LOGINSPECTION)) != std::string::npos;
    EXPECT_TRUE(said) << "the reason, naming the file";
    EXPECT_TRUE(std::filesystem::exists(File(DB_LOGINSPECTION)));
    EXPECT_FALSE(TakeIntegrityBaselineDue());
}

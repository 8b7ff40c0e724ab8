// Baseline speed of integrity monitoring on a copy of /usr/share: files per second against a bare
// sha1sum pass over the same files and against `aide --init` with the same attributes (skipped when
// aide is not installed), all in one run with a warm cache; then the scan for changes over the
// baseline time, and peak memory. For reference it also writes the baseline's own rows again into a
// new database with nothing else to do: the share of the time that is the database's.
// integrity_bench [tree to copy, default /usr/share]
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "agent/core/AgentApp.h"
#include "agent/core/DatabaseSchema.h"
#include "agent/core/SqliteDatabase.h"
#include "agent/integrity/SystemIntegrityThread.h"
#include "agent/integrity/bench/BenchTiming.h"
#include "agent/integrity/tests/FixedRules.h"
#include "qvacore/Log.h"

using namespace GFAgent;
using namespace integritybench;

namespace {

struct SRow {
    std::vector<std::optional<std::string>> values;  // one per column
};

std::vector<SRow> ReadRows(CSqliteDatabase& db, const std::string& sql)
{
    std::vector<SRow> rows;
    CSqliteStatement select = db.Prepare(sql);
    while (select.Step()) {
        SRow row;
        for (int c = 0; c < select.ColumnCount(); ++c)
            row.values.push_back(select.IsNull(c) ? std::nullopt : std::optional(select.GetText(c)));
        rows.push_back(std::move(row));
    }
    return rows;
}

void BindRow(CSqliteStatement& statement, const SRow& row, size_t from, size_t count)
{
    for (size_t i = 0; i < count; ++i) {
        const auto& v = row.values[from + i];
        if (v)
            statement.Bind(static_cast<int>(i + 1), *v);
        else
            statement.BindNull(static_cast<int>(i + 1));
    }
}

// The rows a baseline writes, written again into a new integrity database the way the scanner
// writes them (the entities first; then per entity its attributes and its hash, committed every
// 3 s), with no file to read and no query to answer. Seconds.
double WriteRowsAlone(const std::string& dir, const std::vector<SRow>& entities, const std::vector<SRow>& attributes)
{
    std::filesystem::create_directories(dir);
    CSqliteDatabase::SetDatabaseFilename(DB_INTEGRITY, dir + "/si.db");
    SDatabaseSchema schema = GetDatabaseSchema(DB_INTEGRITY);
    if (!DoDatabase(DB_INTEGRITY, schema.targetVersion, schema.scripts))
        return -1;
    CSqliteDatabase db;
    if (!db.Open(DB_INTEGRITY, JOURNALMODE_WAL, false))
        return -1;
    auto start = Clock::now();
    CSqliteStatement entity = db.Prepare(
        "INSERT INTO [Entitys] ([entityId],[entityType],[entitySetId],[integrityRuleId],[integrityRuleSeverity],"
        "[keyCanonical],[key],[whenScanned]) VALUES (?1,?2,?3,?4,?5,?6,?7,?8);");
    CSqliteStatement attribute = db.Prepare(
        "INSERT INTO [Attributes] ([entityId],[name],[value],[friendlyValue],[internalValue]) VALUES "
        "(?1,?2,?3,?4,?5);");
    CSqliteStatement hash = db.Prepare("UPDATE [Entitys] SET [attributeHash]=?1, [whenScanned]=?2 WHERE [entityId]=?3;");
    db.Begin("IMMEDIATE");
    for (const SRow& row : entities) {
        BindRow(entity, row, 0, 8);
        entity.ExecuteUpdate();
        entity.Reset();
    }
    db.Commit();
    auto lastCommit = Clock::now();
    db.Begin("IMMEDIATE");
    size_t next = 0;
    for (const SRow& row : entities) {
        while (next < attributes.size() && attributes[next].values[0] == row.values[0]) {
            BindRow(attribute, attributes[next++], 0, 5);
            attribute.ExecuteUpdate();
            attribute.Reset();
        }
        BindRow(hash, row, 8, 1);
        hash.Bind(2, row.values[7].value_or(""));
        hash.Bind(3, row.values[0].value_or(""));
        hash.ExecuteUpdate();
        hash.Reset();
        if (Clock::now() - lastCommit > std::chrono::seconds(3)) {
            db.Commit();
            db.Begin("IMMEDIATE");
            lastCommit = Clock::now();
        }
    }
    db.Commit();
    return Seconds(start);
}

}  // namespace

int main(int argc, char** argv)
{
    const std::string source = argc > 1 ? argv[1] : "/usr/share";
    char pattern[] = "/var/tmp/qv_integrity_bench.XXXXXX";
    if (!mkdtemp(pattern))
        return 1;
    const std::string dir = pattern, tree = dir + "/tree";
    QvaCore::EnableLogging(false);
    std::printf("copying %s ...\n", source.c_str());
    if (Run("cp -a " + source + " " + tree + " 2>/dev/null") < 0 && !std::filesystem::exists(tree))
        return 1;
    long long files = 0;
    {
        FILE* p = popen(("find " + tree + " ! -xtype d | wc -l").c_str(), "r");
        if (p) {
            if (fscanf(p, "%lld", &files) != 1)
                files = 0;
            pclose(p);
        }
    }
    const std::string list = "find " + tree + " -type f -print0 | xargs -0 -r ";
    Run(list + "cat > /dev/null");  // warm the cache
    const double sha1 = Run(list + "sha1sum > /dev/null");

    double aide = -1;
    if (std::system("command -v aide > /dev/null 2>&1") == 0) {
        std::ofstream conf(dir + "/aide.conf");
        conf << "database_out=file:" << dir << "/aide.db.new\n"
             << "database_in=file:" << dir << "/aide.db\n"
             << "Q = p+i+u+g+s+m+c+acl+xattrs+sha1\n"
             << tree << " Q\n";
        conf.close();
        aide = Run("aide --init -c " + dir + "/aide.conf > /dev/null 2>&1");
    }

    static const char* const names[] = {"qv_agent.db", "lca.db", "si.db", "am.db", "nvs.db"};
    CSqliteDatabase::InitializeSQLite();
    for (int id = 0; id < 5; ++id)
        CSqliteDatabase::SetDatabaseFilename(id, dir + "/" + names[id]);
    CSqliteDatabase::SetDatabaseKey(std::string("bench"));
    SDatabaseSchema schema = GetDatabaseSchema(DB_INTEGRITY);
    if (!DoDatabase(DB_INTEGRITY, schema.targetVersion, schema.scripts))
        return 1;
    CAgentApp app;
    CSqliteDatabase db;
    db.Open(DB_INTEGRITY, JOURNALMODE_WAL, true);
    auto finished = [&](int kind) {
        return db.ExecuteScalar("SELECT COUNT(*) FROM Scans WHERE endTime NOT NULL AND incrementalScan=" +
                                std::to_string(kind) + ";");
    };
    auto thread = std::make_unique<CSystemIntegrityThread>();
    thread->SetConfigSource(OneFileSet(tree, {"contents", "size", "permissions", "owner", "group", "lastModified",
                                              "created", "inodeNumber"}));
    auto start = Clock::now();
    thread->start(50, true);
    while (finished(0) == 0)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    const double baseline = Seconds(start);
    // A baseline that ended without its entities (a failed scan ends too) is no figure.
    const long long entities = db.ExecuteScalar("SELECT COUNT(*) FROM Entitys WHERE supercededBy IS NULL;");
    const std::string lastOfBaseline = std::to_string(db.ExecuteScalar("SELECT MAX(entityId) FROM Entitys;"));
    start = Clock::now();
    thread->OnSystemIntegrityCommand(false, "");
    while (finished(1) == 0)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    const double scan = Seconds(start);
    thread->requestExit();
    thread->interrupt();
    thread->join();
    thread.reset();
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    const std::vector<SRow> entityRows =
        ReadRows(db, "SELECT [entityId],[entityType],[entitySetId],[integrityRuleId],[integrityRuleSeverity],"
                     "[keyCanonical],[key],[whenScanned],[attributeHash] FROM [Entitys] WHERE [entityId]<=" +
                         lastOfBaseline + " ORDER BY [keyCanonical];");
    const std::vector<SRow> attributeRows = ReadRows(
        db, "SELECT [Attributes].[entityId],[name],[value],[friendlyValue],[internalValue] FROM [Attributes] JOIN "
            "[Entitys] USING ([entityId]) WHERE [entityId]<=" + lastOfBaseline +
                " ORDER BY [keyCanonical],[attributeId];");
    db.Close();
    const double alone = WriteRowsAlone(dir + "/alone", entityRows, attributeRows);

    std::printf("files: %lld, entities of the baseline: %lld%s\n", files, entities,
                entities == files ? "" : " - the baseline is incomplete, the figures below do not count");
    std::printf("sha1sum pass: %.2f s, %.0f files/s\n", sha1, files / sha1);
    if (aide > 0)
        std::printf("aide --init: %.2f s, %.0f files/s\n", aide, files / aide);
    else
        std::printf("aide --init: skipped (aide is not installed)\n");
    std::printf("baseline: %.2f s, %.0f files/s\n", baseline, files / baseline);
    std::printf("ratio baseline/sha1sum (files per second): %.2f (goal >= 0.7)\n", sha1 / baseline);
    if (aide > 0)
        std::printf("ratio baseline/aide (files per second): %.2f (goal >= 3)\n", aide / baseline);
    std::printf("scan for changes / baseline time: %.2f\n", scan / baseline);
    if (alone > 0)
        std::printf("the baseline's rows written alone: %.2f s (baseline / that: %.2f; sha1sum / that: %.2f)\n", alone,
                    baseline / alone, sha1 / alone);
    std::printf("peak memory: %ld MiB\n", usage.ru_maxrss / 1024);
    std::filesystem::remove_all(dir);
    return 0;
}

// Baseline speed of integrity monitoring on a copy of /usr/share: files per second against a bare
// sha1sum pass over the same files and against `aide --init` with the same attributes (skipped when
// aide is not installed), all in one run with a warm cache; then the scan for changes over the
// baseline time, and peak memory. For reference it also writes the baseline's own rows again into a
// new database with nothing else to do: the share of the time that is the database's. The arms repeat
// in rounds (5 by default) and the ratios are the medians of the rounds.
//
//   integrity_bench [tree to copy, default /usr/share] [rounds]
//   integrity_bench --prepare DIR [tree]                         the copy, DIR/aide.conf and a baseline of
//                                                                the copy in DIR/rows, then exit
//   integrity_bench --dir DIR --arm baseline|alone [--rounds N]  one arm over DIR's copy
//
// --arm runs one arm only, every round, for timing from outside (scripts/bench-outside integrity):
// runs of 1 and 3 rounds differ by two rounds of the arm alone, start-up and set-up taken out (the rows
// alone read the rows of the baseline --prepare kept); aide --init and sha1sum are run from outside on
// the same copy.
#include <sys/resource.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "agent/app/AgentApp.h"
#include "agent/core/DatabaseSchema.h"
#include "agent/core/SqliteDatabase.h"
#include "agent/integrity/SystemIntegrityThread.h"
#include "agent/integrity/bench/BenchTiming.h"
#include "agent/integrity/tests/FixedRules.h"
#include "qvacore/Log.h"
#include "common/bench_goal.h"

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

// The seconds the calling thread has waited for a processor so far (the kernel's scheduler account:
// runnable, not running); -1 when it cannot be read.
double ThreadQueued()
{
    std::ifstream in("/proc/thread-self/schedstat");
    unsigned long long run = 0, queued = 0;
    return in >> run >> queued ? queued / 1e9 : -1;
}

// The seconds the threads of this process named `name` waited for a processor (the scheduler's
// account), kept from sample to sample so that a thread that ended counts with its last one.
class CThreadQueued {
public:
    explicit CThreadQueued(std::string name) : m_Name(std::move(name)) {}
    void Sample()
    {
        std::error_code error;
        for (const auto& task : std::filesystem::directory_iterator("/proc/self/task", error)) {
            std::ifstream comm(task.path() / "comm"), stat(task.path() / "schedstat");
            std::string name;
            unsigned long long run = 0, queued = 0;
            if (std::getline(comm, name) && name == m_Name && stat >> run >> queued)
                m_Seen[task.path().filename().string()] = queued / 1e9;
        }
    }
    double Seconds() const
    {
        double sum = 0;
        for (const auto& [tid, seconds] : m_Seen)
            sum += seconds;
        return sum;
    }
    bool Seen() const { return !m_Seen.empty(); }

private:
    std::string m_Name;
    std::map<std::string, double> m_Seen;
};

// The rows a baseline writes, written again into `db` the way the scanner writes them (the entities
// first; then per entity its attributes and its hash, committed every 3 s), with no file to read and
// no query to answer.
void WriteRows(CSqliteDatabase& db, const std::vector<SRow>& entities, const std::vector<SRow>& attributes)
{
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
}

// The rows written alone into a new integrity database: seconds from making the database to closing
// it, as a run of the arm spends them; *queued: those of them this thread waited for a processor.
double WriteRowsAlone(const std::string& dir, const std::vector<SRow>& entities, const std::vector<SRow>& attributes,
                      double* queued)
{
    const auto start = Clock::now();
    const double queuedStart = ThreadQueued();
    std::filesystem::create_directories(dir);
    CSqliteDatabase::SetDatabaseFilename(DB_INTEGRITY, dir + "/si.db");
    SDatabaseSchema schema = GetDatabaseSchema(DB_INTEGRITY);
    if (!DoDatabase(DB_INTEGRITY, schema.targetVersion, schema.scripts))
        return -1;
    // A second connection, read-only, holds the database open as the baseline's is held by the
    // bench's polls: in neither arm does the writers' last close copy the log into the database.
    CSqliteDatabase held, db;
    if (!held.Open(DB_INTEGRITY, JOURNALMODE_WAL, true) || !db.Open(DB_INTEGRITY, JOURNALMODE_WAL, false))
        return -1;
    WriteRows(db, entities, attributes);
    db.Close();
    held.Close();
    *queued = ThreadQueued() - queuedStart;
    return Seconds(start);
}

// The median of a round's figures (the mean of the middle two for an even count).
double Median(std::vector<double> values)
{
    if (values.empty())
        return -1;
    std::sort(values.begin(), values.end());
    size_t n = values.size();
    return n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

struct SRound {
    double sha1 = -1, aide = -1, baseline = -1, scan = -1, alone = -1, baselineCpu = -1;
    // Of the baseline's and the rows alone's time, the seconds their writing thread waited for a
    // processor: time the machine's other work decides.
    double baselineQueued = -1, aloneQueued = -1;
    double Baseline() const { return baselineQueued >= 0 && baseline > 0 ? baseline - baselineQueued : -1; }
    double Alone() const { return aloneQueued >= 0 && alone > 0 ? alone - aloneQueued : -1; }
    long long entities = 0;
};

// The rows of a baseline, read back to be written again alone.
struct SBaselineRows {
    std::vector<SRow> entities, attributes;
};

// The rows of the baseline whose entities end at `lastOfBaseline`, as WriteRows takes them.
SBaselineRows ReadBaselineRows(CSqliteDatabase& db, const std::string& lastOfBaseline)
{
    SBaselineRows rows;
    rows.entities =
        ReadRows(db, "SELECT [entityId],[entityType],[entitySetId],[integrityRuleId],[integrityRuleSeverity],"
                     "[keyCanonical],[key],[whenScanned],[attributeHash] FROM [Entitys] WHERE [entityId]<=" +
                         lastOfBaseline + " ORDER BY [keyCanonical];");
    rows.attributes =
        ReadRows(db, "SELECT [Attributes].[entityId],[name],[value],[friendlyValue],[internalValue] FROM [Attributes] "
                     "JOIN [Entitys] USING ([entityId]) WHERE [entityId]<=" + lastOfBaseline +
                         " ORDER BY [keyCanonical],[attributeId];");
    return rows;
}

// Starts an integrity thread over `tree`, one file set with the baseline's attributes.
std::unique_ptr<CSystemIntegrityThread> StartIntegrity(const std::string& tree)
{
    auto thread = std::make_unique<CSystemIntegrityThread>();
    thread->SetConfigSource(OneFileSet(tree, {"contents", "size", "permissions", "owner", "group", "lastModified",
                                              "created", "inodeNumber"}));
    thread->start(50, true);
    return thread;
}

// One baseline of `tree` into new databases in `roundDir`, timed into `r` from making the databases
// to the integrity thread's stop: the baseline's end is recorded before its completion event is
// raised, and the thread stops once that is done. That is all a run of the arm does a round, so the
// same command timed from outside measures the same span. Then, when `scan`, a scan for changes by
// a thread started afresh. `rows`, when given, gets the baseline's rows. False when the databases
// could not be made or a scan did not end within an hour.
bool BaselineRound(const std::string& roundDir, const std::string& tree, bool scan, SRound& r, SBaselineRows* rows)
{
    static const char* const names[] = {"qv_agent.db", "lca.db", "si.db", "am.db", "nvs.db"};
    auto start = Clock::now();
    const double cpu = CpuSeconds(RUSAGE_SELF);
    std::filesystem::create_directories(roundDir);
    for (int id = 0; id < 5; ++id)
        CSqliteDatabase::SetDatabaseFilename(id, roundDir + "/" + names[id]);
    SDatabaseSchema schema = GetDatabaseSchema(DB_INTEGRITY);
    if (!DoDatabase(DB_INTEGRITY, schema.targetVersion, schema.scripts))
        return false;
    CSqliteDatabase db;
    db.Open(DB_INTEGRITY, JOURNALMODE_WAL, true);
    // Polls every 20 ms until a scan of the kind has ended; false after an hour.
    auto awaitScan = [&](int kind, CThreadQueued* writer) {
        const auto limit = Clock::now() + std::chrono::hours(1);
        while (db.ExecuteScalar("SELECT COUNT(*) FROM Scans WHERE endTime NOT NULL AND incrementalScan=" +
                                std::to_string(kind) + ";") == 0) {
            if (Clock::now() > limit) {
                std::fprintf(stderr, "integrity_bench: no scan of kind %d ended within an hour\n", kind);
                return false;
            }
            if (writer)
                writer->Sample();
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return true;
    };
    // The scanner's thread writes the rows and does all else but reading and hashing the files,
    // which two helpers do ahead of it: on a machine with processors to spare the baseline takes
    // as long as that thread runs.
    CThreadQueued writer("CFileIntegrityS");
    auto thread = StartIntegrity(tree);
    const bool ended = awaitScan(0, &writer);
    StopThread(thread);
    if (!ended)
        return false;
    r.baseline = Seconds(start);
    r.baselineCpu = CpuSeconds(RUSAGE_SELF) - cpu;
    r.baselineQueued = writer.Seen() ? writer.Seconds() : -1;
    // A baseline that ended without its entities (a failed scan ends too) is no figure.
    r.entities = db.ExecuteScalar("SELECT COUNT(*) FROM Entitys WHERE supercededBy IS NULL;");
    const std::string lastOfBaseline = std::to_string(db.ExecuteScalar("SELECT MAX(entityId) FROM Entitys;"));
    if (scan) {
        thread = StartIntegrity(tree);
        start = Clock::now();
        thread->OnSystemIntegrityCommand(false, "");
        const bool scanned = awaitScan(1, nullptr);
        r.scan = Seconds(start);
        StopThread(thread);
        if (!scanned)
            return false;
    }
    if (rows)
        *rows = ReadBaselineRows(db, lastOfBaseline);
    db.Close();
    return true;
}

// The files and links a baseline of `tree` holds an entity for.
long long CountFiles(const std::string& tree)
{
    return CommandCount("find " + tree + " ! -xtype d | wc -l");
}

// Copies `source` to `dir`/tree, warms the cache with it and writes `dir`/aide.conf for aide --init
// over it with the baseline's attributes. False when the copy failed.
bool PrepareTree(const std::string& source, const std::string& dir)
{
    const std::string tree = dir + "/tree";
    std::printf("copying %s ...\n", source.c_str());
    std::fflush(stdout);
    if (Run("cp -a " + source + " " + tree + " 2>/dev/null") < 0 && !std::filesystem::exists(tree))
        return false;
    // The copy's own writing back to disk would land in the first round's arms, whichever ran then.
    sync();
    Run("find " + tree + " -type f -print0 | xargs -0 -r cat > /dev/null");  // warm the cache
    std::ofstream conf(dir + "/aide.conf");
    conf << "database_out=file:" << dir << "/aide.db.new\n"
         << "database_in=file:" << dir << "/aide.db\n"
         << "Q = p+i+u+g+s+m+c+acl+xattrs+sha1\n"
         << tree << " Q\n";
    return bool(conf.flush());
}

// One arm alone, `rounds` times, over the tree `dir` was prepared with, for timing from outside:
// "baseline" (a baseline each round) or "alone" (one baseline first, then its rows written alone each
// round). Runs of 1 and 3 rounds, timed from outside, differ by two rounds of the arm.
int RunArm(const std::string& dir, const std::string& arm, int rounds)
{
    const std::string tree = dir + "/tree";
    const long long files = CountFiles(tree);
    char pattern[] = "/var/tmp/qv_integrity_arm.XXXXXX";
    if (files == 0 || !mkdtemp(pattern)) {
        std::fprintf(stderr, "integrity_bench: no tree in %s (run --prepare %s first)\n", dir.c_str(), dir.c_str());
        return 1;
    }
    const qv::BenchTreeRemover remove(pattern);
    CSqliteDatabase::InitializeSQLite();
    CSqliteDatabase::SetDatabaseKey(std::string("bench"));
    CAgentApp app;
    auto baseline = [&] {
        SRound r;
        const std::string roundDir = std::string(pattern) + "/round";
        const bool made = BaselineRound(roundDir, tree, false, r, nullptr);
        std::filesystem::remove_all(roundDir);
        if (made && r.entities == files)
            return r.baseline;
        std::fprintf(stderr, "integrity_bench: the baseline holds %lld of %lld files\n", r.entities, files);
        return -1.0;
    };
    // The rows alone write the rows of the baseline --prepare made: read from its database, their
    // set-up is the same short read in every run. A baseline made here instead took 4 to 6 s,
    // varying by more than the rounds a run of 3 adds to a run of 1.
    SBaselineRows rows;
    if (arm == "alone") {
        CSqliteDatabase::SetDatabaseFilename(DB_INTEGRITY, dir + "/rows/si.db");
        CSqliteDatabase db;
        if (!std::filesystem::exists(dir + "/rows/si.db") || !db.Open(DB_INTEGRITY, JOURNALMODE_WAL, true)) {
            std::fprintf(stderr, "integrity_bench: no baseline in %s/rows (run --prepare again)\n", dir.c_str());
            return 1;
        }
        rows = ReadBaselineRows(db, std::to_string(db.ExecuteScalar("SELECT MAX(entityId) FROM Entitys;")));
        if (static_cast<long long>(rows.entities.size()) != files) {
            std::fprintf(stderr, "integrity_bench: the baseline in %s/rows holds %zu of %lld files\n", dir.c_str(),
                         rows.entities.size(), files);
            return 1;
        }
    }
    double seconds = 0;
    for (int round = 1; round <= rounds; ++round) {
        double queued = 0;
        const std::string aloneDir = std::string(pattern) + "/alone";
        const double spent = arm == "baseline" ? baseline()
                                               : WriteRowsAlone(aloneDir, rows.entities, rows.attributes, &queued);
        std::filesystem::remove_all(aloneDir);
        if (spent < 0)
            return 1;
        seconds += spent;
    }
    std::printf("integrity_bench --arm %s: %d rounds of %lld files, %.2f s in the arm\n", arm.c_str(), rounds, files,
                seconds);
    return 0;
}

}  // namespace

int main(int argc, char** argv)
{
    // integrity_bench [tree] [rounds]: the arms run one after another in each round, so a swing of the
    // machine's load touches every arm of that round alike; the ratios are the medians of the rounds.
    // For timing from outside: `--prepare DIR [tree]` copies the tree into DIR and writes DIR/aide.conf,
    // then `--dir DIR --arm baseline|alone --rounds N` runs one arm over it.
    std::vector<std::string> positional;
    std::string prepare, armDir, arm;
    int armRounds = 1;
    bool bad = false;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        const bool option = a.rfind("--", 0) == 0;
        if (option && i + 1 == argc)
            bad = true;
        else if (a == "--prepare")
            prepare = argv[++i];
        else if (a == "--dir")
            armDir = argv[++i];
        else if (a == "--arm")
            arm = argv[++i];
        else if (a == "--rounds")
            armRounds = std::max(1, std::atoi(argv[++i]));
        else if (option)
            bad = true;
        else
            positional.push_back(a);
    }
    if (bad || (!arm.empty() && ((arm != "baseline" && arm != "alone") || armDir.empty())) ||
        (!prepare.empty() && !arm.empty())) {
        std::fprintf(stderr, "usage: integrity_bench [tree [rounds]] | --prepare DIR [tree] | --dir DIR --arm "
                             "baseline|alone [--rounds N]\n");
        return 2;
    }
    const std::string source = !positional.empty() ? positional[0] : "/usr/share";
    const int rounds = positional.size() > 1 ? std::max(1, std::atoi(positional[1].c_str())) : 5;
    QvaCore::EnableLogging(false);
    if (!prepare.empty()) {
        std::filesystem::create_directories(prepare);
        if (std::filesystem::exists(prepare + "/tree") || !PrepareTree(source, prepare)) {
            std::fprintf(stderr, "integrity_bench: %s/tree exists or the copy failed\n", prepare.c_str());
            return 1;
        }
        // One baseline kept in DIR/rows: the rows the rows-alone arm writes.
        CSqliteDatabase::InitializeSQLite();
        CSqliteDatabase::SetDatabaseKey(std::string("bench"));
        CAgentApp app;
        SRound r;
        if (!BaselineRound(prepare + "/rows", prepare + "/tree", false, r, nullptr) ||
            r.entities != CountFiles(prepare + "/tree")) {
            std::fprintf(stderr, "integrity_bench: the baseline of %s/tree failed\n", prepare.c_str());
            return 1;
        }
        std::printf("%lld files in %s/tree; aide --init -c %s/aide.conf\n", CountFiles(prepare + "/tree"),
                    prepare.c_str(), prepare.c_str());
        return 0;
    }
    if (!arm.empty())
        return RunArm(armDir, arm, armRounds);
    char pattern[] = "/var/tmp/qv_integrity_bench.XXXXXX";
    if (!mkdtemp(pattern))
        return 1;
    const std::string dir = pattern, tree = dir + "/tree";
    const qv::BenchTreeRemover remove(dir);  // the copy and the databases
    if (!PrepareTree(source, dir))
        return 1;
    const long long files = CountFiles(tree);
    const std::string list = "find " + tree + " -type f -print0 | xargs -0 -r ";
    const bool haveAide = std::system("command -v aide > /dev/null 2>&1") == 0;

    CSqliteDatabase::InitializeSQLite();
    CSqliteDatabase::SetDatabaseKey(std::string("bench"));
    CAgentApp app;
    std::vector<SRound> results;
    for (int round = 1; round <= rounds; ++round) {
        SRound r;
        r.sha1 = Run(list + "sha1sum > /dev/null");
        if (haveAide) {
            std::filesystem::remove(dir + "/aide.db.new");
            r.aide = Run("aide --init -c " + dir + "/aide.conf > /dev/null 2>&1");
        }
        const std::string roundDir = dir + "/round" + std::to_string(round);
        SBaselineRows rows;
        if (!BaselineRound(roundDir, tree, true, r, &rows))
            return 1;
        r.alone = WriteRowsAlone(roundDir + "/alone", rows.entities, rows.attributes, &r.aloneQueued);
        std::filesystem::remove_all(roundDir);
        // The baseline's CPU time against its wall time: the scanner writes rows while two helper
        // threads read and hash ahead; the wall time stays near the rows' own only while the helpers
        // find idle processors (CPU well above wall). On a busy machine they do not, and the writing
        // threads wait for a processor too: at a load of 40 on 8 cores the baseline's writer waited
        // 12 s of an 18 s baseline. The goal takes that wait out of both times.
        std::printf("round %d: sha1sum %.2f s, aide %s, baseline %.2f s (%.2f s of CPU, %lld entities), scan for "
                    "changes %.2f s, rows alone %.2f s (baseline/rows alone %.2f); less the writers' waits for a "
                    "processor (%.2f s, %.2f s): baseline %.2f s, rows alone %.2f s (%.2f)\n",
                    round, r.sha1, r.aide > 0 ? (std::to_string(r.aide) + " s").c_str() : "skipped", r.baseline,
                    r.baselineCpu, r.entities, r.scan, r.alone, r.alone > 0 ? r.baseline / r.alone : -1.0,
                    r.baselineQueued, r.aloneQueued, r.Baseline(), r.Alone(),
                    r.Alone() > 0 && r.Baseline() > 0 ? r.Baseline() / r.Alone() : -1.0);
        std::fflush(stdout);
        results.push_back(r);
    }
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);

    std::vector<double> sha1, aide, baseline, toSha1, toAide, toAlone, toAloneUnqueued, scan;
    bool complete = true;
    for (const SRound& r : results) {
        complete = complete && r.entities == files;
        sha1.push_back(r.sha1);
        baseline.push_back(r.baseline);
        toSha1.push_back(r.sha1 / r.baseline);
        scan.push_back(r.scan / r.baseline);
        if (r.aide > 0) {
            aide.push_back(r.aide);
            toAide.push_back(r.aide / r.baseline);
        }
        if (r.alone > 0)
            toAlone.push_back(r.baseline / r.alone);
        if (r.Alone() > 0 && r.Baseline() > 0)
            toAloneUnqueued.push_back(r.Baseline() / r.Alone());
    }
    std::printf("files: %lld; medians of %d rounds%s\n", files, rounds,
                complete ? "" : " - a baseline was incomplete, the figures below do not count");
    std::printf("sha1sum pass: %.2f s, %.0f files/s\n", Median(sha1), files / Median(sha1));
    if (!aide.empty())
        std::printf("aide --init: %.2f s, %.0f files/s\n", Median(aide), files / Median(aide));
    else
        std::printf("aide --init: skipped (aide is not installed)\n");
    std::printf("baseline: %.2f s, %.0f files/s\n", Median(baseline), files / Median(baseline));
    std::printf("ratio baseline/sha1sum (files per second): %.2f\n", Median(toSha1));
    std::printf("scan for changes / baseline time: %.2f\n", Median(scan));
    std::printf("peak memory: %ld MiB\n", usage.ru_maxrss / 1024);
    qv::BenchGoals goals;
    goals.Require("every file in each baseline", complete, complete ? "yes" : "no", "all");
    if (!toAide.empty())
        goals.Check("baseline vs aide --init (files per second)", Median(toAide), ">=", 3);
    else
        goals.Skip("baseline vs aide --init (files per second)", "aide is not installed");
    // The wall times' ratio, printed, follows the machine's load; the goal's leaves out the time the
    // writing threads waited for a processor.
    if (!toAlone.empty())
        std::printf("baseline vs its rows written alone, wall time: %.2f\n", Median(toAlone));
    if (!toAloneUnqueued.empty())
        goals.Check("baseline vs its rows written alone (time)", Median(toAloneUnqueued), "<=", 1.5);
    else
        goals.Require("baseline vs its rows written alone (time)", false, "not measured", "<= 1.50");
    return goals.ExitCode();
}

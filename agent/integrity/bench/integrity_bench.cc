// Baseline speed of integrity monitoring on a copy of /usr/share: files per second against a bare
// sha1sum pass over the same files and against `aide --init` with the same attributes (skipped when
// aide is not installed), all in one run with a warm cache; then the scan for changes over the
// baseline time, and peak memory. integrity_bench [tree to copy, default /usr/share]
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "agent/core/AgentApp.h"
#include "agent/core/DatabaseSchema.h"
#include "agent/core/SqliteDatabase.h"
#include "agent/integrity/SystemIntegrityThread.h"
#include "agent/integrity/bench/BenchTiming.h"
#include "agent/integrity/tests/FixedRules.h"
#include "qvacore/Log.h"

using namespace GFAgent;
using namespace integritybench;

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
    start = Clock::now();
    thread->OnSystemIntegrityCommand(false, "");
    while (finished(1) == 0)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    const double scan = Seconds(start);
    thread->requestExit();
    thread->interrupt();
    thread->join();
    thread.reset();
    db.Close();
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);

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
    std::printf("peak memory: %ld MiB\n", usage.ru_maxrss / 1024);
    std::filesystem::remove_all(dir);
    return 0;
}

// Runs integrity monitoring of one tree until a scan of the asked kind has finished, so that tests
// can kill it at any point and run it again: integrity_probe <work dir> <tree> baseline|scan|again [n];
// with n the process kills itself (SIGKILL) after n directories or keys of progress. "again" asks for
// one more scan for changes, whatever ran before, and waits for its end.
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <cstdlib>

#include <chrono>
#include <cstdio>
#include <string>
#include <thread>

#include "agent/app/AgentApp.h"
#include "agent/core/DatabaseSchema.h"
#include "agent/core/SqliteDatabase.h"
#include "agent/core/tests/TestSupport.h"
#include "agent/integrity/IntegrityScanThread.h"
#include "agent/integrity/SystemIntegrityThread.h"
#include "agent/integrity/tests/FixedRules.h"

using namespace GFAgent;

int main(int argc, char** argv)
{
    if (argc != 4 && argc != 5)
        return 2;
    static std::atomic<int> left{argc == 5 ? std::atoi(argv[4]) : 0};
    if (left > 0)
        CIntegrityScanThread::s_ProgressHook = [] {
            if (--left == 0)
                raise(SIGKILL);
        };
    const std::string work = argv[1], root = argv[2], mode = argv[3];
    static const char* const files[] = {"qv_agent.db", "lca.db", "si.db", "am.db", "nvs.db"};
    CSqliteDatabase::InitializeSQLite();
    for (int id = 0; id < 5; ++id)
        CSqliteDatabase::SetDatabaseFilename(id, work + "/" + files[id]);
    CSqliteDatabase::SetDatabaseKey(std::string(agenttest::kRawDatabaseKey));
    SDatabaseSchema schema = GetDatabaseSchema(DB_INTEGRITY);
    if (!DoDatabase(DB_INTEGRITY, schema.targetVersion, schema.scripts))
        return 3;
    CAgentApp app;
    CSqliteDatabase db;
    if (!db.Open(DB_INTEGRITY, JOURNALMODE_WAL, false))
        return 3;
    auto finished = [&](int kind) {
        return db.ExecuteScalar("SELECT COUNT(*) FROM Scans WHERE endTime NOT NULL AND incrementalScan=" +
                                std::to_string(kind) + ";");
    };
    const int kind = mode == "baseline" ? 0 : 1;
    const int64_t before = mode == "again" ? finished(kind) : 0;
    if (finished(kind) > before)
        return 0;
    auto thread = std::make_unique<CSystemIntegrityThread>();
    thread->SetConfigSource(OneFileSet(root, {"contents", "size", "permissions", "owner", "group", "lastModified",
                                              "created", "symLinkPath", "growing", "shrinking"}));
    thread->start(50, true);
    // A scan for changes is asked for once; a run killed after that resumes the stored one.
    if (mode == "again" || (kind == 1 && db.ExecuteScalar("SELECT COUNT(*) FROM Scans WHERE incrementalScan=1;") == 0))
        thread->OnSystemIntegrityCommand(false, "");
    while (finished(kind) <= before)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    thread->requestExit();
    thread->interrupt();
    thread->join();
    return 0;
}

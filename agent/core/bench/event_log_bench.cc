// Agent event log throughput: 20,000 events logged through the log target, against a bare prepared
// INSERT loop into the same table of a database opened the same way, both in this run. The agent
// database syncs every commit, so each side is bound by the disk: 20,000 keeps the run to a minute or
// two on a busy machine and still passes the row limit, so the trimming is part of what is measured.

#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>

#include "agent/core/AgentLogWatcher.h"
#include "agent/core/DatabaseSchema.h"
#include "agent/core/SqliteDatabase.h"
#include "common/bench_goal.h"

using namespace GFAgent;

namespace {

constexpr int kEvents = 20000;

double Seconds(std::chrono::steady_clock::time_point since)
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - since).count();
}

bool MakeAgentDatabase(const std::string& path)
{
    CSqliteDatabase::SetDatabaseFilename(DB_AGENT, path);
    auto schema = GetDatabaseSchema(DB_AGENT);
    return DoDatabase(DB_AGENT, schema.targetVersion, schema.scripts);
}

double BareInserts(const std::string& path)
{
    if (!MakeAgentDatabase(path))
        return 0;
    CSqliteDatabase db;
    if (!db.Open(DB_AGENT, JOURNALMODE_WAL, false))
        return 0;
    CSqliteStatement insert =
        db.Prepare("INSERT INTO AgentEvents (jTime, severity, data, time, code) VALUES (?1, ?2, ?3, ?4, ?5);");
    auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < kEvents; ++i) {
        insert.Bind(1, int64_t{1700000000000} + i);
        insert.Bind(2, 1);
        insert.Bind(3, "host" + std::to_string(i));
        insert.Bind(4, int64_t{1700000000} + i / 1000);
        insert.Bind(5, 4010);
        insert.ExecuteUpdate();
        insert.ClearBindings();
        insert.Reset();
    }
    return kEvents / Seconds(start);
}

double LoggedEvents(const std::string& path)
{
    if (!MakeAgentDatabase(path))
        return 0;
    CAgentLogWatcher watcher("qv_bench", false);
    char text[64];
    auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < kEvents; ++i) {
        snprintf(text, sizeof text, "^%d^4010|host%d", 1700000000 + i / 1000, i);
        watcher.DoLog(QvaCore::LogLevel_Message, text, 0);
    }
    return kEvents / Seconds(start);
}

}  // namespace

int main()
{
    char pattern[] = "/tmp/qv_eventlog_bench.XXXXXX";
    if (!mkdtemp(pattern)) {
        perror("mkdtemp");
        return 1;
    }
    std::string dir = pattern;
    CSqliteDatabase::InitializeSQLite();
    double bare = BareInserts(dir + "/bare.db");
    double logged = LoggedEvents(dir + "/logged.db");
    std::filesystem::remove_all(dir);
    if (bare <= 0 || logged <= 0) {
        fprintf(stderr, "event_log_bench: a database could not be made\n");
        return 1;
    }
    printf("bare prepared INSERT loop: %.0f events/s\n", bare);
    printf("agent event log:           %.0f events/s\n", logged);
    printf("ratio %.2f\n", logged / bare);
    qv::BenchGoals goals;
    goals.Check("agent event log vs bare INSERT loop", logged / bare, ">=", 0.7);
    return goals.ExitCode();
}

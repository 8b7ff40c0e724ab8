// Log-inspection alert storage: alerts handed to the thread's alert hook (map look-up, clip levels,
// the size and disk checks, the row record, the prepared insert), against a bare prepared INSERT loop
// of the same rows into lca.db opened with the same key and modes, both in this run. Both loops run on
// this thread and are timed by its CPU time: on a shared machine the wall time of 20,000 inserts swung
// by a fifth from run to run with the other work (ratios from 0.78 to 1.04 for the same code), while
// the work itself did not.

#include <unistd.h>

#include <cstdio>
#include <ctime>
#include <filesystem>
#include <string>
#include <vector>

#include "agent/app/AgentApp.h"
#include "agent/core/DatabaseSchema.h"
#include "agent/core/SqliteDatabase.h"
#include "agent/loginspect/LogInspectionThread.h"
#include "agent/core/tests/TestSupport.h"
#include "common/bench_goal.h"

using namespace GFAgent;

namespace {

constexpr int kAlerts = 20000;

// CPU seconds of this thread (user and system: the inserts' writes count).
double ThreadSeconds()
{
    timespec ts;
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return double(ts.tv_sec) + double(ts.tv_nsec) * 1e-9;
}

struct SRow {
    std::string location = "/var/log/auth.log", host = "web1", program = "sshd", src = "198.18.0.2",
                port = "4001", user = "root", group = "syslog,sshd,authentication_failed,",
                description = "SSHD authentication failed.",
                full = "Dec 12 23:00:01 web1 sshd[100]: Failed password for root from 198.18.0.2 port 4001 ssh2",
                log = "Failed password for root from 198.18.0.2 port 4001 ssh2";
    RuleInfo rule{};
    Eventinfo ev{};
    SRow()
    {
        rule.sigid = 5716;
        rule.level = 5;
        rule.group = group.data();
        rule.comment = description.data();
        ev.generated_rule = &rule;
        ev.location = location.data();
        ev.hostname = host.data();
        ev.program_name = program.data();
        ev.srcip = src.data();
        ev.srcport = port.data();
        ev.dstuser = user.data();
        ev.full_log = full.data();
        ev.log = log.data();
        ev.time = 1765580401;
    }
};

bool MakeDatabase(const std::string& path)
{
    CSqliteDatabase::SetDatabaseFilename(DB_LOGINSPECTION, path);
    auto schema = GetDatabaseSchema(DB_LOGINSPECTION);
    return DoDatabase(DB_LOGINSPECTION, schema.targetVersion, schema.scripts);
}

double BareInserts(const std::string& path, const SRow& row)
{
    if (!MakeDatabase(path))
        return 0;
    CSqliteDatabase db;
    if (!db.Open(DB_LOGINSPECTION, JOURNALMODE_WAL, false))
        return 0;
    CSqliteStatement insert = db.Prepare(
        "INSERT INTO LogInspectionEvents (recorded, logInspectionRuleId, ruleId, level, groups, hostname, programName, "
        "log, location, sourceIP, sourcePort, destinationUser, fullLog, description) "
        "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, ?14);");
    const double start = ThreadSeconds();
    for (int i = 0; i < kAlerts; ++i) {
        insert.Reset();
        insert.Bind(1, int64_t(row.ev.time) * 1000);
        insert.Bind(2, 11);
        insert.Bind(3, row.rule.sigid);
        insert.Bind(4, row.rule.level);
        insert.Bind(5, row.group);
        insert.Bind(6, row.host);
        insert.Bind(7, row.program);
        insert.Bind(8, row.log);
        insert.Bind(9, row.location);
        insert.Bind(10, row.src);
        insert.Bind(11, row.port);
        insert.Bind(12, row.user);
        insert.Bind(13, row.full);
        insert.Bind(14, row.description);
        insert.ExecuteUpdate();
    }
    return kAlerts / (ThreadSeconds() - start);
}

double ThreadAlerts(const std::string& path, SRow& row)
{
    if (!MakeDatabase(path))
        return 0;
    CLogInspectionThread thread;
    if (!thread.OpenDatabase())
        return 0;
    thread.SetIdMap({{5716, 11}});
    const double start = ThreadSeconds();
    for (int i = 0; i < kAlerts; ++i)
        CLogInspectionThread::LORIXLog(&thread, &row.ev);
    return kAlerts / (ThreadSeconds() - start);
}

}  // namespace

int main()
{
    auto temp = std::make_unique<agenttest::TempDir>();  // removed on every way out
    const std::string dir = temp->Path();
    double bare = 0, stored = 0;
    {
        CAgentApp app;
        std::string program = dir + "/qv_agent";
        std::vector<std::string> args{program, "-w", dir};
        std::vector<char*> argv;
        for (auto& arg : args)
            argv.push_back(arg.data());
        if (!app.ParseCommandLine(int(argv.size()), argv.data()) || !app.PerformSchemaManagement(true, false)) {
            fprintf(stderr, "li_store_bench: no application\n");
            return 1;
        }
        CSqliteDatabase::SetDatabaseKey(std::string("0123456789abcdefghijABCDEFGHIJ01"));
        SRow row;
        // Best of five rounds each, alternating, so neither side gains from the order.
        for (int round = 0; round < 5; ++round) {
            std::string tag = std::to_string(round);
            bare = std::max(bare, BareInserts(dir + "/bare" + tag + ".db", row));
            stored = std::max(stored, ThreadAlerts(dir + "/thread" + tag + ".db", row));
        }
    }
    temp.reset();
    if (bare <= 0 || stored <= 0) {
        fprintf(stderr, "li_store_bench: a database could not be made\n");
        return 1;
    }
    printf("bare prepared INSERT loop:       %.0f alerts/s\n", bare);
    printf("log-inspection thread's path:    %.0f alerts/s\n", stored);
    printf("ratio %.2f\n", stored / bare);
    qv::BenchGoals goals;
    goals.Check("log-inspection thread's path vs bare INSERT loop", stored / bare, ">=", 0.8);
    return goals.ExitCode();
}

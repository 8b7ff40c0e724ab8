// The agent event log: what log calls store, the retry queue under a locked database, fetching with a
// receipt, the row limit; rows read back with the sqlite3 shell.

#include <gtest/gtest.h>

#include "agent/core/AgentLogWatcher.h"
#include "agent/core/DatabaseSchema.h"
#include "agent/core/SqliteDatabase.h"
#include "agent/core/tests/TestSupport.h"

using GFAgent::CAgentLogWatcher;
using GFAgent::CSqliteDatabase;

namespace {

class EventLogTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        CSqliteDatabase::SetDatabaseFilename(GFAgent::DB_AGENT, m_Dir / "n.db");
        auto schema = GFAgent::GetDatabaseSchema(GFAgent::DB_AGENT);
        ASSERT_TRUE(GFAgent::DoDatabase(GFAgent::DB_AGENT, schema.targetVersion, schema.scripts));
        CAgentLogWatcher::Clear();
        m_Watcher = std::make_unique<CAgentLogWatcher>("qvtest", false);
    }
    void TearDown() override
    {
        CSqliteDatabase::s_DbMaxWaitMsec = m_MaxWait;
        CSqliteDatabase::s_DbSleepMsec = m_Sleep;
        CAgentLogWatcher::s_MaxRows = 10000;
        m_Watcher.reset();
        CAgentLogWatcher::Clear();
    }
    std::string Rows(const std::string& columns = "code, severity, time, jTime, data")
    {
        return agenttest::Shell("sqlite3 -batch " + agenttest::Quote(m_Dir / "n.db") + " " +
                                agenttest::Quote("SELECT " + columns + " FROM AgentEvents ORDER BY rowid;"))
            .output;
    }
    void Log(QvaCore::LogLevel level, const std::string& text) { m_Watcher->DoLog(level, text, 0); }
    // Writers to the agent database fail at once while `locker` holds it.
    void FailFast()
    {
        CSqliteDatabase::s_DbMaxWaitMsec = 0;
        CSqliteDatabase::s_DbSleepMsec = 1;
    }

    agenttest::TempDir m_Dir;
    agenttest::LogCapture m_Quiet;  // the "!3010!" reports of failed inserts
    std::unique_ptr<CAgentLogWatcher> m_Watcher;
    unsigned m_MaxWait = CSqliteDatabase::s_DbMaxWaitMsec;
    unsigned m_Sleep = CSqliteDatabase::s_DbSleepMsec;
};

std::vector<int> Codes(const GFRpc::CAgentEvents& events)
{
    std::vector<int> codes;
    for (const auto& event : events)
        codes.push_back(event->code.value_or(-1));
    return codes;
}

}  // namespace

TEST_F(EventLogTest, LogCallsBecomeRows)
{
    using namespace QvaCore;
    const struct {
        LogLevel level;
        const char* text;
    } calls[] = {
        {LogLevel_Message, "!3010!no event: no bar early"},
        {LogLevel_Message, "^1700000000^4010|host"},
        {LogLevel_Warning, "!2001!^1700000001^12|x|"},
        {LogLevel_Message, "12345|five digits"},
        {LogLevel_Message, "|bar first"},
        {LogLevel_Error, "ab|letters"},
        {LogLevel_Message, "!never closed|x"},
        {LogLevel_Message, "^4102444800^7|past 2038"},
        {LogLevel_FatalError, "^1700000002^9|a|b|c"},
    };
    for (const auto& call : calls)
        Log(call.level, call.text);
    EXPECT_EQ(Rows("code, severity, CASE WHEN code = 0 THEN '' ELSE time END, "
                   "CASE WHEN code = 0 THEN '' ELSE jTime END, data"),
              "4010|1|1700000000|1700000000000|host\n"
              "12|2|1700000001|1700000001000|x|\n"
              "0|3|||letters\n"
              "7|1|4102444800|4102444800000|past 2038\n"
              "9|3|1700000002|1700000002000|a|b|c\n");
    // The event without a time group is stamped now: jTime in milliseconds, time rounded to seconds.
    EXPECT_EQ(Rows("abs(jTime - strftime('%s','now') * 1000) < 5000, time = (jTime + 500) / 1000 "
                   "FROM AgentEvents WHERE code = 0 --"),
              "1|1\n");
}

TEST_F(EventLogTest, StatusLevelOnlyRises)
{
    using namespace QvaCore;
    const struct {
        LogLevel level;
        const char* text;
        int expected;
    } steps[] = {
        {LogLevel_Info, "1|info", 0},     {LogLevel_Error, "not an event", 0}, {LogLevel_Message, "1|m", 1},
        {LogLevel_Warning, "2|w", 2},     {LogLevel_Error, "3|e", 3},          {LogLevel_Warning, "2|w", 3},
        {LogLevel_FatalError, "4|f", 4},  {LogLevel_Message, "1|m", 4},
    };
    for (const auto& step : steps) {
        Log(step.level, step.text);
        EXPECT_EQ(m_Watcher->GetStatusLevel(), step.expected) << step.text;
    }
}

TEST_F(EventLogTest, LockedDatabaseQueuesAndNextEventDrains)
{
    FailFast();
    {
        CSqliteDatabase locker;
        ASSERT_TRUE(locker.Open(GFAgent::DB_AGENT, GFAgent::JOURNALMODE_WAL, false));
        locker.Begin("EXCLUSIVE");
        for (const char* text : {"^100^1|a", "^101^2|b", "^102^3|c"})
            Log(QvaCore::LogLevel_Message, text);
        EXPECT_EQ(CAgentLogWatcher::QueuedCount(), 3u);
        // Queued events are handed out too, before any stored ones.
        GFRpc::CAgentEvents events;
        GFAgent::SAgentEventReceipt receipt;
        CAgentLogWatcher::FetchAll(events, nullptr, &receipt);
        EXPECT_EQ(Codes(events), (std::vector<int>{1, 2, 3}));
        locker.Commit();
    }
    EXPECT_EQ(Rows("code"), "");
    Log(QvaCore::LogLevel_Message, "^103^4|d");
    EXPECT_EQ(CAgentLogWatcher::QueuedCount(), 0u);
    EXPECT_EQ(Rows("code"), "4\n1\n2\n3\n");

    // The queue holds at most 1,024 events; the rest are dropped, never the queued ones.
    CSqliteDatabase locker;
    ASSERT_TRUE(locker.Open(GFAgent::DB_AGENT, GFAgent::JOURNALMODE_WAL, false));
    locker.Begin("EXCLUSIVE");
    for (int i = 0; i < 1030; ++i)
        Log(QvaCore::LogLevel_Message, "^200^" + std::to_string(1000 + i) + "|q");
    EXPECT_EQ(CAgentLogWatcher::QueuedCount(), CAgentLogWatcher::kMaxQueued);
    locker.Commit();
    Log(QvaCore::LogLevel_Message, "^300^5|e");
    EXPECT_EQ(Rows("count(*)"), "1029\n");
    EXPECT_EQ(Rows("max(code)"), "2023\n");
}

TEST_F(EventLogTest, FetchHandsOutUntilConfirmed)
{
    for (const char* text : {"^300^30|late", "^100^10|early", "^200^20|middle"})
        Log(QvaCore::LogLevel_Message, text);
    GFRpc::CAgentEvents events;
    GFAgent::SAgentEventReceipt receipt;
    ASSERT_TRUE(CAgentLogWatcher::FetchAll(events, nullptr, &receipt));
    EXPECT_EQ(Codes(events), (std::vector<int>{10, 20, 30}));  // jTime order
    EXPECT_EQ(events.items[0]->time.value_or(0), 100);
    EXPECT_EQ(events.items[0]->jTime.value_or(0), 100000);

    // A response that never went out: the same events come again.
    GFAgent::SAgentEventReceipt second;
    ASSERT_TRUE(CAgentLogWatcher::FetchAll(events, nullptr, &second));
    EXPECT_EQ(Codes(events), (std::vector<int>{10, 20, 30}));

    // An event logged between fetch and confirm survives the confirm.
    Log(QvaCore::LogLevel_Message, "^50^5|after the fetch");
    ASSERT_TRUE(CAgentLogWatcher::ConfirmFetch(second, nullptr));
    ASSERT_TRUE(CAgentLogWatcher::FetchAll(events, nullptr, &receipt));
    EXPECT_EQ(Codes(events), (std::vector<int>{5}));
    // An older receipt deletes nothing any more.
    EXPECT_FALSE(CAgentLogWatcher::ConfirmFetch(second, nullptr));
    ASSERT_TRUE(CAgentLogWatcher::ConfirmFetch(receipt, nullptr));
    ASSERT_TRUE(CAgentLogWatcher::FetchAll(events, nullptr, &receipt));
    EXPECT_TRUE(events.empty());

    // Saved events replay with jTime from time; Clear removes everything.
    GFRpc::CAgentEvents saved;
    ASSERT_TRUE(saved.Parse("<AgentEvents><AgentEvent code=\"77\" time=\"1700000000\" data=\"x|y\" severity=\"2\"/>"
                            "</AgentEvents>"));
    ASSERT_TRUE(CAgentLogWatcher::FromINI(saved));
    EXPECT_EQ(Rows(), "77|2|1700000000|1700000000000|x|y\n");
    ASSERT_TRUE(CAgentLogWatcher::Clear());
    EXPECT_EQ(Rows(), "");
}

TEST_F(EventLogTest, RowLimitDropsTheOldest)
{
    CAgentLogWatcher::s_MaxRows = 100;
    for (int i = 1; i <= 300; ++i)
        Log(QvaCore::LogLevel_Message, "4003|" + std::to_string(i));
    EXPECT_EQ(Rows("count(*) <= 163"), "1\n");
    EXPECT_EQ(Rows("max(CAST(data AS INTEGER))"), "300\n");
    EXPECT_GT(std::stoi(Rows("min(CAST(data AS INTEGER))")), 137);
}

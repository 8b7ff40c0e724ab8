// Scheduled tasks on an injected clock, with their list in the agent's real Settings table.
#include <gtest/gtest.h>

#include <filesystem>

#include "agent/comm/ScheduledTaskThread.h"
#include "agent/config/tests/AgentFixture.h"
#include "agent/core/tests/TestSupport.h"
#include "gfrpc/components.h"

using namespace GFAgent;

namespace {

// Every task is a component update unless listed otherwise; the update requests are recorded.
class RecordingTasks : public CScheduledTaskThread {
public:
    std::vector<int> triggered;
    std::vector<std::string> requests;
    std::map<int, int> types;
    int heartbeat = 600;

protected:
    bool GetTask(int id, int* type) override
    {
        triggered.push_back(id);
        *type = types.count(id) ? types[id] : kTaskComponentUpdate;
        return id != 404;
    }
    void RequestUpdate(const GFRpc::CCfUpdateComponents& request, int& status, std::string&) override
    {
        requests.push_back(request.ToXML());
        status = 0;
    }
    int HeartbeatSeconds() override { return heartbeat; }
};

class ScheduledTasks : public ::testing::Test {
protected:
    void SetUp() override { Start(); }
    void Start()
    {
        m_Agent.reset();
        m_Agent = std::make_unique<agenttest::TestAgent>(m_Dir.Path());
        ASSERT_TRUE(m_Agent->Ok());
    }
    CAgentApp& App() { return m_Agent->App(); }
    agenttest::TempDir m_Dir;
    agenttest::LogCapture m_Quiet;
    std::unique_ptr<agenttest::TestAgent> m_Agent;
};

}  // namespace

TEST(ScheduledTaskList, ParsingAndTheNextTask)
{
    struct Case {
        const char* text;
        CScheduledTaskThread::RunTimes list;
        long next;
    };
    std::vector<Case> cases = {
        {"", {}, -1},
        {"100,7,50,8,", {100, 7, 50, 8}, 1},
        {"100,7,100,8,", {100, 7, 100, 8}, 0},       // the first of equal times
        {"100,7,50,", {100, 7}, 0},                   // an unpaired last number has no task
        {"0,7,-5,8,", {0, 7, -5, 8}, -1},             // done or invalid: nothing due
        {"4102444800,9,2147483648,3,", {4102444800LL, 9, 2147483648LL, 3}, 1},  // after 2038
        {"x,7,30,2", {0, 7, 30, 2}, 1},
        {"99999999999999999999,1,", {0, 1}, -1},      // out of range reads as nothing due
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        auto list = CScheduledTaskThread::ParseNextRunTimes(c.text);
        EXPECT_EQ(list, c.list);
        EXPECT_EQ(CScheduledTaskThread::NextTask(list), c.next);
    }
}

TEST_F(ScheduledTasks, EarlierTaskFirstAndTheListSurvivesARestart)
{
    App().StoreSetting("ScheduledTaskNextRunTimes", "100,7,50,8,4102444800,9,");
    {
        RecordingTasks tasks;
        tasks.types[7] = 3;  // unknown type: traced, nothing else
        int64_t now = 75;
        tasks.SetClock([&] { return now; });
        tasks.Pass();
        EXPECT_EQ(tasks.triggered, (std::vector<int>{8}));
        now = 100;
        tasks.Pass();
        EXPECT_EQ(tasks.triggered, (std::vector<int>{8, 7}));
        EXPECT_EQ(tasks.requests.size(), 0u);  // task 8 at 75 s: the last contact (0) is recent enough
        // Without a configuration thread the list keeps its done tasks as done.
        EXPECT_EQ(App().GetSetting("ScheduledTaskNextRunTimes"), "0,7,0,8,4102444800,9,");
    }
    Start();
    EXPECT_EQ(App().GetSetting("ScheduledTaskNextRunTimes"), "0,7,0,8,4102444800,9,");
    RecordingTasks tasks;
    int64_t now = 4102444799;
    tasks.SetClock([&] { return now; });
    tasks.Pass();
    EXPECT_TRUE(tasks.triggered.empty());
    now = 4102444800;  // 2100-01-01
    tasks.Pass();
    EXPECT_EQ(tasks.triggered, (std::vector<int>{9}));
}

TEST_F(ScheduledTasks, ComponentUpdateOnlyWhenTheManagerIsOutOfTouch)
{
    const int64_t now = 1900000000;
    struct Case {
        const char* what;
        int heartbeat;
        int64_t agentToManager, managerToAgent;
        bool requested;
    };
    std::vector<Case> cases = {
        {"10 minutes after the last heartbeat", 600, now - 600, 0, false},
        {"25 minutes without contact", 600, now - 1500, now - 1600, true},
        {"the manager called 10 minutes ago", 600, now - 3000, now - 600, false},
        {"no interval: 30 minutes", 0, now - 1700, 0, false},
        {"no interval: 31 minutes", 0, now - 1860, 0, true},
        {"never in contact", 600, 0, 0, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        App().StoreSetting("ScheduledTaskNextRunTimes", std::to_string(now - 1) + ",5,");
        App().SetLastAgentToMgrSession(c.agentToManager);
        App().SetLastMgrToAgentSession(c.managerToAgent);
        RecordingTasks tasks;
        tasks.heartbeat = c.heartbeat;
        tasks.SetClock([&] { return now; });
        tasks.Pass();
        ASSERT_EQ(tasks.triggered, (std::vector<int>{5}));
        ASSERT_EQ(tasks.requests.size(), c.requested ? 1u : 0u);
        if (c.requested) {
            GFRpc::CCfUpdateComponents request;
            ASSERT_TRUE(request.Parse(tasks.requests[0]));
            EXPECT_FALSE(request.rollback);
            EXPECT_FALSE(request.checkVersion);
            EXPECT_EQ(request.sourceUrl, "");
            EXPECT_TRUE(request.components.empty());
        }
    }
}

TEST_F(ScheduledTasks, AMissingTaskIsDoneUntilTheNextRecompute)
{
    App().StoreSetting("ScheduledTaskNextRunTimes", "");
    {
        RecordingTasks tasks;
        tasks.SetClock([] { return int64_t(1000); });
        tasks.Pass();
        EXPECT_TRUE(tasks.triggered.empty());
        EXPECT_EQ(App().GetSetting("ScheduledTaskNextRunTimes"), "");  // nothing ran, nothing stored
    }
    App().StoreSetting("ScheduledTaskNextRunTimes", "10,404,2000,6,");
    RecordingTasks tasks;
    tasks.SetClock([] { return int64_t(1000); });
    tasks.Pass();
    tasks.Pass();
    EXPECT_EQ(tasks.triggered, (std::vector<int>{404}));
    EXPECT_EQ(App().GetSetting("ScheduledTaskNextRunTimes"), "0,404,2000,6,");
    tasks.OnSecurityConfigurationChanged();
    tasks.Pass();
    EXPECT_EQ(tasks.triggered, (std::vector<int>{404}));
}

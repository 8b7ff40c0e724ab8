// The anti-malware and URL-rating event stores on real database files, read back with the sqlcipher
// command line and the database key; CEF lines through a real rsyslogd.
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <thread>

#include "agent/config/ConfigUpdateThread.h"
#include "agent/app/AgentApp.h"
#include "agent/core/SqliteDatabase.h"
#include "agent/core/tests/TestSupport.h"
#include "agent/events/AntiMalware.h"
#include "agent/events/Nvs.h"
#include "gfrpc/events.h"
#include "qvacore/Log.h"
#include "qvacore/Settings.h"
#include "qvacore/Time.h"

using namespace GFAgent;
using agenttest::Quote;
using agenttest::Shell;

namespace {

const char* const kKey = agenttest::kRawDatabaseKey;

size_t Count(const std::string& text, const std::string& part)
{
    size_t n = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1))
        ++n;
    return n;
}

std::string Joined(const agenttest::LogCapture& log)
{
    std::string all;
    for (const auto& line : log.Lines())
        all += line + "\n";
    return all;
}

class EventStoreTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        std::filesystem::create_directories(m_Dir / "bin");
        m_App = std::make_unique<CAgentApp>();
        std::vector<std::string> args{m_Dir / "bin/qv_agent", "-w", m_Dir.Path()};
        std::vector<char*> argv;
        for (auto& arg : args)
            argv.push_back(arg.data());
        ASSERT_TRUE(m_App->ParseCommandLine(int(argv.size()), argv.data()));
        CSqliteDatabase::SetDatabaseKey(std::string(kKey));
        ASSERT_TRUE(m_App->PerformSchemaManagement(true, true));
        ASSERT_TRUE(m_App->LoadSecurityConfig());
        ASSERT_TRUE(agenttest::WaitFor([this] { return m_App->GetConfigUpdateThread()->getConfigOK(); }, 20000));
        CAntiMalware::OnSecurityConfigurationChanged();
        CNvs::Start();
    }
    void TearDown() override
    {
        m_App.reset();
        CSqliteDatabase::SetDatabaseKey(std::nullopt);
        QvaCore::CSettings::Set(nullptr);
        for (auto it = m_Mounts.rbegin(); it != m_Mounts.rend(); ++it)
            umount2(it->c_str(), MNT_DETACH);
    }
    // Rows of a query through the sqlcipher command line, one per line, columns split by '|'.
    std::string Sql(const std::string& file, const std::string& sql) const
    {
        auto r = Shell(agenttest::SqlcipherCommand(file, kKey, sql) + " | grep -v '^ok$'");
        return r.output;
    }
    std::string Am(const std::string& sql) const { return Sql(m_Dir / "am.db", sql); }
    std::string Nvs(const std::string& sql) const { return Sql(m_Dir / "nvs.db", sql); }
    void Install(std::unique_ptr<GFRpc::CSecurityConfiguration> config)
    {
        m_App->GetConfigUpdateThread()->InstallConfiguration(std::move(config), "", "");
        std::this_thread::sleep_for(std::chrono::milliseconds(2));  // a new configuration tick
    }
    // A 256 KiB tmpfs holding a copy of the database `name`, which the agent then uses.
    std::string SmallDisk(int id, const std::string& name)
    {
        std::string mount = m_Dir / ("small-" + name);
        std::filesystem::create_directories(mount);
        if (::mount("tmpfs", mount.c_str(), "tmpfs", 0, "size=256k") != 0)
            return "";
        m_Mounts.push_back(mount);
        std::filesystem::copy_file(m_Dir / name, mount + "/" + name);
        CSqliteDatabase::SetDatabaseFilename(id, mount + "/" + name);
        return mount + "/" + name;
    }

    agenttest::TempDir m_Dir;
    std::unique_ptr<CAgentApp> m_App;
    std::vector<std::string> m_Mounts;
};

std::unique_ptr<GFRpc::CSqlAmEvent> AmEvent(int64_t time, const std::string& path, const std::string& name)
{
    auto e = std::make_unique<GFRpc::CSqlAmEvent>();
    e->amConfigId = 4;
    e->recordTime = time;
    e->infectedFilePath = path;
    e->malwareName = name;
    e->scanType = 1;
    e->scanResultAction1 = 2;
    e->errorCode = 0;
    e->quarantineFileSizeBytes = 1LL << 33;
    return e;
}

std::unique_ptr<GFRpc::CSqlAsEvent> AsEvent(int64_t time, const std::string& name, int items)
{
    auto e = std::make_unique<GFRpc::CSqlAsEvent>();
    e->recordTime = time;
    e->spywareName = name;
    e->scanAction = 3;
    for (int i = 0; i < items; i++) {
        auto item = std::make_unique<GFRpc::CSqlAsEventItem>();
        item->infectedResource = name + "/item" + std::to_string(i);
        item->riskLevel = 10 + i;
        item->eventId = 999;  // replaced by the event's new id
        e->items.push_back(std::move(item));
    }
    return e;
}

}  // namespace

TEST_F(EventStoreTest, AntiMalwareRecordsAreStoredByElementName)
{
    CAntiMalware store;
    agenttest::LogCapture log;
    store.addEvent(*AmEvent(1000, "/tmp/a file's \"path\"", "EICAR"));
    GFRpc::CSqlAmEvents list;
    list.Add(AmEvent(2000, "/b", "X"));
    list.Add(AmEvent(3000, "/c", "Y"));
    store.addEvent(list);
    store.addEvent(*AsEvent(4000, "spy", 2));
    GFRpc::CSqlAsEvents spies;
    spies.Add(AsEvent(5000, "s1", 1));
    spies.Add(AsEvent(6000, "s2", 3));
    store.addEvent(spies);
    GFRpc::CSqlNvsEvent other;  // not one of the four names
    store.addEvent(other);
    store.CloseDb();

    EXPECT_EQ(Am("SELECT eventId, amConfigId, recordTime, infectedFilePath, malwareName, scanType, scanResultAction1, "
                 "scanResultAction2, quarantineFileSizeBytes FROM AntiMalwareEvents ORDER BY eventId;"),
              "1|4|1000|/tmp/a file's \"path\"|EICAR|1|2||8589934592\n"
              "2|4|2000|/b|X|1|2||8589934592\n"
              "3|4|3000|/c|Y|1|2||8589934592\n");
    EXPECT_EQ(Am("SELECT eventId, recordTime, spywareName, scanAction FROM AntiMalwareSpywareEvents ORDER BY eventId;"),
              "1|4000|spy|3\n2|5000|s1|3\n3|6000|s2|3\n");
    EXPECT_EQ(Am("SELECT eventId, infectedResource, riskLevel FROM AntiMalwareSpywareEventItems ORDER BY itemId;"),
              "1|spy/item0|10\n1|spy/item1|11\n2|s1/item0|10\n3|s2/item0|10\n3|s2/item1|11\n3|s2/item2|12\n");
    EXPECT_FALSE(log.Contains("!3010!")) << "no error";

    // Deleting a spyware event removes its items.
    Am("DELETE FROM AntiMalwareSpywareEvents WHERE eventId = 3;");
    EXPECT_EQ(Am("SELECT COUNT(*) FROM AntiMalwareSpywareEventItems;"), "3\n");

    // The manager's query of the spyware events carries their items.
    int code = 0;
    std::string text;
    auto events = CAntiMalware::GetAsEvents(nullptr, 0, 0, 0, 10, code, text);
    ASSERT_TRUE(events) << text;
    const auto& asList = dynamic_cast<const GFRpc::CSqlAsEvents&>(*events->list);
    ASSERT_EQ(asList.size(), 2u);
    ASSERT_EQ(asList.items[0]->items.size(), 2u);
    EXPECT_EQ(asList.items[0]->items[1]->infectedResource, "spy/item1");
    EXPECT_EQ(asList.items[1]->items.size(), 1u);
    // It survives the trip to the manager as XML.
    GFRpc::CEvents back;
    ASSERT_TRUE(back.Parse(events->ToXML(), &text)) << text;

    // A reset empties both event tables and, through the trigger, the items.
    CAntiMalware::OnDeactivate(nullptr);
    EXPECT_EQ(Am("SELECT (SELECT COUNT(*) FROM AntiMalwareEvents) + (SELECT COUNT(*) FROM AntiMalwareSpywareEvents) + "
                 "(SELECT COUNT(*) FROM AntiMalwareSpywareEventItems);"),
              "0\n");
}

TEST_F(EventStoreTest, TheManagersWindows)
{
    // 20,300 events in each store, event n at time n * 10.
    const std::string fill =
        "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 20300) ";
    Am(fill + "INSERT INTO AntiMalwareEvents (recordTime, malwareName) SELECT i * 10, 'm' || i FROM n;");
    Nvs(fill + "INSERT INTO NorvessaEvents (recordTime, url) SELECT i * 10, 'u' || i FROM n;");
    struct Case {
        const char* name;
        int64_t lastId, from, to;
        int max;
        int64_t first, last;  // ids returned, in order
        size_t count;
        int64_t lowestLeft;    // the smallest id left in the table afterwards
    } cases[] = {
        {"after id 10", 10, 0, 0, 5, 11, 15, 5, 1},
        {"lastId 256 purges nothing", 256, 0, 0, 2, 257, 258, 2, 1},
        {"max 0 gives one", 0, 0, 0, 0, 1, 1, 1, 1},
        {"window: its newest, in id order", 0, 1000, 2000, 10, 191, 200, 10, 1},
        {"window from a time on", 0, 202980, 0, 5, 20298, 20300, 3, 1},
        {"window after lastId", 150, 1000, 2000, 100, 151, 200, 50, 1},
        {"lastId 300 purges up to 44", 300, 0, 0, 1, 301, 301, 1, 45},
        {"max 50,000 gives 20,000", 300, 0, 0, 50000, 301, 20300, 20000, 45},
        {"window, max 50,000", 0, 10, 0, 50000, 301, 20300, 20000, 45},
    };
    for (int store = 0; store < 2; store++) {
        for (const Case& c : cases) {
            int code = 0;
            std::string text;
            std::vector<int64_t> ids;
            std::unique_ptr<GFRpc::CEvents> events;
            if (store == 0) {
                events = CAntiMalware::GetAmEvents(nullptr, c.lastId, c.from, c.to, c.max, code, text);
                ASSERT_TRUE(events) << text;
                for (const auto& e : dynamic_cast<const GFRpc::CSqlAmEvents&>(*events->list))
                    ids.push_back(*e->eventId);
            } else {
                events = CNvs::GetNvsEvents(nullptr, c.lastId, c.from, c.to, c.max, code, text);
                ASSERT_TRUE(events) << text;
                for (const auto& e : dynamic_cast<const GFRpc::CSqlNvsEvents&>(*events->list))
                    ids.push_back(*e->norvessaEventId);
            }
            ASSERT_EQ(ids.size(), c.count) << store << " " << c.name;
            EXPECT_EQ(ids.front(), c.first) << store << " " << c.name;
            EXPECT_EQ(ids.back(), c.last) << store << " " << c.name;
            EXPECT_TRUE(std::is_sorted(ids.begin(), ids.end())) << store << " " << c.name;
            std::string lowest = store == 0 ? Am("SELECT MIN(eventId) FROM AntiMalwareEvents;")
                                            : Nvs("SELECT MIN(norvessaEventId) FROM NorvessaEvents;");
            EXPECT_EQ(lowest, std::to_string(c.lowestLeft) + "\n") << store << " " << c.name;
        }
    }
}

TEST_F(EventStoreTest, QueryOfAnUnreadableDatabaseFails)
{
    std::filesystem::resize_file(m_Dir / "am.db", 0);
    std::ofstream(m_Dir / "nvs.db", std::ios::trunc) << std::string(8192, 'x');
    int code = 0;
    std::string text;
    agenttest::LogCapture log;
    EXPECT_FALSE(CAntiMalware::GetAmEvents(nullptr, 0, 0, 0, 10, code, text));
    EXPECT_EQ(code, 500);
    EXPECT_FALSE(text.empty());
    code = 0;
    EXPECT_FALSE(CNvs::GetNvsEvents(nullptr, 0, 0, 0, 10, code, text));
    EXPECT_EQ(code, 500);
}

// A full disk: 6012 once per configuration, the oldest events go, and the new event is stored.
TEST_F(EventStoreTest, FullDiskDropsTheOldestEvents)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root to mount a tmpfs";
    const std::string am = SmallDisk(DB_ANTIMALWARE, "am.db");
    const std::string nvs = SmallDisk(DB_NORVESSA, "nvs.db");
    ASSERT_FALSE(am.empty());
    ASSERT_FALSE(nvs.empty());
    CNvs::Start();
    CAntiMalware store;
    const std::string big(3000, 'p');  // a page each: one deletion frees one
    for (int which = 0; which < 2; which++) {
        const std::string& file = which == 0 ? am : nvs;
        const std::string table = which == 0 ? "AntiMalwareEvents" : "NorvessaEvents";
        const std::string id = which == 0 ? "eventId" : "norvessaEventId";
        auto add = [&](int n) {
            if (which == 0) {
                store.addEvent(*AmEvent(n, big + std::to_string(n), "m"));
            } else {
                GFRpc::CSqlNvsEvent e;
                e.recordTime = n;
                e.url = big + std::to_string(n);
                e.riskLevel = 50;
                CNvs::addEvent(nullptr, e);
            }
        };
        agenttest::LogCapture log;
        int n = 1;
        while (!log.Contains("6012|") && n < 1000)
            add(n++);
        ASSERT_LT(n, 1000) << "the disk never filled";
        EXPECT_FALSE(log.Contains("!3010!")) << which;
        // The event that met the full disk and every one after it are stored; the oldest went.
        for (int i = 0; i < 8; i++)
            add(n++);
        store.CloseDb();
        std::string newest = Sql(file, "SELECT MAX(" + id + ") FROM " + table + ";");
        std::string lowest = Sql(file, "SELECT MIN(" + id + ") FROM " + table + ";");
        EXPECT_EQ(newest, std::to_string(n - 1) + "\n") << which;
        EXPECT_GT(atoi(lowest.c_str()), 1) << which;
        EXPECT_EQ(Count(Joined(log), "6012|" + file + "|0|1"), 1u) << which;
        // A new configuration: the next full disk is reported again, once.
        agenttest::LogCapture again;
        if (which == 0)
            CAntiMalware::OnSecurityConfigurationChanged();
        else
            CNvs::Start();
        for (int i = 0; i < 5; i++)
            add(n++);
        EXPECT_TRUE(again.Contains("6012|" + file + "|0|1")) << which;
        EXPECT_FALSE(again.Contains("!3010!")) << which;
        store.CloseDb();
        EXPECT_EQ(Sql(file, "SELECT MAX(" + id + ") FROM " + table + ";"), std::to_string(n - 1) + "\n") << which;
    }
}

TEST(NvsCef, SeverityAndText)
{
    struct Case {
        int risk;
        const char* text;
        int severity;
    } cases[] = {{0, "Blocked By Administrator", 5}, {-4, "Dangerous", 8}, {1, "Dangerous", 8}, {50, "Dangerous", 8},
                 {51, "Highly Suspicious", 7},       {65, "Highly Suspicious", 7}, {66, "Suspicious", 6},
                 {70, "Suspicious", 6},              {71, "Untested", 5},          {72, "Suspicious", 6},
                 {80, "Suspicious", 6},              {81, "", 5},                  {100, "", 5}};
    for (const Case& c : cases) {
        const char* text = nullptr;
        EXPECT_EQ(CNvs::Severity(c.risk, &text), c.severity) << c.risk;
        EXPECT_STREQ(text, c.text) << c.risk;
    }
}

// Events recorded through the application: stored with their time and detect-only flag, and sent as CEF
// lines that a real rsyslogd receives and liblognorm's CEF parser splits.
TEST_F(EventStoreTest, UrlRatingEventsReachSyslogAndTheStore)
{
    if (Shell("command -v rsyslogd").status != 0 || !std::filesystem::exists("/usr/lib/x86_64-linux-gnu/rsyslog/mmnormalize.so"))
        GTEST_SKIP() << "rsyslogd with mmnormalize is not installed";
    agenttest::TempDir dir;
    const int port = 20000 + (getpid() * 7) % 20000;
    const std::string out = dir / "received.json";
    // The sender's header "<PRI>Mmm dd hh:mm:ss host ", then the CEF record.
    std::ofstream(dir / "cef.rb") << "version=2\nrule=:<%-:number%>%-:date-rfc3164% %-:word% %cef:cef%\n";
    std::ofstream(dir / "rsyslog.conf")
        << "global(workDirectory=\"" << dir.Path() << "\")\n"
        << "module(load=\"imudp\")\nmodule(load=\"mmnormalize\")\n"
        << "input(type=\"imudp\" address=\"127.0.0.1\" port=\"" << port << "\")\n"
        << "template(name=\"json\" type=\"string\" string=\"%$!cef%\\n\")\n"
        << "action(type=\"mmnormalize\" rulebase=\"" << dir / "cef.rb" << "\" useRawMsg=\"on\")\n"
        << "template(name=\"raw\" type=\"string\" string=\"%rawmsg%\\n\")\n"
        << "*.* action(type=\"omfile\" file=\"" << dir / "raw.log" << "\" template=\"raw\")\n"
        << "*.* action(type=\"omfile\" file=\"" << out << "\" template=\"json\")\n";
    auto daemon = Shell("rsyslogd -f " + Quote(dir / "rsyslog.conf") + " -i " + Quote(dir / "rsyslog.pid") +
                        " >/dev/null 2>&1; echo $?");
    ASSERT_EQ(daemon.output, "0\n");
    for (int i = 0; i < 50 && Shell("ss -lunH 'sport = :" + std::to_string(port) + "' | grep -q .").status != 0; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(100));

    auto config = std::make_unique<GFRpc::CSecurityConfiguration>();
    config->agentConfiguration->syslogEnabled = true;
    config->agentConfiguration->syslogHost = "127.0.0.1";
    config->agentConfiguration->syslogPort = port;
    config->agentConfiguration->syslogFormat = 1;
    Install(std::move(config));
    struct Case {
        int risk;
        bool detectOnly;
        const char* url;
    } cases[] = {
        {0, false, "http://a.example/"},
        {70, false, "http://b.example/x"},
        {71, false, "http://c.example/"},
        {30, true, "http://d.example/?q=1&r=\\path"},
    };
    int64_t before = QvaCore::TimeNowMillis();
    for (const Case& c : cases) {
        if (c.detectOnly) {
            auto detect = std::make_unique<GFRpc::CSecurityConfiguration>();
            detect->agentConfiguration->syslogEnabled = true;
            detect->agentConfiguration->syslogHost = "127.0.0.1";
            detect->agentConfiguration->syslogPort = port;
            detect->agentConfiguration->syslogFormat = 1;
            detect->nvsConfig->enabled = true;
            detect->nvsConfig->detectOnly = true;
            Install(std::move(detect));
        }
        GFRpc::CSqlNvsEvent e;
        e.url = c.url;
        e.riskLevel = c.risk;
        e.blockReason = 2;
        e.detectOnly = !c.detectOnly;  // the configuration decides
        m_App->AddNvsEvent(nullptr, e);
    }
    std::string received;
    for (int i = 0; i < 50; ++i) {
        received = agenttest::ReadText(out);
        if (std::count(received.begin(), received.end(), '\n') >= 4)
            break;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    Shell("kill $(cat " + Quote(dir / "rsyslog.pid") + ")");
    // Each line as the parser split it, read with python's json module: signature, name, severity,
    // request and msg, tab-separated.
    auto fields = Shell("python3 -c 'import json,sys\nfor l in open(sys.argv[1]):\n d=json.loads(l); "
                        "e=d[\"Extensions\"]\n print(\"\\t\".join([d[\"SignatureID\"], d[\"Name\"], d[\"Severity\"], "
                        "e[\"request\"], e[\"msg\"]]))' " +
                        Quote(out));
    EXPECT_EQ(fields.output,
              "5000000\tNorvessa\t5\thttp://a.example/\tBlocked By Administrator\n"
              "5000000\tNorvessa\t6\thttp://b.example/x\tSuspicious\n"
              "5000000\tNorvessa\t5\thttp://c.example/\tUntested\n"
              "5000001\tNorvessa\t8\thttp://d.example/?q=1&r=\\path\tDangerous\n")
        << received;
    // On the wire the URL's "=" and "\" are escaped.
    EXPECT_NE(agenttest::ReadText(dir / "raw.log").find(" request=http://d.example/?q\\=1&r\\=\\\\path msg=Dangerous"),
              std::string::npos)
        << agenttest::ReadText(dir / "raw.log");
    EXPECT_EQ(Nvs("SELECT url, riskLevel, blockReason, detectOnly FROM NorvessaEvents ORDER BY norvessaEventId;"),
              "http://a.example/|0|2|0\nhttp://b.example/x|70|2|0\nhttp://c.example/|71|2|0\n"
              "http://d.example/?q=1&r=\\path|30|2|1\n");
    int64_t earliest = atoll(Nvs("SELECT MIN(recordTime) FROM NorvessaEvents;").c_str());
    EXPECT_GE(earliest, before);
    EXPECT_LE(earliest, QvaCore::TimeNowMillis());

    // With syslog off the event is still stored.
    Install(std::make_unique<GFRpc::CSecurityConfiguration>());
    GFRpc::CSqlNvsEvent quiet;
    quiet.url = "http://e.example/";
    quiet.riskLevel = 60;
    m_App->AddNvsEvent(nullptr, quiet);
    EXPECT_EQ(Nvs("SELECT COUNT(*) FROM NorvessaEvents;"), "5\n");
    CNvs::OnDeactivate(nullptr);
    EXPECT_EQ(Nvs("SELECT COUNT(*) FROM NorvessaEvents;"), "0\n");
}

TEST_F(EventStoreTest, PreloadLinkFollowsTheFeature)
{
    // A program directory no shell would take unquoted.
    const std::string program = m_Dir / "bin dir; touch pwned";
    const std::string work = m_Dir / "work";
    std::filesystem::create_directories(program);
    std::filesystem::create_directories(work);
    std::ofstream(program + "/preload.gff") << "compiled";
    GFRpc::CSecurityConfiguration config;
    config.nvsConfig->enabled = true;
    config.nvsConfig->detectOnly = true;
    config.nvsConfig->portListId = 7;
    auto& list = config.portLists->AddNew();
    list.id = 7;
    list.items = "80\n8080";
    CNvs::UpdateConfig(config, program, work);
    EXPECT_EQ(std::filesystem::read_symlink(work + "/preload.gff"), program + "/preload.gff");
    EXPECT_EQ(agenttest::ReadText(work + "/preload.gff"), "compiled");
    EXPECT_FALSE(std::filesystem::exists(work + "/pwned"));
    EXPECT_FALSE(std::filesystem::exists("pwned"));
    EXPECT_EQ(CNvs::Config()->ports, "80\n8080");
    EXPECT_TRUE(CNvs::Config()->detectOnly);
    // Again: the link is there already, nothing changes.
    CNvs::UpdateConfig(config, program, work);
    EXPECT_EQ(std::filesystem::read_symlink(work + "/preload.gff"), program + "/preload.gff");
    config.nvsConfig->enabled = false;
    CNvs::UpdateConfig(config, program, work);
    EXPECT_FALSE(std::filesystem::is_symlink(work + "/preload.gff"));
    EXPECT_TRUE(std::filesystem::exists(program + "/preload.gff"));
}

// The log-inspection thread: the engine's files, alerts into lca.db (read back with the sqlcipher
// shell) and as syslog/CEF datagrams (read back by tshark), storage limits, the manager's fetch,
// engine failures and stops at any moment.

#include <gtest/gtest.h>
#include <sys/mount.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "agent/config/ConfigUpdateThread.h"
#include "agent/app/AgentApp.h"
#include "agent/core/SqliteDatabase.h"
#include "agent/core/tests/TestSupport.h"
#include "agent/loginspect/LogInspectionThread.h"
#include "gfrpc/events.h"
#include "gfrpc/secconfig.h"
#include "qvacore/Settings.h"
#include "qvacore/http.h"

using GFAgent::CDeleteOnDestroyFileOutputStream;
using GFAgent::CLogInspectionThread;
using agenttest::Quote;
using agenttest::Shell;

namespace {

const char* const kKey = agenttest::kRawDatabaseKey;

std::string ReadFile(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

std::string ShortHostName()
{
    char name[256] = "";
    gethostname(name, sizeof name - 1);
    std::string host = name;
    return host.substr(0, host.find('.'));
}

std::string B64(const std::string& text) { return QvaCore::toBase64String(text); }

std::string Localfile(const std::string& location)
{
    return "<localfile>\n  <log_format>syslog</log_format>\n  <location>" + location + "</location>\n</localfile>\n";
}

size_t Count(const std::string& text, const std::string& part)
{
    size_t n = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1))
        ++n;
    return n;
}

template <class F>
bool WaitFor(F&& done, int seconds = 20)
{
    return agenttest::WaitFor(std::forward<F>(done), seconds * 1000);
}

class LogInspectionTest : public ::testing::Test {
protected:
    void SetUp() override { CLogInspectionThread::ResetStorageWarnings(); }
    void TearDown() override
    {
        m_Thread.reset();
        if (m_App)
            m_App->StopLogInspectionThread();
        m_App.reset();
        GFAgent::CSqliteDatabase::SetDatabaseKey(std::nullopt);
        QvaCore::CSettings::Set(nullptr);
        if (!m_Mount.empty())
            umount2(m_Mount.c_str(), MNT_DETACH);
    }

    // An application working in `dir` (the test's directory by default), with a configuration thread.
    void StartApp(std::string dir = "")
    {
        m_WorkDir = dir.empty() ? m_Dir.Path() : dir;
        std::filesystem::create_directories(m_Dir / "bin");
        m_App = std::make_unique<CAgentApp>();
        std::vector<std::string> args{m_Dir / "bin/qv_agent", "-w", m_WorkDir};
        std::vector<char*> argv;
        for (auto& arg : args)
            argv.push_back(arg.data());
        ASSERT_TRUE(m_App->ParseCommandLine(int(argv.size()), argv.data()));
        GFAgent::CSqliteDatabase::SetDatabaseKey(std::string(kKey));
        ASSERT_TRUE(m_App->PerformSchemaManagement(true, true));
        ASSERT_TRUE(m_App->LoadSecurityConfig());
        // The thread installs what it starts with (none here) first; the tests' configurations come after.
        ASSERT_TRUE(WaitFor([this] { return m_App->GetConfigUpdateThread()->getConfigOK(); }));
    }

    // A configuration: syslog to the collector in `format`, the two clip levels, minimum free disk.
    std::unique_ptr<GFRpc::CSecurityConfiguration> Config(int format = 0, int syslogClip = 0, int storageClip = 0,
                                                         int minFreeMb = 1)
    {
        auto config = std::make_unique<GFRpc::CSecurityConfiguration>();
        auto& ac = *config->agentConfiguration;
        ac.syslogEnabled = true;
        ac.syslogHost = "127.0.0.1";
        ac.syslogPort = m_Collector.Port();
        ac.syslogFormat = format;
        ac.logInspectionClipLevel1 = syslogClip;
        ac.logInspectionClipLevel2 = storageClip;
        ac.integrityCount = minFreeMb;
        return config;
    }
    static void AddRule(GFRpc::CSecurityConfiguration& config, int id, const std::string& name,
                        const std::string& identifier, const std::string& engineIds, const std::string& ruleXml,
                        const std::string& logFiles)
    {
        auto& rule = config.logInspectionRules->AddNew();
        rule.id = id;
        rule.name = name;
        rule.identifier = identifier;
        rule.engineRuleIds = engineIds;
        rule.ruleXml = B64(ruleXml);
        rule.logFilesXml = B64(logFiles);
    }
    static void AddDecoder(GFRpc::CSecurityConfiguration& config, int id, const std::string& xml)
    {
        auto& decoder = config.logInspectionDecoders->AddNew();
        decoder.id = id;
        decoder.decoderXml = B64(xml);
    }
    // The engine's test rule set over one log file: manager rule 11 ("1000001") holds the rules,
    // manager rule 12 ("999999") the frequency rule.
    std::unique_ptr<GFRpc::CSecurityConfiguration> RulesetConfig(const std::string& log, int format = 0)
    {
        auto config = Config(format);
        AddRule(*config, 11, "SSH and web", "1000001", "5706,5710,5715,5716,5718,31101,31103,31108",
                ReadFile(std::string(LORIX_RULESET) + "/LArules.xml"), Localfile(log));
        AddRule(*config, 12, "Repeated failures", "999999", "5720", "", Localfile(" " + log + "\n"));
        AddDecoder(*config, 1, ReadFile(std::string(LORIX_RULESET) + "/LAdecoders.xml"));
        return config;
    }
    void Install(std::unique_ptr<GFRpc::CSecurityConfiguration> config)
    {
        m_App->GetConfigUpdateThread()->InstallConfiguration(std::move(config), "", "");
        std::this_thread::sleep_for(std::chrono::milliseconds(2));  // a new configuration tick
    }
    // A thread that is not started, with lca.db open and engine rule 5716 mapped to manager rule 11,
    // under the given configuration: what the alert hooks need without an engine.
    std::unique_ptr<CLogInspectionThread> AlertThread(std::unique_ptr<GFRpc::CSecurityConfiguration> config)
    {
        AddRule(*config, 11, "R", "5", "5716", "", "");
        Install(std::move(config));
        auto thread = std::make_unique<CLogInspectionThread>();
        EXPECT_TRUE(thread->OpenDatabase());
        thread->SetIdMap({{5716, 11}});
        return thread;
    }
    std::string Db() const { return m_WorkDir + "/lca.db"; }
    agenttest::CommandResult Sql(const std::string& sql) const
    {
        return Shell(agenttest::SqlcipherCommand(Db(), kKey, sql));
    }
    std::string Rows(const std::string& sql) const { return Sql(sql).output; }
    int64_t RowCount() const { return atoll(Rows("SELECT COUNT(*) FROM LogInspectionEvents;").c_str()); }

    // Appends lines to the followed file, as a syslog daemon would.
    void Append(const std::string& path, const std::vector<std::string>& lines)
    {
        std::ofstream out(path, std::ios::app);
        for (const auto& line : lines)
            out << line << "\n";
    }
    // Writes a line the engine alerts on until its datagram arrives: the collector follows the file.
    bool WaitForCollector(const std::string& log)
    {
        // The collector opens the file at its end when it starts: warm lines until one is alerted,
        // then until the last one written is (it may come a pass after the one before it).
        for (int i = 0; i < 40; ++i) {
            const std::string user = "warm" + std::to_string(i);
            Append(log, {"Dec 12 23:00:00 host sshd[7]: Accepted password for " + user + " from 198.18.0.9 port 1 ssh2"});
            std::string d = m_Collector.ReceiveWithin(500);
            if (d.empty())
                continue;
            for (int k = 0; k < 20 && d.find("for " + user + " from") == std::string::npos; ++k)
                d = m_Collector.ReceiveWithin(500);
            while (!m_Collector.ReceiveWithin(300).empty()) {
            }
            return true;
        }
        return false;
    }
    std::string LogText() const
    {
        std::string all;
        for (const auto& line : m_Log.Lines())
            all += line + "\n";
        return all;
    }
    static bool FdOpenOn(const std::string& suffix)
    {
        for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
            std::error_code ec;
            std::string target = std::filesystem::read_symlink(entry.path(), ec).string();
            if (!ec && target.size() >= suffix.size() && target.compare(target.size() - suffix.size(), suffix.size(), suffix) == 0)
                return true;
        }
        return false;
    }

    agenttest::TempDir m_Dir;
    agenttest::LogCapture m_Log;
    agenttest::Collector m_Collector;
    std::string m_WorkDir;
    std::string m_Mount;
    std::unique_ptr<CAgentApp> m_App;
    std::unique_ptr<CLogInspectionThread> m_Thread;
};

// An engine record the alert hooks take, with the strings it points at.
struct SAlert {
    RuleInfo rule{};
    Eventinfo ev{};
    std::string location = "/var/log/auth.log", host = "web1", src = "198.18.0.2", user = "root",
                full = "Dec 12 23:00:00 web1 sshd[1]: Failed password for root", description = "Desc",
                group = "sshd,";
    explicit SAlert(int sigid, int level, bool withHost = true)
    {
        rule.sigid = sigid;
        rule.level = level;
        rule.comment = description.data();
        rule.group = group.data();
        ev.generated_rule = &rule;
        ev.location = location.data();
        ev.hostname = withHost ? host.data() : ev.location;
        ev.srcip = src.data();
        ev.dstuser = user.data();
        ev.full_log = full.data();
        ev.log = full.data();
        ev.time = 1765580400;
    }
};

}  // namespace

TEST_F(LogInspectionTest, EngineFilesFromPayloads)
{
    StartApp();
    // Decoders: two equal blocks, one differing only in leading blanks, a text whose rest begins with
    // the end tag, and text after the last end tag.
    GFRpc::CLogInspectionDecoders decoders;
    auto decoder = [&](const std::string& xml) { decoders.AddNew().decoderXml = B64(xml); };
    const std::string d1 = "<decoder name=\"a\">\n  <prematch>^a</prematch>\n</decoder>";
    const std::string d2 = "\n<decoder name=\"b\"><prematch>^b</prematch></decoder>";
    decoder(d1 + d1 + "\ntrailing text dropped");
    decoder(d1 + "  " + d1 + d2);
    decoder(d2 + "</decoder><decoder name=\"c\"><prematch>^c</prematch></decoder>");
    // Rules: a location twice (the second with blanks around it), a block without <location>, an
    // engine id listed by two rules, ids with blanks and a token that is no number.
    GFRpc::CLogInspectionRules rules;
    auto rule = [&](int id, const std::string& ids, const std::string& ruleXml, const std::string& files) {
        auto& r = rules.AddNew();
        r.id = id;
        r.engineRuleIds = ids;
        r.ruleXml = B64(ruleXml);
        r.logFilesXml = B64(files);
    };
    const std::string f1 = Localfile("/var/log/a.log");
    const std::string f1again = "<localfile><location>\t/var/log/a.log \n</location><log_format>syslog</log_format></localfile>";
    const std::string noLocation = "<localfile><log_format>syslog</log_format></localfile>";
    const std::string f2 = "\n<localfile><location>/var/log/b.log</location><log_format>syslog</log_format></localfile>";
    const std::string r1 = "<group name=\"roots,\"><rule id=\"1\" level=\"0\" noalert=\"1\"><category>syslog</category></rule>"
                           "</group>\n<group name=\"a,\"><rule id=\"100\" level=\"3\"><decoded_as>a</decoded_as></rule></group>\n";
    const std::string r2 = "<group name=\"b,\"><rule id=\"200\" level=\"4\"><decoded_as>b</decoded_as></rule></group>\n";
    rule(7, "100, 101,x", r1, f1 + noLocation);
    rule(8, "101,200", r2, f1again + f2 + "</localfile>");

    auto conf = std::make_unique<CDeleteOnDestroyFileOutputStream>(m_Dir / "LAconf.xml");
    auto dec = std::make_unique<CDeleteOnDestroyFileOutputStream>(m_Dir / "LAdecoders.xml");
    auto rul = std::make_unique<CDeleteOnDestroyFileOutputStream>(m_Dir / "LArules.xml");
    CLogInspectionThread::IdMap ids;
    ASSERT_EQ(CLogInspectionThread::BuildXMLConfigFiles(rules, decoders, conf.get(), dec.get(), rul.get(), &ids), 0);

    // Each block ends at its end tag: f1's newline went with the dropped block after it.
    EXPECT_EQ(ReadFile(m_Dir / "LAconf.xml"), "<lorix_config>\n<rules>\n<include>LArules.xml</include>\n</rules>\n" +
                                                  f1.substr(0, f1.size() - 1) + f2 + "</lorix_config>");
    EXPECT_EQ(ReadFile(m_Dir / "LAdecoders.xml"), d1 + "  " + d1 + d2);
    EXPECT_EQ(ReadFile(m_Dir / "LArules.xml"), r1 + r2 + "\n<!-- EOF -->");
    EXPECT_EQ(ids, (CLogInspectionThread::IdMap{{100, 7}, {101, 7}, {200, 8}}));

    // The engine reads what was written: the same payloads without the decoder it would refuse as a
    // duplicate (the copy with leading blanks, which the files keep).
    decoders.items.erase(decoders.items.begin() + 1);
    conf.reset();  // each stream deletes its file: the old ones go before the new ones are made
    dec.reset();
    rul.reset();
    conf = std::make_unique<CDeleteOnDestroyFileOutputStream>(m_Dir / "LAconf.xml");
    dec = std::make_unique<CDeleteOnDestroyFileOutputStream>(m_Dir / "LAdecoders.xml");
    rul = std::make_unique<CDeleteOnDestroyFileOutputStream>(m_Dir / "LArules.xml");
    ASSERT_EQ(CLogInspectionThread::BuildXMLConfigFiles(rules, decoders, conf.get(), dec.get(), rul.get(), nullptr), 0);
    std::ofstream(m_Dir / "b.log") << "b line\n";
    auto run = Shell(std::string(LORIX_RUN) + " --datadir " + Quote(m_Dir.Path()) + " " + Quote(m_Dir / "LAconf.xml") +
                     " " + Quote(m_Dir / "LAdecoders.xml") + " " + Quote(m_Dir / "LArules.xml") + " " +
                     Quote(m_Dir / "b.log"));
    EXPECT_EQ(run.status, 0) << run.output;
    EXPECT_NE(run.output.find("rule=200 level=4 decoder=b "), std::string::npos) << run.output;

    // Without a configuration the files hold only their frames; the streams delete their files.
    auto c2 = std::make_unique<CDeleteOnDestroyFileOutputStream>(m_Dir / "c2");
    auto d3 = std::make_unique<CDeleteOnDestroyFileOutputStream>(m_Dir / "d2");
    auto r3 = std::make_unique<CDeleteOnDestroyFileOutputStream>(m_Dir / "r2");
    ASSERT_EQ(CLogInspectionThread::BuildXMLConfigFiles(c2.get(), d3.get(), r3.get(), nullptr), 0);
    EXPECT_EQ(ReadFile(m_Dir / "c2").size(), 63u + 15u);
    EXPECT_EQ(ReadFile(m_Dir / "d2"), "");
    EXPECT_EQ(ReadFile(m_Dir / "r2"), "\n<!-- EOF -->");
    conf.reset();
    c2.reset();
    EXPECT_FALSE(std::filesystem::exists(m_Dir / "LAconf.xml"));
    EXPECT_FALSE(std::filesystem::exists(m_Dir / "c2"));
    EXPECT_EQ(CLogInspectionThread::BuildXMLConfigFiles(nullptr, d3.get(), r3.get(), nullptr), 1);
}

TEST_F(LogInspectionTest, SyslogAndCefLinesReadByTshark)
{
    StartApp();
    auto config = Config();
    AddRule(*config, 11, "Big id", "1000001", "1", "", "");
    AddRule(*config, 12, "Small id", "999999", "2", "", "");
    AddRule(*config, 13, "Bad id", "abc", "3", "", "");
    AddRule(*config, 14, "No id", "", "4", "", "");
    Install(std::move(config));
    CLogInspectionThread thread;
    thread.GetSyslogger().UpdateConfig();
    char cef[128] = "";
    GFAgent::CSyslogger::AppendHeaderCEF(cef, sizeof cef);
    const std::string host = thread.GetSyslogger().GetLocalHostName();

    const struct {
        uint32_t managerId;
        int level;
        int format;
        bool withHost;
        std::string line;
    } cases[] = {
        {11, 7, 0, true,
         "qva_lca: Alert Level: 7; Rule: 3000001 - Big id - Desc; Location: /var/log/auth.log; srcip: 198.18.0.2; "
         "user: root; Dec 12 23:00:00 web1 sshd[1]: Failed password for root"},
        {12, 15, 1, true,
         std::string(cef) + "999999|Small id|10|cn1=0 cs1=Desc fname=/var/log/auth.log src=198.18.0.2 duser=root "
                            "shost=web1 msg=Dec 12 23:00:00 web1 sshd[1]: Failed password for root"},
        {13, 16, 2, false,
         std::string(cef) + "40|Bad id|9|cn1=0 cn1Label=Host ID cs1=Desc cs1Label=LI Description "
                            "fname=/var/log/auth.log src=198.18.0.2 duser=root "
                            "msg=Dec 12 23:00:00 web1 sshd[1]: Failed password for root"},
        {14, 0, 1, false,
         std::string(cef) + "40|No id|3|cn1=0 cs1=Desc fname=/var/log/auth.log src=198.18.0.2 duser=root "
                            "msg=Dec 12 23:00:00 web1 sshd[1]: Failed password for root"},
    };
    for (const auto& c : cases) {
        SAlert alert(int(c.managerId), c.level, c.withHost);
        thread.GetSyslogger().SetSyslogFormat(c.format);
        std::string line;
        ASSERT_TRUE(thread.SyslogFormat(&alert.ev, c.managerId, line));
        EXPECT_EQ(line, c.line);
        thread.SyslogSend(&alert.ev, c.managerId);
        std::string datagram = m_Collector.Receive();
        std::string parsed = agenttest::Tshark(m_Dir, datagram);
        EXPECT_NE(parsed.find("16\t6\t" + host), std::string::npos) << parsed;
        EXPECT_NE(parsed.find(c.line.substr(0, 40)), std::string::npos) << parsed;
        EXPECT_EQ(datagram.substr(datagram.size() - c.line.size()), c.line);
    }
    const std::string log = LogText();
    // One error line each time the line is formed (here twice: formatted, then sent).
    EXPECT_EQ(Count(log, "Identifier for LI rule (id=13) is not a number: abc"), 2u) << log;
    EXPECT_EQ(Count(log, "Identifier for LI rule"), 2u) << log;
    const struct {
        int level, severity;
    } severities[] = {{0, 3}, {3, 3}, {4, 6}, {7, 6}, {8, 8}, {12, 10}, {15, 10}, {16, 9}, {-1, 9}};
    for (const auto& s : severities)
        EXPECT_EQ(CLogInspectionThread::CefSeverity(s.level), s.severity) << s.level;
}

TEST_F(LogInspectionTest, ClipLevelsAndUnmappedIds)
{
    StartApp();
    const struct {
        int syslogClip, storageClip, level;
        bool sent, stored;
    } cases[] = {
        {3, 6, 5, false, false},  // the storage clip keeps it from both, though the syslog clip is lower
        {3, 6, 7, true, true},
        {6, 0, 5, false, true},
        {6, 0, 6, true, true},
        {0, 0, 0, true, true},
    };
    int64_t stored = 0;
    for (const auto& c : cases) {
        auto thread = AlertThread(Config(0, c.syslogClip, c.storageClip));
        SAlert alert(5716, c.level);
        CLogInspectionThread::LORIXLog(thread.get(), &alert.ev);
        EXPECT_EQ(!m_Collector.ReceiveWithin(c.sent ? 5000 : 300).empty(), c.sent) << c.level;
        stored += c.stored;
        EXPECT_EQ(RowCount(), stored) << c.level;
    }
    // An engine id the map does not know: an error line, nothing sent or stored.
    CLogInspectionThread thread;
    ASSERT_TRUE(thread.OpenDatabase());
    SAlert alert(9999, 12);
    CLogInspectionThread::LORIXLog(&thread, &alert.ev);
    CLogInspectionThread::LORIXLog(nullptr, &alert.ev);
    CLogInspectionThread::LORIXLog(&thread, nullptr);
    EXPECT_TRUE(m_Collector.ReceiveWithin(300).empty());
    EXPECT_EQ(RowCount(), stored);
    EXPECT_TRUE(m_Log.Contains("LORIX id does not map to QVM id"));

    // A row as stored: NULL for absent texts, " " for an absent program, time x 1,000, the rule's
    // earlier events after the full log.
    SAlert last(5716, 9);
    last.ev.dstuser = nullptr;
    char first[] = "first line", second[] = "second line";
    char* earlier[] = {first, second, nullptr, nullptr};
    last.rule.last_events = earlier;
    thread.SetIdMap({{5716, 11}});
    CLogInspectionThread::LORIXLog(&thread, &last.ev);
    EXPECT_EQ(earlier[0], nullptr);
    EXPECT_EQ(Rows("SELECT recorded, logInspectionRuleId, ruleId, level, groups, hostname, quote(programName), "
                   "location, sourceIP, quote(destinationUser), quote(protocol), description, fullLog FROM "
                   "LogInspectionEvents ORDER BY logInspectionEventId DESC LIMIT 1;"),
              "1765580400000|11|5716|9|sshd,|web1|' '|/var/log/auth.log|198.18.0.2|NULL|NULL|Desc|"
              "Dec 12 23:00:00 web1 sshd[1]: Failed password for root\nfirst line\nsecond line\n");
}

TEST_F(LogInspectionTest, DatabaseLimitDropsUntilAPurgeFreesPages)
{
    StartApp();
    QvaCore::CSettings::Get()->Write("LiDbMaxMb", 1);
    auto owned = AlertThread(Config(0, 100));  // no syslog lines
    CLogInspectionThread& thread = *owned;
    SAlert alert(5716, 5);
    alert.full = std::string(100000, 'x');
    alert.ev.full_log = alert.ev.log = alert.full.data();
    // About 5 rows of 200 KB fill a megabyte, counted as the database sees its pages (the write-ahead
    // log holds them until a checkpoint).
    for (int i = 0; i < 40; ++i)
        CLogInspectionThread::LORIXLog(&thread, &alert.ev);
    const int64_t before = RowCount();
    EXPECT_GE(before, 4);  // each row carries the text twice (log and full log)
    EXPECT_LE(before, 6);
    for (int i = 0; i < 20; ++i)
        CLogInspectionThread::LORIXLog(&thread, &alert.ev);
    EXPECT_EQ(RowCount(), before);
    const std::string log = LogText();
    EXPECT_EQ(Count(log, "6011|" + Db() + "|1048576|0"), 1u) << log;

    // The manager's fetch purges what it acknowledged; the freed pages take alerts again.
    int status = 0;
    std::string error;
    int64_t maxId = atoll(Rows("SELECT MAX(logInspectionEventId) FROM LogInspectionEvents;").c_str());
    auto events = CLogInspectionThread::GetEvents(nullptr, maxId + 2000, 0, 0, 10, status, error);
    ASSERT_TRUE(events) << error;
    EXPECT_EQ(RowCount(), 0);
    CLogInspectionThread::LORIXLog(&thread, &alert.ev);
    EXPECT_EQ(RowCount(), 1);
}

TEST_F(LogInspectionTest, LowDiskDropsUntilSpaceReturns)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root to mount a tmpfs";
    m_Mount = m_Dir / "small";
    std::filesystem::create_directories(m_Mount);
    ASSERT_EQ(mount("tmpfs", m_Mount.c_str(), "tmpfs", 0, "size=8m"), 0);
    StartApp(m_Mount);
    auto owned = AlertThread(Config(0, 100, 0, 5));
    CLogInspectionThread& thread = *owned;
    SAlert alert(5716, 5);
    {
        std::ofstream filler(m_Mount + "/filler", std::ios::binary);
        std::string block(1 << 20, 'f');
        for (int i = 0; i < 4; ++i)
            filler << block;
    }
    // The space is looked at on every eighth alert; from then on on every alert until it returns.
    for (int i = 0; i < 20; ++i)
        CLogInspectionThread::LORIXLog(&thread, &alert.ev);
    EXPECT_EQ(RowCount(), 7);
    std::filesystem::remove(m_Mount + "/filler");
    for (int i = 0; i < 3; ++i)
        CLogInspectionThread::LORIXLog(&thread, &alert.ev);
    EXPECT_EQ(RowCount(), 10);
    const std::string log = LogText();
    EXPECT_EQ(Count(log, "6012|"), 1u) << log;
    EXPECT_NE(log.find("6012|" + m_Mount + "/lca.db|"), std::string::npos) << log;
    EXPECT_NE(log.find("|5\n"), std::string::npos) << log;
}

TEST_F(LogInspectionTest, FetchPurgeWindowsAndActivation)
{
    StartApp();
    {
        GFAgent::CSqliteDatabase db(nullptr, "test");
        ASSERT_TRUE(db.Open(GFAgent::DB_LOGINSPECTION, GFAgent::JOURNALMODE_WAL, false));
        db.Begin();
        auto insert = db.Prepare("INSERT INTO LogInspectionEvents (recorded, ruleId, fullLog) VALUES (?1, ?2, ?3);");
        for (int i = 1; i <= 25000; ++i) {
            insert.Reset();
            insert.Bind(1, int64_t(i) * 1000);
            insert.Bind(2, i);
            insert.Bind(3, "line " + std::to_string(i));
            insert.ExecuteUpdate();
        }
        db.Commit();
    }
    int status = 0;
    std::string error;
    auto ids = [](const std::unique_ptr<GFRpc::CEvents>& events) {
        std::vector<int64_t> out;
        for (const auto& row : static_cast<GFRpc::CSqlLogInspectionEvents&>(*events->list))
            out.push_back(*row->logInspectionEventId);
        return out;
    };
    auto events = CLogInspectionThread::GetEvents(nullptr, 2500, 0, 0, 3, status, error);
    ASSERT_TRUE(events) << error;
    EXPECT_EQ(ids(events), (std::vector<int64_t>{2501, 2502, 2503}));
    EXPECT_EQ(Rows("SELECT MIN(logInspectionEventId), COUNT(*) FROM LogInspectionEvents;"), "501|24500\n");
    auto& row = *static_cast<GFRpc::CSqlLogInspectionEvents&>(*events->list).items[0];
    EXPECT_EQ(row.recorded, 2501000);
    EXPECT_EQ(row.fullLog, "line 2501");
    EXPECT_FALSE(row.hostname.has_value());

    const struct {
        int64_t lastId, from, to;
        int limit;
        size_t count;
        int64_t first, last;
    } cases[] = {
        {0, 0, 0, 0, 1, 501, 501},                       // limit 0: one row
        {0, 0, 0, -5, 1, 501, 501},
        {0, 0, 0, 50000, 20000, 501, 20500},              // at most 20,000
        {0, 100000, 200000, 5, 5, 196, 200},              // window below the purge: nothing before 501
        {0, 1000000, 2000000, 5, 5, 1996, 2000},          // the newest of the window, in id order
        {1998, 1000000, 2000000, 50, 2, 1999, 2000},      // and above lastId
        {0, 24999000, 0, 10, 2, 24999, 25000},            // from only
        {0, 0, 600000, 3, 3, 598, 600},                   // to only
    };
    for (const auto& c : cases) {
        auto result = CLogInspectionThread::GetEvents(nullptr, c.lastId, c.from, c.to, c.limit, status, error);
        ASSERT_TRUE(result) << error;
        auto got = ids(result);
        if (c.from == 100000) {
            EXPECT_TRUE(got.empty());
            continue;
        }
        ASSERT_EQ(got.size(), c.count) << c.limit << " " << c.from;
        EXPECT_EQ(got.front(), c.first);
        EXPECT_EQ(got.back(), c.last);
        EXPECT_TRUE(std::is_sorted(got.begin(), got.end()));
    }
    std::string xml = CLogInspectionThread::GetEvents(nullptr, 0, 0, 0, 1, status, error)->ToXML();
    EXPECT_NE(xml.find("<LogInspectionEvents>"), std::string::npos) << xml;

    EXPECT_TRUE(CLogInspectionThread::OnActivation(nullptr));
    EXPECT_EQ(RowCount(), 0);

    // A database that does not open: 500 and the text.
    GFAgent::CSqliteDatabase::SetDatabaseKey(std::nullopt);
    status = 0;
    EXPECT_FALSE(CLogInspectionThread::GetEvents(nullptr, 0, 0, 0, 1, status, error));
    EXPECT_EQ(status, 500);
    EXPECT_EQ(error, "Error opening log inspection database");
    EXPECT_FALSE(CLogInspectionThread::OnActivation(nullptr));
}

TEST_F(LogInspectionTest, AlertsFromAFollowedFile)
{
    StartApp();
    const std::string log = m_Dir / "auth.log";
    Append(log, {});
    Install(RulesetConfig(log));
    m_App->StartLogInspectionThread();
    ASSERT_TRUE(WaitFor([&] { return m_Log.Contains("8102|"); }));
    ASSERT_TRUE(WaitForCollector(log));
    const int64_t warmRows = RowCount();
    const int64_t before = time(nullptr) * 1000;
    Append(log, {
                    "Dec 12 23:00:01 web1 sshd[100]: Failed password for root from 198.18.0.2 port 4001 ssh2",
                    "Dec 12 23:00:02 web1 sshd[100]: Failed password for root from 198.18.0.2 port 4002 ssh2",
                    "Dec 12 23:00:03 web1 sshd[100]: Failed password for root from 198.18.0.2 port 4003 ssh2",
                    "Dec 12 23:00:04 web1 sshd[100]: Failed password for root from 198.18.0.2 port 4004 ssh2",
                    "198.18.0.3 - - [12/Dec/2026:23:00:05 +0000] \"GET /missing HTTP/1.1\" 404 12",
                });
    ASSERT_TRUE(WaitFor([&] { return RowCount() >= warmRows + 5; })) << RowCount();
    const int64_t after = time(nullptr) * 1000;
    EXPECT_EQ(Rows("SELECT logInspectionRuleId, ruleId, level, sourceIP, quote(destinationUser), quote(programName), "
                   "hostname FROM LogInspectionEvents WHERE logInspectionEventId > " + std::to_string(warmRows) +
                   " ORDER BY logInspectionEventId;"),
              "11|5716|5|198.18.0.2|'root'|'sshd'|web1\n"
              "11|5716|5|198.18.0.2|'root'|'sshd'|web1\n"
              "11|5716|5|198.18.0.2|'root'|'sshd'|web1\n"
              "12|5720|10|198.18.0.2|'root'|'sshd'|web1\n"
              "11|31101|5|198.18.0.3|NULL|' '|" + ShortHostName() + "\n");
    // The frequency rule's row holds its line and then the earlier ones it counted (the one that
    // completed the count is not listed).
    std::string full = Rows("SELECT fullLog FROM LogInspectionEvents WHERE ruleId = 5720;");
    EXPECT_EQ(full.rfind("Dec 12 23:00:04 web1 sshd[100]: Failed password for root from 198.18.0.2 port 4004 ssh2\n", 0), 0u)
        << full;
    EXPECT_EQ(Count(full, "Failed password"), 3u) << full;
    EXPECT_NE(full.find("port 4004 ssh2\nDec 12 23:00:03 web1 sshd[100]: Failed password for root from 198.18.0.2 "
                        "port 4003 ssh2\nDec 12 23:00:02 "),
              std::string::npos)
        << full;
    for (const std::string& recorded : {Rows("SELECT MIN(recorded) FROM LogInspectionEvents WHERE ruleId = 5716;"),
                                        Rows("SELECT recorded FROM LogInspectionEvents WHERE ruleId = 5720;")}) {
        int64_t value = atoll(recorded.c_str());
        EXPECT_EQ(value % 1000, 0);
        EXPECT_GE(value, before - 1000);
        EXPECT_LE(value, after);
    }
    // The same alerts as plain syslog lines.
    std::vector<std::string> lines;
    for (std::string d; lines.size() < 5 && !(d = m_Collector.ReceiveWithin(5000)).empty();)
        lines.push_back(d.substr(d.find("qva_lca: ")));
    ASSERT_EQ(lines.size(), 5u);
    EXPECT_EQ(lines[0], "qva_lca: Alert Level: 5; Rule: 3000001 - SSH and web - SSHD authentication failed.; Location: " +
                            log + "; srcip: 198.18.0.2; user: root; Dec 12 23:00:01 web1 sshd[100]: Failed password "
                                  "for root from 198.18.0.2 port 4001 ssh2");
    EXPECT_EQ(lines[3].rfind("qva_lca: Alert Level: 10; Rule: 999999 - Repeated failures - Multiple SSHD "
                             "authentication failures.; Location: ", 0), 0u) << lines[3];
    EXPECT_EQ(lines[4], "qva_lca: Alert Level: 5; Rule: 3000001 - SSH and web - Web server 400 error code; Location: " +
                            log + "; srcip: 198.18.0.3; 198.18.0.3 - - [12/Dec/2026:23:00:05 +0000] \"GET /missing "
                                  "HTTP/1.1\" 404 12");
    // The engine's files exist only while it reads them; its queues sit in the working directory.
    for (const char* name : {"LAconf.xml", "LAdecoders.xml", "LArules.xml"})
        EXPECT_FALSE(std::filesystem::exists(m_Dir / name)) << name;
    EXPECT_TRUE(std::filesystem::exists(m_Dir / "fts-queue"));

    // A new configuration rebuilds the thread: a rule it adds fires on lines written afterwards.
    auto config = RulesetConfig(log);
    AddRule(*config, 20, "Sudo", "1", "5401,5402,5403", "", "");
    Install(std::move(config));
    m_App->OnSecurityConfigurationChanged();
    ASSERT_TRUE(WaitFor([&] { return Count(LogText(), "8102|") >= 2; }));
    ASSERT_TRUE(WaitForCollector(log));
    const int64_t rows = RowCount();
    Append(log, {"Dec 12 23:01:00 web1 sudo:     root : TTY=pts/0 ; PWD=/root ; USER=root ; COMMAND=/bin/true"});
    ASSERT_TRUE(WaitFor([&] { return RowCount() > rows; }));
    EXPECT_EQ(Rows("SELECT logInspectionRuleId FROM LogInspectionEvents ORDER BY logInspectionEventId DESC LIMIT 1;"),
              "20\n");

    // The agent stops in order.
    m_App->StopLogInspectionThread();
    EXPECT_FALSE(FdOpenOn("/lca.db"));
}

TEST_F(LogInspectionTest, BadRulesReportAndRecover)
{
    StartApp();
    const std::string log = m_Dir / "auth.log";
    Append(log, {});
    const std::string sshd = "<decoder name=\"sshd\"><program_name>^sshd$</program_name><prematch>^</prematch></decoder>";
    const struct {
        std::string decoders, rules, expected;
    } cases[] = {
        {sshd, "<group name=\"g,\">\n<rule id=\"10\" level=\"3\">\n<match>x</match>\n</rul>\n</group>",
         "line 4"},
        {sshd, "<group name=\"g,\"><rule id=\"10\" level=\"3\"><decoded_as>nosuch</decoded_as></rule></group>",
         "nosuch"},
        {sshd, "<group name=\"g,\"><rule id=\"10\" level=\"3\"><regex>a\\qb</regex></rule></group>", "a\\qb"},
        {sshd, "<group name=\"g,\"><rule id=\"10\" level=\"3\"><if_sid>777</if_sid></rule></group>", "777"},
        {"<decoder name=\"d\"><prematch>^x</prematch><regex>^x (\\S+)</regex><order>nosuchfield</order></decoder>",
         "<group name=\"g,\"><rule id=\"10\" level=\"3\"><match>x</match></rule></group>", "nosuchfield"},
    };
    const int heartbeats = m_App->GetEarlyHeartbeatRequests();
    int n = 0;
    for (const auto& c : cases) {
        auto config = Config();
        AddRule(*config, 11, "R", "1", "10", c.rules, Localfile(log));
        AddDecoder(*config, 1, c.decoders);
        Install(std::move(config));
        auto thread = std::make_unique<CLogInspectionThread>();
        const std::string before = LogText();
        ASSERT_TRUE(thread->start(50, true));
        ASSERT_TRUE(WaitFor([&] { return !thread->isRunning(); })) << c.expected;
        thread->join();
        const std::string all = LogText();
        std::string added = all.substr(std::min(before.size(), all.size()));
        EXPECT_EQ(Count(added, "8100|"), 1u) << added;
        EXPECT_NE(added.find(c.expected), std::string::npos) << added;
        EXPECT_EQ(Count(added, "8102|"), 0u) << added;
        EXPECT_EQ(m_App->GetSetting("LIrecovered"), "true");
        for (const char* name : {"LAconf.xml", "LAdecoders.xml", "LArules.xml"})
            EXPECT_FALSE(std::filesystem::exists(m_Dir / name)) << name;
        EXPECT_FALSE(FdOpenOn("/lca.db"));
        EXPECT_EQ(m_App->GetEarlyHeartbeatRequests(), heartbeats + ++n);
    }
    // The next good configuration: 8102, the flag back to false and one more early heartbeat.
    Install(RulesetConfig(log));
    m_Thread = std::make_unique<CLogInspectionThread>();
    ASSERT_TRUE(m_Thread->start(50, true));
    ASSERT_TRUE(WaitFor([&] { return m_App->GetSetting("LIrecovered") == "false"; }));
    EXPECT_TRUE(m_Log.Contains("8102|"));
    EXPECT_EQ(m_App->GetEarlyHeartbeatRequests(), heartbeats + n + 1);
    EXPECT_TRUE(m_Thread->StopThread());
    EXPECT_FALSE(m_Thread->isRunning());
}

TEST_F(LogInspectionTest, StopAtAnyMoment)
{
    StartApp();
    const std::string log = m_Dir / "auth.log";
    Append(log, {});
    // A large rule set, so that the stop comes while the engine still reads it.
    std::string rules = "<group name=\"roots,\"><rule id=\"1\" level=\"0\" noalert=\"1\"><category>syslog</category>"
                        "</rule></group>\n<group name=\"big,\">\n";
    for (int i = 0; i < 4000; ++i)
        rules += "<rule id=\"" + std::to_string(10000 + i) + "\" level=\"3\"><decoded_as>sshd</decoded_as><regex>^x" +
                 std::to_string(i) + " (\\S+) from (\\d+.\\d+.\\d+.\\d+)</regex><description>rule " +
                 std::to_string(i) + "</description></rule>\n";
    rules += "</group>\n";
    auto config = Config();
    AddRule(*config, 11, "Big", "1", "10000", rules, Localfile(log));
    AddDecoder(*config, 1, "<decoder name=\"sshd\"><program_name>^sshd$</program_name><prematch>^</prematch></decoder>");
    Install(std::move(config));
    {
        // The set loads (how long it takes is printed for the report).
        auto start = std::chrono::steady_clock::now();
        CLogInspectionThread thread;
        ASSERT_TRUE(thread.start(50, true));
        ASSERT_TRUE(WaitFor([&] { return m_Log.Contains("8102|") || m_Log.Contains("8100|"); }, 60));
        ASSERT_TRUE(m_Log.Contains("8102|")) << LogText();
        std::cout << "start of 4,000 rules: "
                  << std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count()
                  << " ms\n";
        EXPECT_TRUE(thread.StopThread());
    }
    for (int delayMs : {0, 1, 20, 100, 300, 600}) {
        CLogInspectionThread thread;
        ASSERT_TRUE(thread.start(50, true));
        std::this_thread::sleep_for(std::chrono::milliseconds(delayMs));
        auto start = std::chrono::steady_clock::now();
        EXPECT_TRUE(thread.StopThread());
        auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
        EXPECT_FALSE(thread.isRunning());
        std::cout << "stop after " << delayMs << " ms took " << ms.count() << " ms\n";
    }
    EXPECT_FALSE(m_Log.Contains("8100|")) << LogText();
    // A thread that never started.
    {
        CLogInspectionThread idle;
        EXPECT_TRUE(idle.StopThread());
    }
    EXPECT_FALSE(FdOpenOn("/lca.db"));
}

// The application object: command line and paths, persistent data, the Settings table.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>

#include "agent/app/AgentApp.h"
#include "agent/core/DatabaseSchema.h"
#include "agent/core/SqliteDatabase.h"
#include "agent/core/tests/TestSupport.h"
#include "qvacore/CmdLine.h"
#include "qvacore/Settings.h"

using agenttest::LogCapture;

namespace {

class AgentAppTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        m_Bin = m_Dir / "bin";
        std::filesystem::create_directories(m_Bin);
    }
    void TearDown() override { QvaCore::CSettings::Set(nullptr); }

    // Parses a command line of the program m_Bin/<program>.
    bool Parse(CAgentApp& app, std::vector<std::string> args, const std::string& program = "qv_agent")
    {
        args.insert(args.begin(), m_Bin + "/" + program);
        std::vector<char*> argv;
        for (auto& arg : args)
            argv.push_back(arg.data());
        return app.ParseCommandLine(static_cast<int>(argv.size()), argv.data());
    }

    agenttest::TempDir m_Dir;
    std::string m_Bin;
};

mode_t ModeOf(const std::string& path)
{
    struct stat st;
    return stat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

}  // namespace

TEST_F(AgentAppTest, DerivedPathsWithoutOptions)
{
    CAgentApp app;
    ASSERT_TRUE(Parse(app, {}));
    const std::string b = m_Bin + "/";
    struct {
        std::string actual;
        std::string expected;
    } const paths[] = {
        {app.GetProgramDir(), m_Bin},
        {app.GetPlatformFile(), b + "qv_agent.platform"},
        {app.GetCompilerPath(), b + "qvc"},
        {app.GetScriptPluginPath(), b + "libLuaScript.so"},
        {app.GetWorkingDir(), m_Bin},
        {app.GetConfigFile(), b + "qv_agent.config"},
        {app.GetVmotionFile(), b + "qv_agent.vmotion"},
        {app.GetQuarantineDir(), b + "quarantined/"},
        {app.GetLibDir(), b + "lib/"},
        {app.GetSettingsFile(), b + "qv_agent.ini"},
        {app.GetAgentDbFile(), b + "qv_agent.db"},
        {app.GetLogFile(), b + "qv_agent.log"},
        {app.GetVersionFile(), b + "qv_agent.version"},
        {app.GetAgentCertFile(), b + "qv_agent.crt"},
        {app.GetManagerCaCertFile(), b + "qv_agent_qvm.crt"},
        {app.GetSiDbFile(), b + "si.db"},
        {app.GetLcaDbFile(), b + "lca.db"},
        {app.GetAmDbFile(), b + "am.db"},
        {app.GetNvsDbFile(), b + "nvs.db"},
        {app.GetDiagDir(), b + "diag/"},
        {app.GetCrashFile(), b + "qv_agent.core"},
        {GFAgent::CSqliteDatabase::GetDatabaseFilename(GFAgent::DB_INTEGRITY), b + "si.db"},
    };
    for (const auto& path : paths)
        EXPECT_EQ(path.actual, path.expected);
    EXPECT_EQ(app.GetListenPort(), 4118);
    EXPECT_FALSE(app.IsDebug() || app.IsTestMode() || app.IsRescue());
    EXPECT_EQ(ModeOf(app.GetDiagDir()), 0700u);
}

TEST_F(AgentAppTest, CommandLineTable)
{
    const std::string wd = m_Dir / "deep/work";
    const std::string compiler = m_Dir / "myqvc";
    std::ofstream(compiler) << "#!/bin/sh\n";
    chmod(compiler.c_str(), 0755);
    const std::string plainFile = m_Dir / "notexec";
    std::ofstream(plainFile) << "x";

    struct Case {
        std::vector<std::string> args;
        bool ok;
        std::string program;
        std::function<void(const CAgentApp&)> check;
    };
    const Case cases[] = {
        {{"-w", wd, "-d", "-t"}, true, "qv_agent", [&](const CAgentApp& app) {
             EXPECT_EQ(app.GetWorkingDir(), wd);
             EXPECT_EQ(app.GetAgentDbFile(), wd + "/qv_agent.db");
             EXPECT_EQ(app.GetLibDir(), wd + "/lib/");
             EXPECT_EQ(app.GetConfigFile(), wd + "/qv_agent.config");
             EXPECT_EQ(app.GetPlatformFile(), m_Bin + "/qv_agent.platform");  // beside the program
             EXPECT_TRUE(app.IsDebug() && app.IsTestMode());
             EXPECT_EQ(ModeOf(wd), 0700u);  // created, and searchable by its owner
             EXPECT_EQ(ModeOf(wd + "/diag/"), 0700u);
         }},
        {{"--workdir=" + wd, "--libdir", "/opt/libs/", "--qvc", compiler}, true, "agent.bin",
         [&](const CAgentApp& app) {
             EXPECT_EQ(app.GetProgramName(), "agent");
             EXPECT_EQ(app.GetAppName(), "agent.bin");
             EXPECT_EQ(app.GetSettingsFile(), wd + "/agent.ini");
             EXPECT_EQ(app.GetManagerCaCertFile(), wd + "/agent_qvm.crt");
             EXPECT_EQ(app.GetLibDir(), "/opt/libs/");
             EXPECT_EQ(app.GetCompilerPath(), compiler);
         }},
        {{"-c", plainFile}, true, "qv_agent", [&](const CAgentApp& app) { EXPECT_EQ(app.GetCompilerPath(), m_Bin + "/qvc"); }},
        {{"-p", "0"}, true, "qv_agent", [](const CAgentApp& app) { EXPECT_EQ(app.GetListenPort(), 0); }},
        {{"-p", "70000"}, true, "qv_agent", [](const CAgentApp& app) { EXPECT_EQ(app.GetListenPort(), 70000 & 0xffff); }},
        {{"-r", "-P", "secret", "-H", "1"}, true, "qv_agent", [](const CAgentApp& app) {
             EXPECT_TRUE(app.IsRescue());
             EXPECT_EQ(app.GetRescuePassword(), "secret");
             EXPECT_EQ(app.GetRescueCommand(), "harden");
             EXPECT_EQ(app.GetRescueArgument(), "1");
         }},
        {{"-r", "-R", "/q/file", "-H", "0"}, true, "qv_agent", [](const CAgentApp& app) {
             EXPECT_EQ(app.GetRescueCommand(), "restore");
             EXPECT_EQ(app.GetRescueArgument(), "/q/file");
             EXPECT_EQ(app.GetRescuePassword(), "");
         }},
        {{"-H", "2"}, false, "qv_agent", nullptr},
        {{"--no-such-option"}, false, "qv_agent", nullptr},
    };
    for (const Case& c : cases) {
        std::string line;
        for (const auto& arg : c.args)
            line += arg + " ";
        SCOPED_TRACE(line);
        CAgentApp app;
        EXPECT_EQ(Parse(app, c.args, c.program), c.ok);
        if (c.ok && c.check)
            c.check(app);
    }
}

// Relative path options name files from the directory the agent is started in; they must still name
// them once the agent has changed into its working directory.
TEST_F(AgentAppTest, RelativePathOptionsAreMadeAbsolute)
{
    const std::string dir = m_Dir.Path();
    std::filesystem::create_directories(dir + "/tools");
    const std::string compiler = dir + "/tools/myqvc";
    std::ofstream(compiler) << "#!/bin/sh\n";
    chmod(compiler.c_str(), 0755);
    char before[4096];
    ASSERT_NE(getcwd(before, sizeof before), nullptr);
    ASSERT_EQ(chdir(dir.c_str()), 0);
    struct Case {
        std::vector<std::string> args;
        std::string compiler, workDir, libDir;
    } const cases[] = {
        {{"-c", "tools/myqvc", "-w", "work", "-l", "libs"}, compiler, dir + "/work", dir + "/libs"},
        {{"--qvc=./tools/../tools/myqvc", "--workdir", "./a/../work2/", "--libdir", "work2/lib/"}, compiler,
         dir + "/work2", dir + "/work2/lib/"},
        // a directory is no program: the compiler beside the program, whatever the current directory
        {{"-c", "tools", "-w", "work"}, m_Bin + "/qvc", dir + "/work", dir + "/work/lib/"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args[1]);
        CAgentApp app;
        ASSERT_TRUE(Parse(app, c.args));
        EXPECT_EQ(app.GetCompilerPath(), c.compiler);
        EXPECT_EQ(app.GetWorkingDir(), c.workDir);
        EXPECT_EQ(app.GetLibDir(), c.libDir);
        // the oracle: the paths name the same files from another directory
        ASSERT_EQ(chdir("/"), 0);
        if (c.compiler == compiler) {
            EXPECT_EQ(access(app.GetCompilerPath().c_str(), X_OK), 0);
        }
        EXPECT_TRUE(std::filesystem::is_directory(app.GetWorkingDir()));
        ASSERT_EQ(chdir(dir.c_str()), 0);
    }
    ASSERT_EQ(chdir(before), 0);
}

TEST_F(AgentAppTest, ListenPortFromTheSettingsFile)
{
    struct Case {
        std::string stored;
        std::vector<std::string> args;
        uint16_t port;
        bool warned;
    };
    const Case cases[] = {
        {"5000", {}, 5000, false},
        {"70000", {}, 4118, true},
        {"0", {}, 4118, true},
        {"5000", {"-p", "6000"}, 6000, false},
        {"70000", {"-p", "6000"}, 6000, false},  // not read when the option is given
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.stored);
        std::ofstream(m_Bin + "/qv_agent.ini") << "ListenPort=" << c.stored << "\n";
        LogCapture log;
        CAgentApp app;
        ASSERT_TRUE(Parse(app, c.args));
        EXPECT_EQ(app.GetListenPort(), c.port);
        EXPECT_EQ(log.Contains("ListenPort value out of range (1-65535).  Reverting to default value of 4118"), c.warned);
    }
}

TEST_F(AgentAppTest, PersistentDataRead)
{
    struct Case {
        std::string ini;
        int32_t commSize;
        bool relay;
        std::string ipv4;
        int64_t lastAgentToMgr;
    };
    const Case cases[] = {
        {"CommSize=512\n", 1 << 20, false, "", 0},
        {"CommSize=4096\nLastAgentToMgr=1700000000\n", 4 << 20, false, "", 1700000000},
        {"CommSize=3000000\n", 1 << 20, false, "", 0},  // 3,072,000,000 bytes: beyond the limit's range
        {"CommSize=12x\n", 1 << 20, false, "", 0},
        {"[RelayServer]\nEnabled=1\nIPv4Addr=198.18.0.1\n", 1 << 20, true, "198.18.0.1", 0},
        {"[RelayServer]\nEnabled=0\n", 1 << 20, false, "", 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.ini);
        std::ofstream(m_Bin + "/qv_agent.ini") << "Interfaces=old\nPacketCounters=1\n" << c.ini;
        CAgentApp app;
        ASSERT_TRUE(Parse(app, {}));
        app.PersistentDataRead();
        EXPECT_EQ(app.GetCommSize(), c.commSize);
        EXPECT_EQ(app.IsRelayEnabled(), c.relay);
        EXPECT_EQ(app.GetRelayIPv4Addr(), c.ipv4);
        EXPECT_EQ(app.GetLastAgentToMgr(), c.lastAgentToMgr);
        EXPECT_FALSE(app.GetSettingsObject()->HasEntry("Interfaces"));
        EXPECT_FALSE(app.GetSettingsObject()->HasEntry("PacketCounters"));
        EXPECT_EQ(ModeOf(app.GetSettingsFile()), 0600u);
    }
}

TEST_F(AgentAppTest, ManagerVersion)
{
    struct Case {
        const char* text;
        int major, minor, build;
    };
    const Case cases[] = {
        {"QVM 9.0 (9.0.1234)", 9, 0, 1234},
        {"QVM without a triple", 0, 0, 0},
        {"Manager (9.0.1234)", 0, 0, 0},
        {"", 0, 0, 0},
    };
    CAgentApp app;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        app.SetLastMgrVersion(c.text);
        int major = -1, minor = -1, build = -1;
        app.GetLastMgrVersion(major, minor, build);
        EXPECT_EQ(major, c.major);
        EXPECT_EQ(minor, c.minor);
        EXPECT_EQ(build, c.build);
    }
    EXPECT_TRUE(app.ManagerVersionIsGreaterOrEqual(0, 0, 0));
    EXPECT_FALSE(app.ManagerVersionIsGreaterOrEqual(0, 0, 1));
    app.SetLastMgrVersion("QVM (9.0.1234)");
    EXPECT_TRUE(app.ManagerVersionIsGreaterOrEqual(9, 0, 1234));
    EXPECT_TRUE(app.ManagerVersionIsGreaterOrEqual(8, 99, 9999));
    EXPECT_FALSE(app.ManagerVersionIsGreaterOrEqual(9, 0, 1235));
    EXPECT_FALSE(app.ManagerVersionIsGreaterOrEqual(9, 1, 0));
}

TEST_F(AgentAppTest, SettingsTable)
{
    CAgentApp app;
    ASSERT_TRUE(Parse(app, {}));
    // Without the database the getters answer empty and the stores do nothing.
    EXPECT_EQ(app.GetSetting("lastBoot"), "");
    int number = 7;
    EXPECT_FALSE(app.GetSetting("lastBoot", number));
    EXPECT_EQ(number, 7);

    auto schema = GFAgent::GetDatabaseSchema(GFAgent::DB_AGENT);
    ASSERT_TRUE(GFAgent::DoDatabase(GFAgent::DB_AGENT, schema.targetVersion, schema.scripts));
    app.StoreSetting("lastBoot", 1700000000);
    app.StoreSetting("lastBoot", 1700000001);
    app.StoreSetting("name", "text 'with' quotes");
    app.StoreSetting("blob", std::vector<uint8_t>{0, 1, 2, 255});
    EXPECT_TRUE(app.GetSetting("lastBoot", number));
    EXPECT_EQ(number, 1700000001);
    EXPECT_EQ(app.GetSetting("name"), "text 'with' quotes");
    EXPECT_FALSE(app.GetSetting("name", number));
    std::vector<uint8_t> blob;
    EXPECT_TRUE(app.GetSetting("blob", blob));
    EXPECT_EQ(blob, (std::vector<uint8_t>{0, 1, 2, 255}));
    auto rows = agenttest::Shell("sqlite3 -batch " + agenttest::Quote(app.GetAgentDbFile()) +
                                 " 'SELECT name, value, hex(valueBinary) FROM Settings ORDER BY name;'");
    EXPECT_EQ(rows.output, "blob||000102FF\nlastBoot|1700000001|\nname|text 'with' quotes|\n");
}

TEST(TokenizeTest, SeparatorsMakeNoEmptyItems)
{
    std::vector<std::string> items;
    Tokenize(items, "  Appl\tLstn\n\nCfg ", " \t\n");
    EXPECT_EQ(items, (std::vector<std::string>{"Appl", "Lstn", "Cfg"}));
    items.clear();
    Tokenize(items, " \t ", " \t\n");
    EXPECT_TRUE(items.empty());
}

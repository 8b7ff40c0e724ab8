// Diagnostic packages built in-process against the agent's real files, checked with unzip, zipinfo,
// openssl and xmllint; the crash record over fixture dumps.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "agent/comm/CreateDiagnosticThread.h"
#include "agent/comm/tests/ConfiguredAgent.h"
#include "agent/core/SqliteDatabase.h"

using namespace GFAgent;
using agenttest::Quote;
using agenttest::ReadText;
using agenttest::Shell;

#ifndef QV_SUPPORT_TEST_KEY
#define QV_SUPPORT_TEST_KEY QV_SOURCE_ROOT "/agent/comm/tests/fixtures/support_test.key"
#endif

namespace {

class Diagnostic : public ::testing::Test {
protected:
    void SetUp() override
    {
        m_Agent = std::make_unique<agenttest::ConfiguredAgent>(m_Dir.Path());
        std::string error;
        ASSERT_TRUE(m_Agent->Start(error)) << error;
        // The state-capture script beside the program.
        std::filesystem::copy_file(QV_SOURCE_ROOT "/agent/comm/qva-state-capture.sh", m_Dir / "qva-state-capture.sh");
        CCreateDiagnosticThread::SetDumpConfigFile(m_Dir / "dumpadm.conf");
        CCreateDiagnosticThread::SetKdumpPaths(m_Dir / "kdump-tools", m_Dir / "var-crash");
        // The settings file exists once something was written to it.
        App().GetSettingsObject()->Write("DiagnosticTest", "1");
        App().GetSettingsObject()->Flush();
    }
    void TearDown() override
    {
        CCreateDiagnosticThread::SetDumpConfigFile("/etc/dumpadm.conf");
        CCreateDiagnosticThread::SetKdumpPaths("/etc/default/kdump-tools", "/var/crash");
        m_Agent.reset();
    }
    CAgentApp& App() { return m_Agent->App(); }
    std::string Diag() { return App().GetDiagDir(); }

    // Builds a package and waits for its end; the path of the finished package (empty when it failed).
    std::string Build(uint32_t items, uint64_t limit, int* failedCode = nullptr, std::string* failedText = nullptr)
    {
        int code = 0;
        std::string token;
        EXPECT_TRUE(App().CreateDiagnostic(items, limit, code, token)) << code << " " << token;
        std::string path;
        std::string message;
        EXPECT_TRUE(agenttest::WaitFor(
            [&] {
                code = 0;
                message.clear();
                if (App().GetDiagnosticResult(token, code, message, path))
                    return true;
                return code != 503;
            },
            60000));
        if (failedCode)
            *failedCode = code;
        if (failedText)
            *failedText = message;
        return path;
    }
    // Installs a configuration document.
    void Install(const std::string& xml)
    {
        auto config = std::make_unique<GFRpc::CSecurityConfiguration>();
        std::string error;
        ASSERT_TRUE(config->Parse(xml, &error)) << error;
        ASSERT_TRUE(App().GetConfigUpdateThread()->Update(std::move(config), xml, "01", &error)) << error;
    }
    // Builds a package and unpacks it into `out`, with the rules support opens (config.p7, opened by
    // openssl with the support key) beside it as config.xml.
    void UnpackWithRules(const std::string& out)
    {
        std::string zip = Build(0, 256u << 20);
        ASSERT_FALSE(zip.empty());
        ASSERT_EQ(Shell("unzip -q -d " + Quote(out) + " " + Quote(zip)).status, 0);
        auto plain = Shell("openssl smime -decrypt -binary -inform DER -in " + Quote(out + "/Agent/config.p7") +
                           " -inkey " + QV_SUPPORT_TEST_KEY + " -out " + Quote(out + "/config.xml"));
        ASSERT_EQ(plain.status, 0) << plain.output;
    }
    std::string ZipInfo(const std::string& zip, const std::string& entry)
    {
        return Shell("zipinfo -v " + Quote(zip) + " " + Quote(entry)).output;
    }
    // zipinfo's "apparent file type" of an entry: "text" or "binary".
    std::string FileType(const std::string& zip, const std::string& entry)
    {
        return Shell("zipinfo -v " + Quote(zip) + " " + Quote(entry) + " | sed -n 's/^ *apparent file type: *//p'").output;
    }

    // A kdump-tools crash folder for a crash at `when`, named by its minute: the folder and the stamp.
    std::pair<std::string, std::string> KdumpFolder(time_t when)
    {
        char stamp[32];
        struct tm local {};
        localtime_r(&when, &local);
        strftime(stamp, sizeof stamp, "%Y%m%d%H%M", &local);
        const std::string crash = m_Dir / ("var-crash/" + std::string(stamp));
        std::filesystem::create_directories(crash);
        std::ofstream(m_Dir / "kdump-tools") << "USE_KDUMP=1\nKDUMP_COREDIR=\"" << (m_Dir / "var-crash") << "\"\n";
        return {crash, stamp};
    }

    agenttest::TempDir m_Dir;
    agenttest::LogCapture m_Quiet;
    std::unique_ptr<agenttest::ConfiguredAgent> m_Agent;
};

}  // namespace

TEST_F(Diagnostic, PackageEntriesAndTheirAttributes)
{
    std::string zip = Build(CCreateDiagnosticThread::PROC | CCreateDiagnosticThread::SYSI, 256u << 20);
    ASSERT_FALSE(zip.empty());
    auto test = Shell("unzip -t " + Quote(zip));
    ASSERT_EQ(test.status, 0) << test.output;
    std::string list = Shell("unzip -Z1 " + Quote(zip)).output;
    std::string name = App().GetProgramName();
    for (std::string entry : std::vector<std::string>{"Agent/" + name + ".ini", "Agent/" + name + ".db", "Agent/config.p7", "Agent/config.bin",
                              "Agent/db_info.txt", "Agent/RunningProcesses.xml", "Agent/Linux/qva-state-capture-output.txt",
                              "Agent/Linux/uname.txt", "Agent/Linux/df.txt"})
        EXPECT_NE(list.find(entry + "\n"), std::string::npos) << entry << " in\n" << list;
    EXPECT_EQ(list.find(".tmp"), std::string::npos);
    // The script's scratch folder is gone.
    EXPECT_FALSE(std::filesystem::exists(Diag() + "/" + std::filesystem::path(zip).stem().string()));

    // zipinfo: made on Unix, the text flag on text entries only, the file's mode and time.
    struct stat settings;
    ASSERT_EQ(stat(App().GetSettingsFile().c_str(), &settings), 0);
    std::string info = ZipInfo(zip, "Agent/" + name + ".ini");
    EXPECT_NE(info.find("file system or operating system of origin:      Unix"), std::string::npos) << info;
    EXPECT_EQ(FileType(zip, "Agent/" + name + ".ini"), "text\n");
    char mode[32];
    snprintf(mode, sizeof mode, "(%o octal)", static_cast<unsigned>(settings.st_mode & 0777) | 0100000);
    EXPECT_NE(info.find(mode), std::string::npos) << mode << "\n" << info;
    // DOS times keep even seconds: the minute is the same.
    char when[64];
    strftime(when, sizeof when, "%Y %b %e %H:%M:", localtime(&settings.st_mtime));
    EXPECT_NE(info.find(when), std::string::npos) << when << "\n" << info;
    EXPECT_EQ(FileType(zip, "Agent/config.p7"), "binary\n");
    EXPECT_EQ(FileType(zip, "Agent/RunningProcesses.xml"), "text\n");
    EXPECT_EQ(FileType(zip, "Agent/Linux/uname.txt"), "binary\n");

    // config.p7 opens with the support key into the filter XML, which xmllint and qvc take.
    std::string out = m_Dir / "x";
    std::filesystem::create_directory(out);
    ASSERT_EQ(Shell("cd " + Quote(out) + " && unzip -q " + Quote(zip)).status, 0);
    auto plain = Shell("openssl smime -decrypt -binary -inform DER -in " + Quote(out + "/Agent/config.p7") + " -inkey " +
                       QV_SUPPORT_TEST_KEY + " -out " + Quote(out + "/config.xml"));
    ASSERT_EQ(plain.status, 0) << plain.output;
    auto lint = Shell("xmllint --noout " + Quote(out + "/config.xml"));
    EXPECT_EQ(lint.status, 0) << lint.output;
    EXPECT_NE(ReadText(out + "/config.xml").find("7001"), std::string::npos);
    auto compiled = Shell(std::string(QV_QVC_BINARY) + " -r -c " + Quote(out + "/config.xml") + " -o " + Quote(out + "/c.bin"));
    EXPECT_EQ(compiled.status, 0) << compiled.output;

    // db_info.txt holds the key only enveloped: the support key opens it, the text does not show it.
    auto key = CSqliteDatabase::GetDatabaseKey();
    ASSERT_TRUE(key && !key->empty());
    std::string dbInfo = ReadText(out + "/Agent/db_info.txt");
    EXPECT_EQ(dbInfo.find(*key), std::string::npos);
    auto opened = Shell("openssl smime -decrypt -binary -inform PEM -in " + Quote(out + "/Agent/db_info.txt") +
                        " -inkey " + QV_SUPPORT_TEST_KEY);
    EXPECT_EQ(opened.output, *key);
}

TEST_F(Diagnostic, EntriesOverTheLimitBecomeNotes)
{
    // A 4 KiB log file beside the agent; the limit is 1 KiB.
    std::filesystem::create_directories(m_Dir / "log");
    std::ofstream(m_Dir / "log/big.log") << std::string(4096, 'x');
    std::string zip = Build(CCreateDiagnosticThread::SYSI, 1024);
    ASSERT_FALSE(zip.empty());
    ASSERT_EQ(Shell("unzip -t " + Quote(zip)).status, 0);
    std::string info = ZipInfo(zip, "Agent/Linux/big.log");
    EXPECT_NE(info.find("Content too large"), std::string::npos) << info;
    EXPECT_EQ(FileType(zip, "Agent/Linux/big.log"), "text\n");
    std::string note = Shell("unzip -p " + Quote(zip) + " Agent/Linux/big.log").output;
    EXPECT_EQ(note, "File 'Agent/Linux/big.log' is too large (4096 bytes).\nIt has been omitted from the report.\n"
                    "Local path: " + (m_Dir / "log/big.log") + "\n");
}

namespace {
void CrashFixture(agenttest::TempDir& dir, int hoursOld, size_t size = 100);
}  // namespace

// A missing state-capture script no longer ends the package: the later parts still come, and the
// package names what it lacks in "skipped.txt" and in its event. Before, the crash dump and all four
// module dumps were skipped and the package was served as complete.
TEST_F(Diagnostic, MissingScriptIsListedAndTheLaterPartsStillCome)
{
    agenttest::LogCapture log;
    std::filesystem::remove(m_Dir / "qva-state-capture.sh");
    CCreateDiagnosticThread::s_ProgramFileForTest = m_Dir / "nowhere/qv_agent";
    struct Reset {
        ~Reset() { CCreateDiagnosticThread::s_ProgramFileForTest.clear(); }
    } reset;
    std::string zip = Build(CCreateDiagnosticThread::SYSI | CCreateDiagnosticThread::PROC |
                                CCreateDiagnosticThread::DRVR,
                            256u << 20);
    ASSERT_FALSE(zip.empty());
    ASSERT_EQ(Shell("unzip -t " + Quote(zip)).status, 0);
    std::string list = Shell("unzip -Z1 " + Quote(zip)).output;
    EXPECT_NE(list.find("Agent/RunningProcesses.xml"), std::string::npos);
    EXPECT_EQ(list.find("Agent/Linux/"), std::string::npos);
    EXPECT_NE(list.find("Agent/qva_stats.txt\n"), std::string::npos) << list;
    std::string skipped = Shell("unzip -p " + Quote(zip) + " Agent/skipped.txt").output;
    // (Without a module here the module dumps are incomplete and listed too.)
    EXPECT_EQ(skipped.rfind("SYSI: the script '" + (m_Dir / "qva-state-capture.sh") + "' does not exist\n", 0), 0u)
        << skipped;
    std::string token = std::filesystem::path(zip).stem().string();
    EXPECT_TRUE(log.Contains("Diagnostic package " + token + " is incomplete: SYSI: the script"));
}

// An agent started through a symlink finds the script beside the program it runs.
TEST_F(Diagnostic, ScriptFoundBesideTheRunningProgram)
{
    std::filesystem::create_directories(m_Dir / "installed");
    std::filesystem::rename(m_Dir / "qva-state-capture.sh", m_Dir / "installed/qva-state-capture.sh");
    CCreateDiagnosticThread::s_ProgramFileForTest = m_Dir / "installed/qv_agent";
    struct Reset {
        ~Reset() { CCreateDiagnosticThread::s_ProgramFileForTest.clear(); }
    } reset;
    std::string zip = Build(CCreateDiagnosticThread::SYSI, 256u << 20);
    ASSERT_FALSE(zip.empty());
    std::string list = Shell("unzip -Z1 " + Quote(zip)).output;
    EXPECT_NE(list.find("Agent/Linux/qva-state-capture-output.txt"), std::string::npos) << list;
    EXPECT_EQ(list.find("Agent/skipped.txt"), std::string::npos) << list;
}

// Two packages of one second get two tokens: the second no longer replaces the first.
TEST_F(Diagnostic, TokensNeverRepeat)
{
    std::string first = Build(0, 1u << 20);
    std::string second = Build(0, 1u << 20);
    ASSERT_FALSE(first.empty());
    ASSERT_FALSE(second.empty());
    EXPECT_NE(first, second);
    EXPECT_TRUE(std::filesystem::exists(first));
    EXPECT_TRUE(std::filesystem::exists(second));
    // A token whose files exist (an earlier run's) is not given again.
    std::string next = std::to_string(std::stoull(std::filesystem::path(second).stem().string()) + 1);
    std::ofstream(Diag() + "/" + next + ".zip") << "earlier";
    std::string third = Build(0, 1u << 20);
    EXPECT_NE(std::filesystem::path(third).stem().string(), next);
    EXPECT_EQ(ReadText(Diag() + "/" + next + ".zip"), "earlier");
}

// The settings travel without their secrets, in the package and in the crash snapshot: a grep of
// every unpacked entry finds none of them. Before, the proxy account was in the settings file in clear
// and the package and the snapshot copied it as it was.
// The standby pulse's HMAC key (two 64-bit numbers of the configuration) never travels: not in the
// rules support opens (config.p7, still the rules), not in the compiled image (config.bin, whose key
// words are zero while every other byte is the module's), which the agent keeps whole for the module.
TEST_F(Diagnostic, StandbyKeyStaysHome)
{
    const std::string one = "1311768467463790320", two = "-81985529216486895";
    std::string xml = agenttest::DenyConfigXml(7002);
    const std::string agentLine = "<AgentConfiguration heartbeatSeconds=\"60\"/>\n";
    ASSERT_NE(xml.find(agentLine), std::string::npos);
    xml.insert(xml.find(agentLine) + agentLine.size(),
               "<PacketFilterSetting standbySecret1=\"" + one + "\" standbySecret2=\"" + two + "\"/>\n");
    ASSERT_NO_FATAL_FAILURE(Install(xml));

    std::string out = m_Dir / "unpacked";
    ASSERT_NO_FATAL_FAILURE(UnpackWithRules(out));
    EXPECT_NE(ReadText(out + "/config.xml").find("7002"), std::string::npos);
    for (const std::string& secret : {one, two})
        EXPECT_NE(Shell("grep -rqaF -- " + Quote(secret) + " " + Quote(out)).status, 0) << secret;
    auto forms = Shell("python3 " QV_SOURCE_ROOT "/agent/comm/tests/fixtures/number_forms.py " + Quote(out) + " " + one +
                       " " + two);
    EXPECT_EQ(forms.status, 0) << forms.output;

    // The image: byte for byte the module's, but for the four key words (36 + 4 x 56 .. 59).
    std::string kept = ReadText(App().GetWorkingDir() + "/config.bin");
    std::string packed = ReadText(out + "/Agent/config.bin");
    ASSERT_EQ(packed.size(), kept.size());
    ASSERT_GT(kept.size(), 36u + 4 * 60);
    EXPECT_NE(kept.substr(36 + 4 * 56, 16), std::string(16, '\0'));
    EXPECT_EQ(packed.substr(36 + 4 * 56, 16), std::string(16, '\0'));
    EXPECT_EQ(packed.substr(0, 36 + 4 * 56), kept.substr(0, 36 + 4 * 56));
    EXPECT_EQ(packed.substr(36 + 4 * 60), kept.substr(36 + 4 * 60));
}

// The standby key set by root's own settings file ([PacketFilterSettings], which overrides the
// document's) reaches the module and nothing else: the rules support opens (config.p7, read by
// openssl) and the whole package hold it in none of the forms a writer may leave a number in, and the
// settings file travels with the override's shape but without the key. Before, the rules for support
// carried it as written there (the document's key was left out, the override's was not), and the
// packed settings file too.
TEST_F(Diagnostic, StandbyKeyFromRootsSettingsStaysHome)
{
    const int64_t numbers[] = {6616326155283851155LL, -4354685564936845355LL};
    const std::string one = std::to_string(numbers[0]), two = std::to_string(numbers[1]);
    auto* settings = App().GetSettingsObject();
    settings->Write("PacketFilterSettings", "standbySecret1=\"" + one + "\" standbySecret2='" + two + "'");
    settings->Flush();
    ASSERT_NO_FATAL_FAILURE(Install(agenttest::DenyConfigXml(7003)));

    // The module runs with root's key: its words in the image, low half first, big-endian.
    std::string kept = ReadText(App().GetWorkingDir() + "/config.bin");
    for (int64_t n : numbers) {
        const uint64_t u = static_cast<uint64_t>(n);
        std::string words;
        for (uint32_t word : {static_cast<uint32_t>(u), static_cast<uint32_t>(u >> 32)})
            for (int shift = 24; shift >= 0; shift -= 8)
                words += static_cast<char>((word >> shift) & 0xff);
        EXPECT_NE(kept.find(words), std::string::npos) << n;
    }

    std::string out = m_Dir / "unpacked";
    ASSERT_NO_FATAL_FAILURE(UnpackWithRules(out));
    const std::string rules = ReadText(out + "/config.xml");
    EXPECT_NE(rules.find("7003"), std::string::npos);
    EXPECT_EQ(rules.find("standbySecret"), std::string::npos) << rules;
    auto forms = Shell("python3 " QV_SOURCE_ROOT "/agent/comm/tests/fixtures/number_forms.py " + Quote(out) + " " + one +
                       " " + two);
    EXPECT_EQ(forms.status, 0) << forms.output;
    std::string ini = ReadText(out + "/Agent/" + App().GetProgramName() + ".ini");
    EXPECT_NE(ini.find("PacketFilterSettings=standbySecret1=\"\" standbySecret2=''"), std::string::npos) << ini;
}

TEST_F(Diagnostic, SettingsTravelWithoutSecrets)
{
    App().SetActivatedForTest(true);
    ASSERT_TRUE(App().SetProxyAccount("puser:Pr0xyAcct-S3cret"));
    auto* settings = App().GetSettingsObject();
    settings->Write("qvm_proxy", "http://urluser:Url-Pw-9@198.18.0.1:3128/");
    settings->Write("RelayServer/AdminPassword", "Relay-Pw-7");
    settings->Flush();
    // An old snapshot written before the settings were scrubbed is scrubbed on its way out too.
    std::filesystem::create_directories(Diag());
    std::ofstream(CCreateDiagnosticThread::GetSnapshotFile(1)) << "qvm_proxy_account=old:Old-Acct-5\n";
    std::string zip = Build(0, 256u << 20);
    ASSERT_FALSE(zip.empty());
    std::string unpacked = m_Dir / "unpacked";
    ASSERT_EQ(Shell("unzip -q -d " + Quote(unpacked) + " " + Quote(zip)).status, 0);
    for (const std::string& secret : {std::string("Pr0xyAcct-S3cret"), std::string("Url-Pw-9"),
                                      std::string("Relay-Pw-7"), std::string("Old-Acct-5")})
        EXPECT_NE(Shell("grep -rqF -- " + Quote(secret) + " " + Quote(unpacked)).status, 0) << secret;
    // What is not secret is still there, and the proxy's host without its user part.
    std::string ini = ReadText(unpacked + "/Agent/" + App().GetProgramName() + ".ini");
    EXPECT_NE(ini.find("qvm_proxy=http://198.18.0.1:3128/"), std::string::npos) << ini;
    EXPECT_NE(ini.find("DiagnosticTest=1"), std::string::npos) << ini;
    EXPECT_NE(ini.find("qvm_proxy_account_sealed=\n"), std::string::npos) << ini;

    // The crash snapshot keeps the settings scrubbed as well.
    CrashFixture(m_Dir, 1);
    CCreateDiagnosticThread::CheckForCrashAndSaveSnapshot();
    std::string snapshot = ReadText(CCreateDiagnosticThread::GetSnapshotFile(1));
    EXPECT_NE(snapshot.find("DiagnosticTest=1"), std::string::npos) << snapshot;
    for (const char* secret : {"Pr0xyAcct-S3cret", "Url-Pw-9", "Relay-Pw-7"})
        EXPECT_EQ(snapshot.find(secret), std::string::npos) << secret;
}

TEST(DiagnosticSettings, ScrubSettings)
{
    const std::pair<const char*, const char*> cases[] = {
        {"a=1\nqvm_proxy_account=u:p\n", "a=1\nqvm_proxy_account=\n"},
        {"[RelayServer]\nAdminPassword=x\r\nPort=4122\r\n", "[RelayServer]\nAdminPassword=\r\nPort=4122\r\n"},
        {"KeyPassPhrase=x\nSharedSecret=y", "KeyPassPhrase=\nSharedSecret="},
        {"qvm_proxy=http://u:p@198.18.0.1:3128/a@b\n", "qvm_proxy=http://198.18.0.1:3128/a@b\n"},
        {"url=https://host/x@y\nplain\n", "url=https://host/x@y\nplain\n"},
        // A key or a password in a URL's query or fragment, in a setting of any name, under a name
        // written with percent escapes, and the user part of every URL of a list.
        {"update=http://h/f?x=1&token=t1;sig=s2#access_token=t3\n", "update=http://h/f?x=1&token=;sig=#access_token=\n"},
        {"qvm_proxy=http://u:p@h:3128/,https://v:q@m/?Pass%77ord=z&a=b\r\n",
         "qvm_proxy=http://h:3128/,https://m/?Pass%77ord=&a=b\r\n"},
        // Attributes within a value (root's override of the module's settings): each named secret is
        // emptied in any quoting, the others stay, and what another attribute's quotes hold is its own.
        {"PacketFilterSettings=standbySecret1=\"12\" fragMinSize=\"8\" STANDBYSECRET2='-3'\r\n",
         "PacketFilterSettings=standbySecret1=\"\" fragMinSize=\"8\" STANDBYSECRET2=''\r\n"},
        {"PacketFilterSettings=\" standbySecret1 = \\\"1&#50;\\\"  standbySecret2=\\\"3\\\"\"\n",
         "PacketFilterSettings=\" standbySecret1 = \\\"\\\"  standbySecret2=\\\"\\\"\"\n"},
        {"PacketFilterSettings=a=\"standbySecret1=9\" standbySecret2=77 b=\"1\"\n",
         "PacketFilterSettings=a=\"standbySecret1=9\" standbySecret2= b=\"1\"\n"},
        {"PacketFilterSettings=standbySecret1=\"123\n", "PacketFilterSettings=standbySecret1=\"\n"},
    };
    for (const auto& [in, out] : cases)
        EXPECT_EQ(CCreateDiagnosticThread::ScrubSettings(in), out) << in;
}

namespace {

// A dump configuration naming a directory with one kernel and memory image of the given age.
void CrashFixture(agenttest::TempDir& dir, int hoursOld, size_t size)
{
    std::filesystem::create_directories(dir / "crash");
    std::ofstream(dir / "dumpadm.conf") << "DUMPADM_ENABLE=yes\nDUMPADM_SAVDIR=" << (dir / "crash") << "\n";
    for (const char* name : {"unix.0", "vmcore.0"}) {
        std::ofstream(dir / ("crash/" + std::string(name))) << std::string(size, 'c');
        std::string stamp = std::to_string(time(nullptr) - hoursOld * 3600);
        Shell("touch -d @" + stamp + " " + Quote(dir / ("crash/" + std::string(name))));
    }
}

}  // namespace

TEST_F(Diagnostic, CrashRecordedOnceWithItsSnapshots)
{
    App().SetActivatedForTest(true);
    agenttest::LogCapture log;
    std::string record = Diag() + "/lastCrash.ini";
    struct Case {
        const char* what;
        int hoursOld;  // -1: no crash dump at all
        bool recorded;
    };
    std::vector<Case> cases = {{"25 hours ago", 25, false}, {"none", -1, false}, {"23 hours ago", 23, true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        std::filesystem::remove_all(m_Dir / "crash");
        if (c.hoursOld >= 0)
            CrashFixture(m_Dir, c.hoursOld);
        else
            std::filesystem::remove(m_Dir / "dumpadm.conf");
        int early = App().GetEarlyHeartbeatRequests();
        CCreateDiagnosticThread::CheckForCrashAndSaveSnapshot();
        CCreateDiagnosticThread::CheckForCrashAndSaveSnapshot();  // a second start
        EXPECT_EQ(std::filesystem::exists(record), c.recorded);
        EXPECT_EQ(App().GetEarlyHeartbeatRequests(), early + (c.recorded ? 1 : 0));
    }
    size_t events = 0;
    for (const auto& line : log.Lines())
        events += line.find("3700|") != std::string::npos;
    EXPECT_EQ(events, 1u);
    std::string text = ReadText(record);
    EXPECT_NE(text.find("time="), std::string::npos) << text;
    EXPECT_NE(text.find("[Files]\n0=" + (m_Dir / "crash/unix.0") + "\n1=" + (m_Dir / "crash/vmcore.0")), std::string::npos) << text;
    // The configuration and the settings are kept; the system-wide file only where the host has one.
    EXPECT_TRUE(std::filesystem::exists(CCreateDiagnosticThread::GetSnapshotFile(0)));
    EXPECT_EQ(ReadText(CCreateDiagnosticThread::GetSnapshotFile(1)), ReadText(App().GetSettingsFile()));
    EXPECT_EQ(std::filesystem::exists(CCreateDiagnosticThread::GetSnapshotFile(2)),
              std::filesystem::exists("/etc/" + App().GetProgramName() + ".conf"));
    EXPECT_EQ(CCreateDiagnosticThread::GetSnapshotFile(5), CCreateDiagnosticThread::GetSnapshotFile(0));
    EXPECT_EQ(std::filesystem::path(CCreateDiagnosticThread::GetSnapshotFile(0)).filename(), "config.p7");
    struct stat st;
    ASSERT_EQ(stat(record.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 077, 0u);

    // A package whose limit is below the crash files' size carries notes and keeps everything.
    std::string zip = Build(CCreateDiagnosticThread::DUMP, 50);
    ASSERT_FALSE(zip.empty());
    EXPECT_NE(ZipInfo(zip, "Agent/CrashDump/vmcore.0").find("Content too large"), std::string::npos);
    EXPECT_NE(ReadText(record).find("[Files]"), std::string::npos);
    EXPECT_TRUE(std::filesystem::exists(CCreateDiagnosticThread::GetSnapshotFile(1)));
    // One that carries them whole drops the list and the snapshots, and keeps the time.
    zip = Build(CCreateDiagnosticThread::DUMP, 256u << 20);
    ASSERT_FALSE(zip.empty());
    std::string list = Shell("unzip -Z1 " + Quote(zip)).output;
    EXPECT_NE(list.find("Agent/CrashDump/unix.0\n"), std::string::npos) << list;
    EXPECT_NE(list.find("Agent/Snapshot/config.p7\n"), std::string::npos) << list;
    EXPECT_NE(list.find("Agent/Snapshot/" + App().GetProgramName() + ".ini\n"), std::string::npos) << list;
    EXPECT_EQ(Shell("unzip -p " + Quote(zip) + " Agent/CrashDump/vmcore.0").output, std::string(100, 'c'));
    text = ReadText(record);
    EXPECT_EQ(text.find("[Files]"), std::string::npos) << text;
    EXPECT_NE(text.find("time="), std::string::npos) << text;
    for (int i = 0; i < 3; i++)
        EXPECT_FALSE(std::filesystem::exists(CCreateDiagnosticThread::GetSnapshotFile(i))) << i;
    // The same crash is not recorded again.
    CCreateDiagnosticThread::CheckForCrashAndSaveSnapshot();
    EXPECT_EQ(ReadText(record).find("[Files]"), std::string::npos);
}

// A Linux host with kdump-tools: the crash kernel saved the dump an hour ago in its own layout.
TEST_F(Diagnostic, KdumpToolsCrashIsRecordedOnceWithItsSnapshots)
{
    App().SetActivatedForTest(true);
    agenttest::LogCapture log;
    std::filesystem::remove(m_Dir / "dumpadm.conf");
    const time_t when = time(nullptr) - 3600;
    const auto [crash, stamp] = KdumpFolder(when);
    for (const char* name : {"dump.", "dmesg."}) {
        std::ofstream(crash + "/" + name + stamp) << std::string(64, 'k');
        Shell("touch -d @" + std::to_string(when) + " " + Quote(crash + "/" + name + stamp));
    }
    std::string record = Diag() + "/lastCrash.ini";
    CCreateDiagnosticThread::CheckForCrashAndSaveSnapshot();
    CCreateDiagnosticThread::CheckForCrashAndSaveSnapshot();  // a second start
    size_t events = 0;
    for (const auto& line : log.Lines())
        events += line.find("3700|" + std::to_string(when)) != std::string::npos;
    EXPECT_EQ(events, 1u);
    std::string text = ReadText(record);
    EXPECT_NE(text.find("[Files]\n0=" + crash + "/dmesg." + stamp + "\n1=" + crash + "/dump." + stamp), std::string::npos)
        << text;
    EXPECT_TRUE(std::filesystem::exists(CCreateDiagnosticThread::GetSnapshotFile(0)));
    EXPECT_TRUE(std::filesystem::exists(CCreateDiagnosticThread::GetSnapshotFile(1)));
}

// A crash folder is often writable by all: what a user puts at a crash file's name (a link to a file
// only root reads, a FIFO) is never read through, and the package is made all the same with the
// real dump in it.
TEST_F(Diagnostic, AUsersLinkOrFifoInTheCrashFolderIsNotReadThrough)
{
    App().SetActivatedForTest(true);
    agenttest::LogCapture log;
    std::filesystem::remove(m_Dir / "dumpadm.conf");
    const std::string secret = m_Dir / "root-only";
    std::ofstream(secret) << "root:$6$secret-hash:19000:0:99999:7:::\n";
    chmod(secret.c_str(), 0600);
    for (const char* what : {"link", "fifo"}) {
        SCOPED_TRACE(what);
        std::filesystem::remove_all(m_Dir / "var-crash");
        std::filesystem::remove(Diag() + "/lastCrash.ini");
        const time_t when = time(nullptr) - 3600 + (what[0] == 'f' ? 60 : 0);
        const auto [crash, stamp] = KdumpFolder(when);
        std::ofstream(crash + "/dump." + stamp) << std::string(64, 'k');
        Shell("touch -d @" + std::to_string(when) + " " + Quote(crash + "/dump." + stamp));
        const std::string dmesg = crash + "/dmesg." + stamp;
        if (what[0] == 'l')
            std::filesystem::create_symlink(secret, dmesg);
        else
            ASSERT_EQ(mkfifo(dmesg.c_str(), 0666), 0);
        CCreateDiagnosticThread::CheckForCrashAndSaveSnapshot();
        ASSERT_NE(ReadText(Diag() + "/lastCrash.ini").find("dump." + std::string(stamp)), std::string::npos);
        std::string zip = Build(CCreateDiagnosticThread::DUMP, 256u << 20);
        ASSERT_FALSE(zip.empty());
        std::string list = Shell("unzip -Z1 " + Quote(zip)).output;
        EXPECT_NE(list.find("Agent/CrashDump/dump." + std::string(stamp) + "\n"), std::string::npos) << list;
        EXPECT_EQ(list.find("dmesg."), std::string::npos) << list;
        EXPECT_EQ(Shell("unzip -p " + Quote(zip) + " | grep -ac secret-hash").output, "0\n");
    }
}

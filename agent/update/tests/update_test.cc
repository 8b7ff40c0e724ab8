// The update thread base (versions, product texts, trace trap, source groups, requests) and the
// component update thread against the stand-in update library with feeds signed by openssl cms.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <map>
#include <random>
#include <sstream>
#include <thread>

#include "agent/comm/CommandHandler.h"
#include "agent/comm/ConnectionThread.h"
#include "agent/comm/ListenThread.h"
#include "agent/config/ConfigUpdateThread.h"
#include "agent/config/tests/AgentFixture.h"
#include "agent/core/SqliteDatabase.h"
#include "agent/core/tests/TestSupport.h"
#include "agent/update/InstallJournal.h"
#include "agent/update/UpdateThread.h"
#include "gfrpc/components.h"
#include "gfrpc/messages.h"
#include "gfrpc/secconfig.h"
#include "qvacore/Log.h"
#include "qvacore/Time.h"

using namespace GFAgent;
using agenttest::Quote;
using agenttest::Shell;

namespace {

TEST(UpdateThreadTexts, FormatVersion)
{
    struct Case {
        uint64_t major, minor, build;
        int trim;
        const char* text;
    } cases[] = {
        {1, 500, 0, 1, "1.050"},       {2, 1000, 1234, 3, "2.1.1234"}, {3, 7, 0, 3, "3.0007"},
        {3, 0, 12, 3, "3.0.12"},       {9, 0, 0, 3, "9.0"},           {1, 5000, 0, 1, "1.500"},
        {1, 5000, 0, 3, "1.5"},        {4, 1234, 0, 3, "4.1234"},
    };
    for (const Case& c : cases) {
        std::string out = "x";
        CUpdateThread::FormatVersion(c.major, c.minor, c.build, out, c.trim);
        EXPECT_EQ(out, std::string("x") + c.text) << c.major << "." << c.minor << "." << c.build << "/" << c.trim;
    }
}

TEST(UpdateThreadTexts, DisplayVersions)
{
    struct Case {
        int cls;
        uint32_t type;
        ICF_Version v;
        const char* text;
    } cases[] = {
        {3, 0x20000020u, {1234567, 0, 0}, "12.345.67"}, {3, 0x48000100u, {1234567, 0, 0}, "12.34567"},
        {3, 0x4000000u, {12345, 0, 0}, "12.345"},        {3, 0x40000010u, {1234, 0, 0}, "12.34"},
        {3, 77, {1234, 0, 0}, "1234"},                   {3, 77, {1, 20, 0}, "1.002"},
        {2, 4, {1, 500, 0}, "1.050"},                    {2, 5, {1, 500, 0}, "1.05"},
        {22, 2213, {1, 5000, 0}, "1.500"},               {22, 2211, {1, 5000, 0}, "1.5"},
    };
    for (const Case& c : cases) {
        std::string out;
        EXPECT_TRUE(CUpdateThread::ConvertVersionFormatCF2UI(c.cls, static_cast<int>(c.type), c.v, out));
        EXPECT_EQ(out, c.text) << c.cls << "/" << c.type;
    }
    struct TextCase {
        int cls, type;
        std::string in, out;
    } texts[] = {
        {22, 2213, "1.5", "1.500"},   {22, 2213, "1.05", "1.050"}, {22, 2211, "2", "2.0"},
        {22, 2211, "1.2.3", "1.2.3"}, {22, 2211, "1.2.3.4", "1.2.3.4"}, {22, 2211, "abc", "abc"},
        {22, 2211, "", ""},           {22, 2211, "1.12345", "1.12345"}, {22, 2211, "1..2", "1..2"},
        {22, 2211, "1.", "1."},       {22, 2211, std::string(101, '1'), std::string(101, '1')},
    };
    for (const TextCase& c : texts) {
        std::string out;
        EXPECT_TRUE(CUpdateThread::ConvertVersionFormatCF2UI(c.cls, c.type, c.in, out));
        EXPECT_EQ(out, c.out) << c.in;
    }
}

TEST(UpdateThreadTexts, ProductsAndLanguages)
{
    ICFRELAY_Product p{};
    ASSERT_TRUE(CUpdateThread::StringToProduct("c22t2202v8.0.0l4p-1r3o1", p));
    EXPECT_EQ(p.cls, 22);
    EXPECT_EQ(p.type, 2202);
    EXPECT_EQ(p.major, 8u);
    EXPECT_EQ(p.platform, -1);
    EXPECT_EQ(p.oem, 1);
    EXPECT_EQ(p.components, nullptr);
    ICFRELAY_EntityItem e{};
    memcpy(&e, &p, sizeof e);
    std::string text;
    CUpdateThread::ProductToString(e, text, true);
    EXPECT_EQ(text, "c22t2202v8.0.0l4p-1r3o1");
    text.clear();
    CUpdateThread::ProductToString(e, text, false);
    EXPECT_EQ(text, "c22t2202l4p-1r3o1");
    for (const char* bad : {"", "c22t2202", "c22t2202v8.0l4p-1r3o1", "x22t2202v8.0.0l4p-1r3o1"})
        EXPECT_FALSE(CUpdateThread::StringToProduct(bad, p)) << bad;

    e.region = -10;
    EXPECT_EQ(CUpdateThread::GetComponentInfo(e, true), nullptr);
    e.region = 3;
    auto info = CUpdateThread::GetComponentInfo(e, false);
    ASSERT_NE(info, nullptr);
    EXPECT_EQ(info->name, "c22t2202l4p-1r3o1");
    EXPECT_EQ(info->version, "8.0");

    struct Lang {
        const char* region;
        int language, code;
    } langs[] = {{"ja_JP", 4, 3}, {"ja", 4, 3}, {"zh_CN", 8, 5}, {"en_default", 1, 1}, {"xja", 1, 1}, {"", 1, 1}};
    for (const Lang& l : langs) {
        int language = 0, code = 0;
        CUpdateThread::GetLanguage(l.region, language, code);
        EXPECT_EQ(language, l.language) << l.region;
        EXPECT_EQ(code, l.code) << l.region;
    }
}

TEST(UpdateThreadTexts, TraceTrapGroupsByDirectory)
{
    CTraceTrap trap;
    trap.Log("ignored while disarmed");
    trap.Arm(true);
    trap.Log("a/b/c %s", "one");
    trap.Log("a/b/c two");
    trap.Log("x three");
    trap.Log("a/b/");
    EXPECT_EQ(trap.Body(), "a/b/\n\tc one\n\tc two\nx three\na/b/\n");
    trap.Clear();
    EXPECT_EQ(trap.Body(), "");
}

// ---- against the stand-in library ----

std::string ReadAll(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

bool WaitFor(const std::function<bool()>& done, int ms)
{
    for (int waited = 0; waited < ms; waited += 50) {
        if (done())
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return done();
}

// The engine component of the feeds: class, type, platform, language, region, oem, then the version.
const std::string kBase = "2:671613184:9217:-1:-1:-1:";

class UpdateFixture : public ::testing::Test {
protected:
    void SetUp() override
    {
        m_Lib = m_Dir / "lib";
        std::filesystem::create_directories(m_Lib);
        ASSERT_EQ(Shell("cp " + Quote(QV_LIBICF) + " " + Quote(m_Lib + "/libicf.so")).status, 0);
        // The feed's signer and a stranger, both self-signed; the library trusts the signer.
        for (const char* who : {"signer", "stranger"})
            ASSERT_EQ(Shell("openssl req -x509 -newkey rsa:2048 -nodes -subj /CN=" + std::string(who) + " -days 2 -keyout " +
                            Quote(m_Dir / (std::string(who) + ".key")) + " -out " +
                            Quote(m_Dir / (std::string(who) + ".pem")))
                          .status,
                      0);
        ASSERT_EQ(Shell("cp " + Quote(m_Dir / "signer.pem") + " " + Quote(m_Lib + "/icf_ca.pem")).status, 0);
    }

    // A component directory with files of its own.
    std::string Component(const std::string& name, const std::map<std::string, std::string>& files)
    {
        const std::string dir = m_Dir / ("src_" + name);
        for (const auto& [file, content] : files) {
            std::filesystem::create_directories(std::filesystem::path(dir + "/" + file).parent_path());
            std::ofstream(dir + "/" + file, std::ios::binary) << content;
        }
        return dir;
    }

    void MakeFeed(const std::vector<std::string>& components, const std::string& signer = "signer")
    {
        std::string cmd = "python3 " + Quote(QV_MAKE_FEED) + " " + Quote(m_Dir / "feed") + " --signer " +
                          Quote(m_Dir / (signer + ".pem")) + " --key " + Quote(m_Dir / (signer + ".key"));
        for (const auto& c : components)
            cmd += " --component " + Quote(c);
        const auto r = Shell(cmd);
        ASSERT_EQ(r.status, 0) << r.output;
    }

    // The application with a configuration thread holding `agentConfiguration` (an element).
    void StartAgent(bool relay, const std::string& agentConfiguration = "<AgentConfiguration/>")
    {
        if (relay)
            std::ofstream(m_Dir / "qv_agent.ini") << "[RelayServer]\nEnabled=1\n" << m_RelayIni;
        std::vector<std::string> args{"--libdir", m_Lib};
        args.insert(args.end(), m_Args.begin(), m_Args.end());
        m_Agent = std::make_unique<agenttest::TestAgent>(m_Dir.Path(), args);
        ASSERT_TRUE(m_Agent->Ok());
        m_Agent->App().PersistentDataRead();
        auto config = std::make_shared<CConfigUpdateThread>();
        auto sc = std::make_unique<GFRpc::CSecurityConfiguration>();
        ASSERT_TRUE(sc->Parse("<SecurityConfiguration>" + agentConfiguration + "</SecurityConfiguration>"));
        config->InstallConfiguration(std::move(sc), "signed", "ab");
        m_Agent->App().SetConfigUpdateThread(config);
    }

    void TearDown() override
    {
        m_Thread.reset();
        if (m_Agent) {
            m_Agent->App().StopAuThread();
            m_Agent->App().SetConfigUpdateThread(nullptr);
        }
        m_Agent.reset();
        if (!m_Small.empty())
            Shell("umount -l " + Quote(m_Small));
    }

    // The library directory moved to a tmpfs with room for it and half of it again (or with the mount
    // options `options`): its snapshot (a sibling) cannot fit. Needs root.
    void LibraryOnSmallDisk(std::string options = std::string())
    {
        const std::string small = m_Dir / "small";
        std::filesystem::create_directories(small);
        const unsigned long long bytes = std::stoull(Shell("du -sb " + Quote(m_Lib) + " | cut -f1").output);
        if (options.empty())
            options = "size=" + std::to_string(bytes * 3 / 2 + 65536);
        ASSERT_EQ(Shell("mount -t tmpfs -o " + options + " qvsnaptest " + Quote(small)).status, 0);
        m_Small = small;
        ASSERT_EQ(Shell("cp -a " + Quote(m_Lib) + " " + Quote(small + "/lib")).status, 0);
        m_Lib = small + "/lib";
    }

    // The application's update thread (it runs on relays only).
    void StartThread(bool expectLoaded = true)
    {
        m_Agent->App().StartAuThread();
        m_Thread = m_Agent->App().GetAuThread();
        ASSERT_NE(m_Thread, nullptr);
        if (expectLoaded) {
            ASSERT_TRUE(WaitFor([&] { return m_Thread->IsLibraryLoaded(); }, 5000));
        }
    }

    static size_t Count(const agenttest::LogCapture& log, const std::string& part)
    {
        size_t n = 0;
        for (const auto& line : log.Lines())
            n += line.find(part) != std::string::npos;
        return n;
    }

    // Asks for an update (or rollback) and waits for the event that ends it.
    void Request(bool rollback, const std::string& url, const std::string& ending, agenttest::LogCapture& log)
    {
        const size_t before = Count(log, ending);
        GFRpc::CCfUpdateComponents request;
        request.rollback = rollback;
        request.sourceUrl = url;
        int status = 0;  // an accepted rollback leaves it as it was
        std::string text;
        ASSERT_TRUE(m_Thread->RequestUpdate(request, status, text));
        ASSERT_EQ(status, 0) << text;
        ASSERT_TRUE(WaitFor([&] { return Count(log, ending) > before; }, 20000)) << ending;
        ASSERT_TRUE(WaitFor([&] { return m_Thread->GetPendingAction() == 0; }, 5000));
    }

    // The update events' lines (9100 and 9102) the log caught, for a failure's message.
    static std::string UpdateEvents(const agenttest::LogCapture& log)
    {
        std::string said;
        for (const std::string& line : log.Lines())
            if (line.find("9102|") != std::string::npos || line.find("9100|") != std::string::npos)
                said += line + "\n";
        return said;
    }

    // The last event whose line holds `header` carries the line `body` after it.
    static bool EventCarries(const agenttest::LogCapture& log, const std::string& header, const std::string& body)
    {
        const auto lines = log.Lines();
        size_t at = lines.size();
        for (size_t i = 0; i < lines.size(); ++i)
            if (lines[i].find(header) != std::string::npos)
                at = i;
        for (size_t i = at; i < lines.size(); ++i)
            if (lines[i] == body || lines[i] == "\t" + body)
                return true;
        return false;
    }

    // A relay agent whose update thread installed the engine's first version (two files) from the
    // feed; the library directory is copied to "lib1". The version's source folder is returned.
    std::string InstallFirstVersion(agenttest::LogCapture& log)
    {
        StartAgent(true);
        const std::string v1 = Component("v1", {{"engine.bin", "engine 1"}, {"sub/a.txt", "a 1"}});
        MakeFeed({kBase + "3.6.2000:" + v1});
        StartThread();
        Request(false, m_Dir / "feed", "9100|", log);
        EXPECT_EQ(Shell("cp -a " + Quote(m_Lib) + " " + Quote(m_Dir / "lib1")).status, 0);
        return v1;
    }

    // Two versions installed and the last rolled back (the rollback copy used up); the agent stopped
    // and the library directory, holding the first version (3.6.2000), copied to "lib1".
    void InstallTwiceAndRollBack()
    {
        StartAgent(true);
        MakeFeed({kBase + "3.6.2000:" + Component("a", {{"engine.bin", "engine 1"}, {"sub/a.txt", "a 1"}})});
        StartThread();
        agenttest::LogCapture log;
        Request(false, m_Dir / "feed", "9100|", log);
        MakeFeed({kBase + "3.6.2001:" + Component("b", {{"engine.bin", "engine 2"}})});
        Request(false, m_Dir / "feed", "9100|", log);
        Request(true, "", "9111|Rollback Success", log);
        ASSERT_EQ(ReadAll(m_Lib + "/engine.bin"), "engine 1");
        ASSERT_FALSE(m_Thread->HasRollback());
        m_Thread.reset();
        m_Agent->App().StopAuThread();
        ASSERT_EQ(Shell("cp -a " + Quote(m_Lib) + " " + Quote(m_Dir / "lib1")).status, 0);
    }

    // Bytes the kernel has handed out on the file system of `path`.
    static unsigned long long UsedBytes(const std::string& path)
    {
        return std::stoull(Shell("df --output=used -B1 " + Quote(path) + " | tail -n 1").output);
    }

    static std::string Mode(const std::string& path)
    {
        return Shell("stat -c %a " + Quote(path)).output;
    }

    bool SameTree(const std::string& a, const std::string& b, std::string* out = nullptr)
    {
        const auto r = Shell("diff -r " + Quote(a) + " " + Quote(b));
        if (out)
            *out = r.output;
        return r.status == 0;
    }

    agenttest::TempDir m_Dir;
    std::string m_Lib;
    std::string m_RelayIni;           // further lines of the relay's settings section
    std::vector<std::string> m_Args;  // further command-line arguments
    std::string m_Small;              // a tmpfs mounted by LibraryOnSmallDisk
    std::unique_ptr<agenttest::TestAgent> m_Agent;
    std::shared_ptr<CCurrentFeedThread> m_Thread;
};

TEST_F(UpdateFixture, UpdateInstallsTheFeedAndRollbackRestores)
{
    StartAgent(true);
    const std::string a = Component("a", {{"engine.bin", std::string(5000, 'E')}, {"sub/rules.txt", "rules v2\n"}});
    const std::string q = Component("q", {{"qvm.jar", "manager component\n"}});
    MakeFeed({kBase + "3.6.2000:" + a, "22:2211:-1:-1:-1:-1:1.0.7:" + q});
    StartThread();
    ASSERT_EQ(Shell("cp -a " + Quote(m_Lib) + " " + Quote(m_Dir / "before")).status, 0);

    agenttest::LogCapture log;
    Request(false, m_Dir / "feed", "9100|", log);
    // The installed files are the feed's; the manager component went to the working directory.
    EXPECT_TRUE(ReadAll(m_Lib + "/engine.bin") == std::string(5000, 'E'));
    EXPECT_EQ(ReadAll(m_Lib + "/sub/rules.txt"), "rules v2\n");
    EXPECT_EQ(ReadAll(m_Dir / "qvm_components/qvm.jar"), "manager component\n");
    EXPECT_TRUE(std::filesystem::exists(m_Lib + "/resource/c2t671613184/3.6.2000/engine.bin"));
    // The product file is well-formed and holds the new versions; the event carries the trace lines.
    const auto lint = Shell("xmllint --noout " + Quote(m_Lib + "/product.xml"));
    EXPECT_EQ(lint.status, 0) << lint.output;
    const std::string product = ReadAll(m_Lib + "/product.xml");
    EXPECT_NE(product.find("version=\"3.6.2000\""), std::string::npos) << product;
    EXPECT_NE(product.find("version=\"1.0.7\""), std::string::npos) << product;
    bool traced = false;
    for (const auto& line : log.Lines())
        traced = traced || line.find("c2t671613184_3.6.2000_merged.zip") != std::string::npos;
    EXPECT_TRUE(traced) << "the 9100 event carries the trace lines";
    EXPECT_TRUE(m_Thread->HasRollback());
    EXPECT_FALSE(std::filesystem::exists(m_Thread->GetSnapshotDirectory()));

    // Nothing newer: a success that installs nothing and keeps the rollback copy of the first update.
    const std::string productBefore = ReadAll(m_Lib + "/product.xml");
    Request(false, m_Dir / "feed", "9100|", log);
    EXPECT_EQ(ReadAll(m_Lib + "/product.xml"), productBefore);

    // Rollback: the library directory as it was before the first update.
    Request(true, "", "9111|Rollback Success", log);
    std::string diff;
    EXPECT_TRUE(SameTree(m_Dir / "before", m_Lib, &diff)) << diff;
    EXPECT_FALSE(m_Thread->HasRollback());
    ASSERT_TRUE(WaitFor([&] { return m_Thread->IsLibraryLoaded(); }, 5000)) << "the icf notifier loads it again";

    // No rollback left: refused.
    GFRpc::CCfUpdateComponents again;
    again.rollback = true;
    int status = 0;
    std::string text;
    m_Thread->RequestUpdate(again, status, text);
    EXPECT_EQ(status, 1);
    EXPECT_EQ(text, "No rollbacks exist");
}

TEST_F(UpdateFixture, TamperedFeedChangesNothing)
{
    StartAgent(true);
    const std::string a = Component("a", {{"engine.bin", "new engine"}});
    StartThread();
    struct Case {
        const char* what;
        std::function<void()> spoil;
        ICF_Status status;  // the event's status and the library's text for it
        const char* text;
    } cases[] = {
        {"package byte",
         [&] {
             MakeFeed({kBase + "3.6.2000:" + a});
             std::fstream f(m_Dir / "feed/packages/c2t671613184_3.6.2000_merged.zip",
                            std::ios::in | std::ios::out | std::ios::binary);
             f.seekp(40);
             f.put('\x5a');
         },
         ICF_E_PACKAGE, "Package does not match the index"},
        {"signature by a stranger", [&] { MakeFeed({kBase + "3.6.2000:" + a}, "stranger"); }, ICF_E_SIGNATURE,
         "Index signature not valid"},
        {"index changed after signing",
         [&] {
             MakeFeed({kBase + "3.6.2000:" + a});
             std::ofstream(m_Dir / "feed/index", std::ios::app) << "# appended\n";
         },
         ICF_E_SIGNATURE, "Index signature not valid"},
        // Signed by the feed's own signer, but a version that is no version: a hostile or broken feed,
        // not a network fault.
        {"malformed signed index",
         [&] {
             MakeFeed({kBase + "3.6.2000:" + a});
             std::ofstream(m_Dir / "feed/index", std::ios::app)
                 << "2 671613184 9217 -1 -1 -1 3.6.x packages/x_merged.zip 1 " << std::string(64, 'a') << "\n";
             ASSERT_EQ(Shell("openssl cms -sign -binary -in " + Quote(m_Dir / "feed/index") + " -signer " +
                             Quote(m_Dir / "signer.pem") + " -inkey " + Quote(m_Dir / "signer.key") +
                             " -outform DER -out " + Quote(m_Dir / "feed/index.p7s"))
                           .status,
                       0);
         },
         ICF_E_INDEX, "Signed index malformed"},
    };
    ASSERT_EQ(Shell("cp -a " + Quote(m_Lib) + " " + Quote(m_Dir / "before")).status, 0);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::filesystem::remove_all(m_Dir / "feed");
        c.spoil();
        agenttest::LogCapture log;
        Request(false, m_Dir / "feed", "9102|", log);
        EXPECT_TRUE(log.Contains("9108|" + (m_Dir / "feed")));
        EXPECT_TRUE(log.Contains("9109|"));
        EXPECT_TRUE(log.Contains("9102|" + std::to_string(static_cast<int>(c.status)) + "|" + c.text));
        std::string diff;
        EXPECT_TRUE(SameTree(m_Dir / "before", m_Lib, &diff)) << diff;
        EXPECT_FALSE(m_Thread->HasRollback());
    }
}

TEST_F(UpdateFixture, FailedSecondInstallIsUndoneByRollback)
{
    StartAgent(true);
    const std::string a = Component("a", {{"engine.bin", "new engine"}});
    const std::string q = Component("q", {{"qvm.jar", "manager component"}});
    MakeFeed({kBase + "3.6.2000:" + a, "22:2211:-1:-1:-1:-1:1.0.7:" + q});
    std::ofstream(m_Lib + "/icf_fail") << "install 2\n";
    StartThread();
    ASSERT_EQ(Shell("cp -a " + Quote(m_Lib) + " " + Quote(m_Dir / "before")).status, 0);

    agenttest::LogCapture log;
    // A warning from the library: the result is read (the first install lands), the source counts as failed.
    Request(false, m_Dir / "feed", "9102|", log);
    EXPECT_EQ(ReadAll(m_Lib + "/engine.bin"), "new engine");
    EXPECT_FALSE(std::filesystem::exists(m_Dir / "qvm_components/qvm.jar"));
    EXPECT_TRUE(EventCarries(log, "9102|", "c22t2211 1.0.7 not installed"));
    ASSERT_TRUE(m_Thread->HasRollback());

    Request(true, "", "9111|Rollback Success", log);
    std::string diff;
    EXPECT_TRUE(SameTree(m_Dir / "before", m_Lib, &diff)) << diff;
}

// The manager components (installed into the working directory) are rolled back with the library.
TEST_F(UpdateFixture, RollbackRestoresManagerComponents)
{
    StartAgent(true);
    MakeFeed({kBase + "3.6.2000:" + Component("a", {{"engine.bin", "engine 1"}}),
              "22:2211:-1:-1:-1:-1:1.0.7:" + Component("q", {{"qvm.jar", "manager 1.0.7"}})});
    StartThread();
    agenttest::LogCapture log;
    Request(false, m_Dir / "feed", "9100|", log);
    ASSERT_EQ(ReadAll(m_Dir / "qvm_components/qvm.jar"), "manager 1.0.7");
    ASSERT_EQ(Shell("cp -a " + Quote(m_Lib) + " " + Quote(m_Dir / "lib1") + " && cp -a " +
                    Quote(m_Dir / "qvm_components") + " " + Quote(m_Dir / "qvm1"))
                  .status,
              0);

    MakeFeed({"22:2211:-1:-1:-1:-1:1.0.8:" +
              Component("q8", {{"qvm.jar", "manager 1.0.8"}, {"lib/extra.jar", "only in 1.0.8"}})});
    Request(false, m_Dir / "feed", "9100|", log);
    ASSERT_EQ(ReadAll(m_Dir / "qvm_components/qvm.jar"), "manager 1.0.8");
    ASSERT_TRUE(std::filesystem::exists(m_Dir / "qvm_components/lib/extra.jar"));

    Request(true, "", "9111|Rollback Success", log);
    std::string diff;
    EXPECT_TRUE(SameTree(m_Dir / "lib1", m_Lib, &diff)) << diff;
    EXPECT_TRUE(SameTree(m_Dir / "qvm1", m_Dir / "qvm_components", &diff)) << diff;
    EXPECT_FALSE(std::filesystem::exists(m_Dir / "qvm_components_roll"));
    EXPECT_FALSE(std::filesystem::exists(m_Dir / "qvm_components_copy"));
}

// A rollback uses the rollback copy up. An update cut off after it while its snapshot was copied (the
// copy holds no product file yet), with product.xml lost too, leaves no file that names the version
// the rollback brought back: the start keeps that version, whole in its place, and names it again,
// where it took the first-install product's and removed every file of it.
TEST_F(UpdateFixture, VersionBackFromARollbackOutlivesALostProductFile)
{
    ASSERT_NO_FATAL_FAILURE(InstallTwiceAndRollBack());
    // The snapshot as a stop left it: its library file copied, not yet the product file.
    std::filesystem::create_directories(m_Lib + "_copy");
    ASSERT_EQ(Shell("cp " + Quote(m_Lib + "/libicf.so") + " " + Quote(m_Lib + "_copy/")).status, 0);
    std::filesystem::remove(m_Lib + "/product.xml");
    agenttest::LogCapture start;
    StartThread();
    const std::string said = UpdateEvents(start);
    EXPECT_EQ(ReadAll(m_Lib + "/engine.bin"), "engine 1") << said;
    EXPECT_EQ(ReadAll(m_Lib + "/sub/a.txt"), "a 1");
    EXPECT_NE(ReadAll(m_Lib + "/product.xml").find("version=\"3.6.2000\""), std::string::npos)
        << ReadAll(m_Lib + "/product.xml");
    EXPECT_FALSE(std::filesystem::exists(m_Lib + "_copy"));
}

std::string InstalledTree(const std::string& lib);
std::string SourceTree(const std::string& dir);

// After a rollback (its copy used up), an install stopped in its renames, its journal and product.xml
// then lost: the update's snapshot is whole (the journal is only ever written after it), and the
// files placed by the install are no sign of a snapshot cut short. The start brings back the version
// the snapshot names, rewrites product.xml for it, and removes nothing of it.
TEST_F(UpdateFixture, InstallCutInItsRenamesAfterARollbackOutlivesItsLostRecords)
{
    ASSERT_NO_FATAL_FAILURE(InstallTwiceAndRollBack());
    const std::string lib = m_Lib, lib1 = m_Dir / "lib1";
    // 3.6.2002 unpacked and the snapshot made; then, as the renames of its install left them:
    const std::string before = "cp -a " + Quote(lib) + " " + Quote(lib + "_copy") + " && mkdir -p " +
                               Quote(lib + "/resource/c2t671613184/3.6.2002/sub") + " && cd " +
                               Quote(lib + "/resource/c2t671613184/3.6.2002") +
                               " && echo 'engine 3' > engine.bin && echo 'a 3' > sub/a.txt && echo n > new.txt && "
                               "cd " + Quote(lib) + " && ";
    const char* cuts[] = {
        // one file placed over the old one set aside, a new one placed, one staged
        "mv engine.bin engine.bin.qvold && echo 'engine 3' > engine.bin && echo n > new.txt && "
        "echo 'a 3' > sub/a.txt.qvinstall",
        // every file placed, the old ones set aside, the product file not yet written
        "mv engine.bin engine.bin.qvold && mv sub/a.txt sub/a.txt.qvold && echo 'engine 3' > engine.bin && "
        "echo 'a 3' > sub/a.txt && echo n > new.txt",
    };
    for (const char* cut : cuts) {
        SCOPED_TRACE(cut);
        ASSERT_EQ(Shell(before + cut + " && rm -f product.xml install.journal").status, 0);
        agenttest::LogCapture start;
        StartThread();
        m_Thread.reset();
        m_Agent->App().StopAuThread();
        const std::string said = UpdateEvents(start);
        EXPECT_EQ(InstalledTree(lib), InstalledTree(lib1)) << said;
        EXPECT_NE(ReadAll(lib + "/product.xml").find("version=\"3.6.2000\""), std::string::npos)
            << ReadAll(lib + "/product.xml") << said;
        EXPECT_FALSE(std::filesystem::exists(lib + "_copy"));
        // What the next update would roll back to is the version in place.
        ASSERT_EQ(Shell("rm -rf " + Quote(lib + "_roll")).status, 0);
    }
}

// An install that went in whole (its finish gave the old version's unpacked files back), stopped while
// its snapshot was being made the rollback copy, its journal and product.xml then lost: the snapshot
// names the version before the update, whose unpacked files are gone, and the new version's files
// are whole in their places. The start keeps the new version and names it; it took the old version's
// missing unpacked files for "nothing installed" and removed every file of the new one.
TEST_F(UpdateFixture, InstallFinishedBeforeItsRollbackCopyOutlivesItsLostRecords)
{
    agenttest::LogCapture log;
    InstallFirstVersion(log);
    const std::string lib = m_Lib;
    const char* losses[] = {"rm -f product.xml install.journal", "rm -f install.journal && : > product.xml",
                            "head -c 100 /dev/urandom > product.xml && rm -f install.journal"};
    int build = 2001;
    for (const char* loss : losses) {
        SCOPED_TRACE(loss);
        const std::string version = "3.6." + std::to_string(build);
        // Each version trades a folder for a file of the same name with the one before.
        const std::string v = Component(version, build % 2 ? std::map<std::string, std::string>{{"engine.bin", version}, {"sub", "f"}}
                                                            : std::map<std::string, std::string>{{"engine.bin", version}, {"sub/a.txt", "a"}});
        ++build;
        ASSERT_EQ(Shell("rm -rf " + Quote(m_Dir / "before") + " && cp -a " + Quote(lib) + " " + Quote(m_Dir / "before"))
                      .status,
                  0);
        MakeFeed({kBase + version + ":" + v});
        Request(false, m_Dir / "feed", "9100|", log);
        ASSERT_EQ(InstalledTree(lib), SourceTree(v));
        m_Thread.reset();
        m_Agent->App().StopAuThread();
        // The snapshot whole beside the installed version, the rollback copy set aside for it.
        ASSERT_EQ(Shell("cd " + Quote(lib) + " && mv " + Quote(lib + "_roll") + " " + Quote(lib + "_roll_repl") +
                        " && cp -a " + Quote(m_Dir / "before") + " " + Quote(lib + "_copy") + " && " + loss)
                      .status,
                  0);
        agenttest::LogCapture start;
        StartThread();
        const std::string said = UpdateEvents(start);
        EXPECT_EQ(InstalledTree(lib), SourceTree(v)) << said;
        EXPECT_NE(ReadAll(lib + "/product.xml").find("version=\"" + version + "\""), std::string::npos)
            << ReadAll(lib + "/product.xml") << said;
        for (const char* left : {"_copy", "_roll_repl"})
            EXPECT_FALSE(std::filesystem::exists(lib + left)) << left;
        if (::testing::Test::HasFailure())
            break;
    }
}

// An update stopped after its install went in whole and before its snapshot became the rollback copy:
// the journal is gone (it is removed once the install is in), product.xml names the new version, the
// snapshot the one before. The start makes the snapshot the rollback copy, leaves the new version in
// place, and ends the cut-off request with 9100 naming it; it was once told as cut off before its install.
TEST_F(UpdateFixture, UpdateCutOffAfterItsInstallIsReportedAsInstalled)
{
    agenttest::LogCapture log;
    InstallFirstVersion(log);
    const std::string lib = m_Lib, before = m_Dir / "before", roll = m_Dir / "roll1";
    // The rollback copy of the first install, as the second finds it.
    ASSERT_EQ(Shell("cp -a " + Quote(lib) + " " + Quote(before) + " && cp -a " + Quote(lib + "_roll") + " " +
                    Quote(roll))
                  .status,
              0);
    const std::string v2 = Component("v2", {{"engine.bin", "engine 2"}, {"sub/a.txt", "a 2"}, {"new.txt", "n"}});
    MakeFeed({kBase + "3.6.2001:" + v2});
    Request(false, m_Dir / "feed", "9100|", log);
    ASSERT_EQ(InstalledTree(lib), SourceTree(v2));
    const std::string product = ReadAll(lib + "/product.xml");
    ASSERT_NE(product.find("version=\"3.6.2001\""), std::string::npos) << product;
    m_Thread.reset();
    m_Agent->App().StopAuThread();
    // Back to the moment after the journal went: the snapshot not yet the rollback copy, which is still
    // the first install's, and the request still open.
    ASSERT_FALSE(std::filesystem::exists(lib + "/install.journal"));
    ASSERT_EQ(Shell("mv " + Quote(lib + "_roll") + " " + Quote(lib + "_copy") + " && mv " + Quote(roll) + " " +
                    Quote(lib + "_roll"))
                  .status,
              0);
    ASSERT_NE(ReadAll(lib + "_copy/product.xml").find("version=\"3.6.2000\""), std::string::npos);
    const std::string request = m_Dir / "CCurrentFeed.request";
    std::ofstream(request) << "update\n";

    agenttest::LogCapture start;
    StartThread();
    const std::string said = UpdateEvents(start);
    EXPECT_EQ(Count(start, "9100|Update cut off after its install"), 1u) << said;
    EXPECT_EQ(Count(start, "cut off before its install"), 0u) << said;
    EXPECT_EQ(Count(start, "9100|") + Count(start, "9102|"), 1u) << said;
    EXPECT_TRUE(EventCarries(start, "9100|Update cut off after its install", "c2t671613184 3.6.2001")) << said;
    EXPECT_EQ(InstalledTree(lib), SourceTree(v2)) << said;
    EXPECT_EQ(ReadAll(lib + "/product.xml"), product);
    EXPECT_FALSE(std::filesystem::exists(request));
    EXPECT_FALSE(std::filesystem::exists(lib + "_copy"));
    // The rollback copy is the snapshot: the version before this update.
    std::string diff;
    EXPECT_TRUE(SameTree(before, lib + "_roll", &diff)) << diff;
}

// A rollback where the library directory or the manager components' folder is a mount point (which
// no rename moves) replaces the folder's entries inside it: both folders hold the version before the
// last install again and nothing of the rollback is left. Where the mounted folder has no room for the
// copy, nothing changes, the rollback copy stays and the event names the copy and the kernel's reason.
TEST_F(UpdateFixture, RollbackOfAMountPointWorksInPlace)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "a mount needs root";
    const std::string qvm = m_Dir / "qvm_components", lib1 = m_Dir / "lib1", qvm1 = m_Dir / "qvm1",
                      lib2 = m_Dir / "lib2";
    std::vector<std::string> mounted;
    struct SUnmount {
        std::vector<std::string>& paths;
        ~SUnmount()
        {
            for (auto it = paths.rbegin(); it != paths.rend(); ++it)
                Shell("umount -l " + Quote(*it));
        }
    } unmount{mounted};
    auto mountAt = [&](const std::string& how, const std::string& path) {
        ASSERT_EQ(Shell("mount " + how + " " + Quote(path)).status, 0) << how << " " << path;
        mounted.push_back(path);
    };
    StartAgent(true);
    MakeFeed({kBase + "3.6.2000:" + Component("a", {{"engine.bin", "engine 1"}, {"sub/a.txt", "a 1"}}),
              "22:2211:-1:-1:-1:-1:1.0.7:" + Component("q", {{"qvm.jar", "manager 1.0.7"}})});
    StartThread();
    agenttest::LogCapture log;
    Request(false, m_Dir / "feed", "9100|", log);
    ASSERT_EQ(Shell("cp -a " + Quote(m_Lib) + " " + Quote(lib1) + " && cp -a " + Quote(qvm) + " " + Quote(qvm1)).status,
              0);
    // The next version has a file where the first had a folder, and a folder the first had not.
    auto update = [&] {
        MakeFeed({kBase + "3.6.2001:" + Component("b", {{"engine.bin", "engine 2"}, {"sub", "a file now"}}),
                  "22:2211:-1:-1:-1:-1:1.0.8:" + Component("q8", {{"qvm.jar", "manager 1.0.8"}, {"lib/x.jar", "x"}})});
        Request(false, m_Dir / "feed", "9100|", log);
        ASSERT_EQ(ReadAll(m_Lib + "/engine.bin"), "engine 2");
        ASSERT_TRUE(m_Thread->HasRollback());
    };
    auto rolledBack = [&](const std::string& what) {
        std::string diff;
        EXPECT_TRUE(SameTree(lib1, m_Lib, &diff)) << what << diff;
        EXPECT_TRUE(SameTree(qvm1, qvm, &diff)) << what << diff;
        EXPECT_FALSE(m_Thread->HasRollback()) << what;
        for (const std::string& left : {m_Lib + "_repl", m_Lib + "_roll.commit", m_Lib + "_roll_gone", qvm + "_roll",
                                        qvm + "_repl", qvm + "_roll_gone"})
            EXPECT_FALSE(std::filesystem::exists(left)) << what << ": " << left;
    };
    for (const std::string& folder : {m_Lib, qvm}) {
        update();
        mountAt("--bind " + Quote(folder), folder);
        Request(true, "", "9111|Rollback Success", log);
        EXPECT_TRUE(Shell("mountpoint -q " + Quote(folder)).status == 0) << folder;
        rolledBack(folder);
        Shell("umount " + Quote(folder));
        mounted.pop_back();
    }

    // A tmpfs over the library directory with room for what it holds and 32 KiB more.
    update();
    ASSERT_EQ(Shell("cp -a " + Quote(m_Lib) + " " + Quote(lib2)).status, 0);
    mountAt("-t tmpfs -o size=64m qvrolltest", m_Lib);
    ASSERT_EQ(Shell("cp -a " + Quote(lib2) + "/. " + Quote(m_Lib) + " && mount -o remount,size=$(($(df --output=used -B1 " +
                    Quote(m_Lib) + " | tail -1) + 32768)) " + Quote(m_Lib))
                  .status,
              0);
    Request(true, "", "9112|", log);
    EXPECT_TRUE(log.Contains("9112|1|Rollback Failure: " + m_Lib + "/rollback.qvcopy: No space left on device"));
    std::string diff;
    EXPECT_TRUE(SameTree(lib2, m_Lib, &diff)) << diff;
    EXPECT_TRUE(m_Thread->HasRollback());
    Shell("umount " + Quote(m_Lib));
    mounted.pop_back();
    Request(true, "", "9111|Rollback Success", log);
    rolledBack("after the full disk");
}

// A request a stop cut off is ended at the next start, once, and its record goes: by the event it
// had recorded where it got that far (the stop came between recording and logging it, or after it
// logged it), else as cut off.
TEST_F(UpdateFixture, CutOffRequestsEndOnceAtStart)
{
    StartAgent(true);
    const std::string since = std::to_string(QvaCore::TimeNowMillis());
    const struct {
        std::string record, event, never;
    } cases[] = {
        {"update\n", "|Update cut off by a stop before it ended", "9100|"},
        {"update\nended 5 " + since + "\n9100|\nc2t671613184 3.6.2000", "9100|", "cut off"},
        {"update\nended 1 " + since + "\n9102|-5|Install failed: No space left on device", "9102|-5|Install failed",
         "cut off"},
        {"rollback\nended 5 " + since + "\n9112|1|Rollback Failure: lib: Device or resource busy",
         "9112|1|Rollback Failure: lib: Device", "9111|"},
        {"rollback\n", "9111|Rollback Success", "9112|"},
    };
    const std::string request = m_Dir / "CCurrentFeed.request";
    for (const auto& c : cases) {
        std::ofstream(request) << c.record;
        agenttest::LogCapture log;
        StartThread();
        EXPECT_EQ(Count(log, c.event), 1u) << c.record;
        EXPECT_EQ(Count(log, c.never), 0u) << c.record;
        EXPECT_FALSE(std::filesystem::exists(request)) << c.record;
        EXPECT_FALSE(std::filesystem::exists(request + ".cutoff")) << c.record;
        m_Thread.reset();
        m_Agent->App().StopAuThread();
    }
}

// A start that finds a request's ending recorded while the event store cannot be read neither logs
// the event again nor drops it: once the store reads, the event is logged only where the store does
// not hold it; a store that cannot say past the limit gets it logged (better twice than never).
TEST_F(UpdateFixture, RecordedEndingWaitsForTheEventStore)
{
    StartAgent(true);
    const std::string db = CSqliteDatabase::GetDatabaseFilename(DB_AGENT), request = m_Dir / "CCurrentFeed.request",
                      cutOff = request + ".cutoff";
    const int limit = CUpdateThread::s_UndecidedLimitMs.load();
    const struct {
        bool stored;   // the event went into the store before the stop
        bool comesBack;  // the store reads again while the agent runs
        size_t logged;
    } cases[] = {{true, true, 0}, {false, true, 1}, {false, false, 1}};
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.stored) + std::to_string(c.comesBack));
        const int64_t since = QvaCore::TimeNowMillis();
        std::ofstream(request) << "update\nended 5 " << since << "\n9100|\nc2t671613184 3.6.2000";
        if (c.stored) {
            ASSERT_EQ(Shell("sqlite3 " + Quote(db) + " \"INSERT INTO AgentEvents (jTime, severity, data, time, code) "
                            "VALUES (" + std::to_string(since + 1) + ", 1, char(10) || 'c2t671613184 3.6.2000', " +
                            std::to_string(since / 1000) + ", 9100);\"")
                          .status,
                      0);
        }
        // A folder in the database's place: nothing opens it.
        ASSERT_EQ(Shell("mv " + Quote(db) + " " + Quote(db + ".away") + " && mkdir " + Quote(db)).status, 0);
        CUpdateThread::s_UndecidedLimitMs = c.comesBack ? limit : 0;
        agenttest::LogCapture log;
        StartThread();
        EXPECT_EQ(Count(log, "9100|"), 0u);
        if (c.comesBack) {
            EXPECT_TRUE(std::filesystem::exists(cutOff));
            ASSERT_EQ(Shell("rmdir " + Quote(db) + " && mv " + Quote(db + ".away") + " " + Quote(db)).status, 0);
        }
        EXPECT_TRUE(WaitFor([&] { return !std::filesystem::exists(cutOff); }, 60000));
        EXPECT_EQ(Count(log, "9100|"), c.logged);
        m_Thread.reset();
        m_Agent->App().StopAuThread();
        if (!c.comesBack) {
            ASSERT_EQ(Shell("rmdir " + Quote(db) + " && mv " + Quote(db + ".away") + " " + Quote(db)).status, 0);
        }
    }
    CUpdateThread::s_UndecidedLimitMs = limit;
}

// A snapshot that does not fit on the disk stops the update before anything is installed: one too big
// for the free bytes, and one that fills the disk as it is copied (too few inodes left, which no size
// check foresees); the event gives the kernel's reason for the copy's first failure.
class SnapshotOnAFullDisk : public UpdateFixture, public ::testing::WithParamInterface<bool> {};

TEST_P(SnapshotOnAFullDisk, StopsTheUpdate)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "mounting a tmpfs needs root";
    if (GetParam()) {
        // The library's files and directories, and the file system's root: room for two more only.
        const int inodes = std::stoi(Shell("find " + Quote(m_Lib) + " | wc -l").output);
        ASSERT_GE(inodes, 3);
        LibraryOnSmallDisk("size=64m,nr_inodes=" + std::to_string(inodes + 3));
    } else {
        LibraryOnSmallDisk();
    }
    const std::string small = m_Small;
    MakeFeed({kBase + "3.6.2000:" + Component("a", {{"engine.bin", "new engine"}}),
              "22:2211:-1:-1:-1:-1:1.0.7:" + Component("q", {{"qvm.jar", "manager component"}})});
    StartAgent(true);
    StartThread();
    ASSERT_EQ(Shell("cp -a " + Quote(m_Lib) + " " + Quote(m_Dir / "before")).status, 0);

    agenttest::LogCapture log;
    Request(false, m_Dir / "feed", "9102|", log);
    EXPECT_TRUE(log.Contains("9102|0|Failed to create snapshot " + small + "/lib_copy: No space left on device"));
    std::string diff;
    EXPECT_TRUE(SameTree(m_Dir / "before", m_Lib, &diff)) << diff;
    EXPECT_FALSE(std::filesystem::exists(small + "/lib_copy"));
    EXPECT_FALSE(std::filesystem::exists(m_Dir / "qvm_components/qvm.jar"));
    EXPECT_FALSE(std::filesystem::exists(m_Dir / "qvm_components_copy"));
    EXPECT_FALSE(m_Thread->HasRollback());
    // The space back, the same update goes ahead.
    ASSERT_EQ(Shell("mount -o remount,size=256m,nr_inodes=100000 " + Quote(small)).status, 0);
    Request(false, m_Dir / "feed", "9100|", log);
    EXPECT_EQ(ReadAll(m_Lib + "/engine.bin"), "new engine");
    EXPECT_TRUE(m_Thread->HasRollback());
}

INSTANTIATE_TEST_SUITE_P(UpdateFixture, SnapshotOnAFullDisk, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "Inodes" : "Bytes"; });

// An install that runs out of disk after its snapshot fitted: the update fails with the kernel's
// reason, the old version stays installed and whole (every file's SHA-256), and the product file
// names it. With room again the same update installs.
TEST_F(UpdateFixture, InstallThatCannotFitKeepsTheOldVersion)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "mounting a tmpfs needs root";
    LibraryOnSmallDisk("size=256m");
    auto random = [](size_t n) {
        std::string bytes(n, '\0');
        std::ifstream("/dev/urandom", std::ios::binary).read(bytes.data(), static_cast<std::streamsize>(n));
        return bytes;
    };
    MakeFeed({kBase + "3.6.2000:" + Component("a", {{"engine.bin", random(1 << 20)}, {"sub/rules.txt", "rules 1\n"}})});
    StartAgent(true);
    StartThread();
    agenttest::LogCapture log;
    Request(false, m_Dir / "feed", "9100|", log);
    ASSERT_EQ(Shell("cd " + Quote(m_Lib) + " && find . -type f -print0 | xargs -0 sha256sum > " +
                    Quote(m_Dir / "before.sha256"))
                  .status,
              0);

    // Room for the snapshot and for the library's unpacked package, and for half the new files besides.
    const size_t newBytes = 4 << 20;
    MakeFeed({kBase + "3.6.2001:" +
              Component("b", {{"engine.bin", random(newBytes)}, {"sub/rules.txt", "rules 2\n"}, {"new.bin", "new"}})});
    const unsigned long long lib = std::stoull(Shell("du -s -B1 " + Quote(m_Lib) + " | cut -f1").output);
    const unsigned long long usedBefore = UsedBytes(m_Small);
    const unsigned long long size = usedBefore + lib + newBytes + newBytes / 2;
    ASSERT_EQ(Shell("mount -o remount,size=" + std::to_string(size) + " " + Quote(m_Small)).status, 0);
    Request(false, m_Dir / "feed", "9102|", log);

    // (the event's lines are grouped by directory: the path's last part stands on a line of its own)
    const std::string header =
        "9102|" + std::to_string(static_cast<int>(ICF_E_INSTALL)) + "|Install failed: No space left on device";
    EXPECT_TRUE(log.Contains(header));
    EXPECT_TRUE(EventCarries(log, header, "Install failed " + m_Lib + "/"));
    EXPECT_TRUE(EventCarries(log, header, "engine.bin: No space left on device"));
    EXPECT_TRUE(EventCarries(log, header, "c2t671613184 3.6.2001 not installed"));
    const auto check = Shell("cd " + Quote(m_Lib) + " && sha256sum -c --quiet " + Quote(m_Dir / "before.sha256"));
    EXPECT_EQ(check.status, 0) << check.output;
    EXPECT_FALSE(std::filesystem::exists(m_Lib + "/new.bin"));
    EXPECT_EQ(Shell("find " + Quote(m_Lib) + " -name '*.qvinstall' -o -name '*.qvold'").output, "");
    const std::string product = ReadAll(m_Lib + "/product.xml");
    EXPECT_NE(product.find("version=\"3.6.2000\""), std::string::npos) << product;
    EXPECT_EQ(product.find("3.6.2001"), std::string::npos) << product;
    // What the library unpacked for the version that did not go in is given back at once (the
    // rollback copy of the library directory, made because the update changed something, is the
    // only new room taken).
    EXPECT_EQ(Shell("ls " + Quote(m_Lib + "/resource/c2t671613184")).output, "3.6.2000\n");
    EXPECT_LT(UsedBytes(m_Small), usedBefore + lib + newBytes / 4);

    ASSERT_EQ(Shell("mount -o remount,size=256m " + Quote(m_Small)).status, 0);
    Request(false, m_Dir / "feed", "9100|", log);
    EXPECT_EQ(ReadAll(m_Lib + "/sub/rules.txt"), "rules 2\n");
    EXPECT_EQ(ReadAll(m_Lib + "/new.bin"), "new");
    EXPECT_NE(ReadAll(m_Lib + "/product.xml").find("version=\"3.6.2001\""), std::string::npos);
}

// A signed feed writes only what it may: versions that are not digit groups separated by dots are
// refused with the whole index, and installed files lose group and other write.
TEST_F(UpdateFixture, FeedWritesOnlyWhatItMay)
{
    StartAgent(true);
    const std::string wide = Component("w", {{"engine.bin", "engine 1"}, {"sub/tool", "tool"}});
    ASSERT_EQ(Shell("chmod 0777 " + Quote(wide + "/engine.bin") + " && chmod 0666 " + Quote(wide + "/sub/tool")).status,
              0);
    MakeFeed({kBase + "3.6.2000:" + wide});
    ASSERT_EQ(Shell("unzip -Z " + Quote(m_Dir / "feed/packages/c2t671613184_3.6.2000_merged.zip") +
                    " | grep -c 'rw.rw.rw.'")
                  .output,
              "2\n")
        << "the package holds the world-writable files";
    StartThread();
    agenttest::LogCapture log;
    Request(false, m_Dir / "feed", "9100|", log);
    EXPECT_EQ(ReadAll(m_Lib + "/engine.bin"), "engine 1");
    EXPECT_EQ(Mode(m_Lib + "/engine.bin"), "755\n");
    EXPECT_EQ(Mode(m_Lib + "/sub/tool"), "644\n");
    EXPECT_EQ(Mode(m_Lib + "/resource/c2t671613184/3.6.2000/engine.bin"), "755\n");
    ASSERT_TRUE(std::filesystem::is_directory(m_Lib + "/resource"));
    ASSERT_EQ(Shell("cp -a " + Quote(m_Lib) + " " + Quote(m_Dir / "good")).status, 0);

    for (const char* version : {"..", ".", "1..2", "9.", ".9", "9.x"}) {
        SCOPED_TRACE(version);
        std::filesystem::remove_all(m_Dir / "feed");
        MakeFeed({kBase + "3.6.2001:" + Component("b", {{"engine.bin", "engine 2"}}),
                  "22:2211:-1:-1:-1:-1:" + std::string(version) + ":" + Component("q", {{"qvm.jar", "x"}})});
        Request(false, m_Dir / "feed", "9102|", log);
        std::string diff;
        EXPECT_TRUE(SameTree(m_Dir / "good", m_Lib, &diff)) << diff;
    }
}

// A package that names what the install keeps for itself (its product file, journal, unpacked
// versions, the library's logs, a staged, set-aside or half-copied file's suffix) is refused whole: the
// old version stays, and the next update finds nothing to recover.
TEST_F(UpdateFixture, PackageNamingTheInstallsOwnFilesIsRefused)
{
    agenttest::LogCapture log;
    InstallFirstVersion(log);
    const std::string good = m_Dir / "lib1";
    for (const char* name : {"product.xml", "product.xml.tmp", "install.journal", "install.journal.tmp",
                             "resource/c2t671613184/9.9/x", "icflogs/x.log", "z.qvinstall.qvcopy", "sub/y.qvcopy",
                             "a.qvold", "sub/b.qvinstall"}) {
        SCOPED_TRACE(name);
        std::filesystem::remove_all(m_Dir / "feed");
        std::filesystem::remove_all(m_Dir / "src_own");
        MakeFeed({kBase + "3.6.2001:" + Component("own", {{"engine.bin", "engine 2"}, {name, "the package's"}})});
        const size_t successes = Count(log, "9100|");
        Request(false, m_Dir / "feed", "9102|", log);
        EXPECT_EQ(Count(log, "9100|"), successes);
        std::string diff;
        EXPECT_TRUE(SameTree(good, m_Lib, &diff)) << diff;
    }
    // Nothing was left that the next update would take for a cut-off install.
    MakeFeed({kBase + "3.6.2002:" + Component("v3", {{"engine.bin", "engine 3"}})});
    Request(false, m_Dir / "feed", "9100|", log);
    EXPECT_FALSE(log.Contains("recovered from the files on disk"));
    EXPECT_EQ(ReadAll(m_Lib + "/engine.bin"), "engine 3");
}

// The component's files in the library directory, each with its SHA-256 and every folder (what
// the library and the agent keep there themselves left out): "<sha256>  ./<path>" and "dir ./<path>".
std::string InstalledTree(const std::string& lib)
{
    const std::string skip = "-path ./resource -prune -o -path ./icflogs -prune -o -path ./product.xml.tmp -prune -o "
                             "-path './lib*.so' -o -path ./icf_ca.pem -o -path ./product.xml";
    return Shell("cd " + Quote(lib) + " && { find . -mindepth 1 \\( " + skip +
                 " \\) -o -type d -printf 'dir %p\\n'; find . -mindepth 1 \\( " + skip +
                 " \\) -o -type f -print0 | xargs -0 -r sha256sum; } | LC_ALL=C sort")
        .output;
}

// The same for a component's source folder.
std::string SourceTree(const std::string& dir)
{
    return Shell("cd " + Quote(dir) + " && { find . -mindepth 1 -type d -printf 'dir %p\\n'; find . -type f -print0 | "
                 "xargs -0 -r sha256sum; } | LC_ALL=C sort")
        .output;
}

// An update the library carried out but whose install failed as a whole installs nothing: the rollback
// copy still holds the version before the last install, and a rollback brings it back.
TEST_F(UpdateFixture, UpdateThatInstallsNothingKeepsTheRollbackCopy)
{
    agenttest::LogCapture log;
    InstallFirstVersion(log);
    MakeFeed({kBase + "3.6.2001:" + Component("v2", {{"engine.bin", "engine 2"}, {"sub/a.txt", "a 2"}})});
    Request(false, m_Dir / "feed", "9100|", log);
    ASSERT_EQ(ReadAll(m_Lib + "/engine.bin"), "engine 2");
    // Refused by the install (a name the install keeps for itself), after the library unpacked it.
    MakeFeed({kBase + "3.6.2002:" + Component("v3", {{"engine.bin", "engine 3"}, {"product.xml", "x"}})});
    Request(false, m_Dir / "feed", "9102|", log);
    ASSERT_EQ(ReadAll(m_Lib + "/engine.bin"), "engine 2");
    Request(true, "", "9111|Rollback Success", log);
    EXPECT_EQ(InstalledTree(m_Lib), InstalledTree(m_Dir / "lib1"));
    EXPECT_NE(ReadAll(m_Lib + "/product.xml").find("version=\"3.6.2000\""), std::string::npos);
}

// The unpacked copy of the installed version keeps its empty folders through a failed update: the
// next install still knows them as the old version's and takes them away.
TEST_F(UpdateFixture, EmptyFoldersOfTheInstalledVersionGoWithIt)
{
    StartAgent(true);
    const std::string v1 = Component("v1", {{"engine.bin", "engine 1"}});
    std::filesystem::create_directories(v1 + "/empty/deeper");
    MakeFeed({kBase + "3.6.2000:" + v1});
    StartThread();
    agenttest::LogCapture log;
    Request(false, m_Dir / "feed", "9100|", log);
    ASSERT_TRUE(std::filesystem::is_directory(m_Lib + "/empty/deeper"));
    ASSERT_EQ(Shell("cp -a " + Quote(m_Lib) + " " + Quote(m_Dir / "lib1")).status, 0);
    // A failed update gives back what the library unpacked for it, and nothing of the installed version.
    MakeFeed({kBase + "3.6.2001:" + Component("bad", {{"engine.bin", "engine 2"}, {"product.xml", "x"}})});
    Request(false, m_Dir / "feed", "9102|", log);
    std::string diff;
    EXPECT_TRUE(SameTree(m_Dir / "lib1", m_Lib, &diff)) << diff;
    const std::string v3 = Component("v3", {{"engine.bin", "engine 3"}});
    MakeFeed({kBase + "3.6.2002:" + v3});
    Request(false, m_Dir / "feed", "9100|", log);
    EXPECT_EQ(InstalledTree(m_Lib), SourceTree(v3));
}

// An update leaves exactly the new version's files: the old version's files inside folders the new
// one keeps go, and so do folders it drops, however deep.
TEST_F(UpdateFixture, UpdateLeavesExactlyTheNewVersionsFiles)
{
    StartAgent(true);
    const std::string v1 = Component("v1", {{"engine.bin", "engine 1"},
                                             {"plugins/a.so", "plugin a 1"},
                                             {"plugins/gone.so", "only in 1"},
                                             {"plugins/old/deep/x.so", "dropped folder"},
                                             {"plugins/keep/k.txt", "kept 1"},
                                             {"gone/y.txt", "dropped top folder"}});
    MakeFeed({kBase + "3.6.2000:" + v1});
    StartThread();
    agenttest::LogCapture log;
    Request(false, m_Dir / "feed", "9100|", log);
    ASSERT_EQ(InstalledTree(m_Lib), SourceTree(v1));

    const std::string v2 = Component("v2", {{"engine.bin", "engine 2"},
                                             {"plugins/a.so", "plugin a 2"},
                                             {"plugins/b.so", "only in 2"},
                                             {"plugins/keep/k.txt", "kept 2"},
                                             {"plugins/keep/new/n.txt", "new folder"}});
    MakeFeed({kBase + "3.6.2001:" + v2});
    Request(false, m_Dir / "feed", "9100|", log);
    EXPECT_EQ(InstalledTree(m_Lib), SourceTree(v2));
    // The library's unpacked copy of the old version went with it.
    EXPECT_EQ(Shell("ls " + Quote(m_Lib + "/resource/c2t671613184")).output, "3.6.2001\n");
    EXPECT_FALSE(std::filesystem::exists(m_Thread->GetJournalFile()));
    EXPECT_EQ(Shell("find " + Quote(m_Lib) + " -name '*.qvinstall' -o -name '*.qvold'").output, "");

    // A rollback brings the first version's tree back, nested folders included.
    Request(true, "", "9111|Rollback Success", log);
    EXPECT_EQ(InstalledTree(m_Lib), SourceTree(v1));
}

// A folder of the installed version becomes a file of the next one, and back (a file becomes a
// folder, deep ones too): each update installs, a rollback brings the tree before it back, and an
// entry in the way that is not the old version's (a file the host put there, a link) still refuses.
TEST_F(UpdateFixture, FolderAndFileTradePlacesBetweenVersions)
{
    StartAgent(true);
    const std::string v1 = Component("v1", {{"engine.bin", "engine 1"}, {"x/f", "f 1"}, {"x/deep/g", "g 1"},
                                             {"y", "y was a file"}});
    const std::string v2 = Component("v2", {{"engine.bin", "engine 2"}, {"x", "x is a file now"},
                                             {"y/z/w", "y is a folder now"}});
    MakeFeed({kBase + "3.6.2000:" + v1});
    StartThread();
    agenttest::LogCapture log;
    Request(false, m_Dir / "feed", "9100|", log);
    ASSERT_EQ(InstalledTree(m_Lib), SourceTree(v1));
    const std::string leftovers = "find " + Quote(m_Lib) + " -name '*.qvinstall' -o -name '*.qvold' -o -name '*.qvcopy'";
    MakeFeed({kBase + "3.6.2001:" + v2});
    Request(false, m_Dir / "feed", "9100|", log);
    EXPECT_EQ(InstalledTree(m_Lib), SourceTree(v2));
    EXPECT_EQ(Shell(leftovers).output, "");
    EXPECT_FALSE(std::filesystem::exists(m_Thread->GetJournalFile()));
    Request(true, "", "9111|Rollback Success", log);
    EXPECT_EQ(InstalledTree(m_Lib), SourceTree(v1));
    // And forward again, then back to the first shape by an update.
    Request(false, m_Dir / "feed", "9100|", log);
    EXPECT_EQ(InstalledTree(m_Lib), SourceTree(v2));
    const std::string v3 = Component("v3", {{"engine.bin", "engine 3"}, {"x/f", "f 3"}, {"y", "y 3"}});
    MakeFeed({kBase + "3.6.2002:" + v3});
    Request(false, m_Dir / "feed", "9100|", log);
    EXPECT_EQ(InstalledTree(m_Lib), SourceTree(v3));
    EXPECT_EQ(Shell(leftovers).output, "");

    // What stands in the way and is not the old version's is left alone, and the update refused.
    struct Case {
        const char* what;
        std::string plant;  // shell commands run in the library folder
        int error;
    } cases[] = {
        {"a file of the host's where a folder goes", "printf host > z", ENOTDIR},
        {"a link where a folder goes", "ln -s /tmp z", ENOTDIR},
        {"a folder of the host's where a file goes", "mkdir -p w/keep && printf host > w/keep/h", EISDIR},
        {"a link to a folder where the old version's file was", "rm y && ln -s /tmp y", ENOTDIR},
    };
    const std::string v4 = Component("v4", {{"engine.bin", "engine 4"}, {"x", "x 4"}, {"y/in", "in 4"},
                                             {"z/in", "z 4"}, {"w", "w 4"}});
    MakeFeed({kBase + "3.6.2003:" + v4});
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_EQ(Shell("cd " + Quote(m_Lib) + " && " + c.plant).status, 0);
        const std::string before = Shell("cd " + Quote(m_Lib) + " && find . -path ./icflogs -prune -o -print | sort").output;
        const std::string header = "9102|" + std::to_string(static_cast<int>(ICF_E_INSTALL)) + "|Install failed: " +
                                   strerror(c.error);
        const size_t seen = Count(log, header);
        Request(false, m_Dir / "feed", "9102|", log);
        EXPECT_EQ(Count(log, header), seen + 1) << header;
        EXPECT_EQ(Shell("cd " + Quote(m_Lib) + " && find . -path ./icflogs -prune -o -print | sort").output, before);
        EXPECT_EQ(ReadAll(m_Lib + "/x/f"), "f 3");
        ASSERT_EQ(Shell("cd " + Quote(m_Lib) + " && rm -rf z w && { [ -L y ] && rm y && printf 'y 3' > y || true; }").status, 0);
    }
    Request(false, m_Dir / "feed", "9100|", log);
    EXPECT_EQ(InstalledTree(m_Lib), SourceTree(v4));
}

// A journal or a product file that cannot be written fails the update with the reason, and the
// component keeps its old version whole (files placed are taken back); with the name free again, the
// same update installs.
TEST_F(UpdateFixture, JournalOrProductFileThatCannotBeWrittenFailsTheUpdate)
{
    agenttest::LogCapture log;
    const std::string v1 = InstallFirstVersion(log);
    const std::string v2 = Component("v2", {{"engine.bin", "engine 2"}, {"sub/b.txt", "b 2"}, {"new/n.txt", "n"}});
    MakeFeed({kBase + "3.6.2001:" + v2});

    struct Case {
        const char* temporary;  // the temporary name of the file, taken by a folder: it cannot be created
        ICF_Status status;
        std::string header, line;  // the event's header and a line of its body
    } cases[] = {
        {"install.journal.tmp", ICF_E_INSTALL, "Install failed: " + std::string(strerror(EEXIST)),
         "install.journal: " + std::string(strerror(EEXIST))},
        {"product.xml.tmp", ICF_E_VERSION_FILE, "product.xml not saved: " + std::string(strerror(EEXIST)),
         "product.xml: " + std::string(strerror(EEXIST))},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.temporary);
        const std::string blocker = m_Lib + "/" + c.temporary;
        std::filesystem::create_directories(blocker + "/x");
        const size_t successes = Count(log, "9100|");
        Request(false, m_Dir / "feed", "9102|", log);
        const std::string header = "9102|" + std::to_string(static_cast<int>(c.status)) + "|" + c.header;
        EXPECT_TRUE(log.Contains(header)) << header;
        EXPECT_TRUE(EventCarries(log, header, c.line)) << c.line;
        EXPECT_EQ(Count(log, "9100|"), successes) << "no success";
        std::filesystem::remove_all(blocker);
        EXPECT_EQ(InstalledTree(m_Lib), SourceTree(v1));
        const auto same = Shell("diff -r -x resource " + Quote(m_Dir / "lib1") + " " + Quote(m_Lib));
        EXPECT_EQ(same.status, 0) << same.output;
        EXPECT_FALSE(std::filesystem::exists(m_Thread->GetJournalFile()));
    }
    Request(false, m_Dir / "feed", "9100|", log);
    EXPECT_EQ(InstalledTree(m_Lib), SourceTree(v2));
    EXPECT_NE(ReadAll(m_Lib + "/product.xml").find("version=\"3.6.2001\""), std::string::npos);
}

// What a stop left behind outside an install is put right when the thread starts again, with an
// event where something was cut off: a rollback cut between its renames (the library directory set
// aside), a journal that does not read, a snapshot and the library's unpacked files of an update
// stopped before its install.
TEST_F(UpdateFixture, StartPutsRightWhatAStopLeft)
{
    agenttest::LogCapture log;
    InstallFirstVersion(log);
    const std::string lib = m_Lib;
    struct Case {
        const char* what;
        std::string leave;   // shell commands that leave what a stop would
        std::string event;   // the event the start raises ("" none)
    } cases[] = {
        {"rollback cut between its renames", "mv " + Quote(lib) + " " + Quote(lib + "_repl"), ""},
        {"journal that does not read", "printf 'qva-install-journal 1\\ncomponent 2' > " + Quote(lib + "/install.journal"),
         "9102|" + std::to_string(static_cast<int>(ICF_E_INSTALL)) +
             "|Install journal not readable: recovered from the files on disk"},
        // Whole, but naming a folder no update writes: undone, it would delete the file there.
        {"journal naming another folder",
         "mkdir -p " + Quote(m_Dir / "victim") + " && echo keep > " + Quote(m_Dir / "victim/f") +
             " && printf 'qva-install-journal 1\ncomponent 2 671613184\nfrom 3.6.2000\nto 3.6.2001\ninto %s/\n"
             "file 0 f\nend\n' " + Quote(m_Dir / "victim") + " > " + Quote(lib + "/install.journal"),
         "9102|" + std::to_string(static_cast<int>(ICF_E_INSTALL)) +
             "|Install journal not readable: recovered from the files on disk"},
        // A failed update cut off before it gave back what the library unpacked.
        {"unpacked files of a failed update",
         "mkdir -p " + Quote(lib + "/resource/c2t671613184/3.6.2001/deep") + " " +
             Quote(lib + "/resource/c2t671613184/3.6.2002.unpack") + " && echo x > " +
             Quote(lib + "/resource/c2t671613184/3.6.2001/deep/x") + " && echo y > " +
             Quote(lib + "/resource/c2t671613184/3.6.2002.unpack/y"),
         ""},
        // Killed in the renames of 3.6.2001 (one file placed over a set-aside one, one new file placed,
        // one staged), the journal then lost to garbage: the files decide.
        {"renames cut off, journal garbage",
         "cp -a " + Quote(lib) + " " + Quote(lib + "_copy") + " && mkdir -p " +
             Quote(lib + "/resource/c2t671613184/3.6.2001/sub") + " && cd " +
             Quote(lib + "/resource/c2t671613184/3.6.2001") +
             " && echo 'engine 2' > engine.bin && echo 'a 2' > sub/a.txt && echo n > new.txt && cd " + Quote(lib) +
             " && mv engine.bin engine.bin.qvold && echo 'engine 2' > engine.bin && echo n > new.txt && "
             "echo 'a 2' > sub/a.txt.qvinstall && head -c 300 /dev/urandom > install.journal",
         "9102|" + std::to_string(static_cast<int>(ICF_E_INSTALL)) +
             "|Install journal not readable: recovered from the files on disk: 1 set-aside files put back, 1 staged "
             "files removed, 1 files of a version not installed removed"},
        {"update stopped before its install",
         "cp -a " + Quote(lib) + " " + Quote(lib + "_copy") + " && mkdir -p " +
             Quote(lib + "/resource/c2t671613184/3.6.2001/deep") + " && echo x > " +
             Quote(lib + "/resource/c2t671613184/3.6.2001/deep/x"),
         "9102|" + std::to_string(static_cast<int>(ICF_E_INSTALL)) + "|Update cut off before its install"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        m_Thread.reset();
        m_Agent->App().StopAuThread();
        ASSERT_EQ(Shell(c.leave).status, 0);
        const size_t before = c.event.empty() ? 0 : Count(log, c.event);
        StartThread();
        if (!c.event.empty()) {
            ASSERT_TRUE(WaitFor([&] { return Count(log, c.event) > before; }, 10000)) << c.event;
        }
        std::string diff;
        EXPECT_TRUE(SameTree(m_Dir / "lib1", lib, &diff)) << diff;
        for (const char* left : {"_repl", "_copy"})
            EXPECT_FALSE(std::filesystem::exists(lib + left)) << left;
    }
    EXPECT_TRUE(EventCarries(log, "Update cut off before its install", "c2t671613184 3.6.2000"));
    EXPECT_EQ(ReadAll(m_Dir / "victim/f"), "keep\n");
}

// Installs cut off at random points of their staging and renames (seeded), each with its journal
// then cut, garbage or lost: the start brings every file back to the version product.xml names, from
// the files alone. A failing seed is printed.
TEST_F(UpdateFixture, RandomCutOffInstallsRecoverFromTheFiles)
{
    StartAgent(true);
    std::map<std::string, std::string> v1, v2;
    for (int i = 0; i < 40; ++i) {
        const std::string name = "d" + std::to_string(i % 4) + "/f" + std::to_string(i);
        v1[name] = "one " + std::to_string(i);
        if (i % 10 != 3)  // the new version drops some files
            v2[name] = "two " + std::to_string(i);
    }
    for (int i = 0; i < 6; ++i)
        v2["n" + std::to_string(i % 2) + "/g" + std::to_string(i)] = "new " + std::to_string(i);
    v1["engine.bin"] = "engine 1";
    v2["engine.bin"] = "engine 2";
    MakeFeed({kBase + "3.6.2000:" + Component("v1", v1)});
    const std::string src2 = Component("v2", v2);
    StartThread();
    agenttest::LogCapture log;
    Request(false, m_Dir / "feed", "9100|", log);
    const std::string lib = m_Lib, lib1 = m_Dir / "lib1";
    ASSERT_EQ(Shell("cp -a " + Quote(lib) + " " + Quote(lib1)).status, 0);
    const unsigned firstSeed = 8400;
    for (unsigned seed = firstSeed; seed < firstSeed + 12; ++seed) {
        SCOPED_TRACE("seed " + std::to_string(seed));
        std::mt19937 random(seed);
        m_Thread.reset();
        m_Agent->App().StopAuThread();
        ASSERT_EQ(Shell("rm -rf " + Quote(lib) + " " + Quote(lib + "_copy") + " && cp -a " + Quote(lib1) + " " +
                        Quote(lib) + " && cp -a " + Quote(lib) + " " + Quote(lib + "_copy") + " && cp -a " +
                        Quote(src2) + " " + Quote(lib + "/resource/c2t671613184/3.6.2001"))
                      .status,
                  0);
        // Staged first, then renamed in order: a prefix of the files is placed, one may be half renamed.
        const size_t staged = random() % (v2.size() + 1);
        const size_t placed = staged == v2.size() ? random() % (v2.size() + 1) : 0;
        const bool half = placed < staged && random() % 2;
        std::string script = "set -e; cd " + Quote(lib) + "; ";
        size_t k = 0;
        for (const auto& [name, content] : v2) {
            const std::string q = Quote(name);
            script += "mkdir -p \"$(dirname " + q + ")\"; ";
            if (k < placed)
                script += "if [ -e " + q + " ]; then mv " + q + " " + q + ".qvold; fi; printf %s " + Quote(content) +
                          " > " + q + "; ";
            else if (k < staged)
                script += "printf %s " + Quote(content) + " > " + q + ".qvinstall; " +
                          (half && k == placed ? "if [ -e " + q + " ]; then mv " + q + " " + q + ".qvold; fi; " : "");
            ++k;
        }
        const char* damages[] = {"head -c 200 /dev/urandom > install.journal", "rm -f install.journal",
                                 "printf 'qva-install-journal 1\\ncomponent 2 6716' > install.journal"};
        script += damages[random() % 3];
        ASSERT_EQ(Shell(script).status, 0) << script;
        StartThread();
        ASSERT_TRUE(WaitFor([&] { return m_Thread->IsLibraryLoaded(); }, 10000));
        std::string diff;
        EXPECT_TRUE(SameTree(lib1, lib, &diff)) << "staged " << staged << " placed " << placed << " half " << half
                                                << "\n" << diff;
        EXPECT_FALSE(std::filesystem::exists(lib + "_copy"));
    }
}

// The first install cut off in its renames, its journal then garbage or lost: with no product file
// yet, the start still takes away the new version's placed and staged files.
TEST_F(UpdateFixture, FirstInstallCutOffWithoutItsJournalLeavesNothing)
{
    StartAgent(true);
    MakeFeed({kBase + "3.6.2000:" + Component("v1", {{"engine.bin", "x"}})});
    StartThread();
    m_Thread.reset();
    m_Agent->App().StopAuThread();
    ASSERT_EQ(Shell("cp -a " + Quote(m_Lib) + " " + Quote(m_Dir / "lib0")).status, 0);
    for (const char* damage : {"head -c 300 /dev/urandom > install.journal", "rm -f install.journal"}) {
        SCOPED_TRACE(damage);
        const std::string unpacked = m_Lib + "/resource/c2t671613184/3.6.2000";
        ASSERT_EQ(Shell("mkdir -p " + Quote(unpacked + "/sub") + " && cd " + Quote(unpacked) +
                        " && printf 1 > a && printf 2 > sub/b && printf 3 > c && cd " + Quote(m_Lib) +
                        " && mkdir -p sub && printf 1 > a && printf 2 > sub/b && printf 3 > c.qvinstall && printf x "
                        "> install.journal && " + damage)
                      .status,
                  0);
        StartThread();
        ASSERT_TRUE(WaitFor([&] { return m_Thread->IsLibraryLoaded(); }, 10000));
        EXPECT_EQ(InstalledTree(m_Lib), InstalledTree(m_Dir / "lib0"));
        EXPECT_FALSE(std::filesystem::exists(m_Lib + "/product.xml"));
        m_Thread.reset();
        m_Agent->App().StopAuThread();
    }
}

// Names as long as one name may be (239, 250 and 255 bytes, two of them alike in all but their last
// byte) install, update, roll back, and come back whole from an install cut off at any file, with
// its journal or without: the names kept beside them while they are installed fit the file system.
TEST_F(UpdateFixture, LongestNamesInstallRollBackAndRecover)
{
    std::string accents;
    while (accents.size() < 254)
        accents += "\xc3\xa9";  // 'e' with an acute accent, two bytes
    const std::vector<std::string> names = {std::string(239, 'a'), "d/" + std::string(250, 'b'), accents + "x",
                                            accents + "y"};
    for (const std::string& n : names)
        ASSERT_LE(n.size() - (n.rfind('/') == std::string::npos ? 0 : n.rfind('/') + 1), 255u);
    auto version = [&](const std::string& tag, size_t count) {
        std::map<std::string, std::string> files{{"engine.bin", "engine " + tag}};
        for (size_t i = 0; i < count; ++i)
            files[names[i]] = tag + " " + std::to_string(i) + std::string(i * 1000, 'z');
        return files;
    };
    StartAgent(true);
    const std::string v1 = Component("v1", version("1", 3)), v2 = Component("v2", version("2", 4));
    MakeFeed({kBase + "3.6.2000:" + v1});
    StartThread();
    agenttest::LogCapture log;
    Request(false, m_Dir / "feed", "9100|", log);
    ASSERT_EQ(InstalledTree(m_Lib), SourceTree(v1));
    const std::string lib = m_Lib, lib1 = m_Dir / "lib1";
    ASSERT_EQ(Shell("cp -a " + Quote(lib) + " " + Quote(lib1)).status, 0);
    const std::string leftovers = "find " + Quote(lib) + " -name '*.qvinstall' -o -name '*.qvold' -o -name '*.qvcopy'";
    MakeFeed({kBase + "3.6.2001:" + v2});
    Request(false, m_Dir / "feed", "9100|", log);
    EXPECT_EQ(InstalledTree(lib), SourceTree(v2));
    EXPECT_EQ(Shell(leftovers).output, "");
    Request(true, "", "9111|Rollback Success", log);
    EXPECT_EQ(InstalledTree(lib), SourceTree(v1));

    // Cut off after `placed` of the new version's files took their places (the next one staged, or
    // half renamed), the journal then whole or lost: the start gives back the first version.
    std::vector<std::string> order;
    for (const auto& [name, content] : version("2", 4))
        order.push_back(name);
    for (size_t placed = 0; placed <= order.size(); ++placed)
        for (int damage = 0; damage < 3; ++damage) {
            SCOPED_TRACE("placed " + std::to_string(placed) + " damage " + std::to_string(damage));
            m_Thread.reset();
            m_Agent->App().StopAuThread();
            ASSERT_EQ(Shell("rm -rf " + Quote(lib) + " && cp -a " + Quote(lib1) + " " + Quote(lib) + " && cp -a " +
                            Quote(lib) + " " + Quote(lib + "_copy") + " && cp -a " + Quote(v2) + " " +
                            Quote(lib + "/resource/c2t671613184/3.6.2001"))
                          .status,
                      0);
            CInstallJournal journal;
            journal.cls = 2;
            journal.type = 671613184;
            journal.from = "3.6.2000";
            journal.to = "3.6.2001";
            journal.install = lib + "/";
            for (const std::string& name : order) {
                const std::string target = lib + "/" + name, source = v2 + "/" + name;
                journal.files.push_back({name, std::filesystem::exists(target)});
                const size_t k = journal.files.size() - 1;
                if (k < placed) {
                    if (journal.files[k].had)
                        std::filesystem::rename(target, CInstallJournal::Aside(target));
                    std::filesystem::copy_file(source, target);
                } else if (k == placed) {
                    // Staged; with damage 2 its old file is already set aside, or its copy is half written.
                    std::filesystem::copy_file(source, CInstallJournal::Staged(target));
                    if (damage == 2 && journal.files[k].had)
                        std::filesystem::rename(target, CInstallJournal::Aside(target));
                    else if (damage == 2)
                        std::filesystem::copy_file(source, CInstallJournal::Copying(target));
                }
            }
            if (damage == 0) {
                ASSERT_TRUE(journal.Write(lib + "/install.journal"));
            } else if (damage == 2) {
                ASSERT_EQ(Shell("head -c 200 /dev/urandom > " + Quote(lib + "/install.journal")).status, 0);
            }
            StartThread();
            ASSERT_TRUE(WaitFor([&] { return m_Thread->IsLibraryLoaded(); }, 10000));
            std::string diff;
            EXPECT_TRUE(SameTree(lib1, lib, &diff)) << diff;
            EXPECT_EQ(Shell(leftovers).output, "");
            EXPECT_FALSE(std::filesystem::exists(lib + "_copy"));
        }
    // And the update goes in after all that.
    Request(false, m_Dir / "feed", "9100|", log);
    EXPECT_EQ(InstalledTree(lib), SourceTree(v2));
}

// The journal reads back what was written, whatever bytes a feed's names hold; a journal cut short
// or changed is not followed.
TEST(InstallJournal, ReadsBackAnyNameAndRefusesDamage)
{
    CInstallJournal j;
    j.cls = 2;
    j.type = 671613184;
    j.from = "3.6.2000";
    j.to = "3.6.2001";
    j.install = "/opt/a dir/lib%/";
    j.made = {"new", "new/deep dir"};
    j.files = {{"plain.bin", true}, {"line\nbreak", false}, {"per%cent 20", true}, {"tab\there\x7f", false},
               {"\xff\xfe", true}};
    j.remove = {"old/a", "old"};
    const std::string text = j.Serialize();
    CInstallJournal back;
    ASSERT_TRUE(back.Parse(text)) << text;
    EXPECT_EQ(back.Serialize(), text);
    ASSERT_EQ(back.files.size(), j.files.size());
    for (size_t i = 0; i < j.files.size(); ++i) {
        EXPECT_EQ(back.files[i].name, j.files[i].name);
        EXPECT_EQ(back.files[i].had, j.files[i].had);
    }
    EXPECT_EQ(back.install, j.install);
    EXPECT_EQ(back.made, j.made);
    EXPECT_EQ(back.remove, j.remove);
    EXPECT_EQ(back.Component(), "c2t671613184");

    struct Case {
        const char* what;
        std::string text;
    } bad[] = {
        {"cut short", text.substr(0, text.size() - 4)},
        {"no end", text.substr(0, text.find("end\n"))},
        {"empty", ""},
        {"other magic", "qva-install-journal 2\n" + text.substr(text.find('\n') + 1)},
        {"unknown key", text.substr(0, text.find("end\n")) + "rename a b\nend\n"},
        {"bad escape", text.substr(0, text.find("end\n")) + "remove a%4\nend\n"},
        {"escaped NUL", text.substr(0, text.find("end\n")) + "remove a%00b\nend\n"},
        {"no folder", "qva-install-journal 1\ncomponent 2 3\nto 1\nend\n"},
    };
    for (const Case& c : bad)
        EXPECT_FALSE(back.Parse(c.text)) << c.what;
}

TEST_F(UpdateFixture, RequestsDuringASlowUpdateAreRefusedAfterTheirWait)
{
    StartAgent(true);
    MakeFeed({kBase + "3.6.2000:" + Component("a", {{"engine.bin", "x"}})});
    std::ofstream(m_Lib + "/icf_fail") << "delay 6000\n";
    StartThread();
    agenttest::LogCapture log;
    GFRpc::CCfUpdateComponents request;
    request.sourceUrl = m_Dir / "feed";
    int status = -1;
    std::string text;
    m_Thread->RequestUpdate(request, status, text);
    ASSERT_EQ(status, 0) << text;
    // The pass has begun (it is awakened at once; a loaded machine may take a while): it holds the lock.
    ASSERT_TRUE(WaitFor(
        [&] {
            if (!m_Thread->GetUpdateLock().try_lock())
                return true;
            m_Thread->GetUpdateLock().unlock();
            return false;
        },
        20000));
    const auto start = std::chrono::steady_clock::now();
    m_Thread->RequestUpdate(request, status, text);
    const auto waited = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(status, 1);
    EXPECT_EQ(text, "Busy with exisiting update");
    EXPECT_GE(waited, std::chrono::milliseconds(2400)) << "six attempts, five sleeps of 500 ms";
}

TEST_F(UpdateFixture, LibraryWithoutOneNameIsNotBound)
{
    ASSERT_EQ(Shell("cp " + Quote(QV_LIBICF17) + " " + Quote(m_Lib + "/libicf.so")).status, 0);
    const auto nm = Shell("nm -D --defined-only " + Quote(QV_LIBICF) + " | grep -c ' T ICF_'");
    EXPECT_EQ(nm.output, "18\n");
    const auto nm17 = Shell("nm -D --defined-only " + Quote(QV_LIBICF17) + " | grep -c ' T ICF_'");
    EXPECT_EQ(nm17.output, "17\n");

    StartAgent(true);
    agenttest::LogCapture log;
    StartThread(false);
    ASSERT_TRUE(WaitFor([&] { return log.Contains("9101|Failed to load libicf"); }, 5000));
    EXPECT_FALSE(m_Thread->IsLibraryLoaded());
    GFRpc::CCfUpdateComponents request;
    request.sourceUrl = "/nowhere";
    int status = 0;
    std::string text;
    m_Thread->RequestUpdate(request, status, text);
    EXPECT_EQ(status, 1);
    EXPECT_EQ(text, "Library not loaded");

    ICFLibrary direct;
    EXPECT_TRUE(direct.Unload());
    EXPECT_FALSE(direct.Load(QV_LIBICF17));
    EXPECT_FALSE(direct.IsLoaded());
    EXPECT_TRUE(direct.Load(QV_LIBICF));
    EXPECT_TRUE(direct.Load(QV_LIBICF));  // closes the first handle
    EXPECT_TRUE(direct.IsLoaded());
}

// ---- the relay ----

class RelayFixture : public UpdateFixture {
protected:
    void SetUp() override
    {
        // The veth pair of Namespace() gets its addresses away from the host's interfaces.
        if (geteuid() == 0) {
            ASSERT_TRUE(agenttest::PrivateNetwork());
        }
        UpdateFixture::SetUp();
        ASSERT_EQ(Shell("cp " + Quote(QV_LIBICFRELAY) + " " + Quote(m_Lib + "/libicfrelay.so") + " && cp " +
                        Quote(QV_QVVP) + " " + Quote(m_Dir / "qvvp") + " && ln -s /usr/sbin/nginx " +
                        Quote(m_Dir / "nginx"))
                      .status,
                  0);
        m_Port = 20000 + (getpid() % 4000) * 2;
        m_Netns = "qvrelay" + std::to_string(getpid());
        m_Veth = "qvrl" + std::to_string(getpid() % 100000);
    }
    void TearDown() override
    {
        m_Relay.reset();  // the last reference is the application's: stopping it ends the web server
        if (m_Agent)
            m_Agent->App().StopRelayServer();
        UpdateFixture::TearDown();
        Shell("ip netns del " + m_Netns + " 2>/dev/null; ip link del " + m_Veth + " 2>/dev/null");
    }

    void StartRelay(const std::string& sourceUrl, bool expectLoaded = true)
    {
        StartAgent(true, "<AgentConfiguration feedPort=\"" + std::to_string(m_Port) + "\"" + m_ConfigAttributes +
                             "><UpdateSource url=\"" + sourceUrl + "\" priority=\"1\"/></AgentConfiguration>");
        ASSERT_TRUE(m_Agent && m_Agent->Ok());
        m_Agent->App().StartAuThread();
        m_Agent->App().StartRelayServer();
        m_Thread = m_Agent->App().GetAuThread();
        m_Relay = m_Agent->App().GetRelayServer();
        ASSERT_NE(m_Relay, nullptr);
        if (expectLoaded) {
            ASSERT_TRUE(WaitFor([&] { return m_Relay->IsLibraryLoaded() && m_Thread->IsLibraryLoaded(); }, 5000));
        }
    }

    void Namespace()
    {
        const std::string ns = "ip netns exec " + m_Netns + " ";
        ASSERT_EQ(Shell("ip netns add " + m_Netns + " && ip link add " + m_Veth + " type veth peer name " + m_Veth +
                        "b && ip link set " + m_Veth + "b netns " + m_Netns + " && ip addr add 198.18.78.1/30 dev " +
                        m_Veth + " && ip link set " + m_Veth + " up && " + ns + "ip addr add 198.18.78.2/30 dev " +
                        m_Veth + "b && " + ns + "ip link set " + m_Veth + "b up && " + ns + "ip link set lo up")
                      .status,
                  0);
    }

    // The HTTP status of a GET from this namespace or the other one.
    std::string Get(const std::string& path, bool remote)
    {
        const std::string host = remote ? "198.18.78.1" : "127.0.0.1";
        const std::string prefix = remote ? "ip netns exec " + m_Netns + " " : "";
        return Shell(prefix + "curl -sk -o /dev/null -w '%{http_code}' --max-time 10 https://" + host + ":" +
                     std::to_string(m_Port) + path)
            .output;
    }

    // The HTTP status of a PUT of `file` from this namespace or the other one.
    std::string Put(const std::string& path, const std::string& file, bool remote)
    {
        const std::string host = remote ? "198.18.78.1" : "127.0.0.1";
        const std::string prefix = remote ? "ip netns exec " + m_Netns + " " : "";
        return Shell(prefix + "curl -sk -o /dev/null -w '%{http_code}' --max-time 10 -X PUT --data-binary @" +
                     Quote(file) + " https://" + host + ":" + std::to_string(m_Port) + path)
            .output;
    }

    void Update(agenttest::LogCapture& log, const std::string& ending = "9100|")
    {
        const size_t before = Count(log, ending);
        GFRpc::CCfUpdateComponents request;
        int status = -1;
        std::string text;
        // The thread reads its sources just after it loads the library: a refusal for want of them
        // is asked again (bounded) on a loaded machine.
        for (int waited = 0;; waited += 100) {
            m_Agent->App().RequestCfUpdate(request, status, text);
            if (status == 0 || text != "No sources set for update" || waited >= 10000)
                break;
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        ASSERT_EQ(status, 0) << text;
        ASSERT_TRUE(WaitFor([&] { return Count(log, ending) > before; }, 30000)) << ending;
        ASSERT_TRUE(WaitFor([&] { return m_Relay->GetPendingAction() == 0; }, 5000));
    }

    int m_Port = 0;
    std::string m_ConfigAttributes;  // further attributes of the agent configuration
    std::string m_Netns, m_Veth;
    std::shared_ptr<CRelayServer> m_Relay;
};

std::string Sha(const std::string& path) { return Shell("sha256sum < " + Quote(path)).output; }

TEST_F(RelayFixture, MirrorsPublishesAndSelfUpdates)
{
    const std::string a = Component("a", {{"engine.bin", std::string(3000, 'E')}});
    const std::string q = Component("q", {{"qvm.jar", "manager component\n"}, {"lib/util.jar", "util\n"}});
    MakeFeed({kBase + "3.6.2000:" + a, "22:2211:-1:-1:-1:-1:1.0.7:" + q});
    StartRelay(m_Dir / "feed");
    Namespace();
    const std::string relay = m_Relay->GetRelayDir();

    // nginx as the agent started it: its configuration passes nginx's own test, TLS is 1.2 with the
    // configured cipher and the relay's certificate.
    ASSERT_GT(m_Relay->WebServerPid(), 0);
    const auto t = Shell("nginx -t -p " + Quote(relay + "/") + " -c " + Quote(m_Relay->GetConfigFile()));
    EXPECT_EQ(t.status, 0) << t.output;
    const auto tls = Shell("openssl s_client -connect 127.0.0.1:" + std::to_string(m_Port) +
                           " -tls1_2 -brief </dev/null");
    EXPECT_NE(tls.output.find("Protocol version: TLSv1.2"), std::string::npos) << tls.output;
    EXPECT_NE(tls.output.find("Ciphersuite: ECDHE-RSA-AES256-SHA384"), std::string::npos) << tls.output;
    EXPECT_NE(tls.output.find("CN = Quorvane Relay"), std::string::npos) << tls.output;
    const auto key = Shell("openssl x509 -noout -text -in " + Quote(m_Relay->GetCertFile()));
    EXPECT_NE(key.output.find("Public-Key: (2048 bit)"), std::string::npos);
    EXPECT_NE(key.output.find("sha256WithRSAEncryption"), std::string::npos);

    // "GetComponent" before any package.
    int status = 0;
    std::string statusText;
    std::istringstream none;
    std::ostringstream out;
    std::unique_ptr<std::istream> response;
    CRelayServer::GetQVMComponents(nullptr, "", none, status, statusText, out, response);
    EXPECT_EQ(status, 404);
    EXPECT_EQ(statusText, "Not Found");
    EXPECT_EQ(response, nullptr);

    agenttest::LogCapture log;
    Update(log);
    // The store holds the feed (the signed index unchanged, the same packages) and the agent installed
    // the newer components from it.
    const std::string store = m_Relay->GetStoreRoot();
    EXPECT_EQ(ReadAll(store + "/index"), ReadAll(m_Dir / "feed/index"));
    EXPECT_EQ(ReadAll(store + "/index.p7s"), ReadAll(m_Dir / "feed/index.p7s"));
    for (const char* p : {"packages/c2t671613184_3.6.2000_merged.zip", "packages/c22t2211_1.0.7_merged.zip"})
        EXPECT_EQ(Sha(store + "/" + p), Sha(m_Dir / ("feed/" + std::string(p)))) << p;
    EXPECT_EQ(ReadAll(store + "/server.ini"), "[PATTERN]\n\n[ENGINE]\n\n[All_Product]\n\n");
    EXPECT_TRUE(ReadAll(m_Lib + "/engine.bin") == std::string(3000, 'E'));
    EXPECT_EQ(ReadAll(m_Dir / "qvm_components/lib/util.jar"), "util\n");
    EXPECT_EQ(Shell("xmllint --noout " + Quote(m_Lib + "/product.xml")).status, 0);
    EXPECT_NE(ReadAll(m_Lib + "/product.xml").find("c22t2202v8.0.0"), std::string::npos) << "the relay's product";

    // The manager components package: a zip of the (22, 2211) component's files.
    CRelayServer::GetQVMComponents(nullptr, "", none, status, statusText, out, response);
    ASSERT_NE(response, nullptr);
    {
        std::ofstream zip(m_Dir / "got.zip", std::ios::binary);
        zip << response->rdbuf();
    }
    const auto unzip = Shell("unzip -t " + Quote(m_Dir / "got.zip"));
    EXPECT_EQ(unzip.status, 0) << unzip.output;
    EXPECT_NE(unzip.output.find("util.jar"), std::string::npos);

    // Served while open, to the other namespace too; only to loopback while disabled. nginx replaces
    // its workers after a reload in its own time: each answer is awaited (bounded).
    auto answers = [&](const std::string& path, bool remote, const std::string& code) {
        std::string last;
        const bool ok = WaitFor([&] { return (last = Get(path, remote)) == code; }, 15000);
        EXPECT_TRUE(ok) << path << (remote ? " from the other namespace: " : " from loopback: ") << last;
    };
    answers("/index", true, "200");
    answers("/packages/c22t2211_1.0.7_merged.zip", true, "200");
    ASSERT_TRUE(m_Relay->DisableWebServer());
    answers("/index", true, "403");
    answers("/index", false, "200");
    // Restricted, the upload location refuses the other namespace too, before any body is stored.
    std::ofstream(m_Dir / "up.bin") << "uploaded bytes";
    EXPECT_EQ(Put("/data/stranger.bin", m_Dir / "up.bin", true), "403");
    EXPECT_FALSE(std::filesystem::exists(store + "/data/stranger.bin"));
    EXPECT_TRUE(!std::filesystem::exists(store + "/upload") || std::filesystem::is_empty(store + "/upload"));
    GFRpc::CRelaySettings on;
    on.enabled = true;
    m_Agent->App().SetRelayServer(on, status, statusText);
    EXPECT_EQ(status, 0) << statusText;
    answers("/index", true, "200");

    // Open, the upload location still takes this host's uploads only: the other namespace's are
    // refused (403, or 429 once its client's quota is spent) and leave nothing behind.
    for (int i = 0; i < 3; ++i) {
        const std::string code = Put("/data/stranger.bin", m_Dir / "up.bin", true);
        EXPECT_TRUE(code == "403" || code == "429") << code;
    }
    EXPECT_FALSE(std::filesystem::exists(store + "/data/stranger.bin"));
    EXPECT_TRUE(std::filesystem::is_empty(store + "/upload"));
    // A local upload lands in the store.
    EXPECT_EQ(Put("/data/up.bin", m_Dir / "up.bin", false), "201");
    EXPECT_EQ(ReadAll(store + "/data/up.bin"), "uploaded bytes");
    EXPECT_EQ(Get("/data/up.bin", false), "405");
    // A client may upload a few at a time; a quick run of them is cut short with 429, and only the
    // accepted ones land.
    int accepted = 0, limited = 0;
    for (int i = 0; i < 10; ++i) {
        const std::string code = Put("/data/r" + std::to_string(i), m_Dir / "up.bin", false);
        accepted += code == "201";
        limited += code == "429";
    }
    EXPECT_GT(accepted, 0);
    EXPECT_GT(limited, 0);
    EXPECT_EQ(accepted + limited, 10);
    int landed = 0;
    for (int i = 0; i < 10; ++i)
        landed += std::filesystem::exists(store + "/data/r" + std::to_string(i));
    EXPECT_EQ(landed, accepted);

    // A bundle: refused while an update holds the lock, else a zip without the bundle and upload trees.
    {
        std::lock_guard<std::timed_mutex> busy(m_Relay->GetUpdateLock());
        m_Agent->App().CreateUpdateBundle(status, statusText);
        EXPECT_EQ(status, 503);
        EXPECT_EQ(statusText, "Busy with update");
    }
    std::filesystem::create_directories(store + "/bundle/old");
    m_Agent->App().CreateUpdateBundle(status, statusText);
    ASSERT_EQ(status, 0) << statusText;
    const std::string bundle = relay + "/" + statusText + ".zip";
    const auto test = Shell("unzip -t " + Quote(bundle));
    EXPECT_EQ(test.status, 0) << test.output;
    const auto list = Shell("unzip -Z1 " + Quote(bundle));
    EXPECT_EQ(list.output.find("bundle"), std::string::npos) << list.output;
    EXPECT_EQ(list.output.find("upload"), std::string::npos) << list.output;
    EXPECT_NE(list.output.find("packages/c22t2211_1.0.7_merged.zip"), std::string::npos) << list.output;

    // Dropped beside the program, the bundle is a source of the next update and is applied once.
    const std::string marker = store + "/bundle/" + statusText;
    ASSERT_EQ(Shell("cp " + Quote(bundle) + " " + Quote(m_Dir.Path())).status, 0);
    Update(log);
    EXPECT_TRUE(std::filesystem::is_directory(marker));
    EXPECT_FALSE(std::filesystem::exists(marker + ".tmp"));

    // The store mirrored over https by a second store (the second relay's library), same digests.
    {
        ICFRelayLibrary second;
        ASSERT_TRUE(second.Load(m_Lib + "/libicfrelay.so"));
        ASSERT_GT(second.ICFRELAY_Startup(0), 0);
        ICFRELAY_Context ctx = nullptr;
        const std::wstring root = icf::Widen(m_Dir / "store2");
        std::filesystem::create_directories(m_Dir / "store2");
        ASSERT_GT(second.ICFRELAY_CreateContext(&ctx, root.c_str()), 0);
        std::wstring url = icf::Widen("https://127.0.0.1:" + std::to_string(m_Port) + "/");
        ICFRELAY_Source source{};
        source.address = url.data();
        ICFRELAY_Product product{};
        ASSERT_TRUE(CUpdateThread::StringToProduct("c22t2202v8.0.0l1p-1r1o1", product));
        ICFRELAY_Information* info = nullptr;
        EXPECT_EQ(second.ICFRELAY_Duplicate(ctx, &product, 1, &source, 1, &info), ICFRELAY_OK);
        ASSERT_NE(info, nullptr);
        EXPECT_EQ(info->products[0].componentCount, 2u);
        second.ICFRELAY_DestroyData(info);
        EXPECT_EQ(second.ICFRELAY_Duplicate(ctx, &product, 1, &source, 1, nullptr), ICFRELAY_UNCHANGED);
        second.ICFRELAY_DestroyContext(ctx);
        second.ICFRELAY_Shutdown();
        for (const char* p : {"index", "index.p7s", "packages/c2t671613184_3.6.2000_merged.zip"})
            EXPECT_EQ(Sha(m_Dir / ("store2/" + std::string(p))), Sha(store + "/" + p)) << p;
    }

    // Component information of the mirrored store.
    auto info = m_Agent->App().GetCfComponentInfo(status, statusText);
    ASSERT_NE(info, nullptr) << statusText;
    std::vector<std::string> names;
    for (const auto& c : info->components)
        names.push_back(c->name + "=" + c->version);
    EXPECT_NE(std::find(names.begin(), names.end(), "c22t2202v8.0.0l1p-1r1o1=8.0"), names.end());
    EXPECT_NE(std::find(names.begin(), names.end(), "c22t2211l-1p-1r-1o-1=1.0.7"), names.end());

    // Log rotation: only above 5 MiB.
    for (const auto& [size, rotated] : {std::pair<size_t, bool>{5242880, false}, {5242881, true}}) {
        std::filesystem::remove(m_Relay->GetErrorLog() + ".old");
        std::ofstream(m_Relay->GetErrorLog(), std::ios::binary | std::ios::trunc) << std::string(size, 'x');
        for (int i = 0; i < 16; ++i)  // every eighth pass checks (the thread's own passes count too)
            m_Relay->DoNothing();
        EXPECT_EQ(std::filesystem::exists(m_Relay->GetErrorLog() + ".old"), rotated) << size;
    }

    // Stop: nginx and the launcher gone, the port closed, the pid file removed.
    const int pid = m_Relay->WebServerPid();
    ASSERT_GT(pid, 0);
    const std::string pidFile = m_Relay->GetPidFile();
    m_Relay.reset();
    m_Thread.reset();
    m_Agent->App().StopRelayServer();
    EXPECT_NE(kill(pid, 0), 0);
    EXPECT_FALSE(std::filesystem::exists(pidFile));
    const auto left = Shell("pgrep -af " + Quote("[q]vvp .*" + store) + "; pgrep -af " + Quote("[n]ginx.*" + relay));
    EXPECT_EQ(left.output, "") << "no qvvp or nginx of this relay";
    EXPECT_EQ(Get("/index", false), "000");
}

// The uploads a relay keeps, stored and in progress, stay within its quota: a body larger than the
// room kept for one in progress is refused before it is read (413), and the store takes uploads only
// while that room stays free beside it (507). The quota is made small (test builds); du judges.
TEST_F(RelayFixture, UploadsStayWithinTheQuotaWithBodiesInProgress)
{
    const uint64_t quota = 8 << 20, body = 2 << 20;
    setenv("QVA_RELAY_QUOTA", std::to_string(quota).c_str(), 1);
    setenv("QVA_RELAY_MAX_BODY", std::to_string(body).c_str(), 1);
    struct Unset {
        ~Unset()
        {
            unsetenv("QVA_RELAY_QUOTA");
            unsetenv("QVA_RELAY_MAX_BODY");
        }
    } unset;
    MakeFeed({kBase + "3.6.2000:" + Component("a", {{"engine.bin", "x"}})});
    StartRelay(m_Dir / "feed");
    ASSERT_GT(m_Relay->WebServerPid(), 0);
    const std::string store = m_Relay->GetStoreRoot();
    ASSERT_EQ(Shell("head -c " + std::to_string(body + body / 2) + " /dev/urandom > " + Quote(m_Dir / "big.bin") +
                    " && head -c " + std::to_string(body * 3 / 4) + " /dev/urandom > " + Quote(m_Dir / "part.bin"))
                  .status,
              0);
    // Larger than a body may be: refused before it is read, nothing kept.
    EXPECT_EQ(Put("/data/big.bin", m_Dir / "big.bin", false), "413");
    EXPECT_FALSE(std::filesystem::exists(store + "/data/big.bin"));
    // Of the quota, the room of two bodies in progress stays free: 4 MiB stored at most.
    std::vector<std::string> codes;
    for (int i = 0; i < 3; ++i)
        codes.push_back(Put("/data/p" + std::to_string(i), m_Dir / "part.bin", false));
    EXPECT_EQ(codes, (std::vector<std::string>{"201", "201", "507"}));
    const uint64_t stored = std::stoull(Shell("du -sb " + Quote(store + "/data") + " | cut -f1").output);
    EXPECT_LE(stored, quota - 2 * body);
    EXPECT_TRUE(std::filesystem::is_empty(store + "/upload"));
}

// A self-update that leaves a component out is still the relay's success (9100), and its event says
// which component was left out.
TEST_F(RelayFixture, PartialSelfUpdateNamesWhatWasNotInstalled)
{
    MakeFeed({kBase + "3.6.2000:" + Component("a", {{"engine.bin", "x"}}),
              "22:2211:-1:-1:-1:-1:1.0.7:" + Component("q", {{"qvm.jar", "manager component"}})});
    std::ofstream(m_Lib + "/icf_fail") << "install 2\n";
    StartRelay(m_Dir / "feed");
    agenttest::LogCapture log;
    Update(log);
    EXPECT_EQ(ReadAll(m_Lib + "/engine.bin"), "x");
    EXPECT_FALSE(std::filesystem::exists(m_Dir / "qvm_components/qvm.jar"));
    EXPECT_TRUE(EventCarries(log, "9100|", "c22t2211 1.0.7 not installed"));
}

// On a relay, a snapshot that does not fit stops the self-update: 9102 with the reason, nothing
// installed, the store still published.
TEST_F(RelayFixture, SelfUpdateStopsWithoutASnapshot)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "mounting a tmpfs needs root";
    LibraryOnSmallDisk();
    const std::string small = m_Small;
    MakeFeed({kBase + "3.6.2000:" + Component("a", {{"engine.bin", "x"}})});
    StartRelay(m_Dir / "feed");
    agenttest::LogCapture log;
    Update(log, "9102|");
    // (the event's lines are grouped by directory: the path's last part stands on a line of its own)
    EXPECT_TRUE(EventCarries(log, "Self Update Failed", "Failed to create snapshot " + small + "/"));
    EXPECT_TRUE(EventCarries(log, "Self Update Failed", "lib_copy: No space left on device"));
    EXPECT_FALSE(std::filesystem::exists(m_Lib + "/engine.bin"));
    EXPECT_FALSE(std::filesystem::exists(small + "/lib_copy"));
    EXPECT_EQ(ReadAll(m_Relay->GetStoreRoot() + "/index"), ReadAll(m_Dir / "feed/index"));
}

// On a relay, a self-update whose files do not fit fails (9102 Self Update Failed with the reason):
// nothing of it is installed and the product file does not name it.
TEST_F(RelayFixture, SelfUpdateThatCannotInstallFails)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "mounting a tmpfs needs root";
    LibraryOnSmallDisk("size=256m");
    const size_t newBytes = 4 << 20;
    std::string engine(newBytes, '\0');
    std::ifstream("/dev/urandom", std::ios::binary).read(engine.data(), static_cast<std::streamsize>(newBytes));
    MakeFeed({kBase + "3.6.2000:" + Component("a", {{"engine.bin", engine}})});
    StartRelay(m_Dir / "feed");
    // Room for the snapshot and the library's unpacked package, and for half the new files besides.
    const unsigned long long lib = std::stoull(Shell("du -s -B1 " + Quote(m_Lib) + " | cut -f1").output);
    const unsigned long long usedBefore = UsedBytes(m_Small);
    const unsigned long long size = usedBefore + lib + newBytes + newBytes / 2;
    ASSERT_EQ(Shell("mount -o remount,size=" + std::to_string(size) + " " + Quote(m_Small)).status, 0);
    agenttest::LogCapture log;
    Update(log, "9102|");
    const std::string header = "9102|" + std::to_string(static_cast<int>(ICF_E_INSTALL)) + "|Self Update Failed";
    EXPECT_TRUE(log.Contains(header));
    EXPECT_TRUE(EventCarries(log, header, "Install failed " + m_Lib + "/"));
    EXPECT_TRUE(EventCarries(log, header, "engine.bin: No space left on device"));
    EXPECT_FALSE(std::filesystem::exists(m_Lib + "/engine.bin"));
    EXPECT_EQ(Shell("find " + Quote(m_Lib) + " -name '*.qvinstall' -o -name '*.qvold'").output, "");
    EXPECT_EQ(ReadAll(m_Lib + "/product.xml").find("3.6.2000"), std::string::npos);
}

TEST_F(RelayFixture, EveryMirrorFailingKeepsTheServerLocal)
{
    std::ofstream(m_Lib + "/icfrelay_fail") << "duplicate -3\n";
    MakeFeed({kBase + "3.6.2000:" + Component("a", {{"engine.bin", "x"}})});
    StartRelay(m_Dir / "feed");
    agenttest::LogCapture log;
    Update(log, "9102|");
    EXPECT_TRUE(log.Contains("9109|"));
    EXPECT_NE(ReadAll(m_Relay->GetConfigFile()).find("deny               all;"), std::string::npos);
    // The relay has no rollback.
    GFRpc::CCfUpdateComponents rollback;
    rollback.rollback = true;
    int status = 0;
    std::string text;
    m_Agent->App().RequestCfUpdate(rollback, status, text);
    EXPECT_EQ(text, "No rollbacks exist");
}

TEST_F(RelayFixture, RelayLibraryWithoutOneNameIsNotBound)
{
    ASSERT_EQ(Shell("cp " + Quote(QV_LIBICFRELAY14) + " " + Quote(m_Lib + "/libicfrelay.so")).status, 0);
    agenttest::LogCapture log;
    StartRelay(m_Dir / "feed", false);
    ASSERT_TRUE(WaitFor([&] { return log.Contains("9101|Failed to load relay library"); }, 10000));
    EXPECT_FALSE(m_Relay->IsLibraryLoaded());
    GFRpc::CCfUpdateComponents request;
    int status = 0;
    std::string text;
    m_Agent->App().RequestCfUpdate(request, status, text);
    EXPECT_EQ(text, "Library not loaded");
}


// The diagnostic trace of a test in a file of its own.
class TraceFile {
public:
    explicit TraceFile(std::string path) : m_Path(std::move(path)) { QvaCore::SetTraceFile(m_Path); }
    ~TraceFile() { QvaCore::StopTrace(); }
    size_t Count(const std::string& part) const
    {
        const std::string text = ReadAll(m_Path);
        size_t n = 0;
        for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1))
            ++n;
        return n;
    }

private:
    std::string m_Path;
};

size_t Markers(const std::string& dir)
{
    size_t n = 0;
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator(dir, ec))
        n += e.is_directory() && e.path().filename().string().rfind("qvupdate_", 0) == 0 &&
             e.path().extension() != ".tmp";
    return n;
}

// Nine bundles beside the program: one update installs eight, the next the ninth.
TEST_F(RelayFixture, NineBundlesTakeTwoUpdates)
{
    MakeFeed({kBase + "3.6.2000:" + Component("a", {{"engine.bin", "x"}})});
    StartRelay(m_Dir / "feed");
    agenttest::LogCapture log;
    Update(log);
    int status = -1;
    std::string name;
    m_Agent->App().CreateUpdateBundle(status, name);
    ASSERT_EQ(status, 0) << name;
    for (int i = 1; i <= 9; ++i)
        ASSERT_EQ(Shell("cp " + Quote(m_Relay->GetRelayDir() + "/" + name + ".zip") + " " +
                        Quote(m_Dir / ("qvupdate_" + std::to_string(i) + ".zip")))
                      .status,
                  0);
    const std::string markers = m_Relay->GetStoreRoot() + "/bundle";
    Update(log);
    EXPECT_EQ(Markers(markers), 8u);
    Update(log);
    EXPECT_EQ(Markers(markers), 9u);
    Update(log);
    EXPECT_EQ(Markers(markers), 9u);
    for (int i = 1; i <= 9; ++i)
        EXPECT_FALSE(std::filesystem::exists(markers + "/qvupdate_" + std::to_string(i) + ".tmp")) << i;
}

// Pattern-only: the first mirror takes everything; later ones only patterns (class 3) and manager
// components (class 22).
TEST_F(RelayFixture, PatternOnlyMirrorsPatternsAndManagerComponents)
{
    m_RelayIni = "PatternOnly=1\n";
    const std::string engine = kBase + "3.6.2000:" + Component("a", {{"engine.bin", "x"}});
    const std::string manager = "22:2211:-1:-1:-1:-1:1.0.7:" + Component("q", {{"qvm.jar", "q"}});
    MakeFeed({engine, manager, "3:77:-1:-1:-1:-1:1.0:" + Component("p1", {{"pattern.dat", "patterns one"}})});
    TraceFile trace(m_Dir / "trace.txt");
    StartRelay(m_Dir / "feed");
    agenttest::LogCapture log;
    Update(log);
    const std::string packages = m_Relay->GetStoreRoot() + "/packages/";
    for (const char* p : {"c2t671613184_3.6.2000_merged.zip", "c22t2211_1.0.7_merged.zip", "c3t77_1.0_merged.zip"})
        EXPECT_EQ(Sha(packages + p), Sha(m_Dir / ("feed/packages/" + std::string(p)))) << p;
    EXPECT_EQ(trace.Count("so downloading everything"), 1u);

    // A newer pattern and a new engine type: only the pattern comes.
    std::filesystem::remove_all(m_Dir / "feed");
    MakeFeed({engine, manager, "3:77:-1:-1:-1:-1:2.0:" + Component("p2", {{"pattern.dat", "patterns two"}}),
              "2:99:-1:-1:-1:-1:1.0:" + Component("e99", {{"other.bin", "other engine"}})});
    Update(log);
    EXPECT_EQ(Sha(packages + "c3t77_2.0_merged.zip"), Sha(m_Dir / "feed/packages/c3t77_2.0_merged.zip"));
    EXPECT_EQ(Sha(packages + "c22t2211_1.0.7_merged.zip"), Sha(m_Dir / "feed/packages/c22t2211_1.0.7_merged.zip"));
    EXPECT_FALSE(std::filesystem::exists(packages + "c2t99_1.0_merged.zip"));
    EXPECT_FALSE(std::filesystem::exists(packages + "c3t77_1.0_merged.zip"));
    EXPECT_EQ(trace.Count("so downloading everything"), 1u);
    EXPECT_GE(trace.Count("DuplicatePatternOnly()"), 2u);
}

// A new product manifest (component 22/2212) installed by the self-update mirrors again with the
// product list it names.
TEST_F(RelayFixture, ManifestUpdateMirrorsAgain)
{
    const std::string manifest = Component(
        "m", {{"qv_relay.manifest", "# the products of this relay\n  c2t671613184v3.6.0l-1p9217r-1o-1  # engine\n\nnot a product\n"}});
    MakeFeed({kBase + "3.6.2000:" + Component("a", {{"engine.bin", "x"}}), "22:2212:-1:-1:-1:-1:1.0.1:" + manifest});
    TraceFile trace(m_Dir / "trace.txt");
    StartRelay(m_Dir / "feed");
    agenttest::LogCapture log;
    Update(log);
    EXPECT_EQ(ReadAll(m_Lib + "/qv_relay.manifest"), ReadAll(manifest + "/qv_relay.manifest"));
    EXPECT_EQ(trace.Count("Manifest Updated. Reduplicating based on new product list"), 1u);
    EXPECT_EQ(trace.Count("LoadProductList() - c2t671613184v3.6.0l-1p9217r-1o-1\n"), 1u);
    EXPECT_EQ(trace.Count("LoadProductList() - not a product failed"), 1u);
    // The next update finds the manifest unchanged: one mirror.
    const size_t before = trace.Count("Duplicate()\n");
    Update(log);
    EXPECT_EQ(trace.Count("Duplicate()\n"), before + 1);
    EXPECT_EQ(trace.Count("Manifest Updated."), 1u);
}

// The relay library is a component of the update engine (class 0, type 0): its update unloads the
// relay's binding, installs the new file and loads it again.
TEST_F(RelayFixture, RelayLibraryUpdatesItself)
{
    MakeFeed({kBase + "3.6.2000:" + Component("a", {{"engine.bin", "x"}})});
    TraceFile trace(m_Dir / "trace.txt");
    StartRelay(m_Dir / "feed");
    agenttest::LogCapture log;
    Update(log);
    // The installed engine library as the product file knows it.
    std::string product = ReadAll(m_Lib + "/product.xml");
    const size_t end = product.find("</components>");
    ASSERT_NE(end, std::string::npos) << product;
    product.insert(end, "<component version=\"1.0\" class=\"0\" type=\"0\" platform=\"-1\" language=\"-1\" "
                        "region=\"-1\" oem=\"-1\"/>");
    std::ofstream(m_Lib + "/product.xml", std::ios::trunc) << product;
    // The new library: the same code with bytes of its own at the end.
    const std::string next = m_Dir / "src_core";
    std::filesystem::create_directories(next);
    ASSERT_EQ(Shell("cp " + Quote(QV_LIBICFRELAY) + " " + Quote(next + "/libicfrelay.so") + " && echo next >> " +
                    Quote(next + "/libicfrelay.so"))
                  .status,
              0);
    std::filesystem::remove_all(m_Dir / "feed");
    MakeFeed({kBase + "3.6.2000:" + Component("a", {{"engine.bin", "x"}}), "0:0:-1:-1:-1:-1:1.1:" + next});
    Update(log);
    EXPECT_EQ(Sha(m_Lib + "/libicfrelay.so"), Sha(next + "/libicfrelay.so"));
    EXPECT_EQ(trace.Count("Notify icfrelay unload"), 1u);
    EXPECT_EQ(trace.Count("Notify icfrelay load"), 1u);
    EXPECT_TRUE(m_Relay->IsLibraryLoaded());
    EXPECT_TRUE(m_Thread->IsLibraryLoaded());
    // The reloaded library mirrors.
    std::filesystem::remove_all(m_Dir / "feed");
    MakeFeed({kBase + "3.6.2000:" + Component("a", {{"engine.bin", "x"}}), "0:0:-1:-1:-1:-1:1.1:" + next,
              "3:77:-1:-1:-1:-1:1.0:" + Component("p", {{"pattern.dat", "p"}})});
    Update(log);
    EXPECT_EQ(Sha(m_Relay->GetStoreRoot() + "/packages/c3t77_1.0_merged.zip"),
              Sha(m_Dir / "feed/packages/c3t77_1.0_merged.zip"));
}

#ifdef QV_QVM_STANDIN
// The manager's update batches (types 22-26) over a heartbeat session the relay agent dials to the
// stand-in manager; the finished update brings the next heartbeat early.
TEST_F(RelayFixture, ManagerBatchesOverAHeartbeat)
{
    const std::string q = Component("q", {{"qvm.jar", "manager component\n"}});
    MakeFeed({kBase + "3.6.2000:" + Component("a", {{"engine.bin", "x"}}), "22:2211:-1:-1:-1:-1:1.0.7:" + q});
    ASSERT_EQ(Shell("cd " + Quote(m_Dir.Path()) +
                    " && openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj /CN=manager -keyout manager.key "
                    "-out manager.crt 2>/dev/null")
                  .status,
              0);
    // The batch: component information, the relay switch, a bundle, harden, an update request.
    GFRpc::CMessageRequest batch;
    auto add = [&batch](int type, const char* id, std::unique_ptr<QvaCore::XMLObject> payload) {
        auto r = std::make_unique<GFRpc::CRequest>();
        r->type = type;
        r->identifier = id;
        r->payload = std::move(payload);
        batch.Add(std::move(r));
    };
    add(23, "info", nullptr);
    auto relay = std::make_unique<GFRpc::CRelaySettings>();
    relay->enabled = true;
    add(24, "relay", std::move(relay));
    add(26, "bundle", nullptr);
    auto harden = std::make_unique<GFRpc::CHardenAgent>();
    harden->harden = false;
    add(25, "harden", std::move(harden));
    add(22, "update", std::make_unique<GFRpc::CCfUpdateComponents>());
    std::ofstream(m_Dir / "batch.xml") << batch.ToXML();

    const std::string portFile = m_Dir / "manager.port", saved = m_Dir / "saved", beats = m_Dir / "beats.log";
    std::filesystem::create_directories(saved);
    agenttest::Child manager({QV_QVM_STANDIN, "serve", "--port-file", portFile, "--log", beats, "--save", saved,
                              "--cert", m_Dir / "manager.crt", "--key", m_Dir / "manager.key", "--count", "2",
                              "--step", "POST cmd " + (m_Dir / "batch.xml")});
    ASSERT_TRUE(WaitFor([&] { return !ReadAll(portFile).empty(); }, 10000));
    const std::string managerPort = std::to_string(std::atoi(ReadAll(portFile).c_str()));
    m_ConfigAttributes = " heartbeatSeconds=\"3600\" qvmUrl=\"https://127.0.0.1:" + managerPort + "/\"";
    m_Args = {"--port", std::to_string(agenttest::FreePort())};
    StartRelay(m_Dir / "feed");
    std::string error;
    ASSERT_TRUE(m_Agent->App().UseNewManagerCertificate(m_Dir / "manager.crt", error)) << error;
    CCommandHandler::Init();
    auto listener = std::make_shared<CListenThread>();
    struct Stop {
        std::shared_ptr<CListenThread> listener;
        CAgentApp& app;
        ~Stop()
        {
            listener->requestExit();
            listener->interrupt();
            listener->join();
            app.SetListenThread(nullptr);
            CConnectionThread::RemoveAllProtocolCommands();
        }
    } stop{listener, m_Agent->App()};
    m_Agent->App().SetListenThread(listener);
    listener->start(50, true);
    ASSERT_TRUE(WaitFor([&] { return listener->IsListening(); }, 10000));

    agenttest::LogCapture log;
    m_Agent->App().UpdateLastHeartbeatTimestamp(true);  // as HeartbeatNow does
    ASSERT_TRUE(WaitFor([&] { return std::filesystem::exists(saved + "/1.1"); }, 20000)) << ReadAll(beats);
    GFRpc::CMessageResponse first;
    ASSERT_TRUE(first.Parse(ReadAll(saved + "/1.1"))) << ReadAll(saved + "/1.1") << ReadAll(beats);
    ASSERT_EQ(first.size(), 5u);
    std::map<std::string, const GFRpc::CResponse*> byId;
    for (const auto& item : first.items)
        byId[item->identifier] = item.get();
    EXPECT_EQ(byId["info"]->status, 0) << byId["info"]->statusText;
    EXPECT_NE(byId["info"]->Get<GFRpc::CCfComponentInfoResult>(), nullptr);
    EXPECT_EQ(byId["relay"]->status, 0) << byId["relay"]->statusText;
    EXPECT_EQ(byId["bundle"]->status, 0) << byId["bundle"]->statusText;
    const auto unzip = Shell("unzip -t " + Quote(m_Relay->GetRelayDir() + "/" + byId["bundle"]->statusText + ".zip"));
    EXPECT_EQ(unzip.status, 0) << unzip.output;
    EXPECT_EQ(byId["harden"]->status, 0) << byId["harden"]->statusText;
    EXPECT_EQ(byId["update"]->status, 0) << byId["update"]->statusText;

    // The update runs to its end and asks for a heartbeat at once: the second session comes long
    // before the hour is up, and its component information holds the mirrored manager component.
    ASSERT_TRUE(WaitFor([&] { return log.Contains("9100|"); }, 30000));
    ASSERT_TRUE(WaitFor([&] { return std::filesystem::exists(saved + "/2.1"); }, 20000)) << ReadAll(beats);
    GFRpc::CMessageResponse second;
    ASSERT_TRUE(second.Parse(ReadAll(saved + "/2.1")));
    ASSERT_EQ(second.size(), 5u);
    const auto* info = second.items[0]->Get<GFRpc::CCfComponentInfoResult>();
    ASSERT_NE(info, nullptr);
    std::vector<std::string> names;
    for (const auto& c : info->components)
        names.push_back(c->name + "=" + c->version);
    EXPECT_NE(std::find(names.begin(), names.end(), "c22t2211l-1p-1r-1o-1=1.0.7"), names.end());
    EXPECT_EQ(ReadAll(m_Relay->GetStoreRoot() + "/index"), ReadAll(m_Dir / "feed/index"));
}
#endif

}  // namespace

// The configuration thread end to end inside one process: signed configurations made by the openssl
// command line go through Update, a qvc wrapper keeps a copy of the filter file, and a stand-in module
// receives the compiled image.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>

#include "agent/config/ConfigUpdateThread.h"
#include "agent/comm/tests/ConfiguredAgent.h"
#include "agent/config/tests/AgentFixture.h"
#include "agent/config/tests/FilterFile.h"
#include "agent/config/tests/StubDevice.h"
#include "agent/core/IdleThread.h"
#include "agent/core/tests/TestSupport.h"
#include "common/configsigner.h"
#include "common/qva_ioctl.h"
#include "keyhold/sealed.h"
#include "qvacore/Settings.h"
#include "qvacore/http.h"

using namespace GFAgent;
using agenttest::LockedCapture;
using agenttest::Quote;
using agenttest::Shell;

namespace {

std::string ReadFile(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// A configuration that denies inbound TCP to `port` on every interface (no filter when 0), with
// optional extra elements inside the configuration.
std::string ConfigXml(int port, const std::string& extra = "")
{
    std::string filters;
    if (port)
        filters = QvaCore::Format(R"(<PacketFilters><PacketFilter id="11" name="Deny %d" action="2" priority="3" direction="1">
  <Destination port="%d"/><Flags protocol="6" frameType="IP"/></PacketFilter></PacketFilters>
<SecurityProfile><PacketFilterAssignments><Assignment allInterfaces="true" filterId="11"/></PacketFilterAssignments></SecurityProfile>
)",
                                  port, port);
    return "<SecurityConfiguration version=\"" + std::to_string(port) +
           "\">\n<AgentConfiguration heartbeatSeconds=\"60\"/>\n" + filters + extra + "</SecurityConfiguration>\n";
}

size_t Count(const std::string& text, const std::string& part)
{
    size_t n = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1))
        n++;
    return n;
}

class ConfigThread : public ::testing::Test {
protected:
    void SetUp() override
    {
        std::string script = "set -e; cd " + m_Dir.Path() + R"(
openssl req -x509 -newkey rsa:2048 -nodes -keyout ca.key -out ca.crt -days 2 -subj /CN=ca \
  -addext basicConstraints=critical,CA:TRUE -addext keyUsage=critical,keyCertSign,cRLSign 2>/dev/null
openssl req -newkey rsa:2048 -nodes -keyout signer.key -out signer.csr -subj /CN=signer 2>/dev/null
echo "extendedKeyUsage=emailProtection,$OID" > signer.ext
openssl x509 -req -in signer.csr -CA ca.crt -CAkey ca.key -CAcreateserial -days 2 -extfile signer.ext \
  -out signer.crt 2>/dev/null
)";
        script = "OID=" + std::string(qv::kConfigSignerOid) + "; " + script;
        auto r = Shell(script);
        ASSERT_EQ(r.status, 0) << r.output;
        // The compiler as the agent runs it: a copy of its input is kept, and it can be made slow or fail.
        std::ofstream(m_Dir / "qvc.sh") << "#!/bin/sh\ncp \"$2\" " << Quote(m_Dir / "copy.7gc")
                                        << "\n[ -f " << Quote(m_Dir / "slow") << " ] && sleep 3\n"
                                        << "[ -f " << Quote(m_Dir / "fail") << " ] && { echo 'qvc: broken on purpose'; exit 1; }\n"
                                        // qvc's warning lines, as it prints them for ignored elements
                                        << "[ -f " << Quote(m_Dir / "warn") << " ] && for l in 3 4; do echo "
                                        << "\"in.7gc:$l: warning: unknown element 'Extra' in PacketFilter ignored\" >&2; done\n"
                                        << QV_QVC_BINARY " \"$@\" || exit $?\n"
                                        // an image of the layout before address entries had a family
                                        << "[ -f " << Quote(m_Dir / "stale") << " ] && printf '\\000\\000\\023\\272' | "
                                        << "dd of=\"$4\" bs=1 conv=notrunc 2>/dev/null\nexit 0\n";
        chmod((m_Dir / "qvc.sh").c_str(), 0755);

        QvaCore::SetTraceFile(m_Dir / "trace.txt");
        setenv("QVA_DEVDIR", m_Dir.Path().c_str(), 1);
        StartModule();
        SetStandInObserver([this](const void*, const std::string& name, const char* call) {
            if (name == "CAntiMalware" && std::string(call) == "OnSecurityConfigurationChanged")
                ++m_FanOuts;
        });
    }
    void TearDown() override
    {
        m_Agent.reset();
        m_Module.reset();
        SetStandInObserver(nullptr);
        unsetenv("QVA_DEVDIR");
        QvaCore::StopTrace();
    }
    void StartModule()
    {
        m_Module = std::make_unique<agenttest::StubDevice>(m_Dir / "qva");
        m_Module->SetHandler([this](const agenttest::StubCall& call, uint8_t*, uint32_t&) {
            if (call.cmd == QVA_IOCTL_SET_FILTER_CONFIG) {
                std::lock_guard<std::mutex> lock(m_Lock);
                m_Images.push_back(call.in);
                return m_LoadResult.load();
            }
            if (call.cmd == QVA_IOCTL_CLR_FILTER_CONFIG)
                ++m_Clears;
            return 0;
        });
    }
    // An agent in the scratch directory that trusts ca.crt as its manager's, with its thread running.
    void StartAgent()
    {
        m_Agent = std::make_unique<agenttest::TestAgent>(m_Dir.Path(),
                                                         std::vector<std::string>{"--qvc", m_Dir / "qvc.sh"});
        ASSERT_TRUE(m_Agent->Ok());
        CAgentApp& app = m_Agent->App();
        std::filesystem::copy_file(m_Dir / "ca.crt", app.GetManagerCaCertFile(),
                                   std::filesystem::copy_options::overwrite_existing);
        ASSERT_TRUE(app.LoadCredentials());
        ASSERT_TRUE(app.LoadSecurityConfig());
        ASSERT_TRUE(WaitFor([&] { return Thread().getConfigOK(); }));
    }
    CConfigUpdateThread& Thread() { return *m_Agent->App().GetConfigUpdateThread(); }

    // The Base64 of `xml` signed by signer.crt; enveloped: zlib of the DER, encrypted to the agent.
    std::string Signed(const std::string& xml, bool enveloped = false)
    {
        std::ofstream(m_Dir / "config.xml") << xml;
        std::string commands = "set -e; cd " + m_Dir.Path() +
                               "; openssl smime -sign -binary -nodetach -outform DER -in config.xml -signer signer.crt "
                               "-inkey signer.key -out out.der; ";
        if (enveloped)
            commands += "openssl x509 -in " + Quote(m_Agent->App().GetAgentCertFile()) +
                        " -out agent.crt; python3 -c 'import sys,zlib; sys.stdout.buffer.write(zlib.compress("
                        "open(\"out.der\",\"rb\").read()))' > z.bin; openssl smime -encrypt -binary -aes256 "
                        "-outform DER -in z.bin -out out.der agent.crt; ";
        auto r = Shell(commands + "base64 out.der");
        EXPECT_EQ(r.status, 0) << r.output;
        return r.output;
    }
    // The text sealed in a stored configuration file: its Base64 decoded by base64(1), the envelope
    // opened by the key library; empty when it is not sealed or does not open.
    std::string OpenSealedFile(const std::string& path)
    {
        std::vector<uint8_t> plain;
        if (!Keyhold::Open(SealedEnvelope(path), plain))
            return std::string();
        return std::string(plain.begin(), plain.end());
    }
    static std::vector<uint8_t> SealedEnvelope(const std::string& path)
    {
        std::string text = ReadFile(path);
        const std::string open = "<SealedSecurityConfiguration>\n", close = "\n</SealedSecurityConfiguration>\n";
        if (text.compare(0, open.size(), open) != 0 || text.size() < open.size() + close.size() ||
            text.compare(text.size() - close.size(), close.size(), close) != 0)
            return {};
        auto r = Shell("sed '1d;$d' " + Quote(path) + " | base64 -d | od -An -v -tx1 | tr -d ' \\n'");
        std::vector<uint8_t> envelope;
        for (size_t i = 0; i + 1 < r.output.size(); i += 2)
            envelope.push_back(uint8_t(std::stoi(r.output.substr(i, 2), nullptr, 16)));
        return envelope;
    }
    bool Update(const std::string& base64, std::string* error)
    {
        GFRpc::CSignedSecurityConfiguration s;
        s.content = base64;
        return Thread().Update(s, error);
    }
    template <class F>
    static bool WaitFor(F done, int ms = 20000)
    {
        for (int i = 0; i < ms / 20; i++) {
            if (done())
                return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return done();
    }
    size_t Images()
    {
        std::lock_guard<std::mutex> lock(m_Lock);
        return m_Images.size();
    }
    std::vector<uint8_t> LastImage()
    {
        std::lock_guard<std::mutex> lock(m_Lock);
        return m_Images.empty() ? std::vector<uint8_t>() : m_Images.back();
    }

    agenttest::TempDir m_Dir;
    std::string Trace() { return ReadFile(m_Dir / "trace.txt"); }
    LockedCapture m_Log;
    std::unique_ptr<agenttest::StubDevice> m_Module;
    std::unique_ptr<agenttest::TestAgent> m_Agent;
    std::mutex m_Lock;
    std::vector<std::vector<uint8_t>> m_Images;
    std::atomic<int> m_LoadResult{0};
    std::atomic<int> m_Clears{0};
    std::atomic<int> m_FanOuts{0};
};

}  // namespace

TEST_F(ConfigThread, SignedAndEnvelopedConfigurationsReachTheModule)
{
    std::string machine;
    if (!agenttest::MachineKeyHex(&machine))
        GTEST_SKIP() << "no machine key on this host";
    StartAgent();
    // No stored configuration: the first pass cleared the module's.
    EXPECT_TRUE(WaitFor([&] { return m_Clears > 0; }));
    int port = 7001;
    for (bool enveloped : {false, true}) {
        SCOPED_TRACE(enveloped ? "enveloped" : "signed");
        std::string xml = ConfigXml(port);
        std::string base64 = Signed(xml, enveloped);
        size_t images = Images();
        int fanOuts = m_FanOuts;
        std::string error;
        ASSERT_TRUE(Update("\n " + base64 + " \n", &error)) << error << m_Log.Text();
        EXPECT_EQ(error, "");

        // The stored form holds the trimmed text of the request: an enveloped one as it came, a
        // signed-only one sealed to the machine.
        std::string trimmed = base64.substr(0, base64.find_last_not_of(" \n") + 1);
        std::string form = "<SignedSecurityConfiguration>\n" + trimmed + "\n</SignedSecurityConfiguration>\n";
        if (enveloped)
            EXPECT_EQ(ReadFile(m_Agent->App().GetConfigFile()), form);
        else
            EXPECT_EQ(OpenSealedFile(m_Agent->App().GetConfigFile()), form);
        // The filter file qvc was given opens with openssl and python's zlib into XML that xmllint takes.
        auto plain = agenttest::OpenFilterFile(machine, m_Dir / "copy.7gc", m_Dir / "copy.xml");
        ASSERT_EQ(plain.status, 0) << plain.output;
        EXPECT_NE(ReadFile(m_Dir / "copy.xml").find("<PacketFilter"), std::string::npos);
        EXPECT_FALSE(std::filesystem::exists(m_Dir / "config.7gc"));  // removed after the apply
        // The module received the compiled file byte for byte.
        ASSERT_EQ(Images(), images + 1);
        std::string bin = ReadFile(m_Dir / "config.bin");
        ASSERT_FALSE(bin.empty());
        std::vector<uint8_t> image = LastImage();
        EXPECT_EQ(std::string(image.begin(), image.end()), bin);
        EXPECT_NE(Shell("python3 " QV_SOURCE_ROOT "/agent/config/tests/rows.py " + Quote(m_Dir / "config.bin"))
                      .output.find(QvaCore::Format("action=1 proto=6 dports=%d-%d", port, port)),
                  std::string::npos);
        EXPECT_TRUE(m_Log.Contains("2000|"));
        EXPECT_EQ(m_FanOuts, fanOuts + 1);
        std::string sha = Shell("openssl dgst -sha256 -r " + Quote(m_Dir / "config.xml")).output.substr(0, 64);
        EXPECT_EQ(Thread().getConfigurationDigest(), sha);
        port++;
    }

    // A restarted agent verifies the stored configuration and loads it again without any request.
    std::string before = Thread().getConfigurationDigest();
    m_Agent.reset();
    size_t images = Images();
    StartAgent();
    EXPECT_EQ(Thread().getConfigurationDigest(), before);
    EXPECT_TRUE(WaitFor([&] { return Images() == images + 1; }));

    // Reset: the stored configuration and config.bin go, the module's configuration and both blacklists
    // are cleared.
    int clears = m_Clears;
    EXPECT_TRUE(Thread().Reset());
    EXPECT_FALSE(std::filesystem::exists(m_Agent->App().GetConfigFile()));
    EXPECT_FALSE(std::filesystem::exists(m_Dir / "config.bin"));
    EXPECT_EQ(m_Clears, clears + 1);
    int blacklistCalls = 0;
    for (const auto& call : m_Module->Calls())
        if (call.cmd == QVA_IOCTL_BLACKLIST_SET)
            ++blacklistCalls;
    EXPECT_EQ(blacklistCalls, 2);
    EXPECT_EQ(Thread().getConfigurationDigest(), "");
}

TEST_F(ConfigThread, FailedAppliesKeepTheConfigurationAndSayWhy)
{
    StartAgent();
    const std::string missing =
        R"(<SSLHostConfigurations><SSLHostConfiguration id="61" name="a|site" ports="443" portType="1" credentialId="71"/></SSLHostConfigurations>)";
    const std::string der =
        R"(<SSLCredentials><SSLCredential id="71" name="k|1" type="DER" data="AAAA"/></SSLCredentials>)" + missing;
    struct Case {
        const char* name;
        std::string extra;
        const char* file;  // made before the update
        int loadResult;
        const char* event;
        bool loaded;
    } cases[] = {
        {"compiler fails", "", "fail", 0, "2085|qvc: broken on purpose", false},
        {"module refuses the image", "", nullptr, -10005, "1001|SET_CONFIG|-10005", true},
        {"module has no memory for it", "", nullptr, -10001,
         "1001|SET_CONFIG|-10001 (the filter has no memory for a configuration of this size)", true},
        {"module had a configuration less than a second ago", "", nullptr, -10006,
         "1001|SET_CONFIG|-10006 (the filter installed a configuration less than a second ago; try again)", true},
        {"module refuses an image of the layout before address families", "", "stale", -10003,
         "1001|SET_CONFIG|-10003 (its layout (revision 5050) gives address entries no family", true},
        {"credential missing", missing, nullptr, 0, "2089|a_site", true},
        {"credential of another type", der, nullptr, 0, "2088|a_site|k_1|${agentErrorUnsupportedCredentialType}", true},
    };
    int port = 7100;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.file)
            std::ofstream(m_Dir / c.file) << "";
        m_LoadResult = c.loadResult;
        size_t images = Images();
        std::string xml = ConfigXml(port, c.extra);
        std::string error;
        EXPECT_FALSE(Update(Signed(xml), &error));
        EXPECT_EQ(error, "Update failed - check agent events for cause");
        EXPECT_TRUE(m_Log.Contains(c.event)) << m_Log.Text();
        EXPECT_EQ(Images(), images + (c.loaded ? 1 : 0));
        // The configuration stays installed and stored; the next apply tries again.
        EXPECT_EQ(Thread().getConfigurationDigest(),
                  Shell("openssl dgst -sha256 -r " + Quote(m_Dir / "config.xml")).output.substr(0, 64));
        EXPECT_TRUE(std::filesystem::exists(m_Agent->App().GetConfigFile()));
        if (c.file)
            std::filesystem::remove(m_Dir / c.file);
        port++;
    }
    EXPECT_EQ(m_FanOuts, 0);
}

TEST_F(ConfigThread, CompilerWarningsReachTheTraceAndOneEvent)
{
    StartAgent();
    const std::string warning = "warning: unknown element 'Extra' in PacketFilter ignored";
    std::ofstream(m_Dir / "warn") << "";
    std::string error;
    ASSERT_TRUE(Update(Signed(ConfigXml(7300, "")), &error)) << error << m_Log.Text();
    // One event with the count and the first warning; each warning in the trace as the agent wrote it.
    EXPECT_TRUE(m_Log.Contains("2091|2|in.7gc:3: " + warning)) << m_Log.Text();
    EXPECT_EQ(Count(m_Log.Text(), "2091|"), 1u) << m_Log.Text();
    std::string trace = Trace();
    EXPECT_NE(trace.find("qvc: in.7gc:3: " + warning), std::string::npos) << trace;
    EXPECT_NE(trace.find("qvc: in.7gc:4: " + warning), std::string::npos) << trace;

    // Another configuration with warnings gives one more event; one without gives none.
    ASSERT_TRUE(Update(Signed(ConfigXml(7301, "")), &error)) << error << m_Log.Text();
    EXPECT_EQ(Count(m_Log.Text(), "2091|"), 2u) << m_Log.Text();
    std::filesystem::remove(m_Dir / "warn");
    ASSERT_TRUE(Update(Signed(ConfigXml(7302, "")), &error)) << error << m_Log.Text();
    EXPECT_EQ(Count(m_Log.Text(), "2091|"), 2u) << m_Log.Text();
    EXPECT_EQ(Images(), 3u);
}

// A rule on ARP, which the netfilter-queue hooks never see, is named by qvc; its warning reaches the
// manager as the event of the configuration's warnings.
TEST_F(ConfigThread, RulesOnFramesOtherThanIpReachTheManagerAsWarnings)
{
    StartAgent();
    const std::string arp = R"(<PacketFilters><PacketFilter id="12" name="Deny ARP" action="2" priority="3" direction="1">
  <Flags frameType="ARP"/></PacketFilter></PacketFilters>
<SecurityProfile><PacketFilterAssignments><Assignment allInterfaces="true" filterId="12"/></PacketFilterAssignments></SecurityProfile>
)";
    std::string error;
    ASSERT_TRUE(Update(Signed("<SecurityConfiguration version=\"7400\">\n<AgentConfiguration heartbeatSeconds=\"60\"/>\n" +
                              arp + "</SecurityConfiguration>\n"),
                       &error))
        << error << m_Log.Text();
    EXPECT_TRUE(m_Log.Contains("2091|1|")) << m_Log.Text();
    EXPECT_TRUE(m_Log.Contains("(frame type 0x0806) is not enforced on frames other than IPv4 and IPv6")) << m_Log.Text();
    // The IP rule of another configuration draws no warning.
    ASSERT_TRUE(Update(Signed(ConfigXml(7401, "")), &error)) << error << m_Log.Text();
    EXPECT_EQ(Count(m_Log.Text(), "2091|"), 1u) << m_Log.Text();
}

TEST_F(ConfigThread, TimedOutRequestsAreAppliedLaterOrLeaveTheQueue)
{
    StartAgent();
    // Past the spacing after the start-up apply, so that the thread takes the first request at once.
    std::this_thread::sleep_for(std::chrono::milliseconds(2500));
    QvaCore::CSettings::Get()->Write("ConfigurationUpdateWaitInSec", 1);
    std::ofstream(m_Dir / "slow") << "";

    // Taken by the thread, then given up by its requester: applied later, and the thread tells the
    // other threads itself.
    std::string first = Signed(ConfigXml(7201));
    std::string firstDigest = Shell("openssl dgst -sha256 -r " + Quote(m_Dir / "config.xml")).output.substr(0, 64);
    std::string error;
    EXPECT_FALSE(Update(first, &error));
    EXPECT_EQ(error, "Operation timed out");
    EXPECT_TRUE(m_Log.Contains("5002|"));
    EXPECT_TRUE(WaitFor([&] { return Thread().getConfigurationDigest() == firstDigest && m_FanOuts == 1; }))
        << m_Log.Text();

    // A request still queued when its requester gives up leaves the queue and is never applied.
    std::string second = Signed(ConfigXml(7202));
    std::string third = Signed(ConfigXml(7203));
    std::string thirdDigest = Shell("openssl dgst -sha256 -r " + Quote(m_Dir / "config.xml")).output.substr(0, 64);
    QvaCore::CSettings::Get()->Write("ConfigurationUpdateWaitInSec", 30);
    std::thread busy([&] {
        std::string e;
        EXPECT_TRUE(Update(second, &e)) << e;
    });
    ASSERT_TRUE(WaitFor([&] { return Count(Trace(), "dequeued a config update request") == 2; }));
    ASSERT_TRUE(WaitFor([] { return CConfigUpdateThread::PendingUpdateCount() == 0; }));
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    QvaCore::CSettings::Get()->Write("ConfigurationUpdateWaitInSec", 1);
    EXPECT_FALSE(Update(third, &error));
    EXPECT_EQ(error, "Operation timed out");
    EXPECT_TRUE(Trace().find("Update() - request was not picked up by the update thread, deleting it.") != std::string::npos);
    EXPECT_EQ(CConfigUpdateThread::PendingUpdateCount(), 0u);
    busy.join();
    std::this_thread::sleep_for(std::chrono::milliseconds(2500));
    EXPECT_NE(Thread().getConfigurationDigest(), thirdDigest);
}

// A configuration older than the installed one (by version, else by signing time) sent again is
// refused and the policy stays; a reset clears what it is compared with. Before, it rolled the policy
// back.
TEST_F(ConfigThread, OlderConfigurationsAreRefusedUntilAReset)
{
    StartAgent();
    std::string older = Signed(ConfigXml(7502));
    std::string error;
    ASSERT_TRUE(Update(Signed(ConfigXml(7503)), &error)) << error;
    std::string digest = Thread().getConfigurationDigest();
    size_t images = Images();
    EXPECT_FALSE(Update(older, &error));
    EXPECT_EQ(error.rfind("Refused a configuration older than the installed one: version '7502' signed 20", 0), 0u)
        << error;
    EXPECT_NE(error.find("installed version '7503' signed 20"), std::string::npos) << error;
    EXPECT_TRUE(m_Log.Contains("2090|" + error));  // an agent event
    EXPECT_EQ(Thread().getConfigurationDigest(), digest);
    EXPECT_EQ(Images(), images);
    // The same version again is no rollback.
    EXPECT_TRUE(Update(Signed(ConfigXml(7503)), &error)) << error;

    // Without versions the signing time decides (openssl stamps whole seconds).
    auto unversioned = [](int port) {
        std::string xml = ConfigXml(port);
        return xml.replace(xml.find(" version=\""), 15, "");
    };
    std::string earlier = Signed(unversioned(7504));
    std::this_thread::sleep_for(std::chrono::milliseconds(1100));
    ASSERT_TRUE(Update(Signed(unversioned(7505)), &error)) << error;
    EXPECT_FALSE(Update(earlier, &error));
    EXPECT_NE(error.find("version '' signed 20"), std::string::npos) << error;

    // After a reset the older configuration is accepted again.
    EXPECT_TRUE(Thread().Reset());
    EXPECT_TRUE(Update(older, &error)) << error;
    EXPECT_NE(Shell("python3 " QV_SOURCE_ROOT "/agent/config/tests/rows.py " + Quote(m_Dir / "config.bin"))
                  .output.find("dports=7502-7502"),
              std::string::npos);
}

// What the thread installed is what later configurations are judged against, also when its apply
// failed or its requester stopped waiting: before, the installed one's signing time was recorded
// only by a requester told of success, and an older configuration of the same version went in after
// a failed or timed-out one.
TEST_F(ConfigThread, AFailedOrLateApplyStillOrdersWhatComesLater)
{
    StartAgent();
    std::this_thread::sleep_for(std::chrono::milliseconds(2500));  // past the spacing after start-up
    // The same version with other content (another port), signed a second apart.
    auto versioned = [](int version, int port) {
        std::string xml = ConfigXml(port);
        return xml.replace(xml.find(" version=\""), 10 + std::to_string(port).size() + 1,
                           " version=\"" + std::to_string(version) + "\"");
    };
    int version = 7600;
    for (const char* file : {"fail", "slow"}) {
        SCOPED_TRACE(file);
        version++;
        std::string earlier = Signed(versioned(version, version));
        std::this_thread::sleep_for(std::chrono::milliseconds(1100));
        std::string later = Signed(versioned(version, version + 50));
        std::string laterDigest = Shell("openssl dgst -sha256 -r " + Quote(m_Dir / "config.xml")).output.substr(0, 64);
        std::ofstream(m_Dir / file) << "";
        QvaCore::CSettings::Get()->Write("ConfigurationUpdateWaitInSec", std::string(file) == "slow" ? 1 : 30);
        // Past the spacing after the last apply, so that the thread takes the request at once.
        std::this_thread::sleep_for(std::chrono::milliseconds(2500));
        std::string error;
        EXPECT_FALSE(Update(later, &error));
        ASSERT_TRUE(WaitFor([&] { return Thread().getConfigurationDigest() == laterDigest; })) << m_Log.Text();
        ASSERT_TRUE(WaitFor([] { return CConfigUpdateThread::PendingUpdateCount() == 0; }));
        std::this_thread::sleep_for(std::chrono::milliseconds(std::string(file) == "slow" ? 3500 : 0));
        std::filesystem::remove(m_Dir / file);
        QvaCore::CSettings::Get()->Write("ConfigurationUpdateWaitInSec", 30);
        EXPECT_FALSE(Update(earlier, &error));
        EXPECT_EQ(error.rfind("Refused a configuration older than the installed one", 0), 0u) << error;
        EXPECT_EQ(Thread().getConfigurationDigest(), laterDigest);
    }
}

// Configurations queued side by side are judged when the thread takes them, against what is
// installed then: one queued after a newer one cannot roll it back. Before, both passed the check
// against what was installed when they arrived, and the older one, applied last, stayed.
TEST_F(ConfigThread, ConfigurationsQueuedTogetherCannotRollEachOtherBack)
{
    StartAgent();
    std::this_thread::sleep_for(std::chrono::milliseconds(2500));
    std::string first = Signed(ConfigXml(7701));
    std::string middle = Signed(ConfigXml(7702));
    std::string newest = Signed(ConfigXml(7703));
    std::string newestDigest = Shell("openssl dgst -sha256 -r " + Quote(m_Dir / "config.xml")).output.substr(0, 64);
    std::ofstream(m_Dir / "slow") << "";
    size_t taken = Count(Trace(), "dequeued a config update request");
    std::thread busy([&] {
        std::string e;
        EXPECT_TRUE(Update(first, &e)) << e;
    });
    ASSERT_TRUE(WaitFor([&] { return Count(Trace(), "dequeued a config update request") == taken + 1; }));
    bool newestApplied = false, middleApplied = true;
    std::string middleError;
    std::thread one([&] {
        std::string e;
        newestApplied = Update(newest, &e);
    });
    ASSERT_TRUE(WaitFor([] { return CConfigUpdateThread::PendingUpdateCount() == 1; }));
    std::thread two([&] { middleApplied = Update(middle, &middleError); });
    ASSERT_TRUE(WaitFor([] { return CConfigUpdateThread::PendingUpdateCount() == 2; }));
    std::filesystem::remove(m_Dir / "slow");
    busy.join();
    one.join();
    two.join();
    EXPECT_TRUE(newestApplied);
    EXPECT_FALSE(middleApplied);
    EXPECT_EQ(middleError.rfind("Refused a configuration older than the installed one: version '7702'", 0), 0u)
        << middleError;
    EXPECT_EQ(Thread().getConfigurationDigest(), newestDigest);
    EXPECT_NE(Shell("python3 " QV_SOURCE_ROOT "/agent/config/tests/rows.py " + Quote(m_Dir / "config.bin"))
                  .output.find("dports=7703-7703"),
              std::string::npos);
}

TEST_F(ConfigThread, ModuleStartedLateGetsAForcedApply)
{
    m_Module.reset();
    StartAgent();
    EXPECT_TRUE(m_Log.Contains("1000|"));
    std::string error;
    // Without the module the apply fails...
    EXPECT_FALSE(Update(Signed(ConfigXml(7301)), &error));
    EXPECT_TRUE(Trace().find("Driver required but not open, failing.") != std::string::npos);
    // ...and when it appears the configuration is loaded without a new request.
    StartModule();
    EXPECT_TRUE(WaitFor([&] { return Images() == 1; })) << m_Log.Text();
    EXPECT_TRUE(Trace().find("driver just came back up; forcing an update.") != std::string::npos);
    EXPECT_NE(Shell("python3 " QV_SOURCE_ROOT "/agent/config/tests/rows.py " + Quote(m_Dir / "config.bin"))
                  .output.find("dports=7301-7301"),
              std::string::npos);
}

TEST_F(ConfigThread, TamperedStoredConfigurationStopsTheAgent)
{
    StartAgent();
    std::string error;
    ASSERT_TRUE(Update(Signed(ConfigXml(7401)), &error)) << error;
    std::string file = m_Agent->App().GetConfigFile();
    std::string signedText = OpenSealedFile(file);
    ASSERT_FALSE(signedText.empty());
    m_Agent.reset();
    // The signed message changed and sealed again; an envelope none of whose key slots opens here, as
    // one sealed on another machine; a body that is not Base64.
    size_t at = signedText.find('\n') + 40;
    signedText[at] = signedText[at] == 'A' ? 'B' : 'A';
    std::string resealed;
    ASSERT_TRUE(CConfigUpdateThread::StoredFileText(signedText, &resealed));
    std::vector<uint8_t> envelope = SealedEnvelope(file);
    ASSERT_GT(envelope.size(), 8u + 32 * 21);
    for (size_t i = 4; i < 8 + 32 * 21; i++)
        envelope[i] ^= 0x5A;
    const std::string elsewhere =
        "<SealedSecurityConfiguration>\n" +
        QvaCore::toBase64String(std::string_view(reinterpret_cast<const char*>(envelope.data()), envelope.size())) +
        "\n</SealedSecurityConfiguration>\n";
    const struct {
        const char* what;
        std::string text;
        const char* message;
    } cases[] = {
        {"signature", resealed, "Error processing PKCS7 data"},
        {"another machine", elsewhere, "was sealed on another machine or is damaged"},
        {"not Base64", "<SealedSecurityConfiguration>\n#%\n</SealedSecurityConfiguration>\n",
         "was sealed on another machine or is damaged"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        std::ofstream(file) << c.text;
        m_Agent = std::make_unique<agenttest::TestAgent>(m_Dir.Path(),
                                                         std::vector<std::string>{"--qvc", m_Dir / "qvc.sh"});
        ASSERT_TRUE(m_Agent->Ok());
        std::filesystem::copy_file(m_Dir / "ca.crt", m_Agent->App().GetManagerCaCertFile(),
                                   std::filesystem::copy_options::overwrite_existing);
        ASSERT_TRUE(m_Agent->App().LoadCredentials());
        ASSERT_TRUE(m_Agent->App().LoadSecurityConfig());
        EXPECT_TRUE(WaitFor([&] { return m_Agent->App().IsTerminating(); }));
        EXPECT_FALSE(Thread().getConfigOK());
        EXPECT_TRUE(m_Log.Contains(c.message)) << m_Log.Text();
        m_Agent.reset();
    }
}

// A configuration that is only signed carries the harden password, the proxy account and the SSL
// credentials readable by anyone who decodes its Base64 and PKCS#7: on disk it is sealed to the
// machine, and a restarted agent opens, verifies and loads it again.
TEST_F(ConfigThread, SignedOnlyConfigurationIsStoredSealed)
{
    // The key data as the configuration carries it (Base64).
    const std::vector<std::string> secrets = {"HardenPw-61b", "ProxyPw-61b", "PassPhrase-61b", "S2V5RGF0YS02MWI"};
    const std::string extra =
        R"(<SSLCredentials><SSLCredential id="71" name="k" type="PEM" passPhrase="PassPhrase-61b" data="S2V5RGF0YS02MWI="/></SSLCredentials>)";
    std::string xml = ConfigXml(7501, extra);
    const std::string plainAgent = "<AgentConfiguration heartbeatSeconds=\"60\"/>";
    xml.replace(xml.find(plainAgent), plainAgent.size(),
                R"(<AgentConfiguration heartbeatSeconds="60" hardenPassword="HardenPw-61b">)"
                R"(<UpdateProxy id="1" name="p" host="proxy" port="3128" user="u" password="ProxyPw-61b"/>)"
                "</AgentConfiguration>");
    // Which secrets a file shows as it is, Base64-decoded, and with the PKCS#7 content taken out.
    auto shown = [&](const std::string& path) {
        std::string cmd = "f=" + Quote(path) + "; d=" + Quote(m_Dir / "decoded.der") +
                          "; sed '1d;$d' $f | base64 -d >$d 2>/dev/null; { cat $f $d; "
                          "openssl cms -verify -noverify -binary -inform DER -in $d 2>/dev/null; }";
        std::string all = Shell(cmd).output;
        std::vector<std::string> found;
        for (const std::string& secret : secrets)
            if (all.find(secret) != std::string::npos)
                found.push_back(secret);
        return found;
    };
    StartAgent();
    std::string base64 = Signed(xml);
    std::ofstream(m_Dir / "received.config") << "<SignedSecurityConfiguration>\n" << base64
                                               << "</SignedSecurityConfiguration>\n";
    ASSERT_EQ(shown(m_Dir / "received.config").size(), secrets.size()) << "the check sees the secrets as received";
    std::string error;
    ASSERT_TRUE(Update(base64, &error)) << error << m_Log.Text();
    std::string file = m_Agent->App().GetConfigFile();
    EXPECT_EQ(shown(file), std::vector<std::string>{});
    EXPECT_EQ(Thread().getAgentHardenPassword(), "HardenPw-61b");  // the agent itself still has it

    std::string before = Thread().getConfigurationDigest();
    m_Agent.reset();
    size_t images = Images();
    StartAgent();
    EXPECT_EQ(Thread().getConfigurationDigest(), before);
    EXPECT_EQ(Thread().getAgentHardenPassword(), "HardenPw-61b");
    EXPECT_TRUE(WaitFor([&] { return Images() == images + 1; }));
    EXPECT_EQ(shown(file), std::vector<std::string>{});
}

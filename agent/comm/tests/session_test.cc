// The command session without TLS: trust of each peer identity against each rule of the command
// table, the body rules, the headers, the URL commands and the RPC batch.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <thread>

#include "agent/comm/CommandHandler.h"
#include "agent/comm/CreateDiagnosticThread.h"
#include "agent/comm/ListenThread.h"
#include "agent/comm/PasswordThrottle.h"
#include "agent/comm/tests/ConfiguredAgent.h"
#include "agent/comm/tests/SessionHarness.h"
#include "agent/config/ConfigUpdateThread.h"
#include "agent/app/AgentApp.h"
#include "agent/core/SqliteDatabase.h"
#include "agent/core/tests/TestSupport.h"
#include "qvacore/Settings.h"
#include "qvacore/http.h"

using agenttest::LogCapture;
using agenttest::Quote;
using agenttest::Shell;
using agenttest::TempDir;
using GFAgent::CCommandHandler;
using GFAgent::CConnectionThread;
using sessiontest::Get;
using sessiontest::Peer;
using sessiontest::Post;

namespace {

std::atomic<int> g_Runs{0};

bool Ran(CConnectionThread*, const std::string&, std::istream& body, int&, std::string&, std::ostream& out,
         std::unique_ptr<std::istream>&)
{
    ++g_Runs;
    out << "ran " << body.rdbuf();
    return true;
}

bool Unread(CConnectionThread*, const std::string&, std::istream&, int&, std::string&, std::ostream& out,
            std::unique_ptr<std::istream>&)
{
    out << "left the body";
    return true;
}

std::string ReadFile(const std::string& path)
{
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

class SessionTest : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        s_Ca = new TempDir;
        // The manager's certificate (it signs agents), and another certificate it signed.
        ASSERT_EQ(Shell("cd " + Quote(s_Ca->Path()) +
                        " && openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj /CN=manager -keyout m.key -out "
                        "m.crt && openssl req -newkey rsa:2048 -nodes -subj /CN=other -keyout o.key -out o.csr && "
                        "openssl x509 -req -in o.csr -CA m.crt -CAkey m.key -CAcreateserial -days 2 -out o.crt")
                      .status,
                  0);
    }
    static void TearDownTestSuite()
    {
        delete s_Ca;
        s_Ca = nullptr;
    }
    void SetUp() override { CConnectionThread::ResetEventThrottle(); }
    void TearDown() override
    {
        CConnectionThread::SetActivationRightsBound(std::chrono::seconds(CConnectionThread::kActivationRightsSeconds));
        DropApp();
    }
    void DropApp()
    {
        CConnectionThread::RemoveAllProtocolCommands();
        m_App.reset();
        GFAgent::CSqliteDatabase::SetDatabaseKey(std::nullopt);
        QvaCore::CSettings::Set(nullptr);
    }

    // An agent working in `dir` (the test's folder when empty).
    void NewApp(std::vector<std::string> options = {}, std::string dir = "")
    {
        if (dir.empty())
            dir = m_Dir.Path();
        m_App = std::make_unique<CAgentApp>();
        std::vector<std::string> args{dir + "/qv_agent", "-w", dir};
        args.insert(args.end(), options.begin(), options.end());
        std::vector<char*> argv;
        for (auto& arg : args)
            argv.push_back(arg.data());
        ASSERT_TRUE(m_App->ParseCommandLine(static_cast<int>(argv.size()), argv.data()));
        ASSERT_TRUE(m_App->PerformSchemaManagement(true, false));
        ASSERT_TRUE(m_App->InitDbEncryptionKey());
        ASSERT_TRUE(m_App->PerformSchemaManagement(false, true));
        ASSERT_TRUE(m_App->InitSSL());
    }
    void Activate()
    {
        std::string error;
        ASSERT_TRUE(m_App->UseNewManagerCertificate(s_Ca->Path() + "/m.crt", error)) << error;
        ASSERT_TRUE(m_App->IsActivated());
    }
    // name.crt, name.key and name.pem (both) in the test's folder, for `subject`, signed by the CA whose
    // files are caBase.crt and caBase.key.
    void MakeSigned(const std::string& name, const std::string& subject, const std::string& caBase)
    {
        ASSERT_EQ(Shell("cd " + Quote(m_Dir.Path()) + " && openssl req -newkey rsa:2048 -nodes -subj " + Quote(subject) +
                        " -keyout " + name + ".key -out " + name + ".csr 2>/dev/null && openssl x509 -req -in " + name +
                        ".csr -CA " + Quote(caBase + ".crt") + " -CAkey " + Quote(caBase + ".key") +
                        " -CAcreateserial -days 2 -out " + name + ".crt 2>/dev/null && cat " + name + ".crt " + name +
                        ".key > " + name + ".pem")
                      .status,
                  0);
    }
    std::unique_ptr<QvaCore::CSSLCert> Own() const { return QvaCore::CSSLCert::FromFile(m_App->GetAgentCertFile()); }
    static std::unique_ptr<QvaCore::CSSLCert> Manager() { return QvaCore::CSSLCert::FromFile(s_Ca->Path() + "/m.crt"); }
    static std::unique_ptr<QvaCore::CSSLCert> Other() { return QvaCore::CSSLCert::FromFile(s_Ca->Path() + "/o.crt"); }

    static void RegisterRuleCommands()
    {
        using C = CConnectionThread;
        const C::_PeerValidation peers[] = {C::PeerAny, C::PeerManager, C::PeerLocal, C::PeerNotLocal,
                                            C::PeerTrustedAuth, C::PeerTrusted};
        for (int i = 0; i < 6; ++i)
            C::AddProtocolCommand("peer" + std::to_string(i), Ran, C::ContentText, C::HttpPost, peers[i],
                                  C::ActivationAny, false, true, 0, true);
        C::AddProtocolCommand("act1", Ran, C::ContentText, C::HttpGet, C::PeerAny, C::ActivationRequired, false, true,
                              0, true);
        C::AddProtocolCommand("act2", Ran, C::ContentText, C::HttpGet, C::PeerAny, C::ActivationForbidden, false, true,
                              0, true);
        C::AddProtocolCommand("getonly", Ran, C::ContentText, C::HttpGet, C::PeerAny, C::ActivationAny, false, true, 0,
                              true);
        C::AddProtocolCommand("debug", Ran, C::ContentText, C::HttpGet, C::PeerAny, C::ActivationAny, true, true, 0,
                              true);
    }

    static inline TempDir* s_Ca = nullptr;
    TempDir m_Dir;
    std::unique_ptr<CAgentApp> m_App;
};

struct Expect {
    int status;
    const char* reason;
};
constexpr Expect kOk{200, "OK"};
constexpr Expect kForbidden{403, "Forbidden"};
constexpr Expect kNotFound{404, "Not Found"};
constexpr Expect kActivateFirst{403, "Forbidden - activate agent first."};
constexpr Expect kResetFirst{403, "Forbidden - reset agent first."};

}  // namespace

// Every peer identity against every rule: the status and reason of each answer, X-QVA-Time on each,
// and notifications only for trusted sessions.
TEST_F(SessionTest, PeerIdentityAgainstEachRule)
{
    NewApp();
    RegisterRuleCommands();
    std::ofstream(m_App->GetInstallationLogPath()) << "installed\n";
    m_App->SetInterfacesChanged(true);
    m_App->SetComponentUpdateAvailable(true);

    enum Identity { kManager, kOwnLoopback, kOwnV6Loopback, kOwnRemote, kNone };
    struct Row {
        bool activated;
        Identity identity;
        const char* address;
        // peer0..peer5, act1, act2, POST to a GET command, debug-only
        Expect expect[10];
        bool notifications;
    };
    const Row rows[] = {
        {true, kManager, "198.18.0.9",
         {kOk, kOk, kNotFound, kOk, kOk, kOk, kOk, kResetFirst, kNotFound, kNotFound}, true},
        {true, kOwnLoopback, "127.0.0.1",
         {kOk, kForbidden, kOk, kForbidden, kOk, kOk, kOk, kResetFirst, kForbidden, kForbidden}, true},
        {true, kOwnV6Loopback, "::1",
         {kOk, kForbidden, kOk, kForbidden, kOk, kOk, kOk, kResetFirst, kForbidden, kForbidden}, true},
        {true, kOwnRemote, "10.0.0.5",
         {kOk, kForbidden, kForbidden, kOk, kForbidden, kForbidden, kOk, kResetFirst, kForbidden, kForbidden}, false},
        {true, kNone, "198.18.0.9",
         {kOk, kForbidden, kForbidden, kOk, kForbidden, kForbidden, kOk, kResetFirst, kForbidden, kForbidden}, false},
        // Local but not yet trusted by activation: served, but told no notifications.
        {false, kOwnLoopback, "::ffff:127.0.0.1",
         {kOk, kForbidden, kOk, kForbidden, kOk, kOk, kActivateFirst, kOk, kForbidden, kForbidden}, false},
        {false, kOwnRemote, "10.0.0.5",
         {kOk, kForbidden, kForbidden, kOk, kForbidden, kForbidden, kActivateFirst, kOk, kForbidden, kForbidden},
         false},
        {false, kNone, "198.18.0.9",
         {kOk, kForbidden, kForbidden, kOk, kForbidden, kForbidden, kActivateFirst, kOk, kForbidden, kForbidden},
         false},
    };
    bool activated = false;
    for (const Row& row : rows) {
        if (row.activated && !activated) {
            Activate();
            activated = true;
        }
        if (!row.activated && activated) {
            // Back to not activated: a fresh application without the manager certificate.
            TearDown();
            NewApp();
            RegisterRuleCommands();
            m_App->SetInterfacesChanged(true);
            m_App->SetComponentUpdateAvailable(true);
            activated = false;
        }
        std::unique_ptr<QvaCore::CSSLCert> cert;
        if (row.identity == kManager)
            cert = Manager();
        else if (row.identity != kNone)
            cert = Own();
        SCOPED_TRACE(std::string("peer ") + row.address + " identity " + std::to_string(row.identity) +
                     (row.activated ? " activated" : " not activated"));
        Peer peer(row.address, std::move(cert));
        std::vector<std::string> requests;
        for (int i = 0; i < 6; ++i)
            requests.push_back(Post("peer" + std::to_string(i), "x"));
        requests.push_back(Get("act1"));
        requests.push_back(Get("act2"));
        requests.push_back(Post("getonly", ""));
        requests.push_back(Get("debug"));
        for (size_t i = 0; i < requests.size(); ++i) {
            int before = g_Runs;
            ASSERT_TRUE(peer.Send(requests[i]));
            auto r = peer.Read();
            ASSERT_TRUE(r) << "request " << i;
            EXPECT_EQ(r->status, row.expect[i].status) << "request " << i;
            EXPECT_EQ(r->reason, row.expect[i].reason) << "request " << i;
            EXPECT_EQ(g_Runs - before, r->status == 200 ? 1 : 0) << "request " << i;
            EXPECT_TRUE(r->Has("x-qva-time")) << "request " << i;
            EXPECT_EQ(r->Has("x-qvm-notifications"), row.notifications) << "request " << i;
            if (row.notifications && row.activated) {
                EXPECT_EQ(r->headers["x-qvm-notifications"], "GetInterfaces,UpdateComponent,GetInstallResult");
            }
            EXPECT_EQ(r->headers["x-qva-listenport"], "4118");
            EXPECT_EQ(r->headers["x-qva-capabilities"], std::to_string(CConnectionThread::GetAgentCapabilities()));
            if (r->status == 200)
                EXPECT_EQ(r->headers["content-type"], "text/plain");
            else
                EXPECT_FALSE(r->Has("content-type"));
        }
    }
}

// A certificate that is neither ours nor the manager's ends the session without a byte; so does a
// POST without a length, which is logged as 4001.
TEST_F(SessionTest, SilentEnds)
{
    NewApp();
    Activate();
    RegisterRuleCommands();
    {
        Peer peer("198.18.0.9", Other());
        peer.Send(Get("peer0"));
        EXPECT_TRUE(peer.Closed());
        EXPECT_EQ(peer.Pending(), "");
    }
    {
        LogCapture log;
        Peer peer("127.0.0.1", Own());
        peer.Send("POST /peer0 HTTP/1.1\r\nHost: agent\r\n\r\n");
        EXPECT_TRUE(peer.Closed());
        EXPECT_EQ(peer.Pending(), "");
        EXPECT_TRUE(log.Contains("4001|"));
    }
}

// The body limit: at the limit the body is taken, one byte more gets 405 and the close. A body the
// handler leaves unread is skipped, never run as the next request.
TEST_F(SessionTest, BodyLimitAndUnreadBodies)
{
    NewApp({"--testmode"});
    RegisterRuleCommands();
    CConnectionThread::AddProtocolCommand("unread", Unread, CConnectionThread::ContentText, CConnectionThread::HttpPost,
                                          CConnectionThread::PeerAny, CConnectionThread::ActivationAny, false, false, 0,
                                          false);
    const size_t limit = static_cast<size_t>(m_App->GetCommSize());
    {
        Peer peer("127.0.0.1", Own());
        peer.Send(Post("peer0", std::string(limit, 'a')));
        auto r = peer.Read();
        ASSERT_TRUE(r);
        EXPECT_EQ(r->status, 200);
        EXPECT_EQ(r->body.size(), limit + 4);
    }
    {
        LogCapture log;
        Peer peer("127.0.0.1", Own());
        peer.Send(Post("peer0", std::string(limit + 1, 'a')));
        auto r = peer.Read();
        ASSERT_TRUE(r);
        EXPECT_EQ(r->status, 405);
        EXPECT_EQ(r->reason, "Content-Length out of range");
        EXPECT_EQ(r->headers["connection"], "close");
        EXPECT_TRUE(peer.Closed());
        EXPECT_TRUE(log.Contains("4000|"));
    }
    {
        // The unread body is itself a request; and an unknown command's body likewise.
        Peer peer("127.0.0.1", Own());
        int before = g_Runs;
        std::string hidden = Get("peer0");
        peer.Send(Post("unread", hidden) + Post("nosuch", hidden) + Get("getonly"));
        auto first = peer.Read();
        auto second = peer.Read();
        auto third = peer.Read();
        ASSERT_TRUE(first && second && third);
        EXPECT_EQ(first->body, "left the body");
        EXPECT_EQ(second->status, 404);
        EXPECT_EQ(third->body, "ran ");
        EXPECT_EQ(g_Runs - before, 1);
    }
    {
        // A GET to a POST command runs with an empty body; the URL's query is split off.
        Peer peer("127.0.0.1", Own());
        peer.Send(Get("peer0?x=1"));
        auto r = peer.Read();
        ASSERT_TRUE(r);
        EXPECT_EQ(r->body, "ran ");
        peer.Send("PUT /peer0 HTTP/1.1\r\nHost: a\r\nContent-Length: 0\r\n\r\n");
        r = peer.Read();
        ASSERT_TRUE(r);
        EXPECT_EQ(r->status, 405);
        EXPECT_EQ(r->reason, "Method Not Allowed");
    }
}

// The session that installs the manager's certificate on an agent without one gains the right to
// finish the activation and nothing else: no trusted command, and no right for any other session.
// Before, it was trusted from then on (GetConfiguration, "cmd", GetLogData) for as long as it stayed
// open, whoever activated the agent afterwards.
TEST_F(SessionTest, InstallingTheManagerCertificateGivesOnlyTheRightToFinish)
{
    NewApp();
    CCommandHandler::Init();
    RegisterRuleCommands();
    std::string ca = ReadFile(s_Ca->Path() + "/m.crt");
    Peer bystander("198.18.0.7", nullptr);
    Peer activator("198.18.0.8", nullptr);
    bystander.Send(Post("peer5", ""));
    auto r = bystander.Read();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 403);
    // Before activation a refused certificate leaves no temporary file behind.
    bystander.Send(Post("SetQVMCert", "not a certificate"));
    r = bystander.Read();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 400);
    EXPECT_FALSE(std::filesystem::exists(m_App->GetManagerCaCertFile() + ".tmp"));
    EXPECT_FALSE(m_App->IsActivated());
    activator.Send(Post("SetQVMCert", ca));
    r = activator.Read();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200) << r->reason;
    EXPECT_TRUE(m_App->IsActivated());
    EXPECT_FALSE(std::filesystem::exists(m_App->GetManagerCaCertFile() + ".tmp"));
    for (Peer* peer : {&activator, &bystander}) {
        peer->Send(Post("peer5", ""));
        r = peer->Read();
        ASSERT_TRUE(r);
        EXPECT_EQ(r->status, 403) << (peer == &activator ? "activator" : "bystander");
    }

    // Another peer of the activated agent is refused before anything is written, and changes nothing.
    Peer other("198.18.0.6", nullptr);
    other.Send(Post("SetQVMCert", "not a certificate"));
    r = other.Read();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 403);
    EXPECT_FALSE(std::filesystem::exists(m_App->GetManagerCaCertFile() + ".tmp"));
    EXPECT_EQ(ReadFile(m_App->GetManagerCaCertFile()), ca);

    // The activator finishes the activation with credentials the installed certificate signed: it is
    // trusted for the manager's first commands, but changes whom the agent trusts no more.
    MakeSigned("agent", "/DC=qva:3f2504e0-4f89-11d3-9a0c-0305e82c3307/CN=agent", s_Ca->Path() + "/m");
    activator.Send(Post("SetAgentCredentials", ReadFile(m_Dir / "agent.pem")));
    r = activator.Read();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200) << r->reason;
    EXPECT_EQ(m_App->GetAgentGuid(), "3f2504e0-4f89-11d3-9a0c-0305e82c3307");
    LogCapture log;
    const std::pair<const char*, int> after[] = {{"peer5", 200}, {"SetQVMCert", 403}, {"peer1", 404}};
    for (const auto& [command, status] : after) {
        activator.Send(Post(command, ca));
        r = activator.Read();
        ASSERT_TRUE(r);
        EXPECT_EQ(r->status, status) << command;
    }
    EXPECT_TRUE(log.Contains("4005|198.18.0.8|SetQVMCert|"));
    for (Peer* peer : {&bystander, &other}) {
        peer->Send(Post("peer5", ""));
        r = peer->Read();
        ASSERT_TRUE(r);
        EXPECT_EQ(r->status, 403);
    }
}

// Activation rights end with every change of whom the agent trusts made elsewhere, and after their
// time: the manager's certificate or the agent's credentials installed by another session, a reset.
// Both kinds: the right to finish of a session that only installed the manager's certificate, and the
// trust of one that finished the activation.
TEST_F(SessionTest, ActivationRightsEndWithEveryTrustChange)
{
    MakeSigned("agent", "/DC=qva:3f2504e0-4f89-11d3-9a0c-0305e82c3308/CN=agent", s_Ca->Path() + "/m");
    const std::string ca = ReadFile(s_Ca->Path() + "/m.crt");
    const std::string pem = ReadFile(m_Dir / "agent.pem");
    enum Change { kManagerCert, kManagerCredentials, kReset, kTime };
    int run = 0;
    for (bool finished : {false, true}) {
        for (Change change : {kManagerCert, kManagerCredentials, kReset, kTime}) {
            SCOPED_TRACE(std::to_string(change) + (finished ? " finished" : " certificate only"));
            std::string dir = m_Dir / ("run" + std::to_string(run++));
            std::filesystem::create_directories(dir);
            NewApp({}, dir);
            CCommandHandler::Init();
            RegisterRuleCommands();
            CConnectionThread::ResetEventThrottle();
            const auto bound = std::chrono::milliseconds(change == kTime ? 1500 : 60000);
            CConnectionThread::SetActivationRightsBound(bound);
            {
                Peer stranger("198.18.0.9", nullptr);
                // The rights are granted after this moment, so they last at least until start + bound.
                const auto start = std::chrono::steady_clock::now();
                stranger.Send(Post("SetQVMCert", ca));
                auto r = stranger.Read();
                ASSERT_TRUE(r);
                ASSERT_EQ(r->status, 200) << r->reason;
                if (finished) {
                    stranger.Send(Post("SetAgentCredentials", pem));
                    r = stranger.Read();
                    ASSERT_TRUE(r);
                    if (std::chrono::steady_clock::now() < start + bound) {
                        ASSERT_EQ(r->status, 200) << r->reason;
                    }
                }
                stranger.Send(Post("peer5", ""));
                r = stranger.Read();
                ASSERT_TRUE(r);
                // On a loaded machine the activation itself can outlast the short bound; the rights
                // are judged only while they certainly still hold.
                if (std::chrono::steady_clock::now() < start + bound) {
                    EXPECT_EQ(r->status, finished ? 200 : 403);
                } else {
                    EXPECT_TRUE(change == kTime && (r->status == 200 || r->status == 403)) << r->status;
                }
                Peer manager("198.18.0.10", Manager());
                switch (change) {
                case kManagerCert: manager.Send(Post("SetQVMCert", ca)); break;
                case kManagerCredentials: manager.Send(Post("SetAgentCredentials", pem)); break;
                case kReset: manager.Send(Get("ResetAgent")); break;
                case kTime: std::this_thread::sleep_until(std::chrono::steady_clock::now() + bound + std::chrono::milliseconds(100)); break;
                }
                if (change != kTime) {
                    r = manager.Read();
                    ASSERT_TRUE(r);
                    // Without the module the reset answers 202.
                    EXPECT_TRUE(r->status == 200 || (change == kReset && r->status == 202)) << r->status << r->reason;
                }
                // A refusal of this peer's earlier (on a loaded machine the first peer5 may already
                // meet the short bound's end) must not hold back the event of the one judged here.
                CConnectionThread::ResetEventThrottle();
                LogCapture log;
                std::string guid = m_App->GetAgentGuid();
                // After a reset the agent takes a manager certificate from anyone again, as a new
                // agent does; the credentials are what the old session may no longer change.
                stranger.Send(Post("SetAgentCredentials", pem));
                r = stranger.Read();
                ASSERT_TRUE(r);
                if (change == kReset) {
                    EXPECT_FALSE(m_App->IsActivated());
                } else {
                    EXPECT_EQ(r->status, 403) << r->reason;
                    EXPECT_EQ(m_App->GetAgentGuid(), guid);
                    EXPECT_TRUE(log.Contains("4005|198.18.0.9|SetAgentCredentials|"));
                }
                stranger.Send(Post("peer5", ""));
                r = stranger.Read();
                ASSERT_TRUE(r);
                EXPECT_EQ(r->status, 403);
                // The manager's own session is trusted by its certificate, as long as that is the manager's.
                manager.Send(Post("peer1", ""));
                r = manager.Read();
                ASSERT_TRUE(r);
                EXPECT_EQ(r->status, change == kReset ? 403 : 200) << r->reason;
            }
            DropApp();
        }
    }
}

// Local sessions with a harden password set: Basic authorization decides the rule-4 commands.
TEST_F(SessionTest, QueryStrings)
{
    struct Case {
        const char* query;
        bool ok;
        std::map<std::string, std::string> params;
    };
    const Case cases[] = {
        {"a=1&b&c=x%20y", true, {{"a", "1"}, {"b", ""}, {"c", "x y"}}},
        {"a=1=2", false, {}},
        {"", true, {}},
        {"a=1&a=2", true, {{"a", "2"}}},
        {"host=m1&port=4120", true, {{"host", "m1"}, {"port", "4120"}}},
        {"k%3D=%zz%4", true, {{"k=", "%zz%4"}}},
    };
    for (const auto& c : cases) {
        CCommandHandler::Params params;
        EXPECT_EQ(CCommandHandler::ParseQueryString(c.query, params), c.ok) << c.query;
        if (c.ok) {
            EXPECT_EQ(params, c.params) << c.query;
        }
    }
    EXPECT_EQ(CCommandHandler::DiagnosticItemMask("Dump,logs,xyz"), 0x05u);
    EXPECT_EQ(CCommandHandler::DiagnosticItemMask("DUMP,IDFL,PROC,SAPI,SYSI,DRVR"), 0xF3u);
    EXPECT_EQ(CCommandHandler::DiagnosticItemMask(""), 0u);
}

TEST_F(SessionTest, CommandTable)
{
    NewApp();
    CCommandHandler::Init();
    CConnectionThread::SCommandInfo info;
    ASSERT_TRUE(CConnectionThread::FindCommand("UpdateAgentSoftware", info));
    EXPECT_EQ(info.rules & 0xffff0000u, 209715200u);
    EXPECT_EQ(info.rules & 0xffffu, CConnectionThread::MakeRules(CConnectionThread::ContentTextUtf8,
                                                                 CConnectionThread::HttpPost,
                                                                 CConnectionThread::PeerTrustedAuth,
                                                                 CConnectionThread::ActivationRequired, false, false, 0,
                                                                 true));
    ASSERT_TRUE(CConnectionThread::FindCommand("cmd", info));
    EXPECT_EQ(info.rules, 0x3055u);
    EXPECT_FALSE(CConnectionThread::FindCommand("CMD", info));
    // A second registration replaces the first.
    CConnectionThread::AddProtocolCommand("cmd", Ran, CConnectionThread::ContentText, CConnectionThread::HttpGet,
                                          CConnectionThread::PeerAny, CConnectionThread::ActivationAny, false, true, 0,
                                          false);
    ASSERT_TRUE(CConnectionThread::FindCommand("cmd", info));
    EXPECT_EQ(info.handler, &Ran);
    EXPECT_EQ(info.rules, 0x1004u);
    CConnectionThread::RemoveAllProtocolCommands();
    EXPECT_FALSE(CConnectionThread::FindCommand("cmd", info));
}

// The batch: an empty one, broken XML, requests an unauthenticated local session may not make.
TEST_F(SessionTest, Batches)
{
    NewApp({"--testmode"});
    CCommandHandler::Init();
    {
        Peer peer("127.0.0.1", Own());
        peer.Send(Post("cmd", "<?xml version=\"1.0\"?><MessageRequest/>"));
        auto r = peer.Read();
        ASSERT_TRUE(r);
        EXPECT_EQ(r->status, 200);
        EXPECT_EQ(r->headers["content-type"], "text/xml; charset=\"UTF-8\"");
        GFRpc::CMessageResponse answer;
        ASSERT_TRUE(answer.Parse(r->body)) << r->body;
        EXPECT_EQ(answer.size(), 0u);
        peer.Send(Post("cmd", "<MessageRequest><Request type=\"2\">"));
        EXPECT_TRUE(peer.Closed());
        EXPECT_EQ(peer.Pending(), "");
    }
    {
        // Types 2 and 23 are always served; others need authentication; unknown types are 404.
        Peer peer("198.18.0.9", nullptr);
        std::string batch = "<MessageRequest><Request type=\"2\" identifier=\"a\"/><Request type=\"12\" "
                            "identifier=\"b\"/><Request type=\"23\" identifier=\"c\"/></MessageRequest>";
        peer.Send(Post("cmd", batch));
        auto r = peer.Read();
        ASSERT_TRUE(r);
        EXPECT_EQ(r->status, 403);  // an untrusted remote peer may not use "cmd" at all
    }
    {
        Peer peer("::1", Own());
        std::string batch =
            "<MessageRequest><Request type=\"2\" identifier=\"a\"/><Request type=\"21\" identifier=\"b\"/>"
            "<Request type=\"26\" identifier=\"c\"/><Request type=\"10\" identifier=\"d\"><CreateDiagnostic "
            "size=\"-1\" items=\"DUMP\"/></Request><Request type=\"15\" identifier=\"e\"/></MessageRequest>";
        peer.Send(Post("cmd", batch));
        auto r = peer.Read();
        ASSERT_TRUE(r);
        GFRpc::CMessageResponse answer;
        ASSERT_TRUE(answer.Parse(r->body)) << r->body;
        ASSERT_EQ(answer.size(), 5u);
        const auto& items = answer.items;
        EXPECT_EQ(items[0]->identifier, "a");
        EXPECT_EQ(items[0]->type, 2);
        EXPECT_EQ(items[0]->status, 0);
        ASSERT_TRUE(items[0]->Get<GFRpc::CAgentStatus>());
        EXPECT_EQ(*items[0]->Get<GFRpc::CAgentStatus>()->agentFingerprint, m_App->GetSslOurFingerprint());
        EXPECT_EQ(items[1]->status, 404);
        EXPECT_EQ(items[1]->statusText, "Unrecognized command");
        EXPECT_EQ(items[2]->type, 26);
        EXPECT_EQ(items[2]->status, 500);
        EXPECT_EQ(items[2]->statusText, "Only Quorvane Relays can create update bundles");
        EXPECT_EQ(items[3]->status, 400);
        EXPECT_EQ(items[3]->statusText, "Size value out of range");
        ASSERT_TRUE(items[4]->Get<GFRpc::CDatabaseInfos>());
        EXPECT_EQ(items[4]->Get<GFRpc::CDatabaseInfos>()->size(), 5u);
        EXPECT_EQ(items[4]->Get<GFRpc::CDatabaseInfos>()->items[0]->name, "qv_agent");
    }
}

// GetLogData over a stand-in log reader.
TEST_F(SessionTest, GetLogData)
{
    NewApp();
    CCommandHandler::Init();
    struct Asked {
        int driver = -1;
        int64_t start = 0, end = 0;
        std::string pattern;
    } asked;
    // Records at times 100..119 arrive out of order around 110; the window is 5 seconds.
    std::vector<int64_t> times;
    for (int i = 0; i < 20; ++i)
        times.push_back(100 + i);
    std::swap(times[12], times[15]);  // 115 arrives before 112
    m_App->SetLogDataSourceForTest([&](int driver, int64_t start, int64_t end, const std::string& pattern,
                                       const CAgentApp::LogDataCollector& collect) {
        asked = {driver, start, end, pattern};
        for (int64_t t : times)
            if (!collect(t, "r" + std::to_string(t), 5))
                break;
        return true;
    });
    struct Case {
        std::string query;
        int status;
        const char* reason;
        std::string body;
    };
    std::string all;
    for (int64_t t : times)
        all += "r" + std::to_string(t) + "\n";
    const Case cases[] = {
        {"", 200, "OK", all},
        {"max=0", 200, "OK", all},
        {"driver=2", 400, "Driver value out of range", ""},
        {"start=200&end=100", 400, "End time predates start time", ""},
        {"max=3", 206, "Results truncated", "r117\nr118\nr119\n"},
        {"max=10&tn", 206, "Results truncated", "r100\nr101\nr102\nr103\nr104\nr105\nr106\nr107\nr108\nr109\n"},
        {"max=12&tn", 206, "Results truncated",
         "r100\nr101\nr102\nr103\nr104\nr105\nr106\nr107\nr108\nr109\nr110\nr111\n"},
        {"driver=1&pattern=deny%20tcp&max=20", 200, "OK", all},
    };
    Peer peer("127.0.0.1", Own());
    for (const auto& c : cases) {
        peer.Send(Get("GetLogData" + (c.query.empty() ? std::string() : "?" + c.query)));
        auto r = peer.Read();
        ASSERT_TRUE(r) << c.query;
        EXPECT_EQ(r->status, c.status) << c.query;
        EXPECT_EQ(r->reason, c.reason) << c.query;
        if (c.status / 100 == 2) {
            EXPECT_EQ(r->body, c.body) << c.query;
        }
    }
    EXPECT_EQ(asked.driver, 1);
    EXPECT_EQ(asked.pattern, "deny tcp");
    // A negative start counts back from now.
    int64_t now = time(nullptr);
    peer.Send(Get("GetLogData?start=-3600"));
    ASSERT_TRUE(peer.Read());
    EXPECT_NEAR(static_cast<double>(asked.start), static_cast<double>(now - 3600), 5.0);
    EXPECT_EQ(asked.end, 0);
}

// UpdateAgentSoftware: a plain file name only; in test mode nothing stays; otherwise the package
// streams to disk and the upgrade script gets its three arguments.
TEST_F(SessionTest, UpdateAgentSoftware)
{
    std::string script = m_Dir / "upgrade.sh";
    std::string record = m_Dir / "args.txt";
    std::ofstream(script) << "#!/bin/sh\nfor a in \"$@\"; do printf '[%s]\\n' \"$a\"; done > " << record
                          << ".tmp\nprintf '%s\\n' $# >> " << record << ".tmp\nmv " << record << ".tmp " << record
                          << "\n";
    chmod(script.c_str(), 0755);
    CCommandHandler::s_UpgradeScript = script;
    struct Reset {
        ~Reset() { CCommandHandler::s_UpgradeScript = "/opt/qv_agent/qv_upgrade.sh"; }
    } reset;

    for (bool testMode : {true, false}) {
        TearDown();
        NewApp(testMode ? std::vector<std::string>{"--testmode"} : std::vector<std::string>{});
        Activate();
        CCommandHandler::Init();
        // No plain name, or the name of one of the agent's own files (existing or not): refused, and
        // nothing is touched. The agent's database was truncated and removed by such an upload.
        std::string db = ReadFile(m_App->GetAgentDbFile());
        ASSERT_FALSE(db.empty());
        std::ofstream(m_Dir / "keep.txt") << "mine";
        for (const char* bad : {"../x", "a/b", ".hidden", "", "x..y", "qv_agent.db", "qv_agent.db-wal", "qv_agent.ini",
                                "qv_agent.crt", "si.db", "keep.txt", "config.bin"}) {
            Peer peer("127.0.0.1", Own());
            peer.Send(Post(std::string("UpdateAgentSoftware?file=") + bad, "PACKAGE"));
            auto r = peer.Read();
            ASSERT_TRUE(r) << bad;
            EXPECT_EQ(r->status, 400) << bad;
        }
        EXPECT_TRUE(ReadFile(m_App->GetAgentDbFile()) == db);
        EXPECT_EQ(ReadFile(m_Dir / "keep.txt"), "mine");
        EXPECT_FALSE(std::filesystem::exists(m_Dir / "qv_agent.db-wal.tmp"));

        Peer peer("127.0.0.1", Own());
        std::string package(3 * 1024 * 1024 + 7, 'p');
        peer.Send(Post("UpdateAgentSoftware?file=pkg.bin", package));
        auto r = peer.Read();
        ASSERT_TRUE(r);
        // Packages land in a folder of their own.
        std::string path = m_Dir / "upload/pkg.bin";
        EXPECT_FALSE(std::filesystem::exists(m_Dir / "pkg.bin"));
        if (testMode) {
            EXPECT_EQ(r->status, 500);
            EXPECT_EQ(r->reason, "Upgrades not permitted in agent test mode.");
            EXPECT_FALSE(std::filesystem::exists(path));
        } else {
            EXPECT_EQ(r->status, 200) << r->reason;
            EXPECT_TRUE(ReadFile(path) == package);
            EXPECT_EQ(ReadFile(m_App->GetInstallationVersionPath()), "9.0.0.5505\n");
            for (int i = 0; i < 200 && !std::filesystem::exists(record); ++i)
                usleep(50000);
            EXPECT_EQ(ReadFile(record), "[" + path + "]\n[" + m_App->GetInstallationLogPath() + "]\n[]\n3\n");
        }
    }

    // An upload cut short removes its partial package and nothing else: the last installation's log
    // and version stay for GetInstallResult.
    std::ofstream(m_App->GetInstallationLogPath()) << "installed\n";
    std::ofstream(m_App->GetInstallationVersionPath()) << "9.0.0.5504\n";
    {
        Peer peer("127.0.0.1", Own());
        std::string head = Post("UpdateAgentSoftware?file=cut.bin", std::string(1000, 'c'));
        peer.Send(head.substr(0, head.size() - 400));
        for (int i = 0; i < 200 && !std::filesystem::exists(m_Dir / "upload/cut.bin"); ++i)
            usleep(10000);
    }
    EXPECT_FALSE(std::filesystem::exists(m_Dir / "upload/cut.bin"));
    EXPECT_EQ(ReadFile(m_App->GetInstallationLogPath()), "installed\n");
    EXPECT_EQ(ReadFile(m_App->GetInstallationVersionPath()), "9.0.0.5504\n");
}

// GetConfiguration: with hardening on only an authenticated session is answered, and no answer ever
// carries the harden password, a private key, a pass phrase, a proxy password or the standby key. A local session with
// the agent's own certificate and no password read all of them before. Nor an account or a key within a URL
// setting (an update source's "//user:pw@" and "?password=", a fragment's token), which it read until lately.
TEST_F(SessionTest, GetConfigurationKeepsSecrets)
{
    NewApp();
    Activate();
    CCommandHandler::Init();
    const std::vector<std::string> secrets{"h4rden-PW", "UFJJVkFURUtFWURBVEE=", "pass-PHRASE-1", "pr0xy-PW",
                                           "1311768467463790320", "-81985529216486895", "src-ACCT-pw",
                                           "query-PW-2", "feedback-T0KEN"};
    agenttest::InstalledConfig installed(*m_App);
    auto install = [&](bool hardening) {
        auto security = agenttest::HardenedConfig(secrets[0], hardening);
        auto proxy = std::make_unique<GFRpc::CUpdateProxy>();
        proxy->id = 3;
        proxy->host = "proxy.example";
        proxy->password = secrets[3];
        security->agentConfiguration->updateProxies.push_back(std::move(proxy));
        // Accounts and keys within URL settings.
        auto source = std::make_unique<GFRpc::CUpdateSource>();
        source->url = "https://feeder:" + secrets[6] + "@feed.example/f?password=" + secrets[7] + "&region=eu";
        security->agentConfiguration->updateSources.push_back(std::move(source));
        security->agentConfiguration->feedFeedbackUrl = "https://fb.example/in#access_token=" + secrets[8];
        auto credential = std::make_unique<GFRpc::CSSLCredential>();
        credential->id = 5;
        credential->name = "web-cred";
        credential->type = "PEM";
        credential->data = secrets[1];
        credential->passPhrase = secrets[2];
        security->sslCredentials->items.push_back(std::move(credential));
        // The standby pulse's HMAC key.
        security->packetFilterSetting->standbySecret1 = 1311768467463790320;
        security->packetFilterSetting->standbySecret2 = -81985529216486895;
        installed.Install(std::move(security));
    };
    const std::string auth = "Authorization: Basic " + QvaCore::toBase64String("admin:" + secrets[0]) + "\r\n";
    struct Case {
        bool hardening;
        bool manager;
        bool withPassword;
        int status;
    };
    const Case cases[] = {
        {true, false, false, 403}, {true, false, true, 200}, {true, true, false, 200},
        {false, false, false, 200}, {false, true, false, 200},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.hardening ? "hardened " : "") + (c.manager ? "manager" : "local") +
                     (c.withPassword ? " with password" : ""));
        install(c.hardening);
        Peer peer(c.manager ? "198.18.0.9" : "127.0.0.1", c.manager ? Manager() : Own());
        peer.Send(Get("GetConfiguration", c.withPassword ? auth : ""));
        auto r = peer.Read();
        ASSERT_TRUE(r);
        EXPECT_EQ(r->status, c.status) << r->reason;
        for (const auto& secret : secrets)
            EXPECT_EQ(r->body.find(secret), std::string::npos) << secret << " in\n" << r->body;
        if (c.status == 200) {
            // The rest of the configuration is still there.
            EXPECT_NE(r->body.find("web-cred"), std::string::npos) << r->body;
            EXPECT_NE(r->body.find("proxy.example"), std::string::npos) << r->body;
            EXPECT_NE(r->body.find("https://feed.example/f?password=&amp;region=eu"), std::string::npos) << r->body;
        }
    }
}

// The proxy account is sealed in the settings file: AssignQvmProxy never writes it in clear, an old
// clear value is sealed at start, and the heartbeat's reader opens it.
TEST_F(SessionTest, ProxyAccountSealed)
{
    NewApp();
    CCommandHandler::Init();
    const std::string account = "proxyuser:S3cret-Acct";
    Peer peer("127.0.0.1", Own());
    peer.Send(Get("AssignQvmProxy?qvm_proxy=http%3A%2F%2F198.18.0.1%3A3128&qvm_proxy_account=" +
                  std::string("proxyuser%3AS3cret-Acct")));
    auto r = peer.Read();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200);
    EXPECT_EQ(m_App->GetProxyAccount(), account);
    std::string ini = ReadFile(m_App->GetSettingsFile());
    EXPECT_EQ(ini.find("S3cret-Acct"), std::string::npos) << ini;
    EXPECT_NE(ini.find("qvm_proxy_account_sealed="), std::string::npos) << ini;
    EXPECT_NE(ini.find("198.18.0.1:3128"), std::string::npos) << ini;

    // An older agent's clear value: sealed by the next start, the clear one gone.
    m_App->SetProxyAccount("");
    m_App->GetSettingsObject()->Write("qvm_proxy_account", "old:Cl3ar-Acct");
    m_App->GetSettingsObject()->Flush();
    ASSERT_NE(ReadFile(m_App->GetSettingsFile()).find("Cl3ar-Acct"), std::string::npos);
    m_App->PersistentDataRead();
    EXPECT_EQ(ReadFile(m_App->GetSettingsFile()).find("Cl3ar-Acct"), std::string::npos);
    EXPECT_EQ(m_App->GetProxyAccount(), "old:Cl3ar-Acct");
}

// GetDiagnostic: the token is required and must be digits.
TEST_F(SessionTest, GetDiagnosticToken)
{
    NewApp();
    Activate();
    CCommandHandler::Init();
    Peer peer("127.0.0.1", Own());
    const std::pair<const char*, int> cases[] = {
        {"GetDiagnostic", 400}, {"GetDiagnostic?token=../../etc/passwd", 404}, {"GetDiagnostic?token=123", 404}};
    for (const auto& [target, status] : cases) {
        peer.Send(Get(target));
        auto r = peer.Read();
        ASSERT_TRUE(r) << target;
        EXPECT_EQ(r->status, status) << target;
        EXPECT_TRUE(r->body.empty());
    }
    // A finished package is sent once and then deleted.
    std::filesystem::create_directories(m_App->GetDiagDir());
    std::string package = GFAgent::CCreateDiagnosticThread::PackagePath(m_App->GetDiagDir(), "42");
    std::ofstream(package) << "PK-zip-bytes";
    peer.Send(Get("GetDiagnostic?token=42"));
    auto r = peer.Read();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200);
    EXPECT_EQ(r->body, "PK-zip-bytes");
    EXPECT_EQ(r->headers["content-type"], "application/zip");
    for (int i = 0; i < 100 && std::filesystem::exists(package); ++i)
        usleep(50000);
    EXPECT_FALSE(std::filesystem::exists(package));
}

// A signed configuration in a type-5 request is verified and installed (event 2000): once signed by
// openssl smime, once signed and enveloped to the agent by the stand-in manager.
TEST_F(SessionTest, SignedConfigurationInType5)
{
    NewApp({"--testmode", std::string("--qvc=") + QV_QVC_BINARY});
    Activate();
    ASSERT_TRUE(m_App->LoadSecurityConfig());
    for (int i = 0; i < 400 && !m_App->GetConfigUpdateThread()->getConfigOK(); ++i)
        usleep(50000);
    ASSERT_TRUE(m_App->GetConfigUpdateThread()->getConfigOK());
    CCommandHandler::Init();
    std::string config = m_Dir / "config.xml";
    std::ofstream(config) << "<?xml version=\"1.0\"?>\n<SecurityConfiguration version=\"7\"/>\n";
    auto batchOf = [](const std::string& content) {
        GFRpc::CMessageRequest batch;
        auto request = std::make_unique<GFRpc::CRequest>();
        request->type = 5;
        request->identifier = "cfg";
        auto record = std::make_unique<GFRpc::CSignedSecurityConfiguration>();
        record->content = content;
        request->payload = std::move(record);
        batch.Add(std::move(request));
        return batch.ToXML();
    };
    std::vector<std::string> bodies;
    auto smime = Shell("openssl smime -sign -binary -nodetach -outform DER -signer " + Quote(s_Ca->Path() + "/m.crt") +
                       " -inkey " + Quote(s_Ca->Path() + "/m.key") + " -in " + Quote(config) + " | base64 -w0");
    ASSERT_EQ(smime.status, 0);
    bodies.push_back(batchOf(smime.output));
#ifdef QV_QVM_STANDIN
    std::string signedPath = m_Dir / "signed.xml";
    ASSERT_EQ(Shell(std::string(QV_QVM_STANDIN) + " sign " + Quote(config) + " " + Quote(s_Ca->Path() + "/m.crt") + " " +
                    Quote(s_Ca->Path() + "/m.key") + " " + Quote(m_App->GetAgentCertFile()) + " > " + Quote(signedPath))
                  .status,
              0);
    auto wrapped = Shell(std::string(QV_QVM_STANDIN) + " wrap " + Quote(signedPath));
    ASSERT_EQ(wrapped.status, 0);
    bodies.push_back(wrapped.output);
#endif
    for (const auto& body : bodies) {
        LogCapture log;
        Peer peer("127.0.0.1", Own());
        peer.Send(Post("cmd", body));
        auto r = peer.Read();
        ASSERT_TRUE(r);
        GFRpc::CMessageResponse answer;
        ASSERT_TRUE(answer.Parse(r->body)) << r->body;
        ASSERT_EQ(answer.size(), 1u);
        EXPECT_EQ(answer.items[0]->status, 0) << answer.items[0]->statusText;
        EXPECT_TRUE(log.Contains("2000|"));
        auto thread = m_App->GetConfigUpdateThread();
        ASSERT_TRUE(thread);
        std::string digest = thread->getConfigurationDigest();
        for (char& c : digest)
            c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        EXPECT_EQ(digest.size(), 64u);
        // The digest is the SHA-256 of the configuration as signed.
        EXPECT_NE(Shell("openssl dgst -sha256 " + Quote(config)).output.find(digest), std::string::npos) << digest;
        thread->InstallConfiguration(nullptr, "", "");
    }
    // A configuration that does not verify fails its request, not the batch.
    Peer peer("127.0.0.1", Own());
    peer.Send(Post("cmd", batchOf("bm90IGEgc2lnbmVkIG1lc3NhZ2U=")));
    auto r = peer.Read();
    ASSERT_TRUE(r);
    GFRpc::CMessageResponse answer;
    ASSERT_TRUE(answer.Parse(r->body));
    EXPECT_EQ(answer.items[0]->status, 400);
    EXPECT_EQ(r->status, 200);
}

#ifdef QV_QVM_STANDIN
// The stand-in manager's golden batches against the agent: getUsers lists what getent lists; the
// diagnostic batch's "Dump,logs,xyz" starts a package.
TEST_F(SessionTest, StandInBatches)
{
    NewApp({"--testmode"});
    CCommandHandler::Init();
    auto batch = [&](const std::string& name) {
        Peer peer("127.0.0.1", Own());
        peer.Send(Post("cmd", Shell(std::string(QV_QVM_STANDIN) + " batch " + name).output));
        auto r = peer.Read();
        GFRpc::CMessageResponse answer;
        EXPECT_TRUE(r && answer.Parse(r->body));
        return std::move(answer.items);
    };
    auto users = batch("users");
    ASSERT_EQ(users.size(), 1u);
    const auto* results = users[0]->Get<QvaCore::CHostMetaDataQueryResults>();
    ASSERT_TRUE(results);
    ASSERT_EQ(results->size(), 1u);
    EXPECT_EQ(results->items[0]->identifier, "u1");
    std::set<std::string> ours, theirs;
    for (const auto& item : results->items[0]->Items().items)
        ours.insert(item->key);
    std::istringstream getent(Shell("getent passwd | cut -d: -f1").output);
    for (std::string name; std::getline(getent, name);)
        theirs.insert(name);
    EXPECT_EQ(ours, theirs);

    auto diag = batch("diagnostic");
    ASSERT_EQ(diag.size(), 1u);
    EXPECT_EQ(diag[0]->status, 0) << diag[0]->statusText;
    ASSERT_TRUE(diag[0]->Get<QvaCore::CCreateDiagnostic>());
    EXPECT_FALSE(diag[0]->Get<QvaCore::CCreateDiagnostic>()->token.empty());
}
#endif

// The worst event level rides on every trusted response until a status request reports it; then the
// responses carry no X-QVM-Agent-Status until a new event.
TEST_F(SessionTest, StatusRequestClearsAgentStatusHeader)
{
    NewApp({"--testmode"});
    Activate();
    CCommandHandler::Init();
    m_App->StartEventLog();
    Peer peer("198.18.0.7", Manager());
    auto get = [&] {
        peer.Send(Get("GetHostInfo"));
        auto r = peer.Read();
        EXPECT_TRUE(r && r->status == 200);
        return r ? r->headers : std::map<std::string, std::string>{};
    };
    auto status = [&] {
        peer.Send(Post("cmd", "<MessageRequest><Request type=\"2\" identifier=\"s\"/></MessageRequest>"));
        auto r = peer.Read();
        GFRpc::CMessageResponse answer;
        EXPECT_TRUE(r && answer.Parse(r->body) && answer.size() == 1 && answer.items[0]->Get<GFRpc::CAgentStatus>());
        EXPECT_FALSE(r && r->Has("x-qvm-agent-status"));
        return answer.size() == 1 && answer.items[0]->Get<GFRpc::CAgentStatus>()
                   ? answer.items[0]->Get<GFRpc::CAgentStatus>()->worstEventLevel
                   : -1;
    };
    EXPECT_EQ(get().count("x-qvm-agent-status"), 0u);
    QvaCore::LogWarning("4003|first");
    EXPECT_EQ(get()["x-qvm-agent-status"], "2");
    QvaCore::LogError("4003|second");
    EXPECT_EQ(get()["x-qvm-agent-status"], "3");
    EXPECT_EQ(get()["x-qvm-agent-status"], "3");  // a plain request does not clear it
    EXPECT_EQ(status(), 3);
    EXPECT_EQ(get().count("x-qvm-agent-status"), 0u);
    EXPECT_EQ(status(), 0);
    QvaCore::LogWarning("4003|third");
    EXPECT_EQ(get()["x-qvm-agent-status"], "2");
}

// Entity and event queries of the modules (types 13 and 14): the stores' answers, the payload
// checks, and the modules this platform has not.
TEST_F(SessionTest, EntitiesAndEvents)
{
    NewApp({"--testmode"});
    Activate();
    CCommandHandler::Init();
    {
        GFAgent::CSqliteDatabase db(nullptr, "test");
        ASSERT_TRUE(db.Open(GFAgent::DB_LOGINSPECTION, GFAgent::JOURNALMODE_WAL, false));
        db.ExecuteUpdate("INSERT INTO LogInspectionEvents (recorded, ruleId, description) VALUES (1000, 5710, "
                         "'sshd: attempt to login'), (2000, 5711, 'second');");
        GFAgent::CSqliteDatabase am(nullptr, "test");
        ASSERT_TRUE(am.Open(GFAgent::DB_ANTIMALWARE, GFAgent::JOURNALMODE_DELETE, false));
        am.ExecuteUpdate("INSERT INTO AntiMalwareEvents (recordTime, malwareName) VALUES (1000, 'EICAR'), (2000, 'x');");
        GFAgent::CSqliteDatabase nvs(nullptr, "test");
        ASSERT_TRUE(nvs.Open(GFAgent::DB_NORVESSA, GFAgent::JOURNALMODE_DELETE, false));
        nvs.ExecuteUpdate("INSERT INTO NorvessaEvents (recordTime, url, riskLevel) VALUES (1000, 'http://a/?b=c', 71);");
    }
    auto batch = [&](const std::string& requests) {
        Peer peer("198.18.0.7", Manager());
        peer.Send(Post("cmd", "<MessageRequest>" + requests + "</MessageRequest>"));
        auto r = peer.Read();
        GFRpc::CMessageResponse answer;
        EXPECT_TRUE(r && answer.Parse(r->body)) << (r ? r->body : "");
        return std::move(answer.items);
    };
    auto items = batch(
        "<Request type=\"13\" identifier=\"a\"/>"
        "<Request type=\"14\" identifier=\"b\"/>"
        "<Request type=\"14\" identifier=\"c\"><EventState type=\"firewall\"/></Request>"
        "<Request type=\"14\" identifier=\"d\"><EventState type=\"loginspection\" lastId=\"1\" maxEvents=\"10\"/></Request>"
        "<Request type=\"14\" identifier=\"e\"><EventState type=\"antimalware\"/></Request>"
        "<Request type=\"14\" identifier=\"f\"><EventState type=\"norvessa\"/></Request>"
        "<Request type=\"13\" identifier=\"g\"><EntityState lastId=\"0\" maxEntities=\"10\"/></Request>");
    ASSERT_EQ(items.size(), 7u);
    const std::pair<int, const char*> expect[] = {{400, "Bad Request"},
                                                  {400, "Bad Request"},
                                                  {400, "Type value not recognized"},
                                                  {0, ""},
                                                  {0, ""},
                                                  {0, ""},
                                                  {503, "Service Unavailable"}};
    for (size_t i = 0; i < items.size(); ++i) {
        EXPECT_EQ(items[i]->status, expect[i].first) << items[i]->identifier;
        EXPECT_EQ(items[i]->statusText, expect[i].second) << items[i]->identifier;
    }
    // The log-inspection store handed out what lies after lastId.
    const auto* events = items[3]->Get<GFRpc::CEvents>();
    ASSERT_TRUE(events);
    const auto* list = dynamic_cast<const GFRpc::CSqlLogInspectionEvents*>(events->list.get());
    ASSERT_TRUE(list);
    ASSERT_EQ(list->size(), 1u);
    EXPECT_EQ(list->items[0]->ruleId, 5711);
    EXPECT_EQ(list->items[0]->description, "second");
    // The anti-malware and URL-rating stores answer with their rows.
    const auto* am = items[4]->Get<GFRpc::CEvents>();
    ASSERT_TRUE(am);
    const auto* amList = dynamic_cast<const GFRpc::CSqlAmEvents*>(am->list.get());
    ASSERT_TRUE(amList);
    ASSERT_EQ(amList->size(), 1u);  // no maxEvents: at least one
    EXPECT_EQ(amList->items[0]->malwareName, "EICAR");
    const auto* nvs = items[5]->Get<GFRpc::CEvents>();
    ASSERT_TRUE(nvs);
    const auto* nvsList = dynamic_cast<const GFRpc::CSqlNvsEvents*>(nvs->list.get());
    ASSERT_TRUE(nvsList);
    ASSERT_EQ(nvsList->size(), 1u);
    EXPECT_EQ(nvsList->items[0]->url, "http://a/?b=c");
    EXPECT_EQ(nvsList->items[0]->riskLevel, 71);

    // Without the integrity thread there is no scan status, and entities scanned outside are dropped.
    GFRpc::CImScanStatus scan;
    EXPECT_FALSE(m_App->GetSystemIntegrityStatus(nullptr, scan));
    {
        LogCapture log;
        m_App->OnReceivedExternalEntityData(std::make_unique<GFRpc::CSqlEntitys>(), false);
        EXPECT_TRUE(log.Contains("CAgentApp::OnReceivedExternalEntityData() - IM thread not running."));
    }

    // With the integrity thread running its stores answer too.
    m_App->StartSystemIntegrityThread();
    {
        // The status record carries the scan in progress the integrity thread reports (none once a
        // first baseline is over).
        for (int i = 0; i < 300 && m_App->IsSystemIntegrityScanRunning(); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        ASSERT_TRUE(m_App->GetSystemIntegrityStatus(nullptr, scan));
        EXPECT_EQ(scan.scanInProgress, 0);
        EXPECT_EQ(scan.highestEntityId, 0);
        auto status = batch("<Request type=\"2\" identifier=\"s\"/>");
        ASSERT_EQ(status.size(), 1u);
        ASSERT_TRUE(status[0]->Get<GFRpc::CAgentStatus>());
        EXPECT_EQ(status[0]->Get<GFRpc::CAgentStatus>()->integrityScanStatus, 0);
        // outside entities with no scan of theirs running are refused by the thread, not lost by the app
        LogCapture log;
        m_App->OnReceivedExternalEntityData(std::make_unique<GFRpc::CSqlEntitys>(), false);
        EXPECT_FALSE(log.Contains("IM thread not running"));
    }
    items = batch("<Request type=\"13\" identifier=\"g\"><EntityState lastId=\"0\" maxEntities=\"10\"/></Request>"
                  "<Request type=\"14\" identifier=\"h\"><EventState type=\"integrity\" fromTime=\"1\"/></Request>");
    ASSERT_EQ(items.size(), 2u);
    if (items[0]->status == 0) {
        ASSERT_TRUE(items[0]->Get<GFRpc::CSqlEntitys>()) << items[0]->statusText;
        EXPECT_EQ(items[0]->Get<GFRpc::CSqlEntitys>()->size(), 0u);
    } else {
        // A first baseline may be running: the store says so instead of answering half a list.
        EXPECT_EQ(items[0]->statusText, "Integrity scan in progress");
    }
    EXPECT_EQ(items[1]->status, 0) << items[1]->statusText;
    ASSERT_TRUE(items[1]->Get<GFRpc::CEvents>());
    m_App->StopSystemIntegrityThread();
}

// Host data of the file system and the environment through a batch, against stat and the process's
// own environment; a failing query is left out, and the capabilities name every query served.
TEST_F(SessionTest, HostMetaDataQueries)
{
    NewApp({"--testmode"});
    Activate();
    CCommandHandler::Init();
    std::string file = m_Dir / "hmd.txt";
    std::ofstream(file) << "abc";
    setenv("QV_SESSION_HMD", "v1", 1);
    GFRpc::CMessageRequest batch;
    auto query = [](const std::string& id, const std::string& name, std::vector<std::string> params) {
        auto q = std::make_unique<GFRpc::CHostMetaDataQuery>();
        q->identifier = id;
        q->name = name;
        for (auto& p : params)
            q->AddParameter(p);
        return q;
    };
    auto request = std::make_unique<GFRpc::CRequest>();
    request->type = 8;
    auto queries = std::make_unique<GFRpc::CHostMetaDataQueries>();
    queries->Add(query("1", "GETFILEINFO", {file}));
    queries->Add(query("2", "getFileContents", {file, "2"}));
    queries->Add(query("3", "getDirectoryListing", {m_Dir.Path(), "hmd*"}));
    queries->Add(query("4", "getEnvironment", {"QV_SESSION_HMD"}));
    queries->Add(query("5", "getFileInfo", {m_Dir / "missing"}));
    queries->Add(query("6", "getNothing", {}));
    request->payload = std::move(queries);
    batch.Add(std::move(request));
    auto caps = std::make_unique<GFRpc::CRequest>();
    caps->type = 9;
    batch.Add(std::move(caps));

    Peer peer("198.18.0.7", Manager());
    peer.Send(Post("cmd", batch.ToXML()));
    auto r = peer.Read();
    ASSERT_TRUE(r);
    GFRpc::CMessageResponse answer;
    ASSERT_TRUE(answer.Parse(r->body)) << r->body;
    ASSERT_EQ(answer.size(), 2u);
    const auto* results = answer.items[0]->Get<QvaCore::CHostMetaDataQueryResults>();
    ASSERT_TRUE(results);
    std::vector<std::string> ids;
    for (const auto& result : results->items)
        ids.push_back(result->identifier);
    EXPECT_EQ(ids, (std::vector<std::string>{"1", "2", "3", "4"}));
    ASSERT_EQ(ids.size(), 4u);
    const auto& info = *results->items[0]->Items().items.at(0);
    EXPECT_EQ(info.key, file);
    EXPECT_EQ(*info.FindAttribute("size"), "3");
    EXPECT_EQ(*info.FindAttribute("inode"), Shell("stat -c %i " + Quote(file)).output.substr(0, info.FindAttribute("inode")->size()));
    EXPECT_EQ(*results->items[1]->Items().items.at(0)->FindAttribute("contents"),
              Shell("head -c 2 " + Quote(file) + " | base64 -w0").output);
    ASSERT_EQ(results->items[2]->Items().size(), 1u);
    EXPECT_EQ(results->items[2]->Items().items[0]->key, file);
    EXPECT_EQ(*results->items[3]->Items().items.at(0)->FindAttribute("value"), "v1");
    unsetenv("QV_SESSION_HMD");

    const auto* capabilities = answer.items[1]->Get<GFRpc::CHostMetaDataQueryCapabilities>();
    ASSERT_TRUE(capabilities);
    std::set<std::string> served;
    for (const auto& q : capabilities->queries)
        served.insert(q->value);
    for (const char* name : {"getEnvironment", "getFileInfo", "getFileContents", "getDirectoryListing", "getListenPorts"})
        EXPECT_TRUE(served.count(name)) << name;
}

// New agent credentials take the old file's place by rename: the old file is never rewritten or
// missing; refused credentials leave the old file as it was and no ".tmp" behind.
TEST_F(SessionTest, CredentialsReplacedByRename)
{
    NewApp();
    Activate();
    CCommandHandler::Init();
    std::string c = "cd " + Quote(m_Dir.Path()) + " && ";
    auto make = [&](const std::string& name, const std::string& subject, const std::string& ca) {
        MakeSigned(name, subject, ca);
    };
    ASSERT_EQ(Shell(c + "openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj /CN=foreign -keyout foreign.key -out "
                        "foreign.crt 2>/dev/null")
                  .status,
              0);
    make("good", "/DC=qva:3f2504e0-4f89-11d3-9a0c-0305e82c3301/CN=agent", s_Ca->Path() + "/m");
    make("stranger", "/DC=qva:3f2504e0-4f89-11d3-9a0c-0305e82c3302/CN=agent", m_Dir / "foreign");
    // A certificate of the manager's with the key of another one.
    ASSERT_EQ(Shell(c + "cat good.crt stranger.key > mismatch.pem").status, 0);

    const std::string path = m_App->GetAgentCertFile();
    auto inode = [](const std::string& p) {
        struct stat st {};
        return stat(p.c_str(), &st) == 0 ? st.st_ino : 0;
    };
    struct Case {
        const char* file;
        int status;
        bool replaced;
    };
    // The good one first: while the agent still uses its bootstrap identity, a refused certificate
    // deliberately drops the credentials for new ones.
    const Case cases[] = {{"good.pem", 200, true}, {"stranger.pem", 400, false}, {"mismatch.pem", 400, false}};
    for (const auto& k : cases) {
        std::string before = ReadFile(path);
        ino_t oldInode = inode(path);
        ASSERT_NE(oldInode, 0u);
        std::string fingerprint = m_App->GetSslOurFingerprint();
        // A second name for the old file shows whether it was written in place.
        std::string keep = m_Dir / "kept.pem";
        std::filesystem::remove(keep);
        ASSERT_EQ(link(path.c_str(), keep.c_str()), 0);
        // Watch the path while the request runs: it must never be missing.
        std::atomic<bool> done{false}, missing{false};
        std::thread watch([&] {
            while (!done)
                if (access(path.c_str(), F_OK) != 0)
                    missing = true;
        });
        Peer peer("198.18.0.7", Manager());
        peer.Send(Post("SetAgentCredentials", ReadFile(m_Dir / k.file)));
        auto r = peer.Read();
        done = true;
        watch.join();
        ASSERT_TRUE(r) << k.file;
        EXPECT_EQ(r->status, k.status) << k.file << " " << r->reason;
        EXPECT_FALSE(missing) << k.file;
        EXPECT_FALSE(std::filesystem::exists(path + ".tmp")) << k.file;
        EXPECT_EQ(ReadFile(keep), before) << k.file;  // the old file was never rewritten
        if (k.replaced) {
            EXPECT_NE(inode(path), oldInode);
            EXPECT_NE(m_App->GetSslOurFingerprint(), fingerprint);
            EXPECT_EQ(m_App->GetAgentGuid(), "3f2504e0-4f89-11d3-9a0c-0305e82c3301");
        } else {
            EXPECT_EQ(inode(path), oldInode) << k.file;
            EXPECT_EQ(ReadFile(path), before) << k.file;
            EXPECT_EQ(m_App->GetSslOurFingerprint(), fingerprint) << k.file;
        }
    }
}

// Admission: no address, loopback included, holds more than two of the shared slots; once a manager is
// known the last slot is its own, and remote strangers leave the one before it to local sessions.
// Before, loopback took every slot by its address alone: twelve idle connections of a local user kept
// the manager out.
TEST(Admission, SlotsKeptForTheManagerAndLocalSessions)
{
    using GFAgent::CListenThread;
    using Kind = CListenThread::PeerKind;
    using A = CListenThread::Admission;
    struct Case {
        Kind kind;
        size_t live, fromPeer;
        uint64_t limit;
        bool managerSlot;
        A admission;
        bool slotHeld = false;
        size_t dialled = 0;
    };
    const Case cases[] = {
        // A local user: two sessions at most, never the manager's slot.
        {Kind::Local, 0, 0, 5, true, A::Admitted},     {Kind::Local, 1, 1, 5, true, A::Admitted},
        {Kind::Local, 2, 2, 5, true, A::Refused},      {Kind::Local, 3, 0, 5, true, A::Admitted},
        {Kind::Local, 4, 0, 5, true, A::Refused},      {Kind::Local, 4, 0, 5, false, A::Admitted},
        // A remote stranger also leaves the slot before it to local sessions.
        {Kind::Other, 0, 0, 5, true, A::Admitted},     {Kind::Other, 1, 1, 5, true, A::Admitted},
        {Kind::Other, 2, 2, 5, true, A::Refused},      {Kind::Other, 2, 0, 5, true, A::Admitted},
        {Kind::Other, 3, 0, 5, true, A::Refused},      {Kind::Other, 3, 0, 5, false, A::Admitted},
        {Kind::Other, 4, 0, 5, false, A::Refused},
        // The manager's address: the shared slots as anyone, beyond them the kept ones on probation.
        {Kind::Manager, 0, 0, 5, true, A::Admitted},   {Kind::Manager, 3, 0, 5, true, A::ManagerSlot},
        {Kind::Manager, 4, 4, 5, true, A::ManagerSlot}, {Kind::Manager, 1, 2, 5, true, A::ManagerSlot},
        {Kind::Manager, 5, 0, 5, true, A::Refused},
        // Once the kept slot is held, a peer at the manager's address is one peer among others: its
        // group's share and the shared slots, never a second kept slot, never the local tools' slot.
        // Before, every such connection got a kept slot while any slot was free.
        {Kind::Manager, 3, 0, 5, true, A::Admitted, true}, {Kind::Manager, 4, 0, 5, true, A::Refused, true},
        {Kind::Manager, 3, 2, 5, true, A::Refused, true},  {Kind::Manager, 1, 2, 5, true, A::Refused, true},
        {Kind::Local, 4, 0, 5, true, A::Admitted, true},   {Kind::Other, 3, 0, 5, true, A::Admitted, true},
        {Kind::Other, 4, 0, 5, true, A::Refused, true},    {Kind::Manager, 1, 0, 1, true, A::Refused, true},
        // The manager's own heartbeat stands in its room: strangers in the shared slots and a heartbeat
        // leave root the last slot. Before, root was refused until the heartbeat ended.
        {Kind::Local, 4, 0, 5, true, A::Admitted, false, 1}, {Kind::Other, 3, 0, 5, true, A::Refused, false, 1},
        {Kind::Local, 5, 0, 5, true, A::Refused, false, 1},
        // Small limits.
        {Kind::Local, 0, 0, 1, false, A::Admitted},    {Kind::Other, 0, 0, 1, false, A::Admitted},
        {Kind::Other, 1, 0, 1, false, A::Refused},     {Kind::Local, 0, 0, 1, true, A::Refused},
        {Kind::Manager, 0, 0, 1, true, A::ManagerSlot}, {Kind::Local, 1, 1, 2, false, A::Admitted},
        {Kind::Other, 0, 0, 2, false, A::Admitted},    {Kind::Other, 1, 0, 2, false, A::Refused},
    };
    for (const Case& c : cases)
        EXPECT_EQ(CListenThread::Admit(c.kind, c.live, c.fromPeer, c.limit, c.managerSlot, c.slotHeld, c.dialled),
                  c.admission)
            << static_cast<int>(c.kind) << " " << c.live << " " << c.fromPeer << " " << c.limit << " " << c.managerSlot
            << " " << c.slotHeld << " " << c.dialled;

    EXPECT_EQ(CConnectionThread::NormalAddress("::FFFF:198.18.0.7"), "198.18.0.7");
    EXPECT_EQ(CConnectionThread::NormalAddress("2001:DB8::1"), "2001:db8::1");
    // Every spelling of one address is one address: the one the kernel gives its peer (the judge here
    // is inet_ntop's text of the address the socket API parses).
    for (const char* spelling : {"2001:0DB8:0:0:0:0:0:1", "2001:db8:0::1", "2001:db8::0:1", "2001:DB8::1"})
        EXPECT_EQ(CConnectionThread::NormalAddress(spelling), "2001:db8::1") << spelling;
    for (const char* spelling : {"::ffff:c612:7", "::FFFF:C612:0007", "0:0:0:0:0:ffff:198.18.0.7"})
        EXPECT_EQ(CConnectionThread::NormalAddress(spelling), "198.18.0.7") << spelling;
    // The manager's URL in any spelling of its address keeps the slot for the peer at that address.
    EXPECT_TRUE(CConnectionThread::IsManagerAddress("2001:db8::1", "https://[2001:DB8:0::1]:4119/"));
    EXPECT_TRUE(CConnectionThread::IsManagerAddress("::ffff:198.18.0.7", "https://[::ffff:c612:7]:4119/"));
    // Every loopback address is one peer: a local user picks any of 127.0.0.0/8.
    for (const char* local : {"127.0.0.1", "::ffff:127.0.0.1", "::1", "127.8.9.10"}) {
        EXPECT_EQ(CConnectionThread::AddressGroup(local), "loopback") << local;
        EXPECT_FALSE(CConnectionThread::IsManagerAddress(local, "https://127.0.0.1:4119/")) << local;
    }
    EXPECT_EQ(CConnectionThread::AddressGroup("::ffff:198.18.0.7"), "198.18.0.7");
    // Peer groups: an IPv6 address by its /64 in one spelling, IPv4 by itself, loopback by user.
    const std::pair<const char*, const char*> groups[] = {
        {"2001:db8:1:2::1", "2001:db8:1:2::/64"},
        {"2001:DB8:1:2:ffff:ffff:ffff:ffff", "2001:db8:1:2::/64"},
        {"2001:0db8:0001:0002:0:0:0:7", "2001:db8:1:2::/64"},
        {"2001:db8:1:3::1", "2001:db8:1:3::/64"},
        {"fe80::1%veth0", "fe80::/64"},
        {"198.18.0.7", "198.18.0.7"},
        {"198.18.0.8", "198.18.0.8"},
        {"::ffff:198.18.0.8", "198.18.0.8"},
    };
    for (const auto& [address, group] : groups)
        EXPECT_EQ(CConnectionThread::AddressGroup(address), group) << address;
    EXPECT_EQ(CConnectionThread::AddressGroup("127.0.0.1", 65534), "loopback:65534");
    EXPECT_EQ(CConnectionThread::AddressGroup("::1", 0), "loopback:0");
    EXPECT_TRUE(CConnectionThread::IsLoopbackAddress("0:0:0:0:0:0:0:1"));
    EXPECT_FALSE(CConnectionThread::IsManagerAddress("198.18.200.7", ""));
    EXPECT_TRUE(CConnectionThread::IsManagerAddressKnown("https://198.18.9.9:4119/"));
    EXPECT_TRUE(CConnectionThread::IsManagerAddress("::ffff:198.18.0.7",
                                                    "https://198.18.9.9:4119/,https://198.18.0.7:4119/"));
    EXPECT_FALSE(CConnectionThread::IsManagerAddress("198.18.0.8", "https://198.18.0.7:4119/"));
    const std::string urls = "https://manager.test:4119/";
    CConnectionThread::OnManagerUrls(urls);
    CConnectionThread::NoteManagerAddress("127.0.0.1", urls);
    EXPECT_FALSE(CConnectionThread::IsManagerAddress("127.0.0.1", urls));
    CConnectionThread::NoteManagerAddress("::ffff:198.18.0.66", urls);
    EXPECT_TRUE(CConnectionThread::IsManagerAddress("198.18.0.66", urls));
    // The manager moves: the URL it was dialled at answers from a new address, and the old one (the
    // next tenant's, perhaps) is no manager's any more. Another URL's address stays.
    const std::string two = "https://manager.test:4119/,https://backup.test:4119/";
    CConnectionThread::OnManagerUrls(two);
    CConnectionThread::NoteManagerAddress("198.18.0.70", two, "https://manager.test:4119/");
    CConnectionThread::NoteManagerAddress("198.18.0.71", two, "https://backup.test:4119/");
    CConnectionThread::NoteManagerAddress("198.18.0.72", two, "https://manager.test:4119/");
    EXPECT_FALSE(CConnectionThread::IsManagerAddress("198.18.0.70", two));
    EXPECT_TRUE(CConnectionThread::IsManagerAddress("198.18.0.71", two));
    EXPECT_TRUE(CConnectionThread::IsManagerAddress("198.18.0.72", two));
    // Saved with the URLs they answered, and read back so: the next move still replaces the address.
    const std::string saved = CConnectionThread::SavedManagerAddresses();
    EXPECT_EQ(saved, "198.18.0.71 https://backup.test:4119/,198.18.0.72 https://manager.test:4119/");
    CConnectionThread::LoadManagerAddresses(saved, two);
    CConnectionThread::NoteManagerAddress("198.18.0.73", two, "https://backup.test:4119/");
    EXPECT_FALSE(CConnectionThread::IsManagerAddress("198.18.0.71", two));
    EXPECT_TRUE(CConnectionThread::IsManagerAddress("198.18.0.72", two));
    CConnectionThread::OnManagerUrls(urls);
    CConnectionThread::NoteManagerAddress("::ffff:198.18.0.66", urls);
    // Learned under other URLs (a heartbeat that began before a change): not kept.
    CConnectionThread::NoteManagerAddress("198.18.0.67", "https://old.test:4119/");
    EXPECT_FALSE(CConnectionThread::IsManagerAddress("198.18.0.67", urls));
    // A new manager URL forgets what was learned under the old one; so does a new certificate.
    CConnectionThread::OnManagerUrls("https://other.test:4119/");
    EXPECT_FALSE(CConnectionThread::IsManagerAddress("198.18.0.66", ""));
    CConnectionThread::NoteManagerAddress("198.18.0.68", "https://other.test:4119/");
    EXPECT_TRUE(CConnectionThread::IsManagerAddress("198.18.0.68", ""));
    CConnectionThread::ForgetManagerAddresses();
    EXPECT_FALSE(CConnectionThread::IsManagerAddress("198.18.0.68", ""));
    CConnectionThread::OnManagerUrls("");
}

// A loopback peer is known by the user that owns its socket, as the kernel's socket table says: the
// test's own user, and a child that became `nobody` before it connected, over 127.0.0.1, ::1 and an
// IPv4 client on a dual-stack socket. Before, every loopback peer was one group, so nobody holding two
// connections kept root's qva_control out.
TEST(Admission, LoopbackPeersKnownByTheirUser)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root to connect as another user";
    struct Case {
        int family;  // of the listening socket
        const char* listen;
        int clientFamily;
        const char* connect;
    };
    const Case cases[] = {
        {AF_INET, "127.0.0.1", AF_INET, "127.0.0.1"},
        {AF_INET6, "::1", AF_INET6, "::1"},
        {AF_INET6, "::", AF_INET, "127.0.0.1"},  // dual-stack: the peer is ::ffff:127.0.0.1
    };
    auto address = [](int family, const char* text, uint16_t port, sockaddr_storage& out) {
        out = {};
        if (family == AF_INET) {
            auto* a = reinterpret_cast<sockaddr_in*>(&out);
            a->sin_family = AF_INET;
            a->sin_port = htons(port);
            inet_pton(AF_INET, text, &a->sin_addr);
            return static_cast<socklen_t>(sizeof(sockaddr_in));
        }
        auto* a = reinterpret_cast<sockaddr_in6*>(&out);
        a->sin6_family = AF_INET6;
        a->sin6_port = htons(port);
        inet_pton(AF_INET6, text, &a->sin6_addr);
        return static_cast<socklen_t>(sizeof(sockaddr_in6));
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.listen) + " <- " + c.connect);
        int server = socket(c.family, SOCK_STREAM | SOCK_CLOEXEC, 0);
        ASSERT_GE(server, 0);
        int off = 0;
        if (c.family == AF_INET6)
            setsockopt(server, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off);
        sockaddr_storage at;
        socklen_t length = address(c.family, c.listen, 0, at);
        ASSERT_EQ(bind(server, reinterpret_cast<sockaddr*>(&at), length), 0);
        ASSERT_EQ(listen(server, 4), 0);
        length = sizeof at;
        getsockname(server, reinterpret_cast<sockaddr*>(&at), &length);
        uint16_t port = ntohs(c.family == AF_INET ? reinterpret_cast<sockaddr_in*>(&at)->sin_port
                                                  : reinterpret_cast<sockaddr_in6*>(&at)->sin6_port);
        for (uid_t uid : {geteuid(), static_cast<uid_t>(65534)}) {
            pid_t child = fork();
            ASSERT_GE(child, 0);
            if (child == 0) {
                if (uid != geteuid() && (setgid(65534) != 0 || setuid(uid) != 0))
                    _exit(2);
                int s = socket(c.clientFamily, SOCK_STREAM, 0);
                sockaddr_storage to;
                socklen_t toLength = address(c.clientFamily, c.connect, port, to);
                if (connect(s, reinterpret_cast<sockaddr*>(&to), toLength) != 0)
                    _exit(3);
                char byte;
                (void)!read(s, &byte, 1);  // held until the test closes its end
                _exit(0);
            }
            int fd = accept4(server, nullptr, nullptr, SOCK_CLOEXEC);
            ASSERT_GE(fd, 0);
            EXPECT_EQ(GFAgent::CListenThread::LoopbackPeerUid(fd), static_cast<long>(uid));
            close(fd);
            int status = 0;
            waitpid(child, &status, 0);
            EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
        }
        close(server);
    }
}

// A damaged setting of learned manager addresses gives no slot to whatever it says.
TEST(Admission, ManagerAddressesReadBackOnlyAsAddresses)
{
    CConnectionThread::LoadManagerAddresses("198.18.0.5,not an address,127.0.0.1,::1,2001:DB8::7,,manager.test");
    EXPECT_EQ(CConnectionThread::SavedManagerAddresses(), "198.18.0.5,2001:db8::7");
    EXPECT_TRUE(CConnectionThread::IsManagerAddress("::ffff:198.18.0.5", ""));
    EXPECT_FALSE(CConnectionThread::IsManagerAddress("127.0.0.1", ""));
    CConnectionThread::LoadManagerAddresses("");
    EXPECT_EQ(CConnectionThread::SavedManagerAddresses(), "");
    EXPECT_FALSE(CConnectionThread::IsManagerAddress("198.18.0.5", ""));
}

// Where the manager's proven sessions came from (its NAT's address, say) counts as the manager's
// address (the slot, the blacklist) until the manager's certificate changes or the manager is found
// to have moved away from it.
TEST(Admission, ManagerOriginsEndWithTrustAndWithAMove)
{
    const std::string urls = "https://manager.test:4119/";
    CConnectionThread::OnManagerUrls(urls);
    EXPECT_FALSE(CConnectionThread::IsManagerAddressKnown(""));
    CConnectionThread::NoteManagerCameFrom("::ffff:198.18.0.80");
    CConnectionThread::NoteManagerCameFrom("127.0.0.1");
    CConnectionThread::NoteManagerCameFrom("::1");
    EXPECT_TRUE(CConnectionThread::IsManagerAddressKnown(""));
    EXPECT_TRUE(CConnectionThread::IsManagerAddress("198.18.0.80", urls));
    EXPECT_TRUE(CConnectionThread::IsManagerAddress("::FFFF:198.18.0.80", urls));
    EXPECT_FALSE(CConnectionThread::IsManagerAddress("127.0.0.1", urls));
    EXPECT_FALSE(CConnectionThread::IsManagerAddress("::1", urls));
    // Not saved with the addresses the heartbeats learned.
    EXPECT_EQ(CConnectionThread::SavedManagerAddresses(), "");
    // The manager's own host answered its URL at .81 and sent commands from there; then the URL answers
    // from .82: .81 may be anybody's now. The NAT's address stays.
    CConnectionThread::NoteManagerAddress("198.18.0.81", urls, urls);
    CConnectionThread::NoteManagerCameFrom("198.18.0.81");
    CConnectionThread::NoteManagerAddress("198.18.0.82", urls, urls);
    EXPECT_FALSE(CConnectionThread::IsManagerAddress("198.18.0.81", urls));
    EXPECT_TRUE(CConnectionThread::IsManagerAddress("198.18.0.80", urls));
    // The newest few are kept.
    for (int i = 0; i < 20; ++i)
        CConnectionThread::NoteManagerCameFrom("198.18.1." + std::to_string(i));
    EXPECT_FALSE(CConnectionThread::IsManagerAddress("198.18.0.80", urls));
    EXPECT_TRUE(CConnectionThread::IsManagerAddress("198.18.1.19", urls));
    CConnectionThread::ForgetManagerAddresses();
    EXPECT_FALSE(CConnectionThread::IsManagerAddress("198.18.1.19", urls));
    EXPECT_FALSE(CConnectionThread::IsManagerAddressKnown(""));
    CConnectionThread::OnManagerUrls("");
}

// A flood of untrusted sessions from one address stores one 4003 event a minute, not one each: the
// event log keeps its real events.
TEST(Admission, UntrustedSessionsLoggedOncePerAddressAndMinute)
{
    LogCapture log;
    CConnectionThread::ResetEventThrottle();
    for (int i = 0; i < 50; ++i)
        CConnectionThread::NoteUntrustedSession("198.18.0.91", "", "", "", "");
    CConnectionThread::NoteUntrustedSession("198.18.0.92", "", "CN=x", "ab:cd", "TLS_AES_256_GCM_SHA384");
    size_t events = 0;
    for (const auto& line : log.Lines())
        events += line.find("4003|") != std::string::npos;
    EXPECT_EQ(events, 2u);
    EXPECT_TRUE(log.Contains("4003|198.18.0.91||||1"));
    EXPECT_TRUE(log.Contains("4003|198.18.0.92|CN=x|ab:cd|TLS_AES_256_GCM_SHA384|1"));
}

// The lines of `log` that hold `text`.
static size_t LinesWith(const LogCapture& log, const std::string& text)
{
    size_t n = 0;
    for (const auto& line : log.Lines())
        n += line.find(text) != std::string::npos;
    return n;
}

// No range of addresses turns the event log over: one /64 is one peer, and all refusal events together
// are capped each minute, the dropped ones counted in one event 4006. Before, 995 addresses of one
// /64 wrote 500 events 4003 in 30 s, and the log keeps only its newest 10,000 rows.
TEST(Admission, RefusalEventsCappedByPrefixAndOverall)
{
    CConnectionThread::ResetEventThrottle();
    LogCapture log;
    auto count = [&](const std::string& text) { return LinesWith(log, text); };
    const time_t t0 = 1'700'000'000;
    uint64_t since = 0;
    size_t due = 0;
    // 1,000 addresses of one /64, with each refusal code.
    for (int code : {4000, 4001, 4003, 4005}) {
        for (int i = 1; i <= 1000; ++i) {
            char address[64];
            std::snprintf(address, sizeof address, "2001:db8:7:7:%x:%x::1", i * 7919 % 65536, i);
            due += CConnectionThread::ThrottleEvent(code, CConnectionThread::AddressGroup(address), since, t0 + i / 50);
        }
    }
    EXPECT_EQ(due, 4u);
    // 1,000 /64s and 1,000 IPv4 addresses within the same minute: the overall cap holds.
    for (int i = 0; i < 2000; ++i) {
        char address[64];
        if (i < 1000)
            std::snprintf(address, sizeof address, "2001:db8:%x:%x::1", i / 256 + 1, i % 256);
        else
            std::snprintf(address, sizeof address, "198.18.%d.%d", i / 250, i % 250 + 1);
        due += CConnectionThread::ThrottleEvent(4003, CConnectionThread::AddressGroup(address), since, t0 + 55);
    }
    // 4005 has a budget of its own: the first loop's 4005 left the strangers' budget whole.
    EXPECT_EQ(due, CConnectionThread::kRefusalEventsPerMinute + 1);
    EXPECT_EQ(count("4006|"), 0u);
    // The next minute: one event says how many were dropped, by code, and from how many groups.
    CConnectionThread::FlushDroppedEvents(t0 + 61);
    EXPECT_EQ(count("4006|"), 1u);
    EXPECT_TRUE(log.Contains("4006|1993|60|4003:1993:1993"));
    CConnectionThread::FlushDroppedEvents(t0 + 130);
    EXPECT_EQ(count("4006|"), 1u);
    // A dropped group is due again, with every occasion counted.
    EXPECT_TRUE(CConnectionThread::ThrottleEvent(4003, "2001:db8:3:e7::/64", since, t0 + 131));
    EXPECT_EQ(since, 2u);
    CConnectionThread::ResetEventThrottle();
}

// The events of an attack on the agent itself cannot be spent by strangers: 14 addresses that never
// start TLS fill the refusal events of a minute, and root's wrong harden passwords still give their
// 4004. A 4004 or 4005 that its own budget drops is written as soon as a later minute has room, and
// the 4006 names what each budget dropped. Before, 4003, 4004 and 4005 shared one cap of 10 a minute,
// and a burst's 4004 was raised once, at its first wrong password, and never again.
TEST(Admission, AttacksOnTheAgentHaveTheirOwnBudget)
{
    using E = CConnectionThread::SPendingEvent;
    CConnectionThread::ResetEventThrottle();
    LogCapture log;
    auto count = [&](const std::string& text) { return LinesWith(log, text); };
    for (int i = 10; i < 24; ++i)
        CConnectionThread::NoteUntrustedSession("198.18.82." + std::to_string(i), "", "", "", "");
    EXPECT_EQ(count("4003|"), CConnectionThread::kRefusalEventsPerMinute);
    CConnectionThread::RaiseRefusal(4004, "loopback:0", [](uint64_t) { return E{"4004|127.0.0.1|root", true}; });
    EXPECT_EQ(count("4004|127.0.0.1|root"), 1u);

    // Many groups spend the attack budget (4005 of other peers); the one past it is owed, not lost.
    for (int i = 0; i < 12; ++i)
        CConnectionThread::RaiseRefusal(4005, "peer" + std::to_string(i), [i](uint64_t n) {
            return E{"4005|peer" + std::to_string(i) + "|cmd||" + std::to_string(n), true};
        });
    EXPECT_EQ(count("4005|"), CConnectionThread::kRefusalEventsPerMinute - 1);
    EXPECT_TRUE(CConnectionThread::RefusalsOwed());
    CConnectionThread::FlushDroppedEvents(CConnectionThread::ThrottleClock() + 61);
    EXPECT_EQ(count("4005|"), 12u);
    EXPECT_EQ(count("4005|peer10|cmd||1"), 1u);
    EXPECT_EQ(count("4005|peer11|cmd||1"), 1u);
    // Each budget's 4006 names its codes: events and groups dropped.
    EXPECT_EQ(count("4006|4|60|4003:4:4"), 1u);
    EXPECT_EQ(count("4006|3|60|4005:3:3"), 1u);
    // Written once: nothing is owed any more, and the next minutes write nothing more.
    CConnectionThread::FlushDroppedEvents(CConnectionThread::ThrottleClock() + 200);
    EXPECT_EQ(count("4005|"), 12u);
    EXPECT_EQ(count("4006|"), 2u);
    EXPECT_FALSE(CConnectionThread::RefusalsOwed());
    CConnectionThread::ResetEventThrottle();
}

// The wall clock set back (by root, or by a time server) ends no throttle's minute or hour early: the
// host's own clock is stepped back an hour under libfaketime (the monotonic clocks untouched, as with
// a real step) in a second run of this test binary, and a refusal event just written, a spent minute's
// budget and a spent hour of heartbeat failures stay spent. Before, the throttles read the wall
// clock, and a time before a window's start began a new one at once.
TEST(Admission, ClockSetBackEndsNoWindowEarly)
{
    const char* preload = "/usr/lib/x86_64-linux-gnu/faketime/libfaketimeMT.so.1";
    if (const char* step = getenv("QV_CLOCK_STEP_FILE")) {
        auto stepBack = [&] {
            const time_t before = time(nullptr);
            std::ofstream(step, std::ios::trunc) << "-1h\n";
            ASSERT_LT(time(nullptr), before - 3000) << "the wall clock did not step back";
        };
        CConnectionThread::ResetEventThrottle();
        LogCapture log;
        uint64_t count = 0;
        EXPECT_TRUE(CConnectionThread::ThrottleEvent(4003, "198.18.0.1", count));
        EXPECT_FALSE(CConnectionThread::ThrottleEvent(4003, "198.18.0.1", count));
        for (unsigned i = 1; i < CConnectionThread::kRefusalEventsPerMinute; ++i)
            EXPECT_TRUE(CConnectionThread::ThrottleEvent(4003, "198.18.1." + std::to_string(i), count));
        EXPECT_FALSE(CConnectionThread::ThrottleEvent(4003, "198.18.2.1", count));
        unsigned failures = 0;
        while (CConnectionThread::HeartbeatFailureDue())
            ASSERT_LE(++failures, CConnectionThread::kHeartbeatFailuresPerWindow);
        ASSERT_NO_FATAL_FAILURE(stepBack());
        EXPECT_FALSE(CConnectionThread::ThrottleEvent(4003, "198.18.0.1", count)) << "the group's minute ended";
        EXPECT_FALSE(CConnectionThread::ThrottleEvent(4003, "198.18.2.2", count)) << "the budget's minute ended";
        EXPECT_FALSE(CConnectionThread::HeartbeatFailureDue()) << "the hour of heartbeat failures ended";
        CConnectionThread::FlushDroppedEvents();
        EXPECT_EQ(LinesWith(log, "4006|"), 0u);
        CConnectionThread::ResetEventThrottle();
        return;
    }
    if (access(preload, R_OK) != 0)
        GTEST_SKIP() << "no libfaketime";
    TempDir dir;
    const std::string step = dir / "clock";
    std::ofstream(step) << "+0\n";
    std::error_code error;
    const std::string self = std::filesystem::read_symlink("/proc/self/exe", error).string();
    ASSERT_FALSE(error);
    const char* asan = getenv("ASAN_OPTIONS");
    auto run = Shell("LD_PRELOAD=" + std::string(preload) + " FAKETIME_TIMESTAMP_FILE=" + Quote(step) +
                     " FAKETIME_NO_CACHE=1 FAKETIME_DONT_FAKE_MONOTONIC=1 QV_CLOCK_STEP_FILE=" + Quote(step) +
                     " ASAN_OPTIONS=" + Quote(std::string(asan ? asan : "") + ":verify_asan_link_order=0") + " " +
                     Quote(self) + " --gtest_filter=Admission.ClockSetBackEndsNoWindowEarly");
    EXPECT_EQ(run.status, 0) << run.output;
    EXPECT_NE(run.output.find("[  PASSED  ] 1 test"), std::string::npos) << run.output;
}

// A day of heartbeats that reach no manager (down, or a proxy that answers for it) every 10 s: the
// first failures of each hour are events 4012 of their own, the rest are counted into the hour's 4006,
// so the day writes a few hundred events and not 8,640 (the event log keeps the newest 10,000, and
// the manager needs the agent's start, its policies applied and the refusals among them). A manager
// reached ends the hour: the next outage is told from its first failure.
TEST(Admission, HeartbeatFailuresHaveABudgetWithASummary)
{
    CConnectionThread::ResetEventThrottle();
    auto fail = [](time_t at) {
        if (CConnectionThread::HeartbeatFailureDue(at))
            QvaCore::LogError("4012|");
    };
    const time_t start = 1700000000;
    constexpr int kBeats = 24 * 360;
    {
        LogCapture log;
        for (int i = 0; i < kBeats; ++i)
            fail(start + 10 * i);
        CConnectionThread::FlushDroppedEvents(start + 10 * kBeats + 3600);
        uint64_t written = 0, summarised = 0, summaries = 0;
        for (const auto& line : log.Lines()) {
            written += line.find("4012|") != std::string::npos;
            auto at = line.find("4006|");
            if (at == std::string::npos)
                continue;
            unsigned long long dropped = 0, events = 0, groups = 0;
            int seconds = 0;
            ASSERT_EQ(std::sscanf(line.c_str() + at, "4006|%llu|%d|4012:%llu:%llu", &dropped, &seconds, &events,
                                  &groups),
                      4)
                << line;
            EXPECT_EQ(seconds, CConnectionThread::kHeartbeatFailureSeconds);
            EXPECT_EQ(dropped, events);
            EXPECT_EQ(groups, 1u);
            summarised += events;
            ++summaries;
        }
        EXPECT_EQ(written + summarised, static_cast<uint64_t>(kBeats));
        EXPECT_LE(written, 25u * CConnectionThread::kHeartbeatFailuresPerWindow);
        EXPECT_LE(summaries, 25u);
    }

    // An outage after the manager was reached: its first failures are written at once, and what the
    // window dropped before is told as the manager is reached.
    CConnectionThread::ResetEventThrottle();
    LogCapture log;
    auto count = [&](const std::string& text) { return LinesWith(log, text); };
    const time_t later = start + 10 * kBeats + 7200;
    for (int i = 0; i < 15; ++i)
        fail(later + 10 * i);
    EXPECT_EQ(count("4012|"), CConnectionThread::kHeartbeatFailuresPerWindow);
    CConnectionThread::OnManagerReached(later + 200);
    EXPECT_EQ(count("4006|5|3600|4012:5:1"), 1u);
    fail(later + 210);
    EXPECT_EQ(count("4012|"), CConnectionThread::kHeartbeatFailuresPerWindow + 1);
    // Reached again with nothing dropped: no summary.
    CConnectionThread::OnManagerReached(later + 220);
    EXPECT_EQ(count("4006|"), 1u);
    CConnectionThread::ResetEventThrottle();
}

// Once the agent is activated, whom it trusts changes only at its manager's word. Before, a peer with
// the agent's own certificate from an address other than loopback replaced the manager's certificate,
// and the session was then trusted as the one that activated the agent (GetConfiguration, "cmd").
TEST_F(SessionTest, TrustChangesOnlyByTheManagerOnceActivated)
{
    NewApp();
    Activate();
    CCommandHandler::Init();
    RegisterRuleCommands();
    const std::string ca = ReadFile(m_App->GetManagerCaCertFile());
    const std::string foreign = ReadFile(s_Ca->Path() + "/o.crt");
    const std::string credentials = ReadFile(m_App->GetAgentCertFile());
    enum Identity { kOwn, kNone, kManager };
    struct Row {
        Identity identity;
        const char* address;
        int status;  // of SetQVMCert and SetAgentCredentials
    };
    const Row rows[] = {
        {kOwn, "198.18.0.5", 403},
        {kOwn, "10.0.0.5", 403},
        {kNone, "198.18.0.9", 403},
        {kOwn, "127.0.0.1", 403},  // local: the command table keeps these commands from it
    };
    LogCapture log;
    for (const Row& row : rows) {
        SCOPED_TRACE(row.address);
        Peer peer(row.address, row.identity == kOwn ? Own() : nullptr);
        for (const char* command : {"SetQVMCert", "SetAgentCredentials"}) {
            peer.Send(Post(command, foreign));
            auto r = peer.Read();
            ASSERT_TRUE(r) << command;
            EXPECT_EQ(r->status, row.status) << command << " " << r->reason;
        }
        // Nothing changed, and the session is no more trusted than before.
        EXPECT_EQ(ReadFile(m_App->GetManagerCaCertFile()), ca);
        EXPECT_EQ(ReadFile(m_App->GetAgentCertFile()), credentials);
        EXPECT_TRUE(m_App->IsActivated());
        peer.Send(Post("peer5", ""));
        auto r = peer.Read();
        ASSERT_TRUE(r);
        EXPECT_EQ(r->status, row.identity == kOwn && std::string(row.address) == "127.0.0.1" ? 200 : 403);
    }
    // One event for each peer and minute, not one for each attempt.
    size_t events = 0;
    for (const auto& line : log.Lines())
        events += line.find("4005|") != std::string::npos;
    EXPECT_EQ(events, 3u);
    EXPECT_TRUE(log.Contains("4005|198.18.0.5|SetQVMCert|"));

    // The manager may: its own certificate again is taken.
    Peer manager("198.18.0.10", Manager());
    manager.Send(Post("SetQVMCert", ReadFile(s_Ca->Path() + "/m.crt")));
    auto r = manager.Read();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200) << r->reason;
}

// A hardened agent takes the local commands that change settings or routes only with the password:
// AssignQvmProxy once sent the proxy account to the proxy a local user named.
TEST_F(SessionTest, HardenedLocalCommandsNeedThePassword)
{
    NewApp();
    CCommandHandler::Init();
    agenttest::InstalledConfig installed(*m_App, agenttest::HardenedConfig("h4rden-PW"));
    const std::string auth = "Authorization: Basic " + QvaCore::toBase64String("qva_control:h4rden-PW") + "\r\n";
    struct Case {
        const char* target;
        bool withPassword;
        int status;
    };
    const Case cases[] = {
        {"AssignQvmProxy?qvm_proxy=qvm_proxy%3A%2F%2F198.18.0.77%3A3128%2F", false, 403},
        {"AssignQvmProxy?qvm_proxy_account=evil%3Apw", false, 403},
        {"ActivateAgent?host=198.18.0.77", false, 403},
        {"AssignQvmProxy?qvm_proxy=qvm_proxy%3A%2F%2F198.18.0.78%3A3128%2F", true, 200},
    };
    for (const Case& c : cases) {
        Peer peer("127.0.0.1", Own());
        peer.Send(Get(c.target, c.withPassword ? auth : ""));
        auto r = peer.Read();
        ASSERT_TRUE(r) << c.target;
        EXPECT_EQ(r->status, c.status) << c.target << " " << r->reason;
    }
    std::string ini = ReadFile(m_App->GetSettingsFile());
    EXPECT_EQ(ini.find("198.18.0.77"), std::string::npos) << ini;
    EXPECT_NE(ini.find("198.18.0.78"), std::string::npos) << ini;
    EXPECT_EQ(m_App->GetProxyAccount(), "");
}

// The delays of wrong passwords on a clock of the test's own: a few go at once, then each waits twice
// as long as the one before up to the bound; concurrent sessions of a peer wait one after another;
// the right password ends the delays; a burst is one event however long it lasts, and a quiet spell
// starts afresh.
TEST(PasswordThrottle, DelaysAndBursts)
{
    using T = GFAgent::CPasswordThrottle;
    using std::chrono::milliseconds;
    const milliseconds delays[] = {milliseconds(0),   milliseconds(0),   milliseconds(0),    milliseconds(0),
                                   milliseconds(250), milliseconds(500), milliseconds(1000), milliseconds(2000),
                                   milliseconds(2000)};
    for (unsigned n = 0; n < std::size(delays); ++n)
        EXPECT_EQ(T::Delay(n), delays[n]) << n;
    EXPECT_EQ(T::Delay(1000000), T::kMaxDelay);

    T throttle;
    T::Clock::time_point now{};
    now += std::chrono::hours(1);
    // One peer guessing as fast as it is let: the time 300 guesses take, and the events they leave.
    auto start = now;
    int bursts = 0;
    for (int i = 0; i < 300; ++i) {
        now = throttle.Reserve("loopback", now);
        bursts += throttle.Record("loopback", false, now);
    }
    EXPECT_EQ(bursts, 1);
    EXPECT_GT(now - start, std::chrono::seconds(500));
    // Another peer is not held up by it.
    EXPECT_EQ(throttle.Reserve("198.18.0.5", now), now);
    throttle.Record("198.18.0.5", true, now);
    // Two sessions of the guessing peer: the second waits for the first's turn and its delay.
    auto first = throttle.Reserve("loopback", now);
    auto second = throttle.Reserve("loopback", now);
    EXPECT_EQ(first, now + T::kMaxDelay);
    EXPECT_EQ(second, first + T::kMaxDelay);
    EXPECT_FALSE(throttle.Record("loopback", true, first));
    EXPECT_FALSE(throttle.Record("loopback", false, second));
    // After the right password the delays start over, within the same burst (no new event).
    now = second;
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(throttle.Reserve("loopback", now), now) << i;
        EXPECT_FALSE(throttle.Record("loopback", false, now));
    }
    EXPECT_GT(throttle.Reserve("loopback", now), now);
    throttle.Record("loopback", false, now);
    // A quiet spell: the next wrong password is a new burst, checked at once.
    now += T::kQuiet;
    EXPECT_EQ(throttle.Reserve("loopback", now), now);
    EXPECT_TRUE(throttle.Record("loopback", false, now));
}

// Sessions refused for their Content-Length leave one event a minute for each peer, not one each:
// 300 such sessions once wrote 300 events.
TEST_F(SessionTest, RefusedSessionsThrottledPerPeer)
{
    NewApp();
    RegisterRuleCommands();
    const size_t limit = static_cast<size_t>(m_App->GetCommSize());
    LogCapture log;
    for (int i = 0; i < 12; ++i) {
        // Loopback addresses are one peer, whichever a local user picks.
        Peer peer("127.0.0." + std::to_string(1 + i % 3), Own());
        peer.Send(i % 6 ? "POST /peer0 HTTP/1.1\r\nHost: agent\r\n\r\n" : Post("peer0", std::string(limit + 1, 'a')));
        EXPECT_TRUE(peer.Closed());
    }
    Peer other("198.18.0.31", nullptr);
    other.Send("POST /peer0 HTTP/1.1\r\nHost: agent\r\n\r\n");
    EXPECT_TRUE(other.Closed());
    std::map<std::string, int> events;
    for (const auto& line : log.Lines())
        for (const char* code : {"4000|", "4001|"})
            if (line.find(code) != std::string::npos)
                ++events[code];
    EXPECT_EQ(events["4000|"], 1);
    EXPECT_EQ(events["4001|"], 2);
    EXPECT_TRUE(log.Contains("4000|127.0.0.1|1"));
    EXPECT_TRUE(log.Contains("4001|127.0.0.2|1"));
    EXPECT_TRUE(log.Contains("4001|198.18.0.31|1"));
}

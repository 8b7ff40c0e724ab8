// The command interface over TLS on a real listening socket: activation through SetQVMCert and
// SetAgentCredentials, each peer identity against each rule with curl (loopback and another network
// namespace), openssl s_client for the body rules, and qva_control for its commands.

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/pem.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "agent/comm/CommandHandler.h"
#include "agent/comm/ConnectionThread.h"
#include "agent/comm/ListenThread.h"
#include "agent/comm/tests/ConfiguredAgent.h"
#include "agent/config/ConfigUpdateThread.h"
#include "agent/app/AgentApp.h"
#include "agent/core/SqliteDatabase.h"
#include "agent/core/tests/TestSupport.h"
#include "qvacore/Settings.h"

using agenttest::LogCapture;
using agenttest::FreePort;
using agenttest::Quote;
using agenttest::Shell;
using agenttest::TempDir;
using GFAgent::CConnectionThread;

namespace {

bool ManagerOnly(CConnectionThread*, const std::string&, std::istream&, int&, std::string&, std::ostream& out,
                 std::unique_ptr<std::istream>&)
{
    out << "manager only";
    return true;
}

// Status code and reason of the last response in a curl -D dump; "none" when no response came.
std::string StatusLine(const std::string& dump)
{
    std::string last = "none";
    for (size_t at = dump.find("HTTP/1.1 "); at != std::string::npos; at = dump.find("HTTP/1.1 ", at + 1)) {
        size_t end = dump.find_first_of("\r\n", at);
        last = dump.substr(at + 9, end == std::string::npos ? std::string::npos : end - at - 9);
    }
    return last;
}

class TlsSessionTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The veth pair of the namespace test gets its addresses away from the host's interfaces.
        if (geteuid() == 0) {
            ASSERT_TRUE(agenttest::PrivateNetwork());
        }
        m_Port = FreePort();
        // The stand-in manager's material: its certificate (a CA that signs agents), an agent
        // certificate with the "/DC=...:<GUID>" subject, a certificate it signed that is neither,
        // and a foreign CA with a certificate of its own.
        std::string c = "cd " + Quote(m_Ca.Path()) + " && ";
        auto req = [&](const std::string& name, const std::string& subject, const std::string& signer) {
            std::string cmd = c + "openssl req -newkey rsa:2048 -nodes -subj " + Quote(subject) + " -keyout " + name +
                              ".key -out " + name + ".csr 2>/dev/null && openssl x509 -req -in " + name + ".csr -CA " +
                              signer + ".crt -CAkey " + signer + ".key -CAcreateserial -days 2 -out " + name +
                              ".crt 2>/dev/null";
            ASSERT_EQ(Shell(cmd).status, 0) << name;
        };
        auto ca = [&](const std::string& name, const std::string& subject) {
            ASSERT_EQ(Shell(c + "openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj " + Quote(subject) +
                            " -keyout " + name + ".key -out " + name + ".crt 2>/dev/null")
                          .status,
                      0);
        };
        ca("manager", "/CN=manager");
        ca("foreign", "/CN=foreign");
        req("agent", "/DC=qva:3f2504e0-4f89-11d3-9a0c-0305e82c3301/CN=agent", "manager");
        req("other", "/CN=other", "manager");
        req("stranger", "/CN=stranger", "foreign");
        m_App = std::make_unique<CAgentApp>();
        ASSERT_EQ(agenttest::InitApp(*m_App, {m_Dir / "qv_agent", "-w", m_Dir.Path(), "--testmode", "--port",
                                   std::to_string(m_Port)}),
                  "");
        // The encrypted databases, made later by the threads the sessions reach, under the raw test key:
        // SQLCipher derives the sealed passphrase's key again at every connection.
        GFAgent::CSqliteDatabase::SetDatabaseKey(std::string(agenttest::kRawDatabaseKey));
        GFAgent::CCommandHandler::Init();
        CConnectionThread::AddProtocolCommand("ManagerOnly", ManagerOnly, CConnectionThread::ContentText,
                                              CConnectionThread::HttpGet, CConnectionThread::PeerManager,
                                              CConnectionThread::ActivationAny, false, true, 0, false);
        m_Listener = std::make_shared<GFAgent::CListenThread>();
        m_Listener->start(50, true);
        while (!m_Listener->IsListening())
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    void TearDown() override
    {
        if (m_Listener) {
            m_Listener->requestExit();
            m_Listener->interrupt();
            m_Listener->join();
            m_Listener.reset();
        }
        CConnectionThread::RemoveAllProtocolCommands();
        m_App.reset();
        GFAgent::CSqliteDatabase::SetDatabaseKey(std::nullopt);
        QvaCore::CSettings::Set(nullptr);
        Shell("ip netns del " + m_Netns + " 2>/dev/null; ip link del " + m_Veth + " 2>/dev/null");
    }

    std::string Ca(const std::string& file) const { return m_Ca / file; }
    std::string Url(const std::string& host = "127.0.0.1") const
    {
        return "https://" + host + ":" + std::to_string(m_Port) + "/";
    }
    // curl with an identity ("" none, else the name of a cert/key pair); the status line it got.
    std::string Curl(const std::string& identity, const std::string& target, const std::string& method = "GET",
                     const std::string& body = "", const std::string& prefix = "", const std::string& host = "127.0.0.1",
                     std::string* headers = nullptr) const
    {
        std::string cmd = prefix + "curl -sk --max-time 20 -D - -o /dev/null -X " + method;
        if (!identity.empty())
            cmd += " --cert " + Quote(Ca(identity + ".crt")) + " --key " + Quote(Ca(identity + ".key"));
        if (method == "POST")
            cmd += " --data-binary @" + Quote(body);
        cmd += " " + Quote(Url(host) + target);
        std::string dump = Shell(cmd).output;
        if (headers)
            *headers = dump;
        return StatusLine(dump);
    }
    std::string Write(const std::string& name, const std::string& text) const
    {
        std::string path = m_Dir / name;
        std::ofstream(path) << text;
        return path;
    }
    static std::string ReadFile(const std::string& path)
    {
        std::ifstream in(path);
        std::stringstream text;
        text << in.rdbuf();
        return text.str();
    }
    // Activation as the manager does it: its certificate, then the agent's new credentials. Once the
    // manager's certificate is in, the agent requires a certificate: the manager presents its own.
    void Activate()
    {
        std::string bundle = Write("agent.pem", ReadFile(Ca("agent.crt")) + ReadFile(Ca("agent.key")));
        ASSERT_EQ(Curl("", "SetQVMCert", "POST", Ca("manager.crt")), "200 OK");
        ASSERT_EQ(Curl("", "SetAgentCredentials", "POST", bundle), "none");
        ASSERT_EQ(Curl("manager", "SetAgentCredentials", "POST", bundle), "200 OK");
        ASSERT_TRUE(m_App->IsActivated());
        EXPECT_EQ(m_App->GetAgentGuid(), "3f2504e0-4f89-11d3-9a0c-0305e82c3301");
        EXPECT_FALSE(std::filesystem::exists(m_App->GetAgentCertFile() + ".tmp"));
        // The stored credentials hold the key encrypted, never in the clear.
        EXPECT_EQ(ReadFile(m_App->GetAgentCertFile()).find("BEGIN PRIVATE KEY"), std::string::npos);
    }

    TempDir m_Dir;
    TempDir m_Ca;
    uint16_t m_Port = 0;
    std::unique_ptr<CAgentApp> m_App;
    std::shared_ptr<GFAgent::CListenThread> m_Listener;
    std::string m_Netns = "qvcs" + std::to_string(getpid() % 100000);
    std::string m_Veth = "qvcs" + std::to_string(getpid() % 100000) + "a";
};

}  // namespace

TEST_F(TlsSessionTest, PeerIdentityAgainstEachRuleWithCurl)
{
    // Before activation, a manager-signed certificate is no identity at all: the handshake fails.
    EXPECT_EQ(Curl("agent", "GetHostInfo"), "none");
    Activate();

    // Another namespace reaches the agent over a veth pair.
    std::string ns = "ip netns exec " + m_Netns + " ";
    ASSERT_EQ(Shell("ip netns add " + m_Netns + " && ip link add " + m_Veth + " type veth peer name " + m_Veth +
                    "b && ip link set " + m_Veth + "b netns " + m_Netns + " && ip addr add 198.18.77.1/30 dev " +
                    m_Veth + " && ip link set " + m_Veth + " up && " + ns + "ip addr add 198.18.77.2/30 dev " + m_Veth +
                    "b && " + ns + "ip link set " + m_Veth + "b up && " + ns + "ip link set lo up")
                  .status,
              0);
    // A fresh link may drop the first packets on a loaded machine: wait until the agent's side answers.
    for (int i = 0; i < 20; ++i)
        if (Shell(ns + "timeout 2 bash -c " + Quote("exec 3<>/dev/tcp/198.18.77.1/" + std::to_string(m_Port))).status == 0)
            break;

    std::string bad = Write("bad.crt", "not a certificate");
    std::string empty = Write("empty.xml", "<MessageRequest/>");
    struct Probe {
        const char* target;
        const char* method;
        std::string body;
    };
    const Probe probes[] = {
        {"GetHostInfo", "GET", ""},          // peer 0
        {"ManagerOnly", "GET", ""},          // peer 1
        {"AssignQvmProxy", "GET", ""},       // peer 2
        {"SetQVMCert", "POST", bad},         // peer 3 (a refused certificate: 400 once the handler runs)
        {"GetLogData?driver=2", "GET", ""},  // peer 4 (400 from the handler)
        {"cmd", "POST", empty},              // peer 5
        {"HeartbeatNow", "GET", ""},         // activation 1, peer 4 (409: no heartbeat configured)
        {"ActivateAgent?host=m1", "GET", ""},  // activation 2
        {"GetHostInfo", "POST", empty},      // POST to a GET command
        {"ExecuteScript", "POST", empty},    // debug-only (a test-mode agent serves it: 404 "Not implemented")
    };
    const std::string F = "403 Forbidden", N = "404 Not Found", R = "403 Forbidden - reset agent first.";
    const std::string ok = "200 OK", badCert = "400 ", driver = "400 Driver value out of range",
                      heartbeat = "409 Agent to manager communication is disabled.", script = "404 Not implemented";
    struct Row {
        const char* name;
        std::string identity;
        std::string prefix;
        std::string host;
        std::vector<std::string> expect;
    };
    const Row rows[] = {
        {"manager", "manager", "", "127.0.0.1", {ok, ok, N, badCert, driver, ok, heartbeat, R, N, script}},
        {"own from loopback", "agent", "", "127.0.0.1", {ok, F, ok, F, driver, ok, heartbeat, R, F, script}},
        {"own from ::1", "agent", "", "[::1]", {ok, F, ok, F, driver, ok, heartbeat, R, F, script}},
        // The agent's own certificate from another address changes nothing the manager set.
        {"own from another namespace", "agent", ns, "198.18.77.1", {ok, F, F, F, F, F, F, R, F, script}},
        // An activated agent requires a certificate: the handshake fails without one.
        {"none", "", "", "127.0.0.1", std::vector<std::string>(10, "none")},
        {"foreign CA", "stranger", "", "127.0.0.1", std::vector<std::string>(10, "none")},
        {"manager-signed, neither", "other", "", "127.0.0.1", std::vector<std::string>(10, "none")},
    };
    for (const Row& row : rows) {
        for (size_t i = 0; i < std::size(probes); ++i) {
            std::string headers;
            std::string got = Curl(row.identity, probes[i].target, probes[i].method, probes[i].body, row.prefix,
                                   row.host, &headers);
            if (row.expect[i] == badCert)
                EXPECT_EQ(got.substr(0, 4), badCert) << row.name << " " << probes[i].target;
            else
                EXPECT_EQ(got, row.expect[i]) << row.name << " " << probes[i].target;
            if (got != "none") {
                EXPECT_NE(headers.find("X-QVA-Time: "), std::string::npos) << row.name << " " << probes[i].target;
                bool untrusted = row.identity.empty() || row.prefix == ns;
                if (untrusted) {
                    EXPECT_EQ(headers.find("X-QVM-Notifications"), std::string::npos) << row.name;
                }
            }
        }
    }
}

// openssl s_client as the peer: a POST without a length gets nothing back and is logged as 4001; a
// length over the limit gets 405 and the close; a request behind an unread body is not run.
TEST_F(TlsSessionTest, BodyRulesThroughOpensslClient)
{
    std::string key = Write("agent.key.pem", "");
    {
        // Our own bootstrap credentials as the client: the certificate and its key in plain PEM.
        bool protectedKey = false, rewrite = false;
        auto pkey = m_App->GetSslOurCertificatePrivateKey(protectedKey, rewrite);
        ASSERT_TRUE(pkey);
        FILE* f = fopen(key.c_str(), "w");
        PEM_write_PrivateKey(f, pkey.get(), nullptr, nullptr, 0, nullptr, nullptr);
        fclose(f);
    }
    auto client = [&](const std::string& request) {
        std::string input = Write("request.bin", request);
        return Shell("(timeout 20 openssl s_client -quiet -connect 127.0.0.1:" + std::to_string(m_Port) + " -cert " +
                     Quote(m_App->GetAgentCertFile()) + " -key " + Quote(key) + " < " + Quote(input) + " 2>/dev/null)")
            .output;
    };
    {
        LogCapture log;
        std::string answer = client("POST /cmd HTTP/1.1\r\nHost: a\r\n\r\n<MessageRequest/>");
        EXPECT_EQ(answer, "");
        EXPECT_TRUE(log.Contains("4001|"));
    }
    size_t limit = static_cast<size_t>(m_App->GetCommSize());
    std::string head = "POST /cmd HTTP/1.1\r\nHost: a\r\nConnection: close\r\nContent-Length: ";
    std::string atLimit = "<MessageRequest/>" + std::string(limit - 17, ' ');
    std::string answer = client(head + std::to_string(limit) + "\r\n\r\n" + atLimit);
    EXPECT_EQ(answer.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << answer.substr(0, 200);
    {
        LogCapture log;
        answer = client(head + std::to_string(limit + 1) + "\r\n\r\n" + atLimit + " GET /GetHostInfo HTTP/1.1\r\n\r\n");
        EXPECT_EQ(answer.rfind("HTTP/1.1 405 Content-Length out of range\r\n", 0), 0u) << answer.substr(0, 200);
        EXPECT_NE(answer.find("Connection: close"), std::string::npos);
        EXPECT_EQ(answer.find("HTTP/1.1", 5), std::string::npos);
        EXPECT_TRUE(log.Contains("4000|"));
    }
    // A GET with a body: the body is skipped, the request hidden in it never runs.
    std::string hidden = "GET /ManagerOnly HTTP/1.1\r\n\r\n";
    answer = client("GET /GetHostInfo HTTP/1.1\r\nHost: a\r\nContent-Length: " + std::to_string(hidden.size()) +
                    "\r\n\r\n" + hidden + "GET /nosuch HTTP/1.1\r\nConnection: close\r\n\r\n");
    EXPECT_NE(answer.find("HTTP/1.1 200 OK"), std::string::npos);
    EXPECT_NE(answer.find("HTTP/1.1 404 Not Found"), std::string::npos);
    EXPECT_EQ(answer.find("HTTP/1.1 403"), std::string::npos) << answer;
    EXPECT_EQ(answer.find("manager only"), std::string::npos);
}

#ifdef QV_QVA_CONTROL
// qva_control against the agent: what each command prints.
TEST_F(TlsSessionTest, QvaControl)
{
    auto control = [&](const std::string& options) {
        return Shell(std::string(QV_QVA_CONTROL) + " -c " + Quote(m_App->GetAgentCertFile()) + " -g " +
                     Quote("https://localhost:" + std::to_string(m_Port) + "/") + " " + options + " </dev/null");
    };
    const std::string sending = "Sending the command to the agent on the local machine...\n\n";
    auto heartbeat = control("--heartbeat");
    EXPECT_EQ(heartbeat.status, 403 & 0xff);  // the exit status is the HTTP status, as the system keeps it
    EXPECT_NE(heartbeat.output.find("Forbidden - activate agent first."), std::string::npos) << heartbeat.output;

    struct Case {
        const char* options;
        int status;
        std::vector<std::string> contains;
    };
    const Case cases[] = {
        {"--buildBaseline", 0, {sending, "'Build Baseline' process started.\n", "<MessageResponse"}},
        {"--scanForChanges", 0, {sending, "'Scan for changes' process started.\n"}},
        {"--harden 1", 0, {sending, "The agent accepted the harden request; it changed nothing"}},
        {"-x qvm_proxy://10.1.2.3:8080/", 0, {"Add proxy-address:[qvm_proxy] with value:[qvm_proxy://10.1.2.3:8080/]"}},
        {"-u user:pw", 0, {"Add proxy-account:[qvm_proxy_account] with value:[user:pw]"}},
        {"--diag", 0, {"A diagnostic package is being generated. Wait a few minutes and then check\n"}},
        {"--bundle", 1, {"Error 500: Only Quorvane Relays can create update bundles\n"}},
        {"--restore 5", 1, {"Error 404: Unrecognized command\n"}},
        {"--reset", 0, {sending, "Agent reset successfully.\n"}},
    };
    for (const auto& c : cases) {
        auto r = control(c.options);
        EXPECT_EQ(r.status, c.status) << c.options << "\n" << r.output;
        for (const auto& part : c.contains)
            EXPECT_NE(r.output.find(part), std::string::npos) << c.options << " lacks " << part << "\n" << r.output;
        if (std::string(c.options) == "--diag") {
            size_t at = r.output.find("named:\n\t");
            ASSERT_NE(at, std::string::npos) << r.output;
            std::string name = r.output.substr(at + 8, r.output.find(".zip", at) - at - 8);
            EXPECT_FALSE(name.empty());
            EXPECT_EQ(name.find_first_not_of("0123456789"), std::string::npos) << name;
        }
    }
}
#endif

#ifdef QV_QVA_CONTROL
// With agent hardening on and a password set, qva_control's -p must match it; a wrong or missing
// password is refused before anything runs.
TEST_F(TlsSessionTest, QvaControlHardenPassword)
{
    agenttest::InstalledConfig installed(*m_App, agenttest::HardenedConfig("s3cret:pw"));

    auto control = [&](const std::string& options) {
        return Shell(std::string(QV_QVA_CONTROL) + " -c " + Quote(m_App->GetAgentCertFile()) + " -g " +
                     Quote("https://localhost:" + std::to_string(m_Port) + "/") + " " + options + " </dev/null");
    };
    struct Case {
        std::string options;
        bool allowed;
    };
    const Case cases[] = {
        {"--harden 1", false},
        {"-p wrong --harden 1", false},
        {"-p s3cret --harden 1", false},
        {"-p s3cret:pw:x --harden 1", false},
        {"-p s3cret:pw --harden 1", true},
        {"-p wrong --reset", false},
    };
    for (const auto& c : cases) {
        auto r = control(c.options);
        if (c.allowed) {
            EXPECT_EQ(r.status, 0) << c.options << "\n" << r.output;
            EXPECT_NE(r.output.find("The agent accepted the harden request; it changed nothing"), std::string::npos) << r.output;
        } else {
            EXPECT_NE(r.status, 0) << c.options << "\n" << r.output;
            EXPECT_NE(r.output.find("Forbidden"), std::string::npos) << c.options << "\n" << r.output;
            EXPECT_EQ(r.output.find("successfully"), std::string::npos) << c.options << "\n" << r.output;
            EXPECT_EQ(r.output.find("accepted the harden request"), std::string::npos) << c.options << "\n" << r.output;
        }
    }
    // A batch is answered, but each request in it is refused: qva_control prints the answer as it came.
    auto baseline = control("-p wrong --buildBaseline");
    EXPECT_NE(baseline.output.find("type=\"12\" status=\"403\" statusText=\"Forbidden\""), std::string::npos)
        << baseline.output;
    // The refused reset changed nothing: the agent keeps its identity.
    EXPECT_TRUE(std::filesystem::exists(m_App->GetAgentCertFile()));
}
#endif

#ifdef QV_QVM_STANDIN
// The stand-in manager end to end: its CA material (checked by openssl), activation over one
// keep-alive connection, then one connection per identity carrying several requests in a row.
TEST_F(TlsSessionTest, StandInManagerKeepAlive)
{
    TempDir ca;
    const std::string guid = "6ba7b810-9dad-11d1-80b4-00c04fd430c8";
    ASSERT_EQ(Shell(std::string(QV_QVM_STANDIN) + " ca " + Quote(ca.Path()) + " " + guid).status, 0);
    auto c = [&](const std::string& name) { return Quote(ca / name); };
    // openssl's view of the material: who verifies against whom, and the agent's subject.
    struct Verify {
        const char* cert;
        const char* anchor;
        bool ok;
    };
    for (const Verify& v : {Verify{"agent.crt", "manager.crt", true}, Verify{"other.crt", "manager.crt", true},
                            Verify{"stranger.crt", "foreign.crt", true}, Verify{"stranger.crt", "manager.crt", false},
                            Verify{"agent.crt", "foreign.crt", false}})
        EXPECT_EQ(Shell("openssl verify -CAfile " + c(v.anchor) + " " + c(v.cert)).status == 0, v.ok)
            << v.cert << " against " << v.anchor;
    EXPECT_NE(Shell("openssl x509 -noout -subject -nameopt compat -in " + c("agent.crt")).output.find(
                  "/DC=qva:" + guid + "/CN=agent"),
              std::string::npos);
    std::string pem = Write("standin-agent.pem", ReadFile(ca / "agent.crt") + ReadFile(ca / "agent.key"));
    std::string status = Write("status.xml", Shell(std::string(QV_QVM_STANDIN) + " batch status").output);

    auto send = [&](const std::string& identity, const std::vector<std::string>& requests,
                    const std::string& extra = "") {
        std::string cmd = std::string(QV_QVM_STANDIN) + " send" + extra;
        if (!identity.empty())
            cmd += " --cert " + c(identity + ".crt") + " --key " + c(identity + ".key");
        cmd += " 127.0.0.1 " + std::to_string(m_Port);
        for (const auto& r : requests)
            cmd += " " + Quote(r);
        return Shell(cmd + " 2>/dev/null").output;
    };
    // The status lines of a recorded conversation, in order.
    auto statuses = [](const std::string& dump) {
        std::vector<std::string> out;
        for (size_t at = dump.find("HTTP/1.1 "); at != std::string::npos; at = dump.find("HTTP/1.1 ", at + 1))
            out.push_back(dump.substr(at + 9, dump.find("\r\n", at) - at - 9));
        return out;
    };

    // Activation: the manager's certificate, then the agent's credentials, on one connection.
    auto activation = send("", {"POST /SetQVMCert @" + ca / "manager.crt", "POST /SetAgentCredentials @" + pem,
                                "GET /ManagerOnly"});
    // The session that finished the activation is trusted for the manager's first commands, and a
    // trusted remote peer is denied with 404.
    EXPECT_EQ(statuses(activation), (std::vector<std::string>{"200 OK", "200 OK", "404 Not Found"})) << activation;
    ASSERT_TRUE(m_App->IsActivated());
    EXPECT_EQ(m_App->GetAgentGuid(), guid);

    const std::vector<std::string> requests = {"GET /GetHostInfo", "POST /cmd @" + status, "GET /ManagerOnly",
                                               "GET /nosuch", "GET /GetHostInfo"};
    struct Row {
        const char* identity;
        std::vector<std::string> expect;
    };
    const Row rows[] = {
        {"manager", {"200 OK", "200 OK", "200 OK", "404 Not Found", "200 OK"}},
        {"", {}},  // activated: no handshake without a certificate
        {"other", {}},  // the handshake may pass, but no byte comes back
        {"stranger", {}},
    };
    for (const Row& row : rows) {
        std::string dump = send(row.identity, requests, " -H 'X-QVA-Userdata-Probe: 1'");
        EXPECT_EQ(statuses(dump), row.expect) << row.identity << "\n" << dump;
        // Each response that came carries the time; only the manager's get the notification list.
        size_t answers = row.expect.size();
        size_t times = 0;
        for (size_t at = dump.find("X-QVA-Time: "); at != std::string::npos; at = dump.find("X-QVA-Time: ", at + 1))
            ++times;
        EXPECT_EQ(times, answers) << row.identity;
        if (std::string(row.identity) != "manager") {
            EXPECT_EQ(dump.find("X-QVM-Notifications"), std::string::npos) << row.identity;
        }
    }
    // The status batch answered by the agent holds one status record.
    std::string dump = send("manager", {"POST /cmd @" + status});
    GFRpc::CMessageResponse answer;
    ASSERT_TRUE(answer.Parse(dump.substr(dump.find("\r\n\r\n") + 4))) << dump;
    ASSERT_EQ(answer.size(), 1u);
    EXPECT_TRUE(answer.items[0]->Get<GFRpc::CAgentStatus>());
}
#endif

// The listener with the stand-in manager (qvm_standin serve) at the other end: activation through
// qva_control and through socat + curl, the heartbeat schedule and its user parameters across the
// tick counter's wrap, the connection limit, the bind address, failure events, the proxy tunnel
// through tinyproxy, a proxy's refusal that moves on to the next URL, and activation retries that
// leave the listener serving.

#include <gtest/gtest.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <regex>
#include <sstream>
#include <thread>

#include "agent/comm/CommandHandler.h"
#include "agent/comm/ConnectionThread.h"
#include "agent/comm/HeartbeatThread.h"
#include "agent/comm/ListenThread.h"
#include "agent/app/AgentApp.h"
#include "agent/core/SqliteDatabase.h"
#include "agent/core/tests/TestSupport.h"
#include "qvacore/Settings.h"
#include "qvacore/Time.h"
#include "qvacore/tls.h"

using agenttest::Child;
using agenttest::LogCapture;
using agenttest::Quote;
using agenttest::Shell;
using agenttest::TempDir;
using agenttest::WaitFor;
using GFAgent::CConnectionThread;
using GFAgent::CHeartbeatThread;
using GFAgent::CListenThread;

namespace {

uint16_t FreePort()
{
    return agenttest::FreePort();
}

std::string ReadFile(const std::string& path)
{
    return agenttest::ReadText(path);
}

std::vector<std::string> Lines(const std::string& text)
{
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
        lines.push_back(line);
    return lines;
}

// A listener whose configuration values the test sets.
class CTestListener : public CListenThread {
public:
    void Set(const SCommSettings& settings)
    {
        {
            std::lock_guard<std::mutex> lock(m_Lock);
            m_Settings = settings;
        }
        OnSecurityConfigurationChanged();
    }

protected:
    SCommSettings ReadCommSettings() const override
    {
        std::lock_guard<std::mutex> lock(m_Lock);
        return m_Settings;
    }

private:
    mutable std::mutex m_Lock;
    SCommSettings m_Settings{true, true, "", 0};
};

// One connection as the stand-in recorded it.
struct Session {
    long long connect = 0, close = 0;
    std::vector<std::string> lines;
    bool Has(const std::string& part) const
    {
        for (const auto& line : lines)
            if (line.find(part) != std::string::npos)
                return true;
        return false;
    }
};

class ListenTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // As in the agent: a peer that closes first is an error on the write, not a signal.
        signal(SIGPIPE, SIG_IGN);
        m_Port = FreePort();
        std::string c = "cd " + Quote(m_Ca.Path()) + " && ";
        ASSERT_EQ(Shell(c + "openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj /CN=manager -keyout manager.key "
                            "-out manager.crt 2>/dev/null && openssl req -newkey rsa:2048 -nodes -subj "
                            "/DC=qva:3f2504e0-4f89-11d3-9a0c-0305e82c3301/CN=agent -keyout agent.key -out agent.csr "
                            "2>/dev/null && openssl x509 -req -in agent.csr -CA manager.crt -CAkey manager.key "
                            "-CAcreateserial -days 2 -out agent.crt 2>/dev/null && cat agent.crt agent.key > agent.pem")
                      .status,
                  0);
        m_App = std::make_unique<CAgentApp>();
        ASSERT_EQ(agenttest::InitApp(*m_App, {m_Dir / "qv_agent", "-w", m_Dir.Path(), "--testmode", "--port",
                                   std::to_string(m_Port)}),
                  "");
        GFAgent::CCommandHandler::Init();
        CHeartbeatThread::ResetFailureMemory();
    }
    void TearDown() override
    {
        StopListener();
        m_Children.clear();
        CConnectionThread::RemoveAllProtocolCommands();
        m_App.reset();
        GFAgent::CSqliteDatabase::SetDatabaseKey(std::nullopt);
        QvaCore::CSettings::Set(nullptr);
        QvaCore::SetTickCountOffset(0);
    }

    void StartListener(const CListenThread::SCommSettings& settings, const std::map<std::string, std::string>& ini = {})
    {
        for (const auto& [key, value] : ini)
            QvaCore::CSettings::Get()->Write(key, value);
        m_Listener = std::make_shared<CTestListener>();
        m_Listener->Set(settings);
        m_Listener->start(50, true);
        ASSERT_TRUE(WaitFor([&] { return m_Listener->IsListening(); }, 10000));
    }
    void StopListener()
    {
        if (m_Listener) {
            m_Listener->requestExit();
            m_Listener->interrupt();
            m_Listener->join();
            m_Listener.reset();
        }
    }
    // The stand-in manager; its port once it listens.
    uint16_t Manager(const std::string& log, std::vector<std::string> options)
    {
        std::string portFile = m_Dir / ("port." + std::to_string(m_Children.size()));
        std::vector<std::string> args{QV_QVM_STANDIN, "serve", "--port-file", portFile, "--log", log};
        args.insert(args.end(), options.begin(), options.end());
        m_Children.push_back(std::make_unique<Child>(args));
        EXPECT_TRUE(WaitFor([&] { return !ReadFile(portFile).empty(); }, 10000));
        return static_cast<uint16_t>(std::atoi(ReadFile(portFile).c_str()));
    }
    std::vector<std::string> ManagerIdentity() const
    {
        return {"--cert", m_Ca / "manager.crt", "--key", m_Ca / "manager.key", "--pin", m_App->GetSslOurFingerprint()};
    }
    static std::vector<Session> Sessions(const std::string& log)
    {
        std::map<std::string, Session> byTag;
        std::vector<std::string> order;
        for (const std::string& line : Lines(ReadFile(log))) {
            std::string tag = line.substr(0, line.find(' '));
            if (!byTag.count(tag))
                order.push_back(tag);
            Session& s = byTag[tag];
            s.lines.push_back(line);
            std::istringstream words(line);
            std::string t, kind;
            long long when = 0;
            words >> t >> kind >> when;
            if (kind == "connect")
                s.connect = when;
            else if (kind == "close")
                s.close = when;
        }
        std::vector<Session> sessions;
        for (const auto& tag : order)
            sessions.push_back(byTag[tag]);
        return sessions;
    }
    // curl's status code ("000" when no response came); identity "" is none, else a pair in m_Ca.
    std::string Curl(const std::string& target, const std::string& identity = "", uint16_t port = 0) const
    {
        std::string cmd = "curl -sk --max-time 10 -o /dev/null -w '%{http_code}' ";
        if (!identity.empty())
            cmd += "--cert " + Quote(m_Ca / (identity + ".crt")) + " --key " + Quote(m_Ca / (identity + ".key")) + " ";
        return Shell(cmd + Quote("https://127.0.0.1:" + std::to_string(port ? port : m_Port) + "/" + target)).output;
    }
    std::string Control(const std::string& options) const
    {
        return Shell(std::string(QV_QVA_CONTROL) + " -c " + Quote(m_App->GetAgentCertFile()) + " -g " +
                     Quote("https://localhost:" + std::to_string(m_Port) + "/") + " " + options + " </dev/null 2>&1")
            .output;
    }
    // The stand-in manager's activation: its certificate, then the agent's credentials.
    std::vector<std::string> ActivationSteps() const
    {
        return {"--count", "1", "--step", "POST SetQVMCert " + (m_Ca / "manager.crt"), "--step",
                "POST SetAgentCredentials " + (m_Ca / "agent.pem")};
    }
    // Activation through the running listener; the transcript.
    std::string Activate()
    {
        uint16_t port = Manager(m_Dir / "activate.log", ActivationSteps());
        std::string result;
        m_Listener->InitiateActivation("127.0.0.1", port, {}, result);
        return result;
    }
    // The agent activated (the listener stopped again), and the manager its heartbeats reach, which
    // pulls the events; its port, 0 when the activation failed.
    uint16_t ActivatedWithManager(const std::string& log)
    {
        StartListener({true, true, "", 0});
        bool activated = Activate().find("Command session completed.") != std::string::npos;
        StopListener();
        EXPECT_TRUE(activated);
        if (!activated)
            return 0;
        std::vector<std::string> options = ManagerIdentity();
        options.insert(options.end(), {"--step", "POST cmd batch:events"});
        return Manager(log, options);
    }

    TempDir m_Dir;
    TempDir m_Ca;
    uint16_t m_Port = 0;
    std::unique_ptr<CAgentApp> m_App;
    std::shared_ptr<CTestListener> m_Listener;
    std::vector<std::unique_ptr<Child>> m_Children;
};

// Captured log lines that hold the text.
int Count(const LogCapture& capture, const std::string& part)
{
    int n = 0;
    for (const auto& line : capture.Lines())
        n += line.find(part) != std::string::npos;
    return n;
}

// A connected client that sends nothing; -1 when the connect failed.
int Idle(uint16_t port)
{
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(port);
    if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

// True when the peer closed the connection within the time without sending a byte.
bool ClosedSilently(int fd, int ms)
{
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, ms) <= 0)
        return false;
    char byte;
    return recv(fd, &byte, 1, 0) == 0;
}

}  // namespace

TEST(HeartbeatUrls, SplittingAndShuffle)
{
    struct Case {
        const char* text;
        std::vector<std::string> tokens;
    };
    const Case cases[] = {
        {"https://a:1/", {"https://a:1/"}},
        {"https://a:1/,,https://b:2/", {"https://a:1/", "https://b:2/"}},
        {",,", {}},
        {"", {}},
        {",x,", {"x"}},
    };
    for (const auto& c : cases) {
        std::vector<std::string> tokens;
        CHeartbeatThread::Tokenize(tokens, c.text, ",");
        EXPECT_EQ(tokens, c.tokens) << c.text;
    }
    // The shuffle index is never out of range, whatever the random number's sign.
    for (uint64_t n : {1u, 2u, 3u, 7u})
        for (int i = 0; i < 200; ++i)
            EXPECT_LT(CHeartbeatThread::Rng(n), n);
    EXPECT_EQ(CHeartbeatThread::Rng(0), 0u);
}

#if defined(QV_QVA_CONTROL) && defined(QV_AGENT_BINARY)
// qv_agent as a process: qva_control --activate makes it dial the stand-in manager; the transcript,
// the manager certificate's mode, and qva_control's commands against the activated agent.
TEST_F(ListenTest, AgentProcessActivatedThroughQvaControl)
{
    std::string name = "qvl" + std::to_string(getpid());
    std::string program = m_Dir / name, work = m_Dir / "proc";
    ASSERT_EQ(symlink(QV_AGENT_BINARY, program.c_str()), 0);
    std::filesystem::create_directories(work);
    uint16_t port = FreePort();
    std::ofstream(work + "/" + name + ".ini") << "Trace.file_name=trace.log\n";
    m_Children.push_back(std::make_unique<Child>(
        std::vector<std::string>{"sh", "-c", "exec " + Quote(program) + " -w " + Quote(work) + " --port " + std::to_string(port) +
                                                 " --debug 2>" + Quote(m_Dir / "agent.err")}));
    ASSERT_TRUE(WaitFor([&] { return Shell("ss -ltnH | grep -q ':" + std::to_string(port) + " '").status == 0; },
                        60000))
        << ReadFile(m_Dir / "agent.err");
    auto control = [&](const std::string& options) {
        return Shell(std::string(QV_QVA_CONTROL) + " -c " + Quote(work + "/" + name + ".crt") + " -g " +
                     Quote("https://localhost:" + std::to_string(port) + "/") + " " + options + " </dev/null")
            .output;
    };
    // Not activated: a peer without a certificate is served (as untrusted).
    EXPECT_EQ(Curl("GetHostInfo", "", port), "200");
    uint16_t manager = Manager(m_Dir / "activate.log", ActivationSteps());
    std::string out = control("--activate qvm://127.0.0.1:" + std::to_string(manager) + "/");
    // The transcript, line by line (what qva_control says before it is skipped).
    std::vector<std::string> expected = {
        "Attempting to connect to https://127.0.0.1:" + std::to_string(manager) + "/",
        "Connected successfully - attempting SSL handshake.",
        "SSL handshake completed successfully - initiating command session.",
        "Connected with ",
        "Received a 'SetQVMCert' command from the manager.",
        "Received a 'SetAgentCredentials' command from the manager.",
        "Renaming '" + work + "/" + name + ".crt.tmp' to '" + work + "/" + name + ".crt'",
        "Command session completed.",
    };
    std::vector<std::string> lines;
    for (const std::string& line : Lines(out.substr(std::min(out.find("Attempting to connect"), out.size()))))
        if (!line.empty())
            lines.push_back(line);
    ASSERT_EQ(lines.size(), expected.size()) << out;
    for (size_t i = 0; i < expected.size(); ++i)
        EXPECT_EQ(lines[i].rfind(expected[i], 0), 0u) << lines[i];
    struct stat st;
    ASSERT_EQ(stat((work + "/" + name + "_qvm.crt").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    // Activated: a handshake without a certificate fails, for curl and for openssl s_client; the
    // manager's certificate still gets through.
    EXPECT_EQ(Curl("GetHostInfo", "", port), "000");
    auto bare = Shell("echo 'GET /GetHostInfo HTTP/1.1' | timeout 20 openssl s_client -connect 127.0.0.1:" +
                      std::to_string(port) + " -ign_eof 2>&1");
    EXPECT_EQ(bare.output.find("HTTP/1.1 200"), std::string::npos) << bare.output;
    // The refusal reaches s_client as the agent's alert, or as a reset when the agent's close overtakes
    // the alert: with TLS 1.3 the client writes its request before the agent has judged its empty
    // certificate, and a close with that request unread resets the connection.
    EXPECT_TRUE(bare.output.find("alert") != std::string::npos ||
                bare.output.find("errno=104") != std::string::npos)
        << bare.output;
    EXPECT_EQ(Curl("GetHostInfo", "manager", port), "200");

    // qva_control verifies the agent's new certificate against the manager's and is served.
    struct Case {
        const char* options;
        const char* contains;
    };
    const Case cases[] = {
        {"--activate qvm://127.0.0.1:1/", "Forbidden - reset agent first."},
        // No configuration could be pushed without the filter module: no heartbeat interval yet.
        {"--heartbeat", "Agent to manager communication is disabled."},
        {"--scanForChanges", "'Scan for changes' process started."},
        {"--buildBaseline", "'Build Baseline' process started."},
        {"--harden 1", "The agent accepted the harden request; it changed nothing"},
        {"-x qvm_proxy://10.1.2.3:8080/", "Add proxy-address:[qvm_proxy] with value:[qvm_proxy://10.1.2.3:8080/]"},
        {"-u user:pw", "Add proxy-account:[qvm_proxy_account] with value:[user:pw]"},
        {"--bundle", "Error 500: Only Quorvane Relays can create update bundles"},
        {"--restore 5", "Error 404: Unrecognized command"},
        {"--reset", "Agent reset successfully."},
    };
    for (const auto& c : cases) {
        std::string answer = control(c.options);
        EXPECT_NE(answer.find(c.contains), std::string::npos) << c.options << "\n" << answer;
    }
}
#endif

TEST_F(ListenTest, ActivationWithSocatAndCurlAsTheManager)
{
    StartListener({true, true, "", 0});
    uint16_t agentSide = FreePort(), curlSide = FreePort();
    m_Children.push_back(std::make_unique<Child>(std::vector<std::string>{
        "socat", "TCP-LISTEN:" + std::to_string(agentSide) + ",bind=127.0.0.1,reuseaddr",
        "TCP-LISTEN:" + std::to_string(curlSide) + ",bind=127.0.0.1,reuseaddr"}));
    ASSERT_TRUE(WaitFor([&] { return Shell("ss -ltnH | grep -q ':" + std::to_string(agentSide) + " '").status == 0; },
                        5000));
    std::string result;
    std::thread activation([&] { m_Listener->InitiateActivation("127.0.0.1", agentSide, {}, result); });
    ASSERT_TRUE(WaitFor([&] { return Shell("ss -ltnH | grep -q ':" + std::to_string(curlSide) + " '").status == 0; },
                        5000));
    std::string url = "https://127.0.0.1:" + std::to_string(curlSide) + "/";
    auto curl = Shell("curl -sk --max-time 20 -o /dev/null -w '%{http_code} ' -X POST --data-binary @" +
                      Quote(m_Ca / "manager.crt") + " " + url + "SetQVMCert --next -sk -o /dev/null -w '%{http_code}' "
                      "-X POST --data-binary @" + Quote(m_Ca / "agent.pem") + " " + url + "SetAgentCredentials");
    activation.join();
    EXPECT_EQ(curl.output, "200 200") << result;
    EXPECT_TRUE(m_App->IsActivated());
    size_t command = result.find("Received a 'SetAgentCredentials' command from the manager.\n");
    EXPECT_NE(command, std::string::npos) << result;
    EXPECT_NE(result.find("\nCommand session completed.", command), std::string::npos) << result;
}

TEST_F(ListenTest, HeartbeatScheduleAcrossTheTickWrap)
{
    std::string log = m_Dir / "beats.log";
    uint16_t manager = ActivatedWithManager(log);
    ASSERT_NE(manager, 0);
    // 10 s before the tick counter wraps.
    QvaCore::SetTickCountOffset(0xffffffffu - 10000u - QvaCore::SystemTickCount());
    auto start = std::chrono::system_clock::now();
    long long startMs = std::chrono::duration_cast<std::chrono::milliseconds>(start.time_since_epoch()).count();
    StartListener({true, true, "https://127.0.0.1:" + std::to_string(manager) + "/", 3});
    ASSERT_TRUE(WaitFor([&] { return Sessions(log).size() >= 3; }, 15000));
    // Parameters of a HeartbeatNow: the next heartbeat within about 2 s carries them, and only it.
    size_t before = Sessions(log).size();
    auto asked = std::chrono::system_clock::now();
    m_Listener->SetHeartbeatUserParams(std::map<std::string, std::string>{{"ticket", "42"}});
    m_Listener->UpdateLastHeartbeatTimestamp(false, true);
    ASSERT_TRUE(WaitFor([&] { return Sessions(log).size() > before; }, 6000));
    long long askedMs = std::chrono::duration_cast<std::chrono::milliseconds>(asked.time_since_epoch()).count();
    ASSERT_TRUE(WaitFor([&] { return Sessions(log).size() >= before + 3; }, 12000));
    StopListener();

    auto sessions = Sessions(log);
    ASSERT_GE(sessions.size(), 5u);
    // Load only makes sessions late, never early: lower bounds are exact; an upper bound either
    // leaves a whole interval of room (a schedule that is wrong across the wrap is an interval or
    // 49 days off) or allows the ask's session the lateness the regular ones showed in this run.
    constexpr long long kInterval = 3000;
    EXPECT_LE(sessions[0].connect - startMs, 2 * kInterval);
    // The last session may have been cut short by the stop.
    sessions.pop_back();
    long long late = 0; // how much later than the interval the regular sessions came
    for (size_t i = 1; i < sessions.size(); ++i)
        if (i != before && sessions[i - 1].close != 0)
            late = std::max(late, sessions[i].connect - sessions[i - 1].close - kInterval);
    int carrying = 0;
    for (size_t i = 0; i < sessions.size(); ++i) {
        const Session& s = sessions[i];
        EXPECT_TRUE(s.Has("response ") && s.Has(" 200 cmd")) << s.lines[0];
        if (s.Has("header X-QVA-Userdata-ticket: 42")) {
            ++carrying;
            EXPECT_EQ(i, before);
            // About 2 s after the ask; an ask left waiting for the regular schedule would come a
            // whole interval after the previous session, as late as the regular ones.
            EXPECT_LE(s.connect - askedMs, 2000 + 600 + late);
        }
        // One interval after the previous session ended, less at most a tenth of it (and the
        // listener's reaping and the stand-in's clock reading).
        if (i > 0 && i != before && sessions[i - 1].close != 0) {
            long long gap = s.connect - sessions[i - 1].close;
            EXPECT_GE(gap, 2700 - 100) << i;
            EXPECT_LE(gap, 2 * kInterval) << i;
        }
    }
    EXPECT_EQ(carrying, 1);
    EXPECT_GT(QvaCore::SystemTickCount(), 0u);
    EXPECT_LT(QvaCore::SystemTickCount(), 0x80000000u);  // the clock did wrap during the test
}

TEST_F(ListenTest, EarlyHeartbeatAsksFasterThanTheirDelayDoNotPutItOff)
{
    // Every event the manager should hear of soon asks for an early heartbeat, and the manager's
    // HeartbeatNow does too. Asked every 400 ms, far more often than the 2 s an early heartbeat
    // waits, the heartbeats still come: each ask may bring the heartbeat sooner, never later. The
    // interval is far longer than the asks last, so every heartbeat seen was an early one.
    std::string log = m_Dir / "beats.log";
    uint16_t manager = ActivatedWithManager(log);
    ASSERT_NE(manager, 0);
    StartListener({true, true, "https://127.0.0.1:" + std::to_string(manager) + "/", 600});
    auto now = [] {
        return std::chrono::duration_cast<std::chrono::milliseconds>(
                   std::chrono::system_clock::now().time_since_epoch())
            .count();
    };
    long long begin = now();
    while (now() - begin < 10000) {
        m_Listener->UpdateLastHeartbeatTimestamp(false, true);
        std::this_thread::sleep_for(std::chrono::milliseconds(400));
    }
    long long end = now();
    size_t during = 0;
    for (const Session& s : Sessions(log))
        during += s.connect != 0 && s.connect <= end;
    StopListener();
    // About one every 2 s plus the session's own time; put off by each ask, none at all.
    EXPECT_GE(during, 2u);
}

TEST_F(ListenTest, ConnectionLimitAndIdleClients)
{
    StartListener({true, true, "", 0}, {{"MaxConnections", "2"}});
    ASSERT_NE(Activate().find("Command session completed."), std::string::npos);
    StopListener();
    std::string log = m_Dir / "held.log";
    std::vector<std::string> options = ManagerIdentity();
    options.insert(options.end(), {"--step", "POST cmd batch:status", "--hold", "6000", "--count", "1"});
    uint16_t manager = Manager(log, options);
    StartListener({true, true, "https://127.0.0.1:" + std::to_string(manager) + "/", 3}, {{"MaxConnections", "2"}});
    m_Listener->UpdateLastHeartbeatTimestamp(false, true);
    ASSERT_TRUE(WaitFor([&] { return m_Listener->IsHeartbeatRunning(); }, 6000));
    // The heartbeat and one idle client fill the limit: the next connection is closed unanswered.
    int idle = Idle(m_Port);
    ASSERT_GE(idle, 0);
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    int refused = Idle(m_Port);
    ASSERT_GE(refused, 0);
    EXPECT_TRUE(ClosedSilently(refused, 3000));
    close(refused);
    EXPECT_TRUE(m_Listener->IsHeartbeatRunning());
    close(idle);
    ASSERT_TRUE(WaitFor([&] { return !m_Listener->IsHeartbeatRunning(); }, 15000));
    // A client that never sends its ClientHello does not hold up another one's command. No heartbeat
    // from here on, so that the two slots are the idle client's and the command's.
    StopListener();
    StartListener({true, true, "", 0}, {{"MaxConnections", "2"}});
    idle = Idle(m_Port);
    auto begin = std::chrono::steady_clock::now();
    EXPECT_EQ(Curl("GetHostInfo", "manager"), "200");
    auto local = Shell(std::string(QV_QVA_CONTROL) + " -c " + Quote(m_App->GetAgentCertFile()) + " -g " +
                       Quote("https://localhost:" + std::to_string(m_Port) + "/") + " --harden 1 </dev/null 2>&1");
    EXPECT_NE(local.output.find("The agent accepted the harden request; it changed nothing"), std::string::npos) << local.output;
    // Judged by the idle client's slot: while the agent still holds it open, the commands cannot have
    // waited for it to be closed. Only where the agent closed it meanwhile does the time tell.
    pollfd held{idle, POLLIN, 0};
    if (poll(&held, 1, 0) != 0) {
        EXPECT_LT(std::chrono::steady_clock::now() - begin, std::chrono::seconds(10));
    }
    close(idle);
}

TEST_F(ListenTest, BindAddressFollowsDirectCommunication)
{
    auto listening = [&] {
        return Shell("ss -ltnH 'sport = :" + std::to_string(m_Port) + "' | awk '{print $4}'").output;
    };
    StartListener({true, false, "", 0});
    EXPECT_EQ(m_Listener->GetListenIpVersion(), 10);
    EXPECT_EQ(listening(), "[::1]:" + std::to_string(m_Port) + "\n");
    m_Listener->Set({true, true, "", 0});
    EXPECT_TRUE(WaitFor([&] { return listening() == "*:" + std::to_string(m_Port) + "\n"; }, 5000)) << listening();
    EXPECT_EQ(Curl("GetHostInfo"), "200");
}

TEST_F(ListenTest, FailureEventsOncePerUrlUntilASuccess)
{
    LogCapture capture;
    uint16_t closed = FreePort();
    std::string dead = "https://127.0.0.1:" + std::to_string(closed) + "/";
    StartListener({true, true, dead, 1});
    auto count = [&](const std::string& part) { return Count(capture, part); };
    ASSERT_TRUE(WaitFor([&] { return count("4012|") >= 2; }, 8000));
    EXPECT_EQ(count("4011|qvm://127.0.0.1:" + std::to_string(closed) + "/|127.0.0.1|"), 1);
    // A success, then the same failure is reported again.
    std::string log = m_Dir / "ok.log";
    uint16_t manager = Manager(log, {"--count", "1"});
    m_Listener->Set({true, true, "https://127.0.0.1:" + std::to_string(manager) + "/", 1});
    ASSERT_TRUE(WaitFor([&] { return ReadFile(log).find(" close ") != std::string::npos; }, 8000));
    m_Listener->Set({true, true, dead, 1});
    ASSERT_TRUE(WaitFor([&] { return count("4011|") >= 2; }, 8000));
    // An empty item in the list and an unparsable one: a 4010 once.
    m_Listener->Set({true, true, "nourl,,", 1});
    ASSERT_TRUE(WaitFor([&] { return count("4010|nourl") >= 1; }, 8000));
    // Two more rounds under the new list (failures under the old one may still be counted before it).
    const int rounds = count("4012|");
    ASSERT_TRUE(WaitFor([&] { return count("4012|") >= rounds + 2; }, 8000));
    EXPECT_EQ(count("4010|nourl"), 1);
    // A URL without a host never starts a heartbeat. Counted once the listener has taken the URL
    // and the heartbeat it may have begun under the old one has ended (the same thread takes new
    // settings and starts heartbeats, so none starts under the old URL after that).
    const std::string hostless = "https://:4119/";
    m_Listener->Set({true, true, hostless, 1});
    ASSERT_TRUE(WaitFor([&] { return m_Listener->GetManagerUrl() == hostless && !m_Listener->IsHeartbeatRunning(); },
                        8000));
    int before = count("4012|");
    std::this_thread::sleep_for(std::chrono::milliseconds(2500));
    EXPECT_EQ(count("4012|"), before);
}

TEST_F(ListenTest, HeartbeatThroughTinyproxy)
{
    if (Shell("command -v tinyproxy").status != 0)
        GTEST_SKIP() << "tinyproxy is not installed";
    uint16_t proxyPort = FreePort();
    std::string conf = m_Dir / "tinyproxy.conf", proxyLog = m_Dir / "tinyproxy.log";
    std::ofstream(conf) << "Port " << proxyPort << "\nListen 127.0.0.1\nTimeout 30\nLogFile \"" << proxyLog
                        << "\"\nLogLevel Connect\nMaxClients 10\nAllow 127.0.0.1\nBasicAuth user secret\n";
    m_Children.push_back(std::make_unique<Child>(std::vector<std::string>{"tinyproxy", "-d", "-c", conf}));
    ASSERT_TRUE(
        WaitFor([&] { return Shell("ss -ltnH | grep -q ':" + std::to_string(proxyPort) + " '").status == 0; }, 5000));
    std::string log = m_Dir / "proxied.log";
    uint16_t manager = Manager(log, {"--step", "GET GetHostInfo"});
    std::string url = "https://127.0.0.1:" + std::to_string(manager) + "/";
    QvaCore::CSettings::Get()->Write("qvm_proxy", "http://127.0.0.1:" + std::to_string(proxyPort) + "/");
    // The wrong account: each URL of the list is tried through the proxy, none gets through.
    // The account is kept sealed with the machine key, as AssignQvmProxy stores it.
    ASSERT_TRUE(m_App->SetProxyAccount("user:wrong"));
    LogCapture capture;
    StartListener({true, true, url + "," + url, 1});
    auto count = [&](const std::string& part) { return Count(capture, part); };
    ASSERT_TRUE(WaitFor([&] { return count("4012|") >= 1; }, 8000));
    EXPECT_EQ(ReadFile(log).find("connect"), std::string::npos);
    StopListener();
    std::string proxied = ReadFile(proxyLog);
    EXPECT_GE(std::count(proxied.begin(), proxied.end(), '\n'), 1);
    // The right account carries the heartbeat.
    ASSERT_TRUE(m_App->SetProxyAccount("user:secret"));
    StartListener({true, true, url, 1});
    ASSERT_TRUE(WaitFor([&] { return ReadFile(log).find(" 200 GetHostInfo") != std::string::npos; }, 8000))
        << ReadFile(log);
}

// A CONNECT proxy that refuses the tunnel (407) to some ports and opens it to the others; it writes
// "CONNECT host:port" for every request to its log.
const char* const kRefusingProxy = R"(
import socket, sys, threading
port_file, log_file, refused = sys.argv[1], sys.argv[2], set(sys.argv[3].split(','))
lock = threading.Lock()
def pipe(a, b):
    try:
        while True:
            data = a.recv(65536)
            if not data:
                break
            b.sendall(data)
    except OSError:
        pass
    for s in (a, b):
        try:
            s.shutdown(socket.SHUT_RDWR)
        except OSError:
            pass
def serve(c):
    head = b''
    while b'\r\n\r\n' not in head:
        data = c.recv(4096)
        if not data:
            c.close()
            return
        head += data
    target = head.split(b' ')[1].decode()
    with lock, open(log_file, 'a') as log:
        log.write('CONNECT ' + target + '\n')
    if target.rsplit(':', 1)[1] in refused:
        c.sendall(b'HTTP/1.1 407 Proxy Authentication Required\r\nProxy-Authenticate: Basic realm="q"\r\n'
                  b'Content-Length: 0\r\nConnection: close\r\n\r\n')
        c.close()
        return
    host, port = target.rsplit(':', 1)
    u = socket.create_connection((host, int(port)))
    c.sendall(b'HTTP/1.1 200 Connection established\r\n\r\n')
    threading.Thread(target=pipe, args=(u, c), daemon=True).start()
    pipe(c, u)
srv = socket.socket()
srv.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
srv.bind(('127.0.0.1', 0))
srv.listen(16)
with open(port_file + '.tmp', 'w') as f:
    f.write(str(srv.getsockname()[1]))
import os
os.rename(port_file + '.tmp', port_file)
while True:
    c, _ = srv.accept()
    threading.Thread(target=serve, args=(c,), daemon=True).start()
)";

TEST_F(ListenTest, ProxyRefusalMovesToTheNextUrl)
{
    std::string script = m_Dir / "proxy.py", portFile = m_Dir / "proxy.port", proxyLog = m_Dir / "proxy.log";
    std::ofstream(script) << kRefusingProxy;
    std::vector<uint16_t> refused = {FreePort(), FreePort(), FreePort()};
    std::string refusedList = std::to_string(refused[0]) + "," + std::to_string(refused[1]) + "," +
                              std::to_string(refused[2]);
    m_Children.push_back(
        std::make_unique<Child>(std::vector<std::string>{"python3", script, portFile, proxyLog, refusedList}));
    ASSERT_TRUE(WaitFor([&] { return !ReadFile(portFile).empty(); }, 10000));
    QvaCore::CSettings::Get()->Write("qvm_proxy", "http://127.0.0.1:" + ReadFile(portFile) + "/");
    auto url = [](uint16_t port) { return "https://127.0.0.1:" + std::to_string(port) + "/"; };
    auto connects = [&](uint16_t port) {
        std::string text = ReadFile(proxyLog), line = "CONNECT 127.0.0.1:" + std::to_string(port) + "\n";
        int n = 0;
        for (size_t at = text.find(line); at != std::string::npos; at = text.find(line, at + 1))
            ++n;
        return n;
    };
    // Two refusing URLs: each heartbeat asks the proxy for both, then gives up with one 4012.
    {
        LogCapture capture;
        StartListener({true, true, url(refused[0]) + "," + url(refused[1]), 1});
        ASSERT_TRUE(WaitFor([&] { return Count(capture, "4012|") >= 2; }, 10000));
        StopListener();
        // (The stop may cut one more heartbeat short.)
        int failures = Count(capture, "4012|");
        for (uint16_t port : {refused[0], refused[1]}) {
            EXPECT_GE(connects(port), failures) << port;
            EXPECT_LE(connects(port), failures + 1) << port;
        }
    }
    // Three refusing URLs and the manager, shuffled: every heartbeat reaches the manager, and those
    // that drew a refusing URL first went on through the proxy to the next.
    std::string log = m_Dir / "tunnelled.log";
    uint16_t manager = Manager(log, {"--step", "GET GetHostInfo"});
    std::filesystem::remove(proxyLog);
    LogCapture capture;
    StartListener({true, true, url(refused[0]) + "," + url(refused[1]) + "," + url(refused[2]) + "," + url(manager), 1});
    auto reached = [&] {
        std::string text = ReadFile(log);
        int n = 0;
        for (size_t at = text.find(" 200 GetHostInfo"); at != std::string::npos; at = text.find(" 200 GetHostInfo", at + 1))
            ++n;
        return n;
    };
    ASSERT_TRUE(WaitFor([&] { return reached() >= 6; }, 30000)) << ReadFile(log);
    // Counted before the stop, which may cut one more heartbeat short.
    int failures = Count(capture, "4012|");
    StopListener();
    EXPECT_EQ(failures, 0);
    EXPECT_GE(connects(manager), 6);
    EXPECT_GT(connects(refused[0]) + connects(refused[1]) + connects(refused[2]), 0);  // odds against: 1 in 4^6
}

TEST_F(ListenTest, StopDuringAHeartbeatIsNoFailureToReachTheManager)
{
    // A manager that takes the connection and says nothing: the heartbeat waits in its handshake
    // when the listener stops.
    std::string portFile = m_Dir / "silent.port", acceptLog = m_Dir / "silent.log";
    m_Children.push_back(std::make_unique<Child>(std::vector<std::string>{
        "python3", "-c",
        "import socket, sys\n"
        "s = socket.socket(); s.bind(('127.0.0.1', 0)); s.listen(8); held = []\n"
        "open(sys.argv[1] + '.tmp', 'w').write(str(s.getsockname()[1]))\n"
        "import os; os.rename(sys.argv[1] + '.tmp', sys.argv[1])\n"
        "while True:\n"
        "    held.append(s.accept()[0]); open(sys.argv[2], 'a').write('accepted\\n')\n",
        portFile, acceptLog}));
    ASSERT_TRUE(WaitFor([&] { return !ReadFile(portFile).empty(); }, 10000));
    LogCapture capture;
    StartListener({true, true, "https://127.0.0.1:" + ReadFile(portFile) + "/", 1});
    ASSERT_TRUE(WaitFor([&] { return !ReadFile(acceptLog).empty(); }, 10000));
    StopListener();
    EXPECT_EQ(Count(capture, "4012|"), 0);
}

TEST_F(ListenTest, ActivationRetriesRunBesideTheListener)
{
    // A manager that accepts, waits 2 s and activates nobody.
    std::string log = m_Dir / "retries.log";
    uint16_t manager = Manager(log, {"--delay", "2000"});
    StartListener({true, true, "", 0}, {{"MaxActivationRetryCount", "3"}, {"MaxActivationRetryInterval", "1000"}});
    std::string result;
    EXPECT_TRUE(m_Listener->InitiateActivation("127.0.0.1", manager, {}, result));
    EXPECT_NE(result.find("Error: activation was not successful."), std::string::npos) << result;
    EXPECT_TRUE(m_Listener->IsActivationRetryPending());
    EXPECT_EQ(m_Listener->GetManagerUrl(), "https://127.0.0.1:" + std::to_string(manager) + "/");
    // While a retry waits on the manager, other clients are served: judged by the manager's log, an
    // answer that comes while the retry's session is still open did not wait for it; only where that
    // session closed meanwhile does the time tell.
    ASSERT_TRUE(WaitFor([&] {
        auto sessions = Sessions(log);
        return sessions.size() >= 2 && !sessions.back().close;
    }, 8000));
    const size_t retry = Sessions(log).size() - 1;
    auto begin = std::chrono::steady_clock::now();
    EXPECT_EQ(Curl("GetHostInfo"), "200");
    if (Sessions(log)[retry].close) {
        EXPECT_LT(std::chrono::steady_clock::now() - begin, std::chrono::milliseconds(1800));
    }
    ASSERT_TRUE(WaitFor([&] { return !m_Listener->IsActivationRetryPending(); }, 20000));
    EXPECT_EQ(Sessions(log).size(), 4u);  // the first try and three retries
    EXPECT_EQ(m_Listener->GetManagerUrl(), "");
    EXPECT_EQ(m_Listener->GetHeartbeatInterval(), 0u);
    EXPECT_FALSE(m_App->IsActivated());
    // An address with a colon goes in brackets.
    std::string none;
    m_Listener->InitiateActivation("::1", FreePort(), {}, none);
    EXPECT_NE(none.find("Attempting to connect to https://[::1]:"), std::string::npos) << none;
}

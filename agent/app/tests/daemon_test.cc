// qv_agent as a process: the daemon, its pid file, its databases, its stop in order.
// Each agent runs under a program name of its own, so that its pid file cannot meet another's.

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/ptrace.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>

#include "agent/core/tests/TestSupport.h"
#include "keyhold/sealed.h"

using agenttest::Quote;
using agenttest::Shell;

namespace {

// A daemon's start and stop on a loaded machine: bounded at 90 s.
template <class Condition>
bool WaitFor(Condition condition)
{
    return agenttest::WaitFor(condition, 90'000);
}

std::string ReadFile(const std::string& path)
{
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

bool Alive(pid_t pid)
{
    return pid > 0 && kill(pid, 0) == 0;
}

class Agent {
public:
    Agent()
    {
        static std::atomic<int> counter{0};
        m_Name = "qvt" + std::to_string(getpid()) + "_" + std::to_string(counter++);
        m_Program = m_Dir / m_Name;
        m_Work = m_Dir / "wd";
        EXPECT_EQ(symlink(QV_AGENT_BINARY, m_Program.c_str()), 0);
        std::filesystem::create_directories(m_Work);
        // A port of its own: an agent that cannot listen stops, and tests run side by side.
        std::ofstream(m_Work + "/" + m_Name + ".ini")
            << "Trace.file_name=trace.log\nListenPort=" << agenttest::FreePort() << "\n";
    }
    ~Agent()
    {
        pid_t pid = Pid();
        if (Alive(pid))
            kill(pid, SIGKILL);
        std::remove(PidFile().c_str());
    }

    int Start(const std::string& options = "") { return StartWithOutput(options).status; }
    // The start with what it wrote to standard output and error before it detached.
    agenttest::CommandResult StartWithOutput(const std::string& options = "")
    {
        return Shell(Quote(m_Program) + " -w " + Quote(m_Work) + " " + options + " </dev/null");
    }
    // The same start in a mount namespace of its own whose /dev/log is the given socket, so that
    // what the agent sends to syslog reaches the test; the daemon stays in the namespace.
    agenttest::CommandResult StartWithLogSocket(const std::string& socket)
    {
        const std::string old = m_Dir / "olddev";
        const std::string script =
            "set -e; mkdir -p " + Quote(old) + "; mount --rbind /dev " + Quote(old) +
            "; mount -t tmpfs -o mode=755 tmpfs /dev; for n in null zero full random urandom tty; do [ -e " +
            Quote(old) + "/$n ] || continue; touch /dev/$n; mount --bind " + Quote(old) +
            "/$n /dev/$n; done; mkdir /dev/shm /dev/pts; ln -s /proc/self/fd /dev/fd; ln -s " + Quote(socket) +
            " /dev/log; exec " + Quote(m_Program) + " -w " + Quote(m_Work) + " </dev/null";
        return Shell("unshare -m --propagation private sh -c " + Quote(script));
    }
    // A foreground (debug) run as a child of the test; its standard error goes to a file.
    // `traced`: the child asks to be traced by the test (its exec stops it first).
    pid_t Spawn(const std::vector<std::string>& options, bool traced = false)
    {
        pid_t child = fork();
        if (child == 0) {
            freopen(Stderr().c_str(), "w", stderr);
            if (traced) {
                // The leak checker stops the world with ptrace at the exit, which a traced process refuses.
                const char* asan = getenv("ASAN_OPTIONS");
                setenv("ASAN_OPTIONS", (std::string(asan ? asan : "") + ":detect_leaks=0").c_str(), 1);
                ptrace(PTRACE_TRACEME, 0, nullptr, nullptr);
            }
            std::vector<std::string> args{m_Program, "-w", m_Work};
            args.insert(args.end(), options.begin(), options.end());
            std::vector<char*> argv;
            for (auto& arg : args)
                argv.push_back(arg.data());
            argv.push_back(nullptr);
            execv(m_Program.c_str(), argv.data());
            _exit(127);
        }
        return child;
    }

    // A foreground run traced to its end: what /proc/PID/cmdline shows when the process is about to
    // exit (held there by the kernel's exit stop, its memory still its own), and its exit status
    // (-1: no exit stop within the bound).
    std::string CommandLineAtExit(const std::vector<std::string>& options, int* exitStatus)
    {
        *exitStatus = -1;
        pid_t child = Spawn(options, true);
        std::string seen;
        bool traced = false;
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(90);
        while (true) {
            int status = 0;
            pid_t got = waitpid(child, &status, WNOHANG);
            if (got == 0) {
                if (std::chrono::steady_clock::now() > end) {
                    kill(child, SIGKILL);
                    waitpid(child, &status, 0);
                    return seen;
                }
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
                continue;
            }
            if (got != child || WIFEXITED(status) || WIFSIGNALED(status)) {
                if (got == child && WIFEXITED(status) && !seen.empty())
                    *exitStatus = WEXITSTATUS(status);
                return seen;
            }
            int deliver = 0;
            if (!traced) {  // the stop at the exec
                ptrace(PTRACE_SETOPTIONS, child, nullptr, PTRACE_O_TRACEEXIT | PTRACE_O_EXITKILL);
                traced = true;
            } else if (status >> 8 == (SIGTRAP | (PTRACE_EVENT_EXIT << 8))) {
                seen = ReadFile("/proc/" + std::to_string(child) + "/cmdline");
            } else if (WSTOPSIG(status) != SIGTRAP) {
                deliver = WSTOPSIG(status);
            }
            ptrace(PTRACE_CONT, child, nullptr, reinterpret_cast<void*>(static_cast<intptr_t>(deliver)));
        }
    }

    std::string PidFile() const { return "/var/run/" + m_Name + ".pid"; }
    pid_t Pid() const { return static_cast<pid_t>(std::atoi(ReadFile(PidFile()).c_str())); }
    std::string Trace() const { return ReadFile(m_Work + "/log/trace.log"); }
    std::string Stderr() const { return m_Dir / "stderr.txt"; }
    std::string Db(const std::string& file) const { return m_Work + "/" + file; }
    std::string AgentDb() const { return Db(m_Name + ".db"); }
    std::string Events() const
    {
        return Shell("sqlite3 -batch " + Quote(AgentDb()) + " 'SELECT code FROM AgentEvents ORDER BY rowid;' | tr '\\n' ' '")
            .output;
    }
    // One query on the agent database through the sqlite3 shell.
    std::string Sql(const std::string& sql) const
    {
        return Shell("sqlite3 -batch " + Quote(AgentDb()) + " " + Quote(sql)).output;
    }
    std::string SealedKeyHex() const { return Sql("SELECT hex(valueBinary) FROM Settings WHERE name='7gInfo';"); }
    // The database key as this machine opens it from "7gInfo"; empty when it does not open.
    std::string DatabaseKey() const
    {
        std::string hex = SealedKeyHex();
        std::vector<uint8_t> sealed, plain;
        for (size_t i = 0; i + 1 < hex.size() && hex[i] != '\n'; i += 2)
            sealed.push_back(static_cast<uint8_t>(std::stoi(hex.substr(i, 2), nullptr, 16)));
        if (!Keyhold::OpenSealed(sealed, plain, nullptr))
            return {};
        return std::string(plain.begin(), plain.end());
    }
    // A statement run by the sqlcipher shell on an encrypted database under the key.
    std::string Cipher(const std::string& file, const std::string& key, const std::string& sql) const
    {
        return Shell(agenttest::SqlcipherCommand(Db(file), key, sql)).output;
    }
    std::string Work() const { return m_Work; }
    std::string Program() const { return m_Program; }
    bool StopAndWait(pid_t pid, int signal = SIGTERM)
    {
        kill(pid, signal);
        return WaitFor([pid] { return !Alive(pid); });
    }

    std::string m_Name;

private:
    agenttest::TempDir m_Dir;
    std::string m_Program;
    std::string m_Work;
};

// Positions of the lines in the text, each searched after the one before; npos when out of order.
bool InOrder(const std::string& text, const std::vector<std::string>& lines)
{
    size_t at = 0;
    for (const auto& line : lines) {
        at = text.find(line, at);
        if (at == std::string::npos) {
            ADD_FAILURE() << "missing or out of order: " << line;
            return false;
        }
    }
    return true;
}

class DaemonTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (access("/var/run", W_OK) != 0)
            GTEST_SKIP() << "the pid file needs a writable /var/run";
    }
};

}  // namespace

TEST_F(DaemonTest, StartsAsDaemonAndStopsInOrder)
{
    Agent agent;
    ASSERT_EQ(agent.Start(), 0);  // the parent
    ASSERT_TRUE(WaitFor([&] { return Alive(agent.Pid()); })) << agent.Trace();
    pid_t daemon = agent.Pid();

    for (const char* file : {"si.db", "lca.db", "am.db", "nvs.db"})
        EXPECT_TRUE(std::filesystem::exists(agent.Db(file))) << file;
    EXPECT_EQ(Shell("sqlite3 -batch " + Quote(agent.AgentDb()) +
                    " 'PRAGMA user_version; SELECT COUNT(*), length(guid) FROM DatabaseInfo;'")
                  .output,
              "3\n1|36\n");
    // No filter module runs here: the configuration thread's open stores event 1000 with the device.
    EXPECT_EQ(agent.Events(), "5005 5000 1000 ");
    EXPECT_EQ(Shell("sqlite3 -batch " + Quote(agent.AgentDb()) + " 'SELECT * FROM AgentEvents WHERE code = 1000;'")
                  .output.find("/dev/qva|") != std::string::npos,
              true);
    EXPECT_EQ(agent.Cipher("si.db", agent.DatabaseKey(), "PRAGMA user_version;"), "24\n");
    EXPECT_NE(Shell("sqlcipher -batch " + Quote(agent.Db("si.db")) + " 'SELECT COUNT(*) FROM sqlite_master;'").status, 0);

    // A second agent of the same name refuses to start and leaves the first alone: it changes no file
    // and writes no event into the running agent's log.
    struct stat before {};
    ASSERT_EQ(stat(agent.AgentDb().c_str(), &before), 0);
    std::string events = agent.Events();
    EXPECT_EQ(agent.Start(), 1);
    struct stat after {};
    ASSERT_EQ(stat(agent.AgentDb().c_str(), &after), 0);
    EXPECT_EQ(after.st_mtim.tv_sec, before.st_mtim.tv_sec);
    EXPECT_EQ(after.st_mtim.tv_nsec, before.st_mtim.tv_nsec);
    EXPECT_EQ(agent.Events(), events);
    EXPECT_EQ(agent.Pid(), daemon);
    EXPECT_TRUE(Alive(daemon));

    // A broken pipe is no reason to die: the stop below must still run in order.
    kill(daemon, SIGPIPE);
    ASSERT_TRUE(agent.StopAndWait(daemon));
    EXPECT_FALSE(std::filesystem::exists(agent.PidFile()));
    EXPECT_EQ(agent.Events(), "5005 5000 1000 5003 5006 ");
    std::string trace = agent.Trace();
    InOrder(trace, {"UpdateKernelLoop()", "CListenThread::OnRun()", "CInterfaceWatcherThread::OnRun()"});
    InOrder(trace, {"Caught signal 15 - exiting.", "MainLoop() exit", "OnExit() enter", "Shutting down CListenThread...",
                    "CListenThread terminated", "Shutting down CInterfaceWatcherThread...",
                    "Shutting down CSystemIntegrityThread...", "Shutting down CLogReaderThread...",
                    "Shutting down CSSLCertThread...", "Shutting down CScheduledTaskThread...",
                    "Shutting down CConfigUpdateThread...", "CConfigUpdateThread terminated", "OnExit() exit"});
}

// A start that cannot serve says so: the starting command exits non-zero with the reason on standard
// error, and the daemon it forked is gone with its pid file.
TEST_F(DaemonTest, FailedBindIsTheStartingCommandsFailure)
{
    Agent agent;
    int taken = socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(taken, 0);
    sockaddr_in6 address{};
    address.sin6_family = AF_INET6;
    address.sin6_addr = in6addr_any;
    socklen_t length = sizeof address;
    ASSERT_EQ(bind(taken, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(listen(taken, 1), 0);
    ASSERT_EQ(getsockname(taken, reinterpret_cast<sockaddr*>(&address), &length), 0);
    int port = ntohs(address.sin6_port);
    std::ofstream(agent.Work() + "/" + agent.m_Name + ".ini") << "Trace.file_name=trace.log\nListenPort=" << port << "\n";
    auto r = Shell(Quote(agent.Program()) + " -w " + Quote(agent.Work()) + " </dev/null");
    close(taken);
    EXPECT_EQ(r.status, 1) << r.output;
    EXPECT_NE(r.output.find("qv_agent: unable to bind to port " + std::to_string(port) + ": Address already in use"),
              std::string::npos)
        << r.output;
    EXPECT_TRUE(WaitFor([&] { return !std::filesystem::exists(agent.PidFile()); }));
}

TEST_F(DaemonTest, RestartsAfterTheFirstWasKilled)
{
    Agent agent;
    ASSERT_EQ(agent.Start(), 0);
    ASSERT_TRUE(WaitFor([&] { return Alive(agent.Pid()); }));
    pid_t first = agent.Pid();
    ASSERT_TRUE(agent.StopAndWait(first, SIGKILL));
    ASSERT_TRUE(std::filesystem::exists(agent.PidFile()));  // left behind, naming a dead process

    ASSERT_EQ(agent.Start(), 0);
    ASSERT_TRUE(WaitFor([&] { return agent.Pid() != first && Alive(agent.Pid()); }));
    EXPECT_TRUE(agent.StopAndWait(agent.Pid()));
    EXPECT_FALSE(std::filesystem::exists(agent.PidFile()));
}

TEST_F(DaemonTest, DebugStaysInTheForegroundAndRescueOnlyInitialises)
{
    Agent agent;
    pid_t child = agent.Spawn({"--debug"});
    ASSERT_TRUE(WaitFor([&] { return ReadFile(agent.Stderr()).find("CScheduledTaskThread::OnRun()") != std::string::npos; }))
        << ReadFile(agent.Stderr());
    EXPECT_TRUE(Alive(child));  // no fork: the process started is the agent
    EXPECT_FALSE(std::filesystem::exists(agent.PidFile()));
    kill(child, SIGINT);
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    EXPECT_NE(ReadFile(agent.Stderr()).find("OnExit() exit"), std::string::npos);

    Agent rescue;
    EXPECT_EQ(rescue.Start("--rescue"), 0);
    EXPECT_FALSE(std::filesystem::exists(rescue.PidFile()));
    EXPECT_EQ(rescue.Events(), "5005 5000 5003 5006 ");  // started, no main loop, stopped
    EXPECT_EQ(rescue.Trace().find("MainLoop() enter"), std::string::npos);
}

// The rescue password leaves the agent's arguments at once: /proc/PID/cmdline, which every user
// reads, shows every other argument and no password, however the option is spelled, in a rescue run
// (read at its end, where the kernel holds a traced process before it lets its memory go) and while
// an agent runs. Before, the password stayed there for the process's whole life.
TEST_F(DaemonTest, RescuePasswordLeavesTheCommandLine)
{
    const std::string pw = "Resc-Pw0rd-7";
    struct Case {
        std::vector<std::string> options;
        int status;  // the run's exit status
        std::string kept;  // an argument still seen whole (or the option before the blanked value)
    } cases[] = {
        {{"--rescue", "-P", pw}, 0, "--rescue"},
        {{"--rescue", "-P" + pw}, 0, "--rescue"},
        {{"-rP" + pw, "-H", "1"}, 0, "-rP"},
        {{"--rescue", "--password=" + pw}, 0, "--password="},
        {{"--rescue", "--password", pw}, 0, "--password"},
        {{"--pass", pw, "--rescue"}, 0, "--pass"},
        {{"--rescue", "-P", "first-" + pw, "--password", pw}, 0, "--rescue"},
        // A refused line is blanked as well: the fault before or after the password, an abbreviation
        // that begins two options (--port and --password), a parameter the agent takes none of.
        {{"--rescue", "-P", pw, "--bogus"}, 1, "--bogus"},
        {{"--bogus", "--rescue", "-P", pw}, 1, "--bogus"},
        {{"--rescue", "--p=" + pw}, 1, "--p="},
        {{"--rescue", "--p", pw}, 1, "--p"},
        {{"--rescue", "-P", pw, "stray"}, 1, "stray"},
        {{"--rescue", "-H", "7", "-P", pw}, 1, "-H"},
    };
    for (const Case& c : cases) {
        Agent rescue;
        int status = 0;
        std::string seen = rescue.CommandLineAtExit(c.options, &status);
        std::string shown = seen;
        std::replace(shown.begin(), shown.end(), '\0', ' ');
        std::string what = c.options[0] + " " + c.options[1] + " ...: " + shown;
        EXPECT_EQ(status, c.status) << what << ReadFile(rescue.Stderr());
        EXPECT_NE(seen.find(std::string("\0", 1) + c.kept), std::string::npos) << what;
        EXPECT_NE(seen.find(rescue.Work()), std::string::npos) << what;
        EXPECT_EQ(seen.find("Pw0rd"), std::string::npos) << what;
    }

    // An agent that runs: its arguments as another user reads them, while it serves.
    Agent agent;
    pid_t child = agent.Spawn({"--debug", "--password", pw});
    ASSERT_TRUE(WaitFor([&] { return ReadFile(agent.Stderr()).find("CScheduledTaskThread::OnRun()") != std::string::npos; }))
        << ReadFile(agent.Stderr());
    std::string seen = ReadFile("/proc/" + std::to_string(child) + "/cmdline");
    EXPECT_NE(seen.find(std::string("--debug\0--password\0", 19)), std::string::npos) << seen;
    EXPECT_EQ(seen.find("Pw0rd"), std::string::npos) << seen;
    kill(child, SIGINT);
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
}

TEST_F(DaemonTest, DatabaseKeyIsSealedToTheMachine)
{
    Agent agent;
    auto runOnce = [&] {
        ASSERT_EQ(agent.Start(), 0);
        ASSERT_TRUE(WaitFor([&] { return Alive(agent.Pid()) && agent.Events().find("5000") != std::string::npos; }));
        ASSERT_TRUE(agent.StopAndWait(agent.Pid()));
    };
    runOnce();
    EXPECT_GT(std::stoi("0" + agent.Sql("SELECT length(valueBinary) FROM Settings WHERE name='7gInfo';")), 63);
    std::string key = agent.DatabaseKey();
    ASSERT_EQ(key.size(), 32u);
    EXPECT_EQ(key.find_first_not_of("abcdefghjklmnpqrstuvwxyz!@$%^-+23456789ABCDEFGHJKLMNPQRSTUVWXYZ"), std::string::npos);
    for (const char* file : {"si.db", "lca.db", "am.db", "nvs.db"}) {
        EXPECT_EQ(agent.Cipher(file, key, "SELECT count(*) > 0 FROM sqlite_master;"), "1\n") << file;
        EXPECT_NE(agent.Cipher(file, "not-the-key", "SELECT count(*) FROM sqlite_master;"), "1\n") << file;
    }

    // A second start opens the envelope and writes nothing back.
    std::string sealed = agent.SealedKeyHex();
    runOnce();
    EXPECT_EQ(agent.SealedKeyHex(), sealed);
    EXPECT_EQ(agent.DatabaseKey(), key);

    // An envelope that no longer opens: the old databases go aside under a time stamp, an event names
    // each, the old envelope is kept, and the agent runs on fresh databases.
    agent.Sql("UPDATE Settings SET valueBinary=randomblob(200) WHERE name='7gInfo';");
    std::string garbage = agent.SealedKeyHex();
    runOnce();
    std::string fresh = agent.DatabaseKey();
    ASSERT_EQ(fresh.size(), 32u);
    EXPECT_NE(fresh, key);
    EXPECT_EQ(agent.Sql("SELECT hex(valueBinary) FROM Settings WHERE name LIKE '7gInfo.%';"), garbage);
    std::string renamed = agent.Sql("SELECT data FROM AgentEvents WHERE code=3006 ORDER BY rowid;");
    for (const char* file : {"si.db", "lca.db", "am.db", "nvs.db"}) {
        size_t at = renamed.find("/" + std::string(file) + " -> ");
        ASSERT_NE(at, std::string::npos) << renamed;
        size_t from = renamed.find(" -> ", at) + 4;
        std::string aside = renamed.substr(from, renamed.find('|', from) - from);
        EXPECT_EQ(agent.Cipher(aside.substr(agent.Work().size() + 1), key, "SELECT count(*) > 0 FROM sqlite_master;"),
                  "1\n")
            << aside;
        EXPECT_EQ(agent.Cipher(file, fresh, "SELECT count(*) > 0 FROM sqlite_master;"), "1\n") << file;
    }

    // The first key kept aside opens again (the machine is back to the traits it was sealed with)
    // while the current one does not: its databases come back and it is the key again; the
    // databases of the key that no longer opens go aside in their turn.
    const std::string stamp = "20000101000000";
    agent.Sql("DELETE FROM Settings WHERE name LIKE '7gInfo.%';");
    agent.Sql("INSERT INTO Settings (name, valueBinary) VALUES ('7gInfo." + stamp + "', x'" + sealed.substr(0, sealed.find('\n')) + "');");
    for (const char* file : {"si.db", "lca.db", "am.db", "nvs.db"}) {
        std::string aside = agent.Sql("SELECT substr(data, instr(data, ' -> ') + 4) FROM AgentEvents WHERE code=3006 "
                                      "AND data LIKE '%/" + std::string(file) + " -> %' ORDER BY rowid LIMIT 1;");
        aside = aside.substr(0, aside.find('|'));
        ASSERT_EQ(rename(aside.c_str(), agent.Db(std::string(file) + "." + stamp).c_str()), 0) << aside;
    }
    agent.Sql("UPDATE Settings SET valueBinary=randomblob(200) WHERE name='7gInfo';");
    runOnce();
    EXPECT_EQ(agent.DatabaseKey(), key);
    EXPECT_EQ(agent.Sql("SELECT count(*) FROM Settings WHERE name = '7gInfo." + stamp + "';"), "0\n");
    for (const char* file : {"si.db", "lca.db", "am.db", "nvs.db"}) {
        EXPECT_EQ(agent.Cipher(file, key, "SELECT count(*) > 0 FROM sqlite_master;"), "1\n") << file;
        EXPECT_FALSE(std::filesystem::exists(agent.Db(std::string(file) + "." + stamp))) << file;
    }
}


// A damaged si.db (its first page overwritten after a clean stop) stops no daemon: the start says why on
// standard error and in the trace, the file is set aside as si.db.<stamp>, event 3010 is stored and a
// new baseline completes in a new si.db.
TEST_F(DaemonTest, DamagedIntegrityDatabaseIsSetAsideAndTheAgentRuns)
{
    Agent agent;
    ASSERT_EQ(agent.Start(), 0);
    ASSERT_TRUE(WaitFor([&] { return Alive(agent.Pid()) && agent.Events().find("5000") != std::string::npos; }));
    ASSERT_TRUE(agent.StopAndWait(agent.Pid()));
    {
        std::fstream f(agent.Db("si.db"), std::ios::in | std::ios::out | std::ios::binary);
        f.write(std::string(4096, '\xA5').data(), 4096);
        ASSERT_TRUE(bool(f));
    }
    // The restart's syslog goes to a socket of the test's own (root only: a mount namespace).
    agenttest::TempDir sink;
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const std::string socketPath = sink / "log.sock";
    std::strncpy(address.sun_path, socketPath.c_str(), sizeof address.sun_path - 1);
    const int logSocket = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    const bool ownSyslog = geteuid() == 0 && logSocket >= 0 &&
                           bind(logSocket, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
                           Shell("command -v unshare").status == 0;
    auto started = ownSyslog ? agent.StartWithLogSocket(socketPath) : agent.StartWithOutput();
    ASSERT_EQ(started.status, 0) << started.output;
    // The reason, before the daemon detached: a line with the file and what SQLite said of it.
    auto saysWhy = [&](const std::string& text) {
        std::istringstream lines(text);
        for (std::string line; std::getline(lines, line);)
            if (line.find(agent.Db("si.db") + "'") != std::string::npos && line.find("SQLITE_") != std::string::npos)
                return true;
        return false;
    };
    EXPECT_TRUE(saysWhy(started.output)) << started.output;
    ASSERT_TRUE(WaitFor([&] { return Alive(agent.Pid()) && agent.Events().find("3010") != std::string::npos; }))
        << agent.Events();
    if (ownSyslog) {
        std::string syslog;
        char message[8192];
        ssize_t n;
        while ((n = recv(logSocket, message, sizeof message, MSG_DONTWAIT)) > 0)
            syslog.append(message, size_t(n)).append("\n");
        EXPECT_TRUE(saysWhy(syslog)) << syslog;
        EXPECT_NE(syslog.find("3010|The integrity database " + agent.Db("si.db") + " was damaged. It was set aside as "),
                  std::string::npos)
            << syslog;
    }
    if (logSocket >= 0)
        close(logSocket);
    std::vector<std::string> aside;
    for (const auto& entry : std::filesystem::directory_iterator(agent.Work()))
        if (entry.path().filename().string().rfind("si.db.", 0) == 0)
            aside.push_back(entry.path().filename().string());
    ASSERT_EQ(aside.size(), 1u);
    EXPECT_EQ(aside[0].size(), std::string("si.db.YYYYmmddHHMMSS").size()) << aside[0];
    EXPECT_NE(agent.Trace().find("was damaged. It was set aside as " + agent.Db(aside[0])), std::string::npos);
    EXPECT_TRUE(saysWhy(agent.Trace()));
    const std::string key = agent.DatabaseKey();
    EXPECT_TRUE(WaitFor([&] {
        return agent.Cipher("si.db", key, "SELECT COUNT(*) > 0 FROM Scans WHERE endTime NOT NULL;") == "1\n";
    }))
        << "no baseline completed";
    EXPECT_EQ(agent.Cipher("si.db", key, "PRAGMA quick_check;"), "ok\n");
    EXPECT_TRUE(Alive(agent.Pid()));
    EXPECT_TRUE(agent.StopAndWait(agent.Pid()));
}

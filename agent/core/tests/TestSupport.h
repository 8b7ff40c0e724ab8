#pragma once
// Helpers shared by the agent's tests: a scratch directory, shell commands, captured log lines, an
// application object started in-process.

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "agent/app/AgentApp.h"
#include "qvacore/Log.h"

namespace agenttest {

class TempDir {
public:
    TempDir()
    {
        std::string pattern = (std::filesystem::temp_directory_path() / "qvagent.XXXXXX").string();
        if (!mkdtemp(pattern.data()))
            std::abort();
        m_Path = pattern;
    }
    // Never throws (a throw here ends the test binary): a daemon or thread still finishing may add a
    // file while the tree goes, so the removal is tried again for up to a second.
    ~TempDir()
    {
        std::error_code error;
        for (int i = 0; i < 20 && std::filesystem::remove_all(m_Path, error) == static_cast<std::uintmax_t>(-1); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    const std::string& Path() const { return m_Path; }
    std::string operator/(const std::string& name) const { return m_Path + "/" + name; }

private:
    std::string m_Path;
};

struct CommandResult {
    int status;
    std::string output;
};

// Runs a shell command; its standard output and error together.
inline CommandResult Shell(const std::string& command)
{
    CommandResult result{-1, {}};
    FILE* pipe = popen((command + " 2>&1").c_str(), "r");
    if (!pipe)
        return result;
    char buffer[4096];
    size_t n;
    while ((n = fread(buffer, 1, sizeof buffer, pipe)) > 0)
        result.output.append(buffer, n);
    int status = pclose(pipe);
    result.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return result;
}

inline std::string Quote(const std::string& text)
{
    std::string quoted = "'";
    for (char c : text) {
        if (c == '\'')
            quoted += "'\\''";
        else
            quoted += c;
    }
    return quoted + "'";
}

// A raw 256-bit database key for the tests whose subject is not the key itself. SQLCipher takes
// it as it is, where a passphrase costs tens of thousands of PBKDF2 rounds at every connection
// (seconds of CPU under the sanitizers for each thread's open); every page is still encrypted and
// authenticated, and the sqlcipher shell reads the files under the same key.
inline const char* const kRawDatabaseKey = "x'0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef'";

// The sqlcipher shell's command for a script run on an encrypted database of the agent under the
// key, at the given page size: the agent's by default, the shell's own (1 KiB) with 0.
inline std::string SqlcipherCommand(const std::string& file, const std::string& key, const std::string& sql,
                                    int pageSize = 4096)
{
    std::string literal;
    for (char c : key)
        literal += c == '\'' ? std::string("''") : std::string(1, c);
    std::string pragmas = Quote("PRAGMA key='" + literal + "';");
    if (pageSize)
        pragmas += " " + Quote("PRAGMA cipher_page_size = " + std::to_string(pageSize) + ";");
    return "printf '%s\\n' " + pragmas + " " + Quote(sql) + " | sqlcipher -batch -bail " + Quote(file);
}

// Moves the calling thread into a network namespace of its own with loopback up; the threads and
// programs it starts from then on are there too. A test that gives an interface an address does it
// there: the interface list of the host is a machine trait, and another test's agent, writing its
// filter file under one machine key while its compiler reads it under another, would fail.
inline bool PrivateNetwork()
{
    return unshare(CLONE_NEWNET) == 0 && Shell("ip link set lo up").status == 0;
}

// Starts an application object in-process as the daemon does before its threads: the command line
// `args` (the program's path first), the databases, the database key and the TLS identity. The name
// of the step that failed, or an empty text.
inline std::string InitApp(CAgentApp& app, std::vector<std::string> args)
{
    std::vector<char*> argv;
    for (auto& arg : args)
        argv.push_back(arg.data());
    if (!app.ParseCommandLine(static_cast<int>(argv.size()), argv.data()))
        return "ParseCommandLine";
    if (!app.PerformSchemaManagement(true, false))
        return "PerformSchemaManagement";
    if (!app.InitDbEncryptionKey())
        return "InitDbEncryptionKey";
    if (!app.InitSSL())
        return "InitSSL";
    return std::string();
}

// A loopback TCP port that was free a moment ago (for a listener the test starts next).
inline uint16_t FreePort()
{
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof a;
    bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    getsockname(fd, reinterpret_cast<sockaddr*>(&a), &length);
    close(fd);
    return ntohs(a.sin_port);
}

// Polls a condition every 25 ms for at most `ms` on an idle machine; its last answer. Every caller
// waits for something that must come, so the bound only says when to give up: three times the time
// named, as a machine that runs the whole suite at once on two cores does everything that much slower
// (the end-to-end scripts' waits have the same slack).
template <class Condition>
bool WaitFor(Condition condition, int ms)
{
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(3LL * ms);
    while (std::chrono::steady_clock::now() < end) {
        if (condition())
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
    return condition();
}

// A whole file as text; empty when it cannot be read.
inline std::string ReadText(const std::string& path)
{
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// Collects what the agent logs while it lives, from every thread.
class LogCapture {
public:
    LogCapture() : m_Capture(m_Text, 0, false, false) {}
    std::vector<std::string> Lines() const
    {
        std::string text = m_Capture.Text();
        std::vector<std::string> lines;
        size_t start = 0;
        while (start < text.size()) {
            size_t end = text.find('\n', start);
            if (end == std::string::npos)
                end = text.size();
            lines.push_back(text.substr(start, end - start));
            start = end + 1;
        }
        return lines;
    }
    bool Contains(const std::string& part) const { return m_Capture.Text().find(part) != std::string::npos; }

private:
    std::string m_Text;
    QvaCore::CLogCapture m_Capture;
};

// A UDP socket on 127.0.0.1 that catches what the sender sends.
class Collector {
public:
    Collector()
    {
        m_Fd = socket(AF_INET, SOCK_DGRAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        bind(m_Fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
        socklen_t length = sizeof address;
        getsockname(m_Fd, reinterpret_cast<sockaddr*>(&address), &length);
        m_Port = ntohs(address.sin_port);
        timeval timeout{5, 0};
        setsockopt(m_Fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    }
    ~Collector() { close(m_Fd); }
    int Port() const { return m_Port; }
    std::string Receive()
    {
        std::string buffer(70000, '\0');
        ssize_t n = recv(m_Fd, buffer.data(), buffer.size(), 0);
        buffer.resize(n > 0 ? static_cast<size_t>(n) : 0);
        return buffer;
    }
    // A datagram that arrives within `ms` milliseconds, or an empty text.
    std::string ReceiveWithin(int ms)
    {
        pollfd p{m_Fd, POLLIN, 0};
        return poll(&p, 1, ms) == 1 ? Receive() : std::string();
    }

private:
    int m_Fd = -1;
    int m_Port = 0;
};

// Writes the datagram as a raw-IPv4 capture to the syslog port and lets tshark decode it: facility,
// level, hostname, UDP length and message, tab-separated.
inline std::string Tshark(const agenttest::TempDir& dir, const std::string& payload)
{
    auto be16 = [](std::string& out, size_t v) {
        out += static_cast<char>((v >> 8) & 0xff);
        out += static_cast<char>(v & 0xff);
    };
    std::string packet = "\x45";
    packet += '\0';
    be16(packet, 28 + payload.size());
    packet += std::string("\0\0\0\0\x40\x11\0\0\x7f\0\0\x01\x7f\0\0\x01", 16);
    be16(packet, 40000);
    be16(packet, 514);
    be16(packet, 8 + payload.size());
    be16(packet, 0);
    packet += payload;
    auto le32 = [](std::string& out, uint32_t v) {
        for (int i = 0; i < 4; ++i)
            out += static_cast<char>((v >> (8 * i)) & 0xff);
    };
    std::string file;
    le32(file, 0xa1b2c3d4);
    file += std::string("\x02\0\x04\0", 4);
    le32(file, 0);
    le32(file, 0);
    le32(file, 262144);
    le32(file, 101);  // raw IP
    le32(file, 0);
    le32(file, 0);
    le32(file, static_cast<uint32_t>(packet.size()));
    le32(file, static_cast<uint32_t>(packet.size()));
    file += packet;
    std::ofstream(dir / "d.pcap", std::ios::binary) << file;
    return agenttest::Shell("tshark -r " + agenttest::Quote(dir / "d.pcap") +
                            " -T fields -e syslog.facility -e syslog.level -e syslog.hostname -e udp.length"
                            " -e syslog.msg 2>/dev/null | cat")
        .output;
}

// A child process, killed at the end.
class Child {
public:
    explicit Child(const std::vector<std::string>& args)
    {
        // Everything the child needs is made before the fork: in the child of a threaded process
        // only async-signal-safe calls are sound until the exec (no allocation).
        std::vector<char*> argv;
        for (auto& arg : args)
            argv.push_back(const_cast<char*>(arg.c_str()));
        argv.push_back(nullptr);
        m_Pid = fork();
        if (m_Pid == 0) {
            int null = open("/dev/null", O_RDWR);
            dup2(null, 0);
            execvp(argv[0], argv.data());
            _exit(127);
        }
    }
    ~Child() { Stop(); }
    // SIGTERM, and SIGKILL for a child still there 10 s later: a stop never waits without a bound.
    void Stop()
    {
        if (m_Pid <= 0)
            return;
        kill(m_Pid, SIGTERM);
        for (int i = 0; i < 400 && waitpid(m_Pid, nullptr, WNOHANG) == 0; ++i)
            usleep(25000);
        if (waitpid(m_Pid, nullptr, WNOHANG) == 0) {
            kill(m_Pid, SIGKILL);
            waitpid(m_Pid, nullptr, 0);
        }
        m_Pid = -1;
    }

private:
    pid_t m_Pid = -1;
};

}  // namespace agenttest

#include "qvacore/netstream.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

namespace {

using QvaCore::CNetStream;

// Numeric addresses connect without a lookup; a refused port is an error naming host and port.
TEST(NetStream, NumericAddressesAndRefusal)
{
    int srv = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    ASSERT_EQ(bind(srv, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    ASSERT_EQ(listen(srv, 4), 0);
    ASSERT_EQ(getsockname(srv, reinterpret_cast<sockaddr*>(&a), &len), 0);
    uint16_t port = ntohs(a.sin_port);

    CNetStream s;
    s.SetTimeout(2000);
    EXPECT_TRUE(s.Connect("127.0.0.1", port)) << s.GetError();
    close(srv); // the port is now closed
    EXPECT_FALSE(s.Connect("127.0.0.1", port));
    EXPECT_EQ(s.GetError().rfind("127.0.0.1:" + std::to_string(port) + ": ", 0), 0u) << s.GetError();
    EXPECT_FALSE(s.TimedOut());
}

// A name server that never answers: the lookup ends at the stream's time-out, not at the
// resolver's own retries. Runs in private mount and network namespaces (root only).
TEST(NetStream, NameLookupEndsAtTheTimeout)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root for namespaces";
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        if (unshare(CLONE_NEWNS | CLONE_NEWNET) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr))
            _exit(77);
        if (std::system("ip link set lo up") != 0)
            _exit(10);
        // A silent server on the resolver's port.
        int dns = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(53);
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (bind(dns, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0)
            _exit(11);
        char conf[] = "/tmp/qv-resolv-XXXXXX";
        int fd = mkstemp(conf);
        const char text[] = "nameserver 127.0.0.1\noptions timeout:10 attempts:3\n";
        if (fd < 0 || write(fd, text, sizeof text - 1) != ssize_t(sizeof text - 1))
            _exit(12);
        close(fd);
        int mounted = mount(conf, "/etc/resolv.conf", nullptr, MS_BIND, nullptr);
        unlink(conf);
        if (mounted != 0)
            _exit(77);
        CNetStream s;
        s.SetTimeout(300);
        auto t0 = std::chrono::steady_clock::now();
        bool ok = s.Connect("silent.example", 80);
        auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0).count();
        std::fprintf(stderr, "lookup ended after %lld ms: %s\n", static_cast<long long>(ms), s.GetError().c_str());
        if (ok || !s.TimedOut() || s.GetError() != "silent.example: name lookup timed out")
            _exit(13);
        _exit(ms < 5000 ? 0 : 14);
    }
    int st = 0;
    ASSERT_EQ(waitpid(pid, &st, 0), pid);
    ASSERT_TRUE(WIFEXITED(st));
    if (WEXITSTATUS(st) == 77)
        GTEST_SKIP() << "namespaces not available";
    EXPECT_EQ(WEXITSTATUS(st), 0);
}

} // namespace

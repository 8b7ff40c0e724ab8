#include "qvacore/listenports.h"

#include "lib/qvacore/tests/testutil.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

using namespace QvaCore;

namespace {
// A socket of ours on an ephemeral loopback port.
int OpenSocket(int family, int type, uint16_t& port)
{
    int fd = socket(family, type | SOCK_CLOEXEC, 0);
    sockaddr_storage ss{};
    socklen_t len;
    if (family == AF_INET) {
        auto* a = reinterpret_cast<sockaddr_in*>(&ss);
        a->sin_family = AF_INET;
        a->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        len = sizeof *a;
    } else {
        auto* a = reinterpret_cast<sockaddr_in6*>(&ss);
        a->sin6_family = AF_INET6;
        a->sin6_addr = in6addr_loopback;
        len = sizeof *a;
    }
    EXPECT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&ss), len), 0);
    if (type == SOCK_STREAM) {
        EXPECT_EQ(listen(fd, 1), 0);
    }
    getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len);
    port = ntohs(family == AF_INET ? reinterpret_cast<sockaddr_in*>(&ss)->sin_port
                                   : reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port);
    return fd;
}
} // namespace

// Our own sockets appear with this process as holder, as `ss` (iproute2) also reports them.
TEST(ListenPorts, OwnSocketsWithTheirProcess)
{
    struct Case {
        int family, type;
        const char *key, *ssArgs;
    } cases[] = {
        {AF_INET, SOCK_STREAM, "tcp:127.0.0.1:", "-ltnpH"},
        {AF_INET6, SOCK_DGRAM, "udp6:::1:", "-lunpH"},
    };
    for (const auto& c : cases) {
        uint16_t port = 0;
        int fd = OpenSocket(c.family, c.type, port);
        std::string ss = qvtest::Shell(std::string("ss ") + c.ssArgs + " 'sport = :" + std::to_string(port) + "'");
        EXPECT_NE(ss.find("pid=" + std::to_string(getpid()) + ","), std::string::npos) << ss;

        CHostMetaDataQueryResult r;
        ASSERT_TRUE(GetHmdListenPorts(1, "detailed", r));
        EXPECT_EQ(r.resultType, 1);
        const CHostMetaData* mine = nullptr;
        for (const auto& m : r.items->items)
            if (m->key == c.key + std::to_string(port))
                mine = m.get();
        ASSERT_TRUE(mine) << c.key << port << "\n" << r.ToXML().substr(0, 2000);
        ASSERT_TRUE(mine->FindAttribute("processId"));
        EXPECT_EQ(*mine->FindAttribute("processId"), std::to_string(getpid()));
        EXPECT_EQ(*mine->FindAttribute("listeners"), "1");
        for (const char* a : {"process", "path", "user", "userId", "group", "groupId", "created"})
            EXPECT_TRUE(mine->FindAttribute(a)) << a;
        close(fd);
    }
    CHostMetaDataQueryResult brief;
    ASSERT_TRUE(GetHmdListenPorts(0, "", brief));
    for (const auto& m : brief.items->items)
        EXPECT_FALSE(m->FindAttribute("processId"));
}

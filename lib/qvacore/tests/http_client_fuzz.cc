// Fuzz target over the HTTP client's reader: the input is what a manager or a proxy answers. The
// first byte picks the reader: even, answers to one request each (interim 1xx answers skipped as
// callers skip them, bodies read); odd, a proxy's answer to CONNECT, after which the rest of the
// input belongs to the tunnel.
#include "qvacore/http.h"

#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size == 0 || size > 128 * 1024)
        return 0;
    int sv[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0)
        return 0;
    int buf = 512 * 1024;
    setsockopt(sv[0], SOL_SOCKET, SO_SNDBUF, &buf, sizeof buf);
    setsockopt(sv[1], SOL_SOCKET, SO_RCVBUF, &buf, sizeof buf);
    // What the client sends goes unread: its own buffer must not fill.
    setsockopt(sv[1], SOL_SOCKET, SO_SNDBUF, &buf, sizeof buf);
    setsockopt(sv[0], SOL_SOCKET, SO_RCVBUF, &buf, sizeof buf);
    if (write(sv[0], data + 1, size - 1) != static_cast<ssize_t>(size - 1))
        std::abort();
    shutdown(sv[0], SHUT_WR);

    QvaCore::CHTTPClient c;
    QvaCore::HttpLimits limits;
    limits.body = 4096;
    c.SetLimits(limits);
    c.SetSocketTimeout(1000);
    c.SetHost("agent.test");
    c.Attach(sv[1]);
    if (data[0] & 1) {
        int status = c.Redirect("manager.test", 4120, "user:pass");
        if (status >= 200 && status <= 299) {
            // The tunnel's first bytes must still be there for whoever takes the socket.
            int fd = c.Detach();
            char rest[256];
            (void)!read(fd, rest, sizeof rest);
            close(fd);
        }
    } else {
        for (int i = 0; i < 16; ++i) {
            if (!c.SendRequest("GET", "/GetHostInfo"))
                break;
            int interim = 0;
            bool read = c.ReadResponse();
            while (read && c.GetStatus() >= 100 && c.GetStatus() <= 199 && ++interim < 32)
                read = c.ReadResponse();
            if (!read)
                break;
            std::string body, text;
            int status = 200;
            if (!c.ReadContent(body, status, text) || c.ShouldClose())
                break;
        }
    }
    close(sv[0]);
    return 0;
}

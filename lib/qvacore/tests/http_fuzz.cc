// Fuzz target over the HTTP request reader: the input is what a peer sends on a connection; the
// server reads requests and their bodies and answers each until the input ends.
#include "qvacore/http.h"

#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size > 128 * 1024)
        return 0;
    int sv[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0)
        return 0;
    int buf = 512 * 1024;
    setsockopt(sv[0], SOL_SOCKET, SO_SNDBUF, &buf, sizeof buf);
    setsockopt(sv[1], SOL_SOCKET, SO_RCVBUF, &buf, sizeof buf);
    if (write(sv[0], data, size) != static_cast<ssize_t>(size))
        std::abort();
    shutdown(sv[0], SHUT_WR);

    QvaCore::CHTTPServer s(nullptr);
    QvaCore::HttpLimits limits;
    limits.body = 4096;
    s.SetLimits(limits);
    s.SetSocketTimeout(1000);
    s.Accept(sv[1]);
    for (int i = 0; i < 64 && s.ReadRequest(); ++i) {
        std::string body, text;
        int status = 200;
        if (s.GetMethod() == "POST" && !s.ReadContent(body, status, text))
            break;
        if (s.GetHeader("Expect"))
            s.RemoveHTTPHeader("X-Test");
        if (!s.SendResponse(200, "OK", body))
            break;
    }
    close(sv[0]);
    return 0;
}

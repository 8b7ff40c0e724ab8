#include <sys/socket.h>

#include <algorithm>
#include <cerrno>

#include "qvadev/qvadev_proto.h"

bool qvadev_send_all(int fd, const void* data, size_t len)
{
    const char* p = static_cast<const char*>(data);
    while (len > 0) {
        ssize_t n = send(fd, p, len, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        p += n;
        len -= size_t(n);
    }
    return true;
}

bool qvadev_recv_all(int fd, void* data, size_t len, bool (*on_intr)(void* ctx), void* ctx)
{
    char* p = static_cast<char*>(data);
    while (len > 0) {
        ssize_t n = recv(fd, p, len, 0);
        if (n < 0 && errno == EINTR) {
            if (on_intr && !on_intr(ctx))
                return false;
            continue;
        }
        if (n <= 0)
            return false;
        p += n;
        len -= size_t(n);
    }
    return true;
}

bool qvadev_recv_payload(int fd, std::vector<char>* out, uint32_t len, bool (*on_intr)(void* ctx), void* ctx)
{
    constexpr size_t kPiece = 1u << 20;
    out->clear();
    while (out->size() < len) {
        size_t at = out->size(), n = std::min<size_t>(kPiece, len - at);
        out->resize(at + n);
        if (!qvadev_recv_all(fd, out->data() + at, n, on_intr, ctx))
            return false;
    }
    return true;
}

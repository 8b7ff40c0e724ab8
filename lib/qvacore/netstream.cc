#include "qvacore/netstream.h"

#include "qvacore/tls.h"

#include <openssl/err.h>

#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>

namespace QvaCore {

CNetStream::CNetStream() : m_wakeFd(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

CNetStream::~CNetStream()
{
    Close();
    if (m_wakeFd >= 0)
        ::close(m_wakeFd);
}

bool CNetStream::Fail(std::string what)
{
    m_error = std::move(what);
    return false;
}

bool CNetStream::Attach(int fd)
{
    Close();
    if (fd < 0)
        return Fail("no socket");
    int fl = fcntl(fd, F_GETFL);
    if (fl < 0 || fcntl(fd, F_SETFL, fl | O_NONBLOCK) < 0) {
        ::close(fd);
        return Fail(std::string("fcntl: ") + std::strerror(errno));
    }
    m_fd = fd;
    return true;
}

int CNetStream::Detach()
{
    if (m_ssl) {
        SSL_free(m_ssl);
        m_ssl = nullptr;
    }
    int fd = m_fd;
    m_fd = -1;
    if (fd >= 0) {
        int fl = fcntl(fd, F_GETFL);
        if (fl >= 0)
            fcntl(fd, F_SETFL, fl & ~O_NONBLOCK);
    }
    return fd;
}

void CNetStream::Close()
{
    if (m_ssl) {
        // One try at a close_notify; a peer that does not read it loses nothing.
        SSL_shutdown(m_ssl);
        SSL_free(m_ssl);
        m_ssl = nullptr;
        ERR_clear_error();
    }
    if (m_fd >= 0)
        ::close(m_fd);
    m_fd = -1;
}

void CNetStream::Interrupt()
{
    if (m_wakeFd >= 0) {
        uint64_t one = 1;
        [[maybe_unused]] ssize_t n = ::write(m_wakeFd, &one, sizeof one);
    }
}

bool CNetStream::IsInterrupted() const
{
    pollfd p{m_wakeFd, POLLIN, 0};
    return m_wakeFd >= 0 && ::poll(&p, 1, 0) == 1;
}

CNetStream::Clock::time_point CNetStream::Deadline() const
{
    return m_timeoutMs > 0 ? Clock::now() + std::chrono::milliseconds(m_timeoutMs) : Clock::time_point::max();
}

bool CNetStream::WaitFd(int fd, short events, Clock::time_point deadline)
{
    for (;;) {
        int ms = -1;
        if (deadline != Clock::time_point::max()) {
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
            if (left <= 0) {
                m_timedOut = true;
                return Fail("timed out");
            }
            ms = left > 1000000 ? 1000000 : static_cast<int>(left);
        }
        pollfd p[2] = {{fd, events, 0}, {m_wakeFd, POLLIN, 0}};
        int rc = ::poll(p, m_wakeFd >= 0 ? 2 : 1, ms);
        if (rc < 0) {
            if (errno == EINTR)
                continue;
            return Fail(std::string("poll: ") + std::strerror(errno));
        }
        if (rc > 0 && (p[1].revents & POLLIN))
            return Fail("interrupted");
        if (rc > 0)
            return true; // ready, or an error the next call reports
    }
}

namespace {

// A name lookup the caller may stop waiting for: the worker thread and the caller share it, and
// whoever lets go last frees the answer.
struct Lookup {
    std::mutex mu;
    int rc = EAI_SYSTEM;
    addrinfo* res = nullptr;
    int doneFd = -1;
    ~Lookup()
    {
        if (res)
            freeaddrinfo(res);
        if (doneFd >= 0)
            ::close(doneFd);
    }
};

} // namespace

bool CNetStream::Resolve(const std::string& host, const std::string& service, addrinfo** out)
{
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_NUMERICHOST | AI_NUMERICSERV;
    // Addresses written as numbers need no lookup.
    int rc = getaddrinfo(host.c_str(), service.c_str(), &hints, out);
    if (rc == 0)
        return true;
    if (rc != EAI_NONAME)
        return Fail(host + ": " + gai_strerror(rc));

    // getaddrinfo has no time-out of its own: it runs on a thread of its own, and the caller waits
    // for it no longer than its deadline.
    hints.ai_flags = AI_NUMERICSERV;
    auto lk = std::make_shared<Lookup>();
    lk->doneFd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (lk->doneFd < 0)
        return Fail(std::string("eventfd: ") + std::strerror(errno));
    try {
        std::thread([lk, host, service, hints] {
            addrinfo* res = nullptr;
            int rc = getaddrinfo(host.c_str(), service.c_str(), &hints, &res);
            std::lock_guard<std::mutex> g(lk->mu);
            lk->rc = rc;
            lk->res = res;
            uint64_t one = 1;
            [[maybe_unused]] ssize_t n = ::write(lk->doneFd, &one, sizeof one);
        }).detach();
    } catch (const std::system_error& e) {
        return Fail(host + ": " + e.what());
    }
    auto deadline = std::min(Deadline(), Clock::now() + std::chrono::milliseconds(kLookupLimitMs));
    if (!WaitFd(lk->doneFd, POLLIN, deadline))
        return Fail(host + ": name lookup " + m_error);
    std::lock_guard<std::mutex> g(lk->mu);
    if (lk->rc != 0)
        return Fail(host + ": " + gai_strerror(lk->rc));
    *out = std::exchange(lk->res, nullptr);
    return true;
}

bool CNetStream::Connect(const std::string& host, uint16_t port)
{
    Close();
    m_timedOut = false;
    addrinfo* res = nullptr;
    std::string service = std::to_string(port);
    if (!Resolve(host, service, &res))
        return false;
    auto deadline = Deadline();
    std::string last = host + ": no address";
    for (addrinfo* a = res; a; a = a->ai_next) {
        int fd = ::socket(a->ai_family, a->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, a->ai_protocol);
        if (fd < 0)
            continue;
        m_fd = fd;
        if (::connect(fd, a->ai_addr, a->ai_addrlen) == 0 || (errno == EINPROGRESS && Wait(POLLOUT, deadline))) {
            int err = 0;
            socklen_t len = sizeof err;
            getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len);
            if (err == 0) {
                freeaddrinfo(res);
                m_error.clear();
                return true;
            }
            last = host + ":" + service + ": " + std::strerror(err);
        } else {
            last = host + ":" + service + ": " + (m_error.empty() ? std::strerror(errno) : m_error);
        }
        ::close(fd);
        m_fd = -1;
        if (m_timedOut || IsInterrupted())
            break;
    }
    freeaddrinfo(res);
    return Fail(last);
}

bool CNetStream::Handshake(bool server)
{
    auto deadline = Deadline();
    // Progress is a handshake message begun or a flight of ours sent (the state machine moved), not
    // a byte: a peer that trickles bytes of one message makes none.
    std::atomic<int64_t>* stall = server ? m_stallClock : nullptr;
    auto now = [] {
        return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count();
    };
    int64_t progress = stall ? stall->load() : 0;
    if (stall && progress == 0)
        progress = now();
    OSSL_HANDSHAKE_STATE state = SSL_get_state(m_ssl);
    struct Working {
        std::atomic<int64_t>* clock;
        ~Working()
        {
            if (clock)
                clock->store(0);
        }
    } working{stall};
    for (;;) {
        if (stall)
            stall->store(0);
        ERR_clear_error();
        int rc = server ? SSL_accept(m_ssl) : SSL_connect(m_ssl);
        if (rc == 1)
            return true;
        int e = SSL_get_error(m_ssl, rc);
        if (e == SSL_ERROR_WANT_READ || e == SSL_ERROR_WANT_WRITE) {
            if (stall && e == SSL_ERROR_WANT_READ) {
                if (SSL_get_state(m_ssl) != state) {
                    state = SSL_get_state(m_ssl);
                    progress = now();
                }
                stall->store(progress);
            }
            if (!Wait(e == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT, deadline))
                return false;
            continue;
        }
        std::string why = OpenSSLErrors();
        if (why.empty())
            why = e == SSL_ERROR_SYSCALL ? "connection closed" : "error " + std::to_string(e);
        return Fail("TLS handshake: " + why);
    }
}

bool CNetStream::AcceptTLS(const CSSLContext& ctx, const std::function<bool(SSL*)>& setup)
{
    if (m_fd < 0)
        return Fail("no socket");
    m_ssl = SSL_new(ctx.Get());
    if (!m_ssl || !SSL_set_fd(m_ssl, m_fd) || (setup && !setup(m_ssl)))
        return Fail("TLS set-up: " + OpenSSLErrors());
    return Handshake(true);
}

bool CNetStream::ConnectTLS(const CSSLContext& ctx, const std::string& serverName)
{
    if (m_fd < 0)
        return Fail("no socket");
    m_ssl = SSL_new(ctx.Get());
    if (!m_ssl || !SSL_set_fd(m_ssl, m_fd))
        return Fail("TLS set-up: " + OpenSSLErrors());
    if (!serverName.empty() && !SSL_set_tlsext_host_name(m_ssl, serverName.c_str()))
        return Fail("TLS set-up: " + OpenSSLErrors());
    return Handshake(false);
}

long CNetStream::Read(void* buf, size_t len, Clock::time_point deadline)
{
    if (m_fd < 0) {
        Fail("not connected");
        return -1;
    }
    auto own = Deadline();
    if (deadline == Clock::time_point{} || deadline > own)
        deadline = own;
    for (;;) {
        if (m_ssl) {
            ERR_clear_error();
            int n = SSL_read(m_ssl, buf, static_cast<int>(len > 0x40000000 ? 0x40000000 : len));
            if (n > 0)
                return n;
            int e = SSL_get_error(m_ssl, n);
            if (e == SSL_ERROR_ZERO_RETURN || (e == SSL_ERROR_SYSCALL && ERR_peek_error() == 0))
                return 0;
            if (e == SSL_ERROR_WANT_READ || e == SSL_ERROR_WANT_WRITE) {
                if (!Wait(e == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT, deadline))
                    return -1;
                continue;
            }
            Fail("TLS read: " + OpenSSLErrors());
            return -1;
        }
        ssize_t n = ::recv(m_fd, buf, len, 0);
        if (n >= 0)
            return n;
        if (errno == EINTR)
            continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK) {
            if (!Wait(POLLIN, deadline))
                return -1;
            continue;
        }
        Fail(std::string("read: ") + std::strerror(errno));
        return -1;
    }
}

bool CNetStream::WriteAll(const void* buf, size_t len)
{
    if (m_fd < 0)
        return Fail("not connected");
    const char* p = static_cast<const char*>(buf);
    while (len > 0) {
        auto deadline = Deadline();
        if (m_ssl) {
            ERR_clear_error();
            int n = SSL_write(m_ssl, p, static_cast<int>(len > 0x40000000 ? 0x40000000 : len));
            if (n > 0) {
                p += n;
                len -= static_cast<size_t>(n);
                continue;
            }
            int e = SSL_get_error(m_ssl, n);
            if (e == SSL_ERROR_WANT_READ || e == SSL_ERROR_WANT_WRITE) {
                if (!Wait(e == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT, deadline))
                    return false;
                continue;
            }
            return Fail("TLS write: " + OpenSSLErrors());
        }
        ssize_t n = ::send(m_fd, p, len, MSG_NOSIGNAL);
        if (n > 0) {
            p += n;
            len -= static_cast<size_t>(n);
            continue;
        }
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            if (!Wait(POLLOUT, deadline))
                return false;
            continue;
        }
        return Fail(std::string("write: ") + std::strerror(errno));
    }
    return true;
}

} // namespace QvaCore

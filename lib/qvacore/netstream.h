// A connected socket, plain or TLS, on which every wait is a poll with a time-out that another
// thread can cut short.
#pragma once

#include <openssl/ssl.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

struct addrinfo;

namespace QvaCore {

class CSSLContext;

class CNetStream {
public:
    using Clock = std::chrono::steady_clock;

    CNetStream();
    ~CNetStream(); // closes the socket it holds
    CNetStream(const CNetStream&) = delete;
    CNetStream& operator=(const CNetStream&) = delete;

    // Takes the socket (made non-blocking); a previous one is closed.
    bool Attach(int fd);
    // Gives the socket back, TLS state dropped, blocking mode restored; -1 when there is none.
    int Detach();
    // A TCP connection to host:port within the time-out; a name lookup is bounded by the
    // time-out too, and by kLookupLimitMs when there is none.
    bool Connect(const std::string& host, uint16_t port);
    static constexpr int kLookupLimitMs = 30000;
    void Close();
    int GetFd() const { return m_fd; }

    // Milliseconds each read, write and handshake may wait; 0 or less waits without a bound.
    void SetTimeout(int ms) { m_timeoutMs = ms; }
    int GetTimeout() const { return m_timeoutMs; }
    // Ends the current and every later wait at once (any thread).
    void Interrupt();
    bool IsInterrupted() const;

    // TLS on the connection as server or client; ssl options come from the context, and the
    // optional hook may adjust the session before the handshake (certificate, key, verification).
    bool AcceptTLS(const CSSLContext& ctx, const std::function<bool(SSL*)>& setup = {});
    bool ConnectTLS(const CSSLContext& ctx, const std::string& serverName);
    SSL* GetSSL() const { return m_ssl; }
    // A server handshake keeps `*since` (steady-clock nanoseconds) at the time its peer last made
    // progress while it waits for the peer, and at 0 while it works: another thread can tell a peer
    // that stalls from one that is being served. The value found there when the handshake starts
    // is the peer's last progress before it (0: the start). Null stops it.
    void SetStallClock(std::atomic<int64_t>* since) { m_stallClock = since; }

    // Some bytes (> 0), 0 at the end of the stream, -1 on error, time-out or interruption.
    // `deadline` (when not the epoch) bounds the wait more tightly than the time-out.
    long Read(void* buf, size_t len, Clock::time_point deadline = {});
    bool WriteAll(const void* buf, size_t len);
    bool WriteAll(const std::string& s) { return WriteAll(s.data(), s.size()); }

    const std::string& GetError() const { return m_error; }
    bool TimedOut() const { return m_timedOut; }

private:
    bool Wait(short events, Clock::time_point deadline) { return WaitFd(m_fd, events, deadline); }
    bool WaitFd(int fd, short events, Clock::time_point deadline);
    bool Resolve(const std::string& host, const std::string& service, addrinfo** out);
    Clock::time_point Deadline() const;
    bool Handshake(bool server);
    bool Fail(std::string what);

    int m_fd = -1;
    int m_wakeFd = -1; // eventfd that Interrupt() signals
    SSL* m_ssl = nullptr;
    std::atomic<int64_t>* m_stallClock = nullptr;
    int m_timeoutMs = 30000;
    bool m_timedOut = false;
    std::string m_error;
};

} // namespace QvaCore

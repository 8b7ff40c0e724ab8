#pragma once
// A command session over a socket pair without TLS: the peer's certificate is handed in, the test
// writes raw request bytes and reads whole responses back.

#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "agent/comm/ConnectionThread.h"
#include "qvacore/tls.h"

namespace sessiontest {

class CPlainSession : public GFAgent::CConnectionThread {
public:
    CPlainSession(int fd, const std::string& peer, std::unique_ptr<QvaCore::CSSLCert> cert)
        : CConnectionThread(nullptr, fd, peer), m_Cert(std::move(cert))
    {
    }
    ~CPlainSession() override
    {
        requestExit();
        interrupt();
        join();
    }
    bool ConnectToSslPeer() override { return CreateHttpObject(); }

protected:
    std::unique_ptr<QvaCore::CSSLCert> GetPeerCertificate() const override
    {
        return m_Cert ? std::make_unique<QvaCore::CSSLCert>(m_Cert->Get()) : nullptr;
    }

private:
    std::unique_ptr<QvaCore::CSSLCert> m_Cert;
};

struct Response {
    int status = 0;
    std::string reason;
    std::map<std::string, std::string> headers;  // names lower-cased
    std::string body;
    bool Has(const std::string& name) const { return headers.count(name) != 0; }
};

// One session on one end of a socket pair; the test holds the other end.
class Peer {
public:
    Peer(const std::string& address, std::unique_ptr<QvaCore::CSSLCert> cert)
    {
        // A peer that went away must fail a write, not end the test.
        signal(SIGPIPE, SIG_IGN);
        int fds[2];
        if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0)
            std::abort();
        m_Fd = fds[0];
        m_Session = std::make_unique<CPlainSession>(fds[1], address, std::move(cert));
        m_Session->start(50, true);
    }
    ~Peer()
    {
        close(m_Fd);
        m_Session.reset();
    }
    bool Send(const std::string& bytes)
    {
        size_t done = 0;
        while (done < bytes.size()) {
            ssize_t n = write(m_Fd, bytes.data() + done, bytes.size() - done);
            if (n <= 0)
                return false;
            done += static_cast<size_t>(n);
        }
        return true;
    }
    // The next response; none when the session closed (or nothing came within the bound).
    std::optional<Response> Read(int timeoutMs = 20000)
    {
        auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
        size_t headEnd;
        while ((headEnd = m_Buffer.find("\r\n\r\n")) == std::string::npos)
            if (!Fill(deadline))
                return std::nullopt;
        Response r;
        std::string head = m_Buffer.substr(0, headEnd);
        m_Buffer.erase(0, headEnd + 4);
        size_t eol = head.find("\r\n");
        std::string line = head.substr(0, eol);
        r.status = std::stoi(line.substr(9, 3));
        r.reason = line.size() > 13 ? line.substr(13) : std::string();
        size_t at = eol == std::string::npos ? head.size() : eol + 2;
        while (at < head.size()) {
            size_t end = head.find("\r\n", at);
            if (end == std::string::npos)
                end = head.size();
            std::string field = head.substr(at, end - at);
            size_t colon = field.find(':');
            std::string name = field.substr(0, colon);
            for (char& c : name)
                c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
            std::string value = colon == std::string::npos ? std::string() : field.substr(colon + 1);
            value.erase(0, value.find_first_not_of(' '));
            r.headers[name] = value;
            at = end + 2;
        }
        size_t length = r.headers.count("content-length") ? std::stoul(r.headers["content-length"]) : 0;
        while (m_Buffer.size() < length)
            if (!Fill(deadline))
                return std::nullopt;
        r.body = m_Buffer.substr(0, length);
        m_Buffer.erase(0, length);
        return r;
    }
    // True when the session closed its end (no further byte comes).
    bool Closed(int timeoutMs = 20000)
    {
        auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
        while (Fill(deadline)) {
        }
        return m_Eof;
    }
    const std::string& Pending() const { return m_Buffer; }
    GFAgent::CConnectionThread& Session() { return *m_Session; }
    int Fd() const { return m_Fd; }

private:
    bool Fill(std::chrono::steady_clock::time_point deadline)
    {
        int left = static_cast<int>(
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count());
        if (left <= 0)
            return false;
        pollfd p{m_Fd, POLLIN, 0};
        if (poll(&p, 1, left) <= 0)
            return false;
        char buf[65536];
        ssize_t n = read(m_Fd, buf, sizeof buf);
        if (n <= 0) {
            m_Eof = true;
            return false;
        }
        m_Buffer.append(buf, static_cast<size_t>(n));
        return true;
    }

    int m_Fd = -1;
    bool m_Eof = false;
    std::string m_Buffer;
    std::unique_ptr<CPlainSession> m_Session;
};

inline std::string Get(const std::string& target, const std::string& extra = "")
{
    return "GET /" + target + " HTTP/1.1\r\nHost: agent\r\n" + extra + "\r\n";
}

inline std::string Post(const std::string& target, const std::string& body, const std::string& extra = "")
{
    return "POST /" + target + " HTTP/1.1\r\nHost: agent\r\nContent-Length: " + std::to_string(body.size()) + "\r\n" +
           extra + "\r\n" + body;
}

}  // namespace sessiontest

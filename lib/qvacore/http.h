// HTTP/1.1 over a CNetStream: the server side the agent serves commands with (on accepted and on
// dialled connections alike) and the client side with its proxy tunnel. Heads are parsed and
// written with Boost.Beast's parser and serializer; bodies go by Content-Length only.
#pragma once

#include "qvacore/netstream.h"
#include "qvacore/tls.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace QvaCore {

// Base64 of bytes, without line breaks; and back (false for text that is not Base64).
std::string toBase64String(std::string_view bytes);
bool fromBase64String(std::string_view text, std::string& bytes);
// Percent-encoding for a query key or value: every byte but ASCII letters, digits and "-_.~"
// becomes %XX.
std::string URLEncode(std::string_view text);

struct HttpLimits {
    size_t line = 8 * 1024;     // request or status line
    size_t header = 64 * 1024;  // the whole head
    uint64_t body = 1u << 20;   // what ReadContent accepts
};

class CHTTP {
public:
    using Header = std::pair<std::string, std::string>;

    static constexpr const char* m_HeaderQvaUserdataPrefix = "X-QVA-Userdata-";
    static constexpr const char* m_HeaderAuthorization = "Authorization";
    static constexpr const char* m_HeaderProxyAuthorization = "Proxy-Authorization";
    static constexpr const char* m_HeaderContentEncoding = "Content-Encoding";
    static constexpr const char* m_HeaderContentType = "Content-Type";

    // "scheme://host[:port][/path]" (IPv6 hosts in brackets). Port 0 when the URL has none; the
    // path keeps its leading "/" and is "/" when absent. False for text that is not such a URL.
    static bool SplitURL(std::string_view url, std::string& scheme, std::string& host, uint16_t& port, std::string& path);

    CHTTP();
    virtual ~CHTTP();

    CNetStream& Stream() { return m_stream; }
    void SetSocketTimeout(int ms) { m_stream.SetTimeout(ms); }
    void SetLimits(const HttpLimits& l) { m_limits = l; }
    const HttpLimits& GetLimits() const { return m_limits; }

    // Headers sent with every later message, until replaced or removed. Names are matched without
    // case; values lose any CR, LF or NUL.
    void AddHTTPHeader(std::string_view name, std::string_view value);
    void RemoveHTTPHeader(std::string_view name);
    const std::vector<Header>& GetSentHeaders() const { return m_sendHeaders; }

    // Headers of the message last received.
    std::optional<std::string> GetHeader(std::string_view name) const;
    const std::vector<Header>& GetHeaders() const { return m_headers; }
    // The Content-Length of the message last received, when it has a valid one.
    std::optional<uint64_t> GetContentLength() const { return m_contentLength; }

    // Reads the body of the message last received (Content-Length bytes) and hands it to `sink` in
    // pieces; a false from the sink stops with a failure. On failure `status` and `statusText` say
    // why (413 over the limit, 400 short or missing length, 500 sink) and the connection closes.
    bool ReadContent(const std::function<bool(const char*, size_t)>& sink, int& status, std::string& statusText);
    bool ReadContent(std::string& body, int& status, std::string& statusText);

    // Whether the connection ends after the current exchange.
    bool ShouldClose() const { return m_close; }
    void Disconnect();
    const std::string& GetError() const { return m_error; }

protected:
    // Reads one head into the fields below; false on end of stream, time-out or a bad head
    // (`m_badHead` then says so).
    bool ReadHead(bool request);
    std::string SerializeHead(bool request, int status, std::string_view reason, std::string_view method,
                              std::string_view target, std::optional<uint64_t> contentLength) const;

    CNetStream m_stream;
    HttpLimits m_limits;
    std::vector<Header> m_sendHeaders;
    std::vector<Header> m_headers;
    std::string m_pending; // bytes read past the head
    std::optional<uint64_t> m_contentLength;
    bool m_chunked = false;
    bool m_close = false;
    bool m_badHead = false;
    bool m_bodyRead = true;
    std::string m_method, m_target, m_reason;
    int m_status = 0;
    unsigned m_version = 11;
    std::string m_error;
};

// The server side of one connection: the agent is the TLS and HTTP server both on accepted
// connections and on those it dialled itself.
class CHTTPServer : public CHTTP {
public:
    explicit CHTTPServer(const CSSLContext* ctx) : m_ctx(ctx) {}

    void SetServerName(std::string name) { m_serverName = std::move(name); }
    // Takes the socket.
    bool Accept(int fd) { return m_stream.Attach(fd); }
    // The TLS handshake as server with this certificate and key. A peer certificate is asked for;
    // with `verifyAgainst` it must verify against that certificate, without one any certificate
    // passes and the caller judges it by its fingerprint. A peer without a certificate goes on.
    bool AcceptSSL(const CSSLCert& own, EVP_PKEY* key, const CSSLCert* verifyAgainst);
    std::unique_ptr<CSSLCert> GetPeerCertificate() const;
    std::string GetCipherName() const;

    // Reads the next request head. False at the end of the connection, on a time-out (the head
    // must arrive within one time-out), or for a bad request, which is answered (400, 414, 431,
    // 501) before the connection closes.
    bool ReadRequest();
    const std::string& GetMethod() const { return m_method; }
    const std::string& GetURL() const { return m_target; }

    // A whole response; status texts are free. The persistent headers go with it, and
    // "Connection: close" when the connection ends after it.
    bool SendResponse(int status, std::string_view reason, std::string_view body = {}, std::string_view contentType = {});
    // A response whose body the caller writes next with WriteBody, exactly `contentLength` bytes.
    bool SendResponseHead(int status, std::string_view reason, uint64_t contentLength, std::string_view contentType = {});
    bool WriteBody(std::string_view data) { return m_stream.WriteAll(data.data(), data.size()); }
    // Ends the connection after the next response.
    void SetClose() { m_close = true; }

private:
    const CSSLContext* m_ctx;
    std::string m_serverName;
};

// The client side: requests, and a tunnel through an HTTP proxy.
class CHTTPClient : public CHTTP {
public:
    CHTTPClient() = default;

    bool Connect(const std::string& host, uint16_t port);
    // Works on a socket that is already connected (for example to the proxy).
    bool Attach(int fd) { return m_stream.Attach(fd); }
    // Asks the proxy this client is connected to for a tunnel to host:port (CONNECT), with
    // "user:password" as Basic proxy authorization when not empty. Returns the proxy's status
    // (200-299: the tunnel is open; 407: authorization refused), or -1 when no answer came.
    int Redirect(const std::string& host, uint16_t port, const std::string& proxyAccount);
    // Gives the socket back (after a tunnel, for TLS on top).
    int Detach() { return m_stream.Detach(); }
    bool ConnectTLS(const CSSLContext& ctx, const std::string& serverName) { return m_stream.ConnectTLS(ctx, serverName); }

    bool SendRequest(std::string_view method, std::string_view target, std::string_view body = {},
                     std::string_view contentType = {});
    bool ReadResponse();
    int GetStatus() const { return m_status; }
    const std::string& GetReason() const { return m_reason; }

    void SetHost(std::string host) { m_host = std::move(host); }

private:
    std::string m_host;
};

} // namespace QvaCore

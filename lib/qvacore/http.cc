#include "qvacore/http.h"

#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/write.hpp>

#include <openssl/evp.h>

#include <algorithm>
#include <charconv>
#include <limits>
#include <sstream>

namespace http = boost::beast::http;

namespace QvaCore {

namespace {

bool EqualNoCase(std::string_view a, std::string_view b)
{
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
           });
}

std::string CleanValue(std::string_view v)
{
    std::string s;
    for (char c : v)
        if (c != '\r' && c != '\n' && c != '\0')
            s += c;
    return s;
}

boost::beast::string_view BeastView(std::string_view s) { return {s.data(), s.size()}; }

bool IsToken(std::string_view name)
{
    if (name.empty())
        return false;
    for (unsigned char c : name) {
        if (c <= 32 || c >= 127 || std::string_view("()<>@,;:\\\"/[]?={}").find(static_cast<char>(c)) != std::string_view::npos)
            return false;
    }
    return true;
}

} // namespace

std::string URLEncode(std::string_view text)
{
    static const char hex[] = "0123456789ABCDEF";
    std::string out;
    for (unsigned char c : text) {
        if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
            c == '.' || c == '~')
            out += static_cast<char>(c);
        else {
            out += '%';
            out += hex[c >> 4];
            out += hex[c & 15];
        }
    }
    return out;
}

std::string toBase64String(std::string_view bytes)
{
    std::string out(4 * ((bytes.size() + 2) / 3), '\0');
    int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), reinterpret_cast<const unsigned char*>(bytes.data()),
                            static_cast<int>(bytes.size()));
    out.resize(static_cast<size_t>(n));
    return out;
}

bool fromBase64String(std::string_view text, std::string& bytes)
{
    std::string clean;
    for (char c : text)
        if (!std::isspace(static_cast<unsigned char>(c)))
            clean += c;
    bytes.clear();
    if (clean.size() % 4 != 0)
        return false;
    if (clean.empty())
        return true;
    bytes.resize(clean.size() / 4 * 3);
    int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(bytes.data()), reinterpret_cast<const unsigned char*>(clean.data()),
                            static_cast<int>(clean.size()));
    if (n < 0) {
        bytes.clear();
        return false;
    }
    // EVP_DecodeBlock keeps the bytes that padding stands for.
    size_t pad = clean.back() == '=' ? (clean[clean.size() - 2] == '=' ? 2 : 1) : 0;
    bytes.resize(static_cast<size_t>(n) - pad);
    return true;
}

bool CHTTP::SplitURL(std::string_view url, std::string& scheme, std::string& host, uint16_t& port, std::string& path)
{
    size_t sep = url.find("://");
    if (sep == std::string_view::npos || sep == 0)
        return false;
    scheme.assign(url.substr(0, sep));
    std::string_view rest = url.substr(sep + 3);
    size_t slash = rest.find('/');
    std::string_view authority = rest.substr(0, slash);
    path = slash == std::string_view::npos ? "/" : std::string(rest.substr(slash));
    if (size_t at = authority.rfind('@'); at != std::string_view::npos)
        authority.remove_prefix(at + 1);
    std::string_view portText;
    if (!authority.empty() && authority.front() == '[') {
        size_t close = authority.find(']');
        if (close == std::string_view::npos)
            return false;
        host.assign(authority.substr(1, close - 1));
        std::string_view after = authority.substr(close + 1);
        if (!after.empty()) {
            if (after.front() != ':')
                return false;
            portText = after.substr(1);
        }
    } else {
        size_t colon = authority.rfind(':');
        host.assign(authority.substr(0, colon));
        if (colon != std::string_view::npos)
            portText = authority.substr(colon + 1);
    }
    if (host.empty())
        return false;
    port = 0;
    if (!portText.empty()) {
        unsigned v = 0;
        auto r = std::from_chars(portText.data(), portText.data() + portText.size(), v);
        if (r.ec != std::errc() || r.ptr != portText.data() + portText.size() || v > 65535)
            return false;
        port = static_cast<uint16_t>(v);
    }
    return true;
}

CHTTP::CHTTP() = default;
CHTTP::~CHTTP() = default;

void CHTTP::AddHTTPHeader(std::string_view name, std::string_view value)
{
    if (!IsToken(name))
        return;
    for (auto& h : m_sendHeaders) {
        if (EqualNoCase(h.first, name)) {
            h.second = CleanValue(value);
            return;
        }
    }
    m_sendHeaders.emplace_back(std::string(name), CleanValue(value));
}

void CHTTP::RemoveHTTPHeader(std::string_view name)
{
    std::erase_if(m_sendHeaders, [&](const Header& h) { return EqualNoCase(h.first, name); });
}

std::optional<std::string> CHTTP::GetHeader(std::string_view name) const
{
    for (const auto& h : m_headers)
        if (EqualNoCase(h.first, name))
            return h.second;
    return std::nullopt;
}

void CHTTP::Disconnect()
{
    m_stream.Close();
    m_close = true;
}

bool CHTTP::ReadHead(bool request)
{
    m_headers.clear();
    m_contentLength.reset();
    m_chunked = false;
    m_badHead = false;
    m_method.clear();
    m_target.clear();
    m_reason.clear();
    m_status = 0;
    // The whole head must arrive within one time-out: a peer that trickles bytes is dropped too.
    auto deadline = CNetStream::Clock::now() + std::chrono::milliseconds(m_stream.GetTimeout() > 0 ? m_stream.GetTimeout() : 0);
    if (m_stream.GetTimeout() <= 0)
        deadline = CNetStream::Clock::time_point::max();

    std::optional<http::request_parser<http::empty_body>> req;
    std::optional<http::response_parser<http::empty_body>> res;
    auto setup = [&](auto& p) {
        p.header_limit(static_cast<std::uint32_t>(std::min<size_t>(m_limits.header, 0xFFFFFFFFu)));
        // Bodies are read and limited by ReadContent; the head parser must not refuse a length.
        p.body_limit(std::numeric_limits<std::uint64_t>::max());
        p.eager(false);
    };
    if (request)
        setup(req.emplace());
    else
        setup(res.emplace());

    char buf[16 * 1024];
    bool startLineTaken = false; // the parser took the start line; the head limit rules from here
    for (;;) {
        // Leading empty lines before a request are allowed and skipped.
        while (request && !startLineTaken && m_pending.size() >= 2 && m_pending.compare(0, 2, "\r\n") == 0)
            m_pending.erase(0, 2);
        size_t eol = m_pending.find("\r\n");
        if (!startLineTaken && (eol == std::string::npos ? m_pending.size() : eol) > m_limits.line) {
            m_badHead = true;
            m_status = 414;
            m_error = "start line too long";
            return false;
        }
        if (!m_pending.empty()) {
            boost::system::error_code ec;
            auto data = boost::asio::buffer(m_pending.data(), m_pending.size());
            size_t used = request ? req->put(data, ec) : res->put(data, ec);
            m_pending.erase(0, used);
            startLineTaken = startLineTaken || used > 0;
            bool done = request ? req->is_header_done() : res->is_header_done();
            if (done)
                break;
            if (ec && ec != http::error::need_more) {
                m_badHead = true;
                m_status = ec == http::error::header_limit ? 431 : 400;
                m_error = ec.message();
                return false;
            }
        }
        long n = m_stream.Read(buf, sizeof buf, deadline);
        if (n <= 0) {
            m_error = n == 0 ? (m_pending.empty() ? "connection closed" : "connection closed inside a head")
                             : m_stream.GetError();
            m_close = true;
            return false;
        }
        m_pending.append(buf, static_cast<size_t>(n));
    }

    auto collect = [&](auto& p) {
        const auto& msg = p.get();
        for (const auto& f : msg)
            m_headers.emplace_back(std::string(f.name_string()), std::string(f.value()));
        m_version = msg.version();
        if (auto cl = p.content_length())
            m_contentLength = *cl;
        m_chunked = p.chunked();
        m_close = !p.keep_alive();
    };
    if (request) {
        collect(*req);
        m_method = std::string(req->get().method_string());
        m_target = std::string(req->get().target());
    } else {
        collect(*res);
        m_status = static_cast<int>(res->get().result_int());
        m_reason = std::string(res->get().reason());
    }
    m_bodyRead = !m_chunked && m_contentLength.value_or(0) == 0;
    return true;
}

std::string CHTTP::SerializeHead(bool request, int status, std::string_view reason, std::string_view method,
                                 std::string_view target, std::optional<uint64_t> contentLength) const
{
    std::ostringstream os;
    auto fill = [&](auto& msg, bool persistent) {
        msg.version(11);
        if (persistent)
            for (const auto& h : m_sendHeaders)
                msg.set(BeastView(h.first), BeastView(h.second));
        if (contentLength)
            msg.content_length(*contentLength);
        if (m_close)
            msg.set(http::field::connection, "close");
    };
    if (request) {
        http::request<http::empty_body> msg;
        msg.method_string(BeastView(method));
        msg.target(BeastView(target));
        fill(msg, method != "CONNECT");
        os << msg.base();
    } else {
        http::response<http::empty_body> msg;
        // A status outside the three-digit range is a caller's fault; the peer gets a 500.
        msg.result(static_cast<unsigned>(status >= 100 && status <= 999 ? status : 500));
        msg.reason(BeastView(CleanValue(reason)));
        fill(msg, true);
        os << msg.base();
    }
    return os.str();
}

bool CHTTP::ReadContent(const std::function<bool(const char*, size_t)>& sink, int& status, std::string& statusText)
{
    auto fail = [&](int code, const char* text) {
        status = code;
        statusText = text;
        m_close = true;
        m_bodyRead = true;
        return false;
    };
    if (m_bodyRead && m_contentLength.value_or(0) == 0)
        return true;
    if (m_chunked || !m_contentLength)
        return fail(411, "Length Required");
    uint64_t left = *m_contentLength;
    if (left > m_limits.body)
        return fail(413, "Content-Length out of range");
    m_bodyRead = true;
    size_t first = static_cast<size_t>(std::min<uint64_t>(left, m_pending.size()));
    if (first > 0) {
        if (!sink(m_pending.data(), first))
            return fail(500, "Unable to store the content");
        m_pending.erase(0, first);
        left -= first;
    }
    char buf[16 * 1024];
    while (left > 0) {
        long n = m_stream.Read(buf, static_cast<size_t>(std::min<uint64_t>(left, sizeof buf)));
        if (n <= 0) {
            m_error = n == 0 ? "connection closed inside the content" : m_stream.GetError();
            return fail(400, "Incomplete content");
        }
        if (!sink(buf, static_cast<size_t>(n)))
            return fail(500, "Unable to store the content");
        left -= static_cast<uint64_t>(n);
    }
    return true;
}

bool CHTTP::ReadContent(std::string& body, int& status, std::string& statusText)
{
    body.clear();
    return ReadContent(
        [&](const char* p, size_t n) {
            body.append(p, n);
            return true;
        },
        status, statusText);
}

// ---- server ----

bool CHTTPServer::AcceptSSL(const CSSLCert& own, EVP_PKEY* key, const CSSLCert* verifyAgainst)
{
    if (!m_ctx) {
        m_error = "no TLS context";
        return false;
    }
    bool ok = m_stream.AcceptTLS(*m_ctx, [&](SSL* ssl) {
        if (SSL_use_certificate(ssl, own.Get()) != 1 || SSL_use_PrivateKey(ssl, key) != 1 || SSL_check_private_key(ssl) != 1)
            return false;
        // A context that requires a peer certificate (an activated agent's) keeps requiring one.
        int mode = SSL_VERIFY_PEER | SSL_VERIFY_CLIENT_ONCE |
                   (SSL_CTX_get_verify_mode(m_ctx->Get()) & SSL_VERIFY_FAIL_IF_NO_PEER_CERT);
        if (!verifyAgainst) {
            SSL_set_verify(ssl, mode, CSSLContext::SSLVerifyCallback);
            return true;
        }
        X509_STORE* st = X509_STORE_new();
        if (!st || X509_STORE_add_cert(st, verifyAgainst->Get()) != 1 || SSL_set0_verify_cert_store(ssl, st) != 1) {
            X509_STORE_free(st);
            return false;
        }
        SSL_set_verify(ssl, mode, nullptr);
        return true;
    });
    if (!ok)
        m_error = m_stream.GetError();
    return ok;
}

std::unique_ptr<CSSLCert> CHTTPServer::GetPeerCertificate() const
{
    SSL* ssl = m_stream.GetSSL();
    X509* x = ssl ? SSL_get1_peer_certificate(ssl) : nullptr;
    if (!x)
        return nullptr;
    auto c = std::make_unique<CSSLCert>(x);
    X509_free(x);
    return c;
}

std::string CHTTPServer::GetCipherName() const
{
    SSL* ssl = m_stream.GetSSL();
    const char* n = ssl ? SSL_get_cipher_name(ssl) : nullptr;
    return n ? n : "";
}

bool CHTTPServer::ReadRequest()
{
    // A body the handler left unread is skipped, within the limit, to reach the next request.
    if (!m_bodyRead) {
        int st;
        std::string text;
        if (!ReadContent([](const char*, size_t) { return true; }, st, text)) {
            Disconnect();
            return false;
        }
    }
    if (m_close)
        return false;
    if (!ReadHead(true)) {
        if (m_badHead) {
            m_close = true;
            static const std::pair<int, const char*> kReasons[] = {
                {400, "Bad Request"}, {414, "URI Too Long"}, {431, "Request Header Fields Too Large"}};
            const char* reason = "Bad Request";
            for (const auto& r : kReasons)
                if (r.first == m_status)
                    reason = r.second;
            SendResponse(m_status, reason);
        }
        return false;
    }
    if (m_chunked) {
        m_close = true;
        SendResponse(501, "Not Implemented");
        return false;
    }
    return true;
}

bool CHTTPServer::SendResponseHead(int status, std::string_view reason, uint64_t contentLength, std::string_view contentType)
{
    if (!contentType.empty())
        AddHTTPHeader(m_HeaderContentType, contentType);
    std::string head = SerializeHead(false, status, reason, {}, {}, contentLength);
    if (!m_serverName.empty() && head.find("\r\nServer:") == std::string::npos) {
        size_t eol = head.find("\r\n");
        head.insert(eol + 2, "Server: " + CleanValue(m_serverName) + "\r\n");
    }
    if (!m_stream.WriteAll(head)) {
        m_error = m_stream.GetError();
        m_close = true;
        return false;
    }
    return true;
}

bool CHTTPServer::SendResponse(int status, std::string_view reason, std::string_view body, std::string_view contentType)
{
    if (!SendResponseHead(status, reason, body.size(), contentType))
        return false;
    if (!body.empty() && !WriteBody(body)) {
        m_error = m_stream.GetError();
        m_close = true;
        return false;
    }
    return true;
}

// ---- client ----

bool CHTTPClient::Connect(const std::string& host, uint16_t port)
{
    m_host = host.find(':') != std::string::npos ? "[" + host + "]" : host;
    if (port != 80 && port != 443)
        m_host += ":" + std::to_string(port);
    if (!m_stream.Connect(host, port)) {
        m_error = m_stream.GetError();
        return false;
    }
    m_close = false;
    return true;
}

int CHTTPClient::Redirect(const std::string& host, uint16_t port, const std::string& proxyAccount)
{
    std::string target = (host.find(':') != std::string::npos ? "[" + host + "]" : host) + ":" + std::to_string(port);
    // Only the tunnel's own headers go to the proxy, never the persistent ones meant for the peer.
    std::string head = SerializeHead(true, 0, {}, "CONNECT", target, std::nullopt);
    std::string extra = "Host: " + CleanValue(target) + "\r\n";
    if (!proxyAccount.empty())
        extra += std::string(m_HeaderProxyAuthorization) + ": Basic " + toBase64String(proxyAccount) + "\r\n";
    head.insert(head.size() - 2, extra);
    if (!m_stream.WriteAll(head)) {
        m_error = m_stream.GetError();
        return -1;
    }
    // The answer's head is taken a byte at a time: what follows it belongs to the tunnel, and a peer
    // that speaks first (a TLS client, when the agent serves on the dialled connection) may already
    // have sent it. Read in blocks, it would stay behind in this client when the socket is detached.
    auto deadline = m_stream.GetTimeout() > 0
                        ? CNetStream::Clock::now() + std::chrono::milliseconds(m_stream.GetTimeout())
                        : CNetStream::Clock::time_point{};
    while (m_pending.find("\r\n\r\n") == std::string::npos && m_pending.size() <= m_limits.header) {
        char c;
        long n = m_stream.Read(&c, 1, deadline);
        if (n <= 0) {
            m_error = n == 0 ? "connection closed inside a head" : m_stream.GetError();
            m_close = true;
            return -1;
        }
        m_pending += c;
    }
    if (!ReadHead(false)) {
        if (m_error.empty())
            m_error = m_stream.GetError();
        return -1;
    }
    if (m_status < 200 || m_status > 299)
        m_close = true;
    return m_status;
}

bool CHTTPClient::SendRequest(std::string_view method, std::string_view target, std::string_view body,
                              std::string_view contentType)
{
    if (!contentType.empty())
        AddHTTPHeader(m_HeaderContentType, contentType);
    std::string head = SerializeHead(true, 0, {}, method, target,
                                     body.empty() && method != "POST" && method != "PUT" ? std::nullopt
                                                                                         : std::optional<uint64_t>(body.size()));
    if (!m_host.empty() && head.find("\r\nHost:") == std::string::npos)
        head.insert(head.find("\r\n") + 2, "Host: " + CleanValue(m_host) + "\r\n");
    if (!m_stream.WriteAll(head) || (!body.empty() && !m_stream.WriteAll(body.data(), body.size()))) {
        m_error = m_stream.GetError();
        return false;
    }
    return true;
}

bool CHTTPClient::ReadResponse()
{
    if (!m_bodyRead) {
        int st;
        std::string text;
        if (!ReadContent([](const char*, size_t) { return true; }, st, text))
            return false;
    }
    return ReadHead(false);
}

} // namespace QvaCore

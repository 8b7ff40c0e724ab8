// The TLS and HTTP layer against tools nobody here wrote: curl, openssl s_client and x509, socat,
// tinyproxy. Certificates are made with the openssl command line at test time.
#include "qvacore/http.h"
#include "qvacore/tls.h"

#include "lib/qvacore/tests/testutil.h"

#include <gtest/gtest.h>

#include <openssl/pem.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <thread>

using namespace QvaCore;
using qvtest::Shell;

namespace {

constexpr int kSessionTimeoutMs = 1500;
constexpr uint64_t kBodyLimit = 1000;

int ListenLoopback(uint16_t& port)
{
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    int one = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(fd, 16) != 0) {
        close(fd);
        return -1;
    }
    socklen_t len = sizeof a;
    getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    port = ntohs(a.sin_port);
    return fd;
}

uint16_t FreePort()
{
    uint16_t port = 0;
    int fd = ListenLoopback(port);
    close(fd);
    return port;
}

// Certificates for the whole suite: a server, a client, and a CA with a leaf it signed.
struct Certs {
    qvtest::TempDir dir;
    std::unique_ptr<CSSLCert> server;
    PrivateKey serverKey;
    std::string Path(const char* n) const { return dir / n; }
    Certs()
    {
        auto make = [&](const std::string& name, const std::string& cn, const std::string& extra) {
            Shell("openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2 -subj /CN=" + cn +
                  " -keyout " + dir / (name + ".key") + " -out " + dir / (name + ".pem") + " " + extra);
        };
        make("server", "localhost", "-addext subjectAltName=IP:127.0.0.1");
        make("client", "qva_control", "");
        make("ca", "TestCA", "");
        Shell("openssl req -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -subj /CN=leaf -keyout " + dir / "leaf.key" +
              " -out " + dir / "leaf.csr" + " && openssl x509 -req -days 2 -in " + dir / "leaf.csr" + " -CA " +
              dir / "ca.pem" + " -CAkey " + dir / "ca.key" + " -CAcreateserial -out " + dir / "leaf.pem");
        server = CSSLCert::FromFile(Path("server.pem"));
        BIO* b = BIO_new_file(Path("server.key").c_str(), "r");
        serverKey.reset(b ? PEM_read_bio_PrivateKey(b, nullptr, nullptr, nullptr) : nullptr);
        BIO_free(b);
    }
};

Certs& TestCerts()
{
    static Certs c;
    return c;
}

// A small command server on this layer: the routes a session of the agent would have.
class TestServer {
public:
    TestServer()
    {
        m_ctx = CSSLContext::New(CSSLContext::Role::Server);
        m_listen = ListenLoopback(m_port);
        m_acceptor = std::thread([this] { AcceptLoop(); });
    }
    ~TestServer()
    {
        m_stop = true;
        m_acceptor.join();
        close(m_listen);
        std::lock_guard<std::mutex> l(m_mu);
        for (auto& t : m_sessions)
            t.join();
    }
    uint16_t Port() const { return m_port; }
    std::string Url(const std::string& path) const { return "https://127.0.0.1:" + std::to_string(m_port) + path; }

    // Serves one connection on a socket (accepted or dialled), each read and write bounded by
    // timeoutMs.
    void Serve(int fd, int timeoutMs = kSessionTimeoutMs)
    {
        CHTTPServer s(m_ctx.get());
        s.SetServerName("qv_agent test");
        s.SetSocketTimeout(timeoutMs);
        s.AddHTTPHeader("X-QVA-ListenPort", std::to_string(m_port));
        if (!s.Accept(fd) || !s.AcceptSSL(*TestCerts().server, TestCerts().serverKey.get(), nullptr))
            return;
        auto peer = s.GetPeerCertificate();
        std::string fp = peer ? peer->GetFingerprint() : "none";
        while (s.ReadRequest()) {
            const std::string& m = s.GetMethod();
            const std::string& url = s.GetURL();
            if (url == "/odd") {
                s.SendResponse(1234, "Odd");
                continue;
            }
            if (url != "/hello" && url != "/echo" && url != "/fp") {
                s.SendResponse(404, "Not Found");
                continue;
            }
            if (m != "GET" && m != "POST") {
                s.SendResponse(405, "Method Not Allowed");
                continue;
            }
            std::string body;
            if (m == "POST") {
                auto len = s.GetContentLength();
                if (!len) {
                    s.Disconnect();
                    break;
                }
                if (*len > kBodyLimit) {
                    s.SetClose();
                    s.SendResponse(405, "Content-Length out of range");
                    break;
                }
                int status = 200;
                std::string text;
                if (!s.ReadContent(body, status, text))
                    break;
            }
            if (url == "/fp")
                s.SendResponse(200, "OK", fp, "text/plain");
            else if (url == "/echo")
                s.SendResponse(200, "OK", body, "application/octet-stream");
            else
                s.SendResponse(200, "OK", "hello", "text/plain");
        }
    }

    void ServeAsync(int fd, int timeoutMs = kSessionTimeoutMs)
    {
        std::lock_guard<std::mutex> l(m_mu);
        m_sessions.emplace_back([this, fd, timeoutMs] { Serve(fd, timeoutMs); });
    }

private:
    void AcceptLoop()
    {
        while (!m_stop) {
            pollfd p{m_listen, POLLIN, 0};
            if (poll(&p, 1, 50) != 1)
                continue;
            int fd = accept4(m_listen, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd >= 0)
                ServeAsync(fd);
        }
    }

    std::unique_ptr<CSSLContext> m_ctx;
    int m_listen = -1;
    uint16_t m_port = 0;
    std::atomic<bool> m_stop{false};
    std::thread m_acceptor;
    std::mutex m_mu;
    std::vector<std::thread> m_sessions;
};

std::string Curl(const std::string& args, int* rc = nullptr)
{
    return Shell("curl -sS --max-time 20 --cacert " + TestCerts().Path("server.pem") + " " + args, rc);
}

} // namespace

TEST(Https, CurlRequestsKeepAliveAndErrors)
{
    TestServer srv;
    struct Case {
        std::string args;
        std::string expect; // in the output
    } cases[] = {
        // two requests on one connection: the second needs no new connect
        {"-w ' %{http_code} %{num_connects}\\n' " + srv.Url("/hello") + " " + srv.Url("/hello"), "hello 200 1\nhello 200 0\n"},
        {"-i " + srv.Url("/nothing"), "HTTP/1.1 404 Not Found"},
        {"-i -X PUT " + srv.Url("/hello"), "HTTP/1.1 405 Method Not Allowed"},
        {"-i --data-binary @/etc/services " + srv.Url("/echo"), "HTTP/1.1 405 Content-Length out of range"},
        {"--data-binary 'a=b&c' " + srv.Url("/echo"), "a=b&c"},
        {"-i " + srv.Url("/hello"), "X-QVA-ListenPort: " + std::to_string(srv.Port())},
        {"-i " + srv.Url("/hello"), "Server: qv_agent test"},
        {"-i -H 'X-Big: " + std::string(70000, 'b') + "' " + srv.Url("/hello"), "431"},
        {"-i " + srv.Url("/" + std::string(9000, 'p')), "414"},
        {"-i " + srv.Url("/odd"), "HTTP/1.1 500 Odd"},
    };
    for (const auto& c : cases) {
        std::string out = Curl(c.args);
        EXPECT_NE(out.find(c.expect), std::string::npos) << c.args.substr(0, 200) << "\n---\n" << out.substr(0, 600);
    }
}

TEST(Https, ClientCertificateFingerprintMatchesOpenssl)
{
    TestServer srv;
    const Certs& c = TestCerts();
    std::string fp = Curl("--cert " + c.Path("client.pem") + " --key " + c.Path("client.key") + " " + srv.Url("/fp"));
    std::string x509 = Shell("openssl x509 -noout -fingerprint -sha1 -in " + c.Path("client.pem"));
    ASSERT_NE(x509.find('='), std::string::npos) << x509;
    EXPECT_EQ(fp, x509.substr(x509.find('=') + 1, 59)) << x509;
    EXPECT_EQ(Curl(srv.Url("/fp")), "none");
    EXPECT_EQ(CSSLCert::FromFile(c.Path("client.pem"))->GetFingerprint() + "\n", x509.substr(x509.find('=') + 1));
}

TEST(Https, OpensslClientOnTls12)
{
    TestServer srv;
    std::string out = Shell("printf 'GET /hello HTTP/1.1\\r\\nHost: x\\r\\nConnection: close\\r\\n\\r\\n' | "
                            "timeout 20 openssl s_client -ign_eof -tls1_2 -connect 127.0.0.1:" +
                            std::to_string(srv.Port()));
    EXPECT_NE(out.find("HTTP/1.1 200 OK"), std::string::npos) << out;
    EXPECT_NE(out.find("New, TLSv1.2, Cipher is"), std::string::npos) << out;
    EXPECT_NE(out.find("Connection: close"), std::string::npos) << out;
    EXPECT_NE(out.find("hello"), std::string::npos) << out;
    // Below TLS 1.2 there is no session, whatever the client offers.
    int rc;
    out = Shell("echo | timeout 20 openssl s_client -tls1_1 -cipher 'DEFAULT:@SECLEVEL=0' -connect 127.0.0.1:" +
                    std::to_string(srv.Port()),
                &rc);
    EXPECT_NE(rc, 0) << out;
}

// A client that connects and sends nothing is dropped at the time-out; meanwhile others are served.
TEST(Https, IdleClientIsDroppedWithoutHoldingOthers)
{
    TestServer srv;
    int idle = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(srv.Port());
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(connect(idle, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    EXPECT_EQ(Curl(srv.Url("/hello")), "hello");
    // The server closes the idle connection; the bound only keeps a broken build from hanging.
    pollfd p{idle, POLLIN, 0};
    ASSERT_EQ(poll(&p, 1, 30000), 1);
    char c;
    EXPECT_EQ(read(idle, &c, 1), 0);
    close(idle);
}

// The agent dials out and then serves as TLS and HTTP server on that connection: socat joins the
// dialled connection to a second listener, where curl plays the manager.
TEST(Https, ServerOnDialledConnection)
{
    TestServer srv;
    uint16_t dialPort = FreePort(), peerPort = FreePort();
    std::string pidFile = TestCerts().Path("socat.pid");
    Shell("(socat TCP-LISTEN:" + std::to_string(dialPort) + ",bind=127.0.0.1,reuseaddr TCP-LISTEN:" +
          std::to_string(peerPort) + ",bind=127.0.0.1,reuseaddr >/dev/null 2>&1 & echo $! > " + pidFile + ")");
    CNetStream dial;
    dial.SetTimeout(1000);
    bool connected = false;
    for (int i = 0; i < 100 && !connected; ++i) {
        connected = dial.Connect("127.0.0.1", dialPort);
        if (!connected)
            usleep(50000);
    }
    ASSERT_TRUE(connected) << dial.GetError();
    // The handshake comes once curl has started and reached the second listener: seconds on a loaded
    // machine, past the session time-out of the other tests (the first request then met a closed
    // session, and socat, which joins one pair, was gone for the retries).
    srv.ServeAsync(dial.Detach(), 30000);
    std::string out = Curl("--retry 20 --retry-delay 1 --retry-connrefused https://127.0.0.1:" +
                           std::to_string(peerPort) + "/hello https://127.0.0.1:" + std::to_string(peerPort) + "/nothing -w ' %{http_code}'");
    EXPECT_EQ(out, "hello 200 404");
    Shell("kill $(cat " + pidFile + ") 2>/dev/null");
}

TEST(Https, ProxyTunnelThroughTinyproxy)
{
    TestServer srv;
    const Certs& c = TestCerts();
    uint16_t proxyPort = FreePort();
    std::string conf = c.Path("tinyproxy.conf");
    qvtest::WriteFile(conf, "Port " + std::to_string(proxyPort) + "\nListen 127.0.0.1\nTimeout 30\nMaxClients 10\n"
                            "Allow 127.0.0.1\nBasicAuth agent s3cret\nLogLevel Critical\nLogFile \"" + c.Path("tp.log") + "\"\n");
    std::string pidFile = c.Path("tinyproxy.pid");
    Shell("(tinyproxy -d -c " + conf + " >/dev/null 2>&1 & echo $! > " + pidFile + ")");
    struct Stop {
        std::string pid;
        ~Stop() { Shell("kill $(cat " + pid + ") 2>/dev/null"); }
    } stop{pidFile};

    auto tunnel = [&](const std::string& account, int& status) {
        CHTTPClient proxy;
        proxy.SetSocketTimeout(5000);
        bool up = false;
        for (int i = 0; i < 100 && !up; ++i) {
            up = proxy.Connect("127.0.0.1", proxyPort);
            if (!up)
                usleep(50000);
        }
        EXPECT_TRUE(up) << proxy.GetError();
        status = proxy.Redirect("127.0.0.1", srv.Port(), account);
        return status >= 200 && status <= 299 ? proxy.Detach() : -1;
    };

    int status = 0;
    EXPECT_EQ(tunnel("", status), -1);
    EXPECT_EQ(status, 407);
    // tinyproxy answers a wrong password with 401; any answer outside 2xx is a failure.
    EXPECT_EQ(tunnel("agent:wrong", status), -1);
    EXPECT_TRUE(status >= 400 && status < 500) << status;

    int fd = tunnel("agent:s3cret", status);
    ASSERT_GE(fd, 0) << status;
    auto ctx = CSSLContext::New(CSSLContext::Role::Client);
    ASSERT_TRUE(ctx->LoadVerifyLocations(c.Path("server.pem")));
    ctx->SetVerifyPeer(true);
    CHTTPClient client;
    client.SetSocketTimeout(5000);
    ASSERT_TRUE(client.Attach(fd));
    ASSERT_TRUE(client.ConnectTLS(*ctx, "localhost")) << client.Stream().GetError();
    client.SetHost("127.0.0.1");
    ASSERT_TRUE(client.SendRequest("POST", "/echo", "through the tunnel", "text/plain"));
    ASSERT_TRUE(client.ReadResponse()) << client.GetError();
    EXPECT_EQ(client.GetStatus(), 200);
    std::string body, text;
    ASSERT_TRUE(client.ReadContent(body, status, text));
    EXPECT_EQ(body, "through the tunnel");
    ASSERT_TRUE(client.SendRequest("GET", "/nothing"));
    ASSERT_TRUE(client.ReadResponse());
    EXPECT_EQ(client.GetStatus(), 404);
    EXPECT_EQ(client.GetReason(), "Not Found");
}

// The proxy's answer and the first bytes from the far end may come in one segment (a peer that
// speaks first, like the manager's TLS client): the tunnel's socket still holds those bytes.
TEST(Https, TunnelKeepsTheBytesBehindTheProxyAnswer)
{
    struct Case {
        std::string answer;
        int status;
        std::string behind;
    };
    const Case cases[] = {
        {"HTTP/1.1 200 Connection established\r\n\r\n", 200, std::string("\x16\x03\x01\x00\x05hello", 10)},
        {"HTTP/1.0 200 OK\r\nProxy-Agent: test\r\n\r\n", 200, "first words"},
        {"HTTP/1.1 200 Connection established\r\n\r\n", 200, ""},
        {"HTTP/1.1 407 Proxy Authentication Required\r\nContent-Length: 0\r\n\r\n", 407, ""},
    };
    for (const Case& c : cases) {
        int pair[2];
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
        std::string sent = c.answer + c.behind;
        ASSERT_EQ(write(pair[1], sent.data(), sent.size()), ssize_t(sent.size()));
        CHTTPClient proxy;
        proxy.SetSocketTimeout(5000);
        ASSERT_TRUE(proxy.Attach(pair[0]));
        EXPECT_EQ(proxy.Redirect("198.18.0.9", 443, ""), c.status) << c.answer;
        char request[512];
        ssize_t n = read(pair[1], request, sizeof request);
        EXPECT_EQ(std::string(request, size_t(std::max<ssize_t>(n, 0))).rfind("CONNECT 198.18.0.9:443 HTTP/1.1\r\n", 0), 0u);
        if (c.status == 200) {
            int fd = proxy.Detach();
            ASSERT_GE(fd, 0);
            close(pair[1]);  // the end of the stream follows what was sent
            std::string got;
            char buf[64];
            for (pollfd p{fd, POLLIN, 0}; poll(&p, 1, 5000) == 1;) {
                ssize_t r = read(fd, buf, sizeof buf);
                if (r <= 0)
                    break;
                got.append(buf, size_t(r));
            }
            EXPECT_EQ(got, c.behind) << c.answer;
            close(fd);
        } else {
            close(pair[1]);
        }
    }
}

TEST(Tls, CertificateChecksAgainstTheContext)
{
    const Certs& c = TestCerts();
    auto ctx = CSSLContext::New(CSSLContext::Role::Server);
    auto leaf = CSSLCert::FromFile(c.Path("leaf.pem"));
    auto ca = CSSLCert::FromFile(c.Path("ca.pem"));
    ASSERT_TRUE(leaf && ca);
    EXPECT_EQ(ca->IsValid(*ctx), 0); // self-signed: its own anchor
    EXPECT_EQ(leaf->IsValid(*ctx), X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY);
    ASSERT_TRUE(ctx->AddTrustedCert(*ca));
    EXPECT_EQ(leaf->IsValid(*ctx), 0);
    ASSERT_TRUE(ctx->NewCertStore());
    EXPECT_NE(leaf->IsValid(*ctx), 0);
    EXPECT_EQ(CSSLCert::IsValid(c.Path("leaf.key"), *ctx), -1);
    std::string subject = Shell("openssl x509 -noout -subject -nameopt compat -in " + c.Path("leaf.pem"));
    EXPECT_EQ("subject=" + leaf->GetSubjectName() + "\n", subject);
    EXPECT_TRUE(ctx->SetCipherList(kAgentCipherList));
}

TEST(Tls, CredentialFileRoundTrip)
{
    qvtest::TempDir d;
    std::string path = d / "n.crt";
    // Stand-in seal: a reversible scramble, enough to show the pass phrase goes through it.
    PassPhraseSealer seal = [](const std::vector<uint8_t>& in, std::vector<uint8_t>& out) {
        out = in;
        for (auto& b : out)
            b ^= 0x5A;
        return true;
    };
    PassPhraseOpener open = [&](const std::vector<uint8_t>& in, std::vector<uint8_t>& out) { return seal(in, out); };
    ASSERT_TRUE(WriteBootstrapCredentials(path, seal)) << OpenSSLErrors();
    std::string pem = qvtest::ReadFile(path);
    EXPECT_NE(pem.find("-----BEGIN ENCRYPTED PRIVATE KEY-----"), std::string::npos);
    EXPECT_NE(pem.find(std::string("-----BEGIN ") + GetVendorPemHeader() + "-----\nVersion: 1\n\n"), std::string::npos) << pem;
    EXPECT_NE(Shell("openssl x509 -noout -subject -in " + path).find("qv_agent bootstrap"), std::string::npos);
    EXPECT_EQ(Shell("stat -c %a " + path), "600\n");

    bool prot = false, rewrite = true;
    PrivateKey key = GetPrivateKey(path, open, &prot, &rewrite);
    ASSERT_TRUE(key) << OpenSSLErrors();
    EXPECT_TRUE(prot);
    EXPECT_FALSE(rewrite);
    auto cert = CSSLCert::FromFile(path);
    EXPECT_EQ(X509_check_private_key(cert->Get(), key.get()), 1);

    PassPhraseOpener wrong = [](const std::vector<uint8_t>& in, std::vector<uint8_t>& out) {
        out = in;
        return true;
    };
    EXPECT_FALSE(GetPrivateKey(path, wrong));
    EXPECT_FALSE(GetPrivateKey(path, nullptr));
    OpenSSLErrors();

    // A plain key works and asks for the file to be written again.
    std::string plain = d / "plain.crt";
    Shell("cat " + TestCerts().Path("client.pem") + " " + TestCerts().Path("client.key") + " > " + plain);
    key = GetPrivateKey(plain, nullptr, &prot, &rewrite);
    ASSERT_TRUE(key);
    EXPECT_FALSE(prot);
    EXPECT_TRUE(rewrite);
}

TEST(Http, SplitUrlAndBase64)
{
    struct Case {
        const char* url;
        bool ok;
        const char *scheme, *host;
        uint16_t port;
        const char* path;
    } cases[] = {
        {"qvm://manager.example:4120/", true, "qvm", "manager.example", 4120, "/"},
        {"https://198.18.0.1", true, "https", "198.18.0.1", 0, "/"},
        {"https://[fe80::1]:443/a/b?c=d", true, "https", "fe80::1", 443, "/a/b?c=d"},
        {"https://user:pw@host:1/x", true, "https", "host", 1, "/x"},
        {"https://host:99999/", false, "", "", 0, ""},
        {"https://host:12a/", false, "", "", 0, ""},
        {"no-scheme/", false, "", "", 0, ""},
        {"https:///path", false, "", "", 0, ""},
        {"https://[fe80::1/", false, "", "", 0, ""},
    };
    for (const auto& c : cases) {
        std::string scheme, host, path;
        uint16_t port = 7;
        ASSERT_EQ(CHTTP::SplitURL(c.url, scheme, host, port, path), c.ok) << c.url;
        if (!c.ok)
            continue;
        EXPECT_EQ(scheme, c.scheme);
        EXPECT_EQ(host, c.host);
        EXPECT_EQ(port, c.port);
        EXPECT_EQ(path, c.path);
    }
    // Base64 against the openssl command line.
    for (std::string s : {std::string(""), std::string("q"), std::string("qv"), std::string("qva_control:pa ss\xff\x00", 17)}) {
        std::string b64 = toBase64String(s);
        qvtest::TempDir d;
        qvtest::WriteFile(d.path / "in", s);
        EXPECT_EQ(b64 + (s.empty() ? "" : "\n"), Shell("openssl base64 -A -in " + d / "in" + (s.empty() ? "" : "; echo")));
        std::string back;
        ASSERT_TRUE(fromBase64String(b64, back));
        EXPECT_EQ(back, s);
    }
    std::string out;
    EXPECT_FALSE(fromBase64String("abc", out));
    EXPECT_FALSE(fromBase64String("ab!=", out));
}

// The agent's TLS identity: bootstrap credentials, the sealed private key, the server context,
// checked with the openssl command line.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <thread>

#include "agent/app/AgentApp.h"
#include "agent/core/SqliteDatabase.h"
#include "agent/core/tests/TestSupport.h"
#include "qvacore/Settings.h"

using agenttest::Quote;
using agenttest::Shell;

namespace {

std::string ReadFile(const std::string& path)
{
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

class CredentialsTest : public ::testing::Test {
protected:
    void SetUp() override { std::filesystem::create_directories(m_Dir / "bin"); }
    void TearDown() override
    {
        GFAgent::CSqliteDatabase::SetDatabaseKey(std::nullopt);
        QvaCore::CSettings::Set(nullptr);
    }

    // An application object over the scratch working directory, its databases made and keyed.
    std::unique_ptr<CAgentApp> NewApp()
    {
        auto app = std::make_unique<CAgentApp>();
        std::vector<std::string> args{m_Dir / "bin/qv_agent", "-w", m_Dir.Path()};
        std::vector<char*> argv;
        for (auto& arg : args)
            argv.push_back(arg.data());
        EXPECT_TRUE(app->ParseCommandLine(static_cast<int>(argv.size()), argv.data()));
        EXPECT_TRUE(app->PerformSchemaManagement(true, false));
        EXPECT_TRUE(app->InitDbEncryptionKey());
        return app;
    }
    std::string Cert() const { return m_Dir / "qv_agent.crt"; }
    std::string Openssl(const std::string& args) const { return Shell("openssl " + args).output; }
    // A self-signed certificate and plain key made by openssl.
    void MakeCert(const std::string& subject, const std::string& cert, const std::string& key) const
    {
        ASSERT_EQ(Shell("openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj " + Quote(subject) + " -keyout " +
                        Quote(key) + " -out " + Quote(cert))
                      .status,
                  0);
    }

    agenttest::TempDir m_Dir;
};

// Accepts one TLS connection with the agent's context; whether the handshake completed.
bool ServeOnce(SSL_CTX* context, int listener)
{
    int fd = accept(listener, nullptr, nullptr);
    if (fd < 0)
        return false;
    SSL* ssl = SSL_new(context);
    SSL_set_fd(ssl, fd);
    bool ok = SSL_accept(ssl) == 1;
    if (ok)
        SSL_shutdown(ssl);
    SSL_free(ssl);
    close(fd);
    return ok;
}

}  // namespace

TEST_F(CredentialsTest, BootstrapCredentialsAreSealedAndServeTls12)
{
    auto app = NewApp();
    ASSERT_TRUE(app->InitSSL());
    EXPECT_FALSE(app->IsActivated());

    // The stored bootstrap fingerprint is the certificate's, as openssl computes it.
    std::string fingerprint = Openssl("x509 -fingerprint -noout -in " + Quote(Cert()));
    EXPECT_EQ(fingerprint, "SHA1 Fingerprint=" + app->GetSetting("SslBootstrapFingerprint") + "\n");
    EXPECT_EQ(app->GetSslBootstrapFingerprint(), app->GetSslOurFingerprint());

    // The key block: encrypted PKCS#8 under PBES2 with AES-256-CBC, which no typed pass phrase opens.
    std::string block = m_Dir / "key.pem";
    Shell("sed -n '/BEGIN ENCRYPTED PRIVATE KEY/,/END ENCRYPTED PRIVATE KEY/p' " + Quote(Cert()) + " > " + Quote(block));
    std::string asn1 = Openssl("asn1parse -in " + Quote(block));
    EXPECT_NE(asn1.find("PBES2"), std::string::npos) << asn1;
    EXPECT_NE(asn1.find("aes-256-cbc"), std::string::npos) << asn1;
    EXPECT_EQ(ReadFile(Cert()).find("BEGIN PRIVATE KEY"), std::string::npos);
    for (const char* pass : {"", "password", "qv_agent"})
        EXPECT_NE(Shell("openssl pkey -noout -in " + Quote(block) + " -passin pass:" + Quote(pass)).status, 0) << pass;

    // A TLS 1.2 client with a certificate of its own gets a handshake from the agent's context.
    std::string clientCert = m_Dir / "client.pem", clientKey = m_Dir / "client.key";
    MakeCert("/CN=client", clientCert, clientKey);
    int listener = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    socklen_t length = sizeof address;
    getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length);
    listen(listener, 1);
    bool served = false;
    std::thread server([&] { served = ServeOnce(app->GetSslContext()->Get(), listener); });
    auto client = Shell("openssl s_client -tls1_2 -connect 127.0.0.1:" + std::to_string(ntohs(address.sin_port)) +
                        " -cert " + Quote(clientCert) + " -key " + Quote(clientKey) + " </dev/null");
    server.join();
    close(listener);
    EXPECT_TRUE(served) << client.output;
    EXPECT_NE(client.output.find("TLSv1.2"), std::string::npos) << client.output;
    EXPECT_NE(client.output.find("CN = qv_agent bootstrap"), std::string::npos);

    // A restart loads the same file without writing it again.
    std::string before = ReadFile(Cert());
    app.reset();
    auto again = NewApp();
    ASSERT_TRUE(again->InitSSL());
    EXPECT_EQ(ReadFile(Cert()), before);
    EXPECT_EQ(again->GetSslOurFingerprint(), again->GetSslBootstrapFingerprint());
}

TEST_F(CredentialsTest, PlainKeyIsSealedAndGuidAndManagerTaken)
{
    // Credentials as a manager issues them, written with a plain key: loading seals the key.
    std::string cert = m_Dir / "issued.pem", key = m_Dir / "issued.key";
    MakeCert("/DC=agent:0123abcd-4567-89ef-0123-456789abcdef/CN=host", cert, key);
    std::ofstream(Cert()) << ReadFile(cert) << ReadFile(key);
    auto app = NewApp();
    ASSERT_TRUE(app->InitSSL());
    EXPECT_EQ(app->GetAgentGuid(), "0123abcd-4567-89ef-0123-456789abcdef");
    std::string text = ReadFile(Cert());
    EXPECT_EQ(text.find("BEGIN PRIVATE KEY"), std::string::npos);
    EXPECT_NE(text.find("BEGIN ENCRYPTED PRIVATE KEY"), std::string::npos);
    EXPECT_EQ(Openssl("x509 -noout -modulus -in " + Quote(Cert())), Openssl("rsa -noout -modulus -in " + Quote(key)));

    // A manager CA file activates; a file that holds no certificate fails the load.
    std::string caKey = m_Dir / "ca.key";
    MakeCert("/CN=manager", m_Dir / "qv_agent_qvm.crt", caKey);
    ASSERT_TRUE(app->LoadCredentials());
    EXPECT_TRUE(app->IsActivated());
    EXPECT_EQ("SHA1 Fingerprint=" + app->GetSslManagerFingerprint() + "\n",
              Openssl("x509 -fingerprint -noout -in " + Quote(m_Dir / "qv_agent_qvm.crt")));
    std::ofstream(m_Dir / "qv_agent_qvm.crt") << "not a certificate\n";
    agenttest::LogCapture log;
    EXPECT_FALSE(app->LoadCredentials());
    EXPECT_TRUE(log.Contains("Bad manager certificate")) << ReadFile(Cert());

    // Bootstrap credentials replace everything: the manager file goes, the agent is not activated.
    ASSERT_TRUE(app->InstallDefaultCredentials());
    EXPECT_FALSE(std::filesystem::exists(m_Dir / "qv_agent_qvm.crt"));
    EXPECT_FALSE(app->IsActivated());
    EXPECT_EQ(app->GetSslOurFingerprint(), app->GetSetting("SslBootstrapFingerprint"));
}

// Server keys from SSL credentials made by the openssl command line.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "agent/core/tests/TestSupport.h"
#include "agent/config/RSAKey.h"

using namespace GFAgent;
using agenttest::Shell;

namespace {

class RSAKeyTest : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        s_Dir = new agenttest::TempDir;
        auto r = Shell("set -e; cd " + s_Dir->Path() + R"(
openssl req -x509 -newkey rsa:2048 -nodes -keyout key.pem -out cert.pem -days 2 -subj /CN=server \
  -addext keyUsage=critical,digitalSignature,keyEncipherment -addext extendedKeyUsage=serverAuth 2>/dev/null
cat cert.pem key.pem > both.pem
openssl req -x509 -key key.pem -out signonly.pem -days 2 -subj /CN=server \
  -addext keyUsage=critical,digitalSignature -addext extendedKeyUsage=serverAuth 2>/dev/null
cat signonly.pem key.pem > signonly-both.pem
openssl pkcs12 -export -in cert.pem -inkey key.pem -passout pass:secret -out both.p12
openssl pkey -in key.pem -aes256 -passout pass:secret -out enc.pem
openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256 -out ec.pem
printf 'premaster secret' > plain.bin
openssl pkey -in key.pem -pubout -out pub.pem
openssl pkeyutl -encrypt -pubin -inkey pub.pem -pkeyopt rsa_padding_mode:pkcs1 -in plain.bin -out cipher.bin
)");
        ASSERT_EQ(r.status, 0) << r.output;
    }
    static void TearDownTestSuite()
    {
        delete s_Dir;
        s_Dir = nullptr;
    }
    static std::string Base64(const std::string& file)
    {
        return Shell("base64 -w0 " + *s_Dir / file).output;
    }
    static std::shared_ptr<GFRpc::CSSLCredential> Credential(const char* type, const std::string& file,
                                                             const std::string& data, const char* pass = "")
    {
        auto c = std::make_shared<GFRpc::CSSLCredential>();
        c->type = type;
        c->fileName = file.empty() ? std::string() : *s_Dir / file;
        c->data = data;
        c->passPhrase = pass;
        return c;
    }
    static agenttest::TempDir* s_Dir;
};
agenttest::TempDir* RSAKeyTest::s_Dir = nullptr;

}  // namespace

TEST_F(RSAKeyTest, CredentialsAndTheirFailureReasons)
{
    struct Case {
        const char* name;
        std::shared_ptr<GFRpc::CSSLCredential> credential;
        int reason;  // 0: a key is made
        const char* logged;
    } cases[] = {
        {"PEM certificate and key, Base64", Credential("PEM", "", Base64("both.pem")), 0, nullptr},
        {"PEM certificate and key, file", Credential("PEM", "both.pem", ""), 0, nullptr},
        {"PEM key alone", Credential("PEM", "key.pem", ""), 0, nullptr},
        {"data wins over the file", Credential("PEM", "missing.pem", Base64("both.pem")), 0, nullptr},
        {"PKCS#12", Credential("P12", "", Base64("both.p12"), "secret"), 0, nullptr},
        {"encrypted PEM with its pass phrase", Credential("PEM", "enc.pem", "", "secret"), 0, nullptr},
        {"DER", Credential("DER", "both.pem", ""), 588, "CRSAKey::Create() - unsupported credential type 'DER'"},
        {"no key encipherment", Credential("PEM", "signonly-both.pem", ""), 582, "certificate purpose is not valid"},
        {"PKCS#12 wrong pass phrase", Credential("P12", "both.p12", "", "wrong"), 583, "PKCS12_parse"},
        {"encrypted PEM without pass phrase", Credential("PEM", "enc.pem", ""), 583, "PEM_read_bio_PrivateKey"},
        {"missing file", Credential("PEM", "missing.pem", ""), 587, "BIO_new_file"},
        {"not RSA", Credential("PEM", "ec.pem", ""), 584, nullptr},
        {"not a container", Credential("PEM", "", "aGVsbG8="), 585, nullptr},
    };
    for (const Case& c : cases) {
        agenttest::LogCapture log;
        CRSAKey::FailureReason reason = CRSAKey::FailureReason(0);
        std::unique_ptr<CRSAKey> key(CRSAKey::Create(*c.credential, &reason));
        EXPECT_EQ(key != nullptr, c.reason == 0) << c.name;
        EXPECT_EQ(int(reason), c.reason) << c.name;
        if (c.logged) {
            EXPECT_TRUE(log.Contains(c.logged)) << c.name;
        }
    }
    EXPECT_STREQ(CRSAKey::toString(CRSAKey::IncorrectPassphrase), "IncorrectPassphrase");
    EXPECT_STREQ(CRSAKey::toString(CRSAKey::FailureReason(999)), "Unknown");
}

TEST_F(RSAKeyTest, DecryptsWhatOpensslEncrypted)
{
    std::unique_ptr<CRSAKey> key(CRSAKey::Create(*Credential("PEM", "both.pem", "")));
    ASSERT_TRUE(key);
    std::ifstream in(*s_Dir / "cipher.bin", std::ios::binary);
    std::string cipher((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    unsigned char out[1024];
    unsigned long length = 99;
    ASSERT_TRUE(key->Decrypt(cipher.size(), reinterpret_cast<const unsigned char*>(cipher.data()), out, sizeof out,
                             length));
    EXPECT_EQ(std::string(reinterpret_cast<char*>(out), length), "premaster secret");

    // Longer than the modulus: refused, logged, length 0.
    agenttest::LogCapture log;
    std::string longer = cipher + cipher;
    EXPECT_FALSE(key->Decrypt(longer.size(), reinterpret_cast<const unsigned char*>(longer.data()), out, sizeof out,
                              length));
    EXPECT_EQ(length, 0u);
    EXPECT_TRUE(log.Contains("CRSAOpenSSLKey::Decrypt() RSA_private_decrypt: "));
}

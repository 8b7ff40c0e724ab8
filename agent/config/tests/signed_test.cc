// Signed configurations made by the openssl command line: signed, enveloped, and the ways they fail.
#include <openssl/pem.h>

#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "agent/config/ConfigUpdateThread.h"
#include "common/configsigner.h"
#include "agent/core/tests/TestSupport.h"

using namespace GFAgent;
using agenttest::Shell;

namespace {

const char* kConfig = "<SecurityConfiguration version=\"3\"><AgentConfiguration heartbeatSeconds=\"60\"/>"
                      "</SecurityConfiguration>\n";

// A CA, a second CA, a signer of each (the CA's carries the configuration-signer key usage) and the
// agent's key and n.crt (signed by the same CA, no such usage).
class SignedConfig : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        s_Dir = new agenttest::TempDir;
        std::string script = "set -e; cd " + s_Dir->Path() + "\necho extendedKeyUsage=emailProtection," +
                             qv::kConfigSignerOid + " > signer.ext\n" + R"(
for ca in ca wrong; do
  openssl req -x509 -newkey rsa:2048 -nodes -keyout $ca.key -out $ca.crt -days 2 -subj /CN=$ca \
    -addext basicConstraints=critical,CA:TRUE -addext keyUsage=critical,keyCertSign,cRLSign 2>/dev/null
done
for s in signer:ca other:ca stranger:wrong n:ca; do
  name=${s%%:*}; ca=${s##*:}
  openssl req -newkey rsa:2048 -nodes -keyout $name.key -out $name.csr -subj /CN=$name 2>/dev/null
  ext=; [ $name = signer ] && ext="-extfile signer.ext"
  openssl x509 -req -in $name.csr -CA $ca.crt -CAkey $ca.key -CAcreateserial -days 2 $ext -out $name.crt 2>/dev/null
done
)";
        auto r = Shell(script);
        ASSERT_EQ(r.status, 0) << r.output;
        std::ofstream(*s_Dir / "config.xml") << kConfig;
    }
    static void TearDownTestSuite()
    {
        delete s_Dir;
        s_Dir = nullptr;
    }

    // Runs a shell line in the scratch directory and gives the Base64 of out.der.
    static std::string Make(const std::string& commands)
    {
        auto r = Shell("set -e; cd " + s_Dir->Path() + "; rm -f out.der; " + commands + "; base64 out.der");
        EXPECT_EQ(r.status, 0) << r.output;
        return r.output;
    }
    static std::string Sign(const std::string& extra = "")
    {
        return "openssl smime -sign -binary -nodetach -outform DER -in config.xml -signer signer.crt -inkey signer.key " +
               extra + " -out signed.der";
    }
    // The enveloped form: zlib of the signed DER, encrypted to n.crt.
    static std::string Envelope(const std::string& input = "signed.der")
    {
        return "python3 -c 'import sys,zlib; sys.stdout.buffer.write(zlib.compress(open(\"" + input +
               "\",\"rb\").read()))' > z.bin; openssl smime -encrypt -binary -aes256 -outform DER -in z.bin -out out.der n.crt";
    }

    struct Keys {
        EVP_PKEY* key = nullptr;
        X509* cert = nullptr;
        X509* ca = nullptr;
        X509_STORE* store = nullptr;
        ~Keys()
        {
            EVP_PKEY_free(key);
            X509_free(cert);
            X509_free(ca);
            X509_STORE_free(store);
        }
        CConfigUpdateThread::SVerifyKeys Get() const { return {key, cert, store, nullptr, {}}; }
    };
    static void Load(Keys* k)
    {
        FILE* f = fopen((*s_Dir / "n.key").c_str(), "r");
        k->key = PEM_read_PrivateKey(f, nullptr, nullptr, nullptr);
        fclose(f);
        f = fopen((*s_Dir / "n.crt").c_str(), "r");
        k->cert = PEM_read_X509(f, nullptr, nullptr, nullptr);
        fclose(f);
        f = fopen((*s_Dir / "ca.crt").c_str(), "r");
        k->ca = PEM_read_X509(f, nullptr, nullptr, nullptr);
        fclose(f);
        k->store = X509_STORE_new();
        X509_STORE_add_cert(k->store, k->ca);
    }

    struct Result {
        bool ok;
        std::string error, signedText, digest;
        std::unique_ptr<GFRpc::CSecurityConfiguration> config;
    };
    static Result Check(const std::string& base64, const CConfigUpdateThread::SVerifyKeys& keys)
    {
        GFRpc::CSignedSecurityConfiguration s;
        s.content = base64;
        Result r;
        r.ok = CConfigUpdateThread::ValidateSignedConfig(s, &r.config, &r.signedText, &r.digest, &r.error, keys);
        return r;
    }

    static agenttest::TempDir* s_Dir;
};
agenttest::TempDir* SignedConfig::s_Dir = nullptr;

}  // namespace

TEST_F(SignedConfig, SignedAndEnvelopedVerify)
{
    Keys k;
    Load(&k);
    std::string sha = Shell("openssl dgst -sha256 -r " + *s_Dir / "config.xml").output.substr(0, 64);
    for (const std::string& commands : {Sign() + "; cp signed.der out.der", Sign() + "; " + Envelope()}) {
        std::string base64 = Make(commands);
        // Blanks and line breaks around the text verify; the stored form holds it trimmed.
        Result r = Check("\n  " + base64 + "  \n", k.Get());
        ASSERT_TRUE(r.ok) << r.error;
        EXPECT_EQ(r.digest, sha);
        ASSERT_TRUE(r.config);
        EXPECT_EQ(r.config->version, "3");
        EXPECT_EQ(r.config->agentConfiguration->heartbeatSeconds, 60);
        std::string trimmed = base64.substr(0, base64.find_last_not_of(" \n") + 1);
        EXPECT_EQ(r.signedText, "<SignedSecurityConfiguration>\n" + trimmed + "\n</SignedSecurityConfiguration>\n");
    }
}

TEST_F(SignedConfig, RefusedWithTheirTexts)
{
    Keys k;
    Load(&k);
    std::string tampered = Make(Sign() + "; python3 -c 'd=bytearray(open(\"signed.der\",\"rb\").read()); "
                                         "i=d.find(b\"heartbeat\"); d[i]^=1; open(\"out.der\",\"wb\").write(d)'");
    struct Case {
        const char* name;
        std::string base64;
        const char* error;
    } cases[] = {
        {"no messageDigest", Make(Sign("-noattr") + "; cp signed.der out.der"),
         "PKCS7 messageDigest missing or wrong data type"},
        {"two signers",
         Make(Sign("-signer other.crt -inkey other.key") + "; " + Envelope()),
         "PKCS7 data is not signed or has multiple signers"},
        {"wrong CA",
         Make("openssl smime -sign -binary -nodetach -outform DER -in config.xml -signer stranger.crt -inkey "
              "stranger.key -out out.der"),
         "Error processing PKCS7 data: "},
        {"tampered byte", tampered, "Error processing PKCS7 data: "},
        {"not PKCS#7", "aGVsbG8=", "Error processing PKCS7 data: "},
        {"zlib bomb",
         Make("python3 -c 'import sys,zlib; sys.stdout.buffer.write(b\"\\0\" * (80 << 20))' > bomb.bin; " +
              Envelope("bomb.bin")),
         "Error processing PKCS7 data: "},
        {"data, neither signed nor enveloped",
         // SEQUENCE { id-data, [0] OCTET STRING "x" }
         Make("printf '\\060\\020\\006\\011\\052\\206\\110\\206\\367\\015\\001\\007\\001\\240\\003\\004\\001x' > out.der"),
         "PKCS7 data is neither signed nor enveloped"},
    };
    for (const Case& c : cases) {
        agenttest::LogCapture log;
        auto previous = std::make_unique<GFRpc::CSecurityConfiguration>();
        GFRpc::CSecurityConfiguration* kept = previous.get();
        GFRpc::CSignedSecurityConfiguration s;
        s.content = c.base64;
        std::string signedText, digest, error;
        EXPECT_FALSE(CConfigUpdateThread::ValidateSignedConfig(s, &previous, &signedText, &digest, &error, k.Get()))
            << c.name;
        EXPECT_EQ(error.rfind(c.error, 0), 0u) << c.name << ": " << error;
        EXPECT_EQ(previous.get(), kept) << c.name;  // nothing decoded is handed out
        EXPECT_TRUE(log.Contains(c.error)) << c.name;
    }
}

// Only the manager's own certificate (the session tests sign with it) or a marked configuration signer
// may sign: the agent's certificate chains to the same CA and was accepted as a signer before.
TEST_F(SignedConfig, SignerIsPinned)
{
    Keys k;
    Load(&k);
    auto signedBy = [&](const std::string& name) {
        return Make("openssl smime -sign -binary -nodetach -outform DER -in config.xml -signer " + name +
                    ".crt -inkey " + name + ".key -out out.der");
    };
    CConfigUpdateThread::SVerifyKeys pinned = k.Get();
    pinned.managerCert = k.ca;
    struct Case {
        const char* name;
        std::string base64;
        const CConfigUpdateThread::SVerifyKeys* keys;
        bool ok;
    };
    CConfigUpdateThread::SVerifyKeys plain = k.Get();
    const Case cases[] = {
        {"the agent's certificate", signedBy("n"), &pinned, false},
        {"another certificate of the CA", signedBy("other"), &pinned, false},
        {"the agent's certificate, enveloped",
         Make("openssl smime -sign -binary -nodetach -outform DER -in config.xml -signer n.crt -inkey n.key -out "
              "signed.der; " +
              Envelope()),
         &pinned, false},
        {"a configuration signer", signedBy("signer"), &plain, true},
    };
    for (const Case& c : cases) {
        agenttest::LogCapture log;
        int64_t signingTime = -1;
        GFRpc::CSignedSecurityConfiguration s;
        s.content = c.base64;
        std::unique_ptr<GFRpc::CSecurityConfiguration> config;
        std::string signedText, digest, error;
        bool ok = CConfigUpdateThread::ValidateSignedConfig(s, &config, &signedText, &digest, &error, *c.keys,
                                                            &signingTime);
        EXPECT_EQ(ok, c.ok) << c.name << ": " << error;
        if (ok) {
            // openssl stamps the signing time: within a minute of now.
            EXPECT_LT(std::llabs(signingTime - static_cast<int64_t>(time(nullptr))), 60) << c.name;
        } else {
            EXPECT_FALSE(config) << c.name;
            EXPECT_EQ(error.rfind("The configuration is signed by '", 0), 0u) << c.name << ": " << error;
            EXPECT_TRUE(log.Contains("neither the manager nor a configuration signer")) << c.name;
        }
    }
}

TEST_F(SignedConfig, EnvelopedWithoutKey)
{
    Keys k;
    Load(&k);
    CConfigUpdateThread::SVerifyKeys none = k.Get();
    none.key = nullptr;
    Result r = Check(Make(Sign() + "; " + Envelope()), none);
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.error, "Unable to access the private key. The agent will have to be deactivated and then re-activated.");
}

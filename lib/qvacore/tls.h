// TLS objects over OpenSSL 3: contexts, certificates with their fingerprints, the agent's
// credential file, and a text stream into a BIO.
#pragma once

#include <openssl/ssl.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <ostream>
#include <streambuf>
#include <string>
#include <vector>

namespace QvaCore {

// The text of the next error OpenSSL has queued for this thread (taken off the queue); empty when
// there is none.
std::string OpenSSLError();
// Every queued error, joined with "; ", and the queue emptied.
std::string OpenSSLErrors();

// The cipher list of the agent's server context, kept selectable; it only concerns TLS 1.2 (TLS 1.3
// suites are OpenSSL's own). The server's preference puts the ECDHE suites (forward secrecy) first;
// the static-RSA suites after them still serve older managers.
inline constexpr const char* kAgentCipherList =
    "ECDHE-RSA-AES256-GCM-SHA384:ECDHE-RSA-CHACHA20-POLY1305:ECDHE-RSA-AES128-GCM-SHA256:ECDHE-RSA-AES256-SHA384:"
    "ECDHE-RSA-AES128-SHA256:ECDHE-RSA-AES256-SHA:ECDHE-RSA-AES128-SHA:AES256-SHA:DES-CBC3-SHA:AES128-SHA";

class CSSLCert;

class CSSLContext {
public:
    enum class Role { Server, Client };
    // A context for TLS 1.2 and later; null with the OpenSSL error queued when it cannot be made.
    static std::unique_ptr<CSSLContext> New(Role role);
    ~CSSLContext();
    CSSLContext(const CSSLContext&) = delete;
    CSSLContext& operator=(const CSSLContext&) = delete;

    SSL_CTX* Get() const { return m_ctx; }
    Role GetRole() const { return m_role; }
    bool SetCipherList(const std::string& ciphers);
    bool LoadVerifyLocations(const std::string& caFile);
    bool AddTrustedCert(const CSSLCert& cert);
    // Drops every trusted certificate.
    bool NewCertStore();
    // Peers must present a certificate that verifies against the trusted ones (clients always check
    // the server; a server asks for a client certificate and lets sessions without one go on).
    void SetVerifyPeer(bool verify);
    bool UseCertificateChainFile(const std::string& path);
    bool UsePrivateKey(EVP_PKEY* key);

    // Accepts every certificate during the handshake; the application decides from the peer's
    // fingerprint.
    static int SSLVerifyCallback(int preverifyOk, X509_STORE_CTX* ctx);

private:
    CSSLContext(SSL_CTX* ctx, Role role) : m_ctx(ctx), m_role(role) {}
    SSL_CTX* m_ctx;
    Role m_role;
};

class CSSLCert {
public:
    // Takes a reference of its own on `x509`.
    explicit CSSLCert(X509* x509);
    ~CSSLCert();
    CSSLCert(const CSSLCert&) = delete;
    CSSLCert& operator=(const CSSLCert&) = delete;

    // The first certificate of a PEM file or text; null when there is none.
    static std::unique_ptr<CSSLCert> FromFile(const std::string& path);
    static std::unique_ptr<CSSLCert> FromPEM(const std::string& pem);

    X509* Get() const { return m_x509; }
    // Colon-separated upper-case hex of the digest of the DER form, as `openssl x509 -fingerprint`.
    std::string GetFingerprint(const EVP_MD* md = EVP_sha1()) const;
    // The subject in OpenSSL's one-line form ("/C=../CN=..").
    std::string GetSubjectName() const;
    std::string ToPEM() const;
    // 0 when the certificate verifies against the context's trusted certificates (a self-signed
    // certificate is its own anchor), else the X509_V_ERR code.
    int IsValid(const CSSLContext& ctx) const;
    // The same for a file: -1 when it holds no certificate.
    static int IsValid(const std::string& path, const CSSLContext& ctx);

private:
    X509* m_x509;
};

struct EVP_PKEY_Deleter {
    void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
using PrivateKey = std::unique_ptr<EVP_PKEY, EVP_PKEY_Deleter>;

// The type name of the PEM block that holds the sealed pass phrase in a credential file.
const char* GetVendorPemHeader();

// Opens or makes the sealed form of a key's pass phrase (the machine-bound key library).
using PassPhraseOpener = std::function<bool(const std::vector<uint8_t>& sealed, std::vector<uint8_t>& passPhrase)>;
using PassPhraseSealer = std::function<bool(const std::vector<uint8_t>& passPhrase, std::vector<uint8_t>& sealed)>;

// The private key of a credential file (certificate, encrypted key, sealed pass phrase).
// `protectedKey` is true when the key was encrypted and opened through the sealed pass phrase;
// `rewrite` is true when the file should be written again in the current form (a plain key, or a
// block of an older version). Null with the OpenSSL error queued on failure.
PrivateKey GetPrivateKey(const std::string& path, const PassPhraseOpener& open, bool* protectedKey = nullptr,
                         bool* rewrite = nullptr);

// Writes a credential file from a certificate and key: the key encrypted (AES-256) under a random
// 128-byte pass phrase, followed by the sealed pass phrase. The file is replaced atomically, mode 0600.
bool WriteCredentials(const std::string& path, X509* cert, EVP_PKEY* key, const PassPhraseSealer& seal);

// Writes fresh bootstrap credentials: a new key and a self-signed certificate that identify an
// agent not yet activated.
bool WriteBootstrapCredentials(const std::string& path, const PassPhraseSealer& seal);

// A text stream into an OpenSSL BIO (for example a chain of filters that ends in a file).
class CBioOutputStream : public std::ostream {
public:
    explicit CBioOutputStream(BIO* bio);
    ~CBioOutputStream() override;
    // Whether every write reached the BIO.
    bool IsOk() const { return m_buf.ok; }

private:
    struct Buf : std::streambuf {
        BIO* bio = nullptr;
        bool ok = true;
        char data[4096];
        Buf() { setp(data, data + sizeof data); }
        int Flush();
        int_type overflow(int_type c) override;
        int sync() override;
    } m_buf;
};

} // namespace QvaCore

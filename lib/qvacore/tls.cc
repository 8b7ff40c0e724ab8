#include "qvacore/tls.h"

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509v3.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

namespace QvaCore {

namespace {

struct BioDeleter {
    void operator()(BIO* b) const { BIO_free_all(b); }
};
using BioPtr = std::unique_ptr<BIO, BioDeleter>;

std::string BioText(BIO* b)
{
    char* p = nullptr;
    long n = BIO_get_mem_data(b, &p);
    return n > 0 ? std::string(p, static_cast<size_t>(n)) : std::string();
}

// Writes `data` to `path` through a temporary file in the same directory, mode 0600.
bool WriteFileAtomically(const std::string& path, const std::string& data)
{
    std::string tmp = path + ".XXXXXX";
    int fd = mkstemp(tmp.data());
    if (fd < 0) {
        ERR_raise_data(ERR_LIB_SYS, errno, "creating %s", tmp.c_str());
        return false;
    }
    bool ok = fchmod(fd, 0600) == 0;
    for (size_t off = 0; ok && off < data.size();) {
        ssize_t n = ::write(fd, data.data() + off, data.size() - off);
        if (n < 0 && errno == EINTR)
            continue;
        ok = n > 0;
        off += static_cast<size_t>(n);
    }
    ok = ok && fsync(fd) == 0;
    int err = errno;
    ok = (::close(fd) == 0) && ok;
    if (ok && ::rename(tmp.c_str(), path.c_str()) == 0)
        return true;
    ERR_raise_data(ERR_LIB_SYS, ok ? errno : err, "writing %s", path.c_str());
    ::unlink(tmp.c_str());
    return false;
}

struct PassPhrase {
    const std::vector<uint8_t>* bytes;
};

int PassPhraseCallback(char* buf, int size, int, void* u)
{
    const auto* p = static_cast<PassPhrase*>(u);
    if (!p || !p->bytes || p->bytes->empty() || static_cast<int>(p->bytes->size()) > size)
        return -1;
    std::memcpy(buf, p->bytes->data(), p->bytes->size());
    return static_cast<int>(p->bytes->size());
}

} // namespace

std::string OpenSSLError()
{
    unsigned long e = ERR_get_error();
    if (!e)
        return {};
    char buf[256];
    ERR_error_string_n(e, buf, sizeof buf);
    return buf;
}

std::string OpenSSLErrors()
{
    std::string all;
    for (std::string e = OpenSSLError(); !e.empty(); e = OpenSSLError())
        all += (all.empty() ? "" : "; ") + e;
    return all;
}

// ---- context ----

std::unique_ptr<CSSLContext> CSSLContext::New(Role role)
{
    SSL_CTX* ctx = SSL_CTX_new(role == Role::Server ? TLS_server_method() : TLS_client_method());
    if (!ctx)
        return nullptr;
    if (!SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION)) {
        SSL_CTX_free(ctx);
        return nullptr;
    }
    SSL_CTX_set_options(ctx, SSL_OP_CIPHER_SERVER_PREFERENCE | SSL_OP_NO_RENEGOTIATION);
    SSL_CTX_set_mode(ctx, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
    return std::unique_ptr<CSSLContext>(new CSSLContext(ctx, role));
}

CSSLContext::~CSSLContext() { SSL_CTX_free(m_ctx); }

bool CSSLContext::SetCipherList(const std::string& ciphers) { return SSL_CTX_set_cipher_list(m_ctx, ciphers.c_str()) == 1; }

bool CSSLContext::LoadVerifyLocations(const std::string& caFile)
{
    return SSL_CTX_load_verify_locations(m_ctx, caFile.c_str(), nullptr) == 1;
}

bool CSSLContext::AddTrustedCert(const CSSLCert& cert)
{
    return X509_STORE_add_cert(SSL_CTX_get_cert_store(m_ctx), cert.Get()) == 1;
}

bool CSSLContext::NewCertStore()
{
    X509_STORE* st = X509_STORE_new();
    if (!st)
        return false;
    SSL_CTX_set_cert_store(m_ctx, st);
    return true;
}

void CSSLContext::SetVerifyPeer(bool verify)
{
    int mode = SSL_VERIFY_NONE;
    if (verify)
        mode = m_role == Role::Server ? (SSL_VERIFY_PEER | SSL_VERIFY_CLIENT_ONCE) : SSL_VERIFY_PEER;
    SSL_CTX_set_verify(m_ctx, mode, nullptr);
}

bool CSSLContext::UseCertificateChainFile(const std::string& path)
{
    return SSL_CTX_use_certificate_chain_file(m_ctx, path.c_str()) == 1;
}

bool CSSLContext::UsePrivateKey(EVP_PKEY* key) { return SSL_CTX_use_PrivateKey(m_ctx, key) == 1; }

int CSSLContext::SSLVerifyCallback(int, X509_STORE_CTX*) { return 1; }

// ---- certificates ----

CSSLCert::CSSLCert(X509* x509) : m_x509(x509) { X509_up_ref(x509); }
CSSLCert::~CSSLCert() { X509_free(m_x509); }

namespace {
std::unique_ptr<CSSLCert> ReadCert(BIO* b)
{
    X509* x = b ? PEM_read_bio_X509(b, nullptr, nullptr, nullptr) : nullptr;
    if (!x)
        return nullptr;
    auto c = std::make_unique<CSSLCert>(x);
    X509_free(x);
    return c;
}
} // namespace

std::unique_ptr<CSSLCert> CSSLCert::FromPEM(const std::string& pem)
{
    return ReadCert(BioPtr(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()))).get());
}

std::unique_ptr<CSSLCert> CSSLCert::FromFile(const std::string& path)
{
    return ReadCert(BioPtr(BIO_new_file(path.c_str(), "r")).get());
}

std::string CSSLCert::GetFingerprint(const EVP_MD* md) const
{
    unsigned char d[EVP_MAX_MD_SIZE];
    unsigned int n = 0;
    if (!X509_digest(m_x509, md, d, &n))
        return {};
    std::string s;
    char hex[4];
    for (unsigned i = 0; i < n; ++i) {
        std::snprintf(hex, sizeof hex, i ? ":%02X" : "%02X", d[i]);
        s += hex;
    }
    return s;
}

std::string CSSLCert::GetSubjectName() const
{
    char buf[1024];
    X509_NAME_oneline(X509_get_subject_name(m_x509), buf, sizeof buf);
    return buf;
}

std::string CSSLCert::ToPEM() const
{
    BioPtr b(BIO_new(BIO_s_mem()));
    if (!b || !PEM_write_bio_X509(b.get(), m_x509))
        return {};
    return BioText(b.get());
}

int CSSLCert::IsValid(const CSSLContext& ctx) const
{
    X509_STORE* store = X509_STORE_new();
    X509_STORE_CTX* sctx = X509_STORE_CTX_new();
    int result = -1;
    if (store && sctx) {
        X509_STORE* trusted = SSL_CTX_get_cert_store(ctx.Get());
        STACK_OF(X509)* certs = trusted ? X509_STORE_get1_all_certs(trusted) : nullptr;
        for (int i = 0; certs && i < sk_X509_num(certs); ++i)
            X509_STORE_add_cert(store, sk_X509_value(certs, i));
        sk_X509_pop_free(certs, X509_free);
        if (X509_check_issued(m_x509, m_x509) == X509_V_OK)
            X509_STORE_add_cert(store, m_x509);
        if (X509_STORE_CTX_init(sctx, store, m_x509, nullptr) == 1) {
            result = X509_verify_cert(sctx) == 1 ? 0 : X509_STORE_CTX_get_error(sctx);
            if (result < 0)
                result = -1;
        }
    }
    X509_STORE_CTX_free(sctx);
    X509_STORE_free(store);
    return result;
}

int CSSLCert::IsValid(const std::string& path, const CSSLContext& ctx)
{
    auto c = FromFile(path);
    return c ? c->IsValid(ctx) : -1;
}

// ---- credential files ----

const char* GetVendorPemHeader() { return "QVA SEALED PASS PHRASE"; }

PrivateKey GetPrivateKey(const std::string& path, const PassPhraseOpener& open, bool* protectedKey, bool* rewrite)
{
    if (protectedKey)
        *protectedKey = false;
    if (rewrite)
        *rewrite = false;
    BioPtr file(BIO_new_file(path.c_str(), "r"));
    if (!file)
        return nullptr;
    // First pass: the sealed pass phrase and whether the key block is encrypted.
    std::vector<uint8_t> sealed;
    bool haveSealed = false, currentVersion = false, encrypted = false;
    for (;;) {
        char *name = nullptr, *header = nullptr;
        unsigned char* data = nullptr;
        long len = 0;
        if (!PEM_read_bio(file.get(), &name, &header, &data, &len)) {
            ERR_clear_error(); // end of the file
            break;
        }
        if (std::strcmp(name, GetVendorPemHeader()) == 0) {
            haveSealed = true;
            currentVersion = std::strstr(header, "Version: 1") != nullptr;
            sealed.assign(data, data + len);
        } else if (std::strcmp(name, "ENCRYPTED PRIVATE KEY") == 0 || std::strstr(header, "ENCRYPTED")) {
            encrypted = true;
        }
        OPENSSL_free(name);
        OPENSSL_free(header);
        OPENSSL_free(data);
    }
    std::vector<uint8_t> pass;
    if (encrypted) {
        if (!haveSealed || !open || !open(sealed, pass)) {
            ERR_raise_data(ERR_LIB_PEM, PEM_R_BAD_PASSWORD_READ, "cannot open the sealed pass phrase of %s", path.c_str());
            return nullptr;
        }
    }
    BioPtr again(BIO_new_file(path.c_str(), "r"));
    PassPhrase pp{&pass};
    EVP_PKEY* key = again ? PEM_read_bio_PrivateKey(again.get(), nullptr, PassPhraseCallback, &pp) : nullptr;
    OPENSSL_cleanse(pass.data(), pass.size());
    if (!key)
        return nullptr;
    if (protectedKey)
        *protectedKey = encrypted;
    if (rewrite)
        *rewrite = !encrypted || !currentVersion;
    return PrivateKey(key);
}

bool WriteCredentials(const std::string& path, X509* cert, EVP_PKEY* key, const PassPhraseSealer& seal)
{
    std::vector<uint8_t> pass(128), sealed;
    if (RAND_bytes(pass.data(), static_cast<int>(pass.size())) != 1)
        return false;
    bool ok = seal && seal(pass, sealed) && !sealed.empty();
    BioPtr b(BIO_new(BIO_s_mem()));
    ok = ok && b && PEM_write_bio_X509(b.get(), cert) &&
         PEM_write_bio_PKCS8PrivateKey(b.get(), key, EVP_aes_256_cbc(), reinterpret_cast<const char*>(pass.data()),
                                       static_cast<int>(pass.size()), nullptr, nullptr) &&
         PEM_write_bio(b.get(), GetVendorPemHeader(), "Version: 1\n", sealed.data(), static_cast<long>(sealed.size())) > 0;
    OPENSSL_cleanse(pass.data(), pass.size());
    return ok && WriteFileAtomically(path, BioText(b.get()));
}

bool WriteBootstrapCredentials(const std::string& path, const PassPhraseSealer& seal)
{
    // RSA: the agent's TLS 1.2 cipher list uses RSA key exchange.
    PrivateKey key(EVP_RSA_gen(2048));
    X509* x = X509_new();
    bool ok = key && x;
    if (ok) {
        X509_set_version(x, X509_VERSION_3);
        ASN1_INTEGER* serial = X509_get_serialNumber(x);
        unsigned char rnd[8];
        ok = RAND_bytes(rnd, sizeof rnd) == 1;
        BIGNUM* bn = BN_bin2bn(rnd, sizeof rnd, nullptr);
        ok = ok && bn && BN_to_ASN1_INTEGER(bn, serial);
        BN_free(bn);
        X509_gmtime_adj(X509_getm_notBefore(x), -3600);
        X509_gmtime_adj(X509_getm_notAfter(x), 20L * 365 * 24 * 3600);
        X509_NAME* n = X509_get_subject_name(x);
        X509_NAME_add_entry_by_txt(n, "O", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("Quorvane"), -1, -1, 0);
        X509_NAME_add_entry_by_txt(n, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("qv_agent bootstrap"),
                                   -1, -1, 0);
        ok = ok && X509_set_issuer_name(x, n) && X509_set_pubkey(x, key.get()) && X509_sign(x, key.get(), EVP_sha256()) > 0;
    }
    ok = ok && WriteCredentials(path, x, key.get(), seal);
    X509_free(x);
    return ok;
}

// ---- BIO stream ----

CBioOutputStream::CBioOutputStream(BIO* bio) : std::ostream(&m_buf) { m_buf.bio = bio; }

CBioOutputStream::~CBioOutputStream() { m_buf.Flush(); }

int CBioOutputStream::Buf::Flush()
{
    char* p = pbase();
    while (p < pptr()) {
        int n = BIO_write(bio, p, static_cast<int>(pptr() - p));
        if (n <= 0) {
            ok = false;
            break;
        }
        p += n;
    }
    setp(data, data + sizeof data);
    return ok ? 0 : -1;
}

CBioOutputStream::Buf::int_type CBioOutputStream::Buf::overflow(int_type c)
{
    if (Flush() != 0)
        return traits_type::eof();
    if (!traits_type::eq_int_type(c, traits_type::eof())) {
        *pptr() = traits_type::to_char_type(c);
        pbump(1);
    }
    return traits_type::not_eof(c);
}

int CBioOutputStream::Buf::sync()
{
    if (Flush() != 0)
        return -1;
    return BIO_flush(bio) == 1 ? 0 : -1;
}

} // namespace QvaCore

// Loading server private keys from SSL credentials, and decrypting with them.
#include "agent/config/RSAKey.h"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/pkcs12.h>
#include <openssl/x509v3.h>

#include <cstring>
#include <vector>

#include "qvacore/Log.h"

namespace GFAgent {

namespace {

// Logs every queued OpenSSL error with `message`; true when one of them is `lib` with one of the
// reasons.
bool LogErrors(const char* message, int lib = -1, int reason1 = -1, int reason2 = -1)
{
    bool matched = false;
    while (unsigned long e = ERR_get_error()) {
        int l = ERR_GET_LIB(e), r = ERR_GET_REASON(e);
        // OpenSSL 3 reports a wrong pass phrase of an encrypted key from its decoders as well: a PKCS#8
        // "ENCRYPTED PRIVATE KEY" fails as the provider's bad decrypt with PKCS#12's cipher-final error.
        if ((l == lib && (r == reason1 || r == reason2)) ||
            (lib == ERR_LIB_PEM && (l == ERR_LIB_PROV || l == ERR_LIB_EVP) && r == EVP_R_BAD_DECRYPT) ||
            (lib == ERR_LIB_PEM && l == ERR_LIB_PKCS12 && r == PKCS12_R_PKCS12_CIPHERFINAL_ERROR))
            matched = true;
        char text[256];
        ERR_error_string_n(e, text, sizeof text);
        QvaCore::LogError(message, text);
    }
    return matched;
}

void SetReason(CRSAKey::FailureReason* out, CRSAKey::FailureReason reason)
{
    if (out)
        *out = reason;
}

}  // namespace

int OpenSSLNullPasswordCallback(char*, int, int, void*)
{
    return 0;
}

CRSAKey* CRSAKey::Create(const GFRpc::CSSLCredential& credential, FailureReason* reason)
{
    if (credential.type == "PEM" || credential.type == "P12")
        return CRSAOpenSSLKey::Create(credential.type == "P12", credential.fileName, credential.data,
                                      credential.passPhrase, reason);
    QvaCore::LogError("CRSAKey::Create() - unsupported credential type '%.128s'", credential.type.c_str());
    SetReason(reason, UnsupportedCredentialType);
    return nullptr;
}

const char* CRSAKey::toString(FailureReason reason)
{
    switch (reason) {
    case BadIdentifierFormat: return "BadIdentifierFormat";
    case IdentifierNotFound: return "IdentifierNotFound";
    case ImproperKeyUsage: return "ImproperKeyUsage";
    case IncorrectPassphrase: return "IncorrectPassphrase";
    case KeyNotFound: return "KeyNotFound";
    case UnableToLoadCredentials: return "UnableToLoadCredentials";
    case UnableToOpenContainer: return "UnableToOpenContainer";
    case UnableToOpenFile: return "UnableToOpenFile";
    case UnsupportedCredentialType: return "UnsupportedCredentialType";
    }
    return "Unknown";
}

CRSAOpenSSLKey::~CRSAOpenSSLKey()
{
    EVP_PKEY_CTX_free(m_pDecrypt);
    EVP_PKEY_free(m_pKey);
}

CRSAKey* CRSAOpenSSLKey::Create(bool pkcs12, const std::string& fileName, const std::string& data,
                                const std::string& passPhrase, FailureReason* reason)
{
    ERR_clear_error();
    const char* password = passPhrase.empty() ? nullptr : passPhrase.c_str();
    pem_password_cb* callback = passPhrase.empty() ? OpenSSLNullPasswordCallback : nullptr;
    BIO* in;
    if (!data.empty()) {
        BIO* b64 = BIO_new(BIO_f_base64());
        BIO_set_flags(b64, BIO_FLAGS_BASE64_NO_NL);
        in = BIO_push(b64, BIO_new_mem_buf(data.data(), int(data.size())));
        if (!pkcs12)
            in = BIO_push(BIO_new(BIO_f_buffer()), in);
    } else {
        in = BIO_new_file(fileName.c_str(), "rb");
        if (!in) {
            SetReason(reason, UnableToOpenFile);
            LogErrors("CRSAOpenSSLKey::Create() - BIO_new_file: %.128s");
            return nullptr;
        }
    }
    X509* cert = nullptr;
    EVP_PKEY* key = nullptr;
    PKCS12* p12 = nullptr;
    bool failed = false;
    if (pkcs12) {
        p12 = d2i_PKCS12_bio(in, nullptr);
        if (!p12) {
            SetReason(reason, UnableToLoadCredentials);
            LogErrors("CRSAOpenSSLKey::Create() - d2i_PKCS12_bio: %.128s");
            failed = true;
        } else if (!PKCS12_parse(p12, password ? password : "", &key, &cert, nullptr)) {
            bool wrong = LogErrors("CRSAOpenSSLKey::Create() - PKCS12_parse: %.128s", ERR_LIB_PKCS12,
                                   112 /* MAC verify error */, PKCS12_R_MAC_VERIFY_FAILURE);
            SetReason(reason, wrong ? IncorrectPassphrase : UnableToLoadCredentials);
            failed = true;
        }
    } else {
        void* user = const_cast<char*>(password);
        cert = PEM_read_bio_X509(in, nullptr, callback, user);
        unsigned long e = ERR_peek_last_error();
        bool noCertificate = !cert && ERR_GET_LIB(e) == ERR_LIB_PEM && ERR_GET_REASON(e) == PEM_R_NO_START_LINE;
        if (cert || noCertificate) {
            ERR_clear_error();
            BIO_reset(in);
            key = PEM_read_bio_PrivateKey(in, nullptr, callback, user);
            if (!key) {
                bool wrong = LogErrors("CRSAOpenSSLKey::Create() - PEM_read_bio_PrivateKey: %.128s", ERR_LIB_PEM,
                                       PEM_R_BAD_DECRYPT, PEM_R_BAD_PASSWORD_READ);
                SetReason(reason, wrong ? IncorrectPassphrase : UnableToLoadCredentials);
                failed = true;
            }
        } else {
            bool wrong = LogErrors("CRSAOpenSSLKey::Create() - PEM_read_bio_X509: %.128s", ERR_LIB_PEM,
                                   PEM_R_BAD_DECRYPT, PEM_R_BAD_PASSWORD_READ);
            SetReason(reason, wrong ? IncorrectPassphrase : UnableToLoadCredentials);
            failed = true;
        }
    }
    if (!failed && cert && X509_check_purpose(cert, X509_PURPOSE_NS_SSL_SERVER, 0) != 1) {
        SetReason(reason, ImproperKeyUsage);
        QvaCore::LogError("CRSAOpenSSLKey::Create() - certificate purpose is not valid for an SSL server or does not "
                          "allow key exchange");
        failed = true;
    }
    if (!failed && (!key || EVP_PKEY_get_base_id(key) != EVP_PKEY_RSA)) {
        SetReason(reason, KeyNotFound);
        if (key)
            QvaCore::LogError("CRSAOpenSSLKey::Create() - EVP_PKEY_get1_RSA: %.128s", "not an RSA key");
        failed = true;
    }
    X509_free(cert);
    PKCS12_free(p12);
    BIO_free_all(in);
    ERR_clear_error();
    if (failed) {
        EVP_PKEY_free(key);
        return nullptr;
    }
    return new CRSAOpenSSLKey(key);
}

unsigned long CRSAOpenSSLKey::Size() const
{
    int size = m_pKey ? EVP_PKEY_get_size(m_pKey) : 0;
    return size > 0 ? (unsigned long)size : 0;
}

bool CRSAOpenSSLKey::Decrypt(unsigned long inLength, const unsigned char* in, unsigned char* out,
                             unsigned long outSize, unsigned long& outLength)
{
    outLength = 0;
    if (!m_pKey)
        return false;
    // OpenSSL may write up to the modulus size whatever the secret's length: a smaller buffer is
    // served through one of the key's size.
    std::vector<unsigned char> spare;
    unsigned char* target = out;
    size_t produced = outSize;
    if (outSize < Size()) {
        spare.resize(Size());
        target = spare.data();
        produced = spare.size();
    }
    auto makeContext = [this] {
        EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(m_pKey, nullptr);
        if (ctx && (EVP_PKEY_decrypt_init(ctx) != 1 || EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_PKCS1_PADDING) != 1)) {
            EVP_PKEY_CTX_free(ctx);
            ctx = nullptr;
        }
        return ctx;
    };
    std::unique_lock<std::mutex> kept(m_DecryptLock, std::try_to_lock);
    EVP_PKEY_CTX* ctx = nullptr;
    if (kept.owns_lock()) {
        if (!m_pDecrypt)
            m_pDecrypt = makeContext();
        ctx = m_pDecrypt;
    } else {
        ctx = makeContext();
    }
    bool ok = ctx && EVP_PKEY_decrypt(ctx, target, &produced, in, inLength) == 1;
    // A decryption that fails (a bad padding) leaves the context as it was: it is kept, so that a
    // failure costs what a success does.
    if (kept.owns_lock())
        kept.unlock();
    else
        EVP_PKEY_CTX_free(ctx);
    if (ok && target != out) {
        ok = produced <= outSize;
        if (ok)
            memcpy(out, target, produced);
        OPENSSL_cleanse(spare.data(), spare.size());
        if (!ok)
            QvaCore::LogError("CRSAOpenSSLKey::Decrypt() RSA_private_decrypt: %.128s", "output buffer too small");
    }
    if (!ok) {
        LogErrors("CRSAOpenSSLKey::Decrypt() RSA_private_decrypt: %.128s");
        return false;
    }
    outLength = produced;
    return true;
}

}  // namespace GFAgent

#pragma once
// RSA private keys of protected servers, made from the SSL credentials of the security configuration
// (PEM or PKCS#12, from a file or from Base64 text, with an optional pass phrase).

#include <openssl/evp.h>

#include <memory>
#include <mutex>
#include <string>

#include "gfrpc/secconfig.h"

namespace GFAgent {

class CRSAKey {
public:
    // Why a key could not be made; the numbers are the manager's.
    enum FailureReason {
        BadIdentifierFormat = 580,
        IdentifierNotFound = 581,
        ImproperKeyUsage = 582,
        IncorrectPassphrase = 583,
        KeyNotFound = 584,
        UnableToLoadCredentials = 585,
        UnableToOpenContainer = 586,
        UnableToOpenFile = 587,
        UnsupportedCredentialType = 588,
    };

    virtual ~CRSAKey() = default;
    // PKCS#1 v1.5 decryption; `outLength` is 0 on failure.
    virtual bool Decrypt(unsigned long inLength, const unsigned char* in, unsigned char* out, unsigned long outSize,
                         unsigned long& outLength) = 0;
    // The modulus size in bytes: the most a decryption yields.
    virtual unsigned long Size() const = 0;

    // A new key (the caller owns it), or null with `reason` set.
    static CRSAKey* Create(const GFRpc::CSSLCredential& credential, FailureReason* reason = nullptr);
    static const char* toString(FailureReason reason);
};

// Holds one RSA key (as an EVP_PKEY: OpenSSL's RSA type is deprecated); frees it when deleted.
class CRSAOpenSSLKey : public CRSAKey {
public:
    explicit CRSAOpenSSLKey(EVP_PKEY* key) : m_pKey(key) {}
    ~CRSAOpenSSLKey() override;
    CRSAOpenSSLKey(const CRSAOpenSSLKey&) = delete;
    CRSAOpenSSLKey& operator=(const CRSAOpenSSLKey&) = delete;

    bool Decrypt(unsigned long inLength, const unsigned char* in, unsigned char* out, unsigned long outSize,
                 unsigned long& outLength) override;
    unsigned long Size() const override;
    static CRSAKey* Create(bool pkcs12, const std::string& fileName, const std::string& data,
                           const std::string& passPhrase, FailureReason* reason = nullptr);

private:
    EVP_PKEY* m_pKey;
    // A decryption context made once and kept: making one per call fetches the provider's method
    // under OpenSSL's global store lock, which every worker meets on every request. Whoever finds it
    // taken makes one of its own for that call.
    std::mutex m_DecryptLock;
    EVP_PKEY_CTX* m_pDecrypt = nullptr;
};

// The pass-phrase callback of a credential without a pass phrase: none is given, so an encrypted key
// fails instead of prompting.
int OpenSSLNullPasswordCallback(char* buffer, int size, int flag, void* user);

}  // namespace GFAgent

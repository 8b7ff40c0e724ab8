// Signed configurations: PKCS#7 verification and decryption, and the enciphered filter file.
#include <openssl/bio.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/pkcs7.h>
#include <openssl/x509v3.h>

#include <cstdio>

#include "agent/config/ConfigUpdateThread.h"
#include "common/configsigner.h"
#include "common/filterkey.h"
#include "common/zbio.h"
#include "keyhold/keyhold.h"
#include "keyhold/sealed.h"
#include "qvacore/Files.h"
#include "qvacore/http.h"
#include "qvacore/Log.h"
#include "qvacore/Util.h"
#include "qvacore/tls.h"

namespace GFAgent {

namespace {

struct BioFree {
    void operator()(BIO* b) const { BIO_free_all(b); }
};
struct Pkcs7Free {
    void operator()(PKCS7* p) const { PKCS7_free(p); }
};
using BioPtr = std::unique_ptr<BIO, BioFree>;
using Pkcs7Ptr = std::unique_ptr<PKCS7, Pkcs7Free>;

constexpr const char* kSealedElement = "SealedSecurityConfiguration";

std::string OpenSslErrorText()
{
    unsigned long e = ERR_peek_last_error();
    char text[256] = "unknown error";
    if (e)
        ERR_error_string_n(e, text, sizeof text);
    ERR_clear_error();
    return text;
}

std::string Trim(const std::string& text)
{
    const char* blanks = " \t\r\n\v\f";
    size_t first = text.find_first_not_of(blanks);
    if (first == std::string::npos)
        return std::string();
    return text.substr(first, text.find_last_not_of(blanks) - first + 1);
}

// Everything readable from `bio`, at most `limit` bytes; false on a read error or above the limit.
bool ReadAll(BIO* bio, std::string* out, uint64_t limit)
{
    char buf[16384];
    for (;;) {
        int n = BIO_read(bio, buf, sizeof buf);
        if (n > 0) {
            if (out->size() + size_t(n) > limit)
                return false;
            out->append(buf, size_t(n));
            continue;
        }
        // Everything is in memory: a read that asks to be retried would never make progress (a
        // truncated stream), so it fails instead of spinning.
        if (BIO_should_retry(bio))
            return false;
        return n == 0 || BIO_eof(bio);
    }
}

// The manager's own certificate, or one whose extended key usage names it a configuration signer.
bool IsConfigurationSigner(X509* signer, X509* manager)
{
    if (manager && X509_cmp(signer, manager) == 0)
        return true;
    EXTENDED_KEY_USAGE* usage =
        static_cast<EXTENDED_KEY_USAGE*>(X509_get_ext_d2i(signer, NID_ext_key_usage, nullptr, nullptr));
    if (!usage)
        return false;
    ASN1_OBJECT* wanted = OBJ_txt2obj(qv::kConfigSignerOid, 1);
    bool found = false;
    for (int i = 0; wanted && !found && i < sk_ASN1_OBJECT_num(usage); i++)
        found = OBJ_cmp(sk_ASN1_OBJECT_value(usage, i), wanted) == 0;
    ASN1_OBJECT_free(wanted);
    EXTENDED_KEY_USAGE_free(usage);
    return found;
}

// The signer's signingTime attribute in seconds since 1970; 0 when it has none.
int64_t SigningTime(PKCS7_SIGNER_INFO* info)
{
    ASN1_TYPE* attribute = PKCS7_get_signed_attribute(info, NID_pkcs9_signingTime);
    const ASN1_TIME* when = nullptr;
    if (attribute && attribute->type == V_ASN1_UTCTIME)
        when = attribute->value.utctime;
    else if (attribute && attribute->type == V_ASN1_GENERALIZEDTIME)
        when = attribute->value.generalizedtime;
    struct tm parts {};
    if (!when || ASN1_TIME_to_tm(when, &parts) != 1)
        return 0;
    return static_cast<int64_t>(timegm(&parts));
}

// The DER PKCS#7 message in Base64 text; null when it holds none.
Pkcs7Ptr ReadBase64Pkcs7(const std::string& text)
{
    BioPtr source(BIO_push(BIO_new(BIO_f_base64()), BIO_new_mem_buf(text.data(), int(text.size()))));
    BIO_set_flags(source.get(), BIO_FLAGS_BASE64_NO_NL);
    // Base64 text with line breaks: let the decoder take lines.
    if (text.find('\n') != std::string::npos)
        BIO_clear_flags(source.get(), BIO_FLAGS_BASE64_NO_NL);
    return Pkcs7Ptr(d2i_PKCS7_bio(source.get(), nullptr));
}

}  // namespace

bool CConfigUpdateThread::StoredFileText(const std::string& signedText, std::string* fileText)
{
    GFRpc::CSignedSecurityConfiguration record;
    if (record.Parse(signedText)) {
        Pkcs7Ptr p7 = ReadBase64Pkcs7(Trim(record.content));
        ERR_clear_error();
        // Only a message enveloped to the agent's key keeps its content from a reader of the file.
        if (p7 && PKCS7_type_is_enveloped(p7.get())) {
            *fileText = signedText;
            return true;
        }
    }
    std::vector<uint8_t> plain(signedText.begin(), signedText.end()), sealed;
    bool ok = Keyhold::Seal(plain, sealed);
    OPENSSL_cleanse(plain.data(), plain.size());
    if (!ok)
        return false;
    *fileText = std::string("<") + kSealedElement + ">\n" +
                QvaCore::toBase64String(std::string_view(reinterpret_cast<const char*>(sealed.data()), sealed.size())) +
                "\n</" + kSealedElement + ">\n";
    return true;
}

bool CConfigUpdateThread::SignedTextFromFile(const std::string& fileText, std::string* signedText)
{
    const std::string open = std::string("<") + kSealedElement + ">";
    const std::string close = std::string("</") + kSealedElement + ">";
    std::string text = Trim(fileText);
    if (text.compare(0, open.size(), open) != 0) {
        *signedText = fileText;
        return true;
    }
    signedText->clear();
    if (text.size() < open.size() + close.size() || text.compare(text.size() - close.size(), close.size(), close) != 0)
        return false;
    std::string envelope;
    if (!QvaCore::fromBase64String(std::string_view(text).substr(open.size(), text.size() - open.size() - close.size()),
                                   envelope))
        return false;
    std::vector<uint8_t> plain;
    if (!Keyhold::Open(std::vector<uint8_t>(envelope.begin(), envelope.end()), plain))
        return false;
    signedText->assign(plain.begin(), plain.end());
    OPENSSL_cleanse(plain.data(), plain.size());
    return true;
}

bool CConfigUpdateThread::ValidateSignedConfig(const GFRpc::CSignedSecurityConfiguration& signedConfig,
                                               std::unique_ptr<GFRpc::CSecurityConfiguration>* config,
                                               std::string* signedText, std::string* digest, std::string* error,
                                               const SVerifyKeys& keys, int64_t* signingTime)
{
    error->clear();
    ERR_clear_error();
    std::string text = Trim(signedConfig.content);
    auto pkcsFailure = [&] {
        *error = QvaCore::Format("Error processing PKCS7 data: %.128s", OpenSslErrorText().c_str());
        QvaCore::LogError("%.256s", error->c_str());
        return false;
    };
    auto failure = [&](const char* message) {
        *error = message;
        QvaCore::LogError("%.128s", message);
        return false;
    };

    Pkcs7Ptr p7 = ReadBase64Pkcs7(text);
    if (!p7)
        return pkcsFailure();

    if (PKCS7_type_is_enveloped(p7.get())) {
        QvaCore::PrivateKey loaded;
        EVP_PKEY* key = keys.key;
        if (!key && keys.loadKey) {
            loaded = keys.loadKey();
            key = loaded.get();
        }
        if (!key) {
            *error = "Unable to access the private key. The agent will have to be deactivated and then re-activated.";
            return false;
        }
        BioPtr clear(BIO_new(BIO_s_mem()));
        BIO_set_mem_eof_return(clear.get(), 0);  // drained: the end, not "try again"
        if (PKCS7_decrypt(p7.get(), key, keys.cert, clear.get(), 0) != 1)
            return pkcsFailure();
        // The decrypted bytes are a zlib stream of the signed message; inflated under a cap before
        // anything else looks at them.
        BioPtr inflate(BIO_push(BIO_new(qv::zbio_method()), clear.release()));
        qv::zbio_set_limit(inflate.get(), kMaxInflatedConfig);
        std::string der;
        if (!ReadAll(inflate.get(), &der, kMaxInflatedConfig)) {
            OPENSSL_cleanse(der.data(), der.size());
            return pkcsFailure();
        }
        const unsigned char* at = reinterpret_cast<const unsigned char*>(der.data());
        p7.reset(d2i_PKCS7(nullptr, &at, long(der.size())));
        OPENSSL_cleanse(der.data(), der.size());
        if (!p7)
            return pkcsFailure();
    }
    if (!PKCS7_type_is_signed(p7.get()))
        return failure("PKCS7 data is neither signed nor enveloped");

    BioPtr content(BIO_new(BIO_s_mem()));
    STACK_OF(X509)* extra = sk_X509_new_null();
    if (keys.managerCert)
        sk_X509_push(extra, keys.managerCert);
    int verified = PKCS7_verify(p7.get(), extra, keys.trust, nullptr, content.get(), 0);
    sk_X509_free(extra);
    if (verified != 1)
        return pkcsFailure();

    char* data = nullptr;
    long length = BIO_get_mem_data(content.get(), &data);
    if (length <= 0)
        return failure("Error getting data from signed SecurityConfiguration");
    auto decoded = std::make_unique<GFRpc::CSecurityConfiguration>();
    bool parsed = decoded->Parse(std::string_view(data, size_t(length)));
    OPENSSL_cleanse(data, size_t(length));
    if (!parsed)
        return failure("Error decoding signed SecurityConfiguration XML");

    STACK_OF(PKCS7_SIGNER_INFO)* signers = PKCS7_get_signer_info(p7.get());
    if (!signers || sk_PKCS7_SIGNER_INFO_num(signers) != 1)
        return failure("PKCS7 data is not signed or has multiple signers");
    ASN1_TYPE* md = PKCS7_get_signed_attribute(sk_PKCS7_SIGNER_INFO_value(signers, 0), NID_pkcs9_messageDigest);
    if (!md || md->type != V_ASN1_OCTET_STRING)
        return failure("PKCS7 messageDigest missing or wrong data type");
    // Chaining to the trust store is not enough: the agents' certificates chain there too, and any one
    // of their keys could then sign policies for every agent.
    STACK_OF(X509)* extraCerts = sk_X509_new_null();
    if (keys.managerCert)
        sk_X509_push(extraCerts, keys.managerCert);
    STACK_OF(X509)* signerCerts = PKCS7_get0_signers(p7.get(), extraCerts, 0);
    sk_X509_free(extraCerts);
    X509* signer = signerCerts && sk_X509_num(signerCerts) == 1 ? sk_X509_value(signerCerts, 0) : nullptr;
    bool pinned = signer && IsConfigurationSigner(signer, keys.managerCert);
    std::string subject;
    if (signer) {
        char name[256] = {};
        X509_NAME_oneline(X509_get_subject_name(signer), name, sizeof name);
        subject = name;
    }
    sk_X509_free(signerCerts);
    if (!pinned) {
        *error = QvaCore::Format("The configuration is signed by '%.128s', which is neither the manager nor a "
                                 "configuration signer",
                                 subject.c_str());
        QvaCore::LogError("%.256s", error->c_str());
        return false;
    }
    if (signingTime)
        *signingTime = SigningTime(sk_PKCS7_SIGNER_INFO_value(signers, 0));

    const char* element = GFRpc::CSignedSecurityConfiguration::ElementName;
    *signedText = std::string("<") + element + ">\n" + text + "\n</" + element + ">\n";
    *digest = QvaCore::toHexString(ASN1_STRING_get0_data(md->value.octet_string),
                                   size_t(ASN1_STRING_length(md->value.octet_string)));
    *config = std::move(decoded);
    return true;
}

bool CConfigUpdateThread::WriteFilterFile(const GFRpc::CSecurityConfiguration& config, const std::string& path,
                                          const QvaCore::CInterfaces* interfaces, int* count, bool* fileWritten)
{
    if (fileWritten)
        *fileWritten = false;
    BIO* file = BIO_new_file(path.c_str(), "wb");
    if (!file) {
        QvaCore::LogError("3007|%.256s|%.256s", path.c_str(), OpenSslErrorText().c_str());
        return false;
    }
    QvaCore::SecureFileOrDirectory(path);
    BIO* chain = file;
    bool cipherOk = false;
    unsigned char machine[16] = {};
    if (GF_Get_CNxN_Symetric_Key(machine, 128) == 1) {
        const EVP_CIPHER* cipher = nullptr;
        unsigned char key[EVP_MAX_KEY_LENGTH], iv[EVP_MAX_IV_LENGTH];
        if (qv::filter_file_key(machine, &cipher, key, iv)) {
            BIO* c = BIO_new(BIO_f_cipher());
            if (c && BIO_set_cipher(c, cipher, key, iv, 1) == 1) {
                chain = BIO_push(c, chain);
                cipherOk = true;
            } else {
                BIO_free(c);
            }
        }
        OPENSSL_cleanse(key, sizeof key);
        OPENSSL_cleanse(iv, sizeof iv);
    }
    OPENSSL_cleanse(machine, sizeof machine);
    if (!cipherOk) {
        BIO_free_all(chain);
        // Nothing enciphered may stay behind in the working directory.
        remove(path.c_str());
        QvaCore::LogError("!3008!3008|");
        return false;
    }
    // The file lives for one compile, in the page cache: stored blocks (level 0) keep the zlib stream
    // qvc reads without deflating it. Deflate (even at level 3) took about a third of the agent's time
    // in an apply of 10,000 packet filters, and inflating it most of qvc's extra time over a plain
    // file; ciphering the ten times larger stream costs far less than either.
    chain = BIO_push(BIO_new(qv::zbio_method()), chain);
    qv::zbio_set_level(chain, 0);
    bool result;
    bool ok;
    {
        QvaCore::CBioOutputStream out(chain);
        result = WriteRulesHaveLock(config, out, count, interfaces);
        out.flush();
        ok = out.IsOk();
    }
    ok = BIO_flush(chain) == 1 && ok;
    BIO_free_all(chain);
    if (!ok) {
        QvaCore::LogError("3007|%.256s|%.256s", path.c_str(), OpenSslErrorText().c_str());
        remove(path.c_str());
        return false;
    }
    if (fileWritten)
        *fileWritten = true;
    return result;
}

}  // namespace GFAgent

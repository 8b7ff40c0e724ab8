// The agent's secrets: the database key sealed to the machine, and the TLS identity (server context,
// agent certificate with its private key under a sealed pass phrase, the manager's CA certificate).

#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "agent/core/AgentServices.h"
#include "agent/core/FileUtil.h"
#include "agent/core/SqliteDatabase.h"
#include "keyhold/sealed.h"
#include "qvacore/Files.h"
#include "qvacore/Log.h"
#include "qvacore/Settings.h"
#include "qvacore/Setup.h"

using namespace GFAgent;

namespace {

// Every generated key character comes from this alphabet: no look-alike letters or digits.
constexpr char kKeyAlphabet[] = "abcdefghjklmnpqrstuvwxyz!@$%^-+23456789ABCDEFGHJKLMNPQRSTUVWXYZ";
static_assert(sizeof kKeyAlphabet - 1 == 63);
// An envelope this short cannot hold a key: such a setting counts as absent.
constexpr size_t kMinSealedKeyBytes = 64;

std::string GenerateDatabaseKey()
{
    unsigned char random[32];
    if (RAND_bytes(random, sizeof random) != 1)
        RAND_priv_bytes(random, sizeof random);
    std::string key(sizeof random, ' ');
    for (size_t i = 0; i < sizeof random; ++i)
        key[i] = kKeyAlphabet[random[i] % 63];
    OPENSSL_cleanse(random, sizeof random);
    return key;
}

std::string TimeStamp()
{
    char text[32];
    time_t now = time(nullptr);
    struct tm local;
    localtime_r(&now, &local);
    strftime(text, sizeof text, "%Y%m%d%H%M%S", &local);
    return text;
}

}  // namespace

void CAgentServices::SetAsideUnopenableKey(const std::vector<uint8_t>& sealed, const std::string& why)
{
    // The databases sealed under the lost key are kept (renamed aside, never deleted), and so is the
    // envelope: should the machine's traits come back, a start takes both back.
    std::string stamp = TimeStamp();
    while (!SettingNames("7gInfo." + stamp).empty())
        stamp += "a";  // two in one second
    StoreSetting("7gInfo." + stamp, sealed);
    QvaCore::LogError("%s", why.c_str());
    for (int id : {DB_LOGINSPECTION, DB_INTEGRITY, DB_ANTIMALWARE, DB_NORVESSA}) {
        std::string file = CSqliteDatabase::GetDatabaseFilename(id);
        if (file.empty() || !FileExists(file))
            continue;
        std::string aside = file + "." + stamp;
        if (rename(file.c_str(), aside.c_str()) != 0) {
            QvaCore::LogError("3006|rename|%s -> %s|%s", file.c_str(), aside.c_str(), strerror(errno));
            continue;
        }
        for (const char* companion : {"-wal", "-shm", "-journal"})
            if (FileExists(file + companion))
                rename((file + companion).c_str(), (aside + companion).c_str());
        QvaCore::LogWarning("3006|rename|%s -> %s|", file.c_str(), aside.c_str());
    }
}

// Settings beside the sealed key: its traits' tags, and the keys set aside ("7gInfo.<stamp>").
constexpr const char* kKeySetting = "7gInfo";
constexpr const char* kTraitTagsSetting = "7gTraits";

std::optional<std::string> CAgentServices::TakeBackEarlierKey(const std::vector<uint8_t>& current)
{
    std::vector<std::string> names = SettingNames(std::string(kKeySetting) + ".");
    for (auto it = names.rbegin(); it != names.rend(); ++it) {  // the newest first
        std::vector<uint8_t> sealed, plain;
        if (!GetSetting(*it, sealed) || sealed.size() < kMinSealedKeyBytes || !Keyhold::OpenSealed(sealed, plain, nullptr) ||
            plain.empty())
            continue;
        std::string key(plain.begin(), plain.end());
        OPENSSL_cleanse(plain.data(), plain.size());
        // Its databases come back; those made under the key that no longer opens go aside in turn.
        const std::string stamp = it->substr(strlen(kKeySetting) + 1);
        SetAsideUnopenableKey(current, "The database key could not be opened on this machine but the key set aside "
                                       "on " + stamp + " could: its databases are taken back.");
        for (int id : {DB_LOGINSPECTION, DB_INTEGRITY, DB_ANTIMALWARE, DB_NORVESSA}) {
            const std::string file = CSqliteDatabase::GetDatabaseFilename(id);
            const std::string aside = file + "." + stamp;
            if (file.empty() || !FileExists(aside) || FileExists(file))
                continue;
            for (const char* companion : {"-wal", "-shm", "-journal"})
                if (FileExists(aside + companion))
                    rename((aside + companion).c_str(), (file + companion).c_str());
            if (rename(aside.c_str(), file.c_str()) != 0)
                QvaCore::LogError("3006|rename|%s -> %s|%s", aside.c_str(), file.c_str(), strerror(errno));
            else
                QvaCore::LogWarning("3006|rename|%s -> %s|", aside.c_str(), file.c_str());
        }
        DeleteSetting(*it);
        return key;
    }
    return std::nullopt;
}

bool CAgentServices::CredentialsOpenHere() const
{
    if (!FileExists(m_AgentCert))
        return false;
    bool opened = false;
    auto open = [&opened](const std::vector<uint8_t>& sealed, std::vector<uint8_t>& passPhrase) {
        opened = Keyhold::OpenSealed(sealed, passPhrase, nullptr);
        return opened;
    };
    bool protectedKey = false, rewrite = false;
    QvaCore::PrivateKey key = QvaCore::GetPrivateKey(m_AgentCert, open, &protectedKey, &rewrite);
    ERR_clear_error();
    return key && opened;
}

bool CAgentServices::InitDbEncryptionKey()
{
    CSqliteDatabase::SetDatabaseKey(std::nullopt);
    std::optional<std::string> key;
    bool seal = true;
    std::vector<uint8_t> sealed;
    const std::vector<uint8_t> tags = Keyhold::TraitTags();
    if (GetSetting(kKeySetting, sealed) && sealed.size() >= kMinSealedKeyBytes) {
        std::vector<uint8_t> plain;
        bool traitsChanged = false;
        if (Keyhold::OpenSealed(sealed, plain, &traitsChanged) && !plain.empty()) {
            key.emplace(plain.begin(), plain.end());
            OPENSSL_cleanse(plain.data(), plain.size());
            seal = traitsChanged;  // sealed again for this machine only when its traits moved
        } else if ((key = TakeBackEarlierKey(sealed))) {
            // The traits came back to those of an earlier key: sealed again as the key.
        } else if (CredentialsOpenHere() || !FileExists(m_AgentCert)) {
            // This is the machine (the agent's own key opens here), or nothing else was ever sealed:
            // the stored key itself is lost, and the databases under it can only be set aside.
            SetAsideUnopenableKey(sealed, "The database key could not be opened on this machine; the encrypted "
                                          "databases are set aside and new ones are made.");
        } else {
            // Neither the key nor the agent's own credentials open: the machine's traits moved (or
            // this is another machine). Nothing is set aside or sealed, so that the agent starts on
            // its own databases once the traits are back.
            std::vector<uint8_t> before;
            std::string moved;
            if (GetSetting(kTraitTagsSetting, before))
                for (const std::string& name : Keyhold::MovedTraits(before, tags))
                    moved += (moved.empty() ? "" : ", ") + name;
            if (moved.empty())
                moved = "not known (no record of the traits the key was sealed with)";
            const std::string text = "The agent does not start: neither its database key nor its credentials open "
                                     "on this machine. Machine traits moved since they were sealed: " + moved +
                                     ". Nothing was changed; once these traits are back the agent starts on its "
                                     "own databases.";
            // An error event, echoed on the console of the start.
            QvaCore::LogError("!3008!3008|%s", text.c_str());
            return false;
        }
    }
    if (!key)
        key = GenerateDatabaseKey();
    if (seal) {
        std::vector<uint8_t> plain(key->begin(), key->end()), envelope;
        if (Keyhold::Seal(plain, envelope)) {
            StoreSetting(kKeySetting, envelope);
            if (!tags.empty())
                StoreSetting(kTraitTagsSetting, tags);
        } else {
            QvaCore::LogError("!3008!The database key could not be sealed; it serves this run only.");
        }
        OPENSSL_cleanse(plain.data(), plain.size());
    } else if (std::vector<uint8_t> stored; !tags.empty() && !GetSetting(kTraitTagsSetting, stored)) {
        StoreSetting(kTraitTagsSetting, tags);  // a key sealed before its traits were recorded
    }
    CSqliteDatabase::SetDatabaseKey(*key);
    OPENSSL_cleanse(key->data(), key->size());
    return true;
}

namespace {

// The Settings row that keeps the fingerprint of the bootstrap certificate made on install.
constexpr const char* kBootstrapFingerprintSetting = "SslBootstrapFingerprint";

// A GUID in its text form: 8-4-4-4-12 hexadecimal digits.
bool IsGuid(const std::string& text)
{
    if (text.size() != 36)
        return false;
    for (size_t i = 0; i < text.size(); ++i) {
        bool dash = i == 8 || i == 13 || i == 18 || i == 23;
        if (dash ? text[i] != '-' : !isxdigit(static_cast<unsigned char>(text[i])))
            return false;
    }
    return true;
}

std::string VerifyErrorText(int code)
{
    return X509_verify_cert_error_string(code);
}

}  // namespace

bool CAgentServices::InitSSL()
{
    OPENSSL_init_ssl(OPENSSL_INIT_LOAD_SSL_STRINGS | OPENSSL_INIT_LOAD_CRYPTO_STRINGS, nullptr);
    QvaCore::OpenSSLThreadSetup();
    for (int i = 0; i < 100 && RAND_status() != 1; ++i)
        RAND_poll();

    auto context = QvaCore::CSSLContext::New(QvaCore::CSSLContext::Role::Server);
    if (!context) {
        QvaCore::LogError("!2001!Unable to create the TLS context - OpenSSL %.128s", QvaCore::OpenSSLError().c_str());
        return false;
    }
    std::string ciphers = QvaCore::kAgentCipherList;
    if (m_pSettings) {
        std::string configured;
        if (m_pSettings->Read("SSL/CipherList", &configured) && !configured.empty())
            ciphers = configured;
    }
    if (!context->SetCipherList(ciphers)) {
        QvaCore::LogError("!2001!Bad cipher list %.256s - OpenSSL %.128s", ciphers.c_str(),
                          QvaCore::OpenSSLError().c_str());
        return false;
    }
    SSL_CTX_set_options(context->Get(), SSL_OP_CIPHER_SERVER_PREFERENCE);
    {
        std::lock_guard<std::mutex> lock(m_CertLock);
        m_pSslContext = std::move(context);
        m_SslBootstrapFingerprint = GetSetting(kBootstrapFingerprintSetting);
    }
    return LoadCredentials();
}

void CAgentServices::SetPeerVerification(bool requireCertificate)
{
    int mode = SSL_VERIFY_PEER | (requireCertificate ? SSL_VERIFY_FAIL_IF_NO_PEER_CERT : 0);
    SSL_CTX_set_verify(m_pSslContext->Get(), mode, &QvaCore::CSSLContext::SSLVerifyCallback);
}

bool CAgentServices::LoadCredentials()
{
    if (!m_pSslContext)
        return false;
    if (FileExists(m_ManagerCaCert)) {
        QvaCore::SecureFileOrDirectory(m_ManagerCaCert);
        int valid = QvaCore::CSSLCert::IsValid(m_ManagerCaCert, *m_pSslContext);
        if (valid == -1) {
            QvaCore::LogError("!2001!Bad manager certificate - OpenSSL %.128s", QvaCore::OpenSSLError().c_str());
            return false;
        }
        if (valid != 0) {
            QvaCore::LogError("!2001!Bad manager certificate - %.128s", VerifyErrorText(valid).c_str());
            return false;
        }
        if (!m_pSslContext->LoadVerifyLocations(m_ManagerCaCert)) {
            QvaCore::LogError("!2001!LoadVerifyLocations(%.128s) OpenSSL %.128s", m_ManagerCaCert.c_str(),
                              QvaCore::OpenSSLError().c_str());
            return false;
        }
        {
            std::lock_guard<std::mutex> lock(m_CertLock);
            m_pManagerCert = QvaCore::CSSLCert::FromFile(m_ManagerCaCert);
            m_SslManagerFingerprint = m_pManagerCert ? m_pManagerCert->GetFingerprint() : std::string();
        }
        SetPeerVerification(true);
        m_bActivated = true;
    } else {
        SetPeerVerification(false);
        m_bActivated = false;
    }
    if (FileExists(m_AgentCert))
        return UseNewCertificateAndKey(m_AgentCert);
    return InstallDefaultCredentials();
}

void CAgentServices::WithCertificates(const std::function<void(X509*, X509*, X509_STORE*)>& use) const
{
    std::lock_guard<std::mutex> lock(m_CertLock);
    use(m_pOurCert ? m_pOurCert->Get() : nullptr, m_pManagerCert ? m_pManagerCert->Get() : nullptr,
        m_pSslContext ? SSL_CTX_get_cert_store(m_pSslContext->Get()) : nullptr);
}

QvaCore::PrivateKey CAgentServices::GetSslOurCertificatePrivateKey(bool& protectedKey, bool& rewrite)
{
    return GetSslOurCertificatePrivateKey(m_AgentCert, protectedKey, rewrite);
}

QvaCore::PrivateKey CAgentServices::GetSslOurCertificatePrivateKey(const std::string& path, bool& protectedKey,
                                                              bool& rewrite)
{
    bool traitsChanged = false;
    auto open = [&traitsChanged](const std::vector<uint8_t>& sealed, std::vector<uint8_t>& passPhrase) {
        bool changed = false;
        bool opened = Keyhold::OpenSealed(sealed, passPhrase, &changed);
        traitsChanged = traitsChanged || changed;
        return opened;
    };
    QvaCore::PrivateKey key = QvaCore::GetPrivateKey(path, open, &protectedKey, &rewrite);
    rewrite = rewrite || traitsChanged;
    if (key)
        return key;
    QvaCore::LogError("!2001!Unable to access the private key. The agent will have to be removed and re-installed.");
    for (std::string error = QvaCore::OpenSSLError(); !error.empty(); error = QvaCore::OpenSSLError())
        QvaCore::LogError("GetSslOurCertificatePrivateKey() - OpenSSL %.128s", error.c_str());
    return nullptr;
}

bool CAgentServices::EncryptPrivateKey(const std::string& path, EVP_PKEY* key, X509* cert)
{
    // Never a plain key on disk: without a sealed pass phrase the old file stays as it was.
    if (!QvaCore::WriteCredentials(path, cert, key, Keyhold::Seal)) {
        QvaCore::LogError("!3008!3008|");
        return false;
    }
    QvaCore::SecureFileOrDirectory(path);
    return true;
}

bool CAgentServices::UseNewCertificateAndKey(const std::string& path)
{
    static const char kNotLoaded[] =
        "!2001!The agent credentials could not be loaded. The agent will have to be removed and re-installed. "
        "OpenSSL %.256s";
    if (!m_pSslContext)
        return false;
    QvaCore::SecureFileOrDirectory(path);
    int valid = QvaCore::CSSLCert::IsValid(path, *m_pSslContext);
    if (valid > 0) {
        QvaCore::LogError("!2001!The agent certificate is not valid. The agent will have to be removed and "
                          "re-installed. OpenSSL %.256s",
                          VerifyErrorText(valid).c_str());
        return false;
    }
    if (valid != 0) {
        QvaCore::LogError(kNotLoaded, QvaCore::OpenSSLErrors().c_str());
        return false;
    }
    auto cert = QvaCore::CSSLCert::FromFile(path);
    bool protectedKey = false, rewrite = false;
    QvaCore::PrivateKey key = cert ? GetSslOurCertificatePrivateKey(path, protectedKey, rewrite) : nullptr;
    if (!cert || !key || X509_check_private_key(cert->Get(), key.get()) != 1) {
        QvaCore::LogError(kNotLoaded, QvaCore::OpenSSLErrors().c_str());
        return false;
    }
    {
        std::lock_guard<std::mutex> lock(m_CertLock);
        std::string subject = cert->GetSubjectName();
        m_SslOurFingerprint = cert->GetFingerprint();
        if (subject.rfind("/DC=", 0) == 0) {
            size_t colon = subject.find(':');
            std::string guid = colon == std::string::npos ? std::string() : subject.substr(colon + 1);
            guid = guid.substr(0, guid.find('/'));
            if (IsGuid(guid))
                m_AgentGuid = guid;
            else
                QvaCore::LogError("!2001!The agent GUID could not be parsed. GUID=%.256s", guid.c_str());
        }
        if (SSL_CTX_use_certificate(m_pSslContext->Get(), cert->Get()) != 1 ||
            !m_pSslContext->UsePrivateKey(key.get())) {
            QvaCore::LogError(kNotLoaded, QvaCore::OpenSSLErrors().c_str());
            return false;
        }
        m_pOurCert = std::move(cert);
    }
    if (!protectedKey || rewrite)
        EncryptPrivateKey(path, key.get(), m_pOurCert->Get());
    return true;
}

bool CAgentServices::InstallDefaultCredentials()
{
    if (!m_pSslContext || !QvaCore::WriteBootstrapCredentials(m_AgentCert, Keyhold::Seal))
        return false;
    QvaCore::SecureFileOrDirectory(m_AgentCert);
    auto cert = QvaCore::CSSLCert::FromFile(m_AgentCert);
    if (!cert)
        return false;
    std::string fingerprint = cert->GetFingerprint();
    StoreSetting(kBootstrapFingerprintSetting, fingerprint);
    if (unlink(m_ManagerCaCert.c_str()) != 0 && errno != ENOENT)
        QvaCore::LogSysError("Unable to remove %.256s", m_ManagerCaCert.c_str());
    {
        std::lock_guard<std::mutex> lock(m_CertLock);
        m_SslBootstrapFingerprint = fingerprint;
        m_pManagerCert.reset();
        m_SslManagerFingerprint.clear();
        m_pSslContext->NewCertStore();
    }
    SetPeerVerification(false);
    m_bActivated = false;
    // The context serves the new identity at once, not only after the next start.
    return UseNewCertificateAndKey(m_AgentCert);
}

std::string CAgentServices::GetSslOurFingerprint() const
{
    std::lock_guard<std::mutex> lock(m_CertLock);
    return m_SslOurFingerprint;
}

std::string CAgentServices::GetSslManagerFingerprint() const
{
    std::lock_guard<std::mutex> lock(m_CertLock);
    return m_SslManagerFingerprint;
}

std::string CAgentServices::GetSslBootstrapFingerprint() const
{
    std::lock_guard<std::mutex> lock(m_CertLock);
    return m_SslBootstrapFingerprint;
}

std::string CAgentServices::GetAgentGuid() const
{
    std::lock_guard<std::mutex> lock(m_CertLock);
    return m_AgentGuid;
}

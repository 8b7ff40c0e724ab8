// Fuzz target: signed and enveloped configurations. The input is the DER message; it is checked as
// the manager's Base64 text against a fixed trust store and agent key (agent/config/tests/fuzz_keys).
#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>

#include "agent/config/ConfigUpdateThread.h"
#include "qvacore/Log.h"

namespace {

template <class T, class F>
T* ReadPem(const std::string& name, F read)
{
    FILE* f = fopen((std::string(QV_FUZZ_KEYS) + "/" + name).c_str(), "r");
    if (!f)
        abort();
    T* object = read(f, nullptr, nullptr, nullptr);
    fclose(f);
    if (!object)
        abort();
    return object;
}

std::string Base64(const uint8_t* data, size_t size)
{
    std::string out(4 * ((size + 2) / 3) + 1, '\0');
    int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), data, int(size));
    out.resize(size_t(n));
    return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static std::string sink;
    static QvaCore::CLogCapture* quiet = new QvaCore::CLogCapture(sink, 0, false, false);
    static GFAgent::CConfigUpdateThread::SVerifyKeys keys = [] {
        GFAgent::CConfigUpdateThread::SVerifyKeys k;
        k.key = ReadPem<EVP_PKEY>("agent.key", PEM_read_PrivateKey);
        k.cert = ReadPem<X509>("agent.crt", PEM_read_X509);
        k.trust = X509_STORE_new();
        X509_STORE_add_cert(k.trust, ReadPem<X509>("ca.crt", PEM_read_X509));
        return k;
    }();
    (void)quiet;
    sink.clear();
    if (size > (1 << 20))
        return 0;

    GFRpc::CSignedSecurityConfiguration message;
    message.content = Base64(data, size);
    auto before = std::make_unique<GFRpc::CSecurityConfiguration>();
    GFRpc::CSecurityConfiguration* kept = before.get();
    std::string signedText, digest, error;
    if (GFAgent::CConfigUpdateThread::ValidateSignedConfig(message, &before, &signedText, &digest, &error, keys)) {
        if (!before || before.get() == kept || signedText.rfind("<SignedSecurityConfiguration>\n", 0) != 0 ||
            digest.empty() || !error.empty())
            __builtin_trap();
    } else if (before.get() != kept || error.empty()) {
        __builtin_trap();  // a refused message never replaces the configuration, and always says why
    }
    return 0;
}

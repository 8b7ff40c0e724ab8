// Test helper: writes an agent credential file (key encrypted under a pass phrase sealed with this
// machine's key) from a PEM certificate and a plain PEM key.
// Usage: seal_credentials CERT.pem KEY.pem OUT
#include "keyhold/sealed.h"
#include "qvacore/tls.h"

#include <openssl/pem.h>

#include <cstdio>

int main(int argc, char** argv)
{
    if (argc != 4) {
        std::fprintf(stderr, "usage: seal_credentials CERT.pem KEY.pem OUT\n");
        return 2;
    }
    auto cert = QvaCore::CSSLCert::FromFile(argv[1]);
    FILE* f = std::fopen(argv[2], "r");
    QvaCore::PrivateKey key(f ? PEM_read_PrivateKey(f, nullptr, nullptr, nullptr) : nullptr);
    if (f)
        std::fclose(f);
    if (!cert || !key || !QvaCore::WriteCredentials(argv[3], cert->Get(), key.get(), Keyhold::Seal)) {
        std::fprintf(stderr, "seal_credentials: %s\n", QvaCore::OpenSSLErrors().c_str());
        return 1;
    }
    return 0;
}

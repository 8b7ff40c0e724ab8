#include "keyhold/sealed.h"

#include <openssl/crypto.h>

#include <cstdlib>

#include "keyhold/keyhold.h"

namespace Keyhold {

bool OpenSealed(const std::vector<uint8_t>& sealed, std::vector<uint8_t>& plain, bool* traitsChanged)
{
    plain.clear();
    if (traitsChanged)
        *traitsChanged = false;
    if (sealed.empty())
        return false;
    std::vector<uint8_t> envelope(sealed);  // the library works in place
    unsigned length = static_cast<unsigned>(envelope.size());
    int mismatch = 0;
    auto* opened = static_cast<unsigned char*>(GF_N_Choose_K_Decrypt(envelope.data(), &length, &mismatch));
    OPENSSL_cleanse(envelope.data(), envelope.size());
    if (!opened)
        return false;
    plain.assign(opened, opened + length);
    OPENSSL_cleanse(opened, length);
    std::free(opened);
    if (traitsChanged)
        *traitsChanged = mismatch != 0;
    return true;
}

bool Seal(const std::vector<uint8_t>& plain, std::vector<uint8_t>& sealed)
{
    sealed.clear();
    unsigned length = static_cast<unsigned>(plain.size());
    unsigned char* envelope = GF_N_Choose_K_Encrypt(plain.data(), &length);
    if (!envelope)
        return false;
    sealed.assign(envelope, envelope + length);
    OPENSSL_cleanse(envelope, length);
    std::free(envelope);
    return !sealed.empty();
}

}  // namespace Keyhold

#include "keyhold/sealed.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <cstdlib>
#include <cstring>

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

namespace {

// The traits that go into a machine key, in slot order (the others never contribute).
constexpr const char* kTraitNames[] = {
    "hardware address of the 1st interface",
    "hardware address of the 2nd interface",
    "hardware address of the 3rd interface",
    "memory size",
    "processor",
    "machine id",
    "disk 1",
    "disk 2",
    "serial of the 2nd disk",
    "firmware serial",
    "serial of the 1st disk",
};
constexpr size_t kTraits = sizeof kTraitNames / sizeof kTraitNames[0];
constexpr size_t kTagBytes = 2;

}  // namespace

std::vector<uint8_t> TraitTags()
{
    std::vector<uint8_t> tags;
    GF_Trait_Routine* routines = Get_FingerPrint_Routines();
    for (size_t i = 0; i < kTraits; ++i) {
        unsigned char slot[GF_SLOT_BYTES] = {};
        routines[i](slot);
        // Domain-separated from the key derivation, which digests the slots otherwise.
        unsigned char digest[32];
        unsigned int length = 0;
        EVP_MD_CTX* ctx = EVP_MD_CTX_new();
        const char* label = "qva trait tag";
        const unsigned char index = static_cast<unsigned char>(i);
        const bool ok = ctx && EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr) == 1 &&
                        EVP_DigestUpdate(ctx, label, strlen(label)) == 1 && EVP_DigestUpdate(ctx, &index, 1) == 1 &&
                        EVP_DigestUpdate(ctx, slot, sizeof slot) == 1 &&
                        EVP_DigestFinal_ex(ctx, digest, &length) == 1;
        EVP_MD_CTX_free(ctx);
        OPENSSL_cleanse(slot, sizeof slot);
        if (!ok)
            return {};
        tags.insert(tags.end(), digest, digest + kTagBytes);
    }
    return tags;
}

std::vector<std::string> MovedTraits(const std::vector<uint8_t>& sealedWith, const std::vector<uint8_t>& now)
{
    std::vector<std::string> moved;
    if (sealedWith.size() != kTraits * kTagBytes || now.size() != sealedWith.size())
        return moved;
    for (size_t i = 0; i < kTraits; ++i)
        if (memcmp(sealedWith.data() + i * kTagBytes, now.data() + i * kTagBytes, kTagBytes) != 0)
            moved.emplace_back(kTraitNames[i]);
    return moved;
}

}  // namespace Keyhold

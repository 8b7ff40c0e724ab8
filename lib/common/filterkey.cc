#include "common/filterkey.h"

#include <initializer_list>

namespace qv {

bool filter_file_key(const unsigned char machine[16], const EVP_CIPHER** cipher, unsigned char key[EVP_MAX_KEY_LENGTH],
                     unsigned char iv[EVP_MAX_IV_LENGTH])
{
    *cipher = nullptr;
    for (const char* name : {"aes-256-cbc", "aes-128-cbc", "des-ede3-cbc"})
        if ((*cipher = EVP_get_cipherbyname(name)))
            break;
    const EVP_MD* md = EVP_get_digestbyname("sha256");
    if (!md)
        md = EVP_get_digestbyname("sha1");
    if (!*cipher || !md)
        return false;
    return EVP_BytesToKey(*cipher, md, nullptr, machine, 16, 59, key, iv) > 0;
}

}  // namespace qv

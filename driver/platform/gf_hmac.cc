#include "driver/platform/gf_hmac.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include "driver/platform/gf_errors.h"

int gf_hmac_sha1(const void* key, size_t key_len, const void* data, size_t len, uint8_t out[GF_SHA1_LEN])
{
    unsigned int n = 0;
    if (!HMAC(EVP_sha1(), key, int(key_len), static_cast<const unsigned char*>(data), len, out, &n) ||
        n != GF_SHA1_LEN)
        return GF_ERR_NOMEM;
    return 0;
}

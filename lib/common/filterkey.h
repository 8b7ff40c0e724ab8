// The cipher of the intermediate filter file ("config.7gc"): the first of aes-256-cbc, aes-128-cbc,
// des-ede3-cbc that the library offers, keyed by EVP_BytesToKey over the 16-byte machine key (digest
// sha256, else sha1; no salt; 59 rounds). The agent writes through it and qvc reads through it.
#pragma once

#include <openssl/evp.h>

namespace qv {

// False when no cipher or digest is available or the derivation fails. The caller wipes key and iv.
bool filter_file_key(const unsigned char machine[16], const EVP_CIPHER** cipher, unsigned char key[EVP_MAX_KEY_LENGTH],
                     unsigned char iv[EVP_MAX_IV_LENGTH]);

}  // namespace qv

// HMAC-SHA1 (RFC 2104) for the module, over the SHA-1 the module is built with.
#pragma once

#include <cstddef>
#include <cstdint>

enum { GF_SHA1_LEN = 20 };

// 0, or GF_ERR_NOMEM when the digest context cannot be had.
int gf_hmac_sha1(const void* key, size_t key_len, const void* data, size_t len, uint8_t out[GF_SHA1_LEN]);

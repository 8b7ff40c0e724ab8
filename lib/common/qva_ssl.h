// SSL key requests between the filter and the agent's key service: the request read from the SSL
// device node and the answer given by ioctl 13. Big-endian, as the filter writes and reads them.
#pragma once

#include <cstddef>
#include <cstdint>

#include "common/byteorder.h"

enum : uint32_t {
    QVA_SSL_REQUEST_HEADER = 80,
    QVA_SSL_REQUEST_MAX_DATA = 2048,
    QVA_SSL_RESPONSE_HEADER = 64,
    QVA_SSL_RESPONSE_MIN = 72, // the shortest answer the filter reads
    QVA_SSL_CONN_KEY = 48,
    QVA_SSL_KX_RSA = 1,
    QVA_SSL_DOMAIN = 1,
};

// One key request; `data_len` bytes of client key exchange body follow it.
struct ssl_request_st {
    qv::be32 data_len;              // 0
    qv::be32 key_id;                // 4: the SSL configuration's private key
    qv::be32 domain;                // 8: always 1
    uint8_t reserved0[4];           // 12
    uint8_t conn_key[QVA_SSL_CONN_KEY]; // 16: echoed in the answer
    qv::be32 kx;                    // 64: QVA_SSL_KX_RSA
    uint8_t ver_major;              // 68: the server hello version
    uint8_t ver_minor;              // 69
    uint8_t reserved1[2];           // 70
    qv::be32 data_pos;              // 72: the filter's own bookkeeping
    uint8_t reserved2[4];           // 76
};
static_assert(sizeof(ssl_request_st) == QVA_SSL_REQUEST_HEADER);
static_assert(offsetof(ssl_request_st, kx) == 64);

// The answer; `secret_len` bytes of decrypted pre-master secret follow it (0: could not decrypt).
struct ssl_response_st {
    qv::be32 secret_len;            // 0
    uint8_t unused0[4];             // 4
    qv::be32 domain;                // 8: must be 1
    uint8_t unused1[4];             // 12
    uint8_t conn_key[QVA_SSL_CONN_KEY]; // 16: copied from the request
};
static_assert(sizeof(ssl_response_st) == QVA_SSL_RESPONSE_HEADER);

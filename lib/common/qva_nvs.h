// URL rating between the filter and the rater: the request the rater takes by ioctl 110 and the
// answer it gives by ioctl 111. Big-endian, as the filter writes and reads them.
#pragma once

#include <cstddef>
#include <cstdint>

#include "common/byteorder.h"

enum : uint32_t {
    QVA_NVS_EVENT_RATING = 1,
    QVA_NVS_HEADER_SIZE = 8,    // type and body length
    QVA_NVS_FIXED_SIZE = 36,    // the fixed fields before the URI
    QVA_NVS_RATING_SIZE = 140,  // bytes of an answer the filter reads
    QVA_NVS_TEXT_SIZE = 128,
    QVA_NVS_MAP_SLOTS = 1024,
};

// Request flags.
enum : uint32_t {
    QVA_NVS_REQ_POST = 0x80000000,
    QVA_NVS_REQ_NOT_POST = 0x40000000,
    QVA_NVS_REQ_ABSOLUTE = 0x10000000, // "http://" and the host were taken off the URI
};

// Answer flags.
enum : uint8_t {
    QVA_NVS_ANSWER_BLOCK = 0x80, // block; with rating 0: an answer, not a configuration message
    QVA_NVS_ANSWER_LOCALE = 0x40, // configuration message: the text names the default locale
};

// The fixed part of a request; the URI, a zero, the Host value and a zero follow.
struct qva_nvs_event_s {
    qv::be32 type;        // 0: 1 = rating request
    qv::be32 body_len;    // 4: URI length + Host length + 30
    qv::bei32 device_id;  // 8: interface of the request, -1 without one
    qv::be32 id;          // 12
    qv::be32 server_port; // 16
    qv::be32 ctype;       // 20: connection type of the connection
    qv::be32 host_len;    // 24
    qv::be32 uri_len;     // 28
    qv::be32 flags;       // 32: QVA_NVS_REQ_*
};
static_assert(sizeof(qva_nvs_event_s) == QVA_NVS_FIXED_SIZE);

struct qva_nvs_rating_s {
    qv::be32 id;      // 0
    qv::be32 rating;  // 4: score 0-100, 0 for a configuration message
    uint8_t flags;    // 8: QVA_NVS_ANSWER_*
    char text[QVA_NVS_TEXT_SIZE]; // 9: link of the block page or redirect; server host; locale
    uint8_t pad[3];   // 137
};
static_assert(sizeof(qva_nvs_rating_s) == QVA_NVS_RATING_SIZE);
static_assert(offsetof(qva_nvs_rating_s, text) == 9);

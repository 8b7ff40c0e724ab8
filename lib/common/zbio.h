// OpenSSL BIO filter for RFC 1950 zlib streams: data written through it is compressed and passed on to
// the next BIO, data read through it is inflated from the next BIO. Debian's libcrypto has no zlib
// BIO, hence this one.
//
//   BIO* chain = BIO_push(BIO_new(qv::zbio_method()), BIO_new_file(path, "wb"));
//   BIO_write(chain, data, len);
//   BIO_flush(chain);      // ends the zlib stream (no writes after it)
//   BIO_free_all(chain);
//
// Reading stops with an error once more than the inflate limit (default 256 MiB, see zbio_set_limit)
// would come out, so a small hostile input cannot make a reader produce unbounded output. A corrupt or
// truncated stream is an error too, never a silent end. Each error returns -1 from BIO_read, puts a
// message on the OpenSSL error queue and is kept as the BIO's status.
#pragma once

#include <openssl/bio.h>

#include <cstdint>

namespace qv {

enum zbio_status : int {
    ZBIO_OK = 0,
    ZBIO_LIMIT = 1,      // inflated output went over the limit
    ZBIO_CORRUPT = 2,    // not a valid zlib stream
    ZBIO_TRUNCATED = 3,  // the input ended before the end of the stream
    ZBIO_FINISHED = 4,   // a write after the stream was ended by a flush
    ZBIO_NOMEM = 5,
};

const BIO_METHOD* zbio_method();

// Largest number of bytes a read side may inflate in total; 0 means no limit. Returns 1 on success.
int zbio_set_limit(BIO* b, uint64_t limit);
// Compression level 0-9 (default 6); only before the first write. Returns 1 on success.
int zbio_set_level(BIO* b, int level);
zbio_status zbio_get_status(BIO* b);
const char* zbio_status_text(zbio_status status);

}  // namespace qv

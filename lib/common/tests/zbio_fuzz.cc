// Inflating any input through the filter ends (with data, an error, or end of stream) within the limit.
#include <openssl/bio.h>
#include <openssl/err.h>

#include <cstdint>
#include <cstdlib>

#include "common/zbio.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    constexpr uint64_t limit = 1 << 20;
    BIO* chain = BIO_push(BIO_new(qv::zbio_method()), BIO_new_mem_buf(data, static_cast<int>(size)));
    qv::zbio_set_limit(chain, limit);
    char buf[4096];
    uint64_t total = 0;
    int n;
    while ((n = BIO_read(chain, buf, sizeof buf)) > 0)
        total += static_cast<uint64_t>(n);
    if (total > limit)
        abort();
    if (n < 0 && qv::zbio_get_status(chain) == qv::ZBIO_OK)
        abort();
    BIO_free_all(chain);
    ERR_clear_error();
    return 0;
}

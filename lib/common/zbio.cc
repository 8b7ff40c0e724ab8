#include "common/zbio.h"

#include <openssl/err.h>
#include <zlib.h>

#include <cstdio>
#include <mutex>
#include <new>

namespace qv {

namespace {

constexpr int CTRL_SET_LIMIT = 0x7a00 + 1;
constexpr int CTRL_SET_LEVEL = 0x7a00 + 2;
constexpr int CTRL_GET_STATUS = 0x7a00 + 3;
constexpr size_t BUF_SIZE = 16384;
constexpr uint64_t DEFAULT_LIMIT = 256ull << 20;

struct zstate {
    z_stream def{};
    bool def_init = false;
    bool def_finished = false;
    int level = Z_DEFAULT_COMPRESSION;
    unsigned char out[BUF_SIZE];
    size_t out_pos = 0;
    size_t out_len = 0;

    z_stream inf{};
    bool inf_init = false;
    bool inf_end = false;
    unsigned char in[BUF_SIZE];
    uint64_t produced = 0;
    uint64_t limit = DEFAULT_LIMIT;

    zbio_status status = ZBIO_OK;
};

int error_lib = 0;

void register_errors()
{
    static std::once_flag once;
    std::call_once(once, [] {
        error_lib = ERR_get_next_error_library();
        static ERR_STRING_DATA strings[] = {
            {ERR_PACK(0, 0, 0), "zlib filter"},
            {ERR_PACK(0, 0, ZBIO_LIMIT), "inflated data over the limit"},
            {ERR_PACK(0, 0, ZBIO_CORRUPT), "corrupt zlib data"},
            {ERR_PACK(0, 0, ZBIO_TRUNCATED), "truncated zlib stream"},
            {ERR_PACK(0, 0, ZBIO_FINISHED), "write after the end of the zlib stream"},
            {ERR_PACK(0, 0, ZBIO_NOMEM), "out of memory"},
            {0, nullptr},
        };
        for (ERR_STRING_DATA* s = strings; s->string != nullptr; ++s)
            s->error = ERR_PACK(error_lib, 0, ERR_GET_REASON(s->error));
        ERR_load_strings(error_lib, strings);
    });
}

int fail(zstate* s, zbio_status status, const char* detail)
{
    s->status = status;
    ERR_new();
    ERR_set_debug(OPENSSL_FILE, OPENSSL_LINE, "zbio");
    ERR_set_error(error_lib, status, "%s", detail != nullptr ? detail : "");
    return -1;
}

int zb_create(BIO* b)
{
    register_errors();
    auto* s = new (std::nothrow) zstate;
    if (s == nullptr)
        return 0;
    BIO_set_data(b, s);
    BIO_set_init(b, 1);
    return 1;
}

int zb_destroy(BIO* b)
{
    auto* s = static_cast<zstate*>(BIO_get_data(b));
    if (s == nullptr)
        return 1;
    if (s->def_init)
        deflateEnd(&s->def);
    if (s->inf_init)
        inflateEnd(&s->inf);
    delete s;
    BIO_set_data(b, nullptr);
    BIO_set_init(b, 0);
    return 1;
}

// Writes the compressed bytes waiting in the buffer to the next BIO. 1 when all are out, else the
// result of the failed BIO_write (retry flags copied).
int drain(BIO* b, zstate* s)
{
    BIO* next = BIO_next(b);
    while (s->out_pos < s->out_len) {
        int n = BIO_write(next, s->out + s->out_pos, static_cast<int>(s->out_len - s->out_pos));
        if (n <= 0) {
            BIO_copy_next_retry(b);
            return n;
        }
        s->out_pos += static_cast<size_t>(n);
    }
    return 1;
}

bool deflate_ready(zstate* s)
{
    if (s->def_init)
        return true;
    if (deflateInit(&s->def, s->level) != Z_OK)
        return false;
    s->def_init = true;
    return true;
}

int zb_write(BIO* b, const char* data, int len)
{
    auto* s = static_cast<zstate*>(BIO_get_data(b));
    BIO_clear_retry_flags(b);
    if (s == nullptr || BIO_next(b) == nullptr || len < 0)
        return 0;
    if (s->def_finished)
        return fail(s, ZBIO_FINISHED, nullptr);
    if (!deflate_ready(s))
        return fail(s, ZBIO_NOMEM, "deflateInit");
    int consumed = 0;
    while (true) {
        int rc = drain(b, s);
        if (rc <= 0)
            return consumed > 0 ? consumed : rc;
        if (consumed == len)
            return len;
        s->def.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data + consumed));
        s->def.avail_in = static_cast<uInt>(len - consumed);
        s->def.next_out = s->out;
        s->def.avail_out = BUF_SIZE;
        if (deflate(&s->def, Z_NO_FLUSH) == Z_STREAM_ERROR)
            return fail(s, ZBIO_CORRUPT, "deflate");
        consumed = len - static_cast<int>(s->def.avail_in);
        s->out_pos = 0;
        s->out_len = BUF_SIZE - s->def.avail_out;
    }
}

// Ends the stream: everything still inside zlib goes out, then the next BIO is flushed.
long finish(BIO* b, zstate* s)
{
    if (!deflate_ready(s))
        return fail(s, ZBIO_NOMEM, "deflateInit");
    while (true) {
        int rc = drain(b, s);
        if (rc <= 0)
            return rc;
        if (s->def_finished)
            break;
        s->def.next_in = nullptr;
        s->def.avail_in = 0;
        s->def.next_out = s->out;
        s->def.avail_out = BUF_SIZE;
        int zrc = deflate(&s->def, Z_FINISH);
        if (zrc == Z_STREAM_ERROR)
            return fail(s, ZBIO_CORRUPT, "deflate");
        s->out_pos = 0;
        s->out_len = BUF_SIZE - s->def.avail_out;
        if (zrc == Z_STREAM_END)
            s->def_finished = true;
    }
    return BIO_flush(BIO_next(b));
}

int zb_read(BIO* b, char* out, int outl)
{
    auto* s = static_cast<zstate*>(BIO_get_data(b));
    BIO_clear_retry_flags(b);
    if (s == nullptr || BIO_next(b) == nullptr || out == nullptr || outl <= 0)
        return 0;
    if (s->status != ZBIO_OK)
        return -1;
    if (s->inf_end)
        return 0;
    if (!s->inf_init) {
        if (inflateInit(&s->inf) != Z_OK)
            return fail(s, ZBIO_NOMEM, "inflateInit");
        s->inf_init = true;
    }
    while (true) {
        if (s->inf.avail_in == 0) {
            int n = BIO_read(BIO_next(b), s->in, BUF_SIZE);
            if (n <= 0) {
                if (BIO_should_retry(BIO_next(b))) {
                    BIO_copy_next_retry(b);
                    return n;
                }
                return fail(s, ZBIO_TRUNCATED, "input ended inside the zlib stream");
            }
            s->inf.next_in = s->in;
            s->inf.avail_in = static_cast<uInt>(n);
        }
        s->inf.next_out = reinterpret_cast<Bytef*>(out);
        s->inf.avail_out = static_cast<uInt>(outl);
        int zrc = inflate(&s->inf, Z_NO_FLUSH);
        if (zrc == Z_NEED_DICT || zrc == Z_DATA_ERROR || zrc == Z_STREAM_ERROR)
            return fail(s, ZBIO_CORRUPT, s->inf.msg);
        if (zrc == Z_MEM_ERROR)
            return fail(s, ZBIO_NOMEM, "inflate");
        int got = outl - static_cast<int>(s->inf.avail_out);
        s->produced += static_cast<uint64_t>(got);
        if (s->limit != 0 && s->produced > s->limit) {
            char text[96];
            snprintf(text, sizeof text, "inflated data exceeds the limit of %llu bytes",
                     static_cast<unsigned long long>(s->limit));
            return fail(s, ZBIO_LIMIT, text);
        }
        if (zrc == Z_STREAM_END)
            s->inf_end = true;
        if (got > 0 || s->inf_end)
            return got;
    }
}

long zb_ctrl(BIO* b, int cmd, long num, void* ptr)
{
    auto* s = static_cast<zstate*>(BIO_get_data(b));
    BIO* next = BIO_next(b);
    switch (cmd) {
    case CTRL_SET_LIMIT:
        s->limit = static_cast<uint64_t>(num);
        return 1;
    case CTRL_SET_LEVEL:
        if (s->def_init || num < 0 || num > 9)
            return 0;
        s->level = static_cast<int>(num);
        return 1;
    case CTRL_GET_STATUS:
        return s->status;
    case BIO_CTRL_FLUSH:
        if (next == nullptr)
            return 0;
        BIO_clear_retry_flags(b);
        return finish(b, s);
    case BIO_CTRL_WPENDING:
        return static_cast<long>(s->out_len - s->out_pos) + (next != nullptr ? BIO_ctrl(next, cmd, num, ptr) : 0);
    case BIO_CTRL_PENDING:
        // Bytes inflated from what is already buffered are unknown until inflated; report the
        // buffered input so that callers know more can come without blocking.
        return static_cast<long>(s->inf.avail_in) + (next != nullptr ? BIO_ctrl(next, cmd, num, ptr) : 0);
    case BIO_CTRL_DUP:
        return 0;
    default:
        return next != nullptr ? BIO_ctrl(next, cmd, num, ptr) : 0;
    }
}

long zb_callback_ctrl(BIO* b, int cmd, BIO_info_cb* fp)
{
    BIO* next = BIO_next(b);
    return next != nullptr ? BIO_callback_ctrl(next, cmd, fp) : 0;
}

}  // namespace

const BIO_METHOD* zbio_method()
{
    static BIO_METHOD* method = [] {
        BIO_METHOD* m = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_FILTER, "zlib filter");
        BIO_meth_set_write(m, zb_write);
        BIO_meth_set_read(m, zb_read);
        BIO_meth_set_ctrl(m, zb_ctrl);
        BIO_meth_set_create(m, zb_create);
        BIO_meth_set_destroy(m, zb_destroy);
        BIO_meth_set_callback_ctrl(m, zb_callback_ctrl);
        return m;
    }();
    return method;
}

int zbio_set_limit(BIO* b, uint64_t limit)
{
    return static_cast<int>(BIO_ctrl(b, CTRL_SET_LIMIT, static_cast<long>(limit), nullptr));
}

int zbio_set_level(BIO* b, int level)
{
    return static_cast<int>(BIO_ctrl(b, CTRL_SET_LEVEL, level, nullptr));
}

zbio_status zbio_get_status(BIO* b)
{
    return static_cast<zbio_status>(BIO_ctrl(b, CTRL_GET_STATUS, 0, nullptr));
}

const char* zbio_status_text(zbio_status status)
{
    switch (status) {
    case ZBIO_OK: return "ok";
    case ZBIO_LIMIT: return "inflated data over the limit";
    case ZBIO_CORRUPT: return "corrupt zlib data";
    case ZBIO_TRUNCATED: return "truncated zlib stream";
    case ZBIO_FINISHED: return "write after the end of the zlib stream";
    case ZBIO_NOMEM: return "out of memory";
    }
    return "unknown";
}

}  // namespace qv

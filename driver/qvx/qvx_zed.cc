// The zed stream module: inflates gzip, zlib and raw deflate streams and hands the inflated bytes up
// the stack for inspection while the compressed stream itself leaves unchanged. Format 3 is raw
// deflate followed by the CRC-32 and the length of the inflated data (8 bytes, little-endian).
// The module ends with its compressed data: a gzip member that follows (RFC 1952 allows several) is
// inflated as the next member; any other bytes after the end (the next response on a keep-alive
// connection) go on up the stack undecoded, as if the module were not there.
#include <zlib.h>

#include "driver/core/core_stats.h"
#include "driver/core/core_trace.h"
#include "driver/platform/gf_mem.h"
#include "driver/qvx/qvx.h"

namespace {

// ZS_DONE: at the end of a stream or member; ZS_MAGIC: the first byte of a gzip header came last;
// ZS_ENDED: what followed was no gzip member, and the module only hands bytes on.
enum : uint32_t {
    ZS_NEW = 0,
    ZS_INFLATE = 3,
    ZS_TRAILER = 4,
    ZS_DONE = 12,
    ZS_FAILED = 13,
    ZS_MAGIC = 14,
    ZS_ENDED = 15,
};
constexpr uint8_t GZIP_ID1 = 0x1f, GZIP_ID2 = 0x8b;
constexpr uint32_t ZED_OUT = 2048;

struct zed_mod {
    qvx_mod m;
    z_stream zs;
    uint32_t format;
    uint32_t state;
    uint32_t crc;
    uint32_t out_len; // inflated bytes modulo 2^32 (format 3's trailer)
    uint64_t inflated;
    uint8_t trailer[8];
};

voidpf zed_alloc(voidpf, uInt items, uInt size)
{
    uint64_t n = uint64_t(items) * size;
    return n > 0xFFFFFFFFu ? Z_NULL : gf_alloc(size_t(n));
}
void zed_free(voidpf, voidpf p) { gf_free(p); }

int window_bits(uint32_t format)
{
    switch (format) {
    case 1: return 31;
    case 2: return 15;
    case 3:
    case 4: return -15;
    default: return 47;
    }
}

uint32_t le32(const uint8_t* p) { return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24; }

int fail(zed_mod* z, int err)
{
    z->state = ZS_FAILED;
    return err;
}

int zed_start(zed_mod* z)
{
    gf_memset(&z->zs, 0, sizeof z->zs);
    z->zs.zalloc = zed_alloc;
    z->zs.zfree = zed_free;
    if (inflateInit2(&z->zs, window_bits(z->format)) != Z_OK)
        return fail(z, QVX_E_ZLIB_INIT);
    z->crc = uint32_t(crc32(0, Z_NULL, 0));
    z->state = ZS_INFLATE;
    return 0;
}

// Formats whose stream may be gzip: a gzip member may follow it.
bool gzip_members(const zed_mod* z) { return z->format != 2 && z->format != 3 && z->format != 4; }

// Inflates the input (and reads format 3's trailer); 0 or an error. *compressed: the input bytes that
// belong to the compressed data; those after them are no longer the module's.
int zed_run(qvx_ctx* ctx, zed_mod* z, const uint8_t* data, uint32_t len, uint32_t* compressed)
{
    const uint8_t* p = data;
    const uint8_t* end = data + len;
    *compressed = len;
    if (z->state == ZS_NEW) {
        if (int rc = zed_start(z))
            return rc;
    }
    uint8_t* out = nullptr;
    while (p < end) {
        if (z->state == ZS_DONE || z->state == ZS_MAGIC) {
            // After the end: the next gzip member, or the end of the module's data.
            bool id1 = z->state == ZS_MAGIC;
            if (!id1 && gzip_members(z) && *p == GZIP_ID1 && p + 1 == end) {
                z->state = ZS_MAGIC; // the header's second byte decides
                ++p;
                continue;
            }
            bool member = gzip_members(z) && (id1 ? *p == GZIP_ID2 : *p == GZIP_ID1 && p[1] == GZIP_ID2);
            if (!member) {
                z->state = ZS_ENDED;
                *compressed = uint32_t(p - data);
                break;
            }
            if (int rc = zed_start(z)) {
                gf_free(out);
                return rc;
            }
            if (id1) {
                // The header's first byte came with the last input: inflate it first.
                static const uint8_t first = GZIP_ID1;
                uint8_t none;
                z->zs.next_in = const_cast<Bytef*>(&first);
                z->zs.avail_in = 1;
                z->zs.next_out = &none;
                z->zs.avail_out = 0;
                if (inflate(&z->zs, Z_NO_FLUSH) != Z_OK || z->zs.avail_in != 0) {
                    gf_free(out);
                    return fail(z, QVX_E_ZLIB);
                }
            }
        }
        if (z->state >= ZS_TRAILER && z->state < ZS_DONE) {
            z->trailer[z->state - ZS_TRAILER] = *p++;
            if (++z->state == ZS_TRAILER + 8) {
                uint32_t crc = le32(z->trailer), n = le32(z->trailer + 4);
                if (crc != z->crc || n != z->out_len) {
                    gf_free(out);
                    return fail(z, QVX_E_ZLIB_TRAILER);
                }
                z->state = ZS_DONE;
            }
            continue;
        }
        if (!out && !(out = static_cast<uint8_t*>(gf_alloc(ZED_OUT))))
            return fail(z, QVX_E_NOMEM);
        z->zs.next_in = const_cast<Bytef*>(p);
        z->zs.avail_in = uInt(end - p);
        int zr;
        // Until the input is used up or the stream ends; a full output buffer may hide more.
        do {
            z->zs.next_out = out;
            z->zs.avail_out = ZED_OUT;
            zr = inflate(&z->zs, Z_NO_FLUSH);
            uint32_t got = ZED_OUT - z->zs.avail_out;
            if (got) {
                z->inflated += got;
                if (z->format == 3) {
                    z->crc = uint32_t(crc32(z->crc, out, got));
                    z->out_len += got;
                }
                if (z->inflated > QVX_ZED_MAX) {
                    gf_free(out);
                    return fail(z, QVX_E_ZLIB_CAP);
                }
                if (int rc = qvx_pushup_inspect(ctx, out, got)) {
                    gf_free(out);
                    return fail(z, rc);
                }
            }
            int err = zr == Z_OK || zr == Z_BUF_ERROR || zr == Z_STREAM_END ? 0
                      : zr == Z_NEED_DICT                                 ? QVX_E_ZLIB_DICT
                      : zr == Z_MEM_ERROR                                 ? QVX_E_NOMEM
                                                                          : QVX_E_ZLIB;
            if (err) {
                gf_free(out);
                return fail(z, err);
            }
        } while (zr != Z_STREAM_END && z->zs.avail_out == 0);
        uint32_t used = uint32_t((end - p) - z->zs.avail_in);
        core_stats_add(QVX_STAT_INFLATED, used);
        p += used;
        if (zr != Z_STREAM_END)
            break; // the input is used up
        z->state = z->format == 3 ? ZS_TRAILER : ZS_DONE;
        if (z->state == ZS_DONE) {
            inflateEnd(&z->zs);
            z->zs.state = nullptr;
        }
    }
    gf_free(out);
    return 0;
}

int zedmod_process(qvx_ctx* ctx, const uint8_t* data, uint32_t len, qvx_mod* m)
{
    auto* z = reinterpret_cast<zed_mod*>(m);
    uint32_t begin = m->begin;
    uint32_t compressed = 0;
    int rc = z->state == ZS_FAILED  ? QVX_E_ZLIB_AFTER
             : z->state == ZS_ENDED ? 0
                                    : zed_run(ctx, z, data, len, &compressed);
    m->pending = nullptr;
    m->pending_len = 0;
    if (z->state >= ZS_DONE && z->zs.state) {
        inflateEnd(&z->zs);
        z->zs.state = nullptr;
    }
    // A drop decided by a module above is the result, not an inflate error.
    if (rc < 0)
        return qvx_log_err(ctx, rc, begin, "zlib");
    if (rc)
        return rc;
    if (compressed)
        rc = qvx_pass_top(ctx, data, compressed);
    if (rc == 0 && compressed < len)
        rc = qvx_pushup_async(ctx, data + compressed, len - compressed);
    return rc;
}

} // namespace

qvx_mod* zedmod_create(qvx_ctx* ctx)
{
    auto* z = static_cast<zed_mod*>(qvx_modalloc(ctx, sizeof(zed_mod)));
    if (!z)
        return nullptr;
    gf_memset(z, 0, sizeof *z);
    z->m.process = zedmod_process;
    z->format = ctx->area ? ctx->area[QVX_AW_R0 + 3] & 0xFFFF : 0;
    return &z->m;
}

int zedmod_destroy(qvx_ctx*, qvx_mod* m)
{
    auto* z = reinterpret_cast<zed_mod*>(m);
    int rc = z->state == ZS_DONE || z->state == ZS_MAGIC || z->state == ZS_ENDED ? 0 : QVX_E_ZLIB_AFTER;
    if (z->zs.state)
        inflateEnd(&z->zs);
    z->zs.state = nullptr;
    qvx_cleanup(m);
    return rc;
}

// What followed the compressed data was no gzip member: the module only hands bytes on.
bool zedmod_ended(const qvx_mod* m) { return reinterpret_cast<const zed_mod*>(m)->state == ZS_ENDED; }

uint64_t qvx_zed_inflated(const qvx_mod* m)
{
    return m && m->kind == QVX_MK_ZED ? reinterpret_cast<const zed_mod*>(m)->inflated : 0;
}

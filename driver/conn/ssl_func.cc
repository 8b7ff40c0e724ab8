// The SSL decoder's record layer and handshake: connection set-up, the per-direction carry-over of
// incomplete records, the state checks, the handshake messages and application data.
#include <cstdarg>

#include "common/byteorder.h"
#include "driver/conn/conntrack.h"
#include "driver/conn/ssl.h"
#include "driver/core/core_neti.h"
#include "driver/core/core_stats.h"
#include "driver/core/core_trace.h"
#include "driver/platform/gf_platform.h"

using qv::load_be16;

namespace {

constexpr const char* AREA = "net.ssl";

enum : uint8_t {
    CT_CCS = 20,
    CT_ALERT = 21,
    CT_HANDSHAKE = 22,
    CT_APPDATA = 23,
};

enum : uint8_t {
    HS_HELLO_REQUEST = 0,
    HS_CLIENT_HELLO = 1,
    HS_SERVER_HELLO = 2,
    HS_CERTIFICATE = 11,
    HS_SERVER_KX = 12,
    HS_CERT_REQUEST = 13,
    HS_SERVER_DONE = 14,
    HS_CERT_VERIFY = 15,
    HS_CLIENT_KX = 16,
    HS_FINISHED = 20,
};

uint32_t c24to32(const uint8_t* p)
{
    return uint32_t(p[0]) << 16 | uint32_t(p[1]) << 8 | p[2];
}

// Appends a block of plaintext to the out list (its bytes follow the node).
int append_block(ssl_conn_ctx* ctx, ssl_block** out, const uint8_t* data, uint32_t len, bool other_side)
{
    if (!len)
        return 0;
    auto* b = static_cast<ssl_block*>(gf_alloc(sizeof(ssl_block) + len));
    if (!b)
        return setError(ctx, SSL_E_NOMEM);
    auto* bytes = reinterpret_cast<uint8_t*>(b + 1);
    gf_memmove(bytes, data, len);
    b->next = nullptr;
    b->data = bytes;
    b->len = len;
    b->other_side = other_side ? 1 : 0;
    while (*out)
        out = &(*out)->next;
    *out = b;
    return 0;
}

int verifyRecordState(ssl_conn_ctx* ctx, uint8_t type, const uint8_t* ver)
{
    if (ver[0] == 2)
        return setError(ctx, SSL_E_V2, "ver=%d.%d", int(ver[0]), int(ver[1]));
    if (ver[0] != 3)
        return setError(ctx, SSL_E_MALFORMED, "ver=%d.%d", int(ver[0]), int(ver[1]));
    const ssl_dir& d = ctx->dir[ctx->from_server];
    if (!d.rl_on || (type == CT_APPDATA && d.stage != 3))
        return setError(ctx, SSL_E_ORDER, "type=%d", int(type));
    return 0;
}

int verifyHandSkState(ssl_conn_ctx* ctx, uint8_t type)
{
    if (!ctx->dir[ctx->from_server].stage)
        return setError(ctx, SSL_E_STAGE);
    bool ok = false;
    if (!ctx->from_server) {
        uint8_t s = ctx->server_state;
        switch (type) {
        case HS_CLIENT_HELLO: ok = s == 0; break;
        case HS_CERTIFICATE: ok = s == 1; break;
        case HS_CERT_VERIFY: ok = s == 2; break;
        case HS_CLIENT_KX: ok = s == 1; break;
        case HS_FINISHED: ok = s == 1 || s == 2; break;
        default: break;
        }
    } else {
        uint8_t s = ctx->client_state;
        switch (type) {
        case HS_SERVER_HELLO: ok = s == 0; break;
        case HS_CERTIFICATE: ok = s == 1; break;
        case HS_SERVER_KX: ok = s == 2; break;
        case HS_CERT_REQUEST: ok = s == 2 || s == 3; break;
        case HS_SERVER_DONE: ok = s == 2 || s == 3; break;
        case HS_FINISHED: ok = s == 1 || s == 4; break;
        default: break;
        }
    }
    if (!ok)
        return setError(ctx, SSL_E_STATE, "type=%d st=%d", int(type),
                        int(ctx->from_server ? ctx->client_state : ctx->server_state));
    return 0;
}

int hsk_ClientHello(ssl_conn_ctx* ctx, const uint8_t* p, uint32_t len)
{
    ssl_dir& c = ctx->dir[0];
    c.stage = 2;
    if (len < 2 + 32 + 1)
        return setError(ctx, SSL_E_MALFORMED, "hello len=%u", unsigned(len));
    if (p[0] == 2)
        return setError(ctx, SSL_E_V2, "ver=%d.%d", int(p[0]), int(p[1]));
    if (p[0] != 3)
        return setError(ctx, SSL_E_MALFORMED, "ver=%d.%d", int(p[0]), int(p[1]));
    uint32_t at = 34;
    uint32_t sid = p[at++];
    if (sid > 32 || sid > len - at)
        return setError(ctx, SSL_E_MALFORMED, "sid=%u", unsigned(sid));
    // An offered id is only remembered: the server hello decides whether the session resumes.
    ctx->offered_len = uint8_t(sid);
    gf_memmove(ctx->offered_id, p + at, sid);
    at += sid;
    if (len - at < 2)
        return setError(ctx, SSL_E_MALFORMED, "suites");
    uint32_t ns = load_be16(p + at);
    at += 2;
    if (ns > len - at || len - at - ns < 2)
        return setError(ctx, SSL_E_MALFORMED, "suites=%u", unsigned(ns));
    QVA_TRACE(3, AREA, "SSL    client hello offers %u suites", unsigned(ns / 2));
    at += ns;
    uint32_t nc = p[at++];
    if (nc == 0 || nc > len - at)
        return setError(ctx, SSL_E_MALFORMED, "compr=%u", unsigned(nc));
    c.ver[0] = p[0];
    c.ver[1] = p[1];
    gf_memmove(c.random, p + 2, 32);
    ctx->server_state = 1;
    return 0;
}

// An extension the decoder cannot follow: extended master secret (23) or encrypt-then-MAC (22).
int check_extensions(ssl_conn_ctx* ctx, const uint8_t* p, uint32_t len)
{
    if (len < 2)
        return 0;
    uint32_t total = load_be16(p);
    p += 2;
    len -= 2;
    if (total < len)
        len = total;
    while (len >= 4) {
        uint32_t type = load_be16(p), n = load_be16(p + 2);
        if (type == 22 || type == 23)
            return setError(ctx, SSL_E_CIPHER, "ext=%u", unsigned(type));
        if (n > len - 4)
            break;
        p += 4 + n;
        len -= 4 + n;
    }
    return 0;
}

int hsk_ServerHello(ssl_conn_ctx* ctx, const uint8_t* p, uint32_t len)
{
    ssl_dir& s = ctx->dir[1];
    s.stage = 2;
    if (len < 2 + 32 + 1)
        return setError(ctx, SSL_E_MALFORMED, "hello len=%u", unsigned(len));
    if (p[0] != 3 || p[1] > 1)
        return setError(ctx, p[0] == 3 || p[0] == 2 ? SSL_E_V2 : SSL_E_MALFORMED, "ver=%d.%d", int(p[0]), int(p[1]));
    ctx->tls = p[1] == 1 ? 1 : 0;
    uint32_t at = 34;
    uint32_t sid = p[at++];
    if (sid > 32)
        return setError(ctx, SSL_E_MALFORMED, "sid=%u", unsigned(sid));
    if (len - at < sid + 3)
        return setError(ctx, SSL_E_MALFORMED, "hello len=%u", unsigned(len));
    ctx->session_len = uint8_t(sid);
    gf_memmove(ctx->session_id, p + at, sid);
    at += sid;
    uint8_t hi = p[at], lo = p[at + 1], compr = p[at + 2];
    at += 3;
    ctx->suite = uint16_t(hi << 8 | lo);
    if (compr != 0)
        return setError(ctx, SSL_E_COMPRESSION, "compr=%d", int(compr));
    if (int rc = check_extensions(ctx, p + at, len - at))
        return rc;
    s.ver[0] = p[0];
    s.ver[1] = p[1];
    gf_memmove(s.random, p + 2, 32);
    if (hi != 0)
        return setError(ctx, SSL_E_CIPHER, "cipher=%d", int(ctx->suite));
    if (int rc = setParameters(ctx, lo))
        return rc;
    ctx->client_state = 1;
    // Resumption: the server echoes the id the client offered.
    if (sid && sid == ctx->offered_len && gf_memcmp(ctx->session_id, ctx->offered_id, sid) == 0) {
        if (!LookUpSession(ctx->session_id, sid, ctx->master))
            return setError(ctx, SSL_E_SESSION, "unknown sid");
        ctx->resuming = 1;
        QVA_TRACE(3, AREA, "SSL    resuming session");
        return ssl_deriveKeys(ctx);
    }
    return 0;
}

int hsk_Certificate(ssl_conn_ctx* ctx, const uint8_t* p, uint32_t len)
{
    if (len < 3)
        return setError(ctx, SSL_E_MALFORMED, "cert");
    uint32_t total = c24to32(p);
    if (total > len - 3)
        return setError(ctx, SSL_E_MALFORMED, "cert list");
    p += 3;
    while (total) {
        if (total < 3)
            return setError(ctx, SSL_E_MALFORMED, "cert entry");
        uint32_t n = c24to32(p);
        // A zero-length entry ends the walk.
        if (n == 0 || n > total - 3)
            return setError(ctx, SSL_E_MALFORMED, "cert entry");
        p += 3 + n;
        total -= 3 + n;
    }
    // The client's own certificate (asked for by a certificate request) says nothing about what the
    // client has received.
    if (ctx->from_server)
        ctx->client_state = 2;
    return 0;
}

int hsk_ClientKeyExchange(ssl_conn_ctx* ctx, const uint8_t* p, uint32_t len)
{
    if (int rc = ssl_request_key(ctx, p, len))
        return rc;
    ctx->server_state = 2;
    return SSL_HELD;
}

int hsk_Finished(ssl_conn_ctx* ctx)
{
    if (ctx->from_server) {
        ctx->client_state = 5;
        ctx->dir[1].stage = 3;
        core_stats_inc(SSL_STAT_HANDSHAKES);
        if (ctx->resuming)
            core_stats_inc(SSL_STAT_RESUMED);
    } else {
        ctx->server_state = 3;
        ctx->dir[0].stage = 3;
    }
    // A session without an id cannot be resumed and is not kept.
    if (ctx->session_len && !LookUpSession(ctx->session_id, ctx->session_len, nullptr) &&
        !CreateSession(ctx->session_id, ctx->session_len, ctx->master, ctx->dom))
        return setError(ctx, SSL_E_SIZE, "no session");
    return 0;
}

int rec_HandShake(ssl_conn_ctx* ctx, const uint8_t* p, uint32_t len)
{
    int rc = 0;
    while (len > 3) {
        uint8_t type = p[0];
        uint32_t n = c24to32(p + 1);
        if (n > len - 4)
            return setError(ctx, SSL_E_MALFORMED, "hs len=%u", unsigned(n));
        if ((rc = verifyHandSkState(ctx, type)))
            return rc;
        const uint8_t* body = p + 4;
        QVA_TRACE(3, AREA, "SSL    handshake type=%d len=%u from %s", int(type), unsigned(n),
                  ctx->from_server ? "server" : "client");
        switch (type) {
        case HS_CLIENT_HELLO: rc = hsk_ClientHello(ctx, body, n); break;
        case HS_SERVER_HELLO: rc = hsk_ServerHello(ctx, body, n); break;
        case HS_CERTIFICATE: rc = hsk_Certificate(ctx, body, n); break;
        case HS_SERVER_KX:
            ctx->client_state = 3;
            rc = setError(ctx, SSL_E_EPHEMERAL);
            break;
        case HS_CERT_REQUEST:
        case HS_CERT_VERIFY: rc = 0; break;
        case HS_SERVER_DONE:
            ctx->client_state = 4;
            rc = 0;
            break;
        case HS_CLIENT_KX: rc = hsk_ClientKeyExchange(ctx, body, n); break;
        case HS_FINISHED:
            return hsk_Finished(ctx);
        default: rc = setError(ctx, SSL_E_STATE, "type=%d", int(type)); break;
        }
        if (rc)
            return rc;
        p += 4 + n;
        len -= 4 + n;
    }
    return rc;
}

// An SSL 2.0-framed client hello (RFC 2246 appendix E); `len` bytes after the 2-byte frame length.
int hsk_V2ClientHello(ssl_conn_ctx* ctx, const uint8_t* p, uint32_t len)
{
    ssl_dir& c = ctx->dir[0];
    c.stage = 2;
    if (ctx->from_server || ctx->server_state != 0)
        return setError(ctx, SSL_E_STATE, "v2 hello");
    if (len < 9)
        return setError(ctx, SSL_E_MALFORMED, "v2 len=%u", unsigned(len));
    uint8_t major = p[1], minor = p[2];
    if (major == 2 || (major == 3 && minor >= 2))
        return setError(ctx, SSL_E_V2, "ver=%d.%d", int(major), int(minor));
    if (major != 3)
        return setError(ctx, SSL_E_MALFORMED, "ver=%d.%d", int(major), int(minor));
    uint32_t ns = load_be16(p + 3), sid = load_be16(p + 5), nch = load_be16(p + 7);
    if (ns % 3 || sid > 32 || nch > 32 || nch == 0 || 9 + ns + sid + nch != len)
        return setError(ctx, SSL_E_MALFORMED, "v2 lists");
    const uint8_t* at = p + 9 + ns;
    ctx->offered_len = uint8_t(sid);
    gf_memmove(ctx->offered_id, at, sid);
    at += sid;
    gf_memset(c.random, 0, 32);
    gf_memmove(c.random + 32 - nch, at, nch);
    c.ver[0] = major;
    c.ver[1] = minor;
    ctx->server_state = 1;
    return 0;
}

// Runs one record's handler; the plaintext body of application data goes to the out list.
int dispatch(ssl_conn_ctx* ctx, uint8_t type, const uint8_t* body, uint32_t len, ssl_block** out)
{
    switch (type) {
    case 0: QVA_TRACE(3, AREA, "SSL    record without type"); return 0;
    case CT_CCS:
        if (!ctx->keys_ready)
            return setError(ctx, SSL_E_ORDER, "ccs");
        ctx->dir[ctx->from_server].decrypting = 1;
        ctx->dir[ctx->from_server].seq = 0;
        return 0;
    case CT_ALERT:
        QVA_TRACE(3, AREA, "SSL    alert level=%d description=%d", len > 0 ? int(body[0]) : -1,
                  len > 1 ? int(body[1]) : -1);
        return 0;
    case CT_HANDSHAKE: return rec_HandShake(ctx, body, len);
    case CT_APPDATA: return append_block(ctx, out, body, len, false);
    default: return setError(ctx, SSL_E_ORDER, "type=%d", int(type));
    }
}

// Decodes whole records from the bytes; the count consumed goes to *used. 0, 977 or an error.
int ssl_RecordLayer(ssl_conn_ctx* ctx, const uint8_t* p, uint32_t len, uint32_t* used, ssl_block** out)
{
    uint32_t at = 0;
    int rc = 0;
    while (len - at > 4 && rc == 0) {
        const uint8_t* r = p + at;
        if ((r[0] & 0x80) && r[2] == 1) {
            uint32_t n = uint32_t(r[0] & 0x7F) << 8 | r[1];
            if (len - at < 2 + n)
                break;
            rc = hsk_V2ClientHello(ctx, r + 2, n);
            at += 2 + n;
            continue;
        }
        if ((rc = verifyRecordState(ctx, r[0], r + 1)))
            break;
        uint32_t n = load_be16(r + 3);
        if (n > SSL_MAX_RECORD) {
            rc = setError(ctx, SSL_E_MALFORMED, "rec len=%u", unsigned(n));
            break;
        }
        if (len - at < 5 + n)
            break;
        const uint8_t* body = r + 5;
        ssl_dir& d = ctx->dir[ctx->from_server];
        if (d.decrypting) {
            auto* plain = static_cast<uint8_t*>(gf_alloc(n ? n : 1));
            if (!plain) {
                rc = setError(ctx, SSL_E_NOMEM);
                break;
            }
            uint32_t pl = 0;
            rc = ssl_open_record(ctx, r[0], r + 1, body, n, plain, &pl);
            if (rc == 0)
                rc = dispatch(ctx, r[0], plain, pl, out);
            gf_memset(plain, 0, n);
            gf_free(plain);
        } else {
            rc = dispatch(ctx, r[0], body, n, out);
        }
        at += 5 + n;
    }
    *used = at;
    return rc;
}

void drop_carry(ssl_dir& d)
{
    gf_free(d.carry);
    d.carry = nullptr;
    d.carry_len = 0;
}

} // namespace

int setError(ssl_conn_ctx* ctx, int code, const char* fmt, ...)
{
    if (!ctx->err) {
        ctx->err = code;
        ctx->note[0] = 0;
        if (fmt) {
            va_list ap;
            va_start(ap, fmt);
            gf_vsnprintf(ctx->note, sizeof ctx->note, fmt, ap);
            va_end(ap);
        }
        QVA_TRACE(2, AREA, "SSL    error %d %s", code, ctx->note);
    }
    return code;
}

int getError(const ssl_conn_ctx* ctx)
{
    return ctx->err;
}

void ssl_free_block_list(ssl_block* b)
{
    while (b) {
        ssl_block* n = b->next;
        gf_memset(b + 1, 0, b->len);
        gf_free(b);
        b = n;
    }
}

ssl_conn_ctx* ssl_init_connection(uint32_t key_id, conntrack_conn* c, core_dom* dom)
{
    auto* ctx = static_cast<ssl_conn_ctx*>(gf_zalloc(sizeof(ssl_conn_ctx)));
    if (!ctx)
        return nullptr;
    for (ssl_dir& d : ctx->dir) {
        d.stage = 1;
        d.rl_on = 1;
    }
    ctx->key_id = key_id;
    ctx->dom = dom;
    ctx->conn = c;
    ctx->kx = 1;
    if (c) {
        conntrack_key k;
        conntrack_get_key(c, &k);
        gf_memmove(ctx->conn_key, &k, sizeof k);
    }
    core_stats_inc(SSL_STAT_STARTED);
    QVA_TRACE(3, AREA, "SSL    ssl_init_connection: uSSLKeyId=%d", int(key_id));
    return ctx;
}

void ssl_exit_connection(ssl_conn_ctx* ctx)
{
    if (!ctx)
        return;
    if (ctx->pms) {
        gf_memset(ctx->pms, 0, ctx->pms_len);
        gf_free(ctx->pms);
    }
    for (ssl_dir& d : ctx->dir) {
        drop_carry(d);
        EVP_CIPHER_CTX_free(d.evp); // cleanses the schedule
    }
    ssl_free_block_list(ctx->pending);
    if (ctx->req_state) {
        core_stats_inc(SSL_STAT_UNANSWERED);
        ctx->req_state = 0;
    }
    if (ctx->held)
        fake_pkt_delete(ctx->held);
    core_stats_inc(SSL_STAT_ENDED);
    gf_memset(ctx, 0, sizeof *ctx);
    gf_free(ctx);
}

int ssl_Recv(ssl_conn_ctx* ctx, int from_server, const uint8_t* data, uint32_t len, ssl_block** out)
{
    if (ctx->err) {
        QVA_TRACE(3, AREA, "SSL    ssl_Recv gotError(%p)", static_cast<void*>(ctx));
        return SSL_FAILED;
    }
    // Client plaintext the key answer decoded goes first.
    if (ctx->pending) {
        ssl_block** tail = out;
        while (*tail)
            tail = &(*tail)->next;
        for (ssl_block* b = ctx->pending; b; b = b->next)
            b->other_side = from_server ? 1 : 0;
        *tail = ctx->pending;
        ctx->pending = nullptr;
    }
    ctx->from_server = from_server ? 1 : 0;
    ssl_dir& d = ctx->dir[ctx->from_server];
    const uint8_t* bytes = data;
    uint32_t n = len;
    if (d.carry_len) {
        if (len) {
            if (d.carry_len + uint64_t(len) > 2u * (SSL_MAX_RECORD + 5)) {
                drop_carry(d);
                setError(ctx, SSL_E_MALFORMED, "carry");
                return SSL_FAILED;
            }
            auto* joined = static_cast<uint8_t*>(gf_alloc(d.carry_len + len));
            if (!joined) {
                drop_carry(d);
                setError(ctx, SSL_E_NOMEM);
                return SSL_FAILED;
            }
            gf_memmove(joined, d.carry, d.carry_len);
            gf_memmove(joined + d.carry_len, data, len);
            gf_free(d.carry);
            d.carry = joined;
            d.carry_len += len;
        }
        bytes = d.carry;
        n = d.carry_len;
    }
    if (ctx->req_state) {
        // Busy: keep what came until the answer.
        if (!d.carry_len && len) {
            d.carry = static_cast<uint8_t*>(gf_alloc(len));
            if (!d.carry) {
                setError(ctx, SSL_E_NOMEM);
                return SSL_FAILED;
            }
            gf_memmove(d.carry, data, len);
            d.carry_len = len;
        }
        return SSL_HELD;
    }
    uint32_t used = 0;
    int rc = ssl_RecordLayer(ctx, bytes, n, &used, out);
    int status = rc == 0 ? SSL_OK : rc == SSL_HELD ? SSL_HELD : SSL_FAILED;
    ctx->status = status;
    if (status == SSL_FAILED) {
        drop_carry(d);
        return status;
    }
    if (used == n) {
        drop_carry(d);
        return status;
    }
    if (bytes == d.carry) {
        gf_memmove(d.carry, d.carry + used, n - used);
        d.carry_len = n - used;
    } else {
        d.carry = static_cast<uint8_t*>(gf_alloc(n - used));
        if (!d.carry) {
            setError(ctx, SSL_E_NOMEM);
            return SSL_FAILED;
        }
        gf_memmove(d.carry, bytes + used, n - used);
        d.carry_len = n - used;
    }
    return status;
}

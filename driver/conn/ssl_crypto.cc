// Key derivation of the SSL decoder: HMAC over MD5 and SHA-1, the TLS 1.0 pseudo-random function,
// the SSL 3.0 MD5/SHA-1 constructions, the key block split into both directions' schedules, record
// decryption and the record MAC. Digests, RC4 and single DES are libcrypto's low-level routines on
// state kept in the context or on the stack; AES and triple DES use one EVP context per direction,
// allocated when the keys are built and freed with the connection, so records reach AES-NI.
#include "driver/conn/ssl.h"

#include "common/byteorder.h"
#include "driver/core/core_trace.h"
#include "driver/platform/gf_platform.h"

namespace {

constexpr const char* AREA = "net.ssl";

// One digest: MD5 or SHA-1, block size 64.
struct digest {
    int md;
    union {
        MD5_CTX md5;
        SHA_CTX sha;
    } c;
    void init()
    {
        if (md == SSL_MAC_MD5)
            MD5_Init(&c.md5);
        else
            SHA1_Init(&c.sha);
    }
    void update(const void* p, size_t n)
    {
        if (!n)
            return;
        if (md == SSL_MAC_MD5)
            MD5_Update(&c.md5, p, n);
        else
            SHA1_Update(&c.sha, p, n);
    }
    void final(uint8_t* out)
    {
        if (md == SSL_MAC_MD5)
            MD5_Final(out, &c.md5);
        else
            SHA1_Final(out, &c.sha);
    }
    uint32_t size() const { return md == SSL_MAC_MD5 ? 16 : 20; }
};

// HMAC (RFC 2104) with the key's pads kept for further messages under the same key.
struct hmac_ctx {
    digest d;
    uint8_t ipad[64];
    uint8_t opad[64];
    bool keyed;

    void set_key(int md, const uint8_t* key, uint32_t klen)
    {
        d.md = md;
        uint8_t k[64] = {};
        if (klen > 64) {
            d.init();
            d.update(key, klen);
            d.final(k);
        } else if (klen) {
            gf_memmove(k, key, klen);
        }
        for (int i = 0; i < 64; ++i) {
            ipad[i] = uint8_t(k[i] ^ 0x36);
            opad[i] = uint8_t(k[i] ^ 0x5C);
        }
        gf_memset(k, 0, sizeof k);
        keyed = false;
    }
    void update(const void* p, size_t n)
    {
        if (!keyed) {
            d.init();
            d.update(ipad, 64);
            keyed = true;
        }
        d.update(p, n);
    }
    void final(uint8_t* out)
    {
        if (!keyed)
            update(nullptr, 0);
        uint8_t inner[20];
        d.final(inner);
        d.init();
        d.update(opad, 64);
        d.update(inner, d.size());
        d.final(out);
        keyed = false;
    }
};

void get_xor(uint8_t* out, uint32_t len, const uint8_t* a, const uint8_t* b)
{
    for (uint32_t i = 0; i < len; ++i)
        out[i] = uint8_t(a[i] ^ b[i]);
}

uint32_t mac_md(const ssl_conn_ctx* ctx)
{
    return ctx->mac_kind == SSL_MAC_MD5 ? SSL_MAC_MD5 : SSL_MAC_SHA1;
}

} // namespace

int ssl_hmac(int md, const uint8_t* key, uint32_t klen, const uint8_t* data, uint32_t len, uint8_t* out)
{
    hmac_ctx h;
    h.set_key(md, key, klen);
    h.update(data, len);
    h.final(out);
    return 0;
}

int pHash(uint8_t* out, uint32_t olen, const uint8_t* secret, uint32_t slen, const uint8_t* seed, uint32_t seedlen,
          int md)
{
    hmac_ctx h;
    h.set_key(md, secret, slen);
    uint32_t dsz = h.d.size();
    uint8_t a[20], block[20];
    // A(1) = HMAC(seed)
    h.update(seed, seedlen);
    h.final(a);
    uint32_t done = 0;
    while (done < olen) {
        h.update(a, dsz);
        h.update(seed, seedlen);
        h.final(block);
        uint32_t n = olen - done < dsz ? olen - done : dsz;
        gf_memmove(out + done, block, n);
        done += n;
        h.update(a, dsz);
        h.final(a);
    }
    return 0;
}

int PRF(uint8_t* out, uint32_t olen, const uint8_t* secret, uint32_t slen, const char* label, uint32_t llen,
        const uint8_t* seed, uint32_t seedlen)
{
    uint8_t ls[128];
    uint8_t tmp[256];
    if (llen + seedlen > sizeof ls || olen > sizeof tmp)
        return SSL_E_DERIVE;
    gf_memmove(ls, label, llen);
    if (seedlen)
        gf_memmove(ls + llen, seed, seedlen);
    // Halves of ceil(slen / 2): an odd secret shares its middle byte.
    uint32_t half = (slen + 1) / 2;
    pHash(out, olen, secret, half, ls, llen + seedlen, SSL_MAC_MD5);
    pHash(tmp, olen, secret + (slen - half), half, ls, llen + seedlen, SSL_MAC_SHA1);
    get_xor(out, olen, out, tmp);
    gf_memset(tmp, 0, sizeof tmp);
    return 0;
}

uint32_t setPrefix(uint8_t* buf, uint32_t step)
{
    if (step > 8)
        return 0;
    for (uint32_t i = 0; i <= step; ++i)
        buf[i] = uint8_t('A' + step);
    return step + 1;
}

namespace {

// MD5(secret + SHA1(prefix + secret + r1 + r2)) for one step; 0 or -301.
int ssl3_step(uint32_t step, const uint8_t* secret, uint32_t slen, const uint8_t* r1, const uint8_t* r2,
              uint8_t* out16)
{
    uint8_t prefix[9];
    uint32_t pl = setPrefix(prefix, step);
    if (!pl)
        return SSL_E_DERIVE;
    SHA_CTX sha;
    uint8_t inner[20];
    SHA1_Init(&sha);
    SHA1_Update(&sha, prefix, pl);
    SHA1_Update(&sha, secret, slen);
    SHA1_Update(&sha, r1, 32);
    SHA1_Update(&sha, r2, 32);
    SHA1_Final(inner, &sha);
    MD5_CTX md5;
    MD5_Init(&md5);
    MD5_Update(&md5, secret, slen);
    MD5_Update(&md5, inner, 20);
    MD5_Final(out16, &md5);
    return 0;
}

} // namespace

int ssl3_master_secret(const uint8_t* pms, uint32_t pms_len, const uint8_t* cr, const uint8_t* sr, uint8_t* out)
{
    for (uint32_t i = 0; i < 3; ++i)
        if (int rc = ssl3_step(i, pms, pms_len, cr, sr, out + 16 * i))
            return rc;
    return 0;
}

int ssl3_key_block(const uint8_t* master, const uint8_t* sr, const uint8_t* cr, uint8_t* out, uint32_t len)
{
    uint8_t block[16];
    for (uint32_t i = 0, done = 0; done < len; ++i) {
        if (int rc = ssl3_step(i, master, 48, sr, cr, block))
            return rc;
        uint32_t n = len - done < 16 ? len - done : 16;
        gf_memmove(out + done, block, n);
        done += n;
    }
    return 0;
}

int setParameters(ssl_conn_ctx* ctx, uint8_t suite)
{
    struct row {
        uint8_t suite, cipher, key, iv, block, mac;
        uint32_t mac_kind;
    };
    static const row kRows[] = {
        {0x04, SSL_CIPHER_RC4, 16, 0, 0, 16, SSL_MAC_MD5},   {0x05, SSL_CIPHER_RC4, 16, 0, 0, 20, SSL_MAC_SHA1},
        {0x09, SSL_CIPHER_DES, 8, 8, 8, 20, SSL_MAC_SHA1},   {0x0A, SSL_CIPHER_3DES, 24, 8, 8, 20, SSL_MAC_SHA1},
        {0x2F, SSL_CIPHER_AES, 16, 16, 16, 20, SSL_MAC_SHA1}, {0x35, SSL_CIPHER_AES, 32, 16, 16, 20, SSL_MAC_SHA1},
        {0x7C, SSL_CIPHER_3DES, 24, 8, 8, 20, SSL_MAC_SHA1_B}, {0x7D, SSL_CIPHER_AES, 16, 16, 16, 20, SSL_MAC_SHA1_B},
        {0x7E, SSL_CIPHER_AES, 32, 16, 16, 20, SSL_MAC_SHA1_B},
    };
    ctx->kx = 1;
    for (const row& r : kRows) {
        if (r.suite != suite)
            continue;
        ctx->cipher = r.cipher;
        ctx->key_len = r.key;
        ctx->iv_len = r.iv;
        ctx->block_size = r.block;
        ctx->is_block = r.block ? 1 : 0;
        ctx->mac_size = r.mac;
        ctx->mac_kind = r.mac_kind;
        ctx->exportable = 0;
        return 0;
    }
    // Export suites are recognised but not decoded.
    if (suite == 0x03 || suite == 0x62 || suite == 0x64) {
        ctx->exportable = 1;
        ctx->cipher = suite == 0x62 ? SSL_CIPHER_DES : SSL_CIPHER_RC4;
        ctx->key_len = suite == 0x62 ? 8 : 16;
        ctx->iv_len = suite == 0x62 ? 8 : 0;
        ctx->block_size = suite == 0x62 ? 8 : 0;
        ctx->is_block = suite == 0x62 ? 1 : 0;
        ctx->mac_size = suite == 0x03 ? 16 : 20;
        ctx->mac_kind = suite == 0x03 ? SSL_MAC_MD5 : SSL_MAC_SHA1;
    }
    return setError(ctx, SSL_E_CIPHER, "cipher=%d", int(ctx->suite));
}

namespace {

// Splits the key block and builds both directions' decryption schedules.
int ssl_storeKeys(ssl_conn_ctx* ctx, const uint8_t* kb)
{
    const uint8_t* p = kb;
    ssl_dir& c = ctx->dir[0];
    ssl_dir& s = ctx->dir[1];
    gf_memmove(c.mac_secret, p, ctx->mac_size);
    p += ctx->mac_size;
    gf_memmove(s.mac_secret, p, ctx->mac_size);
    p += ctx->mac_size;
    const uint8_t* ck = p;
    p += ctx->key_len;
    const uint8_t* sk = p;
    p += ctx->key_len;
    gf_memmove(c.iv, p, ctx->iv_len);
    p += ctx->iv_len;
    gf_memmove(s.iv, p, ctx->iv_len);
    ctx->mac_block = uint32_t(ctx->mac_size) + ctx->block_size;
    const uint8_t* keys[2] = {ck, sk};
    for (int d = 0; d < 2; ++d) {
        ssl_schedule& sc = ctx->dir[d].sched;
        switch (ctx->cipher) {
        case SSL_CIPHER_RC4:
        case SSL_CIPHER_RC2:
            if (ctx->key_len > 32)
                return setError(ctx, SSL_E_SIZE, "size=%d", int(ctx->key_len));
            if (ctx->cipher == SSL_CIPHER_RC4)
                RC4_set_key(&sc.rc4, ctx->key_len, keys[d]);
            else
                RC2_set_key(&sc.rc2, ctx->key_len, keys[d], ctx->key_len * 8);
            break;
        case SSL_CIPHER_DES:
            DES_set_key_unchecked(reinterpret_cast<const_DES_cblock*>(const_cast<uint8_t*>(keys[d])), &sc.des);
            break;
        case SSL_CIPHER_3DES:
        case SSL_CIPHER_AES: {
            const EVP_CIPHER* alg = ctx->cipher == SSL_CIPHER_3DES ? EVP_des_ede3_cbc()
                                    : ctx->key_len == 16           ? EVP_aes_128_cbc()
                                    : ctx->key_len == 32           ? EVP_aes_256_cbc()
                                                                   : nullptr;
            if (!alg)
                return setError(ctx, SSL_E_SIZE, "size=%d", int(ctx->key_len));
            EVP_CIPHER_CTX*& e = ctx->dir[d].evp;
            if (!e && !(e = EVP_CIPHER_CTX_new()))
                return setError(ctx, SSL_E_NOMEM);
            if (EVP_DecryptInit_ex(e, alg, nullptr, keys[d], ctx->dir[d].iv) != 1 || EVP_CIPHER_CTX_set_padding(e, 0) != 1)
                return setError(ctx, SSL_E_DERIVE, "evp init");
            break;
        }
        default:
            return setError(ctx, SSL_E_CIPHER, "cipher=%d", int(ctx->cipher));
        }
    }
    ctx->keys_ready = 1;
    QVA_TRACE(3, AREA, "SSL    keys ready cipher=%u", unsigned(ctx->cipher));
    return 0;
}

} // namespace

int ssl_deriveKeys(ssl_conn_ctx* ctx)
{
    uint8_t kb[144];
    uint32_t need = 2u * (uint32_t(ctx->mac_size) + ctx->key_len + ctx->iv_len);
    if (need > sizeof kb)
        return setError(ctx, SSL_E_DERIVE);
    int rc;
    if (ctx->tls) {
        uint8_t seed[64];
        gf_memmove(seed, ctx->dir[1].random, 32);
        gf_memmove(seed + 32, ctx->dir[0].random, 32);
        rc = PRF(kb, need, ctx->master, 48, "key expansion", 13, seed, 64);
    } else {
        // Nine 16-byte steps at most.
        rc = (need + 15) / 16 > 9 ? SSL_E_DERIVE
                                  : ssl3_key_block(ctx->master, ctx->dir[1].random, ctx->dir[0].random, kb, need);
    }
    if (rc)
        return setError(ctx, rc);
    rc = ssl_storeKeys(ctx, kb);
    gf_memset(kb, 0, sizeof kb);
    return rc;
}

int ssl_makeMasterSecret(ssl_conn_ctx* ctx)
{
    int rc;
    if (ctx->tls) {
        uint8_t seed[64];
        gf_memmove(seed, ctx->dir[0].random, 32);
        gf_memmove(seed + 32, ctx->dir[1].random, 32);
        rc = PRF(ctx->master, 48, ctx->pms, ctx->pms_len, "master secret", 13, seed, 64);
    } else {
        rc = ssl3_master_secret(ctx->pms, ctx->pms_len, ctx->dir[0].random, ctx->dir[1].random, ctx->master);
    }
    if (rc)
        return setError(ctx, rc);
    return ssl_deriveKeys(ctx);
}

int ssl_setPreMasterSecret(ssl_conn_ctx* ctx, const uint8_t* secret, uint32_t len)
{
    if (len < 2 || secret[0] != ctx->dir[0].ver[0] || secret[1] != ctx->dir[0].ver[1]) {
        QVA_TRACE(2, AREA, "SSL    rollback error %d.%d", len >= 2 ? int(secret[0]) : -1, len >= 2 ? int(secret[1]) : -1);
        return setError(ctx, SSL_E_ROLLBACK, "rollback %d.%d", len >= 2 ? int(secret[0]) : 0,
                        len >= 2 ? int(secret[1]) : 0);
    }
    auto* copy = static_cast<uint8_t*>(gf_alloc(len));
    if (!copy)
        return setError(ctx, SSL_E_NOMEM);
    gf_memmove(copy, secret, len);
    if (ctx->pms) {
        gf_memset(ctx->pms, 0, ctx->pms_len);
        gf_free(ctx->pms);
    }
    ctx->pms = copy;
    ctx->pms_len = len;
    return 0;
}

int ssl_process(ssl_conn_ctx* ctx, const uint8_t* in, uint32_t len, uint8_t* out)
{
    ssl_dir& d = ctx->dir[ctx->from_server];
    switch (ctx->cipher) {
    case SSL_CIPHER_RC4:
        RC4(&d.sched.rc4, len, in, out);
        return 0;
    case SSL_CIPHER_DES:
        if (ctx->is_block)
            DES_ncbc_encrypt(in, out, long(len), &d.sched.des, reinterpret_cast<DES_cblock*>(d.iv), DES_DECRYPT);
        return 0;
    case SSL_CIPHER_3DES:
    case SSL_CIPHER_AES: {
        // Whole blocks with padding off: everything comes out at once, and the context carries the
        // last ciphertext block on as the next record's IV.
        int n = 0;
        if (!ctx->is_block)
            return 0;
        if (!d.evp || len > 0x7FFFFFFF || EVP_DecryptUpdate(d.evp, out, &n, in, int(len)) != 1 || uint32_t(n) != len)
            return setError(ctx, SSL_E_CIPHER, "cipher=%d", int(ctx->cipher));
        return 0;
    }
    default:
        return setError(ctx, SSL_E_CIPHER, "cipher=%d", int(ctx->cipher));
    }
}

int ssl_open_record(ssl_conn_ctx* ctx, uint8_t type, const uint8_t* ver, const uint8_t* in, uint32_t len,
                    uint8_t* out, uint32_t* plain_len)
{
    ssl_dir& d = ctx->dir[ctx->from_server];
    if (ctx->is_block && (len == 0 || len % ctx->block_size))
        return setError(ctx, SSL_E_MALFORMED, "len=%u", unsigned(len));
    if (int rc = ssl_process(ctx, in, len, out))
        return rc;
    uint32_t n = len;
    if (ctx->is_block) {
        uint32_t pad = uint32_t(out[n - 1]) + 1;
        bool bad = pad > n;
        // TLS padding bytes all carry the padding length; SSL 3.0's are arbitrary but shorter
        // than a block.
        if (!bad && ctx->tls) {
            for (uint32_t i = 0; i < pad; ++i)
                bad |= out[n - 1 - i] != out[n - 1];
        } else if (!bad) {
            bad = pad > ctx->block_size;
        }
        if (bad)
            return setError(ctx, SSL_E_MAC, "pad seq=%u", unsigned(d.seq));
        n -= pad;
    }
    if (n < ctx->mac_size)
        return setError(ctx, SSL_E_MAC, "short seq=%u", unsigned(d.seq));
    n -= ctx->mac_size;
    uint8_t hdr[13];
    qv::store_be64(hdr, d.seq);
    hdr[8] = type;
    uint8_t mac[20];
    int md = int(mac_md(ctx));
    if (ctx->tls) {
        hdr[9] = ver[0];
        hdr[10] = ver[1];
        qv::store_be16(hdr + 11, uint16_t(n));
        hmac_ctx h;
        h.set_key(md, d.mac_secret, ctx->mac_size);
        h.update(hdr, 13);
        h.update(out, n);
        h.final(mac);
    } else {
        // hash(secret + pad2 + hash(secret + pad1 + seq + type + length + data))
        qv::store_be16(hdr + 9, uint16_t(n));
        uint8_t pad1[48], pad2[48];
        uint32_t pl = md == SSL_MAC_MD5 ? 48 : 40;
        gf_memset(pad1, 0x36, pl);
        gf_memset(pad2, 0x5C, pl);
        digest g;
        g.md = md;
        g.init();
        g.update(d.mac_secret, ctx->mac_size);
        g.update(pad1, pl);
        g.update(hdr, 11);
        g.update(out, n);
        uint8_t inner[20];
        g.final(inner);
        g.init();
        g.update(d.mac_secret, ctx->mac_size);
        g.update(pad2, pl);
        g.update(inner, ctx->mac_size);
        g.final(mac);
    }
    if (gf_memcmp(mac, out + n, ctx->mac_size) != 0)
        return setError(ctx, SSL_E_MAC, "mac seq=%u", unsigned(d.seq));
    d.seq++;
    *plain_len = n;
    return 0;
}

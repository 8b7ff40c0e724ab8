// The input chain: file -> cipher (machine key, EVP_BytesToKey) -> zlib -> lines.
#include "compiler/qvc/input.h"

#include <cstring>
#include <string>

#include <openssl/bio.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <zlib.h>

#include "compiler/qvc/qvc.h"
#include "keyhold/keyhold.h"


struct qvc_input {
    BIO* file = nullptr;
    BIO* top = nullptr;       // the file, or the cipher stage over it
    bool raw = false;
    z_stream z{};
    bool z_open = false, z_end = false, src_end = false;
    unsigned char zin[16384];
    std::string out;          // inflated bytes not yet handed out
    size_t pos = 0;
};

namespace {

BIO* push_cipher(BIO* below)
{
    unsigned char machine[16] = {};
    BIO* top = below;
    // Without the machine key the chain reads compressed plain XML.
    if (GF_Get_CNxN_Symetric_Key(machine, 128) == 1) {
        const EVP_CIPHER* cipher = nullptr;
        for (const char* name : {"aes-256-cbc", "aes-128-cbc", "des-ede3-cbc"})
            if ((cipher = EVP_get_cipherbyname(name)))
                break;
        const EVP_MD* md = EVP_get_digestbyname("sha256");
        if (!md)
            md = EVP_get_digestbyname("sha1");
        unsigned char key[64], iv[16];
        if (cipher && md && EVP_BytesToKey(cipher, md, nullptr, machine, 16, 59, key, iv) > 0) {
            BIO* c = BIO_new(BIO_f_cipher());
            if (c && BIO_set_cipher(c, cipher, key, iv, 0) == 1) {
                top = BIO_push(c, below);
            } else {
                BIO_free(c);
            }
        }
        OPENSSL_cleanse(key, sizeof key);
        OPENSSL_cleanse(iv, sizeof iv);
    }
    OPENSSL_cleanse(machine, sizeof machine);
    return top;
}

// Inflates more of the stream into in->out; false on a read or format error.
bool fill(qvc_input* in)
{
    while (!in->z_end) {
        if (in->z.avail_in == 0 && !in->src_end) {
            int n = BIO_read(in->top, in->zin, int(sizeof in->zin));
            if (n > 0) {
                in->z.next_in = in->zin;
                in->z.avail_in = unsigned(n);
            } else if (BIO_eof(in->top) || n == 0) {
                in->src_end = true;
                if (in->top != in->file && !BIO_get_cipher_status(in->top))
                    return false;
            } else {
                return false;
            }
        }
        unsigned char buf[16384];
        in->z.next_out = buf;
        in->z.avail_out = sizeof buf;
        int rc = inflate(&in->z, Z_NO_FLUSH);
        size_t got = sizeof buf - in->z.avail_out;
        in->out.append(reinterpret_cast<char*>(buf), got);
        OPENSSL_cleanse(buf, got);
        if (rc == Z_STREAM_END) {
            in->z_end = true;
            // Read the cipher stage to its end so that a damaged final block is noticed too.
            if (in->top != in->file) {
                while (!in->src_end) {
                    int n = BIO_read(in->top, in->zin, int(sizeof in->zin));
                    if (n < 0 && !BIO_eof(in->top))
                        return false;
                    if (n <= 0)
                        in->src_end = true;
                }
                if (!BIO_get_cipher_status(in->top))
                    return false;
            }
        } else if (rc == Z_BUF_ERROR && in->src_end && in->z.avail_in == 0) {
            return false;  // the stream ended before its end mark
        } else if (rc != Z_OK && rc != Z_BUF_ERROR) {
            return false;
        }
        if (got)
            return true;
    }
    return true;
}

}  // namespace

qvc_input* qvc_crypto_setup(FILE* f)
{
    qvc_input* in = new qvc_input;
    in->file = BIO_new_fp(f, BIO_NOCLOSE);
    in->top = in->file;
    if (!qvc_use_bio) {
        in->raw = true;
        return in;
    }
    in->top = push_cipher(in->file);
    if (inflateInit(&in->z) == Z_OK)
        in->z_open = true;
    return in;
}

void qvc_crypto_cleanup(qvc_input* in)
{
    if (!in)
        return;
    if (in->z_open)
        inflateEnd(&in->z);
    OPENSSL_cleanse(in->out.data(), in->out.size());
    BIO_free_all(in->top);
    delete in;
}

int qvc_input_gets(qvc_input* in, char* buf, int size)
{
    if (in->raw) {
        int n = BIO_gets(in->top, buf, size);
        return n < 0 ? (BIO_eof(in->top) ? 0 : -1) : n;
    }
    if (!in->z_open)
        return -1;
    for (;;) {
        size_t avail = in->out.size() - in->pos;
        size_t nl = in->out.find('\n', in->pos);
        size_t take = 0;
        if (nl != std::string::npos)
            take = nl - in->pos + 1;
        else if (avail >= size_t(size - 1) || in->z_end)
            take = avail;
        if (take > size_t(size - 1))
            take = size_t(size - 1);
        if (take > 0 || in->z_end) {
            memcpy(buf, in->out.data() + in->pos, take);
            buf[take] = '\0';
            in->pos += take;
            if (in->pos > 65536) {
                OPENSSL_cleanse(in->out.data(), in->pos);
                in->out.erase(0, in->pos);
                in->pos = 0;
            }
            return int(take);
        }
        if (!fill(in))
            return -1;
    }
}

void qvc_input_fail()
{
    fprintf(stderr, "Error reading input data:\n");
    unsigned long e;
    const char* data = nullptr;
    int flags = 0;
    while ((e = ERR_get_error_all(nullptr, nullptr, nullptr, &data, &flags)) != 0) {
        char text[257];
        ERR_error_string_n(e, text, sizeof text);
        fprintf(stderr, "%s ", text);
        if (data && *data && (flags & ERR_TXT_STRING))
            fprintf(stderr, " [%s]\n", data);
        else
            fprintf(stderr, "\n");
    }
    qvc_exit(1);
}

// The input chain: file -> cipher (machine key, EVP_BytesToKey) -> zlib -> lines.
#include "compiler/qvc/input.h"

#include <cstring>

#include <openssl/bio.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>

#include "common/filterkey.h"
#include "common/zbio.h"
#include "compiler/qvc/qvc.h"
#include "keyhold/keyhold.h"


struct qvc_input {
    BIO* top = nullptr;  // buffer over zlib over the optional cipher over the file; or the file (raw)
};

namespace {

BIO* push_cipher(BIO* below)
{
    unsigned char machine[16] = {};
    BIO* top = below;
    // Without the machine key the chain reads compressed plain XML.
    if (GF_Get_CNxN_Symetric_Key(machine, 128) == 1) {
        const EVP_CIPHER* cipher = nullptr;
        unsigned char key[EVP_MAX_KEY_LENGTH], iv[EVP_MAX_IV_LENGTH];
        if (qv::filter_file_key(machine, &cipher, key, iv)) {
            BIO* c = BIO_new(BIO_f_cipher());
            if (c && BIO_set_cipher(c, cipher, key, iv, 0) == 1)
                top = BIO_push(c, below);
            else
                BIO_free(c);
        }
        OPENSSL_cleanse(key, sizeof key);
        OPENSSL_cleanse(iv, sizeof iv);
    }
    OPENSSL_cleanse(machine, sizeof machine);
    return top;
}

// Pushes a filter BIO, or keeps the chain as it was when the filter cannot be made.
BIO* push(const BIO_METHOD* method, BIO* below)
{
    BIO* b = BIO_new(method);
    return b ? BIO_push(b, below) : below;
}

}  // namespace

qvc_input* qvc_crypto_setup(FILE* f)
{
    qvc_input* in = new qvc_input;
    in->top = BIO_new_fp(f, BIO_NOCLOSE);
    if (!qvc_use_bio)
        return in;
    in->top = push_cipher(in->top);
    in->top = push(qv::zbio_method(), in->top);
    in->top = push(BIO_f_buffer(), in->top);
    return in;
}

void qvc_crypto_cleanup(qvc_input* in)
{
    if (!in)
        return;
    BIO_free_all(in->top);
    delete in;
}

int qvc_input_read(qvc_input* in, char* buf, int size)
{
    int n;
    do
        n = BIO_read(in->top, buf, size);
    while (n <= 0 && BIO_should_retry(in->top));
    if (n > 0)
        return n;
    if (n < 0 && !BIO_eof(in->top))
        return -1;
    // At the end a cipher stage must have seen valid padding; a damaged last block is a read error.
    BIO* cipher = BIO_find_type(in->top, BIO_TYPE_CIPHER);
    if (cipher) {
        char drain[4096];
        while (BIO_read(cipher, drain, sizeof drain) > 0) {
        }
        if (!BIO_get_cipher_status(cipher))
            return -1;
    }
    return 0;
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

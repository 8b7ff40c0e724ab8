// ssl_answerer: plays the agent's SSL key service for tests. It reads key requests from the SSL
// device node, decrypts each pre-master secret with the PEM key that the request's key id names,
// answers by ioctl 13 and prints what it did (request fields, encrypted and decrypted secret in hex).
//
// Usage: ssl_answerer [-d MS] [-m MODE] [-n COUNT] ID=KEY.pem...
//   -d delays every answer by MS milliseconds
//   -m silent (never answer), empty (answer with no secret), version (flip the secret's version)
//   -n stops after COUNT requests; SIGTERM or SIGINT stop it.
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "common/qva_ioctl.h"
#include "common/qva_ssl.h"
#include "qvadev/qvadev.h"

namespace {

volatile sig_atomic_t g_stop = 0;
// A stop between the flag test and a blocking read would be lost: leave at once (output is
// line-buffered, so every line printed is out).
void on_signal(int) { _exit(0); }

std::string hex(const uint8_t* p, size_t n)
{
    static const char* d = "0123456789abcdef";
    std::string s;
    for (size_t i = 0; i < n; ++i) {
        s += d[p[i] >> 4];
        s += d[p[i] & 15];
    }
    return s;
}

bool decrypt(EVP_PKEY* key, const uint8_t* in, size_t len, std::vector<uint8_t>* out)
{
    EVP_PKEY_CTX* c = EVP_PKEY_CTX_new(key, nullptr);
    size_t n = 0;
    bool ok = c && EVP_PKEY_decrypt_init(c) == 1 && EVP_PKEY_CTX_set_rsa_padding(c, RSA_PKCS1_PADDING) == 1 &&
              EVP_PKEY_decrypt(c, nullptr, &n, in, len) == 1;
    if (ok) {
        out->resize(n);
        ok = EVP_PKEY_decrypt(c, out->data(), &n, in, len) == 1;
        out->resize(ok ? n : 0);
    }
    EVP_PKEY_CTX_free(c);
    return ok;
}

} // namespace

int main(int argc, char** argv)
{
    int delay_ms = 0, count = -1;
    std::string mode;
    int opt;
    while ((opt = getopt(argc, argv, "d:m:n:")) != -1) {
        switch (opt) {
        case 'd': delay_ms = std::atoi(optarg); break;
        case 'm': mode = optarg; break;
        case 'n': count = std::atoi(optarg); break;
        default:
            std::fprintf(stderr, "usage: ssl_answerer [-d MS] [-m silent|empty|version] [-n COUNT] ID=KEY.pem...\n");
            return 2;
        }
    }
    std::map<uint32_t, EVP_PKEY*> keys;
    for (int i = optind; i < argc; ++i) {
        const char* eq = std::strchr(argv[i], '=');
        FILE* f = eq ? std::fopen(eq + 1, "r") : nullptr;
        EVP_PKEY* k = f ? PEM_read_PrivateKey(f, nullptr, nullptr, nullptr) : nullptr;
        if (f)
            std::fclose(f);
        if (!k) {
            std::fprintf(stderr, "ssl_answerer: cannot read key %s\n", argv[i]);
            return 2;
        }
        keys[uint32_t(std::strtoul(argv[i], nullptr, 10))] = k;
    }
    struct sigaction sa {};
    sa.sa_handler = on_signal;
    sigaction(SIGTERM, &sa, nullptr);
    sigaction(SIGINT, &sa, nullptr);
    int ssl = qvadev_open("/dev/qva_ssl", O_RDONLY);
    int ctl = qvadev_open("/dev/qva", O_RDWR);
    if (ssl < 0 || ctl < 0) {
        std::fprintf(stderr, "ssl_answerer: open: %s\n", std::strerror(errno));
        return 1;
    }
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    std::printf("ready\n");
    std::vector<uint8_t> buf(65536);
    while (!g_stop && count != 0) {
        ssize_t n = qvadev_read(ssl, buf.data(), buf.size());
        if (n < 0) {
            if (errno == EINTR)
                continue;
            std::fprintf(stderr, "ssl_answerer: read: %s\n", std::strerror(errno));
            break;
        }
        for (size_t at = 0; at + QVA_SSL_REQUEST_HEADER <= size_t(n) && count != 0;) {
            const auto* h = reinterpret_cast<const ssl_request_st*>(buf.data() + at);
            uint32_t len = h->data_len.get();
            const uint8_t* data = buf.data() + at + QVA_SSL_REQUEST_HEADER;
            at += QVA_SSL_REQUEST_HEADER + len;
            if (count > 0)
                count--;
            // TLS puts the encrypted secret's length before it, SSL 3.0 does not.
            bool tls = h->ver_major == 3 && h->ver_minor >= 1;
            const uint8_t* enc = tls && len >= 2 ? data + 2 : data;
            size_t enc_len = tls && len >= 2 ? len - 2 : len;
            std::vector<uint8_t> secret;
            auto k = keys.find(h->key_id.get());
            bool ok = k != keys.end() && decrypt(k->second, enc, enc_len, &secret);
            std::printf("request key=%u domain=%u kx=%u ver=%u.%u len=%u enc=%s secret=%s\n", h->key_id.get(),
                        h->domain.get(), h->kx.get(), h->ver_major, h->ver_minor, len, hex(enc, enc_len).c_str(),
                        hex(secret.data(), secret.size()).c_str());
            if (mode == "silent")
                continue;
            if (delay_ms > 0)
                usleep(useconds_t(delay_ms) * 1000);
            if (mode == "empty" || !ok)
                secret.clear();
            if (mode == "version" && secret.size() > 1)
                secret[1] ^= 1;
            std::vector<uint8_t> a(QVA_SSL_RESPONSE_HEADER + std::max<size_t>(secret.size(), 8));
            auto* r = reinterpret_cast<ssl_response_st*>(a.data());
            r->secret_len = uint32_t(secret.size());
            r->domain = QVA_SSL_DOMAIN;
            std::memcpy(r->conn_key, h->conn_key, sizeof r->conn_key);
            if (!secret.empty())
                std::memcpy(a.data() + QVA_SSL_RESPONSE_HEADER, secret.data(), secret.size());
            qva_ioctl_block_s b{reinterpret_cast<uint64_t>(a.data()), 0, uint32_t(a.size()), 0};
            int rc = qvadev_ioctl(ctl, QVA_IOCTL_SSL_RESPONSE, &b);
            std::printf("answer len=%zu rc=%d\n", secret.size(), rc);
        }
    }
    qvadev_close(ssl);
    qvadev_close(ctl);
    for (auto& k : keys)
        EVP_PKEY_free(k.second);
    return 0;
}

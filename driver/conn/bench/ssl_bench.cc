// ssl_bench: decoding recorded TLS 1.0 sessions (seeds of ssl_fuzz: the pre-master secret, then both
// directions' pieces), AES128-SHA and RC4-MD5, through ssl_Recv, against libcrypto decrypting and
// MACing the same application-data records directly (EVP AES-128-CBC with HMAC-SHA1, or RC4 with
// HMAC-MD5, over each record body). Thread CPU time, best of five; prints the ratio baseline /
// decoder per session (goal >= 0.7).
#define OPENSSL_SUPPRESS_DEPRECATED 1 // RC4 has only its low-level routines without the legacy provider
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rc4.h>

#include <cstdio>
#include <ctime>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "common/byteorder.h"
#include "common/qva_ioctl.h"
#include "driver/conn/ssl.h"
#include "driver/conn/tests/hand_config.h"
#include "common/bench_goal.h"

namespace {

double cpu_now()
{
    timespec ts;
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return double(ts.tv_sec) + double(ts.tv_nsec) / 1e9;
}

struct piece {
    int from_server;
    std::vector<uint8_t> bytes;
};

uint64_t decode(const uint8_t* pms, const std::vector<piece>& pieces)
{
    uint64_t plain = 0;
    ssl_conn_ctx* ctx = ssl_init_connection(7, nullptr, &core_dom_sdh_object);
    static uint8_t buf[16384];
    for (const piece& p : pieces) {
        ssl_block* blocks = nullptr;
        ssl_Recv(ctx, p.from_server, p.bytes.data(), uint32_t(p.bytes.size()), &blocks);
        for (ssl_block* b = blocks; b; b = b->next)
            plain += b->len;
        ssl_free_block_list(blocks);
        if (ctx->req_state) {
            uint32_t produced = 0;
            gf_ssl_get(buf, sizeof buf, &produced, QVA_COPY_KERNEL);
            ssl_answer_context(ctx, pms, 48, false);
        }
    }
    ssl_exit_connection(ctx);
    return plain;
}

// Decrypting and MACing every application-data body, as a record layer that knows its keys would.
void baseline(bool rc4, const std::vector<std::string>& bodies, std::vector<uint8_t>& out)
{
    uint8_t key[16] = {1}, iv[16] = {2}, mac_key[20] = {3}, mac[20];
    unsigned ml = 0;
    if (rc4) {
        RC4_KEY k;
        RC4_set_key(&k, 16, key);
        for (const std::string& b : bodies) {
            RC4(&k, b.size(), reinterpret_cast<const uint8_t*>(b.data()), out.data());
            HMAC(EVP_md5(), mac_key, 16, out.data(), b.size() > 16 ? b.size() - 16 : 0, mac, &ml);
        }
        return;
    }
    EVP_CIPHER_CTX* c = EVP_CIPHER_CTX_new();
    EVP_DecryptInit_ex(c, EVP_aes_128_cbc(), nullptr, key, iv);
    EVP_CIPHER_CTX_set_padding(c, 0);
    for (const std::string& b : bodies) {
        int ol = 0;
        EVP_DecryptUpdate(c, out.data(), &ol, reinterpret_cast<const uint8_t*>(b.data()), int(b.size()));
        HMAC(EVP_sha1(), mac_key, 20, out.data(), b.size() > 21 ? b.size() - 21 : 0, mac, &ml);
    }
    EVP_CIPHER_CTX_free(c);
}

int run(qv::BenchGoals& goals, const char* name, const std::string& path, bool rc4)
{
    std::ifstream f(path, std::ios::binary);
    std::vector<uint8_t> in((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    if (in.size() < 50) {
        std::fprintf(stderr, "ssl_bench: no session in %s\n", path.c_str());
        return 1;
    }
    std::vector<piece> pieces;
    std::string stream[2];
    for (size_t at = 48; at + 2 <= in.size();) {
        uint32_t w = qv::load_be16(in.data() + at);
        uint32_t n = w & 0x7FFF;
        at += 2;
        if (n > in.size() - at)
            n = uint32_t(in.size() - at);
        pieces.push_back({int(w >> 15), std::vector<uint8_t>(in.begin() + long(at), in.begin() + long(at + n))});
        stream[w >> 15].append(reinterpret_cast<const char*>(in.data() + at), n);
        at += n;
    }
    // The application-data record bodies of both directions.
    std::vector<std::string> bodies;
    for (const std::string& s : stream)
        for (size_t at = 0; at + 5 <= s.size();) {
            uint32_t n = qv::load_be16(s.data() + at + 3);
            if (uint8_t(s[at]) == 23 && at + 5 + n <= s.size())
                bodies.push_back(s.substr(at + 5, n));
            at += 5 + n;
        }
    const int rounds = 200;
    double best_dec = 1e9, best_base = 1e9;
    uint64_t plain = 0;
    std::vector<uint8_t> out(20000);
    for (int trial = 0; trial < 5; ++trial) {
        double t0 = cpu_now();
        for (int r = 0; r < rounds; ++r)
            plain = decode(in.data(), pieces);
        best_dec = std::min(best_dec, cpu_now() - t0);
        t0 = cpu_now();
        for (int r = 0; r < rounds; ++r)
            baseline(rc4, bodies, out);
        best_base = std::min(best_base, cpu_now() - t0);
    }
    std::printf("ssl_bench: %s: %zu records, %llu plaintext bytes per session, %d sessions\n", name, bodies.size(),
                static_cast<unsigned long long>(plain), rounds);
    std::printf("ssl_bench: %s: decoder %.3f s, libcrypto %.3f s, ratio %.2f\n", name, best_dec,
                best_base, best_base / best_dec);
    goals.Check((std::string(name) + " decoder vs libcrypto").c_str(), best_base / best_dec, ">=", 0.7);
    return plain ? 0 : 1;
}

} // namespace

int main(int argc, char** argv)
{
    if (!hand_config::setup(1000)) {
        std::fprintf(stderr, "ssl_bench: no configuration\n");
        return 1;
    }
    hand_config::g_cfg.hdr.settings[QVA_VAR_SSL_SESSION_SIZE] = 4;
    std::string dir = argc > 1 ? argv[1] : QV_SSL_SEEDS;
    qv::BenchGoals goals;
    int rc = run(goals, "AES128-SHA", dir + "/aes128-sha", false);
    rc |= run(goals, "RC4-MD5", dir + "/rc4-md5", true);
    return rc | goals.ExitCode();
}

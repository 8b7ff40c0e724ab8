// The SSL decoder against OpenSSL: key derivation against libcrypto's own TLS1-PRF and HMAC, and real
// TLS 1.0 sessions between an in-process OpenSSL client and server whose records go through the stack
// hooks as TCP segments cut at random. The test plays the key service (it decrypts the pre-master
// secret with the server's key) and compares what the engine got with what each side sent.
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/kdf.h>
#include <openssl/provider.h>
#include <openssl/core_names.h>
#include <openssl/rsa.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>

#include "driver/conn/glue.h"
#include "driver/conn/ssl.h"
#include "driver/conn/tests/conn_fixture.h"
#include "driver/qvx/qvx.h"

using namespace conn_test;

namespace {

// ---------------------------------------------------------------------------------------------------
// Derivation tables

bytes tls1_prf_oracle(const bytes& secret, const std::string& label, const bytes& seed, size_t n)
{
    EVP_KDF* kdf = EVP_KDF_fetch(nullptr, "TLS1-PRF", nullptr);
    EVP_KDF_CTX* k = EVP_KDF_CTX_new(kdf);
    bytes ls(label.begin(), label.end());
    ls.insert(ls.end(), seed.begin(), seed.end());
    char md[] = "MD5-SHA1";
    OSSL_PARAM params[] = {
        OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, md, 0),
        OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_SECRET, const_cast<uint8_t*>(secret.data()), secret.size()),
        OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_SEED, ls.data(), ls.size()),
        OSSL_PARAM_construct_end(),
    };
    bytes out(n);
    EXPECT_EQ(EVP_KDF_derive(k, out.data(), n, params), 1);
    EVP_KDF_CTX_free(k);
    EVP_KDF_free(kdf);
    return out;
}

bytes pattern(size_t n, uint8_t start)
{
    bytes b(n);
    for (size_t i = 0; i < n; ++i)
        b[i] = uint8_t(start + i * 7);
    return b;
}

TEST(SslDerive, PrfAgainstLibcrypto)
{
    struct row {
        size_t secret, seed, out;
        const char* label;
    } rows[] = {
        {48, 64, 48, "master secret"},  {48, 64, 136, "key expansion"}, {47, 64, 104, "key expansion"},
        {1, 13, 20, "x"},               {3, 0, 7, "client finished"},  {100, 20, 200, "odd secret"},
        {101, 33, 255, "odd secret"},   {64, 64, 16, "key expansion"},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(std::to_string(r.secret) + "/" + std::to_string(r.out));
        bytes secret = pattern(r.secret, 3), seed = pattern(r.seed, 101), out(r.out);
        ASSERT_EQ(PRF(out.data(), uint32_t(r.out), secret.data(), uint32_t(r.secret), r.label,
                      uint32_t(strlen(r.label)), seed.data(), uint32_t(r.seed)),
                  0);
        EXPECT_EQ(out, tls1_prf_oracle(secret, r.label, seed, r.out));
    }
}

TEST(SslDerive, HmacAgainstLibcrypto)
{
    for (int md : {int(SSL_MAC_MD5), int(SSL_MAC_SHA1)})
        for (size_t klen : {0, 16, 20, 63, 64, 65, 200})
            for (size_t dlen : {0, 1, 55, 64, 1000}) {
                bytes key = pattern(klen, 9), data = pattern(dlen, 77);
                uint8_t ours[20], theirs[EVP_MAX_MD_SIZE];
                unsigned tl = 0;
                ASSERT_EQ(ssl_hmac(md, key.data(), uint32_t(klen), data.data(), uint32_t(dlen), ours), 0);
                HMAC(md == SSL_MAC_MD5 ? EVP_md5() : EVP_sha1(), key.data(), int(klen), data.data(), dlen, theirs,
                     &tl);
                EXPECT_EQ(bytes(ours, ours + tl), bytes(theirs, theirs + tl)) << md << " " << klen << " " << dlen;
            }
}

// SSL 3.0 steps by libcrypto's EVP digests: MD5(secret + SHA1(prefix + secret + r1 + r2)).
bytes ssl3_oracle(const bytes& secret, const bytes& r1, const bytes& r2, size_t n)
{
    bytes out;
    for (int step = 0; out.size() < n; ++step) {
        std::string prefix(size_t(step + 1), char('A' + step));
        uint8_t inner[20], block[16];
        unsigned l = 0;
        EVP_MD_CTX* c = EVP_MD_CTX_new();
        EVP_DigestInit_ex(c, EVP_sha1(), nullptr);
        EVP_DigestUpdate(c, prefix.data(), prefix.size());
        EVP_DigestUpdate(c, secret.data(), secret.size());
        EVP_DigestUpdate(c, r1.data(), r1.size());
        EVP_DigestUpdate(c, r2.data(), r2.size());
        EVP_DigestFinal_ex(c, inner, &l);
        EVP_DigestInit_ex(c, EVP_md5(), nullptr);
        EVP_DigestUpdate(c, secret.data(), secret.size());
        EVP_DigestUpdate(c, inner, 20);
        EVP_DigestFinal_ex(c, block, &l);
        EVP_MD_CTX_free(c);
        out.insert(out.end(), block, block + 16);
    }
    out.resize(n);
    return out;
}

TEST(SslDerive, Ssl3StepsUpToTheNinth)
{
    bytes pms = pattern(48, 1), cr = pattern(32, 50), sr = pattern(32, 90), master(48);
    pms[0] = 3;
    pms[1] = 0;
    ASSERT_EQ(ssl3_master_secret(pms.data(), 48, cr.data(), sr.data(), master.data()), 0);
    EXPECT_EQ(master, ssl3_oracle(pms, cr, sr, 48));
    // AES256-SHA needs 136 bytes: nine steps, the most there are; a tenth fails.
    bytes kb(144);
    ASSERT_EQ(ssl3_key_block(master.data(), sr.data(), cr.data(), kb.data(), 136), 0);
    EXPECT_EQ(bytes(kb.begin(), kb.begin() + 136), ssl3_oracle(master, sr, cr, 136));
    EXPECT_EQ(ssl3_key_block(master.data(), sr.data(), cr.data(), kb.data(), 144), 0);
    EXPECT_EQ(ssl3_key_block(master.data(), sr.data(), cr.data(), kb.data(), 145), SSL_E_DERIVE);
    uint8_t pre[16];
    EXPECT_EQ(setPrefix(pre, 8), 9u);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(pre), 9), "IIIIIIIII");
    EXPECT_EQ(setPrefix(pre, 9), 0u);
}

// ---------------------------------------------------------------------------------------------------
// Sessions through the hooks

const char* kXml = R"(<?xml version="1.0"?>
<fset>
 <SystemSetting name="agentPort" value="4118"/>
 <SystemSetting name="firewallEnabled" value="true"/>
 <SystemSetting name="TIMEOUTCOLDSTART" value="0"/>
 <SystemSetting name="SSLSessionSize" value="3"/>
 <SystemSetting name="SSLSessionTime" value="60000"/>
 <InterfaceConfig interface="0" EnableTCPStatefulInspection="true" EnableTCPStatefulLogging="true"/>
 <conType ctype="1" port="443" tcp="1" inbound="1"/>
 <sslConfig id="7" specificIP="198.18.0.1" port="443"/>
</fset>
)";

struct seen {
    std::string client, server;
};
seen& plain()
{
    static seen s;
    return s;
}

int recording_engine(qvx_ctx* ctx, const uint8_t* data, uint32_t len)
{
    (ctx->fwd ? plain().client : plain().server).append(reinterpret_cast<const char*>(data), len);
    ctx->out_total += len;
    return 0;
}

struct server_key {
    EVP_PKEY* key = nullptr;
    X509* cert = nullptr;
    server_key()
    {
        key = EVP_RSA_gen(2048);
        cert = X509_new();
        X509_set_version(cert, 2);
        ASN1_INTEGER_set(X509_get_serialNumber(cert), 1);
        X509_gmtime_adj(X509_getm_notBefore(cert), 0);
        X509_gmtime_adj(X509_getm_notAfter(cert), 3600);
        X509_set_pubkey(cert, key);
        X509_NAME* n = X509_get_subject_name(cert);
        X509_NAME_add_entry_by_txt(n, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("ssl.test"), -1,
                                   -1, 0);
        X509_set_issuer_name(cert, n);
        X509_sign(cert, key, EVP_sha256());
    }
    ~server_key()
    {
        X509_free(cert);
        EVP_PKEY_free(key);
    }
};
server_key& skey()
{
    static server_key k;
    return k;
}

// What a session is set up with.
struct options {
    const char* ciphers = "AES128-SHA";
    int max_version = TLS1_VERSION;
    bool ems = false;             // leave extended master secret on
    int answer = 0;               // 0 decrypt, 1 empty, 2 wrong version, 3 never
    SSL_SESSION* resume = nullptr;
    bool ask_cert = false;        // the server asks for a client certificate (none is sent)
};

// One TCP connection carrying one TLS session between memory-BIO endpoints.
struct Session {
    SSL_CTX* sctx;
    SSL_CTX* cctx;
    SSL* s = nullptr;
    SSL* c = nullptr;
    BIO *c_in, *c_out, *s_in, *s_out;
    uint16_t cport;
    uint32_t cseq = 7000, sseq = 90000; // next sequence numbers
    uint32_t cacked = 0, sacked = 0;    // what the module passed of the other side
    std::mt19937 rnd;
    std::vector<std::pair<uint32_t, std::string>> c_dropped, s_dropped;
    std::string c_sent, s_sent;
    int requests = 0;
    options opt;
    // The pieces as the module saw them and the secret, for the fuzz target's seeds.
    bytes trace, secret_seen;

    Session(SSL_CTX* sc, SSL_CTX* cc, uint16_t port, uint32_t seed, const options& o)
        : sctx(sc), cctx(cc), cport(port), rnd(seed), opt(o)
    {
        s = SSL_new(sctx);
        c = SSL_new(cctx);
        c_in = BIO_new(BIO_s_mem());
        c_out = BIO_new(BIO_s_mem());
        s_in = BIO_new(BIO_s_mem());
        s_out = BIO_new(BIO_s_mem());
        SSL_set_bio(c, c_in, c_out);
        SSL_set_bio(s, s_in, s_out);
        SSL_set_connect_state(c);
        SSL_set_accept_state(s);
        if (o.resume)
            SSL_set_session(c, o.resume);
    }
    ~Session()
    {
        if (const char* dir = std::getenv("SSL_FUZZ_SEEDS"); dir && secret_seen.size() == 48) {
            std::string path = std::string(dir) + "/session-" + std::to_string(cport);
            if (FILE* f = std::fopen(path.c_str(), "wb")) {
                std::fwrite(secret_seen.data(), 1, 48, f);
                std::fwrite(trace.data(), 1, trace.size(), f);
                std::fclose(f);
            }
        }
        SSL_free(c);
        SSL_free(s);
    }

    void open()
    {
        cacked = cseq + 1;
        sacked = sseq + 1;
        ASSERT_EQ(hook(false, tcp_data_frame(false, SYN, cseq, 0, "", 443, cport)), 0);
        ASSERT_EQ(hook(true, tcp_data_frame(true, SYN | ACK, sseq, cseq + 1, "", 443, cport)), 0);
        cseq++;
        sseq++;
        ASSERT_EQ(hook(false, tcp_data_frame(false, ACK, cseq, sseq, "", 443, cport)), 0);
    }
    // One segment of one side through the module; false when it was dropped.
    bool segment(bool from_client, uint32_t seq, const std::string& p)
    {
        bytes f = from_client ? tcp_data_frame(false, ACK | PSH, seq, sacked, p, 443, cport)
                              : tcp_data_frame(true, ACK | PSH, seq, cacked, p, 443, cport);
        bool ok = hook(!from_client, f) == 0;
        if (ok)
            (from_client ? cacked : sacked) = std::max<uint32_t>(from_client ? cacked : sacked, seq + uint32_t(p.size()));
        return ok;
    }
    // Moves what one side wrote to the other, through the module in random pieces.
    void move(bool from_client)
    {
        BIO* out = from_client ? c_out : s_out;
        BIO* in = from_client ? s_in : c_in;
        char buf[65536];
        std::string data;
        int n;
        while ((n = BIO_read(out, buf, sizeof buf)) > 0)
            data.append(buf, size_t(n));
        if (data.empty())
            return;
        BIO_write(in, data.data(), int(data.size()));
        uint32_t& seq = from_client ? cseq : sseq;
        auto& dropped = from_client ? c_dropped : s_dropped;
        for (size_t at = 0; at < data.size();) {
            size_t len = std::min<size_t>(data.size() - at, 1 + rnd() % 900);
            std::string piece = data.substr(at, len);
            uint16_t word = uint16_t(len | (from_client ? 0 : 0x8000));
            trace.push_back(uint8_t(word >> 8));
            trace.push_back(uint8_t(word));
            trace.insert(trace.end(), piece.begin(), piece.end());
            if (!segment(from_client, seq, piece))
                dropped.push_back({seq, piece});
            seq += uint32_t(len);
            at += len;
        }
    }
    // The sender's retransmissions of what the module dropped.
    void retransmit()
    {
        for (bool side : {true, false}) {
            auto& dropped = side ? c_dropped : s_dropped;
            std::vector<std::pair<uint32_t, std::string>> again;
            for (auto& d : dropped)
                if (!segment(side, d.first, d.second))
                    again.push_back(d);
            dropped = again;
        }
    }
    // Plays the key service for every waiting request.
    void answer()
    {
        bytes buf(16384);
        uint32_t produced = 0;
        if (gf_ssl_get(buf.data(), uint32_t(buf.size()), &produced, QVA_COPY_KERNEL) != 0)
            return;
        for (uint32_t at = 0; at < produced;) {
            const auto* h = reinterpret_cast<const ssl_request_st*>(buf.data() + at);
            uint32_t n = h->data_len.get();
            const uint8_t* d = buf.data() + at + QVA_SSL_REQUEST_HEADER;
            EXPECT_EQ(h->key_id.get(), 7u);
            EXPECT_EQ(h->domain.get(), 1u);
            EXPECT_EQ(h->kx.get(), 1u);
            // TLS puts a length before the encrypted secret, SSL 3.0 does not.
            bool tls = h->ver_major == 3 && h->ver_minor >= 1;
            const uint8_t* enc = tls ? d + 2 : d;
            size_t enc_len = tls ? n - 2 : n;
            bytes secret(512);
            size_t sl = secret.size();
            EVP_PKEY_CTX* pc = EVP_PKEY_CTX_new(skey().key, nullptr);
            EVP_PKEY_decrypt_init(pc);
            EVP_PKEY_CTX_set_rsa_padding(pc, RSA_PKCS1_PADDING);
            EXPECT_EQ(EVP_PKEY_decrypt(pc, secret.data(), &sl, enc, enc_len), 1);
            EVP_PKEY_CTX_free(pc);
            secret.resize(sl);
            secret_seen = secret;
            requests++;
            bytes a(QVA_SSL_RESPONSE_HEADER + std::max<size_t>(secret.size(), 8));
            auto* r = reinterpret_cast<ssl_response_st*>(a.data());
            r->domain = 1;
            std::memcpy(r->conn_key, h->conn_key, sizeof r->conn_key);
            if (opt.answer == 1) {
                r->secret_len = 0;
            } else {
                if (opt.answer == 2)
                    secret[1] ^= 1;
                r->secret_len = uint32_t(secret.size());
                std::memcpy(a.data() + QVA_SSL_RESPONSE_HEADER, secret.data(), secret.size());
            }
            if (opt.answer != 3) {
                EXPECT_EQ(gf_ssl_response(&core_dom_sdh_object, a.data(), uint32_t(a.size()), QVA_COPY_KERNEL), 0);
            }
            at += QVA_SSL_REQUEST_HEADER + n;
        }
    }
    void pump()
    {
        move(true);
        answer();
        retransmit();
        move(false);
        answer();
        retransmit();
    }
    bool handshake()
    {
        for (int i = 0; i < 20; ++i) {
            int rc = SSL_do_handshake(c);
            SSL_do_handshake(s);
            pump();
            if (rc == 1 && SSL_is_init_finished(s))
                return true;
            SSL_do_handshake(s);
            pump();
        }
        return SSL_is_init_finished(c) && SSL_is_init_finished(s);
    }
    void talk(int rounds)
    {
        for (int i = 0; i < rounds; ++i) {
            std::string m = "client " + std::to_string(i) + ":" + std::string(rnd() % 5000, char('a' + i % 26));
            ASSERT_EQ(SSL_write(c, m.data(), int(m.size())), int(m.size()));
            c_sent += m;
            pump();
            char buf[20000];
            int n = SSL_read(s, buf, sizeof buf);
            ASSERT_GT(n, 0);
            std::string r = "server " + std::to_string(i) + ":" + std::string(rnd() % 9000, char('A' + i % 26));
            ASSERT_EQ(SSL_write(s, r.data(), int(r.size())), int(r.size()));
            s_sent += r;
            pump();
            while (SSL_read(c, buf, sizeof buf) > 0) {
            }
        }
    }
};

struct SslSession : ConnFixture {
    std::string xml() const override { return kXml; }
    SSL_CTX* sctx = nullptr;
    SSL_CTX* cctx = nullptr;

    void SetUp() override
    {
        ConnFixture::SetUp();
        if (IsSkipped())
            return;
        plain() = {};
        glue_engine_g = recording_engine;
        ssl_request_reset();
        end_coldstart();
    }
    void TearDown() override
    {
        glue_engine_g = qvx_process;
        SSL_CTX_free(sctx);
        SSL_CTX_free(cctx);
        ConnFixture::TearDown();
    }
    void contexts(const options& o)
    {
        SSL_CTX_free(sctx);
        SSL_CTX_free(cctx);
        sctx = SSL_CTX_new(TLS_server_method());
        cctx = SSL_CTX_new(TLS_client_method());
        for (SSL_CTX* x : {sctx, cctx}) {
            SSL_CTX_set_security_level(x, 0);
            SSL_CTX_set_min_proto_version(x, TLS1_VERSION);
            SSL_CTX_set_max_proto_version(x, o.max_version);
            SSL_CTX_set_cipher_list(x, (std::string(o.ciphers) + ":@SECLEVEL=0").c_str());
            uint64_t op = SSL_OP_NO_TICKET | SSL_OP_NO_ENCRYPT_THEN_MAC;
            if (!o.ems)
                op |= SSL_OP_NO_EXTENDED_MASTER_SECRET;
            SSL_CTX_set_options(x, op);
        }
        SSL_CTX_use_certificate(sctx, skey().cert);
        SSL_CTX_use_PrivateKey(sctx, skey().key);
        SSL_CTX_set_session_id_context(sctx, reinterpret_cast<const unsigned char*>("t"), 1);
        if (o.ask_cert)
            SSL_CTX_set_verify(sctx, SSL_VERIFY_PEER, [](int, X509_STORE_CTX*) { return 1; });
    }
    std::vector<int> ssl_errors()
    {
        std::vector<int> v;
        for (int s : statuses())
            if (s <= -300 && s >= -315)
                v.push_back(s);
        return v;
    }
};

TEST_F(SslSession, PlaintextOfBothDirectionsReachesTheEngine)
{
    uint16_t port = 41000;
    for (const char* suite : {"AES128-SHA", "AES256-SHA", "AES128-SHA+certreq"}) {
        SCOPED_TRACE(suite);
        options o;
        o.ciphers = std::strchr(suite, '+') ? "AES128-SHA" : suite;
        o.ask_cert = std::strchr(suite, '+') != nullptr;
        contexts(o);
        plain() = {};
        int64_t req0 = stat(SSL_STAT_REQUESTS);
        Session ses(sctx, cctx, port++, 11, o);
        ses.open();
        ASSERT_TRUE(ses.handshake());
        ses.talk(12);
        EXPECT_EQ(ses.requests, 1);
        EXPECT_EQ(stat(SSL_STAT_REQUESTS) - req0, 1);
        EXPECT_EQ(plain().client, ses.c_sent);
        EXPECT_EQ(plain().server, ses.s_sent);
        EXPECT_EQ(ssl_errors(), std::vector<int>{});
    }
}

TEST_F(SslSession, ResumedSessionNeedsNoRequest)
{
    options o;
    contexts(o);
    Session first(sctx, cctx, 42000, 5, o);
    first.open();
    ASSERT_TRUE(first.handshake());
    first.talk(2);
    ASSERT_EQ(first.requests, 1);
    SSL_SESSION* sess = SSL_get1_session(first.c);
    ASSERT_NE(sess, nullptr);
    plain() = {};
    options r = o;
    r.resume = sess;
    Session second(sctx, cctx, 42001, 6, r);
    second.open();
    ASSERT_TRUE(second.handshake());
    EXPECT_EQ(SSL_session_reused(second.c), 1);
    second.talk(5);
    EXPECT_EQ(second.requests, 0);
    EXPECT_EQ(plain().client, second.c_sent);
    EXPECT_EQ(plain().server, second.s_sent);
    EXPECT_EQ(ssl_errors(), std::vector<int>{});
    SSL_SESSION_free(sess);
}

TEST_F(SslSession, UndecodableSessionsEndDecodingAndStillComplete)
{
    struct row {
        const char* name;
        options o;
        int error;
    } rows[] = {
        {"ems", {"AES128-SHA", TLS1_VERSION, true, 0, nullptr}, SSL_E_CIPHER},
        {"tls1.2", {"AES128-SHA", TLS1_2_VERSION, false, 0, nullptr}, SSL_E_V2},
        {"ecdhe", {"ECDHE-RSA-AES128-SHA", TLS1_VERSION, false, 0, nullptr}, SSL_E_CIPHER},
        {"empty answer", {"AES128-SHA", TLS1_VERSION, false, 1, nullptr}, SSL_E_EMPTY_KEY},
        {"wrong version", {"AES128-SHA", TLS1_VERSION, false, 2, nullptr}, SSL_E_ROLLBACK},
    };
    uint16_t port = 43000;
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        contexts(r.o);
        plain() = {};
        statuses();
        int64_t reset0 = stat(CONN_STAT_RESET);
        Session ses(sctx, cctx, port++, 3, r.o);
        ses.open();
        ASSERT_TRUE(ses.handshake());
        ses.talk(3);
        EXPECT_EQ(ssl_errors(), std::vector<int>{r.error});
        // The connection went on: every segment passed (after at most a retransmission), none reset.
        EXPECT_TRUE(ses.c_dropped.empty());
        EXPECT_TRUE(ses.s_dropped.empty());
        EXPECT_EQ(stat(CONN_STAT_RESET), reset0);
        // Per direction the engine got decoded plaintext (a prefix of what was sent, perhaps none),
        // then the connection's bytes as they are up to the end.
        std::string raw[2];
        for (size_t at = 0; at + 2 <= ses.trace.size();) {
            uint32_t w = uint32_t(ses.trace[at]) << 8 | ses.trace[at + 1];
            raw[w >> 15].append(reinterpret_cast<const char*>(ses.trace.data() + at + 2), w & 0x7FFF);
            at += 2 + (w & 0x7FFF);
        }
        auto plain_then_raw = [](const std::string& got, const std::string& sent, const std::string& wire) {
            for (size_t p = 0; p <= got.size() && p <= sent.size() && got.compare(0, p, sent, 0, p) == 0; ++p)
                if (got.size() - p <= wire.size() && wire.compare(wire.size() - (got.size() - p), got.size() - p, got, p) == 0)
                    return got.size() > p;
            return false;
        };
        EXPECT_TRUE(plain_then_raw(plain().client, ses.c_sent, raw[0]));
        EXPECT_TRUE(plain_then_raw(plain().server, ses.s_sent, raw[1]));
    }
}

TEST_F(SslSession, UnansweredRequestEndsAfterItsTime)
{
    options o;
    o.answer = 3;
    contexts(o);
    Session ses(sctx, cctx, 44000, 9, o);
    ses.open();
    for (int i = 0; i < 4; ++i) {
        SSL_do_handshake(ses.c);
        SSL_do_handshake(ses.s);
        ses.pump();
    }
    ASSERT_EQ(ses.requests, 1);
    // The server's answer flight was held: nothing sent yet.
    EXPECT_FALSE(ses.s_dropped.empty());
    EXPECT_TRUE(sent().empty());
    advance_ms(SSL_KEY_WAIT_MS - 100);
    ssl_request_expire(dom());
    EXPECT_TRUE(sent().empty());
    advance_ms(200);
    ssl_request_expire(dom());
    EXPECT_EQ(ssl_errors(), std::vector<int>{SSL_E_EMPTY_KEY});
    ses.retransmit();
    ASSERT_TRUE(ses.handshake());
    ses.talk(2);
}

// ---------------------------------------------------------------------------------------------------
// Sessions no peer here speaks (SSL 3.0, DES, the SSL 2.0-framed hello, the suites 0x7C-0x7E), built
// record by record: derivation by libcrypto's TLS1-PRF and EVP digests, records sealed by EVP ciphers
// and HMAC() from a library context of their own with the legacy provider (DES, RC4), so the module's
// low-level routines are checked against another implementation.

OSSL_LIB_CTX* oracle_lib()
{
    static OSSL_LIB_CTX* lib = [] {
        OSSL_LIB_CTX* l = OSSL_LIB_CTX_new();
        OSSL_PROVIDER_load(l, "default");
        OSSL_PROVIDER_load(l, "legacy");
        return l;
    }();
    return lib;
}

struct crafted_suite {
    uint8_t id;
    const char* cipher; // EVP name
    size_t key, iv, block, mac;
};

const crafted_suite kCrafted[] = {
    {0x04, "RC4", 16, 0, 0, 16},           {0x05, "RC4", 16, 0, 0, 20},
    {0x09, "DES-CBC", 8, 8, 8, 20},        {0x0A, "DES-EDE3-CBC", 24, 8, 8, 20},
    {0x2F, "AES-128-CBC", 16, 16, 16, 20}, {0x35, "AES-256-CBC", 32, 16, 16, 20},
    {0x7C, "DES-EDE3-CBC", 24, 8, 8, 20},  {0x7D, "AES-128-CBC", 16, 16, 16, 20},
    {0x7E, "AES-256-CBC", 32, 16, 16, 20},
};

bytes cat(std::initializer_list<bytes> parts)
{
    bytes out;
    for (const bytes& p : parts)
        out.insert(out.end(), p.begin(), p.end());
    return out;
}

bytes be(uint32_t v, int n)
{
    bytes b(static_cast<size_t>(n));
    for (int i = 0; i < n; ++i)
        b[size_t(i)] = uint8_t(v >> (8 * (n - 1 - i)));
    return b;
}

// Both ends of one session: the handshake messages and the sealed records each side sends.
struct Crafted {
    const crafted_suite& cs;
    uint8_t minor; // 0 SSL 3.0, 1 TLS 1.0
    bytes cr, sr, sid, master;
    std::mt19937 rnd;
    struct end {
        EVP_CIPHER_CTX* c = nullptr;
        bytes mac_key;
        uint64_t seq = 0;
    } dir[2];

    Crafted(uint8_t suite, uint8_t minor_, uint32_t seed) : cs(find(suite)), minor(minor_), rnd(seed)
    {
        sr = random_bytes(32);
        sid = random_bytes(32);
    }
    ~Crafted()
    {
        for (end& e : dir)
            EVP_CIPHER_CTX_free(e.c);
    }
    static const crafted_suite& find(uint8_t id)
    {
        for (const crafted_suite& c : kCrafted)
            if (c.id == id)
                return c;
        ADD_FAILURE() << "suite " << int(id);
        return kCrafted[0];
    }
    bytes random_bytes(size_t n)
    {
        bytes b(n);
        for (uint8_t& x : b)
            x = uint8_t(rnd());
        return b;
    }
    const EVP_MD* md() const { return cs.mac == 16 ? EVP_md5() : EVP_sha1(); }
    bytes ver() const { return {3, minor}; }
    static bytes record(uint8_t type, const bytes& v, const bytes& body) { return cat({{type}, v, be(uint32_t(body.size()), 2), body}); }
    static bytes hs(uint8_t type, const bytes& body) { return cat({{type}, be(uint32_t(body.size()), 3), body}); }

    bytes client_hello(const bytes& offered)
    {
        cr = random_bytes(32);
        bytes body = cat({ver(), cr, {uint8_t(offered.size())}, offered, be(4, 2), {0, cs.id, 0, 0x2F}, {1, 0}});
        return record(22, {3, 0}, hs(1, body));
    }
    // SSL 2.0 framing: kind 1, version, three list lengths, cipher kinds, no session id, a 16-byte
    // challenge that becomes the client random right-aligned.
    bytes v2_client_hello()
    {
        bytes challenge = random_bytes(16);
        cr = cat({bytes(16, 0), challenge});
        bytes body = cat({{1}, ver(), be(6, 2), be(0, 2), be(16, 2), {0, 0, cs.id, 0x01, 0x00, 0x80}, challenge});
        return cat({be(0x8000 | uint32_t(body.size()), 2), body});
    }
    bytes server_hello(bool certificate, bool ephemeral)
    {
        bytes msgs = hs(2, cat({ver(), sr, {32}, sid, {0, cs.id, 0}}));
        if (certificate) {
            auto* der = static_cast<unsigned char*>(nullptr);
            int n = i2d_X509(skey().cert, &der);
            bytes cert(der, der + n);
            OPENSSL_free(der);
            msgs = cat({msgs, hs(11, cat({be(uint32_t(n + 3), 3), be(uint32_t(n), 3), cert}))});
            if (ephemeral)
                msgs = cat({msgs, hs(12, random_bytes(200))});
            msgs = cat({msgs, hs(14, {})});
        }
        return record(22, ver(), msgs);
    }
    // The pre-master secret under the server's key; TLS puts its length first.
    bytes client_key_exchange(const bytes& pms)
    {
        EVP_PKEY_CTX* pc = EVP_PKEY_CTX_new(skey().key, nullptr);
        EVP_PKEY_encrypt_init(pc);
        EVP_PKEY_CTX_set_rsa_padding(pc, RSA_PKCS1_PADDING);
        size_t n = 0;
        EVP_PKEY_encrypt(pc, nullptr, &n, pms.data(), pms.size());
        bytes enc(n);
        EXPECT_EQ(EVP_PKEY_encrypt(pc, enc.data(), &n, pms.data(), pms.size()), 1);
        EVP_PKEY_CTX_free(pc);
        enc.resize(n);
        return record(22, ver(), hs(16, minor ? cat({be(uint32_t(n), 2), enc}) : enc));
    }
    void derive(const bytes& pms)
    {
        master = minor ? tls1_prf_oracle(pms, "master secret", cat({cr, sr}), 48) : ssl3_oracle(pms, cr, sr, 48);
        keys();
    }
    void keys()
    {
        size_t n = 2 * (cs.mac + cs.key + cs.iv);
        bytes kb = minor ? tls1_prf_oracle(master, "key expansion", cat({sr, cr}), n) : ssl3_oracle(master, sr, cr, n);
        EVP_CIPHER* alg = EVP_CIPHER_fetch(oracle_lib(), cs.cipher, nullptr);
        ASSERT_NE(alg, nullptr) << cs.cipher << ": no legacy provider?";
        for (int d = 0; d < 2; ++d) {
            const uint8_t* p = kb.data();
            dir[d].mac_key.assign(p + d * cs.mac, p + (d + 1) * cs.mac);
            p += 2 * cs.mac;
            const uint8_t* key = p + d * cs.key;
            p += 2 * cs.key;
            const uint8_t* iv = cs.iv ? p + d * cs.iv : nullptr;
            dir[d].c = EVP_CIPHER_CTX_new();
            ASSERT_EQ(EVP_EncryptInit_ex2(dir[d].c, alg, key, iv, nullptr), 1);
            EVP_CIPHER_CTX_set_padding(dir[d].c, 0);
            dir[d].seq = 0;
        }
        EVP_CIPHER_free(alg);
    }
    bytes mac(int d, uint8_t type, const bytes& data)
    {
        bytes head = cat({be(uint32_t(dir[d].seq >> 32), 4), be(uint32_t(dir[d].seq), 4), {type}});
        head = minor ? cat({head, ver(), be(uint32_t(data.size()), 2)}) : cat({head, be(uint32_t(data.size()), 2)});
        uint8_t out[EVP_MAX_MD_SIZE];
        unsigned n = 0;
        if (minor) {
            bytes all = cat({head, data});
            HMAC(md(), dir[d].mac_key.data(), int(cs.mac), all.data(), all.size(), out, &n);
            return bytes(out, out + n);
        }
        // hash(secret + pad2 + hash(secret + pad1 + seq + type + length + data))
        bytes pad1(cs.mac == 16 ? 48 : 40, 0x36), pad2(pad1.size(), 0x5C);
        EVP_MD_CTX* c = EVP_MD_CTX_new();
        EVP_DigestInit_ex(c, md(), nullptr);
        for (const bytes* b : std::initializer_list<const bytes*>{&dir[d].mac_key, &pad1, &head, &data})
            EVP_DigestUpdate(c, b->data(), b->size());
        uint8_t inner[EVP_MAX_MD_SIZE];
        EVP_DigestFinal_ex(c, inner, &n);
        EVP_DigestInit_ex(c, md(), nullptr);
        for (const bytes* b : std::initializer_list<const bytes*>{&dir[d].mac_key, &pad2})
            EVP_DigestUpdate(c, b->data(), b->size());
        EVP_DigestUpdate(c, inner, n);
        EVP_DigestFinal_ex(c, out, &n);
        EVP_MD_CTX_free(c);
        return bytes(out, out + n);
    }
    // A record sealed by direction d (0 client, 1 server): MAC, padding (TLS: up to three extra
    // blocks, every byte the length; SSL 3.0: less than a block of arbitrary bytes), encryption.
    bytes seal(int d, uint8_t type, const bytes& data)
    {
        bytes frag = cat({data, mac(d, type, data)});
        if (cs.block) {
            size_t pad = cs.block - (frag.size() + 1) % cs.block;
            if (pad == cs.block)
                pad = 0;
            if (minor)
                pad += cs.block * (rnd() % 4);
            bytes tail = minor ? bytes(pad + 1, uint8_t(pad)) : cat({random_bytes(pad), {uint8_t(pad)}});
            frag = cat({frag, tail});
        }
        bytes out(frag.size());
        int n = 0;
        EXPECT_EQ(EVP_EncryptUpdate(dir[d].c, out.data(), &n, frag.data(), int(frag.size())), 1);
        EXPECT_EQ(size_t(n), frag.size());
        dir[d].seq++;
        return record(type, ver(), out);
    }
    bytes finished(int d) { return cat({record(20, ver(), {1}), seal(d, 22, hs(20, random_bytes(minor ? 12 : 36)))}); }
};

TEST_F(SslSession, CraftedSessionsOfOlderProtocolsAndSuites)
{
    struct row {
        const char* name;
        uint8_t suite, minor;
        bool v2_hello = false;
        bool resume = false;   // offers the previous row's session id
        bool ephemeral = false; // the server sends a key exchange
        int error = 0;
    } rows[] = {
        {"ssl3 AES128-SHA", 0x2F, 0},
        {"ssl3 AES128-SHA resumed", 0x2F, 0, false, true},
        {"ssl3 RC4-MD5", 0x04, 0},
        {"ssl3 DES-CBC-SHA", 0x09, 0},
        {"ssl3 0x7E (nine steps of key block)", 0x7E, 0},
        {"tls1 DES-CBC-SHA", 0x09, 1},
        {"tls1 RC4-MD5", 0x04, 1},
        {"tls1 0x7C", 0x7C, 1},
        {"tls1 0x7D", 0x7D, 1},
        {"tls1 0x7D resumed", 0x7D, 1, false, true},
        {"tls1 0x7E", 0x7E, 1},
        {"v2 hello tls1 RC4-SHA", 0x05, 1, true},
        {"v2 hello ssl3 DES-CBC3-SHA", 0x0A, 0, true},
        {"server key exchange", 0x2F, 1, false, false, true, SSL_E_EPHEMERAL},
    };
    contexts(options{});
    uint16_t port = 46000;
    bytes last_sid, last_master;
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        plain() = {};
        statuses();
        Crafted x(r.suite, r.minor, port);
        Session ses(sctx, cctx, port, port, options{});
        port++;
        ses.open();
        auto send = [&](bool from_client, const bytes& b) {
            BIO_write(from_client ? ses.c_out : ses.s_out, b.data(), int(b.size()));
            ses.move(from_client);
            ses.answer();
            ses.retransmit();
        };
        std::string sent_text[2];
        if (r.resume) {
            x.sid = last_sid;
            x.master = last_master;
            send(true, x.client_hello(x.sid));
            send(false, x.server_hello(false, false));
            x.keys();
            send(false, x.finished(1));
            send(true, x.finished(0));
        } else {
            send(true, r.v2_hello ? x.v2_client_hello() : x.client_hello({}));
            send(false, x.server_hello(true, r.ephemeral));
            bytes pms = cat({x.ver(), x.random_bytes(46)});
            x.derive(pms);
            send(true, cat({x.client_key_exchange(pms), x.finished(0)}));
            send(false, x.finished(1));
        }
        // Records of every size up to the largest, one and several per flight, an empty one too.
        for (int i = 0; i < 12; ++i)
            for (int d : {0, 1}) {
                bytes flight;
                for (int k = 0; k < 1 + int(x.rnd() % 3); ++k) {
                    size_t n = i == 3 ? 0 : i == 5 ? 16384 : x.rnd() % (d ? 4000 : 2000);
                    std::string t = (d ? "server " : "client ") + std::to_string(i) + ":" + std::string(n, char('a' + i));
                    t.resize(n);
                    sent_text[d] += t;
                    flight = cat({flight, x.seal(d, 23, bytes(t.begin(), t.end()))});
                }
                send(d == 0, flight);
            }
        EXPECT_TRUE(ses.c_dropped.empty() && ses.s_dropped.empty());
        if (r.error) {
            EXPECT_EQ(ssl_errors(), std::vector<int>{r.error});
            EXPECT_EQ(ses.requests, 0);
            // Ciphertext went on undecoded: no run of the 16,384-byte record's letter.
            EXPECT_EQ(plain().client.find(std::string(64, 'f')), std::string::npos);
            EXPECT_EQ(plain().server.find(std::string(64, 'f')), std::string::npos);
            continue;
        }
        EXPECT_EQ(ssl_errors(), std::vector<int>{});
        EXPECT_EQ(ses.requests, r.resume ? 0 : 1);
        EXPECT_EQ(plain().client, sent_text[0]);
        EXPECT_EQ(plain().server, sent_text[1]);
        last_sid = x.sid;
        last_master = x.master;
    }
}

// ---------------------------------------------------------------------------------------------------
// Queue, busy packets and the session cache

bytes numbered(uint32_t n, uint32_t len)
{
    bytes b(len);
    for (uint32_t i = 0; i < len; ++i)
        b[i] = uint8_t(n * 31 + i);
    return b;
}

int add(uint32_t n, uint32_t len)
{
    ssl_request_st h{};
    h.key_id = n;
    bytes d = numbered(n, len);
    return gf_ssl_add(&h, d.data(), len);
}

// Reads into a buffer of `room` bytes; the key ids and data lengths of what came, data checked.
std::vector<std::pair<uint32_t, uint32_t>> read_requests(uint32_t room, int* rc = nullptr)
{
    bytes buf(room);
    uint32_t produced = 0;
    int r = gf_ssl_get(buf.data(), room, &produced, QVA_COPY_KERNEL);
    if (rc)
        *rc = r;
    std::vector<std::pair<uint32_t, uint32_t>> v;
    for (uint32_t at = 0; r == 0 && at < produced;) {
        const auto* h = reinterpret_cast<const ssl_request_st*>(buf.data() + at);
        uint32_t len = h->data_len.get();
        EXPECT_EQ(bytes(buf.begin() + at + 80, buf.begin() + at + 80 + len), numbered(h->key_id.get(), len));
        v.push_back({h->key_id.get(), len});
        at += 80 + len;
    }
    return v;
}

TEST_F(SslSession, RequestRings)
{
    ssl_request_reset();
    // 99 wait at most; the 100th is refused.
    for (uint32_t i = 0; i < 99; ++i)
        ASSERT_EQ(add(i, 8), 0) << i;
    EXPECT_EQ(add(99, 8), GF_ERR_LOG_FULL);
    int rc = 0;
    auto got = read_requests(65536, &rc);
    ASSERT_EQ(got.size(), 99u);
    EXPECT_EQ(got[98].first, 98u);
    read_requests(65536, &rc);
    EXPECT_EQ(rc, GF_ERR_UNAVAIL);
    EXPECT_EQ(add(1, 2049), GF_ERR_NOSPACE);
    EXPECT_EQ(add(1, 2048), 0);
    // A buffer smaller than a header, then one short of the request.
    read_requests(79, &rc);
    EXPECT_EQ(rc, GF_ERR_NOSPACE);
    read_requests(80 + 2047, &rc);
    EXPECT_EQ(rc, GF_ERR_NOSPACE);
    EXPECT_EQ(read_requests(80 + 2048).size(), 1u);

    // The data ring fills at 31 requests of 2,048 bytes (one more would meet the read position);
    // after two are read (both in one read), the next wraps to the start.
    ssl_request_reset();
    for (uint32_t i = 0; i < 31; ++i)
        ASSERT_EQ(add(100 + i, 2048), 0) << i;
    EXPECT_EQ(add(200, 2048), GF_ERR_LOG_FULL);
    auto two = read_requests(2 * (80 + 2048) + 100);
    ASSERT_EQ(two.size(), 2u);
    EXPECT_EQ(two[0].first, 100u);
    EXPECT_EQ(two[1].first, 101u);
    EXPECT_EQ(add(201, 2048), 0);
    auto rest = read_requests(65536 * 2);
    ASSERT_EQ(rest.size(), 30u);
    EXPECT_EQ(rest.back().first, 201u);
}

TEST_F(SslSession, ThreeBusyPacketsOneRerun)
{
    options o;
    contexts(o);
    o.answer = 3;
    Session ses(sctx, cctx, 45000, 4, o);
    ses.open();
    // Up to the client's key exchange; the request waits unanswered.
    for (int i = 0; i < 3; ++i) {
        SSL_do_handshake(ses.c);
        SSL_do_handshake(ses.s);
        ses.move(true);
        ses.move(false);
    }
    ASSERT_TRUE(gf_ssl_has_data());
    SSL_do_handshake(ses.s);
    // The server's flight in three segments: all dropped, the first kept.
    char buf[4096];
    int n = BIO_read(ses.s_out, buf, sizeof buf);
    ASSERT_GT(n, 3);
    BIO_write(ses.c_in, buf, n);
    std::string flight(buf, size_t(n));
    uint32_t first_seq = ses.sseq;
    int64_t busy0 = stat(CONN_STAT_SSL_BUSY);
    for (int part = 0; part < 3; ++part) {
        size_t from = size_t(n) * part / 3, to = size_t(n) * (part + 1) / 3;
        EXPECT_FALSE(ses.segment(false, ses.sseq, flight.substr(from, to - from))) << part;
        ses.s_dropped.push_back({ses.sseq, flight.substr(from, to - from)});
        ses.sseq += uint32_t(to - from);
    }
    EXPECT_EQ(stat(CONN_STAT_SSL_BUSY) - busy0, 3);
    EXPECT_TRUE(sent().empty());
    ses.opt.answer = 0;
    ses.answer();
    // The held packet went through the path again and out: only the first.
    ASSERT_EQ(sent().size(), 1u);
    const uint8_t* ip = sent()[0].data() + 14;
    EXPECT_EQ(qv::load_be32(ip + 20 + 4), first_seq);
    EXPECT_EQ(qv::load_be16(ip + 2) - 40u, size_t(n) / 3);
    // A late second answer for the same request changes nothing.
    ses.retransmit();
    ASSERT_TRUE(ses.handshake());
    ses.talk(3);
    EXPECT_EQ(plain().client, ses.c_sent);
    EXPECT_EQ(plain().server, ses.s_sent);
    EXPECT_EQ(ssl_errors(), std::vector<int>{});
}

TEST_F(SslSession, SessionCacheEvictsAndExpires)
{
    auto id = [](uint8_t n) { return bytes(32, n); };
    uint8_t master[48] = {1, 2, 3};
    uint32_t n0 = ssl_session_count();
    for (uint8_t i = 1; i <= 3; ++i)
        ASSERT_EQ(CreateSession(id(i).data(), 32, master, dom()), 1);
    EXPECT_EQ(n0, 0u);
    EXPECT_EQ(ssl_session_count(), 3u);
    // A look-up refreshes 1, so the fourth pushes out 2, the least recently used.
    uint8_t got[48] = {};
    EXPECT_EQ(LookUpSession(id(1).data(), 32, got), 1);
    EXPECT_EQ(got[2], 3);
    ASSERT_EQ(CreateSession(id(4).data(), 32, master, dom()), 1);
    EXPECT_EQ(ssl_session_count(), 3u);
    EXPECT_EQ(LookUpSession(id(2).data(), 32, nullptr), 0);
    EXPECT_EQ(LookUpSession(id(3).data(), 32, nullptr), 1);
    // Short ids are their own: "1" is not "1" padded by a look-up of another length.
    EXPECT_EQ(LookUpSession(id(1).data(), 16, nullptr), 0);
    // Past SSLSessionTime (60 s) they stay until the hourly clean-up runs.
    advance_ms(61000);
    EXPECT_EQ(LookUpSession(id(4).data(), 32, nullptr), 1);
    SessionCleanup(dom());
    EXPECT_EQ(ssl_session_count(), 0u);
    EXPECT_EQ(LookUpSession(id(4).data(), 32, nullptr), 0);
}

} // namespace

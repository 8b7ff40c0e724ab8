// The SSL decoder: SSL 3.0 and TLS 1.0 sessions with RSA key exchange to a protected server are read
// passively from both directions of the stream, the pre-master secret is asked of user space, and
// the plaintext of every application-data record goes to the rule engine in place of the ciphertext.
// Decoding is one-shot: the first error ends it for the connection.
//
// The context is owned by the connection's rule state and guarded by the entry's lock.
#pragma once

#include <cstdint>

#define OPENSSL_SUPPRESS_DEPRECATED 1
#include <openssl/des.h>
#include <openssl/evp.h>
#include <openssl/md5.h>
#include <openssl/rc2.h>
#include <openssl/rc4.h>
#include <openssl/sha.h>

#include "common/qva_ssl.h"
#include "driver/conn/conn_seams.h"

struct conntrack_conn;
struct core_dom;
struct core_pkt;
struct gf_pkt;

// Results of ssl_Recv.
enum : int {
    SSL_OK = 0,
    SSL_HELD = 977,
    SSL_FAILED = 988,
};

// Decoder errors.
enum : int {
    SSL_E_CIPHER = -300,
    SSL_E_DERIVE = -301,
    SSL_E_ORDER = -302,
    SSL_E_STAGE = -303,
    SSL_E_STATE = -304,
    SSL_E_NOMEM = -305,
    SSL_E_V2 = -306,
    SSL_E_EMPTY_KEY = -307,
    SSL_E_ROLLBACK = -308,
    SSL_E_SESSION = -309,
    SSL_E_EPHEMERAL = -310,
    SSL_E_QUEUE = -311,
    SSL_E_SIZE = -312,
    SSL_E_MALFORMED = -313,
    SSL_E_MAC = -314,
    SSL_E_COMPRESSION = -315,
};

enum : uint32_t {
    SSL_CIPHER_NONE = 0,
    SSL_CIPHER_RC4 = 1,
    SSL_CIPHER_RC2 = 2,
    SSL_CIPHER_DES = 3,
    SSL_CIPHER_3DES = 4,
    SSL_CIPHER_AES = 7,
    SSL_MAC_MD5 = 1,
    SSL_MAC_SHA1 = 2,
    SSL_MAC_SHA1_B = 3,
    SSL_MAX_RECORD = 16384 + 2048, // the largest record body a peer may send
    SSL_KEY_WAIT_MS = 5000,        // an unanswered key request ends then
};

// Statistics counters.
enum {
    SSL_STAT_STARTED = 50,
    SSL_STAT_ENDED = 51,
    SSL_STAT_REQUESTS = 52,
    SSL_STAT_UNANSWERED = 53,
    SSL_STAT_ANSWERS = 54,
    SSL_STAT_HANDSHAKES = 55,
    SSL_STAT_RESUMED = 56,
    SSL_STAT_SESS_EVICTED = 57,
    SSL_STAT_SESS_EXPIRED = 58,
    SSL_STAT_ANSWER_CALLS = 59,
};

// Stream and single-DES schedules; AES and triple DES run through an EVP context (AES-NI where the
// processor has it), kept for the direction's whole session.
union ssl_schedule {
    RC4_KEY rc4;
    RC2_KEY rc2;
    DES_key_schedule des;
};

// One direction of the stream: 0 what the client sends, 1 what the server sends.
struct ssl_dir {
    uint8_t ver[2];
    uint8_t decrypting;
    uint8_t rl_on;
    uint8_t stage; // 1 at set-up, 2 after this side's hello, 3 after its finished
    uint8_t random[32];
    uint8_t mac_secret[20];
    uint8_t iv[16];
    uint64_t seq; // records received since change cipher spec
    ssl_schedule sched;
    EVP_CIPHER_CTX* evp; // CBC state of AES and triple DES (padding off; the chained IV lives here)
    uint8_t* carry;
    uint32_t carry_len;
};

struct ssl_conn_ctx {
    uint8_t tls;        // server hello version 3.1
    uint8_t resuming;
    uint8_t req_state;  // 1 while a key request is outstanding
    uint8_t keys_ready;
    int status;
    // Cipher parameters of the suite.
    uint8_t key_len, iv_len, block_size, mac_size;
    uint32_t exportable, is_block, mac_kind, cipher, kx;
    uint16_t suite;
    uint8_t from_server; // direction of the current call
    ssl_dir dir[2];
    uint8_t server_state; // what the server has received: 0, 1 hello, 2 key exchange, 3 finished
    uint8_t client_state; // what the client has received: 0, 1 hello, 2 cert, 3 key exchange, 4 done, 5 finished
    uint8_t offered_len;
    uint8_t session_len;
    uint8_t offered_id[32];  // the client hello's session id
    uint8_t session_id[32];  // the server hello's
    uint8_t master[48];
    uint32_t mac_block;
    uint32_t key_id;
    core_dom* dom;
    uint8_t conn_key[QVA_SSL_CONN_KEY];
    uint8_t* pms;
    uint32_t pms_len;
    ssl_block* pending; // client plaintext decoded by the key answer, for the engine's next call
    int err;
    char note[17];
    // Key request bookkeeping (guarded by the entry's lock).
    uint64_t req_deadline_us;
    uint32_t req_seq;
    gf_pkt* held;
    uint32_t held_dev;
    int held_out;
    conntrack_conn* conn;
};

// Connection set-up and end.
ssl_conn_ctx* ssl_init_connection(uint32_t key_id, conntrack_conn* c, core_dom* dom);
void ssl_exit_connection(ssl_conn_ctx* ctx);
// One delivery of one direction's bytes (length 0: decode what waits): 0, 977 or 988; plaintext
// blocks are appended to *out.
int ssl_Recv(ssl_conn_ctx* ctx, int from_server, const uint8_t* data, uint32_t len, ssl_block** out);
int getError(const ssl_conn_ctx* ctx);
void ssl_free_block_list(ssl_block* b);
int setError(ssl_conn_ctx* ctx, int code, const char* fmt = nullptr, ...);

// Key derivation (ssl_crypto.cc).
int ssl_makeMasterSecret(ssl_conn_ctx* ctx);
int ssl_deriveKeys(ssl_conn_ctx* ctx);
int setParameters(ssl_conn_ctx* ctx, uint8_t suite);
// Decrypts a record body of the current direction into out, checks and strips padding and MAC:
// 0 and the plaintext length, or an error set on the context.
int ssl_open_record(ssl_conn_ctx* ctx, uint8_t type, const uint8_t* ver, const uint8_t* in, uint32_t len,
                    uint8_t* out, uint32_t* plain_len);
int ssl_process(ssl_conn_ctx* ctx, const uint8_t* in, uint32_t len, uint8_t* out);
int ssl_setPreMasterSecret(ssl_conn_ctx* ctx, const uint8_t* secret, uint32_t len);

int PRF(uint8_t* out, uint32_t olen, const uint8_t* secret, uint32_t slen, const char* label, uint32_t llen,
        const uint8_t* seed, uint32_t seedlen);
int pHash(uint8_t* out, uint32_t olen, const uint8_t* secret, uint32_t slen, const uint8_t* seed, uint32_t seedlen,
          int md);
uint32_t setPrefix(uint8_t* buf, uint32_t step);
// HMAC by digest (1 MD5, 2 SHA-1); 0 or -305.
int ssl_hmac(int md, const uint8_t* key, uint32_t klen, const uint8_t* data, uint32_t len, uint8_t* out);
int ssl3_master_secret(const uint8_t* pms, uint32_t pms_len, const uint8_t* cr, const uint8_t* sr, uint8_t* out);
int ssl3_key_block(const uint8_t* master, const uint8_t* sr, const uint8_t* cr, uint8_t* out, uint32_t len);

// Session cache (ssl_sess.cc).
int ssl_init_session();
void ssl_exit_session();
int LookUpSession(const uint8_t* id, uint32_t id_len, uint8_t* master);
int CreateSession(const uint8_t* id, uint32_t id_len, const uint8_t* master, core_dom* dom);
void SessionCleanup(core_dom* dom);
uint32_t ssl_session_count();

// Key-request queue (ssl_request.cc).
int ssl_init_request();
void ssl_exit_request();
int gf_ssl_add(const ssl_request_st* hdr, const uint8_t* data, uint32_t len);
int gf_ssl_get(void* buf, uint32_t size, uint32_t* produced, uint32_t dir);
bool gf_ssl_has_data();
bool gf_ssl_is_empty();
int core_ssl_register_event(void (*cb)(void*), void* arg);
int core_ssl_unregister_event(void (*cb)(void*));
int gf_ssl_response(core_dom* dom, const void* in, uint32_t len, uint32_t dir);
void gf_ssl_packet_on_busy(conntrack_conn* c, core_pkt* cp);
// Queues the key request of a client key exchange; 0 or -311 set on the context.
int ssl_request_key(ssl_conn_ctx* ctx, const uint8_t* body, uint32_t len);
// The answer to the context's outstanding request (timed_out: none came in time): the secret is
// checked and the keys derived, or the error set; client bytes that waited are decoded.
void ssl_answer_context(ssl_conn_ctx* ctx, const uint8_t* secret, uint32_t len, bool timed_out);
// Ends key requests whose time is up as an empty answer does (the connection timer's pass).
void ssl_request_expire(core_dom* dom);
// Empties both rings (tests).
void ssl_request_reset();

// The "core:ssl" component: the queue, then the session cache, and the decoder's seams.
int core_ssl_init();
void core_ssl_exit();

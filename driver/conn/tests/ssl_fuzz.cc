// Fuzz target: both directions' bytes of one SSL connection, in pieces, through ssl_Recv. The input
// starts with the 48-byte pre-master secret that the built-in key service answers every request
// with, then pieces: u16 big-endian word (bit 15 the server's side, the rest the length) and the
// bytes. Seeds are real TLS 1.0 sessions recorded by ssl_test (SSL_FUZZ_SEEDS=dir), so the decoder
// gets past the handshake and into the records.
#include <cstdint>
#include <cstring>
#include <vector>

#include "common/byteorder.h"
#include "common/qva_ioctl.h"
#include "driver/conn/ssl.h"
#include "driver/conn/tests/hand_config.h"
#include "driver/platform/gf_platform.h"

namespace {

bool setup()
{
    if (!hand_config::setup(1000))
        return false;
    hand_config::g_cfg.hdr.settings[QVA_VAR_SSL_SESSION_SIZE] = 4;
    hand_config::g_cfg.hdr.settings[QVA_VAR_SSL_SESSION_TIME] = 60000;
    return true;
}

void drain_requests()
{
    static uint8_t buf[8192];
    uint32_t produced = 0;
    while (gf_ssl_get(buf, sizeof buf, &produced, QVA_COPY_KERNEL) == 0) {
        for (uint32_t at = 0; at + QVA_SSL_REQUEST_HEADER <= produced;) {
            uint32_t n = qv::load_be32(buf + at);
            if (n > QVA_SSL_REQUEST_MAX_DATA)
                __builtin_trap();
            at += QVA_SSL_REQUEST_HEADER + n;
        }
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static bool ready = setup();
    if (!ready || size < 48)
        return 0;
    const uint8_t* pms = data;
    data += 48;
    size -= 48;
    ssl_conn_ctx* ctx = ssl_init_connection(7, nullptr, &core_dom_sdh_object);
    if (!ctx)
        return 0;
    while (size >= 2) {
        uint32_t word = qv::load_be16(data);
        int from_server = (word >> 15) & 1;
        uint32_t len = word & 0x7FFF;
        data += 2;
        size -= 2;
        if (len > size)
            len = uint32_t(size);
        ssl_block* blocks = nullptr;
        int rc = ssl_Recv(ctx, from_server, data, len, &blocks);
        if (rc != SSL_OK && rc != SSL_HELD && rc != SSL_FAILED)
            __builtin_trap();
        if (rc == SSL_FAILED && !getError(ctx))
            __builtin_trap();
        for (ssl_block* b = blocks; b; b = b->next)
            if (!b->len || b->len > SSL_MAX_RECORD)
                __builtin_trap();
        ssl_free_block_list(blocks);
        data += len;
        size -= len;
        if (ctx->req_state) {
            drain_requests();
            ssl_answer_context(ctx, pms, 48, false);
        }
    }
    ssl_exit_connection(ctx);
    drain_requests();
    return 0;
}

// The lex module: a byte-oriented machine that walks protocol structures in a stream (fixed-width
// numbers, counted blobs, strings, tokens, choices, loops, limits, error handlers) by the type
// records of the filter set, hands tokens to the plugs and runs rule-VM blocks.
//
// All of its state lives in the module, so a structure may span any number of chunks: a value or
// blob that straddles a chunk boundary is finished by a continuation function, and the last bytes
// of the stream are kept so that a string search finds an occurrence whatever the split.
#pragma once

#include "driver/qvx/qvx.h"

enum : int {
    QVX_E_LEX_LIMIT = -801,  // "lex-limit": no byte left before a reached limit end
    QVX_E_LEX = -802,        // the catchable lexer errors
    QVX_E_LEX_TIP = -803,    // bad instruction, damaged scopes
    QVX_E_LEX_DEPTH = -804,  // call stack full
    QVX_E_LEX_EMPTY = -805,  // return with an empty call stack
    QVX_E_LEX_LOOP = -806,   // a loop that made no progress
    QVX_E_LEX_STEPS = -807,  // "lex-steps": the step budget of one call ran out
};

enum : uint32_t {
    QVX_LEX_STACK = 16,
    QVX_LEX_HOLD = 256,
    QVX_LEX_TOKMAX = 7402,
    QVX_LEX_MARK_LIMIT = 0xFFFFFFFFu,
    QVX_LEX_MARK_TOKEN = 0xFFFFFFFEu,
    // Lexer flags.
    QVX_LF_FAILED = 1u << 25,   // an error that no handler caught: the stream passes unlexed
    QVX_LF_SCANNED = 1u << 26,  // a BYTESCAN in progress has consumed bytes
    QVX_LF_TRY = 1u << 27,
    QVX_LF_LIMIT = 1u << 28,
    QVX_LF_BUST = 1u << 29,
    QVX_LF_HOLD = 1u << 30,     // the last search was a STRING_HOLD
    QVX_LF_TOKEN = 1u << 31,
};

struct qvx_lex_mod {
    qvx_mod m;
    qvx_mod* saved_up;        // the up link before TAG_SKIP; null outside skip mode
    uint32_t tip;
    uint32_t top;
    uint32_t trytgt;
    uint32_t stack[QVX_LEX_STACK];
    uint32_t limit_on;        // per stack slot: the limit end saved there was in force
    int32_t caught;
    uint32_t limit_end;
    uint32_t need;            // bytes a value or blob still lacks
    uint32_t loop_start;
    uint32_t null_pos;
    uint32_t value;
    uint32_t rx_state;
    qvx_hp_table dyn;         // the pattern made by DSTRING, DSTRING_NOCASE
    uint8_t dyn_text[QVX_STR_MAX + 1];
    uint8_t hold[QVX_LEX_HOLD]; // the last bytes of the stream before the current chunk
    uint32_t hold_len;
    uint8_t* tokbuf;
    uint8_t* tokbuf_spare;    // a released token buffer kept for the next TOKBUF
    uint32_t toklen;
    uint32_t lflags;
    uint64_t steps;           // step budget of the current call
};

// The process function of a lex module.
int lex_decode(qvx_ctx* ctx, const uint8_t* data, uint32_t len, qvx_mod* m);
qvx_mod* create_lex(qvx_ctx* ctx);
int destroy_lex(qvx_ctx* ctx, qvx_mod* m);
// Sets the next lexer instruction of a lex module (a new program starts from a clean state).
void qvx_lex_start(qvx_mod* m, uint32_t tip);
// Leaves skip mode (the module's own up link back) before the module is unlinked.
void qvx_lex_unskip(qvx_mod* m);
// Runs lexer program `tip` once over `len` bytes that are not part of a stream (a packet's IP or
// transport header); 0, or the lexer's error.
int qvx_lex_buffer(qvx_ctx* ctx, uint32_t tip, const uint8_t* data, uint32_t len);
// Name of a lexer instruction type for traces ("?" above 55).
const char* qvx_lex_typename(uint32_t kind);

// URI normalisation: options, the normaliser's state and its entries (qvx_uri.cc).
#pragma once

#include <cstdint>

#include "compiler/cfg/records.h"

// Caller flags of the normaliser.
enum : uint32_t {
    QVX_UF_NOUTF8 = 1u << 0,     // decoded bytes 128-255 are not read as UTF-8
    QVX_UF_NODOUBLE = 1u << 1,   // no double-escape test
    QVX_UF_LENIENT = 1u << 2,    // a bad escape is written as it stands
    QVX_UF_EDIT_INPUT = 1u << 8, // queued edits apply to the input, not to the normalised URI
    QVX_UF_QUERY = 1u << 9,      // query rules: "?" is an ordinary byte, the query's decoded set
    QVX_UF_LATIN1 = 1u << 10,    // decoded bytes 128-255 tested one by one against the decoded set
    QVX_UF_NOMATCH = 1u << 12,   // normalise only
};

// Options in force: the configured block with the defaults filled in.
struct qvx_uri_opts {
    uint8_t raw_bad[32];
    uint8_t path_bad[32];
    uint8_t query_bad[32];
    uint32_t max_segs;
    uint32_t max_len;
    uint16_t flags;
};

struct qvx_uri_state {
    uint32_t state; // 0 plain, 1-2 continuation escapes due, 6 after "%", 7 after "%" and a digit, 8 after "%25"
    uint8_t d1;     // the first digit of an escape
    uint8_t watch;  // an escape read inside the double-escape watch
    uint8_t dbl;    // hexadecimal digits seen in the watch
    uint32_t due;   // UTF-8 continuation bytes still due
    uint32_t cp;    // the code point being built
    uint32_t seps;
    uint32_t err_pos; // input bytes consumed when an error was found
    // Output; kept across the path and the query pass.
    uint8_t* out;
    uint32_t out_len;
    uint32_t out_cap;
};

void qvx_uri_init();
// The options in force for a configured block (null: the defaults).
void qvx_uri_set_options(const qvx_uri_options* in, qvx_uri_opts* o);
void qvx_uri_options_of(const qvx_filter_set* fs, qvx_uri_opts* o);
// Normalises input into st->out: the bytes consumed (fewer than len when the path ended at "?",
// the "?" included) or a negative error (-500 to -508).
int qvx_urinormalize(const qvx_uri_opts* o, qvx_uri_state* st, const uint8_t* in, uint32_t len, uint32_t flags);
// The end of the URI: an open escape or UTF-8 sequence fails with -503 (a lenient open escape is
// written as it stands); a last "." or ".." path segment resolves. 0 or the error.
int qvx_urifinish(const qvx_uri_opts* o, qvx_uri_state* st, uint32_t flags);

// Walking a tag's pattern automaton (the module's scan; layout in records.h).
//
// A scan starts at state word 0 (the root) and takes one step per payload byte. When the word
// returned has QVX_SW_ACCEPT set, the state's rule records run from first_rule[word >> 2] up to
// and including the first record flagged QVX_RULE_LAST. Letters match case-insensitively.
// The automaton must have passed the image check (qvx_validate_filters) or come from the builder.
#pragma once

#include <cstdint>

#include "compiler/cfg/records.h"

// The state word after byte `c` in the state named by `word`.
uint32_t qvx_tag_step(const qvx_tag_patterns* tp, uint32_t word, uint8_t c);

// The first rule record of the accepting state named by `word` (index into tp->rules), 0 for none.
uint32_t qvx_tag_first_rule(const qvx_tag_patterns* tp, uint32_t word);

// Walks `len` bytes from the state word *state. For every accepting state passed, before each byte
// and after the last one, it writes the state's first rule record into rules[n] and the number of
// bytes from the match's end to the end of the data (0 for a match ending on the last byte) into
// dists[n]; both arrays hold at least `len` entries. The state left is stored in *state without its
// accepting bit, so a match on the last byte is not reported again by the next call. Returns n.
uint32_t qvx_tag_scan(const qvx_tag_patterns* tp, uint32_t* state, const uint8_t* data, uint32_t len,
                      uint32_t* rules, uint16_t* dists);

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

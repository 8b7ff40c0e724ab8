// Building a tag's pattern automaton (qvc only; user space, standard containers).
//
// Each pattern rule carries a fixed string; the automaton (trie, failure links, merged outputs)
// finds every rule whose string ends at a payload byte, ASCII letters folded. Use per tag:
//   initpattern(&t); addpattern1(&t, ...) for every rule; add_faillinks(&t); optimizepattern(&t);
//   compilepattern(msgs, stats, &t, &arrays, &descriptor, ...).
// The layout (full rows for states shallower than 4 or with more than 4 children, sparse lists
// with failure words for the others) is described in records.h; the walker is trie_walk.h.
#pragma once

#include <cstdint>
#include <cstdio>
#include <utility>
#include <vector>

#include "compiler/cfg/records.h"

struct qvx_trie_node {
    std::vector<std::pair<uint8_t, uint32_t>> kids; // own children in byte order (folded bytes)
    std::vector<uint32_t> rules;                    // rule sequence numbers, ascending, no repeats
    uint32_t parent = 0;
    uint32_t fail = 0;
    uint32_t depth = 0;
    int32_t row = -1;      // full state: its completed row in qvx_trie_build::rows
    uint32_t number = 0;   // state number in the layout
    uint8_t byte = 0;      // the folded byte that leads here
    bool full = false;
    bool is_fail_target = false;
};

struct qvx_trie_build {
    std::vector<qvx_trie_node> nodes; // index = creation id; 0 is the root
    std::vector<std::vector<uint32_t>> rows; // completed rows of the full states: node per byte
    // Rules in sequence order: the caller's rule index and its 32-byte record.
    std::vector<std::pair<uint32_t, qvx_pattern_rule>> rules;
    uint64_t pattern_bytes = 0;
};

// The arrays of one tag's automaton, in layout order; the descriptor points into them.
struct qvx_tag_arrays {
    std::vector<qv::be32> rows, sparse_start, sparse, fail, first_rule, counter_rule;
    std::vector<qvx_pattern_rule> rules;
    std::vector<qvx_rule_counter> counters;
};

// Clears a tag's build state.
void initpattern(qvx_trie_build* t);

// Adds the fixed string `bytes` (`len` >= 1 bytes) of the rule `rule_index` (the caller's number
// for the rule; the same rule added twice to one string is kept once) with its record. Returns 0,
// or -1 for an empty string.
int addpattern1(qvx_trie_build* t, const uint8_t* bytes, size_t len, uint32_t rule_index, const qvx_pattern_rule& rec);

// Failure links, and each state's rules merged with those of its failure state.
void add_faillinks(qvx_trie_build* t);

// Completes the rows of the full states from their failure chains and the root.
void optimizepattern(qvx_trie_build* t);

// Numbers the states and lays the automaton out into `out`; fills `desc` (counts and pointers into
// `out`). `more` (n_more records) are copied after the rule records of the accepting states, at
// indexes n_accept_rules + 1 ...; `counter_rule` (max_counter + 1 words; null: {0}) is copied as
// the counter map. `msgs` gets the "total ..." line, `stats` one line per state (either may be
// null). Returns 0, -1 when an accepting state has no rules (a build error), or -2 when the trie has
// more than QVX_MAX_TAG_STATES states (refused, nothing built).
int compilepattern(FILE* msgs, FILE* stats, qvx_trie_build* t, qvx_tag_arrays* out, qvx_tag_patterns* desc,
                   const qvx_pattern_rule* more = nullptr, uint32_t n_more = 0,
                   const uint32_t* counter_rule = nullptr, uint32_t max_counter = 0);

// The accelerated automaton walk: a prefilter built once per installed configuration from each tag's
// automaton, which lets the walk pass over the bytes where no fixed string can start (qvx_accel.cc
// says why the skips are exact).
#pragma once

#include <cstdint>

#include "compiler/cfg/records.h"

struct qvx_accel_tag;

// Builds one tag's prefilter from its automaton in module memory; null without memory or when the
// tag has no patterns (*why, when given, then says which).
qvx_accel_tag* qvx_accel_tag_build(const qvx_tag_patterns* tp, const char** why = nullptr);
void qvx_accel_tag_free(qvx_accel_tag* a);
// Bytes the prefilter holds, and the number of keys (distinct string starts) it was built from.
uint64_t qvx_accel_tag_bytes(const qvx_accel_tag* a);
uint32_t qvx_accel_tag_keys(const qvx_accel_tag* a);
// Bytes of the tag's transition table (the automaton with its failure chains followed in advance and
// its bytes in classes), 0 when the tag has none (too large) and steps through the image.
uint64_t qvx_accel_tag_table_bytes(const qvx_accel_tag* a);
// Frees the tag's transition table: the walk then steps through the image, as for an automaton whose
// table would be too large (the tests take both ways).
void qvx_accel_tag_drop_table(qvx_accel_tag* a);
// Probes one position at a time without AVX2, as on a processor without it (the tests take both
// ways).
void qvx_accel_tag_scalar(qvx_accel_tag* a);
// Whether the tag builds that follow may search by the shift-or over buckets of the keyed strings
// (a set mostly of words, on a processor with AVX-512 VBMI); they may unless told otherwise (the
// tests and benchmarks take both ways). Not for use while other threads build tags.
void qvx_accel_shift_or(bool allowed);
// Whether the tag searches by the shift-or (over its keyed strings, or over its windows before the
// bitmap).
bool qvx_accel_tag_shift_or(const qvx_accel_tag* a);
// What kept the tag from its transition table (null: nothing did).
const char* qvx_accel_tag_limit(const qvx_accel_tag* a);
// How the longer strings are keyed: the stride of their windows (0: no windows), and whether those
// of eight bytes or more are keyed by their whole first eight bytes.
uint32_t qvx_accel_tag_stride(const qvx_accel_tag* a);
// The positions of data (at every stride) whose window the key bitmap holds, among the candidates of
// the windows' shift-or where the tag searches by it: the hits a text makes before their second
// check (the tests count those the traffic's own words make).
uint32_t qvx_accel_tag_window_hits(const qvx_accel_tag* a, const uint8_t* data, uint32_t len);
bool qvx_accel_tag_whole_prefix(const qvx_accel_tag* a);

// The same walk as qvx_tag_scan (same state words in and out, same match points in the same order),
// passing over the bytes the prefilter rules out. With a null prefilter it is qvx_tag_scan.
uint32_t qvx_accel_scan(const qvx_accel_tag* a, const qvx_tag_patterns* tp, uint32_t* state, const uint8_t* data,
                        uint32_t len, uint32_t* rules, uint16_t* dists);

// The prefilters of one converted configuration: built by the install's rebuild step, kept beside the
// configuration by its owner and freed with it, once no packet holds the configuration. Null when
// no tag has one (or without memory): the tags are then walked plainly.
struct qvx_accel_set;
qvx_accel_set* qvx_accel_build(const qvx_config_header* cfg);
void qvx_accel_free(qvx_accel_set* set);
// The prefilter of a tag descriptor of the configuration the set was built from, null for none (a
// null set, or a descriptor of another configuration).
const qvx_accel_tag* qvx_accel_of(const qvx_accel_set* set, const qvx_tag_patterns* tp);
// The rules' facts (qvx_rule_fact) of a tag descriptor of the configuration the set was built from,
// null for none.
struct qvx_rule_fact;
const qvx_rule_fact* qvx_accel_facts(const qvx_accel_set* set, const qvx_tag_patterns* tp);

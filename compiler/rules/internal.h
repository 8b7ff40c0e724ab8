// Helpers shared by the pieces of the rule-language compiler.
#pragma once

#include <cstdarg>
#include <cstdint>
#include <string>

#include "compiler/rules/rules.h"

void qvr_errf(qvr_state* s, const char* fmt, ...) __attribute__((format(printf, 2, 3)));
void qvr_notef(qvr_state* s, const char* fmt, ...) __attribute__((format(printf, 2, 3)));

inline int qvr_pstate(const qvr_state* s) { return *s->host.state; }
inline bool qvr_nested(const qvr_state* s) { return *s->host.nesting != 0; }
inline uint32_t qvr_count(const qvr_state* s) { return uint32_t(s->insns.size()); }

// Appends bytes to the string area (with a terminating zero when asked); returns their offset.
uint32_t qvr_addstr(qvr_state* s, const char* p, size_t n, bool nul);
uint32_t qvr_vport(qvr_state* s, const char* name);
uint32_t qvr_emit(qvr_state* s, uint16_t op, uint16_t mode = 0, uint32_t a = 0, uint32_t b = 0);
uint32_t qvr_type(qvr_state* s, uint32_t kind, uint32_t value = 0);

// Numbers in C notation: unsigned (trailing text ignored, no number gives 0) and signed.
uint32_t qvr_unum(const char* t);
int32_t qvr_snum(const char* t);
bool qvr_ieq(const char* a, const char* b);

// A register word ("r0".."r7", "b0".."b7", "c0".."c7" = 8..15, "t0".."t7" table registers).
// 0: not a register; 4: register; 8: table register. Malformed register words are reported.
int qvr_isreg(qvr_state* s, const char* word, uint32_t* reg, bool report);

// The current pattern rule record the statements of a rule's code change (a scratch record when
// no rule is open).
qvx_pattern_rule* qvr_cur_rule(qvr_state* s);
bool qvr_filter(qvr_state* s, qvr_filter_ref* f);

// Reads "|hh hh-hh|" at text (which points at the opening bar) into out (room bytes at most).
// Returns the number of characters consumed, or -1 after reporting.
int qvr_hexpipe(qvr_state* s, const char* text, uint8_t* out, size_t room, size_t* n);

// Scope extra of an `if` whose `else` was taken: no further branch may follow.
inline constexpr uint32_t QVR_ELSE_TAKEN = 0xFFFFFFFF;
// The `if` scope an else/elseif continues (of rule code or of a typedef), or null after reporting.
qvr_scope* qvr_branch_scope(qvr_state* s, bool code);

// Typedef and code-control element handlers.
void qvr_typedef_start(qvr_state* s, const char* name, const char** atts);
bool qvr_typedef_end(qvr_state* s, const char* name);
bool qvr_control_start(qvr_state* s, const char* name, const char** atts);
bool qvr_control_end(qvr_state* s, const char* name);
void qvr_payload_start(qvr_state* s, const char* name, const char** atts);
bool qvr_pattern_element(const char* name);
void qvr_var_element(qvr_state* s, const char** atts);
void qvr_text_outside(qvr_state* s, const char* text, size_t len);
void qvr_close_block_checks(qvr_state* s);

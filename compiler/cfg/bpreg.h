// Byte-pattern regular expressions and Horspool substring search over payload streams.
//
// qvc compiles the expressions and prepares the search tables of the typedefs; the module's lexer
// runs the scanners over payload chunks, carrying the expression's state word from one chunk to
// the next. Both use the records of records.h (qvx_bpreg, qvx_hp_table) in place, big-endian.
//
// Expression syntax (at most 32 positions; position i is bit i):
//   a byte stands for itself; outside brackets "|", "?", "*", "+" and "[" are operators, and a
//   leading "^" anchors the expression to the start of the stream;
//   "?" makes the position before it optional, "*" optional and repeatable, "+" repeatable;
//   "|" separates alternatives (not in an anchored expression, not first, not after an operator);
//   "[...]" is one position accepting the listed bytes, ranges "x-y" and classes, or with a
//   leading "^" every byte not listed;
//   escapes: \r \n, \xHH, a backslash before "|", '"', "\" or an operator character gives that byte;
//   classes \a letters, \d digits, \w letters and digits, \s space, tab, LF, CR, \p printable
//   bytes 32-126 that are neither letters, digits nor space, \. any byte; the capital letter is the
//   complement. Letters compare exactly; only the class letter's case matters (complement).
// An expression may not end with an operator or an empty alternative.
//
// Matching: bpreg_scan reports the earliest end of a match over all start offsets (for an anchored
// expression, start offset 0 of the stream only). A leading optional run may be skipped:
// "a?b" matches "b".
#pragma once

#include <cstddef>
#include <cstdint>

#include "compiler/cfg/records.h"

// Compiles `len` bytes of `pat` into `out`: 0, or -1 on a syntax error (then `out` is undefined).
// An empty pattern compiles and never matches.
int bpreg_compile(const char* pat, size_t len, qvx_bpreg* out);

// Scans `len` bytes. `*state` is 0 at the start of a stream and is passed on unchanged between the
// chunks of one stream. Returns the offset in `data` of the byte at which a match ends (state
// updated), or -1 when the data ran out without a match (state saved for the next chunk). For an
// anchored expression that can no longer match, returns the offset of the byte at which it failed
// and sets *state to 0.
int bpreg_scan(const qvx_bpreg* re, uint32_t* state, const uint8_t* data, size_t len);

// Sets class `cls` (a class letter: a, d, w, s, p or '.', capital for the complement) into a
// 256-byte set (non-zero for members). Returns 0, or -1 for a letter that names no class.
int fillspecial(int cls, uint8_t set[256]);

// Prepares a Horspool table for `pat` (`len` bytes, 0-255): the shift of each byte value (its
// distance from the pattern's end for bytes other than the last, else the length; at least 1),
// the length at 256, `nocase` at 258. With `nocase` the pattern is folded to lower case in place
// and both cases of a letter take its shift. Word 257 (the string offset) is left to the caller.
// Returns 0, or -1 for a length outside 0-255.
int hp_prep(uint8_t* pat, int len, qvx_hp_table* tab, int nocase);

// Finds the prepared pattern in text[start, len): returns the offset just past its first
// occurrence, or -1. With the table's nocase flag the text is compared folded to lower case. An
// empty pattern is found at `start`.
int hp_scan(const qvx_hp_table* tab, const uint8_t* pat, const uint8_t* text, int len, int start);

// The input chain of qvc: file, optional cipher stage keyed by the machine key, zlib, lines.
#pragma once

#include <cstdio>

struct qvc_input;

// Builds the chain over an open file (raw mode when qvc_use_bio is 0: plain XML straight from the file).
qvc_input* qvc_crypto_setup(FILE* f);
void qvc_crypto_cleanup(qvc_input* in);

// Reads up to size bytes: their count, 0 at the end, -1 on a read error.
int qvc_input_read(qvc_input* in, char* buf, int size);

// Reports a read error of the chain with the queued crypto-library errors and ends the run.
[[noreturn]] void qvc_input_fail();

// Lowering of the in-memory model into the compiled configuration file.
#pragma once

#include <cstdio>

// Writes the whole compiled configuration; false when a write failed.
bool qvc_write_output(FILE* out);

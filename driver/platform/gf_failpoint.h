// Fail-points for tests: a named site asks whether it should fail now and with which code. The
// general allocator asks at "gf_alloc", the cached allocators at "gf_cached_alloc", the component
// walkers of the core before each init at the row's name ("core:stats", ...).
#pragma once

// After `skip` passing checks, the next `count` checks of the site fail with `code` (count -1:
// every later check). Returns -1 when the table is full.
int gf_failpoint_set(const char* site, int code, int skip, int count);
void gf_failpoint_clear_all();
// 0 to go on, else the code to fail with.
int gf_failpoint_check(const char* site);

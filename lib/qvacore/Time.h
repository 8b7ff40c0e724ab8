// Clocks of the runtime: a wrapping millisecond tick for intervals and the wall clock in milliseconds.
#pragma once

#include <cstdint>

namespace QvaCore {

// Milliseconds from a monotonic clock as an unsigned 32-bit number that wraps about every 49.7 days.
// Take differences in unsigned 32-bit arithmetic: (uint32_t)(now - then) is right across the wrap.
uint32_t SystemTickCount();

// Milliseconds since 1970 from the wall clock.
int64_t TimeNowMillis();

// Adds a fixed offset to every later SystemTickCount, so that tests can run the tick across its wrap.
void SetTickCountOffset(uint32_t offset);

}  // namespace QvaCore

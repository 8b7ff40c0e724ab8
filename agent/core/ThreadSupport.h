#pragma once
// What the database layer needs of the runtime's threads and clock.

#include <cstdint>
#include <string>

namespace QvaCore {
class CRunnable;
}

namespace GFAgent {

// Milliseconds of a monotonic clock, wrapping at 32 bits.
uint32_t SystemTickCount();
// The thread's name, "<Unknown>" without a thread.
std::string RunnableName(const QvaCore::CRunnable* thread);

}  // namespace GFAgent

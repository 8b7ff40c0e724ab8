#include "agent/core/ThreadSupport.h"

#include <chrono>

namespace GFAgent {

uint32_t SystemTickCount()
{
    using namespace std::chrono;
    return static_cast<uint32_t>(duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count());
}

std::string RunnableName(const QvaCore::CRunnable* thread)
{
    return thread ? "<Thread>" : "<Unknown>";
}

}  // namespace GFAgent

#include "qvacore/Time.h"

#include <atomic>
#include <ctime>

namespace QvaCore {

namespace {
std::atomic<uint32_t> g_tickOffset{0};

int64_t ClockMillis(clockid_t clock) {
  timespec ts{};
  clock_gettime(clock, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}
}  // namespace

uint32_t SystemTickCount() {
  return static_cast<uint32_t>(ClockMillis(CLOCK_MONOTONIC)) + g_tickOffset.load(std::memory_order_relaxed);
}

int64_t TimeNowMillis() { return ClockMillis(CLOCK_REALTIME); }

void SetTickCountOffset(uint32_t offset) { g_tickOffset.store(offset, std::memory_order_relaxed); }

}  // namespace QvaCore

#include "qvacore/Time.h"

#include <gtest/gtest.h>

#include <chrono>
#include <ctime>
#include <thread>

namespace {

TEST(Ticks, DifferencesAreRightAcrossTheWrap) {
  QvaCore::SetTickCountOffset(0);
  uint32_t raw = QvaCore::SystemTickCount();
  // Place the tick 20 ms before the wrap.
  QvaCore::SetTickCountOffset(0xFFFFFFECu - raw);
  uint32_t before = QvaCore::SystemTickCount();
  std::this_thread::sleep_for(std::chrono::milliseconds(60));
  uint32_t after = QvaCore::SystemTickCount();
  QvaCore::SetTickCountOffset(0);

  EXPECT_GE(before, 0xFFFFFFECu);
  EXPECT_LT(after, before) << "the tick did not wrap";
  uint32_t elapsed = after - before;
  EXPECT_GE(elapsed, 55u);
  EXPECT_LT(elapsed, 5000u);
}

TEST(Ticks, WallClockMillis) {
  int64_t ms = QvaCore::TimeNowMillis();
  int64_t secs = static_cast<int64_t>(time(nullptr));
  EXPECT_LE(std::llabs(ms / 1000 - secs), 2);
}

}  // namespace

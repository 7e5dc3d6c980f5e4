#include "backend/platform/clock.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>

namespace vorpix {
namespace {

double whole_seconds_now() {
  return static_cast<double>(std::chrono::duration_cast<std::chrono::seconds>(
                                 std::chrono::system_clock::now().time_since_epoch())
                                 .count());
}

TEST(NowSeconds, WallClockWithFraction) {
  // Bracketed by the system clock read before and after, however long the
  // call takes on a loaded machine.
  const double before = whole_seconds_now();
  const double now = now_seconds();
  const double after = whole_seconds_now();
  EXPECT_GE(now, before);
  EXPECT_LT(now, after + 1.0);
  EXPECT_GT(now, 1.6e9) << "seconds since 1970, not a monotonic clock";
}

}  // namespace
}  // namespace vorpix

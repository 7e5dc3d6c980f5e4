/*
 * Turns the system clock's reading into a double of seconds since 1970.
 */
#include "backend/platform/clock.h"

#include <chrono>

namespace vorpix {

double now_seconds() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  if (since.count() < 0) return 0.0;
  const auto secs = std::chrono::duration_cast<std::chrono::seconds>(since);
  // What is left is under one second: 2.25 s splits into 2 and 250000000.
  const auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(since - secs);
  return static_cast<double>(secs.count()) + static_cast<double>(nanos.count()) / 1e9;
}

}  // namespace vorpix

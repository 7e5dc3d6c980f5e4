/*
 * Reads the system clock as fractional seconds since the Unix epoch, never below zero.
 */
#include "backend/job/job_clock.h"

#include <chrono>

namespace vorpix {

double job_clock_seconds() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  const double seconds = std::chrono::duration<double>(since).count();
  return seconds > 0.0 ? seconds : 0.0;
}

}  // namespace vorpix

// Wall-clock helpers the benchmarks share: milliseconds since a moment, and
// the median of a set of runs (the upper middle value of an even set).
#pragma once

#include <algorithm>
#include <chrono>
#include <vector>

namespace vorpix::bench {

using Clock = std::chrono::steady_clock;

inline double ms_since(Clock::time_point t0) {
  return std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
}

inline double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0.0 : v[v.size() / 2];
}

}  // namespace vorpix::bench

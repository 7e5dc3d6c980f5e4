// A caller's way to end a long computation early.
//
//   std::atomic<bool> cancelled{false};
//   auto groups = cluster_shots(photos, options, [&] { return cancelled.load(); });
//   if (!groups) return;   // it stopped: nothing of it is to be used
//
// The computation asks between its steps, from whichever thread does the
// step, and ends soon after the first true answer; what it would have made
// is dropped. An empty predicate never stops anything.
#pragma once

#include <atomic>
#include <functional>

namespace vorpix {

/// True once the computation is to end; safe to call from several threads.
using StopRequested = std::function<bool()>;

/// Whether \p stop is set and asks to stop now.
inline bool stop_requested(const StopRequested& stop) {
  return stop && stop();
}

/// \p stop as the tasks of one computation ask it, on any of their threads:
/// once one of them saw a stop, every later call answers true without
/// asking again.
class StopLatch {
 public:
  explicit StopLatch(const StopRequested& stop) : stop_(stop) {}
  StopLatch(const StopLatch&) = delete;
  StopLatch& operator=(const StopLatch&) = delete;

  bool operator()() {
    if (seen()) return true;
    if (!stop_requested(stop_)) return false;
    seen_.store(true, std::memory_order_relaxed);
    return true;
  }
  /// Whether a stop was seen, without asking.
  bool seen() const { return seen_.load(std::memory_order_relaxed); }

 private:
  const StopRequested& stop_;
  std::atomic<bool> seen_{false};
};

}  // namespace vorpix

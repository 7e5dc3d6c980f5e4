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
#include <optional>
#include <utility>

namespace vorpix {

/// True once the computation is to end; safe to call from several threads.
using StopRequested = std::function<bool()>;

/// Whether \p stop is set and asks to stop now.
inline bool stop_requested(const StopRequested& stop) {
  return stop && stop();
}

/// What a computation answers when it ended at a stop.
struct Stopped {};

/// What a computation that looks for a stop answers: what it made, or
/// Stopped, when nothing it made is to be used.
///
///   Stoppable<Groups> groups = cluster_shots(photos, options, stop);
///   if (groups.stopped()) return;   // the caller asked it to end
///   for (const auto& group : groups.value()) ...
template <class T>
class Stoppable {
 public:
  Stoppable(T result) : result_(std::move(result)) {}
  Stoppable(Stopped) {}

  bool stopped() const { return !result_.has_value(); }
  /// What it made; throws std::bad_optional_access when it stopped.
  T& value() & { return result_.value(); }
  const T& value() const& { return result_.value(); }
  T value() && { return std::move(result_).value(); }

  bool operator==(const Stoppable&) const = default;

 private:
  std::optional<T> result_;
};

/// \p stop as the tasks of one computation ask it, on any of their threads:
/// once one of them saw a stop, every later call answers true without
/// asking again.
class StopLatch {
 public:
  /// Keeps its own copy of \p stop, so a latch made from a lambda outlives it.
  explicit StopLatch(StopRequested stop) : stop_(std::move(stop)) {}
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
  const StopRequested stop_;
  std::atomic<bool> seen_{false};
};

}  // namespace vorpix

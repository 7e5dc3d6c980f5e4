#pragma once
// What the caller of a decode can tell it besides the file: when its answer
// is no longer wanted (a cancelled job, a request past its time), so that a
// decode that waits for memory or runs outside this process stops then
// instead of finishing work nobody reads.
//
//   DecodeControl control{.cancelled = [&] { return job_cancelled(); },
//                         .deadline = steady_clock::now() + 30s};
//   auto image = decode_image(path, control);
//
// A default DecodeControl never stops: the decode takes as long as it needs
// (within its own limits).
#include <chrono>
#include <functional>
#include <optional>

namespace vorpix {

struct DecodeControl {
  using Clock = std::chrono::steady_clock;

  /// Polled now and then while the decode waits or runs; true: stop. May be
  /// called from another thread than the caller's, never after the decode
  /// has returned.
  std::function<bool()> cancelled = {};
  /// When the decode must be over; none: no time of the caller's.
  std::optional<Clock::time_point> deadline = {};

  /// Whether the caller asked the decode to stop, by a cancel or because its
  /// deadline has passed.
  bool should_stop() const {
    if (deadline && Clock::now() >= *deadline) return true;
    return cancelled && cancelled();
  }
  /// Whether the deadline, if any, has passed.
  bool past_deadline() const { return deadline && Clock::now() >= *deadline; }
};

}  // namespace vorpix

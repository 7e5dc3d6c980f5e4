#pragma once
// The memory every decode of one server takes from: the analysis of every
// engine, the pair verification, the AI review, the thumbnails, the original
// files the pages open, the frame export and its preview. Each asks for the
// bytes its file declares it will need (decode_claim.h) before it decodes,
// and waits while others hold too much, so that sixteen huge photos opened
// at once wait for each other instead of ending the program.
//
//   auto budget = MemoryBudget::for_this_process();          // once, at server start
//   VORPIX_ASSIGN_OR_RETURN(MemoryBudget::Hold hold, budget->admit(bytes, control));
//   decode(...);                                              // the bytes are held until `hold`
//   goes
//
// Decodes share half of the room this process has (the smaller of the
// system's available memory and what its memory cgroup leaves); the other
// half stays for the rest of the program. One decode that needs more than
// that share waits until it is alone and then may take up to the whole
// room; one that needs more than the whole room is refused at once.
// Waiters are let in in the order they came, so a large photo is not passed
// over for ever by small ones. A wait ends at the caller's deadline or
// cancel (DecodeControl) with a refusal that says why.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <utility>

#include "backend/imaging/decode_control.h"
#include "backend/platform/memory_room.h"

namespace vorpix {

/// Why an admission was refused: the photo is larger than can be held at
/// all, or its wait ended (the caller's deadline, its cancel).
enum class AdmissionRefusal { too_large, timed_out, cancelled };

/// A refused admission: why, and the text that tells the user.
struct Refused {
  AdmissionRefusal why = AdmissionRefusal::too_large;
  std::string text;
  /// The bytes asked for, and the most one admission could have held then.
  std::uint64_t bytes = 0;
  std::uint64_t largest = 0;
};

class MemoryBudget {
 public:
  /// How much decodes may hold together, and how much one decode may hold
  /// when it is alone (at least the first).
  struct Limits {
    std::uint64_t shared = 0;
    std::uint64_t largest = 0;
  };

  /// The limits a room gives: half of it shared (at least 256 MiB, never
  /// more than the room), all of it for one decode alone; 2 GiB for both
  /// when the room is not known.
  static Limits limits_for(const MemoryRoom& room);

  /// A budget that follows this process's room (read_memory_room()), read
  /// now and again whenever nothing is held, at most once a second.
  static std::shared_ptr<MemoryBudget> for_this_process();

  /// A budget of fixed limits (tests; a server started with a budget of
  /// its own).
  explicit MemoryBudget(Limits limits);

  /// A budget whose limits come from \p read_room, as for_this_process().
  explicit MemoryBudget(std::function<MemoryRoom()> read_room);

  MemoryBudget(const MemoryBudget&) = delete;
  MemoryBudget& operator=(const MemoryBudget&) = delete;

  /// Bytes held from a budget; given back when it goes (or at release()).
  class Hold {
   public:
    Hold() = default;
    Hold(Hold&& o) noexcept
        : budget_(std::exchange(o.budget_, nullptr)), bytes_(std::exchange(o.bytes_, 0)) {}
    Hold& operator=(Hold&& o) noexcept;
    ~Hold() { release(); }
    Hold(const Hold&) = delete;
    Hold& operator=(const Hold&) = delete;

    std::uint64_t bytes() const { return bytes_; }
    void release();

   private:
    friend class MemoryBudget;
    Hold(MemoryBudget* budget, std::uint64_t bytes) : budget_(budget), bytes_(bytes) {}
    MemoryBudget* budget_ = nullptr;
    std::uint64_t bytes_ = 0;
  };

  /// Holds \p bytes once they fit beside what is held (or, for more than
  /// the shared limit, once nothing else is held), waiting until then.
  /// Refused at once when \p bytes are more than the largest limit
  /// ("内存不足: 解码这张图片需要 N MiB，超过可用的 M MiB"); refused when
  /// \p control's deadline passes or its cancel is seen first. The cancel
  /// is asked without any lock of the budget held.
  std::expected<Hold, Refused> admit(std::uint64_t bytes, const DecodeControl& control = {});

  /// The limits now.
  Limits limits() const;
  /// Bytes held now.
  std::uint64_t held() const;
  /// Admissions waiting now.
  std::size_t waiting() const;
  /// The most admissions held at once since the budget was made.
  std::size_t most_holds() const;

  /// Waits (up to \p timeout) until \p count admissions are waiting; for
  /// tests that must know a request reached its wait.
  bool wait_for_waiters(std::size_t count, std::chrono::milliseconds timeout) const;

 private:
  void give_back(std::uint64_t bytes);
  void refresh_if_idle(std::unique_lock<std::mutex>& lock);
  bool fits(std::uint64_t bytes) const;

  std::function<MemoryRoom()> read_room_;
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  Limits limits_;
  std::chrono::steady_clock::time_point read_at_{};
  std::uint64_t held_ = 0;
  std::size_t holds_ = 0;
  std::size_t most_holds_ = 0;
  std::uint64_t next_ticket_ = 0;
  std::deque<std::uint64_t> queue_;
};

/// The text of a refusal for a request of \p bytes beyond \p largest.
std::string too_large_for_memory_text(std::uint64_t bytes, std::uint64_t largest);

}  // namespace vorpix

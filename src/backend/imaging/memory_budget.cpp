#include "backend/imaging/memory_budget.h"

#include <algorithm>
#include <cmath>

#include <fmt/format.h>

namespace vorpix {
namespace {

using Clock = std::chrono::steady_clock;

constexpr std::uint64_t kMiB = std::uint64_t{1} << 20;
// A tight machine still decodes one ordinary photo at a time.
constexpr std::uint64_t kLeastShared = 256 * kMiB;
// What decodes share when the system says nothing of its memory.
constexpr std::uint64_t kUnknownRoom = 2048 * kMiB;
// The room is read again at most this often, and only while nothing is
// held: what the decodes hold would otherwise count against them twice.
constexpr auto kRereadEvery = std::chrono::seconds(1);
// How often a waiter with a cancel of its caller's asks it.
constexpr auto kCancelPoll = std::chrono::milliseconds(20);

std::uint64_t mib_up(std::uint64_t bytes) {
  return (bytes + kMiB - 1) / kMiB;
}

}  // namespace

std::string too_large_for_memory_text(std::uint64_t bytes, std::uint64_t largest) {
  return fmt::format("内存不足: 解码这张图片需要 {} MiB，超过可用的 {} MiB", mib_up(bytes),
                     largest / kMiB);
}

MemoryBudget::Limits MemoryBudget::limits_for(const MemoryRoom& room) {
  const auto bytes = room.bytes();
  if (!bytes) return {kUnknownRoom, kUnknownRoom};
  const std::uint64_t shared = std::min(*bytes, std::max(*bytes / 2, kLeastShared));
  return {shared, std::max(shared, *bytes)};
}

std::shared_ptr<MemoryBudget> MemoryBudget::for_this_process() {
  return std::make_shared<MemoryBudget>([] { return read_memory_room(); });
}

MemoryBudget::MemoryBudget(Limits limits) : limits_(limits) {
  limits_.largest = std::max(limits_.largest, limits_.shared);
}

MemoryBudget::MemoryBudget(std::function<MemoryRoom()> read_room)
    : read_room_(std::move(read_room)), limits_(limits_for(read_room_())), read_at_(Clock::now()) {}

MemoryBudget::Hold& MemoryBudget::Hold::operator=(Hold&& o) noexcept {
  if (this != &o) {
    release();
    budget_ = std::exchange(o.budget_, nullptr);
    bytes_ = std::exchange(o.bytes_, 0);
  }
  return *this;
}

void MemoryBudget::Hold::release() {
  if (budget_ != nullptr) std::exchange(budget_, nullptr)->give_back(std::exchange(bytes_, 0));
}

void MemoryBudget::give_back(std::uint64_t bytes) {
  {
    std::lock_guard lock(mutex_);
    held_ -= std::min(held_, bytes);
    --holds_;
  }
  changed_.notify_all();
}

void MemoryBudget::refresh_if_idle(std::unique_lock<std::mutex>&) {
  if (!read_room_ || held_ != 0 || !queue_.empty()) return;
  const auto now = Clock::now();
  if (now - read_at_ < kRereadEvery) return;
  // A few small files under /proc and /sys: cheap enough under our own
  // lock, and never under the state lock.
  limits_ = limits_for(read_room_());
  read_at_ = now;
}

bool MemoryBudget::fits(std::uint64_t bytes) const {
  return held_ == 0 || held_ + bytes <= limits_.shared;
}

std::expected<MemoryBudget::Hold, Refused> MemoryBudget::admit(std::uint64_t bytes,
                                                               const DecodeControl& control) {
  const auto started = Clock::now();
  std::unique_lock lock(mutex_);
  refresh_if_idle(lock);
  if (bytes > limits_.largest) {
    return std::unexpected(Refused{AdmissionRefusal::too_large,
                                   too_large_for_memory_text(bytes, limits_.largest), bytes,
                                   limits_.largest});
  }
  const std::uint64_t ticket = next_ticket_++;
  queue_.push_back(ticket);
  changed_.notify_all();
  const auto leave = [&](AdmissionRefusal why, std::string text) {
    queue_.erase(std::find(queue_.begin(), queue_.end(), ticket));
    lock.unlock();
    // The one behind may fit now that this one no longer stands first.
    changed_.notify_all();
    return std::unexpected(Refused{why, std::move(text), bytes, limits_.largest});
  };
  while (true) {
    if (queue_.front() == ticket && fits(bytes)) {
      queue_.pop_front();
      held_ += bytes;
      most_holds_ = std::max(most_holds_, ++holds_);
      lock.unlock();
      changed_.notify_all();
      return Hold(this, bytes);
    }
    if (control.deadline && Clock::now() >= *control.deadline) {
      const double waited = std::chrono::duration<double>(Clock::now() - started).count();
      return leave(AdmissionRefusal::timed_out,
                   fmt::format("内存不足: 等待 {:.0f} 秒后仍没有 {} MiB 内存可用于解码这张图片",
                               std::ceil(waited), mib_up(bytes)));
    }
    if (control.cancelled) {
      auto until = Clock::now() + kCancelPoll;
      if (control.deadline) until = std::min(until, *control.deadline);
      changed_.wait_until(lock, until);
      // The caller's cancel may take locks of its own (the job reads the
      // shared state): it is never asked under ours.
      lock.unlock();
      const bool cancelled = control.cancelled();
      lock.lock();
      if (cancelled) return leave(AdmissionRefusal::cancelled, "已取消: 解码在等待内存时被取消");
    } else if (control.deadline) {
      changed_.wait_until(lock, *control.deadline);
    } else {
      changed_.wait(lock);
    }
  }
}

MemoryBudget::Limits MemoryBudget::limits() const {
  std::lock_guard lock(mutex_);
  return limits_;
}

std::uint64_t MemoryBudget::held() const {
  std::lock_guard lock(mutex_);
  return held_;
}

std::size_t MemoryBudget::waiting() const {
  std::lock_guard lock(mutex_);
  return queue_.size();
}

std::size_t MemoryBudget::most_holds() const {
  std::lock_guard lock(mutex_);
  return most_holds_;
}

bool MemoryBudget::wait_for_waiters(std::size_t count, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, timeout, [&] { return queue_.size() >= count; });
}

}  // namespace vorpix

#pragma once
// The job threads that one server has started, so that the server can tell
// whether one is still finishing, ask them all to end when it stops, and
// wait for them a bounded time.
//
// Each server start makes one registry and hands it to every job it starts
// (JobContext::jobs); a job holds its Ticket for as long as its thread
// runs, and the ticket keeps the registry alive, so a job that outlives its
// server can still leave it.
//
//   auto jobs = std::make_shared<JobRegistry>();
//   JobRegistry::Ticket ticket = jobs->enter(state, generation, stop_flag);
//   ...                                        // the job thread runs
//   jobs->stop_all(std::chrono::seconds(10));  // at the server's stop

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "backend/state/shared_state.h"

namespace vorpix {

/// Made with std::make_shared (enter() hands out tickets that share it).
class JobRegistry : public std::enable_shared_from_this<JobRegistry> {
 public:
  /// A registered job; leaves the registry when destroyed. Move-only.
  class Ticket {
   public:
    Ticket(Ticket&& other) noexcept;
    Ticket(const Ticket&) = delete;
    Ticket& operator=(const Ticket&) = delete;
    Ticket& operator=(Ticket&&) = delete;
    ~Ticket();

   private:
    friend class JobRegistry;
    Ticket(std::shared_ptr<JobRegistry> registry, std::uint64_t id);
    std::shared_ptr<JobRegistry> registry_;
    std::uint64_t id_;
  };

  /// Registers a job that publishes into \p state under \p generation and
  /// watches \p stop; it counts as running until the ticket is destroyed.
  Ticket enter(const SharedStateHandle& state, std::uint64_t generation,
               std::shared_ptr<std::atomic<bool>> stop);

  /// Jobs registered and not yet gone.
  std::size_t running() const;

  /// Waits up to \p budget for every registered job to be gone; answers how
  /// many still run afterwards.
  std::size_t wait_until_idle(std::chrono::milliseconds budget);

  /// Sets every registered job's stop flag and, where the job still owns its
  /// job state, that state's cancel request; then wait_until_idle(budget).
  std::size_t stop_all(std::chrono::milliseconds budget);

 private:
  struct Entry {
    std::uint64_t id;
    std::weak_ptr<SharedState> state;
    std::uint64_t generation;
    std::shared_ptr<std::atomic<bool>> stop;
  };
  void leave(std::uint64_t id);

  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<Entry> entries_;
  std::uint64_t next_id_ = 0;
};

}  // namespace vorpix

/*
 * Keeps a list of running jobs so that a caller can signal them all and wait for them to end.
 * Entering returns a ticket whose destruction removes the entry and wakes the waiters, so a job
 * counts as running for as long as its ticket lives.
 */
#include "backend/job/job_registry.h"

#include <algorithm>
#include <utility>

namespace vorpix {

JobRegistry::Ticket::Ticket(std::shared_ptr<JobRegistry> registry, std::uint64_t id)
    : registry_(std::move(registry)), id_(id) {}

// Moving empties the source's registry pointer, so its destructor removes nothing.
JobRegistry::Ticket::Ticket(Ticket&& other) noexcept
    : registry_(std::move(other.registry_)), id_(std::exchange(other.id_, 0)) {}

JobRegistry::Ticket::~Ticket() {
  if (registry_) registry_->leave(id_);
}

JobRegistry::Ticket JobRegistry::enter(const SharedStateHandle& state, std::uint64_t generation,
                                       std::shared_ptr<std::atomic<bool>> stop) {
  std::lock_guard lock(mutex_);
  const std::uint64_t id = ++next_id_;
  entries_.push_back({id, state, generation, std::move(stop)});
  // Needs a registry owned by a shared_ptr; the ticket then keeps it alive.
  return Ticket(shared_from_this(), id);
}

void JobRegistry::leave(std::uint64_t id) {
  {
    std::lock_guard lock(mutex_);
    std::erase_if(entries_, [id](const Entry& e) { return e.id == id; });
  }
  changed_.notify_all();
}

std::size_t JobRegistry::running() const {
  std::lock_guard lock(mutex_);
  return entries_.size();
}

std::size_t JobRegistry::wait_until_idle(std::chrono::milliseconds budget) {
  std::unique_lock lock(mutex_);
  // Returns early once the list is empty; otherwise the result counts the jobs left when the
  // budget ran out.
  changed_.wait_for(lock, budget, [&] { return entries_.empty(); });
  return entries_.size();
}

std::size_t JobRegistry::stop_all(std::chrono::milliseconds budget) {
  std::vector<Entry> entries;
  {
    std::lock_guard lock(mutex_);
    entries = entries_;
  }
  // The state lock is taken outside ours: a job leaving the registry never
  // waits for us while holding its state.
  for (const auto& entry : entries) {
    if (entry.stop) entry.stop->store(true);
    if (auto state = entry.state.lock()) {
      std::lock_guard lock(state->mutex);
      // A state that has moved on to a newer job is not cancelled.
      if (state->job.generation == entry.generation) state->job.cancel_requested = true;
    }
  }
  return wait_until_idle(budget);
}

}  // namespace vorpix

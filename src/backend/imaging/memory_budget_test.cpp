/*
 * Checks how the budget derives its limits, queues admissions, refuses them and takes bytes back.
 * Blocking requests run on their own threads through admit_later, while the test thread holds or
 * releases bytes to decide when they may proceed. Before asserting that a request is blocked, a
 * test waits for it to appear in the queue, so the outcome rests on that state and not on sleeps.
 * Budgets have fixed limits except where the limits themselves are tested, so the machine's memory
 * does not matter.
 */
#include "backend/imaging/memory_budget.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <optional>
#include <thread>
#include <vector>

namespace vorpix {
namespace {

using namespace std::chrono_literals;

constexpr std::uint64_t MiB = std::uint64_t{1} << 20;
constexpr std::uint64_t GiB = std::uint64_t{1} << 30;
// How long a test waits for something that must happen; only a broken
// budget makes it wait that long.
constexpr auto kDeadline = 60s;

using Admission = std::expected<MemoryBudget::Hold, Refused>;

std::future<Admission> admit_later(MemoryBudget& budget, std::uint64_t bytes,
                                   DecodeControl control = {}) {
  // The async policy forces a thread of its own; a deferred call would not start until get(), and
  // wait_for_waiters would time out. The budget is captured by reference and must outlive the
  // future, whose destructor waits for the call to end.
  return std::async(std::launch::async,
                    [&budget, bytes, control] { return budget.admit(bytes, control); });
}

// False also for a call that has not reached the budget yet, so it proves blocking only after
// wait_for_waiters has seen the request queued.
bool ready(const std::future<Admission>& f) {
  return f.wait_for(0s) == std::future_status::ready;
}

TEST(MemoryBudget, LimitsFollowTheRoom) {
  struct Case {
    const char* name;
    MemoryRoom room;
    std::uint64_t shared, largest;
  };
  // At 300 MiB the half, 150, is raised to 256; at 100 MiB the same floor is cut back to the room,
  // 100.
  const Case cases[] = {
      {"half shared, all of it for one alone", {8 * GiB, std::nullopt}, 4 * GiB, 8 * GiB},
      {"the cgroup's room when it is the smaller", {8 * GiB, 3 * GiB}, 1536 * MiB, 3 * GiB},
      {"at least 256 MiB shared", {300 * MiB, std::nullopt}, 256 * MiB, 300 * MiB},
      {"never more than the room", {100 * MiB, std::nullopt}, 100 * MiB, 100 * MiB},
      {"unknown room", {std::nullopt, std::nullopt}, 2 * GiB, 2 * GiB},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const MemoryBudget::Limits limits = MemoryBudget::limits_for(c.room);
    EXPECT_EQ(limits.shared, c.shared);
    EXPECT_EQ(limits.largest, c.largest);
    // A budget that reads its room takes the same limits.
    const MemoryBudget budget([&] { return c.room; });
    EXPECT_EQ(budget.limits().shared, c.shared);
    EXPECT_EQ(budget.limits().largest, c.largest);
  }
}

TEST(MemoryBudget, AnAdmissionWaitsUntilItFitsBesideWhatIsHeld) {
  MemoryBudget budget({100 * MiB, 100 * MiB});
  auto first = budget.admit(60 * MiB);
  ASSERT_TRUE(first);
  EXPECT_EQ(budget.held(), 60 * MiB);
  auto fits = budget.admit(40 * MiB);
  ASSERT_TRUE(fits);
  // 60 + 40 fills the share, so 30 more must queue. A request that fits enters and leaves the
  // queue under one lock, so wait_for_waiters cannot mistake it for a waiter.
  auto second = admit_later(budget, 30 * MiB);
  ASSERT_TRUE(budget.wait_for_waiters(1, kDeadline));
  EXPECT_FALSE(ready(second));
  fits->release();  // 60 held: 30 more still fit
  ASSERT_EQ(second.wait_for(kDeadline), std::future_status::ready);
  auto got = second.get();
  ASSERT_TRUE(got);
  EXPECT_EQ(budget.held(), 90 * MiB);
  EXPECT_EQ(budget.most_holds(), 2u);
  first->release();
  got->release();
  EXPECT_EQ(budget.held(), 0u);
  EXPECT_EQ(budget.waiting(), 0u);
}

TEST(MemoryBudget, MoreThanTheWholeIsRefusedAtOnceWithTheReason) {
  MemoryBudget budget({100 * MiB, 300 * MiB});
  auto held = budget.admit(100 * MiB);  // the refusal does not wait for it
  ASSERT_TRUE(held);
  // One byte over shows the rounding in the text: the request rounds up to 301 MiB, the limit down
  // to 300.
  auto refused = budget.admit(300 * MiB + 1);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().why, AdmissionRefusal::too_large);
  EXPECT_EQ(refused.error().text, "内存不足: 解码这张图片需要 301 MiB，超过可用的 300 MiB");
  EXPECT_EQ(refused.error().bytes, 300 * MiB + 1);
  EXPECT_EQ(refused.error().largest, 300 * MiB);
  EXPECT_EQ(budget.waiting(), 0u);
}

TEST(MemoryBudget, OneLargerThanTheShareWaitsToBeAloneAndNoneGetsPastIt) {
  MemoryBudget budget({100 * MiB, 300 * MiB});
  auto small = budget.admit(10 * MiB);
  ASSERT_TRUE(small);
  // 250 is above the share of 100 but within the largest limit, so it is queued, not refused, and
  // fits only when nothing is held.
  auto large = admit_later(budget, 250 * MiB);
  ASSERT_TRUE(budget.wait_for_waiters(1, kDeadline));
  // Would fit beside the small one, but the large one came first.
  auto later = admit_later(budget, 10 * MiB);
  ASSERT_TRUE(budget.wait_for_waiters(2, kDeadline));
  EXPECT_FALSE(ready(large));
  EXPECT_FALSE(ready(later));
  small->release();
  ASSERT_EQ(large.wait_for(kDeadline), std::future_status::ready);
  auto alone = large.get();
  ASSERT_TRUE(alone);
  EXPECT_EQ(budget.held(), 250 * MiB);
  // The later request is still queued: 250 + 10 exceeds the share, although the large one has left
  // the front.
  ASSERT_TRUE(budget.wait_for_waiters(1, kDeadline));
  EXPECT_FALSE(ready(later));
  alone->release();
  ASSERT_EQ(later.wait_for(kDeadline), std::future_status::ready);
  EXPECT_TRUE(later.get());
  // The three holds followed one another; a peak of 2 would mean the later request had slipped in
  // beside another.
  EXPECT_EQ(budget.most_holds(), 1u);
}

TEST(MemoryBudget, AWaitEndsAtTheCallersCancelOrDeadline) {
  MemoryBudget budget({100 * MiB, 100 * MiB});
  auto all = budget.admit(100 * MiB);
  ASSERT_TRUE(all);
  {
    // Declared before the future, so the flag is still alive when the future's destructor waits
    // for the thread that reads it.
    std::atomic<bool> cancel{false};
    auto waiting = admit_later(
        budget, 1 * MiB, {.cancelled = [&] { return cancel.load(); }, .deadline = std::nullopt});
    ASSERT_TRUE(budget.wait_for_waiters(1, kDeadline));
    EXPECT_FALSE(ready(waiting));
    cancel = true;
    ASSERT_EQ(waiting.wait_for(kDeadline), std::future_status::ready);
    const auto got = waiting.get();
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().why, AdmissionRefusal::cancelled);
    EXPECT_EQ(budget.waiting(), 0u);
  }
  {
    const auto t0 = DecodeControl::Clock::now();
    // Runs on the test's own thread: the full share is held throughout, so only the deadline can
    // end this wait.
    const auto got = budget.admit(2 * MiB, {.cancelled = {}, .deadline = t0 + 50ms});
    ASSERT_FALSE(got);
    EXPECT_GE(DecodeControl::Clock::now(), t0 + 50ms);
    EXPECT_EQ(got.error().why, AdmissionRefusal::timed_out);
    EXPECT_NE(got.error().text.find("仍没有 2 MiB 内存可用于解码这张图片"), std::string::npos)
        << got.error().text;
    EXPECT_EQ(budget.waiting(), 0u);
  }
  // A waiter that gave up lets the one behind it in.
  all->release();
  // Needs the entire share and the front of the queue, so a ticket left by either refused request
  // would block it for good.
  EXPECT_TRUE(budget.admit(100 * MiB));
}

TEST(MemoryBudget, AWaiterThatGivesUpLetsTheOneBehindItIn) {
  MemoryBudget budget({100 * MiB, 200 * MiB});
  auto small = budget.admit(50 * MiB);
  ASSERT_TRUE(small);
  std::atomic<bool> cancel{false};
  auto large = admit_later(budget, 200 * MiB,
                           {.cancelled = [&] { return cancel.load(); }, .deadline = std::nullopt});
  ASSERT_TRUE(budget.wait_for_waiters(1, kDeadline));
  // 50 + 50 just fits the share, so only its place behind the large request holds it back. The
  // small hold is never released here, which leaves the cancel as the one event that can let it
  // in.
  auto behind = admit_later(budget, 50 * MiB);
  ASSERT_TRUE(budget.wait_for_waiters(2, kDeadline));
  cancel = true;
  ASSERT_EQ(behind.wait_for(kDeadline), std::future_status::ready);
  EXPECT_TRUE(behind.get());
  EXPECT_FALSE(large.get());
}

}  // namespace
}  // namespace vorpix

#include "core/stop_request.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace vorpix {
namespace {

// A stop predicate that counts the copies of itself alive.
struct CountedStop {
  explicit CountedStop(std::shared_ptr<int> alive, bool answer = false)
      : alive(std::move(alive)), answer(answer) {
    ++*this->alive;
  }
  CountedStop(const CountedStop& other) : alive(other.alive), answer(other.answer) { ++*alive; }
  CountedStop& operator=(const CountedStop&) = delete;
  ~CountedStop() { --*alive; }
  bool operator()() const { return answer; }

  std::shared_ptr<int> alive;
  bool answer;
};

// A latch made from a lambda (or any predicate made for it alone) holds a
// copy of it, not a reference to a temporary that is gone once it is made.
TEST(StopLatch, KeepsItsOwnCopyOfThePredicate) {
  auto alive = std::make_shared<int>(0);
  {
    StopLatch latch(StopRequested(CountedStop(alive, true)));
    ASSERT_EQ(*alive, 1) << "the latch's copy outlives the temporary it was made from";
    EXPECT_TRUE(latch());
  }
  EXPECT_EQ(*alive, 0);
}

// Once one thread saw the stop, every later call says stop without asking
// again, whatever the predicate would answer now.
TEST(StopLatch, KeepsTheFirstStopSeen) {
  int calls = 0;
  StopLatch latch([&] { return ++calls == 2; });
  EXPECT_FALSE(latch.seen());
  EXPECT_FALSE(latch());
  EXPECT_TRUE(latch());
  std::vector<std::thread> askers;
  for (int i = 0; i < 4; ++i) askers.emplace_back([&] { EXPECT_TRUE(latch()); });
  for (auto& t : askers) t.join();
  EXPECT_TRUE(latch.seen());
  EXPECT_EQ(calls, 2);

  StopLatch never{StopRequested{}};
  EXPECT_FALSE(never());
  EXPECT_FALSE(never.seen());
}

TEST(Stoppable, TellsAStopFromAResult) {
  const Stoppable<std::string> made = std::string("groups");
  ASSERT_FALSE(made.stopped());
  EXPECT_EQ(made.value(), "groups");
  const Stoppable<std::string> stopped = Stopped{};
  EXPECT_TRUE(stopped.stopped());
  EXPECT_THROW((void)stopped.value(), std::bad_optional_access);
  EXPECT_NE(made, stopped);
}

}  // namespace
}  // namespace vorpix

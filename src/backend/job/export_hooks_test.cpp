/*
 * Binds both export hooks to a small local state and checks that they write to and read from that
 * very object.
 */
#include "backend/job/export_hooks.h"

#include <gtest/gtest.h>

namespace vorpix {
namespace {

// The parts of a shared state the hooks touch.
struct ExportState {
  std::mutex mutex;
  struct {
    std::uint64_t done = 0;
    std::uint64_t total = 0;
    // Differs from the name reported below, so the check cannot pass on the starting value.
    std::string current = "old.jpg";
    bool cancel_requested = false;
  } watermark;
};

TEST(ExportHooks, PublishProgressAndReadTheCancelFlag) {
  auto state = std::make_shared<ExportState>();
  auto progress = make_export_progress_hook(state);
  auto cancelled = make_export_cancel_hook(state);
  progress(3, 10, "IMG_3.jpg");
  EXPECT_EQ(state->watermark.done, 3u);
  EXPECT_EQ(state->watermark.total, 10u);
  EXPECT_EQ(state->watermark.current, "IMG_3.jpg");
  EXPECT_FALSE(cancelled());
  // Set after the hook was made, so the hook must read the flag at each call.
  state->watermark.cancel_requested = true;
  EXPECT_TRUE(cancelled());
  EXPECT_EQ(state->watermark.done, 3u) << "asking changes nothing";
}

}  // namespace
}  // namespace vorpix

// The fast job's photos admitted into a memory budget by what their files
// declare: flat PNGs of a hundred kilobytes that decode to a hundred
// megabytes each, a photo too large for the whole budget, and a cancel that
// comes while photos wait for room.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <memory>
#include <string>

#include <fmt/format.h>

#include "backend/imaging/decode_claim.h"
#include "backend/imaging/memory_budget.h"
#include "backend/job/analysis_run.h"
#include "shoot_fixture.h"
#include "support/imaging_fixtures.h"
#include "support/temp_dir.h"

namespace vorpix {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::DirectJob;
using testing::TempDir;

constexpr auto kDeadline = 2min;  // only a broken admission waits this long

// A flat 6000 x 6000 PNG: about 110 KB that decode to 108 MB.
fs::path flat_png(const fs::path& out) {
  fs::create_directories(out.parent_path());
  EXPECT_EQ(
      imaging_fixtures::run_fixture_script("make_flat_png.py", {out.string(), "6000", "6000"}), 0);
  return out;
}

StartRequest fast_start(const fs::path& folder) {
  StartRequest r;
  r.folder = folder.string();
  r.mode = "copy";
  r.engine = "fast";
  r.prescreen_enabled = true;
  return r;
}

TEST(FastJobMemory, SixteenSmallFilesOfHugePicturesAreNotDecodedAllAtOnce) {
  TempDir dir;
  const fs::path one = flat_png(dir / "flat.png");
  ASSERT_LT(fs::file_size(one), 1u << 20);
  const fs::path folder = dir / "shoot";
  fs::create_directories(folder);
  for (int i = 0; i < 16; ++i) fs::copy_file(one, folder / fmt::format("IMG_{:02}.png", i));
  const std::uint64_t claim =
      decode_memory_claim(folder / "IMG_00.png", DecodeUse::fitted, kFastAnalysisSide).bytes;
  ASSERT_GE(claim, std::uint64_t{6000} * 6000 * 3);
  // Room for one and a half of them: however many threads the pool has,
  // one photo decodes at a time.
  auto budget = std::make_shared<MemoryBudget>(MemoryBudget::Limits{claim * 3 / 2, claim * 3 / 2});
  DirectJob job;
  job.ctx.memory = budget;
  job.run(fast_start(folder));
  std::lock_guard lock(job.shared->mutex);
  ASSERT_EQ(job.shared->job.status, "done") << job.shared->job.error.value_or("");
  EXPECT_TRUE(job.shared->job.skipped.empty());
  EXPECT_EQ(job.shared->job.events.size(), 16u);
  EXPECT_EQ(budget->most_holds(), 1u);
  EXPECT_EQ(budget->held(), 0u);
}

TEST(FastJobMemory, APhotoLargerThanTheWholeBudgetIsSkippedWithTheReason) {
  TempDir dir;
  const fs::path folder = dir / "shoot";
  flat_png(folder / "huge.png");
  imaging_fixtures::write_bytes(
      folder / "small.jpg", imaging_fixtures::jpeg_of(imaging_fixtures::gradient_image(300, 200)));
  auto budget = std::make_shared<MemoryBudget>(MemoryBudget::Limits{64u << 20, 64u << 20});
  DirectJob job;
  job.ctx.memory = budget;
  job.run(fast_start(folder));
  std::lock_guard lock(job.shared->mutex);
  ASSERT_EQ(job.shared->job.status, "done") << job.shared->job.error.value_or("");
  ASSERT_EQ(job.shared->job.skipped.size(), 1u);
  EXPECT_EQ(job.shared->job.skipped[0].path, (folder / "huge.png").string());
  EXPECT_TRUE(job.shared->job.skipped[0].reason.starts_with("内存不足: 解码这张图片需要"))
      << job.shared->job.skipped[0].reason;
  EXPECT_TRUE(job.shared->job.skipped[0].reason.ends_with("超过可用的 64 MiB"))
      << job.shared->job.skipped[0].reason;
  ASSERT_TRUE(job.shared->session.has_value());
}

TEST(FastJobMemory, ACancelEndsTheWaitForRoom) {
  TempDir dir;
  const fs::path folder = dir / "shoot";
  for (int i = 0; i < 3; ++i) {
    imaging_fixtures::write_bytes(
        folder / fmt::format("IMG_{}.jpg", i),
        imaging_fixtures::jpeg_of(imaging_fixtures::gradient_image(300, 200)));
  }
  auto budget = std::make_shared<MemoryBudget>(MemoryBudget::Limits{256u << 20, 256u << 20});
  // Everything held elsewhere (thumbnails, say): the photos wait.
  auto elsewhere = budget->admit(256u << 20);
  ASSERT_TRUE(elsewhere);
  DirectJob job;
  job.ctx.memory = budget;
  auto run = std::async(std::launch::async, [&] { job.run(fast_start(folder)); });
  ASSERT_TRUE(budget->wait_for_waiters(1, kDeadline));
  {
    std::lock_guard lock(job.shared->mutex);
    job.shared->job.cancel_requested = true;
  }
  if (run.wait_for(kDeadline) != std::future_status::ready) {
    ADD_FAILURE() << "the wait for memory ignored the cancel";
    std::abort();  // the job's threads cannot be joined
  }
  run.get();
  EXPECT_EQ(budget->waiting(), 0u);
  EXPECT_EQ(budget->held(), 256u << 20);
  std::lock_guard lock(job.shared->mutex);
  EXPECT_EQ(job.shared->job.status, "cancelled");
  EXPECT_FALSE(job.shared->session.has_value());
}

}  // namespace
}  // namespace vorpix

/*
 * Runs the export on small photos in a temporary folder, first as the bare loop and then as the
 * threaded job, and checks the files, counts, progress reports and job state it leaves. The Export
 * fixture writes the photos and collects the reports; ExportJob adds a session and waits for the
 * thread's future before it reads the state. Cancels and disk faults are timed by counting how
 * often the loop asks its cancel callback. The status view is tested on states filled in by hand.
 */
#include "backend/watermark/export_job.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <cstdlib>
#include <ctime>
#include <future>

#include <opencv2/imgcodecs.hpp>

#include "backend/watermark/frame_render.h"
#include "support/imaging_fixtures.h"
#include "support/pipe_guard.h"
#include "support/temp_dir.h"

namespace vorpix {
namespace {

using namespace testing;
using imaging_fixtures::gradient_image;
using imaging_fixtures::jpeg_of;

namespace fs = std::filesystem;

// Stands still, so start and finish times can be compared exactly.
double fixed_clock() {
  return 1000.0;
}

// Sorted because a directory is listed in no set order. Hidden files are included, so a part file
// left behind would show up.
std::vector<std::string> files_in(const fs::path& folder) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(folder))
    names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

// Two winners share the name IMG_1.jpg to force numbering, and their widths of 64 and 48 tell
// their frames apart. One file is no image, and one has a name that begins with a dot.
class Export : public ::testing::Test {
 protected:
  Export() {
    write_bytes(dir / "a/IMG_1.jpg", jpeg_of(gradient_image(64, 48)));
    write_bytes(dir / "b/IMG_1.jpg", jpeg_of(gradient_image(48, 64)));
    write_bytes(dir / "c/broken.jpg", "not a photo");
    write_bytes(dir / "c/.hidden.jpg", jpeg_of(gradient_image(32, 32)));
  }

  // Calls the loop directly on the caller's thread, without a gate, and keeps each progress call
  // as text such as "1/3 IMG_1.jpg".
  std::expected<ExportSummary, std::string> run(
      const std::vector<std::string>& winners, const fs::path& out,
      std::function<bool()> cancelled = [] { return false; }, MemoryBudget* budget = nullptr) {
    return export_watermarked(
        dir.path(), winners, out, WatermarkConfig{"G", 0},
        [&](std::uint64_t done, std::uint64_t total, std::string current) {
          reports.push_back(std::to_string(done) + "/" + std::to_string(total) + " " + current);
        },
        cancelled, nullptr, budget);
  }

  TempDir dir;
  std::vector<std::string> reports;
};

// A flat 6000 x 6000 PNG of 110 KB: 108 MB decoded, more in its frame.
fs::path flat_png(const fs::path& out) {
  // The folder is made first because the script is given a path inside it.
  fs::create_directories(out.parent_path());
  EXPECT_EQ(
      imaging_fixtures::run_fixture_script("make_flat_png.py", {out.string(), "6000", "6000"}), 0);
  return out;
}

// The budget of 64 MiB is 67,108,864 bytes, while the large photo needs 6000 x 6000 x 3 =
// 108,000,000 for its pixels alone. It can never fit, so it has to be refused and not waited for,
// and the small photos on both sides of it still go through.
TEST_F(Export, EachPhotoIsAdmittedByWhatItsFrameHoldsAndOneTooLargeIsListed) {
  const fs::path huge = flat_png(dir / "d/huge.png");
  MemoryBudget budget({64u << 20, 64u << 20});
  const fs::path out = dir / "out";
  const auto summary = run(
      {dir.str("a/IMG_1.jpg"), huge.string(), dir.str("b/IMG_1.jpg")}, out, [] { return false; },
      &budget);
  ASSERT_TRUE(summary) << summary.error();
  EXPECT_EQ(summary->ok, 2u);
  ASSERT_EQ(summary->failed.size(), 1u);
  EXPECT_EQ(summary->failed[0].first, "huge.png");
  EXPECT_TRUE(summary->failed[0].second.starts_with("内存不足: 解码这张图片需要"))
      << summary->failed[0].second;
  EXPECT_EQ(reports, (std::vector<std::string>{"1/3 IMG_1.jpg", "2/3 huge.png", "3/3 IMG_1.jpg"}));
  // Each claim was given back, whether its photo was rendered or refused.
  EXPECT_EQ(budget.held(), 0u);
  // The frame's claim counts its canvas beside the decode.
  EXPECT_GT(frame_memory_claim(huge, false, 0), std::uint64_t{2} * 6000 * 6000 * 3 * 2);
}

TEST_F(Export, ACancelEndsAPhotosWaitForMemory) {
  MemoryBudget budget({64u << 20, 64u << 20});
  // Takes the whole budget and holds it to the end of the test, so the first photo cannot get in.
  auto elsewhere = budget.admit(64u << 20);
  ASSERT_TRUE(elsewhere);
  std::atomic<bool> cancel{false};
  auto exporting = std::async(std::launch::async, [&] {
    return run(
        {dir.str("a/IMG_1.jpg"), dir.str("b/IMG_1.jpg")}, dir / "out",
        [&] { return cancel.load(); }, &budget);
  });
  // The cancel must not come before the export is waiting: the loop would then stop at its own
  // check and the wait would go untested.
  ASSERT_TRUE(budget.wait_for_waiters(1, std::chrono::seconds(60)));
  cancel = true;
  // The destructor of a std::async future waits for its thread, so merely failing here would hang
  // the test run.
  if (exporting.wait_for(std::chrono::seconds(60)) != std::future_status::ready) {
    ADD_FAILURE() << "the wait for memory ignored the cancel";
    std::abort();  // the export's thread cannot be joined
  }
  const auto summary = exporting.get();
  ASSERT_TRUE(summary) << summary.error();
  // The photo that was waiting counts as neither written nor failed, and no progress is reported
  // for it.
  EXPECT_EQ(summary->ok, 0u);
  EXPECT_TRUE(summary->failed.empty());
  EXPECT_TRUE(reports.empty());
  EXPECT_EQ(budget.waiting(), 0u);
}

TEST_F(Export, WritesEveryFrameUnderItsOwnNameAndListsFailures) {
  const fs::path out = dir / "out";
  // Takes the plain name beforehand, so the two winners called IMG_1 have to become IMG_1_1 and
  // IMG_1_2.
  write_bytes(out / "IMG_1.jpg", "a file of the user");
  const auto summary = run({dir.str("a/IMG_1.jpg"), dir.str("c/broken.jpg"), dir.str("b/IMG_1.jpg"),
                            dir.str("c/.hidden.jpg")},
                           out);
  ASSERT_TRUE(summary) << summary.error();
  EXPECT_EQ(summary->ok, 3u);
  EXPECT_EQ(summary->total, 4u);
  ASSERT_EQ(summary->failed.size(), 1u);
  EXPECT_EQ(summary->failed[0].first, "broken.jpg");
  EXPECT_FALSE(summary->failed[0].second.empty());
  EXPECT_EQ(reports, (std::vector<std::string>{"1/4 IMG_1.jpg", "2/4 broken.jpg", "3/4 IMG_1.jpg",
                                               "4/4 .hidden.jpg"}));
  // Nothing replaced, nothing half-written left behind.
  EXPECT_EQ(files_in(out),
            (std::vector<std::string>{".hidden.jpg", "IMG_1.jpg", "IMG_1_1.jpg", "IMG_1_2.jpg"}));
  EXPECT_EQ(read_bytes(out / "IMG_1.jpg"), "a file of the user");
  const cv::Mat first = cv::imread((out / "IMG_1_1.jpg").string());
  // The frame adds 20 to the width: 84 here belongs to the 64 wide photo and 68 below to the 48
  // wide one, so the numbers follow the order of the winners.
  EXPECT_EQ(first.cols, 64 + 20) << "template G around the first winner";
  EXPECT_EQ(cv::imread((out / "IMG_1_2.jpg").string()).cols, 48 + 20);
}

// A pipe named like a winner is listed as a failure at once, with the
// reason; the export goes on with the next photo.
TEST_F(Export, APipeAmongTheWinnersIsListedAsAFailureAtOnce) {
  // Opening a pipe to read blocks until someone opens it to write, so a reader that did not look
  // at the file's type first would stall the export here.
  const fs::path pipe = dir / "c/IMG_0051.JPG";
  ASSERT_EQ(::mkfifo(pipe.c_str(), 0600), 0);
  const auto summary = within_wait(dir.path(), [&] {
    return run({dir.str("a/IMG_1.jpg"), pipe.string(), dir.str("b/IMG_1.jpg")}, dir / "out");
  });
  ASSERT_TRUE(summary) << summary.error();
  EXPECT_EQ(summary->ok, 2u);
  ASSERT_EQ(summary->failed.size(), 1u);
  EXPECT_EQ(summary->failed[0].first, "IMG_0051.JPG");
  // The reason holds the full path, while the entry's first part is the bare file name.
  EXPECT_NE(summary->failed[0].second.find(pipe.string() + " is not a regular file"),
            std::string::npos)
      << summary->failed[0].second;
  EXPECT_EQ(files_in(dir / "out"), (std::vector<std::string>{"IMG_1.jpg", "IMG_1_1.jpg"}));
}

// The callback says yes from the third question on. Two finished photos therefore also show that
// it is asked once for each of these photos; a further question during a render would shift the
// count.
TEST_F(Export, ACancelStopsBeforeTheNextPhoto) {
  int asked = 0;
  const auto summary = run({dir.str("a/IMG_1.jpg"), dir.str("b/IMG_1.jpg"), dir.str("a/IMG_1.jpg")},
                           dir / "out", [&] { return ++asked > 2; });
  ASSERT_TRUE(summary);
  EXPECT_EQ(summary->ok, 2u);
  EXPECT_EQ(summary->total, 3u);
  EXPECT_EQ(reports.size(), 2u);
}

TEST_F(Export, AFolderOrFileThatCannotBeWrittenEndsTheExport) {
  // A plain file stands where a parent folder is needed, which fails whatever rights the tests run
  // with.
  write_bytes(dir / "plain-file", "x");
  const auto no_folder = run({dir.str("a/IMG_1.jpg")}, dir / "plain-file/out");
  ASSERT_FALSE(no_folder);
  EXPECT_TRUE(no_folder.error().starts_with("create output dir failed: ")) << no_folder.error();

  // After the first photo the folder is replaced by a file: the second write fails.
  const fs::path out = dir / "out";
  int asked = 0;
  const auto failed = run({dir.str("a/IMG_1.jpg"), dir.str("b/IMG_1.jpg")}, out, [&] {
    // The second question comes once the first photo is written, so the folder disappears between
    // two writes.
    if (++asked == 2) {
      fs::remove_all(out);
      write_bytes(out, "now a file");
    }
    return false;
  });
  ASSERT_FALSE(failed);
  EXPECT_TRUE(failed.error().starts_with("write output failed: ")) << failed.error();
  EXPECT_EQ(reports, (std::vector<std::string>{"1/2 IMG_1.jpg"}))
      << "no progress for the failed write";
}

// Puts a session into the shared state with one group of three winners, the middle one broken, so
// a full run ends with ok at 2 and one failure.
class ExportJob : public Export {
 protected:
  ExportJob() {
    session.folder = dir.str("shoot");
    GroupState g;
    g.winner = dir.str("a/IMG_1.jpg");
    g.extra_winners = {dir.str("c/broken.jpg"), dir.str("b/IMG_1.jpg")};
    session.groups.push_back(g);
    std::lock_guard lock(shared->mutex);
    shared->session = session;
  }

  std::expected<ExportStarted, Error> start() {
    return start_watermark_export(shared, dir.path(), WatermarkConfig{"A", 0}, fixed_clock);
  }

  // Copies the future under the lock but waits without it: the export's thread needs the same
  // mutex to publish its outcome, and waiting with it held would be a deadlock.
  WatermarkJobState finished_state() {
    std::shared_future<void> ended;
    {
      std::lock_guard lock(shared->mutex);
      ended = shared->watermark.thread_finished;
    }
    EXPECT_TRUE(ended.valid());
    ended.wait();
    std::lock_guard lock(shared->mutex);
    return shared->watermark;
  }

  SessionState session;
  SharedStateHandle shared = make_shared_state();
};

TEST_F(ExportJob, RunsInItsOwnFreshFolderAndPublishesTheOutcome) {
  // Folders of this second and the next few already exist: the export takes a numbered one.
  const std::time_t now = std::time(nullptr);
  // Covers five seconds, because the clock may move on between this loop and the start.
  for (int ahead = 0; ahead < 5; ++ahead) {
    const std::time_t t = now + ahead;
    std::tm local{};
    localtime_r(&t, &local);
    char name[64];
    std::strftime(name, sizeof name, "watermarked_%Y%m%d_%H%M%S", &local);
    fs::create_directories(dir / "shoot/winners" / name);
  }
  const auto started = start();
  ASSERT_TRUE(started) << started.error().text;
  EXPECT_EQ(started->total, 3u);
  // The time stamp ends in six digits after its last underscore, so "_1" can come only from the
  // numbering.
  EXPECT_TRUE(started->out_dir.ends_with("_1")) << started->out_dir;
  EXPECT_TRUE(fs::is_directory(started->out_dir));

  const WatermarkJobState job = finished_state();
  EXPECT_EQ(job.status, "done");
  EXPECT_EQ(job.done, 3u);
  EXPECT_EQ(job.total, 3u);
  EXPECT_EQ(job.ok, 2u);
  ASSERT_EQ(job.failed.size(), 1u);
  // The last photo processed remains as the current one after the end.
  EXPECT_EQ(job.current, "IMG_1.jpg");
  EXPECT_EQ(job.out_dir, started->out_dir);
  EXPECT_EQ(job.started_at, 1000.0);
  EXPECT_EQ(job.finished_at, 1000.0);
  EXPECT_EQ(files_in(started->out_dir), (std::vector<std::string>{"IMG_1.jpg", "IMG_1_1.jpg"}));

  const auto again = start();
  ASSERT_TRUE(again) << "a start after an export ended is accepted";
  EXPECT_NE(again->out_dir, started->out_dir);
  // Waits for the second export too, so its thread is not still writing when the fixture removes
  // its folder.
  finished_state();
}

// The busy statuses are set by hand and no thread runs, so a start has just the status to go by.
TEST_F(ExportJob, RefusesWhileStartingOrRunningAndWithoutWinners) {
  for (const char* busy : {"running", "starting"}) {
    {
      std::lock_guard lock(shared->mutex);
      shared->watermark.status = busy;
      // A mark that a refused start must leave alone; resetting the job would put it back to 0.
      shared->watermark.done = 7;
    }
    const auto refused = start();
    ASSERT_FALSE(refused) << busy;
    EXPECT_EQ(refused.error(), Error(ErrorKind::conflict, "已有水印任务正在运行"));
    // Locked only after start() has returned, since start() takes the same mutex.
    std::lock_guard lock(shared->mutex);
    EXPECT_EQ(shared->watermark.status, busy) << "nothing changes";
    EXPECT_EQ(shared->watermark.done, 7u);
  }
  {
    std::lock_guard lock(shared->mutex);
    // An ended status lets the start pass the conflict check and reach the one for winners. That
    // check comes before the job is claimed, so the status is still "cancelled" at the end.
    shared->watermark.status = "cancelled";
    shared->session->groups.clear();
  }
  const auto none = start();
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error(), Error(ErrorKind::bad_input, "没有 winner 照片可导出"));
  {
    std::lock_guard lock(shared->mutex);
    // No session at all gets the same answer as a session without winners.
    shared->session.reset();
  }
  EXPECT_EQ(start().error().text, "没有 winner 照片可导出");
  std::lock_guard lock(shared->mutex);
  EXPECT_EQ(shared->watermark.status, "cancelled");
}

// The start has already claimed the job as "starting" when the folder fails, so it has to give the
// claim back. The output folder stays unset because it is filled in only after the folder exists.
TEST_F(ExportJob, AFolderThatCannotBeMadeLeavesTheStateIdle) {
  write_bytes(dir / "shoot/winners", "a file where the folder should be");
  const auto refused = start();
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, ErrorKind::internal);
  EXPECT_TRUE(refused.error().text.starts_with("创建输出目录失败: ")) << refused.error().text;
  std::lock_guard lock(shared->mutex);
  EXPECT_EQ(shared->watermark.status, "idle");
  EXPECT_FALSE(shared->watermark.out_dir);
}

TEST_F(ExportJob, AStopAsksTheThreadToEndAndLetsItBeWaitedFor) {
  {
    std::lock_guard lock(shared->mutex);
    // Brings the list to 43 photos, so that the export is still at work when the stop arrives.
    for (int i = 0; i < 40; ++i)
      shared->session->groups[0].extra_winners.push_back(dir.str("a/IMG_1.jpg"));
  }
  ASSERT_TRUE(start());
  const std::shared_future<void> ended = request_watermark_stop(*shared);
  ASSERT_TRUE(ended.valid());
  ended.wait();
  const WatermarkJobState job = finished_state();
  EXPECT_EQ(job.status, "cancelled");
  EXPECT_TRUE(job.cancel_requested);
  EXPECT_FALSE(request_watermark_cancel(*shared)) << "nothing runs any more";
}

// The whole text can be compared because nlohmann::json keeps an object's keys sorted.
TEST(WatermarkStatus, ViewsTheStateAsThePagesReadIt) {
  const WatermarkJobState fresh;
  EXPECT_EQ(watermark_status_view(fresh, 5000.0).dump(),
            R"({"current":"","done":0,"elapsed":0.0,"error":null,"failed":[],"failed_count":0,)"
            R"("failed_sample":[],"ok":0,"out_dir":null,"status":"","total":0})");

  WatermarkJobState job;
  job.status = "running";
  job.started_at = 100.0;
  for (int i = 1; i <= 7; ++i) job.failed.emplace_back("f" + std::to_string(i) + ".jpg", "bad");
  EXPECT_EQ(watermark_status_view(job, 130.5)["elapsed"], 30.5) << "grows while running";
  // A clock that reads 50 after a start at 100 would give -50.
  EXPECT_EQ(watermark_status_view(job, 50.0)["elapsed"], 0.0) << "never below 0";
  // With an end set the later clock no longer matters: 112 - 100 = 12, although now is 999.
  job.finished_at = 112.0;
  job.status = "done";
  job.out_dir = "/p/winners/watermarked_x";
  const nlohmann::json view = watermark_status_view(job, 999.0);
  EXPECT_EQ(view["elapsed"], 12.0) << "fixed once ended";
  EXPECT_EQ(view["failed_count"], 7);
  ASSERT_EQ(view["failed_sample"].size(), 5u);
  // Index 4 is the fifth of seven failures, so the sample is taken from the front and in order.
  EXPECT_EQ(view["failed_sample"][4], nlohmann::json::array({"f5.jpg", "bad"}));
  EXPECT_EQ(view["out_dir"], "/p/winners/watermarked_x");
}

}  // namespace
}  // namespace vorpix

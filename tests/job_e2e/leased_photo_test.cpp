// The fast job over a shoot with photos another program keeps a lease on (a
// file server sharing the folder, a sync tool): each is skipped after a
// moment with the reason, and every other photo is analysed.
#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <string>

#include "backend/job/analysis_run.h"
#include "shoot_fixture.h"
#include "support/file_lease.h"

namespace vorpix {
namespace {

using testing::DirectJob;
using testing::FileLease;
using testing::name_of;
using testing::shoot_layout;
using testing::ShootCopy;

TEST(FastJobRun, APhotoAnotherProgramKeepsALeaseOnIsSkippedAsInUse) {
  const auto& layout = shoot_layout();
  ShootCopy shoot;
  // A photo of its own, and the JPEG a RAW photo is analysed through.
  const std::string single = shoot.file(layout.singles.front());
  const std::string twin = shoot.file(layout.raw_twins.front());
  FileLease single_lease(single);
  FileLease twin_lease(twin);
  if (!single_lease.held()) GTEST_SKIP() << single_lease.refusal();
  ASSERT_TRUE(twin_lease.held()) << twin_lease.refusal();

  const StartRequest r = testing::request_for(shoot);
  DirectJob job;
  testing::while_leased(
      single_lease, [&] { job.run(r); }, std::chrono::minutes(3));

  std::lock_guard lock(job.shared->mutex);
  const SharedState& s = *job.shared;
  ASSERT_EQ(s.job.status, "done") << s.job.error.value_or("");
  EXPECT_EQ(s.job.total, layout.photo_count());
  const std::string in_use = " is in use by another program (it holds a lease on the file)";
  std::map<std::string, std::string> skipped;
  for (const auto& item : s.job.skipped) skipped[name_of(item.path)] = item.reason;
  EXPECT_EQ(skipped.size(), 3u);  // the two, and the shoot's undecodable file
  EXPECT_TRUE(skipped.contains(layout.broken));
  const std::string& single_reason = skipped[layout.singles.front()];
  EXPECT_NE(single_reason.find(single + in_use), std::string::npos) << single_reason;
  // The RAW photo is skipped for its JPEG.
  const std::string& raw_reason = skipped[layout.raw_photos.front()];
  EXPECT_NE(raw_reason.find(twin + in_use), std::string::npos) << raw_reason;
  ASSERT_TRUE(s.session.has_value());
  EXPECT_EQ(s.session->skipped.size(), 3u);
}

}  // namespace
}  // namespace vorpix

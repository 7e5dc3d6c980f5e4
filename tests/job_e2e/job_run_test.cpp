// The fast job body over a generated shoot: grouping, pre-screen, skipped
// files, the cache and its reuse, and a cancel.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>

#include <fmt/format.h>

#include "backend/job/analysis_run.h"
#include "backend/job/feature_match.h"
#include "backend/job/grouping_phase.h"
#include "backend/job/info_cache.h"
#include "backend/platform/work_file.h"
#include "backend/session/regroup.h"
#include "backend/session/state_file.h"
#include "backend/session/steps.h"
#include "backend/session/view.h"
#include "core/shot_clustering.h"
#include "shoot_fixture.h"
#include "support/imaging_fixtures.h"
#include "support/job_fixtures.h"
#include "support/pipe_guard.h"
#include "support/run_program.h"
#include "support/temp_dir.h"

namespace vorpix {
namespace {

namespace fs = std::filesystem;
using testing::DirectJob;
using testing::name_of;
using testing::request_for;
using testing::shoot_layout;
using testing::ShootCopy;
using testing::ShootLayout;

std::string describe_groups(const SessionState& s) {
  std::string out;
  for (const auto& g : s.groups) {
    out += "[";
    for (const auto& p : g.images) out += name_of(p) + " ";
    out += "] ";
  }
  return out;
}

// The group holding \p name, or null.
const GroupState* group_of(const SessionState& s, const std::string& name) {
  for (const auto& g : s.groups) {
    for (const auto& p : g.images) {
      if (name_of(p) == name) return &g;
    }
  }
  return nullptr;
}

TEST(FastJobRun, GroupsBurstsRejectsBlurListsSkippedAndWritesBothFiles) {
  ShootCopy shoot;
  DirectJob job;
  job.run(request_for(shoot));
  const ShootLayout& layout = shoot_layout();

  std::lock_guard lock(job.shared->mutex);
  const SharedState& s = *job.shared;
  ASSERT_EQ(s.job.status, "done") << s.job.error.value_or("");
  EXPECT_EQ(s.job.label, "完成");
  EXPECT_EQ(s.job.total, layout.photo_count());
  EXPECT_EQ(s.job.done, s.job.total);
  ASSERT_TRUE(s.session.has_value());
  const SessionState& session = *s.session;
  SCOPED_TRACE(describe_groups(session));

  // Each burst is exactly one group; nothing else joins it.
  for (const auto& burst : layout.bursts) {
    const GroupState* g = group_of(session, burst.front());
    ASSERT_NE(g, nullptr) << burst.front();
    std::set<std::string> names;
    for (const auto& p : g->images) names.insert(name_of(p));
    EXPECT_EQ(names, std::set<std::string>(burst.begin(), burst.end()));
  }
  // Distinct scenes and RAW photos stand alone, each its own winner.
  std::vector<std::string> alone = layout.singles;
  alone.insert(alone.end(), layout.raw_photos.begin(), layout.raw_photos.end());
  for (const auto& name : alone) {
    const GroupState* g = group_of(session, name);
    ASSERT_NE(g, nullptr) << name;
    EXPECT_EQ(g->images.size(), 1u) << name;
    EXPECT_TRUE(g->finished && g->auto_selected) << name;
  }
  EXPECT_EQ(s.grouping_progress.status, "done");
  EXPECT_EQ(s.grouping_progress.total, session.groups.size());
  EXPECT_EQ(s.grouping_progress.multi, layout.bursts.size());
  EXPECT_EQ(s.grouping_progress.groups.size(), session.groups.size());

  // The blurred frames are pre-screen rejects: set aside in their group,
  // never shown for comparison; nothing is applied before the review.
  std::set<std::string> rejected;
  for (const auto& p : session.prescreen_rejected) rejected.insert(name_of(p));
  for (const auto& name : layout.blurred) {
    EXPECT_TRUE(rejected.contains(name)) << name;
    const GroupState* g = group_of(session, name);
    ASSERT_NE(g, nullptr);
    EXPECT_EQ(g->auto_rejected.size(), 1u);
    for (const auto& side : {g->left, g->right}) EXPECT_NE(name_of(side.value_or("")), name);
  }
  for (const auto& burst : layout.bursts) {
    for (const auto& name : burst) {
      if (!layout.blurred.contains(name)) {
        EXPECT_FALSE(rejected.contains(name)) << name;
      }
    }
  }
  for (const auto& g : session.groups) EXPECT_FALSE(g.applied);

  // The RAW photo carries its twin as a companion.
  for (std::size_t k = 0; k < layout.raw_photos.size(); ++k) {
    auto it = session.companions.find(shoot.file(layout.raw_photos[k]));
    ASSERT_NE(it, session.companions.end());
    EXPECT_EQ(it->second, std::vector<std::string>{shoot.file(layout.raw_twins[k])});
  }

  // The undecodable file is skipped with the decoder's reason, and the job
  // lists it, in the session too.
  ASSERT_EQ(s.job.skipped.size(), 1u);
  EXPECT_EQ(name_of(s.job.skipped[0].path), layout.broken);
  EXPECT_FALSE(s.job.skipped[0].reason.empty());
  ASSERT_EQ(session.skipped.size(), 1u);

  // Events in listing order, one per photo; the last one is the skipped file.
  ASSERT_EQ(s.job.events.size(), layout.photo_count());
  for (std::size_t i = 1; i < s.job.events.size(); ++i) {
    EXPECT_LT(fs::path(s.job.events[i - 1].path).compare(fs::path(s.job.events[i].path)), 0);
  }

  // The feature matching confirmed burst pairs, kept for a regroup.
  EXPECT_FALSE(session.verified_pair_scores.empty());

  // Both folder files, and every analysed photo in the cache.
  EXPECT_TRUE(fs::exists(shoot.path() / kSessionStateFileName));
  auto cache = load_info_cache(shoot.path(), layout.photo_count()).value();
  ASSERT_TRUE(cache.has_value());
  EXPECT_EQ(cache->size(), layout.photo_count() - 1);
  EXPECT_EQ(s.analysed_photos.size(), cache->size());
}

// The job verifies only the pairs whose count a grouping can read. On a
// shoot of five bursts of one venue ten minutes apart (so that alike photos
// lie up to 40 minutes apart), every candidate verified on the real files
// gives the same groups, for the job's settings and for regroups at others;
// the job did leave out pairs that match.
TEST(FastJobRun, PairsLeftUnverifiedChangeNoGroupNowOrAfterARegroup) {
  vorpix::testing::TempDir shoot;
  ASSERT_EQ(vorpix::testing::run_program(
                {"bash", VORPIX_DAY_SHOOT_SCRIPT, shoot.str(), "25", "600", "2"}, true),
            0);
  DirectJob job;
  StartRequest request;
  request.folder = shoot.str();
  request.mode = "copy";
  request.engine = "fast";
  request.prescreen_enabled = true;
  job.run(request);

  std::lock_guard lock(job.shared->mutex);
  const SharedState& s = *job.shared;
  ASSERT_EQ(s.job.status, "done") << s.job.error.value_or("");
  ASSERT_TRUE(s.session.has_value());
  const std::vector<FastImageInfo>& photos = s.analysed_photos;
  const PairScores every =
      score_candidate_pairs(photos, find_candidate_pairs(photos), {}, sequential_runner());
  std::size_t left_out = 0;
  for (const auto& [pair, count] : every) {
    const auto key = std::minmax(photos[pair.first].path, photos[pair.second].path);
    if (!s.session->verified_pair_scores.contains(key)) ++left_out;
  }
  EXPECT_GT(left_out, 0u) << "the shoot has pairs whose count nobody reads";

  const auto paths_of = [&](const std::vector<std::vector<std::size_t>>& groups) {
    std::vector<std::vector<std::string>> out;
    for (const auto& g : groups) out.push_back(collect_group_paths(g, photos));
    return out;
  };
  const auto images_of = [](const SessionState& session) {
    std::vector<std::vector<std::string>> out;
    for (const auto& g : session.groups) out.push_back(g.images);
    return out;
  };
  EXPECT_EQ(images_of(*s.session),
            paths_of(cluster_shots(photos, fast_cluster_options(request, every))));

  const std::int32_t settings[][3] = {{0, 12, 2147483647}, {9, 3, 26}, {17, 6, -60}, {5, 50, 9000}};
  for (const auto& [near, far, seconds] : settings) {
    SCOPED_TRACE(fmt::format("regroup {} {} {}", near, far, seconds));
    std::optional<SessionState> copy = *s.session;
    copy->dry_run = true;  // nothing was transferred; the state file goes to the copy's folder
    ASSERT_TRUE(regroup_session(copy, photos, {near, far, seconds},
                                [](const std::vector<FastImageInfo>& p, const ClusterOptions& o) {
                                  return cluster_shots(p, o);
                                })
                    .has_value());
    ClusterOptions options = cluster_options_from_thresholds(near, far, seconds);
    options.pair_scores = every;
    EXPECT_EQ(images_of(*copy), paths_of(cluster_shots(photos, options)));
  }
}

TEST(FastJobRun, SecondRunReusesTheCacheAndAnalysesOnlyNewFiles) {
  ShootCopy shoot;
  const ShootLayout& layout = shoot_layout();
  {
    DirectJob first;
    first.run(request_for(shoot));
    std::lock_guard lock(first.shared->mutex);
    ASSERT_EQ(first.shared->job.status, "done");
  }
  // One new photo since: a copy of a distinct shot, taken a second later.
  fs::copy_file(shoot.path() / "P3_0560.jpg", shoot.path() / "Q_9000.jpg");
  fs::last_write_time(shoot.path() / "Q_9000.jpg",
                      fs::last_write_time(shoot.path() / "P3_0560.jpg") + std::chrono::seconds(1));

  DirectJob second;
  std::set<std::string> labels;
  std::atomic<bool> finished{false};
  std::thread watcher([&] {
    while (!finished.load()) {
      {
        std::lock_guard lock(second.shared->mutex);
        labels.insert(second.shared->job.label);
      }
      std::this_thread::yield();
    }
  });
  second.run(request_for(shoot));
  finished.store(true);
  watcher.join();

  const std::size_t reused = layout.photo_count() - 1;  // all but the broken file
  const std::string label = "增量扫描：复用 " + std::to_string(reused) + " 张，处理 2 张新图片…";
  EXPECT_TRUE(labels.contains(label)) << "labels seen: " << labels.size();

  std::lock_guard lock(second.shared->mutex);
  const SharedState& s = *second.shared;
  ASSERT_EQ(s.job.status, "done");
  EXPECT_EQ(s.job.total, reused + 2);
  // Only the two photos analysed again have events.
  ASSERT_EQ(s.job.events.size(), 2u);
  std::set<std::string> evented{name_of(s.job.events[0].path), name_of(s.job.events[1].path)};
  EXPECT_EQ(evented, (std::set<std::string>{"Q_9000.jpg", layout.broken}));
  // Reused records still group: the copy joins the scene it was made from.
  ASSERT_TRUE(s.session);
  const GroupState* g = group_of(*s.session, "Q_9000.jpg");
  ASSERT_NE(g, nullptr);
  EXPECT_EQ(g->images.size(), 2u);
  EXPECT_EQ(load_info_cache(shoot.path(), reused + 1).value()->size(), reused + 1);
}

TEST(FastJobRun, ChangedStrengthAnalysesAgain) {
  ShootCopy shoot;
  StartRequest r = request_for(shoot);
  {
    DirectJob first;
    first.run(r);
  }
  r.prescreen_strength = "aggressive";
  DirectJob second;
  second.run(r);
  std::lock_guard lock(second.shared->mutex);
  EXPECT_EQ(second.shared->job.events.size(), shoot_layout().photo_count());
}

// The folder emptied and filled from the next card: a photo under an old
// name, of the same length (an uncompressed format) and with its own time a
// moment before the old one's, is analysed as what it is; left alone, it is
// taken from the cache again.
TEST(FastJobRun, APhotoReplacedUnderItsNameIsAnalysedAgain) {
  testing::TempDir dir;
  const fs::path photo = dir / "IMG_0001.BMP";
  testing::write_bytes(photo,
                       imaging_fixtures::bmp_of(imaging_fixtures::solid_image(64, 48, 255, 0, 0)));
  testing::set_mtime(photo, 1'700'000'000, 500'000'000);
  StartRequest r;
  r.folder = dir.path().string();
  r.mode = "copy";
  r.engine = "fast";
  r.prescreen_enabled = true;
  auto run = [&](std::size_t analysed) {
    DirectJob job;
    job.run(r);
    std::lock_guard lock(job.shared->mutex);
    EXPECT_EQ(job.shared->job.status, "done");
    EXPECT_EQ(job.shared->job.events.size(), analysed)
        << "photos analysed, not taken from the cache";
    EXPECT_EQ(job.shared->analysed_photos.size(), 1u);
    return job.shared->analysed_photos.empty() ? FastImageInfo{} : job.shared->analysed_photos[0];
  };
  const FastImageInfo red = run(1);
  ASSERT_TRUE(red.color_hist);

  const std::string blue =
      imaging_fixtures::bmp_of(imaging_fixtures::solid_image(64, 48, 0, 0, 255));
  ASSERT_EQ(blue.size(), fs::file_size(photo));
  fs::remove(photo);
  testing::write_bytes(photo, blue);
  testing::set_mtime(photo, 1'699'999'999, 700'000'000);  // 0.8 s older
  const FastImageInfo now = run(1);
  EXPECT_NE(now.color_hist, red.color_hist);
  EXPECT_NE(now.mtime, red.mtime);

  const FastImageInfo again = run(0);
  EXPECT_EQ(again.color_hist, now.color_hist);
}

// How many times the listing of \p folder looks for a stop when it is never
// told to: a cancel set at the last of them is found after the listing.
std::size_t listing_looks(const fs::path& folder) {
  std::size_t looks = 0;
  EXPECT_FALSE(list_folder_images(folder, [&] {
                 ++looks;
                 return false;
               }).stopped());
  return looks;
}

// Sets \p job's cancel flag just after the last look of its folder listing.
std::function<void()> cancel_once_listed(const DirectJob& job, const fs::path& folder) {
  const std::size_t last = listing_looks(folder);
  auto looks = std::make_shared<std::size_t>(0);
  return [&job, last, looks] {
    if (++*looks != last) return;
    std::lock_guard lock(job.shared->mutex);
    job.shared->job.cancel_requested = true;
  };
}

// A cancel asked while the folder is listed ends the job there: nothing is
// analysed or counted, and no file is written.
TEST(FastJobRun, ACancelWhileTheFolderIsListedEndsTheJobThere) {
  ShootCopy shoot;
  const std::size_t looks = listing_looks(shoot.path());
  ASSERT_GT(looks, shoot_layout().singles.size()) << "asked for each entry";
  for (const std::size_t at : {std::size_t{0}, std::size_t{1}}) {
    SCOPED_TRACE(at);
    DirectJob job;
    std::size_t calls = 0;
    auto cancel = [&] {
      std::lock_guard lock(job.shared->mutex);
      job.shared->job.cancel_requested = true;
    };
    // Before the job starts, or at the listing's first look (which the
    // second look finds, once the state is read again).
    if (at == 0) cancel();
    std::size_t grouping_looks = 0;
    run_analysis_job_with_file_ops(
        job.ctx, request_for(shoot), system_file_ops(), [&] { ++grouping_looks; },
        [&] {
          if (++calls == at) cancel();
          if (at == 1 && calls == 1) std::this_thread::sleep_for(std::chrono::milliseconds(20));
        });
    EXPECT_LT(calls, looks) << "the listing ended at the cancel";
    EXPECT_EQ(grouping_looks, 0u);
    std::lock_guard lock(job.shared->mutex);
    const SharedState& s = *job.shared;
    EXPECT_EQ(s.job.status, "cancelled");
    EXPECT_GT(s.job.finished_at, 0.0);
    EXPECT_EQ(s.job.total, 0u) << "nothing was counted";
    EXPECT_EQ(s.job.done, 0u);
    EXPECT_TRUE(s.job.events.empty());
    EXPECT_FALSE(s.session.has_value());
    EXPECT_FALSE(fs::exists(shoot.path() / kSessionStateFileName));
    EXPECT_FALSE(fs::exists(shoot.path() / kInfoCacheFileName));
  }
}

TEST(FastJobRun, CancelDuringTheAnalysisPublishesNothing) {
  ShootCopy shoot;
  DirectJob job;
  // Asked once the folder is listed, before the first photo finishes: the
  // first analysed photo sees it, the photos not yet begun are never
  // analysed.
  run_analysis_job_with_file_ops(job.ctx, request_for(shoot), system_file_ops(), {},
                                 cancel_once_listed(job, shoot.path()));
  std::lock_guard lock(job.shared->mutex);
  const SharedState& s = *job.shared;
  EXPECT_EQ(s.job.status, "cancelled");
  EXPECT_GT(s.job.finished_at, 0.0);
  EXPECT_TRUE(s.job.events.empty());
  EXPECT_TRUE(s.job.skipped.empty());
  EXPECT_LT(s.job.done, s.job.total);
  EXPECT_FALSE(s.session.has_value());
  EXPECT_TRUE(s.analysed_photos.empty());
  EXPECT_TRUE(s.grouping_progress.status.empty());
  EXPECT_FALSE(fs::exists(shoot.path() / kSessionStateFileName));
  EXPECT_FALSE(fs::exists(shoot.path() / kInfoCacheFileName));
}

// What a cancelled job leaves: the status "cancelled" with its time, no
// session, no records and no grouping result published.
void expect_cancelled_with_nothing_published(const SharedState& s) {
  EXPECT_EQ(s.job.status, "cancelled");
  EXPECT_GT(s.job.finished_at, 0.0);
  EXPECT_FALSE(s.session.has_value());
  EXPECT_TRUE(s.analysed_photos.empty());
  EXPECT_TRUE(s.grouping_progress.status.empty()) << s.grouping_progress.status;
  EXPECT_TRUE(s.grouping_progress.groups.empty());
}

// A cancel sent once the job shows "grouping" reaches the grouping itself:
// the cancel flag is set just after the first of its looks for a stop, one
// halfway through them and the last one (only the hand-over's own look can
// find that), counted on a run that is not cancelled.
TEST(FastJobRun, ACancelDuringTheGroupingPublishesAndWritesNothing) {
  std::atomic<std::size_t> looks{0};
  {
    ShootCopy shoot;
    DirectJob job;
    run_analysis_job_with_file_ops(job.ctx, request_for(shoot), system_file_ops(),
                                   [&] { ++looks; });
    std::lock_guard lock(job.shared->mutex);
    ASSERT_EQ(job.shared->job.status, "done");
  }
  ASSERT_GT(looks.load(), 2u);
  for (const std::size_t at : {std::size_t{1}, looks.load() / 2, looks.load()}) {
    SCOPED_TRACE(at);
    ShootCopy shoot;
    DirectJob job;
    std::atomic<std::size_t> calls{0};
    std::string status_at_cancel;
    run_analysis_job_with_file_ops(job.ctx, request_for(shoot), system_file_ops(), [&] {
      if (++calls != at) return;
      std::lock_guard lock(job.shared->mutex);
      status_at_cancel = job.shared->job.status;
      job.shared->job.cancel_requested = true;
    });
    EXPECT_EQ(status_at_cancel, "grouping");
    std::lock_guard lock(job.shared->mutex);
    expect_cancelled_with_nothing_published(*job.shared);
    EXPECT_FALSE(fs::exists(shoot.path() / kSessionStateFileName));
    EXPECT_FALSE(fs::exists(shoot.path() / kInfoCacheFileName));
  }
}

// With every photo taken from the cache there is nothing to analyse, and a
// cancel asked once the cache is read (at the last look of its read) is
// found between the phases: the grouping is not begun, the state file is not
// made again and the cache stays as it was.
TEST(FastJobRun, ACancelBeforeTheGroupingOfACachedFolderLeavesItsFilesAlone) {
  ShootCopy shoot;
  const fs::path state_file = shoot.path() / kSessionStateFileName;
  const fs::path cache_file = shoot.path() / kInfoCacheFileName;
  {
    DirectJob first;
    first.run(request_for(shoot));
    std::lock_guard lock(first.shared->mutex);
    ASSERT_EQ(first.shared->job.status, "done");
  }
  ASSERT_TRUE(fs::remove(state_file));
  const std::string cached = testing::read_bytes(cache_file);
  const auto cached_at = fs::last_write_time(cache_file);

  std::size_t cache_looks = 0;
  ASSERT_TRUE(load_info_cache(shoot.path(), shoot_layout().photo_count(), [&] {
                ++cache_looks;
                return false;
              }).value());
  ASSERT_GT(cache_looks, 0u) << "asked between the records";

  DirectJob job;
  std::size_t looks = 0;
  run_analysis_job_with_file_ops(job.ctx, request_for(shoot), system_file_ops(), {}, {}, [&] {
    if (++looks != cache_looks) return;
    std::lock_guard lock(job.shared->mutex);
    job.shared->job.cancel_requested = true;
  });
  std::lock_guard lock(job.shared->mutex);
  const SharedState& s = *job.shared;
  expect_cancelled_with_nothing_published(s);
  EXPECT_EQ(looks, cache_looks) << "the cache was read to its end";
  EXPECT_NE(s.job.label, "正在组连拍…") << "the grouping was never begun";
  EXPECT_EQ(s.job.total, shoot_layout().photo_count());
  EXPECT_EQ(s.job.done, s.job.total) << "every photo came from the cache";
  EXPECT_FALSE(fs::exists(state_file));
  EXPECT_EQ(testing::read_bytes(cache_file), cached);
  EXPECT_EQ(fs::last_write_time(cache_file), cached_at);
}

// The cache is ours, but lies in the user's folder: one larger than its
// photos can need, or sparse, is no cache (as a broken one is), and the job
// analyses every photo and ends done; one within its bound is used. The
// photos are the same in every run (copy mode, the pre-screen on: nothing is
// transferred), so only the cache file decides.
TEST(FastJobRun, ACacheBeyondItsBoundOrSparseIsNoCache) {
  ShootCopy shoot;
  const ShootLayout& layout = shoot_layout();
  const fs::path cache_file = shoot.path() / kInfoCacheFileName;
  {
    DirectJob first;
    first.run(request_for(shoot));
    std::lock_guard lock(first.shared->mutex);
    ASSERT_EQ(first.shared->job.status, "done");
  }
  const std::string real = testing::read_bytes(cache_file);
  const std::uint64_t bound = info_cache_byte_limit(layout.photo_count());
  ASSERT_LT(real.size(), bound);
  // The real records, padded with the white space a reader skips.
  const auto padded = [&](std::uint64_t size) {
    std::string text = real;
    text.resize(static_cast<std::size_t>(size), ' ');
    return text;
  };
  struct Case {
    const char* name;
    std::function<void()> make;
    bool used;
  };
  const Case cases[] = {
      {"padded to its bound", [&] { testing::write_bytes(cache_file, padded(bound)); }, true},
      {"a byte beyond it", [&] { testing::write_bytes(cache_file, padded(bound + 1)); }, false},
      {"sparse, 100 GiB",
       [&] {
         testing::write_bytes(cache_file, real);
         ASSERT_EQ(::truncate(cache_file.c_str(), std::int64_t{100} << 30), 0);
       },
       false},
  };
  const std::size_t records = layout.photo_count() - 1;  // all but the broken file
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    c.make();
    DirectJob job;
    job.run(request_for(shoot));
    std::lock_guard lock(job.shared->mutex);
    const SharedState& s = *job.shared;
    ASSERT_EQ(s.job.status, "done") << s.job.error.value_or("");
    EXPECT_EQ(s.job.total, layout.photo_count());
    // Only photos analysed anew have events: the broken file alone when the
    // cache was used, every photo when it was not.
    EXPECT_EQ(s.job.events.size(), c.used ? 1u : layout.photo_count());
    EXPECT_EQ(s.analysed_photos.size(), records);
    ASSERT_TRUE(s.session);
    std::size_t grouped = 0;
    for (const auto& g : s.session->groups) grouped += g.images.size();
    EXPECT_EQ(grouped, records);
    // The job wrote its own cache over the one it was given.
    EXPECT_EQ(fs::file_size(cache_file), real.size());
  }
}

// A cancel while the cache is read ends the job there: the cache is read in
// chunks with a look for the cancel between them, so a file of any size
// within its bound is given up one chunk after the cancel, and nothing is
// analysed, published or written.
TEST(FastJobRun, ACancelWhileTheCacheIsReadEndsTheJobThere) {
  ShootCopy shoot;
  const fs::path cache_file = shoot.path() / kInfoCacheFileName;
  {
    DirectJob first;
    first.run(request_for(shoot));
    std::lock_guard lock(first.shared->mutex);
    ASSERT_EQ(first.shared->job.status, "done");
  }
  ASSERT_TRUE(fs::remove(shoot.path() / kSessionStateFileName));
  std::string text = testing::read_bytes(cache_file);
  text.resize(8 * kWorkFileChunkBytes, ' ');
  testing::write_bytes(cache_file, text);

  DirectJob job;
  std::size_t looks = 0;
  run_analysis_job_with_file_ops(job.ctx, request_for(shoot), system_file_ops(), {}, {}, [&] {
    // Asked at the second look, after two chunks: the third look, one chunk
    // later, finds it.
    if (++looks != 2) return;
    std::lock_guard lock(job.shared->mutex);
    job.shared->job.cancel_requested = true;
  });
  EXPECT_EQ(looks, 3u) << "the read ended at the look that found the cancel";
  std::lock_guard lock(job.shared->mutex);
  const SharedState& s = *job.shared;
  expect_cancelled_with_nothing_published(s);
  EXPECT_EQ(s.job.total, 0u) << "ended before the reuse was counted";
  EXPECT_TRUE(s.job.events.empty());
  EXPECT_FALSE(fs::exists(shoot.path() / kSessionStateFileName));
  EXPECT_EQ(testing::read_bytes(cache_file), text);
}

TEST(FastJobRun, StoppingServerEndsTheJobWithoutTouchingTheFolder) {
  ShootCopy shoot;
  DirectJob job;
  job.ctx.server_stop->store(true);
  job.run(request_for(shoot));
  std::lock_guard lock(job.shared->mutex);
  EXPECT_EQ(job.shared->job.status, "cancelled");
  EXPECT_FALSE(job.shared->session.has_value());
  EXPECT_FALSE(fs::exists(shoot.path() / kSessionStateFileName));
  EXPECT_FALSE(fs::exists(shoot.path() / kInfoCacheFileName));
}

TEST(FastJobRun, AJobWhoseStateWasResetPublishesNothing) {
  ShootCopy shoot;
  DirectJob job;
  {
    std::lock_guard lock(job.shared->mutex);
    job.shared->job = JobState{};
    job.shared->job.generation = 2;  // a reset, or another job's start
  }
  job.run(request_for(shoot));
  std::lock_guard lock(job.shared->mutex);
  EXPECT_EQ(job.shared->job.status, "idle");
  EXPECT_EQ(job.shared->job.total, 0u);
  EXPECT_FALSE(fs::exists(shoot.path() / kInfoCacheFileName));
}

TEST(FastJobRun, ProgressNeverGoesBack) {
  // Photos finish out of order; a count published earlier is never lowered.
  ShootCopy shoot;
  DirectJob job;
  const auto entries = list_folder_images(shoot.path()).value();
  {
    std::lock_guard lock(job.shared->mutex);
    job.shared->job.done = 1000;
  }
  AnalysisPool pool(MemoryBudget::for_this_process());
  std::vector<InfoRecord> records;
  std::vector<SkippedItem> skipped;
  const ParallelStageResult stage =
      analyze_entries_in_parallel(job.ctx, pool, entries, 0, request_for(shoot), records, skipped);
  EXPECT_TRUE(stage.go_on);
  EXPECT_EQ(records.size() + skipped.size(), entries.size());
  EXPECT_EQ(stage.features.size(), records.size());
  std::lock_guard lock(job.shared->mutex);
  EXPECT_EQ(job.shared->job.done, 1000u);
  EXPECT_EQ(job.shared->job.events.size(), entries.size());
}

// Pipes named like photos, there when the folder is listed or put in a
// photo's place after the listing (a single photo, and a RAW photo whose
// JPEG twin still decodes): each is skipped at once as a file that cannot be
// read, with the reason, and every other photo is analysed.
TEST(FastJobRun, PipesInPlaceOfPhotosAreSkippedAsUnreadable) {
  const ShootLayout& layout = shoot_layout();
  const auto is_pipe_reason = [](const SkippedItem& item) {
    return item.reason.find(item.path + " is not a regular file") != std::string::npos;
  };
  {
    ShootCopy shoot;
    const std::set<std::string> pipes = {"P_0001.JPG", "P_0002.CR2", "P_0003.HEIC"};
    for (const auto& name : pipes) {
      ASSERT_EQ(::mkfifo(shoot.file(name).c_str(), 0600), 0) << name;
    }
    DirectJob job;
    testing::within_wait(
        shoot.path(), [&] { job.run(request_for(shoot)); }, std::chrono::minutes(3));
    std::lock_guard lock(job.shared->mutex);
    const SharedState& s = *job.shared;
    ASSERT_EQ(s.job.status, "done") << s.job.error.value_or("");
    EXPECT_EQ(s.job.total, layout.photo_count() + pipes.size());
    std::set<std::string> skipped;
    for (const auto& item : s.job.skipped) {
      skipped.insert(name_of(item.path));
      if (pipes.contains(name_of(item.path))) {
        EXPECT_TRUE(is_pipe_reason(item)) << item.reason;
      }
    }
    std::set<std::string> expected = pipes;
    expected.insert(layout.broken);
    EXPECT_EQ(skipped, expected);
    ASSERT_TRUE(s.session.has_value());
    EXPECT_EQ(s.session->skipped.size(), expected.size());
  }
  {
    ShootCopy shoot;
    DirectJob job;
    const auto entries = list_folder_images(shoot.path()).value();
    const std::vector<std::string> replaced = {shoot.file(layout.singles.front()),
                                               shoot.file(layout.raw_photos.front())};
    for (const auto& path : replaced) {
      ASSERT_TRUE(fs::remove(path));
      ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
    }
    AnalysisPool pool(MemoryBudget::for_this_process());
    std::vector<InfoRecord> records;
    std::vector<SkippedItem> skipped;
    const ParallelStageResult stage = testing::within_wait(shoot.path(), [&] {
      return analyze_entries_in_parallel(job.ctx, pool, entries, 0, request_for(shoot), records,
                                         skipped);
    });
    EXPECT_TRUE(stage.go_on);
    EXPECT_EQ(records.size() + skipped.size(), entries.size());
    for (const auto& path : replaced) {
      const auto it = std::find_if(skipped.begin(), skipped.end(),
                                   [&](const SkippedItem& item) { return item.path == path; });
      ASSERT_NE(it, skipped.end()) << path;
      EXPECT_TRUE(is_pipe_reason(*it)) << it->reason;
    }
  }
}

// A pipe beside a file of the same stem, as a RAW photo's name beside its
// JPEG or as the twin of a RAW photo, is no part of that photo: it is
// skipped and named, the files beside it are photos of their own (the RAW
// file then decoded by itself, which the shoot's stand-in RAW files cannot
// be), and a move-mode job that decides every photo at once moves no pipe.
TEST(FastJobRun, APipeBesideAPhotosTwinIsSkippedAndNeverMoved) {
  ShootCopy shoot;
  const ShootLayout& layout = shoot_layout();
  const std::string raw_pipe = layout.raw_photos[0];  // its JPEG twin stays
  const std::string twin_pipe = layout.raw_twins[1];  // its RAW file stays
  for (const auto& name : {raw_pipe, twin_pipe}) {
    ASSERT_TRUE(fs::remove(shoot.file(name)));
    ASSERT_EQ(::mkfifo(shoot.file(name).c_str(), 0600), 0) << name;
  }
  StartRequest r = request_for(shoot);
  r.mode = "move";
  r.prescreen_enabled = false;
  DirectJob job;
  testing::within_wait(
      shoot.path(), [&] { job.run(r); }, std::chrono::minutes(3));

  std::lock_guard lock(job.shared->mutex);
  const SharedState& s = *job.shared;
  ASSERT_EQ(s.job.status, "done") << s.job.error.value_or("");
  std::map<std::string, std::string> skipped;
  for (const auto& item : s.job.skipped) skipped[name_of(item.path)] = item.reason;
  ASSERT_EQ(skipped.size(), 4u) << ::testing::PrintToString(skipped);
  for (const auto& name : {raw_pipe, twin_pipe}) {
    ASSERT_TRUE(skipped.contains(name)) << name;
    EXPECT_NE(skipped[name].find(shoot.file(name) + " is not a regular file"), std::string::npos)
        << skipped[name];
  }
  ASSERT_TRUE(skipped.contains(layout.raw_photos[1]));
  EXPECT_EQ(skipped[layout.raw_photos[1]].find(twin_pipe), std::string::npos)
      << "decoded without the pipe: " << skipped[layout.raw_photos[1]];
  EXPECT_TRUE(skipped.contains(layout.broken));
  ASSERT_TRUE(s.session.has_value());
  const GroupState* twin = group_of(*s.session, layout.raw_twins[0]);
  ASSERT_NE(twin, nullptr) << "the JPEG beside the pipe is a photo of its own";
  EXPECT_FALSE(s.session->companions.contains(shoot.file(layout.raw_twins[0])));
  for (const char* side : {"winners", "losers"}) {
    if (!fs::exists(shoot.path() / side)) continue;
    for (const auto& e : fs::recursive_directory_iterator(shoot.path() / side)) {
      EXPECT_TRUE(e.is_directory() || fs::symlink_status(e.path()).type() == fs::file_type::regular)
          << e.path();
    }
  }
  EXPECT_TRUE(fs::exists(shoot.path() / "winners" / layout.raw_twins[0]));
  for (const auto& name : {raw_pipe, twin_pipe}) {
    EXPECT_EQ(fs::symlink_status(shoot.file(name)).type(), fs::file_type::fifo) << name;
  }
}

TEST(FastJobRun, WithoutPrescreenFinishedGroupsAreAppliedAtOnce) {
  ShootCopy shoot;
  StartRequest r = request_for(shoot);
  r.prescreen_enabled = false;
  DirectJob job;
  job.run(r);
  std::lock_guard lock(job.shared->mutex);
  const SharedState& s = *job.shared;
  ASSERT_EQ(s.job.status, "done");
  ASSERT_TRUE(s.session);
  EXPECT_TRUE(s.session->prescreen_rejected.empty());
  // Every single-photo group is decided, so its photo (with its twin) is in winners.
  for (const auto& name : shoot_layout().singles) {
    EXPECT_TRUE(fs::exists(shoot.path() / "winners" / name)) << name;
  }
  EXPECT_TRUE(fs::exists(shoot.path() / "winners" / "CAM_0700.CR2"));
  EXPECT_TRUE(fs::exists(shoot.path() / "winners" / "CAM_0700.JPG"));
  for (const auto& g : s.session->groups) EXPECT_EQ(g.applied, g.finished);
}

// The real file operations, except that the first transfer is preceded by a
// reset of the job state, as if POST /api/reset_session came in while the
// job was handing its decided groups over.
class ResetAtFirstTransfer final : public FileOps {
 public:
  explicit ResetAtFirstTransfer(SharedStateHandle shared) : shared_(std::move(shared)) {}
  std::expected<bool, std::string> exists(const fs::path& path) override {
    return system_file_ops().exists(path);
  }
  std::expected<std::optional<FileIdentity>, std::string> identify(const fs::path& path) override {
    return system_file_ops().identify(path);
  }
  std::expected<void, std::string> create_folders(const fs::path& folder) override {
    return system_file_ops().create_folders(folder);
  }
  std::expected<fs::path, std::string> transfer_to_free_name(const fs::path& source,
                                                             const fs::path& folder,
                                                             std::string_view name, bool move,
                                                             const SpokenFor& spoken_for) override {
    if (transfers++ == 0) {
      std::lock_guard lock(shared_->mutex);
      reset_job_state(*shared_);
    }
    return system_file_ops().transfer_to_free_name(source, folder, name, move, spoken_for);
  }
  std::expected<void, std::string> remove_file(const fs::path& path) override {
    return system_file_ops().remove_file(path);
  }
  int transfers = 0;

 private:
  SharedStateHandle shared_;
};

TEST(FastJobRun, AResetDuringTheHandOverStopsTransfersAndWritesNothing) {
  ShootCopy shoot;
  StartRequest r = request_for(shoot);
  r.prescreen_enabled = false;  // every single-photo group is handed over applied
  r.mode = "move";
  DirectJob job;
  ResetAtFirstTransfer ops(job.shared);
  run_analysis_job_with_file_ops(job.ctx, r, ops);

  // The group under way when the reset came is finished (a photo and its
  // twin at most); no later group is touched.
  EXPECT_GE(ops.transfers, 1);
  EXPECT_LE(ops.transfers, 2);
  std::size_t moved = 0;
  for (const char* side : {"winners", "losers"}) {
    if (!fs::exists(shoot.path() / side)) continue;
    for (const auto& e : fs::directory_iterator(shoot.path() / side)) moved += e.is_regular_file();
  }
  EXPECT_EQ(moved, static_cast<std::size_t>(ops.transfers));
  EXPECT_FALSE(fs::exists(shoot.path() / kSessionStateFileName));
  EXPECT_FALSE(fs::exists(shoot.path() / kInfoCacheFileName));
  std::lock_guard lock(job.shared->mutex);
  EXPECT_EQ(job.shared->job.status, "idle");
  EXPECT_FALSE(job.shared->session.has_value());
  EXPECT_TRUE(job.shared->analysed_photos.empty());
}

// The hand-over writes both folder files; one it cannot write is kept, with
// the system's reason, in the session it publishes (and so in /api/status),
// while the job itself is done. The next step writes the state file and
// clears its error; the cache is written by a job only, so its error stays
// with the session.
TEST(FastJobRun, TheHandOverKeepsWhatItCouldNotWrite) {
  ShootCopy shoot;
  const fs::path state_file = shoot.path() / kSessionStateFileName;
  const fs::path cache_file = shoot.path() / kInfoCacheFileName;
  for (const fs::path& file : {state_file, cache_file})
    testing::write_bytes(fs::path(file.string() + ".tmp") / "inside", "x");
  DirectJob job;
  job.run(request_for(shoot));

  std::lock_guard lock(job.shared->mutex);
  ASSERT_EQ(job.shared->job.status, "done");
  ASSERT_TRUE(job.shared->session);
  SessionState& session = *job.shared->session;
  ASSERT_TRUE(session.state_file_error);
  EXPECT_EQ(session.state_file_error->path, state_file.string());
  EXPECT_TRUE(session.state_file_error->reason.starts_with("write state tmp: "))
      << session.state_file_error->reason;
  ASSERT_TRUE(session.info_cache_error);
  EXPECT_EQ(session.info_cache_error->path, cache_file.string());
  EXPECT_TRUE(session.info_cache_error->reason.starts_with("write infos tmp: "))
      << session.info_cache_error->reason;
  EXPECT_FALSE(fs::exists(state_file));
  EXPECT_FALSE(fs::exists(cache_file));
  const nlohmann::json status = session_summary(&session);
  EXPECT_EQ(status["state_file_error"]["path"], state_file.string());
  EXPECT_EQ(status["info_cache_error"]["path"], cache_file.string());

  for (const fs::path& file : {state_file, cache_file}) fs::remove_all(file.string() + ".tmp");
  ASSERT_TRUE(skip_group(job.shared->session));
  EXPECT_FALSE(session.state_file_error);
  EXPECT_TRUE(fs::exists(state_file));
  EXPECT_TRUE(session.info_cache_error);
}

TEST(FastJobRun, EmptyFolderEndsDoneWithNoGroups) {
  testing::ShootCopy shoot;  // only for a temporary folder
  for (const auto& e : fs::directory_iterator(shoot.path())) fs::remove(e.path());
  DirectJob job;
  job.run(request_for(shoot));
  std::lock_guard lock(job.shared->mutex);
  const SharedState& s = *job.shared;
  EXPECT_EQ(s.job.status, "done");
  EXPECT_EQ(s.job.total, 0u);
  ASSERT_TRUE(s.session);
  EXPECT_TRUE(s.session->groups.empty());
  EXPECT_EQ(s.grouping_progress.total, 0u);
  EXPECT_EQ(s.grouping_progress.multi, 0u);
}

}  // namespace
}  // namespace vorpix

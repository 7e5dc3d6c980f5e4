// The expert and riviro job bodies over small generated folders, with the
// stand-in models installed as model components and the review answered by
// a stand-in language-model service on 127.0.0.1.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "backend/imaging/jpeg_encode.h"
#include "backend/job/analysis_run.h"
#include "backend/job/info_cache.h"
#include "backend/job/job_runner.h"
#include "backend/llm_provider/provider_settings.h"
#include "backend/model_components/component_install.h"
#include "backend/model_components/component_status.h"
#include "shoot_fixture.h"
#include "support/file_lease.h"
#include "support/job_fixtures.h"
#include "support/llm_stub.h"
#include "support/model_fixtures.h"
#include "support/pipe_guard.h"
#include "support/temp_dir.h"

namespace vorpix {
namespace {

namespace fs = std::filesystem;
using testing::DirectJob;
using testing::LlmStub;
using testing::name_of;
using testing::StubAnswer;
using testing::TempDir;

// A 640 x 480 photo of scene \p scene (a layout of green and blue over a
// dark red), varied a little by \p variant; with a face, one white 32-pixel
// cell that the stand-in detector takes for a face.
DecodedImage scene_photo(int scene, int variant, bool face) {
  DecodedImage img{640, 480, std::vector<std::uint8_t>(640 * 480 * 3)};
  for (std::uint32_t y = 0; y < 480; ++y) {
    for (std::uint32_t x = 0; x < 640; ++x) {
      std::uint8_t* p = &img.pixels[(y * 640 + x) * 3];
      // Only the red level depends on the variant. Photos of one scene therefore differ by a few
      // levels and stay near duplicates: variants 0, 3 and 6 give 60, 63 and 66.
      p[0] = static_cast<std::uint8_t>(60 + variant);
      // Scene 0 has a green ramp from left to right, 0 at x = 0 and 255 at x = 639. Any other
      // scene number has a blue ramp from top to bottom, so there are just two distinct layouts.
      if (scene == 0) {
        p[1] = static_cast<std::uint8_t>(x * 255 / 639);
        p[2] = 40;
      } else {
        p[1] = 30;
        p[2] = static_cast<std::uint8_t>(y * 255 / 479);
      }
      // The square covers x 320 to 351 and y 224 to 255, which is exactly one cell of a 32-pixel
      // grid (column 10, row 7). Moved off that grid it would be spread over several cells.
      if (face && x >= 320 && x < 352 && y >= 224 && y < 256) p[0] = p[1] = p[2] = 255;
    }
  }
  return img;
}

// One photo to generate: its file name, the arguments for scene_photo() and the modification time
// in seconds since the epoch.
struct ShotPhoto {
  std::string name;
  int scene;
  int variant;
  bool face;
  std::int64_t mtime;
};

// An encoding failure leaves only this helper, since that is how far a gtest ASSERT returns; the
// test is marked failed but goes on.
void write_photo(const fs::path& folder, const ShotPhoto& photo) {
  const auto jpeg = encode_jpeg(scene_photo(photo.scene, photo.variant, photo.face), 90);
  ASSERT_TRUE(jpeg.has_value()) << jpeg.error();
  testing::write_bytes(folder / photo.name, *jpeg);
  // Set after the bytes are written, because writing the file would replace the time with the
  // current one.
  testing::set_mtime(folder / photo.name, photo.mtime);
}

// Installs the stand-in components with the components' own install, from
// their folders as local sources.
void install_stand_ins(const fs::path& root) {
  // Both components go in, so a test starts with all models working and then breaks a single one
  // with use_variant().
  for (const char* id : {"expert", "expert-quality"}) {
    ComponentInstallRequest request;
    request.id = id;
    request.source_dir = testing::stand_in_component(id).string();
    const auto result = install_component(request, root, *find_catalogue_entry(id));
    ASSERT_TRUE(result.has_value()) << id << ": " << result.error().text;
  }
  ASSERT_TRUE(is_component_installed(root, "expert"));
}

// Gives each test its own folder tree with photos, installed models and provider settings, plus a
// job whose context points at them. Tests write photos, perhaps swap a model or save a provider,
// run the job, and then read the shared state under its lock. dir_ is declared first because the
// two paths after it are built from it.
class ExpertJob : public ::testing::Test {
 protected:
  void SetUp() override {
    ::setenv("XDG_CONFIG_HOME", dir_.str("config").c_str(), 1);
    fs::create_directories(folder_);
    install_stand_ins(components_);
    job_.ctx.model_components_dir = components_;
    job_.ctx.provider_paths = provider_paths(dir_ / "llm_provider");
  }

  // Takes the shared lock, so it must not be called while the test holds it.
  StartRequest request(const std::string& engine) {
    {
      // What the start route records before the body runs.
      std::lock_guard lock(job_.shared->mutex);
      job_.shared->job.engine = engine;
    }
    StartRequest r;
    r.folder = folder_.string();
    r.mode = "copy";
    r.engine = engine;
    r.prescreen_enabled = true;
    return r;
  }

  // The base URL is that of the local stub. Riviro runs need this call first: without saved
  // settings they end during set-up, as the quality warning test shows.
  void save_provider(const std::string& base_url) {
    SaveProviderRequest form;
    form.protocol = LlmProtocol::openai_chat_completions;
    form.base_url = base_url;
    form.api_key = "sk-test-0123456789";
    form.model = "vision-1";
    const auto saved = save_provider_config(job_.ctx.provider_paths, form);
    ASSERT_TRUE(saved.has_value()) << saved.error().text;
  }

  // Two scenes far apart in time and file number, one broken file.
  void write_two_scenes() {
    // The photos of a scene lie one or two seconds apart, while 998 seconds and a jump from 0003
    // to 0200 separate the scenes. Different layouts, times and numbers all speak for two groups.
    const std::vector<ShotPhoto> photos = {
        {"IMG_0001.JPG", 0, 0, true, 1'700'000'000},  {"IMG_0002.JPG", 0, 3, false, 1'700'000'001},
        {"IMG_0003.JPG", 0, 6, false, 1'700'000'002}, {"IMG_0200.JPG", 1, 0, false, 1'700'001'000},
        {"IMG_0201.JPG", 1, 4, false, 1'700'001'002},
    };
    for (const auto& p : photos) write_photo(folder_, p);
    // It has a photo's name but no image data, so it is listed and counted, then skipped. That is
    // why the totals are 6 while only 5 photos are analysed.
    testing::write_bytes(folder_ / "IMG_0300.JPG", std::string(400, 'x'));
  }

  TempDir dir_;
  fs::path folder_ = dir_ / "shoot";
  fs::path components_ = dir_ / "model_components";
  DirectJob job_;
};

// Returns the first signal of the kind, or nullptr. The pointer leads into the event itself, so it
// holds only while the events stay unchanged; callers keep the shared lock meanwhile.
const JobSignal* signal_of(const JobEvent& e, const std::string& kind) {
  for (const auto& s : e.signals) {
    if (s.kind == kind) return &s;
  }
  return nullptr;
}

TEST_F(ExpertJob, GroupsScenesAndWritesTheModelsResults) {
  write_two_scenes();
  job_.run(request("expert"));

  std::lock_guard lock(job_.shared->mutex);
  const SharedState& s = *job_.shared;
  ASSERT_EQ(s.job.status, "done") << s.job.error.value_or("");
  // The total counts the broken file as well, and a skipped file also counts as done, so both
  // numbers reach 6.
  EXPECT_EQ(s.job.total, 6u);
  EXPECT_EQ(s.job.done, 6u);
  ASSERT_EQ(s.job.skipped.size(), 1u);
  EXPECT_EQ(name_of(s.job.skipped[0].path), "IMG_0300.JPG");

  // One event per photo in listing order, each with the expert signals.
  ASSERT_EQ(s.job.events.size(), 6u);
  std::vector<std::string> names;
  for (const auto& e : s.job.events) {
    names.push_back(name_of(e.path));
    // The skipped file was never analysed, so it is left out of the checks on expert signals.
    if (e.verdict == "skip") continue;
    ASSERT_NE(signal_of(e, "dino"), nullptr);
    EXPECT_EQ(signal_of(e, "dino")->value, "384 dims");
    EXPECT_EQ(signal_of(e, "quality")->value, "MUSIQ + CLIP-IQA+");
    EXPECT_EQ(signal_of(e, "face")->value,
              name_of(e.path) == "IMG_0001.JPG" ? "1 faces" : "0 faces");
  }
  EXPECT_EQ(names, (std::vector<std::string>{"IMG_0001.JPG", "IMG_0002.JPG", "IMG_0003.JPG",
                                             "IMG_0200.JPG", "IMG_0201.JPG", "IMG_0300.JPG"}));

  ASSERT_TRUE(s.session.has_value());
  // Groups are compared as sets of names: the order inside a group is left open, but the order of
  // the groups is checked.
  std::vector<std::set<std::string>> groups;
  for (const auto& g : s.session->groups) {
    std::set<std::string> members;
    for (const auto& p : g.images) members.insert(name_of(p));
    groups.push_back(members);
  }
  EXPECT_EQ(groups,
            (std::vector<std::set<std::string>>{{"IMG_0001.JPG", "IMG_0002.JPG", "IMG_0003.JPG"},
                                                {"IMG_0200.JPG", "IMG_0201.JPG"}}));
  EXPECT_EQ(s.session->engine, "expert");
  // The metadata is keyed by the full path, not the file name.
  const auto& meta = s.session->photo_meta.at((folder_ / "IMG_0001.JPG").string());
  EXPECT_EQ(meta.at("dinov2_dim"), 384);
  EXPECT_EQ(meta.at("face_count"), 1);
  EXPECT_EQ(meta.at("face_embedding_count"), 1);
  EXPECT_TRUE(meta.at("musiq_score").is_number());
  EXPECT_TRUE(meta.at("nima_koniq_score").is_number());

  // The cache is written with the expert results, though these engines
  // never read it.
  const auto cached = load_info_cache(folder_, 5).value();
  ASSERT_TRUE(cached.has_value());
  ASSERT_EQ(cached->size(), 5u);
  for (const auto& r : *cached) {
    ASSERT_TRUE(r.info.dinov2.has_value()) << r.info.path;
    EXPECT_EQ(r.info.dinov2->size(), 384u);
    const auto& q = *r.info.quality;
    EXPECT_EQ(q.extra.at("expert_stage"), "dinov2");
    EXPECT_EQ(q.extra.at("quality_models"), true);
    EXPECT_EQ(q.extra.at("nima_legacy_unavailable"), false);
    EXPECT_EQ(r.info.face_embeddings.size(), name_of(r.info.path) == "IMG_0001.JPG" ? 1u : 0u);
  }
}

// A pipe named like a photo is skipped at once as a file that cannot be read,
// and the photos after it are analysed and grouped as usual.
TEST_F(ExpertJob, APipeInAPhotosPlaceIsSkippedAsUnreadable) {
  write_two_scenes();
  // The name sorts between 0003 and 0200, so the pipe is met in the middle of the run and the
  // second scene can be analysed only if the run gets past it.
  const fs::path pipe = folder_ / "IMG_0051.JPG";
  ASSERT_EQ(::mkfifo(pipe.c_str(), 0600), 0);
  // Opening a pipe for reading normally blocks until a writer appears, and none ever does here.
  // The two-minute limit is there so that a run stuck on the pipe does not hang the whole suite.
  testing::within_wait(
      folder_, [&] { job_.run(request("expert")); }, std::chrono::minutes(2));

  std::lock_guard lock(job_.shared->mutex);
  const SharedState& s = *job_.shared;
  ASSERT_EQ(s.job.status, "done") << s.job.error.value_or("");
  // Five photos, the broken file and the pipe.
  EXPECT_EQ(s.job.done, 7u);
  ASSERT_EQ(s.job.skipped.size(), 2u);
  EXPECT_EQ(s.job.skipped[0].path, pipe.string());
  // The reason is searched for the path and the cause only, so text around them may change without
  // breaking the test.
  EXPECT_NE(s.job.skipped[0].reason.find(pipe.string() + " is not a regular file"),
            std::string::npos)
      << s.job.skipped[0].reason;
  EXPECT_EQ(name_of(s.job.skipped[1].path), "IMG_0300.JPG");
  ASSERT_TRUE(s.session.has_value());
  EXPECT_EQ(s.session->groups.size(), 2u);
}

// A photo another program keeps a lease on (a file server sharing the
// folder) is skipped after a moment with the reason, not waited for; the
// others are analysed and grouped as usual.
TEST_F(ExpertJob, APhotoAnotherProgramKeepsALeaseOnIsSkippedAsInUse) {
  write_two_scenes();
  // This is a valid photo that would be analysed like the rest if it could be read, so the lease
  // alone accounts for its being skipped.
  write_photo(folder_, {"IMG_0051.JPG", 1, 8, false, 1'700'000'500});
  const fs::path leased = folder_ / "IMG_0051.JPG";
  testing::FileLease lease(leased);
  // Not every system or file system grants a lease. Without one there is nothing to test, so the
  // test is skipped with the reason and does not fail.
  if (!lease.held()) GTEST_SKIP() << lease.refusal();
  testing::while_leased(
      lease, [&] { job_.run(request("expert")); }, std::chrono::minutes(2));

  std::lock_guard lock(job_.shared->mutex);
  const SharedState& s = *job_.shared;
  ASSERT_EQ(s.job.status, "done") << s.job.error.value_or("");
  EXPECT_EQ(s.job.done, 7u);
  ASSERT_EQ(s.job.skipped.size(), 2u);
  // The leased photo comes before the broken one because skipped files are listed in name order.
  EXPECT_EQ(s.job.skipped[0].path, leased.string());
  EXPECT_NE(s.job.skipped[0].reason.find(leased.string() +
                                         " is in use by another program (it holds a lease on "
                                         "the file)"),
            std::string::npos)
      << s.job.skipped[0].reason;
  EXPECT_EQ(name_of(s.job.skipped[1].path), "IMG_0300.JPG");
  ASSERT_TRUE(s.session.has_value());
  EXPECT_EQ(s.session->groups.size(), 2u);
}

// The expert grouping looks for a cancel too: one set at its first look,
// once the job shows "grouping", ends the run with nothing published.
TEST_F(ExpertJob, ACancelDuringTheGroupingPublishesAndWritesNothing) {
  write_two_scenes();
  std::atomic<std::size_t> looks{0};
  std::string status_at_cancel;
  // The callback runs each time the grouping looks for a cancel. Only the first call acts: it
  // notes the status and sets the flag. It takes the shared lock, so the grouping must not hold
  // that lock while it looks.
  run_analysis_job_with_file_ops(job_.ctx, request("expert"), system_file_ops(), [&] {
    if (++looks != 1) return;
    std::lock_guard lock(job_.shared->mutex);
    status_at_cancel = job_.shared->job.status;
    job_.shared->job.cancel_requested = true;
  });
  // Proves that the callback ran, and that it did so during the grouping and not in an earlier
  // stage.
  EXPECT_EQ(status_at_cancel, "grouping");
  std::lock_guard lock(job_.shared->mutex);
  const SharedState& s = *job_.shared;
  // The photos were analysed in full, yet no session, group or work file may remain, so a
  // cancelled run cannot be taken for a finished one.
  EXPECT_EQ(s.job.status, "cancelled");
  EXPECT_EQ(s.job.events.size(), 6u) << "every photo was analysed, or skipped, before";
  EXPECT_FALSE(s.session.has_value());
  EXPECT_TRUE(s.analysed_photos.empty());
  EXPECT_TRUE(s.grouping_progress.groups.empty());
  EXPECT_FALSE(fs::exists(folder_ / ".quorvel_infos.json"));
  EXPECT_FALSE(fs::exists(folder_ / ".quorvel_state.json"));
}

// The real file operations, noting for each work file written whether the
// state lock was free meanwhile (asked from another thread, as a route
// would take it).
class LockWatchingFileOps final : public FileOps {
 public:
  explicit LockWatchingFileOps(SharedStateHandle shared) : shared_(std::move(shared)) {}
  std::expected<bool, std::string> exists(const fs::path& path) override {
    return real_.exists(path);
  }
  std::expected<std::optional<FileIdentity>, std::string> identify(const fs::path& path) override {
    return real_.identify(path);
  }
  std::expected<void, std::string> create_folders(const fs::path& folder) override {
    return real_.create_folders(folder);
  }
  std::expected<fs::path, std::string> transfer_to_free_name(const fs::path& source,
                                                             const fs::path& folder,
                                                             std::string_view name, bool move,
                                                             const SpokenFor& spoken_for) override {
    return real_.transfer_to_free_name(source, folder, name, move, spoken_for);
  }
  std::expected<void, std::string> remove_file(const fs::path& path) override {
    return real_.remove_file(path);
  }
  std::expected<void, AtomicWriteError> write_work_file(const fs::path& path,
                                                        std::string_view data) override {
    bool free = false;
    // The probe needs its own thread: if the writing thread held the mutex, trying to lock it
    // again from there would be undefined behaviour. The join makes the result ready to read
    // before it is stored.
    std::thread([&] {
      std::unique_lock lock(shared_->mutex, std::try_to_lock);
      free = lock.owns_lock();
    }).join();
    // Keyed by file name, so if a file were written twice the later probe would replace the
    // earlier one.
    lock_free_while_writing[path.filename().string()] = free;
    return real_.write_work_file(path, data);
  }
  std::map<std::string, bool> lock_free_while_writing;

 private:
  SharedStateHandle shared_;
  SystemFileOps real_;
};

// The cache holds every photo's embeddings and can be hundreds of megabytes:
// the hand-over writes it holding no lock, so that no route waits for it,
// and then publishes the session with the cache's outcome.
TEST_F(ExpertJob, TheCacheIsWrittenHoldingNoLock) {
  write_two_scenes();
  LockWatchingFileOps ops(job_.shared);
  run_analysis_job_with_file_ops(job_.ctx, request("expert"), ops);

  // Comparing the whole map checks two things: the lock was free, and the cache was the only work
  // file written through these operations.
  EXPECT_EQ(ops.lock_free_while_writing,
            (std::map<std::string, bool>{{std::string(kInfoCacheFileName), true}}));
  std::lock_guard lock(job_.shared->mutex);
  ASSERT_EQ(job_.shared->job.status, "done") << job_.shared->job.error.value_or("");
  ASSERT_TRUE(job_.shared->session.has_value());
  // The session carries the outcome of the cache write, so an empty error here means it was
  // published after the write had succeeded.
  EXPECT_FALSE(job_.shared->session->info_cache_error.has_value());
  const auto cached = load_info_cache(folder_, 5).value();
  ASSERT_TRUE(cached.has_value());
  EXPECT_EQ(cached->size(), 5u);
}

TEST_F(ExpertJob, AModelFailureEndsTheRunWithItsText) {
  write_two_scenes();
  // The installed DINOv2 now answers zeros for every photo.
  testing::use_variant(components_ / "expert", "models/dinov2-small.onnx", "dinov2_zero.onnx");
  job_.run(request("expert"));

  std::lock_guard lock(job_.shared->mutex);
  const SharedState& s = *job_.shared;
  EXPECT_EQ(s.job.status, "error");
  // The stand-in answers zeros under another output name than the profile's.
  ASSERT_TRUE(s.job.error.has_value());
  EXPECT_TRUE(s.job.error->starts_with("DINOv2 输出")) << *s.job.error;
  EXPECT_GT(s.job.finished_at, 0.0);
  // The very first photo fails, so there are no earlier events to keep.
  EXPECT_TRUE(s.job.events.empty()) << "the photo that failed gets no event";
  EXPECT_EQ(s.job.done, 0u);
  EXPECT_FALSE(s.session.has_value());
  EXPECT_FALSE(fs::exists(folder_ / ".quorvel_infos.json"));
}

// Three photos of one scene; only the second has a face.
void write_face_in_the_middle(const fs::path& folder) {
  // The photos are one second apart and differ only in variant and face, so they form a single
  // group. The second one has the face so that a face failure strikes after one photo has gone
  // through.
  for (int i = 0; i < 3; ++i)
    write_photo(folder, {fmt::format("IMG_{:04}.JPG", i + 1), 0, i, i == 1, 1'700'000'000 + i});
}

TEST_F(ExpertJob, AFaceFailureEndsARiviroRunAtThatPhoto) {
  write_face_in_the_middle(folder_);
  // The recognizer answers 127 values: the face analysis fails on the
  // photo with a face, and only there.
  testing::use_variant(components_ / "expert", "models/insightface/w600k_r50.onnx", "rec_127.onnx");
  LlmStub stub;
  stub.set_answer_text(R"({"verdict":"pass","reason":"清晰"})");
  save_provider(stub.base_url());
  job_.run(request("riviro"));

  std::lock_guard lock(job_.shared->mutex);
  const SharedState& s = *job_.shared;
  EXPECT_EQ(s.job.status, "error");
  EXPECT_EQ(s.job.error, "InsightFace embedding dimension is invalid: 127");
  EXPECT_GT(s.job.finished_at, 0.0);
  // The first photo has no face and completes its analysis and review. The second fails in the
  // face analysis, which comes before the review, so the stub sees one request and the third photo
  // is never started.
  ASSERT_EQ(s.job.events.size(), 1u) << "the photo that failed gets no event";
  EXPECT_EQ(name_of(s.job.events[0].path), "IMG_0001.JPG");
  EXPECT_EQ(s.job.done, 1u);
  EXPECT_EQ(stub.requests().size(), 1u) << "the failed photo is not reviewed";
  EXPECT_FALSE(s.session.has_value());
  EXPECT_FALSE(fs::exists(folder_ / ".quorvel_infos.json"));
}

TEST_F(ExpertJob, AFaceFailureIsNotedOnAnExpertRunThatGoesOn) {
  write_face_in_the_middle(folder_);
  testing::use_variant(components_ / "expert", "models/insightface/w600k_r50.onnx", "rec_127.onnx");
  // The same broken recognizer as in the riviro test above, but here the run carries on and keeps
  // the error as a note on the photo.
  job_.run(request("expert"));

  std::lock_guard lock(job_.shared->mutex);
  const SharedState& s = *job_.shared;
  ASSERT_EQ(s.job.status, "done") << s.job.error.value_or("");
  ASSERT_EQ(s.job.events.size(), 3u);
  const std::string why = "InsightFace embedding dimension is invalid: 127";
  // The error text takes the place of the face count in the signal, so the reason is visible on
  // the photo's own event.
  EXPECT_EQ(signal_of(s.job.events[1], "face")->value, why);
  EXPECT_EQ(signal_of(s.job.events[0], "face")->value, "0 faces");
  ASSERT_TRUE(s.session.has_value());
  ASSERT_EQ(s.session->groups.size(), 1u);
  EXPECT_EQ(s.session->groups[0].images.size(), 3u) << "the photo is grouped with its scene";

  const auto cached = load_info_cache(folder_, 3).value();
  ASSERT_TRUE(cached.has_value());
  ASSERT_EQ(cached->size(), 3u);
  for (const auto& r : *cached) {
    const auto& extra = r.info.quality->extra;
    // Only the photo with a face carries the note. The others report a count of 0, which keeps "no
    // face found" apart from "could not be analysed".
    if (name_of(r.info.path) == "IMG_0002.JPG") {
      EXPECT_EQ(extra.at("face_unavailable"), why);
      EXPECT_FALSE(extra.contains("face_count")) << "no other face key";
      EXPECT_FALSE(extra.contains("faces_detail"));
    } else {
      EXPECT_FALSE(extra.contains("face_unavailable")) << r.info.path;
      EXPECT_EQ(extra.at("face_count"), 0) << r.info.path;
    }
    EXPECT_TRUE(r.info.face_embeddings.empty()) << r.info.path;
    EXPECT_EQ(extra.at("quality_models"), true) << "the quality step still ran";
  }
}

TEST_F(ExpertJob, AQualityScoringFailureStillRecordsAndGroupsThePhotos) {
  write_face_in_the_middle(folder_);
  // CLIP-IQA+ answers integers, which the scoring cannot read: every photo
  // fails its scoring, after the models loaded.
  testing::use_variant(components_ / "expert-quality", "models/quality/clipiqa_plus.onnx",
                       "int64_output.onnx");
  job_.run(request("expert"));

  std::lock_guard lock(job_.shared->mutex);
  const SharedState& s = *job_.shared;
  ASSERT_EQ(s.job.status, "done") << s.job.error.value_or("");
  EXPECT_EQ(s.job.events.size(), 3u);
  ASSERT_TRUE(s.session.has_value());
  ASSERT_EQ(s.session->groups.size(), 1u);
  EXPECT_EQ(s.session->groups[0].images.size(), 3u);

  const auto cached = load_info_cache(folder_, 3).value();
  ASSERT_TRUE(cached.has_value());
  ASSERT_EQ(cached->size(), 3u);
  for (const auto& r : *cached) {
    const auto& extra = r.info.quality->extra;
    EXPECT_EQ(extra.at("quality_models"), false) << r.info.path;
    EXPECT_EQ(extra.at("nima_legacy_unavailable"), true) << r.info.path;
    ASSERT_TRUE(extra.contains("quality_models_unavailable")) << r.info.path;
    EXPECT_TRUE(extra.at("quality_models_unavailable")
                    .get<std::string>()
                    .starts_with("read CLIP-IQA+ output failed: "))
        << extra.at("quality_models_unavailable");
    // Only CLIP-IQA+ was swapped, yet the MUSIQ score is missing too: when the scoring of a photo
    // fails, none of these scores are kept for it.
    for (const char* key : {"musiq_score", "clipiqa_score", "nima_score", "aesthetic_score"})
      EXPECT_FALSE(extra.contains(key)) << key;
    EXPECT_EQ(extra.at("dinov2_dim"), 384) << "the other models' results stay";
    EXPECT_TRUE(extra.contains("face_count"));
  }
}

TEST_F(ExpertJob, TheQualityWarningShowsWhileScanningUntilTheHashingLabel) {
  write_face_in_the_middle(folder_);
  // This file cannot be loaded at all, so the quality models are missing for the whole run. That
  // gives one warning on the job and no error on each photo.
  testing::use_variant(components_ / "expert-quality", "models/quality/musiq.onnx", "garbage.onnx");
  const std::string warning = "Expert 质量模型暂不可用，继续使用 DINOv2/人脸能力: 加载 MUSIQ";

  // Without provider settings a riviro run ends in its set-up, after the
  // quality models: the warning stays as the label, written while scanning.
  job_.run(request("riviro"));
  {
    std::lock_guard lock(job_.shared->mutex);
    const JobState& job = job_.shared->job;
    EXPECT_EQ(job.status, "error");
    EXPECT_EQ(job.error, "请先配置 AI 服务商");
    EXPECT_TRUE(job.label.starts_with(warning)) << job.label;
    // Nothing was listed because the missing provider settings stopped the run first. No later
    // stage could overwrite the warning in the label.
    EXPECT_EQ(job.total, 0u) << "the folder was never listed";
  }

  // With them, the first review is held: by then the hashing label has
  // replaced the warning, and the photos go without quality scores.
  {
    // What the start route does for the next run.
    std::lock_guard lock(job_.shared->mutex);
    // The generation is copied after the reset, so that the context belongs to the new run and not
    // to the one that just failed.
    reset_job_state(*job_.shared);
    job_.shared->job.status = "scanning";
    job_.ctx.generation = job_.shared->job.generation;
  }
  LlmStub stub;
  const std::string ok =
      testing::llm_reply_body("chat/completions", R"({"verdict":"pass","reason":"清晰"})");
  // Replies are handed out in the order they are queued. The first is held for up to five minutes,
  // which keeps the run inside its first review while the test looks at the label; the other two
  // photos are answered at once.
  stub.queue({.status = 200, .body = ok, .hold = std::chrono::minutes(5)});
  stub.queue({.status = 200, .body = ok});
  stub.queue({.status = 200, .body = ok});
  save_provider(stub.base_url());
  std::atomic<bool> finished = false;
  // Built before the thread starts, because request() also records the engine in the shared state
  // and the run should find it there.
  const StartRequest riviro = request("riviro");
  std::thread run([&] {
    job_.run(riviro);
    finished = true;
  });
  // Watching finished as well keeps the loop from spinning forever when a run fails before it
  // reaches a review.
  while (stub.requests().empty() && !finished)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_FALSE(finished) << "the run ended before its first review";
  {
    // The lock has a scope of its own because the run needs it to go on; joining the thread while
    // holding it would deadlock.
    std::lock_guard lock(job_.shared->mutex);
    EXPECT_EQ(job_.shared->job.status, "hashing");
    EXPECT_EQ(job_.shared->job.label, "读取图片与计算 Fast 特征…");
  }
  stub.release_holds();
  run.join();

  std::lock_guard lock(job_.shared->mutex);
  const SharedState& s = *job_.shared;
  ASSERT_EQ(s.job.status, "done") << s.job.error.value_or("");
  EXPECT_EQ(s.job.events.size(), 3u);
  // To the photos, models that failed to load look the same as models that are not there.
  for (const auto& e : s.job.events) EXPECT_EQ(signal_of(e, "quality")->value, "not installed");
  const auto& meta = s.session->photo_meta.at((folder_ / "IMG_0001.JPG").string());
  EXPECT_EQ(meta.at("quality_models"), false);
  EXPECT_FALSE(meta.contains("quality_models_unavailable")) << "nothing failed per photo";
}

TEST_F(ExpertJob, RiviroReviewsEveryPhotoAndFollowsTheVerdict) {
  write_two_scenes();
  LlmStub stub;
  // The verdict is in capitals on purpose. The event's verdict comes out as "reject", while the
  // photo's metadata keeps "REJECT" as the model wrote it.
  stub.set_answer_text(R"({"verdict":"REJECT","reason":"主体模糊","flaws":"失焦"})");
  save_provider(stub.base_url());
  StartRequest r = request("riviro");
  // The "advanced" strength selects the strict prompt that is looked for in the requests below.
  r.prescreen_strength = "advanced";
  job_.run(r);

  std::lock_guard lock(job_.shared->mutex);
  const SharedState& s = *job_.shared;
  ASSERT_EQ(s.job.status, "done") << s.job.error.value_or("");
  // The broken file cannot be decoded and is never sent, so six files lead to five requests.
  const auto seen = stub.requests();
  ASSERT_EQ(seen.size(), 5u) << "one review per analysed photo";
  for (const auto& req : seen) {
    EXPECT_NE(req.body.find("data:image/jpeg;base64,"), std::string::npos);
    EXPECT_NE(req.body.find("严格评审"), std::string::npos) << "the strict prompt";
  }
  for (const auto& e : s.job.events) {
    if (e.verdict == "skip") continue;
    EXPECT_EQ(e.verdict, "reject") << e.path;
    EXPECT_EQ(e.reason, "主体模糊") << e.path;
  }
  const auto& meta = s.session->photo_meta.at((folder_ / "IMG_0002.JPG").string());
  EXPECT_EQ(meta.at("llm_verdict"), "REJECT");
  EXPECT_EQ(meta.at("llm_flaws"), "失焦");
  EXPECT_EQ(meta.at("reject_reason"), "主体模糊");
  // Rejected photos are set aside in their groups for the pre-screen.
  EXPECT_EQ(s.session->prescreen_rejected.size(), 5u);
}

TEST_F(ExpertJob, AReviewFailureAtTheTenthPhotoKeepsNineEvents) {
  // Scenes alternate between 0 and 1. The eleventh photo is there to show that the run stops at
  // the tenth and does not move on.
  for (int i = 0; i < 11; ++i)
    write_photo(folder_, {fmt::format("IMG_{:04}.JPG", i + 1), i % 2, i, false, 1'700'000'000 + i});
  LlmStub stub;
  const std::string ok =
      testing::llm_reply_body("chat/completions", R"({"verdict":"pass","reason":"清晰"})");
  // The first nine reviews pass and the tenth reply is the HTTP 400.
  for (int i = 0; i < 9; ++i) stub.queue({.status = 200, .body = ok});
  stub.queue({.status = 400, .body = R"({"error":"bad image"})"});
  save_provider(stub.base_url());
  job_.run(request("riviro"));

  std::lock_guard lock(job_.shared->mutex);
  const SharedState& s = *job_.shared;
  EXPECT_EQ(s.job.status, "error");
  ASSERT_TRUE(s.job.error.has_value());
  EXPECT_TRUE(s.job.error->starts_with("AI provider returned HTTP 400")) << *s.job.error;
  ASSERT_EQ(s.job.events.size(), 9u);
  for (const auto& e : s.job.events) EXPECT_EQ(e.verdict, "pass");
  EXPECT_EQ(name_of(s.job.events.back().path), "IMG_0009.JPG");
  // The tenth photo was read and sent but not recorded, so the count stays at nine while the stub
  // has seen ten requests.
  EXPECT_EQ(s.job.done, 9u);
  EXPECT_EQ(stub.requests().size(), 10u) << "no review after the failed one";
  // The nine finished photos stay visible as events, but they yield neither a session nor a cache.
  EXPECT_FALSE(s.session.has_value());
  EXPECT_FALSE(fs::exists(folder_ / ".quorvel_infos.json"));
}

TEST_F(ExpertJob, ACancelDuringAReviewEndsTheRunAfterThatPhoto) {
  // Four photos leave two untouched when the run is cancelled at the second, so stopping early can
  // be told from finishing.
  for (int i = 0; i < 4; ++i)
    write_photo(folder_, {fmt::format("IMG_{:04}.JPG", i + 1), 0, i, false, 1'700'000'000 + i});
  LlmStub stub;
  const std::string ok =
      testing::llm_reply_body("chat/completions", R"({"verdict":"pass","reason":"清晰"})");
  stub.queue({.status = 200, .body = ok});
  // The second review is held until the test has asked to cancel.
  stub.queue({.status = 200, .body = ok, .hold = std::chrono::minutes(5)});
  save_provider(stub.base_url());

  // The run gets its own thread because it blocks inside the held review while this thread waits
  // for the second request and then sets the flag.
  std::thread run([&] { job_.run(request("riviro")); });
  while (stub.requests().size() < 2) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  {
    // The flag is set before the reply is released. The other way round, the run could pass its
    // next look for a cancel before the flag was there and start a third review.
    std::lock_guard lock(job_.shared->mutex);
    job_.shared->job.cancel_requested = true;
  }
  stub.release_holds();
  run.join();

  std::lock_guard lock(job_.shared->mutex);
  const SharedState& s = *job_.shared;
  EXPECT_EQ(s.job.status, "cancelled");
  // The second photo's reply still arrives and its result is recorded. The cancel takes effect
  // before the third photo, so events, done and requests all stand at 2.
  EXPECT_EQ(s.job.events.size(), 2u) << "the photo under review is finished first";
  EXPECT_EQ(s.job.done, 2u);
  EXPECT_EQ(stub.requests().size(), 2u);
  EXPECT_FALSE(s.session.has_value());
  EXPECT_FALSE(fs::exists(folder_ / ".quorvel_infos.json"));
}

}  // namespace
}  // namespace vorpix

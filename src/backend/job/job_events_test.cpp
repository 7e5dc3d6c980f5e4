/*
 * Checks the event list and the progress JSON built from it. Most tests fill a plain JobState
 * through the append functions and need no lock or thread; the last one goes through a JobContext,
 * to show that a job whose state was reset can no longer write to it. Signals are compared by
 * value in their fixed order, and some JSON answers as whole strings, so a renamed, added or
 * missing key fails there.
 */
#include "backend/job/job_events.h"

#include <gtest/gtest.h>

namespace vorpix {
namespace {

// Sets nothing but the path, so without further fields the photo has no quality record and passes.
FastImageInfo photo(std::string path) {
  FastImageInfo info;
  info.path = std::move(path);
  return info;
}

std::vector<std::string> signal_values(const JobEvent& e) {
  std::vector<std::string> out;
  for (const auto& s : e.signals) out.push_back(s.value);
  return out;
}

// One result and one skip number 1 and 2, which shows that both kinds share the counter.
TEST(JobEvents, SequenceIsSharedByResultsAndSkipsAndTheCapAppliesToResultsOnly) {
  JobState job;
  append_photo_result(job, photo("/f/a.jpg"), std::nullopt);
  append_skipped_photo(job, {"/f/b.jpg", "decode failed"});
  ASSERT_EQ(job.events.size(), 2u);
  EXPECT_EQ(job.events[0].seq, 1u);
  EXPECT_EQ(job.events[1].seq, 2u);

  JobState many;
  // The 201st result makes the list one too long, so event 1 goes and event 2 becomes the front.
  for (int i = 0; i < 201; ++i) append_photo_result(many, photo("/f/x.jpg"), std::nullopt);
  EXPECT_EQ(many.events.size(), 200u);
  EXPECT_EQ(many.events.front().seq, 2u);

  JobState skips;
  for (int i = 0; i < 250; ++i) append_skipped_photo(skips, {"/f/s.jpg", "r"});
  EXPECT_EQ(skips.events.size(), 250u);
  // The result makes 251 events and removes a single one, so the list stays at 250, now running
  // from 2 to 251. Trimming down to the limit in one go would fail here.
  append_photo_result(skips, photo("/f/x.jpg"), std::nullopt);
  EXPECT_EQ(skips.events.size(), 250u);
  EXPECT_EQ(skips.events.front().seq, 2u);
  EXPECT_EQ(skips.events.back().seq, 251u);
}

TEST(JobEvents, FastEngineSignals) {
  JobState job;
  FastImageInfo info = photo("/f/a.jpg");
  // Appended before the fields are set: the first event must keep its bare values while the same
  // info is filled in for the second.
  append_photo_result(job, info, std::nullopt);
  info.ahash = "0f0f0f0f0f0f0f0f";
  info.color_hist = std::vector<float>{0.5f};
  info.quality = QualityInfo{};
  info.quality->extra["llm_verdict"] = "pass";
  append_photo_result(job, info, std::nullopt);
  // Values come in the order hash, color, orb, llm. A missing hash is an empty string, while a
  // missing histogram is the word "missing".
  EXPECT_EQ(signal_values(job.events[0]),
            (std::vector<std::string>{"", "missing", "pending", "none"}));
  EXPECT_EQ(signal_values(job.events[1]),
            (std::vector<std::string>{"0f0f0f0f0f0f0f0f", "ready", "pending", "pass"}));
  EXPECT_EQ(job.events[0].signals[1].label, "HSV");
  EXPECT_EQ(job.events[0].engine, "fast");
}

TEST(JobEvents, ExpertEngineSignals) {
  struct Case {
    const char* name;
    std::function<void(FastImageInfo&)> set;
    std::vector<std::string> values;
  };
  // Each case starts from a bare photo, changes it through set, and lists the expected values in
  // the order dino, face, quality, llm.
  const Case cases[] = {
      {"bare record", [](FastImageInfo&) {}, {"missing", "0 faces", "not installed", "none"}},
      {"768-dim embedding, one face",
       [](FastImageInfo& i) {
         i.dinov2 = std::vector<float>(768, 0.1f);
         i.face_embeddings = {{0.1f}};
       },
       {"768 dims", "1 faces", "not installed", "none"}},
      {"empty embedding, three faces",
       [](FastImageInfo& i) {
         // An embedding that is set but empty must stay distinct from one that was never set,
         // which the bare record case covers.
         i.dinov2 = std::vector<float>{};
         i.face_embeddings = {{0.1f}, {0.2f}, {0.3f}};
       },
       {"0 dims", "3 faces", "not installed", "none"}},
      {"face_unavailable text, quality models, verdict",
       [](FastImageInfo& i) {
         i.quality = QualityInfo{};
         // This text shows only because the case adds no face embeddings; with a face present, the
         // count would take its place.
         i.quality->extra["face_unavailable"] = "no detector";
         i.quality->extra["quality_models"] = true;
         i.quality->extra["llm_verdict"] = "reject";
       },
       {"missing", "no detector", "MUSIQ + CLIP-IQA+", "reject"}},
      {"extra keys of the wrong type count as absent",
       [](FastImageInfo& i) {
         i.quality = QualityInfo{};
         // A number, a string and a boolean stand where text, a boolean and text are expected, so
         // all three signals fall back to their defaults.
         i.quality->extra["face_unavailable"] = 3;
         i.quality->extra["quality_models"] = "true";
         i.quality->extra["llm_verdict"] = false;
       },
       {"missing", "0 faces", "not installed", "none"}},
  };
  for (const auto& c : cases) {
    JobState job;
    // "riviro" and "expert" share one branch, so these cases exercise the signals of both.
    job.engine = "riviro";
    FastImageInfo info = photo("/f/a.jpg");
    c.set(info);
    append_photo_result(job, info, std::nullopt);
    EXPECT_EQ(signal_values(job.events[0]), c.values) << c.name;
    EXPECT_EQ(job.events[0].signals[0].kind, "dino");
  }
}

TEST(JobEvents, VerdictReasonAndExifFields) {
  JobState job;
  append_photo_result(job, photo("/f/plain.jpg"), std::nullopt);
  const JobEvent& plain = job.events.back();
  EXPECT_TRUE(plain.ok);
  EXPECT_FALSE(plain.reject);
  EXPECT_EQ(plain.verdict, "pass");
  EXPECT_FALSE(plain.reason);
  EXPECT_EQ(plain.name, "plain.jpg");

  FastImageInfo rejected = photo("/f/blur.jpg");
  rejected.quality = QualityInfo{};
  rejected.quality->auto_reject = true;
  rejected.quality->reject_reason = "模糊";
  // The aperture is left unset on purpose, to show that a partly filled summary passes its gaps on
  // as absent values.
  rejected.exif_summary = ExifSummary{};
  rejected.exif_summary->shutter = "1/200";
  rejected.exif_summary->iso = "400";
  append_photo_result(job, rejected, std::nullopt);
  EXPECT_EQ(job.events.back().verdict, "reject");
  EXPECT_EQ(job.events.back().reason, "模糊");
  EXPECT_EQ(job.events.back().shutter, "1/200");
  EXPECT_FALSE(job.events.back().aperture);

  // The reject_reason is still set, so this shows llm_reason taking precedence, and the next
  // append shows the override beating both.
  rejected.quality->extra["llm_reason"] = "闭眼";
  append_photo_result(job, rejected, std::nullopt);
  EXPECT_EQ(job.events.back().reason, "闭眼");
  append_photo_result(job, rejected, std::string("override"));
  EXPECT_EQ(job.events.back().reason, "override");

  append_photo_result(job, photo("/"), std::nullopt);
  EXPECT_EQ(job.events.back().name, "/") << "a path without a file name is its own name";
}

TEST(JobEvents, SkippedPhotoEventAndJsonForm) {
  JobState job;
  job.engine = "expert";
  append_skipped_photo(job, {"/f/raw.CR2", "RAW without same-stem JPG"});
  const nlohmann::json j = job_event_to_json(job.events[0]);
  // Compares the exact text, which works because nlohmann::json keeps object keys sorted by
  // default. New keys must be added here in alphabetical place.
  EXPECT_EQ(j.dump(),
            R"({"aperture":null,"engine":"expert","iso":null,"name":"raw.CR2","ok":false,)"
            R"("path":"/f/raw.CR2","reason":"RAW without same-stem JPG","reject":false,"seq":1,)"
            R"("shutter":null,"signals":[{"kind":"skip","label":"—","value":"—"},)"
            R"({"kind":"skip","label":"—","value":"—"},{"kind":"skip","label":"—","value":"—"}],)"
            R"("verdict":"skip"})");
}

TEST(JobProgress, SinceFiltersEventsWhileCountsCoverEverythingHeld) {
  JobState job;
  job.started_at = 100.0;
  FastImageInfo bad = photo("/f/bad.jpg");
  bad.quality = QualityInfo{};
  bad.quality->auto_reject = true;
  append_photo_result(job, bad, std::nullopt);
  append_photo_result(job, photo("/f/ok.jpg"), std::nullopt);
  append_photo_result(job, bad, std::nullopt);
  // Filled directly, since the progress answer reads this list and not the skip events. Of the 12
  // entries, s0 to s4 make up the sample.
  for (int i = 0; i < 12; ++i) job.skipped.push_back({"/f/s" + std::to_string(i), "r"});

  // Since 0 returns all three events, two of them rejects, and 130.5 minus the start of 100 gives
  // 30.5 seconds elapsed.
  nlohmann::json all = job_progress_json(job, 0, 130.5);
  EXPECT_EQ(all.at("events").size(), 3u);
  EXPECT_EQ(all.at("rejected_running"), 2);
  EXPECT_DOUBLE_EQ(all.at("elapsed").get<double>(), 30.5);
  EXPECT_EQ(all.at("skipped_count"), 12);
  ASSERT_EQ(all.at("skipped_sample").size(), 5u);
  EXPECT_EQ(all.at("skipped_sample")[4].at("path"), "/f/s4");

  // Since is exclusive: 2 leaves event 3 alone, and 3 leaves none while the reject count stays at
  // 2.
  nlohmann::json later = job_progress_json(job, 2, 130.5);
  ASSERT_EQ(later.at("events").size(), 1u);
  EXPECT_EQ(later.at("events")[0].at("seq"), 3);
  EXPECT_TRUE(job_progress_json(job, 3, 0).at("events").empty());
  EXPECT_EQ(job_progress_json(job, 3, 0).at("rejected_running"), 2);
}

TEST(JobProgress, IdleStateAnswer) {
  // The large now shows that elapsed stays 0.0 for a job that has not started.
  EXPECT_EQ(job_progress_json(default_job_state(), 0, 1e9).dump(),
            R"({"done":0,"dry_run":false,"elapsed":0.0,"engine":"fast","error":null,"events":[],)"
            R"("folder":"","label":"","mode":"copy","rejected_running":0,"skipped_count":0,)"
            R"("skipped_sample":[],"status":"idle","total":0})");
  EXPECT_EQ(grouping_progress_json(GroupingProgress{}, 0).dump(),
            R"({"error":null,"groups":[],"multi":0,"status":"","total":0})");
}

TEST(JobProgress, GroupingSinceSkipsTheFirstGroups) {
  GroupingProgress p;
  for (int i = 0; i < 5; ++i) p.groups.push_back({{"id", i}});
  p.total = 5;
  p.multi = 2;
  p.status = "done";
  // Skipping three of five groups leaves ids 3 and 4, while total still reports 5. A since past
  // the end gives an empty list, not an error.
  nlohmann::json j = grouping_progress_json(p, 3);
  ASSERT_EQ(j.at("groups").size(), 2u);
  EXPECT_EQ(j.at("groups")[0].at("id"), 3);
  EXPECT_EQ(j.at("total"), 5);
  EXPECT_TRUE(grouping_progress_json(p, 9).at("groups").empty());
}

TEST(JobEvents, StaleJobRecordsNothing) {
  JobContext ctx;
  ctx.shared = make_shared_state();
  // Ties the context to the generation current now; the reset below makes that number stale.
  ctx.generation = ctx.shared->job.generation;
  record_photo_result(ctx, photo("/f/a.jpg"), std::nullopt);
  {
    // The inner block releases the mutex before the next records, which take it themselves.
    std::lock_guard lock(ctx.shared->mutex);
    reset_job_state(*ctx.shared);
  }
  record_photo_result(ctx, photo("/f/b.jpg"), std::nullopt);
  record_skipped_photo(ctx, {"/f/c.jpg", "r"});
  // The reset cleared the first event, so an empty list means both late records were dropped.
  EXPECT_TRUE(ctx.shared->job.events.empty());
  EXPECT_TRUE(ctx.should_stop());
}

}  // namespace
}  // namespace vorpix

/*
 * Runs a job whose steps come from a queue of JSON commands instead of from real photo analysis.
 * push() and close() change the queue and the closed flag under one mutex, while run(), entered
 * through the callable from body(), takes one command at a time and turns it into updates of the
 * shared state. Commands are taken in the order pushed, and those left over when a job ends stay
 * queued for the next run of the same object. A run ends on done, on error, on a heeded cancel, or
 * when the queue is empty after close().
 */
#include "scripted_job.h"

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "backend/job/info_cache.h"
#include "backend/job/job_events.h"
#include "backend/platform/clock.h"
#include "backend/session/state_file.h"
#include "backend/session/view.h"
#include "session_layout.h"

namespace vorpix::pages_test {
namespace {

namespace fs = std::filesystem;

// Touches only the keys the command carries: a phase with just "done": 4 moves the counter and
// leaves status, label, total and engine as they were.
void apply_phase(const JobContext& ctx, const nlohmann::json& c) {
  ctx.publish([&](SharedState& s) {
    if (c.contains("status")) s.job.status = c.at("status").get<std::string>();
    if (c.contains("label")) s.job.label = c.at("label").get<std::string>();
    if (c.contains("done")) s.job.done = c.at("done").get<std::uint64_t>();
    if (c.contains("total")) s.job.total = c.at("total").get<std::uint64_t>();
    if (c.contains("engine")) s.job.engine = c.at("engine").get<std::string>();
  });
}

void record_photos(const JobContext& ctx, const StartRequest& request, const nlohmann::json& c) {
  for (const auto& photo : c.at("photos")) {
    FastImageInfo info;
    info.path = (fs::path(request.folder) / photo.at("name").get<std::string>()).string();
    QualityInfo quality;
    quality.auto_reject = photo.value("reject", false);
    if (photo.contains("reason")) quality.reject_reason = photo.at("reason").get<std::string>();
    // What the expert stages and the AI review leave in a record.
    const nlohmann::json extra = photo.value("extra", nlohmann::json::object());
    for (const auto& [key, value] : extra.items()) quality.extra[key] = value;
    if (photo.contains("dinov2_dims")) {
      // Only the length comes from the command: "dinov2_dims": 384 gives 384 zeros.
      info.dinov2 = std::vector<float>(photo.at("dinov2_dims").get<std::size_t>(), 0.0F);
    }
    info.face_embeddings.assign(photo.value("faces", std::size_t{0}),
                                std::vector<float>(512, 0.0F));
    info.quality = std::move(quality);
    info.ahash = "f8fc0c0c0e0f0f0f";
    record_photo_result(ctx, info, std::nullopt);
  }
}

// The end of a job that found groups: the session, its files in the folder
// and the grouping result, published together as the real job does.
void finish_done(const JobContext& ctx, const StartRequest& request, nlohmann::json layout) {
  // session_from_layout reads the folder with at(), which throws when the key is missing.
  if (!layout.contains("folder")) layout["folder"] = request.folder;
  SessionState session = session_from_layout(layout);
  // From here the start request wins: a mode or dry_run given in the layout is overwritten.
  session.engine = request.engine;
  session.dry_run = request.dry_run;
  session.mode = request.mode;
  session.threshold_near = request.threshold_near;
  session.threshold_far = request.threshold_far;
  session.near_seconds = request.near_seconds;
  (void)save_session_state(session);
  (void)save_session_info_cache(session, records_from_layout(layout));
  std::uint64_t multi = 0;
  for (const auto& g : session.groups) {
    if (g.images.size() >= 2) ++multi;
  }
  auto previews = collect_group_previews(session.groups, true, session.photo_meta);
  ctx.publish([&](SharedState& s) {
    s.grouping_progress.status = "done";
    s.grouping_progress.groups = std::move(previews);
    s.grouping_progress.error.reset();
    s.grouping_progress.total = session.groups.size();
    s.grouping_progress.multi = multi;
    // Moved only after groups.size() was read above; the previews were built before the publish
    // for the same reason.
    s.session = std::move(session);
    s.job.status = "done";
    // A total of 10 gives done = 10, whatever the last phase command reported.
    s.job.done = s.job.total;
    s.job.label = "完成";
    s.job.finished_at = now_seconds();
  });
}

}  // namespace

void ScriptedJob::push(nlohmann::json command) {
  {
    std::lock_guard lock(mutex_);
    commands_.push_back(std::move(command));
  }
  wake_.notify_all();
}

void ScriptedJob::close() {
  {
    std::lock_guard lock(mutex_);
    closed_ = true;
  }
  wake_.notify_all();
}

JobBody ScriptedJob::body() {
  // The callable keeps a bare pointer to this object, so the object must outlive the jobs that run
  // it.
  return [this](const JobContext& ctx, const StartRequest& request) { run(ctx, request); };
}

void ScriptedJob::run(const JobContext& ctx, const StartRequest& request) {
  // Local to one run, so an ignore_cancel does not carry over to the next job.
  bool heeds_cancel = true;
  for (;;) {
    std::optional<nlohmann::json> command;
    {
      std::unique_lock lock(mutex_);
      // The cancel flag is not a condition this lock guards: look again now and then.
      wake_.wait_for(lock, std::chrono::milliseconds(50),
                     [&] { return closed_ || !commands_.empty(); });
      // The queue is looked at before the closed flag, so commands pushed ahead of close() are
      // still carried out.
      if (!commands_.empty()) {
        command = std::move(commands_.front());
        commands_.pop_front();
      } else if (closed_) {
        return;
      }
    }
    // A command may already have been taken from the queue here, and a heeded cancel drops it. An
    // ignore_cancel therefore has to be taken before the cancel is requested.
    if (heeds_cancel && ctx.should_stop()) {
      ctx.publish([](SharedState& s) {
        s.job.status = "cancelled";
        s.job.finished_at = now_seconds();
      });
      return;
    }
    // The wait ran out with nothing queued; the cancel flag has been looked at, so wait again.
    if (!command) continue;
    const std::string kind = command->value("job", "");
    if (kind == "ignore_cancel") {
      heeds_cancel = false;
    } else if (kind == "phase") {
      apply_phase(ctx, *command);
    } else if (kind == "photos") {
      record_photos(ctx, request, *command);
    } else if (kind == "skip") {
      const SkippedItem item{
          (fs::path(request.folder) / command->at("name").get<std::string>()).string(),
          command->at("reason").get<std::string>()};
      record_skipped_photo(ctx, item);
      ctx.publish([&](SharedState& s) { s.job.skipped.push_back(item); });
    } else if (kind == "done") {
      finish_done(ctx, request, command->value("session", nlohmann::json::object()));
      return;
    } else if (kind == "error") {
      ctx.publish([&](SharedState& s) {
        s.job.status = "error";
        s.job.error = command->value("error", "error");
        s.job.finished_at = now_seconds();
      });
      return;
    }
  }
}

}  // namespace vorpix::pages_test

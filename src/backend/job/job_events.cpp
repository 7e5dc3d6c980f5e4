/*
 * Turns each analysed or skipped photo into one numbered event in the job state, and renders that
 * state as JSON for readers that poll. The record functions pass the matching append function to
 * the job context's publish, and both append functions draw from one sequence counter in the job.
 * The progress functions only read: the caller passes the last sequence number it has seen, or for
 * groups how many it has, and gets what came after.
 */
#include "backend/job/job_events.h"

#include <filesystem>
#include <string_view>
#include <utility>

namespace vorpix {
namespace {

// The last component of a path, or the whole path when that component is
// not a plain name (a root, "." or "..").
std::string event_name(const std::string& path) {
  const std::filesystem::path p(path);
  const std::filesystem::path name = p.filename();
  // "/f/a.jpg" gives "a.jpg"; "/f/" has an empty last component, so the whole path comes back.
  if (name.empty() || name == "." || name == "..") return path;
  return name.string();
}

// A further key of the quality record when it holds the expected type.
const nlohmann::json* extra_of(const FastImageInfo& info, std::string_view key) {
  // The returned pointer leads into info, so it must not outlive it. Null stands for a missing
  // quality record and a missing key alike.
  if (!info.quality || info.quality->extra.empty()) return nullptr;
  auto it = info.quality->extra.find(std::string(key));
  return it == info.quality->extra.end() ? nullptr : &it->second;
}

// A value of another JSON type counts as absent; without the check, get would throw on it.
std::optional<std::string> extra_text(const FastImageInfo& info, std::string_view key) {
  const nlohmann::json* v = extra_of(info, key);
  if (v == nullptr || !v->is_string()) return std::nullopt;
  return v->get<std::string>();
}

std::optional<bool> extra_bool(const FastImageInfo& info, std::string_view key) {
  const nlohmann::json* v = extra_of(info, key);
  if (v == nullptr || !v->is_boolean()) return std::nullopt;
  return v->get<bool>();
}

std::vector<JobSignal> photo_signals(const std::string& engine, const FastImageInfo& info) {
  const std::string llm = extra_text(info, "llm_verdict").value_or("none");
  if (engine == "expert" || engine == "riviro") {
    // Presence decides, not size: an embedding that is present but empty reads "0 dims", not
    // "missing".
    std::string dino = info.dinov2 ? std::to_string(info.dinov2->size()) + " dims" : "missing";
    std::string face;
    if (!info.face_embeddings.empty()) {
      face = std::to_string(info.face_embeddings.size()) + " faces";
    } else {
      // The face_unavailable text is consulted only when the record holds no faces.
      face = extra_text(info, "face_unavailable").value_or("0 faces");
    }
    const std::string quality =
        extra_bool(info, "quality_models").value_or(false) ? "MUSIQ + CLIP-IQA+" : "not installed";
    return {{"dino", "DINOv2", std::move(dino)},
            {"face", "Face", std::move(face)},
            {"quality", "Quality", quality},
            {"llm", "LLM", llm}};
  }
  return {{"hash", "hash", info.ahash.value_or("")},
          {"color", "HSV", info.color_hist ? "ready" : "missing"},
          {"orb", "ORB", "pending"},
          {"llm", "LLM", llm}};
}

nlohmann::json text_or_null(const std::optional<std::string>& v) {
  if (!v) return nullptr;
  return *v;
}

}  // namespace

void append_photo_result(JobState& job, const FastImageInfo& info,
                         const std::optional<std::string>& reason_override) {
  JobEvent e;
  e.engine = job.engine;
  // Needs e.engine set first, since the engine picks the set of signals.
  e.signals = photo_signals(e.engine, info);
  // Incremented before use, so the first event is 1 and a since of 0 selects every held event.
  e.seq = ++job.event_seq;
  e.name = event_name(info.path);
  e.path = info.path;
  e.reject = info.quality && info.quality->auto_reject.value_or(false);
  // The override wins, then the llm_reason text, then the record's reject_reason. Presence
  // decides, so an empty override still hides the others, and a passing photo can carry a reason
  // too.
  if (reason_override) {
    e.reason = reason_override;
  } else if (auto llm_reason = extra_text(info, "llm_reason")) {
    e.reason = std::move(llm_reason);
  } else if (info.quality && info.quality->reject_reason) {
    e.reason = info.quality->reject_reason;
  }
  e.verdict = e.reject ? "reject" : "pass";
  if (info.exif_summary) {
    e.shutter = info.exif_summary->shutter;
    e.aperture = info.exif_summary->aperture;
    e.iso = info.exif_summary->iso;
  }
  e.ok = true;
  job.events.push_back(std::move(e));
  // Drops at most one event per result: 201 become 200, but a list that skips have grown to 250
  // stays at 250.
  if (job.events.size() > kJobEventLimit) job.events.erase(job.events.begin());
}

void append_skipped_photo(JobState& job, const SkippedItem& item) {
  JobEvent e;
  e.engine = job.engine;
  e.seq = ++job.event_seq;
  e.name = event_name(item.path);
  e.path = item.path;
  e.ok = false;
  e.reject = false;
  e.reason = item.reason;
  e.verdict = "skip";
  const JobSignal skip{"skip", "\u2014", "\u2014"};
  e.signals = {skip, skip, skip};
  job.events.push_back(std::move(e));
}

void record_photo_result(const JobContext& ctx, const FastImageInfo& info,
                         const std::optional<std::string>& reason_override) {
  ctx.publish([&](SharedState& s) { append_photo_result(s.job, info, reason_override); });
}

void record_skipped_photo(const JobContext& ctx, const SkippedItem& item) {
  ctx.publish([&](SharedState& s) { append_skipped_photo(s.job, item); });
}

nlohmann::json job_event_to_json(const JobEvent& e) {
  nlohmann::json signals = nlohmann::json::array();
  for (const auto& s : e.signals) {
    // Braces holding only pairs that start with a string become a JSON object, so each signal is
    // an object, not an array.
    signals.push_back({{"kind", s.kind}, {"label", s.label}, {"value", s.value}});
  }
  return {{"seq", e.seq},
          {"name", e.name},
          {"path", e.path},
          {"ok", e.ok},
          {"reject", e.reject},
          {"reason", text_or_null(e.reason)},
          {"verdict", e.verdict},
          {"engine", e.engine},
          {"shutter", text_or_null(e.shutter)},
          {"aperture", text_or_null(e.aperture)},
          {"iso", text_or_null(e.iso)},
          {"signals", std::move(signals)}};
}

nlohmann::json skipped_item_to_json(const SkippedItem& item) {
  return {{"path", item.path}, {"reason", item.reason}};
}

nlohmann::json job_progress_json(const JobState& job, std::uint64_t since, double now) {
  nlohmann::json events = nlohmann::json::array();
  std::uint64_t rejected = 0;
  for (const auto& e : job.events) {
    // Counted before the since filter, so it covers the rejects still held, including those the
    // reader already has.
    if (e.reject) ++rejected;
    if (e.seq > since) events.push_back(job_event_to_json(e));
  }
  nlohmann::json sample = nlohmann::json::array();
  // Sample and count come from job.skipped, a list apart from the skip events;
  // append_skipped_photo does not add to it.
  for (std::size_t i = 0; i < job.skipped.size() && i < 5; ++i) {
    sample.push_back(skipped_item_to_json(job.skipped[i]));
  }
  return {{"done", job.done},
          {"dry_run", job.dry_run},
          {"elapsed", job.started_at > 0.0 ? now - job.started_at : 0.0},
          {"engine", job.engine},
          {"error", text_or_null(job.error)},
          {"events", std::move(events)},
          {"folder", job.folder},
          {"label", job.label},
          {"mode", job.mode},
          {"rejected_running", rejected},
          {"skipped_count", job.skipped.size()},
          {"skipped_sample", std::move(sample)},
          {"status", job.status},
          {"total", job.total}};
}

nlohmann::json grouping_progress_json(const GroupingProgress& progress, std::uint64_t since) {
  nlohmann::json groups = nlohmann::json::array();
  for (std::size_t i = 0; i < progress.groups.size(); ++i) {
    // Groups carry no sequence number here, so position is the cursor: with five groups and a
    // since of 3, indexes 3 and 4 go out.
    if (i >= since) groups.push_back(progress.groups[i]);
  }
  return {{"error", text_or_null(progress.error)},
          {"groups", std::move(groups)},
          {"multi", progress.multi},
          {"status", progress.status},
          {"total", progress.total}};
}

}  // namespace vorpix

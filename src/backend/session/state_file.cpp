#include "backend/session/state_file.h"

#include <filesystem>

#include "backend/platform/file_safety.h"
#include "json/json_write.h"

namespace vorpix {
namespace {

// Every object below is written with its keys in ascending byte order, as the
// file promises; the std::map members iterate in that order already.

void strings(JsonWriter& w, const std::vector<std::string>& list) {
  w.begin_array();
  for (const auto& s : list) w.string(s);
  w.end_array();
}

void text_map(JsonWriter& w, const std::map<std::string, std::string>& map) {
  w.begin_object();
  for (const auto& [k, v] : map) w.key(k).string(v);
  w.end_object();
}

void group(JsonWriter& w, const GroupState& g) {
  w.begin_object();
  w.key("applied").boolean(g.applied);
  w.key("auto_reject_reasons");
  text_map(w, g.auto_reject_reasons);
  w.key("auto_rejected");
  strings(w, g.auto_rejected);
  w.key("auto_selected").boolean(g.auto_selected);
  w.key("extra_winners");
  strings(w, g.extra_winners);
  w.key("finished").boolean(g.finished);
  w.key("id").string(g.id);
  w.key("images");
  strings(w, g.images);
  w.key("left");
  w.string_or_null(g.left);
  w.key("losers");
  strings(w, g.losers);
  w.key("manual_restored");
  strings(w, g.manual_restored);
  w.key("move_log").begin_array();
  for (const auto& e : g.move_log)
    w.begin_object()
        .key("dst")
        .string(e.dst)
        .key("kind")
        .string(e.kind)
        .key("src")
        .string(e.src)
        .end_object();
  w.end_array();
  w.key("pending");
  strings(w, g.pending);
  w.key("right");
  w.string_or_null(g.right);
  w.key("winner");
  w.string_or_null(g.winner);
  w.end_object();
}

// A group's object as it stands inside the file's "groups" array (two levels deep).
std::string group_text(const GroupState& g) {
  JsonWriter w(JsonLayout::indented);
  group(w, g);
  const std::string flat = std::move(w).take();
  std::string out = "    ";
  out.reserve(flat.size() + flat.size() / 8);
  for (char c : flat) {
    out.push_back(c);
    if (c == '\n') out += "    ";
  }
  return out;
}

// Brings the cache up to date with the session's groups: a group equal to
// the one last written at its position keeps its text, any other is written
// again. Answers the texts in group order.
std::vector<const std::string*> refresh_group_texts(const SessionState& s) {
  auto& cache = s.state_text_cache;
  cache.resize(s.groups.size());
  std::vector<const std::string*> texts;
  texts.reserve(s.groups.size());
  for (std::size_t i = 0; i < s.groups.size(); ++i) {
    const GroupState& g = s.groups[i];
    if (cache[i].second.empty() || !(cache[i].first == g)) cache[i] = {g, group_text(g)};
    texts.push_back(&cache[i].second);
  }
  return texts;
}

}  // namespace

std::string session_state_text(const SessionState& s) {
  JsonWriter w(JsonLayout::indented);
  w.begin_object();
  w.key("companions").begin_object();
  for (const auto& [photo, list] : s.companions) {
    w.key(photo);
    strings(w, list);
  }
  w.end_object();
  w.key("current_group").u64(s.current_group);
  w.key("dry_run").boolean(s.dry_run);
  w.key("engine").string(s.engine);
  w.key("folder").string(s.folder);
  // The groups are spliced in below, most of them from the cache.
  w.key("groups").begin_array().end_array();
  w.key("mode").string(s.mode);
  w.key("near_seconds").i64(s.near_seconds);
  w.key("prescreen_enabled").boolean(s.prescreen_enabled);
  w.key("prescreen_reject_reasons");
  text_map(w, s.prescreen_reject_reasons);
  w.key("prescreen_rejected");
  strings(w, s.prescreen_rejected);
  w.key("prescreen_restored");
  strings(w, s.prescreen_restored);
  w.key("prescreen_reviewed").boolean(s.prescreen_reviewed);
  w.key("prescreen_strength").string(s.prescreen_strength);
  w.key("schema").i64(6);
  w.key("threshold_far").i64(s.threshold_far);
  w.key("threshold_near").i64(s.threshold_near);
  w.end_object();
  const std::string outer = std::move(w).take();
  static constexpr std::string_view kSlot = "\n  \"groups\": []";
  // A newline never occurs inside a written string, so the slot is unique.
  const std::size_t cut = outer.find(kSlot) + kSlot.size() - 2;

  const auto texts = refresh_group_texts(s);
  std::size_t size = outer.size() + 8;
  for (const auto* t : texts) size += t->size() + 2;
  std::string text;
  text.reserve(size);
  text.append(outer, 0, cut);
  text += '[';
  for (std::size_t i = 0; i < texts.size(); ++i) {
    text += i == 0 ? "\n" : ",\n";
    text += *texts[i];
  }
  text += texts.empty() ? "]" : "\n  ]";
  text.append(outer, cut + 2);
  return text;
}

std::uint64_t state_file_byte_limit(const SessionState& session) {
  // A photo of a 6000-photo day takes 214 bytes of the file with paths of 64
  // bytes, and a decided group adds a move log entry of two paths for each of
  // its files. A name of the longest path (4 KiB) may stand in each of the
  // lists that can hold it, in its move log entry twice, with a pre-screen
  // or review reason: 64 KiB covers that, and no folder comes near it.
  constexpr std::uint64_t kPerFile = std::uint64_t{64} << 10;
  constexpr std::uint64_t kFixed = std::uint64_t{1} << 20;
  std::uint64_t files = 0;
  for (const GroupState& g : session.groups) files += g.images.size();
  for (const auto& [photo, list] : session.companions) files += list.size();
  return kFixed + kPerFile * files;
}

std::expected<void, std::string> save_session_state(SessionState& session) {
  const auto path = std::filesystem::path(session.folder) / kSessionStateFileName;
  auto written = write_file_atomic_staged(path, session_state_text(session));
  if (written) {
    session.state_file_error.reset();
    return {};
  }
  const AtomicWriteError& why = written.error();
  std::string reason =
      (why.stage == AtomicWriteStage::rename ? "rename state: " : "write state tmp: ") + why.text;
  session.state_file_error = WorkFileError{path.string(), reason};
  return std::unexpected(std::move(reason));
}

}  // namespace vorpix

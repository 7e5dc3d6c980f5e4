#include "backend/job/info_cache.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <fstream>
#include <iterator>
#include <map>
#include <sstream>
#include <utility>

#include <fmt/format.h>

#include "backend/job/exif_summary_json.h"
#include "backend/platform/file_safety.h"
#include "backend/platform/work_file.h"
#include "backend/quality/quality_info_json.h"
#include "error/propagate.h"
#include "json/json_read.h"
#include "json/json_write.h"

namespace vorpix {
namespace {

void write_fast_image_info(JsonWriter& w, const FastImageInfo& info) {
  w.begin_object();
  w.key("path").string(info.path);
  w.key("phash");
  w.string_or_null(info.phash);
  w.key("dhash");
  w.string_or_null(info.dhash);
  w.key("whash");
  w.string_or_null(info.whash);
  w.key("ahash");
  w.string_or_null(info.ahash);
  w.key("timestamp");
  w.f64_or_null(info.timestamp);
  w.key("size");
  w.u64_or_null(info.size);
  w.key("mtime");
  w.f64_or_null(info.mtime);
  w.key("exif_summary");
  if (info.exif_summary) {
    write_exif_summary(w, *info.exif_summary);
  } else {
    w.null();
  }
  w.key("quality");
  if (info.quality) {
    write_quality_info(w, *info.quality);
  } else {
    w.null();
  }
  w.key("color_hist");
  w.f32_array_or_null(info.color_hist);
  w.key("orb_descs_len");
  w.u64_or_null(info.orb_descs_len);
  w.key("orb_kps_len");
  w.u64_or_null(info.orb_kps_len);
  w.key("dinov2");
  w.f32_array_or_null(info.dinov2);
  w.key("face_embeddings").begin_array();
  for (const auto& face : info.face_embeddings) w.f32_array(face);
  w.end_array();
  w.end_object();
}

const auto read_f32_vector = read_json_array(read_json_f32);

std::expected<FastImageInfo, std::string> read_fast_image_info(const JsonValue& value) {
  // The array form must carry everything up to orb_kps_len; the two vectors
  // of the expert stages may be left off.
  JsonRecord rec(
      value, "FastImageInfo",
      {"path", "phash", "dhash", "whash", "ahash", "timestamp", "size", "mtime", "exif_summary",
       "quality", "color_hist", "orb_descs_len", "orb_kps_len", "dinov2", "face_embeddings"},
      13);
  FastImageInfo info;
  info.path = rec.required("path", read_json_string);
  info.phash = rec.nullable("phash", read_json_string);
  info.dhash = rec.nullable("dhash", read_json_string);
  info.whash = rec.nullable("whash", read_json_string);
  info.ahash = rec.nullable("ahash", read_json_string);
  info.timestamp = rec.nullable("timestamp", read_json_f64);
  info.size = rec.nullable("size", read_json_u64);
  info.mtime = rec.nullable("mtime", read_json_f64);
  info.exif_summary = rec.nullable("exif_summary", parse_exif_summary);
  info.quality = rec.nullable("quality", parse_quality_info);
  info.color_hist = rec.nullable("color_hist", read_f32_vector);
  info.orb_descs_len = rec.nullable("orb_descs_len", read_json_u64);
  info.orb_kps_len = rec.nullable("orb_kps_len", read_json_u64);
  info.dinov2 = rec.nullable("dinov2", read_f32_vector);
  info.face_embeddings = rec.defaulted("face_embeddings", read_json_array(read_f32_vector), {});
  return rec.finish(std::move(info));
}

std::expected<InfoRecord, std::string> read_info_record(const JsonValue& value) {
  JsonRecord rec(value, "InfoRecord", {"info", "companions", "engine", "prescreen_strength"}, 2);
  InfoRecord r;
  r.info = rec.required("info", read_fast_image_info);
  r.companions = rec.required("companions", read_json_array(read_json_string));
  r.engine = rec.nullable("engine", read_json_string);
  r.prescreen_strength = rec.nullable("prescreen_strength", read_json_string);
  return rec.finish(std::move(r));
}

// Modification time in seconds since 1970 with its fraction; none before 1970.
std::optional<double> mtime_seconds(const struct stat& st) {
  if (st.st_mtim.tv_sec < 0) return std::nullopt;
  return static_cast<double>(st.st_mtim.tv_sec) + static_cast<double>(st.st_mtim.tv_nsec) / 1e9;
}

bool still_holds(const InfoRecord& record, const std::filesystem::path& photo) {
  const FastImageInfo& info = record.info;
  struct stat st {};
  if (::stat(photo.c_str(), &st) != 0) {
    return !info.mtime.has_value() && !info.size.has_value();
  }
  // A pipe put in a photo's place keeps no record, whatever its size and
  // time: the analysis is to skip it.
  if (!S_ISREG(st.st_mode)) return false;
  // The time must be the one the record was made under, as exactly as the
  // record keeps it: another photo copied in under the same name with its
  // own time kept (the next card of a shoot) may well lie within a second or
  // two of the one it replaces, and with an uncompressed format have the
  // same size. A file left alone reads back the very same value.
  const std::optional<double> now = mtime_seconds(st);
  bool times_match = false;
  if (!now && !info.mtime) {
    times_match = true;
  } else if (now && info.mtime) {
    times_match = *now == *info.mtime;  // NaN compares false
  }
  const bool sizes_match = info.size && *info.size == static_cast<std::uint64_t>(st.st_size);
  return times_match && sizes_match;
}

}  // namespace

std::string render_info_cache(const std::vector<InfoRecord>& records) {
  JsonWriter w(JsonLayout::indented);
  w.begin_array();
  for (const InfoRecord& r : records) {
    w.begin_object();
    w.key("info");
    write_fast_image_info(w, r.info);
    w.key("companions").begin_array();
    for (const auto& c : r.companions) w.string(c);
    w.end_array();
    w.key("engine");
    w.string_or_null(r.engine);
    w.key("prescreen_strength");
    w.string_or_null(r.prescreen_strength);
    w.end_object();
  }
  w.end_array();
  return std::move(w).take();
}

namespace {

// The most one record of the cache may take. A parsed tree costs some 90
// bytes for each value and key, so a text of bare numbers ("0,0,0,...")
// would cost forty times its size if it were parsed whole: the records are
// parsed one at a time, and none beyond these. A record with a thousand
// faces has 520,000 values in 12 MB of text.
constexpr std::size_t kMaxRecordBytes = std::size_t{16} << 20;
constexpr std::size_t kMaxRecordItems = std::size_t{1} << 20;

bool is_json_space(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

// The records of a cache text, read one element of its array at a time and
// \p stop asked between them and after each mebibyte scanned. The scan only
// finds the array's own brackets and commas, stepping over strings; each
// element is then parsed strictly on its own (the reader refuses bytes that
// are not UTF-8), and what lies around them may only be white space.
Stoppable<std::expected<std::vector<InfoRecord>, std::string>> read_records(
    std::string_view text, const StopRequested& stop) {
  using Result = std::expected<std::vector<InfoRecord>, std::string>;
  const auto refuse = [](std::string why) { return Result(std::unexpected(std::move(why))); };
  constexpr std::size_t kLookEvery = std::size_t{1} << 20;
  std::size_t i = 0;
  while (i < text.size() && is_json_space(text[i])) ++i;
  if (i == text.size() || text[i] != '[') return refuse("cache is not a JSON array");
  std::vector<InfoRecord> records;
  std::size_t start = ++i;
  std::size_t depth = 0;
  std::size_t items = 1;  // values and keys of the element: one more than its separators
  bool in_string = false;
  std::size_t next_look = i + kLookEvery;
  // The element that ends at \p end, as a record.
  const auto take = [&](std::size_t end) -> std::expected<void, std::string> {
    const std::string_view element = text.substr(start, end - start);
    if (element.size() > kMaxRecordBytes || items > kMaxRecordItems)
      return std::unexpected(
          fmt::format("record {} is larger than a record can be", records.size()));
    VORPIX_ASSIGN_OR_RETURN(InfoRecord record, read_json_text(element, read_info_record));
    records.push_back(std::move(record));
    start = end + 1;
    items = 1;
    return {};
  };
  for (; i < text.size(); ++i) {
    if (i >= next_look) {
      if (stop_requested(stop)) return Stopped{};
      next_look = i + kLookEvery;
    }
    const char c = text[i];
    if (in_string) {
      if (c == '\\')
        ++i;
      else if (c == '"')
        in_string = false;
      continue;
    }
    if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
      ++depth;
      ++items;
    } else if (c == ':') {
      ++items;
    } else if (c == ',') {
      if (depth > 0) {
        ++items;
        continue;
      }
      if (auto taken = take(i); !taken) return refuse(std::move(taken.error()));
      if (stop_requested(stop)) return Stopped{};
    } else if (c == ']' || c == '}') {
      if (depth > 0) {
        --depth;
        continue;
      }
      if (c != ']') return refuse("cache is not a JSON array");
      const std::string_view last = text.substr(start, i - start);
      if (!records.empty() || !std::all_of(last.begin(), last.end(), is_json_space)) {
        if (auto taken = take(i); !taken) return refuse(std::move(taken.error()));
      }
      for (++i; i < text.size(); ++i) {
        if (i >= next_look) {
          if (stop_requested(stop)) return Stopped{};
          next_look = i + kLookEvery;
        }
        if (!is_json_space(text[i])) return refuse("trailing characters after the cache");
      }
      return Result(std::move(records));
    }
  }
  return refuse("cache ends inside its array");
}

}  // namespace

std::expected<std::vector<InfoRecord>, std::string> parse_info_cache(std::string_view text) {
  return read_records(text, {}).value();
}

std::uint64_t info_cache_byte_limit(std::size_t photo_count) {
  // Records as written: a fast one about 11 KB (its colour histogram is most
  // of it); an expert engine's 21 to 35 KB with its image embedding, 12 KB
  // more for each face, so 150 KB with ten faces and 520 KB with forty, an
  // AI review adding a kilobyte or two. The allowance is shared by the
  // folder's photos, so that a shoot of group photos still fits, and the
  // fixed part holds one photo of a thousand faces.
  constexpr std::uint64_t kPerPhoto = std::uint64_t{512} << 10;
  constexpr std::uint64_t kFixed = std::uint64_t{16} << 20;
  return kFixed + kPerPhoto * photo_count;
}

Stoppable<std::optional<std::vector<InfoRecord>>> load_info_cache(
    const std::filesystem::path& folder, std::size_t photo_count, const StopRequested& stop) {
  auto text = read_work_file(folder / kInfoCacheFileName,
                             {.max_bytes = info_cache_byte_limit(photo_count)}, stop);
  if (!text) {
    if (text.error().fault == WorkFileFault::stopped) return Stopped{};
    return std::optional<std::vector<InfoRecord>>{};
  }
  auto records = read_records(*text, stop);
  if (records.stopped()) return Stopped{};
  if (!records.value()) return std::optional<std::vector<InfoRecord>>{};
  return std::optional(std::move(*records.value()));
}

namespace {

std::expected<void, std::string> write_info_cache(const std::filesystem::path& folder,
                                                  const std::vector<InfoRecord>& records,
                                                  FileOps& ops) {
  const std::string text = render_info_cache(records);
  auto written = ops.write_work_file(folder / kInfoCacheFileName, text);
  if (written) return {};
  const AtomicWriteError& why = written.error();
  if (why.stage == AtomicWriteStage::rename) return std::unexpected("rename infos: " + why.text);
  return std::unexpected("write infos tmp: " + why.text);
}

}  // namespace

std::expected<void, std::string> save_info_cache(const std::filesystem::path& folder,
                                                 const std::vector<InfoRecord>& records) {
  return write_info_cache(folder, records, system_file_ops());
}

std::expected<void, std::string> save_session_info_cache(SessionState& session,
                                                         const std::vector<InfoRecord>& records) {
  return save_session_info_cache(session, records, system_file_ops());
}

std::expected<void, std::string> save_session_info_cache(SessionState& session,
                                                         const std::vector<InfoRecord>& records,
                                                         FileOps& ops) {
  const std::filesystem::path folder = session.folder;
  auto saved = write_info_cache(folder, records, ops);
  if (saved)
    session.info_cache_error.reset();
  else
    session.info_cache_error = WorkFileError{(folder / kInfoCacheFileName).string(), saved.error()};
  return saved;
}

CacheReuse reuse_cached_infos(const std::vector<PhotoEntry>& listed,
                              const std::vector<InfoRecord>& cached, std::string_view engine,
                              std::string_view prescreen_strength) {
  std::map<std::string_view, const InfoRecord*> index;
  for (const InfoRecord& r : cached) index.insert_or_assign(r.info.path, &r);  // the later wins

  CacheReuse out;
  for (const PhotoEntry& entry : listed) {
    const std::string key = path_text(entry.path);
    auto it = index.find(key);
    const InfoRecord* hit = it == index.end() ? nullptr : it->second;
    // A verdict made under another strength, or face and AI results of
    // another engine, must not leak into this job.
    const bool same_maker =
        hit && hit->engine == engine && hit->prescreen_strength == prescreen_strength;
    if (!same_maker || !still_holds(*hit, entry.path)) {
      out.to_analyse.push_back(entry);
      continue;
    }
    InfoRecord r = *hit;
    r.info.path = key;
    r.companions.clear();
    for (const auto& c : entry.companions) r.companions.push_back(path_text(c));
    out.reused.push_back(std::move(r));
  }
  return out;
}

}  // namespace vorpix

#include "backend/job/info_cache.h"

#include <sys/stat.h>

#include <cerrno>
#include <fstream>
#include <iterator>
#include <map>
#include <sstream>
#include <utility>

#include "backend/job/exif_summary_json.h"
#include "backend/platform/file_safety.h"
#include "backend/quality/quality_info_json.h"
#include "json/json_read.h"
#include "json/json_write.h"
#include "text/utf8.h"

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

std::expected<std::vector<InfoRecord>, std::string> parse_info_cache(std::string_view text) {
  if (!is_valid_utf8(text)) return std::unexpected("cache is not UTF-8 text");
  return read_json_text(text, read_json_array(read_info_record));
}

std::optional<std::vector<InfoRecord>> load_info_cache(const std::filesystem::path& folder) {
  const auto text = read_file_bytes(folder / kInfoCacheFileName);
  if (!text) return std::nullopt;
  auto records = parse_info_cache(*text);
  if (!records) return std::nullopt;
  return std::move(*records);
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

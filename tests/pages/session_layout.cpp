/*
 * Builds a SessionState and a list of InfoRecords from one JSON layout. Both builders join photo
 * names to the layout's folder through full_path, so a photo has the same path string in the
 * groups, the per-photo maps and the records. A session needs the folder and groups keys, while
 * the other top-level keys have defaults. Skipped items are the exception on paths: theirs are
 * used as written.
 */
#include "session_layout.h"

#include <string>
#include <utility>

#include "backend/session/steps.h"

namespace vorpix::pages_test {
namespace {

namespace fs = std::filesystem;

std::string full_path(const nlohmann::json& layout, const std::string& name) {
  return (fs::path(layout.at("folder").get<std::string>()) / name).string();
}

}  // namespace

SessionState session_from_layout(const nlohmann::json& layout) {
  SessionState session;
  const auto full = [&](const std::string& name) { return full_path(layout, name); };
  session.folder = layout.at("folder").get<std::string>();
  session.mode = layout.value("mode", "copy");
  session.dry_run = layout.value("dry_run", false);
  const nlohmann::json rejected = layout.value("rejected", nlohmann::json::object());
  // Without an explicit value, pre-screening counts as enabled exactly when "rejected" has an
  // entry.
  session.prescreen_enabled = layout.value("prescreen_enabled", !rejected.empty());
  for (const auto& names : layout.at("groups")) {
    std::vector<std::string> images;
    for (const auto& name : names) images.push_back(full(name.get<std::string>()));
    // The group starts from every name, rejects included. With a, b and c in the group and c
    // rejected, the candidates become a and b, and c goes to the losers.
    GroupState group = new_group_state(images);
    std::vector<std::string> candidates;
    for (const auto& name : names) {
      const std::string path = full(name.get<std::string>());
      if (rejected.contains(name.get<std::string>())) {
        const std::string reason = rejected.at(name.get<std::string>()).get<std::string>();
        group.auto_rejected.push_back(path);
        group.losers.push_back(path);
        group.auto_reject_reasons[path] = reason;
        session.prescreen_rejected.push_back(path);
        session.prescreen_reject_reasons[path] = reason;
      } else {
        candidates.push_back(path);
      }
    }
    // Done after the loop, when the candidates are complete; a group whose photos are all rejected
    // passes an empty list.
    reset_group_candidates(group, std::move(candidates));
    session.groups.push_back(std::move(group));
  }
  const nlohmann::json meta = layout.value("meta", nlohmann::json::object());
  for (const auto& [name, value] : meta.items()) session.photo_meta[full(name)] = value;
  const nlohmann::json companions = layout.value("companions", nlohmann::json::object());
  for (const auto& [name, list] : companions.items()) {
    // operator[] creates the entry, so a photo with an empty companion list still gets its key.
    auto& out = session.companions[full(name)];
    for (const auto& c : list) out.push_back(full(c.get<std::string>()));
  }
  const nlohmann::json skipped = layout.value("skipped", nlohmann::json::array());
  for (const auto& item : skipped) {
    session.skipped.push_back(
        {item.at("path").get<std::string>(), item.at("reason").get<std::string>()});
  }
  return session;
}

std::vector<InfoRecord> records_from_layout(const nlohmann::json& layout) {
  std::vector<InfoRecord> records;
  const nlohmann::json given = layout.value("records", nlohmann::json::object());
  const nlohmann::json companions = layout.value("companions", nlohmann::json::object());
  // nlohmann::json keeps object keys sorted, so the records come out in name order, not in the
  // order written.
  for (const auto& [name, fields] : given.items()) {
    InfoRecord record;
    record.info.path = full_path(layout, name);
    ExifSummary exif;
    if (fields.contains("width")) exif.width = fields.at("width").get<std::uint32_t>();
    if (fields.contains("height")) exif.height = fields.at("height").get<std::uint32_t>();
    if (fields.contains("datetime")) exif.datetime = fields.at("datetime").get<std::string>();
    // Set even when no field was given, so a record written as {} still has an EXIF summary, with
    // nothing filled in.
    record.info.exif_summary = std::move(exif);
    QualityInfo quality;
    if (fields.contains("quality_score"))
      quality.quality_score = fields.at("quality_score").get<double>();
    record.info.quality = std::move(quality);
    if (companions.contains(name)) {
      for (const auto& c : companions.at(name))
        record.companions.push_back(full_path(layout, c.get<std::string>()));
    }
    record.engine = "fast";
    record.prescreen_strength = "standard";
    records.push_back(std::move(record));
  }
  return records;
}

}  // namespace vorpix::pages_test

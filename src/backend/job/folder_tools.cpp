#include "backend/job/folder_tools.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <system_error>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "backend/job/folder_listing.h"
#include "backend/platform/file_safety.h"
#include "backend/platform/work_file.h"

namespace vorpix {
namespace {

namespace fs = std::filesystem;

constexpr std::size_t kLogListLimit = 50;
constexpr std::uint64_t kJobLogByteLimit = std::uint64_t{64} << 20;

bool has_log_extension(const std::string& name) {
  const std::size_t dot = name.rfind('.');
  if (dot == std::string::npos || dot == 0) return false;
  return name.compare(dot + 1, std::string::npos, "log") == 0;
}

bool is_acceptable_log_name(std::string_view name) {
  if (name.find('/') != std::string_view::npos || name.find('\\') != std::string_view::npos ||
      name.find("..") != std::string_view::npos || !name.ends_with(".log")) {
    return false;
  }
  // A NUL would cut the path short at the system call; other control
  // characters have no place in a log name.
  return std::none_of(name.begin(), name.end(), [](char c) {
    const auto u = static_cast<unsigned char>(c);
    return u < 0x20 || u == 0x7F;
  });
}

double seconds_of(const struct timespec& t) {
  if (t.tv_sec < 0) return 0.0;
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

// The photos an earlier session sorted into the sub-folder \p name: those
// lying in it directly. Its own sub-folders hold what was made from them
// (the framed exports in `watermarked_<time>`), not further sorted photos.
std::uint64_t sorted_photo_count(const fs::path& folder, const char* name) {
  const fs::path sub = (folder / name).lexically_normal();
  std::error_code ec;
  if (!fs::is_directory(sub, ec)) return 0;
  std::uint64_t count = 0;
  for (const PhotoEntry& e : list_folder_images(sub).value())
    count += e.path.parent_path().lexically_normal() == sub;
  return count;
}

}  // namespace

std::string size_text(std::uint64_t bytes) {
  if (bytes < 1024) return fmt::format("{} B", bytes);
  if (bytes < 1024 * 1024) {
    return fmt::format("{:.0f} KB", std::nearbyint(static_cast<double>(bytes) / 1024.0));
  }
  return fmt::format("{:.1f} MB", static_cast<double>(bytes) / (1024.0 * 1024.0));
}

nlohmann::json peek_folder(const std::string& folder) {
  std::error_code ec;
  // A NUL byte would cut the path short where the system reads it.
  if (folder.empty() || folder.find('\0') != std::string::npos || !fs::is_directory(folder, ec)) {
    return {{"count", 0}, {"error", "目录不存在"}, {"ok", false}};
  }
  const std::vector<PhotoEntry> photos = list_folder_images(folder).value();
  nlohmann::json samples = nlohmann::json::array();
  std::uint64_t total = 0;
  for (std::size_t i = 0; i < photos.size(); ++i) {
    if (i < 3) samples.push_back(path_text(photos[i].path));
    struct stat st {};
    if (::stat(photos[i].path.c_str(), &st) == 0) total += static_cast<std::uint64_t>(st.st_size);
  }
  return {{"active_period", ""},
          {"count", photos.size()},
          {"earliest", ""},
          {"latest", ""},
          {"ok", true},
          {"samples", std::move(samples)},
          {"size_text", size_text(total)},
          {"sorted",
           {{"losers", sorted_photo_count(folder, "losers")},
            {"winners", sorted_photo_count(folder, "winners")}}},
          {"span_days", 1}};
}

fs::path job_log_folder(const fs::path& photo_folder) {
  return photo_folder / "_quorvel" / "jobs";
}

std::expected<nlohmann::json, Error> list_job_logs(const fs::path& photo_folder) {
  const fs::path folder = job_log_folder(photo_folder);
  struct stat st {};
  if (::stat(folder.c_str(), &st) != 0) return nlohmann::json{{"logs", nlohmann::json::array()}};
  std::error_code ec;
  fs::directory_iterator it(folder, ec);
  if (ec) {
    return fail(ErrorKind::internal, "读取日志目录失败: " + os_error_text(ec.value()));
  }
  struct Item {
    double mtime;
    std::string name;
    std::uint64_t size;
  };
  std::vector<Item> items;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    const std::string name = it->path().filename().string();
    if (!has_log_extension(name)) continue;
    struct stat entry {};
    if (::lstat(it->path().c_str(), &entry) != 0) continue;
    items.push_back({seconds_of(entry.st_mtim), path_text(it->path().filename()),
                     static_cast<std::uint64_t>(entry.st_size)});
  }
  std::stable_sort(items.begin(), items.end(),
                   [](const Item& a, const Item& b) { return a.mtime > b.mtime; });
  if (items.size() > kLogListLimit) items.resize(kLogListLimit);
  nlohmann::json logs = nlohmann::json::array();
  for (const auto& i : items)
    logs.push_back({{"mtime", i.mtime}, {"name", i.name}, {"size", i.size}});
  return nlohmann::json{{"logs", std::move(logs)}};
}

std::expected<std::string, Error> read_job_log(const fs::path& photo_folder,
                                               std::string_view name) {
  if (!is_acceptable_log_name(name)) return fail(ErrorKind::bad_input, "非法文件名");
  const fs::path folder = job_log_folder(photo_folder);
  const fs::path file = folder / std::string(name);
  struct stat st {};
  if (::lstat(file.c_str(), &st) != 0) {
    if (errno == ENOENT || errno == ENOTDIR) return fail(ErrorKind::not_found, "文件不存在");
    return fail(ErrorKind::internal, "读取日志失败: " + os_error_text(errno));
  }
  if (S_ISLNK(st.st_mode)) {
    // A link may stay inside the log folder; one that leads elsewhere would
    // serve any file of the user's through this route.
    std::error_code ec;
    const fs::path target = fs::canonical(file, ec);
    if (ec) return fail(ErrorKind::not_found, "文件不存在");
    const fs::path base = fs::canonical(folder, ec);
    const fs::path rel = ec ? fs::path() : target.lexically_relative(base);
    if (rel.empty() || *rel.begin() == "..") return fail(ErrorKind::bad_input, "非法文件名");
  }
  // Nothing of ours writes these logs, and the route holds the whole text:
  // a log larger than anyone reads in a page (or sparse, claiming more than
  // the disk holds) is refused with its size rather than taken into memory.
  auto data = read_work_file(file, {.max_bytes = kJobLogByteLimit, .refuse_holes = false});
  if (!data) return fail(ErrorKind::internal, "读取日志失败: " + data.error().text);
  return std::move(*data);
}

}  // namespace vorpix

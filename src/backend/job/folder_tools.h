#pragma once
// The folder helpers around a job: a quick description of a photo folder
// before a job starts, and the log files kept in the work folder of the
// session's photo folder (`_quorvel/jobs`).

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "error/error.h"

namespace vorpix {

/// The total size as people read it: "1023 B", "2 KB" (rounded, ties to
/// even), "1.0 MB".
std::string size_text(std::uint64_t bytes);

/// The description of a folder: {"active_period", "count", "earliest",
/// "latest", "ok": true, "samples" (first three photo paths), "size_text",
/// "sorted": {"losers", "winners"}, "span_days": 1}; `sorted` counts the
/// photos an earlier session sorted into the folder's `winners` and
/// `losers` (those lying in them directly: framed exports in their
/// sub-folders are not sorted photos). For anything that is not a
/// directory {"count": 0, "error": "目录不存在", "ok": false}.
nlohmann::json peek_folder(const std::string& folder);

/// The job log folder of a photo folder.
std::filesystem::path job_log_folder(const std::filesystem::path& photo_folder);

/// The log files of \p photo_folder, newest first, at most 50, as
/// {"logs": [{"mtime", "name", "size"}]}; an absent log folder gives an
/// empty list; internal "读取日志目录失败: ..." when it cannot be read.
std::expected<nlohmann::json, Error> list_job_logs(const std::filesystem::path& photo_folder);

/// The bytes of the log file \p name (already trimmed). Bad input
/// "非法文件名" for a name with a slash, a backslash, "..", a control
/// character, not ending in ".log", or naming a link that leads out of the
/// log folder; not found "文件不存在"; internal "读取日志失败: ..." when it
/// cannot be read or holds more than 64 MiB.
std::expected<std::string, Error> read_job_log(const std::filesystem::path& photo_folder,
                                               std::string_view name);

}  // namespace vorpix

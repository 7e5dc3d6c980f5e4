// File: work_file.h
//
// Reading back a file the program keeps in the user's photo folder (the
// analysis cache, the session's state file, the job logs). The folder is the
// user's, and anything may lie there under our names: a copy restored from
// elsewhere, a file a sync tool or a damaged disk left behind, a sparse file
// that claims a hundred gigabytes it does not hold. So the caller says how
// large the file can legitimately be, and a file beyond that, or one with
// holes, is refused before any of it is taken into memory; the read goes in
// chunks and asks the caller's stop between them.
//
//   auto text = read_work_file(folder / ".quorvel_infos.json", {.max_bytes = bound},
//                              [&] { return cancelled(); });
//   if (!text && text.error().fault == WorkFileFault::stopped) return;  // the caller gave up
//   if (!text) ...   // missing, too large, sparse or unreadable: treated as no file
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <string>

namespace vorpix {

/// Why read_work_file() answered no text.
enum class WorkFileFault {
  unreadable,  ///< missing, not a regular file, or the open or a read failed
  too_large,   ///< larger than the caller's limit (when opened, or grown since)
  sparse,      ///< a hole or a NUL byte within it: none of our text files holds one
  stopped,     ///< the caller's stop answered true between two chunks
};

struct WorkFileReadError {
  WorkFileFault fault = WorkFileFault::unreadable;
  /// "<path> holds 107374182400 bytes, more than 16777216", "<path> has holes",
  /// or the system's text.
  std::string text;
  /// How much of the file was read when the read ended.
  std::uint64_t bytes_read = 0;
};

/// What a work file may be.
struct WorkFileLimit {
  /// The most it can legitimately hold.
  std::uint64_t max_bytes = 0;
  /// A hole or a NUL byte refuses it: our JSON files never hold one, so
  /// either means the file is broken. A log is served as it stands.
  bool refuse_holes = true;
};

/// The size of one read; the stop is asked before every read but the first.
inline constexpr std::size_t kWorkFileChunkBytes = std::size_t{1} << 20;

/// The whole content of the work file at \p path, never more than
/// limit.max_bytes of it held. Opened as open_regular_file() opens (a pipe or
/// a folder is unreadable at once); a file larger than max_bytes, or (under
/// refuse_holes) one with a hole inside its size, is refused before anything
/// is read, and a NUL byte met while reading (holes a file system cannot
/// tell) refuses it too. \p stop, when given, is asked between chunks.
std::expected<std::string, WorkFileReadError> read_work_file(
    const std::filesystem::path& path, WorkFileLimit limit, const std::function<bool()>& stop = {});

}  // namespace vorpix

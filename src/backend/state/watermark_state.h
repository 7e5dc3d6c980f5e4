#pragma once
// The watermark export's part of the shared backend state: progress and
// outcome of the last export, read by the status route and written by the
// start route and the export thread, always under the state's lock.
//
// At every server start: status and current empty, nothing failed, no output
// folder, no error, counters and times 0, cancel flag clear.

#include <cstdint>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace vorpix {

/// One winner whose frame could not be rendered: its file name and the reason.
using ExportFailure = std::pair<std::string, std::string>;

/// Closed by a stopping server once it has waited for the export: from then
/// on the export puts no frame under its name, so nothing appears in the
/// photo folder after the stop returned. The export holds the mutex while it
/// checks the flag and names a frame.
struct ExportOutputGate {
  std::mutex mutex;
  bool closed = false;
};

struct WatermarkJobState {
  /// "" before any export, then "starting", "running", "done", "cancelled",
  /// "error", or "idle" after a start whose output folder could not be made.
  std::string status;
  /// File name of the photo processed last.
  std::string current;
  /// Filled when an export ends normally.
  std::vector<ExportFailure> failed;
  /// The folder of the last started export.
  std::optional<std::string> out_dir;
  /// Why the last export ended with "error".
  std::optional<std::string> error;
  std::uint64_t done = 0;   ///< photos processed (written or failed)
  std::uint64_t total = 0;  ///< winners of the export
  std::uint64_t ok = 0;     ///< files written; filled when an export ends normally
  double started_at = 0;    ///< seconds since 1970; 0 = never started
  double finished_at = 0;   ///< seconds since 1970; 0 = not ended
  bool cancel_requested = false;
  /// Ready once the thread of the last started export has returned; invalid
  /// before the first export. Lets a stopping server wait for it.
  std::shared_future<void> thread_finished;
  /// The gate of the last started export; null before the first export.
  std::shared_ptr<ExportOutputGate> output_gate;
};

}  // namespace vorpix

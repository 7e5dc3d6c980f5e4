#pragma once
// The watermark export: every winner of the session framed with one template
// and written as a JPEG into a new folder inside `winners`, on a thread of
// its own that reports into the shared state.
//
//   auto started = start_watermark_export(api.shared, api.backend_dir, config, now_seconds);
//   if (!started) return error_reply(res, started.error());
//   // ... GET /api/watermark/status reads watermark_status_view(...)

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <future>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "backend/imaging/memory_budget.h"
#include "backend/state/shared_state.h"
#include "backend/watermark/watermark_config.h"
#include "error/error.h"

namespace vorpix {

/// Called after each photo: photos processed, winners in all, the file name
/// of the photo just processed.
using ExportProgress = std::function<void(std::uint64_t, std::uint64_t, std::string)>;
/// Asked before each photo: true to stop before it.
using ExportCancelled = std::function<bool()>;

/// What an export that ran to its end (or to a cancel) did.
struct ExportSummary {
  std::vector<ExportFailure> failed;  ///< (file name, reason) of each photo not rendered
  std::uint64_t ok = 0;               ///< files written
  std::uint64_t total = 0;            ///< winners
};

/// The export loop: for each winner, unless cancelled first, render it at
/// full size and write it into \p out_dir as "<stem>.jpg" ("<stem>_1.jpg",
/// ... when that name is taken, never replacing a file; each file appears
/// under its name only once it is complete). A photo that cannot be rendered
/// is listed and skipped; a file that cannot be written ends the export with
/// "write output failed: ...". Once \p gate (when given) is closed, the frame
/// in hand is dropped and the export ends as if cancelled. Each photo is
/// admitted into \p budget (when given) before it is decoded: one too large
/// to be held is listed with the budget's reason, and a cancel ends the
/// wait for room as it ends the export.
std::expected<ExportSummary, std::string> export_watermarked(
    const std::filesystem::path& logo_root, const std::vector<std::string>& winners,
    const std::filesystem::path& out_dir, const WatermarkConfig& config,
    const ExportProgress& progress, const ExportCancelled& cancelled,
    ExportOutputGate* gate = nullptr, MemoryBudget* budget = nullptr);

/// The wall clock in seconds since 1970, as the server reads it.
using WallClock = double (*)();

/// What a start answers: the new export folder and the number of winners.
struct ExportStarted {
  std::string out_dir;
  std::uint64_t total = 0;
};

/// Checks that no export is starting or running (conflict) and that the
/// session has winners (bad input), makes a new folder
/// winners/watermarked_<local time> (with "_1", "_2", ... when that name
/// exists; internal when it cannot be made) and starts the export thread,
/// whose decodes are admitted into \p budget (when given).
std::expected<ExportStarted, Error> start_watermark_export(
    const SharedStateHandle& shared, const std::filesystem::path& logo_root,
    const WatermarkConfig& config, WallClock clock, std::shared_ptr<MemoryBudget> budget = nullptr);

/// The export thread's body: runs export_watermarked with progress and
/// cancel bound to the shared state and with \p gate and \p budget, then
/// publishes the outcome.
void run_watermark_export(SharedStateHandle shared, std::filesystem::path logo_root,
                          std::vector<std::string> winners, std::filesystem::path out_dir,
                          WatermarkConfig config, WallClock clock,
                          std::shared_ptr<ExportOutputGate> gate = nullptr,
                          std::shared_ptr<MemoryBudget> budget = nullptr);

/// Sets the cancel flag of a running export. False when none is running.
bool request_watermark_cancel(SharedState& state);

/// For a stopping server: asks a starting or running export to stop and
/// answers what becomes ready once its thread has returned (invalid when no
/// export ever ran).
std::shared_future<void> request_watermark_stop(SharedState& state);

/// For a stopping server, after its wait: closes the output gate of the last
/// export, so that no frame is named after this returns, however long the
/// export's thread still runs.
void close_watermark_output(SharedState& state);

/// The status answer: current, done, elapsed, error, failed, failed_count,
/// failed_sample (the first five), ok, out_dir, status, total. \p now is the
/// wall clock in seconds since 1970. Caller holds the lock.
nlohmann::json watermark_status_view(const WatermarkJobState& job, double now);

}  // namespace vorpix

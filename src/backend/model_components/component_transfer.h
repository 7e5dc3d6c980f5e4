// File: component_transfer.h
//
// Bringing one file of a model component into the installation's temporary
// folder: downloaded over HTTP(S), resuming what an earlier run left in the
// file's ".part" file, or copied from a local folder. The bytes go to the
// part file, which takes the file's name only once the whole file is there,
// so a file under its final name is always complete. On the way the transfer
// rewrites `install_state.json` with its progress and looks in
// `install_control.json` for a pause or cancel request; both at most about
// every 150 ms, and always at the end.
//
//   TransferProgress progress{.state_file = dir / "install_state.json", ...};
//   auto got = download_component_file(url, temp / "models/a.onnx", progress);
//   if (!got) return fail(got.error());            // "download component file failed: ..."
//   if (got->end == TransferEnd::paused) ...
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace vorpix {

/// What the installation run hands a transfer: where to report, and the run's
/// counters that the progress state carries.
struct TransferProgress {
  std::filesystem::path state_file;
  std::filesystem::path control_file;
  std::string id;
  std::string current;  ///< the file's relative path as text
  std::uint64_t done = 0;
  std::uint64_t total = 1;
  std::uint64_t bytes_done = 0;  ///< the run's bytes before this file
  std::uint64_t bytes_total = 0;
  std::optional<std::uint64_t> size_bytes{};  ///< the manifest's size of this file
};

/// How downloads wait; the defaults are the product's, tests shorten them.
struct TransferTimings {
  std::chrono::milliseconds connect_timeout{15000};
  /// A download fails when no byte arrives for this long.
  std::chrono::milliseconds stall_timeout{30000};
  /// Progress and control files are touched at most this often.
  std::chrono::milliseconds report_interval{150};
};

enum class TransferEnd { completed, paused, cancelled };

/// How a transfer ended when it did not fail.
struct FileTransferOutcome {
  TransferEnd end = TransferEnd::completed;
  std::uint64_t bytes = 0;  ///< the file's size when completed
};

/// A pause or cancel request found in the control file; cancel wins.
enum class ControlRequest { none, pause, cancel };
ControlRequest read_control_request(const std::filesystem::path& control_file);

/// The part file of \p destination: its name with ".part" added.
std::filesystem::path part_file_path(const std::filesystem::path& destination);

/// Downloads \p url into \p destination through its part file, asking only for
/// the missing bytes when the part file holds some. The file may not grow past
/// size_bytes. Redirects are followed to http and https only; \p ca_file
/// replaces the system's certificates (tests). Failures read
/// "download component file failed: " and the step's text.
std::expected<FileTransferOutcome, std::string> download_component_file(
    const std::string& url, const std::filesystem::path& destination,
    const TransferProgress& progress, const TransferTimings& timings = {},
    const std::optional<std::filesystem::path>& ca_file = std::nullopt);

/// Copies the local file \p source into \p destination through a fresh part
/// file, in 256 KiB blocks. Only a regular file is copied, and never more than
/// size_bytes of it. Failures read "read component file failed: ",
/// "create component temp file failed: ", "write component temp file failed: "
/// or "activate component file failed: " and the system's text.
std::expected<FileTransferOutcome, std::string> copy_component_file(
    const std::filesystem::path& source, const std::filesystem::path& destination,
    const TransferProgress& progress, const TransferTimings& timings = {});

}  // namespace vorpix

// File: component_records.h
//
// The three small JSON files every model component keeps in its folder, and
// the records behind them:
//   component.json        ComponentManifest: what the component holds (also
//                         the document fetched when an installation starts)
//   install_state.json    InstallState: progress and outcome of the last run
//   install_control.json  InstallControl: pause and cancel requests for a run
//
// Reading is strict (a key given twice or a value of the wrong kind refuses
// the whole file; unknown keys are dropped). The readers of the state and
// control files never fail: a file that is missing or does not read is "no
// state" or "no request". Every file is written as indented JSON in declared
// field order, through a temporary file renamed over the old one, so that a
// reader never meets half a file even while two writers take turns.
//
//   auto state = vorpix::read_install_state(dir / "install_state.json");
//   if (state && state->status == "running") ...
//   auto paused = vorpix::install_state_paused(id, current, i, total);
//   if (auto w = vorpix::write_install_state(dir / "install_state.json", paused); !w) ...
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "json/json_read.h"

namespace vorpix {

/// One file of a component manifest.
struct ComponentFile {
  std::string path;  ///< relative to the component folder
  std::optional<std::string> url;
  std::optional<std::string> sha256;  ///< hexadecimal, either letter case
  std::optional<std::uint64_t> size_bytes;
};

/// The contents of `component.json`.
struct ComponentManifest {
  std::string id;
  std::string version;
  std::string runtime;
  std::vector<std::string> models;
  std::vector<ComponentFile> files;
  std::optional<std::string> installed_at;     ///< "unix:<seconds>"
  std::optional<std::string> checksum_status;  ///< "verified" once installed by us
};

/// The contents of `install_state.json`.
struct InstallState {
  std::string id;
  /// "running", "paused", "pause_requested", "cancelled", "cancel_requested",
  /// "done" or "error".
  std::string status;
  std::uint64_t done = 0;   ///< files finished (the index of the file in hand)
  std::uint64_t total = 1;  ///< files of the manifest, at least 1
  std::string current;      ///< "reading_manifest", the file in hand, or ""
  std::uint64_t bytes_done = 0;
  std::uint64_t bytes_total = 0;
  std::uint64_t current_file_bytes_done = 0;
  std::uint64_t current_file_bytes_total = 0;
  std::optional<std::string> error;
};

/// The contents of `install_control.json`.
struct InstallControl {
  bool pause_requested = false;
  bool cancel_requested = false;
};

/// Reads a manifest: leading byte-order marks and then white space are
/// skipped, and exactly one JSON object follows, with only JSON white space
/// after it. Fails with the reader's text ("missing field `id` at line 1
/// column 2", "duplicate field `x` ...").
std::expected<ComponentManifest, std::string> parse_component_manifest(std::string_view text);

/// Reads `install_state.json` as it stands (no byte-order mark skipped); none
/// when it is missing, unreadable or not a valid state.
std::optional<InstallState> read_install_state(const std::filesystem::path& path);

/// Reads `install_control.json`; both flags false when it is missing,
/// unreadable or not valid.
InstallControl read_install_control(const std::filesystem::path& path);

/// Writes \p state as indented JSON (every key, in field order, null for no
/// error), creating the parent folders; fails with the system's text.
std::expected<void, std::string> write_install_state(const std::filesystem::path& path,
                                                     const InstallState& state);

/// Writes an InstallControl with the two flags, as write_install_state does.
std::expected<void, std::string> write_install_control(const std::filesystem::path& path,
                                                       bool pause_requested, bool cancel_requested);

/// Writes \p manifest as indented JSON into an existing folder; fails with
/// "write manifest failed: " and the system's text.
std::expected<void, std::string> write_component_manifest(const std::filesystem::path& path,
                                                          const ComponentManifest& manifest);

/// The indented text of each record, exactly as the writers put it on disk.
std::string install_state_text(const InstallState& state);
std::string component_manifest_text(const ComponentManifest& manifest);

/// The records as JSON values, keys in ascending order (for the component view).
nlohmann::json component_manifest_json(const ComponentManifest& manifest);
nlohmann::json install_state_json(const InstallState& state);

// The states an installation run writes; the byte counters start at 0.
InstallState install_state_running(std::string_view id, std::string current, std::uint64_t done,
                                   std::uint64_t total);
InstallState install_state_paused(std::string_view id, std::string current, std::uint64_t done,
                                  std::uint64_t total);
InstallState install_state_cancelled(std::string_view id, std::string current, std::uint64_t done,
                                     std::uint64_t total);
InstallState install_state_failed(std::string_view id, std::string current, std::uint64_t done,
                                  std::uint64_t total, std::string message);
InstallState install_state_done(std::string_view id, std::uint64_t total);

/// True for the states that say a run is going: "running", "pause_requested"
/// and "cancel_requested".
bool install_state_claims_a_live_run(const InstallState& state);

/// The error of a run that ended without recording how (the program stopped
/// in the middle of it).
inline constexpr std::string_view kInstallInterruptedText = "安装已中断，请重新安装。";

/// \p state as it stands, unless it says a run is going although none is
/// (the caller knows no run holds the install lock): that run ended, so the
/// state reads "error", with the error it carries, else kInstallInterruptedText.
/// The other fields stay as the run left them.
InstallState settle_stale_install_state(InstallState state);

/// "unix:" and the whole seconds since 1970 by the system clock; "unix:0"
/// for a clock set earlier.
std::string unix_time_stamp();

}  // namespace vorpix

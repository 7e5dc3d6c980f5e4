// File: component_install.h
//
// Installing (or installing again) one model component: find its manifest
// (the request's source folder, manifest file or URL, else the environment,
// else the update server), check it against the catalogue, gather every
// file it lists in the temporary folder `<id>.installing` (downloads resume
// what an earlier paused or failed run left there), check each file's size
// and SHA-256, write the installed `component.json`, and only then swap the
// new folder in for the old one, which stays installed and usable until
// that very moment. Progress goes to `install_state.json`; pause and cancel
// requests come through `install_control.json` (component_records.h).
//
// One run per component at a time, in this process or another: a run holds
// the component's install lock, and a second one is refused as a conflict.
//
//   auto result = install_component(request, api.model_components_dir, *catalogued);
//   if (!result) return error_reply(res, result.error());   // 400, 409 or 500
//   if (result->end == InstallEnd::paused) ...               // resumable later
#pragma once

#include <chrono>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "backend/model_components/component_status.h"
#include "backend/model_components/component_transfer.h"
#include "error/error.h"
#include "json/json_read.h"

namespace vorpix {

/// The body of the install, pause, cancel and delete routes.
struct ComponentInstallRequest {
  std::string id;
  std::optional<std::string> manifest_url{};
  std::optional<std::string> manifest_path{};
  std::optional<std::string> source_dir{};
};

/// Reads a ComponentInstallRequest: `id` required, the three sources optional
/// (null counts as absent), unknown keys ignored, a key given twice refused.
std::expected<ComponentInstallRequest, std::string> read_component_install_request(
    const JsonValue& value);

/// Where a run's manifest comes from.
struct ManifestSource {
  enum class Kind { source_dir, manifest_file, manifest_url };
  Kind kind;
  std::string location;
};

/// The request's source_dir, else manifest_path, else manifest_url (each taken
/// as it stands, even empty); else VORPIX_<ID>_SOURCE_DIR, _MANIFEST_PATH,
/// _MANIFEST_URL when set to something other than blanks; else the update
/// server's manifest of the component's version.
ManifestSource resolve_component_manifest(const ComponentInstallRequest& request,
                                          const CatalogueEntry& catalogued);

/// The local path a "file://" URL names: every leading "file://" dropped, a
/// "/C:" start turned into "C:", percent escapes decoded. Fails when the path
/// holds a NUL byte, written or escaped (it would open a shorter path).
std::expected<std::filesystem::path, std::string> read_file_url(std::string_view url);

/// \p path as a relative path of plain names ("models/./a.onnx" becomes
/// "models/a.onnx"); none for an empty, absolute, drive- or UNC-prefixed path,
/// a "..", a leading ".", a backslash or a NUL byte.
std::optional<std::filesystem::path> safe_relative_path(std::string_view path);

/// What a test may change about a run.
struct InstallOptions {
  TransferTimings timings{};
  /// Replaces the system's certificates for HTTPS (tests trust their own).
  std::optional<std::filesystem::path> ca_file{};
  /// Puts the new folder in place of the old one; fails with the system's
  /// text. Tests inject failures here; the default swaps them atomically.
  std::function<std::expected<void, std::string>(const std::filesystem::path& staged,
                                                 const std::filesystem::path& target)>
      activate{};
};

enum class InstallEnd { done, paused, cancelled };

/// A run that did not fail: installed, or stopped by a request.
struct InstallResult {
  InstallEnd end = InstallEnd::done;
  ComponentView view;  ///< the component after the run
};

/// Runs one installation of \p catalogued under \p root. Failures carry their
/// kind: bad_input (a manifest that does not fit, an unsafe path, a file
/// that fails its check), conflict (a run of this component is already
/// going, with the component's view) or internal (files and transfers); the
/// details always hold "unavailable": false, and "component" for a conflict.
std::expected<InstallResult, Error> install_component(const ComponentInstallRequest& request,
                                                      const std::filesystem::path& root,
                                                      const CatalogueEntry& catalogued,
                                                      const InstallOptions& options = {});

/// Puts \p staged in place of \p target in one step (renameat2 with
/// RENAME_EXCHANGE, or a plain rename when \p target is missing); where the
/// file system cannot exchange, moves \p target aside, \p staged in, and
/// \p target back when that fails. Afterwards \p staged holds the old folder
/// (when there was one). Fails with the system's text, leaving \p target as
/// it was.
std::expected<void, std::string> swap_in_folder(const std::filesystem::path& staged,
                                                const std::filesystem::path& target);

}  // namespace vorpix

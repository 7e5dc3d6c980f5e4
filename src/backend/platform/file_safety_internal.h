// Internals of the file-safety layer that its tests reach directly. Not for
// other subsystems: use file_safety.h.
#pragma once

#include <expected>
#include <filesystem>
#include <string>

#include "backend/platform/regular_file.h"

namespace vorpix::platform_internal {

/// A failed system call: errno kept next to the finished text, so that callers
/// inside the layer can tell "name taken" (EEXIST) from a real failure.
struct OsError {
  int code = 0;
  std::string text;
};

using OsResult = std::expected<void, OsError>;

OsResult rename_noreplace_os(const std::filesystem::path& from, const std::filesystem::path& to);

/// The fallback of rename_noreplace() for file systems that refuse RENAME_NOREPLACE:
/// link() (which fails on an existing target) and unlink() of the source.
OsResult rename_by_link(const std::filesystem::path& from, const std::filesystem::path& to);

/// copy_noreplace(); \p anonymous_temp false skips O_TMPFILE and uses a named
/// temporary, as on file systems without O_TMPFILE.
OsResult copy_noreplace_os(const std::filesystem::path& from, const std::filesystem::path& to,
                           bool anonymous_temp = true);

/// copy_noreplace_os() whose open of \p from waits for a lease as long as
/// \p lease_wait lets it.
OsResult copy_noreplace_os(const std::filesystem::path& from, const std::filesystem::path& to,
                           LeaseWait& lease_wait, bool anonymous_temp = true);

OsResult move_noreplace_os(const std::filesystem::path& from, const std::filesystem::path& to,
                           LeaseWait& lease_wait);
OsResult move_noreplace_os(const std::filesystem::path& from, const std::filesystem::path& to);

}  // namespace vorpix::platform_internal

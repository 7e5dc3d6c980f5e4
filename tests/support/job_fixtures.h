#pragma once
// Small on-disk fixtures for the job's tests: files with chosen modification
// times, beside the shared temporary folder and file helpers.

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "support/temp_dir.h"

namespace vorpix::testing {

using JobTempDir = TempDir;

/// Sets the modification time of \p path (not following a link) to \p seconds
/// since 1970 plus \p nanoseconds; negative seconds lie before 1970.
void set_mtime(const std::filesystem::path& path, std::int64_t seconds, long nanoseconds = 0);

}  // namespace vorpix::testing

#pragma once
// Small on-disk fixtures for the job's tests: a temporary folder removed at
// the end of the test, files with chosen contents and modification times.

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

namespace vorpix::testing {

/// A fresh folder under the system's temporary folder, removed with its
/// contents when the object goes.
class JobTempDir {
 public:
  JobTempDir();
  ~JobTempDir();
  JobTempDir(const JobTempDir&) = delete;
  JobTempDir& operator=(const JobTempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(std::string_view rel) const { return path_ / rel; }

 private:
  std::filesystem::path path_;
};

/// Writes \p bytes to \p path (parents created), replacing what was there.
void write_bytes(const std::filesystem::path& path, std::string_view bytes);

/// Reads the whole file (empty when it cannot be read).
std::string read_bytes(const std::filesystem::path& path);

/// Sets the modification time of \p path (not following a link) to \p seconds
/// since 1970 plus \p nanoseconds; negative seconds lie before 1970.
void set_mtime(const std::filesystem::path& path, std::int64_t seconds, long nanoseconds = 0);

}  // namespace vorpix::testing

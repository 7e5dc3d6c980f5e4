#pragma once
// The on-disk basics every test shares: a temporary folder that goes away
// with the test, and whole files written and read back as bytes.
//
//   TempDir dir;
//   write_bytes(dir / "a/IMG_1.jpg", "x");   // parents created
//   EXPECT_EQ(read_bytes(dir / "a/IMG_1.jpg"), "x");

#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>

namespace vorpix::testing {

/// A fresh folder under the system's temporary folder, removed with its
/// contents when the object goes (read-only sub-folders included).
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(std::string_view relative) const { return path_ / relative; }
  /// The folder, or \p relative under it, as text.
  std::string str(const std::string& relative = "") const;

 private:
  std::filesystem::path path_;
};

/// Writes \p bytes to \p path (parents created), replacing what was there;
/// throws when it cannot.
void write_bytes(const std::filesystem::path& path, std::string_view bytes);

/// Reads the whole file (empty when it cannot be read).
std::string read_bytes(const std::filesystem::path& path);

/// \p n bytes that differ from place to place and from \p seed to seed (a
/// stand-in for a model file or a download, where a shifted or repeated
/// piece must not go unnoticed).
std::string pattern_bytes(std::size_t n, unsigned seed = 1);

}  // namespace vorpix::testing

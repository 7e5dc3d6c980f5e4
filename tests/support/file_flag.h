#pragma once
// A flag of a file's own (chattr's immutable or append-only), set for a test
// and cleared again when the object goes, so the scratch folder can be
// removed. Only some file systems keep such flags, and setting them takes
// CAP_LINUX_IMMUTABLE; a test skips where the flag is refused.
//
//   testing::FileFlag held(dir / "losers/IMG_2.jpg", FS_IMMUTABLE_FL);
//   if (held.error() != 0) GTEST_SKIP() << held.refusal();

#include <filesystem>
#include <string>

namespace vorpix::testing {

class FileFlag {
 public:
  /// Sets \p flag (FS_IMMUTABLE_FL, FS_APPEND_FL) on \p file.
  FileFlag(const std::filesystem::path& file, int flag);
  /// Clears the flag again, if it was set.
  ~FileFlag();
  FileFlag(const FileFlag&) = delete;
  FileFlag& operator=(const FileFlag&) = delete;

  /// 0 when the flag is set; otherwise the errno of the refusal.
  int error() const { return error_; }
  /// Why the flag could not be set, for a skipped test.
  std::string refusal() const;

 private:
  int change(bool on) const;

  std::filesystem::path file_;
  int flag_;
  int error_ = 0;
};

}  // namespace vorpix::testing

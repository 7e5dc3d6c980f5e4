// File: regular_file.h
//
// Opening a file of the user's for reading without ever waiting on it. A
// named pipe, a device or a socket standing where a photo (a log, a cached
// thumbnail, a model file) is expected is refused at once: a plain open() of
// a pipe waits for a writer, and a read of one waits for data, which would
// hold a request or a job forever. A file another program holds a lease on
// gets a moment to be let go and is then reported as in use: a blocking open
// would wait for its holder as long as the kernel's lease break time (45
// seconds).
//
//   VORPIX_ASSIGN_OR_RETURN(vorpix::RegularFile file, vorpix::open_regular_file(photo),
//                           "读取失败: " + _.text);
//   ::read(file.fd(), buffer, size);                   // a regular file, read as usual
//   libraw_open_file(lr, file.fd_path().c_str());      // the same file, for a library that
//                                                      // only opens files by name
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <vector>

namespace vorpix {

/// Whether a symbolic link may stand at the path's last component.
enum class LinkPolicy { follow, refuse };

struct OpenFileError {
  /// The failed call's errno; EISDIR for a folder; EWOULDBLOCK for a file
  /// another program did not let go of; 0 for anything else that is not a
  /// regular file (a pipe, a device, a socket).
  int code = 0;
  /// The system's text ("No such file or directory (os error 2)", "Is a
  /// directory (os error 21)"), "<path> is not a regular file", or "<path>
  /// is in use by another program (it holds a lease on the file)".
  std::string text;
};

/// A regular file open for reading (blocking mode, close-on-exec); closed
/// with the object.
class RegularFile {
 public:
  RegularFile(RegularFile&& other) noexcept;
  RegularFile& operator=(RegularFile&& other) noexcept;
  RegularFile(const RegularFile&) = delete;
  RegularFile& operator=(const RegularFile&) = delete;
  ~RegularFile();

  int fd() const { return fd_; }
  /// fstat() of the open file, taken when it was opened.
  const struct stat& status() const { return status_; }
  std::uint64_t size() const { return static_cast<std::uint64_t>(status_.st_size); }
  /// "/proc/self/fd/<n>": a name under which this very file opens again,
  /// whatever the path names by then, for libraries that only take names.
  /// Valid while this object lives.
  std::string fd_path() const;
  /// Hands the descriptor over; the caller closes it.
  int release();

 private:
  friend std::expected<RegularFile, OpenFileError> open_regular_file(
      const std::filesystem::path& path, LinkPolicy links);
  RegularFile(int fd, const struct stat& status) : fd_(fd), status_(status) {}
  int fd_ = -1;
  struct stat status_ {};
};

/// Opens \p path for reading with O_NONBLOCK and O_NOCTTY, so that a pipe
/// opens at once instead of waiting for a writer and a terminal never becomes
/// the caller's; fstat() then decides, and only a regular file is kept,
/// switched back to blocking reads. A file another program holds a lease on
/// is opened if the holder lets go within a quarter of a second (the open
/// itself asks it to); otherwise the open fails with EWOULDBLOCK and "<path>
/// is in use by another program (it holds a lease on the file)". Under
/// LinkPolicy::refuse a link at the last component fails with ELOOP's text.
std::expected<RegularFile, OpenFileError> open_regular_file(const std::filesystem::path& path,
                                                            LinkPolicy links = LinkPolicy::follow);

/// The rest of \p file from its offset to its end (all of it for a file
/// just opened), room for its size taken at once; or the system's text of
/// the read that failed. Bytes is std::string or std::vector<std::uint8_t>.
template <class Bytes>
std::expected<Bytes, std::string> read_to_end(const RegularFile& file);

extern template std::expected<std::string, std::string> read_to_end(const RegularFile&);
extern template std::expected<std::vector<std::uint8_t>, std::string> read_to_end(
    const RegularFile&);

}  // namespace vorpix

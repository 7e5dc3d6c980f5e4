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

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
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

/// The time the opens of one request (a session step, a job's hand-over)
/// may spend, together, waiting for other programs to give up their leases.
/// The first file found in use starts the wait; every later file of the same
/// request is waited for only until that wait ends, and once it has ended a
/// leased file is tried once and reported as in use at once. A step over 20
/// leased photos so answers in the time one of them may cost, not twenty
/// times that. One per request, used by one thread at a time.
///
///   LeaseWait wait;                                   // one step
///   for (const auto& photo : photos) open_regular_file(photo, LinkPolicy::follow, wait);
class LeaseWait {
 public:
  using Clock = std::chrono::steady_clock;

  /// The moment after which an open that found its file in use stops trying;
  /// the first call sets it, a bounded time from \p now.
  Clock::time_point deadline(Clock::time_point now);

 private:
  std::optional<Clock::time_point> deadline_;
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
      const std::filesystem::path& path, LinkPolicy links, LeaseWait& lease_wait);
  RegularFile(int fd, const struct stat& status) : fd_(fd), status_(status) {}
  int fd_ = -1;
  struct stat status_ {};
};

/// Opens \p path for reading with O_NONBLOCK and O_NOCTTY, so that a pipe
/// opens at once instead of waiting for a writer and a terminal never becomes
/// the caller's; fstat() then decides, and only a regular file is kept,
/// switched back to blocking reads. A file another program holds a lease on
/// is opened if the holder lets go before \p lease_wait ends (the open itself
/// asks it to; the first leased file of a request starts a wait of a quarter
/// of a second); otherwise the open fails with EWOULDBLOCK and "<path> is in
/// use by another program (it holds a lease on the file)". Under
/// LinkPolicy::refuse a link at the last component fails with ELOOP's text.
std::expected<RegularFile, OpenFileError> open_regular_file(const std::filesystem::path& path,
                                                            LinkPolicy links,
                                                            LeaseWait& lease_wait);

/// open_regular_file() of a request that opens this one file: a file in use
/// may take the whole wait.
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

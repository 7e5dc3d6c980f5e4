#include "backend/session/file_ops.h"

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <span>
#include <system_error>
#include <vector>

#include "backend/platform/file_safety.h"
#include "error/propagate.h"

namespace vorpix {
namespace {

std::int64_t nanoseconds(const struct timespec& t) {
  return static_cast<std::int64_t>(t.tv_sec) * 1'000'000'000 + t.tv_nsec;
}

FileIdentity identity_of(const struct stat& s) {
  return {static_cast<std::uint64_t>(s.st_dev), static_cast<std::uint64_t>(s.st_ino),
          static_cast<std::uint64_t>(s.st_size), nanoseconds(s.st_mtim)};
}

}  // namespace

std::expected<bool, std::string> SystemFileOps::exists(const std::filesystem::path& path) {
  return path_exists_exactly(path);
}

std::expected<void, std::string> SystemFileOps::create_folders(
    const std::filesystem::path& folder) {
  std::error_code ec;
  std::filesystem::create_directories(folder, ec);
  if (ec) return std::unexpected(ec.message() + " (os error " + std::to_string(ec.value()) + ")");
  return {};
}

std::expected<std::optional<FileIdentity>, std::string> SystemFileOps::identify(
    const std::filesystem::path& path) {
  VORPIX_ASSIGN_OR_RETURN(const auto st, lstat_path(path));
  if (!st) return std::optional<FileIdentity>();
  return identity_of(*st);
}

std::expected<std::filesystem::path, std::string> SystemFileOps::transfer_to_free_name(
    const std::filesystem::path& source, const std::filesystem::path& folder, std::string_view name,
    bool move, const SpokenFor& spoken_for) {
  return vorpix::transfer_to_free_name(source, folder, name,
                                       move ? TransferMode::move : TransferMode::copy, spoken_for,
                                       lease_wait_);
}

std::expected<void, std::string> SystemFileOps::remove_file(const std::filesystem::path& path) {
  // unlink(), not std::filesystem::remove(): an empty folder that happens to
  // sit where a copy was must not be deleted.
  if (::unlink(path.c_str()) != 0) return std::unexpected(os_error_text(errno));
  return {};
}

namespace {

// The singleton's copies each get a wait of their own: it is shared by
// whoever calls it, so a wait kept in it would be spent once for everyone.
class StatelessFileOps final : public FileOps {
 public:
  std::expected<bool, std::string> exists(const std::filesystem::path& path) override {
    return SystemFileOps().exists(path);
  }
  std::expected<void, std::string> create_folders(const std::filesystem::path& folder) override {
    return SystemFileOps().create_folders(folder);
  }
  std::expected<std::optional<FileIdentity>, std::string> identify(
      const std::filesystem::path& path) override {
    return SystemFileOps().identify(path);
  }
  std::expected<std::filesystem::path, std::string> transfer_to_free_name(
      const std::filesystem::path& source, const std::filesystem::path& folder,
      std::string_view name, bool move, const SpokenFor& spoken_for) override {
    return SystemFileOps().transfer_to_free_name(source, folder, name, move, spoken_for);
  }
  std::expected<void, std::string> remove_file(const std::filesystem::path& path) override {
    return SystemFileOps().remove_file(path);
  }
};

// A descriptor closed with the object.
class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }

 private:
  int fd_;
};

// Opens a file of the user's for reading without waiting on it: a pipe opens
// at once (and is refused by the caller), and a file another program holds a
// lease on fails at once with EWOULDBLOCK instead of waiting for its holder.
std::expected<int, std::string> open_without_waiting(const std::filesystem::path& path,
                                                     bool follow) {
  const int fd = ::open(path.c_str(),
                        O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC | (follow ? 0 : O_NOFOLLOW));
  if (fd >= 0) return fd;
  const int err = errno;
  if (err == EWOULDBLOCK)
    return std::unexpected("'" + path.string() +
                           "' is in use by another program (it holds a lease on the file)");
  return std::unexpected("open '" + path.string() + "': " + os_error_text(err));
}

// Fills \p buffer from \p fd up to its size or the end of the file;
// answers how much was read.
std::expected<std::size_t, std::string> read_chunk(int fd, std::span<char> buffer,
                                                   const std::filesystem::path& path) {
  std::size_t got = 0;
  while (got < buffer.size()) {
    const ssize_t n = ::read(fd, buffer.data() + got, buffer.size() - got);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected("read '" + path.string() + "': " + os_error_text(errno));
    }
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  return got;
}

FileStamp stamp_of(const struct stat& s) {
  return {identity_of(s), nanoseconds(s.st_ctim)};
}

// The immutable and append-only flags of the entry at \p path (or, with
// \p follow, of what a link there points at), as statx() tells them;
// nothing when the file system does not tell them there.
std::optional<unsigned> flags_from_status(const std::filesystem::path& path, bool follow = false) {
  struct statx sx {};
  if (::statx(AT_FDCWD, path.c_str(), follow ? 0 : AT_SYMLINK_NOFOLLOW, STATX_TYPE, &sx) != 0)
    return std::nullopt;
  constexpr std::uint64_t kBoth = STATX_ATTR_IMMUTABLE | STATX_ATTR_APPEND;
  if ((sx.stx_attributes_mask & kBoth) != kBoth) return std::nullopt;
  unsigned flags = 0;
  if (sx.stx_attributes & STATX_ATTR_IMMUTABLE) flags |= FS_IMMUTABLE_FL;
  if (sx.stx_attributes & STATX_ATTR_APPEND) flags |= FS_APPEND_FL;
  return flags;
}

// The same flags by FS_IOC_GETFLAGS, for a regular file only; nothing when
// they cannot be read (the file is in use, the file system has no flags).
std::optional<unsigned> flags_from_file(const std::filesystem::path& path) {
  auto fd = open_without_waiting(path, false);
  if (!fd) return std::nullopt;
  const Fd file(*fd);
  struct stat st {};
  if (::fstat(file.get(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  int flags = 0;
  if (::ioctl(file.get(), FS_IOC_GETFLAGS, &flags) != 0) return std::nullopt;
  return static_cast<unsigned>(flags);
}

// The same flags of a folder; O_DIRECTORY opens nothing else.
std::optional<unsigned> folder_flags(const std::filesystem::path& folder) {
  if (auto flags = flags_from_status(folder, true)) return flags;
  const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  const Fd dir(fd);
  int flags = 0;
  if (::ioctl(dir.get(), FS_IOC_GETFLAGS, &flags) != 0) return std::nullopt;
  return static_cast<unsigned>(flags);
}

// The clock the file system stamps changes with, to the tick.
std::int64_t coarse_now_ns() {
  struct timespec now {};
  ::clock_gettime(CLOCK_REALTIME_COARSE, &now);
  return nanoseconds(now);
}

// A file whose status changed in the tick a compare starts in may be written
// again within that tick without its times moving, so its stamp could not
// tell that write. Waits (a tick or two, at most 50 ms) until the clock has
// passed the last change of both files, and answers the moment from which
// every change shows in their stamps.
std::int64_t wait_until_changes_show(const std::filesystem::path& copy,
                                     const std::filesystem::path& original) {
  std::int64_t latest = 0;
  struct stat st {};
  if (::lstat(copy.c_str(), &st) == 0) latest = std::max(latest, nanoseconds(st.st_ctim));
  if (::stat(original.c_str(), &st) == 0) latest = std::max(latest, nanoseconds(st.st_ctim));
  std::int64_t now = coarse_now_ns();
  for (int i = 0; i < 50 && now <= latest; ++i) {
    const struct timespec ms { 0, 1'000'000 };
    ::nanosleep(&ms, nullptr);
    now = coarse_now_ns();
  }
  return now;
}

// Whether a stamp taken after \p began can tell every later write: its last
// change lies before that moment.
bool vouched_for(const FileStamp& stamp, std::int64_t began) {
  return stamp.ctime_ns < began;
}

}  // namespace

std::expected<ByteCompare, std::string> FileOps::same_bytes(const std::filesystem::path& copy,
                                                            const std::filesystem::path& original,
                                                            const StopAsked& stop) {
  const std::int64_t began = wait_until_changes_show(copy, original);
  VORPIX_ASSIGN_OR_RETURN(const int copy_fd, open_without_waiting(copy, false));
  const Fd a(copy_fd);
  VORPIX_ASSIGN_OR_RETURN(const int original_fd, open_without_waiting(original, true));
  const Fd b(original_fd);
  struct stat sa {
  }, sb{};
  if (::fstat(a.get(), &sa) != 0) return std::unexpected(os_error_text(errno));
  if (::fstat(b.get(), &sb) != 0) return std::unexpected(os_error_text(errno));
  ByteCompare found{false, stamp_of(sa), stamp_of(sb)};
  if (!S_ISREG(sa.st_mode) || !S_ISREG(sb.st_mode)) return found;
  if (sa.st_size != sb.st_size) return found;
  static constexpr std::size_t kChunk = std::size_t{256} << 10;
  std::vector<char> left(kChunk), right(kChunk);
  for (;;) {
    if (stop && stop()) return std::unexpected(kCompareStopped);
    VORPIX_ASSIGN_OR_RETURN(const std::size_t n, read_chunk(a.get(), left, copy));
    VORPIX_ASSIGN_OR_RETURN(const std::size_t m, read_chunk(b.get(), right, original));
    if (n != m || std::memcmp(left.data(), right.data(), n) != 0) return found;
    if (n < kChunk) break;
  }
  // A write while the bytes were read: what was read is neither file now.
  if (::fstat(a.get(), &sa) != 0) return std::unexpected(os_error_text(errno));
  if (::fstat(b.get(), &sb) != 0) return std::unexpected(os_error_text(errno));
  if (stamp_of(sa) != found.copy || stamp_of(sb) != found.original) return found;
  found.same = vouched_for(found.copy, began) && vouched_for(found.original, began);
  return found;
}

std::expected<std::optional<FileStamp>, std::string> FileOps::stamp(
    const std::filesystem::path& path, bool follow) {
  struct stat st {};
  if ((follow ? ::stat(path.c_str(), &st) : ::lstat(path.c_str(), &st)) == 0) return stamp_of(st);
  if (errno == ENOENT) return std::optional<FileStamp>();
  return std::unexpected(os_error_text(errno));
}

std::optional<std::string> FileOps::flag_refusal(const std::filesystem::path& path) {
  std::optional<unsigned> flags = flags_from_status(path);
  if (!flags) flags = flags_from_file(path);
  if (!flags) return std::nullopt;
  const char* what = (*flags & FS_IMMUTABLE_FL) ? "immutable"
                     : (*flags & FS_APPEND_FL)  ? "append-only"
                                                : nullptr;
  if (what == nullptr) return std::nullopt;
  return std::string("the file is marked ") + what +
         " (chattr), so it cannot be moved or deleted: " + os_error_text(EPERM);
}

std::expected<void, FolderRefusal> FileOps::look_at_folder(const std::filesystem::path& folder,
                                                           FolderUse use) {
  // The folder, or the nearest one above it that create_folders would make it
  // in. Links are followed, as create_folders follows them.
  std::filesystem::path at = folder.empty() ? std::filesystem::path(".") : folder;
  bool missing = false;
  for (;;) {
    struct stat st;
    if (::stat(at.c_str(), &st) == 0) {
      if (!S_ISDIR(st.st_mode)) return std::unexpected(FolderRefusal{os_error_text(ENOTDIR), true});
      break;
    }
    const int err = errno;
    // A file in the way above it: the folder is not there and cannot be made.
    if (err == ENOTDIR) return std::unexpected(FolderRefusal{os_error_text(err), true});
    std::filesystem::path up = at.parent_path();
    if (up.empty()) up = ".";
    if (err != ENOENT || up == at)
      return std::unexpected(FolderRefusal{os_error_text(err), missing});
    missing = true;
    at = std::move(up);
  }
  // The folder's own flags bind root too, and the permission look below
  // does not see an append-only folder: it takes new files and lets none go.
  // A folder still to be made is added to the one above it, which only an
  // immutable flag refuses (and the permission look sees that).
  if (!missing)
    if (const auto flags = folder_flags(at)) {
      if (*flags & FS_IMMUTABLE_FL)
        return std::unexpected(FolderRefusal{
            "the folder is marked immutable (chattr), so no file can go into it or leave it: " +
                os_error_text(EPERM),
            false});
      if (use == FolderUse::take_out && (*flags & FS_APPEND_FL))
        return std::unexpected(
            FolderRefusal{"the folder is marked append-only (chattr), so no file can leave it: " +
                              os_error_text(EPERM),
                          false});
    }
  // With the effective ids, as the transfers will run. A folder on a
  // read-only mount answers EROFS here even for root.
  if (::faccessat(AT_FDCWD, at.c_str(), W_OK | X_OK, AT_EACCESS) != 0)
    return std::unexpected(FolderRefusal{os_error_text(errno), missing});
  return {};
}

std::expected<void, AtomicWriteError> FileOps::write_work_file(const std::filesystem::path& path,
                                                               std::string_view data) {
  return write_file_atomic_staged(path, data);
}

FileOps& system_file_ops() {
  static StatelessFileOps ops;
  return ops;
}

}  // namespace vorpix

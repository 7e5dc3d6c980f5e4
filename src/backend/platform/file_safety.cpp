#include "backend/platform/file_safety.h"

#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>
#include <cerrno>
#include <vector>

#include "backend/platform/file_safety_internal.h"
#include "backend/platform/regular_file.h"
#include "backend/platform/unique_fd.h"
#include "error/propagate.h"

namespace vorpix {
namespace platform_internal {
namespace {

namespace fs = std::filesystem;

std::string quoted(const fs::path& p) {
  return "'" + p.string() + "'";
}

std::unexpected<OsError> fail(int code, std::string_view what, const fs::path& path) {
  return std::unexpected(
      OsError{code, fmt::format("{} {}: {}", what, quoted(path), os_error_text(code))});
}

std::unexpected<OsError> fail2(int code, std::string_view what, const fs::path& from,
                               const fs::path& to) {
  return std::unexpected(OsError{
      code, fmt::format("{} {} -> {}: {}", what, quoted(from), quoted(to), os_error_text(code))});
}

fs::path folder_of(const fs::path& p) {
  fs::path parent = p.parent_path();
  return parent.empty() ? fs::path(".") : parent;
}

// Makes a new or removed directory entry durable. Best effort: the operation it
// follows has already happened, and reporting it as failed would make the caller
// believe a file is where it no longer is.
void sync_folder(const fs::path& folder) {
  int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  ::fsync(fd);
  ::close(fd);
}

OsResult write_all(int fd, std::string_view data, const fs::path& path) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(errno, "write", path);
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

// Copies the rest of \p src into \p dst, with copy_file_range() where the
// kernel takes it (reflinks and server-side copies come for free) and a plain
// read/write loop where it does not.
OsResult copy_contents(int src, int dst, off_t expected_size, const fs::path& from,
                       const fs::path& temp) {
  bool use_range = true;
  off_t copied = 0;
  while (use_range) {
    ssize_t n = ::copy_file_range(src, nullptr, dst, nullptr, size_t{64} << 20, 0);
    if (n < 0) {
      int err = errno;
      if (err == EINTR) continue;
      if (copied == 0 && (err == EXDEV || err == EINVAL || err == ENOSYS || err == EOPNOTSUPP ||
                          err == EBADF || err == EPERM)) {
        use_range = false;
        break;
      }
      return fail(err, "copy to", temp);
    }
    if (n == 0) {
      // Some pseudo file systems answer 0 at once; only trust it as the end
      // of the file once data has moved or the file is empty.
      if (copied == 0 && expected_size > 0) use_range = false;
      break;
    }
    copied += n;
  }
  if (use_range) return {};

  std::vector<char> buffer(size_t{1} << 20);
  for (;;) {
    ssize_t n = ::read(src, buffer.data(), buffer.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(errno, "read", from);
    }
    if (n == 0) return {};
    if (auto w = write_all(dst, std::string_view(buffer.data(), static_cast<size_t>(n)), temp); !w)
      return w;
  }
}

// The temporary of a copy: either an anonymous O_TMPFILE inode, which no crash
// can leave behind, or a hidden named file where the file system lacks it.
struct CopyTemp {
  UniqueFd fd;
  fs::path named;  // empty for an anonymous temporary

  ~CopyTemp() {
    fd.reset();
    if (!named.empty()) ::unlink(named.c_str());
  }
};

OsResult open_copy_temp(const fs::path& folder, bool anonymous, CopyTemp& temp) {
  if (anonymous) {
    int fd = ::open(folder.c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, 0600);
    if (fd >= 0) {
      temp.fd.reset(fd);
      return {};
    }
    int err = errno;
    if (err != EOPNOTSUPP && err != EISDIR && err != EINVAL) {
      return fail(err, "create temporary in", folder);
    }
  }
  // Not an image extension, so an interrupted copy is never taken for a photo.
  std::string name = (folder / ".vorpix-copy-XXXXXX.part").string();
  int fd = ::mkostemps(name.data(), 5, O_CLOEXEC);
  if (fd < 0) return fail(errno, "create temporary in", folder);
  temp.fd.reset(fd);
  temp.named = name;
  return {};
}

// Gives the finished temporary its final name; link() and renameat2() both
// refuse an existing name, so nothing is ever replaced.
OsResult publish_copy_temp(CopyTemp& temp, const fs::path& to) {
  if (temp.named.empty()) {
    std::string proc = fmt::format("/proc/self/fd/{}", temp.fd.get());
    if (::linkat(AT_FDCWD, proc.c_str(), AT_FDCWD, to.c_str(), AT_SYMLINK_FOLLOW) == 0) {
      return {};
    }
    int err = errno;
    if (err == ENOENT && ::access("/proc/self/fd", F_OK) != 0) {
      // No /proc: linking an fd by itself needs AT_EMPTY_PATH.
      if (::linkat(temp.fd.get(), "", AT_FDCWD, to.c_str(), AT_EMPTY_PATH) == 0) return {};
      err = errno;
    }
    return fail(err, "create", to);
  }
  if (::link(temp.named.c_str(), to.c_str()) == 0) {
    ::unlink(temp.named.c_str());
    temp.named.clear();
    return {};
  }
  int err = errno;
  if (err == EPERM || err == EOPNOTSUPP) {
    // File systems without hard links (FAT on memory cards).
    if (::renameat2(AT_FDCWD, temp.named.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) {
      temp.named.clear();
      return {};
    }
    err = errno;
  }
  return fail(err, "create", to);
}

OsResult refuse_if_taken(const fs::path& to) {
  struct stat st;
  if (::lstat(to.c_str(), &st) == 0) return fail(EEXIST, "create", to);
  if (errno != ENOENT) return fail(errno, "inspect", to);
  return {};
}

}  // namespace

OsResult rename_by_link(const fs::path& from, const fs::path& to) {
  if (::link(from.c_str(), to.c_str()) != 0) return fail2(errno, "rename", from, to);
  if (::unlink(from.c_str()) != 0) {
    int err = errno;
    // Both names now point at one file; take back the new one so the caller's
    // view (not moved) stays true.
    ::unlink(to.c_str());
    return fail2(err, "rename", from, to);
  }
  return {};
}

OsResult rename_noreplace_os(const fs::path& from, const fs::path& to) {
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) != 0) {
    int err = errno;
    if (err != EINVAL && err != ENOSYS) return fail2(err, "rename", from, to);
    if (auto r = rename_by_link(from, to); !r) return r;
  }
  sync_folder(folder_of(to));
  if (folder_of(from) != folder_of(to)) sync_folder(folder_of(from));
  return {};
}

OsResult copy_noreplace_os(const fs::path& from, const fs::path& to, bool anonymous_temp) {
  LeaseWait own_wait;
  return copy_noreplace_os(from, to, own_wait, anonymous_temp);
}

OsResult copy_noreplace_os(const fs::path& from, const fs::path& to, LeaseWait& lease_wait,
                           bool anonymous_temp) {
  // A FIFO at the source would hold a plain open until some writer came.
  auto source = open_regular_file(from, LinkPolicy::follow, lease_wait);
  if (!source) {
    // Another program's lease: its text names the file and the reason.
    if (source.error().code == EWOULDBLOCK) {
      return std::unexpected(OsError{EWOULDBLOCK, std::move(source.error().text)});
    }
    if (source.error().code != 0 && source.error().code != EISDIR) {
      return fail(source.error().code, "open", from);
    }
    return std::unexpected(
        OsError{EINVAL, fmt::format("copy {}: not a regular file", quoted(from))});
  }
  const struct stat& st = source->status();
  UniqueFd src(source->release());

  // Saves copying a whole RAW file only to find its name taken; the final
  // link decides anyway.
  if (auto r = refuse_if_taken(to); !r) return r;

  CopyTemp temp;
  if (auto r = open_copy_temp(folder_of(to), anonymous_temp, temp); !r) return r;
  const fs::path& temp_name = temp.named.empty() ? to : temp.named;

  if (auto r = copy_contents(src.get(), temp.fd.get(), st.st_size, from, temp_name); !r) return r;
  if (::fchmod(temp.fd.get(), st.st_mode & 0777) != 0) return fail(errno, "chmod", temp_name);
  const struct timespec times[2] = {st.st_atim, st.st_mtim};
  if (::futimens(temp.fd.get(), times) != 0) return fail(errno, "set times of", temp_name);
  if (::fsync(temp.fd.get()) != 0) return fail(errno, "sync", temp_name);

  if (auto r = publish_copy_temp(temp, to); !r) return r;
  sync_folder(folder_of(to));
  return {};
}

OsResult move_noreplace_os(const fs::path& from, const fs::path& to) {
  LeaseWait own_wait;
  return move_noreplace_os(from, to, own_wait);
}

OsResult move_noreplace_os(const fs::path& from, const fs::path& to, LeaseWait& lease_wait) {
  auto renamed = rename_noreplace_os(from, to);
  if (renamed || renamed.error().code != EXDEV) return renamed;

  // Across file systems: copy, and let go of the source only once the copy is
  // on disk. A link is not turned into a file.
  struct stat st;
  if (::lstat(from.c_str(), &st) != 0) return fail(errno, "inspect", from);
  if (!S_ISREG(st.st_mode)) return renamed;
  if (auto r = copy_noreplace_os(from, to, lease_wait); !r) return r;
  if (::unlink(from.c_str()) != 0) {
    int err = errno;
    ::unlink(to.c_str());
    sync_folder(folder_of(to));
    return fail(err, "remove moved", from);
  }
  sync_folder(folder_of(from));
  return {};
}

}  // namespace platform_internal

namespace {

namespace fs = std::filesystem;
using platform_internal::OsResult;

std::expected<void, std::string> as_text(OsResult r) {
  if (r) return {};
  return std::unexpected(std::move(r.error().text));
}

// A name for a new entry inside a folder: one path component, nothing that
// climbs out of the folder.
bool is_plain_file_name(std::string_view name) {
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string_view::npos &&
         name.find('\0') == std::string_view::npos;
}

// Beyond this many taken names something is wrong with the folder, not busy.
constexpr unsigned kMaxNameAttempts = 1'000'000;

}  // namespace

std::string os_error_text(int errnum) {
  char buffer[256];
  const char* message = ::strerror_r(errnum, buffer, sizeof buffer);
  return fmt::format("{} (os error {})", message, errnum);
}

std::expected<std::string, std::string> read_file_bytes(const std::filesystem::path& path) {
  auto file = open_regular_file(path);
  if (!file) return std::unexpected(std::move(file.error().text));
  return read_to_end<std::string>(*file);
}

std::expected<std::optional<struct stat>, std::string> lstat_path(const fs::path& path) {
  struct stat st;
  if (::lstat(path.c_str(), &st) == 0) return st;
  if (errno == ENOENT) return std::optional<struct stat>{};
  return std::unexpected(fmt::format("inspect '{}': {}", path.string(), os_error_text(errno)));
}

std::expected<bool, std::string> path_exists_exactly(const fs::path& path) {
  VORPIX_ASSIGN_OR_RETURN(const auto st, lstat_path(path));
  return st.has_value();
}

std::expected<void, AtomicWriteError> write_file_atomic_staged(const fs::path& path,
                                                               std::string_view data, mode_t mode) {
  using platform_internal::fail;
  using Stage = AtomicWriteStage;
  if (path.filename().empty()) {
    return std::unexpected(AtomicWriteError{
        Stage::temporary, fmt::format("write '{}': not a file path", path.string())});
  }
  fs::path temp = path;
  temp += ".tmp";
  Stage stage = Stage::temporary;
  auto run = [&]() -> OsResult {
    if (::unlink(temp.c_str()) != 0 && errno != ENOENT) {
      // A read-only file system refuses the unlink (EROFS) whether or not
      // anything is there: only a stale file that is really there and stays
      // is the reason. Otherwise the create below names the cause.
      const int err = errno;
      struct stat st;
      if (::lstat(temp.c_str(), &st) == 0) return fail(err, "remove stale", temp);
    }
    UniqueFd fd(::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode));
    if (!fd) return fail(errno, "create", temp);
    bool created = true;
    auto written = [&]() -> OsResult {
      if (auto w = platform_internal::write_all(fd.get(), data, temp); !w) return w;
      if (::fsync(fd.get()) != 0) return fail(errno, "sync", temp);
      if (fd.close_checked() != 0) return fail(errno, "close", temp);
      stage = Stage::rename;
      if (::rename(temp.c_str(), path.c_str()) != 0) {
        return platform_internal::fail2(errno, "rename", temp, path);
      }
      created = false;
      return {};
    }();
    if (!written && created) ::unlink(temp.c_str());
    return written;
  };
  if (auto r = run(); !r)
    return std::unexpected(AtomicWriteError{stage, std::move(r.error().text)});
  platform_internal::sync_folder(platform_internal::folder_of(path));
  return {};
}

std::expected<void, std::string> write_file_atomic(const fs::path& path, std::string_view data,
                                                   mode_t mode) {
  auto written = write_file_atomic_staged(path, data, mode);
  if (!written) return std::unexpected(std::move(written.error().text));
  return {};
}

std::expected<void, std::string> rename_noreplace(const fs::path& from, const fs::path& to) {
  return as_text(platform_internal::rename_noreplace_os(from, to));
}

std::expected<void, std::string> copy_noreplace(const fs::path& from, const fs::path& to) {
  return as_text(platform_internal::copy_noreplace_os(from, to));
}

std::expected<void, std::string> move_noreplace(const fs::path& from, const fs::path& to) {
  return as_text(platform_internal::move_noreplace_os(from, to));
}

FileNameParts split_file_name(std::string_view name) {
  size_t dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return {std::string(name), {}};
  return {std::string(name.substr(0, dot)), std::string(name.substr(dot + 1))};
}

std::string numbered_file_name(std::string_view name, unsigned n) {
  if (n == 0) return std::string(name);
  FileNameParts parts = split_file_name(name);
  if (parts.extension.empty()) return fmt::format("{}_{}", parts.stem, n);
  return fmt::format("{}_{}.{}", parts.stem, n, parts.extension);
}

std::expected<fs::path, std::string> first_free_path(const fs::path& folder,
                                                     std::string_view name) {
  if (!is_plain_file_name(name)) {
    return std::unexpected(fmt::format("not a plain file name: '{}'", name));
  }
  for (unsigned n = 0; n < kMaxNameAttempts; ++n) {
    fs::path candidate = folder / numbered_file_name(name, n);
    VORPIX_ASSIGN_OR_RETURN(const bool taken, path_exists_exactly(candidate));
    if (!taken) return candidate;
  }
  return std::unexpected(fmt::format("no free name for '{}' in '{}'", name, folder.string()));
}

std::expected<fs::path, std::string> transfer_to_free_name(const fs::path& source,
                                                           const fs::path& folder,
                                                           std::string_view name, TransferMode mode,
                                                           const SpokenFor& spoken_for) {
  LeaseWait own_wait;
  return transfer_to_free_name(source, folder, name, mode, spoken_for, own_wait);
}

std::expected<fs::path, std::string> transfer_to_free_name(const fs::path& source,
                                                           const fs::path& folder,
                                                           std::string_view name, TransferMode mode,
                                                           const SpokenFor& spoken_for,
                                                           LeaseWait& lease_wait) {
  if (!is_plain_file_name(name)) {
    return std::unexpected(fmt::format("not a plain file name: '{}'", name));
  }
  for (unsigned n = 0; n < kMaxNameAttempts; ++n) {
    fs::path candidate = folder / numbered_file_name(name, n);
    if (spoken_for && spoken_for(candidate)) continue;
    OsResult r = mode == TransferMode::move
                     ? platform_internal::move_noreplace_os(source, candidate, lease_wait)
                     : platform_internal::copy_noreplace_os(source, candidate, lease_wait);
    if (r) return candidate;
    if (r.error().code != EEXIST) return std::unexpected(std::move(r.error().text));
  }
  return std::unexpected(fmt::format("no free name for '{}' in '{}'", name, folder.string()));
}

}  // namespace vorpix

#include "backend/session/file_ops.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "backend/platform/file_safety.h"
#include "error/propagate.h"

namespace vorpix {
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
  const struct stat& s = *st;
  return FileIdentity{
      static_cast<std::uint64_t>(s.st_dev), static_cast<std::uint64_t>(s.st_ino),
      static_cast<std::uint64_t>(s.st_size),
      static_cast<std::int64_t>(s.st_mtim.tv_sec) * 1'000'000'000 + s.st_mtim.tv_nsec};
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

}  // namespace

std::expected<void, FolderRefusal> FileOps::look_at_folder(const std::filesystem::path& folder) {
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

#include "backend/session/file_ops.h"

#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "backend/platform/file_safety.h"
#include "error/propagate.h"

namespace vorpix {
namespace {

class SystemFileOps final : public FileOps {
 public:
  std::expected<bool, std::string> exists(const std::filesystem::path& path) override {
    return path_exists_exactly(path);
  }

  std::expected<void, std::string> create_folders(const std::filesystem::path& folder) override {
    std::error_code ec;
    std::filesystem::create_directories(folder, ec);
    if (ec) return std::unexpected(ec.message() + " (os error " + std::to_string(ec.value()) + ")");
    return {};
  }

  std::expected<std::optional<FileIdentity>, std::string> identify(
      const std::filesystem::path& path) override {
    VORPIX_ASSIGN_OR_RETURN(const auto st, lstat_path(path));
    if (!st) return std::optional<FileIdentity>();
    const struct stat& s = *st;
    return FileIdentity{
        static_cast<std::uint64_t>(s.st_dev), static_cast<std::uint64_t>(s.st_ino),
        static_cast<std::uint64_t>(s.st_size),
        static_cast<std::int64_t>(s.st_mtim.tv_sec) * 1'000'000'000 + s.st_mtim.tv_nsec};
  }

  std::expected<std::filesystem::path, std::string> transfer_to_free_name(
      const std::filesystem::path& source, const std::filesystem::path& folder,
      std::string_view name, bool move, const SpokenFor& spoken_for) override {
    return vorpix::transfer_to_free_name(
        source, folder, name, move ? TransferMode::move : TransferMode::copy, spoken_for);
  }

  std::expected<void, std::string> remove_file(const std::filesystem::path& path) override {
    // unlink(), not std::filesystem::remove(): an empty folder that happens to
    // sit where a copy was must not be deleted.
    if (::unlink(path.c_str()) != 0) return std::unexpected(os_error_text(errno));
    return {};
  }
};

}  // namespace

FileOps& system_file_ops() {
  static SystemFileOps ops;
  return ops;
}

}  // namespace vorpix

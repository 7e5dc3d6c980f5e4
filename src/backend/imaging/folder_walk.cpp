#include "backend/imaging/folder_walk.h"

#include <dirent.h>
#include <sys/stat.h>

#include <cerrno>
#include <memory>
#include <set>
#include <system_error>
#include <utility>

#include "backend/imaging/file_names.h"
#include "text/utf8.h"

namespace vorpix {
namespace {

using FolderId = std::pair<dev_t, ino_t>;

bool is_skipped_folder(const std::string& name) {
  return name == "losers" || name == "winners" || name == "_quorvel";
}

struct DirClose {
  void operator()(DIR* dir) const { ::closedir(dir); }
};

// Listing errors in a row after which a folder is left: readdir() retries
// the same place after a failure, so an error that persists would otherwise
// never end the listing.
constexpr int kListingFailuresInARow = 8;

// False when \p stop ended the walk.
bool walk(const std::filesystem::path& root, const std::filesystem::path& folder,
          StemGroups& groups, std::set<FolderId>& visited, const StopRequested& stop) {
  // readdir() itself rather than std::filesystem::directory_iterator, which
  // ends the whole listing at the first entry it cannot read.
  std::unique_ptr<DIR, DirClose> dir(::opendir(folder.c_str()));
  if (!dir) return true;
  int failures = 0;
  for (;;) {
    // Each entry may cost a round trip to a file server: a cancel is looked
    // for between them.
    if (stop_requested(stop)) return false;
    errno = 0;
    const dirent* entry = ::readdir(dir.get());
    if (entry == nullptr) {
      if (errno == 0) return true;  // the end of the listing
      // An entry that cannot be read is passed over.
      if (++failures >= kListingFailuresInARow) return true;
      continue;
    }
    failures = 0;
    const std::string_view name = entry->d_name;
    if (name == "." || name == "..") continue;
    const std::filesystem::path path = folder / name;
    std::error_code kind_ec;
    // Links are followed; a kind that cannot be determined is not a folder.
    const bool is_dir = std::filesystem::is_directory(path, kind_ec) && !kind_ec;
    if (is_dir) {
      const std::string folder_name(name);
      if (is_valid_utf8(folder_name) && is_skipped_folder(folder_name)) continue;
      // A folder reached again through a link (an ancestor, or a sibling
      // already walked) would repeat its files or never end.
      struct stat st {};
      if (::stat(path.c_str(), &st) != 0) continue;
      if (!visited.insert({st.st_dev, st.st_ino}).second) continue;
      if (!walk(root, path, groups, visited, stop)) return false;
      continue;
    }
    if (!is_collected_extension(lowercase_extension(path))) continue;
    StemKey key{path.has_parent_path() ? path.parent_path() : root, lowercase_stem(path)};
    groups[std::move(key)].push_back(path);
  }
}

}  // namespace

bool is_collected_extension(std::string_view ext) {
  static constexpr std::string_view kPlain[] = {".jpg",  ".png",  ".bmp",  ".tif",  ".jpeg",
                                                ".webp", ".tiff", ".heic", ".heif", ".xmp"};
  for (auto e : kPlain) {
    if (e == ext) return true;
  }
  return is_raw_extension(ext);
}

Stoppable<StemGroups> scan_image_folder(const std::filesystem::path& root,
                                        const std::filesystem::path& folder,
                                        const StopRequested& stop) {
  std::set<FolderId> visited;
  struct stat st {};
  if (::stat(folder.c_str(), &st) == 0) visited.insert({st.st_dev, st.st_ino});
  StemGroups groups;
  if (!walk(root, folder, groups, visited, stop)) return Stopped{};
  return groups;
}

}  // namespace vorpix

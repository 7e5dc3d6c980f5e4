#include "backend/job/folder_listing.h"

#include <sys/stat.h>

#include <algorithm>
#include <string_view>
#include <utility>

#include "backend/imaging/file_names.h"
#include "backend/imaging/folder_walk.h"

namespace vorpix {
namespace {

bool is_heif_extension(std::string_view ext) {
  return ext == ".heic" || ext == ".heif";
}

void sort_paths(std::vector<std::filesystem::path>& paths) {
  // path::compare goes component by component, each compared by its bytes
  // (code point order for UTF-8), so "a/b.jpg" sorts before "a b.jpg".
  std::stable_sort(paths.begin(), paths.end(),
                   [](const auto& a, const auto& b) { return a.compare(b) < 0; });
}

std::optional<PhotoEntry> entry_of_group(std::vector<std::filesystem::path> files) {
  sort_paths(files);
  std::vector<std::filesystem::path> standard, raw, heif, sidecar;
  for (auto& f : files) {
    const std::string ext = lowercase_extension(f);
    if (is_supported_image(f)) {
      standard.push_back(std::move(f));
    } else if (is_raw_extension(ext)) {
      raw.push_back(std::move(f));
    } else if (is_heif_extension(ext)) {
      heif.push_back(std::move(f));
    } else if (ext == ".xmp") {
      sidecar.push_back(std::move(f));
    }
  }
  PhotoEntry e;
  if (!raw.empty()) {
    e.path = raw.front();
    e.analysis_path = standard.empty() ? raw.front() : standard.front();
    e.companions = standard;
    e.companions.insert(e.companions.end(), raw.begin() + 1, raw.end());
  } else if (!standard.empty()) {
    e.path = standard.front();
    e.analysis_path = standard.front();
    e.companions.assign(standard.begin() + 1, standard.end());
  } else if (!heif.empty()) {
    e.path = heif.front();
    e.analysis_path = heif.front();
    e.companions.assign(heif.begin() + 1, heif.end());
  } else {
    return std::nullopt;
  }
  e.companions.insert(e.companions.end(), sidecar.begin(), sidecar.end());
  return e;
}

// Whether the path names something that is there and is not a regular file
// (a pipe, a device, a socket). A path that cannot be looked at counts as a
// file: the analysis then names what it finds.
bool known_not_regular(const std::filesystem::path& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && !S_ISREG(st.st_mode);
}

}  // namespace

bool is_supported_image(const std::filesystem::path& path) {
  static constexpr std::string_view kStandard[] = {".jpg", ".jpeg", ".png", ".bmp",
                                                   ".tif", ".tiff", ".webp"};
  const std::string ext = lowercase_extension(path);
  return std::find(std::begin(kStandard), std::end(kStandard), ext) != std::end(kStandard);
}

Stoppable<std::vector<PhotoEntry>> list_folder_images(const std::filesystem::path& folder,
                                                      const StopRequested& stop) {
  Stoppable<StemGroups> walked = scan_image_folder(folder, folder, stop);
  if (walked.stopped()) return Stopped{};
  StemGroups& groups = walked.value();
  std::vector<PhotoEntry> out;
  for (auto& [key, files] : groups) {
    // A group of several files looks at each of them (known_not_regular).
    if (stop_requested(stop)) return Stopped{};
    if (key.stem.empty()) {
      // The walk files every stem it cannot read as text under one key;
      // pairing those would tie unrelated photos together.
      for (auto& f : files) {
        if (auto e = entry_of_group({std::move(f)})) out.push_back(std::move(*e));
      }
      continue;
    }
    if (files.size() > 1) {
      // A pipe or a device under a photo's name is no photo: it neither
      // stands in for a RAW file's decoding nor travels with one, and a RAW
      // name on it makes no RAW photo of the JPEG beside it. Each stands
      // alone, so that the analysis names it, and the files beside it make
      // their photo without it.
      const auto odd = std::stable_partition(files.begin(), files.end(),
                                             [](const auto& f) { return !known_not_regular(f); });
      for (auto it = odd; it != files.end(); ++it) {
        if (auto e = entry_of_group({std::move(*it)})) out.push_back(std::move(*e));
      }
      files.erase(odd, files.end());
    }
    if (auto e = entry_of_group(std::move(files))) out.push_back(std::move(*e));
  }
  std::stable_sort(out.begin(), out.end(), [](const PhotoEntry& a, const PhotoEntry& b) {
    return a.path.compare(b.path) < 0;
  });
  return out;
}

}  // namespace vorpix

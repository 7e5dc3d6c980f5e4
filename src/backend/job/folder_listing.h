#pragma once
// The photos of a folder as the analysis and the culling session see them:
// one entry per group of files that share a folder and a file stem (letter
// case aside), naming the file that stands for the photo, the file whose
// pixels are analysed, and the sibling files that travel with the photo.
//
//   for (const PhotoEntry& e : list_folder_images("/photos/trip").value()) {
//     // e.path: IMG_1.CR2, e.analysis_path: IMG_1.JPG,
//     // e.companions: IMG_1.JPG, IMG_1.xmp
//   }

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "core/stop_request.h"
#include "text/path_text.h"  // the text an entry's paths are shown and stored under

namespace vorpix {

struct PhotoEntry {
  /// The photo the session shows, groups and transfers.
  std::filesystem::path path;
  /// Files that travel with the photo (a JPEG twin, further RAW files, sidecars).
  std::vector<std::filesystem::path> companions;
  /// The file the analysis decodes; the listing always sets it.
  std::optional<std::filesystem::path> analysis_path;
};

/// True for the standard image extensions: .jpg .jpeg .png .bmp .tif .tiff
/// .webp (letter case ignored).
bool is_supported_image(const std::filesystem::path& path);

/// Every photo under \p folder (sub-folders included, but never winners,
/// losers or _quorvel), sorted by path component by component. A group with
/// a RAW file is that RAW file (analysed through its first standard-image
/// twin when there is one); otherwise its first standard image; otherwise
/// its first HEIC/HEIF file; sidecars alone give nothing. Files whose stem is
/// not valid UTF-8 cannot be paired reliably, so each stands alone, and so
/// does every file that is not a regular file (a pipe, a device): it is no
/// one's twin or companion. Never fails: what cannot be read is left out.
/// \p stop is asked before each entry of the walk and each photo made of it:
/// once it answers true the listing ends and answers Stopped.
Stoppable<std::vector<PhotoEntry>> list_folder_images(const std::filesystem::path& folder,
                                                      const StopRequested& stop = {});

}  // namespace vorpix

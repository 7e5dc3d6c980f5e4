#pragma once
// Listing a photo folder for analysis: every file the program can analyse,
// and the XMP sidecars, grouped by folder and lower-cased file stem, so that
// a RAW file, its JPEG twin and its sidecar land in one group. The folders
// the program fills itself (winners, losers, _quorvel) are never entered.
//
//   vorpix::StemGroups groups = vorpix::scan_image_folder(folder, folder).value();
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "core/stop_request.h"

namespace vorpix {

/// Key of a group: the folder that holds its files and their lower-cased
/// stem (empty when the stem is empty or not valid UTF-8).
struct StemKey {
  std::filesystem::path folder;
  std::string stem;
  auto operator<=>(const StemKey&) const = default;
};

/// Groups of files; each list in the order the walk met its files. Callers
/// must not rely on the order of the groups themselves.
using StemGroups = std::map<StemKey, std::vector<std::filesystem::path>>;

/// Walks \p folder and its sub-folders depth first, grouping every collected
/// file. Links are followed, but a folder already on the walk
/// (a link loop) is not entered twice. Folders that cannot be listed and
/// entries that cannot be read are passed over in silence. \p stop is asked
/// before each entry (a folder on a slow network share lists a few entries a
/// second): once it answers true the walk ends and answers Stopped.
Stoppable<StemGroups> scan_image_folder(const std::filesystem::path& root,
                                        const std::filesystem::path& folder,
                                        const StopRequested& stop = {});

/// True when the lower-cased extension (".jpg") is one the walk collects.
bool is_collected_extension(std::string_view lowercase_ext);

}  // namespace vorpix

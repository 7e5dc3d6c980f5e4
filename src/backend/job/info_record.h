#pragma once
// One analysed photo as the job keeps it: its analysis record, its companion
// files as text, and what made the record. The job's record list, the
// analysis cache and the records a regroup works on are lists of these.

#include <optional>
#include <string>
#include <vector>

#include "core/fast_image_info.h"

namespace vorpix {

struct InfoRecord {
  FastImageInfo info;
  std::vector<std::string> companions;
  /// The engine of the job that analysed the photo.
  std::optional<std::string> engine;
  /// The pre-screen strength its verdict was made with (a record is only
  /// reused by a job of the same engine and strength).
  std::optional<std::string> prescreen_strength;
};

}  // namespace vorpix

#pragma once
// A photo the analysis left out, as both the job state and the culling
// session keep it.

#include <string>

namespace vorpix {

/// A photo the job left out, with the job's reason.
struct SkippedItem {
  std::string path;
  std::string reason;
};

}  // namespace vorpix

#pragma once
// Placeholder until the culling session lands.
#include <string>
namespace vorpix {
struct SessionState {
  std::string folder;  // the photo folder the session covers
};
}  // namespace vorpix

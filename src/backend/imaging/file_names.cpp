/*
 * Keeps one constant table and answers extension lookups by exact comparison with it.
 */
#include "backend/imaging/file_names.h"

#include <algorithm>
#include <array>

namespace vorpix {
namespace {

// Keep the count equal to the entries: a larger one leaves empty views that match an empty
// extension.
constexpr std::array<std::string_view, 32> kRawExtensions = {
    ".3fr", ".ari", ".arw", ".bay", ".cr2", ".cr3", ".crw", ".dcr", ".dng", ".erf", ".fff",
    ".iiq", ".k25", ".kdc", ".mef", ".mos", ".mrw", ".nef", ".nrw", ".orf", ".pef", ".ptx",
    ".pxn", ".r3d", ".raf", ".raw", ".rw2", ".rwl", ".sr2", ".srf", ".srw", ".x3f"};

}  // namespace

std::span<const std::string_view> raw_extensions() {
  // The view stays valid for the program's life, as the table is static.
  return kRawExtensions;
}

bool is_raw_extension(std::string_view lowercase_ext) {
  return std::find(kRawExtensions.begin(), kRawExtensions.end(), lowercase_ext) !=
         kRawExtensions.end();
}

}  // namespace vorpix

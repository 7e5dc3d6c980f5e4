#pragma once
// Whether a photo path that arrived in a request lies inside the open
// session's folder. The image routes serve nothing else.
#include <filesystem>
#include <string_view>

namespace vorpix {

/// Component-wise containment of the path text: "/" and "\" both separate
/// components, empty and "." components are ignored, a drive letter compares
/// regardless of case, every other component must match exactly. Any ".."
/// component, or a NUL byte, refuses. The folder itself passes. The file
/// system is not read.
bool path_within_folder(std::string_view folder, std::string_view path_text);

/// The same test after resolving links on both sides: false when the path
/// (or the folder part of it that exists) leads outside the folder, or when
/// either cannot be resolved.
bool resolved_within_folder(const std::filesystem::path& folder, const std::filesystem::path& path);

}  // namespace vorpix

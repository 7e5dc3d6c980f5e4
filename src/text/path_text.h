#pragma once
// File paths as text: the lower-cased extension that picks a decoder or a
// content type, the lower-cased stem that pairs a RAW file with its twins, and
// the text a path is shown and stored under.
//
//   lowercase_extension("/shoot/IMG_1.JPG")  // ".jpg"
//   lowercase_stem("/shoot/IMG_1.JPG")       // "img_1"
//   path_text(path)                          // the path's UTF-8, U+FFFD for bad bytes

#include <filesystem>
#include <string>

namespace vorpix {

/// "." and the extension of the path's last component (trailing separators
/// and "." components add nothing) in Unicode lower case: IMG_1.JPG gives
/// ".jpg", "a." gives ".", while ".hidden", "noext", "x/.." and an extension
/// that is not valid UTF-8 give "".
std::string lowercase_extension(const std::filesystem::path& path);

/// The last component without its last extension, in Unicode lower case:
/// ".hidden" stays ".hidden"; empty when there is no component or the stem is
/// not valid UTF-8.
std::string lowercase_stem(const std::filesystem::path& path);

/// A path as text: its bytes when they are valid UTF-8, otherwise each byte
/// that starts no valid sequence replaced by U+FFFD (the same text the GTK
/// side makes of a path, so both name a folder alike).
std::string path_text(const std::filesystem::path& path);

/// True when \p path's bytes are valid UTF-8, so that its text names it exactly.
bool path_text_is_exact(const std::filesystem::path& path);

}  // namespace vorpix

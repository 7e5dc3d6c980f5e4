#pragma once
// How the decoders and the folder walk look at file names: the lower-cased
// extension that picks a decoder, the lower-cased stem that pairs a RAW file
// with its JPEG twin and its sidecar, and the table of camera RAW extensions.
#include <filesystem>
#include <span>
#include <string>
#include <string_view>

namespace vorpix {

/// The 32 camera RAW extensions, each with its leading dot, lower case.
std::span<const std::string_view> raw_extensions();

/// True when \p lowercase_ext (such as ".cr2") is a camera RAW extension.
bool is_raw_extension(std::string_view lowercase_ext);

namespace imaging_internal {

/// "." and the extension of the last path component in Unicode lower case:
/// IMG_1.JPG gives ".jpg", "a." gives ".", while ".hidden", "noext" and a name
/// that is not valid UTF-8 give "".
std::string lowercase_extension(const std::filesystem::path& path);

/// The last component without its last extension, in Unicode lower case;
/// empty when there is no stem or it is not valid UTF-8.
std::string lowercase_stem(const std::filesystem::path& path);

/// True when \p text is well-formed UTF-8.
bool valid_utf8(std::string_view text);

/// Unicode simple lower-case mapping of valid UTF-8 text.
std::string utf8_lower(std::string_view text);

}  // namespace imaging_internal
}  // namespace vorpix

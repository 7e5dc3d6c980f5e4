#pragma once
// The table of camera RAW extensions, which the decoders and the folder walk
// match against the lower-cased extension of text/path_text.h.
#include <span>
#include <string_view>

#include "text/path_text.h"

namespace vorpix {

/// The 32 camera RAW extensions, each with its leading dot, lower case.
std::span<const std::string_view> raw_extensions();

/// True when \p lowercase_ext (such as ".cr2") is a camera RAW extension.
bool is_raw_extension(std::string_view lowercase_ext);

}  // namespace vorpix

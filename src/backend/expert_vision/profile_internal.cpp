/*
 * Loads a preprocessing profile as checked UTF-8 text and converts three-number JSON arrays to
 * floats. Failures travel back as text in the std::expected error, so a caller can pass them on
 * unchanged.
 */
#include "backend/expert_vision/profile_internal.h"

#include <cerrno>
#include <system_error>

#include <fmt/format.h>

#include "backend/expert_vision/model_files.h"

#include "backend/platform/file_safety.h"
#include "error/propagate.h"
#include "text/utf8.h"

namespace vorpix::expert_vision_internal {

std::expected<std::optional<std::string>, std::string> read_profile_text(
    const std::filesystem::path& file) {
  // Absence is a success holding an empty optional, which keeps it apart from the error results
  // below.
  if (!model_file_present(file)) return std::optional<std::string>{};
  // The platform reader answers an empty text for a folder; a profile that is
  // a folder is unreadable, not empty.
  std::error_code ec;
  if (std::filesystem::is_directory(file, ec)) return std::unexpected(os_error_text(EISDIR));
  VORPIX_ASSIGN_OR_RETURN(auto text, read_file_bytes(file));
  if (!is_valid_utf8(text))
    return std::unexpected(std::string("stream did not contain valid UTF-8"));
  return std::optional<std::string>(std::move(text));
}

std::expected<std::array<float, 3>, std::string> read_json_triple(const JsonValue& value) {
  if (!value.json().is_array()) return std::unexpected(value.invalid_type("a tuple of size 3"));
  // Checked before the loop, so element(0) to element(2) exist when they are read.
  if (value.size() != 3) {
    return std::unexpected(value.error_here(
        fmt::format("invalid length {}, expected a tuple of size 3", value.size())));
  }
  std::array<float, 3> out{};
  for (std::size_t i = 0; i < 3; ++i) {
    // The first element that is not a usable number ends the function with its own error.
    VORPIX_ASSIGN_OR_RETURN(auto v, read_json_f32(value.element(i)));
    out[i] = v;
  }
  return out;
}

}  // namespace vorpix::expert_vision_internal

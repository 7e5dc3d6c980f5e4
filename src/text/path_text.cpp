/*
 * Turns the raw bytes of a path into lower-cased name parts and into readable UTF-8. The extension
 * and stem functions both cut out the last component, then split it where extension_dot says. Each
 * checks just its own half as UTF-8, so bad bytes in one do not blank the other.
 */
#include "text/path_text.h"

#include <string_view>

#include "text/utf8.h"

namespace vorpix {
namespace {

// The last component of a path as the platform's parser sees it: repeated
// and trailing separators and "." components add nothing.
std::string_view last_component(std::string_view text) {
  // Cutting one kind of tail can expose the other, so both repeat: "a//." becomes "a/", then "a".
  while (true) {
    while (text.size() > 1 && text.ends_with('/')) text.remove_suffix(1);
    if (text == "." || text.ends_with("/.")) {
      text.remove_suffix(text == "." ? 1 : 2);
      continue;
    }
    break;
  }
  const auto slash = text.rfind('/');
  const std::string_view name = slash == std::string_view::npos ? text : text.substr(slash + 1);
  return name;
}

// Where the extension's dot stands in \p name, or npos when it has none.
std::size_t extension_dot(std::string_view name) {
  if (name.empty() || name == "..") return std::string_view::npos;
  const auto dot = name.rfind('.');
  return dot == 0 ? std::string_view::npos : dot;
}

}  // namespace

std::string lowercase_extension(const std::filesystem::path& path) {
  const std::string_view name = last_component(path.native());
  const auto dot = extension_dot(name);
  if (dot == std::string_view::npos) return {};
  const std::string_view ext = name.substr(dot);
  if (!is_valid_utf8(ext)) return {};
  return utf8_lower(ext);
}

std::string lowercase_stem(const std::filesystem::path& path) {
  const std::string_view name = last_component(path.native());
  // With npos, substr takes the whole name, which makes ".hidden" its own stem.
  const std::string_view stem = name.substr(0, extension_dot(name));
  if (stem.empty() || !is_valid_utf8(stem)) return {};
  return utf8_lower(stem);
}

std::string path_text(const std::filesystem::path& path) {
  const std::string& bytes = path.native();
  if (is_valid_utf8(bytes)) return bytes;
  std::string out;
  out.reserve(bytes.size() + 8);
  for (std::size_t i = 0; i < bytes.size();) {
    const Utf8Sequence s = decode_utf8(bytes, i);
    if (s.valid) {
      out.append(bytes, i, s.length);
      i += s.length;
    } else {
      out += "\xEF\xBF\xBD";
      // Advances one byte, not s.length, so a cut-off E6 97 is read again at 97 and gives two
      // replacements.
      ++i;
    }
  }
  return out;
}

bool path_text_is_exact(const std::filesystem::path& path) {
  return is_valid_utf8(path.native());
}

}  // namespace vorpix

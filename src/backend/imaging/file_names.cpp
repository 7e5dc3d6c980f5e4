#include "backend/imaging/file_names.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <cwctype>
#include <locale>

namespace vorpix {
namespace {

constexpr std::array<std::string_view, 32> kRawExtensions = {
    ".3fr", ".ari", ".arw", ".bay", ".cr2", ".cr3", ".crw", ".dcr", ".dng", ".erf", ".fff",
    ".iiq", ".k25", ".kdc", ".mef", ".mos", ".mrw", ".nef", ".nrw", ".orf", ".pef", ".ptx",
    ".pxn", ".r3d", ".raf", ".raw", ".rw2", ".rwl", ".sr2", ".srf", ".srw", ".x3f"};

// Decodes one code point at text[i]; answers -1 on a malformed sequence.
long decode_utf8(std::string_view text, std::size_t& i) {
  const auto b0 = static_cast<unsigned char>(text[i]);
  if (b0 < 0x80) {
    ++i;
    return b0;
  }
  int len = 0;
  long cp = 0;
  long min = 0;
  if ((b0 & 0xE0) == 0xC0) { len = 2; cp = b0 & 0x1F; min = 0x80; }
  else if ((b0 & 0xF0) == 0xE0) { len = 3; cp = b0 & 0x0F; min = 0x800; }
  else if ((b0 & 0xF8) == 0xF0) { len = 4; cp = b0 & 0x07; min = 0x10000; }
  else return -1;
  if (i + static_cast<std::size_t>(len) > text.size()) return -1;
  for (int k = 1; k < len; ++k) {
    const auto b = static_cast<unsigned char>(text[i + static_cast<std::size_t>(k)]);
    if ((b & 0xC0) != 0x80) return -1;
    cp = (cp << 6) | (b & 0x3F);
  }
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return -1;
  i += static_cast<std::size_t>(len);
  return cp;
}

void encode_utf8(long cp, std::string& out) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

// The case table of the C.UTF-8 locale, independent of the process locale.
const std::ctype<wchar_t>& unicode_ctype() {
  static const std::locale loc = [] {
    try {
      return std::locale("C.UTF-8");
    } catch (...) {
      return std::locale::classic();
    }
  }();
  return std::use_facet<std::ctype<wchar_t>>(loc);
}

}  // namespace

std::span<const std::string_view> raw_extensions() { return kRawExtensions; }

bool is_raw_extension(std::string_view lowercase_ext) {
  return std::find(kRawExtensions.begin(), kRawExtensions.end(), lowercase_ext) != kRawExtensions.end();
}

namespace imaging_internal {

bool valid_utf8(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size()) {
    if (decode_utf8(text, i) < 0) return false;
  }
  return true;
}

std::string utf8_lower(std::string_view text) {
  const auto& ct = unicode_ctype();
  std::string out;
  out.reserve(text.size());
  std::size_t i = 0;
  while (i < text.size()) {
    const long cp = decode_utf8(text, i);
    if (cp < 0) {
      out.push_back(text[i++]);
      continue;
    }
    long lower = cp < 0x80 ? (cp >= 'A' && cp <= 'Z' ? cp + 32 : cp)
                           : static_cast<long>(ct.tolower(static_cast<wchar_t>(cp)));
    if (lower < 0 || lower > 0x10FFFF) lower = cp;
    encode_utf8(lower, out);
  }
  return out;
}

std::string lowercase_extension(const std::filesystem::path& path) {
  if (!path.has_extension()) return {};
  const std::string ext = path.extension().string();
  if (!valid_utf8(ext)) return {};
  return utf8_lower(ext);
}

std::string lowercase_stem(const std::filesystem::path& path) {
  const std::string stem = path.stem().string();
  if (stem.empty() || !valid_utf8(stem)) return {};
  return utf8_lower(stem);
}

}  // namespace imaging_internal
}  // namespace vorpix

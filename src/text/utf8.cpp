/*
 * Decodes, encodes, checks, trims and lower-cases UTF-8, with decode_utf8 as the one place that
 * decides what is well formed. The other readers step through a text by the length it returns,
 * which is at least 1, so their loops end. They differ in how they treat a bad sequence:
 * is_valid_utf8 fails, utf8_lossy writes a replacement, the trims stop and utf8_lower copies the
 * bytes. The only shared state is the case-table locale, made on first use and kept from then on.
 */
#include "text/utf8.h"

#include <locale.h>
#include <wctype.h>

namespace vorpix {
namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

// The C.UTF-8 locale's case table, independent of the process locale; none
// when the C library lacks it (then only ASCII is lowered).
locale_t utf8_locale() {
  static const locale_t loc = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(0));
  return loc;
}

}  // namespace

Utf8Sequence decode_utf8(std::string_view text, std::size_t at) {
  const auto b0 = static_cast<unsigned char>(text[at]);
  if (b0 < 0x80) return {true, 1, b0};
  std::size_t len = 0;
  char32_t cp = 0;
  // The second byte's range shuts out overlong forms, surrogates and code
  // points above U+10FFFF; later bytes are plain continuation bytes.
  unsigned char lo = 0x80, hi = 0xBF;
  // C0 and C1 could only start overlong forms of ASCII, so two-byte leads begin at C2.
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    len = 2;
    cp = b0 & 0x1F;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    len = 3;
    cp = b0 & 0x0F;
    if (b0 == 0xE0) lo = 0xA0;
    if (b0 == 0xED) hi = 0x9F;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    len = 4;
    cp = b0 & 0x07;
    if (b0 == 0xF0) lo = 0x90;
    if (b0 == 0xF4) hi = 0x8F;
  } else {
    return {false, 1, 0};
  }
  for (std::size_t k = 1; k < len; ++k) {
    if (at + k >= text.size()) return {false, k, 0};
    const auto b = static_cast<unsigned char>(text[at + k]);
    // k bytes have been accepted by now, and the offending one is left for the next call: E6 97
    // followed by x gives length 2, and the x survives.
    if (b < (k == 1 ? lo : 0x80) || b > (k == 1 ? hi : 0xBF)) return {false, k, 0};
    // Each continuation byte adds six bits: C3 A9 starts as 3, then (3 << 6) | 0x29 gives 0xE9.
    cp = (cp << 6) | (b & 0x3F);
  }
  return {true, len, cp};
}

// Picks the shortest form, since decode_utf8 refuses longer ones: U+00E9 is below 0x800 and
// becomes C3 A9.
void append_utf8(std::string& out, char32_t cp) {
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

bool is_valid_utf8(std::string_view text) {
  for (std::size_t i = 0; i < text.size();) {
    const Utf8Sequence s = decode_utf8(text, i);
    if (!s.valid) return false;
    i += s.length;
  }
  return true;
}

std::string utf8_lossy(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  for (std::size_t i = 0; i < bytes.size();) {
    const Utf8Sequence s = decode_utf8(bytes, i);
    if (s.valid) {
      out.append(bytes.substr(i, s.length));
    } else {
      out.append(kReplacement);
    }
    i += s.length;
  }
  return out;
}

bool is_unicode_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

std::string_view trim_unicode_start(std::string_view text) {
  while (!text.empty()) {
    const Utf8Sequence s = decode_utf8(text, 0);
    if (!s.valid || !is_unicode_space(s.code_point)) break;
    text.remove_prefix(s.length);
  }
  return text;
}

std::string_view trim_unicode(std::string_view text) {
  text = trim_unicode_start(text);
  while (!text.empty()) {
    // Step back to the byte that starts the last character.
    std::size_t start = text.size() - 1;
    while (start > 0 && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) --start;
    const Utf8Sequence s = decode_utf8(text, start);
    // The length test guards stray continuation bytes: for a space followed by 80, the step back
    // lands on the space, whose length 1 is not the 2 bytes left. Without it the 80 would be cut
    // off as if it were the space.
    if (!s.valid || start + s.length != text.size() || !is_unicode_space(s.code_point)) break;
    text.remove_suffix(s.length);
  }
  return text;
}

std::string utf8_lower(std::string_view text) {
  const locale_t loc = utf8_locale();
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    const Utf8Sequence s = decode_utf8(text, i);
    if (!s.valid) {
      out.append(text.substr(i, s.length));
      i += s.length;
      continue;
    }
    char32_t cp = s.code_point;
    if (cp < 0x80) {
      if (cp >= 'A' && cp <= 'Z') cp += 32;
    } else if (loc != static_cast<locale_t>(0)) {
      const wint_t lower = towlower_l(static_cast<wint_t>(cp), loc);
      // append_utf8 does not check its argument, so a result that is no encodable code point
      // leaves the character as it was.
      if (lower <= 0x10FFFF && !(lower >= 0xD800 && lower <= 0xDFFF))
        cp = static_cast<char32_t>(lower);
    }
    append_utf8(out, cp);
    // Moves by the length read, not written, as the two can differ: U+212A takes three bytes, its
    // lower case k one.
    i += s.length;
  }
  return out;
}

}  // namespace vorpix

#pragma once
// UTF-8 as every part of the program reads it: strict (no overlong forms, no
// surrogates, nothing above U+10FFFF), with U+FFFD standing in for what cannot
// be read, and a lower-case mapping that does not depend on the process locale.
//
//   if (!is_valid_utf8(bytes)) text = utf8_lossy(bytes);
//   for (std::size_t i = 0; i < text.size();) {
//     const Utf8Sequence s = decode_utf8(text, i);
//     i += s.length;
//   }

#include <cstddef>
#include <string>
#include <string_view>

namespace vorpix {

/// One step through UTF-8 text.
struct Utf8Sequence {
  /// True when the bytes form one well-formed sequence.
  bool valid = false;
  /// Bytes of the sequence when valid; otherwise the bytes of the longest
  /// prefix that could have started a valid sequence (at least 1), which
  /// a lossy reading replaces by one U+FFFD.
  std::size_t length = 0;
  /// The code point when valid, else 0.
  char32_t code_point = 0;
};

/// The sequence at \p text[at]; \p at must lie inside \p text.
Utf8Sequence decode_utf8(std::string_view text, std::size_t at);

/// Appends \p code_point (at most U+10FFFF) encoded as UTF-8.
void append_utf8(std::string& out, char32_t code_point);

/// True when \p text is well-formed UTF-8.
bool is_valid_utf8(std::string_view text);

/// \p bytes as UTF-8 with every invalid sequence replaced by U+FFFD: a
/// truncated sequence is one replacement, any other bad byte one each.
std::string utf8_lossy(std::string_view bytes);

/// True for the characters with the Unicode White_Space property.
bool is_unicode_space(char32_t code_point);

/// \p text without the Unicode white space at either end. A byte that starts
/// no valid character ends the trim on its side, so bad bytes are kept.
std::string_view trim_unicode(std::string_view text);

/// \p text without its leading Unicode white space (same rule as trim_unicode).
std::string_view trim_unicode_start(std::string_view text);

/// Unicode simple lower-case mapping of \p text (the C.UTF-8 tables); bytes
/// that are not valid UTF-8 are copied as they are.
std::string utf8_lower(std::string_view text);

}  // namespace vorpix

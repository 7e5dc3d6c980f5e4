#pragma once
// ASCII-only helpers for protocol texts (header names, hexadecimal digits,
// percent escapes), where Unicode rules must not apply.
//
//   if (equal_ignoring_ascii_case(name, "Content-Range")) ...
//   const int v = hex_digit_value(c);   // -1 when c is not 0-9, a-f, A-F

#include <string_view>

namespace vorpix {

/// The value of a hexadecimal digit in either case; -1 for any other character.
int hex_digit_value(char c);

/// True when \p a and \p b are equal with ASCII letters compared without case
/// (other bytes, UTF-8 included, compare exactly).
bool equal_ignoring_ascii_case(std::string_view a, std::string_view b);

}  // namespace vorpix

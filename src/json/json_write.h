/// @file json_write.h
/// @brief The one JSON writer of the program: number texts, key order, layout.
///
/// Every JSON text we put out (API answers, state files, the analysis cache,
/// component records) goes through here, so that numbers, key order and
/// indentation look the same everywhere:
///   - an f64 is its shortest round-trip text; a whole value keeps ".0";
///     plain from 1e-5 up to below 1e16, otherwise exponent form with a signed
///     exponent and no leading zeros ("1e-7", "1.5e+16"); NaN and infinities
///     become `null`;
///   - an f32 is its own shortest f32 text (0.1f is "0.1"), plain from 1e-6 up
///     to below 1e13, otherwise the same exponent form;
///   - `nlohmann::json` objects come out with keys in ascending byte order
///     (objects a handler assembles freely), `nlohmann::ordered_json` objects
///     in insertion order (records of a fixed type);
///   - strings are raw UTF-8 with the standard escapes; invalid UTF-8 becomes
///     U+FFFD; no trailing newline.
///
///   nlohmann::ordered_json rec;
///   rec["id"] = "x";
///   rec["score"] = vorpix::f32_as_f64(0.1f);      // prints as 0.1
///   std::string text = vorpix::dump_json(rec, vorpix::JsonLayout::indented);
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace vorpix {

/// Compact: no blanks at all. Indented: two spaces per level, one member or
/// element per line, ": " after a key, empty containers as "[]" and "{}".
enum class JsonLayout { compact, indented };

/// Text of an f64 as above ("0.1", "1.0", "100.0", "1e-7", "1e+21", "-0.0");
/// never fails: NaN and infinities give "null".
std::string format_f64(double value);

/// Text of an f32 by its own shortest digits ("0.1" for 0.1f, "1e-7", "1e+13");
/// never fails: NaN and infinities give "null".
std::string format_f32(float value);

/// The double whose f64 text has the same digits as the f32 text of \p value
/// (0.1f gives 0.1, and casting the result back to float gives \p value
/// again), so that an f32 can sit in a nlohmann tree; NaN and infinities pass
/// through (and print as null). The digits always match; only the plain/exponent
/// switch follows the f64 bounds (5e-6f prints "5e-6", not "0.000005"): where
/// the f32 layout must be exact, use JsonWriter::f32.
double f32_as_f64(float value);

/// A vector of f32 as a JSON array of f32_as_f64 values; never fails.
nlohmann::json f32_array(std::span<const float> values);

/// Writes a tree with our number texts, keys ascending; never fails
/// (invalid UTF-8 in strings becomes U+FFFD, a binary value an array of bytes).
std::string dump_json(const nlohmann::json& value, JsonLayout layout = JsonLayout::compact);

/// Writes a tree with our number texts, keys in insertion order; never fails
/// (invalid UTF-8 in strings becomes U+FFFD, a binary value an array of bytes).
std::string dump_json(const nlohmann::ordered_json& value, JsonLayout layout = JsonLayout::compact);

/// Text of one JSON string literal, quotes included; never fails (invalid
/// UTF-8 becomes U+FFFD).
std::string quote_json_string(std::string_view text);

/// A streaming writer for records whose output needs exact control (f32
/// layout, declared key order without building a tree). Its output has the
/// same layout as dump_json. Calls must form one well-nested value: key()
/// only directly inside an object and before each member's value; a misuse
/// is a programming error (checked by assert in debug builds).
///
///   vorpix::JsonWriter w(vorpix::JsonLayout::indented);
///   w.begin_object().key("path").string(p).key("color_hist").f32_array(h).end_object();
///   std::string text = std::move(w).take();
class JsonWriter {
 public:
  explicit JsonWriter(JsonLayout layout = JsonLayout::compact);

  /// Opens an object; close it with end_object.
  JsonWriter& begin_object();
  /// Closes the innermost object.
  JsonWriter& end_object();
  /// Opens an array; close it with end_array.
  JsonWriter& begin_array();
  /// Closes the innermost array.
  JsonWriter& end_array();
  /// Names the next member of the innermost object.
  JsonWriter& key(std::string_view name);

  /// Writes null.
  JsonWriter& null();
  /// Writes true or false.
  JsonWriter& boolean(bool value);
  /// Writes a string (invalid UTF-8 becomes U+FFFD).
  JsonWriter& string(std::string_view value);
  /// Writes the string when there is one, else null.
  JsonWriter& string_or_null(const std::optional<std::string>& value);
  /// Writes the integer when there is one, else null.
  JsonWriter& u64_or_null(const std::optional<std::uint64_t>& value);
  /// Writes the f64 when there is one, else null.
  JsonWriter& f64_or_null(const std::optional<double>& value);
  /// Writes the f32 list when there is one, else null.
  JsonWriter& f32_array_or_null(const std::optional<std::vector<float>>& values);
  /// Writes an unsigned integer in decimal.
  JsonWriter& u64(std::uint64_t value);
  /// Writes a signed integer in decimal.
  JsonWriter& i64(std::int64_t value);
  /// Writes an f64 as format_f64 does (null for NaN and infinities).
  JsonWriter& f64(double value);
  /// Writes an f32 as format_f32 does (null for NaN and infinities).
  JsonWriter& f32(float value);
  /// Writes an array of f32, each as format_f32 does.
  JsonWriter& f32_array(std::span<const float> values);
  /// Writes a whole tree, keys ascending, indented to the current depth.
  JsonWriter& tree(const nlohmann::json& value);
  /// Writes a whole tree, keys in insertion order, indented to the current depth.
  JsonWriter& tree(const nlohmann::ordered_json& value);

  /// The text written so far (complete once every container is closed).
  std::string take() &&;

 private:
  void before_value();

  struct Level {
    bool is_object;
    bool empty;
  };
  JsonLayout layout_;
  std::string out_;
  std::vector<Level> stack_;
  bool after_key_ = false;
};

}  // namespace vorpix

/// @file json_read.h
/// @brief The strict JSON reader: records and request bodies.
///
/// Reading is two steps. parse_json_document turns text into a tree that
/// remembers where each value lay in the text; it refuses a key given twice
/// in any object ("duplicate field `x` at line 1 column 12"), a byte-order
/// mark, and anything but white space after the value (unless asked to read
/// a prefix, as request bodies are). JsonRecord then binds one value to a
/// record with a declared field list: an object (unknown keys ignored) or an
/// array of the field values in declared order. Messages follow the usual
/// wording of typed JSON readers ("missing field `id` at line 3 column 1",
/// "invalid type: string \"x\", expected u64 at line 1 column 9").
///
///   std::expected<Manifest, std::string> read_manifest(const vorpix::JsonValue& v) {
///     vorpix::JsonRecord rec(v, "Manifest", {"id", "files", "installed_at"});
///     Manifest m;
///     m.id = rec.required("id", vorpix::read_json_string);
///     m.files = rec.defaulted("files", vorpix::read_json_array(read_file_entry), {});
///     m.installed_at = rec.nullable("installed_at", vorpix::read_json_string);
///     return rec.finish(std::move(m));
///   }
///   auto manifest = vorpix::read_json_text(text, read_manifest);
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <initializer_list>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "error/propagate.h"
namespace vorpix {

namespace json_internal {
struct DocumentData;
}

/// Whole: only white space may follow the value. Prefix: the first value is
/// read and whatever follows it is not examined (HTTP request bodies).
enum class JsonParseMode { whole, prefix };

/// Refuse: a key given twice in any object fails the parse (records, state
/// files). Keep last: the later value replaces the earlier one (bodies taken
/// as a free-form JSON value, where nothing is bound to fields).
enum class JsonDuplicateKeys { refuse, keep_last };

/// Syntax: the text is not well-formed JSON (an HTTP body answers 400).
/// Data: well-formed, but it does not fit (a duplicate key; answers 422).
enum class JsonErrorKind { syntax, data };

/// A parse failure; message ends with " at line L column C".
struct JsonParseError {
  JsonErrorKind kind;
  std::string message;
};

/// 1-based line; column counts the bytes of that line read so far.
struct JsonPosition {
  std::size_t line;
  std::size_t column;
};

/// A value inside a parsed document, with its place in the text. Cheap to
/// copy; valid as long as its JsonDocument (or a copy of it) lives.
class JsonValue {
 public:
  /// The value itself.
  const nlohmann::ordered_json& json() const { return *node_; }
  /// True for JSON null.
  bool is_null() const { return node_->is_null(); }
  /// Elements of an array or members of an object; 0 for anything else.
  std::size_t size() const;
  /// Element \p index of an array; precondition: an array and index < size().
  JsonValue element(std::size_t index) const;
  /// Key of member \p index of an object in text order; precondition: an object.
  const std::string& member_key(std::size_t index) const;
  /// Value of member \p index of an object in text order; precondition: an object.
  JsonValue member_value(std::size_t index) const;
  /// The member named \p key of an object; none when absent or not an object.
  std::optional<JsonValue> member(std::string_view key) const;

  /// Where the value ends in the text (just after its last byte).
  JsonPosition end_position() const;
  /// Where an object or array opens (at its bracket); end_position for scalars.
  JsonPosition start_position() const;
  /// \p message followed by " at line L column C" for this value: the opening
  /// bracket of a container, the end of a scalar.
  std::string error_here(std::string_view message) const;
  /// "invalid type: <what this is>, expected <expected>" with error_here.
  std::string invalid_type(std::string_view expected) const;
  /// "invalid value: <what this is>, expected <expected>" with error_here.
  std::string invalid_value(std::string_view expected) const;

  /// Byte offset of the value's end in the text (orders errors).
  std::size_t end_offset() const;

 private:
  friend class JsonDocument;
  friend class JsonRecord;
  JsonValue(const nlohmann::ordered_json* node, const json_internal::DocumentData* doc)
      : node_(node), doc_(doc) {}
  const nlohmann::ordered_json* node_;
  const json_internal::DocumentData* doc_;
};

/// A parsed text: the tree (objects in text order) and the positions of its
/// values. Copies share the same immutable data.
class JsonDocument {
 public:
  /// A document holding null (what a request without a body reads as).
  JsonDocument();
  /// The top-level value.
  JsonValue root() const;
  /// The tree, for reading without positions.
  const nlohmann::ordered_json& json() const;

 private:
  friend std::expected<JsonDocument, JsonParseError> parse_json_document(std::string_view,
                                                                         JsonParseMode,
                                                                         JsonDuplicateKeys);
  std::shared_ptr<const json_internal::DocumentData> data_;
};

/// Parses \p text strictly (see the file comment); fails with a syntax error
/// ("expected value at line 1 column 1", "trailing characters at line 1
/// column 4", a byte-order mark, nesting deeper than 128) or a data error
/// ("duplicate field `x` at line L column C", unless \p duplicates is keep_last).
/// The whole text is checked for syntax first: a syntax error anywhere, even
/// after a duplicate key, is the error answered.
std::expected<JsonDocument, JsonParseError> parse_json_document(
    std::string_view text, JsonParseMode mode = JsonParseMode::whole,
    JsonDuplicateKeys duplicates = JsonDuplicateKeys::refuse);

/// parse_json_document for callers that want only the tree; fails with the
/// parse error's message.
std::expected<nlohmann::ordered_json, std::string> parse_json(
    std::string_view text, JsonParseMode mode = JsonParseMode::whole);

// ---- Value readers: each takes a JsonValue and answers the value or the
// ---- error text (invalid type / invalid value, with the position).

/// A JSON string; anything else fails ("invalid type: ..., expected a string").
std::expected<std::string, std::string> read_json_string(const JsonValue& value);
/// true or false; anything else fails.
std::expected<bool, std::string> read_json_bool(const JsonValue& value);
/// A plain non-negative integer that fits 64 bits; a fraction, an exponent,
/// "-0", a negative or too large number or a non-number fails.
std::expected<std::uint64_t, std::string> read_json_u64(const JsonValue& value);
/// A plain integer that fits i64; a fraction, an exponent or a non-number fails.
std::expected<std::int64_t, std::string> read_json_i64(const JsonValue& value);
/// As read_json_i64, and the value must fit 32 bits.
std::expected<std::int32_t, std::string> read_json_i32(const JsonValue& value);
/// As read_json_u64, and the value must fit 32 bits.
std::expected<std::uint32_t, std::string> read_json_u32(const JsonValue& value);
/// As read_json_u64, and the value must fit 16 bits.
std::expected<std::uint16_t, std::string> read_json_u16(const JsonValue& value);
/// Any JSON number (an integer is converted); anything else fails.
std::expected<double, std::string> read_json_f64(const JsonValue& value);
/// Any JSON number, rounded to f32 (too large gives infinity); anything else fails.
std::expected<float, std::string> read_json_f32(const JsonValue& value);
/// Any value, copied as a tree; never fails.
std::expected<nlohmann::ordered_json, std::string> read_json_any(const JsonValue& value);

/// The value type a reader answers.
template <class Read>
using json_read_t =
    typename std::remove_cvref_t<std::invoke_result_t<Read&, const JsonValue&>>::value_type;

/// A reader of a JSON array of items read by \p item; a non-array fails
/// ("expected a sequence"), as does the first item that fails.
template <class Read>
auto read_json_array(Read item) {
  return
      [item](const JsonValue& value) -> std::expected<std::vector<json_read_t<Read>>, std::string> {
        if (!value.json().is_array()) return std::unexpected(value.invalid_type("a sequence"));
        std::vector<json_read_t<Read>> out;
        out.reserve(value.size());
        for (std::size_t i = 0; i < value.size(); ++i) {
          VORPIX_ASSIGN_OR_RETURN(auto got, item(value.element(i)));
          out.push_back(std::move(got));
        }
        return out;
      };
}

/// A reader of a JSON object whose every value is read by \p item, keyed by
/// member name; a non-object fails ("expected a map"), as does the first value
/// that fails.
template <class Read>
auto read_json_map(Read item) {
  return [item](const JsonValue& value)
             -> std::expected<std::map<std::string, json_read_t<Read>>, std::string> {
    if (!value.json().is_object()) return std::unexpected(value.invalid_type("a map"));
    std::map<std::string, json_read_t<Read>> out;
    for (std::size_t i = 0; i < value.size(); ++i) {
      VORPIX_ASSIGN_OR_RETURN(auto got, item(value.member_value(i)));
      out.emplace(value.member_key(i), std::move(got));
    }
    return out;
  };
}

/// A reader that takes null as absent and reads anything else with \p item
/// (for items of an array that may be null).
template <class Read>
auto read_json_optional(Read item) {
  return
      [item](
          const JsonValue& value) -> std::expected<std::optional<json_read_t<Read>>, std::string> {
        if (value.is_null()) return std::optional<json_read_t<Read>>{};
        VORPIX_ASSIGN_OR_RETURN(auto got, item(value));
        return std::optional<json_read_t<Read>>(std::move(got));
      };
}

/// One record being bound from a value: an object (keys matched exactly,
/// unknown keys ignored) or an array of the field values in declared order.
/// Getters never throw: a failing field gives a default-made value and is
/// remembered, and finish() reports the error that comes first in the text
/// (a missing required field counts at the record's end; several missing: the
/// first in declared order). Fields asked for must be in the declared list.
class JsonRecord {
 public:
  /// Opens \p value as the record \p name ("struct <name>" in messages) with
  /// \p fields in declared order. In the array form the first
  /// \p min_elements elements must be there (all by default), fewer is
  /// "invalid length N, expected struct X with M elements", more than the
  /// fields is refused too; an element left off counts as a missing key.
  /// Any other kind of value is "invalid type: ..., expected struct X".
  JsonRecord(const JsonValue& value, std::string_view name,
             std::initializer_list<std::string_view> fields,
             std::size_t min_elements = static_cast<std::size_t>(-1));
  /// Same, with the field list in a vector.
  JsonRecord(const JsonValue& value, std::string_view name,
             const std::vector<std::string_view>& fields,
             std::size_t min_elements = static_cast<std::size_t>(-1));
  /// Same, with the field list in an array or span.
  JsonRecord(const JsonValue& value, std::string_view name,
             std::span<const std::string_view> fields,
             std::size_t min_elements = static_cast<std::size_t>(-1));

  /// The field's value when present (null included); none when missing.
  std::optional<JsonValue> find(std::string_view field) const;

  /// A field that must be present and read by \p read (null is a wrong type
  /// unless the reader takes it); missing gives "missing field `x`".
  template <class Read>
  json_read_t<Read> required(std::string_view field, Read&& read) {
    auto value = find(field);
    if (!value) {
      note_missing(field);
      return {};
    }
    return take(*value, read(*value));
  }

  /// A field where missing and null both mean absent.
  template <class Read>
  std::optional<json_read_t<Read>> nullable(std::string_view field, Read&& read) {
    auto value = find(field);
    if (!value || value->is_null()) return std::nullopt;
    return take(*value, read(*value));
  }

  /// A field where missing gives \p fallback; null is read by \p read (a
  /// wrong type for the plain readers).
  template <class Read>
  json_read_t<Read> defaulted(std::string_view field, Read&& read, json_read_t<Read> fallback) {
    auto value = find(field);
    if (!value) return fallback;
    return take(*value, read(*value));
  }

  /// The members whose keys are not declared, in text order (empty for the
  /// array form); for records that keep further keys.
  nlohmann::ordered_json unknown_fields() const;

  /// The same members as a map by key, for records that keep further keys
  /// beside their declared ones.
  std::map<std::string, nlohmann::json> further_fields() const;

  /// Records an error of the caller's own about \p value (e.g. a check
  /// between fields); it takes part in finish() by its position.
  void fail(const JsonValue& value, std::string message);

  /// Succeeds when the record opened and every field read well; else the
  /// first error in text order.
  std::expected<void, std::string> finish() const;

  /// finish() carrying \p record on success (g++ 12's std::expected has no
  /// transform).
  template <class T>
  std::expected<T, std::string> finish(T record) const {
    VORPIX_RETURN_IF_ERROR(finish());
    return record;
  }

 private:
  template <class T>
  T take(const JsonValue& value, std::expected<T, std::string>&& got) {
    if (got) return std::move(*got);
    fail(value, std::move(got).error());
    return T{};
  }
  void open(const JsonValue& value, std::size_t min_elements);
  void note_missing(std::string_view field);

  struct Error {
    std::size_t offset;
    std::size_t field_order;
    std::string message;
  };
  std::string name_;
  std::vector<std::string> fields_;
  std::optional<JsonValue> value_;  // none when the value is not a record
  std::vector<std::optional<JsonValue>> slots_;
  std::vector<Error> errors_;
};

/// Parses \p text (parse_json_document) and reads its top-level value with
/// \p read; fails with the parse error's or the reader's message.
template <class Read>
std::expected<json_read_t<Read>, std::string> read_json_text(
    std::string_view text, Read&& read, JsonParseMode mode = JsonParseMode::whole) {
  VORPIX_ASSIGN_OR_RETURN(const auto doc, parse_json_document(text, mode), std::move(_.message));
  return read(doc.root());
}

/// Reads a request body: the first value of \p body (prefix mode) read with
/// \p read. A syntax error keeps its kind (answer 400); a duplicate key or a
/// value that does not fit the record comes back as a data error (answer 422).
template <class Read>
std::expected<json_read_t<Read>, JsonParseError> read_json_body(std::string_view body,
                                                                Read&& read) {
  VORPIX_ASSIGN_OR_RETURN(const JsonDocument doc, parse_json_document(body, JsonParseMode::prefix));
  VORPIX_ASSIGN_OR_RETURN(auto got, read(doc.root()),
                          (JsonParseError{JsonErrorKind::data, std::move(_)}));
  return got;
}

}  // namespace vorpix

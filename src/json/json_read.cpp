/*
 * Turns JSON text into a tree whose values know their place in the text, and reads typed values
 * and records out of it with errors that name line and column. parse_json_document feeds
 * nlohmann's SAX events to StrictBuilder, which builds the tree and a parallel list of spans and
 * pairs the two once the tree is finished. A JsonValue is a light view of one node plus the
 * DocumentData that holds tree, newline offsets and spans, so that data must outlive it. The
 * read_json_ functions check type and range, while JsonRecord gathers errors as fields are looked
 * up and finish() reports the earliest in the text.
 */
#include "json/json_read.h"

#include <algorithm>
#include <cassert>
#include <iterator>
#include <limits>
#include <unordered_map>
#include <unordered_set>

#include <fmt/format.h>

#include "error/propagate.h"
#include "json/json_write.h"

namespace vorpix {

namespace json_internal {

// Where a value lies: for containers `start` is just after the opening
// bracket, for scalars it equals `end` (just after the last byte).
struct Span {
  std::size_t start;
  std::size_t end;
};

// The spans are keyed by node address, so once they are attached the tree must stay where it is:
// moving `root` or changing a container in it would leave keys that match no node.
struct DocumentData {
  nlohmann::ordered_json root;
  std::vector<std::size_t> newlines;  // offsets of every '\n' in the text
  std::unordered_map<const nlohmann::ordered_json*, Span> spans;

  // Line and column after the first `offset` bytes of the text.
  JsonPosition position(std::size_t offset) const {
    const auto k = static_cast<std::size_t>(
        std::lower_bound(newlines.begin(), newlines.end(), offset) - newlines.begin());
    const std::size_t line_start = k == 0 ? 0 : newlines[k - 1] + 1;
    return {k + 1, offset - line_start};
  }

  std::string at(std::string_view message, std::size_t offset) const {
    const auto pos = position(offset);
    return fmt::format("{} at line {} column {}", message, pos.line, pos.column);
  }

  Span span(const nlohmann::ordered_json* node) const {
    auto it = spans.find(node);
    return it == spans.end() ? Span{0, 0} : it->second;
  }
};

}  // namespace json_internal

namespace {

using json_internal::DocumentData;
using json_internal::Span;
using Json = nlohmann::ordered_json;

// Deeper nesting than this is refused, so that nothing downstream recurses
// without bound on hostile input.
constexpr std::size_t kMaxDepth = 128;

bool is_json_space(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}
bool is_digit(char c) {
  return c >= '0' && c <= '9';
}

// An input iterator over the text that publishes how far the lexer has read,
// so that the SAX events below know where they are.
class TrackingIterator {
 public:
  using iterator_category = std::input_iterator_tag;
  using value_type = char;
  using difference_type = std::ptrdiff_t;
  using pointer = const char*;
  using reference = const char&;

  // The parser takes its iterators by value, so the reach is kept outside them: every copy writes
  // to the same `furthest` pointer.
  TrackingIterator(const char* p, const char** furthest) : p_(p), furthest_(furthest) {}
  reference operator*() const { return *p_; }
  TrackingIterator& operator++() {
    ++p_;
    // Only moves forward, so a copy that lags behind cannot pull the published position back.
    if (p_ > *furthest_) *furthest_ = p_;
    return *this;
  }
  TrackingIterator operator++(int) {
    TrackingIterator old = *this;
    ++*this;
    return old;
  }
  bool operator==(const TrackingIterator& other) const { return p_ == other.p_; }
  bool operator!=(const TrackingIterator& other) const { return p_ != other.p_; }

 private:
  const char* p_;
  const char** furthest_;
};

// Builds the tree from nlohmann's SAX events, refusing duplicate keys and
// deep nesting, and noting every value's span in creation (pre-)order.
class StrictBuilder {
 public:
  using number_integer_t = Json::number_integer_t;
  using number_unsigned_t = Json::number_unsigned_t;
  using number_float_t = Json::number_float_t;
  using string_t = Json::string_t;
  using binary_t = Json::binary_t;

  StrictBuilder(std::string_view text, const char** furthest, DocumentData& doc,
                JsonDuplicateKeys duplicates)
      : text_(text), furthest_(furthest), doc_(doc), duplicates_(duplicates) {}

  bool null() { return scalar(Json(nullptr)); }
  bool boolean(bool v) { return scalar(Json(v)); }
  bool number_integer(number_integer_t v) {
    // The end is passed on explicitly because the lexer has usually read the byte after the number
    // by now, which offset() would count in.
    auto [start, end] = number_token();
    // "-0" reads as the float -0.0, so that unsigned fields can refuse it.
    if (v == 0 && start < end && text_[start] == '-') return scalar(Json(-0.0), end);
    return scalar(Json(v), end);
  }
  bool number_unsigned(number_unsigned_t v) { return scalar(Json(v), number_token().second); }
  bool number_float(number_float_t v, const string_t&) {
    return scalar(Json(v), number_token().second);
  }
  bool string(string_t& v) { return scalar(Json(std::move(v))); }
  bool binary(binary_t& v) { return scalar(Json::binary(std::move(v))); }

  bool start_object(std::size_t) { return open(Json::object()); }
  bool start_array(std::size_t) { return open(Json::array()); }
  bool end_object() { return close(); }
  bool end_array() { return close(); }

  // Runs before the member's value arrives. It settles duplicates, then leaves the name in
  // pending_key_ for place() to use. In both duplicate modes the earlier member is dropped, so the
  // tree and the spans stay in step even when the parse is going to be refused.
  bool key(string_t& k) {
    const std::size_t here = offset();
    last_end_ = here;
    Frame& frame = stack_.back();
    const auto& object = frame.node->get_ref<const Json::object_t&>();
    bool duplicate = false;
    // An empty set means that the object is still small and its members are searched directly.
    // Once filled, the set has to hold the name of every member, so each new key is added below.
    if (!frame.keys.empty()) {
      duplicate = frame.keys.contains(k);
    } else {
      duplicate = std::any_of(object.begin(), object.end(),
                              [&](const auto& member) { return member.first == k; });
    }
    if (duplicate) {
      // A refused duplicate is remembered and the parse goes on: whether the
      // text is JSON at all (syntax, nesting) is decided over the whole of it,
      // and a syntax error outranks the duplicate.
      if (duplicates_ == JsonDuplicateKeys::refuse && !duplicate_error_) {
        duplicate_error_ = JsonParseError{JsonErrorKind::data,
                                          doc_.at(fmt::format("duplicate field `{}`", k), here)};
      }
      drop_member(frame, k);
    }
    // Past a handful of members a set keeps the duplicate check linear.
    if (!frame.keys.empty()) {
      frame.keys.insert(k);
    } else if (object.size() >= 16) {
      for (const auto& member : object) frame.keys.insert(member.first);
      frame.keys.insert(k);
    }
    pending_key_ = std::move(k);
    return true;
  }

  bool parse_error(std::size_t position, const std::string&,
                   const nlohmann::detail::exception& ex) {
    // nlohmann counts the end of input as one more character read.
    const std::size_t at = std::min(position, text_.size());
    std::string what = ex.what();
    std::string message;
    if (position > text_.size()) {
      message = "EOF while parsing a value";
    } else {
      // "[json.exception.parse_error.101] parse error at line 1, column 2: syntax
      // error while parsing value - invalid literal; last read: 'tx'": keep the
      // middle; the last-read bytes may not even be UTF-8.
      auto colon = what.find(": ");
      // The library's own line and column go away with the prefix; doc_.at() below appends the
      // position counted from our newline table. A message without ": " is kept whole.
      message = colon == std::string::npos ? what : what.substr(colon + 2);
      auto last = message.find("; last read");
      if (last != std::string::npos) message.erase(last);
    }
    error_ = JsonParseError{JsonErrorKind::syntax, doc_.at(message, at)};
    // Returning false from an event stops the parse at once, unlike a duplicate key, which is only
    // noted.
    return false;
  }

  const std::optional<JsonParseError>& error() const { return error_; }
  const std::optional<JsonParseError>& duplicate_error() const { return duplicate_error_; }
  // The root's span is the first one pushed, and drop_member erases only spans of members, so
  // index 0 stays the root's. Without any value the answer is 0.
  std::size_t root_end() const { return spans_.empty() ? 0 : spans_[0].end; }
  bool root_is_number() const { return root_number_; }

  // Pairs every node of the finished tree with its span: the tree is walked in
  // the same pre-order in which the events created the nodes.
  void attach_spans() {
    // Must wait until the parse is over: arrays and objects keep their children in vectors, and a
    // growing vector moves them to new addresses.
    std::size_t next = 0;
    doc_.spans.reserve(spans_.size());
    attach(doc_.root, next);
  }

 private:
  // One container that is still open. `node` stays valid although it points into the parent's
  // storage, because the parent gets no further child until this one has closed.
  struct Frame {
    Json* node;
    // Where this container's own span lies in spans_, so that close() can fill in its end.
    std::size_t index;
    std::unordered_set<std::string> keys;   // filled only for large objects
    std::vector<std::size_t> member_spans;  // first span of each member's value
  };

  // Removes an earlier member named `key` and its spans, so that the later
  // value takes its place at the end and the spans stay in tree pre-order.
  void drop_member(Frame& frame, const std::string& key) {
    auto& object = frame.node->get_ref<Json::object_t&>();
    std::size_t p = 0;
    while (object.begin()[static_cast<std::ptrdiff_t>(p)].first != key) ++p;
    // A member's spans run from its own first one up to the next member's first one, or to the end
    // of the list for the last member. With {"a":[1,2],"b":3,"a":4}, spans 1 to 3 belong to the
    // first "a" and span 4 to "b", so member_spans is {1, 4} and the range erased is 1 up to 4.
    const std::size_t first = frame.member_spans[p];
    const std::size_t last =
        p + 1 < frame.member_spans.size() ? frame.member_spans[p + 1] : spans_.size();
    spans_.erase(spans_.begin() + static_cast<std::ptrdiff_t>(first),
                 spans_.begin() + static_cast<std::ptrdiff_t>(last));
    // The members behind the gap move down by its width. In that example "b" goes from 4 to 1, and
    // the new "a" will then start at 2. Open containers further out lie before the gap, so their
    // indexes still hold.
    for (std::size_t q = p + 1; q < frame.member_spans.size(); ++q)
      frame.member_spans[q] -= last - first;
    frame.member_spans.erase(frame.member_spans.begin() + static_cast<std::ptrdiff_t>(p));
    object.erase(object.begin() + static_cast<std::ptrdiff_t>(p));
  }

  // Notes where the value about to be placed starts its spans.
  void note_member() {
    // Array elements need no such note, since they are never dropped one by one.
    if (!stack_.empty() && stack_.back().node->is_object())
      stack_.back().member_spans.push_back(spans_.size());
  }

  // Right for brackets, strings, keys and the words true, false and null, whose last byte is also
  // the last one the lexer has read.
  std::size_t offset() const { return static_cast<std::size_t>(*furthest_ - text_.data()); }

  // The number token that the lexer just read. The lexer reads one byte past a
  // number, so its reach is no guide; the token is found from the end of the
  // previous event instead: past white space and a separator.
  std::pair<std::size_t, std::size_t> number_token() const {
    // In "[12, -3.5]" the 12 ends at offset 3. Skipping the comma and the space puts the start of
    // the next token at 5, and the scan below ends at 9, just after the 5.
    std::size_t i = last_end_;
    while (i < text_.size() && (is_json_space(text_[i]) || text_[i] == ',' || text_[i] == ':')) ++i;
    const std::size_t start = i;
    if (i < text_.size() && text_[i] == '-') ++i;
    if (i < text_.size() && text_[i] == '0') {
      ++i;
    } else {
      while (i < text_.size() && is_digit(text_[i])) ++i;
    }
    if (i + 1 < text_.size() && text_[i] == '.' && is_digit(text_[i + 1])) {
      ++i;
      while (i < text_.size() && is_digit(text_[i])) ++i;
    }
    if (i < text_.size() && (text_[i] == 'e' || text_[i] == 'E')) {
      std::size_t j = i + 1;
      if (j < text_.size() && (text_[j] == '+' || text_[j] == '-')) ++j;
      if (j < text_.size() && is_digit(text_[j])) {
        while (j < text_.size() && is_digit(text_[j])) ++j;
        i = j;
      }
    }
    return {start, i};
  }

  // Puts the value under the innermost open container, or makes it the root when none is open, and
  // returns the address at which it now lies.
  Json* place(Json&& value) {
    if (stack_.empty()) {
      doc_.root = std::move(value);
      return &doc_.root;
    }
    Json* parent = stack_.back().node;
    if (parent->is_array()) {
      parent->push_back(std::move(value));
      return &parent->back();
    }
    // The earlier member of this name, if there was one, has been dropped in key(), so this
    // appends a new last member and keeps the members in the order of their spans.
    Json& slot = (*parent)[pending_key_];
    slot = std::move(value);
    return &slot;
  }

  bool scalar(Json&& value) { return scalar(std::move(value), offset()); }

  // Note the member, place the value, then push the span: note_member records the current length
  // of spans_ as the index that the value's span is about to take.
  bool scalar(Json&& value, std::size_t end) {
    if (stack_.empty() && value.is_number()) root_number_ = true;
    note_member();
    place(std::move(value));
    spans_.push_back({end, end});
    last_end_ = end;
    return true;
  }

  bool open(Json&& value) {
    const std::size_t here = offset();
    // 128 containers may be open at once; the 129th is refused before it is placed. This also
    // bounds the recursion in attach().
    if (stack_.size() >= kMaxDepth) {
      error_ = JsonParseError{JsonErrorKind::syntax, doc_.at("recursion limit exceeded", here)};
      return false;
    }
    // Has to come before the new frame is pushed, because the note belongs to the parent's frame
    // and place() looks for the parent at the top of the stack.
    note_member();
    Json* node = place(std::move(value));
    // The frame takes the index that the span pushed on the next line will get. That span starts
    // just after the bracket, and its end is provisional until close().
    stack_.push_back({node, spans_.size(), {}, {}});
    spans_.push_back({here, here});
    last_end_ = here;
    return true;
  }

  bool close() {
    const std::size_t here = offset();
    spans_[stack_.back().index].end = here;
    stack_.pop_back();
    last_end_ = here;
    return true;
  }

  void attach(const Json& node, std::size_t& next) {
    if (next >= spans_.size()) return;
    // Takes the container's own span before those of its children, the order in which open() and
    // scalar() pushed them.
    doc_.spans.emplace(&node, spans_[next++]);
    if (node.is_array() || node.is_object()) {
      for (const auto& child : node) attach(child, next);
    }
  }

  std::string_view text_;
  const char** furthest_;
  DocumentData& doc_;
  JsonDuplicateKeys duplicates_;
  std::vector<Frame> stack_;
  std::vector<Span> spans_;
  std::string pending_key_;
  std::size_t last_end_ = 0;
  bool root_number_ = false;
  std::optional<JsonParseError> error_;
  std::optional<JsonParseError> duplicate_error_;  // the first refused duplicate key
};

// Names the offending value for "invalid type" and "invalid value" messages. Scalars are shown
// with their content, containers only by their kind, so a message does not grow with a large array
// or object.
std::string describe(const Json& v) {
  switch (v.type()) {
    case nlohmann::detail::value_t::null:
      return "null";
    case nlohmann::detail::value_t::boolean:
      return fmt::format("boolean `{}`", v.get<bool>() ? "true" : "false");
    case nlohmann::detail::value_t::number_integer:
      return fmt::format("integer `{}`", v.get<std::int64_t>());
    case nlohmann::detail::value_t::number_unsigned:
      return fmt::format("integer `{}`", v.get<std::uint64_t>());
    case nlohmann::detail::value_t::number_float:
      return fmt::format("floating point `{}`", format_f64(v.get<double>()));
    case nlohmann::detail::value_t::string:
      return fmt::format("string {}", quote_json_string(v.get_ref<const std::string&>()));
    case nlohmann::detail::value_t::array:
      return "sequence";
    case nlohmann::detail::value_t::object:
      return "map";
    case nlohmann::detail::value_t::binary:
      return "byte array";
    case nlohmann::detail::value_t::discarded:
      break;
  }
  return "unknown value";
}

// An unsigned integer from a plain JSON integer; `expected` names the type.
std::expected<std::uint64_t, std::string> read_unsigned(const JsonValue& value,
                                                        std::string_view expected,
                                                        std::uint64_t max) {
  const Json& v = value.json();
  // The parser stores a non-negative integer as unsigned and a negative one as signed. For a u16,
  // 70000 and -5 are therefore both an invalid value, while 5.0 or -0 is stored as a float and is
  // an invalid type. An integer too large for 64 bits also arrives as a float.
  if (v.is_number_unsigned()) {
    const auto n = v.get<std::uint64_t>();
    if (n > max) return std::unexpected(value.invalid_value(expected));
    return n;
  }
  // is_number_integer() is true for unsigned numbers as well, so this test means "negative" only
  // because the unsigned case has returned above.
  if (v.is_number_integer()) return std::unexpected(value.invalid_value(expected));
  return std::unexpected(value.invalid_type(expected));
}

}  // namespace

// ---- JsonValue ----

std::size_t JsonValue::size() const {
  // Scalars count as 0 here, whereas nlohmann's size() answers 1 for a string or a number.
  return node_->is_array() || node_->is_object() ? node_->size() : 0;
}

JsonValue JsonValue::element(std::size_t index) const {
  assert(node_->is_array() && index < node_->size());
  return JsonValue(&(*node_)[index], doc_);
}

// `index` must be below size(). Members are numbered in the order of the text, and member_value()
// uses the same numbering, so the two can be called in pairs.
const std::string& JsonValue::member_key(std::size_t index) const {
  const auto& object = node_->get_ref<const Json::object_t&>();
  return (object.begin() + static_cast<std::ptrdiff_t>(index))->first;
}

JsonValue JsonValue::member_value(std::size_t index) const {
  const auto& object = node_->get_ref<const Json::object_t&>();
  return JsonValue(&(object.begin() + static_cast<std::ptrdiff_t>(index))->second, doc_);
}

// Gives nothing both when the key is absent and when the value is no object. A member that is
// present but null still gives a value, so callers can tell {"a":null} from {}.
std::optional<JsonValue> JsonValue::member(std::string_view key) const {
  if (!node_->is_object()) return std::nullopt;
  const auto& object = node_->get_ref<const Json::object_t&>();
  for (const auto& [k, v] : object) {
    if (k == key) return JsonValue(&v, doc_);
  }
  return std::nullopt;
}

JsonPosition JsonValue::end_position() const {
  return doc_->position(end_offset());
}

JsonPosition JsonValue::start_position() const {
  return doc_->position(doc_->span(node_).start);
}

std::size_t JsonValue::end_offset() const {
  return doc_->span(node_).end;
}

std::string JsonValue::error_here(std::string_view message) const {
  return doc_->at(message, doc_->span(node_).start);
}

std::string JsonValue::invalid_type(std::string_view expected) const {
  return error_here(fmt::format("invalid type: {}, expected {}", describe(*node_), expected));
}

std::string JsonValue::invalid_value(std::string_view expected) const {
  return error_here(fmt::format("invalid value: {}, expected {}", describe(*node_), expected));
}

// ---- JsonDocument ----

JsonDocument::JsonDocument() : data_(std::make_shared<DocumentData>()) {}

// The view gets plain pointers into the shared data and does not keep it alive, so a document must
// be held for as long as values taken from it are in use.
JsonValue JsonDocument::root() const {
  return JsonValue(&data_->root, data_.get());
}

const nlohmann::ordered_json& JsonDocument::json() const {
  return data_->root;
}

std::expected<JsonDocument, JsonParseError> parse_json_document(std::string_view text,
                                                                JsonParseMode mode,
                                                                JsonDuplicateKeys duplicates) {
  auto data = std::make_shared<DocumentData>();
  // The newline table has to be complete before the parse starts, as errors raised during the
  // parse already turn offsets into lines and columns.
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\n') data->newlines.push_back(i);
  }
  // nlohmann skips a leading byte-order mark; we do not accept one.
  if (text.starts_with("\xEF\xBB\xBF")) {
    return std::unexpected(JsonParseError{JsonErrorKind::syntax, data->at("expected value", 1)});
  }
  const char* furthest = text.data();
  StrictBuilder builder(text, &furthest, *data, duplicates);
  bool ok = false;
  try {
    // With strict off the parser stops after the first value and leaves the rest of the text
    // unjudged; what may follow is decided below according to `mode`.
    ok = Json::sax_parse(TrackingIterator(text.data(), &furthest),
                         TrackingIterator(text.data() + text.size(), &furthest), &builder,
                         nlohmann::json::input_format_t::json, /*strict=*/false);
  } catch (const std::exception& ex) {
    return std::unexpected(JsonParseError{JsonErrorKind::syntax, ex.what()});
  }
  // A failure noted by the builder is preferred because it carries a position; the general "syntax
  // error" is the fallback.
  if (!ok || builder.error()) {
    if (builder.error()) return std::unexpected(*builder.error());
    return std::unexpected(
        JsonParseError{JsonErrorKind::syntax, data->at("syntax error", text.size())});
  }
  std::size_t end = builder.root_end();
  if (mode == JsonParseMode::whole) {
    while (end < text.size() && is_json_space(text[end])) ++end;
    // The offset is one past the first stray byte, so that the column points at that byte: "1 x"
    // reports column 3.
    if (end < text.size()) {
      return std::unexpected(
          JsonParseError{JsonErrorKind::syntax, data->at("trailing characters", end + 1)});
    }
  } else if (builder.root_is_number() && end < text.size() &&
             (is_digit(text[end]) || text[end] == '.' || text[end] == 'e' || text[end] == 'E')) {
    // "01" or "1." is a malformed number, not a number with something after it.
    return std::unexpected(
        JsonParseError{JsonErrorKind::syntax, data->at("invalid number", end + 1)});
  }
  // Comes after the checks on the rest of the text, so {"a":1,"a":2} x, read whole, is reported
  // for its trailing characters and not for the duplicate field.
  if (builder.duplicate_error()) return std::unexpected(*builder.duplicate_error());
  builder.attach_spans();
  JsonDocument doc;
  // Only the shared pointer moves; the tree keeps its address, and with it the spans attached just
  // before stay valid.
  doc.data_ = std::move(data);
  return doc;
}

std::expected<nlohmann::ordered_json, std::string> parse_json(std::string_view text,
                                                              JsonParseMode mode) {
  // Only the message is passed on, so a caller of this form cannot tell a syntax error from a data
  // error by its kind. The tree is copied out on return, since the document that owns it ends
  // here.
  VORPIX_ASSIGN_OR_RETURN(const auto doc, parse_json_document(text, mode), std::move(_.message));
  return doc.json();
}

// ---- readers ----

std::expected<std::string, std::string> read_json_string(const JsonValue& value) {
  if (!value.json().is_string()) return std::unexpected(value.invalid_type("a string"));
  return value.json().get<std::string>();
}

std::expected<bool, std::string> read_json_bool(const JsonValue& value) {
  if (!value.json().is_boolean()) return std::unexpected(value.invalid_type("a boolean"));
  return value.json().get<bool>();
}

std::expected<std::uint64_t, std::string> read_json_u64(const JsonValue& value) {
  return read_unsigned(value, "u64", std::numeric_limits<std::uint64_t>::max());
}

std::expected<std::uint32_t, std::string> read_json_u32(const JsonValue& value) {
  VORPIX_ASSIGN_OR_RETURN(const std::uint64_t n,
                          read_unsigned(value, "u32", std::numeric_limits<std::uint32_t>::max()));
  // Loses nothing, because read_unsigned has already refused whatever lies above the maximum
  // passed to it.
  return static_cast<std::uint32_t>(n);
}

std::expected<std::uint16_t, std::string> read_json_u16(const JsonValue& value) {
  VORPIX_ASSIGN_OR_RETURN(const std::uint64_t n,
                          read_unsigned(value, "u16", std::numeric_limits<std::uint16_t>::max()));
  return static_cast<std::uint16_t>(n);
}

std::expected<std::int64_t, std::string> read_json_i64(const JsonValue& value) {
  const Json& v = value.json();
  // Signed storage means a negative number, which fits as it is. An unsigned one needs the
  // comparison below: 9223372036854775807 is accepted and one more is an invalid value.
  if (v.is_number_integer() && !v.is_number_unsigned()) return v.get<std::int64_t>();
  if (v.is_number_unsigned()) {
    const auto n = v.get<std::uint64_t>();
    if (n > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
      return std::unexpected(value.invalid_value("i64"));
    return static_cast<std::int64_t>(n);
  }
  return std::unexpected(value.invalid_type("i64"));
}

std::expected<std::int32_t, std::string> read_json_i32(const JsonValue& value) {
  // A wrong type, or a number beyond 64 bits, fails in this first step with a message that names
  // i64. The range check below names i32, for example for 3000000000.
  VORPIX_ASSIGN_OR_RETURN(const std::int64_t wide, read_json_i64(value));
  if (wide < std::numeric_limits<std::int32_t>::min() ||
      wide > std::numeric_limits<std::int32_t>::max()) {
    return std::unexpected(value.invalid_value("i32"));
  }
  return static_cast<std::int32_t>(wide);
}

std::expected<double, std::string> read_json_f64(const JsonValue& value) {
  // Integers are accepted too and converted, so 3 reads as 3.0; above 2^53 the conversion may
  // round.
  if (!value.json().is_number()) return std::unexpected(value.invalid_type("f64"));
  return value.json().get<double>();
}

std::expected<float, std::string> read_json_f32(const JsonValue& value) {
  if (!value.json().is_number()) return std::unexpected(value.invalid_type("f32"));
  return static_cast<float>(value.json().get<double>());
}

std::expected<nlohmann::ordered_json, std::string> read_json_any(const JsonValue& value) {
  return value.json();
}

// ---- JsonRecord ----

JsonRecord::JsonRecord(const JsonValue& value, std::string_view name,
                       std::initializer_list<std::string_view> fields, std::size_t min_elements)
    : name_(name), fields_(fields.begin(), fields.end()) {
  // fields_ must be filled by now, because open() sizes the slots from it. The other two
  // constructors differ only in the form in which they take the names.
  open(value, min_elements);
}

JsonRecord::JsonRecord(const JsonValue& value, std::string_view name,
                       const std::vector<std::string_view>& fields, std::size_t min_elements)
    : name_(name), fields_(fields.begin(), fields.end()) {
  open(value, min_elements);
}

JsonRecord::JsonRecord(const JsonValue& value, std::string_view name,
                       std::span<const std::string_view> fields, std::size_t min_elements)
    : name_(name), fields_(fields.begin(), fields.end()) {
  open(value, min_elements);
}

// Accepts a record either as an object, matched by name, or as an array, matched by position in
// the declared order. Problems are added to errors_ instead of being returned, so that finish()
// can choose among them and those found later.
void JsonRecord::open(const JsonValue& value, std::size_t min_elements) {
  // slots_ runs parallel to fields_: slot i belongs to field i and stays empty when the input has
  // no value for it.
  slots_.assign(fields_.size(), std::nullopt);
  const Json& v = value.json();
  if (v.is_object()) {
    value_ = value;
    for (std::size_t i = 0; i < fields_.size(); ++i) slots_[i] = value.member(fields_[i]);
    return;
  }
  if (v.is_array()) {
    value_ = value;
    const std::size_t n = value.size();
    // Asking for more elements than there are fields would refuse every array, so the minimum is
    // capped. With 3 fields and a minimum of 2, arrays of 2 or 3 elements pass.
    const std::size_t need = std::min(min_elements, fields_.size());
    if (n < need) {
      errors_.push_back(
          {value.end_offset(), 0,
           value.error_here(fmt::format("invalid length {}, expected struct {} with {} elements", n,
                                        name_, need))});
    } else if (n > fields_.size()) {
      errors_.push_back({value.end_offset(), 0,
                         value.error_here(fmt::format(
                             "invalid length {}, expected struct {} with at most {} elements", n,
                             name_, fields_.size()))});
    }
    // Runs after a wrong length too, so the elements that are there can still be read; the length
    // error stays on record.
    for (std::size_t i = 0; i < fields_.size() && i < n; ++i) slots_[i] = value.element(i);
    return;
  }
  // value_ stays empty on this path. The slots are then all empty as well, and note_missing()
  // keeps quiet, leaving this as the error that explains the failure.
  errors_.push_back({value.end_offset(), 0, value.invalid_type(fmt::format("struct {}", name_))});
}

// `field` has to be one of the declared names, which debug builds assert. An empty answer for a
// declared name means that the input did not supply it.
std::optional<JsonValue> JsonRecord::find(std::string_view field) const {
  for (std::size_t i = 0; i < fields_.size(); ++i) {
    if (fields_[i] == field) return slots_[i];
  }
  assert(false && "field not declared in the record");
  return std::nullopt;
}

void JsonRecord::note_missing(std::string_view field) {
  if (!value_) return;  // the record did not open; that error stands
  std::size_t order = 0;
  while (order < fields_.size() && fields_[order] != field) ++order;
  const auto pos = value_->end_position();
  // A missing field has no place of its own, so it is reported at the end of the record. Its
  // declared index is stored to rank several fields missing from the same record.
  errors_.push_back(
      {value_->end_offset(), order,
       fmt::format("missing field `{}` at line {} column {}", field, pos.line, pos.column)});
}

void JsonRecord::fail(const JsonValue& value, std::string message) {
  // Filed under the end of the faulty value, which sets its rank against the other errors; the
  // message is expected to carry its own position.
  errors_.push_back({value.end_offset(), 0, std::move(message)});
}

// Copies the members whose names were not declared, in the order of the text. A record given as an
// array has no names, so it yields an empty object, as does one that did not open.
nlohmann::ordered_json JsonRecord::unknown_fields() const {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  if (!value_ || !value_->json().is_object()) return out;
  for (std::size_t i = 0; i < value_->size(); ++i) {
    const std::string& key = value_->member_key(i);
    if (std::find(fields_.begin(), fields_.end(), key) == fields_.end()) {
      out[key] = value_->member_value(i).json();
    }
  }
  return out;
}

std::map<std::string, nlohmann::json> JsonRecord::further_fields() const {
  std::map<std::string, nlohmann::json> out;
  // Kept in a named variable because the loop's iterators point into it. The result is sorted by
  // key, and converting to nlohmann::json also gives up the member order inside nested objects.
  const nlohmann::ordered_json unknown = unknown_fields();
  for (auto it = unknown.begin(); it != unknown.end(); ++it)
    out[it.key()] = nlohmann::json(it.value());
  return out;
}

// Reports one error, the earliest in the text. In {"a":"x"}, with a number wanted for `a` and `b`
// missing, the error on `a` ends at offset 8 and the missing field counts at 9, so `a` is named.
// It can be called again, as nothing is cleared.
std::expected<void, std::string> JsonRecord::finish() const {
  if (errors_.empty()) return {};
  const auto first =
      std::min_element(errors_.begin(), errors_.end(), [](const Error& a, const Error& b) {
        // Missing fields of one record share an offset, so the one declared first wins. On a full
        // tie min_element keeps the error added first, which puts a wrong array length ahead of a
        // missing first field.
        return a.offset != b.offset ? a.offset < b.offset : a.field_order < b.field_order;
      });
  return std::unexpected(first->message);
}

}  // namespace vorpix

/*
 * Turns values into JSON text along one path: a number becomes its shortest digits plus an
 * exponent, and one layout routine prints these with bounds that differ for double and float.
 * JsonWriter appends to a single string and keeps a stack of open containers; before a value is
 * written, before_value settles the comma, the line break and the pending key. Whole nlohmann
 * trees are walked recursively into the same writer, so dump_json and hand-driven calls share
 * separators and number texts. Containers must be closed innermost first, and all of them before
 * take moves the text out.
 */
#include "json/json_write.h"

#include <array>
#include <cassert>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <string_view>
#include <system_error>

#include "text/utf8.h"

namespace vorpix {
namespace {

// The shortest round-trip digits of a value with its decimal exponent, taken
// from std::to_chars' scientific form ("1.5e+16" gives digits "15", e 16).
struct Decimal {
  // Kept apart from the digits so that -0.0, whose digits are "0", still prints its sign.
  bool negative;
  std::string digits;
  int exponent;  // value = d.ddd * 10^exponent
};

// Splits the to_chars text into its parts: -2.5e-7 is written as "-2.5e-07" and gives negative
// true, digits "25", exponent -7. The value must be finite, since "inf" and "nan" carry no
// exponent; both callers test for that first.
template <class Float>
Decimal shortest_decimal(Float value) {
  std::array<char, 64> buf{};
  auto [end, ec] =
      std::to_chars(buf.data(), buf.data() + buf.size(), value, std::chars_format::scientific);
  assert(ec == std::errc{});
  (void)ec;
  std::string_view text(buf.data(), static_cast<std::size_t>(end - buf.data()));
  Decimal d{false, {}, 0};
  std::size_t i = 0;
  if (text[i] == '-') {
    d.negative = true;
    ++i;
  }
  for (; i < text.size() && text[i] != 'e'; ++i) {
    if (text[i] != '.') d.digits.push_back(text[i]);
  }
  ++i;  // 'e'
  bool exp_negative = text[i] == '-';
  // Scientific form has a sign even on a positive exponent, so it is skipped without a test.
  // Integer from_chars would reject a leading '+'; it reads the padded "07" as 7.
  ++i;  // sign
  int exp = 0;
  std::from_chars(text.data() + i, text.data() + text.size(), exp);
  d.exponent = exp_negative ? -exp : exp;
  // to_chars never pads the digits, but keep the text minimal regardless.
  while (d.digits.size() > 1 && d.digits.back() == '0') d.digits.pop_back();
  return d;
}

// Plain notation when the point falls within (lowest, highest] places of the
// first digit, exponent notation otherwise: the layout the analysis cache and
// every other JSON text of ours share.
std::string layout_decimal(const Decimal& d, int lowest_exponent, int highest_exponent) {
  std::string out;
  if (d.negative) out.push_back('-');
  const int n = static_cast<int>(d.digits.size());
  const int e = d.exponent;
  // Both bounds are inclusive and apply to the exponent of the first digit: with an upper bound of
  // 15, 1e15 stays plain and 1e16 does not. Zero is plain in any case.
  if (d.digits == "0" || (e >= lowest_exponent && e <= highest_exponent)) {
    // For 0.000123 the digits are "123" and point is -3, giving "0." + "000" + "123". For 123.456
    // point is 3 of 6 digits, so the split falls after "123". For 100 the digit is "1" and point
    // is 3, so two zeros and ".0" follow.
    const int point = e + 1;  // digits before the decimal point
    if (d.digits == "0") {
      out += "0.0";
    } else if (point <= 0) {
      out += "0.";
      out.append(static_cast<std::size_t>(-point), '0');
      out += d.digits;
    } else if (point < n) {
      out.append(d.digits, 0, static_cast<std::size_t>(point));
      out.push_back('.');
      out.append(d.digits, static_cast<std::size_t>(point));
    } else {
      out += d.digits;
      out.append(static_cast<std::size_t>(point - n), '0');
      out += ".0";
    }
    return out;
  }
  out.push_back(d.digits[0]);
  // A lone digit gets no point, hence "1e-7" beside "1.5e+16".
  if (n > 1) {
    out.push_back('.');
    out.append(d.digits, 1);
  }
  out.push_back('e');
  out.push_back(e < 0 ? '-' : '+');
  out += std::to_string(e < 0 ? -e : e);
  return out;
}

void append_quoted(std::string& out, std::string_view text) {
  static constexpr char hex[] = "0123456789abcdef";
  out.push_back('"');
  std::size_t i = 0;
  while (i < text.size()) {
    // Plain char may be signed; without the cast, bytes from 0x80 up could compare as negative and
    // miss the UTF-8 branch.
    const auto c = static_cast<unsigned char>(text[i]);
    if (c >= 0x80) {
      const Utf8Sequence s = decode_utf8(text, i);
      if (s.valid) {
        out.append(text, i, s.length);
      } else {
        append_utf8(out, 0xFFFD);
      }
      // Advances past invalid pieces too, so the loop relies on a length of at least 1 for them.
      i += s.length;
      continue;
    }
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\f':
        out += "\\f";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        if (c < 0x20) {
          out += "\\u00";
          out.push_back(hex[c >> 4]);
          out.push_back(hex[c & 0xF]);
        } else {
          out.push_back(static_cast<char>(c));
        }
    }
    ++i;
  }
  out.push_back('"');
}

// Serves both nlohmann object types: the key order is simply the iteration order of the container.
// Recursion goes as deep as the tree is nested, and separators are left to the writer's own calls.
template <class Json>
void write_tree(JsonWriter& w, const Json& value) {
  using nlohmann::detail::value_t;
  switch (value.type()) {
    case value_t::null:
    case value_t::discarded:
      w.null();
      break;
    case value_t::boolean:
      w.boolean(value.template get<bool>());
      break;
    case value_t::number_integer:
      w.i64(value.template get<std::int64_t>());
      break;
    // Kept apart from the signed case so that values above the int64 maximum survive.
    case value_t::number_unsigned:
      w.u64(value.template get<std::uint64_t>());
      break;
    case value_t::number_float:
      w.f64(value.template get<double>());
      break;
    case value_t::string:
      w.string(value.template get_ref<const typename Json::string_t&>());
      break;
    case value_t::array:
      w.begin_array();
      for (const auto& item : value) write_tree(w, item);
      w.end_array();
      break;
    case value_t::object:
      w.begin_object();
      for (auto it = value.begin(); it != value.end(); ++it) {
        w.key(it.key());
        write_tree(w, it.value());
      }
      w.end_object();
      break;
    case value_t::binary:
      w.begin_array();
      for (auto byte : value.get_binary()) w.u64(byte);
      w.end_array();
      break;
  }
}

}  // namespace

std::string format_f64(double value) {
  if (!std::isfinite(value)) return "null";
  return layout_decimal(shortest_decimal(value), -5, 15);
}

// The bounds are tighter at the top and wider at the bottom than for doubles: 5e-6f prints
// "0.000005" here, while format_f64(5e-6) gives "5e-6".
std::string format_f32(float value) {
  if (!std::isfinite(value)) return "null";
  return layout_decimal(shortest_decimal(value), -6, 12);
}

// Goes through the shortest float text instead of a cast: a plain cast of 0.1f would print as
// 0.10000000149011612.
double f32_as_f64(float value) {
  if (!std::isfinite(value)) return static_cast<double>(value);
  std::array<char, 64> buf{};
  auto [end, ec] =
      std::to_chars(buf.data(), buf.data() + buf.size(), value, std::chars_format::scientific);
  (void)ec;
  double out = 0.0;
  std::from_chars(buf.data(), end, out);
  return out;
}

nlohmann::json f32_array(std::span<const float> values) {
  // Created as an array explicitly, because a default json is null and empty input must give [].
  nlohmann::json out = nlohmann::json::array();
  for (float v : values) out.push_back(f32_as_f64(v));
  return out;
}

std::string dump_json(const nlohmann::json& value, JsonLayout layout) {
  JsonWriter w(layout);
  w.tree(value);
  return std::move(w).take();
}

std::string dump_json(const nlohmann::ordered_json& value, JsonLayout layout) {
  JsonWriter w(layout);
  w.tree(value);
  return std::move(w).take();
}

std::string quote_json_string(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 2);
  append_quoted(out, text);
  return out;
}

JsonWriter::JsonWriter(JsonLayout layout) : layout_(layout) {}

// Must run before a value's text and before a new level is pushed, since it looks at the container
// that will hold the value. At the top level it adds nothing.
void JsonWriter::before_value() {
  if (stack_.empty()) return;
  Level& top = stack_.back();
  if (top.is_object) {
    assert(after_key_ && "a member value needs its key first");
    // The key call has already written comma, line break and colon, so a member value just uses up
    // the flag.
    after_key_ = false;
    return;
  }
  if (!top.empty) out_.push_back(',');
  top.empty = false;
  if (layout_ == JsonLayout::indented) {
    out_.push_back('\n');
    out_.append(2 * stack_.size(), ' ');
  }
}

JsonWriter& JsonWriter::begin_object() {
  before_value();
  out_.push_back('{');
  stack_.push_back({true, true});
  return *this;
}

JsonWriter& JsonWriter::end_object() {
  assert(!stack_.empty() && stack_.back().is_object && !after_key_);
  // Read before the pop. An empty container closes on the same line as "{}"; otherwise the shorter
  // stack lines the brace up with the line that opened it.
  const bool empty = stack_.back().empty;
  stack_.pop_back();
  if (!empty && layout_ == JsonLayout::indented) {
    out_.push_back('\n');
    out_.append(2 * stack_.size(), ' ');
  }
  out_.push_back('}');
  return *this;
}

JsonWriter& JsonWriter::begin_array() {
  before_value();
  out_.push_back('[');
  stack_.push_back({false, true});
  return *this;
}

JsonWriter& JsonWriter::end_array() {
  assert(!stack_.empty() && !stack_.back().is_object);
  const bool empty = stack_.back().empty;
  stack_.pop_back();
  if (!empty && layout_ == JsonLayout::indented) {
    out_.push_back('\n');
    out_.append(2 * stack_.size(), ' ');
  }
  out_.push_back(']');
  return *this;
}

// Does for a member what before_value does for an array element: the comma depends on whether the
// level already holds something, and the indent is two spaces per open container.
JsonWriter& JsonWriter::key(std::string_view name) {
  assert(!stack_.empty() && stack_.back().is_object && !after_key_);
  Level& top = stack_.back();
  if (!top.empty) out_.push_back(',');
  top.empty = false;
  if (layout_ == JsonLayout::indented) {
    out_.push_back('\n');
    out_.append(2 * stack_.size(), ' ');
  }
  append_quoted(out_, name);
  out_ += layout_ == JsonLayout::indented ? ": " : ":";
  after_key_ = true;
  return *this;
}

JsonWriter& JsonWriter::null() {
  before_value();
  out_ += "null";
  return *this;
}

JsonWriter& JsonWriter::boolean(bool value) {
  before_value();
  out_ += value ? "true" : "false";
  return *this;
}

JsonWriter& JsonWriter::string(std::string_view value) {
  before_value();
  append_quoted(out_, value);
  return *this;
}

JsonWriter& JsonWriter::string_or_null(const std::optional<std::string>& value) {
  return value ? string(*value) : null();
}

JsonWriter& JsonWriter::u64_or_null(const std::optional<std::uint64_t>& value) {
  return value ? u64(*value) : null();
}

JsonWriter& JsonWriter::f64_or_null(const std::optional<double>& value) {
  return value ? f64(*value) : null();
}

JsonWriter& JsonWriter::f32_array_or_null(const std::optional<std::vector<float>>& values) {
  return values ? f32_array(*values) : null();
}

JsonWriter& JsonWriter::u64(std::uint64_t value) {
  before_value();
  out_ += std::to_string(value);
  return *this;
}

JsonWriter& JsonWriter::i64(std::int64_t value) {
  before_value();
  out_ += std::to_string(value);
  return *this;
}

JsonWriter& JsonWriter::f64(double value) {
  before_value();
  out_ += format_f64(value);
  return *this;
}

JsonWriter& JsonWriter::f32(float value) {
  before_value();
  out_ += format_f32(value);
  return *this;
}

// An empty span yields "[]", because end_array finds the level still empty.
JsonWriter& JsonWriter::f32_array(std::span<const float> values) {
  begin_array();
  for (float v : values) f32(v);
  return end_array();
}

JsonWriter& JsonWriter::tree(const nlohmann::json& value) {
  write_tree(*this, value);
  return *this;
}

JsonWriter& JsonWriter::tree(const nlohmann::ordered_json& value) {
  write_tree(*this, value);
  return *this;
}

// Callable on an rvalue only, as in std::move(w).take(), because it moves the buffer out.
std::string JsonWriter::take() && {
  assert(stack_.empty() && "every container must be closed");
  return std::move(out_);
}

}  // namespace vorpix

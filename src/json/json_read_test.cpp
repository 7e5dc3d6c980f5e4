/*
 * Checks the strict JSON reader in two layers: first text to tree, with exact error messages and
 * byte positions, then tree to records. The record half declares two sample structs with reader
 * functions, one nested inside the other, and runs them through the text and body entry points.
 * Tables pair an input with either the rendered result or the full error message, so a change of
 * wording or of a column shows up as a failure. Every JsonValue points into its JsonDocument, so
 * each test keeps the document in a local for as long as it uses values from it.
 */
#include "json/json_read.h"

#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "json/json_write.h"

namespace vorpix {
namespace {

// ---- parsing ----

struct ParseCase {
  // Shown through SCOPED_TRACE, so a failure names the row it came from.
  const char* name;
  std::string text;
  JsonParseMode mode;
  // Compact dump of the value read, or the error message.
  std::string expect;
  // Decides how expect is read: the dumped tree when true, the error message when false.
  bool ok;
  // Compared only for failing rows. The default covers the syntax errors, so rows about duplicate
  // keys have to name data themselves.
  JsonErrorKind kind = JsonErrorKind::syntax;
};

TEST(JsonParse, Table) {
  using enum JsonParseMode;
  // Columns count bytes up to and including the one where the problem is known. In {"a":1,"a":2}
  // the second key fills bytes 8 to 10, so the duplicate is reported at column 10, at the key's
  // closing quote and before its value. The number row sets 18446744073709551615, the largest u64,
  // beside the next integer, which no longer fits and is read as a floating point number.
  const ParseCase cases[] = {
      {"object keeps text order", R"({"b":1,"a":[true,null,"x"]})", whole,
       R"({"b":1,"a":[true,null,"x"]})", true},
      {"white space around", " \n\t{ } \r\n ", whole, "{}", true},
      {"utf-8 and escapes", R"(["\u00e9\ud83d\ude42", "é"])", whole,
       "[\"\xC3\xA9\xF0\x9F\x99\x82\",\"\xC3\xA9\"]", true},
      {"numbers", "[0,-7,2.5,1e3,1E-7,18446744073709551615,18446744073709551616]", whole,
       "[0,-7,2.5,1000.0,1e-7,18446744073709551615,1.8446744073709552e+19]", true},
      {"minus zero is a float", "[-0, -0.0, 0]", whole, "[-0.0,-0.0,0]", true},

      {"duplicate key", R"({"a":1,"a":2})", whole, "duplicate field `a` at line 1 column 10", false,
       JsonErrorKind::data},
      {"duplicate key with equal values", R"({"a":1,"b":0,"a":1})", whole,
       "duplicate field `a` at line 1 column 16", false, JsonErrorKind::data},
      {"duplicate key after null", "{\n  \"a\": null,\n  \"a\": 2\n}", whole,
       "duplicate field `a` at line 3 column 5", false, JsonErrorKind::data},
      {"duplicate key nested", R"([{"x":1},{"y":{"x":1,"x":2}}])", whole,
       "duplicate field `x` at line 1 column 24", false, JsonErrorKind::data},
      // Whether the text is JSON is decided over all of it: a syntax error
      // after a duplicate key is what the reader answers.
      {"syntax error after a duplicate", R"({"a":1,"a":2,"folder":"/photos" garbage)", prefix,
       "syntax error while parsing object - invalid literal at line 1 column 33", false},
      {"unclosed after a duplicate", R"({"a":1,"a":2)", whole,
       "EOF while parsing a value at line 1 column 12", false},
      {"trailing text after a duplicate", R"({"a":1,"a":2} x)", whole,
       "trailing characters at line 1 column 15", false},
      {"second duplicate reports the first", R"({"a":1,"a":2,"b":0,"b":1})", whole,
       "duplicate field `a` at line 1 column 10", false, JsonErrorKind::data},
      {"same key in sibling objects is fine", R"([{"x":1},{"x":2}])", whole, R"([{"x":1},{"x":2}])",
       true},

      {"trailing characters", "{} x", whole, "trailing characters at line 1 column 4", false},
      {"trailing second value", "1 2", whole, "trailing characters at line 1 column 3", false},
      {"trailing after string", "\"a\"b", whole, "trailing characters at line 1 column 4", false},
      {"trailing on a later line", "[1]\n\n  ]", whole, "trailing characters at line 3 column 3",
       false},
      {"leading zero", "01", whole, "trailing characters at line 1 column 2", false},
      {"prefix ignores what follows", R"({"a":1} {"a")", prefix, R"({"a":1})", true},
      {"prefix number then text", "12 abc", prefix, "12", true},
      {"prefix leading zero", "01", prefix, "invalid number at line 1 column 2", false},

      {"empty", "", whole, "EOF while parsing a value at line 1 column 0", false},
      {"only blanks", "  \n ", whole, "EOF while parsing a value at line 2 column 1", false},
      {"unclosed", "[1,", whole, "EOF while parsing a value at line 1 column 3", false},
      {"byte-order mark", "\xEF\xBB\xBF{}", whole, "expected value at line 1 column 1", false},
      {"trailing comma", "[1,]", whole,
       "syntax error while parsing value - unexpected ']'; expected '[', '{', or a literal at "
       "line 1 column 4",
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The duplicate policy is left at its default, refuse, so the duplicate rows fail with kind
    // data unless a syntax error stands anywhere in the text.
    auto doc = parse_json_document(c.text, c.mode);
    // Must stay an ASSERT: the branches below dereference doc or call error(), and each is valid
    // only for the outcome checked here. The streamed text shows whichever side the result really
    // holds.
    ASSERT_EQ(doc.has_value(), c.ok) << (doc ? dump_json(doc->json()) : doc.error().message);
    if (c.ok) {
      EXPECT_EQ(dump_json(doc->json()), c.expect);
    } else {
      EXPECT_EQ(doc.error().message, c.expect);
      EXPECT_EQ(doc.error().kind, c.kind);
    }
  }
}

TEST(JsonParse, SyntaxErrorsCarryPositionAndNoRawBytes) {
  auto bad_utf8 = parse_json_document("{\"a\":\n\"\xFF\"}");
  ASSERT_FALSE(bad_utf8);
  EXPECT_EQ(bad_utf8.error().kind, JsonErrorKind::syntax);
  EXPECT_NE(bad_utf8.error().message.find("at line 2 column 2"), std::string::npos)
      << bad_utf8.error().message;
  // 0xFF is not valid in UTF-8, so a message that quoted it raw could not itself be put into a
  // JSON string.
  EXPECT_EQ(bad_utf8.error().message.find('\xFF'), std::string::npos);

  // A high surrogate needs a low one after it. Alone it stands for no character and has no UTF-8
  // form.
  auto lone_surrogate = parse_json_document(R"(["\ud800"])");
  ASSERT_FALSE(lone_surrogate);
  // The \n here is a real line break inside the JSON string, not an escape; JSON wants control
  // characters escaped.
  auto control = parse_json_document("[\"a\nb\"]");
  ASSERT_FALSE(control);
  // Beyond the range of a double (about 1.8e308). The parse fails here instead of giving infinity,
  // unlike read_json_f32, which narrows a number that has already parsed.
  auto overflow = parse_json_document("1e400");
  ASSERT_FALSE(overflow);
}

// Uses far more members than the other tests, so the duplicate check is also tried on an object
// where the first k3 lies many keys back.
TEST(JsonParse, DuplicateFoundInLargeObjects) {
  std::string text = "{";
  // Each member leaves a comma behind it, so the text is only complete once a last member and the
  // closing brace are added.
  for (int i = 0; i < 40; ++i) text += "\"k" + std::to_string(i) + "\":" + std::to_string(i) + ",";
  std::string ok = text + "\"last\":0}";
  EXPECT_TRUE(parse_json_document(ok));
  auto dup = parse_json_document(text + "\"k3\":0}");
  ASSERT_FALSE(dup);
  // The 19 bytes reach just through k3. The rest holds a column that depends on the length of the
  // generated text, so it is not compared.
  EXPECT_EQ(dup.error().message.substr(0, 19), "duplicate field `k3");
}

// The replaced values differ in shape from the ones that win: a goes from a number to an array, b
// from a nested object to a number. Positions noted for the dropped values must therefore not be
// taken for those of the kept ones.
TEST(JsonParse, KeepLastDuplicates) {
  // For free-form bodies the later value wins; positions stay right.
  const std::string text = R"({"a":1,"b":{"x":[1,{"y":2}]},"a":[2,3],"b":5,"c":"z"})";
  auto doc = parse_json_document(text, JsonParseMode::whole, JsonDuplicateKeys::keep_last);
  ASSERT_TRUE(doc) << doc.error().message;
  EXPECT_EQ(dump_json(doc->json()), R"({"a":[2,3],"b":5,"c":"z"})");
  JsonValue a = *doc->root().member("a");
  // find() answers a 0-based offset and columns are 1-based, hence the + 1 for the first byte of a
  // match. For "z" with its quotes, + 3 gives the closing quote: offset 49 becomes column 52.
  EXPECT_EQ(a.start_position().column, text.find("[2") + 1);
  EXPECT_EQ(a.element(1).end_position().column, text.find("3]") + 1);
  EXPECT_EQ(doc->root().member("b")->end_position().column, text.find("5,") + 1);
  EXPECT_EQ(doc->root().member("c")->end_position().column, text.find("\"z\"") + 3);
  EXPECT_EQ(read_json_u64(*doc->root().member("c")).error(),
            "invalid type: string \"z\", expected u64 at line 1 column 52");
  EXPECT_FALSE(parse_json_document(text));  // the default refuses
}

TEST(JsonParse, NestingLimit) {
  // Exactly 128 open brackets is the deepest nesting still accepted.
  const std::string deep_ok = std::string(128, '[') + std::string(128, ']');
  EXPECT_TRUE(parse_json_document(deep_ok));
  const std::string too_deep = std::string(129, '[') + std::string(129, ']');
  auto r = parse_json_document(too_deep);
  ASSERT_FALSE(r);
  // The error is placed at the bracket that goes one level too deep, the 129th.
  EXPECT_EQ(r.error().message, "recursion limit exceeded at line 1 column 129");
  // Far deeper input fails the same way instead of exhausting the stack.
  EXPECT_FALSE(parse_json_document(std::string(100000, '[')));
  // A duplicate key earlier in the text does not hide the limit.
  auto after_duplicate = parse_json_document(R"({"a":1,"a":2,"b":)" + too_deep + "}");
  ASSERT_FALSE(after_duplicate);
  EXPECT_EQ(after_duplicate.error().kind, JsonErrorKind::syntax);
  // The text before the brackets is 17 bytes long and its object already uses one level. The 128th
  // bracket therefore opens level 129, at column 17 + 128 = 145. Kind syntax shows that the limit
  // outranks the earlier duplicate key.
  EXPECT_EQ(after_duplicate.error().message, "recursion limit exceeded at line 1 column 145");
}

TEST(JsonParse, PositionsOfValues) {
  auto doc = parse_json_document("{\"a\": [10, 2.5e3 , \"s\"],\n \"b\": {}}");
  ASSERT_TRUE(doc);
  JsonValue a = *doc->root().member("a");
  EXPECT_EQ(a.start_position().column, 7u);  // at "["
  EXPECT_EQ(a.element(0).end_position().column, 9u);
  // 2.5e3 fills columns 12 to 16 and a space follows. A number's end is only known from the byte
  // after it, and that byte must not be counted.
  EXPECT_EQ(a.element(1).end_position().column, 16u);
  EXPECT_EQ(a.element(2).end_position().column, 22u);
  JsonValue b = *doc->root().member("b");
  EXPECT_EQ(b.start_position().line, 2u);
  EXPECT_EQ(b.start_position().column, 7u);
  EXPECT_EQ(doc->root().end_position().column, 9u);
  EXPECT_FALSE(doc->root().member("c"));
  EXPECT_EQ(doc->root().member_key(1), "b");
}

// ---- records ----

struct FileEntry {
  std::string path;
  // Stays empty both for a missing key and for null; the reader does not tell the two apart.
  std::optional<std::string> url;
  std::optional<std::uint64_t> size_bytes;
  std::uint64_t done = 0;
  bool flag = false;
};

// The field list is also the order of the array form, so moving a name changes what
// ["p","u",7,3,true] means. The minimum of 3 lets an array leave off done and flag:
// ["p",null,null] is read, while ["p",null] is refused as length 2.
std::expected<FileEntry, std::string> read_file_entry(const JsonValue& v) {
  JsonRecord rec(v, "FileEntry", {"path", "url", "size_bytes", "done", "flag"}, 3);
  FileEntry f;
  // No getter stops at a failure; it gives a default value and the error waits for finish(). So
  // {"done":"x","path":5} reports done, at column 11, although path is asked for first and fails
  // at column 20.
  f.path = rec.required("path", read_json_string);
  f.url = rec.nullable("url", read_json_string);
  f.size_bytes = rec.nullable("size_bytes", read_json_u64);
  f.done = rec.defaulted("done", read_json_u64, 0);
  f.flag = rec.defaulted("flag", read_json_bool, false);
  return rec.finish(std::move(f));
}

// Renders an absent optional as "-", so one string can be compared for the whole record; an entry
// with only path p gives "p|-|-|0|F".
std::string show(const FileEntry& f) {
  return f.path + "|" + f.url.value_or("-") + "|" +
         (f.size_bytes ? std::to_string(*f.size_bytes) : "-") + "|" + std::to_string(f.done) + "|" +
         (f.flag ? "T" : "F");
}

TEST(JsonRecord, Table) {
  struct Case {
    const char* name;
    std::string text;
    std::string expect;  // show() of the record, or the error message
    bool ok;
  };
  // A missing field counts at the record's closing brace. In {"flag":"yes"} the wrong type ends at
  // column 13 and the brace is column 14, so the type error is reported rather than the missing
  // path.
  const Case cases[] = {
      {"all fields", R"({"path":"p","url":"u","size_bytes":5,"done":2,"flag":true})", "p|u|5|2|T",
       true},
      {"unknown keys ignored", R"({"x":{"y":[1]},"path":"p","url":null,"extra":1})", "p|-|-|0|F",
       true},
      {"null as absent where allowed", R"({"path":"p","url":null,"size_bytes":null})", "p|-|-|0|F",
       true},
      {"positional", R"(["p","u",7,3,true])", "p|u|7|3|T", true},
      {"positional leaving off the tail", R"(["p",null,null])", "p|-|-|0|F", true},
      {"positional too short", R"(["p",null])",
       "invalid length 2, expected struct FileEntry with 3 elements at line 1 column 1", false},
      {"positional too long", R"(["p",null,null,0,false,1])",
       "invalid length 6, expected struct FileEntry with at most 5 elements at line 1 column 1",
       false},
      {"not a record", R"("p")",
       "invalid type: string \"p\", expected struct FileEntry at line 1 column 3", false},
      {"missing field", R"({"url":null})", "missing field `path` at line 1 column 12", false},
      {"missing field reported at the closing brace", "{\n  \"url\": null\n}",
       "missing field `path` at line 3 column 1", false},
      {"required null", R"({"path":null})",
       "invalid type: null, expected a string at line 1 column 12", false},
      {"defaulted null is refused", R"({"path":"p","done":null})",
       "invalid type: null, expected u64 at line 1 column 23", false},
      {"wrong type comes before a missing field", R"({"flag":"yes"})",
       "invalid type: string \"yes\", expected a boolean at line 1 column 13", false},
      {"first error in the text wins", R"({"done":"x","path":5})",
       "invalid type: string \"x\", expected u64 at line 1 column 11", false},
      {"keys are case-sensitive", R"({"Path":"p"})", "missing field `path` at line 1 column 12",
       false},
      // Integers refuse fractions, exponents, signs and strings.
      {"fraction", R"({"path":"p","size_bytes":1.0})",
       "invalid type: floating point `1.0`, expected u64 at line 1 column 28", false},
      {"exponent", R"({"path":"p","size_bytes":1e3})",
       "invalid type: floating point `1000.0`, expected u64 at line 1 column 28", false},
      {"negative", R"({"path":"p","size_bytes":-1})",
       "invalid value: integer `-1`, expected u64 at line 1 column 27", false},
      {"minus zero", R"({"path":"p","size_bytes":-0})",
       "invalid type: floating point `-0.0`, expected u64 at line 1 column 27", false},
      {"too large", R"({"path":"p","size_bytes":18446744073709551616})",
       "invalid type: floating point `1.8446744073709552e+19`, expected u64 at line 1 column 45",
       false},
      {"string number", R"({"path":"p","size_bytes":"5"})",
       "invalid type: string \"5\", expected u64 at line 1 column 28", false},
      {"largest u64", R"({"path":"p","size_bytes":18446744073709551615})",
       "p|-|18446744073709551615|0|F", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = read_json_text(c.text, read_file_entry);
    // Stops the test on a mismatch, since the next line reads either the record or the error
    // according to c.ok.
    ASSERT_EQ(got.has_value(), c.ok) << (got ? show(*got) : got.error());
    EXPECT_EQ(c.ok ? show(*got) : got.error(), c.expect);
  }
}

TEST(JsonRecord, FirstMissingInFieldOrder) {
  auto rec_text = R"({"c":1})";
  auto doc = parse_json_document(rec_text);
  ASSERT_TRUE(doc);
  JsonRecord rec(doc->root(), "R", {"a", "b", "c"});
  // Asked in another order than declared: the declared order decides.
  (void)rec.required("b", read_json_u64);
  (void)rec.required("a", read_json_u64);
  (void)rec.required("c", read_json_u64);
  // Both missing fields share the record's end, column 7, as their position, so only the declared
  // order can decide between them.
  EXPECT_EQ(rec.finish().error(), "missing field `a` at line 1 column 7");
}

struct Manifest {
  std::string id;
  std::vector<FileEntry> files;
  std::map<std::string, std::uint16_t> ports;
  std::vector<std::optional<float>> scores;
  // Holds the members that no declared field claims, kept in text order.
  nlohmann::ordered_json extra;
};

// Readers are built by nesting: the array and map readers call the item reader and pass its
// message on unchanged. An error deep inside files thus keeps its own position in the message,
// while the record orders it by the whole files value.
std::expected<Manifest, std::string> read_manifest(const JsonValue& v) {
  JsonRecord rec(v, "Manifest", {"id", "files", "ports", "scores"});
  Manifest m;
  m.id = rec.required("id", read_json_string);
  // The empty fallback applies only when the key is missing; null goes to the array reader and
  // fails as a wrong type.
  m.files = rec.defaulted("files", read_json_array(read_file_entry), {});
  m.ports = rec.defaulted("ports", read_json_map(read_json_u16), {});
  // The optional reader wraps the elements, not the array: [0.1,null,2] is accepted with an empty
  // second score, but null for scores itself is refused.
  m.scores = rec.defaulted("scores", read_json_array(read_json_optional(read_json_f32)), {});
  m.extra = rec.unknown_fields();
  return rec.finish(std::move(m));
}

TEST(JsonRecord, NestedRecordsArraysAndMaps) {
  auto m = read_json_text(R"({"z":1,"id":"c","files":[{"path":"a"},["b","u",1]],"ports":{"x":80},)"
                          R"("scores":[0.1,null,2],"a":{"k":[]}})",
                          read_manifest);
  ASSERT_TRUE(m) << m.error();
  EXPECT_EQ(m->id, "c");
  ASSERT_EQ(m->files.size(), 2u);
  // The second entry uses the array form with just the three elements it must have, inside a
  // record given as an object. Each record chooses its form by its own value.
  EXPECT_EQ(show(m->files[1]), "b|u|1|0|F");
  EXPECT_EQ(m->ports.at("x"), 80);
  ASSERT_EQ(m->scores.size(), 3u);
  EXPECT_EQ(m->scores[0], 0.1f);
  EXPECT_FALSE(m->scores[1]);
  // z comes before a as in the text, although declared keys stand between them; sorted keys would
  // swap the two.
  EXPECT_EQ(dump_json(m->extra), R"({"z":1,"a":{"k":[]}})");

  struct Case {
    std::string text;
    std::string error;
  };
  // Nested errors point at the inner place. The second entry of files, {"url":null}, spans columns
  // 33 to 44, so its missing path is reported at 44, not at the end of the manifest.
  const Case cases[] = {
      {R"({"id":"c","files":[{"path":"a"},{"url":null}]})",
       "missing field `path` at line 1 column 44"},
      {R"({"id":"c","files":{}})", "invalid type: map, expected a sequence at line 1 column 19"},
      {R"({"id":"c","ports":{"x":65536}})",
       "invalid value: integer `65536`, expected u16 at line 1 column 28"},
      {R"({"id":"c","scores":[1,"x"]})",
       "invalid type: string \"x\", expected f32 at line 1 column 25"},
      // The nested error comes first in the text, so it wins over the later one.
      {R"({"files":[5],"id":7})",
       "invalid type: integer `5`, expected struct FileEntry at line 1 column 11"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto got = read_json_text(c.text, read_manifest);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error(), c.error);
  }
}

TEST(JsonRecord, ScalarReaders) {
  // The values sit on the edges of the integer types and are picked by index below. Element 1 is
  // one above the i64 maximum but still fits u64, so it stays an integer and fails as an invalid
  // value, not as a floating point type.
  auto doc = parse_json_document(
      R"([9223372036854775807, 9223372036854775808, -9223372036854775808, 4294967296, 65535, 2, 1e300, true, -2147483648, 2147483648, -2.5])");
  ASSERT_TRUE(doc);
  auto e = [&](std::size_t i) { return doc->root().element(i); };
  EXPECT_EQ(read_json_i64(e(0)).value(), INT64_MAX);
  EXPECT_EQ(read_json_i64(e(1)).error(),
            "invalid value: integer `9223372036854775808`, expected i64 at line 1 column 41");
  EXPECT_EQ(read_json_i64(e(2)).value(), INT64_MIN);
  EXPECT_FALSE(read_json_u32(e(3)));
  EXPECT_EQ(read_json_u32(e(4)).value(), 65535u);
  EXPECT_EQ(read_json_u16(e(4)).value(), 65535u);
  EXPECT_EQ(read_json_f64(e(5)).value(), 2.0);
  // 1e300 is a valid double but too large for f32, and the reader answers infinity rather than an
  // error.
  EXPECT_TRUE(std::isinf(read_json_f32(e(6)).value()));
  EXPECT_EQ(read_json_f64(e(7)).error(),
            "invalid type: boolean `true`, expected f64 at line 1 column 98");
  EXPECT_EQ(read_json_i32(e(8)).value(), INT32_MIN);
  EXPECT_EQ(read_json_i32(e(9)).error(),
            "invalid value: integer `2147483648`, expected i32 at line 1 column 123");
  // The i64 range is checked before the 32-bit one, so a value that fits neither names i64.
  // 2147483648 fits i64, so the check above names i32.
  EXPECT_EQ(read_json_i32(e(1)).error(),
            "invalid value: integer `9223372036854775808`, expected i64 at line 1 column 41");
  EXPECT_FALSE(read_json_i32(e(10)));
  EXPECT_EQ(dump_json(read_json_any(doc->root()).value()), dump_json(doc->json()));
}

TEST(JsonRecord, FieldListsAndEmptyDocument) {
  static constexpr std::array<std::string_view, 2> kFields{"a", "b"};
  auto doc = parse_json_document(R"([1])");
  ASSERT_TRUE(doc);
  // A minimum of 1 lets the one-element array through. The element left off counts as a missing
  // key, so b takes its fallback 9 while a is read from position 0.
  JsonRecord rec(doc->root(), "R", kFields, 1);
  EXPECT_EQ(rec.required("a", read_json_u64), 1u);
  EXPECT_EQ(rec.defaulted("b", read_json_u64, 9), 9u);
  EXPECT_TRUE(rec.finish());

  JsonDocument none;
  EXPECT_TRUE(none.root().is_null());
  JsonRecord empty(none.root(), "R", kFields);
  EXPECT_EQ(empty.finish().error(), "invalid type: null, expected struct R at line 1 column 0");
}

TEST(JsonRecord, CallerErrorsTakePartInOrder) {
  auto doc = parse_json_document(R"({"a":1,"b":"x"})");
  ASSERT_TRUE(doc);
  JsonRecord rec(doc->root(), "R", {"a", "b"});
  auto a = rec.required("a", read_json_u64);
  // find() must hold a value before it is dereferenced, which the text above ensures. The error
  // takes its place from a's value at column 6, ahead of b's wrong type at column 14. The message
  // is reported as given, with no position added.
  if (a != 2) rec.fail(*rec.find("a"), "a must be 2");
  (void)rec.required("b", read_json_u64);
  EXPECT_EQ(rec.finish().error(), "a must be 2");
}

TEST(JsonRecord, RequestBodies) {
  struct Case {
    std::string body;
    bool ok;
    // Separates an answer of 400 (syntax) from 422 (data). Not looked at for the row that
    // succeeds.
    JsonErrorKind kind;
    std::string expect;  // path read, or the error message
  };
  const Case cases[] = {
      {R"({"path":"p"} and then anything)", true, {}, "p"},
      {"", false, JsonErrorKind::syntax, "EOF while parsing a value at line 1 column 0"},
      {"{\"path\":", false, JsonErrorKind::syntax, "EOF while parsing a value at line 1 column 8"},
      {"{}", false, JsonErrorKind::data, "missing field `path` at line 1 column 2"},
      {R"({"path":"p","path":"p"})", false, JsonErrorKind::data,
       "duplicate field `path` at line 1 column 18"},
      {"[]", false, JsonErrorKind::data,
       "invalid length 0, expected struct FileEntry with 3 elements at line 1 column 1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    // Reads only the first JSON value, which is why the first row succeeds with plain words after
    // its closing brace.
    auto got = read_json_body(c.body, read_file_entry);
    ASSERT_EQ(got.has_value(), c.ok);
    if (c.ok) {
      EXPECT_EQ(got->path, c.expect);
    } else {
      EXPECT_EQ(got.error().kind, c.kind);
      EXPECT_EQ(got.error().message, c.expect);
    }
  }
}

TEST(JsonRecord, WriterOutputReadsBack) {
  // What the writer puts out, the reader takes back unchanged.
  nlohmann::ordered_json v;
  // Mixes a backslash, a two-byte UTF-8 character, a line break and quotes, so both escaped and
  // unescaped output have to be read back.
  v["path"] = "C:\\a \xC3\xA9\n\"q\"";
  v["url"] = nullptr;
  v["size_bytes"] = 18446744073709551615ull;
  // Numbers that lose something easily: 5e-324 is the smallest positive double, and -0.0 would
  // lose its sign if it were read as an integer.
  v["x"] = {0.1, -0.0, 1e-7, 1.5e16, 5e-324, f32_as_f64(0.1f)};
  for (auto layout : {JsonLayout::compact, JsonLayout::indented}) {
    const std::string text = dump_json(v, layout);
    auto back = parse_json(text);
    ASSERT_TRUE(back) << back.error();
    // Dumped again in the same layout, since the text is compared byte for byte.
    EXPECT_EQ(dump_json(*back, layout), text);
    // Tests the sign bit because -0.0 == 0.0 holds, so comparing the values would not notice a
    // lost sign.
    EXPECT_EQ(std::signbit((*back)["x"][1].get<double>()), true);
  }
}

}  // namespace
}  // namespace vorpix

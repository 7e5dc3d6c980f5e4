// Query records, body records and the plain-text refusals.
#include "backend/server/request_records.h"

#include <httplib.h>

#include <charconv>
#include <stdexcept>

#include "backend/server/responses.h"
#include "text/utf8.h"

namespace vorpix {

namespace {

// Gives 0 to 15, or -1 for any other character. form_decode tests for -1 before it combines two
// digits, so the sign must stay distinct from every digit value.
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Form decoding: "+" is a space, "%XX" a byte; a "%" without two hex digits
// stays as it is.
std::string form_decode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    // This applies to a literal "+" only: "%2B" is decoded in the next branch and stays a plus
    // sign.
    if (c == '+') {
      out.push_back(' ');
    } else if (c == '%' && i + 2 < text.size() && hex_value(text[i + 1]) >= 0 &&
               hex_value(text[i + 2]) >= 0) {
      // "%6E" gives 6 * 16 + 14 = 110, the letter "n". The loop's own step passes the "%", so two
      // more are added for the digits.
      out.push_back(static_cast<char>(hex_value(text[i + 1]) * 16 + hex_value(text[i + 2])));
      i += 2;
    } else {
      out.push_back(c);
    }
  }
  // UTF-8 is repaired only after all bytes are joined, because one character may be spread over
  // several escapes: "%E6%97%A5" is a single character, and checking byte by byte would destroy
  // it.
  return utf8_lossy(out);
}

// The one value of \p field in the pairs; none when absent, an error when it
// occurs more than once.
std::expected<std::optional<std::string>, std::string> single_field(
    const std::vector<std::pair<std::string, std::string>>& pairs, std::string_view field) {
  // The optional keeps an absent field apart from one that is present with an empty value.
  std::optional<std::string> value;
  for (const auto& [name, text] : pairs) {
    if (name != field) continue;
    if (value) return std::unexpected("duplicate field `" + std::string(field) + "`");
    value = text;
  }
  return value;
}

std::string_view query_of(const httplib::Request& req) {
  return query_of_target(req.target);
}

// The body as the router stored it for the handler (see router.cpp).
const std::string& body_of(const httplib::Request& req) {
  return req.body;
}

}  // namespace

// Cuts at the first "?", so later ones belong to the query. The result is a view into the target
// and must not outlive it.
std::string_view query_of_target(std::string_view target) {
  const auto mark = target.find('?');
  if (mark == std::string_view::npos) return {};
  return target.substr(mark + 1);
}

// Splits the raw text before decoding it, so an escaped "&" or "=" stays inside its name or value.
// Each round takes one piece and shortens the query until nothing is left.
std::vector<std::pair<std::string, std::string>> parse_query_pairs(std::string_view query) {
  std::vector<std::pair<std::string, std::string>> out;
  while (!query.empty()) {
    const auto amp = query.find('&');
    const std::string_view piece = query.substr(0, amp);
    // Without another "&" the piece was the whole rest, and emptying the query ends the loop.
    query = amp == std::string_view::npos ? std::string_view{} : query.substr(amp + 1);
    if (piece.empty()) continue;
    // Only the first "=" separates: "token=t=1" is the name "token" with the value "t=1".
    const auto eq = piece.find('=');
    if (eq == std::string_view::npos) {
      out.emplace_back(form_decode(piece), std::string{});
    } else {
      out.emplace_back(form_decode(piece.substr(0, eq)), form_decode(piece.substr(eq + 1)));
    }
  }
  return out;
}

// An absent field is a success with no number, while a field that is present must be a whole
// decimal number that fits 64 bits.
std::expected<SinceQuery, std::string> read_since_query(std::string_view query) {
  VORPIX_ASSIGN_OR_RETURN(const auto field, single_field(parse_query_pairs(query), "since"));
  SinceQuery out;
  if (!field) return out;
  std::string_view text = *field;
  const std::string_view original = text;
  // The text is already form-decoded, so only "since=%2B5" reaches this with its plus sign and
  // reads as 5. "since=+5" arrives as " 5" and fails on the space.
  if (text.starts_with('+')) text.remove_prefix(1);
  const bool digits_only =
      !text.empty() && text.find_first_not_of("0123456789") == std::string_view::npos;
  std::uint64_t value = 0;
  if (digits_only) {
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec == std::errc() && end == text.data() + text.size()) {
      out.since = value;
      return out;
    }
    // Reached by digits alone that exceed the type, such as 18446744073709551616, one above the
    // largest 64-bit value.
    if (ec == std::errc::result_out_of_range) {
      return std::unexpected("since: number too large to fit in target type");
    }
  }
  // Tests the text from before the sign was removed: "since=" is reported as empty, but a lone
  // plus sign as an invalid digit.
  if (original.empty()) return std::unexpected("since: cannot parse integer from empty string");
  return std::unexpected("since: invalid digit found in string");
}

// "name=" gives an empty string and a missing name gives none, so a handler can tell the two
// apart.
std::expected<LogNameQuery, std::string> read_log_name_query(std::string_view query) {
  VORPIX_ASSIGN_OR_RETURN(auto field, single_field(parse_query_pairs(query), "name"));
  return LogNameQuery{std::move(field)};
}

SinceQuery since_query_of(const httplib::Request& req) {
  auto got = read_since_query(query_of(req));
  if (!got) throw std::logic_error("since query read on a route that does not check it");
  return *got;
}

LogNameQuery log_name_query_of(const httplib::Request& req) {
  auto got = read_log_name_query(query_of(req));
  if (!got) throw std::logic_error("name query read on a route that does not check it");
  return *got;
}

std::map<std::string, std::string> query_map_of(const httplib::Request& req) {
  std::map<std::string, std::string> out;
  for (auto& [name, value] : parse_query_pairs(query_of(req))) out[name] = value;
  return out;
}

// Any body that fails to parse becomes null here, not just an empty one, so a caller that must
// tell them apart has to check the body beforehand.
JsonDocument body_document_of(const httplib::Request& req) {
  auto doc = parse_json_document(body_of(req), JsonParseMode::prefix);
  if (!doc) {
    // A GET has no body: hand the handler a null.
    auto null_doc = parse_json_document("null");
    return *null_doc;
  }
  return *doc;
}

nlohmann::ordered_json body_json_of(const httplib::Request& req) {
  auto doc = parse_json_document(body_of(req), JsonParseMode::prefix);
  if (doc) return doc->json();
  // A key given twice is still well-formed JSON: the last value wins, as in
  // any plain JSON tree.
  nlohmann::ordered_json out;
  // The false turns exceptions off, so malformed input comes back as a failed parse and ends in
  // the null below.
  nlohmann::detail::json_sax_dom_parser<nlohmann::ordered_json> sax(out, false);
  const auto& body = body_of(req);
  // The last false lets text follow the first value, in keeping with the prefix mode of the first
  // attempt.
  if (!nlohmann::ordered_json::sax_parse(body.begin(), body.end(), &sax,
                                         nlohmann::json::input_format_t::json, false)) {
    return nullptr;
  }
  return out;
}

void refuse_query(httplib::Response& res, std::string_view description) {
  text_reply(res, "Failed to deserialize query string: " + std::string(description), 400);
}

void refuse_content_type(httplib::Response& res) {
  text_reply(res, "Expected request with `Content-Type: application/json`", 415);
}

void refuse_body_buffer(httplib::Response& res, std::uint16_t status,
                        std::string_view description) {
  text_reply(res, "Failed to buffer the request body: " + std::string(description), status);
}

void refuse_body_syntax(httplib::Response& res, std::string_view description) {
  text_reply(res, "Failed to parse the request body as JSON: " + std::string(description), 400);
}

void refuse_body_data(httplib::Response& res, std::string_view description) {
  text_reply(
      res, "Failed to deserialize the JSON body into the target type: " + std::string(description),
      422);
}

bool is_json_content_type(std::string_view content_type) {
  // type "/" subtype [";" parameters], case-insensitive.
  const auto semi = content_type.find(';');
  // Without a ";" the position is npos and substr takes the whole text.
  std::string_view essence = content_type.substr(0, semi);
  const auto trim = [](std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
    return s;
  };
  essence = trim(essence);
  std::string lower(essence);
  for (char& c : lower) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  const auto slash = lower.find('/');
  if (slash == std::string::npos) return false;
  // The views are taken from a view of lower, since substr on the string itself would return a
  // temporary and leave them dangling.
  const std::string_view type = std::string_view(lower).substr(0, slash);
  const std::string_view subtype = std::string_view(lower).substr(slash + 1);
  if (type != "application" || subtype.empty()) return false;
  // The split was at the first slash, so a second one is still in the subtype:
  // "application/a/json" is refused here, as is a blank inside it.
  if (subtype.find_first_of(" \t/") != std::string_view::npos) return false;
  // "+json" is five characters long, so the size test demands something before the suffix:
  // "problem+json" passes and a bare "+json" does not.
  return subtype == "json" || (subtype.size() > 5 && subtype.ends_with("+json"));
}

}  // namespace vorpix

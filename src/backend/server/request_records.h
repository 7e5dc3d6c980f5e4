#pragma once
// Typed request inputs: query records read from the query string and body
// records read from a JSON body. The router reads and checks them before the
// handler runs (a request that does not fit is refused with a plain-text
// answer: 400 for a query, 415 without a JSON content type, 413 above 2 MiB,
// 400 for a body that is not JSON, 422 for JSON that does not fit), so inside
// a handler the readers below cannot fail for the route's own record.
//
// Registering a route with a body record (in routes_<subsystem>.cpp):
//
//   std::expected<ChooseRequest, std::string> read_choose_request(const JsonValue& v);
//   ...
//   routes.add(Method::Post, "/api/choose", handle_choose, body_record(read_choose_request));
//
//   void handle_choose(const ApiState& api, const httplib::Request& req, httplib::Response& res) {
//     ChooseRequest body = body_record_of(req, read_choose_request);
//     ...
//   }

#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "json/json_read.h"

namespace httplib {
struct Request;
struct Response;
}  // namespace httplib

namespace vorpix {

/// Largest request body read, in bytes (2 MiB).
inline constexpr std::size_t kMaxRequestBodyBytes = 2'097'152;

/// Query of the job-progress and grouping-progress routes.
struct SinceQuery {
  std::optional<std::uint64_t> since;
};

/// Query of the job-log route.
struct LogNameQuery {
  std::optional<std::string> name;
};

/// The decoded name/value pairs of a query string, in order ("+" is a space,
/// percent escapes decoded, invalid UTF-8 replaced by U+FFFD).
std::vector<std::pair<std::string, std::string>> parse_query_pairs(std::string_view query);

/// The part of a request target after the first "?" (empty when none).
std::string_view query_of_target(std::string_view target);

/// Reads SinceQuery from a raw query string; fails with the reader's wording.
std::expected<SinceQuery, std::string> read_since_query(std::string_view query);

/// Reads LogNameQuery from a raw query string; fails on a duplicate `name`.
std::expected<LogNameQuery, std::string> read_log_name_query(std::string_view query);

/// The request's query record (the route was registered with it, so it reads).
SinceQuery since_query_of(const httplib::Request& req);
LogNameQuery log_name_query_of(const httplib::Request& req);

/// The query as a map from names to values (a repeated name keeps its last value).
std::map<std::string, std::string> query_map_of(const httplib::Request& req);

/// Checks that the first JSON value of a body fits its record; answers the
/// reader's description when it does not.
using BodyCheck = std::function<std::expected<void, std::string>(const JsonValue&)>;

/// A BodyCheck from a record reader (JsonValue -> expected<T, string>).
template <class Read>
BodyCheck body_record(Read read) {
  return [read](const JsonValue& value) -> std::expected<void, std::string> {
    VORPIX_RETURN_IF_ERROR(read(value));
    return {};
  };
}

/// A BodyCheck that takes JSON null as well as the record.
template <class Read>
BodyCheck null_or_body_record(Read read) {
  return [read](const JsonValue& value) -> std::expected<void, std::string> {
    if (value.is_null()) return {};
    VORPIX_RETURN_IF_ERROR(read(value));
    return {};
  };
}

/// The first JSON value of the request body (the router has checked that
/// there is one); a GET or an unchecked body gives null.
JsonDocument body_document_of(const httplib::Request& req);

/// The first JSON value of the body as a tree, for routes that take JSON of
/// any shape (a key given twice keeps its last value).
nlohmann::ordered_json body_json_of(const httplib::Request& req);

/// The request's body record, read with the reader the route was registered
/// with. The router has already checked that it reads, so this only fails if
/// a handler asks with a different reader (a programming error: throws).
template <class Read>
json_read_t<Read> body_record_of(const httplib::Request& req, Read read) {
  auto doc = body_document_of(req);
  auto got = read(doc.root());
  if (!got) throw std::logic_error("body record read with another reader: " + got.error());
  return std::move(*got);
}

// ---- The refusals, as the router answers them (plain text).

/// 400 "Failed to deserialize query string: " and \p description.
void refuse_query(httplib::Response& res, std::string_view description);
/// 415 "Expected request with `Content-Type: application/json`".
void refuse_content_type(httplib::Response& res);
/// 413 or 400 "Failed to buffer the request body: " and \p description.
void refuse_body_buffer(httplib::Response& res, std::uint16_t status, std::string_view description);
/// 400 "Failed to parse the request body as JSON: " and \p description.
void refuse_body_syntax(httplib::Response& res, std::string_view description);
/// 422 "Failed to deserialize the JSON body into the target type: " and \p description.
void refuse_body_data(httplib::Response& res, std::string_view description);

/// True when \p content_type is application/json or application/<x>+json,
/// parameters allowed.
bool is_json_content_type(std::string_view content_type);

}  // namespace vorpix

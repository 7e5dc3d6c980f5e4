// What the router reads from a request before any handler runs: the query
// of the target, the static-file path, the content type and a JSON body
// checked against the record of every route that takes one. The input is
// the request target, a newline, then the body.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "backend/server/request_records.h"
#include "backend/server/router.h"
#include "backend/server/routes.h"
#include "json/json_read.h"
#include "text/utf8.h"

namespace {

bool is_valid_utf8(std::string_view text) {
  for (std::size_t i = 0; i < text.size();) {
    const vorpix::Utf8Sequence s = vorpix::decode_utf8(text, i);
    if (!s.valid) return false;
    i += s.length;
  }
  return true;
}

void read_target(std::string_view target) {
  const std::string_view query = vorpix::query_of_target(target);
  for (const auto& [name, value] : vorpix::parse_query_pairs(query)) {
    if (!is_valid_utf8(name) || !is_valid_utf8(value)) std::abort();
  }
  (void)vorpix::read_since_query(query);
  (void)vorpix::read_log_name_query(query);
  const std::string_view path = target.substr(0, target.find('?'));
  if (auto capture = vorpix::static_path_capture(path)) {
    if (!is_valid_utf8(*capture)) std::abort();
  }
  (void)vorpix::is_json_content_type(target);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const vorpix::RouteRegistry routes = vorpix::build_route_registry();
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const std::size_t newline = input.find('\n');
  read_target(input.substr(0, newline));
  if (newline == std::string_view::npos) return 0;

  const std::string_view body = input.substr(newline + 1);
  auto doc = vorpix::parse_json_document(body, vorpix::JsonParseMode::prefix);
  if (!doc) return 0;
  for (const vorpix::RouteEntry* entry : routes.entries()) {
    if (entry->body_check) (void)entry->body_check(doc->root());
  }
  return 0;
}

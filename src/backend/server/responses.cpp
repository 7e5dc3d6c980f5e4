// The shapes every answer of the API takes.
#include "backend/server/responses.h"

#include <httplib.h>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <sstream>

#include "backend/platform/file_safety.h"
#include "json/json_write.h"
#include "text/path_text.h"

namespace vorpix {

namespace {

constexpr std::string_view kJsonType = "application/json";
constexpr std::string_view kTextType = "text/plain; charset=utf-8";
constexpr std::string_view kOctetStream = "application/octet-stream";

// A header value may hold a tab and any byte from 32 up, except DEL.
bool is_valid_header_value(std::string_view value) {
  // Bytes are read as unsigned, because with a signed char those from 128 up would be negative and
  // fail the test for 32. Refusing CR and LF keeps a value from ending its header line.
  for (const unsigned char c : value) {
    if ((c < 32 && c != '\t') || c == 127) return false;
  }
  return true;
}

// A header name is a non-empty run of token characters.
bool is_valid_header_name(std::string_view name) {
  if (name.empty()) return false;
  // These are allowed besides ASCII letters and digits. A colon or a space is not among them, as
  // either would break the header line apart.
  constexpr std::string_view kExtra = "!#$%&'*+-.^_`|~";
  for (const char c : name) {
    const bool alnum = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    if (!alnum && kExtra.find(c) == std::string_view::npos) return false;
  }
  return true;
}

void set_body(httplib::Response& res, std::uint16_t status, std::string body,
              std::string_view content_type) {
  res.status = status;
  res.body = std::move(body);
  res.set_header("Content-Type", std::string(content_type));
}

}  // namespace

void json_error(httplib::Response& res, std::uint16_t status, std::string_view message) {
  // Only the message needs quoting; the surrounding object is fixed text.
  std::string body = "{\"error\":" + quote_json_string(message) + "}";
  set_body(res, status, std::move(body), kJsonType);
}

std::uint16_t http_status(ErrorKind kind) {
  switch (kind) {
    case ErrorKind::bad_input:
      return 400;
    case ErrorKind::forbidden:
      return 403;
    case ErrorKind::not_found:
      return 404;
    case ErrorKind::conflict:
      return 409;
    case ErrorKind::precondition:
      return 428;
    case ErrorKind::internal:
      return 500;
    case ErrorKind::upstream:
      return 502;
    case ErrorKind::unavailable:
      return 503;
  }
  // Reached only by a value outside the cases above, which is answered as an internal error.
  return 500;
}

void error_reply(httplib::Response& res, const Error& error) {
  const std::uint16_t status = http_status(error.kind);
  // Details join the answer only as a non-empty object. Anything else, such as an array, is left
  // out and the plain error shape is sent.
  if (!error.details.is_object() || error.details.empty()) {
    return json_error(res, status, error.text);
  }
  nlohmann::json body = error.details;
  // Set after the details are copied, so the error's own text replaces an "error" key they may
  // carry, while their other keys stay beside it.
  body["error"] = error.text;
  json_reply(res, body, status);
}

void error_reply(httplib::Response& res, ErrorKind kind, std::string_view text) {
  json_error(res, http_status(kind), text);
}

void json_result_reply(httplib::Response& res, const std::expected<nlohmann::json, Error>& result) {
  if (!result) return error_reply(res, result.error());
  json_reply(res, *result);
}

void json_reply(httplib::Response& res, const nlohmann::json& body, std::uint16_t status) {
  set_body(res, status, dump_json(body), kJsonType);
}

// Keeps the keys in the order they were inserted, where the plain json overload sorts them by
// name.
void json_reply(httplib::Response& res, const nlohmann::ordered_json& body, std::uint16_t status) {
  set_body(res, status, dump_json(body), kJsonType);
}

// Lets a caller write the body in braces; nlohmann makes an object of it when every element is a
// pair starting with a string, and an array otherwise.
void json_reply(httplib::Response& res, nlohmann::json::initializer_list_t body,
                std::uint16_t status) {
  set_body(res, status, dump_json(nlohmann::json(body)), kJsonType);
}

// The text is sent as it stands, so the caller must pass complete, valid JSON.
void json_text_reply(httplib::Response& res, std::string json_text, std::uint16_t status) {
  set_body(res, status, std::move(json_text), kJsonType);
}

void text_reply(httplib::Response& res, std::string text, std::uint16_t status) {
  set_body(res, status, std::move(text), kTextType);
}

void empty_reply(httplib::Response& res, std::uint16_t status) {
  res.status = status;
  res.body.clear();
  // Removes a type set earlier on the same response, which would otherwise describe a body that is
  // no longer there.
  res.headers.erase("Content-Type");
}

void no_cache_response(httplib::Response& res, std::string body, std::string_view content_type,
                       const std::optional<ExtraHeader>& extra) {
  res.status = 200;
  res.body = std::move(body);
  // An unusable type falls back to plain bytes and an unusable extra header is dropped; neither
  // makes the reply fail.
  res.set_header("Content-Type",
                 std::string(is_valid_header_value(content_type) ? content_type : kOctetStream));
  res.set_header("Cache-Control", std::string(kNoCacheValue));
  if (extra && is_valid_header_name(extra->first) && is_valid_header_value(extra->second)) {
    res.set_header(extra->first, extra->second);
  }
}

void no_cache_response_keeping(httplib::Response& res, std::string body,
                               std::string_view content_type, std::shared_ptr<void> keep) {
  // The provider below needs at least one byte to send. On this path keep is let go when the
  // function returns, as nothing is sent from it later.
  if (body.empty()) return no_cache_response(res, std::move(body), content_type);
  no_cache_response(res, std::string(), content_type);
  // The size must be read before the body is moved away on the next line.
  const std::size_t size = body.size();
  // Shared because both callbacks use the text, and it must outlive this function until sending
  // ends.
  auto kept = std::make_shared<std::string>(std::move(body));
  // httplib asks the provider for the body piece by piece as it sends it,
  // and drops the provider (and what it holds) with the answer.
  res.set_content_provider(
      size, res.get_header_value("Content-Type"),
      [kept](std::size_t offset, std::size_t length, httplib::DataSink& sink) {
        if (offset >= kept->size()) return false;
        // Clamps the piece to what is left: with 10 bytes, offset 8 and length 4, it writes 2.
        return sink.write(kept->data() + offset, std::min(length, kept->size() - offset));
      },
      [kept, keep = std::move(keep)](bool) mutable {
        // Runs whether or not the sending succeeded, since the flag is ignored, and frees both the
        // kept object and the text without waiting for the callbacks to be destroyed.
        keep.reset();
        kept->clear();
        kept->shrink_to_fit();
      });
}

void serve_file(httplib::Response& res, const std::filesystem::path& path,
                std::optional<std::string_view> content_type) {
  // Only a regular file is read, and one that is not is refused at once: a
  // pipe in a photo's place would otherwise hold the request (and a worker)
  // until something wrote to it.
  auto bytes = read_file_bytes(path);
  // Every failed read gives the same bare 404, whatever its cause.
  if (!bytes) return empty_reply(res, 404);
  // Lowercased because the type table compares exactly, so that ".JPG" is still sent as
  // image/jpeg.
  const std::string ext = lowercase_extension(path);
  no_cache_response(res, std::move(*bytes),
                    content_type ? *content_type : content_type_for_extension(ext));
}

std::string_view unreadable_image_svg() {
  return "<svg xmlns='http://www.w3.org/2000/svg' viewBox='0 0 480 360'>"
         "<rect width='100%' height='100%' fill='#efeadd'/>"
         "<text x='50%' y='52%' text-anchor='middle' font-family='sans-serif' "
         "font-size='22' fill='#6b6256'>无法读取</text></svg>";
}

// The status stays 200 so that the page can show the drawing as an ordinary image; the extra
// header is what marks the failure.
void unreadable_image_placeholder(httplib::Response& res) {
  no_cache_response(res, std::string(unreadable_image_svg()), "image/svg+xml",
                    ExtraHeader{"X-Image-Status", "failed"});
}

// Expects the extension in lower case with its dot. An unknown or empty one is given as plain
// bytes.
std::string_view content_type_for_extension(std::string_view ext) {
  if (ext == ".js") return "application/javascript; charset=utf-8";
  if (ext == ".css") return "text/css; charset=utf-8";
  if (ext == ".html") return "text/html; charset=utf-8";
  if (ext == ".svg") return "image/svg+xml";
  if (ext == ".png") return "image/png";
  if (ext == ".jpg" || ext == ".jpeg") return "image/jpeg";
  if (ext == ".webp") return "image/webp";
  return kOctetStream;
}

// Builds the path from the text alone, part by part, without asking the disk. None means the text
// was refused, not that a file is missing.
std::optional<std::filesystem::path> safe_join(const std::filesystem::path& root,
                                               std::string_view relative) {
  for (const unsigned char c : relative) {
    // A backslash is a separator where these paths come from; control bytes
    // have no business in a file name asked for over HTTP.
    if (c < 32 || c == 127 || c == '\\') return std::nullopt;
  }
  // Appending an absolute path to a filesystem path would replace the root instead of extending
  // it.
  if (relative.starts_with('/')) return std::nullopt;
  std::filesystem::path out = root;
  bool first = true;
  std::size_t pos = 0;
  // The "<=" lets the last part through and size + 1 ends the loop: "a/b" is read at 0 and 2, then
  // pos is 4. An empty text runs once, adds nothing and gives the root itself.
  while (pos <= relative.size()) {
    const auto next = relative.find('/', pos);
    const std::string_view part =
        relative.substr(pos, next == std::string_view::npos ? std::string_view::npos : next - pos);
    pos = next == std::string_view::npos ? relative.size() + 1 : next + 1;
    if (part.empty()) continue;
    if (part == ".") {
      if (first) return std::nullopt;  // a leading "." is refused, an inner one dropped
      continue;
    }
    first = false;
    // Refused wherever it stands, so "a/../b" fails too although it would stay below the root.
    if (part == "..") return std::nullopt;
    const auto is_letter = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); };
    // Refuses a drive prefix such as "C:", which on Windows would make the append leave the root.
    if (part.size() >= 2 && is_letter(part[0]) && part[1] == ':') return std::nullopt;
    out /= std::string(part);
  }
  return out;
}

}  // namespace vorpix

#pragma once
// The shapes every answer of the API takes. Handlers never set a status or
// write an error body by hand: they call one of these.
//
//   auto log = read_job_log(folder, name);
//   if (!log) return error_reply(res, log.error());  // the kind's status, {"error": text}
//   json_reply(res, view);                           // 200, compact JSON
//   serve_file(res, photo_path, "application/octet-stream");

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <nlohmann/json.hpp>

#include "error/error.h"

namespace httplib {
struct Response;
}

namespace vorpix {

/// Cache header of every file, thumbnail and placeholder answer.
inline constexpr std::string_view kNoCacheValue = "no-cache, no-store, must-revalidate";

/// \p status with the compact JSON body {"error": message} (raw UTF-8) and the
/// content type "application/json"; no cache header.
void json_error(httplib::Response& res, std::uint16_t status, std::string_view message);

/// The HTTP status that answers a failure of \p kind: bad_input 400,
/// forbidden 403, not_found 404, conflict 409, precondition 428, internal
/// 500, upstream 502, unavailable 503.
std::uint16_t http_status(ErrorKind kind);

/// A failure as its answer: the kind's status and {"error": text} (exactly
/// as json_error writes it); when the error has details, the JSON object of
/// the details with "error" set to the text, keys in ascending order.
void error_reply(httplib::Response& res, const Error& error);

/// error_reply for a failure found by the handler itself.
void error_reply(httplib::Response& res, ErrorKind kind, std::string_view text);

/// 200 with the value of \p result, or the answer of its error.
void json_result_reply(httplib::Response& res, const std::expected<nlohmann::json, Error>& result);

/// \p status with \p body as compact JSON, keys in ascending order.
void json_reply(httplib::Response& res, const nlohmann::json& body, std::uint16_t status = 200);

/// \p status with \p body as compact JSON, keys in insertion order (records
/// of a fixed type).
void json_reply(httplib::Response& res, const nlohmann::ordered_json& body,
                std::uint16_t status = 200);

/// \p status with a braced object or array written in place, keys ascending:
/// json_reply(res, {{"ok", true}}).
void json_reply(httplib::Response& res, nlohmann::json::initializer_list_t body,
                std::uint16_t status = 200);

/// \p status with an already written JSON text.
void json_text_reply(httplib::Response& res, std::string json_text, std::uint16_t status = 200);

/// \p status with a plain-text body ("text/plain; charset=utf-8").
void text_reply(httplib::Response& res, std::string text, std::uint16_t status = 200);

/// An empty answer with \p status and no content type (the router's 404, a
/// missing file).
void empty_reply(httplib::Response& res, std::uint16_t status);

/// A header to add to a no-cache answer: name and value.
using ExtraHeader = std::pair<std::string, std::string>;

/// 200 with \p body, the content type \p content_type (or
/// "application/octet-stream" when it is not a valid header value), the
/// no-cache header, and \p extra when its name and value are valid (left out
/// silently otherwise).
void no_cache_response(httplib::Response& res, std::string body, std::string_view content_type,
                       const std::optional<ExtraHeader>& extra = std::nullopt);

/// no_cache_response(res, body, content_type) whose body is written from
/// memory kept, together with \p keep, until the answer has been sent:
/// what the body was admitted into a memory budget by is let go only once
/// the body itself is.
void no_cache_response_keeping(httplib::Response& res, std::string body,
                               std::string_view content_type, std::shared_ptr<void> keep);

/// The whole file as a no-cache answer, typed by \p content_type or else by
/// its lower-cased extension; 404 with an empty body when it cannot be read
/// (missing, a folder, a pipe or device, no access).
void serve_file(httplib::Response& res, const std::filesystem::path& path,
                std::optional<std::string_view> content_type = std::nullopt);

/// What the thumbnail route sends for a photo that cannot be read: a 480x360
/// SVG saying so, with the header X-Image-Status: failed.
void unreadable_image_placeholder(httplib::Response& res);

/// The SVG body of unreadable_image_placeholder.
std::string_view unreadable_image_svg();

/// The content type for a lower-cased extension such as ".jpg".
std::string_view content_type_for_extension(std::string_view lowercase_extension);

/// \p relative joined under \p root when every component is a plain name;
/// none when it holds an absolute start, "..", a leading ".", a drive-like
/// component ("C:..."), a backslash, or a NUL or control byte. An empty text
/// gives the root. The file system is not consulted.
std::optional<std::filesystem::path> safe_join(const std::filesystem::path& root,
                                               std::string_view relative);

}  // namespace vorpix

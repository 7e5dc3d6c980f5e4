// Routes of the photo decoding subsystem: thumbnails and original files of
// the open session's folder, and nothing outside it.
#include <httplib.h>

#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>

#include "backend/imaging/path_scope.h"
#include "backend/imaging/thumbnail.h"
#include "backend/job/info_cache.h"
#include "backend/platform/work_file.h"
#include "backend/server/responses.h"
#include "backend/server/routes.h"
#include "backend/session/state_file.h"

namespace vorpix {
namespace {

// The checks both routes share, in order; answers the photo path when the
// request may go on, or nothing after replying.
std::optional<std::filesystem::path> checked_photo_path(
    const ApiState& api, const std::map<std::string, std::string>& query, httplib::Response& res) {
  const auto it = query.find("path");
  if (it == query.end()) {
    error_reply(res, ErrorKind::bad_input, "缺少 path");
    return std::nullopt;
  }
  std::optional<std::string> folder;
  {
    std::lock_guard lock(api.shared->mutex);
    if (api.shared->session) folder = api.shared->session->folder;
  }
  if (!folder) {
    error_reply(res, ErrorKind::forbidden, "没有活跃会话，不允许访问文件");
    return std::nullopt;
  }
  const std::string& text = it->second;
  // The text must name a place inside the folder, and so must what it
  // resolves to: a link inside the folder may not lead out of it.
  if (!path_within_folder(*folder, text) || !resolved_within_folder(*folder, text)) {
    error_reply(res, ErrorKind::forbidden, "路径不在会话文件夹内");
    return std::nullopt;
  }
  return std::filesystem::path(text);
}

void handle_image(const ApiState& api, const httplib::Request& req, httplib::Response& res) {
  const auto query = query_map_of(req);
  const auto photo = checked_photo_path(api, query, res);
  if (!photo) return;
  const auto w = query.find("w");
  const std::uint32_t width = parse_thumbnail_width(
      w == query.end() ? std::nullopt : std::optional<std::string_view>(w->second));
  auto jpeg = thumbnail_jpeg(*photo, query.at("path"), width);
  if (!jpeg) return unreadable_image_placeholder(res);
  no_cache_response(res, std::move(*jpeg), "image/jpeg");
}

// The most \p file can hold when it is one of our own work files at the top
// of the session's folder (the pages read the state file and the analysis
// cache through this route), from what the session can have made of it;
// nothing for any other file.
std::optional<WorkFileLimit> work_file_limit(const ApiState& api,
                                             const std::filesystem::path& file) {
  std::lock_guard lock(api.shared->mutex);
  if (!api.shared->session) return std::nullopt;
  const SessionState& session = *api.shared->session;
  const std::filesystem::path asked = file.lexically_normal();
  const std::filesystem::path folder(session.folder);
  if (asked == (folder / kSessionStateFileName).lexically_normal())
    return WorkFileLimit{.max_bytes = state_file_byte_limit(session)};
  if (asked == (folder / kInfoCacheFileName).lexically_normal()) {
    std::size_t photos = 0;
    for (const GroupState& g : session.groups) photos += g.images.size();
    return WorkFileLimit{.max_bytes = info_cache_byte_limit(photos)};
  }
  return std::nullopt;
}

void handle_image_original(const ApiState& api, const httplib::Request& req,
                           httplib::Response& res) {
  const auto query = query_map_of(req);
  const auto photo = checked_photo_path(api, query, res);
  if (!photo) return;
  if (const auto limit = work_file_limit(api, *photo)) {
    // Read holding no lock; one beyond its bound or sparse is answered as
    // any file that cannot be read, and the pages take it as no file.
    auto text = read_work_file(*photo, *limit);
    if (!text) return empty_reply(res, 404);
    return no_cache_response(res, std::move(*text), "application/octet-stream");
  }
  serve_file(res, *photo, "application/octet-stream");
}

}  // namespace

void register_image_routes(RouteRegistry& routes) {
  routes.add(Method::Get, "/api/image", handle_image);
  routes.add(Method::Get, "/api/image_original", handle_image_original);
}

}  // namespace vorpix
